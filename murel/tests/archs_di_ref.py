# NumPy forward passes of the routed, sandwich-norm, hybrid and draft models
# from D to I, written from their definitions in float64. Weights come as a
# dict of arrays in NumPy order (outermost first): a matrix stored [in, out]
# is W[out, in].
import numpy as np

from archs_ref import rms_norm, rope, silu


def softmax(x):
    e = np.exp(x - x.max(-1, keepdims=True))
    return e / e.sum(-1, keepdims=True)


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def attend(q, k, v, scale, window=0):
    # q (T, H, D), k/v (T, G, D), causal; with a window token i sees j when i - j < window
    T, H, _ = q.shape
    G = k.shape[1]
    i, j = np.arange(T)[:, None], np.arange(T)[None, :]
    seen = (j <= i) & ((i - j < window) if window else True)
    out = np.zeros((T, H, v.shape[2]))
    for h in range(H):
        g = h // (H // G)
        s = np.where(seen, q[:, h] @ k[:, g].T * scale, -np.inf)
        out[:, h] = softmax(s) @ v[:, g]
    return out.reshape(T, -1)


def swiglu(x, W, p, tag=''):
    return (silu(x @ W[p + 'ffn_gate' + tag + '.weight'].T) * (x @ W[p + 'ffn_up' + tag + '.weight'].T)) \
        @ W[p + 'ffn_down' + tag + '.weight'].T


def routed(x, W, p, k, gating, norm_w, scale):
    """Top-k experts chosen on the probabilities plus the optional selection
    bias, mixed with the unbiased probabilities of the chosen experts."""
    logits = x @ W[p + 'ffn_gate_inp.weight'].T
    probs = softmax(logits) if gating == 1 else sigmoid(logits)
    choose = probs + W.get(p + 'exp_probs_b.bias', 0.0)
    sel = np.argsort(-choose, axis=-1, kind='stable')[:, :k]
    w = np.take_along_axis(probs, sel, -1)
    if norm_w:
        w = w / np.maximum(w.sum(-1, keepdims=True), 2.0 ** -14)
    if scale not in (0.0, 1.0):
        w = w * scale
    y = np.zeros_like(x)
    for t in range(x.shape[0]):
        for j in range(k):
            e = sel[t, j]
            h = silu(W[p + 'ffn_gate_exps.weight'][e] @ x[t]) * (W[p + 'ffn_up_exps.weight'][e] @ x[t])
            y[t] += w[t, j] * (W[p + 'ffn_down_exps.weight'][e] @ h)
    return y


def routed_decoder(W, toks, n_layer, H, G, eps, k, gating, norm_w, scale, dense_lead, base=10000.0):
    """dots1: per-head Q/K norms, NeoX rotation, dense leading layers, routed
    layers with a SwiGLU shared expert; logits (T, V)."""
    x = W['token_embd.weight'][toks]
    T = len(toks)
    pos = np.arange(T, dtype=np.float64)
    for il in range(n_layer):
        p = 'blk.%d.' % il
        h = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        q = h @ W[p + 'attn_q.weight'].T
        D = q.shape[1] // H
        q = rms_norm(q.reshape(T, H, D), W[p + 'attn_q_norm.weight'], eps)
        kk = rms_norm((h @ W[p + 'attn_k.weight'].T).reshape(T, G, D), W[p + 'attn_k_norm.weight'], eps)
        v = (h @ W[p + 'attn_v.weight'].T).reshape(T, G, D)
        q, kk = rope(q, pos, D, base, True), rope(kk, pos, D, base, True)
        a = attend(q, kk, v, 1.0 / np.sqrt(D)) @ W[p + 'attn_output.weight'].T
        ffn_inp = a + x
        h = rms_norm(ffn_inp, W[p + 'ffn_norm.weight'], eps)
        if il < dense_lead:
            f = swiglu(h, W, p)
        else:
            f = routed(h, W, p, k, gating, norm_w, scale) + swiglu(h, W, p, '_shexp')
        x = ffn_inp + f
    return rms_norm(x, W['output_norm.weight'], eps) @ W['output.weight'].T


def sandwich(W, toks, n_layer, H, G, heads, eps, window, swa, rope_on, n_rot_swa, base=10000.0):
    """domynedge: RMS pre- and post-norms, a weightless Q norm, per-layer head
    sizes (heads[il]), window and rotation flags; tied head when the file
    has none; logits (T, V)."""
    x = W['token_embd.weight'][toks]
    T = len(toks)
    pos = np.arange(T, dtype=np.float64)
    for il in range(n_layer):
        p = 'blk.%d.' % il
        D = heads[il]
        h = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        q = rms_norm((h @ W[p + 'attn_q.weight'].T).reshape(T, H, D), None, eps)
        kk = rms_norm((h @ W[p + 'attn_k.weight'].T).reshape(T, G, D), W[p + 'attn_k_norm.weight'], eps)
        v = (h @ W[p + 'attn_v.weight'].T).reshape(T, G, D)
        if rope_on[il]:
            n_rot = n_rot_swa if swa[il] else D
            q, kk = rope(q, pos, n_rot, base, True), rope(kk, pos, n_rot, base, True)
        a = attend(q, kk, v, 1.0 / np.sqrt(D), window if swa[il] else 0) @ W[p + 'attn_output.weight'].T
        ffn_inp = rms_norm(a, W[p + 'post_attention_norm.weight'], eps) + x
        f = swiglu(rms_norm(ffn_inp, W[p + 'ffn_norm.weight'], eps), W, p)
        x = rms_norm(f, W[p + 'post_ffw_norm.weight'], eps) + ffn_inp
    head = W.get('output.weight', W['token_embd.weight'])
    return rms_norm(x, W['output_norm.weight'], eps) @ head.T


def softplus(x):
    return np.where(x > 20.0, x, np.log1p(np.exp(np.minimum(x, 20.0))))


def mamba2(h, W, p, d_conv, d_inner, d_state, n_head, n_group, eps):
    T = h.shape[0]
    zxbcdt = h @ W[p + 'ssm_in.weight'].T
    conv_dim = d_inner + 2 * n_group * d_state
    z = zxbcdt[:, :d_inner]
    xbc = zxbcdt[:, d_inner:d_inner + conv_dim]
    dt = zxbcdt[:, d_inner + conv_dim:] + W[p + 'ssm_dt.bias']
    pad = np.concatenate([np.zeros((d_conv - 1, conv_dim)), xbc], 0)
    w = W[p + 'ssm_conv1d.weight']  # (conv_dim, d_conv)
    xbc = np.stack([(pad[t:t + d_conv] * w.T).sum(0) for t in range(T)]) + W.get(p + 'ssm_conv1d.bias', 0.0)
    xbc = silu(xbc)
    hd = d_inner // n_head
    xs = xbc[:, :d_inner].reshape(T, n_head, hd)
    B = xbc[:, d_inner:d_inner + n_group * d_state].reshape(T, n_group, d_state)
    C = xbc[:, d_inner + n_group * d_state:].reshape(T, n_group, d_state)
    dt = softplus(dt)
    A = W[p + 'ssm_a'].reshape(-1)
    Dp = W[p + 'ssm_d'].reshape(-1)
    s = np.zeros((n_head, hd, d_state))
    y = np.zeros((T, n_head, hd))
    per_group = n_head // n_group
    for t in range(T):
        for hh in range(n_head):
            g = hh // per_group
            s[hh] = s[hh] * np.exp(dt[t, hh] * A[hh]) + np.outer(xs[t, hh] * dt[t, hh], B[t, g])
            y[t, hh] = s[hh] @ C[t, g]
    y = (y + xs * Dp[None, :, None]) * silu(z).reshape(T, n_head, hd)
    y = y.reshape(T, d_inner)
    if p + 'ssm_norm.weight' in W:
        y = rms_norm(y.reshape(T, n_group, -1), W[p + 'ssm_norm.weight'], eps).reshape(T, d_inner)
    return y @ W[p + 'ssm_out.weight'].T


def falcon_h1(W, toks, n_layer, H, G, eps, d_conv, d_inner, d_state, n_head, n_group, base=10000.0):
    """Attention and the Mamba-2 mixer on the same RMS-normed input, both added
    to the residual, then a SwiGLU block with optional biases; logits (T, V)."""
    x = W['token_embd.weight'][toks]
    T = len(toks)
    pos = np.arange(T, dtype=np.float64)
    for il in range(n_layer):
        p = 'blk.%d.' % il
        h = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        q = h @ W[p + 'attn_q.weight'].T
        D = q.shape[1] // H
        q = rope(q.reshape(T, H, D), pos, D, base, True)
        kk = rope((h @ W[p + 'attn_k.weight'].T).reshape(T, G, D), pos, D, base, True)
        v = (h @ W[p + 'attn_v.weight'].T).reshape(T, G, D)
        a = attend(q, kk, v, 1.0 / np.sqrt(D)) @ W[p + 'attn_output.weight'].T
        m = mamba2(h, W, p, d_conv, d_inner, d_state, n_head, n_group, eps)
        res = a + m + x
        f = rms_norm(res, W[p + 'ffn_norm'], eps)

        def lin(name, y):
            return y @ W[p + name + '.weight'].T + W.get(p + name + '.bias', 0.0)
        f = lin('ffn_down', silu(lin('ffn_gate', f)) * lin('ffn_up', f))
        x = res + f
    head = W.get('output.weight', W['token_embd.weight'])
    return rms_norm(x, W['output_norm.weight'], eps) @ head.T


def eagle3_encode(W, feats, eps, norm_before_fc):
    """feats (T, 3 * n_tgt) -> g (T, n)."""
    if norm_before_fc:
        feats = rms_norm(feats, W['enc.output_norm.weight'], eps)
    return feats @ W['fc.weight'].T


def eagle3_decode(W, toks, g, H, G, eps, norm_before_residual, n_vocab, tok_embd=None, head=None, base=10000.0):
    """One layer over [norm(token embedding), norm(g)]; returns (logits (T, V),
    pre-norm state (T, n)). d2t scatters the draft logits into the vocabulary."""
    tok_embd = W.get('token_embd.weight', tok_embd)
    head = W.get('output.weight', head)
    T = len(toks)
    pos = np.arange(T, dtype=np.float64)
    p = 'blk.0.'
    e = rms_norm(tok_embd[toks], W[p + 'attn_norm.weight'], eps)
    gn = rms_norm(g, W[p + 'attn_norm_2.weight'], eps)
    c = np.concatenate([e, gn], 1)
    q = c @ W[p + 'attn_q.weight'].T
    D = q.shape[1] // H
    q = rope(q.reshape(T, H, D), pos, D, base, False)
    kk = rope((c @ W[p + 'attn_k.weight'].T).reshape(T, G, D), pos, D, base, False)
    v = (c @ W[p + 'attn_v.weight'].T).reshape(T, G, D)
    a = attend(q, kk, v, 1.0 / np.sqrt(D)) @ W[p + 'attn_output.weight'].T
    ffn_inp = a + (gn if norm_before_residual else g)
    pre = swiglu(rms_norm(ffn_inp, W[p + 'ffn_norm.weight'], eps), W, p) + ffn_inp
    logits = rms_norm(pre, W['output_norm.weight'], eps) @ head.T
    if 'd2t' in W:
        full = np.full((T, n_vocab), -np.inf)
        full[:, W['d2t'].astype(int)] = logits
        logits = full
    return logits, pre


def layer_norm(x, w, b, eps):
    m = x.mean(-1, keepdims=True)
    return (x - m) / np.sqrt(((x - m) ** 2).mean(-1, keepdims=True) + eps) * w + b


def dots3note(W, toks, H, eps, R, top_k, window, swa, dense_lead, k_used, base=10000.0, base_swa=1000.0):
    """Latent attention (keys and values from one normed latent row plus a
    normed rotary part), full layers restricted to the top_k positions a
    lightning indexer scores highest, windowed layers over their window, a
    sigmoid gate per head, dense then routed layers (sigmoid routing with
    bias and normalised weights) with a shared expert; logits (T, V)."""
    x = W['token_embd.weight'][toks]
    T = len(toks)
    pos = np.arange(T, dtype=np.float64)
    i, j = np.arange(T)[:, None], np.arange(T)[None, :]
    for il in range(len(swa)):
        p = 'blk.%d.' % il
        h = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        qr = rms_norm(h @ W[p + 'attn_q_a.weight'].T, W[p + 'attn_q_a_norm.weight'], eps)
        kb, vb = W[p + 'attn_k_b.weight'], W[p + 'attn_v_b.weight']  # (H, L, dk - R), (H, dv, L)
        L, dn = kb.shape[1], kb.shape[2]
        dk = dn + R
        seen = j <= i
        if swa[il]:
            seen = seen & (i - j < window)
        else:
            iw = W[p + 'indexer.attn_q_b.weight']
            Hi = W[p + 'indexer.proj.weight'].shape[0]
            Di = iw.shape[0] // Hi
            iq = rope((qr @ iw.T).reshape(T, Hi, Di), pos, R, base, True)
            ik = layer_norm(h @ W[p + 'indexer.attn_k.weight'].T, W[p + 'indexer.k_norm.weight'],
                            W[p + 'indexer.k_norm.bias'], 1e-6)
            ik = rope(ik[:, None, :], pos, R, base, True)[:, 0, :]
            w = h @ W[p + 'indexer.proj.weight'].T / np.sqrt(Hi * Di)
            score = np.einsum('th,tsh->ts', w, np.maximum(0.0, np.einsum('thd,sd->tsh', iq, ik)))
            score = np.where(seen, score, -np.inf)
            keep = np.zeros_like(seen)
            for t in range(T):
                keep[t, np.argsort(-score[t], kind='stable')[:min(top_k, t + 1)]] = True
            seen = seen & keep
        q = (qr @ W[p + 'attn_q_b.weight'].T).reshape(T, H, dk)
        c = h @ W[p + 'attn_kv_a_mqa.weight'].T
        kv = rms_norm(c[:, :L], W[p + 'attn_kv_a_norm.weight'], eps)
        k_pe = rms_norm(c[:, None, L:], W[p + 'attn_k_norm.weight'], eps)
        b = base_swa if swa[il] else base
        k_pe = rope(k_pe, pos, R, b, False)[:, 0, :]
        q_pe = rope(q[:, :, dn:], pos, R, b, False)
        out = np.zeros((T, H, vb.shape[1]))
        for hh in range(H):
            s = (q[:, hh, :dn] @ kb[hh].T) @ kv.T + q_pe[:, hh] @ k_pe.T
            s = np.where(seen, s / np.sqrt(dk), -np.inf)
            out[:, hh] = (softmax(s) @ kv) @ vb[hh].T
        gate = sigmoid(h @ W[p + 'attn_gate.weight'].T)
        a = (out * gate[:, :, None]).reshape(T, -1) @ W[p + 'attn_output.weight'].T
        ffn_inp = a + x
        f = rms_norm(ffn_inp, W[p + 'ffn_norm.weight'], eps)
        if il < dense_lead:
            f = swiglu(f, W, p)
        else:
            f = routed(f, W, p, k_used, 2, True, 0.0) + swiglu(f, W, p, '_shexp')
        x = ffn_inp + f
    return rms_norm(x, W['output_norm.weight'], eps) @ W['output.weight'].T
