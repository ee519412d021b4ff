#!/usr/bin/env bash
# Starts one Xvfb display server for a run of Windows programs under wine,
# whose Vulkan needs a display, and prints "DISPLAY PID" (for example ":7 1234");
# the caller exports DISPLAY and stops the server by its PID when done.
set -euo pipefail
fd_file=$(mktemp)
trap 'rm -f "$fd_file"' EXIT
# -displayfd picks a free display number and writes it when the server is ready.
Xvfb -displayfd 3 -nolisten tcp -screen 0 320x240x24 3>"$fd_file" >/dev/null 2>&1 </dev/null &
pid=$!
for _ in $(seq 100); do
  [ -s "$fd_file" ] && break
  kill -0 "$pid" 2>/dev/null || { echo "xvfb-display: Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$fd_file" ] || { kill "$pid"; echo "xvfb-display: Xvfb gave no display" >&2; exit 1; }
echo ":$(head -n 1 "$fd_file") $pid"
