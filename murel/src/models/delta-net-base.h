// Graph-builder base of the architectures with gated delta-net mixers.
#pragma once

#include "murel-graph-context.h"

#include <utility>
#include <vector>

// Variants of the per-channel-decay delta-rule mixer.
struct kda_mixer_opts {
    const char* prefix = "kda";       // of the callback names
    bool log_sigmoid_decay = false;   // unbounded decay log sigmoid(r * a) instead of softplus(r) * a
    float l2_eps = 0.0f;              // > 0: q and k divided by max(norm, l2_eps), else by sqrt(sum + RMS eps)
    ovra_tensor* v_gate = nullptr;    // [n_embd, n_head]: values scaled by sigmoid(b + r) / sigmoid(b)
    bool negate_decay = true;         // a bounded decay bound * sigmoid(-r * a), else bound * sigmoid(r * a)
    float l2_sum_eps = 0.0f;          // > 0 (and no l2_eps): q and k divided by sqrt(sum + l2_sum_eps)
};

struct llm_build_delta_net_base : llm_graph_context {
    explicit llm_build_delta_net_base(const llm_graph_params& params) : llm_graph_context(params) {}

    // One gated delta-net operation over the micro-batch: q, k [S_k, H_k, n_tokens, n_seqs],
    // v [S_v, H_v, ...], g [1 or S_v, H_v, ...], b [1, H_v, ...], s [S_v, S_v, H_v, n_seqs].
    // Returns (output [S_v, H_v, n_tokens, n_seqs], new state [S_v, S_v, H_v, n_seqs]).
    std::pair<ovra_tensor*, ovra_tensor*> build_delta_net_core(ovra_tensor* q, ovra_tensor* k, ovra_tensor* v,
                                                               ovra_tensor* g, ovra_tensor* b, ovra_tensor* s) const;

    // The stored last d_conv - 1 columns of every sequence joined with x [channels, n_seq_tokens, n_seqs]
    // as [d_conv - 1 + n_seq_tokens, channels, n_seqs]; the new last columns are written back.
    ovra_tensor* build_conv_input(llm_graph_input_rs* inp, ovra_tensor* conv_states_all, ovra_tensor* x,
                                  int64_t d_conv, int64_t channels, int il) const;
    // Replay mode: the window of each sequence is picked from its column history at the
    // pending-step offset; the history is written back (all the batch's columns when kept).
    ovra_tensor* build_conv_input_hist(llm_graph_input_rs* inp, ovra_tensor* conv_states_all, ovra_tensor* x,
                                       int64_t n_conv, int64_t channels, int il, ovra_tensor* hist_rows = nullptr,
                                       int64_t blk = 0) const;
    // Replay mode: the pending tokens are folded into the state first; the first tokens of
    // the batch become the new pending inputs. With in_place (s the sequences' own state rows,
    // see rs_in_place) the pending inputs are read and the state written where they lie. With
    // `stores` the copies that store the new pending inputs are handed to the caller, which
    // puts them in the graph later (after the layer's residual addition), instead of here.
    ovra_tensor* build_delta_net_replay(llm_graph_input_rs* inp, ovra_tensor* ssm_states_all, ovra_tensor* q,
                                        ovra_tensor* k, ovra_tensor* v, ovra_tensor* g, ovra_tensor* b,
                                        ovra_tensor* s, int il, bool in_place = false,
                                        std::vector<ovra_tensor*>* stores = nullptr) const;
    // The core plus the write-back of the new states at the micro-batch's first slot;
    // returns the output [S_v, H_v, n_seq_tokens, n_seqs].
    ovra_tensor* build_delta_net(llm_graph_input_rs* inp, ovra_tensor* ssm_states_all, ovra_tensor* q,
                                 ovra_tensor* k, ovra_tensor* v, ovra_tensor* g, ovra_tensor* b, ovra_tensor* s,
                                 int il) const;

    // Block blk (0, 1 or 2) of a three-block rolling state: the stored last
    // d_conv - 1 inputs of each of the d_head * n_head channels (conv_rows, the
    // gathered state rows) joined with y [channels, n_seq_tokens * n_seqs],
    // the depthwise convolution with kernel {d_conv, 1, channels}, SiLU.
    // Writes the block's new last inputs back; returns [d_head, n_head, n_seq_tokens, n_seqs].
    ovra_tensor* build_short_conv(llm_graph_input_rs* inp, ovra_tensor* conv_all, ovra_tensor* conv_rows,
                                  int64_t blk, ovra_tensor* y, ovra_tensor* kernel, int64_t d_conv, int64_t d_head,
                                  int64_t n_head, int64_t n_seq_tokens, int64_t n_seqs, int il) const;
    // The same over the projection w . x of the layer input x [n_embd, n_tokens].
    ovra_tensor* build_projected_short_conv(llm_graph_input_rs* inp, ovra_tensor* conv_all, ovra_tensor* conv_rows,
                                            int64_t blk, ovra_tensor* x, ovra_tensor* w, ovra_tensor* kernel,
                                            int64_t d_conv, int64_t d_head, int64_t n_head, int64_t n_seq_tokens,
                                            int64_t n_seqs, int il) const;
    // The per-channel-decay delta-rule mixer of layer il over the normed input
    // cur [n_embd, n_tokens]: convolved q, k, v, the decay and beta gates, the
    // recurrence, the gated head norm and the output projection. The decay
    // and output gates are one- or two-stage as the layer has ssm_f_b and
    // ssm_g_b (or one ssm_g).
    ovra_tensor* build_kda_mixer(ovra_tensor* cur, const murel_layer& layer, llm_graph_input_rs* inp, int64_t d_conv,
                                 int64_t d_head, int64_t n_head, int64_t n_inner, int64_t n_seq_tokens,
                                 int64_t n_seqs, int il, const kda_mixer_opts& opts = {}) const;
    // Routed SiTU experts (in the latent width when the layer projects into
    // one, routed from the full-width input) plus the optional SiTU shared expert.
    ovra_tensor* build_latent_moe_ffn(ovra_tensor* t, const murel_layer& layer, int il) const;
};
