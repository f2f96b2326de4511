// The song folder's own record of why a load was refused (song_load_error in
// song.h is what others read).
#pragma once

#if defined(XM_NO_LOAD_ERROR_TEXT)
// A build whose one message for any refusal is fixed (the Windows player)
// carries none of the texts: the calls below compile to nothing.
constexpr bool load_error_texts = false;
inline bool load_refused(const char*, ...) { return false; }
inline void load_error_clear() {}
#else
constexpr bool load_error_texts = true;
// Records the reason, printf style, and returns false, so a refusal reads
// `return load_refused("...", ...);`.
bool load_refused(const char* format, ...) __attribute__((format(printf, 1, 2)));
void load_error_clear();
#endif
