# NumPy forward passes of the mixture-of-experts and hybrid decoders, written
# from their definitions. Weights come as a dict of arrays in NumPy order
# (outermost first): a matrix stored [in, out] is W[out, in].
import numpy as np


def rms(x, w, eps):
    return x / np.sqrt((x * x).mean(-1, keepdims=True) + eps) * w


def silu(x):
    return x / (1.0 + np.exp(-x))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def softmax(x):
    e = np.exp(x - x.max(-1, keepdims=True))
    return e / e.sum(-1, keepdims=True)


def rope_neox(x, pos, n_rot, base):
    # x [T, H, D]; pairs (i, i + n_rot / 2) of the first n_rot values rotate
    half = n_rot // 2
    inv = base ** (-np.arange(half) * 2.0 / n_rot)
    ang = pos[:, None] * inv[None, :]
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    a, b = x[..., :half], x[..., half:n_rot]
    out = x.copy()
    out[..., :half] = a * c - b * s
    out[..., half:n_rot] = a * s + b * c
    return out


def causal_attn(q, k, v, scale):
    # q [T, H, D], k/v [T, G, D]: query head h reads KV head h // (H / G)
    T, H, _ = q.shape
    G = k.shape[1]
    out = np.zeros((T, H, v.shape[2]))
    mask = np.triu(np.full((T, T), -np.inf), 1)
    for h in range(H):
        g = h // (H // G)
        s = q[:, h, :] @ k[:, g, :].T * scale + mask
        out[:, h, :] = softmax(s) @ v[:, g, :]
    return out.reshape(T, -1)


def swiglu_ffn(x, gate, up, down):
    return (silu(x @ gate.T) * (x @ up.T)) @ down.T


def moe(x, W, p, k, norm_w):
    probs = softmax(x @ W[p + 'ffn_gate_inp.weight'].T)
    sel = np.argsort(-probs, axis=-1, kind='stable')[:, :k]
    w = np.take_along_axis(probs, sel, -1)
    if norm_w:
        w = w / w.sum(-1, keepdims=True)
    y = np.zeros_like(x)
    for t in range(x.shape[0]):
        for j in range(k):
            e = sel[t, j]
            y[t] += w[t, j] * swiglu_ffn(x[t], W[p + 'ffn_gate_exps.weight'][e], W[p + 'ffn_up_exps.weight'][e],
                                         W[p + 'ffn_down_exps.weight'][e])
    return y


def qwen_moe(W, toks, n_layer, H, G, k, eps, shexp, qk_norm, norm_w, base=10000.0):
    """qwen2moe (shexp, no Q/K norms, raw top-k weights) and qwen3moe
    (Q/K norms, weights normalised to sum 1); logits [T, V]."""
    x = W['token_embd.weight'][toks]
    T = len(toks)
    pos = np.arange(T, dtype=np.float64)
    for il in range(n_layer):
        p = 'blk.%d.' % il
        h = rms(x, W[p + 'attn_norm.weight'], eps)
        q = h @ W[p + 'attn_q.weight'].T + W.get(p + 'attn_q.bias', 0)
        kk = h @ W[p + 'attn_k.weight'].T + W.get(p + 'attn_k.bias', 0)
        v = h @ W[p + 'attn_v.weight'].T + W.get(p + 'attn_v.bias', 0)
        D = q.shape[1] // H
        q, kk, v = q.reshape(T, H, D), kk.reshape(T, G, D), v.reshape(T, G, D)
        if qk_norm:
            q = rms(q, W[p + 'attn_q_norm.weight'], eps)
            kk = rms(kk, W[p + 'attn_k_norm.weight'], eps)
        q, kk = rope_neox(q, pos, D, base), rope_neox(kk, pos, D, base)
        a = causal_attn(q, kk, v, 1.0 / np.sqrt(D)) @ W[p + 'attn_output.weight'].T
        ffn_inp = a + x
        h = rms(ffn_inp, W[p + 'ffn_norm.weight'], eps)
        y = moe(h, W, p, k, norm_w)
        if shexp:
            gate = sigmoid(h @ W[p + 'ffn_gate_inp_shexp.weight'])
            y = y + swiglu_ffn(h, W[p + 'ffn_gate_shexp.weight'], W[p + 'ffn_up_shexp.weight'],
                               W[p + 'ffn_down_shexp.weight']) * gate[:, None]
        x = ffn_inp + y
    x = rms(x, W['output_norm.weight'], eps)
    return x @ W['output.weight'].T
