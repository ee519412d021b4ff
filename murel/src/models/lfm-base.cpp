/*
 * Holds the short-convolution and feed-forward steps that the decoder graphs share, with the
 * loading of their hyperparameters. The gated convolution projects each row into three equal
 * parts, multiplies the first by the third, convolves that product over time and gates the result
 * with the second. One form continues from state kept in recurrent memory, which it reads before
 * convolving and stores again. The stateless form works within the micro-batch and relies on masks
 * computed from sequence ids and positions to keep sequences apart.
 */
#include "lfm-base.h"

#include "murel-memory-recurrent.h"

#include <vector>

void murel_lfm::load_shortconv_hparams(murel_model_base& m, murel_model_loader& ml) {
    murel_hparams& hp = m.hparams;
    ml.get_key_u32(LLM_KV_SHORTCONV_L_CACHE, hp.n_shortconv_l_cache);
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    murel_mq::require_eps(m, hp.f_norm_rms_eps, "the RMS norm epsilon");
    // The stored state has l_cache - 1 columns, so a kernel of length 1 would leave nothing to
    // store; build_shortconv_block asserts the same bound.
    if (hp.n_shortconv_l_cache <= 1) {
        murel_mq::refuse(m, murel_format("hparams.n_shortconv_l_cache > 1 does not hold (l_cache %u)",
                                         hp.n_shortconv_l_cache));
    }
    // The KV head counts must already be loaded at this point, since they alone decide which
    // layers are convolutions.
    for (uint32_t il = 0; il < hp.n_layer(); il++) hp.recurrent_layer_arr[il] = hp.n_head_kv(il) == 0 ? 1 : 0;
}

// A mixed micro-batch has a type for each row. Otherwise the rows are all of one kind, i plays no
// part and a null token array means embeddings.
bool murel_ubatch_is_media(const murel_ubatch& ub, uint32_t i) {
    return ub.is_mixed() ? ub.type[i] != 0 : ub.token == nullptr;
}

void llm_graph_input_conv_mask::set_input(const murel_ubatch* ubatch) {
    const murel_ubatch& ub = *ubatch;
    const int64_t n = ub.n_tokens;
    // run[i]: how many rows directly before row i continue its sequence without a gap
    std::vector<int64_t> run(size_t(n), 0);
    std::vector<float> next(size_t(n), 0.0f);
    for (int64_t i = 0; i + 1 < n; i++) {
        // Rows continue each other only when their first sequence ids match and the position grows
        // by exactly one. Sequence 0 at positions 5, 6, 7 followed by sequence 1 at position 0
        // gives run = 0, 1, 2, 0 and next = 1, 1, 0, 0.
        const bool cont = ub.seq_id[i][0] == ub.seq_id[i + 1][0] && ub.pos[i] + 1 == ub.pos[i + 1];
        if (cont) run[size_t(i + 1)] = run[size_t(i)] + 1;
        const bool media_to_text =
            murel_ubatch_is_media(ub, uint32_t(i)) && !murel_ubatch_is_media(ub, uint32_t(i + 1));
        // media_aware cuts only the look to the right. A text row after a media row still counts
        // that media row as its left neighbour, because run ignores the row kind.
        next[size_t(i)] = cont && !(media_aware && media_to_text) ? 1.0f : 0.0f;
    }
    std::vector<float> back(size_t(n * n_back), 0.0f);
    for (int64_t d = 1; d <= n_back; d++) {
        // Column d - 1 is filled whole before the next one. For run = 0, 1, 2, 0 the column for d
        // = 2 is 0, 0, 1, 0.
        for (int64_t i = 0; i < n; i++) back[size_t((d - 1) * n + i)] = run[size_t(i)] >= d ? 1.0f : 0.0f;
    }
    // A mask that is null or has no buffer is skipped, so a graph may use just one of the two.
    if (back_mask && back_mask->buffer) ovra_backend_tensor_set(back_mask, back.data(), 0, back.size() * sizeof(float));
    if (next_mask && next_mask->buffer) ovra_backend_tensor_set(next_mask, next.data(), 0, next.size() * sizeof(float));
}

ovra_tensor* llm_build_lfm_base::build_shortconv_block(const murel_memory_recurrent_context* mctx,
                                                       llm_graph_input_rs* inp, ovra_tensor* cur, int il) const {
    const murel_layer& l = model.layers[size_t(il)];
    const int64_t n_seqs = ubatch.n_seqs, n_seq_tokens = ubatch.n_seq_tokens;
    OVRA_ASSERT(n_seqs != 0);
    // The reshape to [3w, n_seq_tokens, n_seqs] below is valid only when every sequence brings the
    // same number of tokens.
    OVRA_ASSERT(ubatch.equal_seqs());
    OVRA_ASSERT(int64_t(ubatch.n_tokens) == n_seq_tokens * n_seqs);
    const int64_t L = hparams.n_shortconv_l_cache;
    OVRA_ASSERT(L > 1);

    ovra_tensor* bcx = build_lora_mm(l.shortconv_in_proj, cur);
    cb(bcx, "model.layers.{}.conv.in_proj", il);
    bcx = ovra_reshape_3d(ctx0, bcx, bcx->ne[0], n_seq_tokens, n_seqs);
    OVRA_ASSERT(bcx->ne[0] % 3 == 0);
    const int64_t w = bcx->ne[0] / 3;
    const size_t es = ovra_element_size(bcx);
    auto part = [&](int64_t k) {
        return ovra_view_3d(ctx0, bcx, w, n_seq_tokens, n_seqs, bcx->nb[1], bcx->nb[2], size_t(k * w) * es);
    };
    ovra_tensor* B = part(0);
    ovra_tensor* C = part(1);
    ovra_tensor* x = part(2);
    // The transpose puts time in dimension 0, where the stored state is joined and the kernel
    // runs.
    ovra_tensor* bx = ovra_transpose(ctx0, ovra_mul(ctx0, B, x));  // [n_seq_tokens, w, n_seqs]

    ovra_tensor* r_l = mctx->get_r_l(il);
    ovra_tensor* state = build_rs(inp, r_l, int32_t(hparams.n_embd_r()), int32_t(n_seqs));
    // This fits only if n_embd_r equals (L - 1) * w, the size of one sequence's state.
    state = ovra_reshape_3d(ctx0, state, L - 1, w, n_seqs);
    ovra_tensor* xs = nullptr;
    if (cparams.causal_attn) {
        // Older columns go first, so each new token finds its L - 1 predecessors. With L = 4 and
        // one token, xs has 4 columns and the convolution yields one.
        xs = ovra_concat(ctx0, state, bx, 0);
    } else {
        // The centred form needs t columns on either side. With L = 3, t is 1: the newest state
        // column goes on the left, one zero column on the right, and T tokens give T + 2 columns
        // and T outputs.
        const int64_t t = (L - 1) / 2;
        ovra_tensor* tail = ovra_view_3d(ctx0, state, t, w, n_seqs, state->nb[1], state->nb[2],
                                         size_t(L - 1 - t) * ovra_element_size(state));
        xs = ovra_concat(ctx0, ovra_cont(ctx0, tail), bx, 0);
        xs = ovra_pad(ctx0, xs, int(t), 0, 0, 0);
    }
    OVRA_ASSERT(xs->ne[0] > L - 1);
    build_rs_store(inp, r_l, xs, L - 1, 0);

    ovra_tensor* conv = ovra_ssm_conv(ctx0, xs, l.shortconv_conv);
    cb(conv, "model.layers.{}.conv.conv", il);
    // The convolution output has the channel dimension first again, as C does, so no transpose
    // back is needed.
    ovra_tensor* y = ovra_mul(ctx0, conv, C);
    y = ovra_reshape_2d(ctx0, y, w, n_seq_tokens * n_seqs);
    ovra_tensor* out = build_lora_mm(l.shortconv_out_proj, y);
    cb(out, "model.layers.{}.conv.out_proj", il);
    return out;
}

ovra_tensor* llm_build_lfm_base::build_shortconv_block_stateless(ovra_tensor* cur, ovra_tensor* back_mask,
                                                                 int il) const {
    const murel_layer& l = model.layers[size_t(il)];
    const int64_t L = hparams.n_shortconv_l_cache, T = cur->ne[1];
    ovra_tensor* p = build_lora_mm(l.shortconv_in_proj, cur);
    cb(p, "model.layers.{}.conv.in_proj", il);
    const int64_t w = p->ne[0] / 3;
    const size_t es = ovra_element_size(p);
    auto part = [&](int64_t k) { return ovra_view_2d(ctx0, p, w, T, p->nb[1], size_t(k * w) * es); };
    ovra_tensor* C = part(1);
    ovra_tensor* bx = ovra_mul(ctx0, part(0), part(2));  // [w, T]

    // Tap L - 1 - d reads the row d before; rows of another sequence (or
    // before its start) are masked to zero.
    ovra_tensor* taps = ovra_cont(ctx0, ovra_transpose(ctx0, l.shortconv_conv));  // [w, L]
    auto tap = [&](int64_t j) { return ovra_view_1d(ctx0, taps, w, size_t(j) * taps->nb[1]); };
    // The last tap belongs to the current row, which needs no mask.
    ovra_tensor* conv = ovra_mul(ctx0, bx, tap(L - 1));
    // Distances of T or more are left out, as no row of the batch lies that far back and the view
    // of T - d rows would be empty.
    for (int64_t d = 1; d < L && d < T; d++) {
        // Dropping the last d rows and adding d zero rows in front moves row i - d to row i. With
        // T = 4 and d = 1 the rows become 0, b0, b1, b2.
        ovra_tensor* shifted = ovra_pad_ext(ctx0, ovra_view_2d(ctx0, bx, w, T - d, bx->nb[1], 0), 0, 0, int(d), 0, 0,
                                            0, 0, 0);
        // One mask column is viewed as [1, T], so each row's single value applies to all w
        // channels.
        ovra_tensor* m = ovra_view_2d(ctx0, back_mask, 1, T, back_mask->nb[0], size_t(d - 1) * back_mask->nb[1]);
        conv = ovra_add(ctx0, conv, ovra_mul(ctx0, ovra_mul(ctx0, shifted, tap(L - 1 - d)), m));
    }
    cb(conv, "model.layers.{}.conv.conv", il);
    ovra_tensor* out = build_lora_mm(l.shortconv_out_proj, ovra_mul(ctx0, conv, C));
    cb(out, "model.layers.{}.conv.out_proj", il);
    return out;
}

ovra_tensor* llm_build_lfm_base::build_dense_ffn(ovra_tensor* cur, int il) const {
    const murel_layer& l = model.layers[size_t(il)];
    // The call below passes null for the biases, so a layer that had one would lose its effect
    // without these checks.
    OVRA_ASSERT(!l.ffn_up_b);
    OVRA_ASSERT(!l.ffn_gate_b);
    OVRA_ASSERT(!l.ffn_down_b);
    return build_ffn(cur, l.ffn_up, nullptr, l.ffn_up_s, l.ffn_gate, nullptr, l.ffn_gate_s, l.ffn_down, nullptr,
                     l.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
}

ovra_tensor* llm_build_lfm_base::build_moe_ffn(ovra_tensor* cur, int il) const {
    const murel_layer& l = model.layers[size_t(il)];
    // The qualified name is needed because this method hides the base class's function of the same
    // name.
    return llm_graph_context::build_moe_ffn(cur, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps,
                                            l.ffn_exp_probs_b, hparams.n_expert, hparams.n_expert_used(uint32_t(il)),
                                            LLM_FFN_SILU, true, hparams.expert_weights_scale,
                                            hparams.expert_gating_func, il);
}
