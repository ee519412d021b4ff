// Attention over the cache variants: K-only caches, the full and
// sliding-window pair, sparse attention with an indexer, the
// position-indexed cache and cross-attention; their inputs and builders.
#include "murel-graph-attn-inputs.h"
#include "murel-graph-context.h"

#include "murel-context.h"

#include <cmath>

namespace {

// A tensor can be created for the graph and still have no backend memory, for example when no node
// reads it. The fill functions treat that case like a null pointer, because there is no storage to
// write into.
bool has_buffer(const ovra_tensor* t) { return t && t->buffer; }

ovra_tensor* rot_at(const std::vector<ovra_tensor*>& rots, int il) {
    // A null result means "no rotation for this layer", and callers skip the multiplication. With
    // two entries, il 1 gives the second tensor, while il 2 and il -1 both give null; testing the
    // sign first keeps a negative il from turning into a huge size_t.
    return il >= 0 && size_t(il) < rots.size() ? rots[size_t(il)] : nullptr;
}

// Guards builders that work with one cell mask for all layers. It runs before mctx is cast, so a
// sliding-window model stops here instead of being read through the wrong context type.
void refuse_swa(const murel_hparams& hp) {
    if (!(hp.swa_type == MUREL_SWA_TYPE_NONE))
        OVRA_ABORT("hparams.swa_type == MUREL_SWA_TYPE_NONE && \"Use murel_kv_cache_iswa for SWA\"");
}

// Counterpart of refuse_swa for the paired caches: the static_cast that follows it in the builders
// has no runtime check, so the hyperparameters are tested first.
void require_swa(const murel_hparams& hp) {
    if (!(hp.swa_type != MUREL_SWA_TYPE_NONE))
        OVRA_ABORT("hparams.swa_type != MUREL_SWA_TYPE_NONE && \"Use murel_kv_cache for non-SWA\"");
}

// [n_kv, n_tokens / groups, 1, groups] over the context's visible cells.
ovra_tensor* new_plain_mask(ovra_context* ctx, const murel_kv_cache_context* kctx, const murel_ubatch& ub,
                            const murel_cparams& cp, bool force_f16) {
    // A unified cache puts all tokens in one group; otherwise each distinct sequence gets its own
    // slice in the last dimension. With 8 tokens, 2 sequences and 256 cells the mask is [256, 4,
    // 1, 2], so n_tokens has to be a multiple of groups.
    const int64_t groups = cp.kv_unified ? 1 : ub.n_seqs_unq;
    // Fused attention needs a half-precision mask. force_f16 asks for the same type when
    // flash_attn is off, which the sparse indexer mask uses.
    const ovra_type type = cp.flash_attn || force_f16 ? OVRA_TYPE_F16 : OVRA_TYPE_F32;
    ovra_tensor* m = ovra_new_tensor_4d(ctx, type, kctx->get_n_kv(), int64_t(ub.n_tokens) / groups, 1, groups);
    ovra_set_name(m, "attn_inp_kq_mask");
    ovra_set_input(m);
    return m;
}

// The mask of a cache with values: over the listed KV rows when the context has them.
void new_mask_rows(ovra_context* ctx, const murel_kv_cache_context* kctx, const murel_ubatch& ub,
                   const murel_cparams& cp, murel_kv_attn_mask& mask, uint32_t& n_kv) {
    // The cell count is stored whichever mask is built, since the reuse check later hands it to
    // llm_mask_fits_rows.
    n_kv = kctx->get_n_kv();
    const uint32_t n_rows = kctx->get_n_kv_rows();
    // Without the kv_rows option, or with zero listed rows, mask.rows is left untouched and the
    // mask spans all n_kv cells.
    if (!(cp.kv_rows && n_rows > 0)) {
        mask.kq_mask = new_plain_mask(ctx, kctx, ub, cp, false);
        return;
    }
    const int64_t groups = ub.n_seq_groups();
    // One list of row numbers per sequence group. The mask below has n_rows columns instead of
    // n_kv, so column r refers to the cell named by entry r of the group's list; the two tensors
    // must be used together.
    mask.rows = ovra_new_tensor_2d(ctx, OVRA_TYPE_I32, n_rows, groups);
    ovra_set_name(mask.rows, "attn_inp_kv_rows");
    ovra_set_input(mask.rows);
    // Row masks are F16 whatever flash_attn says, unlike the plain mask. For 3 rows, 8 tokens and
    // 2 groups the shape is [3, 4, 1, 2].
    mask.kq_mask = ovra_new_tensor_4d(ctx, OVRA_TYPE_F16, n_rows, int64_t(ub.n_tokens) / groups, 1, groups);
    ovra_set_name(mask.kq_mask, "attn_inp_kq_mask");
    ovra_set_input(mask.kq_mask);
}

// The V values a K-only cache holds: the leading `width` values of every cached K row.
ovra_tensor* v_view_of_k(ovra_context* ctx, ovra_tensor* k, int64_t width) {
    // No data is copied: the view starts at offset 0 and keeps the strides of k, so only the row
    // length shrinks. With K rows of 576 values and a width of 512, each row shows its first 512
    // values and the next row still starts 576 values on. The width must not exceed k->ne[0].
    return ovra_view_4d(ctx, k, width, k->ne[1], k->ne[2], k->ne[3], k->nb[1], k->nb[2], k->nb[3], 0);
}

// Shared by the inputs whose cache stores no separate values, so there are no V indices to fill.
// The two tensors are tested separately, as either may lack memory.
void fill_k_only(const murel_kv_cache_context* c, ovra_tensor* k_idxs, const murel_kv_attn_mask& mask,
                 const murel_ubatch* ub, bool causal) {
    if (has_buffer(k_idxs)) c->set_input_k_idxs(k_idxs, ub);
    if (has_buffer(mask.kq_mask)) c->set_input_kq_mask(mask, ub, causal);
}

// The strict check: a missing index tensor already means no reuse. A graph built for 512 tokens is
// refused for a batch of 32, because tensor shapes are fixed when the graph is built. These inputs
// record no cell count, hence the 0 passed to the mask check.
bool k_only_fits(const ovra_tensor* k_idxs, const murel_kv_attn_mask& mask, const murel_kv_cache_context* c,
                 const murel_ubatch& ub, const murel_cparams& cp) {
    bool ok = k_idxs && k_idxs->ne[0] == int64_t(ub.n_tokens);
    ok = ok && llm_mask_fits_rows(mask, 0, c, ub, cp);
    return ok;
}

}  // namespace

// ---- K-only cache ----

void llm_graph_input_attn_k::set_input(const murel_ubatch* ubatch) {
    fill_k_only(mctx, k_idxs, self_kq_mask, ubatch, cparams.causal_attn);
}

bool llm_graph_input_attn_k::can_reuse(const llm_graph_params& params) {
    // The pointer is replaced before the check because set_input writes through mctx; a reused
    // graph would otherwise fill its inputs from the context of an earlier batch. It stays
    // replaced even when the answer is false.
    mctx = static_cast<const murel_kv_cache_context*>(params.mctx);
    return mctx && k_only_fits(k_idxs, self_kq_mask, mctx, params.ubatch, cparams);
}

// ---- sliding-window pair ----

void llm_graph_input_attn_k_iswa::set_input(const murel_ubatch* ubatch) {
    fill_k_only(mctx->get_base(), k_idxs, self_kq_mask, ubatch, cparams.causal_attn);
    fill_k_only(mctx->get_swa(), k_idxs_swa, self_kq_mask_swa, ubatch, cparams.causal_attn);
}

// Looser than k_only_fits: a tensor that is null or has no memory counts as fitting, because the
// fill step skips it too. This lets a pair be reused when the graph reads just one of its halves.
// with_rows chooses the mask check and should agree with the way the mask was built.
static bool part_fits(const ovra_tensor* k_idxs, const murel_kv_attn_mask& mask, uint32_t n_kv,
                      const murel_kv_cache_context* c, const murel_ubatch& ub, const murel_cparams& cp,
                      bool with_rows) {
    bool ok = true;
    if (has_buffer(k_idxs)) ok = k_idxs->ne[0] == int64_t(ub.n_tokens);
    if (has_buffer(mask.kq_mask)) {
        ok = ok && (with_rows ? llm_mask_fits_rows(mask, n_kv, c, ub, cp) : llm_mask_fits(mask.kq_mask, c, ub, cp));
    }
    return ok;
}

bool llm_graph_input_attn_k_iswa::can_reuse(const llm_graph_params& params) {
    mctx = static_cast<const murel_kv_cache_iswa_context*>(params.mctx);
    if (!mctx) return false;
    const murel_ubatch& ub = params.ubatch;
    // Both halves are computed before they are combined, and one that no longer fits is enough to
    // force a new graph.
    const bool base = part_fits(k_idxs, self_kq_mask, 0, mctx->get_base(), ub, cparams, true);
    const bool swa = part_fits(k_idxs_swa, self_kq_mask_swa, 0, mctx->get_swa(), ub, cparams, true);
    return base && swa;
}

// Takes the two cache contexts as arguments instead of reading mctx, so the caller decides where
// they come from. The batch and the causal setting are the same for both halves.
void llm_graph_input_attn_kv_iswa::set_input_ctx(const murel_kv_cache_context* base,
                                                 const murel_kv_cache_context* swa,
                                                 const murel_ubatch* ubatch) const {
    const struct {
        const murel_kv_cache_context* c;
        ovra_tensor* k;
        ovra_tensor* v;
        // The mask is held by reference, so the table refers to the members of this object and
        // must not outlive the call.
        const murel_kv_attn_mask& m;
    } parts[2] = {{base, k_idxs, v_idxs, self_kq_mask}, {swa, k_idxs_swa, v_idxs_swa, self_kq_mask_swa}};
    for (const auto& p : parts) {
        if (has_buffer(p.k)) {
            p.c->set_input_k_idxs(p.k, ubatch);
            // V indices are written just when the K indices of the same half have memory, as both
            // describe one write into that cache.
            if (has_buffer(p.v)) p.c->set_input_v_idxs(p.v, ubatch);
        }
        if (has_buffer(p.m.kq_mask)) p.c->set_input_kq_mask(p.m, ubatch, cparams.causal_attn);
    }
}

// Checks shapes only and changes no member, so an owner can call it with contexts it has picked
// itself. The V index tensors are not compared; the token count is tested on the K indices.
bool llm_graph_input_attn_kv_iswa::fits(const murel_kv_cache_context* base, const murel_kv_cache_context* swa,
                                        const murel_ubatch& ub, bool with_rows) const {
    const bool b = part_fits(k_idxs, self_kq_mask, n_kv, base, ub, cparams, with_rows);
    const bool s = part_fits(k_idxs_swa, self_kq_mask_swa, n_kv_swa, swa, ub, cparams, with_rows);
    return b && s;
}

void llm_graph_input_attn_kv_iswa::set_input(const murel_ubatch* ubatch) {
    set_input_ctx(mctx->get_base(), mctx->get_swa(), ubatch);
}

bool llm_graph_input_attn_kv_iswa::can_reuse(const llm_graph_params& params) {
    mctx = static_cast<const murel_kv_cache_iswa_context*>(params.mctx);
    return mctx && fits(mctx->get_base(), mctx->get_swa(), params.ubatch, true);
}

// ---- sparse attention ----

void llm_graph_input_attn_k_dsa::set_input(const murel_ubatch* ubatch) {
    fill_k_only(mctx->get_main(), k_idxs, self_kq_mask, ubatch, cparams.causal_attn);
    fill_k_only(mctx->get_idx(), k_idxs_idx, self_kq_mask_idx, ubatch, cparams.causal_attn);
}

// Kept apart from can_reuse so that the combined sparse and sliding-window input can call it after
// setting mctx. It dereferences mctx, which must therefore be non-null.
bool llm_graph_input_attn_k_dsa::fits(const murel_ubatch& ub) const {
    const bool main = k_only_fits(k_idxs, self_kq_mask, mctx->get_main(), ub, cparams);
    const bool idx = k_only_fits(k_idxs_idx, self_kq_mask_idx, mctx->get_idx(), ub, cparams);
    return main && idx;
}

bool llm_graph_input_attn_k_dsa::can_reuse(const llm_graph_params& params) {
    mctx = static_cast<const murel_kv_cache_dsa_context*>(params.mctx);
    return mctx && fits(params.ubatch);
}

void llm_graph_input_attn_k_dsa_iswa::set_input(const murel_ubatch* ubatch) {
    // The two inner inputs are owned by this object and are not registered with the graph result
    // themselves, so their tensors get filled through these calls.
    inp_dsa->set_input(ubatch);
    inp_swa->set_input(ubatch);
}

bool llm_graph_input_attn_k_dsa_iswa::can_reuse(const llm_graph_params& params) {
    mctx = static_cast<const murel_kv_cache_dsa_iswa_context*>(params.mctx);
    if (!mctx) return false;
    // The inner can_reuse methods cannot be called here: they would cast params.mctx to their own
    // context type, while it points to the combined context. Their pointers are set by hand
    // instead, and then just the shape checks run.
    inp_dsa->mctx = mctx->get_base();
    inp_swa->mctx = mctx->get_swa();
    const bool dsa = inp_dsa->fits(params.ubatch);
    const bool swa = k_only_fits(inp_swa->k_idxs, inp_swa->self_kq_mask, inp_swa->mctx, params.ubatch,
                                 inp_swa->cparams);
    return dsa && swa;
}

// ---- position-indexed cache ----

void llm_graph_input_attn_kv_msa::set_input(const murel_ubatch* ubatch) {
    // The base class fills the main cache's tensors through its own mctx, so that pointer and
    // mctx_msa must belong to the same batch. can_reuse keeps them in step.
    llm_graph_input_attn_kv::set_input(ubatch);
    if (has_buffer(k_idxs_msa)) mctx_msa->get_idx()->set_input_k_idxs(k_idxs_msa, ubatch);
}

bool llm_graph_input_attn_kv_msa::can_reuse(const llm_graph_params& params) {
    mctx_msa = static_cast<const murel_kv_cache_msa_context*>(params.mctx);
    if (!mctx_msa) return false;
    // Updates the base class pointer as well; without this the inherited set_input would go on
    // using the previous main context.
    mctx = mctx_msa->get_main();
    const murel_ubatch& ub = params.ubatch;
    bool ok = k_idxs && k_idxs->ne[0] == int64_t(ub.n_tokens);
    // The index tensor is null when the input was built without the index, and then it has no say
    // in reuse.
    if (k_idxs_msa) ok = ok && k_idxs_msa->ne[0] == int64_t(ub.n_tokens);
    return ok && llm_mask_fits_rows(self_kq_mask, n_kv, mctx, ub, cparams);
}

// ---- cross-attention ----

void llm_graph_input_attn_cross::set_input(const murel_ubatch* ub) {
    if (!cross_attn_mask) OVRA_ABORT("cross_attn_mask.raw");
    // The loop below writes through the data pointer directly, which works only for memory the CPU
    // can address.
    if (!(cross_attn_mask->buffer && ovra_backend_buffer_is_host(cross_attn_mask->buffer)))
        OVRA_ABORT("ovra_backend_buffer_is_host(cross_attn_mask.raw->buffer)");
    if (ub->equal_seqs()) OVRA_ABORT("!ubatch->equal_seqs()");
    OVRA_ASSERT(cross_attn_mask->type == OVRA_TYPE_F32 || cross_attn_mask->type == OVRA_TYPE_F16);
    const int64_t n_enc = cross_attn_mask->ne[0];
    const int64_t n = ub->n_tokens;
    const bool f16 = cross_attn_mask->type == OVRA_TYPE_F16;
    float* f = static_cast<float*>(cross_attn_mask->data);
    uint16_t* h = static_cast<uint16_t*>(cross_attn_mask->data);
    // The two half-precision values are converted once here rather than for each cell of the mask.
    // Zero leaves an attention score unchanged, and minus infinity gives it no weight after the
    // softmax.
    const uint16_t h_zero = ovra_fp32_to_fp16(0.0f), h_inf = ovra_fp32_to_fp16(-INFINITY);
    for (int64_t i = 0; i < n; i++) {
        // Tested inside the token loop, so a batch without tokens passes even when nothing has
        // been encoded.
        if (!cross || cross->seq_ids_enc.empty())
            OVRA_ABORT("!cross->seq_ids_enc.empty() && \"murel_encode must be called first\"");
        for (int64_t j = 0; j < n_enc; j++) {
            bool ok = false;
            // a mask sized for the training context may be wider than the encoder output
            if (size_t(j) < cross->seq_ids_enc.size()) {
                const auto& set = cross->seq_ids_enc[size_t(j)];
                // A token may belong to several sequences, and one match with the encoder position
                // is enough to make it visible. A token with ids 1 and 3 sees a position tagged
                // {3}; a token with no ids sees none.
                for (int32_t s = 0; s < ub->n_seq_id[i] && !ok; s++) ok = set.count(ub->seq_id[i][s]) != 0;
            }
            if (f16) {
                // Row i belongs to a batch token and column j to an encoder position. With n_enc
                // 4, token 2 and position 1 land in element 2 * 4 + 1 = 9. Every cell is written,
                // so nothing from an earlier batch is left.
                h[i * n_enc + j] = ok ? h_zero : h_inf;
            } else {
                f[i * n_enc + j] = ok ? 0.0f : -INFINITY;
            }
        }
    }
}

// ---- creators ----

llm_graph_input_attn_k* llm_graph_context::build_inp_attn_k() const {
    refuse_swa(hparams);
    const auto* kctx = static_cast<const murel_kv_cache_context*>(mctx);
    OVRA_ASSERT(kctx != nullptr);
    auto inp = build_attn_inp_k_impl(kctx);
    // Ownership moves into res here, and the returned pointer does not own the input. The caller
    // passes it to the layer builders and must not delete it.
    return static_cast<llm_graph_input_attn_k*>(res->add_input(std::move(inp)));
}

// Builds the input without registering it, so that the combined sparse input can hold one as a
// member while build_inp_attn_k adds its own to res.
std::unique_ptr<llm_graph_input_attn_k> llm_graph_context::build_attn_inp_k_impl(
    const murel_kv_cache_context* kctx) const {
    auto inp = std::make_unique<llm_graph_input_attn_k>(hparams, cparams, kctx);
    inp->k_idxs = kctx->build_input_k_idxs(ctx0, ubatch);
    inp->self_kq_mask.kq_mask = new_plain_mask(ctx0, kctx, ubatch, cparams, false);
    return inp;
}

llm_graph_input_attn_k_iswa* llm_graph_context::build_inp_attn_k_iswa() const {
    require_swa(hparams);
    const auto* pctx = static_cast<const murel_kv_cache_iswa_context*>(mctx);
    OVRA_ASSERT(pctx != nullptr);
    auto inp = std::make_unique<llm_graph_input_attn_k_iswa>(hparams, cparams, pctx);
    const murel_kv_cache_context* base = pctx->get_base();
    const murel_kv_cache_context* swa = pctx->get_swa();
    inp->k_idxs = base->build_input_k_idxs(ctx0, ubatch);
    inp->self_kq_mask.kq_mask = new_plain_mask(ctx0, base, ubatch, cparams, false);
    // The rotations are one list per half, indexed by layer. They are kept apart because a layer
    // takes its keys from exactly one of the two caches.
    inp->k_rot = base->get_k_rot();
    inp->k_idxs_swa = swa->build_input_k_idxs(ctx0, ubatch);
    inp->self_kq_mask_swa.kq_mask = new_plain_mask(ctx0, swa, ubatch, cparams, false);
    inp->k_rot_swa = swa->get_k_rot();
    return static_cast<llm_graph_input_attn_k_iswa*>(res->add_input(std::move(inp)));
}

// Returns an unregistered input, leaving the caller to own or register it. with_rows false never
// fills the row lists, which is what build_attn_mem_hybrid_iswa requires; the same flag should be
// given to fits later.
std::unique_ptr<llm_graph_input_attn_kv_iswa> llm_graph_context::build_attn_inp_kv_iswa_impl(
    const murel_kv_cache_iswa_context* pctx, bool with_rows) const {
    OVRA_ASSERT(pctx != nullptr);
    auto inp = std::make_unique<llm_graph_input_attn_kv_iswa>(hparams, cparams, pctx);
    const murel_kv_cache_context* base = pctx->get_base();
    const murel_kv_cache_context* swa = pctx->get_swa();
    inp->k_idxs = base->build_input_k_idxs(ctx0, ubatch);
    inp->v_idxs = base->build_input_v_idxs(ctx0, ubatch);
    inp->k_idxs_swa = swa->build_input_k_idxs(ctx0, ubatch);
    inp->v_idxs_swa = swa->build_input_v_idxs(ctx0, ubatch);
    if (with_rows) {
        new_mask_rows(ctx0, base, ubatch, cparams, inp->self_kq_mask, inp->n_kv);
        new_mask_rows(ctx0, swa, ubatch, cparams, inp->self_kq_mask_swa, inp->n_kv_swa);
    } else {
        // The cell counts are recorded on this path by hand, since new_mask_rows, which sets them
        // otherwise, is not called.
        inp->n_kv = base->get_n_kv();
        inp->n_kv_swa = swa->get_n_kv();
        inp->self_kq_mask.kq_mask = new_plain_mask(ctx0, base, ubatch, cparams, false);
        inp->self_kq_mask_swa.kq_mask = new_plain_mask(ctx0, swa, ubatch, cparams, false);
    }
    inp->k_rot = base->get_k_rot();
    inp->v_rot = base->get_v_rot();
    inp->k_rot_swa = swa->get_k_rot();
    inp->v_rot_swa = swa->get_v_rot();
    return inp;
}

llm_graph_input_attn_kv_iswa* llm_graph_context::build_inp_attn_kv_iswa() const {
    require_swa(hparams);
    auto inp = build_attn_inp_kv_iswa_impl(static_cast<const murel_kv_cache_iswa_context*>(mctx), true);
    return static_cast<llm_graph_input_attn_kv_iswa*>(res->add_input(std::move(inp)));
}

llm_graph_input_attn_kv_msa* llm_graph_context::build_inp_attn_kv_msa(bool with_index) const {
    refuse_swa(hparams);
    const auto* mctx_msa = static_cast<const murel_kv_cache_msa_context*>(mctx);
    OVRA_ASSERT(mctx_msa != nullptr);
    auto inp = std::make_unique<llm_graph_input_attn_kv_msa>(hparams, cparams, mctx_msa);
    const murel_kv_cache_context* main = mctx_msa->get_main();
    inp->k_idxs = main->build_input_k_idxs(ctx0, ubatch);
    inp->v_idxs = main->build_input_v_idxs(ctx0, ubatch);
    inp->n_kv = main->get_n_kv();
    inp->self_kq_mask.kq_mask = new_plain_mask(ctx0, main, ubatch, cparams, false);
    inp->k_rot = main->get_k_rot();
    inp->v_rot = main->get_v_rot();
    // Without the index, k_idxs_msa is not built here, and both set_input and can_reuse skip it.
    if (with_index) inp->k_idxs_msa = mctx_msa->get_idx()->build_input_k_idxs(ctx0, ubatch);
    return static_cast<llm_graph_input_attn_kv_msa*>(res->add_input(std::move(inp)));
}

std::unique_ptr<llm_graph_input_attn_k_dsa> llm_graph_context::build_attn_inp_k_dsa_impl(
    const murel_kv_cache_dsa_context* dctx) const {
    OVRA_ASSERT(dctx != nullptr);
    auto inp = std::make_unique<llm_graph_input_attn_k_dsa>(hparams, cparams, dctx);
    const murel_kv_cache_context* main = dctx->get_main();
    const murel_kv_cache_context* idx = dctx->get_idx();
    inp->k_idxs = main->build_input_k_idxs(ctx0, ubatch);
    inp->self_kq_mask.kq_mask = new_plain_mask(ctx0, main, ubatch, cparams, false);
    inp->k_idxs_idx = idx->build_input_k_idxs(ctx0, ubatch);
    // The indexer mask is half precision even without fused attention, so its type can differ from
    // the main mask. build_attn_k_dsa depends on this when it picks a mask.
    inp->self_kq_mask_idx.kq_mask = new_plain_mask(ctx0, idx, ubatch, cparams, true);
    inp->k_rot_idx = idx->get_k_rot();
    return inp;
}

llm_graph_input_attn_k_dsa* llm_graph_context::build_inp_attn_k_dsa() const {
    auto inp = build_attn_inp_k_dsa_impl(static_cast<const murel_kv_cache_dsa_context*>(mctx));
    return static_cast<llm_graph_input_attn_k_dsa*>(res->add_input(std::move(inp)));
}

llm_graph_input_attn_k_dsa_iswa* llm_graph_context::build_inp_attn_k_dsa_iswa() const {
    const auto* pctx = static_cast<const murel_kv_cache_dsa_iswa_context*>(mctx);
    OVRA_ASSERT(pctx != nullptr);
    auto inp = std::make_unique<llm_graph_input_attn_k_dsa_iswa>(pctx);
    // Both parts come from the unregistered builders, because only the outer input may be added to
    // res; registering the parts too would fill their tensors twice.
    inp->inp_dsa = build_attn_inp_k_dsa_impl(pctx->get_base());
    inp->inp_swa = build_attn_inp_k_impl(pctx->get_swa());
    return static_cast<llm_graph_input_attn_k_dsa_iswa*>(res->add_input(std::move(inp)));
}

llm_graph_input_attn_cross* llm_graph_context::build_inp_attn_cross() const {
    auto inp = std::make_unique<llm_graph_input_attn_cross>(cross);
    const bool has = cross && !cross->v_embd.empty();
    // If no encoder output exists yet, the mask takes the training context length as its width.
    // With a training length of 1024 and 100 encoded positions at fill time, columns 100 to 1023
    // are set to minus infinity.
    const int64_t n_enc = has ? cross->n_enc : int64_t(hparams.n_ctx_train);
    inp->cross_attn_mask = ovra_new_tensor_4d(ctx0, cparams.flash_attn ? OVRA_TYPE_F16 : OVRA_TYPE_F32, n_enc,
                                              n_tokens, 1, 1);
    ovra_set_input(inp->cross_attn_mask);
    return static_cast<llm_graph_input_attn_cross*>(res->add_input(std::move(inp)));
}

// ---- builders ----

ovra_tensor* llm_graph_context::build_attn_out(ovra_tensor* out, ovra_tensor* wo, ovra_tensor* wo_b,
                                               ovra_tensor* wo_s) const {
    // Each part of the output projection is optional. wo_s is used together with wo, while the
    // bias is added even when there is no weight matrix.
    if (wo) out = build_lora_mm(wo, out, wo_s);
    if (wo_b) out = ovra_add(ctx0, out, wo_b);
    return out;
}

// Common path of the paired caches with values: transform the new rows for storage, write them,
// read the cache back, attend, and undo the value transforms. A null k_cur or v_cur writes
// nothing, and attention then runs on what the cache already holds for this layer.
ovra_tensor* llm_graph_context::build_attn_iswa_layer(llm_graph_input_attn_kv_iswa* inp, ovra_tensor* wo,
                                                      ovra_tensor* wo_b, ovra_tensor* wo_s, ovra_tensor* q_cur,
                                                      ovra_tensor* k_cur, ovra_tensor* v_cur, ovra_tensor* kq_b,
                                                      ovra_tensor* mask, ovra_tensor* rows, ovra_tensor* sinks,
                                                      ovra_tensor* v_mla, float kq_scale, int il,
                                                      ovra_tensor* rel_bias, ovra_tensor* rel_pos) const {
    const bool swa = hparams.is_swa(uint32_t(il));
    const murel_kv_cache_context* kctx = swa ? inp->mctx->get_swa() : inp->mctx->get_base();
    ovra_tensor* k_rot = rot_at(swa ? inp->k_rot_swa : inp->k_rot, il);
    ovra_tensor* v_rot = rot_at(swa ? inp->v_rot_swa : inp->v_rot, il);
    ovra_tensor* k_idxs = swa ? inp->k_idxs_swa : inp->k_idxs;
    ovra_tensor* v_idxs = swa ? inp->v_idxs_swa : inp->v_idxs;
    // The query is rotated even when there is no new key, because the cached keys are stored
    // rotated. Applying one orthogonal matrix to both sides leaves their dot product as it was.
    if (k_rot) {
        q_cur = build_mm_nd(ctx0, q_cur, k_rot);
        if (k_cur) k_cur = build_mm_nd(ctx0, k_cur, k_rot);
    }
    if (v_rot && v_cur) v_cur = build_mm_nd(ctx0, v_cur, v_rot);
    ovra_tensor* k_scale = kctx->get_k_scale(il);
    ovra_tensor* v_scale = kctx->get_v_scale(il);
    if (k_scale) {
        // Multiplying the query by what the key is divided by cancels out in the score: with scale
        // 4, key 8 and query 3 become 2 and 12, and the product is still 24. Nothing has to be
        // undone afterwards.
        q_cur = ovra_mul(ctx0, q_cur, k_scale);
        if (k_cur) k_cur = ovra_div(ctx0, k_cur, k_scale);
    }
    // Values have no partner to cancel the factor, so it is restored on the attention output
    // further down.
    if (v_scale && v_cur) v_cur = ovra_div(ctx0, v_cur, v_scale);
    // Adding the inputs first keeps them together in the graph, ahead of the cache writes.
    ovra_build_forward_expand(gf, q_cur);
    if (k_cur) ovra_build_forward_expand(gf, k_cur);
    if (v_cur) ovra_build_forward_expand(gf, v_cur);
    // The copies go into the graph before the cache is read. get_k and get_v receive just the
    // context and the layer, so nothing else ties the read to the write, and attention could
    // otherwise run on stale cells.
    if (k_cur) ovra_build_forward_expand(gf, kctx->cpy_k(ctx0, k_cur, k_idxs, il));
    if (v_cur) ovra_build_forward_expand(gf, kctx->cpy_v(ctx0, v_cur, v_idxs, il));
    ovra_tensor* k = kctx->get_k(ctx0, il);
    ovra_tensor* v = kctx->get_v(ctx0, il);
    ovra_tensor* out =
        build_attn_mha(q_cur, k, v, kq_b, mask, rows, sinks, v_mla, 0, kq_scale, il, rel_bias, rel_pos);
    // Undone in reverse order: values were rotated and then divided, so the output is multiplied
    // first and rotated second. This does not depend on v_cur, as cached values carry the scale
    // even when this call adds none.
    if (v_scale) out = ovra_mul(ctx0, out, v_scale);
    cb(out, "kqv_out", il);
    // The same matrix is used to go back, which works only if it is its own inverse.
    if (v_rot) out = build_mm_nd(ctx0, out, v_rot);
    return build_attn_out(out, wo, wo_b, wo_s);
}

ovra_tensor* llm_graph_context::build_attn_kv_iswa(llm_graph_input_attn_kv_iswa* inp, ovra_tensor* wo,
                                                   ovra_tensor* wo_b, ovra_tensor* wo_s, ovra_tensor* q_cur,
                                                   ovra_tensor* k_cur, ovra_tensor* v_cur, ovra_tensor* kq_b,
                                                   ovra_tensor* sinks, ovra_tensor* v_mla, float kq_scale,
                                                   int il) const {
    // The mask must come from the same half that build_attn_iswa_layer selects. Both make the same
    // is_swa test on il; if one changes, the mask columns stop matching the cells read.
    const murel_kv_attn_mask& m = hparams.is_swa(uint32_t(il)) ? inp->self_kq_mask_swa : inp->self_kq_mask;
    return build_attn_iswa_layer(inp, wo, wo_b, wo_s, q_cur, k_cur, v_cur, kq_b, m.kq_mask, m.rows, sinks, v_mla,
                                 kq_scale, il, nullptr, nullptr);
}

ovra_tensor* llm_graph_context::build_attn_mem_hybrid_iswa(llm_graph_input_attn_kv_iswa* inp_attn,
                                                           ovra_tensor* rel_pos, ovra_tensor* rel_pos_swa,
                                                           ovra_tensor* wo, ovra_tensor* wo_b, ovra_tensor* wo_s,
                                                           ovra_tensor* q_cur, ovra_tensor* k_cur,
                                                           ovra_tensor* v_cur, ovra_tensor* rel_bias,
                                                           ovra_tensor* sinks, float kq_scale, int il) const {
    const bool swa = hparams.is_swa(uint32_t(il));
    const murel_kv_attn_mask& m = swa ? inp_attn->self_kq_mask_swa : inp_attn->self_kq_mask;
    // The call below passes no row list. A mask built over listed rows would then have columns
    // that do not stand for cache cells, so such an input has to be built without rows.
    if (m.rows != nullptr) OVRA_ABORT("attn_mask.rows == nullptr");
    return build_attn_iswa_layer(inp_attn, wo, wo_b, wo_s, q_cur, k_cur, v_cur, nullptr, m.kq_mask, nullptr, sinks,
                                 nullptr, kq_scale, il, rel_bias, swa ? rel_pos_swa : rel_pos);
}

ovra_tensor* llm_graph_context::build_attn_mem_hybrid_iswa(llm_graph_input_mem_hybrid_iswa_rel* inp,
                                                           ovra_tensor* wo, ovra_tensor* wo_b, ovra_tensor* wo_s,
                                                           ovra_tensor* q_cur, ovra_tensor* k_cur,
                                                           ovra_tensor* v_cur, ovra_tensor* rel_bias,
                                                           ovra_tensor* sinks, float kq_scale, int il) const {
    // Unpacks the combined input and passes its members to the overload above.
    return build_attn_mem_hybrid_iswa(inp->get_attn(), inp->rel_pos, inp->rel_pos_swa, wo, wo_b, wo_s, q_cur, k_cur,
                                      v_cur, rel_bias, sinks, kq_scale, il);
}

// Common path for caches that store keys only. v_cur is never written; the values are read from
// the front of the cached K rows, so k_cur must start with them for the result to be right.
ovra_tensor* llm_graph_context::build_attn_k_layer(const murel_kv_cache_context* kctx, ovra_tensor* k_idxs,
                                                   ovra_tensor* mask, ovra_tensor* k_rot, ovra_tensor* wo,
                                                   ovra_tensor* wo_b, ovra_tensor* wo_s, ovra_tensor* q_cur,
                                                   ovra_tensor* k_cur, ovra_tensor* v_cur, ovra_tensor* kq_b,
                                                   ovra_tensor* sinks, ovra_tensor* v_mla, float kq_scale,
                                                   int il) const {
    if (k_rot) {
        q_cur = build_mm_nd(ctx0, q_cur, k_rot);
        if (k_cur) k_cur = build_mm_nd(ctx0, k_cur, k_rot);
    }
    ovra_build_forward_expand(gf, q_cur);
    if (v_cur) ovra_build_forward_expand(gf, v_cur);
    if (k_cur) {
        ovra_build_forward_expand(gf, k_cur);
        // As in the paired path, the write has to enter the graph before the cache is read below.
        ovra_build_forward_expand(gf, kctx->cpy_k(ctx0, k_cur, k_idxs, il));
    }
    ovra_tensor* k = kctx->get_k(ctx0, il);
    // The width comes from the new values if there are any, then from the input side of v_mla, and
    // finally from the whole K row. With 576-wide rows and a v_cur of 512, attention sees 512
    // values per cell.
    const int64_t width = v_cur ? v_cur->ne[0] : v_mla ? v_mla->ne[0] : k->ne[0];
    ovra_tensor* v = v_view_of_k(ctx0, k, width);
    ovra_tensor* out = build_attn_mha(q_cur, k, v, kq_b, mask, nullptr, sinks, v_mla, 0, kq_scale, il);
    cb(out, "kqv_out", il);
    // The values were read out of rotated K rows, so the output goes through the matrix once more.
    // The paired cache with values does this with its own v_rot instead.
    if (k_rot) out = build_mm_nd(ctx0, out, k_rot);
    return build_attn_out(out, wo, wo_b, wo_s);
}

ovra_tensor* llm_graph_context::build_attn_k(llm_graph_input_attn_k* inp, ovra_tensor* wo, ovra_tensor* wo_b,
                                             ovra_tensor* wo_s, ovra_tensor* q_cur, ovra_tensor* k_cur,
                                             ovra_tensor* v_cur, ovra_tensor* kq_b, ovra_tensor* sinks,
                                             ovra_tensor* v_mla, float kq_scale, int il) const {
    // The single cache input carries no rotation list, so null is passed and both rotation steps
    // are skipped.
    return build_attn_k_layer(inp->mctx, inp->k_idxs, inp->self_kq_mask.kq_mask, nullptr, wo, wo_b, wo_s, q_cur,
                              k_cur, v_cur, kq_b, sinks, v_mla, kq_scale, il);
}

ovra_tensor* llm_graph_context::build_attn_k_iswa(llm_graph_input_attn_k_iswa* inp, ovra_tensor* wo,
                                                  ovra_tensor* wo_b, ovra_tensor* wo_s, ovra_tensor* q_cur,
                                                  ovra_tensor* k_cur, ovra_tensor* v_cur, ovra_tensor* kq_b,
                                                  ovra_tensor* sinks, ovra_tensor* v_mla, float kq_scale,
                                                  int il) const {
    const bool swa = hparams.is_swa(uint32_t(il));
    return build_attn_k_layer(swa ? inp->mctx->get_swa() : inp->mctx->get_base(),
                              swa ? inp->k_idxs_swa : inp->k_idxs,
                              swa ? inp->self_kq_mask_swa.kq_mask : inp->self_kq_mask.kq_mask,
                              rot_at(swa ? inp->k_rot_swa : inp->k_rot, il), wo, wo_b, wo_s, q_cur, k_cur, v_cur,
                              kq_b, sinks, v_mla, kq_scale, il);
}

// Like the K-only path, but each query attends to the cells chosen by top_k. top_k is dereferenced
// below and so may not be null.
ovra_tensor* llm_graph_context::build_attn_k_dsa(llm_graph_input_attn_k_dsa* inp, ovra_tensor* wo,
                                                 ovra_tensor* wo_b, ovra_tensor* wo_s, ovra_tensor* q_cur,
                                                 ovra_tensor* k_cur, ovra_tensor* v_cur, ovra_tensor* kq_b,
                                                 ovra_tensor* sinks, ovra_tensor* v_mla, ovra_tensor* top_k,
                                                 float kq_scale, int il) const {
    const murel_kv_cache_context* main = inp->mctx->get_main();
    ovra_build_forward_expand(gf, q_cur);
    if (v_cur) ovra_build_forward_expand(gf, v_cur);
    if (k_cur) {
        ovra_build_forward_expand(gf, k_cur);
        ovra_build_forward_expand(gf, main->cpy_k(ctx0, k_cur, inp->k_idxs, il));
    }
    ovra_tensor* m_main = inp->self_kq_mask.kq_mask;
    ovra_tensor* m_idx = inp->self_kq_mask_idx.kq_mask;
    // With fused attention both masks are F16 and the indexer mask is taken. Without it the main
    // mask is F32, the types differ, and the main mask is taken. Either way the selection starts
    // from a mask of the main mask's type, and the columns must match the main cache, whose keys
    // are read below.
    ovra_tensor* base = m_idx->type == m_main->type ? m_idx : m_main;
    ovra_tensor* mask = build_top_k_mask(base, top_k, il);
    // the fused attention reads half-precision masks only; the unfused selection yields F32
    if (cparams.flash_attn && kq_b == nullptr && mask->type != OVRA_TYPE_F16) {
        mask = ovra_cast(ctx0, mask, OVRA_TYPE_F16);
    }
    ovra_tensor* k = main->get_k(ctx0, il);
    // There is no fallback to the full K row here: the width must be known from v_cur or v_mla.
    OVRA_ASSERT(v_cur != nullptr || v_mla != nullptr);
    ovra_tensor* v = v_view_of_k(ctx0, k, v_cur ? v_cur->ne[0] : v_mla->ne[0]);
    ovra_tensor* out = build_attn_mha(q_cur, k, v, kq_b, mask, nullptr, sinks, v_mla, top_k->ne[0], kq_scale, il);
    cb(out, "kqv_out", il);
    return build_attn_out(out, wo, wo_b, wo_s);
}

// Uses no cache: keys and values, normally computed from the encoder output, go straight into
// attention. All three tensors are required, and K needs one row per mask column.
ovra_tensor* llm_graph_context::build_attn_cross(llm_graph_input_attn_cross* inp, ovra_tensor* wo,
                                                 ovra_tensor* wo_b, ovra_tensor* wo_s, ovra_tensor* q_cur,
                                                 ovra_tensor* k_cur, ovra_tensor* v_cur, ovra_tensor* kq_b,
                                                 ovra_tensor* sinks, ovra_tensor* v_mla, float kq_scale,
                                                 int il) const {
    ovra_build_forward_expand(gf, q_cur);
    ovra_build_forward_expand(gf, k_cur);
    ovra_build_forward_expand(gf, v_cur);
    ovra_tensor* out =
        build_attn_mha(q_cur, k_cur, v_cur, kq_b, inp->cross_attn_mask, nullptr, sinks, v_mla, 0, kq_scale, il);
    cb(out, "kqv_out", il);
    return build_attn_out(out, wo, wo_b, wo_s);
}
