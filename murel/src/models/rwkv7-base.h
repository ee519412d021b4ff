// The graph-builder base of the RWKV7 architectures: the token-shifted time
// mix with low-rank gates, the first layer's values mixed into later layers
// and the WKV7 kernel.
#pragma once

#include "murel-graph-context.h"

struct murel_model_base;
struct murel_model_loader;

struct llm_build_rwkv7_base : llm_graph_context {
    explicit llm_build_rwkv7_base(const llm_graph_params& params) : llm_graph_context(params) {}

    // The time mix of layer il over cur and its token-shifted copy x_prev, both
    // [n_embd, n_seq_tokens, n_seqs]. v_first is empty before the first layer,
    // which sets it to its values; later layers mix their values with it. A
    // layer without time_mix_g1/g2 has no gate (five interpolation rows), one
    // without time_mix_ln no group norm. Appends the store of the new WKV states.
    ovra_tensor* build_rwkv7_time_mix(llm_graph_input_rs* rs_inp, ovra_tensor* cur, ovra_tensor* x_prev,
                                      ovra_tensor*& v_first, const murel_ubatch& ub, int il) const;
};

namespace murel_rwkv {
// The keys of the RWKV7 architectures and their model type.
void load_rwkv7_hparams(murel_model_base& m, murel_model_loader& ml);
}  // namespace murel_rwkv
