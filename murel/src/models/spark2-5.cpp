// The spark2_5 decoder: per-layer head counts, sliding-window and full layers
// by a stored pattern, a sigmoid gate a head on the attention output, and a
// GELU-gated block.
#include "archs-di.h"
#include "archs-jz.h"
#include "graph-helpers.h"

using namespace murel_mq;

// Prepares a decoder that mixes windowed and full attention, with tensor shapes that follow each
// layer's own head counts. Loading turns the window on unconditionally and refuses files whose
// settings the shared trunk could not serve; the graph then only sets options and leaves the
// layers to decoder_trunk.
void murel_model_spark2_5::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    hp.swa_type = MUREL_SWA_TYPE_STANDARD;
    murel_di::load_layer_flags(*this, ml, LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers, true);
    // The windowed layers start from the main RoPE base and scale, and the optional key then
    // overrides the base alone.
    hp.rope_freq_base_train_swa = hp.rope_freq_base_train;
    hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
    ml.get_key_f32(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    murel_di::require_window(*this);
    // The window type was set above without a condition, so a pattern of full layers only is
    // turned away here.
    if (!hp.is_swa_any()) refuse(*this, "the sliding window pattern marks no window layer");
    check_heads(*this, false);
    check_head_sizes(*this, false);
    // Q, K and V are split with layer 0's head sizes in every layer.
    for (uint32_t il = 1; il < hp.n_layer(); il++) {
        // Only head sizes must agree; head counts may differ. If layer 0 has heads of 64 values
        // and layer 5 has heads of 128, the file is refused at layer 5.
        if (hp.n_embd_head_k(il) != hp.n_embd_head_k(0) || hp.n_embd_head_v(il) != hp.n_embd_head_v(0)) {
            refuse(*this, murel_format("layer %u has heads of %u and %u values, layer 0 of %u and %u", il,
                                       hp.n_embd_head_k(il), hp.n_embd_head_v(il), hp.n_embd_head_k(0),
                                       hp.n_embd_head_v(0)));
        }
    }
    type = hp.n_layer() == 28 ? size_label("1.7B") : 0;
}

void murel_model_spark2_5::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd;
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        // Counts are read per layer: with 64 values a head, 16 query heads and 4 K/V heads, Q is
        // 1024 wide and K and V are 256.
        const int64_t hk = hp.n_embd_head_k(i), hv = hp.n_embd_head_v(i), h = hp.n_head(i), g = hp.n_head_kv(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        create_tensor_qkv(l, il, n_embd, hk * h, hk * g, hv * g, 0);
        // One output per query head, so its second dimension follows this layer's head count.
        l.attn_gate = create_tensor(tn(arch, LLM_TENSOR_ATTN_GATE, "weight", il), {n_embd, h}, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {hk * h, n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        create_swiglu(*this, l, il, hp.n_ff(0));
    }
}

struct murel_model_spark2_5::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        decoder_opts o;
        // These options have to match what was loaded: head_gate goes with the attn_gate tensors,
        // iswa with the window type.
        o.iswa = true;
        o.head_gate = true;
        o.ffn = LLM_FFN_GELU;
        output_head(*this, decoder_trunk(*this, o));
    }
};

void murel_model_spark2_5::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
