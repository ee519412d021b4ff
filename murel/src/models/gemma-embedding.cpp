// The gemma-embedding encoder: gemma3's layers attending both ways within the
// micro-batch, symmetric windows on the sliding-window layers, the normed
// hidden states pooled and projected by the closing steps.
#include "gemma.h"

using namespace murel_mq;

// Configures and builds an encoder that attends without a causal mask or a cache and yields hidden
// states instead of logits. The loader also checks the widths of two optional closing projections,
// so that they chain from the embedding width back to it. The graph passes one set of options to a
// shared layer routine and publishes the final normed rows as the embedding result.
void murel_model_gemma_embedding::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    hp.swa_type = MUREL_SWA_TYPE_SYMMETRIC;
    murel_di::load_swa_layers(*this, ml, 6, false);
    hp.causal_attn = false;
    ml.get_key_f32(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_u32(LLM_KV_DENSE_2_FEAT_IN, hp.dense_2_feat_in, false);
    ml.get_key_u32(LLM_KV_DENSE_2_FEAT_OUT, hp.dense_2_feat_out, false);
    ml.get_key_u32(LLM_KV_DENSE_3_FEAT_IN, hp.dense_3_feat_in, false);
    ml.get_key_u32(LLM_KV_DENSE_3_FEAT_OUT, hp.dense_3_feat_out, false);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    // A width of 0 means the key was not given and skips the check. With n_embd = 768, both 0 and
    // 768 pass, while 512 is refused.
    if (hp.dense_2_feat_in != 0 && hp.dense_2_feat_in != hp.n_embd) {
        refuse(*this, murel_format("dense_2_feat_in must be equal to n_embd (%u, %u)", hp.dense_2_feat_in, hp.n_embd));
    }
    if (hp.dense_3_feat_out != 0 && hp.dense_3_feat_out != hp.n_embd) {
        refuse(*this,
               murel_format("dense_3_feat_out must be equal to n_embd (%u, %u)", hp.dense_3_feat_out, hp.n_embd));
    }
    // the second projection reads what the first one wrote
    if (hp.dense_2_feat_out != 0 && hp.dense_3_feat_in != 0 && hp.dense_2_feat_out != hp.dense_3_feat_in) {
        refuse(*this, murel_format("dense_2_feat_out %u does not match dense_3_feat_in %u", hp.dense_2_feat_out,
                                   hp.dense_3_feat_in));
    }
    check_heads(*this, false);
    murel_gemma::require_equal_head_sizes(*this);
    type = hp.n_layer() == 24 ? size_label("0.3B") : 0;
    // Taken from layer 0 and used for all layers as the query scale: a head size of 256 gives
    // 0.0625.
    hp.f_attention_scale = 1.0f / std::sqrt(float(hp.n_embd_head_k(0)));
}

struct murel_model_gemma_embedding::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        // Token rows are scaled up on entry, by about 27.7 for n_embd = 768.
        ovra_tensor* inpL = build_inp_embd(model.tok_embd, std::sqrt(float(n_embd)));
        cb(inpL, "inp_scaled", -1);
        ovra_tensor* inp_pos = build_inp_pos();
        murel_di::sandwich_opts o;
        o.ffn = LLM_FFN_GELU;
        o.q_scale = hparams.f_attention_scale;
        o.sum_name = "sa_out";
        // One attention input is built ahead of the loop and shared by all layers through the
        // options.
        o.no_cache = build_inp_attn_no_cache();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        for (int il = 0; il < int(n_layer); il++) {
            inpL = murel_di::sandwich_layer(*this, inpL, inp_pos, nullptr, nullptr, inp_out_ids, il, o);
        }
        ovra_tensor* cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        // There is no output matrix here, so the graph is expanded from the normed states
        // themselves.
        ovra_build_forward_expand(gf, cur);
    }
};

void murel_model_gemma_embedding::build_arch_graph(const llm_graph_params& params) const {
    build_graph_with<graph>(params);
}
