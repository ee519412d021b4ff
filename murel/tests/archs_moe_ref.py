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


def softplus(x):
    return np.where(x > 20.0, x, np.log1p(np.exp(np.minimum(x, 20.0))))


def plamo2_mamba(h, W, p, d_conv, n_heads, d_state):
    T = h.shape[0]
    zx = h @ W[p + 'ssm_in.weight'].T
    d_inner = zx.shape[1] // 2
    hd = d_inner // n_heads
    zx = zx.reshape(T, n_heads, 2 * hd)
    z, x = zx[..., :hd].reshape(T, d_inner), zx[..., hd:].reshape(T, d_inner)
    conv_x = np.concatenate([np.zeros((d_conv - 1, d_inner)), x], 0)
    w = W[p + 'ssm_conv1d.weight']  # [d_inner, d_conv]
    x = np.stack([(conv_x[t:t + d_conv] * w.T).sum(0) for t in range(T)])
    x = silu(x)
    bcdt = x @ W[p + 'ssm_x.weight'].T
    B = rms(bcdt[:, :d_state], W[p + 'ssm_b_norm'], EPS)
    C = rms(bcdt[:, d_state:2 * d_state], W[p + 'ssm_c_norm'], EPS)
    dt = rms(bcdt[:, 2 * d_state:], W[p + 'ssm_dt_norm'], EPS)
    dt = softplus(dt @ W[p + 'ssm_dt.weight'].T + W[p + 'ssm_dt.bias'])
    A, D = W[p + 'ssm_a'], W[p + 'ssm_d']
    xh = x.reshape(T, n_heads, hd)
    s = np.zeros((n_heads, hd, d_state))
    y = np.zeros((T, n_heads, hd))
    for t in range(T):
        for hh in range(n_heads):
            s[hh] = s[hh] * np.exp(dt[t, hh] * A[hh]) + np.outer(xh[t, hh] * dt[t, hh], B[t])
            y[t, hh] = s[hh] @ C[t]
    y = y + xh * D[None, :, None]
    y = silu(z) * y.reshape(T, d_inner)
    return y @ W[p + 'ssm_out.weight'].T


EPS = 1e-6


def plamo2(W, toks, n_layer, H, kv_heads, hk, d_conv, n_heads, d_state, eps, base=10000.0):
    """The hybrid: a layer with 0 KV heads is a state-space layer; logits [T, V]."""
    global EPS
    EPS = eps
    x = W['token_embd.weight'][toks]
    T = len(toks)
    pos = np.arange(T, dtype=np.float64)
    for il in range(n_layer):
        p = 'blk.%d.' % il
        h = rms(x, W[p + 'attn_norm.weight'], eps)
        if kv_heads[il] == 0:
            a = plamo2_mamba(h, W, p, d_conv, n_heads, d_state)
        else:
            G = kv_heads[il]
            qkv = h @ W[p + 'attn_qkv.weight'].T
            q = qkv[:, :H * hk].reshape(T, H, hk)
            k = qkv[:, H * hk:(H + G) * hk].reshape(T, G, hk)
            v = qkv[:, (H + G) * hk:].reshape(T, G, -1)
            q = rope_neox(rms(q, W[p + 'attn_q_norm.weight'], eps), pos, hk, base)
            k = rope_neox(rms(k, W[p + 'attn_k_norm.weight'], eps), pos, hk, base)
            a = causal_attn(q, k, v, 1.0 / np.sqrt(v.shape[2])) @ W[p + 'attn_output.weight'].T
        a = rms(a, W[p + 'post_attention_norm'], eps)
        resid = a + x
        f = rms(resid, W[p + 'ffn_norm.weight'], eps) @ W[p + 'ffn_up.weight'].T
        n_ff = f.shape[1] // 2
        f = (silu(f[:, :n_ff]) * f[:, n_ff:]) @ W[p + 'ffn_down.weight'].T
        x = rms(f, W[p + 'post_ffw_norm'], eps) + resid
    x = rms(x, W['output_norm.weight'], eps)
    return x @ W['output.weight'].T


def sink_attn(q, k, v, scale, sinks, window):
    # causal attention whose softmax also holds one learned logit per head;
    # with a window, token i sees tokens j with i - j < window
    T, H, _ = q.shape
    G = k.shape[1]
    i, j = np.arange(T)[:, None], np.arange(T)[None, :]
    visible = (j <= i) & ((i - j < window) if window else True)
    out = np.zeros((T, H, v.shape[2]))
    for h in range(H):
        g = h // (H // G)
        s = np.where(visible, q[:, h, :] @ k[:, g, :].T * scale, -np.inf)
        m = np.maximum(s.max(-1, keepdims=True), sinks[h])
        e = np.exp(s - m)
        p = e / (e.sum(-1, keepdims=True) + np.exp(sinks[h] - m))
        out[:, h, :] = p @ v[:, g, :]
    return out.reshape(T, -1)


def swiglu_oai(g, u, alpha=1.702, limit=7.0):
    g = np.minimum(g, limit)
    u = np.clip(u, -limit, limit)
    return g * sigmoid(alpha * g) * (u + 1.0)


def gpt_oss(W, toks, n_layer, H, G, k, window, eps, base=10000.0):
    """Even layers windowed, odd layers full; softmax over the chosen router logits."""
    x = W['token_embd.weight'][toks]
    T = len(toks)
    pos = np.arange(T, dtype=np.float64)
    for il in range(n_layer):
        p = 'blk.%d.' % il
        h = rms(x, W[p + 'attn_norm.weight'], eps)
        q = h @ W[p + 'attn_q.weight'].T + W[p + 'attn_q.bias']
        kk = h @ W[p + 'attn_k.weight'].T + W[p + 'attn_k.bias']
        v = h @ W[p + 'attn_v.weight'].T + W[p + 'attn_v.bias']
        D = q.shape[1] // H
        q, kk, v = q.reshape(T, H, D), kk.reshape(T, G, D), v.reshape(T, G, D)
        q, kk = rope_neox(q, pos, D, base), rope_neox(kk, pos, D, base)
        a = sink_attn(q, kk, v, 1.0 / np.sqrt(D), W[p + 'attn_sinks.weight'], window if il % 2 == 0 else 0)
        a = a @ W[p + 'attn_output.weight'].T + W[p + 'attn_output.bias']
        ffn_inp = a + x
        h = rms(ffn_inp, W[p + 'post_attention_norm.weight'], eps)
        logits = h @ W[p + 'ffn_gate_inp.weight'].T + W[p + 'ffn_gate_inp.bias']
        sel = np.argsort(-logits, axis=-1, kind='stable')[:, :k]
        w = softmax(np.take_along_axis(logits, sel, -1))
        y = np.zeros_like(h)
        for t in range(T):
            for j in range(k):
                e = sel[t, j]
                g = W[p + 'ffn_gate_exps.weight'][e] @ h[t] + W[p + 'ffn_gate_exps.bias'][e]
                u = W[p + 'ffn_up_exps.weight'][e] @ h[t] + W[p + 'ffn_up_exps.bias'][e]
                y[t] += w[t, j] * (W[p + 'ffn_down_exps.weight'][e] @ swiglu_oai(g, u) + W[p + 'ffn_down_exps.bias'][e])
        x = ffn_inp + y
    x = rms(x, W['output_norm.weight'], eps)
    return x @ W['output.weight'].T


def rope_norm(x, pos, n_rot, base):
    # x [T, H, n_rot]: adjacent pairs (2i, 2i + 1) rotate
    inv = base ** (-np.arange(n_rot // 2) * 2.0 / n_rot)
    ang = pos[:, None] * inv[None, :]
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    a, b = x[..., 0::2], x[..., 1::2]
    out = np.empty_like(x)
    out[..., 0::2] = a * c - b * s
    out[..., 1::2] = a * s + b * c
    return out


def plm(W, toks, n_layer, H, hk, n_rot, r, eps, base=10000.0):
    """Latent key/value attention: the tail n_rot values of each query head rotate,
    one rotary key part per token serves every head; head tied to the embedding."""
    x = W['token_embd.weight'][toks]
    T = len(toks)
    pos = np.arange(T, dtype=np.float64)
    nope = hk - n_rot
    for il in range(n_layer):
        p = 'blk.%d.' % il
        h = rms(x, W[p + 'attn_norm.weight'], eps)
        q = (h @ W[p + 'attn_q.weight'].T).reshape(T, H, hk)
        kv_pe = h @ W[p + 'attn_kv_a_mqa.weight'].T
        kv_c = rms(kv_pe[:, :r], W[p + 'attn_kv_a_norm.weight'], eps)
        k_pe = rope_norm(kv_pe[:, None, r:], pos, n_rot, base)
        kv = (kv_c @ W[p + 'attn_kv_b.weight'].T).reshape(T, H, -1)
        k = np.concatenate([kv[..., :nope], np.repeat(k_pe, H, axis=1)], -1)
        v = kv[..., nope:]
        q = np.concatenate([q[..., :nope], rope_norm(q[..., nope:], pos, n_rot, base)], -1)
        a = causal_attn(q, k, v, 1.0 / np.sqrt(hk)) @ W[p + 'attn_output.weight'].T
        ffn_inp = a + x
        f = np.maximum(rms(ffn_inp, W[p + 'ffn_norm.weight'], eps) @ W[p + 'ffn_up.weight'].T, 0.0) ** 2
        x = ffn_inp + f @ W[p + 'ffn_down.weight'].T
    x = rms(x, W['output_norm.weight'], eps)
    return x @ W['token_embd.weight'].T
