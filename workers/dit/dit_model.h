// The diffusion transformer: three transformer stacks (the backbone that
// predicts flow velocities, the prompt and lyric text encoders), the
// projections around them and three raw tables read from the file mapping.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "backends.h"
#include "dit_sampler.h"
#include "model_file.h"
#include "protocol.h"

struct DitLayer {
    ovra_tensor* norm1 = nullptr;
    ovra_tensor* norm2 = nullptr;
    ovra_tensor* mlp_gate = nullptr;
    ovra_tensor* mlp_up = nullptr;
    ovra_tensor* mlp_down = nullptr;
    ovra_tensor* mlp_gate_up = nullptr;    // when set: mlp_gate's rows, then mlp_up's, in one matrix
    ovra_tensor* refiner_key = nullptr;    // F16 [dim, 16, heads]
    ovra_tensor* refiner_value = nullptr;  // F16 [dim, 16, heads]
    ovra_tensor* refiner_scale = nullptr;  // F32, one element
    ovra_tensor* attn_q = nullptr;         // present: a full-attention layer
    ovra_tensor* attn_k = nullptr;
    ovra_tensor* attn_v = nullptr;
    ovra_tensor* attn_qkv = nullptr;       // when set: attn_q's rows, then attn_k's and attn_v's
    ovra_tensor* attn_o = nullptr;
    ovra_tensor* attn_q_norm = nullptr;
    ovra_tensor* attn_k_norm = nullptr;
    ovra_tensor* gdn_qkv = nullptr;
    ovra_tensor* gdn_z = nullptr;
    ovra_tensor* gdn_a = nullptr;
    ovra_tensor* gdn_b = nullptr;
    ovra_tensor* gdn_out = nullptr;
    ovra_tensor* gdn_conv = nullptr;
    ovra_tensor* gdn_dt_bias = nullptr;
    ovra_tensor* gdn_decay = nullptr;
    ovra_tensor* gdn_norm = nullptr;
};

struct DitStack {
    int32_t hidden_size = 0;
    int32_t num_attention_heads = 0;
    int32_t num_key_value_heads = 0;
    int32_t head_dim = 0;
    int32_t rope_dimensions = 0;
    int32_t linear_num_value_heads = 0;
    int32_t linear_key_head_dim = 0;
    int32_t linear_conv_kernel_dim = 0;
    float rope_theta = 0.0f;
    float rms_norm_eps = 0.0f;
    std::vector<DitLayer> layers;
    ovra_tensor* norm = nullptr;
};

// Most recently used text encodings keyed by the exact token list.
struct EncodingCacheEntry {
    std::vector<int32_t> tokens;
    std::vector<float> encoding;
};
struct EncodingCache {
    static const size_t capacity = 8;
    std::deque<EncodingCacheEntry> entries;  // oldest first
};

// Ends the process when an encoding of n prompt (or lyric) tokens is empty or
// past its bound; callers check the count of a token file's header with it
// before the ids are read.
void dit_check_token_count(bool lyric, int64_t n);

// True when no value of [first, last) is NaN or infinite.
bool all_finite(const float* first, const float* last);

// Re-lays a stored F32 [heads * dim, 16] refiner table as F16 [dim, 16, heads]:
// head h's 16 rows become contiguous.
void refiner_relayout(const float* raw, int64_t heads, int64_t dim, uint16_t* out);

struct DiT {
    std::vector<std::unique_ptr<uint16_t[]>> refiner_staging;
    DitStack backbone, prompt, lyric;

    ovra_tensor* target_proj_weight = nullptr;
    ovra_tensor* target_proj_bias = nullptr;
    ovra_tensor* src_proj_weight = nullptr;
    ovra_tensor* src_proj_bias = nullptr;
    ovra_tensor* prompt_proj_weight = nullptr;
    ovra_tensor* prompt_proj_bias = nullptr;
    ovra_tensor* lyric_proj_weight = nullptr;
    ovra_tensor* lyric_proj_bias = nullptr;
    ovra_tensor* proj_in_target = nullptr;
    ovra_tensor* proj_in_static = nullptr;
    ovra_tensor* proj_in_bias = nullptr;
    ovra_tensor* proj_out_weight = nullptr;
    ovra_tensor* proj_out_bias = nullptr;
    ovra_tensor* flow_head_weight = nullptr;
    ovra_tensor* flow_head_bias = nullptr;
    ovra_tensor* t_embed_mlp0_weight = nullptr;
    ovra_tensor* t_embed_mlp0_bias = nullptr;
    ovra_tensor* t_embed_mlp2_weight = nullptr;
    ovra_tensor* t_embed_mlp2_bias = nullptr;
    ovra_tensor* mask_embed = nullptr;
    ovra_tensor* time_embed = nullptr;
    ovra_tensor* token_embed = nullptr;  // velotune_token_embed
    ovra_tensor* token_proj = nullptr;   // velotune_token_proj
    ovra_tensor* null_vocal = nullptr;

    ovra_tensor* gdn_state = nullptr;

    MappedOktoFile file;
    const uint16_t* prompt_embed = nullptr;
    const uint16_t* lyric_embed = nullptr;
    const float* silence = nullptr;
    int32_t prompt_embed_rows = 0;
    int32_t lyric_embed_rows = 0;
    int32_t silence_rows = 0;
    int32_t time_rows = 0;
    float shift = 0.0f;

    BackendPair backends;
    ovra_backend_sched_t sched = nullptr;
    WeightCtx weights;

    // generation graph cache
    std::vector<uint8_t> graph_mem;
    ovra_context* graph_ctx = nullptr;
    ovra_cgraph* graph = nullptr;
    int32_t graph_prompt_rows = 0;
    int32_t graph_lyric_rows = 0;
    int32_t graph_frames = -1;  // -1: no valid graph
    ovra_tensor* x_target = nullptr;
    ovra_tensor* x_static = nullptr;
    ovra_tensor* in_frame_mask = nullptr;
    ovra_tensor* in_code_positions = nullptr;
    ovra_tensor* in_codes = nullptr;
    ovra_tensor* in_prompt = nullptr;
    ovra_tensor* in_lyric = nullptr;
    ovra_tensor* time_features = nullptr;
    ovra_tensor* pos_forward = nullptr;
    ovra_tensor* pos_backward = nullptr;
    ovra_tensor* graph_out = nullptr;
    int32_t graph_builds = 0;  // generation graphs built so far
    bool holds_backends = false;

    DiT() = default;
    DiT(const DiT&) = delete;
    DiT& operator=(const DiT&) = delete;
    ~DiT() { release(); }

    // Maps and checks the file, uploads the weights. Ends the process on any failure.
    void load(const char* path, const char* expected_refiner);
    void load_stack(DitStack& stack, const char* name);
    ovra_tensor* load_refiner_kv(const char* name, int64_t heads, int64_t dim);
    ovra_tensor* require_tensor(const char* name);
    int32_t stack_key_i32(const char* name, const char* key) const;
    float stack_key_f32(const char* name, const char* key) const;

    // Graph building (nodes only; the caller allocates and runs).
    static ovra_tensor* flash_attn(ovra_context* ctx, ovra_tensor* q, ovra_tensor* k, ovra_tensor* v,
                                   ovra_tensor* mask);
    ovra_tensor* build_attention(ovra_context* ctx, const DitStack& stack, const DitLayer& layer, ovra_tensor* h,
                                 ovra_tensor* positions, ovra_tensor* mask, ovra_tensor** query_out) const;
    ovra_tensor* build_gdn(ovra_context* ctx, const DitStack& stack, const DitLayer& layer, ovra_tensor* h,
                           ovra_tensor** query_out) const;
    ovra_tensor* build_stack(ovra_context* ctx, const DitStack& stack, ovra_tensor* x, ovra_tensor* positions,
                             ovra_tensor* mask, ovra_tensor* reverse_index, bool fp16_retry,
                             int64_t n_prefix) const;

    // Text encoding.
    std::vector<float> encode_text(const DitStack& stack, const uint16_t* table, const std::vector<int32_t>& tokens,
                                   bool fp16_retry);
    const std::vector<float>& encode_cached(const DitStack& stack, const uint16_t* table, EncodingCache& cache,
                                            const std::vector<int32_t>& tokens, bool& hit);

    // Generation graph and one model evaluation.
    void build_graph(int32_t a, int32_t b, int32_t F);
    void evaluate(const DitStepInputs& inputs, const float* x, float t, float* out);
    std::vector<float> generate(const DitRequest& request);

    // The cached graph, the scheduler, the weights, the mapping, then the
    // reference on the backends.
    void release();
};
