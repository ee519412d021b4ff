#!/usr/bin/python3
"""The main job's own output files (the arrays it hands the audio worker and
the WAV file) are written whole or not at all: with writes past a size
failing as on a full disk, a write leaves no partial file, an old file under
the name unchanged and no temporary file; a write that completes replaces
the old file."""

import os
import resource
import signal
import sys
import tempfile
import wave

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import main_job  # noqa: E402

LIMIT = 64 << 10
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def limited(fn):
    """Runs fn with writes past LIMIT bytes failing (EFBIG, not the signal)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    old_handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, hard))
    try:
        fn()
        return None
    except OSError as e:
        return e
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        signal.signal(signal.SIGXFSZ, old_handler)


big_array = np.arange(4 * LIMIT, dtype=np.int32)
big_pcm = (np.arange(2 * LIMIT, dtype=np.int64).reshape(-1, 2) % 30000).astype("<i2")
writers = [
    ("array.npy", lambda p: main_job.save_npy(p, big_array), lambda p: np.array_equal(np.load(p), big_array)),
    ("audio.wav", lambda p: main_job.save_wav(p, big_pcm), None),
]

with tempfile.TemporaryDirectory() as d:
    for name, write, readable in writers:
        old = os.path.join(d, name)
        with open(old, "wb") as f:
            f.write(b"the old file")
        fresh = os.path.join(d, "new-" + name)
        for path in (old, fresh):
            err = limited(lambda: write(path))
            check(err is not None, "%s: a write past the limit did not fail" % path)
        check(read(old) == b"the old file", "%s: the old file was changed" % name)
        check(not os.path.exists(fresh), "%s: a partial new file was left" % name)
        check(sorted(os.listdir(d)) == sorted(n for n, _, _ in writers if os.path.exists(os.path.join(d, n))),
              "%s: files left beside it: %s" % (name, sorted(os.listdir(d))))
        write(old)
        if readable:
            check(readable(old), "%s: the written file does not read back" % name)
        else:
            with wave.open(old, "rb") as w:
                check((w.getnchannels(), w.getsampwidth(), w.getframerate()) == (2, 2, main_job.SAMPLE_RATE),
                      "%s: wrong WAV format" % name)
                check(w.readframes(w.getnframes()) == big_pcm.tobytes(), "%s: wrong WAV samples" % name)

for f in failures:
    print("FAIL: " + f)
sys.exit(1 if failures else 0)
