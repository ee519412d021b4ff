#!/usr/bin/env bash
# Removes the Vulkan userlands of a cache folder that are no longer wanted:
#   vulkan-userland-prune.sh CACHE KEEP...
# CACHE holds the userlands as vulkan-KEY folders (KEY 16 hex digits); each
# KEEP names a folder to keep (empty ones are ignored). The half-made folders
# that fetches which died left behind (.vulkan-KEY.*) go too: the caller holds
# the fetch lock, so no fetch is writing one. Nothing else in CACHE is touched.
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 CACHE KEEP..." >&2
  exit 2
fi
cache=$1
shift
keep=()
for k in "$@"; do
  [ -n "$k" ] && keep+=("$(realpath -m -- "$k")")
done
for d in "$cache"/vulkan-* "$cache"/.vulkan-*; do
  [ -d "$d" ] && [ ! -L "$d" ] || continue
  [[ "$(basename "$d")" =~ ^(vulkan-[0-9a-f]{16}|\.vulkan-[0-9a-f]{16}\..+)$ ]] || continue
  here=$(realpath -m -- "$d")
  for k in "${keep[@]}"; do
    [ "$k" = "$here" ] && continue 2
  done
  rm -rf -- "$d"
  echo "vulkan userland: removed the old $d" >&2
done
