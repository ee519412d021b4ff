#!/bin/sh
# Builds the CPU thread-pool and graph tests with ThreadSanitizer in their own
# build tree and runs them. Usage: run-tsan.sh [build-dir] (default build-tsan).
set -eu
src="$(cd "$(dirname "$0")/../../.." && pwd)"
build="${1:-$src/build-tsan}"
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build "$build" -j4 --target ovra_test_cpu_threadpool ovra_test_cpu_graph ovra_test_cpu_mul_mat ovra_test_cpu_backend
for t in ovra_test_cpu_threadpool ovra_test_cpu_graph ovra_test_cpu_mul_mat ovra_test_cpu_backend; do
  TSAN_OPTIONS="halt_on_error=1" "$build/murel/ovra/$t" --gtest_filter=-*Death*
done
