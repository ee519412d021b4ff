// The RWKV6 time mix shared by rwkv6 and rwkv6qwen2.
#include "rwkv6-base.h"

#include "murel-memory-recurrent.h"

#include <cmath>

namespace murel_rwkv {

// Builds the recurrent time mix: each token is blended with its predecessor, projected to
// receptance, key, value and gate, run through a kernel that carries state across batches, then
// gated and projected back. Callers make the shifted input with token_shifted and keep last_row
// for the next batch, while the time mix itself loads and stores the kernel state.
ovra_tensor* token_shifted(ovra_context* ctx, ovra_tensor* shift, ovra_tensor* x) {
    const int64_t T = x->ne[1];
    // A single token has no predecessor in the batch, so the carried row is the whole answer and
    // an empty view is avoided. With T = 3 and rows a, b, c the result is shift, a, b.
    if (T == 1) return shift;
    ovra_tensor* head = ovra_view_3d(ctx, x, x->ne[0], T - 1, x->ne[2], x->nb[1], x->nb[2], 0);
    return ovra_concat(ctx, shift, head, 1);
}

ovra_tensor* last_row(ovra_context* ctx, ovra_tensor* x) {
    return ovra_view_3d(ctx, x, x->ne[0], 1, x->ne[2], x->nb[1], x->nb[2], size_t(x->ne[1] - 1) * x->nb[1]);
}

}  // namespace murel_rwkv

ovra_tensor* llm_build_rwkv6_base::build_rwkv6_time_mix(llm_graph_input_rs* rs_inp, ovra_tensor* cur,
                                                        ovra_tensor* x_prev, const murel_ubatch& ub, int il) const {
    const murel_layer& l = model.layers[size_t(il)];
    const auto* rctx = static_cast<const murel_memory_recurrent_context*>(mctx);
    const int64_t N = ub.n_tokens, T = ub.n_seq_tokens, S = ub.n_seqs;
    const int64_t hs = hparams.wkv_head_size, H = n_embd / hs;
    const int64_t n_kv = hparams.n_head_kv(uint32_t(il));
    const bool plain = l.time_mix_first != nullptr;
    const size_t es = sizeof(float);

    // Previous minus current, so cur + sx * m yields the current token at m = 0 and the previous
    // one at m = 1.
    ovra_tensor* sx = ovra_reshape_2d(ctx0, ovra_sub(ctx0, x_prev, cur), n_embd, N);
    cur = ovra_reshape_2d(ctx0, cur, n_embd, N);

    // Five low-rank interpolation offsets, in the order w, k, v, r, g.
    ovra_tensor* xxx = ovra_add(ctx0, ovra_mul(ctx0, sx, l.time_mix_lerp_x), cur);
    // One matrix yields five low-rank codes side by side: 320 outputs split into 5 of 64. The
    // permute moves the five to the outermost dimension, where each meets its own slice of w2.
    xxx = ovra_tanh(ctx0, build_lora_mm(l.time_mix_w1, xxx));
    xxx = ovra_reshape_4d(ctx0, xxx, l.time_mix_w1->ne[1] / 5, 1, 5, N);
    xxx = ovra_cont(ctx0, ovra_permute(ctx0, xxx, 0, 1, 3, 2));
    ovra_tensor* w2 = ovra_reshape_4d(ctx0, l.time_mix_w2, l.time_mix_w2->ne[0], l.time_mix_w2->ne[1], 1, 5);
    xxx = ovra_mul_mat(ctx0, w2, xxx);  // [n_embd, 1, N, 5]

    ovra_tensor* xs[5];
    // Bytes of one [n_embd, N] slice; the five offsets lie one after another, so slice i starts at
    // i * block.
    const size_t block = size_t(n_embd * N) * es;
    if (l.time_mix_lerp_fused) {
        ovra_tensor* sx3 = ovra_reshape_3d(ctx0, sx, n_embd, 1, N);
        ovra_tensor* cur3 = ovra_reshape_3d(ctx0, cur, n_embd, 1, N);
        xxx = ovra_add(ctx0, ovra_mul(ctx0, ovra_add(ctx0, xxx, l.time_mix_lerp_fused), sx3), cur3);
        for (int i = 0; i < 5; i++) xs[i] = ovra_view_2d(ctx0, xxx, n_embd, N, size_t(n_embd) * es, size_t(i) * block);
    } else {
        ovra_tensor* lerp[5] = {l.time_mix_lerp_w, l.time_mix_lerp_k, l.time_mix_lerp_v, l.time_mix_lerp_r,
                                l.time_mix_lerp_g};
        for (int i = 0; i < 5; i++) {
            ovra_tensor* v = ovra_view_2d(ctx0, xxx, n_embd, N, size_t(n_embd) * es, size_t(i) * block);
            xs[i] = ovra_add(ctx0, ovra_mul(ctx0, ovra_add(ctx0, v, lerp[i]), sx), cur);
        }
    }
    ovra_tensor *xw = xs[0], *xk = xs[1], *xv = xs[2], *xr = xs[3], *xg = xs[4];

    ovra_tensor* r = build_lora_mm(l.time_mix_receptance, xr);
    ovra_tensor* k = build_lora_mm(l.time_mix_key, xk);
    ovra_tensor* v = build_lora_mm(l.time_mix_value, xv);
    if (l.time_mix_receptance_b) r = ovra_add(ctx0, r, l.time_mix_receptance_b);
    if (l.time_mix_key_b) k = ovra_add(ctx0, k, l.time_mix_key_b);
    if (l.time_mix_value_b) v = ovra_add(ctx0, v, l.time_mix_value_b);
    ovra_tensor* g = build_lora_mm(l.time_mix_gate, xg);
    g = plain ? ovra_silu(ctx0, g) : ovra_sigmoid(ctx0, g);

    if (n_kv != 0 && n_kv != H) {
        // the load steps refuse KV heads that do not group the heads evenly
        ovra_tensor* like = ovra_new_tensor_4d(ctx0, OVRA_TYPE_F32, hs, H / n_kv, n_kv, N);
        k = ovra_repeat(ctx0, ovra_reshape_4d(ctx0, k, hs, 1, n_kv, N), like);
        v = ovra_repeat(ctx0, ovra_reshape_4d(ctx0, v, hs, 1, n_kv, N), like);
    }
    k = ovra_reshape_3d(ctx0, ovra_cont(ctx0, k), hs, H, N);
    v = ovra_reshape_3d(ctx0, ovra_cont(ctx0, v), hs, H, N);
    r = ovra_reshape_3d(ctx0, r, hs, H, N);

    ovra_tensor* w = build_lora_mm(l.time_mix_decay_w2, ovra_tanh(ctx0, build_lora_mm(l.time_mix_decay_w1, xw)));
    w = ovra_add(ctx0, w, l.time_mix_decay);
    // The double exponential maps any real input to a decay factor between 0 and 1; an input of 0
    // gives exp(-1), about 0.37.
    w = ovra_exp(ctx0, ovra_neg(ctx0, ovra_exp(ctx0, w)));
    w = ovra_reshape_3d(ctx0, w, hs, H, N);
    // The gated form takes the key scaled by 1 - w, so a slow decay also means a small new
    // contribution.
    if (!plain) k = ovra_sub(ctx0, k, ovra_mul(ctx0, k, w));

    ovra_tensor* s_all = rctx->get_s_l(il);
    ovra_tensor* state = build_rs(rs_inp, s_all, int32_t(hparams.n_embd_s()), int32_t(S));
    ovra_tensor* out = plain ? ovra_rwkv_wkv6(ctx0, k, v, r, l.time_mix_first, w, state)
                             : ovra_gated_linear_attn(ctx0, k, v, r, w, state, float(std::pow(double(hs), -0.5)));
    // The kernel returns one buffer: n_embd * N output values first, then the new states, which is
    // why the second view starts at that byte offset.
    cur = ovra_view_1d(ctx0, out, n_embd * N, 0);
    ovra_tensor* states = ovra_view_1d(ctx0, out, hs * n_embd * S, size_t(n_embd * N) * es);
    const int64_t n_s = hparams.n_embd_s();
    ovra_tensor* dst = ovra_view_1d(ctx0, s_all, n_s * S, size_t(n_s) * rctx->get_head() * ovra_element_size(s_all));
    // Nothing later in the graph reads this copy, so it must be added explicitly or the recurrent
    // state would never be updated.
    ovra_build_forward_expand(gf, ovra_cpy(ctx0, states, dst));

    if (plain) {
        // one group a head
        cur = ovra_norm(ctx0, ovra_reshape_3d(ctx0, cur, n_embd / H, H, N), 64e-5f);
        cur = ovra_add(ctx0, ovra_mul(ctx0, ovra_reshape_2d(ctx0, cur, n_embd, N), l.time_mix_ln), l.time_mix_ln_b);
    } else {
        cur = ovra_reshape_2d(ctx0, cur, n_embd, N);
    }
    cur = build_lora_mm(l.time_mix_output, ovra_mul(ctx0, cur, g));
    return ovra_reshape_3d(ctx0, cur, n_embd, T, S);
}
