# Cross build of the Windows player: 32-bit x86, mingw-w64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-w64-mingw32-gcc)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# SSE2 arithmetic instead of the x87 stack, so doubles and floats round as
# they do on the native build. msvcrt's own printf, not the larger C99 one that
# mingw substitutes for C++ by default. Functions in their own sections so the
# linker drops the unused ones; but no -fdata-sections: for PE targets it moves
# zero-filled globals out of .bss into the file.
#
# The code travels packed, so what counts is its packed size: -Oz, and no
# second scheduling pass, whose reordering of independent instructions leaves
# the packer fewer repeats (about 370 bytes less packed; the instructions and
# their results are the same). Only real time matters on Windows, and the
# player keeps well ahead of it.
set(xm_windows_flags "-msse2 -mfpmath=sse -ffp-contract=off -fno-tree-slp-vectorize -D__USE_MINGW_ANSI_STDIO=0 -ffunction-sections -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-ident -fno-threadsafe-statics -fno-schedule-insns2")
set(CMAKE_C_FLAGS_INIT "${xm_windows_flags}")
set(CMAKE_CXX_FLAGS_INIT "${xm_windows_flags}")
set(CMAKE_C_FLAGS_MINSIZEREL "-Oz -DNDEBUG" CACHE STRING "" FORCE)
set(CMAKE_CXX_FLAGS_MINSIZEREL "-Oz -DNDEBUG" CACHE STRING "" FORCE)

# Link-time optimisation: code inlined and dropped across files, half a
# kilobyte less in an executable that must fit 32 KB. Floating-point results
# are unchanged: the same flags hold at link time, and the Wine test compares
# the audio bit for bit.
set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
