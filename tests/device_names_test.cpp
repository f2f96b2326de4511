// The names that Windows takes for devices in any folder: the entry tools
// refuse them as output on either system.
#include <gtest/gtest.h>

#include "tools/lib/device_names.h"

TEST(DeviceNames, TheSystemsDevicesInAnyFormAndNothingElse) {
    struct Case {
        const char* path;
        bool device;
    };
    const Case cases[] = {
        {"NUL", true},
        {"nul", true},
        {"Con.exe", true},          // an extension does not make it a file
        {"aux.tar.gz", true},
        {"NUL ", true},             // nor trailing blanks or dots
        {"prn.", true},
        {"folder/COM1", true},
        {"C:\\entries\\lpt9.exe", true},
        {"C:con", true},            // a drive's folder
        {"COM\xC2\xB9", true},      // COM with a superscript one
        {"CONOUT$", true},
        {"\\\\.\\pipe\\entry", true},
        {"//./COM3", true},
        {"\\\\?\\C:\\entries\\NUL.exe", true},
        {"\\\\?\\C:\\entries\\song.exe", false},
        {"COM0", false},
        {"COM10", false},
        {"LPT", false},
        {"CONSOLE.exe", false},
        {"null.exe", false},
        {"nul/song.exe", false},    // only the last name counts
        {"/dev/null", false},
        {"song.exe", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(windows_device_name(c.path), c.device) << c.path;
}
