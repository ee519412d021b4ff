// The internlm2 decoder: the plain pre-norm decoder with its own head.
#include "archs-di.h"
#include "archs-gi.h"
#include "graph-helpers.h"

using namespace murel_mq;

// The epsilon is read before require_eps looks at it, so the check sees the loaded value. The size
// label rests on the layer count alone, and a count other than 32 or 48 leaves type at 0 without
// refusing the model.
void murel_model_internlm2::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, true);
    check_head_sizes(*this, true);
    switch (hp.n_layer()) {
        case 32: type = size_label("7B"); break;
        case 48: type = size_label("20B"); break;
        default: type = 0;
    }
}

namespace murel_mq {

// External linkage in murel_mq lets other models share this loader. Widths come from layer 0 and
// are applied to every layer, so it suits only models whose layers are uniform. Keys and values
// both take the value width.
void load_dense_tensors(murel_model_base& m) {
    const murel_hparams& hp = m.hparams;
    const int64_t n = hp.n_embd;
    create_embd_and_head(m, false);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = m.layers[i];
        const int il = int(i);
        l.attn_norm = m.create_tensor(tn(m.arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n}, 0);
        m.create_tensor_qkv(l, il, n, n, hp.n_embd_v_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo = m.create_tensor(tn(m.arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n, n}, 0);
        l.ffn_norm = m.create_tensor(tn(m.arch, LLM_TENSOR_FFN_NORM, "weight", il), {n}, 0);
        create_swiglu(m, l, il, hp.n_ff(0));
    }
}

}  // namespace murel_mq

void murel_model_internlm2::load_arch_tensors(murel_model_loader&) { load_dense_tensors(*this); }

struct murel_model_internlm2::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        // Building happens entirely in the constructor: the trunk's result feeds straight into the
        // head.
        output_head(*this, murel_di::prenorm_trunk(*this, murel_di::prenorm_opts{}));
    }
};

void murel_model_internlm2::build_arch_graph(const llm_graph_params& params) const {
    build_graph_with<graph>(params);
}
