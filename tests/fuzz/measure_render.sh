#!/usr/bin/env bash
# What rendering costs at the default limits, for every hostile page of
# make_hostile under 4 KB and for a real 2550x3300 compound page: wall time
# and peak memory of lumotopnm at its default scale, and of a library
# caller (render_tiles) opening the page, rendering it whole and rendering
# it again as 256-pixel tiles. Prints a Markdown table, slowest last, with
# each time over the real page's.
# Usage: tests/fuzz/measure_render.sh [BUILD_DIR]   (an ordinary build)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(cd "${1:-build}" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
unset LUMO_MAX_PIXELS LUMO_MAX_WAVELET_PIXELS LUMO_MAX_WORK
"$build/tests/fuzz/make_hostile" "$tmp/in" > /dev/null
"$build/lumoassemble" synth 2550x3300 "$tmp/page.ppm" "$tmp/page.pbm" --seed 1
"$build/lumoassemble" compound "$tmp/page.ppm" "$tmp/real_compound_2550x3300.lumo" \
  --mask "$tmp/page.pbm"

seconds() {
  sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$1" |
    awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.2f", s }'
}
peak() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$1" | awk '{ printf "%.0f", $1 / 1024 }'; }

rows=()
for f in "$tmp/real_compound_2550x3300.lumo" "$tmp"/in/convert/*; do
  case $f in */in/*) [ "$(stat -c %s "$f")" -lt 4096 ] || continue ;; esac
  name=$(basename "$f")
  /usr/bin/time -v -o "$tmp/t1" timeout 120 "$build/lumotopnm" "$f" "$tmp/out.pnm" \
    2> "$tmp/e1" || true
  status=$(sed -n 's/.*Exit status: //p' "$tmp/t1")
  message=$(head -1 "$tmp/e1" | cut -c1-60 | sed 's/|/\\|/g')
  /usr/bin/time -v -o "$tmp/t2" timeout 120 "$build/tests/fuzz/render_tiles" "$f" 256 \
    > "$tmp/o2" 2>&1 || true
  api=$(head -1 "$tmp/o2" | sed 's/|/\\|/g')
  rows+=("$(seconds "$tmp/t1")|$name|$(stat -c %s "$f")|$(peak "$tmp/t1")|${status:-signal}|$message|$(seconds "$tmp/t2")|$(peak "$tmp/t2")|$api")
done
real=$(printf '%s\n' "${rows[@]}" | grep '|real_compound' | cut -d'|' -f1 || true)
real_api=$(printf '%s\n' "${rows[@]}" | grep '|real_compound' | cut -d'|' -f7 || true)
echo "| page | bytes | lumotopnm (s) | × real | peak (MB) | exit | message | C API open+whole+tiles (s) | × real | peak (MB) | C API seconds |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}" | sort -t'|' -k1,1g | while IFS='|' read -r t name bytes pk st msg t2 pk2 api; do
  r1=$(awk -v a="$t" -v b="$real" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }')
  r2=$(awk -v a="$t2" -v b="$real_api" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }')
  echo "| $name | $bytes | $t | $r1 | $pk | $st | $msg | $t2 | $r2 | $pk2 | $api |"
done
