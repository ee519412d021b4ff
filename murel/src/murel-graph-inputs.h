// Graph inputs beyond tokens, positions and output rows: attention
// temperature, pooling selectors, batch rows, encoder output, random expert
// routes, backend sampling and the mask of attention without a cache.
#pragma once

#include "murel-graph.h"
#include "murel-hparams.h"
#include "murel-kv-cache.h"

#include <map>

struct murel_cross;
class murel_memory_recurrent_context;
class murel_memory_hybrid_context;

// Attention temperature per position.
struct llm_graph_input_attn_temp : llm_graph_input_i {
    llm_graph_input_attn_temp(uint32_t n_attn_temp_floor_scale, float f_attn_temp_scale, float f_attn_temp_offset,
                              bool attn_temp_power_law)
        : n_attn_temp_floor_scale(n_attn_temp_floor_scale),
          f_attn_temp_scale(f_attn_temp_scale),
          f_attn_temp_offset(f_attn_temp_offset),
          attn_temp_power_law(attn_temp_power_law) {}
    void set_input(const murel_ubatch* ubatch) override;
    bool can_reuse(const llm_graph_params& params) override;

    ovra_tensor* attn_scale = nullptr;  // F32 [1, 1, n_tokens]
    const uint32_t n_attn_temp_floor_scale;
    const float f_attn_temp_scale;
    const float f_attn_temp_offset;
    const bool attn_temp_power_law;
};

// Mean-pooling matrix: row k averages the tokens of the k-th sequence.
struct llm_graph_input_mean : llm_graph_input_i {
    explicit llm_graph_input_mean(const murel_cparams& cparams) : cparams(cparams) {}
    void set_input(const murel_ubatch* ubatch) override;

    ovra_tensor* mean = nullptr;  // F32 [n_tokens, n_seqs_unq]
    const murel_cparams cparams;
};

// Per sequence the row chosen by first-token, last-token or rank pooling.
struct llm_graph_input_cls : llm_graph_input_i {
    explicit llm_graph_input_cls(const murel_cparams& cparams) : cparams(cparams) {}
    void set_input(const murel_ubatch* ubatch) override;

    ovra_tensor* cls = nullptr;  // I32 [n_seqs_unq]
    const murel_cparams cparams;
};

// Per row its index in the batch.
struct llm_graph_input_batch_idxs : llm_graph_input_i {
    void set_input(const murel_ubatch* ubatch) override;
    bool can_reuse(const llm_graph_params& params) override;

    ovra_tensor* idxs = nullptr;  // I64 [n_tokens]
};

// The encoder output a decoder attends to.
struct llm_graph_input_cross_embd : llm_graph_input_i {
    explicit llm_graph_input_cross_embd(const murel_cross* cross) : cross(cross) {}
    void set_input(const murel_ubatch* ubatch) override;

    ovra_tensor* cross_embd = nullptr;  // F32 [n_embd, n_enc]
    const murel_cross* cross;
};

// Random expert ids for benchmarks: the same first position gives the same routes.
struct llm_graph_input_moe_ids : llm_graph_input_i {
    explicit llm_graph_input_moe_ids(uint32_t n_expert) : n_expert(n_expert) {}
    void set_input(const murel_ubatch* ubatch) override;
    bool can_reuse(const llm_graph_params& params) override;

    ovra_tensor* ids = nullptr;  // I32 [n_expert_used, n_tokens]
    const uint32_t n_expert;
};

// Lets the backend samplers of the output rows' sequences fill their own inputs.
struct llm_graph_input_sampling : llm_graph_input_i {
    explicit llm_graph_input_sampling(std::map<murel_seq_id, murel_sampler*> samplers)
        : samplers(std::move(samplers)) {}
    void set_input(const murel_ubatch* ubatch) override;
    bool can_reuse(const llm_graph_params& params) override;

    std::map<murel_seq_id, murel_sampler*> samplers;
};

// Masks of attention among the tokens of one micro-batch.
struct llm_graph_input_attn_no_cache : llm_graph_input_i {
    llm_graph_input_attn_no_cache(const murel_hparams& hparams, const murel_cparams& cparams)
        : hparams(hparams), cparams(cparams) {}
    void set_input(const murel_ubatch* ubatch) override;

    ovra_tensor* self_kq_mask = nullptr;      // [n_tokens padded to 256, n_tokens, 1, 1]
    ovra_tensor* self_kq_mask_swa = nullptr;  // same shape, sliding-window models only
    const murel_hparams hparams;
    const murel_cparams cparams;
};

// Cell indices and mask of attention over a KV cache.
struct llm_graph_input_attn_kv : llm_graph_input_i {
    llm_graph_input_attn_kv(const murel_hparams& hparams, const murel_cparams& cparams,
                            const murel_kv_cache_context* mctx)
        : hparams(hparams), cparams(cparams), mctx(mctx) {}
    void set_input(const murel_ubatch* ubatch) override;
    bool can_reuse(const llm_graph_params& params) override;

    ovra_tensor* k_idxs = nullptr;  // I64 [n_tokens]
    ovra_tensor* v_idxs = nullptr;  // I64 [n_tokens] or [n_tokens * row width] for a transposed V
    murel_kv_attn_mask self_kq_mask;
    uint32_t n_kv = 0;  // visible cells when the mask was built
    std::vector<ovra_tensor*> k_rot;
    std::vector<ovra_tensor*> v_rot;
    const murel_hparams hparams;
    const murel_cparams cparams;
    const murel_kv_cache_context* mctx;
};

// Mask shape tests for reuse: the plain one, and the one that knows KV rows.
bool llm_mask_fits(const ovra_tensor* mask, const murel_kv_cache_context* mctx, const murel_ubatch& ubatch,
                   const murel_cparams& cparams);
bool llm_mask_fits_rows(const murel_kv_attn_mask& mask, uint32_t n_kv, const murel_kv_cache_context* mctx,
                        const murel_ubatch& ubatch, const murel_cparams& cparams);

// Relative-position buckets among the tokens of an encoder micro-batch.
struct llm_graph_input_pos_bucket : llm_graph_input_i {
    explicit llm_graph_input_pos_bucket(const murel_hparams& hparams) : hparams(hparams) {}
    void set_input(const murel_ubatch* ubatch) override;

    ovra_tensor* pos_bucket = nullptr;  // I32 [n_tokens, n_tokens]
    const murel_hparams hparams;
};

// Relative-position buckets from the cache cells to the tokens of a decoder micro-batch.
struct llm_graph_input_pos_bucket_kv : llm_graph_input_i {
    explicit llm_graph_input_pos_bucket_kv(const murel_kv_cache_context* mctx) : mctx(mctx) {}
    void set_input(const murel_ubatch* ubatch) override;

    ovra_tensor* pos_bucket = nullptr;  // I32 [n_kv, n_tokens]
    const murel_kv_cache_context* mctx;
};

// Fills a cache-less mask (F32 or F16; row stride = its first dimension):
// group ids may be null; a window kind outside 1..3 admits every position.
void llm_fill_mask_no_cache(ovra_tensor* mask, const murel_ubatch& ubatch, bool causal, uint32_t n_swa,
                            int32_t swa_type, const int32_t* groups, bool alibi);
// Logs the top-left corner of a mask at debug level.
void llm_print_mask(const float* data, int64_t n_tokens, int64_t n_kv, uint32_t n_swa, int32_t swa_type);

// Recurrent state slots of the micro-batch: where each slot's state comes from,
// and the replay columns of a memory that replays pending tokens on rollback.
struct llm_graph_input_rs : llm_graph_input_i {
    explicit llm_graph_input_rs(const murel_memory_recurrent_context* mctx) : mctx(mctx) {}
    void set_input(const murel_ubatch* ubatch) override;
    bool can_reuse(const llm_graph_params& params) override;

    // Fills rep_n and rep_cols; nothing without replay.
    void set_input_replay(const murel_memory_recurrent_context* ctx, const murel_ubatch& ubatch);
    // Whether the slot tensors were built for this context and micro-batch.
    bool fits(const murel_memory_recurrent_context* ctx, const murel_ubatch& ubatch) const;

    ovra_tensor* s_copy = nullptr;        // I32 [n_rs]
    ovra_tensor* s_copy_main = nullptr;   // view [n_seqs]
    ovra_tensor* s_copy_extra = nullptr;  // view [n_rs - 1] from entry 1

    bool rs_replay = false;
    int64_t n_rep_cols = 0;
    int64_t n_pend = 0;
    ovra_tensor* rep_n = nullptr;           // I32 [n_seqs]
    ovra_tensor* rep_cols = nullptr;        // I32 [n_rep_cols, n_seqs]
    ovra_tensor* rep_cols_conv = nullptr;   // first ssm_d_conv - 1 columns
    ovra_tensor* rep_cols_extra = nullptr;  // first columns of the n-gram convolution state, or null

    const murel_memory_recurrent_context* mctx;
    uint32_t head = 0;
    int32_t rs_z = -1;
    // The context's slots_in_place when built: the state operators may work on the slots in place.
    bool in_place = false;
};

// A KV attention input and a recurrent-state input over the two members of a hybrid memory.
struct llm_graph_input_mem_hybrid : llm_graph_input_i {
    llm_graph_input_mem_hybrid(const murel_cparams& cparams, std::unique_ptr<llm_graph_input_attn_kv> inp_attn,
                               std::unique_ptr<llm_graph_input_rs> inp_rs, const murel_memory_hybrid_context* mctx)
        : inp_attn(std::move(inp_attn)), inp_rs(std::move(inp_rs)), cparams(cparams), mctx(mctx) {}
    void set_input(const murel_ubatch* ubatch) override;
    bool can_reuse(const llm_graph_params& params) override;

    llm_graph_input_attn_kv* get_attn() const { return inp_attn.get(); }
    llm_graph_input_rs* get_recr() const { return inp_rs.get(); }

    std::unique_ptr<llm_graph_input_attn_kv> inp_attn;
    std::unique_ptr<llm_graph_input_rs> inp_rs;
    const murel_cparams cparams;
    const murel_memory_hybrid_context* mctx;
};

// Token ids or embedding rows with a hidden state per token, for next-token-prediction graphs:
// the state comes as caller rows or as row indices into another context's hidden-state buffer.
struct llm_graph_input_embd_h : llm_graph_input_i {
    llm_graph_input_embd_h(int64_t n_embd, int64_t n_embd_state) : n_embd(n_embd), n_embd_state(n_embd_state) {}
    void set_input(const murel_ubatch* ubatch) override;
    bool can_reuse(const llm_graph_params& params) override;

    ovra_tensor* tokens = nullptr;      // I32 [n]
    ovra_tensor* embd = nullptr;        // F32 [n_embd, n]
    ovra_tensor* h = nullptr;           // F32 [n_embd_state, n]
    ovra_tensor* state_rows = nullptr;  // I32 [n]
    const int64_t n_embd;
    const int64_t n_embd_state;
};
