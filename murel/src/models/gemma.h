// The Gemma family: the decoders, the two embedding encoders, the
// alternating-update decoder, the per-layer-head-size decoder with KV sharing
// and its drafter, and the graph steps they share.
#pragma once

#include "archs-di.h"

#include <vector>

// Tensors of a layer beyond the common layer record.
struct murel_gemma_layer {
    // per-layer input branch
    ovra_tensor* inp_gate = nullptr;
    ovra_tensor* proj = nullptr;
    ovra_tensor* post_norm = nullptr;
    ovra_tensor* out_scale = nullptr;
    // alternating updates and the augmented residual
    ovra_tensor* altup_correct_coef = nullptr;
    ovra_tensor* altup_correct_scale = nullptr;
    ovra_tensor* altup_predict_coef = nullptr;
    ovra_tensor* altup_router = nullptr;
    ovra_tensor* altup_router_norm = nullptr;
    ovra_tensor* laurel_l = nullptr;
    ovra_tensor* laurel_r = nullptr;
    ovra_tensor* laurel_post_norm = nullptr;
    // experts beside the dense feed-forward
    ovra_tensor* gate_inp_scale = nullptr;
    ovra_tensor* pre_ffw_norm_2 = nullptr;
    ovra_tensor* post_ffw_norm_1 = nullptr;
    ovra_tensor* post_ffw_norm_2 = nullptr;
};

#define MUREL_GEMMA_CLASS(name)                                                \
    struct name : murel_model_base, llm_graph_builder_i {                      \
        explicit name(const murel_model_params& p) : murel_model_base(p) {}    \
        void load_arch_hparams(murel_model_loader& ml) override;               \
        void load_arch_tensors(murel_model_loader& ml) override;               \
        void build_arch_graph(const llm_graph_params& params) const override;  \
        struct graph;                                                          \
        std::vector<murel_gemma_layer> ext;                                    \
    }

MUREL_GEMMA_CLASS(murel_model_gemma);
MUREL_GEMMA_CLASS(murel_model_gemma2);
MUREL_GEMMA_CLASS(murel_model_gemma_embedding2);

#undef MUREL_GEMMA_CLASS

// Two graphs: over the full/sliding-window cache pair, or over one cache.
struct murel_model_gemma3 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_gemma3(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    template <bool iswa> struct graph;
};

// The gemma3 tensors, attending both ways within the micro-batch.
struct murel_model_gemma_embedding : murel_model_gemma3 {
    explicit murel_model_gemma_embedding(const murel_model_params& p) : murel_model_gemma3(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};

// Four streams with learned prediction and correction around every layer, a
// low-rank augmented residual, per-layer inputs, the KV of the last layers
// shared from earlier ones and a sparse gate in the first layers.
struct murel_model_gemma3n : murel_model_base, llm_graph_builder_i {
    explicit murel_model_gemma3n(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
    std::vector<murel_gemma_layer> ext;
    ovra_tensor* altup_proj = nullptr;
    ovra_tensor* altup_unembd_proj = nullptr;
};

// Sliding-window layers with their own head size, shared KV in the last
// layers, rows nobody asked for dropped from the first sharing layer on,
// optional per-layer embeddings and experts beside the dense feed-forward.
struct murel_model_gemma4 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_gemma4(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
    std::vector<murel_gemma_layer> ext;
};

// The gemma4 drafter: a few query-only layers over the target's KV cache, fed
// with the target's token rows and a hidden state of the target's width, and
// handing back the next hidden state in that width.
struct murel_model_gemma4_assistant : murel_model_base, llm_graph_builder_i {
    explicit murel_model_gemma4_assistant(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    // Every row needs a hidden state: state rows of the other context or state embeddings.
    bool accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const override;
    // Why the target model cannot serve this drafter; empty when it can.
    std::string check_target(const murel_model& target) const;
    struct graph;
    std::vector<murel_gemma_layer> ext;
    ovra_tensor* pre_projection = nullptr;
    ovra_tensor* post_projection = nullptr;
};

// Per-layer embedding ids: the micro-batch's tokens, or token 0 for embedding rows.
struct llm_graph_input_gemma4_ple : llm_graph_input_i {
    explicit llm_graph_input_gemma4_ple(const murel_model& model) : model(model) {}
    void set_input(const murel_ubatch* ubatch) override;
    bool can_reuse(const llm_graph_params& params) override;

    ovra_tensor* ple_ids = nullptr;    // I32 [n_tokens]
    ovra_tensor* ple_id_mm = nullptr;  // I32 [1]
    const murel_model& model;
};

// The rows kept from the first KV-sharing layer on: per stream the rows with
// outputs, padded to the largest count of any stream, with the masks' rows to match.
struct llm_graph_input_gemma4_prune : llm_graph_input_i {
    void set_input(const murel_ubatch* ubatch) override;
    bool can_reuse(const llm_graph_params& params) override;

    // The largest count of output rows of one stream.
    static int64_t keep_of(const int8_t* output, int64_t n_stream, int64_t n_stream_tokens);
    // Rows to take (stream-major source rows) and where each output sits among them.
    static void plan(const int8_t* output, int64_t n_stream, int64_t n_stream_tokens, int64_t n_keep,
                     std::vector<int32_t>& take, std::vector<int32_t>& out);

    int64_t n_stream = 0;
    int64_t n_stream_tokens = 0;
    int64_t n_keep = 0;
    ovra_tensor* kq_mask = nullptr;
    ovra_tensor* kq_mask_swa = nullptr;
    ovra_tensor* kq_mask_pruned = nullptr;
    ovra_tensor* kq_mask_swa_pruned = nullptr;
    ovra_tensor* inp_prune_ids = nullptr;  // I32 [n_stream * n_keep]
    ovra_tensor* inp_out_ids = nullptr;    // I32 [n_outputs]
};

namespace murel_gemma {

// c * tanh(x / c); x as it is when c is 0.
ovra_tensor* soft_cap(ovra_context* ctx, ovra_tensor* x, float c);

// A cap that is not finite turns every logit it touches into NaN.
void require_finite_cap(const murel_model_base& m, float c, const char* what);

// The K and V head sizes of every main layer must agree: the graphs read both with one size.
void require_equal_head_sizes(const murel_model_base& m);

// The per-layer input branch: RMS-norm(proj * (GELU(inp_gate * y) (.) s)) * post_norm,
// named `name`.
ovra_tensor* per_layer_branch(const llm_graph_context& g, const murel_gemma_layer& x, ovra_tensor* y, ovra_tensor* s,
                              int il, const char* name = "per_layer_embd_out");

// The per-layer input rows of P values each for every main layer of the
// table's rows: [P, n_layer, T] from `inp` [n_embd, T]: the model projection
// times inp_scale, RMS-normed with per_layer_proj_norm.
ovra_tensor* per_layer_proj(const llm_graph_context& g, ovra_tensor* inp, int64_t P, float inp_scale);

}  // namespace murel_gemma
