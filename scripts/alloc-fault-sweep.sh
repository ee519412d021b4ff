#!/usr/bin/env bash
# The whole allocation-fault sweep over both real workers: with a preloaded
# shim, every allocation through start-up fails in turn (alone, and with every
# one after it), then points through one request, then each thread creation.
# Prints the runs and their outcomes by kind per worker start, and each
# unsound outcome with the first fault that led to it and where it ended.
#   scripts/alloc-fault-sweep.sh [--release] [--jobs N] [--points N] [SCENARIO...]
# SCENARIO: lm, lm_drafter, lm_lora, dit (default: all four). By default in the
# AddressSanitizer + UndefinedBehaviorSanitizer build (build-asan/, configured
# as scripts/test.sh --sanitize does); --release uses build/. --jobs: workers
# run at a time, 1 to 9999 (default 8); --points: faults through the request,
# 1 to 999999 (default 1000). The counts also go to BUILD/alloc-fault-sweep.txt. POSIX only.
set -euo pipefail
usage() { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; }
refuse() { echo "$0: $1 (--help lists the options)" >&2; exit 2; }
# --help prints the usage wherever it stands among the options.
for a in "$@"; do case "$a" in -h|--help) usage; exit 0 ;; esac; done
. "$(dirname "$0")/whole-number.sh"
# count OPTION HIGH VALUE...: VALUE when it is a whole number from 1 to HIGH.
count() {
  [ $# -ge 3 ] || refuse "$1 needs a value"
  local n
  whole_number n 1 "$2" "$3" || refuse "$1 takes a whole number from 1 to $2, not \"$3\""
  echo "$n"
}
build_dir=build-asan
jobs=8
points=1000
scenarios=()
while [ $# -gt 0 ]; do
  case "$1" in
    --release) build_dir=build ;;
    --jobs) jobs=$(count "$1" 9999 "${@:2}") || exit 2; shift ;;
    --points) points=$(count "$1" 999999 "${@:2}") || exit 2; shift ;;
    lm|lm_drafter|lm_lora|dit) scenarios+=("$1") ;;
    -h|--help) usage; exit 0 ;;
    -*) refuse "unknown option $1" ;;
    *) refuse "unknown scenario $1" ;;
  esac
  shift
done
cd "$(dirname "$0")/.."
if [ "$build_dir" = build-asan ]; then
  bash scripts/configure.sh build-asan -DVELOTUNE_SANITIZE=ON -DBUILD_SHARED_LIBS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
    -DVELOTUNE_VULKAN_ROOT= >/dev/null
else
  bash scripts/configure.sh build >/dev/null
fi
cmake --build "$build_dir" -j "$jobs" --target workers_test_alloc_faults
filter="Workers/AllocFaults.*"
if [ ${#scenarios[@]} -gt 0 ]; then
  filter=$(printf 'Workers/AllocFaults.EveryRunEndsSoundly/%s:' "${scenarios[@]}")
fi
report=$PWD/$build_dir/alloc-fault-sweep.txt
rm -f "$report"
status=0
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1} VELOTUNE_ALLOC_SWEEP=full \
  VELOTUNE_ALLOC_SWEEP_JOBS=$jobs VELOTUNE_ALLOC_SWEEP_POINTS=$points VELOTUNE_ALLOC_SWEEP_REPORT=$report \
  "$build_dir/workers/workers_test_alloc_faults" "--gtest_filter=$filter" >/dev/null || status=$?
cat "$report"
exit $status
