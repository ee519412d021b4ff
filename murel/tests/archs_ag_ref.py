# NumPy forward passes of the classic and dense decoders, the encoder, the
# parallel-block and the gated-attention families from A to G, written from
# their definitions in float64. Weights come as a dict keyed by file tensor
# name, each array in NumPy order (a weight {a, b} is (b, a)).
import numpy as np

from archs_ref import nomic_bert as encoder  # noqa: F401  (the post-norm encoders)
from archs_ref import attention, gelu, layer_norm, rope


def gptneox(W, toks, n_layer, H, G, D, eps, base, parallel, n_rot=None):
    """Layer norms with biases, a fused biased QKV (queries, keys, values),
    rotary Q and K of the two halves over the first n_rot dimensions, a GELU
    block; parallel: the layer output is x + attn(ln1(x)) + ffn(ln2(x)), else
    the block reads x + attn(ln1(x)). Returns every token's logits."""
    T = len(toks)
    pos = np.arange(T, dtype=np.float64)
    n_rot = D if n_rot is None else n_rot
    x = W['token_embd.weight'][toks]
    for il in range(n_layer):
        p = 'blk.%d.' % il

        def lin(h, name):
            return h @ W[p + name + '.weight'].T + W[p + name + '.bias']

        h = layer_norm(x, W[p + 'attn_norm.weight'], W[p + 'attn_norm.bias'], eps)
        qkv = lin(h, 'attn_qkv')
        q = rope(qkv[:, :H * D].reshape(T, H, D), pos, n_rot, base, True)
        k = rope(qkv[:, H * D:(H + G) * D].reshape(T, G, D), pos, n_rot, base, True)
        v = qkv[:, (H + G) * D:].reshape(T, G, D)
        a = lin(attention(q, k, v, True), 'attn_output')
        f_in = x if parallel else x + a
        h = layer_norm(f_in, W[p + 'ffn_norm.weight'], W[p + 'ffn_norm.bias'], eps)
        x = f_in + lin(gelu(lin(h, 'ffn_up')), 'ffn_down') + (a if parallel else 0)
    h = layer_norm(x, W['output_norm.weight'], W['output_norm.bias'], eps)
    return h @ W['output.weight'].T
