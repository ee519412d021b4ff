"""NumPy forward passes of the recurrent and hybrid decoders arwkv7 and
granitehybrid. Weights come as W = {tensor name: array in NumPy order}; every
function returns the logits (T, V)."""
import numpy as np

from archs_ref import rms_norm, silu
from archs_rs_ref import rwkv7_time_mix, shifted


def swiglu(W, p, x):
    return (silu(x @ W[p + 'ffn_gate.weight'].T) * (x @ W[p + 'ffn_up.weight'].T)) @ W[p + 'ffn_down.weight'].T


def arwkv7(W, toks, n_layer, hs, eps):
    x = W['token_embd.weight'][toks]
    v_first = None
    for il in range(n_layer):
        p = 'blk.%d.' % il
        att = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        tm, v_first = rwkv7_time_mix(W, p, att, shifted(att), hs, v_first)
        ffn_inp = tm + x
        x = swiglu(W, p, rms_norm(ffn_inp, W[p + 'ffn_norm.weight'], eps)) + ffn_inp
    return rms_norm(x, W['output_norm.weight'], eps) @ W['output.weight'].T


def granite_hybrid(W, toks, H, kv_heads, eps, ssm, scales, k_used=2, rope_on=True, base=10000.0):
    """kv_heads[il] 0: a Mamba-2 layer; else attention with RoPE (rope_on).
    ssm = (d_conv, d_inner, d_state, n_head, n_group); scales = (embedding,
    residual, attention, logit), 0 for unset. Experts: soft-max, normalised."""
    from archs_ref import rope
    from archs_di_ref import mamba2
    from archs_rs_ref import attend_causal, experts
    s_embd, s_res, s_attn, s_logit = scales
    x = W['token_embd.weight'][toks] * (s_embd or 1.0)
    T, E = x.shape
    pos = np.arange(T, dtype=np.float64)
    for il, g in enumerate(kv_heads):
        p = 'blk.%d.' % il
        h = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        if g == 0:
            cur = mamba2(h, W, p, *ssm, eps)
        else:
            q = h @ W[p + 'attn_q.weight'].T
            D = q.shape[1] // H
            q = q.reshape(T, H, D)
            k = (h @ W[p + 'attn_k.weight'].T).reshape(T, g, D)
            v = (h @ W[p + 'attn_v.weight'].T).reshape(T, g, D)
            if rope_on:
                q, k = rope(q, pos, D, base, False), rope(k, pos, D, base, False)
            cur = attend_causal(q, k, v, s_attn or 1.0 / np.sqrt(D)) @ W[p + 'attn_output.weight'].T
            if p + 'attn_output.bias' in W:
                cur = cur + W[p + 'attn_output.bias']
        ffn_inp = cur * (s_res or 1.0) + x
        f = rms_norm(ffn_inp, W[p + 'ffn_norm.weight'], eps)
        if p + 'ffn_gate_inp.weight' in W:
            out = experts(f, W, p, k_used, norm_w=True)
            if p + 'ffn_gate_shexp.weight' in W:
                out = out + (silu(f @ W[p + 'ffn_gate_shexp.weight'].T) * (f @ W[p + 'ffn_up_shexp.weight'].T)) \
                    @ W[p + 'ffn_down_shexp.weight'].T
        else:
            def lin(name, y):
                return y @ W[p + name + '.weight'].T + W.get(p + name + '.bias', 0.0)
            out = lin('ffn_down', silu(lin('ffn_gate', f)) * lin('ffn_up', f))
        x = out * (s_res or 1.0) + ffn_inp
    head = W.get('output.weight', W['token_embd.weight'])
    y = rms_norm(x, W['output_norm.weight'], eps) @ head.T
    return y / s_logit if s_logit else y
