// The attention inputs over a full-plus-window cache pair.
#include "archs-mq-graph.h"

#include "murel-kv-cache-iswa.h"

namespace murel_mq {

namespace {

// Builds the inputs of one cache half; window_pair_input calls it once per half, so index tensors,
// mask and n_kv come from that half's own context.
std::unique_ptr<llm_graph_input_attn_kv> kv_input(const llm_graph_context& g, const murel_kv_cache_context* kctx) {
    OVRA_ASSERT(kctx != nullptr);
    auto inp = std::make_unique<llm_graph_input_attn_kv>(g.hparams, g.cparams, kctx);
    inp->k_idxs = kctx->build_input_k_idxs(g.ctx0, g.ubatch);
    inp->v_idxs = kctx->build_input_v_idxs(g.ctx0, g.ubatch);
    inp->n_kv = kctx->get_n_kv();
    const uint32_t n_rows = kctx->get_n_kv_rows();
    // With row selection the mask spans n_rows columns instead of n_kv, and `rows` carries one
    // index list per sequence group; a count of 0 falls back to the full-width mask.
    if (g.cparams.kv_rows && n_rows > 0) {
        const int64_t groups = g.ubatch.n_seq_groups();
        inp->self_kq_mask.rows = ovra_new_tensor_2d(g.ctx0, OVRA_TYPE_I32, n_rows, groups);
        ovra_set_input(inp->self_kq_mask.rows);
        inp->self_kq_mask.kq_mask = ovra_new_tensor_4d(g.ctx0, OVRA_TYPE_F16, n_rows, g.n_tokens / groups, 1, groups);
    } else {
        // A unified cache uses one group; otherwise each distinct sequence gets its own, so 64
        // tokens of 4 sequences give a mask of [n_kv, 16, 1, 4]. The division assumes equally long
        // sequences.
        const int64_t groups = g.cparams.kv_unified ? 1 : g.ubatch.n_seqs_unq;
        inp->self_kq_mask.kq_mask = ovra_new_tensor_4d(g.ctx0, g.cparams.flash_attn ? OVRA_TYPE_F16 : OVRA_TYPE_F32,
                                                       inp->n_kv, g.n_tokens / groups, 1, groups);
    }
    ovra_set_input(inp->self_kq_mask.kq_mask);
    inp->k_rot = kctx->get_k_rot();
    inp->v_rot = kctx->get_v_rot();
    return inp;
}

}  // namespace

void window_pair_input::set_input(const murel_ubatch* ubatch) {
    base->set_input(ubatch);
    swa->set_input(ubatch);
}

window_pair_input* build_window_pair_input(const llm_graph_context& g) {
    // The cast yields null for any other memory context, which becomes an exception here rather
    // than a null dereference below.
    const auto* pctx = dynamic_cast<const murel_kv_cache_iswa_context*>(g.mctx);
    if (pctx == nullptr) throw std::runtime_error(g.model.arch_name() + ": the graph needs a full-plus-window cache pair");
    auto inp = std::make_unique<window_pair_input>();
    inp->base = kv_input(g, pctx->get_base());
    // Both halves come from the same helper, so the names are set here to tell the two masks
    // apart.
    ovra_set_name(inp->base->self_kq_mask.kq_mask, "attn_inp_kq_mask");
    inp->swa = kv_input(g, pctx->get_swa());
    ovra_set_name(inp->swa->self_kq_mask.kq_mask, "attn_inp_kq_mask_swa");
    // Ownership moves to g.res; the returned pointer is borrowed and valid only while the result
    // keeps its inputs.
    return static_cast<window_pair_input*>(g.res->add_input(std::move(inp)));
}

}  // namespace murel_mq
