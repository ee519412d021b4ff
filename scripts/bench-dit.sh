#!/usr/bin/env bash
# Benchmark of the audio worker's models (not a test): makes a synthetic DiT
# and decoder of realistic size with random weights, then reports for 30 s
# of audio the seconds, GFLOP/s and share of the measured matrix-product rate
# of one evaluation and of the decode, the seconds and real-time factor of the
# condition, dit and decode requests measured through the worker's own request
# handlers (the sum of the parts beside them, labelled as computed), and each
# of the decoder's convolution shapes against oneDNN's (when libdnnl-dev is
# installed), with one CPU thread, the worker's default count (half the CPUs the
# process may run on) and one thread a CPU it may run on.
# --load N instead only times the evaluation, the decode and the request
# (computed from those two) at the default count (or the counts given), quiet
# and while N threads outside the run keep CPUs busy as other programs would
# (runs alternating), each against its quiet time and its goal (at most 4x);
# twice the CPUs is the case to try.
# --narrow runs the 8-column kernel forms (and the product rate on them) on a
# processor with 512-bit vectors, as one without them would.
#   scripts/bench-dit.sh [STEPS] [--breakdown] [--threads N,...] [--load N] [--narrow]   (default: 1, the default count, one a CPU)
# STEPS: Euler steps from 1 to 1000 (a dit request takes 0 to 1000; 0 steps leave
# nothing to time).
set -euo pipefail
usage() { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; }
refuse() { echo "$0: $1 (--help lists the options)" >&2; exit 2; }
# --help prints the usage wherever it stands among the options.
for a in "$@"; do case "$a" in -h|--help) usage; exit 0 ;; esac; done
. "$(dirname "$0")/whole-number.sh"
[ -z "${VELOTUNE_JOBS:-}" ] || whole_number VELOTUNE_JOBS 1 9999 "$VELOTUNE_JOBS" ||
  refuse "VELOTUNE_JOBS takes a number of parallel jobs from 1 to 9999, not \"$VELOTUNE_JOBS\""
# The options are checked here, before anything is built, as the benchmark
# program reads them.
args=("$@")
steps=0
for ((i = 0; i < ${#args[@]}; i++)); do
  a=${args[i]}
  case "$a" in
    --breakdown|--narrow) ;;
    --threads)
      [ $((i + 1)) -lt ${#args[@]} ] || refuse "--threads needs a value"
      i=$((i + 1))
      ok=0
      counts=()
      if [[ ${args[i]} =~ ^[0-9]+(,[0-9]+)*$ ]]; then
        ok=1
        for n in ${args[i]//,/ }; do whole_number n 1 1024 "$n" && counts+=("$n") || ok=0; done
      fi
      [ "$ok" = 1 ] || refuse "--threads takes counts from 1 to 1024 separated by commas, not \"${args[i]}\""
      args[i]=$(IFS=,; echo "${counts[*]}") ;;
    --load)
      [ $((i + 1)) -lt ${#args[@]} ] || refuse "--load needs a value"
      i=$((i + 1))
      whole_number n 1 4096 "${args[i]}" || refuse "--load takes a count of threads from 1 to 4096, not \"${args[i]}\""
      args[i]=$n ;;
    -h|--help) usage; exit 0 ;;
    -*) refuse "unknown option $a" ;;
    *)
      [[ $a =~ ^[0-9]+$ ]] || refuse "unknown option $a (STEPS is a whole number)"
      # The solver steps a dit request may ask for bound the program's steps;
      # 0 steps leave nothing to time.
      whole_number n 1 1000 "$a" || refuse "STEPS takes a number of steps from 1 to 1000, not $a"
      [ "$steps" = 0 ] || refuse "one STEPS at most: $a is one too many"
      args[i]=$n
      steps=1 ;;
  esac
done
cd "$(dirname "$0")/.."

# Sets the machine up and configures build/ as scripts/test.sh does.
bash scripts/configure.sh build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "${VELOTUNE_JOBS:-$(nproc 2>/dev/null || echo 4)}" --target velotune-dit-bench velotune-dit-example-models

out=out/bench
mkdir -p "$out"
tool=build/workers/dit/velotune-dit-example-models
# Models older than the tool that writes them are written again.
if [ ! -f "$out/dit.okto" ] || [ ! -f "$out/decoder.okto" ] || [ "$tool" -nt "$out/decoder.okto" ]; then
    "$tool" "$out" --bench >/dev/null
fi
# oneDNN's OpenMP threads otherwise spin between its parallel regions and, on
# a machine with other work, take the cores its working threads need (its
# convolutions at 15 threads ran 50 to 100 times slower so on a shared machine).
# On a quiet machine OMP_WAIT_POLICY=ACTIVE may serve it better.
export OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-PASSIVE}"
# The program's lines go to the log; a failure shows its last ones here.
status=0
build/workers/dit/velotune-dit-bench "$out/dit.okto" "$out/decoder.okto" "${args[@]}" 2>"$out/bench.log" || status=$?
if [ "$status" != 0 ]; then
  echo "$0: velotune-dit-bench failed with exit code $status; the end of $out/bench.log:" >&2
  tail -n 5 "$out/bench.log" >&2
  exit "$status"
fi
