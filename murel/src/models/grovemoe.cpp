// The grovemoe decoder: per-head Q and K norms, routed experts and one chunk
// expert a group of experts, both chosen from the same router logits.
#include "archs-gi.h"
#include "graph-helpers.h"

using namespace murel_mq;

// Loads the settings and tensors of a routed-expert decoder and builds its compute graph. The
// hyperparameters come first, because the tensor shapes, the number of chunk experts and the
// checks on both are derived from them. Loading puts the chunk experts in chexps, a table beside
// the ordinary layers, and the graph reads it back under the same layer index. In the graph each
// layer runs attention, then feeds one set of router logits to both the experts and the chunk
// experts, and adds the two results to the residual stream.
void murel_model_grovemoe::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key_u32(LLM_KV_EXPERT_CHUNK_FEED_FORWARD_LENGTH, hp.n_ff_chexp, false);
    ml.get_key_f32(LLM_KV_EXPERT_GROUP_SCALE, hp.expert_group_scale);
    ml.get_key_u32(LLM_KV_EXPERTS_PER_GROUP, hp.n_group_experts);
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    if (!std::isfinite(hp.expert_group_scale)) refuse(*this, "the expert group scale must be finite");
    check_heads(*this, false);
    check_head_sizes(*this, true);
    type = hp.n_layer() == 48 ? size_label("30B.A3B") : 0;
}

void murel_model_grovemoe::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    create_embd_and_head(*this, true);
    check_experts(*this, " for GROVEMOE");
    // Zero is refused before the remainder below, because an integer remainder by zero is
    // undefined. The graph divides by the same count again.
    if (hp.n_group_experts == 0) throw std::runtime_error("n_group_experts must be > 0 for GROVEMOE");
    // Every expert belongs to exactly one group with its own chunk expert.
    if (hp.n_expert % hp.n_group_experts != 0) {
        refuse(*this, murel_format("%u experts do not divide into groups of %u", hp.n_expert, hp.n_group_experts));
    }
    const int64_t n = hp.n_embd, d = hp.n_embd_head_k(0), H = hp.n_head(0), X = hp.n_expert;
    const int64_t Fe = n_ff_exp(*this);
    // A stored width of 0 means the chunk experts are as wide as one attention head: with a head
    // size of 128, C becomes 128.
    const int64_t C = hp.n_ff_chexp != 0 ? hp.n_ff_chexp : d;
    // The check above makes this division exact: 64 experts in groups of 2 give 32 chunk experts,
    // while 63 experts are refused.
    const int64_t Xc = X / hp.n_group_experts;
    // The table gets its full size before the loop, which writes through a reference to chexps[i].
    chexps.assign(hp.n_layer_all, chunk_experts{});
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n}, 0);
        create_tensor_qkv(l, il, n, H * d, hp.n_embd_v_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {H * d, n}, 0);
        // Both norm weights have the length of one head, so the heads of a layer share them.
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {d}, 0);
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {d}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n}, 0);
        l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n, X}, 0);
        create_experts(*this, l, il, Fe);
        chunk_experts& c = chexps[i];
        c.gate = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_CHEXPS, "weight", il), {n, C, Xc}, 0);
        c.down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_CHEXPS, "weight", il), {C, n, Xc}, 0);
        c.up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_CHEXPS, "weight", il), {n, C, Xc}, 0);
    }
}

struct murel_model_grovemoe::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const int64_t d = n_embd_head_v;
        ovra_tensor* x = build_inp_embd(model.tok_embd, 1.0f);
        ovra_tensor* inp_pos = build_inp_pos();
        llm_graph_input_attn_kv* inp_attn = build_inp_attn_kv();
        ovra_tensor* inp_out_ids = llm_build_inp_out_ids(params);
        const int64_t Xc = int64_t(hparams.n_expert / hparams.n_group_experts);
        const int64_t used = hparams.n_expert_used(0);
        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = x;
            ovra_tensor* cur = build_norm(x, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            llm_qkv qkv = build_qkv(l, cur, d, hparams.n_head(0), hparams.n_head_kv(0), il);
            // Q and K are normed before they are rotated, and the order matters: the norm weights
            // scale single components, while RoPE mixes components in pairs, so swapping the two
            // steps would give other values.
            qkv.q = build_norm(qkv.q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            cb(qkv.q, "Qcur_normed", il);
            qkv.q = build_rope(qkv.q, inp_pos, il);
            qkv.k = build_norm(qkv.k, l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            cb(qkv.k, "Kcur_normed", il);
            qkv.k = build_rope(qkv.k, inp_pos, il);
            cb(qkv.q, "Qcur", il);
            cb(qkv.k, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            cur = build_attn(inp_attn, l.wo, nullptr, nullptr, qkv.q, qkv.k, qkv.v, nullptr, nullptr, nullptr,
                             1.0f / std::sqrt(float(d)), il);
            // After the last attention only the requested output rows are still needed. The
            // residual x is cut with the same ids, since the addition below needs matching rows.
            if (il == n_layer - 1) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                x = ovra_get_rows(ctx0, x, inp_out_ids);
            }
            ovra_tensor* ffn_inp = ovra_add(ctx0, cur, x);
            cb(ffn_inp, "ffn_inp", il);
            ovra_tensor* h = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(h, "ffn_norm", il);
            // The router runs once per layer. Both calls below pass a null router tensor and these
            // logits instead, so the experts and the chunk experts are weighed from the same
            // scores.
            ovra_tensor* logits = build_lora_mm(l.ffn_gate_inp, h);
            cb(logits, "ffn_moe_logits", il);
            ovra_tensor* moe = build_moe_ffn(h, nullptr, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps, nullptr,
                                             hparams.n_expert, used, LLM_FFN_SILU, true,
                                             hparams.expert_weights_scale, LLM_EXPERT_GATING_FUNC_SOFTMAX, il,
                                             logits);
            cb(moe, "ffn_moe_out", il);
            // The context holds the model as its base type, so the cast is needed to reach chexps.
            const auto& c = static_cast<const murel_model_grovemoe&>(model).chexps[size_t(il)];
            // No more chunk experts can be picked than exist. With 8 experts in groups of 2 and 6
            // used, Xc is 4 and the call picks 4; with 64 experts and 8 used it picks 8.
            ovra_tensor* adj = build_moe_ffn(h, nullptr, c.up, c.gate, c.down,
                                             nullptr, Xc, std::min(Xc, used), LLM_FFN_SILU, true,
                                             hparams.expert_weights_scale, LLM_EXPERT_GATING_FUNC_SOFTMAX, il,
                                             logits);
            cb(adj, "ffn_adj_moe_out", il);
            // The chunk experts act as a scaled correction: at a group scale of 0.05, an output of
            // 2.0 adds 0.1 to the routed result.
            cur = ovra_add(ctx0, moe, ovra_scale(ctx0, adj, hparams.expert_group_scale));
            cb(cur, "ffn_final_moe_out", il);
            x = build_cvec(ovra_add(ctx0, cur, ffn_inp), il);
            cb(x, "l_out", il);
        }
        ovra_tensor* cur = build_norm(x, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The embedding output is taken after the final norm but before the head.
        res->t_embd = cur;
        cur = build_lora_mm(model.output, cur);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

void murel_model_grovemoe::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
