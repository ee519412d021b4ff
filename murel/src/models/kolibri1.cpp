// The kolibri1 decoder: sliding-window layers by a per-layer pattern (the only
// ones that rotate), post-norms on both halves, experts chosen on biased
// router logits and weighted by the unbiased ones, and one shared expert.
#include "archs-jz3.h"

#include "archs-mq-graph.h"

using namespace murel_mq;

// Reads the keys, derives the window and rotation settings, then checks the sizes the other two
// methods rely on. Each derived field copies one that must already be filled, so the order of the
// statements matters.
void murel_model_kolibri1::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp);
    ml.get_key_bool(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm);
    uint32_t gating = 0;
    // The key is read as unsigned into a local and converted, as the field is signed.
    ml.get_key_u32(LLM_KV_EXPERT_GATING_FUNC, gating);
    hp.expert_gating_func = int32_t(gating);
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    // The graph adds exactly one shared expert, of width n_ff_shexp, to each layer, so a count of
    // 2 is refused just as 0 is.
    if (hp.n_swa == 0 || hp.n_expert_shared != 1 || hp.n_ff_shexp == 0) {
        throw std::runtime_error("Kolibri-1: invalid sliding window or shared expert configuration");
    }
    hp.swa_type = MUREL_SWA_TYPE_STANDARD;
    murel_di::load_layer_flags(*this, ml, LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers, true);
    // Must follow load_layer_flags, which fills swa_layers; copied earlier, the rotation pattern
    // would miss the flags from the file.
    hp.rope_pattern = hp.swa_layers;
    // The window layers take the model's general rotary base and scale, so there is no second set
    // of rotary values to keep in step.
    hp.rope_freq_base_train_swa = hp.rope_freq_base_train;
    hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
    type = hp.n_layer() == 50 ? size_label("78B.A3.5B") : 0;

    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, false);
    // The graph uses one head size, the value one, for splitting q, k and v and for the score
    // scale, while the tensors are sized by the key one. The two must therefore be equal.
    if (hp.n_embd_head_v(0) != hp.n_embd_head_k(0)) {
        refuse(*this, murel_format("n_embd_head == hparams.n_embd_head_k() does not hold (%u, %u)",
                                   hp.n_embd_head_v(0), hp.n_embd_head_k(0)));
    }
    if (hp.n_rot(0) > hp.n_embd_head_k(0)) {
        refuse(*this, murel_format("%u rotary dimensions exceed the head size %u", hp.n_rot(0), hp.n_embd_head_k(0)));
    }
    check_experts(*this, "");
    check_gating(*this);
}

// Every layer gets the same set of tensors whatever its window flag, since the pattern changes
// only the mask and the rotation. There is no dense lead: all layers are routed.
void murel_model_kolibri1::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, hk = hp.n_embd_head_k(0), n_q = hk * hp.n_head(0);
    create_embd_and_head(*this, false);
    const int64_t ff_exp = n_ff_exp(*this);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        l.attn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), {n_embd}, 0);
        create_qkv_out(*this, l, il, n_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0));
        // One scale for each value of a head, shared by all heads, since the norm runs after the
        // projection is split into heads.
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {hk}, 0);
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {hk}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_FFW_NORM, "weight", il), {n_embd}, 0);
        murel_di::create_routed(*this, l, il, ff_exp, false, hp.n_ff_shexp);
        // The graph adds this bias to the router logits without a test, so a layer lacking it has
        // to be refused here.
        if (!l.ffn_exp_probs_b) refuse(*this, murel_format("layer %d has no expert selection bias", il));
    }
}

// One pass over the layers with a norm before and after each half; the second norm of a half acts
// on its output before the residual is added.
struct murel_model_kolibri1::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const int64_t d = n_embd_head_v;
        // A head size of 256 gives 0.0625.
        const float kq_scale = 1.0f / std::sqrt(float(d));
        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        ovra_tensor* inp_pos = build_inp_pos();
        llm_graph_input_attn_kv_iswa* inp_attn = build_inp_attn_kv_iswa();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            ovra_tensor* cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            llm_qkv p = build_qkv(l, cur, d, n_head, n_head_kv, il);
            // The norm has to precede the rotation: its learned scale differs from value to value,
            // and scaling after the turn would distort the rotated pairs.
            p.q = build_norm(p.q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            cb(p.q, "Qcur_normed", il);
            p.k = build_norm(p.k, l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            cb(p.k, "Kcur_normed", il);
            // Called on every layer without a branch; the layer index lets the rotation follow
            // rope_pattern.
            p.q = build_rope(p.q, inp_pos, il);
            p.k = build_rope(p.k, inp_pos, il);
            cb(p.q, "Qcur_rope", il);
            cb(p.k, "Kcur_rope", il);
            cur = build_attn_kv_iswa(inp_attn, l.wo, nullptr, l.wo_s, p.q, p.k, p.v, nullptr, nullptr, nullptr,
                                     kq_scale, il);
            cb(cur, "attn_out", il);
            cur = build_norm(cur, l.attn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_post_norm", il);
            // The last layer has attended over all tokens by now, so only rows with a wanted
            // output go on. Both operands of the coming sum are cut alike.
            if (il == n_layer - 1 && inp_out_ids) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
            }
            ovra_tensor* ffn_inp = ovra_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            // the bias picks the experts; their weights come from the plain logits
            ovra_tensor* logits = build_lora_mm(l.ffn_gate_inp, cur);
            cb(logits, "ffn_moe_logits", il);
            // With logits 2.0, 1.5, 1.0 and biases 0, -1, 0.2 the biased values are 2.0, 0.5, 1.2.
            // A top 2 then picks experts 0 and 2, and their weights come from 2.0 and 1.0, not
            // from 2.0 and 1.2.
            ovra_tensor* biased = ovra_add(ctx0, logits, l.ffn_exp_probs_b);
            cb(biased, "ffn_moe_logits_biased", il);
            ovra_tensor* selected = ovra_argsort_top_k(ctx0, biased, int(n_expert_used));
            cb(selected, "ffn_moe_topk", il);
            // The plain logits and the finished pick are handed over, and the bias slot is null
            // because the bias has already done its work in the pick. The factor 1.0 leaves the
            // experts' sum unscaled.
            ovra_tensor* moe = build_moe_ffn(cur, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps,
                                             nullptr, n_expert, n_expert_used, LLM_FFN_SILU,
                                             hparams.expert_weights_norm, 1.0f, hparams.expert_gating_func, il,
                                             logits, nullptr, selected);
            cb(moe, "ffn_moe_out", il);
            ovra_tensor* sh = build_ffn(cur, l.ffn_up_shexp, nullptr, l.ffn_up_shexp_s, l.ffn_gate_shexp, nullptr,
                                        l.ffn_gate_shexp_s, l.ffn_down_shexp, nullptr, l.ffn_down_shexp_s, nullptr,
                                        LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(sh, "ffn_shexp_out", il);
            // The routed and shared outputs are summed first and normed together, which keeps
            // their relative size; norming each alone would lose it.
            cur = build_norm(ovra_add(ctx0, moe, sh), l.ffn_post_norm, nullptr, LLM_NORM_RMS, il);
            cur = build_cvec(ovra_add(ctx0, cur, ffn_inp), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        ovra_tensor* cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // Stored before output_head, so the embedding output is the normed hidden state and not
        // the logits.
        res->t_embd = cur;
        output_head(*this, cur);
    }
};

void murel_model_kolibri1::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
