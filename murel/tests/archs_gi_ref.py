# NumPy forward passes of the Granite, grok and grovemoe decoders, written
# from their definitions in float64. Weights come as a dict keyed by file
# tensor name, each array in NumPy order (a weight {a, b} is (b, a)).
import numpy as np

from archs_ref import gelu, rms_norm, rope, silu


def softmax(x):
    e = np.exp(x - x.max(-1, keepdims=True))
    return e / e.sum(-1, keepdims=True)


def attend(q, k, v, scale, cap=0.0, out_scale=1.0):
    # q (T, H, D), k and v (T, G, D), causal. cap > 0: the scores are
    # cap * tanh(q.k * out_scale / cap), else q.k * scale.
    T, H, _ = q.shape
    G = k.shape[1]
    out = np.zeros((T, H, v.shape[2]))
    mask = np.triu(np.full((T, T), -np.inf), 1)
    for h in range(H):
        g = h // (H // G)
        s = q[:, h, :] @ k[:, g, :].T
        s = cap * np.tanh(s * out_scale / cap) if cap > 0 else s * scale
        out[:, h, :] = softmax(s + mask) @ v[:, g, :]
    return out.reshape(T, -1)


def qkv(W, p, h, H, G, D):
    T = h.shape[0]
    q = h @ W[p + 'attn_q.weight'].T
    k = h @ W[p + 'attn_k.weight'].T
    v = h @ W[p + 'attn_v.weight'].T
    return q.reshape(T, H, D), k.reshape(T, G, D), v.reshape(T, G, D)


def route(probs, n_used, select=None):
    # The n_used experts of highest selection score and their probabilities.
    sel = np.argsort(-(probs if select is None else select), axis=-1, kind='stable')[:, :n_used]
    return sel, np.take_along_axis(probs, sel, -1)


def experts(W, p, h, sel, w, act, kind='exps'):
    y = np.zeros_like(h)
    for t in range(h.shape[0]):
        for e, we in zip(sel[t], w[t]):
            g = W[p + 'ffn_gate_' + kind + '.weight'][e] @ h[t]
            u = W[p + 'ffn_up_' + kind + '.weight'][e] @ h[t]
            y[t] += we * (W[p + 'ffn_down_' + kind + '.weight'][e] @ (act(g) * u))
    return y


def granite(W, toks, n_layer, H, G, D, eps, base, emb=0.0, res=0.0, attn=0.0, logit=1.0, n_used=0, rope_on=True):
    """Granite: scales of 0 are unset (attention falls back to 1/sqrt(D));
    dense SwiGLU or softmax-routed experts with normalised weights and an
    optional shared expert; the logits divided by the logit scale."""
    x = W['token_embd.weight'][toks]
    if emb != 0.0:
        x = x * emb
    T = len(toks)
    pos = np.arange(T, dtype=np.float64)
    kq = attn if attn != 0.0 else 1.0 / np.sqrt(D)
    for il in range(n_layer):
        p = 'blk.%d.' % il
        h = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        q, k, v = qkv(W, p, h, H, G, D)
        if rope_on:
            q, k = rope(q, pos, D, base, False), rope(k, pos, D, base, False)
        a = attend(q, k, v, kq) @ W[p + 'attn_output.weight'].T
        if res != 0.0:
            a = a * res
        f_in = a + x
        h = rms_norm(f_in, W[p + 'ffn_norm.weight'], eps)
        if n_used:
            sel, w = route(softmax(h @ W[p + 'ffn_gate_inp.weight'].T), n_used)
            f = experts(W, p, h, sel, w / w.sum(-1, keepdims=True), silu)
            if p + 'ffn_up_shexp.weight' in W:
                f = f + (silu(h @ W[p + 'ffn_gate_shexp.weight'].T) * (h @ W[p + 'ffn_up_shexp.weight'].T)) \
                    @ W[p + 'ffn_down_shexp.weight'].T
        else:
            f = (silu(h @ W[p + 'ffn_gate.weight'].T) * (h @ W[p + 'ffn_up.weight'].T)) @ W[p + 'ffn_down.weight'].T
        if res != 0.0:
            f = f * res
        x = f + f_in
    head = W.get('output.weight', W['token_embd.weight'])
    return rms_norm(x, W['output_norm.weight'], eps) @ head.T / logit


def grok(W, toks, n_layer, H, G, D, eps, base, n_used, emb=78.38367, out_scale=0.088388346, cap=30.0,
         logit=0.57735026, final_cap=0.0):
    """grok: soft-capped attention scores, norms after attention and after the
    feed-forward block, GELU experts with normalised weights plus an optional
    dense GELU branch (their sum over sqrt(2)), scaled and capped logits."""
    x = W['token_embd.weight'][toks] * emb
    T = len(toks)
    pos = np.arange(T, dtype=np.float64)
    for il in range(n_layer):
        p = 'blk.%d.' % il
        h = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        q, k, v = qkv(W, p, h, H, G, D)
        q, k = rope(q, pos, D, base, True), rope(k, pos, D, base, True)
        a = attend(q, k, v, 1.0, cap, out_scale) @ W[p + 'attn_output.weight'].T
        a = rms_norm(a, W[p + 'attn_output_norm.weight'], eps)
        f_in = a + x
        h = rms_norm(f_in, W[p + 'ffn_norm.weight'], eps)
        sel, w = route(softmax(h @ W[p + 'ffn_gate_inp.weight'].T), n_used)
        m = experts(W, p, h, sel, w / w.sum(-1, keepdims=True), gelu)
        if p + 'ffn_up.weight' in W:
            f = (gelu(h @ W[p + 'ffn_gate.weight'].T) * (h @ W[p + 'ffn_up.weight'].T)) @ W[p + 'ffn_down.weight'].T
            m = (f + m) * 0.70710677
        post = W.get(p + 'layer_output_norm.weight', W.get(p + 'post_ffw_norm.weight'))
        x = rms_norm(m, post, eps) + f_in
    head = W.get('output.weight', W['token_embd.weight'])
    logits = rms_norm(x, W['output_norm.weight'], eps) @ head.T * logit
    return final_cap * np.tanh(logits / final_cap) if final_cap else logits


def grovemoe(W, toks, n_layer, H, G, D, eps, base, n_expert, n_used, group, group_scale):
    """grovemoe: per-head Q/K norms before RoPE; experts chosen by the sigmoid
    of the router logits and weighted by their softmax probabilities; chunk
    expert e // group for each of the first min(n_expert / group, n_used)
    choices, weighted by the probabilities at the chunk indices."""
    x = W['token_embd.weight'][toks]
    T = len(toks)
    pos = np.arange(T, dtype=np.float64)
    n_chunk = n_expert // group
    for il in range(n_layer):
        p = 'blk.%d.' % il
        h = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        q, k, v = qkv(W, p, h, H, G, D)
        q = rope(rms_norm(q, W[p + 'attn_q_norm.weight'], eps), pos, D, base, True)
        k = rope(rms_norm(k, W[p + 'attn_k_norm.weight'], eps), pos, D, base, True)
        f_in = attend(q, k, v, 1.0 / np.sqrt(D)) @ W[p + 'attn_output.weight'].T + x
        h = rms_norm(f_in, W[p + 'ffn_norm.weight'], eps)
        logits = h @ W[p + 'ffn_gate_inp.weight'].T
        probs = softmax(logits)
        sel, w = route(probs, n_used, 1.0 / (1.0 + np.exp(-logits)))
        m = experts(W, p, h, sel, w / w.sum(-1, keepdims=True), silu)
        csel = sel[:, :min(n_chunk, n_used)] // group
        cw = np.take_along_axis(probs, csel, -1)
        adj = experts(W, p, h, csel, cw / cw.sum(-1, keepdims=True), silu, 'chexps')
        x = m + adj * group_scale + f_in
    head = W.get('output.weight', W['token_embd.weight'])
    return rms_norm(x, W['output_norm.weight'], eps) @ head.T
