// The arctic decoder: a dense residual block of width n_embd after the
// attention and, beside it, experts reading the layer input through a norm
// of their own.
#include "archs-ag.h"

#include "archs-mq3.h"

using namespace murel_mq;

// Reads and checks the hyperparameters, creates the tensors and builds the graph of a decoder
// whose layers add a softmax-gated expert mixture to a dense feed-forward block. The loaded values
// size the tensors, which the layers keep and the graph constructor later reads. The shared trunk
// takes the ffn_block hook for the part of a layer after attention, and output_head continues from
// the trunk's result.
void murel_model_arctic::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    type = hp.n_expert == 128 && hp.n_layer() == 35 ? size_label("10B+128x3.66B") : 0;

    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_head_sizes(*this, true);
    check_heads(*this, true);
    check_experts(*this, "");
}

void murel_model_arctic::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    // Layer 0's KV width and feed-forward width size the tensors of every layer. n_ff goes to the
    // experts only; the dense block is created with n_embd instead.
    const int64_t n_embd = hp.n_embd, gqa = hp.n_embd_v_gqa(0), n_ff = hp.n_ff(0);
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        create_qkv_out(*this, l, il, n_embd, gqa, gqa);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        create_swiglu(*this, l, il, n_embd);
        l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, hp.n_expert}, 0);
        l.ffn_norm_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM_EXPS, "weight", il), {n_embd}, 0);
        create_experts(*this, l, il, n_ff);
    }
}

struct murel_model_arctic::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        decoder_opts o;
        // ffn_inp feeds the dense branch and is also its residual, while inp feeds the experts, so
        // neither branch reads the other's output. The returned sum, moe + dense + ffn_inp,
        // already holds the residual.
        o.ffn_block = [this](const murel_layer& l, ovra_tensor* ffn_inp, ovra_tensor* inp, int il) {
            ovra_tensor* y = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(y, "ffn_norm", il);
            ovra_tensor* d = build_ffn(y, l.ffn_up, nullptr, nullptr, l.ffn_gate, nullptr, nullptr, l.ffn_down,
                                       nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(d, "ffn_out", il);
            ovra_tensor* r = ovra_add(ctx0, d, ffn_inp);
            cb(r, "ffn_out", il);
            ovra_tensor* z = build_norm(inp, l.ffn_norm_exps, nullptr, LLM_NORM_RMS, il);
            cb(z, "ffn_norm_exps", il);
            ovra_tensor* moe = build_moe_ffn(z, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps,
                                             nullptr, n_expert, n_expert_used, LLM_FFN_SILU, true, 0.0f,
                                             LLM_EXPERT_GATING_FUNC_SOFTMAX, il);
            cb(moe, "ffn_moe_out", il);
            ovra_tensor* out = ovra_add(ctx0, moe, r);
            cb(out, "ffn_out", il);
            return out;
        };
        // The hook has to be in o before this call, because the trunk gets it through its options.
        output_head(*this, decoder_trunk(*this, o));
    }
};

void murel_model_arctic::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
