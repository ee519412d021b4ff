// K/V views and row stores for graph building, the per-layer extras, and the
// update that copies streams and re-rotates K after position edits.
#include "murel-kv-cache.h"

#include "murel-cparams.h"
#include "murel-impl.h"
#include "murel-model.h"

#include <cstdlib>

// Gives graph building its windows into the cached K and V tensors and the nodes that write new
// rows into them, and brings the tensors up to date after sequence edits. A layer tensor holds one
// block of kv_size cells per stream: readers get a 4D view of n_kv cells over streams s0 to s1,
// while writers address the streams as one long list of rows. The update runs the stream copies
// first, then a graph that re-rotates K by the shifts pending in the cells, and clears those
// shifts once that graph has run.
ovra_tensor* murel_kv_cache::get_k(ovra_context* ctx, int32_t il, uint32_t n_kv, const slot_info& sinfo) const {
    const murel_kv_cache_layer& l = layer_of(il);
    ovra_tensor* k = l.k;
    const uint32_t ns = sinfo.s1 - sinfo.s0 + 1;
    const int64_t kv_size = get_size();
    const int64_t hk = hparams.n_embd_head_k(uint32_t(il));
    // Bytes of one whole stream, so s0 = 1 and s1 = 2 give a view of two streams that starts nb3
    // bytes into the tensor.
    const size_t nb3 = ovra_row_size(k->type, k->ne[0] * kv_size);
    return ovra_view_4d(ctx, k, hk, hparams.n_head_kv(uint32_t(il)), n_kv, ns, ovra_row_size(k->type, hk),
                        ovra_row_size(k->type, k->ne[0]), nb3, sinfo.s0 * nb3);
}

ovra_tensor* murel_kv_cache::get_v(ovra_context* ctx, int32_t il, uint32_t n_kv, const slot_info& sinfo) const {
    const murel_kv_cache_layer& l = layer_of(il);
    ovra_tensor* v = l.v;
    // A cache built for an MLA model has K tensors but no V, so asking it for V is a caller error.
    OVRA_ASSERT(v != nullptr);
    const uint32_t ns = sinfo.s1 - sinfo.s0 + 1;
    const int64_t kv_size = get_size();
    const int64_t h = hparams.n_embd_head_v(uint32_t(il));
    const int64_t w = v->ne[0];
    const size_t nb3 = ovra_row_size(v->type, w * kv_size);
    if (!v_trans) {
        return ovra_view_4d(ctx, v, h, hparams.n_head_kv(uint32_t(il)), n_kv, ns, ovra_row_size(v->type, h),
                            ovra_row_size(v->type, w), nb3, sinfo.s0 * nb3);
    }
    // Transposed V keeps the cells of one embedding element next to each other: element j of head
    // a for cell i lies at i + (a * h + j) * kv_size within its stream. That is why n_kv comes
    // first here and the head stride is larger than the element stride.
    return ovra_view_4d(ctx, v, n_kv, hparams.n_head_kv(uint32_t(il)), h, ns, ovra_row_size(v->type, kv_size * h),
                        ovra_row_size(v->type, kv_size), nb3, sinfo.s0 * nb3);
}

ovra_tensor* murel_kv_cache::cpy_k(ovra_context* ctx, ovra_tensor* k_cur, ovra_tensor* k_idxs, int32_t il,
                                   const slot_info& sinfo) const {
    (void)sinfo;
    ovra_tensor* k = layer_of(il).k;
    const int64_t n_embd_head = k_cur->ne[0];
    const int64_t n_head = k_cur->ne[1];
    const int64_t n_tokens = k_cur->ne[2];
    OVRA_ASSERT(ovra_row_size(k_cur->type, n_embd_head) == k_cur->nb[1]);
    k_cur = ovra_view_2d(ctx, k_cur, n_embd_head * n_head, n_tokens, k_cur->nb[2], 0);
    // Joining the streams lets one row index name both stream and cell: with kv_size = 512, row
    // 515 is cell 3 of stream 1. The values in k_idxs have to follow this numbering.
    if (k->ne[2] > 1) k = ovra_reshape_2d(ctx, k, k->ne[0], k->ne[1] * k->ne[2]);
    return ovra_set_rows(ctx, k, k_cur, k_idxs);
}

ovra_tensor* murel_kv_cache::cpy_v(ovra_context* ctx, ovra_tensor* v_cur, ovra_tensor* v_idxs, int32_t il,
                                   const slot_info& sinfo) const {
    (void)sinfo;
    ovra_tensor* v = layer_of(il).v;
    OVRA_ASSERT(v != nullptr);
    const int64_t n_embd_head = v_cur->ne[0];
    const int64_t n_head = v_cur->ne[1];
    const int64_t n_tokens = v_cur->ne[2];
    const int64_t n_embd_gqa = n_embd_head * n_head;
    OVRA_ASSERT(ovra_row_size(v_cur->type, n_embd_head) == v_cur->nb[1]);
    if (!v_trans) {
        v_cur = ovra_view_2d(ctx, v_cur, n_embd_gqa, n_tokens, v_cur->nb[2], 0);
        if (v->ne[2] > 1) v = ovra_reshape_2d(ctx, v, v->ne[0], v->ne[1] * v->ne[2]);
        return ovra_set_rows(ctx, v, v_cur, v_idxs);
    }
    if (v_cur->nb[2] == ovra_row_size(v_cur->type, n_embd_gqa)) {
        v_cur = ovra_reshape_2d(ctx, v_cur, n_embd_gqa, n_tokens);
    } else {
        v_cur = ovra_cont_2d(ctx, v_cur, n_embd_gqa, n_tokens);
    }
    // Transposed V tensors are as wide as the widest layer, so a narrower layer is padded with
    // zeros to give the element count that build_input_v_idxs sized its index tensor for.
    if (n_embd_gqa < v->ne[0]) v_cur = ovra_pad(ctx, v_cur, int(v->ne[0] - n_embd_gqa), 0, 0, 0);
    // A token's V is scattered over many rows of the transposed layout, so both sides become lists
    // of single elements and v_idxs needs one entry per element, token after token.
    ovra_tensor* v_view = ovra_reshape_2d(ctx, v, 1, ovra_nelements(v));
    v_cur = ovra_reshape_2d(ctx, v_cur, 1, ovra_nelements(v_cur));
    return ovra_set_rows(ctx, v_view, v_cur, v_idxs);
}

ovra_tensor* murel_kv_cache::build_input_k_idxs(ovra_context* ctx, const murel_ubatch& ubatch) const {
    ovra_tensor* t = ovra_new_tensor_1d(ctx, OVRA_TYPE_I64, ubatch.n_tokens);
    ovra_set_input(t);
    ovra_set_name(t, "attn_inp_k_idxs");
    return t;
}

ovra_tensor* murel_kv_cache::build_input_v_idxs(ovra_context* ctx, const murel_ubatch& ubatch) const {
    // One index per token, or per token and element when V is transposed: 32 tokens with a widest
    // V of 1024 need 32768 indices.
    const int64_t n = v_trans ? int64_t(ubatch.n_tokens) * hparams.n_embd_v_gqa_max() : int64_t(ubatch.n_tokens);
    ovra_tensor* t = ovra_new_tensor_1d(ctx, OVRA_TYPE_I64, n);
    ovra_set_input(t);
    ovra_set_name(t, "attn_inp_v_idxs");
    return t;
}

ovra_tensor* murel_kv_cache::get_k_scale(int32_t il) const {
    // The first layer's type stands for the cache, since the constructor creates its K tensors
    // with one type_k.
    if (layers.empty() || layers[0].k->type != OVRA_TYPE_F8_E4M3) return nullptr;
    return layer_of(il).k_scale;
}

ovra_tensor* murel_kv_cache::get_v_scale(int32_t il) const {
    if (layers.empty() || !layers[0].v || layers[0].v->type != OVRA_TYPE_F8_E4M3) return nullptr;
    return layer_of(il).v_scale;
}

std::vector<ovra_tensor*> murel_kv_cache::get_k_rot() const {
    // Indexed by model layer, with null for layers this cache does not hold. Layers that reuse
    // another layer's record return the same matrix.
    std::vector<ovra_tensor*> res(hparams.n_layer_all, nullptr);
    for (const auto& p : map_layer_ids) res.at(size_t(p.first)) = layers[size_t(p.second)].k_rot;
    return res;
}

std::vector<ovra_tensor*> murel_kv_cache::get_v_rot() const {
    std::vector<ovra_tensor*> res(hparams.n_layer_all, nullptr);
    for (const auto& p : map_layer_ids) res.at(size_t(p.first)) = layers[size_t(p.second)].v_rot;
    return res;
}

ovra_tensor* murel_kv_cache::get_layer_k(int32_t il) const { return layer_of(il).k; }

std::vector<uint32_t> murel_kv_cache::get_layer_ids() const {
    std::vector<uint32_t> res;
    for (const auto& l : layers) res.push_back(l.il);
    return res;
}

// ---- shift and update ----

namespace {
class llm_graph_input_k_shift : public llm_graph_input_i {
public:
    explicit llm_graph_input_k_shift(const murel_kv_cache* kv) : kv(kv) {
        const char* v = std::getenv("MUREL_GRAPH_INPUT_DEBUG");
        debug = v ? std::atoi(v) : 0;
    }
    void set_input(const murel_ubatch* ubatch) override {
        (void)ubatch;
        // The tensor has a buffer only after the graph was allocated, so an unallocated input is
        // skipped. The micro-batch is not used, which lets update() pass null.
        if (k_shift && k_shift->buffer) kv->set_input_k_shift(k_shift);
    }
    ovra_tensor* k_shift = nullptr;

private:
    int debug = 0;
    const murel_kv_cache* kv;
};
}  // namespace

bool murel_kv_cache::update(const murel_kv_update_env& env, bool do_shift, const stream_copy_info& sc) {
    // The cells and their pending shifts belong to the source cache, so a cache on shared cells
    // reports success without copying or rotating.
    if (share_src) return true;
    if (!sc.empty()) {
        // The copies below act on the buffers directly, outside a graph, so work still running on
        // them must finish first. They also have to precede the shift: if sequence 0 was copied to
        // stream 1 and then shifted, stream 1 must receive K as it was before that rotation.
        if (env.synchronize) env.synchronize();
        for (size_t i = 0; i < sc.ssrc.size(); i++) {
            const uint32_t src = sc.ssrc[i], dst = sc.sdst[i];
            MUREL_LOG_DEBUG("%s: copying KV buffer: stream %d to stream %d\n", "update", int(src), int(dst));
            for (const auto& l : layers) {
                ovra_backend_tensor_copy(l.k_stream.at(src), l.k_stream.at(dst));
                if (l.v_stream.at(src)) ovra_backend_tensor_copy(l.v_stream[src], l.v_stream.at(dst));
            }
        }
    }
    // From here on the result tells whether a rotation graph ran; stream copies alone give false.
    if (!do_shift) return false;
    if (!get_can_shift()) OVRA_ABORT("The current KV cache / model configuration does not support K-shift");
    MUREL_LOG_DEBUG("%s: applying K-shift\n", "update");

    bool updated = false;
    bool any_rope = false;
    for (const auto& l : layers) any_rope = any_rope || hparams.has_rope(l.il);
    if (hparams.rope_type != -1 && any_rope) {
        OVRA_ASSERT(env.res && env.cparams && env.compute);
        if (env.sched) ovra_backend_sched_reset(env.sched);
        env.res->reset();
        ovra_cgraph* gf = build_graph_shift(env.res, *env.cparams);
        // Leaving before reset_shift() keeps the deltas in the cells, so the next init_update()
        // finds them again.
        if (env.sched && !ovra_backend_sched_alloc_graph(env.sched, gf)) {
            MUREL_LOG_ERROR("%s: failed to allocate compute graph for K-shift\n", "update");
            return false;
        }
        // Runs after allocation, because k_shift has no memory to fill before that.
        env.res->set_inputs(nullptr);
        if (!env.compute(gf)) {
            MUREL_LOG_ERROR("%s: failed to compute K-shift\n", "update");
            return false;
        }
        updated = true;
    }
    // Without this the next update would rotate the same cells a second time. It also runs when no
    // layer uses rope, where the new positions need no change to K.
    for (auto& c : *v_cells) c.reset_shift();
    return updated;
}

ovra_cgraph* murel_kv_cache::build_graph_shift(llm_graph_result* res, const murel_cparams& cparams) const {
    OVRA_ASSERT(!share_src);
    ovra_context* ctx = res->get_ctx();
    ovra_cgraph* gf = res->get_gf();
    auto inp = std::make_unique<llm_graph_input_k_shift>(this);
    inp->k_shift = ovra_new_tensor_1d(ctx, OVRA_TYPE_I32, int64_t(get_size()) * n_stream);
    ovra_set_input(inp->k_shift);
    // Walks the records and not the layer map, so a K tensor reused by several model layers is
    // rotated once.
    for (const auto& l : layers) {
        if (!hparams.has_rope(l.il)) continue;
        ovra_tensor* node = build_rope_shift(cparams, ctx, l.k, inp->k_shift, l.k_rot, int32_t(l.il));
        ovra_build_forward_expand(gf, node);
    }
    res->add_input(std::move(inp));
    return gf;
}

// The activation rows times a square matrix, chunk by chunk of its size.
static ovra_tensor* mul_rot(ovra_context* ctx, ovra_tensor* t, ovra_tensor* rot) {
    // Needs a head size that is a multiple of n: a head of 192 with n = 64 is treated as three
    // chunks.
    const int64_t n = rot->ne[0];
    const int64_t ne0 = t->ne[0], ne1 = t->ne[1], ne2 = t->ne[2];
    ovra_tensor* x = ovra_reshape_2d(ctx, t, n, ovra_nelements(t) / n);
    x = ovra_mul_mat(ctx, rot, x);
    return ovra_reshape_3d(ctx, x, ne0, ne1, ne2);
}

ovra_tensor* murel_kv_cache::build_rope_shift(const murel_cparams& cparams, ovra_context* ctx, ovra_tensor* k,
                                              ovra_tensor* k_shift, ovra_tensor* k_rot, int32_t il) const {
    const murel_rope_params p = indexer_rope ? model.get_rope_params_alt(cparams, il) : model.get_rope_params(cparams, il);
    const int mode = (p.mode == 8 || p.mode == 40) ? 2 : p.mode;
    const int64_t h = hparams.n_embd_head_k(uint32_t(il));
    const int64_t g = hparams.n_embd_k_gqa(uint32_t(il));
    const int64_t heads = hparams.n_head_kv(uint32_t(il));
    // Number of cells over the streams together, which matches the length of k_shift.
    const int64_t m = ovra_nelements(k) / g;

    // Plain float K is rotated in place, through a view of just the n_rot elements at rot_offset,
    // so the rest of each head stays as it is.
    if (!ovra_is_quantized(k->type) && k->type != OVRA_TYPE_F8_E4M3 && !k_rot && !p.aux) {
        ovra_tensor* view = ovra_view_3d(ctx, k, p.n_rot, heads, m, ovra_row_size(k->type, h),
                                         ovra_row_size(k->type, g), ovra_row_size(k->type, p.rot_offset));
        return ovra_rope_ext_inplace(ctx, view, k_shift, p.freq_factors, p.n_rot, mode, int(p.n_ctx_orig), p.freq_base,
                                     p.freq_scale, p.ext_factor, p.attn_factor, p.beta_fast, p.beta_slow);
    }
    // Otherwise K is unpacked to F32 and the stored transforms are undone, rope is applied, and
    // the transforms are put back in reverse order. The same k_rot serves both ways because the
    // matrix is its own inverse.
    ovra_tensor* t = ovra_cast(ctx, k, OVRA_TYPE_F32);
    t = ovra_reshape_3d(ctx, t, h, heads, m);
    if (k_rot) t = mul_rot(ctx, t, k_rot);
    if (p.aux) t = ovra_div(ctx, t, p.aux);
    t = ovra_rope_ext(ctx, t, k_shift, p.freq_factors, p.n_rot, mode, int(p.n_ctx_orig), p.freq_base, p.freq_scale,
                      p.ext_factor, p.attn_factor, p.beta_fast, p.beta_slow);
    if (p.rot_offset > 0) ovra_rope_set_n_offs(t, p.rot_offset);
    if (p.aux) t = ovra_mul(ctx, t, p.aux);
    if (k_rot) t = mul_rot(ctx, t, k_rot);
    // Writes back in K's own type; without this node the result would stay in a temporary.
    return ovra_cpy(ctx, t, k);
}
