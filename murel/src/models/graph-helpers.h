// Tensor helpers several architecture graphs share.
#pragma once

#include "ovra.h"

#include <cstdint>
#include <utility>

// Each row of x divided by sqrt(sum of squares + eps).
ovra_tensor* l2_norm_scaled(ovra_context* ctx, ovra_tensor* x, float eps);

// Columns [first_col, first_col + n_cols) of the first n_rows rows of t, without a copy.
ovra_tensor* view_cols(ovra_context* ctx, ovra_tensor* t, int64_t n_cols, int64_t n_rows, int64_t first_col);

struct llm_graph_context;

// The SiTU gate: beta * tanh(gate / beta) * sigmoid(gate) times up, up capped
// to linear_beta * tanh(up / linear_beta) when linear_beta > 0.
ovra_tensor* build_situ_glu(ovra_context* ctx, ovra_tensor* gate, ovra_tensor* up, float beta, float linear_beta);

// Attention over block summaries: the stack B [n, m, T] and the state x [n, T]
// scored by w {n} after an RMS norm (eps), soft-max over the m + 1 entries
// (named "res_probs" at il), and the weighted sum of the unnormed entries.
ovra_tensor* build_block_mix(const llm_graph_context& g, ovra_tensor* B, ovra_tensor* x, ovra_tensor* w, float eps,
                             int il);

// The input projection of a gated linear-attention layer il: the fused
// attn_qkv_gate product split by views, else the attn_qkv and attn_gate
// products. Returns (qkv_mixed [C, n_seq_tokens, n_seqs], z [S*Hv, n_tokens]).
std::pair<ovra_tensor*, ovra_tensor*> build_linear_attn_qkvz(const llm_graph_context& g, ovra_tensor* x, int il);

struct llm_graph_params;
struct llm_graph_input_attn_no_cache;

// The three-pass decision head over enc [n_embd, n_tokens]: for each question
// type k, row k of the type table added to enc, the bidirectional decision
// blocks [first_layer, n_layer) (output rows kept on the last one when
// inp_out_ids is given) and the classifier; returns the scores [3, n_rows].
// per_layer_heads takes each block's own head counts, else layer 0's.
ovra_tensor* build_decision_head(const llm_graph_context& g, ovra_tensor* enc, llm_graph_input_attn_no_cache* inp_attn,
                                 ovra_tensor* inp_out_ids, int64_t first_layer, float kq_scale, bool per_layer_heads);

// The requests a decision head cannot answer: scores exist only for output
// rows, pooling them needs every row, and the head has applied the classifier
// that rank pooling would apply again over the three scores.
void check_decision_request(const llm_graph_context& g);

// Builds the graph with builder G (given the parameters and `args`);
// murel_model_build_graph adds the closing steps every graph shares.
template <class G, class... A> void build_graph_with(const llm_graph_params& params, A&&... args) {
    const G g(params, std::forward<A>(args)...);
}

// x [n, rows] with `pad` rows of minus infinity placed before (front) or after
// it: logits of a head shorter than the vocabulary spread over the whole of it.
// `one` is any tensor of at least one F32 element the graph may read.
ovra_tensor* pad_neg_inf(ovra_context* ctx, ovra_tensor* x, ovra_tensor* one, int64_t pad, bool front);
