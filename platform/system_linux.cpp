// Threads, sleeps and the console on Linux: POSIX threads with real-time
// scheduling where the process may use it, and a terminal switched to reading
// single keys without echo, put back on every way out of the program.
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform.h"

static_assert(sizeof(pthread_t) <= sizeof(uintptr_t), "a thread id must fit the handle");

static void* thread_trampoline(void* entry) {
    reinterpret_cast<ThreadEntry>(entry)(nullptr);
    return nullptr;
}

bool thread_start_time_critical(PlatformThread* thread, ThreadEntry entry) {
    if (thread->started) return false;
    pthread_t id;
    if (pthread_create(&id, nullptr, thread_trampoline, reinterpret_cast<void*>(entry)) != 0) return false;
    // The refill thread must never wait behind ordinary work. A process that
    // may not use the real-time class keeps normal priority; nothing is said.
    sched_param priority = {};
    priority.sched_priority = sched_get_priority_min(SCHED_FIFO) + 10;
    pthread_setschedparam(id, SCHED_FIFO, &priority);
    thread->id = static_cast<uintptr_t>(id);
    thread->started = true;
    return true;
}

void thread_join(PlatformThread* thread) {
    if (!thread->started) return;
    pthread_join(static_cast<pthread_t>(thread->id), nullptr);
    thread->id = 0;
    thread->started = false;
}

void sleep_ms(uint32_t milliseconds) {
    timespec rest = {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

static termios saved_terminal;
static termios key_terminal;
// Set while the terminal reads single keys without echo.
static volatile sig_atomic_t terminal_changed;
// Set while the player wants it so: from console_setup to its end. A stop
// (Ctrl-Z) puts the terminal back for the shell, and the player takes it
// again when it continues.
static volatile sig_atomic_t terminal_wanted;
static bool input_ended;
static bool input_is_terminal;
static bool output_is_terminal;
// The terminal's width, read again after it changes (SIGWINCH); 0 unknown.
static volatile sig_atomic_t width_changed = 1;
static int32_t terminal_columns;

static void restore_terminal() {
    if (terminal_changed) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
        terminal_changed = 0;
    }
}

// Keys without echo, again after a stop, whatever a shell set meanwhile. In
// the background (`bg`) this stops the player (SIGTTOU), as at a start in
// the background, until `fg` brings it forward and the change is made.
static void take_terminal() {
    if (terminal_wanted && tcsetattr(STDIN_FILENO, TCSANOW, &key_terminal) == 0) terminal_changed = 1;
}

static void release_terminal() {
    terminal_wanted = 0;
    restore_terminal();
}

// Puts the terminal back, then lets the signal do what it would have done.
static void restore_and_reraise(int signal_number) {
    release_terminal();
    std::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Ctrl-Z: the shell gets its terminal back as it was, then the player stops.
// The stop happens inside this handler, where the signal is unblocked for
// the moment; when the player continues (or was never stopped: a process
// group without a shell above it ignores the stop) it takes the keys again.
static void stop_with_terminal_restored(int signal_number) {
    const int saved_errno = errno;
    restore_terminal();
    std::signal(signal_number, SIG_DFL);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    raise(signal_number);
    pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
    std::signal(signal_number, stop_with_terminal_restored);
    take_terminal();
    errno = saved_errno;
}

// A stop the player cannot see coming (SIGSTOP) leaves the terminal to a
// shell, which may set it back to lines with echo; so every continue takes
// the keys again.
static void continue_with_keys(int) {
    const int saved_errno = errno;
    take_terminal();
    errno = saved_errno;
}

static void note_width_change(int) { width_changed = 1; }

// A signal that the program was started to ignore (nohup) stays ignored.
static void catch_signal(int signal_number, void (*handler)(int)) {
    struct sigaction current = {};
    if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) return;
    std::signal(signal_number, handler);
}

void console_setup() {
    // The status line has no line feed; nothing may hold it back.
    setvbuf(stdout, nullptr, _IONBF, 0);
    output_is_terminal = isatty(STDOUT_FILENO);
    if (output_is_terminal) std::signal(SIGWINCH, note_width_change);
    input_is_terminal = isatty(STDIN_FILENO);
    if (!input_is_terminal || tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return;
    key_terminal = saved_terminal;
    key_terminal.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    key_terminal.c_cc[VMIN] = 1;
    key_terminal.c_cc[VTIME] = 0;
    atexit(release_terminal);
    // SIGPIPE ends the player when the reader of an audio pipe goes away.
    const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
    for (int signal_number : signals) catch_signal(signal_number, restore_and_reraise);
    catch_signal(SIGTSTP, stop_with_terminal_restored);
    std::signal(SIGCONT, continue_with_keys);
    terminal_wanted = 1;
    take_terminal();
}

bool console_is_terminal() { return output_is_terminal; }

void console_write_status(char* line, int32_t length) {
    if (output_is_terminal && width_changed) {
        width_changed = 0;
        winsize size = {};
        terminal_columns = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
    }
    // The line ends in '\r'. Written up to the last column and no further,
    // the cursor stays on the line and the '\r' takes it back to its start;
    // one character more would wrap and scroll with every update.
    if (terminal_columns > 0 && length - 1 > terminal_columns) {
        line[terminal_columns] = '\r';
        length = terminal_columns + 1;
    }
    fwrite(line, 1, static_cast<size_t>(length), stdout);
}

static bool input_ready(int timeout_ms) {
    pollfd input = {STDIN_FILENO, POLLIN, 0};
    // A hang-up or an error is ready too: the read then finds the end.
    return poll(&input, 1, timeout_ms) > 0 && input.revents != 0;
}

bool console_key_waiting() { return !input_ended && input_ready(0); }

static int32_t read_byte() {
    unsigned char byte;
    ssize_t count = read(STDIN_FILENO, &byte, 1);
    if (count == 1) return byte;
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) return -1;
    // End of input: piped keys have run out, and no more will come.
    input_ended = true;
    return -1;
}

int32_t console_read_key() {
    if (input_ended) return -1;
    int32_t key = read_byte();
    // On a terminal the cursor and function keys arrive as Esc followed at once
    // by '[' or 'O' and more bytes. Such a key is not Esc: swallow the sequence
    // up to its final byte and report it as key 0. Esc followed by anything
    // else is Esc pressed just before another key, and Esc inside what looked
    // like a sequence is Esc pressed right after one: either way Esc, which
    // must never be lost among the bytes around it.
    if (key != 27 || !input_is_terminal || !input_ready(0)) return key;
    int32_t next = read_byte();
    if (next != '[' && next != 'O') return key;
    for (int32_t n = 0; n < 16 && input_ready(0); n++) {
        int32_t byte = read_byte();
        if (byte == 27) return byte;
        if (byte < 0 || (byte >= 0x40 && byte <= 0x7e)) break;
    }
    return 0;
}
