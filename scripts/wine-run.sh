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
wine=(/usr/lib/wine/wine64)
if setarch "$(uname -m)" -R true 2>/dev/null; then
  wine=(setarch "$(uname -m)" -R /usr/lib/wine/wine64)
fi
# A test run (a filter, no listing) must also leave its results: a program
# that wine ends early (a stack overflow in the C runtime's thread code ends
# the process with status 0) would otherwise count as passed.
results=0
for a in "$@"; do
  case "$a" in
    --gtest_filter=*) results=1 ;;
    --gtest_list_tests|--gtest_output=*) results=0; break ;;
  esac
done
[ "$results" = 1 ] || exec "${wine[@]}" "$@"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
run() {
  status=0
  rm -f "$out/results.xml"
  "${wine[@]}" "$@" "--gtest_output=xml:Z:${out//\//\\}\\results.xml" || status=$?
}
# Complete results (the closing tag written) with no failure and no error.
passed() {
  grep -q '^</testsuites>' "$out/results.xml" 2>/dev/null &&
    grep -q '^<testsuites [^>]* failures="0" [^>]*errors="0"' "$out/results.xml"
}
run "$@"
# The wine server ends by SIGKILL a process that is slow to finish its exit;
# one ended so after it wrote complete, passing results runs once more, one
# such run at a time in the pass, and a second kill fails.
if [ "$status" = 137 ] && passed; then
  echo "$(basename "$0"): $(basename "$1") was ended by SIGKILL after it wrote complete, passing results; it runs once more, alone" >&2
  exec {lock}>>"$WINEPREFIX/velotune-rerun.lock"
  flock "$lock"
  run "$@"
  flock -u "$lock"
  if [ "$status" = 137 ]; then
    echo "$(basename "$0"): $(basename "$1") was ended by SIGKILL again: it fails" >&2
  fi
fi
if [ "$status" = 0 ] && [ ! -s "$out/results.xml" ]; then
  echo "$(basename "$0"): $(basename "$1") ended with status 0 before writing its test results: it did not run to its end" >&2
  exit 1
fi
exit "$status"
