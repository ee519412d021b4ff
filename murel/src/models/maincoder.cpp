// The maincoder decoder: the standard pre-norm layer with Q and K normed per
// head after the rotation, so the keys in the cache are already normed.
#include "archs-jz.h"
#include "graph-helpers.h"

using namespace murel_mq;

// Loads a plain decoder and passes one option to the shared trunk, which norms Q and K after they
// are rotated. That order also reaches the rotation parameters, which come from a helper made for
// normed keys, so the graph option and the parameter override have to change together.
void murel_model_maincoder::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, false);
    check_head_sizes(*this, true);
    type = hp.n_layer() == 32 ? size_label("1B") : 0;
}

void murel_model_maincoder::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    // The query width comes from the head size and may differ from the embedding width, so the
    // output matrix maps it back.
    const int64_t n_embd = hp.n_embd, hd = hp.n_embd_head_k(0), n_q = hd * hp.n_head();
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        create_tensor_qkv(l, il, n_embd, n_q, hp.n_embd_v_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_q, n_embd}, 0);
        // Sized for one head and shared by all heads of the layer.
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {hd}, 0);
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {hd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        create_swiglu(*this, l, il, hp.n_ff(0));
    }
}

murel_rope_params murel_model_maincoder::get_rope_params(const murel_cparams& cparams, int il) const {
    // Rotating a key that is already normed differs from norming a rotated key whenever the norm
    // weights of a rotated pair differ, so moving cached keys to new positions cannot use the
    // plain parameters.
    return get_rope_params_k_norm_shift(*this, cparams, il);
}

struct murel_model_maincoder::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        decoder_opts o;
        // Uses the per-head norm weights created above, which are required for each layer.
        o.qk_norm_post_rope = true;
        output_head(*this, decoder_trunk(*this, o));
    }
};

void murel_model_maincoder::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
