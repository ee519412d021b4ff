#!/usr/bin/env bash
# Runs the SPIR-V validator over every embedded shader module, each for the
# target environment glslc compiled it for, several modules at once.
#   validate-spirv.sh <spirv-val> <modules.list>...
# A module list has one line a module: name, target environment and SPIR-V
# file, or "-<extension>" for a module that was not built; those are counted
# and skipped. Fails when any module is invalid or missing, or when nothing
# was validated.
set -u
if [ "${1-}" = --one ]; then  # --one <spirv-val> <out dir> <index> <env> <name> <file>
  if [ ! -f "$7" ]; then
    printf '%s: %s does not exist\n' "$6" "$7" > "$3/$4.fail"
  elif ! out=$("$2" --target-env "$5" "$7" 2>&1); then
    printf '%s (%s):\n%s\n' "$6" "$5" "$out" > "$3/$4.fail"
  fi
  exit 0
fi
if [ $# -lt 2 ]; then
  echo "usage: $0 <spirv-val> <modules.list>..." >&2
  exit 2
fi
val=$1
shift
if [ -z "$val" ] || [[ "$val" == *NOTFOUND ]] || ! "$val" --version > /dev/null 2>&1; then
  echo "no SPIR-V validator ('$val'): install spirv-tools or set VELOTUNE_SPIRV_VAL" >&2
  exit 1
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
built=0
skipped=0
for list in "$@"; do
  if [ ! -f "$list" ]; then
    echo "no module list $list" >&2
    exit 1
  fi
  while read -r name env file; do
    [ -n "$name" ] || continue
    if [[ "$file" == -* ]]; then
      skipped=$((skipped + 1))
      continue
    fi
    built=$((built + 1))
    printf '%s\0%s\0%s\0%s\0' "$built" "$env" "$name" "$file"
  done < "$list"
done > "$dir/jobs"
jobs=$(nproc 2>/dev/null || echo 4)
[ "$jobs" -gt 8 ] && jobs=8
xargs -0 -r -n 4 -P "$jobs" bash "$0" --one "$val" "$dir" < "$dir/jobs"
failed=$(find "$dir" -name '*.fail' | wc -l)
echo "$("$val" --version 2>&1 | head -1): $built modules validated, $failed invalid, $skipped not built (skipped)"
if [ "$failed" -gt 0 ]; then
  find "$dir" -name '*.fail' -print0 | sort -z | xargs -0 cat >&2
  exit 1
fi
if [ "$built" -eq 0 ]; then
  echo "no built module to validate" >&2
  exit 1
fi
exit 0
