// The murel4 decoder: routed experts (sigmoid router) plus a shared expert
// on every n-th layer, every no_rope_layer_step-th layer unrotated with a
// position-dependent temperature on Q, and chunked attention on the others.
#include "archs-jz.h"
#include "graph-helpers.h"

using namespace murel_mq;

// Builds a decoder whose layers vary along separate patterns: rotated or not, and dense or expert
// feed-forward, with chunked attention switched on for the model as a whole. Loading the
// hyperparameters turns the file's keys into layer steps. The tensor step then requests what each
// layer needs, and the graph finds the expert layers by the router tensor being present. The size
// label is more than a name here, since it decides whether Q and K are normalised, so it must be
// settled before that flag is set.
void murel_model_murel4::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    // The file may give one width or a list with one per layer; the tensor step uses the entry of
    // layer 0.
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key_u32(LLM_KV_INTERLEAVE_MOE_LAYER_STEP, hp.n_moe_layer_step);
    uint32_t n_swa = 0;
    // Only a key that is present and zero turns chunking off. A missing key makes the call return
    // false, and the chunked setup below applies.
    if (ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, n_swa, false) && n_swa == 0) {
        hp.swa_type = MUREL_SWA_TYPE_NONE;
        // A step equal to the layer count leaves just the last layer unrotated: with 48 layers, il
        // 47 is the first for which il + 1 divides evenly.
        hp.n_no_rope_layer_step = hp.n_layer();
    } else {
        hp.swa_type = MUREL_SWA_TYPE_CHUNKED;
        hp.n_swa = 8192;
        hp.n_attn_temp_floor_scale = 8192;
        // A nonzero scale is also the signal by which the graph requests the temperature input.
        hp.f_attn_temp_scale = 0.1f;
        hp.f_attn_temp_offset = 1.0f;
        load_swa_pattern(ml, 4, false);
        // The ordinary base is copied before the optional read, so a file without a separate base
        // for windowed layers uses the same one for both kinds.
        hp.rope_freq_base_train_swa = hp.rope_freq_base_train;
        hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
        ml.get_key_f32(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    }
    for (uint32_t il = 0; il < hp.n_layer_all; il++) {
        // With a step of 4, layers 0, 1 and 2 are rotated and layer 3 is not. A step of 0 rotates
        // none, and testing it first avoids a division by zero. The graph works out the same rule
        // again, so the two must change together.
        hp.rope_pattern[il] = hp.n_no_rope_layer_step != 0 && (il + 1) % hp.n_no_rope_layer_step != 0;
    }
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, false);
    check_head_sizes(*this, true);
    if (hp.n_expert > 0) check_experts(*this, "");
    switch (hp.n_expert) {
        // Models without experts receive a label here but are refused when their tensors are
        // loaded.
        case 0: type = size_label(hp.n_embd == 2048 ? "140M" : hp.n_embd == 4096 ? "360M"
                                  : hp.n_embd == 6144 ? "950M" : "?B"); break;
        case 16: type = size_label("17Bx16E (Scout)"); break;
        case 128: type = size_label("17Bx128E (Maverick)"); break;
        default: type = 0;
    }
    // The test compares labels, so it must follow the switch, and a new text for the 128-expert
    // label has to be changed in both places, or those models would gain a norm on Q and K.
    qk_norm = type != size_label("17Bx128E (Maverick)");
}

void murel_model_murel4::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    if (hp.n_expert == 0) throw std::runtime_error(arch_name() + " model cannot have zero experts");
    const int64_t n_embd = hp.n_embd, n_q = int64_t(hp.n_embd_head_k(0)) * hp.n_head(), n_ff = hp.n_ff(0);
    const int64_t F = hp.n_ff_exp(0);
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        create_tensor_qkv(l, il, n_embd, n_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_q, n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.rope_freqs = create_tensor(tn(arch, LLM_TENSOR_ROPE_FREQS, "weight", il), {int64_t(hp.n_rot(0) / 2)},
                                     TENSOR_FLAG_OPTIONAL | (i != 0 ? TENSOR_FLAG_DUPLICATE : 0));
        // A step of 1 makes every layer an expert layer, 2 picks layers 1, 3, 5 and so on, and 0
        // picks none.
        const bool moe = hp.n_moe_layer_step != 0 && (i + 1) % hp.n_moe_layer_step == 0;
        if (!moe) {
            create_swiglu(*this, l, il, n_ff);
            // Dense layers leave before the router is created. Their ffn_gate_inp stays unset,
            // which is how the graph tells them from expert layers.
            continue;
        }
        l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, int64_t(hp.n_expert)}, 0);
        create_experts(*this, l, il, F);
        // The shared expert has the same hidden width F as a routed one.
        l.ffn_gate_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), {n_embd, F}, 0);
        l.ffn_down_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), {F, n_embd}, 0);
        l.ffn_up_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_SHEXP, "weight", il), {n_embd, F}, 0);
    }
}

struct murel_model_murel4::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        // The context refers to the model by a more general type, while qk_norm belongs to this
        // class. The cast holds because this class's own build_arch_graph creates the graph.
        const auto& m = static_cast<const murel_model_murel4&>(model);
        const int64_t hd = n_embd_head_v;
        const bool chunked = hparams.swa_type != MUREL_SWA_TYPE_NONE;
        // A scale of 0 means none was given, and the usual 1/sqrt of the head size is used: about
        // 0.088 for heads of 128.
        const float kq_scale = hparams.f_attention_scale != 0.0f ? hparams.f_attention_scale : 1.0f / std::sqrt(float(hd));
        ovra_tensor* inpL = build_inp_embd(m.tok_embd);
        ovra_tensor* inp_pos = build_inp_pos();
        // Without chunks the temperature has no scale to grow by: such files' last layer runs without it.
        ovra_tensor* inp_attn_scale = hparams.f_attn_temp_scale != 0.0f ? build_inp_attn_scale() : nullptr;
        // One of the two attention inputs is created and the other stays null. The same flag
        // selects the attention call in the loop, so the null one is not passed on.
        llm_graph_input_attn_kv_iswa* inp_iswa = chunked ? build_inp_attn_kv_iswa() : nullptr;
        llm_graph_input_attn_kv* inp_kv = chunked ? nullptr : build_inp_attn_kv();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        const uint32_t step = hparams.n_no_rope_layer_step;
        for (int il = 0; il < int(n_layer); il++) {
            const murel_layer& l = m.layers[size_t(il)];
            const bool use_rope = step != 0 && (uint32_t(il) + 1) % step != 0;
            ovra_tensor* cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            llm_qkv p = build_qkv(l, cur, hd, n_head, n_head_kv, il);
            if (use_rope) {
                p.q = build_rope(p.q, inp_pos, il);
                p.k = build_rope(p.k, inp_pos, il);
            } else if (inp_attn_scale) {
                // Scores are products of Q and K, so scaling Q alone applies the temperature once;
                // scaling K too would square it.
                p.q = ovra_mul(ctx0, p.q, inp_attn_scale);
            }
            cb(p.q, "Qcur", il);
            cb(p.k, "Kcur", il);
            cb(p.v, "Vcur", il);
            // Unrotated layers must skip this norm: dividing Q by its own RMS would cancel the
            // temperature just multiplied in.
            if (use_rope && m.qk_norm) {
                p.q = ovra_rms_norm(ctx0, p.q, hparams.f_norm_rms_eps);
                cb(p.q, "Qcur_normed", il);
                p.k = ovra_rms_norm(ctx0, p.k, hparams.f_norm_rms_eps);
                cb(p.k, "Kcur_normed", il);
            }
            cur = chunked ? build_attn_kv_iswa(inp_iswa, l.wo, l.bo, l.wo_s, p.q, p.k, p.v, nullptr, nullptr, nullptr,
                                               kq_scale, il)
                          : build_attn(inp_kv, l.wo, l.bo, l.wo_s, p.q, p.k, p.v, nullptr, nullptr, nullptr, kq_scale,
                                       il);
            cb(cur, "attn_out", il);
            if (il == int(n_layer) - 1) {
                // Attention needs all tokens, but after the last one only the rows whose output is
                // wanted matter. Both the attention output and the residual are cut, or the
                // addition below would meet different row counts. If 1 of 10 tokens wants output,
                // the last feed-forward block handles 1 row.
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
            }
            ovra_tensor* ffn_inp = ovra_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            if (l.ffn_gate_inp) {
                // Sigmoid scores are independent for each expert and need not sum to 1; the false
                // argument leaves them unnormalised.
                ovra_tensor* moe = build_moe_ffn(cur, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps,
                                                 nullptr, n_expert, n_expert_used, LLM_FFN_SILU, false,
                                                 hparams.expert_weights_scale, LLM_EXPERT_GATING_FUNC_SIGMOID, il);
                cb(moe, "ffn_moe_out", il);
                ovra_tensor* sh = build_ffn(cur, l.ffn_up_shexp, nullptr, nullptr, l.ffn_gate_shexp, nullptr, nullptr,
                                            l.ffn_down_shexp, nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
                cb(sh, "ffn_moe_shexp", il);
                cur = ovra_add(ctx0, moe, sh);
                cb(cur, "ffn_moe_out_merged", il);
            } else {
                cur = build_ffn(cur, l.ffn_up, nullptr, nullptr, l.ffn_gate, nullptr, nullptr, l.ffn_down, nullptr,
                                nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
                cb(cur, "ffn_out", il);
            }
            cur = ovra_add(ctx0, cur, ffn_inp);
            cb(cur, "ffn_out", il);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        output_head(*this, build_output_norm(inpL));
    }

    // By now x holds just the rows kept by the last layer. The normed states are stored as the
    // embeddings before the head turns them into logits; the index -1 marks a step outside the
    // layers.
    ovra_tensor* build_output_norm(ovra_tensor* x) const {
        ovra_tensor* cur = build_norm(x, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        return cur;
    }
};

void murel_model_murel4::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
