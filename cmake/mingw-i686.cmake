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
#
# For the same reason, the optimisations that copy a loop's test, move values
# out of loops, turn branches into conditional moves, rewrite address and sum
# arithmetic, reuse values and loaded memory found earlier in a function, or
# keep a frame pointer are off: on i686, short of registers, each hoisted
# value or copy tends to cost a spill and more code, and the differing
# sequences repeat less for the packer (the packed image 10024 -> 9731 bytes,
# and 9423 -> 9360 for the reuse of values and loads; none of them changes a
# result, since no floating-point reordering is allowed in the first place).
# The register allocator weighs the pressure inside loops (9202 -> 9187).
# Forward propagation of values into their uses on the tree level and the
# assumption that differently typed pointers never alias are off, and the
# code is tuned for the Pentium 4, the i686 with SSE2 that the player assumes,
# in its later (Prescott) form (7764 -> 7746, and 7389 -> 7382 for the later
# form: the sequences repeat more for the packer; the start-up code, never
# packed, turns them back on). Values live across calls stay in the
# registers that calls keep, not in ones saved around each call (7382 ->
# 7376). The stack is kept aligned to 8 bytes,
# what doubles need, not 16: no code of the image keeps 16-byte values on the
# stack, and the frames lose their padding to 16 and the stack adjustments
# around calls that kept it (7674 -> 7659). The
# mixing thread still takes about 2% of a core under Wine for the busiest
# shared song.
set(xm_size_flags "-fno-tree-ch -fno-tree-scev-cprop -fno-code-hoisting -fno-if-conversion -fno-tree-loop-im -fno-move-loop-invariants -fno-tree-pre -fno-tree-reassoc -fno-tree-slsr -fno-shrink-wrap -fno-ssa-phiopt -fno-ipa-modref -fno-tree-fre -fno-gcse-lm -fira-loop-pressure -fomit-frame-pointer -fno-tree-forwprop -fno-strict-aliasing -mtune=prescott -fno-caller-saves -mpreferred-stack-boundary=3")
set(xm_windows_flags "-msse2 -mfpmath=sse -ffp-contract=off -fno-tree-slp-vectorize -D__USE_MINGW_ANSI_STDIO=0 -ffunction-sections -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-ident -fno-threadsafe-statics -fno-schedule-insns2")
set(CMAKE_C_FLAGS_INIT "${xm_windows_flags}")
set(CMAKE_CXX_FLAGS_INIT "${xm_windows_flags}")
# With -Oz, so that an existing build tree takes them too.
set(CMAKE_C_FLAGS_MINSIZEREL "-Oz ${xm_size_flags} -DNDEBUG" CACHE STRING "" FORCE)
set(CMAKE_CXX_FLAGS_MINSIZEREL "-Oz ${xm_size_flags} -DNDEBUG" CACHE STRING "" FORCE)

# Link-time optimisation: code inlined and dropped across files, half a
# kilobyte less in an executable that must fit 32 KB. Floating-point results
# are unchanged: the same flags hold at link time, and the Wine test compares
# the audio bit for bit.
set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
