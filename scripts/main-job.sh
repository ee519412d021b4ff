#!/usr/bin/env bash
# The main job: sets the machine up, builds both workers, makes a small looped
# language model with a small block drafter, a DiT and an audio decoder with random weights, then plays
# the driving process: velotune-lm tokenizes a prompt text and samples audio
# codes, velotune-dit conditions, generates and decodes them into a 16-bit
# stereo WAV file (out/main-job/).
#
#   scripts/main-job.sh            on the CPU
#   scripts/main-job.sh --vulkan   both workers on Vulkan0 (OVRA_VK_VISIBLE_DEVICES=0; out/main-job-vulkan/),
#                                  failing when a watched node of their graphs ran elsewhere; on the
#                                  Vulkan userland's lavapipe when setup provided one, else on the
#                                  machine's own driver, and it prints the device line
#   scripts/main-job.sh --windows  the Windows workers under wine against the Linux job
#                                  (scripts/main-job-windows.sh; out/main-job-windows/)
#   scripts/main-job.sh --windows --vulkan
#                                  the same with both workers of both jobs on Vulkan0, the Windows
#                                  ones under wine's Vulkan (out/main-job-windows-vulkan/)
set -euo pipefail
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
elif [ $# -gt 0 ]; then
  echo "usage: $0 [--vulkan | --windows [--vulkan]]" >&2
  exit 2
fi

# The build folder scripts/test.sh uses, configured the same way.
bash scripts/configure.sh build >/dev/null
targets=(velotune-dit velotune-dit-example-models velotune-lm velotune-lm-example-model)
programs=build
run=()
if [ ${#device[@]} -gt 0 ] && [ -x build/vulkan-root/run-on-userland ] &&
   ninja -C build -t query velotune-workers-vulkan-root >/dev/null 2>&1; then
  # The build's Vulkan userland brings its own C library: the workers run as
  # their copies that take its loader, on its lavapipe, as the Vulkan tests do.
  targets+=(velotune-workers-vulkan-root)
  programs=build/vulkan-root/main-job
  run=(build/vulkan-root/run-on-userland)
fi
cmake --build build -j "$(nproc 2>/dev/null || echo 4)" --target "${targets[@]}"

mkdir -p "$out"
"$programs/workers/dit/velotune-dit-example-models" "$out" >/dev/null
"$programs/workers/lm/velotune-lm-example-model" "$out/lm.okto"
"$programs/workers/lm/velotune-lm-example-model" "$out/drafter.okto" --drafter
"${run[@]}" /usr/bin/python3 scripts/main_job.py "$programs/workers/dit/velotune-dit" "$out/dit.okto" \
  "$out/decoder.okto" "$out" "$programs/workers/lm/velotune-lm" "$out/lm.okto" "$out/drafter.okto" "${device[@]}"
