// The MiniMax-M3 decoder: per-head Q/K norms, leading dense layers, shared
// experts, and block-sparse attention chosen by an indexer on indexer layers.
#include "archs-mq3.h"

using namespace murel_mq;

void murel_model_minimax_m3::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_u32(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key_f32(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key_bool(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    uint32_t gating = 0;
    ml.get_key_u32(LLM_KV_EXPERT_GATING_FUNC, gating);
    hp.expert_gating_func = int32_t(gating);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hp.indexer_n_head);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hp.indexer_head_size);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_TOP_K, hp.indexer_top_k);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_BLOCK_SIZE, hp.indexer_block_size);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_LOCAL_BLOCKS, hp.indexer_local_blocks);
    for (uint32_t il = 0; il < hp.n_layer(); il++) hp.indexer_types[il] = il >= hp.n_layer_dense_lead ? 1 : 0;
    ml.get_key_or_arr_u32(LLM_KV_ATTENTION_INDEXER_TYPES, hp.indexer_types, hp.n_layer(), false);
    msa_block_size = int32_t(hp.indexer_block_size);
    msa_top_k = int32_t(hp.indexer_top_k);
    msa_local_blocks = int32_t(hp.indexer_local_blocks);

    if (hp.indexer_block_size == 0) refuse(*this, "hparams.indexer_block_size > 0");
    // Positions are padded to whole blocks with a mask, which needs a power of two.
    if ((hp.indexer_block_size & (hp.indexer_block_size - 1)) != 0 || hp.indexer_block_size > (1u << 30)) {
        refuse(*this, murel_format("indexer block size must be a power of two, got %u", hp.indexer_block_size));
    }
    if (hp.indexer_top_k == 0) refuse(*this, "indexer top-k must be > 0");
    if (hp.indexer_head_size == 0) refuse(*this, "indexer key length must be > 0");
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, false);
    check_head_sizes(*this, false);
    if (hp.n_layer_dense_lead > hp.n_layer()) {
        refuse(*this, murel_format("%u leading dense layers exceed %u layers", hp.n_layer_dense_lead, hp.n_layer()));
    }
    bool any_indexer = false;
    for (uint32_t il = 0; il < hp.n_layer(); il++) any_indexer = any_indexer || hp.is_indexer_full(il);
    // One indexer head scores the keys of each KV-head group.
    if (any_indexer && hp.indexer_n_head != hp.n_head_kv(0)) {
        refuse(*this, murel_format("%u indexer heads for %u KV heads: one indexer head per KV-head group",
                                   hp.indexer_n_head, hp.n_head_kv(0)));
    }
    if (hp.n_layer_dense_lead < hp.n_layer()) {
        check_experts(*this, "");
        check_gating(*this);
        if (hp.n_expert_shared == 0) refuse(*this, "shared expert count must be > 0");
        if (hp.n_ff_exp(0) == 0) refuse(*this, "expert feed-forward length must be > 0");
    }
    type = hp.n_layer() == 60 ? size_label("428B.A23B") : 0;
}

void murel_model_minimax_m3::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, d = hp.n_embd_head_k(0), d_q = d * hp.n_head(0);
    const int64_t x = hp.n_expert, f = hp.n_ff_exp(0), f_sh = f * hp.n_expert_shared;
    const int64_t d_i = hp.indexer_head_size, h_i = hp.indexer_n_head;
    create_embd_and_head(*this, false);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        create_qkv_out(*this, l, il, d_q, hp.n_embd_v_gqa(0), hp.n_embd_v_gqa(0));
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {d}, 0);
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {d}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        if (i < hp.n_layer_dense_lead) {
            create_swiglu(*this, l, il, hp.n_ff(0));
        } else {
            l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, x}, 0);
            l.ffn_exp_probs_b = create_tensor(tn(arch, LLM_TENSOR_EXP_PROBS_B, "bias", il), {x}, 0);
            create_experts(*this, l, il, f);
            l.ffn_gate_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), {n_embd, f_sh}, 0);
            l.ffn_up_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_SHEXP, "weight", il), {n_embd, f_sh}, 0);
            l.ffn_down_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), {f_sh, n_embd}, 0);
        }
        if (i < hp.n_layer() && hp.is_indexer_full(i)) {
            l.indexer_q = create_tensor(tn(arch, LLM_TENSOR_INDEXER_Q_PROJ, "weight", il), {n_embd, h_i * d_i}, 0);
            l.indexer_k = create_tensor(tn(arch, LLM_TENSOR_INDEXER_K_PROJ, "weight", il), {n_embd, d_i}, 0);
            l.indexer_q_norm = create_tensor(tn(arch, LLM_TENSOR_INDEXER_Q_NORM, "weight", il), {d_i}, 0);
            l.indexer_k_norm = create_tensor(tn(arch, LLM_TENSOR_INDEXER_K_NORM, "weight", il), {d_i}, 0);
        }
    }
}
