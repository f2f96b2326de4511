// Our own small layer over the services of the operating system: the song's
// bytes built into the program, the looping audio device, a time-critical
// thread, short sleeps and the console keys. Windows builds use the Win32 calls
// directly; Linux builds provide the same behaviour over ALSA, POSIX threads and
// termios.
#pragma once

#include <cstdint>

// The embedded module's bytes, read-only and valid for the life of the program.
// A missing module gives null and 0.
void platform_embedded_song(const uint8_t** data, int32_t* size);
