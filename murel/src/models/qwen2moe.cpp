// The Qwen2 mixture-of-experts decoder: routed experts plus one gated shared expert.
#include "archs-mq-graph.h"

using namespace murel_mq;

// Loads and builds a decoder in which every layer's feed-forward is the sum of two paths: a
// mixture of experts chosen per token, and one shared expert scaled by its own sigmoid gate. The
// expert widths are read as optional keys, so the tensor step has to settle the final widths
// before it shapes the expert weights. The graph step then runs the usual pre-norm attention,
// feeds the same normed state to both paths and adds their results before the residual. The layer
// count sets the size label, and an unlisted count gives type 0.
void murel_model_qwen2moe::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, false);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, true);
    check_head_sizes(*this, true);
    switch (hp.n_layer()) {
        case 24: type = size_label("A2.7B"); break;
        case 28: type = size_label("57B.A14B"); break;
        default: type = 0;
    }
}

void murel_model_qwen2moe::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd;
    create_embd_and_head(*this, false);
    // Runs before the expert count and width shape any tensor of a layer.
    check_experts(*this, " for QWEN2MOE");
    const int64_t ff_exp = n_ff_exp(*this);
    // The key for the shared expert's width is optional. When it is missing or 0, the ordinary
    // feed-forward width of layer 0 is used.
    const int64_t ff_sh = hp.n_ff_shexp != 0 ? hp.n_ff_shexp : hp.n_ff(0);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        create_tensor_qkv(l, il, n_embd, n_embd, hp.n_embd_v_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        // Gives one routing score per expert: with 60 experts, each token gets 60 scores.
        l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, int64_t(hp.n_expert)}, 0);
        create_experts(*this, l, il, ff_exp);
        // A plain vector of n_embd, not a matrix, so the gate comes out as a single number per
        // token.
        l.ffn_gate_inp_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP_SHEXP, "weight", il), {n_embd}, 0);
        l.ffn_gate_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), {n_embd, ff_sh}, 0);
        l.ffn_down_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), {ff_sh, n_embd}, 0);
        l.ffn_up_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_SHEXP, "weight", il), {n_embd, ff_sh}, 0);
    }
}

struct murel_model_qwen2moe::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v(0);
        OVRA_ASSERT(n_embd_head == hparams.n_embd_head_k());
        // A rotary size other than the head size would leave part of a head unrotated or reach
        // past it.
        OVRA_ASSERT(n_embd_head == n_rot);
        const float kq_scale = 1.0f / std::sqrt(float(n_embd_head));

        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        ovra_tensor* inp_pos = llm_build_inp_pos(params);
        llm_graph_input_attn_kv* inp_attn = build_inp_attn_kv();
        ovra_tensor* inp_out_ids = llm_build_inp_out_ids(params);

        for (int il = 0; il < int(n_layer); il++) {
            const murel_layer& l = model.layers[size_t(il)];
            // Records the state before the layer's norm, and before rows are dropped in the last
            // layer, so each recorded input covers all tokens of the batch.
            record_layer_inp(*this, inpL, il);
            ovra_tensor* cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            llm_qkv qkv = build_qkv(l, cur, n_embd_head, n_head, n_head_kv, il);
            qkv.q = build_rope(qkv.q, inp_pos, il);
            qkv.k = build_rope(qkv.k, inp_pos, il);
            cb(qkv.q, "Qcur", il);
            cb(qkv.k, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            cur = build_attn(inp_attn, l.wo, nullptr, l.wo_s, qkv.q, qkv.k, qkv.v, nullptr, nullptr, nullptr,
                             kq_scale, il);
            // Dropping rows here spares the routed and the shared experts the tokens that need no
            // output. Attention has already run, so those tokens are still in the cache for later
            // batches.
            if (il == int(n_layer) - 1) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
            }
            ovra_tensor* ffn_inp = ovra_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);

            // The routing scores pass through a softmax and n_expert_used experts are kept per
            // token. Both the router and the experts read the normed state cur, which the shared
            // path below reads again, so cur must not be overwritten before that.
            ovra_tensor* moe = build_moe_ffn(cur, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps,
                                             nullptr, n_expert, n_expert_used, LLM_FFN_SILU, false,
                                             hparams.expert_weights_scale, LLM_EXPERT_GATING_FUNC_SOFTMAX, il);
            cb(moe, "ffn_moe_out", il);

            // The dot product of the gate vector and the token's state, one value per token.
            ovra_tensor* g = build_lora_mm(l.ffn_gate_inp_shexp, cur);
            cb(g, "ffn_shexp_gate_inp", il);
            // silu(g) / g is the logistic sigmoid except at g == 0, where it is 0 / 0
            ovra_tensor* gate = ovra_sigmoid(ctx0, g);
            cb(gate, "ffn_shexp_gate", il);
            ovra_tensor* shexp = build_ffn(cur, l.ffn_up_shexp, nullptr, nullptr, l.ffn_gate_shexp, nullptr, nullptr,
                                           l.ffn_down_shexp, nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(shexp, "ffn_shexp", il);
            // The one gate value is spread over the whole row. A score of 0 gives sigmoid 0.5,
            // which halves the shared expert's output; a strongly negative score nearly removes
            // it. The routed experts are not touched by this gate.
            shexp = ovra_mul(ctx0, shexp, gate);
            cb(shexp, "ffn_shexp_out", il);
            cur = ovra_add(ctx0, moe, shexp);
            cb(cur, "ffn_out", il);

            // ffn_inp is the state before the feed-forward norm, so the residual path carries the
            // unnormalised values.
            cur = build_cvec(ovra_add(ctx0, cur, ffn_inp), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }

        ovra_tensor* cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        cur = build_lora_mm(model.output, cur);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        // Expanding from the logits pulls in every node they depend on, back to the inputs.
        ovra_build_forward_expand(gf, cur);
    }
};

void murel_model_qwen2moe::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
