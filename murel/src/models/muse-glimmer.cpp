// Muse Glimmer: full and sliding-window attention layers, rotary embedding on
// the sliding-window layers only, a sigmoid gate on the attention output,
// post-norms, scaled and capped logits.
#include "archs-mq3.h"

using namespace murel_mq;

// Loads and builds a decoder whose attention and logit steps are free functions, so that Muse
// Spark can call them from its own layer loop. One layer pattern, loaded with the hyperparameters,
// governs both the sliding window and the rotation. In the graph the embeddings are normed first,
// then each layer runs gated attention and a feed-forward block, both with a norm before and
// after. The final norm feeds the scaled and capped logits.
void murel_model_muse_glimmer::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    // Without the key the logits are only scaled.
    hp.f_final_logit_softcapping = 0.0f;
    ml.get_key_f32(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hp.f_final_logit_softcapping, false);
    ml.get_key_f32(LLM_KV_LOGIT_SCALE, hp.f_logit_scale);
    // This copy is the fallback for the optional read that follows, so the order of the two
    // matters.
    hp.rope_freq_base_train_swa = hp.rope_freq_base_train;
    ml.get_key_f32(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    hp.swa_type = MUREL_SWA_TYPE_STANDARD;
    load_swa_pattern(ml, 4, false);
    // Windowed layers are the rotated ones and full layers are not. The copy must come after the
    // pattern is loaded, or it would take over stale values.
    hp.rope_pattern = hp.swa_layers;

    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    // The window type is always the standard one here, so a zero size is an error and not, as in
    // murel4, a way to switch windows off.
    if (hp.n_swa == 0) refuse(*this, "sliding window must be > 0");
    check_heads(*this, false);
    check_head_sizes(*this, false);
    type = hp.n_layer() == 52 ? size_label("30B") : 0;
}

void murel_model_muse_glimmer::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, d = hp.n_embd_head_k(0), H = d * hp.n_head(0);
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab(*this)}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    // The output matrix is required; there is no fallback to the token embedding.
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n_embd, n_vocab(*this)}, 0);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        l.attn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), {n_embd}, 0);
        create_qkv_out(*this, l, il, H, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0));
        // The Q and K norms are one head wide, so all heads of a layer use the same weights.
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {d}, 0);
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {d}, 0);
        // The gate maps to H, the width of all heads side by side, because it multiplies the
        // attention result before wo brings that back to n_embd.
        l.attn_gate = create_tensor(tn(arch, LLM_TENSOR_ATTN_GATE, "weight", il), {n_embd, H}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_FFW_NORM, "weight", il), {n_embd}, 0);
        create_swiglu(*this, l, il, hp.n_ff(0));
    }
}

#include "murel-graph-attn-inputs.h"
#include "murel-graph-context.h"

namespace murel_mq {

// Gate, Q, K and V are all computed from the same normed input cur. The gate is applied to the
// joined heads, and the output projection comes last. Glimmer passes head_norm as false and Spark
// as true.
ovra_tensor* muse_attention(const llm_graph_context& g, const murel_layer& l, ovra_tensor* cur, ovra_tensor* pos,
                            llm_graph_input_attn_kv_iswa* inp, bool head_norm, int il) {
    ovra_context* ctx0 = g.ctx0;
    const int64_t d = g.n_embd_head_v;
    llm_qkv qkv = g.build_qkv(l, cur, d, g.n_head, g.n_head_kv, il);
    ovra_tensor* gate = g.build_lora_mm(l.attn_gate, cur);
    g.cb(gate, "attn_gate_proj", il);
    // Q and K are normed before they are rotated, the reverse of the order in murel4, and with
    // learned weights.
    ovra_tensor* q = g.build_norm(qkv.q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(q, "Qcur_normed", il);
    ovra_tensor* k = g.build_norm(qkv.k, l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(k, "Kcur_normed", il);
    q = g.build_rope(q, pos, il);
    g.cb(q, "Qcur_rope", il);
    k = g.build_rope(k, pos, il);
    g.cb(k, "Kcur_rope", il);
    // The output projection is passed as null, so the joined heads come back d * n_head wide, as
    // the gate needs them. Giving l.wo here would project before gating.
    ovra_tensor* attn = g.build_attn_kv_iswa(inp, nullptr, nullptr, nullptr, q, k, qkv.v, nullptr, nullptr, nullptr,
                                             1.0f / std::sqrt(float(d)), il);
    g.cb(attn, "attn_out", il);
    if (head_norm) {
        // The norm runs along the first dimension, so the heads are split out first: a row of 4096
        // becomes 32 vectors of 128, each with its own RMS. Without the reshape all heads would
        // share one. The second reshape restores the width of the gate.
        attn = ovra_rms_norm(ctx0, ovra_reshape_3d(ctx0, attn, d, g.n_head, g.n_tokens), g.norm_rms_eps);
        attn = ovra_reshape_2d(ctx0, attn, d * g.n_head, g.n_tokens);
        g.cb(attn, "attn_o_norm", il);
    }
    // The sigmoid keeps the factor between 0 and 1; a gate value of 0 lets half of the attention
    // output through.
    ovra_tensor* s = ovra_sigmoid(ctx0, gate);
    g.cb(s, "attn_gate_sig", il);
    attn = ovra_mul(ctx0, attn, s);
    g.cb(attn, "attn_gated", il);
    ovra_tensor* o = g.build_lora_mm(l.wo, attn, l.wo_s);
    g.cb(o, "attn_o_proj", il);
    return o;
}

ovra_tensor* muse_logits(const llm_graph_context& g, ovra_tensor* cur) {
    ovra_context* ctx0 = g.ctx0;
    ovra_tensor* logits = g.build_lora_mm(g.model.output, cur, g.model.output_s);
    logits = ovra_scale(ctx0, logits, g.hparams.f_logit_scale);
    const float c = g.hparams.f_final_logit_softcapping;
    // Squeezes the logits smoothly into the range -c to c. With c = 30 a logit of 30 becomes about
    // 22.8, while one of 1 hardly changes. Scaling comes before the cap, so c bounds the final
    // values. A c of 0 means no cap, and the test also avoids dividing by it.
    if (c != 0.0f) logits = ovra_scale(ctx0, ovra_tanh(ctx0, ovra_scale(ctx0, logits, 1.0f / c)), c);
    g.cb(logits, "result_output", -1);
    return logits;
}

}  // namespace murel_mq

struct murel_model_muse_glimmer::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        // The post-norms divide by a fixed epsilon whatever the file says.
        const float post_eps = 1e-8f;
        // The embeddings are brought to unit RMS without learned weights before the first layer
        // sees them.
        ovra_tensor* inpL = ovra_rms_norm(ctx0, build_inp_embd(model.tok_embd), norm_rms_eps);
        cb(inpL, "embd_norm", -1);
        ovra_tensor* inp_pos = llm_build_inp_pos(params);
        llm_graph_input_attn_kv_iswa* inp_attn = build_inp_attn_kv_iswa();
        ovra_tensor* inp_out_ids = llm_build_inp_out_ids(params);
        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            // Recorded before the layer replaces inpL, and in the last layer before its rows are
            // cut, so the stored input still covers all tokens.
            res->t_layer_inp[size_t(il)] = inpL;
            ovra_tensor* cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            ovra_tensor* o = muse_attention(*this, l, cur, inp_pos, inp_attn, false, il);
            // The norm and its weight are applied by hand because build_norm takes no epsilon
            // argument.
            ovra_tensor* p = ovra_mul(ctx0, ovra_rms_norm(ctx0, o, post_eps), l.attn_post_norm);
            cb(p, "attn_post_norm", il);
            if (il == n_layer - 1) {
                // Both sides of the coming addition are cut to the rows whose output is wanted;
                // cutting one alone would break their match.
                p = ovra_get_rows(ctx0, p, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
            }
            ovra_tensor* ffn_inp = ovra_add(ctx0, p, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = build_ffn(cur, l.ffn_up, nullptr, nullptr, l.ffn_gate, nullptr, nullptr, l.ffn_down, nullptr, nullptr,
                            nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);
            cur = ovra_mul(ctx0, ovra_rms_norm(ctx0, cur, post_eps), l.ffn_post_norm);
            cb(cur, "ffn_post_norm", il);
            inpL = build_cvec(ovra_add(ctx0, cur, ffn_inp), il);
            cb(inpL, "l_out", il);
        }
        ovra_tensor* cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        res->t_logits = muse_logits(*this, cur);
        // Adding the logits brings in the nodes they depend on, which covers the layers above.
        ovra_build_forward_expand(gf, res->t_logits);
    }
};

// The constructor does all the work and leaves its results in res and gf, so the local object can
// go out of scope at once.
void murel_model_muse_glimmer::build_arch_graph(const llm_graph_params& params) const { graph g(params); }
