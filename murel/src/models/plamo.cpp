// The first PLaMo decoder: RMS norms and attention and feed-forward in parallel on one normed input.
#include "archs-mq.h"

using namespace murel_mq;

void murel_model_plamo::load_arch_hparams(murel_model_loader& ml) {
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    require_eps(*this, hparams.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, true);
    check_head_sizes(*this, true);
    type = hparams.n_layer() == 40 ? size_label("13B") : 0;
}

void murel_model_plamo::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, gqa = hp.n_embd_v_gqa(0);
    create_embd_and_head(*this, false);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        create_tensor_qkv(l, il, n_embd, n_embd, gqa, gqa, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, 0);
        create_swiglu(*this, l, il, hp.n_ff(0));
    }
}
