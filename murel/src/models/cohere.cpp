// The parallel block command-r, cohere2 and cohere2moe (with its next-token
// block) share, and their decoder stack.
#include "archs-ag.h"
#include "archs-di.h"

using namespace murel_mq;

namespace murel_ag {

// Builds decoder layers in which attention and feed-forward both read the same normed input, and
// loads the sliding-window settings such models use. parallel_block returns the two branch outputs
// unsummed, and its caller adds the residual. parallel_decoder repeats that for the main layers,
// applies the final norm and hands the result to scaled_logits, which registers the logits. Graph
// builders outside the main stack can call the block and the logits step on their own.
std::pair<ovra_tensor*, ovra_tensor*> parallel_block(const llm_graph_context& g, ovra_tensor* x,
                                                     ovra_tensor* inp_pos, const par_attn& inp, ovra_tensor* rows,
                                                     int il, const std::string& prefix) {
    ovra_context* ctx0 = g.ctx0;
    const murel_hparams& hp = g.hparams;
    const murel_layer& l = g.model.layers[size_t(il)];
    const int64_t n_embd_head = g.n_embd_head_v;
    // Usual dot-product scaling: a head size of 64 gives 1 / 8 = 0.125.
    const float kq_scale = 1.0f / std::sqrt(float(n_embd_head));
    const auto name = [&](ovra_tensor* t, const char* what) { g.cb(t, (prefix + what).c_str(), il); };
    llm_qkv p = g.build_qkv(l, x, n_embd_head, g.n_head, g.n_head_kv, il);
    ovra_tensor *q = p.q, *k = p.k;
    // Both norms are optional and come before the rotation, so RoPE acts on the normalized queries
    // and keys.
    if (l.attn_q_norm) q = g.build_norm(q, l.attn_q_norm, nullptr, LLM_NORM, il);
    if (l.attn_k_norm) k = g.build_norm(k, l.attn_k_norm, nullptr, LLM_NORM, il);
    q = g.build_rope(q, inp_pos, il);
    k = g.build_rope(k, inp_pos, il);
    name(q, "Qcur");
    name(k, "Kcur");
    name(p.v, "Vcur");
    // A non-null inp.iswa selects the window cache pair; otherwise inp.kv is used, so the caller
    // must fill the one it wants.
    ovra_tensor* attn =
        inp.iswa ? g.build_attn_kv_iswa(inp.iswa, l.wo, nullptr, l.wo_s, q, k, p.v, nullptr, nullptr, nullptr,
                                        kq_scale, il)
                 : g.build_attn(inp.kv, l.wo, nullptr, l.wo_s, q, k, p.v, nullptr, nullptr, nullptr, kq_scale, il);
    name(attn, "attn_out");
    // Attention has already run over every position, so rows without an output can be dropped
    // before the costlier feed-forward. Both branches must keep the same rows, and the caller has
    // to cut its residual the same way or the sum will not line up.
    if (rows) {
        attn = ovra_get_rows(ctx0, attn, rows);
        x = ovra_get_rows(ctx0, x, rows);
    }
    ovra_tensor* ffn = nullptr;
    // The presence of a router tensor decides per layer, which lets dense and routed layers sit in
    // one stack.
    if (l.ffn_gate_inp) {
        ffn = g.build_moe_ffn(x, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps, nullptr, g.n_expert,
                              g.n_expert_used, LLM_FFN_SILU, hp.expert_weights_norm, hp.expert_weights_scale,
                              hp.expert_gating_func, il, nullptr, l.ffn_gate_up_exps);
        name(ffn, "ffn_moe_out");
        if (l.ffn_up_shexp) {
            ovra_tensor* sh = g.build_ffn(x, l.ffn_up_shexp, nullptr, nullptr, l.ffn_gate_shexp, nullptr, nullptr,
                                          l.ffn_down_shexp, nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            name(sh, "ffn_shexp");
            // Routed and shared outputs are averaged, not summed: values 3 and 1 give 2.
            ffn = ovra_scale(ctx0, ovra_add(ctx0, ffn, sh), 0.5f);
            name(ffn, "ffn_out");
        }
    } else {
        ffn = g.build_ffn(x, l.ffn_up, nullptr, nullptr, l.ffn_gate, nullptr, nullptr, l.ffn_down, nullptr, nullptr,
                          nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        name(ffn, "ffn_out");
    }
    return {attn, ffn};
}

ovra_tensor* scaled_logits(const llm_graph_context& g, ovra_tensor* head, ovra_tensor* head_s, ovra_tensor* h) {
    ovra_tensor* cur = g.build_lora_mm(head, h, head_s);
    // A logit scale of 0 means unset and leaves the logits as they are; multiplying by it would
    // wipe them out.
    if (g.hparams.f_logit_scale != 0.0f) cur = ovra_scale(g.ctx0, cur, g.hparams.f_logit_scale);
    g.cb(cur, "result_output", -1);
    g.res->t_logits = cur;
    ovra_build_forward_expand(g.gf, cur);
    return cur;
}

void parallel_decoder(const llm_graph_context& g, llm_norm_type norm, bool iswa) {
    ovra_context* ctx0 = g.ctx0;
    const murel_model& m = g.model;
    ovra_tensor* inpL = g.build_inp_embd(m.tok_embd);
    ovra_tensor* inp_pos = g.build_inp_pos();
    par_attn inp;
    if (iswa) {
        inp.iswa = g.build_inp_attn_kv_iswa();
    } else {
        inp.kv = g.build_inp_attn_kv();
    }
    ovra_tensor* inp_out_ids = g.build_inp_out_ids();
    // True when next-token hidden states are wanted for every token. The last layer then keeps all
    // its rows, and inp_out_ids is left to the output norm step below.
    const bool nextn_unmasked = g.cparams.embeddings_nextn && !g.cparams.embeddings_nextn_masked;
    for (int il = 0; il < int(g.n_layer); il++) {
        g.res->t_layer_inp[size_t(il)] = inpL;  // for drafters that tap layer inputs
        const murel_layer& l = m.layers[size_t(il)];
        ovra_tensor* x = g.build_norm(inpL, l.attn_norm, nullptr, norm, il);
        g.cb(x, "attn_norm", il);
        ovra_tensor* rows = il == g.n_layer - 1 && !nextn_unmasked ? inp_out_ids : nullptr;
        const auto block = parallel_block(g, x, inp_pos, inp, rows, il, "");
        // Matches the cut parallel_block made to its two outputs.
        if (rows) inpL = ovra_get_rows(ctx0, inpL, rows);
        ovra_tensor* cur = ovra_add(ctx0, ovra_add(ctx0, block.second, inpL), block.first);
        cur = g.build_cvec(cur, il);
        g.cb(cur, "l_out", il);
        inpL = cur;
    }
    ovra_tensor* h = g.build_nextn_output_norm(inpL, m.output_norm, norm, inp_out_ids, nextn_unmasked);
    scaled_logits(g, m.output, m.output_s, h);
}

// Marks the window layers and sets their RoPE values. The full-attention RoPE base and scale must
// already be in hparams, because they are copied below.
void load_cohere_window(murel_model_base& m, murel_model_loader& ml, bool dense_first) {
    murel_hparams& hp = m.hparams;
    hp.swa_type = MUREL_SWA_TYPE_STANDARD;
    murel_di::load_swa_layers(m, ml, 4, dense_first);
    bool any_swa = false;
    // Only main layers count here; a window on a later block alone does not satisfy the check.
    for (uint32_t il = 0; il < hp.n_layer(); il++) any_swa = any_swa || hp.swa_layers[il] != 0;
    if (!any_swa) refuse(m, "the sliding-window pattern marks no layer");
    // The copies are defaults. The optional key below can replace the base, while the scale has no
    // key of its own here.
    hp.rope_freq_base_train_swa = hp.rope_freq_base_train;
    hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
    ml.get_key_f32(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    murel_di::require_window(m);
}

}  // namespace murel_ag
