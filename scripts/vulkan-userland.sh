#!/usr/bin/env bash
# Provides a current Vulkan userland (headers, loader, glslc, spirv-tools,
# lavapipe, the validation layer, vulkaninfo) when the machine's own glslc and
# headers cannot build every shader module and device structure that
# cmake/vulkan-needs.txt lists.
#
# The userland is Debian's development suite's packages, resolved and
# downloaded with a private apt configuration (its own sources, lists, cache
# and an empty dpkg status, so the whole closure comes along) and unpacked
# into ${XDG_CACHE_HOME:-~/.cache}/velotune/vulkan-KEY/, KEY naming the
# resolved package versions. A folder whose versions still match is reused.
# Nothing is installed into the system and its apt sources stay untouched.
#
# Standard output: the userland's folder, or nothing when the machine's own
# tools serve (or VELOTUNE_VULKAN_ROOT names one already, which is then
# printed). Messages go to standard error. A failing step stops the script
# with a message naming it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
needs=$here/cmake/vulkan-needs.txt
suite=sid
packages=(mesa-vulkan-drivers libvulkan1 libvulkan-dev vulkan-validationlayers vulkan-tools glslc spirv-tools)

say() { echo "vulkan userland: $*" >&2; }
fail() { echo "vulkan userland: $1 failed${2:+: $2}" >&2; exit 1; }

if [ -n "${VELOTUNE_VULKAN_ROOT:-}" ]; then
  [ -d "$VELOTUNE_VULKAN_ROOT" ] || fail "checking VELOTUNE_VULKAN_ROOT" "$VELOTUNE_VULKAN_ROOT is no folder"
  say "using VELOTUNE_VULKAN_ROOT=$VELOTUNE_VULKAN_ROOT"
  echo "$VELOTUNE_VULKAN_ROOT"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# suffices GLSLC [RUN...]: GLSLC (run through RUN... when given) compiles a
# shader for each listed GLSL extension, and the C compiler finds each listed
# Vulkan extension in the headers on its search path (plus $inc when set).
suffices() {
  local glslc=$1 name env
  shift
  while read -r kind name env; do
    [ "$kind" = glsl ] || continue
    printf '#version 450\n#extension %s : require\nlayout(local_size_x = 1) in;\nvoid main() {}\n' "$name" \
      > "$work/probe.comp"
    "$@" "$glslc" --target-env="${env:-vulkan1.2}" -fshader-stage=compute "$work/probe.comp" -o "$work/probe.spv" \
      >/dev/null 2>&1 || return 1
  done < "$needs"
  {
    echo '#include <vulkan/vulkan_core.h>'
    sed -n 's/^vk \([A-Za-z0-9_]*\).*/#ifndef \1\n#error \1\n#endif/p' "$needs"
  } > "$work/probe.c"
  cc ${inc:+-I"$inc"} -fsyntax-only "$work/probe.c" >/dev/null 2>&1
}

inc=""
if command -v glslc >/dev/null && command -v cc >/dev/null && suffices glslc; then
  say "the machine's own glslc and headers build every module"
  exit 0
fi

# The mirror the machine's own Debian sources name: the first "deb" source of
# a plain suite (no -security, -updates ...) with the main component, from
# deb822 .sources files or one-line lists.
mirror() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk '
      function flush() { if (deb && main && plain && uri != "") { print uri; found = 1; exit } deb = main = plain = 0; uri = "" }
      /^[[:space:]]*$/ { flush(); next }
      /^#/ { next }
      tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
      tolower($1) == "uris:" { uri = $2 }
      tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i !~ /-/) plain = 1 }
      tolower($1) == "components:" { for (i = 2; i <= NF; i++) if ($i == "main") main = 1 }
      END { if (!found) flush() }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" {
           i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
           if ($(i + 1) !~ /-/) for (j = i + 2; j <= NF; j++) if ($j == "main") { print $i; exit }
         }' "$f"
  done
}
uri=$(mirror | head -n 1)
[ -n "$uri" ] || fail "reading the machine's Debian sources" "no deb source of a plain suite with main found"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -f "$keyring" ] || fail "finding the Debian archive keyring" "$keyring is missing (package debian-archive-keyring)"

cache=${XDG_CACHE_HOME:-$HOME/.cache}/velotune
apt_dir=$cache/vulkan-apt
mkdir -p "$cache" || fail "creating $cache"
# The private apt state is shared by concurrent setups: one resolves and
# fetches at a time.
exec 9> "$cache/vulkan-apt.lock"
flock 9 || fail "locking $cache/vulkan-apt.lock"
. "$here/scripts/private-apt.sh"
# The development suite's Release file may be past its Valid-Until date on a
# mirror snapshot; its signature is still checked against the keyring.
private_apt "$apt_dir" 'APT::Architecture "amd64";' 'Acquire::Check-Valid-Until "false";' || fail "creating $apt_dir"
echo "deb [signed-by=$keyring] $uri $suite main" > "$apt_dir/etc/sources.list"

say "resolving ${packages[*]} from $suite"
apt-get update -q >"$work/update.log" 2>&1 || { cat "$work/update.log" >&2; fail "apt-get update of the private $suite source"; }
apt-get install -s -q --no-install-recommends "${packages[@]}" >"$work/resolve.log" 2>&1 \
  || { cat "$work/resolve.log" >&2; fail "resolving the packages"; }
sed -n 's/^Inst \([^ ]*\) (\([^ ]*\) .*/\1=\2/p' "$work/resolve.log" | LC_ALL=C sort > "$work/versions.txt"
[ -s "$work/versions.txt" ] || fail "resolving the packages" "apt resolved nothing"
key=$(sha256sum "$work/versions.txt" | cut -c1-16)
root=$cache/vulkan-$key
# The userland setup provided last; builds configured since may still use it.
current_file=$cache/vulkan-current
if [ -f "$root/.complete" ]; then
  say "reusing $root"
  echo "$root" > "$current_file"
  echo "$root"
  exit 0
fi

say "downloading $(wc -l < "$work/versions.txt") packages"
started=$SECONDS
tmp=$(mktemp -d "$cache/.vulkan-$key.XXXXXX")
trap 'rm -rf "$work" "$tmp"' EXIT
mkdir -p "$tmp/debs/partial"
apt-get install --download-only -y -q --no-install-recommends -o Dir::Cache::archives="$tmp/debs" "${packages[@]}" \
  >"$work/download.log" 2>&1 || { cat "$work/download.log" >&2; fail "downloading the packages"; }
mkdir "$tmp/root"
for deb in "$tmp"/debs/*.deb; do
  dpkg-deb -x "$deb" "$tmp/root" || fail "unpacking $(basename "$deb")"
done
rm -rf "$tmp/debs"
lib=$tmp/root/usr/lib/x86_64-linux-gnu
[ -x "$lib/ld-linux-x86-64.so.2" ] || fail "unpacking the packages" "no dynamic loader in usr/lib/x86_64-linux-gnu"
# LLVM's own run path ($ORIGIN/../lib) would hide the executable's run path
# from LLVM's dependencies, and lavapipe would not load.
command -v patchelf >/dev/null || fail "patching LLVM's run path" "patchelf not found (package patchelf)"
for f in "$lib"/libLLVM.so.*; do
  [ -f "$f" ] && [ ! -L "$f" ] && { patchelf --set-rpath '$ORIGIN' "$f" || fail "patching LLVM's run path"; }
done
inc=$tmp/root/usr/include
suffices "$tmp/root/usr/bin/glslc" "$lib/ld-linux-x86-64.so.2" --library-path "$lib" \
  || fail "checking the fetched glslc and headers" "they lack an extension of cmake/vulkan-needs.txt"
cp "$work/versions.txt" "$tmp/root/versions.txt"
touch "$tmp/root/.complete"
# Renamed into place whole, so a concurrent build never sees half a userland;
# when another setup got there first, its folder is as good as this one.
if ! mv -T "$tmp/root" "$root" 2>/dev/null; then
  [ -f "$root/.complete" ] || fail "moving the userland into $root"
fi
say "fetched into $root in $((SECONDS - started)) s"
# Older userlands go, but for the one setup provided before and the ones this
# tree's builds are configured with.
previous=$(cat "$current_file" 2>/dev/null || true)
in_use=$(sed -n 's/^VELOTUNE_VULKAN_ROOT:PATH=//p' "$here"/build*/CMakeCache.txt 2>/dev/null || true)
mapfile -t in_use <<< "$in_use"
bash "$here/scripts/vulkan-userland-prune.sh" "$cache" "$root" "$previous" "${in_use[@]}"
echo "$root" > "$current_file"
echo "$root"
