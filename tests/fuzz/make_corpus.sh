#!/bin/sh
# Regenerates the seed corpus of the fuzz targets: small pages made with
# lumoassemble, the images lumotopnm renders from them, and the seeds that
# fuzz_make_seeds extracts or builds.
# Usage: tests/fuzz/make_corpus.sh BUILD_DIR   (an ordinary build, LUMO_FUZZ off)
set -e
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
corpus="$here/corpus"
tool="$build/lumoassemble"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

rm -rf "$corpus"
mkdir -p "$corpus/convert" "$corpus/jb2" "$corpus/iw44" "$corpus/iff" "$corpus/pnm" \
  "$corpus/encode"
page="$corpus/convert"

"$tool" synth 192x128 "$tmp/text.ppm" "$tmp/text.pbm" --seed 3
"$tool" synth 64x48 "$tmp/photo.ppm" "$tmp/photo.pbm" --photo --seed 4
"$tool" compound "$tmp/text.ppm" "$page/compound.lumo" --mask "$tmp/text.pbm" --dpi 100
"$tool" compound "$tmp/text.ppm" "$page/compound_red2_fg6.lumo" --mask "$tmp/text.pbm" \
  --dpi 300 --bg-red 2 --fg-red 6 --chroma full --slices 30,60 --fg-slices 40 \
  --anno "(note)" --unknown XTRA
"$tool" compound "$tmp/text.ppm" "$page/compound_red4_fg9.lumo" --mask "$tmp/text.pbm" \
  --dpi 150 --bg-red 4 --fg-red 9 --chroma half --slices 40 --fg-slices 30 --gamma 1.8
"$tool" bilevel "$tmp/text.pbm" "$page/bilevel.lumo" --dpi 100
"$tool" photo "$tmp/photo.ppm" "$page/photo.lumo" --dpi 100 --slices 40,60,72
"$tool" photo "$tmp/photo.ppm" "$page/photo_gray.lumo" --dpi 100 --slices 50 --chroma none
"$tool" pm44 "$tmp/photo.ppm" "$page/photo.pm44" --slices 30,50,70
"$tool" bm44 "$tmp/photo.ppm" "$page/gray.bm44" --slices 30,60

cp "$page"/* "$corpus/iff/"
"$build/lumotopnm" -segment 24x16+90+40 "$page/compound.lumo" "$corpus/pnm/compound.ppm"
"$build/lumotopnm" -black "$page/bilevel.lumo" "$corpus/pnm/mask.pbm"
"$build/lumotopnm" -3 -black "$page/bilevel.lumo" "$corpus/pnm/mask3.pgm"
"$build/tests/fuzz/fuzz_make_seeds" "$corpus" "$page"/*

# The encoder's seeds: each image file behind a mode byte (fuzz_encode.cpp).
for f in "$corpus"/pnm/*; do
  { printf '\000'; cat "$f"; } > "$corpus/encode/m0_${f##*/}"
done
for f in compound.ppm color.ppm gray.pgm mask.pbm; do
  for m in 1 2 3 4 5 8 24 52; do
    { printf "\\$(printf %03o $m)"; cat "$corpus/pnm/$f"; } > "$corpus/encode/m${m}_$f"
  done
done

# The structured pictures' seeds (fuzz_structured.cpp): page size, mode,
# then rectangles of kind, seed, place and size.
mkdir -p "$corpus/structured"
printf '\310\226\000\000\001\000\012\012\074\005\003\000\226\144\024' > "$corpus/structured/hatching_page"
printf '\170\170\001\001\007\000\000\000\074\001\011\000\074\074\036' > "$corpus/structured/rules_color"
printf '\264\264\000\002\002\000\000\000\132\003\004\000\132\132\132' > "$corpus/structured/dithers"
printf '\226\144\002\004\005\000\005\005\106\005\006\000\144\062\031' > "$corpus/structured/halftone_norefine"
printf '\377\310\003\005\010\000\000\000\143\000\013\001\074\050\050' > "$corpus/structured/text_color"
