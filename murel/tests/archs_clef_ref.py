# NumPy decision head of the clef model written from its definition in
# float64, applied to the trunk's normalised hidden states. Weights come as a
# dict of arrays in NumPy order (a matrix stored [in, out] is W[out, in]).
import numpy as np
from scipy.special import erf

from archs_ref import layer_norm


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
