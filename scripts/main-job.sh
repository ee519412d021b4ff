#!/usr/bin/env bash
# The main job: sets the machine up, builds both workers, makes a small looped
# language model with a small block drafter, a DiT and an audio decoder with random weights, then plays
# the driving process: velotune-lm tokenizes a prompt text and samples audio
# codes, velotune-dit conditions, generates and decodes them into a 16-bit
# stereo WAV file (out/main-job/).
#
#   scripts/main-job.sh            on the CPU (in a build on the fetched Vulkan userland it also makes
#                                  the workers' copies for it, build/vulkan-root/main-job/)
#   scripts/main-job.sh --vulkan   both workers on Vulkan0 (OVRA_VK_VISIBLE_DEVICES=0; out/main-job-vulkan/),
#                                  failing when a watched node of their graphs ran elsewhere; on the
#                                  Vulkan userland's lavapipe when setup provided one, else on the
#                                  machine's own driver, and it prints the device line
#   scripts/main-job.sh --windows  the Windows workers under wine against the Linux job
#                                  (scripts/main-job-windows.sh; out/main-job-windows/)
#   scripts/main-job.sh --windows --vulkan
#                                  the same with both workers of both jobs on Vulkan0, the Windows
#                                  ones under wine's Vulkan (out/main-job-windows-vulkan/)
# VELOTUNE_JOBS sets the build's parallel jobs (default: one a CPU).
set -euo pipefail
usage() { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; }
refuse() { echo "$0: $1 (--help lists the options)" >&2; exit 2; }
# --help prints the usage wherever it stands among the options.
for a in "$@"; do case "$a" in -h|--help) usage; exit 0 ;; esac; done
. "$(dirname "$0")/whole-number.sh"
[ -z "${VELOTUNE_JOBS:-}" ] || whole_number VELOTUNE_JOBS 1 9999 "$VELOTUNE_JOBS" ||
  refuse "VELOTUNE_JOBS takes a number of parallel jobs from 1 to 9999, not \"$VELOTUNE_JOBS\""
# The options are checked before anything is set up or built.
case "${1:-}" in
  ""|--vulkan) [ $# -le 1 ] || refuse "unknown option $2 after $1" ;;
  --windows)
    case "${2:-}" in
      ""|--vulkan) [ $# -le 2 ] || refuse "unknown option $3 after $1 $2" ;;
      -h|--help) usage; exit 0 ;;
      *) refuse "unknown option $2 after --windows" ;;
    esac ;;
  -h|--help) usage; exit 0 ;;
  *) refuse "unknown option $1" ;;
esac
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--windows" ]; then
  shift
  exec bash scripts/main-job-windows.sh "$@"
fi

out=out/main-job
device=()
if [ "${1:-}" = "--vulkan" ]; then
  out=out/main-job-vulkan
  device=(--device Vulkan0)
  export OVRA_VK_VISIBLE_DEVICES=0
fi

# The build folder scripts/test.sh uses, configured the same way.
bash scripts/configure.sh build >/dev/null
targets=(velotune-dit velotune-dit-example-models velotune-lm velotune-lm-example-model)
programs=build
run=()
if [ -x build/vulkan-root/run-on-userland ] &&
   ninja -C build -t query velotune-workers-vulkan-root >/dev/null 2>&1; then
  # The build's Vulkan userland brings its own C library: the workers run on
  # its lavapipe as their copies that take its loader, as the Vulkan tests do.
  # The copies are made on the CPU too, so that they can be run by hand on
  # this job's models (the README's command).
  targets+=(velotune-workers-vulkan-root)
  if [ ${#device[@]} -gt 0 ]; then
    programs=build/vulkan-root/main-job
    run=(build/vulkan-root/run-on-userland)
  fi
fi
cmake --build build -j "${VELOTUNE_JOBS:-$(nproc 2>/dev/null || echo 4)}" --target "${targets[@]}"

mkdir -p "$out"
"$programs/workers/dit/velotune-dit-example-models" "$out" >/dev/null
"$programs/workers/lm/velotune-lm-example-model" "$out/lm.okto"
"$programs/workers/lm/velotune-lm-example-model" "$out/drafter.okto" --drafter
"${run[@]}" /usr/bin/python3 scripts/main_job.py "$programs/workers/dit/velotune-dit" "$out/dit.okto" \
  "$out/decoder.okto" "$out" "$programs/workers/lm/velotune-lm" "$out/lm.okto" "$out/drafter.okto" "${device[@]}"
