// The paddleocr decoder: RMS norms, multi-section rotary positions, optional attention-output bias.
#include "archs-mq.h"
#include "graph-helpers.h"

using namespace murel_mq;

void murel_model_paddleocr::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    // The section sizes are optional and up to four are read. The sign check below runs in either
    // case, over the whole array.
    ml.get_key_or_arr_i32_4(LLM_KV_ROPE_DIMENSION_SECTIONS, hp.rope_sections, 4, false);
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    for (int32_t s : hp.rope_sections) {
        // A section is a count of rotary dimensions, so a negative value is refused before a graph
        // can use it. Zero is accepted.
        if (s < 0) refuse(*this, murel_format("negative rotary section size %d", s));
    }
    check_heads(*this, false);
    check_head_sizes(*this, true);
    switch (hp.n_layer()) {
        case 18: type = size_label("0.3B"); break;
        case 28: type = size_label("21B.A3B"); break;
        case 54: type = size_label("300B.A47B"); break;
        default: type = 0;
    }
}

void murel_model_paddleocr::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, gqa = hp.n_embd_v_gqa(0);
    // Q width is computed from the heads because it need not equal n_embd: 16 heads of 128 give
    // 2048 even if n_embd is 1024. The output projection then maps n_q back to n_embd.
    const int64_t n_q = int64_t(hp.n_embd_head_k(0)) * hp.n_head(0);
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        create_tensor_qkv(l, il, n_embd, n_q, gqa, gqa, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_q, n_embd}, 0);
        // Optional, so models with and without this bias both load.
        l.bo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "bias", il), {n_embd}, TENSOR_FLAG_OPTIONAL);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        create_swiglu(*this, l, il, hp.n_ff(0));
    }
}

// Four position values a token, rotated by sections.
struct murel_model_paddleocr::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        // The default decoder options are enough here; this file adds no layer code of its own.
        output_head(*this, decoder_trunk(*this, decoder_opts{}));
    }
};

void murel_model_paddleocr::build_arch_graph(const llm_graph_params& params) const {
    build_graph_with<graph>(params);
}
