// CogVLM: a language and a vision expert per layer over one KV cache, the
// expert picked by the micro-batch's kind; fixed RoPE parameters.
#include "archs-ag.h"

using namespace murel_mq;

// Loads two sets of layer weights and runs one of them per micro-batch, depending on whether the
// batch carries token ids. The sets share their norms but have their own attention and
// feed-forward projections. Since a graph uses a single set for the whole batch, accepts_ubatch
// turns away batches that mix tokens and embeddings. The RoPE fields assigned here are constants,
// so context settings for them have no effect.
murel_rope_params murel_model_cogvlm::get_rope_params(const murel_cparams& cparams, int il) const {
    murel_rope_params p = murel_model_base::get_rope_params(cparams, il);
    p.freq_base = 10000.0f;
    p.freq_scale = 1.0f;
    p.ext_factor = 0.0f;
    p.attn_factor = 1.0f;
    p.beta_fast = 0.0f;
    p.beta_slow = 0.0f;
    p.n_ctx_orig = 0;
    p.freq_factors = nullptr;
    return p;
}

void murel_model_cogvlm::load_arch_hparams(murel_model_loader& ml) {
    const murel_hparams& hp = hparams;
    murel_ag::load_rms_hparams(*this, ml, true, true);
    // The fused projection holds Q, K and V of n_embd columns each.
    if (hp.n_head_kv(0) != hp.n_head(0)) {
        // Without this check the 3 * n_q shape used for the fused tensors would not match K and V,
        // which shrink when there are fewer KV heads.
        refuse(*this, murel_format("the fused QKV needs as many KV heads as heads (%u, %u)", hp.n_head_kv(0),
                                   hp.n_head(0)));
    }
    type = hp.n_layer() == 32 ? size_label("13B") : 0;
}

void murel_model_cogvlm::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, n_ff = hp.n_ff(0), n_q = int64_t(hp.n_embd_head_k(0)) * hp.n_head(0);
    create_embd_and_head(*this, true);
    // Sized like layers, so one index addresses both experts of a layer. It is filled before the
    // loop takes references into it.
    vis_layers.assign(hp.n_layer_all, murel_layer{});
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        murel_layer& v = vis_layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        // With 32 heads of 128 columns, n_q is 4096 and the fused projection has 12288 output
        // columns.
        l.wqkv = create_tensor(tn(arch, LLM_TENSOR_ATTN_QKV, "weight", il), {n_embd, 3 * n_q}, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_q, n_embd}, 0);
        v.wqkv = create_tensor(tn(arch, LLM_TENSOR_VIS_ATTN_QKV, "weight", il), {n_embd, 3 * n_q}, 0);
        v.wo = create_tensor(tn(arch, LLM_TENSOR_VIS_ATTN_OUTPUT, "weight", il), {n_q, n_embd}, 0);
        // One factor per rotated pair, so n_rot 128 gives 64 entries. The tensor may be absent,
        // and layers after the first request it with the duplicate flag.
        l.rope_freqs = create_tensor(tn(arch, LLM_TENSOR_ROPE_FREQS, "weight", il), {int64_t(hp.n_rot(0) / 2)},
                                     TENSOR_FLAG_OPTIONAL | (il == 0 ? 0 : TENSOR_FLAG_DUPLICATE));
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        create_swiglu(*this, l, il, n_ff);
        v.ffn_gate = create_tensor(tn(arch, LLM_TENSOR_VIS_GATE, "weight", il), {n_embd, n_ff}, 0);
        v.ffn_down = create_tensor(tn(arch, LLM_TENSOR_VIS_DOWN, "weight", il), {n_ff, n_embd}, 0);
        v.ffn_up = create_tensor(tn(arch, LLM_TENSOR_VIS_UP, "weight", il), {n_embd, n_ff}, 0);
        // Only the pointers are copied: both experts normalize with the same tensors, so a change
        // to one set's norms reaches the other.
        v.attn_norm = l.attn_norm;
        v.ffn_norm = l.ffn_norm;
    }
}

bool murel_model_cogvlm::accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const {
    if (!ubatch.is_mixed()) return true;
    // The reason is written only on refusal; an accepted batch leaves why untouched.
    why = "mixed token/embd ubatch is not supported here";
    return false;
}

struct murel_model_cogvlm::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const auto& m = static_cast<const murel_model_cogvlm&>(model);
        decoder_opts o;
        // A batch without token ids holds embeddings and takes the vision weights; otherwise
        // o.layers keeps its default.
        if (!ubatch.token) o.layers = &m.vis_layers;
        output_head(*this, decoder_trunk(*this, o));
    }
};

void murel_model_cogvlm::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
