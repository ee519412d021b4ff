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
from generate_pieces import piece  # noqa: E402
from sampler_ref import generate  # noqa: E402


def main():
    lines = open(sys.argv[1]).read().splitlines()
    head = lines[0].split()
    n_vocab, embd = int(head[1]), int(head[3])
    v = np.arange(n_vocab)
    out = []
    for req, prompt_line in zip(lines[1::2], lines[2::2]):
        prompt = [int(x) for x in prompt_line.split()[1:]]
        row = lambda step, last: (((v * 7 + (last % embd) * 3) % 17) - 8).astype(np.float32) * np.float32(0.25)
        out += generate(row, n_vocab, req, prompt, piece)
    with open(sys.argv[2], "w") as f:
        f.write("".join(line + "\n" for line in out))


main()
