#!/usr/bin/env bash
# The download and cache suites leave the user's home alone: each of their
# tests runs, in a process of its own as CTest runs it, with an empty home
# folder and none of the cache or configuration variables set, and passes;
# the home is still empty afterwards.
#   test-home-stays-empty-test.sh PROGRAM...
set -euo pipefail
home=$(mktemp -d)
trap 'rm -rf "$home" "$home.log"' EXIT
failures=0
for program in "$@"; do
  # A test's name is its suite's line (up to the dot) and its own indented line.
  tests=$("$program" --gtest_list_tests | awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }')
  [ -n "$tests" ] || { echo "FAIL: $program lists no tests" >&2; exit 1; }
  for t in $tests; do
    if ! env -u MUREL_CACHE -u HF_HUB_CACHE -u HUGGINGFACE_HUB_CACHE -u HF_HOME -u XDG_CACHE_HOME \
        -u XDG_CONFIG_HOME -u USERPROFILE HOME="$home" OVRA_DISABLE_VULKAN=1 \
        "$program" --gtest_filter="$t" >"$home.log" 2>&1; then
      echo "FAIL: $(basename "$program") $t:" >&2
      tail -n 20 "$home.log" >&2
      failures=$((failures + 1))
    fi
    if [ -n "$(ls -A "$home")" ]; then
      echo "FAIL: $(basename "$program") $t wrote into the home folder:" >&2
      (cd "$home" && find . -mindepth 1 | head -n 10) >&2
      failures=$((failures + 1))
      rm -rf "${home:?}"/* "${home:?}"/.[!.]*
    fi
  done
done
rm -f "$home.log"
[ "$failures" = 0 ] || exit 1
echo "ok"
