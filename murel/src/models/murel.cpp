// The murel decoder family's base: the plain pre-norm decoder with optional
// routed experts, its embedding variant without a cache, and refact (no RoPE,
// a linear position bias in the attention scores).
#include "archs-jz.h"
#include "graph-helpers.h"

using namespace murel_mq;

// Covers three related decoders that leave the layer body to decoder_trunk and differ in the
// options they hand it. The first two use one graph type, where a single flag drops both the cache
// and the output head. Refact has its own options and takes position from a bias in the attention
// scores. Hyperparameters must be loaded before tensors, because the expert count, the rope
// scaling type and the head sizes decide which tensors are requested and in what shape.
void murel_model_murel::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    uint32_t n_vocab = 0;
    // The vocabulary size serves just to pick a label below. If the size key is absent the length
    // of the token list is used, and with neither it stays 0, which at 32 layers counts as below
    // 40000 and gives 7B.
    if (!ml.get_key_u32(LLM_KV_VOCAB_SIZE, n_vocab, false)) ml.get_arr_n(LLM_KV_TOKENIZER_TOKENS, n_vocab, false);
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, false);
    check_head_sizes(*this, true);
    if (hp.n_expert > 0) check_experts(*this, "");
    if (hp.n_expert == 8) {
        type = hp.n_layer() == 32 ? size_label("8x7B") : hp.n_layer() == 56 ? size_label("8x22B") : 0;
        // Leaving here keeps the expert label. The switch below would otherwise replace it,
        // turning a 32-layer 8x7B into 3B, 7B or 8B.
        return;
    }
    switch (hp.n_layer()) {
        case 16: case 22: type = size_label("1B"); break;
        case 30: type = size_label("256M"); break;
        case 26: case 28: type = size_label("3B"); break;
        // Three sizes have 32 layers, so the vocabulary tells them apart: 49152 tokens give 3B,
        // 32000 give 7B and 128000 give 8B.
        case 32: type = size_label(n_vocab == 49152 ? "3B" : n_vocab < 40000 ? "7B" : "8B"); break;
        case 36: type = size_label("8B"); break;
        case 40: type = size_label("13B"); break;
        case 48: type = size_label("34B"); break;
        case 60: type = size_label("30B"); break;
        // Equal counts of Q and K/V heads mean 65B; grouped K/V heads mean 70B.
        case 80: type = size_label(hp.n_head() != hp.n_head_kv() ? "70B" : "65B"); break;
        default: type = 0;
    }
}

void murel_model_murel::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    // The Q width comes from the heads and not from n_embd, as the two may differ: 32 heads of 128
    // make 4096 even if n_embd is 3072. The output projection wo maps n_q back to n_embd.
    const int64_t n_embd = hp.n_embd, n_q = int64_t(hp.n_embd_head_k(0)) * hp.n_head(), n_ff = hp.n_ff(0);
    const int64_t x = hp.n_expert, opt = TENSOR_FLAG_OPTIONAL;
    const bool two_factor_sets = hp.rope_scaling_type_train == 3;
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        create_tensor_qkv(l, il, n_embd, n_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_q, n_embd}, 0);
        l.bo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "bias", il), {n_embd}, opt);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        if (two_factor_sets) {
            // Rotation works on pairs of values, so 128 rotated dimensions need 64 factors.
            create_phi_rope_factors(*this, l, il, hp.n_rot(0) / 2);
        } else {
            // Layer 0 makes the plain request; later layers add the duplicate flag because they
            // ask for the same table again, not for one of their own.
            l.rope_freqs = create_tensor(tn(arch, LLM_TENSOR_ROPE_FREQS, "weight", il), {int64_t(hp.n_rot(0) / 2)},
                                         opt | (i != 0 ? TENSOR_FLAG_DUPLICATE : 0));
        }
        // The choice holds for the whole model: its layers have either a dense feed-forward block
        // or experts, with no mix of the two.
        if (x == 0) {
            create_swiglu(*this, l, il, n_ff);
            l.ffn_gate_b = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE, "bias", il), {n_ff}, opt);
            l.ffn_down_b = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "bias", il), {n_embd}, opt);
            l.ffn_up_b = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "bias", il), {n_ff}, opt);
        } else {
            l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, x}, 0);
            // The last dimension is the expert, so one tensor stacks the matrices of all x
            // experts. Of the three stacks the gate alone may be missing.
            l.ffn_gate_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_EXPS, "weight", il), {n_embd, n_ff, x}, opt);
            l.ffn_down_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), {n_ff, n_embd, x}, 0);
            l.ffn_up_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_EXPS, "weight", il), {n_embd, n_ff, x}, 0);
            const int64_t n_sh = hp.n_ff_shexp;
            // A shared expert comes as a full set of three matrices; a width of 0 asks for none.
            if (n_sh > 0) {
                l.ffn_gate_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), {n_embd, n_sh}, 0);
                l.ffn_up_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_SHEXP, "weight", il), {n_embd, n_sh}, 0);
                l.ffn_down_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), {n_sh, n_embd}, 0);
            }
        }
    }
}

namespace {

// Both the cached and the embedding graph start from these options, so a change here reaches both.
decoder_opts murel_opts(const murel_hparams& hp) {
    decoder_opts o;
    o.kq_scale = hp.f_attention_scale;
    o.ffn_sum_name = "ffn_out";
    o.moe_norm_w = true;
    o.ffn_scales = true;
    return o;
}

}  // namespace

struct murel_model_murel::graph : llm_graph_context {
    graph(const llm_graph_params& params, bool embed) : llm_graph_context(params) {
        decoder_opts o = murel_opts(hparams);
        o.no_cache = embed;
        ovra_tensor* h = decoder_trunk(*this, o);
        // The embedding variant ends at the hidden states of the trunk and computes no logits.
        if (!embed) output_head(*this, h);
    }
};

void murel_model_murel::build_arch_graph(const llm_graph_params& params) const {
    build_graph_with<graph>(params, false);
}

void murel_model_murel_embed::build_arch_graph(const llm_graph_params& params) const {
    build_graph_with<graph>(params, true);
}

void murel_model_refact::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, false);
    check_head_sizes(*this, false);
    // The bias limit is set in code, not read from the file. In ALiBi with 8 heads, a limit of 8
    // gives the slopes 1/2, 1/4 and so on down to 1/256.
    hp.f_max_alibi_bias = 8.0f;
    type = hp.n_layer() == 32 ? size_label("1B") : 0;
}

struct murel_model_refact::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        decoder_opts o;
        // Position already enters through the bias, so rotating Q and K as well would count it
        // twice.
        o.rope = false;
        // The shared tensor step may load these biases; refact's network has none.
        o.attn_out_bias = false;
        o.ffn_biases = false;
        output_head(*this, decoder_trunk(*this, o));
    }
};

void murel_model_refact::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
