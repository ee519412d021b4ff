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
