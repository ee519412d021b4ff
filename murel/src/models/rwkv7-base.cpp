// The RWKV7 time mix and hyper-parameter step shared by the RWKV7 architectures.
#include "rwkv7-base.h"

#include "archs-mq.h"
#include "murel-memory-recurrent.h"

// Builds one layer's RWKV7 time mix and reads the hyper-parameters that size it. The current and
// shifted inputs are blended into several variants, each projected to one operand of the WKV
// kernel, which also takes the layer's recurrent state and returns outputs and new state in one
// tensor. The outputs are then optionally normalised, given a bonus term, optionally gated and
// projected. Layers must be built in order, because the first call fills v_first and later calls
// read it.
ovra_tensor* llm_build_rwkv7_base::build_rwkv7_time_mix(llm_graph_input_rs* rs_inp, ovra_tensor* cur,
                                                        ovra_tensor* x_prev, ovra_tensor*& v_first,
                                                        const murel_ubatch& ub, int il) const {
    const murel_layer& l = model.layers[size_t(il)];
    const auto* rctx = static_cast<const murel_memory_recurrent_context*>(mctx);
    const int64_t N = ub.n_tokens, T = ub.n_seq_tokens, S = ub.n_seqs;
    const int64_t hs = hparams.wkv_head_size, H = n_embd / hs;
    // The gate needs both tensors. The block count must match the last dimension of
    // time_mix_lerp_fused, or the multiplication below cannot broadcast.
    const bool gated = l.time_mix_g1 && l.time_mix_g2;
    const int64_t n_blocks = gated ? 6 : 5;
    const size_t es = sizeof(float);

    ovra_tensor* sx = ovra_sub(ctx0, x_prev, cur);
    sx = ovra_repeat(ctx0, sx, ovra_new_tensor_4d(ctx0, OVRA_TYPE_F32, n_embd, T, S, n_blocks));
    // Each block is cur + weight * (x_prev - cur), so weight 0 keeps the current token and 1 takes
    // the previous one. With cur 2, x_prev 4 and weight 0.25 the result is 2.5.
    ovra_tensor* xxx = ovra_add(ctx0, ovra_mul(ctx0, sx, l.time_mix_lerp_fused), cur);
    auto block = [&](int b) {
        // Blocks lie one after another, n_embd * N floats each, and the view merges T and S into
        // N. With n_embd 4 and N 3, block 2 starts at float 24.
        return ovra_view_2d(ctx0, xxx, n_embd, N, size_t(n_embd) * es, size_t(b) * size_t(n_embd * N) * es);
    };
    ovra_tensor *xr = block(0), *xw = block(1), *xk = block(2), *xv = block(3), *xa = block(4);

    ovra_tensor* r = build_lora_mm(l.time_mix_receptance, xr);
    ovra_tensor* w = build_lora_mm(l.time_mix_w2, ovra_tanh(ctx0, build_lora_mm(l.time_mix_w1, xw)));
    w = ovra_sigmoid(ctx0, ovra_add(ctx0, w, l.time_mix_w0));
    // The sigmoid keeps w between 0 and 1, so the decay stays between about 0.545 and 1; a sigmoid
    // of 0.5 gives about 0.738.
    w = ovra_exp(ctx0, ovra_scale(ctx0, w, -0.606531f));
    ovra_tensor* k = build_lora_mm(l.time_mix_key, xk);
    ovra_tensor* v = build_lora_mm(l.time_mix_value, xv);
    if (v_first == nullptr) {
        v_first = v;
    } else {
        ovra_tensor* mix = build_lora_mm(l.time_mix_v2, build_lora_mm(l.time_mix_v1, xv));
        mix = ovra_sigmoid(ctx0, ovra_add(ctx0, mix, l.time_mix_v0));
        // A mix of 0 keeps this layer's values and 1 replaces them with the first layer's.
        v = ovra_add(ctx0, v, ovra_mul(ctx0, ovra_sub(ctx0, v_first, v), mix));
    }
    ovra_tensor* g = nullptr;
    // The sigmoid sits between the two projections, so the gate itself is not limited to 0..1.
    // Block 5 exists only in the gated form.
    if (gated) g = build_lora_mm(l.time_mix_g2, ovra_sigmoid(ctx0, build_lora_mm(l.time_mix_g1, block(5))));
    ovra_tensor* a = build_lora_mm(l.time_mix_a2, build_lora_mm(l.time_mix_a1, xa));
    a = ovra_sigmoid(ctx0, ovra_add(ctx0, a, l.time_mix_a0));

    // This must read k before it is rescaled below. The reshape makes the L2 norm work on each
    // head separately.
    ovra_tensor* kk = ovra_reshape_3d(ctx0, ovra_mul(ctx0, k, l.time_mix_k_k), hs, H, N);
    kk = ovra_l2_norm(ctx0, kk, 1e-12f);
    ovra_tensor* ka = ovra_mul(ctx0, k, l.time_mix_k_a);
    // This equals k * (1 + k_a * (a - 1)): with k 2, k_a 0.5 and a 0.4 the result is 1.4.
    k = ovra_add(ctx0, k, ovra_sub(ctx0, ovra_mul(ctx0, a, ka), ka));

    r = ovra_reshape_3d(ctx0, r, hs, H, N);
    w = ovra_reshape_3d(ctx0, w, hs, H, N);
    k = ovra_reshape_3d(ctx0, k, hs, H, N);
    ovra_tensor* v3 = ovra_reshape_3d(ctx0, v, hs, H, N);
    a = ovra_reshape_3d(ctx0, a, hs, H, N);

    ovra_tensor* s_all = rctx->get_s_l(il);
    ovra_tensor* state = build_rs(rs_inp, s_all, int32_t(hparams.n_embd_s()), int32_t(S));
    ovra_tensor* out = ovra_rwkv_wkv7(ctx0, r, w, k, v3, ovra_neg(ctx0, kk), ovra_mul(ctx0, kk, a), state);
    cur = ovra_view_1d(ctx0, out, n_embd * N, 0);
    // The new state follows the n_embd * N output floats and holds an hs by hs matrix per head and
    // sequence. Its size has to equal n_s * S for the copy below.
    ovra_tensor* states = ovra_view_1d(ctx0, out, hs * n_embd * S, size_t(n_embd * N) * es);
    const int64_t n_s = hparams.n_embd_s();
    ovra_tensor* dst = ovra_view_1d(ctx0, s_all, n_s * S, size_t(n_s) * rctx->get_head() * ovra_element_size(s_all));
    // No later node reads this copy, so it is added to the graph explicitly.
    ovra_build_forward_expand(gf, ovra_cpy(ctx0, states, dst));

    if (l.time_mix_ln && l.time_mix_ln_b) {
        // one group a head
        cur = ovra_norm(ctx0, ovra_reshape_3d(ctx0, cur, n_embd / H, H, N), 64e-5f);
        cur = ovra_add(ctx0, ovra_mul(ctx0, ovra_reshape_2d(ctx0, cur, n_embd, N), l.time_mix_ln), l.time_mix_ln_b);
    } else {
        cur = ovra_reshape_2d(ctx0, cur, n_embd, N);
    }
    ovra_tensor* rk = ovra_mul(ctx0, ovra_mul(ctx0, k, r), ovra_reshape_2d(ctx0, l.time_mix_r_k, hs, H));
    // The sum leaves one number per head and token, which scales that head's whole value vector.
    ovra_tensor* bonus = ovra_mul(ctx0, v3, ovra_sum_rows(ctx0, rk));
    cur = ovra_add(ctx0, cur, ovra_reshape_2d(ctx0, bonus, n_embd, N));
    if (g) cur = ovra_mul(ctx0, cur, g);
    cur = build_lora_mm(l.time_mix_output, cur);
    return ovra_reshape_3d(ctx0, cur, n_embd, T, S);
}

namespace murel_rwkv {

void load_rwkv7_hparams(murel_model_base& m, murel_model_loader& ml) {
    using murel_mq::size_label;
    murel_hparams& hp = m.hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps, false);
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps, false);
    ml.get_key_u32(LLM_KV_WKV_HEAD_SIZE, hp.wkv_head_size);
    ml.get_key_u32(LLM_KV_ATTENTION_DECAY_LORA_RANK, hp.n_lora_decay);
    ml.get_key_u32(LLM_KV_ATTENTION_ICLR_LORA_RANK, hp.n_lora_iclr);
    ml.get_key_u32(LLM_KV_ATTENTION_VALUE_RESIDUAL_MIX_LORA_RANK, hp.n_lora_value_res_mix);
    ml.get_key_u32(LLM_KV_ATTENTION_GATE_LORA_RANK, hp.n_lora_gate, false);
    ml.get_key_u32(LLM_KV_TOKEN_SHIFT_COUNT, hp.token_shift_count, false);
    const uint32_t e = hp.n_embd;
    uint32_t t = 0;
    // Layer count alone is ambiguous, so the width decides too: 24 layers are 450M at width 1024
    // but 1.5B at 2048. A pair not listed gives type 0.
    switch (hp.n_layer()) {
        case 12: t = e == 768 ? size_label("190M") : 0; break;
        case 24: t = e == 1024 ? size_label("450M") : e == 2048 ? size_label("1.5B") : 0; break;
        case 28: t = e == 1536 ? size_label("1.5B") : e == 3584 ? size_label("7B") : 0; break;
        case 32: t = e == 2560 ? size_label("2.9B") : e == 4096 ? size_label("7B") : 0; break;
        case 61: t = e == 4096 ? size_label("14B") : 0; break;
        default: t = 0;
    }
    m.type = t;
}

}  // namespace murel_rwkv
