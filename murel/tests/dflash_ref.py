#!/usr/bin/python3
# NumPy forward pass of the block drafters of a tiny model file, written from
# their description: the injection of target rows into the draft cache, the
# draft layer stack over blocks, the output head and the variant's extras
# (Markov head with its sampling walk, block convolutions and the selector
# lattice, the lattice scorer). Reads <dir>/config.json and one raw file per
# tensor; writes logits.f8 [tokens, vocab] and nextn.f8 [tokens, n_embd].
import json
import sys

import numpy as np

d = sys.argv[1]
cfg = json.load(open(d + "/config.json"))
T = {}
for name, ne in cfg["shapes"].items():
    raw = np.fromfile(d + "/" + name + ".bin", dtype=np.int64 if name == "d2t" else np.float32)
    a = raw.astype(np.int64 if name == "d2t" else np.float64)
    T[name] = a.reshape(ne[::-1]) if len(ne) > 1 else a


def t(name):
    return T.get(name)


eps = cfg["eps"]
n_embd, H, Hkv, hd = cfg["n_embd"], cfg["n_head"], cfg["n_head_kv"], cfg["head"]
n_layer, n_vocab = cfg["n_layer"], cfg["n_vocab"]
B = cfg["block_size"]


def rms(x, w=None, e=eps):
    y = x / np.sqrt((x * x).mean(-1, keepdims=True) + e)
    return y * w if w is not None else y


def rope(x, pos):
    n_rot = cfg["n_rot"]
    half = n_rot // 2
    inv = cfg["freq_base"] ** (-np.arange(half) * 2.0 / n_rot)
    ang = np.asarray(pos, dtype=np.float64)[:, None] * inv[None, :]
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    x = x.copy()
    a, b = x[..., :half].copy(), x[..., half:n_rot].copy()
    x[..., :half] = a * c - b * s
    x[..., half:n_rot] = a * s + b * c
    return x


def silu(x):
    return x / (1.0 + np.exp(-x))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def softmax(x):
    e = np.exp(x - x.max())
    return e / e.sum()


def blk(i, name):
    return t("blk.%d.%s" % (i, name))


def scaled(x, name):
    s = t(name + ".scale")
    return x * s[0] if s is not None else x


# ---- encoder: the projected target features of the first context's rows ----
if not cfg["blocks"]:
    seq = cfg["contexts"][0]
    rows = np.array(seq["rows"], dtype=np.float64).reshape(len(seq["pos"]), -1)
    rms(scaled(rows @ t("fc.weight").T, "fc"), t("enc.output_norm.weight")).tofile(d + "/nextn.f8")
    np.zeros(0).tofile(d + "/logits.f8")
    sys.exit(0)

# ---- injection: keys and values of every context position, per sequence ----
cache = []  # per sequence: list over layers of (k [n, Hkv, hd], v, pos)
nextn_inject = None
for seq in cfg["contexts"]:
    rows = np.array(seq["rows"], dtype=np.float64).reshape(len(seq["pos"]), -1)
    pos = seq["pos"]
    layers = []
    if t("fc.weight") is not None:
        f = rms(scaled(rows @ t("fc.weight").T, "fc"), t("enc.output_norm.weight"))
        for il in range(n_layer):
            k = f @ blk(il, "attn_k.weight").T
            v = f @ blk(il, "attn_v.weight").T if blk(il, "attn_v.weight") is not None else k.copy()
            k = rms(k.reshape(-1, Hkv, hd), blk(il, "attn_k_norm.weight"))
            v = v.reshape(-1, Hkv, hd)
            if blk(il, "attn_v.weight") is None:
                v = rms(v)
            layers.append((rope(k, pos), v, list(pos)))
    else:
        c = rows.reshape(len(pos), -1, n_embd)  # [n, taps, n_embd]
        for il in range(n_layer):
            tt = rms(np.einsum("t,ntc->nc", blk(il, "ctx_mix.weight"), c), blk(il, "ctx_norm.weight"))
            k = rms((tt @ blk(il, "attn_k_ctx.weight").T).reshape(-1, Hkv, hd), blk(il, "attn_k_ctx_norm.weight"))
            v = (tt @ blk(il, "attn_v_ctx.weight").T).reshape(-1, Hkv, hd)
            layers.append((rope(k, pos), v, list(pos)))
    cache.append(layers)

# ---- draft pass ----
blocks = cfg["blocks"]
L = len(blocks[0]["tokens"])
nb = len(blocks)
tokens = np.concatenate([np.array(b["tokens"]) for b in blocks])
pos_all = np.concatenate([np.array(b["pos"]) for b in blocks])
seq_of = np.repeat(np.arange(nb), L)
n_tok = len(tokens)
tok_embd = t("token_embd.weight")

if t("mask_embd.weight") is not None and L <= B:
    x = np.zeros((n_tok, n_embd))
    for b in range(nb):
        a = tok_embd[tokens[b * L]]
        if t("token_embd_norm.weight") is not None:
            a = rms(a, t("token_embd_norm.weight"))
        x[b * L] = a
        for p in range(1, L):
            x[b * L + p] = t("mask_embd.weight")[p - 1]
else:
    x = tok_embd[tokens].copy()
    if t("token_embd_norm.weight") is not None and t("mask_embd.weight") is None:
        x = rms(x, t("token_embd_norm.weight"))
if cfg.get("embedding_scale", 0.0):
    x = x * cfg["embedding_scale"]

K_conv, C_conv = cfg.get("conv_kernel", 0), cfg.get("conv_group", 0)


def conv(xx, dyn, base, side):
    G = n_embd // C_conv
    dyn4 = dyn.reshape(n_tok, 2, K_conv, G)
    y = np.zeros_like(xx)
    for tk in range(n_tok):
        first = (tk // L) * L
        for i in range(min(L, K_conv)):
            if tk - i < first:
                continue
            w = np.repeat(dyn4[tk, side, i], C_conv) + base[side, i]
            y[tk] += w * xx[tk - i]
    return y


act = cfg.get("act", "silu")
kq_scale = cfg.get("attention_scale", 0.0) or 1.0 / np.sqrt(hd)
for il in range(n_layer):
    h = rms(x, blk(il, "attn_norm.weight"))
    dyn = None
    if blk(il, "attn_conv_proj.weight") is not None:
        dyn = h @ blk(il, "attn_conv_proj.weight").T
        h = conv(h, dyn, blk(il, "attn_conv_base"), 0)
    q = (h @ blk(il, "attn_q.weight").T).reshape(n_tok, H, hd)
    k = (h @ blk(il, "attn_k.weight").T).reshape(n_tok, Hkv, hd)
    has_v = blk(il, "attn_v.weight") is not None
    v = (h @ blk(il, "attn_v.weight").T).reshape(n_tok, Hkv, hd) if has_v else k.copy()
    q = rope(rms(q, blk(il, "attn_q_norm.weight")), pos_all)
    k = rope(rms(k, blk(il, "attn_k_norm.weight")), pos_all)
    if not has_v:
        v = rms(v)
    out = np.zeros((n_tok, H, hd))
    # a window layer of a drafter with mask rows sees what its block's anchor sees
    anchor_mask = cfg.get("block_anchor", False) and cfg.get("swa_layers", [0] * n_layer)[il]
    for tk in range(n_tok):
        s = seq_of[tk]
        ck, cv, cp = cache[s][il]
        at = pos_all[(tk // L) * L] if anchor_mask else pos_all[tk]
        mine = [j for j in range(n_tok) if seq_of[j] == s and pos_all[j] <= at]
        keys = np.concatenate([ck[[i for i, p in enumerate(cp) if p <= at]], k[mine]])
        vals = np.concatenate([cv[[i for i, p in enumerate(cp) if p <= at]], v[mine]])
        for hh in range(H):
            g = hh // (H // Hkv)
            w = softmax(keys[:, g] @ q[tk, hh] * kq_scale)
            out[tk, hh] = w @ vals[:, g]
    a = out.reshape(n_tok, H * hd) @ blk(il, "attn_output.weight").T
    if cfg.get("value_scale", 0.0):
        a = a * cfg["value_scale"]
    if dyn is not None:
        a = conv(a, dyn, blk(il, "attn_conv_base"), 1)
    f_in = a + x
    g = rms(f_in, blk(il, "ffn_norm.weight"))
    dyn2 = None
    if blk(il, "ffn_conv_proj.weight") is not None:
        dyn2 = g @ blk(il, "ffn_conv_proj.weight").T
        g = conv(g, dyn2, blk(il, "ffn_conv_base"), 0)
    gate = g @ blk(il, "ffn_gate.weight").T
    if act == "gelu":
        gate = 0.5 * gate * (1.0 + np.tanh(np.sqrt(2.0 / np.pi) * (gate + 0.044715 * gate ** 3)))
    else:
        gate = silu(gate)
    y = (gate * (g @ blk(il, "ffn_up.weight").T)) @ blk(il, "ffn_down.weight").T
    if dyn2 is not None:
        y = conv(y, dyn2, blk(il, "ffn_conv_base"), 1)
    x = y + f_in
hidden = rms(x, t("output_norm.weight"))

# ---- output head ----
head = t("output.weight")
ws, wlen = cfg.get("window", [0, 0])
d2t = t("d2t")
variant = cfg["variant"]
windowed = wlen > 0 and d2t is None
if windowed:
    logits = scaled(hidden @ head[ws:ws + wlen].T, "output")
else:
    logits = scaled(hidden @ head.T, "output")
    if variant == "dflash2":
        if cfg.get("logit_scale", 0.0):
            logits = logits * cfg["logit_scale"]
        c = cfg.get("softcap", 0.0)
        if c > 0 and not cfg.get("softcap_after", False):
            logits = c * np.tanh(logits / c)
    if d2t is not None:
        full = np.full((n_tok, n_vocab), -np.inf)
        full[:, d2t] = logits
        logits = full


def pad_window(z):
    full = np.full((z.shape[0], n_vocab), -np.inf)
    full[:, ws:ws + wlen] = z
    return full


nextn = np.zeros((n_tok, n_embd))

# ---- Markov head ----
if variant == "dspark":
    state = np.array(cfg["state"]).reshape(n_tok, n_embd) if cfg.get("state") else None
    from_anchor = cfg.get("sample_from_anchor", "true") == "true"
    start = 0 if from_anchor else 1
    W1, W2, W2b = t("markov_w1.weight"), t("markov_w2.weight"), t("markov_w2.bias")
    jp, jb = t("joint_proj.weight"), t("joint_proj.bias")
    cw, cb = t("conf_proj.weight"), t("conf_proj.bias")
    R = W1.shape[1]
    W1n = W1[ws:ws + wlen] if windowed else W1
    if windowed:
        W2 = W2[ws:ws + wlen]
        W2b = W2b[ws:ws + wlen] if W2b is not None else None
    capv = cfg.get("softcap", 0.0) if state is not None else 0.0
    out = logits.copy()
    if L <= B:
        for b in range(nb):
            r0 = b * L
            prev = tokens[r0]
            hs = np.zeros(R)
            inv_t = state[r0 + 1][1] if state is not None and L > 1 else 0.0
            if start == 1 and cw is not None:
                nextn[r0] = sigmoid(logits[r0][0])
            for i in range(start, L):
                e = (W1 if i == start else W1n)[prev]
                if jp is not None:
                    xin = [hs, e, hidden[r0 + i]]
                    if state is not None:
                        xin.append(state[r0])
                    yy = jp @ np.concatenate(xin) + jb
                    gt, cand = sigmoid(yy[:R]), np.tanh(yy[R:2 * R])
                    hs = cand + gt * (hs - cand)
                    e = np.tanh(yy[2 * R:])
                m = scaled(W2 @ e, "markov_w2")
                if W2b is not None:
                    m = m + W2b
                if d2t is not None:
                    mm = np.zeros(n_vocab)
                    mm[d2t] = m
                    m = mm
                z = logits[r0 + i] + m
                if capv > 0:
                    z = capv * np.tanh(z / capv)
                out[r0 + i] = z
                if cw is not None:
                    nextn[r0 + i] = sigmoid(cw @ np.concatenate([hidden[r0 + i], e]) + (cb if cb is not None else 0.0))
                if state is not None:
                    N = min(len(z), 64)
                    ids = np.argsort(-z, kind="stable")[:N]
                    p = softmax(z[ids] * inv_t)
                    cnt = int((np.cumsum(p) > state[r0 + i][0]).sum())
                    j = N - min(max(cnt, 1), N)
                    chosen = int(np.argmax(z)) if inv_t <= 0 else int(ids[j])
                    row = np.zeros(n_embd)
                    row[0], row[1] = chosen, N
                    row[2:2 + N] = ids
                    row[2 + N:2 + 2 * N] = p
                    nextn[r0 + i] = row
                    prev = chosen
                else:
                    prev = int(np.argmax(z))
    logits = pad_window(out) if windowed else out
elif windowed:
    logits = pad_window(logits)

# ---- selector lattice ----
if variant == "dflash2":
    k = cfg["sel_top_k"]
    P = min(B, L)
    rows = []
    hid = hidden @ t("selector_hidden.weight").T
    c = cfg.get("softcap", 0.0)
    for b in range(nb):
        prev_c = None
        for p in range(P):
            row = np.zeros(n_embd)
            tk = b * L + p
            cand = np.argsort(-logits[tk], kind="stable")[:k]
            if p >= 1:
                succ = t("selector_successor.weight")[cand]
                pred = [tokens[b * L]] if p == 1 else prev_c
                e = t("selector_predecessor.weight")[pred]
                sc = (e * hid[tk]) @ succ.T + logits[tk][cand][None, :]  # [pred, cand]
                if len(pred) == 1:
                    sc = np.repeat(sc, k, axis=0)
                if cfg.get("softcap_after", False) and c > 0:
                    sc = c * np.tanh(sc / c)
                row[:k] = cand
                row[k:k + k * k] = sc.reshape(-1)
            prev_c = cand
            rows.append(row)
    nextn[:len(rows)] = np.array(rows)

# ---- lattice scorer ----
if variant == "lilicorr" and cfg.get("state") and L == B:
    S_h = np.array(cfg["state"]).reshape(n_tok, n_embd)
    K = cfg["ll_topk"]
    D, Hh, lam, eps_v = cfg["ll_hidden"], cfg["ll_heads"], cfg["ll_logit_scale"], cfg["ll_vector_eps"]
    L0 = n_layer
    n_l = cfg["ll_layers"]
    hdl = D // Hh

    def lin(name, xx, bid=None, scale=False):
        base = name if bid is None else "blk.%d.%s" % (bid, name)
        y = xx @ t(base + ".weight").T
        if scale:
            y = scaled(y, base)
        return y + t(base + ".bias")

    Pc = (B - 1) * K
    feats, toks, hsr, pe = [], [], [], []
    cand_all = []
    for b in range(nb):
        for pp in range(1, B):
            tk = b * B + pp
            ids = np.argsort(-logits[tk], kind="stable")[:K]
            pr = softmax(logits[tk])[ids]
            ell = np.log(pr)
            cand_all.append(ids)
            for r in range(K):
                feats.append([ell[r], pr[r], ell[r] - ell[0], r / (K - 1) if K > 1 else 0.0, 1.0 if r == 0 else 0.0])
                toks.append(ids[r])
                hsr.append(hidden[tk])
                pe.append(t("lilicorr.slot_embedding.weight")[pp - 1] + t("lilicorr.rank_embedding.weight")[r])
    feats = np.array(feats)
    T_ = tok_embd[np.array(toks)]
    if t("lilicorr.token_proj.weight") is not None:
        T_ = lin("lilicorr.token_proj", T_, scale=True)
    Hs = lin("lilicorr.pass_hidden_proj", np.array(hsr), scale=True)
    mu = feats.mean(-1, keepdims=True)
    var = ((feats - mu) ** 2).mean(-1, keepdims=True)
    gf = (feats - mu) / np.sqrt(var + 1e-5) * t("blk.%d.ffn_norm.weight" % (L0 + n_l)) + t("blk.%d.ffn_norm.bias" % (L0 + n_l))
    Fe = lin("ffn_down", silu(lin("ffn_up", gf, L0 + n_l)), L0 + n_l)
    xx = T_ + Hs + Fe + np.array(pe)
    anc = np.array([S_h[b * B] for b in range(nb)])
    cc = lin("lilicorr.context_proj", anc, scale=True)
    bias = t("lilicorr.attention_bias.bias")  # [Hh, q, k]
    for j in range(n_l):
        bid = L0 + j
        hh = rms(xx, t("blk.%d.attn_norm.weight" % bid))
        qkv = hh @ t("lilicorr.layers.%d.attn.in_proj.weight" % j).T + t("lilicorr.layers.%d.attn.in_proj.bias" % j)
        o = np.zeros((nb * Pc, D))
        for b in range(nb):
            sl = slice(b * Pc, (b + 1) * Pc)
            for head_i in range(Hh):
                Q = qkv[sl, head_i * hdl:(head_i + 1) * hdl]
                Ks = qkv[sl, D + head_i * hdl:D + (head_i + 1) * hdl]
                Vv = qkv[sl, 2 * D + head_i * hdl:2 * D + (head_i + 1) * hdl]
                for qi in range(Pc):
                    w = softmax(Ks @ Q[qi] / np.sqrt(hdl) + bias[head_i, qi])
                    o[b * Pc + qi, head_i * hdl:(head_i + 1) * hdl] = w @ Vv
        xx = xx + lin("attn_output", o, bid, scale=True)
        up = scaled(rms(xx, t("blk.%d.ffn_norm.weight" % bid)) @ t("blk.%d.ffn_up.weight" % bid).T, "blk.%d.ffn_up" % bid)
        up = silu(up + t("blk.%d.ffn_up.bias" % bid))
        dn = scaled(up @ t("blk.%d.ffn_down.weight" % bid).T, "blk.%d.ffn_down" % bid) + t("blk.%d.ffn_down.bias" % bid)
        xx = xx + dn
    s = rms(xx, t("lilicorr.output_norm.weight"))
    a = rms(cc, t("lilicorr.anchor_norm.weight"))
    ab = np.repeat(a, Pc, axis=0)
    yv = silu(lin("lilicorr.factor_input_proj", np.concatenate([s, ab, s * ab], axis=1)))

    def l2(v):
        return v / np.maximum(np.linalg.norm(v, axis=-1, keepdims=True), eps_v)

    out_f, in_f, anc_f = l2(lin("lilicorr.out_head", yv)), l2(lin("lilicorr.in_head", yv)), l2(lin("lilicorr.anchor_out_head", a))
    for b in range(nb):
        for pp in range(1, B):
            row = np.zeros(n_embd)
            ci = cand_all[b * (B - 1) + pp - 1]
            row[:K] = ci
            cur = in_f[b * Pc + (pp - 1) * K:b * Pc + pp * K]
            if pp == 1:
                row[K:2 * K] = lam * cur @ anc_f[b]
            else:
                prv = out_f[b * Pc + (pp - 2) * K:b * Pc + (pp - 1) * K]
                row[K:K + K * K] = (lam * prv @ cur.T).reshape(-1)  # index j + K * i
            nextn[b * B + pp] = row

logits.astype(np.float64).tofile(d + "/logits.f8")
nextn.astype(np.float64).tofile(d + "/nextn.f8")
