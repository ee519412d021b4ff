// The gpt-oss mixture-of-experts decoder: attention sinks, alternating sliding-window
// layers and biases on every projection, the experts' included.
#include "archs-mq-graph.h"

using namespace murel_mq;

void murel_model_openai_moe::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    // The epsilon is read before require_eps checks it below, and the expert widths before
    // n_ff_exp(0) is tested, so keep the reads ahead of the checks.
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    hp.swa_type = MUREL_SWA_TYPE_STANDARD;
    load_swa_pattern(ml, 2, false);
    // The sliding-window rope base and scale start as copies of the main ones. The copy has to
    // come before the optional read that follows, so that a model without its own sliding-window
    // base keeps the main one instead of an unset value.
    hp.rope_freq_base_train_swa = hp.rope_freq_base_train;
    hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
    ml.get_key_f32(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    // A window of 0 is refused only when some layer is marked as sliding; a model with no such
    // layer may carry 0.
    if (hp.n_swa == 0 && hp.is_swa_any()) refuse(*this, "sliding-window layers with a window of 0");
    if (hp.n_ff_exp(0) == 0) refuse(*this, "expert feed-forward width must be > 0");
    check_heads(*this, false);
    // the heads are n_rot wide, and the caches store rows of the K and V head sizes
    if (hp.n_rot(0) != hp.n_embd_head_k(0) || hp.n_rot(0) != hp.n_embd_head_v(0)) {
        refuse(*this, murel_format("head size n_rot %u differs from the key and value head sizes %u and %u",
                                   hp.n_rot(0), hp.n_embd_head_k(0), hp.n_embd_head_v(0)));
    }
    // The layer count picks nothing but the size label: 24 gives "20B", and a count not listed
    // leaves type at 0 without stopping the load.
    switch (hp.n_layer()) {
        case 24: type = size_label("20B"); break;
        case 36: type = size_label("120B"); break;
        default: type = 0;
    }
}

void murel_model_openai_moe::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    // Layer 0's head counts, head size and expert width size the tensors of every layer. With 8
    // heads, 2 KV heads and n_rot 64, Q is 512 wide while K and V are 128 each.
    const int64_t n_embd = hp.n_embd, n_rot = hp.n_rot(0);
    const int64_t h = hp.n_head(0), g = hp.n_head_kv(0), x = hp.n_expert, ff = hp.n_ff_exp(0);
    create_embd_and_head(*this, false);
    check_experts(*this, "");
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        l.attn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), {n_embd}, 0);
        create_tensor_qkv(l, il, n_embd, n_rot * h, n_rot * g, n_rot * g, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_rot * h, n_embd}, 0);
        // One sink value per attention head, so the length is the head count and not a width.
        l.attn_sinks = create_tensor(tn(arch, LLM_TENSOR_ATTN_SINKS, "weight", il), {h}, 0);
        l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, x}, 0);
        create_experts(*this, l, il, ff);
        l.bo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "bias", il), {n_embd}, 0);
        l.ffn_gate_inp_b = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "bias", il), {x}, 0);
        // Each expert bias is as long as the output of its projection, with one column per expert:
        // ff for gate and up, n_embd for down.
        l.ffn_gate_exps_b = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_EXPS, "bias", il), {ff, x}, 0);
        l.ffn_down_exps_b = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_EXPS, "bias", il), {n_embd, x}, 0);
        l.ffn_up_exps_b = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_EXPS, "bias", il), {ff, x}, 0);
    }
}

struct murel_model_openai_moe::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const int64_t hd = n_rot;
        // Usual attention scaling by head size: a head 64 wide gives 1 / 8 = 0.125.
        const float kq_scale = 1.0f / std::sqrt(float(hd));
        // captured NextN hidden states without the mask keep every row to the end
        const bool nextn_all_rows = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;

        ovra_tensor* inpL = build_inp_embd(model.tok_embd, 1.0f);
        ovra_tensor* inp_pos = llm_build_inp_pos(params);
        llm_graph_input_attn_kv_iswa* inp_attn = build_inp_attn_kv_iswa();
        ovra_tensor* inp_out_ids = llm_build_inp_out_ids(params);

        for (int il = 0; il < int(n_layer); il++) {
            const murel_layer& l = model.layers[size_t(il)];
            // Recorded before the norm, so the stored layer input is the raw residual stream.
            record_layer_inp(*this, inpL, il);
            ovra_tensor* cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            llm_qkv qkv = build_qkv(l, cur, hd, n_head, n_head_kv, il);
            // Only Q and K are rotated, because position has to affect the attention scores and
            // not the values that are summed.
            qkv.q = build_rope(qkv.q, inp_pos, il);
            qkv.k = build_rope(qkv.k, inp_pos, il);
            cb(qkv.q, "Qcur", il);
            cb(qkv.k, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            ovra_tensor* attn = build_attn_kv_iswa(inp_attn, l.wo, l.bo, l.wo_s, qkv.q, qkv.k, qkv.v, nullptr,
                                                   l.attn_sinks, nullptr, kq_scale, il);
            cb(attn, "attn_out", il);
            // The last layer's attention still runs over all tokens, and only then are the rows
            // without output dropped, which spares them the expert block. Both attn and inpL must
            // be cut with the same ids, or the addition below would get mismatched rows.
            if (il == int(n_layer) - 1 && !nextn_all_rows) {
                attn = ovra_get_rows(ctx0, attn, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
            }
            ovra_tensor* ffn_inp = ovra_add(ctx0, attn, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, l.attn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_post_norm", il);
            cur = build_moe_ffn_ext(cur, l.ffn_gate_inp, l.ffn_gate_inp_b, l.ffn_up_exps, l.ffn_up_exps_b,
                                    l.ffn_gate_exps, l.ffn_gate_exps_b, l.ffn_down_exps, l.ffn_down_exps_b, nullptr,
                                    n_expert, n_expert_used, LLM_FFN_SWIGLU_OAI_MOE, false,
                                    hparams.expert_weights_scale, LLM_EXPERT_GATING_FUNC_SOFTMAX_WEIGHT, il);
            cb(cur, "ffn_moe_out", il);
            // The residual is added first and the control vector is applied to the sum, so it acts
            // on what the next layer receives.
            cur = build_cvec(ovra_add(ctx0, cur, ffn_inp), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }

        // Taken before the final norm. With nextn_all_rows it holds a row for every token,
        // otherwise only the output rows kept in the last layer.
        res->t_h_nextn = inpL;
        // The row selection that the last layer skipped. For 10 tokens with 1 output, t_h_nextn
        // keeps 10 rows while the norm and the head see 1. Exactly one of the two selections may
        // run, since the ids index the full set of rows.
        if (nextn_all_rows) inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
        ovra_tensor* cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        cur = build_lora_mm(model.output, cur);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        // The graph is expanded from the logits, which pulls in the nodes they depend on, so
        // results set above need no expansion of their own.
        ovra_build_forward_expand(gf, cur);
    }
};

void murel_model_openai_moe::build_arch_graph(const llm_graph_params& params) const {
    build_graph_with<graph>(params);
}
