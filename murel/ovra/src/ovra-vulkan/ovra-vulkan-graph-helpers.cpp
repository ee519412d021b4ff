// Small questions about tensors and graph nodes that the graph optimiser, the
// fusion tests and the encoders of the Vulkan backend ask.
#include "ovra-vulkan-impl.h"

#include <set>

// OVRA_OP_NONE is not in this list, so callers that also want to pass over such nodes test for it
// separately.
static bool is_view_op(ovra_op op) {
    return op == OVRA_OP_RESHAPE || op == OVRA_OP_VIEW || op == OVRA_OP_PERMUTE || op == OVRA_OP_TRANSPOSE;
}

static bool is_compute(const ovra_tensor* t) { return t->op != OVRA_OP_NONE && !is_view_op(t->op); }

// Follows one view_src link only, so two tensors compare as sharing storage when their direct
// roots are the same pointer.
static const ovra_tensor* view_root(const ovra_tensor* t) { return t->view_src ? t->view_src : t; }

// ---- the graph optimiser's pattern operations ----

bool ovra_vk_graph_opt_match_pattern(const vk_graph_opt_state& st, const std::vector<ovra_op>& pattern, int index) {
    // A run must end inside the graph: three ops at index 8 of a 10-node graph give 11 > 10 and
    // fail before any node is read.
    if (index < 0 || index + (int)pattern.size() > st.graph->n_nodes) return false;
    for (size_t i = 0; i < pattern.size(); i++) {
        const int n = index + (int)i;
        if (st.graph->nodes[n]->op != pattern[i] || st.placed[n]) return false;
    }
    return true;
}

// Moves the run at the cursor, and only there. The match comes first, so a failed call leaves
// order, placed and cursor untouched. Afterwards the cursor skips every node already placed,
// including ones taken earlier from further ahead.
bool ovra_vk_graph_opt_move_pattern(vk_graph_opt_state& st, const std::vector<ovra_op>& pattern) {
    if (!ovra_vk_graph_opt_match_pattern(st, pattern, st.cursor)) return false;
    for (size_t i = 0; i < pattern.size(); i++) {
        const int n = st.cursor + (int)i;
        st.order.push_back(st.graph->nodes[n]);
        st.placed_nodes.insert(st.graph->nodes[n]);
        st.placed[n] = true;
    }
    while (st.cursor < st.graph->n_nodes && st.placed[st.cursor]) st.cursor++;
    return true;
}

// Walks the run at the cursor, while `index` only picks the node reported to notify. Moving the
// run advances the cursor, so sources have to be collected before the move. Nothing here checks
// that the pattern matches.
void ovra_vk_graph_opt_collect_sources(vk_graph_opt_state& st, const std::vector<ovra_op>& pattern, int index) {
    std::set<const ovra_tensor*> seen;
    for (size_t i = 0; i < pattern.size() && st.cursor + (int)i < st.graph->n_nodes; i++) {
        const ovra_tensor* node = st.graph->nodes[st.cursor + (int)i];
        for (int s = 0; s < OVRA_MAX_SRC; s++) {
            const ovra_tensor* src = node->src[s];
            // The insert fails for a source already reported and for an earlier node of the run,
            // so notify hears each outside source once.
            if (src == nullptr || !seen.insert(src).second) continue;
            if (st.notify) st.notify(st.user, src, st.graph->nodes[index]);
        }
        seen.insert(node);
    }
}

// Covers the half-open range [start, end) and ignores placed nodes; an empty range gives true.
bool ovra_vk_graph_opt_only_view_ops(const vk_graph_opt_state& st, int start, int end) {
    for (int i = start; i < end; i++) {
        if (st.placed[i]) continue;
        const ovra_op op = st.graph->nodes[i]->op;
        if (op != OVRA_OP_NONE && !is_view_op(op)) return false;
    }
    return true;
}

bool ovra_vk_graph_opt_depends_on(const ovra_tensor* a, const ovra_tensor* b) {
    for (int s = 0; s < OVRA_MAX_SRC; s++) {
        if (a->src[s] == b) return true;
    }
    // Between two computing nodes, sharing storage counts in both directions: a reads what b's
    // root holds, or b reads what a's root holds. This catches dependences that pass through a
    // view instead of a direct source.
    if (is_compute(a) && is_compute(b)) {
        for (int s = 0; s < OVRA_MAX_SRC; s++) {
            if (a->src[s] && view_root(a->src[s]) == view_root(b)) return true;
            if (b->src[s] && view_root(b->src[s]) == view_root(a)) return true;
        }
        return false;
    }
    // With a view or an OVRA_OP_NONE tensor on either side, the same root is enough.
    return view_root(a) == view_root(b);
}

// ---- fusion operand checks ----

bool ovra_vk_can_fuse_mul_mat_add_operand(ovra_backend_vk_context* ctx, const ovra_tensor* product,
                                          const ovra_tensor* add) {
    // The product may be either operand of the addition; the addend is the other one.
    const ovra_tensor* addend = add->src[0] == product ? add->src[1] : add->src[0];
    return addend != nullptr && ovra_nrows(product) == 1 && addend->type == product->type &&
           ovra_are_same_shape(addend, product) && ovra_are_same_stride(addend, product) &&
           get_misalign_bytes(ctx, addend) == 0;
}

bool ovra_vk_can_fuse_mul_mat_id_mul(ovra_backend_vk_context* ctx, const ovra_tensor* product, const ovra_tensor* mul) {
    // Unlike the addition above, the product has to be the first operand here.
    if (mul->src[0] != product) return false;
    const ovra_tensor* ids = product->src[2];
    const ovra_tensor* weights = product->src[0];
    const ovra_tensor* scale = mul->src[1];
    // Up to 8 in ids->ne[1] passes; 9 is refused.
    if (ids == nullptr || ids->ne[1] > 8) return false;
    if (weights->type != OVRA_TYPE_F32 && weights->type != OVRA_TYPE_F16 && !ovra_is_quantized(weights->type)) {
        return false;
    }
    // The scale holds one value per row: a result with ne[1] = 4 needs a packed scale of shape {1,
    // 4, 1, 1}.
    return scale != nullptr && scale->type == product->type && ovra_is_contiguous(scale) &&
           get_misalign_bytes(ctx, scale) == 0 && scale->ne[0] == 1 && scale->ne[1] == mul->ne[1] &&
           scale->ne[2] == 1 && scale->ne[3] == 1;
}

// ---- encoder helpers ----

bool ovra_vk_overlaps_unsynced(const ovra_tensor* t, const std::vector<const ovra_tensor*>& list) {
    for (const ovra_tensor* u : list) {
        if (ovra_vk_tensors_overlap(t, u, false)) return true;
    }
    return false;
}

bool ovra_vk_strides_aligned(const ovra_tensor* t, uint32_t in) {
    // A zero `in` would divide by zero in the remainders below.
    OVRA_ASSERT(t != nullptr && in != 0);
    const uint64_t offset = ovra_vk_tensor_offset(t) + t->view_offs;
    return t->nb[1] % in == 0 && t->nb[2] % in == 0 && t->nb[3] % in == 0 && offset % in == 0;
}

// Copies the record, not the data: ne, sources and data pointer stay those of `src`. Only type and
// strides change, and cols and rows may differ from ne to describe padded rows. With a 2-byte
// type, 64 cols, 32 rows and ne[2] = 3, nb becomes {2, 128, 4096, 12288}.
ovra_tensor ovra_vk_make_contiguous_tensor_copy(const ovra_tensor* src, ovra_type type, int64_t cols, int64_t rows) {
    ovra_tensor t = *src;
    t.type = type;
    t.nb[0] = ovra_type_size(type);
    t.nb[1] = t.nb[0] * (size_t)cols;
    t.nb[2] = t.nb[1] * (size_t)rows;
    t.nb[3] = t.nb[2] * (size_t)t.ne[2];
    return t;
}
