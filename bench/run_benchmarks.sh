#!/bin/sh
# Builds the optimised tree and prints the render benchmark (beside the peer
# player) and the comparison with the peer players. Run from the repository root.
set -e
build=${1:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DXM_WERROR=ON >/dev/null
cmake --build "$build" -j8 --target xmrender render_bench output_write_bench
"$build/render_bench" --runs 5
"$build/output_write_bench" --runs 7
if /usr/bin/python3 -c "import numpy" 2>/dev/null; then
  /usr/bin/python3 bench/compare_peers.py --build "$build"
else
  echo "compare_peers.py needs numpy (apt-get install python3-numpy)"
fi
