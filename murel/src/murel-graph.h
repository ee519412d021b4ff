// The graph a context computes for one micro-batch: the parameters it was
// built for, its inputs, its outputs, and the test whether it can serve the
// next micro-batch unchanged.
#pragma once

#include "murel-batch.h"
#include "murel-cparams.h"

#include "ovra-backend.h"
#include "ovra.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct murel_model;
struct murel_memory_context_i;
struct murel_sampler;
struct murel_adapter_cvec;
struct murel_adapter_lora;
struct murel_cross;
struct murel_moe_cache;
struct llm_graph_result;

enum llm_graph_type : int32_t {
    LLM_GRAPH_TYPE_DEFAULT = 0,
    LLM_GRAPH_TYPE_ENCODER = 1,
    LLM_GRAPH_TYPE_DECODER = 2,
    LLM_GRAPH_TYPE_MTP = 3,
};

// Names a freshly built tensor (and may pin it to a backend); layer -1 means none.
using llm_graph_cb = std::function<void(const murel_ubatch& ubatch, ovra_tensor* cur, const char* name, int il)>;

using murel_adapter_loras = std::map<murel_adapter_lora*, float>;

struct llm_graph_params {
    const murel_model* model = nullptr;
    murel_cparams cparams;
    murel_ubatch ubatch;
    int32_t gtype = LLM_GRAPH_TYPE_DEFAULT;
    ovra_backend_sched_t sched = nullptr;
    ovra_backend_t backend_cpu = nullptr;
    const murel_adapter_cvec* cvec = nullptr;
    const murel_adapter_loras* loras = nullptr;
    const murel_memory_context_i* mctx = nullptr;
    const murel_cross* cross = nullptr;
    murel_moe_cache* moe_cache = nullptr;
    ovra_tensor* layer_inp_dev = nullptr;
    ovra_tensor* layer_inp_src = nullptr;
    ovra_tensor* h_nextn_dev = nullptr;
    ovra_tensor* h_nextn_src = nullptr;
    std::map<murel_seq_id, murel_sampler*> samplers;
    int32_t n_outputs = 0;
    llm_graph_cb cb;
    llm_graph_result* res = nullptr;

    // Whether a graph built for `other` has the topology one built for this record would have.
    bool allow_reuse(const llm_graph_params& other) const;
};

struct llm_graph_input_i {
    llm_graph_input_i();
    virtual ~llm_graph_input_i() = default;

    // Null for graphs without a micro-batch (memory updates).
    virtual void set_input(const murel_ubatch* ubatch) = 0;
    // Rebinds the input to the new parameters; false when it cannot serve them.
    virtual bool can_reuse(const llm_graph_params& params) {
        (void)params;
        return false;
    }

    int32_t debug = 0;
};

using llm_graph_input_ptr = std::unique_ptr<llm_graph_input_i>;

// Token ids (or caller embedding rows) of the micro-batch.
struct llm_graph_input_embd : llm_graph_input_i {
    void set_input(const murel_ubatch* ubatch) override;
    bool can_reuse(const llm_graph_params& params) override;

    ovra_tensor* tokens = nullptr;  // I32 [n_tokens]
    ovra_tensor* embd = nullptr;    // F32 [n_embd, n_tokens]
    // A micro-batch mixing token rows and embedding rows: the token rows' ids and
    // row indices, and all embedding rows, into which the looked-up rows are written.
    ovra_tensor* mixed_tokens = nullptr;  // I32 [token rows]
    ovra_tensor* mixed_slots = nullptr;   // I64 [token rows]
    ovra_tensor* mixed_embd = nullptr;    // F32 [n_embd, n_tokens]
    ovra_tensor* scale_rows = nullptr;    // F32 [1, n_tokens], only when scale is not 1
    ovra_tensor* embd_rows = nullptr;     // I32 [n_tokens], rows of another context's layer-input buffer
    float scale = 1.0f;                   // factor of token rows; embedding rows keep theirs
    int64_t n_embd = 0;                   // width of an embedding row
};

// First position component of every token (all components for multi-part positions).
struct llm_graph_input_pos : llm_graph_input_i {
    explicit llm_graph_input_pos(uint32_t n_pos_per_embd) : n_pos_per_embd(n_pos_per_embd) {}
    void set_input(const murel_ubatch* ubatch) override;
    bool can_reuse(const llm_graph_params& params) override;

    ovra_tensor* pos = nullptr;  // I32 [n_tokens * n_pos_per_embd]
    const uint32_t n_pos_per_embd;
    int32_t rope_section_order = 0;  // 1: embedding rows carry their sections in the other order
};

// Rows of the micro-batch whose outputs are kept, in row order.
struct llm_graph_input_out_ids : llm_graph_input_i {
    explicit llm_graph_input_out_ids(int32_t n_outputs) : n_outputs(n_outputs) {}
    void set_input(const murel_ubatch* ubatch) override;
    bool can_reuse(const llm_graph_params& params) override;

    ovra_tensor* out_ids = nullptr;  // I32 [n_outputs]
    int32_t n_outputs;
};

enum llm_fused_op_kind : int32_t {
    LLM_FUSED_OP_FLASH_ATTN = 0,
    LLM_FUSED_OP_FLASH_ATTN_KV_ROWS = 1,
    LLM_FUSED_OP_HC_PRE = 2,
    LLM_FUSED_OP_HC_COMB = 3,
    LLM_FUSED_OP_HC_POST = 4,
    LLM_FUSED_OP_TOP_K_MASK = 5,
};

struct llm_fused_op {
    int32_t kind = 0;
    ovra_tensor* tensor = nullptr;
    int32_t il = -1;
};

#define LLM_GRAPH_MAX_LAYER_INP 513

struct llm_graph_result {
    explicit llm_graph_result(int64_t max_nodes);
    ~llm_graph_result();
    llm_graph_result(const llm_graph_result&) = delete;
    llm_graph_result& operator=(const llm_graph_result&) = delete;

    void reset();
    llm_graph_input_i* add_input(llm_graph_input_ptr input);
    void add_fused_op(const llm_fused_op& op) { fused_ops.push_back(op); }
    void set_inputs(const murel_ubatch* ubatch);
    void set_outputs(const llm_graph_params& params);
    bool can_reuse(const llm_graph_params& params);
    void set_max_nodes(int64_t n) { max_nodes = n; }
    ovra_context* get_ctx() const { return ctx_compute; }
    ovra_cgraph* get_gf() const { return gf; }

    ovra_tensor* t_tokens = nullptr;
    ovra_tensor* t_embd_inp = nullptr;
    ovra_tensor* t_logits = nullptr;
    ovra_tensor* t_embd = nullptr;
    ovra_tensor* t_embd_pooled = nullptr;
    ovra_tensor* t_h_nextn = nullptr;
    std::vector<ovra_tensor*> t_layer_inp;
    std::vector<ovra_tensor*> t_sampled_tokens;
    std::vector<ovra_tensor*> t_sampled_probs;
    std::vector<ovra_tensor*> t_sampled_logits;
    std::vector<ovra_tensor*> t_sampled_candidates;
    std::vector<ovra_tensor*> t_outputs_extra;
    std::vector<ovra_tensor*> t_moe_ids;

    std::vector<llm_graph_input_ptr> inputs;
    std::vector<llm_fused_op> fused_ops;
    std::map<std::pair<uint64_t, uint64_t>, ovra_tensor*> derived;

    ovra_context* ctx_compute = nullptr;
    std::vector<uint8_t> buf_compute_meta;
    ovra_cgraph* gf = nullptr;
    int64_t max_nodes = 0;

    llm_graph_params params;
    int32_t debug = 0;
};

// An architecture that can build its forward graph. The graph goes into
// params.res: its context, graph, inputs and output tensors.
struct llm_graph_builder_i {
    virtual ~llm_graph_builder_i() = default;
    // Builds the forward pass up to the hidden state and logits in params.res;
    // murel_model_build_graph then adds pooling, sampling and the device copies.
    virtual void build_arch_graph(const llm_graph_params& params) const = 0;
    // Whether rank pooling applies the model's classifier tensors; false where
    // the forward pass has applied them itself.
    virtual bool pooling_uses_classifier() const { return true; }
    // Whether the architecture can compute the micro-batch; asked before the memory takes it in.
    virtual bool accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const {
        (void)ubatch;
        (void)why;
        return true;
    }
    // The positions the architecture computes, 0 .. n - 1, where accepts_ubatch
    // refuses the rest for every batch; 0 when it sets no such bound.
    virtual int64_t n_pos_max() const { return 0; }
};

// The model's forward graph for the parameters, held by params.res, outputs
// marked; throws when the architecture has no graph builder.
ovra_cgraph* murel_model_build_graph(const murel_model& model, const llm_graph_params& params);

// Building helpers for architectures: each creates its input, registers it
// with the result and returns its tensor.
ovra_tensor* llm_build_inp_tokens(const llm_graph_params& params);
ovra_tensor* llm_build_inp_pos(const llm_graph_params& params);
ovra_tensor* llm_build_inp_out_ids(const llm_graph_params& params);

// The attention-mask tensors of a KV attention input.
struct murel_kv_attn_mask {
    ovra_tensor* kq_mask = nullptr;  // (n_kv, n_tokens / n_mstream, 1, n_mstream), F16 or F32
    ovra_tensor* rows = nullptr;     // optional kv rows, I32 (n_kv_rows, n_groups)
    bool use_seq_first_pos = false;  // every token uses the first position of its sequence
};

// Bucket of the relative position x - y for relative attention biases.
int32_t murel_relative_position_bucket(int32_t x, int32_t y, uint32_t n_buckets, bool bidirectional);
