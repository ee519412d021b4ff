// The inference context over one loaded model: resolved parameters, backends
// and scheduler, sequence memory, output buffers, decode and encode.
#pragma once

#include "murel.h"
#include "murel-adapter.h"
#include "murel-batch.h"
#include "murel-cparams.h"
#include "murel-graph.h"
#include "murel-memory.h"

#include "ovra-backend.h"
#include "ovra-cpu.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

struct murel_model;

// Thrown when compute buffers cannot be reserved; the C entry points turn it
// into MUREL_DECODE_RESERVE_FAILED.
struct murel_reserve_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A reservation failure no later decode may run past: a graph that no backend
// runs, or a scheduler too small for the graph. Every decode reserves again.
struct murel_reserve_blocking_error : murel_reserve_error {
    using murel_reserve_error::murel_reserve_error;
};

// Encoder output that decoder graphs of encoder-decoder models attend to.
struct murel_cross {
    int64_t n_embd = 0;
    int64_t n_enc = 0;
    std::vector<float> v_embd;
    std::vector<std::set<murel_seq_id>> seq_ids_enc;
};

template <typename T>
struct murel_buffer_view {
    T* data = nullptr;
    size_t size = 0;
    bool has_data() const { return data != nullptr && size > 0; }
};

struct murel_context {
    murel_context(const murel_model& model, murel_context_params params);
    ~murel_context();
    murel_context(const murel_context&) = delete;
    murel_context& operator=(const murel_context&) = delete;

    void synchronize();

    const murel_model& get_model() const { return model; }
    const murel_cparams& get_cparams() const { return cparams; }
    ovra_backend_sched_t get_sched() const { return sched.get(); }
    llm_graph_result* get_gf_res_reserve() const { return gf_res_reserve.get(); }
    murel_memory_i* get_memory() const { return memory.get(); }

    uint32_t n_ctx() const { return cparams.n_ctx; }
    uint32_t n_batch() const { return cparams.n_batch; }
    uint32_t n_ubatch() const { return cparams.n_ubatch; }

    void attach_threadpool(ovra_threadpool* tp, ovra_threadpool* tp_batch);
    void detach_threadpool();

    void set_causal_attn(bool value);
    // Adapters with a zero scale are left out; an unchanged set asks for no new reservation.
    void set_adapters_lora(murel_adapter_lora** adapters, size_t n_adapters, const float* scales);
    void set_vocab_window(int32_t first, int32_t length);
    void set_mtp_head(int32_t head) { cparams.nextn_layer_offset = head; }
    // false (nothing changes) when enabling a layer whose input the model's graph does not record
    bool set_embeddings_layer_inp(uint32_t lid, bool enable);
    void set_embeddings_layer_inp_dev(bool value);
    void set_embeddings_nextn(bool value, bool masked);
    bool set_embeddings_nextn_dev(bool value);
    bool set_ctx_state_src(murel_context* src);

    // ---- draft-model device buffers ----
    void layer_inp_dev_alloc();
    bool h_nextn_dev_alloc();
    bool can_read_embd_rows() const;
    bool can_read_state_rows() const;
    ovra_backend_t backend_on(ovra_backend_dev_t dev) const;
    bool get_h_nextn_dev_rows(int64_t first, int64_t n, float* dst);
    bool set_h_nextn_dev_rows(int64_t first, int64_t n, const float* src);

    int32_t decode(const murel_batch_ext& batch);
    int32_t encode(const murel_batch_ext& batch);
    bool memory_update(bool optimize);

    // ---- outputs ----
    uint32_t output_reserve(int32_t n_outputs);
    void output_reorder();
    int64_t output_resolve_row(int32_t i) const;
    float* get_logits_ith(int32_t i);
    float* get_embeddings_nextn_ith(int32_t i);
    murel_token get_sampled_token_ith(int32_t i);
    float* get_sampled_probs_ith(int32_t i);
    float* get_sampled_logits_ith(int32_t i);
    uint32_t get_sampled_probs_count(int32_t i);
    uint32_t get_sampled_logits_count(int32_t i);
    // Never null: without candidates of its own a row stands for the whole vocabulary.
    const murel_token* get_sampled_candidates_ith(int32_t i);
    // Host copy of layer lid's captured input, rows in batch order.
    const float* get_embeddings_layer_inp(uint32_t lid);
    bool capture_layer_inputs(const llm_graph_result* res, uint32_t row_offset, uint32_t n_tokens);

    // ---- backend sampling ----

    // Attaches a sampler chain that runs inside the graph for one sequence
    // (null detaches); false when the chain cannot run there.
    bool set_sampler(murel_seq_id seq_id, murel_sampler* sampler);
    // Copies per-row sampler tensors into rows row_offset.. of a host view.
    template <typename T>
    void sampling_copy_async(const std::vector<ovra_tensor*>& tensors, murel_buffer_view<T>& view, size_t stride,
                             size_t row_offset, std::vector<uint32_t>* counts);
    // Whether some output of the micro-batch belongs to a sequence without a backend sampler.
    bool ubatch_has_unsampled_outputs(const murel_ubatch& ubatch) const;

    // ---- control vector ----

    // 0 when applied (null data switches it off), -1 when refused.
    int32_t set_adapter_cvec(const float* data, size_t len, int32_t n_embd, int32_t il_start, int32_t il_end);

    // ---- scheduling ----
    uint32_t graph_max_nodes() const;
    void sched_reserve();
    ovra_cgraph* graph_reserve(uint32_t n_tokens, uint32_t n_seqs, uint32_t n_outputs,
                               const murel_memory_context_i* mctx, bool split_only, size_t* sizes);
    llm_graph_params graph_params(llm_graph_result* res, const murel_ubatch& ubatch,
                                  const murel_memory_context_i* mctx, int32_t gtype) const;
    ovra_status graph_compute(ovra_cgraph* gf, bool batched);
    llm_graph_cb graph_get_cb() const;

    std::map<ovra_backend_buffer_type_t, size_t> memory_breakdown_compute() const;

    // Public for the memories' update step and for tests.
    const murel_model& model;
    murel_cparams cparams;
    bool graph_reuse_disable = false;
    bool sched_need_reserve = true;
    bool has_logits_output = true;
    bool hadamard_verified = false;
    int32_t n_input_tensors = 0;

    murel_adapter_loras loras;
    murel_memory_ptr memory;
    std::unique_ptr<murel_moe_cache> moe_cache;  // null without an expert-cache budget
    std::unique_ptr<murel_batch_allocr> balloc;
    murel_cross cross;

    // Outputs, in one host buffer.
    struct buffer_deleter {
        void operator()(ovra_backend_buffer_t b) const { ovra_backend_buffer_free(b); }
    };
    std::unique_ptr<ovra_backend_buffer, buffer_deleter> buf_output;
    murel_buffer_view<float> logits;
    murel_buffer_view<float> embd;
    murel_buffer_view<float> embd_nextn;
    std::vector<murel_buffer_view<float>> embd_layer_inp;
    std::vector<int32_t> output_ids;
    struct swap_info {
        uint32_t i0;
        uint32_t i1;
    };
    std::vector<swap_info> output_swaps;
    std::vector<int32_t> embd_batch_idxs;
    std::map<murel_seq_id, std::vector<float>> embd_seq;
    int32_t n_outputs = 0;
    std::vector<murel_token> vocab_ids;
    // Width of one row of logits.
    size_t n_vocab_rows() const;

    // Results of the samplers that run inside the graph, one row per output.
    struct sampling_state {
        std::map<murel_seq_id, murel_sampler*> samplers;
        murel_buffer_view<float> logits;
        murel_buffer_view<float> probs;
        murel_buffer_view<murel_token> sampled;
        murel_buffer_view<murel_token> candidates;
        std::vector<uint32_t> logits_count;
        std::vector<uint32_t> probs_count;
        std::vector<uint32_t> candidates_count;
    } sampling;

    std::unique_ptr<murel_adapter_cvec> cvec = std::make_unique<murel_adapter_cvec>();

    // Backends and scheduler.
    struct backend_deleter {
        void operator()(ovra_backend_t b) const { ovra_backend_free(b); }
    };
    struct sched_deleter {
        void operator()(ovra_backend_sched_t s) const { ovra_backend_sched_free(s); }
    };
    using set_n_threads_fn = void (*)(ovra_backend_t, int);
    // A backend is held by its owner before it goes into the list, which may fail to grow.
    using backend_ptr = std::unique_ptr<ovra_backend, backend_deleter>;
    std::vector<backend_ptr> backends;
    ovra_backend_t backend_cpu = nullptr;
    std::vector<std::pair<ovra_backend_t, set_n_threads_fn>> set_n_threads_fns;
    std::vector<ovra_backend_t> backend_ptrs;
    std::vector<ovra_backend_buffer_type_t> backend_buft;
    std::vector<size_t> backend_buf_exp_size;
    std::unique_ptr<ovra_backend_sched, sched_deleter> sched;
    struct sched_params_t {
        size_t max_nodes = 0;
        bool pipeline_parallel = false;
        bool op_offload = false;
    } sched_params;
    std::unique_ptr<llm_graph_result> gf_res_reserve;
    std::unique_ptr<llm_graph_result> gf_res_prev[2];
    llm_graph_result* gf_res_last = nullptr;
    int32_t n_same = 0;
    int32_t n_diff = 0;
    // The expert ids an expert product selected, read once per computation.
    struct expert_id_cache {
        const ovra_tensor* ids = nullptr;
        std::vector<int32_t> host;
        std::vector<bool> used;
    } expert_ids;

    // Device buffers a draft context reads from: captured layer inputs and next-token hidden states.
    struct event_deleter {
        void operator()(ovra_backend_event_t e) const { ovra_backend_event_free(e); }
    };
    struct ctx_deleter {
        void operator()(ovra_context* c) const { ovra_free(c); }
    };
    using event_ptr = std::unique_ptr<ovra_backend_event, event_deleter>;
    struct device_rows {
        std::unique_ptr<ovra_context, ctx_deleter> ctx;
        std::unique_ptr<ovra_backend_buffer, buffer_deleter> buf;
        ovra_tensor* dev = nullptr;
        ovra_backend_dev_t device = nullptr;
        ovra_backend_t backend = nullptr;
        event_ptr written;
        event_ptr consumed;
        bool written_pending = false;
        bool consumed_pending = false;
        void release() {
            dev = nullptr;
            device = nullptr;
            backend = nullptr;
            buf.reset();
            ctx.reset();
        }
    };
    device_rows layer_inp;
    device_rows h_nextn;

    ovra_threadpool* threadpool = nullptr;
    ovra_threadpool* threadpool_batch = nullptr;
    ovra_abort_callback abort_callback = nullptr;
    void* abort_callback_data = nullptr;

    // Timing.
    int64_t t_start_us = 0;
    int64_t t_load_us = 0;
    int64_t t_p_eval_us = 0;
    int64_t t_eval_us = 0;
    int64_t t_compute_start_us = 0;
    int64_t n_queued_tokens = 0;
    int32_t n_p_eval = 0;
    int32_t n_eval = 0;
    int32_t n_reused = 0;
    bool has_evaluated_once = false;

private:
    void resolve_params(const murel_context_params& params);
    void sched_reserve_impl();
    void sched_new(size_t max_nodes, bool pipeline_parallel, bool op_offload);
    void resolve_fused_op(int32_t kind, const char* name, bool& flag, uint32_t n_seqs,
                          const murel_memory_context_i* mctx);
    llm_graph_result* process_ubatch(const murel_ubatch& ubatch, int32_t gtype, murel_memory_context_i* mctx,
                                     ovra_status& status);
    int32_t decode_gtype() const;
};

// ---- scheduler callbacks ----

// Uploads only the experts the split's first expert product selects; false
// leaves the whole copy to the scheduler.
// Uploads the runs of used experts of a host expert weight into its device copy;
// with an expert cache the runs it holds are copied device to device.
void murel_upload_expert_runs(ovra_backend_t backend, const ovra_tensor* input, ovra_tensor* input_copy,
                              const std::vector<bool>& used, murel_moe_cache* moe_cache);
bool murel_sched_input_copy(ovra_backend_t backend, ovra_tensor* input, ovra_tensor* input_copy, ovra_cgraph* split,
                            void* user_data);

struct murel_memory_breakdown_data {
    size_t model = 0;
    size_t context = 0;
    size_t compute = 0;
};

// Bytes by buffer type: model weights, sequence memory, compute buffers.
std::map<ovra_backend_buffer_type_t, murel_memory_breakdown_data> murel_memory_breakdown(const murel_context* ctx);

// ---- graph checks ----

struct murel_hadamard_binding;
// Throws when a folded weight is multiplied without its activation transform,
// or a latent table is used as a head or read without the inverse transform.
// Products reading an expert cache's copy of a folded weight count as products of the weight.
void murel_verify_hadamard_graph(const ovra_cgraph* gf,
                                 const std::unordered_map<const ovra_tensor*, murel_hadamard_binding>& folded,
                                 const std::unordered_map<const ovra_tensor*, murel_hadamard_binding>& latent,
                                 const murel_moe_cache* moe_cache = nullptr);

// Distinct tensors flagged as graph inputs that the graph's nodes use.
int32_t murel_graph_n_input_tensors(const ovra_cgraph* gf);

