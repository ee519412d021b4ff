// The mixture-of-experts feed-forward block.
#include "murel-graph-context.h"

#include "murel-arch.h"
#include "murel-moe-cache.h"
#include "models/graph-helpers.h"

#include <algorithm>
#include <cmath>

// Shorthand for layers without bias tensors: the router, up, gate, down and merged gate-up biases
// are passed on as null.
ovra_tensor* llm_graph_context::build_moe_ffn(ovra_tensor* cur, ovra_tensor* gate_inp, ovra_tensor* up_exps,
                                              ovra_tensor* gate_exps, ovra_tensor* down_exps,
                                              ovra_tensor* exp_probs_b, int64_t n_exp, int64_t n_exp_used,
                                              llm_ffn_op_type type_op, bool norm_w, float w_scale, int32_t gating_op,
                                              int il, ovra_tensor* logits_in, ovra_tensor* gate_up_exps,
                                              ovra_tensor* selected_in, ovra_tensor* post_norm_w,
                                              float post_norm_eps) const {
    return build_moe_ffn_ext(cur, gate_inp, nullptr, up_exps, nullptr, gate_exps, nullptr, down_exps, nullptr,
                             exp_probs_b, n_exp, n_exp_used, type_op, norm_w, w_scale, gating_op, il, logits_in,
                             gate_up_exps, nullptr, selected_in, post_norm_w, post_norm_eps);
}

// Scores the experts, picks n_exp_used per token, gathers their weights, runs the chosen experts
// and adds up their outputs. Scores used for ranking (selection) and scores used for weighting
// (probs) are kept apart throughout, because several models rank on something other than what they
// weight with.
ovra_tensor* llm_graph_context::build_moe_ffn_ext(
    ovra_tensor* cur, ovra_tensor* gate_inp, ovra_tensor* gate_inp_b, ovra_tensor* up_exps, ovra_tensor* up_exps_b,
    ovra_tensor* gate_exps, ovra_tensor* gate_exps_b, ovra_tensor* down_exps, ovra_tensor* down_exps_b,
    ovra_tensor* exp_probs_b, int64_t n_exp, int64_t n_exp_used, llm_ffn_op_type type_op, bool norm_w,
    float w_scale, int32_t gating_op, int il, ovra_tensor* logits_in, ovra_tensor* gate_up_exps,
    ovra_tensor* gate_up_exps_b, ovra_tensor* selected_in, ovra_tensor* post_norm_w, float post_norm_eps) const {
    const int64_t n_embd_ = cur->ne[0];
    const int64_t n_tok = cur->ne[1];
    // This architecture multiplies the expert input by the weight; the others multiply the expert
    // output.
    const bool weight_before = model.arch == LLM_ARCH_MUREL4;

    ovra_tensor* logits = logits_in;
    if (logits == nullptr) {
        logits = build_lora_mm(gate_inp, cur);
        cb(logits, "ffn_moe_logits", il);
    }
    if (gate_inp_b) {
        logits = ovra_add(ctx0, logits, gate_inp_b);
        cb(logits, "ffn_moe_logits_biased", il);
    }

    ovra_tensor* probs = nullptr;
    switch (gating_op) {
        case LLM_EXPERT_GATING_FUNC_SOFTMAX: probs = ovra_soft_max(ctx0, logits); break;
        case LLM_EXPERT_GATING_FUNC_SIGMOID: probs = ovra_sigmoid(ctx0, logits); break;
        // The logits pass through unchanged here; the softmax follows further down, over the
        // selected experts alone.
        case LLM_EXPERT_GATING_FUNC_SOFTMAX_WEIGHT: probs = logits; break;
        case LLM_EXPERT_GATING_FUNC_SQRT_SOFTPLUS: probs = ovra_sqrt(ctx0, ovra_softplus(ctx0, logits)); break;
        default: OVRA_ABORT("fatal error");
    }
    cb(probs, "ffn_moe_probs", il);

    ovra_tensor* selection = probs;
    // The bias shifts which experts are picked, while their weights still come from the unbiased
    // probs.
    if (exp_probs_b) {
        selection = ovra_add(ctx0, probs, exp_probs_b);
        cb(selection, "ffn_moe_probs_biased", il);
    }
    // Ranking uses the logits directly, replacing any biased scores from above.
    if (weight_before) selection = logits;
    if (model.arch == LLM_ARCH_GROVEMOE) {
        selection = ovra_sigmoid(ctx0, logits);
        cb(selection, "ffn_moe_probs_biased", il);
    }

    // Two-stage choice: groups are ranked first, then experts compete within the winning groups.
    // With 8 experts in 2 groups, per_group is 4. The reshape needs n_exp to be a multiple of the
    // group count.
    if (hparams.n_expert_groups >= 2 && n_tok >= 1) {
        const int64_t n_groups = hparams.n_expert_groups;
        const int64_t per_group = n_exp / n_groups;
        ovra_tensor* grouped = ovra_reshape_3d(ctx0, ovra_cont(ctx0, selection), per_group, n_groups, n_tok);
        ovra_tensor* top2 = ovra_argsort_top_k(ctx0, grouped, 2);
        // The extra leading dimension of 1 turns every score into a row of its own, so get_rows
        // can fetch single values by id.
        ovra_tensor* top2_vals = ovra_get_rows(ctx0, ovra_reshape_4d(ctx0, grouped, 1, per_group, n_groups, n_tok),
                                               top2);
        // A group's score is the sum of its two best experts: scores 0.5, 0.2, 0.1, 0.0 give 0.7.
        ovra_tensor* group_scores =
            ovra_reshape_2d(ctx0, ovra_sum_rows(ctx0, ovra_reshape_3d(ctx0, top2_vals, 2, n_groups, n_tok)),
                            n_groups, n_tok);
        ovra_tensor* groups = ovra_argsort_top_k(ctx0, group_scores, int(hparams.n_group_used));
        cb(groups, "ffn_moe_group_topk", il);
        // Losing groups stay at minus infinity and so rank behind any finite score. The winning
        // groups must hold at least n_exp_used experts together, or masked ones get selected too.
        ovra_tensor* masked = ovra_fill(ctx0, grouped, -INFINITY);
        ovra_tensor* chosen = ovra_get_rows(ctx0, grouped, groups);
        masked = ovra_set_rows(ctx0, masked, chosen, groups);
        // Flattening restores plain expert ids: member 2 of group 1 with 4 per group is expert 6.
        selection = ovra_reshape_2d(ctx0, masked, n_exp, n_tok);
        cb(selection, "ffn_moe_probs_masked", il);
    }

    ovra_tensor* selected = selected_in;
    // A selection given by the caller replaces the ranking, but the weights are still gathered
    // from probs.
    if (selected == nullptr) {
        selected = ovra_argsort_top_k(ctx0, selection, int(n_exp_used));
        if (selected->src[0]) cb(selected->src[0], "ffn_moe_argsort", il);
    }
    cb(selected, "ffn_moe_topk", il);

    // Maps expert ids to ids of expert groups by dividing by n_group_experts, with a detour
    // through floats: with groups of 2, id 6 becomes 3. n_exp changes along with it, because the
    // reshape of probs below must match the number of ids that can now occur.
    if (model.arch == LLM_ARCH_GROVEMOE && n_exp != int64_t(hparams.n_expert)) {
        ovra_tensor* f = ovra_cast(ctx0, selected, OVRA_TYPE_F32);
        f = ovra_scale(ctx0, f, 1.0f / float(hparams.n_group_experts));
        selected = ovra_cast(ctx0, f, OVRA_TYPE_I32);
        n_exp = hparams.n_expert;
    }

    // With one value per row, get_rows yields [1, n_exp_used, n_tok], a shape that broadcasts over
    // the embedding dimension when multiplied with the expert data.
    ovra_tensor* weights = ovra_get_rows(ctx0, ovra_reshape_3d(ctx0, probs, 1, n_exp, n_tok), selected);
    cb(weights, "ffn_moe_weights", il);

    // The softmax runs along the first dimension, hence the reshape to put the experts there and
    // back again. Selected logits 2 and 1 become about 0.73 and 0.27, whatever the other experts
    // scored.
    if (gating_op == LLM_EXPERT_GATING_FUNC_SOFTMAX_WEIGHT) {
        weights = ovra_reshape_2d(ctx0, weights, n_exp_used, n_tok);
        weights = ovra_soft_max(ctx0, weights);
        weights = ovra_reshape_3d(ctx0, weights, 1, n_exp_used, n_tok);
        cb(weights, "ffn_moe_weights_softmax", il);
    }

    // Rescales the selected weights to sum to 1: 0.3 and 0.1 become 0.75 and 0.25.
    if (norm_w) {
        weights = ovra_reshape_2d(ctx0, weights, n_exp_used, n_tok);
        ovra_tensor* sum = ovra_sum_rows(ctx0, weights);
        cb(sum, "ffn_moe_weights_sum", il);
        // The three variants keep the divisor away from zero. Adding a small term shifts every sum
        // a little, while the clamp leaves sums above its bound untouched.
        if (model.arch == LLM_ARCH_DEEPSEEK41) {
            sum = ovra_scale_bias(ctx0, sum, 1.0f, 1e-20f);
        } else if (hparams.expert_weights_norm_eps > 0.0f) {
            sum = ovra_scale_bias(ctx0, sum, 1.0f, hparams.expert_weights_norm_eps);
        } else {
            sum = ovra_clamp(ctx0, sum, 6.103515625e-5f, INFINITY);
        }
        cb(sum, "ffn_moe_weights_sum_clamped", il);
        weights = ovra_div(ctx0, weights, sum);
        cb(weights, "ffn_moe_weights_norm", il);
        weights = ovra_reshape_3d(ctx0, weights, 1, n_exp_used, n_tok);
    }
    // A scale of 0 means no scaling rather than zero weights.
    if (w_scale != 0.0f && w_scale != 1.0f) {
        weights = ovra_scale(ctx0, weights, w_scale);
        cb(weights, "ffn_moe_weights_scaled", il);
    }
    // Expanding here places the router nodes in the graph ahead of the expert nodes.
    ovra_build_forward_expand(gf, weights);

    // The random ids come from one shared tensor of n_expert_used_max() by n_tokens, so a request
    // that would not fit inside it keeps its routed selection.
    if (cparams.moe_random_routing && n_exp == int64_t(hparams.n_expert) &&
        n_exp_used <= int64_t(hparams.n_expert_used_max()) && n_tok <= n_tokens) {
        // keep the router in the graph while the routes come from the input
        ovra_tensor* none = ovra_view_2d(ctx0, selected, 0, selected->ne[1], selected->nb[1], 0);
        ovra_build_forward_expand(gf, ovra_get_rows(ctx0, weights, none));
        // From here on the ids are random while the weights remain those gathered for the router's
        // own choice.
        selected = build_inp_moe_ids(n_exp_used, n_tok);
        // The ids may be a view with wider rows than it uses; the copy gives them a tensor of
        // their own.
        if (down_exps && down_exps->buffer && ovra_backend_buffer_is_host(down_exps->buffer))
            selected = ovra_cont(ctx0, selected);
    }

    ovra_build_forward_expand(gf, cur);

    murel_moe_cache_lookup lookup;
    murel_moe_cache_graph mg;
    if (moe_cache) {
        mg.ctx = ctx0;
        mg.gf = gf;
        mg.sched = sched;
        mg.has_loras = loras && !loras->empty();
        mg.cb = [this](ovra_tensor* t, const char* name, int layer) { cb(t, name, layer); };
        murel_moe_cache_lookup_args args;
        args.il = il;
        args.up_exps = up_exps;
        args.gate_exps = gate_exps;
        args.down_exps = down_exps;
        args.gate_up_exps = gate_up_exps;
        args.weighted_inputs = weight_before;
        lookup = moe_cache->build_lookup(mg, args, selected);
    }

    // One input row per token, shared by its selected experts.
    ovra_tensor* cur3 = ovra_reshape_3d(ctx0, cur, n_embd_, 1, n_tok);
    if (weight_before) {
        // Weighting beforehand needs a separate copy of the input per expert, since each copy is
        // multiplied by a different weight.
        cur3 = ovra_repeat_4d(ctx0, cur3, n_embd_, n_exp_used, n_tok, 1);
        cur3 = ovra_mul(ctx0, cur3, weights);
        cb(cur3, "ffn_moe_weighted", il);
    }

    ovra_tensor* experts = nullptr;
    if (lookup.slots) {
        // the expert cache calls back with bank slots (use_cache) or, for its CPU part, expert ids
        struct experts_args {
            const llm_graph_context* g;
            ovra_tensor *up, *up_b, *gate, *gate_b, *down, *gate_up, *gate_up_b;
            llm_ffn_op_type type_op;
            int il;
        } ea{this, up_exps, up_exps_b, gate_exps, gate_exps_b, down_exps, gate_up_exps, gate_up_exps_b, type_op, il};
        // The callback has no captures; its state travels through user_data. ea lives on the stack
        // of this block, so the callback must not be kept and called after build_mul_mat_id
        // returns.
        murel_moe_mul_mat_id_fn fn = [](ovra_tensor* x, ovra_tensor* sel, ovra_tensor* ids, bool use_cache,
                                        void* user_data) -> ovra_tensor* {
            const auto* a = static_cast<const experts_args*>(user_data);
            return a->g->build_moe_ffn_experts(x, sel, a->up, a->up_b, a->gate, a->gate_b, a->down, a->gate_up,
                                               a->gate_up_b, a->type_op, a->il, ids, use_cache);
        };
        experts = moe_cache->build_mul_mat_id(mg, lookup, cur3, selected, fn, &ea);
    } else {
        experts = build_moe_ffn_experts(cur3, selected, up_exps, up_exps_b, gate_exps, gate_exps_b, down_exps,
                                        gate_up_exps, gate_up_exps_b, type_op, il, nullptr, true);
    }
    if (down_exps_b) {
        // The bias is looked up by expert id, not by cache slot, so both branches above can share
        // it.
        experts = ovra_add_id(ctx0, experts, down_exps_b, selected);
        cb(experts, "ffn_moe_down_biased", il);
    }
    // The norm comes before the output weighting; applied afterwards, it would cancel the weights.
    if (post_norm_w) {
        experts = ovra_rms_norm(ctx0, ovra_mul(ctx0, experts, post_norm_w), post_norm_eps);
        cb(experts, "ffn_moe_post_exp_norm", il);
    }
    if (!weight_before) {
        experts = ovra_mul(ctx0, experts, weights);
        cb(experts, "ffn_moe_weighted", il);
    }
    ovra_build_forward_expand(gf, experts);

    // A call may route to fewer experts than the layer uses (grouped chunk experts).
    const int64_t k = std::min(il >= 0 ? int64_t(hparams.n_expert_used(uint32_t(il))) : n_exp_used, experts->ne[1]);
    // The upper bound is the size of the views array; the lower one guarantees that views[0]
    // exists.
    OVRA_ASSERT(k >= 1 && k <= 1024);
    ovra_tensor* views[1024];
    for (int64_t e = 0; e < k; e++) {
        // Picks the e-th chosen expert for all tokens: the offset selects the expert, and the
        // stride nb[2] steps from token to token.
        views[e] = ovra_view_2d(ctx0, experts, n_embd_, n_tok, experts->nb[2], size_t(e) * experts->nb[1]);
        // The views are expanded before the additions, so they precede the whole chain of sums in
        // the graph.
        ovra_build_forward_expand(gf, views[e]);
    }
    ovra_tensor* out = views[0];
    for (int64_t e = 1; e < k; e++) {
        // Sums from left to right, so 4 experts need 3 additions.
        out = ovra_add(ctx0, out, views[e]);
        ovra_build_forward_expand(gf, out);
    }
    // With a single expert no addition takes place and out would still be a view into experts; the
    // copy makes it a tensor of its own.
    if (k == 1) out = ovra_cont(ctx0, out);
    cb(out, "ffn_moe_out", il);
    return out;
}

// Runs the up, gate, activation and down steps for the selected experts. ids picks the biases,
// while cache_ids and use_cache are passed through to each expert matrix product, so the same code
// serves cached and uncached calls.
ovra_tensor* llm_graph_context::build_moe_ffn_experts(ovra_tensor* cur3, ovra_tensor* ids, ovra_tensor* up_exps,
                                                      ovra_tensor* up_exps_b, ovra_tensor* gate_exps,
                                                      ovra_tensor* gate_exps_b, ovra_tensor* down_exps,
                                                      ovra_tensor* gate_up_exps, ovra_tensor* gate_up_exps_b,
                                                      llm_ffn_op_type type_op, int il, ovra_tensor* cache_ids,
                                                      bool use_cache) const {
    ovra_tensor* up = nullptr;
    ovra_tensor* gate = nullptr;
    if (gate_up_exps) {
        ovra_tensor* gu = build_lora_mm_id(gate_up_exps, cur3, ids, cache_ids, use_cache);
        cb(gu, "ffn_moe_gate_up", il);
        if (gate_up_exps_b) {
            gu = ovra_add_id(ctx0, gu, gate_up_exps_b, ids);
            cb(gu, "ffn_moe_gate_up_biased", il);
        }
        // The merged matrix yields the gate in the first half of each row and up in the second.
        // With 2048 values of 4 bytes, up starts 1024 values or 4096 bytes in. Both are views, so
        // nothing is copied.
        const int64_t half = gu->ne[0] / 2;
        gate = ovra_view_3d(ctx0, gu, half, gu->ne[1], gu->ne[2], gu->nb[1], gu->nb[2], 0);
        cb(gate, "ffn_moe_gate", il);
        up = ovra_view_3d(ctx0, gu, half, gu->ne[1], gu->ne[2], gu->nb[1], gu->nb[2],
                          size_t(half) * ovra_element_size(gu));
        cb(up, "ffn_moe_up", il);
    } else {
        up = build_lora_mm_id(up_exps, cur3, ids, cache_ids, use_cache);
        cb(up, "ffn_moe_up", il);
        if (up_exps_b) {
            up = ovra_add_id(ctx0, up, up_exps_b, ids);
            cb(up, "ffn_moe_up_biased", il);
        }
        if (gate_exps) {
            gate = build_lora_mm_id(gate_exps, cur3, ids, cache_ids, use_cache);
            cb(gate, "ffn_moe_gate", il);
            if (gate_exps_b) {
                gate = ovra_add_id(ctx0, gate, gate_exps_b, ids);
                cb(gate, "ffn_moe_gate_biased", il);
            }
        } else {
            gate = up;
        }
    }
    // Derived from the weight tensors, because gate itself is not null even for ungated layers,
    // where it aliases up.
    const bool has_gate = gate_exps || gate_up_exps;

    ovra_tensor* act = nullptr;
    switch (type_op) {
        case LLM_FFN_SILU:
            if (has_gate) {
                // A call without a layer number gets limit 0, which disables the clamp.
                const float limit = il >= 0 ? hparams.swiglu_clamp_exp[size_t(il)] : 0.0f;
                if (gate_exps && il >= 0 && limit > 1e-6f) {
                    const murel_arch_id a = model.arch;
                    const bool fused = a == LLM_ARCH_MAPLE || a == LLM_ARCH_DEEPSEEK4 || a == LLM_ARCH_DEEPSEEK41 ||
                                       a == LLM_ARCH_HY_V4 || a == LLM_ARCH_HY_V4_FLASH || a == LLM_ARCH_GLM5_NEXT ||
                                       (a == LLM_ARCH_DFLASH && hparams.dsv4_hc_mult != 0);
                    if (fused) {
                        // These architectures use a single operator for the limited activation;
                        // the others build it from separate steps.
                        act = ovra_swiglu_clamp(ctx0, gate, up, limit);
                    } else {
                        // up is limited on both sides, the activated gate just from above. With a
                        // limit of 10, an up of 14 and an activated gate of 12 become 10 and 10,
                        // for a product of 100. SiLU has a small negative minimum, so the gate
                        // needs no lower limit.
                        up = ovra_clamp(ctx0, up, -limit, limit);
                        cb(up, "ffn_moe_up_clamped", il);
                        gate = ovra_silu(ctx0, gate);
                        cb(gate, "ffn_moe_silu", il);
                        gate = ovra_clamp(ctx0, gate, -INFINITY, limit);
                        cb(gate, "ffn_moe_silu_clamped", il);
                        act = ovra_mul(ctx0, gate, up);
                    }
                    cb(act, "ffn_moe_swiglu_limited", il);
                } else {
                    act = ovra_swiglu_split(ctx0, gate, up);
                    cb(act, "ffn_moe_swiglu", il);
                }
            } else {
                act = ovra_silu(ctx0, up);
                cb(act, "ffn_moe_silu", il);
            }
            break;
        case LLM_FFN_GELU:
            act = has_gate ? ovra_geglu_split(ctx0, gate, up) : ovra_gelu(ctx0, up);
            cb(act, has_gate ? "ffn_moe_geglu" : "ffn_moe_gelu", il);
            break;
        case LLM_FFN_RELU:
            act = has_gate ? ovra_reglu_split(ctx0, gate, up) : ovra_relu(ctx0, up);
            cb(act, has_gate ? "ffn_moe_reglu" : "ffn_moe_relu", il);
            break;
        case LLM_FFN_RELU_SQR:
            if (has_gate) OVRA_ABORT("fatal error: gated squared relu not implemented");
            act = ovra_sqr(ctx0, ovra_relu(ctx0, up));
            cb(act, "ffn_moe_relu_sqr", il);
            break;
        case LLM_FFN_SWIGLU_OAI_MOE:
            // Without a gate, up serves as both factors.
            act = ovra_swiglu_oai(ctx0, has_gate ? gate : up, up, 1.702f, 7.0f);
            cb(act, "ffn_moe_swiglu_oai", il);
            break;
        case LLM_FFN_SITU: {
            OVRA_ASSERT(has_gate);
            const float beta = hparams.situ_beta;
            const float lin = hparams.situ_linear_beta;
            act = build_situ_glu(ctx0, gate, up, beta, lin);
            cb(act, "ffn_moe_situ", il);
            break;
        }
        default: OVRA_ABORT("fatal error");
    }

    ovra_tensor* h = nullptr;
    // Scales large activations down before the last matrix product and undoes it afterwards. The
    // factor is a power of two, up to float rounding, and is chosen separately for each token and
    // expert.
    if (llm_arch_uses_moe_amax(model.arch)) {
        auto hint = model.activation_hints.find(down_exps);
        // This hint on the down matrix turns the scaling off.
        const bool skip = hint != model.activation_hints.end() && hint->second == OVRA_TYPE_Q8_K;
        if (!skip) {
            // The pooling window spans the whole row, leaving one largest magnitude per token and
            // expert.
            ovra_tensor* m = ovra_pool_1d(ctx0, ovra_abs(ctx0, act), OVRA_OP_POOL_MAX, int(act->ne[0]),
                                          int(act->ne[0]), 0);
            ovra_tensor* e = ovra_scale(ctx0, m, 1.0f / 1024.0f);
            // Multiplying by 1.442695, which is 1 / ln 2, turns the natural logarithm into base 2.
            // A peak of 5000 gives 4.88, a logarithm of 2.29 and an exponent of 3, so h is 8 and
            // the peak drops to 625.
            e = ovra_ceil(ctx0, ovra_scale(ctx0, ovra_log(ctx0, e), 1.442695f));
            // Peaks up to 1024 end at exponent 0, so h is 1 and the row stays as it was. This also
            // covers a row of zeros, whose logarithm is minus infinity.
            e = ovra_clamp(ctx0, e, 0.0f, 127.0f);
            h = ovra_exp(ctx0, ovra_scale(ctx0, e, 0.6931472f));
            act = ovra_div(ctx0, act, h);
        }
    }

    ovra_tensor* down = build_lora_mm_id(down_exps, act, ids, cache_ids, use_cache);
    cb(down, "ffn_moe_down", il);
    // Multiplying back is valid because the product is linear. A bias must be added after this
    // point, as build_moe_ffn_ext does, or it would be scaled too.
    return h ? ovra_mul(ctx0, down, h) : down;
}

// Layers share one input tensor, so the random ids are drawn once per micro-batch and reused from
// layer to layer.
ovra_tensor* llm_graph_context::build_inp_moe_ids(int64_t n_used, int64_t n_tok) const {
    // The first call creates the tensor at its largest size, so that later requests can be served
    // as views of it.
    if (res->t_moe_ids.empty()) {
        auto inp = std::make_unique<llm_graph_input_moe_ids>(hparams.n_expert);
        inp->ids = ovra_new_tensor_2d(ctx0, OVRA_TYPE_I32, hparams.n_expert_used_max(), n_tokens);
        ovra_set_input(inp->ids);
        cb(inp->ids, "inp_moe_ids", -1);
        res->t_moe_ids.push_back(inp->ids);
        res->add_input(std::move(inp));
    }
    // Requests of a shape seen before get the same tensor back, which may be the base itself.
    for (ovra_tensor* t : res->t_moe_ids) {
        if (t->ne[0] == n_used && t->ne[1] == n_tok) return t;
    }
    ovra_tensor* base = res->t_moe_ids.front();
    // Keeps the row stride of the base: from rows of 8 ids, a request for 4 reads the first 4 of
    // each row. They are distinct, since the ids of a full row are.
    ovra_tensor* v = ovra_view_2d(ctx0, base, n_used, n_tok, base->nb[1], 0);
    res->t_moe_ids.push_back(v);
    return v;
}
