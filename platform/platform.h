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

// Linux only. The largest module file the programs read: far more than any
// tracker's module, and small enough that a file or device that never ends
// (/dev/zero, a FIFO) costs no more memory than this.
constexpr uint32_t module_file_limit = 128u << 20;
// Reads a whole file into memory, never more than limit + 1 bytes of it: the
// size of a regular file is checked before anything is read. 0 on success,
// with *data to be released by platform_free_file (never null, even for an
// empty file); otherwise an errno value, EFBIG for a file above the limit.
int platform_read_file(const char* path, uint32_t limit, uint8_t** data, uint32_t* size);
void platform_free_file(uint8_t* data);

// The audio device: one at a time, 44100 Hz, 16-bit signed, stereo (left then
// right). It plays one buffer in an endless loop; the caller may rewrite any
// part of the buffer that the play position has left behind.
//
// Opens the default device. False when there is none or it refuses the format.
bool audio_open();
// Linux only. Why the last audio_open or audio_play_loop failed, in words that follow the
// program's name in a message ("cannot open audio device default: No such
// file or directory"); empty when it did not fail.
const char* audio_failure();
// Starts playing `buffer` (`bytes` long, a multiple of 4) from its start, over
// and over. The buffer must stay allocated until audio_release_loop. False
// when the device did not take it (on Linux: its feeding thread could not
// start; audio_failure says why).
bool audio_play_loop(int16_t* buffer, uint32_t bytes);
// Bytes really played since audio_play_loop (not merely queued), counting every
// loop: an unsigned 32-bit count that wraps after 2^32 bytes. Never ahead of
// what the device has taken out of the buffer. 0 when nothing plays. Each call
// also hands the device whatever the caller wrote into the buffer before it.
uint32_t audio_position();
// Stops playing at once; afterwards the device no longer touches the buffer.
void audio_reset();
// Gives the buffer back to its owner after audio_reset.
void audio_release_loop();
// Closes the device. Without an open device, reset, release and close do nothing.
void audio_close();

// One thread that runs at the highest priority the process may give it (the
// scheduler's real-time class where permitted, else normal, silently).
struct PlatformThread {
    uintptr_t id;   // the system's handle or id
    bool started;   // false: no thread
};
typedef uint32_t (*ThreadEntry)(void* argument);
bool thread_start_time_critical(PlatformThread* thread, ThreadEntry entry);
// Waits until the thread has ended and forgets it. Nothing to do for no thread.
void thread_join(PlatformThread* thread);

void sleep_ms(uint32_t milliseconds);

// The console. After console_setup every write to standard output reaches the
// console at once, and keys are read one at a time without echo or line editing
// (the terminal is put back as it was when the program ends, however it ends,
// and while it is stopped by Ctrl-Z).
void console_setup();
// True when standard output is a terminal or a console, where each status
// line replaces the one before; false for a file or a pipe, which keep every
// byte written.
bool console_is_terminal();
// Linux only. Writes a status line of `length` bytes that ends in '\r' and
// holds no other control character; on a terminal narrower than the line,
// only as much as fits on one row, so that it never wraps. May change `line`.
void console_write_status(char* line, int32_t length);
// True when a key is waiting; never blocks. Input that has ended has no keys.
bool console_key_waiting();
// Reads one waiting key; its code, or -1 when there was none after all.
int32_t console_read_key();
