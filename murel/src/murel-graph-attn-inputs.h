// Attention inputs over the cache variants: K-only caches, the full and
// sliding-window pair, the sparse caches with an indexer, the position-indexed
// cache, and cross-attention over the encoder output.
#pragma once

#include "murel-graph-inputs.h"
#include "murel-kv-cache-dsa.h"
#include "murel-kv-cache-iswa.h"
#include "murel-kv-cache-msa.h"

#include <memory>

// Cell indices and mask of a cache that stores K only (V is a leading part of each K row).
struct llm_graph_input_attn_k : llm_graph_input_i {
    llm_graph_input_attn_k(const murel_hparams& hparams, const murel_cparams& cparams,
                           const murel_kv_cache_context* mctx)
        : hparams(hparams), cparams(cparams), mctx(mctx) {}
    void set_input(const murel_ubatch* ubatch) override;
    bool can_reuse(const llm_graph_params& params) override;

    ovra_tensor* k_idxs = nullptr;  // I64 [n_tokens]
    murel_kv_attn_mask self_kq_mask;  // never with KV rows
    const murel_hparams hparams;
    const murel_cparams cparams;
    const murel_kv_cache_context* mctx;
};

// The K-only variant over a full and a sliding-window cache.
struct llm_graph_input_attn_k_iswa : llm_graph_input_i {
    llm_graph_input_attn_k_iswa(const murel_hparams& hparams, const murel_cparams& cparams,
                                const murel_kv_cache_iswa_context* mctx)
        : hparams(hparams), cparams(cparams), mctx(mctx) {}
    void set_input(const murel_ubatch* ubatch) override;
    bool can_reuse(const llm_graph_params& params) override;

    ovra_tensor* k_idxs = nullptr;
    ovra_tensor* k_idxs_swa = nullptr;
    murel_kv_attn_mask self_kq_mask;
    murel_kv_attn_mask self_kq_mask_swa;
    std::vector<ovra_tensor*> k_rot;
    std::vector<ovra_tensor*> k_rot_swa;
    const murel_hparams hparams;
    const murel_cparams cparams;
    const murel_kv_cache_iswa_context* mctx;
};

// K and V indices, masks and rotations of both caches of a sliding-window pair.
struct llm_graph_input_attn_kv_iswa : llm_graph_input_i {
    llm_graph_input_attn_kv_iswa(const murel_hparams& hparams, const murel_cparams& cparams,
                                 const murel_kv_cache_iswa_context* mctx)
        : hparams(hparams), cparams(cparams), mctx(mctx) {}
    void set_input(const murel_ubatch* ubatch) override;
    bool can_reuse(const llm_graph_params& params) override;

    // Fill and reuse test over explicit member contexts, for inputs that own this one.
    void set_input_ctx(const murel_kv_cache_context* base, const murel_kv_cache_context* swa,
                       const murel_ubatch* ubatch) const;
    bool fits(const murel_kv_cache_context* base, const murel_kv_cache_context* swa, const murel_ubatch& ubatch,
              bool with_rows) const;

    ovra_tensor* k_idxs = nullptr;
    ovra_tensor* v_idxs = nullptr;
    ovra_tensor* k_idxs_swa = nullptr;
    ovra_tensor* v_idxs_swa = nullptr;
    murel_kv_attn_mask self_kq_mask;
    murel_kv_attn_mask self_kq_mask_swa;
    uint32_t n_kv = 0;  // visible cells of each cache when the masks were built
    uint32_t n_kv_swa = 0;
    std::vector<ovra_tensor*> k_rot;
    std::vector<ovra_tensor*> v_rot;
    std::vector<ovra_tensor*> k_rot_swa;
    std::vector<ovra_tensor*> v_rot_swa;
    const murel_hparams hparams;
    const murel_cparams cparams;
    const murel_kv_cache_iswa_context* mctx;
};

// Main (latent) cache and indexer cache of sparse attention.
struct llm_graph_input_attn_k_dsa : llm_graph_input_i {
    llm_graph_input_attn_k_dsa(const murel_hparams& hparams, const murel_cparams& cparams,
                               const murel_kv_cache_dsa_context* mctx)
        : hparams(hparams), cparams(cparams), mctx(mctx) {}
    void set_input(const murel_ubatch* ubatch) override;
    bool can_reuse(const llm_graph_params& params) override;
    bool fits(const murel_ubatch& ubatch) const;

    ovra_tensor* k_idxs = nullptr;      // main cache
    ovra_tensor* k_idxs_idx = nullptr;  // indexer cache
    murel_kv_attn_mask self_kq_mask;      // main cache; F16 with flash attention, else F32
    murel_kv_attn_mask self_kq_mask_idx;  // indexer cache; always F16
    std::vector<ovra_tensor*> k_rot_idx;
    const murel_hparams hparams;
    const murel_cparams cparams;
    const murel_kv_cache_dsa_context* mctx;
};

// Sparse attention beside a sliding-window cache.
struct llm_graph_input_attn_k_dsa_iswa : llm_graph_input_i {
    explicit llm_graph_input_attn_k_dsa_iswa(const murel_kv_cache_dsa_iswa_context* mctx) : mctx(mctx) {}
    void set_input(const murel_ubatch* ubatch) override;
    bool can_reuse(const llm_graph_params& params) override;

    std::unique_ptr<llm_graph_input_attn_k_dsa> inp_dsa;
    std::unique_ptr<llm_graph_input_attn_k> inp_swa;
    const murel_kv_cache_dsa_iswa_context* mctx;
};

// Attention over the main cache of the position-indexed memory; optionally the
// cells of its indexer cache. The KV part serves build_attn unchanged.
struct llm_graph_input_attn_kv_msa : llm_graph_input_attn_kv {
    llm_graph_input_attn_kv_msa(const murel_hparams& hparams, const murel_cparams& cparams,
                                const murel_kv_cache_msa_context* mctx_msa)
        : llm_graph_input_attn_kv(hparams, cparams, mctx_msa->get_main()), mctx_msa(mctx_msa) {}
    void set_input(const murel_ubatch* ubatch) override;
    bool can_reuse(const llm_graph_params& params) override;

    ovra_tensor* k_idxs_msa = nullptr;  // I64 over the indexer cache, when asked for
    const murel_kv_cache_msa_context* mctx_msa;
};

// Which encoder positions each decoder token may attend to.
struct llm_graph_input_attn_cross : llm_graph_input_i {
    explicit llm_graph_input_attn_cross(const murel_cross* cross) : cross(cross) {}
    void set_input(const murel_ubatch* ubatch) override;

    ovra_tensor* cross_attn_mask = nullptr;  // [n_enc, n_tokens, 1, 1]
    const murel_cross* cross;
};

class murel_memory_hybrid_iswa_context;

// A K-only attention input and a recurrent-state input over the two members of a hybrid memory.
struct llm_graph_input_mem_hybrid_k : llm_graph_input_i {
    llm_graph_input_mem_hybrid_k(const murel_cparams& cparams, std::unique_ptr<llm_graph_input_attn_k> inp_attn,
                                 std::unique_ptr<llm_graph_input_rs> inp_rs, const murel_memory_hybrid_context* mctx)
        : inp_attn(std::move(inp_attn)), inp_rs(std::move(inp_rs)), cparams(cparams), mctx(mctx) {}
    void set_input(const murel_ubatch* ubatch) override;
    bool can_reuse(const llm_graph_params& params) override;

    llm_graph_input_attn_k* get_attn() const { return inp_attn.get(); }
    llm_graph_input_rs* get_recr() const { return inp_rs.get(); }

    std::unique_ptr<llm_graph_input_attn_k> inp_attn;
    std::unique_ptr<llm_graph_input_rs> inp_rs;
    const murel_cparams cparams;
    const murel_memory_hybrid_context* mctx;
};

// The full and sliding-window pair with masks over KV rows, and the recurrent-state input.
struct llm_graph_input_mem_hybrid_iswa : llm_graph_input_i {
    llm_graph_input_mem_hybrid_iswa(const murel_cparams& cparams,
                                    std::unique_ptr<llm_graph_input_attn_kv_iswa> inp_attn,
                                    std::unique_ptr<llm_graph_input_rs> inp_rs,
                                    const murel_memory_hybrid_iswa_context* mctx)
        : inp_attn(std::move(inp_attn)), inp_rs(std::move(inp_rs)), cparams(cparams), mctx(mctx) {}
    void set_input(const murel_ubatch* ubatch) override;
    bool can_reuse(const llm_graph_params& params) override;

    llm_graph_input_attn_kv_iswa* get_attn() const { return inp_attn.get(); }
    llm_graph_input_rs* get_recr() const { return inp_rs.get(); }

    std::unique_ptr<llm_graph_input_attn_kv_iswa> inp_attn;
    std::unique_ptr<llm_graph_input_rs> inp_rs;
    const murel_cparams cparams;
    const murel_memory_hybrid_iswa_context* mctx;
};

// The pair with plain masks and a clipped relative-position index per cache, and the recurrent-state input.
struct llm_graph_input_mem_hybrid_iswa_rel : llm_graph_input_i {
    llm_graph_input_mem_hybrid_iswa_rel(const murel_cparams& cparams,
                                        std::unique_ptr<llm_graph_input_attn_kv_iswa> inp_attn,
                                        std::unique_ptr<llm_graph_input_rs> inp_rs, int32_t rel_limit,
                                        int32_t rel_limit_swa, const murel_memory_hybrid_iswa_context* mctx)
        : inp_attn(std::move(inp_attn)),
          inp_rs(std::move(inp_rs)),
          rel_limit(rel_limit),
          rel_limit_swa(rel_limit_swa),
          cparams(cparams),
          mctx(mctx) {}
    void set_input(const murel_ubatch* ubatch) override;
    bool can_reuse(const llm_graph_params& params) override;

    llm_graph_input_attn_kv_iswa* get_attn() const { return inp_attn.get(); }
    llm_graph_input_rs* get_recr() const { return inp_rs.get(); }

    std::unique_ptr<llm_graph_input_attn_kv_iswa> inp_attn;
    std::unique_ptr<llm_graph_input_rs> inp_rs;
    ovra_tensor* rel_pos = nullptr;      // I32 [n_kv of the full cache, n_tokens]
    ovra_tensor* rel_pos_swa = nullptr;  // I32 [n_kv of the sliding-window cache, n_tokens]
    int32_t rel_limit;
    int32_t rel_limit_swa;
    const murel_cparams cparams;
    const murel_memory_hybrid_iswa_context* mctx;
};
