#!/usr/bin/env bash
# Installs the build into a scratch prefix, checks that the workers and the
# example-model tools are there and that the tools run, then builds and runs
# an outside project against it with find_package(ovra).
set -euo pipefail
build_dir=$1
src_dir=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" > "$work/install.log"
test -f "$work/prefix/include/ovra.h"
# The workers come with the tools that make the example's model files.
for program in velotune-lm velotune-dit velotune-lm-example-model velotune-dit-example-models; do
  test -x "$work/prefix/bin/$program" || { echo "bin/$program is not installed" >&2; exit 1; }
done
"$work/prefix/bin/velotune-lm-example-model" "$work/lm.okto" >/dev/null
"$work/prefix/bin/velotune-dit-example-models" "$work" >/dev/null
test -s "$work/lm.okto" && test -s "$work/dit.okto" && test -s "$work/decoder.okto"
# No installed header includes Vulkan's, so the outside project builds where
# Vulkan's development files are not found; a library with the Vulkan backend
# brings the loader it links.
if grep -rl '#include <vulkan' "$work/prefix/include"; then
  echo "an installed header includes Vulkan's" >&2; exit 1
fi
cmake -S "$src_dir" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_DISABLE_FIND_PACKAGE_Vulkan=ON -DCMAKE_CXX_COMPILER="${CXX:-c++}" > "$work/configure.log" \
  || { cat "$work/configure.log" >&2; exit 1; }
if grep -q "Vulkan backend: ON" "$work/configure.log"; then
  # Without a loader to find, find_package(ovra) says what is missing.
  if cmake -S "$src_dir" -B "$work/build-no-loader" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
      -DCMAKE_FIND_ROOT_PATH="$work/empty" -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY \
      -DCMAKE_CXX_COMPILER="${CXX:-c++}" > "$work/no-loader.log" 2>&1; then
    echo "find_package(ovra) succeeded without a Vulkan loader to link" >&2; exit 1
  fi
  grep -q "links the Vulkan loader" "$work/no-loader.log" || { cat "$work/no-loader.log" >&2; exit 1; }
fi
cmake --build "$work/build" > "$work/build.log"
"$work/build/uses_ovra"
echo "outside project built and ran against $work/prefix"
