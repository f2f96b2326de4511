// Why the last load was refused: one short text, kept until the next load.
#include <cstdarg>
#include <cstdio>

#include "load_error.h"
#include "song.h"

namespace {
char load_error_text[160];
}

#if !defined(XM_NO_LOAD_ERROR_TEXT)
bool load_refused(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(load_error_text, sizeof load_error_text, format, arguments);
    va_end(arguments);
    return false;
}

void load_error_clear() { load_error_text[0] = 0; }
#endif

const char* song_load_error() { return load_error_text; }
