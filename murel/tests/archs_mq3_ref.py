# NumPy forward passes of the Nemotron-H hybrids (main and next-token graphs)
# and of the ModernBERT encoder with its decision head, written from their
# definitions in float64. Weights come as a dict of arrays in NumPy order
# (outermost first): a matrix stored [in, out] is W[out, in].
import numpy as np
from scipy.special import erf

from archs_ref import layer_norm, rms_norm, rope
from archs_di_ref import mamba2, sigmoid, softmax


def relu2(x):
    return np.maximum(x, 0.0) ** 2


def gelu_erf(x):
    return 0.5 * x * (1.0 + erf(x / np.sqrt(2.0)))


def gelu_tanh(x):
    return 0.5 * x * (1.0 + np.tanh(np.sqrt(2.0 / np.pi) * (x + 0.044715 * x ** 3)))


def lin(W, name, x):
    # the weight, plus its bias when the file has one
    y = x @ W[name + '.weight'].T
    b = W.get(name + '.bias')
    return y if b is None else y + b


def attend(q, k, v, scale, visible):
    # q (T, H, D), k/v (T, G, D); query head h reads KV head h // (H / G);
    # visible[i, j]: query i sees key j
    T, H, _ = q.shape
    G = k.shape[1]
    out = np.zeros((T, H, v.shape[2]))
    for h in range(H):
        g = h // (H // G)
        s = np.where(visible, q[:, h] @ k[:, g].T * scale, -np.inf)
        out[:, h] = softmax(s) @ v[:, g]
    return out.reshape(T, -1)


def causal(T):
    return np.tril(np.ones((T, T), dtype=bool))


# ---- Nemotron-H ----

def nemotron_experts(W, p, router_in, x, k, norm_w, scale):
    """Sigmoid router over router_in; the top k of probability + selection bias
    are chosen and mixed with their unbiased probabilities; squared-ReLU
    experts without gate read x."""
    probs = sigmoid(router_in @ W[p + 'ffn_gate_inp.weight'].T)
    choose = probs + W[p + 'exp_probs_b.bias']
    sel = np.argsort(-choose, axis=-1, kind='stable')[:, :k]
    w = np.take_along_axis(probs, sel, -1)
    if norm_w:
        w = w / np.maximum(w.sum(-1, keepdims=True), 2.0 ** -14)
    if scale not in (0.0, 1.0):
        w = w * scale
    up, down = W[p + 'ffn_up_exps.weight'], W[p + 'ffn_down_exps.weight']  # (E, F, n), (E, n, F)
    y = np.zeros((x.shape[0], down.shape[1]))
    for t in range(x.shape[0]):
        for j in range(k):
            e = sel[t, j]
            y[t] += w[t, j] * (down[e] @ relu2(up[e] @ x[t]))
    return y


def nemotron_moe_block(W, p, cur, k, norm_w, scale):
    # the router and the shared expert read the full-width input, the experts its latent projection
    x = cur @ W[p + 'ffn_latent_down.weight'].T if p + 'ffn_latent_down.weight' in W else cur
    y = nemotron_experts(W, p, cur, x, k, norm_w, scale)
    if p + 'ffn_latent_up.weight' in W:
        y = y @ W[p + 'ffn_latent_up.weight'].T
    return y + lin(W, p + 'ffn_down_shexp', relu2(lin(W, p + 'ffn_up_shexp', cur)))


def nemotron_attention(W, p, h, H, G):
    T = h.shape[0]
    q, kk, v = lin(W, p + 'attn_q', h), lin(W, p + 'attn_k', h), lin(W, p + 'attn_v', h)
    D = q.shape[1] // H
    a = attend(q.reshape(T, H, D), kk.reshape(T, G, D), v.reshape(T, G, D), 1.0 / np.sqrt(D), causal(T))
    return lin(W, p + 'attn_output', a)


def head_of(W):
    return W.get('output.weight', W['token_embd.weight'])


def nemotron_h(W, toks, kinds, H, G, eps, ssm, k=0, norm_w=False, scale=0.0):
    """kinds[il]: 'm' Mamba-2 (ssm = d_conv, d_inner, d_state, heads, groups),
    'a' attention without rotation, 'f' feed-forward (experts when the layer
    has a router). Returns the logits (T, V) and the hidden state after the
    output norm (T, n_embd)."""
    x = W['token_embd.weight'][toks]
    for il, kind in enumerate(kinds):
        p = 'blk.%d.' % il
        h = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        if kind == 'm':
            cur = mamba2(h, W, p, *ssm, eps)
        elif kind == 'a':
            cur = nemotron_attention(W, p, h, H, G)
        elif p + 'ffn_gate_inp.weight' in W:
            cur = nemotron_moe_block(W, p, h, k, norm_w, scale)
        else:
            cur = lin(W, p + 'ffn_down', relu2(lin(W, p + 'ffn_up', h)))
        x = x + cur
    h = rms_norm(x, W['output_norm.weight'], eps)
    return h @ head_of(W).T, h


def nemotron_mtp(W, toks, hs, il, H, G, rms_eps, ln_eps, k, norm_w=False, scale=0.0):
    """The next-token block il over the tokens and the hidden rows hs (T, n_embd)
    they continue from; returns the logits (T, V) and the handed-on state."""
    p = 'blk.%d.' % il
    table = W.get(p + 'nextn.embed_tokens.weight', W['token_embd.weight'])
    en = rms_norm(table[toks], W[p + 'nextn.enorm.weight'], rms_eps)
    hn = rms_norm(hs, W[p + 'nextn.hnorm.weight'], rms_eps)
    x = np.concatenate([en, hn], -1) @ W[p + 'nextn.eh_proj.weight'].T
    b = nemotron_attention(W, p, rms_norm(x, W[p + 'attn_norm.weight'], rms_eps), H, G) + x
    c = rms_norm(b, W[p + 'post_attention_norm.weight'], rms_eps)
    i = nemotron_moe_block(W, p, c, k, norm_w, scale) + b
    kn = layer_norm(i, W[p + 'nextn.shared_head_norm.weight'], None, ln_eps)
    return kn @ W.get(p + 'nextn.shared_head_head.weight', head_of(W)).T, kn


# ---- ModernBERT ----

GATED = {
    'gelu_erf': gelu_erf,
    'gelu_tanh': gelu_tanh,
    'silu': lambda x: x / (1.0 + np.exp(-x)),
}


def modern_bert(W, toks, L, H, eps, n_decision=0, act='gelu_erf', base=10000.0, base_swa=10000.0, window=0,
                swa=None):
    """Encoder rows (T, n_embd) after the output norm; with n_decision trailing
    decision blocks the scores (T, 3 * n_labels), question type 0 first.
    Every token sees the whole sequence, within the symmetric window on the
    layers il where swa[il] holds."""
    x = W['token_embd.weight'][toks]
    T = len(toks)
    pos = np.arange(T, dtype=np.float64)
    d = pos[:, None] - pos[None, :]
    seen = np.ones((T, T), dtype=bool)
    near = np.abs(d) <= window // 2
    cur = layer_norm(x, W['token_embd_norm.weight'], None, eps)
    n_enc = L - n_decision
    for il in range(n_enc):
        p = 'blk.%d.' % il
        h = layer_norm(cur, W[p + 'attn_norm.weight'], None, eps) if p + 'attn_norm.weight' in W else cur
        q, kk, v = np.split(h @ W[p + 'attn_qkv.weight'].T, 3, axis=-1)
        D = q.shape[1] // H
        windowed = bool(swa and swa[il])
        b = base_swa if windowed else base
        q = rope(q.reshape(T, H, D), pos, D, b, True)
        kk = rope(kk.reshape(T, H, D), pos, D, b, True)
        a = attend(q, kk, v.reshape(T, H, D), 1.0 / np.sqrt(D), seen & near if windowed else seen)
        ffn_inp = a @ W[p + 'attn_output.weight'].T + cur
        u = layer_norm(ffn_inp, W[p + 'ffn_norm.weight'], None, eps) @ W[p + 'ffn_up.weight'].T
        n_ff = u.shape[1] // 2
        g = GATED[act](u[:, :n_ff]) * u[:, n_ff:]
        cur = g @ W[p + 'ffn_down.weight'].T + ffn_inp
    enc = layer_norm(cur, W['output_norm.weight'], None, eps)
    if n_decision == 0:
        return enc
    scores = []
    for qt in range(3):
        s = enc + W['token_types.weight'][qt]
        for il in range(n_enc, L):
            p = 'blk.%d.' % il
            h = layer_norm(s, W[p + 'attn_norm.weight'], W[p + 'attn_norm.bias'], eps)
            q, kk, v = np.split(lin(W, p + 'attn_qkv', h), 3, axis=-1)
            D = q.shape[1] // H
            a = attend(q.reshape(T, H, D), kk.reshape(T, H, D), v.reshape(T, H, D), 1.0 / np.sqrt(D), seen)
            ffn_inp = lin(W, p + 'attn_output', a) + s
            h = layer_norm(ffn_inp, W[p + 'ffn_norm.weight'], W[p + 'ffn_norm.bias'], eps)
            s = lin(W, p + 'ffn_down', np.maximum(lin(W, p + 'ffn_up', h), 0.0)) + ffn_inp
        h = layer_norm(s, W['cls.norm.weight'], W['cls.norm.bias'], eps)
        scores.append(lin(W, 'cls.output', gelu_erf(lin(W, 'cls', h))))
    return np.concatenate(scores, -1)


def classifier(W, enc, eps, act='gelu_erf', pool='mean'):
    """The ranking head over one sequence's encoder rows: the mean row (or the
    first), the dense layer and its activation, the layer norm with the
    classifier norm's weight, the label scores (n_labels,)."""
    x = enc.mean(0) if pool == 'mean' else enc[0]
    h = lin(W, 'cls', x)
    h = {'gelu_erf': gelu_erf, 'tanh': np.tanh}[act](h)
    h = layer_norm(h, W['cls.norm.weight'], None, eps)
    return lin(W, 'cls.output', h)
