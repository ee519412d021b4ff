// clover_moe: gated delta-net layers and gated attention layers, each ending in
// routed experts with an optional sigmoid-gated shared expert. The graph is the
// hybrid decoders' (qwen35-graph.cpp); the loaders reuse their layer steps.
#include "archs-ag4.h"
#include "models.h"

using namespace murel_mq;

// Reads and checks the settings of a decoder that mixes recurrent and attention layers, then
// creates the tensors each layer kind needs. The first method fills hparams, including the flag
// that marks a layer as recurrent, and refuses inconsistent sizes. The second derives its tensor
// shapes from those values and branches on the same flag, so it relies on the first having run.
void murel_model_clover_moe::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    if (hp.n_embd_head_k(0) != hp.n_embd_head_v(0)) refuse(*this, "Clover requires equal key and value head sizes");
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    if (hp.n_expert_shared > 0) ml.get_key_u32(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp);
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    murel_hybrid::load_ssm_hparams(ml, hp);
    std::array<uint32_t, 512> flags{};
    // The local flags array and interval only prove that the file says which layers are recurrent.
    // Their values are dropped here, and load_recurrent_flags below sets what is_recr returns. The
    // interval key is needed only when the per-layer array is absent, and 0 is refused.
    if (!ml.get_key_or_arr_u32(LLM_KV_ATTENTION_RECURRENT_LAYERS, flags, hp.n_layer_all, false)) {
        uint32_t interval = 0;
        ml.get_key_u32(LLM_KV_FULL_ATTENTION_INTERVAL, interval);
        if (interval == 0) refuse(*this, "Clover requires a positive full attention interval");
    }
    murel_hybrid::load_recurrent_flags(ml, hp);
    bool any_recr = false, any_attn = false;
    // The conditional picks which of the two bools to set, so one pass finds whether both layer
    // kinds occur.
    for (uint32_t i = 0; i < hp.n_layer_all; i++) (hp.is_recr(i) ? any_recr : any_attn) = true;
    if (!any_recr || !any_attn) refuse(*this, "Clover requires both full and linear attention layers");
    // The zero tests come first, so the remainder is never taken with a zero divisor. For example,
    // ssm_dt_rank 32, ssm_n_group 16 and ssm_d_state 128 pass only with ssm_d_inner 4096.
    if (hp.ssm_dt_rank == 0 || hp.ssm_n_group == 0 || hp.ssm_d_state == 0 || hp.ssm_dt_rank % hp.ssm_n_group != 0 ||
        hp.ssm_d_inner != hp.ssm_dt_rank * hp.ssm_d_state || hp.ssm_d_conv == 0) {
        refuse(*this, "Clover has invalid gated delta net dimensions");
    }
    type = hp.n_layer() == 40 ? size_label("35B.A3B") : 0;

    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, false);
    check_experts(*this, "");
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        if (hp.n_ff_exp(i) == 0) refuse(*this, murel_format("layer %u has an expert width of 0", i));
    }
    if (hp.n_expert_shared > 0 && hp.n_ff_shexp == 0) refuse(*this, "the shared expert width is 0");
}

void murel_model_clover_moe::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n = hp.n_embd, S = hp.ssm_d_state, Hv = hp.ssm_dt_rank, Hk = hp.ssm_n_group;
    // Width of the fused projection: one part of Hv heads and two of Hk heads, each head S wide.
    // With Hv 32, Hk 16 and S 128 that is 4096 + 2 * 2048 = 8192. The convolution runs over the
    // same C channels.
    const int64_t C = Hv * S + 2 * Hk * S;
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        auto t = [&](murel_tensor_id id, std::initializer_list<int64_t> ne, const char* s = "weight") {
            return create_tensor(tn(arch, id, s, il), ne, 0);
        };
        l.attn_norm = t(LLM_TENSOR_ATTN_NORM, {n});
        l.attn_post_norm = t(LLM_TENSOR_POST_ATTENTION_NORM, {n});
        if (hp.is_recr(i)) {
            l.wqkv = t(LLM_TENSOR_ATTN_QKV, {n, C});
            l.attn_gate = t(LLM_TENSOR_ATTN_GATE, {n, Hv * S});
            l.ssm_conv1d = t(LLM_TENSOR_SSM_CONV1D, {int64_t(hp.ssm_d_conv), C});
            l.ssm_dt_b = t(LLM_TENSOR_SSM_DT, {Hv}, "bias");
            l.ssm_a = t(LLM_TENSOR_SSM_A_NOSCAN, {Hv}, nullptr);
            l.ssm_beta = t(LLM_TENSOR_SSM_BETA, {n, Hv});
            l.ssm_alpha = t(LLM_TENSOR_SSM_ALPHA, {n, Hv});
            l.ssm_norm = t(LLM_TENSOR_SSM_NORM, {S});
            l.ssm_out = t(LLM_TENSOR_SSM_OUT, {Hv * S, n});
        } else {
            murel_hybrid::create_gated_attn(*this, l, il, 0);
        }
        murel_hybrid::create_moe(*this, l, il, hp.n_ff_exp(i), hp.n_ff_shexp, 0);
        // The four pointers are tested after create_moe has filled the layer, so a partial set is
        // refused by layer number. With a shared count of 0 the result is ignored.
        const bool shared = l.ffn_gate_inp_shexp && l.ffn_gate_shexp && l.ffn_up_shexp && l.ffn_down_shexp;
        if (hp.n_expert_shared > 0 && !shared) {
            refuse(*this, murel_format("layer %d lacks one of the shared expert's four tensors", il));
        }
    }
}
