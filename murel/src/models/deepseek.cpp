// The first DeepSeek expert layout: leading dense layers, then routed experts
// (weights scaled, not renormalised) plus shared experts.
#include "archs-ag.h"

#include "archs-mq3.h"

using namespace murel_mq;

// Reads the expert layout, creates dense tensors for the leading layers and expert tensors for the
// rest, and builds the graph with a feed-forward callback that repeats the same split. Both sides
// compare the layer index with n_layer_dense_lead, so a change to that test has to be made in the
// loader and in the callback together. Attention and the output head come from the shared trunk.
void murel_model_deepseek::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_u32(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key_f32(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    // The label follows the expert width of layer 0; another width is accepted too and leaves type
    // at 0.
    switch (hp.n_ff_exp(0)) {
        case 1408: type = size_label("16B"); break;
        case 1792: type = size_label("20B"); break;
        default: type = 0; break;
    }

    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_head_sizes(*this, true);
    check_heads(*this, true);
    // A model made up of dense layers routes nothing, so its expert counts are not checked.
    if (hp.n_layer_dense_lead < hp.n_layer()) check_experts(*this, "");
}

void murel_model_deepseek::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    // The shared experts are stored as one block of their joint width: f = 1408 with 2 shared
    // experts gives S = 2816.
    const int64_t n_embd = hp.n_embd, gqa = hp.n_embd_v_gqa(0), f = hp.n_ff_exp(0), S = f * hp.n_expert_shared;
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        create_qkv_out(*this, l, il, n_embd, gqa, gqa);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        if (i < hp.n_layer_dense_lead) {
            create_swiglu(*this, l, il, hp.n_ff(0));
            continue;
        }
        l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, hp.n_expert}, 0);
        // A zero count would give expert tensors an empty dimension or route to no expert, so
        // loading stops here.
        if (hp.n_expert == 0) throw std::runtime_error("n_expert must be > 0");
        if (hp.n_expert_used(i) == 0) throw std::runtime_error("n_expert_used must be > 0");
        create_experts(*this, l, il, f);
        l.ffn_gate_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), {n_embd, S}, 0);
        l.ffn_down_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), {S, n_embd}, 0);
        l.ffn_up_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_SHEXP, "weight", il), {n_embd, S}, 0);
    }
}

struct murel_model_deepseek::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        decoder_opts o;
        o.ffn_block = [this](const murel_layer& l, ovra_tensor* ffn_inp, ovra_tensor*, int il) {
            ovra_tensor* y = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(y, "ffn_norm", il);
            ovra_tensor* f = nullptr;
            // Dense layers have no router or expert tensors, so they must take the plain SwiGLU
            // path.
            if (uint32_t(il) < hparams.n_layer_dense_lead) {
                f = build_ffn(y, l.ffn_up, nullptr, nullptr, l.ffn_gate, nullptr, nullptr, l.ffn_down, nullptr,
                              nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            } else {
                ovra_tensor* moe = build_moe_ffn(y, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps,
                                                 nullptr, n_expert, n_expert_used, LLM_FFN_SILU, false,
                                                 hparams.expert_weights_scale, LLM_EXPERT_GATING_FUNC_SOFTMAX, il);
                cb(moe, "ffn_moe_out", il);
                // The shared experts read the same normed y as the routed ones, and their output
                // is added without a routing weight.
                ovra_tensor* s = build_ffn(y, l.ffn_up_shexp, nullptr, nullptr, l.ffn_gate_shexp, nullptr, nullptr,
                                           l.ffn_down_shexp, nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
                cb(s, "ffn_shexp", il);
                f = ovra_add(ctx0, moe, s);
            }
            cb(f, "ffn_out", il);
            // The residual joins here, so the callback returns the whole layer sum to the trunk.
            return ovra_add(ctx0, f, ffn_inp);
        };
        output_head(*this, decoder_trunk(*this, o));
    }
};

void murel_model_deepseek::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
