// bailingmoe2: per-head RMS norms of Q and K, leading dense layers, experts
// routed by the file's gating with a selection bias beside a shared expert.
// The NextN layers' tensors are loaded for completeness and never run.
#include "archs-ag4.h"
#include "models.h"

using namespace murel_mq;

void murel_model_bailingmoe2::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    // Passing true also reads the shared expert's own width, which load_arch_tensors prefers over
    // the routed expert width when it is not 0.
    murel_bailing::load_expert_keys(*this, ml, true);
    // The key is read as unsigned but the field is signed, hence the temporary. check_gating runs
    // further down, once the converted value is in place.
    uint32_t gating = 0;
    ml.get_key_u32(LLM_KV_EXPERT_GATING_FUNC, gating);
    hp.expert_gating_func = int32_t(gating);
    switch (hp.n_layer()) {
        case 20: type = size_label("16B.A1B"); break;
        case 32: type = size_label("100B.A6B"); break;
        default: type = 0;
    }
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, true);
    check_head_sizes(*this, false);
    check_gating(*this);
    check_experts(*this, " for bailingmoe2");
}

void murel_model_bailingmoe2::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n = hp.n_embd, hd = hp.n_embd_head_k(0), f = hp.n_ff_exp(0), X = hp.n_expert;
    // S is one shared expert's width times their count. With f = 512, 2 shared experts and no
    // stored width it is 1024; a stored width of 640 makes it 1280. The cast to int64_t keeps the
    // product from being taken in 32 bits.
    const int64_t S = (hp.n_ff_shexp != 0 ? int64_t(hp.n_ff_shexp) : f) * hp.n_expert_shared;
    const int OPT = TENSOR_FLAG_OPTIONAL;
    create_embd_and_head(*this, false);
    // The loop runs to n_layer_all, so it also covers the NextN layers that follow the n_layer()
    // main ones.
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        // Main layers get flag 0, while layers from n_layer() on are marked unused, since the
        // graph here does not run them.
        const int F = i < hp.n_layer() ? 0 : TENSOR_FLAG_UNUSED;
        auto t = [&](murel_tensor_id id, std::initializer_list<int64_t> ne, int flags, const char* s = "weight") {
            return create_tensor(tn(arch, id, s, il), ne, flags);
        };
        l.attn_norm = t(LLM_TENSOR_ATTN_NORM, {n}, F);
        // One matrix yields Q, n wide, followed by K and V of n_embd_v_gqa each: n = 2048 and 512
        // for K and V give 2048 + 2 * 512 = 3072 outputs.
        l.wqkv = t(LLM_TENSOR_ATTN_QKV, {n, n + 2 * int64_t(hp.n_embd_v_gqa(i))}, F);
        l.wo = t(LLM_TENSOR_ATTN_OUTPUT, {hd * hp.n_head(i), n}, F);
        // These norms are a single head wide, which matches qk_head_norm in the graph; a norm over
        // the joined heads would need hd * n_head.
        l.attn_q_norm = t(LLM_TENSOR_ATTN_Q_NORM, {hd}, F);
        l.attn_k_norm = t(LLM_TENSOR_ATTN_K_NORM, {hd}, F);
        l.ffn_norm = t(LLM_TENSOR_FFN_NORM, {n}, F);
        // Lead layers leave ffn_gate_inp unset, and that is what makes moe_block build them as
        // dense.
        if (i < hp.n_layer_dense_lead) {
            l.ffn_gate = t(LLM_TENSOR_FFN_GATE, {n, hp.n_ff(0)}, F);
            l.ffn_down = t(LLM_TENSOR_FFN_DOWN, {hp.n_ff(0), n}, F);
            l.ffn_up = t(LLM_TENSOR_FFN_UP, {n, hp.n_ff(0)}, F);
        } else {
            l.ffn_gate_inp = t(LLM_TENSOR_FFN_GATE_INP, {n, X}, F);
            // The bias is optional on top of the layer's own flag; when the file has none,
            // moe_block receives null, just as it does from bailingmoe.
            l.ffn_exp_probs_b = t(LLM_TENSOR_EXP_PROBS_B, {X}, F | OPT, "bias");
            l.ffn_gate_exps = t(LLM_TENSOR_FFN_GATE_EXPS, {n, f, X}, F);
            l.ffn_down_exps = t(LLM_TENSOR_FFN_DOWN_EXPS, {f, n, X}, F);
            l.ffn_up_exps = t(LLM_TENSOR_FFN_UP_EXPS, {n, f, X}, F);
            l.ffn_gate_shexp = t(LLM_TENSOR_FFN_GATE_SHEXP, {n, S}, F);
            l.ffn_down_shexp = t(LLM_TENSOR_FFN_DOWN_SHEXP, {S, n}, F);
            l.ffn_up_shexp = t(LLM_TENSOR_FFN_UP_SHEXP, {n, S}, F);
        }
        if (i >= hp.n_layer()) {
            murel_hybrid::create_nextn(*this, l, il, n_vocab(*this), F);
            l.layer_out_norm = t(LLM_TENSOR_LAYER_OUTPUT_NORM, {n}, F);
        }
    }
}

struct murel_model_bailingmoe2::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        decoder_opts o;
        o.qk_head_norm = true;  // RMS, each head
        o.attn_sum_name = "sa_out";
        // The same block as bailingmoe's, but the selection bias comes from the layer and the
        // gating function from the loaded hyperparameters.
        o.ffn_block = [this](const murel_layer& l, ovra_tensor* ffn_inp, ovra_tensor*, int il) {
            return murel_bailing::moe_block(*this, l, ffn_inp, il, l.ffn_exp_probs_b, hparams.expert_gating_func);
        };
        output_head(*this, decoder_trunk(*this, o));
    }
};

void murel_model_bailingmoe2::build_arch_graph(const llm_graph_params& params) const {
    build_graph_with<graph>(params);
}
