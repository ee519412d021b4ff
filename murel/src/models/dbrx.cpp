// The dbrx decoder: layer norms, a fused QKV projection clamped before the
// rotation, and every layer's experts reading the attention residual through
// a norm of their own.
#include "archs-ag.h"

#include "archs-mq3.h"

using namespace murel_mq;

// Reads and checks the norm epsilon and the clamp, creates a fused QKV matrix and a set of experts
// per layer, and builds the graph from the shared decoder trunk with a feed-forward callback of
// its own. The checks run at load time, before tensor shapes are derived from the same
// hyperparameters. The callback adds its own residual, so the trunk receives the finished layer
// sum.
void murel_model_dbrx::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps);
    ml.get_key_f32(LLM_KV_ATTENTION_CLAMP_KQV, hp.f_clamp_kqv);
    type = hp.n_layer() == 40 ? size_label("16x12B") : 0;

    require_eps(*this, hp.f_norm_eps, "the layer norm epsilon");
    // A NaN or infinite clamp would otherwise pass into the graph as o.clamp_kqv, so it is refused
    // at load time.
    if (!std::isfinite(hp.f_clamp_kqv)) refuse(*this, "the Q/K/V clamp is not a finite number");
    check_head_sizes(*this, true);
    check_heads(*this, true);
    if (hp.n_expert == 0) throw std::runtime_error("DBRX model cannot have zero experts");
    check_experts(*this, "");
}

void murel_model_dbrx::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, gqa = hp.n_embd_v_gqa(0), n_ff = hp.n_ff(0), V = n_vocab(*this);
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, V}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n_embd, V}, 0);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        // Q takes n_embd outputs and K and V take gqa each: n_embd 6144 with 8 KV heads of 128
        // gives gqa 1024 and a width of 6144 + 2048 = 8192.
        l.wqkv = create_tensor(tn(arch, LLM_TENSOR_ATTN_QKV, "weight", il), {n_embd, n_embd + 2 * gqa}, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, 0);
        l.attn_out_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT_NORM, "weight", il), {n_embd}, 0);
        l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, hp.n_expert}, 0);
        create_experts(*this, l, il, n_ff);
    }
}

struct murel_model_dbrx::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        decoder_opts o;
        o.norm = LLM_NORM;
        o.clamp_kqv = hparams.f_clamp_kqv;
        o.ffn_block = [this](const murel_layer& l, ovra_tensor* ffn_inp, ovra_tensor*, int il) {
            ovra_tensor* y = build_norm(ffn_inp, l.attn_out_norm, nullptr, LLM_NORM, il);
            cb(y, "attn_out_norm", il);
            // The weights of the picked experts are renormalised (true), and no weight scale from
            // the file is used.
            ovra_tensor* moe = build_moe_ffn(y, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps,
                                             nullptr, n_expert, n_expert_used, LLM_FFN_SILU, true, 0.0f,
                                             LLM_EXPERT_GATING_FUNC_SOFTMAX, il);
            cb(moe, "ffn_moe_out", il);
            // The residual is the input before attn_out_norm, not the normed y.
            ovra_tensor* out = ovra_add(ctx0, moe, ffn_inp);
            cb(out, "ffn_out", il);
            return out;
        };
        output_head(*this, decoder_trunk(*this, o));
    }
};

void murel_model_dbrx::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
