/*
 * Builds the graph part that limits attention to the cells of the best-scoring pools.
 * build_inp_kpool sizes the input tensors and registers them, and set_input fills them for each
 * micro-batch, or again when can_reuse accepts the old graph. In a layer, build_kpool_indexer
 * stores the token rows, pools the members of newly completed pools, stores those pooled keys and
 * reads all pooled keys back for select_pools. The writes are expanded into the graph before the
 * reads that need them, so this order must be kept. select_pools ends in either one fused op or a
 * chain of index arithmetic, and both paths rely on the same n_sel.
 */
#include "kpool-indexer.h"

#include "murel-graph-context.h"
#include "murel-impl.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace murel_kpool {

namespace {

// Cell indices take a detour through single precision in the unfused selection.
constexpr int64_t F32_EXACT = int64_t(1) << 24;

void add_input_tensor(const llm_graph_context& g, ovra_tensor* t) {
    // Expanding the tensor on its own puts it in the graph even when no later op reads it, so
    // set_input has a real tensor to fill.
    ovra_set_input(t);
    ovra_build_forward_expand(g.gf, t);
}

const murel_kv_cache_context* idx_of(const llm_graph_input_kpool* inp) { return inp->mctx->get_idx(); }

}  // namespace

void llm_graph_input_kpool::set_input(const murel_ubatch* ubatch) {
    if (!ubatch || !mctx) return;
    mctx->get_idx()->set_input_k_idxs(k_idxs, ubatch);
    mctx->set_input_kpool(pool_cells, pool_idxs, pool_mask, tail_idxs, sel_mask, new_pool_idxs, new_pool_rep, ubatch,
                          new_pool_pos);
}

bool llm_graph_input_kpool::can_reuse(const llm_graph_params& params) {
    // The new context is stored before any check, because a reused graph has set_input called on
    // this same object and must read the current micro-batch's bookkeeping.
    mctx = static_cast<const murel_memory_hybrid_idx_context*>(params.mctx);
    if (!mctx || !mctx->get_idx()) return false;
    const int64_t T = params.ubatch.n_tokens;
    // Each of these sizes is baked into a tensor shape or a constant of the built graph, so one
    // mismatch forces a rebuild. The completed-pool count is compared after the same clamp to 1 as
    // at build time, so counts of 0 and 1 share a graph.
    return T == k_idxs->ne[0] && T == pool_mask->ne[1] && T == tail_idxs->ne[1] &&
           int64_t(mctx->get_kpool_n_padded()) == pool_cells->ne[0] && mctx->get_idx()->get_n_kv() == n_kv &&
           std::max<uint32_t>(mctx->get_kpool_size(), 1) == n_new_g;
}

void check_cell_range(int64_t n_cells, uint32_t n_sel) {
    // Spare columns reach n_kv + n_sel - 1, so the selected entries count towards the limit as
    // well as the cells. From 2^24 = 16777216 upwards, neighbouring integers can collapse to one
    // float and a wrong cell would be unmasked.
    if (n_cells + n_sel >= F32_EXACT) {
        throw std::runtime_error(murel_format(
            "the unfused k-pool selection needs fewer than %lld cells plus selected entries, got %lld + %u",
            (long long) F32_EXACT, (long long) n_cells, n_sel));
    }
}

uint32_t selected_count(uint32_t kpool, uint32_t top_k, uint32_t n_pool, bool select_tail) {
    // The division rounds down: kpool 4, top_k 10 and 8 pools give 4 * min(2, 8) = 8 entries, plus
    // 3 for the tail, so 11. kpool must not be zero.
    return kpool * std::min(top_k / kpool, n_pool) + (select_tail ? kpool - 1 : 0);
}

llm_graph_input_kpool* build_inp_kpool(const llm_graph_context& g, const murel_memory_context_i* mctx, uint32_t kpool,
                                       const kpool_input_opts& o) {
    const auto* hctx = static_cast<const murel_memory_hybrid_idx_context*>(mctx);
    const murel_kv_cache_context* mctx_idx = hctx ? hctx->get_idx() : nullptr;
    OVRA_ASSERT(mctx_idx != nullptr);
    ovra_context* ctx = g.ctx0;
    const int64_t T = g.n_tokens;
    const uint32_t n_pool = hctx->get_kpool_n_padded();
    auto inp = std::make_unique<llm_graph_input_kpool>(hctx, kpool);
    // At least one slot is kept, so the tensors for completed pools are not empty when no pool was
    // completed.
    inp->n_new_g = std::max<uint32_t>(hctx->get_kpool_size(), 1);
    inp->n_sel = selected_count(kpool, o.top_k, n_pool, o.select_tail);
    inp->n_kv = mctx_idx->get_n_kv();
    if (!g.cparams.fused_top_k_mask) {
        const murel_kv_cache* kv = mctx_idx->get_kv();
        // The whole cache over all streams is checked, not just the n_kv cells of this
        // micro-batch. The cast widens the product to 64 bits before multiplying.
        check_cell_range(int64_t(kv->get_size()) * kv->get_n_stream(), inp->n_sel);
    }

    inp->k_idxs = mctx_idx->build_input_k_idxs(ctx, g.ubatch);
    inp->pool_cells = ovra_new_tensor_1d(ctx, OVRA_TYPE_I32, n_pool);
    inp->pool_idxs = ovra_new_tensor_2d(ctx, OVRA_TYPE_I32, kpool, n_pool);
    inp->pool_mask = ovra_new_tensor_2d(ctx, OVRA_TYPE_F16, n_pool, T);
    // An incomplete pool lacks at least one member, so kpool - 1 entries per token are enough.
    inp->tail_idxs = ovra_new_tensor_2d(ctx, OVRA_TYPE_I32, kpool - 1, T);
    if (o.sel_mask && !g.cparams.fused_top_k_mask) {
        inp->sel_mask = ovra_new_tensor_4d(ctx, OVRA_TYPE_F32, inp->n_sel, 1, 1, T);
    }
    inp->new_pool_idxs = ovra_new_tensor_1d(ctx, OVRA_TYPE_I32, int64_t(kpool) * inp->n_new_g);
    inp->new_pool_rep = ovra_new_tensor_1d(ctx, OVRA_TYPE_I64, inp->n_new_g);
    if (o.new_pool_pos) inp->new_pool_pos = ovra_new_tensor_1d(ctx, OVRA_TYPE_I32, 4 * int64_t(inp->n_new_g));
    // sel_mask and new_pool_pos stay null when they were not asked for, hence the null test in the
    // loop.
    for (ovra_tensor* t : {inp->k_idxs, inp->pool_cells, inp->pool_idxs, inp->pool_mask, inp->tail_idxs,
                           inp->sel_mask, inp->new_pool_idxs, inp->new_pool_rep, inp->new_pool_pos}) {
        if (t) add_input_tensor(g, t);
    }
    // The graph result takes ownership; the returned pointer only borrows the input and must not
    // outlive it.
    return static_cast<llm_graph_input_kpool*>(g.res->add_input(std::move(inp)));
}

void store_token_rows(const llm_graph_context& g, const llm_graph_input_kpool* inp, ovra_tensor* rows, int il) {
    ovra_build_forward_expand(g.gf, idx_of(inp)->cpy_k(g.ctx0, rows, inp->k_idxs, il));
}

ovra_tensor* new_pool_members(const llm_graph_context& g, const llm_graph_input_kpool* inp,
                              const murel_idx_kv_split& split, int64_t w) {
    ovra_tensor* rows = split.get_rows_head(g.ctx0, inp->new_pool_idxs);
    // new_pool_idxs lists members pool after pool, so each run of kpool rows becomes one slice of
    // the third dimension.
    return ovra_reshape_3d(g.ctx0, rows, w, inp->kpool, inp->n_new_g);
}

void store_pool_keys(const llm_graph_context& g, const llm_graph_input_kpool* inp, const murel_idx_kv_split& split,
                     ovra_tensor* pooled, int il) {
    g.cb(pooled, "indexer_pool_k_new", il);
    ovra_build_forward_expand(g.gf, split.set_rows_tail(g.ctx0, pooled, inp->new_pool_rep));
}

ovra_tensor* pool_keys(const llm_graph_context& g, const llm_graph_input_kpool* inp, const murel_idx_kv_split& split,
                       int64_t c, const char* name, int il) {
    ovra_tensor* keys = split.get_rows_tail(g.ctx0, inp->pool_cells);
    keys = ovra_reshape_3d(g.ctx0, keys, c, 1, inp->pool_cells->ne[0]);
    g.cb(keys, name, il);
    return keys;
}

ovra_tensor* select_pools(const llm_graph_context& g, const llm_graph_input_kpool* inp, ovra_tensor* q,
                          ovra_tensor* keys, ovra_tensor* w, uint32_t top_k, bool select_tail, int il) {
    ovra_context* ctx = g.ctx0;
    const int64_t c = q->ne[0], H = q->ne[1], T = q->ne[2];
    const int64_t kpool = inp->kpool, n_pool = inp->pool_cells->ne[0], n_kv = inp->n_kv;
    const ovra_type mask_type = g.cparams.flash_attn ? OVRA_TYPE_F16 : OVRA_TYPE_F32;

    q = ovra_reshape_4d(ctx, ovra_cont(ctx, q), c, H, T, 1);
    w = ovra_reshape_4d(ctx, w, H, T, 1, 1);
    ovra_tensor* score = ovra_lightning_indexer(ctx, q, keys, w, inp->pool_mask);
    g.cb(score, "indexer_score", il);
    // This must give the same pool count as selected_count did at build time, so top_k and
    // select_tail have to match the options given to build_inp_kpool.
    const int64_t n_top_pool = std::min<int64_t>(top_k / kpool, n_pool);
    ovra_tensor* top = ovra_top_k(ctx, score, int(n_top_pool));
    ovra_tensor* tail = select_tail ? inp->tail_idxs : nullptr;

    if (g.cparams.fused_top_k_mask) {
        if (!(kpool * n_top_pool + (tail ? tail->ne[0] : 0) == (int64_t) inp->n_sel)) {
            OVRA_ABORT("OVRA_ASSERT(kpool*n_top_pool + (tail ? tail->ne[0] : 0) == (int64_t) inp_kpool->n_sel) failed");
        }
        // The fused op receives the pool choice, member cells and tail directly, so this path
        // needs neither sel_mask nor cell indices held as floats.
        ovra_tensor* zero = ovra_fill(ctx, ovra_new_tensor_1d(ctx, mask_type, n_kv), 0.0f);
        ovra_tensor* tk = ovra_reshape_4d(ctx, ovra_cont(ctx, top), n_top_pool, T, 1, 1);
        ovra_tensor* sel = ovra_top_k_mask(ctx, zero, tk, score, inp->pool_idxs, tail);
        g.res->add_fused_op({LLM_FUSED_OP_TOP_K_MASK, sel, il});
        g.cb(sel, "indexer_sel", il);
        return sel;
    }

    ovra_tensor* valid = nullptr;  // 1 for an entry that selects its cell, 0 for padding [n_sel, T]
    if (inp->sel_mask) {
        // the chosen pools by descending score: the usable ones come first, as the padding marks expect
        ovra_tensor* top_score = ovra_get_rows(ctx, ovra_reshape_3d(ctx, score, 1, n_pool, T), top);
        top_score = ovra_reshape_2d(ctx, top_score, n_top_pool, T);
        // The sort yields places within top, not pool numbers, so top is then read through it:
        // pools 7, 2, 5 with scores 0.1, 0.9, 0.4 give order 1, 2, 0 and become 2, 5, 7.
        ovra_tensor* order = ovra_argsort(ctx, top_score, OVRA_SORT_ORDER_DESC);
        ovra_tensor* top_f = ovra_reshape_3d(ctx, ovra_cast(ctx, top, OVRA_TYPE_F32), 1, n_top_pool, T);
        top = ovra_cast(ctx, ovra_cont(ctx, ovra_get_rows(ctx, top_f, order)), OVRA_TYPE_I32);
        top = ovra_reshape_2d(ctx, top, n_top_pool, T);
    }
    g.cb(top, "indexer_top_k", il);
    // The pool choices of all tokens are flattened into one index list, since pool_idxs is shared
    // by the tokens; the reshape then gives each token its own column of cells again.
    ovra_tensor* cells = ovra_get_rows(ctx, inp->pool_idxs, ovra_reshape_1d(ctx, ovra_cont(ctx, top), n_top_pool * T));
    cells = ovra_reshape_2d(ctx, cells, kpool * n_top_pool, T);
    if (tail) cells = ovra_concat(ctx, cells, tail, 0);
    const int64_t n_sel = cells->ne[0];
    if (!(n_sel == (int64_t) inp->n_sel)) OVRA_ABORT("OVRA_ASSERT(n_sel == (int64_t) inp_kpool->n_sel) failed");
    ovra_build_forward_expand(g.gf, cells);
    if (inp->sel_mask) {
        if (!(inp->sel_mask->ne[0] == n_sel && inp->sel_mask->ne[3] == T)) {
            OVRA_ABORT("OVRA_ASSERT(inp_kpool->sel_mask->ne[0] == n_sel && inp_kpool->sel_mask->ne[3] == n_tokens) "
                       "failed");
        }
        // The exponential turns a mark of 0 into 1 and one of minus infinity into 0.
        valid = ovra_exp(ctx, ovra_reshape_2d(ctx, inp->sel_mask, n_sel, T));
    } else {
        // a pool entry counts when the token may use its pool, a tail entry when its cell is visible
        ovra_tensor* pm = ovra_reshape_3d(ctx, ovra_cast(ctx, inp->pool_mask, OVRA_TYPE_F32), 1, n_pool, T);
        ovra_tensor* vp = ovra_exp(ctx, ovra_get_rows(ctx, pm, top));
        // A pool's flag is copied to its kpool members, so that flags line up with the entries in
        // cells.
        vp = ovra_repeat_4d(ctx, ovra_reshape_3d(ctx, vp, 1, n_top_pool, T), kpool, n_top_pool, T, 1);
        valid = ovra_reshape_2d(ctx, ovra_cont(ctx, vp), kpool * n_top_pool, T);
        if (tail) {
            ovra_tensor* tf = ovra_cast(ctx, tail, OVRA_TYPE_F32);
            // With n_kv 256, tail cell 255 gives 1, cell 10 gives 246 clamped to 1, and an index
            // of 256 or more gives 0 and counts as padding.
            ovra_tensor* vt = ovra_clamp(ctx, ovra_scale_bias(ctx, tf, -1.0f, float(n_kv)), 0.0f, 1.0f);
            valid = ovra_concat(ctx, valid, vt, 0);
        }
    }
    // padding entry j goes to the spare column n_kv + j, past the visible cells
    ovra_tensor* spare = ovra_arange(ctx, float(n_kv), float(n_kv + n_sel), 1.0f);
    // Computes (cell - spare) * valid + spare, a choice without a branch. For cell 5, n_kv 256 and
    // j = 3 the spare column is 259: valid 1 gives -254 + 259 = 5, valid 0 gives 259.
    ovra_tensor* dest = ovra_sub(ctx, ovra_cast(ctx, cells, OVRA_TYPE_F32), spare);
    dest = ovra_add(ctx, ovra_mul(ctx, dest, valid), spare);
    dest = ovra_cast(ctx, dest, OVRA_TYPE_I32);

    const int64_t n_cols = n_kv + n_sel;
    // Every column starts blocked, and only the columns named in dest are overwritten with 0. The
    // n_sel extra columns catch the padding writes.
    ovra_tensor* buf = ovra_fill(ctx, ovra_new_tensor_4d(ctx, OVRA_TYPE_F32, 1, n_cols, T, 1), -INFINITY);
    ovra_tensor* zeros = ovra_fill(ctx, ovra_new_tensor_4d(ctx, OVRA_TYPE_F32, 1, n_sel, T, 1), 0.0f);
    ovra_tensor* set = ovra_set_rows(ctx, buf, zeros, ovra_reshape_4d(ctx, dest, n_sel, T, 1, 1));
    set = ovra_reshape_2d(ctx, set, n_cols, T);
    // Cuts off the spare columns. The view still strides over n_cols, so it is copied to get a
    // contiguous mask.
    ovra_tensor* sel = ovra_cont(ctx, ovra_view_2d(ctx, set, n_kv, T, set->nb[1], 0));
    if (mask_type != OVRA_TYPE_F32) sel = ovra_cast(ctx, sel, mask_type);
    g.cb(sel, "indexer_sel", il);
    return sel;
}

ovra_tensor* build_kpool_indexer(const llm_graph_context& g, ovra_tensor* x, ovra_tensor* q_resid,
                                 const kpool_indexer_weights& w, const llm_graph_input_kpool* inp, int il) {
    ovra_context* ctx = g.ctx0;
    const murel_hparams& hp = g.hparams;
    const int64_t c = hp.indexer_head_size, H = hp.indexer_n_head, T = g.n_tokens, kpool = inp->kpool;

    ovra_tensor* q = ovra_reshape_3d(ctx, g.build_lora_mm(w.attn_q_b, q_resid), c, H, T);
    g.cb(q, "indexer_q", il);
    ovra_tensor* k = g.build_norm(g.build_lora_mm(w.attn_k, x), w.k_norm, w.k_norm_b, LLM_NORM, il);
    g.cb(k, "indexer_k", il);
    ovra_tensor* gate = g.build_lora_mm(w.gate, x);
    g.cb(gate, "indexer_gate", il);
    ovra_tensor* zero = ovra_fill(ctx, ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, c, T), 0.0f);
    // A row holds key, gate and an empty pooled-key part, c values each. This write has to precede
    // store_pool_keys, or its zeros could wipe a pooled key just stored in one of the same cells.
    ovra_tensor* row = ovra_concat(ctx, ovra_concat(ctx, k, gate, 0), zero, 0);
    store_token_rows(g, inp, ovra_reshape_3d(ctx, row, 3 * c, 1, T), il);

    const murel_idx_kv_split split = inp->mctx->get_idx_kv_split(ctx, il, c);
    // every completed pool: per channel, the soft-max of its members' gates weighs their keys
    ovra_tensor* mem = new_pool_members(g, inp, split, 2 * c);
    const size_t es = ovra_element_size(mem);
    ovra_tensor* mk = ovra_view_3d(ctx, mem, c, kpool, inp->n_new_g, mem->nb[1], mem->nb[2], 0);
    // The gate follows the key in each member row, so its view starts c elements in, given in
    // bytes.
    ovra_tensor* mg = ovra_view_3d(ctx, mem, c, kpool, inp->n_new_g, mem->nb[1], mem->nb[2], size_t(c) * es);
    // The permute brings the members to the first dimension, where the soft-max runs, so each
    // channel's weights sum to 1 over the pool. With two members whose gate + ape are ln 3 and 0,
    // the weights are 0.75 and 0.25, and keys 4 and 8 pool to 5.
    ovra_tensor* wts = ovra_soft_max(ctx, ovra_cont(ctx, ovra_permute(ctx, ovra_add(ctx, mg, w.ape), 1, 0, 2, 3)));
    ovra_tensor* mkt = ovra_cont(ctx, ovra_permute(ctx, mk, 1, 0, 2, 3));
    ovra_tensor* pooled = ovra_reshape_2d(ctx, ovra_sum_rows(ctx, ovra_mul(ctx, wts, mkt)), c, inp->n_new_g);
    store_pool_keys(g, inp, split, pooled, il);

    // Read after the store above, so pools completed in this micro-batch can already be scored.
    ovra_tensor* keys = pool_keys(g, inp, split, c, "indexer_pool_k", il);
    ovra_tensor* weights = ovra_scale(ctx, g.build_lora_mm(w.proj, x), 1.0f / std::sqrt(float(H * c)));
    g.cb(weights, "indexer_weights", il);
    return select_pools(g, inp, q, keys, weights, hp.indexer_top_k, hp.indexer_kpool_select_tail, il);
}

}  // namespace murel_kpool
