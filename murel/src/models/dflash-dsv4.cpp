// The block drafter whose layers are shaped like a deepseek4 target's:
// hyper-connection streams, the raw-window attention of one shared key/value
// head and routed plus shared experts, attending through the K-only cache pair.
#include "deepseek4-graph.h"
#include "dflash.h"
#include "graph-helpers.h"
#include "murel-graph-attn-inputs.h"

#include <memory>

struct murel_model_dflash::graph_dsv4 : murel_model_deepseek4::graph {
    explicit graph_dsv4(const llm_graph_params& params);
};

murel_model_dflash::graph_dsv4::graph_dsv4(const llm_graph_params& params)
    : murel_model_deepseek4::graph(params, false) {
    const murel_model_dflash& d = static_cast<const murel_model_dflash&>(model);
    dflash_require_unmixed(ubatch);
    ovra_tensor* pos = build_inp_pos();
    llm_graph_input_attn_k_iswa* inp = build_inp_attn_k_iswa();
    const int64_t hd = hparams.n_embd_head_k(0);

    if (ubatch.embd || ubatch.embd_row) {
        // The target's features give every layer one key row per token; the values are the same rows.
        ovra_tensor* f = build_target_features(*this, d);
        cb(f, "inp_g_embeddings", -1);
        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            ovra_tensor* k = build_norm(build_lora_mm(l.wkv_a_mqa, f), l.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
            k = rope(ovra_reshape_3d(ctx0, k, hd, 1, n_tokens), pos, rope_set(il, false));
            cb(k, "kv_injected", il);
            ovra_tensor* rot = size_t(il) < inp->k_rot_swa.size() ? inp->k_rot_swa[size_t(il)] : nullptr;
            if (rot) k = build_mm_nd(ctx0, k, rot);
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
        res->add_input(std::move(ti));
    }
    ovra_tensor* x = ovra_get_rows(ctx0, dflash_target_tok_embd(*this, d), tokens);
    cb(x, "inp_noise_embd", -1);
    ovra_tensor* X = hc_enter(*this, hc, x);
    for (int il = 0; il < n_layer; il++) {
        const murel_layer& l = model.layers[size_t(il)];
        const draft_layer& dl = d.draft_layers[size_t(il)];
        hc_mix c = hc_mix_coeffs(*this, hc, X, dl.hc_attn_fn, dl.hc_attn_scale, dl.hc_attn_base, il);
        ovra_tensor* cur = hc_collapse(*this, hc, X, c.pre, il);
        cb(cur, "hc_attn_pre", il);
        cur = build_norm(cur, l.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_norm", il);
        cur = build_dsv4_attn(inp, cur, pos, il);
        X = hc_write(*this, hc, cur, X, c.post, il, c.comb);
        cb(X, "hc_attn_post", il);
        hc_mix f = hc_mix_coeffs(*this, hc, X, dl.hc_ffn_fn, dl.hc_ffn_scale, dl.hc_ffn_base, il);
        cur = hc_collapse(*this, hc, X, f.pre, il);
        cb(cur, "hc_ffn_pre", il);
        cur = build_norm(cur, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);
        cur = build_ffn_block(cur, il);
        X = hc_write(*this, hc, cur, X, f.post, il, f.comb);
        cb(X, "l_out", il);
    }
    ovra_tensor* h = hc_head(*this, hc, X, d.output_hc_fn, d.output_hc_scale, d.output_hc_base);
    res->t_embd = h;
    ovra_tensor* n = build_norm(h, model.output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(n, "result_norm", -1);
    const auto proj = dflash_output_proj(*this, d);
    ovra_tensor* logits = build_lora_mm(proj.first, n, proj.second);
    cb(logits, "result_output", -1);
    res->t_logits = logits;
    ovra_build_forward_expand(gf, logits);
    if (d.markov_w1) build_markov_head(*this, d, tokens, nullptr, nullptr, false);
}

void murel_model_dflash::build_graph_dsv4(const llm_graph_params& params) const {
    build_graph_with<graph_dsv4>(params);
}
