// The gemma3n decoder: the gemma3 layer on the active one of four streams,
// the others predicted before and corrected after it; a low-rank residual
// beside attention; per-layer token inputs; layers from 20 on reading the KV
// of layers 18 and 19; a sparse feed-forward gate in the first 10 layers.
#include "gemma.h"

using namespace murel_mq;

namespace {

// Layers 0 to 19 write their own KV. The count of such layers and the source layers are both
// derived from this one value, so they move together.
constexpr int32_t kv_shared_from = 20;

}  // namespace

void murel_model_gemma3n::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    hp.swa_type = MUREL_SWA_TYPE_STANDARD;
    // The layer kinds have to be known before the loop below, which asks is_swa for each sharing
    // layer.
    murel_di::load_swa_layers(*this, ml, 5, false);
    hp.n_layer_kv_from_start = kv_shared_from;
    // Attention scores are left unscaled; Q and K are RMS-normed in every layer before they meet.
    hp.f_attention_scale = 1.0f;
    for (uint32_t il = uint32_t(kv_shared_from); il < hp.n_layer_all; il++) {
        // A full-attention layer reads layer 20 - 1 - 0 = 19 and a sliding-window layer reads 20 -
        // 1 - 1 = 18. With 20 layers or fewer the loop does not run and nothing is shared.
        hp.kv_source_arr[il] = kv_shared_from - 1 - (hp.is_swa(il) ? 1 : 0);
    }
    ml.get_key_f32(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    // The window is a required key here, whereas gemma2 falls back to a default.
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    murel_di::require_window(*this);
    check_heads(*this, false);
    murel_gemma::require_equal_head_sizes(*this);
    // a sharing layer reads the cache of its source's kind
    for (uint32_t il = uint32_t(kv_shared_from); il < hp.n_layer_all; il++) {
        const uint32_t src = uint32_t(hp.kv_source(il));
        // The source arithmetic above takes for granted that layer 18 has a sliding window and
        // layer 19 has full attention. If the file marks layer 19 as sliding, a later
        // full-attention layer would look for its KV in the wrong cache, so the model is refused.
        if (hp.is_swa(src) != hp.is_swa(il)) {
            refuse(*this, murel_format("layer %u %s reads the KV of layer %u, which is a %s layer", il,
                                       hp.is_swa(il) ? "(sliding window)" : "(full attention)", src,
                                       hp.is_swa(src) ? "sliding-window" : "full-attention"));
        }
    }
    // the gate's spread divides by n_ff - 1
    if (hp.n_ff(0) < 2) refuse(*this, murel_format("a feed-forward width of %u is below 2", hp.n_ff(0)));
    switch (hp.n_layer()) {
        case 30: type = size_label("E2B"); break;
        case 35: type = size_label("E4B"); break;
        default: type = 0;
    }
}

void murel_model_gemma3n::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    // E is the model width, S the number of streams and P the width of the per-layer input, which
    // is held in n_altup_correct. R on the next line is the rank of the low-rank residual.
    const int64_t E = hp.n_embd, V = n_vocab(*this), L = hp.n_layer(), S = hp.n_altup, P = hp.n_altup_correct;
    const int64_t R = hp.laurel_rank, H = hp.n_embd_head_k(0), n_q = H * hp.n_head(0), n_ff = hp.n_ff(0);
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {E, V}, 0);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {E, V}, TENSOR_FLAG_OPTIONAL);
    // A file with its own output matrix keeps it; the tied head is only the fallback when that
    // tensor is missing.
    if (!output) create_tied_head(*this);
    // One E x E matrix for each stream but the first, which is the input itself: four streams need
    // three matrices in, and three more to come back out.
    altup_proj = create_tensor(tn(arch, LLM_TENSOR_ALTUP_PROJ, "weight"), {E, E, S - 1}, 0);
    altup_unembd_proj = create_tensor(tn(arch, LLM_TENSOR_ALTUP_UNEMBD_PROJ, "weight"), {E, E, S - 1}, 0);
    // One row per token holds the inputs of all layers end to end. With 30 layers and P = 256 a
    // row has 7680 values, and layer 2 owns values 512 to 767.
    per_layer_tok_embd = create_tensor(tn(arch, LLM_TENSOR_PER_LAYER_TOKEN_EMBD, "weight"), {L * P, V}, 0);
    // This projection and the norm after it serve the whole model, although their names are built
    // with block number 0.
    per_layer_model_proj = create_tensor(tn(arch, LLM_TENSOR_PER_LAYER_MODEL_PROJ, "weight", 0), {E, L * P}, 0);
    per_layer_proj_norm = create_tensor(tn(arch, LLM_TENSOR_PER_LAYER_PROJ_NORM, "weight", 0), {P}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {E}, 0);
    // Sized before the loop, because the loop and later the graph index ext by layer number.
    ext.assign(size_t(L), murel_gemma_layer());
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        murel_gemma_layer& x = ext[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {E}, 0);
        create_tensor_qkv(l, il, E, n_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_q, E}, 0);
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {H}, 0);
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {H}, 0);
        l.attn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), {E}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {E}, 0);
        l.ffn_gate = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE, "weight", il), {E, n_ff}, 0);
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {E, n_ff}, 0);
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, E}, 0);
        l.ffn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_FFW_NORM, "weight", il), {E}, 0);
        x.inp_gate = create_tensor(tn(arch, LLM_TENSOR_INP_GATE, "weight", il), {E, P}, 0);
        x.proj = create_tensor(tn(arch, LLM_TENSOR_PROJ, "weight", il), {P, E}, 0);
        x.post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_NORM, "weight", il), {E}, 0);
        x.altup_correct_coef = create_tensor(tn(arch, LLM_TENSOR_ALTUP_CORRECT_COEF, "weight", il), {S, S}, 0);
        x.altup_correct_scale = create_tensor(tn(arch, LLM_TENSOR_ALTUP_CORRECT_SCALE, "weight", il), {E}, 0);
        // Turns the S router values of a token into S * S mixing weights, 16 for four streams; the
        // correction above needs just one weight per stream.
        x.altup_predict_coef = create_tensor(tn(arch, LLM_TENSOR_ALTUP_PREDICT_COEF, "weight", il), {S, S * S}, 0);
        x.altup_router = create_tensor(tn(arch, LLM_TENSOR_ALTUP_ROUTER, "weight", il), {E, S}, 0);
        x.altup_router_norm = create_tensor(tn(arch, LLM_TENSOR_ALTUP_ROUTER_NORM, "weight", il), {E}, 0);
        // Goes from E down to R values and back up to E, so the pair costs 2 * E * R weights
        // instead of E * E.
        x.laurel_l = create_tensor(tn(arch, LLM_TENSOR_LAUREL_L, "weight", il), {E, R}, 0);
        x.laurel_r = create_tensor(tn(arch, LLM_TENSOR_LAUREL_R, "weight", il), {R, E}, 0);
        x.laurel_post_norm = create_tensor(tn(arch, LLM_TENSOR_LAUREL_POST_NORM, "weight", il), {E}, 0);
    }
}

// Carries a stack x of shape [E, T, S] through the layers. Each layer predicts all streams, runs
// attention and feed-forward on the active one alone, then spreads what it learned to all of them.
// The streams are merged into one only after the last layer.
struct murel_model_gemma3n::graph : llm_graph_context {
    const int64_t n_embd_head;
    const int64_t n_embd_altup;  // per-layer input width
    const int64_t n_altup;       // streams
    const int32_t i_altup_act;   // the active stream
    const int32_t n_layer_sparsity = 10;
    const float f_sparsity_std_mul = 1.6448533535003662f;

    // Stream k of the stacked x [E, T, S].
    ovra_tensor* stream(ovra_tensor* x, int64_t k) const {
        // The result is a view into x, not a copy, and the offset counts in bytes. An index past
        // the last stream would read beyond the tensor.
        OVRA_ASSERT(k < x->ne[2]);
        return ovra_view_2d(ctx0, x, x->ne[0], x->ne[1], x->nb[1], size_t(k) * x->nb[2]);
    }
    // Streams [first, n) of x as [E, T, n - first].
    ovra_tensor* streams(ovra_tensor* x, int64_t first) const {
        return ovra_view_3d(ctx0, x, x->ne[0], x->ne[1], x->ne[2] - first, x->nb[1], x->nb[2],
                            size_t(first) * x->nb[2]);
    }
    // x rescaled per token and stream to the L2 norm n [1, T].
    ovra_tensor* to_norm(ovra_tensor* x, ovra_tensor* n) const {
        // The sum runs over the width, giving one norm per token and stream, while n has one per
        // token and is broadcast over the streams. A row (3, 4) has norm 5; with n = 10 it becomes
        // (6, 8).
        ovra_tensor* own = ovra_sqrt(ctx0, ovra_sum_rows(ctx0, ovra_sqr(ctx0, x)));
        return ovra_div(ctx0, ovra_mul(ctx0, x, n), own);
    }
    // Gives S values between -1 and 1 per token. Each layer calls it twice with the same weights:
    // on the active stream before the prediction, and on the layer's result before the correction.
    ovra_tensor* router(const murel_gemma_layer& x, ovra_tensor* cur, int il) const {
        ovra_tensor* h = build_norm(cur, x.altup_router_norm, nullptr, LLM_NORM_RMS, il);
        h = ovra_scale(ctx0, h, 1.0f / float(n_embd));
        return ovra_tanh(ctx0, build_lora_mm(x.altup_router, h));
    }

    explicit graph(const llm_graph_params& params)
        : llm_graph_context(params),
          n_embd_head(hparams.n_embd_head_k(0)),
          n_embd_altup(hparams.n_altup_correct),
          n_altup(hparams.n_altup),
          i_altup_act(int32_t(hparams.i_altup_act)) {
        // ext and the stream projections live in the derived model, not in the base that the
        // context refers to. The cast holds because this graph is built by
        // murel_model_gemma3n::build_arch_graph.
        const auto& m = static_cast<const murel_model_gemma3n&>(model);
        const int64_t E = n_embd, P = n_embd_altup, S = n_altup, H = n_embd_head, T = n_tokens;
        ovra_tensor* inp = build_inp_embd(model.tok_embd, std::sqrt(float(E)));
        cb(inp, "inp_scaled", -1);
        ovra_tensor* inp_pos = build_inp_pos();
        llm_graph_input_attn_kv_iswa* inp_attn = build_inp_attn_kv_iswa();

        // per-layer token rows [P, L, T], or the rows of token 0 for embedding rows
        ovra_tensor* plt = nullptr;
        if (ubatch.token) {
            // The table lookup gets an input object of its own, with its own id tensor. Ownership
            // moves to res at the end of the branch, so pe must not be used after that.
            auto pe = std::make_unique<llm_graph_input_embd>();
            pe->tokens = ovra_new_tensor_1d(ctx0, OVRA_TYPE_I32, T);
            ovra_set_input(pe->tokens);
            res->t_tokens = pe->tokens;
            plt = ovra_get_rows(ctx0, model.per_layer_tok_embd, pe->tokens);
            // Splits each row into one slice of P values per layer; P has to be the first
            // dimension because a layer's values lie next to each other in the table.
            plt = ovra_reshape_3d(ctx0, plt, P, n_layer, T);
            plt = ovra_scale(ctx0, plt, std::sqrt(float(P)));
            cb(plt, "inp_per_layer_selected", -1);
            res->add_input(std::move(pe));
        } else {
            // Embedding rows have no token id, so the first P * n_layer values of the table, the
            // row of token 0, stand in. A view keeps the table's stored type, hence the cast
            // before any arithmetic.
            ovra_tensor* row = ovra_view_1d(ctx0, model.per_layer_tok_embd, P * n_layer, 0);
            plt = ovra_scale(ctx0, ovra_cast(ctx0, row, OVRA_TYPE_F32), std::sqrt(float(P)));
            // The last dimension of 1 lets this single row be broadcast over all T rows in the
            // addition below.
            plt = ovra_reshape_3d(ctx0, plt, P, n_layer, 1);
            cb(plt, "inp_per_layer_multimodal", -1);
        }
        ovra_build_forward_expand(gf, plt);
        ovra_tensor* pl = murel_gemma::per_layer_proj(*this, inp, P, 1.0f / std::sqrt(float(E)));
        cb(pl, "per_layer_proj", -1);
        // plt has to be the second operand, since it may hold one row for all tokens and the
        // second operand is the one that is broadcast. The factor 1 / sqrt(2) keeps the spread of
        // a sum of two independent terms of equal spread.
        pl = ovra_scale(ctx0, ovra_add(ctx0, pl, plt), 1.0f / std::sqrt(2.0f));
        cb(pl, "inp_per_layer", -1);
        // With the layer as the outermost dimension, each layer can take its [P, T] slab as a
        // plain view at il * nb[2]. The copy makes the permuted data contiguous for that.
        pl = ovra_cont(ctx0, ovra_permute(ctx0, pl, 0, 2, 1, 3));  // [P, T, L]

        // stream 0 is the input, the others its projections at its norm
        ovra_tensor* n_in = ovra_sqrt(ctx0, ovra_sum_rows(ctx0, ovra_sqr(ctx0, inp)));
        // The input is repeated S - 1 times so that each copy meets its own matrix in the batched
        // product. The results are then brought to the norm of the input, token by token.
        ovra_tensor* z = ovra_mul_mat(ctx0, m.altup_proj, ovra_repeat_4d(ctx0, inp, E, T, S - 1, 1));
        z = to_norm(z, n_in);
        ovra_tensor* x = ovra_concat(ctx0, ovra_reshape_3d(ctx0, inp, E, T, 1), z, 2);
        cb(x, "inp_stacked", -1);

        const float inv_sqrt2 = 1.0f / std::sqrt(2.0f);
        for (int il = 0; il < int(n_layer); il++) {
            const murel_layer& l = model.layers[size_t(il)];
            const murel_gemma_layer& xl = m.ext[size_t(il)];
            const uint32_t i = uint32_t(il);
            // prediction: every stream plus its input-dependent mix of all streams
            ovra_tensor* mdl = router(xl, stream(x, i_altup_act), il);
            cb(mdl, "modalities", il);
            // S router values per token become S * S weights, reshaped below to one S x S matrix
            // per token.
            ovra_tensor* coefs = build_lora_mm(xl.altup_predict_coef, mdl);
            cb(coefs, "all_coefs", il);
            coefs = ovra_reshape_3d(ctx0, coefs, S, S, T);
            // mul_mat sums over the first dimension, so the streams are moved there. Each token's
            // matrix then combines its S stream values at every position of the width.
            ovra_tensor* xp = ovra_cont(ctx0, ovra_permute(ctx0, x, 1, 2, 0, 3));  // [S, E, T]
            ovra_tensor* mix = ovra_mul_mat(ctx0, xp, coefs);                       // [E, S, T]
            // The mix is turned back to [E, T, S] and added to x, so all-zero weights leave the
            // streams as they were. With weights (0.5, 0, 0, 0) for stream 2, its prediction is x2
            // + 0.5 * x0.
            ovra_tensor* pred = ovra_add(ctx0, x, ovra_cont(ctx0, ovra_permute(ctx0, mix, 0, 2, 1, 3)));
            cb(pred, "predictions", il);
            // This prediction is both the residual input of attention and the reference that the
            // innovation is measured against further down.
            ovra_tensor* act = stream(pred, i_altup_act);
            cb(act, "active_prediction", il);
            ovra_tensor* cur = build_norm(act, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);

            // The low-rank branch starts from the same normed input as attention and adds that
            // input back, so lr already contains its own residual.
            ovra_tensor* lr = build_lora_mm(xl.laurel_r, build_lora_mm(xl.laurel_l, cur));
            lr = ovra_add(ctx0, build_norm(lr, xl.laurel_post_norm, nullptr, LLM_NORM_RMS, il), cur);
            cb(lr, "laurel_out", il);

            ovra_tensor* att = nullptr;
            // Layers with their own KV compute Q, K and V here. Layers 18 and 19 come before every
            // sharing layer in the loop, so the KV to be shared has been built by then.
            if (hparams.has_own_kv(i)) {
                llm_qkv p = build_qkv(l, cur, H, hparams.n_head(i), hparams.n_head_kv(i), il);
                p.q = build_norm(p.q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
                p.k = build_norm(p.k, l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
                // V is normed without a learned weight, which is why the loader has no tensor for
                // it. It also gets no rotation, since positions matter only to the scores.
                p.v = ovra_rms_norm(ctx0, p.v, norm_rms_eps);
                cb(p.q, "Qcur_normed", il);
                cb(p.k, "Kcur_normed", il);
                cb(p.v, "Vcur_normed", il);
                p.q = build_rope(p.q, inp_pos, il);
                p.k = build_rope(p.k, inp_pos, il);
                cb(p.q, "Qcur_pos", il);
                cb(p.k, "Kcur_pos", il);
                att = build_attn_kv_iswa(inp_attn, l.wo, nullptr, l.wo_s, p.q, p.k, p.v, nullptr, nullptr, nullptr,
                                         hparams.f_attention_scale, il);
            } else {
                const int64_t nq = H * hparams.n_head(i);
                ovra_tensor* q = nullptr;
                // A sharing layer needs just Q. In a fused projection Q is the first nq values of
                // each row; the view skips over the rest, so it is copied to become contiguous
                // before the reshape.
                if (l.wqkv) {
                    ovra_tensor* qkv = build_lora_mm(l.wqkv, cur, l.wqkv_s);
                    q = ovra_cont(ctx0, ovra_view_2d(ctx0, qkv, nq, T, qkv->nb[1], 0));
                } else {
                    q = build_lora_mm(l.wq, cur, l.wq_s);
                }
                cb(q, "Qcur", il);
                q = ovra_reshape_3d(ctx0, q, H, hparams.n_head(i), T);
                // The norm weight has H values, one head's width, so the split into heads has to
                // come first.
                q = build_norm(q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
                cb(q, "Qcur_normed", il);
                q = build_rope(q, inp_pos, il);
                cb(q, "Qcur_pos", il);
                // K and V are null, which makes attention read them from the cache of the source
                // layer set in kv_source_arr.
                att = build_attn_kv_iswa(inp_attn, l.wo, nullptr, l.wo_s, q, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, hparams.f_attention_scale, il);
            }
            cur = build_norm(att, l.attn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_post_norm", il);
            cur = ovra_add(ctx0, cur, act);
            cb(cur, "attn_gated", il);
            // Two branches that each carry a residual are added here, attention plus act and the
            // low-rank output, so the sum is scaled down by sqrt(2).
            cur = ovra_scale(ctx0, ovra_add(ctx0, cur, lr), inv_sqrt2);
            cb(cur, "attn_laurel", il);

            ovra_tensor* h = build_norm(cur, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(h, "ffn_norm", il);
            ovra_tensor* up = build_lora_mm(l.ffn_up, h, l.ffn_up_s);
            ovra_tensor* g = build_lora_mm(l.ffn_gate, h, l.ffn_gate_s);
            if (il < n_layer_sparsity) {
                // keep only what lies above mean + 1.645 spread of the token's gate values
                const int64_t n_ff = g->ne[0];
                // Mean, spread and cut are taken per token over its n_ff gate values. With mean 1
                // and spread 2 the cut is 1 + 1.645 * 2 = 4.29: a gate of 5 passes on 0.71 and a
                // gate of 4 becomes 0.
                ovra_tensor* mean = ovra_mean(ctx0, g);
                ovra_tensor* dev = ovra_sub(ctx0, g, mean);
                ovra_tensor* var = ovra_scale(ctx0, ovra_sum_rows(ctx0, ovra_sqr(ctx0, dev)), 1.0f / float(n_ff - 1));
                ovra_tensor* cut = ovra_add(ctx0, mean, ovra_scale(ctx0, ovra_sqrt(ctx0, var), f_sparsity_std_mul));
                g = ovra_relu(ctx0, ovra_sub(ctx0, g, cut));
            }
            // GELU of 0 is 0, so a gate cut to 0 above silences its hidden unit completely.
            // Cutting after GELU would measure mean and spread on other values.
            ovra_tensor* f = build_lora_mm(l.ffn_down, ovra_mul(ctx0, up, ovra_gelu(ctx0, g)), l.ffn_down_s);
            cb(f, "ffn_out", il);
            f = build_norm(f, l.ffn_post_norm, nullptr, LLM_NORM_RMS, -1);
            cb(f, "ffn_post_norm", il);
            ovra_tensor* y = ovra_add(ctx0, f, cur);
            cb(y, "attn_ffw_laurel_gated", il);

            // correction: every stream moves by its coefficient times the active stream's innovation
            mdl = router(xl, y, il);
            cb(mdl, "modalities", il);
            // The innovation is what attention and feed-forward added beyond the prediction for
            // the active stream.
            ovra_tensor* innov = ovra_sub(ctx0, y, act);
            cb(innov, "innovation", il);
            // Adding 1 makes a raw coefficient of 0 mean the full innovation; a raw value of -0.25
            // lets through 0.75 of it.
            ovra_tensor* d = ovra_scale_bias(ctx0, build_lora_mm(xl.altup_correct_coef, mdl), 1.0f, 1.0f);
            cb(d, "all_coefs", il);
            // Turned from [S, T] to [1, T, S], so that one coefficient per token and stream is
            // broadcast over the width.
            d = ovra_reshape_3d(ctx0, ovra_cont(ctx0, ovra_transpose(ctx0, d)), 1, T, S);
            ovra_tensor* corr = ovra_add(ctx0, pred, ovra_mul(ctx0, ovra_repeat(ctx0, innov, pred), d));
            cb(corr, "corrected", il);

            // Layer il's slab of the per-layer inputs, contiguous thanks to the permutation done
            // before the loop.
            ovra_tensor* s = ovra_view_2d(ctx0, pl, P, T, pl->nb[1], size_t(il) * pl->nb[2]);
            ovra_tensor* gin = ovra_mul(ctx0, stream(corr, i_altup_act), xl.altup_correct_scale);
            ovra_tensor* o = murel_gemma::per_layer_branch(*this, xl, gin, s, il, "first_prediction_out");
            // The per-layer branch is computed once from the active stream and broadcast onto
            // streams 1 and up; stream 0 goes on without it.
            ovra_tensor* rest = ovra_add(ctx0, streams(corr, 1), o);
            // Stream 0 goes back in front, so x has the shape and stream order that the next
            // layer's views expect.
            x = ovra_concat(ctx0, ovra_reshape_3d(ctx0, ovra_cont(ctx0, stream(corr, 0)), E, T, 1), rest, 2);
            x = build_cvec(x, il);
            cb(x, "l_out", il);
        }

        // the streams merged back: the extra ones unprojected at the active stream's norm
        ovra_tensor* n_t = ovra_sqrt(ctx0, ovra_sum_rows(ctx0, ovra_sqr(ctx0, stream(x, i_altup_act))));
        // Each extra stream goes through its own matrix and is then set to the active stream's
        // norm, so no stream outweighs the others in the average because of its length.
        ovra_tensor* u = ovra_mul_mat(ctx0, m.altup_unembd_proj, ovra_cont(ctx0, streams(x, 1)));
        u = to_norm(u, n_t);
        cb(u, "altup_unembd", -1);
        ovra_tensor* merged = stream(x, 0);
        for (int64_t k = 0; k < S - 1; k++) merged = ovra_add(ctx0, merged, stream(u, k));
        // Stream 0 plus S - 1 extra streams make S terms, so this is their plain average.
        merged = ovra_scale(ctx0, merged, 1.0f / float(S));
        cb(merged, "unembd_merged", -1);
        // Rows without outputs are dropped only here. All T rows stay in the stack through every
        // layer, which keeps the per-token coefficients and per-layer inputs lined up with it.
        merged = ovra_get_rows(ctx0, merged, build_inp_out_ids());

        ovra_tensor* cur = build_norm(merged, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        cur = build_lora_mm(model.output, cur);
        cur = murel_gemma::soft_cap(ctx0, cur, hparams.f_final_logit_softcapping);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

void murel_model_gemma3n::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
