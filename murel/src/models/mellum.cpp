// The mellum decoder: Q/K norms before the rotation, experts in every layer,
// an optional window on three layers of four, and one NextN block run as a
// draft head.
#include "archs-jz3.h"

#include "archs-mq-graph.h"

using namespace murel_mq;
using murel_jz3::require;

// Loads a mixture-of-experts decoder and builds one of two graphs for it: the trunk, or the draft
// head that runs the block stored after the trunk's layers. The loader settles whether a window
// exists, and that choice decides the rotation parameters here and the cache form both graphs are
// instantiated with. The graphs share one attention helper and one expert helper, so a change to
// either reaches both. Tensor creation relies on the checks made while the hparams load.
murel_rope_params murel_model_mellum::get_rope_params(const murel_cparams& cparams, int il) const {
    murel_rope_params p = murel_model_base::get_rope_params(cparams, il);
    if (hparams.is_swa(uint32_t(il))) {
        // Window layers ignore the context's extension settings: no extrapolation mix and no
        // attention rescaling, whatever was requested for long contexts. Full layers keep what the
        // base class returned.
        p.ext_factor = 0.0f;
        p.attn_factor = 1.0f;
        p.beta_fast = 32.0f;
        p.beta_slow = 1.0f;
    }
    return p;
}

void murel_model_mellum::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    // Optional: a window of zero selects the branch without a pattern below, and with it the
    // single cache in build_arch_graph.
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa, false);
    // Softmax gating and normalised expert weights are defaults, so they are set before the
    // optional keys that may replace them.
    hp.expert_gating_func = LLM_EXPERT_GATING_FUNC_SOFTMAX;
    hp.expert_weights_norm = true;
    ml.get_key_bool(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    // Read through an unsigned local because the field is signed; the field is written only when
    // the key is present.
    uint32_t gating = uint32_t(hp.expert_gating_func);
    if (ml.get_key_u32(LLM_KV_EXPERT_GATING_FUNC, gating, false)) hp.expert_gating_func = int32_t(gating);
    if (hp.n_swa != 0) {
        hp.swa_type = MUREL_SWA_TYPE_STANDARD;
        murel_di::load_swa_layers(*this, ml, 4, false);
        // The window layers inherit the trained base unless their own key is given, but not the
        // trained scale: theirs is fixed at 1, so a scaling meant for the full layers does not
        // reach them.
        hp.rope_freq_base_train_swa = hp.rope_freq_base_train;
        hp.rope_freq_scale_train_swa = 1.0f;
        ml.get_key_f32(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    } else {
        hp.swa_type = MUREL_SWA_TYPE_NONE;
    }
    type = hp.n_layer() == 28 ? size_label("12B.A2.5B") : 0;

    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, false);
    // Both graphs split Q, K and V with one head size and rotate whole heads.
    check_head_sizes(*this, true);
    // Runs after the gating key has had its chance to replace the default, so it is the final
    // value that is checked.
    check_gating(*this);
}

void murel_model_mellum::load_arch_tensors(murel_model_loader& ml) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, V = n_vocab(*this);
    const int64_t hk = hp.n_embd_head_k(0), n_q = hk * hp.n_head(0);
    // A pair of creation flags: the first is used for trunk layers, the second for the NextN
    // block.
    const auto flags = nextn_tensor_flags(ml, LLM_TENSOR_ATTN_NORM);
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, V}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n_embd, V}, 0);
    check_experts(*this, " for Mellum");
    const int64_t ff_exp = n_ff_exp(*this), x = hp.n_expert;
    // Goes up to n_layer_all, past the trunk's n_layer(), to reach the block stored behind it.
    // With 28 trunk layers and 29 in all, index 28 is the one that gets the NextN tensors.
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        const bool nextn = i >= hp.n_layer();
        const int F = nextn ? flags.second : flags.first;
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, F);
        create_tensor_qkv(l, il, n_embd, n_q, hp.n_embd_v_gqa(0), hp.n_embd_v_gqa(0), F);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_q, n_embd}, F);
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {hk}, F);
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {hk}, F);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, F);
        l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, x}, F);
        l.ffn_gate_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_EXPS, "weight", il), {n_embd, ff_exp, x}, F);
        l.ffn_down_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), {ff_exp, n_embd, x}, F);
        l.ffn_up_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_EXPS, "weight", il), {n_embd, ff_exp, x}, F);
        if (nextn) {
            // Takes the token embedding and the hidden state joined end to end, hence twice the
            // width in, and returns to the model width.
            l.nextn.eh_proj = create_tensor(tn(arch, LLM_TENSOR_NEXTN_EH_PROJ, "weight", il), {2 * n_embd, n_embd}, F);
            l.nextn.enorm = create_tensor(tn(arch, LLM_TENSOR_NEXTN_ENORM, "weight", il), {n_embd}, F);
            l.nextn.hnorm = create_tensor(tn(arch, LLM_TENSOR_NEXTN_HNORM, "weight", il), {n_embd}, F);
            l.nextn.shared_head_norm =
                create_tensor(tn(arch, LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", il), {n_embd}, F);
        }
    }
}

// Leaves the decision, and the reason given in why, to the helper for draft heads; graph_mtp still
// refuses mixed batches itself.
bool murel_model_mellum::accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const {
    return murel_jz3::mtp_accepts_ubatch(ubatch, why);
}

namespace {

// The attention input of the cache pair (iswa) or of the single cache.
template <bool iswa> struct mellum_attn {
    using input = std::conditional_t<iswa, llm_graph_input_attn_kv_iswa, llm_graph_input_attn_kv>;
    // Made once in the constructor and used for every layer of the graph, so one mellum_attn
    // should serve a whole graph.
    input* inp;
    explicit mellum_attn(const llm_graph_context& g) {
        // The two builders return different types, so the choice has to be made at compile time;
        // an ordinary if would not compile.
        if constexpr (iswa) {
            inp = g.build_inp_attn_kv_iswa();
        } else {
            inp = g.build_inp_attn_kv();
        }
    }
    // Normed Q and K rotated, attention through the layer's output projection;
    // `pre` prefixes the names (the NextN block's "mtp_").
    ovra_tensor* operator()(const llm_graph_context& g, const murel_layer& l, ovra_tensor* cur, ovra_tensor* pos,
                            int il, const std::string& pre) const {
        const int64_t d = g.n_embd_head_k;
        llm_qkv p = g.build_qkv(l, cur, d, g.n_head, g.n_head_kv, il);
        // The norms come before the rotation, and their weights are one head wide, so they act on
        // each head separately. V is neither normed nor rotated.
        p.q = g.build_norm(p.q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(p.q, (pre + "Qcur_normed").c_str(), il);
        p.k = g.build_norm(p.k, l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(p.k, (pre + "Kcur_normed").c_str(), il);
        p.q = g.build_rope(p.q, pos, il);
        p.k = g.build_rope(p.k, pos, il);
        g.cb(p.q, (pre + "Qcur").c_str(), il);
        g.cb(p.k, (pre + "Kcur").c_str(), il);
        g.cb(p.v, (pre + "Vcur").c_str(), il);
        // Scales the dot products by the root of the head size: a head of 64 gives 1 / 8 = 0.125.
        const float kq_scale = 1.0f / std::sqrt(float(d));
        if constexpr (iswa) {
            return g.build_attn_kv_iswa(inp, l.wo, nullptr, l.wo_s, p.q, p.k, p.v, nullptr, nullptr, nullptr,
                                        kq_scale, il);
        } else {
            return g.build_attn(inp, l.wo, nullptr, l.wo_s, p.q, p.k, p.v, nullptr, nullptr, nullptr, kq_scale, il);
        }
    }
};

// Expert feed-forward for the trunk and the draft block alike. Gating function, weight
// normalisation and scale come from the hparams, so the loader's defaults take effect here.
ovra_tensor* mellum_moe(const llm_graph_context& g, const murel_layer& l, ovra_tensor* cur, int il) {
    const murel_hparams& hp = g.hparams;
    return g.build_moe_ffn(cur, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps, nullptr, g.n_expert,
                           g.n_expert_used, LLM_FFN_SILU, hp.expert_weights_norm, hp.expert_weights_scale,
                           hp.expert_gating_func, il);
}

}  // namespace

template <bool iswa> struct murel_model_mellum::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        murel_jz3::require_main_layers(model);
        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        ovra_tensor* inp_pos = llm_build_inp_pos(params);
        const mellum_attn<iswa> attn(*this);
        ovra_tensor* inp_out_ids = llm_build_inp_out_ids(params);
        // True when the hidden states of all tokens are wanted, not just those of the output rows.
        const bool nextn_unmasked = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;
        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            record_layer_inp(*this, inpL, il);
            ovra_tensor* cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            cur = attn(*this, l, cur, inp_pos, il, "");
            // Attention has seen every token by now, so the last layer's experts need to run only
            // on the requested rows: with 8 tokens and one output, on 1 row instead of 8. Both
            // operands of the addition below are cut alike. In unmasked mode the rows stay whole,
            // and the ids go to build_nextn_output_norm with the flag.
            if (il == n_layer - 1 && !nextn_unmasked) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
            }
            ovra_tensor* ffn_inp = ovra_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = mellum_moe(*this, l, cur, il);
            cb(cur, "ffn_moe_out", il);
            cur = build_cvec(ovra_add(ctx0, cur, ffn_inp), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        ovra_tensor* cur = build_nextn_output_norm(inpL, model.output_norm, LLM_NORM_RMS, inp_out_ids, nextn_unmasked);
        output_head(*this, cur);
    }
};

// The NextN block (layer n_layer) over the previous hidden state and the next token.
template <bool iswa> struct murel_model_mellum::graph_mtp : llm_graph_context {
    // Builds a single decoder block with its own attention, experts and closing norm, but with the
    // trunk's token embedding and output matrix. Its input joins a token with a hidden state
    // handed in, so no trunk layer is run here.
    explicit graph_mtp(const llm_graph_params& params) : llm_graph_context(params) {
        require(n_layer_nextn == 1, "MELLUM MTP currently only supports a single MTP block");
        // The draft block sits directly behind the trunk, so the layer count is its index.
        const int il = int(n_layer);
        const murel_layer& l = model.layers[size_t(il)];
        // These four exist only on the NextN block; a model without them is stopped with a named
        // reason before any node uses them.
        require(l.nextn.eh_proj != nullptr, "MTP block missing nextn.eh_proj");
        require(l.nextn.enorm != nullptr, "MTP block missing nextn.enorm");
        require(l.nextn.hnorm != nullptr, "MTP block missing nextn.hnorm");
        require(l.nextn.shared_head_norm != nullptr, "MTP block missing nextn.shared_head_norm");
        require(!ubatch.is_mixed(), "mixed token/embd ubatch is not supported here");

        // Filled in by build_inp_mtp through the pointer: the call returns the token side and
        // hands back the hidden state here.
        ovra_tensor* h = nullptr;
        ovra_tensor* tok = build_inp_mtp(model.tok_embd, n_embd, il, &h);
        ovra_tensor* inp_pos = llm_build_inp_pos(params);
        ovra_tensor* inp_out_ids = llm_build_inp_out_ids(params);
        const mellum_attn<iswa> attn(*this);

        ovra_tensor* x = build_mtp_eh_proj(l, tok, h, il);

        ovra_tensor* cur = build_norm(x, l.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "mtp_attn_norm", il);
        cur = attn(*this, l, cur, inp_pos, il, "mtp_");
        cb(cur, "mtp_attn_out", il);
        // The residual starts from the joined projection x, not from the token embedding.
        ovra_tensor* ffn_inp = ovra_add(ctx0, cur, x);
        cb(ffn_inp, "mtp_ffn_inp", il);
        cur = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "mtp_ffn_norm", il);
        cur = mellum_moe(*this, l, cur, il);
        cb(cur, "mtp_ffn_moe_out", il);
        cur = ovra_add(ctx0, cur, ffn_inp);
        cb(cur, "mtp_ffn_out", il);

        // Takes the place that output_norm has in the trunk, ahead of the same output matrix.
        cur = build_norm(cur, l.nextn.shared_head_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "h_nextn", -1);
        // Stored before the rows are selected, so it covers every token of the batch, while the
        // logits below cover only the requested ones. Moving the selection up would shrink this
        // result too.
        res->t_h_nextn = cur;
        cur = ovra_get_rows(ctx0, cur, inp_out_ids);
        cb(cur, "mtp_shared_head_norm", il);
        cur = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

void murel_model_mellum::build_arch_graph(const llm_graph_params& params) const {
    // The template argument must agree with the loader's choice: a nonzero window set the standard
    // type and needs the cache pair, otherwise the single cache is built. The draft head follows
    // the same rule as the trunk.
    const bool iswa = hparams.swa_type == MUREL_SWA_TYPE_STANDARD;
    if (params.gtype == LLM_GRAPH_TYPE_MTP) {
        if (iswa) return build_graph_with<graph_mtp<true>>(params);
        return build_graph_with<graph_mtp<false>>(params);
    }
    if (iswa) return build_graph_with<graph<true>>(params);
    build_graph_with<graph<false>>(params);
}
