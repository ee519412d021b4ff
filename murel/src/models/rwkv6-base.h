// The graph-builder base of the RWKV6 architectures: the token-shifted time
// mix with the RWKV6 kernel or its gated-linear-attention form.
#pragma once

#include "murel-graph-context.h"

struct llm_build_rwkv6_base : llm_graph_context {
    explicit llm_build_rwkv6_base(const llm_graph_params& params) : llm_graph_context(params) {}

    // The time mix of layer il over cur and its token-shifted copy x_prev, both
    // [n_embd, n_seq_tokens, n_seqs]; a layer without time_mix_first takes the
    // gated form. Appends the store of the new WKV states; returns cur's shape.
    ovra_tensor* build_rwkv6_time_mix(llm_graph_input_rs* rs_inp, ovra_tensor* cur, ovra_tensor* x_prev,
                                      const murel_ubatch& ub, int il) const;
};

// Token-shift helpers the RWKV graphs share.
namespace murel_rwkv {
// x [n_embd, n_seq_tokens, n_seqs] shifted one token: row 0 of each sequence is `shift`
// [n_embd, 1, n_seqs], row t the input's row t - 1.
ovra_tensor* token_shifted(ovra_context* ctx, ovra_tensor* shift, ovra_tensor* x);
// The last row of each sequence of x: [n_embd, 1, n_seqs].
ovra_tensor* last_row(ovra_context* ctx, ovra_tensor* x);
}  // namespace murel_rwkv
