#!/bin/bash
# The cost of lumo_probe_memory against lumo_page_open_memory, in
# instructions counted by callgrind inside each call (inclusive), on the
# 2550x3300 photo page of bench/speed.sh: probing the whole file and a start
# of it holding only the INFO chunk, and opening the whole file with one
# thread. Not run by the tests.
#
# Needs (Debian packages): valgrind, a C and a C++ compiler.
# Usage: bench/probe_cost.sh [BUILD_DIR]   (default: build)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
for t in valgrind callgrind_annotate cc c++; do
  command -v "$t" > /dev/null || { echo "missing $t (see the list of packages in $0)" >&2; exit 1; }
done
[ -x "$build/pnmtolumo" ] && [ -e "$build/liblumo.a" ] || { echo "build the project first" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
c++ -O2 -o photo_scene "$here/photo_scene.cpp"
./photo_scene 2550 3300 photo.ppm
photo_opt=$("$build/pnmtolumo" --help 2>&1 | grep -q -- '^ *-photo ' && echo -photo || true)
"$build/pnmtolumo" $photo_opt photo.ppm photo.lumo
cc -O2 -I"$src/include" -c -o probe_cost.o "$here/probe_cost.c"
c++ -o probe_cost probe_cost.o "$build/liblumo.a" -lpthread

# Instructions executed inside the first call of fn (with what it calls).
count() {
  local fn=$1; shift
  valgrind --tool=callgrind --callgrind-out-file=cg.out --toggle-collect="$fn" ./probe_cost "$@" \
    > out.txt 2> /dev/null
  echo "    $(cat out.txt)" >&2
  callgrind_annotate cg.out 2> /dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1; exit }'
}
info_end=$(python3 - << 'PY' 2>/dev/null || echo 34
data = open("photo.lumo", "rb").read()
at = data.find(b"INFO")
print(at + 8 + int.from_bytes(data[at + 4:at + 8], "big"))
PY
)
echo "photo page: $(wc -c < photo.lumo) bytes, INFO chunk ends at byte $info_end"
probe=$(count lumo_probe_memory photo.lumo probe)
prefix=$(count lumo_probe_memory photo.lumo probe "$info_end")
open=$(count lumo_page_open_memory photo.lumo open)
awk -v p="$probe" -v q="$prefix" -v o="$open" 'BEGIN {
  printf "lumo_probe_memory, whole file:        %12d instructions (%.4f %% of opening)\n", p, 100 * p / o
  printf "lumo_probe_memory, INFO chunk only:   %12d instructions (%.4f %% of opening)\n", q, 100 * q / o
  printf "lumo_page_open_memory, one thread:    %12d instructions\n", o
}'
