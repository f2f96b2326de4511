// Whole-file input and output for the executable tools. Output goes through
// the tools' one safe writer (output_open in tools/lib/output_file.h): a
// regular file is replaced only by a complete one, never left half written,
// also on an error or a signal; a symbolic link is followed and stays a
// link; a device or FIFO is written into; a directory is refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

bool read_input_file(const std::string& path, size_t limit, std::vector<uint8_t>* bytes, std::string* error);
// new_file_mode: the permissions of a file made anew, less the umask (a
// program's by default).
bool write_output_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error,
                       unsigned new_file_mode = 0777);

// One of a tool's inputs, and what the tool calls it in a message.
struct ToolInput {
    std::string path;
    const char* what;  // "the song", "the player", ...
};
// True when the output names one of the inputs, through any link or as
// another hard link of it: a tool never writes its result over what it
// reads. *error then says which input it is. An output that does not exist
// yet names none.
bool output_is_an_input(const std::string& output, const std::vector<ToolInput>& inputs, std::string* error);
