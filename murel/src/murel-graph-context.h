// The graph-building context every architecture's graph builder derives
// from: tensor naming, adapter-aware products, norms, the dense and the
// mixture-of-experts feed-forward blocks, projections, rotary embedding,
// attention without a cache, pooling and the closing output steps.
#pragma once

#include "murel-adapter.h"
#include "murel-graph-attn-inputs.h"
#include "murel-graph-inputs.h"
#include "murel-graph.h"
#include "murel-hparams.h"
#include "murel-model.h"

#include <functional>
#include <map>
#include <unordered_map>

enum llm_norm_type : int32_t {
    LLM_NORM = 0,
    LLM_NORM_RMS = 1,
    LLM_NORM_GROUP = 2,
};

enum llm_ffn_gate_type : int32_t {
    LLM_FFN_SEQ = 0,  // the gate projects the up projection's output
    LLM_FFN_PAR = 1,  // the gate projects the block input
};

enum llm_expert_gating_func_type : int32_t {
    LLM_EXPERT_GATING_FUNC_SOFTMAX = 1,
    LLM_EXPERT_GATING_FUNC_SIGMOID = 2,
    LLM_EXPERT_GATING_FUNC_SOFTMAX_WEIGHT = 3,
    LLM_EXPERT_GATING_FUNC_SQRT_SOFTPLUS = 4,
};

enum murel_pooling_kind : int32_t {
    MUREL_POOLING_NONE = 0,
    MUREL_POOLING_MEAN = 1,
    MUREL_POOLING_CLS = 2,
    MUREL_POOLING_LAST = 3,
    MUREL_POOLING_RANK = 4,
};

struct llm_graph_input_dsv4;

struct llm_qkv {
    ovra_tensor* q = nullptr;
    ovra_tensor* k = nullptr;
    ovra_tensor* v = nullptr;
};

// Rows of a state tensor for the given slot ids, in place of a plain row gather.
using llm_graph_get_rows_fn = std::function<ovra_tensor*(ovra_context*, ovra_tensor*, ovra_tensor*)>;

// Walsh-Hadamard product of an activation of up to four dimensions with a square rotation.
ovra_tensor* build_mm_nd(ovra_context* ctx, ovra_tensor* x, ovra_tensor* rot);

struct llm_graph_context {
    const murel_model& model;
    const murel_hparams& hparams;
    const murel_cparams& cparams;
    const murel_ubatch& ubatch;

    const int64_t n_embd;
    const int64_t n_layer;
    const int64_t n_layer_nextn;
    const int64_t n_rot;
    const int64_t n_ctx;
    const int64_t n_head;
    const int64_t n_head_kv;
    const int64_t n_embd_head_k;
    const int64_t n_embd_k_gqa;
    const int64_t n_embd_head_v;
    const int64_t n_embd_v_gqa;
    const int64_t n_expert;
    const int64_t n_expert_used;

    const float freq_base;
    const float freq_scale;
    const float ext_factor;
    const float attn_factor;
    const float beta_fast;
    const float beta_slow;
    const float norm_eps;
    const float norm_rms_eps;

    const int64_t n_tokens;
    const int64_t n_outputs;
    const int32_t n_ctx_orig;
    const int32_t pooling_type;
    const int32_t rope_type;

    ovra_backend_sched_t sched;
    ovra_backend_t backend_cpu;
    const murel_adapter_cvec* cvec;
    const murel_adapter_loras* loras;
    const murel_memory_context_i* mctx;
    const murel_cross* cross;
    murel_moe_cache* moe_cache;

    // weight -> rotation of its input, null when the model has none
    const std::unordered_map<const ovra_tensor*, murel_hadamard_binding>* input_rotations;

    ovra_tensor* layer_inp_dev;
    ovra_tensor* layer_inp_src;
    ovra_tensor* h_nextn_dev;
    ovra_tensor* h_nextn_src;

    std::map<murel_seq_id, murel_sampler*> samplers;

    const llm_graph_cb& cb_func;
    llm_graph_result* res;
    ovra_context* ctx0;
    ovra_cgraph* gf;

    explicit llm_graph_context(const llm_graph_params& params);
    virtual ~llm_graph_context() = default;
    llm_graph_context(const llm_graph_context&) = delete;
    llm_graph_context& operator=(const llm_graph_context&) = delete;

    void cb(ovra_tensor* cur, const char* name, int il) const;

    // ---- projections, norms, feed-forward ----

    ovra_tensor* build_lora_mm(ovra_tensor* w, ovra_tensor* cur, ovra_tensor* w_s = nullptr) const;
    ovra_tensor* build_lora_mm_id(ovra_tensor* w, ovra_tensor* cur, ovra_tensor* ids, ovra_tensor* cache_ids = nullptr,
                                  bool use_cache = false) const;
    ovra_tensor* build_norm(ovra_tensor* cur, ovra_tensor* mw, ovra_tensor* mb, llm_norm_type type, int il) const;
    ovra_tensor* build_ffn(ovra_tensor* cur, ovra_tensor* up, ovra_tensor* up_b, ovra_tensor* up_s, ovra_tensor* gate,
                           ovra_tensor* gate_b, ovra_tensor* gate_s, ovra_tensor* down, ovra_tensor* down_b,
                           ovra_tensor* down_s, ovra_tensor* act_scales, llm_ffn_op_type type_op,
                           llm_ffn_gate_type type_gate, int il) const;
    llm_qkv build_qkv_ext(const murel_layer& layer, ovra_tensor* cur, int64_t hq, int64_t nq, int64_t hk, int64_t nk,
                          int64_t hv, int64_t nv, int il, bool shaped) const;
    llm_qkv build_qkv(const murel_layer& layer, ovra_tensor* cur, int64_t n_embd_head, int64_t n_head,
                      int64_t n_head_kv, int il) const;
    ovra_tensor* build_rope(ovra_tensor* cur, ovra_tensor* pos, int il) const;
    ovra_tensor* build_rope_indexer(ovra_tensor* cur, ovra_tensor* pos, int il) const;
    ovra_tensor* build_cvec(ovra_tensor* cur, int il) const;

    // ---- mixture of experts ----

    ovra_tensor* build_moe_ffn_ext(ovra_tensor* cur, ovra_tensor* gate_inp, ovra_tensor* gate_inp_b,
                                   ovra_tensor* up_exps, ovra_tensor* up_exps_b, ovra_tensor* gate_exps,
                                   ovra_tensor* gate_exps_b, ovra_tensor* down_exps, ovra_tensor* down_exps_b,
                                   ovra_tensor* exp_probs_b, int64_t n_expert, int64_t n_expert_used,
                                   llm_ffn_op_type type_op, bool norm_w, float w_scale, int32_t gating_op, int il,
                                   ovra_tensor* logits_in = nullptr, ovra_tensor* gate_up_exps = nullptr,
                                   ovra_tensor* gate_up_exps_b = nullptr, ovra_tensor* selected_in = nullptr,
                                   ovra_tensor* post_norm_w = nullptr, float post_norm_eps = 0.0f) const;
    ovra_tensor* build_moe_ffn(ovra_tensor* cur, ovra_tensor* gate_inp, ovra_tensor* up_exps, ovra_tensor* gate_exps,
                               ovra_tensor* down_exps, ovra_tensor* exp_probs_b, int64_t n_expert,
                               int64_t n_expert_used, llm_ffn_op_type type_op, bool norm_w, float w_scale,
                               int32_t gating_op, int il, ovra_tensor* logits_in = nullptr,
                               ovra_tensor* gate_up_exps = nullptr, ovra_tensor* selected_in = nullptr,
                               ovra_tensor* post_norm_w = nullptr, float post_norm_eps = 0.0f) const;
    ovra_tensor* build_inp_moe_ids(int64_t n_used, int64_t n_tok) const;

    // ---- inputs ----

    // The input rows: token lookup (with LoRA corrections of the table) or caller embeddings, scaled.
    ovra_tensor* build_inp_embd(ovra_tensor* tok_embd, float scale = 1.0f) const;
    // Positions of the micro-batch's tokens ("inp_pos") and the rows whose outputs are kept.
    ovra_tensor* build_inp_pos() const;
    ovra_tensor* build_inp_out_ids() const;
    ovra_tensor* build_inp_attn_scale() const;
    // The hidden state per token of a next-token-prediction graph, kept in inp.
    ovra_tensor* build_inp_mtp_h(llm_graph_input_embd_h* inp, int64_t n_embd_state) const;
    // The whole input of a next-token-prediction graph: the rows of `table`
    // for the micro-batch's tokens, or its embedding rows ("mtp_tok_embd" at
    // il), and in *h the hidden state each token continues from. Only the
    // input the micro-batch fills is created, so none is left unset.
    ovra_tensor* build_inp_mtp(ovra_tensor* table, int64_t n_embd_state, int il, ovra_tensor** h) const;
    // The projection a next-token-prediction layer starts from: the token rows
    // and the hidden state, each normed with the layer's weights, joined and
    // projected back to the model width ("mtp_eh_proj").
    ovra_tensor* build_mtp_eh_proj(const murel_layer& l, ovra_tensor* tok, ovra_tensor* h, int il,
                                   llm_norm_type norm = LLM_NORM_RMS) const;
    // The final norm of a graph that exports its hidden states to a NextN
    // block: every token's normed row ("h_nextn"), then the output rows alone
    // ("result_norm") when the export took all of them (`unmasked`).
    ovra_tensor* build_nextn_output_norm(ovra_tensor* x, ovra_tensor* norm_w, llm_norm_type norm, ovra_tensor* out_ids,
                                         bool unmasked) const;
    ovra_tensor* build_inp_mean() const;
    ovra_tensor* build_inp_cls() const;
    ovra_tensor* build_inp_cross_embd() const;
    ovra_tensor* build_inp_pos_bucket_enc() const;
    // Buckets of the decoder's self-attention over its KV cache: [n_kv, n_tokens].
    ovra_tensor* build_inp_pos_bucket_dec() const;
    ovra_tensor* build_pos_bias(ovra_tensor* pos_bucket, ovra_tensor* attn_rel_b) const;

    // ---- attention ----

    llm_graph_input_attn_no_cache* build_inp_attn_no_cache() const;
    llm_graph_input_attn_kv* build_inp_attn_kv() const;

    // ---- recurrent state ----

    llm_graph_input_rs* build_inp_rs() const;
    llm_graph_input_mem_hybrid* build_inp_mem_hybrid() const;
    llm_graph_input_mem_hybrid_k* build_inp_mem_hybrid_k() const;
    llm_graph_input_mem_hybrid_iswa* build_inp_mem_hybrid_iswa() const;
    // limit and limit_swa clip the relative positions of the full and the sliding-window cache.
    llm_graph_input_mem_hybrid_iswa_rel* build_inp_mem_hybrid_iswa_rel(int32_t limit, int32_t limit_swa) const;
    // The states of the micro-batch's slots from the state tensor s: zeroes the
    // cleared slot, gathers every slot from its source and moves the slots past
    // the first n_seqs back in place; returns the rows of the n_seqs sequences
    // (through get_state_rows when given).
    ovra_tensor* build_rs(llm_graph_input_rs* inp, ovra_tensor* s, int32_t state_size, int32_t n_seqs,
                          const llm_graph_get_rows_fn& get_state_rows = nullptr) const;
    // Whether the slots of s may be read and updated where they lie by an
    // operator on the CPU (inp->in_place, F32 states in host memory).
    bool rs_in_place(const llm_graph_input_rs* inp, const ovra_tensor* s) const;
    // The rows [state_size, n_seqs] of the micro-batch's own slots of s, the
    // cleared slot zeroed first (the zeroing is the rows' source when it is
    // the only row); for rs_in_place only.
    ovra_tensor* build_rs_rows(llm_graph_input_rs* inp, ovra_tensor* s, int32_t state_size, int32_t n_seqs) const;
    // Writes the final states held at the end of every row of y into s from
    // the head slot on, with the last rollback windows when positions can be taken back.
    ovra_tensor* build_rs_store(llm_graph_input_rs* inp, ovra_tensor* s, ovra_tensor* y, int64_t n_state,
                                size_t offset) const;
    ovra_tensor* build_rwkv_token_shift_load(llm_graph_input_rs* inp, const murel_ubatch& ub, int il) const;
    ovra_tensor* build_rwkv_token_shift_store(ovra_tensor* token_shift, const murel_ubatch& ub, int il) const;
    // Inputs of the compressed-history memory (its context is the graph's memory context).
    llm_graph_input_dsv4* build_inp_dsv4() const;
    ovra_tensor* build_attn(llm_graph_input_attn_kv* inp, ovra_tensor* wo, ovra_tensor* wo_b, ovra_tensor* wo_s,
                            ovra_tensor* q_cur, ovra_tensor* k_cur, ovra_tensor* v_cur, ovra_tensor* kq_b,
                            ovra_tensor* sinks, ovra_tensor* v_mla, float kq_scale, int il) const;
    ovra_tensor* build_attn_mha(ovra_tensor* q, ovra_tensor* k, ovra_tensor* v, ovra_tensor* kq_b,
                                ovra_tensor* kq_mask, ovra_tensor* kv_rows, ovra_tensor* sinks, ovra_tensor* v_mla,
                                int64_t n_kv_max, float kq_scale, int il, ovra_tensor* rel_bias = nullptr,
                                ovra_tensor* rel_pos = nullptr) const;
    ovra_tensor* build_attn_no_cache(llm_graph_input_attn_no_cache* inp, ovra_tensor* wo, ovra_tensor* wo_b,
                                     ovra_tensor* wo_s, ovra_tensor* q_cur, ovra_tensor* k_cur, ovra_tensor* v_cur,
                                     ovra_tensor* kq_b, ovra_tensor* sinks, ovra_tensor* v_mla, float kq_scale,
                                     int il) const;
    ovra_tensor* build_top_k_mask(ovra_tensor* kq_mask, ovra_tensor* top_k, int il) const;
    // ---- attention over the cache variants ----

    llm_graph_input_attn_k* build_inp_attn_k() const;
    llm_graph_input_attn_k_iswa* build_inp_attn_k_iswa() const;
    llm_graph_input_attn_kv_iswa* build_inp_attn_kv_iswa() const;
    llm_graph_input_attn_kv_msa* build_inp_attn_kv_msa(bool with_index) const;
    llm_graph_input_attn_k_dsa* build_inp_attn_k_dsa() const;
    llm_graph_input_attn_k_dsa_iswa* build_inp_attn_k_dsa_iswa() const;
    llm_graph_input_attn_cross* build_inp_attn_cross() const;

    // Unregistered inputs over one member context, for composite inputs that own them.
    std::unique_ptr<llm_graph_input_attn_k> build_attn_inp_k_impl(const murel_kv_cache_context* kctx) const;
    std::unique_ptr<llm_graph_input_attn_kv_iswa> build_attn_inp_kv_iswa_impl(const murel_kv_cache_iswa_context* pctx,
                                                                              bool with_rows) const;
    std::unique_ptr<llm_graph_input_attn_k_dsa> build_attn_inp_k_dsa_impl(const murel_kv_cache_dsa_context* dctx) const;

    // k_cur and v_cur may be null: the layer then reads what another layer stored.
    ovra_tensor* build_attn_kv_iswa(llm_graph_input_attn_kv_iswa* inp, ovra_tensor* wo, ovra_tensor* wo_b,
                                    ovra_tensor* wo_s, ovra_tensor* q_cur, ovra_tensor* k_cur, ovra_tensor* v_cur,
                                    ovra_tensor* kq_b, ovra_tensor* sinks, ovra_tensor* v_mla, float kq_scale,
                                    int il) const;
    // v_cur only gives the V width: V is the leading part of every cached K row.
    ovra_tensor* build_attn_k(llm_graph_input_attn_k* inp, ovra_tensor* wo, ovra_tensor* wo_b, ovra_tensor* wo_s,
                              ovra_tensor* q_cur, ovra_tensor* k_cur, ovra_tensor* v_cur, ovra_tensor* kq_b,
                              ovra_tensor* sinks, ovra_tensor* v_mla, float kq_scale, int il) const;
    ovra_tensor* build_attn_k_iswa(llm_graph_input_attn_k_iswa* inp, ovra_tensor* wo, ovra_tensor* wo_b,
                                   ovra_tensor* wo_s, ovra_tensor* q_cur, ovra_tensor* k_cur, ovra_tensor* v_cur,
                                   ovra_tensor* kq_b, ovra_tensor* sinks, ovra_tensor* v_mla, float kq_scale,
                                   int il) const;
    // top_k: I32 [k, n_tokens], the cells the indexer selected per token.
    ovra_tensor* build_attn_k_dsa(llm_graph_input_attn_k_dsa* inp, ovra_tensor* wo, ovra_tensor* wo_b,
                                  ovra_tensor* wo_s, ovra_tensor* q_cur, ovra_tensor* k_cur, ovra_tensor* v_cur,
                                  ovra_tensor* kq_b, ovra_tensor* sinks, ovra_tensor* v_mla, ovra_tensor* top_k,
                                  float kq_scale, int il) const;
    // k_cur and v_cur come from the encoder output.
    ovra_tensor* build_attn_cross(llm_graph_input_attn_cross* inp, ovra_tensor* wo, ovra_tensor* wo_b,
                                  ovra_tensor* wo_s, ovra_tensor* q_cur, ovra_tensor* k_cur, ovra_tensor* v_cur,
                                  ovra_tensor* kq_b, ovra_tensor* sinks, ovra_tensor* v_mla, float kq_scale,
                                  int il) const;
    // The attention part of a hybrid memory with relative positions: rel_pos and
    // rel_pos_swa index rel_bias for the full and the sliding-window layers.
    ovra_tensor* build_attn_mem_hybrid_iswa(llm_graph_input_attn_kv_iswa* inp_attn, ovra_tensor* rel_pos,
                                            ovra_tensor* rel_pos_swa, ovra_tensor* wo, ovra_tensor* wo_b,
                                            ovra_tensor* wo_s, ovra_tensor* q_cur, ovra_tensor* k_cur,
                                            ovra_tensor* v_cur, ovra_tensor* rel_bias, ovra_tensor* sinks,
                                            float kq_scale, int il) const;
    ovra_tensor* build_attn_mem_hybrid_iswa(llm_graph_input_mem_hybrid_iswa_rel* inp, ovra_tensor* wo,
                                            ovra_tensor* wo_b, ovra_tensor* wo_s, ovra_tensor* q_cur,
                                            ovra_tensor* k_cur, ovra_tensor* v_cur, ovra_tensor* rel_bias,
                                            ovra_tensor* sinks, float kq_scale, int il) const;
    // One layer over the pair member of the layer's kind.
    ovra_tensor* build_attn_iswa_layer(llm_graph_input_attn_kv_iswa* inp, ovra_tensor* wo, ovra_tensor* wo_b,
                                       ovra_tensor* wo_s, ovra_tensor* q_cur, ovra_tensor* k_cur, ovra_tensor* v_cur,
                                       ovra_tensor* kq_b, ovra_tensor* mask, ovra_tensor* rows, ovra_tensor* sinks,
                                       ovra_tensor* v_mla, float kq_scale, int il, ovra_tensor* rel_bias,
                                       ovra_tensor* rel_pos) const;
    ovra_tensor* build_top_k_mask_fused(ovra_tensor* kq_mask, ovra_tensor* top_k, int il) const;

    // ---- closing steps ----

    void build_pooling(ovra_tensor* cls, ovra_tensor* cls_b, ovra_tensor* cls_out, ovra_tensor* cls_out_b,
                       ovra_tensor* cls_norm) const;
    void expand_logits() const;
    void build_dense_out(ovra_tensor* dense_2, ovra_tensor* dense_2_b, ovra_tensor* dense_3) const;
    void build_sampling() const;
    void build_h_nextn_dev_copy() const;
    // Writes the captured layer inputs side by side into the draft-model device buffer.
    void build_layer_inp_dev_copy() const;

private:
    ovra_tensor* rotate_input(ovra_tensor* w, ovra_tensor* x) const;
    ovra_tensor* build_attn_out(ovra_tensor* out, ovra_tensor* wo, ovra_tensor* wo_b, ovra_tensor* wo_s) const;
    ovra_tensor* build_attn_k_layer(const murel_kv_cache_context* kctx, ovra_tensor* k_idxs, ovra_tensor* mask,
                                    ovra_tensor* k_rot, ovra_tensor* wo, ovra_tensor* wo_b, ovra_tensor* wo_s,
                                    ovra_tensor* q_cur, ovra_tensor* k_cur, ovra_tensor* v_cur, ovra_tensor* kq_b,
                                    ovra_tensor* sinks, ovra_tensor* v_mla, float kq_scale, int il) const;
    ovra_tensor* build_moe_ffn_experts(ovra_tensor* cur3, ovra_tensor* ids, ovra_tensor* up_exps,
                                       ovra_tensor* up_exps_b, ovra_tensor* gate_exps, ovra_tensor* gate_exps_b,
                                       ovra_tensor* down_exps, ovra_tensor* gate_up_exps, ovra_tensor* gate_up_exps_b,
                                       llm_ffn_op_type type_op, int il, ovra_tensor* cache_ids = nullptr,
                                       bool use_cache = false) const;
    ovra_tensor* dense_rel_mask(ovra_tensor* kq_mask, ovra_tensor* rel_bias, ovra_tensor* rel_pos, int64_t n_head,
                                int64_t n_tokens_stream, int64_t n_stream) const;
};
