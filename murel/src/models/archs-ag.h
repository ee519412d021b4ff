// The decoders and encoders from A to G, and the graph pieces they share.
#pragma once

#include "archs-mq.h"
#include "graph-helpers.h"
#include "murel-graph-context.h"

#include <string>

#define MUREL_AG_GRAPH_CLASS(name)                                              \
    struct name : murel_model_base, llm_graph_builder_i {                       \
        explicit name(const murel_model_params& p) : murel_model_base(p) {}     \
        void load_arch_hparams(murel_model_loader& ml) override;                \
        void load_arch_tensors(murel_model_loader& ml) override;                \
        void build_arch_graph(const llm_graph_params& params) const override;   \
        struct graph;                                                           \
    }

MUREL_AG_GRAPH_CLASS(murel_model_gptneox);
MUREL_AG_GRAPH_CLASS(murel_model_bloom);
MUREL_AG_GRAPH_CLASS(murel_model_codeshell);
MUREL_AG_GRAPH_CLASS(murel_model_baichuan);
MUREL_AG_GRAPH_CLASS(murel_model_chatglm);
MUREL_AG_GRAPH_CLASS(murel_model_chameleon);
MUREL_AG_GRAPH_CLASS(murel_model_bitnet);
MUREL_AG_GRAPH_CLASS(murel_model_dbrx);
MUREL_AG_GRAPH_CLASS(murel_model_arctic);
MUREL_AG_GRAPH_CLASS(murel_model_deepseek);

#undef MUREL_AG_GRAPH_CLASS

// Learned positions: the table's rows bound the positions of a micro-batch.
struct murel_model_gpt2 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_gpt2(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    bool accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const override;
    struct graph;
};

// Embedding rows need multi-section RoPE: other files refuse them.
struct murel_model_glm4 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_glm4(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    bool accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const override;
    struct graph;
};

// Encoder without a cache; the learned position table bounds the positions.
struct murel_model_bert : murel_model_base, llm_graph_builder_i {
    explicit murel_model_bert(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    bool accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const override;
    struct graph;
};

namespace murel_ag {

// Whether every position of the micro-batch has a row in a learned table of
// n_rows rows; else why names the first one that has none.
bool positions_fit(const murel_ubatch& ubatch, int64_t n_rows, std::string& why);

// The layer-norm epsilon (required, positive) and the head layout; rot_is_head
// where the graph rotates whole heads.
void load_ln_hparams(murel_model_base& m, murel_model_loader& ml, bool rot_is_head);

// The RMS epsilon (required, positive) and the head layout: q_is_n_embd where
// the query width is n_embd, rot_is_head where the graph rotates whole heads.
void load_rms_hparams(murel_model_base& m, murel_model_loader& ml, bool q_is_n_embd, bool rot_is_head);

// The chatglm and glm4 tensors: a doubled up projection for the fused SwiGLU;
// glm4 adds the post-norms, its trailing next-token layers (loaded unused)
// and a precision hint on the attention output and down projections.
void load_glm_tensors(murel_model_base& m, bool glm4);

// Choices of the classic layer-norm decoders' tensors.
struct classic_opts {
    bool pos_table = false;    // learned position table of n_ctx_train rows
    bool inp_norm = false;     // token-embedding norm before the first layer
    bool head_optional = false;  // without a head the token embedding serves (tied)
    bool output_bias = false;
    bool embd_from_head = false;  // without a token embedding the head serves as one
    bool qkv_group = false;    // fused or separate Q, K, V
};

// Token embedding, position table, norms, head and the biased layer-norm
// layers with a fused QKV and a GELU block.
void load_classic_tensors(murel_model_base& m, const classic_opts& o);

}  // namespace murel_ag
