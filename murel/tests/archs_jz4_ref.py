# NumPy forward passes of the decoders that mix earlier residual rows, written
# from their definitions in float64. Weights come as a dict keyed by file
# tensor name, each array in NumPy order (a weight {a, b} is (b, a)).
import numpy as np

from archs_ref import attention, rms_norm, rope, silu


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def softplus(x):
    return np.log1p(np.exp(x))


def res_mix(stack, w, eps):
    """Soft-max over the stack of the normed entries' scores; the raw entries mixed."""
    s = np.stack([(rms_norm(h, None, eps) * w).sum(-1) for h in stack])  # (k, T)
    p = np.exp(s - s.max(0, keepdims=True))
    p /= p.sum(0, keepdims=True)
    return sum(p[j][:, None] * stack[j] for j in range(len(stack)))


def gated_delta_net(W, p, x, H, d, d_conv, eps):
    T = x.shape[0]
    C = H * d
    qkv = x @ W[p + 'attn_qkv.weight'].T
    z = x @ W[p + 'attn_gate.weight'].T
    beta = sigmoid(x @ W[p + 'ssm_beta.weight'].T)
    g = softplus(x @ W[p + 'ssm_alpha.weight'].T + W[p + 'ssm_dt.bias']) * W[p + 'ssm_a']
    cw = W[p + 'ssm_conv1d.weight']  # (3C, d_conv)
    xp = np.vstack([np.zeros((d_conv - 1, 3 * C)), qkv])
    c = silu(np.stack([np.sum(xp[t:t + d_conv].T * cw, axis=1) for t in range(T)]))

    def l2(a):
        return a / np.sqrt((a * a).sum(-1, keepdims=True) + 1e-6)

    q, k, v = l2(c[:, :C].reshape(T, H, d)), l2(c[:, C:2 * C].reshape(T, H, d)), c[:, 2 * C:].reshape(T, H, d)
    S = np.zeros((H, d, d))
    o = np.zeros((T, H, d))
    for t in range(T):
        for h in range(H):
            S[h] *= np.exp(g[t, h])
            dlt = (v[t, h] - S[h].T @ k[t, h]) * beta[t, h]
            S[h] += np.outer(k[t, h], dlt)
            o[t, h] = S[h].T @ q[t, h] / np.sqrt(d)
    o = rms_norm(o, W[p + 'ssm_norm.weight'], eps) * silu(z.reshape(T, H, d))
    return o.reshape(T, C) @ W[p + 'ssm_out.weight'].T


def gated_attention(W, p, x, H, G, hd, base=10000.0, neox=False):
    T = x.shape[0]
    pos = np.arange(T, dtype=np.float64)
    q = rms_norm((x @ W[p + 'attn_q.weight'].T).reshape(T, H, hd), None, 1e-6) * W[p + 'attn_q_norm.weight']
    k = rms_norm((x @ W[p + 'attn_k.weight'].T).reshape(T, G, hd), None, 1e-6)
    v = (x @ W[p + 'attn_v.weight'].T).reshape(T, G, hd)
    q, k = rope(q, pos, hd, base, neox), rope(k, pos, hd, base, neox)
    o = attention(q, k, v, True).reshape(T, H, hd)
    g = sigmoid(x @ W[p + 'attn_gate.weight'].T)  # (T, H)
    return (o * g[:, :, None]).reshape(T, H * hd) @ W[p + 'attn_output.weight'].T


def latent_moe(W, p, x, n_used, eps):
    logits = rms_norm(x, None, eps) @ W[p + 'ffn_gate_inp.weight'].T
    sel = np.argsort(-(logits + W[p + 'exp_probs_b.bias']), axis=-1, kind='stable')[:, :n_used]
    zl = x @ W[p + 'ffn_latent_down.weight'].T
    m = np.zeros_like(zl)
    for i in range(x.shape[0]):
        w = np.exp(logits[i, sel[i]] - logits[i, sel[i]].max())
        w /= w.sum()
        for e, we in zip(sel[i], w):
            g = W[p + 'ffn_gate_exps.weight'][e] @ zl[i]
            u = W[p + 'ffn_up_exps.weight'][e] @ zl[i]
            m[i] += we * (W[p + 'ffn_down_exps.weight'][e] @ (silu(g) * u))
    return m @ W[p + 'ffn_latent_up.weight'].T


def zonos3(W, toks, n_layer=4, interval=2, H=4, G=2, hd=8, dn_heads=4, dn_d=8, d_conv=4, n_dense=1, n_used=2,
           eps=1e-5):
    """zonos3 over one sequence: no residual additions, each sub-layer input mixed
    from the stack of the normed embedding and every earlier sub-layer output."""
    stack = [rms_norm(W['token_embd.weight'][toks], None, eps)]
    for il in range(n_layer):
        p = 'blk.%d.' % il
        cur = rms_norm(res_mix(stack, W[p + 'attn_res_score.weight'], eps), W[p + 'attn_norm.weight'], eps)
        if (il + 1) % interval != 0:
            stack.append(gated_delta_net(W, p, cur, dn_heads, dn_d, d_conv, eps))
        else:
            stack.append(gated_attention(W, p, cur, H, G, hd))
        cur = rms_norm(res_mix(stack, W[p + 'ffn_res_score.weight'], eps), W[p + 'ffn_norm.weight'], eps)
        if il < n_dense:
            f = (silu(cur @ W[p + 'ffn_gate.weight'].T) * (cur @ W[p + 'ffn_up.weight'].T)) @ W[p + 'ffn_down.weight'].T
        else:
            f = latent_moe(W, p, cur, n_used, eps)
        stack.append(f)
    y = rms_norm(res_mix(stack, W['output_res_score.weight'], eps), W['output_norm.weight'], eps)
    return y @ W['token_embd.weight'].T


def gelu_erf(x):
    from math import erf
    return 0.5 * x * (1.0 + np.vectorize(erf)(x / np.sqrt(2.0)))


def limite(W, toks, n_layer=4, H=4, G=2, hd=8, eps=1e-5, scale=0.3, xsa_eps=1e-6, cap=(4.0, 0.5, 2.0), n_swa=3,
           period=2, taps=None, base=10000.0):
    """limite over one sequence: weightless norms; tap mixes of the earlier layer
    inputs (taps[il] a list, empty for none); value embeddings; XSA; the gate;
    scalar residual scales; the sigmoid cap."""
    T = len(toks)
    pos = np.arange(T, dtype=np.float64)
    nrm = lambda a: rms_norm(a, None, eps)
    ve = W['value_embd.weight'][toks].reshape(T, G, hd)
    x = nrm(W['token_embd.weight'][toks])
    hist = []
    for il in range(n_layer):
        p = 'blk.%d.' % il
        hist.append(x)
        r = x
        tl = taps[il] if taps else []
        if tl:
            w = gelu_erf(nrm(x) @ W[p + 'mudd_down.weight'].T) @ W[p + 'mudd_up.weight'].T + W[p + 'mudd_up.bias']
            n = len(tl)
            x, r = (sum(w[:, half * n + j][:, None] * hist[t] for j, t in enumerate(tl)) for half in (0, 1))
        h = nrm(x)
        q = nrm((h @ W[p + 'attn_q.weight'].T).reshape(T, H, hd))
        k = nrm((h @ W[p + 'attn_k.weight'].T).reshape(T, G, hd))
        v = (h @ W[p + 'attn_v.weight'].T).reshape(T, G, hd)
        v = v + ve * sigmoid(h @ W[p + 'attn_ve_gate.weight'].T)[:, :, None]
        swa = il % period != period - 1
        if swa:
            q, k = rope(q, pos, hd, base, False), rope(k, pos, hd, base, False)
        a = np.zeros((T, H, hd))
        for hh in range(H):
            g = hh // (H // G)
            s = q[:, hh] @ k[:, g].T * scale
            for i in range(T):
                for j in range(T):
                    if j > i or (swa and i - j >= n_swa):
                        s[i, j] = -np.inf
            pr = np.exp(s - s.max(-1, keepdims=True))
            pr /= pr.sum(-1, keepdims=True)
            a[:, hh] = pr @ v[:, g]
        vn = v / np.maximum(np.linalg.norm(v, axis=-1, keepdims=True), max(xsa_eps, np.finfo(np.float32).tiny))
        alpha = W[p + 'attn_xsa_alpha.weight']
        for hh in range(H):
            g = hh // (H // G)
            d = (a[:, hh] * vn[:, g]).sum(-1, keepdims=True)
            a[:, hh] = a[:, hh] - vn[:, g] * d * alpha[hh]
        a = a * sigmoid(h @ W[p + 'attn_gate.weight'].T)[:, :, None]
        o = a.reshape(T, H * hd) @ W[p + 'attn_output.weight'].T
        y = r * W[p + 'attn_resid_scale.weight'][0] + o
        t = nrm(y)
        f = (silu(t @ W[p + 'ffn_gate.weight'].T) * (t @ W[p + 'ffn_up.weight'].T)) @ W[p + 'ffn_down.weight'].T
        x = y * W[p + 'ffn_resid_scale.weight'][0] + f
    logits = nrm(x) @ W['output.weight'].T
    A, B, C = cap
    if A != 0 and C != 0:
        logits = A * sigmoid((logits + B) / C)
    return logits


def helmert_basis(n):
    """U[k, i]: column k + 1 of the n x n Helmert matrix."""
    U = np.zeros((n - 1, n))
    for k in range(n - 1):
        nm = np.sqrt((k + 1) * (k + 2))
        U[k, :k + 1] = 1.0 / nm
        U[k, k + 1] = -(k + 1) / nm
    return U


def hc_enter(X, fn, scale, base, eps, mag):
    """Read weights, write gates and the per-token mixing matrices of (T, hc, n)
    streams; comb[t][b, a] is the weight of input stream b in output stream a."""
    T, hc, n = X.shape
    s = X.reshape(T, hc * n)
    m = (s @ fn.T) / np.sqrt((s * s).mean(-1, keepdims=True) + eps)

    def seg(a0, ln, k):
        return m[:, a0:a0 + ln] * scale[k] + base[a0:a0 + ln]

    pre = sigmoid(seg(0, hc, 0))
    post = mag * sigmoid(seg(hc, hc, 1))
    k = hc - 1
    V = helmert_basis(hc).T
    Mc = 0.5 * np.eye(hc) + 0.5 / hc
    z = seg(2 * hc, k * k, 2)
    comb = []
    for t in range(T):
        A = V @ z[t].reshape(k, k).T @ V.T
        div = 1.0 + max(0.0, -(A / Mc).min())
        comb.append(np.eye(hc) + sigmoid(scale[3]) * (A / div + Mc - np.eye(hc)))
    return (pre[:, :, None] * X).sum(1), post, np.array(comb)


def hc_post(X, out, post, comb):
    return np.einsum('tba,tbn->tan', comb, X) + post[:, :, None] * out[:, None, :]


def rda(W, p, h, d_conv, H, d, eps, bound):
    """The per-channel-decay delta rule with the value gate of one sequence from a zero state."""
    T = h.shape[0]
    C = H * d

    def conv(c):
        y = h @ W[p + 'attn_' + c + '.weight'].T
        xp = np.vstack([np.zeros((d_conv - 1, C)), y])
        k = W[p + 'ssm_conv1d_' + c + '.weight'].reshape(C, d_conv)
        return silu(np.stack([np.sum(xp[t:t + d_conv].T * k, axis=1) for t in range(T)])).reshape(T, H, d)

    def l2(x):
        return x / np.maximum(np.sqrt((x * x).sum(-1, keepdims=True)), 1e-6)

    q, k, v = l2(conv('q')), l2(conv('k')), conv('v')
    dd = ((h @ W[p + 'ssm_f_a.weight'].T) @ W[p + 'ssm_f_b.weight'].T + W[p + 'ssm_dt.bias']).reshape(T, H, d)
    dd = dd * W[p + 'ssm_a'][None, :, None]
    g = bound * sigmoid(-dd) if np.isfinite(bound) else np.log(sigmoid(dd))
    bl = h @ W[p + 'ssm_beta.weight'].T
    rl = h @ W[p + 'ssm_rda.weight'].T
    v = v * (sigmoid(bl + rl) / sigmoid(bl))[:, :, None]
    beta = sigmoid(bl)
    S = np.zeros((H, d, d))
    o = np.zeros((T, H, d))
    for t in range(T):
        for hh in range(H):
            S[hh] *= np.exp(g[t, hh])[:, None]
            dlt = (v[t, hh] - S[hh].T @ k[t, hh]) * beta[t, hh]
            S[hh] += np.outer(k[t, hh], dlt)
            o[t, hh] = S[hh].T @ q[t, hh] / np.sqrt(d)
    og = (h @ W[p + 'ssm_g.weight'].T).reshape(T, H, d)
    y = rms_norm(o, W[p + 'ssm_norm.weight'], eps) * sigmoid(og)
    return y.reshape(T, C) @ W[p + 'attn_output.weight'].T


def situ_experts(W, p, t, n_used, scale, beta, lin):
    from archs_kimi_ref import situ
    probs = sigmoid(t @ W[p + 'ffn_gate_inp.weight'].T)
    sel = np.argsort(-(probs + W[p + 'exp_probs_b.bias']), axis=-1, kind='stable')[:, :n_used]
    y = np.zeros_like(t)
    for i in range(t.shape[0]):
        w = probs[i, sel[i]]
        w = w / (w.sum() + 1e-20) * scale
        for x, we in zip(sel[i], w):
            g = W[p + 'ffn_gate_exps.weight'][x] @ t[i]
            u = W[p + 'ffn_up_exps.weight'][x] @ t[i]
            y[i] += we * (W[p + 'ffn_down_exps.weight'][x] @ situ(g, u, beta, lin))
    if p + 'ffn_gate_shexp.weight' in W:
        y = y + situ(t @ W[p + 'ffn_gate_shexp.weight'].T, t @ W[p + 'ffn_up_shexp.weight'].T, beta, lin) \
            @ W[p + 'ffn_down_shexp.weight'].T
    return y


def raon1(W, toks, hc=2, n_layer=4, H=4, d=16, d_conv=4, d_k=12, d_v=8, r_kv=16, n_rot=4, eps=1e-5, eps_l=1e-3,
          eps_h=1e-6, mag=2.0, bound=-5.0, n_dense=1, n_used=2, w_scale=1.5, beta=2.0, lin=3.0):
    """raon1 over one sequence: hc streams mixed around every block, delta-rule
    layers where the layer has a kernel, else gated latent attention; dense
    SiTU on the lead layers, else SiTU experts with the shared expert."""
    from archs_kimi_ref import mla_absorbed, situ
    e = W['token_embd.weight'][toks]
    X = np.repeat(e[:, None, :], hc, axis=1)
    for il in range(n_layer):
        p = 'blk.%d.' % il

        def site(name):
            return hc_enter(X, W[p + 'hc_%s_fn.weight' % name], W[p + 'hc_%s_scale.weight' % name],
                            W[p + 'hc_%s_base.weight' % name], eps_h, mag)

        x, post, comb = site('attn')
        a = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        if p + 'ssm_conv1d_q.weight' in W:
            o = rda(W, p, a, d_conv, H, d, eps, bound)
        else:
            o = mla_absorbed(W, p, a, H, d_k, d_v, r_kv, n_rot, eps_l)
        X = hc_post(X, o, post, comb)
        x, post, comb = site('ffn')
        f = rms_norm(x, W[p + 'ffn_norm.weight'], eps)
        if il < n_dense:
            y = situ(f @ W[p + 'ffn_gate.weight'].T, f @ W[p + 'ffn_up.weight'].T, beta, lin) \
                @ W[p + 'ffn_down.weight'].T
        else:
            y = situ_experts(W, p, f, n_used, w_scale, beta, lin)
        X = hc_post(X, y, post, comb)
    return rms_norm(X.mean(1), W['output_norm.weight'], eps) @ W['output.weight'].T
