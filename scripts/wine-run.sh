#!/usr/bin/env bash
# Runs a Windows program under wine for CTest and the test discovery:
#   wine-run.sh PREFIX PROGRAM.exe ARGS...
# PREFIX is the wine prefix; the wine server the test script keeps alive
# (wineserver -p) serves every run, so each start costs tens of milliseconds.
set -euo pipefail
export WINEPREFIX=$1
shift
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
exec /usr/lib/wine/wine64 "$@"
