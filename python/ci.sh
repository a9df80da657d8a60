#!/usr/bin/env bash
# The Python package's CI leg: Debian's packages for it, the package built
# and installed from this tree into a new environment, then its tests against
# the programs of BUILD_DIR (a CMake build holding lumotopnm and pnmtolumo).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:?usage: python/ci.sh BUILD_DIR}" && pwd)

needed=(python3-mesonpy python3-pybind11 pybind11-dev python3-numpy python3-pil python3-pytest
        python3-dask python3-distributed python3-venv python3-pip python3-mypy meson ninja-build)
missing=()
for pkg in "${needed[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Debian's interpreter, whatever else is first on PATH; an environment that
# sees its packages, so that pip installs nothing but lumo.
env=$(mktemp -d)
trap 'rm -rf "$env"' EXIT
/usr/bin/python3 -m venv --system-site-packages --without-pip "$env"
"$env/bin/python" -m pip install --no-build-isolation --no-index --no-deps ./python
(cd "$env" && "$env/bin/python" -c 'import lumo; print("lumo", lumo.__version__, "over library", lumo.library_version())')

# The annotations and the extension's stubs agree (Pillow has none of its own).
(cd python/src && "$env/bin/python" -m mypy --no-incremental --ignore-missing-imports lumo)

status=0
LUMO_BUILD=$build "$env/bin/python" -m pytest -q -p no:cacheprovider python/tests || status=$?
if [ $status -eq 5 ]; then
  echo "pytest collected no test"
  exit 1
fi
exit $status
