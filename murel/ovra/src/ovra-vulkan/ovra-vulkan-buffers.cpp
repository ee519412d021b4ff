// Vulkan buffers and their memory, the device buffer type and the buffer
// operations, transfers between host and device, and pinned host memory.
#include "ovra-vulkan-impl.h"
#include "ovra-vulkan-diagnostics.h"
#include "ovra-platform.h"

// The memory-property bit as the assertion texts name it.
namespace vk {
namespace MemoryPropertyFlagBits {
// The alias keeps the name readable inside OVRA_ASSERT expressions below, where the condition
// itself appears in the failure text. It has the same value as the plain Vulkan bit, so masks can
// mix the two spellings.
constexpr VkMemoryPropertyFlags eHostCoherent = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
}
}  // namespace vk

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// ---- buffers ----

vk_buffer_struct::~vk_buffer_struct() {
    // A record gets its size only at the very end of ovra_vk_create_buffer. Size zero therefore
    // means no device pointer was set and no handles are owned, so touching device here would
    // dereference null. It also means a half-built record that unwinds does not free what the
    // release lambda has already freed.
    if (size == 0) return;
    device->buffer_generation.fetch_add(1);
    // Host-visible memory was mapped once at creation and is not unmapped by hand, because
    // vkFreeMemory ends the mapping implicitly. For imported host memory this drops only the
    // Vulkan import; the pages stay with whoever allocated them.
    if (memory != VK_NULL_HANDLE) vkFreeMemory(device->device, memory, nullptr);
    if (handle != VK_NULL_HANDLE) vkDestroyBuffer(device->device, handle, nullptr);
}

// The separate declaration carries the printf format attribute, so the compiler checks the
// arguments of each call against its format string. The definition that follows cannot do this
// with its concatenated format.
static void memory_log(const char* fmt, ...) OVRA_ATTRIBUTE_FORMAT(1, 2);
static void memory_log(const char* fmt, ...) {
    if (!vk_switch.memory_logger_enabled) return;
    va_list args;
    va_start(args, fmt);
    // One write for the whole line.
    const std::string format = std::string("ovra_vulkan memory: ") + fmt + "\n";
    ovra_plat_log_vprintf(format.c_str(), args);
    va_end(args);
}

// When set, this hook is asked before every ordinary memory allocation and receives the memory
// type index. A result other than VK_SUCCESS takes the place of a failed vkAllocateMemory and
// moves the search on; VK_SUCCESS lets the real allocation run. The import path does not consult
// it.
std::function<VkResult(uint32_t)> ovra_vk_test_allocate_hook;

// Creates a buffer, finds memory for it, maps it where possible and binds it. The flag sets are
// tried in order of preference, and the first allocation that works wins. With import_ptr the
// memory is the caller's own, only flag_sets[0] is used, and a failed lookup or import returns
// null, while failures of buffer creation or binding throw. The list must not be empty when
// import_ptr is given.
vk_buffer ovra_vk_create_buffer(vk_device& device, uint64_t size, const std::vector<VkMemoryPropertyFlags>& flag_sets,
                                void* import_ptr) {
    vk_device_struct& d = *device;
    if (size > d.max_buffer_size) {
        throw vk_error(VK_ERROR_OUT_OF_DEVICE_MEMORY, "Requested buffer size exceeds device buffer size limit");
    }
    auto buf = std::make_shared<vk_buffer_struct>();
    // A zero-sized request yields a valid record with no handle, no device and no mapping, since
    // Vulkan forbids buffers of size zero. Callers must test the size before they use the device
    // field, which is why the transfer functions return early on empty input.
    if (size == 0) return buf;

    VkBufferCreateInfo bci = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bci.size = size;
    bci.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    // The usage bit, the allocation flag set below and the address query at the end belong
    // together: Vulkan allows vkGetBufferDeviceAddress only when the buffer and its memory were
    // both created for it.
    if (d.buffer_device_address) bci.usage |= VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkExternalMemoryBufferCreateInfo ext = {VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO, nullptr,
                                            VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT};
    // Vulkan requires a buffer that will be bound to imported memory to name the external handle
    // type at creation, so this cannot be added later when the import happens.
    if (import_ptr != nullptr) bci.pNext = &ext;
    VkBuffer handle = VK_NULL_HANDLE;
    ovra_vk_check(vkCreateBuffer(d.device, &bci, nullptr, &handle), "vk::Device::createBuffer");

    // Until the record owns them, a failure must free what was made so far.
    VkDeviceMemory memory = VK_NULL_HANDLE;
    // Captures memory by reference, so the same lambda serves failures before and after the
    // allocation. It must not run once buf has taken the handles, or the destructor would free
    // them a second time.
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
    // Builds the pNext chain back to front: the allocation points at flags, and flags at priority
    // when the device supports it. On the import path the import record sits in front, giving
    // allocation, import, flags, priority. These locals must stay alive until vkAllocateMemory has
    // returned.
    if (d.memory_priority) flags.pNext = &priority;

    if (import_ptr != nullptr) {
        // An extension entry point has to be fetched from the device at run time. A null result is
        // turned into VK_ERROR_EXTENSION_NOT_PRESENT, so a device without the function takes the
        // same warn-and-return-null path as a failed query.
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
            // A type must be allowed by the host pointer, allowed by the buffer and carry every
            // wanted property. With host bits 0b0110 and buffer bits 0b0011 only type 1 passes the
            // first two tests, and it is taken only if its flags contain all of flag_sets[0]. The
            // loop bound of 32 keeps the shift within the mask.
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
        // The flags of the chosen type are stored, not the flags asked for. A type may offer more
        // than requested, and later code picks direct access or staging from what the memory
        // really has.
        buf->memory_property_flags = mem.memoryTypes[type].propertyFlags;
        VkImportMemoryHostPointerInfoEXT imp = {VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT, &flags,
                                                VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT, import_ptr};
        // An import passes size and not req.size, because the allocation may not reach past the
        // host range the caller owns. An ordinary allocation below uses req.size, which the driver
        // may have rounded up.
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
        // The allocation error travels on only when the last set's last candidate
        // failed; a last set that no memory type matches reports just that.
        VkResult last = VK_SUCCESS;
        // The outer loop walks the preference sets, the inner one every memory type that fits the
        // current set. A failure on one type, for example a full heap, thus leads to the next type
        // and then to the next set before anything is reported. The loop stops as soon as memory
        // holds a handle.
        for (size_t s = 0; s < flag_sets.size() && memory == VK_NULL_HANDLE; s++) {
            last = VK_SUCCESS;
            for (uint32_t type : ovra_vk_find_memory_types(mem, req, flag_sets[s])) {
                VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &flags, req.size, type};
                last = ovra_vk_test_allocate_hook ? ovra_vk_test_allocate_hook(type) : VK_SUCCESS;
                if (last == VK_SUCCESS) last = vkAllocateMemory(d.device, &ai, nullptr, &memory);
                if (last == VK_SUCCESS) {
                    buf->memory_property_flags = mem.memoryTypes[type].propertyFlags;
                    break;
                }
                // The handle must be null after a failed attempt, because both the loop condition
                // and the check after the loop read it as the sign of success.
                memory = VK_NULL_HANDLE;
            }
        }
        if (memory == VK_NULL_HANDLE) {
            release();
            if (last != VK_SUCCESS) throw vk_error(last, "vk::Device::allocateMemory");
            throw vk_error(VK_ERROR_OUT_OF_DEVICE_MEMORY, "No suitable memory type found");
        }
    }

    // Imported memory already has a host address, so the caller's pointer serves as the mapping.
    // Otherwise host-visible memory is mapped once for the buffer's whole life, and mapped stays
    // null for memory the host cannot see.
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
    // Ownership passes to the record only here, after the last step that can fail through release.
    // Setting size is what arms the destructor, so it must not move ahead of the mapping or
    // binding checks.
    buf->handle = handle;
    buf->memory = memory;
    buf->mapped = mapped;
    buf->device = device;
    buf->size = size;
    if (d.buffer_device_address) {
        VkBufferDeviceAddressInfo ai = {VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO, nullptr, handle};
        buf->device_address = vkGetBufferDeviceAddress(d.device, &ai);
    }
    ovra_vk_memory_logger_log_allocation(buf, size);
    return buf;
}

// Tries set1 first and falls back to set2. On failure it prints the size and the reason, then
// rethrows, so the caller still has to handle the error.
vk_buffer ovra_vk_create_buffer_checked(vk_device& device, uint64_t size, VkMemoryPropertyFlags set1,
                                        VkMemoryPropertyFlags set2) {
    try {
        return ovra_vk_create_buffer(device, size, {set1, set2});
    } catch (const vk_error& e) {
        ovra_plat_log_printf("ovra_vulkan: Memory allocation of size %llu failed.\n", (unsigned long long)size);
        ovra_plat_log_printf("ovra_vulkan: %s\n", e.what());
        throw;
    }
}

vk_buffer ovra_vk_create_buffer_device(vk_device& device, uint64_t size) {
    const vk_device_struct& d = *device;
    // The settings are passed by position, so their order must match the fields of the struct that
    // ovra_vk_device_buffer_flag_sets takes. Swapping two of them would still compile and would
    // change which memory the device buffers prefer.
    const auto sets = ovra_vk_device_buffer_flag_sets(
        {d.prefer_host_memory, d.uma, d.host_visible_vidmem, d.disable_host_visible_vidmem, d.allow_sysmem_fallback});
    try {
        return ovra_vk_create_buffer(device, size, sets);
    } catch (const vk_error& e) {
        ovra_plat_log_printf("ovra_vulkan: Device memory allocation of size %llu failed.\n", (unsigned long long)size);
        ovra_plat_log_printf("ovra_vulkan: %s\n", e.what());
        throw;
    }
}

// Gives up the caller's reference and leaves the pointer null. The Vulkan objects go away when the
// last shared reference does, which may be later. The deallocation is logged here and not in the
// destructor, so a buffer dropped by plain reset is not logged.
void ovra_vk_destroy_buffer(vk_buffer& buf) {
    if (!buf) return;
    ovra_vk_memory_logger_log_deallocation(buf);
    buf.reset();
}

// ---- transfers ----

static const VkMemoryPropertyFlags HV = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
// Coherent memory needs no explicit flush or invalidate around host access. The code calls
// neither, so each direct copy through a mapping depends on this bit, and the assertions in the
// transfer functions check it.
static const VkMemoryPropertyFlags HC = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
static const VkMemoryPropertyFlags HVC = HV | HC;
static const VkMemoryPropertyFlags CA = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;

// Grows a staging buffer on demand and does not shrink it. The old buffer is released before the
// new one is made and its bytes are not carried over, so no recorded work or queued memcpy may
// still need it. Any mapped pointer taken earlier is stale after this call.
static void ensure_staging(vk_device& device, vk_buffer& staging, size_t size) {
    if (staging && staging->size >= size) return;
    memory_log("ovra_vk_ensure_sync_staging_buffer(%zu)", size);
    ovra_vk_destroy_buffer(staging);
    // Cached memory is preferred because the same buffer also serves reads back to the host, which
    // are slow from uncached memory. Plain visible and coherent memory is the fallback.
    staging = ovra_vk_create_buffer_checked(device, size, HVC | CA, HVC);
}

void ovra_vk_ensure_sync_staging_buffer(vk_device& device, size_t size) { ensure_staging(device, device->sync_staging, size); }

// With a list, only the two pointers and the length are stored, so both memory ranges must remain
// valid until the list is worked off. Without a list the bytes are copied at once.
static void defer_memcpy(void* dst, const void* src, size_t n, std::vector<vk_memcpy>* list) {
    if (list == nullptr) {
        memcpy(dst, src, n);
    } else {
        list->push_back({dst, src, n});
    }
}

// Regions of a 2-D copy: one when both sides are packed, else one a row.
static std::vector<VkBufferCopy> regions_2d(size_t src_start, size_t src_pitch, size_t dst_start, size_t dst_pitch,
                                            size_t width, size_t height) {
    // With width 4, height 3 and both pitches 4, one region of 12 bytes is enough. If the source
    // pitch is 8 instead, three regions of 4 bytes start at source offsets 0, 8 and 16 and land at
    // 0, 4 and 8. A single wide region would also copy the gaps between rows.
    if (src_pitch == width && dst_pitch == width) return {{src_start, dst_start, width * height}};
    std::vector<VkBufferCopy> r;
    for (size_t i = 0; i < height; i++) r.push_back({src_start + i * src_pitch, dst_start + i * dst_pitch, width});
    return r;
}

static void record_copy(vk_context_struct& ctx, const vk_buffer& src, const vk_buffer& dst,
                        const std::vector<VkBufferCopy>& regions) {
    vkCmdCopyBuffer(ctx.s->buffer->buf, src->handle, dst->handle, (uint32_t)regions.size(), regions.data());
}

// Records a host-to-device copy without submitting it. Pinned source memory is copied from
// directly. Otherwise the device's shared staging buffer is used if sync_staging allows it, and if
// not, the result is false with no copy recorded, so the caller can supply its own staging. Here
// spitch belongs to the host side and dpitch to the device buffer.
bool ovra_vk_buffer_write_2d_async(vk_context_struct& ctx, vk_buffer& dst, size_t offset, const void* src,
                                   size_t spitch, size_t dpitch, size_t width, size_t height, bool sync_staging) {
    vk_buffer pinned;
    size_t pinned_offset = 0;
    // A pinned source is read by the device when the commands run, not now. The caller must
    // therefore leave the source bytes unchanged until that work has finished.
    if (ovra_vk_host_get(dst->device, src, pinned, pinned_offset)) {
        ovra_vk_sync_buffers(nullptr, ctx);
        record_copy(ctx, pinned, dst, regions_2d(pinned_offset, spitch, offset, dpitch, width, height));
        return true;
    }
    if (!sync_staging) return false;
    vk_device& device = dst->device;
    // Rows are packed tightly in staging whatever the source pitch is, so width * height bytes
    // suffice and the staging pitch in the regions is width.
    ensure_staging(device, device->sync_staging, width * height);
    ovra_vk_sync_buffers(nullptr, ctx);
    record_copy(ctx, device->sync_staging, dst, regions_2d(0, width, offset, dpitch, width, height));
    // The mapping is read after ensure_staging, since that call may have replaced the buffer.
    // Recording the copy before the bytes are in staging is fine, because the device reads staging
    // only once the commands are submitted; the queued copies must have run by then.
    uint8_t* staging = (uint8_t*)device->sync_staging->mapped;
    if (spitch == width) {
        defer_memcpy(staging, src, width * height, &ctx.in_memcpys);
    } else {
        for (size_t i = 0; i < height; i++) {
            defer_memcpy(staging + i * width, (const uint8_t*)src + i * spitch, width, &ctx.in_memcpys);
        }
    }
    return true;
}

// A linear write is a single row whose pitches equal its width, so the packed case applies and
// exactly one region and at most one memcpy result.
bool ovra_vk_buffer_write_async(vk_context_struct& ctx, vk_buffer& dst, size_t offset, const void* src, size_t size,
                                bool sync_staging) {
    return ovra_vk_buffer_write_2d_async(ctx, dst, offset, src, size, size, size, 1, sync_staging);
}

// The mirror of the write: it records a device-to-host copy and returns false when the target is
// not pinned and staging is not allowed. The pitches change sides, so spitch now describes the
// device buffer and dpitch the host memory.
bool ovra_vk_buffer_read_2d_async(vk_context_struct& ctx, vk_buffer& src, size_t offset, void* dst, size_t spitch,
                                  size_t dpitch, size_t width, size_t height, bool sync_staging) {
    OVRA_ASSERT(width > 0);
    OVRA_ASSERT(height > 0);
    OVRA_ASSERT(src != nullptr);
    vk_buffer pinned;
    size_t pinned_offset = 0;
    if (ovra_vk_host_get(src->device, dst, pinned, pinned_offset)) {
        ovra_vk_sync_buffers(nullptr, ctx);
        record_copy(ctx, src, pinned, regions_2d(offset, spitch, pinned_offset, dpitch, width, height));
        return true;
    }
    if (!sync_staging) return false;
    vk_device& device = src->device;
    ensure_staging(device, device->sync_staging, width * height);
    ovra_vk_sync_buffers(nullptr, ctx);
    record_copy(ctx, src, device->sync_staging, regions_2d(offset, spitch, 0, width, width, height));
    const uint8_t* staging = (const uint8_t*)device->sync_staging->mapped;
    // The bytes reach staging only when the device has run the copy, so these host copies go to
    // out_memcpys, to be carried out after completion. The target must stay valid until then, even
    // though this function has long returned.
    if (dpitch == width) {
        defer_memcpy(dst, staging, width * height, &ctx.out_memcpys);
    } else {
        for (size_t i = 0; i < height; i++) {
            defer_memcpy((uint8_t*)dst + i * dpitch, staging + i * width, width, &ctx.out_memcpys);
        }
    }
    return true;
}

// Records the bare copy without a call to ovra_vk_sync_buffers, unlike the read and write
// functions above. Ordering against earlier commands in the same context is up to the caller.
void ovra_vk_buffer_copy_async(vk_context_struct& ctx, vk_buffer& dst, size_t dst_offset, vk_buffer& src,
                               size_t src_offset, size_t size) {
    OVRA_ASSERT(src->device == dst->device);
    record_copy(ctx, src, dst, {{src_offset, dst_offset, size}});
}

void ovra_vk_buffer_memset_async(vk_context_struct& ctx, vk_buffer& dst, size_t offset, uint32_t c, size_t size) {
    // On unified memory with a host mapping, the fill is queued as a host memset instead of a
    // device command. This path has no alignment rule, which is why the check comes after it.
    if ((dst->memory_property_flags & HV) && dst->device->uma) {
        ctx.memsets.push_back({(uint8_t*)dst->mapped + offset, c, size});
        return;
    }
    // The fill command takes whole words; callers with other ranges use ovra_vk_buffer_memset.
    if (offset % 4 != 0 || size % 4 != 0) {
        OVRA_ABORT("ovra_vulkan: asynchronous fill of an unaligned range (offset %zu, size %zu)", offset, size);
    }
    vkCmdFillBuffer(ctx.s->buffer->buf, dst->handle, offset, size, c);
}

// Blocking write. A host-visible buffer is written straight through its mapping, without taking
// the device mutex or submitting anything, so the caller must make sure the device is not using
// that range. Other buffers go through a temporary context on the transfer queue.
void ovra_vk_buffer_write_2d(vk_buffer& dst, size_t offset, const void* src, size_t spitch, size_t dpitch,
                             size_t width, size_t height) {
    if (width == 0 || height == 0) return;
    if (dst->memory_property_flags & HV) {
        OVRA_ASSERT(dst->memory_property_flags & vk::MemoryPropertyFlagBits::eHostCoherent);
        uint8_t* mapped = (uint8_t*)dst->mapped + offset;
        if (spitch == width && dpitch == width) {
            memcpy(mapped, src, width * height);
        } else {
            for (size_t i = 0; i < height; i++) memcpy(mapped + i * dpitch, (const uint8_t*)src + i * spitch, width);
        }
        return;
    }
    vk_device device = dst->device;
    // The lock spans staging setup, recording and submission, because the staging buffer is shared
    // by everything on this device. Releasing it earlier would let another thread overwrite the
    // bytes or replace the buffer before the copy has run.
    std::lock_guard<std::recursive_mutex> guard(device->mutex);
    vk_context ctx = ovra_vk_begin_temporary_context(*device, device->transfer_queue->cmd_pool);
    const bool ret = ovra_vk_buffer_write_2d_async(*ctx, dst, offset, src, spitch, dpitch, width, height, true);
    // Passing true for sync_staging leaves no way to a false result: unpinned memory goes through
    // staging, and a failure to allocate that throws.
    OVRA_ASSERT(ret);
    ovra_vk_submit_sync(*device, *ctx);
}

void ovra_vk_buffer_write(vk_buffer& dst, size_t offset, const void* src, size_t size) {
    ovra_vk_buffer_write_2d(dst, offset, src, size, size, size, 1);
}

// Decides whether a read may go through the mapping. It takes unified, host-visible memory that is
// also cached, because reading uncached memory from the CPU is slow; for one vendor id the cached
// bit is not demanded.
static bool direct_read(const vk_buffer& src) {
    return (src->memory_property_flags & HV) && src->device->uma &&
           (src->device->vendor_id == 0x10DE || (src->memory_property_flags & CA));
}

// Makes the device's writes visible to the host before a direct read.
static void record_host_barrier(vk_context_struct& ctx) {
    VkMemoryBarrier mb = {VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(ctx.s->buffer->buf, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0, nullptr, 0, nullptr);
}

// Blocking read. Unlike the write, it takes the device mutex even for direct access, since it must
// first submit a barrier that makes earlier device writes visible. Buffers that are host-visible
// but fail direct_read still go through the transfer queue.
void ovra_vk_buffer_read_2d(vk_buffer& src, size_t offset, void* dst, size_t spitch, size_t dpitch, size_t width,
                            size_t height) {
    if (width == 0 || height == 0) return;
    vk_device device = src->device;
    std::lock_guard<std::recursive_mutex> guard(device->mutex);
    if (direct_read(src)) {
        OVRA_ASSERT(src->memory_property_flags & vk::MemoryPropertyFlagBits::eHostCoherent);
        // The barrier names the compute shader stage, which a pure transfer queue does not
        // support, so it is submitted on the compute queue. The memcpy below may start only after
        // this submission has completed.
        vk_context ctx = ovra_vk_begin_temporary_context(*device, device->compute_queue->cmd_pool);
        record_host_barrier(*ctx);
        ovra_vk_submit_sync(*device, *ctx);
        const uint8_t* mapped = (const uint8_t*)src->mapped + offset;
        if (spitch == width && dpitch == width) {
            memcpy(dst, mapped, width * height);
        } else {
            for (size_t i = 0; i < height; i++) memcpy((uint8_t*)dst + i * dpitch, mapped + i * spitch, width);
        }
        return;
    }
    vk_context ctx = ovra_vk_begin_temporary_context(*device, device->transfer_queue->cmd_pool);
    const bool ret = ovra_vk_buffer_read_2d_async(*ctx, src, offset, dst, spitch, dpitch, width, height, true);
    OVRA_ASSERT(ret);
    ovra_vk_submit_sync(*device, *ctx);
}

void ovra_vk_buffer_read(vk_buffer& src, size_t offset, void* dst, size_t size) {
    ovra_vk_buffer_read_2d(src, offset, dst, size, size, size, 1);
}

// Copies between two buffers on one device with a single command on the transfer queue. Across
// devices it goes by way of host memory, and the read and the write each take and release their
// own device's mutex, so this path does not hold both and two opposite copies cannot deadlock on
// each other.
void ovra_vk_buffer_copy(vk_buffer& dst, size_t dst_offset, vk_buffer& src, size_t src_offset, size_t size) {
    if (size == 0) return;
    if (src->device != dst->device) {
        // The bytes leave the source device into private host memory while
        // its mutex is held; the destination is written with only its own
        // mutex held, and no shared staging buffer is read unguarded.
        std::vector<uint8_t> bytes(size);
        ovra_vk_buffer_read(src, src_offset, bytes.data(), size);
        ovra_vk_buffer_write(dst, dst_offset, bytes.data(), size);
        return;
    }
    vk_device device = src->device;
    std::lock_guard<std::recursive_mutex> guard(device->mutex);
    vk_context ctx = ovra_vk_begin_temporary_context(*device, device->transfer_queue->cmd_pool);
    ovra_vk_buffer_copy_async(*ctx, dst, dst_offset, src, src_offset, size);
    ovra_vk_submit_sync(*device, *ctx);
}

// Fills any byte range, although vkCmdFillBuffer accepts only multiples of four. The range is cut
// into a head up to the next word boundary, a body of whole words filled by the device, and a
// tail; head and tail are at most three bytes each and go out as small writes.
void ovra_vk_buffer_memset(vk_buffer& dst, size_t offset, uint32_t c, size_t size) {
    if (size == 0) return;
    if ((dst->memory_property_flags & HV) && dst->device->uma) {
        // Only the low byte of c is used on this path, so it agrees with the word fill below only
        // when all four bytes of c are equal, as repeat_byte makes them.
        memset((uint8_t*)dst->mapped + offset, (int)(c & 0xff), size);
        return;
    }
    const size_t end = offset + size;
    // For offset 5 and size 10 the end is 15, head_end is 8 and body_end is 12: three bytes, one
    // word, three bytes. For offset 5 and size 2 the end is 7, so min holds head_end at 7 and max
    // lifts body_end from 4 to 7, which leaves only the head.
    const size_t head_end = std::min(end, (offset + 3) & ~(size_t)3);
    const size_t body_end = std::max(head_end, end & ~(size_t)3);
    uint8_t pattern[8];
    memcpy(pattern, &c, 4);
    memcpy(pattern + 4, &c, 4);
    // The pattern is stored twice so that reading can start at offset % 4 and still stay inside
    // the array. With offset 5 the head takes bytes 1 to 3, keeping the word pattern in phase with
    // the body. The tail starts on a word boundary and so begins at byte 0.
    if (head_end > offset) ovra_vk_buffer_write(dst, offset, pattern + offset % 4, head_end - offset);
    if (body_end > head_end) {
        vk_device device = dst->device;
        // The lock covers only the fill. The head and tail writes take the mutex on their own, so
        // the three parts are separate submissions and not one atomic operation.
        std::lock_guard<std::recursive_mutex> guard(device->mutex);
        vk_context ctx = ovra_vk_begin_temporary_context(*device, device->transfer_queue->cmd_pool);
        vkCmdFillBuffer(ctx->s->buffer->buf, dst->handle, head_end, body_end - head_end, c);
        ovra_vk_submit_sync(*device, *ctx);
    }
    if (end > body_end) ovra_vk_buffer_write(dst, body_end, pattern, end - body_end);
}

// Records as many leading requests as fit and returns their number, so the caller can submit and
// go on with the rest. Pinned sources use no staging; others take the next free stretch at
// staging_offset. Only one sync is issued, ahead of the first copy, so requests in a group must
// not rely on each other's order or overlap in their targets.
size_t ovra_vk_record_write_group(vk_context_struct& ctx, vk_buffer_io_request* reqs, size_t count,
                                  const vk_buffer& staging, size_t& staging_offset) {
    ovra_vk_sync_buffers(nullptr, ctx);
    size_t recorded = 0;
    for (; recorded < count; recorded++) {
        vk_buffer_io_request& r = reqs[recorded];
        vk_buffer pinned;
        size_t pinned_offset = 0;
        if (ovra_vk_host_get(r.buffer->device, r.data, pinned, pinned_offset)) {
            record_copy(ctx, pinned, r.buffer, {{pinned_offset, r.offset, r.size}});
        } else if (staging && staging_offset + r.size <= staging->size) {
            record_copy(ctx, staging, r.buffer, {{staging_offset, r.offset, r.size}});
            ctx.in_memcpys.push_back({(uint8_t*)staging->mapped + staging_offset, r.data, r.size});
            staging_offset += r.size;
        } else {
            // Stops at the first request that does not fit instead of looking for a smaller one
            // further on. The return value can then describe a plain prefix of the array, which is
            // what lets the caller advance by adding it.
            break;
        }
    }
    return recorded;
}

// The read counterpart of the write group, with the same prefix rule. Each unpinned request owns
// its own stretch of staging until the out_memcpys have run, so the stretch cannot be reused
// within the group.
size_t ovra_vk_record_read_group(vk_context_struct& ctx, vk_buffer_io_request* reqs, size_t count,
                                 const vk_buffer& staging, size_t& staging_offset) {
    ovra_vk_sync_buffers(nullptr, ctx);
    size_t recorded = 0;
    for (; recorded < count; recorded++) {
        vk_buffer_io_request& r = reqs[recorded];
        vk_buffer pinned;
        size_t pinned_offset = 0;
        if (ovra_vk_host_get(r.buffer->device, r.data, pinned, pinned_offset)) {
            record_copy(ctx, r.buffer, pinned, {{r.offset, pinned_offset, r.size}});
        } else if (staging && staging_offset + r.size <= staging->size) {
            record_copy(ctx, r.buffer, staging, {{r.offset, staging_offset, r.size}});
            ctx.out_memcpys.push_back({r.data, (const uint8_t*)staging->mapped + staging_offset, r.size});
            staging_offset += r.size;
        } else {
            break;
        }
    }
    return recorded;
}

// Staging for a batch: the largest unpinned request, else the unpinned total
// up to the sub-allocation block size.
static size_t batch_staging_size(const vk_device& device, const std::vector<vk_buffer_io_request>& pending) {
    // Taking the largest request as the lower bound ensures that every unpinned request fits into
    // an empty staging buffer, which run_groups needs to make progress. With a block size of 64
    // and requests of 10, 100 and 20 the total is 130, capped to 64, and the result is 100.
    size_t total = 0, largest = 0;
    for (const auto& r : pending) {
        vk_buffer pinned;
        size_t off;
        if (ovra_vk_host_get(device, r.data, pinned, off)) continue;
        total += r.size;
        largest = std::max(largest, r.size);
    }
    return std::max(largest, std::min<size_t>(total, device->suballocation_block_size));
}

// Counts submissions made by the batch paths: one for each group of reads or writes and one for
// each same-device copy batch. Direct host copies and the barrier for direct reads are not
// counted.
std::atomic<uint64_t> ovra_vk_batch_submissions{0};

template <typename Record>
static void run_groups(vk_device& device, std::vector<vk_buffer_io_request>& pending, Record record) {
    // Splits the pending requests into groups, each with its own context and blocking submission.
    // With staging of 100 bytes and unpinned requests of 60, 50 and 30, the first group takes 60
    // because 110 would not fit, and the second takes 50 and 30. The caller must hold the device
    // mutex, since the shared staging buffer is in use throughout.
    const size_t staging_size = batch_staging_size(device, pending);
    // When every request is pinned the size is zero and no staging is made. The shared buffer may
    // then still be null, which is why the record functions test it before use.
    if (staging_size > 0) ensure_staging(device, device->sync_staging, staging_size);
    size_t done = 0;
    while (done < pending.size()) {
        vk_context ctx = ovra_vk_begin_temporary_context(*device, device->transfer_queue->cmd_pool);
        // Each group starts again at the front of staging. That is allowed only because the
        // previous group was submitted synchronously, so its bytes are no longer needed.
        size_t staging_offset = 0;
        const size_t recorded = record(*ctx, pending.data() + done, pending.size() - done, device->sync_staging,
                                       staging_offset);
        // A group that recorded nothing would leave done unchanged and repeat this loop forever.
        OVRA_ASSERT(recorded > 0);
        ovra_vk_submit_sync(*device, *ctx);
        ovra_vk_batch_submissions++;
        done += recorded;
    }
}

// Host-visible targets are written at once inside the loop, and the rest are collected and
// submitted together. Direct writes therefore happen before the staged ones whatever their place
// in the list, so requests should not overlap.
void ovra_vk_buffer_write_batch(std::vector<vk_buffer_io_request>& reqs) {
    std::vector<vk_buffer_io_request> pending;
    for (auto& r : reqs) {
        if (r.size == 0) continue;
        if (r.buffer->memory_property_flags & HV) {
            OVRA_ASSERT(r.buffer->memory_property_flags & vk::MemoryPropertyFlagBits::eHostCoherent);
            memcpy((uint8_t*)r.buffer->mapped + r.offset, r.data, r.size);
            continue;
        }
        // One context, one staging buffer and one mutex serve the whole pending list, so all its
        // buffers must belong to the same device. Requests already written through their mapping
        // are not held to this.
        OVRA_ASSERT(pending.empty() || r.buffer->device == pending[0].buffer->device);
        pending.push_back(r);
    }
    if (pending.empty()) return;
    vk_device device = pending[0].buffer->device;
    std::lock_guard<std::recursive_mutex> guard(device->mutex);
    run_groups(device, pending, ovra_vk_record_write_group);
}

// Sorts the requests into those readable through a mapping and those needing a device copy.
// Nothing is copied while sorting, because the direct reads must wait for the barrier, and one
// barrier submission then serves them all.
void ovra_vk_buffer_read_batch(std::vector<vk_buffer_io_request>& reqs) {
    std::vector<vk_buffer_io_request> direct, pending;
    for (auto& r : reqs) {
        if (r.size == 0) continue;
        // Compares each buffer with the first one collected in either list, because both lists are
        // later handled under the mutex of one device.
        OVRA_ASSERT((direct.empty() && pending.empty()) ||
                    r.buffer->device == (direct.empty() ? pending[0] : direct[0]).buffer->device);
        if (direct_read(r.buffer)) {
            OVRA_ASSERT(r.buffer->memory_property_flags & vk::MemoryPropertyFlagBits::eHostCoherent);
            direct.push_back(r);
        } else {
            pending.push_back(r);
        }
    }
    if (direct.empty() && pending.empty()) return;
    vk_device device = (direct.empty() ? pending[0] : direct[0]).buffer->device;
    std::lock_guard<std::recursive_mutex> guard(device->mutex);
    if (!direct.empty()) {
        vk_context ctx = ovra_vk_begin_temporary_context(*device, device->compute_queue->cmd_pool);
        record_host_barrier(*ctx);
        ovra_vk_submit_sync(*device, *ctx);
        for (auto& r : direct) memcpy(r.data, (const uint8_t*)r.buffer->mapped + r.offset, r.size);
    }
    if (!pending.empty()) run_groups(device, pending, ovra_vk_record_read_group);
}

// Copies within one device are recorded into one context and submitted once. Copies between
// devices run immediately during the scan and block, so they come before the batched ones whatever
// the order of the list.
void ovra_vk_buffer_copy_batch(std::vector<vk_buffer_copy_request>& reqs) {
    std::vector<vk_buffer_copy_request*> same_device;
    for (auto& r : reqs) {
        if (r.size == 0) continue;
        if (r.src->device != r.dst->device) {
            ovra_vk_buffer_copy(r.dst, r.dst_offset, r.src, r.src_offset, r.size);
            continue;
        }
        OVRA_ASSERT(same_device.empty() || r.dst->device == same_device[0]->dst->device);
        // Keeps pointers into reqs, which stay valid because the vector is not resized in this
        // function.
        same_device.push_back(&r);
    }
    if (same_device.empty()) return;
    vk_device device = same_device[0]->dst->device;
    std::lock_guard<std::recursive_mutex> guard(device->mutex);
    vk_context ctx = ovra_vk_begin_temporary_context(*device, device->transfer_queue->cmd_pool);
    // One sync precedes all the copies and none stands between them, so a request must not read
    // what another request of the same batch writes.
    ovra_vk_sync_buffers(nullptr, *ctx);
    for (auto* r : same_device) {
        OVRA_ASSERT(r->src->device == r->dst->device);
        record_copy(*ctx, r->src, r->dst, {{r->src_offset, r->dst_offset, r->size}});
    }
    ovra_vk_submit_sync(*device, *ctx);
    ovra_vk_batch_submissions++;
}

// ---- device buffer type ----

static const char* ovra_backend_vk_buffer_type_get_name(ovra_backend_buffer_type_t buft) {
    return static_cast<ovra_backend_vk_buffer_type_context*>(buft->context)->name.c_str();
}

bool ovra_backend_buft_is_vk(ovra_backend_buffer_type_t buft) {
    // A buffer type counts as Vulkan when its name slot is this file's function, whose address is
    // unique. The test covers the device types of all Vulkan devices alike, but not the pinned
    // host type, which has its own name function.
    return buft != nullptr && buft->iface.get_name == ovra_backend_vk_buffer_type_get_name;
}

static bool buffer_is_vk(ovra_backend_buffer_t buffer) { return buffer != nullptr && ovra_backend_buft_is_vk(buffer->buft); }

// A view is resolved through its source tensor's buffer, so the helpers that go through here work
// for views as well as for plain tensors. The result can be null if the tensor has no buffer yet.
static ovra_backend_buffer_t ovra_backend_vk_tensor_buffer(const ovra_tensor* t) {
    return t->view_src ? t->view_src->buffer : t->buffer;
}

size_t vk_tensor_offset(const ovra_tensor* tensor) {
    const void* data = tensor->view_src ? tensor->view_src->data : tensor->data;
    // Tensor addresses in device buffers are not real pointers but OVRA_VK_BUFFER_BASE plus a byte
    // offset. Subtracting the base gives the place in the VkBuffer. A view whose source lies at
    // base + 256 and whose view_offs is 64 gives 320. Using the result for a tensor in host memory
    // would be meaningless.
    return (uintptr_t)data - OVRA_VK_BUFFER_BASE + (tensor->view_src ? tensor->view_offs : 0);
}

// The cast is unchecked, so the tensor must be known to live in a Vulkan device buffer. Callers
// test with buffer_is_vk, or know it from the slot they were called through.
static vk_buffer& tensor_vk_buffer(const ovra_tensor* t) {
    return static_cast<ovra_backend_vk_buffer_context*>(ovra_backend_vk_tensor_buffer(t)->context)->buffer;
}

static ovra_backend_buffer_t ovra_backend_vk_buffer_type_alloc_buffer(ovra_backend_buffer_type_t buft, size_t size) {
    memory_log("ovra_backend_vk_buffer_type_alloc_buffer(%zu)", size);
    auto* bctx = static_cast<ovra_backend_vk_buffer_type_context*>(buft->context);
    vk_buffer buf;
    try {
        // An exception must not leave the slot, because the caller of the interface expects null
        // on failure. On success the new context holds the reference that keeps the device memory
        // alive until the free slot runs.
        buf = ovra_vk_create_buffer_device(bctx->device, size);
    } catch (const std::exception&) {
        return nullptr;  // the two lines are already on standard error
    }
    auto* ctx = new ovra_backend_vk_buffer_context{bctx->device, buf, bctx->name};
    return ovra_backend_buffer_init(buft, ovra_backend_vk_buffer_interface, ctx, size);
}

static size_t ovra_backend_vk_buffer_type_get_alignment(ovra_backend_buffer_type_t buft) {
    // Tensors are bound to shaders as storage buffers, and Vulkan demands that such a binding
    // starts at a multiple of this device limit.
    return static_cast<ovra_backend_vk_buffer_type_context*>(buft->context)
        ->device->properties.limits.minStorageBufferOffsetAlignment;
}

static size_t ovra_backend_vk_buffer_type_get_max_size(ovra_backend_buffer_type_t buft) {
    return static_cast<ovra_backend_vk_buffer_type_context*>(buft->context)->device->suballocation_block_size;
}

static size_t ovra_backend_vk_buffer_type_get_alloc_size(ovra_backend_buffer_type_t buft, const ovra_tensor* tensor) {
    OVRA_UNUSED(buft);
    // Shaders read block types as whole 32-bit words; a ragged end would be
    // out of range, which robust access reads as zero.
    if (ovra_is_quantized(tensor->type)) return (ovra_nbytes(tensor) + 3) / 4 * 4;
    return ovra_nbytes(tensor);
}

// The slots are filled by position and the names are only comments, so the order must follow the
// declaration of the interface struct. The same holds for the buffer interface further down.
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
    // Nearly all transfer functions report failure by throwing vk_error, which must not escape
    // through the interface's function pointers. These slots have no way to return an error, so
    // the process stops instead of going on with missing data.
    try {
        f();
    } catch (const std::exception& e) {
        OVRA_ABORT("ovra_vulkan: %s", e.what());
    }
}

static vk_buffer& ctx_buffer(ovra_backend_buffer_t buffer) {
    return static_cast<ovra_backend_vk_buffer_context*>(buffer->context)->buffer;
}

// Drops the context's reference explicitly before deleting it, so that the deallocation reaches
// the memory logger; deleting the context alone would bypass ovra_vk_destroy_buffer.
static void ovra_backend_vk_buffer_free_buffer(ovra_backend_buffer_t buffer) {
    memory_log("ovra_backend_vk_buffer_free_buffer()");
    auto* ctx = static_cast<ovra_backend_vk_buffer_context*>(buffer->context);
    ovra_vk_destroy_buffer(ctx->buffer);
    delete ctx;
}

// Returns a made-up base that is the same for every device buffer. It serves only for computing
// offsets and must not be dereferenced, even if the memory happens to be mapped.
static void* ovra_backend_vk_buffer_get_base(ovra_backend_buffer_t buffer) {
    OVRA_UNUSED(buffer);
    return (void*)OVRA_VK_BUFFER_BASE;
}

static enum ovra_status ovra_backend_vk_buffer_init_tensor(ovra_backend_buffer_t buffer, ovra_tensor* tensor) {
    // A view's offset is applied to the buffer of its source, so both must come from the same
    // buffer type.
    if (tensor->view_src != nullptr) OVRA_ASSERT(tensor->view_src->buffer->buft == buffer->buft);
    return OVRA_EXIT_SUCCESS;
}

// Spreads one byte over a word, for example 0xAB to 0xABABABAB. With equal bytes, the byte memset
// and the word fill give the same result at any offset.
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
        // The write takes the source pitch first, and the source is host data here, so stride_data
        // precedes stride_tensor. The read slot below passes them the other way round because its
        // source is the device buffer.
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

// Called for a destination in a Vulkan buffer. Returning false means the source lies elsewhere and
// nothing was copied, so the caller can take another route. An empty source counts as done before
// its buffer is looked at.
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

// The batch may span several buffers, so each request takes its buffer from its own tensor and the
// buffer argument is ignored. Offsets are given relative to the tensor and turned into offsets
// within the VkBuffer here.
static void ovra_backend_vk_buffer_set_tensors(ovra_backend_buffer_t buffer, ovra_tensor** tensors, const void** data,
                                               size_t* offsets, size_t* sizes, size_t n) {
    OVRA_UNUSED(buffer);
    check_batch(tensors, n);
    std::vector<vk_buffer_io_request> reqs;
    for (size_t i = 0; i < n; i++) {
        // The cast drops const because one request type serves both directions. The write path
        // uses this pointer only as the source of copies.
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
    // All pairs are checked before the first copy, so a false result means that no tensor has been
    // touched and the caller can safely do the whole batch another way.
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

ovra_backend_buffer_type_t ovra_backend_vk_host_buffer_type();

// Recognises the pinned host type by comparing addresses, which works because
// ovra_backend_vk_host_buffer_type returns the same static object each time. The null test on host
// stops a missing type from matching a buffer whose type is null.
static bool is_host_tensor_buffer(ovra_backend_buffer_t buf) {
    ovra_backend_buffer_type_t host = ovra_backend_vk_host_buffer_type();
    return buf != nullptr && host != nullptr && buf->buft == host;
}

static void check_async_tensor(ovra_backend_t backend, const ovra_tensor* tensor) {
    ovra_backend_buffer_t buf = ovra_backend_vk_tensor_buffer(tensor);
    auto* ctx = ovra_vk_backend_context(backend);
    // The async slots accept just two kinds of buffer: this backend's own device type and the
    // pinned host type. The copies below rely on this, since any tensor that is not in pinned
    // memory is cast to a Vulkan buffer without a further test.
    OVRA_ASSERT((buf->buft == ovra_backend_vk_get_default_buffer_type(backend) || is_host_tensor_buffer(buf)) &&
                "unsupported buffer type");
    OVRA_UNUSED(ctx);
}

// Pinned source data only gets a recorded copy, and the function returns while the work is
// outstanding. Other source data is staged and followed by a full synchronize, so the call then
// blocks. In the first case the caller must leave data untouched until it has synchronized.
void ovra_backend_vk_set_tensor_2d_async(ovra_backend_t backend, ovra_tensor* tensor, const void* data, size_t offset,
                                         size_t size, size_t n_copies, size_t stride_tensor, size_t stride_data) {
    check_async_tensor(backend, tensor);
    if (size == 0 || n_copies == 0) return;
    auto* ctx = ovra_vk_backend_context(backend);
    slot([&] {
        if (is_host_tensor_buffer(ovra_backend_vk_tensor_buffer(tensor))) {
            // A pinned CPU buffer: the bytes are copied on the host.
            for (size_t i = 0; i < n_copies; i++) {
                memcpy((uint8_t*)tensor->data + offset + i * stride_tensor, (const uint8_t*)data + i * stride_data, size);
            }
            return;
        }
        vk_context sub = ctx->device->async_use_transfer_queue ? ovra_vk_get_transfer_ctx(ctx) : ovra_vk_get_compute_ctx(ctx);
        vk_buffer& buf = tensor_vk_buffer(tensor);
        const size_t toff = vk_tensor_offset(tensor) + offset;
        if (ovra_vk_buffer_write_2d_async(*sub, buf, toff, data, stride_data, stride_tensor, size, n_copies, false)) return;
        // The fallback uses the backend context's own staging buffer, not the device's, so it does
        // not compete with the blocking transfers, which guard theirs with the device mutex.
        ensure_staging(ctx->device, ctx->sync_staging, size * n_copies);
        ovra_vk_sync_buffers(nullptr, *sub);
        record_copy(*sub, ctx->sync_staging, buf, regions_2d(0, size, toff, stride_tensor, size, n_copies));
        uint8_t* staging = (uint8_t*)ctx->sync_staging->mapped;
        if (size == stride_data) {
            sub->in_memcpys.push_back({staging, data, size * n_copies});
        } else {
            for (size_t i = 0; i < n_copies; i++) {
                sub->in_memcpys.push_back({staging + i * size, (const uint8_t*)data + i * stride_data, size});
            }
        }
        // Waiting here means the staging buffer is free again for the next call and that data may
        // be reused by the caller on return. Without it, a second call could overwrite or replace
        // staging while the first copy is still pending.
        ovra_vk_synchronize(ctx);
    });
}

void ovra_backend_vk_set_tensor_async(ovra_backend_t backend, ovra_tensor* tensor, const void* data, size_t offset,
                                      size_t size) {
    ovra_backend_vk_set_tensor_2d_async(backend, tensor, data, offset, size, 1, size, size);
}

// Reads into pinned memory are only recorded, and the bytes are there after the next synchronize.
// For other targets the staged copy is completed before returning, because the host copies out of
// staging need the finished device work.
void ovra_backend_vk_get_tensor_2d_async(ovra_backend_t backend, const ovra_tensor* tensor, void* data, size_t offset,
                                         size_t size, size_t n_copies, size_t stride_tensor, size_t stride_data) {
    check_async_tensor(backend, tensor);
    if (size == 0 || n_copies == 0) return;
    auto* ctx = ovra_vk_backend_context(backend);
    slot([&] {
        if (is_host_tensor_buffer(ovra_backend_vk_tensor_buffer(tensor))) {
            // Earlier work may still write the pinned buffer: wait first.
            ovra_vk_synchronize(ctx);
            for (size_t i = 0; i < n_copies; i++) {
                memcpy((uint8_t*)data + i * stride_data, (const uint8_t*)tensor->data + offset + i * stride_tensor, size);
            }
            return;
        }
        // Reads always use the compute context, even when writes go to the transfer queue, so they
        // are recorded along with the compute commands that came before them.
        vk_context sub = ovra_vk_get_compute_ctx(ctx);
        vk_buffer& buf = tensor_vk_buffer(tensor);
        const size_t toff = vk_tensor_offset(tensor) + offset;
        if (ovra_vk_buffer_read_2d_async(*sub, buf, toff, data, stride_tensor, stride_data, size, n_copies, false)) return;
        ensure_staging(ctx->device, ctx->sync_staging, size * n_copies);
        ovra_vk_sync_buffers(nullptr, *sub);
        record_copy(*sub, buf, ctx->sync_staging, regions_2d(toff, stride_tensor, 0, size, size, n_copies));
        const uint8_t* staging = (const uint8_t*)ctx->sync_staging->mapped;
        if (size == stride_data) {
            sub->out_memcpys.push_back({data, staging, size * n_copies});
        } else {
            for (size_t i = 0; i < n_copies; i++) {
                sub->out_memcpys.push_back({(uint8_t*)data + i * stride_data, staging + i * size, size});
            }
        }
        ovra_vk_synchronize(ctx);
    });
}

void ovra_backend_vk_get_tensor_async(ovra_backend_t backend, const ovra_tensor* tensor, void* data, size_t offset,
                                      size_t size) {
    ovra_backend_vk_get_tensor_2d_async(backend, tensor, data, offset, size, 1, size, size);
}

// Idle means that no context is being recorded, nothing waits for submission and no early fence is
// outstanding. With a separate transfer queue, the compute side must also have waited for the
// newest semaphore value; if the value stands at 7 and only 6 has been waited for, an upload is
// still open.
static bool backend_idle(ovra_backend_vk_context* ctx) {
    return ctx->compute_ctx.expired() && ctx->transfer_ctx.expired() && !ctx->submit_pending &&
           !ctx->almost_ready_fence_pending &&
           (!ctx->device->async_use_transfer_queue || ctx->transfer_semaphore_waited == ctx->transfer_semaphore.value);
}

// Tries to copy between backends without blocking. It handles Vulkan buffers on the same device
// and pinned host sources; a false result tells the caller that nothing was copied and a general
// path is needed. The returns inside the lambda leave only the lambda, and result keeps its false
// unless a copy was arranged.
bool ovra_backend_vk_cpy_tensor_async(ovra_backend_t backend_src, ovra_backend_t backend_dst, const ovra_tensor* src,
                                      ovra_tensor* dst) {
    auto* ctx = ovra_vk_backend_context(backend_dst);
    if (ovra_nbytes(src) == 0) return true;
    ovra_backend_buffer_t dbuf = ovra_backend_vk_tensor_buffer(dst), sbuf = ovra_backend_vk_tensor_buffer(src);
    if (dbuf->buft != &ctx->device->buffer_type) return false;
    bool result = false;
    slot([&] {
        if (buffer_is_vk(sbuf)) {
            // One command buffer cannot copy between two devices, so this case is declined.
            if (tensor_vk_buffer(src)->device != tensor_vk_buffer(dst)->device) return;
            vk_context sub = ovra_vk_get_compute_ctx(ctx);
            ovra_vk_buffer_copy_async(*sub, tensor_vk_buffer(dst), vk_tensor_offset(dst), tensor_vk_buffer(src),
                                      vk_tensor_offset(src), ovra_nbytes(src));
            result = true;
            return;
        }
        if (sbuf == nullptr || !ovra_backend_buffer_is_host(sbuf)) return;
        vk_buffer pinned;
        size_t off;
        if (!ovra_vk_host_get(ctx->device, src->data, pinned, off)) return;
        vk_buffer& dvk = tensor_vk_buffer(dst);
        // A direct host write skips the queue, so it is correct only if the source is not still
        // being produced. That is taken as given when both backends are the same or the source
        // backend has no synchronize slot.
        const bool same_or_sync_free = backend_src == backend_dst || backend_src->iface.synchronize == nullptr;
        // Small copies of up to 0x20000 bytes (131072) go straight through the mapping and avoid a
        // submission. This overtakes anything queued, so the destination backend must be idle, and
        // the memory must be both visible and coherent.
        if (same_or_sync_free && backend_idle(ctx) && (dvk->memory_property_flags & HVC) == HVC &&
            ovra_nbytes(src) <= 0x20000) {
            ovra_vk_buffer_write(dvk, vk_tensor_offset(dst), src->data, ovra_nbytes(src));
            result = true;
            return;
        }
        vk_context sub = ctx->device->async_use_transfer_queue ? ovra_vk_get_transfer_ctx(ctx) : ovra_vk_get_compute_ctx(ctx);
        result = ovra_vk_buffer_write_async(*sub, dvk, vk_tensor_offset(dst), src->data, ovra_nbytes(src), false);
    });
    return result;
}

// ---- pinned host memory ----

namespace {

// One block of pinned host memory with one Vulkan buffer per device, indexed by the device's idx.
// An empty slot means the block has not been made available to that device.
struct vk_pinned_allocation {
    void* ptr;
    size_t size;
    vk_buffer buffers[OVRA_VK_MAX_DEVICES];
    // Decides who frees ptr. When true, the block came from the aligned allocator and must go back
    // there; when false, ptr is the mapping of buffers[0] and disappears with that buffer.
    bool aligned_alloc;  // import mode: plain host memory to return to the allocator
};

struct vk_pinned_registry {
    // Guards entries and the buffer slots inside them. The mutex is not recursive, so code that
    // runs under it must not call ovra_vk_host_get or another function that takes it.
    std::mutex lock;
    std::vector<vk_pinned_allocation> entries;
};

vk_pinned_registry& pinned_registry() {
    static vk_pinned_registry* r = new vk_pinned_registry;  // outlives static destructors that free buffers
    return *r;
}

}  // namespace

// Wraps existing host memory in a buffer without copying. Both address and size must be multiples
// of the device's import alignment: with 4096, a block at 0x2000 of 8192 bytes qualifies, one of
// 5000 bytes does not. Null means the import is not possible and the caller needs another route.
// The memory stays the caller's and must outlive the buffer.
vk_buffer ovra_vk_buffer_from_host_ptr(vk_device& device, void* ptr, size_t size) {
    const uint64_t align = device->min_imported_host_pointer_alignment;
    if (!device->external_memory_host || align == 0 || (uintptr_t)ptr % align != 0 || size % align != 0) return nullptr;
    try {
        return ovra_vk_create_buffer(device, size,
                                     {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT |
                                      VK_MEMORY_PROPERTY_HOST_CACHED_BIT},
                                     ptr);
    } catch (const vk_error& e) {
        OVRA_LOG_WARN("ovra_vulkan: Failed ovra_vk_create_buffer (%s)\n", e.what());
        return nullptr;
    }
}

// Allocates host memory that devices can copy from and to directly, in one of two ways. With
// import support, plain aligned memory is registered and each device imports it on first use.
// Otherwise device 0 allocates a mapped buffer, and only that device can use the block as pinned.
// Failure returns null and does not throw.
void* ovra_vk_host_malloc(size_t size) {
    memory_log("ovra_vk_host_malloc(%zu)", size);
    try {
        ovra_vk_instance_init();
    } catch (const std::exception&) {
        return nullptr;
    }
    // Without a device there is no memory to pin.
    if (vk_instance.device_indices.empty()) return nullptr;
    if (vk_instance.multi_device_host_import) {
        const size_t align = std::max<size_t>(32, vk_instance.host_import_alignment);
        // The size is rounded up because an import requires a whole number of alignment units:
        // 5000 bytes at 4096 become 8192. The rounded size is what gets registered, so later
        // imports pass the size test.
        const size_t rounded = (size + align - 1) / align * align;
        void* ptr = ovra_plat_aligned_alloc_at(rounded, align);
        if (ptr == nullptr) return nullptr;
        std::lock_guard<std::mutex> lock(pinned_registry().lock);
        // The buffer slots start empty. No device work happens here; ovra_vk_host_get fills a slot
        // the first time a device needs the block.
        pinned_registry().entries.push_back({ptr, rounded, {}, true});
        return ptr;
    }
    vk_buffer buf;
    try {
        vk_device dev = ovra_vk_get_device(0);
        buf = ovra_vk_create_buffer(dev, size,
                                    {HVC | VK_MEMORY_PROPERTY_HOST_CACHED_BIT, HVC});
    } catch (const std::exception&) {
        return nullptr;
    }
    // The mapped address is what this function hands out, so a buffer without one is useless here.
    // This also catches size zero, where the record comes back without flags or mapping; returning
    // drops it again.
    if (!(buf->memory_property_flags & HV) || buf->mapped == nullptr) {
        ovra_plat_log_printf("WARNING: failed to allocate %.2f MB of pinned memory\n", size / 1024.0 / 1024.0);
        return nullptr;
    }
    void* ptr = buf->mapped;
    std::lock_guard<std::mutex> lock(pinned_registry().lock);
    vk_pinned_allocation a{ptr, size, {}, false};
    a.buffers[0] = buf;
    pinned_registry().entries.push_back(std::move(a));
    return ptr;
}

// Accepts any address inside a block, not just its start, so a base that was moved up for
// alignment still finds its entry. Null is ignored and an unknown address only gives a warning.
void ovra_vk_host_free(void* ptr) {
    if (ptr == nullptr) return;
    memory_log("ovra_vk_host_free(%p)", ptr);
    vk_pinned_allocation found{};
    {
        std::lock_guard<std::mutex> lock(pinned_registry().lock);
        auto& entries = pinned_registry().entries;
        auto it = std::find_if(entries.begin(), entries.end(), [&](const vk_pinned_allocation& a) {
            return (uint8_t*)a.ptr <= (uint8_t*)ptr && (uint8_t*)ptr < (uint8_t*)a.ptr + a.size;
        });
        if (it == entries.end()) {
            ovra_plat_log_printf("WARNING: failed to free pinned memory: memory not in map\n");
            return;
        }
        // The entry is moved out and erased under the lock, while the Vulkan objects are destroyed
        // after it is released. Other threads thus cannot find the block any more and need not
        // wait for the driver.
        found = std::move(*it);
        entries.erase(it);
    }
    // The buffers go first, since in import mode they still refer to the host pages that the next
    // line returns to the allocator.
    for (auto& b : found.buffers) ovra_vk_destroy_buffer(b);
    if (found.aligned_alloc) ovra_plat_aligned_free(found.ptr);
}

// Finds the pinned block holding ptr and gives this device's buffer for it plus the offset within
// the block. On false, buf is null and offset is 0, and callers use staging. Only the start
// address is looked up, so the caller must keep the transfer within the block.
bool ovra_vk_host_get(const vk_device& device, const void* ptr, vk_buffer& buf, size_t& offset) {
    buf = nullptr;
    offset = 0;
    if (ptr == nullptr) return false;
    std::lock_guard<std::mutex> lock(pinned_registry().lock);
    for (auto& a : pinned_registry().entries) {
        // The end is exclusive: a block at 0x1000 with size 0x100 contains 0x10ff but not 0x1100,
        // which may be the start of a neighbouring block.
        if (!((const uint8_t*)a.ptr <= (const uint8_t*)ptr && (const uint8_t*)ptr < (const uint8_t*)a.ptr + a.size)) continue;
        const size_t idx = device->idx;
        OVRA_ASSERT(idx < OVRA_VK_MAX_DEVICES);
        if (!a.buffers[idx]) {
            // Without import, a block belongs to the device that allocated it and other devices
            // cannot reach it, so they are sent to staging.
            if (!vk_instance.multi_device_host_import || !vk_instance.device_supports_host_import[idx]) return false;
            if (vk_instance.import_failure_mask & (1u << idx)) return false;
            OVRA_ASSERT(device->external_memory_host);
            vk_device dev = device;
            // The import happens lazily and under the registry lock, so two threads cannot import
            // the same block twice for one device. The buffer stays in the slot, and later lookups
            // find it at once.
            a.buffers[idx] = ovra_vk_buffer_from_host_ptr(dev, a.ptr, a.size);
            if (!a.buffers[idx]) {
                // One failed import sets the device's bit, so that further blocks are not tried
                // and the warning is not repeated for each transfer. Blocks already imported on
                // that device go on working, because the mask is read only for empty slots.
                vk_instance.import_failure_mask |= 1u << idx;
                OVRA_LOG_WARN("ovra_vulkan: %s: host memory import failed, using staging\n", device->name.c_str());
                return false;
            }
        }
        buf = a.buffers[idx];
        offset = (const uint8_t*)ptr - (const uint8_t*)a.ptr;
        return true;
    }
    return false;
}

// ---- host buffer type ----

static const char* ovra_backend_vk_host_buffer_type_get_name(ovra_backend_buffer_type_t buft) {
    OVRA_UNUSED(buft);
    return "Vulkan_Host";
}

static void ovra_backend_vk_host_buffer_free_buffer(ovra_backend_buffer_t buffer) {
    memory_log("ovra_backend_vk_host_buffer_free_buffer()");
    // The base address is a real pointer for this type, and ovra_vk_host_free finds the block from
    // any address within it.
    ovra_vk_host_free(ovra_backend_buffer_get_base(buffer));
}

static ovra_backend_buffer_t ovra_backend_vk_host_buffer_type_alloc_buffer(ovra_backend_buffer_type_t buft,
                                                                           size_t size) {
    memory_log("ovra_backend_vk_host_buffer_type_alloc_buffer(%zu)", size);
    void* ptr = ovra_vk_host_malloc(size + 32);
    if (ptr == nullptr) {
        OVRA_LOG_WARN("ovra_vulkan: Failed to allocate pinned memory\n");
        // When pinning fails, an ordinary CPU buffer takes its place and is not relabelled as
        // pinned. Transfers still work, but ovra_vk_host_get will not find the memory and they go
        // through staging.
        return ovra_backend_buft_alloc_buffer(ovra_backend_cpu_buffer_type(), size + 32);
    }
    ovra_backend_buffer_t buffer = ovra_backend_cpu_buffer_from_ptr(ptr, size + 32);
    // The CPU wrapper supplies all the operations, since the memory is ordinary to the host. Only
    // the type and the free slot are replaced: the type so that is_host_tensor_buffer recognises
    // it, the free slot so that the block returns to the pinned registry.
    buffer->buft = buft;
    buffer->iface.free_buffer = ovra_backend_vk_host_buffer_free_buffer;
    return buffer;
}

static size_t ovra_backend_vk_host_buffer_type_get_alignment(ovra_backend_buffer_type_t buft) {
    OVRA_UNUSED(buft);
    // Device 0 supplies the limits for the shared host type, as it is also the device that
    // allocates the memory when import is not used.
    return ovra_vk_get_device(0)->properties.limits.minMemoryMapAlignment;
}

static size_t ovra_backend_vk_host_buffer_type_get_max_size(ovra_backend_buffer_type_t buft) {
    OVRA_UNUSED(buft);
    return ovra_vk_get_device(0)->suballocation_block_size;
}

// The "Vulkan_Host" buffer type, or null on an instance without devices.
ovra_backend_buffer_type_t ovra_backend_vk_host_buffer_type() {
    try {
        // These checks run on every call and come before the static object is built. A failure
        // therefore returns null without fixing an incomplete type in place, and a later call can
        // still succeed.
        ovra_vk_instance_init();
        if (vk_instance.device_indices.empty()) return nullptr;
        ovra_vk_get_device(0);
    } catch (const std::exception& e) {
        OVRA_LOG_ERROR("ovra_vulkan: %s\n", e.what());
        return nullptr;
    }
    // The initialiser runs once, even with concurrent first calls, so the returned address is
    // stable and can be compared to identify the type.
    static ovra_backend_buffer_type buft = [] {
        ovra_backend_buffer_type_t cpu = ovra_backend_cpu_buffer_type();
        ovra_backend_buffer_type t = {};
        t.iface.get_name = ovra_backend_vk_host_buffer_type_get_name;
        t.iface.alloc_buffer = ovra_backend_vk_host_buffer_type_alloc_buffer;
        t.iface.get_alignment = ovra_backend_vk_host_buffer_type_get_alignment;
        t.iface.get_max_size = ovra_backend_vk_host_buffer_type_get_max_size;
        // The size and host slots are borrowed from the CPU type, so tensors take the same space
        // as in CPU buffers and other code may use their data pointers directly.
        t.iface.get_alloc_size = cpu->iface.get_alloc_size;
        t.iface.is_host = cpu->iface.is_host;
        t.device = ovra_backend_reg_dev_get(ovra_backend_vk_reg(), 0);
        return t;
    }();
    return &buft;
}

// Makes a device buffer over the caller's host memory, or returns null when the import fails. The
// result behaves like any device buffer: its tensors are addressed from OVRA_VK_BUFFER_BASE, not
// from ptr. Freeing it leaves the host memory to the caller, who must keep it alive until then.
ovra_backend_buffer_t ovra_backend_vk_device_buffer_from_host_ptr(vk_device& device, void* ptr, size_t size) {
    vk_buffer buf = ovra_vk_buffer_from_host_ptr(device, ptr, size);
    if (!buf) return nullptr;
    auto* ctx = new ovra_backend_vk_buffer_context{device, buf, device->name};
    return ovra_backend_buffer_init(&device->buffer_type, ovra_backend_vk_buffer_interface, ctx, size);
}
