#!/usr/bin/env bash
# Benchmark of both workers on Vulkan (not a test, not in CI): builds Release,
# makes the bench-lm model (1024 wide, 24 layer indices, 32,000 tokens) in
# F16 and Q4_0 and the bench-dit models, then measures prefill (128 tokens)
# and decode (32 tokens) of velotune-lm and the solver step of velotune-dit
# on the CPU backend at its default thread count and on Vulkan0 (lavapipe here,
# LP_NUM_THREADS set to that count), with the Vulkan/CPU ratio and the Vulkan
# per-operator breakdown (OVRA_VK_PERF_LOGGER). lavapipe emulates a GPU on the
# CPU: the ratio is a baseline for regressions, not a speed goal.
# It sets the machine up and configures build/ first, as scripts/test.sh does;
# VELOTUNE_JOBS sets the build's parallel jobs (default: one a CPU).
#   scripts/bench-vulkan.sh [TYPE ...]   types: f32 f16 q8_0 q4_0 (default: f16 q4_0)
set -euo pipefail
usage() { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; }
refuse() { echo "$0: $1 (--help lists the options)" >&2; exit 2; }
# --help prints the usage wherever it stands among the options.
for a in "$@"; do case "$a" in -h|--help) usage; exit 0 ;; esac; done
. "$(dirname "$0")/whole-number.sh"
[ -z "${VELOTUNE_JOBS:-}" ] || whole_number VELOTUNE_JOBS 1 9999 "$VELOTUNE_JOBS" ||
  refuse "VELOTUNE_JOBS takes a number of parallel jobs from 1 to 9999, not \"$VELOTUNE_JOBS\""
for a in "$@"; do
  case "$a" in
    f32|f16|q8_0|q4_0) ;;
    -h|--help) usage; exit 0 ;;
    -*) refuse "unknown option $a" ;;
    *) refuse "unknown type $a" ;;
  esac
done
cd "$(dirname "$0")/.."

# Sets the machine up and configures build/ as scripts/test.sh does.
bash scripts/configure.sh build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "${VELOTUNE_JOBS:-$(nproc 2>/dev/null || echo 4)}" --target velotune-lm velotune-lm-example-model \
  velotune-dit velotune-dit-example-models

out=out/bench-vulkan
mkdir -p "$out"
types=("$@")
[ ${#types[@]} -gt 0 ] || types=(f16 q4_0)
models=()
for t in "${types[@]}"; do
  model="out/bench-lm/lm-$t.okto"
  mkdir -p out/bench-lm
  [ -f "$model" ] || build/workers/lm/velotune-lm-example-model "$model" --bench "$t"
  models+=("$model")
done
[ -f out/bench/dit.okto ] || { mkdir -p out/bench && build/workers/dit/velotune-dit-example-models out/bench --bench >/dev/null; }
/usr/bin/python3 scripts/bench_vulkan.py build "$out" "${models[@]}" --dit out/bench/dit.okto out/bench/decoder.okto
