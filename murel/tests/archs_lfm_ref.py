# NumPy forward passes of the short-convolution decoders and the decision
# model, written from their definitions in float64. Weights come as a dict
# keyed by file tensor name, each array in NumPy order (a weight {a, b} is (b, a)).
import math

import numpy as np

from archs_ref import layer_norm, rms_norm, rope, silu


def gelu_erf(x):
    return 0.5 * x * (1.0 + np.vectorize(math.erf)(x / math.sqrt(2.0)))


def attend(q, k, v, allowed):
    # q (T, H, D), k and v (T, G, D); allowed (T, T) boolean, query by key.
    T, H, D = q.shape
    G = k.shape[1]
    out = np.zeros((T, H, v.shape[2]))
    bias = np.where(allowed, 0.0, -np.inf)
    for h in range(H):
        g = h // (H // G)
        s = q[:, h, :] @ k[:, g, :].T / np.sqrt(D) + bias
        p = np.exp(s - s.max(-1, keepdims=True))
        out[:, h, :] = (p / p.sum(-1, keepdims=True)) @ v[:, g, :]
    return out.reshape(T, -1)


def causal_conv(W, p, h, L, centred=False):
    # The gated short convolution of one sequence from a zero state: output t
    # combines the gated inputs t - L + 1 .. t, or t - (L-1)/2 .. t + (L-1)/2
    # in the centred form (zeros past either end).
    bcx = h @ W[p + 'shortconv.in_proj.weight'].T
    n = bcx.shape[1] // 3
    B, C, x = bcx[:, :n], bcx[:, n:2 * n], bcx[:, 2 * n:]
    if centred:
        t = (L - 1) // 2
        bx = np.vstack([np.zeros((t, n)), B * x, np.zeros((t, n))])
    else:
        bx = np.vstack([np.zeros((L - 1, n)), B * x])
    w = W[p + 'shortconv.conv.weight']  # (n, L)
    conv = np.zeros_like(C)
    for t in range(C.shape[0]):
        conv[t] = (w * bx[t:t + L].T).sum(-1)
    return (C * conv) @ W[p + 'shortconv.out_proj.weight'].T


def swiglu(W, p, h):
    return (silu(h @ W[p + 'ffn_gate.weight'].T) * (h @ W[p + 'ffn_up.weight'].T)) @ W[p + 'ffn_down.weight'].T


def sigmoid_experts(W, p, h, n_used):
    # Sigmoid probabilities, chosen with the selection bias, weights renormalised.
    probs = 1.0 / (1.0 + np.exp(-(h @ W[p + 'ffn_gate_inp.weight'].T)))
    sel = np.argsort(-(probs + W[p + 'exp_probs_b.bias']), axis=-1, kind='stable')[:, :n_used]
    y = np.zeros_like(h)
    for t in range(h.shape[0]):
        w = probs[t, sel[t]]
        w = w / max(w.sum(), 2.0 ** -14)
        for e, we in zip(sel[t], w):
            g = W[p + 'ffn_gate_exps.weight'][e] @ h[t]
            u = W[p + 'ffn_up_exps.weight'][e] @ h[t]
            y[t] += we * (W[p + 'ffn_down_exps.weight'][e] @ (silu(g) * u))
    return y


def lfm2(W, toks, n_layer=3, L=3, H=4, G=2, D=8, eps=1e-5, base=10000.0, n_swa=0, n_used=0, causal=True):
    """lfm2 and lfm2moe over one sequence: convolution layers where the file
    has a kernel, else attention with Q/K head norms and NeoX rotation
    (optionally windowed); experts where the layer has a router. Not causal:
    centred convolutions and attention over the whole sequence."""
    x = W['token_embd.weight'][toks]
    T = len(toks)
    pos = np.arange(T, dtype=np.float64)
    i, j = np.arange(T)[:, None], np.arange(T)[None, :]
    allowed = ((j <= i) if causal else np.ones((T, T), dtype=bool)) & ((i - j < n_swa) if n_swa else True)
    for il in range(n_layer):
        p = 'blk.%d.' % il
        h = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        if p + 'shortconv.conv.weight' in W:
            cur = causal_conv(W, p, h, L, not causal)
        else:
            q = rms_norm((h @ W[p + 'attn_q.weight'].T).reshape(T, H, D), W[p + 'attn_q_norm.weight'], eps)
            k = rms_norm((h @ W[p + 'attn_k.weight'].T).reshape(T, G, D), W[p + 'attn_k_norm.weight'], eps)
            v = (h @ W[p + 'attn_v.weight'].T).reshape(T, G, D)
            q, k = rope(q, pos, D, base, True), rope(k, pos, D, base, True)
            cur = attend(q, k, v, allowed) @ W[p + 'attn_output.weight'].T
        hh = x + cur
        f = rms_norm(hh, W[p + 'ffn_norm.weight'], eps)
        x = hh + (sigmoid_experts(W, p, f, n_used) if p + 'ffn_gate_inp.weight' in W else swiglu(W, p, f))
    return rms_norm(x, W['token_embd_norm.weight'], eps) @ W['output.weight'].T


def lfm2_decision(W, X, seq, pos, media, rows, H=4, G=2, D=8, eps=1e-5, ln_eps=1e-5, base=10000.0):
    """The decision model over input rows X (T, n) of sequences seq at
    positions pos, media flagging embedding rows: the bidirectional trunk of
    layers 0 (convolution) and 1 (attention), then three passes of decision
    block 2 and the classifier; the scores (len(rows), 3) of the output rows."""
    T, n = X.shape
    seq, pos, media = np.asarray(seq), np.asarray(pos), np.asarray(media, dtype=bool)
    same = seq[:, None] == seq[None, :]
    mixed = same & ~(media[:, None] & ~media[None, :])
    isolated = same & (media[:, None] == media[None, :])
    cont = (seq[:-1] == seq[1:]) & (pos[:-1] + 1 == pos[1:])
    prev = np.zeros(T)
    prev[1:] = cont
    nxt = np.zeros(T)
    nxt[:-1] = cont & (~media[:-1] | media[1:])
    x = X
    fpos = pos.astype(np.float64)
    for il in range(2):
        p = 'blk.%d.' % il
        h = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        if il == 0:
            bcx = h @ W[p + 'shortconv.in_proj.weight'].T
            B, C, xx = bcx[:, :n], bcx[:, n:2 * n], bcx[:, 2 * n:]
            bx = B * xx
            w = W[p + 'shortconv.conv.weight']
            before = np.vstack([np.zeros((1, n)), bx[:-1]])
            after = np.vstack([bx[1:], np.zeros((1, n))])
            conv = bx * w[:, 1] + before * w[:, 0] * prev[:, None] + after * w[:, 2] * nxt[:, None]
            cur = (C * conv) @ W[p + 'shortconv.out_proj.weight'].T
        else:
            q = rms_norm((h @ W[p + 'attn_q.weight'].T).reshape(T, H, D), W[p + 'attn_q_norm.weight'], eps)
            k = rms_norm((h @ W[p + 'attn_k.weight'].T).reshape(T, G, D), W[p + 'attn_k_norm.weight'], eps)
            v = (h @ W[p + 'attn_v.weight'].T).reshape(T, G, D)
            q, k = rope(q, fpos, D, base, True), rope(k, fpos, D, base, True)
            cur = attend(q, k, v, mixed) @ W[p + 'attn_output.weight'].T
        r = cur + x
        x = r + swiglu(W, p, rms_norm(r, W[p + 'ffn_norm.weight'], eps))
    enc = rms_norm(x, W['token_embd_norm.weight'], eps)
    p = 'blk.2.'
    out = []
    for qt in range(3):
        s = enc + W['token_types.weight'][qt]
        a = layer_norm(s, W[p + 'attn_norm.weight'], W[p + 'attn_norm.bias'], ln_eps)
        qkv = a @ W[p + 'attn_qkv.weight'].T + W[p + 'attn_qkv.bias']
        q, k, v = (qkv[:, c * n:(c + 1) * n].reshape(T, H, D) for c in range(3))
        o = attend(q, k, v, isolated) @ W[p + 'attn_output.weight'].T + W[p + 'attn_output.bias']
        f = (o + s)[rows]
        g = layer_norm(f, W[p + 'ffn_norm.weight'], W[p + 'ffn_norm.bias'], ln_eps)
        s = np.maximum(g @ W[p + 'ffn_up.weight'].T + W[p + 'ffn_up.bias'], 0.0) @ W[p + 'ffn_down.weight'].T \
            + W[p + 'ffn_down.bias'] + f
        z = layer_norm(s, W['cls.norm.weight'], W['cls.norm.bias'], ln_eps)
        z = gelu_erf(z @ W['cls.weight'].T + W['cls.bias'])
        out.append(z @ W['cls.output.weight'].T + W['cls.output.bias'])
    return np.hstack(out)


def rope_factors(x, pos, n_rot, base, factors):
    # NeoX rotation whose frequencies are divided by the per-pair factors.
    d = n_rot // 2
    inv = base ** (-np.arange(d) * 2.0 / n_rot) / factors
    ang = pos[:, None] * inv[None, :]
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    y = x.copy()
    a, b = x[..., :d], x[..., d:n_rot]
    y[..., :d] = a * c - b * s
    y[..., d:n_rot] = a * s + b * c
    return y


def lfm3(W, toks, n_layer=3, L=3, H=4, G=2, D=8, eps=1e-5, base=10000.0, base_swa=5000.0, n_swa=3, swa=(0, 1, 0),
         causal=True):
    """lfm3 over one sequence: convolution layers (causal within the
    sequence), attention with head norms, NeoX rotation (window layers with
    their own base, full layers with the frequency factors) and a sigmoid gate
    a head; post-norms after both blocks. Not causal: full layers see the
    whole sequence, window layers keep their causal window."""
    x = W['token_embd.weight'][toks]
    T = len(toks)
    pos = np.arange(T, dtype=np.float64)
    i, j = np.arange(T)[:, None], np.arange(T)[None, :]
    for il in range(n_layer):
        p = 'blk.%d.' % il
        h = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        if p + 'shortconv.conv.weight' in W:
            cur = causal_conv(W, p, h, L)
        else:
            q = rms_norm((h @ W[p + 'attn_q.weight'].T).reshape(T, H, D), W[p + 'attn_q_norm.weight'], eps)
            k = rms_norm((h @ W[p + 'attn_k.weight'].T).reshape(T, G, D), W[p + 'attn_k_norm.weight'], eps)
            v = (h @ W[p + 'attn_v.weight'].T).reshape(T, G, D)
            if swa[il]:
                q, k = rope(q, pos, D, base_swa, True), rope(k, pos, D, base_swa, True)
                allowed = (j <= i) & (i - j < n_swa)
            else:
                f = W['rope_freqs.weight']
                q, k = rope_factors(q, pos, D, base, f), rope_factors(k, pos, D, base, f)
                allowed = (j <= i) if causal else np.ones((T, T), dtype=bool)
            a = attend(q, k, v, allowed).reshape(T, H, D)
            g = 1.0 / (1.0 + np.exp(-(h @ W[p + 'attn_gate.weight'].T)))
            cur = (a * g[:, :, None]).reshape(T, H * D) @ W[p + 'attn_output.weight'].T
        if p + 'post_attention_norm.weight' in W:
            cur = rms_norm(cur, W[p + 'post_attention_norm.weight'], eps)
        hh = cur + x
        f = swiglu(W, p, rms_norm(hh, W[p + 'ffn_norm.weight'], eps))
        if p + 'post_ffw_norm.weight' in W:
            f = rms_norm(f, W[p + 'post_ffw_norm.weight'], eps)
        x = f + hh
    return rms_norm(x, W['output_norm.weight'], eps) @ W['output.weight'].T
