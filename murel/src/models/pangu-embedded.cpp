// The pangu-embedded decoder: RMS norms, a required attention-output bias and rotary
// factor tensors that are loaded but never applied.
#include "archs-mq.h"
#include "graph-helpers.h"

using namespace murel_mq;

// The base class fills in the parameters first and the factor tensor is then cleared, so the
// rotation uses just the base, scale and other plain fields. Dropping this override would let
// loaded factors change the positions.
murel_rope_params murel_model_pangu_embed::get_rope_params(const murel_cparams& cparams, int il) const {
    murel_rope_params p = murel_model_base::get_rope_params(cparams, il);
    p.freq_factors = nullptr;
    return p;
}

void murel_model_pangu_embed::load_arch_hparams(murel_model_loader& ml) {
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    require_eps(*this, hparams.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, false);
    check_head_sizes(*this, true);
    switch (hparams.n_layer()) {
        case 26: type = size_label("1B"); break;
        case 34: type = size_label("7B"); break;
        default: type = 0;
    }
}

void murel_model_pangu_embed::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, n_rot = hp.n_rot(0);
    // Head width times head count, which may differ from n_embd; wo takes n_q values and returns
    // n_embd.
    const int64_t n_q = int64_t(hp.n_embd_head_k(0)) * hp.n_head(0);
    const bool longrope = hp.rope_scaling_type_train == MUREL_ROPE_SCALING_TYPE_LONGROPE;
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        // K and V widths are passed separately, so they may differ from each other.
        create_tensor_qkv(l, il, n_embd, n_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_q, n_embd}, 0);
        l.bo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "bias", il), {n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        // Layer 0 creates the factor tensors and later layers refer to them again, hence the
        // duplicate flag from layer 1 on. They are optional in every layer, so a file without them
        // still loads.
        const int rf = TENSOR_FLAG_OPTIONAL | (il == 0 ? 0 : TENSOR_FLAG_DUPLICATE);
        // LongRoPE files carry separate long and short factor sets, other files a single one. A
        // factor covers a pair of rotated dimensions, so n_rot 64 needs 32 values.
        if (longrope) {
            l.rope_long = create_tensor(tn(arch, LLM_TENSOR_ROPE_FACTORS_LONG, "weight", il), {n_rot / 2}, rf);
            l.rope_short = create_tensor(tn(arch, LLM_TENSOR_ROPE_FACTORS_SHORT, "weight", il), {n_rot / 2}, rf);
        } else {
            l.rope_freqs = create_tensor(tn(arch, LLM_TENSOR_ROPE_FREQS, "weight", il), {n_rot / 2}, rf);
        }
        create_swiglu(*this, l, il, hp.n_ff(0));
    }
}

struct murel_model_pangu_embed::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        // Uses the default decoder options, so the model's differences lie in its tensors and
        // rotary parameters.
        output_head(*this, decoder_trunk(*this, decoder_opts{}));
    }
};

void murel_model_pangu_embed::build_arch_graph(const llm_graph_params& params) const {
    build_graph_with<graph>(params);
}
