#!/usr/bin/env bash
# Sets the machine up, builds everything and runs the whole test suite.
#   scripts/test.sh                 release build in build/
#   scripts/test.sh --sanitize      AddressSanitizer + UBSan build in build-asan/
#   scripts/test.sh --tsan          ThreadSanitizer build of the threaded suites in build-tsan/
#   scripts/test.sh --windows       64-bit Windows build in build-windows/, tests under wine
#   scripts/test.sh --wide-emulated the CPU suites with the 512-bit and VNNI kernels
#                                   emulated through SIMDe, in build-wide/
# VELOTUNE_JOBS sets the parallel jobs (default: one a CPU); VELOTUNE_TEST_TIMEOUT
# the seconds a test may take in these passes (default: 600; --windows has its own).
set -euo pipefail
# Checked before anything is set up or built: a mistyped option would
# otherwise run the whole release pass.
usage() { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; }
refuse() { echo "$0: $1 (--help lists the options)" >&2; exit 2; }
# --help prints the usage wherever it stands among the options.
for a in "$@"; do case "$a" in -h|--help) usage; exit 0 ;; esac; done
. "$(dirname "$0")/whole-number.sh"
[ -z "${VELOTUNE_JOBS:-}" ] || whole_number VELOTUNE_JOBS 1 9999 "$VELOTUNE_JOBS" ||
  refuse "VELOTUNE_JOBS takes a number of parallel jobs from 1 to 9999, not \"$VELOTUNE_JOBS\""
case "${1:-}" in
  ""|--sanitize|--tsan|--windows|--wide-emulated) ;;
  -h|--help) usage; exit 0 ;;
  *) refuse "unknown option $1" ;;
esac
[ $# -le 1 ] || refuse "one option at most: $2 is one too many"
# The seconds a test may take before CTest ends it (a loaded machine may need
# more); the Windows pass keeps its own and does not read it.
timeout=600
[ "${1:-}" = "--windows" ] || [ -z "${VELOTUNE_TEST_TIMEOUT:-}" ] ||
  whole_number timeout 1 999999 "$VELOTUNE_TEST_TIMEOUT" ||
  refuse "VELOTUNE_TEST_TIMEOUT takes a number of seconds from 1 to 999999, not \"$VELOTUNE_TEST_TIMEOUT\""
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--windows" ]; then
  exec bash scripts/test-windows.sh
fi
jobs=${VELOTUNE_JOBS:-$(nproc 2>/dev/null || echo 4)}

if [ "${1:-}" = "--wide-emulated" ]; then
  # The wide kernels run on any processor here, each suite against the
  # 8-column forms' bytes or against NumPy and SciPy as in the main build.
  # Only the tensor library's CPU suites: no Vulkan, no worker programs.
  VELOTUNE_WIDE_EMULATED=1 bash scripts/configure.sh build-wide -DVELOTUNE_CPU_WIDE_EMULATED=ON \
    -DVELOTUNE_VULKAN=OFF >/dev/null
  cmake --build build-wide -j "$jobs" --target velotune-wide-emulated-tests
  exec ctest --test-dir build-wide -L wide-emulated --no-tests=error --output-on-failure -j "$jobs" --timeout "$timeout"
fi

if [ "${1:-}" = "--tsan" ]; then
  # The libraries, the worker programs and the suites that start threads
  # (cmake/tests.cmake names them), built as shared libraries with line tables
  # like the ASan build. No Vulkan: those suites run on the CPU backend alone,
  # and under the sanitizer lavapipe's own threads (its uninstrumented code
  # generator) draw reports inside the driver.
  bash scripts/configure.sh build-tsan -DVELOTUNE_TSAN=ON -DVELOTUNE_VULKAN=OFF -DBUILD_SHARED_LIBS=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" >/dev/null
  cmake --build build-tsan -j "$jobs"
  # A report ends its process with the sanitizer's exit code, so the test
  # fails; the reports go to files, so that one in a worker program whose
  # output a test reads (or whose status it ignores) is seen and fails the pass.
  reports=$PWD/build-tsan/tsan-reports
  rm -rf "$reports"
  mkdir -p "$reports"
  # Impossible sizes give null as in the other builds, so the tests of that path run here too.
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:allocator_may_return_null=1:log_path=$reports/report}
  status=0
  ctest --test-dir build-tsan --no-tests=error --output-on-failure -j "$jobs" --timeout "$timeout" || status=$?
  if compgen -G "$reports/report.*" >/dev/null; then
    echo "ThreadSanitizer reports:"
    cat "$reports"/report.*
    status=1
  fi
  exit $status
fi

build_dir=build
extra=()
if [ "${1:-}" = "--sanitize" ]; then
  build_dir=build-asan
  # Line tables are all the sanitizer reports need, and shared libraries keep
  # the instrumented library code out of each of the many test programs:
  # statically linked, they take tens of GB of disk.
  extra=(-DVELOTUNE_SANITIZE=ON -DBUILD_SHARED_LIBS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
         "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
fi

if [ "$build_dir" = build-asan ]; then
  # The compiler's LeakSanitizer crashes at exit in some processes on the
  # userland's newer C library: the sanitizer build keeps the machine's own
  # Vulkan (its modules that need a newer glslc are empty entries there).
  extra+=(-DVELOTUNE_VULKAN_ROOT=)
fi
bash scripts/configure.sh "$build_dir" "${extra[@]}" >/dev/null
cmake --build "$build_dir" -j "$jobs"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1} \
  ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout "$timeout"
