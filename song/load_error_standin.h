// TEMPORARY: stands in for the loader's reason for a refusal until song.h
// declares song_load_error. Remove this file and load_error_standin_linux.cpp then (the
// Windows player has no use for reasons and carries none of it).
#pragma once

// Why the last song_load returned null; "" after a successful load.
const char* song_load_error();
