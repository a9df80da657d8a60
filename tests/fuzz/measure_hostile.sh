#!/usr/bin/env bash
# Measures what each hostile input costs the programs: wall time, peak
# memory (/usr/bin/time -v), exit status, output size and the first line of
# the message, at the default limits and, for the legitimate large pages,
# with the limits raised. Prints a Markdown table.
# Usage: tests/fuzz/measure_hostile.sh [BUILD_DIR]   (an ordinary build)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(cd "${1:-build}" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$build/tests/fuzz/make_hostile" "$tmp/in"
h="$tmp/in"
raised="LUMO_MAX_PIXELS=0 LUMO_MAX_WAVELET_PIXELS=0 LUMO_MAX_WORK=0"

# label | environment | program | arguments (the input last) | standard input
cases=(
  "Sjbz of 0xFF, 1 KB||lumotopnm|$h/convert/sjbz_ff_1k.lumo|"
  "Sjbz of 0xFF, 8 KB||lumotopnm|$h/convert/sjbz_ff_8k.lumo|"
  "Sjbz of 0xFF, 64 KB||lumotopnm|$h/convert/sjbz_ff_64k.lumo|"
  "4096² stripes copied 100 times||lumotopnm|$h/convert/copies_4096_x100.lumo|"
  "4096² stripes copied 1000 times||lumotopnm|$h/convert/copies_4096_x1000.lumo|"
  "4096² stripes copied 10000 times||lumotopnm|$h/convert/copies_4096_x10000.lumo|"
  "4096² stripes copied 10000 times, -segment 10x10||lumotopnm|-segment 10x10+0+0 $h/convert/copies_4096_x10000.lumo|"
  "1024² stripes copied 100001 times||lumotopnm|$h/convert/copies_1024_x100001.lumo|"
  "BG44 declaring 65535², 1 KB slice||lumotopnm|$h/convert/bg44_65535.lumo|"
  "BG44 at a third of a 20000² page, 1 KB slice||lumotopnm|$h/convert/bg44_third_of_20000.lumo|"
  "BG44 at a half of a 24494² page, 1 KB slice||lumotopnm|$h/convert/bg44_half_of_24494.lumo|"
  "BG44 at a twelfth of a 24494² page, 1 KB slice||lumotopnm|$h/convert/bg44_twelfth_of_24494.lumo|"
  "BG44 at a twelfth of a 24494² page in 250 chunks||lumotopnm|$h/convert/bg44_250_chunks_24494.lumo|"
  "compound 24494², FG44 at a half||lumotopnm|$h/convert/compound_fg_half_24494.lumo|"
  "compound 24494², BG44 at a half||lumotopnm|$h/convert/compound_bg_half_24494.lumo|"
  "compound 24494², FG44 and BG44 at a half||lumotopnm|$h/convert/compound_both_half_24494.lumo|"
  "PM44 declaring 32768²||lumotopnm|$h/convert/pm44_32768.pm44|"
  "PM44 declaring 16384²||lumotopnm|$h/convert/pm44_16384.pm44|"
  "FG44 of 32768² on a 100² page||lumotopnm|$h/convert/fg44_32768_small_page.lumo|"
  "empty 65535² mask page||lumotopnm|$h/convert/empty_mask_65535.lumo|"
  "empty 65535² mask page, -1||lumotopnm|-1 $h/convert/empty_mask_65535.lumo|"
  "compound sample, -size 65535x65535||lumotopnm|-size 65535x65535 samples/compound.lumo|"
  "pnmtolumo /dev/zero||pnmtolumo|/dev/zero|"
  "pnmtolumo, P5 65535² header then zeros||pnmtolumo|-|$h/pnm/huge_gray_then_zeros.pgm"
  "pnmtolumo, P5 2000² header then zeros||pnmtolumo|-|$h/pnm/gray_2000_then_zeros.pgm"
  "raised: 4096² stripes copied 10000 times, -1|LUMO_MAX_WORK=0|lumotopnm|-1 $h/convert/copies_4096_x10000.lumo|"
  "raised: 1024² stripes copied 100001 times, -1|LUMO_MAX_WORK=0|lumotopnm|-1 $h/convert/copies_1024_x100001.lumo|"
  "raised: PM44 16384²|$raised|lumotopnm|$h/convert/pm44_16384.pm44|"
  "raised: empty 65535² mask page|$raised|lumotopnm|$h/convert/empty_mask_65535.lumo|"
  "raised: empty 65535² mask page, -1|$raised|lumotopnm|-1 $h/convert/empty_mask_65535.lumo|"
  "compound sample, -size 20000x20000||lumotopnm|-size 20000x20000 samples/compound.lumo|"
)

echo "| input | bytes | time (s) | peak memory (MB) | exit | output bytes | message |"
echo "|---|---|---|---|---|---|---|"
for c in "${cases[@]}"; do
  IFS='|' read -r label env program args stdin_file <<< "$c"
  input=${args##* }
  if [ -n "$stdin_file" ]; then input=$stdin_file; fi
  bytes=$( [ -f "$input" ] && stat -c %s "$input" || echo endless)
  # shellcheck disable=SC2086
  (
    unset LUMO_MAX_PIXELS LUMO_MAX_WAVELET_PIXELS LUMO_MAX_WORK
    if [ -n "$stdin_file" ]; then
      cat "$stdin_file" /dev/zero 2> /dev/null |
        env $env /usr/bin/time -v -o "$tmp/time" timeout 120 "$build/$program" $args 2> "$tmp/err" |
        wc -c > "$tmp/size" || true
    else
      env $env /usr/bin/time -v -o "$tmp/time" timeout 120 "$build/$program" $args 2> "$tmp/err" \
        < /dev/null | wc -c > "$tmp/size" || true
    fi
  )
  elapsed=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$tmp/time" |
    awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.2f", s }')
  peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$tmp/time" | awk '{ printf "%.0f", $1 / 1024 }')
  status=$(sed -n 's/.*Exit status: //p' "$tmp/time")
  message=$(head -1 "$tmp/err" | sed 's/|/\\|/g')
  echo "| $label | $bytes | $elapsed | $peak | ${status:-signal} | $(cat "$tmp/size") | $message |"
done
