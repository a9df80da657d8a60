#!/bin/bash
# Times lumotopnm and pnmtolumo side by side with the common image codecs'
# command-line programs on the same 2550x3300 pictures (a photo, a dense text
# page, a compound page), prints the medians and the ratios the speed goals
# are stated in, the peak memory of the photo page at -1, and checks that
# every thread count writes the same bytes. Not run by the tests.
#
# Needs (Debian packages): hyperfine, libjpeg-turbo-progs (djpeg, cjpeg),
# libopenjp2-tools (opj_compress, opj_decompress), jbigkit-bin (pbmtojbg,
# jbgtopbm), netpbm, ghostscript with fonts-urw-base35 (the text page),
# time (/usr/bin/time), python3 (reading hyperfine's results), a C++ compiler,
# python3-pil, python3-numpy and fonts-dejavu-core for /usr/bin/python3 (the
# color scan of bench/make_scan_pages.py).
#
# Usage: bench/speed.sh [BUILD_DIR] [RUNS] [BASE_BUILD_DIR]
#   (default: build, 7 runs). With BASE_BUILD_DIR, the programs of that
#   build (an earlier commit) are timed in the same runs, on the same files,
#   and their ratios printed too ("base:" lines).
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${2:-7}
base=
[ -z "${3:-}" ] || base=$(cd "$3" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
dec="$build/lumotopnm"
enc="$build/pnmtolumo"
for p in "$dec" "$enc"; do
  [ -x "$p" ] || { echo "missing $p: build the project first" >&2; exit 1; }
done
for t in hyperfine djpeg cjpeg opj_compress opj_decompress jbgtopbm pbmtojbg gs pamcut pnmpaste \
         ppmmake pbmmake pamscale pgmtoppm pamarith pamdepth python3 c++ /usr/bin/time; do
  command -v "$t" > /dev/null || { echo "missing $t (see the list of packages in $0)" >&2; exit 1; }
done
/usr/bin/python3 -c 'import numpy, PIL' 2> /dev/null ||
  { echo "missing numpy or PIL for /usr/bin/python3 (see the list of packages in $0)" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

# ---- The pictures
c++ -O2 -o photo_scene "$here/photo_scene.cpp"
./photo_scene 2550 3300 photo.ppm
# A dense page of real text, set in Times at 9 points at 300 dpi.
fmt -u -w 130 /usr/share/common-licenses/GPL-3 |
  awk 'NF { gsub(/\\/, "\\\\"); gsub(/\(/, "\\("); gsub(/\)/, "\\)"); lines[n++] = $0 }
       END { print "%!PS"; print "/Times-Roman findfont 9 scalefont setfont"
             y = 740; for (i = 0; i < n && y > 48; i++) { printf "50 %.1f moveto (%s) show\n", y, lines[i]; y -= 10.5 }
             print "showpage" }' > text.ps
gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pbmraw -r300 -g2550x3300 -sOutputFile=text.pbm text.ps
# A magazine page: the photo in the upper half, dark blue text below it.
pbmmake -white 2550 1750 > top.pbm
pnmpaste top.pbm 0 0 text.pbm > mask.pbm
pamscale -width 2250 photo.ppm | pamcut -height 1500 > picture.ppm
ppmmake white 2550 3300 | pnmpaste picture.ppm 150 150 > paper.ppm
pgmtoppm rgb:18/20/60-rgb:ff/ff/ff mask.pbm | pamdepth 255 > ink.ppm
pamarith -minimum paper.ppm ink.ppm > compound.ppm
# A 300 dpi color scan of a text page: an article with headings, links, a
# shaded box and a picture, on tinted paper, blurred and noised.
/usr/bin/python3 "$here/make_scan_pages.py" scans > /dev/null
mv scans/article.ppm scan.ppm

# A photo page as pnmtolumo made it before it analysed its input: where it
# does, -photo asks for one.
photo_opt() { "$1" --help 2>&1 | grep -q -- '^ *-photo ' && echo -photo || true; }
photo_opt=$(photo_opt "$enc")
base_photo_opt=
[ -z "$base" ] || base_photo_opt=$(photo_opt "$base/pnmtolumo")
"$enc" $photo_opt photo.ppm photo.lumo
"$enc" text.pbm text.lumo
"$enc" -mask mask.pbm compound.ppm compound.lumo
cjpeg -quality 75 -outfile photo.jpg photo.ppm
pbmtojbg text.pbm text.jbg
# JPEG 2000 of the same size as the photo page.
ratio=$(awk -v raw=$((2550 * 3300 * 3)) -v n="$(wc -c < photo.lumo)" 'BEGIN { printf "%.3f", raw / n }')
opj_compress -i photo.ppm -o photo.jp2 -r "$ratio" > /dev/null
size() { echo "$(( ($(wc -c < "$1") + 512) / 1024 )) KB"; }
echo "Pictures 2550x3300; $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "  photo page $(size photo.lumo) in $(grep -ao BG44 photo.lumo | wc -l) chunks, JPEG $(size photo.jpg)," \
     "JPEG 2000 $(size photo.jp2)"
echo "  text page $(size text.lumo) (JBIG $(size text.jbg)); compound page $(size compound.lumo)"

# ---- Timings: each group in one hyperfine run; medians in seconds.
declare -A median
# group NAME LABEL COMMAND ...: a command of one of our programs ($dec or
# $enc) is timed with the base build's too when there is one.
group() {
  local name=$1
  shift
  local args=() labels=()
  while [ $# -gt 0 ]; do
    labels+=("$1")
    args+=(-n "$1" "$2")
    if [ -n "$base" ] && [[ "$2" == *"$build/"* ]]; then
      local cmd=${2//"$build/"/"$base/"}
      [ -n "$base_photo_opt" ] || cmd=${cmd//" -photo "/" "}
      labels+=("base: $1")
      args+=(-n "base: $1" "$cmd")
    fi
    shift 2
  done
  # Every program writes a new file each run, as a conversion does.
  hyperfine -N --style basic --warmup 2 --runs "$runs" --export-json "$name.json" \
    --prepare "find . -maxdepth 1 -type f ( -name out_* -o -name enc_* ) -delete" "${args[@]}" \
    > "$name.txt" 2>&1 || { cat "$name.txt" >&2; exit 1; }
  while IFS=$'\t' read -r label value; do
    median[$label]=$value
  done < <(python3 -c 'import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print(r["command"] + "\t" + repr(r["median"]))' "$name.json")
  for l in "${labels[@]}"; do
    printf '  %-46s %9.1f ms\n' "$l" "$(awk -v s="${median[$l]}" 'BEGIN { print s * 1000 }')"
  done
}

echo "Photo page, decoding (median of $runs)"
group photo_dec \
  "lumotopnm -1" "$dec -1 photo.lumo out_photo.ppm" \
  "lumotopnm -1 (LUMO_THREADS=1)" "env LUMO_THREADS=1 $dec -1 photo.lumo out_photo1.ppm" \
  "djpeg" "djpeg -outfile out_jpeg.ppm photo.jpg" \
  "opj_decompress -threads 1" "opj_decompress -threads 1 -i photo.jp2 -o out_jp2_1.ppm" \
  "opj_decompress (all cores)" "opj_decompress -threads ALL_CPUS -i photo.jp2 -o out_jp2.ppm"
echo "Text page, decoding"
group text_dec \
  "lumotopnm -1 (text)" "$dec -1 text.lumo out_text.pbm" \
  "jbgtopbm" "jbgtopbm text.jbg out_jbig.pbm"
echo "Compound page, decoding"
group compound_dec \
  "lumotopnm compound default scale" "$dec compound.lumo out_compound.ppm" \
  "lumotopnm compound -1" "$dec -1 compound.lumo out_compound1.ppm"
echo "Encoding"
auto=()
[ -z "$photo_opt" ] || auto=("pnmtolumo photo.ppm (its own analysis)" "$enc photo.ppm enc_auto.lumo")
group enc "${auto[@]}" \
  "pnmtolumo photo" "$enc ${photo_opt:+$photo_opt }photo.ppm enc_photo.lumo" \
  "cjpeg -quality 75" "cjpeg -quality 75 -outfile enc_photo.jpg photo.ppm" \
  "pnmtolumo text" "$enc text.pbm enc_text.lumo" \
  "pbmtojbg" "pbmtojbg text.pbm enc_text.jbg" \
  "pnmtolumo scan (its own analysis)" "$enc scan.ppm enc_scan.lumo" \
  "cjpeg -quality 75 (scan)" "cjpeg -quality 75 -outfile enc_scan.jpg scan.ppm"

ratio() { awk -v a="${median[$1]}" -v b="${median[$2]}" 'BEGIN { printf "%.2f", a / b }'; }
ratios() {
  local p=$1
  echo "Ratios${p:+ of the base build} (goal in brackets)"
  echo "  ${p}photo -1 / djpeg                      $(ratio "${p}lumotopnm -1" djpeg)  [<= 1.5; 2.0 on 2 cores]"
  echo "  ${p}photo -1 / opj_decompress -threads 1  $(ratio "${p}lumotopnm -1" "opj_decompress -threads 1")  [<= 0.3]"
  echo "  ${p}photo -1 / opj_decompress all cores   $(ratio "${p}lumotopnm -1" "opj_decompress (all cores)")"
  echo "  ${p}photo -1, all threads / 1 thread      $(ratio "${p}lumotopnm -1" "${p}lumotopnm -1 (LUMO_THREADS=1)")"
  echo "  ${p}text -1 / jbgtopbm                    $(ratio "${p}lumotopnm -1 (text)" jbgtopbm)  [<= 0.15]"
  echo "  ${p}compound default / compound -1        $(ratio "${p}lumotopnm compound default scale" "${p}lumotopnm compound -1")  [<= 0.2]"
  echo "  ${p}compound -1 / djpeg of the photo       $(ratio "${p}lumotopnm compound -1" djpeg)  [<= 0.4]"
  echo "  ${p}pnmtolumo -photo / cjpeg -quality 75 $(ratio "${p}pnmtolumo photo" "cjpeg -quality 75")  [<= 2]"
  [ -z "$photo_opt" ] ||
    echo "  ${p}pnmtolumo photo (analysis) / cjpeg    $(ratio "${p}pnmtolumo photo.ppm (its own analysis)" "cjpeg -quality 75")  [<= 4]"
  echo "  ${p}pnmtolumo text / pbmtojbg             $(ratio "${p}pnmtolumo text" pbmtojbg)  [<= 0.25]"
  echo "  ${p}pnmtolumo scan / cjpeg of the scan     $(ratio "${p}pnmtolumo scan (its own analysis)" "cjpeg -quality 75 (scan)")  [<= 5]" \
       "(of the photo: $(ratio "${p}pnmtolumo scan (its own analysis)" "cjpeg -quality 75"))"
}
ratios ""
[ -z "$base" ] || ratios "base: "

peak() {
  /usr/bin/time -v "$1" -1 photo.lumo out_photo.ppm 2> time.txt
  sed -n 's/.*Maximum resident set size (kbytes): //p' time.txt
}
echo "Peak memory, photo page -1: $(peak "$dec") kB${base:+ (base: $(peak "$base/lumotopnm") kB)}"

# ---- The same bytes for every thread count.
same=0 differ=0
check() {
  local out=$1
  shift
  LUMO_THREADS=1 "$@" "$out.1"
  for n in 2 4 "$(nproc)"; do
    LUMO_THREADS=$n "$@" "$out.$n"
    if cmp -s "$out.1" "$out.$n"; then
      same=$((same + 1))
    else
      differ=$((differ + 1))
      echo "  DIFFERENT: LUMO_THREADS=$n $* (from LUMO_THREADS=1)"
    fi
  done
  "$@" "$out.all"
  cmp -s "$out.1" "$out.all" && same=$((same + 1)) ||
    { differ=$((differ + 1)); echo "  DIFFERENT: $* (default threads, from LUMO_THREADS=1)"; }
}
for page in photo text compound; do
  for opt in -1 -2 -3 -scale\ 150; do
    # shellcheck disable=SC2086
    check "t_${page}" "$dec" $opt "$page.lumo"
  done
  check "t_${page}_default" "$dec" "$page.lumo"
done
# shellcheck disable=SC2086
check t_enc_photo "$enc" $photo_opt photo.ppm
check t_enc_text "$enc" text.pbm
check t_enc_compound "$enc" -mask mask.pbm compound.ppm
check t_enc_scan "$enc" scan.ppm
echo "Thread counts 1, 2, 4, $(nproc) and default: $same outputs the same, $differ different"
[ "$differ" -eq 0 ]
