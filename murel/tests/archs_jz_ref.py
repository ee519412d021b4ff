# Forward passes of the decoders from J to Z whose layers the shared dense
# reference does not cover, in float64; weights as in archs_ref.
import numpy as np

from archs_ref import attention, rms_norm, rope, silu


def talkie(W, tokens, n_layer, n_head, n_head_kv, hd, eps, base, logit_scale):
    """Norms without weights, a gain on every query head after its norm, each
    layer adding its scale times the normed embedding; logits times the scale."""
    T = len(tokens)
    pos = np.arange(T, dtype=np.float64)
    e = rms_norm(W['token_embd.weight'][tokens], None, eps)
    s = e
    for il in range(n_layer):
        p = 'blk.%d.' % il
        h = rms_norm(s, None, eps)
        q = (h @ W[p + 'attn_q.weight'].T).reshape(T, n_head, hd)
        k = (h @ W[p + 'attn_k.weight'].T).reshape(T, n_head_kv, hd)
        v = (h @ W[p + 'attn_v.weight'].T).reshape(T, n_head_kv, hd)
        q = rms_norm(rope(q, pos, hd, base, True), W[p + 'attn_q_norm.weight'].reshape(n_head, 1), eps)
        k = rms_norm(rope(k, pos, hd, base, True), None, eps)
        g = s + attention(q, k, v, True) @ W[p + 'attn_output.weight'].T
        f = rms_norm(g, None, eps)
        f = (silu(f @ W[p + 'ffn_gate.weight'].T) * (f @ W[p + 'ffn_up.weight'].T)) @ W[p + 'ffn_down.weight'].T
        s = f + g + e * W[p + 'layer_output_scale.weight'][0]
    return (rms_norm(s, None, eps) @ W['output.weight'].T) * logit_scale


def refact(W, tokens, n_layer, n_head, n_head_kv, hd, eps):
    """No rotation, ALiBi with a maximum bias of 8 and scores over sqrt(hd);
    Q, K and V take the biases the file has, while the attention output and
    the SwiGLU block have none, whatever biases the file holds for them."""
    T = len(tokens)

    def qkv(h, name):
        y = h @ W[name + '.weight'].T
        return y if name + '.bias' not in W else y + W[name + '.bias']

    x = W['token_embd.weight'][tokens]
    for il in range(n_layer):
        p = 'blk.%d.' % il
        h = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        q = qkv(h, p + 'attn_q').reshape(T, n_head, hd)
        k = qkv(h, p + 'attn_k').reshape(T, n_head_kv, hd)
        v = qkv(h, p + 'attn_v').reshape(T, n_head_kv, hd)
        x = x + attention(q, k, v, True, 8.0) @ W[p + 'attn_output.weight'].T
        f = rms_norm(x, W[p + 'ffn_norm.weight'], eps)
        x = x + (silu(f @ W[p + 'ffn_gate.weight'].T) * (f @ W[p + 'ffn_up.weight'].T)) @ W[p + 'ffn_down.weight'].T
    head = W.get('output.weight', W['token_embd.weight'])
    return rms_norm(x, W['output_norm.weight'], eps) @ head.T


def t5_bucket(rel, n_buckets, bidirectional):
    # rel = key position - query position; exact buckets for small distances,
    # logarithmic ones up to a distance of 128.
    bucket = 0
    if bidirectional:
        n_buckets //= 2
        if rel > 0:
            bucket = n_buckets
        d = abs(rel)
    else:
        d = -min(rel, 0)
    max_exact = n_buckets // 2
    if d < max_exact:
        return bucket + d
    large = int(np.floor(max_exact + np.log(d / max_exact) / np.log(128.0 / max_exact) * (n_buckets - max_exact)))
    return bucket + min(n_buckets - 1, large)


def t5_attention(q, k, v, bias, mask):
    # q (T, H, D), k and v (S, H, D), bias (H, T, S) added to the unscaled scores.
    T, H, D = q.shape
    out = np.zeros((T, H, D))
    for h in range(H):
        s = q[:, h, :] @ k[:, h, :].T + bias[h] + mask
        p = np.exp(s - s.max(-1, keepdims=True))
        out[:, h, :] = (p / p.sum(-1, keepdims=True)) @ v[:, h, :]
    return out.reshape(T, -1)


def t5_ffn(W, p, x):
    u = x @ W[p + 'ffn_up.weight'].T
    if p + 'ffn_gate.weight' in W:
        g = x @ W[p + 'ffn_gate.weight'].T
        from archs_ref import gelu
        u = gelu(g) * u
    else:
        u = np.maximum(u, 0.0)
    return u @ W[p + 'ffn_down.weight'].T


def t5(W, enc_tokens, dec_tokens, n_enc, n_dec, n_head, hd, eps, n_buckets):
    """The encoder over enc_tokens (bidirectional buckets) and the decoder over
    dec_tokens (causal, one-directional buckets, cross attention over the
    normed encoder rows). Returns (encoder rows (S, n_embd), logits (T, V))."""
    def bias(table, Tq, Tk, bidirectional):
        b = np.zeros((n_head, Tq, Tk))
        for i in range(Tq):
            for j in range(Tk):
                b[:, i, j] = table[t5_bucket(j - i, n_buckets, bidirectional)]
        return b

    x = W['token_embd.weight'][enc_tokens]
    S = len(enc_tokens)
    for il in range(n_enc):
        p = 'enc.blk.%d.' % il
        table = W.get(p + 'attn_rel_b.weight', W['enc.blk.0.attn_rel_b.weight'])
        h = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        q, k, v = ((h @ W[p + 'attn_' + n + '.weight'].T).reshape(S, n_head, hd) for n in 'qkv')
        x = x + t5_attention(q, k, v, bias(table, S, S, True), 0.0) @ W[p + 'attn_o.weight'].T
        x = x + t5_ffn(W, p, rms_norm(x, W[p + 'ffn_norm.weight'], eps))
    enc = rms_norm(x, W['enc.output_norm.weight'], eps)

    y = W['token_embd.weight'][dec_tokens]
    T = len(dec_tokens)
    causal = np.triu(np.full((T, T), -np.inf), 1)
    for il in range(n_dec):
        p = 'dec.blk.%d.' % il
        table = W.get(p + 'attn_rel_b.weight', W['dec.blk.0.attn_rel_b.weight'])
        h = rms_norm(y, W[p + 'attn_norm.weight'], eps)
        q, k, v = ((h @ W[p + 'attn_' + n + '.weight'].T).reshape(T, n_head, hd) for n in 'qkv')
        y = y + t5_attention(q, k, v, bias(table, T, T, False), causal) @ W[p + 'attn_o.weight'].T
        h = rms_norm(y, W[p + 'cross_attn_norm.weight'], eps)
        q = (h @ W[p + 'cross_attn_q.weight'].T).reshape(T, n_head, hd)
        k, v = ((enc @ W[p + 'cross_attn_' + n + '.weight'].T).reshape(S, n_head, hd) for n in 'kv')
        y = y + t5_attention(q, k, v, np.zeros((n_head, T, S)), 0.0) @ W[p + 'cross_attn_o.weight'].T
        y = y + t5_ffn(W, p, rms_norm(y, W[p + 'ffn_norm.weight'], eps))
    head = W.get('output.weight', W['token_embd.weight'])
    return enc, rms_norm(y, W['dec.output_norm.weight'], eps) @ head.T


def conv1d(x, w, b):
    # x (T, Cin), w (Cout, Cin, K) with K // 2 zeros on each side, b (1, Cout) or (Cout,).
    K = w.shape[2]
    p = K // 2
    xp = np.concatenate([np.zeros((p, x.shape[1])), x, np.zeros((p, x.shape[1]))])
    T = x.shape[0]
    y = np.zeros((T, w.shape[0]))
    for t in range(T):
        y[t] = np.einsum('ck,ock->o', xp[t:t + K].T, w)
    return y + b.reshape(-1)


def group_norm(x, w, b, groups, eps):
    # x (T, C): each group of C // groups channels normalised over all its values.
    T, C = x.shape
    g = x.reshape(T, groups, C // groups)
    m = g.mean(axis=(0, 2), keepdims=True)
    v = ((g - m) ** 2).mean(axis=(0, 2), keepdims=True)
    y = ((g - m) / np.sqrt(v + eps)).reshape(T, C)
    return y * w.reshape(-1) + b.reshape(-1)


def wavtokenizer(W, tokens, n_posnet, n_convnext, groups, eps, gn_eps):
    """Returns the output rows (T, n_out) of the audio-token decoder."""
    from archs_ref import gelu, layer_norm
    x = conv1d(W['token_embd.weight'][tokens], W['conv1d.weight'], W['conv1d.bias'])
    F = x.shape[1]
    for i in range(n_posnet):
        p = 'posnet.%d.' % i
        if i == 2:
            n = group_norm(x, W[p + 'attn_norm.weight'], W[p + 'attn_norm.bias'], groups, gn_eps)
            q, k, v = (conv1d(n, W[p + 'attn_' + c + '.weight'], W[p + 'attn_' + c + '.bias']) for c in 'qkv')
            s = q @ k.T / np.sqrt(F)
            a = np.exp(s - s.max(-1, keepdims=True))
            a = a / a.sum(-1, keepdims=True)
            x = x + conv1d(a @ v, W[p + 'attn_output.weight'], W[p + 'attn_output.bias'])
        elif i == 5:
            x = group_norm(x, W[p + 'attn_norm.weight'], W[p + 'attn_norm.bias'], groups, gn_eps)
        else:
            a = group_norm(x, W[p + 'norm1.weight'], W[p + 'norm1.bias'], groups, gn_eps)
            a = conv1d(silu(a), W[p + 'conv1.weight'], W[p + 'conv1.bias'])
            a = group_norm(a, W[p + 'norm2.weight'], W[p + 'norm2.bias'], groups, gn_eps)
            x = x + conv1d(silu(a), W[p + 'conv2.weight'], W[p + 'conv2.bias'])
    x = layer_norm(x, W['token_embd_norm.weight'], W['token_embd_norm.bias'], eps)
    for i in range(n_convnext):
        p = 'convnext.%d.' % i
        w = W[p + 'dw.weight']  # (C, 1, K): one filter a channel
        K = w.shape[2]
        xp = np.concatenate([np.zeros((K // 2, F)), x, np.zeros((K // 2, F))])
        a = np.stack([(xp[t:t + K] * w[:, 0, :].T).sum(0) for t in range(x.shape[0])]) + W[p + 'dw.bias'].reshape(-1)
        a = layer_norm(a, W[p + 'norm.weight'], W[p + 'norm.bias'], eps)
        a = gelu(a @ W[p + 'pw1.weight'].T + W[p + 'pw1.bias']) @ W[p + 'pw2.weight'].T + W[p + 'pw2.bias']
        x = x + a * W[p + 'gamma.weight']
    x = layer_norm(x, W['output_norm.weight'], W['output_norm.bias'], eps)
    return x @ W['output.weight'].T + W['output.bias']


def gelu_erf(x):
    from scipy.special import erf
    return 0.5 * x * (1.0 + erf(x / np.sqrt(2.0)))


def masked_attention(q, k, v, same):
    # q (T, H, D), k and v (T, G, D); `same` (T, T) says which rows may attend to which.
    T, H, D = q.shape
    G = k.shape[1]
    out = np.zeros((T, H, D))
    for h in range(H):
        g = h // (H // G)
        s = q[:, h, :] @ k[:, g, :].T / np.sqrt(D) + np.where(same, 0.0, -np.inf)
        p = np.exp(s - s.max(-1, keepdims=True))
        out[:, h, :] = (p / p.sum(-1, keepdims=True)) @ v[:, g, :]
    return out.reshape(T, -1)


def tiny_voca(W, tokens, pos, seqs, n_layer, n_head, n_head_kv, hd, eps, base):
    """The rows (T, n_embd) and logits of one micro-batch of several sequences;
    the convolution reads each token's neighbours in its own sequence (a
    repeated position taken from the later row), zero where none; rotary of
    adjacent pairs."""
    from archs_ref import layer_norm
    T = len(tokens)
    pos = np.asarray(pos)
    seqs = np.asarray(seqs)
    same = seqs[:, None] == seqs[None, :]
    row = {}
    for t in range(T):
        row[(seqs[t], pos[t])] = t
    x = W['token_embd.weight'][tokens]
    for il in range(n_layer):
        p = 'blk.%d.' % il
        h = layer_norm(x, W[p + 'attn_norm.weight'], W[p + 'attn_norm.bias'], eps)
        q, k, v = ((h @ W[p + 'attn_' + n + '.weight'].T).reshape(T, -1, hd) for n in 'qkv')
        q = rope(q, pos.astype(np.float64), hd, base, False)
        k = rope(k, pos.astype(np.float64), hd, base, False)
        a = masked_attention(q, k, v, same) @ W[p + 'attn_output.weight'].T + W[p + 'attn_output.bias']
        h = a + x
        f = layer_norm(h, W[p + 'ffn_norm.weight'], W[p + 'ffn_norm.bias'], eps)
        w = W[p + 'ssm_conv1d.weight']  # (C, K)
        K = w.shape[1]
        d = np.tile(W[p + 'ssm_conv1d.bias'], (T, 1))
        for t in range(T):
            for j in range(K):
                r = row.get((seqs[t], pos[t] - (K - 1) // 2 + j))
                if r is not None:
                    d[t] += w[:, j] * f[r]
        y = gelu_erf(d @ W[p + 'ffn_up.weight'].T + W[p + 'ffn_up.bias']) @ W[p + 'ffn_down.weight'].T
        x = y + W[p + 'ffn_down.bias'] + h
    r = layer_norm(x, W['output_norm.weight'], W['output_norm.bias'], eps)
    return r, r @ W['token_embd.weight'].T


def kokoro(W, tokens, n_layer, n_head_kv, hd, eps):
    """Post-norm encoder of one sequence: the first E values of each token row
    plus its position row, normed and projected up; layer 0's weights run
    n_layer times. Returns the rows (T, n_embd) and the logits."""
    from archs_ref import gelu, layer_norm
    T = len(tokens)
    pe = W['position_embd.weight']
    E = pe.shape[1]
    e = W['token_embd.weight'][tokens][:, :E] + pe[:T]
    e = layer_norm(e, W['token_embd_norm.weight'], W['token_embd_norm.bias'], eps)
    x = e @ W['token_embd_proj.weight'].T + W['token_embd_proj.bias']
    p = 'blk.0.'
    same = np.ones((T, T), dtype=bool)
    for _ in range(n_layer):
        q, k, v = ((x @ W[p + 'attn_' + n + '.weight'].T).reshape(T, -1, hd) for n in 'qkv')
        a = masked_attention(q, k, v, same) @ W[p + 'attn_output.weight'].T + W[p + 'attn_output.bias']
        h = layer_norm(a + x, W[p + 'attn_output_norm.weight'], W[p + 'attn_output_norm.bias'], eps)
        y = gelu(h @ W[p + 'ffn_up.weight'].T + W[p + 'ffn_up.bias']) @ W[p + 'ffn_down.weight'].T + W[p + 'ffn_down.bias']
        x = layer_norm(y + h, W[p + 'layer_output_norm.weight'], W[p + 'layer_output_norm.bias'], eps)
    return x, x @ W['token_embd.weight'].T


def decision_scores(W, h, question, options, eps):
    """Scores of the option rows of h against its question row."""
    from archs_ref import layer_norm
    O = layer_norm(h[options], W['decision.option_norm.weight'], W['decision.option_norm.bias'], eps)
    q = layer_norm(h[[question]], W['decision.query_norm.weight'], W['decision.query_norm.bias'], eps)
    H = W['decision.key.weight'].shape[0]
    dot = ((O @ W['decision.key.weight'].T) * (q @ W['decision.query.weight'].T)).sum(-1) / np.sqrt(H)
    m = O @ W['decision.option_mlp.weight'].T + W['decision.option_mlp.bias'] + q @ W['decision.query_mlp.weight'].T
    return dot + (gelu_erf(m) @ W['decision.scorer_out.weight'].T)[:, 0]


def maion_coder(W, tokens, n_layer, n_head, n_head_kv, hd, eps, base, n_swa, swa, n_used):
    """RMS decoder: Q/K normed per head before RoPE, which only the window
    layers (swa[il] set, keys less than n_swa positions back) apply; the
    others attend over the whole causal prefix unrotated; post-norms on the
    attention and block outputs; layers with a router run softmax-routed
    SwiGLU experts (weights renormalised) in the latent width between
    ffn_latent_down and ffn_latent_up. Returns the logits (T, n_vocab)."""
    T = len(tokens)
    pos = np.arange(T, dtype=np.float64)
    x = W['token_embd.weight'][tokens]
    for il in range(n_layer):
        p = 'blk.%d.' % il
        h = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        q = (h @ W[p + 'attn_q.weight'].T).reshape(T, n_head, hd)
        k = (h @ W[p + 'attn_k.weight'].T).reshape(T, n_head_kv, hd)
        v = (h @ W[p + 'attn_v.weight'].T).reshape(T, n_head_kv, hd)
        q = rms_norm(q, W[p + 'attn_q_norm.weight'], eps)
        k = rms_norm(k, W[p + 'attn_k_norm.weight'], eps)
        d = np.arange(T)[:, None] - np.arange(T)[None, :]
        visible = d >= 0
        if swa[il]:
            q = rope(q, pos, hd, base, True)
            k = rope(k, pos, hd, base, True)
            visible = visible & (d < n_swa)
        out = np.zeros((T, n_head, hd))
        for hh in range(n_head):
            g = hh // (n_head // n_head_kv)
            s = q[:, hh, :] @ k[:, g, :].T / np.sqrt(hd) + np.where(visible, 0.0, -np.inf)
            pr = np.exp(s - s.max(-1, keepdims=True))
            out[:, hh, :] = (pr / pr.sum(-1, keepdims=True)) @ v[:, g, :]
        a = out.reshape(T, -1) @ W[p + 'attn_output.weight'].T
        x = x + rms_norm(a, W[p + 'post_attention_norm.weight'], eps)
        t = rms_norm(x, W[p + 'ffn_norm.weight'], eps)
        if p + 'ffn_gate_inp.weight' in W:
            logits = t @ W[p + 'ffn_gate_inp.weight'].T
            probs = np.exp(logits - logits.max(-1, keepdims=True))
            probs = probs / probs.sum(-1, keepdims=True)
            z = t @ W[p + 'ffn_latent_down.weight'].T
            e = np.zeros_like(z)
            for r in range(T):
                top = np.argsort(-probs[r])[:n_used]
                w = probs[r, top] / probs[r, top].sum()
                for ex, we in zip(top, w):
                    gg = W[p + 'ffn_gate_exps.weight'][ex] @ z[r]
                    uu = W[p + 'ffn_up_exps.weight'][ex] @ z[r]
                    e[r] += we * (W[p + 'ffn_down_exps.weight'][ex] @ (silu(gg) * uu))
            f = e @ W[p + 'ffn_latent_up.weight'].T
        else:
            f = (silu(t @ W[p + 'ffn_gate.weight'].T) * (t @ W[p + 'ffn_up.weight'].T)) @ W[p + 'ffn_down.weight'].T
        x = x + rms_norm(f, W[p + 'post_ffw_norm.weight'], eps)
    return rms_norm(x, W['output_norm.weight'], eps) @ W['output.weight'].T


def sensenova_text(W, tokens, n_layer, n_head, n_head_kv, hd, eps, base):
    """Text tokens: only the sequence position (the spatial sections are 0)."""
    T = len(tokens)
    zero = np.zeros(T)
    return sensenova(W, W['token_embd.weight'][tokens], np.arange(T, dtype=np.float64), zero, zero, n_layer, n_head,
                     n_head_kv, hd, eps, base, 1.0)


def sensenova(W, x, pos, sy, sx, n_layer, n_head, n_head_kv, hd, eps, base, base_spatial):
    """Rows x (T, n_embd): each half of every Q/K head RMS-normed by itself,
    the first half rotated by the sequence position, the third and fourth
    quarters by the two spatial coordinates at base_spatial; otherwise the
    standard RMS decoder."""
    T = x.shape[0]

    def spans(t):
        t = rope(t, pos, hd // 2, base, True)
        q3 = rope(t[..., hd // 2:3 * hd // 4].copy(), sy, hd // 4, base_spatial, True)
        q4 = rope(t[..., 3 * hd // 4:].copy(), sx, hd // 4, base_spatial, True)
        return np.concatenate([t[..., :hd // 2], q3, q4], -1)

    def halves(t, w):
        y = t.reshape(T, t.shape[1], 2, hd // 2)
        return rms_norm(y, w.reshape(2, hd // 2), eps).reshape(T, -1, hd)

    for il in range(n_layer):
        p = 'blk.%d.' % il
        h = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        q = (h @ W[p + 'attn_q.weight'].T).reshape(T, n_head, hd)
        k = (h @ W[p + 'attn_k.weight'].T).reshape(T, n_head_kv, hd)
        v = (h @ W[p + 'attn_v.weight'].T).reshape(T, n_head_kv, hd)
        q = spans(halves(q, W[p + 'attn_q_norm.weight']))
        k = spans(halves(k, W[p + 'attn_k_norm.weight']))
        x = x + attention(q, k, v, True) @ W[p + 'attn_output.weight'].T
        f = rms_norm(x, W[p + 'ffn_norm.weight'], eps)
        x = x + (silu(f @ W[p + 'ffn_gate.weight'].T) * (f @ W[p + 'ffn_up.weight'].T)) @ W[p + 'ffn_down.weight'].T
    return rms_norm(x, W['output_norm.weight'], eps) @ W['output.weight'].T


def jina_v2(W, tokens, seqs, n_layer, n_head, hd, eps, n_ff):
    """The post-norm encoder over one batch: token rows plus type row 0,
    bidirectional attention within each sequence with the ALiBi bias
    -slope * |distance| (maximum bias 8), the fused gated GELU when the up
    projection holds both halves. Returns the rows (T, n_embd)."""
    from archs_ref import alibi_slopes, gelu, layer_norm
    T = len(tokens)
    seqs = np.asarray(seqs)
    pos = np.zeros(T)
    seen = {}
    for t in range(T):
        pos[t] = seen.get(seqs[t], 0)
        seen[seqs[t]] = pos[t] + 1
    x = W['token_embd.weight'][tokens] + W['token_types.weight'][0]
    x = layer_norm(x, W['token_embd_norm.weight'], W['token_embd_norm.bias'], eps)
    slopes = alibi_slopes(n_head, 8.0)
    same = seqs[:, None] == seqs[None, :]
    dist = np.abs(pos[:, None] - pos[None, :])
    for il in range(n_layer):
        p = 'blk.%d.' % il
        q, k, v = ((x @ W[p + 'attn_' + n + '.weight'].T).reshape(T, n_head, hd) for n in 'qkv')
        out = np.zeros((T, n_head, hd))
        for h in range(n_head):
            s = q[:, h] @ k[:, h].T / np.sqrt(hd) - slopes[h] * dist + np.where(same, 0.0, -np.inf)
            a = np.exp(s - s.max(-1, keepdims=True))
            out[:, h] = (a / a.sum(-1, keepdims=True)) @ v[:, h]
        a = out.reshape(T, -1) @ W[p + 'attn_output.weight'].T + W[p + 'attn_output.bias']
        c = layer_norm(a + x, W[p + 'attn_output_norm.weight'], W[p + 'attn_output_norm.bias'], eps)
        u = c @ W[p + 'ffn_up.weight'].T + W[p + 'ffn_up.bias']
        u = gelu(u[:, :n_ff]) * u[:, n_ff:]
        f = u @ W[p + 'ffn_down.weight'].T + W[p + 'ffn_down.bias']
        x = layer_norm(f + c, W[p + 'layer_output_norm.weight'], W[p + 'layer_output_norm.bias'], eps)
    return x
