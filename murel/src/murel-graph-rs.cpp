// Recurrent-state graph inputs, the hybrid memory's composite input, and the
// gathering and storing of recurrent states inside a graph.
#include "murel-graph-context.h"

#include "murel-arch.h"
#include "murel-memory-hybrid.h"
#include "murel-memory-recurrent.h"

#include <algorithm>

// ---- llm_graph_input_rs ----

namespace {

// Writes, for each of the n_rs entries, the slot its state is read from. s_copy_main and
// s_copy_extra are views of this tensor, so they are filled along with it. The values go straight
// through the data pointer, which is why the buffer must be in host memory.
void fill_s_copy(ovra_tensor* s_copy, const murel_memory_recurrent_context* ctx, const char* host_msg) {
    // a graph that never reads the states leaves the tensor without memory
    if (s_copy == nullptr || s_copy->buffer == nullptr) return;
    if (!ovra_backend_buffer_is_host(s_copy->buffer)) OVRA_ABORT("%s", host_msg);
    const uint32_t n_rs = ctx->get_n_rs();
    int32_t* data = static_cast<int32_t*>(s_copy->data);
    for (uint32_t i = 0; i < n_rs; ++i) data[i] = ctx->s_copy(int(i));
}

}  // namespace

void llm_graph_input_rs::set_input(const murel_ubatch* ubatch) {
    fill_s_copy(s_copy, mctx, "ovra_backend_buffer_is_host(s_copy->buffer)");
    if (ubatch) set_input_replay(mctx, *ubatch);
}

void llm_graph_input_rs::set_input_replay(const murel_memory_recurrent_context* ctx, const murel_ubatch& ubatch) {
    // rs_replay is tested first because make_inp_rs() creates rep_n and rep_cols only when it is
    // set.
    if (!rs_replay || rep_n->buffer == nullptr || rep_cols->buffer == nullptr) return;
    if (!ovra_backend_buffer_is_host(rep_n->buffer)) OVRA_ABORT("ovra_backend_buffer_is_host(rep_n->buffer)");
    if (!ovra_backend_buffer_is_host(rep_cols->buffer)) OVRA_ABORT("ovra_backend_buffer_is_host(rep_cols->buffer)");
    int32_t* n_data = static_cast<int32_t*>(rep_n->data);
    int32_t* c_data = static_cast<int32_t*>(rep_cols->data);
    for (uint32_t s = 0; s < ubatch.n_seqs; ++s) {
        const int64_t n_rep = ctx->get_n_rep(int(s));
        if (n_rep > n_pend) OVRA_ABORT("n_rep <= n_pend");
        n_data[s] = int32_t(n_rep);
        // Each sequence gets a run of consecutive columns starting at its own n_rep. With n_rep 2
        // and n_rep_cols 3, the row for sequence 1 is entries 3 to 5 and holds 2, 3, 4.
        for (int64_t j = 0; j < n_rep_cols; ++j) c_data[s * n_rep_cols + j] = int32_t(n_rep + j);
    }
}

// head, rs_z and in_place went into view offsets and node choices when the graph was built, so a
// changed value needs a new graph even if all shapes match. A null context or missing copy tensors
// count as no fit.
bool llm_graph_input_rs::fits(const murel_memory_recurrent_context* ctx, const murel_ubatch& ubatch) const {
    if (ctx == nullptr || s_copy == nullptr || s_copy_main == nullptr) return false;
    return s_copy->ne[0] == int64_t(ctx->get_n_rs()) && s_copy_main->ne[0] == int64_t(ubatch.n_seqs) &&
           head == ctx->get_head() && rs_z == ctx->get_rs_z() &&
           in_place == ctx->slots_in_place(ubatch.n_seqs);
}

bool llm_graph_input_rs::can_reuse(const llm_graph_params& params) {
    // Stored before the test so that on reuse set_input() reads the states for the new micro-batch
    // rather than those the graph was built with.
    mctx = static_cast<const murel_memory_recurrent_context*>(params.mctx);
    return fits(mctx, params.ubatch);
}

// ---- llm_graph_input_mem_hybrid ----

void llm_graph_input_mem_hybrid::set_input(const murel_ubatch* ubatch) {
    const murel_kv_cache_context* attn = mctx->get_attn();
    const murel_memory_recurrent_context* recr = mctx->get_recr();
    attn->set_input_k_idxs(inp_attn->k_idxs, ubatch);
    attn->set_input_v_idxs(inp_attn->v_idxs, ubatch);
    attn->set_input_kq_mask(inp_attn->self_kq_mask, ubatch, cparams.causal_attn);
    // recr comes from this object's mctx, as can_reuse() renews that pointer and not the one held
    // in inp_rs.
    fill_s_copy(inp_rs->s_copy, recr, "ovra_backend_buffer_is_host(inp_rs->s_copy->buffer)");
    if (ubatch) inp_rs->set_input_replay(recr, *ubatch);
}

// Rebinds the context, then requires both halves to fit; a null context is refused before it is
// used. The && chain stops at the first mismatch.
bool llm_graph_input_mem_hybrid::can_reuse(const llm_graph_params& params) {
    mctx = static_cast<const murel_memory_hybrid_context*>(params.mctx);
    if (mctx == nullptr) return false;
    const murel_ubatch& ub = params.ubatch;
    const murel_kv_cache_context* attn = mctx->get_attn();
    bool ok = inp_attn->k_idxs && inp_attn->k_idxs->ne[0] == int64_t(ub.n_tokens);
    ok = ok && llm_mask_fits_rows(inp_attn->self_kq_mask, inp_attn->n_kv, attn, ub, cparams);
    ok = ok && inp_rs->fits(mctx->get_recr(), ub);
    return ok;
}

// ---- input builders ----

namespace {

// Builds the recurrent input without registering it, so that it can stand alone or become part of
// a hybrid input. head, rs_z and in_place are recorded for fits() to compare later.
std::unique_ptr<llm_graph_input_rs> make_inp_rs(const llm_graph_context& g,
                                                const murel_memory_recurrent_context* rctx) {
    OVRA_ASSERT(rctx != nullptr);
    auto inp = std::make_unique<llm_graph_input_rs>(rctx);
    const int64_t n_rs = rctx->get_n_rs();
    const int64_t n_seqs = g.ubatch.n_seqs;
    inp->s_copy = ovra_new_tensor_1d(g.ctx0, OVRA_TYPE_I32, n_rs);
    ovra_set_input(inp->s_copy);
    ovra_set_name(inp->s_copy, "rs_s_copy");
    inp->s_copy_main = ovra_view_1d(g.ctx0, inp->s_copy, n_seqs, 0);
    // Starts at entry 1 whatever n_seqs is: with n_rs 4 it covers entries 1 to 3. For two
    // sequences entry 1 is still one of the main ones, which build_rs() allows for when it picks
    // the extra rows.
    inp->s_copy_extra = ovra_view_1d(g.ctx0, inp->s_copy, n_rs - 1, inp->s_copy->nb[0]);
    inp->head = rctx->get_head();
    inp->rs_z = rctx->get_rs_z();
    inp->rs_replay = rctx->has_rs_replay();
    inp->in_place = rctx->slots_in_place(uint32_t(n_seqs));
    if (inp->rs_replay) {
        const murel_hparams& hp = g.hparams;
        const int64_t w_conv = int64_t(hp.ssm_d_conv) - 1;
        const int64_t w_extra =
            hp.n_embd_conv_extra() != 0 ? (int64_t(hp.ple_conv_kernel) - 1) * int64_t(hp.ple_ngram_size) : 0;
        // One tensor serves both windows, so it takes the wider. With ssm_d_conv 4,
        // ple_conv_kernel 3 and ple_ngram_size 2 the widths are 3 and 2 * 2 = 4, giving 4 columns,
        // of which the first 3 form rep_cols_conv.
        inp->n_rep_cols = std::max(w_conv, w_extra);
        inp->n_pend = int64_t(g.cparams.n_rs_seq) + 1;
        inp->rep_cols = ovra_new_tensor_2d(g.ctx0, OVRA_TYPE_I32, inp->n_rep_cols, n_seqs);
        ovra_set_input(inp->rep_cols);
        ovra_set_name(inp->rep_cols, "rs_rep_cols");
        // A narrower window can be a prefix because the columns count up from n_rep in every row,
        // so the first w of them are the window of width w.
        const auto cols_view = [&](int64_t w) {
            if (w == inp->n_rep_cols) return inp->rep_cols;
            return ovra_view_2d(g.ctx0, inp->rep_cols, w, n_seqs, inp->rep_cols->nb[1], 0);
        };
        inp->rep_cols_conv = cols_view(w_conv);
        inp->rep_cols_extra = w_extra == 0 ? nullptr : cols_view(w_extra);
        inp->rep_n = ovra_new_tensor_1d(g.ctx0, OVRA_TYPE_I32, n_seqs);
        ovra_set_input(inp->rep_n);
        ovra_set_name(inp->rep_n, "rs_rep_n");
    }
    return inp;
}

// The KV attention input over the attention member of a hybrid memory.
std::unique_ptr<llm_graph_input_attn_kv> make_inp_attn_kv(const llm_graph_context& g,
                                                          const murel_kv_cache_context* kctx) {
    if (!(g.hparams.swa_type == MUREL_SWA_TYPE_NONE))
        OVRA_ABORT("hparams.swa_type == MUREL_SWA_TYPE_NONE && \"Use murel_kv_cache_iswa for SWA\"");
    OVRA_ASSERT(kctx != nullptr);
    auto inp = std::make_unique<llm_graph_input_attn_kv>(g.hparams, g.cparams, kctx);
    inp->k_idxs = kctx->build_input_k_idxs(g.ctx0, g.ubatch);
    inp->v_idxs = kctx->build_input_v_idxs(g.ctx0, g.ubatch);
    inp->n_kv = kctx->get_n_kv();
    const uint32_t n_rows = kctx->get_n_kv_rows();
    // With KV rows the mask has n_rows columns and comes with an index tensor that has one list
    // per sequence group. Otherwise it spans all n_kv cells and needs no indices.
    if (g.cparams.kv_rows && n_rows > 0) {
        const int64_t groups = g.ubatch.n_seq_groups();
        inp->self_kq_mask.rows = ovra_new_tensor_2d(g.ctx0, OVRA_TYPE_I32, n_rows, groups);
        ovra_set_name(inp->self_kq_mask.rows, "attn_inp_kv_rows");
        ovra_set_input(inp->self_kq_mask.rows);
        inp->self_kq_mask.kq_mask =
            ovra_new_tensor_4d(g.ctx0, OVRA_TYPE_F16, n_rows, g.n_tokens / groups, 1, groups);
    } else {
        // A unified cache is treated as one group; otherwise each distinct sequence forms its own,
        // and the tokens are split evenly among them. 8 tokens, 2 sequences and 32 cells give [32,
        // 4, 1, 2].
        const int64_t groups = g.cparams.kv_unified ? 1 : g.ubatch.n_seqs_unq;
        inp->self_kq_mask.kq_mask = ovra_new_tensor_4d(g.ctx0, g.cparams.flash_attn ? OVRA_TYPE_F16 : OVRA_TYPE_F32,
                                                       inp->n_kv, g.n_tokens / groups, 1, groups);
    }
    ovra_set_name(inp->self_kq_mask.kq_mask, "attn_inp_kq_mask");
    ovra_set_input(inp->self_kq_mask.kq_mask);
    inp->k_rot = kctx->get_k_rot();
    inp->v_rot = kctx->get_v_rot();
    return inp;
}

}  // namespace

llm_graph_input_rs* llm_graph_context::build_inp_rs() const {
    auto inp = make_inp_rs(*this, static_cast<const murel_memory_recurrent_context*>(mctx));
    // res owns the input from here on; the returned pointer is borrowed and lasts as long as res
    // keeps the input.
    return static_cast<llm_graph_input_rs*>(res->add_input(std::move(inp)));
}

// Only the composite is registered with res. It owns its two parts and supplies their data in its
// own set_input(), so they are not filled separately.
llm_graph_input_mem_hybrid* llm_graph_context::build_inp_mem_hybrid() const {
    const auto* hctx = static_cast<const murel_memory_hybrid_context*>(mctx);
    OVRA_ASSERT(hctx != nullptr);
    auto inp_rs = make_inp_rs(*this, hctx->get_recr());
    auto inp_attn = make_inp_attn_kv(*this, hctx->get_attn());
    auto inp = std::make_unique<llm_graph_input_mem_hybrid>(cparams, std::move(inp_attn), std::move(inp_rs), hctx);
    return static_cast<llm_graph_input_mem_hybrid*>(res->add_input(std::move(inp)));
}

// ---- hybrid inputs over a K-only cache and over the sliding-window pair ----

namespace {

bool has_buffer(const ovra_tensor* t) { return t && t->buffer; }

void fill_hybrid_rs(llm_graph_input_rs* inp_rs, const murel_memory_recurrent_context* recr,
                    const murel_ubatch* ubatch) {
    fill_s_copy(inp_rs->s_copy, recr, "ovra_backend_buffer_is_host(inp_rs->s_copy->buffer)");
    if (ubatch) inp_rs->set_input_replay(recr, *ubatch);
}

// [n_kv, n_tokens] relative positions over the visible cells of one cache.
ovra_tensor* new_rel_pos(ovra_context* ctx, const murel_kv_cache_context* kctx, const murel_ubatch& ub,
                         const char* name) {
    ovra_tensor* t = ovra_new_tensor_2d(ctx, OVRA_TYPE_I32, kctx->get_n_kv(), int64_t(ub.n_tokens));
    ovra_set_input(t);
    ovra_set_name(t, name);
    return t;
}

// Checks the two dimensions new_rel_pos() used, so a change to the shape has to be made in both.
bool rel_pos_fits(const ovra_tensor* t, const murel_kv_cache_context* kctx, const murel_ubatch& ub) {
    return t && t->ne[0] == int64_t(kctx->get_n_kv()) && t->ne[1] == int64_t(ub.n_tokens);
}

}  // namespace

void llm_graph_input_mem_hybrid_k::set_input(const murel_ubatch* ubatch) {
    const murel_kv_cache_context* attn = mctx->get_attn();
    attn->set_input_k_idxs(inp_attn->k_idxs, ubatch);
    // The mask may have been left without memory, in which case there is nothing to fill. Unlike
    // the plain hybrid input, this one has no value indices to set.
    if (has_buffer(inp_attn->self_kq_mask.kq_mask))
        attn->set_input_kq_mask(inp_attn->self_kq_mask, ubatch, cparams.causal_attn);
    fill_hybrid_rs(inp_rs.get(), mctx->get_recr(), ubatch);
}

bool llm_graph_input_mem_hybrid_k::can_reuse(const llm_graph_params& params) {
    mctx = static_cast<const murel_memory_hybrid_context*>(params.mctx);
    if (mctx == nullptr) return false;
    const murel_ubatch& ub = params.ubatch;
    bool ok = inp_attn->k_idxs && inp_attn->k_idxs->ne[0] == int64_t(ub.n_tokens);
    ok = ok && llm_mask_fits_rows(inp_attn->self_kq_mask, 0, mctx->get_attn(), ub, cparams);
    ok = ok && inp_rs->fits(mctx->get_recr(), ub);
    return ok;
}

void llm_graph_input_mem_hybrid_iswa::set_input(const murel_ubatch* ubatch) {
    const murel_kv_cache_iswa_context* attn = mctx->get_attn();
    inp_attn->set_input_ctx(attn->get_base(), attn->get_swa(), ubatch);
    fill_hybrid_rs(inp_rs.get(), mctx->get_recr(), ubatch);
}

bool llm_graph_input_mem_hybrid_iswa::can_reuse(const llm_graph_params& params) {
    mctx = static_cast<const murel_memory_hybrid_iswa_context*>(params.mctx);
    if (mctx == nullptr) return false;
    const murel_kv_cache_iswa_context* attn = mctx->get_attn();
    // The last argument matches the one given to build_attn_inp_kv_iswa_impl() when this input was
    // built: true here, false for the variant with relative positions.
    const bool a = inp_attn->fits(attn->get_base(), attn->get_swa(), params.ubatch, true);
    return a && inp_rs->fits(mctx->get_recr(), params.ubatch);
}

void llm_graph_input_mem_hybrid_iswa_rel::set_input(const murel_ubatch* ubatch) {
    const murel_kv_cache_iswa_context* attn = mctx->get_attn();
    inp_attn->set_input_ctx(attn->get_base(), attn->get_swa(), ubatch);
    // The base and sliding-window caches each have their own cells and limit, so the positions are
    // computed per cache, and only where the tensor got memory.
    if (has_buffer(rel_pos)) attn->get_base()->set_input_rel_pos(rel_pos, ubatch, rel_limit);
    if (has_buffer(rel_pos_swa)) attn->get_swa()->set_input_rel_pos(rel_pos_swa, ubatch, rel_limit_swa);
    fill_hybrid_rs(inp_rs.get(), mctx->get_recr(), ubatch);
}

bool llm_graph_input_mem_hybrid_iswa_rel::can_reuse(const llm_graph_params& params) {
    mctx = static_cast<const murel_memory_hybrid_iswa_context*>(params.mctx);
    if (mctx == nullptr) return false;
    const murel_ubatch& ub = params.ubatch;
    const murel_kv_cache_iswa_context* attn = mctx->get_attn();
    bool ok = inp_attn->fits(attn->get_base(), attn->get_swa(), ub, false);
    ok = ok && rel_pos_fits(rel_pos, attn->get_base(), ub) && rel_pos_fits(rel_pos_swa, attn->get_swa(), ub);
    return ok && inp_rs->fits(mctx->get_recr(), ub);
}

llm_graph_input_mem_hybrid_k* llm_graph_context::build_inp_mem_hybrid_k() const {
    const auto* hctx = static_cast<const murel_memory_hybrid_context*>(mctx);
    OVRA_ASSERT(hctx != nullptr);
    auto inp_rs = make_inp_rs(*this, hctx->get_recr());
    OVRA_ASSERT(hctx->get_attn() != nullptr);
    auto inp_attn = build_attn_inp_k_impl(hctx->get_attn());
    auto inp = std::make_unique<llm_graph_input_mem_hybrid_k>(cparams, std::move(inp_attn), std::move(inp_rs), hctx);
    return static_cast<llm_graph_input_mem_hybrid_k*>(res->add_input(std::move(inp)));
}

llm_graph_input_mem_hybrid_iswa* llm_graph_context::build_inp_mem_hybrid_iswa() const {
    const auto* hctx = static_cast<const murel_memory_hybrid_iswa_context*>(mctx);
    OVRA_ASSERT(hctx != nullptr);
    auto inp_rs = make_inp_rs(*this, hctx->get_recr());
    auto inp_attn = build_attn_inp_kv_iswa_impl(hctx->get_attn(), true);
    auto inp =
        std::make_unique<llm_graph_input_mem_hybrid_iswa>(cparams, std::move(inp_attn), std::move(inp_rs), hctx);
    return static_cast<llm_graph_input_mem_hybrid_iswa*>(res->add_input(std::move(inp)));
}

llm_graph_input_mem_hybrid_iswa_rel* llm_graph_context::build_inp_mem_hybrid_iswa_rel(int32_t limit,
                                                                                      int32_t limit_swa) const {
    const auto* hctx = static_cast<const murel_memory_hybrid_iswa_context*>(mctx);
    OVRA_ASSERT(hctx != nullptr);
    auto inp_rs = make_inp_rs(*this, hctx->get_recr());
    const murel_kv_cache_iswa_context* pctx = hctx->get_attn();
    // the relative bias is added to a dense mask, which KV rows would not give
    auto inp_attn = build_attn_inp_kv_iswa_impl(pctx, false);
    auto inp = std::make_unique<llm_graph_input_mem_hybrid_iswa_rel>(cparams, std::move(inp_attn), std::move(inp_rs),
                                                                     limit, limit_swa, hctx);
    inp->rel_pos = new_rel_pos(ctx0, pctx->get_base(), ubatch, "attn_inp_rel_pos");
    inp->rel_pos_swa = new_rel_pos(ctx0, pctx->get_swa(), ubatch, "attn_inp_rel_pos_swa");
    return static_cast<llm_graph_input_mem_hybrid_iswa_rel*>(res->add_input(std::move(inp)));
}

// ---- state access ----

ovra_tensor* llm_graph_context::build_rs(llm_graph_input_rs* inp, ovra_tensor* s, int32_t state_size,
                                         int32_t n_seqs, const llm_graph_get_rows_fn& get_state_rows) const {
    const murel_memory_recurrent_context* rctx = inp->mctx;
    // With get_state_rows the callback reads the sequences' own rows through s_copy_main, so the
    // gather can leave out entry 0.
    ovra_tensor* ids = get_state_rows ? inp->s_copy_extra : inp->s_copy;
    const int64_t n_rs = rctx->get_n_rs();
    const int64_t head = rctx->get_head();
    const int32_t rs_z = rctx->get_rs_z();

    ovra_tensor* states = ovra_reshape_2d(ctx0, s, state_size, s->ne[1]);

    // A new sequence starts from the zero slot; clear it before anything reads it.
    ovra_tensor* zero = ovra_view_1d(ctx0, states, rs_z >= 0 ? state_size : 0,
                                     size_t(std::max(rs_z, 0)) * states->nb[1]);
    ovra_build_forward_expand(gf, ovra_fill_inplace(ctx0, zero, 0.0f));

    ovra_tensor* gathered = ovra_get_rows(ctx0, states, ids);
    ovra_tensor* out = get_state_rows
                           ? get_state_rows(ctx0, states, inp->s_copy_main)
                           : ovra_view_2d(ctx0, gathered, state_size, n_seqs, gathered->nb[1], 0);
    // Scheduled before the copy below, which writes to slots that out may still have to read from.
    ovra_build_forward_expand(gf, out);

    // Slots past the sequences' own keep their state, moved from their sources.
    const int64_t n_extra = n_rs - n_seqs;
    if (n_extra > 0) {
        // Row of gathered where the extra slots begin. With n_rs 4 and n_seqs 2, the full list
        // gives 2 - (4 - 4) = 2; the list that starts at entry 1 has 3 ids and gives 2 - (4 - 3) =
        // 1, which is the same entry.
        const int64_t first = n_seqs - (n_rs - ids->ne[0]);
        ovra_tensor* src = ovra_view_2d(ctx0, gathered, state_size, n_extra, gathered->nb[1],
                                        size_t(first) * gathered->nb[1]);
        ovra_tensor* dst = ovra_view_2d(ctx0, states, state_size, n_extra, states->nb[1],
                                        size_t(head + n_seqs) * states->nb[1]);
        ovra_build_forward_expand(gf, ovra_cpy(ctx0, src, dst));
    }
    return out;
}

// Tells whether build_rs_rows() may take the place of build_rs() for this tensor. Beyond the flag
// from the memory context, the tensor has to be plain floats in one contiguous block of host
// memory. The null test comes before the buffer is queried.
bool llm_graph_context::rs_in_place(const llm_graph_input_rs* inp, const ovra_tensor* s) const {
    return inp->in_place && s->type == OVRA_TYPE_F32 && s->buffer != nullptr &&
           ovra_backend_buffer_is_host(s->buffer) && ovra_is_contiguous(s);
}

// Hands out the slots themselves, from head on, instead of a gathered copy, so writes to the
// result change the stored state. This holds only if each sequence's state already lies in its own
// slot, hence the assert.
ovra_tensor* llm_graph_context::build_rs_rows(llm_graph_input_rs* inp, ovra_tensor* s, int32_t state_size,
                                              int32_t n_seqs) const {
    OVRA_ASSERT(inp->in_place);
    const int64_t head = inp->mctx->get_head();
    const int32_t rs_z = inp->mctx->get_rs_z();
    ovra_tensor* states = ovra_reshape_2d(ctx0, s, state_size, s->ne[1]);
    if (rs_z >= 0) {
        ovra_tensor* zero = ovra_view_1d(ctx0, states, state_size, size_t(rs_z) * states->nb[1]);
        ovra_tensor* cleared = ovra_fill_inplace(ctx0, zero, 0.0f);
        ovra_build_forward_expand(gf, cleared);
        // Here the one sequence's slot is the one being cleared. Returning the cleared tensor
        // rather than a fresh view makes readers depend on the fill, so it cannot be ordered after
        // them.
        if (n_seqs == 1 && rs_z == head) return ovra_reshape_2d(ctx0, cleared, state_size, 1);
    }
    return ovra_view_2d(ctx0, states, state_size, n_seqs, states->nb[1], size_t(head) * states->nb[1]);
}

// Saves states out of y, whose first dimension is n_state earlier columns followed by T new ones.
// With n_rs_seq 0 only the last n_state columns are kept: n_state 3 and T 5 make 8 columns, of
// which 5 to 7 are copied to the slots from head on. Otherwise the states after the most recent
// tokens are kept as snapshots too.
ovra_tensor* llm_graph_context::build_rs_store(llm_graph_input_rs* inp, ovra_tensor* s, ovra_tensor* y,
                                               int64_t n_state, size_t offset) const {
    const murel_memory_recurrent_context* rctx = inp->mctx;
    const int64_t T = y->ne[0] - n_state;
    const size_t es = ovra_element_size(y);
    const size_t base = size_t(rctx->get_head()) * s->nb[1] + offset;
    ovra_tensor* node = nullptr;
    if (cparams.n_rs_seq == 0) {
        ovra_tensor* src = ovra_view_3d(ctx0, y, n_state, y->ne[1], y->ne[2], y->nb[1], y->nb[2], size_t(T) * es);
        ovra_tensor* dst = ovra_view_2d(ctx0, s, n_state * y->ne[1], y->ne[2], s->nb[1], base);
        node = ovra_cpy(ctx0, src, dst);
    } else {
        const int64_t R = cparams.n_rs_seq;
        const int64_t P = R + 1;
        const int64_t K = std::min(P, T);
        ovra_tensor* slot_rev = ovra_scale_bias(ctx0, ovra_arange(ctx0, 0.0f, float(P), 1.0f), -1.0f, float(R));
        slot_rev = ovra_cast(ctx0, slot_rev, OVRA_TYPE_I32);
        cb(slot_rev, "s_slot_rev", -1);
        // The last K entries send the newest state to snapshot 0. With n_rs_seq 3, slot_rev is 3,
        // 2, 1, 0; for T = 2, K is 2 and idx is 1, 0, so the state after the first token goes to
        // snapshot 1 and the final one to snapshot 0.
        ovra_tensor* idx = ovra_view_1d(ctx0, slot_rev, K, size_t(P - K) * slot_rev->nb[0]);
        // window k holds the state after token T - K + k; the last one is the final state
        ovra_tensor* src =
            ovra_view_4d(ctx0, y, n_state, K, y->ne[1], y->ne[2], es, y->nb[1], y->nb[2], size_t(T - K + 1) * es);
        const size_t es_s = ovra_element_size(s);
        // Snapshots lie get_size() slots apart: with size 8 and head 2, snapshot 1 of the first
        // sequence is in slot 10.
        ovra_tensor* dst = ovra_view_4d(ctx0, s, n_state, P, y->ne[1], y->ne[2], size_t(rctx->get_size()) * s->nb[1],
                                        size_t(n_state) * es_s, s->nb[1], base);
        // Snapshots not named in idx keep what they held; with n_rs_seq 3 and two tokens those are
        // 2 and 3.
        node = ovra_set_rows(ctx0, dst, src, idx);
    }
    ovra_build_forward_expand(gf, node);
    return node;
}

ovra_tensor* llm_graph_context::build_rwkv_token_shift_load(llm_graph_input_rs* inp, const murel_ubatch& ub,
                                                            int il) const {
    const auto* rctx = static_cast<const murel_memory_recurrent_context*>(mctx);
    const int32_t n_seqs = int32_t(ub.n_seqs);
    const int64_t count = hparams.token_shift_count;
    // build_rs() yields n_embd_r() values per sequence, so that has to equal n_embd *
    // token_shift_count for the reshape below.
    ovra_tensor* states = build_rs(inp, rctx->get_r_l(il), int32_t(hparams.n_embd_r()), n_seqs);
    return ovra_reshape_3d(ctx0, states, n_embd, count, n_seqs);
}

// Only creates the copy node, unlike build_rs_store(), which also adds its node to the graph; here
// that is left to the caller.
ovra_tensor* llm_graph_context::build_rwkv_token_shift_store(ovra_tensor* token_shift, const murel_ubatch& ub,
                                                             int il) const {
    const auto* rctx = static_cast<const murel_memory_recurrent_context*>(mctx);
    const int64_t n_seqs = ub.n_seqs;
    const int64_t count = hparams.token_shift_count;
    const int64_t width = hparams.n_embd_r();
    ovra_tensor* r = rctx->get_r_l(il);
    const size_t es = ovra_element_size(r);
    ovra_tensor* src = ovra_view_1d(ctx0, token_shift, count * n_embd * n_seqs, 0);
    // Starts at the slot of the first sequence: head 3, width 16 and 4-byte elements give an
    // offset of 192 bytes.
    ovra_tensor* dst = ovra_view_1d(ctx0, r, n_seqs * width, size_t(rctx->get_head()) * size_t(width) * es);
    return ovra_cpy(ctx0, src, dst);
}
