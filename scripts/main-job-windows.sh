#!/usr/bin/env bash
# The main job against the Windows workers (scripts/main-job.sh --windows):
# cross-builds velotune-lm.exe and velotune-dit.exe into build-windows/,
# makes the example models with the Linux build's tools, runs the Linux job
# on them (out/main-job-windows/linux/) and then scripts/main_job.py with the
# host's Python against the .exe files under wine (out/main-job-windows/),
# through the pipes a driving process on Windows would use; each worker starts
# through a small wrapper that execs wine with it. Both jobs read the same
# model files (the Windows tools' random weights differ in their last bits).
# Last, scripts/compare_jobs.py compares the two jobs' codes, latents and
# samples and fails when they differ beyond its stated tolerance.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-windows
out=$root/out/main-job-windows
if [ $# -gt 0 ]; then
  echo "usage: $0" >&2
  exit 2
fi
jobs=${VELOTUNE_JOBS:-$(nproc 2>/dev/null || echo 4)}

VELOTUNE_WINDOWS=1 bash scripts/setup.sh >/dev/null
deps=$(VELOTUNE_JOBS=$jobs bash scripts/windows-deps.sh)
openssl=$(sed -n 's/^OPENSSL=//p' <<<"$deps")
httplib=$(sed -n 's/^HTTPLIB=//p' <<<"$deps")
[ -n "$openssl" ] && [ -n "$httplib" ] || { echo "main job (windows): the target's dependencies are missing" >&2; exit 1; }
inc=$build/deps-include
mkdir -p "$inc/include"
rm -rf "$inc/include/nlohmann"
cp -r /usr/include/nlohmann "$inc/include/"

export WINEPREFIX=$build/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
/usr/lib/wine/wineserver -p 2>/dev/null || true  # a server already running serves as well
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
[ -f "$WINEPREFIX/system.reg" ] || /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 || true

cmake -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DVELOTUNE_BUILD_TESTS=ON -DVELOTUNE_VULKAN=OFF \
  -DVELOTUNE_GTEST_SOURCE=/usr/src/googletest \
  "-DVELOTUNE_WINDOWS_INCLUDE=$inc" \
  "-DVELOTUNE_WINDOWS_PREFIXES=$openssl;$httplib" \
  -DOPENSSL_USE_STATIC_LIBS=ON \
  "-DCMAKE_CROSSCOMPILING_EMULATOR=$root/scripts/wine-run.sh;$WINEPREFIX" >/dev/null
cmake --build "$build" -j "$jobs" --target velotune-dit velotune-lm
cmake -S . -B build -G Ninja -DVELOTUNE_BUILD_TESTS=ON >/dev/null
cmake --build build -j "$jobs" --target velotune-dit velotune-dit-example-models velotune-lm velotune-lm-example-model

rm -rf "$out"
mkdir -p "$out/bin" "$out/linux"
for w in dit/velotune-dit lm/velotune-lm; do
  printf '#!/bin/sh\nexec %q %q %q "$@"\n' "$root/scripts/wine-run.sh" "$WINEPREFIX" "$build/workers/$w.exe" \
    > "$out/bin/${w#*/}"
  chmod +x "$out/bin/${w#*/}"
done
build/workers/dit/velotune-dit-example-models "$out" >/dev/null
build/workers/lm/velotune-lm-example-model "$out/lm.okto"
build/workers/lm/velotune-lm-example-model "$out/drafter.okto" --drafter
echo "== the Linux job"
/usr/bin/python3 scripts/main_job.py build/workers/dit/velotune-dit "$out/dit.okto" "$out/decoder.okto" "$out/linux" \
  build/workers/lm/velotune-lm "$out/lm.okto" "$out/drafter.okto"
echo "== the Windows job under wine"
/usr/bin/python3 scripts/main_job.py "$out/bin/velotune-dit" "$out/dit.okto" "$out/decoder.okto" "$out" \
  "$out/bin/velotune-lm" "$out/lm.okto" "$out/drafter.okto"
echo "== the two jobs"
/usr/bin/python3 scripts/compare_jobs.py "$out/linux" "$out"
