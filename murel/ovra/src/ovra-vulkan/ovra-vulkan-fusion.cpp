// Fusion detection of graph compute: at every node the patterns are tried in
// a fixed order; the first that holds says how many following nodes the
// node's encoder takes along, and in which mode.
#include "ovra-vulkan-fusion.h"
#include "vk-ops.h"
#include "vk-ops-route.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

// Returns how many uses the graph recorded for the node at this index, or 0 when there is no use
// table or the node is not in the visited set. The fusion tests here compare the count with 1 (or
// 2 for one CPY), so an unknown count refuses the fusion instead of permitting it.
int ovra_graph_get_node_use_count(const ovra_cgraph* g, int index) {
    const ovra_tensor* node = g->nodes[index];
    if (g->use_counts == nullptr || g->visited_hash_set.size == 0) return 0;
    const size_t slot = ovra_hash_find(&g->visited_hash_set, node);
    // A lookup can end on a slot that holds no entry, so the used bit is checked before the slot
    // indexes use_counts.
    if (slot == OVRA_HASHSET_FULL || !ovra_bitset_get(g->visited_hash_set.used, slot)) return 0;
    return g->use_counts[slot];
}

// Tests for a straight chain of consecutive nodes: each node reads the one before it through
// src[0] or src[1] and has its shape. A node before the last needs exactly one use and may be
// neither a view nor a graph output, since its result is not written once the chain is fused. The
// last node is free of those limits because its result still lands in memory.
bool ovra_can_fuse(const ovra_cgraph* g, int start, const ovra_op* ops, int n) {
    if (start + n > g->n_nodes) return false;
    for (int j = 0; j < n; j++) {
        const ovra_tensor* node = g->nodes[start + j];
        if (node->op != ops[j] || !(node->flags & OVRA_TENSOR_FLAG_COMPUTE)) return false;
        if (j + 1 < n) {
            if (ovra_graph_get_node_use_count(g, start + j) != 1) return false;
            if (node->view_src != nullptr || (node->flags & OVRA_TENSOR_FLAG_OUTPUT)) return false;
        }
        if (j > 0) {
            const ovra_tensor* prev = g->nodes[start + j - 1];
            if (node->src[0] != prev && node->src[1] != prev) return false;
            // Equal shapes rule out broadcasting of the chained value. A chain whose next node
            // grows the result needs ovra_can_fuse_subgraph or a pattern instead.
            if (!ovra_are_same_shape(node, prev)) return false;
        }
    }
    return true;
}

// Form of the subgraph test for a consecutive run. The entries of outputs are absolute graph
// indices, not offsets from start; pattern_holds does that conversion for the pattern tables.
bool ovra_can_fuse_subgraph(const ovra_cgraph* g, int start, int n, const ovra_op* ops, const int* outputs,
                            int num_outputs) {
    OVRA_ASSERT(n < 32 && "count < 32");
    if (start + n > g->n_nodes) return false;
    int idxs[32];
    for (int j = 0; j < n; j++) idxs[j] = start + j;
    return ovra_can_fuse_subgraph_ext(g, idxs, n, ops, outputs, num_outputs);
}

// Checks the wiring of a run: for an edge {d, s, k}, source s of node start + d must be node start
// + k. For example {5, 1, 4} asks that src[1] of the sixth node is the fifth node. It compares
// pointers, so an equal but distinct tensor does not pass.
bool ovra_check_edges(const ovra_cgraph* g, int start, const vk_edge* edges, size_t n) {
    for (const vk_edge* e = edges; e != edges + n; e++) {
        if (start + e->d >= g->n_nodes || start + e->k >= g->n_nodes) return false;
        if (g->nodes[start + e->d]->src[e->s] != g->nodes[start + e->k]) return false;
    }
    return true;
}

// ---- operand tests ----

static bool is_float(ovra_type t) { return t == OVRA_TYPE_F32 || t == OVRA_TYPE_F16 || t == OVRA_TYPE_BF16; }

// The operand of a binary node that is not `prev`.
static const ovra_tensor* other_operand(const ovra_tensor* node, const ovra_tensor* prev) {
    // When prev stands on both sides, this returns prev itself, and when it stands on neither
    // side, src[0]. Callers therefore establish the link to prev before relying on the result.
    return node->src[0] == prev ? node->src[1] : node->src[0];
}

// Returns the number of ADD nodes that can go together, from 2 to 9, or 0. The first loop counts
// neighbours by type, shape and alignment alone; the second shortens that count until the nodes
// also form a chain. With five suitable ADDs where the fourth does not read the third, 5 and 4
// fail and 3 is returned.
int ovra_vk_multi_add_count(const vk_device_struct& d, const ovra_cgraph* g, int start, const vk_misalign_fn& mis) {
    const ovra_tensor* first = g->nodes[start];
    if (first->op != OVRA_OP_ADD || !d.multi_add) return 0;
    int c = 0;
    while (c < 9 && start + c < g->n_nodes && g->nodes[start + c]->op == OVRA_OP_ADD) {
        const ovra_tensor* a = g->nodes[start + c];
        bool ok = a->type == OVRA_TYPE_F32 && mis(a) == 0;
        // Both operands must match the first ADD in shape, so no operand is broadcast anywhere in
        // the chain.
        for (int s = 0; s < 2 && ok; s++) {
            const ovra_tensor* x = a->src[s];
            ok = x != nullptr && ovra_are_same_shape(x, first) && x->type == OVRA_TYPE_F32 && mis(x) == 0;
        }
        if (!ok) break;
        c++;
    }
    const ovra_op adds[9] = {OVRA_OP_ADD, OVRA_OP_ADD, OVRA_OP_ADD, OVRA_OP_ADD, OVRA_OP_ADD,
                             OVRA_OP_ADD, OVRA_OP_ADD, OVRA_OP_ADD, OVRA_OP_ADD};
    // A count of 1 would be an ordinary ADD, so the search stops at 2.
    for (; c >= 2; c--) {
        if (ovra_can_fuse(g, start, adds, c)) return c;
    }
    return 0;
}

// Checks the operands of a unary result multiplied by another tensor. It looks at neither use
// counts nor output flags: vk_can_fuse tests those first, while the graph optimizer calls this
// directly to decide whether a MUL is worth moving. The two indices need not be neighbours.
bool ovra_vk_can_fuse_unary_mul(const ovra_cgraph* g, int unary_idx, int mul_idx) {
    const ovra_tensor* u = g->nodes[unary_idx];
    const ovra_tensor* m = g->nodes[mul_idx];
    if (u->op != OVRA_OP_UNARY || m->op != OVRA_OP_MUL) return false;
    switch (ovra_get_unary_op(u)) {
        case OVRA_UNARY_OP_SIGMOID:
        case OVRA_UNARY_OP_GELU:
        case OVRA_UNARY_OP_SILU:
        case OVRA_UNARY_OP_SOFTPLUS:
            break;
        default:
            return false;
    }
    if (!is_float(u->type) || m->type != u->type) return false;
    if (m->src[0] != u && m->src[1] != u) return false;
    const ovra_tensor* o = other_operand(m, u);
    if (o == nullptr || o->type != u->type) return false;
    // The fused run reads the input of the unary in place of its result, so the layout of that
    // input is tested here.
    if (!ovra_is_contiguous_1(o) || !ovra_is_contiguous_1(u->src[0])) return false;
    return ovra_can_repeat(m->src[1], m->src[0]);
}

// Operand rules for RMS_NORM, MUL with an optional ADD and a further optional MUL. The caller has
// already run ovra_can_fuse over the same ops, so the nodes exist and form a chain. last moves
// along to the final node of the run.
static bool rms_norm_operands(const ovra_cgraph* g, int start, const ovra_op* ops, int n, const vk_misalign_fn& mis) {
    const ovra_tensor* r = g->nodes[start];
    const ovra_tensor* m = g->nodes[start + 1];
    if (r->type == OVRA_TYPE_F32) {
        if (m->src[0]->type != OVRA_TYPE_F32 || m->src[1]->type != OVRA_TYPE_F32 || m->type != OVRA_TYPE_F32) {
            return false;
        }
    } else if (r->type == OVRA_TYPE_BF16) {
        // With a BF16 norm the roles are fixed: the norm is src[0] and the weight is an F32
        // src[1]. With an F32 norm either side will do.
        if (m->src[0] != r || m->src[1]->type != OVRA_TYPE_F32 || m->type != OVRA_TYPE_BF16) return false;
        if (n > 2 && ops[2] != OVRA_OP_ADD) return false;
    } else {
        return false;
    }
    // The norm may stand on the right only if the left operand has its shape, so that the norm is
    // not the one being broadcast.
    if (m->src[1] == r && !ovra_are_same_shape(m->src[0], r)) return false;
    if (!ovra_is_contiguous_rows(m->src[0]) || !ovra_is_contiguous_rows(m->src[1])) return false;
    const ovra_tensor* last = m;
    if (n > 2 && ops[2] == OVRA_OP_ADD) {
        const ovra_tensor* a = g->nodes[start + 2];
        if (a->src[0] != m && a->src[1] != m) return false;
        const ovra_tensor* b = other_operand(a, m);
        // The addend may be F32 or the norm's own type. This leaves three type pairs: F32 with
        // F32, BF16 with F32, and BF16 with BF16; ovra_vk_fusion_encodable picks its pipeline
        // index from them.
        if (b->type != OVRA_TYPE_F32 && b->type != r->type) return false;
        if (a->type != r->type || !ovra_are_same_shape(a, b)) return false;
        if (!ovra_is_contiguous(b) || !ovra_is_contiguous(a) || mis(b) != 0) return false;
        last = a;
        if (n > 3 && ops[3] == OVRA_OP_MUL) {
            const ovra_tensor* m2 = g->nodes[start + 3];
            if (m2->src[0] != a && m2->src[1] != a) return false;
            const ovra_tensor* c = other_operand(m2, a);
            // The closing MUL can take just a single F32 value as its factor, which also makes
            // broadcasting trivial.
            if (c->type != OVRA_TYPE_F32 || ovra_nelements(c) != 1) return false;
            if (m2->type != r->type || !ovra_is_contiguous(m2) || mis(c) != 0) return false;
            last = m2;
        }
    }
    // The result must start aligned when an ADD follows. For the two-node run the alignment of the
    // result is not a condition.
    if (n > 2) return mis(last) == 0;
    return true;
}

// An ADD can join a matrix product only if the product is a single row and the addend has the same
// type, shape and strides, with no misalignment. No broadcast of the addend is possible.
static bool mul_mat_add_operand(const ovra_tensor* prev, const ovra_tensor* add, const vk_misalign_fn& mis) {
    const ovra_tensor* o = other_operand(add, prev);
    return ovra_nrows(prev) == 1 && o->type == prev->type && ovra_are_same_shape(o, prev) &&
           ovra_are_same_stride(o, prev) && mis(o) == 0;
}

// Says whether a MUL_MAT_ID is of the kind whose followers may be fused: ids must have at most 8
// in ne[1], and the weights must be F32, F16 or quantized. With ne[1] at 8 it passes, at 9 its
// ADD_ID and MUL stay separate nodes.
static bool mul_mat_id_vec_path(const ovra_tensor* mmid) {
    const ovra_tensor* w = mmid->src[0];
    const ovra_tensor* ids = mmid->src[2];
    return ids != nullptr && ids->ne[1] <= 8 &&
           (w->type == OVRA_TYPE_F32 || w->type == OVRA_TYPE_F16 || ovra_is_quantized(w->type));
}

// Checks a MUL that scales each row of the product by its own value. prev is the node being
// scaled, either the MUL_MAT_ID itself or the ADD_ID behind it, and it must be src[0]. A product
// with ne of {4096, 2, 1, 1} takes a scale of {1, 2, 1, 1}.
static bool mul_id_scale(const ovra_tensor* mmid, const ovra_tensor* prev, const ovra_tensor* mul,
                         const vk_misalign_fn& mis) {
    if (mul->src[0] != prev || !mul_mat_id_vec_path(mmid)) return false;
    const ovra_tensor* s = mul->src[1];
    return s->type == prev->type && ovra_is_contiguous(s) && mis(s) == 0 && s->ne[0] == 1 &&
           s->ne[1] == mul->ne[1] && s->ne[2] == 1 && s->ne[3] == 1;
}

// Joins the shape of the run with the rules for its operands, chosen by the leading ops. All lists
// but the unary pair first go through ovra_can_fuse, so the operand tests behind it can index the
// nodes of the run freely.
static bool vk_can_fuse(const ovra_cgraph* g, int start, std::initializer_list<ovra_op> list,
                        const vk_misalign_fn& mis) {
    const std::vector<ovra_op> ops(list);
    const int n = (int)ops.size();
    // This pair bypasses ovra_can_fuse, whose same-shape rule would refuse a unary result that is
    // broadcast by the MUL. ovra_vk_can_fuse_unary_mul asks for a repeatable right operand
    // instead.
    if (n == 2 && ops[0] == OVRA_OP_UNARY && ops[1] == OVRA_OP_MUL) {
        const int out = start + 1;
        return ovra_can_fuse_subgraph(g, start, 2, ops.data(), &out, 1) &&
               ovra_vk_can_fuse_unary_mul(g, start, start + 1);
    }
    if (!ovra_can_fuse(g, start, ops.data(), n)) return false;
    if (ops[0] == OVRA_OP_RMS_NORM && ops[1] == OVRA_OP_MUL) {
        // The RoPE chain checks its own operands.
        if (n == 3 && ops[2] == OVRA_OP_ROPE) return true;
        return rms_norm_operands(g, start, ops.data(), n, mis);
    }
    if (ops[0] == OVRA_OP_MUL_MAT) {
        // Each ADD is held against the node directly before it: the first against the product, the
        // second against the first ADD.
        for (int j = 1; j < n; j++) {
            if (!mul_mat_add_operand(g->nodes[start + j - 1], g->nodes[start + j], mis)) return false;
        }
        return true;
    }
    if (ops[0] == OVRA_OP_MUL_MAT_ID && ops[1] == OVRA_OP_ADD_ID) {
        const ovra_tensor* mmid = g->nodes[start];
        const ovra_tensor* aid = g->nodes[start + 1];
        const ovra_tensor* bias = aid->src[1];
        if (aid->src[0] != mmid || !mul_mat_id_vec_path(mmid)) return false;
        if (bias->type != mmid->type || !ovra_is_contiguous(bias) || mis(bias) != 0) return false;
        // The bias rows must be picked by the very ids tensor that picked the matrices, since the
        // fused run has one set of ids for both.
        if (aid->src[2] != mmid->src[2]) return false;
        if (n == 3) return mul_id_scale(mmid, aid, g->nodes[start + 2], mis);
        return true;
    }
    if (ops[0] == OVRA_OP_MUL_MAT_ID && ops[1] == OVRA_OP_MUL) {
        return mul_id_scale(g->nodes[start], g->nodes[start], g->nodes[start + 1], mis);
    }
    return true;
}

// The RoPE mode is kept as the integer at slot 2 of the op parameters. The callers compare it with
// the modes they accept.
static int rope_mode(const ovra_tensor* rope) { return ovra_get_op_params_i32(rope, 2); }

// Extra conditions for norm, weight and rotation in one dispatch. It serves both the three-node
// and the five-node run, and relies on the caller having matched the ops first. The push constant
// size is tested because Vulkan devices may report less than the 236 bytes needed here.
static bool can_fuse_rms_norm_mul_rope(const vk_device_struct& d, const ovra_cgraph* g, int start) {
    const ovra_tensor* r = g->nodes[start];
    const ovra_tensor* m = g->nodes[start + 1];
    const ovra_tensor* p = g->nodes[start + 2];
    const int mode = rope_mode(p);
    return r->type == OVRA_TYPE_F32 && m->type == OVRA_TYPE_F32 && ovra_is_contiguous(r) && ovra_is_contiguous(m) &&
           ovra_is_contiguous(p) && (mode == 0 || mode == 2) && m->ne[0] <= 1024 &&
           d.properties.limits.maxPushConstantsSize >= 236;
}

// The scattered rows of a VIEW + SET_ROWS behind a node of rows `src`.
static bool set_rows_tail(const ovra_tensor* src, const ovra_tensor* view, const ovra_tensor* sr,
                          const vk_misalign_fn& mis) {
    // ids is the row index of the SET_ROWS, giving one destination row for each plane of src.
    const ovra_tensor* ids = sr->src[1];
    if (sr->type != OVRA_TYPE_F32 && sr->type != OVRA_TYPE_F16) return false;
    // The elements of a destination row must be packed; the stride between rows is left open here.
    if (sr->nb[0] != ovra_type_size(sr->type)) return false;
    if (ids->type != OVRA_TYPE_I64 || !ovra_is_contiguous(ids) || mis(ids) != 0) return false;
    // The view has to flatten the first two dimensions of src into one row and keep the third as
    // the row count. For src with ne {64, 8, 5, 1} it must be {512, 5, 1, 1}, and ids must hold 5
    // entries.
    if (!ovra_is_contiguous(view) || view->ne[0] != src->ne[0] * src->ne[1] || view->ne[1] != src->ne[2] ||
        view->ne[2] != 1 || view->ne[3] != 1) {
        return false;
    }
    return src->ne[2] == ovra_nelements(ids);
}

// start is the index of the ROPE, which is why the five-node run passes i + 2. It accepts four
// modes, but in the five-node run can_fuse_rms_norm_mul_rope narrows them to 0 and 2.
static bool can_fuse_rope_set_rows(const ovra_cgraph* g, int start, const vk_misalign_fn& mis) {
    const ovra_tensor* p = g->nodes[start];
    const int mode = rope_mode(p);
    if (p->src[0]->ne[3] != 1 || !(mode == 0 || mode == 2 || mode == 8 || mode == 40)) return false;
    return set_rows_tail(p, g->nodes[start + 1], g->nodes[start + 2], mis);
}

// The same tail as behind a ROPE, but directly behind a norm without a weight. The norm's input is
// tested as well, since that is what the fused run reads.
static bool can_fuse_rms_norm_set_rows(const ovra_cgraph* g, int start, const vk_misalign_fn& mis) {
    const ovra_tensor* r = g->nodes[start];
    if (r->type != OVRA_TYPE_F32 || r->src[0]->type != OVRA_TYPE_F32 || r->ne[3] != 1 ||
        !ovra_is_contiguous(r->src[0])) {
        return false;
    }
    return set_rows_tail(r, g->nodes[start + 1], g->nodes[start + 2], mis);
}

// Holds for a SCALE, a sigmoid and a second SCALE when the second float parameter of both SCALEs
// is exactly zero, so both are pure factors. The wiring, and the use of the result as src[2] of
// the last node, come from P_HC_POST_GATE.
static bool can_fuse_hc_gate(const ovra_cgraph* g, int start) {
    const ovra_tensor* s1 = g->nodes[start];
    const ovra_tensor* u = g->nodes[start + 1];
    const ovra_tensor* s2 = g->nodes[start + 2];
    return ovra_get_unary_op(u) == OVRA_UNARY_OP_SIGMOID && ovra_get_op_params_f32(s1, 1) == 0.0f &&
           ovra_get_op_params_f32(s2, 1) == 0.0f && s1->src[0]->type == OVRA_TYPE_F32 &&
           ovra_are_same_shape(s1->src[0], s2);
}

// mode is both the number of nodes taken behind the SSM_CONV and the offset of the unary: 1 for
// the bare form, 2 with a bias ADD between them.
static bool can_fuse_ssm_conv_silu(const ovra_cgraph* g, int start, int mode, const vk_misalign_fn& mis) {
    const ovra_tensor* conv = g->nodes[start];
    if (conv->op != OVRA_OP_SSM_CONV) return false;
    const ovra_op ops1[2] = {OVRA_OP_SSM_CONV, OVRA_OP_UNARY};
    const ovra_op ops2[3] = {OVRA_OP_SSM_CONV, OVRA_OP_ADD, OVRA_OP_UNARY};
    if (mode == 1 && !ovra_can_fuse(g, start, ops1, 2)) return false;
    if (mode == 2) {
        if (!ovra_can_fuse(g, start, ops2, 3)) return false;
        const ovra_tensor* add = g->nodes[start + 1];
        const ovra_tensor* bias = other_operand(add, conv);
        // The bias must be one value for each element along ne[0] and nothing more. For a
        // convolution with ne[0] of 1536 it has exactly 1536 elements, so its other dimensions are
        // 1.
        if (bias->type != OVRA_TYPE_F32 || !ovra_is_contiguous(bias) || bias->ne[0] != conv->ne[0] ||
            ovra_nelements(bias) != conv->ne[0] || mis(bias) != 0 || add->type != OVRA_TYPE_F32) {
            return false;
        }
    }
    // The chain test for this mode has already confirmed that start + mode lies inside the graph.
    const ovra_tensor* u = g->nodes[start + mode];
    return ovra_get_unary_op(u) == OVRA_UNARY_OP_SILU && u->type == OVRA_TYPE_F32 && mis(u) == 0 &&
           conv->type == OVRA_TYPE_F32;
}

// Recognises x + dd * sin(alpha * x)^2 over five nodes. ovra_can_fuse covers the chain MUL, SIN,
// SQR, MUL, ADD; what remains is to find x and the two factors among the outer operands and to
// check their shapes.
static bool can_fuse_snake(const ovra_cgraph* g, int start) {
    const ovra_op ops[5] = {OVRA_OP_MUL, OVRA_OP_SIN, OVRA_OP_SQR, OVRA_OP_MUL, OVRA_OP_ADD};
    if (!ovra_can_fuse(g, start, ops, 5)) return false;
    const ovra_tensor* m1 = g->nodes[start];
    const ovra_tensor* q = g->nodes[start + 2];
    const ovra_tensor* m2 = g->nodes[start + 3];
    const ovra_tensor* a = g->nodes[start + 4];
    // x is the operand of the first MUL that has the shape of the product, with src[0] preferred
    // when both do. The other one is alpha.
    const ovra_tensor* x = ovra_are_same_shape(m1->src[0], m1) ? m1->src[0] : m1->src[1];
    const ovra_tensor* alpha = x == m1->src[0] ? m1->src[1] : m1->src[0];
    const ovra_tensor* dd = other_operand(m2, q);
    // The ADD must bring back the same tensor that entered the first MUL. Otherwise the run is not
    // a function of one x and cannot be computed from it alone.
    if (other_operand(a, m2) != x) return false;
    if (!is_float(x->type)) return false;
    // The five results share the type of x, while alpha and dd are F32 even when x is a
    // half-precision type.
    for (int j = 0; j < 5; j++) {
        if (g->nodes[start + j]->type != x->type) return false;
    }
    if (alpha->type != OVRA_TYPE_F32 || dd->type != OVRA_TYPE_F32 || !ovra_are_same_shape(alpha, dd)) return false;
    // alpha holds one value per row of x, and dd has the same shape. For x with ne {4096, 32, 1,
    // 1} both are {1, 32, 1, 1}.
    if (alpha->ne[0] != 1 || alpha->ne[1] != x->ne[1] || alpha->ne[2] != 1 || alpha->ne[3] != 1) return false;
    for (const ovra_tensor* t : {x, a, dd}) {
        if (t->ne[2] != 1 || t->ne[3] != 1) return false;
    }
    for (const ovra_tensor* t : {x, a, alpha, dd}) {
        if (!ovra_is_contiguous(t)) return false;
    }
    return true;
}

// Device and operand tests for the expert selection patterns, run after pattern_holds has
// confirmed ops and edges. One function serves the five modes by looking up where the nodes of
// interest sit.
static bool can_fuse_topk_moe(const vk_device_struct& d, const ovra_cgraph* g, int start, int mode) {
    // One row per mode, so the rows must stay in the order of the mode constants. The columns are
    // offsets of the probability op, the GET_ROWS, the ARGSORT and the last result. In the late
    // softmax form, {4, 2, 0, 5}, the softmax is the fifth node and the sort is the first.
    static const int roles[5][4] = {{0, 4, 2, 4}, {0, 4, 2, 9}, {4, 2, 0, 5}, {0, 5, 3, 10}, {0, 6, 4, 11}};
    const ovra_tensor* p = g->nodes[start + roles[mode][0]];
    const ovra_tensor* gather = g->nodes[start + roles[mode][1]];
    const ovra_tensor* sel = g->nodes[start + roles[mode][2]];
    const ovra_tensor* r = g->nodes[start + roles[mode][3]];
    if (mode == TOPK_MOE_SIGMOID_NORM_BIAS || mode == TOPK_MOE_SQRT_SOFTPLUS_NORM_BIAS) {
        const ovra_unary_op want = mode == TOPK_MOE_SIGMOID_NORM_BIAS ? OVRA_UNARY_OP_SIGMOID : OVRA_UNARY_OP_SOFTPLUS;
        if (p->op != OVRA_OP_UNARY || ovra_get_unary_op(p) != want) return false;
        // The bias is src[1] of the ADD, which is the third node in the sigmoid pattern and the
        // fourth in the softplus one, where a SQRT comes before it.
        const ovra_tensor* bias = g->nodes[start + (mode == TOPK_MOE_SIGMOID_NORM_BIAS ? 2 : 3)]->src[1];
        if (bias == nullptr || ovra_nrows(bias) != 1 || !ovra_is_contiguous(bias)) return false;
        if (mode == TOPK_MOE_SIGMOID_NORM_BIAS && d.driver_id == VK_DRIVER_ID_MOLTENVK) return false;
    }
    const ovra_tensor* reshape = gather->src[0];
    if (reshape == nullptr || reshape->op != OVRA_OP_RESHAPE) return false;
    // In the softmax modes the sort and the gather must work on the same tensor. For the late form
    // the RESHAPE lies outside the pattern, so no edge covers this. The bias modes are exempt
    // because they sort the biased values but gather the plain ones.
    if (mode <= TOPK_MOE_LATE_SOFTMAX && sel->src[0] != reshape->src[0]) return false;
    if (!ovra_is_contiguous(p->src[0]) || !ovra_is_contiguous(r)) return false;
    if (p->op == OVRA_OP_SOFT_MAX) {
        // The softmax must be a plain one: first parameter 1, second 0, and no further source
        // tensors. Either of these would change the result in a way the fused run is not given.
        if (ovra_get_op_params_f32(p, 0) != 1.0f || ovra_get_op_params_f32(p, 1) != 0.0f) return false;
        if (p->src[1] != nullptr || p->src[2] != nullptr) return false;
    }
    if (p->ne[0] > 512) return false;
    // Subgroup support is a property of the device, so the same graph can fuse on one device and
    // run node by node on another.
    return d.subgroup_arithmetic && d.subgroup_shuffle && d.subgroup_require_full_support && !d.disable_fusion;
}

static bool can_fuse_topk_qsa(const vk_device_struct& d, const ovra_cgraph* g, int start) {
    // Registered slots, not compiled ones: pipelines compile on first use.
    if (d.disable_fusion || !d.pipeline_topk_radix_qsa || start + 7 > g->n_nodes) return false;
    // The run is checked by hand because ovra_can_fuse requires a single use and a link between
    // neighbours, and the CPY here has neither.
    const ovra_op ops[7] = {OVRA_OP_GET_ROWS, OVRA_OP_PERMUTE, OVRA_OP_CONT, OVRA_OP_CPY,
                            OVRA_OP_RESHAPE,  OVRA_OP_ADD,     OVRA_OP_TOP_K};
    for (int j = 0; j < 7; j++) {
        const ovra_tensor* node = g->nodes[start + j];
        if (node->op != ops[j] || !(node->flags & OVRA_TENSOR_FLAG_COMPUTE) || (node->flags & OVRA_TENSOR_FLAG_OUTPUT)) {
            return false;
        }
    }
    // PERMUTE and CONT carry the gathered rows to src[0] of the ADD, and the RESHAPE brings the
    // CPY result to src[1]. No edge ends at the CPY, so its source is traced separately below.
    if (!ovra_check_edges(g, start, {{1, 0, 0}, {2, 0, 1}, {4, 0, 3}, {5, 0, 2}, {5, 1, 4}, {6, 0, 5}})) return false;
    for (int j = 0; j < 6; j++) {
        // The CPY, at offset 3, needs two uses, and the other nodes before the TOP_K need one
        // each.
        if (ovra_graph_get_node_use_count(g, start + j) != (j == 3 ? 2 : 1)) return false;
    }
    const ovra_tensor* G = g->nodes[start];
    const ovra_tensor* A = g->nodes[start + 5];
    const ovra_tensor* K = g->nodes[start + 6];
    const ovra_tensor* a = G->src[0];
    const ovra_tensor* b = G->src[1];
    const ovra_tensor* p0 = A->src[0];
    const ovra_tensor* c = A->src[1];
    while (c && (c->op == OVRA_OP_CPY || c->op == OVRA_OP_RESHAPE)) c = c->src[0];
    // c now stands at the tensor behind the copies and reshapes, or is null if the walk ran out of
    // sources. It must be F16, which makes the CPY in the run the step the fused form leaves out.
    if (c == nullptr || c->type != OVRA_TYPE_F16 || a->type != OVRA_TYPE_F32 || b->type != OVRA_TYPE_I32 ||
        K->type != OVRA_TYPE_I32) {
        return false;
    }
    for (const ovra_tensor* t : {a, b, c, p0, K}) {
        if (!ovra_is_contiguous(t)) return false;
    }
    // The sizes have to agree across the run. With a of ne {128, 1000, 4, 1} and b of {256, 4},
    // the permuted rows must be {256, 128, 4}, c must hold 4 * 256 * 128 = 131072 elements, and K
    // must be {k, 128, 4, 1} with k at most 256.
    const int64_t e = a->ne[0], gg = a->ne[2], f = b->ne[0], k = K->ne[0];
    if (a->ne[3] != 1 || b->ne[1] != gg || ovra_nrows(b) != gg || ovra_nelements(c) != gg * f * e) return false;
    if (p0->ne[0] != f || p0->ne[1] != e || p0->ne[2] != gg) return false;
    if (K->ne[1] != e || K->ne[2] != gg || K->ne[3] != 1 || a->ne[1] <= 0 || f <= 0 || k <= 0 || f < k) return false;
    // Slot for the ordinary top-k pipeline: the larger of the subgroup size exponent and the bit
    // length of k. For k = 40, log2 is about 5.3, so the slot is 6 unless the subgroup exponent is
    // larger.
    const int idx = std::max<int>((int)d.subgroup_size_log2, (int)std::trunc(std::log2((double)k)) + 1);
    // The fused form is taken only where no ordinary pipeline is registered for that slot. The
    // bound is tested first, so k of 1024 or more, which gives at least 11, does not index the
    // array.
    return idx > 10 || !d.pipeline_topk_f32[idx];
}

// ---- the patterns ----

namespace {
// A short list held in place: the patterns are constant data, so nothing
// is allocated for them at load or while a graph is fused.
template <typename T, int N>
struct short_list {
    T items[N] = {};
    int n = 0;
    // Fills items from the front without a bound check of its own. The lists in this file are
    // constexpr, so one with more than N entries fails to compile.
    constexpr short_list(std::initializer_list<T> l) {
        for (const T& x : l) items[n++] = x;
    }
    constexpr const T* data() const { return items; }
    constexpr size_t size() const { return (size_t)n; }
    constexpr const T& operator[](size_t k) const { return items[k]; }
};
// Twelve is the length of the longest run, P_TOPK_SOFTPLUS; a longer pattern needs a larger bound
// here.
typedef short_list<ovra_op, 12> op_list;

// A run described as data: the op of every node, the nodes whose results remain visible outside,
// and the source links between them. pattern_holds checks all three against the graph.
struct vk_pattern {
    op_list ops;
    short_list<int, 2> outputs;  // relative to the start
    // P_TOPK_SOFTPLUS uses all 13 places.
    short_list<vk_edge, 13> edges;
};

// The first edge requires the norm to be src[0] of the MUL, which is stricter than the chain test
// used for the three-node run.
constexpr vk_pattern P_RMS_ROPE_SET_ROWS = {
    {OVRA_OP_RMS_NORM, OVRA_OP_MUL, OVRA_OP_ROPE, OVRA_OP_VIEW, OVRA_OP_SET_ROWS},
    {4},
    {{1, 0, 0}, {2, 0, 1}, {3, 0, 2}, {4, 0, 3}}};
constexpr vk_pattern P_HC_POST_GATE = {
    {OVRA_OP_SCALE, OVRA_OP_UNARY, OVRA_OP_SCALE, OVRA_OP_DSV4_HC_POST}, {3}, {{1, 0, 0}, {2, 0, 1}, {3, 2, 2}}};
constexpr vk_pattern P_RMS_SET_ROWS = {
    {OVRA_OP_RMS_NORM, OVRA_OP_VIEW, OVRA_OP_SET_ROWS}, {2}, {{1, 0, 0}, {2, 0, 1}}};
constexpr vk_pattern P_ROPE_SET_ROWS = {{OVRA_OP_ROPE, OVRA_OP_VIEW, OVRA_OP_SET_ROWS}, {2}, {{1, 0, 0}, {2, 0, 1}}};
// Two results leave the run: the VIEW at offset 3 with the selected ids, and the final RESHAPE
// with the weights. The DIV takes the gathered weights from offset 5 and their clamped sum from
// offset 7.
constexpr vk_pattern P_TOPK_EARLY_NORM = {
    {OVRA_OP_SOFT_MAX, OVRA_OP_RESHAPE, OVRA_OP_ARGSORT, OVRA_OP_VIEW, OVRA_OP_GET_ROWS, OVRA_OP_RESHAPE,
     OVRA_OP_SUM_ROWS, OVRA_OP_CLAMP, OVRA_OP_DIV, OVRA_OP_RESHAPE},
    {3, 9},
    {{1, 0, 0}, {2, 0, 0}, {3, 0, 2}, {4, 0, 1}, {4, 1, 3}, {5, 0, 4}, {6, 0, 5}, {7, 0, 6}, {8, 0, 5}, {8, 1, 7},
     {9, 0, 8}}};
// The ADD feeds only the sort, while the GET_ROWS reads the RESHAPE of the plain unary result. The
// bias thus steers the choice but does not enter the weights.
constexpr vk_pattern P_TOPK_SIGMOID = {
    {OVRA_OP_UNARY, OVRA_OP_RESHAPE, OVRA_OP_ADD, OVRA_OP_ARGSORT, OVRA_OP_VIEW, OVRA_OP_GET_ROWS, OVRA_OP_RESHAPE,
     OVRA_OP_SUM_ROWS, OVRA_OP_CLAMP, OVRA_OP_DIV, OVRA_OP_RESHAPE},
    {4, 10},
    {{1, 0, 0}, {2, 0, 0}, {3, 0, 2}, {4, 0, 3}, {5, 0, 1}, {5, 1, 4}, {6, 0, 5}, {7, 0, 6}, {8, 0, 7}, {9, 0, 6},
     {9, 1, 8}, {10, 0, 9}}};
constexpr vk_pattern P_TOPK_SOFTPLUS = {
    {OVRA_OP_UNARY, OVRA_OP_SQRT, OVRA_OP_RESHAPE, OVRA_OP_ADD, OVRA_OP_ARGSORT, OVRA_OP_VIEW, OVRA_OP_GET_ROWS,
     OVRA_OP_RESHAPE, OVRA_OP_SUM_ROWS, OVRA_OP_CLAMP, OVRA_OP_DIV, OVRA_OP_RESHAPE},
    {5, 11},
    {{1, 0, 0}, {2, 0, 1}, {3, 0, 1}, {4, 0, 3}, {5, 0, 4}, {6, 0, 2}, {6, 1, 5}, {7, 0, 6}, {8, 0, 7}, {9, 0, 8},
     {10, 0, 7}, {10, 1, 9}, {11, 0, 10}}};
// These are the first five nodes of P_TOPK_EARLY_NORM, so the longer pattern has to be tried
// before this one.
constexpr vk_pattern P_TOPK_EARLY = {
    {OVRA_OP_SOFT_MAX, OVRA_OP_RESHAPE, OVRA_OP_ARGSORT, OVRA_OP_VIEW, OVRA_OP_GET_ROWS},
    {3, 4},
    {{1, 0, 0}, {2, 0, 0}, {3, 0, 2}, {4, 0, 1}, {4, 1, 3}}};
// Here selection comes first and the softmax runs over the gathered values. Edge {2, 1, 1} ties
// the ids to src[1] of the GET_ROWS; its src[0] is outside and is checked in can_fuse_topk_moe.
constexpr vk_pattern P_TOPK_LATE = {
    {OVRA_OP_ARGSORT, OVRA_OP_VIEW, OVRA_OP_GET_ROWS, OVRA_OP_RESHAPE, OVRA_OP_SOFT_MAX, OVRA_OP_RESHAPE},
    {1, 5},
    {{1, 0, 0}, {2, 1, 1}, {3, 0, 2}, {4, 0, 3}, {5, 0, 4}}};

// Matches a pattern with its first node at i. The output offsets become graph indices here, while
// the edges stay relative because ovra_check_edges adds the start itself.
bool pattern_holds(const ovra_cgraph* g, int i, const vk_pattern& p) {
    const int n = (int)p.ops.size();
    if (i + n > g->n_nodes) return false;
    int outs[4];
    for (size_t k = 0; k < p.outputs.size(); k++) outs[k] = i + p.outputs[k];
    return ovra_can_fuse_subgraph(g, i, n, p.ops.data(), outs, (int)p.outputs.size()) &&
           ovra_check_edges(g, i, p.edges.data(), p.edges.size());
}

// n counts the nodes after the first, so ew needs n + 1 entries, one for each node of the run.
// ovra_vk_fusion_overlaps hands the entry of a node to the overlap test of that node's sources.
void set_run(vk_fusion& f, int n, const char* name, std::initializer_list<bool> ew) {
    f.n = n;
    f.name = name;
    int k = 0;
    for (bool b : ew) f.elementwise[k++] = b;
}

// The bound is inclusive because the first node has an entry too: n = 4 fills five.
void set_all(vk_fusion& f, int n, const char* name, bool ew) {
    f.n = n;
    f.name = name;
    for (int k = 0; k <= n; k++) f.elementwise[k] = ew;
}
}  // namespace

// Longer runs stand before the shorter ones they begin with, such as MUL_MAT, ADD, ADD before
// MUL_MAT, ADD; in reverse order the long form would not be reached. This tests the graph more
// than the pipelines; ovra_vk_choose_fusion decides whether the result can be encoded.
vk_fusion ovra_vk_detect_fusion(const vk_device_struct& d, const ovra_cgraph* g, int i, const vk_misalign_fn& mis) {
    vk_fusion f;
    if (d.disable_fusion.load()) return f;
    // f is written only after both tests pass, so a refused pattern leaves nothing behind for the
    // next one in the || chain. mask_bit is the offset of the earlier output, the VIEW or, for the
    // four early modes, the same offset as in the pattern's outputs.
    const auto topk = [&](const vk_pattern& p, int mode, int mask_bit, const char* name) {
        if (!pattern_holds(g, i, p) || !can_fuse_topk_moe(d, g, i, mode)) return false;
        set_all(f, (int)p.ops.size() - 1, name, false);
        f.topk_moe_mode = mode;
        f.write_mask |= 1u << mask_bit;
        return true;
    };
    using O = ovra_op;
    if (int c = ovra_vk_multi_add_count(d, g, i, mis)) {
        // c counts nodes including the first, while n does not: nine ADDs give n = 8.
        set_all(f, c - 1, "MULTI_ADD", true);
    } else if (vk_can_fuse(g, i, {OVRA_OP_MUL_MAT, OVRA_OP_ADD, OVRA_OP_ADD}, mis)) {
        set_run(f, 2, "MUL_MAT_ADD_ADD", {false, true, true});
    } else if (vk_can_fuse(g, i, {OVRA_OP_MUL_MAT, OVRA_OP_ADD}, mis)) {
        set_run(f, 1, "MUL_MAT_ADD", {false, true});
    } else if (vk_can_fuse(g, i, {OVRA_OP_MUL_MAT_ID, OVRA_OP_ADD_ID, OVRA_OP_MUL}, mis)) {
        set_run(f, 2, "MUL_MAT_ID_ADD_ID_MUL", {false, true, true});
    } else if (vk_can_fuse(g, i, {OVRA_OP_MUL_MAT_ID, OVRA_OP_ADD_ID}, mis)) {
        set_run(f, 1, "MUL_MAT_ID_ADD_ID", {false, true});
    } else if (vk_can_fuse(g, i, {OVRA_OP_MUL_MAT_ID, OVRA_OP_MUL}, mis)) {
        set_run(f, 1, "MUL_MAT_ID_MUL", {false, true});
    } else if (pattern_holds(g, i, P_RMS_ROPE_SET_ROWS) && can_fuse_rms_norm_mul_rope(d, g, i) &&
               can_fuse_rope_set_rows(g, i + 2, mis)) {
        set_all(f, 4, "RMS_NORM_MUL_ROPE_VIEW_SET_ROWS", false);
        f.rms_norm_mode = RMS_NORM_MUL_ROPE_VIEW_SET_ROWS;
    } else if (vk_can_fuse(g, i, {OVRA_OP_RMS_NORM, OVRA_OP_MUL, OVRA_OP_ROPE}, mis) &&
               can_fuse_rms_norm_mul_rope(d, g, i)) {
        set_run(f, 2, "RMS_NORM_MUL_ROPE", {false, true, true});
        f.rms_norm_mode = RMS_NORM_MUL_ROPE;
    } else if (pattern_holds(g, i, P_HC_POST_GATE) && can_fuse_hc_gate(g, i)) {
        set_all(f, 3, "HC_POST_GATE", false);
        f.hc_post_gate = true;
    } else if (vk_can_fuse(g, i, {OVRA_OP_RMS_NORM, OVRA_OP_MUL, OVRA_OP_ADD, OVRA_OP_MUL}, mis)) {
        set_all(f, 3, "RMS_NORM_MUL_ADD_MUL", true);
        f.rms_norm_mode = RMS_NORM_MUL_ADD_MUL;
    } else if (vk_can_fuse(g, i, {OVRA_OP_RMS_NORM, OVRA_OP_MUL, OVRA_OP_ADD}, mis)) {
        set_all(f, 2, "RMS_NORM_MUL_ADD", true);
        f.rms_norm_mode = RMS_NORM_MUL_ADD;
    } else if (pattern_holds(g, i, P_RMS_SET_ROWS) && can_fuse_rms_norm_set_rows(g, i, mis)) {
        set_all(f, 2, "RMS_NORM_VIEW_SET_ROWS", false);
        f.rms_norm_mode = RMS_NORM_VIEW_SET_ROWS;
    } else if (vk_can_fuse(g, i, {OVRA_OP_RMS_NORM, OVRA_OP_MUL}, mis)) {
        set_all(f, 1, "RMS_NORM_MUL", true);
        f.rms_norm_mode = RMS_NORM_MUL;
    } else if (vk_can_fuse(g, i, {OVRA_OP_UNARY, OVRA_OP_MUL}, mis)) {
        const ovra_unary_op u = ovra_get_unary_op(g->nodes[i]);
        set_all(f, 1,
                u == OVRA_UNARY_OP_SIGMOID ? "SIGMOID_MUL"
                : u == OVRA_UNARY_OP_GELU  ? "GELU_MUL"
                : u == OVRA_UNARY_OP_SILU  ? "SILU_MUL"
                                           : "SOFTPLUS_MUL",
                true);
    } else if (can_fuse_ssm_conv_silu(g, i, 2, mis)) {
        set_run(f, 2, "SSM_CONV_BIAS_SILU", {false, true, true});
    } else if (can_fuse_ssm_conv_silu(g, i, 1, mis)) {
        set_run(f, 1, "SSM_CONV_SILU", {false, true});
    } else if (pattern_holds(g, i, P_ROPE_SET_ROWS) && can_fuse_rope_set_rows(g, i, mis)) {
        set_all(f, 2, "ROPE_VIEW_SET_ROWS", false);
    } else if (can_fuse_snake(g, i)) {
        set_all(f, 4, "SNAKE", true);
    } else if (can_fuse_topk_qsa(d, g, i)) {
        set_all(f, 6, "TOPK_QSA", false);
        f.topk_qsa = true;
    } else if (topk(P_TOPK_EARLY_NORM, TOPK_MOE_EARLY_SOFTMAX_NORM, 3, "TOPK_MOE_EARLY_SOFTMAX_NORM") ||
               topk(P_TOPK_SIGMOID, TOPK_MOE_SIGMOID_NORM_BIAS, 4, "TOPK_MOE_SIGMOID_NORM_BIAS") ||
               topk(P_TOPK_SOFTPLUS, TOPK_MOE_SQRT_SOFTPLUS_NORM_BIAS, 5, "TOPK_MOE_SQRT_SOFTPLUS_NORM_BIAS") ||
               topk(P_TOPK_EARLY, TOPK_MOE_EARLY_SOFTMAX, 3, "TOPK_MOE_EARLY_SOFTMAX") ||
               topk(P_TOPK_LATE, TOPK_MOE_LATE_SOFTMAX, 1, "TOPK_MOE_LATE_SOFTMAX")) {
    }
    // A SCALE behind the selection can be taken along. In the normalised patterns the run ends in
    // DIV, RESHAPE, so the test begins one node before the end; in the short early form it ends in
    // GET_ROWS. The late form ends in SOFT_MAX, RESHAPE and fits neither.
    if (f.topk_moe_mode != TOPK_MOE_COUNT) {
        const O div_scale[3] = {OVRA_OP_DIV, OVRA_OP_RESHAPE, OVRA_OP_SCALE};
        const O rows_scale[2] = {OVRA_OP_GET_ROWS, OVRA_OP_SCALE};
        // Index of the SCALE, which becomes the one result of the tail. For a normalised run at i
        // = 0 with n = 9, the DIV is node 8, the RESHAPE node 9 and the SCALE node 10, and n
        // becomes 10.
        const int out = i + f.n + 1;
        if (ovra_can_fuse_subgraph(g, i + f.n - 1, 3, div_scale, &out, 1) ||
            ovra_can_fuse_subgraph(g, i + f.n, 2, rows_scale, &out, 1)) {
            f.topk_moe_scale = true;
            f.n += 1;
            f.elementwise[f.n] = false;
        }
    }
    return f;
}

// Tells whether writing a result of the run could overwrite a source that the run still reads from
// memory. Run node by node, a source may share memory with a later result, because it has been
// consumed by then; in one dispatch that order is gone.
bool ovra_vk_fusion_overlaps(const ovra_cgraph* g, int i, const vk_fusion& f) {
    if (f.n == 0) return false;
    std::vector<const ovra_tensor*> outputs = {g->nodes[i + f.n]};
    // The last node is in the list already, so its bit is dropped. For a mask of 8 and n = 9, bit
    // 3 remains and node i + 3 is added as the second output.
    const uint32_t other = f.write_mask & ~(1u << f.n);
    if (other != 0) {
        int bit = 0;
        while (!(other & (1u << bit))) bit++;
        OVRA_ASSERT(other == (1u << bit) && "bits == (1u << output_idx)");
        outputs.push_back(g->nodes[i + bit]);
    }
    for (const ovra_tensor* o : outputs) {
        for (int j = 0; j <= f.n; j++) {
            const ovra_tensor* node = g->nodes[i + j];
            for (int s = 0; s < OVRA_MAX_SRC; s++) {
                const ovra_tensor* src = node->src[s];
                if (src == nullptr || src->op == OVRA_OP_NONE) continue;
                bool own = false;
                // Values produced earlier in the run are passed along inside it, so only sources
                // from outside count.
                for (int k = 0; k < j; k++) own = own || src == g->nodes[i + k];
                if (own) continue;
                if (ovra_vk_tensors_overlap(src, o, f.elementwise[j])) return true;
            }
        }
    }
    return false;
}

// Decides whether the pipelines and bindings for a detected run exist on this device. A false
// result does not end fusion for the node: ovra_vk_choose_fusion then asks for a smaller run.
bool ovra_vk_fusion_encodable(const vk_device_struct& d, const ovra_cgraph* g, int i, const vk_fusion& f) {
    const ovra_tensor* first = g->nodes[i];
    // Snake, unary times multiply, RoPE into set rows, TOPK_QSA and the post gate decide for themselves.
    if (const int fused = ovra_vk_fused_encodable(d, g, i, f); fused >= 0) return fused != 0;
    // The table is indexed by the number of extra ADDs, so two ADDs use slot 1 and nine use slot
    // 8.
    if (first->op == OVRA_OP_ADD && f.n > 0) return f.n < 9 && d.pipeline_multi_add[f.n] != nullptr;
    if (first->op == OVRA_OP_MUL_MAT || first->op == OVRA_OP_MUL_MAT_ID) {
        return ovra_vk_mul_mat_fusion_encodable(d, g, i, f.n);
    }
    if (first->op == OVRA_OP_SSM_CONV) {
        return (f.n == 1 ? d.pipeline_ssm_conv_silu_f32 : d.pipeline_ssm_conv_bias_silu_f32) != nullptr;
    }
    if (f.topk_moe_mode != TOPK_MOE_COUNT) return ovra_vk_topk_moe_encodable(d, g, i, f);
    switch (f.rms_norm_mode) {
        case RMS_NORM_MUL:
        case RMS_NORM_MUL_ADD:
        case RMS_NORM_MUL_ADD_MUL: {
            const ovra_tensor* last = g->nodes[i + f.n];
            const int post = f.rms_norm_mode == RMS_NORM_MUL_ADD_MUL;
            const ovra_type t = first->src[0]->type;
            // Input and final result must share one type, F32 or BF16, because the pipeline is
            // selected by that type.
            if ((t != OVRA_TYPE_F32 && t != OVRA_TYPE_BF16) || last->type != t) return false;
            if (f.rms_norm_mode == RMS_NORM_MUL) return d.pipeline_rms_norm[t == OVRA_TYPE_BF16][1][0] != nullptr;
            // The addend is the ADD's operand other than the product.
            const ovra_tensor* add = g->nodes[i + 2];
            const ovra_tensor* added = add->src[0] == g->nodes[i + 1] ? add->src[1] : add->src[0];
            // F32 with an F32 addend gives 0, BF16 with F32 gives 2, and BF16 with BF16 gives 3.
            // Index 1 would be an F32 norm with a BF16 addend, which rms_norm_operands refuses.
            const int index = 2 * (t == OVRA_TYPE_BF16) + (added->type == OVRA_TYPE_BF16);
            return d.pipeline_rms_norm_mul_add[index][post][0] != nullptr;
        }
        case RMS_NORM_VIEW_SET_ROWS:
            return d.pipeline_rms_norm_set_rows[0] != nullptr;
        case RMS_NORM_MUL_ROPE:
        case RMS_NORM_MUL_ROPE_VIEW_SET_ROWS: {
            const ovra_tensor* mul = g->nodes[i + 1];
            const ovra_tensor* rope = g->nodes[i + 2];
            const ovra_tensor* last = g->nodes[i + f.n];
            const ovra_tensor* weight = mul->src[0] == first ? mul->src[1] : mul->src[0];
            const ovra_tensor* ff = rope->src[2];
            // The module reads f32 operands, bound from their starts but for the result.
            const uint64_t align = std::max<uint64_t>(1, d.properties.limits.minStorageBufferOffsetAlignment);
            // An absent tensor passes. A view passes if its offset is a multiple of the device
            // alignment: with an alignment of 256, an offset of 512 is accepted and one of 100 is
            // not.
            const auto at_start = [&](const ovra_tensor* t) {
                return t == nullptr || (t->view_src ? t->view_offs : 0) % align == 0;
            };
            if (first->src[0]->type != OVRA_TYPE_F32 || weight->type != OVRA_TYPE_F32 ||
                rope->src[1]->type != OVRA_TYPE_I32 || (ff != nullptr && ff->type != OVRA_TYPE_F32) ||
                (last->type != OVRA_TYPE_F32 && last->type != OVRA_TYPE_F16) ||
                last->nb[1] % ovra_type_size(last->type) != 0) {
                return false;
            }
            // The index tensor of the SET_ROWS is bound only in the five-node run, where n is 4;
            // otherwise null takes its place and passes.
            for (const ovra_tensor* t : {(const ovra_tensor*)first->src[0], weight, (const ovra_tensor*)rope->src[1], ff,
                                         f.n == 4 ? (const ovra_tensor*)last->src[1] : nullptr}) {
                if (!at_start(t)) return false;
            }
            return ovra_vk_rms_norm_mul_rope_pipeline(d, last, first->src[0]->ne[0]) != nullptr;
        }
        default:
            // The other runs' encoders are not in this build: encoded node by node.
            return false;
    }
}

// Gives the next shorter run to try after f was refused, or an empty one. Only the RoPE runs have
// such steps, going from n = 4 to 2 to 1; other runs fall straight to 0. The tests are repeated
// because matching the longer pattern does not prove the conditions of the shorter one.
vk_fusion ovra_vk_fusion_smaller(const vk_device_struct& d, const ovra_cgraph* g, int i, const vk_fusion& f,
                                 const vk_misalign_fn& mis) {
    vk_fusion smaller;
    // Without the scatter the norm, its weight and the rotation still go in one dispatch.
    if (f.rms_norm_mode == RMS_NORM_MUL_ROPE_VIEW_SET_ROWS &&
        vk_can_fuse(g, i, {OVRA_OP_RMS_NORM, OVRA_OP_MUL, OVRA_OP_ROPE}, mis) && can_fuse_rms_norm_mul_rope(d, g, i)) {
        set_run(smaller, 2, "RMS_NORM_MUL_ROPE", {false, true, true});
        smaller.rms_norm_mode = RMS_NORM_MUL_ROPE;
        return smaller;
    }
    // Without the rotation the norm and its weight still go in one dispatch.
    if ((f.rms_norm_mode == RMS_NORM_MUL_ROPE || f.rms_norm_mode == RMS_NORM_MUL_ROPE_VIEW_SET_ROWS) &&
        vk_can_fuse(g, i, {OVRA_OP_RMS_NORM, OVRA_OP_MUL}, mis)) {
        set_all(smaller, 1, "RMS_NORM_MUL", true);
        smaller.rms_norm_mode = RMS_NORM_MUL;
    }
    return smaller;
}

// The result is what the node is encoded with. An n of 0 means that the node goes alone, either
// because nothing matched or because no matching run passed both tests.
vk_fusion ovra_vk_choose_fusion(const vk_device_struct& d, const ovra_cgraph* g, int i, const vk_misalign_fn& mis) {
    vk_fusion run = ovra_vk_detect_fusion(d, g, i, mis);
    // Each step drops nodes, so this ends at the longest run that encodes, or at none.
    while (run.n > 0 && !(ovra_vk_fusion_encodable(d, g, i, run) && !ovra_vk_fusion_overlaps(g, i, run))) {
        run = ovra_vk_fusion_smaller(d, g, i, run, mis);
    }
    return run;
}

// Builds the name under which a run is counted. ADD runs carry their length, so four ADDs give
// MULTI_ADD_4, and a lone ADD without a name gives _1.
std::string ovra_vk_fusion_stats_key(const ovra_cgraph* g, int i, const vk_fusion& f) {
    std::string key = f.name ? f.name : "";
    if (g->nodes[i]->op == OVRA_OP_ADD) key += "_" + std::to_string(f.n + 1);
    if (f.topk_moe_scale) key += "_SCALE";
    return key;
}

// ---- graph optimize ----

namespace {

// Ops that compute nothing and only describe existing data in another way. The optimizer leaves
// them out of its main search and appends them to a group afterwards.
bool empty_op(const ovra_tensor* t) {
    switch (t->op) {
        case OVRA_OP_NONE:
        case OVRA_OP_RESHAPE:
        case OVRA_OP_VIEW:
        case OVRA_OP_PERMUTE:
        case OVRA_OP_TRANSPOSE:
            return true;
        default:
            return false;
    }
}

// Follows a chain of views to the tensor at its root, so that two views of one tensor compare as
// equal.
const ovra_tensor* resolve(const ovra_tensor* t) {
    while (t->view_src) t = t->view_src;
    return t;
}

// x depends on y: y is a source of x, or they touch the same tensor.
bool depends(const ovra_tensor* x, const ovra_tensor* y) {
    for (int s = 0; s < OVRA_MAX_SRC; s++) {
        if (x->src[s] == y) return true;
    }
    // An op that computes nothing neither reads nor writes data, so for it only the direct source
    // link above counts.
    if (empty_op(x) || empty_op(y)) return false;
    const ovra_tensor* rx = resolve(x);
    const ovra_tensor* ry = resolve(y);
    if (rx == ry) return true;
    for (int s = 0; s < OVRA_MAX_SRC; s++) {
        // Both directions matter when nodes are reordered: x may read what y writes, or x may
        // write over what y still has to read.
        if (x->src[s] && resolve(x->src[s]) == ry) return true;
        if (y->src[s] && resolve(y->src[s]) == rx) return true;
    }
    return false;
}

constexpr op_list OPS_SNAKE = {OVRA_OP_MUL, OVRA_OP_SIN, OVRA_OP_SQR, OVRA_OP_MUL, OVRA_OP_ADD};
constexpr op_list OPS_TOPK_QSA = {OVRA_OP_GET_ROWS, OVRA_OP_PERMUTE, OVRA_OP_CONT,  OVRA_OP_CPY,
                                  OVRA_OP_RESHAPE,  OVRA_OP_ADD,     OVRA_OP_TOP_K};
constexpr op_list OPS_RMS_ADD_MUL = {OVRA_OP_RMS_NORM, OVRA_OP_MUL, OVRA_OP_ADD, OVRA_OP_MUL};
constexpr op_list OPS_RMS_ADD = {OVRA_OP_RMS_NORM, OVRA_OP_MUL, OVRA_OP_ADD};

// State of the reordering. Indices refer to the original node order throughout, which holds
// because g->nodes is not rewritten until the end. order collects the new sequence, and first is
// the lowest index not yet placed.
struct optimizer {
    ovra_cgraph* g;
    std::vector<bool> placed;
    std::vector<ovra_tensor*> order;
    int first = 0;
    std::unordered_map<const ovra_tensor*, int> index;

    // Matches by op kind alone, without edges or use counts; the real tests come later in
    // detection. Negative positions are refused here because pattern_at probes a few nodes back.
    bool starts(int at, const op_list& ops) const {
        if (at < 0 || at + (int)ops.size() > g->n_nodes) return false;
        for (size_t k = 0; k < ops.size(); k++) {
            if (placed[at + k] || g->nodes[at + k]->op != ops[k]) return false;
        }
        return true;
    }
    void take(int at, int n) {
        for (int k = 0; k < n; k++) {
            order.push_back(g->nodes[at + k]);
            placed[at + k] = true;
        }
    }
    void advance() {
        while (first < g->n_nodes && placed[first]) first++;
    }
    bool is_leaf(const ovra_tensor* t) const { return t->op == OVRA_OP_NONE; }
    int index_of(const ovra_tensor* t) const {
        auto it = index.find(t);
        return it == index.end() ? -1 : it->second;
    }
    // True if the tensor needs no further work in this graph before it can be read: absent, a
    // leaf, not a node of the graph, or already placed. A member of the current group that is
    // merely collected does not count.
    bool leaf_or_placed(const ovra_tensor* t) const {
        if (t == nullptr || is_leaf(t)) return true;
        const int k = index_of(t);
        return k < 0 || placed[k];
    }
};

// Runs whose outside sources are reported through add_dep. The normalised early form precedes the
// short one that it begins with.
constexpr const vk_pattern* report_patterns[] = {&P_TOPK_EARLY_NORM, &P_TOPK_SIGMOID, &P_TOPK_SOFTPLUS,
                                                  &P_TOPK_EARLY, &P_TOPK_LATE};

// Runs that are placed in one piece without a report. As above, a longer run comes before its own
// beginning.
constexpr const op_list* whole_patterns[] = {&OPS_SNAKE,
                                             &OPS_TOPK_QSA,
                                             &OPS_RMS_ADD_MUL,
                                             &OPS_RMS_ADD,
                                             &P_RMS_ROPE_SET_ROWS.ops,
                                             &P_RMS_SET_ROWS.ops,
                                             &P_ROPE_SET_ROWS.ops};

}  // namespace

// Reorders the nodes so that independent work stands together and fusable nodes become neighbours.
// Each round starts at the first unplaced node: a known run there is placed whole, otherwise a
// group is gathered from the next nodes. Every round places at least that first node, so the loop
// ends.
void ovra_vk_graph_optimize_nodes(ovra_cgraph* g, const std::function<void(ovra_tensor*, ovra_tensor*)>& add_dep) {
    optimizer o{g, std::vector<bool>(g->n_nodes, false), {}, 0, {}};
    const int n = g->n_nodes;
    for (int k = 0; k < n; k++) o.index[g->nodes[k]] = k;
    // A moved pattern's outside sources stay alive until its report node.
    const auto report = [&](int at, int len, ovra_tensor* node) {
        std::vector<const ovra_tensor*> seen;
        for (int k = 0; k < len; k++) {
            for (int s = 0; s < OVRA_MAX_SRC; s++) {
                ovra_tensor* src = g->nodes[at + k]->src[s];
                if (src == nullptr) continue;
                bool skip = std::find(seen.begin(), seen.end(), src) != seen.end();
                // A source made by an earlier node of the run lives inside it and needs no longer
                // lifetime.
                for (int q = 0; q < k && !skip; q++) skip = g->nodes[at + q] == src;
                if (skip) continue;
                seen.push_back(src);
                if (add_dep) add_dep(src, node);
            }
        }
    };
    while (o.first < n) {
        const int f = o.first;
        bool done = false;
        for (const vk_pattern* p : report_patterns) {
            const int len = (int)p->ops.size();
            if (!o.starts(f, p->ops)) continue;
            const int last = f + len - 1;
            // Detection may extend the run by a following SCALE, so the sources are then tied to
            // the SCALE. Only the pattern itself is placed here.
            const int rep = last + 1 < n && g->nodes[last + 1]->op == OVRA_OP_SCALE ? last + 1 : last;
            report(f, len, g->nodes[rep]);
            o.take(f, len);
            done = true;
            break;
        }
        for (size_t k = 0; !done && k < sizeof(whole_patterns) / sizeof(whole_patterns[0]); k++) {
            if (!o.starts(f, *whole_patterns[k])) continue;
            o.take(f, (int)whole_patterns[k]->size());
            done = true;
        }
        if (!done && o.starts(f, P_HC_POST_GATE.ops)) {
            report(f, 4, g->nodes[f + 3]);
            o.take(f, 4);
            done = true;
        }
        if (done) {
            o.advance();
            continue;
        }

        std::vector<int> set = {f};
        std::vector<bool> in_set(n, false);
        in_set[f] = true;
        // Adding a node does not mark it as placed. The dependency test below thus still sees
        // members of the group and keeps nodes that need them out, apart from the fusable pairs.
        const auto add = [&](int k) {
            set.push_back(k);
            in_set[k] = true;
        };
        const auto pattern_at = [&](int j) {
            for (const vk_pattern* p : report_patterns) {
                if (o.starts(j, p->ops)) return true;
            }
            if (o.starts(j, OPS_SNAKE)) return true;
            // This run is looked for from any of its seven positions. Its CPY has no edge to the
            // nodes before it in the run, so the dependency test would not keep it from being
            // pulled out.
            for (int q = j - 6; q <= j; q++) {
                if (o.starts(q, OPS_TOPK_QSA)) return true;
            }
            for (const op_list* ops : {&OPS_RMS_ADD_MUL, &OPS_RMS_ADD, &P_RMS_ROPE_SET_ROWS.ops, &P_RMS_SET_ROWS.ops,
                                       &P_ROPE_SET_ROWS.ops, &P_HC_POST_GATE.ops}) {
                if (o.starts(j, *ops)) return true;
            }
            return false;
        };
        // A group draws on at most 20 positions, counting f itself.
        const int end = std::min(f + 20, n);
        for (int j = f + 1; j < end; j++) {
            if (o.placed[j] || in_set[j] || empty_op(g->nodes[j]) || pattern_at(j)) continue;
            const ovra_tensor* x = g->nodes[j];
            bool blocked = false;
            // Nodes before f are placed already, so the check can begin at f. x joins only if it
            // depends on no unplaced node ahead of it, except as the fusable successor of the last
            // member.
            for (int c = f; c < j && !blocked; c++) {
                if (o.placed[c] || !depends(x, g->nodes[c])) continue;
                const ovra_tensor* y = g->nodes[c];
                if (c == set.back()) {
                    bool between_done = true;
                    // A MUL may follow its norm or unary across nodes that are placed or compute
                    // nothing, because those will not stand between the two in the new order.
                    for (int q = c + 1; q < j; q++) between_done = between_done && (o.placed[q] || empty_op(g->nodes[q]));
                    if ((y->op == OVRA_OP_RMS_NORM || y->op == OVRA_OP_UNARY) && x->op == OVRA_OP_MUL && between_done) {
                        continue;
                    }
                    // These pairs must be direct neighbours in the original order. With a MUL_MAT
                    // at 10 as the last member, an ADD at 11 may follow it, but one at 12 is
                    // blocked.
                    const std::pair<ovra_op, ovra_op> pairs[] = {
                        {OVRA_OP_MUL_MAT, OVRA_OP_ADD},    {OVRA_OP_MUL_MAT_ID, OVRA_OP_ADD_ID},
                        {OVRA_OP_MUL_MAT_ID, OVRA_OP_MUL}, {OVRA_OP_ADD, OVRA_OP_ADD},
                        {OVRA_OP_SSM_CONV, OVRA_OP_ADD},   {OVRA_OP_SSM_CONV, OVRA_OP_UNARY}};
                    bool pair = false;
                    for (const auto& pr : pairs) pair = pair || (j == c + 1 && y->op == pr.first && x->op == pr.second);
                    if (pair) continue;
                }
                blocked = true;
            }
            if (blocked) continue;
            add(j);
            // Followers that the fusion tests will want right after j.
            const int kend = std::min(j + 15, n);
            int tail = j;
            if (x->op == OVRA_OP_MUL && j > 0 && g->nodes[j - 1]->op == OVRA_OP_RMS_NORM) {
                for (int k = j + 1; k < kend; k++) {
                    const ovra_tensor* r = g->nodes[k];
                    if (o.placed[k] || in_set[k] || r->op != OVRA_OP_ROPE || r->src[0] != x) continue;
                    // The ROPE moves forward past other nodes, so its remaining sources must be
                    // leaves, which exist from the start.
                    if (!o.is_leaf(r->src[1]) || (r->src[2] && !o.is_leaf(r->src[2]))) continue;
                    add(k);
                    // A follower is marked as placed at once, so later candidates that depend on
                    // it are not held back. They are appended after it, so the order stays valid.
                    o.placed[k] = true;
                    tail = k;
                    break;
                }
            }
            const ovra_tensor* t = g->nodes[tail];
            if (t->op == OVRA_OP_ROPE || t->op == OVRA_OP_RMS_NORM) {
                for (int k = tail + 1; k < kend; k++) {
                    const ovra_tensor* v = g->nodes[k];
                    if (o.placed[k] || in_set[k] || v->op != OVRA_OP_VIEW || v->src[0] != t) continue;
                    for (int q = k + 1; q < kend; q++) {
                        const ovra_tensor* sr = g->nodes[q];
                        if (o.placed[q] || in_set[q] || sr->op != OVRA_OP_SET_ROWS || sr->src[0] != v) continue;
                        const int idxs[3] = {tail, k, q};
                        const ovra_op ops[3] = {t->op, OVRA_OP_VIEW, OVRA_OP_SET_ROWS};
                        // The three nodes need not be neighbours yet, so the index form of the
                        // test is used, with the SET_ROWS as the single output.
                        bool free = ovra_can_fuse_subgraph_ext(g, idxs, 3, ops, &q, 1);
                        // The SET_ROWS would jump over the nodes between, so it must not depend on
                        // any that is still outside the group. The VIEW at k is skipped because it
                        // moves along.
                        for (int b = tail + 1; b < q && free; b++) {
                            if (b == k || o.placed[b] || in_set[b] || empty_op(g->nodes[b])) continue;
                            free = !depends(sr, g->nodes[b]);
                        }
                        if (free) {
                            // VIEW and SET_ROWS are added together or not at all, and in this
                            // order, so that they end up behind their source as the pattern
                            // expects.
                            add(k);
                            add(q);
                            o.placed[k] = o.placed[q] = true;
                        }
                        break;
                    }
                    break;
                }
            }
            // Moves the first later node of the wanted op that satisfies ok directly behind x. It
            // takes at most one and does nothing if none is found before kend.
            const auto pull = [&](ovra_op want, const std::function<bool(const ovra_tensor*)>& ok) {
                for (int k = j + 1; k < kend; k++) {
                    const ovra_tensor* y = g->nodes[k];
                    if (o.placed[k] || in_set[k] || y->op != want || !ok(y)) continue;
                    add(k);
                    o.placed[k] = true;
                    return;
                }
            };
            const ovra_op before = j > 0 ? g->nodes[j - 1]->op : OVRA_OP_NONE;
            if (x->op == OVRA_OP_ADD_ID && before == OVRA_OP_MUL_MAT_ID) {
                // The scale must be available already, since the MUL moves ahead of the nodes that
                // stood between.
                pull(OVRA_OP_MUL, [&](const ovra_tensor* y) { return y->src[0] == x && o.leaf_or_placed(y->src[1]); });
            } else if (x->op == OVRA_OP_ADD && before == OVRA_OP_MUL_MAT) {
                pull(OVRA_OP_ADD, [&](const ovra_tensor* y) { return y->src[0] == x && o.leaf_or_placed(y->src[1]); });
            } else if (x->op == OVRA_OP_ADD && before == OVRA_OP_SSM_CONV) {
                pull(OVRA_OP_UNARY, [&](const ovra_tensor* y) { return y->src[0] == x; });
            } else if (x->op == OVRA_OP_UNARY) {
                const int ji = j;
                pull(OVRA_OP_MUL, [&](const ovra_tensor* y) {
                    if (y->src[0] != x && y->src[1] != x) return false;
                    if (!o.leaf_or_placed(y->src[0] == x ? y->src[1] : y->src[0])) return false;
                    return ovra_vk_can_fuse_unary_mul(g, ji, o.index_of(y));
                });
            }
        }
        // Chain tests look at consecutive nodes, so a view placed behind a final ADD would
        // separate it from an ADD that follows. In that case the views wait for a later round.
        if (g->nodes[set.back()]->op != OVRA_OP_ADD) {
            for (int i = f + 1; i < end; i++) {
                if (o.placed[i] || in_set[i] || !empty_op(g->nodes[i])) continue;
                // Nodes before the window are placed; later ones cannot be its sources.
                bool ok = true;
                for (int c = f; c < i && ok; c++) {
                    if (c == i || o.placed[c] || in_set[c]) continue;
                    // Since this node computes nothing, the test comes down to whether one of its
                    // direct sources is still waiting outside the group.
                    ok = !depends(g->nodes[i], g->nodes[c]);
                }
                if (ok) add(i);
            }
        }
        // The group goes out in the order of collection, not by index, which is what puts
        // followers next to the nodes they fuse with.
        for (int k : set) {
            o.order.push_back(g->nodes[k]);
            o.placed[k] = true;
        }
        o.advance();
    }
    // Each node must have been placed exactly once; a lost or doubled one would corrupt the graph
    // when the new order is written back.
    OVRA_ASSERT((int)o.order.size() == n);
    for (int k = 0; k < n; k++) g->nodes[k] = o.order[k];
}
