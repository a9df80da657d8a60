#!/bin/sh
# The fidelity benchmark (bench/fidelity/): installs what it needs from
# Debian when missing, then draws the pages and measures pnmtolumo against
# cjpeg, opj_compress, cwebp and avifenc. Not run by the tests.
# Usage: bench/fidelity.sh [BUILD_DIR [WORK_DIR [PAGE...]]]
set -eu
build=$(cd "${1:-build}" && pwd)
work=${2:-$(mktemp -d)}
[ $# -gt 0 ] && shift
[ $# -gt 0 ] && shift
here=$(cd "$(dirname "$0")" && pwd)
need="python3-pil python3-numpy python3-skimage fonts-dejavu-core libjpeg-turbo-progs
libopenjp2-tools webp libavif-bin libjxl-devtools tesseract-ocr tesseract-ocr-eng"
missing=""
for p in $need; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  apt-get update > /dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing > /dev/null
fi
mkdir -p "$work"
/usr/bin/python3 "$here/fidelity/run.py" "$build" "$work" "$@" | tee "$work/table.md"
echo "crops (scan | pnmtolumo | cjpeg at the same bytes): $work/crops/" >&2
