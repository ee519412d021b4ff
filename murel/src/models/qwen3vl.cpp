// The Qwen3 vision-language decoder (and qwen3tts): deepstack inputs, interleaved
// multi-section rotary positions and an output head that may be shorter than the vocabulary.
#include "archs-mq.h"
#include "graph-helpers.h"

using namespace murel_mq;

void murel_model_qwen3vl::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_u32(LLM_KV_N_DEEPSTACK_LAYERS, hp.n_deepstack_layers, false);
    ml.get_key_or_arr_i32_4(LLM_KV_ROPE_DIMENSION_SECTIONS, hp.rope_sections, 4);
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    // Each deepstack layer adds a feature block after one main layer.
    if (hp.n_deepstack_layers > hp.n_layer()) {
        refuse(*this, murel_format("%u deepstack layers exceed %u layers", hp.n_deepstack_layers, hp.n_layer()));
    }
    check_heads(*this, false);
    check_head_sizes(*this, true);
    // The depth alone names the size except at 36 layers, which two sizes share; there an
    // embedding width of 2560 means 4B and other widths mean 8B. Unlisted depths get type 0 and
    // are not refused.
    switch (hp.n_layer()) {
        case 28: type = size_label("1.7B"); break;
        case 36: type = size_label(hp.n_embd == 2560 ? "4B" : "8B"); break;
        case 64: type = size_label("32B"); break;
        default: type = 0;
    }
}

void murel_model_qwen3vl::load_arch_tensors(murel_model_loader& loader) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, V = n_vocab(*this);
    // The query width comes from layer 0 and is used for every layer below, so all layers must
    // have the same head layout. For example, 32 heads of 128 give 4096.
    const int64_t n_q = int64_t(hp.n_embd_head_k(0)) * hp.n_head(0);

    const std::string head_name = tn(arch, LLM_TENSOR_OUTPUT, "weight").str();
    int64_t n_head_out = arch == LLM_ARCH_QWEN3TTS ? 3072 : V;
    // The tensor in the file, if there is one, overrides the default: its second dimension is the
    // number of ids the head scores.
    if (const ovra_tensor* meta = loader.get_tensor_meta(head_name)) n_head_out = meta->ne[1];
    // The upper bound keeps the padding in the graph from going negative, since it adds the
    // vocabulary size minus the head size.
    if (n_head_out <= 0 || n_head_out > V) {
        throw std::runtime_error(murel_format("tensor 'output.weight' has invalid head size %lld (vocab size %lld)",
                                              (long long)n_head_out, (long long)V));
    }
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, V}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n_embd, n_head_out}, TENSOR_FLAG_OPTIONAL);
    // This is reached when the file has no output matrix, so n_head_out still holds its default:
    // the full vocabulary, or 3072 for qwen3tts. The duplicate of the embedding is requested with
    // that many rows.
    if (!output) {
        output = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_head_out}, TENSOR_FLAG_DUPLICATE);
    }
    cls_out = create_tensor(tn(arch, LLM_TENSOR_CLS_OUTPUT, "weight"), {n_embd, int64_t(hp.n_cls_out)},
                            TENSOR_FLAG_OPTIONAL);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        // Key and value widths are layer 0's as well, like n_q, and so is the feed-forward length
        // passed to create_swiglu.
        create_tensor_qkv(l, il, n_embd, n_q, hp.n_embd_v_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_q, n_embd}, 0);
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {int64_t(hp.n_embd_head_k(0))}, 0);
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {int64_t(hp.n_embd_head_k(0))}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        create_swiglu(*this, l, il, hp.n_ff(0));
    }
}

struct murel_model_qwen3vl::graph : murel_model_qwen3::graph {
    // The base is built with trunk_only so that this constructor can add its own head.
    // vision_language has to be set before build_trunk() is called, or the trunk would be built
    // without it.
    explicit graph(const llm_graph_params& params) : murel_model_qwen3::graph(params, trunk_only{}) {
        vision_language = true;
        // The product has one row per id the head scores. With 5000 ids and a head of 3072, the
        // padding below adds 1928 entries of minus infinity in front, so that positions in
        // t_logits are vocabulary ids again.
        ovra_tensor* cur = build_lora_mm(model.output, build_trunk());
        // A head shorter than the vocabulary scores the last ids; the others never win.
        cur = pad_neg_inf(ctx0, cur, model.output_norm, model.tok_embd->ne[1] - model.output->ne[1], true);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

void murel_model_qwen3vl::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
