# NumPy forward passes of the Gemma family written from their definitions in
# float64. Weights come as a dict of arrays in NumPy order (outermost first):
# a matrix stored [in, out] is W[out, in].
import numpy as np

from archs_ref import gelu, rms_norm, rope


def softmax(x):
    e = np.exp(x - x.max(-1, keepdims=True))
    return e / e.sum(-1, keepdims=True)


def attend(q, k, v, scale, cap=0.0, window=0, causal=True, symmetric=False, seq=None):
    # q (T, H, D), k/v (T, G, D); a standard window shows key j to query i when
    # i - j < window, a symmetric one when |i - j| <= window // 2; seq keeps
    # the rows of different sequences apart.
    T, H, _ = q.shape
    G = k.shape[1]
    i, j = np.arange(T)[:, None], np.arange(T)[None, :]
    seen = (j <= i) if causal else np.ones((T, T), bool)
    if window:
        seen = seen & ((np.abs(i - j) <= window // 2) if symmetric else (i - j < window))
    if seq is not None:
        seen = seen & (seq[:, None] == seq[None, :])
    out = np.zeros((T, H, v.shape[2]))
    for h in range(H):
        g = h // (H // G)
        s = q[:, h] @ k[:, g].T * scale
        if cap:
            s = cap * np.tanh(s / cap)
        out[:, h] = softmax(np.where(seen, s, -np.inf)) @ v[:, g]
    return out.reshape(T, -1)


def geglu(x, W, p):
    return (gelu(x @ W[p + 'ffn_gate.weight'].T) * (x @ W[p + 'ffn_up.weight'].T)) @ W[p + 'ffn_down.weight'].T


def gemma2(W, toks, n_layer, H, G, eps, window, swa, q_scale, attn_cap, final_cap, qk_norm=False, base=10000.0,
           base_swa=10000.0):
    """The Gemma 2/3 layer: every row times sqrt(E), pre- and post-norms,
    per-head Q/K norms when qk_norm, Q times q_scale, capped scores on the
    sliding-window (swa[il]) and full layers; capped logits (T, V) over the
    token table."""
    emb = W['token_embd.weight']
    E = emb.shape[1]
    x = emb[toks] * np.sqrt(np.float32(E))
    T = len(toks)
    pos = np.arange(T, dtype=np.float64)
    for il in range(n_layer):
        p = 'blk.%d.' % il
        h = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        q = h @ W[p + 'attn_q.weight'].T
        D = q.shape[1] // H
        q = q.reshape(T, H, D)
        k = (h @ W[p + 'attn_k.weight'].T).reshape(T, G, D)
        v = (h @ W[p + 'attn_v.weight'].T).reshape(T, G, D)
        if qk_norm:
            q = rms_norm(q, W[p + 'attn_q_norm.weight'], eps)
            k = rms_norm(k, W[p + 'attn_k_norm.weight'], eps)
        b = base_swa if swa[il] else base
        q, k = rope(q, pos, D, b, True), rope(k, pos, D, b, True)
        a = attend(q, k, v, q_scale, attn_cap, window if swa[il] else 0) @ W[p + 'attn_output.weight'].T
        sa = rms_norm(a, W[p + 'post_attention_norm.weight'], eps) + x
        f = geglu(rms_norm(sa, W[p + 'ffn_norm.weight'], eps), W, p)
        x = rms_norm(f, W[p + 'post_ffw_norm.weight'], eps) + sa
    head = W.get('output.weight', emb)
    logits = rms_norm(x, W['output_norm.weight'], eps) @ head.T
    return final_cap * np.tanh(logits / final_cap) if final_cap else logits
