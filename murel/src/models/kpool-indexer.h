// The sparse indexer over pooled keys: the indexer keys of a sequence are
// grouped into pools of kpool consecutive cells, every complete pool keeps one
// pooled key in the trailing part of its storage cell's indexer row, the
// pooled keys are scored per query and the cells of the best pools (and of
// the token's incomplete pool) are all the attention may see.
#pragma once

#include "murel-graph.h"
#include "murel-memory-hybrid-idx.h"

#include <cstdint>

struct llm_graph_context;

namespace murel_kpool {

// The pool bookkeeping of one micro-batch, filled by the k-pool memory.
struct llm_graph_input_kpool : llm_graph_input_i {
    llm_graph_input_kpool(const murel_memory_hybrid_idx_context* mctx, uint32_t kpool) : mctx(mctx), kpool(kpool) {}

    void set_input(const murel_ubatch* ubatch) override;
    bool can_reuse(const llm_graph_params& params) override;

    ovra_tensor* k_idxs = nullptr;         // I64 [n_tokens]: indexer cell of each token
    ovra_tensor* pool_cells = nullptr;     // I32 [n_pool]: cell holding each pool's pooled key
    ovra_tensor* pool_idxs = nullptr;      // I32 [kpool, n_pool]: member cells of each pool
    ovra_tensor* pool_mask = nullptr;      // F16 [n_pool, n_tokens]
    ovra_tensor* tail_idxs = nullptr;      // I32 [kpool - 1, n_tokens]: cells of the incomplete pool
    ovra_tensor* sel_mask = nullptr;       // F32 [n_sel, 1, 1, n_tokens]; null with the fused top-k mask
    ovra_tensor* new_pool_idxs = nullptr;  // I32 [kpool * n_new_g]: members of the pools completed now
    ovra_tensor* new_pool_rep = nullptr;   // I64 [n_new_g]: storage cell of each completed pool
    ovra_tensor* new_pool_pos = nullptr;   // I32 [4 * n_new_g]; only for graphs that rotate pooled keys

    const murel_memory_hybrid_idx_context* mctx;
    const uint32_t kpool;
    uint32_t n_new_g = 1;
    uint32_t n_sel = 0;
    uint32_t n_kv = 0;
};

struct kpool_input_opts {
    uint32_t top_k = 0;
    bool select_tail = true;
    bool sel_mask = true;       // padding marks of the unfused path (only without the fused top-k mask)
    bool new_pool_pos = false;  // rotary positions of the completed pools
};

// The input over `mctx` (the hybrid memory context with an indexer cache),
// registered with the graph result; every tensor is added to the graph.
llm_graph_input_kpool* build_inp_kpool(const llm_graph_context& g, const murel_memory_context_i* mctx, uint32_t kpool,
                                       const kpool_input_opts& o);

// The unfused selection computes cell indices in single precision: refuses a
// cache whose cells plus the selected entries reach 2^24.
void check_cell_range(int64_t n_cells, uint32_t n_sel);

// n_sel of a micro-batch with n_pool padded pools.
uint32_t selected_count(uint32_t kpool, uint32_t top_k, uint32_t n_pool, bool select_tail);

// Writes each token's indexer row [W, 1, n_tokens] into layer il's indexer
// cache; the rows' trailing c values are the (not yet known) pooled-key part.
void store_token_rows(const llm_graph_context& g, const llm_graph_input_kpool* inp, ovra_tensor* rows, int il);

// The head parts (w values a cell) of the completed pools' members [w, kpool, n_new_g].
ovra_tensor* new_pool_members(const llm_graph_context& g, const llm_graph_input_kpool* inp,
                              const murel_idx_kv_split& split, int64_t w);

// Writes the pooled keys [c, n_new_g] into the tail parts of the storage cells.
void store_pool_keys(const llm_graph_context& g, const llm_graph_input_kpool* inp, const murel_idx_kv_split& split,
                     ovra_tensor* pooled, int il);

// The pooled keys of every pool [c, 1, n_pool], named name.
ovra_tensor* pool_keys(const llm_graph_context& g, const llm_graph_input_kpool* inp, const murel_idx_kv_split& split,
                       int64_t c, const char* name, int il);

// Scores the pooled keys with queries q [c, H, n_tokens] and weights
// w [H, n_tokens] and returns the selection mask [n_kv, n_tokens] (F16 with
// flash attention, else F32): 0 at the cells of the best
// min(top_k / kpool, n_pool) pools and, with select_tail, of the tail.
ovra_tensor* select_pools(const llm_graph_context& g, const llm_graph_input_kpool* inp, ovra_tensor* q,
                          ovra_tensor* keys, ovra_tensor* w, uint32_t top_k, bool select_tail, int il);

// The weights of the gated pooled-key indexer of one attention layer.
struct kpool_indexer_weights {
    ovra_tensor* attn_q_b = nullptr;   // [n_lora_q, c * H]
    ovra_tensor* attn_k = nullptr;     // [n_embd, c]
    ovra_tensor* k_norm = nullptr;     // [c]
    ovra_tensor* k_norm_b = nullptr;   // [c]
    ovra_tensor* gate = nullptr;       // [n_embd, c]
    ovra_tensor* ape = nullptr;        // [c, kpool]
    ovra_tensor* proj = nullptr;       // [n_embd, H]
};

// The gated indexer: layer-normed keys with their gates are stored per token,
// every completed pool's key is the soft-max(gate + ape)-weighted sum of its
// members' keys, and the pools are selected per query from q_resid.
// x [n_embd, n_tokens] is the normalised hidden state, q_resid [n_lora_q, n_tokens]
// the normalised low-rank query.
ovra_tensor* build_kpool_indexer(const llm_graph_context& g, ovra_tensor* x, ovra_tensor* q_resid,
                                 const kpool_indexer_weights& w, const llm_graph_input_kpool* inp, int il);

}  // namespace murel_kpool
