#!/bin/sh
# Installs the build into a temporary prefix, checks what is there (and
# that liblumo.a links into a shared object), builds examples/render.c
# against it with pkg-config and with find_package(Lumo) and compares both
# programs' output with lumotopnm -1 on every sample page; builds
# examples/probe.c with the C compiler against the static library both ways
# (Lumo::lumo_static from a C-only project) and checks the sizes it gives.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR LIBDIR C_COMPILER [SANITIZE]
set -eu
build=$1 src=$2 libdir=$3 cc=$4 sanitize=${5:-}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
flags=""
[ -n "$sanitize" ] && flags="-fsanitize=$sanitize -fno-omit-frame-pointer"

cmake --install "$build" --prefix "$prefix/usr" > "$prefix/install.log"
p=$prefix/usr
for f in bin/lumotopnm bin/pnmtolumo share/man/man1/lumotopnm.1 share/man/man1/pnmtolumo.1 \
         include/lumo/lumo.h include/lumo/page/LumoImage.h "$libdir/liblumo.a" "$libdir/liblumo.so" \
         "$libdir/pkgconfig/lumo.pc" "$libdir/cmake/Lumo/LumoConfig.cmake" \
         "$libdir/cmake/Lumo/LumoConfigVersion.cmake" "$libdir/cmake/Lumo/LumoTargets.cmake"; do
  [ -e "$p/$f" ] || { echo "not installed: $f"; exit 1; }
done
soname=$(readelf -d "$p/$libdir/liblumo.so" | sed -n 's/.*SONAME.*\[\(.*\)\].*/\1/p')
[ -e "$p/$libdir/$soname" ] && [ "${soname%.so.*}" = liblumo ] || { echo "bad SONAME '$soname'"; exit 1; }
# The static library is position-independent: it links into a shared object.
"$cc" -shared -o "$prefix/whole.so" -Wl,--whole-archive "$p/$libdir/liblumo.a" -Wl,--no-whole-archive ||
  { echo "liblumo.a does not link into a shared object"; exit 1; }
"$p/bin/pnmtolumo" --version | grep -q "^pnmtolumo [0-9]" || { echo "no version"; exit 1; }
if command -v man > /dev/null 2>&1; then
  for page in lumotopnm pnmtolumo; do
    MANWIDTH=80 man -l "$p/share/man/man1/$page.1" 2> /dev/null | grep -q "^NAME" ||
      { echo "man -l does not render $page.1"; exit 1; }
  done
fi

# With pkg-config: the library found through lumo.pc alone.
PKG_CONFIG_PATH=$p/$libdir/pkgconfig
export PKG_CONFIG_PATH
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror $flags "$src/examples/render.c" -o "$prefix/render-pc" \
  $(pkg-config --cflags --libs lumo) -Wl,-rpath,"$(pkg-config --variable=libdir lumo)"
# examples/probe.c linked by the C compiler with the static library and the
# libraries lumo.pc names for a static link.
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror $flags "$src/examples/probe.c" -o "$prefix/probe-pc" \
  $(pkg-config --cflags --static --libs lumo | sed 's/-llumo /-l:liblumo.a /')
# With the CMake package.
CFLAGS="$flags" cmake -S "$src/examples" -B "$prefix/examples" -DCMAKE_PREFIX_PATH="$p" \
  -DCMAKE_C_COMPILER="$cc" > "$prefix/examples.log" 2>&1 || { cat "$prefix/examples.log"; exit 1; }
cmake --build "$prefix/examples" > "$prefix/examples-build.log" 2>&1 ||
  { cat "$prefix/examples-build.log"; exit 1; }
for probe in "$prefix/probe-pc" "$prefix/examples/probe"; do
  if readelf -d "$probe" | grep -q "NEEDED.*liblumo"; then
    echo "$(basename "$probe") is not linked with the static library"
    exit 1
  fi
done

status=0
for page in "$src"/samples/*.lumo "$src"/samples/*.pm44 "$src"/samples/*.bm44; do
  "$p/bin/lumotopnm" -1 "$page" "$prefix/want.pnm"
  for render in "$prefix/render-pc" "$prefix/examples/render"; do
    "$render" "$page" "$prefix/got.pnm"
    if ! cmp -s "$prefix/want.pnm" "$prefix/got.pnm"; then
      echo "$(basename "$render") differs from lumotopnm -1 on $(basename "$page")"
      status=1
    fi
  done
  size=$(sed -n 2p "$prefix/want.pnm" | tr ' ' x)
  for probe in "$prefix/probe-pc" "$prefix/examples/probe"; do
    if ! "$probe" "$page" | grep -q ": $size, "; then
      echo "$(basename "$probe") does not give the size $size of $(basename "$page")"
      status=1
    fi
  done
done
[ $status = 0 ] && echo "render (pkg-config and find_package) equals lumotopnm -1 on every sample;" \
  "probe, linked statically by the C compiler, gives their sizes"

# examples/progressive.c: a page written after each piece that completes
# layer chunks, the last one the whole page (the color pages: lumotopnm -1
# writes PPM for them).
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror $flags "$src/examples/progressive.c" \
  -o "$prefix/progressive-pc" $(pkg-config --cflags --libs lumo) \
  -Wl,-rpath,"$(pkg-config --variable=libdir lumo)"
for page in "$src"/samples/*.lumo "$src"/samples/*.pm44 "$src"/samples/*.bm44; do
  name=$(basename "$page")
  for progressive in "$prefix/progressive-pc" "$prefix/examples/progressive"; do
    rm -f "$prefix"/step-*.ppm
    "$progressive" "$page" "$prefix/step" || { echo "progressive fails on $name"; status=1; continue; }
    n=$(ls "$prefix"/step-*.ppm 2> /dev/null | wc -l)
    layers=$("$p/bin/lumotopnm" -v "$page" /dev/null 2>&1 | grep -cE "'(Sjbz|BG44|FG44|PM44|BM44)'" || true)
    # Each 4 KB piece completes one layer chunk or more.
    size=$(wc -c < "$page")
    if [ "$n" -lt 1 ] || [ "$n" -gt "$layers" ] || [ "$n" -gt $(( (size + 4095) / 4096 )) ]; then
      echo "progressive wrote $n pages for the $layers layer chunks of $name"
      status=1
    fi
    "$p/bin/lumotopnm" -1 "$page" "$prefix/want.pnm"
    if [ "$(head -c 2 "$prefix/want.pnm")" = P6 ] && ! cmp -s "$prefix/want.pnm" "$prefix/step-$n.ppm"; then
      echo "the last page of progressive differs from lumotopnm -1 on $name"
      status=1
    fi
  done
done
[ $status = 0 ] && echo "progressive ends with the whole page on every sample"
exit $status
