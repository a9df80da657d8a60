#!/bin/bash
# The wavelet decoding of the photo page of bench/speed.sh measured against
# the coder's floor: bench/replay records the page's decisions once, codes
# them again into one stream and replays them through the decoder alone, and
# prints both times and the encoder's on the same decisions, and the walk's
# alone, fed the recorded decisions; callgrind then counts the instructions
# of each (the decoding's, less the replay's, are the walk's bookkeeping).
# Not run by the tests.
#
# Needs: a build with the benchmarks (build/bench/replay), a C++ compiler,
# valgrind (for the counts; skipped without it).
#
# Usage: bench/replay.sh [BUILD_DIR] [RUNS]   (default: build, 7 runs)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${2:-7}
here=$(cd "$(dirname "$0")" && pwd)
replay="$build/bench/replay"
[ -x "$replay" ] || { echo "missing $replay: build the project with its benchmarks" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
c++ -O2 -o photo_scene "$here/photo_scene.cpp"
./photo_scene 2550 3300 photo.ppm
enc="$build/pnmtolumo"
photo_opt=$("$enc" --help 2>&1 | grep -q -- '^ *-photo ' && echo -photo || true)
"$enc" $photo_opt photo.ppm photo.lumo
echo "Photo page 2550x3300, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$replay" photo.lumo "$runs"
if command -v valgrind > /dev/null; then
  count() {
    valgrind --tool=callgrind --callgrind-out-file=cg.out --toggle-collect="*$2*" "$replay" photo.lumo 1 "$1" 2>&1 |
      sed -n 's/.*Collected : //p'
  }
  d=$(count decode decode_background)
  r=$(count replay replay_decisions)
  e=$(count encode encode_decisions)
  w=$(count walk walk_decisions)
  awk -v d="$d" -v r="$r" -v e="$e" -v w="$w" 'BEGIN { printf "instructions: decoding %.1f M, replayed coder %.1f M, ratio %.2f; encoder %.1f M; walk fed the record %.1f M\n", d / 1e6, r / 1e6, d / r, e / 1e6, w / 1e6 }'
fi
