"""NumPy forward passes of the recurrent and hybrid decoders arwkv7 and
granitehybrid. Weights come as W = {tensor name: array in NumPy order}; every
function returns the logits (T, V)."""
import numpy as np

from archs_ref import rms_norm, silu
from archs_rs_ref import rwkv7_time_mix, shifted


def swiglu(W, p, x):
    return (silu(x @ W[p + 'ffn_gate.weight'].T) * (x @ W[p + 'ffn_up.weight'].T)) @ W[p + 'ffn_down.weight'].T


def arwkv7(W, toks, n_layer, hs, eps):
    x = W['token_embd.weight'][toks]
    v_first = None
    for il in range(n_layer):
        p = 'blk.%d.' % il
        att = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        tm, v_first = rwkv7_time_mix(W, p, att, shifted(att), hs, v_first)
        ffn_inp = tm + x
        x = swiglu(W, p, rms_norm(ffn_inp, W[p + 'ffn_norm.weight'], eps)) + ffn_inp
    return rms_norm(x, W['output_norm.weight'], eps) @ W['output.weight'].T


def granite_hybrid(W, toks, H, kv_heads, eps, ssm, scales, k_used=2, rope_on=True, base=10000.0):
    """kv_heads[il] 0: a Mamba-2 layer; else attention with RoPE (rope_on).
    ssm = (d_conv, d_inner, d_state, n_head, n_group); scales = (embedding,
    residual, attention, logit), 0 for unset. Experts: soft-max, normalised."""
    from archs_ref import rope
    from archs_di_ref import mamba2
    from archs_rs_ref import attend_causal, experts
    s_embd, s_res, s_attn, s_logit = scales
    x = W['token_embd.weight'][toks] * (s_embd or 1.0)
    T, E = x.shape
    pos = np.arange(T, dtype=np.float64)
    for il, g in enumerate(kv_heads):
        p = 'blk.%d.' % il
        h = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        if g == 0:
            cur = mamba2(h, W, p, *ssm, eps)
        else:
            q = h @ W[p + 'attn_q.weight'].T
            D = q.shape[1] // H
            q = q.reshape(T, H, D)
            k = (h @ W[p + 'attn_k.weight'].T).reshape(T, g, D)
            v = (h @ W[p + 'attn_v.weight'].T).reshape(T, g, D)
            if rope_on:
                q, k = rope(q, pos, D, base, False), rope(k, pos, D, base, False)
            cur = attend_causal(q, k, v, s_attn or 1.0 / np.sqrt(D)) @ W[p + 'attn_output.weight'].T
            if p + 'attn_output.bias' in W:
                cur = cur + W[p + 'attn_output.bias']
        ffn_inp = cur * (s_res or 1.0) + x
        f = rms_norm(ffn_inp, W[p + 'ffn_norm.weight'], eps)
        if p + 'ffn_gate_inp.weight' in W:
            out = experts(f, W, p, k_used, norm_w=True)
            if p + 'ffn_gate_shexp.weight' in W:
                out = out + (silu(f @ W[p + 'ffn_gate_shexp.weight'].T) * (f @ W[p + 'ffn_up_shexp.weight'].T)) \
                    @ W[p + 'ffn_down_shexp.weight'].T
        else:
            def lin(name, y):
                return y @ W[p + name + '.weight'].T + W.get(p + name + '.bias', 0.0)
            out = lin('ffn_down', silu(lin('ffn_gate', f)) * lin('ffn_up', f))
        x = out * (s_res or 1.0) + ffn_inp
    head = W.get('output.weight', W['token_embd.weight'])
    y = rms_norm(x, W['output_norm.weight'], eps) @ head.T
    return y / s_logit if s_logit else y


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def softplus(x):
    return np.log1p(np.exp(x))


def gated_delta_net(W, p, h, d_conv, Hv, Hk, S, eps):
    """The gated delta rule of one sequence from a zero state: a scalar decay
    per value head, q and k l2-normed, the output RMS-normed and SiLU-gated."""
    T = h.shape[0]
    C = Hv * S + 2 * Hk * S
    qkv = h @ W[p + 'attn_qkv.weight'].T
    xp = np.vstack([np.zeros((d_conv - 1, C)), qkv])
    kern = W[p + 'ssm_conv1d.weight']  # (C, d_conv)
    x = silu(np.stack([np.sum(xp[t:t + d_conv].T * kern, axis=1) for t in range(T)]))
    q = x[:, :Hk * S].reshape(T, Hk, S)
    k = x[:, Hk * S:2 * Hk * S].reshape(T, Hk, S)
    v = x[:, 2 * Hk * S:].reshape(T, Hv, S)

    def l2(y):
        return y / np.sqrt((y * y).sum(-1, keepdims=True) + 1e-6)
    q, k = l2(q), l2(k)
    beta = sigmoid(h @ W[p + 'ssm_beta.weight'].T)
    g = softplus(h @ W[p + 'ssm_alpha.weight'].T + W[p + 'ssm_dt.bias']) * W[p + 'ssm_a']
    St = np.zeros((Hv, S, S))  # St[h][i, j]: key component i, value component j
    o = np.zeros((T, Hv, S))
    for t in range(T):
        for hh in range(Hv):
            kh = hh % Hk
            St[hh] *= np.exp(g[t, hh])
            dlt = (v[t, hh] - St[hh].T @ k[t, kh]) * beta[t, hh]
            St[hh] += np.outer(k[t, kh], dlt)
            o[t, hh] = St[hh].T @ q[t, kh] / np.sqrt(S)
    z = (h @ W[p + 'attn_gate.weight'].T).reshape(T, Hv, S)
    y = rms_norm(o, W[p + 'ssm_norm.weight'], eps) * silu(z)
    return y.reshape(T, Hv * S) @ W[p + 'ssm_out.weight'].T


def gated_attn(W, p, h, H, G, d, eps, base=10000.0):
    """Per head a query and a gate block; RMS-normed q and k, NeoX RoPE, the
    attention output gated by the sigmoid of the gate block."""
    from archs_ref import rope
    from archs_rs_ref import attend_causal
    T = h.shape[0]
    pos = np.arange(T, dtype=np.float64)
    qf = (h @ W[p + 'attn_q.weight'].T).reshape(T, H, 2 * d)
    q, gate = qf[..., :d], qf[..., d:]
    q = rope(rms_norm(q, W[p + 'attn_q_norm.weight'], eps), pos, d, base, True)
    k = (h @ W[p + 'attn_k.weight'].T).reshape(T, G, d)
    k = rope(rms_norm(k, W[p + 'attn_k_norm.weight'], eps), pos, d, base, True)
    v = (h @ W[p + 'attn_v.weight'].T).reshape(T, G, d)
    a = attend_causal(q, k, v, 1.0 / np.sqrt(d)) * sigmoid(gate.reshape(T, H * d))
    return a @ W[p + 'attn_output.weight'].T


def clover_moe(W, toks, recr, H, G, d, eps, ssm, k_used=2):
    """recr[il] 1: a gated delta-net layer; ssm = (d_conv, Hv, Hk, S)."""
    from archs_rs_ref import experts
    x = W['token_embd.weight'][toks]
    for il, r in enumerate(recr):
        p = 'blk.%d.' % il
        h = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        cur = gated_delta_net(W, p, h, *ssm, eps) if r else gated_attn(W, p, h, H, G, d, eps)
        res = cur + x
        f = rms_norm(res, W[p + 'post_attention_norm.weight'], eps)
        out = experts(f, W, p, k_used, norm_w=True)
        if p + 'ffn_gate_shexp.weight' in W:
            sh = (silu(f @ W[p + 'ffn_gate_shexp.weight'].T) * (f @ W[p + 'ffn_up_shexp.weight'].T)) \
                @ W[p + 'ffn_down_shexp.weight'].T
            out = out + sh * sigmoid(f @ W[p + 'ffn_gate_inp_shexp.weight'][:, None])
        x = out + res
    head = W.get('output.weight', W['token_embd.weight'])
    return rms_norm(x, W['output_norm.weight'], eps) @ head.T


def swiglu_limited(g, u, limit, fused):
    """silu(g) * u, with a limit above 0 the up part clamped to [-limit, limit]
    and either silu(g) capped at limit or (fused) g capped before the silu."""
    if limit <= 0.0:
        return silu(g) * u
    u = np.clip(u, -limit, limit)
    return silu(np.minimum(g, limit)) * u if fused else np.minimum(silu(g), limit) * u


def dense_swiglu(W, p, f, limit=0.0, fused=False):
    return swiglu_limited(f @ W[p + 'ffn_gate.weight'].T, f @ W[p + 'ffn_up.weight'].T, limit, fused) \
        @ W[p + 'ffn_down.weight'].T


def bailing_experts(W, p, f, k, gating, norm_w, w_scale, clamp=(0.0, 0.0), fused=False):
    """Top-k routing on probabilities plus the selection bias; the weights are
    the unbiased probabilities, optionally normalised and scaled. clamp holds
    the SwiGLU limits of the experts and of the shared expert."""
    logits = f @ W[p + 'ffn_gate_inp.weight'].T
    if gating == 1:
        e = np.exp(logits - logits.max(-1, keepdims=True))
        probs = e / e.sum(-1, keepdims=True)
    else:
        probs = sigmoid(logits)
    sel = probs + W.get(p + 'exp_probs_b.bias', 0.0)
    out = np.zeros_like(f)
    for t in range(f.shape[0]):
        top = np.argsort(-sel[t], kind='stable')[:k]
        wts = probs[t, top]
        if norm_w:
            wts = wts / max(wts.sum(), 2.0 ** -14)
        if w_scale not in (0.0, 1.0):
            wts = wts * w_scale
        for ex, wt in zip(top, wts):
            g = f[t] @ W[p + 'ffn_gate_exps.weight'][ex].T
            u = f[t] @ W[p + 'ffn_up_exps.weight'][ex].T
            out[t] += wt * (swiglu_limited(g, u, clamp[0], fused) @ W[p + 'ffn_down_exps.weight'][ex].T)
    sh = swiglu_limited(f @ W[p + 'ffn_gate_shexp.weight'].T, f @ W[p + 'ffn_up_shexp.weight'].T, clamp[1], fused) \
        @ W[p + 'ffn_down_shexp.weight'].T
    return out + sh


def bailing(W, toks, n_layer, H, G, d, eps, qk_norm, neox, gating=1, norm_w=False, w_scale=0.0, k_used=2,
            base=10000.0):
    """bailingmoe (qk_norm False, NORM RoPE) and bailingmoe2 (per-head Q/K RMS
    norms, NeoX RoPE, dense layers where there is no router)."""
    from archs_ref import rope
    from archs_rs_ref import attend_causal
    x = W['token_embd.weight'][toks]
    T = x.shape[0]
    pos = np.arange(T, dtype=np.float64)
    for il in range(n_layer):
        p = 'blk.%d.' % il
        h = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        if p + 'attn_qkv.weight' in W:
            qkv = h @ W[p + 'attn_qkv.weight'].T
            q, k, v = qkv[:, :H * d], qkv[:, H * d:(H + G) * d], qkv[:, (H + G) * d:]
        else:
            q, k, v = (h @ W[p + 'attn_' + c + '.weight'].T for c in 'qkv')
        q, k, v = q.reshape(T, H, d), k.reshape(T, G, d), v.reshape(T, G, d)
        if qk_norm:
            q = rms_norm(q, W[p + 'attn_q_norm.weight'], eps)
            k = rms_norm(k, W[p + 'attn_k_norm.weight'], eps)
        q, k = rope(q, pos, d, base, neox), rope(k, pos, d, base, neox)
        a = attend_causal(q, k, v, 1.0 / np.sqrt(d)) @ W[p + 'attn_output.weight'].T
        ffn_inp = a + x
        f = rms_norm(ffn_inp, W[p + 'ffn_norm.weight'], eps)
        if p + 'ffn_gate_inp.weight' in W:
            f = bailing_experts(W, p, f, k_used, gating, norm_w, w_scale)
        else:
            f = (silu(f @ W[p + 'ffn_gate.weight'].T) * (f @ W[p + 'ffn_up.weight'].T)) @ W[p + 'ffn_down.weight'].T
        x = f + ffn_inp
    return rms_norm(x, W['output_norm.weight'], eps) @ W['output.weight'].T


def bailingmoe3(W, toks, n_layer, H, S, d_conv, d_k, d_v, r_kv, n_rot, eps, bound, gating=2, norm_w=True,
                w_scale=0.0, k_used=2, base=10000.0, return_h=False, clamp=(0.0, 0.0)):
    """KDA layers (one-stage gates, decay bound * sigmoid(f a)) where the layer
    has convolutions, else latent attention with a partial rotation and a
    per-head gate; dense SwiGLU where there is no router, else biased routing
    plus the shared expert. With return_h the final normed states too."""
    import archs_kimi_ref as K
    x = W['token_embd.weight'][toks]
    for il in range(n_layer):
        p = 'blk.%d.' % il
        cur = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        if p + 'ssm_conv1d_q.weight' in W:
            o = K.kda(W, p, cur, d_conv, H, S, eps, bound, neg=False)
        else:
            o = K.mla_absorbed(W, p, cur, H, d_k, d_v, r_kv, n_rot, eps, base=base)
        ffn_inp = o + x
        f = rms_norm(ffn_inp, W[p + 'ffn_norm.weight'], eps)
        if p + 'ffn_gate_inp.weight' in W:
            f = bailing_experts(W, p, f, k_used, gating, norm_w, w_scale, clamp)
        else:
            f = dense_swiglu(W, p, f, clamp[1])
        x = f + ffn_inp
    h = rms_norm(x, W['output_norm.weight'], eps)
    head = W['output.weight'] if 'output.weight' in W else W['token_embd.weight']
    return (h @ head.T, h) if return_h else h @ head.T


def bailingmoe3_nextn(W, toks, hs, b, H, d_k, d_v, r_kv, n_rot, eps, gating=2, norm_w=True, w_scale=0.0, k_used=2,
                      base=10000.0):
    """The NextN block b over tokens toks continuing from hidden states hs
    (T, n_embd): normed embedding and state projected together, one latent
    attention layer and the expert block, the block's final norm, the head.
    Returns (logits, next hidden states)."""
    import archs_kimi_ref as K
    p = 'blk.%d.' % b
    e = W['token_embd.weight'][toks]
    eh = np.concatenate([rms_norm(e, W[p + 'nextn.enorm.weight'], eps), rms_norm(hs, W[p + 'nextn.hnorm.weight'], eps)],
                        axis=1) @ W[p + 'nextn.eh_proj.weight'].T
    cur = rms_norm(eh, W[p + 'attn_norm.weight'], eps)
    x = K.mla_absorbed(W, p, cur, H, d_k, d_v, r_kv, n_rot, eps, base=base) + eh
    z = bailing_experts(W, p, rms_norm(x, W[p + 'ffn_norm.weight'], eps), k_used, gating, norm_w, w_scale) + x
    h = rms_norm(z, W[p + 'layer_output_norm.weight'], eps)
    return h @ W['output.weight'].T, h


def glm5_keep(W, p, cur, eps, kpool, top_k, tail, ln_eps):
    """The cells each token of one sequence may attend (its cache cell is its
    position), as a (T, T) mask, from the layer's pooled-key indexer."""
    import kpool_ref
    T = cur.shape[0]
    Wi = {'attn_q_b': W[p + 'indexer.attn_q_b.weight'], 'attn_k': W[p + 'indexer.attn_k.weight'],
          'k_norm': W[p + 'indexer.k_norm.weight'], 'k_norm_b': W[p + 'indexer.k_norm.bias'],
          'gate': W[p + 'indexer_compressor_gate.weight'], 'ape': W[p + 'indexer_compressor_ape.weight'],
          'proj': W[p + 'indexer.proj.weight']}
    qr = rms_norm(cur @ W[p + 'attn_q_a.weight'].T, W[p + 'attn_q_a_norm.weight'], eps)
    Hi = Wi['proj'].shape[0]
    c = Wi['attn_k'].shape[0]
    sel, _ = kpool_ref.select(Wi, cur, qr, [0] * T, list(range(T)), list(range(T)), c, Hi, kpool, top_k, tail,
                              ln_eps, half=False)
    keep = np.zeros((T, T), dtype=bool)
    for t, cells in enumerate(sel):
        keep[t, cells] = True
    return keep


def glm5_next(W, toks, n_layer, H, S, d_conv, d_k, d_v, L, eps, bound, kpool, top_k, tail=True, hc_eps=0.01,
              iters=3, ln_eps=1e-6, gating=2, norm_w=False, w_scale=0.0, k_used=2, return_h=False, clamp=0.0):
    """Four hyper-connection streams; KDA layers (two-stage gates, q and k
    L2-normed with 1e-6) where the layer has convolutions, else rotation-free
    absorbed latent attention over the cells of the last indexer layer's
    selection; dense SwiGLU where there is no router, else biased routing
    plus the shared expert; the streams' mean through the final norm."""
    import archs_kimi_ref as K
    from archs_jz3_ref import hc_coeffs
    x = W['token_embd.weight'][toks]
    X = np.repeat(x[:, None, :], 4, 1)
    keep = None
    for il in range(n_layer):
        p = 'blk.%d.' % il
        pre, post, P = hc_coeffs(W, p, 'attn', X, eps, hc_eps, iters)
        cur = rms_norm((pre[:, :, None] * X).sum(1), W[p + 'attn_norm.weight'], eps)
        if p + 'ssm_conv1d_q.weight' in W:
            o = K.kda(W, p, cur, d_conv, H, S, eps, bound, l2_eps=1e-6)
        else:
            if p + 'indexer.proj.weight' in W:
                keep = glm5_keep(W, p, cur, eps, kpool, top_k, tail, ln_eps)
            o = K.mla_absorbed(W, p, cur, H, d_k, d_v, L, 0, eps, keep=keep)
        X = post[:, :, None] * o[:, None, :] + np.einsum('tij,tjn->tin', P, X)
        pre, post, P = hc_coeffs(W, p, 'ffn', X, eps, hc_eps, iters)
        f = rms_norm((pre[:, :, None] * X).sum(1), W[p + 'ffn_norm.weight'], eps)
        if p + 'ffn_gate_inp.weight' in W:
            f = bailing_experts(W, p, f, k_used, gating, norm_w, w_scale, (clamp, clamp), True)
        else:
            f = dense_swiglu(W, p, f, clamp, True)
        X = post[:, :, None] * f[:, None, :] + np.einsum('tij,tjn->tin', P, X)
    h = rms_norm(X.mean(1), W['output_norm.weight'], eps)
    return (h @ W['output.weight'].T, h) if return_h else h @ W['output.weight'].T


def glm5_next_nextn(W, toks, hs, b, H, d_k, d_v, L, eps, kpool, top_k, tail=True, ln_eps=1e-6, gating=2,
                    norm_w=False, w_scale=0.0, k_used=2):
    """The single-stream NextN block b over tokens toks continuing from hidden
    states hs: normed embedding and state projected together, indexed latent
    attention (its own full indexer), the expert block, the head norm and head.
    Returns (logits, next hidden states)."""
    import archs_kimi_ref as K
    p = 'blk.%d.' % b
    e = W.get(p + 'nextn.embed_tokens.weight', W['token_embd.weight'])[toks]
    eh = np.concatenate([rms_norm(e, W[p + 'nextn.enorm.weight'], eps), rms_norm(hs, W[p + 'nextn.hnorm.weight'], eps)],
                        axis=1) @ W[p + 'nextn.eh_proj.weight'].T
    cur = rms_norm(eh, W[p + 'attn_norm.weight'], eps)
    keep = glm5_keep(W, p, cur, eps, kpool, top_k, tail, ln_eps)
    x = K.mla_absorbed(W, p, cur, H, d_k, d_v, L, 0, eps, keep=keep) + eh
    x = bailing_experts(W, p, rms_norm(x, W[p + 'ffn_norm.weight'], eps), k_used, gating, norm_w, w_scale) + x
    h = rms_norm(x, W.get(p + 'nextn.shared_head_norm.weight', W['output_norm.weight']), eps)
    return h @ W.get(p + 'nextn.shared_head_head.weight', W['output.weight']).T, h

