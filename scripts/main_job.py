#!/usr/bin/python3
"""Drives velotune-dit the way the driving process does: writes the token and
code arrays, sends condition, dit and decode requests, and turns the decoded
stereo samples into a 16-bit WAV file.

    main_job.py WORKER DIT_OKTO DECODER_OKTO OUT_DIR

The inputs are embedded below. The worker returns samples without a rate; this
job writes them at 48000 Hz."""

import os
import subprocess
import sys
import time
import wave

import numpy as np

SAMPLE_RATE = 48000
PROMPT = [3, 17, 5, 22, 9, 30, 11]                   # prompt token ids
LYRIC = [4, 8, 15, 16, 23, 42, 1, 2, 3, 5, 8, 13]    # lyric token ids
CODES = [(7 * i + 3) % 64 for i in range(48)]        # one code per latent frame
SEED, FADE, STEPS, SOLVER, PAD_EVEN = 42, 0, 8, "midpoint", 1


def request(proc, line):
    proc.stdin.write(line + "\n")
    proc.stdin.flush()
    reply = proc.stdout.readline()
    if not reply.startswith("ok"):
        proc.stdin.close()
        sys.exit("velotune-dit gave no reply to '%s' (exit code %s); see velotune-dit.log" % (line.split()[0], proc.wait()))
    return reply.split()


def main():
    worker, dit, decoder, out = sys.argv[1:5]
    os.makedirs(out, exist_ok=True)
    path = lambda name: os.path.join(out, name)
    np.save(path("prompt.npy"), np.array(PROMPT, dtype=np.int32))
    np.save(path("lyric.npy"), np.array(LYRIC, dtype=np.int32))
    np.save(path("codes.npy"), np.array(CODES, dtype=np.int32))
    np.save(path("source.npy"), np.zeros((0, 128), dtype=np.float32))

    start = time.monotonic()
    log = open(path("velotune-dit.log"), "w")
    proc = subprocess.Popen([worker, "--dit", dit, "--decoder", decoder, "--expected-refiner", "example"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, text=True)
    ready = proc.stdout.readline()
    if not ready.startswith("ready"):
        sys.exit("velotune-dit did not start (exit code %s)" % proc.wait())
    load_seconds = time.monotonic() - start

    cond = request(proc, "condition %s %s" % (path("prompt.npy"), path("lyric.npy")))
    gen = request(proc, "dit %s %s %s %s %s %d %d %d %s %d" % (
        path("codes.npy"), path("prompt.npy"), path("lyric.npy"), path("source.npy"), path("latents.npy"),
        SEED, FADE, STEPS, SOLVER, PAD_EVEN))
    dec = request(proc, "decode %s %s 0 0" % (path("latents.npy"), path("audio.npy")))
    proc.stdin.close()
    if proc.wait() != 0:
        sys.exit("velotune-dit ended with exit code %d" % proc.returncode)
    log.close()

    audio = np.load(path("audio.npy"))
    peak = float(np.max(np.abs(audio))) if audio.size else 0.0
    scale = 1.0 / peak if peak > 1.0 else 1.0
    pcm = np.clip(np.round(audio * scale * 32767.0), -32768, 32767).astype("<i2")
    wav_path = os.path.abspath(path("main-job.wav"))
    with wave.open(wav_path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(SAMPLE_RATE)
        w.writeframes(pcm.tobytes())

    print("wav: %s" % wav_path)
    print("duration: %.3f s (%d stereo samples at %d Hz)" % (audio.shape[0] / SAMPLE_RATE, audio.shape[0], SAMPLE_RATE))
    print("backend: %s (worker log: %s)" % (ready.split()[1], os.path.abspath(path("velotune-dit.log"))))
    print("timings: load %.3f s, condition %s s, dit %s s (%s frames, %d %s steps), decode %s s, total %.3f s" % (
        load_seconds, cond[1], gen[4], gen[1], STEPS, SOLVER, dec[2], time.monotonic() - start))
    if scale != 1.0:
        print("note: samples peaked at %.3g and were scaled to full range" % peak)
    print("The weights are random, so the result is noise; real weights come as okto files from the driving process.")


if __name__ == "__main__":
    main()
