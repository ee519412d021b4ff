#!/usr/bin/env bash
# The Vulkan test runner on fake test processes: one that SIGKILL ends after
# it passed fails with the process's status, and a line names the outside end;
# under AddressSanitizer, a leak checker that failed itself, the sanitizer's
# options, output that comes through while the test runs, and the folder a
# killed runner leaves.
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
# Under AddressSanitizer a leak checker that fails itself fails the test at
# once: it checked nothing, and no second run hides it. A leak it finds fails too.
count=$(mktemp)
trap 'rm -f "$err" "$count"' EXIT
failing='n=$(cat "$1"); echo $((n + 1)) > "$1"
echo "==1==LeakSanitizer has encountered a fatal error." >&2; exit 1'
echo 0 > "$count"
ASAN_OPTIONS=detect_leaks=1 VK_LAYER_PATH=/nonexistent bash "$runner" bash -c "$failing" - "$count" 2>"$err"
rc=$?
[ $rc -eq 1 ] || fail "a leak checker that failed itself: status $rc, expected 1"
[ "$(cat "$count")" = 1 ] || fail "the test ran $(cat "$count") times, expected 1"
ASAN_OPTIONS=detect_leaks=1 VK_LAYER_PATH=/nonexistent bash "$runner" bash -c 'echo "ERROR: LeakSanitizer: detected memory leaks" >&2; exit 23' 2>"$err"
rc=$?
[ $rc -eq 23 ] || fail "a leak found: status $rc, expected 23"
# The sanitizer's options reach the test process with the runner's own added.
opts=$(ASAN_OPTIONS=detect_leaks=1 VK_LAYER_PATH=/nonexistent bash "$runner" bash -c 'echo "$ASAN_OPTIONS"' 2>"$err")
[ "$opts" = "detect_leaks=1:intercept_tls_get_addr=0" ] || fail "the test process got ASAN_OPTIONS=$opts"

# Under AddressSanitizer too the output reaches the log as it comes, and a
# runner ended with its process by SIGKILL, as a time-out ends it, leaves no
# folder behind.
note=$(mktemp)
out=$(mktemp)
trap 'rm -f "$err" "$count" "$note" "$out"' EXIT
hang='echo "$$ $VELOTUNE_VK_LOG_DIR" > "$1"; echo "[ RUN      ] Vk.Hangs"; echo "still waiting" >&2; exec sleep 60'
ASAN_OPTIONS=detect_leaks=1 VK_LAYER_PATH=/nonexistent bash "$runner" bash -c "$hang" - "$note" >"$out" 2>"$err" &
runner_pid=$!
for _ in $(seq 100); do
  grep -q 'still waiting' "$err" && grep -q 'Vk.Hangs' "$out" && break
  sleep 0.1
done
read -r test_pid log_dir < "$note"
grep -q 'still waiting' "$err" && grep -q 'Vk.Hangs' "$out" || {
  kill -9 "$runner_pid" "$test_pid"; fail "the output of a running test did not come through"; }
kill -9 "$runner_pid" "$test_pid"
wait "$runner_pid" 2>/dev/null
for _ in $(seq 100); do
  [ -e "$log_dir" ] || break
  sleep 0.1
done
[ ! -e "$log_dir" ] || { rm -rf "$log_dir"; fail "a killed runner left $log_dir"; }
echo "ok"
