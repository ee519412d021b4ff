#!/usr/bin/env bash
# scripts/wine-run.sh on a fake test program behind a stand-in for setarch,
# through which it starts wine: a program ended by SIGKILL after it wrote
# complete, passing results runs once more, saying so, holding the rerun lock
# alone, and passes only on what the rerun writes; a second kill fails; any
# other kill fails at once.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; cat "$work/err" >&2; exit 1; }
mkdir -p "$work/bin" "$work/prefix"
cat > "$work/bin/setarch" <<'EOT'
#!/usr/bin/env bash
# setarch ARCH -R PROGRAM ARGS: "true" answers the probe; the fake test
# program takes wine's place.
[ "$3" = true ] && exit 0
shift 3
exec bash "$@"
EOT
chmod +x "$work/bin/setarch"
# The fake test program's run N (counted in a file) does what word N of the
# plan says (the last word for later runs): pass, or write results (passing,
# failing, or cut short) and then die by SIGKILL, or die at once; or end with
# status 0 before writing results; or pass only while no other run holds the
# rerun lock (a shared lock on it can be taken unless it is held alone).
cat > "$work/fake.sh" <<'EOT'
count=$1
read -r -a plan <<<"$2"
n=$(($(cat "$count") + 1))
echo "$n" > "$count"
step=${plan[$((n <= ${#plan[@]} ? n - 1 : ${#plan[@]} - 1))]}
for a in "$@"; do
  case "$a" in --gtest_output=xml:Z:*) xml=$(printf '%s' "${a#--gtest_output=xml:Z:}" | tr '\\' /) ;; esac
done
head() { printf '<?xml version="1.0" encoding="UTF-8"?>\r\n<testsuites tests="1" failures="%s" disabled="0" errors="0" time="0.1" name="AllTests">\r\n' "$1"; }
case $step in
  pass) { head 0; printf '</testsuites>\r\n'; } > "$xml"; exit 0 ;;
  passed-kill) { head 0; printf '</testsuites>\r\n'; } > "$xml" ;;
  failed-kill) { head 1; printf '</testsuites>\r\n'; } > "$xml" ;;
  cut-kill) head 0 > "$xml" ;;
  silent) exit 0 ;;
  alone)
    if flock -n -s "$WINEPREFIX/velotune-rerun.lock" true; then exit 3; fi
    { head 0; printf '</testsuites>\r\n'; } > "$xml"; exit 0 ;;
esac
kill -9 $$
EOT
cases=(
  # plan                   | status | runs | line
  "passed-kill pass        | 0      | 2    | after it wrote complete, passing results; it runs once more, alone"
  "passed-kill passed-kill | 137    | 2    | again: it fails"
  "failed-kill pass        | 137    | 1    | -"
  "cut-kill pass           | 137    | 1    | -"
  "kill pass               | 137    | 1    | -"
  "pass                    | 0      | 1    | -"
  "passed-kill silent      | 1      | 2    | after it wrote complete, passing results; it runs once more, alone"
  "passed-kill alone       | 0      | 2    | after it wrote complete, passing results; it runs once more, alone"
)
for c in "${cases[@]}"; do
  IFS='|' read -r plan want runs line <<<"$c"
  plan=$(echo $plan) want=$(echo $want) runs=$(echo $runs) line=$(echo $line)
  echo 0 > "$work/count"
  PATH="$work/bin:$PATH" bash "$root/scripts/wine-run.sh" "$work/prefix" "$work/fake.sh" "$work/count" "$plan" \
    --gtest_filter=Fake.Case >/dev/null 2>"$work/err"
  rc=$?
  [ "$rc" = "$want" ] || fail "$plan: status $rc, expected $want"
  [ "$(cat "$work/count")" = "$runs" ] || fail "$plan: ran $(cat "$work/count") times, expected $runs"
  if [ "$line" = - ]; then
    ! grep -q 'SIGKILL' "$work/err" || fail "$plan: a kill was taken for one after passing results"
  else
    grep -q "^wine-run.sh: fake.sh was ended by SIGKILL $line\$" "$work/err" || fail "$plan: no line \"$line\""
  fi
done
echo ok
