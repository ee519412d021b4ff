#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds and runs an outside
# project against it with find_package(ovra).
set -euo pipefail
build_dir=$1
src_dir=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" > "$work/install.log"
test -f "$work/prefix/include/ovra.h"
cmake -S "$src_dir" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_CXX_COMPILER="${CXX:-c++}" > "$work/configure.log"
cmake --build "$work/build" > "$work/build.log"
"$work/build/uses_ovra"
echo "outside project built and ran against $work/prefix"
