// The hy_v3 decoder: grouped-query attention with per-head Q and K norms, a
// dense or expert feed-forward half chosen per layer by its router, and the
// NextN blocks that run as a draft head.
#include "hy.h"

#include "archs-mq-graph.h"
#include "archs-mq3.h"
#include "models.h"

using namespace murel_mq;

// Loads a decoder whose layers may each be dense or expert-based, and builds one of two graphs
// from it. The layer table holds the main layers first and the NextN blocks behind them. The main
// graph runs only the former; the draft graph runs a single NextN block, chosen by an offset, on a
// hidden state and a token. Both graphs share the attention and feed-forward helpers, which decide
// from the tensors present in a layer what to build, so the checks at load time guard what the
// graphs rely on.
void murel_model_hy_v3::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
    uint32_t gating = 0;
    ml.get_key_u32(LLM_KV_EXPERT_GATING_FUNC, gating, false);
    // The value 0, whether stored or left from a missing key, selects sigmoid gating; any other
    // value is taken as it stands and checked further down.
    hp.expert_gating_func = gating == 0 ? LLM_EXPERT_GATING_FUNC_SIGMOID : int32_t(gating);
    ml.get_key_f32(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key_bool(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    type = hp.n_layer() == 48 ? size_label("30B.A3B") : 0;

    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, false);
    // Both graphs split Q, K and V with one head size and rotate whole heads.
    check_head_sizes(*this, true);
    // A fully dense file declares no experts and skips these checks. A router found in such a file
    // is caught while loading the tensors.
    if (hp.n_expert > 0) {
        check_experts(*this, "");
        check_gating(*this);
    }
}

void murel_model_hy_v3::load_arch_tensors(murel_model_loader& ml) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, V = n_vocab(*this), x = hp.n_expert;
    const int64_t n_head = hp.n_head(0), hk = hp.n_embd_head_k(0), n_ff = hp.n_ff(0);
    // Without a stored expert width, the dense width is split among the experts used: 8192 with 8
    // used gives 1024. The lower bound of 1 avoids a division by zero in a file that uses no
    // experts.
    const int64_t n_ff_e = hp.n_ff_exp(0) != 0 ? hp.n_ff_exp(0) : n_ff / std::max<int64_t>(hp.n_expert_used(0), 1);
    // The shared expert falls back to the width of one routed expert, after that width has itself
    // been settled.
    const int64_t n_ff_sh = hp.n_ff_shexp != 0 ? int64_t(hp.n_ff_shexp) : n_ff_e;
    const int OPT = TENSOR_FLAG_OPTIONAL;
    // A pair of creation flags: the first applies to the main layers, the second to the NextN
    // blocks.
    const auto flags = nextn_tensor_flags(ml, LLM_TENSOR_ATTN_NORM);

    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, V}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n_embd, V}, OPT);
    // With no output matrix in the file, the token embedding is requested a second time to serve
    // as the head. The duplicate flag marks this as a repeated use of the same tensor.
    if (!output) output = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, V}, TENSOR_FLAG_DUPLICATE);

    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        // With n_layer() = 10 and n_layer_all = 12, layers 10 and 11 are NextN blocks.
        const bool nextn = i >= hp.n_layer();
        const int F = nextn ? flags.second : flags.first;
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, F);
        create_tensor_qkv(l, il, n_embd, n_head * hk, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), F);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_head * hk, n_embd}, F);
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {hk}, F);
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {hk}, F);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, F);
        // From here on both kinds of feed-forward tensors are requested as optional, because only
        // the file shows which kind a layer has. The checks at the end of the loop make up for
        // that leniency.
        l.ffn_gate = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE, "weight", il), {n_embd, n_ff}, OPT);
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, n_ff}, OPT);
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd}, OPT);
        l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, x}, OPT);
        l.ffn_exp_probs_b = create_tensor(tn(arch, LLM_TENSOR_EXP_PROBS_B, nullptr, il), {x}, OPT);
        l.ffn_down_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), {n_ff_e, n_embd, x}, OPT);
        // The gate and up experts may come as two tensors or as one merged tensor, so later code
        // has to accept either form.
        create_tensor_gate_up_exps(l, il, n_embd, n_ff_e, x, OPT);
        l.ffn_gate_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), {n_embd, n_ff_sh}, OPT);
        l.ffn_up_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_SHEXP, "weight", il), {n_embd, n_ff_sh}, OPT);
        l.ffn_down_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), {n_ff_sh, n_embd}, OPT);
        if (nextn) {
            murel_hybrid::create_nextn(*this, l, il, V, F);
        }
        // A layer whose tensors were loaded must hold a whole feed-forward half: the graph has no other.
        if (!l.attn_norm) continue;
        // The router decides the kind of layer, here and in hy_v3_ffn alike. These two tests must
        // stay in step, or a layer could pass loading and then lack the tensors its graph branch
        // uses.
        if (l.ffn_gate_inp) {
            // The up projection counts as present in its separate or its merged form.
            if (!l.ffn_down_exps || (!l.ffn_up_exps && !l.ffn_gate_up_exps)) {
                refuse(*this, murel_format("layer %d has a router but no experts", il));
            }
            // This covers the file that stores a router although its expert count is 0, for which
            // load_arch_hparams ran no expert checks.
            if (x == 0) refuse(*this, murel_format("layer %d has a router but the file declares no experts", il));
        } else if (!l.ffn_up || !l.ffn_gate || !l.ffn_down) {
            refuse(*this, murel_format("layer %d has neither a router nor a dense feed-forward block", il));
        }
    }
}

#include "murel-graph-context.h"

namespace {

// The attention of one layer (steps shared by the main layers and the NextN block).
ovra_tensor* hy_v3_attention(const llm_graph_context& g, llm_graph_input_attn_kv* inp, const murel_layer& l,
                             ovra_tensor* cur, ovra_tensor* pos, int il) {
    // Splits Q, K and V into heads of d components. The norms come before the rotation, since
    // their weights scale components one by one while RoPE mixes them in pairs. The layer index il
    // also goes to build_attn, so the caller must pass the layer's place in the whole table, not
    // its offset among the NextN blocks.
    const int64_t d = g.n_embd_head_v;
    llm_qkv qkv = g.build_qkv(l, cur, d, g.n_head, g.n_head_kv, il);
    qkv.q = g.build_norm(qkv.q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(qkv.q, "Qcur_normed", il);
    qkv.k = g.build_norm(qkv.k, l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(qkv.k, "Kcur_normed", il);
    qkv.q = g.build_rope(qkv.q, pos, il);
    qkv.k = g.build_rope(qkv.k, pos, il);
    g.cb(qkv.q, "Qcur", il);
    g.cb(qkv.k, "Kcur", il);
    return g.build_attn(inp, l.wo, nullptr, l.wo_s, qkv.q, qkv.k, qkv.v, nullptr, nullptr, nullptr,
                        1.0f / std::sqrt(float(d)), il);
}

// The feed-forward half: experts plus the shared expert, or the dense block.
ovra_tensor* hy_v3_ffn(const llm_graph_context& g, const murel_layer& l, ovra_tensor* cur, int il, bool mtp) {
    const murel_hparams& hp = g.hparams;
    // The missing router alone selects the dense branch. No flag from the hyperparameters is
    // consulted, so dense and expert layers can alternate freely within a model.
    if (!l.ffn_gate_inp) {
        ovra_tensor* out = g.build_ffn(cur, l.ffn_up, nullptr, l.ffn_up_s, l.ffn_gate, nullptr, l.ffn_gate_s,
                                       l.ffn_down, nullptr, l.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        g.cb(out, mtp ? "mtp_ffn_dense_out" : "ffn_dense_out", il);
        return out;
    }
    // The separate gate experts and the merged tensor are both handed over; in a given layer one
    // of them may be null.
    ovra_tensor* moe = g.build_moe_ffn(cur, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps,
                                       l.ffn_exp_probs_b, g.n_expert, g.n_expert_used, LLM_FFN_SILU,
                                       hp.expert_weights_norm, hp.expert_weights_scale, hp.expert_gating_func, il,
                                       nullptr, l.ffn_gate_up_exps);
    g.cb(moe, mtp ? "mtp_ffn_moe_out" : "ffn_moe_out", il);
    ovra_tensor* out = moe;
    // The shared expert is optional and is used only if all three of its tensors are there. With
    // one of them absent, the layer returns the routed result alone.
    if (l.ffn_up_shexp && l.ffn_gate_shexp && l.ffn_down_shexp) {
        ovra_tensor* sh = g.build_ffn(cur, l.ffn_up_shexp, nullptr, l.ffn_up_shexp_s, l.ffn_gate_shexp, nullptr,
                                      l.ffn_gate_shexp_s, l.ffn_down_shexp, nullptr, l.ffn_down_shexp_s, nullptr,
                                      LLM_FFN_SILU, LLM_FFN_PAR, il);
        g.cb(sh, mtp ? "mtp_ffn_shared_out" : "ffn_shared_out", il);
        // The shared output is added without a routing weight, as it applies to each token.
        out = ovra_add(g.ctx0, moe, sh);
    }
    g.cb(out, mtp ? "mtp_ffn_out" : "ffn_out", il);
    return out;
}

}  // namespace

struct murel_model_hy_v3::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        // Runs before anything is built, since the loop below reads the main layers.
        require_main_layers(static_cast<const murel_model_base&>(model));
        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        ovra_tensor* inp_pos = llm_build_inp_pos(params);
        llm_graph_input_attn_kv* inp_attn = build_inp_attn_kv();
        ovra_tensor* inp_out_ids = llm_build_inp_out_ids(params);
        // True when the NextN hidden states are wanted for all rows, not just for those marked as
        // outputs.
        const bool nextn_unmasked = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;
        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            record_layer_inp(*this, inpL, il);
            ovra_tensor* cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            cur = hy_v3_attention(*this, inp_attn, l, cur, inp_pos, il);
            cb(cur, "attn_out", il);
            // Normally the last layer drops the rows nobody asked for, from the attention output
            // and the residual together. In the unmasked case the cut would lose hidden states
            // that are still wanted, so all rows continue.
            if (il == n_layer - 1 && !nextn_unmasked) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
            }
            ovra_tensor* ffn_inp = ovra_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = hy_v3_ffn(*this, l, cur, il, false);
            cur = build_cvec(ovra_add(ctx0, cur, ffn_inp), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        // Receives both the row ids and the flag, because the rows have not been cut yet when
        // nextn_unmasked is true.
        ovra_tensor* cur = build_nextn_output_norm(inpL, model.output_norm, LLM_NORM_RMS, inp_out_ids, nextn_unmasked);
        cur = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

// One NextN block over the previous hidden state and the next token.
struct murel_model_hy_v3::graph_mtp : llm_graph_context {
    explicit graph_mtp(const llm_graph_params& params) : llm_graph_context(params) {
        // The draft graph depends on tensors that loading may leave null, so each need is tested
        // up front and a failure throws before any graph node exists.
        const auto require = [](bool ok, const char* what) {
            if (!ok) throw std::runtime_error(what);
        };
        require(n_layer_nextn > 0, "HY_V3 MTP requires n_layer_nextn > 0");
        const int32_t k = cparams.nextn_layer_offset;
        // The range test has to come before the layer lookup. With 10 main layers and 2 NextN
        // blocks, k = 1 reads layer 11, while k = 2 would read past the table and is refused.
        require(k >= 0 && k < n_layer_nextn, "nextn_layer_offset out of range [0, n_layer_nextn)");
        // The draft context's cache holds the NextN layers under their own indices.
        const int il = int(n_layer) + k;
        const murel_layer& l = model.layers[size_t(il)];
        require(l.nextn.eh_proj != nullptr, "MTP block missing nextn.eh_proj");
        require(l.nextn.enorm != nullptr, "MTP block missing nextn.enorm");
        require(l.nextn.hnorm != nullptr, "MTP block missing nextn.hnorm");
        // The attention norm stands for the block as a whole: the loader treats a layer without it
        // as not loaded and skips its feed-forward checks.
        require(l.attn_norm != nullptr, "MTP block missing its attention tensors");
        // A block may bring its own final norm and head; otherwise it borrows those of the main
        // model. The two choices are made independently.
        ovra_tensor* head_norm = l.nextn.shared_head_norm ? l.nextn.shared_head_norm : model.output_norm;
        require(head_norm != nullptr, "HY_V3 MTP: missing both nextn.shared_head_norm and output_norm");
        ovra_tensor* head = l.nextn.shared_head_head ? l.nextn.shared_head_head : model.output;
        // The scale tensor belongs to the main model's head, so it is dropped when the block uses
        // its own.
        ovra_tensor* head_s = l.nextn.shared_head_head ? nullptr : model.output_s;
        require(head != nullptr, "HY_V3 MTP: missing LM head (nextn.shared_head_head or model.output)");
        // The block needs a token and a hidden state for each position, so a batch in which some
        // rows are tokens and others embeddings is refused.
        require(!ubatch.is_mixed(), "HY_V3 MTP: a micro-batch mixing tokens and embeddings is not supported");

        ovra_tensor* h = nullptr;
        // One call yields both inputs: the token embedding is returned and the previous hidden
        // state comes back through h. The block's own embedding table is preferred to the shared
        // one.
        ovra_tensor* tok = build_inp_mtp(l.nextn.embed_tokens ? l.nextn.embed_tokens : model.tok_embd, n_embd, k, &h);
        ovra_tensor* inp_pos = llm_build_inp_pos(params);
        ovra_tensor* inp_out_ids = llm_build_inp_out_ids(params);
        llm_graph_input_attn_kv* inp_attn = build_inp_attn_kv();

        // Joins the two inputs into the state x, which then takes the role that the layer input
        // has in the main graph, including that of the residual.
        ovra_tensor* x = build_mtp_eh_proj(l, tok, h, k);

        ovra_tensor* cur = build_norm(x, l.attn_norm, nullptr, LLM_NORM_RMS, k);
        cb(cur, "mtp_attn_norm", k);
        // Attention gets il, the index in the whole table, while the names around it use k, the
        // offset among the NextN blocks. Passing k here would address the cache slot of a main
        // layer.
        cur = hy_v3_attention(*this, inp_attn, l, cur, inp_pos, il);
        cb(cur, "mtp_attn_out", k);
        ovra_tensor* ffn_inp = ovra_add(ctx0, cur, x);
        cb(ffn_inp, "mtp_ffn_inp", k);
        cur = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, k);
        cb(cur, "mtp_ffn_norm", k);
        // The last argument changes only the names given to the results; the arithmetic is the
        // same as in a main layer.
        cur = hy_v3_ffn(*this, l, cur, il, true);
        cur = ovra_add(ctx0, cur, ffn_inp);
        cb(cur, "mtp_post_ffn", k);

        cur = build_norm(cur, head_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "h_nextn", -1);
        // The hidden state is stored after the norm but before the rows are cut, so it covers all
        // positions of the batch, whereas the logits below cover only the requested ones.
        res->t_h_nextn = cur;
        cur = ovra_get_rows(ctx0, cur, inp_out_ids);
        cb(cur, "mtp_shared_head_norm", k);
        cur = build_lora_mm(head, cur, head_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

// The graph type in the parameters picks the draft graph; every other type gets the main one. The
// model is not changed by either.
void murel_model_hy_v3::build_arch_graph(const llm_graph_params& params) const {
    if (params.gtype == LLM_GRAPH_TYPE_MTP) return build_graph_with<graph_mtp>(params);
    build_graph_with<graph>(params);
}
