/* Runs one command and prints what it cost: CPU seconds (user + system),
 * wall seconds and peak resident memory in KB, of that command alone.
 * A small C program, so that its own memory, which a child inherits until
 * it starts the command, stays below what the command itself uses.
 *
 * Usage: measure_run STDOUT_PATH COMMAND [ARGUMENT...]
 * STDOUT_PATH receives the command's standard output ("-" for /dev/null);
 * its standard error goes to /dev/null. Prints "cpu wall peak_kb status". */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s STDOUT_PATH COMMAND [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    const char* out_path = argv[1][0] == '-' && argv[1][1] == 0 ? "/dev/null" : argv[1];
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        int out = open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open("/dev/null", O_WRONLY);
        if (out < 0 || err < 0) _exit(126);
        dup2(out, 1);
        dup2(err, 2);
        execv(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) return 1;
    clock_gettime(CLOCK_MONOTONIC, &end);
    const double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec +
                       usage.ru_stime.tv_usec * 1e-6;
    const double wall = (end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) * 1e-9;
    printf("%.6f %.6f %ld %d\n", cpu, wall, usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : 128);
    return 0;
}
