// The Moshi decoder: RMS norms, rotary positions, a window on every layer and an
// output head that may cover fewer rows than the vocabulary.
#include "archs-mq.h"
#include "graph-helpers.h"

using namespace murel_mq;

void murel_model_moshi::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    // The window limits every layer's attention; a window of 0 leaves nothing to attend to.
    if (hp.n_swa == 0) refuse(*this, "sliding window must be > 0");
    check_heads(*this, true);
    check_head_sizes(*this, true);
    switch (hp.n_layer()) {
        case 16: type = size_label("1B"); break;
        case 24: type = size_label("2B"); break;
        default: type = 0;
    }
}

void murel_model_moshi::load_arch_tensors(murel_model_loader& loader) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, gqa = hp.n_embd_v_gqa(0), V = n_vocab(*this);
    int64_t H = V;
    if (const ovra_tensor* meta = loader.get_tensor_meta(tn(arch, LLM_TENSOR_OUTPUT, "weight").str())) H = meta->ne[1];
    if (H <= 0 || H > V) {
        throw std::runtime_error(murel_format("tensor 'output.weight' has invalid head size %lld (vocab size %lld)",
                                              (long long)H, (long long)V));
    }
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, V}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n_embd, H}, 0);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        create_tensor_qkv(l, il, n_embd, n_embd, gqa, gqa, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        create_swiglu(*this, l, il, hp.n_ff(0));
    }
}

// The cache keeps every layer to its window; the head may end before the vocabulary does.
struct murel_model_moshi::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        ovra_tensor* cur = build_lora_mm(model.output, decoder_trunk(*this, decoder_opts{}));
        cur = pad_neg_inf(ctx0, cur, model.output_norm, model.tok_embd->ne[1] - model.output->ne[1], false);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

void murel_model_moshi::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
