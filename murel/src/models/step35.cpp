// The step35 decoder: sliding-window and full layers by a per-layer pattern,
// full layers rotating half the announced dimensions, a per-head sigmoid gate
// on the attention, experts with a shared expert, and a NextN block.
#include "archs-jz3.h"

#include "archs-mq-graph.h"
#include "models.h"

using namespace murel_mq;
using murel_jz3::require;

// Loads a mixed dense and expert decoder and builds two graphs from it: the main layers, and a
// single NextN block that predicts further from a hidden state. Both run attention and
// feed-forward through the same two helpers, which choose their path by which optional tensors a
// layer has. The main graph leaves its last hidden state in t_h_nextn, before the output norm.
// RoPE parameters are settled per layer: windowed layers drop the frequency factors, so a loaded
// factor tensor acts on full layers only.
murel_rope_params murel_model_step35::get_rope_params(const murel_cparams& cparams, int il) const {
    murel_rope_params p = murel_model_base::get_rope_params(cparams, il);
    if (hparams.is_swa(uint32_t(il))) p.freq_factors = nullptr;
    return p;
}

void murel_model_step35::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    // Halves the value in place, 128 becoming 64, and must come before the rotary checks below and
    // the factor shapes in load_arch_tensors. A second run on the same hparams would halve it
    // again.
    hp.n_rot_impl /= 2;
    hp.swa_type = MUREL_SWA_TYPE_STANDARD;
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
    uint32_t gating = 0;
    ml.get_key_u32(LLM_KV_EXPERT_GATING_FUNC, gating, false);
    // A missing key and a stored 0 both end up as sigmoid; any other stored value is kept and
    // checked below.
    hp.expert_gating_func = gating == 0 ? LLM_EXPERT_GATING_FUNC_SIGMOID : int32_t(gating);
    ml.get_key_f32(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key_bool(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    ml.get_key_f32(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    murel_di::load_layer_flags(*this, ml, LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers, true);
    // The clamps are optional and held per layer, NextN blocks included.
    ml.get_key_or_arr_f32(LLM_KV_SWIGLU_CLAMP_EXP, hp.swiglu_clamp_exp, hp.n_layer_all, false);
    ml.get_key_or_arr_f32(LLM_KV_SWIGLU_CLAMP_SHEXP, hp.swiglu_clamp_shexp, hp.n_layer_all, false);
    type = hp.n_layer() == 45 ? size_label("196B.A11B") : 0;

    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    murel_di::require_window(*this);
    check_heads(*this, false);
    // Runs over n_layer_all, so NextN blocks are covered too. Rotating 128 dimensions of a
    // 64-value head is refused; equal sizes pass.
    for (uint32_t il = 0; il < hp.n_layer_all; il++) {
        if (hp.n_rot(il) > hp.n_embd_head_k(il)) {
            refuse(*this, murel_format("layer %u: %u rotary dimensions exceed the head size %u", il, hp.n_rot(il),
                                       hp.n_embd_head_k(il)));
        }
    }
    // With no experts the gating and expert settings are unused, so a purely dense file skips
    // these checks.
    if (hp.n_expert > 0) {
        check_experts(*this, "");
        check_gating(*this);
    }
}

void murel_model_step35::load_arch_tensors(murel_model_loader& ml) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, V = n_vocab(*this), x = hp.n_expert;
    // Head sizes and feed-forward widths are those of layer 0 and shape the tensors of all layers;
    // only head counts are taken per layer below.
    const int64_t hk = hp.n_embd_head_k(0), hv = hp.n_embd_head_v(0), n_ff = hp.n_ff(0);
    const int64_t ff_exp = hp.n_ff_exp(0), ff_sh = hp.n_ff_shexp;
    const int OPT = TENSOR_FLAG_OPTIONAL;
    // The pair holds creation flags: first for the main layers and the output matrix, second for
    // the NextN blocks.
    const auto flags = nextn_tensor_flags(ml, LLM_TENSOR_ATTN_NORM);
    // Layers can rotate different numbers of dimensions but share one factor tensor, so it is
    // sized by the largest. If windowed layers rotate 128 and full layers 64, the tensor has 128 /
    // 2 = 64 entries, one for each rotated pair.
    uint32_t n_rot_max = hp.n_rot(0);
    for (uint32_t il = 0; il < hp.n_layer(); il++) n_rot_max = std::max(n_rot_max, hp.n_rot(il));
    // LongRoPE keeps separate factors for long and short contexts; other scaling types use the
    // single rope_freqs set.
    const bool two_factor_sets = hp.rope_scaling_type_train == MUREL_ROPE_SCALING_TYPE_LONGROPE;

    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, V}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n_embd, V}, flags.first);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        // Blocks from n_layer() up to n_layer_all are NextN blocks: with 45 main layers, index 45
        // is the first.
        const bool nextn = i >= hp.n_layer();
        const int F = nextn ? flags.second : flags.first;
        const int64_t H = hp.n_head(i);
        // Layer 0 creates the factor tensor and later layers refer to it again, hence the
        // duplicate flag from layer 1 on. It stays optional throughout, as a file may have no
        // factors.
        const int R = OPT | (i != 0 ? TENSOR_FLAG_DUPLICATE : 0);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, F);
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {hk}, OPT);
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {hk}, OPT);
        if (two_factor_sets) {
            l.rope_long = create_tensor(tn(arch, LLM_TENSOR_ROPE_FACTORS_LONG, "weight", il), {n_rot_max / 2}, R);
            l.rope_short = create_tensor(tn(arch, LLM_TENSOR_ROPE_FACTORS_SHORT, "weight", il), {n_rot_max / 2}, R);
        } else {
            l.rope_freqs = create_tensor(tn(arch, LLM_TENSOR_ROPE_FREQS, "weight", il), {n_rot_max / 2}, R);
        }
        create_tensor_qkv(l, il, n_embd, H * hk, hp.n_embd_k_gqa(i), hp.n_embd_v_gqa(i), F);
        // The input width uses the V head size, because attention output is made of V values: H
        // heads of hv values each.
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {H * hv, n_embd}, F);
        l.attn_gate = create_tensor(tn(arch, LLM_TENSOR_ATTN_GATE, "weight", il), {n_embd, H}, OPT);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, F);
        // Dense and expert tensors are both optional because the kind of block varies by layer.
        // Whichever set the file holds is what step35_ffn later runs, with ffn_gate_inp as the
        // deciding tensor.
        l.ffn_gate = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE, "weight", il), {n_embd, n_ff}, OPT);
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, n_ff}, OPT);
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd}, OPT);
        l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, x}, OPT);
        l.ffn_gate_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_EXPS, "weight", il), {n_embd, ff_exp, x}, OPT);
        l.ffn_up_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_EXPS, "weight", il), {n_embd, ff_exp, x}, OPT);
        l.ffn_down_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), {ff_exp, n_embd, x}, OPT);
        l.ffn_exp_probs_b = create_tensor(tn(arch, LLM_TENSOR_EXP_PROBS_B, "bias", il), {x}, OPT);
        l.ffn_gate_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), {n_embd, ff_sh}, OPT);
        l.ffn_up_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_SHEXP, "weight", il), {n_embd, ff_sh}, OPT);
        l.ffn_down_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), {ff_sh, n_embd}, OPT);
        if (nextn) {
            murel_hybrid::create_nextn(*this, l, il, V, F);
        }
    }
    // Has to follow the loop, when the optional feed-forward pointers of each layer are settled.
    murel_jz3::check_ffn_halves(*this, true, true);
}

// Leaves the decision to the shared MTP rule; graph_mtp still makes its own test for mixed
// batches.
bool murel_model_step35::accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const {
    return murel_jz3::mtp_accepts_ubatch(ubatch, why);
}

namespace {

// The attention of layer il on its normed input x, up to the output
// projection; `pre` prefixes the names (the NextN block's "mtp_").
ovra_tensor* step35_attention(const llm_graph_context& g, llm_graph_input_attn_kv_iswa* inp, const murel_layer& l,
                              ovra_tensor* x, ovra_tensor* pos, int il, const std::string& pre) {
    const murel_hparams& hp = g.hparams;
    ovra_context* ctx0 = g.ctx0;
    const uint32_t i = uint32_t(il);
    // Head sizes come from layer 0, as the tensors were shaped, while the head counts are this
    // layer's own.
    const int64_t hk = hp.n_embd_head_k(0), hv = hp.n_embd_head_v(0), H = hp.n_head(i), G = hp.n_head_kv(i);
    const auto name = [&](ovra_tensor* t, const char* n) { g.cb(t, (pre + n).c_str(), il); };
    llm_qkv p = g.build_qkv_ext(l, x, hk, H, hk, G, hv, G, il, true);
    name(p.q, "Qcur");
    name(p.k, "Kcur");
    name(p.v, "Vcur");
    // Each norm is applied only if the file has it, and before the rotation: it scales every
    // element by its own weight, so doing it after would give different Q and K.
    if (l.attn_q_norm) {
        p.q = g.build_norm(p.q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
        name(p.q, "Qcur_normed");
    }
    if (l.attn_k_norm) {
        p.k = g.build_norm(p.k, l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
        name(p.k, "Kcur_normed");
    }
    p.q = g.build_rope(p.q, pos, il);
    p.k = g.build_rope(p.k, pos, il);
    name(p.q, "Qcur_pos");
    name(p.k, "Kcur_pos");
    // The three null projection arguments keep the result at hv * H values a token. The gate below
    // works on separate heads, which wo would mix, so the projection is applied by hand at the
    // end.
    ovra_tensor* a = g.build_attn_kv_iswa(inp, nullptr, nullptr, nullptr, p.q, p.k, p.v, nullptr, nullptr, nullptr,
                                          1.0f / std::sqrt(float(hk)), il);
    name(a, "attn_out");
    if (l.attn_gate) {
        const int64_t n_tok = a->ne[1];
        // The gate is computed from the normed layer input, not from the attention result, and
        // gives H values for each token.
        ovra_tensor* gate = g.build_lora_mm(l.attn_gate, x);
        name(gate, "attn_gate");
        gate = ovra_sigmoid(ctx0, gate);
        name(gate, "attn_gate_sigmoid");
        // The leading 1 lets a single gate value spread over a whole head. With 64 values a head
        // and 8 heads, a goes from {512, n} to {64, 8, n} and is multiplied by {1, 8, n}; a gate
        // of 0.5 for one head halves its 64 values and leaves the other heads alone.
        gate = ovra_reshape_3d(ctx0, gate, 1, H, n_tok);
        name(gate, "attn_gate_3d");
        a = ovra_mul(ctx0, ovra_reshape_3d(ctx0, a, hv, H, n_tok), gate);
        name(a, "attn_gated_3d");
        // Back to one row a token, the shape wo expects.
        a = ovra_reshape_2d(ctx0, a, hv * H, n_tok);
        name(a, "attn_gated");
    }
    a = g.build_lora_mm(l.wo, a, l.wo_s);
    name(a, "attn_proj");
    return a;
}

// Experts plus the shared expert, or the dense block.
ovra_tensor* step35_ffn(const llm_graph_context& g, const murel_layer& l, ovra_tensor* c, int il,
                        const std::string& pre) {
    const murel_hparams& hp = g.hparams;
    ovra_tensor* out = nullptr;
    // A router tensor marks an expert layer; without it the layer runs the dense matrices.
    if (l.ffn_gate_inp) {
        ovra_tensor* moe = g.build_moe_ffn(c, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps,
                                           l.ffn_exp_probs_b, g.n_expert, g.n_expert_used, LLM_FFN_SILU,
                                           hp.expert_weights_norm, hp.expert_weights_scale, hp.expert_gating_func, il);
        g.cb(moe, (pre + "ffn_moe_out").c_str(), il);
        // The shared expert sees the same input for every token, and its output is added in full,
        // without a routing weight.
        ovra_tensor* sh = g.build_ffn(c, l.ffn_up_shexp, nullptr, l.ffn_up_shexp_s, l.ffn_gate_shexp, nullptr,
                                      l.ffn_gate_shexp_s, l.ffn_down_shexp, nullptr, l.ffn_down_shexp_s, nullptr,
                                      LLM_FFN_SILU, LLM_FFN_PAR, il);
        g.cb(sh, (pre + "ffn_shared_out").c_str(), il);
        out = ovra_add(g.ctx0, moe, sh);
    } else {
        out = g.build_ffn(c, l.ffn_up, l.ffn_up_b, l.ffn_up_s, l.ffn_gate, l.ffn_gate_b, l.ffn_gate_s, l.ffn_down,
                          l.ffn_down_b, l.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
    }
    g.cb(out, (pre + "ffn_out").c_str(), il);
    return out;
}

}  // namespace

// The main graph over layers 0 to n_layer - 1; NextN blocks are not run here, only given their
// input through t_h_nextn.
struct murel_model_step35::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        murel_jz3::require_main_layers(model);
        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        ovra_tensor* inp_pos = build_inp_pos();
        llm_graph_input_attn_kv_iswa* inp_attn = build_inp_attn_kv_iswa();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        // True when the caller wants the hidden state of every token, not just of those with
        // output. The row cut then has to wait until that state has been stored.
        const bool nextn_unmasked = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;
        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            record_layer_inp(*this, inpL, il);
            cb(inpL, "attn_norm_in", il);
            ovra_tensor* x = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(x, "attn_norm", il);
            ovra_tensor* proj = step35_attention(*this, inp_attn, l, x, inp_pos, il, "");
            // Cutting before the last feed-forward saves work on rows nobody reads. Attention is
            // already done by then, so the dropped tokens still took part as context. proj and
            // inpL are cut together, as they are added next.
            if (il == n_layer - 1 && inp_out_ids && !nextn_unmasked) {
                proj = ovra_get_rows(ctx0, proj, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
            }
            ovra_tensor* ffn_inp = ovra_add(ctx0, proj, inpL);
            cb(ffn_inp, "ffn_inp", il);
            ovra_tensor* c = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(c, "ffn_norm", il);
            ovra_tensor* out = step35_ffn(*this, l, c, il, "");
            inpL = build_cvec(ovra_add(ctx0, out, ffn_inp), il);
            cb(inpL, "l_out", il);
        }
        cb(inpL, "h_nextn", -1);
        // With 32 tokens and one output this holds one row after the early cut, or all 32 when
        // nextn_unmasked is set.
        res->t_h_nextn = inpL;
        // The late cut, under the opposite condition to the one in the loop. Applying the ids
        // twice would index rows that are already gone.
        if (inp_out_ids && nextn_unmasked) inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
        ovra_tensor* cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The embedding result is the normed state, while t_h_nextn above is the state before the
        // norm.
        res->t_embd = cur;
        cur = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

// NextN block n_layer + the context's offset over the previous hidden state and the next token.
struct murel_model_step35::graph_mtp : llm_graph_context {
    // The checks come first, so that a missing tensor stops the build with a clear message before
    // any node uses it.
    explicit graph_mtp(const llm_graph_params& params) : llm_graph_context(params) {
        require(n_layer_nextn > 0, "STEP35 MTP requires n_layer_nextn > 0");
        const int32_t k = cparams.nextn_layer_offset;
        // With one NextN block the only valid offset is 0; for 45 main layers that selects layer
        // 45.
        require(k >= 0 && k < n_layer_nextn, "nextn_layer_offset out of range [0, n_layer_nextn)");
        const int il = int(n_layer) + k;
        const murel_layer& l = model.layers[size_t(il)];
        require(l.nextn.eh_proj != nullptr, "MTP block missing nextn.eh_proj");
        require(l.nextn.enorm != nullptr, "MTP block missing nextn.enorm");
        require(l.nextn.hnorm != nullptr, "MTP block missing nextn.hnorm");
        require(!ubatch.is_mixed(), "mixed token/embd ubatch is not supported here");
        // Norm and head each fall back to the main model's on their own, so a block may bring one
        // and borrow the other.
        ovra_tensor* head_norm = l.nextn.shared_head_norm ? l.nextn.shared_head_norm : model.output_norm;
        ovra_tensor* head = l.nextn.shared_head_head ? l.nextn.shared_head_head : model.output;
        // The scale follows the choice of head, not its own presence: a block with its own head
        // never gets the main head's scale, even if its own scale is null.
        ovra_tensor* head_s = l.nextn.shared_head_head ? l.nextn.shared_head_head_s : model.output_s;
        require(head != nullptr, "STEP35 MTP: missing LM head (nextn.shared_head_head or model.output)");

        ovra_tensor* h = nullptr;
        // Returns the embedding of the token and fills h with the previous hidden state, so it
        // must run before the two are joined below. The block's own embedding table is preferred
        // over the main one.
        ovra_tensor* e = build_inp_mtp(l.nextn.embed_tokens ? l.nextn.embed_tokens : model.tok_embd, n_embd, il, &h);
        ovra_tensor* inp_pos = build_inp_pos();
        llm_graph_input_attn_kv_iswa* inp_attn = build_inp_attn_kv_iswa();
        ovra_tensor* inp_out_ids = build_inp_out_ids();

        ovra_tensor* x0 = build_mtp_eh_proj(l, e, h, il);
        ovra_tensor* x = build_norm(x0, l.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(x, "mtp_attn_norm", il);
        // The residual adds x0, the joined input before its norm, as the main layers do with inpL.
        ovra_tensor* resid = ovra_add(ctx0, step35_attention(*this, inp_attn, l, x, inp_pos, il, "mtp_"), x0);
        cb(resid, "mtp_attn_residual", il);
        ovra_tensor* c = build_norm(resid, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(c, "mtp_ffn_norm", il);
        ovra_tensor* y = ovra_add(ctx0, step35_ffn(*this, l, c, il, "mtp_"), resid);
        cb(y, "mtp_post_ffn", il);
        // The cut waits until the whole block has run, so t_h_nextn and the logits both hold just
        // the output rows.
        if (inp_out_ids) y = ovra_get_rows(ctx0, y, inp_out_ids);
        cb(y, "h_nextn", -1);
        // Stored before the head norm, the same point at which the main graph stores its state.
        res->t_h_nextn = y;
        ovra_tensor* cur = build_norm(y, head_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "mtp_shared_head_norm", il);
        cur = build_lora_mm(head, cur, head_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

// The graph type of the request alone decides; any type other than MTP gets the main graph.
void murel_model_step35::build_arch_graph(const llm_graph_params& params) const {
    if (params.gtype == LLM_GRAPH_TYPE_MTP) return build_graph_with<graph_mtp>(params);
    build_graph_with<graph>(params);
}
