#!/usr/bin/env bash
# The scripts the README names check their options before they set anything
# up or build anything: --help prints the usage, an unknown option, an extra
# word or a missing value is refused with a line naming it and exit code 2.
# They run from a copy of scripts/ and .ci/ with stand-ins first on PATH for
# every command that sets up or builds (apt-get, dpkg-query, cmake, ...): a
# stand-in records its call and fails, so the machine is never touched and an
# accepted option shows by the call it leads to.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

tree=$work/tree
mkdir -p "$tree" "$work/bin"
cp -a "$root/scripts" "$root/.ci" "$tree/"
for c in apt-get dpkg-query sudo cmake ctest ninja glslc cc Xvfb wineserver; do
  printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\nexit 3\n' "$c" >"$work/bin/$c"
  chmod +x "$work/bin/$c"
done
(cd "$tree" && find . | LC_ALL=C sort) >"$work/before"

# run SCRIPT ARGS...: its exit code; standard output and error in $work/out and $work/err.
run() {
  rm -f "$work/calls"
  local script=$1 code=0
  shift
  (cd "$tree" && env -u VELOTUNE_APT_LOCK_WAIT -u VELOTUNE_VULKAN_ROOT PATH="$work/bin:$PATH" CALLS="$work/calls" \
    bash "$script" "$@" >"$work/out" 2>"$work/err" </dev/null) || code=$?
  echo "$code"
}

untouched() {
  [ ! -s "$work/calls" ] || { fail "$1: ran $(head -n 1 "$work/calls")"; return; }
  (cd "$tree" && find . | LC_ALL=C sort) | cmp -s - "$work/before" || fail "$1: changed the tree"
}

# SCRIPT|ARGS|WORD: refused, with one line that names WORD.
while IFS='|' read -r script args word; do
  [ -n "$script" ] || continue
  read -r -a words <<<"$args"
  what="$script $args"
  code=$(run "$script" "${words[@]}")
  [ "$code" = 2 ] || fail "$what: exit code $code, not 2"
  head -n 1 "$work/err" | grep -q -F -- "$script: " || fail "$what: its line does not name the script: $(head -n 1 "$work/err")"
  head -n 1 "$work/err" | grep -q -F -- "$word" || fail "$what: its line does not name $word: $(head -n 1 "$work/err")"
  [ "$(wc -l <"$work/err")" = 1 ] || fail "$what: more than one line on standard error"
  untouched "$what"
done <<'EOF'
scripts/test.sh|--sanitise|--sanitise
scripts/test.sh|--help-me|--help-me
scripts/test.sh|--tsan extra|extra
scripts/test.sh|--sanitize --tsan|--tsan
scripts/main-job.sh|--cpu|--cpu
scripts/main-job.sh|--vulkan extra|extra
scripts/main-job.sh|--windows --vulcan|--vulcan
scripts/main-job.sh|--windows --vulkan extra|extra
scripts/main-job-windows.sh|--vulkan extra|extra
scripts/setup.sh|--force|--force
scripts/fuzz.sh|60|60
scripts/test-windows.sh|--vulkan|--vulkan
scripts/configure.sh||build folder
scripts/configure.sh|--release|--release
scripts/configure-windows.sh|--debug build-windows|--debug
scripts/alloc-fault-sweep.sh|--jobs|--jobs
scripts/alloc-fault-sweep.sh|--jobs four|four
scripts/alloc-fault-sweep.sh|--points 0|--points
scripts/alloc-fault-sweep.sh|--relase|--relase
scripts/alloc-fault-sweep.sh|lm lm_drafterr|lm_drafterr
scripts/bench-lm.sh|--bussy|--bussy
scripts/bench-lm.sh|f16 q3|q3
scripts/bench-lm.sh|f16 --busy|--busy
scripts/bench-dit.sh|--threads|--threads
scripts/bench-dit.sh|--threads 2,x|2,x
scripts/bench-dit.sh|--load|--load
scripts/bench-dit.sh|--load 0|--load
scripts/bench-dit.sh|--narow|--narow
scripts/bench-dit.sh|3x|3x
scripts/bench-dit.sh|2 3|3
scripts/bench-vulkan.sh|--cpu|--cpu
scripts/bench-vulkan.sh|q5|q5
.ci/run|--windows|--windows
EOF

# --help: the usage on standard output, exit code 0, nothing run.
for script in scripts/test.sh scripts/main-job.sh scripts/main-job-windows.sh scripts/setup.sh scripts/fuzz.sh \
    scripts/test-windows.sh scripts/configure.sh scripts/configure-windows.sh scripts/alloc-fault-sweep.sh \
    scripts/bench-lm.sh scripts/bench-dit.sh scripts/bench-vulkan.sh .ci/run; do
  code=$(run "$script" --help)
  [ "$code" = 0 ] || fail "$script --help: exit code $code"
  [ -s "$work/out" ] || fail "$script --help: no usage"
  [ ! -s "$work/err" ] || fail "$script --help: wrote to standard error: $(head -n 1 "$work/err")"
  untouched "$script --help"
done
code=$(run scripts/main-job.sh --windows --help)
[ "$code" = 0 ] && [ -s "$work/out" ] || fail "scripts/main-job.sh --windows --help: exit code $code"
untouched "scripts/main-job.sh --windows --help"

# The forms the README and CI use get past the check: each reaches a stand-in.
while IFS='|' read -r script args; do
  [ -n "$script" ] || continue
  read -r -a words <<<"$args"
  code=$(run "$script" "${words[@]}")
  [ "$code" != 0 ] && [ "$code" != 2 ] && [ -s "$work/calls" ] \
    || fail "$script $args: refused or not run (exit code $code): $(head -n 1 "$work/err")"
done <<'EOF'
scripts/test.sh|
scripts/test.sh|--sanitize
scripts/test.sh|--tsan
scripts/test.sh|--wide-emulated
scripts/test.sh|--windows
scripts/main-job.sh|
scripts/main-job.sh|--vulkan
scripts/main-job.sh|--windows
scripts/main-job.sh|--windows --vulkan
scripts/setup.sh|
scripts/fuzz.sh|
scripts/configure.sh|build -DVELOTUNE_VULKAN=OFF
scripts/configure-windows.sh|build-windows
scripts/alloc-fault-sweep.sh|--release --jobs 4 --points 10 lm dit
scripts/alloc-fault-sweep.sh|
scripts/bench-lm.sh|--busy f16
scripts/bench-lm.sh|--load 8 q4_0 q8_0
scripts/bench-lm.sh|--load f32
scripts/bench-dit.sh|2 --breakdown --threads 1,4 --load 8 --narrow
scripts/bench-dit.sh|
scripts/bench-vulkan.sh|f16 q4_0
.ci/run|
EOF

code=0
python3 "$root/scripts/check-outside-names.py" --self >/dev/null 2>"$work/err" || code=$?
[ "$code" = 2 ] && grep -q -F -- "--self" "$work/err" || fail "check-outside-names.py --self: exit code $code"

[ "$failures" = 0 ] || exit 1
echo "ok"
