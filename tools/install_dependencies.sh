#!/usr/bin/env bash
# Installs the Debian packages that building and playing ("play"), building
# and testing ("test") or benchmarking ("bench") need, and only those that
# are missing. Says what it installs before it does. Uses sudo when not root.
set -euo pipefail

purpose=${1:-play}
# liblzma packs songs; libFLAC is xmrender's (FLAC output). The player
# itself links only ALSA.
play_packages=(cmake ninja-build g++ make libasound2-dev liblzma-dev libflac-dev)
# libsndfile reads the rendered files back in the tests; groff checks the
# manual pages.
test_packages=("${play_packages[@]}" libgtest-dev libgmock-dev python3 pv alsa-utils libsndfile1-dev groff-base
               clang libclang-rt-14-dev g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386)

# The benchmarks measure the peer players too and analyse renders with numpy.
bench_packages=("${test_packages[@]}" xmp openmpt123 python3-numpy xz-utils gzip)

case "$purpose" in
  play) wanted=("${play_packages[@]}") ;;
  test) wanted=("${test_packages[@]}") ;;
  bench) wanted=("${bench_packages[@]}") ;;
  *) echo "usage: $0 play|test|bench" >&2; exit 2 ;;
esac

as_root=()
if [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

missing=()
for package in "${wanted[@]}"; do
  installed "$package" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}"
for package in "${missing[@]}"; do
  if [[ "$package" == *:i386 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "Enabling the i386 architecture (for 32-bit Wine)"
    "${as_root[@]}" dpkg --add-architecture i386
  fi
done
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq "${missing[@]}"
