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


def latent_attention(W, p, x, pos, H, dk, dv, r, kv_lat, scale, eps, base=10000.0):
    """Absorbed latent attention over one block: the query's position-free
    part taken into the latent space, one key head of latent plus rotary part,
    the value up-projection after the attention; output [T, n_embd]."""
    from archs_di_ref import attend
    from archs_ref import rope
    T = x.shape[0]
    qa = rms(x @ W[p + 'attn_q_a.weight'].T, W[p + 'attn_q_a_norm.weight'], eps)
    q = (qa @ W[p + 'attn_q_b.weight'].T).reshape(T, H, dk)
    c = x @ W[p + 'attn_kv_a_mqa.weight'].T
    kv = rms(c[:, :kv_lat], W[p + 'attn_kv_a_norm.weight'], eps)
    q_pe = rope(q[:, :, dk - r:], pos, r, base, False)
    k_pe = rope(c[:, None, kv_lat:], pos, r, base, False)
    q_abs = np.einsum('hln,thn->thl', W[p + 'attn_k_b.weight'], q[:, :, :dk - r])
    Q = np.concatenate([q_abs, q_pe], -1)
    K = np.concatenate([kv[:, None, :], k_pe], -1)
    # attend scales by 1/sqrt(D); pass the query pre-scaled so the product carries `scale`
    D = Q.shape[-1]
    lat = attend(Q * scale * np.sqrt(D), K, kv[:, None, :], 1.0 / np.sqrt(D)).reshape(T, H, kv_lat)
    o = np.einsum('hdl,thl->thd', W[p + 'attn_v_b.weight'], lat).reshape(T, H * dv)
    return o @ W[p + 'attn_output.weight'].T


def latent_ffn(W, p, c, k):
    from archs_di_ref import routed as routed_experts
    from archs_moe_ref import swiglu_ffn
    if p + 'ffn_gate_inp.weight' not in W:
        return swiglu_ffn(c, W[p + 'ffn_gate.weight'], W[p + 'ffn_up.weight'], W[p + 'ffn_down.weight'])
    return routed_experts(c, W, p, k, 1, True, 0.0) + swiglu_ffn(c, W[p + 'ffn_gate_shexp.weight'],
                                                                   W[p + 'ffn_up_shexp.weight'],
                                                                   W[p + 'ffn_down_shexp.weight'])


def hc_coeffs(W, p, half, X, eps, hc_eps, iters):
    """Read weights, write gates and mixing matrix of one half-layer from the
    streams X [T, hc, n]: P[t, i, j] takes source stream j into stream i."""
    from archs_moe_ref import sigmoid
    T, hc, n = X.shape
    fn, base, sc = (W[p + 'hc_%s_%s.weight' % (half, s)] for s in ('fn', 'base', 'scale'))
    flat = X.reshape(T, hc * n)
    m = (flat / np.sqrt((flat * flat).mean(-1, keepdims=True) + eps)) @ fn.T
    pre = sigmoid(m[:, :hc] * sc[0] + base[:hc]) + hc_eps
    post = 2.0 * sigmoid(m[:, hc:2 * hc] * sc[1] + base[hc:2 * hc])
    C = (m[:, 2 * hc:] * sc[2] + base[2 * hc:]).reshape(T, hc, hc)  # C[t, j, i]
    P = np.swapaxes(C, 1, 2)  # P[t, i, j]
    P = np.exp(P - P.max(1, keepdims=True))
    P = P / P.sum(1, keepdims=True) + hc_eps
    rows = lambda A: A / (A.sum(2, keepdims=True) + hc_eps)
    cols = lambda A: A / (A.sum(1, keepdims=True) + hc_eps)
    P = rows(P)
    for _ in range(iters - 1):
        P = rows(cols(P))
    return pre, post, P


def xing4_0(W, toks, n_layer, H, dk, dv, r, kv_lat, k, eps=1e-5, hc_eps=0.01, iters=3, hc=4):
    """The main graph on hc streams; returns (logits, h_nextn)."""
    x = W['token_embd.weight'][toks]
    T = len(toks)
    pos = np.arange(T, dtype=np.float64)
    scale = 1.0 / np.sqrt(dk)
    X = np.repeat(x[:, None, :], hc, 1)
    for il in range(n_layer):
        p = 'blk.%d.' % il
        pre, post, P = hc_coeffs(W, p, 'attn', X, eps, hc_eps, iters)
        a = latent_attention(W, p, rms((pre[:, :, None] * X).sum(1), W[p + 'attn_norm.weight'], eps), pos, H, dk,
                             dv, r, kv_lat, scale, eps)
        X = post[:, :, None] * a[:, None, :] + np.einsum('tij,tjn->tin', P, X)
        pre, post, P = hc_coeffs(W, p, 'ffn', X, eps, hc_eps, iters)
        f = latent_ffn(W, p, rms((pre[:, :, None] * X).sum(1), W[p + 'ffn_norm.weight'], eps), k)
        X = post[:, :, None] * f[:, None, :] + np.einsum('tij,tjn->tin', P, X)
    h = rms(X.mean(1), W['output_norm.weight'], eps)
    return h @ W['output.weight'].T, h


def xing4_0_mtp(W, toks, hs, il, H, dk, dv, r, kv_lat, k, eps=1e-5):
    """The single-stream NextN block il; returns (logits, h_nextn after the head norm)."""
    p = 'blk.%d.' % il
    pos = np.arange(len(toks), dtype=np.float64)
    e = rms(W.get(p + 'nextn.embed_tokens.weight', W['token_embd.weight'])[toks], W[p + 'nextn.enorm.weight'], eps)
    x0 = np.concatenate([e, rms(hs, W[p + 'nextn.hnorm.weight'], eps)], -1) @ W[p + 'nextn.eh_proj.weight'].T
    a = latent_attention(W, p, rms(x0, W[p + 'attn_norm.weight'], eps), pos, H, dk, dv, r, kv_lat,
                         1.0 / np.sqrt(dk), eps)
    res = a + x0
    y = latent_ffn(W, p, rms(res, W[p + 'ffn_norm.weight'], eps), k) + res
    h = rms(y, W.get(p + 'nextn.shared_head_norm.weight', W['output_norm.weight']), eps)
    return h @ W.get(p + 'nextn.shared_head_head.weight', W['output.weight']).T, h
