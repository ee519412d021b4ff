// The dots1 decoder: per-head Q/K norms, dense leading layers, then routed
// experts with a shared expert and the file's gating, normalisation and scale.
#include "archs-di.h"

using namespace murel_mq;

namespace murel_di {

// Reads the settings of the routed layers into the model's hparams, then checks them if there are
// such layers. A gating key that is absent and not required leaves 0, which lies outside 1 to 4,
// so a model with routed layers is still refused.
void load_routing_keys(murel_model_base& m, murel_model_loader& ml, bool gating_required) {
    murel_hparams& hp = m.hparams;
    ml.get_key_u32(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key_f32(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key_bool(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    uint32_t gating = 0;
    ml.get_key_u32(LLM_KV_EXPERT_GATING_FUNC, gating, gating_required);
    hp.expert_gating_func = int32_t(gating);
    // With 62 layers and 62 leading dense ones there is nothing to route, and the gating and
    // expert checks are skipped.
    if (hp.n_layer_dense_lead < hp.n_layer()) {
        if (gating < 1 || gating > 4) refuse(m, murel_format("expert gating function %u is not one of 1 to 4", gating));
        check_experts(m, "");
    }
}

}  // namespace murel_di

void murel_model_dots1::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    murel_di::load_routing_keys(*this, ml, false);
    check_heads(*this, false);
    check_head_sizes(*this, true);
    type = hp.n_layer() == 62 ? size_label("142B") : 0;
}

void murel_model_dots1::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    // Head sizes and counts are taken from layer 0 and used for the whole stack.
    const int64_t n_embd = hp.n_embd, d = hp.n_embd_head_k(0);
    const int64_t n_q = d * hp.n_head(0);
    create_embd_and_head(*this, false);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        create_tensor_qkv(l, il, n_embd, n_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_q, n_embd}, 0);
        // Both norms are d wide, the size of a single head, and not n_q, the width of the joined
        // heads.
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {d}, 0);
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {d}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        // With a dense lead of 3, layers 0 to 2 get a plain feed-forward block and layer 3 is the
        // first routed one.
        if (i < hp.n_layer_dense_lead) {
            create_swiglu(*this, l, il, hp.n_ff(0));
        } else {
            const int64_t f_e = hp.n_ff_exp(0);
            // The shared experts are sized as one block: two of width 1408 ask for 2816.
            murel_di::create_routed(*this, l, il, f_e, false, f_e * hp.n_expert_shared);
        }
    }
}

struct murel_model_dots1::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        // Both asserts together demand equal key, value and rotary sizes, so the rotation covers a
        // whole head.
        OVRA_ASSERT(n_embd_head_v == hparams.n_embd_head_k());
        OVRA_ASSERT(n_embd_head_v == n_rot);
        // The shared trunk builds the layers; what is particular to this decoder travels in these
        // options, and the routing values are those load_routing_keys stored.
        murel_di::prenorm_opts o;
        o.qk_norm = true;
        o.gating = hparams.expert_gating_func;
        o.norm_w = hparams.expert_weights_norm;
        o.w_scale = hparams.expert_weights_scale;
        output_head(*this, murel_di::prenorm_trunk(*this, o));
    }
};

void murel_model_dots1::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
