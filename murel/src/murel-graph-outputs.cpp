// Inputs the context builds for pooling, temperature and encoders, and the
// closing steps: pooling, logits, dense output, backend sampling, state copies.
#include "murel-graph-context.h"

#include "murel-arch.h"
#include "murel-context.h"
#include "murel-sampler.h"

#include <mutex>

// Puts up to three sources of input rows into the graph: table rows looked up by token id, rows
// given by the caller, and a mix of both. The micro-batch picks one, which is then narrowed to
// n_embd and scaled. The inputs for the first two are created in either case, so the selection has
// both to choose from.
ovra_tensor* llm_graph_context::build_inp_embd(ovra_tensor* tok_embd, float scale) const {
    const int64_t n_embd_inp = hparams.n_embd_inp();
    auto inp = std::make_unique<llm_graph_input_embd>();
    inp->n_embd = n_embd_inp;
    const bool mixed = llm_arch_supports_mixed_batch(model.arch) && cparams.ctx_type == 0;

    inp->tokens = ovra_new_tensor_1d(ctx0, OVRA_TYPE_I32, n_tokens);
    ovra_set_input(inp->tokens);
    cb(inp->tokens, "inp_tokens", -1);
    res->t_tokens = inp->tokens;
    inp->embd = ovra_new_tensor_2d(ctx0, OVRA_TYPE_F32, n_embd_inp, n_tokens);
    ovra_set_input(inp->embd);
    cb(inp->embd, "inp_embd", -1);
    if (mixed) {
        inp->mixed_tokens = ovra_new_tensor_1d(ctx0, OVRA_TYPE_I32, ubatch.n_token_rows());
        ovra_set_input(inp->mixed_tokens);
        cb(inp->mixed_tokens, "inp_mixed_tokens", -1);
    }

    // the table rows with the table's rotation, adapter corrections and padding to the input width
    auto post = [&](ovra_tensor* rows, ovra_tensor* ids) {
        if (input_rotations) {
            auto it = model.hadamard.inverse_bindings.find(tok_embd);
            if (it != model.hadamard.inverse_bindings.end() && it->second.rotation) {
                rows = build_mm_nd(ctx0, rows, it->second.rotation);
                if (it->second.signs) rows = ovra_mul(ctx0, rows, it->second.signs);
            }
        }
        // Each adapter adds s * b * a[ids] to the looked-up rows, with the same ids as the table
        // lookup so that the correction lands on the matching rows. Adapters without a weight for
        // this table are skipped.
        if (loras) {
            for (const auto& kv : *loras) {
                murel_adapter_lora_weight* lw = kv.first->get_weight(tok_embd);
                if (lw == nullptr) continue;
                const float s = lw->get_scale(kv.first->alpha, kv.second);
                ovra_tensor* ab = ovra_mul_mat(ctx0, lw->b, ovra_get_rows(ctx0, lw->a, ids));
                rows = ovra_add(ctx0, rows, ovra_scale(ctx0, ab, s));
            }
        }
        // The candidates must agree in width: a table 1024 wide with an input width of 4096 gets
        // 3072 padded columns per row.
        if (rows->ne[0] != n_embd_inp) rows = ovra_pad(ctx0, rows, int(n_embd_inp - rows->ne[0]), 0, 0, 0);
        return rows;
    };

    // Every candidate is in the graph; only the one this micro-batch needs is computed.
    ovra_tensor* rows = ovra_get_rows(ctx0, tok_embd, inp->tokens);
    ovra_build_forward_expand_no_compute(gf, rows);
    ovra_tensor* cand[3] = {post(rows, inp->tokens), inp->embd, nullptr};
    int n_cand = 2;
    if (mixed) {
        ovra_tensor* mixed_rows = ovra_get_rows(ctx0, tok_embd, inp->mixed_tokens);
        ovra_build_forward_expand_no_compute(gf, mixed_rows);
        mixed_rows = post(mixed_rows, inp->mixed_tokens);
        inp->mixed_slots = ovra_new_tensor_1d(ctx0, OVRA_TYPE_I64, ubatch.n_token_rows());
        ovra_set_input(inp->mixed_slots);
        cb(inp->mixed_slots, "inp_mixed_slots", -1);
        inp->mixed_embd = ovra_new_tensor_2d(ctx0, OVRA_TYPE_F32, n_embd_inp, n_tokens);
        ovra_set_input(inp->mixed_embd);
        cb(inp->mixed_embd, "inp_mixed_embd", -1);
        // Token rows are written over the slots they belong to, in a copy, so that the input
        // tensor mixed_embd is not itself overwritten.
        cand[2] = ovra_set_rows(ctx0, ovra_dup(ctx0, inp->mixed_embd), mixed_rows, inp->mixed_slots);
        n_cand = 3;
    }
    // Mixed comes first, then rows without ids, then plain ids. A graph built with the mixed
    // candidate still takes 0 for a micro-batch of ids alone.
    const int sel = mixed && ubatch.is_mixed() ? 2 : ubatch.token == nullptr ? 1 : 0;
    ovra_tensor* cur = ovra_build_forward_select(gf, cand, n_cand, sel);

    // Keeps the first n_embd columns. The row stride stays that of the wide tensor, so the view is
    // not contiguous, which is why ovra_cont comes before the scaling below.
    if (n_embd_inp != n_embd) cur = ovra_view_2d(ctx0, cur, n_embd, n_tokens, cur->nb[1], 0);
    res->t_embd_inp = cur;

    float e = hparams.f_embedding_scale;
    // Without deepstack layers the model's factor is applied to every row now; otherwise it is
    // left for the per-row factors. With a factor of 2 and a scale of 3, the first case doubles
    // here and leaves inp->scale at 3, while the second makes inp->scale 6. A factor of 0 counts
    // as 1.
    if (e != 0.0f && hparams.n_deepstack_layers == 0) {
        cur = ovra_scale(ctx0, ovra_cont(ctx0, cur), e);
        e = 1.0f;
    }
    if (e == 0.0f) e = 1.0f;
    inp->scale = e * scale;
    if (inp->scale != 1.0f) {
        // caller embedding rows keep their values: the factor is set per row
        inp->scale_rows = ovra_new_tensor_2d(ctx0, OVRA_TYPE_F32, 1, n_tokens);
        ovra_set_input(inp->scale_rows);
        cb(inp->scale_rows, "inp_scale_rows", -1);
        cur = ovra_mul(ctx0, ovra_cont(ctx0, cur), inp->scale_rows);
    }

    cb(cur, "embd", -1);
    res->add_input(std::move(inp));
    ovra_build_forward_expand(gf, cur);
    return cur;
}

ovra_tensor* llm_graph_context::build_inp_pos() const { return llm_build_inp_pos(res->params); }

ovra_tensor* llm_graph_context::build_inp_out_ids() const { return llm_build_inp_out_ids(res->params); }

ovra_tensor* llm_graph_context::build_inp_attn_scale() const {
    auto inp = std::make_unique<llm_graph_input_attn_temp>(hparams.n_attn_temp_floor_scale, hparams.f_attn_temp_scale,
                                                           hparams.f_attn_temp_offset, hparams.attn_temp_log1p);
    inp->attn_scale = ovra_new_tensor_3d(ctx0, OVRA_TYPE_F32, 1, 1, n_tokens);
    ovra_set_input(inp->attn_scale);
    cb(inp->attn_scale, "inp_attn_scale", -1);
    ovra_tensor* t = inp->attn_scale;
    res->add_input(std::move(inp));
    return t;
}

ovra_tensor* llm_graph_context::build_inp_mean() const {
    auto inp = std::make_unique<llm_graph_input_mean>(cparams);
    inp->mean = ovra_new_tensor_2d(ctx0, OVRA_TYPE_F32, n_tokens, ubatch.n_seqs_unq);
    ovra_set_input(inp->mean);
    ovra_set_name(inp->mean, "mean");
    ovra_tensor* t = inp->mean;
    res->add_input(std::move(inp));
    return t;
}

ovra_tensor* llm_graph_context::build_inp_cls() const {
    auto inp = std::make_unique<llm_graph_input_cls>(cparams);
    inp->cls = ovra_new_tensor_1d(ctx0, OVRA_TYPE_I32, ubatch.n_seqs_unq);
    ovra_set_input(inp->cls);
    ovra_set_name(inp->cls, "cls");
    ovra_tensor* t = inp->cls;
    res->add_input(std::move(inp));
    return t;
}

// Without encoder output at hand, the shape falls back to the model's input width and training
// context, so that the graph can still be built.
ovra_tensor* llm_graph_context::build_inp_cross_embd() const {
    auto inp = std::make_unique<llm_graph_input_cross_embd>(cross);
    const bool has = cross && !cross->v_embd.empty();
    const int64_t w = has ? cross->n_embd : int64_t(hparams.n_embd_inp());
    const int64_t n_enc = has ? cross->n_enc : int64_t(hparams.n_ctx_train);
    inp->cross_embd = ovra_new_tensor_2d(ctx0, OVRA_TYPE_F32, w, n_enc);
    ovra_set_input(inp->cross_embd);
    ovra_set_name(inp->cross_embd, "cross_embd");
    ovra_tensor* t = inp->cross_embd;
    res->add_input(std::move(inp));
    return t;
}

ovra_tensor* llm_graph_context::build_inp_pos_bucket_enc() const {
    auto inp = std::make_unique<llm_graph_input_pos_bucket>(hparams);
    inp->pos_bucket = ovra_new_tensor_2d(ctx0, OVRA_TYPE_I32, n_tokens, n_tokens);
    ovra_set_input(inp->pos_bucket);
    ovra_set_name(inp->pos_bucket, "pos_bucket_enc");
    ovra_tensor* t = inp->pos_bucket;
    res->add_input(std::move(inp));
    return t;
}

// Unlike the encoder's square table, the first dimension counts cache cells, since a token here is
// related to cells and not only to its own batch.
ovra_tensor* llm_graph_context::build_inp_pos_bucket_dec() const {
    const auto* kctx = static_cast<const murel_kv_cache_context*>(mctx);
    OVRA_ASSERT(kctx != nullptr);
    auto inp = std::make_unique<llm_graph_input_pos_bucket_kv>(kctx);
    inp->pos_bucket = ovra_new_tensor_2d(ctx0, OVRA_TYPE_I32, kctx->get_n_kv(), n_tokens);
    ovra_set_input(inp->pos_bucket);
    ovra_set_name(inp->pos_bucket, "pos_bucket_dec");
    ovra_tensor* t = inp->pos_bucket;
    res->add_input(std::move(inp));
    return t;
}

// Turns a table of bucket numbers into additive attention biases. The lookup takes a flat index
// list, so the table is flattened and its shape restored afterwards. With 8 values per bucket and
// a 5 by 3 table there are 15 ids; the rows come out as [8, 15], become [8, 5, 3], and the permute
// makes them [5, 3, 8].
ovra_tensor* llm_graph_context::build_pos_bias(ovra_tensor* pos_bucket, ovra_tensor* attn_rel_b) const {
    ovra_tensor* flat = ovra_reshape_1d(ctx0, pos_bucket, ovra_nelements(pos_bucket));
    cb(flat, "pos_bucket_1d", -1);
    ovra_tensor* bias = ovra_get_rows(ctx0, attn_rel_b, flat);
    bias = ovra_reshape_3d(ctx0, bias, bias->ne[0], pos_bucket->ne[0], pos_bucket->ne[1]);
    bias = ovra_cont(ctx0, ovra_permute(ctx0, bias, 2, 0, 1, 3));
    cb(bias, "pos_bias", -1);
    return bias;
}

// ---- closing steps ----

void llm_graph_context::build_pooling(ovra_tensor* cls, ovra_tensor* cls_b, ovra_tensor* cls_out,
                                      ovra_tensor* cls_out_b, ovra_tensor* cls_norm) const {
    if (!cparams.embeddings) {
        // Without logits nothing else here would request the embeddings, so they are added to the
        // graph directly.
        if (res->t_logits == nullptr && res->t_embd) ovra_build_forward_expand(gf, res->t_embd);
        return;
    }
    ovra_tensor* inp = res->t_embd;
    if (inp == nullptr) OVRA_ABORT("inp != nullptr && \"missing result_norm/result_embd tensor\"");
    ovra_tensor* cur = nullptr;
    // With inp as [n_embd, n_tokens], the transpose lines the tokens up with the weight matrix,
    // and the product is [n_embd, sequences]. Weights 0.5, 0.5, 0 average the first two tokens. It
    // is a lambda because build_inp_mean() registers an input on each call, which only the mean
    // cases should do.
    auto mean_pool = [&]() { return ovra_mul_mat(ctx0, ovra_cont(ctx0, ovra_transpose(ctx0, inp)), build_inp_mean()); };
    switch (pooling_type) {
        case MUREL_POOLING_NONE: cur = inp; break;
        case MUREL_POOLING_MEAN: cur = mean_pool(); break;
        case MUREL_POOLING_CLS:
        // Both types build the same nodes; which row is picked depends on the indices put in the
        // cls input.
        case MUREL_POOLING_LAST: cur = ovra_get_rows(ctx0, inp, build_inp_cls()); break;
        case MUREL_POOLING_RANK:
            // Ranking first reduces each sequence to one row, then runs the optional head:
            // projection, bias, activation and norm if cls is given, then the output layer if
            // cls_out is.
            cur = hparams.cls_pooling_type == MUREL_POOLING_MEAN ? mean_pool() : ovra_get_rows(ctx0, inp, build_inp_cls());
            if (cls) {
                cur = ovra_mul_mat(ctx0, cls, cur);
                if (cls_b) cur = ovra_add(ctx0, cur, cls_b);
                cur = ovra_unary(ctx0, cur, static_cast<ovra_unary_op>(hparams.cls_act_type));
                if (cls_norm) {
                    cur = ovra_norm(ctx0, cur, hparams.f_norm_eps);
                    cb(cur, "norm", -1);
                    cur = ovra_mul(ctx0, cur, cls_norm);
                }
            }
            if (cls_out) {
                cur = ovra_mul_mat(ctx0, cls_out, cur);
                if (cls_out_b) cur = ovra_add(ctx0, cur, cls_out_b);
            }
            if (model.arch == LLM_ARCH_QWEN3 || model.arch == LLM_ARCH_QWEN3VL) cur = ovra_soft_max(ctx0, cur);
            break;
        default: OVRA_ABORT("unknown pooling type");
    }
    cb(cur, "result_embd_pooled", -1);
    res->t_embd_pooled = cur;
    ovra_build_forward_expand(gf, cur);
}

// With pooled embeddings the logits are dropped altogether. build_sampling() returns early on the
// null pointer, so it has to run after this for the drop to reach it.
void llm_graph_context::expand_logits() const {
    if (cparams.embeddings && pooling_type != MUREL_POOLING_NONE) res->t_logits = nullptr;
    if (res->t_logits) ovra_build_forward_expand(gf, res->t_logits);
}

// Continues from the pooled embeddings if build_pooling() has stored them, so it belongs after
// that call, and replaces them with its own result. Each of the three tensors is optional; with
// none, nothing is added.
void llm_graph_context::build_dense_out(ovra_tensor* dense_2, ovra_tensor* dense_2_b, ovra_tensor* dense_3) const {
    if (!cparams.embeddings || (!dense_2 && !dense_2_b && !dense_3)) return;
    ovra_tensor* cur = res->t_embd_pooled ? res->t_embd_pooled : res->t_embd;
    if (cur == nullptr) OVRA_ABORT("cur != nullptr && \"missing t_embd_pooled/t_embd\"");
    if (dense_2) cur = ovra_mul_mat(ctx0, dense_2, cur);
    if (dense_2_b) cur = ovra_add(ctx0, cur, dense_2_b);
    if (dense_3) cur = ovra_mul_mat(ctx0, dense_3, cur);
    cb(cur, "result_embd_pooled", -1);
    res->t_embd_pooled = cur;
    ovra_build_forward_expand(gf, cur);
}

void llm_graph_context::build_sampling() const {
    if (samplers.empty() || res->t_logits == nullptr) return;
    res->add_input(std::make_unique<llm_graph_input_sampling>(samplers));

    std::map<murel_seq_id, std::vector<int32_t>> rows_of;
    int32_t count = 0;
    for (uint32_t i = 0; i < ubatch.n_tokens; i++) {
        // count advances only on output tokens, so it is a row of the logits, not a token index.
        // Flags 0, 1, 1 with sequences 5, 5, 7 give row 0 to sequence 5 and row 1 to sequence 7.
        if (ubatch.output && ubatch.output[i]) rows_of[ubatch.seq_id[i][0]].push_back(count++);
    }
    res->t_sampled_tokens.assign(size_t(count), nullptr);
    res->t_sampled_probs.assign(size_t(count), nullptr);
    res->t_sampled_logits.assign(size_t(count), nullptr);
    res->t_sampled_candidates.assign(size_t(count), nullptr);

    // The extra row keeps row 0 addressable even when there are no outputs at all, since unused
    // slots below view it.
    ovra_tensor* logits = ovra_pad(ctx0, res->t_logits, 0, 1, 0, 0);
    for (const auto& kv : samplers) {
        murel_sampler* s = kv.second;
        if (s && s->iface && s->iface->backend_clear_inputs) s->iface->backend_clear_inputs(s);
    }
    static const std::vector<int32_t> no_rows;
    for (const auto& kv : samplers) {
        murel_sampler* s = kv.second;
        auto it = rows_of.find(kv.first);
        const std::vector<int32_t>& rows = it == rows_of.end() ? no_rows : it->second;
        // The number of slots per sampler is fixed by n_outputs_max_per_seq, so it does not depend
        // on how many outputs a sequence has. With 4 slots and one output, slot 0 is valid, while
        // slots 1 to 3 work on row 0 and are left out of the per-row lists.
        for (uint32_t c = 0; c < cparams.n_outputs_max_per_seq; c++) {
            const bool valid = c < rows.size();
            const int32_t row = valid ? rows[c] : 0;
            ovra_tensor* view = ovra_view_1d(ctx0, logits, logits->ne[0], size_t(row) * logits->nb[1]);
            ovra_format_name(view, "logits_seq_%d_%u", kv.first, c);
            murel_sampler_data data = {};
            data.logits = view;
            if (s && s->iface && s->iface->backend_apply) s->iface->backend_apply(s, ctx0, gf, &data);
            ovra_tensor* fields[4] = {data.sampled, data.probs, data.logits, data.candidates};
            std::vector<ovra_tensor*>* lists[4] = {&res->t_sampled_tokens, &res->t_sampled_probs,
                                                   &res->t_sampled_logits, &res->t_sampled_candidates};
            for (ovra_tensor* f : fields) {
                if (f) res->t_outputs_extra.push_back(f);
            }
            for (int k = 0; k < 4; k++) {
                if (!fields[k]) continue;
                if (valid) (*lists[k])[size_t(row)] = fields[k];
                ovra_tensor* pair[2] = {res->t_logits, fields[k]};
                // For an unused slot the selection falls on t_logits, leaving the sampler's result
                // unselected.
                ovra_build_forward_select(gf, pair, 2, valid ? 1 : 0);
            }
        }
    }
}

// Writes each token's hidden state to the row of h_nextn_dev named by idxs. This needs t_h_nextn
// with one row per token, hence the check on the row count. It does nothing if either tensor is
// missing.
void llm_graph_context::build_h_nextn_dev_copy() const {
    if (h_nextn_dev == nullptr || res->t_h_nextn == nullptr) return;
    ovra_tensor* src = res->t_h_nextn;
    if (!(src->ne[0] == h_nextn_dev->ne[0] && ovra_nrows(src) == n_tokens))
        OVRA_ABORT("src->ne[0] == h_nextn_dev->ne[0] && ovra_nrows(src) == n_tokens");
    auto inp = std::make_unique<llm_graph_input_batch_idxs>();
    inp->idxs = ovra_new_tensor_1d(ctx0, OVRA_TYPE_I64, n_tokens);
    ovra_set_input(inp->idxs);
    ovra_tensor* v = ovra_reshape_2d(ctx0, src, src->ne[0], n_tokens);
    ovra_build_forward_expand(gf, ovra_set_rows(ctx0, h_nextn_dev, v, inp->idxs));
    res->add_input(std::move(inp));
}
