// Threads, sleeps and the console on Windows.
#include <windows.h>
#include <conio.h>
#include <io.h>
#include <stdio.h>

#include "platform.h"

// Windows starts a thread with its stack aligned to 4 bytes only; the code
// below it may keep SSE values on the stack, so realign on the way in.
__attribute__((force_align_arg_pointer)) static DWORD WINAPI thread_trampoline(LPVOID entry) {
    return reinterpret_cast<ThreadEntry>(entry)(nullptr);
}

bool thread_start_time_critical(PlatformThread* thread, ThreadEntry entry) {
    if (thread->started) return false;
    HANDLE handle = CreateThread(nullptr, 0, thread_trampoline, reinterpret_cast<LPVOID>(entry), 0, nullptr);
    if (!handle) return false;
    SetThreadPriority(handle, THREAD_PRIORITY_TIME_CRITICAL);
    thread->id = reinterpret_cast<uintptr_t>(handle);
    thread->started = true;
    return true;
}

void thread_join(PlatformThread* thread) {
    if (!thread->started) return;
    HANDLE handle = reinterpret_cast<HANDLE>(thread->id);
    WaitForSingleObject(handle, INFINITE);
    CloseHandle(handle);
    thread->id = 0;
    thread->started = false;
}

void sleep_ms(uint32_t milliseconds) { Sleep(milliseconds); }

// msvcrt's own table of the standard streams, reached through its import
// entry. mingw's stdout is a call to a helper of its static library that
// reads the same entry; the program reads it itself.
extern "C" FILE* const msvcrt_streams __asm__("__imp___iob");

void console_setup() {
    // A redirected stdout would otherwise be block-buffered, and the status
    // line has no line feed to flush it.
    setvbuf(&msvcrt_streams[1], nullptr, _IONBF, 0);
}

// msvcrt marks a descriptor as a terminal when its handle is a character
// device: the console (or NUL, where writes cost nothing either).
bool console_is_terminal() { return _isatty(1) != 0; }

bool console_key_waiting() { return _kbhit() != 0; }

int32_t console_read_key() { return _getch(); }
