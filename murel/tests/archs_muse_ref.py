# NumPy forward passes of the Muse Glimmer (dense) and Muse Spark (latent
# experts) decoders written from their definitions, in float64, over one
# causal sequence at positions 0 .. T-1. Weights come as a dict keyed by file
# tensor name, each array in NumPy order (a weight {a, b} is (b, a)).
import numpy as np

from archs_ref import rms_norm, rope, silu


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def softplus(x):
    return np.logaddexp(0.0, x)


def attend(q, k, v, window):
    # q (T, H, d), k and v (T, G, d); query head h reads KV head h // (H / G);
    # key j is visible from query i when j <= i and, with a window, i - j < window.
    T, H, d = q.shape
    G = k.shape[1]
    i, j = np.arange(T)[:, None], np.arange(T)[None, :]
    visible = (j <= i) & ((window == 0) | (i - j < window))
    out = np.zeros((T, H, d))
    for h in range(H):
        g = h // (H // G)
        s = np.where(visible, q[:, h] @ k[:, g].T / np.sqrt(d), -np.inf)
        p = np.exp(s - s.max(-1, keepdims=True))
        out[:, h] = (p / p.sum(-1, keepdims=True)) @ v[:, g]
    return out.reshape(T, H * d)


def attention(W, p, h, H, G, d, eps, swa, window, base_swa, head_norm):
    """The shared attention of a layer on its normalised input h (T, n_embd)."""
    T = h.shape[0]
    q = (h @ W[p + 'attn_q.weight'].T).reshape(T, H, d)
    k = (h @ W[p + 'attn_k.weight'].T).reshape(T, G, d)
    v = (h @ W[p + 'attn_v.weight'].T).reshape(T, G, d)
    gate = h @ W[p + 'attn_gate.weight'].T
    q = rms_norm(q, W[p + 'attn_q_norm.weight'], eps)
    k = rms_norm(k, W[p + 'attn_k_norm.weight'], eps)
    if swa:
        # only the sliding-window layers rotate, adjacent pairs over the whole head
        pos = np.arange(T, dtype=np.float64)
        q = rope(q, pos, d, base_swa, neox=False)
        k = rope(k, pos, d, base_swa, neox=False)
    a = attend(q, k, v, window if swa else 0)
    if head_norm:
        a = rms_norm(a.reshape(T, H, d), None, eps).reshape(T, H * d)
    return (a * sigmoid(gate)) @ W[p + 'attn_output.weight'].T


def route(logits, bias, n_used, gating, norm_w, w_scale):
    # probabilities by the gating kind, the n_used best biased scores, the
    # unbiased probabilities of those as weights
    if gating == 1:
        e = np.exp(logits - logits.max(-1, keepdims=True))
        probs = e / e.sum(-1, keepdims=True)
    elif gating == 2:
        probs = sigmoid(logits)
    elif gating == 3:
        probs = logits
    else:
        probs = np.sqrt(softplus(logits))
    top = np.argsort(-(probs + bias), axis=-1, kind='stable')[:, :n_used]
    w = np.take_along_axis(probs, top, -1)
    if gating == 3:
        w = np.exp(w - w.max(-1, keepdims=True))
        w = w / w.sum(-1, keepdims=True)
    if norm_w:
        w = w / np.maximum(w.sum(-1, keepdims=True), 6.103515625e-05)
    if w_scale != 0.0 and w_scale != 1.0:
        w = w * w_scale
    return top, w


def latent_experts(W, p, lat, logits, n_used, gating, norm_w, w_scale, post_eps):
    top, w = route(logits, W[p + 'exp_probs_b.bias'], n_used, gating, norm_w, w_scale)
    out = np.zeros_like(lat)
    for t in range(lat.shape[0]):
        for e, we in zip(top[t], w[t]):
            g = W[p + 'ffn_gate_exps.weight'][e] @ lat[t]
            u = W[p + 'ffn_up_exps.weight'][e] @ lat[t]
            y = W[p + 'ffn_down_exps.weight'][e] @ (silu(g) * u)
            # the post-expert weight multiplies before its RMS norm
            out[t] += we * rms_norm(y * W[p + 'ffn_post_exp_norm.weight'], None, post_eps)
    return out


def logits_of(W, x, eps, logit_scale, cap):
    lg = rms_norm(x, W['output_norm.weight'], eps) @ W['output.weight'].T * logit_scale
    return cap * np.tanh(lg / cap) if cap else lg


def glimmer(W, toks, n_layer, H, G, d, eps, swa, window, base_swa, logit_scale, cap=0.0):
    """Logits (T, n_vocab); swa flags the sliding-window layers."""
    x = rms_norm(W['token_embd.weight'][toks], None, eps)
    for il in range(n_layer):
        p = 'blk.%d.' % il
        o = attention(W, p, rms_norm(x, W[p + 'attn_norm.weight'], eps), H, G, d, eps, swa[il], window,
                      base_swa, False)
        f_in = rms_norm(o, None, 1e-8) * W[p + 'post_attention_norm.weight'] + x
        c = rms_norm(f_in, W[p + 'ffn_norm.weight'], eps)
        c = (silu(c @ W[p + 'ffn_gate.weight'].T) * (c @ W[p + 'ffn_up.weight'].T)) @ W[p + 'ffn_down.weight'].T
        # the post-FFW weight multiplies after its norm
        x = rms_norm(c, None, 1e-8) * W[p + 'post_ffw_norm.weight'] + f_in
    return logits_of(W, x, eps, logit_scale, cap)


def spark(W, toks, n_layer, H, G, d, eps, post_eps, swa, window, base_swa, logit_scale, cap, n_used, gating,
          norm_w, w_scale):
    """Logits (T, n_vocab) of the model with learned residual mixing and latent experts."""
    x = rms_norm(W['token_embd.weight'][toks], None, eps)
    for il in range(n_layer):
        p = 'blk.%d.' % il
        o = attention(W, p, rms_norm(x, W[p + 'attn_norm.weight'], eps), H, G, d, eps, swa[il], window,
                      base_swa, True)
        # alpha weighs the residual, beta the block output
        f_in = x * W[p + 'attn_resid_alpha.weight'] + rms_norm(o, None, post_eps) * W[p + 'attn_resid_beta.weight']
        h = rms_norm(f_in, W[p + 'ffn_norm.weight'], eps)
        lat = rms_norm(h @ W[p + 'ffn_latent_down.weight'].T, W[p + 'ffn_pre_exp_norm.weight'], eps)
        # the router reads the full-width input
        moe = latent_experts(W, p, lat, h @ W[p + 'ffn_gate_inp.weight'].T, n_used, gating, norm_w, w_scale,
                             post_eps)
        up = moe @ W[p + 'ffn_latent_up.weight'].T
        # the post-FFW weight multiplies before its norm
        f = rms_norm(up * W[p + 'post_ffw_norm.weight'], None, post_eps)
        x = f_in * W[p + 'ffn_resid_alpha.weight'] + f * W[p + 'ffn_resid_beta.weight']
    return logits_of(W, x, eps, logit_scale, cap)
