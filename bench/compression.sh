#!/bin/bash
# Compression of pnmtolumo side by side with JBIG-KIT (bilevel pages) and
# JPEG (photos), and its speed on a full letter page. Not run by the tests.
#
#   bench/compression.sh [BUILD_DIR [PDF [PAGES [PHOTO]]]]
#
# BUILD_DIR  holds pnmtolumo and lumotopnm (default: build)
# PDF        a PDF document, possibly gzipped (default: the first of a few
#            manuals under /usr/share/doc)
# PAGES      pages rendered at 300 dpi with pdftoppm -mono (default: 2,6)
# PHOTO      a JPEG or PPM photo (default: the first large JPEG found on the
#            machine)
#
# Needs pdftoppm (poppler-utils), pbmtojbg (jbigkit-bin), cjpeg and djpeg
# (libjpeg-turbo-progs) and python3 for the noise and the PSNR figures.
set -euo pipefail

build=${1:-build}
pdf=${2:-}
pages=${3:-2,6}
photo=${4:-}
enc=$build/pnmtolumo
dec=$build/lumotopnm

die() { echo "compression.sh: $*" >&2; exit 1; }
for tool in pdftoppm pbmtojbg cjpeg djpeg python3; do
  command -v $tool > /dev/null || die "$tool is missing"
done
[ -x "$enc" ] && [ -x "$dec" ] || die "no pnmtolumo or lumotopnm in $build"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ -z "$pdf" ]; then
  for f in /usr/share/doc/bzip2/manual.pdf.gz /usr/share/doc/valgrind/valgrind_manual.pdf.gz \
           $(find /usr/share/doc -name '*.pdf' -o -name '*.pdf.gz' 2>/dev/null | sort); do
    [ -f "$f" ] && { pdf=$f; break; }
  done
fi
[ -n "$pdf" ] || die "no PDF found; name one"
case $pdf in
  *.gz) zcat "$pdf" > "$work/doc.pdf" ;;
  *) cp "$pdf" "$work/doc.pdf" ;;
esac

size() { stat -c %s "$1"; }
ratio() { python3 -c "print('%.3f' % ($1 / $2))"; }

# Flips the given fraction of the pixels of a raw PBM file, seeded.
flip() {
  python3 - "$1" "$2" "$3" "$4" << 'EOF'
import random, sys
src, dst, frac, seed = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
data = open(src, 'rb').read()
magic, w, h = data.split(maxsplit=3)[:3]
w, h = int(w), int(h)
rb = (w + 7) // 8
head, body = data[:len(data) - rb * h], bytearray(data[len(data) - rb * h:])
rng = random.Random(seed)
for p in rng.sample(range(w * h), round(w * h * frac)):
    y, x = divmod(p, w)
    body[y * rb + x // 8] ^= 0x80 >> (x % 8)
open(dst, 'wb').write(head + bytes(body))
EOF
}

# PSNR over every sample of two raw PPM files of the same size.
psnr() {
  python3 - "$1" "$2" << 'EOF'
import math, sys
def samples(path):
    d = open(path, 'rb').read()
    fields, i = [], 0
    while len(fields) < 4:
        while d[i:i + 1].isspace():
            i += 1
        if d[i:i + 1] == b'#':
            while d[i:i + 1] not in (b'\n', b'\r'):
                i += 1
            continue
        j = i
        while not d[j:j + 1].isspace():
            j += 1
        fields.append(d[i:j])
        i = j
    return fields[1:3], d[i + 1:]
(sa, a), (sb, b) = samples(sys.argv[1]), samples(sys.argv[2])
assert sa == sb and len(a) == len(b), 'sizes differ'
se = sum((x - y) * (x - y) for x, y in zip(a, b))
print('inf' if se == 0 else '%.2f' % (10 * math.log10(255.0 ** 2 * len(a) / se)))
EOF
}

echo "== Bilevel pages: $(basename "$pdf"), 300 dpi, pdftoppm -mono"
printf "%-22s %10s %10s %7s %9s\n" page pnmtolumo pbmtojbg ratio "encode"
for p in ${pages//,/ }; do
  pdftoppm -r 300 -mono -f "$p" -l "$p" "$work/doc.pdf" "$work/page"
  clean=$(ls "$work"/page-*.pbm | head -1)
  mv "$clean" "$work/clean.pbm"
  flip "$work/clean.pbm" "$work/noisy.pbm" 0.0005 1
  for kind in clean noisy; do
    in=$work/$kind.pbm
    start=$(date +%s%N)
    "$enc" "$in" "$work/$kind.lumo"
    ms=$(( ($(date +%s%N) - start) / 1000000 ))
    # Lossless: the page must come back exactly.
    "$dec" -1 "$work/$kind.lumo" "$work/back.pbm"
    cmp -s "$in" "$work/back.pbm" || die "page $p ($kind) did not come back exactly"
    pbmtojbg "$in" "$work/$kind.jbg"
    a=$(size "$work/$kind.lumo") b=$(size "$work/$kind.jbg")
    label="page $p"; [ $kind = noisy ] && label="page $p + 0.05% noise"
    printf "%-22s %10d %10d %7s %6d ms\n" "$label" "$a" "$b" "$(ratio "$a" "$b")" "$ms"
  done
  head -2 "$work/clean.pbm" | tail -1 | sed 's/^/  size: /'
done

if [ -z "$photo" ]; then
  photo=$(find /usr/share /usr/lib "$HOME" -xdev \( -iname '*.jpg' -o -iname '*.jpeg' \) \
             -size +100k 2>/dev/null | sort | head -1 || true)
fi
if [ -z "$photo" ]; then
  echo "compression.sh: no photo found; name one to compare with JPEG" >&2
  exit 0
fi
case $photo in
  *.jpg|*.jpeg|*.JPG|*.JPEG) djpeg "$photo" > "$work/photo.ppm" ;;
  *) cp "$photo" "$work/photo.ppm" ;;
esac
# Halves a raw PPM file by 2x2 box averages (a photo at a size that no
# earlier JPEG coding has left its 8x8 grid on).
halve() {
  python3 - "$1" "$2" << 'EOF'
import sys
d = open(sys.argv[1], 'rb').read()
magic, w, h, maxval = d.split(maxsplit=4)[:4]
w, h = int(w), int(h)
body = d[len(d) - 3 * w * h:]
W, H = w // 2, h // 2
out = bytearray(3 * W * H)
for y in range(H):
    r0, r1 = 3 * w * (2 * y), 3 * w * (2 * y + 1)
    for x in range(W):
        for k in range(3):
            i = 6 * x + k
            s = body[r0 + i] + body[r0 + i + 3] + body[r1 + i] + body[r1 + i + 3]
            out[3 * (W * y + x) + k] = (s + 2) // 4
open(sys.argv[2], 'wb').write(b'P6\n%d %d\n255\n' % (W, H) + bytes(out))
EOF
}

compare_photo() {
  local ppm=$1 label=$2
  echo
  echo "== Photo: $label ($(head -2 "$ppm" | tail -1 | tr ' ' x)), PSNR over all RGB samples"
  cjpeg -quality 75 "$ppm" > "$work/photo.jpg"
  local jsize
  jsize=$(size "$work/photo.jpg")
  djpeg "$work/photo.jpg" > "$work/jpeg.ppm"
  printf "%-32s %8s %8s\n" coder bytes "PSNR dB"
  printf "%-32s %8d %8s\n" "cjpeg -quality 75" "$jsize" "$(psnr "$ppm" "$work/jpeg.ppm")"
  for chroma in normal full half; do
    # The largest byte target whose whole file still fits in the JPEG's
    # size (a chunk stops after the slice that reaches its target).
    local lo=1 hi=$jsize mid
    while [ $lo -lt $hi ]; do
      mid=$(( (lo + hi + 1) / 2 ))
      "$enc" -iw44 -chroma $chroma -bytes $mid "$ppm" "$work/photo.iw"
      if [ "$(size "$work/photo.iw")" -le "$jsize" ]; then lo=$mid; else hi=$(( mid - 1 )); fi
    done
    "$enc" -iw44 -chroma $chroma -bytes $lo "$ppm" "$work/photo.iw"
    "$dec" "$work/photo.iw" "$work/iw.ppm"
    printf "%-32s %8d %8s\n" "pnmtolumo -iw44 -chroma $chroma" "$(size "$work/photo.iw")" \
      "$(psnr "$ppm" "$work/iw.ppm")"
  done
}

compare_photo "$work/photo.ppm" "$photo"
halve "$work/photo.ppm" "$work/half.ppm"
compare_photo "$work/half.ppm" "the same, halved by 2x2 averages"
