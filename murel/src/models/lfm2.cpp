// lfm2 and lfm2moe: gated short-convolution and attention layers, each
// followed by a dense or routed SwiGLU block.
#include "archs-mq3.h"
#include "graph-helpers.h"
#include "lfm-base.h"
#include "murel-memory-recurrent.h"

#include <cmath>

using namespace murel_mq;

// lfm2moe overrides this again with the base model's version, so a change here does not reach it.
murel_rope_params murel_model_lfm2::get_rope_params(const murel_cparams& cparams, int il) const {
    return get_rope_params_context_base(cparams, il);
}

// Reads the shared keys and checks every attention layer outside the decision head.
// n_layer_decision has to be set before the call, as it decides where the check stops;
// load_decision_hparams applies its own rules to the remaining layers.
void murel_model_lfm2::load_lfm_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    // This comes before the loop because it marks the convolution layers that the loop skips.
    murel_lfm::load_shortconv_hparams(*this, ml);
    const uint32_t n_main = hp.n_layer() - hp.n_layer_decision;
    for (uint32_t il = 0; il < n_main; il++) {
        // Convolution layers are those without KV heads, so skipping them also keeps h % g below
        // from dividing by zero.
        if (hp.is_recr(il)) continue;
        const uint32_t h = hp.n_head(il), g = hp.n_head_kv(il);
        if (h == 0 || h % g != 0) {
            refuse(*this, murel_format("layer %u: %u heads do not group into %u KV heads", il, h, g));
        }
        // The graph asserts the same equality while building; refusing here reports the bad layer
        // at load time.
        if (hp.n_embd_v_gqa(il) != hp.n_embd_k_gqa(il)) {
            refuse(*this, murel_format("hparams.n_embd_v_gqa(il) == hparams.n_embd_k_gqa(il) does not hold in layer %u "
                                       "(%u, %u)", il, hp.n_embd_v_gqa(il), hp.n_embd_k_gqa(il)));
        }
        // The product is taken in 64 bits so that large header values cannot wrap into a match. 16
        // heads of 64 fill a width of 1024, the size the square output projection expects.
        if (uint64_t(h) * hp.n_embd_head_v(il) != hp.n_embd) {
            refuse(*this, murel_format("layer %u: %u heads of %u do not make the width %u", il, h, hp.n_embd_head_v(il),
                                       hp.n_embd));
        }
    }
}

void murel_model_lfm2::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_u32(LLM_KV_DECISION_BLOCK_COUNT, hp.n_layer_decision, false);
    // At least one trunk layer must remain in front of the decision blocks, and the model must not
    // be causal because its convolution and attention look both ways.
    if (hp.n_layer_decision != 0 && (hp.n_layer_decision >= hp.n_layer() || hp.causal_attn)) {
        refuse(*this, "invalid decision head");
    }
    load_lfm_hparams(ml);
    // With every layer counted as leading dense, the graph never picks the expert block for lfm2.
    hp.n_layer_dense_lead = hp.n_layer();
    // The feed-forward width of the first layer serves only to pick a size label. An unlisted
    // width gives type 0 and is no error.
    switch (hp.n_ff(0)) {
        case 2560: type = size_label("230M"); break;
        case 4608: type = size_label("350M"); break;
        case 6912: type = size_label("700M"); break;
        case 8192: type = size_label("1.2B"); break;
        case 10752: type = size_label("2.6B"); break;
        default: type = 0; break;
    }
    // This has to be read before load_decision_hparams, which refuses a model with a window.
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa, false);
    // The other branch concerns causal_attn = false without a decision head. With l_cache = 4 the
    // centred form would add (4 - 1) / 2 = 1 column on each side, and T + 2 columns leave only T -
    // 1 outputs for T tokens.
    if (hp.n_layer_decision != 0) {
        load_decision_hparams(ml);
    } else if (!hp.causal_attn && hp.n_shortconv_l_cache % 2 == 0) {
        // The centred convolution keeps one output a position only with an odd kernel.
        refuse(*this, murel_format("a model that is not causal needs an odd shortconv.l_cache, got %u",
                                   hp.n_shortconv_l_cache));
    }
    // The window applies to every attention layer and to no convolution layer. Setting swa_type is
    // also what makes build_arch_graph choose the windowed graph.
    if (hp.n_swa != 0) {
        hp.swa_type = MUREL_SWA_TYPE_STANDARD;
        for (uint32_t il = 0; il < hp.n_layer(); il++) hp.swa_layers[il] = hp.is_recr(il) ? 0 : 1;
    }
}

void murel_model_lfm2moe::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    load_lfm_hparams(ml);
    // Cleared before the optional read, so that a file without the key has experts in all layers.
    hp.n_layer_dense_lead = 0;
    ml.get_key_u32(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key_i32(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func);
    // A model whose layers are all dense needs no expert settings, so these checks are left out
    // for it.
    if (hp.n_layer_dense_lead < hp.n_layer()) {
        if (hp.n_expert == 0 || hp.n_expert_used(0) == 0) {
            refuse(*this, murel_format("n_expert && n_expert_used does not hold (%u experts, %u used)", hp.n_expert,
                                       hp.n_expert_used(0)));
        }
        for (uint32_t il = hp.n_layer_dense_lead; il < hp.n_layer(); il++) {
            // A token cannot be routed to more experts than exist: 4 of 32 passes, 0 or 33 is
            // refused. The count is checked per layer because the graph reads it per layer.
            if (hp.n_expert_used(il) == 0 || hp.n_expert_used(il) > hp.n_expert) {
                refuse(*this, murel_format("layer %u uses %u of %u experts", il, hp.n_expert_used(il), hp.n_expert));
            }
        }
        check_gating(*this);
    }
    switch (hp.n_layer()) {
        case 24: type = size_label("8B.A1B"); break;
        case 40: type = size_label("24B.A2B"); break;
        default: type = 0; break;
    }
}

// Creates the tensors of the trunk and, for a decision model, those of the head. It relies on the
// hyperparameters being complete, since layer kinds, expert use and shapes all follow from them.
void murel_model_lfm2::load_lfm_tensors(bool moe) {
    const murel_hparams& hp = hparams;
    const int64_t n = hp.n_embd, V = n_vocab(*this), L = hp.n_shortconv_l_cache;
    const bool decision = hp.n_layer_decision != 0;
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n, V}, 0);
    tok_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_TOKEN_EMBD_NORM, "weight"), {n}, 0);
    // A decision model ends in scores and not in vocabulary logits, so it gets no output matrix.
    if (!decision) {
        output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n, V}, TENSOR_FLAG_OPTIONAL);
        // Without an output matrix of its own, the model uses the token embedding matrix for the
        // logits too. The duplicate flag marks that this tensor name has already been created
        // above.
        if (!output) output = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n, V}, TENSOR_FLAG_DUPLICATE);
    }
    const uint32_t n_main = hp.n_layer() - hp.n_layer_decision;
    for (uint32_t i = 0; i < n_main; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        auto t = [&](murel_tensor_id id, std::initializer_list<int64_t> ne) {
            return create_tensor(tn(arch, id, "weight", il), ne, 0);
        };
        l.ffn_norm = t(LLM_TENSOR_FFN_NORM, {n});
        // Must agree with the choice between build_dense_ffn and build_moe_ffn in the graph, or a
        // layer would be built from tensors that were not loaded.
        if (!moe || i < hp.n_layer_dense_lead) {
            create_swiglu(*this, l, il, hp.n_ff(i));
        } else {
            l.ffn_gate_inp = t(LLM_TENSOR_FFN_GATE_INP, {n, int64_t(hp.n_expert)});
            create_experts(*this, l, il, hp.n_ff_exp(i));
            l.ffn_exp_probs_b = create_tensor(tn(arch, LLM_TENSOR_EXP_PROBS_B, "bias", il), {int64_t(hp.n_expert)}, 0);
        }
        l.attn_norm = t(LLM_TENSOR_ATTN_NORM, {n});
        // A convolution layer has a kernel of L taps for each of the n channels and an input
        // projection of 3 * n, which the graph cuts into two gates and the signal.
        if (hp.is_recr(i)) {
            l.shortconv_conv = t(LLM_TENSOR_SHORTCONV_CONV, {L, n});
            l.shortconv_in_proj = t(LLM_TENSOR_SHORTCONV_IN_PROJ, {n, 3 * n});
            l.shortconv_out_proj = t(LLM_TENSOR_SHORTCONV_OUT_PROJ, {n, n});
        } else {
            // The query and key norms work on one head at a time, so they are as wide as a head
            // and not as the model.
            const int64_t d = hp.n_embd_head_k(i);
            l.attn_q_norm = t(LLM_TENSOR_ATTN_Q_NORM, {d});
            l.attn_k_norm = t(LLM_TENSOR_ATTN_K_NORM, {d});
            create_tensor_qkv(l, il, n, n, hp.n_embd_k_gqa(i), hp.n_embd_v_gqa(i), 0);
            l.wo = t(LLM_TENSOR_ATTN_OUTPUT, {n, n});
        }
    }
    // Both tensors may be missing, in which case the pointers stay null; the check below depends
    // on that.
    dense_2_out = create_tensor(tn(arch, LLM_TENSOR_DENSE_2, "weight"), {n, int64_t(hp.n_embd_out())},
                                TENSOR_FLAG_OPTIONAL);
    dense_2_out_b = create_tensor(tn(arch, LLM_TENSOR_DENSE_2, "bias"), {int64_t(hp.n_embd_out())},
                                         TENSOR_FLAG_OPTIONAL);
    // The projection maps hidden rows; a decision graph ends in three scores a row.
    if (decision && (dense_2_out || dense_2_out_b)) {
        refuse(*this, "a decision model's scores take no dense output projection (dense_2)");
    }
    // Covers the last n_layer_decision layers, which the loop above left out.
    if (decision) load_decision_tensors();
}

void murel_model_lfm2::load_arch_tensors(murel_model_loader&) { load_lfm_tensors(false); }
void murel_model_lfm2moe::load_arch_tensors(murel_model_loader&) { load_lfm_tensors(true); }

// One graph for both cache kinds: iswa selects, at compile time, the type of the hybrid input and
// the matching attention call. The convolution layers work the same in both, through the recurrent
// half of that input.
template <bool iswa> struct murel_model_lfm2::graph : llm_build_lfm_base {
    using inp_t = std::conditional_t<iswa, llm_graph_input_mem_hybrid_iswa, llm_graph_input_mem_hybrid>;

    explicit graph(const llm_graph_params& params) : llm_build_lfm_base(params) {
        ovra_tensor* inpL = build_inp_embd(model.tok_embd, 1.0f);
        cb(inpL, "model.embed_tokens", -1);
        ovra_build_forward_expand(gf, inpL);
        inp_t* inp = nullptr;
        if constexpr (iswa) {
            inp = build_inp_mem_hybrid_iswa();
        } else {
            inp = build_inp_mem_hybrid();
        }
        ovra_tensor* inp_pos = build_inp_pos();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        llm_graph_input_rs* inp_rs = inp->get_recr();
        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            const uint32_t u = uint32_t(il);
            res->t_layer_inp[size_t(il)] = inpL;
            ovra_tensor* cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "model.layers.{}.operator_norm", il);
            if (hparams.is_recr(u)) {
                cur = build_shortconv_block(inp_rs->mctx, inp_rs, cur, il);
            } else {
                OVRA_ASSERT(hparams.n_embd_v_gqa(u) == hparams.n_embd_k_gqa(u));
                const int64_t d = hparams.n_embd_head_v(u);
                llm_qkv qkv = build_qkv(l, cur, d, hparams.n_head(u), hparams.n_head_kv(u), il);
                // Queries and keys are normalised per head before they are rotated; the values
                // take neither step.
                ovra_tensor* q = build_norm(qkv.q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
                cb(q, "model.layers.{}.self_attn.q_layernorm", il);
                ovra_tensor* k = build_norm(qkv.k, l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
                cb(k, "model.layers.{}.self_attn.k_layernorm", il);
                q = build_rope(q, inp_pos, il);
                k = build_rope(k, inp_pos, il);
                // The usual 1 / sqrt(d) scaling of dot products: heads of 64 give 0.125.
                const float kq_scale = 1.0f / std::sqrt(float(d));
                if constexpr (iswa) {
                    cur = build_attn_kv_iswa(inp->get_attn(), l.wo, nullptr, l.wo_s, q, k, qkv.v, nullptr, nullptr,
                                             nullptr, kq_scale, il);
                } else {
                    cur = build_attn(inp->get_attn(), l.wo, nullptr, l.wo_s, q, k, qkv.v, nullptr, nullptr, nullptr,
                                     kq_scale, il);
                }
                cb(cur, "model.layers.{}.self_attn.out_proj", il);
            }
            // Rows without a requested output are dropped only in the last layer, and only after
            // its attention or convolution has run, so that all tokens still reach the cache and
            // the stored state. cur and inpL must be cut alike, or the sum below would mix
            // different rows.
            if (il == n_layer - 1 && inp_out_ids) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
            }
            ovra_tensor* h = ovra_add(ctx0, inpL, cur);
            ovra_tensor* f = build_norm(h, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(f, "model.layers.{}.ffn_norm", il);
            // For lfm2 the bound equals n_layer and each layer is dense; for lfm2moe the layers
            // from the bound on are routed.
            f = u < hparams.n_layer_dense_lead ? build_dense_ffn(f, il) : build_moe_ffn(f, il);
            cb(f, "model.layers.{}.ffn_out", il);
            inpL = build_cvec(ovra_add(ctx0, h, f), il);
            cb(inpL, "l_out", il);
        }
        ovra_tensor* cur = build_norm(inpL, model.tok_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The embedding result is the normalised hidden row and is set in either mode. Only when
        // embeddings are not requested does the output matrix turn it into logits.
        res->t_embd = cur;
        if (!cparams.embeddings) {
            cur = build_lora_mm(model.output, cur, model.output_s);
            cb(cur, "result_output", -1);
            res->t_logits = cur;
        }
        // cur is the logits or, in embedding mode, the normalised rows, so the graph contains no
        // output product that nobody asked for.
        ovra_build_forward_expand(gf, cur);
    }
};

void murel_model_lfm2::build_arch_graph(const llm_graph_params& params) const {
    // The decision head is tested first because it has its own graph without a cache. The window
    // type, set while loading, then chooses between the two hybrid graphs.
    if (hparams.n_layer_decision != 0) {
        build_arch_decision_graph(params);
    } else if (hparams.swa_type == MUREL_SWA_TYPE_STANDARD) {
        build_graph_with<graph<true>>(params);
    } else {
        build_graph_with<graph<false>>(params);
    }
}
