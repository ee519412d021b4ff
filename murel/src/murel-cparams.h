// The inference context's resolved parameters, as far as the model reads
// them (rotary rules, memory factory).
#pragma once

#include <cstdint>

struct murel_model;
struct murel_memory_i;

struct murel_cparams {
    uint32_t n_ctx_seq = 0;  // context length per sequence
    uint32_t n_ubatch = 0;
    uint32_t n_seq_max = 1;
    uint32_t n_rs_seq = 0;
    bool rs_replay = false;
    bool offload_kqv = true;
    bool flash_attn = false;
    bool kv_unified = false;
    bool causal_attn = true;
    float rope_freq_base = 0.0f;
    float rope_freq_scale = 0.0f;
    uint32_t n_ctx_orig_yarn = 0;
    float yarn_ext_factor = 0.0f;
    float yarn_attn_factor = 0.0f;
    float yarn_beta_fast = 0.0f;
    float yarn_beta_slow = 0.0f;
    // The context given as ctx_other: its model and its memory, when there is one.
    const murel_model* ctx_other_model = nullptr;
    murel_memory_i* ctx_other_memory = nullptr;
};
