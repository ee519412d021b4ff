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
echo "ok"
