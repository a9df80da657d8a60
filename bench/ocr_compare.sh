#!/bin/sh
# Size and OCR word recall of scanned color pages: pnmtolumo's compound pages
# against JPEG (cjpeg) at quality 75 and at the same bytes, JPEG 2000
# (opj_compress) and WebP (cwebp) at the same bytes. The pages are drawn by
# make_scan_pages.py from real text in real fonts and degraded like a
# 300 dpi scan; recall counts the drawn words that tesseract reads back.
# Usage: bench/ocr_compare.sh BUILD_DIR [WORK_DIR]
# Needs (benchmark only): python3-pil python3-numpy fonts-dejavu-core
# libjpeg-turbo-progs libopenjp2-tools webp tesseract-ocr tesseract-ocr-eng netpbm
set -e
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=${2:-$(mktemp -d)}
mkdir -p "$work"
for tool in cjpeg djpeg opj_compress opj_decompress cwebp dwebp tesseract pnmtopng; do
  command -v $tool > /dev/null || { echo "missing $tool" >&2; exit 1; }
done
/usr/bin/python3 "$here/make_scan_pages.py" "$work"

size() { wc -c < "$1" | tr -d ' '; }

# The largest cjpeg quality whose file is at most $2 bytes.
jpeg_at() {
  lo=1 hi=95
  while [ $lo -lt $hi ]; do
    mid=$(( (lo + hi + 1) / 2 ))
    cjpeg -quality $mid "$1" > "$work/try.jpg"
    if [ "$(size "$work/try.jpg")" -le "$2" ]; then lo=$mid; else hi=$(( mid - 1 )); fi
  done
  echo $lo
}

for page in article letter; do
  in="$work/$page.ppm"
  raw=$(size "$in")
  # pnmtolumo at its defaults, on one thread, timed: the median of 5 runs.
  for run in 1 2 3 4 5; do
    start=$(date +%s%N)
    LUMO_THREADS=1 "$build/pnmtolumo" "$in" "$work/$page.lumo"
    end=$(date +%s%N)
    echo $(( (end - start) / 1000000 ))
  done | sort -n | sed -n 3p | sed "s/^/$page encode_ms_median_of_5 /" >> "$work/times.txt"
  "$build/lumotopnm" -1 "$work/$page.lumo" "$work/$page.lumo.ppm"
  target=$(size "$work/$page.lumo")
  cjpeg -quality 75 "$in" > "$work/$page.q75.jpg"
  djpeg "$work/$page.q75.jpg" > "$work/$page.q75.jpg.ppm"
  q=$(jpeg_at "$in" "$target")
  cjpeg -quality $q "$in" > "$work/$page.same.jpg"
  djpeg "$work/$page.same.jpg" > "$work/$page.same.jpg.ppm"
  echo "$page $q" >> "$work/jpeg_quality.txt"
  ratio=$(awk -v r=$raw -v t=$target 'BEGIN { printf "%.1f", r / t }')
  opj_compress -i "$in" -o "$work/$page.same.jp2" -r "$ratio" > /dev/null
  opj_decompress -i "$work/$page.same.jp2" -o "$work/$page.same.jp2.ppm" > /dev/null
  cwebp -quiet -size "$target" "$in" -o "$work/$page.same.webp"
  dwebp -quiet "$work/$page.same.webp" -ppm -o "$work/$page.same.webp.ppm"
  cp "$in" "$work/$page.orig.ppm"
  for f in orig lumo q75.jpg same.jpg same.jp2 same.webp; do
    echo "$work/$page.$f"
  done
done > "$work/list.txt"

# OCR, four at a time; tesseract reads PNG.
xargs -P 4 -I{} sh -c 'f={}; src=$f; [ -f "$f.ppm" ] && src=$f.ppm;
  pnmtopng "$src" > "$f.png" && OMP_THREAD_LIMIT=1 tesseract "$f.png" "$f" > /dev/null 2>&1' < "$work/list.txt"

/usr/bin/python3 - "$work" <<'EOF'
import collections, os, re, sys
work = sys.argv[1]
def words(text):
    return collections.Counter(w for w in (re.sub(r"[^a-z0-9]", "", t.lower())
                                           for t in text.split()) if w)
rows = []
for page in ("article", "letter"):
    truth = words(open(os.path.join(work, page + ".words")).read())
    total = sum(truth.values())
    for kind, label in (("orig", "original (PPM)"), ("lumo", "pnmtolumo compound"),
                        ("q75.jpg", "cjpeg -quality 75"), ("same.jpg", "cjpeg, same bytes"),
                        ("same.jp2", "opj_compress, same bytes"), ("same.webp", "cwebp, same bytes")):
        base = os.path.join(work, page + "." + kind)
        data = base + (".ppm" if kind == "orig" else "")
        size = os.path.getsize(data)
        got = words(open(base + ".txt").read())
        found = sum(min(n, got[w]) for w, n in truth.items())
        rows.append((page, label, size, 100.0 * found / total))
sizes = {(p, l): s for p, l, s, _ in rows}
quality = dict(line.split() for line in open(os.path.join(work, "jpeg_quality.txt")))
def name(page, label, size):
    # The JPEG and WebP coders may be unable to get down to the bytes asked.
    if label.startswith("cjpeg, same"):
        label = "cjpeg -quality %s" % quality[page]
    if "same bytes" in label or label.startswith("cjpeg -quality") and label != "cjpeg -quality 75":
        if size > 1.05 * sizes[(page, "pnmtolumo compound")]:
            label += " (its smallest)"
    return label
print("| page | encoding | bytes | x JPEG q75 | OCR word recall |")
print("|---|---|---:|---:|---:|")
for page, label, size, recall in rows:
    rel = size / sizes[(page, "cjpeg -quality 75")]
    print("| %s | %s | %d | %.3f | %.1f %% |" % (page, name(page, label, size), size, rel, recall))
EOF
cat "$work/times.txt"
