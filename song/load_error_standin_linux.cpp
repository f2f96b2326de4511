// TEMPORARY: see load_error_standin.h. Linux only. Weak, so the loader's own definition
// takes its place as soon as it exists.
#include "load_error_standin.h"

__attribute__((weak)) const char* song_load_error() { return ""; }
