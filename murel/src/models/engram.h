// The engram of hy_v4_flash: a hashed n-gram memory. For every token the
// n-grams that end at it are hashed on the host into bucket ranges of one
// table of learned rows; the graph gathers the rows and adds a gated value
// to every hyper-connection stream.
#pragma once

#include "hy.h"
#include "hyper-connections.h"
#include "murel-graph.h"

#include <string>
#include <vector>

struct llm_graph_context;
class murel_kv_cache_context;
struct murel_model_loader;

// Reads and checks the engram metadata into m.engram and marks the engram
// layers; a file without engram layers leaves it empty.
void hy_engram_load_hparams(murel_model_loader& ml, murel_model_hy_v4_flash& m);

// Table ids and valid flags of engram slot j for the tokens of ub, G entries a
// token: history holds the ngram - 1 token ids before each token (oldest first,
// -1 where there is none). Every id lies inside the table.
void hy_engram_hash(const hy_engram_params& p, uint32_t j, const murel_ubatch& ub,
                    const std::vector<int32_t>& history, int32_t* ids, float* valid);

// Ids and valid flags of every engram layer, filled from the token history of
// the full-attention cache.
struct llm_graph_input_hy_v4_flash : llm_graph_input_i {
    llm_graph_input_hy_v4_flash(const murel_model_hy_v4_flash& model, const murel_kv_cache_context* mctx)
        : model(model), mctx(mctx) {}
    void set_input(const murel_ubatch* ubatch) override;
    bool can_reuse(const llm_graph_params& params) override;

    std::vector<ovra_tensor*> ids;    // I32 [G * n_tokens] per engram layer
    std::vector<ovra_tensor*> valid;  // F32 [G * n_tokens] per engram layer
    const murel_model_hy_v4_flash& model;
    const murel_kv_cache_context* mctx;
};

struct hy_engram_inputs {
    std::vector<ovra_tensor*> rows;   // [head_dim, G, n_tokens] per engram layer
    std::vector<ovra_tensor*> valid;  // [G * n_tokens] per engram layer
};

// Creates the input (only for micro-batches with token ids) and the gathered rows.
hy_engram_inputs hy_engram_build_inputs(const llm_graph_context& g, const murel_model_hy_v4_flash& m,
                                        const murel_kv_cache_context* main);

// The engram step at the start of layer il: the streams plus the gated value.
ovra_tensor* hy_engram_step(const llm_graph_context& g, const murel_model_hy_v4_flash& m, const hc_config& hc,
                            ovra_tensor* streams, ovra_tensor* rows, ovra_tensor* valid, int il);
