#!/bin/sh
# Prints how small each song gets: for the demo song and every song in
# ../shared/songs, its plain size, our packed size, raw LZMA2 (xz -9e
# --format=raw) and gzip -9 of the same file, and the Windows player with the
# packed song built in, with whether it fits the 32768-byte limit. Run from
# the repository root, after the release build (pack_song comes from there).
set -e
build=${1:-build/release}
exe_build=build/bench-song-exe
limit=32768
cmake --build "$build" --target pack_song >/dev/null

songs="assets/demo.xm"
if [ -d ../shared/songs ]; then
  songs="$songs $(ls ../shared/songs/*.xm)"
else
  echo "(../shared/songs is missing: the demo song only)"
fi

# The Windows player per song, from the mingw preset in a tree of its own, with
# the packed song as its resource; skipped when the cross compiler is missing.
have_mingw=no
if command -v i686-w64-mingw32-g++ >/dev/null 2>&1; then have_mingw=yes; fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%-26s %8s %8s %8s %8s %8s %5s\n' song plain packed xz-9e gzip-9 exe fits
for song in $songs; do
  name=$(basename "$song" .xm)
  "$build/pack_song" --seconds 0 "$song" "$work/$name.bin" >/dev/null
  plain=$(wc -c < "$song")
  packed=$(wc -c < "$work/$name.bin")
  xz_size=$(xz -9e --format=raw -c < "$song" 2>/dev/null | wc -c)
  gzip_size=$(gzip -9 -n -c < "$song" | wc -c)
  exe=n/a
  fits=n/a
  if [ $have_mingw = yes ] && cmake --preset mingw -B "$exe_build" -DXM_SONG="$work/$name.bin" -DXM_ALLOW_OVER_LIMIT=ON >/dev/null 2>&1 &&
     cmake --build "$exe_build" >/dev/null 2>&1; then
    exe=$(wc -c < "$exe_build/frontend/xmplayer.exe")
    if [ "$exe" -le $limit ]; then fits=yes; else fits=no; fi
  fi
  printf '%-26s %8d %8d %8d %8d %8s %5s\n' "$name" "$plain" "$packed" "$xz_size" "$gzip_size" "$exe" "$fits"
done
