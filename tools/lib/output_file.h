// The output file of every tool: xmrender's samples and the executables that
// the entry tools write go through it.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

// Writes to a path without ever destroying what the program did not create
// (xmrender's output, and the executables that the entry tools write).
// A missing target or a regular one (a symlink is followed to its target) is
// written as a temporary file beside it, which replaces it only when complete,
// with the old file's mode. Where the file system allows it that file has no
// name until it is complete, so nothing is left behind whatever ends the
// program (SIGKILL, a crash, a power cut); elsewhere it is a hidden file that
// any failure or catchable signal removes. Either way the target is untouched
// until the end. Anything else (a device, a FIFO, a terminal, standard output
// as "-") is written into directly, and so is a path that names one of the
// program's own descriptors (/dev/stdout, /dev/fd/2, /proc/self/fd/1, or the
// very file that standard output appends to): that file is not the
// program's to replace.
// On Windows (output_file_windows.cpp) only a missing or regular file is
// written, as a hidden temporary file in the target's folder that replaces
// it in one step (MoveFileEx); a folder, a device name (CON, NUL, COM1 ...)
// and standard output's own file are refused, and a Ctrl-C or a closed
// console window removes the temporary file first.
// Samples made in place go out in writes that end on multiples of this in
// the file (but the last), where the file system takes them fastest.
constexpr size_t output_write_alignment = 65536;

struct OutputFile {
    int fd;                  // -1 when nothing is open
    bool replaces;           // a temporary file that takes the target's place at the end
    bool seekable;           // earlier bytes can be rewritten (a regular file)
    bool owns_fd;            // closed at the end (not standard output)
    bool unnamed;            // the temporary file has no name yet (O_TMPFILE)
    mode_t mode;             // the finished file's permissions
#ifdef _WIN32
    void* handle;            // the temporary file's handle (Windows: output_file_windows.cpp)
#else
    bool set_owner;          // give the finished file the old file's owner
    uid_t owner;
    gid_t group;
#endif
    char target[4096];       // the file that receives the output, symlinks followed
    char temporary[4096];    // the named temporary file's path, or empty
    char temporary_prefix[256];  // what the temporary file's name starts with
    // Bytes not yet written: two aligned pieces and a page more, so that a
    // block of 884 frames (3536 bytes) that no longer fits leaves only its
    // few bytes past the last boundary behind.
    // Aligned: samples are made in place there, 16 bits each.
    alignas(64) uint8_t buffer[2 * output_write_alignment + 4096];
    size_t used;             // bytes waiting in buffer
    uint64_t end;            // bytes written and buffered: the file's length
    uint64_t position;       // where the next write goes (below end after a seek back)
    uint64_t reserved;       // bytes set aside by output_reserve
    int error;               // errno of the first failure, 0 while all is well
    const char* refusal;     // why the target was refused, when no errno says it
};

// Opens path ("-": standard output). input, when given, is the module being
// read: writing over it is refused. A file made anew gets new_file_mode less
// the umask (0777 for a program); the temporary file's name starts with
// temporary_prefix, which says whose it is. False on failure (error or refusal
// set; nothing left behind).
bool output_open(OutputFile* output, const char* path, const struct stat* input, mode_t new_file_mode = 0666,
                 const char* temporary_prefix = ".xmrender-");
bool output_write(OutputFile* output, const void* bytes, size_t count);
// The program's own descriptor (0, 1 or 2, or any open one in the /dev/fd/N
// forms) that path names, -1 for none: by name (/dev/stdin, /dev/stdout,
// /dev/stderr, /dev/fd/N, /proc/self/fd/N) or, for a regular file, as the
// same file as a descriptor open for writing. output_open writes into it.
int output_descriptor(const char* path);
// For tests: a named temporary file even where an unnamed one can be made,
// as on a file system that has none.
void output_use_named_temporary(bool named);
// Sets aside room for a file expected to grow to `bytes`, on a temporary file
// that will replace its target; elsewhere, or where the file system cannot,
// nothing happens. The length stays what is written: room not filled by the
// commit is given back then.
void output_reserve(OutputFile* output, uint64_t bytes);
// Room for count more bytes at the end of the file, in the buffer, for a
// caller that makes them in place instead of copying them in: fill it, then
// output_add the bytes made (count or fewer). Null when the output has
// failed, stands before its end (after a seek back), or count is more than
// the buffer holds.
uint8_t* output_room(OutputFile* output, size_t count);
bool output_add(OutputFile* output, size_t count);
// Moves the write position; a seekable file only.
bool output_seek(OutputFile* output, uint64_t position);
// Writes what is buffered and moves the finished file into place.
bool output_commit(OutputFile* output);
// Closes and removes what this program created. Safe after any failure.
void output_abandon(OutputFile* output);
// The reason for the first failure, for a message.
const char* output_problem(const OutputFile* output);
