// A probe of the Windows output file for the end-to-end tests under Wine:
// it opens TARGET, writes 100000 bytes into the temporary file, says
// "written" and then waits (wait) or goes on (commit) to replace TARGET.
// So a test can end it by Ctrl-C while the temporary file exists, and see
// that neither a half-written file nor a changed target is left.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "tools/lib/output_file.h"

static OutputFile output;

int main(int argc, char** argv) {
    if (argc != 3 || (strcmp(argv[1], "wait") != 0 && strcmp(argv[1], "commit") != 0)) {
        fprintf(stderr, "usage: output_file_probe wait|commit TARGET\n");
        return 2;
    }
    const std::vector<unsigned char> bytes(100000, 0x5A);
    if (!output_open(&output, argv[2], nullptr, 0666, ".output_file_probe-") ||
        !output_write(&output, bytes.data(), bytes.size())) {
        fprintf(stderr, "output_file_probe: %s: %s\n", argv[2], output_problem(&output));
        return 1;
    }
    printf("written\n");
    fflush(stdout);
    if (strcmp(argv[1], "wait") == 0) Sleep(60000);
    if (!output_commit(&output)) {
        fprintf(stderr, "output_file_probe: %s: %s\n", argv[2], output_problem(&output));
        return 1;
    }
    return 0;
}
