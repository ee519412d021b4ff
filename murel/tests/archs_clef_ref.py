# NumPy forward pass of the clef decision model written from its definition
# in float64: the hybrid trunk (gated attention and gated delta-net layers over
# one request without memory) from the token ids, and the decision head on the
# trunk's normalised hidden states. Weights come as a dict of arrays in NumPy
# order (a matrix stored [in, out] is W[out, in]).
import numpy as np
from scipy.special import erf

from archs_ref import layer_norm, rms_norm


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def silu(x):
    return x * sigmoid(x)


def softplus(x):
    return np.logaddexp(0.0, x)


def imrope(x, pos, n_rot, base, sections):
    # x (T, heads, d): NeoX pairs (k, k + n_rot/2); a token's four position
    # streams are (p, p, p, 0), pair k takes the stream its interleaved sector names
    T = x.shape[0]
    half = n_rot // 2
    streams = np.stack([pos, pos, pos, np.zeros_like(pos)], -1).astype(np.float64)
    out = x.copy()
    for k in range(half):
        s = k % sum(sections)
        if s % 3 == 1 and s < 3 * sections[1]:
            st = 1
        elif s % 3 == 2 and s < 3 * sections[2]:
            st = 2
        elif s % 3 == 0 and s < 3 * sections[0]:
            st = 0
        else:
            st = 3
        th = streams[:, st] * base ** (-2.0 * k / n_rot)
        c, sn = np.cos(th)[:, None], np.sin(th)[:, None]
        a, b = x[:, :, k], x[:, :, k + half]
        out[:, :, k] = a * c - b * sn
        out[:, :, k + half] = a * sn + b * c
    return out


def causal_softmax_attention(q, k, v, scale):
    # q (T, H, d), k and v (T, G, d): query head h reads KV head h // (H / G)
    T, H, d = q.shape
    G = k.shape[1]
    out = np.zeros((T, H, d))
    hide = np.triu(np.full((T, T), -np.inf), 1)
    for h in range(H):
        g = h // (H // G)
        s = q[:, h] @ k[:, g].T * scale + hide
        p = np.exp(s - s.max(-1, keepdims=True))
        out[:, h] = (p / p.sum(-1, keepdims=True)) @ v[:, g]
    return out


def gated_attention(W, p, a, H, G, d, eps, n_rot, base, sections):
    T = a.shape[0]
    qg = (a @ W[p + 'attn_q.weight'].T).reshape(T, H, 2 * d)
    q = rms_norm(qg[:, :, :d], W[p + 'attn_q_norm.weight'], eps)
    gate = qg[:, :, d:].reshape(T, H * d)
    k = rms_norm((a @ W[p + 'attn_k.weight'].T).reshape(T, G, d), W[p + 'attn_k_norm.weight'], eps)
    v = (a @ W[p + 'attn_v.weight'].T).reshape(T, G, d)
    pos = np.arange(T)
    q = imrope(q, pos, n_rot, base, sections)
    k = imrope(k, pos, n_rot, base, sections)
    o = causal_softmax_attention(q, k, v, 1.0 / np.sqrt(d)).reshape(T, H * d)
    return (o * sigmoid(gate)) @ W[p + 'attn_output.weight'].T


def delta_net(W, p, a, Sk, Hk, Hv, d_inner, eps):
    # zero convolution window and zero state: the request is the whole sequence
    T = a.shape[0]
    Sv = d_inner // Hv
    C = 2 * Hk * Sk + d_inner
    if p + 'attn_qkv_gate.weight' in W:
        m = a @ W[p + 'attn_qkv_gate.weight'].T
        x, z = m[:, :C], m[:, C:]
    else:
        x = a @ W[p + 'attn_qkv.weight'].T
        z = a @ W[p + 'attn_gate.weight'].T
    if p + 'ssm_beta_alpha.weight' in W:
        ba = a @ W[p + 'ssm_beta_alpha.weight'].T
        beta, alpha = ba[:, :Hv], ba[:, Hv:]
    else:
        beta, alpha = a @ W[p + 'ssm_beta.weight'].T, a @ W[p + 'ssm_alpha.weight'].T
    beta = sigmoid(beta)
    g = softplus(alpha + W[p + 'ssm_dt.bias']) * W[p + 'ssm_a']
    w = W[p + 'ssm_conv1d.weight']  # (C, K_c)
    Kc = w.shape[1]
    xp = np.concatenate([np.zeros((Kc - 1, C)), x], 0)
    y = silu(np.stack([(xp[t:t + Kc].T * w).sum(1) for t in range(T)]))

    def l2(t):
        return t / np.sqrt((t * t).sum(-1, keepdims=True) + eps)

    q = l2(y[:, :Hk * Sk].reshape(T, Hk, Sk))
    k = l2(y[:, Hk * Sk:2 * Hk * Sk].reshape(T, Hk, Sk))
    v = y[:, 2 * Hk * Sk:].reshape(T, Hv, Sv)
    o = np.zeros((T, Hv, Sv))
    for h in range(Hv):
        kh = h % Hk  # value head h reads query and key head h mod H_k
        S = np.zeros((Sk, Sv))  # S[j, i]: key component j, value component i
        for t in range(T):
            S = S * np.exp(g[t, h])
            dlt = (v[t, h] - S.T @ k[t, kh]) * beta[t, h]
            S = S + np.outer(k[t, kh], dlt)
            o[t, h] = S.T @ q[t, kh] / np.sqrt(Sv)
    o = rms_norm(o, W[p + 'ssm_norm.weight'], eps) * silu(z.reshape(T, Hv, Sv))
    return o.reshape(T, Hv * Sv) @ W[p + 'ssm_out.weight'].T


def trunk(W, toks, recurrent, H, G, d, Sk, Hk, Hv, d_inner, eps, n_rot, base, sections):
    """The trunk's normalised hidden states (T, n_embd); recurrent flags the delta-net layers."""
    cur = W['token_embd.weight'][toks]
    for il, recr in enumerate(recurrent):
        p = 'blk.%d.' % il
        a = rms_norm(cur, W[p + 'attn_norm.weight'], eps)
        if recr:
            m = delta_net(W, p, a, Sk, Hk, Hv, d_inner, eps)
        else:
            m = gated_attention(W, p, a, H, G, d, eps, n_rot, base, sections)
        r = m + cur
        f = rms_norm(r, W[p + 'post_attention_norm.weight'], eps)
        f = (silu(f @ W[p + 'ffn_gate.weight'].T) * (f @ W[p + 'ffn_up.weight'].T)) @ W[p + 'ffn_down.weight'].T
        cur = f + r
    return rms_norm(cur, W['output_norm.weight'], eps)


def softmax(x):
    e = np.exp(x - x.max(-1, keepdims=True))
    return e / e.sum(-1, keepdims=True)


def gelu_erf(x):
    return 0.5 * x * (1.0 + erf(x / np.sqrt(2.0)))


def l2(x):
    return x / np.maximum(np.sqrt((x * x).sum(-1, keepdims=True)), 1e-12)


def spans(groups):
    # runs of equal group: 1-3 questions (type g - 1), 4 options of the latest question
    qs, os = [], []
    i = 0
    while i < len(groups):
        j = i
        while j < len(groups) and groups[j] == groups[i]:
            j += 1
        g = groups[i]
        if 1 <= g <= 3:
            qs.append((g - 1, i, j))
        elif g == 4:
            os.append((len(qs) - 1, i, j))
        i = j
    return qs, os


def head(W, n, toks, groups, R, B, H, out_w, eps=1e-5):
    """Scores (T,) of the request marked by groups on the trunk states n (T, E)."""
    T = n.shape[0]
    Q, O = T // 2 + 1, max(T - 1, 1)
    qs_, os_ = spans(groups)
    nq = len(qs_)
    qs_ += [(0, 0, 0)] * (Q - nq)
    os_ += [(nq, 0, 0)] * (O - len(os_))
    qw, ow = np.zeros((Q, T)), np.zeros((O, T))
    for q, (_, b, e) in enumerate(qs_):
        qw[q, b:e] = 1.0 / (e - b) if e > b else 0.0
    for o, (_, b, e) in enumerate(os_):
        ow[o, b:e] = 1.0 / (e - b) if e > b else 0.0
    qt = np.array([t for t, _, _ in qs_])
    oq = np.array([q for q, _, _ in os_])
    om = np.full((Q, O), -np.inf)
    om[oq, np.arange(O)] = 0.0
    om[nq:, :] = 0.0
    qm = np.zeros((Q, Q))
    qm[:, nq:] = -np.inf

    def ln(x, name):
        return layer_norm(x, W[name + '.weight'], W[name + '.bias'], eps)

    def lin(x, name):
        return x @ W[name + '.weight'].T + W[name + '.bias']

    def att(x, kv, p, mask):
        D = x.shape[1]
        dh = D // H
        q = lin(x, p + 'q').reshape(-1, H, dh)
        k = lin(kv, p + 'k').reshape(-1, H, dh)
        v = lin(kv, p + 'v').reshape(-1, H, dh)
        out = np.zeros((x.shape[0], H, dh))
        for h in range(H):
            s = q[:, h] @ k[:, h].T / np.sqrt(dh)
            if mask is not None:
                s = s + mask
            out[:, h] = softmax(s) @ v[:, h]
        return lin(out.reshape(x.shape[0], D), p + 'o')

    def ffn(x, p):
        return lin(gelu_erf(lin(ln(x, p + 'ffn_norm'), p + 'ffn_up')), p + 'ffn_down')

    h = ln(n, 'decision.hidden_norm')
    mem = h @ W['decision.proj_memory.weight'].T
    g = h[-1]
    qs = qw @ h
    oc = ow @ h
    ol = ow @ out_w[toks]
    x = oc @ W['decision.proj_option_context.weight'].T + ol @ W['decision.proj_option_lexical.weight'].T
    x = x + (qs @ W['decision.proj_option_question.weight'].T)[oq]
    for b in range(R):
        p = 'dec.blk.%d.' % b
        x = x + att(ln(x, p + 'cross_attn_norm'), ln(mem, p + 'cross_attn_norm_kv'), p + 'cross_attn_', None)
        x = x + ffn(x, p)
    D = x.shape[1]
    qv = qs @ W['decision.proj_question.weight'].T
    A = softmax(qv @ x.T / np.sqrt(D) + om)  # (Q, O)
    y = A @ x
    f = qv + ln(y, 'decision.option_summary_norm') + g @ W['decision.proj_global.weight'].T
    f = f + W['token_types.weight'][qt]
    for b in range(R, R + B):
        p = 'dec.blk.%d.' % b
        fn = ln(f, p + 'attn_norm')
        f = f + att(fn, fn, p + 'attn_', qm)
        f = f + att(ln(f, p + 'cross_attn_norm'), mem, p + 'cross_attn_', None)
        f = f + ffn(f, p)
    fields = ln(f, 'decision.field_norm')
    c_lex = (l2(ol) * l2(qs + g)[oq]).sum(-1)
    on = ln(x, 'decision.option_norm')
    fo = fields[oq]
    c_field = (l2(fo) * l2(on)).sum(-1)
    z = np.concatenate([fo, on, fo * on, np.abs(fo - on)], -1)
    c_mlp = lin(gelu_erf(lin(z, 'decision.scorer')), 'decision.scorer_out')[:, 0]
    s = W['decision.scales']
    score = s[0] * c_lex + s[2] * (s[1] * c_field + c_mlp)
    out = np.zeros(T)
    out[:O] = score
    return out


def scores(W, toks, groups, trunk_args, R, B, H, ln_eps):
    """The scores (T,) of a request from its token ids: trunk, then head."""
    n = trunk(W, toks, **trunk_args)
    out_w = W['output.weight'] if 'output.weight' in W else W['token_embd.weight']
    return head(W, n, toks, groups, R, B, H, out_w, ln_eps)
