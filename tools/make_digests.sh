#!/bin/bash
# Writes the digest manifests that tests/output_digests_test.cpp checks:
#   encode.txt  what lumoassemble and pnmtolumo write, for explicit options
#   decode.txt  what lumotopnm writes for the pages of pages/ in every mode
#               and at many scales, sizes and segments
# One line per case: the arguments, then the SHA-256 of the output file
# ("exit N" when the program fails). The pages of pages/ are the decoder's
# fixed input: they are rewritten only with --pages, so that a change of the
# encoders does not move the decoder's digests. A few of them are cut from
# the others (chunks left out or reordered), without any encoder.
#
#   truncate.txt  what lumotopnm does with every cut of a few small pages
#               (each length from 0 to one byte short of the whole): exit
#               status, digest of the output, first line of its messages
# Usage: make_digests.sh BUILD_DIR [--pages | --encode | --decode]
#          (both manifests; --pages also makes the pages again; --encode or
#          --decode writes only that manifest)
#        make_digests.sh BUILD_DIR --truncations   (only truncate.txt; it was
#          taken from a build of 09b8744, before shapes stayed in pixels while
#          decoding, and matched against the mended build)
#        make_digests.sh --inputs DIR   (only writes the plain Netpbm inputs)
# After a deliberate change of encoder output, run it with --encode on a
# build of the change: encode.txt takes the new digests (git diff shows them).
set -euo pipefail
if [ "${1:-}" != --inputs ]; then
  build=$(cd "${1:?usage: make_digests.sh BUILD_DIR [--pages | --encode | --decode]}" && pwd)
  what=${2:-}
  root=$(cd "$(dirname "$0")/.." && pwd)
  data=$root/tests/data/digests
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  export LUMO_THREADS=1
fi

digest() { sha256sum "$1" | cut -d' ' -f1; }

# ---- Encoder cases, run in order in one folder: the first ones write the
# Netpbm inputs (plain formats spelled out by awk, and lumoassemble's
# synthetic pages), the rest make pages from them. Each case's output is
# its last argument. The scan_ cases run pnmtolumo's page analysis with its
# defaults (a colored text page with a picture, a drawing, a 100 dpi page
# with soft edges, a photograph).
encoder_cases() {
  cat <<'EOF'
lumoassemble synth --seed 4 300x200 s300.ppm s300.pbm
lumoassemble synth --seed 8 301x199 s301.ppm s301.pbm
lumoassemble synth --seed 6 --photo 257x191 s257.ppm s257.pbm
lumoassemble synth --seed 7 1000x1300 s1000.ppm s1000.pbm
lumoassemble bilevel b33x17.pbm bilevel_33x17.lumo
lumoassemble bilevel --dpi 150 s300.pbm bilevel_300x200.lumo
lumoassemble photo c1x1.ppm photo_1x1.lumo
lumoassemble photo --chroma full c33x17.ppm photo_33x17.lumo
lumoassemble photo --gamma 1.5 --slices 60,80 s257.ppm photo_257x191_gamma.lumo
lumoassemble compound --mask b33x17.pbm c33x17.ppm compound_33x17.lumo
lumoassemble compound --mask b7x5.pbm --bg-red 1 --fg-red 1 c7x5.ppm compound_7x5.lumo
lumoassemble compound --mask s300.pbm --chroma half --bg-red 2 --fg-red 5 s300.ppm compound_300x200_asm.lumo
lumoassemble pm44 --chroma full --slices 50,90 s257.ppm pm44_257x191.pm44
lumoassemble bm44 --slices 74,89,99 s257.ppm bm44_257x191.bm44
pnmtolumo b1x1.pbm bilevel_1x1.lumo
pnmtolumo -dpi 100 b7x5.pbm bilevel_7x5.lumo
pnmtolumo -norefine s300.pbm bilevel_300x200_norefine.lumo
pnmtolumo -dpi 150 s1000.pbm bilevel_1000x1300.lumo
pnmtolumo -slices 74,89,99 c7x5.ppm photo_7x5.lumo
pnmtolumo -slices 74,89 g33x17.pgm gray_33x17.lumo
pnmtolumo -slices 74,89,99 -chroma half s257.ppm photo_257x191.lumo
pnmtolumo -slices 74,89,99 -mask s300.pbm -foreground s300.ppm s300.ppm compound_300x200_fg.lumo
pnmtolumo -slices 74,89 -fgcolor 802010 -mask s301.pbm s301.ppm compound_301x199_flat.lumo
pnmtolumo -slices 74,89,99 -bgreduce 3 -fgreduce 12 -mask s1000.pbm s1000.ppm compound_1000x1300.lumo
pnmtolumo -iw44 -slices 74,89,99 c33x17.ppm pm44_33x17.pm44
pnmtolumo -iw44 -slices 74,89 g7x5.pgm bm44_7x5.bm44
pnmtolumo -iw44 -chroma none -slices 74,89 s257.ppm gray_257x191.bm44
pnmtolumo -slices 20,40,60,80,99 -chroma normal s257.ppm photo_257x191_5chunks.lumo
lumoassemble synth --seed 11 --glyph 20 --scan 600x800 scan_text.ppm scan_text.pbm
lumoassemble synth --seed 12 --glyph 20 --art --scan 700x600 scan_art.ppm scan_art.pbm
lumoassemble synth --seed 13 --glyph 9 --scan 400x500 scan_100.ppm scan_100.pbm
lumoassemble synth --seed 14 --photo --scan 320x240 scan_photo.ppm scan_photo.pbm
pnmtolumo scan_text.ppm scan_text.lumo
pnmtolumo scan_art.ppm scan_art.lumo
pnmtolumo -dpi 100 scan_100.ppm scan_100.lumo
pnmtolumo scan_photo.ppm scan_photo.lumo
EOF
}

# Plain Netpbm pictures W x H with smooth ramps and a dotted pattern.
write_pbm() { awk -v w="$1" -v h="$2" 'BEGIN { print "P1"; print w, h
  for (y = 0; y < h; y++) { s = ""; for (x = 0; x < w; x++) s = s ((x * x + 3 * y * y + x * y) % 7 < 3 ? "1 " : "0 "); print s } }' > "$3"; }
write_ppm() { awk -v w="$1" -v h="$2" 'BEGIN { print "P3"; print w, h; print 255
  for (y = 0; y < h; y++) for (x = 0; x < w; x++)
    print int(x * 255 / w), int(y * 255 / h), (x * 37 + y * 11) % 256 }' > "$3"; }
write_pgm() { awk -v w="$1" -v h="$2" 'BEGIN { print "P2"; print w, h; print 255
  for (y = 0; y < h; y++) for (x = 0; x < w; x++) print (x * 29 + y * 53) % 256 }' > "$3"; }

make_inputs() {
  write_pbm 1 1 "$1/b1x1.pbm"
  write_pbm 7 5 "$1/b7x5.pbm"
  write_pbm 33 17 "$1/b33x17.pbm"
  write_ppm 1 1 "$1/c1x1.ppm"
  write_ppm 7 5 "$1/c7x5.ppm"
  write_ppm 33 17 "$1/c33x17.ppm"
  write_pgm 7 5 "$1/g7x5.pgm"
  write_pgm 33 17 "$1/g33x17.pgm"
}

if [ "${1:-}" = --inputs ]; then
  make_inputs "${2:?usage: make_digests.sh --inputs DIR}"
  exit 0
fi

# ---- Decoder cases: "PAGE ARGS..." (the test adds the page and the output).
modes=("" -black -foreground -background)

decoder_cases() {
  local page=$1 w=$2 h=$3
  local scalings=("" -1 -2 -3 -4 -5 -6 -7 -8 -9 -10 -11 -12
                  "-scale 10" "-scale 25" "-scale 33" "-scale 37%" "-scale 50" "-scale 66"
                  "-scale 100" "-size 64x64" "-size 10x37" "-size 37x10" "-size 1x1")
  local segments=("-segment 5x4+1+2" "-segment 1x1+0+0" "-segment 40x30+$((w / 3))+$((h / 4))"
                  "-2 -segment 30x20+3+1" "-scale 50 -segment 17x13+2+5"
                  "-size 90x70 -segment 20x20+30+20" "-segment 100000x100000+0+0"
                  "-segment 10x10+$((w + 5))+0")
  if [ "$w" -le 400 ]; then
    # Up-scaling stays cheap on the small pages.
    scalings+=("-scale 150" "-scale 200" "-scale 333" "-size $((w * 2 + 1))x$((h * 3))"
               "-size $((w * 5))x$((h + 1))")
    segments+=("-scale 300 -segment 25x15+7+3" "-size 999x777 -segment 50x40+400+300")
  else
    scalings+=("-size $((w / 2 + 3))x$((h / 5))" "-size 800x1000")
    segments+=("-scale 200 -segment 300x200+500+600" "-size 3000x3000 -segment 64x48+1500+1200")
  fi
  local m s
  for m in "${modes[@]}"; do
    for s in "${scalings[@]}"; do
      echo "$page $m $s"
    done
  done
  for m in "" -black; do
    for s in "${segments[@]}"; do
      echo "$page $m $s"
    done
  done
}

run_encoders() {
  local dir=$1 out=$2
  make_inputs "$dir"
  : > "$out"
  encoder_cases | while read -r tool args; do
    # shellcheck disable=SC2086
    if (cd "$dir" && "$build/$tool" $args) > /dev/null 2>&1; then
      d=$(digest "$dir/${args##* }")
    else
      d="exit $?"
    fi
    echo "$tool $args $d" >> "$out"
  done
}

# cut SRC DST CHUNK...: DST has the FORM of SRC with the listed inner
# chunks in the listed order; "ID" takes every chunk ID, "ID#K" the K-th.
cut_page() {
  python3 - "$@" <<'PY'
import struct, sys
src, dst, wanted = sys.argv[1], sys.argv[2], sys.argv[3:]
data = open(src, "rb").read()
magic = data[:4] if data[:4] == b"QZ&X" else b""
form = data[len(magic):len(magic) + 12]
chunks, pos = [], len(magic) + 12
while pos < len(data):
    size = struct.unpack(">I", data[pos + 4:pos + 8])[0]
    chunks.append((data[pos:pos + 4].decode(), data[pos:pos + 8 + size + (size & 1)]))
    pos += 8 + size + (size & 1)
body = b""
for w in wanted:
    name, _, k = w.partition("#")
    same = [c for i, c in chunks if i == name]
    body += b"".join(same if not k else [same[int(k) - 1]])
open(dst, "wb").write(magic + form[:4] + struct.pack(">I", 4 + len(body)) + form[8:] + body)
PY
}

derived_pages() {
  local p=$data/pages
  cut_page "$p/compound_300x200_fg.lumo" "$p/cut_compound_no_fg.lumo" INFO Sjbz BG44
  cut_page "$p/compound_300x200_fg.lumo" "$p/cut_compound_no_bg.lumo" INFO Sjbz FG44
  cut_page "$p/compound_300x200_fg.lumo" "$p/cut_compound_fg_first.lumo" INFO FG44 Sjbz BG44
  cut_page "$p/compound_1000x1300.lumo" "$p/cut_compound_1000x1300_bg1.lumo" INFO Sjbz BG44#1 FG44
  cut_page "$p/photo_257x191_5chunks.lumo" "$p/cut_photo_2of5.lumo" INFO BG44#1 BG44#2
  cut_page "$p/sample_photo.pm44" "$p/cut_sample_photo_1of3.pm44" PM44#1
  cut_page "$p/sample_gray.bm44" "$p/cut_sample_gray_1of2.bm44" BM44#1
}

# The pages whose every cut truncate.txt holds: small ones of each kind.
truncated_pages=(bilevel_7x5.lumo bilevel_33x17.lumo bilevel_300x200.lumo bm44_7x5.bm44
                 photo_7x5.lumo photo_33x17.lumo gray_33x17.lumo pm44_33x17.pm44
                 compound_7x5.lumo compound_33x17.lumo compound_300x200_fg.lumo)

# "PAGE LENGTH STATUS DIGEST MESSAGE": the digest is "-" when the program
# failed, the message the first line it wrote to the standard error.
truncation_cases() {
  local name n len status d
  for name in "${truncated_pages[@]}"; do
    n=$(stat -c %s "$data/pages/$name")
    for ((len = 0; len < n; len++)); do
      head -c "$len" "$data/pages/$name" > "$tmp/cut"
      rm -f "$tmp/out.pnm"
      status=0
      "$build/lumotopnm" "$tmp/cut" "$tmp/out.pnm" > /dev/null 2> "$tmp/err" || status=$?
      if [ "$status" = 0 ]; then d=$(digest "$tmp/out.pnm"); else d=-; fi
      echo "$name $len $status $d $(head -n 1 "$tmp/err")"
    done
  done
}

if [ "$what" = --truncations ]; then
  {
    echo "# lumotopnm on every cut of a page: PAGE LENGTH STATUS SHA-256|- FIRST MESSAGE"
    echo "# (made by tools/make_digests.sh --truncations)"
    truncation_cases
  } > "$tmp/truncate.txt"
  mv "$tmp/truncate.txt" "$data/truncate.txt"
  wc -l "$data/truncate.txt"
  exit 0
fi

mkdir -p "$data/pages"
if [ "$what" != --decode ]; then
  run_encoders "$tmp" "$tmp/encode.txt"
  # The encoders give the same bytes on a second run.
  mkdir "$tmp/again"
  run_encoders "$tmp/again" "$tmp/encode2.txt"
  cmp "$tmp/encode.txt" "$tmp/encode2.txt"
  {
    echo "# lumoassemble and pnmtolumo output: ARGS... SHA-256 (made by tools/make_digests.sh)"
    cat "$tmp/encode.txt"
  } > "$data/encode.txt"
fi
if [ "$what" = --encode ]; then
  wc -l "$data/encode.txt"
  exit 0
fi

if [ "$what" = --pages ]; then
  rm -f "$data"/pages/*
  for f in "$tmp"/*.lumo "$tmp"/*.pm44 "$tmp"/*.bm44; do cp "$f" "$data/pages/"; done
  for f in "$root"/samples/*.lumo "$root"/samples/*.pm44 "$root"/samples/*.bm44; do
    cp "$f" "$data/pages/sample_$(basename "$f")"
  done
fi
derived_pages

{
  echo "# lumotopnm output: PAGE ARGS... SHA-256 (made by tools/make_digests.sh)"
  for p in "$data"/pages/*; do
    name=$(basename "$p")
    size=$("$build/lumotopnm" -1 "$p" "$tmp/size.pnm" 2> /dev/null && head -c 40 "$tmp/size.pnm" |
           awk 'NR == 2 { print $1, $2; exit }' || echo 100 100)
    # shellcheck disable=SC2086
    decoder_cases "$name" $size | while read -r page args; do
      # shellcheck disable=SC2086
      if "$build/lumotopnm" $args "$p" "$tmp/out.pnm" > /dev/null 2>&1; then
        d=$(digest "$tmp/out.pnm")
      else
        d="exit $?"
      fi
      rm -f "$tmp/out.pnm"
      echo "$page${args:+ $args} $d"
    done
  done
} > "$tmp/decode.txt"
mv "$tmp/decode.txt" "$data/decode.txt"
wc -l "$data/encode.txt" "$data/decode.txt"
