#!/usr/bin/python3
"""Drives both workers on the CPU backend and on Vulkan0 and prints the speed
of each (scripts/bench-vulkan.sh builds them and makes the models).

    bench_vulkan.py BUILD_DIR OUT_DIR LM_OKTO... --dit DIT_OKTO DECODER_OKTO

velotune-lm: a 128-token prompt then 32 sampled tokens; prefill tokens/s from
the time to the first sampled token, decode tokens/s from the rest.
velotune-dit: one Euler step to warm up (pipelines, buffers), then a two-step
request whose time per step is the solver step time.
The Vulkan runs use lavapipe with LP_NUM_THREADS set to the CPU run's thread
count and the Vulkan performance logger on; its last table (per operator) is
printed after each Vulkan run. lavapipe emulates a GPU on the CPU: the ratio
is a baseline for regressions, not a goal."""

import os
import re
import subprocess
import sys
import time

import numpy as np

N_PROMPT, N_DECODE = 128, 32
DIT_FRAMES = 64


def env_for(vulkan, threads):
    env = dict(os.environ)
    env.pop("OVRA_VK_VISIBLE_DEVICES", None)
    if vulkan:
        env["OVRA_VK_VISIBLE_DEVICES"] = "0"
        env["LP_NUM_THREADS"] = str(threads)
        env["OVRA_VK_PERF_LOGGER"] = "1"
        env["OVRA_VK_PERF_LOGGER_FREQUENCY"] = "1000000"  # one table, when the worker ends
    return env


def last_table(log_path):
    text = open(log_path, errors="replace").read()
    at = text.rfind("Vulkan Timings:")
    if at < 0:
        return "(no performance table in %s)" % log_path
    end = text.find("Total time", at)
    end = text.find("\n", end) if end >= 0 else len(text)
    return text[at:end]


def lm_run(build, model, out, vulkan, threads):
    log_path = os.path.join(out, "lm-%s-%s.log" % (os.path.basename(model), "vulkan" if vulkan else "cpu"))
    args = [os.path.join(build, "workers/lm/velotune-lm"), "--model", model, "--context", "1024"]
    args += ["--threads", str(threads)] if threads else []
    with open(log_path, "w") as log:
        proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, text=True,
                                env=env_for(vulkan, threads))
        ready = proc.stdout.readline().split()
        if not ready or ready[0] != "ready":
            sys.exit("velotune-lm did not start; see %s" % log_path)
        n_vocab = int(ready[1])
        prompt = [(i * 7919 + 13) % n_vocab for i in range(N_PROMPT)]
        # seed n T top_k top_p base last_n history_n allow deny stops draft min_keep
        proc.stdin.write("sample 7 %d 0.9 40 0.95 1.0 64 0 -1 -1 -1 -1 - - 0 0\nprompt %d %s\n" % (
            N_DECODE, N_PROMPT, " ".join(map(str, prompt))))
        proc.stdin.flush()
        t0 = time.monotonic()
        stamps = []
        while True:
            line = proc.stdout.readline()
            if line.startswith("tok "):
                stamps.append(time.monotonic())
            elif line.startswith("end"):
                break
            else:
                sys.exit("velotune-lm ended the request early; see %s" % log_path)
        proc.stdin.close()
        proc.wait()
    m = re.search(r"\[LM\] threads: (\d+) by default", open(log_path, errors="replace").read())
    used = int(m.group(1)) if m else threads
    prefill = N_PROMPT / (stamps[0] - t0)
    decode = (len(stamps) - 1) / (stamps[-1] - stamps[0]) if len(stamps) > 1 else float("nan")
    return prefill, decode, used, log_path


def dit_run(build, dit, decoder, out, vulkan, threads):
    log_path = os.path.join(out, "dit-%s.log" % ("vulkan" if vulkan else "cpu"))
    p, l, c, s = (os.path.join(out, n) for n in ("prompt.npy", "lyric.npy", "codes.npy", "source.npy"))
    np.save(p, np.arange(1, 17, dtype=np.int32))
    np.save(l, np.arange(1, 33, dtype=np.int32))
    np.save(c, (np.arange(DIT_FRAMES, dtype=np.int32) * 37 + 11) % 1024)
    np.save(s, np.zeros((0, 128), np.float32))
    lat = os.path.join(out, "latents.npy")
    args = [os.path.join(build, "workers/dit/velotune-dit"), "--dit", dit, "--decoder", decoder,
            "--expected-refiner", "example", "--device", "Vulkan0" if vulkan else "CPU"]
    with open(log_path, "w") as log:
        proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, text=True,
                                env=env_for(vulkan, threads))
        if not proc.stdout.readline().startswith("ready"):
            sys.exit("velotune-dit did not start; see %s" % log_path)
        times = []
        for steps in (1, 2):
            proc.stdin.write("dit %s %s %s %s %s 42 0 %d euler 1\n" % (c, p, l, s, lat, steps))
            proc.stdin.flush()
            reply = proc.stdout.readline().split()
            if not reply or reply[0] != "ok":
                sys.exit("velotune-dit refused the request; see %s" % log_path)
            times.append(float(reply[4]))
        proc.stdin.close()
        proc.wait()
    # The count the worker chose for its CPU backend (half the CPUs it may run on, say under taskset).
    m = re.search(r"\[Load\] DiT backend: .*\(CPU threads: (\d+)\)", open(log_path, errors="replace").read())
    used = int(m.group(1)) if m else None
    return times[1] / 2, log_path, used


def main():
    args = sys.argv[1:]
    if "--dit" not in args or len(args) < 5:
        sys.exit(__doc__)
    at = args.index("--dit")
    build, out = args[0], args[1]
    lm_models = args[2:at]
    dit, decoder = args[at + 1:at + 3]
    os.makedirs(out, exist_ok=True)
    for model in lm_models:
        prefill_c, decode_c, threads, _ = lm_run(build, model, out, False, 0)
        prefill_v, decode_v, _, log_v = lm_run(build, model, out, True, threads)
        print("== velotune-lm %s (%d-token prompt, %d decoded; CPU %d threads, LP_NUM_THREADS=%d)" % (
            os.path.basename(model), N_PROMPT, N_DECODE, threads, threads))
        print("prefill: CPU %.1f tokens/s, Vulkan %.1f tokens/s, Vulkan/CPU %.3f" % (
            prefill_c, prefill_v, prefill_v / prefill_c))
        print("decode:  CPU %.2f tokens/s, Vulkan %.2f tokens/s, Vulkan/CPU %.3f" % (
            decode_c, decode_v, decode_v / decode_c))
        print(last_table(log_v))
    step_c, _, dit_threads = dit_run(build, dit, decoder, out, False, None)
    if dit_threads is None:
        sys.exit("velotune-dit logged no CPU thread count; see %s" % os.path.join(out, "dit-cpu.log"))
    step_v, log_v, _ = dit_run(build, dit, decoder, out, True, dit_threads)
    print("== velotune-dit solver step (%d frames; CPU %d threads, LP_NUM_THREADS=%d)" % (
        DIT_FRAMES, dit_threads, dit_threads))
    print("step: CPU %.3f s, Vulkan %.3f s, Vulkan/CPU speed %.3f" % (step_c, step_v, step_c / step_v))
    print(last_table(log_v))


if __name__ == "__main__":
    main()
