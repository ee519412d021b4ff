#!/usr/bin/env bash
# The Windows pass: builds the libraries, the workers and every test program
# as static 64-bit Windows programs in build-windows/ and runs the tests under
# wine. The Vulkan tests run on the machine's own lavapipe through wine's
# Vulkan, under the machine's validation layer, which needs a display: one
# Xvfb serves the whole pass.
#
# scripts/configure-windows.sh configures build-windows/ (the main job's
# Windows half shares it) and starts the wine server that serves the whole
# run; the pass stops both at the end.
set -euo pipefail
usage() { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; }
refuse() { echo "$0: $1 (--help lists the options)" >&2; exit 2; }
# --help prints the usage wherever it stands among the options.
for a in "$@"; do case "$a" in -h|--help) usage; exit 0 ;; esac; done
. "$(dirname "$0")/whole-number.sh"
[ -z "${VELOTUNE_JOBS:-}" ] || whole_number VELOTUNE_JOBS 1 9999 "$VELOTUNE_JOBS" ||
  refuse "VELOTUNE_JOBS takes a number of parallel jobs from 1 to 9999, not \"$VELOTUNE_JOBS\""
case "${1:-}" in
  "") ;;
  -h|--help) usage; exit 0 ;;
  *) refuse "takes no options: $1" ;;
esac
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-windows
jobs=${VELOTUNE_JOBS:-$(nproc 2>/dev/null || echo 4)}

bash scripts/configure-windows.sh "$build"
export WINEPREFIX=$build/wine-prefix
xvfb_pid=
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true; [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true' EXIT
read -r display xvfb_pid < <(bash scripts/xvfb-display.sh) || true
[ -n "${display:-}" ] || { echo "$(basename "$0"): no display for wine's Vulkan" >&2; exit 1; }
export DISPLAY=$display
cmake --build "$build" -j "$jobs"
# The long Vulkan product suites stay out of the pass (cmake/tests.cmake says why).
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 -LE windows-pass-excluded
