# NumPy forward passes of the Granite, grok and grovemoe decoders, written
# from their definitions in float64. Weights come as a dict keyed by file
# tensor name, each array in NumPy order (a weight {a, b} is (b, a)).
import numpy as np

from archs_ref import gelu, rms_norm, rope, silu


def softmax(x):
    e = np.exp(x - x.max(-1, keepdims=True))
    return e / e.sum(-1, keepdims=True)


def attend(q, k, v, scale, cap=0.0, out_scale=1.0):
    # q (T, H, D), k and v (T, G, D), causal. cap > 0: the scores are
    # cap * tanh(q.k * out_scale / cap), else q.k * scale.
    T, H, _ = q.shape
    G = k.shape[1]
    out = np.zeros((T, H, v.shape[2]))
    mask = np.triu(np.full((T, T), -np.inf), 1)
    for h in range(H):
        g = h // (H // G)
        s = q[:, h, :] @ k[:, g, :].T
        s = cap * np.tanh(s * out_scale / cap) if cap > 0 else s * scale
        out[:, h, :] = softmax(s + mask) @ v[:, g, :]
    return out.reshape(T, -1)


def qkv(W, p, h, H, G, D):
    T = h.shape[0]
    q = h @ W[p + 'attn_q.weight'].T
    k = h @ W[p + 'attn_k.weight'].T
    v = h @ W[p + 'attn_v.weight'].T
    return q.reshape(T, H, D), k.reshape(T, G, D), v.reshape(T, G, D)


def route(probs, n_used, select=None):
    # The n_used experts of highest selection score and their probabilities.
    sel = np.argsort(-(probs if select is None else select), axis=-1, kind='stable')[:, :n_used]
    return sel, np.take_along_axis(probs, sel, -1)


def experts(W, p, h, sel, w, act, kind='exps'):
    y = np.zeros_like(h)
    for t in range(h.shape[0]):
        for e, we in zip(sel[t], w[t]):
            g = W[p + 'ffn_gate_' + kind + '.weight'][e] @ h[t]
            u = W[p + 'ffn_up_' + kind + '.weight'][e] @ h[t]
            y[t] += we * (W[p + 'ffn_down_' + kind + '.weight'][e] @ (act(g) * u))
    return y


def granite(W, toks, n_layer, H, G, D, eps, base, emb=0.0, res=0.0, attn=0.0, logit=1.0, n_used=0, rope_on=True):
    """Granite: scales of 0 are unset (attention falls back to 1/sqrt(D));
    dense SwiGLU or softmax-routed experts with normalised weights and an
    optional shared expert; the logits divided by the logit scale."""
    x = W['token_embd.weight'][toks]
    if emb != 0.0:
        x = x * emb
    T = len(toks)
    pos = np.arange(T, dtype=np.float64)
    kq = attn if attn != 0.0 else 1.0 / np.sqrt(D)
    for il in range(n_layer):
        p = 'blk.%d.' % il
        h = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        q, k, v = qkv(W, p, h, H, G, D)
        if rope_on:
            q, k = rope(q, pos, D, base, False), rope(k, pos, D, base, False)
        a = attend(q, k, v, kq) @ W[p + 'attn_output.weight'].T
        if res != 0.0:
            a = a * res
        f_in = a + x
        h = rms_norm(f_in, W[p + 'ffn_norm.weight'], eps)
        if n_used:
            sel, w = route(softmax(h @ W[p + 'ffn_gate_inp.weight'].T), n_used)
            f = experts(W, p, h, sel, w / w.sum(-1, keepdims=True), silu)
            if p + 'ffn_up_shexp.weight' in W:
                f = f + (silu(h @ W[p + 'ffn_gate_shexp.weight'].T) * (h @ W[p + 'ffn_up_shexp.weight'].T)) \
                    @ W[p + 'ffn_down_shexp.weight'].T
        else:
            f = (silu(h @ W[p + 'ffn_gate.weight'].T) * (h @ W[p + 'ffn_up.weight'].T)) @ W[p + 'ffn_down.weight'].T
        if res != 0.0:
            f = f * res
        x = f + f_in
    head = W.get('output.weight', W['token_embd.weight'])
    return rms_norm(x, W['output_norm.weight'], eps) @ head.T / logit


def grok(W, toks, n_layer, H, G, D, eps, base, n_used, emb=78.38367, out_scale=0.088388346, cap=30.0,
         logit=0.57735026, final_cap=0.0):
    """grok: soft-capped attention scores, norms after attention and after the
    feed-forward block, GELU experts with normalised weights plus an optional
    dense GELU branch (their sum over sqrt(2)), scaled and capped logits."""
    x = W['token_embd.weight'][toks] * emb
    T = len(toks)
    pos = np.arange(T, dtype=np.float64)
    for il in range(n_layer):
        p = 'blk.%d.' % il
        h = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        q, k, v = qkv(W, p, h, H, G, D)
        q, k = rope(q, pos, D, base, True), rope(k, pos, D, base, True)
        a = attend(q, k, v, 1.0, cap, out_scale) @ W[p + 'attn_output.weight'].T
        a = rms_norm(a, W[p + 'attn_output_norm.weight'], eps)
        f_in = a + x
        h = rms_norm(f_in, W[p + 'ffn_norm.weight'], eps)
        sel, w = route(softmax(h @ W[p + 'ffn_gate_inp.weight'].T), n_used)
        m = experts(W, p, h, sel, w / w.sum(-1, keepdims=True), gelu)
        if p + 'ffn_up.weight' in W:
            f = (gelu(h @ W[p + 'ffn_gate.weight'].T) * (h @ W[p + 'ffn_up.weight'].T)) @ W[p + 'ffn_down.weight'].T
            m = (f + m) * 0.70710677
        post = W.get(p + 'layer_output_norm.weight', W.get(p + 'post_ffw_norm.weight'))
        x = rms_norm(m, post, eps) + f_in
    head = W.get('output.weight', W['token_embd.weight'])
    logits = rms_norm(x, W['output_norm.weight'], eps) @ head.T * logit
    return final_cap * np.tanh(logits / final_cap) if final_cap else logits


def grovemoe(W, toks, n_layer, H, G, D, eps, base, n_expert, n_used, group, group_scale):
    """grovemoe: per-head Q/K norms before RoPE; experts chosen by the sigmoid
    of the router logits and weighted by their softmax probabilities; chunk
    expert e // group for each of the first min(n_expert / group, n_used)
    choices, weighted by the probabilities at the chunk indices."""
    x = W['token_embd.weight'][toks]
    T = len(toks)
    pos = np.arange(T, dtype=np.float64)
    n_chunk = n_expert // group
    for il in range(n_layer):
        p = 'blk.%d.' % il
        h = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        q, k, v = qkv(W, p, h, H, G, D)
        q = rope(rms_norm(q, W[p + 'attn_q_norm.weight'], eps), pos, D, base, True)
        k = rope(rms_norm(k, W[p + 'attn_k_norm.weight'], eps), pos, D, base, True)
        f_in = attend(q, k, v, 1.0 / np.sqrt(D)) @ W[p + 'attn_output.weight'].T + x
        h = rms_norm(f_in, W[p + 'ffn_norm.weight'], eps)
        logits = h @ W[p + 'ffn_gate_inp.weight'].T
        probs = softmax(logits)
        sel, w = route(probs, n_used, 1.0 / (1.0 + np.exp(-logits)))
        m = experts(W, p, h, sel, w / w.sum(-1, keepdims=True), silu)
        csel = sel[:, :min(n_chunk, n_used)] // group
        cw = np.take_along_axis(probs, csel, -1)
        adj = experts(W, p, h, csel, cw / cw.sum(-1, keepdims=True), silu, 'chexps')
        x = m + adj * group_scale + f_in
    head = W.get('output.weight', W['token_embd.weight'])
    return rms_norm(x, W['output_norm.weight'], eps) @ head.T


def clip(x, c):
    return c * x / np.maximum(np.sqrt((x * x).sum(-1, keepdims=True)), c)


def attn_res(entries, x, Wq):
    # Softmax mix of the RMS-normalised entries and x for each query row of
    # Wq (k, n): (k, T, n).
    keys = np.stack([rms_norm(e, None, 1e-6) for e in entries + [x]])  # (m, T, n)
    Wq = Wq.reshape(-1, x.shape[1])
    s = np.einsum('mtn,kn->tkm', keys, Wq) / np.sqrt(x.shape[1])
    p = softmax(s)
    return np.einsum('tkm,mtn->ktn', p, keys)


def short_conv(x, w, taps=None):
    # Causal convolution of kernel K = w.shape[1] over x (T, C) from a zero
    # history, plus per-head taps on the recent inputs.
    T, C = x.shape
    K = w.shape[1]
    win = np.concatenate([np.zeros((K - 1, C)), x], 0)
    y = np.stack([(win[t:t + K] * w.T).sum(0) for t in range(T)])
    if taps is not None:
        G = taps.shape[1] // K
        tp = taps.reshape(T, G, K)
        yh = y.reshape(T, G, C // G)
        for i in range(K):
            yh = yh + win[K - 1 - i:K - 1 - i + T].reshape(T, G, C // G) * tp[:, :, i:i + 1]
        y = yh.reshape(T, C)
    return (x + y) / np.sqrt((2 if taps is not None else 1) * K + 1)


def situ(g, u, beta, lin):
    return beta * np.tanh(g / beta) * (1.0 / (1.0 + np.exp(-g))) * lin * np.tanh(u / lin)


def loop_control(x, m, W, p, name):
    s = np.concatenate([rms_norm(x, None, 1e-6), rms_norm(m, None, 1e-6)], -1)
    z = s @ W[p + 'loop_' + name + '_ctrl_down.weight'].T
    gain = np.tanh(z @ W[p + 'loop_' + name + '_ctrl_gain.weight'].T)
    forget = np.tanh(z @ W[p + 'loop_' + name + '_ctrl_forget.weight'].T)
    return x - forget * x + gain * m


class Inkling2:
    """inkling2 from its definition: a dict of settings c and weights W."""

    def __init__(self, W, c):
        self.W, self.c = W, c

    def layer(self, il, inpL, blocks, msgs=None, ctrl=None):
        W, c = self.W, self.c
        p = 'blk.%d.' % il
        eps, T = c['eps'], inpL.shape[0]
        swa = c['swa'][il]
        H, G, d, R = c['H'], c['G'], c['d'], c['R']
        E = c['n_swa'] if swa else c['extent']
        q_in = k_in = v_in = inpL
        if p + 'attn_res_query.weight' in W:
            mix = attn_res(blocks, inpL, W[p + 'attn_res_query.weight'])
            q_in = mix[0]
            k_in, v_in = (q_in, q_in) if swa else (mix[1], mix[2])
        if msgs is not None:
            q_in = loop_control(q_in, msgs[0], W, ctrl, 'q')
            k_in = loop_control(k_in, msgs[1], W, ctrl, 'k')
            v_in = loop_control(v_in, msgs[2], W, ctrl, 'v')
        if swa:
            q_n = rms_norm(q_in, W[p + 'attn_norm.weight'], eps)
            k_n = rms_norm(k_in, W[p + 'attn_norm.weight'], eps) if msgs is not None else q_n
            v_n = rms_norm(v_in, W[p + 'attn_norm.weight'], eps) if msgs is not None else q_n
        else:
            q_n = rms_norm(q_in, W[p + 'attn_q_inp_norm.weight'], eps)
            k_n = rms_norm(k_in, W[p + 'attn_k_inp_norm.weight'], eps)
            v_n = rms_norm(v_in, W[p + 'attn_v_inp_norm.weight'], eps)
        k0 = k_n @ W[p + 'attn_k.weight'].T
        v0 = v_n @ W[p + 'attn_v.weight'].T
        kt = None if swa else k_n @ W[p + 'attn_k_conv_proj.weight'].T
        vt = None if swa else v_n @ W[p + 'attn_v_conv_proj.weight'].T
        k0 = short_conv(k0, W[p + 'attn_k_conv.weight'], kt)
        v0 = short_conv(v0, W[p + 'attn_v_conv.weight'], vt)
        q = clip((q_n @ W[p + 'attn_q.weight'].T).reshape(T, H, d), c['qk_clip']) * W[p + 'attn_q_clip.weight']
        k = clip(k0.reshape(T, G, d), c['qk_clip'])
        v = rms_norm(v0.reshape(T, G, d), None, eps)
        rq = clip((q_n @ W[p + 'attn_rel.weight'].T).reshape(T, H, R), c['rel_clip']) * W[p + 'attn_rel_clip.weight']
        if not swa:
            pos = np.arange(T, dtype=np.float64)
            ls = c['alpha'] * np.log(np.maximum(1.0, (pos + 1) / c['floor'])) + 1.0
            q, rq = q * ls[:, None, None], rq * ls[:, None, None]
        sink = q_n @ W[p + 'attn_sink_proj.weight'].T  # (T, H)
        table = np.concatenate([W[p + 'attn_rel_bias.weight'], np.zeros((1, R))], 0)  # (E + 1, R)
        rel = np.einsum('thr,er->the', rq, table) - sink[:, :, None]
        out = np.zeros((T, H, d))
        for h in range(H):
            g = h // (H // G)
            for i in range(T):
                # the sink is one more logit of 0 in every softmax
                js = [j for j in range(i + 1) if not swa or i - j < c['n_swa']]
                s = np.array([q[i, h] @ k[j, g] / np.sqrt(d) + rel[i, h, i - j if i - j < E else E] for j in js])
                top = max(s.max(), 0.0)
                e = np.exp(s - top)
                out[i, h] = (e[:, None] * v[js, g]).sum(0) / (e.sum() + np.exp(-top))
        a = out.reshape(T, H * d) * (1.0 / (1.0 + np.exp(-(q_n @ W[p + 'attn_gate.weight'].T))))
        o = short_conv(a @ W[p + 'attn_output.weight'].T, W[p + 'attn_post_conv.weight'])
        if c['l'] % c['B'] == 0:
            blocks.append(inpL)
            cur = o
        else:
            cur = inpL + o
        hh = attn_res(blocks, cur, W[p + 'ffn_res_query.weight'])[0]
        if msgs is not None:
            hh = loop_control(hh, msgs[3], W, ctrl, 'ffn')
        hh = rms_norm(hh, W[p + 'ffn_norm.weight'], eps)
        probs = 1.0 / (1.0 + np.exp(-(hh @ W[p + 'ffn_gate_inp.weight'].T)))
        sel, w = route(probs, c['n_used'], probs + W.get(p + 'exp_probs_b.bias', 0.0))
        w = w / (w.sum(-1, keepdims=True) + 1e-20)
        F = W[p + 'ffn_down_exps.weight'].shape[2]
        moe = np.zeros_like(hh)
        for t in range(T):
            for e, we in zip(sel[t], w[t]):
                gu = W[p + 'ffn_gate_up_exps.weight'][e] @ hh[t]
                moe[t] += we * (W[p + 'ffn_down_exps.weight'][e] @ situ(gu[:F], gu[F:], c['beta'], c['lin']))
        return cur + short_conv(moe, W[p + 'ffn_post_conv.weight'])

    def run_layer(self, il, l, x, blocks, msgs=None, ctrl=None):
        # the weights of layer il; the block boundary of layer l
        self.c['l'] = l
        return self.layer(il, x, blocks, msgs, ctrl)

    def output(self, x, blocks):
        W, c = self.W, self.c
        h = rms_norm(attn_res(blocks, x, W['output_res_query.weight'])[0], W['output_norm.weight'], c['eps'])
        logits = h @ W['output.weight'].T
        if c.get('cap', 0.0):
            logits = c['cap'] * np.tanh(logits / c['cap'])
        return logits[:, :c['unpadded']]

    def forward(self, toks, loop=None):
        """loop = (start, end, count): the core [start, end) runs count times,
        later passes with messages from the previous one."""
        W, c = self.W, self.c
        x = rms_norm(W['token_embd.weight'][toks], W['token_embd_norm.weight'], c['eps'])
        blocks = []
        n_layer = c['n_layer']
        if loop is None:
            for il in range(n_layer):
                x = self.run_layer(il, il, x, blocks)
            return self.output(x, blocks)
        S, E, N = loop
        for il in range(S):
            x = self.run_layer(il, il, x, blocks)
        x0, saved = x, list(blocks)
        for p in range(N):
            if p > 0:
                sources, mx = blocks[len(saved) + 1:], x
                blocks, x = list(saved), x0
            for il in range(S, E):
                if p == 0:
                    x = self.run_layer(il, il, x, blocks)
                else:
                    pre = 'blk.%d.' % il
                    msgs = attn_res(sources, mx, W[pre + 'loop_msg_query.weight'])
                    x = self.run_layer(il, il, x, blocks, msgs, pre)
        for il in range(E, n_layer):
            x = self.run_layer(il, il, x, blocks)
        return self.output(x, blocks)


def granite_switch(W, toks, n_layer, H, G, D, eps, base, adapters, gain=15.0, logit=1.0):
    """graniteswitch: adapters maps an activation token to (adapter number,
    substitute). Each token uses the rounded softmax mean of the adapter
    numbers over its sequence so far (activation tokens weigh e^gain, the
    others e^-gain with value 0); every adapted product adds B[id] A[id] x."""
    T = len(toks)
    key = np.array([gain if t in adapters else -gain for t in toks])
    val = np.array([float(adapters[t][0]) if t in adapters else 0.0 for t in toks])
    ids = np.zeros(T, dtype=int)
    for i in range(T):
        p = softmax(key[:i + 1])
        ids[i] = int(np.floor(np.clip(p @ val[:i + 1], 0, len(adapters)) + 0.5))
    emb = [adapters[t][1] if t in adapters else t for t in toks]
    x = W['token_embd.weight'][emb]
    pos = np.arange(T, dtype=np.float64)

    def lora(p, name, h):
        A, B = W[p + name + '.lora_a'], W[p + name + '.lora_b']
        return np.stack([B[ids[t]] @ (A[ids[t]] @ h[t]) for t in range(T)])

    for il in range(n_layer):
        p = 'blk.%d.' % il
        h = rms_norm(x, W[p + 'attn_norm.weight'], eps)
        qkv = h @ W[p + 'attn_qkv.weight'].T
        q = qkv[:, :H * D] + lora(p, 'attn_q', h)
        k = qkv[:, H * D:(H + G) * D] + lora(p, 'attn_k', h)
        v = qkv[:, (H + G) * D:] + lora(p, 'attn_v', h)
        q = rope(q.reshape(T, H, D), pos, D, base, False)
        k = rope(k.reshape(T, G, D), pos, D, base, False)
        o = attend(q, k, v.reshape(T, G, D), 1.0 / np.sqrt(D))
        f_in = o @ W[p + 'attn_output.weight'].T + lora(p, 'attn_output', o) + x
        h = rms_norm(f_in, W[p + 'ffn_norm.weight'], eps)
        g = h @ W[p + 'ffn_gate.weight'].T + lora(p, 'ffn_gate', h)
        u = h @ W[p + 'ffn_up.weight'].T + lora(p, 'ffn_up', h)
        m = silu(g) * u
        x = m @ W[p + 'ffn_down.weight'].T + lora(p, 'ffn_down', m) + f_in
    return rms_norm(x, W['output_norm.weight'], eps) @ W['output.weight'].T / logit, ids


def hrm_text(W, toks, m, h_cycles, l_cycles, H, G, D, eps, base, emb=0.0):
    """The hierarchical recurrent decoder: file layers 0 .. m-1 are the low
    stack, m .. 2m-1 the high stack; every cycle runs the low stack l times
    and the high stack once, each on the sum of both states."""
    T = len(toks)
    pos = np.arange(T, dtype=np.float64)
    zH = W['token_embd.weight'][toks] * (emb if emb != 0.0 else 1.0)
    zL = W['hrm.z_l_init']

    def stack(x, first):
        for f in range(first, first + m):
            p = 'blk.%d.' % f
            r = rms_norm(x, None, eps)
            gate = r @ W[p + 'attn_gate.weight'].T
            q, k, v = qkv(W, p, r, H, G, D)
            q, k = rope(q, pos, D, base, True), rope(k, pos, D, base, True)
            a = attend(q, k, v, 1.0 / np.sqrt(D)) * (1.0 / (1.0 + np.exp(-gate)))
            y = a @ W[p + 'attn_output.weight'].T + x
            n = rms_norm(y, None, eps)
            x = (silu(n @ W[p + 'ffn_gate.weight'].T) * (n @ W[p + 'ffn_up.weight'].T)) @ W[p + 'ffn_down.weight'].T + y
        return rms_norm(x, None, eps)

    for _ in range(h_cycles):
        for _ in range(l_cycles):
            zL = stack(zH + zL, 0)
        zH = stack(zH + zL, m)
    head = W.get('output.weight', W['token_embd.weight'])
    return zH @ head.T
