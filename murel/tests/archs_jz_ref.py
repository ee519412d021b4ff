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
