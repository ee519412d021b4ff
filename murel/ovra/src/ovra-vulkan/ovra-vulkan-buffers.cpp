// Vulkan buffers and their memory, the device buffer type and the buffer
// operations, transfers between host and device, and pinned host memory.
#include "ovra-vulkan-impl.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// ---- buffers ----

vk_buffer_struct::~vk_buffer_struct() {
    if (size == 0) return;
    device->buffer_generation.fetch_add(1);
    if (memory != VK_NULL_HANDLE) vkFreeMemory(device->device, memory, nullptr);
    if (handle != VK_NULL_HANDLE) vkDestroyBuffer(device->device, handle, nullptr);
}

static void memory_log(const char* fmt, ...) OVRA_ATTRIBUTE_FORMAT(1, 2);
static void memory_log(const char* fmt, ...) {
    if (!vk_switch.memory_logger_enabled) return;
    va_list args;
    va_start(args, fmt);
    fprintf(stderr, "ovra_vulkan memory: ");
    vfprintf(stderr, fmt, args);
    fprintf(stderr, "\n");
    va_end(args);
}

vk_buffer ovra_vk_create_buffer(vk_device& device, uint64_t size, const std::vector<VkMemoryPropertyFlags>& flag_sets,
                                void* import_ptr) {
    vk_device_struct& d = *device;
    if (size > d.max_buffer_size) {
        throw vk_error(VK_ERROR_OUT_OF_DEVICE_MEMORY, "Requested buffer size exceeds device buffer size limit");
    }
    auto buf = std::make_shared<vk_buffer_struct>();
    if (size == 0) return buf;

    VkBufferCreateInfo bci = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bci.size = size;
    bci.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    if (d.buffer_device_address) bci.usage |= VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkExternalMemoryBufferCreateInfo ext = {VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO, nullptr,
                                            VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT};
    if (import_ptr != nullptr) bci.pNext = &ext;
    VkBuffer handle = VK_NULL_HANDLE;
    ovra_vk_check(vkCreateBuffer(d.device, &bci, nullptr, &handle), "vk::Device::createBuffer");

    // Until the record owns them, a failure must free what was made so far.
    VkDeviceMemory memory = VK_NULL_HANDLE;
    auto release = [&]() {
        if (memory != VK_NULL_HANDLE) vkFreeMemory(d.device, memory, nullptr);
        vkDestroyBuffer(d.device, handle, nullptr);
    };

    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(d.device, handle, &req);
    VkPhysicalDeviceMemoryProperties mem;
    vkGetPhysicalDeviceMemoryProperties(d.physical_device, &mem);

    VkMemoryPriorityAllocateInfoEXT priority = {VK_STRUCTURE_TYPE_MEMORY_PRIORITY_ALLOCATE_INFO_EXT, nullptr, 1.0f};
    VkMemoryAllocateFlagsInfo flags = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
    if (d.buffer_device_address) flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
    if (d.memory_priority) flags.pNext = &priority;

    if (import_ptr != nullptr) {
        auto get_props = (PFN_vkGetMemoryHostPointerPropertiesEXT)vkGetDeviceProcAddr(
            d.device, "vkGetMemoryHostPointerPropertiesEXT");
        VkMemoryHostPointerPropertiesEXT host = {VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT};
        VkResult r = get_props ? get_props(d.device, VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT, import_ptr,
                                           &host)
                               : VK_ERROR_EXTENSION_NOT_PRESENT;
        if (r != VK_SUCCESS) {
            OVRA_LOG_WARN("ovra_vulkan: Failed getMemoryHostPointerPropertiesEXT (%s)\n",
                          vk_error(r, "vk::Device::getMemoryHostPointerPropertiesEXT").what());
            release();
            return nullptr;
        }
        uint32_t type = UINT32_MAX;
        for (uint32_t i = 0; i < 32 && i < mem.memoryTypeCount; i++) {
            if ((host.memoryTypeBits & (1u << i)) && (req.memoryTypeBits & (1u << i)) &&
                (mem.memoryTypes[i].propertyFlags & flag_sets[0]) == flag_sets[0]) {
                type = i;
                break;
            }
        }
        if (type == UINT32_MAX) {
            OVRA_LOG_WARN("ovra_vulkan: Memory type for host allocation not found\n");
            release();
            return nullptr;
        }
        buf->memory_property_flags = mem.memoryTypes[type].propertyFlags;
        VkImportMemoryHostPointerInfoEXT imp = {VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT, &flags,
                                                VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT, import_ptr};
        VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &imp, size, type};
        r = vkAllocateMemory(d.device, &ai, nullptr, &memory);
        if (r != VK_SUCCESS) {
            // Import failures answer null; the caller falls back to its other roads.
            OVRA_LOG_WARN("ovra_vulkan: importing host memory failed (%s)\n",
                          vk_error(r, "vk::Device::allocateMemory").what());
            memory = VK_NULL_HANDLE;
            release();
            return nullptr;
        }
    } else {
        VkResult last = VK_SUCCESS;
        for (size_t s = 0; s < flag_sets.size() && memory == VK_NULL_HANDLE; s++) {
            for (uint32_t type : ovra_vk_find_memory_types(mem, req, flag_sets[s])) {
                VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &flags, req.size, type};
                last = vkAllocateMemory(d.device, &ai, nullptr, &memory);
                if (last == VK_SUCCESS) {
                    buf->memory_property_flags = mem.memoryTypes[type].propertyFlags;
                    break;
                }
                memory = VK_NULL_HANDLE;
            }
        }
        if (memory == VK_NULL_HANDLE) {
            release();
            if (last != VK_SUCCESS) throw vk_error(last, "vk::Device::allocateMemory");
            throw vk_error(VK_ERROR_OUT_OF_DEVICE_MEMORY, "No suitable memory type found");
        }
    }

    void* mapped = import_ptr;
    if (import_ptr == nullptr && (buf->memory_property_flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)) {
        VkResult r = vkMapMemory(d.device, memory, 0, VK_WHOLE_SIZE, 0, &mapped);
        if (r != VK_SUCCESS) {
            release();
            throw vk_error(r, "vk::Device::mapMemory");
        }
    }
    VkResult r = vkBindBufferMemory(d.device, handle, memory, 0);
    if (r != VK_SUCCESS) {
        release();
        throw vk_error(r, "vk::Device::bindBufferMemory");
    }
    buf->handle = handle;
    buf->memory = memory;
    buf->mapped = mapped;
    buf->device = device;
    buf->size = size;
    if (d.buffer_device_address) {
        VkBufferDeviceAddressInfo ai = {VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO, nullptr, handle};
        buf->device_address = vkGetBufferDeviceAddress(d.device, &ai);
    }
    return buf;
}

vk_buffer ovra_vk_create_buffer_checked(vk_device& device, uint64_t size, VkMemoryPropertyFlags set1,
                                        VkMemoryPropertyFlags set2) {
    try {
        return ovra_vk_create_buffer(device, size, {set1, set2});
    } catch (const vk_error& e) {
        fprintf(stderr, "ovra_vulkan: Memory allocation of size %llu failed.\n", (unsigned long long)size);
        fprintf(stderr, "ovra_vulkan: %s\n", e.what());
        throw;
    }
}

vk_buffer ovra_vk_create_buffer_device(vk_device& device, uint64_t size) {
    const vk_device_struct& d = *device;
    const auto sets = ovra_vk_device_buffer_flag_sets(
        {d.prefer_host_memory, d.uma, d.host_visible_vidmem, d.disable_host_visible_vidmem, d.allow_sysmem_fallback});
    try {
        return ovra_vk_create_buffer(device, size, sets);
    } catch (const vk_error& e) {
        fprintf(stderr, "ovra_vulkan: Device memory allocation of size %llu failed.\n", (unsigned long long)size);
        fprintf(stderr, "ovra_vulkan: %s\n", e.what());
        throw;
    }
}

void ovra_vk_destroy_buffer(vk_buffer& buf) { buf.reset(); }

// ---- transfers ----

static const VkMemoryPropertyFlags HV = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
static const VkMemoryPropertyFlags HVC = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

// Grows the device's staging buffer to at least `size` bytes; the caller holds the device mutex.
static void ensure_sync_staging(vk_device& device, size_t size) {
    if (device->sync_staging && device->sync_staging->size >= size) return;
    device->sync_staging.reset();
    device->sync_staging =
        ovra_vk_create_buffer_checked(device, size, HVC | VK_MEMORY_PROPERTY_HOST_CACHED_BIT, HVC);
}

static void record_copy(vk_context_struct& ctx, VkBuffer src, VkBuffer dst, const std::vector<VkBufferCopy>& slices) {
    vkCmdCopyBuffer(ctx.s->buffer->buf, src, dst, (uint32_t)slices.size(), slices.data());
}

void ovra_vk_buffer_write_2d(vk_buffer& dst, size_t offset, const void* src, size_t spitch, size_t dpitch,
                             size_t width, size_t height) {
    if (width == 0 || height == 0) return;
    if (dst->memory_property_flags & HV) {
        OVRA_ASSERT(dst->memory_property_flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        for (size_t i = 0; i < height; i++) {
            memcpy((uint8_t*)dst->mapped + offset + i * dpitch, (const uint8_t*)src + i * spitch, width);
        }
        return;
    }
    vk_device& device = dst->device;
    std::lock_guard<std::recursive_mutex> guard(device->mutex);
    const size_t total = width * height;
    ensure_sync_staging(device, total);
    vk_context ctx = ovra_vk_begin_temporary_context(*device, device->transfer_queue->cmd_pool);
    for (size_t i = 0; i < height; i++) {
        ctx->in_memcpys.push_back({(uint8_t*)device->sync_staging->mapped + i * width, (const uint8_t*)src + i * spitch,
                                   width});
    }
    std::vector<VkBufferCopy> slices;
    if (dpitch == width) {
        slices.push_back({0, offset, total});
    } else {
        for (size_t i = 0; i < height; i++) slices.push_back({i * width, offset + i * dpitch, width});
    }
    record_copy(*ctx, device->sync_staging->handle, dst->handle, slices);
    ovra_vk_submit_sync(*device, *ctx);
}

void ovra_vk_buffer_write(vk_buffer& dst, size_t offset, const void* src, size_t size) {
    ovra_vk_buffer_write_2d(dst, offset, src, size, size, size, 1);
}

void ovra_vk_buffer_read_2d(vk_buffer& src, size_t offset, void* dst, size_t spitch, size_t dpitch, size_t width,
                            size_t height) {
    if (width == 0 || height == 0) return;
    if (src->memory_property_flags & HV) {
        OVRA_ASSERT(src->memory_property_flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        for (size_t i = 0; i < height; i++) {
            memcpy((uint8_t*)dst + i * dpitch, (const uint8_t*)src->mapped + offset + i * spitch, width);
        }
        return;
    }
    vk_device& device = src->device;
    std::lock_guard<std::recursive_mutex> guard(device->mutex);
    const size_t total = width * height;
    ensure_sync_staging(device, total);
    vk_context ctx = ovra_vk_begin_temporary_context(*device, device->transfer_queue->cmd_pool);
    std::vector<VkBufferCopy> slices;
    for (size_t i = 0; i < height; i++) {
        slices.push_back({offset + i * spitch, i * width, width});
        ctx->out_memcpys.push_back({(uint8_t*)dst + i * dpitch, (const uint8_t*)device->sync_staging->mapped + i * width,
                                    width});
    }
    record_copy(*ctx, src->handle, device->sync_staging->handle, slices);
    ovra_vk_submit_sync(*device, *ctx);
}

void ovra_vk_buffer_read(vk_buffer& src, size_t offset, void* dst, size_t size) {
    ovra_vk_buffer_read_2d(src, offset, dst, size, size, size, 1);
}

void ovra_vk_buffer_copy(vk_buffer& dst, size_t dst_offset, vk_buffer& src, size_t src_offset, size_t size) {
    if (size == 0) return;
    if (src->device == dst->device) {
        vk_device& device = src->device;
        std::lock_guard<std::recursive_mutex> guard(device->mutex);
        vk_context ctx = ovra_vk_begin_temporary_context(*device, device->transfer_queue->cmd_pool);
        record_copy(*ctx, src->handle, dst->handle, {{src_offset, dst_offset, size}});
        ovra_vk_submit_sync(*device, *ctx);
        return;
    }
    // Across devices the bytes leave the source's staging buffer while its
    // mutex is held; the destination is written with only its own mutex held.
    std::vector<uint8_t> bytes(size);
    ovra_vk_buffer_read(src, src_offset, bytes.data(), size);
    ovra_vk_buffer_write(dst, dst_offset, bytes.data(), size);
}

void ovra_vk_buffer_memset(vk_buffer& dst, size_t offset, uint32_t c, size_t size) {
    if (size == 0) return;
    if ((dst->memory_property_flags & HV) && dst->mapped != nullptr) {
        memset((uint8_t*)dst->mapped + offset, (int)(c & 0xff), size);
        return;
    }
    vk_device& device = dst->device;
    std::lock_guard<std::recursive_mutex> guard(device->mutex);
    vk_context ctx = ovra_vk_begin_temporary_context(*device, device->transfer_queue->cmd_pool);
    // The fill command takes whole words: the unaligned edges go through a read-modify-write.
    const size_t head = std::min(size, (4 - offset % 4) % 4);
    const size_t body = (size - head) & ~(size_t)3;
    const size_t tail = size - head - body;
    if (body > 0) vkCmdFillBuffer(ctx->s->buffer->buf, dst->handle, offset + head, body, c);
    ovra_vk_submit_sync(*device, *ctx);
    std::vector<uint8_t> edge(std::max(head, tail), (uint8_t)(c & 0xff));
    if (head > 0) ovra_vk_buffer_write(dst, offset, edge.data(), head);
    if (tail > 0) ovra_vk_buffer_write(dst, offset + head + body, edge.data(), tail);
}

void ovra_vk_buffer_write_batch(std::vector<vk_buffer_io_request>& reqs) {
    for (auto& r : reqs) ovra_vk_buffer_write(r.buffer, r.offset, r.data, r.size);
}

void ovra_vk_buffer_read_batch(std::vector<vk_buffer_io_request>& reqs) {
    for (auto& r : reqs) ovra_vk_buffer_read(r.buffer, r.offset, r.data, r.size);
}

void ovra_vk_buffer_copy_batch(std::vector<vk_buffer_copy_request>& reqs) {
    for (auto& r : reqs) ovra_vk_buffer_copy(r.dst, r.dst_offset, r.src, r.src_offset, r.size);
}

// ---- device buffer type ----

static const char* ovra_backend_vk_buffer_type_get_name(ovra_backend_buffer_type_t buft) {
    return static_cast<ovra_backend_vk_buffer_type_context*>(buft->context)->name.c_str();
}

bool ovra_backend_buft_is_vk(ovra_backend_buffer_type_t buft) {
    return buft != nullptr && buft->iface.get_name == ovra_backend_vk_buffer_type_get_name;
}

static bool buffer_is_vk(ovra_backend_buffer_t buffer) { return buffer != nullptr && ovra_backend_buft_is_vk(buffer->buft); }

static ovra_backend_buffer_t ovra_backend_vk_tensor_buffer(const ovra_tensor* t) {
    return t->view_src ? t->view_src->buffer : t->buffer;
}

size_t vk_tensor_offset(const ovra_tensor* tensor) {
    const void* data = tensor->view_src ? tensor->view_src->data : tensor->data;
    return (uintptr_t)data - OVRA_VK_BUFFER_BASE + (tensor->view_src ? tensor->view_offs : 0);
}

static vk_buffer& tensor_vk_buffer(const ovra_tensor* t) {
    return static_cast<ovra_backend_vk_buffer_context*>(ovra_backend_vk_tensor_buffer(t)->context)->buffer;
}

static ovra_backend_buffer_t ovra_backend_vk_buffer_type_alloc_buffer(ovra_backend_buffer_type_t buft, size_t size) {
    memory_log("ovra_backend_vk_buffer_type_alloc_buffer(%zu)", size);
    auto* bctx = static_cast<ovra_backend_vk_buffer_type_context*>(buft->context);
    vk_buffer buf;
    try {
        buf = ovra_vk_create_buffer_device(bctx->device, size);
    } catch (const std::exception&) {
        return nullptr;  // the two lines are already on standard error
    }
    auto* ctx = new ovra_backend_vk_buffer_context{bctx->device, buf, bctx->name};
    return ovra_backend_buffer_init(buft, ovra_backend_vk_buffer_interface, ctx, size);
}

static size_t ovra_backend_vk_buffer_type_get_alignment(ovra_backend_buffer_type_t buft) {
    return static_cast<ovra_backend_vk_buffer_type_context*>(buft->context)
        ->device->properties.limits.minStorageBufferOffsetAlignment;
}

static size_t ovra_backend_vk_buffer_type_get_max_size(ovra_backend_buffer_type_t buft) {
    return static_cast<ovra_backend_vk_buffer_type_context*>(buft->context)->device->suballocation_block_size;
}

static size_t ovra_backend_vk_buffer_type_get_alloc_size(ovra_backend_buffer_type_t buft, const ovra_tensor* tensor) {
    OVRA_UNUSED(buft);
    return ovra_nbytes(tensor);
}

const ovra_backend_buffer_type_i ovra_backend_vk_buffer_type_interface = {
    /* .get_name = */ ovra_backend_vk_buffer_type_get_name,
    /* .alloc_buffer = */ ovra_backend_vk_buffer_type_alloc_buffer,
    /* .alloc_buffer_n = */ nullptr,
    /* .get_alignment = */ ovra_backend_vk_buffer_type_get_alignment,
    /* .get_max_size = */ ovra_backend_vk_buffer_type_get_max_size,
    /* .get_alloc_size = */ ovra_backend_vk_buffer_type_get_alloc_size,
    /* .get_alloc_size_n = */ nullptr,
    /* .is_host = */ nullptr,
};

// ---- buffer operations ----

// Runs a buffer slot without a result; an error ends the process with its text.
template <typename F>
static void slot(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        OVRA_ABORT("ovra_vulkan: %s", e.what());
    }
}

static vk_buffer& ctx_buffer(ovra_backend_buffer_t buffer) {
    return static_cast<ovra_backend_vk_buffer_context*>(buffer->context)->buffer;
}

static void ovra_backend_vk_buffer_free_buffer(ovra_backend_buffer_t buffer) {
    memory_log("ovra_backend_vk_buffer_free_buffer()");
    auto* ctx = static_cast<ovra_backend_vk_buffer_context*>(buffer->context);
    ovra_vk_destroy_buffer(ctx->buffer);
    delete ctx;
}

static void* ovra_backend_vk_buffer_get_base(ovra_backend_buffer_t buffer) {
    OVRA_UNUSED(buffer);
    return (void*)OVRA_VK_BUFFER_BASE;
}

static enum ovra_status ovra_backend_vk_buffer_init_tensor(ovra_backend_buffer_t buffer, ovra_tensor* tensor) {
    if (tensor->view_src != nullptr) OVRA_ASSERT(tensor->view_src->buffer->buft == buffer->buft);
    return OVRA_EXIT_SUCCESS;
}

static uint32_t repeat_byte(uint8_t v) { return 0x01010101u * v; }

static void ovra_backend_vk_buffer_memset_tensor(ovra_backend_buffer_t buffer, ovra_tensor* tensor, uint8_t value,
                                                 size_t offset, size_t size) {
    if (size == 0) return;
    slot([&] { ovra_vk_buffer_memset(ctx_buffer(buffer), vk_tensor_offset(tensor) + offset, repeat_byte(value), size); });
}

static void ovra_backend_vk_buffer_set_tensor(ovra_backend_buffer_t buffer, ovra_tensor* tensor, const void* data,
                                              size_t offset, size_t size) {
    if (size == 0) return;
    slot([&] { ovra_vk_buffer_write(ctx_buffer(buffer), vk_tensor_offset(tensor) + offset, data, size); });
}

static void ovra_backend_vk_buffer_get_tensor(ovra_backend_buffer_t buffer, const ovra_tensor* tensor, void* data,
                                              size_t offset, size_t size) {
    if (size == 0) return;
    slot([&] { ovra_vk_buffer_read(ctx_buffer(buffer), vk_tensor_offset(tensor) + offset, data, size); });
}

static void ovra_backend_vk_buffer_set_tensor_2d(ovra_backend_buffer_t buffer, ovra_tensor* tensor, const void* data,
                                                 size_t offset, size_t size, size_t n_copies, size_t stride_tensor,
                                                 size_t stride_data) {
    if (size == 0) return;
    slot([&] {
        ovra_vk_buffer_write_2d(ctx_buffer(buffer), vk_tensor_offset(tensor) + offset, data, stride_data, stride_tensor,
                                size, n_copies);
    });
}

static void ovra_backend_vk_buffer_get_tensor_2d(ovra_backend_buffer_t buffer, const ovra_tensor* tensor, void* data,
                                                 size_t offset, size_t size, size_t n_copies, size_t stride_tensor,
                                                 size_t stride_data) {
    if (size == 0) return;
    slot([&] {
        ovra_vk_buffer_read_2d(ctx_buffer(buffer), vk_tensor_offset(tensor) + offset, data, stride_tensor, stride_data,
                               size, n_copies);
    });
}

static bool ovra_backend_vk_buffer_cpy_tensor(ovra_backend_buffer_t buffer, const ovra_tensor* src, ovra_tensor* dst) {
    OVRA_UNUSED(buffer);
    if (ovra_nbytes(src) == 0) return true;
    if (!buffer_is_vk(ovra_backend_vk_tensor_buffer(src))) return false;
    slot([&] {
        ovra_vk_buffer_copy(tensor_vk_buffer(dst), vk_tensor_offset(dst), tensor_vk_buffer(src), vk_tensor_offset(src),
                            ovra_nbytes(src));
    });
    return true;
}

static void ovra_backend_vk_buffer_clear(ovra_backend_buffer_t buffer, uint8_t value) {
    slot([&] { ovra_vk_buffer_memset(ctx_buffer(buffer), 0, repeat_byte(value), buffer->size); });
}

// Every tensor of a batch must live in a Vulkan buffer before any is touched.
static void check_batch(ovra_tensor** tensors, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (!buffer_is_vk(ovra_backend_vk_tensor_buffer(tensors[i]))) {
            OVRA_ABORT("ovra_vulkan: tensor '%s' of a batch is not in a Vulkan buffer", tensors[i]->name);
        }
    }
}

static void ovra_backend_vk_buffer_set_tensors(ovra_backend_buffer_t buffer, ovra_tensor** tensors, const void** data,
                                               size_t* offsets, size_t* sizes, size_t n) {
    OVRA_UNUSED(buffer);
    check_batch(tensors, n);
    std::vector<vk_buffer_io_request> reqs;
    for (size_t i = 0; i < n; i++) {
        reqs.push_back({tensor_vk_buffer(tensors[i]), vk_tensor_offset(tensors[i]) + offsets[i], (void*)data[i], sizes[i]});
    }
    slot([&] { ovra_vk_buffer_write_batch(reqs); });
}

static void ovra_backend_vk_buffer_get_tensors(ovra_backend_buffer_t buffer, ovra_tensor** tensors, void** data,
                                               size_t* offsets, size_t* sizes, size_t n) {
    OVRA_UNUSED(buffer);
    check_batch(tensors, n);
    std::vector<vk_buffer_io_request> reqs;
    for (size_t i = 0; i < n; i++) {
        reqs.push_back({tensor_vk_buffer(tensors[i]), vk_tensor_offset(tensors[i]) + offsets[i], data[i], sizes[i]});
    }
    slot([&] { ovra_vk_buffer_read_batch(reqs); });
}

static bool ovra_backend_vk_buffer_cpy_tensors(ovra_backend_buffer_t buffer, ovra_tensor** srcs, ovra_tensor** dsts,
                                               size_t n) {
    OVRA_UNUSED(buffer);
    for (size_t i = 0; i < n; i++) {
        if (!buffer_is_vk(ovra_backend_vk_tensor_buffer(srcs[i])) || !buffer_is_vk(ovra_backend_vk_tensor_buffer(dsts[i]))) {
            return false;
        }
    }
    std::vector<vk_buffer_copy_request> reqs;
    for (size_t i = 0; i < n; i++) {
        reqs.push_back({tensor_vk_buffer(dsts[i]), vk_tensor_offset(dsts[i]), tensor_vk_buffer(srcs[i]),
                        vk_tensor_offset(srcs[i]), ovra_nbytes(srcs[i])});
    }
    slot([&] { ovra_vk_buffer_copy_batch(reqs); });
    return true;
}

const ovra_backend_buffer_i ovra_backend_vk_buffer_interface = {
    /* .free_buffer = */ ovra_backend_vk_buffer_free_buffer,
    /* .get_base = */ ovra_backend_vk_buffer_get_base,
    /* .init_tensor = */ ovra_backend_vk_buffer_init_tensor,
    /* .memset_tensor = */ ovra_backend_vk_buffer_memset_tensor,
    /* .set_tensor = */ ovra_backend_vk_buffer_set_tensor,
    /* .get_tensor = */ ovra_backend_vk_buffer_get_tensor,
    /* .set_tensor_2d = */ ovra_backend_vk_buffer_set_tensor_2d,
    /* .get_tensor_2d = */ ovra_backend_vk_buffer_get_tensor_2d,
    /* .cpy_tensor = */ ovra_backend_vk_buffer_cpy_tensor,
    /* .clear = */ ovra_backend_vk_buffer_clear,
    /* .reset = */ nullptr,
    /* .set_tensors = */ ovra_backend_vk_buffer_set_tensors,
    /* .get_tensors = */ ovra_backend_vk_buffer_get_tensors,
    /* .cpy_tensors = */ ovra_backend_vk_buffer_cpy_tensors,
};

// ---- asynchronous backend slots ----

// Tensors of this backend's device buffers are reached directly; anything
// else (a pinned host tensor, say) is copied on the host.
void ovra_backend_vk_set_tensor_async(ovra_backend_t backend, ovra_tensor* tensor, const void* data, size_t offset,
                                      size_t size) {
    OVRA_UNUSED(backend);
    if (size == 0) return;
    ovra_backend_buffer_t buf = ovra_backend_vk_tensor_buffer(tensor);
    if (!buffer_is_vk(buf)) {
        memcpy((uint8_t*)tensor->data + offset, data, size);
        return;
    }
    slot([&] { ovra_vk_buffer_write(tensor_vk_buffer(tensor), vk_tensor_offset(tensor) + offset, data, size); });
}

void ovra_backend_vk_get_tensor_async(ovra_backend_t backend, const ovra_tensor* tensor, void* data, size_t offset,
                                      size_t size) {
    if (size == 0) return;
    auto* ctx = ovra_vk_backend_context(backend);
    // A read sees every write made before it: wait for the pending work first.
    slot([&] { ovra_vk_synchronize(ctx); });
    ovra_backend_buffer_t buf = ovra_backend_vk_tensor_buffer(tensor);
    if (!buffer_is_vk(buf)) {
        memcpy(data, (const uint8_t*)tensor->data + offset, size);
        return;
    }
    slot([&] { ovra_vk_buffer_read(tensor_vk_buffer(tensor), vk_tensor_offset(tensor) + offset, data, size); });
}

bool ovra_backend_vk_cpy_tensor_async(ovra_backend_t backend_src, ovra_backend_t backend_dst, const ovra_tensor* src,
                                      ovra_tensor* dst) {
    if (!ovra_backend_is_vk(backend_src) || !ovra_backend_is_vk(backend_dst)) return false;
    if (!buffer_is_vk(ovra_backend_vk_tensor_buffer(src)) || !buffer_is_vk(ovra_backend_vk_tensor_buffer(dst))) return false;
    if (ovra_vk_backend_context(backend_src)->device != ovra_vk_backend_context(backend_dst)->device) return false;
    slot([&] {
        ovra_vk_synchronize(ovra_vk_backend_context(backend_src));
        ovra_vk_buffer_copy(tensor_vk_buffer(dst), vk_tensor_offset(dst), tensor_vk_buffer(src), vk_tensor_offset(src),
                            ovra_nbytes(src));
    });
    return true;
}

// ---- host buffer type ----

ovra_backend_buffer_type_t ovra_backend_vk_host_buffer_type_for(ovra_backend_dev_t dev) {
    OVRA_UNUSED(dev);
    // Pinned host memory comes with a later step; plain CPU memory serves meanwhile.
    return nullptr;
}
