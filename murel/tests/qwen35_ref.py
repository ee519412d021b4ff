# Reference forward pass of the hybrid delta-net decoders (looped dense,
# mixture-of-experts, grouped projections) over one sequence, in float64.
#   qwen35_ref.py CASE_DIR
# CASE_DIR holds config.json (sizes, layer kinds, loop, tokens, window) and one
# raw little-endian float32 file per tensor, "<name>.f32"; the shapes are in
# config.json innermost first. Writes logits.f8 [T, n_vocab] and h.f8 [T, n_embd].
import json
import os
import sys

import numpy as np


def main():
    d = sys.argv[1]
    cfg = json.load(open(os.path.join(d, "config.json")))
    shapes = cfg["shapes"]

    def has(name):
        return name in shapes

    def W(name):
        ne = shapes[name]
        a = np.fromfile(os.path.join(d, name + ".f32"), dtype="<f4").astype(np.float64)
        return a.reshape(tuple(reversed(ne)))

    arch = cfg["arch"]
    eps = cfg["eps"]
    E, hd = cfg["n_embd"], cfg["head"]
    nh, nkv = cfg["n_head"], cfg["n_head_kv"]
    ds, ng, dt, dconv = cfg["d_state"], cfg["n_group"], cfg["dt_rank"], cfg["d_conv"]
    hv = ds  # value head size: inner size / time-step rank
    kw, vw = ds * ng, ds * dt
    tokens = np.array(cfg["tokens"], dtype=np.int64)
    pos = np.array(cfg["pos"], dtype=np.int64)
    T = len(tokens)

    def rms(x, w):
        return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * w

    def silu(x):
        return x / (1.0 + np.exp(-x))

    def sigmoid(x):
        return 1.0 / (1.0 + np.exp(-x))

    def softplus(x):
        return np.log1p(np.exp(x))

    def l2(x):
        return x / np.sqrt(np.sum(x * x, axis=-1, keepdims=True) + eps)

    def rope(x):
        # x [T, heads, hd]; NeoX pairs (k, k + n_rot/2) on the first n_rot values
        n_rot = cfg["n_rot"]
        out = x.copy()
        half = n_rot // 2
        ts = cfg["freq_base"] ** (-2.0 / n_rot)
        sec = cfg["sections"]
        for t in range(T):
            p = [pos[t], pos[t], pos[t], 0] if cfg["imrope"] else [pos[t]] * 4
            for k in range(half):
                if cfg["imrope"]:
                    sd = sum(sec)
                    s = k % sd
                    if s % 3 == 1 and s < 3 * sec[1]:
                        stream = 1
                    elif s % 3 == 2 and s < 3 * sec[2]:
                        stream = 2
                    elif s % 3 == 0 and s < 3 * sec[0]:
                        stream = 0
                    else:
                        stream = 3
                else:
                    stream = 0
                th = p[stream] * ts ** k
                c, sn = np.cos(th), np.sin(th)
                x0, x1 = x[t, :, k].copy(), x[t, :, k + half].copy()
                out[t, :, k] = x0 * c - x1 * sn
                out[t, :, k + half] = x0 * sn + x1 * c
        return out

    def attn(il, cur):
        p = "blk.%d." % il
        if has(p + "attn_qkv.weight"):
            qkv = cur @ W(p + "attn_qkv.weight").T
            qf, k, v = qkv[:, :2 * hd * nh], qkv[:, 2 * hd * nh:2 * hd * nh + hd * nkv], qkv[:, 2 * hd * nh + hd * nkv:]
        else:
            qf = cur @ W(p + "attn_q.weight").T
            k = cur @ W(p + "attn_k.weight").T
            v = cur @ W(p + "attn_v.weight").T
        qf = qf.reshape(T, nh, 2 * hd)
        q, gate = qf[:, :, :hd], qf[:, :, hd:].reshape(T, nh * hd)
        q = rope(rms(q, W(p + "attn_q_norm.weight")))
        k = rope(rms(k.reshape(T, nkv, hd), W(p + "attn_k_norm.weight")))
        v = v.reshape(T, nkv, hd)
        out = np.zeros((T, nh, hd))
        for h in range(nh):
            kh = h // (nh // nkv)
            for t in range(T):
                seen = [j for j in range(T) if pos[j] <= pos[t]]
                s = np.array([q[t, h] @ k[j, kh] for j in seen]) / np.sqrt(hd)
                w = np.exp(s - s.max())
                w /= w.sum()
                out[t, h] = sum(wi * v[j, kh] for wi, j in zip(w, seen))
        out = out.reshape(T, nh * hd) * sigmoid(gate)
        return out @ W(p + "attn_output.weight").T

    def delta_net(il, cur):
        p = "blk.%d." % il
        r = dt // ng
        if arch == "qwen3next" and has(p + "ssm_in.weight"):
            m = (cur @ W(p + "ssm_in.weight").T).reshape(T, ng, 2 * (ds + r * hv))
            qs, ks = m[:, :, :ds], m[:, :, ds:2 * ds]
            vs, zs = m[:, :, 2 * ds:2 * ds + r * hv], m[:, :, 2 * ds + r * hv:]
            qkv = np.concatenate([qs.reshape(T, -1), ks.reshape(T, -1), vs.reshape(T, -1)], axis=1)
            z = zs.reshape(T, vw)
        elif has(p + "attn_qkv_gate.weight"):
            m = cur @ W(p + "attn_qkv_gate.weight").T
            qkv, z = m[:, :2 * kw + vw], m[:, 2 * kw + vw:]
        else:
            qkv = cur @ W(p + "attn_qkv.weight").T
            z = cur @ W(p + "attn_gate.weight").T
        if arch == "qwen3next":
            ba = (cur @ W(p + "ssm_ba.weight").T).reshape(T, ng, 2 * r)
            beta, alpha = ba[:, :, :r].reshape(T, dt), ba[:, :, r:].reshape(T, dt)
        elif has(p + "ssm_beta_alpha.weight"):
            ba = cur @ W(p + "ssm_beta_alpha.weight").T
            beta, alpha = ba[:, :dt], ba[:, dt:]
        else:
            beta = cur @ W(p + "ssm_beta.weight").T
            alpha = cur @ W(p + "ssm_alpha.weight").T
        beta = sigmoid(beta)
        g = softplus(alpha + W(p + "ssm_dt.bias")) * W(p + "ssm_a")

        # causal depthwise convolution over the columns, starting from an empty window
        cw = W(p + "ssm_conv1d.weight")  # [channels, d_conv]
        xp = np.concatenate([np.zeros((dconv - 1, qkv.shape[1])), qkv], axis=0)
        conv = np.stack([np.sum(xp[t:t + dconv].T * cw, axis=1) for t in range(T)])
        conv = silu(conv)
        q = l2(conv[:, :kw].reshape(T, ng, ds))
        k = l2(conv[:, kw:2 * kw].reshape(T, ng, ds))
        v = conv[:, 2 * kw:].reshape(T, dt, hv)

        S = np.zeros((dt, ds, hv))  # S[h][j, i]: key component j, value component i
        o = np.zeros((T, dt, hv))
        for t in range(T):
            for h in range(dt):
                kh = h // r if arch == "qwen3next" else h % ng
                S[h] *= np.exp(g[t, h])
                dlt = (v[t, h] - S[h].T @ k[t, kh]) * beta[t, h]
                S[h] += np.outer(k[t, kh], dlt)
                o[t, h] = (S[h].T @ q[t, kh]) / np.sqrt(hv)
        out = rms(o, W(p + "ssm_norm.weight")) * silu(z.reshape(T, dt, hv))
        return out.reshape(T, vw) @ W(p + "ssm_out.weight").T

    def dense_ffn(p, cur, sfx=""):
        gate = cur @ W(p + "ffn_gate" + sfx + ".weight").T
        up = cur @ W(p + "ffn_up" + sfx + ".weight").T
        return (silu(gate) * up) @ W(p + "ffn_down" + sfx + ".weight").T

    def moe_ffn(il, cur):
        p = "blk.%d." % il
        logits = cur @ W(p + "ffn_gate_inp.weight").T
        probs = np.exp(logits - logits.max(axis=1, keepdims=True))
        probs /= probs.sum(axis=1, keepdims=True)
        gate, up, down = W(p + "ffn_gate_exps.weight"), W(p + "ffn_up_exps.weight"), W(p + "ffn_down_exps.weight")
        out = np.zeros_like(cur)
        for t in range(T):
            top = np.argsort(-probs[t], kind="stable")[:cfg["n_expert_used"]]
            w = probs[t, top] / probs[t, top].sum()
            for wi, e in zip(w, top):
                out[t] += wi * (down[e] @ (silu(gate[e] @ cur[t]) * (up[e] @ cur[t])))
        if has(p + "ffn_up_shexp.weight"):
            sg = sigmoid(cur @ W(p + "ffn_gate_inp_shexp.weight"))
            out += dense_ffn(p, cur, "_shexp") * sg[:, None]
        return out

    if cfg.get("mtp"):
        # the next-token-prediction block over the given hidden states
        N = cfg["n_layer"]
        p = "blk.%d." % N
        tab = W(p + "nextn.embed_tokens.weight") if has(p + "nextn.embed_tokens.weight") else W("token_embd.weight")
        hs = np.array(cfg["h"], dtype=np.float64).reshape(T, E)
        e = rms(tab[tokens], W(p + "nextn.enorm.weight"))
        hh = rms(hs, W(p + "nextn.hnorm.weight"))
        eh = np.concatenate([e, hh], axis=1) @ W(p + "nextn.eh_proj.weight").T
        x = eh + attn(N, rms(eh, W(p + "attn_norm.weight")))
        cur = rms(x, W(p + "post_attention_norm.weight"))
        x = x + (dense_ffn(p, cur) if arch == "qwen35" else moe_ffn(N, cur))
        nw = p + "nextn.shared_head_norm.weight"
        h = rms(x, W(nw) if has(nw) else W("output_norm.weight"))
        hw = p + "nextn.shared_head_head.weight"
        head = W(hw) if has(hw) else (W("output.weight") if has("output.weight") else W("token_embd.weight"))
        (h @ head.T).astype("<f8").tofile(os.path.join(d, "logits.f8"))
        h.astype("<f8").tofile(os.path.join(d, "h.f8"))
        return

    loop = cfg["loop"]
    s, L, D, R, oeps = loop["start"], loop["length"], loop["depth"], loop["run_depth"], loop["ortho_eps"]
    run_end, stored_end = s + R * L, s + D * L

    def weights_of(il):
        # later loop slots run slot 0's weights
        if D >= 2 and s + L <= il < stored_end:
            return s + (il - s) % L
        return il

    x = W("token_embd.weight")[tokens]
    inj = None
    layer_inp = []  # input of each computed layer, in computed order
    for il in range(cfg["n_layer"]):
        if D and run_end <= il < stored_end:
            continue
        layer_inp.append(x.copy())
        if D and s <= il < stored_end and (il - s) % L == 0:
            if il == s:
                inj = (x @ W("loop.projection").T) * W("loop.scale")
                x = W("loop.initial_state")[pos]
            y = x * W("loop.decay")
            if oeps > 0:
                y = y - inj * (np.sum(y * inj, axis=1) / (np.sum(inj * inj, axis=1) + oeps))[:, None]
            x = y + inj
        wl = weights_of(il)
        p = "blk.%d." % wl
        cur = rms(x, W(p + "attn_norm.weight"))
        mix = delta_net(wl, cur) if cfg["recurrent"][il] else attn(wl, cur)
        x = x + mix
        cur = rms(x, W(p + "post_attention_norm.weight"))
        x = x + (dense_ffn(p, cur) if arch == "qwen35" else moe_ffn(wl, cur))
    h = rms(x, W("output_norm.weight"))
    head = W("output.weight") if has("output.weight") else W("token_embd.weight")
    logits = h @ head.T
    F, Wn = cfg["window"]
    if Wn > 0:
        mask = np.full(logits.shape[1], True)
        mask[F:F + Wn] = False
        logits[:, mask] = -np.inf
    logits.astype("<f8").tofile(os.path.join(d, "logits.f8"))
    h.astype("<f8").tofile(os.path.join(d, "h.f8"))
    np.array(layer_inp).astype("<f8").tofile(os.path.join(d, "layer_inp.f8"))


main()
