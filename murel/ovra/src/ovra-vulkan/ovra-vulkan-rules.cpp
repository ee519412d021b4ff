// The choice rules of the Vulkan backend as plain functions over the facts
// that Vulkan reports: device choice, queue families, memory types, device
// classes, cooperative-matrix modes and the start-up tables. The device code
// calls them with the answers of the Vulkan calls; the tests with made-up ones.
#include "ovra-vulkan-impl.h"
#include "ovra-platform.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

// Turns facts about a Vulkan device into choices, handed back as structs, index lists or small
// numbers. Most functions depend on their arguments alone; the switches also read the environment,
// and one query calls the driver. Device selection comes before the cut to the supported number of
// devices. The architecture class is an input to both the cooperative-matrix gate and the subgroup
// size table, so changing how a device is classified also changes those results.
const char* vk_error::vk_result_name(VkResult r) {
    switch (r) {
        case VK_SUCCESS: return "Success";
        case VK_NOT_READY: return "NotReady";
        case VK_TIMEOUT: return "Timeout";
        case VK_INCOMPLETE: return "Incomplete";
        case VK_ERROR_OUT_OF_HOST_MEMORY: return "ErrorOutOfHostMemory";
        case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "ErrorOutOfDeviceMemory";
        case VK_ERROR_INITIALIZATION_FAILED: return "ErrorInitializationFailed";
        case VK_ERROR_DEVICE_LOST: return "ErrorDeviceLost";
        case VK_ERROR_MEMORY_MAP_FAILED: return "ErrorMemoryMapFailed";
        case VK_ERROR_LAYER_NOT_PRESENT: return "ErrorLayerNotPresent";
        case VK_ERROR_EXTENSION_NOT_PRESENT: return "ErrorExtensionNotPresent";
        case VK_ERROR_FEATURE_NOT_PRESENT: return "ErrorFeatureNotPresent";
        case VK_ERROR_INCOMPATIBLE_DRIVER: return "ErrorIncompatibleDriver";
        case VK_ERROR_TOO_MANY_OBJECTS: return "ErrorTooManyObjects";
        case VK_ERROR_FORMAT_NOT_SUPPORTED: return "ErrorFormatNotSupported";
        case VK_ERROR_FRAGMENTED_POOL: return "ErrorFragmentedPool";
        case VK_ERROR_OUT_OF_POOL_MEMORY: return "ErrorOutOfPoolMemory";
        case VK_ERROR_INVALID_EXTERNAL_HANDLE: return "ErrorInvalidExternalHandle";
        case VK_ERROR_UNKNOWN: return "ErrorUnknown";
        default: return "ErrorUnknown";
    }
}

// Throws on any code but VK_SUCCESS, and that includes the non-negative ones such as VK_INCOMPLETE
// and VK_TIMEOUT. A call for which those are normal answers has to test its result itself, as the
// flexible modes query does.
void ovra_vk_check(VkResult r, const char* call) {
    if (r != VK_SUCCESS) throw vk_error(r, call);
}

// ---- switches ----

bool ovra_vk_env_set(const char* name) { return getenv(name) != nullptr; }

// A number switch takes decimal digits only, from `min` up to `max`: a sign,
// blanks or trailing text would otherwise be read as some other number.
static uint64_t env_number(const char* name, uint64_t def, uint64_t min, uint64_t max) {
    const char* v = getenv(name);
    // The default is returned as it is, without a check against min and max.
    if (v == nullptr) return def;
    const std::string shown = std::string(name) + "=\"" + v + "\"";
    if (*v == '\0') throw std::runtime_error(shown + ": empty, not a number");
    uint64_t x = 0;
    for (const char* p = v; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') throw std::runtime_error(shown + ": not a whole number");
        const uint64_t digit = (uint64_t)(*p - '0');
        // Tested before the multiplication, so x cannot wrap around. With a maximum of 4294967295
        // and x at 429496729, a next digit of 5 is accepted and a 6 throws.
        if (x > (max - digit) / 10) throw std::runtime_error(shown + ": above " + std::to_string(max));
        x = x * 10 + digit;
    }
    // The lower limit can only be judged once all digits are read, as a prefix of a valid number
    // may be too small.
    if (x < min) throw std::runtime_error(shown + ": below " + std::to_string(min));
    return x;
}

uint64_t ovra_vk_env_u64(const char* name, uint64_t def, uint64_t min) {
    return env_number(name, def, min, UINT64_MAX);
}

// The upper limit passed here makes the narrowing cast lossless.
uint32_t ovra_vk_env_u32(const char* name, uint32_t def) { return (uint32_t)env_number(name, def, 0, UINT32_MAX); }

// ---- device choice ----

bool ovra_vk_is_same_physical_device(const vk_physical_device_desc& a, const vk_physical_device_desc& b) {
    // MoltenVK reports the same identifiers for distinct GPUs.
    if (a.driver_id == VK_DRIVER_ID_MOLTENVK && b.driver_id == VK_DRIVER_ID_MOLTENVK) return false;
    // Equal UUIDs settle it. The LUID is a second chance for two drivers that describe one GPU
    // differently, and it counts only when both sides report a valid one.
    if (memcmp(a.uuid, b.uuid, VK_UUID_SIZE) == 0) return true;
    return a.luid_valid && b.luid_valid && memcmp(a.luid, b.luid, VK_LUID_SIZE) == 0;
}

// A lower number is a better driver. Dozen is answered before the vendor tables with 100, so it
// loses to each listed driver but still beats an unlisted one, which gets the largest int.
static int driver_priority(uint32_t vendor_id, uint32_t driver_id) {
    static const std::map<uint32_t, std::map<uint32_t, int>> by_vendor = {
        {0x1002, {{VK_DRIVER_ID_MESA_RADV, 1}, {VK_DRIVER_ID_AMD_OPEN_SOURCE, 2}, {VK_DRIVER_ID_AMD_PROPRIETARY, 3}}},
        {0x10DE, {{VK_DRIVER_ID_NVIDIA_PROPRIETARY, 1}, {24 /* Mesa NVK */, 2}}},
        {0x5143, {{VK_DRIVER_ID_QUALCOMM_PROPRIETARY, 1}, {VK_DRIVER_ID_MESA_TURNIP, 2}}},
        {0x8086, {{VK_DRIVER_ID_INTEL_OPEN_SOURCE_MESA, 1}, {VK_DRIVER_ID_INTEL_PROPRIETARY_WINDOWS, 2}}},
    };
    if (driver_id == VK_DRIVER_ID_MESA_DOZEN) return 100;
    auto v = by_vendor.find(vendor_id);
    if (v != by_vendor.end()) {
        auto d = v->second.find(driver_id);
        if (d != v->second.end()) return d->second;
    }
    return 2147483647;
}

void ovra_vk_choose_devices(const std::vector<vk_physical_device_desc>& devices, const char* visible,
                            std::vector<size_t>& indices) {
    // An explicit list is taken in the order given, with no filter on type, features or
    // duplicates. An index beyond the devices throws instead of being skipped.
    if (visible != nullptr) {
        std::string list(visible);
        std::replace(list.begin(), list.end(), ',', ' ');
        std::stringstream ss(list);
        size_t index;
        while (ss >> index) {
            if (index >= devices.size()) {
                ovra_plat_log_printf("ovra_vulkan: Invalid device index %zu in OVRA_VK_VISIBLE_DEVICES.\n", index);
                throw std::runtime_error("Invalid Vulkan device index");
            }
            indices.push_back(index);
        }
        return;
    }
    if (devices.empty()) {
        OVRA_LOG_INFO("ovra_vulkan: No devices found.\n");
        return;
    }
    for (size_t i = 0; i < devices.size(); i++) {
        const vk_physical_device_desc& d = devices[i];
        // Automatic choice takes integrated and discrete GPUs with 16-bit storage, and keeps one
        // entry for each physical GPU.
        if (d.type != VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU && d.type != VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU) continue;
        if (!d.storage_16bit) continue;
        auto match = std::find_if(indices.begin(), indices.end(),
                                  [&](size_t k) { return ovra_vk_is_same_physical_device(devices[k], d); });
        if (match == indices.end()) {
            indices.push_back(i);
            continue;
        }
        const size_t k = *match;
        const vk_physical_device_desc& kept = devices[k];
        // Both priorities are looked up under the same vendor, so they can be compared. A RADV
        // entry (1) replaces a proprietary AMD one (3); on a tie the device seen first stays.
        if (driver_priority(kept.vendor_id, d.driver_id) < driver_priority(kept.vendor_id, kept.driver_id)) {
            // The replacement goes to the end of the list, so the order can differ from that of
            // the devices. The kept reference points into devices, not into indices, and is
            // unaffected by the erase.
            indices.erase(std::remove(indices.begin(), indices.end(), k), indices.end());
            indices.push_back(i);
        }
    }
    // Reached when no device passed the filters above. The first one that is not a CPU is taken,
    // for instance a virtual GPU, and the filters are not applied again.
    if (indices.empty()) {
        for (size_t i = 0; i < devices.size(); i++) {
            if (devices[i].type != VK_PHYSICAL_DEVICE_TYPE_CPU) {
                indices.push_back(i);
                break;
            }
        }
    }
    if (indices.empty()) OVRA_LOG_INFO("ovra_vulkan: No devices found.\n");
}

void ovra_vk_cap_device_list(std::vector<size_t>& indices) {
    if (indices.size() <= OVRA_VK_MAX_DEVICES) return;
    std::string dropped;
    // The entries are written into the message before the resize, which removes them.
    for (size_t i = OVRA_VK_MAX_DEVICES; i < indices.size(); i++) {
        dropped += (dropped.empty() ? "" : ", ") + std::to_string(indices[i]);
    }
    OVRA_LOG_WARN("ovra_vulkan: at most %d devices are used; dropped the entries %s of OVRA_VK_VISIBLE_DEVICES\n",
                  OVRA_VK_MAX_DEVICES, dropped.c_str());
    indices.resize(OVRA_VK_MAX_DEVICES);
}

void ovra_vk_memory_totals(const VkPhysicalDeviceMemoryProperties& props, const VkDeviceSize* heap_budget,
                           const VkDeviceSize* heap_usage, bool integrated, uint64_t* free, uint64_t* total) {
    *free = 0;
    *total = 0;
    for (uint32_t h = 0; h < props.memoryHeapCount; h++) {
        const VkMemoryHeap& heap = props.memoryHeaps[h];
        // On an integrated device each heap counts; otherwise only device-local heaps add to the
        // totals.
        if (!integrated && !(heap.flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)) continue;
        *total += heap.size;
        if (heap_budget != nullptr && h < VK_MAX_MEMORY_HEAPS) {
            // A budget larger than the heap is cut to the heap's size. With a heap of 8, a budget
            // of 10 and a usage of 3, 5 are free; a usage above the limit adds nothing rather than
            // wrapping below zero. heap_usage must be given whenever heap_budget is.
            const uint64_t avail = std::min<uint64_t>(heap.size, heap_budget[h]);
            if (avail > heap_usage[h]) *free += avail - heap_usage[h];
        } else {
            *free += heap.size;
        }
    }
}

// ---- queue families ----

uint32_t ovra_vk_find_queue_family_index(const std::vector<vk_queue_family_desc>& families, VkQueueFlags required,
                                         VkQueueFlags avoided, uint32_t other_index, uint32_t min_queues) {
    // Four passes give up one wish at a time: first the avoided flags, then a family other than
    // other_index, then the number of queues. Say family 0 has graphics and compute and family 1
    // only compute. A search for compute without graphics returns 1, but if 1 is already
    // other_index, the second pass returns 0.
    const uint32_t n = (uint32_t)families.size();
    auto room = [&](uint32_t i) { return families[i].count >= min_queues; };
    // UINT32_MAX stands for no other family, and then each family differs.
    auto differs = [&](uint32_t i) { return other_index == UINT32_MAX || i != other_index; };
    // One matching bit is enough when several required flags are passed.
    auto has = [&](uint32_t i) { return (families[i].flags & required) != 0; };
    for (uint32_t i = 0; i < n; i++) {
        if (room(i) && differs(i) && has(i) && !(families[i].flags & avoided)) return i;
    }
    for (uint32_t i = 0; i < n; i++) {
        if (room(i) && differs(i) && has(i)) return i;
    }
    for (uint32_t i = 0; i < n; i++) {
        if (room(i) && has(i)) return i;
    }
    for (uint32_t i = 0; i < n; i++) {
        if (has(i)) return i;
    }
    // With no matching family the caller gets back what it passed in, which is UINT32_MAX if there
    // was no other family. That value must not be used as an index.
    return other_index;
}

// ---- memory ----

std::vector<uint32_t> ovra_vk_find_memory_types(const VkPhysicalDeviceMemoryProperties& props,
                                                const VkMemoryRequirements& req, VkMemoryPropertyFlags set) {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < props.memoryTypeCount; i++) {
        const VkMemoryType& t = props.memoryTypes[i];
        // A type qualifies if the resource allows it, it has all the wanted flags, and its heap
        // could hold the request. The comparison uses the heap's full size, not what is free, so
        // an allocation can still fail. An empty result means that nothing fits.
        if ((req.memoryTypeBits & (1u << i)) && (t.propertyFlags & set) == set &&
            props.memoryHeaps[t.heapIndex].size >= req.size) {
            out.push_back(i);
        }
    }
    return out;
}

// The sets run from the most to the least wanted. Without prefer_host_memory or uma, plain host
// memory is listed only if allow_sysmem_fallback is set, so a full device then fails to allocate
// instead of moving to system memory. The host preference is tested first and overrides the rest.
std::vector<VkMemoryPropertyFlags> ovra_vk_device_buffer_flag_sets(const vk_memory_placement& p) {
    const VkMemoryPropertyFlags DL = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    const VkMemoryPropertyFlags HVC = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    if (p.prefer_host_memory) return {HVC, DL};
    if (p.uma) return {DL | HVC, DL, HVC};
    if (p.host_visible_vidmem && !p.disable_host_visible_vidmem) {
        if (p.allow_sysmem_fallback) return {DL | HVC, DL, HVC};
        return {DL | HVC, DL};
    }
    if (p.allow_sysmem_fallback) return {DL, HVC};
    return {DL};
}

bool ovra_vk_has_host_visible_vidmem(const VkPhysicalDeviceMemoryProperties& props) {
    const VkMemoryPropertyFlags all = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                      VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    // The heap of the first device-local type is taken as the main video memory. A type with all
    // three flags in another heap does not count, so a device that exposes only a separate small
    // window to the host gets false.
    uint32_t heap = UINT32_MAX;
    for (uint32_t i = 0; i < props.memoryTypeCount; i++) {
        if (props.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) {
            heap = props.memoryTypes[i].heapIndex;
            break;
        }
    }
    if (heap == UINT32_MAX) return false;
    for (uint32_t i = 0; i < props.memoryTypeCount; i++) {
        if (props.memoryTypes[i].heapIndex == heap && (props.memoryTypes[i].propertyFlags & all) == all) return true;
    }
    return false;
}

// ---- device classes ----

vk_device_architecture ovra_vk_classify_architecture(const vk_architecture_facts& f) {
    switch (f.vendor_id) {
        case 0x1002:
            // Tested before the subgroup limits, as without size control there is no choice of
            // size to examine.
            if (!f.subgroup_size_control) return AMD_WAVE64;
            if (!f.amd_shader_core_properties) return OTHER;
            if (f.max_subgroup == 64 && f.min_subgroup == 64) return AMD_WAVE64;
            if (f.max_subgroup == 64 && f.min_subgroup == 32) {
                // The order of these tests matters: a device with both float8 and an accelerated
                // mixed dot product is classed by float8, and 20 wavefronts per SIMD wins over
                // both.
                if (f.wavefronts_per_simd == 20) return AMD_WAVE32_20WPS;
                if (f.float8) return AMD_WAVE32_FP8;
                if (f.integer_dot_product_ext && f.dot_mixed_accelerated) return AMD_WAVE32_DOT;
                return AMD_WAVE32;
            }
            return OTHER;
        case 0x8086:
            if (!f.subgroup_size_control || !f.integer_dot_product_ext) return OTHER;
            // A minimum of 16 is enough alone, while a minimum of 8 also needs the accelerated
            // signed dot product.
            if (f.min_subgroup == 16) return INTEL_SIMD16;
            if (f.min_subgroup == 8 && f.dot_signed_accelerated) return INTEL_SIMD8;
            return OTHER;
        case 0x10DE:
            // Lack of cooperative matrices is its own class. With them, the warp count decides,
            // and it can be read only if the builtins properties are present.
            if (!f.coopmat) return NVIDIA_NO_COOPMAT;
            if (!f.nv_sm_builtins) return OTHER;
            return f.warps_per_sm == 32 ? NVIDIA_COOPMAT : OTHER;
        case 0x5143: return f.coopmat && f.qcom_coopmat_conversion ? QUALCOMM_COOPMAT : OTHER;
        default: return OTHER;
    }
}

uint32_t ovra_vk_intel_shader_core_count(uint32_t device_id) {
    static const std::map<uint32_t, uint32_t> cores = {
        {0x5690, 32}, {0x5691, 28}, {0x5692, 16}, {0x5693, 8},  {0x5697, 12}, {0x56b1, 8},  {0x56a0, 32},
        {0x56a1, 28}, {0x56a2, 24}, {0x56a5, 8},  {0x56a6, 6},  {0x56b3, 16}, {0xb080, 12}, {0xe20b, 20},
        {0xe20c, 18}, {0xe211, 20}, {0xe212, 16}, {0xe222, 20}, {0xe223, 32},
    };
    auto it = cores.find(device_id);
    // Zero means that the id is not in the table, so callers must treat it as unknown and not as a
    // count.
    return it == cores.end() ? 0 : it->second;
}

bool ovra_vk_coopmat_vendor_allows(uint32_t vendor_id, uint32_t driver_id, vk_device_architecture arch, bool uma) {
    switch (vendor_id) {
        case 0x1002:
            // The architecture test applies to these two drivers only; another driver for the same
            // vendor, such as RADV, is allowed on each class.
            if (driver_id == VK_DRIVER_ID_AMD_PROPRIETARY || driver_id == VK_DRIVER_ID_AMD_OPEN_SOURCE) {
                return arch == AMD_WAVE32_DOT || arch == AMD_WAVE32_FP8;
            }
            return true;
        case 0x5143: return arch == QUALCOMM_COOPMAT;
        case 0x8086:
            // The SIMD8 class is accepted only with unified memory and the proprietary Windows
            // driver.
            return arch == INTEL_SIMD16 ||
                   (arch == INTEL_SIMD8 && uma && driver_id == VK_DRIVER_ID_INTEL_PROPRIETARY_WINDOWS);
        default: return true;
    }
}

#if OVRA_VK_HDR_KHR_COOPMAT
#if OVRA_VK_HDR_BFLOAT16
static constexpr VkComponentTypeKHR component_bf16 = VK_COMPONENT_TYPE_BFLOAT16_KHR;
#else
// Headers without brain floats never probe them: no mode has this type.
static constexpr VkComponentTypeKHR component_bf16 = VK_COMPONENT_TYPE_MAX_ENUM_KHR;
#endif

vk_coopmat_analysis ovra_vk_analyse_coopmat_modes(const std::vector<vk_coopmat_mode>& modes, bool bfloat16) {
    vk_coopmat_analysis r;
    bool recorded = false;
    // The first mode that reaches this fixes the shape for the whole analysis, and later modes
    // count only if they match it. If 8x16x16 with f32 accumulation comes first, a 16x16x16 mode
    // with f16 accumulation does not set acc_f16, though it still sets the separate 16-cube flag.
    // The order in which the driver lists its modes therefore matters.
    auto record_or_equal = [&](const vk_coopmat_mode& m) {
        if (!recorded) {
            r.m = m.m;
            r.n = m.n;
            r.k = m.k;
            recorded = true;
            return true;
        }
        return r.m == m.m && r.n == m.n && r.k == m.k;
    };
    for (const vk_coopmat_mode& m : modes) {
        if (m.scope != VK_SCOPE_SUBGROUP_KHR) continue;
        const bool is16 = m.m == 16 && m.n == 16 && m.k == 16;
        if (m.a == VK_COMPONENT_TYPE_FLOAT16_KHR && m.b == VK_COMPONENT_TYPE_FLOAT16_KHR) {
            if (m.c == VK_COMPONENT_TYPE_FLOAT32_KHR && m.result == VK_COMPONENT_TYPE_FLOAT32_KHR) {
                if (record_or_equal(m)) r.acc_f32 = true;
                if (is16) r.f16_acc_f32_16 = true;
                // Gathered even for shapes that differ from the recorded one, so a caller can see
                // the alternatives.
                r.f16_acc_f32_shapes.push_back({m.m, m.n, m.k});
            } else if (m.c == VK_COMPONENT_TYPE_FLOAT16_KHR && m.result == VK_COMPONENT_TYPE_FLOAT16_KHR) {
                if (record_or_equal(m)) r.acc_f16 = true;
                if (is16) r.f16_acc_f16_16 = true;
            }
        } else if (m.a == VK_COMPONENT_TYPE_SINT8_KHR && m.b == VK_COMPONENT_TYPE_SINT8_KHR &&
                   m.c == VK_COMPONENT_TYPE_SINT32_KHR && m.result == VK_COMPONENT_TYPE_SINT32_KHR) {
            // Integer modes keep a shape of their own, again the first one found, independent of
            // the float shape.
            if (!r.int_support) {
                r.int_support = true;
                r.int_m = m.m;
                r.int_n = m.n;
                r.int_k = m.k;
            }
        } else if (bfloat16 && m.a == component_bf16 && m.b == component_bf16) {
            if (m.c == VK_COMPONENT_TYPE_FLOAT32_KHR && m.result == VK_COMPONENT_TYPE_FLOAT32_KHR) {
                if (record_or_equal(m)) r.bf16 = true;
            } else if (m.c == component_bf16 && m.result == component_bf16 && is16) {
                r.bf16_acc_bf16_16 = true;
            }
        }
    }
    // f32 accumulation must exist at the recorded shape. If an f16 mode of another shape came
    // first, the result is not usable even though f32 accumulation was listed.
    r.usable = recorded && r.acc_f32;
    return r;
}
#endif

#if OVRA_VK_HDR_CM2

// Collects which accumulator types work at workgroups of 128 and 256 invocations, then demands the
// full set. No modes at all, as after a failed query, yields no support.
vk_coopmat2_analysis ovra_vk_analyse_coopmat2_modes(const std::vector<vk_coopmat2_mode>& modes, bool bfloat16,
                                                    const vk_coopmat2_limits& limits) {
    bool f16_128 = false, f32_128 = false, f16_256 = false, f32_256 = false, bf16_128 = false, bf16_256 = false;
    bool bf16_fa = false;
    const auto F16 = VK_COMPONENT_TYPE_FLOAT16_KHR, F32 = VK_COMPONENT_TYPE_FLOAT32_KHR,
               BF16 = component_bf16;
    for (const vk_coopmat2_mode& m : modes) {
        if (m.saturating || m.scope != VK_SCOPE_WORKGROUP_KHR) continue;
        // These are granularities, so smaller values are easier to meet. The group of 256 allows
        // an N of up to 32 where the group of 128 stops at 16.
        const bool fits128 = m.invocations == 128 && m.m <= 32 && m.n <= 16 && m.k <= 16;
        const bool fits256 = m.invocations == 256 && m.m <= 32 && m.n <= 32 && m.k <= 16;
        if (m.a == F16 && m.b == F16) {
            const bool acc16 = m.c == F16 && m.result == F16, acc32 = m.c == F32 && m.result == F32;
            if (fits128 && acc16) f16_128 = true;
            if (fits128 && acc32) f32_128 = true;
            if (fits256 && acc16) f16_256 = true;
            if (fits256 && acc32) f32_256 = true;
        } else if (bfloat16 && m.a == BF16 && m.b == BF16 && m.c == F32 && m.result == F32) {
            if (fits128) {
                bf16_128 = true;
                // Stricter than the limit above, since the fixed sizes must be whole multiples: an
                // M of 24 is below 32 but does not divide it. The zero tests come first because a
                // modulo by zero is undefined.
                if (m.m && m.n && m.k && 32 % m.m == 0 && 16 % m.n == 0 && 16 % m.k == 0) bf16_fa = true;
            }
            if (fits256) bf16_256 = true;
        }
    }
    // The sum is taken in 64 bits, so that a large reserved size cannot wrap and pass the test.
    bf16_fa = bf16_fa && limits.workgroup_scope_max_size >= 128 && limits.max_invocations >= 128 &&
              limits.max_size_x >= 128 && (uint64_t)limits.reserved_shared_memory + 40160 <= limits.max_shared_memory;
    vk_coopmat2_analysis r;
    // f16 sources need both accumulators at both sizes. bf16 is reported only on top of that,
    // while bf16_fa below is judged on its own and can be true without coopmat2.
    if (f16_128 && f32_128 && f16_256 && f32_256 && limits.max_dimension >= 512) {
        r.coopmat2 = true;
        r.bf16 = bf16_128 && bf16_256;
    }
    r.bf16_fa = bf16_fa;
    return r;
}

std::vector<vk_coopmat2_mode> ovra_vk_coopmat2_flexible_modes(VkInstance instance, VkPhysicalDevice pd) {
    std::vector<vk_coopmat2_mode> modes;
    auto list = (PFN_vkGetPhysicalDeviceCooperativeMatrixFlexibleDimensionsPropertiesNV)vkGetInstanceProcAddr(
        instance, "vkGetPhysicalDeviceCooperativeMatrixFlexibleDimensionsPropertiesNV");
    // A null pointer means that the entry point is not available. The empty list returned is read
    // as no support, not as an error.
    if (list == nullptr) return modes;
    uint32_t n = 0;
    if (list(pd, &n, nullptr) != VK_SUCCESS || n == 0) return modes;
    std::vector<VkCooperativeMatrixFlexibleDimensionsPropertiesNV> props(
        n, {VK_STRUCTURE_TYPE_COOPERATIVE_MATRIX_FLEXIBLE_DIMENSIONS_PROPERTIES_NV});
    // The second call may write fewer entries than the first one announced, and n then holds the
    // new count. VK_INCOMPLETE still delivers valid entries, so those are used, and the loop also
    // stays within the array.
    const VkResult r = list(pd, &n, props.data());
    if (r != VK_SUCCESS && r != VK_INCOMPLETE) return modes;
    for (uint32_t i = 0; i < n && i < props.size(); i++) {
        const VkCooperativeMatrixFlexibleDimensionsPropertiesNV& p = props[i];
        modes.push_back({p.MGranularity, p.NGranularity, p.KGranularity, p.AType, p.BType, p.CType, p.ResultType,
                         p.workgroupInvocations, p.saturatingAccumulation == VK_TRUE, p.scope});
    }
    return modes;
}
#endif

vk_coopmat_probe ovra_vk_coopmat_probe(bool has_khr, bool has_coopmat2, bool has_decode_vector) {
    vk_coopmat_probe p;
    // The switches work by being set at all, so a value of 0 disables just as 1 does.
    p.khr = has_khr && !ovra_vk_env_set("OVRA_VK_DISABLE_COOPMAT");
    p.coopmat2 = has_coopmat2 && !ovra_vk_env_set("OVRA_VK_DISABLE_COOPMAT2");
    // Built on the result above, so switching coopmat2 off takes the vector decode with it. The
    // KHR path is unaffected.
    p.decode_vector = p.coopmat2 && has_decode_vector && !ovra_vk_env_set("OVRA_VK_DISABLE_COOPMAT2_DECODE_VECTOR");
    return p;
}

vk_summary_fields ovra_vk_summary_fields(const vk_summary_answers& a) {
    vk_summary_fields f;
    f.fp16 = !a.fp16 ? "0" : a.mixed_float_dot ? "dot2" : "1";
    f.fp4 = a.ocp_types && a.float8 && !a.disable_ocp_fp4;
    // coopmat2 takes precedence over KHR when a device has both, and the vector decode shows only
    // as a variant of coopmat2.
    f.matrix_cores = a.coopmat2_all ? (a.decode_vector ? "NV_coopmat2v" : "NV_coopmat2")
                     : a.khr_coopmat ? "KHR_coopmat"
                                     : "none";
    return f;
}

vk_newer_feature_fields ovra_vk_newer_feature_fields(const vk_newer_feature_answers& a, bool disable_ocp_fp4) {
    vk_newer_feature_fields f;
    f.internally_synchronized_queues = a.sync_queues;
    // Needs buffer device addresses as well, so this can be false on a device whose summary names
    // coopmat2.
    f.coopmat2_query = a.coopmat2_all && a.buffer_device_address;
    f.decode_vector = a.decode_vector;
    // The same condition as in the summary; the two must stay alike, or the log would disagree
    // with the features enabled.
    f.ocp_fp4 = a.ocp_types && a.float8 && !disable_ocp_fp4;
    f.mixed_float_dot = a.mixed_float_dot;
    f.shader_64b_indexing = a.indexing_64b;
    return f;
}

// ---- start-up tables ----

namespace {
// Constant data, so that nothing is allocated for the tables at load.
struct subgroup_size {
    const char* name;
    uint32_t size;
};
struct subgroup_override {
    vk_device_architecture arch;
    const subgroup_size* sizes;  // in name order
    size_t n_sizes;
    uint32_t default_size;
};
// Keep the entries in name order, because the lookup settles equal lengths in favour of the
// earlier one.
constexpr subgroup_size rdna_20wps_sizes[] = {
    {"argmax", 64},          {"im2col", 64},          {"mul_mat_vec", 64}, {"mul_mat_vec_f16", 32},
    {"mul_mat_vec_f32_f16", 32}, {"soft_max", 64},
};
constexpr subgroup_size rdna_sizes[] = {{"im2col", 64}, {"soft_max", 64}};
constexpr subgroup_override subgroup_overrides[] = {
    {AMD_WAVE32_20WPS, rdna_20wps_sizes, sizeof(rdna_20wps_sizes) / sizeof(rdna_20wps_sizes[0]), 32},
    {AMD_WAVE32, rdna_sizes, sizeof(rdna_sizes) / sizeof(rdna_sizes[0]), 32},
};
}  // namespace

// The size of the longest listed name that the pipeline's name holds (the
// first in name order among equals; the name itself when listed).
uint32_t ovra_vk_get_subgroup_size(const std::string& name, vk_device_architecture arch) {
    for (const subgroup_override& o : subgroup_overrides) {
        if (o.arch != arch) continue;
        const subgroup_size* best = nullptr;
        for (const subgroup_size* kv = o.sizes; kv != o.sizes + o.n_sizes; kv++) {
            if (name.find(kv->name) == std::string::npos) continue;
            // Only a strictly longer name replaces the best one. With the 20-wavefront table,
            // mul_mat_vec_f16_f32 contains mul_mat_vec (64) and mul_mat_vec_f16 (32) and gets 32,
            // while mul_mat_vec_q4_0 contains only the first and gets 64.
            if (best == nullptr || strlen(kv->name) > strlen(best->name)) best = kv;
        }
        return best ? best->size : o.default_size;
    }
    // Zero says that this architecture has no table, which is different from the default size of a
    // listed one.
    return 0;
}

// One is not counted as a power of two here. For 64, 64 & 63 is 0; for 48, 48 & 47 is 32.
bool is_pow2(uint32_t n) { return n >= 2 && (n & (n - 1)) == 0; }

size_t ovra_vk_shader_type_size(enum ovra_type type) {
    // f32 reports the size of four floats instead of one, so this must not replace ovra_type_size
    // in stride calculations.
    return type == OVRA_TYPE_F32 ? 16 : ovra_type_size(type);
}

bool ovra_vk_driver_version_in_range(uint32_t version, uint32_t min_major, uint32_t min_minor, uint32_t max_major,
                                     uint32_t max_minor) {
    // The low 14 bits are the minor number and the rest the major: 1656924 is 101.2140. The lower
    // bound is inclusive and the upper one exclusive, so adjoining ranges do not overlap.
    const uint32_t major = version >> 14, minor = version & 0x3fff;
    const bool above_min = major > min_major || (major == min_major && minor >= min_minor);
    const bool below_max = major < max_major || (major == max_major && minor < max_minor);
    return above_min && below_max;
}

bool ovra_vk_amd_driver_version_ok(uint32_t driver_version) {
    const uint32_t major = driver_version >> 22;
    // The low 22 bits hold minor and patch together, so 2.0.415 fails, 2.0.416 passes, and 2.1.0
    // passes too because its low part is 4096.
    return major > 2 || (major == 2 && (driver_version & 0x3fffff) >= 416);
}

// Starts with all six switches on, and a vendor listed below replaces the whole set. Unlisted
// vendors keep the start values.
vk_tile_seed ovra_vk_tile_seed(uint32_t vendor_id, uint32_t driver_id, uint32_t driver_version, bool coopmat,
                               bool coopmat_bf16, enum ovra_type type) {
    vk_tile_seed s = {true, true, true, true, true, true};
    switch (vendor_id) {
        case 0x1002:
            // The driver version matters only for the proprietary driver; with the others,
            // cooperative matrix support alone decides the first switch.
            s = {coopmat && (driver_id != VK_DRIVER_ID_AMD_PROPRIETARY || ovra_vk_amd_driver_version_ok(driver_version)),
                 true, true, false, true, true};
            break;
        case 0x106B: s = {false, true, false, false, true, false}; break;
        case 0x144D: s = {false, true, true, false, true, true}; break;
        case 0x5143: s = {false, true, !coopmat, false, true, !coopmat}; break;
        case 0x8086: {
            // For bf16 the general support is not enough, as the bf16 modes must be there as well.
            // The result sets the first and the fourth switch alike.
            const bool large = type == OVRA_TYPE_BF16 ? coopmat && coopmat_bf16 : coopmat;
            s = {large, true, true, large, true, true};
            break;
        }
        default: break;
    }
    // Placed after the switch so that it overrides whatever the vendor chose.
    if (driver_id == 26) s = {false, true, false, false, true, false};
    return s;
}
