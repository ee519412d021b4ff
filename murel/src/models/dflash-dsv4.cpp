// The block drafter whose layers are shaped like a deepseek4 target's:
// hyper-connection streams, the raw-window attention of one shared key/value
// head and routed plus shared experts, attending through the K-only cache pair.
#include "deepseek41.h"
#include "deepseek4-graph.h"
#include "dflash.h"
#include "graph-helpers.h"
#include "murel-graph-attn-inputs.h"

#include <cmath>
#include <memory>
#include <stdexcept>

namespace {

// What both stream-shaped stacks read and write besides their own layers: the
// positions, the K-only cache pair and the draft model's own tensors.
struct draft_io {
    const murel_model_dflash& d;
    ovra_tensor* pos = nullptr;
    llm_graph_input_attn_k_iswa* inp = nullptr;

    explicit draft_io(const murel_model_deepseek4::graph& g) : d(static_cast<const murel_model_dflash&>(g.model)) {
        dflash_require_unmixed(g.ubatch);
        pos = g.build_inp_pos();
        inp = g.build_inp_attn_k_iswa();
    }

    // The target's features give every layer one key row per token; the values are the same rows.
    void inject(const murel_model_deepseek4::graph& g, const char* name) const {
        const int64_t hd = g.hparams.n_embd_head_k(0);
        ovra_context* ctx0 = g.ctx0;
        ovra_tensor* f = build_target_features(g, d);
        g.cb(f, name, -1);
        for (int il = 0; il < g.n_layer; il++) {
            const murel_layer& l = g.model.layers[size_t(il)];
            ovra_tensor* k = g.build_norm(g.build_lora_mm(l.wkv_a_mqa, f), l.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
            k = g.rope(ovra_reshape_3d(ctx0, k, hd, 1, g.n_tokens), pos, g.rope_set(il, false));
            g.cb(k, "kv_injected", il);
            ovra_tensor* rot = size_t(il) < inp->k_rot_swa.size() ? inp->k_rot_swa[size_t(il)] : nullptr;
            if (rot) k = build_mm_nd(ctx0, k, rot);
            ovra_build_forward_expand(g.gf, inp->mctx->get_swa()->cpy_k(ctx0, k, inp->k_idxs_swa, il));
        }
        g.res->t_embd = f;
        ovra_build_forward_expand(g.gf, f);
    }

    static ovra_tensor* build_tokens(const murel_model_deepseek4::graph& g) {
        ovra_tensor* tokens = ovra_new_tensor_1d(g.ctx0, OVRA_TYPE_I32, g.n_tokens);
        ovra_set_input(tokens);
        ovra_set_name(tokens, "inp_tokens");
        g.res->t_tokens = tokens;
        auto ti = std::make_unique<llm_graph_input_embd>();
        ti->tokens = tokens;
        ti->n_embd = g.n_embd;
        g.res->add_input(std::move(ti));
        return tokens;
    }

    // The final norm, the logits in the target's vocabulary and the Markov head when there is one.
    void build_head(const murel_model_deepseek4::graph& g, ovra_tensor* h, ovra_tensor* tokens) const {
        g.res->t_embd = h;
        ovra_tensor* n = g.build_norm(h, g.model.output_norm, nullptr, LLM_NORM_RMS, -1);
        g.cb(n, "result_norm", -1);
        const auto proj = dflash_output_proj(g, d);
        ovra_tensor* logits = g.build_lora_mm(proj.first, n, proj.second);
        g.cb(logits, "result_output", -1);
        g.res->t_logits = logits;
        ovra_build_forward_expand(g.gf, logits);
        if (d.markov_w1) build_markov_head(g, d, tokens, nullptr, nullptr, false);
    }
};

}  // namespace

struct murel_model_dflash::graph_dsv4 : murel_model_deepseek4::graph {
    explicit graph_dsv4(const llm_graph_params& params);
};

murel_model_dflash::graph_dsv4::graph_dsv4(const llm_graph_params& params)
    : murel_model_deepseek4::graph(params, false) {
    const draft_io io(*this);
    const murel_model_dflash& d = io.d;
    if (ubatch.embd || ubatch.embd_row) {
        io.inject(*this, "inp_g_embeddings");
        return;
    }
    ovra_tensor* tokens = draft_io::build_tokens(*this);
    ovra_tensor* x = ovra_get_rows(ctx0, dflash_target_tok_embd(*this, d), tokens);
    cb(x, "inp_noise_embd", -1);
    ovra_tensor* X = hc_enter(*this, hc, x);
    for (int il = 0; il < n_layer; il++) {
        auto attn = [&](ovra_tensor* cur) { return build_dsv4_attn(io.inp, cur, io.pos, il); };
        X = build_hc_block(X, dsv4_hc_weights::of(d.draft_layers[size_t(il)]), attn, nullptr, il);
        cb(X, "l_out", il);
    }
    io.build_head(*this, hc_head(*this, hc, X, d.output_hc_fn, d.output_hc_scale, d.output_hc_base), tokens);
}

// Starts from the deepseek41 builder's empty state and runs its own stack.
struct murel_model_dflash::graph_dsv41 : murel_model_deepseek41::graph {
    explicit graph_dsv41(const llm_graph_params& params);
};

murel_model_dflash::graph_dsv41::graph_dsv41(const llm_graph_params& params)
    : murel_model_deepseek41::graph(params, false) {
    const draft_io io(*this);
    const murel_model_dflash& d = io.d;
    llm_graph_input_attn_k_iswa* inp = io.inp;
    ovra_tensor* pos = io.pos;
    const int64_t hd = hparams.n_embd_head_k(0), H = hparams.n_head(0), G = hparams.dsv4_o_group_count;
    // the loader sets up this stack only for such files; anything else fails the decode
    if (!hparams.dsv4_hc_single_pass) throw std::runtime_error("hparams.dsv4_hc_single_pass");
    if (hd != int64_t(hparams.n_embd_head_v(0))) throw std::runtime_error("n_embd_head == n_embd_head_v");
    if (G == 0 || H % G != 0) throw std::runtime_error("n_head % n_groups == 0");
    if (ubatch.embd || ubatch.embd_row) {
        io.inject(*this, "main_x");
        return;
    }
    ovra_tensor* tokens = draft_io::build_tokens(*this);
    ovra_tensor* x = ovra_get_rows(ctx0, dflash_target_tok_embd(*this, d), tokens);
    cb(x, "inp_noise_embd", -1);
    ovra_tensor* X = hc_enter(*this, hc, x);
    // A block's tokens see the cached context and the anchor, not one another.
    inp->self_kq_mask_swa.use_seq_first_pos = true;
    const float kq_scale = 1.0f / std::sqrt(float(hd));
    dsv4_hc_late late;  // the read weights the previous block computed
    for (int il = 0; il < n_layer; il++) {
        const murel_layer& l = model.layers[size_t(il)];
        auto attn = [&](ovra_tensor* cur) {
            const murel_rope_params rp = rope_set(il, false);
            ovra_tensor *qa = nullptr, *q = nullptr, *kv = nullptr;
            build_q_kv(cur, pos, rp, false, il, qa, q, kv);
            ovra_tensor* o = build_attn_k_iswa(inp, nullptr, nullptr, nullptr, q, kv, kv, nullptr, l.attn_sinks,
                                               nullptr, kq_scale, il);
            cb(o, "attn_raw", il);
            return build_attn_output(o, pos, rp, il);
        };
        X = build_hc_block(X, dsv4_hc_weights::of(d.draft_layers[size_t(il)]), attn, &late, il);
        ovra_tensor* flat = ovra_reshape_2d(ctx0, X, n_embd * hc.hc, n_tokens);
        cb(flat, "l_out", il);
        ovra_build_forward_expand(gf, flat);
    }
    if (!late.prev) throw std::runtime_error("the single-pass stack needs at least one layer");
    ovra_tensor* h = hc_collapse(*this, hc, X, late.prev, -1);
    cb(h, "hc_out", -1);
    io.build_head(*this, h, tokens);
}

void murel_model_dflash::build_graph_dsv4(const llm_graph_params& params) const {
    if (target_family == FAMILY_DSV41) {
        build_graph_with<graph_dsv41>(params);
    } else {
        build_graph_with<graph_dsv4>(params);
    }
}
