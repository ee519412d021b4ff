#!/usr/bin/env bash
# The Windows pass: builds the libraries, the workers and every test program
# as static 64-bit Windows programs in build-windows/ and runs the tests under
# wine. Vulkan is off for this target.
#
# The cross compiler sees no host system header: the header-only dependencies
# are copied into build-windows/deps-include/, OpenSSL and the HTTP client
# library come built for the target from Debian's sources
# (scripts/windows-deps.sh, cached outside the clone) and GoogleTest is built
# from the sources of libgtest-dev. One wine server, kept alive for the whole
# run, serves the tests; the wine prefix lives in build-windows/wine-prefix/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-windows
jobs=${VELOTUNE_JOBS:-$(nproc 2>/dev/null || echo 4)}

VELOTUNE_WINDOWS=1 bash scripts/setup.sh >/dev/null
deps=$(VELOTUNE_JOBS=$jobs bash scripts/windows-deps.sh)
openssl=$(sed -n 's/^OPENSSL=//p' <<<"$deps")
httplib=$(sed -n 's/^HTTPLIB=//p' <<<"$deps")
[ -n "$openssl" ] && [ -n "$httplib" ] || { echo "windows pass: the target's dependencies are missing" >&2; exit 1; }

mkdir -p "$build"
inc=$build/deps-include
rm -rf "$inc"
mkdir -p "$inc/include"
cp -r /usr/include/nlohmann "$inc/include/"

export WINEPREFIX=$build/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
# The server outlives each program (the test discovery at build time too);
# the pass stops it at the end.
/usr/lib/wine/wineserver -p 2>/dev/null || true  # a server already running serves as well
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
# Booting starts the prefix's background services (and makes the prefix when
# it is new) with no pipe of ours open: started by the first test program they
# would keep its output pipe open for the server's life, and the test
# discovery, waiting for the end of that output, would time out.
/usr/lib/wine/wine64 wineboot --init </dev/null >/dev/null 2>&1 || true

cmake -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DVELOTUNE_BUILD_TESTS=ON -DVELOTUNE_VULKAN=OFF \
  -DVELOTUNE_GTEST_SOURCE=/usr/src/googletest \
  "-DVELOTUNE_WINDOWS_INCLUDE=$inc" \
  "-DVELOTUNE_WINDOWS_PREFIXES=$openssl;$httplib" \
  -DOPENSSL_USE_STATIC_LIBS=ON \
  "-DCMAKE_CROSSCOMPILING_EMULATOR=$root/scripts/wine-run.sh;$WINEPREFIX"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
