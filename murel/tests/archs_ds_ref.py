# NumPy forward passes of the latent-attention decoders with routed and
# shared experts, written from their definitions in float64. Weights come as
# a dict of arrays in NumPy order (outermost first): a matrix stored
# [in, out] is W[out, in].
import numpy as np

from archs_ref import attention, layer_norm, rms_norm, rope, silu


def softmax(x):
    e = np.exp(x - x.max(-1, keepdims=True))
    return e / e.sum(-1, keepdims=True)


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def swiglu(x, W, p, tag=''):
    return (silu(x @ W[p + 'ffn_gate' + tag + '.weight'].T) * (x @ W[p + 'ffn_up' + tag + '.weight'].T)) \
        @ W[p + 'ffn_down' + tag + '.weight'].T


def routed(x, W, p, k, gating, norm_w, scale, groups=0, groups_kept=0):
    """Top-k experts on the probabilities (plus the selection bias), limited to
    the best groups (a group scores the sum of its two best) when there are
    groups; mixed with the unbiased probabilities of the chosen experts."""
    logits = x @ W[p + 'ffn_gate_inp.weight'].T
    probs = softmax(logits) if gating == 1 else sigmoid(logits)
    choose = probs + W.get(p + 'exp_probs_b.bias', 0.0)
    T, X = choose.shape
    if groups >= 2:
        g = choose.reshape(T, groups, X // groups)
        best2 = -np.sort(-g, axis=-1)[:, :, :2].sum(-1)
        kept = np.argsort(-best2, axis=-1, kind='stable')[:, :groups_kept]
        mask = np.full((T, groups), -np.inf)
        np.put_along_axis(mask, kept, 0.0, -1)
        choose = (g + mask[:, :, None]).reshape(T, X)
    sel = np.argsort(-choose, axis=-1, kind='stable')[:, :k]
    w = np.take_along_axis(probs, sel, -1)
    if norm_w:
        w = w / np.maximum(w.sum(-1, keepdims=True), 2.0 ** -14)
    if scale not in (0.0, 1.0):
        w = w * scale
    y = np.zeros_like(x)
    for t in range(T):
        for j in range(k):
            e = sel[t, j]
            h = silu(W[p + 'ffn_gate_exps.weight'][e] @ x[t]) * (W[p + 'ffn_up_exps.weight'][e] @ x[t])
            y[t] += w[t, j] * (W[p + 'ffn_down_exps.weight'][e] @ h)
    return y


def ds_ffn(x, W, p, dense, k, gating, norm_w, scale, groups, groups_kept):
    if dense:
        return swiglu(x, W, p)
    return routed(x, W, p, k, gating, norm_w, scale, groups, groups_kept) + swiglu(x, W, p, '_shexp')


def mla(h, W, p, H, R, eps, pos, kq_scale, base=10000.0, temp=None, keep=None):
    """Latent attention written out per head: keys and values decompressed
    from the normed latent with attn_k_b / attn_v_b, the rotary key part
    shared by all heads (adjacent pairs rotate)."""
    T = h.shape[0]
    kb, vb = W[p + 'attn_k_b.weight'], W[p + 'attn_v_b.weight']  # (H, L, dn), (H, dv, L)
    L, dn = kb.shape[1], kb.shape[2]
    if p + 'attn_q.weight' in W:
        q = h @ W[p + 'attn_q.weight'].T
    else:
        q = rms_norm(h @ W[p + 'attn_q_a.weight'].T, W[p + 'attn_q_a_norm.weight'], eps) @ W[p + 'attn_q_b.weight'].T
    q = q.reshape(T, H, dn + R)
    c = h @ W[p + 'attn_kv_a_mqa.weight'].T
    kv = rms_norm(c[:, :L], W[p + 'attn_kv_a_norm.weight'], eps)
    k_pe = rope(c[:, None, L:], pos, R, base, False)[:, 0, :]
    q_pe = rope(q[:, :, dn:], pos, R, base, False)
    i, j = np.arange(T)[:, None], np.arange(T)[None, :]
    out = np.zeros((T, H, vb.shape[1]))
    for hh in range(H):
        k_nope = kv @ kb[hh]                # (T, dn)
        v = kv @ vb[hh].T                   # (T, dv)
        s = q[:, hh, :dn] @ k_nope.T + q_pe[:, hh] @ k_pe.T
        if temp is not None:
            s = s * temp[:, None]
        seen = (j <= i) if keep is None else (j <= i) & keep
        s = np.where(seen, s * kq_scale, -np.inf)
        out[:, hh] = softmax(s) @ v
    return out.reshape(T, -1) @ W[p + 'attn_output.weight'].T


def select_cells(W, p, qr, h, pos, R, top_k, neox, k_eps, base=10000.0):
    """The lightning indexer of layer p: per query token the top_k visible
    cells by sum_h w_h * relu(q_h . k); a (T, T) mask of the kept cells."""
    T = h.shape[0]
    iw = W[p + 'indexer.attn_q_b.weight']
    Hi = W[p + 'indexer.proj.weight'].shape[0]
    Di = iw.shape[0] // Hi
    iq = rope((qr @ iw.T).reshape(T, Hi, Di), pos, R, base, neox)
    ik = layer_norm(h @ W[p + 'indexer.attn_k.weight'].T, W[p + 'indexer.k_norm.weight'],
                    W[p + 'indexer.k_norm.bias'], k_eps)
    ik = rope(ik[:, None, :], pos, R, base, neox)[:, 0, :]
    w = h @ W[p + 'indexer.proj.weight'].T / np.sqrt(Hi * Di)
    score = np.einsum('th,tsh->ts', w, np.maximum(0.0, np.einsum('thd,sd->tsh', iq, ik)))
    i, j = np.arange(T)[:, None], np.arange(T)[None, :]
    score = np.where(j <= i, score, -np.inf)
    keep = np.zeros((T, T), dtype=bool)
    for t in range(T):
        keep[t, np.argsort(-score[t], kind='stable')[:min(top_k, t + 1)]] = True
    return keep


def deepseek2(W, toks, n_layer, H, R, eps, dense_lead, k, gating, norm_w, scale, groups=0, groups_kept=0,
              freq_scale=1.0, yarn_log_mul=0.0, temp_scale=0.0, temp_len=0, indexer=None):
    """The deepseek2 main graph on the latent path; logits (T, V) and the
    final normed hidden state (T, n_embd). A linear position scaling
    freq_scale (no extrapolation) scales the softmax by mscale^2. With
    indexer = (top_k, neox, key norm eps) the layers with indexer tensors
    choose the cells the attention reads, the others reuse the last choice."""
    x = W['token_embd.weight'][toks]
    T = len(toks)
    pos = np.arange(T, dtype=np.float64)
    d_k = W['blk.0.attn_k_b.weight'].shape[2] + R
    Lg = np.log(1.0 / freq_scale)
    mscale = (1.0 + 0.1 * Lg) * (1.0 + 0.1 * yarn_log_mul * Lg)
    kq = mscale * mscale / np.sqrt(d_k)
    temp = None
    if temp_scale != 0.0:
        temp = np.log(np.floor(pos / temp_len) + 1.0) * temp_scale + 1.0
    keep = None
    for il in range(n_layer):
        p = 'blk.%d.' % il
        h = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        if indexer is not None and p + 'indexer.attn_q_b.weight' in W:
            qr = rms_norm(h @ W[p + 'attn_q_a.weight'].T, W[p + 'attn_q_a_norm.weight'], eps)
            keep = select_cells(W, p, qr, h, pos, R, indexer[0], indexer[1], indexer[2])
        a = mla(h, W, p, H, R, eps, pos * freq_scale, kq, temp=temp, keep=keep)
        f_in = a + x
        f = ds_ffn(rms_norm(f_in, W[p + 'ffn_norm.weight'], eps), W, p, il < dense_lead, k, gating, norm_w, scale,
                   groups, groups_kept)
        x = f_in + f
    hn = rms_norm(x, W['output_norm.weight'], eps)
    return hn @ W.get('output.weight', W['token_embd.weight']).T, hn


def nextn(W, il, toks, hs, H, R, eps, k, gating, norm_w, scale, embd=None, head=None):
    """The next-token block of layer il on tokens and hidden rows hs (T, n_embd):
    logits (T, V) and its normed output (T, n_embd)."""
    p = 'blk.%d.' % il
    T = len(toks)
    pos = np.arange(T, dtype=np.float64)
    table = W.get(p + 'nextn.embed_tokens.weight', W['token_embd.weight'])
    en = rms_norm(table[toks], W[p + 'nextn.enorm.weight'], eps)
    hn = rms_norm(hs, W[p + 'nextn.hnorm.weight'], eps)
    e = np.concatenate([en, hn], -1) @ W[p + 'nextn.eh_proj.weight'].T
    d_k = W[p + 'attn_k_b.weight'].shape[2] + R
    a = mla(rms_norm(e, W[p + 'attn_norm.weight'], eps), W, p, H, R, eps, pos, 1.0 / np.sqrt(d_k))
    f_in = a + e
    post = f_in + ds_ffn(rms_norm(f_in, W[p + 'ffn_norm.weight'], eps), W, p, False, k, gating, norm_w, scale, 0, 0)
    norm_w_ = W.get(p + 'nextn.shared_head_norm.weight', W['output_norm.weight'])
    hh = rms_norm(post, norm_w_, eps)
    head_w = W.get(p + 'nextn.shared_head_head.weight', W.get('output.weight', W['token_embd.weight']))
    return hh @ head_w.T, hh


def _attend(h, W, p, H, G, hd, base, neox, clamp=0.0):
    T = h.shape[0]
    pos = np.arange(T, dtype=np.float64)
    if p + 'attn_qkv.weight' in W:
        qkv = h @ W[p + 'attn_qkv.weight'].T
        q, k, v = qkv[:, :H * hd], qkv[:, H * hd:(H + G) * hd], qkv[:, (H + G) * hd:]
    else:
        q, k, v = (h @ W[p + 'attn_' + n + '.weight'].T for n in 'qkv')
    if clamp > 0:
        q, k, v = (np.clip(a, -clamp, clamp) for a in (q, k, v))
    q = rope(q.reshape(T, H, hd), pos, hd, base, neox)
    k = rope(k.reshape(T, G, hd), pos, hd, base, neox)
    return attention(q, k, v.reshape(T, G, hd), True) @ W[p + 'attn_output.weight'].T


def moe_decoder(W, toks, kind, n_layer, H, G, hd, eps, k, dense_lead=0, scale=0.0, clamp=0.0):
    """dbrx (layer norms, clamped fused QKV, NeoX rotation, experts after a norm
    of the attention residual), arctic (dense residual block beside experts
    reading the layer input) or deepseek (dense lead, experts scaled and not
    renormalised plus shared experts); logits (T, V)."""
    x = W['token_embd.weight'][toks]
    norm = (lambda v, w: layer_norm(v, w, None, eps)) if kind == 'dbrx' else (lambda v, w: rms_norm(v, w, eps))
    for il in range(n_layer):
        p = 'blk.%d.' % il
        a = _attend(norm(x, W[p + 'attn_norm.weight']), W, p, H, G, hd, 10000.0, kind == 'dbrx', clamp)
        f_in = a + x
        if kind == 'dbrx':
            x = f_in + routed(norm(f_in, W[p + 'attn_output_norm.weight']), W, p, k, 1, True, 0.0)
        elif kind == 'arctic':
            r = f_in + swiglu(norm(f_in, W[p + 'ffn_norm.weight']), W, p)
            x = r + routed(norm(x, W[p + 'ffn_norm_exps.weight']), W, p, k, 1, True, 0.0)
        else:
            y = norm(f_in, W[p + 'ffn_norm.weight'])
            f = swiglu(y, W, p) if il < dense_lead else routed(y, W, p, k, 1, False, scale) + swiglu(y, W, p, '_shexp')
            x = f_in + f
    return norm(x, W['output_norm.weight']) @ W.get('output.weight', W['token_embd.weight']).T


def flint(W, toks, H, G, hd, eps, swa, rope_on, window, dense_lead, k, gating, norm_w, scale, base=10000.0):
    """Per-head RMS norms of Q and K, NeoX rotation on the layers rope_on
    marks, attention with a sink logit per head, windowed on the layers swa
    marks (token i sees j when i - j < window), dense then routed plus one
    shared expert; logits (T, V)."""
    x = W['token_embd.weight'][toks]
    T = len(toks)
    pos = np.arange(T, dtype=np.float64)
    i, j = np.arange(T)[:, None], np.arange(T)[None, :]
    for il in range(len(swa)):
        p = 'blk.%d.' % il
        h = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        q = rms_norm((h @ W[p + 'attn_q.weight'].T).reshape(T, H, hd), W[p + 'attn_q_norm.weight'], eps)
        kk = rms_norm((h @ W[p + 'attn_k.weight'].T).reshape(T, G, hd), W[p + 'attn_k_norm.weight'], eps)
        v = (h @ W[p + 'attn_v.weight'].T).reshape(T, G, hd)
        if rope_on[il]:
            q, kk = rope(q, pos, hd, base, True), rope(kk, pos, hd, base, True)
        seen = (j <= i) & ((i - j < window) if swa[il] else True)
        sinks = W[p + 'attn_sinks.weight']
        out = np.zeros((T, H, hd))
        for hh in range(H):
            g = hh // (H // G)
            s = np.where(seen, q[:, hh] @ kk[:, g].T / np.sqrt(hd), -np.inf)
            mx = np.maximum(s.max(-1, keepdims=True), sinks[hh])
            e = np.exp(s - mx)
            out[:, hh] = (e / (e.sum(-1, keepdims=True) + np.exp(sinks[hh] - mx))) @ v[:, g]
        f_in = out.reshape(T, -1) @ W[p + 'attn_output.weight'].T + x
        y = rms_norm(f_in, W[p + 'ffn_norm.weight'], eps)
        if il < dense_lead:
            f = swiglu(y, W, p)
        else:
            f = routed(y, W, p, k, gating, norm_w, scale) + swiglu(y, W, p, '_shexp')
        x = f_in + f
    return rms_norm(x, W['output_norm.weight'], eps) @ W['output.weight'].T


def _gqa(h, W, p, H, G, hd, eps, pos, base=10000.0):
    """Grouped-query attention with the optional per-head RMS norms of Q and K
    and a NeoX rotation of whole heads."""
    T = h.shape[0]
    q = (h @ W[p + 'attn_q.weight'].T).reshape(T, H, hd)
    k = (h @ W[p + 'attn_k.weight'].T).reshape(T, G, hd)
    v = (h @ W[p + 'attn_v.weight'].T).reshape(T, G, hd)
    if p + 'attn_q_norm.weight' in W:
        q = rms_norm(q, W[p + 'attn_q_norm.weight'], eps)
    if p + 'attn_k_norm.weight' in W:
        k = rms_norm(k, W[p + 'attn_k_norm.weight'], eps)
    q, k = rope(q, pos, hd, base, True), rope(k, pos, hd, base, True)
    return attention(q, k, v, True) @ W[p + 'attn_output.weight'].T


def _glm_ffn(y, W, p, dense, k, norm_w, scale):
    if dense:
        return swiglu(y, W, p)
    f = routed(y, W, p, k, 2, norm_w, scale)
    if p + 'ffn_gate_shexp.weight' in W:
        f = f + swiglu(y, W, p, '_shexp')
    return f


def glm4moe(W, toks, n_layer, H, G, hd, eps, dense_lead, k, norm_w=False, scale=0.0):
    """The glm4moe main graph: logits (T, V) and the final normed state."""
    x = W['token_embd.weight'][toks]
    pos = np.arange(len(toks), dtype=np.float64)
    for il in range(n_layer):
        p = 'blk.%d.' % il
        f_in = _gqa(rms_norm(x, W[p + 'attn_norm.weight'], eps), W, p, H, G, hd, eps, pos) + x
        x = f_in + _glm_ffn(rms_norm(f_in, W[p + 'post_attention_norm.weight'], eps), W, p, il < dense_lead, k,
                            norm_w, scale)
    hn = rms_norm(x, W['output_norm.weight'], eps)
    return hn @ W.get('output.weight', W['token_embd.weight']).T, hn


def glm4moe_nextn(W, il, toks, hs, H, G, hd, eps, k, norm_w=False, scale=0.0):
    """The glm4moe next-token block of layer il: logits (T, V) and its normed output."""
    p = 'blk.%d.' % il
    pos = np.arange(len(toks), dtype=np.float64)
    table = W.get(p + 'nextn.embed_tokens.weight', W['token_embd.weight'])
    en = rms_norm(table[toks], W[p + 'nextn.enorm.weight'], eps)
    hn = rms_norm(hs, W[p + 'nextn.hnorm.weight'], eps)
    e = np.concatenate([en, hn], -1) @ W[p + 'nextn.eh_proj.weight'].T
    f_in = _gqa(rms_norm(e, W[p + 'attn_norm.weight'], eps), W, p, H, G, hd, eps, pos) + e
    post = f_in + _glm_ffn(rms_norm(f_in, W[p + 'post_attention_norm.weight'], eps), W, p, False, k, norm_w, scale)
    hh = rms_norm(post, W.get(p + 'nextn.shared_head_norm.weight', W['output_norm.weight']), eps)
    head_w = W.get(p + 'nextn.shared_head_head.weight', W.get('output.weight', W['token_embd.weight']))
    return hh @ head_w.T, hh
