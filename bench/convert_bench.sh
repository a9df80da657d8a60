#!/bin/sh
# Times the whole converter on 2550x3300 pages made with lumoassemble: a
# compound page at the default scale and at -1, and a photo page at -1,
# with the peak memory of each run. Not run by the tests.
# Usage: bench/convert_bench.sh [BUILD_DIR] [RUNS]
set -e
build=${1:-build}
runs=${2:-5}
tool="$build/lumoassemble"
prog="$build/lumotopnm"
for p in "$tool" "$prog"; do
  [ -x "$p" ] || { echo "missing $p: build the project first" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$tool" synth 2550x3300 "$tmp/page.ppm" "$tmp/page.pbm" --seed 1
"$tool" compound "$tmp/page.ppm" "$tmp/compound.lumo" --mask "$tmp/page.pbm"
"$tool" synth 2550x3300 "$tmp/photo.ppm" "$tmp/photo.pbm" --photo --seed 2
"$tool" photo "$tmp/photo.ppm" "$tmp/photo.lumo"
echo "compound page: $(wc -c < "$tmp/compound.lumo") bytes; photo page: $(wc -c < "$tmp/photo.lumo") bytes"

# Best wall time over the runs, and the peak resident size of the last one.
bench() {
  label=$1
  shift
  best=
  for i in $(seq "$runs"); do
    /usr/bin/time -v "$prog" "$@" "$tmp/out.pnm" 2> "$tmp/time.txt"
    t=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$tmp/time.txt" |
      awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
    if [ -z "$best" ] || awk "BEGIN { exit !($t < $best) }"; then best=$t; fi
  done
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$tmp/time.txt")
  size=$(head -c 20 "$tmp/out.pnm" | sed -n 2p)
  printf '%-28s %8.3f s  %8d kB peak  (%s)\n' "$label" "$best" "$rss" "$size"
}

bench "compound, default scale" "$tmp/compound.lumo"
bench "compound, -1" -1 "$tmp/compound.lumo"
bench "photo, -1" -1 "$tmp/photo.lumo"
