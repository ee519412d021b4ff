// The Phi-3 decoder: RMS norms, a fused up-and-gate block and shared long/short rotary factors.
#include "archs-mq.h"
#include "graph-helpers.h"

using namespace murel_mq;

namespace murel_mq {

// Layer 0 creates the two factor tensors as optional; later layers add the duplicate flag, which
// marks them as repeats of the same shared data rather than new weights. Either pointer may stay
// null when a model carries no such factors.
void create_phi_rope_factors(murel_model_base& m, murel_layer& l, int il, int64_t n) {
    const int flags = m.TENSOR_FLAG_OPTIONAL | (il == 0 ? 0 : m.TENSOR_FLAG_DUPLICATE);
    l.rope_long = m.create_tensor(tn(m.arch, LLM_TENSOR_ROPE_FACTORS_LONG, "weight", il), {n}, flags);
    l.rope_short = m.create_tensor(tn(m.arch, LLM_TENSOR_ROPE_FACTORS_SHORT, "weight", il), {n}, flags);
}

}  // namespace murel_mq

void murel_model_phi3::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, true);
    check_head_sizes(*this, false);
    // The layer count only selects a size label, so an unknown depth gives type 0 and loading goes
    // on.
    switch (hp.n_layer()) {
        case 24: type = size_label("1B"); break;
        case 32: type = size_label("3B"); break;
        case 40: type = size_label("14B"); break;
        default: type = 0;
    }
    // Sliding windows are not used: every layer attends to the whole context.
    if (ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa, false) && hp.n_swa > 0) {
        MUREL_LOG_WARN("%s: Phi SWA is currently disabled - results might be suboptimal for some models (see %s)\n",
                       "load_arch_hparams", "the model notes of this architecture");
        // All three fields are reset together, so nothing later sees a window length without a
        // window type. With the type at none, build_phi3_graph picks the variant without window
        // caches.
        hp.swa_type = MUREL_SWA_TYPE_NONE;
        hp.n_swa = 0;
        hp.set_swa_pattern(1);
    }
}

void murel_model_phi3::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, n_ff = hp.n_ff(0);
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        create_tensor_qkv(l, il, n_embd, n_embd, hp.n_embd_v_gqa(0), hp.n_embd_v_gqa(0), TENSOR_FLAG_OPTIONAL);
        // The projections were requested as optional, so absence has to be caught here. A fused
        // tensor is enough by itself; without it all three separate ones must exist, and a layer
        // with only Q and K is refused.
        if (!l.wqkv && !(l.wq && l.wk && l.wv)) {
            refuse(*this, murel_format("layer %d has neither a fused nor separate Q, K and V projections", il));
        }
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd}, 0);
        // Gate and up projection share this matrix, hence twice the feed-forward width: n_ff =
        // 8192 gives 16384 outputs, which SwiGLU halves again before ffn_down.
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, 2 * n_ff}, 0);
        // One factor serves a pair of rotated values, so 96 rotary dimensions need 48 factors.
        create_phi_rope_factors(*this, l, il, hp.n_rot(0) / 2);
    }
}

// One builder for phi3 and phimoe: a layer with a router takes the routed
// feed-forward block, the others the fused SwiGLU over one up projection.
template <bool iswa> struct murel_model_phi3::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        decoder_opts o;
        o.q_prescale = true;
        o.ffn = LLM_FFN_SWIGLU;
        // No separate gate tensor is created in this loader; the sequential form takes the gate
        // out of the up projection's own output.
        o.gate = LLM_FFN_SEQ;
        o.moe_norm_w = true;
        o.iswa = iswa;
        // The trunk is built first, as the argument, and its final hidden state goes to the head
        // together with the optional output bias.
        output_head(*this, decoder_trunk(*this, o), model.output_b);
    }
};

namespace {

void build_phi3_graph(const murel_hparams& hp, const llm_graph_params& params) {
    // The window choice is a template parameter, so this runtime test selects between two compiled
    // graphs. The caller must pass the hyperparameters of the same model that params describes.
    if (hp.swa_type != MUREL_SWA_TYPE_NONE) {
        build_graph_with<murel_model_phi3::graph<true>>(params);
    } else {
        build_graph_with<murel_model_phi3::graph<false>>(params);
    }
}

}  // namespace

void murel_model_phi3::build_arch_graph(const llm_graph_params& params) const { build_phi3_graph(hparams, params); }

// Reuses the phi3 graph with this model's own hyperparameters, so a change to that graph affects
// both architectures.
void murel_model_phimoe::build_arch_graph(const llm_graph_params& params) const { build_phi3_graph(hparams, params); }
