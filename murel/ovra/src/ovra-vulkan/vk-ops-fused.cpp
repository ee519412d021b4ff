// Fused element-wise runs (Snake, unary times multiply), the device sleep and
// UPSCALE on the Vulkan backend: pipelines, records, encoders and the tests
// that let the graph compute form these runs.
#include "vk-ops.h"
#include "ovra-vulkan-fusion.h"
#include "ovra-vulkan-shaders.h"

#include <algorithm>
#include <cstring>

// The table order must match float_index, which picks the slot at encode time. The 8 bytes of push
// constants are the two sizes sent by ovra_vk_snake, and the 256 is the x divisor that
// ovra_vk_fused_encodable repeats in its limit test.
void ovra_vk_register_fused_pipelines(vk_device_struct& d, vk_shader_load_pass& pass) {
    static const char* const snake[3] = {"snake_f32", "snake_f16", "snake_bf16"};
    for (int t = 0; t < 3; t++) {
        const ovra_vk_shader_module* m = ovra_vk_find_shader_module(snake[t]);
        if (m == nullptr) OVRA_ABORT("ovra_vulkan: no embedded shader module %s", snake[t]);
        ovra_vk_request_pipeline(d, pass, d.pipeline_snake[t], snake[t], *m, 4, 8, {256, 1, 1}, {}, 1);
    }
}

// Gives the type's position in the pipeline arrays, or -1 for a type without one; callers must
// test for that before indexing.
static int float_index(ovra_type t) {
    return t == OVRA_TYPE_F32 ? 0 : t == OVRA_TYPE_F16 ? 1 : t == OVRA_TYPE_BF16 ? 2 : -1;
}

// ---- Snake ----

struct snake_operands {
    const ovra_tensor *x, *a, *b, *out;
};

// Finds the operands of a run of five nodes starting at i. Multiplication allows either operand
// order, so the factors are told apart by shape in the first product and by identity in the
// second.
static snake_operands snake_of(const ovra_cgraph* g, int i) {
    const ovra_tensor* m1 = g->nodes[i];
    const ovra_tensor* q = g->nodes[i + 2];
    const ovra_tensor* m2 = g->nodes[i + 3];
    snake_operands s;
    // The factor shaped like the product is x and the other one is a. If both have that shape, the
    // first operand is taken as x.
    s.x = ovra_are_same_shape(m1->src[0], m1) ? m1->src[0] : m1->src[1];
    s.a = s.x == m1->src[0] ? m1->src[1] : m1->src[0];
    s.b = m2->src[0] == q ? m2->src[1] : m2->src[0];
    s.out = g->nodes[i + 4];
    return s;
}

static void ovra_vk_snake(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_cgraph* g, int i) {
    const snake_operands s = snake_of(g, i);
    const int t = float_index(s.x->type);
    if (t < 0) OVRA_ABORT("unsupported type");
    const vk_pipeline& pipeline = ctx->device->pipeline_snake[t];
    ovra_vk_request_descriptor_sets(ctx, pipeline, 1);
    // Just the two sizes are sent, with no offsets, so the tensors must start on a binding
    // boundary. ovra_vk_fused_encodable refuses the run otherwise.
    const uint32_t pc[2] = {(uint32_t)s.x->ne[0], (uint32_t)s.x->ne[1]};
    ovra_vk_dispatch_pipeline(ctx, subctx, pipeline,
                              {ovra_vk_tensor_subbuffer(ctx, s.x, false), ovra_vk_tensor_subbuffer(ctx, s.a, false),
                               ovra_vk_tensor_subbuffer(ctx, s.b, false), ovra_vk_tensor_subbuffer(ctx, s.out, false)},
                              pc, sizeof(pc), {pc[0], pc[1], 1});
}

// ---- unary times multiply ----

struct unary_mul_operands {
    const ovra_tensor *s, *r;
    bool op_on_b;
};

static unary_mul_operands unary_mul_of(const ovra_tensor* u, const ovra_tensor* m) {
    unary_mul_operands o;
    // Covers a smaller unary result as the second factor. For a [64, 32] tensor times sigmoid of a
    // [1, 32] one, s is the large tensor, r is the sigmoid's input and op_on_b is true. In both
    // branches the unary's input is bound, since the fused shader applies the function itself.
    if (m->src[1] == u && !ovra_are_same_shape(u->src[0], m->src[0]) && ovra_can_repeat(u, m->src[0])) {
        o.s = m->src[0], o.r = u->src[0], o.op_on_b = true;
    } else {
        o.s = u->src[0], o.r = m->src[0] == u ? m->src[1] : m->src[0], o.op_on_b = false;
    }
    return o;
}

// Returns null for a type or function without a fused pipeline, which is how
// ovra_vk_fused_encodable turns such pairs down. The type index comes from s alone.
static vk_pipeline unary_mul_pipeline(const vk_device_struct& d, const ovra_tensor* u, const unary_mul_operands& o) {
    const int t = float_index(o.s->type);
    if (t < 0) return nullptr;
    const int norepeat = ovra_are_same_shape(o.s, o.r) ? 1 : 0;
    switch (ovra_get_unary_op(u)) {
        case OVRA_UNARY_OP_SIGMOID: return d.pipeline_sigmoid_mul[t][norepeat][o.op_on_b];
        case OVRA_UNARY_OP_GELU: return d.pipeline_gelu_mul[t][norepeat][o.op_on_b];
        case OVRA_UNARY_OP_SILU: return d.pipeline_silu_mul[t][norepeat][o.op_on_b];
        case OVRA_UNARY_OP_SOFTPLUS: return d.pipeline_softplus_mul[t][norepeat][o.op_on_b];
        default: return nullptr;
    }
}

static void ovra_vk_unary_mul(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_cgraph* g,
                              int i) {
    const ovra_tensor* u = g->nodes[i];
    ovra_tensor* m = g->nodes[i + 1];
    const unary_mul_operands o = unary_mul_of(u, m);
    const vk_pipeline pipeline = unary_mul_pipeline(*ctx->device, u, o);
    if (!pipeline) OVRA_ABORT("fatal error");
    vk_op_binary_push_constants pc = ovra_vk_binary_push_constants_init(o.s, o.r, m);
    pc.ne = (uint32_t)ovra_nelements(o.op_on_b ? m : o.s);
    ovra_vk_op_f32_binary(ctx, subctx, o.s, o.r, nullptr, nullptr, m, OVRA_OP_UNARY, pc, pipeline);
}

// ---- sleep ----

uint32_t ovra_vk_sleep_ticks(int64_t duration_us, float timestamp_period) {
    const double ns = (double)std::max<int64_t>(duration_us, 0) * 1000.0;
    const uint64_t ticks = timestamp_period > 0 ? (uint64_t)(float)(ns / timestamp_period) : (uint64_t)ns;
    return ticks > UINT32_MAX ? UINT32_MAX : (uint32_t)ticks;
}

static void ovra_vk_sleep(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* node) {
    const vk_device_struct& d = *ctx->device;
    const vk_pipeline& pipeline = d.pipeline_sleep;
    OVRA_ASSERT(pipeline != nullptr);
    const uint32_t ticks = ovra_vk_sleep_ticks(ovra_get_op_params_i32(node, 0), d.properties.limits.timestampPeriod);
    ovra_vk_request_descriptor_sets(ctx, pipeline, 1);
    ovra_vk_dispatch_pipeline(ctx, subctx, pipeline, {ovra_vk_tensor_subbuffer(ctx, node, false)}, &ticks,
                              sizeof(ticks), {1, 1, 1});
}

// ---- upscale ----

vk_op_upscale_push_constants ovra_vk_upscale_push_constants(const ovra_tensor* src0, const ovra_tensor* dst) {
    const uint32_t ts = (uint32_t)ovra_type_size(src0->type);
    vk_op_upscale_push_constants p = {};
    p.ne = (uint32_t)ovra_nelements(dst);
    p.ne00 = (uint32_t)src0->ne[0], p.ne01 = (uint32_t)src0->ne[1];
    p.nb00 = (uint32_t)(src0->nb[0] / ts), p.nb01 = (uint32_t)(src0->nb[1] / ts);
    p.nb02 = (uint32_t)(src0->nb[2] / ts), p.nb03 = (uint32_t)(src0->nb[3] / ts);
    p.ne10 = (uint32_t)dst->ne[0], p.ne11 = (uint32_t)dst->ne[1], p.ne12 = (uint32_t)dst->ne[2],
    p.ne13 = (uint32_t)dst->ne[3];
    // The four scales are written through a pointer to scale0, so these fields must stay adjacent
    // and in order.
    float* sf = &p.scale0;
    for (int i = 0; i < 4; i++) sf[i] = (float)dst->ne[i] / (float)src0->ne[i];
    p.sample_offset = 0.5f;
    if ((uint32_t)dst->op_params[0] & OVRA_SCALE_FLAG_ALIGN_CORNERS) {
        for (int i = 0; i < 2; i++) {
            // Maps the first and last samples onto each other: going from 4 to 8 gives 7 / 3
            // instead of 2. An extent of 1 keeps the plain ratio, which avoids dividing by zero.
            if (dst->ne[i] > 1 && src0->ne[i] > 1) sf[i] = (float)(dst->ne[i] - 1) / (float)(src0->ne[i] - 1);
        }
        p.sample_offset = 0.0f;
    }
    return p;
}

static int upscale_index(uint32_t mode) {
    // The mask keeps the low eight bits and bit 9. Bit 8 is dropped and so does not affect the
    // choice: 0x101 gives 1, while 0x201 gives 3 and 0x200 is refused.
    switch (mode & 0x2FF) {
        case 0: return 0;
        case 1: return 1;
        case 2: return 2;
        case 0x201: return 3;
        default: return -1;
    }
}

// ---- the node encoder's entries ----

bool ovra_vk_fused_encode(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_cgraph* cgraph,
                          int node_idx) {
    const ovra_tensor* node = cgraph->nodes[node_idx];
    if (ctx->num_additional_fused_ops == 4 && ctx->fusion_name && strcmp(ctx->fusion_name, "SNAKE") == 0) {
        ovra_vk_snake(ctx, subctx, cgraph, node_idx);
        return true;
    }
    if (ovra_vk_hc_encode(ctx, subctx, cgraph, node_idx)) return true;
    if (ctx->fused_topk_qsa && ctx->num_additional_fused_ops == 6) {
        ovra_vk_top_k_qsa(ctx, subctx, cgraph, node_idx);
        return true;
    }
    if (ctx->num_additional_fused_ops == 1 && node->op == OVRA_OP_UNARY) {
        ovra_vk_unary_mul(ctx, subctx, cgraph, node_idx);
        return true;
    }
    // A run that nothing above took must not reach the switch, which would encode its first node
    // and leave out the rest.
    if (ctx->num_additional_fused_ops != 0) return false;
    switch (node->op) {
        case OVRA_OP_SLEEP:
            ovra_vk_sleep(ctx, subctx, node);
            return true;
        case OVRA_OP_UPSCALE:
            ovra_vk_op_f32_upscale(ctx, subctx, node->src[0], cgraph->nodes[node_idx],
                                   ovra_vk_upscale_push_constants(node->src[0], node));
            return true;
        default:
            return false;
    }
}

// Answers 1 when the run can be encoded, 0 when it cannot, and -1 when this function has no rule
// for it. Here f.n counts the nodes after the first, so the run ends at i + f.n.
int ovra_vk_fused_encodable(const vk_device_struct& d, const ovra_cgraph* g, int i, const vk_fusion& f) {
    if (f.name == nullptr) return -1;
    const uint32_t* max_wg = d.properties.limits.maxComputeWorkGroupCount;
    if (strcmp(f.name, "SNAKE") == 0) {
        const snake_operands s = snake_of(g, i);
        const int t = float_index(s.x->type);
        // One workgroup row per tensor row, bound from the binding's start.
        const uint64_t align = std::max<uint64_t>(1, d.properties.limits.minStorageBufferOffsetAlignment);
        for (const ovra_tensor* x : {s.x, s.a, s.b, s.out}) {
            if ((x->view_src ? x->view_offs : 0) % align != 0) return 0;
        }
        return t >= 0 && d.pipeline_snake[t] && (uint64_t)(s.x->ne[0] + 255) / 256 <= max_wg[0] &&
               (uint64_t)s.x->ne[1] <= max_wg[1];
    }
    if (g->nodes[i]->op == OVRA_OP_UNARY && f.n == 1) {
        const ovra_tensor* m = g->nodes[i + 1];
        const unary_mul_operands o = unary_mul_of(g->nodes[i], m);
        // The product's operands as the binary operators take them.
        return unary_mul_pipeline(d, g->nodes[i], o) != nullptr && ovra_can_repeat(o.r, o.s) &&
               ovra_nelements(m) < (int64_t(1) << 31);
    }
    if (f.hc_post_gate) return ovra_vk_hc_gate_encodable(d, g, i);
    if (f.topk_qsa) {
        // The run's operands bound from their starts; the row gather in 32-bit indices.
        const ovra_tensor* gather = g->nodes[i];
        const ovra_tensor* out = g->nodes[i + f.n];
        const ovra_tensor* q = g->nodes[i + f.n - 1]->src[1];
        while (q->op == OVRA_OP_RESHAPE || q->op == OVRA_OP_CPY) q = q->src[0];
        const uint64_t align = std::max<uint64_t>(1, d.properties.limits.minStorageBufferOffsetAlignment);
        for (const ovra_tensor* x : {(const ovra_tensor*)gather->src[0], (const ovra_tensor*)gather->src[1], q, out}) {
            if ((x->view_src ? x->view_offs : 0) % align != 0) return 0;
        }
        // The gathered rows, at 4 bytes per element, must fit one storage binding. The product is
        // taken in 64 bits so that it cannot wrap before the comparison.
        return d.pipeline_topk_radix_qsa != nullptr &&
               (uint64_t)gather->src[1]->ne[0] * gather->src[0]->ne[0] * gather->src[0]->ne[2] * 4 <=
                   d.properties.limits.maxStorageBufferRange;
    }
    if (strcmp(f.name, "ROPE_VIEW_SET_ROWS") == 0) return ovra_vk_rope_set_rows_encodable(d, g, i);
    return -1;
}

bool ovra_vk_fused_supports_op(const vk_device_struct& d, const ovra_tensor* op) {
    switch (op->op) {
        case OVRA_OP_SLEEP:
            return d.pipeline_sleep != nullptr;
        case OVRA_OP_UPSCALE: {
            const ovra_tensor* a = op->src[0];
            const int m = upscale_index((uint32_t)op->op_params[0]);
            // The index test comes before the array access because an unknown mode yields -1.
            return a->type == OVRA_TYPE_F32 && op->type == OVRA_TYPE_F32 && m >= 0 && d.pipeline_upscale[m] &&
                   ovra_nelements(op) < (int64_t(1) << 31);
        }
        default:
            return false;
    }
}
