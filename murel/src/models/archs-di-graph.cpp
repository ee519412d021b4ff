// The pre-norm decoder stack of the dense and routed decoders from D to I, and
// the load-time checks they share.
#include "archs-di.h"

#include "archs-mq-graph.h"

using namespace murel_mq;

namespace murel_di {

// Builds the stack by chaining nodes: embedding, then for each layer norm, attention, residual,
// norm, feed-forward, residual, then the output norm. The sum that closes one layer becomes inpL
// of the next. The residuals take the un-normed tensors, so the norms only shape what the
// sub-blocks read.
ovra_tensor* prenorm_trunk(const llm_graph_context& g, const prenorm_opts& o) {
    ovra_context* ctx0 = g.ctx0;
    const murel_model& m = g.model;
    const int64_t n_embd_head = g.n_embd_head_v;
    // Scales attention scores by the inverse root of the head width: 64 values a head give 1/8 =
    // 0.125. One width serves all layers here, while sandwich_layer asks for it per layer.
    const float kq_scale = 1.0f / std::sqrt(float(n_embd_head));
    ovra_tensor* inpL = g.build_inp_embd(m.tok_embd);
    ovra_tensor* inp_pos = g.build_inp_pos();
    llm_graph_input_attn_no_cache* inp_nc = nullptr;
    llm_graph_input_attn_kv* inp_kv = nullptr;
    llm_graph_input_attn_kv_iswa* inp_iswa = nullptr;
    // Just one attention input is created and the other two pointers stay null. The switch inside
    // the loop tests the same o.attn, so each kind must be handled in both places, or a layer
    // would be given a null input.
    switch (o.attn) {
        case prenorm_opts::no_cache: inp_nc = g.build_inp_attn_no_cache(); break;
        case prenorm_opts::kv: inp_kv = g.build_inp_attn_kv(); break;
        case prenorm_opts::kv_iswa: inp_iswa = g.build_inp_attn_kv_iswa(); break;
    }
    ovra_tensor* inp_out_ids = g.build_inp_out_ids();
    for (int il = 0; il < int(g.n_layer); il++) {
        const murel_layer& l = m.layers[size_t(il)];
        record_layer_inp(g, inpL, il);
        ovra_tensor* cur = g.build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
        if (o.attn_norm_name) g.cb(cur, "attn_norm", il);
        llm_qkv p = g.build_qkv(l, cur, n_embd_head, g.n_head, g.n_head_kv, il);
        // The norms come before build_rope, so the rotated Q and K are the normed ones. With
        // qk_norm set, the layer's attn_q_norm and attn_k_norm must have been loaded.
        if (o.qk_norm) {
            p.q = g.build_norm(p.q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            g.cb(p.q, "Qcur_normed", il);
            p.k = g.build_norm(p.k, l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            g.cb(p.k, "Kcur_normed", il);
        }
        p.q = g.build_rope(p.q, inp_pos, il);
        p.k = g.build_rope(p.k, inp_pos, il);
        g.cb(p.q, "Qcur", il);
        g.cb(p.k, "Kcur", il);
        g.cb(p.v, "Vcur", il);
        // the attention-output bias some files carry is not part of these layers
        switch (o.attn) {
            case prenorm_opts::no_cache:
                cur = g.build_attn_no_cache(inp_nc, l.wo, nullptr, l.wo_s, p.q, p.k, p.v, nullptr, nullptr, nullptr,
                                            kq_scale, il);
                break;
            case prenorm_opts::kv:
                cur = g.build_attn(inp_kv, l.wo, nullptr, l.wo_s, p.q, p.k, p.v, nullptr, nullptr, nullptr, kq_scale,
                                   il);
                break;
            case prenorm_opts::kv_iswa:
                cur = g.build_attn_kv_iswa(inp_iswa, l.wo, nullptr, l.wo_s, p.q, p.k, p.v, nullptr, nullptr, nullptr,
                                           kq_scale, il);
                break;
        }
        if (o.attn_out_name) g.cb(cur, o.attn_out_name, il);
        // Only rows that produce output are needed after the last attention. Both operands of the
        // residual must be cut with the same ids, or their row counts would differ in the sum
        // below. With 512 tokens and one output, the last feed-forward block runs on 1 row.
        // Earlier layers keep all rows because later attention still reads them.
        if (il == g.n_layer - 1) {
            cur = ovra_get_rows(ctx0, cur, inp_out_ids);
            inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
        }
        ovra_tensor* ffn_inp = ovra_add(ctx0, cur, inpL);
        g.cb(ffn_inp, "ffn_inp", il);
        cur = g.build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(cur, "ffn_norm", il);
        // The router tensor decides layer by layer, so dense and routed layers can mix in one
        // stack without a layer index test. A dense layer must therefore leave ffn_gate_inp null.
        if (l.ffn_gate_inp) {
            ovra_tensor* moe = g.build_moe_ffn(cur, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps,
                                               l.ffn_exp_probs_b, g.n_expert, g.n_expert_used, LLM_FFN_SILU, o.norm_w,
                                               o.w_scale, o.gating, il);
            g.cb(moe, "ffn_moe_out", il);
            // The shared expert reads the same normed input as the routed ones and bypasses the
            // router; its result is added unweighted.
            if (l.ffn_up_shexp) {
                ovra_tensor* sh = g.build_ffn(cur, l.ffn_up_shexp, nullptr, l.ffn_up_shexp_s, l.ffn_gate_shexp, nullptr,
                                              l.ffn_gate_shexp_s, l.ffn_down_shexp, nullptr, l.ffn_down_shexp_s,
                                              nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
                g.cb(sh, "ffn_shexp", il);
                moe = ovra_add(ctx0, moe, sh);
            }
            cur = moe;
        } else {
            cur = g.build_ffn(cur, l.ffn_up, nullptr, l.ffn_up_s, l.ffn_gate, nullptr, l.ffn_gate_s, l.ffn_down,
                              nullptr, l.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        }
        g.cb(cur, "ffn_out", il);
        // ffn_inp was built after the row selection, so on the last layer it already has the
        // reduced row count of cur.
        cur = ovra_add(ctx0, cur, ffn_inp);
        if (o.ffn_sum_name) g.cb(cur, "ffn_out", il);
        if (o.cvec) {
            cur = g.build_cvec(cur, il);
            g.cb(cur, "l_out", il);
        }
        inpL = cur;
    }
    ovra_tensor* cur = g.build_norm(inpL, m.output_norm, nullptr, LLM_NORM_RMS, -1);
    g.cb(cur, "result_norm", -1);
    // The stored tensor is the one returned, taken after the final norm and before any output
    // head.
    g.res->t_embd = cur;
    return cur;
}

// Reads the entry count first and the data second, so the length test comes before the table is
// filled. When the count lookup returns false, out is left untouched and keeps the caller's
// values.
bool load_layer_flags(murel_model_base& m, murel_model_loader& ml, murel_meta_key kid,
                      std::array<uint32_t, 512>& out, bool required) {
    uint32_t n = 0;
    if (!ml.get_arr_n(kid, n, required)) return false;
    // Only a short array is refused; extra entries pass. For 48 layers, 40 entries fail while 48
    // or 49 are accepted.
    if (n < m.hparams.n_layer()) {
        refuse(m, murel_format("%s holds %u entries for %u layers", ml.key_format(kid).c_str(), n,
                               m.hparams.n_layer()));
    }
    ml.get_arr_u32_512(kid, out, true);
    return true;
}

// One key can hold either a per-layer array or something else, so its stored type picks the path.
// An absent key also ends in load_swa_pattern, with the caller's period and dense_first.
void load_swa_layers(murel_model_base& m, murel_model_loader& ml, uint32_t period, bool dense_first) {
    const std::string key = ml.key_format(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN);
    const int64_t kid = okto_find_key(ml.meta.get(), key.c_str());
    // The index test must stay first: a negative index means the key was not found, and the type
    // lookup needs a real one.
    if (kid >= 0 && okto_get_kv_type(ml.meta.get(), kid) == OKTO_TYPE_ARRAY) {
        load_layer_flags(m, ml, LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, m.hparams.swa_layers, true);
    } else {
        m.load_swa_pattern(ml, period, dense_first);
    }
}

// Builds one layer and returns the tensor to pass as inpL for the next il. Head counts and head
// width are read for this layer, so they may differ between layers. The attention input is picked
// in order: o.no_cache, then inp_iswa, then inp_kv, so inp_kv matters only when the other two are
// null.
ovra_tensor* sandwich_layer(const llm_graph_context& g, ovra_tensor* inpL, ovra_tensor* inp_pos,
                            llm_graph_input_attn_kv* inp_kv, llm_graph_input_attn_kv_iswa* inp_iswa,
                            ovra_tensor* inp_out_ids, int il, const sandwich_opts& o) {
    ovra_context* ctx0 = g.ctx0;
    const murel_hparams& hp = g.hparams;
    const murel_layer& l = g.model.layers[size_t(il)];
    const uint32_t i = uint32_t(il);
    const int64_t d = hp.n_embd_head_k(i);
    // Scaling happens once, either on the scores or on Q. At head width 64, q_scale 0 gives a
    // score factor of 0.125; q_scale 0.125 shrinks Q instead and leaves the factor at 1, for the
    // same scores. Applying both would scale twice.
    const float kq_scale = o.q_scale != 0.0f ? 1.0f : 1.0f / std::sqrt(float(d));
    ovra_tensor* cur = inpL;
    if (l.attn_norm) {
        cur = g.build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(cur, "attn_norm", il);
    }
    llm_qkv p = g.build_qkv(l, cur, d, hp.n_head(i), hp.n_head_kv(i), il);
    if (o.qk_norm) {
        p.q = g.build_norm(p.q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(p.q, "Qcur_normed", il);
        p.k = g.build_norm(p.k, l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(p.k, "Kcur_normed", il);
    }
    p.q = g.build_rope(p.q, inp_pos, il);
    p.k = g.build_rope(p.k, inp_pos, il);
    g.cb(p.q, "Qcur", il);
    g.cb(p.k, "Kcur", il);
    g.cb(p.v, "Vcur", il);
    if (o.q_scale != 0.0f) p.q = ovra_scale(ctx0, p.q, o.q_scale);
    if (o.no_cache) {
        cur = g.build_attn_no_cache(o.no_cache, l.wo, nullptr, l.wo_s, p.q, p.k, p.v, nullptr, nullptr, nullptr,
                                    kq_scale, il);
    } else if (inp_iswa) {
        cur = g.build_attn_kv_iswa(inp_iswa, l.wo, nullptr, l.wo_s, p.q, p.k, p.v, nullptr, nullptr, nullptr, kq_scale,
                                   il);
    } else {
        cur = g.build_attn(inp_kv, l.wo, nullptr, l.wo_s, p.q, p.k, p.v, nullptr, nullptr, nullptr, kq_scale, il);
    }
    g.cb(cur, "attn_out", il);
    // Selecting rows before the post-norm does not change the kept rows, since RMS norm works on
    // each row alone. inpL is cut too, to match in the residual sum.
    if (il == g.n_layer - 1) {
        cur = ovra_get_rows(ctx0, cur, inp_out_ids);
        inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
    }
    cur = g.build_norm(cur, l.attn_post_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(cur, "attn_post_norm", il);
    ovra_tensor* ffn_inp = ovra_add(ctx0, cur, inpL);
    g.cb(ffn_inp, o.sum_name, il);
    cur = ffn_inp;
    // Without ffn_norm the block reads the residual sum directly. ffn_inp itself stays un-normed
    // for the second residual either way.
    if (l.ffn_norm) {
        cur = g.build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(cur, "ffn_norm", il);
    }
    cur = g.build_ffn(cur, l.ffn_up, nullptr, l.ffn_up_s, l.ffn_gate, nullptr, l.ffn_gate_s, l.ffn_down, nullptr,
                      l.ffn_down_s, nullptr, o.ffn, LLM_FFN_PAR, il);
    g.cb(cur, "ffn_out", il);
    cur = g.build_norm(cur, l.ffn_post_norm, nullptr, LLM_NORM_RMS, -1);
    g.cb(cur, "ffn_post_norm", o.post_ffw_name_il ? il : -1);
    // The control vector acts on the finished sum, after the post-norm and residual, so it also
    // reaches the next layer.
    cur = g.build_cvec(ovra_add(ctx0, cur, ffn_inp), il);
    g.cb(cur, "l_out", il);
    return cur;
}

// Reads swa_type and n_swa from the hparams, so it belongs after both are set. A zero window
// passes when the model has no sliding-window type.
void require_window(const murel_model_base& m) {
    if (m.hparams.swa_type != MUREL_SWA_TYPE_NONE && m.hparams.n_swa == 0) {
        refuse(m, "a sliding window of 0 tokens");
    }
}

// Creating ffn_gate_inp is what makes prenorm_trunk take its routed branch for this layer. Expert
// matrices are stacked along a third axis: with n_embd 1024, n_ff_exp 256 and 8 experts, up is
// {1024, 256, 8}, down is {256, 1024, 8} and the router is {1024, 8}.
void create_routed(murel_model_base& m, murel_layer& l, int il, int64_t n_ff_exp, bool gate_optional,
                   int64_t n_ff_shexp) {
    const murel_arch_id arch = m.arch;
    const int64_t n_embd = m.hparams.n_embd, x = m.hparams.n_expert;
    l.ffn_gate_inp = m.create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, x}, 0);
    l.ffn_exp_probs_b = m.create_tensor(tn(arch, LLM_TENSOR_EXP_PROBS_B, "bias", il), {x}, m.TENSOR_FLAG_OPTIONAL);
    // gate_optional relaxes only this tensor; the up and down stacks stay required.
    l.ffn_gate_exps = m.create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_EXPS, "weight", il), {n_embd, n_ff_exp, x},
                                      gate_optional ? m.TENSOR_FLAG_OPTIONAL : 0);
    l.ffn_down_exps = m.create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), {n_ff_exp, n_embd, x}, 0);
    l.ffn_up_exps = m.create_tensor(tn(arch, LLM_TENSOR_FFN_UP_EXPS, "weight", il), {n_embd, n_ff_exp, x}, 0);
    // The shared expert has no expert axis, so n_ff_shexp must be its full width. Zero creates
    // none of the three tensors, and prenorm_trunk looks at ffn_up_shexp to decide whether to add
    // it.
    if (n_ff_shexp > 0) {
        l.ffn_gate_shexp = m.create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), {n_embd, n_ff_shexp}, 0);
        l.ffn_up_shexp = m.create_tensor(tn(arch, LLM_TENSOR_FFN_UP_SHEXP, "weight", il), {n_embd, n_ff_shexp}, 0);
        l.ffn_down_shexp = m.create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), {n_ff_shexp, n_embd}, 0);
    }
}

}  // namespace murel_di
