#!/usr/bin/env bash
# Sets the machine up for the 64-bit Windows target and configures its build
# folder the one way the Windows test pass and the Windows main job share.
#   scripts/configure-windows.sh BUILD_DIR [CMAKE_ARGS...]
# CMAKE_ARGS come last and so override these settings.
#
# The cross compiler sees no host system header: the header-only dependencies
# are copied into BUILD_DIR/deps-include/, OpenSSL and the HTTP client library
# come built for the target from Debian's sources (scripts/windows-deps.sh,
# cached outside the clone) and GoogleTest is built from the sources of
# libgtest-dev. The Vulkan backend is built with the Linux build's glslc and
# modules (the current userland's when setup provides one). Programs run
# under wine with the prefix BUILD_DIR/wine-prefix/; this script starts a
# wine server that outlives it (wineserver -p), which the caller stops when it
# is done ("wineserver -k" with that WINEPREFIX). The copies keep their
# sources' times, so configuring again rebuilds nothing.
set -euo pipefail
usage() { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; }
refuse() { echo "$0: $1 (--help lists the options)" >&2; exit 2; }
# --help prints the usage wherever it stands among the options.
for a in "$@"; do case "$a" in -h|--help) usage; exit 0 ;; esac; done
. "$(dirname "$0")/whole-number.sh"
[ -z "${VELOTUNE_JOBS:-}" ] || whole_number VELOTUNE_JOBS 1 9999 "$VELOTUNE_JOBS" ||
  refuse "VELOTUNE_JOBS takes a number of parallel jobs from 1 to 9999, not \"$VELOTUNE_JOBS\""
cd "$(dirname "$0")/.."
root=$PWD
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  "") refuse "needs a build folder" ;;
  -*) refuse "unknown option $1 where the build folder goes" ;;
esac
build=$(mkdir -p "$1" && cd "$1" && pwd)
shift
jobs=${VELOTUNE_JOBS:-$(nproc 2>/dev/null || echo 4)}

vulkan_root=$(VELOTUNE_WINDOWS=1 bash scripts/setup.sh)
deps=$(VELOTUNE_JOBS=$jobs bash scripts/windows-deps.sh)
openssl=$(sed -n 's/^OPENSSL=//p' <<<"$deps")
httplib=$(sed -n 's/^HTTPLIB=//p' <<<"$deps")
[ -n "$openssl" ] && [ -n "$httplib" ] || { echo "configure (windows): the target's dependencies are missing" >&2; exit 1; }

inc=$build/deps-include
rm -rf "$inc"
mkdir -p "$inc/include"
cp -a /usr/include/nlohmann "$inc/include/"
# The Vulkan headers of the userland the Linux build uses (its glslc builds
# the same modules), else Debian's; the backend loads vulkan-1.dll itself.
vk_headers=/usr/include
[ -n "$vulkan_root" ] && [ -d "$vulkan_root/usr/include/vulkan" ] && vk_headers=$vulkan_root/usr/include
for d in vulkan vk_video; do
  if [ -d "$vk_headers/$d" ]; then cp -a "$vk_headers/$d" "$inc/include/"; fi
done

export WINEPREFIX=$build/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
# The server outlives each program (the test discovery at build time too);
# one already running for this prefix serves as well.
/usr/lib/wine/wineserver -p 2>/dev/null || true
# Booting starts the prefix's background services (and makes the prefix when
# it is new) with no pipe of ours open: started by the first test program they
# would keep its output pipe open for the server's life, and the test
# discovery, waiting for the end of that output, would time out.
setarch "$(uname -m)" -R /usr/lib/wine/wine64 wineboot --init </dev/null >/dev/null 2>&1 || true

cmake -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DVELOTUNE_BUILD_TESTS=ON -DVELOTUNE_VULKAN=ON "-DVELOTUNE_VULKAN_ROOT=$vulkan_root" \
  -DVELOTUNE_GTEST_SOURCE=/usr/src/googletest \
  "-DVELOTUNE_WINDOWS_INCLUDE=$inc" \
  "-DVELOTUNE_WINDOWS_PREFIXES=$openssl;$httplib" \
  -DOPENSSL_USE_STATIC_LIBS=ON \
  "-DCMAKE_CROSSCOMPILING_EMULATOR=$root/scripts/wine-run.sh;$WINEPREFIX" \
  "$@"
