// The PocketTTS decoder: layer norms with biases, a GELU block and a head tied to the token embedding.
#include "archs-mq.h"

using namespace murel_mq;

void murel_model_pockettts::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps);
    require_eps(*this, hp.f_norm_eps, "the layer norm epsilon");
    check_heads(*this, true);
    check_head_sizes(*this, true);
    switch (hp.n_layer()) {
        case 6: type = size_label("109M"); break;
        case 24: type = size_label("335M"); break;
        default: type = 0;
    }
}

void murel_model_pockettts::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd;
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab(*this)}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    output_norm_b = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "bias"), {n_embd}, 0);
    create_tied_head(*this);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        l.attn_norm_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "bias", il), {n_embd}, 0);
        create_tensor_qkv(l, il, n_embd, n_embd, hp.n_embd_v_gqa(0), hp.n_embd_v_gqa(0), TENSOR_FLAG_OPTIONAL);
        // All projections are optional to the loader, but a layer needs them to run.
        if (!l.wqkv && !(l.wq && l.wk && l.wv)) {
            refuse(*this, murel_format("layer %d has neither a fused nor separate Q, K and V projections", il));
        }
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_norm_b = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "bias", il), {n_embd}, 0);
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {int64_t(hp.n_ff(0)), n_embd}, 0);
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, int64_t(hp.n_ff(0))}, 0);
    }
}
