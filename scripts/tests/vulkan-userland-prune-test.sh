#!/usr/bin/env bash
# The userland cache keeps the folders it is told to keep and the cache's own
# files, and loses the other userlands and the leftovers of dead fetches.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
c=$tmp/cache
mkdir -p "$c"/vulkan-apt/state "$c"/vulkan-0000000000000001/usr "$c"/vulkan-0000000000000002 \
  "$c"/vulkan-0000000000000003 "$c"/.vulkan-0000000000000004.AbC123/root "$c"/vulkan-notakey "$c"/other
touch "$c"/vulkan-apt.lock "$c"/vulkan-current
mkdir -p "$tmp"/elsewhere
ln -s "$tmp"/elsewhere "$c"/vulkan-0000000000000005
# The kept ones named as a build names them: through a path with a "..".
bash "$here/vulkan-userland-prune.sh" "$c" "$c/vulkan-0000000000000001" "$c/other/../vulkan-0000000000000003" "" \
  2>"$tmp/log"
for gone in vulkan-0000000000000002 .vulkan-0000000000000004.AbC123; do
  [ ! -e "$c/$gone" ] || fail "$gone was kept"
  grep -q "removed the old $c/$gone" "$tmp/log" || fail "no message for $gone"
done
for kept in vulkan-apt vulkan-apt.lock vulkan-current vulkan-0000000000000001/usr vulkan-0000000000000003 \
    vulkan-notakey other vulkan-0000000000000005; do
  [ -e "$c/$kept" ] || fail "$kept was removed"
done
[ -d "$tmp/elsewhere" ] || fail "the folder a link points at was removed"
echo "ok"
