"""Pearson's chi-square goodness of fit of observed token counts to expected
probabilities. Input lines: "probability count"; cells whose expected count is
below 5 are pooled into one. Prints the p-value."""
import sys

import numpy as np
from scipy import stats

rows = [line.split() for line in open(sys.argv[1]) if line.strip()]
p = np.array([float(r[0]) for r in rows])
n = np.array([int(r[1]) for r in rows])
total = n.sum()
if (n[p <= 0] > 0).any():  # a token the target can never produce
    print(0.0)
    sys.exit(0)
expected = p / p.sum() * total
small = expected < 5
obs = list(n[~small])
exp = list(expected[~small])
if small.any():
    obs.append(n[small].sum())
    exp.append(expected[small].sum())
obs = np.array(obs, dtype=float)
exp = np.array(exp)
exp *= obs.sum() / exp.sum()
if len(obs) < 2:
    print(1.0)
else:
    print(repr(stats.chisquare(obs, exp).pvalue))
