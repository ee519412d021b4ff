"""Lightning attention from its definition: per head, a key-by-value state
that decays by exp(-slope * rate) each token and takes k v^T; the output of a
token is q times the state that includes the token itself."""
import numpy as np


def slopes(n):
    base = 2.0 ** (-(2.0 ** (-(np.log2(n) - 3.0))))
    return np.array([base ** (i + 1) for i in range(n)])


def lightning(q, k, v, state, decay):
    """q, k, v: [T, H, d]; state: [H, d_k, d_v]; decay: [H] per-token factors.
    Returns the outputs [T, H, d_v] and the final state."""
    s = state.copy()
    out = np.zeros(q.shape[:2] + (v.shape[2],))
    for t in range(q.shape[0]):
        for h in range(q.shape[1]):
            s[h] = decay[h] * s[h] + np.outer(k[t, h], v[t, h])
            out[t, h] = q[t, h] @ s[h]
    return out, s
