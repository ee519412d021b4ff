# Reference of the worker's target-only generation over logits the test
# computed with the inference library along the worker's own tokens.
#   looped_ref.py CASE_FILE OUT_FILE
# CASE_FILE: "n_vocab N", then per request a line of its fields (as in
# generate_ref.py), a line "prompt ids...", a line "rows K" and K lines of
# logits, the row after each produced token's predecessor. OUT_FILE gets the
# reply lines of every request.
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from generate_pieces import piece  # noqa: E402
from sampler_ref import generate  # noqa: E402


def main():
    lines = open(sys.argv[1]).read().splitlines()
    n_vocab = int(lines[0].split()[1])
    i, out = 1, []
    while i < len(lines):
        req, prompt = lines[i], [int(x) for x in lines[i + 1].split()[1:]]
        k = int(lines[i + 2].split()[1])
        rows = [np.array([float(x) for x in line.split()], dtype=np.float32) for line in lines[i + 3:i + 3 + k]]
        i += 3 + k

        def row(step, last):
            if step >= len(rows):
                sys.exit("the worker produced fewer tokens than the reference asks for")
            return rows[step]

        out += generate(row, n_vocab, req, prompt, piece)
    with open(sys.argv[2], "w") as f:
        f.write("".join(line + "\n" for line in out))


main()
