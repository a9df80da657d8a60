#!/bin/sh
# Regenerates the sample pages of this folder with lumoassemble.
# Usage: samples/make_samples.sh BUILD_DIR   (the folder holding lumoassemble)
set -e
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
tool="$build/lumoassemble"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A letter-size page at 150 dpi: text mask, background at 1/3, colors at 1/12.
"$tool" synth 1275x1650 "$tmp/page.ppm" "$tmp/page.pbm" --seed 11
"$tool" compound "$tmp/page.ppm" "$here/compound.lumo" --mask "$tmp/page.pbm" --dpi 150 \
  --anno "(sample compound page)"
# The same text alone.
"$tool" bilevel "$tmp/page.pbm" "$here/bilevel.lumo" --dpi 150
# A picture as a photo page and as stand-alone color and gray wavelet files.
"$tool" synth 640x480 "$tmp/photo.ppm" "$tmp/photo.pbm" --photo --seed 5
"$tool" photo "$tmp/photo.ppm" "$here/photo.lumo" --dpi 100
"$tool" pm44 "$tmp/photo.ppm" "$here/photo.pm44" --slices 74,89,99
"$tool" bm44 "$tmp/photo.ppm" "$here/gray.bm44" --slices 74,89
