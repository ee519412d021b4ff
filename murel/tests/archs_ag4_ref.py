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
