// The names that Windows takes for devices in any folder. A file so named
// cannot be made there (writing to it writes to the device), nor copied
// there from elsewhere: the entry tools refuse them as output on either
// system, since what they write is for Windows.
#pragma once

#include <string>

// Whether a path's last name is one of CON, PRN, AUX, NUL, CONIN$, CONOUT$,
// COM1 to COM9 or LPT1 to LPT9 (also with the superscript
// digits one to three), in any
// case, with any extension and trailing blanks or dots; or the path names a
// device directly (the \\.\ and \\?\ forms, but for \\?\C:\...).
bool windows_device_name(const std::string& path);
