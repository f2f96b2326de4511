// Whole-file input and output for the executable tools. Output never leaves a
// partial file: a regular file (or one reached through symbolic links, which
// stay links, also when the file they name does not exist yet) is written
// beside its final name and renamed over it only when complete; the partial
// file is removed on any error, past a file size limit, and when SIGINT,
// SIGTERM or SIGHUP ends the tool. A device or FIFO is written into as it is;
// a directory or other kind of file is refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

bool read_input_file(const std::string& path, size_t limit, std::vector<uint8_t>* bytes, std::string* error);
bool write_output_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);
