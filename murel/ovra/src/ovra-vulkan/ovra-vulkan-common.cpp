// The routine that records every compute dispatch of the Vulkan backend.
#include "ovra-vulkan-impl.h"
#include "ovra-vulkan-diagnostics.h"

#define MAX_PARAMETER_COUNT OVRA_VK_MAX_PARAMETERS

// Counts vkUpdateDescriptorSets calls, not descriptors, so a dispatch that reuses its set adds
// nothing.
std::atomic<uint64_t> ovra_vk_descriptor_writes{0};

// Order matters, since position is the binding number. Equal handles prove the same buffer only
// while none has been destroyed, because Vulkan may reissue a handle value; the dispatch clears
// its cache on a generation change for that reason.
static bool same_bindings(const std::vector<VkDescriptorBufferInfo>& a, const std::vector<VkDescriptorBufferInfo>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i].buffer != b[i].buffer || a[i].offset != b[i].offset || a[i].range != b[i].range) return false;
    }
    return true;
}

namespace {
struct push_constant_block {
    const void* data;
    size_t size;
};
size_t push_constant_size(const push_constant_block& p) { return p.size; }
}  // namespace

std::function<void(const vk_pipeline_struct&, const std::array<uint32_t, 3>&)> ovra_vk_test_dispatch_hook;

vk_pipeline ovra_vk_indexing_variant(const vk_device_struct& d, const vk_pipeline& p,
                                     const std::vector<vk_buffer_range>& buffers) {
    if (!d.shader_64b_indexing || p->is_64b_indexing) return p;
    bool past = false;
    // The bound range counts, not the offset or the whole buffer. A range equal to the limit still
    // fits; one byte more selects the variant.
    for (const auto& b : buffers) past = past || b.size > d.properties.limits.maxStorageBufferRange;
    if (!past) return p;
    for (vk_pipeline v = p->next_64b; v; v = v->next_64b) {
        if (v->is_64b_indexing) return v;
    }
    // With no 64-bit variant in the chain, the original pipeline is used despite the oversized
    // range.
    return p;
}

// Records into the command buffer already open in subctx and uses up one descriptor set per call.
// No barrier is recorded here, so ordering between dependent dispatches is up to the caller.
void ovra_vk_dispatch_pipeline(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const vk_pipeline& chosen,
                               const std::vector<vk_buffer_range>& buffers, const void* pc_data, size_t pc_size,
                               const std::array<uint32_t, 3>& elements) {
    const vk_pipeline pipeline = ovra_vk_indexing_variant(*ctx->device, chosen, buffers);
    // Only a swapped-in variant is loaded here; the chosen pipeline is used as it comes.
    if (pipeline != chosen && !pipeline->compiled) ovra_vk_load_shaders(ctx->device, pipeline);
    const push_constant_block push_constants = {pc_data, pc_size};
    // Rounded up without the sum that wraps past 2^32.
    auto groups = [&](int i) {
        // With a denominator of 256, 1000 elements give 3 + 1 = 4 groups, 1024 give exactly 4 and
        // 0 give 0. Denominators must be nonzero.
        return elements[i] / pipeline->wg_denoms[i] + (elements[i] % pipeline->wg_denoms[i] != 0 ? 1u : 0u);
    };
    const uint32_t wg0 = groups(0), wg1 = groups(1), wg2 = groups(2);
    OVRA_ASSERT(wg0 <= ctx->device->properties.limits.maxComputeWorkGroupCount[0] &&
                wg1 <= ctx->device->properties.limits.maxComputeWorkGroupCount[1] &&
                wg2 <= ctx->device->properties.limits.maxComputeWorkGroupCount[2]);
    OVRA_ASSERT(ctx->descriptor_set_idx < ctx->descriptor_sets.size());
    std::vector<VkDescriptorBufferInfo> descriptor_buffer_infos;
    for (const auto& b : buffers) descriptor_buffer_infos.push_back({b.buffer->handle, b.offset, b.size});
    OVRA_ASSERT(descriptor_buffer_infos.size() <= MAX_PARAMETER_COUNT);
    // Must run before the padding below, which hides how many buffers the caller really passed.
    OVRA_ASSERT(pipeline->parameter_count == descriptor_buffer_infos.size());
    OVRA_ASSERT(pipeline->push_constant_size == push_constant_size(push_constants));
    // Sees the pipeline actually used, after any variant swap, before a set is taken or anything
    // is recorded.
    if (ovra_vk_test_dispatch_hook) ovra_vk_test_dispatch_hook(*pipeline, {wg0, wg1, wg2});
    // Bindings the pipeline does not use still point at a live buffer: a set
    // keeps what an earlier dispatch wrote there, and some drivers read every
    // binding of a bound set, destroyed buffers included.
    if (!descriptor_buffer_infos.empty()) descriptor_buffer_infos.resize(MAX_PARAMETER_COUNT, descriptor_buffer_infos[0]);
    const std::vector<VkDescriptorBufferInfo>& infos = descriptor_buffer_infos;
    const uint32_t set_idx = ctx->descriptor_set_idx++;
    VkDescriptorSet set = ctx->descriptor_sets[set_idx];
    // Other threads destroy buffers with atomic increments: read it atomically.
    const uint64_t generation = ctx->device->buffer_generation.load();
    // The counter is read once into a local, so an increment arriving after the read still differs
    // at the next dispatch and clears the cache then.
    if (generation != ctx->descriptor_cache_generation) {
        for (auto& cached : ctx->descriptor_cache) cached.clear();
        ctx->descriptor_cache_generation = generation;
    }
    // Both sides hold the padded list, so a match means every binding in the set is already right.
    // A changed offset alone forces a write, as no dynamic offsets are used at bind time.
    if (ctx->device->disable_descriptor_reuse || !same_bindings(ctx->descriptor_cache[set_idx], infos)) {
        VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w.dstSet = set;
        w.dstBinding = 0;
        w.dstArrayElement = 0;
        // One write fills consecutive bindings from 0: a count beyond a binding's array size rolls
        // over into the next binding.
        w.descriptorCount = (uint32_t)infos.size();
        w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        w.pBufferInfo = infos.data();
        vkUpdateDescriptorSets(ctx->device->device, 1, &w, 0, nullptr);
        ovra_vk_descriptor_writes++;
        ctx->descriptor_cache[set_idx] = infos;
    }
    VkCommandBuffer cmd = subctx.s->buffer->buf;
    // Vulkan does not allow a push of size zero.
    if (pc_size > 0) {
        vkCmdPushConstants(cmd, pipeline->layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, (uint32_t)pc_size, pc_data);
    }
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline->pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline->layout, 0, 1, &set, 0, nullptr);
    // Declared outside the if so that it is still alive when the dispatch is recorded.
    vk_debug_label_scope label;
    if (vk_instance.debug_utils_support) {
        ovra_vk_begin_debug_label(label, subctx, ovra_vk_dispatch_label_text(pipeline->name, wg0, wg1, wg2));
    }
    vkCmdDispatch(cmd, wg0, wg1, wg2);
}
