"""NumPy reference of the gated pooled-key indexer: per token the cells its
attention may see. Rows stored in a half-precision indexer cache are rounded
to float16 as the cache does (half)."""
import numpy as np

from archs_ref import layer_norm


def f16(a):
    return np.asarray(a).astype(np.float16).astype(np.float64)


def token_rows(W, X, eps, rnd=f16):
    """The stored key and gate of every token (N, c) each."""
    k = rnd(layer_norm(X @ W['attn_k'].T, W['k_norm'], W['k_norm_b'], eps))
    return k, rnd(X @ W['gate'].T)


def pooled_key(W, k, g, rnd=f16):
    """k, g: (kpool, c) of the pool's members in order; ape is (kpool, c)."""
    z = g + W['ape']
    w = np.exp(z - z.max(0, keepdims=True))
    w = w / w.sum(0, keepdims=True)
    return rnd((w * k).sum(0))


def select(W, X, QR, seq, rank, cell, c, H, kpool, top_k, tail, eps, n_pool=64, gap=1e-3, half=True):
    """Per token: the sorted selected cells and whether the choice of pools is
    a near tie (the reference cannot say which pool wins)."""
    N = X.shape[0]
    rnd = f16 if half else (lambda a: a)
    k, g = token_rows(W, X, eps, rnd)
    q = (QR @ W['attn_q_b'].T).reshape(N, H, c)
    wts = (X @ W['proj'].T) / np.sqrt(H * c)
    sel, amb = [], []
    for t in range(N):
        mine = sorted([u for u in range(N) if seq[u] == seq[t] and rank[u] <= rank[t]], key=lambda u: rank[u])
        r = rank[t]
        pools = [mine[p * kpool:(p + 1) * kpool] for p in range((r + 1) // kpool)]
        score = []
        for m in pools:
            pk = pooled_key(W, k[m], g[m], rnd)
            score.append(sum(wts[t, h] * max(q[t, h] @ pk, 0.0) for h in range(H)))
        n_top = min(top_k // kpool, n_pool)
        order = sorted(range(len(pools)), key=lambda p: -score[p])
        chosen = order[:n_top]
        tie = False
        if len(order) > n_top:
            a, b = score[order[n_top - 1]], score[order[n_top]]
            tie = a - b < gap * max(1.0, abs(a))
        cells = [cell[u] for p in chosen for u in pools[p]]
        if tail:
            M = (r + 1) % kpool
            cells += [cell[u] for u in mine[len(mine) - M:]]
        sel.append(sorted(cells))
        amb.append(tie)
    return sel, amb
