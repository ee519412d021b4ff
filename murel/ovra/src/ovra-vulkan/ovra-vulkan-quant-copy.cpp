// Copies between f32 and the block types of a KV cache (quantising and
// dequantising), and row scatters into those block types.
#include "ovra-vulkan-impl.h"
#include "ovra-vulkan-push-constants.h"

#include <algorithm>
#include <string>

namespace {

// Registers, looks up and gates the pipelines that move KV cache rows between floats and packed
// blocks. One table of block types drives the names and slots of the registered pipelines, and the
// same table decides membership for the lookup and the support checks, so a type is added in one
// place. Registration has to run first, because a lookup only hands back the slot it filled. A
// copy check asks the lookup and then tests the packed operand.
struct block_type {
    ovra_type type;
    const char* name;
};

// In registration order.
const block_type cache_types[] = {
    {OVRA_TYPE_Q1_0, "q1_0"}, {OVRA_TYPE_Q2_0, "q2_0"}, {OVRA_TYPE_Q4_0, "q4_0"}, {OVRA_TYPE_Q4_1, "q4_1"},
    {OVRA_TYPE_Q5_0, "q5_0"}, {OVRA_TYPE_Q5_1, "q5_1"}, {OVRA_TYPE_Q8_0, "q8_0"}, {OVRA_TYPE_IQ4_NL, "iq4_nl"},
};

// Aborts instead of returning null, so a type added to the table needs an embedded module for each
// name built from it.
const ovra_vk_shader_module& module(const std::string& name) {
    const ovra_vk_shader_module* m = ovra_vk_find_shader_module(name.c_str());
    if (m == nullptr) OVRA_ABORT("ovra_vulkan: no embedded shader module %s", name.c_str());
    return *m;
}

bool is_cache_type(ovra_type t) {
    for (const block_type& b : cache_types) {
        if (b.type == t) return true;
    }
    return false;
}

// Block tensors are bound from their first byte: rows of whole blocks, at the binding alignment.
bool block_operand_ok(const vk_device_struct& d, const ovra_tensor* t) {
    // The lower bound of 1 keeps the modulo below from dividing by zero.
    const uint64_t align = std::max<uint64_t>(1, d.properties.limits.minStorageBufferOffsetAlignment);
    // With an alignment of 64, a view at offset 128 passes and one at 96 is refused.
    return ovra_is_contiguous(t) && t->ne[0] % ovra_blck_size(t->type) == 0 &&
           (t->view_src == nullptr || t->view_offs % align == 0);
}

}  // namespace

void ovra_vk_register_quant_copy_pipelines(vk_device_struct& d, vk_shader_load_pass& pass) {
    const uint32_t unary_size = sizeof(vk_op_unary_push_constants);
    const uint32_t binary_size = sizeof(vk_op_binary_push_constants);
    for (const block_type& b : cache_types) {
        const std::string name = std::string("cpy_f32_") + b.name;
        ovra_vk_request_pipeline(d, pass, d.pipeline_cpy_f32_quant[b.type], name.c_str(), module(name), 2, unary_size,
                                 {32, 1, 1}, {}, 1);
    }
    for (int src = 0; src < 2; src++) {
        for (int ids = 0; ids < 2; ids++) {
            for (const block_type& b : cache_types) {
                const std::string name = std::string("set_rows_") + (src ? "f16_" : "f32_") + b.name +
                                         (ids ? "_i64" : "_i32");
                // Slots go by id width, source type and block type, in that order.
                ovra_vk_request_pipeline(d, pass, d.pipeline_set_rows[ids][src][b.type], name.c_str(), module(name), 3,
                                         binary_size, {1, 1, 1}, {1}, 1, true);
            }
        }
    }
    for (const block_type& b : cache_types) {
        const std::string name = std::string("cpy_") + b.name + "_f32";
        // The workgroup width is one block here, while the quantising side uses a fixed 32.
        ovra_vk_request_pipeline(d, pass, d.pipeline_cpy_quant_f32[b.type], name.c_str(), module(name), 2, unary_size,
                                 {(uint32_t)ovra_blck_size(b.type), 1, 1}, {}, 1);
    }
}

vk_pipeline ovra_vk_quant_copy_pipeline(const vk_device_struct& d, ovra_type from, ovra_type to) {
    if (from == OVRA_TYPE_F32 && is_cache_type(to)) return d.pipeline_cpy_f32_quant[to];
    if (to == OVRA_TYPE_F32 && is_cache_type(from)) return d.pipeline_cpy_quant_f32[from];
    // Null covers block to block and float to float.
    return nullptr;
}

bool ovra_vk_quant_copy_supported(const vk_device_struct& d, const ovra_tensor* a, const ovra_tensor* op) {
    if (ovra_nelements(a) != ovra_nelements(op) || !ovra_vk_quant_copy_pipeline(d, a->type, op->type)) return false;
    // Only the packed side must be contiguous and aligned; the float side just needs rows of whole
    // blocks.
    if (a->type == OVRA_TYPE_F32) {
        // Source rows are read element by element; the packed destination takes whole blocks of them.
        return block_operand_ok(d, op) && a->ne[0] % ovra_blck_size(op->type) == 0;
    }
    return block_operand_ok(d, a) && op->ne[0] % ovra_blck_size(a->type) == 0;
}

bool ovra_vk_set_rows_block_supported(const vk_device_struct& d, const ovra_tensor* op) {
    // Other types are not restricted here.
    if (!is_cache_type(op->type)) return true;
    return block_operand_ok(d, op) && op->src[0]->ne[0] % ovra_blck_size(op->type) == 0;
}
