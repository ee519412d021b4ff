// The deepseek4 forward graph: stream mixing around every block, the
// compressed attention and the routed experts.
#include "deepseek4-graph.h"

#include "archs-mq-graph.h"
#include "murel-graph-attn-inputs.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

using namespace murel_mq;

namespace {

// The window length that marks an hca layer: build_attn_block compares the layer's compress ratio
// with it, and build_comp_pool then folds 128 token rows into one cell. A ratio of 4 selects csa
// with its indexer, and 0 leaves the raw window alone.
constexpr uint32_t HCA_RATIO = 128;

// Ends the process, so it is meant for broken internal state. Conditions that a model file can
// cause are thrown as exceptions in graph_mtp instead.
[[noreturn]] void broken(const char* what) { OVRA_ABORT("OVRA_ASSERT(%s) failed", what); }

void require(bool ok, const char* what) {
    if (!ok) broken(what);
}

// t [w, rows] with one more row: minus infinity when neg_inf, else zeros.
ovra_tensor* append_mask_row(ovra_context* ctx, ovra_tensor* t, bool neg_inf) {
    // Row 0 only lends its width and type, and the fill replaces its values. The tensor therefore
    // needs at least one row, and the new row's index equals the old row count.
    ovra_tensor* row = ovra_view_2d(ctx, t, t->ne[0], 1, t->nb[1], 0);
    row = ovra_fill(ctx, ovra_cont(ctx, row), neg_inf ? -INFINITY : 0.0f);
    return ovra_concat(ctx, t, row, 1);
}

// The first n cells of a K view [hd, heads, cells, streams].
ovra_tensor* first_cells(ovra_context* ctx, ovra_tensor* k, int64_t n) {
    // Only the cell count shrinks; the strides stay those of the full cache, so the step to the
    // next stream still skips the unused cells.
    return ovra_view_4d(ctx, k, k->ne[0], k->ne[1], n, k->ne[3], k->nb[1], k->nb[2], k->nb[3], 0);
}

}  // namespace

// The constructor of graph calls this in its initialiser list, so graph_mtp has the same stream
// settings even though it skips the main graph. c.hc is the number of streams, the middle
// dimension of [n_embd, hc, n_tokens].
hc_config dsv4_hc_config(const murel_hparams& hp) {
    hc_config c;
    c.n_embd = hp.n_embd;
    c.hc = hp.dsv4_hc_mult;
    c.eps = hp.hc_eps;
    c.rms_eps = hp.f_norm_rms_eps;
    c.magnitude = 2.0f;
    c.f32 = true;
    c.fusable = true;
    c.sinkhorn_iters = hp.hc_sinkhorn_iterations;
    return c;
}

float dsv4_yarn_attn_factor(float freq_scale, float ext_factor) {
    if (ext_factor == 0.0f) return 1.0f;
    return 1.0f / (1.0f + 0.1f * std::log(1.0f / freq_scale));
}

// A layer with ratio 0 rotates at the context's base frequency without scaling; the others use the
// compression base with YaRN. In a compressed layer the queries, raw rows and pooled rows thus
// share one setting, which they must, because one rotated query scores both kinds of row in
// build_attn_comp.
murel_rope_params murel_model_deepseek4::graph::rope_set(int il, bool compressed) const {
    murel_rope_params rp;
    rp.n_rot = int32_t(hparams.n_rot(0));
    rp.mode = hparams.rope_type;
    if (!compressed && hparams.dsv4_compress_ratios[size_t(il)] == 0) {
        rp.freq_base = cparams.rope_freq_base;
        rp.freq_scale = 1.0f;
        rp.attn_factor = 1.0f;
        return rp;
    }
    rp.freq_base = hparams.compress_rope_freq_base;
    rp.freq_scale = cparams.rope_freq_scale;
    rp.ext_factor = cparams.yarn_ext_factor;
    rp.beta_fast = cparams.yarn_beta_fast;
    rp.beta_slow = cparams.yarn_beta_slow;
    rp.n_ctx_orig = cparams.n_ctx_orig_yarn;
    rp.attn_factor = dsv4_yarn_attn_factor(rp.freq_scale, rp.ext_factor);
    return rp;
}

// Rotates the last n_rot values of every head of x [head, heads, n] at positions pos.
ovra_tensor* murel_model_deepseek4::graph::rope(ovra_tensor* x, ovra_tensor* pos, const murel_rope_params& rp,
                                                bool back) const {
    auto f = back ? ovra_rope_ext_back : ovra_rope_ext;
    ovra_tensor* t = f(ctx0, x, pos, nullptr, rp.n_rot, rp.mode, int(rp.n_ctx_orig), rp.freq_base, rp.freq_scale,
                       rp.ext_factor, rp.attn_factor, rp.beta_fast, rp.beta_slow);
    // A head of 512 values with n_rot 64 gets offset 448, which leaves the first 448 values
    // unrotated. When n_rot fills the head no offset is needed.
    const int32_t offs = int32_t(x->ne[0]) - rp.n_rot;
    if (offs > 0) ovra_rope_set_n_offs(t, offs);
    return t;
}

// Stores this batch's rows and returns the cache view to attend over. q and kv are replaced by
// their rotated forms and rot is handed back, because the cached rows also serve as values: the
// caller has to apply rot to the attention output.
ovra_tensor* murel_model_deepseek4::graph::build_raw_write(llm_graph_input_dsv4* inp, ovra_tensor*& q,
                                                           ovra_tensor*& kv, ovra_tensor*& rot, int il) const {
    const llm_graph_input_dsv4_raw& raw = inp->raw;
    // The list may be shorter than the layer count or hold null for a layer; either way q and kv
    // stay unrotated and the caller skips its closing multiplication.
    rot = size_t(il) < raw.k_rot.size() ? raw.k_rot[size_t(il)] : nullptr;
    if (rot) {
        q = build_mm_nd(ctx0, q, rot);
        kv = build_mm_nd(ctx0, kv, rot);
    }
    ovra_build_forward_expand(gf, q);
    ovra_build_forward_expand(gf, kv);
    // The copy enters the graph before get_k makes its view. The view has no dependency on the
    // copy, so this order is what lets the attention see the current batch.
    ovra_build_forward_expand(gf, raw.mctx->cpy_k(ctx0, kv, raw.k_idxs, il));
    return raw.mctx->get_k(ctx0, il);
}

// Attention over the sliding window only. The view k is passed as key and value alike, since the
// cache holds a single row per token, with one head that the query heads share.
ovra_tensor* murel_model_deepseek4::graph::build_attn_raw(llm_graph_input_dsv4* inp, ovra_tensor* q, ovra_tensor* kv,
                                                          ovra_tensor* sinks, float kq_scale, int il) const {
    require(hparams.is_swa(uint32_t(il)), "hparams.is_swa(il)");
    const llm_graph_input_dsv4_raw& raw = inp->raw;
    ovra_tensor* rot = nullptr;
    ovra_tensor* k = build_raw_write(inp, q, kv, rot, il);
    ovra_tensor* out =
        build_attn_mha(q, k, k, nullptr, raw.self_attn_mask.kq_mask, nullptr, sinks, nullptr, 0, kq_scale, il);
    if (rot) out = build_mm_nd(ctx0, out, rot);
    cb(out, "attn_raw", il);
    return out;
}

// Turns the chosen cell indices into a mask shaped like kq_mask. The cast matters because
// build_attn_comp concatenates the result with the raw mask, and a concatenation needs equal
// types.
ovra_tensor* murel_model_deepseek4::graph::build_top_k_kq_mask(ovra_tensor* kq_mask, ovra_tensor* top,
                                                               const char* name, int il) const {
    require(kq_mask != nullptr, "kq_mask");
    require(top != nullptr, "top_k");
    ovra_tensor* sel = build_top_k_mask(kq_mask, top, il);
    if (sel->type != kq_mask->type) sel = ovra_cast(ctx0, sel, kq_mask->type);
    cb(sel, name, il);
    return sel;
}

// Ranks the pooled indexer rows for each token and returns the indices of the best ones. The
// queries come from the normed query latent, the per-head weights from the layer input.
// build_attn_comp applies these indices to the csa cells, so row j of both caches has to cover the
// same tokens.
ovra_tensor* murel_model_deepseek4::graph::build_lid_top_k(llm_graph_input_dsv4* inp, ovra_tensor* qr_norm,
                                                           ovra_tensor* cur, ovra_tensor* inp_pos, int il) const {
    const murel_layer& l = model.layers[size_t(il)];
    const int64_t a = hparams.indexer_head_size, c = hparams.indexer_n_head;
    const llm_graph_input_dsv4_comp& lid = inp->lid;
    ovra_tensor* rot = size_t(il) < inp->k_rot_lid.size() ? inp->k_rot_lid[size_t(il)] : nullptr;
    require(lid.kq_mask != nullptr, "inp_lid.kq_mask");
    require(rot != nullptr, "inp_lid.k_rot[il]");
    require(a >= n_rot, "n_embd_indexer_head >= n_embd_indexer_head_rope");
    ovra_tensor* q = ovra_reshape_3d(ctx0, build_lora_mm(l.indexer_q, qr_norm), a, c, n_tokens);
    cb(q, "lid_q", il);
    q = rope(q, inp_pos, rope_set(il, true));
    cb(q, "lid_q_rope", il);
    q = build_mm_nd(ctx0, q, rot);
    cb(q, "lid_q_rot", il);
    // The scale keeps the weighted sum over heads from growing with their size and number: 64
    // heads of 128 values give 1 / sqrt(8192), about 0.011.
    ovra_tensor* w = ovra_scale(ctx0, build_lora_mm(l.indexer_proj, cur), 1.0f / std::sqrt(float(a * c)));
    cb(w, "lid_weights", il);
    // The mask decides how many cells take part. The cache view can be longer, so the keys are cut
    // to the mask's width, as the indexer pairs them cell by cell.
    const int64_t n_lid = lid.kq_mask->ne[0];
    ovra_tensor* kall = inp->mctx->get_lid()->get_k(ctx0, il);
    require(n_lid > 0, "n_lid > 0");
    require(n_lid <= kall->ne[2], "n_lid <= indexer_k->ne[2]");
    ovra_tensor* k = first_cells(ctx0, kall, n_lid);
    cb(k, "lid_k", il);
    const int64_t ns = k->ne[3];
    // Tokens are divided evenly among the streams, so 8 tokens in 2 streams become 4 per stream.
    // The copies make the data contiguous, which the reshape requires.
    q = ovra_reshape_4d(ctx0, ovra_cont(ctx0, q), a, c, n_tokens / ns, ns);
    w = ovra_reshape_4d(ctx0, ovra_cont(ctx0, w), c, n_tokens / ns, 1, ns);
    ovra_tensor* score = ovra_lightning_indexer(ctx0, q, k, w, lid.kq_mask);
    cb(score, "lid_score_masked", il);
    // A top-k cannot ask for more entries than a row has: with 40 pooled cells and indexer_top_k
    // 1024, all 40 are taken.
    const int64_t top_k = std::min<int64_t>(n_lid, hparams.indexer_top_k);
    ovra_tensor* top = ovra_cont(ctx0, ovra_top_k(ctx0, score, int(top_k)));
    cb(top, "lid_top_k", il);
    return top;
}

// One attention over two sources: the raw window and the pooled cells behind it. For csa the
// pooled cells are narrowed to the indexer's choice; for hca the part's own mask is used
// unchanged. build_comp_update must have run for the layer first, so that cells finished in this
// batch are already in the cache.
ovra_tensor* murel_model_deepseek4::graph::build_attn_comp(llm_graph_input_dsv4* inp, bool csa, ovra_tensor* q,
                                                           ovra_tensor* kv, ovra_tensor* qr_norm, ovra_tensor* cur,
                                                           ovra_tensor* inp_pos, ovra_tensor* sinks, float kq_scale,
                                                           int il) const {
    const llm_graph_input_dsv4_comp& part = csa ? inp->csa : inp->hca;
    require(part.kq_mask != nullptr, csa ? "inp_csa.kq_mask" : "inp_hca.kq_mask");
    ovra_tensor* top = csa ? build_lid_top_k(inp, qr_norm, cur, inp_pos, il) : nullptr;
    const llm_graph_input_dsv4_raw& raw = inp->raw;
    ovra_tensor* rot = nullptr;
    ovra_tensor* raw_k = build_raw_write(inp, q, kv, rot, il);
    cb(raw_k, csa ? "csa_raw_k" : "hca_raw_k", il);
    const int64_t n_comp = part.kq_mask->ne[0];
    ovra_tensor* ck = (csa ? inp->mctx->get_csa() : inp->mctx->get_hca())->get_k(ctx0, il);
    require(n_comp > 0, csa ? "n_csa > 0" : "n_hca > 0");
    require(n_comp <= ck->ne[2], csa ? "n_csa <= csa_k->ne[2]" : "n_hca <= hca_k->ne[2]");
    ck = first_cells(ctx0, ck, n_comp);
    cb(ck, csa ? "csa_comp_k" : "hca_comp_k", il);
    // The two caches may store different types, and the concatenation accepts only one.
    if (ck->type != raw_k->type) ck = ovra_cast(ctx0, ck, raw_k->type);
    ovra_tensor* k_all = ovra_concat(ctx0, raw_k, ck, 2);
    cb(k_all, csa ? "csa_k_all" : "hca_k_all", il);
    ovra_tensor* raw_mask = raw.self_attn_mask.kq_mask;
    ovra_tensor* sel = csa ? build_top_k_kq_mask(part.kq_mask, top, "csa_top_k_mask", il) : part.kq_mask;
    // Same order as in k_all, raw first, so that each mask column belongs to its cell: with 256
    // raw and 32 pooled cells, columns 256 to 287 are the pooled ones.
    ovra_tensor* mask = ovra_concat(ctx0, raw_mask, sel, 0);
    cb(mask, csa ? "csa_lid_kq_mask" : "hca_kq_mask", il);
    // An upper bound on the cells one token can see. A window of 128 over 256 raw cells plus 40
    // selected ones gives 168. The hca case passes 0, as build_attn_raw does, because no selection
    // limits its pooled cells.
    const int64_t n_kv_max = csa ? std::min<int64_t>(hparams.n_swa, raw_mask->ne[0]) + top->ne[0] : 0;
    ovra_tensor* out = build_attn_mha(q, k_all, k_all, nullptr, mask, nullptr, sinks, nullptr, n_kv_max, kq_scale, il);
    // One matrix is applied to the whole output, raw and pooled values together, so the rotation
    // build_comp_update applies to the pooled rows has to match the one used for the raw rows.
    if (rot) out = build_mm_nd(ctx0, out, rot);
    cb(out, csa ? "attn_csa_lid" : "attn_hca", il);
    return out;
}

// Folds each window of token rows into one cell, a weighted mean whose weights are computed
// separately for every channel. read_idxs lists the rows window by window and write_pos gives one
// position per block. The result is [hd, 1, n_blocks], the one-head layout of the cache.
ovra_tensor* murel_model_deepseek4::graph::build_comp_pool(ovra_tensor* kv_all, ovra_tensor* score_all,
                                                           ovra_tensor* read_idxs, ovra_tensor* write_pos,
                                                           ovra_tensor* norm_w, uint32_t ratio, int64_t hd,
                                                           bool overlap, const char* name, int il,
                                                           bool rotate) const {
    // A null write_pos counts as zero blocks and stops at the check below, so callers come here
    // only when a window is complete.
    const int64_t n_blocks = write_pos ? write_pos->ne[0] : 0;
    // With overlap a block also reads the window before it: ratio 4 gives 8 rows per block, so 3
    // blocks need 24 indices.
    const int64_t R = ratio, per = overlap ? 2 * R : R;
    require(n_blocks > 0, "n_blocks > 0");
    require(read_idxs != nullptr, "state_read_idxs");
    if (overlap) {
        require(read_idxs->ne[0] == per * n_blocks, "state_read_idxs->ne[0] == 2*ratio*n_blocks");
        require(kv_all->ne[0] == 2 * hd, "kv_state->ne[0] == 2*n_embd_head");
        require(score_all->ne[0] == 2 * hd, "score_state->ne[0] == 2*n_embd_head");
    } else {
        require(read_idxs->ne[0] == per * n_blocks, "state_read_idxs->ne[0] == DSV4_HCA_RATIO*n_blocks");
    }
    require(hd >= n_rot, "n_embd_head >= n_embd_head_rope");
    if (overlap) {
        // the filler row: no value, and a weight of zero through its score of minus infinity
        kv_all = append_mask_row(ctx0, kv_all, false);
        // The filler's index is the row count before the append, and a block without a previous
        // window can point there. A window still needs one finite score, since a softmax over
        // minus infinities alone is not a number.
        score_all = append_mask_row(ctx0, score_all, true);
    }
    ovra_tensor* K = ovra_get_rows(ctx0, kv_all, read_idxs);
    ovra_tensor* S = ovra_get_rows(ctx0, score_all, read_idxs);
    // [hd, per, n_blocks]: the previous window's first halves, then the block's own second halves
    auto blocks = [&](ovra_tensor* t) {
        if (!overlap) return ovra_reshape_3d(ctx0, t, hd, R, n_blocks);
        const size_t es = ovra_element_size(t);
        ovra_tensor* a = ovra_view_3d(ctx0, t, hd, R, n_blocks, t->nb[1], t->nb[1] * R, 0);
        // The indices hold all previous-window rows first, then all own rows. With R = 4 and 3
        // blocks, the first view reads rows 0 to 11 and this one starts at row 12, shifted by hd
        // values to reach the second half. Block 1 thus joins rows 4 to 7 with rows 16 to 19.
        ovra_tensor* b = ovra_view_3d(ctx0, t, hd, R, n_blocks, t->nb[1], t->nb[1] * R,
                                      t->nb[1] * size_t(R * n_blocks) + size_t(hd) * es);
        return ovra_concat(ctx0, ovra_cont(ctx0, a), ovra_cont(ctx0, b), 1);
    };
    ovra_tensor* Kt = ovra_cont(ctx0, ovra_transpose(ctx0, blocks(K)));
    // Softmax works along the first dimension, so the transpose puts the window's rows there: the
    // weights of each channel sum to one over the window.
    ovra_tensor* w = ovra_soft_max(ctx0, ovra_cont(ctx0, ovra_transpose(ctx0, blocks(S))));
    ovra_tensor* pooled = ovra_sum_rows(ctx0, ovra_mul(ctx0, Kt, w));
    pooled = ovra_reshape_3d(ctx0, pooled, hd, 1, n_blocks);
    pooled = build_norm(pooled, norm_w, nullptr, LLM_NORM_RMS, il);
    // Norm before rotation, as build_q_kv does for the raw rows. The cell is then placed at its
    // single write position, whatever positions its tokens had.
    if (rotate) pooled = rope(pooled, write_pos, rope_set(il, true));
    cb(pooled, name, il);
    return pooled;
}

// Hands out the compressor's carried rows, after copying some of them over others when the batch
// asks for it. Keys and scores move with the same indices, because row i of one belongs to row i
// of the other. The returned tensors are the results of the copy, so later readers depend on it.
void murel_model_deepseek4::graph::build_state_restore(const murel_dsv4_comp_state* state,
                                                      const llm_graph_input_dsv4_comp& part, int il,
                                                      ovra_tensor*& st_kv, ovra_tensor*& st_score) const {
    using F = llm_graph_input_dsv4_comp;
    st_kv = state->get_state_kv(ctx0, il);
    st_score = state->get_state_score(ctx0, il);
    ovra_tensor* r_src = part.idx[F::STATE_RESTORE_SRC_IDXS];
    ovra_tensor* r_dst = part.idx[F::STATE_RESTORE_DST_IDXS];
    if (r_src && r_dst) {
        // The source rows are gathered into a tensor of their own before any row is written, so
        // overlapping source and destination lists do not disturb each other.
        st_kv = ovra_set_rows(ctx0, st_kv, ovra_get_rows(ctx0, st_kv, r_src), r_dst);
        st_score = ovra_set_rows(ctx0, st_score, ovra_get_rows(ctx0, st_score, r_src), r_dst);
        ovra_build_forward_expand(gf, st_kv);
        ovra_build_forward_expand(gf, st_score);
    }
}

// Carries rows over to later batches in two steps whose indices count differently. Snapshot
// sources run over the whole state followed by the new rows; persist sources count the new rows
// alone.
void murel_model_deepseek4::graph::build_state_save(const llm_graph_input_dsv4_comp& part, ovra_tensor* st_kv,
                                                   ovra_tensor* st_score, ovra_tensor* kv_new,
                                                   ovra_tensor* score_new) const {
    using F = llm_graph_input_dsv4_comp;
    ovra_tensor* s_src = part.idx[F::STATE_SNAPSHOT_SRC_IDXS];
    ovra_tensor* s_dst = part.idx[F::STATE_SNAPSHOT_DST_IDXS];
    if (s_src && s_dst) {
        ovra_tensor* kv_ext = ovra_concat(ctx0, st_kv, kv_new, 1);
        ovra_tensor* score_ext = ovra_concat(ctx0, st_score, score_new, 1);
        // Enters the graph ahead of the persist writes. Those overwrite state rows in place, and a
        // snapshot taken after them would copy the new contents instead of the old.
        ovra_build_forward_expand(gf, ovra_set_rows(ctx0, st_kv, ovra_get_rows(ctx0, kv_ext, s_src), s_dst));
        ovra_build_forward_expand(gf, ovra_set_rows(ctx0, st_score, ovra_get_rows(ctx0, score_ext, s_src), s_dst));
    }
    ovra_tensor* p_src = part.idx[F::STATE_PERSIST_SRC_IDXS];
    ovra_tensor* p_dst = part.idx[F::STATE_PERSIST_DST_IDXS];
    require(p_src && p_dst, "state_persist_src_idxs && state_persist_dst_idxs");
    ovra_build_forward_expand(gf, ovra_set_rows(ctx0, st_kv, ovra_get_rows(ctx0, kv_new, p_src), p_dst));
    ovra_build_forward_expand(gf, ovra_set_rows(ctx0, st_score, ovra_get_rows(ctx0, score_new, p_src), p_dst));
}

// Runs one compressor for the layer: projects the tokens to rows and scores, pools the windows
// this batch completes into cache cells, and saves the rows that later windows need. which is 0
// for csa, 1 for hca and 2 for the indexer's keys, which have their own weights and head size.
void murel_model_deepseek4::graph::build_comp_update(llm_graph_input_dsv4* inp, int which, ovra_tensor* cur,
                                                     int il) const {
    static const char* const names[3] = {"csa", "hca", "lid"};
    if (!m) broken("the compressed attention runs on a deepseek4 model");
    const dsv4_layer_ext& e = m->ext[size_t(il)];
    const murel_kv_cache_dsv4_context* mctx = inp->mctx;
    const llm_graph_input_dsv4_comp& part = which == 0 ? inp->csa : which == 1 ? inp->hca : inp->lid;
    const murel_dsv4_comp_state* state =
        which == 0 ? mctx->get_csa_state() : which == 1 ? mctx->get_hca_state() : mctx->get_lid_state();
    const murel_dsv4_comp_kv* cache = which == 0 ? mctx->get_csa() : which == 1 ? mctx->get_hca() : mctx->get_lid();
    const std::vector<ovra_tensor*>& k_rot =
        which == 0 ? inp->k_rot_csa : which == 1 ? inp->k_rot_hca : inp->k_rot_lid;
    const bool lid = which == 2;
    ovra_tensor* w_kv = lid ? e.idx_comp_kv : e.comp_kv;
    ovra_tensor* w_gate = lid ? e.idx_comp_gate : e.comp_gate;
    ovra_tensor* ape = lid ? e.idx_comp_ape : e.comp_ape;
    ovra_tensor* norm = lid ? e.idx_comp_norm : e.comp_norm;
    const int64_t hd = lid ? int64_t(hparams.indexer_head_size) : int64_t(hparams.n_embd_head_k(0));
    // csa and lid share ratio 4 and the overlap, which keeps their cells aligned: the indexer
    // ranks lid cells and its indices select csa cells.
    const uint32_t ratio = which == 1 ? HCA_RATIO : 4;
    const bool overlap = which != 1;
    using F = llm_graph_input_dsv4_comp;
    ovra_tensor* state_pos = part.idx[F::STATE_POS];
    ovra_tensor* write_idxs = part.idx[F::STATE_WRITE_IDXS];
    // Without state positions the batch has nothing for this compressor, so neither cache nor
    // state is touched.
    if (!state_pos) return;
    // csa and lid must come with write indices. hca may lack them, as a batch can pass without
    // completing a window of 128; its rows are then only saved.
    if (which == 0) require(write_idxs != nullptr, "inp_dsv4->get_csa().state_write_idxs");
    if (which == 2) require(write_idxs != nullptr, "inp_dsv4->get_lid().state_write_idxs");
    if (!state || !state->has_layer(il)) broken("the compressor state holds the layer");
    const std::string nm = names[which];

    ovra_tensor* kv_new = build_lora_mm(w_kv, cur);
    cb(kv_new, (nm + "_state_kv").c_str(), il);
    ovra_tensor* score_new = build_lora_mm(w_gate, cur);
    cb(score_new, (nm + "_state_score").c_str(), il);
    // The learned offset is looked up by state_pos and added to the scores only. It shifts how
    // much a token counts in the pooling but leaves its value row alone.
    score_new = ovra_add(ctx0, score_new, ovra_get_rows(ctx0, ape, state_pos));
    cb(score_new, (nm + "_state_score_ape").c_str(), il);

    ovra_tensor *st_kv = nullptr, *st_score = nullptr;
    build_state_restore(state, part, il, st_kv, st_score);
    const int64_t live = state->get_generation_rows();
    // Pooling sees just the leading live rows, so the new rows follow directly after them. With 8
    // live rows in a state of 24, the first new token is row 8 for the read indices here but row
    // 24 for the snapshot indices in build_state_save.
    auto live_rows = [&](ovra_tensor* t) { return ovra_view_2d(ctx0, t, t->ne[0], live, t->nb[1], 0); };

    if (write_idxs) {
        ovra_tensor* kv_all = ovra_concat(ctx0, live_rows(st_kv), kv_new, 1);
        ovra_tensor* score_all = ovra_concat(ctx0, live_rows(st_score), score_new, 1);
        ovra_tensor* ck = build_comp_pool(kv_all, score_all, part.idx[F::STATE_READ_IDXS],
                                          part.idx[F::STATE_WRITE_POS], norm, ratio, hd, overlap,
                                          (nm + "_state_compress").c_str(), il);
        ovra_tensor* rot = size_t(il) < k_rot.size() ? k_rot[size_t(il)] : nullptr;
        if (rot) {
            ck = build_mm_nd(ctx0, ck, rot);
            cb(ck, (nm + "_state_compress_rot").c_str(), il);
        }
        // Expanded before the state is saved, since pooling reads state rows that the save
        // overwrites, and before the attention makes its view of this cache.
        ovra_build_forward_expand(gf, cache->cpy_k(ctx0, ck, write_idxs, il));
    }

    build_state_save(part, st_kv, st_score, kv_new, score_new);
}

// Derives the query heads and the shared key-value row from the normed layer input. qr_norm is
// returned as well because the indexer builds its own queries from it; it is taken before the
// split into heads and the rotation.
void murel_model_deepseek4::graph::build_q_kv(ovra_tensor* cur, ovra_tensor* inp_pos, const murel_rope_params& rp,
                                              bool head_norm, int il, ovra_tensor*& qr_norm, ovra_tensor*& q,
                                              ovra_tensor*& kv) const {
    const murel_layer& l = model.layers[size_t(il)];
    const int64_t hd = hparams.n_embd_head_k(0), H = hparams.n_head(0);
    ovra_tensor* qr = build_lora_mm(l.wq_a, cur);
    cb(qr, "qr", il);
    qr_norm = build_norm(qr, l.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
    cb(qr_norm, "qr_norm", il);
    q = ovra_reshape_3d(ctx0, build_lora_mm(l.wq_b, qr_norm), hd, H, n_tokens);
    if (head_norm) {
        // Normalises every head of every token on its own, without learned weights.
        q = ovra_rms_norm(ctx0, q, hparams.f_norm_rms_eps);
        cb(q, "q_norm", il);
    }
    q = rope(q, inp_pos, rp);
    cb(q, "q", il);

    kv = build_lora_mm(l.wkv_a_mqa, cur);
    kv = build_norm(kv, l.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
    kv = ovra_reshape_3d(ctx0, kv, hd, 1, n_tokens);
    cb(kv, "kv_norm", il);
    // This row is both key and value, so the values get rotated too. build_attn_output undoes that
    // on the result.
    kv = rope(kv, inp_pos, rp);
    cb(kv, "kv", il);
}

// Builds the layer's attention for either graph: the main one passes inp_dsv4, the next-token
// block inp_mtp, and exactly one may be set. The compressors run first, then the layer's ratio and
// the masks present decide which attention is built.
ovra_tensor* murel_model_deepseek4::graph::build_attn_block(llm_graph_input_dsv4* inp_dsv4,
                                                            llm_graph_input_attn_k_iswa* inp_mtp, ovra_tensor* cur,
                                                            ovra_tensor* inp_pos, int il) const {
    require((inp_dsv4 == nullptr) != (inp_mtp == nullptr), "(inp_dsv4 == nullptr) != (inp_mtp == nullptr)");
    const murel_layer& l = model.layers[size_t(il)];
    const int64_t hd = hparams.n_embd_head_k(0), H = hparams.n_head(0), G = hparams.dsv4_o_group_count;
    // One cached row acts as key and value, so both must have the same head size.
    require(hd == int64_t(hparams.n_embd_head_v(0)), "n_embd_head == n_embd_head_v");
    // The output projection works on whole heads: 64 heads in 8 groups put 8 in each, while 6
    // groups would be refused.
    require(G > 0 && H % G == 0, "n_head % n_groups == 0");
    const murel_rope_params rp = rope_set(il, false);
    ovra_tensor *qr_norm = nullptr, *q = nullptr, *kv = nullptr;
    build_q_kv(cur, inp_pos, rp, true, il, qr_norm, q, kv);

    const uint32_t ratio = hparams.dsv4_compress_ratios[size_t(il)];
    require(inp_dsv4 || ratio == 0, "inp_dsv4 || ratio == 0");
    if (inp_dsv4 && ratio == HCA_RATIO) build_comp_update(inp_dsv4, 1, cur, il);
    if (inp_dsv4 && ratio == 4) {
        // Both compressors take the normed layer input rather than the rotated kv, as their cells
        // get a position of their own.
        build_comp_update(inp_dsv4, 0, cur, il);
        build_comp_update(inp_dsv4, 2, cur, il);
    }
    const float kq_scale = 1.0f / std::sqrt(float(hd));
    ovra_tensor* out = nullptr;
    if (inp_mtp) {
        out = build_attn_k_iswa(inp_mtp, nullptr, nullptr, nullptr, q, kv, kv, nullptr, l.attn_sinks, nullptr,
                                kq_scale, il);
        cb(out, "attn_raw", il);
    } else if (ratio == 4 && inp_dsv4->csa.kq_mask && inp_dsv4->lid.kq_mask && size_t(il) < inp_dsv4->k_rot_lid.size() &&
               inp_dsv4->k_rot_lid[size_t(il)]) {
        out = build_attn_comp(inp_dsv4, true, q, kv, qr_norm, cur, inp_pos, l.attn_sinks, kq_scale, il);
    } else if (ratio == HCA_RATIO && inp_dsv4->hca.kq_mask) {
        out = build_attn_comp(inp_dsv4, false, q, kv, nullptr, cur, inp_pos, l.attn_sinks, kq_scale, il);
    } else {
        // Also the path of a compressed layer whose pooled mask, or for csa the indexer's mask or
        // rotation, is absent: it then attends to the raw window alone.
        out = build_attn_raw(inp_dsv4, q, kv, l.attn_sinks, kq_scale, il);
    }

    return build_attn_output(out, inp_pos, rp, il);
}

// Undoes the rotation of the values and projects back to the model width. A value rotated at its
// own position and turned back at the query's position keeps only the rotation for the distance
// between them, so rp has to be the setting build_q_kv used.
ovra_tensor* murel_model_deepseek4::graph::build_attn_output(ovra_tensor* out, ovra_tensor* inp_pos,
                                                             const murel_rope_params& rp, int il) const {
    const murel_layer& l = model.layers[size_t(il)];
    const int64_t hd = hparams.n_embd_head_k(0), H = hparams.n_head(0), G = hparams.dsv4_o_group_count;
    out = rope(ovra_reshape_3d(ctx0, out, hd, H, n_tokens), inp_pos, rp, true);
    cb(out, "attn_derope", il);
    // one low-rank projection per group of heads, then the shared one
    out = ovra_reshape_3d(ctx0, out, hd * H / G, G, n_tokens);
    // Moves the groups to the last dimension so that one batched multiplication applies a separate
    // matrix to each. With 64 heads of 512 values and 8 groups, each matrix takes 4096 inputs.
    out = ovra_cont(ctx0, ovra_permute(ctx0, out, 0, 2, 1, 3));
    out = ovra_mul_mat(ctx0, l.wo_a, out);
    cb(out, "attn_wo_a", il);
    out = ovra_cont(ctx0, ovra_permute(ctx0, out, 0, 2, 1, 3));
    // Sets the groups' low-rank results side by side for each token, so rank 1024 in 8 groups
    // gives wo_b 8192 inputs.
    out = ovra_reshape_2d(ctx0, out, int64_t(hparams.dsv4_o_lora_rank) * G, n_tokens);
    out = build_lora_mm(l.wo_b, out);
    cb(out, "attn_out", il);
    return out;
}

// Adds the routed and the shared experts. The routed ones are chosen in one of three ways: by a
// table on the token id, by the gate with the usual bias, or, for embedding input, by the gate
// with the bias for such input when the file has one.
ovra_tensor* murel_model_deepseek4::graph::build_ffn_block(ovra_tensor* cur, int il) const {
    const murel_layer& l = model.layers[size_t(il)];
    const dsv4_layer_ext* e = m ? &m->ext[size_t(il)] : nullptr;
    // The choice below is made once for the whole batch, so tokens and embeddings cannot be mixed
    // in it.
    if (ubatch.is_mixed()) broken("!(ubatch).is_mixed() && \"mixed token/embd ubatch is not supported here\"");
    ovra_tensor* bias = nullptr;
    ovra_tensor* fixed = nullptr;
    // Embeddings carry no token ids, so even the leading hash layers go through the gate here.
    if (!ubatch.token) {
        bias = e && e->exp_probs_b_vl ? e->exp_probs_b_vl : l.ffn_exp_probs_b;
    } else if (e && uint32_t(il) < hparams.dsv4_hash_layer_count) {
        // Each token id picks a table row with its experts. The bias stays null because there is
        // no selection left to shift.
        fixed = ovra_get_rows(ctx0, e->tid2eid, res->t_tokens);
    } else {
        bias = l.ffn_exp_probs_b;
    }
    ovra_tensor* moe = build_moe_ffn(cur, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps, bias,
                                     n_expert, hparams.n_expert_used(uint32_t(il)), LLM_FFN_SILU,
                                     hparams.expert_weights_norm, hparams.expert_weights_scale,
                                     hparams.expert_gating_func, il, nullptr, nullptr, fixed);
    cb(moe, "ffn_moe_out", il);
    ovra_tensor* sh = build_ffn(cur, l.ffn_up_shexp, nullptr, l.ffn_up_shexp_s, l.ffn_gate_shexp, nullptr,
                                l.ffn_gate_shexp_s, l.ffn_down_shexp, nullptr, l.ffn_down_shexp_s, nullptr,
                                LLM_FFN_SILU, LLM_FFN_PAR, il);
    cb(sh, "ffn_shexp", il);
    ovra_tensor* out = ovra_add(ctx0, moe, sh);
    cb(out, "ffn_out", il);
    return out;
}

void murel_model_deepseek4::graph::record_streams_inp(ovra_tensor* x, int il) const {
    // Layers beyond the recording list return before any node is built. The main graph also calls
    // this with n_layer, to record the output of the last layer.
    if (size_t(il) >= res->t_layer_inp.size()) return;
    ovra_tensor* mean = hc_mean(*this, x);
    cb(mean, "layer_inp", il);
    record_layer_inp(*this, mean, il);
    // Nothing in the main computation uses the mean, so without this it would not become part of
    // the graph.
    ovra_build_forward_expand(gf, mean);
}

// Without earlier read weights, as in the first block, the input is stream 0: stepping by nb[2]
// goes from token to token and skips the other streams. The copy makes that strided view
// contiguous.
ovra_tensor* murel_model_deepseek4::graph::hc_read_late(ovra_tensor* x, ovra_tensor* pre, int il) const {
    return pre ? hc_collapse(*this, hc, x, pre, il)
               : ovra_cont(ctx0, ovra_view_2d(ctx0, x, n_embd, n_tokens, x->nb[2], 0));
}

// Wraps attention and experts in stream mixing: merge the streams into one input, run the step,
// write its result back to all. With late set, the merge weights lag one step: attention uses
// those the previous layer computed for its experts, and the experts use this layer's attention
// weights. Blocks must then be built in layer order with the same late object.
ovra_tensor* murel_model_deepseek4::graph::build_hc_block(ovra_tensor* x, const dsv4_hc_weights& w,
                                                          const std::function<ovra_tensor*(ovra_tensor*)>& attn,
                                                          dsv4_hc_late* late, int il) const {
    const murel_layer& l = model.layers[size_t(il)];
    hc_mix c = hc_mix_coeffs(*this, hc, x, w.attn_fn, w.attn_scale, w.attn_base, il);
    ovra_tensor* cur = late ? hc_read_late(x, late->prev, il) : hc_collapse(*this, hc, x, c.pre, il);
    cb(cur, "hc_attn_pre", il);
    cur = build_norm(cur, l.attn_norm, nullptr, LLM_NORM_RMS, il);
    cb(cur, "attn_norm", il);
    cur = attn(cur);
    ovra_tensor* x_a = hc_write(*this, hc, cur, x, c.post, il, c.comb);
    cb(x_a, "hc_attn_post", il);

    hc_mix d = hc_mix_coeffs(*this, hc, x_a, w.ffn_fn, w.ffn_scale, w.ffn_base, il);
    cur = hc_collapse(*this, hc, x_a, late ? c.pre : d.pre, il);
    cb(cur, "hc_ffn_pre", il);
    // Places the mixed streams and the write weights in the graph ahead of the expert nodes,
    // fixing their order of evaluation.
    if (late && late->expand) {
        ovra_build_forward_expand(gf, x_a);
        ovra_build_forward_expand(gf, d.post);
        ovra_build_forward_expand(gf, d.comb);
    }
    cur = build_norm(cur, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
    cb(cur, "ffn_norm", il);
    cur = build_ffn_block(cur, il);
    // Stored last, after the attention above has used the previous layer's weights.
    if (late) late->prev = d.pre;
    return hc_write(*this, hc, cur, x_a, d.post, il, d.comb);
}

// With build false only the members are set up, which is how graph_mtp gets the shared steps
// without the main graph. m is null for a model of another type, so it is checked before use.
murel_model_deepseek4::graph::graph(const llm_graph_params& params, bool build)
    : llm_graph_context(params),
      m(dynamic_cast<const murel_model_deepseek4*>(&model)),
      hc(dsv4_hc_config(hparams)) {
    if (!build) return;
    if (!m) broken("the deepseek4 graph runs on a deepseek4 model");
    require_main_layers(*m);
    ovra_tensor* embd = build_inp_embd(model.tok_embd);
    ovra_tensor* inp_pos = llm_build_inp_pos(params);
    ovra_tensor* inp_out_ids = llm_build_inp_out_ids(params);
    llm_graph_input_dsv4* inp = build_inp_dsv4();
    ovra_build_forward_expand(gf, inp->raw.self_attn_mask.kq_mask);

    ovra_tensor* x = hc_enter(*this, hc, embd);
    for (int il = 0; il < n_layer; il++) {
        record_streams_inp(x, il);
        auto attn = [&](ovra_tensor* cur) { return build_attn_block(inp, nullptr, cur, inp_pos, il); };
        x = build_cvec(build_hc_block(x, dsv4_hc_weights::of(m->ext[size_t(il)]), attn, nullptr, il), il);
        cb(x, "l_last", il);
    }
    record_streams_inp(x, n_layer);

    // Lays a token's streams end to end, so a single row lookup fetches them all: 4 streams of
    // 4096 values make rows of 16384. graph_mtp expects its hidden input in this width.
    ovra_tensor* flat = ovra_reshape_2d(ctx0, ovra_cont(ctx0, x), n_embd * hc.hc, n_tokens);
    ovra_tensor* rows = ovra_get_rows(ctx0, flat, inp_out_ids);
    // Masked output keeps just the requested rows; otherwise every token's state is exposed. Both
    // tensors lead to the logits, so neither has to be added to the graph separately.
    ovra_tensor* h_nextn = cparams.embeddings_nextn && cparams.embeddings_nextn_masked ? rows : flat;
    cb(h_nextn, "h_nextn", -1);
    res->t_h_nextn = h_nextn;
    ovra_tensor* xo = ovra_reshape_3d(ctx0, rows, n_embd, hc.hc, rows->ne[1]);
    ovra_tensor* cur = hc_head(*this, hc, xo, m->output_hc_fn, m->output_hc_scale, m->output_hc_base);
    cur = build_norm(cur, model.output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    res->t_embd = cur;
    ovra_tensor* logits = ovra_mul_mat(ctx0, model.output, cur);
    cb(logits, "result_output", -1);
    res->t_logits = logits;
    ovra_build_forward_expand(gf, logits);
}

murel_model_deepseek4::graph_mtp::graph_mtp(const llm_graph_params& params) : graph(params, false) {
    // A file can reach every one of these, so they fail the decode instead of the process.
    const auto require_file = [](bool ok, const char* what) {
        if (!ok) throw std::runtime_error(what);
    };
    require_file(n_layer_nextn > 0, "DEEPSEEK4 MTP requires n_layer_nextn > 0");
    require_file(n_layer_nextn == 1, "DEEPSEEK4 MTP currently only supports a single MTP block");
    // Checked before it becomes a layer index. As one block is the limit, only offset 0 passes and
    // il is the first layer after the main ones.
    const int32_t k = cparams.nextn_layer_offset;
    require_file(k >= 0 && k < n_layer_nextn, "nextn_layer_offset out of range [0, n_layer_nextn)");
    require_file(!ubatch.is_mixed(), "mixed token/embd ubatch is not supported here");
    // The input hidden state holds all streams of a token, not one merged vector, so the model's
    // output width must be n_embd times the stream count.
    require_file(hparams.n_embd_out() == uint32_t(n_embd * hc.hc), "DEEPSEEK4 MTP hidden width mismatch");
    const int il = int(n_layer) + k;
    const murel_layer& l = model.layers[size_t(il)];
    require_file(l.nextn.eh_proj != nullptr, "MTP block missing nextn.eh_proj");
    require_file(l.nextn.enorm != nullptr, "MTP block missing nextn.enorm");
    require_file(l.nextn.hnorm != nullptr, "MTP block missing nextn.hnorm");
    // The attention path for this block has no compressor inputs, and build_attn_block would abort
    // the process on another ratio. Throwing here keeps it to a failed decode.
    require_file(hparams.dsv4_compress_ratios[size_t(il)] == 0, "DEEPSEEK4 MTP block must not be compressed");
    require_file(uint32_t(il) >= hparams.dsv4_hash_layer_count, "DEEPSEEK4 MTP does not support hash-routed MTP blocks");
    // A block without its own norm or head borrows the main model's; only when both are missing is
    // it refused.
    ovra_tensor* head_norm_w = l.nextn.shared_head_norm ? l.nextn.shared_head_norm : model.output_norm;
    require_file(head_norm_w != nullptr, "DEEPSEEK4 MTP missing shared head norm");
    ovra_tensor* head_w = l.nextn.shared_head_head ? l.nextn.shared_head_head : model.output;
    require_file(head_w != nullptr, "DEEPSEEK4 MTP missing LM head");
    const dsv4_layer_ext& e = m->ext[size_t(il)];
    const int64_t width = n_embd * hc.hc;

    ovra_tensor* hs = nullptr;
    ovra_tensor* tok = build_inp_mtp(l.nextn.embed_tokens ? l.nextn.embed_tokens : model.tok_embd, width, il, &hs);
    ovra_tensor* inp_pos = llm_build_inp_pos(params);
    ovra_tensor* inp_out_ids = llm_build_inp_out_ids(params);
    llm_graph_input_attn_k_iswa* inp_k = build_inp_attn_k_iswa();

    ovra_tensor* h = ovra_reshape_3d(ctx0, hs, n_embd, hc.hc, n_tokens);
    cb(h, "mtp_h_state", il);
    ovra_tensor* hn = build_norm(h, l.nextn.hnorm, nullptr, LLM_NORM_RMS, il);
    cb(hn, "mtp_hnorm", il);
    ovra_tensor* en = build_norm(tok, l.nextn.enorm, nullptr, LLM_NORM_RMS, il);
    // The token embedding has one vector per token, the hidden state one per stream. Repeating it
    // gives every stream the same token half, and the concatenation makes [2 * n_embd, hc,
    // n_tokens].
    en = ovra_repeat_4d(ctx0, ovra_reshape_3d(ctx0, en, n_embd, 1, n_tokens), n_embd, hc.hc, n_tokens, 1);
    cb(en, "mtp_enorm", il);
    ovra_tensor* z = ovra_concat(ctx0, en, hn, 0);
    cb(z, "mtp_concat", il);
    ovra_tensor* x = build_lora_mm(l.nextn.eh_proj, z, l.nextn.eh_proj_s);
    cb(x, "mtp_eh_proj", il);

    // From here the steps follow build_hc_block without late weights: each merge uses the
    // coefficients just computed from its own input.
    hc_mix c = hc_mix_coeffs(*this, hc, x, e.hc_attn_fn, e.hc_attn_scale, e.hc_attn_base, il);
    ovra_tensor* cur = hc_collapse(*this, hc, x, c.pre, il);
    cb(cur, "mtp_hc_attn_pre", il);
    cur = build_norm(cur, l.attn_norm, nullptr, LLM_NORM_RMS, il);
    cb(cur, "mtp_attn_norm", il);
    cur = build_dsv4_attn(inp_k, cur, inp_pos, il);
    ovra_tensor* x_a = hc_write(*this, hc, cur, x, c.post, il, c.comb);
    cb(x_a, "mtp_hc_attn_post", il);
    hc_mix d = hc_mix_coeffs(*this, hc, x_a, e.hc_ffn_fn, e.hc_ffn_scale, e.hc_ffn_base, il);
    cur = hc_collapse(*this, hc, x_a, d.pre, il);
    cb(cur, "mtp_hc_ffn_pre", il);
    cur = build_norm(cur, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
    cb(cur, "mtp_ffn_norm", il);
    cur = build_ffn_block(cur, il);
    cb(cur, "mtp_ffn_out", il);
    x = build_cvec(hc_write(*this, hc, cur, x_a, d.post, il, d.comb), il);
    cb(x, "mtp_l_out", il);

    // Only the output rows are kept as the next hidden state, whatever the masking setting says.
    // They stay unmerged, in the width this block takes as input.
    ovra_tensor* rows = ovra_get_rows(ctx0, ovra_reshape_2d(ctx0, ovra_cont(ctx0, x), width, n_tokens), inp_out_ids);
    cb(rows, "h_nextn", -1);
    res->t_h_nextn = rows;
    ovra_tensor* o = ovra_reshape_3d(ctx0, rows, n_embd, hc.hc, rows->ne[1]);
    // The streams are merged with the main model's head weights, even when the norm and the head
    // that follow are the block's own.
    o = hc_head(*this, hc, o, m->output_hc_fn, m->output_hc_scale, m->output_hc_base);
    cb(o, "mtp_hc_head", -1);
    o = build_norm(o, head_norm_w, nullptr, LLM_NORM_RMS, -1);
    cb(o, "mtp_shared_head_norm", -1);
    res->t_embd = o;
    ovra_tensor* logits = ovra_mul_mat(ctx0, head_w, o);
    cb(logits, "result_output", -1);
    res->t_logits = logits;
    ovra_build_forward_expand(gf, logits);
}
