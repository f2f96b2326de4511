#!/usr/bin/env bash
# Builds the fuzz targets with the fuzz preset and fuzzes for SECONDS seconds
# in all (default 60) with WORKERS workers each (default 1): half of the time,
# less a sixteenth for the trim (trim_fuzz: the trimmed module must render
# the original's samples), the loader and the renderer (xm_fuzz), an eighth
# each the player's unpacking
# of packed songs (unpack_fuzz), the pack-then-unpack round trip (pack_fuzz),
# xmrender's song-end watch and output writer (xmrender_fuzz) and the
# executable tools on hostile players and images (exe_fuzz, seeded with the
# Windows build's executables where it exists), one after the other; then,
# for a sixteenth more, the Windows player's assembly decoder against the C++
# one (context_unpack_i686_fuzz, a 32-bit program: skipped, with the reason,
# where the 32-bit libraries are missing). Exits
# non-zero when a fuzzer finds a
# crash, a leak, undefined behaviour, a timeout or a runaway allocation; the
# offending input is left in build/fuzz/findings/.
set -euo pipefail

seconds=${1:-60}
workers=${2:-1}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build/fuzz"

cmake --preset fuzz -S "$root" >/dev/null
cmake --build "$build" -j 8 --target xm_fuzz xm_fuzz_seeds unpack_fuzz pack_fuzz packed_seeds xmrender_fuzz \
    exe_fuzz trim_fuzz context_unpack_i686_fuzz_program

# The working corpora come first: libFuzzer adds new inputs to the first folder
# only. The committed corpus, the seeds and the shared songs are read in place.
seeds="$build/seeds"
packed="$build/packed-seeds"
findings="$build/findings"
mkdir -p "$build/corpus" "$build/trim-corpus" "$build/unpack-corpus" "$build/pack-corpus" "$build/xmrender-corpus" "$build/exe-corpus" \
    "$seeds" "$packed" "$findings"
"$build/tests/fuzz/xm_fuzz_seeds" "$seeds"
cp "$root/assets/demo.xm" "$seeds/demo.xm"
songs=()
if [ -d "$root/../shared/songs" ]; then songs=("$root/../shared/songs"/*.xm); fi
"$build/tests/fuzz/packed_seeds" "$packed" "$seeds"/* "${songs[@]}"
module_corpora=("$here/corpus" "$seeds")
if [ ${#songs[@]} -gt 0 ]; then module_corpora+=("$root/../shared/songs"); fi

# A load and two seconds of rendering take milliseconds; 10 s means a hang.
# 512 MB of memory is far beyond what any input of 200 kB may make the player
# allocate.
common=(-rss_limit_mb=512 -malloc_limit_mb=512 -timeout=10 -artifact_prefix="$findings/" -print_final_stats=1)
if [ "$workers" -gt 1 ]; then
    common+=(-fork="$workers" -ignore_crashes=0 -ignore_timeouts=0 -ignore_ooms=0)
fi
eighth=$(( seconds / 8 > 0 ? seconds / 8 : 1 ))
sixteenth=$(( seconds / 16 > 0 ? seconds / 16 : 1 ))
half=$(( seconds - 4 * eighth - sixteenth > 0 ? seconds - 4 * eighth - sixteenth : 1 ))
# The players the Windows build made, as they are: the executables a tool is
# given look like these.
players=()
for exe in "$root/build/mingw/frontend/"*.exe; do [ -f "$exe" ] && players+=("$exe"); done
exe_seeds="$build/exe-seeds"
rm -rf "$exe_seeds" && mkdir -p "$exe_seeds"
if [ ${#players[@]} -gt 0 ]; then cp "${players[@]}" "$exe_seeds/"; fi
cd "$build"
echo "== xm_fuzz: the loader and the renderer, $half s"
"$build/tests/fuzz/xm_fuzz" "${common[@]}" -max_len=200000 -max_total_time="$half" -dict="$here/xm.dict" \
    "$build/corpus" "${module_corpora[@]}"
echo "== trim_fuzz: the trimmed module renders the original's samples, $sixteenth s"
"$build/tests/fuzz/trim_fuzz" "${common[@]}" -max_len=200000 -max_total_time="$sixteenth" -dict="$here/xm.dict" \
    "$build/trim-corpus" "${module_corpora[@]}"
echo "== unpack_fuzz: unpacking packed songs, $eighth s"
"$build/tests/fuzz/unpack_fuzz" "${common[@]}" -max_len=200000 -max_total_time="$eighth" \
    "$build/unpack-corpus" "$packed"
echo "== pack_fuzz: pack then unpack, $eighth s"
"$build/tests/fuzz/pack_fuzz" "${common[@]}" -max_len=16384 -max_total_time="$eighth" -dict="$here/xm.dict" \
    "$build/pack-corpus" "$seeds"
echo "== xmrender_fuzz: the song-end watch and the output writer, $eighth s"
"$build/tests/fuzz/xmrender_fuzz" "${common[@]}" -max_len=200000 -max_total_time="$eighth" -dict="$here/xm.dict" \
    "$build/xmrender-corpus" "${module_corpora[@]}"
echo "== exe_fuzz: the executable tools on hostile players and images, $eighth s"
"$build/tests/fuzz/exe_fuzz" "${common[@]}" -max_len=65536 -max_total_time="$eighth" "$build/exe-corpus" "$exe_seeds"
i686_fuzz="$build/tests/fuzz/context_unpack_i686_fuzz"
if [ -x "$i686_fuzz" ]; then
    echo "== context_unpack_i686_fuzz: the assembly decoder against the C++ one, $sixteenth s"
    mkdir -p "$build/i686-corpus"
    "$i686_fuzz" "${common[@]}" -max_len=65536 -max_total_time="$sixteenth" "$build/i686-corpus" "$packed"
else
    echo "== context_unpack_i686_fuzz skipped: $(cat "$build/tests/fuzz/context_unpack_i686_fuzz.unavailable" 2>/dev/null || echo 'not built')"
fi
