#!/usr/bin/env bash
# The main job as CI runs it, with the built workers and tools:
#   main_job_test.sh BUILD_DIR OUT_DIR [--device NAME]
# Makes the example models, runs scripts/main_job.py (which checks where the
# workers' nodes ran when given a device) and checks that the WAV file it
# wrote is a readable 16-bit stereo file with samples.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$1
out=$2
shift 2
rm -rf "$out"
mkdir -p "$out"
"$build/workers/dit/velotune-dit-example-models" "$out" >/dev/null
"$build/workers/lm/velotune-lm-example-model" "$out/lm.okto"
"$build/workers/lm/velotune-lm-example-model" "$out/drafter.okto" --drafter
/usr/bin/python3 "$here/scripts/main_job.py" "$build/workers/dit/velotune-dit" "$out/dit.okto" "$out/decoder.okto" \
  "$out" "$build/workers/lm/velotune-lm" "$out/lm.okto" "$out/drafter.okto" "$@"
/usr/bin/python3 - "$out/main-job.wav" <<'PY'
import sys, wave
with wave.open(sys.argv[1], "rb") as w:
    ok = w.getnchannels() == 2 and w.getsampwidth() == 2 and w.getnframes() > 0
    frames = w.readframes(w.getnframes())
if not ok or not frames or len(frames) % 4 != 0:
    sys.exit("%s is not a 16-bit stereo WAV file with samples" % sys.argv[1])
print("wav ok: %d stereo samples" % (len(frames) // 4))
PY
