#!/bin/sh
# Builds the web modules and runs the browser tests against the programs of
# ${LUMO_BUILD:-build}; when a tool is missing it says so and succeeds.
set -e
cd "$(dirname "$0")/../.."
for tool in emcmake node npm; do
  command -v "$tool" > /dev/null 2>&1 || { echo "web tests skipped: no $tool (web/README.md)"; exit 0; }
done
command -v chromium > /dev/null 2>&1 || command -v chromium-browser > /dev/null 2>&1 ||
  { echo "web tests skipped: no chromium (web/README.md)"; exit 0; }
emcmake cmake -S web -B web/build > /dev/null
cmake --build web/build -j4
if [ -f web/build/node/dsp_test.js ]; then
  node web/build/node/dsp_test.js --gtest_brief=1
fi
cd web
npm ci --no-audit --no-fund --loglevel=error
npm test
