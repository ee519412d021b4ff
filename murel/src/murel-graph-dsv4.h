// Graph inputs of the compressed-history memory: the raw cache's write
// indices and mask, and per compressed cache the plan's index lists and the
// mask of the compressed rows each token may see.
#pragma once

#include "murel-graph.h"
#include "murel-kv-cache-dsv4.h"

#include <string>
#include <vector>

// One tensor per list of a compression plan, null for a list that was empty
// when the graph was built.
struct llm_graph_input_dsv4_comp {
    enum field : int {
        STATE_POS,
        STATE_PERSIST_SRC_IDXS,
        STATE_PERSIST_DST_IDXS,
        STATE_RESTORE_SRC_IDXS,
        STATE_RESTORE_DST_IDXS,
        STATE_SNAPSHOT_SRC_IDXS,
        STATE_SNAPSHOT_DST_IDXS,
        STATE_READ_IDXS,
        STATE_WRITE_IDXS,
        STATE_WRITE_POS,
        N_FIELDS,
    };
    static const char* field_name(int f);

    ovra_tensor* idx[N_FIELDS] = {};
    ovra_tensor* kq_mask = nullptr;  // [plan n_kv, n_tokens / n_stream, 1, n_stream]
};

struct llm_graph_input_dsv4_raw {
    ovra_tensor* k_idxs = nullptr;  // I64
    murel_kv_attn_mask self_attn_mask;
    std::vector<ovra_tensor*> k_rot;
    murel_cparams cparams;
    const murel_kv_cache_dsv4_raw_context* mctx = nullptr;
};

struct llm_graph_input_dsv4 : llm_graph_input_i {
    llm_graph_input_dsv4(const murel_cparams& cparams, const murel_kv_cache_dsv4_context* mctx)
        : cparams(cparams), mctx(mctx) {}
    void set_input(const murel_ubatch* ubatch) override;
    bool can_reuse(const llm_graph_params& params) override;

    llm_graph_input_dsv4_raw raw;
    llm_graph_input_dsv4_comp csa;
    std::vector<ovra_tensor*> k_rot_csa;
    llm_graph_input_dsv4_comp hca;
    std::vector<ovra_tensor*> k_rot_hca;
    llm_graph_input_dsv4_comp lid;
    std::vector<ovra_tensor*> k_rot_lid;
    const murel_cparams cparams;
    const murel_kv_cache_dsv4_context* mctx;
};

// The block of one compressed cache ("csa", "hca" or "lid"), every tensor marked as input.
llm_graph_input_dsv4_comp dsv4_build_comp_inputs(ovra_context* ctx, const murel_dsv4_comp_plan& plan,
                                                 const char* name, const murel_cparams& cparams, int64_t n_stream);
void dsv4_set_comp_inputs(const llm_graph_input_dsv4_comp& blk, const murel_dsv4_comp_plan& plan, const char* name,
                          bool verbose, uint32_t n_tokens, int64_t n_stream);
