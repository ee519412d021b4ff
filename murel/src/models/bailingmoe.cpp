// bailingmoe: the pre-norm decoder with soft-max-routed experts and a shared
// expert in every layer.
#include "archs-ag4.h"
#include "archs-mq3.h"

using namespace murel_mq;

namespace murel_bailing {

// Runs the feed-forward half of a layer for the graphs of all three bailingmoe variants. The input
// is normed, sent through one dense FFN or through routed experts plus a shared expert, and then
// ffn_inp is added back. Callers therefore pass the un-normed attention sum and must not add the
// residual a second time. probs_b may be null, as bailingmoe passes it, and gating is handed on
// unchanged to build_moe_ffn.
ovra_tensor* moe_block(const llm_graph_context& g, const murel_layer& l, ovra_tensor* ffn_inp, int il,
                       ovra_tensor* probs_b, int32_t gating) {
    const murel_hparams& hp = g.hparams;
    ovra_tensor* y = g.build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(y, "ffn_norm", il);
    ovra_tensor* f = nullptr;
    // The branch follows the router tensor and not the layer index, so load_arch_tensors decides
    // which layers are dense by leaving ffn_gate_inp unset. A loader that creates a router must
    // also create the expert and shared-expert tensors read in the other branch.
    if (l.ffn_gate_inp == nullptr) {
        f = g.build_ffn(y, l.ffn_up, nullptr, nullptr, l.ffn_gate, nullptr, nullptr, l.ffn_down, nullptr, nullptr,
                        nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
    } else {
        ovra_tensor* moe = g.build_moe_ffn(y, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps, probs_b,
                                           g.n_expert, g.n_expert_used, LLM_FFN_SILU, hp.expert_weights_norm,
                                           hp.expert_weights_scale, gating, il);
        g.cb(moe, "ffn_moe_out", il);
        ovra_tensor* sh = g.build_ffn(y, l.ffn_up_shexp, nullptr, nullptr, l.ffn_gate_shexp, nullptr, nullptr,
                                      l.ffn_down_shexp, nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        g.cb(sh, "ffn_shexp", il);
        // The shared expert reads the same normed y as the routed ones and is summed unweighted by
        // the router.
        f = ovra_add(g.ctx0, moe, sh);
    }
    g.cb(f, "ffn_out", il);
    return ovra_add(g.ctx0, f, ffn_inp);
}

// Reads the expert keys that bailingmoe and bailingmoe2 have in common. With shared_width false,
// n_ff_shexp is not read at all, and bailingmoe derives the shared width from the expert width
// instead.
void load_expert_keys(murel_model_base& m, murel_model_loader& ml, bool shared_width) {
    murel_hparams& hp = m.hparams;
    ml.get_key_u32(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    if (shared_width) ml.get_key_u32(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key_f32(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key_bool(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
}

}  // namespace murel_bailing

void murel_model_bailingmoe::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    murel_bailing::load_expert_keys(*this, ml, false);
    switch (hp.n_layer()) {
        // The layer count alone picks the label; an unlisted count loads as well, with type 0.
        case 28: type = size_label("16B"); break;
        case 88: type = size_label("290B"); break;
        default: type = 0;
    }
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, false);
    // the projections are n_rot wide a head and the scores scaled by 1/sqrt(n_rot),
    // while the heads are split at the head size: the two must agree
    check_head_sizes(*this, true);
    check_experts(*this, "");
}

void murel_model_bailingmoe::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    // The shared experts are stored as one FFN of their summed width: an expert width of 1408 with
    // 2 shared experts gives S = 2816.
    const int64_t n = hp.n_embd, r = hp.n_rot(0), f = hp.n_ff_exp(0), S = f * hp.n_expert_shared;
    create_embd_and_head(*this, false);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n}, 0);
        // The widths passed are for Q, K and V, built from n_rot: with n_rot 64, 16 heads and 4 KV
        // heads they are 1024, 256 and 256.
        create_qkv_out(*this, l, il, r * hp.n_head(i), r * hp.n_head_kv(i), r * hp.n_head_kv(i));
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n}, 0);
        // The router is required in each layer here, so moe_block takes its routed branch
        // throughout this architecture.
        l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n, hp.n_expert}, 0);
        create_experts(*this, l, il, f);
        l.ffn_gate_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), {n, S}, 0);
        l.ffn_down_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), {S, n}, 0);
        l.ffn_up_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_SHEXP, "weight", il), {n, S}, 0);
    }
}

struct murel_model_bailingmoe::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        decoder_opts o;
        // The lambda keeps a pointer to this graph context, and o is used up inside the
        // constructor, so the pointer stays valid. Softmax gating is fixed here because no gating
        // key is read for this architecture.
        o.ffn_block = [this](const murel_layer& l, ovra_tensor* ffn_inp, ovra_tensor*, int il) {
            return murel_bailing::moe_block(*this, l, ffn_inp, il, nullptr, LLM_EXPERT_GATING_FUNC_SOFTMAX);
        };
        output_head(*this, decoder_trunk(*this, o));
    }
};

void murel_model_bailingmoe::build_arch_graph(const llm_graph_params& params) const {
    build_graph_with<graph>(params);
}
