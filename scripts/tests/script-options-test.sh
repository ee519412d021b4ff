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
  printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\nexit "${STAND_IN_STATUS:-3}"\n' "$c" >"$work/bin/$c"
  chmod +x "$work/bin/$c"
done
(cd "$tree" && find . | LC_ALL=C sort) >"$work/before"

# run SCRIPT ARGS...: its exit code, with the variables of run_env (VAR=VALUE words) set;
# standard output and error in $work/out and $work/err.
run_env=()
run() {
  rm -f "$work/calls"
  local script=$1 code=0
  shift
  (cd "$tree" && env -u VELOTUNE_APT_LOCK_WAIT -u VELOTUNE_VULKAN_ROOT -u VELOTUNE_JOBS PATH="$work/bin:$PATH" \
    CALLS="$work/calls" "${run_env[@]}" bash "$script" "$@" >"$work/out" 2>"$work/err" </dev/null) || code=$?
  echo "$code"
}

untouched() {
  [ ! -s "$work/calls" ] || { fail "$1: ran $(head -n 1 "$work/calls")"; return; }
  (cd "$tree" && find . | LC_ALL=C sort) | cmp -s - "$work/before" || fail "$1: changed the tree"
}

# SCRIPT|ARGS|WORD[|VAR=VALUE ...]: refused, with one line that names WORD.
while IFS='|' read -r script args word vars; do
  [ -n "$script" ] || continue
  read -r -a words <<<"$args"
  read -r -a run_env <<<"$vars"
  what="$vars $script $args"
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
scripts/bench-lm.sh|--load 0|"0"
scripts/bench-lm.sh|--load 4097 f16|"4097"
scripts/bench-lm.sh|--load 99999999999999999999|"99999999999999999999"
scripts/bench-dit.sh|0|STEPS
scripts/bench-dit.sh|--narrow 00|STEPS
scripts/bench-dit.sh|1001|1001
scripts/bench-dit.sh|--narrow 999999|999999
.ci/check-main-job|--vulkan|--vulkan
scripts/fuzz.sh||FUZZ_SECONDS|FUZZ_SECONDS=0
scripts/fuzz.sh||FUZZ_SECONDS|FUZZ_SECONDS=abc
scripts/fuzz.sh||LOADER_FUZZ_SECONDS|LOADER_FUZZ_SECONDS=1.5
scripts/fuzz.sh||PEG_FUZZ_SECONDS|PEG_FUZZ_SECONDS=-1
.ci/run||FUZZ_SECONDS|FUZZ_SECONDS=0
scripts/test.sh||VELOTUNE_JOBS|VELOTUNE_JOBS=abc
scripts/test.sh|--windows|VELOTUNE_JOBS|VELOTUNE_JOBS=0
scripts/test-windows.sh||VELOTUNE_JOBS|VELOTUNE_JOBS=abc
scripts/configure-windows.sh|build-windows|VELOTUNE_JOBS|VELOTUNE_JOBS=-4
scripts/main-job-windows.sh||VELOTUNE_JOBS|VELOTUNE_JOBS=4x
scripts/bench-lm.sh|f16|VELOTUNE_JOBS|VELOTUNE_JOBS=abc
scripts/bench-dit.sh||VELOTUNE_JOBS|VELOTUNE_JOBS=abc
scripts/fuzz.sh||VELOTUNE_JOBS|VELOTUNE_JOBS=abc
.ci/run||VELOTUNE_JOBS|VELOTUNE_JOBS=abc
scripts/main-job.sh|--vulkan|VELOTUNE_JOBS|VELOTUNE_JOBS=abc
scripts/bench-vulkan.sh|f16|VELOTUNE_JOBS|VELOTUNE_JOBS=0
scripts/test.sh||VELOTUNE_JOBS|VELOTUNE_JOBS=10000
scripts/test.sh||VELOTUNE_JOBS|VELOTUNE_JOBS=000010000
scripts/test.sh||VELOTUNE_TEST_TIMEOUT|VELOTUNE_TEST_TIMEOUT=0
scripts/test.sh||VELOTUNE_TEST_TIMEOUT|VELOTUNE_TEST_TIMEOUT=000
scripts/test.sh|--tsan|VELOTUNE_TEST_TIMEOUT|VELOTUNE_TEST_TIMEOUT=10m
scripts/test.sh||VELOTUNE_TEST_TIMEOUT|VELOTUNE_TEST_TIMEOUT=1000000
scripts/fuzz.sh||FUZZ_SECONDS|FUZZ_SECONDS=0001000000
scripts/alloc-fault-sweep.sh|--jobs 10000|10000
scripts/alloc-fault-sweep.sh|--points 1000000|1000000
scripts/bench-dit.sh|--threads 1025|1025
scripts/bench-dit.sh|--load 0004097|0004097
EOF
run_env=()

# --help, alone or anywhere among the options: the usage on standard output, exit code 0, nothing run.
while IFS='|' read -r script args; do
  [ -n "$script" ] || continue
  read -r -a words <<<"$args"
  what="$script $args"
  code=$(run "$script" "${words[@]}")
  [ "$code" = 0 ] || fail "$what: exit code $code"
  [ -s "$work/out" ] || fail "$what: no usage"
  [ ! -s "$work/err" ] || fail "$what: wrote to standard error: $(head -n 1 "$work/err")"
  untouched "$what"
done <<'EOF'
scripts/test.sh|--help
scripts/main-job.sh|--help
scripts/main-job-windows.sh|--help
scripts/setup.sh|--help
scripts/fuzz.sh|--help
scripts/test-windows.sh|--help
scripts/configure.sh|--help
scripts/configure-windows.sh|--help
scripts/alloc-fault-sweep.sh|--help
scripts/bench-lm.sh|--help
scripts/bench-dit.sh|--help
scripts/bench-vulkan.sh|--help
.ci/run|--help
.ci/check-main-job|--help
scripts/main-job.sh|--windows --help
scripts/main-job.sh|--vulkan --help
scripts/main-job.sh|--windows --vulkan --help
scripts/test.sh|--sanitize --help
scripts/alloc-fault-sweep.sh|--release --help
scripts/configure.sh|build --help
scripts/bench-lm.sh|--load 8 --help
.ci/run|extra --help
EOF

# bench-dit.sh's help gives a dit request's steps as the protocol page's table does.
run scripts/bench-dit.sh --help >/dev/null
request_steps=$(sed -n 's/^| STEPS | i32 | \([0-9]* to [0-9]*\) |.*/\1/p' "$root/PROTOCOL.md")
[ -n "$request_steps" ] && tr '\n#' '  ' <"$work/out" | tr -s ' ' | grep -q -F "a dit request takes $request_steps" \
  || fail "bench-dit.sh --help does not give a dit request's steps as $request_steps: $(grep STEPS: "$work/out")"

# setup.sh's help names the variable it reads, with its range.
run scripts/setup.sh --help >/dev/null
grep -q "VELOTUNE_APT_LOCK_WAIT .*from 0 to 999999" "$work/out" || fail "setup.sh --help does not give VELOTUNE_APT_LOCK_WAIT's range"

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
scripts/bench-dit.sh|1000
scripts/bench-dit.sh|
scripts/bench-vulkan.sh|f16 q4_0
scripts/bench-lm.sh|--load 4096 f16
scripts/bench-lm.sh|--load 0008 f16
scripts/bench-dit.sh|010 --threads 01,0004 --load 08
.ci/run|
EOF
for vars in FUZZ_SECONDS=1 "FUZZ_SECONDS=600 CHARSMAP_FUZZ_SECONDS=30" JINJA_FUZZ_SECONDS= VELOTUNE_JOBS=4 FUZZ_SECONDS=010 VELOTUNE_JOBS=04; do
  read -r -a run_env <<<"$vars"
  code=$(run scripts/fuzz.sh)
  [ "$code" != 0 ] && [ "$code" != 2 ] && [ -s "$work/calls" ] \
    || fail "$vars scripts/fuzz.sh: refused or not run (exit code $code): $(head -n 1 "$work/err")"
done
run_env=()
# The Windows pass keeps its own time limit, so a value for the other passes
# is not its business: it sets the machine up (what follows depends on the
# Windows libraries' cache, an empty one of the test's own here).
run_env=(STAND_IN_STATUS=0 VELOTUNE_TEST_TIMEOUT=abc "XDG_CACHE_HOME=$work/cache")
code=$(run scripts/test.sh --windows)
[ "$code" != 2 ] && grep -q '^dpkg-query ' "$work/calls" \
  || fail "VELOTUNE_TEST_TIMEOUT=abc scripts/test.sh --windows: refused or not set up (exit code $code): $(head -n 1 "$work/err")"
run_env=()

# A benchmark program's refusal reaches the terminal, not only its log: the
# build's stand-ins succeed, the model tools' stand-ins write empty files and
# the program refuses.
mkdir -p "$tree/build/workers/lm" "$tree/build/workers/dit"
printf '#!/bin/sh\n: >"$1"\n' >"$tree/build/workers/lm/velotune-lm-example-model"
printf '#!/bin/sh\n: >"$1/dit.okto"; : >"$1/decoder.okto"\n' >"$tree/build/workers/dit/velotune-dit-example-models"
for bench in lm/velotune-lm-bench dit/velotune-dit-bench; do
  printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\necho "the program refuses this machine" >&2\nexit 2\n' "$bench" >"$tree/build/workers/$bench"
done
chmod +x "$tree"/build/workers/*/velotune-*
run_env=(STAND_IN_STATUS=0)
for script in scripts/bench-lm.sh scripts/bench-dit.sh; do
  code=$(run "$script")
  [ "$code" = 2 ] || fail "$script with a refusing program: exit code $code, not 2"
  grep -q -F "the program refuses this machine" "$work/err" \
    || fail "$script with a refusing program: its refusal is not on the terminal: $(head -n 1 "$work/err")"
done
# The numbers reach the program in base ten.
run scripts/bench-dit.sh 010 --threads 01,0004 --load 08 >/dev/null
grep -q -F -- "dit.okto out/bench/decoder.okto 10 --threads 1,4 --load 8" "$work/calls" \
  || fail "bench-dit.sh 010 --threads 01,0004 --load 08: not the program's numbers: $(tail -n 1 "$work/calls")"
run scripts/bench-lm.sh --load 0008 f16 >/dev/null
grep -q -F -- "--load 8" "$work/calls" || fail "bench-lm.sh --load 0008: not the program's number: $(tail -n 1 "$work/calls")"
run_env=()

# The jobs and the time limit reach the build and CTest, and every script that
# builds sets the machine up first (setup.sh's package query comes before any cmake).
# In a build on the fetched Vulkan userland (its run-on-userland here a stand-in)
# the main job makes the workers' copies for it, on the CPU too.
mkdir -p "$tree/build/vulkan-root"
printf '#!/bin/sh\nexit 3\n' >"$tree/build/vulkan-root/run-on-userland"
chmod +x "$tree/build/vulkan-root/run-on-userland"
while IFS='|' read -r script args vars want; do
  [ -n "$script" ] || continue
  read -r -a words <<<"$args"
  read -r -a run_env <<<"STAND_IN_STATUS=0 $vars"
  what="$vars $script $args"
  run "$script" "${words[@]}" >/dev/null
  : >>"$work/calls"
  grep -q -F -- "$want" "$work/calls" || fail "$what: no call holds \"$want\": $(tail -n 1 "$work/calls")"
  first_cmake=$(grep -n -m1 '^cmake ' "$work/calls" | cut -d: -f1 || true)
  first_setup=$(grep -n -m1 '^dpkg-query ' "$work/calls" | cut -d: -f1 || true)
  [ -n "$first_setup" ] && [ -n "$first_cmake" ] && [ "$first_setup" -lt "$first_cmake" ] \
    || fail "$what: configured without setting the machine up first"
done <<'EOF'
scripts/main-job.sh||VELOTUNE_JOBS=3|cmake --build build -j 3 --target
scripts/main-job.sh|||velotune-lm-example-model velotune-workers-vulkan-root
scripts/main-job.sh|--vulkan||velotune-lm-example-model velotune-workers-vulkan-root
scripts/bench-vulkan.sh|q4_0|VELOTUNE_JOBS=5|cmake --build build -j 5 --target
scripts/bench-lm.sh|f16|VELOTUNE_JOBS=2|cmake --build build -j 2 --target
scripts/bench-dit.sh||VELOTUNE_JOBS=2|cmake --build build -j 2 --target
scripts/test.sh||VELOTUNE_TEST_TIMEOUT=1800|--timeout 1800
scripts/test.sh|--wide-emulated||--timeout 600
scripts/test.sh||VELOTUNE_TEST_TIMEOUT=060|--timeout 60
scripts/test.sh||VELOTUNE_JOBS=04|-j 4
scripts/alloc-fault-sweep.sh|--release --jobs 0009 --points 010||-j 9
EOF
run_env=()

# The Python writer the README names is a module: --help shows its use, anything else is refused.
code=0
python3 "$tree/scripts/okto_writer.py" x --help >"$work/out" 2>"$work/err" || code=$?
[ "$code" = 0 ] && grep -q -F "OktoWriter" "$work/out" && [ ! -s "$work/err" ] || fail "okto_writer.py x --help: exit code $code"
code=0
python3 "$tree/scripts/okto_writer.py" --write >"$work/out" 2>"$work/err" || code=$?
[ "$code" = 2 ] && grep -q -F -- "--write" "$work/err" && [ "$(wc -l <"$work/err")" = 1 ] \
  || fail "okto_writer.py --write: exit code $code, $(head -n 1 "$work/err")"

code=0
python3 "$root/scripts/check-outside-names.py" --self >/dev/null 2>"$work/err" || code=$?
[ "$code" = 2 ] && grep -q -F -- "--self" "$work/err" || fail "check-outside-names.py --self: exit code $code"
code=0
python3 "$root/scripts/check-stderr-writes.py" --self >/dev/null 2>"$work/err" || code=$?
[ "$code" = 2 ] && grep -q -F -- "--self" "$work/err" || fail "check-stderr-writes.py --self: exit code $code"

[ "$failures" = 0 ] || exit 1
echo "ok"
