# Forward passes of small transformer models written from their definitions,
# in float64, for the architecture graph tests. Weights come in a dict keyed by
# file tensor name, each array in NumPy order (a weight {a, b} is (b, a)).
import numpy as np


def rms_norm(x, w, eps):
    y = x / np.sqrt((x * x).mean(-1, keepdims=True) + eps)
    return y if w is None else y * w


def rope(x, pos, n_rot, base, neox):
    # x (T, H, D): the first n_rot dimensions of each head rotate.
    d = n_rot // 2
    inv = base ** (-np.arange(d) * 2.0 / n_rot)
    ang = pos[:, None] * inv[None, :]
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    y = x.copy()
    if neox:
        a, b = x[..., :d], x[..., d:n_rot]
        y[..., :d] = a * c - b * s
        y[..., d:n_rot] = a * s + b * c
    else:
        a, b = x[..., 0:n_rot:2], x[..., 1:n_rot:2]
        y[..., 0:n_rot:2] = a * c - b * s
        y[..., 1:n_rot:2] = a * s + b * c
    return y


def attention(q, k, v, causal):
    # q (T, H, D), k and v (T, G, D): query head h reads KV head h // (H / G).
    T, H, D = q.shape
    G = k.shape[1]
    out = np.zeros((T, H, v.shape[2]))
    for h in range(H):
        g = h // (H // G)
        s = q[:, h, :] @ k[:, g, :].T / np.sqrt(D)
        if causal:
            s = s + np.triu(np.full((T, T), -np.inf), 1)
        p = np.exp(s - s.max(-1, keepdims=True))
        p = p / p.sum(-1, keepdims=True)
        out[:, h, :] = p @ v[:, g, :]
    return out.reshape(T, -1)


def silu(x):
    return x / (1.0 + np.exp(-x))


def dense_decoder(W, tokens, n_layer, n_head, n_head_kv, hd, eps, base, qk_norm=False, neox=True):
    """Pre-norm decoder: RMS norms, rotary Q/K (optionally per-head RMS-normed),
    grouped-query causal attention, a SwiGLU block, tied or separate head, and
    the optional Q/K/V and output biases. Returns the logits (T, n_vocab)."""
    def get(name):
        return W.get(name)

    x = get('token_embd.weight')[tokens]
    T = len(tokens)
    pos = np.arange(T, dtype=np.float64)
    for il in range(n_layer):
        p = 'blk.%d.' % il
        h = rms_norm(x, get(p + 'attn_norm.weight'), eps)
        qkv = []
        for n in ('q', 'k', 'v'):
            t = h @ get(p + 'attn_%s.weight' % n).T
            b = get(p + 'attn_%s.bias' % n)
            qkv.append(t if b is None else t + b)
        q = qkv[0].reshape(T, n_head, hd)
        k = qkv[1].reshape(T, n_head_kv, hd)
        v = qkv[2].reshape(T, n_head_kv, hd)
        if qk_norm:
            q = rms_norm(q, get(p + 'attn_q_norm.weight'), eps)
            k = rms_norm(k, get(p + 'attn_k_norm.weight'), eps)
        q = rope(q, pos, hd, base, neox)
        k = rope(k, pos, hd, base, neox)
        a = attention(q, k, v, True) @ get(p + 'attn_output.weight').T
        x = x + a
        h = rms_norm(x, get(p + 'ffn_norm.weight'), eps)
        f = silu(h @ get(p + 'ffn_gate.weight').T) * (h @ get(p + 'ffn_up.weight').T)
        x = x + f @ get(p + 'ffn_down.weight').T
    h = rms_norm(x, get('output_norm.weight'), eps)
    head = get('output.weight')
    if head is None:
        head = get('token_embd.weight')
    logits = h @ head.T
    if get('output.bias') is not None:
        logits = logits + get('output.bias')
    return logits


def neo_bert(W, tokens, n_layer, n_head, n_head_kv, hd, eps, base):
    """Bidirectional encoder: RMS norms, fused QKV, rotary of adjacent pairs,
    a SwiGLU block over the two halves of one up projection, the final norm.
    Returns the hidden states (T, n_embd) and their mean (n_embd)."""
    x = W['token_embd.weight'][tokens]
    T = len(tokens)
    pos = np.arange(T, dtype=np.float64)
    nq, nkv = n_head * hd, n_head_kv * hd
    for il in range(n_layer):
        p = 'blk.%d.' % il
        h = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        qkv = h @ W[p + 'attn_qkv.weight'].T
        q = qkv[:, :nq].reshape(T, n_head, hd)
        k = qkv[:, nq:nq + nkv].reshape(T, n_head_kv, hd)
        v = qkv[:, nq + nkv:].reshape(T, n_head_kv, hd)
        q = rope(q, pos, hd, base, False)
        k = rope(k, pos, hd, base, False)
        x = x + attention(q, k, v, False) @ W[p + 'attn_output.weight'].T
        h = rms_norm(x, W[p + 'ffn_norm.weight'], eps)
        u = h @ W[p + 'ffn_up.weight'].T
        n = u.shape[1] // 2
        x = x + (silu(u[:, :n]) * u[:, n:]) @ W[p + 'ffn_down.weight'].T
    h = rms_norm(x, W['enc.output_norm.weight'], eps)
    return h, h.mean(0)
