# Reference of the worker's target-only generation over the stand-in model of
# the program tests, whose logits after token t are
# ((v * 7 + (t % embd) * 3) % 17 - 8) / 4 for every token v.
#   generate_ref.py CASE_FILE OUT_FILE
# CASE_FILE: "n_vocab N embd E", then per request a line "seed n T top_k top_p
# base last_n history_n allow_lo allow_hi deny_lo deny_hi n_stop stops..." and
# a line "prompt ids...". OUT_FILE gets the reply lines of every request.
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sampler_ref import MT64, distribution  # noqa: E402


def piece(t):
    if t < 256:
        return bytes([t])
    if t == 256:
        return b"hi"
    if t == 257:
        return b"<|end|>"
    return b"<|" + b"x" * 96 + b"|>"


def main():
    lines = open(sys.argv[1]).read().splitlines()
    head = lines[0].split()
    n_vocab, embd = int(head[1]), int(head[3])
    v = np.arange(n_vocab)
    out = []
    for req, prompt_line in zip(lines[1::2], lines[2::2]):
        p = req.split()
        seed, n = int(p[0]), int(p[1])
        T, top_k, top_p, base = float(p[2]), int(p[3]), float(p[4]), float(p[5])
        last_n, history_n, alo, ahi, dlo, dhi = (int(x) for x in p[6:12])
        stops = [int(x) for x in p[13:13 + int(p[12])]]
        prompt = [int(x) for x in prompt_line.split()[1:]]
        h = min(max(history_n, 0), len(prompt))
        history = prompt[len(prompt) - h:]
        g = MT64(seed)
        last = prompt[-1]
        produced = 0
        while True:
            if produced == n:
                out.append("end length")
                break
            logits = (((v * 7 + (last % embd) * 3) % 17) - 8).astype(np.float32) * np.float32(0.25)
            # A temperature or share that is not positive takes the top entry.
            if T > 0 and top_p > 0:
                d = distribution(logits, n_vocab, history, seed, T, top_k, top_p, base, last_n, alo, ahi, dlo, dhi,
                                 stops)
            else:
                d = distribution(logits, n_vocab, history, seed, 1.0, top_k, 1.0, base, last_n, alo, ahi, dlo, dhi,
                                 stops)[:1]
                d = [(d[0][0], 1.0)]
            u = (g.next() >> 11) * 2.0 ** -53
            tok = d[-1][0]
            for tid, pr in d:
                u -= pr
                if u < 0:
                    tok = tid
                    break
            if tok in stops:
                out.append("end stop %d" % tok)
                break
            out.append("tok %d %s" % (tok, piece(tok).hex()))
            history.append(tok)
            last = tok
            produced += 1
    with open(sys.argv[2], "w") as f:
        f.write("".join(line + "\n" for line in out))


main()
