// The inference context's resolved parameters, read by the memories, the
// graph builders and the model's rotary rules.
#pragma once

#include "ovra-backend.h"

#include <cstdint>
#include <vector>

struct murel_model;
struct murel_memory_i;
struct murel_context;

struct murel_cparams {
    uint32_t n_ctx = 0;
    uint32_t n_ctx_seq = 0;  // context length per sequence
    uint32_t n_batch = 0;
    uint32_t n_ubatch = 0;
    uint32_t n_seq_max = 1;
    uint32_t n_rs_seq = 0;
    bool rs_replay = false;
    uint32_t n_outputs_max = 0;
    uint32_t n_outputs_max_per_seq = 0;
    int32_t n_threads = 0;
    int32_t n_threads_batch = 0;
    int32_t nextn_layer_offset = 0;
    float rope_freq_base = 0.0f;
    float rope_freq_scale = 0.0f;
    uint32_t n_ctx_orig_yarn = 0;
    float yarn_ext_factor = 0.0f;
    float yarn_attn_factor = 0.0f;
    float yarn_beta_fast = 0.0f;
    float yarn_beta_slow = 0.0f;
    bool embeddings = false;
    bool embeddings_nextn = false;
    bool embeddings_nextn_masked = false;
    bool causal_attn = true;
    int32_t vocab_window_start = 0;
    int32_t vocab_window_size = 0;  // <= 0: the whole vocabulary
    bool offload_kqv = true;
    bool flash_attn = false;
    bool auto_fa = false;
    bool fused_hc_pre = false;
    bool fused_hc_comb = false;
    bool fused_hc_post = false;
    bool auto_fused_hc = false;
    bool fused_top_k_mask = false;
    bool auto_fused_top_k_mask = false;
    bool kv_rows = false;
    bool auto_kv_rows = false;
    bool no_perf = true;
    bool op_offload = true;
    bool kv_unified = false;
    bool pipeline_parallel = false;
    bool moe_random_routing = false;
    uint64_t moe_cache_size = 0;
    float moe_cache_cpu_share = 0.0f;
    std::vector<bool> embeddings_layer_inp;  // n_layer() + 1 capture flags
    bool embeddings_layer_inp_dev = false;
    bool embeddings_nextn_dev = false;
    int32_t ctx_type = 0;
    int32_t rope_scaling_type = -1;
    int32_t pooling_type = -1;
    ovra_backend_sched_eval_callback cb_eval = nullptr;
    void* cb_eval_user_data = nullptr;
    murel_context* ctx_other = nullptr;
    murel_context* ctx_state_src = nullptr;
    // The context given as ctx_other: its model and its memory, when there is one.
    const murel_model* ctx_other_model = nullptr;
    murel_memory_i* ctx_other_memory = nullptr;
};
