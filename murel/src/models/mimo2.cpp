// The mimo2 decoder: sliding-window and full layers by an explicit pattern,
// per-layer head counts, sinks, a value scale, experts or dense blocks by
// tensor, and NextN layers run one at a time as draft heads.
#include "archs-jz3.h"

#include "archs-mq-graph.h"
#include "models.h"

using namespace murel_mq;
using murel_jz3::require;

namespace murel_jz3 {

// Loads and builds a decoder whose layers are dense or expert blocks depending on whether a router
// tensor is present. Once the tensors are created, the check here looks for a complete set of
// feed-forward tensors in every present layer, so that a graph does not meet half a block. The
// main graph runs the first n_layer layers and keeps its hidden state from before the output norm;
// the draft graph runs one later layer on a hidden state and a token and keeps its state at the
// same point. Both go through the same attention and dense helpers, and the graph type chooses
// between them.
void check_ffn_halves(const murel_model_base& m, bool experts_need_gate, bool shexp) {
    const murel_hparams& hp = m.hparams;
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        const murel_layer& l = m.layers[i];
        // attn_norm stands for the whole block: mimo2 creates it with the block's own flags and
        // without adding the optional one.
        if (!l.attn_norm) continue;  // a block the file lacks or the loader skipped
        const auto missing = [&](const char* what) {
            refuse(m, murel_format("layer %u has a router but no %s", i, what));
        };
        // The router alone decides which set is required. Tensors of the other kind are not looked
        // at.
        if (l.ffn_gate_inp) {
            if (hp.n_expert == 0) refuse(m, murel_format("layer %u has a router but the file declares no experts", i));
            if (!l.ffn_up_exps) missing("ffn_up_exps");
            // The two flags let a caller choose what counts as complete. Mimo2 asks for the expert
            // gate and leaves the shared expert flag at its default.
            if (experts_need_gate && !l.ffn_gate_exps) missing("ffn_gate_exps");
            if (!l.ffn_down_exps) missing("ffn_down_exps");
            if (shexp && !l.ffn_up_shexp) missing("ffn_up_shexp");
            if (shexp && !l.ffn_gate_shexp) missing("ffn_gate_shexp");
            if (shexp && !l.ffn_down_shexp) missing("ffn_down_shexp");
        } else {
            // Each tensor is paired with its name so the message can say which one is absent.
            for (const auto& t : {std::make_pair(l.ffn_gate, "ffn_gate"), std::make_pair(l.ffn_up, "ffn_up"),
                                  std::make_pair(l.ffn_down, "ffn_down")}) {
                if (!t.first) refuse(m, murel_format("layer %u has no router and no %s", i, t.second));
            }
        }
    }
}

}  // namespace murel_jz3

void murel_model_mimo2::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    hp.swa_type = MUREL_SWA_TYPE_STANDARD;
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    ml.get_key_f32(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    murel_di::load_layer_flags(*this, ml, LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers, true);
    float value_scale = 0.0f;
    // A scale of 1 is not stored, as multiplying by it changes nothing. NaN compares unequal to 1,
    // so it does reach the finite check below.
    if (ml.get_key_f32(LLM_KV_ATTENTION_VALUE_SCALE, value_scale, false) && value_scale != 1.0f) {
        // a NaN or infinite scale would turn every logit into NaN
        if (!std::isfinite(value_scale)) {
            refuse(*this, murel_format("%s must be finite, got %g", ml.key_format(LLM_KV_ATTENTION_VALUE_SCALE).c_str(),
                                       double(value_scale)));
        }
        hp.f_attn_value_scale = value_scale;
    }
    type = hp.n_layer() == 48 ? size_label("310B.A15B") : 0;

    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    murel_di::require_window(*this);
    // The NextN layers attend with their own head counts too.
    for (uint32_t il = 0; il < hp.n_layer_all; il++) {
        const uint32_t h = hp.n_head(il), g = hp.n_head_kv(il);
        // The zero tests come before the modulo, which would otherwise divide by zero. 32 heads
        // over 8 KV heads make groups of 4; 30 over 8 leave 6 and are refused.
        if (h == 0 || g == 0 || h % g != 0) {
            refuse(*this, murel_format("layer %u: %u heads cannot be grouped over %u KV heads", il, h, g));
        }
    }
    if (hp.n_rot(0) > hp.n_embd_head_k(0)) {
        refuse(*this, murel_format("%u rotary dimensions exceed the head size %u", hp.n_rot(0), hp.n_embd_head_k(0)));
    }
    // An expert count of 0 is valid: such a model has dense layers throughout, and a router in it
    // is refused after loading.
    if (hp.n_expert > 0) check_experts(*this, "");
}

void murel_model_mimo2::load_arch_tensors(murel_model_loader& ml) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, V = n_vocab(*this), x = hp.n_expert;
    // Head sizes and feed-forward widths are taken from layer 0 for all layers; head counts are
    // read per layer in the loop.
    const int64_t hk = hp.n_embd_head_k(0), hv = hp.n_embd_head_v(0), n_ff = hp.n_ff(0), ff_exp = hp.n_ff_exp(0);
    const int OPT = TENSOR_FLAG_OPTIONAL;
    // A pair of flags: the first goes to the main layers, the second to the NextN layers.
    const auto flags = nextn_tensor_flags(ml, LLM_TENSOR_ATTN_NORM);
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, V}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n_embd, V}, 0);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        const bool nextn = i >= hp.n_layer();
        const int B = nextn ? flags.second : flags.first;
        const int64_t nh = hp.n_head(i);
        create_tensor_qkv(l, il, n_embd, nh * hk, hp.n_embd_k_gqa(i), hp.n_embd_v_gqa(i), B);
        // Attention output is made of values, so the input width uses hv, while the query
        // projection above uses hk.
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {nh * hv, n_embd}, B);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, B);
        // One value per head. When the file has none, the null pointer is handed on to the
        // attention builder.
        l.attn_sinks = create_tensor(tn(arch, LLM_TENSOR_ATTN_SINKS, "weight", il), {nh}, B | OPT);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, B);
        // Dense and expert tensors are both optional because a layer needs just one set. The check
        // after the loop makes sure that one of them is complete.
        l.ffn_gate = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE, "weight", il), {n_embd, n_ff}, B | OPT);
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd}, B | OPT);
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, n_ff}, B | OPT);
        l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, x}, B | OPT);
        l.ffn_gate_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_EXPS, "weight", il), {n_embd, ff_exp, x}, B | OPT);
        l.ffn_down_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), {ff_exp, n_embd, x}, B | OPT);
        l.ffn_up_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_EXPS, "weight", il), {n_embd, ff_exp, x}, B | OPT);
        l.ffn_exp_probs_b = create_tensor(tn(arch, LLM_TENSOR_EXP_PROBS_B, "bias", il), {x}, B | OPT);
        if (nextn) {
            murel_hybrid::create_nextn(*this, l, il, V, B);
            // Optional, because the draft graph can fall back to the model's output norm.
            l.layer_out_norm = create_tensor(tn(arch, LLM_TENSOR_LAYER_OUTPUT_NORM, "weight", il), {n_embd}, B | OPT);
        }
    }
    // Has to come after the loop, as it reads the tensor pointers stored in the layers.
    murel_jz3::check_ffn_halves(*this, true);
}

bool murel_model_mimo2::accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const {
    return murel_jz3::mtp_accepts_ubatch(ubatch, why);
}

namespace {

// Q, K and V of layer il (fused or separate) rotated, attention over the
// cache pair with the layer's sinks, times the value scale.
ovra_tensor* mimo2_attention(const llm_graph_context& g, llm_graph_input_attn_kv_iswa* inp, const murel_layer& l,
                             ovra_tensor* cur, ovra_tensor* pos, int il, const std::string& pre) {
    const murel_hparams& hp = g.hparams;
    const int64_t hk = hp.n_embd_head_k(0), hv = hp.n_embd_head_v(0);
    const uint32_t i = uint32_t(il);
    // Queries use the full head count, keys and values the KV head count, each taken for this
    // layer.
    llm_qkv p = g.build_qkv_ext(l, cur, hk, hp.n_head(i), hk, hp.n_head_kv(i), hv, hp.n_head_kv(i), il, true);
    p.q = g.build_rope(p.q, pos, il);
    p.k = g.build_rope(p.k, pos, il);
    g.cb(p.q, (pre + "Qcur").c_str(), il);
    g.cb(p.k, (pre + "Kcur").c_str(), il);
    g.cb(p.v, (pre + "Vcur").c_str(), il);
    // The score factor is 1 / sqrt(head size): a head size of 64 gives 0.125. The output
    // projection is handed in here, so the value scale below acts on the projected result.
    ovra_tensor* o = g.build_attn_kv_iswa(inp, l.wo, nullptr, l.wo_s, p.q, p.k, p.v, nullptr, l.attn_sinks, nullptr,
                                          1.0f / std::sqrt(float(hk)), il);
    g.cb(o, (pre + "attn_out").c_str(), il);
    // Zero means no scaling and adds no node. Scaling happens before the caller adds the residual,
    // so the residual itself keeps its size.
    if (hp.f_attn_value_scale != 0.0f) {
        o = ovra_scale(g.ctx0, o, hp.f_attn_value_scale);
        g.cb(o, (pre + "attn_out_scaled").c_str(), il);
    }
    return o;
}

// Needs gate, up and down to be present. The load check covers this for main layers without a
// router, and graph_mtp tests it again for its own layer.
ovra_tensor* mimo2_dense(const llm_graph_context& g, const murel_layer& l, ovra_tensor* cur, int il) {
    return g.build_ffn(cur, l.ffn_up, l.ffn_up_b, l.ffn_up_s, l.ffn_gate, l.ffn_gate_b, l.ffn_gate_s, l.ffn_down,
                       l.ffn_down_b, l.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
}

}  // namespace

// The constructor builds the whole graph. If output ids are given, rows are reduced to them
// exactly once, at one of three places chosen by capture and nextn_unmasked.
struct murel_model_mimo2::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        murel_jz3::require_main_layers(model);
        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        ovra_tensor* inp_pos = llm_build_inp_pos(params);
        llm_graph_input_attn_kv_iswa* inp_attn = build_inp_attn_kv_iswa();
        ovra_tensor* inp_out_ids = llm_build_inp_out_ids(params);
        const uint32_t nl = uint32_t(n_layer);
        // Entry n_layer asks for the output of the last layer. The size test guards the index:
        // with 48 layers the list needs at least 49 entries.
        const bool capture = cparams.embeddings_layer_inp.size() > nl && cparams.embeddings_layer_inp[nl];
        // True when the hidden state is wanted for every token, not just for the output rows.
        const bool nextn_unmasked = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;
        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            record_layer_inp(*this, inpL, il);
            ovra_tensor* cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            cur = mimo2_attention(*this, inp_attn, l, cur, inp_pos, il, "");
            // Attention needs every token, but the last feed-forward block needs just the output
            // rows: 512 tokens with 1 output leave it 1 row. The cut waits if the full hidden
            // state is to be captured or exported.
            if (il == n_layer - 1 && inp_out_ids && !capture && !nextn_unmasked) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                // The residual has to lose the same rows, or the addition below would not line up.
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
            }
            ovra_tensor* ffn_inp = ovra_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            if (l.ffn_gate_inp) {
                cur = build_moe_ffn(cur, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps,
                                    l.ffn_exp_probs_b, n_expert, n_expert_used, LLM_FFN_SILU, true,
                                    hparams.expert_weights_scale, LLM_EXPERT_GATING_FUNC_SIGMOID, il);
                cb(cur, "ffn_moe_out", il);
            } else {
                cur = mimo2_dense(*this, l, cur, il);
                cb(cur, "ffn_out", il);
            }
            // The control vector is applied after the residual sum, so the next layer sees its
            // effect.
            cur = build_cvec(ovra_add(ctx0, cur, ffn_inp), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        ovra_tensor* cur = inpL;
        if (capture) {
            record_layer_inp(*this, cur, n_layer);
            // The captured state has all rows, so the cut comes after recording it, and later
            // still if the NextN state must be complete too.
            if (inp_out_ids && !nextn_unmasked) cur = ovra_get_rows(ctx0, cur, inp_out_ids);
        }
        cb(cur, "h_nextn", -1);
        // Stored before the output norm. Without nextn_unmasked it already holds just the output
        // rows.
        res->t_h_nextn = cur;
        // The exported state keeps every token while norm and logits are computed for the output
        // rows.
        if (inp_out_ids && nextn_unmasked) cur = ovra_get_rows(ctx0, cur, inp_out_ids);
        cur = build_norm(cur, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        ovra_tensor* logits = build_lora_mm(model.output, cur, model.output_s);
        cb(logits, "result_output", -1);
        res->t_logits = logits;
        ovra_build_forward_expand(gf, logits);
    }
};

// NextN layer n_layer + the context's offset over the previous hidden state and the next token.
struct murel_model_mimo2::graph_mtp : llm_graph_context {
    explicit graph_mtp(const llm_graph_params& params) : llm_graph_context(params) {
        require(n_layer_nextn > 0, "MIMO2 MTP requires n_layer_nextn > 0");
        // The offset counts from the first NextN layer: with 48 main layers, offset 0 picks record
        // 48. The range must be checked before the record is read, since the index comes from the
        // context settings.
        const int32_t k = cparams.nextn_layer_offset;
        require(k >= 0 && k < n_layer_nextn, "nextn_layer_offset out of range [0, n_layer_nextn)");
        const int il = int(n_layer) + k;
        const murel_layer& l = model.layers[size_t(il)];
        // Tested here and not left to the main graph, which never reads these tensors.
        require(l.nextn.eh_proj != nullptr, "MIMO2 MTP block missing nextn.eh_proj");
        require(l.nextn.enorm != nullptr, "MIMO2 MTP block missing nextn.enorm");
        require(l.nextn.hnorm != nullptr, "MIMO2 MTP block missing nextn.hnorm");
        // This graph always runs the dense block. The loader accepts an expert block in a NextN
        // layer, so that case has to be turned away here.
        require(l.ffn_gate && l.ffn_down && l.ffn_up, "MIMO2 MTP requires dense FFN tensors");
        require(!ubatch.is_mixed(), "mixed token/embd ubatch is not supported here");
        // The layer's own head norm wins, then its output norm, then the norm of the main model.
        ovra_tensor* head_norm = l.nextn.shared_head_norm ? l.nextn.shared_head_norm
                                 : l.layer_out_norm       ? l.layer_out_norm
                                                          : model.output_norm;
        ovra_tensor* head = l.nextn.shared_head_head ? l.nextn.shared_head_head : model.output;
        // Follows the same choice as the head, so that the main model's output_s is never paired
        // with a layer's own head.
        ovra_tensor* head_s = l.nextn.shared_head_head ? l.nextn.shared_head_head_s : model.output_s;

        ovra_tensor* hs = nullptr;
        // Returns the token embedding and hands back the previous hidden state through hs. A layer
        // without its own embedding table uses the main one.
        ovra_tensor* tok = build_inp_mtp(l.nextn.embed_tokens ? l.nextn.embed_tokens : model.tok_embd, n_embd, il, &hs);
        ovra_tensor* inp_pos = llm_build_inp_pos(params);
        ovra_tensor* inp_out_ids = llm_build_inp_out_ids(params);
        llm_graph_input_attn_kv_iswa* inp_attn = build_inp_attn_kv_iswa();

        // The joined token and hidden state is also the residual that the attention output is
        // added to.
        ovra_tensor* v = build_mtp_eh_proj(l, tok, hs, il);

        ovra_tensor* cur = build_norm(v, l.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "mtp_attn_norm", il);
        cur = mimo2_attention(*this, inp_attn, l, cur, inp_pos, il, "mtp_");
        ovra_tensor* h = ovra_add(ctx0, cur, v);
        cb(h, "mtp_ffn_inp", il);
        cur = build_norm(h, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "mtp_ffn_norm", il);
        cur = mimo2_dense(*this, l, cur, il);
        cb(cur, "mtp_ffn_out", il);
        cur = ovra_add(ctx0, cur, h);
        cb(cur, "mtp_post_ffn", il);
        // Rows are cut after the whole layer here, while the main graph may cut them before its
        // last feed-forward block.
        if (inp_out_ids) cur = ovra_get_rows(ctx0, cur, inp_out_ids);
        cb(cur, "h_nextn", -1);
        // Taken before the head norm, the same point as in the main graph, so a following draft
        // step can start from it.
        res->t_h_nextn = cur;
        cur = build_norm(cur, head_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "mtp_shared_head_norm", il);
        cur = build_lora_mm(head, cur, head_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

void murel_model_mimo2::build_arch_graph(const llm_graph_params& params) const {
    // The return matters: without it the main graph would be built as well.
    if (params.gtype == LLM_GRAPH_TYPE_MTP) return build_graph_with<graph_mtp>(params);
    build_graph_with<graph>(params);
}
