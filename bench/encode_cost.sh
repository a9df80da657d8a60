#!/bin/sh
# What pnmtolumo costs on pages of dense legitimate line work against a text
# page: best wall time over the runs, peak memory, file size and whether
# lumotopnm -1 at the default limits gives the page back exactly. The
# pictures come from make_structured (tests/fuzz). Not run by the tests.
# Usage: bench/encode_cost.sh [BUILD_DIR] [RUNS]
set -e
build=${1:-build}
runs=${2:-5}
make="$build/tests/fuzz/make_structured"
for p in "$make" "$build/pnmtolumo" "$build/lumotopnm"; do
  [ -x "$p" ] || { echo "missing $p: build the project first" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
unset LUMO_MAX_PIXELS LUMO_MAX_WAVELET_PIXELS LUMO_MAX_WORK

"$make" text 1 2550x3300 "$tmp/text_2550x3300.pbm"
"$make" text 1 5100x6600 "$tmp/text_5100x6600.pbm"
"$make" hatch "$tmp/text_2550x3300.pbm" "$tmp/text_with_hatching_2550x3300.pbm"
"$make" diagonals 4 5100x6600 "$tmp/diagonals_mod4_5100x6600.pbm"
"$make" diagonals 3 2550x3300 "$tmp/diagonals_mod3_2550x3300.pbm"
for k in hatching rules ordered_dither diffused_dither halftone; do
  "$make" "$k" 5 5100x6600 "$tmp/${k}_5100x6600.pbm"
done

now() { date +%s.%N; }
base=
printf '%-36s %9s %7s %9s %10s %s\n' page seconds "× text" "peak MB" bytes "round trip"
for f in "$tmp/text_2550x3300.pbm" "$tmp"/*.pbm; do
  name=$(basename "$f" .pbm)
  [ "$name" = text_2550x3300 ] && [ -n "$base" ] && continue
  best=
  for i in $(seq "$runs"); do
    t0=$(now)
    "$build/pnmtolumo" "$f" "$tmp/out.lumo"
    t=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "%.4f", b - a }')
    if [ -z "$best" ] || awk "BEGIN { exit !($t < $best) }"; then best=$t; fi
  done
  /usr/bin/time -f %M -o "$tmp/peak" "$build/pnmtolumo" "$f" "$tmp/out.lumo"
  [ -n "$base" ] || base=$best
  if "$build/lumotopnm" -1 "$tmp/out.lumo" "$tmp/back.pbm" 2> /dev/null && cmp -s "$tmp/back.pbm" "$f"; then
    trip=exact
  else
    trip=FAILED
  fi
  printf '%-36s %9s %7s %9s %10s %s\n' "$name" "$best" \
    "$(awk -v a="$best" -v b="$base" 'BEGIN { printf "%.1f", a / b }')" \
    "$(awk '{ printf "%.0f", $1 / 1024 }' "$tmp/peak")" "$(wc -c < "$tmp/out.lumo")" "$trip"
done
