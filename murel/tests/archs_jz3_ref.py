# NumPy passes of the mixture-of-experts and next-token-prediction decoders
# from J to Z, written from their definitions. Weights come as a dict of
# arrays in NumPy order (outermost first): a matrix stored [in, out] is W[out, in].
import numpy as np

from archs_moe_ref import causal_attn, moe, rms, rope_neox, softmax


def full_attn(q, k, v, scale):
    # every token of the block attends to every other, before and after it
    T, H, _ = q.shape
    G = k.shape[1]
    out = np.zeros((T, H, v.shape[2]))
    for h in range(H):
        g = h // (H // G)
        out[:, h, :] = softmax(q[:, h, :] @ k[:, g, :].T * scale) @ v[:, g, :]
    return out.reshape(T, -1)


def qk_norm_moe_layer(W, p, x, pos, H, G, eps, k, norm_w, base, causal=True):
    """Pre-norm layer with per-head Q/K norms before the rotation and a routed
    SwiGLU block with softmax routing; returns the layer output."""
    T = x.shape[0]
    h = rms(x, W[p + 'attn_norm.weight'], eps)
    q = h @ W[p + 'attn_q.weight'].T
    kk = h @ W[p + 'attn_k.weight'].T
    v = h @ W[p + 'attn_v.weight'].T
    D = q.shape[1] // H
    q, kk, v = q.reshape(T, H, D), kk.reshape(T, G, D), v.reshape(T, G, D)
    q = rms(q, W[p + 'attn_q_norm.weight'], eps)
    kk = rms(kk, W[p + 'attn_k_norm.weight'], eps)
    q, kk = rope_neox(q, pos, D, base), rope_neox(kk, pos, D, base)
    attn = causal_attn if causal else full_attn
    a = attn(q, kk, v, 1.0 / np.sqrt(D)) @ W[p + 'attn_output.weight'].T
    ffn_inp = a + x
    y = moe(rms(ffn_inp, W[p + 'ffn_norm.weight'], eps), W, p, k, norm_w)
    return ffn_inp + y


def mellum_mtp(W, toks, hs, il, H, G, k, eps=1e-5, base=10000.0):
    """The NextN block il over tokens toks and the hidden rows hs [T, n_embd]
    they continue from, at positions 0..T-1; returns (logits, h_nextn)."""
    p = 'blk.%d.' % il
    e = rms(W['token_embd.weight'][toks], W[p + 'nextn.enorm.weight'], eps)
    hn = rms(hs, W[p + 'nextn.hnorm.weight'], eps)
    x = np.concatenate([e, hn], -1) @ W[p + 'nextn.eh_proj.weight'].T
    pos = np.arange(len(toks), dtype=np.float64)
    out = qk_norm_moe_layer(W, p, x, pos, H, G, eps, k, True, base)
    h = rms(out, W[p + 'nextn.shared_head_norm.weight'], eps)
    return h @ W['output.weight'].T, h


def llada_moe(W, toks, n_layer, H, G, k, eps=1e-5, base=10000.0):
    """llada-moe over one block: both-way attention, experts weighted by their
    raw softmax probabilities; logits [T, V]."""
    x = W['token_embd.weight'][toks]
    pos = np.arange(len(toks), dtype=np.float64)
    for il in range(n_layer):
        x = qk_norm_moe_layer(W, 'blk.%d.' % il, x, pos, H, G, eps, k, False, base, causal=False)
    return rms(x, W['output_norm.weight'], eps) @ W['output.weight'].T


def sink_attn(q, k, v, scale, sinks):
    # causal attention whose soft-max also counts one sink logit per head
    T, H, _ = q.shape
    G = k.shape[1]
    out = np.zeros((T, H, v.shape[2]))
    mask = np.triu(np.full((T, T), -np.inf), 1)
    for h in range(H):
        g = h // (H // G)
        s = q[:, h, :] @ k[:, g, :].T * scale + mask
        mx = np.maximum(s.max(-1, keepdims=True), sinks[h])
        e = np.exp(s - mx)
        out[:, h, :] = (e / (e.sum(-1, keepdims=True) + np.exp(sinks[h] - mx))) @ v[:, g, :]
    return out.reshape(T, -1)


def mimo2_mtp(W, toks, hs, il, H, G, D, vscale, eps=1e-5, base=10000.0):
    """The NextN layer il of mimo2 over tokens and the hidden rows they continue
    from; returns (logits, h_nextn) with h_nextn the block output before the head norm."""
    from archs_moe_ref import swiglu_ffn
    p = 'blk.%d.' % il
    T = len(toks)
    m = W.get(p + 'nextn.embed_tokens.weight', W['token_embd.weight'])[toks]
    a = rms(hs, W[p + 'nextn.hnorm.weight'], eps)
    b = rms(m, W[p + 'nextn.enorm.weight'], eps)
    v = np.concatenate([b, a], -1) @ W[p + 'nextn.eh_proj.weight'].T
    w = rms(v, W[p + 'attn_norm.weight'], eps)
    if p + 'attn_qkv.weight' in W:
        t = w @ W[p + 'attn_qkv.weight'].T
        q, k, vv = t[:, :H * D], t[:, H * D:(H + G) * D], t[:, (H + G) * D:]
    else:
        q, k, vv = (w @ W[p + n + '.weight'].T for n in ('attn_q', 'attn_k', 'attn_v'))
    pos = np.arange(T, dtype=np.float64)
    q = rope_neox(q.reshape(T, H, D), pos, D, base)
    k = rope_neox(k.reshape(T, G, D), pos, D, base)
    o = sink_attn(q, k, vv.reshape(T, G, D), 1.0 / np.sqrt(D), W[p + 'attn_sinks.weight'])
    o = (o @ W[p + 'attn_output.weight'].T) * vscale
    h = o + v
    r = h + swiglu_ffn(rms(h, W[p + 'ffn_norm.weight'], eps), W[p + 'ffn_gate.weight'], W[p + 'ffn_up.weight'],
                       W[p + 'ffn_down.weight'])
    norm = W.get(p + 'nextn.shared_head_norm.weight', W.get(p + 'layer_output_norm.weight', W['output_norm.weight']))
    head = W.get(p + 'nextn.shared_head_head.weight', W['output.weight'])
    return rms(r, norm, eps) @ head.T, r


def routed(x, W, p, k, norm_w, scale):
    """Sigmoid routing: selection on the probabilities plus the selection bias,
    weights from the probabilities alone."""
    from archs_moe_ref import sigmoid, swiglu_ffn
    probs = sigmoid(x @ W[p + 'ffn_gate_inp.weight'].T)
    sel = np.argsort(-(probs + W.get(p + 'exp_probs_b.bias', 0.0)), axis=-1, kind='stable')[:, :k]
    w = np.take_along_axis(probs, sel, -1)
    if norm_w:
        w = w / w.sum(-1, keepdims=True)
    if scale != 0.0:
        w = w * scale
    y = np.zeros_like(x)
    for t in range(x.shape[0]):
        for j in range(k):
            e = sel[t, j]
            y[t] += w[t, j] * swiglu_ffn(x[t], W[p + 'ffn_gate_exps.weight'][e], W[p + 'ffn_up_exps.weight'][e],
                                         W[p + 'ffn_down_exps.weight'][e])
    return y


def rope_neox_factors(x, pos, n_rot, base, factors=None):
    # as rope_neox, each frequency divided by its factor
    half = n_rot // 2
    inv = base ** (-np.arange(half) * 2.0 / n_rot)
    if factors is not None:
        inv = inv / factors[:half]
    ang = pos[:, None] * inv[None, :]
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    a, b = x[..., :half], x[..., half:n_rot]
    out = x.copy()
    out[..., :half] = a * c - b * s
    out[..., half:n_rot] = a * s + b * c
    return out


def step35_layer(W, p, x, pos, H, G, D, rot, base, window, k, norm_w, scale, eps, factors):
    from archs_di_ref import attend
    from archs_moe_ref import sigmoid, swiglu_ffn
    T = x.shape[0]
    h = rms(x, W[p + 'attn_norm.weight'], eps)
    q = (h @ W[p + 'attn_q.weight'].T).reshape(T, H, D)
    kk = (h @ W[p + 'attn_k.weight'].T).reshape(T, G, D)
    v = (h @ W[p + 'attn_v.weight'].T).reshape(T, G, D)
    if p + 'attn_q_norm.weight' in W:
        q = rms(q, W[p + 'attn_q_norm.weight'], eps)
        kk = rms(kk, W[p + 'attn_k_norm.weight'], eps)
    q = rope_neox_factors(q, pos, rot, base, factors)
    kk = rope_neox_factors(kk, pos, rot, base, factors)
    a = attend(q, kk, v, 1.0 / np.sqrt(D), window).reshape(T, H, D)
    if p + 'attn_gate.weight' in W:
        a = a * sigmoid(h @ W[p + 'attn_gate.weight'].T)[:, :, None]
    ffn_inp = a.reshape(T, H * D) @ W[p + 'attn_output.weight'].T + x
    c = rms(ffn_inp, W[p + 'ffn_norm.weight'], eps)
    if p + 'ffn_gate_inp.weight' in W:
        y = routed(c, W, p, k, norm_w, scale) + swiglu_ffn(c, W[p + 'ffn_gate_shexp.weight'],
                                                           W[p + 'ffn_up_shexp.weight'], W[p + 'ffn_down_shexp.weight'])
    else:
        y = swiglu_ffn(c, W[p + 'ffn_gate.weight'], W[p + 'ffn_up.weight'], W[p + 'ffn_down.weight'])
    return y + ffn_inp


def step35(W, toks, swa, H, G, D, n_rot, window, k, norm_w, scale, eps=1e-5, base=10000.0, base_swa=10000.0):
    """The main graph: logits and the final hidden rows (h_nextn, before the
    norm). Full layers rotate n_rot / 2 values with the frequency factors,
    sliding-window layers n_rot values without them."""
    x = W['token_embd.weight'][toks]
    pos = np.arange(len(toks), dtype=np.float64)
    factors = W.get('rope_freqs.weight')
    for il, s in enumerate(swa):
        x = step35_layer(W, 'blk.%d.' % il, x, pos, H, G, D, n_rot if s else n_rot // 2, base_swa if s else base,
                         window if s else 0, k, norm_w, scale, eps, None if s else factors)
    return rms(x, W['output_norm.weight'], eps) @ W['output.weight'].T, x


def step35_mtp(W, toks, hs, il, H, G, D, n_rot, k, norm_w, scale, eps=1e-5, base=10000.0):
    """The NextN block il (a full-attention layer) over tokens and the hidden
    rows they continue from; returns (logits, h_nextn before the head norm)."""
    p = 'blk.%d.' % il
    e = rms(W.get(p + 'nextn.embed_tokens.weight', W['token_embd.weight'])[toks], W[p + 'nextn.enorm.weight'], eps)
    hn = rms(hs, W[p + 'nextn.hnorm.weight'], eps)
    x0 = np.concatenate([e, hn], -1) @ W[p + 'nextn.eh_proj.weight'].T
    pos = np.arange(len(toks), dtype=np.float64)
    y = step35_layer(W, p, x0, pos, H, G, D, n_rot // 2, base, 0, k, norm_w, scale, eps, W.get('rope_freqs.weight'))
    norm = W.get(p + 'nextn.shared_head_norm.weight', W['output_norm.weight'])
    head = W.get(p + 'nextn.shared_head_head.weight', W['output.weight'])
    return rms(y, norm, eps) @ head.T, y


def kolibri1(W, toks, swa, H, G, D, window, k, norm_w, eps=1e-5, base=10000.0):
    """kolibri1: sliding-window layers (the only rotated ones) over `window`
    positions, post-norms on both halves, experts chosen on the biased logits
    and weighted by the softmax of the plain ones, one shared expert; logits."""
    from archs_di_ref import attend
    from archs_moe_ref import swiglu_ffn
    x = W['token_embd.weight'][toks]
    T = len(toks)
    pos = np.arange(T, dtype=np.float64)
    for il, s in enumerate(swa):
        p = 'blk.%d.' % il
        h = rms(x, W[p + 'attn_norm.weight'], eps)
        q = rms((h @ W[p + 'attn_q.weight'].T).reshape(T, H, D), W[p + 'attn_q_norm.weight'], eps)
        kk = rms((h @ W[p + 'attn_k.weight'].T).reshape(T, G, D), W[p + 'attn_k_norm.weight'], eps)
        v = (h @ W[p + 'attn_v.weight'].T).reshape(T, G, D)
        if s:
            q, kk = rope_neox(q, pos, D, base), rope_neox(kk, pos, D, base)
        a = attend(q, kk, v, 1.0 / np.sqrt(D), window if s else 0).reshape(T, -1) @ W[p + 'attn_output.weight'].T
        ffn_inp = rms(a, W[p + 'post_attention_norm.weight'], eps) + x
        c = rms(ffn_inp, W[p + 'ffn_norm.weight'], eps)
        logits = c @ W[p + 'ffn_gate_inp.weight'].T
        sel = np.argsort(-(logits + W[p + 'exp_probs_b.bias']), axis=-1, kind='stable')[:, :k]
        w = np.take_along_axis(softmax(logits), sel, -1)
        if norm_w:
            w = w / w.sum(-1, keepdims=True)
        y = np.zeros_like(c)
        for t in range(T):
            for j in range(k):
                e = sel[t, j]
                y[t] += w[t, j] * swiglu_ffn(c[t], W[p + 'ffn_gate_exps.weight'][e], W[p + 'ffn_up_exps.weight'][e],
                                             W[p + 'ffn_down_exps.weight'][e])
        y = y + swiglu_ffn(c, W[p + 'ffn_gate_shexp.weight'], W[p + 'ffn_up_shexp.weight'],
                           W[p + 'ffn_down_shexp.weight'])
        x = rms(y, W[p + 'post_ffw_norm.weight'], eps) + ffn_inp
    return rms(x, W['output_norm.weight'], eps) @ W['output.weight'].T
