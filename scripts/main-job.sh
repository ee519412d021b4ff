#!/usr/bin/env bash
# The main job: sets the machine up, builds both workers, makes a small looped
# language model with a small block drafter, a DiT and an audio decoder with random weights, then plays
# the driving process: velotune-lm tokenizes a prompt text and samples audio
# codes, velotune-dit conditions, generates and decodes them into a 16-bit
# stereo WAV file (out/main-job/).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DVELOTUNE_BUILD_TESTS=ON
cmake --build build -j "$(nproc 2>/dev/null || echo 4)" --target velotune-dit velotune-dit-example-models \
  velotune-lm velotune-lm-example-model

out=out/main-job
mkdir -p "$out"
build/workers/dit/velotune-dit-example-models "$out" >/dev/null
build/workers/lm/velotune-lm-example-model "$out/lm.okto"
build/workers/lm/velotune-lm-example-model "$out/drafter.okto" --drafter
/usr/bin/python3 scripts/main_job.py build/workers/dit/velotune-dit "$out/dit.okto" "$out/decoder.okto" "$out" \
  build/workers/lm/velotune-lm "$out/lm.okto" "$out/drafter.okto"
