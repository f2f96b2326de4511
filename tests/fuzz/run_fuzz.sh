#!/usr/bin/env bash
# Builds a fuzz target with the fuzz preset and fuzzes it for SECONDS seconds
# (default 60) with WORKERS workers (default 1). TARGET (default xm_fuzz, the
# loader and the renderer) may also be xmrender_fuzz (the song-end watch and
# the output writer).
# Exits non-zero when the fuzzer finds a crash, a leak, undefined behaviour, a
# timeout or a runaway allocation; the offending input is left in
# build/fuzz/findings/.
set -euo pipefail

seconds=${1:-60}
workers=${2:-1}
target=${3:-xm_fuzz}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build/fuzz"

cmake --preset fuzz -S "$root" >/dev/null
cmake --build "$build" -j 8 --target "$target" xm_fuzz_seeds

# The working corpus comes first: libFuzzer adds new inputs to the first folder
# only. The committed corpus, the seeds and the shared songs are read in place.
work="$build/corpus"
if [ "$target" != xm_fuzz ]; then work="$build/corpus-$target"; fi
seeds="$build/seeds"
findings="$build/findings"
mkdir -p "$work" "$seeds" "$findings"
"$build/tests/fuzz/xm_fuzz_seeds" "$seeds"
cp "$root/assets/demo.xm" "$seeds/demo.xm"
corpora=("$work" "$here/corpus" "$seeds")
if [ -d "$root/../shared/songs" ]; then corpora+=("$root/../shared/songs"); fi

# A load and two seconds of rendering take milliseconds; 10 s means a hang.
# 512 MB of memory is far beyond what any input of 200 kB may make the player
# allocate.
options=(-max_len=200000 -rss_limit_mb=512 -malloc_limit_mb=512 -timeout=10
         -max_total_time="$seconds" -dict="$here/xm.dict"
         -artifact_prefix="$findings/" -print_final_stats=1)
if [ "$workers" -gt 1 ]; then
    options+=(-fork="$workers" -ignore_crashes=0 -ignore_timeouts=0 -ignore_ooms=0)
fi
cd "$build"
exec "$build/tests/fuzz/$target" "${options[@]}" "${corpora[@]}"
