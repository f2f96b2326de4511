// The build's steps, the song step's tool and the packing tool, as the build
// runs them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tool_test_support.h"
#include "tools/lib/exe/file_io.h"
#include "tools/lib/exe/pe_file.h"

namespace {

// exe_add_song prints the entry's size once the entry is written, never
// before a write that then fails; standard output, which carries that line,
// is never the entry (it used to get the entry and then the line, or, as
// /dev/stdout to a file, have that file replaced).
TEST(BuildSteps, AnEntryThatCannotBeWrittenGetsNoSizeLine) {
    std::string folder, error;
    std::vector<uint8_t> player;
    ASSERT_NO_FATAL_FAILURE(make_folder_with_player("/tmp/exe_add_XXXXXX", &folder, &player));
    ASSERT_TRUE(write_output_file(folder + "/song.bin", std::vector<uint8_t>(1000, 7), &error)) << error;
    ASSERT_EQ(mkdir((folder + "/adir").c_str(), 0755), 0);
    const std::string command = std::string(XM_BINARY_DIR) + "/exe_add_song player.exe song.bin -o ";
    struct Case {
        std::string output;
        const char* message;
    } cases[] = {
        {"adir", "exe_add_song: adir: Is a directory\n"},
        {"missing/entry.exe", "exe_add_song: missing/entry.exe: No such file or directory\n"},
        {"-", "exe_add_song: - is standard output; the entry goes to a file, not to standard output\n"},
        {"/dev/stdout",
         "exe_add_song: /dev/stdout is standard output; the entry goes to a file, not to standard output\n"},
        {"app.log", "exe_add_song: app.log is standard output; the entry goes to a file, not to standard output\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        ASSERT_TRUE(write_output_file(folder + "/app.log", {'l', 'o', 'g'}, &error, 0644)) << error;
        const int status =
            system(("cd " + folder + " && " + command + c.output + " >> app.log 2> err.txt").c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        std::vector<uint8_t> out, err;
        ASSERT_TRUE(read_input_file(folder + "/app.log", 1 << 20, &out, &error));
        EXPECT_EQ(std::string(out.begin(), out.end()), "log");
        ASSERT_TRUE(read_input_file(folder + "/err.txt", 4096, &err, &error));
        EXPECT_EQ(std::string(err.begin(), err.end()), c.message);
    }
    const int written = system(("cd " + folder + " && " + command + "entry.exe > report.txt").c_str());
    EXPECT_TRUE(WIFEXITED(written) && WEXITSTATUS(written) == 0);
    std::vector<uint8_t> report;
    ASSERT_TRUE(read_input_file(folder + "/report.txt", 4096, &report, &error));
    EXPECT_EQ(std::string(report.begin(), report.end()).rfind("entry.exe: ", 0), 0u);
    system(("rm -rf " + folder).c_str());
}

// The build's steps read whole files and write one: an output that names one
// of their inputs (also through a link) is refused before anything is read,
// and every input stays as it was.
TEST(BuildSteps, NeverWriteOverTheirInputs) {
    std::string folder, error;
    std::vector<uint8_t> player;
    ASSERT_NO_FATAL_FAILURE(make_folder_with_player("/tmp/exe_steps_XXXXXX", &folder, &player));
    const std::vector<uint8_t> song(1000, 7);
    ASSERT_TRUE(write_output_file(folder + "/song.bin", song, &error)) << error;
    ASSERT_EQ(symlink("player.exe", (folder + "/link.exe").c_str()), 0);
    const std::string bin = std::string(XM_BINARY_DIR) + "/";
    struct Case {
        std::string command;
        const char* message;
    } cases[] = {
        {"exe_add_song player.exe song.bin -o player.exe", "player.exe is the player being read"},
        {"exe_add_song player.exe song.bin -o link.exe", "link.exe is the player being read"},
        {"exe_add_song player.exe song.bin -o song.bin", "song.bin is the song being read"},
        {"exe_add_song player.exe song.bin --plain-song song.bin -o song.bin", "song.bin is the song being read"},
        {"exe_pack player.exe -o link.exe", "link.exe is the image being read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const int status = system(("cd " + folder + " && " + bin + c.command + " > report.txt 2>&1").c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        std::vector<uint8_t> report, now;
        ASSERT_TRUE(read_input_file(folder + "/report.txt", 4096, &report, &error));
        EXPECT_NE(std::string(report.begin(), report.end()).find(c.message), std::string::npos)
            << std::string(report.begin(), report.end());
        ASSERT_TRUE(read_input_file(folder + "/player.exe", pe_max_file_size, &now, &error));
        EXPECT_TRUE(now == player);
        ASSERT_TRUE(read_input_file(folder + "/song.bin", pe_max_file_size, &now, &error));
        EXPECT_TRUE(now == song);
        struct stat link_status;
        ASSERT_EQ(lstat((folder + "/link.exe").c_str(), &link_status), 0);
        EXPECT_TRUE(S_ISLNK(link_status.st_mode));
    }
    // Its help is asked for, not a wrong call.
    const int help = system((bin + "exe_add_song --help > " + folder + "/help.txt 2>&1").c_str());
    ASSERT_TRUE(WIFEXITED(help));
    EXPECT_EQ(WEXITSTATUS(help), 0);
    std::vector<uint8_t> text;
    ASSERT_TRUE(read_input_file(folder + "/help.txt", 4096, &text, &error));
    EXPECT_EQ(std::string(text.begin(), text.begin() + 20), "Usage: exe_add_song ");
    system(("rm -rf " + folder).c_str());
}

}  // namespace
