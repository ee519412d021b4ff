// Apertus: per-head RMS norms on Q and K and an ungated xIELU block with
// parameters per layer.
#include "archs-ag.h"
#include "archs-mq3.h"

using namespace murel_mq;

// Loads a decoder whose activation takes four parameters per layer, then builds its graph from the
// shared trunk and output head. The settings step checks the epsilon and head layout before it
// fills the four parameter arrays. The tensor step loads an up and a down projection without a
// gate, and Q and K norms one head wide, which the two graph options then call for.
void murel_model_apertus::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    murel_ag::load_rms_hparams(*this, ml, false, true);
    const uint32_t n = hp.n_layer();
    std::array<float, 512> v{};
    // Pairs each key with the array it fills, so that all four go through the same read, check and
    // copy below.
    const struct {
        murel_meta_key key;
        std::array<float, MUREL_MAX_LAYERS>* out;
    } keys[] = {{LLM_KV_XIELU_ALPHA_N, &hp.xielu_alpha_n},
                {LLM_KV_XIELU_ALPHA_P, &hp.xielu_alpha_p},
                {LLM_KV_XIELU_BETA, &hp.xielu_beta},
                {LLM_KV_XIELU_EPS, &hp.xielu_eps}};
    // The buffer v is shared by the four keys, so each round must copy its values out before the
    // next read.
    for (const auto& k : keys) {
        ml.get_key_or_arr_f32(k.key, v, n);
        for (uint32_t il = 0; il < n; il++) {
            // A NaN or infinity in any of the model's layers stops the load before that key's
            // values reach the hyperparameters.
            if (!std::isfinite(v[il])) refuse(*this, murel_format("layer %u has a non-finite xIELU parameter", il));
        }
        // Only the first n entries are written: with 32 layers, entries 0 to 31 change and the
        // rest of the array stays as it was.
        std::copy(v.begin(), v.begin() + n, k.out->begin());
    }
    type = n == 32 ? size_label("8B") : 0;
}

void murel_model_apertus::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    // The query width comes from the head size, not from n_embd: 32 heads of 128 give 4096.
    const int64_t n_embd = hp.n_embd, n_ff = hp.n_ff(0), hd = hp.n_embd_head_k(0), n_q = hd * hp.n_head(0);
    const int opt = TENSOR_FLAG_OPTIONAL;
    create_embd_and_head(*this, false);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        murel_ag::create_rope_factors(*this, l, il);
        create_qkv_out(*this, l, il, n_q, hp.n_embd_v_gqa(0), hp.n_embd_v_gqa(0));
        l.bo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "bias", il), {n_embd}, opt);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd}, 0);
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, n_ff}, 0);
        // The norm biases may be in the file; the graph applies the weights only.
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {hd}, 0);
        create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "bias", il), {hd}, opt);
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {hd}, 0);
        create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "bias", il), {hd}, opt);
    }
}

struct murel_model_apertus::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        decoder_opts o;
        o.qk_head_norm = true;
        o.xielu = true;
        output_head(*this, decoder_trunk(*this, o));
    }
};

void murel_model_apertus::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
