#!/bin/sh
# Builds the optimised tree and prints every benchmark, one section after
# another. Run from the repository root. A new section is one more line at
# the end: a program of bench/ that prints its own table.
set -e
build=${1:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DXM_WERROR=ON >/dev/null
cmake --build "$build" -j8 --target xmrender mix_bench measure_run exe_pack exe_add_song xmpack output_write_bench

section() { printf '\n== %s\n' "$1"; }

section "Mixing cost per voice-frame (this process, mixing alone)"
nice "$build/mix_bench"

section "Render speed and peak memory beside the peer players"
nice /usr/bin/python3 bench/peer_speed.py --build "$build"

section "xmrender's output: plain buffered writes against direct writes"
nice "$build/output_write_bench" --runs 7

section "How our renders compare with the peers' (level, loudness, onsets, pitch)"
if /usr/bin/python3 -c "import numpy" 2>/dev/null; then
  /usr/bin/python3 bench/compare_peers.py --build "$build"
else
  echo "compare_peers.py needs numpy (apt-get install python3-numpy)"
fi

section "xmpack's own time per song: the cost map, an entry, a trimmed entry with its proof"
nice /usr/bin/python3 bench/xmpack_times.py --tools "$build"

section "Windows player: code, packed image, start-up code; each song's entry, byte by byte, in both layouts"
if [ -f build/mingw/frontend/xmplayer_nosong.exe ]; then
  /usr/bin/python3 bench/windows_sizes.py --mingw build/mingw --tools "$build"
else
  echo "needs the Windows build (make windows)"
fi

section "Windows player: where the packed image's bytes go, the 30 costliest functions and objects"
if [ -f build/mingw/frontend/xmplayer_image.map ]; then
  /usr/bin/python3 bench/image_costs.py --mingw build/mingw --exe-pack "$build/exe_pack" --top 30
else
  echo "needs the Windows build (make windows)"
fi

section "Windows player under Wine: start-up to the banner and peak memory, packed and not packed"
if [ -f build/mingw/frontend/xmplayer.exe ] && command -v wine >/dev/null; then
  # The same player and song, once as the build packs it and once as linked
  # (Wine's own cost per process, which the packed player adds to).
  scratch=$(mktemp -d)
  "$build/exe_pack" --image-only build/mingw/frontend/xmplayer_image.exe -o "$scratch/nosong.exe" >/dev/null
  "$build/exe_add_song" "$scratch/nosong.exe" build/mingw/frontend/song_resource.bin \
    -o "$scratch/xmplayer_not_packed.exe" --allow-over-limit >/dev/null
  nice /usr/bin/python3 bench/wine_startup.py build/mingw/frontend/xmplayer.exe "$scratch/xmplayer_not_packed.exe" \
    || echo "the start-up bench failed"
  rm -rf "$scratch"
else
  echo "needs the Windows build (make windows) and wine"
fi
