#!/usr/bin/env bash
# The Vulkan test runner on a test process that SIGKILL ends after it passed:
# the run fails with the process's status, and a line names the outside end.
set -u
runner=$(cd "$(dirname "$0")" && pwd)/run-vk-test.sh
err=$(mktemp)
trap 'rm -f "$err"' EXIT
fail() { echo "FAIL: $*" >&2; cat "$err" >&2; exit 1; }

out=$(VK_LAYER_PATH=/nonexistent bash "$runner" bash -c 'echo "[  PASSED  ] 1 test."; kill -9 $$' 2>"$err")
rc=$?
[ $rc -eq 137 ] || fail "status $rc, expected 137"
[ "$out" = "[  PASSED  ] 1 test." ] || fail "the test's output changed: $out"
grep -q '^run-vk-test: the test process was ended from outside by SIGKILL, after the output above; ' "$err" ||
  fail "no line names the kill"

# An ordinary failure and a pass say nothing of the kind.
VK_LAYER_PATH=/nonexistent bash "$runner" bash -c 'exit 3' 2>"$err"
rc=$?
[ $rc -eq 3 ] || fail "status $rc, expected 3"
VK_LAYER_PATH=/nonexistent bash "$runner" true 2>"$err" || fail "a passing process failed"
! grep -q SIGKILL "$err" || fail "a kill named where there was none"
# Under AddressSanitizer a leak checker that fails itself is run once more
# and said; failing again, or a leak it finds, fails the test.
count=$(mktemp)
trap 'rm -f "$err" "$count"' EXIT
flaky='n=$(cat "$1"); echo $((n + 1)) > "$1"; [ "$n" -ge "$2" ] && exit 0
echo "==1==LeakSanitizer has encountered a fatal error." >&2; exit 1'
echo 0 > "$count"
ASAN_OPTIONS=detect_leaks=1 VK_LAYER_PATH=/nonexistent bash "$runner" bash -c "$flaky" - "$count" 1 2>"$err"
rc=$?
[ $rc -eq 0 ] || fail "a leak checker that failed once: status $rc, expected 0"
[ "$(cat "$count")" = 2 ] || fail "the test ran $(cat "$count") times, expected 2"
grep -q '^run-vk-test: the leak checker failed itself at the process.s exit (above) and checked nothing; the test runs once more$' "$err" ||
  fail "no line says the test runs once more"
echo 0 > "$count"
ASAN_OPTIONS=detect_leaks=1 VK_LAYER_PATH=/nonexistent bash "$runner" bash -c "$flaky" - "$count" 5 2>"$err"
rc=$?
[ $rc -eq 1 ] || fail "a leak checker that failed twice: status $rc, expected 1"
[ "$(cat "$count")" = 2 ] || fail "the test ran $(cat "$count") times, expected 2"
ASAN_OPTIONS=detect_leaks=1 VK_LAYER_PATH=/nonexistent bash "$runner" bash -c 'echo "ERROR: LeakSanitizer: detected memory leaks" >&2; exit 23' 2>"$err"
rc=$?
[ $rc -eq 23 ] || fail "a leak found: status $rc, expected 23"
! grep -q 'runs once more' "$err" || fail "a leak found was run again"
echo "ok"
