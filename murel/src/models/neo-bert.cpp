// The neo-bert encoder: RMS pre-norms, a fused QKV projection, a fused SwiGLU block and an optional classifier.
#include "archs-mq.h"

using namespace murel_mq;

void murel_model_neo_bert::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, true);
    check_head_sizes(*this, false);
    if (hp.n_layer() == 28) type = size_label("250M");
}

void murel_model_neo_bert::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, n_ff = hp.n_ff(0), gqa = hp.n_embd_v_gqa(0), n_cls = hp.n_cls_out;
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab(*this)}, 0);
    cls = create_tensor(tn(arch, LLM_TENSOR_CLS, "weight"), {n_embd, n_embd}, TENSOR_FLAG_OPTIONAL);
    cls_b = create_tensor(tn(arch, LLM_TENSOR_CLS, "bias"), {n_embd}, TENSOR_FLAG_OPTIONAL);
    cls_out = create_tensor(tn(arch, LLM_TENSOR_CLS_OUTPUT, "weight"), {n_embd, n_cls}, TENSOR_FLAG_OPTIONAL);
    cls_out_b = create_tensor(tn(arch, LLM_TENSOR_CLS_OUTPUT, "bias"), {n_cls}, TENSOR_FLAG_OPTIONAL);
    output_norm_enc = create_tensor(tn(arch, LLM_TENSOR_ENC_OUTPUT_NORM, "weight"), {n_embd}, 0);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        l.wqkv = create_tensor(tn(arch, LLM_TENSOR_ATTN_QKV, "weight", il), {n_embd, n_embd + 2 * gqa}, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, 2 * n_ff}, 0);
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd}, 0);
    }
}
