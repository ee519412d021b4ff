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
