#!/usr/bin/env bash
# Installs the Debian packages that building and playing ("play"), building
# and installing the programs with the prebuilt Windows player ("entry"),
# building and testing ("test") or benchmarking ("bench") need, and only those that
# are missing. Says what it installs before it does. Runs apt-get as root:
# directly when run as root, else through sudo. Without either it says what to
# install and how, and exits with status 1.
set -euo pipefail

purpose=${1:-play}
play_packages=(cmake ninja-build g++ make libasound2-dev liblzma-dev)
# xmpack needs the prebuilt Windows player: the cross compiler builds it.
# libFLAC is xmrender's (FLAC output), which the player never links.
entry_packages=("${play_packages[@]}" libflac-dev g++-mingw-w64-i686 binutils-mingw-w64-i686)
# libsndfile reads the rendered files back in the tests; groff checks the
# manual pages; Xvfb and xdotool give the Windows player a console window
# under Wine and type keys into it. The 32-bit C and C++ libraries build the
# test and the fuzz target of the player's assembly decoder against the C++
# one. (No test uses GoogleMock or an ALSA
# utility: the player's end-to-end tests record through ALSA's own file and
# null plugins.)
test_packages=("${play_packages[@]}" libflac-dev libgtest-dev python3 libsndfile1-dev
               groff-base
               clang libclang-rt-14-dev g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386
               xvfb xdotool g++-multilib lib32stdc++-12-dev)

# The benchmarks measure the peer players too and analyse renders with numpy.
bench_packages=("${test_packages[@]}" xmp openmpt123 python3-numpy xz-utils gzip)

case "$purpose" in
  play) wanted=("${play_packages[@]}") ;;
  entry) wanted=("${entry_packages[@]}") ;;
  test) wanted=("${test_packages[@]}") ;;
  bench) wanted=("${bench_packages[@]}") ;;
  *) echo "usage: $0 play|entry|test|bench" >&2; exit 2 ;;
esac

if ! command -v dpkg-query >/dev/null || ! command -v apt-get >/dev/null; then
  echo "This is not a Debian system (no dpkg-query or apt-get). Install the equivalents of:" >&2
  echo "  ${wanted[*]}" >&2
  exit 1
fi

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

missing=()
for package in "${wanted[@]}"; do
  installed "$package" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

needs_i386=false
for package in "${missing[@]}"; do
  if [[ "$package" == *:i386 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then needs_i386=true; fi
done

# sudo resets the environment, so DEBIAN_FRONTEND goes through env, as part
# of the command it runs.
if [ "$(id -u)" -eq 0 ]; then
  as_root=(env DEBIAN_FRONTEND=noninteractive)
elif command -v sudo >/dev/null; then
  as_root=(sudo env DEBIAN_FRONTEND=noninteractive)
else
  {
    echo "Missing packages: ${missing[*]}"
    echo "Installing them needs root, and sudo is not installed. As root, run:"
    if $needs_i386; then echo "  dpkg --add-architecture i386"; fi
    echo "  apt-get update && apt-get install -y ${missing[*]}"
    echo "(or install sudo and give yourself the right to use it), then run this again."
  } >&2
  exit 1
fi

# Another apt or dpkg (a second build installing at the same time, an
# automatic upgrade) holds the package locks for a while: wait for it, up to
# ten minutes, instead of failing on its lock.
package_manager_running() {  # from /proc: a minimal system may lack pgrep
  local comm
  for comm in /proc/[0-9]*/comm; do
    case "$(cat "$comm" 2>/dev/null)" in apt-get | apt | dpkg | unattended-upgr*) return 0 ;; esac
  done
  return 1
}
wait_tries=0
wait_for_package_manager() {
  while package_manager_running && [ $wait_tries -lt 120 ]; do
    [ $wait_tries -eq 0 ] && echo "Another package manager is running; waiting for it"
    wait_tries=$((wait_tries + 1))
    sleep 5
  done
}
as_root_apt() {
  wait_for_package_manager
  until "${as_root[@]}" "$@"; do  # it may have started between the check and the call
    package_manager_running && [ $wait_tries -lt 120 ] || return 1
    wait_for_package_manager
  done
}

echo "Installing missing packages: ${missing[*]}"
if $needs_i386; then
  echo "Enabling the i386 architecture (for 32-bit Wine)"
  "${as_root[@]}" dpkg --add-architecture i386
fi
as_root_apt apt-get update -qq
as_root_apt apt-get install -y -qq "${missing[@]}"
