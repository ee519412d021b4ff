# NumPy forward passes of the Gemma family written from their definitions in
# float64. Weights come as a dict of arrays in NumPy order (outermost first):
# a matrix stored [in, out] is W[out, in].
import numpy as np

from archs_ref import gelu, rms_norm, rope


def softmax(x):
    e = np.exp(x - x.max(-1, keepdims=True))
    return e / e.sum(-1, keepdims=True)


def attend(q, k, v, scale, cap=0.0, window=0, causal=True, symmetric=False, seq=None):
    # q (T, H, D), k/v (T, G, D); a standard window shows key j to query i when
    # i - j < window, a symmetric one when |i - j| <= window // 2; seq keeps
    # the rows of different sequences apart.
    T, H, _ = q.shape
    G = k.shape[1]
    i, j = np.arange(T)[:, None], np.arange(T)[None, :]
    seen = (j <= i) if causal else np.ones((T, T), bool)
    if window:
        seen = seen & ((np.abs(i - j) <= window // 2) if symmetric else (i - j < window))
    if seq is not None:
        seen = seen & (seq[:, None] == seq[None, :])
    out = np.zeros((T, H, v.shape[2]))
    for h in range(H):
        g = h // (H // G)
        s = q[:, h] @ k[:, g].T * scale
        if cap:
            s = cap * np.tanh(s / cap)
        out[:, h] = softmax(np.where(seen, s, -np.inf)) @ v[:, g]
    return out.reshape(T, -1)


def geglu(x, W, p):
    return (gelu(x @ W[p + 'ffn_gate.weight'].T) * (x @ W[p + 'ffn_up.weight'].T)) @ W[p + 'ffn_down.weight'].T


def gemma2(W, toks, n_layer, H, G, eps, window, swa, q_scale, attn_cap, final_cap, qk_norm=False, base=10000.0,
           base_swa=10000.0):
    """The Gemma 2/3 layer: every row times sqrt(E), pre- and post-norms,
    per-head Q/K norms when qk_norm, Q times q_scale, capped scores on the
    sliding-window (swa[il]) and full layers; capped logits (T, V) over the
    token table."""
    emb = W['token_embd.weight']
    E = emb.shape[1]
    x = emb[toks] * np.sqrt(np.float32(E))
    T = len(toks)
    pos = np.arange(T, dtype=np.float64)
    for il in range(n_layer):
        p = 'blk.%d.' % il
        h = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        q = h @ W[p + 'attn_q.weight'].T
        D = q.shape[1] // H
        q = q.reshape(T, H, D)
        k = (h @ W[p + 'attn_k.weight'].T).reshape(T, G, D)
        v = (h @ W[p + 'attn_v.weight'].T).reshape(T, G, D)
        if qk_norm:
            q = rms_norm(q, W[p + 'attn_q_norm.weight'], eps)
            k = rms_norm(k, W[p + 'attn_k_norm.weight'], eps)
        b = base_swa if swa[il] else base
        q, k = rope(q, pos, D, b, True), rope(k, pos, D, b, True)
        a = attend(q, k, v, q_scale, attn_cap, window if swa[il] else 0) @ W[p + 'attn_output.weight'].T
        sa = rms_norm(a, W[p + 'post_attention_norm.weight'], eps) + x
        f = geglu(rms_norm(sa, W[p + 'ffn_norm.weight'], eps), W, p)
        x = rms_norm(f, W[p + 'post_ffw_norm.weight'], eps) + sa
    head = W.get('output.weight', emb)
    logits = rms_norm(x, W['output_norm.weight'], eps) @ head.T
    return final_cap * np.tanh(logits / final_cap) if final_cap else logits


def gemma3n(W, toks, n_layer, H, G, eps, window, swa, base=10000.0, base_swa=10000.0, S=4, P=256, shared_from=20,
            sparse_layers=10, final_cap=30.0):
    """Four streams predicted and corrected around each layer, the low-rank
    residual, per-layer inputs, layers from shared_from on attending with the
    keys and values of the last own layer of their kind, a sparse gate in the
    first layers; capped logits (T, V)."""
    emb = W['token_embd.weight']
    E = emb.shape[1]
    T = len(toks)
    pos = np.arange(T, dtype=np.float64)
    inp = emb[toks] * np.sqrt(np.float32(E))
    plt = W['per_layer_token_embd.weight'][toks].reshape(T, n_layer, P) * np.sqrt(np.float32(P))
    pl = (inp @ W['per_layer_model_proj.weight'].T).reshape(T, n_layer, P) / np.sqrt(np.float32(E))
    pl = rms_norm(pl, W['per_layer_proj_norm.weight'], eps)
    pl = (pl + plt) * np.float32(1 / np.sqrt(2.0))

    def unit(x, n):
        return x * n / np.sqrt((x * x).sum(-1, keepdims=True))

    n_in = np.sqrt((inp * inp).sum(-1, keepdims=True))
    X = [inp] + [unit(inp @ W['altup_proj.weight'][k].T, n_in) for k in range(S - 1)]

    def router(x, p):
        h = rms_norm(x, W[p + 'altup_router_norm.weight'], eps) / E
        return np.tanh(h @ W[p + 'altup_router.weight'].T)  # (T, S)

    kv = {}
    for il in range(n_layer):
        p = 'blk.%d.' % il
        c = (router(X[0], p) @ W[p + 'altup_predict_coef.weight'].T).reshape(T, S, S)  # c[t, j, k] = C[k, j]
        pred = [X[j] + sum(c[:, j, k:k + 1] * X[k] for k in range(S)) for j in range(S)]
        act = pred[0]
        h = rms_norm(act, W[p + 'attn_norm.weight'], eps)
        lr = rms_norm(h @ W[p + 'laurel_l.weight'].T @ W[p + 'laurel_r.weight'].T, W[p + 'laurel_post_norm.weight'],
                      eps) + h
        q = h @ W[p + 'attn_q.weight'].T
        D = q.shape[1] // H
        b = base_swa if swa[il] else base
        q = rope(rms_norm(q.reshape(T, H, D), W[p + 'attn_q_norm.weight'], eps), pos, D, b, True)
        if il < shared_from:
            k = rms_norm((h @ W[p + 'attn_k.weight'].T).reshape(T, G, D), W[p + 'attn_k_norm.weight'], eps)
            v = rms_norm((h @ W[p + 'attn_v.weight'].T).reshape(T, G, D), None, eps)
            kv[il] = (rope(k, pos, D, b, True), v)
            k, v = kv[il]
        else:
            k, v = kv[shared_from - 1 - (1 if swa[il] else 0)]
        a = attend(q, k, v, 1.0, 0.0, window if swa[il] else 0) @ W[p + 'attn_output.weight'].T
        cur = rms_norm(a, W[p + 'post_attention_norm.weight'], eps) + act
        cur = (cur + lr) * np.float32(1 / np.sqrt(2.0))
        hf = rms_norm(cur, W[p + 'ffn_norm.weight'], eps)
        up = hf @ W[p + 'ffn_up.weight'].T
        g = hf @ W[p + 'ffn_gate.weight'].T
        if il < sparse_layers:
            mu = g.mean(-1, keepdims=True)
            sd = np.sqrt(((g - mu) ** 2).sum(-1, keepdims=True) / (g.shape[1] - 1))
            g = np.maximum(0.0, g - (mu + sd * 1.6448533535003662))
        f = (up * gelu(g)) @ W[p + 'ffn_down.weight'].T
        y = rms_norm(f, W[p + 'post_ffw_norm.weight'], eps) + cur
        d = router(y, p) @ W[p + 'altup_correct_coef.weight'].T + 1.0  # (T, S)
        corr = [pred[j] + d[:, j:j + 1] * (y - act) for j in range(S)]
        gi = gelu((corr[0] * W[p + 'altup_correct_scale.weight']) @ W[p + 'inp_gate.weight'].T) * pl[:, il]
        o = rms_norm(gi @ W[p + 'proj.weight'].T, W[p + 'post_norm.weight'], eps)
        X = [corr[0]] + [corr[j] + o for j in range(1, S)]
    n_t = np.sqrt((X[0] * X[0]).sum(-1, keepdims=True))
    U = [unit(X[k + 1] @ W['altup_unembd_proj.weight'][k].T, n_t) for k in range(S - 1)]
    merged = (X[0] + sum(U)) / S
    head = W.get('output.weight', emb)
    logits = rms_norm(merged, W['output_norm.weight'], eps) @ head.T
    return final_cap * np.tanh(logits / final_cap)


def rope_ff(x, pos, n_rot, base, ff=None):
    # NeoX rotation of the first n_rot dimensions, the angles divided by the frequency factors
    d = n_rot // 2
    inv = base ** (-np.arange(d) * 2.0 / n_rot)
    if ff is not None:
        inv = inv / ff[:d]
    ang = pos[:, None] * inv[None, :]
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    y = x.copy()
    a, b = x[..., :d], x[..., d:n_rot]
    y[..., :d] = a * c - b * s
    y[..., d:n_rot] = a * s + b * c
    return y


def experts(x, W, p, k):
    # soft-max routing over the given logits, the chosen weights renormalised, GELU-gated experts
    z = rms_norm(x, None, 1e-5) / np.sqrt(x.shape[1]) * W[p + 'ffn_gate_inp.scale']
    logits = z @ W[p + 'ffn_gate_inp.weight'].T
    probs = softmax(logits)
    sel = np.argsort(-probs, axis=-1, kind='stable')[:, :k]
    w = np.take_along_axis(probs, sel, -1)
    w = w / w.sum(-1, keepdims=True)
    return sel, w


def gemma4(W, toks, n_layer, H, G, eps, window, swa, head, n_rot, kv_from, n_used=2, final_cap=30.0, base=10000.0,
           base_swa=10000.0, seq=None, pos=None, P=0, embd=None):
    """Per-layer head sizes (head[il]) and rotary dimensions, frequency factors
    on full layers, layers from kv_from on reading the last own layer of their
    kind, per-layer embeddings of width P, experts where a layer has a router;
    the normed final states (T, E), the capped logits (T, V) and the keys and
    values of the layers that own them. embd: rows given as embeddings (then
    the per-layer rows of token 0)."""
    emb = W['token_embd.weight']
    E = emb.shape[1]
    T = len(toks) if embd is None else embd.shape[0]
    pos = np.arange(T, dtype=np.float64) if pos is None else np.asarray(pos, dtype=np.float64)
    x = emb[toks] * np.sqrt(np.float32(E)) if embd is None else embd
    pl = None
    if P:
        ids = toks if embd is None else np.zeros(T, dtype=int)
        plt = W['per_layer_token_embd.weight'][ids].reshape(T, n_layer, P) * (np.sqrt(np.float32(P)) / np.sqrt(2.0))
        mp = (x @ W['per_layer_model_proj.weight'].T).reshape(T, n_layer, P) / np.sqrt(np.float32(E))
        pl = rms_norm(mp, W['per_layer_proj_norm.weight'] / np.sqrt(2.0), eps) + plt
    kv = {}
    for il in range(n_layer):
        p = 'blk.%d.' % il
        D = head[il]
        ff = None if swa[il] else W['rope_freqs.weight']
        b = base_swa if swa[il] else base
        a = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        q = rms_norm((a @ W[p + 'attn_q.weight'].T).reshape(T, H, D), W[p + 'attn_q_norm.weight'], eps)
        q = rope_ff(q, pos, n_rot[il], b, ff)
        if il < kv_from:
            kr = (a @ W[p + 'attn_k.weight'].T).reshape(T, G, D)
            vr = (a @ W[p + 'attn_v.weight'].T).reshape(T, G, D) if p + 'attn_v.weight' in W else kr
            k = rope_ff(rms_norm(kr, W[p + 'attn_k_norm.weight'], eps), pos, n_rot[il], b, ff)
            kv[il] = (k, rms_norm(vr, None, eps))
            k, v = kv[il]
        else:
            k, v = kv[kv_from - 1 - (1 if swa[il] else 0)]
        att = attend(q, k, v, 1.0, 0.0, window if swa[il] else 0, seq=seq) @ W[p + 'attn_output.weight'].T
        h = rms_norm(att, W[p + 'post_attention_norm.weight'], eps) + x
        if p + 'ffn_gate_inp.weight' in W:
            m = rms_norm(geglu(rms_norm(h, W[p + 'ffn_norm.weight'], eps), W, p), W[p + 'post_ffw_norm_1.weight'], eps)
            e_in = rms_norm(h, W[p + 'pre_ffw_norm_2.weight'], eps)
            sel, w = experts(h, W, p, n_used)
            e = np.zeros_like(h)
            for t in range(T):
                for j in range(n_used):
                    ex = sel[t, j]
                    g = gelu(W[p + 'ffn_gate_exps.weight'][ex] @ e_in[t]) * (W[p + 'ffn_up_exps.weight'][ex] @ e_in[t])
                    e[t] += w[t, j] * (W[p + 'ffn_down_exps.weight'][ex] @ g)
            f = m + rms_norm(e, W[p + 'post_ffw_norm_2.weight'], eps)
        else:
            f = geglu(rms_norm(h, W[p + 'ffn_norm.weight'], eps), W, p)
        y = rms_norm(f, W[p + 'post_ffw_norm.weight'], eps) + h
        if pl is not None:
            g = gelu(y @ W[p + 'inp_gate.weight'].T) * pl[:, il]
            y = y + rms_norm(g @ W[p + 'proj.weight'].T, W[p + 'post_norm.weight'], eps)
        if p + 'layer_output_scale.weight' in W:
            y = y * W[p + 'layer_output_scale.weight']
        x = y
    n = rms_norm(x, W['output_norm.weight'], eps)
    head_w = W.get('output.weight', emb)
    logits = n @ head_w.T
    if final_cap:
        logits = final_cap * np.tanh(logits / final_cap)
    return n, logits, kv


def attend_cached(q, qpos, k, v, kpos, window=0):
    # q (T, H, D) at positions qpos over cached k/v (N, G, D) at kpos: causal, windowed
    T, H, D = q.shape
    G = k.shape[1]
    i, j = np.asarray(qpos)[:, None], np.asarray(kpos)[None, :]
    seen = (j <= i) & ((i - j < window) if window else True)
    out = np.zeros((T, H, v.shape[2]))
    for h in range(H):
        g = h // (H // G)
        out[:, h] = softmax(np.where(seen, q[:, h] @ k[:, g].T, -np.inf)) @ v[:, g]
    return out.reshape(T, -1)


def assistant(W, Wt, toks, hid, qpos, kv, kpos, H, eps, window, swa, head, base=10000.0, base_swa=10000.0,
              embd=None):
    """The drafter over the target's cached keys and values: kv[il] those of
    the target layer assistant layer il reads; Wt the target's weights (its
    token table); logits (T, V) and the next hidden states (T, E_t)."""
    Et = Wt['token_embd.weight'].shape[1]
    x = (Wt['token_embd.weight'][toks] if embd is None else embd) * np.sqrt(np.float32(Et))
    cur = np.concatenate([x, hid], -1) @ W['nextn.pre_projection.weight'].T
    qpos = np.asarray(qpos, dtype=np.float64)
    for il in range(len(swa)):
        p = 'blk.%d.' % il
        D = head[il]
        ff = None if swa[il] else W['rope_freqs.weight']
        b = base_swa if swa[il] else base
        a = rms_norm(cur, W[p + 'attn_norm.weight'], eps)
        q = rms_norm((a @ W[p + 'attn_q.weight'].T).reshape(len(qpos), H, D), W[p + 'attn_q_norm.weight'], eps)
        q = rope_ff(q, qpos, D, b, ff)
        k, v = kv[il]
        att = attend_cached(q, qpos, k, v, kpos, window if swa[il] else 0) @ W[p + 'attn_output.weight'].T
        h1 = rms_norm(att, W[p + 'post_attention_norm.weight'], eps) + cur
        f = rms_norm(geglu(rms_norm(h1, W[p + 'ffn_norm.weight'], eps), W, p), W[p + 'post_ffw_norm.weight'], eps)
        cur = (f + h1) * W[p + 'layer_output_scale.weight']
    n = rms_norm(cur, W['output_norm.weight'], eps)
    return n @ W['token_embd.weight'].T, n @ W['nextn.post_projection.weight'].T
