#!/usr/bin/env bash
# Runs a Windows program under wine for CTest and the test discovery:
#   wine-run.sh PREFIX PROGRAM.exe ARGS...
# PREFIX is the wine prefix; the wine server the test script keeps alive
# (wineserver -p) serves every run, so each start costs tens of milliseconds.
set -euo pipefail
export WINEPREFIX=$1
shift
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Without a preloader (Debian's wine64 has none) the kernel's address-space
# randomisation now and then puts a mapping where wine must place a process's
# shared user data, and the program ends at once ("failed to map the shared
# user data: c0000018"): one or two of a test pass's few thousand starts,
# children a test starts included. A fixed layout, which children inherit,
# leaves those addresses free.
if setarch "$(uname -m)" -R true 2>/dev/null; then
  exec setarch "$(uname -m)" -R /usr/lib/wine/wine64 "$@"
fi
exec /usr/lib/wine/wine64 "$@"
