#!/usr/bin/env bash
# The Windows pass: builds the libraries, the workers and every test program
# as static 64-bit Windows programs in build-windows/ and runs the tests under
# wine. Vulkan is off for this target.
#
# scripts/configure-windows.sh configures build-windows/ (the main job's
# Windows half shares it) and starts the wine server that serves the whole
# run; the pass stops it at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-windows
jobs=${VELOTUNE_JOBS:-$(nproc 2>/dev/null || echo 4)}

bash scripts/configure-windows.sh "$build"
export WINEPREFIX=$build/wine-prefix
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
