// The maple decoder: weighted Q/K norms, sliding-window layers taken from a
// per-layer pattern (the only ones that rotate), and experts with a clamped
// SwiGLU.
#include "archs-jz3.h"

#include "archs-mq-graph.h"

using namespace murel_mq;

// Reads and checks the sizes, creates the tensors from them, and builds the graph by filling in
// options for a shared pre-norm trunk. The order matters: the tensor step takes layer 0's head
// size for Q, K and V alike, which holds only because the checks here refuse unequal sizes. The
// window pattern is loaded once and serves both as the attention pattern and as the rotation
// pattern.
void murel_model_maple::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    hp.swa_type = MUREL_SWA_TYPE_STANDARD;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    // A short pattern would leave the later layers full and unrotated.
    murel_di::load_layer_flags(*this, ml, LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers, true);
    hp.rope_pattern = hp.swa_layers;
    // The window layers start from the base and scale of the full layers; the optional key below
    // replaces only the base, so these copies must come before it.
    hp.rope_freq_base_train_swa = hp.rope_freq_base_train;
    hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
    ml.get_key_f32(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    ml.get_key_or_arr_f32(LLM_KV_SWIGLU_CLAMP_EXP, hp.swiglu_clamp_exp, hp.n_layer_all);
    type = hp.n_layer() == 24 ? size_label("20B") : 0;

    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    murel_di::require_window(*this);
    check_heads(*this, false);
    if (hp.n_embd_head_k(0) != hp.n_embd_head_v(0)) {
        refuse(*this, murel_format("n_embd_head == hparams.n_embd_head_v() does not hold (%u, %u)",
                                   hp.n_embd_head_k(0), hp.n_embd_head_v(0)));
    }
    // Fewer rotary dimensions than the head size are accepted: with a head of 128, 64 passes and
    // 160 is refused.
    if (hp.n_rot(0) > hp.n_embd_head_k(0)) {
        refuse(*this, murel_format("%u rotary dimensions exceed the head size %u", hp.n_rot(0), hp.n_embd_head_k(0)));
    }
}

void murel_model_maple::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    // The Q width is the head size times the head count and need not equal n_embd; create_qkv_out
    // gets it separately from the K and V width.
    const int64_t n_embd = hp.n_embd, hd = hp.n_embd_head_k(0), n_q = hd * hp.n_head(0);
    const int64_t n_kv = hd * hp.n_head_kv(0);
    create_embd_and_head(*this, false);
    check_experts(*this, " for Maple");
    const int64_t ff_exp = n_ff_exp(*this);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        create_qkv_out(*this, l, il, n_q, n_kv, n_kv);
        // The norm weights are one head wide, so a single set is shared by all heads of the layer.
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {hd}, 0);
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {hd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il),
                                       {n_embd, int64_t(hp.n_expert)}, 0);
        create_experts(*this, l, il, ff_exp);
    }
}

struct murel_model_maple::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        murel_di::prenorm_opts o;
        // Windowed and full layers sit side by side in this model, so the trunk is asked for the
        // cache pair.
        o.attn = murel_di::prenorm_opts::kv_iswa;
        o.qk_norm = true;
        o.norm_w = true;
        o.w_scale = 1.0f;
        output_head(*this, murel_di::prenorm_trunk(*this, o));
    }
};

void murel_model_maple::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
