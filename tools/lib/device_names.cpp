// The names that Windows takes for devices (see device_names.h).
#include "device_names.h"

bool windows_device_name(const std::string& path) {
    if (path.compare(0, 4, "\\\\.\\") == 0 || path.compare(0, 4, "//./") == 0 ||
        path.compare(0, 4, "\\\\?\\") == 0 || path.compare(0, 4, "//?/") == 0)
        if (!(path.size() > 6 && path[5] == ':')) return path.size() > 4;  // \\?\C:\... is a plain path
    const size_t slash = path.find_last_of("/\\:");
    std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    // The system ignores what follows the first dot, and trailing blanks.
    name = name.substr(0, name.find('.'));
    while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
    for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    if (name == "CON" || name == "PRN" || name == "AUX" || name == "NUL" || name == "CONIN$" || name == "CONOUT$")
        return true;
    // COM1 to COM9 and LPT1 to LPT9, also with the superscript digits ¹ ² ³.
    if (name.size() >= 4 && (name.compare(0, 3, "COM") == 0 || name.compare(0, 3, "LPT") == 0)) {
        const std::string digit = name.substr(3);
        if (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') return true;
        if (digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3") return true;
    }
    return false;
}
