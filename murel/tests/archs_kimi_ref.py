# NumPy forward passes of the Kimi-family hybrid decoders, written from their
# definitions in float64. Weights come as a dict keyed by file tensor name,
# each array in NumPy order (a weight {a, b} is (b, a)).
import numpy as np

from archs_ref import attention, layer_norm, rms_norm, rope, silu


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def softplus(x):
    return np.log1p(np.exp(x))


def situ(g, u, beta, lin):
    up = lin * np.tanh(u / lin) if lin > 0 else u
    return beta * np.tanh(g / beta) * sigmoid(g) * up


def kda(W, p, h, d_conv, H, d, eps, bound, neg=True, l2_eps=None):
    """The per-channel-decay delta rule of one sequence from a zero state;
    the decay and output gates in one or two stages, the projections fused or
    separate; a bounded decay of sigmoid(-f a), or of sigmoid(f a) without neg."""
    T = h.shape[0]
    C = H * d

    def conv(c):
        if p + 'attn_qkv.weight' in W:
            y = (h @ W[p + 'attn_qkv.weight'].T)[:, 'qkv'.index(c) * C:('qkv'.index(c) + 1) * C]
        else:
            y = h @ W[p + 'attn_' + c + '.weight'].T
        xp = np.vstack([np.zeros((d_conv - 1, C)), y])
        k = W[p + 'ssm_conv1d_' + c + '.weight'].reshape(C, d_conv)
        return silu(np.stack([np.sum(xp[t:t + d_conv].T * k, axis=1) for t in range(T)])).reshape(T, H, d)

    def l2(x):
        return x / np.sqrt((x * x).sum(-1, keepdims=True) + (eps if l2_eps is None else l2_eps))

    q, k, v = l2(conv('q')), l2(conv('k')), conv('v')
    r = h @ W[p + 'ssm_f_a.weight'].T
    if p + 'ssm_f_b.weight' in W:
        r = r @ W[p + 'ssm_f_b.weight'].T
    r = (r + W[p + 'ssm_dt.bias']).reshape(T, H, d)
    a = W[p + 'ssm_a'].reshape(-1)[None, :, None]
    g = bound * sigmoid(-(r * a) if neg else r * a) if np.isfinite(bound) else softplus(r) * a
    beta = sigmoid(h @ W[p + 'ssm_beta.weight'].T)
    S = np.zeros((H, d, d))  # S[h][i, j]: key component i, value component j
    o = np.zeros((T, H, d))
    for t in range(T):
        for hh in range(H):
            S[hh] *= np.exp(g[t, hh])[:, None]
            dlt = (v[t, hh] - S[hh].T @ k[t, hh]) * beta[t, hh]
            S[hh] += np.outer(k[t, hh], dlt)
            o[t, hh] = S[hh].T @ q[t, hh] / np.sqrt(d)
    if p + 'ssm_g.weight' in W:
        og = h @ W[p + 'ssm_g.weight'].T
    else:
        og = h @ W[p + 'ssm_g_a.weight'].T
        if p + 'ssm_g_b.weight' in W:
            og = og @ W[p + 'ssm_g_b.weight'].T
    on = rms_norm(o, W[p + 'ssm_norm.weight'], eps) * sigmoid(og).reshape(T, H, d)
    return on.reshape(T, C) @ W[p + 'attn_output.weight'].T


def indexer_pick(W, p, h, top_k, eps, ln_eps=1e-5):
    """The cells each query keeps: the top_k (or all it sees) by the sum over
    indexer heads of weight * relu(query . key)."""
    T = h.shape[0]
    ql = rms_norm(h @ W[p + 'attn_q_a.weight'].T, W[p + 'attn_q_a_norm.weight'], eps)
    n_i = W[p + 'indexer.proj.weight'].shape[0]
    iq = (ql @ W[p + 'indexer.attn_q_b.weight'].T).reshape(T, n_i, -1)
    d_i = iq.shape[2]
    ik = layer_norm(h @ W[p + 'indexer.attn_k.weight'].T, W[p + 'indexer.k_norm.weight'],
                    W[p + 'indexer.k_norm.bias'], ln_eps)
    w = h @ W[p + 'indexer.proj.weight'].T / np.sqrt(n_i * d_i)
    score = np.einsum('th,tsh->ts', w, np.maximum(0.0, np.einsum('thd,sd->tsh', iq, ik)))
    i, j = np.arange(T)[:, None], np.arange(T)[None, :]
    score = np.where(j <= i, score, -np.inf)
    keep = np.zeros((T, T), dtype=bool)
    for t in range(T):
        keep[t, np.argsort(-score[t], kind='stable')[:min(top_k, t + 1)]] = True
    return keep


def mla_absorbed(W, p, h, H, d_k, d_v, r_kv, n_rot, eps, keep=None, base=None):
    """Causal latent attention, the key up-projection folded into the queries
    and the value up-projection applied after; keep limits each query to the
    picked cells. With base the shared key part and the queries' last n_rot
    values rotate (adjacent pairs); a gate of one row a head gates whole heads."""
    T = h.shape[0]
    d_nope = d_k - n_rot
    if p + 'attn_q_a.weight' in W:
        ql = rms_norm(h @ W[p + 'attn_q_a.weight'].T, W[p + 'attn_q_a_norm.weight'], eps)
        q = ql @ W[p + 'attn_q_b.weight'].T
    else:
        q = h @ W[p + 'attn_q.weight'].T
    q = q.reshape(T, H, d_k)
    kv = h @ W[p + 'attn_kv_a_mqa.weight'].T
    c = rms_norm(kv[:, :r_kv], W[p + 'attn_kv_a_norm.weight'], eps)
    kpe = kv[:, r_kv:]
    if base is not None:
        pos = np.arange(T, dtype=np.float64)
        q = q.copy()
        q[:, :, d_nope:] = rope(q[:, :, d_nope:], pos, n_rot, base, False)
        kpe = rope(kpe[:, None, :], pos, n_rot, base, False)[:, 0, :]
    kb, vb = W[p + 'attn_k_b.weight'], W[p + 'attn_v_b.weight']  # (H, r_kv, d_nope), (H, d_v, r_kv)
    mask = np.triu(np.full((T, T), -np.inf), 1)
    if keep is not None:
        mask = np.where(keep, mask, -np.inf)
    o = np.zeros((T, H, d_v))
    for hh in range(H):
        ql_h = q[:, hh, :d_nope] @ kb[hh].T
        s = (ql_h @ c.T + q[:, hh, d_nope:] @ kpe.T) / np.sqrt(d_k) + mask
        pr = np.exp(s - s.max(-1, keepdims=True))
        pr /= pr.sum(-1, keepdims=True)
        o[:, hh] = (pr @ c) @ vb[hh].T
    if p + 'attn_gate.weight' in W and W[p + 'attn_gate.weight'].shape[0] == H:
        o = o * sigmoid(h @ W[p + 'attn_gate.weight'].T)[:, :, None]
    o = o.reshape(T, H * d_v)
    if p + 'attn_gate.weight' in W and W[p + 'attn_gate.weight'].shape[0] != H:
        o = o * sigmoid(h @ W[p + 'attn_gate.weight'].T)
    return o @ W[p + 'attn_output.weight'].T


def block_mix(blocks, x, w, eps):
    keys = blocks + [x]
    logits = np.stack([(rms_norm(b, None, eps) * w).sum(-1) for b in keys])  # (m + 1, T)
    pr = np.exp(logits - logits.max(0, keepdims=True))
    pr /= pr.sum(0, keepdims=True)
    return sum(pr[i][:, None] * keys[i] for i in range(len(keys)))


def latent_moe(W, p, t, n_used, beta, lin, eps):
    probs = sigmoid(t @ W[p + 'ffn_gate_inp.weight'].T)
    sel = np.argsort(-(probs + W[p + 'exp_probs_b.bias']), axis=-1, kind='stable')[:, :n_used]
    xe = t @ W[p + 'ffn_routed_down.weight'].T if p + 'ffn_routed_down.weight' in W else t
    e = np.zeros_like(xe)
    for i in range(t.shape[0]):
        w = probs[i, sel[i]]
        w = w / (w.sum() + 1e-5)
        for x, we in zip(sel[i], w):
            g = W[p + 'ffn_gate_exps.weight'][x] @ xe[i]
            u = W[p + 'ffn_up_exps.weight'][x] @ xe[i]
            e[i] += we * (W[p + 'ffn_down_exps.weight'][x] @ situ(g, u, beta, lin))
    if p + 'ffn_routed_norm.weight' in W:
        e = rms_norm(e, W[p + 'ffn_routed_norm.weight'], eps)
    if p + 'ffn_routed_up.weight' in W:
        e = e @ W[p + 'ffn_routed_up.weight'].T
    if p + 'ffn_gate_shexp.weight' in W:
        e = e + situ(t @ W[p + 'ffn_gate_shexp.weight'].T, t @ W[p + 'ffn_up_shexp.weight'].T, beta, lin) \
            @ W[p + 'ffn_down_shexp.weight'].T
    return e


def kimi_k3(W, toks, n_layer=4, H=4, d=8, d_conv=4, d_k=12, d_v=8, r_kv=16, n_rot=4, eps=1e-5, bound=-5.0,
            bsz=2, n_dense=1, n_used=2, beta=2.0, lin=3.0, top_k=0):
    """kimi-k3 over one sequence: delta-rule layers where the layer has a
    kernel, else absorbed latent attention; residuals mixed over the block
    summaries when bsz > 0; dense SiTU on the lead layers, else latent experts."""
    x = W['token_embd.weight'][toks]
    blocks = []
    keep = None
    for il in range(n_layer):
        p = 'blk.%d.' % il
        v, opens = x, False
        if bsz:
            if blocks:
                v = block_mix(blocks, x, W[p + 'attn_res_score.weight'], eps)
            if il % bsz == 0:
                blocks.append(x)
                opens = True
        cur = rms_norm(v, W[p + 'attn_norm.weight'], eps)
        if p + 'ssm_conv1d_q.weight' in W:
            o = kda(W, p, cur, d_conv, H, d, eps, bound)
        else:
            if top_k and p + 'indexer.proj.weight' in W:
                keep = indexer_pick(W, p, cur, top_k, eps)
            o = mla_absorbed(W, p, cur, H, d_k, d_v, r_kv, n_rot, eps, keep)
        a = o if opens else x + o
        f_in = block_mix(blocks, a, W[p + 'ffn_res_score.weight'], eps) if bsz and blocks else a
        t = rms_norm(f_in, W[p + 'ffn_norm.weight'], eps)
        if il < n_dense:
            f = situ(t @ W[p + 'ffn_gate.weight'].T, t @ W[p + 'ffn_up.weight'].T, beta, lin) \
                @ W[p + 'ffn_down.weight'].T
        else:
            f = latent_moe(W, p, t, n_used, beta, lin, eps)
        x = a + f
    if bsz and blocks:
        x = block_mix(blocks, x, W['output_res_score.weight'], eps)
    return rms_norm(x, W['output_norm.weight'], eps) @ W['output.weight'].T


def mla_expanded(W, p, h, H, d_k, d_v, r_kv, n_rot, eps):
    """Causal latent attention without rotation, keys and values expanded
    from the latent through attn_kv_b; the shared key part is every head's."""
    T = h.shape[0]
    d_nope = d_k - n_rot
    q = (h @ W[p + 'attn_q.weight'].T).reshape(T, H, d_k)
    kv = h @ W[p + 'attn_kv_a_mqa.weight'].T
    c = rms_norm(kv[:, :r_kv], W[p + 'attn_kv_a_norm.weight'], eps)
    kpe = kv[:, r_kv:]
    e = (c @ W[p + 'attn_kv_b.weight'].T).reshape(T, H, d_nope + d_v)
    mask = np.triu(np.full((T, T), -np.inf), 1)
    o = np.zeros((T, H, d_v))
    for hh in range(H):
        k = np.hstack([e[:, hh, :d_nope], kpe])
        s = q[:, hh] @ k.T / np.sqrt(d_k) + mask
        pr = np.exp(s - s.max(-1, keepdims=True))
        pr /= pr.sum(-1, keepdims=True)
        o[:, hh] = pr @ e[:, hh, d_nope:]
    return o.reshape(T, H * d_v) @ W[p + 'attn_output.weight'].T


def softmax_experts(W, p, t, n_used):
    logits = t @ W[p + 'ffn_gate_inp.weight'].T
    probs = np.exp(logits - logits.max(-1, keepdims=True))
    probs /= probs.sum(-1, keepdims=True)
    sel = np.argsort(-(probs + W[p + 'exp_probs_b.bias']), axis=-1, kind='stable')[:, :n_used]
    y = np.zeros_like(t)
    for i in range(t.shape[0]):
        w = probs[i, sel[i]]
        w = w / (w.sum() + 1e-5)
        for x, we in zip(sel[i], w):
            g = W[p + 'ffn_gate_exps.weight'][x] @ t[i]
            u = W[p + 'ffn_up_exps.weight'][x] @ t[i]
            y[i] += we * (W[p + 'ffn_down_exps.weight'][x] @ (silu(g) * u))
    return y


def kimi_linear(W, toks, n_layer=4, H=4, d=8, d_conv=4, d_k=12, d_v=8, r_kv=16, n_rot=4, eps=1e-5, n_dense=1,
                n_used=2):
    """kimi-linear over one sequence: delta-rule layers (softplus decay,
    two-stage output gate) where the layer has a kernel, else latent
    attention (absorbed or expanded by the layer's tensors); dense SwiGLU on
    the lead layers, else softmax-routed experts plus the shared expert."""
    x = W['token_embd.weight'][toks]
    for il in range(n_layer):
        p = 'blk.%d.' % il
        cur = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        if p + 'ssm_conv1d_q.weight' in W:
            o = kda(W, p, cur, d_conv, H, d, eps, -np.inf)
        elif p + 'attn_kv_b.weight' in W:
            o = mla_expanded(W, p, cur, H, d_k, d_v, r_kv, n_rot, eps)
        else:
            o = mla_absorbed(W, p, cur, H, d_k, d_v, r_kv, n_rot, eps)
        h = o + x
        t = rms_norm(h, W[p + 'ffn_norm.weight'], eps)
        if il < n_dense:
            f = (silu(t @ W[p + 'ffn_gate.weight'].T) * (t @ W[p + 'ffn_up.weight'].T)) @ W[p + 'ffn_down.weight'].T
        else:
            f = softmax_experts(W, p, t, n_used) + \
                (silu(t @ W[p + 'ffn_gate_shexp.weight'].T) * (t @ W[p + 'ffn_up_shexp.weight'].T)) \
                @ W[p + 'ffn_down_shexp.weight'].T
        x = f + h
    return rms_norm(x, W['output_norm.weight'], eps) @ W['output.weight'].T


def group_norm(x, w, groups, eps):
    T, n = x.shape
    return rms_norm(x.reshape(T, groups, n // groups), None, eps).reshape(T, n) * w


def k2_horizon(W, toks, n_layer=3, H=4, G=2, D=8, groups=4, eps=1e-5, base=10000.0, n_used=2, nv_used=2,
               norm_w=True, gating=2):
    """k2-horizon over one sequence: grouped norms, per-head Q/K norms, NeoX
    rotation, the base-2 softplus gate, value experts where the layer routes
    them, sigmoid experts with a shared expert."""
    x = W['token_embd.weight'][toks]
    T = len(toks)
    pos = np.arange(T, dtype=np.float64)
    n = x.shape[1]

    def probs_of(logits):
        if gating == 1:
            e = np.exp(logits - logits.max(-1, keepdims=True))
            return e / e.sum(-1, keepdims=True)
        return sigmoid(logits)

    for il in range(n_layer):
        p = 'blk.%d.' % il
        cur = group_norm(x, W[p + 'attn_norm.weight'], groups, eps)
        q = (cur @ W[p + 'attn_q.weight'].T).reshape(T, H, D)
        k = (cur @ W[p + 'attn_k.weight'].T).reshape(T, G, D)
        if p + 'attn_v_exps.weight' in W:
            pr = probs_of(cur @ W[p + 'attn_v_gate.weight'].T)
            sel = np.argsort(-(pr + W[p + 'attn_v_gate.bias']), axis=-1, kind='stable')[:, :nv_used]
            v = np.zeros((T, G * D))
            for t in range(T):
                w = pr[t, sel[t]]
                if norm_w:
                    w = w / max(w.sum(), 6.103515625e-05)
                for e, we in zip(sel[t], w):
                    v[t] += silu(W[p + 'attn_v_exps.weight'][e] @ cur[t]) * we
            v = v.reshape(T, G, D)
        else:
            v = (cur @ W[p + 'attn_v.weight'].T).reshape(T, G, D)
        if p + 'attn_q_norm.weight' in W:
            q = rms_norm(q, W[p + 'attn_q_norm.weight'].reshape(H, D), eps)
            k = rms_norm(k, W[p + 'attn_k_norm.weight'].reshape(G, D), eps)
        q, k = rope(q, pos, D, base, True), rope(k, pos, D, base, True)
        o = attention(q, k, v, True)
        if p + 'attn_gate.weight' in W:
            o = o * np.log2(1.0 + 2.0 ** (cur @ W[p + 'attn_gate.weight'].T))
        o = o @ W[p + 'attn_output.weight'].T
        h = o + x
        t = group_norm(h, W[p + 'ffn_norm.weight'], groups, eps)
        if p + 'ffn_gate_inp.weight' in W:
            pr = probs_of(t @ W[p + 'ffn_gate_inp.weight'].T)
            sel = np.argsort(-(pr + W[p + 'exp_probs_b.bias']), axis=-1, kind='stable')[:, :n_used]
            f = np.zeros_like(t)
            for i in range(T):
                w = pr[i, sel[i]]
                if norm_w:
                    w = w / max(w.sum(), 2.0 ** -14)
                for e, we in zip(sel[i], w):
                    g = W[p + 'ffn_gate_exps.weight'][e] @ t[i]
                    u = W[p + 'ffn_up_exps.weight'][e] @ t[i]
                    f[i] += we * (W[p + 'ffn_down_exps.weight'][e] @ (silu(g) * u))
            if p + 'ffn_gate_shexp.weight' in W:
                f = f + (silu(t @ W[p + 'ffn_gate_shexp.weight'].T) * (t @ W[p + 'ffn_up_shexp.weight'].T)) \
                    @ W[p + 'ffn_down_shexp.weight'].T
        else:
            f = (silu(t @ W[p + 'ffn_gate.weight'].T) * (t @ W[p + 'ffn_up.weight'].T)) @ W[p + 'ffn_down.weight'].T
        x = f + h
    head = W.get('output.weight', W['token_embd.weight'])
    return group_norm(x, W['output_norm.weight'], groups, eps) @ head.T
