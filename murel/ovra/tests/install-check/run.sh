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
cmake -S "$src_dir" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_CXX_COMPILER="${CXX:-c++}" > "$work/configure.log"
cmake --build "$work/build" > "$work/build.log"
"$work/build/uses_ovra"
echo "outside project built and ran against $work/prefix"
