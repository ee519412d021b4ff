"""NumPy transcription of the diffusion transformer's layers, text encoder
and generation graph, over the raw weights that tiny_dit.h writes.

Arrays are token-major: an activation of width W over T tokens is (T, W).
A stored matrix with dimensions [in, out] is read as (out, in)."""

import numpy as np


def load(dirname):
    W = {}
    for line in open(dirname + "manifest.txt"):
        parts = line.split()
        name, ne = parts[0], [int(x) for x in parts[1:]]
        a = np.fromfile(dirname + name + ".f32", dtype=np.float32).astype(np.float64)
        W[name] = a.reshape(ne[3], ne[2], ne[1], ne[0]).squeeze(axis=(0, 1))
    return W


def vec(W, name):
    return W[name].reshape(-1)


def rms(x, w, eps):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * w


def silu(x):
    return x / (1.0 + np.exp(-x))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def softplus(x):
    return np.log1p(np.exp(x))


def rope_neox(x, pos, rd, theta):
    # x: (T, heads, D)
    out = x.copy()
    half = rd // 2
    j = np.arange(half)
    ang = pos[:, None].astype(np.float64) * theta ** (-2.0 * j / rd)  # (T, half)
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    a, b = x[:, :, :half], x[:, :, half:rd]
    out[:, :, :half] = a * c - b * s
    out[:, :, half:rd] = a * s + b * c
    return out


def attend(q, k, v, mask):
    # q (T, Hq, D), k/v (S, Hkv, D), mask (T, S) or None
    T, Hq, D = q.shape
    Hkv = k.shape[1]
    out = np.zeros((T, Hq, v.shape[2]))
    for h in range(Hq):
        kh = h // (Hq // Hkv)
        s = q[:, h, :] @ k[:, kh, :].T / np.sqrt(D)
        if mask is not None:
            s = s + mask
        s = s - s.max(axis=1, keepdims=True)
        p = np.exp(s)
        p /= p.sum(axis=1, keepdims=True)
        out[:, h, :] = p @ v[:, kh, :]
    return out


def attention(W, c, p, h, pos, mask):
    D, Hq, Hkv = c["D"], c["Hq"], c["Hkv"]
    T = h.shape[0]
    qg = (h @ W[p + "attn.q"].T).reshape(T, Hq, 2 * D)
    q, gate = qg[:, :, :D], qg[:, :, D:]
    k = (h @ W[p + "attn.k"].T).reshape(T, Hkv, D)
    v = (h @ W[p + "attn.v"].T).reshape(T, Hkv, D)
    q = rms(q, vec(W, p + "attn.q_norm"), c["eps"])
    k = rms(k, vec(W, p + "attn.k_norm"), c["eps"])
    q = rope_neox(q, pos, c["rd"], c["theta"])
    k = rope_neox(k, pos, c["rd"], c["theta"])
    a = attend(q, k, v, mask).reshape(T, Hq * D)
    a = a * sigmoid(gate.reshape(T, Hq * D))
    return a @ W[p + "attn.o"].T, q.reshape(T, Hq * D)


def gdn(W, c, p, h):
    H, dk, K = c["H"], c["dk"], c["K"]
    T = h.shape[0]
    x = h @ W[p + "gdn.qkv"].T
    C = x.shape[1]
    xp = np.concatenate([np.zeros((K - 1, C)), x])
    conv = W[p + "gdn.conv"].reshape(K, C)
    cc = sum(xp[i:i + T] * conv[i] for i in range(K))
    s = silu(cc)
    s3 = s.reshape(T, C // dk, dk)
    n = s3 / np.sqrt(np.sum(s3 * s3, axis=-1, keepdims=True) + 1e-6)
    q, k, v = n[:, :H], n[:, H:2 * H], s3[:, 2 * H:3 * H]
    g = softplus(h @ W[p + "gdn.a"].T + vec(W, p + "gdn.dt_bias")) * vec(W, p + "gdn.decay")
    beta = sigmoid(h @ W[p + "gdn.b"].T)
    o = np.zeros((T, H, dk))
    for hh in range(H):
        S = np.zeros((dk, dk))
        for t in range(T):
            S = S * np.exp(g[t, hh])
            delta = (v[t, hh] - S @ k[t, hh]) * beta[t, hh]
            S = S + np.outer(delta, k[t, hh])
            o[t, hh] = S @ q[t, hh] / np.sqrt(dk)
    o = rms(o, vec(W, p + "gdn.norm"), c["eps"])
    z = silu((h @ W[p + "gdn.z"].T).reshape(T, H, dk))
    o = (o * z).reshape(T, H * dk)
    return o @ W[p + "gdn.out"].T, s[:, :H * dk]


def refiner(W, p, o, slot, dim, n_prefix):
    R = o.shape[0] - n_prefix
    if R <= 0:
        return o
    Wd = o.shape[1]
    heads = Wd // dim
    key = W[p + "refiner_key"].astype(np.float16).astype(np.float64)    # (16, heads*dim)
    val = W[p + "refiner_value"].astype(np.float16).astype(np.float64)
    Q = slot[n_prefix:].reshape(R, heads, dim)
    kk = key.reshape(16, heads, dim)
    vv = val.reshape(16, heads, dim)
    A = attend(Q, kk, vv, None).reshape(R, Wd) * vec(W, p + "refiner_scale")[0]
    o = o.copy()
    o[n_prefix:] += A
    return o


def layer(W, c, p, x, pos, mask, reverse, n_prefix, retry=False):
    h = rms(x, vec(W, p + "norm1"), c["eps"])
    has_refiner = (p + "refiner_key") in W
    if (p + "attn.q") in W:
        o, slot = attention(W, c, p, h, pos, mask)
        dim = c["D"]
    else:
        if reverse:
            o, slot = gdn(W, c, p, h[::-1])
            o, slot = o[::-1], slot[::-1]
        else:
            o, slot = gdn(W, c, p, h)
        dim = c["dk"]
    if has_refiner:
        o = refiner(W, p, o, slot, dim, n_prefix)
    x = x + o
    h2 = rms(x, vec(W, p + "norm2"), c["eps"])
    m = silu(h2 @ W[p + "mlp.gate"].T) * (h2 @ W[p + "mlp.up"].T)
    return x + m @ W[p + "mlp.down"].T


def stack(W, c, prefixes, x, pos, mask, reverse, n_prefix, norm):
    for i, p in enumerate(prefixes):
        x = layer(W, c, p, x, pos, mask, reverse and (i % 2 == 1), n_prefix)
    return rms(x, vec(W, norm), c["eps"])


def causal(n):
    m = np.zeros((n, n))
    m[np.triu_indices(n, 1)] = -np.inf
    return m


def encode_text(W, c, name, layers, tokens):
    x = W[name + ".embed"][np.asarray(tokens)]
    prefixes = ["%s.layer.%d." % (name, i) for i in range(layers)]
    n = len(tokens)
    return stack(W, c, prefixes, x, np.arange(n), causal(n), False, 0, name + ".norm")


def time_features(n_t, t):
    half = n_t // 2
    k = np.arange(half, dtype=np.float32)
    m = np.exp((k * -np.log(np.float32(10000.0))) / np.float32(half)).astype(np.float32)
    t = np.float32(t)
    return np.concatenate([np.cos(m * t), np.sin(m * t)]).astype(np.float64)


def evaluate(W, c, layers, prompt, lyric, x, static, mask, positions, codes, t):
    """One model evaluation: x and static (F, 128), integer lists of F, encodings (a, p) and (b, l)."""
    lin = lambda name, v: v @ W[name + ".weight"].T + vec(W, name + ".bias")
    tgt = lin("target_proj", x)
    st = lin("src_proj", static)
    st = np.concatenate([st, W["mask_embed"][np.asarray(mask)], W["time_embed"][np.asarray(positions)]], axis=1)
    fr = tgt @ W["proj_in.target"].T + st @ W["proj_in.static"].T + vec(W, "proj_in.bias")
    fr = fr + W["velotune_token_embed"][np.asarray(codes)] @ W["velotune_token_proj"].T
    pr = lin("prompt_proj", prompt)
    ly = lin("lyric_proj", lyric)
    nv = vec(W, "null_vocal")[None, :]
    n_t = W["t_embed.mlp.0.weight"].shape[1]
    te = silu(lin("t_embed.mlp.0", time_features(n_t, t)[None, :]))
    te = lin("t_embed.mlp.2", te)
    seq = np.concatenate([pr, ly, nv, te, fr])
    N = seq.shape[0]
    prefix = pr.shape[0] + ly.shape[0] + 2
    prefixes = ["backbone.layer.%d." % i for i in range(layers)]
    out = stack(W, c, prefixes, seq, np.arange(N), None, True, prefix, "backbone.norm")
    y = lin("proj_out", out[prefix:])
    return lin("flow_head", y)


def close(got, want, tol):
    err = np.max(np.abs(got - want) / (1.0 + np.abs(want)))
    if not err < tol:
        raise AssertionError("max error %g (tolerance %g)" % (err, tol))
