// The Vulkan backend's choice rules over made-up device descriptions.
#include "ovra-vulkan/ovra-vulkan-impl.h"
#include "ovra-vulkan/vk-mul-mat.h"

#include <gtest/gtest.h>

#include <functional>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Only the first byte of the UUID is set and the remaining members keep the defaults of the
// struct, so two descriptions given the same uuid argument stand for one GPU reported by two
// drivers. The LUID is left unset here; tests that need it add it to the result.
vk_physical_device_desc gpu(VkPhysicalDeviceType type, uint32_t vendor, uint32_t driver, uint8_t uuid,
                            bool storage16 = true) {
    vk_physical_device_desc d;
    d.type = type;
    d.vendor_id = vendor;
    d.driver_id = driver;
    d.uuid[0] = uuid;
    d.storage_16bit = storage16;
    return d;
}

const auto DGPU = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
const auto IGPU = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
const auto CPU = VK_PHYSICAL_DEVICE_TYPE_CPU;
const auto VGPU = VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU;

// Returns the output parameter as a value so that a table row can compare it directly. A null
// visible means that no list was given and the automatic choice runs; an empty string is a list
// with nothing in it and selects nothing. The results are indices into devs, in the order chosen.
std::vector<size_t> choose(const std::vector<vk_physical_device_desc>& devs, const char* visible) {
    std::vector<size_t> out;
    ovra_vk_choose_devices(devs, visible, out);
    return out;
}

TEST(VkDeviceChoice, Table) {
    // amd_prop and radv share UUID byte 7, so the choice has to treat them as one GPU with two
    // drivers and keep one of them. The MoltenVK pair below also shares a byte, 3, to show that
    // this rule does not apply to that driver.
    const auto amd_prop = gpu(DGPU, 0x1002, VK_DRIVER_ID_AMD_PROPRIETARY, 7);
    const auto radv = gpu(DGPU, 0x1002, VK_DRIVER_ID_MESA_RADV, 7);
    const auto other = gpu(IGPU, 0x8086, VK_DRIVER_ID_INTEL_OPEN_SOURCE_MESA, 9);
    const auto molten_a = gpu(DGPU, 0x106B, VK_DRIVER_ID_MOLTENVK, 3);
    const auto molten_b = gpu(DGPU, 0x106B, VK_DRIVER_ID_MOLTENVK, 3);
    const auto cpu = gpu(CPU, 0x10005, VK_DRIVER_ID_MESA_LLVMPIPE, 1);
    const auto virt = gpu(VGPU, 0x1af4, 0, 2);
    // The one description here without 16-bit storage. It is still picked when the other device is
    // a CPU, so the missing feature lowers its standing but does not exclude it.
    const auto no16 = gpu(DGPU, 0x10DE, VK_DRIVER_ID_NVIDIA_PROPRIETARY, 4, false);
    // Traced for {amd_prop, other, radv} with no list: index 0 is taken, index 1 is another GPU
    // and is added, then index 2 has the UUID of index 0 and a preferred driver, so 0 goes out and
    // 2 is appended, giving {1, 2}. With the two AMD drivers in the opposite order the second one
    // loses and the result is {0}.
    struct row {
        const char* what;
        std::vector<vk_physical_device_desc> devs;
        const char* visible;
        // Indices into devs, and their order counts because the vectors are compared element by
        // element. An explicit list may repeat an index, as "0,0" does, and the repeat is kept.
        std::vector<size_t> want;
    } rows[] = {
        {"1,0 reorders", {radv, other}, "1,0", {1, 0}},
        {"0,0 twice", {radv, other}, "0,0", {0, 0}},
        {"reading stops at x", {radv, other}, "0,x,1", {0}},
        {"empty list", {radv, other}, "", {}},
        {"two drivers: RADV kept, moved to the end", {amd_prop, other, radv}, nullptr, {1, 2}},
        {"two drivers: the worse one later is dropped", {radv, amd_prop}, nullptr, {0}},
        {"MoltenVK devices never merged", {molten_a, molten_b}, nullptr, {0, 1}},
        {"CPU only", {cpu}, nullptr, {}},
        {"virtual GPU only", {cpu, virt}, nullptr, {1}},
        {"fallback to a GPU without 16-bit storage", {cpu, no16}, nullptr, {1}},
        {"no devices", {}, nullptr, {}},
    };
    for (const auto& r : rows) EXPECT_EQ(choose(r.devs, r.visible), r.want) << r.what;
}

// The drivers of Windows machines: Intel's own Windows driver beside Mesa's for one GPU, and the
// Direct3D 12 layer (Dozen) beside a GPU's native driver, which Windows reports with the same
// LUID rather than the same UUID.
TEST(VkDeviceChoice, WindowsDrivers) {
    const auto intel_win = gpu(IGPU, 0x8086, VK_DRIVER_ID_INTEL_PROPRIETARY_WINDOWS, 5);
    const auto intel_mesa = gpu(IGPU, 0x8086, VK_DRIVER_ID_INTEL_OPEN_SOURCE_MESA, 5);
    // Takes the description by value, so the caller's copy stays as it was. It overwrites the UUID
    // byte as well, because the native driver and Dozen must differ there (8 against 9) for the
    // LUID to be the one thing that can identify them as the same GPU.
    auto with_luid = [](vk_physical_device_desc d, uint8_t uuid, uint8_t luid) {
        d.uuid[0] = uuid;
        d.luid[0] = luid;
        d.luid_valid = true;
        return d;
    };
    const auto nvidia = with_luid(gpu(DGPU, 0x10DE, VK_DRIVER_ID_NVIDIA_PROPRIETARY, 0), 8, 42);
    const auto dozen = with_luid(gpu(DGPU, 0x10DE, VK_DRIVER_ID_MESA_DOZEN, 0), 9, 42);
    // Each copy changes one thing from dozen. The first has a valid LUID with another value, 43;
    // the second keeps the bytes of 42 but marks them invalid, which shows that equal bytes are
    // not enough when one side does not vouch for them.
    auto dozen_other = dozen;
    dozen_other.luid[0] = 43;
    auto dozen_no_luid = dozen;
    dozen_no_luid.luid_valid = false;
    struct row {
        const char* what;
        std::vector<vk_physical_device_desc> devs;
        std::vector<size_t> want;
    } rows[] = {
        {"Intel: Mesa replaces the Windows driver", {intel_win, intel_mesa}, {1}},
        {"Intel: the Windows driver after Mesa is dropped", {intel_mesa, intel_win}, {0}},
        {"Dozen first: the native driver of the same LUID replaces it", {dozen, nvidia}, {1}},
        {"Dozen after the native driver is dropped", {nvidia, dozen}, {0}},
        {"another LUID is another GPU", {dozen_other, nvidia}, {0, 1}},
        {"a LUID counts only where both report it valid", {dozen_no_luid, nvidia}, {0, 1}},
    };
    // The null list matters: an explicit list would name the devices by index, while these rows
    // exercise the automatic merging of drivers.
    for (const auto& r : rows) EXPECT_EQ(choose(r.devs, nullptr), r.want) << r.what;
}

TEST(VkDeviceChoice, IndexBeyondTheListThrows) {
    std::vector<size_t> out;
    // The bad index is reported twice, as a line on stderr and as an exception, so the capture has
    // to start before the call. GoogleTest allows one stderr capture at a time, and
    // GetCapturedStderr below ends this one. Index 0 in "0,1" is valid with one device; index 1 is
    // the first one past the end.
    testing::internal::CaptureStderr();
    EXPECT_THROW(ovra_vk_choose_devices({gpu(DGPU, 1, 1, 1)}, "0,1", out), std::runtime_error);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Invalid device index 1 in OVRA_VK_VISIBLE_DEVICES."),
              std::string::npos);
}

TEST(VkDeviceChoice, SamePhysicalDevice) {
    // The two descriptions differ in driver and in UUID byte, so nothing identifies them as one
    // device at first. The later steps change the same two objects, and the order of the checks
    // therefore matters.
    auto a = gpu(DGPU, 1, 1, 1), b = gpu(DGPU, 1, 2, 2);
    EXPECT_FALSE(ovra_vk_is_same_physical_device(a, b));
    a.luid_valid = b.luid_valid = true;
    a.luid[0] = b.luid[0] = 5;
    EXPECT_TRUE(ovra_vk_is_same_physical_device(a, b));
    // The LUID bytes are still 5 on both sides. Dropping the validity of one side is enough to
    // turn the answer back to false.
    b.luid_valid = false;
    EXPECT_FALSE(ovra_vk_is_same_physical_device(a, b));
}

TEST(VkDeviceChoice, ListCappedAtSixteen) {
    // Seventeen entries is one above the cap, the smallest list that has to be cut. The function
    // shortens the list in place, and repeated indices count towards the cap like any other.
    std::vector<size_t> list(17, 0);
    list[16] = 3;
    ovra_vk_cap_device_list(list);
    EXPECT_EQ(list.size(), 16u);
}

TEST(VkQueueFamily, Passes) {
    // In the calls below a family is written as its flags and its queue count. After the family
    // list come the flags required, the flags to avoid, the compute family already chosen
    // (UINT32_MAX when there is none yet) and the number of queues wanted. UINT32_MAX as a result
    // means that no family fits.
    const VkQueueFlags G = VK_QUEUE_GRAPHICS_BIT, C = VK_QUEUE_COMPUTE_BIT, T = VK_QUEUE_TRANSFER_BIT;
    // Only a graphics+compute family: pass 2 finds it; with graphics allowed, pass 1.
    EXPECT_EQ(ovra_vk_find_queue_family_index({{G | C | T, 1}}, C, G, UINT32_MAX, 1), 0u);
    EXPECT_EQ(ovra_vk_find_queue_family_index({{G | C | T, 1}}, C, 0, UINT32_MAX, 1), 0u);
    // A compute-only family is preferred over an earlier graphics one.
    EXPECT_EQ(ovra_vk_find_queue_family_index({{G | C | T, 1}, {C | T, 2}}, C, G, UINT32_MAX, 1), 1u);
    // Transfer: a dedicated family, else the compute family itself.
    EXPECT_EQ(ovra_vk_find_queue_family_index({{G | C | T, 1}, {T, 1}}, T, C | G, 0, 1), 1u);
    // The single family has both of the avoided flags and is also the compute family with index 0,
    // yet it is returned: avoiding is a preference that later passes give up, while the required
    // flags stay binding, as the last check shows.
    EXPECT_EQ(ovra_vk_find_queue_family_index({{G | C | T, 2}}, T, C | G, 0, 1), 0u);
    // No compute family at all.
    EXPECT_EQ(ovra_vk_find_queue_family_index({{G, 1}, {T, 1}}, C, G, UINT32_MAX, 1), UINT32_MAX);
}

// Builds the property block of a device from short lists: each type is a pair of property flags
// and heap index, each heap a pair of size and whether it is device-local. Vulkan's arrays have
// fixed lengths, VK_MAX_MEMORY_TYPES and VK_MAX_MEMORY_HEAPS, and nothing here checks against
// them, so callers must keep their lists shorter than that.
VkPhysicalDeviceMemoryProperties memory(std::vector<std::pair<VkMemoryPropertyFlags, uint32_t>> types,
                                        std::vector<std::pair<VkDeviceSize, bool>> heaps) {
    // Value-initialised so that entries past the two counts are zero rather than indeterminate.
    VkPhysicalDeviceMemoryProperties p = {};
    p.memoryTypeCount = (uint32_t)types.size();
    for (size_t i = 0; i < types.size(); i++) p.memoryTypes[i] = {types[i].first, types[i].second};
    p.memoryHeapCount = (uint32_t)heaps.size();
    for (size_t i = 0; i < heaps.size(); i++) {
        // The cast gives both arms of the conditional the same integer type, since the other arm
        // is a plain 0u.
        p.memoryHeaps[i] = {heaps[i].first, heaps[i].second ? (VkMemoryHeapFlags)VK_MEMORY_HEAP_DEVICE_LOCAL_BIT : 0u};
    }
    return p;
}

// The values of Vulkan's own property bits: device-local, host-visible, host-coherent and
// host-cached. They are spelled as numbers to keep the tables below short.
const VkMemoryPropertyFlags DL = 1, HV = 2, HC = 4, CA = 8;

TEST(VkMemory, TypesMatchBitsAndHeapSize) {
    auto p = memory({{DL, 0}, {DL | HV | HC, 1}, {HV | HC | CA, 2}}, {{1 << 20, true}, {256, true}, {1 << 30, false}});
    // Size 4096, alignment 16, and a type mask of 0x7 that admits types 0, 1 and 2. Heap 1 holds
    // 256 bytes, so type 1 drops out of the searches below although its flags would fit.
    VkMemoryRequirements req = {4096, 16, 0x7};
    EXPECT_EQ(ovra_vk_find_memory_types(p, req, DL), (std::vector<uint32_t>{0}));  // heap 1 is too small
    // Type 2 also has the cached flag, so a type matches when it has at least the flags asked for,
    // not exactly those. Type 1 has them too but loses on heap size.
    EXPECT_EQ(ovra_vk_find_memory_types(p, req, HV | HC), (std::vector<uint32_t>{2}));
    // Asking for no flags matches any type, which leaves the mask and the heap size to decide.
    EXPECT_EQ(ovra_vk_find_memory_types(p, req, 0), (std::vector<uint32_t>{0, 2}));
    // The mask 0x2 has bit 1 set and so admits type 1 alone, the one whose heap is too small. The
    // result is an empty list, not an error.
    req.memoryTypeBits = 0x2;
    EXPECT_TRUE(ovra_vk_find_memory_types(p, req, 0).empty());
}

// The flag sets are compared as an ordered list. Rows three and four differ in the fifth placement
// flag alone, and it is what adds host memory as the last entry. Row five also sets the fourth
// flag, which removes the combined device-local and host-visible set. Row one shows that the first
// flag outranks the second and third: host memory comes first although they are set as well.
TEST(VkMemory, FlagSetTable) {
    using sets = std::vector<VkMemoryPropertyFlags>;
    struct row {
        vk_memory_placement p;
        sets want;
    } rows[] = {
        {{true, true, true, false, true}, {HV | HC, DL}},
        {{false, true, false, false, false}, {DL | HV | HC, DL, HV | HC}},
        {{false, false, true, false, true}, {DL | HV | HC, DL, HV | HC}},
        {{false, false, true, false, false}, {DL | HV | HC, DL}},
        {{false, false, true, true, true}, {DL, HV | HC}},
        {{false, false, false, false, false}, {DL}},
    };
    for (const auto& r : rows) EXPECT_EQ(ovra_vk_device_buffer_flag_sets(r.p), r.want);
}

TEST(VkMemory, HostVisibleVidmem) {
    // Here the type with both device-local and host-visible flags lies in heap 0, the same heap as
    // the plain device-local type. In the second layout such a type exists too, but in heap 1,
    // away from the plain device-local type in heap 0, and the answer is false. The presence of
    // the flags alone does not decide it.
    EXPECT_TRUE(ovra_vk_has_host_visible_vidmem(memory({{HV | HC, 1}, {DL, 0}, {DL | HV | HC, 0}}, {{1, true}, {1, false}})));
    EXPECT_FALSE(ovra_vk_has_host_visible_vidmem(memory({{DL, 0}, {DL | HV | HC, 1}}, {{1, true}, {1, true}})));
}

TEST(VkMemory, FreeAndTotal) {
    // Two device-local heaps of 1000 and 300 with a heap of 500 between them that is not. The
    // middle position makes sure that budgets are matched to heaps by heap index and not by a
    // count of the heaps used.
    auto p = memory({}, {{1000, true}, {500, false}, {300, true}});
    uint64_t free = 0, total = 0;
    // Without budget and usage arrays nothing is known about current use, so free equals total:
    // 1000 + 300 = 1300. With the fourth argument true in the next call the heap of 500 is counted
    // as well, which gives 1800.
    ovra_vk_memory_totals(p, nullptr, nullptr, false, &free, &total);
    EXPECT_EQ(total, 1300u);
    EXPECT_EQ(free, 1300u);
    ovra_vk_memory_totals(p, nullptr, nullptr, true, &free, &total);
    EXPECT_EQ(total, 1800u);
    VkDeviceSize budget[VK_MAX_MEMORY_HEAPS] = {800, 500, 2000}, usage[VK_MAX_MEMORY_HEAPS] = {100, 0, 400};
    // Heap 0 gives min(1000, 800) - 100 = 700. Heap 2 has more in use than it may hold and has to
    // add 0; since the values are unsigned, a plain subtraction would wrap to a huge number. The
    // total comes from the heap sizes and does not depend on the budget.
    ovra_vk_memory_totals(p, budget, usage, false, &free, &total);
    EXPECT_EQ(free, 700u + 0u);  // heap 2: min(300, 2000) - 400 is below zero
    EXPECT_EQ(total, 1300u);
}

TEST(VkProbing, Architecture) {
    // One record is changed step by step and keeps what was set before, so each check also shows
    // which fact outranks the earlier ones. Moving a step changes what the later checks prove.
    vk_architecture_facts amd;
    amd.vendor_id = 0x1002;
    EXPECT_EQ(ovra_vk_classify_architecture(amd), AMD_WAVE64);
    // With subgroup size control but without the AMD shader core properties the class goes from
    // AMD_WAVE64 to OTHER: the classifier does not guess from half of the facts.
    amd.subgroup_size_control = true;
    EXPECT_EQ(ovra_vk_classify_architecture(amd), OTHER);
    amd.amd_shader_core_properties = true;
    amd.min_subgroup = 32;
    amd.max_subgroup = 64;
    EXPECT_EQ(ovra_vk_classify_architecture(amd), AMD_WAVE32);
    // The dot-product class needs these two facts on top of a smallest subgroup of 32. Both stay
    // set below, where 8-bit floats and then the count of 20 wavefronts take precedence over them.
    amd.integer_dot_product_ext = amd.dot_mixed_accelerated = true;
    EXPECT_EQ(ovra_vk_classify_architecture(amd), AMD_WAVE32_DOT);
    amd.float8 = true;
    EXPECT_EQ(ovra_vk_classify_architecture(amd), AMD_WAVE32_FP8);
    amd.wavefronts_per_simd = 20;
    EXPECT_EQ(ovra_vk_classify_architecture(amd), AMD_WAVE32_20WPS);
    // The smallest subgroup now equals the largest, 64. That decides for AMD_WAVE64 although the
    // dot-product, 8-bit float and wavefront facts are still set.
    amd.min_subgroup = 64;
    EXPECT_EQ(ovra_vk_classify_architecture(amd), AMD_WAVE64);

    vk_architecture_facts intel;
    intel.vendor_id = 0x8086;
    intel.subgroup_size_control = intel.integer_dot_product_ext = true;
    // A smallest subgroup of 8 already points to INTEL_SIMD8, but the class stays OTHER until
    // signed dot products are reported as accelerated. After that the subgroup size chooses
    // between the classes, 8 for INTEL_SIMD8 and 16 for INTEL_SIMD16.
    intel.min_subgroup = 8;
    EXPECT_EQ(ovra_vk_classify_architecture(intel), OTHER);
    intel.dot_signed_accelerated = true;
    EXPECT_EQ(ovra_vk_classify_architecture(intel), INTEL_SIMD8);
    intel.min_subgroup = 16;
    EXPECT_EQ(ovra_vk_classify_architecture(intel), INTEL_SIMD16);

    vk_architecture_facts nv;
    nv.vendor_id = 0x10DE;
    EXPECT_EQ(ovra_vk_classify_architecture(nv), NVIDIA_NO_COOPMAT);
    // With no facts but the vendor the class was NVIDIA_NO_COOPMAT. The other class is reached
    // here with cooperative matrices, the shader-module builtins and the warp count all filled in.
    nv.coopmat = nv.nv_sm_builtins = true;
    nv.warps_per_sm = 32;
    EXPECT_EQ(ovra_vk_classify_architecture(nv), NVIDIA_COOPMAT);
    EXPECT_EQ(ovra_vk_intel_shader_core_count(0xe223), 32u);
    // An id that the lookup does not know yields 0, so a caller has to read 0 as an unknown count
    // and not divide by it.
    EXPECT_EQ(ovra_vk_intel_shader_core_count(0x1234), 0u);
}

TEST(VkProbing, CoopmatVendorVeto) {
    // The first three checks share one vendor. On AMD_WAVE32 the proprietary driver is refused and
    // RADV is allowed; the same proprietary driver is allowed on AMD_WAVE32_DOT. Vendor, driver
    // and architecture are therefore weighed together. The last two checks differ in the driver id
    // alone, 5 against 6.
    EXPECT_FALSE(ovra_vk_coopmat_vendor_allows(0x1002, VK_DRIVER_ID_AMD_PROPRIETARY, AMD_WAVE32, false));
    EXPECT_TRUE(ovra_vk_coopmat_vendor_allows(0x1002, VK_DRIVER_ID_MESA_RADV, AMD_WAVE32, false));
    EXPECT_TRUE(ovra_vk_coopmat_vendor_allows(0x1002, VK_DRIVER_ID_AMD_PROPRIETARY, AMD_WAVE32_DOT, false));
    EXPECT_FALSE(ovra_vk_coopmat_vendor_allows(0x5143, 8, OTHER, false));
    EXPECT_TRUE(ovra_vk_coopmat_vendor_allows(0x8086, 5, INTEL_SIMD8, true));
    EXPECT_FALSE(ovra_vk_coopmat_vendor_allows(0x8086, 6, INTEL_SIMD8, true));
}

#if OVRA_VK_CURRENT_HEADERS
TEST(VkProbing, CoopmatModes) {
    const auto F16 = VK_COMPONENT_TYPE_FLOAT16_KHR, F32 = VK_COMPONENT_TYPE_FLOAT32_KHR;
    const auto S8 = VK_COMPONENT_TYPE_SINT8_KHR, S32 = VK_COMPONENT_TYPE_SINT32_KHR;
    const auto SG = VK_SCOPE_SUBGROUP_KHR, WG = VK_SCOPE_WORKGROUP_KHR;
    // A mode lists its M, N and K sizes, the component types of A, B, C and the result, and its
    // scope. The first one is workgroup-scoped and comes ahead of the others on purpose: if it
    // were counted, its 16x16x16 would become the sizes checked below.
    auto a = ovra_vk_analyse_coopmat_modes({{16, 16, 16, F16, F16, F32, F32, WG},
                                            {16, 8, 16, F16, F16, F32, F32, SG},
                                            {16, 16, 16, F16, F16, F32, F32, SG},
                                            {8, 8, 32, S8, S8, S32, S32, SG},
                                            {16, 16, 32, S8, S8, S32, S32, SG}},
                                           false);
    EXPECT_TRUE(a.usable);
    // Packs the three sizes into one number so that a single check covers them: 16 * 10000 + 8 *
    // 100 + 16 = 160816, from the subgroup mode 16x8x16. The following flag for 16x16x16 is still
    // set by the later mode, which does not replace the sizes.
    EXPECT_EQ(a.m * 10000 + a.n * 100 + a.k, 160816u);  // the first f32 mode's sizes stay
    EXPECT_TRUE(a.f16_acc_f32_16);
    // Every subgroup shape of f16 into f32 is kept, for kernels that need one of them.
    EXPECT_EQ(a.f16_acc_f32_shapes, (std::vector<std::array<uint32_t, 3>>{{16, 8, 16}, {16, 16, 16}}));
    EXPECT_TRUE(a.int_support);
    EXPECT_EQ(a.int_k, 32u);
    // Comes from 8x8x32, the first of the two 8-bit modes; the second one has M = 16. K is 32 in
    // both, so M is the value that shows which mode was kept.
    EXPECT_EQ(a.int_m, 8u);
    // With f16 accumulators alone the analysis notes the mode in acc_f16 but does not call the
    // feature usable, which depends on a mode that accumulates in f32.
    auto only_f16 = ovra_vk_analyse_coopmat_modes({{16, 16, 16, F16, F16, F16, F16, SG}}, false);
    EXPECT_FALSE(only_f16.usable);
    EXPECT_TRUE(only_f16.acc_f16);
}

TEST(VkProbing, Coopmat2Modes) {
    const auto F16 = VK_COMPONENT_TYPE_FLOAT16_KHR, F32 = VK_COMPONENT_TYPE_FLOAT32_KHR;
    const auto BF = VK_COMPONENT_TYPE_BFLOAT16_KHR;
    const auto WG = VK_SCOPE_WORKGROUP_KHR, SG = VK_SCOPE_SUBGROUP_KHR;
    const vk_coopmat2_limits big = {1024, 256, 1024, 1024, 1024, 65536};
    // A mode here holds three granularities, the component types, the number of invocations, the
    // saturating flag and the scope. The first four cover f16 with both accumulators at 128 and at
    // 256 invocations; the last two add bfloat16 at the same two sizes. The checks below index
    // into this list, so its order must stay as it is.
    std::vector<vk_coopmat2_mode> all = {
        {16, 16, 16, F16, F16, F16, F16, 128, false, WG}, {16, 16, 16, F16, F16, F32, F32, 128, false, WG},
        {32, 32, 16, F16, F16, F16, F16, 256, false, WG}, {32, 32, 16, F16, F16, F32, F32, 256, false, WG},
        {16, 8, 16, BF, BF, F32, F32, 128, false, WG},    {32, 32, 16, BF, BF, F32, F32, 256, false, WG},
    };
    auto r = ovra_vk_analyse_coopmat2_modes(all, true, big);
    EXPECT_TRUE(r.coopmat2 && r.bf16 && r.bf16_fa);
    r = ovra_vk_analyse_coopmat2_modes(all, false, big);  // without the bfloat16 extension
    EXPECT_TRUE(r.coopmat2);
    // The bfloat16 modes are still in the list; the missing extension alone turns both flags off
    // while the f16 part goes on working.
    EXPECT_FALSE(r.bf16 || r.bf16_fa);
    auto small = big;
    small.max_dimension = 256;
    EXPECT_FALSE(ovra_vk_analyse_coopmat2_modes(all, true, small).coopmat2);
    // Starts again from the large limits, so that the shared memory size is the single limit under
    // test and the small dimension above has no part in the result.
    small = big;
    small.max_shared_memory = 40160;  // reserved memory leaves too little for flash attention
    EXPECT_FALSE(ovra_vk_analyse_coopmat2_modes(all, true, small).bf16_fa);
    auto missing = all;
    missing[3].scope = SG;  // the 256-wide f32 mode is not workgroup-scoped
    EXPECT_FALSE(ovra_vk_analyse_coopmat2_modes(missing, true, big).coopmat2);
    // Restores the scope changed above before another property is spoiled. One required f32 mode,
    // here the one at 128 invocations, is enough to lose the whole feature when it saturates.
    missing = all;
    missing[1].saturating = true;
    EXPECT_FALSE(ovra_vk_analyse_coopmat2_modes(missing, true, big).coopmat2);
    auto odd = all;
    odd[4].n = 12;  // not a divisor of 16: no bf16 flash attention
    EXPECT_FALSE(ovra_vk_analyse_coopmat2_modes(odd, true, big).bf16_fa);
}
#endif

// A result of 0 means that there is no override. The same shader name can get different sizes on
// two architectures: argmax_f32 gets 64 on AMD_WAVE32_20WPS and 32 on AMD_WAVE32. Within one
// architecture the full name counts: of the matrix-vector shaders, f32_f16 and f16_f32 get 32
// there and q4_0 gets 64.
TEST(VkTables, SubgroupOverrides) {
    struct row {
        const char* name;
        vk_device_architecture arch;
        uint32_t want;
    } rows[] = {
        {"mul_mat_vec_f32_f16_f32", AMD_WAVE32_20WPS, 32}, {"mul_mat_vec_q4_0_f32_f32", AMD_WAVE32_20WPS, 64},
        {"soft_max_f32", AMD_WAVE32_20WPS, 64},            {"rms_norm_f32", AMD_WAVE32_20WPS, 32},
        {"mul_mat_vec_f16_f32_f32", AMD_WAVE32_20WPS, 32}, {"mul_mat_vec_f16_f32_f32", AMD_WAVE32, 32},
        {"argmax_f32", AMD_WAVE32_20WPS, 64},              {"argmax_f32", AMD_WAVE32, 32},
        {"soft_max", AMD_WAVE32, 64},                      {"soft_max_f32", INTEL_SIMD16, 0},
    };
    for (const auto& r : rows) EXPECT_EQ(ovra_vk_get_subgroup_size(r.name, r.arch), r.want) << r.name;
}

TEST(VkTables, SmallHelpers) {
    EXPECT_FALSE(is_pow2(0));
    // One is rejected although it is 2 to the power 0, so code that relies on this helper must
    // handle a value of 1 by itself.
    EXPECT_FALSE(is_pow2(1));
    EXPECT_TRUE(is_pow2(64));
    EXPECT_FALSE(is_pow2(96));
    // The f32 answer is 16 bytes, not the 4 of a single element, while f16 gives its plain 2. The
    // function therefore cannot be used as an element size in general.
    EXPECT_EQ(ovra_vk_shader_type_size(OVRA_TYPE_F32), 16u);
    EXPECT_EQ(ovra_vk_shader_type_size(OVRA_TYPE_F16), 2u);
    // Packs major 101 above bit 14 and minor 2000 below it; 2000 is less than 16384, so the two do
    // not overlap.
    const uint32_t v = (101u << 14) | 2000;
    EXPECT_TRUE(ovra_vk_driver_version_in_range(v, 101, 2000, 101, 2001));
    EXPECT_FALSE(ovra_vk_driver_version_in_range(v, 101, 2000, 101, 2000));  // half-open
    // The major number 101 lies within the range, but 101.2000 is below the lower bound of
    // 101.2001: major and minor are compared as one version, not each on its own.
    EXPECT_FALSE(ovra_vk_driver_version_in_range(v, 101, 2001, 102, 0));
    // This driver's major number sits at bit 22 instead. 415 and 416 are the two sides of the
    // lowest accepted version within major 2, and the next major is accepted with zeros below it.
    EXPECT_TRUE(ovra_vk_amd_driver_version_ok((2u << 22) | 416));
    EXPECT_FALSE(ovra_vk_amd_driver_version_ok((2u << 22) | 415));
    EXPECT_TRUE(ovra_vk_amd_driver_version_ok(3u << 22));
}

TEST(VkTables, TileSeeds) {
    // The result s is reused for each device, and its flags say which tile sizes are allowed, with
    // separate flags for the expert (id) products. This first call is the plain case against which
    // the next one is read.
    auto s = ovra_vk_tile_seed(0x10DE, VK_DRIVER_ID_NVIDIA_PROPRIETARY, 0, true, false, OVRA_TYPE_F16);
    EXPECT_TRUE(s.l && s.m && s.s && s.id_l);
    s = ovra_vk_tile_seed(0x10DE, 26, 0, true, false, OVRA_TYPE_F16);  // driver 26 after the vendor row
    EXPECT_FALSE(s.l || s.s || s.id_l || s.id_s);
    EXPECT_TRUE(s.m && s.id_m);
    // The driver version is the highest that ovra_vk_amd_driver_version_ok rejects in the test
    // above. At that version both large tiles are refused.
    s = ovra_vk_tile_seed(0x1002, VK_DRIVER_ID_AMD_PROPRIETARY, (2u << 22) | 415, true, false, OVRA_TYPE_F16);
    EXPECT_FALSE(s.l);
    EXPECT_FALSE(s.id_l);
    s = ovra_vk_tile_seed(0x8086, 6, 0, true, false, OVRA_TYPE_BF16);
    EXPECT_FALSE(s.l);
    s = ovra_vk_tile_seed(0x5143, 8, 0, true, false, OVRA_TYPE_F16);
    EXPECT_FALSE(s.s);
}

TEST(VkPipelineRecords, SixtyFourBitVariantsAndFirstMetadata) {
    vk_device_struct d;  // a made-up record: registration touches no Vulkan object
    d.shader_64b_indexing = true;
    // Starts empty. The first registration creates the pipeline in it, and the later ones find it
    // there, which is why the same slot is passed each time.
    vk_pipeline slot;
    // Just the five-word header of a SPIR-V module, with no instructions after it. That is enough
    // because nothing is handed to a driver; the size goes in as bytes, so sizeof(words) is 20.
    static const uint32_t words[5] = {0x07230203, 0x10000, 0, 1, 0};
    auto register_once = [&](vk_shader_load_pass& pass, uint32_t pc_size) {
        ovra_vk_request_pipeline(d, pass, slot, "probe", sizeof(words), words, "main", 2, pc_size, {4, 1, 1}, {7}, 1);
    };
    // Names no wanted pipeline, so this pass creates the records and captures no compile request.
    // Since the device has 64-bit indexing on, one registration yields two linked records, the
    // plain one and its next_64b.
    vk_shader_load_pass first;
    register_once(first, 24);
    ASSERT_TRUE(slot && slot->next_64b);
    EXPECT_FALSE(slot->is_64b_indexing);
    EXPECT_TRUE(slot->next_64b->is_64b_indexing);
    EXPECT_FALSE(first.compiles);
    // A request for the second variant captures only the second.
    vk_shader_load_pass pass;
    // The request points at the variant itself and not at the slot, so the pass has to compare
    // against both linked records to find its match.
    pass.requested = slot->next_64b;
    // The push constant size of 99 differs from the first registration on purpose. It shows below
    // whether a repeated registration overwrites the stored 24.
    register_once(pass, 99);
    EXPECT_TRUE(pass.compiles);
    EXPECT_EQ(pass.request.pipeline, slot->next_64b);
    EXPECT_EQ(pass.request.spec_constants, std::vector<uint32_t>{7});
    EXPECT_TRUE(slot->next_64b->compile_requested);
    EXPECT_FALSE(slot->compile_requested);
    EXPECT_EQ(slot->next_64b->push_constant_size, 24u);  // the first registration's metadata stays
    // The request is taken once: a second pass only waits.
    vk_shader_load_pass again;
    // The same record is asked for while its compile_requested flag is still set from the pass
    // above. The second caller gets the record to wait for, so one pipeline is not compiled twice.
    again.requested = slot->next_64b;
    register_once(again, 24);
    EXPECT_FALSE(again.compiles);
    EXPECT_EQ(again.wait_for, slot->next_64b);
}

// The newer feature structures, one extension set a row: what their answers
// turn into on the record (a structure the device lacks is never chained, so
// it answers false).
TEST(VkProbing, NewerFeatureFields) {
    // A row names just the members that are on, and the two helpers below build structures with
    // the rest false. Both decide the outcome of a row: the answers going in, and the expected
    // record fields coming out.
    struct row {
        const char* set;
        vk_newer_feature_answers a;
        bool disable_fp4;
        vk_newer_feature_fields want;
    };
    // Takes pointers to bool members, so a row can be written as a list of names instead of a run
    // of positional true and false values.
    auto answers = [](std::initializer_list<bool vk_newer_feature_answers::*> on) {
        vk_newer_feature_answers a;
        for (auto m : on) a.*m = true;
        return a;
    };
    auto fields = [](std::initializer_list<bool vk_newer_feature_fields::*> on) {
        vk_newer_feature_fields f;
        for (auto m : on) f.*m = true;
        return f;
    };
    using A = vk_newer_feature_answers;
    using F = vk_newer_feature_fields;
    const row rows[] = {
        {"none", answers({}), false, fields({})},
        {"internally synchronised queues", answers({&A::sync_queues}), false, fields({&F::internally_synchronized_queues})},
        {"cooperative matrices 2 with device addresses", answers({&A::coopmat2_all, &A::buffer_device_address}), false,
         fields({&F::coopmat2_query})},
        {"cooperative matrices 2 without device addresses", answers({&A::coopmat2_all}), false, fields({})},
        {"some cooperative-matrix-2 features", answers({&A::buffer_device_address}), false, fields({})},
        {"decode vectors", answers({&A::decode_vector}), false, fields({&F::decode_vector})},
        {"microscaling and 8-bit floats", answers({&A::ocp_types, &A::float8}), false, fields({&F::ocp_fp4})},
        {"microscaling and 8-bit floats, FP4 off", answers({&A::ocp_types, &A::float8}), true, fields({})},
        {"microscaling alone", answers({&A::ocp_types}), false, fields({})},
        {"8-bit floats alone", answers({&A::float8}), false, fields({})},
        {"mixed-float dot products", answers({&A::mixed_float_dot}), false, fields({&F::mixed_float_dot})},
        {"64-bit indexing", answers({&A::indexing_64b}), false, fields({&F::shader_64b_indexing})},
    };
    // Each row checks the fields it expects to be off as well as the ones it expects on, so an
    // answer that leaks into another field fails in that row. A field added to the structure needs
    // its own line here.
    for (const row& r : rows) {
        const vk_newer_feature_fields got = ovra_vk_newer_feature_fields(r.a, r.disable_fp4);
        EXPECT_EQ(got.internally_synchronized_queues, r.want.internally_synchronized_queues) << r.set;
        EXPECT_EQ(got.coopmat2_query, r.want.coopmat2_query) << r.set;
        EXPECT_EQ(got.decode_vector, r.want.decode_vector) << r.set;
        EXPECT_EQ(got.ocp_fp4, r.want.ocp_fp4) << r.set;
        EXPECT_EQ(got.mixed_float_dot, r.want.mixed_float_dot) << r.set;
        EXPECT_EQ(got.shader_64b_indexing, r.want.shader_64b_indexing) << r.set;
    }
}

#if OVRA_VK_CURRENT_HEADERS
// The creation structures of a pipeline: a 64-bit-indexing variant takes the
// 64-bit flag (with the statistics flag when that applies) through the 64-bit
// creation flags, chained before the robustness structure.
TEST(VkPipelineRecords, CreationChain) {
    struct row {
        // The last two are different things: robustness is what the device supports,
        // disable_robustness what this pipeline asks for. The last row has support without the
        // request and must get no robustness structure.
        bool is_64b, stats, robustness, disable_robustness;
    };
    for (const row r : {row{false, false, false, false}, row{false, true, true, true}, row{true, false, false, false},
                        row{true, true, false, false}, row{true, false, true, true}, row{true, true, true, false}}) {
        SCOPED_TRACE(testing::Message() << r.is_64b << r.stats << r.robustness << r.disable_robustness);
        vk_device_struct d;
        d.pipeline_executable_properties_support = r.stats;
        d.pipeline_robustness = r.robustness;
        VkComputePipelineCreateInfo ci = {};
        ci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        // The chain in ci points into this object, so it has to live as long as ci is used.
        vk_pipeline_create_extras x;
        ovra_vk_fill_pipeline_create(d, r.is_64b, r.disable_robustness, ci, x);
        const bool robust = r.robustness && r.disable_robustness;
        // The statistics bit is set in the old 32-bit flags for both kinds of pipeline. Where the
        // 64-bit flags structure is chained, Vulkan reads that one and ignores the old flags, so
        // the bit has to be repeated there, as checked below.
        EXPECT_EQ((ci.flags & VK_PIPELINE_CREATE_CAPTURE_STATISTICS_BIT_KHR) != 0, r.stats);
        // The expected end of the chain, the robustness structure or null. It hangs off ci
        // directly for a plain pipeline and off the 64-bit flags structure for a variant.
        const void* after = robust ? (const void*)&x.robust : nullptr;
        if (r.is_64b) {
            ASSERT_EQ(ci.pNext, (const void*)&x.flags2);
            EXPECT_EQ(x.flags2.sType, VK_STRUCTURE_TYPE_PIPELINE_CREATE_FLAGS_2_CREATE_INFO_KHR);
            const VkPipelineCreateFlags2KHR want =
                VK_PIPELINE_CREATE_2_64_BIT_INDEXING_BIT_EXT | (r.stats ? VK_PIPELINE_CREATE_2_CAPTURE_STATISTICS_BIT_KHR : 0);
            EXPECT_EQ(x.flags2.flags, want);
            // Shifting by 43 drops the lower statistics bit, so the result is 1 with and without
            // statistics. A value that had been cut to 32 bits on the way would give 0.
            EXPECT_EQ(x.flags2.flags >> 43, 1u);  // bit 43 of the 64-bit flags
            EXPECT_EQ(x.flags2.pNext, after);
        } else {
            EXPECT_EQ(ci.pNext, after);
        }
        if (robust) {
            EXPECT_EQ(x.robust.sType, VK_STRUCTURE_TYPE_PIPELINE_ROBUSTNESS_CREATE_INFO_EXT);
            EXPECT_EQ(x.robust.storageBuffers, VK_PIPELINE_ROBUSTNESS_BUFFER_BEHAVIOR_DISABLED_EXT);
            EXPECT_EQ(x.robust.uniformBuffers, VK_PIPELINE_ROBUSTNESS_BUFFER_BEHAVIOR_DISABLED_EXT);
            // The checks are switched off for storage and uniform buffers; images stay at the
            // behaviour of the device.
            EXPECT_EQ(x.robust.images, VK_PIPELINE_ROBUSTNESS_IMAGE_BEHAVIOR_DEVICE_DEFAULT_EXT);
            EXPECT_EQ(x.robust.pNext, nullptr);
        }
    }
}
#endif

// Each cooperative-matrix switch vetoes its own extension only: cooperative matrices 2 stay
// probed with the KHR path switched off.
TEST(VkProbing, CoopmatSwitchesVetoTheirOwnExtension) {
    const char* names[] = {"OVRA_VK_DISABLE_COOPMAT", "OVRA_VK_DISABLE_COOPMAT2", "OVRA_VK_DISABLE_COOPMAT2_DECODE_VECTOR"};
    // The environment belongs to the whole process. Values found at the start are copied into
    // strings, since the pointer from getenv need not survive unsetenv, and are put back at the
    // end. Clearing them first keeps a switch set outside from deciding a row.
    std::vector<std::pair<std::string, std::string>> saved;
    for (const char* n : names) {
        if (const char* v = getenv(n)) saved.emplace_back(n, v);
        unsetenv(n);
    }
    struct row {
        const char* set;  // the switch set (with an empty value: a set variable counts whatever its value)
        bool has_khr;
        bool khr, coopmat2, decode_vector;
    } rows[] = {
        {nullptr, true, true, true, true},
        {"OVRA_VK_DISABLE_COOPMAT", true, false, true, true},
        {"OVRA_VK_DISABLE_COOPMAT2", true, true, false, false},
        {"OVRA_VK_DISABLE_COOPMAT2_DECODE_VECTOR", true, true, true, false},
        {nullptr, false, false, true, true},  // a device offering cooperative matrices 2 alone
    };
    for (const row& r : rows) {
#ifdef _WIN32
        if (r.set) setenv(r.set, "0", 1);  // the Windows C runtime holds no empty variable
#else
        if (r.set) setenv(r.set, "", 1);
#endif
        // The switches are read during this call, so the variable is set just before it and
        // removed right after it; otherwise it would still be in force for the next row. Switching
        // off cooperative matrices 2 takes the decode vectors with it, while switching off the
        // decode vectors leaves the rest on.
        const vk_coopmat_probe p = ovra_vk_coopmat_probe(r.has_khr, true, true);
        if (r.set) unsetenv(r.set);
        SCOPED_TRACE(r.set ? r.set : "no switch");
        EXPECT_EQ(p.khr, r.khr);
        EXPECT_EQ(p.coopmat2, r.coopmat2);
        EXPECT_EQ(p.decode_vector, r.decode_vector);
    }
    EXPECT_FALSE(ovra_vk_coopmat_probe(true, false, true).decode_vector);  // decode vectors extend cooperative matrices 2
    // Reached because the checks above are EXPECTs, which report and carry on. An ASSERT among
    // them would return early and leave the environment changed for the tests that follow.
    for (const auto& kv : saved) setenv(kv.first.c_str(), kv.second.c_str(), 1);
}

// The device line's fp16, fp4 and matrix-core fields from what the features answered.
TEST(VkProbing, DeviceLineFields) {
    // The fp16 text has three values: "dot2" needs both fp16 and mixed-float dot products, and the
    // latter alone still gives "0". The matrix text names the most capable feature present, and
    // decode vectors add the "v" only on top of cooperative matrices 2.
    struct row {
        vk_summary_answers a;
        const char* fp16;
        bool fp4;
        const char* cores;
    };
    auto answers = [](std::function<void(vk_summary_answers&)> f) {
        vk_summary_answers a;
        f(a);
        return a;
    };
    const row rows[] = {
        {answers([](vk_summary_answers&) {}), "0", false, "none"},
        {answers([](vk_summary_answers& a) { a.fp16 = true; }), "1", false, "none"},
        {answers([](vk_summary_answers& a) { a.fp16 = a.mixed_float_dot = true; }), "dot2", false, "none"},
        {answers([](vk_summary_answers& a) { a.mixed_float_dot = true; }), "0", false, "none"},
        {answers([](vk_summary_answers& a) { a.ocp_types = a.float8 = true; }), "0", true, "none"},
        {answers([](vk_summary_answers& a) { a.ocp_types = true; }), "0", false, "none"},
        {answers([](vk_summary_answers& a) { a.ocp_types = a.float8 = a.disable_ocp_fp4 = true; }), "0", false, "none"},
        {answers([](vk_summary_answers& a) { a.khr_coopmat = true; }), "0", false, "KHR_coopmat"},
        {answers([](vk_summary_answers& a) { a.khr_coopmat = a.coopmat2_all = true; }), "0", false, "NV_coopmat2"},
        {answers([](vk_summary_answers& a) { a.coopmat2_all = a.decode_vector = true; }), "0", false, "NV_coopmat2v"},
        {answers([](vk_summary_answers& a) { a.khr_coopmat = a.decode_vector = true; }), "0", false, "KHR_coopmat"},
    };
    // Counts the rows because they have no names; the index is what a failure prints.
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        const vk_summary_fields f = ovra_vk_summary_fields(rows[i].a);
        EXPECT_STREQ(f.fp16, rows[i].fp16) << i;
        EXPECT_EQ(f.fp4, rows[i].fp4) << i;
        EXPECT_STREQ(f.matrix_cores, rows[i].cores) << i;
    }
}

TEST(VkProbing, CapabilitiesWithoutShadersTurnOff) {
    static const uint32_t words[1] = {0x07230203u};
    // Cooperative matrices: no module uses them. Integer dot products: every
    // module built. Brain floats: one module of two not built. Cooperative
    // matrices 2: the one module that needs them also needs an unbuilt extension.
    const ovra_vk_shader_module modules[] = {
        {"plain", words, 4, nullptr, ""},
        {"int_dot_a", words, 4, nullptr, "GL_EXT_integer_dot_product"},
        {"int_dot_b", words, 4, nullptr, "GL_KHR_shader_subgroup_arithmetic,GL_EXT_integer_dot_product"},
        {"bf16_a", words, 4, nullptr, "GL_EXT_bfloat16"},
        {"bf16_b", nullptr, 0, "GL_EXT_bfloat16", "GL_EXT_bfloat16"},
        {"cm2", nullptr, 0, "GL_EXT_float_e4m3", "GL_NV_cooperative_matrix2,GL_EXT_float_e4m3"},
    };
    vk_device_struct d;
    d.name = "Vulkan3";
    // The related flags are switched on too, since turning off a capability has to clear those
    // that hang on it: full subgroups go with cooperative matrices, and the bfloat16 and decode
    // vector flags with cooperative matrices 2.
    d.coopmat_support = d.coopmat_full_subgroups = d.integer_dot_product = d.bf16 = true;
    d.coopmat2 = d.coopmat2_bf16 = d.coopmat2_decode_vector = true;
    testing::internal::CaptureStderr();
    ovra_vk_disable_unbuilt_capabilities(d, modules, sizeof(modules) / sizeof(modules[0]));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(d.coopmat_support || d.coopmat_full_subgroups || d.bf16);
    EXPECT_FALSE(d.coopmat2 || d.coopmat2_bf16 || d.coopmat2_decode_vector);
    EXPECT_TRUE(d.integer_dot_product);
    // A warning each, naming the device extension this build cannot use.
    for (const char* line : {"ovra_vulkan: WARNING: Vulkan3: VK_KHR_cooperative_matrix (cooperative matrices) off: "
                             "the shaders were built without GL_KHR_cooperative_matrix\n",
                             "ovra_vulkan: WARNING: Vulkan3: VK_NV_cooperative_matrix2 (cooperative matrices 2) off: "
                             "the shaders were built without GL_NV_cooperative_matrix2\n",
                             "ovra_vulkan: WARNING: Vulkan3: VK_KHR_shader_bfloat16 (bfloat16) off: the shaders "
                             "were built without GL_EXT_bfloat16\n"}) {
        EXPECT_NE(err.find(line), std::string::npos) << line << err;
        // The first and the last occurrence are at the same place, so the line appears exactly
        // once.
        EXPECT_EQ(err.find(line), err.rfind(line)) << line;
    }
    EXPECT_EQ(err.find("integer dot"), std::string::npos);
    // Once a device: a later pass over the same record (the test seams run one) says nothing again.
    d.coopmat_support = d.bf16 = d.coopmat2 = true;
    testing::internal::CaptureStderr();
    ovra_vk_disable_unbuilt_capabilities(d, modules, sizeof(modules) / sizeof(modules[0]));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Keeping quiet the second time does not mean doing nothing: the flags set again above are
    // cleared again.
    EXPECT_FALSE(d.coopmat_support || d.bf16 || d.coopmat2);
    // A capability the device lacks is not reported.
    vk_device_struct plain;
    plain.name = "Vulkan4";
    testing::internal::CaptureStderr();
    // The count of 1 limits the table to the module without extensions, so no shader here supports
    // cooperative matrices. There is still no warning, because this record did not have the
    // capability on in the first place.
    ovra_vk_disable_unbuilt_capabilities(plain, modules, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace

namespace {

// A made-up device with every shader capability on; registration touches no Vulkan object.
void capable_record(vk_device_struct& d, const char* name) {
    // The name ends up in the warning lines, and the tests search for it there, so each of them
    // passes its own. 64-bit indexing is not switched on here; the test that needs it sets it
    // afterwards.
    d.name = name;
    d.vendor_id = 0x10DE;
    d.subgroup_size = 32, d.subgroup_min_size = 32, d.subgroup_max_size = 32;
    d.subgroup_size_control = d.subgroup_require_full_support = true;
    d.subgroup_basic = d.subgroup_arithmetic = d.subgroup_shuffle = d.subgroup_ballot = true;
    d.subgroup_clustered = d.subgroup_vote = true;
    d.fp16 = d.float_controls_rte_fp16 = d.multi_add = d.shader_int64 = true;
    d.buffer_device_address = d.storage_8bit = d.shader_int16 = true;
    d.coopmat_support = d.coopmat_full_subgroups = d.coopmat_acc_f32_support = d.coopmat_acc_f16_support = true;
    d.coopmat_f16_acc_f32_16 = d.coopmat_f16_acc_f16_16 = true;
    d.coopmat_m = d.coopmat_n = d.coopmat_k = 16;
    d.coopmat2 = d.coopmat2_bf16 = d.coopmat2_decode_vector = true;
    d.integer_dot_product = d.int_dot_signed_accelerated = d.int_dot_mixed_accelerated = true;
    d.bf16 = true;
    // Base-2 logarithm, so 10 stands for 1024 and agrees with the invocation limit set below.
    d.max_workgroup_size_log2 = 10;
    d.properties.limits.maxComputeSharedMemorySize = 49152;
    d.properties.limits.maxComputeWorkGroupInvocations = 1024;
    d.properties.limits.maxComputeWorkGroupSize[0] = 1024;
    d.properties.limits.maxComputeWorkGroupSize[1] = 1024;
    d.properties.limits.maxComputeWorkGroupSize[2] = 64;
    d.properties.limits.maxPushConstantsSize = 256;
    // Allows every tile size for every type in both sets, so that a refused tile does not hide a
    // product pipeline from the tests.
    for (int set = 0; set < 2; set++) {
        for (int k = 0; k < 6; k++) {
            for (int t = 0; t < OVRA_TYPE_COUNT; t++) d.mul_mat_tiles[set][k][t] = true;
        }
    }
}

// Outlives the device record it was taken from: names are copied, and the SPIR-V pointers refer to
// the words of the modules, not to the record. The tests compare these pointers by identity to
// tell which module a pipeline came from.
struct registration {
    std::map<std::string, const uint32_t*> pipelines;  // name -> the SPIR-V it is compiled from
    std::set<std::string> product_sets;                 // the pipelines of the matrix-product sets
    bool coopmat2 = false, coopmat = false;             // the product path the record took
    std::string log;
};

// Runs the two steps in the order they depend on: capabilities without shaders are turned off
// first, because registration then decides from the flags of the record what to register. Swapping
// them would register pipelines for capabilities that are about to go.
registration register_with(const std::vector<ovra_vk_shader_module>& table, const char* name) {
    registration r;
    vk_device_struct d;
    capable_record(d, name);
    testing::internal::CaptureStderr();
    ovra_vk_disable_unbuilt_capabilities(d, table.data(), table.size());
    r.log = testing::internal::GetCapturedStderr();
    std::vector<vk_pipeline> all;
    std::vector<const uint32_t*> spirv;
    vk_shader_load_pass pass;
    // The two vectors are filled in step, so all[i] belongs to spirv[i]. The pass names no wanted
    // pipeline, so it only collects.
    pass.registered = &all;
    pass.registered_spirv = &spirv;
    ovra_vk_register_pipelines(d, pass);
    r.coopmat2 = d.coopmat2, r.coopmat = d.coopmat_support;
    for (const auto& kv : d.pipeline_matmul_sets) {
        for (const auto& pair : kv.second) {
            // Either half of a pair may be empty, so both are tested before their names are read.
            if (pair.unaligned) r.product_sets.insert(pair.unaligned->name);
            if (pair.aligned) r.product_sets.insert(pair.aligned->name);
        }
    }
    EXPECT_EQ(all.size(), spirv.size());
    // Bounded by both sizes because the check above does not stop the function. A 64-bit variant
    // has the same name as its base pipeline, and the "/64" added to the key keeps them apart.
    // Inserting into the map leaves an existing entry as it is.
    for (size_t i = 0; i < all.size() && i < spirv.size(); i++) {
        // The first registration of a slot is the one it is compiled from.
        r.pipelines.emplace(all[i]->name + (all[i]->is_64b_indexing ? "/64" : ""), spirv[i]);
    }
    return r;
}

}  // namespace

// The same sources embedded with and without the modules that need newer GLSL
// extensions (as on a machine with an older glslc): the build without them
// registers no pipeline whose module it lacks, and every pipeline it drops
// belongs to a capability its device line names as off.
TEST(VkProbing, BuildsWithAndWithoutNewerModulesRegisterAlike) {
    // The extensions an older glslc may lack: the ones the build probes for.
    const std::string probed = std::string(",") + OVRA_VK_PROBED_EXTENSIONS + ",";
    std::vector<ovra_vk_shader_module> built(ovra_vk_shader_modules, ovra_vk_shader_modules + ovra_vk_shader_modules_count);
    std::vector<ovra_vk_shader_module> older = built;
    // Holds the words of the modules taken away from the older build. The copy of the table shares
    // its pointers with the original, so an address found here identifies the same module in
    // either build.
    std::set<const uint32_t*> lacking;
    for (ovra_vk_shader_module& m : older) {
        // A module that is already unbuilt is missing from both tables and says nothing about the
        // difference between them.
        if (m.words == nullptr || m.extensions == nullptr) continue;
        std::stringstream tags(m.extensions);
        for (std::string tag; std::getline(tags, tag, ',');) {
            // Both the list and the tag are wrapped in commas, so a tag matches as a whole entry
            // and not as part of a longer extension name.
            if (tag.empty() || probed.find("," + tag + ",") == std::string::npos) continue;
            // The pointer has to be stored before it is cleared on the next line, as it is the key
            // by which the registrations are checked later.
            lacking.insert(m.words);
            m.words = nullptr;
            m.size = 0;
            m.missing_extension = "a probed extension";
            // One extension is enough to lose the module. Going on would also put the cleared
            // pointer into the set if another tag matched.
            break;
        }
    }
    const registration a = register_with(built, "Vulkan5");
    const registration b = register_with(older, "Vulkan6");
    // An empty registration would make the loop below pass without checking anything.
    ASSERT_FALSE(b.pipelines.empty());
    std::vector<std::string> dropped;
    for (const auto& p : b.pipelines) {
        EXPECT_EQ(lacking.count(p.second), 0u) << p.first << ": registered by the build that lacks its module";
        // Without its modules the device takes the scalar products, whose subgroup expert set of
        // brain floats the cooperative-matrix path fills from its fallback set instead.
        if (p.first.compare(0, 23, "matmul_id_subgroup_bf16") == 0) continue;
        // The product paths are exclusive: an older build whose record lost the cooperative-matrix
        // path registers the sets of the path that replaces it.
        const bool other_path = (a.coopmat2 != b.coopmat2 || a.coopmat != b.coopmat) && b.product_sets.count(p.first);
        // A pipeline found in the older build alone is accepted when two things hold: the builds
        // took different product paths, and the pipeline belongs to the product sets of the older
        // one. Any other such pipeline is a mismatch.
        if (!other_path) {
            EXPECT_EQ(a.pipelines.count(p.first), 1u) << p.first << " only in the older build";
        }
    }
    // The opposite direction. A pipeline missing from the older build is not a failure in itself;
    // it is collected, and the log must then contain a warning for it.
    for (const auto& p : a.pipelines) {
        EXPECT_NE(p.second, nullptr) << p.first << ": registered without a built module";
        if (!b.pipelines.count(p.first)) dropped.push_back(p.first);
    }
    // What the older build drops is said on its device line.
    if (!dropped.empty()) {
        EXPECT_NE(b.log.find("ovra_vulkan: WARNING: Vulkan6: VK_"), std::string::npos) << dropped.front();
        EXPECT_NE(b.log.find(" off: the shaders were built without "), std::string::npos) << b.log;
    }
    // With nothing taken away the two tables are equal, so both registrations have to agree
    // completely.
    if (lacking.empty()) {
        EXPECT_TRUE(dropped.empty());
    }
}

// With 64-bit indexing every product pipeline (tiled and expert sets, the matrix-vector families, the
// strided f16 kernels) is registered twice: the variant keeps the first record's metadata and module, and
// the encoders' choice walks to it; without the capability the choice keeps the pipeline.
TEST(VkPipelineRecords, ProductVariantsFollowTheCapability) {
    // Both settings go through the same steps, so that the absence of variants is checked as
    // carefully as their presence.
    for (bool on : {false, true}) {
        SCOPED_TRACE(on ? "with 64-bit indexing" : "without");
        vk_device_struct d;
        capable_record(d, "Vulkan7");
        d.coopmat_support = d.coopmat2 = false;  // the scalar path, with its integer-dot sets
        d.shader_64b_indexing = on;
        std::vector<vk_pipeline> all;
        std::vector<const uint32_t*> spirv;
        vk_shader_load_pass pass;
        pass.registered = &all;
        pass.registered_spirv = &spirv;
        ovra_vk_register_pipelines(d, pass);
        // Has to stop the test on a mismatch, since the loop below indexes both vectors with one
        // counter.
        ASSERT_EQ(all.size(), spirv.size());
        // Keyed by the address of the record, which stays valid because the vector of pipelines
        // holds on to them. The first registration of a record is the one kept.
        std::map<const vk_pipeline_struct*, const uint32_t*> module;
        for (size_t i = 0; i < all.size(); i++) module.emplace(all[i].get(), spirv[i]);

        std::vector<vk_pipeline> products;
        for (const auto& kv : d.pipeline_matmul_sets) {
            for (const auto& pair : kv.second) {
                products.push_back(pair.unaligned);
                if (pair.aligned) products.push_back(pair.aligned);
            }
        }
        // Walks the matrix-vector slots by variant and type. Combinations without a shader have an
        // empty slot; they are collected as well and removed afterwards in one place.
        for (int v = 0; v < 2; v++) {
            for (int t = 0; t < OVRA_TYPE_COUNT; t++) {
                for (const vk_pipeline& p : d.pipeline_mul_mat_vec_f32_f32[v][t]) products.push_back(p);
                for (const vk_pipeline& p : d.pipeline_mul_mat_vec_f16_f32[v][t]) products.push_back(p);
                for (const vk_pipeline& p : d.pipeline_mul_mat_vec_q8_1_f32[v][t]) products.push_back(p);
                products.push_back(d.pipeline_dequant_mul_mat_vec_id_f32[v][t]);
                products.push_back(d.pipeline_mul_mat_vec_id_q8_1_f32[v][t]);
            }
        }
        for (const vk_pipeline& p : d.pipeline_mul_mat_vec_p021_f16_f32) products.push_back(p);
        products.push_back(d.pipeline_mul_mat_vec_nc_f16_f32);
        // The checks below read p->name and other members, so the empty slots have to be gone
        // before them.
        products.erase(std::remove(products.begin(), products.end(), nullptr), products.end());
        // The tiled (plain and integer-dot), expert and vector families are all there.
        auto named = [&](const std::string& part) {
            return std::any_of(products.begin(), products.end(),
                               [&](const vk_pipeline& p) { return p->name.find(part) != std::string::npos; });
        };
        for (const char* part : {"matmul_f16", "matmul_id_", "matmul_q4_0_q8_1", "mul_mat_vec_q4_0_f32_f32",
                                 "mul_mat_vec_q4_0_q8_1_f32", "mul_mat_vec_id_q4_0_f32", "mul_mat_vec_id_q4_0_q8_1_f32",
                                 "mul_mat_vec_nc_f16_f32", "mul_mat_vec_p021_f16_f32"}) {
            EXPECT_TRUE(named(part)) << part;
        }
        // A lower bound against a nearly empty list, not the exact number of pipelines, so adding
        // or removing a few kernels does not disturb it.
        ASSERT_GT(products.size(), 100u);
        for (const vk_pipeline& p : products) {
            SCOPED_TRACE(p->name);
            // The slots must hold the plain pipeline; the variant is reached through next_64b
            // alone. A variant stored in a slot would be used for small tensors as well.
            ASSERT_FALSE(p->is_64b_indexing);
            const vk_pipeline chosen = ovra_vk_64b_variant(p);
            if (!on) {
                EXPECT_EQ(p->next_64b, nullptr);
                EXPECT_EQ(chosen, p);
                continue;
            }
            ASSERT_NE(p->next_64b, nullptr);
            EXPECT_EQ(chosen, p->next_64b);
            EXPECT_TRUE(chosen->is_64b_indexing);
            EXPECT_EQ(chosen->name, p->name);
            EXPECT_EQ(chosen->push_constant_size, p->push_constant_size);
            EXPECT_EQ(chosen->parameter_count, p->parameter_count);
            // The counts are in a plain array, which would be compared by address. Copying the
            // three values into vectors compares their contents.
            EXPECT_EQ(std::vector<uint32_t>(chosen->wg_denoms, chosen->wg_denoms + 3),
                      std::vector<uint32_t>(p->wg_denoms, p->wg_denoms + 3));
            EXPECT_EQ(chosen->align, p->align);
            // Looking up a missing key with the index operator would insert a null pointer, and
            // two missing entries would then look equal. The count checks rule that out before the
            // modules are compared.
            ASSERT_EQ(module.count(p.get()), 1u);
            ASSERT_EQ(module.count(chosen.get()), 1u);
            EXPECT_EQ(module[chosen.get()], module[p.get()]);
        }
    }
}

#if OVRA_VK_CURRENT_HEADERS
// The feature chain of device creation, one extension set a row: the Vulkan 1.1 and 1.2 structures first,
// then each present structure in its fixed place, with the extensions it enables.
TEST(VkProbing, FeatureChainOrder) {
    using R = vk_feature_chain_request;
    // The members to switch on are given as pointers, and the expected structures and extensions
    // are separate lists because they do not pair up: subgroup size control and cooperative
    // matrices chain a structure without adding an extension here, and external memory and
    // semaphores do the reverse.
    struct row {
        const char* set;
        std::vector<bool R::*> on;
        std::vector<VkStructureType> tail;  // after the Vulkan 1.1 and 1.2 structures
        std::vector<std::string> extensions;
    };
    // The order in which a row lists its members has no effect. The row for microscaling names the
    // dot product first and the microscaling types last, yet expects them in the opposite order,
    // because the chain has one fixed order. A new structure needs a place in the last row, which
    // checks that order across the whole chain.
    const row rows[] = {
        {"none", {}, {}, {}},
        {"subgroup size control: extension added later", {&R::subgroup_size_control},
         {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_FEATURES}, {}},
        {"cooperative matrices: extension added later", {&R::coopmat},
         {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COOPERATIVE_MATRIX_FEATURES_KHR}, {}},
        {"cooperative matrices 2 with decode vectors and brain floats",
         {&R::coopmat, &R::coopmat2, &R::decode_vector, &R::bfloat16},
         {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COOPERATIVE_MATRIX_FEATURES_KHR,
          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COOPERATIVE_MATRIX_2_FEATURES_NV,
          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COOPERATIVE_MATRIX_DECODE_VECTOR_FEATURES_NV,
          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_BFLOAT16_FEATURES_KHR},
         {VK_NV_COOPERATIVE_MATRIX_2_EXTENSION_NAME, VK_NV_COOPERATIVE_MATRIX_DECODE_VECTOR_EXTENSION_NAME,
          VK_KHR_SHADER_BFLOAT16_EXTENSION_NAME}},
        {"microscaling, 8-bit floats, mixed-float dot",
         {&R::mixed_dot, &R::float8, &R::ocp_types},
         {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_OCP_MICROSCALING_TYPES_FEATURES_EXT,
          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_FLOAT8_FEATURES_EXT,
          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_MIXED_FLOAT_DOT_PRODUCT_FEATURES_VALVE},
         {VK_EXT_SHADER_OCP_MICROSCALING_TYPES_EXTENSION_NAME, VK_EXT_SHADER_FLOAT8_EXTENSION_NAME,
          VK_VALVE_SHADER_MIXED_FLOAT_DOT_PRODUCT_EXTENSION_NAME}},
        {"64-bit indexing with maintenance 5", {&R::indexing_64b, &R::maintenance5},
         {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_64_BIT_INDEXING_FEATURES_EXT,
          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_5_FEATURES_KHR},
         {VK_EXT_SHADER_64BIT_INDEXING_EXTENSION_NAME, VK_KHR_MAINTENANCE_5_EXTENSION_NAME}},
        {"maintenance 5 alone is not chained", {&R::maintenance5}, {}, {}},
        {"extensions without structures", {&R::external_semaphore_fd, &R::external_memory_host}, {},
         {VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME, VK_KHR_EXTERNAL_SEMAPHORE_FD_EXTENSION_NAME}},
        {"every one",
         {&R::sync_queues, &R::robustness, &R::memory_priority, &R::subgroup_size_control, &R::coopmat, &R::coopmat2,
          &R::decode_vector, &R::bfloat16, &R::ocp_types, &R::float8, &R::maintenance4, &R::integer_dot,
          &R::shader_clock, &R::mixed_dot, &R::exec_props, &R::explicit_layout, &R::external_memory_host,
          &R::external_semaphore_fd, &R::indexing_64b, &R::maintenance5, &R::device_fault},
         {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_INTERNALLY_SYNCHRONIZED_QUEUES_FEATURES_KHR,
          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PIPELINE_ROBUSTNESS_FEATURES_EXT,
          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PRIORITY_FEATURES_EXT,
          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_FEATURES,
          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COOPERATIVE_MATRIX_FEATURES_KHR,
          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COOPERATIVE_MATRIX_2_FEATURES_NV,
          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COOPERATIVE_MATRIX_DECODE_VECTOR_FEATURES_NV,
          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_BFLOAT16_FEATURES_KHR,
          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_OCP_MICROSCALING_TYPES_FEATURES_EXT,
          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_FLOAT8_FEATURES_EXT,
          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_FEATURES,
          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_INTEGER_DOT_PRODUCT_FEATURES,
          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_CLOCK_FEATURES_KHR,
          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_MIXED_FLOAT_DOT_PRODUCT_FEATURES_VALVE,
          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PIPELINE_EXECUTABLE_PROPERTIES_FEATURES_KHR,
          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_WORKGROUP_MEMORY_EXPLICIT_LAYOUT_FEATURES_KHR,
          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_64_BIT_INDEXING_FEATURES_EXT,
          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_5_FEATURES_KHR,
          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FAULT_FEATURES_EXT},
         {VK_KHR_INTERNALLY_SYNCHRONIZED_QUEUES_EXTENSION_NAME, VK_EXT_PIPELINE_ROBUSTNESS_EXTENSION_NAME,
          VK_EXT_MEMORY_PRIORITY_EXTENSION_NAME, VK_NV_COOPERATIVE_MATRIX_2_EXTENSION_NAME,
          VK_NV_COOPERATIVE_MATRIX_DECODE_VECTOR_EXTENSION_NAME, VK_KHR_SHADER_BFLOAT16_EXTENSION_NAME,
          VK_EXT_SHADER_OCP_MICROSCALING_TYPES_EXTENSION_NAME, VK_EXT_SHADER_FLOAT8_EXTENSION_NAME,
          VK_KHR_MAINTENANCE_4_EXTENSION_NAME, VK_KHR_SHADER_INTEGER_DOT_PRODUCT_EXTENSION_NAME,
          VK_KHR_SHADER_CLOCK_EXTENSION_NAME, VK_VALVE_SHADER_MIXED_FLOAT_DOT_PRODUCT_EXTENSION_NAME,
          VK_KHR_PIPELINE_EXECUTABLE_PROPERTIES_EXTENSION_NAME, VK_KHR_WORKGROUP_MEMORY_EXPLICIT_LAYOUT_EXTENSION_NAME,
          VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME, VK_KHR_EXTERNAL_SEMAPHORE_FD_EXTENSION_NAME,
          VK_EXT_SHADER_64BIT_INDEXING_EXTENSION_NAME, VK_KHR_MAINTENANCE_5_EXTENSION_NAME,
          VK_EXT_DEVICE_FAULT_EXTENSION_NAME}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.set);
        // A fresh request for each row, so that no feature carries over from the one before.
        R req;
        for (bool R::*m : r.on) req.*m = true;
        std::vector<std::string> ext;
        const std::vector<VkStructureType> got = ovra_vk_feature_chain_types(req, &ext);
        std::vector<VkStructureType> want = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES,
                                             VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
        want.insert(want.end(), r.tail.begin(), r.tail.end());
        // Compares whole vectors, so a structure that is missing, doubled or out of place fails,
        // as does one that was not asked for. The extensions are compared in the same strict way.
        EXPECT_EQ(got, want);
        EXPECT_EQ(ext, r.extensions);
    }
}
#endif
