#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, ASan and UBSan in build-fuzz/,
# seeds them with valid inputs and runs them for a bounded time. Any crash,
# leak or sanitizer report fails the run.
#   scripts/fuzz.sh              about 60 seconds for the okto reader, 45 each for the model loader and
#                                the model load steps, 40 for the grammar parser, 30 each for the
#                                unigram character map and KV cache states, 25 each for JSON schemas, PEG parsing
#                                and Jinja templates, 20 each for n-gram cache files and chat format replies
#   FUZZ_SECONDS=600 LOADER_FUZZ_SECONDS=600 MODEL_FUZZ_SECONDS=600 GRAMMAR_FUZZ_SECONDS=600 \
#     CHARSMAP_FUZZ_SECONDS=600 KV_STATE_FUZZ_SECONDS=600 SCHEMA_FUZZ_SECONDS=600 PEG_FUZZ_SECONDS=600 \
#     JINJA_FUZZ_SECONDS=600 NGRAM_CACHE_FUZZ_SECONDS=600 CHAT_FORMAT_FUZZ_SECONDS=600 scripts/fuzz.sh
set -euo pipefail
usage() { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; }
refuse() { echo "$0: $1 (--help lists the options)" >&2; exit 2; }
# --help prints the usage wherever it stands among the options.
for a in "$@"; do case "$a" in -h|--help) usage; exit 0 ;; esac; done
. "$(dirname "$0")/whole-number.sh"
[ -z "${VELOTUNE_JOBS:-}" ] || whole_number VELOTUNE_JOBS 1 9999 "$VELOTUNE_JOBS" ||
  refuse "VELOTUNE_JOBS takes a number of parallel jobs from 1 to 9999, not \"$VELOTUNE_JOBS\""
case "${1:-}" in
  "") ;;
  -h|--help) usage; exit 0 ;;
  *) refuse "takes no options: $1" ;;
esac
# Each target's seconds, a whole number from 1 up: libFuzzer reads 0 or a
# word as no limit at all, a run that never ends.
for v in $(compgen -e); do
  case "$v" in
    *FUZZ_SECONDS)
      [ -z "${!v}" ] || whole_number "$v" 1 999999 "${!v}" || refuse "$v takes a whole number of seconds from 1 to 999999, not \"${!v}\"" ;;
  esac
done
cd "$(dirname "$0")/.."

VELOTUNE_FUZZ=1 bash scripts/setup.sh >/dev/null

build_dir=build-fuzz
seconds=${FUZZ_SECONDS:-60}
jobs=${VELOTUNE_JOBS:-$(nproc 2>/dev/null || echo 4)}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELOTUNE_FUZZ=ON -DVELOTUNE_BUILD_TESTS=OFF
cmake --build "$build_dir" -j "$jobs" --target okto_fuzz okto_fuzz_seeds loader_fuzz loader_fuzz_seeds \
  model_fuzz model_fuzz_seeds grammar_fuzz grammar_fuzz_seeds charsmap_fuzz charsmap_fuzz_seeds \
  kv_state_fuzz kv_state_fuzz_seeds schema_fuzz schema_fuzz_seeds peg_fuzz peg_fuzz_seeds \
  jinja_fuzz jinja_fuzz_seeds ngram_cache_fuzz ngram_cache_fuzz_seeds chat_format_fuzz chat_format_fuzz_seeds

# run_target <name> <folder of the binaries> <seconds> [fuzzer options]: seeds, then a bounded run.
# New inputs go to corpus/, crashing ones to artifacts/; nothing outside build-fuzz/.
run_target() {
  local name=$1 bin=$2 secs=$3
  shift 3
  local work="$build_dir/fuzz-run/$name"
  rm -rf "$work"
  mkdir -p "$work/seeds" "$work/corpus" "$work/artifacts" "$work/-x"
  # A folder name that begins with "-" is refused, and nothing is written into it.
  local seeds_tool
  seeds_tool="$(cd "$bin" && pwd)/${name}_fuzz_seeds"
  if (cd "$work" && "$seeds_tool" -x 2>/dev/null) || [ -n "$(ls -A "$work/-x")" ]; then
    echo "${name}_fuzz_seeds took -x for the folder to write into" >&2
    return 1
  fi
  "$bin/${name}_fuzz_seeds" "$work/seeds"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$bin/${name}_fuzz" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$@" "$work/corpus" "$work/seeds"
}

run_target okto "$build_dir/murel/ovra/fuzz" "$seconds"
run_target loader "$build_dir/murel/fuzz" "${LOADER_FUZZ_SECONDS:-45}"
run_target charsmap "$build_dir/murel/fuzz" "${CHARSMAP_FUZZ_SECONDS:-30}"
run_target model "$build_dir/murel/fuzz" "${MODEL_FUZZ_SECONDS:-45}"
run_target kv_state "$build_dir/murel/fuzz" "${KV_STATE_FUZZ_SECONDS:-30}"
run_target peg "$build_dir/murel/fuzz" "${PEG_FUZZ_SECONDS:-25}" -max_len=4096
run_target ngram_cache "$build_dir/murel/fuzz" "${NGRAM_CACHE_FUZZ_SECONDS:-20}"

# The grammar parser reports every refused text on stderr: keep that in a file
# and show its end only when the run fails.
grammar_log="$build_dir/fuzz-run/grammar.log"
mkdir -p "$build_dir/fuzz-run"
if ! run_target grammar "$build_dir/murel/fuzz" "${GRAMMAR_FUZZ_SECONDS:-40}" -max_len=1024 -timeout=60 \
    2>"$grammar_log"; then
  tail -n 80 "$grammar_log"
  exit 1
fi
grep -E "^(stat::|Done)" "$grammar_log" || true

# The converter prints its warnings on stderr: keep them in a file as well.
schema_log="$build_dir/fuzz-run/schema.log"
if ! run_target schema "$build_dir/murel/fuzz" "${SCHEMA_FUZZ_SECONDS:-25}" -max_len=2048 -timeout=30 \
    2>"$schema_log"; then
  tail -n 80 "$schema_log"
  exit 1
fi
grep -E "^(stat::|Done)" "$schema_log" || true
run_target jinja "$build_dir/murel/fuzz" "${JINJA_FUZZ_SECONDS:-25}" -max_len=4096
run_target chat_format "$build_dir/murel/fuzz" "${CHAT_FORMAT_FUZZ_SECONDS:-20}" -max_len=4096
