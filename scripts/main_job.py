#!/usr/bin/python3
"""Drives both workers the way the driving process does: velotune-lm tokenizes
a prompt text and samples audio-code tokens (its allow range holds only those);
their offsets in that range become the codes of velotune-dit's dit request,
which conditions on the prompt and lyric tokens, generates latents and decodes
them; the stereo samples become a 16-bit WAV file.

    main_job.py DIT_WORKER DIT_OKTO DECODER_OKTO OUT_DIR LM_WORKER LM_OKTO [DRAFT_OKTO] [--device NAME]

With DRAFT_OKTO the language-model half also runs once with that block
drafter (draft limit 8) and reports its drafted and accepted counts.

With --device NAME velotune-dit runs its graphs on that device (velotune-lm
offloads all its layers by default), both workers log the scheduler's node
assignments, the job prints the Vulkan backend's line about the device, and
it fails when a matrix product, attention, delta-net, convolution or RMS-norm
node of velotune-dit ran elsewhere, or when velotune-lm did not place all its
layers and its state on the device.

The inputs are embedded below. The audio worker returns samples without a
rate; this job writes them at 48000 Hz."""

import os
import re
import subprocess
import sys
import time
import wave

import numpy as np

SAMPLE_RATE = 48000
PROMPT = [3, 17, 5, 22, 9, 30, 11]                   # prompt token ids
LYRIC = [4, 8, 15, 16, 23, 42, 1, 2, 3, 5, 8, 13]    # lyric token ids
TEXT = "an upbeat song about the sea, with a slow piano intro"
FIRST_CODE, N_CODES = 257, 64                         # "<|audio_code_0|>" and how many follow
N_FRAMES = 48                                         # one code per latent frame
LM_SEED, TEMPERATURE, TOP_K, TOP_P = 7, 0.9, 40, 0.95
SEED, FADE, STEPS, SOLVER, PAD_EVEN = 42, 0, 8, "midpoint", 1


def write_replacing(path, write):
    """Writes a file through write(f) under a temporary name in its folder and
    then gives it its name, so that a failed write (a full disk, say) leaves no
    partial file, whatever the name held before unchanged and no temporary
    file."""
    temp = "%s.%s.tmp" % (path, os.urandom(8).hex())
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0), 0o666)
    try:
        with os.fdopen(fd, "wb") as f:
            write(f)
        os.replace(temp, path)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise


def save_npy(path, array):
    write_replacing(path, lambda f: np.save(f, array))


def save_wav(path, pcm):
    """Stereo 16-bit samples, pcm of shape (n, 2), at SAMPLE_RATE."""
    def write(f):
        with wave.open(f, "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(2)
            w.setframerate(SAMPLE_RATE)
            w.writeframes(pcm.astype("<i2").tobytes())
    write_replacing(path, write)


def request(proc, line):
    proc.stdin.write(line + "\n")
    proc.stdin.flush()
    reply = proc.stdout.readline()
    if not reply.startswith("ok"):
        proc.stdin.close()
        sys.exit("velotune-dit gave no reply to '%s' (exit code %s); see velotune-dit.log" % (line.split()[0], proc.wait()))
    return reply.split()


def lm_line(proc, line, want):
    proc.stdin.write(line)
    proc.stdin.flush()
    reply = proc.stdout.readline()
    if not reply.startswith(want):
        proc.stdin.close()
        sys.exit("velotune-lm gave no reply to '%s' (exit code %s); see velotune-lm.log" % (line.split()[0], proc.wait()))
    return reply.split()


WATCHED_OPS = ("MUL_MAT", "FLASH_ATTN", "GATED_DELT", "CONV_2D", "RMS_NORM")  # as the scheduler's log cuts them


def worker_env(device):
    env = dict(os.environ)
    if device:
        env["OVRA_SCHED_DEBUG"] = "2"
    return env


def check_dit_nodes(log_path, device):
    """Fails unless every watched node of the scheduler's log ran on the device."""
    on_device, elsewhere = 0, {}
    node = re.compile(r"node #\s*\d+ \(\s*([A-Z0-9_]+)\): .{20} \(.{5}\) \[\s*(\S+)")
    for line in open(log_path, errors="replace"):
        m = node.search(line)
        if not m or m.group(1) not in WATCHED_OPS:
            continue
        if device.startswith(m.group(2)):
            on_device += 1
        else:
            elsewhere[m.group(1)] = elsewhere.get(m.group(1), 0) + 1
    if elsewhere or on_device == 0:
        sys.exit("velotune-dit ran %s nodes off %s (%d on it); see %s" % (elsewhere or "no watched", device,
                                                                        on_device, log_path))
    return on_device


def check_lm_placement(log_path, device):
    """Fails unless velotune-lm offloaded every layer and kept its caches on the device."""
    text = open(log_path, errors="replace").read()
    m = re.search(r"offloaded (\d+)/(\d+) layers to GPU", text)
    if not m or m.group(1) != m.group(2):
        sys.exit("velotune-lm did not offload all its layers to %s; see %s" % (device, log_path))
    for what in ("KV buffer", "RS buffer"):
        if not re.search(r"%s\s+%s size" % (re.escape(device), what), text):
            sys.exit("velotune-lm has no %s on %s; see %s" % (what, device, log_path))


def device_line(log_path):
    """The Vulkan backend's line about the device the worker ran on."""
    for line in open(log_path, errors="replace"):
        m = re.search(r"ovra_vulkan: \d+ = (.*\| matrix cores: \S+)", line)
        if m:
            return m.group(1)
    sys.exit("velotune-dit logged no Vulkan device line; see %s" % log_path)


def sample_codes(worker, model, out, drafter=None, device=None):
    """Tokenizes TEXT and samples N_FRAMES audio-code tokens after it; returns the codes and the timings."""
    start = time.monotonic()
    log_name = "velotune-lm-drafter.log" if drafter else "velotune-lm.log"
    log = open(os.path.join(out, log_name), "w")
    args = [worker, "--model", model, "--context", "1024", "--threads", "4"]
    if drafter:
        args += ["--drafter", drafter]
    proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, text=True,
                            env=worker_env(device))
    ready = proc.stdout.readline()
    if not ready.startswith("ready"):
        sys.exit("velotune-lm did not start (exit code %s); see velotune-lm.log" % proc.wait())
    load_seconds = time.monotonic() - start

    t0 = time.monotonic()
    text = TEXT.encode()
    ids = lm_line(proc, "tokenize %d\n%s\n" % (len(text), TEXT), "ids")
    prompt = [int(x) for x in ids[2:]]
    tokenize_seconds = time.monotonic() - t0

    t0 = time.monotonic()
    request_lines = "sample %d %d %g %d %g 1.0 64 0 %d %d -1 -1 - - %d 0\nprompt %d %s\n" % (
        LM_SEED, N_FRAMES, TEMPERATURE, TOP_K, TOP_P, FIRST_CODE, FIRST_CODE + N_CODES - 1, 8 if drafter else 0,
        len(prompt), " ".join(map(str, prompt)))
    proc.stdin.write(request_lines)
    proc.stdin.flush()
    codes = []
    while True:
        reply = proc.stdout.readline()
        if reply.startswith("tok "):
            token = int(reply.split()[1])
            if not FIRST_CODE <= token < FIRST_CODE + N_CODES:
                sys.exit("velotune-lm sampled token %d outside the audio codes" % token)
            codes.append(token - FIRST_CODE)
        elif reply.startswith("end"):
            break
        else:
            proc.stdin.close()
            sys.exit("velotune-lm ended a sample request early (exit code %s); see velotune-lm.log" % proc.wait())
    sample_seconds = time.monotonic() - t0
    proc.stdin.close()
    if proc.wait() != 0:
        sys.exit("velotune-lm ended with exit code %d" % proc.returncode)
    log.close()
    if len(codes) != N_FRAMES:
        sys.exit("velotune-lm gave %d codes, not %d" % (len(codes), N_FRAMES))
    return codes, len(prompt), (load_seconds, tokenize_seconds, sample_seconds)


def draft_counts(log_path):
    """(produced, rounds, held, offered) from the worker's draft statistics line."""
    m = re.search(r"\[LM\] draft model: (\d+) tokens in (\d+) rounds, (\d+) of (\d+) proposals held",
                  open(log_path).read())
    if not m:
        sys.exit("velotune-lm with a drafter printed no draft statistics; see %s" % log_path)
    return tuple(int(x) for x in m.groups())


def main():
    args = sys.argv[1:]
    device = None
    if "--device" in args:
        at = args.index("--device")
        if at + 1 >= len(args):
            sys.exit("--device needs a device name")
        device = args[at + 1]
        del args[at:at + 2]
    if len(args) < 6:
        sys.exit(__doc__)
    worker, dit, decoder, out, lm_worker, lm_model = args[:6]
    draft_model = args[6] if len(args) > 6 else None
    os.makedirs(out, exist_ok=True)
    path = lambda name: os.path.join(out, name)
    codes, n_prompt, lm_times = sample_codes(lm_worker, lm_model, out, device=device)
    drafter_report = None
    if draft_model:
        _, _, d_times = sample_codes(lm_worker, lm_model, out, draft_model, device)
        drafter_report = (d_times, draft_counts(path("velotune-lm-drafter.log")))
    save_npy(path("prompt.npy"), np.array(PROMPT, dtype=np.int32))
    save_npy(path("lyric.npy"), np.array(LYRIC, dtype=np.int32))
    save_npy(path("codes.npy"), np.array(codes, dtype=np.int32))
    save_npy(path("source.npy"), np.zeros((0, 128), dtype=np.float32))

    start = time.monotonic()
    log = open(path("velotune-dit.log"), "w")
    dit_args = [worker, "--dit", dit, "--decoder", decoder, "--expected-refiner", "example"]
    if device:
        dit_args += ["--device", device]
    proc = subprocess.Popen(dit_args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, text=True,
                            env=worker_env(device))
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

    if device:
        dit_nodes = check_dit_nodes(path("velotune-dit.log"), device)
        ran_on = device_line(path("velotune-dit.log"))
        check_lm_placement(path("velotune-lm.log"), device)
        if draft_model:
            check_lm_placement(path("velotune-lm-drafter.log"), device)

    audio = np.load(path("audio.npy"))
    peak = float(np.max(np.abs(audio))) if audio.size else 0.0
    scale = 1.0 / peak if peak > 1.0 else 1.0
    pcm = np.clip(np.round(audio * scale * 32767.0), -32768, 32767).astype("<i2")
    wav_path = os.path.abspath(path("main-job.wav"))
    save_wav(wav_path, pcm)

    print("wav: %s" % wav_path)
    print("duration: %.3f s (%d stereo samples at %d Hz)" % (audio.shape[0] / SAMPLE_RATE, audio.shape[0], SAMPLE_RATE))
    print("backend: %s (worker logs: %s, %s)" % (ready.split()[1], os.path.abspath(path("velotune-dit.log")),
                                               os.path.abspath(path("velotune-lm.log"))))
    print("velotune-lm: load %.3f s, tokenize %.3f s (%d tokens), sample %.3f s (%d codes, %.1f tokens/s)" % (
        lm_times[0], lm_times[1], n_prompt, lm_times[2], N_FRAMES, N_FRAMES / lm_times[2]))
    if drafter_report:
        (d_load, _, d_sample), (produced, rounds, held, offered) = drafter_report
        print("velotune-lm with a drafter: load %.3f s, sample %.3f s (%d codes, %.1f tokens/s), %d rounds, "
              "%d drafted, %d accepted (target-only: %.1f tokens/s)" % (
                  d_load, d_sample, produced, produced / d_sample, rounds, offered, held, N_FRAMES / lm_times[2]))
    print("velotune-dit: load %.3f s, condition %s s, dit %s s (%s frames, %d %s steps), decode %s s, total %.3f s" % (
        load_seconds, cond[1], gen[4], gen[1], STEPS, SOLVER, dec[2], time.monotonic() - start))
    if device:
        print("device: %s (velotune-dit: %d matrix, attention, delta-net, convolution and norm nodes on it, none "
              "elsewhere; velotune-lm: all layers and caches on it)" % (device, dit_nodes))
        print("device line: %s" % ran_on)
    if scale != 1.0:
        print("note: samples peaked at %.3g and were scaled to full range" % peak)
    print("The weights of both models are random, so the codes and the result are noise; real weights come as "
          "okto files from the driving process.")


if __name__ == "__main__":
    main()
