# Forward passes of small transformer models written from their definitions,
# in float64, for the architecture graph tests. Weights come in a dict keyed by
# file tensor name, each array in NumPy order (a weight {a, b} is (b, a)).
import numpy as np


def rms_norm(x, w, eps):
    y = x / np.sqrt((x * x).mean(-1, keepdims=True) + eps)
    return y if w is None else y * w


def rope(x, pos, n_rot, base, neox):
    # x (T, H, D): the first n_rot dimensions of each head rotate.
    d = n_rot // 2
    inv = base ** (-np.arange(d) * 2.0 / n_rot)
    ang = pos[:, None] * inv[None, :]
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    y = x.copy()
    if neox:
        a, b = x[..., :d], x[..., d:n_rot]
        y[..., :d] = a * c - b * s
        y[..., d:n_rot] = a * s + b * c
    else:
        a, b = x[..., 0:n_rot:2], x[..., 1:n_rot:2]
        y[..., 0:n_rot:2] = a * c - b * s
        y[..., 1:n_rot:2] = a * s + b * c
    return y


def alibi_slopes(n_head, max_bias):
    # Geometric slopes over the largest power of two of heads, the rest interleaved.
    n2 = 2 ** int(np.floor(np.log2(n_head)))
    m0, m1 = 2.0 ** (-max_bias / n2), 2.0 ** (-max_bias / 2.0 / n2)
    return np.array([m0 ** (h + 1) if h < n2 else m1 ** (2 * (h - n2) + 1) for h in range(n_head)])


def attention(q, k, v, causal, max_bias=0.0, kq_scale=None):
    # q (T, H, D), k and v (T, G, D): query head h reads KV head h // (H / G);
    # ALiBi adds slope * key position (a per-row constant apart from -slope * distance).
    T, H, D = q.shape
    G = k.shape[1]
    out = np.zeros((T, H, v.shape[2]))
    slopes = alibi_slopes(H, max_bias) if max_bias > 0 else np.zeros(H)
    for h in range(H):
        g = h // (H // G)
        scale = 1.0 / np.sqrt(D) if kq_scale is None else kq_scale
        s = q[:, h, :] @ k[:, g, :].T * scale + slopes[h] * np.arange(T)[None, :]
        if causal:
            s = s + np.triu(np.full((T, T), -np.inf), 1)
        p = np.exp(s - s.max(-1, keepdims=True))
        p = p / p.sum(-1, keepdims=True)
        out[:, h, :] = p @ v[:, g, :]
    return out.reshape(T, -1)


def silu(x):
    return x / (1.0 + np.exp(-x))


def layer_norm(x, w, b, eps):
    m = x.mean(-1, keepdims=True)
    y = (x - m) / np.sqrt(((x - m) ** 2).mean(-1, keepdims=True) + eps)
    if w is not None:
        y = y * w
    return y if b is None else y + b


def gelu(x):
    # The tanh form, as the CPU backend evaluates it: looked up for the
    # half-precision input in a half-precision table, exact past |x| >= 10.
    h = x.astype(np.float16).astype(np.float32)
    g = (0.5 * h * (1.0 + np.tanh(np.float32(np.sqrt(2.0 / np.pi)) * h * (1.0 + np.float32(0.044715) * h * h))))
    g = g.astype(np.float16).astype(np.float64)
    return np.where(x <= -10.0, 0.0, np.where(x >= 10.0, x, g))


def moe(W, p, h, n_used, norm_w):
    # Softmax router, the n_used most probable experts, SwiGLU experts.
    probs = h @ W[p + 'ffn_gate_inp.weight'].T
    probs = np.exp(probs - probs.max(-1, keepdims=True))
    probs = probs / probs.sum(-1, keepdims=True)
    out = np.zeros_like(h)
    for t in range(h.shape[0]):
        top = np.argsort(-probs[t])[:n_used]
        w = probs[t, top]
        if norm_w:
            w = w / w.sum()
        for e, we in zip(top, w):
            g = W[p + 'ffn_gate_exps.weight'][e] @ h[t]
            u = W[p + 'ffn_up_exps.weight'][e] @ h[t]
            out[t] += we * (W[p + 'ffn_down_exps.weight'][e] @ (silu(g) * u))
    return out


def dense_decoder(W, tokens, n_layer, n_head, n_head_kv, hd, eps, base, qk_norm=None, neox=True, norm='rms',
                  n_rot=None, parallel=False, ffn='swiglu', n_used=0, norm_w=False, max_bias=0.0,
                  emb_scale=1.0, res_scale=1.0, logit_scale=1.0, kq_scale=None, rope_layers=None,
                  parallel_without_ffn_norm=False):
    """Pre-norm decoder over a causal cache: RMS or layer norms (with the biases
    the file has), rotary Q/K over n_rot dimensions, Q/K normed per head
    ('head') or across heads ('full'), grouped-query attention, a SwiGLU, GELU
    ReLU-squared or routed block, sequential or parallel (attention and feed-forward both
    from the normed input), tied or separate head, output bias; the embeddings
    times emb_scale, each sub-layer output times res_scale, the logits divided
    by logit_scale; kq_scale in place of 1/sqrt(hd), RoPE only on the layers
    rope_layers flags, 'head_ln' for per-head layer norms of Q/K, 'head_post'
    for per-head RMS norms after the rotation; with
    parallel_without_ffn_norm a layer without ffn_norm runs in parallel. Returns the logits (T, n_vocab)."""
    get = W.get
    n_rot = hd if n_rot is None else n_rot

    def nrm(x, name):
        if norm == 'rms':
            y = rms_norm(x, get(name + '.weight'), eps)
            return y if get(name + '.bias') is None else y + get(name + '.bias')
        return layer_norm(x, get(name + '.weight'), get(name + '.bias'), eps)

    def proj(h, name):
        y = h @ get(name + '.weight').T
        b = get(name + '.bias')
        return y if b is None else y + b

    x = get('token_embd.weight')[tokens] * emb_scale
    T = len(tokens)
    pos = np.arange(T, dtype=np.float64)
    if get('position_embd.weight') is not None:
        x = x + get('position_embd.weight')[:T]
    for il in range(n_layer):
        p = 'blk.%d.' % il
        h = nrm(x, p + 'attn_norm')
        if get(p + 'attn_qkv.weight') is not None:
            qkv = proj(h, p + 'attn_qkv')
            q, k, v = np.split(qkv, [n_head * hd, (n_head + n_head_kv) * hd], axis=1)
        else:
            q, k, v = (proj(h, p + 'attn_' + n) for n in ('q', 'k', 'v'))
        if qk_norm == 'full':
            q, k = nrm(q, p + 'attn_q_norm'), nrm(k, p + 'attn_k_norm')
        q = q.reshape(T, n_head, hd)
        k = k.reshape(T, n_head_kv, hd)
        v = v.reshape(T, n_head_kv, hd)
        if qk_norm == 'head':
            q = rms_norm(q, get(p + 'attn_q_norm.weight'), eps)
            k = rms_norm(k, get(p + 'attn_k_norm.weight'), eps)
        if qk_norm == 'head_ln':
            if get(p + 'attn_q_norm.weight') is not None:
                q = layer_norm(q, get(p + 'attn_q_norm.weight'), None, eps)
            if get(p + 'attn_k_norm.weight') is not None:
                k = layer_norm(k, get(p + 'attn_k_norm.weight'), None, eps)
        if rope_layers is None or rope_layers[il]:
            q = rope(q, pos, n_rot, base, neox)
            k = rope(k, pos, n_rot, base, neox)
        if qk_norm == 'head_post':
            q = rms_norm(q, get(p + 'attn_q_norm.weight'), eps)
            k = rms_norm(k, get(p + 'attn_k_norm.weight'), eps)
        o = attention(q, k, v, True, max_bias) if kq_scale is None else attention(q, k, v, True, max_bias, kq_scale)
        a = proj(o, p + 'attn_output')
        a = a * res_scale
        no_ffn_norm = parallel_without_ffn_norm and get(p + 'ffn_norm.weight') is None
        f_in = h if parallel or no_ffn_norm else nrm(x + a, p + 'ffn_norm')
        if n_used:
            f = moe(W, p, f_in, n_used, norm_w)
        elif ffn == 'gelu':
            u = gelu(proj(f_in, p + 'ffn_up'))
            if get(p + 'ffn.act.scales') is not None:
                u = u / get(p + 'ffn.act.scales')
            f = proj(u, p + 'ffn_down')
        elif ffn == 'relu2':
            f = proj(np.maximum(proj(f_in, p + 'ffn_up'), 0.0) ** 2, p + 'ffn_down')
        else:
            f = proj(silu(proj(f_in, p + 'ffn_gate')) * proj(f_in, p + 'ffn_up'), p + 'ffn_down')
        x = x + a + f * res_scale
    h = nrm(x, 'output_norm')
    head = get('output.weight')
    if head is None:
        head = get('token_embd.weight')
    logits = h @ head.T / logit_scale
    if get('output.bias') is not None:
        logits = logits + get('output.bias')
    n_vocab = get('token_embd.weight').shape[0]
    if logits.shape[1] < n_vocab:  # a short head: the ids past it never win
        logits = np.concatenate([logits, np.full((T, n_vocab - logits.shape[1]), -np.inf)], 1)
    return logits


def neo_bert(W, tokens, n_layer, n_head, n_head_kv, hd, eps, base):
    """Bidirectional encoder: RMS norms, fused QKV, rotary of adjacent pairs,
    a SwiGLU block over the two halves of one up projection, the final norm.
    Returns the hidden states (T, n_embd) and their mean (n_embd)."""
    x = W['token_embd.weight'][tokens]
    T = len(tokens)
    pos = np.arange(T, dtype=np.float64)
    nq, nkv = n_head * hd, n_head_kv * hd
    for il in range(n_layer):
        p = 'blk.%d.' % il
        h = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        qkv = h @ W[p + 'attn_qkv.weight'].T
        q = qkv[:, :nq].reshape(T, n_head, hd)
        k = qkv[:, nq:nq + nkv].reshape(T, n_head_kv, hd)
        v = qkv[:, nq + nkv:].reshape(T, n_head_kv, hd)
        q = rope(q, pos, hd, base, False)
        k = rope(k, pos, hd, base, False)
        x = x + attention(q, k, v, False) @ W[p + 'attn_output.weight'].T
        h = rms_norm(x, W[p + 'ffn_norm.weight'], eps)
        u = h @ W[p + 'ffn_up.weight'].T
        n = u.shape[1] // 2
        x = x + (silu(u[:, :n]) * u[:, n:]) @ W[p + 'ffn_down.weight'].T
    h = rms_norm(x, W['enc.output_norm.weight'], eps)
    return h, h.mean(0)


def nomic_bert(W, tokens, n_layer, n_head, n_head_kv, hd, eps, base, moe_every=0, n_used=2, rotary=True,
               pos=None):
    """Post-norm bidirectional encoder: token rows plus the type-0 row (plus
    the rows of a learned position table when the file has one), layer norms
    after the embedding and after each residual sum, rotary Q/K of the two
    halves (unless rotary is False, as in bert), a SwiGLU block (nomic-bert)
    or GELU blocks with routed GELU experts every moe_every-th layer from 1
    (nomic-bert-moe). pos defaults to 0, 1, ... Returns the hidden states
    (T, n_embd) and their mean."""
    get = W.get

    def ln(x, name):
        return layer_norm(x, get(name + '.weight'), get(name + '.bias'), eps)

    def proj(h, name):
        y = h @ get(name + '.weight').T
        b = get(name + '.bias')
        return y if b is None else y + b

    T = len(tokens)
    pos = np.arange(T) if pos is None else np.asarray(pos)
    x = W['token_embd.weight'][tokens]
    if get('token_types.weight') is not None:
        x = x + W['token_types.weight'][0]
    if get('position_embd.weight') is not None:
        x = x + W['position_embd.weight'][pos]
    x = ln(x, 'token_embd_norm')
    fpos = pos.astype(np.float64)
    for il in range(n_layer):
        p = 'blk.%d.' % il
        q = proj(x, p + 'attn_q').reshape(T, n_head, hd)
        k = proj(x, p + 'attn_k').reshape(T, n_head_kv, hd)
        if rotary:
            q = rope(q, fpos, hd, base, True)
            k = rope(k, fpos, hd, base, True)
        v = proj(x, p + 'attn_v').reshape(T, n_head_kv, hd)
        cur = ln(proj(attention(q, k, v, False), p + 'attn_output') + x, p + 'attn_output_norm')
        if moe_every and il % moe_every == 1:
            probs = cur @ W[p + 'ffn_gate_inp.weight'].T
            probs = np.exp(probs - probs.max(-1, keepdims=True))
            probs = probs / probs.sum(-1, keepdims=True)
            f = np.zeros_like(cur)
            for t in range(T):
                for e in np.argsort(-probs[t])[:n_used]:
                    u = W[p + 'ffn_up_exps.weight'][e] @ cur[t]
                    f[t] += probs[t, e] * (W[p + 'ffn_down_exps.weight'][e] @ gelu(u))
        elif get(p + 'ffn_gate.weight') is None:
            f = proj(gelu(proj(cur, p + 'ffn_up')), p + 'ffn_down')
        else:
            f = (silu(cur @ W[p + 'ffn_gate.weight'].T) * (cur @ W[p + 'ffn_up.weight'].T)) @ W[p + 'ffn_down.weight'].T
        x = ln(f + cur, p + 'layer_output_norm')
    return x, x.mean(0)


def openelm(W, tokens, heads, kv_heads, hd, eps, base):
    """Layers of their own head counts: one fused QKV product split into head
    groups (queries, then keys, then values), per-head RMS norms on Q and K,
    rotary of the two halves, a SwiGLU block, the tied head."""
    x = W['token_embd.weight'][tokens]
    T = len(tokens)
    pos = np.arange(T, dtype=np.float64)
    for il, (h, g) in enumerate(zip(heads, kv_heads)):
        p = 'blk.%d.' % il
        y = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        qkv = (y @ W[p + 'attn_qkv.weight'].T).reshape(T, h + 2 * g, hd)
        q = rope(rms_norm(qkv[:, :h], W[p + 'attn_q_norm.weight'], eps), pos, hd, base, True)
        k = rope(rms_norm(qkv[:, h:h + g], W[p + 'attn_k_norm.weight'], eps), pos, hd, base, True)
        x = x + attention(q, k, qkv[:, h + g:], True) @ W[p + 'attn_output.weight'].T
        y = rms_norm(x, W[p + 'ffn_norm.weight'], eps)
        x = x + (silu(y @ W[p + 'ffn_gate.weight'].T) * (y @ W[p + 'ffn_up.weight'].T)) @ W[p + 'ffn_down.weight'].T
    return rms_norm(x, W['output_norm.weight'], eps) @ W['token_embd.weight'].T
