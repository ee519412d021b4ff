// The EAGLE-3 draft model: an encoder projecting the concatenated features of
// three target layers to one draft-width row g, and a one-layer decoder over
// a token and a g row per position that returns logits in the full
// vocabulary and its pre-norm state as the next position's g.
#include "archs-di.h"

using namespace murel_mq;

// Every refusal here happens before a tensor is created, so load_arch_tensors and both graphs can
// take the epsilon, the three layer ids, the target width and the single layer as given.
void murel_model_eagle3::load_arch_hparams(murel_model_loader& ml) {
    const char* fn = "load_arch_hparams";
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    std::vector<int32_t> extract;
    // A false return is taken as a missing key. The ids are mandatory because the encoder input is
    // built from the rows of exactly these three layers, and there is no default choice for them.
    if (!ml.get_arr_i32(LLM_KV_TARGET_LAYERS, extract, false)) {
        throw std::runtime_error("EAGLE3 model requires 'extract_layers' in OKTO metadata");
    }
    if (extract.size() != 3) throw std::runtime_error("EAGLE3 requires exactly 3 entries in 'extract_layers'");
    for (int32_t id : extract) {
        if (id < 0) refuse(*this, murel_format("extract layer %d is not a layer", id));
    }
    target_layer_ids = extract;
    MUREL_LOG_INFO("%s: EAGLE3 extract_layers = [%d, %d, %d]\n", fn, extract[0], extract[1], extract[2]);
    ml.get_key_u32(LLM_KV_TARGET_HIDDEN_SIZE, n_embd_tgt);
    MUREL_LOG_INFO("%s: EAGLE3 n_embd_tgt = %u (draft n_embd = %u)\n", fn, n_embd_tgt, hp.n_embd);
    // A zero here would give fc an input width of 0 and leave the encoder nothing to project, so
    // it is refused before the width is used. A target width of 4096 makes encoder rows of 3 *
    // 4096 = 12288 floats.
    if (n_embd_tgt == 0) refuse(*this, "the target hidden size is 0");
    // encoder rows are the three target rows side by side; decoder rows stay n_embd wide
    hp.n_embd_inp_override = 3 * n_embd_tgt;
    // Selects what the decoder adds the attention output to: the normalised g row when true, the
    // raw g row when false.
    ml.get_key_bool(LLM_KV_NORM_BEFORE_RESIDUAL, hp.norm_before_residual, false);
    if (hp.norm_before_residual) MUREL_LOG_INFO("%s: EAGLE3gnorm_before_residual = true\n", fn);
    // Read both by load_arch_tensors, which then requires the encoder norm weight, and by the
    // encoder graph, which then applies it. The two must keep testing the same flag, or the graph
    // would use a norm that was never loaded.
    ml.get_key_bool(LLM_KV_NORM_BEFORE_FC, hp.norm_before_fc, false);
    // what the decoder graph would otherwise assert
    if (hp.n_layer() != 1) refuse(*this, murel_format("the decoder has exactly one layer, not %u", hp.n_layer()));
    check_heads(*this, false);
    check_head_sizes(*this, false);
    type = 0;
}

// The d2t metadata is looked at first because its length fixes the width of the output head. A
// head or token table absent from the file stays null, which the decoder graph reads as the order
// to borrow it from the other context's model.
void murel_model_eagle3::load_arch_tensors(murel_model_loader& ml) {
    const char* fn = "load_arch_tensors";
    const murel_hparams& hp = hparams;
    const int64_t n = hp.n_embd, n_in = hp.n_embd_inp_ext();
    const int64_t hd = int64_t(hp.n_head(0)) * hp.n_embd_head_k(0);
    // Starts as the full vocabulary and shrinks to the draft vocabulary when d2t exists. With
    // 128000 tokens and a d2t of 32000 ids, the head is created as {n, 32000}.
    int64_t n_out = n_vocab(*this);
    if (const ovra_tensor* meta = ml.get_tensor_meta(tn(arch, LLM_TENSOR_D2T, nullptr).str())) {
        // the decoder scatters its logits through these ids
        if (meta->type != OVRA_TYPE_I64 || ovra_n_dims(meta) != 1) refuse(*this, "d2t must be a vector of I64 ids");
        n_out = meta->ne[0];
        d2t = create_tensor(tn(arch, LLM_TENSOR_D2T, nullptr), {n_out}, 0);
        MUREL_LOG_INFO("%s: EAGLE3 using d2t mapping (draft_vocab_size = %lld)\n", fn, (long long)n_out);
    } else {
        MUREL_LOG_INFO("%s: EAGLE3 without d2t - sharing same vocab_size with target (vocab_size = %lld)\n", fn,
                       (long long)n_out);
    }
    fc = create_tensor(tn(arch, LLM_TENSOR_FC, "weight"), {n_in, n}, 0);
    if (hp.norm_before_fc) {
        output_norm_enc = create_tensor(tn(arch, LLM_TENSOR_ENC_OUTPUT_NORM, "weight"), {n_in}, 0);
    }
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n}, 0);
    // Optional, since the decoder falls back to the other model's head. That head must still yield
    // d2t->ne[0] logits when d2t is present, which the graph asserts.
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n, n_out}, TENSOR_FLAG_OPTIONAL);
    if (const ovra_tensor* meta = ml.get_tensor_meta(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight").str())) {
        // The row count comes from the stored tensor, not from the vocabulary, so a token table of
        // another length still loads with its own shape.
        const int64_t v_tok = meta->ne[1];
        tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n, v_tok}, 0);
        MUREL_LOG_INFO("%s: EAGLE3 using its own token_embd (vocab = %lld)\n", fn, (long long)v_tok);
    }
    // More draft tokens than full ones would force repeated targets: 40000 ids cannot all differ
    // within 32000 tokens, and repeated ids would write the same logit row more than once. The
    // values themselves are checked in load_tensors.
    if (d2t && output && n_vocab(*this) < n_out) {
        refuse(*this, murel_format("d2t maps %lld draft tokens into a vocabulary of %lld", (long long)n_out,
                                   (long long)n_vocab(*this)));
    }
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n}, 0);
        // The second norm is for the g row, the first for the token embedding; the decoder
        // normalises the two halves separately before joining them.
        l.attn_norm_2 = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM_2, "weight", il), {n}, 0);
        // The input width is 2 * n because queries, keys and values are all computed from the
        // token half and the g half joined in one row. The attention output goes back to width n
        // through wo.
        create_tensor_qkv(l, il, 2 * n, hd, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {hd, n}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n}, 0);
        create_swiglu(*this, l, il, hp.n_ff(0));
        // One factor for each rotated pair of dimensions, hence half of n_rot: 128 rotated
        // dimensions need 64 factors.
        l.rope_freqs = create_tensor(tn(arch, LLM_TENSOR_ROPE_FREQS, "weight", il), {int64_t(hp.n_rot(0) / 2)},
                                     TENSOR_FLAG_OPTIONAL | (i != 0 ? TENSOR_FLAG_DUPLICATE : 0));
    }
}

// Adds a check of the d2t values to the base loading. It has to run after the base call, because
// the ids can be read only once the tensor data is in place.
bool murel_model_eagle3::load_tensors(murel_model_loader& ml) {
    if (!murel_model_base::load_tensors(ml)) return false;
    // Without a mapping, without a buffer or in no_alloc mode there are no values to read, and the
    // load still counts as successful.
    if (d2t == nullptr || d2t->buffer == nullptr || no_alloc()) return true;
    std::vector<int64_t> ids(size_t(d2t->ne[0]));
    ovra_backend_tensor_get(d2t, ids.data(), 0, ids.size() * sizeof(int64_t));
    const int64_t V = n_vocab(*this);
    for (size_t i = 0; i < ids.size(); i++) {
        // The ids become row indices in the decoder's ovra_set_rows, so each must lie in [0, V).
        // With V = 32000, id 31999 passes and 32000 is refused.
        if (ids[i] < 0 || ids[i] >= V) {
            refuse(*this, murel_format("d2t entry %zu maps to token %lld outside the vocabulary of %lld", i,
                                       (long long)ids[i], (long long)V));
        }
    }
    return true;
}

// Both graphs create an embedding input, so a batch holding only tokens would leave it without
// data. Such a batch is turned down with a reason in why, which is left untouched on success.
bool murel_model_eagle3::accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const {
    if (ubatch.embd != nullptr) return true;
    why = "EAGLE3 reads an embedding row at every position (target features to encode, g rows to decode)";
    return false;
}

// Encoder graph: optional RMS norm over the whole joined row, then the fc projection down to draft
// width. It has no attention and no positions, so each row is projected independently, and it sets
// no logits.
template <> struct murel_model_eagle3::graph<true> : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const auto& m = static_cast<const murel_model_eagle3&>(model);
        auto inp = std::make_unique<llm_graph_input_embd>();
        // Overrides the row width for this input only; the decoder's input of the same class uses
        // plain n_embd.
        inp->n_embd = hparams.n_embd_inp_ext();
        inp->embd = ovra_new_tensor_2d(ctx0, OVRA_TYPE_F32, inp->n_embd, n_tokens);
        ovra_set_input(inp->embd);
        cb(inp->embd, "inp_embd", -1);
        ovra_tensor* cur = inp->embd;
        res->add_input(std::move(inp));
        if (hparams.norm_before_fc) {
            cur = build_norm(cur, model.output_norm_enc, nullptr, LLM_NORM_RMS, -1);
            cb(cur, "enc_input_norm", -1);
        }
        cur = build_lora_mm(m.fc, cur);
        cb(cur, "fc_out", -1);
        ovra_set_output(cur);
        // The g rows go out through the same result field as the decoder's pre-norm state, so a
        // caller reads the next g from one place whichever graph ran.
        res->t_h_nextn = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

// Decoder graph: the token embedding and g are normalised, joined and attended over, the residuals
// run along g, and the result splits into the state handed on and the logits.
template <> struct murel_model_eagle3::graph<false> : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const int64_t n_embd_head = n_embd_head_v;
        OVRA_ASSERT(n_embd_head == hparams.n_embd_head_k());
        OVRA_ASSERT(n_layer == 1);
        const murel_layer& l = model.layers[0];
        const murel_model* other = nullptr;
        // The other context is needed only if a table or head is missing; a draft model that owns
        // both runs without one. Each borrowed tensor is then checked separately, as the other
        // model may lack either.
        if (!model.tok_embd || !model.output) {
            OVRA_ASSERT(cparams.ctx_other != nullptr);
            other = cparams.ctx_other_model;
        }
        ovra_tensor* tok_embd = model.tok_embd;
        if (!tok_embd) {
            if (other->tok_embd == nullptr)
                OVRA_ABORT("EAGLE3 decoder requires token embeddings (own or from target model)");
            tok_embd = other->tok_embd;
        }
        ovra_tensor* head = model.output;
        if (!head) {
            if (other->output == nullptr)
                OVRA_ABORT("EAGLE3 decoder requires an output projection (own or from target model)");
            head = other->output;
        }

        auto inp = std::make_unique<llm_graph_input_embd>();
        inp->n_embd = n_embd;
        inp->tokens = ovra_new_tensor_1d(ctx0, OVRA_TYPE_I32, n_tokens);
        ovra_set_input(inp->tokens);
        res->t_tokens = inp->tokens;
        inp->embd = ovra_new_tensor_2d(ctx0, OVRA_TYPE_F32, n_embd, n_tokens);
        ovra_set_input(inp->embd);
        ovra_tensor* g = inp->embd;
        ovra_tensor* inp_embd = ovra_get_rows(ctx0, tok_embd, inp->tokens);
        res->add_input(std::move(inp));
        cb(inp_embd, "inp_embd", -1);
        cb(g, "inp_g_embeddings", -1);

        ovra_tensor* inp_pos = build_inp_pos();
        llm_graph_input_attn_kv* inp_attn = build_inp_attn_kv();
        ovra_tensor* inp_out_ids = build_inp_out_ids();

        ovra_tensor* embd_norm = build_norm(inp_embd, l.attn_norm, nullptr, LLM_NORM_RMS, 0);
        cb(embd_norm, "embd_norm", 0);
        ovra_tensor* g_norm = build_norm(g, l.attn_norm_2, nullptr, LLM_NORM_RMS, -1);
        cb(g_norm, "g_norm", 0);
        // Joins along dimension 0, so two rows of 4096 become one of 8192, matching the 2 * n
        // input width of the attention weights. The token half comes first, and the trained
        // weights depend on that order.
        ovra_tensor* cur = ovra_concat(ctx0, embd_norm, g_norm, 0);
        cb(cur, "concat_embd", 0);

        ovra_tensor* q = build_lora_mm(l.wq, cur, l.wq_s);
        ovra_tensor* k = build_lora_mm(l.wk, cur, l.wk_s);
        ovra_tensor* v = build_lora_mm(l.wv, cur, l.wv_s);
        cb(q, "Qcur", 0);
        cb(k, "Kcur", 0);
        cb(v, "Vcur", 0);
        q = ovra_reshape_3d(ctx0, q, n_embd_head, n_head, n_tokens);
        k = ovra_reshape_3d(ctx0, k, n_embd_head, n_head_kv, n_tokens);
        v = ovra_reshape_3d(ctx0, v, n_embd_head, n_head_kv, n_tokens);
        // Only queries and keys are rotated: position then affects the attention scores but not
        // the values being mixed.
        q = build_rope(q, inp_pos, 0);
        k = build_rope(k, inp_pos, 0);
        cb(q, "Qcur_rope", 0);
        cb(k, "Kcur_rope", 0);
        // The usual scaling of the scores by head size: a head of 64 dimensions gives 1 / 8 =
        // 0.125.
        cur = build_attn(inp_attn, l.wo, nullptr, nullptr, q, k, v, nullptr, nullptr, nullptr,
                         1.0f / std::sqrt(float(n_embd_head)), 0);
        // The residual is a g row rather than the joined input, which is twice as wide as the
        // attention output and could not be added to it.
        ovra_tensor* ffn_inp = ovra_add(ctx0, cur, hparams.norm_before_residual ? g_norm : g);
        cb(ffn_inp, "ffn_inp", 0);
        cur = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, 0);
        cb(cur, "post_attn_norm", 0);
        cur = build_ffn(cur, l.ffn_up, nullptr, nullptr, l.ffn_gate, nullptr, nullptr, l.ffn_down, nullptr, nullptr,
                        nullptr, LLM_FFN_SILU, LLM_FFN_PAR, 0);
        cb(cur, "ffn_out", 0);
        ovra_tensor* prenorm = ovra_add(ctx0, cur, ffn_inp);
        cb(prenorm, "eagle3_prenorm", -1);
        // every token's state feeds the next position; the logits only where asked for
        ovra_tensor* out_rows = ovra_get_rows(ctx0, prenorm, inp_out_ids);
        // When masked, the state is cut to the same rows as the logits: 8 tokens with 2 requested
        // outputs give 2 state rows instead of 8. Readers of t_h_nextn must index it accordingly.
        res->t_h_nextn = cparams.embeddings_nextn_masked ? out_rows : prenorm;
        ovra_set_output(res->t_h_nextn);

        cur = build_norm(out_rows, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        cur = build_lora_mm(head, cur);
        if (model.d2t) {
            const int64_t n_vocab = int64_t(model.vocab.n_tokens());
            const int64_t n_draft_vocab = cur->ne[0], n_out = cur->ne[1];
            OVRA_ASSERT(model.d2t->type == OVRA_TYPE_I64);
            // Also covers a borrowed head, whose width load_arch_tensors never sees.
            OVRA_ASSERT(model.d2t->ne[0] == n_draft_vocab);
            // Each logit is treated as a row of width 1, so that ovra_set_rows can place single
            // values by token id. With 10 tokens and d2t = [5, 0, 9], the three draft logits land
            // at 5, 0 and 9, and the other seven stay at -INFINITY, which a softmax turns into
            // probability 0.
            ovra_tensor* full = ovra_new_tensor_3d(ctx0, OVRA_TYPE_F32, 1, n_vocab, n_out);
            full = ovra_fill(ctx0, full, -INFINITY);
            ovra_tensor* rows = ovra_reshape_3d(ctx0, cur, 1, n_draft_vocab, n_out);
            // A single id list with a second dimension of 1 serves all n_out outputs, because the
            // mapping does not depend on the position.
            ovra_tensor* ids = ovra_reshape_2d(ctx0, model.d2t, n_draft_vocab, 1);
            cur = ovra_set_rows(ctx0, full, rows, ids);
            cur = ovra_reshape_2d(ctx0, cur, n_vocab, n_out);
        }
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, res->t_h_nextn);
        ovra_build_forward_expand(gf, cur);
    }
};

// The default type means decoding, so the encoder pass has to be requested explicitly.
void murel_model_eagle3::build_arch_graph(const llm_graph_params& params) const {
    switch (params.gtype) {
        case LLM_GRAPH_TYPE_DEFAULT:
        case LLM_GRAPH_TYPE_DECODER: build_graph_with<graph<false>>(params); break;
        case LLM_GRAPH_TYPE_ENCODER: build_graph_with<graph<true>>(params); break;
        default: OVRA_ABORT("invalid graph type");
    }
}
