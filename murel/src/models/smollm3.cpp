// The smollm3 decoder: the standard pre-norm layer, every fourth layer
// without RoPE.
#include "archs-jz.h"
#include "graph-helpers.h"

using namespace murel_mq;

// Sets up a decoder whose layers are all built by the shared decoder_trunk, so the file only
// supplies hyperparameters, tensors and a few options. The rotation pattern is fixed here per
// layer, and the graph's output goes from the trunk straight to output_head.
void murel_model_smollm3::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, false);
    check_head_sizes(*this, true);
    // The step is a constant, not read from the file.
    hp.n_no_rope_layer_step = 4;
    // Counting from il + 1 puts the unrotated layer last in each group: layers 3, 7 and 11 get
    // false, layer 0 rotates. With 36 layers that makes 9 unrotated ones, the last being 35.
    for (uint32_t il = 0; il < hp.n_layer_all; il++) hp.rope_pattern[il] = (il + 1) % hp.n_no_rope_layer_step != 0;
    type = hp.n_layer() == 36 ? size_label("3B") : 0;
}

void murel_model_smollm3::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    // Q width is head size times head count: 128 by 16 gives 2048, which is also the input width
    // of wo.
    const int64_t n_embd = hp.n_embd, n_q = int64_t(hp.n_embd_head_k(0)) * hp.n_head();
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        create_tensor_qkv(l, il, n_embd, n_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_q, n_embd}, 0);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        create_swiglu(*this, l, il, hp.n_ff(0));
    }
}

struct murel_model_smollm3::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        decoder_opts o;
        o.kq_scale = hparams.f_attention_scale;
        o.ffn_sum_name = "ffn_out";
        output_head(*this, decoder_trunk(*this, o));
    }
};

void murel_model_smollm3::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
