// A small stand-in architecture for driving the worker in tests: the logits
// of a position are the output matrix times the embedding row of its token,
// so a test can compute them from the weights it wrote. Registered for the
// "murel" id (vocabulary-only files) and the memoryless "dream" id (files
// that decode without a sequence memory).
#pragma once

#include "murel-arch.h"
#include "murel-graph.h"
#include "murel-model.h"

namespace lm_stand_in {

struct arch : murel_model_base, llm_graph_builder_i {
    explicit arch(const murel_model_params& p) : murel_model_base(p) {}

    void load_arch_hparams(murel_model_loader& ml) override {
        ml.get_key_u32(LLM_KV_VOCAB_SIZE, hparams.n_vocab, false);
        type = 1;
    }
    void load_arch_tensors(murel_model_loader&) override {
        auto tn = [this](murel_tensor_id id, const char* suffix) { return murel_tensor_name_format(murel_model::arch, id, suffix, -1); };
        tok_embd = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), {int64_t(hparams.n_embd), int64_t(hparams.n_vocab)}, 0);
        output = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), {int64_t(hparams.n_embd), int64_t(hparams.n_vocab)}, 0);
    }
    void build_arch_graph(const llm_graph_params& params) const override {
        llm_graph_result* res = params.res;
        ovra_context* ctx = res->ctx_compute;
        ovra_tensor* all = ovra_get_rows(ctx, tok_embd, llm_build_inp_tokens(params));
        ovra_tensor* x = ovra_get_rows(ctx, all, llm_build_inp_out_ids(params));
        res->t_logits = ovra_mul_mat(ctx, output, x);
        ovra_build_forward_expand(res->gf, res->t_logits);
        // A prompt chunk with fewer outputs than tokens also builds a scratch
        // product that the reservation (every token an output) never sees:
        // its compute buffer outgrows the reserved size, as a real model's
        // can, and tearing the context down says so.
        if (params.ubatch.n_tokens > 1 && params.n_outputs < int32_t(params.ubatch.n_tokens)) {
            ovra_tensor* wide = ovra_mul_mat(ctx, output, all);
            ovra_build_forward_expand(res->gf, ovra_concat(ctx, wide, wide, 1));
        }
    }
};

inline murel_model* make(const murel_model_params& p) { return new arch(p); }

inline void register_arch() {
    murel_model_register_arch(LLM_ARCH_MUREL, make);
    murel_model_register_arch(LLM_ARCH_DREAM, make);
}

}  // namespace lm_stand_in
