// The eurobert encoder: the pre-norm dense stack over the micro-batch alone,
// returning the normalised hidden state without logits.
#include "archs-di.h"

using namespace murel_mq;

// Prepares an encoder whose graph ends in a hidden state: the metadata is read and checked, the
// tensors are created from those sizes, and the trunk runs with attention that uses no cache. No
// output matrix is created, because the graph never computes logits.
void murel_model_eurobert::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, true);
    check_head_sizes(*this, false);
    // Any other depth loads as well and leaves type as it was.
    if (hp.n_layer() == 12) type = size_label("0.1B");
}

void murel_model_eurobert::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, gqa = hp.n_embd_v_gqa(0);
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab(*this)}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        // The queries are n_embd wide and the output projection is square, which holds because
        // check_heads was asked to insist that the heads fill n_embd.
        create_tensor_qkv(l, il, n_embd, n_embd, gqa, gqa, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        create_swiglu(*this, l, il, hp.n_ff(0));
    }
}

struct murel_model_eurobert::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        OVRA_ASSERT(n_embd_head_v == hparams.n_embd_head_k());
        murel_di::prenorm_opts o;
        o.attn = murel_di::prenorm_opts::no_cache;
        o.attn_norm_name = false;
        o.attn_out_name = "kqv_out";
        o.cvec = false;
        ovra_tensor* cur = murel_di::prenorm_trunk(*this, o);
        cb(cur, "result_embd", -1);
        // There is no output_head call here, so the graph adds its own final node; without this
        // the result would not be part of gf.
        ovra_build_forward_expand(gf, cur);
    }
};

void murel_model_eurobert::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
