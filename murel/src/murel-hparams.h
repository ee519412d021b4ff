// The hyper-parameter record of a model: sizes, per-layer counts and widths,
// attention, rotary, expert and state-space settings. A plain value filled
// while the model loads and read-only afterwards; consumers go through the
// bound-checked accessors instead of the per-layer arrays.
#pragma once

#include <array>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <limits>

#define MUREL_MAX_LAYERS 512
#define MUREL_MAX_EXPERTS 1024

enum murel_swa_type : int32_t {
    MUREL_SWA_TYPE_NONE = 0,
    MUREL_SWA_TYPE_STANDARD = 1,
    MUREL_SWA_TYPE_CHUNKED = 2,
    MUREL_SWA_TYPE_SYMMETRIC = 3,
};

struct murel_hparams_posnet {
    uint32_t n_embd = 0;
    uint32_t n_layer = 0;
};

struct murel_hparams_convnext {
    uint32_t n_embd = 0;
    uint32_t n_layer = 0;
};

struct murel_hparams {
    // ---- flags and basic sizes ----
    bool vocab_only = false;
    bool rope_finetuned = false;
    bool use_par_res = false;
    bool swin_norm = false;
    bool norm_before_residual = false;
    bool norm_before_fc = false;

    uint32_t n_ctx_train = 0;
    uint32_t n_embd = 0;
    uint32_t n_layer_all = 0;    // including the next-token-prediction layers; 1 to 512
    uint32_t n_layer_nextn = 0;  // trailing next-token-prediction layers
    uint32_t n_layer_decision = 0;
    int32_t no_rope_layer = -1;  // one layer that never uses rotary embedding, -1 for none
    uint32_t n_expert = 0;
    uint32_t n_rel_attn_bkts = 0;
    uint32_t n_value_expert = 0;
    uint32_t n_value_expert_used = 0;
    int32_t n_layer_kv_from_start = -1;  // first layer reusing an earlier layer's KV cache, -1 for none
    std::array<int32_t, MUREL_MAX_LAYERS> kv_source_arr = {};  // per layer, the layer whose KV cache it reads

    // ---- head sizes ----
    uint32_t n_embd_head_k_impl = 0;
    uint32_t n_embd_head_v_impl = 0;
    uint32_t n_embd_head_k_swa = 0;
    uint32_t n_embd_head_v_swa = 0;
    uint32_t n_rot_impl = 0;
    uint32_t n_rot_swa = 0;
    uint32_t n_embd_head_k_mla_impl = 0;
    uint32_t n_embd_head_v_mla_impl = 0;

    murel_hparams_posnet posnet;
    murel_hparams_convnext convnext;

    uint32_t n_shortconv_l_cache = 0;
    uint32_t n_embd_shortconv = 0;  // 0: n_embd

    // ---- per-layer arrays ----
    std::array<uint32_t, MUREL_MAX_LAYERS> n_head_arr = {};
    std::array<uint32_t, MUREL_MAX_LAYERS> n_head_kv_arr = {};
    std::array<uint32_t, MUREL_MAX_LAYERS> n_ff_arr = {};
    std::array<uint32_t, MUREL_MAX_LAYERS> n_ff_exp_arr = {};
    std::array<uint32_t, MUREL_MAX_LAYERS> n_expert_used_arr = {};

    // ---- mixture of experts and low-rank attention ----
    uint32_t n_layer_dense_lead = 0;
    uint32_t n_lora_q = 0;
    uint32_t n_lora_kv = 0;
    uint32_t n_ff_shexp = 0;
    uint32_t n_ff_chexp = 0;
    uint32_t n_expert_shared = 0;
    uint32_t n_norm_groups = 0;
    uint32_t n_expert_groups = 0;
    uint32_t n_group_used = 0;
    uint32_t n_group_experts = 0;
    uint32_t n_lora_kv_swa = 0;
    uint32_t n_embd_head_k_mla_swa = 0;
    uint32_t n_embd_head_v_mla_swa = 0;

    float expert_group_scale = 0.05f;
    float expert_weights_scale = 0.0f;
    bool expert_weights_norm = false;
    float expert_weights_norm_eps = 0.0f;  // > 0: epsilon of the expert-weight normalisation
    bool expert_gating_as_kind4 = false;   // tensor loading treats the model as gating kind 4
    int32_t expert_gating_func = 0;
    uint32_t moe_every_n_layers = 0;
    uint32_t moe_latent_size = 0;

    // ---- norms, caps and RWKV sizes ----
    float f_norm_eps = 0.0f;
    float f_norm_rms_eps = 0.0f;
    float f_norm_group_eps = 0.0f;
    float f_norm_latent_rms_eps = 0.0f;
    float f_post_norm_eps = 0.0f;

    float f_attn_logit_softcapping = 50.0f;
    float f_router_logit_softcapping = 30.0f;
    float f_final_logit_softcapping = 30.0f;

    uint32_t rescale_every_n_layers = 0;
    uint32_t time_mix_extra_dim = 0;
    uint32_t time_decay_extra_dim = 0;
    uint32_t wkv_head_size = 0;
    uint32_t token_shift_count = 2;
    uint32_t n_lora_decay = 0;
    uint32_t n_lora_iclr = 0;
    uint32_t n_lora_value_res_mix = 0;
    uint32_t n_lora_gate = 0;

    // ---- rotary position embedding ----
    float rope_attn_factor = 1.0f;
    float rope_freq_base_train = 0.0f;
    float rope_freq_base_train_swa = 10000.0f;
    float rope_freq_scale_train = 0.0f;
    float rope_freq_scale_train_swa = 1.0f;
    float rope_scaling_alpha = 0.0f;
    uint32_t n_ctx_orig_yarn = 0;
    float rope_yarn_log_mul = 0.0f;
    float yarn_ext_factor = -1.0f;
    float yarn_attn_factor = 1.0f;
    float yarn_beta_fast = 32.0f;
    float yarn_beta_slow = 1.0f;

    std::array<int32_t, 4> rope_sections = {};
    int32_t rope_section_order = 0;
    std::array<uint32_t, MUREL_MAX_LAYERS> rope_pattern = {};  // non-zero: the layer applies rotary embedding

    // ---- sliding window and layer kinds ----
    int32_t swa_type = MUREL_SWA_TYPE_NONE;
    uint32_t n_swa = 0;
    int32_t non_causal_type = 0;
    std::array<uint32_t, MUREL_MAX_LAYERS> swa_layers = {};
    std::array<uint32_t, MUREL_MAX_LAYERS> recurrent_layer_arr = {};

    // ---- state-space, linear-attention and family extras ----
    uint32_t ssm_d_conv = 0;
    uint32_t ssm_d_inner = 0;
    uint32_t ssm_d_state = 0;
    uint32_t ssm_dt_rank = 0;
    uint32_t ssm_n_group = 0;
    float ssm_norm_eps = 0.0f;

    uint32_t n_embd_head_rec = 0;
    uint32_t n_embd_head_kda = 0;
    bool kda_safe_gate = false;
    uint32_t n_embd_conv2 = 0;

    uint32_t router_hidden_size = 0;
    uint32_t n_expert_latent = 0;
    uint32_t attn_res_block_size = 0;
    float kda_gate_lower_bound = -std::numeric_limits<float>::infinity();
    float situ_beta = 1.0f;
    float situ_linear_beta = 0.0f;

    uint32_t n_hrm_layers_per_stack = 0;
    uint32_t n_hrm_h_cycles = 0;
    uint32_t n_hrm_l_cycles = 0;
    bool hrm_prefix_lm = false;

    uint32_t metis_pass_count = 0;
    uint32_t metis_memory_length = 0;
    uint32_t metis_route_length = 0;
    uint32_t n_lora_pass = 0;
    float metis_continuation_logit_limit = 0.0f;
    float f_xsa_eps = 0.0f;
    std::array<float, 3> final_logit_sigmoid_capping = {};

    uint32_t n_ff_mudd = 0;
    uint32_t n_mudd_taps = 0;
    std::array<uint32_t, MUREL_MAX_LAYERS> mudd_tap_indices = {};

    uint32_t attn_relative_length = 0;
    uint32_t attn_relative_extent = 0;
    uint32_t n_vocab_unpadded = 0;
    uint32_t n_vocab = 0;
    uint32_t attn_log_scale_floor = 0;
    float attn_log_scale_alpha = 0.0f;
    float f_attn_qk_clip = 0.0f;
    float f_attn_relative_clip = 0.0f;
    bool ssm_dt_b_c_rms = false;

    float f_clamp_kqv = 0.0f;
    float f_max_alibi_bias = 0.0f;
    float f_logit_scale = 0.0f;
    float f_residual_scale = 0.0f;
    float f_embedding_scale = 0.0f;
    float f_attention_scale = 0.0f;
    float f_attn_out_scale = 0.0f;
    uint32_t attn_temperature_length = 0;
    float f_attn_value_scale = 0.0f;

    bool causal_attn = true;
    bool use_alibi = false;
    bool attn_soft_cap = false;
    bool use_kq_norm = false;

    uint32_t n_cls_out = 1;
    uint32_t n_embd_inp_explicit = 0;
    uint32_t n_embd_inp_override = 0;
    uint32_t n_embd_out_impl = 0;

    // drafters
    uint32_t dflash_block_size = 0;
    uint32_t conv_kernel_size = 0;
    uint32_t conv_group_size = 0;
    uint32_t selector_rank = 0;
    uint32_t selector_top_k = 0;
    bool selector_softcap_after_correction = false;
    bool has_markov_context = false;
    uint32_t lilicorr_hidden_size = 0;
    uint32_t lilicorr_candidate_topk = 0;
    uint32_t lilicorr_num_heads = 0;
    uint32_t lilicorr_num_layers = 0;
    float lilicorr_vector_eps = 0.0f;
    float lilicorr_logit_scale = 0.0f;

    uint32_t n_moe_layer_step = 0;
    uint32_t n_no_rope_layer_step = 4;
    uint32_t n_attn_temp_floor_scale = 0;
    float f_attn_temp_scale = 0.0f;
    float f_attn_temp_offset = 0.0f;
    bool attn_temp_log1p = false;
    uint32_t n_realtime_delay = 0;
    bool classifier_free_guidance = false;
    // alternating-update family
    uint32_t n_altup = 4;
    uint32_t i_altup_act = 0;
    uint32_t laurel_rank = 64;
    uint32_t n_altup_correct = 256;
    uint32_t dense_2_feat_in = 0;
    uint32_t dense_2_feat_out = 0;
    uint32_t dense_3_feat_in = 0;
    uint32_t dense_3_feat_out = 0;

    std::array<float, MUREL_MAX_LAYERS> xielu_alpha_n = {};
    std::array<float, MUREL_MAX_LAYERS> xielu_alpha_p = {};
    std::array<float, MUREL_MAX_LAYERS> xielu_beta = {};
    std::array<float, MUREL_MAX_LAYERS> xielu_eps = {};

    // ---- sparse-attention indexer, hyper-connections, per-layer embeddings ----
    uint32_t indexer_n_head = 0;
    uint32_t indexer_head_size = 0;
    uint32_t indexer_top_k = 0;
    uint32_t indexer_kpool = 0;
    bool indexer_kpool_select_tail = true;
    int32_t indexer_hybrid_n_blocks = 3;  // hybrid indexed memory
    bool indexer_hybrid = false;
    uint32_t indexer_block_size = 0;
    uint32_t indexer_local_blocks = 0;
    std::array<uint32_t, MUREL_MAX_LAYERS> indexer_types = {};  // non-zero: the layer has a full indexer

    uint32_t dsv4_o_group_count = 0;
    uint32_t dsv4_o_lora_rank = 0;
    uint32_t dsv4_hc_mult = 0;
    bool dsv4_hc_single_pass = false;
    uint32_t hc_sinkhorn_iterations = 0;
    uint32_t dsv4_hash_layer_count = 0;
    float compress_rope_freq_base = 0.0f;
    float hc_eps = 0.0f;

    std::array<uint32_t, MUREL_MAX_LAYERS> dsv4_compress_ratios = {};
    std::array<int32_t, MUREL_MAX_LAYERS> dsv41_kv_src = {};  // compressed-KV source layer, negative for none
    std::array<int32_t, MUREL_MAX_LAYERS> dsv41_idx_src = {};  // top-k source layer, negative for none

    int32_t dsv41_cand_src = -1;  // candidate-block source layer, negative for no candidate stage
    uint32_t dsv41_cand_top_k_blocks = 0;
    uint32_t dsv41_cand_block_size = 0;
    uint32_t hc_low_rank = 0;
    float hc_magnitude = 0.0f;

    uint32_t ple_ngram_size = 0;
    uint32_t ple_heads_per_ngram = 0;
    uint32_t ple_conv_kernel = 0;
    uint32_t ple_ngram_heads = 0;  // non-zero: per-layer n-gram embeddings from the token history
    uint32_t ple_n_embd = 0;
    uint32_t ple_eos_token_id = 0;
    uint32_t ple_image_token_id = 0;
    int32_t ple_placeholder_token = -1;  // token recorded for cells filled from embedding rows
    uint32_t n_kv_compress_groups = 1;   // compressed-KV families
    uint32_t engram_pad_token_id = 0;

    std::bitset<MUREL_MAX_LAYERS> ple_layers;  // bit il: layer il has per-layer embeddings
    std::array<uint64_t, 8> ple_layer_multipliers = {};
    std::array<uint32_t, 64> ple_head_vocab_sizes = {};
    std::array<uint32_t, 64> ple_head_offsets = {};
    uint32_t ple_head_dim = 0;  // width of an engram table row
    uint32_t ple_n_layers = 0;  // layers with engram lookups

    uint32_t n_deepstack_layers = 0;
    std::array<uint32_t, MUREL_MAX_LAYERS> deepstack_mapping_arr = {};

    // ---- output and typing ----
    uint32_t n_embd_altup = 0;
    int32_t dec_start_token_id = -1;
    uint32_t n_dec_layer = 0;

    int32_t pooling_type = 0;
    int32_t cls_pooling_type = -1;
    int32_t rope_type = -1;
    int32_t rope_scaling_type_train = 0;
    int32_t ffn_act_type = 0;
    int32_t cls_act_type = 4;  // the tensor library's TANH

    std::array<float, MUREL_MAX_LAYERS> swiglu_clamp_exp = {};  // 0 disables
    std::array<float, MUREL_MAX_LAYERS> swiglu_clamp_shexp = {};
    std::array<float, MUREL_MAX_LAYERS> swiglu_clamp = {};

    // ---- accessors; a layer index out of range ends the process ----
    uint32_t n_layer() const;

    uint32_t n_head(uint32_t il = 0) const;
    uint32_t n_head_kv(uint32_t il = 0) const;
    uint32_t n_ff(uint32_t il = 0) const;
    uint32_t n_ff_exp(uint32_t il = 0) const;
    uint32_t n_expert_used(uint32_t il = 0) const;
    uint32_t n_gqa(uint32_t il = 0) const;
    uint32_t n_expert_used_max() const;

    uint32_t n_embd_head_k(uint32_t il = 0) const;
    uint32_t n_embd_head_v(uint32_t il = 0) const;
    uint32_t n_rot(uint32_t il = 0) const;
    uint32_t n_embd_k_gqa(uint32_t il = 0) const;
    uint32_t n_embd_v_gqa(uint32_t il = 0) const;
    uint32_t n_embd_v_gqa_max() const;
    bool is_n_embd_v_gqa_variable() const;

    bool is_mla() const;
    uint32_t n_embd_head_k_mla() const;
    uint32_t n_embd_head_v_mla() const;

    uint32_t n_embd_inp() const;
    uint32_t n_embd_inp_ext() const;
    uint32_t n_embd_out() const;

    bool is_swa(uint32_t il) const;
    bool is_recr(uint32_t il) const;
    bool is_swa_any() const;
    bool is_ple(uint32_t il) const;
    bool is_indexer_full(uint32_t il) const;
    int32_t kv_source(uint32_t il) const;
    bool has_own_kv(uint32_t il) const;
    bool has_rope(uint32_t il) const;

    uint32_t n_pos_per_embd() const;
    uint32_t n_embd_r() const;  // rolling (convolution) state a sequence keeps
    uint32_t n_embd_s() const;  // recurrent state a sequence keeps

    // Sliding-window layout: period n (0: every main layer), dense first or last in each period.
    void set_swa_pattern(uint32_t n_pattern, bool dense_first = false);
    bool use_mrope() const;
    uint32_t n_embd_conv_extra() const;
};
