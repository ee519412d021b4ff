// The maion-coder decoder: sliding-window layers with RoPE beside unrotated
// full-attention layers over the cache pair, Q/K norms before the rotation,
// post-norms around attention and block, and on every n-th layer routed
// experts that run in a latent width between a down and an up projection.
#include "archs-di.h"
#include "archs-jz.h"
#include "graph-helpers.h"

using namespace murel_mq;

// Loads a decoder that varies by layer in two independent ways: a pattern from the file picks
// window or full attention, and a fixed step picks dense or expert feed-forward. Sizes that later
// code divides by or indexes with are refused first, then the flags are derived, and the tensor
// step creates the set of weights that fits each layer. The graph only sets options and leaves the
// work to the shared trunk, which finds the per-layer choices in the hyperparameters and tensors.
void murel_model_maion_coder::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key_u32(LLM_KV_INTERLEAVE_MOE_LAYER_STEP, hp.n_moe_layer_step);
    ml.get_key_u32(LLM_KV_MOE_LATENT_SIZE, hp.moe_latent_size);
    // The tensor step takes a remainder by the layer step and shapes projections by the latent
    // size, so neither may be zero.
    if (hp.n_moe_layer_step == 0 || hp.moe_latent_size == 0 || hp.n_expert == 0) {
        throw std::runtime_error("maion-coder requires a positive MoE layer step, latent size and expert count");
    }
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    std::vector<uint32_t> pattern;
    ml.get_arr_u32(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, pattern);
    // The copy loop below reads one entry a layer, so a pattern shorter than the layer count would
    // be read past its end.
    if (hp.n_swa == 0 || pattern.size() != hp.n_layer_all) {
        throw std::runtime_error("maion-coder requires a positive sliding window and a sliding window pattern for "
                                 "each layer");
    }
    for (uint32_t il = 0; il < hp.n_layer_all; il++) hp.swa_layers[il] = pattern[il];
    // The cache pair needs a window layer to hold.
    if (!hp.is_swa_any()) refuse(*this, "the sliding window pattern marks no window layer");
    hp.rope_pattern = hp.swa_layers;  // only the window layers rotate
    // Window layers take the same base and scale as the general values, as no separate keys are
    // read for them.
    hp.rope_freq_base_train_swa = hp.rope_freq_base_train;
    hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
    hp.swa_type = MUREL_SWA_TYPE_STANDARD;
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, false);
    check_head_sizes(*this, true);
    check_experts(*this, "");
    type = 0;
}

void murel_model_maion_coder::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, hd = hp.n_embd_head_k(0), n_q = hd * hp.n_head(), n_ff = hp.n_ff(0);
    const int64_t L = hp.moe_latent_size, x = hp.n_expert;
    create_embd_and_head(*this, false);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        create_tensor_qkv(l, il, n_embd, n_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_q, n_embd}, 0);
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {hd}, 0);
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {hd}, 0);
        // This norm and the feed-forward post-norm below are as wide as the embedding, while the Q
        // and K norms above are as wide as one head.
        l.attn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), {n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_FFW_NORM, "weight", il), {n_embd}, 0);
        // Counts layers from 1, so a step of 3 makes layers 2, 5 and 8 (counted from 0) expert
        // layers and the rest dense. A step of 1 leaves no dense layer.
        if ((i + 1) % hp.n_moe_layer_step != 0) {
            create_swiglu(*this, l, il, n_ff);
            continue;
        }
        const int64_t F = hp.n_ff_exp(i);
        // The router reads the full embedding width, not the latent one, so routing does not
        // depend on the down projection.
        l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, x}, 0);
        l.ffn_latent_down = create_tensor(tn(arch, LLM_TENSOR_FFN_LATENT_DOWN, "weight", il), {n_embd, L}, 0);
        // Experts work in the latent width: gate and up go from L to F, and down returns from F to
        // L. With L = 256 and F = 1024 an expert's gate is 256 by 1024, whatever the embedding
        // width; the shared up projection then restores that width.
        l.ffn_gate_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_EXPS, "weight", il), {L, F, x}, 0);
        l.ffn_up_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_EXPS, "weight", il), {L, F, x}, 0);
        l.ffn_down_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), {F, L, x}, 0);
        l.ffn_latent_up = create_tensor(tn(arch, LLM_TENSOR_FFN_LATENT_UP, "weight", il), {L, n_embd}, 0);
    }
}

struct murel_model_maion_coder::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        decoder_opts o;
        // Selects the cache pair, which is why the load step insists on at least one window layer.
        o.iswa = true;
        // Relies on the head-sized Q and K norm weights created above.
        o.qk_head_norm = true;
        o.moe_norm_w = true;
        output_head(*this, decoder_trunk(*this, o));
    }
};

void murel_model_maion_coder::build_arch_graph(const llm_graph_params& params) const {
    build_graph_with<graph>(params);
}
