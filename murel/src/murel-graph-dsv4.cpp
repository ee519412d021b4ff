// Graph inputs of the compressed-history memory.
#include "murel-graph-dsv4.h"

#include "murel-graph-context.h"
#include "murel-impl.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Creates, fills and checks for reuse the input tensors of a graph that reads one raw cache and
// three compressed ones. build_inp_dsv4 takes the plans for the micro-batch from the memory
// context and creates tensors sized to them, and set_input later copies the plans' contents in.
// can_reuse compares the existing tensors with the plans of a new micro-batch and, on success,
// leaves the input pointing at the new context for set_input. Building, filling and checking go
// through plan_list with the same field number, which keeps each tensor paired with its list.
struct list_ref {
    const void* data;
    size_t n;
    size_t elsize;
    size_t size() const { return n; }
};

// Borrows the list's storage from the plan without copying, so the result is valid only while the
// plan lives and its vectors are unchanged. An unknown field number aborts.
list_ref plan_list(const murel_dsv4_comp_plan& p, int f) {
    using F = llm_graph_input_dsv4_comp;
    auto i32 = [](const std::vector<int32_t>& v) { return list_ref{v.data(), v.size(), sizeof(int32_t)}; };
    switch (f) {
        case F::STATE_POS: return i32(p.state_pos);
        case F::STATE_PERSIST_SRC_IDXS: return i32(p.state_persist_src_idxs);
        case F::STATE_PERSIST_DST_IDXS: return i32(p.state_persist_dst_idxs);
        case F::STATE_RESTORE_SRC_IDXS: return i32(p.state_restore_src_idxs);
        case F::STATE_RESTORE_DST_IDXS: return i32(p.state_restore_dst_idxs);
        case F::STATE_SNAPSHOT_SRC_IDXS: return i32(p.state_snapshot_src_idxs);
        case F::STATE_SNAPSHOT_DST_IDXS: return i32(p.state_snapshot_dst_idxs);
        case F::STATE_READ_IDXS: return i32(p.state_read_idxs);
        // The one list with 64-bit entries, so it can't go through i32. The element size must
        // agree with the I64 type chosen in dsv4_build_comp_inputs: 3 entries are copied as 24
        // bytes, not 12.
        case F::STATE_WRITE_IDXS:
            return list_ref{p.state_write_idxs.data(), p.state_write_idxs.size(), sizeof(int64_t)};
        case F::STATE_WRITE_POS: return i32(p.state_write_pos);
        default: break;
    }
    OVRA_ABORT("unknown plan list");
}

template <typename T>
std::string list_text(const std::vector<T>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); i++) {
        if (i) s += ", ";
        s += std::to_string(v[i]);
    }
    return s + "]";
}

bool compress_debug_env() {
    // The environment is read on the first call only, so later changes have no effect. Unset, zero
    // or non-numeric values leave it off.
    static const bool on = [] {
        const char* e = std::getenv("MUREL_DSV4_COMPRESS_DEBUG");
        return e && std::atoi(e) > 0;
    }();
    return on;
}

// The rows a token may see are a prefix of the compressed cache, so one count per token describes
// its mask row. With n_kv = 4 and n_visible = {1, 3}, token 0 gets 0, -inf, -inf, -inf and token 1
// gets 0, 0, 0, -inf.
void fill_mask(ovra_tensor* dst, const murel_dsv4_comp_plan& plan, uint32_t n_tokens, int64_t n_stream) {
    // The mask is null when the plan had no rows at build time, and has no buffer when no memory
    // was assigned to it.
    if (!dst || !dst->buffer) return;
    OVRA_ASSERT(dst->type == OVRA_TYPE_F32 || dst->type == OVRA_TYPE_F16);
    OVRA_ASSERT(n_stream > 0);
    OVRA_ASSERT(n_tokens%n_stream == 0);
    OVRA_ASSERT(dst->ne[0] == plan.n_kv);
    OVRA_ASSERT(dst->ne[1] == (int64_t) n_tokens/n_stream);
    OVRA_ASSERT(dst->ne[2] == 1);
    OVRA_ASSERT(dst->ne[3] == n_stream);
    OVRA_ASSERT((int64_t) plan.n_visible.size() == (int64_t) n_tokens);
    // The loop below writes through dst->data directly, which needs memory the CPU can address.
    OVRA_ASSERT(ovra_backend_buffer_is_host(dst->buffer));
    const int64_t n_kv = plan.n_kv;
    const bool f16 = dst->type == OVRA_TYPE_F16;
    const uint16_t h0 = ovra_fp32_to_fp16(0.0f), hinf = ovra_fp32_to_fp16(-INFINITY);
    for (uint32_t i = 0; i < n_tokens; i++) {
        for (int64_t j = 0; j < n_kv; j++) {
            const bool vis = j < plan.n_visible[i];
            // The flat index also covers several streams, as long as the tokens of a stream are
            // adjacent. With 6 tokens, 2 streams and n_kv = 4, token 3 starts at element 12, the
            // first cell of stream 1.
            const size_t at = size_t(i) * size_t(n_kv) + size_t(j);
            if (f16) {
                static_cast<uint16_t*>(dst->data)[at] = vis ? h0 : hinf;
            } else {
                static_cast<float*>(dst->data)[at] = vis ? 0.0f : -INFINITY;
            }
        }
    }
}

bool mask_shape_is(const ovra_tensor* t, int64_t n_kv, int64_t n_tokens, int64_t n_stream) {
    OVRA_ASSERT(n_stream > 0);
    return t->ne[0] == n_kv && t->ne[1] == n_tokens / n_stream && t->ne[2] == 1 && t->ne[3] == n_stream;
}

// Tells whether a block built for an earlier plan has the shapes this plan needs. Only shapes are
// compared, since set_input rewrites the contents.
bool block_fits(const llm_graph_input_dsv4_comp& blk, const murel_dsv4_comp_plan& plan, int64_t n_tokens,
                int64_t n_stream) {
    for (int f = 0; f < llm_graph_input_dsv4_comp::N_FIELDS; f++) {
        const list_ref l = plan_list(plan, f);
        // A null tensor fits only an empty list, and a tensor only a list of its exact length. A
        // list that grew from 0 to 3 entries, or shrank from 4 to 0, therefore forces a new graph.
        if (blk.idx[f] ? blk.idx[f]->ne[0] != int64_t(l.n) : l.n != 0) return false;
    }
    if (plan.n_kv == 0) return blk.kq_mask == nullptr;
    return blk.kq_mask && mask_shape_is(blk.kq_mask, plan.n_kv, n_tokens, n_stream);
}

}  // namespace

const char* llm_graph_input_dsv4_comp::field_name(int f) {
    // The order must follow the field enum, because the field number is the index. A name left out
    // would shift the later ones and leave a null at the end.
    static const char* names[N_FIELDS] = {
        "state_pos",           "state_persist_src_idxs",  "state_persist_dst_idxs",  "state_restore_src_idxs",
        "state_restore_dst_idxs", "state_snapshot_src_idxs", "state_snapshot_dst_idxs", "state_read_idxs",
        "state_write_idxs",    "state_write_pos",
    };
    OVRA_ASSERT(f >= 0 && f < N_FIELDS);
    return names[f];
}

llm_graph_input_dsv4_comp dsv4_build_comp_inputs(ovra_context* ctx, const murel_dsv4_comp_plan& plan,
                                                 const char* name, const murel_cparams& cparams, int64_t n_stream) {
    llm_graph_input_dsv4_comp blk;
    for (int f = 0; f < llm_graph_input_dsv4_comp::N_FIELDS; f++) {
        const list_ref l = plan_list(plan, f);
        // An empty list leaves its slot null, so graph code must check idx[f] before using it.
        if (l.n == 0) continue;
        const ovra_type type = f == llm_graph_input_dsv4_comp::STATE_WRITE_IDXS ? OVRA_TYPE_I64 : OVRA_TYPE_I32;
        ovra_tensor* t = ovra_new_tensor_1d(ctx, type, int64_t(l.n));
        ovra_set_input(t);
        ovra_format_name(t, "dsv4_%s_%s", name, llm_graph_input_dsv4_comp::field_name(f));
        blk.idx[f] = t;
    }
    if (plan.n_kv > 0) {
        OVRA_ASSERT(n_stream > 0);
        const int64_t n_tokens = int64_t(plan.n_visible.size());
        OVRA_ASSERT(n_tokens%n_stream == 0);
        // The "lid" mask is F16 whatever flash_attn says; the others follow the setting. fill_mask
        // reads the type from the tensor, so the choice is made only here.
        const bool f16 = std::strcmp(name, "lid") == 0 || cparams.flash_attn;
        blk.kq_mask = ovra_new_tensor_4d(ctx, f16 ? OVRA_TYPE_F16 : OVRA_TYPE_F32, plan.n_kv, n_tokens / n_stream, 1,
                                         n_stream);
        ovra_set_input(blk.kq_mask);
        ovra_format_name(blk.kq_mask, "dsv4_%s_kq_mask", name);
    }
    return blk;
}

// Precondition: the block was built for this plan or accepted by block_fits, otherwise the length
// assertion fails. Tensors without a buffer are skipped.
void dsv4_set_comp_inputs(const llm_graph_input_dsv4_comp& blk, const murel_dsv4_comp_plan& plan, const char* name,
                          bool verbose, uint32_t n_tokens, int64_t n_stream) {
    for (int f = 0; f < llm_graph_input_dsv4_comp::N_FIELDS; f++) {
        ovra_tensor* dst = blk.idx[f];
        if (!dst || !dst->buffer) continue;
        const list_ref src = plan_list(plan, f);
        OVRA_ASSERT(dst->ne[0] == (int64_t) src.size());
        if (src.n > 0) ovra_backend_tensor_set(dst, src.data, 0, src.n * src.elsize);
    }
    fill_mask(blk.kq_mask, plan, n_tokens, n_stream);
    if (!verbose && !compress_debug_env()) return;
    MUREL_LOG_INFO("%s: %s n_tokens=%u, n_stream=%d, state_persist_dst=%s, state_write_pos=%s\n",
                   "dsv4_set_comp_inputs", name, n_tokens, int(n_stream),
                   list_text(plan.state_persist_dst_idxs).c_str(), list_text(plan.state_write_pos).c_str());
}

void llm_graph_input_dsv4::set_input(const murel_ubatch* ubatch) {
    OVRA_ASSERT(ubatch != nullptr);
    const murel_dsv4_comp_plan& p_csa = mctx->get_csa_plan(*ubatch);
    const murel_dsv4_comp_plan& p_hca = mctx->get_hca_plan(*ubatch);
    const murel_dsv4_comp_plan& p_lid = mctx->get_lid_plan(*ubatch);
    const int64_t n_stream = int64_t(p_csa.n_stream);

    // The raw context is fetched again before its use below, so that indices and mask come from
    // the same memory context as the three plans.
    raw.mctx = mctx->get_raw();
    if (raw.k_idxs && raw.k_idxs->buffer) raw.mctx->set_input_k_idxs(raw.k_idxs);
    if (raw.self_attn_mask.kq_mask && raw.self_attn_mask.kq_mask->buffer) {
        raw.mctx->set_input_kq_mask(raw.self_attn_mask, ubatch, cparams.causal_attn);
    }
    const bool verbose = debug > 0;
    dsv4_set_comp_inputs(csa, p_csa, "csa", verbose, ubatch->n_tokens, n_stream);
    dsv4_set_comp_inputs(hca, p_hca, "hca", verbose, ubatch->n_tokens, n_stream);
    dsv4_set_comp_inputs(lid, p_lid, "lid", verbose, ubatch->n_tokens, n_stream);
}

bool llm_graph_input_dsv4::can_reuse(const llm_graph_params& params) {
    const auto* ctx = dynamic_cast<const murel_kv_cache_dsv4_context*>(params.mctx);
    if (!ctx) return false;
    // Both contexts are replaced before the comparison, since the sizes come from the new one and
    // set_input will read through them if the graph is kept.
    mctx = ctx;
    raw.mctx = ctx->get_raw();
    const murel_ubatch& ub = params.ubatch;
    const murel_dsv4_comp_plan& p_csa = ctx->get_csa_plan(ub);
    const murel_dsv4_comp_plan& p_hca = ctx->get_hca_plan(ub);
    const murel_dsv4_comp_plan& p_lid = ctx->get_lid_plan(ub);
    const int64_t n_stream = int64_t(p_csa.n_stream);
    const int64_t n_tokens = ub.n_tokens;

    bool res = true;
    // Raw tensors without a buffer are not compared, just as set_input doesn't fill them.
    if (raw.k_idxs && raw.k_idxs->buffer) res = res && raw.k_idxs->ne[0] == int64_t(raw.mctx->get_n_tokens());
    const ovra_tensor* m = raw.self_attn_mask.kq_mask;
    if (m && m->buffer) res = res && mask_shape_is(m, raw.mctx->get_n_kv(), n_tokens, n_stream);
    res = res && block_fits(csa, p_csa, n_tokens, n_stream);
    res = res && block_fits(hca, p_hca, n_tokens, n_stream);
    res = res && block_fits(lid, p_lid, n_tokens, n_stream);
    return res;
}

// Requires the graph's memory context to be of the dsv4 kind and a model with a sliding-window
// type; otherwise it aborts.
llm_graph_input_dsv4* llm_graph_context::build_inp_dsv4() const {
    const auto* dctx = dynamic_cast<const murel_kv_cache_dsv4_context*>(mctx);
    OVRA_ASSERT(dctx != nullptr);
    if (!(hparams.swa_type != MUREL_SWA_TYPE_NONE)) {
        OVRA_ABORT("hparams.swa_type != MUREL_SWA_TYPE_NONE && \"DSV4 expects SWA raw cache\"");
    }
    const murel_dsv4_comp_plan& p_csa = dctx->get_csa_plan(ubatch);
    // The stream count of the csa plan shapes the raw mask and all three blocks. set_input and
    // can_reuse take it from the same plan. For 8 tokens in 2 streams each mask has 4 token rows
    // per stream.
    const int64_t n_stream = int64_t(p_csa.n_stream);
    OVRA_ASSERT(n_stream > 0);
    OVRA_ASSERT(n_tokens%n_stream == 0);

    auto inp = std::make_unique<llm_graph_input_dsv4>(cparams, dctx);
    const murel_kv_cache_dsv4_raw_context* rctx = dctx->get_raw();
    inp->raw.mctx = rctx;
    inp->raw.cparams = cparams;
    inp->raw.k_idxs = rctx->build_input_k_idxs(ctx0, ubatch);
    inp->raw.self_attn_mask.kq_mask = ovra_new_tensor_4d(ctx0, cparams.flash_attn ? OVRA_TYPE_F16 : OVRA_TYPE_F32,
                                                         rctx->get_n_kv(), n_tokens / n_stream, 1, n_stream);
    ovra_set_name(inp->raw.self_attn_mask.kq_mask, "attn_inp_kq_mask");
    ovra_set_input(inp->raw.self_attn_mask.kq_mask);
    inp->raw.k_rot = rctx->get_k_rot();

    inp->csa = dsv4_build_comp_inputs(ctx0, p_csa, "csa", cparams, n_stream);
    inp->hca = dsv4_build_comp_inputs(ctx0, dctx->get_hca_plan(ubatch), "hca", cparams, n_stream);
    inp->lid = dsv4_build_comp_inputs(ctx0, dctx->get_lid_plan(ubatch), "lid", cparams, n_stream);
    inp->k_rot_csa = dctx->get_csa()->get_k_rot();
    inp->k_rot_hca = dctx->get_hca()->get_k_rot();
    inp->k_rot_lid = dctx->get_lid()->get_k_rot();
    // Ownership moves to the graph result, so the caller gets a borrowed pointer and must not
    // delete it.
    return static_cast<llm_graph_input_dsv4*>(res->add_input(std::move(inp)));
}
