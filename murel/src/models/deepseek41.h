// The deepseek41 decoder: the deepseek4 streams and experts with compressed
// attention over cells pooled every one or two tokens, compressed caches and
// top-k choices shared with earlier source layers, an optional stage that
// first picks blocks of cells, and hashed n-gram (engram) rows added to the
// streams of chosen layers. The block read weights are applied one block late.
#pragma once

#include "deepseek4-graph.h"

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

// What a deepseek41 layer holds beyond the deepseek4 records.
struct dsv41_layer_ext {
    ovra_tensor* engram_kv = nullptr;    // [head_dim * heads, n_embd * (hc + 1)]
    ovra_tensor* engram_gate = nullptr;  // [n_embd, hc]
};

struct murel_model_deepseek41 : murel_model_deepseek4 {
    explicit murel_model_deepseek41(const murel_model_params& p) : murel_model_deepseek4(p) {}
    bool has_mla_indexer() const override { return false; }
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;

    std::vector<dsv41_layer_ext> ext41;
};

// Table rows of engram layer number e for the tokens of ubatch, ple_ngram_heads
// a token (token-major). history holds ngram - 1 ids before every token, oldest
// first, -1 where the cache has none.
std::vector<int32_t> dsv41_engram_ids(const murel_model_deepseek41& model, uint32_t e, const murel_ubatch& ubatch,
                                      const std::vector<int32_t>& history);

// The engram ids and keep flags and the candidate pin of one graph, filled on the host.
struct llm_graph_input_dsv41 : llm_graph_input_i {
    llm_graph_input_dsv41(const murel_model_deepseek41& model, const murel_kv_cache_dsv4_context* mctx)
        : model(model), mctx(mctx) {}
    void set_input(const murel_ubatch* ubatch) override;
    bool can_reuse(const llm_graph_params& params) override;

    std::vector<ovra_tensor*> ids;  // I32 [heads * n_tokens] per engram layer
    ovra_tensor* keep = nullptr;    // F32 [1, 1, n_tokens]: 0 for embedding rows
    ovra_tensor* pin = nullptr;     // F32 [blocks, n_tokens / n_stream, 1, n_stream]
    bool pin_csa = false;           // the pin follows the ratio-2 plan, else the ratio-1 one
    const murel_model_deepseek41& model;
    const murel_kv_cache_dsv4_context* mctx;
};

// Joins the tensors along dimension 1 in list order, pairwise so the graph stays shallow.
ovra_tensor* dsv41_concat_pairwise(ovra_context* ctx, std::vector<ovra_tensor*> list);

struct murel_model_deepseek41::graph : murel_model_deepseek4::graph {
    // State shared by the layers of one graph.
    std::vector<ovra_tensor*> top_k;      // per index-source layer: "idx_top_k"
    std::vector<ovra_tensor*> new_cells;  // per KV-source layer: the cells written in this micro-batch
    ovra_tensor* cand_blocks = nullptr;   // blocks the candidate source chose
    int64_t cand_n_comp = 0;              // cells visible when they were chosen
    bool sparse = true;
    std::map<int, ovra_tensor*> sorted_sel;                // by index source
    std::map<std::pair<int, int>, ovra_tensor*> keys_sel;  // by (cache source, index source)
    std::map<int, ovra_tensor*> mask_sel;                  // by index source

    // build false: only the context and the empty state, for builders that run their own stack.
    explicit graph(const llm_graph_params& params, bool build = true);

    ovra_tensor* build_engram(ovra_tensor* x, ovra_tensor* rows, ovra_tensor* keep, int il) const;
    // Attention of layer il on the normed block input cur. "attn_out".
    ovra_tensor* build_attn_block(llm_graph_input_dsv4* inp, ovra_tensor* cur, ovra_tensor* inp_pos,
                                  ovra_tensor* cand_pin, int il);

private:
    void build_compressor(llm_graph_input_dsv4* inp, ovra_tensor* cur, uint32_t ratio, int il);
    // The index source's choice of cells: I32 [k, n_tokens / n_stream, 1, n_stream]. "idx_top_k".
    ovra_tensor* build_index_select(const llm_graph_input_dsv4_comp& part, ovra_tensor* comp_all, ovra_tensor* qr,
                                    ovra_tensor* cur, ovra_tensor* inp_pos, ovra_tensor* cand_pin, int il);
};
