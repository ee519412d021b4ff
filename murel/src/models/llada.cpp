// The llada and llada-moe diffusion decoders: the pre-norm stack attending
// over the whole micro-batch in both directions, without sequence memory;
// llada-moe adds Q/K norms and experts weighted by their raw probabilities.
#include "archs-jz3.h"

using namespace murel_mq;

// Defines two decoders that keep almost no graph code of their own: each loads sizes, forces
// causal attention off, creates its tensors and then hands a set of options to a shared trunk
// whose result goes to the output head. The tensors created here must therefore match what those
// options switch on. The first model also clears the frequency factors from the base rotation
// parameters, so the factor tensor it accepts from a file has no effect on the rotation. The load
// steps check the epsilon and head sizes before tensor shapes are derived from them.
murel_rope_params murel_model_llada::get_rope_params(const murel_cparams& cparams, int il) const {
    murel_rope_params p = murel_model_base::get_rope_params(cparams, il);
    p.freq_factors = nullptr;
    return p;
}

void murel_model_llada::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    // The label only names a known size; a model of another depth still loads, with type 0.
    type = hp.n_layer() == 32 ? size_label("8B") : 0;
    // every token sees the whole block, whatever the file says
    hp.causal_attn = false;
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, false);
    check_head_sizes(*this, true);
}

void murel_model_llada::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    // Layer 0 supplies the head and feed-forward sizes used for the tensors of all layers. The
    // query width is head size times heads and need not equal the embedding width, hence the
    // separate output shape below.
    const int64_t n_embd = hp.n_embd, n_q = int64_t(hp.n_embd_head_k(0)) * hp.n_head(0), n_ff = hp.n_ff(0);
    const int OPT = TENSOR_FLAG_OPTIONAL;
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        create_tensor_qkv(l, il, n_embd, n_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_q, n_embd}, 0);
        // biases and factors some files carry; the graph does not read them
        create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "bias", il), {n_embd}, OPT);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        // One factor covers a pair of rotated components, so 64 rotated dimensions need 32
        // entries. Layer 0 creates the tensor and later layers ask for it as a duplicate.
        l.rope_freqs = create_tensor(tn(arch, LLM_TENSOR_ROPE_FREQS, "weight", il), {int64_t(hp.n_rot(0)) / 2},
                                     OPT | (i != 0 ? TENSOR_FLAG_DUPLICATE : 0));
        create_swiglu(*this, l, il, n_ff);
        // A bias is as wide as its matrix's output, so gate and up take the feed-forward width and
        // down takes the embedding width. The results are dropped, as these calls only account for
        // the tensors.
        create_tensor(tn(arch, LLM_TENSOR_FFN_GATE, "bias", il), {n_ff}, OPT);
        create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "bias", il), {n_embd}, OPT);
        create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "bias", il), {n_ff}, OPT);
    }
}

struct murel_model_llada::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        murel_di::prenorm_opts o;
        // Selects attention without a cache, in line with the causal flag cleared at load: later
        // tokens of the block must be visible, so nothing is carried over between batches.
        o.attn = murel_di::prenorm_opts::no_cache;
        output_head(*this, murel_di::prenorm_trunk(*this, o));
    }
};

void murel_model_llada::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }

void murel_model_llada_moe::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    // The expert width is optional here; the tensor step obtains the width it uses through
    // n_ff_exp.
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, false);
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    hp.causal_attn = false;
    type = hp.n_layer() == 16 ? size_label("A1.7B") : 0;
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, true);
    check_head_sizes(*this, true);
}

void murel_model_llada_moe::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    // One KV width, taken from the values, is used for both keys and values.
    const int64_t n_embd = hp.n_embd, hk = hp.n_embd_head_k(0), gqa = hp.n_embd_v_gqa(0);
    create_embd_and_head(*this, false);
    // Runs before the expert width is taken and before any expert tensor is shaped by it.
    check_experts(*this, " for llada-moe");
    const int64_t ff_exp = n_ff_exp(*this);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        create_qkv_out(*this, l, il, n_embd, gqa, gqa);
        // The norm works on one head at a time, so its weight has the size of a head: 16 heads of
        // 128 need 128 entries, not 2048.
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {hk}, 0);
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {hk}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        // The router gives one score an expert for each token.
        l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il),
                                       {n_embd, int64_t(hp.n_expert)}, 0);
        create_experts(*this, l, il, ff_exp);
    }
}

struct murel_model_llada_moe::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        murel_di::prenorm_opts o;
        o.attn = murel_di::prenorm_opts::no_cache;
        // Needs the Q and K norm weights that the tensor step creates as required for each layer.
        o.qk_norm = true;
        // raw softmax probabilities: neither renormalised nor scaled
        o.w_scale = hparams.expert_weights_scale;
        output_head(*this, murel_di::prenorm_trunk(*this, o));
    }
};

void murel_model_llada_moe::build_arch_graph(const llm_graph_params& params) const {
    build_graph_with<graph>(params);
}
