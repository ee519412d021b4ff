# NumPy forward passes of the classic and dense decoders, the encoder, the
# parallel-block and the gated-attention families from A to G, written from
# their definitions in float64. Weights come as a dict keyed by file tensor
# name, each array in NumPy order (a weight {a, b} is (b, a)).
import numpy as np

from archs_ref import nomic_bert as encoder  # noqa: F401  (the post-norm encoders)
from archs_di_ref import attend, routed, swiglu
from archs_ref import attention, gelu, layer_norm, rms_norm, rope, silu


def gptneox(W, toks, n_layer, H, G, D, eps, base, parallel, n_rot=None):
    """Layer norms with biases, a fused biased QKV (queries, keys, values),
    rotary Q and K of the two halves over the first n_rot dimensions, a GELU
    block; parallel: the layer output is x + attn(ln1(x)) + ffn(ln2(x)), else
    the block reads x + attn(ln1(x)). Returns every token's logits."""
    T = len(toks)
    pos = np.arange(T, dtype=np.float64)
    n_rot = D if n_rot is None else n_rot
    x = W['token_embd.weight'][toks]
    for il in range(n_layer):
        p = 'blk.%d.' % il

        def lin(h, name):
            return h @ W[p + name + '.weight'].T + W[p + name + '.bias']

        h = layer_norm(x, W[p + 'attn_norm.weight'], W[p + 'attn_norm.bias'], eps)
        qkv = lin(h, 'attn_qkv')
        q = rope(qkv[:, :H * D].reshape(T, H, D), pos, n_rot, base, True)
        k = rope(qkv[:, H * D:(H + G) * D].reshape(T, G, D), pos, n_rot, base, True)
        v = qkv[:, (H + G) * D:].reshape(T, G, D)
        a = lin(attention(q, k, v, True), 'attn_output')
        f_in = x if parallel else x + a
        h = layer_norm(f_in, W[p + 'ffn_norm.weight'], W[p + 'ffn_norm.bias'], eps)
        x = f_in + lin(gelu(lin(h, 'ffn_up')), 'ffn_down') + (a if parallel else 0)
    h = layer_norm(x, W['output_norm.weight'], W['output_norm.bias'], eps)
    return h @ W['output.weight'].T


def deci(W, toks, heads, kv_heads, ffs, D, eps, base):
    """RMS-norm layers of their own head counts and widths: no heads (no
    attention), heads without KV heads (the output projection of the normed
    input in place of attention), width 0 (no feed-forward block: the layer
    passes attention plus residual on). Rotary of adjacent pairs, SwiGLU.
    Returns every token's logits."""
    T = len(toks)
    pos = np.arange(T, dtype=np.float64)
    x = W['token_embd.weight'][toks]
    for il, (h, g, f) in enumerate(zip(heads, kv_heads, ffs)):
        p = 'blk.%d.' % il
        if h > 0:
            y = rms_norm(x, W[p + 'attn_norm.weight'], eps)
            if g > 0:
                q = rope((y @ W[p + 'attn_q.weight'].T).reshape(T, h, D), pos, D, base, False)
                k = rope((y @ W[p + 'attn_k.weight'].T).reshape(T, g, D), pos, D, base, False)
                v = (y @ W[p + 'attn_v.weight'].T).reshape(T, g, D)
                x = x + attention(q, k, v, True) @ W[p + 'attn_output.weight'].T
            else:
                x = x + y @ W[p + 'attn_output.weight'].T
        if f > 0:
            y = rms_norm(x, W[p + 'ffn_norm.weight'], eps)
            x = x + (silu(y @ W[p + 'ffn_gate.weight'].T) * (y @ W[p + 'ffn_up.weight'].T)) @ W[p + 'ffn_down.weight'].T
    return rms_norm(x, W['output_norm.weight'], eps) @ W['output.weight'].T


def cohere_block(W, p, x, pos, H, G, D, base, rope_on, window, n_used, gating, norm_w, scale):
    """The parallel block on the normed input x: attention (adjacent-pair
    rotation where rope_on, a window where window > 0) and the feed-forward
    block, dense, or routed with the shared expert averaged in."""
    T = x.shape[0]
    q = (x @ W[p + 'attn_q.weight'].T).reshape(T, H, D)
    k = (x @ W[p + 'attn_k.weight'].T).reshape(T, G, D)
    v = (x @ W[p + 'attn_v.weight'].T).reshape(T, G, D)
    if rope_on:
        q = rope(q, pos, D, base, False)
        k = rope(k, pos, D, base, False)
    a = attend(q, k, v, 1.0 / np.sqrt(D), window) @ W[p + 'attn_output.weight'].T
    if p + 'ffn_gate_inp.weight' in W:
        f = routed(x, W, p, n_used, gating, norm_w, scale)
        if p + 'ffn_up_shexp.weight' in W:
            f = (f + swiglu(x, W, p, '_shexp')) * 0.5
    else:
        f = swiglu(x, W, p)
    return a, f


def cohere2moe(W, toks, n_layer, H, G, D, eps, base, swa, window, dense_lead, n_used, logit_scale, norm_w,
               gating=2, scale=0.0):
    """RMS-norm parallel blocks: layer output = block + input + attention;
    window layers attend over `window` positions and rotate, as do the dense
    leading layers. Returns (logits, final normed hidden states)."""
    T = len(toks)
    pos = np.arange(T, dtype=np.float64)
    x = W['token_embd.weight'][toks]
    for il in range(n_layer):
        p = 'blk.%d.' % il
        y = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        a, f = cohere_block(W, p, y, pos, H, G, D, base, swa[il] or il < dense_lead, window if swa[il] else 0,
                            n_used, gating, norm_w, scale)
        x = f + x + a
    h = rms_norm(x, W['output_norm.weight'], eps)
    return (h @ W['output.weight'].T) * logit_scale, h


def cohere2moe_nextn(W, toks, hs, b, H, G, D, eps, base, n_used, logit_scale, norm_w, gating=2, scale=0.0):
    """The next-token block b over tokens toks continuing from hidden states
    hs (T, n_embd): normed embedding and state concatenated, projected, one
    rotating full-attention parallel block with the projection as residual,
    the head norm and head. Returns (logits, next hidden states)."""
    p = 'blk.%d.' % b
    T = len(toks)
    pos = np.arange(T, dtype=np.float64)
    e = W.get(p + 'nextn.embed_tokens.weight', W['token_embd.weight'])[toks]
    x = np.concatenate([rms_norm(e, W[p + 'nextn.enorm.weight'], eps), rms_norm(hs, W[p + 'nextn.hnorm.weight'], eps)],
                       axis=1) @ W[p + 'nextn.eh_proj.weight'].T
    y = rms_norm(x, W[p + 'attn_norm.weight'], eps)
    a, f = cohere_block(W, p, y, pos, H, G, D, base, True, 0, n_used, gating, norm_w, scale)
    h = rms_norm(f + x + a, W.get(p + 'nextn.shared_head_norm.weight', W['output_norm.weight']), eps)
    head = W.get(p + 'nextn.shared_head_head.weight', W['output.weight'])
    return (h @ head.T) * logit_scale, h


def gated_moe(W, toks, n_layer, H, G, D, eps, base, swa, window, rope_on, n_used, gating, norm_w, scale,
              mix=False, temp=None, softcap=0.0, embd_scale=False):
    """Sandwich-normed gated-attention layers: per-head RMS Q/K norms, RoPE
    where rope_on, and with temp = (scale, length) the global layers' queries
    times (1 + (p + 1) / length) ** scale in place of RoPE; the attention
    result gated by sigmoid(x_n @ gate + per-head bias); dense, or routed
    layers with a selection bias and shared experts added; residuals mixed
    by depth (mix) or added. Returns every token's logits."""
    T = len(toks)
    pos = np.arange(T, dtype=np.float64)
    x = W['token_embd.weight'][toks] * (np.sqrt(x_width(W)) if embd_scale else 1.0)

    def depth(y, r, d):
        return y / np.sqrt(d) + r * np.sqrt((d - 1) / d)

    for il in range(n_layer):
        p = 'blk.%d.' % il
        xn = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        q = rms_norm((xn @ W[p + 'attn_q.weight'].T).reshape(T, H, D), W[p + 'attn_q_norm.weight'], eps)
        k = rms_norm((xn @ W[p + 'attn_k.weight'].T).reshape(T, G, D), W[p + 'attn_k_norm.weight'], eps)
        v = (xn @ W[p + 'attn_v.weight'].T).reshape(T, G, D)
        if temp is not None and not swa[il]:
            q = q * np.exp(temp[0] * np.log1p((pos + 1.0) / temp[1]))[:, None, None]
        elif rope_on[il]:
            q = rope(q, pos, D, base, True)
            k = rope(k, pos, D, base, True)
        a = attend(q, k, v, 1.0 / np.sqrt(D), window if swa[il] else 0)
        g = (xn @ W[p + 'attn_gate.weight'].T).reshape(T, H, D)
        if p + 'attn_gate.bias' in W:
            g = g + W[p + 'attn_gate.bias'][None, :, None]
        a = (a * (1.0 / (1.0 + np.exp(-g.reshape(T, H * D))))) @ W[p + 'attn_output.weight'].T
        a = rms_norm(a, W[p + 'post_attention_norm.weight'], eps)
        f_in = depth(a, x, 2 + 2 * il) if mix else a + x
        y = rms_norm(f_in, W[p + 'ffn_norm.weight'], eps)
        if p + 'ffn_gate_inp.weight' in W:
            f = routed(y, W, p, n_used, gating, norm_w, scale)
            if p + 'ffn_up_shexp.weight' in W:
                f = f + swiglu(y, W, p, '_shexp')
        else:
            f = swiglu(y, W, p)
        f = rms_norm(f, W[p + 'post_ffw_norm.weight'], eps)
        x = depth(f, f_in, 3 + 2 * il) if mix else f + f_in
    logits = rms_norm(x, W['output_norm.weight'], eps) @ W['output.weight'].T
    return np.tanh(logits / softcap) * softcap if softcap > 0 else logits


def x_width(W):
    return W['token_embd.weight'].shape[1]
