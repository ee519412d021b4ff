#!/usr/bin/env bash
# The leak check of a process run as a Vulkan test (run-vk-test.sh) at its
# exit, with a running thread whose thread-local block of a module loaded at
# run time starts 16 bytes into a page: the check completes, finds the block
# held in that thread-local slot alone, and reports a block dropped.
#   leak-check-tls-test.sh PROBE MODULE
set -u
runner=$(cd "$(dirname "$0")" && pwd)/run-vk-test.sh
probe=$1
module=$2
out=$(mktemp)
trap 'rm -f "$out"' EXIT
fail() { echo "FAIL: $*" >&2; cat "$out" >&2; exit 1; }
export ASAN_OPTIONS=detect_leaks=1 VK_LAYER_PATH=/nonexistent

bash "$runner" "$probe" "$module" >"$out" 2>&1
rc=$?
grep -q '^leak-check-tls-probe: a running thread.s block starts 16 bytes into a page$' "$out" ||
  fail "the probe did not place the block (status $rc)"
! grep -q 'LeakSanitizer' "$out" || fail "the leak checker failed itself or reported a leak"
[ $rc -eq 0 ] || fail "status $rc, expected 0"

bash "$runner" "$probe" "$module" --leak >"$out" 2>&1
rc=$?
[ $rc -ne 0 ] || fail "a dropped block: status 0"
grep -q 'ERROR: LeakSanitizer: detected memory leaks' "$out" || fail "a dropped block was not reported"
grep -q 'Direct leak of 48 byte(s) in 1 object(s)' "$out" || fail "the report is not of the one dropped block"
! grep -q 'leak of 64 byte' "$out" || fail "the block held in the thread-local slot was reported"
echo "leak-check-tls-test: passed"
