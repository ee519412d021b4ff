// Lightning indexer on the Vulkan backend: one pipeline per key type, record,
// encoder and support rule.
#include "vk-ops.h"
#include "ovra-vulkan-shaders.h"

#include <algorithm>
#include <string>

namespace {

// The key types with an indexer pipeline, in registration order.
const ovra_type indexer_key_types[] = {OVRA_TYPE_F32,  OVRA_TYPE_F16,  OVRA_TYPE_BF16,
                                       OVRA_TYPE_Q8_0, OVRA_TYPE_Q5_1, OVRA_TYPE_Q5_0,
                                       OVRA_TYPE_Q4_1, OVRA_TYPE_Q4_0, OVRA_TYPE_IQ4_NL};

// The shader's head dimension.
const int64_t indexer_head_dim = 128;

}  // namespace

// Builds one pipeline for each listed key type, each from its own module. A missing module aborts
// instead of leaving a gap, so later a null entry does not stand for a forgotten shader.
void ovra_vk_register_indexer_pipelines(vk_device_struct& d, vk_shader_load_pass& pass) {
    for (ovra_type t : indexer_key_types) {
        const std::string name = "lightning_indexer_" + ovra_vk_module_type_name(t) + "_k_f32";
        const ovra_vk_shader_module* m = ovra_vk_find_shader_module(name.c_str());
        if (m == nullptr) OVRA_ABORT("ovra_vulkan: no embedded shader module %s", name.c_str());
        // F32 keys are read four values at a time.
        const uint32_t block_bytes = t == OVRA_TYPE_F32 ? 16 : (uint32_t)ovra_type_size(t);
        // The type number and its block size in bytes go in as specialization constants. The
        // denominators are 1, so dispatch sizes for these pipelines are already workgroup counts.
        ovra_vk_request_pipeline(d, pass, d.pipeline_lightning_indexer[t], name.c_str(), *m, 5,
                                 sizeof(vk_op_lightning_indexer_push_constants), {1, 1, 1},
                                 {(uint32_t)t, block_bytes}, 1, true);
    }
}

// The list is searched before the table is read, so a type outside it yields null, which the
// support rule treats as unsupported.
vk_pipeline ovra_vk_indexer_get_pipeline(const vk_device_struct& d, const ovra_tensor* k) {
    for (ovra_type t : indexer_key_types) {
        if (k->type == t) return d.pipeline_lightning_indexer[t];
    }
    return nullptr;
}

// Strides are converted to the unit of each buffer: 4-byte floats for the queries, weights and
// result, 2-byte values for the mask. Key strides stay in bytes because the key type varies and
// may be a block format.
vk_op_lightning_indexer_push_constants ovra_vk_indexer_push_constants(const ovra_tensor* dst) {
    const ovra_tensor* q = dst->src[0];
    const ovra_tensor* k = dst->src[1];
    const ovra_tensor* w = dst->src[2];
    const ovra_tensor* m = dst->src[3];
    return {(uint32_t)k->ne[2],        (uint32_t)q->ne[1],        (uint32_t)q->ne[2],        (uint32_t)m->ne[3],
            (uint32_t)(q->nb[1] / 4),  (uint32_t)(q->nb[2] / 4),  (uint32_t)(q->nb[3] / 4),  (uint32_t)k->nb[2],
            (uint32_t)k->nb[3],        (uint32_t)(w->nb[1] / 4),  (uint32_t)(w->nb[3] / 4),  (uint32_t)(m->nb[1] / 2),
            (uint32_t)(m->nb[3] / 2),  (uint32_t)(dst->nb[1] / 4), (uint32_t)(dst->nb[3] / 4)};
}

// A workgroup covers 64 keys by 8 tokens, and z runs over the queries' last dimension. For
// example, 1000 keys and 20 tokens give 16 by 3 workgroups.
std::array<uint32_t, 3> ovra_vk_indexer_elements(const ovra_tensor* dst) {
    const vk_op_lightning_indexer_push_constants pc = ovra_vk_indexer_push_constants(dst);
    return {(pc.n_kv + 63) / 64, (pc.n_tokens + 7) / 8, (uint32_t)dst->src[0]->ne[3]};
}

void ovra_vk_lightning_indexer(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* node) {
    const vk_pipeline pipeline =
        ovra_vk_op_get_pipeline(ctx, node->src[0], node->src[1], node->src[2], node, OVRA_OP_LIGHTNING_INDEXER);
    OVRA_ASSERT(pipeline != nullptr);
    ovra_vk_request_descriptor_sets(ctx, pipeline, 1);
    std::vector<vk_buffer_range> bindings;
    // Queries, keys, weights and mask come first and the result last, five bindings as registered.
    // None of them carries an offset correction.
    for (int s = 0; s < 4; s++) bindings.push_back(ovra_vk_tensor_subbuffer(ctx, node->src[s], false));
    bindings.push_back(ovra_vk_tensor_subbuffer(ctx, node, false));
    ovra_vk_dispatch_pipeline(ctx, subctx, pipeline, bindings, ovra_vk_indexer_push_constants(node),
                              ovra_vk_indexer_elements(node));
}

// The sizes are worked out only after the strides and byte counts have been checked, since the
// record narrows them to 32 bits.
bool ovra_vk_indexer_supports_op(const vk_device_struct& d, const ovra_tensor* op) {
    if (op->op != OVRA_OP_LIGHTNING_INDEXER) return false;
    const ovra_tensor* q = op->src[0];
    const ovra_tensor* k = op->src[1];
    if (!ovra_vk_indexer_get_pipeline(d, k) || q->ne[0] != indexer_head_dim) return false;
    const uint64_t align = std::max<uint64_t>(1, d.properties.limits.minStorageBufferOffsetAlignment);
    for (int s = 0; s < 5; s++) {
        const ovra_tensor* t = s < 4 ? op->src[s] : op;
        // Rows are read element after element: the first stride must be the element's.
        if (t->nb[0] != ovra_type_size(t->type)) return false;
        // The record has no field for a misaligned start, so a view must begin exactly on a
        // descriptor boundary.
        if ((t->view_src ? t->view_offs : 0) % align != 0) return false;
        // The record's strides and indices are 32-bit words.
        if (ovra_nbytes(t) > UINT32_MAX) return false;
    }
    const std::array<uint32_t, 3> e = ovra_vk_indexer_elements(op);
    for (int i = 0; i < 3; i++) {
        // All three directions can hit a limit, as nothing is wrapped from one into another.
        if (e[i] > d.properties.limits.maxComputeWorkGroupCount[i]) return false;
    }
    return true;
}
