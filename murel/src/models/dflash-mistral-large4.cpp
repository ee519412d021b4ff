// The block drafter whose layers are shaped like a latent-attention target's:
// queries absorbed into the compressed key space, one compressed key row (the
// latent, then the rotary part) a token in the K-only cache pair, the latent
// read back as the value, and a dense feed-forward block.
#include "dflash.h"
#include "graph-helpers.h"
#include "murel-graph-attn-inputs.h"

#include <cmath>
#include <memory>

// Builds the drafter's graph in its constructor, which takes one of two paths per micro-batch.
// With embeddings as input, it turns the target features into compressed key rows, stores them in
// each layer's cache and stops without logits. With tokens as input, it runs the full layer stack,
// whose attention works over those cached rows, and ends in logits. Both paths make their rows
// with build_kv_cmpr, so injected and drafted rows share one layout.
struct murel_model_dflash::graph_mistral_large4 : llm_graph_context {
    const murel_model_dflash& d;
    ovra_tensor* pos = nullptr;

    // The compressed key row [r_kv + n_rot, 1, n] of h and its latent part c.
    std::pair<ovra_tensor*, ovra_tensor*> build_kv_cmpr(ovra_tensor* h, int il) const {
        const murel_layer& l = model.layers[size_t(il)];
        const int64_t r_kv = hparams.n_lora_kv, rot = n_rot;
        ovra_tensor* ckv = ovra_mul_mat(ctx0, l.wkv_a_mqa, h);
        cb(ckv, "kv_cmpr_pe", il);
        // Only the first r_kv entries are normed. The cont packs them, since the view still
        // strides over the rotary tail of each row.
        ovra_tensor* c = ovra_cont(ctx0, ovra_view_2d(ctx0, ckv, r_kv, n_tokens, ckv->nb[1], 0));
        c = build_norm(c, l.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
        c = ovra_reshape_3d(ctx0, c, r_kv, 1, n_tokens);
        cb(c, "kv_cmpr", il);
        // The remaining rot entries of each row start r_kv elements in. They skip the norm and
        // take the position rotation instead.
        ovra_tensor* pe = ovra_view_3d(ctx0, ckv, rot, 1, n_tokens, ckv->nb[1], ckv->nb[1],
                                       size_t(r_kv) * ovra_element_size(ckv));
        pe = build_rope(ovra_cont(ctx0, pe), pos, il);
        cb(pe, "k_pe", il);
        return {ovra_concat(ctx0, c, pe, 0), c};
    }

    // The cast is unchecked, so model must really be a murel_model_dflash.
    explicit graph_mistral_large4(const llm_graph_params& params)
        : llm_graph_context(params), d(static_cast<const murel_model_dflash&>(model)) {
        dflash_require_unmixed(ubatch);
        pos = build_inp_pos();
        llm_graph_input_attn_k_iswa* inp = build_inp_attn_k_iswa();

        if (ubatch.embd || ubatch.embd_row) {
            ovra_tensor* f = build_target_features(*this, d);
            cb(f, "main_x", -1);
            for (int il = 0; il < n_layer; il++) {
                ovra_tensor* k = build_kv_cmpr(f, il).first;
                cb(k, "kv_injected", il);
                // The rotation list may be shorter than the layer count or hold nulls; either way
                // the row is stored unrotated.
                ovra_tensor* rot = size_t(il) < inp->k_rot_swa.size() ? inp->k_rot_swa[size_t(il)] : nullptr;
                if (rot) k = build_mm_nd(ctx0, k, rot);
                // Nothing later in this graph reads the copy, so it has to be expanded explicitly
                // or the cache write would be left out.
                ovra_build_forward_expand(gf, inp->mctx->get_swa()->cpy_k(ctx0, k, inp->k_idxs_swa, il));
            }
            res->t_embd = f;
            ovra_build_forward_expand(gf, f);
            return;
        }

        ovra_tensor* tokens = ovra_new_tensor_1d(ctx0, OVRA_TYPE_I32, n_tokens);
        ovra_set_input(tokens);
        ovra_set_name(tokens, "inp_tokens");
        res->t_tokens = tokens;
        {
            auto ti = std::make_unique<llm_graph_input_embd>();
            ti->tokens = tokens;
            ti->n_embd = n_embd;
            // The result takes ownership of the input object, which keeps the token tensor
            // registered as an input to fill.
            res->add_input(std::move(ti));
        }
        ovra_tensor* x = build_inp_anchor_mask_embd(*this, d, tokens);
        cb(x, "inp_noise_embd", -1);
        // A block's tokens see the cached context and the anchor, not one another.
        inp->self_kq_mask_swa.use_seq_first_pos = true;

        const int64_t H = hparams.n_head(0), k_m = hparams.n_embd_head_k_mla(), v_m = hparams.n_embd_head_v_mla();
        const int64_t r_kv = hparams.n_lora_kv, rot = n_rot, nope = k_m - rot;
        // The scale follows the uncompressed head width k_m, not the r_kv + rot width of Q:
        // absorption leaves the dot product equal to the one over k_m entries. For k_m = 64 it is
        // 1/8.
        const float kq_scale = 1.0f / std::sqrt(float(k_m));
        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            ovra_tensor* h = build_norm(x, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(h, "attn_norm", il);
            ovra_tensor* q = ovra_mul_mat(ctx0, l.wq, h);
            cb(q, "q", il);
            const size_t es = ovra_element_size(q);
            ovra_tensor* q_nope = ovra_view_3d(ctx0, q, nope, H, n_tokens, es * k_m, es * k_m * H, 0);
            // Each head's k_m entries hold the unrotated part first, then the rotary part. With
            // k_m = 192 and rot = 64, nope is 128, so this view starts 128 elements into each head
            // while still stepping by 192.
            ovra_tensor* q_pe = ovra_view_3d(ctx0, q, rot, H, n_tokens, es * k_m, es * k_m * H, es * nope);
            // Since q . (W c) = (W^T q) . c, the query is mapped into the latent space once and
            // the cached latents need no expansion to keys. The permute moves heads to the third
            // dimension, where the product is batched per head; the next one moves them back.
            ovra_tensor* absorbed = ovra_mul_mat(ctx0, l.wk_b, ovra_permute(ctx0, q_nope, 0, 2, 1, 3));
            absorbed = ovra_cont(ctx0, ovra_permute(ctx0, absorbed, 0, 2, 1, 3));
            cb(absorbed, "q_nope_absorbed", il);
            q_pe = build_rope(ovra_cont(ctx0, q_pe), pos, il);
            cb(q_pe, "q_pe", il);
            ovra_tensor* Q = ovra_concat(ctx0, absorbed, q_pe, 0);
            cb(Q, "Qcur", il);
            const auto kc = build_kv_cmpr(h, il);
            cb(kc.first, "Kcur", il);
            // The H query heads share the single key head. The value is the latent alone, without
            // the rotary part, so each head's output is r_kv wide.
            ovra_tensor* o = build_attn_k_iswa(inp, nullptr, nullptr, nullptr, Q, kc.first, kc.second, nullptr,
                                               nullptr, nullptr, kq_scale, il);
            o = ovra_reshape_3d(ctx0, o, r_kv, H, n_tokens);
            cb(o, "attn_latent", il);
            // Expanding to v_m after attention gives the same result as expanding each value
            // before it, because the weighted sum is linear.
            o = ovra_mul_mat(ctx0, l.wv_b, ovra_permute(ctx0, o, 0, 2, 1, 3));
            o = ovra_cont(ctx0, ovra_permute(ctx0, o, 0, 2, 1, 3));
            o = build_lora_mm(l.wo, ovra_reshape_2d(ctx0, o, v_m * H, n_tokens), l.wo_s);
            cb(o, "attn_out", il);
            ovra_tensor* f_in = ovra_add(ctx0, o, x);
            cb(f_in, "ffn_inp", il);
            ovra_tensor* g = build_norm(f_in, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(g, "ffn_norm", il);
            ovra_tensor* y = build_ffn(g, l.ffn_up, nullptr, l.ffn_up_s, l.ffn_gate, nullptr, l.ffn_gate_s, l.ffn_down,
                                       nullptr, l.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(y, "ffn_out", il);
            x = ovra_add(ctx0, y, f_in);
            cb(x, "l_out", il);
        }
        ovra_tensor* n = build_norm(x, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(n, "result_norm", -1);
        res->t_embd = n;
        const auto proj = dflash_output_proj(*this, d);
        ovra_tensor* logits = build_lora_mm(proj.first, n, proj.second);
        const float cap = hparams.f_final_logit_softcapping;
        // Squashes logits smoothly into (-cap, cap): with cap = 30, a logit of 60 becomes 30 *
        // tanh(2), about 28.9. A cap of 0 turns this off and also avoids the division by zero.
        if (cap != 0.0f) logits = ovra_scale(ctx0, ovra_tanh(ctx0, ovra_scale(ctx0, logits, 1.0f / cap)), cap);
        cb(logits, "result_output", -1);
        res->t_logits = logits;
        ovra_build_forward_expand(gf, logits);
        if (d.markov_w1) build_markov_head(*this, d, tokens, n, nullptr, false);
    }
};

void murel_model_dflash::build_graph_mistral_large4(const llm_graph_params& params) const {
    build_graph_with<graph_mistral_large4>(params);
}
