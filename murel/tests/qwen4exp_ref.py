# NumPy forward pass of the hybrid decoder over hyper-connection streams,
# written from its definition in float64. Weights come as a dict keyed by file
# tensor name, each array in NumPy order (a weight {a, b} is (b, a)).
import numpy as np


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def silu(x):
    return x * sigmoid(x)


def softplus(x):
    return np.log1p(np.exp(x))


def rms(x, w, eps):
    y = x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps)
    return y if w is None else y * w


def imrope(x, pos4, sections, base=10000.0):
    """x (T, H, d), pos4 (T, 4): NeoX pairs (k, k + d/2), the position stream of
    pair k picked by the interleaved sections."""
    T, _, d = x.shape
    half = d // 2
    sd = sum(sections)
    out = x.copy()
    for k in range(half):
        s = k % sd
        if s % 3 == 1 and s < 3 * sections[1]:
            st = 1
        elif s % 3 == 2 and s < 3 * sections[2]:
            st = 2
        elif s % 3 == 0 and s < 3 * sections[0]:
            st = 0
        else:
            st = 3
        th = pos4[:, st] * base ** (-2.0 * k / d)
        c, sn = np.cos(th)[:, None], np.sin(th)[:, None]
        a, b = x[:, :, k], x[:, :, k + half]
        out[:, :, k] = a * c - b * sn
        out[:, :, k + half] = a * sn + b * c
    return out


def hc_enter(W, X, pfx, hc, eps, inject=True):
    """Streams X (T, Hc, E) -> (mixed (T, E), inject logits (T, Hc) or None)."""
    T, _, E = X.shape
    n = rms(X, None, eps) * W[pfx + 'norm.weight']
    nf = n.reshape(T, hc * E)
    up = W[pfx + 'up.weight']
    R = up.shape[1]
    inj = None
    if pfx + 'down_inject.weight' in W:
        p = nf @ W[pfx + 'down_inject.weight'].T / hc
        d, inj = p[:, :R], p[:, R:]
    else:
        d = nf @ W[pfx + 'down.weight'].T / hc
        if inject:
            inj = nf @ W[pfx + 'inject.weight'].T / hc
    gate = (silu(d) @ up.T).reshape(T, hc, E)
    return (n * sigmoid(gate)).sum(1) / hc, inj


def hc_post(X, out, inj):
    return X + 2.0 * sigmoid(inj)[:, :, None] * out[:, None, :]


def delta_net(W, p, x, S, G, Hv, Kc, eps):
    T = x.shape[0]
    kw = S * G
    qkv = x @ W[p + 'attn_qkv.weight'].T
    z = x @ W[p + 'attn_gate.weight'].T
    if p + 'ssm_beta_alpha.weight' in W:
        ba = x @ W[p + 'ssm_beta_alpha.weight'].T
        beta, alpha = ba[:, :Hv], ba[:, Hv:]
    else:
        beta, alpha = x @ W[p + 'ssm_beta.weight'].T, x @ W[p + 'ssm_alpha.weight'].T
    beta = sigmoid(beta)
    g = softplus(alpha + W[p + 'ssm_dt.bias']) * W[p + 'ssm_a']
    cw = W[p + 'ssm_conv1d.weight']
    xp = np.vstack([np.zeros((Kc - 1, qkv.shape[1])), qkv])
    c = silu(np.stack([np.sum(xp[t:t + Kc].T * cw, axis=1) for t in range(T)]))

    def l2(a):
        return a / np.sqrt((a * a).sum(-1, keepdims=True) + eps)

    q, k = l2(c[:, :kw].reshape(T, G, S)), l2(c[:, kw:2 * kw].reshape(T, G, S))
    v = c[:, 2 * kw:].reshape(T, Hv, S)
    St = np.zeros((Hv, S, S))
    o = np.zeros((T, Hv, S))
    for t in range(T):
        for h in range(Hv):
            kh = h % G
            St[h] *= np.exp(g[t, h])
            dlt = (v[t, h] - St[h].T @ k[t, kh]) * beta[t, h]
            St[h] += np.outer(k[t, kh], dlt)
            o[t, h] = St[h].T @ q[t, kh] / np.sqrt(S)
    o = rms(o, W[p + 'ssm_norm.weight'], eps) * sigmoid(z.reshape(T, Hv, S))
    return o.reshape(T, Hv * S) @ W[p + 'ssm_out.weight'].T


def pool_cells(W, p, x, kpool, top_k, sections, eps):
    """Per token, the cells the k-pool indexer leaves open (one sequence, rank = position)."""
    T = x.shape[0]
    Di = W[p + 'indexer.k_norm.weight'].shape[0]
    kr = x @ W[p + 'indexer.k_proj.weight'].T
    q = rms((x @ W[p + 'indexer.q_proj.weight'].T).reshape(T, -1, Di), W[p + 'indexer.q_norm.weight'], eps)
    pos = np.arange(T, dtype=np.float64)
    q = imrope(q, np.stack([pos, pos, pos, 0 * pos], 1), sections)
    n_pool = T // kpool
    keys = []
    for j in range(n_pool):
        m = rms(kr[j * kpool:(j + 1) * kpool].mean(0), W[p + 'indexer.k_norm.weight'], eps)
        p0 = float(j * kpool)
        keys.append(imrope(m[None, None, :], np.array([[p0, p0, p0, p0]]), sections)[0, 0])
    open_cells = []
    for t in range(T):
        usable = (t + 1) // kpool
        score = [sum(max(q[t, h] @ keys[j], 0.0) for h in range(q.shape[1])) / np.sqrt(Di) for j in range(usable)]
        top = np.argsort(-np.array(score), kind='stable')[:top_k // kpool]
        cells = {c for j in top for c in range(j * kpool, (j + 1) * kpool)}
        cells |= set(range(t - (t + 1) % kpool + 1, t + 1))
        open_cells.append(sorted(cells))
    return open_cells


def gated_attention(W, p, x, H, G, D, sections, eps, kpool=0, top_k=8):
    T = x.shape[0]
    qf = (x @ W[p + 'attn_q.weight'].T).reshape(T, H, 2 * D)
    q, gate = qf[:, :, :D], qf[:, :, D:].reshape(T, H * D)
    pos = np.arange(T, dtype=np.float64)
    p4 = np.stack([pos, pos, pos, 0 * pos], 1)
    q = imrope(rms(q, W[p + 'attn_q_norm.weight'], eps), p4, sections)
    k = imrope(rms((x @ W[p + 'attn_k.weight'].T).reshape(T, G, D), W[p + 'attn_k_norm.weight'], eps), p4, sections)
    v = (x @ W[p + 'attn_v.weight'].T).reshape(T, G, D)
    seen = pool_cells(W, p, x, kpool, top_k, sections, eps) if kpool else [list(range(t + 1)) for t in range(T)]
    out = np.zeros((T, H, D))
    for h in range(H):
        kh = h // (H // G)
        for t in range(T):
            s = np.array([q[t, h] @ k[j, kh] for j in seen[t]]) / np.sqrt(D)
            w = np.exp(s - s.max())
            w /= w.sum()
            out[t, h] = sum(wi * v[j, kh] for wi, j in zip(w, seen[t]))
    return (out.reshape(T, H * D) * sigmoid(gate)) @ W[p + 'attn_output.weight'].T


def moe(W, p, x, n_used):
    logits = x @ W[p + 'ffn_gate_inp.weight'].T
    pr = np.exp(logits - logits.max(1, keepdims=True))
    pr /= pr.sum(1, keepdims=True)
    gate, up, down = W[p + 'ffn_gate_exps.weight'], W[p + 'ffn_up_exps.weight'], W[p + 'ffn_down_exps.weight']
    out = np.zeros_like(x)
    for t in range(x.shape[0]):
        top = np.argsort(-pr[t], kind='stable')[:n_used]
        w = pr[t, top] / pr[t, top].sum()
        for wi, e in zip(w, top):
            out[t] += wi * (down[e] @ (silu(gate[e] @ x[t]) * (up[e] @ x[t])))
    sh = (silu(x @ W[p + 'ffn_gate_shexp.weight'].T) * (x @ W[p + 'ffn_up_shexp.weight'].T)) @ \
        W[p + 'ffn_down_shexp.weight'].T
    return out + sh * sigmoid(x @ W[p + 'ffn_gate_inp_shexp.weight'])[:, None]


def ple_ids(toks, N, P, mult, off, voc, eos):
    """Per token the table rows of its n-gram hashes, orders 2 .. N, P heads each."""
    M = 1 << 64
    out = []
    for j in range(len(toks)):
        c, ended = [int(toks[j])], False
        for k in range(1, N):
            t = int(toks[j - k]) if j - k >= 0 else -1
            ended = ended or t < 0 or t == eos
            c.append(eos if ended else t)
        row, h = [], 0
        for n in range(2, N + 1):
            if n == 2:
                h = (mult[0] * (c[0] % M)) % M
            h ^= (mult[n - 1] * (c[n - 1] % M)) % M
            for q in range(P):
                hh = (n - 2) * P + q
                row.append(h % voc[hh] + off[hh])
        out.append(row)
    return np.array(out)


def ple_block(W, p, e, X, N, Kp, eps):
    T, hc, E = X.shape
    k = rms((e @ W[p + 'ple_key.weight'].T).reshape(T, hc, E), W[p + 'ple_norm_key.weight'], eps)
    q = rms(X, W[p + 'ple_norm_query.weight'], eps)
    s = (k * q).sum(-1) / np.sqrt(E)
    gate = sigmoid(np.sign(s) * np.sqrt(np.maximum(np.abs(s), 1e-6)))
    gv = (e @ W[p + 'ple_value.weight'].T)[:, None, :] * gate[:, :, None]
    cin = rms(gv, W[p + 'ple_norm_conv.weight'], eps).reshape(T, hc * E)
    buf = np.vstack([np.zeros((N * (Kp - 1), hc * E)), cin])
    cw = W[p + 'ple_conv1d.weight']  # (hc * E, Kp)
    y = sum(cw[:, i] * buf[i * N:i * N + T] for i in range(Kp))
    return X + gv + silu(y).reshape(T, hc, E)


def qwen4exp(W, toks, hc=2, kpool=0, n_layer=4, interval=2, H=4, G=2, D=8, S=8, SG=2, Hv=4, Kc=4, n_used=2,
             sections=(2, 1, 1, 0), eps=1e-5, states=False, ple=None):
    """The logits, or with `states` the streams after the last layer (T, Hc * E).
    ple: (layer, N, P, multipliers, offsets, vocabulary sizes, eos id, conv kernel)."""
    emb = W['token_embd.weight'][toks]
    X = np.repeat(emb[:, None, :], hc, axis=1)
    for il in range(n_layer):
        p = 'blk.%d.' % il
        if ple and il == ple[0]:
            ids = ple_ids(toks, *ple[1:7])
            e = W['per_layer_token_embd.weight'][ids].reshape(len(toks), -1)
            X = ple_block(W, p, e, X, ple[1], ple[7], eps)
        x, inj = hc_enter(W, X, p + 'hc_attn_', hc, eps)
        if (il + 1) % interval != 0:
            out = delta_net(W, p, x, S, SG, Hv, Kc, eps)
        else:
            out = gated_attention(W, p, x, H, G, D, sections, eps, kpool)
        X = hc_post(X, out, inj)
        x, inj = hc_enter(W, X, p + 'hc_ffn_', hc, eps)
        X = hc_post(X, moe(W, p, x, n_used), inj)
    if states:
        return X.reshape(X.shape[0], -1)
    y, _ = hc_enter(W, X, 'output_hc_', hc, eps, inject=False)
    return y @ W.get('output.weight', W['token_embd.weight']).T


def qwen4exp_mtp(W, toks, hs, il, hc=2, H=4, G=2, D=8, n_used=2, sections=(2, 1, 1, 0), eps=1e-5, kpool=0):
    """The next-token-prediction block over tokens `toks` and the main graph's streams hs (T, Hc * E)."""
    p = 'blk.%d.' % il
    T = len(toks)
    E = W['token_embd.weight'].shape[1]
    en = rms(W['token_embd.weight'][toks], W[p + 'nextn.enorm.weight'], eps)
    hn = rms(hs.reshape(T, hc, E), W[p + 'nextn.hnorm.weight'], eps)
    X = np.concatenate([np.repeat(en[:, None, :], hc, axis=1), hn], axis=-1) @ W[p + 'nextn.eh_proj.weight'].T
    x, inj = hc_enter(W, X, p + 'hc_attn_', hc, eps)
    X = hc_post(X, gated_attention(W, p, x, H, G, D, sections, eps, kpool), inj)
    x, inj = hc_enter(W, X, p + 'hc_ffn_', hc, eps)
    X = hc_post(X, moe(W, p, x, n_used), inj)
    y, _ = hc_enter(W, X, p + 'nextn.hc_head_', hc, eps, inject=False)
    return y @ W.get('output.weight', W['token_embd.weight']).T
