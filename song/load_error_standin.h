// TEMPORARY: stands in for the loader's reason for a refusal until song.h
// declares song_load_error. Remove this file and its .cpp then.
#pragma once

// Why the last song_load returned null; "" after a successful load.
const char* song_load_error();
