"""NumPy forward passes of the recurrent-state decoders: Mamba-1 and Mamba-2
stacks, the jamba hybrid and the RWKV families. Weights come as W = {tensor
name: array in NumPy order}; every function returns the logits (T, V)."""
import numpy as np

from archs_ref import rms_norm, silu, layer_norm
from archs_di_ref import softplus, mamba2, sigmoid, softmax


def mamba1(h, W, p, d_conv, d_inner, d_state, dt_rank, eps, bcdt_rms=False):
    T = h.shape[0]
    xz = h @ W[p + 'ssm_in.weight'].T
    x, z = xz[:, :d_inner], xz[:, d_inner:]
    pad = np.concatenate([np.zeros((d_conv - 1, d_inner)), x], 0)
    w = W[p + 'ssm_conv1d.weight']  # (d_inner, d_conv)
    x = silu(np.stack([(pad[t:t + d_conv] * w.T).sum(0) for t in range(T)]) + W[p + 'ssm_conv1d.bias'])
    xdb = x @ W[p + 'ssm_x.weight'].T
    dt = xdb[:, :dt_rank]
    B = xdb[:, dt_rank:dt_rank + d_state]
    C = xdb[:, dt_rank + d_state:]
    norms = [p + n for n in ('ssm_dt_norm.weight', 'ssm_b_norm.weight', 'ssm_c_norm.weight')]
    if bcdt_rms or all(n in W for n in norms):
        dt, B, C = (rms_norm(v, W.get(n), eps) for v, n in zip((dt, B, C), norms))
    dt = softplus(dt @ W[p + 'ssm_dt.weight'].T + W[p + 'ssm_dt.bias'])
    A = W[p + 'ssm_a']  # (d_inner, d_state)
    s = np.zeros((d_inner, d_state))
    y = np.zeros((T, d_inner))
    for t in range(T):
        s = s * np.exp(dt[t][:, None] * A) + (x[t] * dt[t])[:, None] * B[t][None, :]
        y[t] = s @ C[t]
    y = (y + x * W[p + 'ssm_d']) * silu(z)
    return y @ W[p + 'ssm_out.weight'].T


def head(W, x, eps):
    out = W.get('output.weight', W['token_embd.weight'])
    return rms_norm(x, W['output_norm.weight'], eps) @ out.T


def mamba_stack(W, toks, n_layer, eps, d_conv, d_inner, d_state, dt_rank, n_group=0, bcdt_rms=False):
    """mamba (n_group 0: Mamba-1 mixers) or mamba2: norm, mixer, residual."""
    x = W['token_embd.weight'][toks]
    for il in range(n_layer):
        p = 'blk.%d.' % il
        h = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        if n_group:
            x = x + mamba2(h, W, p, d_conv, d_inner, d_state, dt_rank, n_group, eps)
        else:
            x = x + mamba1(h, W, p, d_conv, d_inner, d_state, dt_rank, eps, bcdt_rms)
    return head(W, x, eps)


def attend_causal(q, k, v, scale):
    """q (T, H, D), k and v (T, G, D): causal attention, (T, H * D)."""
    T, H, D = q.shape
    rep = H // k.shape[1]
    k, v = np.repeat(k, rep, 1), np.repeat(v, rep, 1)
    s = np.einsum('thd,uhd->htu', q, k) * scale
    s = np.where(np.tril(np.ones((T, T)))[None] > 0, s, -np.inf)
    return np.einsum('htu,uhd->thd', softmax(s), v).reshape(T, H * D)


def experts(h, W, p, k, w_scale=0.0, norm_w=False):
    probs = softmax(h @ W[p + 'ffn_gate_inp.weight'].T)
    out = np.zeros_like(h)
    for t in range(h.shape[0]):
        top = np.argsort(-probs[t], kind='stable')[:k]
        wts = probs[t, top]
        if norm_w:
            wts = wts / wts.sum()
        if w_scale not in (0.0, 1.0):
            wts = wts * w_scale
        for e, wt in zip(top, wts):
            g = h[t] @ W[p + 'ffn_gate_exps.weight'][e].T
            u = h[t] @ W[p + 'ffn_up_exps.weight'][e].T
            out[t] += wt * ((silu(g) * u) @ W[p + 'ffn_down_exps.weight'][e].T)
    return out


def jamba(W, toks, n_layer, H, kv_heads, eps, d_conv, d_inner, d_state, dt_rank, k_used):
    """kv_heads[il] 0: a Mamba-1 layer; else attention without positions."""
    x = W['token_embd.weight'][toks]
    T, E = x.shape
    D = E // H
    for il in range(n_layer):
        p = 'blk.%d.' % il
        h = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        if kv_heads[il] == 0:
            cur = mamba1(h, W, p, d_conv, d_inner, d_state, dt_rank, eps)
        else:
            q = (h @ W[p + 'attn_q.weight'].T).reshape(T, H, D)
            k = (h @ W[p + 'attn_k.weight'].T).reshape(T, kv_heads[il], D)
            v = (h @ W[p + 'attn_v.weight'].T).reshape(T, kv_heads[il], D)
            cur = attend_causal(q, k, v, 1.0 / np.sqrt(D)) @ W[p + 'attn_output.weight'].T
        ffn_inp = x + cur
        f = rms_norm(ffn_inp, W[p + 'ffn_norm.weight'], eps)
        if p + 'ffn_gate_inp.weight' in W:
            f = experts(f, W, p, k_used)
        else:
            f = (silu(f @ W[p + 'ffn_gate.weight'].T) * (f @ W[p + 'ffn_up.weight'].T)) @ W[p + 'ffn_down.weight'].T
        x = ffn_inp + f
    return head(W, x, eps)


def metis16(W, toks, P, lpp, kv_heads, H, hk, eps, ssm, ssm_norm_eps, n_used, limit):
    """kv_heads[k] 0: layer k of each pass is Mamba-2 (ssm = d_conv, d_inner,
    d_state, n_head, n_group); else attention with H heads of hk. Returns the
    logits and the continuation of every pass."""
    x = W['token_embd.weight'][toks]
    T, E = x.shape
    M = W['stream_embd.weight'].shape[1]
    L = W['depth_mem_key.weight'].shape[0]

    def lin(name, v, bias=True):
        y = v @ W[name + '.weight'].T
        return y + W[name + '.bias'] if bias and name + '.bias' in W else y

    X = x[:, None, :] + W['stream_embd.weight'].T[None]
    keys, values = [], []

    def mem_write(X, ex, Hs, top1, c):
        s = np.concatenate([ex, Hs, top1, c], 1)
        e = lin('depth_mem_state_write', X.mean(1)) + lin('depth_mem_meta_write', s)
        e = e + W['depth_mem_entry_bias.weight'][len(keys)]
        keys.append(lin('depth_mem_key', e))
        values.append(lin('depth_mem_value', e))

    def mem_read(X):
        Kt, Vt = np.stack(keys, 1), np.stack(values, 1)  # (T, entries, L)
        q = lin('depth_mem_query', X)  # (T, M, L)
        a = softmax(np.einsum('tml,tel->tme', q, Kt) / np.sqrt(L))
        o = lin('depth_mem_out', np.einsum('tme,tel->tml', a, Vt))  # (T, M, E)
        gate = sigmoid((X * W['depth_mem_stream_gate.weight'][None]).sum(-1) + W['depth_mem_stream_gate.bias'])
        return X + o * gate[..., None], o.mean(1)

    def stream_read(X, p, pre, k):
        b = 'blk.%d.' % k
        pend = np.einsum('ik,tke->tie', W[b + 'hc_%s_mix.weight' % pre][p], X)
        u = np.einsum('k,tke->te', W[b + 'hc_%s_read.weight' % pre][p], X)
        norm_w = W[b + ('attn_norm.weight' if pre == 'attn' else 'ffn_norm.weight')]
        return pend, rms_norm(u, norm_w, eps)

    def stream_write(pend, y, p, pre, k):
        return pend + W['blk.%d.hc_%s_write.weight' % (k, pre)][p][None, :, None] * y[:, None, :]

    prev = X.mean(1)
    hist = None
    cont = None
    conts = []
    for p in range(P):
        Hs = top1 = ex = None
        for k in range(lpp):
            b = 'blk.%d.' % k
            attn = kv_heads[k] != 0
            r_mem = None
            if keys:
                X, r_mem = mem_read(X)
            r = lin('depth_mem_route_state', X.mean(1))
            if r_mem is not None:
                r = r + lin('depth_mem_route_retr', r_mem)
            if hist is not None:
                r = r + lin('depth_mem_route_hist', hist)
            r = np.tanh(r + W['depth_mem_route.bias'])
            pend, cur = stream_read(X, p, 'attn', k)
            if attn:
                G = kv_heads[k]
                qkv = cur @ W[b + 'attn_qkv.weight'].T
                qkv = qkv + ((cur @ W[b + 'attn_pass_lora_down.weight'].T) @ W[b + 'attn_pass_lora_up.weight'].T) \
                    * W[b + 'attn_pass_gate.weight'][p]
                q = qkv[:, :H * hk].reshape(T, H, hk)
                kk = qkv[:, H * hk:(H + G) * hk].reshape(T, G, hk)
                v = qkv[:, (H + G) * hk:].reshape(T, G, hk)
                y = attend_causal(q, kk, v, 1.0 / np.sqrt(hk)) @ W[b + 'attn_output.weight'].T
            else:
                d_conv, d_inner, d_state, n_head, n_group = ssm
                y = mamba2(cur, W, b, d_conv, d_inner, d_state, n_head, n_group,
                           ssm_norm_eps if ssm_norm_eps > 0 else eps)
            X = stream_write(pend, y, p, 'attn', k)
            pend, t = stream_read(X, p, 'ffn', k)
            z = t @ W[b + 'ffn_latent_down.weight'].T
            g = np.concatenate([z, r], 1) @ W[b + 'ffn_gate_inp.weight'].T + W[b + 'ffn_gate_inp.bias']
            sel = g + W[b + 'exp_probs_b.bias']
            moe = np.zeros_like(z)
            ex = np.zeros((T, r.shape[1]))
            gu_all, down_all = W[b + 'ffn_gate_up_exps.weight'], W[b + 'ffn_down_exps.weight']
            F = down_all.shape[2]
            for tt in range(T):
                ids = np.argsort(-sel[tt], kind='stable')[:n_used]
                w = softmax(g[tt, ids])
                for e_id, wt in zip(ids, w):
                    gu = z[tt] @ gu_all[e_id].T
                    moe[tt] += wt * ((silu(gu[:F]) * gu[F:]) @ down_all[e_id].T)
                    ex[tt] += wt * W[b + 'ffn_exp_embd.weight'][e_id]
            shared = (silu(z @ W[b + 'ffn_gate_shexp.weight'].T) * (z @ W[b + 'ffn_up_shexp.weight'].T)) \
                @ W[b + 'ffn_down_shexp.weight'].T
            f = (moe + shared) @ W[b + 'ffn_latent_up.weight'].T
            if attn or k == lpp - 1:
                pi = softmax(g)
                Hs = -(pi * np.log(np.clip(pi, 1e-9, 1.0))).sum(1, keepdims=True)
                top1 = pi.max(1, keepdims=True)
            X = stream_write(pend, f, p, 'ffn', k)
            hist = 0.5 * ex if hist is None else 0.5 * ex + 0.5 * hist
            if attn:
                mem_write(X, ex, Hs, top1, np.zeros((T, 1)) if cont is None else cont)
        X, r_mem = mem_read(X)
        m = X.mean(1)
        d = m - prev
        r_end = lin('depth_mem_route_state', m) + lin('depth_mem_route_retr', r_mem) + lin('depth_mem_route_diff', d)
        if hist is not None:
            r_end = r_end + lin('depth_mem_route_hist', hist)
        r_end = np.tanh(r_end + W['depth_mem_route.bias'])
        hid = lin('cont_hidden_state', m) + lin('cont_hidden_retr', r_mem) + lin('cont_hidden_diff', d) \
            + lin('cont_hidden_route', r_end) + W['cont_hidden.bias']
        c_logit = lin('cont_output', silu(hid))
        rho = np.sqrt((d * d).mean(1, keepdims=True)) / np.maximum(np.sqrt((m * m).mean(1, keepdims=True)), 1e-6)
        c_logit = c_logit + np.tanh(rho) - 0.5
        cont = sigmoid(np.clip(c_logit, -limit, limit))
        conts.append(cont)
        mem_write(X, ex, Hs, top1, cont)
        prev = m
    return head(W, X.mean(1), eps), np.stack(conts)


def shifted(x):
    """Row t sees row t - 1; row 0 the zero state of a fresh sequence."""
    return np.concatenate([np.zeros((1, x.shape[1])), x[:-1]], 0)


def rwkv6_time_mix(W, p, cur, prev, hs, n_kv):
    T, E = cur.shape
    H = E // hs
    plain = p + 'time_mix_first.weight' in W
    sx = prev - cur
    xxx = sx * W[p + 'time_mix_lerp_x.weight'].reshape(-1) + cur
    t = np.tanh(xxx @ W[p + 'time_mix_w1.weight'].T)
    D = t.shape[1] // 5
    w2 = W[p + 'time_mix_w2.weight']  # (5, E, D)
    offs = [t[:, b * D:(b + 1) * D] @ w2[b].T for b in range(5)]
    if p + 'time_mix_lerp_fused.weight' in W:
        lerp = W[p + 'time_mix_lerp_fused.weight'].reshape(5, E)
    else:
        lerp = [W[p + 'time_mix_lerp_%s.weight' % n].reshape(-1) for n in 'wkvrg']
    xw, xk, xv, xr, xg = [(offs[b] + lerp[b]) * sx + cur for b in range(5)]

    def proj(name, v):
        y = v @ W[p + name + '.weight'].T
        return y + W[p + name + '.bias'] if p + name + '.bias' in W else y
    r, k, v = proj('time_mix_receptance', xr), proj('time_mix_key', xk), proj('time_mix_value', xv)
    g = xg @ W[p + 'time_mix_gate.weight'].T
    g = silu(g) if plain else sigmoid(g)
    if n_kv not in (0, H):
        k = np.repeat(k.reshape(T, n_kv, hs), H // n_kv, 1).reshape(T, E)
        v = np.repeat(v.reshape(T, n_kv, hs), H // n_kv, 1).reshape(T, E)
    w = np.tanh(xw @ W[p + 'time_mix_decay_w1.weight'].T) @ W[p + 'time_mix_decay_w2.weight'].T
    w = np.exp(-np.exp(w + W[p + 'time_mix_decay.weight']))
    if not plain:
        k = k - k * w
    r, k, v, w = (a.reshape(T, H, hs) for a in (r, k, v, w))
    s = np.zeros((H, hs, hs))
    y = np.zeros((T, H, hs))
    for tt in range(T):
        kv = k[tt][:, :, None] * v[tt][:, None, :]  # (H, i, j)
        if plain:
            tf = W[p + 'time_mix_first.weight']  # (H, hs)
            y[tt] = (r[tt][:, :, None] * (kv * tf[:, :, None] + s)).sum(1)
            s = s * w[tt][:, :, None] + kv
        else:
            s = s * w[tt][:, :, None] + kv
            y[tt] = ((r[tt] * hs ** -0.5)[:, :, None] * s).sum(1)
    if plain:
        m = y.mean(-1, keepdims=True)
        y = (y - m) / np.sqrt(((y - m) ** 2).mean(-1, keepdims=True) + 64e-5)
        y = y.reshape(T, E) * W[p + 'time_mix_ln.weight'] + W[p + 'time_mix_ln.bias']
    else:
        y = y.reshape(T, E)
    return (y * g) @ W[p + 'time_mix_output.weight'].T


def rwkv6(W, toks, n_layer, hs, eps, n_kv=0, rescale=0):
    x = layer_norm(W['token_embd.weight'][toks], W['token_embd_norm.weight'], W['token_embd_norm.bias'], eps)
    for il in range(n_layer):
        p = 'blk.%d.' % il
        att = layer_norm(x, W[p + 'attn_norm.weight'], W[p + 'attn_norm.bias'], eps)
        ffn_inp = rwkv6_time_mix(W, p, att, shifted(att), hs, n_kv) + x
        fn = layer_norm(ffn_inp, W[p + 'attn_norm_2.weight'], W[p + 'attn_norm_2.bias'], eps)
        sx = shifted(fn) - fn
        xk = sx * W[p + 'channel_mix_lerp_k.weight'].reshape(-1) + fn
        xr = sx * W[p + 'channel_mix_lerp_r.weight'].reshape(-1) + fn
        r = sigmoid(xr @ W[p + 'channel_mix_receptance.weight'].T)
        k = np.maximum(xk @ W[p + 'channel_mix_key.weight'].T, 0.0) ** 2
        x = r * (k @ W[p + 'channel_mix_value.weight'].T) + ffn_inp
        if rescale and (il + 1) % rescale == 0:
            x = x * 0.5
    x = layer_norm(x, W['output_norm.weight'], W['output_norm.bias'], eps)
    return x @ W['output.weight'].T


def rwkv6qwen2(W, toks, n_layer, hs, eps, n_kv=0):
    x = W['token_embd.weight'][toks]
    for il in range(n_layer):
        p = 'blk.%d.' % il
        att = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        ffn_inp = rwkv6_time_mix(W, p, att, shifted(att), hs, n_kv) + x
        f = rms_norm(ffn_inp, W[p + 'ffn_norm.weight'], eps)
        f = (silu(f @ W[p + 'ffn_gate.weight'].T) * (f @ W[p + 'ffn_up.weight'].T)) @ W[p + 'ffn_down.weight'].T
        x = f + ffn_inp
    x = rms_norm(x, W['output_norm.weight'], eps)
    if 'output_norm.bias' in W:
        x = x + W['output_norm.bias']
    return x @ W['output.weight'].T


def rwkv7_time_mix(W, p, cur, prev, hs, v_first):
    """Returns the output and v_first (set by the first layer)."""
    T, E = cur.shape
    H = E // hs

    def mm(name, v):
        return v @ W[p + name + '.weight'].T
    gated = p + 'time_mix_g1.weight' in W and p + 'time_mix_g2.weight' in W
    nb = 6 if gated else 5
    lerp = W[p + 'time_mix_lerp_fused.weight'].reshape(-1, E)[:nb]
    xs = [(prev - cur) * lerp[b] + cur for b in range(nb)]
    xr, xw, xk, xv, xa = xs[:5]
    r = mm('time_mix_receptance', xr)
    w = sigmoid(W[p + 'time_mix_w0.weight'] + mm('time_mix_w2', np.tanh(mm('time_mix_w1', xw))))
    w = np.exp(-0.606531 * w)
    k = mm('time_mix_key', xk)
    v = mm('time_mix_value', xv)
    if v_first is None:
        v_first = v
    else:
        v = v + (v_first - v) * sigmoid(W[p + 'time_mix_v0.weight'] + mm('time_mix_v2', mm('time_mix_v1', xv)))
    g = mm('time_mix_g2', sigmoid(mm('time_mix_g1', xs[5]))) if gated else None
    a = sigmoid(W[p + 'time_mix_a0.weight'] + mm('time_mix_a2', mm('time_mix_a1', xa)))
    kk = (k * W[p + 'time_mix_k_k.weight']).reshape(T, H, hs)
    kk = kk / np.maximum(np.sqrt((kk * kk).sum(-1, keepdims=True)), 1e-12)
    ka = k * W[p + 'time_mix_k_a.weight']
    k = k + (a * ka - ka)
    r, w, k, v, a = (z.reshape(T, H, hs) for z in (r, w, k, v, a))
    aa, bb = -kk, kk * a
    s = np.zeros((H, hs, hs))  # [head, value i, key j]
    y = np.zeros((T, H, hs))
    for t in range(T):
        sa = (s * aa[t][:, None, :]).sum(-1)
        s = s * w[t][:, None, :] + v[t][:, :, None] * k[t][:, None, :] + sa[:, :, None] * bb[t][:, None, :]
        y[t] = (s * r[t][:, None, :]).sum(-1)
    if p + 'time_mix_ln.weight' in W:
        m = y.mean(-1, keepdims=True)
        y = (y - m) / np.sqrt(((y - m) ** 2).mean(-1, keepdims=True) + 64e-5)
        y = y.reshape(T, E) * W[p + 'time_mix_ln.weight'] + W[p + 'time_mix_ln.bias']
    else:
        y = y.reshape(T, E)
    bonus = (k * r * W[p + 'time_mix_r_k.weight'].reshape(H, hs)).sum(-1, keepdims=True)
    y = y + (v * bonus).reshape(T, E)
    if gated:
        y = y * g
    return y @ W[p + 'time_mix_output.weight'].T, v_first


def rwkv7(W, toks, n_layer, hs, eps):
    x = layer_norm(W['token_embd.weight'][toks], W['token_embd_norm.weight'], W['token_embd_norm.bias'], eps)
    v_first = None
    for il in range(n_layer):
        p = 'blk.%d.' % il
        att = layer_norm(x, W[p + 'attn_norm.weight'], W[p + 'attn_norm.bias'], eps)
        tm, v_first = rwkv7_time_mix(W, p, att, shifted(att), hs, v_first)
        ffn_inp = tm + x
        fn = layer_norm(ffn_inp, W[p + 'attn_norm_2.weight'], W[p + 'attn_norm_2.bias'], eps)
        xk = (shifted(fn) - fn) * W[p + 'channel_mix_lerp_k.weight'].reshape(-1) + fn
        k = np.maximum(xk @ W[p + 'channel_mix_key.weight'].T, 0.0) ** 2
        x = k @ W[p + 'channel_mix_value.weight'].T + ffn_inp
    x = layer_norm(x, W['output_norm.weight'], W['output_norm.bias'], eps)
    return x @ W['output.weight'].T


def gelu_erf(x):
    from scipy.special import erf
    return 0.5 * x * (1.0 + erf(x / np.sqrt(2.0)))


def zaya1(W, toks, n_layer, H, hd, eps, base=10000.0):
    """Returns the logits and, per layer and token, 1 where the expert ran
    and 0 where the skip choice won."""
    from archs_ref import rope
    G, g = 2, H // 2
    x = W['token_embd.weight'][toks]
    T = x.shape[0]
    s = (x + W['res_scale_in.bias']) * W['res_scale_in.weight']
    pos = np.arange(T, dtype=np.float64)
    state = None
    keeps = []
    for il in range(n_layer):
        p = 'blk.%d.' % il

        def lin(name, v, bias=True):
            y = v @ W[p + name + '.weight'].T
            return y + W[p + name + '.bias'] if bias and p + name + '.bias' in W else y
        h = rms_norm(s, W[p + 'attn_norm.weight'], eps)
        Q, K, V = lin('attn_q', h), lin('attn_k', h), lin('attn_v', h)
        Wd = (H + G) * hd
        qk = np.concatenate([Q, K], 1)
        m = (Q.reshape(T, G, g, hd) + K.reshape(T, G, 1, hd)) * 0.5
        qm, km = m.reshape(T, H, hd), m.mean(2)
        ci = np.concatenate([np.zeros((2, Wd)), qk], 0)
        cw = W[p + 'ssm_conv1d.weight']  # (W, 2)
        c = np.stack([(ci[t:t + 2] * cw.T).sum(0) for t in range(T + 1)]) + W[p + 'ssm_conv1d.bias']
        c = c.reshape(T + 1, H + G, hd)
        gw = W[p + 'cca_conv_grp.weight']  # (2, H + G, out, in)
        y = np.einsum('hoi,thi->tho', gw[0], c[:-1]) + np.einsum('hoi,thi->tho', gw[1], c[1:])
        y = y + W[p + 'cca_conv_grp.bias'].reshape(H + G, hd)
        q, k = y[:, :H] + qm, y[:, H:] + km
        q = q / np.maximum(np.linalg.norm(q, axis=-1, keepdims=True), 1e-6) * np.sqrt(hd)
        k = k / np.maximum(np.linalg.norm(k, axis=-1, keepdims=True), 1e-6) * np.sqrt(hd)
        k = k * W[p + 'cca_temp.weight'][None, :, None]
        q, k = rope(q, pos, hd, base, True), rope(k, pos, hd, base, True)
        Vh = V.shape[1] // 2
        v_prev = np.concatenate([np.zeros((1, Vh)), V[:-1, Vh:]], 0)
        v = np.concatenate([V[:, :Vh], v_prev], 1).reshape(T, G, hd)
        a = attend_causal(q, k, v, 1.0 / np.sqrt(hd)) @ W[p + 'attn_output.weight'].T
        lr = a * W[p + 'attn_res_scale_hs.weight'] + s * W[p + 'attn_resid_scale.weight'] \
            + W[p + 'attn_resid_scale.bias']
        f_in = rms_norm(lr, W[p + 'ffn_norm.weight'], eps)
        r = lin('ffn_gate_inp', f_in)
        if state is not None:
            r = r + state * W[p + 'ffn_router_eda.weight']
        state = r
        n = rms_norm(r, W[p + 'ffn_router_norm.weight'], eps)
        hh = gelu_erf(lin('ffn_router_fc2', gelu_erf(lin('ffn_router_fc1', n))))
        z = hh @ W[p + 'ffn_router_out.weight'].T
        pr = softmax(z)
        pb = pr + W[p + 'exp_probs_b.bias']
        E = z.shape[1] - 1
        gu_all, down_all = W[p + 'ffn_gate_up_exps.weight'], W[p + 'ffn_down_exps.weight']
        F = down_all.shape[2]
        f = np.zeros_like(f_in)
        keep = np.zeros(T)
        for t in range(T):
            best = int(np.argmax(pb[t, :E]))
            keep[t] = 0.0 if pb[t, E] > pb[t, best] else 1.0
            gu = f_in[t] @ gu_all[best].T
            f[t] = keep[t] * pr[t, best] * ((silu(gu[:F]) * gu[F:]) @ down_all[best].T)
        keeps.append(keep)
        s = f * W[p + 'ffn_res_scale_hs.weight'] + lr * W[p + 'ffn_resid_scale.weight'] + W[p + 'ffn_resid_scale.bias']
    return head(W, s, eps), np.stack(keeps)
