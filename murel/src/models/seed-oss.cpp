// The seed_oss decoder: the standard pre-norm layer whose feed-forward input
// is normalised by the post-attention norm tensor.
#include "archs-jz.h"
#include "graph-helpers.h"

using namespace murel_mq;

// Reads and checks the hyper-parameters, creates the tensors and hands the graph to the shared
// decoder helpers. The graph adds no layer code of its own: it sets a few options, lets
// decoder_trunk build the layers and passes the result to output_head.
void murel_model_seed_oss::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, false);
    check_head_sizes(*this, true);
    type = hp.n_layer() == 64 ? size_label("36B") : 0;
}

void murel_model_seed_oss::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    // The query width is head size times head count and need not equal n_embd, so wo maps n_q back
    // to n_embd. Heads of 128 with 80 heads give 10240.
    const int64_t n_embd = hp.n_embd, hd = hp.n_embd_head_k(0), n_q = hd * hp.n_head();
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        // Keys and values follow the key-value head count, so 8 such heads of 128 are 1024 wide.
        create_tensor_qkv(l, il, n_embd, n_q, hd * hp.n_head_kv(), hd * hp.n_head_kv(), 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_q, n_embd}, 0);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        // The feed-forward pre-norm is stored under the post-attention name.
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), {n_embd}, 0);
        create_swiglu(*this, l, il, hp.n_ff(0));
    }
}

struct murel_model_seed_oss::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        decoder_opts o;
        o.kq_scale = hparams.f_attention_scale;
        o.ffn_norm_name = "attn_post_norm";
        o.ffn_sum_name = "ffn_out";
        output_head(*this, decoder_trunk(*this, o));
    }
};

void murel_model_seed_oss::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
