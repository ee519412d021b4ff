#!/usr/bin/env bash
# Sets the machine up and configures a build folder the one way the test
# suite and the main job share, so that neither undoes the other's
# configuration: tests on, and the current Vulkan userland when setup
# provided one (the machine's own toolchain otherwise).
#   scripts/configure.sh BUILD_DIR [CMAKE_ARGS...]
# CMAKE_ARGS come last and so override these settings. Prints the userland's
# folder (nothing when the machine's own serves).
set -euo pipefail
usage() { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; }
refuse() { echo "$0: $1 (--help lists the options)" >&2; exit 2; }
# --help prints the usage wherever it stands among the options.
for a in "$@"; do case "$a" in -h|--help) usage; exit 0 ;; esac; done
cd "$(dirname "$0")/.."
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  "") refuse "needs a build folder" ;;
  -*) refuse "unknown option $1 where the build folder goes" ;;
esac
build_dir=$1
shift
vulkan_root=$(bash scripts/setup.sh)
cmake -S . -B "$build_dir" -G Ninja -DVELOTUNE_BUILD_TESTS=ON "-DVELOTUNE_VULKAN_ROOT=$vulkan_root" "$@" >&2
printf '%s\n' "$vulkan_root"
