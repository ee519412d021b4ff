#!/usr/bin/env bash
# scripts/setup.sh against a package lock that another process holds: apt-get,
# dpkg-query and sudo are stand-ins first on PATH, and the lock is a file of
# this test's, so the machine's own package manager is never run or waited on.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
holder_pid=
cleanup() {
  [ -z "$holder_pid" ] || kill "$holder_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- setup's standard error:" >&2
  cat "$work/err" >&2 || true
  echo "--- apt-get calls:" >&2
  cat "$work/calls" >&2 || true
  exit 1
}

mkdir "$work/bin"
# Every package is missing.
printf '#!/bin/sh\n: >>"$QUERIED"\nexit 1\n' >"$work/bin/dpkg-query"
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
# apt-get answers the n-th call with the n-th word of $APT_ANSWERS: "lock"
# (refused on the test's lock, as apt words it), "ok", or "other" (a failure
# that is not about a lock).
cat >"$work/bin/apt-get" <<'EOF'
#!/usr/bin/env bash
echo "$*" >>"$CALLS"
n=$(wc -l <"$CALLS")
answers=($APT_ANSWERS)
case ${answers[$((n - 1))]:-other} in
  ok) exit 0 ;;
  lock)
    echo "E: Could not get lock $LOCK. It is held by process 1 (stand-in)" >&2
    echo "E: Unable to acquire the dpkg frontend lock ($LOCK), is another process using it?" >&2
    exit 100 ;;
  *) echo "E: Unable to locate package no-such-package" >&2; exit 100 ;;
esac
EOF
chmod +x "$work/bin/"*

lock=$work/lock-frontend
: >"$lock"
# The holder: a POSIX lock on the file, as dpkg and apt take theirs.
/usr/bin/python3 -c 'import fcntl, sys, time
f = open(sys.argv[1], "w")
fcntl.lockf(f, fcntl.LOCK_EX)
open(sys.argv[2], "w").close()
time.sleep(120)' "$lock" "$work/locked" &
holder_pid=$!
for _ in $(seq 100); do [ -e "$work/locked" ] && break; sleep 0.1; done
[ -e "$work/locked" ] || fail "the lock holder did not start"

# run WAIT ANSWERS: setup's exit code; its standard error in $work/err.
run() {
  rm -f "$work/calls" "$work/queried"
  local code=0
  PATH="$work/bin:$PATH" CALLS="$work/calls" QUERIED="$work/queried" LOCK="$lock" APT_ANSWERS="$2" VELOTUNE_APT_LOCK_WAIT="$1" \
    bash "$root/scripts/setup.sh" >/dev/null 2>"$work/err" || code=$?
  echo "$code"
}

# The lock stays held: apt is asked to wait, runs again until the time is up,
# and the last line names the lock and its holder.
start=$SECONDS
code=$(run 3 "lock lock lock lock lock lock")
[ "$code" = 100 ] || fail "exit code $code, not apt's 100"
[ $((SECONDS - start)) -le 20 ] || fail "waited $((SECONDS - start)) s for a wait of 3 s"
grep -q "^setup: installing [^(]*\$" "$work/err" || fail "no line naming what it installs"
grep -q -F -x "setup: $lock is held by process $holder_pid (python3); waiting up to 3 s for it" "$work/err" \
  || fail "no line saying that it waits, and for whom"
[ "$(grep -c 'waiting up to' "$work/err")" = 1 ] || fail "the wait is said more than once"
# The time-out is what is left of the wait when apt starts: at most 3 s, less
# on a loaded machine where setup's own checks take a second.
first=$(head -n 1 "$work/calls")
[[ $first =~ ^-o\ DPkg::Lock::Timeout=([0-9]+)\ update\ -q$ ]] && [ "${BASH_REMATCH[1]}" -le 3 ] \
  || fail "apt-get was not given its lock time-out"
[ "$(wc -l <"$work/calls")" -ge 2 ] || fail "apt-get update was not run again"
! grep -q ' install ' "$work/calls" || fail "install ran after update failed"
want="setup: gave up after waiting 3 s for the package lock $lock, held by process $holder_pid (python3); run setup again"
[ "$(tail -n 1 "$work/err" | cut -c 1-${#want})" = "$want" ] || fail "the last line does not name the lock and its holder"

# A wait that is not a whole number of seconds is refused before any package
# is looked at or installed, with a line naming the variable and its value.
for bad in 10m abc -5 1.5 " 5" 1000000 00001000000 9999999999999999999; do
  code=$(run "$bad" "ok ok")
  [ "$code" = 2 ] || fail "VELOTUNE_APT_LOCK_WAIT=\"$bad\": exit code $code, not 2"
  [ ! -e "$work/calls" ] || fail "VELOTUNE_APT_LOCK_WAIT=\"$bad\": apt-get ran"
  [ ! -e "$work/queried" ] || fail "VELOTUNE_APT_LOCK_WAIT=\"$bad\": the packages were looked at"
  [ "$(cat "$work/err")" = "setup: VELOTUNE_APT_LOCK_WAIT=$bad is not a whole number of seconds from 0 to 999999; nothing was installed" ] \
    || fail "VELOTUNE_APT_LOCK_WAIT=\"$bad\": not the one line naming it"
done
# Leading zeros read in base ten, not as an octal number.
code=$(run 010 "ok other")
[ "$code" = 100 ] || fail "VELOTUNE_APT_LOCK_WAIT=010: exit code $code"
[[ $(head -n 1 "$work/calls") =~ ^-o\ DPkg::Lock::Timeout=(9|10)\ update ]] || fail "VELOTUNE_APT_LOCK_WAIT=010 is not 10 s"
# No lock held: no word of waiting.
! grep -q -i 'wait' "$work/err" || fail "a wait is said while no lock is held"

# A lock let go in time: update runs again and setup goes on to install, whose
# own failure (not a lock) ends it at once with apt's code.
code=$(run 30 "lock ok other")
[ "$code" = 100 ] || fail "exit code $code"
[ "$(wc -l <"$work/calls")" = 3 ] || fail "not update twice, then install once"
sed -n 3p "$work/calls" | grep -q -- '^-o DPkg::Lock::Timeout=[0-9]* install -y -q --no-install-recommends build-essential ' \
  || fail "install was not given its lock time-out"
! grep -q 'gave up' "$work/err" || fail "a failure that is not about a lock was taken for one"

echo "ok"
