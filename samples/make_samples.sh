#!/bin/sh
# Makes the sample pages of samples/ with pnmtolumo (lumoassemble draws the
# synthetic pictures). Usage: make_samples.sh BUILD_DIR [OUT_DIR]
set -e
build=${1:-build}
out=${2:-$(cd "$(dirname "$0")" && pwd)}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A letter-size page at 150 dpi: text mask, background at 1/3, colors at 1/12.
"$build/lumoassemble" synth 1275x1650 "$tmp/page.ppm" "$tmp/page.pbm" --seed 11
printf '(sample compound page)' > "$tmp/anno.txt"
"$build/pnmtolumo" -dpi 150 -anno "$tmp/anno.txt" -mask "$tmp/page.pbm" "$tmp/page.ppm" \
  "$out/compound.lumo"
# The same text alone.
"$build/pnmtolumo" -dpi 150 "$tmp/page.pbm" "$out/bilevel.lumo"
# A picture as a photo page and as stand-alone color and gray wavelet files.
"$build/lumoassemble" synth 640x480 "$tmp/photo.ppm" "$tmp/photo.pbm" --photo --seed 5
"$build/pnmtolumo" -dpi 100 "$tmp/photo.ppm" "$out/photo.lumo"
"$build/pnmtolumo" -iw44 "$tmp/photo.ppm" "$out/photo.pm44"
"$build/pnmtolumo" -iw44 -chroma none -slices 74,89 "$tmp/photo.ppm" "$out/gray.bm44"
