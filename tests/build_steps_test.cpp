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
