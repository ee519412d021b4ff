// The deepseek4 graph builder. Its steps use only the base building context,
// so builders that derive from it (and drafters of deepseek4 targets) call
// them on their own graphs.
#pragma once

#include "deepseek4.h"
#include "hyper-connections.h"
#include "murel-graph-context.h"
#include "murel-graph-dsv4.h"

#include <functional>

// The stream settings of a deepseek4 model: four streams, F32 steps, the fused nodes allowed.
hc_config dsv4_hc_config(const murel_hparams& hp);

// 1 / (1 + 0.1 ln(1 / freq_scale)) with extended-context scaling, else 1.
float dsv4_yarn_attn_factor(float freq_scale, float ext_factor);

// The stream-mixing weights of the two halves of a block.
struct dsv4_hc_weights {
    ovra_tensor *attn_fn, *attn_scale, *attn_base;
    ovra_tensor *ffn_fn, *ffn_scale, *ffn_base;
    // From any layer record with the usual hc_* members.
    template <class Rec> static dsv4_hc_weights of(const Rec& r) {
        return {r.hc_attn_fn, r.hc_attn_scale, r.hc_attn_base, r.hc_ffn_fn, r.hc_ffn_scale, r.hc_ffn_base};
    }
};

// Streams read one block late: each half reads with the weights the half
// before it computed. prev holds the feed-forward read weights of the block
// before (null before the first block); expand adds the attention half's
// result and the feed-forward gates to the graph before the feed-forward norm.
struct dsv4_hc_late {
    ovra_tensor* prev = nullptr;
    bool expand = false;
};

struct murel_model_deepseek4::graph : llm_graph_context {
    // Null when the graph is built for another model with deepseek4 layers (a
    // drafter): the steps then use only the common layer record.
    const murel_model_deepseek4* m;
    const hc_config hc;

    // build false: only the context and the stream settings, for builders that run their own stack.
    explicit graph(const llm_graph_params& params, bool build = true);

    // Rotary set of layer il: the plain one of a ratio-0 layer, else the
    // compressed one (also used for compressed keys and indexer queries).
    murel_rope_params rope_set(int il, bool compressed) const;
    ovra_tensor* rope(ovra_tensor* x, ovra_tensor* pos, const murel_rope_params& rp, bool back = false) const;

    // Attention of layer il on the normed block input cur; exactly one of
    // inp_dsv4 and inp_mtp is given. "attn_out".
    ovra_tensor* build_attn_block(llm_graph_input_dsv4* inp_dsv4, llm_graph_input_attn_k_iswa* inp_mtp,
                                  ovra_tensor* cur, ovra_tensor* inp_pos, int il) const;
    // The rotated queries [head, heads, n] and the single key-value head
    // [head, 1, n] of layer il from the normed block input cur; qr_norm gets
    // the normed low-rank query. head_norm: every query head is RMS-normed
    // before it is rotated.
    void build_q_kv(ovra_tensor* cur, ovra_tensor* inp_pos, const murel_rope_params& rp, bool head_norm, int il,
                    ovra_tensor*& qr_norm, ovra_tensor*& q, ovra_tensor*& kv) const;
    ovra_tensor* build_dsv4_attn(llm_graph_input_attn_k_iswa* inp_mtp, ovra_tensor* cur, ovra_tensor* inp_pos,
                                 int il) const {
        return build_attn_block(nullptr, inp_mtp, cur, inp_pos, il);
    }
    // The attention result [head*heads, n] rotated back, then the grouped and shared output projections.
    ovra_tensor* build_attn_output(ovra_tensor* out, ovra_tensor* inp_pos, const murel_rope_params& rp,
                                   int il) const;
    // Writes the new keys of layer il into its raw window and returns the
    // window's keys; q and kv come back turned by the layer's key rotation,
    // returned (null when the layer has none) to turn the result back.
    ovra_tensor* build_raw_write(llm_graph_input_dsv4* inp, ovra_tensor*& q, ovra_tensor*& kv, ovra_tensor*& rot,
                                 int il) const;
    ovra_tensor* build_attn_raw(llm_graph_input_dsv4* inp, ovra_tensor* q, ovra_tensor* kv, ovra_tensor* sinks,
                                float kq_scale, int il) const;
    ovra_tensor* build_attn_comp(llm_graph_input_dsv4* inp, bool csa, ovra_tensor* q, ovra_tensor* kv,
                                 ovra_tensor* qr_norm, ovra_tensor* cur, ovra_tensor* inp_pos, ovra_tensor* sinks,
                                 float kq_scale, int il) const;
    ovra_tensor* build_lid_top_k(llm_graph_input_dsv4* inp, ovra_tensor* qr_norm, ovra_tensor* cur,
                                 ovra_tensor* inp_pos, int il) const;
    ovra_tensor* build_top_k_kq_mask(ovra_tensor* kq_mask, ovra_tensor* top, const char* name, int il) const;

    // One compressor's update: new rows, the pooled keys of completed blocks
    // written into its cache, then the snapshot and persist copies.
    // which: 0 "csa", 1 "hca", 2 "lid".
    void build_comp_update(llm_graph_input_dsv4* inp, int which, ovra_tensor* cur, int il) const;
    // The compressor state rows of layer il after part's restore copies; every later read sees them.
    void build_state_restore(const murel_dsv4_comp_state* state, const llm_graph_input_dsv4_comp& part, int il,
                             ovra_tensor*& st_kv, ovra_tensor*& st_score) const;
    // part's snapshot copies of the state and the new rows, then its copies of the new rows that persist.
    void build_state_save(const llm_graph_input_dsv4_comp& part, ovra_tensor* st_kv, ovra_tensor* st_score,
                          ovra_tensor* kv_new, ovra_tensor* score_new) const;
    ovra_tensor* build_comp_pool(ovra_tensor* kv_all, ovra_tensor* score_all, ovra_tensor* read_idxs,
                                 ovra_tensor* write_pos, ovra_tensor* norm_w, uint32_t ratio, int64_t hd,
                                 bool overlap, const char* name, int il, bool rotate = true) const;

    // The mean of the streams x as the recorded input of layer il, when that layer's input is asked for.
    void record_streams_inp(ovra_tensor* x, int il) const;
    // The block input of the streams x read with weights pre; without them
    // the first stream, the embedding itself.
    ovra_tensor* hc_read_late(ovra_tensor* x, ovra_tensor* pre, int il) const;
    // One block on the streams x: each half mixes, reads the streams, is
    // normed, runs (attn on the normed attention input, then the experts) and
    // is written back with its gates. Each half reads with its own weights,
    // or one block late when late is given. The streams, before any control vector.
    ovra_tensor* build_hc_block(ovra_tensor* x, const dsv4_hc_weights& w,
                                const std::function<ovra_tensor*(ovra_tensor*)>& attn, dsv4_hc_late* late,
                                int il) const;

    // The feed-forward block on the normed input: routed and shared experts. "ffn_out".
    ovra_tensor* build_ffn_block(ovra_tensor* cur, int il) const;
};

// The next-token-prediction block on the streams the main graph exported.
struct murel_model_deepseek4::graph_mtp : murel_model_deepseek4::graph {
    explicit graph_mtp(const llm_graph_params& params);
};
