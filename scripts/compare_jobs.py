#!/usr/bin/python3
"""Compares two runs of the main job (for example the Linux workers and the
Windows workers under wine, on the same models and seeds):

    compare_jobs.py DIR_A DIR_B

The language-model worker's codes must be the same; the latents and the
samples must be the same bit for bit, or within TOLERANCE of the larger
peak. The two C runtimes' math functions (exp, sin, cos ...) may round
their last bit differently, and the eight solver steps carry such a
difference on; a fault in the protocol, the streams or the mapping makes
the codes or the samples differ outright."""

import os
import sys

import numpy as np

TOLERANCE = 1e-4


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: compare_jobs.py DIR_A DIR_B")
    a_dir, b_dir = sys.argv[1:]
    load = lambda d, name: np.load(os.path.join(d, name))
    codes_a, codes_b = load(a_dir, "codes.npy"), load(b_dir, "codes.npy")
    if codes_a.shape != codes_b.shape or not np.array_equal(codes_a, codes_b):
        sys.exit("the audio codes differ: %s against %s" % (codes_a.tolist(), codes_b.tolist()))
    for name in ("latents.npy", "audio.npy"):
        a, b = load(a_dir, name), load(b_dir, name)
        if a.shape != b.shape or a.dtype != b.dtype:
            sys.exit("%s: shape %s %s against %s %s" % (name, a.shape, a.dtype, b.shape, b.dtype))
        if not (np.all(np.isfinite(a)) and np.all(np.isfinite(b))):
            sys.exit("%s: values that are not finite" % name)
        if np.array_equal(a.view(np.uint32), b.view(np.uint32)):
            print("%s: the same bit for bit (%d values)" % (name, a.size))
            continue
        peak = max(float(np.max(np.abs(a))), float(np.max(np.abs(b))), 1e-30)
        worst = float(np.max(np.abs(a.astype(np.float64) - b.astype(np.float64)))) / peak
        differ = int(np.count_nonzero(a.view(np.uint32) != b.view(np.uint32)))
        print("%s: %d of %d values differ, largest difference %.3g of the peak" % (name, differ, a.size, worst))
        if worst > TOLERANCE:
            sys.exit("%s: differs beyond %g of the peak" % (name, TOLERANCE))


if __name__ == "__main__":
    main()
