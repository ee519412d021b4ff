#!/usr/bin/env python3
"""Replays the example exchanges of PROTOCOL.md through the real workers.

A block of the page whose first line is "$ velotune-..." is one exchange:
that command line, then lines after "> " written to the worker's standard
input (each with a line feed) and lines after "< " that it must write, in
that order; after the last line standard input is closed and the worker
must end with exit code 0 and write nothing more. Seconds in replies
(numbers with six decimals) vary from run to run and match any such number.
The files an example names are made as the page says: the example models by
their tools, the arrays with NumPy.

  protocol-examples-test.py PROTOCOL.md VELOTUNE_LM LM_EXAMPLE_MODEL VELOTUNE_DIT DIT_EXAMPLE_MODELS
"""
import os
import re
import select
import shlex
import subprocess
import sys
import tempfile

import numpy as np

SECONDS = re.compile(r"\b\d+\.\d{6}\b")
WAIT = 120  # seconds a reply may take


def blocks(page):
    """The exchanges: (command words, [(direction, text)])."""
    out = []
    lines = page.split("\n")
    i = 0
    while i < len(lines):
        if lines[i].startswith("```"):
            j = i + 1
            while j < len(lines) and not lines[j].startswith("```"):
                j += 1
            body = lines[i + 1:j]
            if body and body[0].startswith("$ velotune-"):
                steps = []
                for line in body[1:]:
                    if line.startswith("> ") or line.startswith("< "):
                        steps.append((line[0], line[2:]))
                    elif line.strip():
                        raise SystemExit("FAIL: a line of an exchange that is neither sent nor read: %r" % line)
                out.append((shlex.split(body[0][2:]), steps))
            i = j + 1
        else:
            i += 1
    return out


def make_files(program, folder, tools):
    if program == "velotune-lm":
        subprocess.run([tools["lm_model"], os.path.join(folder, "lm.okto")], check=True, stdout=subprocess.DEVNULL)
    else:
        subprocess.run([tools["dit_models"], folder], check=True, stdout=subprocess.DEVNULL)
        np.save(os.path.join(folder, "prompt.npy"), np.arange(1, 9, dtype=np.int32))
        np.save(os.path.join(folder, "lyric.npy"), np.arange(1, 17, dtype=np.int32))
        np.save(os.path.join(folder, "codes.npy"), np.arange(0, 7, dtype=np.int32))
        np.save(os.path.join(folder, "source.npy"), np.zeros((0, 128), dtype=np.float32))


class reader:
    def __init__(self, fd):
        self.fd = fd
        self.buf = b""

    def line(self):
        """The next line without its line feed; None at the end of the stream or after WAIT seconds."""
        while b"\n" not in self.buf:
            ready, _, _ = select.select([self.fd], [], [], WAIT)
            if not ready:
                return None
            chunk = os.read(self.fd, 65536)
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode("latin-1")

    def rest(self):
        while True:
            ready, _, _ = select.select([self.fd], [], [], WAIT)
            if not ready:
                return self.buf + b"(no end of output)"
            chunk = os.read(self.fd, 65536)
            if not chunk:
                return self.buf
            self.buf += chunk


def replay(words, steps, tools):
    program = words[0]
    with tempfile.TemporaryDirectory() as folder:
        make_files(program, folder, tools)
        log_path = os.path.join(folder, "stderr.txt")
        with open(log_path, "wb") as log:
            proc = subprocess.Popen([tools[program]] + words[1:], cwd=folder, stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=log)
        out = reader(proc.stdout.fileno())
        problem = None
        for n, (direction, text) in enumerate(steps, 1):
            if direction == ">":
                proc.stdin.write(text.encode("latin-1") + b"\n")
                proc.stdin.flush()
                continue
            got = out.line()
            if got is None:
                problem = "line %d: wanted %r, the worker wrote nothing more" % (n, text)
                break
            if SECONDS.sub("S", got) != SECONDS.sub("S", text):
                problem = "line %d: wanted %r, got %r" % (n, text, got)
                break
        proc.stdin.close()
        rest = out.rest()
        code = proc.wait(timeout=WAIT)
        if problem is None and rest:
            problem = "more replies than the example shows: %r" % rest[:200]
        if problem is None and code != 0:
            problem = "exit code %d" % code
        if problem:
            with open(log_path, "rb") as f:
                tail = f.read().decode("utf-8", "replace").splitlines()[-15:]
            return "%s: %s\n  standard error ends:\n    %s" % (" ".join(words), problem, "\n    ".join(tail))
    return None


def main():
    if len(sys.argv) != 6:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    page_path, lm, lm_model, dit, dit_models = (os.path.abspath(a) for a in sys.argv[1:])
    tools = {"velotune-lm": lm, "lm_model": lm_model, "velotune-dit": dit, "dit_models": dit_models}
    with open(page_path, encoding="utf-8") as f:
        exchanges = blocks(f.read())
    programs = sorted(w[0] for w, _ in exchanges)
    if programs != ["velotune-dit", "velotune-lm"]:
        print("FAIL: %s should hold one example exchange of each worker, not %r" % (page_path, programs))
        return 1
    failures = [p for p in (replay(w, s, tools) for w, s in exchanges) if p]
    for p in failures:
        print("FAIL: " + p)
    if failures:
        return 1
    print("ok: %d exchanges replayed" % len(exchanges))
    return 0


if __name__ == "__main__":
    sys.exit(main())
