// Core attention, attention among the tokens of one micro-batch, top-k masks.
#include "murel-graph-context.h"

#include "murel-arch.h"

#include <climits>
#include <cmath>

// Rounds the cell count up to a multiple of 256: 300 tokens give (300 + 255) / 256 * 256 = 512,
// while 256 stay 256. build_attn_no_cache reads this width back from the mask and pads K and V to
// match, so the cells past n_tokens hold no token and the mask data has to exclude them.
llm_graph_input_attn_no_cache* llm_graph_context::build_inp_attn_no_cache() const {
    auto inp = std::make_unique<llm_graph_input_attn_no_cache>(hparams, cparams);
    const ovra_type type = cparams.flash_attn ? OVRA_TYPE_F16 : OVRA_TYPE_F32;
    const int64_t n_kv = (n_tokens + 255) / 256 * 256;
    inp->self_kq_mask = ovra_new_tensor_4d(ctx0, type, n_kv, n_tokens, 1, 1);
    ovra_set_input(inp->self_kq_mask);
    cb(inp->self_kq_mask, "self_kq_mask", -1);
    // The second mask exists only for models with sliding-window layers; build_attn_no_cache uses
    // self_kq_mask for a layer whenever this one is null.
    if (hparams.swa_type != MUREL_SWA_TYPE_NONE) {
        inp->self_kq_mask_swa = ovra_new_tensor_4d(ctx0, type, n_kv, n_tokens, 1, 1);
        ovra_set_input(inp->self_kq_mask_swa);
    }
    // Ownership moves into res, so the returned pointer is borrowed and must not be deleted by the
    // caller.
    return static_cast<llm_graph_input_attn_no_cache*>(res->add_input(std::move(inp)));
}

// Expands a relative-position bias table into an ordinary additive mask with one plane per head.
// It looks up the bias of each query/cell pair through rel_pos, then adds kq_mask, so cells masked
// with -inf stay excluded whatever their bias.
ovra_tensor* llm_graph_context::dense_rel_mask(ovra_tensor* kq_mask, ovra_tensor* rel_bias, ovra_tensor* rel_pos,
                                               int64_t n_head_, int64_t n_tokens_stream, int64_t n_stream) const {
    // get_rows fetches whole rows, so the table is turned to hold one row of n_head_ values per
    // bias entry.
    ovra_tensor* table = ovra_cont(ctx0, ovra_transpose(ctx0, rel_bias));
    // a table per query row (as the fused attention takes it) is indexed query by query
    const bool per_query = table->ne[2] > 1 && table->ne[2] == rel_pos->ne[1];
    // A table shared by all queries is indexed with one flat list; the reshape below restores the
    // cell, query and stream dimensions.
    ovra_tensor* idx = per_query ? rel_pos : ovra_reshape_1d(ctx0, rel_pos, ovra_nelements(rel_pos));
    ovra_tensor* rows = ovra_get_rows(ctx0, table, idx);
    rows = ovra_reshape_4d(ctx0, rows, n_head_, rel_pos->ne[0], n_tokens_stream, n_stream);
    // Moves [head, cell, query, stream] to [cell, query, head, stream], the layout of the
    // attention scores.
    ovra_tensor* kq_b = ovra_cont(ctx0, ovra_permute(ctx0, rows, 2, 0, 1, 3));
    cb(kq_b, "kq_b", -1);
    ovra_tensor* m = kq_mask->type == OVRA_TYPE_F32 ? kq_mask : ovra_cast(ctx0, kq_mask, OVRA_TYPE_F32);
    // kq_b has to be the first operand: the mask has a single head plane and is broadcast over the
    // heads of kq_b. The sum is taken in F32 and narrowed afterwards for the fused attention.
    ovra_tensor* sum = ovra_add(ctx0, kq_b, m);
    if (cparams.flash_attn) sum = ovra_cast(ctx0, sum, OVRA_TYPE_F16);
    cb(sum, "kq_mask_rel_pos", -1);
    return sum;
}

// Takes Q, K and V as [head size, heads, tokens or cells, ...] and returns a 2D tensor with the
// heads of a token joined in dimension 0 and the tokens of all streams in dimension 1. Either one
// fused node or an explicit product, soft-max, product chain does the work. A rel_bias works on
// both paths, kv_rows only on the fused one.
ovra_tensor* llm_graph_context::build_attn_mha(ovra_tensor* q, ovra_tensor* k, ovra_tensor* v, ovra_tensor* kq_b,
                                               ovra_tensor* kq_mask, ovra_tensor* kv_rows, ovra_tensor* sinks,
                                               ovra_tensor* v_mla, int64_t n_kv_max, float kq_scale, int il,
                                               ovra_tensor* rel_bias, ovra_tensor* rel_pos) const {
    const int64_t n_stream = kv_rows ? kv_rows->ne[1] : k->ne[3];
    // a V cache stored transposed steps further between rows than between cells
    const bool v_trans = v->nb[1] > v->nb[2];
    // Splits the token dimension into streams without copying: 64 tokens over 4 streams become 16
    // tokens in each. The token count must be a multiple of n_stream. v_trans is read before the
    // permutes below because they swap the very strides it compares.
    q = ovra_view_4d(ctx0, q, q->ne[0], q->ne[1], q->ne[2] / n_stream, n_stream, q->nb[1], q->nb[2],
                     q->nb[3] / n_stream, 0);
    q = ovra_permute(ctx0, q, 0, 2, 1, 3);
    k = ovra_permute(ctx0, k, 0, 2, 1, 3);
    v = ovra_permute(ctx0, v, 0, 2, 1, 3);

    // A dense kq_b forces the explicit path, since the fused calls have no argument for it.
    const bool use_fa = cparams.flash_attn && kq_b == nullptr;
    const int64_t n_head_q = q->ne[2];
    ovra_tensor* cur = nullptr;

    if (use_fa) {
        if (v_trans) v = ovra_transpose(ctx0, v);
        if (k->type == OVRA_TYPE_F32) k = ovra_cast(ctx0, k, OVRA_TYPE_F16);
        if (v->type == OVRA_TYPE_F32) v = ovra_cast(ctx0, v, OVRA_TYPE_F16);
        const float softcap = hparams.attn_soft_cap ? hparams.f_attn_logit_softcapping : 0.0f;
        ovra_tensor* mask = kq_mask;
        cur = kv_rows ? ovra_flash_attn_ext_kv_rows(ctx0, q, k, v, mask, kv_rows, kq_scale, hparams.f_max_alibi_bias,
                                                    softcap)
                      : ovra_flash_attn_ext(ctx0, q, k, v, mask, kq_scale, hparams.f_max_alibi_bias, softcap);
        res->add_fused_op({kv_rows ? LLM_FUSED_OP_FLASH_ATTN_KV_ROWS : LLM_FUSED_OP_FLASH_ATTN, cur, il});
        ovra_flash_attn_ext_add_sinks(cur, sinks);
        // Checked before the cast to int32_t, which would otherwise silently change a larger
        // value.
        if (n_kv_max < 0 || n_kv_max > INT32_MAX) OVRA_ABORT("n_kv_max >= 0 && n_kv_max <= INT32_MAX");
        ovra_flash_attn_ext_set_n_kv_max(cur, int32_t(n_kv_max));
        ovra_set_prec(cur, OVRA_PREC_F32);
        if (rel_bias) {
            // The bias is attached first so that the device is asked about the node exactly as it
            // would run. If the device refuses, or K, Q and V work stays off a non-CPU device, the
            // bias is detached again and folded into the mask source instead. With a negative il
            // no device is known, so only offload_kqv decides.
            ovra_flash_attn_ext_set_indexed_bias(cur, rel_bias, rel_pos);
            ovra_backend_dev_t dev = il >= 0 ? model.dev_layer(il) : nullptr;
            const bool cpu_dev = dev && ovra_backend_dev_type(dev) == OVRA_BACKEND_DEVICE_TYPE_CPU;
            if ((!cparams.offload_kqv && !cpu_dev) || (dev && !ovra_backend_dev_supports_op(dev, cur))) {
                ovra_flash_attn_ext_set_indexed_bias(cur, nullptr, nullptr);
                cur->src[3] = dense_rel_mask(kq_mask, rel_bias, rel_pos, n_head_q, q->ne[1], n_stream);
            }
        }
        // Heads move to dimension 2 so that v_mla multiplies token rows head by head, as it does
        // with kqv on the explicit path; the second permute restores the order the reshape needs.
        if (v_mla) {
            cur = ovra_permute(ctx0, cur, 0, 2, 1, 3);
            cur = ovra_mul_mat(ctx0, v_mla, cur);
            cb(cur, "fattn_mla", il);
            cur = ovra_cont(ctx0, ovra_permute(ctx0, cur, 0, 2, 1, 3));
        }
        cur = ovra_reshape_2d(ctx0, cur, cur->ne[0] * cur->ne[1], cur->ne[2] * cur->ne[3]);
    } else {
        if (kv_rows) OVRA_ABORT("use_flash_attn || kv_rows == nullptr");
        if (rel_bias) kq_mask = dense_rel_mask(kq_mask, rel_bias, rel_pos, n_head_q, q->ne[1], n_stream);
        ovra_tensor* kq = ovra_mul_mat(ctx0, k, q);
        cb(kq, "kq", il);
        ovra_set_prec(kq, static_cast<ovra_prec>(15));
        if (model.arch == LLM_ARCH_GROK) {
            kq = ovra_scale(ctx0, kq, hparams.f_attn_out_scale / hparams.f_attn_logit_softcapping);
            kq = ovra_tanh(ctx0, kq);
            cb(kq, "kq_tanh", il);
            kq = ovra_scale(ctx0, kq, hparams.f_attn_logit_softcapping);
            cb(kq, "kq_scaled", il);
        }
        if (hparams.attn_soft_cap) {
            // Squashes the scores smoothly into the range -cap to cap: with a cap of 30, a score
            // of 60 becomes 30 * tanh(2), about 28.9. This must come before the mask is applied,
            // because tanh would turn a masked -inf into a finite -cap.
            kq = ovra_scale(ctx0, kq, 1.0f / hparams.f_attn_logit_softcapping);
            cb(kq, "kq_scaled_1", il);
            kq = ovra_tanh(ctx0, kq);
            cb(kq, "kq_tanh", il);
            kq = ovra_scale(ctx0, kq, hparams.f_attn_logit_softcapping);
            cb(kq, "kq_scaled_2", il);
        }
        if (kq_b) {
            // kq_b joins the raw scores before the soft-max call receives kq_scale, whereas a
            // rel_bias travels inside the mask.
            kq = ovra_add(ctx0, kq, kq_b);
            cb(kq, "kq_plus_kq_b", il);
        }
        kq = ovra_soft_max_ext(ctx0, kq, kq_mask, kq_scale, hparams.f_max_alibi_bias);
        ovra_soft_max_add_sinks(kq, sinks);
        cb(kq, "kq_soft_max", il);
        // The product below sums over dimension 0, which is the cell dimension in kq, so V needs
        // its cells there too. A V that is already stored transposed can be used directly.
        if (!v_trans) {
            v = ovra_cont(ctx0, ovra_transpose(ctx0, v));
            cb(v, "v_cont", il);
        }
        ovra_tensor* kqv = ovra_mul_mat(ctx0, v, kq);
        cb(kqv, "kqv", il);
        if (v_mla) {
            kqv = ovra_mul_mat(ctx0, v_mla, kqv);
            cb(kqv, "kqv_mla", il);
        }
        // Brings the heads of one token next to each other; the copy is needed because a permuted
        // tensor cannot simply be viewed as 2D.
        cur = ovra_permute(ctx0, kqv, 0, 2, 1, 3);
        cur = ovra_cont_2d(ctx0, cur, cur->ne[0] * cur->ne[1], cur->ne[2] * cur->ne[3]);
        if (!cparams.offload_kqv && sched && backend_cpu) ovra_backend_sched_set_tensor_backend(sched, cur, backend_cpu);
    }
    ovra_build_forward_expand(gf, cur);
    return cur;
}

ovra_tensor* llm_graph_context::build_attn_no_cache(llm_graph_input_attn_no_cache* inp, ovra_tensor* wo,
                                                    ovra_tensor* wo_b, ovra_tensor* wo_s, ovra_tensor* q_cur,
                                                    ovra_tensor* k_cur, ovra_tensor* v_cur, ovra_tensor* kq_b,
                                                    ovra_tensor* sinks, ovra_tensor* v_mla, float kq_scale,
                                                    int il) const {
    // Expanding Q, K and V here places them in the graph together, ahead of the attention nodes.
    ovra_build_forward_expand(gf, q_cur);
    ovra_build_forward_expand(gf, k_cur);
    ovra_build_forward_expand(gf, v_cur);
    ovra_tensor* mask = il >= 0 && hparams.is_swa(uint32_t(il)) && inp->self_kq_mask_swa ? inp->self_kq_mask_swa
                                                                                          : inp->self_kq_mask;
    // K and V grow along the cell dimension to the mask width, and kq_b along its own cell
    // dimension 0. With 300 tokens and a mask of 512, d is 212.
    const int d = int(mask->ne[0] - k_cur->ne[2]);
    ovra_tensor* k = ovra_pad(ctx0, k_cur, 0, 0, d, 0);
    ovra_tensor* v = ovra_pad(ctx0, v_cur, 0, 0, d, 0);
    if (kq_b) kq_b = ovra_pad(ctx0, kq_b, d, 0, 0, 0);
    ovra_tensor* cur = build_attn_mha(q_cur, k, v, kq_b, mask, nullptr, sinks, v_mla, 0, kq_scale, il);
    cb(cur, "kqv_out", il);
    if (wo) cur = build_lora_mm(wo, cur, wo_s);
    if (wo_b) cur = ovra_add(ctx0, cur, wo_b);
    return cur;
}

// Emits a single node for what build_top_k_mask otherwise assembles from several, and records it
// in res. top_k is reshaped to the query and stream dimensions of the mask, so it must hold one
// list of equal length per query.
ovra_tensor* llm_graph_context::build_top_k_mask_fused(ovra_tensor* kq_mask, ovra_tensor* top_k, int il) const {
    ovra_tensor* tk = ovra_reshape_4d(ctx0, ovra_cont(ctx0, top_k), top_k->ne[0], kq_mask->ne[1], kq_mask->ne[2],
                                      kq_mask->ne[3]);
    ovra_tensor* node = ovra_top_k_mask(ctx0, kq_mask, tk, nullptr, nullptr, nullptr);
    res->add_fused_op({LLM_FUSED_OP_TOP_K_MASK, node, il});
    return node;
}

// Keeps a cell only if top_k lists it and kq_mask allows it. For four cells, top_k {1, 3} gives
// [-inf, 0, -inf, 0]; adding a mask [0, 0, 0, -inf] leaves only cell 1 open. A repeated index just
// writes the same zero again.
ovra_tensor* llm_graph_context::build_top_k_mask(ovra_tensor* kq_mask, ovra_tensor* top_k, int il) const {
    if (cparams.fused_top_k_mask) return build_top_k_mask_fused(kq_mask, top_k, il);
    const int64_t k = top_k->ne[0];
    const int64_t n_kv = kq_mask->ne[0], n_tok = kq_mask->ne[1], n_strm = kq_mask->ne[3] * kq_mask->ne[2];
    ovra_tensor* filled = ovra_fill(ctx0, ovra_cast(ctx0, kq_mask, OVRA_TYPE_F32), -INFINITY);
    // Each cell becomes a row of one element, because set_rows replaces whole rows and single
    // cells must be addressable.
    ovra_tensor* rows = ovra_reshape_4d(ctx0, filled, 1, n_kv, n_tok, n_strm);
    ovra_tensor* idx = ovra_reshape_4d(ctx0, ovra_cont(ctx0, top_k), k, n_tok, n_strm, 1);
    ovra_tensor* zeros = ovra_fill(ctx0, ovra_new_tensor_4d(ctx0, OVRA_TYPE_F32, 1, k, n_tok, n_strm), 0.0f);
    ovra_tensor* set = ovra_set_rows(ctx0, rows, zeros, idx);
    ovra_tensor* back = ovra_reshape_4d(ctx0, set, kq_mask->ne[0], kq_mask->ne[1], kq_mask->ne[2], kq_mask->ne[3]);
    ovra_tensor* m = kq_mask->type == OVRA_TYPE_F32 ? kq_mask : ovra_cast(ctx0, kq_mask, OVRA_TYPE_F32);
    return ovra_add(ctx0, back, m);
}

// ---- attention over a KV cache ----

llm_graph_input_attn_kv* llm_graph_context::build_inp_attn_kv() const {
    // One mask is built here for all layers, so a model with sliding-window attention is turned
    // away.
    if (!(hparams.swa_type == MUREL_SWA_TYPE_NONE))
        OVRA_ABORT("hparams.swa_type == MUREL_SWA_TYPE_NONE && \"Use murel_kv_cache_iswa for SWA\"");
    // The cast does no type check and the assert catches only null, so the caller must have set
    // mctx to a plain KV cache context.
    const auto* kctx = static_cast<const murel_kv_cache_context*>(mctx);
    OVRA_ASSERT(kctx != nullptr);
    auto inp = std::make_unique<llm_graph_input_attn_kv>(hparams, cparams, kctx);
    inp->k_idxs = kctx->build_input_k_idxs(ctx0, ubatch);
    inp->v_idxs = kctx->build_input_v_idxs(ctx0, ubatch);
    inp->n_kv = kctx->get_n_kv();
    const uint32_t n_rows = kctx->get_n_kv_rows();
    // With kv_rows the mask covers just n_rows selected cells per group instead of all n_kv. It is
    // F16 regardless of flash_attn, as build_attn_mha accepts rows only on the fused path.
    if (cparams.kv_rows && n_rows > 0) {
        const int64_t groups = ubatch.n_seq_groups();
        inp->self_kq_mask.rows = ovra_new_tensor_2d(ctx0, OVRA_TYPE_I32, n_rows, groups);
        ovra_set_name(inp->self_kq_mask.rows, "attn_inp_kv_rows");
        ovra_set_input(inp->self_kq_mask.rows);
        inp->self_kq_mask.kq_mask = ovra_new_tensor_4d(ctx0, OVRA_TYPE_F16, n_rows, n_tokens / groups, 1, groups);
    } else {
        // A unified cache forms one stream; otherwise each distinct sequence gets its own, so 64
        // tokens of 4 sequences make a mask of [n_kv, 16, 1, 4].
        const int64_t groups = cparams.kv_unified ? 1 : ubatch.n_seqs_unq;
        inp->self_kq_mask.kq_mask = ovra_new_tensor_4d(ctx0, cparams.flash_attn ? OVRA_TYPE_F16 : OVRA_TYPE_F32,
                                                       inp->n_kv, n_tokens / groups, 1, groups);
    }
    ovra_set_name(inp->self_kq_mask.kq_mask, "attn_inp_kq_mask");
    ovra_set_input(inp->self_kq_mask.kq_mask);
    inp->k_rot = kctx->get_k_rot();
    inp->v_rot = kctx->get_v_rot();
    return static_cast<llm_graph_input_attn_kv*>(res->add_input(std::move(inp)));
}

// Gives null for a negative layer or one beyond the list, which build_attn takes as no rotation.
static ovra_tensor* rot_of(const std::vector<ovra_tensor*>& rots, int il) {
    return il >= 0 && size_t(il) < rots.size() ? rots[size_t(il)] : nullptr;
}

// Stores this batch's K and V in the cache, then attends over what the cache holds. Rotations and
// scales are applied before the store and undone on the output in reverse order: V is rotated then
// divided, so the result is multiplied first and rotated afterwards.
ovra_tensor* llm_graph_context::build_attn(llm_graph_input_attn_kv* inp, ovra_tensor* wo, ovra_tensor* wo_b,
                                           ovra_tensor* wo_s, ovra_tensor* q_cur, ovra_tensor* k_cur,
                                           ovra_tensor* v_cur, ovra_tensor* kq_b, ovra_tensor* sinks,
                                           ovra_tensor* v_mla, float kq_scale, int il) const {
    if (v_mla != nullptr) OVRA_ABORT("v_mla == nullptr");
    const murel_kv_cache_context* kctx = inp->mctx;
    ovra_tensor* k_rot = rot_of(inp->k_rot, il);
    ovra_tensor* v_rot = rot_of(inp->v_rot, il);
    if (k_rot) {
        // The cache holds rotated keys, so the queries need the same rotation to be comparable
        // with them.
        q_cur = build_mm_nd(ctx0, q_cur, k_rot);
        k_cur = build_mm_nd(ctx0, k_cur, k_rot);
    }
    if (v_rot) v_cur = build_mm_nd(ctx0, v_cur, v_rot);
    ovra_tensor* k_scale = kctx->get_k_scale(il);
    ovra_tensor* v_scale = kctx->get_v_scale(il);
    if (k_scale) {
        // Scaling Q up and K down by the same factor leaves their product unchanged: with a scale
        // of 4, 2 * 12 becomes 8 * 3, still 24.
        q_cur = ovra_mul(ctx0, q_cur, k_scale);
        k_cur = ovra_div(ctx0, k_cur, k_scale);
    }
    if (v_scale) v_cur = ovra_div(ctx0, v_cur, v_scale);
    ovra_build_forward_expand(gf, q_cur);
    ovra_build_forward_expand(gf, v_cur);
    ovra_build_forward_expand(gf, k_cur);
    // The copies must enter the graph before the reads from get_k and get_v are used. Those calls
    // are not handed the copy nodes, so the order of expansion is what puts this batch's cells in
    // place before attention reads them.
    ovra_build_forward_expand(gf, kctx->cpy_k(ctx0, k_cur, inp->k_idxs, il));
    ovra_build_forward_expand(gf, kctx->cpy_v(ctx0, v_cur, inp->v_idxs, il));
    ovra_tensor* k = kctx->get_k(ctx0, il);
    ovra_tensor* v = kctx->get_v(ctx0, il);
    ovra_tensor* out = build_attn_mha(q_cur, k, v, kq_b, inp->self_kq_mask.kq_mask, inp->self_kq_mask.rows, sinks,
                                      nullptr, 0, kq_scale, il);
    if (v_scale) out = ovra_mul(ctx0, out, v_scale);
    cb(out, "kqv_out", il);
    if (v_rot) out = build_mm_nd(ctx0, out, v_rot);
    if (wo) out = build_lora_mm(wo, out, wo_s);
    if (wo_b) out = ovra_add(ctx0, out, wo_b);
    return out;
}
