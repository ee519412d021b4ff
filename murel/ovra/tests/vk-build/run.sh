#!/usr/bin/env bash
# The shader build with and without a Vulkan userland:
#   run.sh SOURCE_DIR [ROOT]
# Without ROOT the machine's glslc and headers are taken, and the module that
# needs an extension the machine's glslc lacks is embedded as an empty entry
# naming it; with ROOT both modules are built with the userland's glslc.
# Without python3 asking for the backend fails with a message naming it.
set -euo pipefail
src=$1
root=${2:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

build() {  # dir root
  cmake -S "$src/murel/ovra/tests/vk-build" -B "$1" -G Ninja "-DVELOTUNE_SOURCE_DIR=$src" \
        "-DVELOTUNE_VULKAN_ROOT=$2" >"$1.log" 2>&1 || { cat "$1.log" >&2; fail "configuring with ROOT='$2'"; }
  cmake --build "$1" >>"$1.log" 2>&1 || { cat "$1.log" >&2; fail "building with ROOT='$2'"; }
}
fact() { sed -n "s/^$2=//p" "$1/facts.txt"; }
built() { grep -q "{\"$2\", $2_words, [1-9][0-9]*, nullptr, \"$3\"}" "$1/table.cpp"; }
empty() { grep -q "{\"$2\", nullptr, 0, \"$3\", \"$3\"}" "$1/table.cpp"; }

build "$tmp/plain" ""
# The shader table is written by Python: asking for the backend without it fails, naming it.
if cmake -S "$src/murel/ovra/tests/vk-build" -B "$tmp/nopy" -G Ninja "-DVELOTUNE_SOURCE_DIR=$src" -DVELOTUNE_VULKAN=ON \
     -DVELOTUNE_PYTHON3="$tmp/no-python3" >"$tmp/nopy.log" 2>&1; then
  fail "configuring without python3 succeeded"
fi
grep -q "python3 not found (package python3)" "$tmp/nopy.log" || { cat "$tmp/nopy.log" >&2; fail "no message naming python3"; }
glslc=$(fact "$tmp/plain" glslc)
[ "$glslc" = "$(command -v glslc)" ] || fail "the plain build took glslc $glslc, not the machine's $(command -v glslc)"
inc=$(fact "$tmp/plain" include)
case "$inc" in "$root"/*|*/vulkan-root/*) [ -n "$root" ] && fail "the plain build took the headers in $inc" ;; esac
built "$tmp/plain" plain "" || fail "the plain module was not built"
# What the machine's glslc itself says about the extension.
printf '#version 450\n#extension GL_EXT_bfloat16 : require\nlayout(local_size_x = 1) in;\nvoid main() {}\n' > "$tmp/p.comp"
if glslc --target-env=vulkan1.2 -fshader-stage=compute "$tmp/p.comp" -o "$tmp/p.spv" 2>/dev/null; then
  [ "$(fact "$tmp/plain" has_bf16)" = ON ] || fail "the probe missed GL_EXT_bfloat16"
  built "$tmp/plain" needs_bf16 GL_EXT_bfloat16 || fail "needs_bf16 not built though glslc has GL_EXT_bfloat16"
else
  [ "$(fact "$tmp/plain" has_bf16)" = OFF ] || fail "the probe found GL_EXT_bfloat16 in a glslc without it"
  empty "$tmp/plain" needs_bf16 GL_EXT_bfloat16 || fail "needs_bf16 is not an empty entry naming GL_EXT_bfloat16"
fi
echo "plain: glslc $glslc, headers $inc, GL_EXT_bfloat16 $(fact "$tmp/plain" has_bf16)"

[ -n "$root" ] || exit 0
build "$tmp/root" "$root"
case "$(fact "$tmp/root" include)" in "$root"/*) ;; *) fail "the userland build took the headers in $(fact "$tmp/root" include)" ;; esac
[ "$(fact "$tmp/root" has_bf16)" = ON ] || fail "the userland's glslc lacks GL_EXT_bfloat16"
built "$tmp/root" plain "" && built "$tmp/root" needs_bf16 GL_EXT_bfloat16 || fail "the userland build left a module out"
echo "userland: glslc $(fact "$tmp/root" glslc), every module built"
