#!/bin/bash
# Thread counts side by side, on 2550x3300 pages (a photo page from
# photo_scene, a compound page from lumoassemble):
# 1. lumotopnm -1 of the photo page under taskset -c 0,1 with the default
#    count against LUMO_THREADS=2 (and the base build's default, when given);
# 2. the stages at each thread count: decoding and rendering as lumotopnm -v
#    reports them (photo -1, photo -3, compound -1), and pnmtolumo encoding
#    the photo, so that a stage that stops gaining shows where.
# The runs of each table go round the commands in turn, so that a change in
# the machine's load falls on all of them alike; medians are printed. Not
# run by the tests.
#
# Needs: hyperfine (Debian package), taskset (util-linux), a C++ compiler.
# Usage: bench/threads.sh [BUILD_DIR] [RUNS] [BASE_BUILD_DIR] [COUNTS]
#   (default: build, 7 runs, counts "1 2 3 4 6 8 12 15").
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${2:-7}
base=
[ -z "${3:-}" ] || base=$(cd "$3" && pwd)
counts=${4:-1 2 3 4 6 8 12 15}
here=$(cd "$(dirname "$0")" && pwd)
dec="$build/lumotopnm"
enc="$build/pnmtolumo"
for p in "$dec" "$enc" "$build/lumoassemble"; do
  [ -x "$p" ] || { echo "missing $p: build the project first" >&2; exit 1; }
done
for t in hyperfine taskset c++ python3; do
  command -v "$t" > /dev/null || { echo "missing $t" >&2; exit 1; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

c++ -O2 -o photo_scene "$here/photo_scene.cpp"
./photo_scene 2550 3300 photo.ppm
photo_opt=
"$enc" --help 2>&1 | grep -q -- '^ *-photo ' && photo_opt=-photo
LUMO_THREADS=1 "$enc" $photo_opt photo.ppm photo.lumo
"$build/lumoassemble" synth 2550x3300 page.ppm page.pbm --seed 1 > /dev/null
"$build/lumoassemble" compound page.ppm compound.lumo --mask page.pbm > /dev/null
echo "$(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg); photo page $(wc -c < photo.lumo) bytes," \
     "compound page $(wc -c < compound.lumo) bytes"

echo
echo "1. lumotopnm -1 photo page under taskset -c 0,1 (median of $runs, ms)"
cmds=(-n "default" "taskset -c 0,1 $dec -1 photo.lumo out_a.ppm"
      -n "LUMO_THREADS=2" "taskset -c 0,1 env LUMO_THREADS=2 $dec -1 photo.lumo out_b.ppm")
[ -z "$base" ] ||
  cmds+=(-n "base: default" "taskset -c 0,1 $base/lumotopnm -1 photo.lumo out_c.ppm"
         -n "base: LUMO_THREADS=2" "taskset -c 0,1 env LUMO_THREADS=2 $base/lumotopnm -1 photo.lumo out_d.ppm")
hyperfine -N --style none --warmup 2 --runs "$runs" --export-json side.json "${cmds[@]}" > /dev/null
python3 - side.json << 'EOF'
import json, sys
rs = json.load(open(sys.argv[1]))["results"]
for r in rs:
    print("  %-22s %8.1f   (min %.1f, max %.1f)" % (r["command"], r["median"] * 1e3, r["min"] * 1e3, r["max"] * 1e3))
m = {r["command"]: r["median"] for r in rs}
print("  default / LUMO_THREADS=2: %.3f" % (m["default"] / m["LUMO_THREADS=2"]))
if "base: default" in m:
    print("  base default / base LUMO_THREADS=2: %.3f" % (m["base: default"] / m["base: LUMO_THREADS=2"]))
EOF
cmp -s out_a.ppm out_b.ppm || echo "  DIFFERENT output of the two counts"

echo
echo "2. Stages by thread count (medians of $runs rounds, ms; lumotopnm -v times)"
# stage LABEL FILE OPTION: one line per count.
: > stages.txt
for r in $(seq "$runs"); do
  for n in $counts; do
    for job in "photo -1:photo.lumo:-1" "photo -3:photo.lumo:-3" "compound -1:compound.lumo:-1"; do
      IFS=: read -r label file opt <<< "$job"
      LUMO_THREADS=$n "$dec" -v $opt "$file" out.pnm 2> v.txt
      d=$(sed -n 's/^Decoding time: *\([0-9]*\) ms/\1/p' v.txt)
      e=$(sed -n 's/^Rendering time: *\([0-9]*\) ms/\1/p' v.txt)
      echo "$label|$n|decode|$d" >> stages.txt
      echo "$label|$n|render|$e" >> stages.txt
    done
    s=$(date +%s%N)
    LUMO_THREADS=$n "$enc" $photo_opt photo.ppm enc.lumo
    echo "encode photo|$n|encode|$(( ($(date +%s%N) - s) / 1000000 ))" >> stages.txt
    cmp -s enc.lumo photo.lumo || echo "  DIFFERENT encoding with LUMO_THREADS=$n"
  done
done
python3 - stages.txt "$counts" << 'EOF'
import sys, statistics
from collections import defaultdict
v = defaultdict(list)
for line in open(sys.argv[1]):
    label, n, stage, ms = line.strip().split("|")
    v[(label, stage, int(n))].append(float(ms))
counts = [int(c) for c in sys.argv[2].split()]
print("  %-24s" % "" + "".join("%7d" % c for c in counts))
for key in sorted({(l, s) for l, s, _ in v}):
    med = [statistics.median(v[key + (c,)]) for c in counts]
    print("  %-24s" % (key[0] + " " + key[1]) + "".join("%7.0f" % m for m in med))
    print("  %-24s" % "  speed-up" + "".join("%7.2f" % (med[0] / m if m else 0) for m in med))
EOF

# The pixel stages inside one process (Google Benchmark; built with the
# project when libbenchmark-dev is there): the fastest of five runs at each
# count, the figure least touched by other work on the machine.
if [ -x "$build/bench/Stages_bench" ]; then
  echo
  echo "3. Pixel stages of the photo page by thread count (fastest of 5, ms)"
  LUMO_BENCH_PAGE=photo.lumo "$build/bench/Stages_bench" --benchmark_format=json \
    --benchmark_out=stages.json --benchmark_out_format=json > /dev/null 2>&1
  python3 - stages.json << 'EOF2'
import json, sys
from collections import defaultdict
t = defaultdict(dict)
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") != "min":
        continue
    name, n = b["run_name"].split("/")[:2]
    t[name[3:]][int(n)] = b["real_time"]
counts = sorted({n for v in t.values() for n in v})
print("  %-14s" % "" + "".join("%7d" % c for c in counts))
for name, v in t.items():
    print("  %-14s" % name + "".join("%7.1f" % v[c] for c in counts))
    print("  %-14s" % "  speed-up" + "".join("%7.2f" % (v[counts[0]] / v[c]) for c in counts))
EOF2
fi
