// The glm-dsa decoder: deepseek32's sparse latent attention with the indexer
// in the full layers only, rotated in neighbouring pairs, and GLM's defaults.
#include "deepseek2.h"

#include "archs-mq3.h"
#include "models.h"

using namespace murel_mq;

murel_rope_params murel_model_glm_dsa::get_rope_params_alt(const murel_cparams& cparams, int il) const {
    murel_rope_params rp = murel_model::get_rope_params_alt(cparams, il);
    rp.mode = 0;
    return rp;
}

void murel_model_glm_dsa::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    load_sparse_keys(ml, true);
    uint32_t gating = 0;
    ml.get_key_u32(LLM_KV_EXPERT_GATING_FUNC, gating, false);
    hp.expert_gating_func = gating == 0 ? LLM_EXPERT_GATING_FUNC_SIGMOID : int32_t(gating);
    if (hp.n_ctx_train >= 1048576) {
        hp.indexer_types.fill(0);
        for (uint32_t i : {0u, 1u, 2u}) hp.indexer_types[i] = 1;
        for (uint32_t i = 6; i <= 74; i += 4) hp.indexer_types[i] = 1;
    } else {
        hp.indexer_types.fill(1);
    }
    ml.get_key_or_arr_u32(LLM_KV_ATTENTION_INDEXER_TYPES, hp.indexer_types, hp.n_layer(), false);
    hp.f_attn_temp_scale = 0.0f;
    type = hp.n_layer() == 78 ? size_label("744B.A40B") : 0;

    check_sparse("GLM_DSA", true);
    if (hp.n_layer() > 0 && !hp.is_indexer_full(0)) {
        refuse(*this, "shared indexer layer must follow a previous full indexer layer: layer 0 is not a full one");
    }
}

void murel_model_glm_dsa::load_arch_tensors(murel_model_loader& ml) {
    const murel_hparams& hp = hparams;
    create_sparse_layers(ml, "GLM_DSA", TENSOR_FLAG_OPTIONAL, [&](uint32_t i) {
        const murel_layer& l = layers[i];
        // A full layer runs its indexer: a main layer whose tensors were loaded needs all five.
        const bool indexer = l.indexer_k_norm && l.indexer_k_norm_b && l.indexer_proj && l.indexer_k && l.indexer_q;
        if (i < hp.n_layer() && l.attn_norm && hp.is_indexer_full(i) && !indexer) {
            refuse(*this, murel_format("full indexer layer %u lacks some of its indexer tensors", i));
        }
    });
}
