// k2-horizon: a KV-cache decoder with grouped RMS norms, optional per-head
// Q/K norms, a base-2 softplus output gate on attention, and routed value
// experts on its mixture-of-experts layers.
#include "kimi.h"

#include "archs-mq3.h"
#include "graph-helpers.h"

#include <cmath>

using namespace murel_mq;

void murel_model_k2_horizon::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_u32(LLM_KV_ATTENTION_GROUP_NORM_GROUPS, hp.n_norm_groups, false);
    // A missing or zero count becomes one group, which makes group_norm an ordinary RMS norm over
    // the whole width. It also keeps the remainder test further down from dividing by zero.
    if (hp.n_norm_groups == 0) hp.n_norm_groups = 1;
    // n_expert must already be set when this method runs, since it decides whether the expert keys
    // are read at all.
    if (hp.n_expert != 0) {
        ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
        ml.get_key_u32(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
        ml.get_key_u32(LLM_KV_MOE_EVERY_N_LAYERS, hp.moe_every_n_layers, false);
        ml.get_key_u32(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared, false);
        ml.get_key_u32(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
        ml.get_key_f32(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
        ml.get_key_bool(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
        ml.get_key_i32(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func, false);
        // Zero counts as unspecified and becomes 2, which build_value_experts treats as a sigmoid
        // router.
        if (hp.expert_gating_func == 0) hp.expert_gating_func = 2;
    }
    // These two counts are read outside the expert block, so a contradictory pair is refused even
    // in a model without feed-forward experts.
    ml.get_key_u32(LLM_KV_ATTENTION_VALUE_EXPERT_COUNT, hp.n_value_expert, false);
    ml.get_key_u32(LLM_KV_ATTENTION_VALUE_EXPERT_USED_COUNT, hp.n_value_expert_used, false);

    // The router takes the top n_value_expert_used of n_value_expert entries, so the used count
    // must lie between 1 and the total. For example, 2 of 8 passes, while 0 of 8, 9 of 8 and 2 of
    // 0 are refused.
    if (hp.n_value_expert != 0) {
        if (hp.n_value_expert > MUREL_MAX_EXPERTS) refuse(*this, "hparams.n_value_expert <= MUREL_MAX_EXPERTS");
        if (hp.n_value_expert_used == 0) refuse(*this, "hparams.n_value_expert_used > 0");
        if (hp.n_value_expert_used > hp.n_value_expert) {
            refuse(*this, "hparams.n_value_expert_used <= hparams.n_value_expert");
        }
    } else if (hp.n_value_expert_used != 0) {
        refuse(*this, "hparams.n_value_expert_used == 0");
    }
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    // The graph reshapes Q, K and V with a single head size, so V must use the same one as K.
    if (hp.n_embd_head_v(0) != hp.n_embd_head_k(0)) refuse(*this, "n_embd_head == hparams.n_embd_head_k()");
    // group_norm cuts the width into equal runs. A width of 4096 with 32 groups gives runs of 128,
    // but 3 groups would leave a remainder of 1 and trip the assertion there.
    if (hp.n_embd % hp.n_norm_groups != 0) refuse(*this, "n_groups > 0 && cur->ne[0] % n_groups == 0");
    check_heads(*this, false);
    // True when at least one layer lies past the dense lead. With 28 layers and a lead of 28, no
    // layer is routed and the expert checks are skipped.
    const bool moe = hp.n_expert != 0 && hp.n_layer_dense_lead < hp.n_layer();
    if (moe) {
        check_experts(*this, "");
        check_gating(*this);
        // The value router shares the feed-forward router's gating function but implements just 1
        // and 2. Refusing other values at load time avoids the abort during graph building.
        if (hp.n_value_expert != 0 && hp.expert_gating_func != 1 && hp.expert_gating_func != 2) {
            refuse(*this, "unsupported K2 Horizon value-router gating function");
        }
    }
    switch (hp.n_layer()) {
        case 28: type = size_label("1B"); break;
        // Two sizes share 36 layers, so the embedding width decides between them. A different
        // width leaves the label at 0.
        case 36: type = hp.n_embd == 2560 ? size_label("4B") : hp.n_embd == 4096 ? size_label("7B") : 0; break;
        case 48: type = size_label("36B"); break;
        case 64: type = size_label("32B"); break;
        default: type = 0; break;
    }
}

void murel_model_k2_horizon::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    // Head sizes and counts come from layer 0 and shape each layer's tensors. The graph asks for
    // head counts per layer, so the two must agree. The product d * H need not equal n, which is
    // why the projections name both.
    const int64_t n = hp.n_embd, d = hp.n_embd_head_k(0), H = hp.n_head(0), Hkv = hp.n_head_kv(0);
    const int64_t kv_k = hp.n_embd_k_gqa(0), kv_v = hp.n_embd_v_gqa(0), X = hp.n_expert, nv = hp.n_value_expert;
    const int OPT = TENSOR_FLAG_OPTIONAL;
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        // One rule controls both kinds of expert: a layer past the dense lead routes its
        // feed-forward block and, if nv is nonzero, its value projection. With a lead of 3, layers
        // 0 to 2 stay dense.
        const bool moe = X > 0 && i >= hp.n_layer_dense_lead;
        // The flags come before the suffix, so a call that names a bias must also spell out its
        // flags.
        auto t = [&](murel_tensor_id id, std::initializer_list<int64_t> ne, int flags = 0, const char* sfx = "weight") {
            return create_tensor(tn(arch, id, sfx, il), ne, flags);
        };
        l.attn_norm = t(LLM_TENSOR_ATTN_NORM, {n});
        l.wq = t(LLM_TENSOR_ATTN_Q, {n, d * H});
        l.wk = t(LLM_TENSOR_ATTN_K, {n, kv_k});
        // There is one weight per value of each head. Absent norms stay null, and the graph then
        // skips head_norm. K is sized by Hkv because its head count may be smaller than that of Q.
        l.attn_q_norm = t(LLM_TENSOR_ATTN_Q_NORM, {d, H}, OPT | TENSOR_FLAG_RESHAPE);
        l.attn_k_norm = t(LLM_TENSOR_ATTN_K_NORM, {d, Hkv}, OPT | TENSOR_FLAG_RESHAPE);
        // A layer receives either the routed value tensors or the single wv, not both. The graph
        // chooses its path by testing wv_exps, so the split must stay exclusive.
        if (moe && nv != 0) {
            l.wv_gate = t(LLM_TENSOR_ATTN_V_GATE, {n, nv});
            l.wv_gate_b = t(LLM_TENSOR_ATTN_V_GATE, {nv}, OPT, "bias");
            // The nv projections are stacked along the third dimension, so a router index selects
            // one complete n to kv_v matrix.
            l.wv_exps = t(LLM_TENSOR_ATTN_V_EXPS, {n, kv_v, nv});
        } else {
            l.wv = t(LLM_TENSOR_ATTN_V, {n, kv_v});
        }
        l.wo = t(LLM_TENSOR_ATTN_OUTPUT, {d * H, n});
        // The gate is as wide as the joined heads, because it multiplies the attention result
        // before wo maps that back to n.
        l.attn_gate = t(LLM_TENSOR_ATTN_GATE, {n, d * H}, OPT);
        l.ffn_norm = t(LLM_TENSOR_FFN_NORM, {n});
        if (!moe) {
            l.ffn_up = t(LLM_TENSOR_FFN_UP, {n, hp.n_ff(i)});
            l.ffn_gate = t(LLM_TENSOR_FFN_GATE, {n, hp.n_ff(i)});
            l.ffn_down = t(LLM_TENSOR_FFN_DOWN, {hp.n_ff(i), n});
            // Leaving here keeps ffn_gate_inp unset, which is how the graph recognises a dense
            // layer.
            continue;
        }
        const int64_t f = hp.n_ff_exp(i);
        // The width comes from a per-layer list. A zero entry would give the expert matrices an
        // empty dimension, so it is reported here, after the dense layers have already been passed
        // over.
        if (f == 0) throw std::runtime_error("K2 Horizon MoE layer requires expert_feed_forward_length");
        l.ffn_gate_inp = t(LLM_TENSOR_FFN_GATE_INP, {n, X});
        l.ffn_exp_probs_b = t(LLM_TENSOR_EXP_PROBS_B, {X}, OPT, "bias");
        l.ffn_up_exps = t(LLM_TENSOR_FFN_UP_EXPS, {n, f, X});
        l.ffn_gate_exps = t(LLM_TENSOR_FFN_GATE_EXPS, {n, f, X});
        l.ffn_down_exps = t(LLM_TENSOR_FFN_DOWN_EXPS, {f, n, X});
        if (hp.n_expert_shared > 0) {
            // An explicit shared width wins. Otherwise the shared experts are merged into one
            // wider block: a width of 1024 with 2 shared experts gives 2048.
            const int64_t S = hp.n_ff_shexp != 0 ? int64_t(hp.n_ff_shexp) : f * hp.n_expert_shared;
            l.ffn_up_shexp = t(LLM_TENSOR_FFN_UP_SHEXP, {n, S});
            l.ffn_gate_shexp = t(LLM_TENSOR_FFN_GATE_SHEXP, {n, S});
            l.ffn_down_shexp = t(LLM_TENSOR_FFN_DOWN_SHEXP, {S, n});
        }
    }
}

struct murel_model_k2_horizon::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const murel_hparams& hp = hparams;
        const int64_t d = n_embd_head_k, T = n_tokens;
        OVRA_ASSERT(n_embd_head_v == d);
        ovra_tensor* x = build_inp_embd(model.tok_embd, 1.0f);
        ovra_tensor* inp_pos = build_inp_pos();
        llm_graph_input_attn_kv* inp_attn = build_inp_attn_kv();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        // The usual attention scaling by the square root of the head size: d = 64 gives 0.125.
        const float kq_scale = 1.0f / std::sqrt(float(d));
        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            const uint32_t u = uint32_t(il);
            res->t_layer_inp[size_t(il)] = x;
            ovra_tensor* cur = group_norm(x, l.attn_norm);
            cb(cur, "attn_norm", il);
            ovra_tensor* q = build_lora_mm(l.wq, cur, l.wq_s);
            ovra_tensor* k = build_lora_mm(l.wk, cur, l.wk_s);
            // Both branches return kv_v values per token, so the reshape into heads below works
            // for either.
            ovra_tensor* v = l.wv_exps ? build_value_experts(l, cur, il) : build_lora_mm(l.wv, cur, l.wv_s);
            const int64_t Hkv = hp.n_head_kv(u);
            q = ovra_reshape_3d(ctx0, q, d, hp.n_head(u), T);
            k = ovra_reshape_3d(ctx0, k, d, Hkv, T);
            v = ovra_reshape_3d(ctx0, v, d, Hkv, T);
            // The norms need the per-head layout, so they follow the reshape. They come before
            // RoPE, which turns pairs of values without changing their length.
            if (l.attn_q_norm) q = head_norm(q, l.attn_q_norm);
            if (l.attn_k_norm) k = head_norm(k, l.attn_k_norm);
            q = build_rope(q, inp_pos, il);
            k = build_rope(k, inp_pos, il);
            cb(q, "Qcur", il);
            cb(k, "Kcur", il);
            cb(v, "Vcur", il);
            ovra_tensor* o = nullptr;
            if (!l.attn_gate) {
                o = build_attn(inp_attn, l.wo, l.bo, l.wo_s, q, k, v, nullptr, nullptr, nullptr, kq_scale, il);
            } else {
                // With a gate, build_attn is given no output projection and returns the joined
                // heads. The gate is applied to those and wo follows by hand; passing wo here as
                // well would project twice.
                o = build_attn(inp_attn, nullptr, nullptr, nullptr, q, k, v, nullptr, nullptr, nullptr, kq_scale, il);
                // log2(1 + 2^gt)
                ovra_tensor* gt = build_lora_mm(l.attn_gate, cur, l.attn_gate_s);
                // Scaling by ln 2 before the softplus and by 1/ln 2 after it turns the natural
                // logarithm into base 2. A raw gate of 0 gives 0.6931 * 1.4427 = 1, leaving the
                // head output unchanged, and a raw gate of 3 gives log2(9), about 3.17. The factor
                // is positive and can exceed 1.
                gt = ovra_scale(ctx0, ovra_softplus(ctx0, ovra_scale(ctx0, gt, 0.6931472f)), 1.442695f);
                o = build_lora_mm(l.wo, ovra_mul(ctx0, o, gt), l.wo_s);
                if (l.bo) o = ovra_add(ctx0, o, l.bo);
            }
            // Rows that produce no output are dropped in the last layer, after attention has used
            // the full batch. Both o and the residual x must be cut, or their sum would join
            // different row counts. With 512 tokens and one requested output, the last
            // feed-forward block handles one row.
            if (il == n_layer - 1 && inp_out_ids) {
                o = ovra_get_rows(ctx0, o, inp_out_ids);
                x = ovra_get_rows(ctx0, x, inp_out_ids);
            }
            ovra_tensor* h = ovra_add(ctx0, o, x);
            cb(h, "ffn_inp", il);
            ovra_tensor* t = group_norm(h, l.ffn_norm);
            cb(t, "ffn_norm", il);
            ovra_tensor* f = nullptr;
            if (l.ffn_gate_inp) {
                f = build_moe_ffn(t, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps, l.ffn_exp_probs_b,
                                  hp.n_expert, hp.n_expert_used(0), LLM_FFN_SILU, hp.expert_weights_norm,
                                  hp.expert_weights_scale, hp.expert_gating_func, il);
                // The shared expert reads the same normalised input as the routed ones, and its
                // result is added unweighted.
                if (l.ffn_gate_shexp) {
                    f = ovra_add(ctx0, f, build_ffn(t, l.ffn_up_shexp, nullptr, l.ffn_up_shexp_s, l.ffn_gate_shexp,
                                                    nullptr, l.ffn_gate_shexp_s, l.ffn_down_shexp, nullptr,
                                                    l.ffn_down_shexp_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il));
                }
            } else {
                f = build_ffn(t, l.ffn_up, nullptr, l.ffn_up_s, l.ffn_gate, nullptr, l.ffn_gate_s, l.ffn_down, nullptr,
                              l.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            }
            cb(f, "ffn_out", il);
            // The residual is h, which already includes attention. The control vector is applied
            // last, so the next layer starts from the adjusted state.
            x = build_cvec(ovra_add(ctx0, f, h), il);
            cb(x, "l_out", il);
        }
        ovra_tensor* cur = group_norm(x, model.output_norm);
        cb(cur, "result_norm", -1);
        // The embedding result is taken after the final norm but before the projection to
        // vocabulary size.
        res->t_embd = cur;
        cur = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }

    // Each of the n_norm_groups runs of x [n, T] RMS-normed by itself, then the weight.
    ovra_tensor* group_norm(ovra_tensor* x, ovra_tensor* w) const {
        const int64_t G = hparams.n_norm_groups, n = x->ne[0], T = x->ne[1];
        OVRA_ASSERT(G > 0 && n % G == 0);
        // RMS norm works along the first dimension, so the reshape makes each group its own row.
        // With n = 4096 and G = 32, x becomes [128, 32, T], is normalised in runs of 128 and is
        // then restored to [4096, T] for the full-width weight.
        ovra_tensor* y = ovra_rms_norm(ctx0, ovra_reshape_3d(ctx0, x, n / G, G, T), hparams.f_norm_rms_eps);
        return ovra_mul(ctx0, ovra_reshape_2d(ctx0, y, n, T), w);
    }
    // Each head's d values of x [d, heads, T] RMS-normed, a weight per head and value.
    ovra_tensor* head_norm(ovra_tensor* x, ovra_tensor* w) const {
        ovra_tensor* y = ovra_rms_norm(ctx0, x, hparams.f_norm_rms_eps);
        // The weight is given the shape [d, heads], so the same values are broadcast over the T
        // tokens.
        return ovra_mul(ctx0, y, ovra_reshape_2d(ctx0, w, x->ne[0], x->ne[1]));
    }

    // The K value projections each token's router picks, SiLU, weighted and summed.
    ovra_tensor* build_value_experts(const murel_layer& l, ovra_tensor* cur, int il) const {
        const murel_hparams& hp = hparams;
        const int64_t K = hp.n_value_expert_used, nv = hp.n_value_expert, T = cur->ne[1];
        ovra_tensor* logits = build_lora_mm(l.wv_gate, cur);
        cb(logits, "v_moe_logits", il);
        ovra_tensor* probs = nullptr;
        if (hp.expert_gating_func == 1) {
            // Softmax makes the experts compete for a total of 1, while the sigmoid branch scores
            // each one independently.
            probs = ovra_soft_max(ctx0, logits);
        } else if (hp.expert_gating_func == 2) {
            probs = ovra_sigmoid(ctx0, logits);
        } else {
            OVRA_ABORT("unsupported K2 Horizon value-router gating function");
        }
        ovra_tensor* select = probs;
        if (l.wv_gate_b) {
            // The bias affects which experts are picked, not how much they count, because the
            // weights are later read from probs. With scores 0.6 and 0.5, biases 0 and 0.2 and K =
            // 1, the second expert wins but is weighted 0.5.
            select = ovra_add(ctx0, probs, l.wv_gate_b);
            cb(select, "v_moe_probs_biased", il);
        }
        ovra_tensor* sel = ovra_argsort_top_k(ctx0, select, int(K));
        cb(sel, "v_moe_topk", il);
        // get_rows picks along the second dimension, so each expert's score must become a row of
        // length 1 within its token.
        ovra_tensor* p3 = ovra_reshape_3d(ctx0, probs, 1, nv, T);
        cb(p3, "v_moe_probs", il);
        ovra_tensor* wts = ovra_get_rows(ctx0, p3, sel);  // [1, K, T]
        if (hp.expert_weights_norm) {
            ovra_tensor* sum = ovra_sum_rows(ctx0, ovra_reshape_2d(ctx0, wts, K, T));
            // Sigmoid scores can all be close to zero, so the floor keeps the division finite.
            // Ordinary sums are unaffected: weights of 0.6 and 0.2 become 0.75 and 0.25.
            sum = ovra_clamp(ctx0, sum, 6.103515625e-05f, INFINITY);
            wts = ovra_div(ctx0, wts, ovra_reshape_3d(ctx0, sum, 1, 1, T));
            cb(wts, "v_moe_weights_norm", il);
        }
        // A scale of 0 is treated as unset, just like 1. Applying it would erase the routed
        // values.
        if (hp.expert_weights_scale != 0.0f && hp.expert_weights_scale != 1.0f) {
            wts = ovra_scale(ctx0, wts, hp.expert_weights_scale);
            cb(wts, "v_moe_weights_scaled", il);
        }
        cb(wts, "v_moe_weights", il);
        // Each token becomes a single input row that is shared by its K selected projections,
        // giving a result of [kv_v, K, T].
        ovra_tensor* e = build_lora_mm_id(l.wv_exps, ovra_reshape_3d(ctx0, cur, cur->ne[0], 1, T), sel);
        e = ovra_mul(ctx0, ovra_silu(ctx0, e), wts);
        cb(e, "v_moe_weighted", il);
        // Slice j is a view of every token's j-th pick. It starts j rows in and steps by nb[2], a
        // whole token, so it skips the other picks in between.
        auto slice = [&](int64_t j) { return ovra_view_2d(ctx0, e, e->ne[0], T, e->nb[2], size_t(j) * e->nb[1]); };
        ovra_tensor* v = nullptr;
        if (K == 1) {
            // With one pick there is no addition to produce a new tensor, so the view is copied
            // before the caller reshapes it into heads.
            v = ovra_cont(ctx0, slice(0));
        } else {
            v = slice(0);
            for (int64_t j = 1; j < K; j++) {
                ovra_tensor* sj = slice(j);
                // Adding each slice and partial sum to the graph at once fixes their order: slice,
                // sum, next slice, next sum.
                ovra_build_forward_expand(gf, sj);
                v = ovra_add(ctx0, v, sj);
                ovra_build_forward_expand(gf, v);
            }
        }
        cb(v, "Vcur_routed", il);
        return v;
    }
};

void murel_model_k2_horizon::build_arch_graph(const llm_graph_params& params) const {
    build_graph_with<graph>(params);
}
