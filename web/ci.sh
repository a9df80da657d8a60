#!/usr/bin/env bash
# The web viewer's leg of CI: installs Debian's emscripten and chromium
# where missing, builds the modules and runs the browser tests against the
# programs of BUILD_DIR. Usage: web/ci.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
missing=()
for pkg in emscripten chromium; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
for tool in emcmake chromium node npm; do
  command -v "$tool" > /dev/null || { echo "web: no $tool after installing"; exit 1; }
done
LUMO_BUILD=$(cd "${1:?usage: web/ci.sh BUILD_DIR}" && pwd) web/test/run.sh
