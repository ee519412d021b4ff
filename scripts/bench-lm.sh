#!/usr/bin/env bash
# Benchmark of the language-model path (not a test): makes a synthetic looped
# model of realistic size with random weights (1024 wide, 24 layer indices of
# which 4-11 run twice, delta-net and full-attention layers, 32000 tokens) in
# F16, Q8_0 and Q4_0, then reports prompt evaluation (512 tokens) and decode
# tokens per second with one thread, four, the worker's default count and every CPU, next to the
# bound (weight bytes per token / the fastest of a triad, a read-only stream
# with several streams a thread and the library's own decode-shaped F16
# product, each measured just before the decode) and their ratio, the waits a
# token takes and its non-product share, with where a token's time goes by
# operator; a verifying batch of five tokens in target steps next to the five-
# column products timed alone. --busy also
# measures each thread count while a thread outside the decode keeps one CPU busy (runs
# alternating with quiet ones) and prints that figure next to the quiet one. Each type also decodes with a
# small block drafter written for this model (one layer, same tokens, taps
# within its layers, matrices in the model's type; its confidence head rates
# every proposal low) next to target-only decode at the default thread count,
# with the share of proposals kept and the cost of one draft-and-verify round
# against one target-only step, with p_min 0 and with p_min 0.5 (a draft ends at
# the first proposal its confidence head rates below p_min); then an agreeing pair written for the bench (a
# target of the same size whose next token is the current one plus one, and a
# drafter whose Markov head proposes that), where nearly every proposal is kept.
# --load N instead only decodes at the worker's default count, quiet and while N
# threads outside the decode keep CPUs busy as other programs would (runs
# alternating), and at the count a worker started under that load takes, each
# against the quiet time and its goal (at most 4x); N defaults to twice the CPUs.
#   scripts/bench-lm.sh [--busy | --load [N]] [TYPE ...]   types: f32 f16 q8_0 q4_0 (default: f16 q8_0 q4_0)
set -euo pipefail
usage() { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; }
refuse() { echo "$0: $1 (--help lists the options)" >&2; exit 2; }
# --help prints the usage wherever it stands among the options.
for a in "$@"; do case "$a" in -h|--help) usage; exit 0 ;; esac; done
. "$(dirname "$0")/whole-number.sh"
[ -z "${VELOTUNE_JOBS:-}" ] || whole_number VELOTUNE_JOBS 1 9999 "$VELOTUNE_JOBS" ||
  refuse "VELOTUNE_JOBS takes a number of parallel jobs from 1 to 9999, not \"$VELOTUNE_JOBS\""
# The options and types are checked before anything is built.
i=1
case "${1:-}" in
  --busy) i=2 ;;
  --load)
    i=2
    if [[ "${2:-}" =~ ^[0-9]+$ ]]; then
      # The range the benchmark program takes, checked before anything is built.
      whole_number n_load 1 4096 "$2" || refuse "--load takes a count of threads from 1 to 4096, not \"$2\""
      i=3
    fi ;;
esac
for a in "${@:i}"; do
  case "$a" in
    f32|f16|q8_0|q4_0) ;;
    -h|--help) usage; exit 0 ;;
    --busy|--load) refuse "$a comes first, before the types" ;;
    -*) refuse "unknown option $a" ;;
    *) refuse "unknown type $a" ;;
  esac
done
cd "$(dirname "$0")/.."

# Sets the machine up and configures build/ as scripts/test.sh does.
bash scripts/configure.sh build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "${VELOTUNE_JOBS:-$(nproc 2>/dev/null || echo 4)}" --target velotune-lm-bench velotune-lm-example-model

out=out/bench-lm
mkdir -p "$out"
busy=()
if [ "${1:-}" = "--busy" ]; then
  busy=(--busy)
  shift
elif [ "${1:-}" = "--load" ]; then
  shift
  if [[ "${1:-}" =~ ^[0-9]+$ ]]; then
    shift
  else
    n_load=$((2 * $(nproc 2>/dev/null || echo 4)))
  fi
  busy=(--load "$n_load")
fi
types=("$@")
[ ${#types[@]} -gt 0 ] || types=(f16 q8_0 q4_0)
for t in "${types[@]}"; do
  model="$out/lm-$t.okto"
  [ -f "$model" ] || build/workers/lm/velotune-lm-example-model "$model" --bench "$t"
  agree="$out/lm-successor-$t.okto"
  [ -f "$agree" ] || build/workers/lm/velotune-lm-example-model "$agree" --bench-successor "$t"
  # the drafters' matrices take the target's type, as a drafter shipped beside it would
  drafter="$out/lm-drafter-$t.okto"
  [ -f "$drafter" ] || build/workers/lm/velotune-lm-example-model "$drafter" --bench-drafter "$t"
  agree_drafter="$out/lm-successor-drafter-$t.okto"
  [ -f "$agree_drafter" ] || build/workers/lm/velotune-lm-example-model "$agree_drafter" --bench-successor-drafter "$t"
  echo "== $t"
  # The program's lines go to the log; a failure shows its last ones here.
  status=0
  build/workers/lm/velotune-lm-bench "${busy[@]}" --drafter "$drafter" --agreeing "$agree" "$agree_drafter" \
    "$model" 512 64 2>"$out/bench-$t.log" || status=$?
  if [ "$status" != 0 ]; then
    echo "$0: velotune-lm-bench failed with exit code $status; the end of $out/bench-$t.log:" >&2
    tail -n 5 "$out/bench-$t.log" >&2
    exit "$status"
  fi
done
