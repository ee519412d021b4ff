// The OLMoE decoder: OLMo-2 attention with full-width Q/K norms and a routed expert block.
#include "archs-mq.h"
#include "graph-helpers.h"

using namespace murel_mq;

// The head checks run before the K width test, which relies on the same head counts. A layer count
// other than 16 gives type 0.
void murel_model_olmoe::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, true);
    check_head_sizes(*this, true);
    // The K norm weight spans n_embd values: K must be as wide as Q.
    if (hp.n_embd_v_gqa(0) != hp.n_embd) {
        // With n_embd 2048, 16 heads and 8 KV heads, K is 128 * 8 = 1024 wide and the model is
        // refused. With 16 KV heads it is 2048 wide and passes.
        refuse(*this, murel_format("the K norm spans n_embd %u values but K is %u wide (%u KV heads of %u heads)",
                                   hp.n_embd, hp.n_embd_v_gqa(0), hp.n_head_kv(0), hp.n_head(0)));
    }
    type = hp.n_layer() == 16 ? size_label("A1.7B") : 0;
}

void murel_model_olmoe::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd;
    create_embd_and_head(*this, false);
    // Must come before the loop, where n_expert becomes a tensor dimension.
    check_experts(*this, "");
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        create_tensor_qkv(l, il, n_embd, n_embd, hp.n_embd_v_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, 0);
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {n_embd}, 0);
        // Can use n_embd for K because load_arch_hparams has already refused narrower K
        // projections.
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        // Maps a token of n_embd values to one routing score per expert.
        l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, int64_t(hp.n_expert)}, 0);
        create_experts(*this, l, il, hp.n_ff(0));
    }
}

struct murel_model_olmoe::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        decoder_opts o;
        // Has to agree with the loaded tensors: the Q and K norm weights are n_embd long, so they
        // fit whole rows and not single heads.
        o.qk_norm_full = true;
        o.moe_norm_w = false;
        output_head(*this, decoder_trunk(*this, o));
    }
};

void murel_model_olmoe::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
