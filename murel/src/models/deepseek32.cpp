// The deepseek32 decoder: deepseek2's latent attention reading only the cells
// a lightning indexer ranks highest, over the sparse cache; its next-token
// block runs over the ordinary K-only cache without the indexer.
#include "deepseek2.h"

#include "archs-mq3.h"
#include "models.h"
#include "graph-helpers.h"

using namespace murel_mq;

// Reads the keys first and checks them at the end, since the checks work on the stored fields
// rather than on the file. A file that fails a check stops the load before load_arch_tensors
// creates anything from these sizes.
void murel_model_deepseek32::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    hp.f_norm_eps = 1e-6f;
    ml.get_key_or_arr_i32_4(LLM_KV_ROPE_DIMENSION_SECTIONS, hp.rope_sections, 4, false);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key_u32(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
    ml.get_key_f32(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key_bool(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    ml.get_key_u32(LLM_KV_ATTENTION_Q_LORA_RANK, hp.n_lora_q);
    ml.get_key_u32(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv);
    ml.get_key_u32(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hp.n_embd_head_k_mla_impl, false);
    ml.get_key_u32(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hp.n_embd_head_v_mla_impl, false);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hp.indexer_n_head);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hp.indexer_head_size);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_TOP_K, hp.indexer_top_k);
    // Read through an unsigned local because the field is signed. An id left at 0 cannot pass, as
    // check_routing accepts 1 to 4 only.
    uint32_t gating = 0;
    ml.get_key_u32(LLM_KV_EXPERT_GATING_FUNC, gating);
    hp.expert_gating_func = int32_t(gating);
    if (ml.get_key_f32(LLM_KV_ROPE_SCALING_YARN_LOG_MULTIPLIER, hp.rope_yarn_log_mul, false)) {
        // Rescaled only when the key was found, so a stored 0.1 becomes about 1.0 while a default
        // already in the field stays as it is.
        hp.rope_yarn_log_mul /= 0.1f;
    }
    hp.f_attn_temp_scale = 0.0f;
    // Only the main layer count names the size; next-token blocks are not part of n_layer(), and a
    // count other than 61 leaves type at 0.
    type = hp.n_layer() == 61 ? size_label("685B.A37B") : 0;

    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, false);
    murel_ds::check_routing(*this);
    // Both the attention and the indexer start from the query latent, so a model without one
    // cannot run here.
    if (hp.n_lora_q == 0) refuse(*this, "the query latent width (q_lora_rank) is 0");
    if (!hp.is_mla()) throw std::runtime_error("DEEPSEEK32 architecture requires MLA");
    murel_ds::check_latent(*this);
    murel_ds::check_indexer(*this);
}

void murel_model_deepseek32::load_arch_tensors(murel_model_loader& ml) {
    const murel_hparams& hp = hparams;
    if (!hp.is_mla()) throw std::runtime_error("DEEPSEEK32 architecture requires MLA");
    // The first flags go to the main layers, the second to the next-token blocks that follow them
    // up to n_layer_all.
    const std::pair<int, int> flags = nextn_tensor_flags(ml, LLM_TENSOR_ATTN_NORM);
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        const int F = i < hp.n_layer() ? flags.first : flags.second;
        murel_ds::create_mla(*this, l, il, F);
        // Requested for the next-token blocks too, under their own flags, although graph_mtp
        // attends without an indexer.
        murel_ds::create_indexer(*this, l, il, F);
        murel_ds::create_ffn(*this, l, il, F, true);
        if (i >= hp.n_layer()) murel_hybrid::create_nextn(*this, l, il, n_vocab(*this), F);
    }
}

// deepseek2's main graph, which runs the indexer for a model with one.
struct murel_model_deepseek32::graph : murel_model_deepseek2::graph {
    using murel_model_deepseek2::graph::graph;
};

// The next-token block without the indexer, over the ordinary K-only cache.
struct murel_model_deepseek32::graph_mtp : llm_graph_context {
    explicit graph_mtp(const llm_graph_params& params) : llm_graph_context(params) {
        // glm-dsa inherits build_arch_graph and so arrives here as well; the label only changes
        // the error messages.
        const char* label = model.arch == LLM_ARCH_GLM_DSA ? "GLM_DSA MTP" : "DEEPSEEK32 MTP";
        if (!hparams.is_mla()) throw std::runtime_error(std::string(label) + ": requires MLA");
        const float kq = murel_ds::kq_scale(*this, hparams.n_embd_head_k_mla());
        murel_ds::build_mtp(
            *this, params, label,
            [label](const murel_layer& l) {
                // The absorbed form needs wk_b and wv_b as separate tensors, and a null one has to
                // end in an exception here, before build_mla uses it.
                if (!l.wq_a || !l.attn_q_a_norm || !l.wq_b || !l.wkv_a_mqa || !l.attn_kv_a_norm || !l.wk_b ||
                    !l.wv_b || !l.wo) {
                    throw std::runtime_error(std::string(label) + ": MTP block missing its attention tensors");
                }
            },
            [&](const murel_layer& l, ovra_tensor* cur, ovra_tensor* pos, int il) {
                // Setting k alone selects the K-only cache. top_k stays null, so no cells are
                // preselected.
                murel_ds::mla_inputs in;
                in.k = build_inp_attn_k();
                return murel_ds::build_mla(*this, l, cur, pos, in, kq, il, murel_ds::mla_names::mtp_short);
            });
    }
};

void murel_model_deepseek32::build_arch_graph(const llm_graph_params& params) const {
    // Only the MTP graph type leads to the next-token block; the other types build the main graph.
    if (params.gtype == LLM_GRAPH_TYPE_MTP) return build_graph_with<graph_mtp>(params);
    build_graph_with<graph>(params);
}
