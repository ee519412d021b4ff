#!/usr/bin/env bash
# The main job: sets the machine up, builds velotune-dit, makes a small DiT
# and audio decoder with random weights and drives the worker through
# condition, dit and decode into a 16-bit stereo WAV file (out/main-job/).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DVELOTUNE_BUILD_TESTS=ON
cmake --build build -j "$(nproc 2>/dev/null || echo 4)" --target velotune-dit velotune-dit-example-models

out=out/main-job
mkdir -p "$out"
build/workers/dit/velotune-dit-example-models "$out" >/dev/null
/usr/bin/python3 scripts/main_job.py build/workers/dit/velotune-dit "$out/dit.okto" "$out/decoder.okto" "$out"
