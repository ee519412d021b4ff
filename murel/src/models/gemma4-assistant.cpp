// The gemma4 drafter: query-only layers attending to the target context's
// KV cache, the target's token rows and a hidden state of the target's width
// projected in, the next hidden state projected back out.
#include "gemma.h"

using namespace murel_mq;

namespace {

// The drafter's layers are its next-token records.
uint32_t n_draft_layers(const murel_hparams& hp) { return hp.n_layer_nextn; }

}  // namespace

// Reads and validates the settings that load_arch_tensors, check_target and the graph later rely
// on. A violated requirement ends in a refusal here, before tensor shapes are derived from the
// values.
void murel_model_gemma4_assistant::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    // The input width is set from the output width, so the state that post_projection emits is
    // exactly as wide as the state the graph takes in. Every Et further down comes from this
    // value.
    hp.n_embd_inp_explicit = hp.n_embd_out();
    hp.swa_type = MUREL_SWA_TYPE_STANDARD;
    hp.swa_layers.fill(0);
    ml.get_arr_u32_512(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers, true);
    hp.f_attention_scale = 1.0f;
    ml.get_key_f32(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_u32(LLM_KV_ATTENTION_KEY_LENGTH_SWA, hp.n_embd_head_k_swa);
    ml.get_key_u32(LLM_KV_ATTENTION_VALUE_LENGTH_SWA, hp.n_embd_head_v_swa);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    murel_di::require_window(*this);
    // the input projection lives with the first next-token record
    if (n_draft_layers(hp) == 0) refuse(*this, "the file has no next-token layers");
    // A head count of 0 has to be caught here: 0 % n is 0, so the grouping test in check_target
    // would let such a layer pass, and its query matrix would have no columns.
    for (uint32_t il = 0; il < n_draft_layers(hp); il++) {
        if (hp.n_head(il) == 0) refuse(*this, murel_format("layer %u has 0 heads", il));
    }
}

// Declares the query-only layers. No key or value weights are requested, which matches the null k
// and v the graph hands to attention.
void murel_model_gemma4_assistant::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    // One head size H per layer has to describe keys and values alike. check_target depends on
    // this too, since it compares the target's key and value sizes both with n_embd_head_k.
    if (hp.n_embd_head_k(0) != hp.n_embd_head_v(0)) {
        throw std::runtime_error("Gemma 4 assistant requires n_embd_head_k == n_embd_head_v");
    }
    if (hp.n_embd_head_k_swa != hp.n_embd_head_v_swa) {
        throw std::runtime_error("Gemma 4 assistant requires n_embd_head_k_swa == n_embd_head_v_swa");
    }
    // Equal widths are refused, so past this point E (the drafter's own width) and Et (the
    // target's) are different numbers and cannot be swapped in a shape unnoticed.
    if (hp.n_embd_out() == hp.n_embd) {
        throw std::runtime_error("Gemma 4 assistant requires embedding_length_out to carry the target hidden size");
    }
    // With E = 256 and Et = 1536, for example, pre_projection maps 3072 values to 256 and
    // post_projection maps 256 back to 1536.
    const int64_t E = hp.n_embd, Et = hp.n_embd_inp(), V = n_vocab(*this);
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {E, V}, 0);
    create_tied_head(*this);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {E}, 0);
    // declared so that files carrying them load
    create_tensor(tn(arch, LLM_TENSOR_MASKED_EMBD_CENTROIDS, "weight"), {1}, TENSOR_FLAG_OPTIONAL);
    create_tensor(tn(arch, LLM_TENSOR_MASKED_EMBD_ORDERING, nullptr), {1}, TENSOR_FLAG_OPTIONAL);
    post_projection = create_tensor(tn(arch, LLM_TENSOR_NEXTN_POST_PROJECTION, "weight"), {E, Et}, 0);
    // The graph takes its layer count from ext.size(), so this vector must hold one entry per
    // draft layer even where little is stored in it.
    ext.assign(n_draft_layers(hp), murel_gemma_layer());
    bool first_full = true;
    for (uint32_t i = 0; i < n_draft_layers(hp); i++) {
        murel_layer& l = layers[i];
        murel_gemma_layer& x = ext[i];
        const int il = int(i);
        const int64_t H = hp.n_embd_head_k(i), n_q = H * hp.n_head(i), n_ff = hp.n_ff(i);
        // There is a single input projection, named under layer 0. Its input is 2 * Et wide
        // because a token row and a state row, each Et wide, are joined in front of it.
        if (i == 0) {
            pre_projection = create_tensor(tn(arch, LLM_TENSOR_NEXTN_PRE_PROJECTION, "weight", 0), {2 * Et, E}, 0);
        }
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {E}, 0);
        l.wq = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q, "weight", il), {E, n_q}, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_q, E}, 0);
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {H}, 0);
        l.attn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), {E}, 0);
        x.out_scale = create_tensor(tn(arch, LLM_TENSOR_LAYER_OUTPUT_SCALE, "weight", il), {1}, 0);
        // Only full-attention layers carry frequency factors, one per rotated pair of head
        // dimensions, hence H / 2. With layers sliding, sliding, full, full, layer 2 requests the
        // tensor normally and layer 3 requests it as a duplicate.
        if (!hp.is_swa(i)) {
            l.rope_freqs = create_tensor(tn(arch, LLM_TENSOR_ROPE_FREQS, "weight", il), {H / 2},
                                         first_full ? 0 : TENSOR_FLAG_DUPLICATE);
            first_full = false;
        }
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {E}, 0);
        l.ffn_gate = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE, "weight", il), {E, n_ff}, 0);
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {E, n_ff}, 0);
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, E}, 0);
        l.ffn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_FFW_NORM, "weight", il), {E}, 0);
    }
}

// Tells whether this drafter can run on the given target: an empty string means yes, otherwise the
// text describes the first mismatch found. The order matters, as the layer loop relies on the
// earlier layer-count test.
std::string murel_model_gemma4_assistant::check_target(const murel_model& target) const {
    const murel_hparams& hp = hparams;
    const murel_hparams& th = target.hparams;
    if (target.arch != LLM_ARCH_GEMMA4) {
        return "Gemma 4 assistant: the other context's model is a " + std::string(llm_arch_name(target.arch)) +
               " model, not a gemma4 target";
    }
    // The graph joins a target token row with a state of n_embd_inp() values, so pre_projection
    // fits only if both halves have this width.
    if (th.n_embd != hp.n_embd_inp()) {
        return murel_format("Gemma 4 assistant: the target's width %u is not the assistant's input width %u",
                            th.n_embd, hp.n_embd_inp());
    }
    // the target's token rows are read by the assistant's token ids
    if (!target.tok_embd || target.tok_embd->ne[1] != int64_t(vocab.n_tokens())) {
        return murel_format("Gemma 4 assistant: the target's token table does not have the assistant's %u rows",
                            vocab.n_tokens());
    }
    // The loop below subtracts up to 2 from an unsigned layer count. With 1 layer that would wrap
    // to 4294967295 and be used as a layer index.
    if (th.n_layer() < 2) return "Gemma 4 assistant: the target has fewer than 2 layers to read";
    for (uint32_t il = 0; il < n_draft_layers(hp); il++) {
        const bool swa = hp.is_swa(il);
        // A sliding-window layer looks at the target's second-to-last layer and a full one at the
        // last, then follows kv_source to the layer that holds the cache. In a 35-layer target
        // whose last 20 layers share KV, that leads from layer 33 to 13 and from layer 34 to 14.
        const uint32_t tl = th.n_layer() - (swa ? 2 : 1);
        const uint32_t src = uint32_t(th.kv_source(tl));
        if (th.is_swa(src) != swa) {
            return murel_format("Gemma 4 assistant: layer %u is a %s layer, the target layer %u it reads is not", il,
                                swa ? "sliding-window" : "full-attention", src);
        }
        if (th.n_embd_head_k(src) != hp.n_embd_head_k(il) || th.n_embd_head_v(src) != hp.n_embd_head_k(il)) {
            return murel_format("Gemma 4 assistant: layer %u has heads of %u, the target layer %u it reads has %u/%u",
                                il, hp.n_embd_head_k(il), src, th.n_embd_head_k(src), th.n_embd_head_v(src));
        }
        // The zero test comes first because the remainder would otherwise divide by 0. 8 query
        // heads over 2 KV heads form groups of 4, while 8 over 3 are rejected.
        if (th.n_head_kv(src) == 0 || hp.n_head(il) % th.n_head_kv(src) != 0) {
            return murel_format("Gemma 4 assistant: the %u heads of layer %u do not group over the %u KV heads of "
                                "target layer %u",
                                hp.n_head(il), il, th.n_head_kv(src), src);
        }
    }
    return "";
}

// Checks what the graph takes for granted: a batch holds either tokens or embeddings, and a
// previous hidden state is available for it. On false, why holds the reason; on true it is left
// untouched.
bool murel_model_gemma4_assistant::accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const {
    if (ubatch.is_mixed()) {
        why = "mixed token/embd ubatch is not supported here";
        return false;
    }
    // The state can arrive in two ways, as row references in ubatch.data or as values in
    // embd_state. Row references take precedence and must then number exactly one per token.
    const bool rows = ubatch.data && !ubatch.data->embd_state_row.empty();
    if (rows && ubatch.data->embd_state_row.size() != size_t(ubatch.n_tokens)) {
        why = "ubatch->data && ubatch->data->embd_state_row.size() == (size_t) n_tokens";
        return false;
    }
    if (!rows && !ubatch.embd_state) {
        why = "this graph requires a state embedding, see murel_batch_ext_set_embd_state()";
        return false;
    }
    return true;
}

// The constructor builds the whole graph. All tokens stay in it up to the last layer's attention,
// after which just the rows asked for continue to the two outputs.
struct murel_model_gemma4_assistant::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const auto& m = static_cast<const murel_model_gemma4_assistant&>(model);
        const int64_t Et = hparams.n_embd_inp();
        auto inp = std::make_unique<llm_graph_input_embd_h>(Et, Et);
        // The token table and the cached keys and values belong to the other context, so the graph
        // cannot be built without one.
        OVRA_ASSERT(cparams.ctx_other != nullptr);
        const murel_model& tgt = *cparams.ctx_other_model;
        ovra_tensor* x = nullptr;
        if (ubatch.token) {
            inp->tokens = ovra_new_tensor_1d(ctx0, OVRA_TYPE_I32, n_tokens);
            ovra_set_input(inp->tokens);
            cb(inp->tokens, "inp_tokens", -1);
            res->t_tokens = inp->tokens;
            // The drafter's own tok_embd would not fit here, as its rows are E wide and the
            // concatenation below needs Et.
            x = ovra_get_rows(ctx0, tgt.tok_embd, inp->tokens);
        } else {
            inp->embd = ovra_new_tensor_2d(ctx0, OVRA_TYPE_F32, Et, n_tokens);
            ovra_set_input(inp->embd);
            cb(inp->embd, "inp_embd", -1);
            res->t_embd_inp = inp->embd;
            x = inp->embd;
        }
        ovra_tensor* h = build_inp_mtp_h(inp.get(), Et);
        cb(h, "inp_h", -1);
        res->add_input(std::move(inp));
        // The factor uses the target's width, not the drafter's: Et = 2304 gives 48. It applies to
        // token rows and supplied embeddings alike, while h enters the concatenation unscaled.
        x = ovra_scale(ctx0, x, std::sqrt(float(Et)));
        cb(x, "inp_embd_target", -1);
        // The order is part of the weight layout: the first Et inputs of pre_projection belong to
        // the token row and the last Et to the state.
        ovra_tensor* xh = ovra_concat(ctx0, x, h, 0);
        cb(xh, "inp_xh", -1);
        ovra_tensor* cur = ovra_mul_mat(ctx0, m.pre_projection, xh);
        cb(cur, "pre_proj", -1);
        llm_graph_input_attn_kv_iswa* inp_attn = build_inp_attn_kv_iswa();
        ovra_tensor* inp_pos = build_inp_pos();
        ovra_tensor* out_ids = build_inp_out_ids();
        const int L = int(m.ext.size());
        for (int il = 0; il < L; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            const uint32_t i = uint32_t(il);
            const int64_t H = hparams.n_embd_head_k(i);
            ovra_tensor* a = build_norm(cur, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(a, "attn_norm", il);
            ovra_tensor* q = ovra_reshape_3d(ctx0, build_lora_mm(l.wq, a, l.wq_s), H, hparams.n_head(i), n_tokens);
            q = build_norm(q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            cb(q, "Qcur_normed", il);
            q = build_rope(q, inp_pos, il);
            cb(q, "Qcur_pos", il);
            ovra_tensor* att = build_attn_kv_iswa(inp_attn, l.wo, nullptr, l.wo_s, q, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, hparams.f_attention_scale, il);
            // Attention output and residual must be cut with the same ids, or the addition below
            // would pair different tokens. With 8 tokens and 1 wanted, the feed-forward block and
            // both output projections handle 1 row.
            if (il == L - 1) {
                att = ovra_get_rows(ctx0, att, out_ids);
                cur = ovra_get_rows(ctx0, cur, out_ids);
            }
            ovra_tensor* h1 = build_norm(att, l.attn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(h1, "attn_post_norm", il);
            h1 = ovra_add(ctx0, h1, cur);
            cb(h1, "attn_out", il);
            ovra_tensor* f = build_norm(h1, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(f, "ffn_norm", il);
            f = build_ffn(f, l.ffn_up, nullptr, l.ffn_up_s, l.ffn_gate, nullptr, l.ffn_gate_s, l.ffn_down, nullptr,
                          l.ffn_down_s, nullptr, LLM_FFN_GELU, LLM_FFN_PAR, il);
            cb(f, "ffn_out", il);
            f = build_norm(f, l.ffn_post_norm, nullptr, LLM_NORM_RMS, -1);
            cb(f, "ffn_post_norm", il);
            // The factor multiplies the sum, so it scales the residual stream handed to the next
            // layer and not just this layer's contribution.
            cur = ovra_mul(ctx0, ovra_add(ctx0, f, h1), m.ext[i].out_scale);
            cb(cur, "out_scaled", il);
        }
        ovra_tensor* n = build_norm(cur, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(n, "result_norm", -1);
        ovra_tensor* logits = build_lora_mm(model.output, n);
        cb(logits, "result_output", -1);
        res->t_logits = logits;
        ovra_build_forward_expand(gf, logits);
        // The next state is projected from the same normalised rows as the logits, so row r of
        // both outputs belongs to the same token.
        ovra_tensor* h_out = ovra_mul_mat(ctx0, m.post_projection, n);
        cb(h_out, "h_nextn", -1);
        res->t_h_nextn = h_out;
        // The logits do not depend on h_out, so expanding them alone would leave this projection
        // out of the graph.
        ovra_build_forward_expand(gf, h_out);
    }
};

void murel_model_gemma4_assistant::build_arch_graph(const llm_graph_params& params) const {
    build_graph_with<graph>(params);
}
