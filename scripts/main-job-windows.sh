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
#
# With --vulkan (out/main-job-windows-vulkan/) both workers of both jobs run
# on Vulkan0 (OVRA_VK_VISIBLE_DEVICES=0): the Windows ones under wine's
# Vulkan, which needs a display (one Xvfb for the job) and reaches the
# machine's own driver only, and so the Linux ones on that driver too (the
# build's own programs, on the machine's loader), so that both jobs take the
# same shaders on the same lavapipe.
set -euo pipefail
usage() { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; }
refuse() { echo "$0: $1 (--help lists the options)" >&2; exit 2; }
# --help prints the usage wherever it stands among the options.
for a in "$@"; do case "$a" in -h|--help) usage; exit 0 ;; esac; done
. "$(dirname "$0")/whole-number.sh"
[ -z "${VELOTUNE_JOBS:-}" ] || whole_number VELOTUNE_JOBS 1 9999 "$VELOTUNE_JOBS" ||
  refuse "VELOTUNE_JOBS takes a number of parallel jobs from 1 to 9999, not \"$VELOTUNE_JOBS\""
case "${1:-}" in
  ""|--vulkan) [ $# -le 1 ] || refuse "unknown option $2 after $1" ;;
  -h|--help) usage; exit 0 ;;
  *) refuse "unknown option $1" ;;
esac
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-windows
out=$root/out/main-job-windows
device=()
if [ "${1:-}" = "--vulkan" ]; then
  shift
  out=$root/out/main-job-windows-vulkan
  device=(--device Vulkan0)
  export OVRA_VK_VISIBLE_DEVICES=0
fi
jobs=${VELOTUNE_JOBS:-$(nproc 2>/dev/null || echo 4)}

bash scripts/configure-windows.sh "$build" >/dev/null
export WINEPREFIX=$build/wine-prefix
xvfb_pid=
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true; [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true' EXIT
if [ ${#device[@]} -gt 0 ]; then
  read -r display xvfb_pid < <(bash scripts/xvfb-display.sh) || true
  [ -n "${display:-}" ] || { echo "$(basename "$0"): no display for wine's Vulkan" >&2; exit 1; }
  export DISPLAY=$display
fi
cmake --build "$build" -j "$jobs" --target velotune-dit velotune-lm
bash scripts/configure.sh build >/dev/null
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
  build/workers/lm/velotune-lm "$out/lm.okto" "$out/drafter.okto" "${device[@]}"
echo "== the Windows job under wine"
/usr/bin/python3 scripts/main_job.py "$out/bin/velotune-dit" "$out/dit.okto" "$out/decoder.okto" "$out" \
  "$out/bin/velotune-lm" "$out/lm.okto" "$out/drafter.okto" "${device[@]}"
echo "== the two jobs"
/usr/bin/python3 scripts/compare_jobs.py "$out/linux" "$out"
