// The smallthinker decoder: ReLU-gated experts routed from the layer input
// before its norm; with a window in the file, three layers of four slide
// over 4096 positions and every fourth attends over everything unrotated.
#include "archs-jz3.h"

#include "archs-mq-graph.h"

using namespace murel_mq;

// Loads a routed-expert decoder and builds its compute graph. The hyperparameter step settles the
// attention kind and fills rope_pattern for each layer, and its swa_type later decides which
// instance of the graph template build_arch_graph uses. The tensor step creates the weights the
// graph reads through model.layers. Inside a layer the router scores are computed first, carried
// past attention, and handed to the expert block in place of a router tensor. Hyperparameters have
// to be loaded first, since tensor shapes and graph sizes are taken from them.
void murel_model_smallthinker::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    bool windowed = false;
    if (ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa, false) && hp.n_swa > 0) {
        hp.swa_type = MUREL_SWA_TYPE_STANDARD;
        // The stored value only switches the window on: a file that says 1024 still runs with
        // 4096.
        hp.n_swa = 4096;
        murel_di::load_swa_layers(*this, ml, 4, true);
        // The main RoPE values are copied first, so the optional key below replaces the base only
        // when the file has it; the scale keeps the copied value.
        hp.rope_freq_base_train_swa = hp.rope_freq_base_train;
        hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
        ml.get_key_f32(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
        windowed = true;
    } else {
        hp.swa_type = MUREL_SWA_TYPE_NONE;
        hp.n_no_rope_layer_step = hp.n_layer();
    }
    // Decided by the window itself: a step equal to the layer count must not
    // read as "every layer rotates" when the file has a window.
    const uint32_t step = hp.n_no_rope_layer_step;
    for (uint32_t il = 0; il < hp.n_layer_all; il++) {
        // With a window and a step of 4, layers 0, 4 and 8 get false and layers 1, 2 and 3 get
        // true. The step == 0 test has to come before the modulo, which would otherwise divide by
        // zero.
        hp.rope_pattern[il] = !windowed || step == 0 || il % step != 0;
    }
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, false);
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    uint32_t gating = 0;
    // The expert block knows no gating kind 0: a file without the key cannot be routed.
    if (!ml.get_key_u32(LLM_KV_EXPERT_GATING_FUNC, gating, false)) {
        refuse(*this, ml.key_format(LLM_KV_EXPERT_GATING_FUNC) + " is missing: the router needs a gating function");
    }
    hp.expert_gating_func = int32_t(gating);
    // The layer count only picks a size label; any other count leaves type at 0 and loading goes
    // on.
    switch (hp.n_layer()) {
        case 32: type = size_label("4B"); break;
        case 52: type = size_label("20B"); break;
        default: type = 0;
    }
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, false);
    check_head_sizes(*this, true);
    check_gating(*this);
}

void murel_model_smallthinker::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    // Widths come from layer 0 and are used for each layer below.
    const int64_t n_embd = hp.n_embd, n_q = int64_t(hp.n_embd_head_k(0)) * hp.n_head(0), gqa = hp.n_embd_v_gqa(0);
    create_embd_and_head(*this, true);
    // There is no dense fallback in this decoder, so the expert settings are checked before the
    // expert width is taken and used in shapes.
    check_experts(*this, " for SMALLTHINKER");
    const int64_t ff_exp = n_ff_exp(*this);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        create_qkv_out(*this, l, il, n_q, gqa, gqa);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il),
                                       {n_embd, int64_t(hp.n_expert)}, 0);
        create_experts(*this, l, il, ff_exp);
    }
}

// The template flag fixes the attention input at compile time: exactly one of inp_iswa and inp_kv
// is set, and the matching branch in the loop is the only one compiled.
template <bool iswa> struct murel_model_smallthinker::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const int64_t d = n_embd_head_v;
        // Usual dot-product scaling by the head size: 64 values a head give 1/8 = 0.125.
        const float kq_scale = 1.0f / std::sqrt(float(d));
        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        ovra_tensor* inp_pos = build_inp_pos();
        llm_graph_input_attn_kv_iswa* inp_iswa = iswa ? build_inp_attn_kv_iswa() : nullptr;
        llm_graph_input_attn_kv* inp_kv = iswa ? nullptr : build_inp_attn_kv();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            // the router reads the layer input itself
            ovra_tensor* logits = build_lora_mm(l.ffn_gate_inp, inpL);
            cb(logits, "ffn_moe_logits", il);
            ovra_tensor* cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            llm_qkv p = build_qkv(l, cur, d, n_head, n_head_kv, il);
            p.q = build_rope(p.q, inp_pos, il);
            p.k = build_rope(p.k, inp_pos, il);
            cb(p.q, "Qcur", il);
            cb(p.k, "Kcur", il);
            if constexpr (iswa) {
                cur = build_attn_kv_iswa(inp_iswa, l.wo, l.bo, l.wo_s, p.q, p.k, p.v, nullptr, nullptr, nullptr,
                                         kq_scale, il);
            } else {
                cur = build_attn(inp_kv, l.wo, l.bo, l.wo_s, p.q, p.k, p.v, nullptr, nullptr, nullptr, kq_scale, il);
            }
            // After the last attention only the rows that need output go on. The router scores
            // were computed from the full inpL, so they must be cut with the same ids: with 512
            // tokens and one output, cur, inpL and logits all shrink to one row, or the expert
            // block would get scores for other rows than its input.
            if (il == n_layer - 1 && inp_out_ids) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
                logits = ovra_get_rows(ctx0, logits, inp_out_ids);
            }
            // The residual adds the layer input as it was before attn_norm.
            ovra_tensor* ffn_inp = ovra_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            // The router slot is null because the scores are already there as the last argument;
            // the experts therefore work on the state after attention while being chosen by the
            // state before it.
            cur = build_moe_ffn(cur, nullptr, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps, nullptr, n_expert,
                                n_expert_used, LLM_FFN_RELU, true, hparams.expert_weights_scale,
                                hparams.expert_gating_func, il, logits);
            cb(cur, "ffn_out", il);
            cur = build_cvec(ovra_add(ctx0, cur, ffn_inp), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        ovra_tensor* cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // Embeddings are taken after the final norm and before the output head.
        res->t_embd = cur;
        output_head(*this, cur);
    }
};

// Follows the swa_type left by load_arch_hparams, so the cache input built in the graph agrees
// with the window setting.
void murel_model_smallthinker::build_arch_graph(const llm_graph_params& params) const {
    if (hparams.swa_type == MUREL_SWA_TYPE_STANDARD) return build_graph_with<graph<true>>(params);
    build_graph_with<graph<false>>(params);
}
