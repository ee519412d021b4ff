// The Vulkan backend: the process-wide instance and device choice, the
// registry entry and device handles, the device record with its capability
// probing and queues, backend contexts, command contexts and submission.
#include "ovra-vulkan-impl.h"
#include "ovra-vulkan-diagnostics.h"
#include "ovra-vulkan-fusion.h"
#include "vk-ops.h"
#include "vk-ops-train.h"
#include "vk-ops-route.h"
#include "vk-ops-solve.h"
#include "ovra-platform.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

// The one instance record that the whole backend shares. instance_create fills the handle and the
// debug entry points, instance_choose_devices the device lists, and ovra_vk_get_device the cache
// of device records. A device number here is a position in device_indices, and the entry found
// there is the position in the driver's own enumeration: with device_indices = {2, 0}, device 0 is
// the third physical device. The lists for the memory budget and for host import go by the first
// number, not the second.
vk_instance_t vk_instance;
// Set after both set-up stages have succeeded, so that ovra_vk_instance_init can return at once.
// Code that reads the device lists counts on that call having come first.
bool vk_instance_initialized = false;
// Logging switches for the whole process, read from the environment in instance_choose_devices.
// Changing the variables after that has no effect on them.
vk_switches vk_switch;

// The message of an initialisation that failed after the Vulkan instance had
// been created; every later call fails with it.
static std::string vk_instance_failure;

// ovra_backend_vk_device_init_backend puts the address of these bytes in the backends it makes,
// and ovra_backend_is_vk compares a backend's guid with them.
static ovra_guid ovra_backend_vk_guid = {0xb8, 0xf7, 0x4f, 0x86, 0x40, 0x3c, 0xe1, 0x02,
                                         0x91, 0xc8, 0xdd, 0xe9, 0x02, 0x3f, 0xc0, 0x2b};

// ---- instance ----

std::vector<VkPhysicalDevice> ovra_vk_enumerate_physical_devices() {
    std::vector<VkPhysicalDevice> devices;
    VkResult r;
    // The count and the list come from two calls, and a device can appear between them. The driver
    // then answers VK_INCOMPLETE and the loop starts over with a new count. If a device went away
    // instead, n holds the number written and the second resize drops the empty tail.
    do {
        uint32_t n = 0;
        ovra_vk_check(vkEnumeratePhysicalDevices(vk_instance.instance, &n, nullptr),
                      "vk::Instance::enumeratePhysicalDevices");
        devices.resize(n);
        r = vkEnumeratePhysicalDevices(vk_instance.instance, &n, devices.data());
        devices.resize(n);
    } while (r == VK_INCOMPLETE);
    ovra_vk_check(r, "vk::Instance::enumeratePhysicalDevices");
    return devices;
}

// Uses the count-then-fill pair of calls without a retry loop. The last resize trims the list when
// the second call writes fewer entries than the first one announced.
static std::vector<VkExtensionProperties> device_extensions(VkPhysicalDevice pd) {
    uint32_t n = 0;
    ovra_vk_check(vkEnumerateDeviceExtensionProperties(pd, nullptr, &n, nullptr),
                  "vk::PhysicalDevice::enumerateDeviceExtensionProperties");
    std::vector<VkExtensionProperties> ext(n);
    ovra_vk_check(vkEnumerateDeviceExtensionProperties(pd, nullptr, &n, ext.data()),
                  "vk::PhysicalDevice::enumerateDeviceExtensionProperties");
    ext.resize(n);
    return ext;
}

// Compares whole names, so a name that is merely the beginning of another does not match. An empty
// list gives false.
static bool has_extension(const std::vector<VkExtensionProperties>& ext, const char* name) {
    for (const auto& e : ext) {
        if (strcmp(e.extensionName, name) == 0) return true;
    }
    return false;
}

namespace {

// A chain of extension structures that stays put while Vulkan reads it.
class vk_chain {
public:
    // Allocates a zeroed structure, stamps its type and links it behind the last one. The
    // structure has its own heap block, so the returned reference and the pNext links stay valid
    // while items_ grows, and the block is freed with the chain. Zeroing matters: a field the
    // driver leaves alone reads as false, and the pNext of the last structure ends the list. T
    // must be a Vulkan structure that begins with sType and pNext, because it is linked through
    // VkBaseOutStructure.
    template <typename T>
    T& add(VkStructureType type) {
        auto* s = static_cast<T*>(calloc(1, sizeof(T)));
        if (s == nullptr) throw std::bad_alloc();
        s->sType = type;
        items_.emplace_back(s, free);
        auto* base = reinterpret_cast<VkBaseOutStructure*>(s);
        if (last_ != nullptr) last_->pNext = base;
        last_ = base;
        if (first_ == nullptr) first_ = s;
        return *s;
    }
    // The structure when `on`, else none.
    template <typename T>
    T* add_if(bool on, VkStructureType type) {
        // A null result lets the caller treat "not offered" and "offered but off" alike, by
        // testing the pointer before the field.
        return on ? &add<T>(type) : nullptr;
    }
    // Null for an empty chain, which Vulkan takes as the end of a pNext list.
    void* head() const { return first_; }

private:
    std::vector<std::unique_ptr<void, void (*)(void*)>> items_;
    VkBaseOutStructure* last_ = nullptr;
    void* first_ = nullptr;
};

}  // namespace

static void print_gpu_info(size_t idx);

#if OVRA_VK_HDR_CM2
// All seven cooperative-matrix-2 features reported (none when the structure was not chained).
static bool coopmat2_all_features(const VkPhysicalDeviceCooperativeMatrix2FeaturesNV* f) {
    // One feature that is off refuses the whole extension, because the callers work with a single
    // yes or no. The null test must come first.
    return f != nullptr && f->cooperativeMatrixWorkgroupScope && f->cooperativeMatrixFlexibleDimensions &&
           f->cooperativeMatrixReductions && f->cooperativeMatrixConversions &&
           f->cooperativeMatrixPerElementOperations && f->cooperativeMatrixTensorAddressing &&
           f->cooperativeMatrixBlockLoads;
}
#endif

// First stage of the set-up: the loader's global functions, the version check, the instance
// extensions, then vkCreateInstance. The steps that can throw come before the instance exists or
// are its creation, so a failure leaves no instance and ovra_vk_instance_init may call this again.
// The debug entry points are fetched last because they need the instance.
static void instance_create() {
    ovra_vk_dispatch_init();
    uint32_t api_version = 0;
    // A Vulkan 1.0 loader does not have this function, so it is looked up by name instead of being
    // called directly. A null pointer therefore means a version below 1.2 and is refused like one.
    auto enumerate_version =
        (PFN_vkEnumerateInstanceVersion)vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkEnumerateInstanceVersion");
    if (enumerate_version != nullptr) ovra_vk_check(enumerate_version(&api_version), "vk::enumerateInstanceVersion");
    if (enumerate_version == nullptr || api_version < VK_API_VERSION_1_2) {
        OVRA_LOG_ERROR("ovra_vulkan: Error: Vulkan 1.2 required.\n");
        throw vk_error(VK_ERROR_FEATURE_NOT_PRESENT, "Vulkan 1.2 required");
    }
    VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "ovra-vulkan";
    app.applicationVersion = 1;
    // Asks for the version the loader reports, not for a fixed 1.2, so the instance may be used
    // with newer core functions where the device has them.
    app.apiVersion = api_version;

    uint32_t n_ext = 0;
    ovra_vk_check(vkEnumerateInstanceExtensionProperties(nullptr, &n_ext, nullptr),
                  "vk::enumerateInstanceExtensionProperties");
    std::vector<VkExtensionProperties> inst_ext(n_ext);
    ovra_vk_check(vkEnumerateInstanceExtensionProperties(nullptr, &n_ext, inst_ext.data()),
                  "vk::enumerateInstanceExtensionProperties");
    inst_ext.resize(n_ext);
    // Labels and object names need both the extension and the environment variable. The outcome
    // ends up in vk_instance.debug_utils_support, the one flag that the label calls elsewhere test
    // before they use the function pointers fetched below.
    bool debug_utils = false;
    if (!has_extension(inst_ext, VK_EXT_DEBUG_UTILS_EXTENSION_NAME)) {
        ovra_plat_log_printf("ovra_vulkan: WARNING: Instance extension VK_EXT_debug_utils not found.\n");
    } else {
        debug_utils = ovra_vk_env_set("OVRA_VK_DEBUG_MARKERS");
    }
    std::vector<const char*> extensions;
    if (debug_utils) extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);

    VkInstanceCreateInfo ci = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
#if OVRA_VK_HDR_LAYER_SETTINGS
    // Tells the Khronos validation layer to leave its best-practices checks off. The value, the
    // setting and the chain structure are locals, which is enough because vkCreateInstance reads
    // them during the call.
    const VkBool32 best_practices = VK_FALSE;
    VkLayerSettingEXT setting = {"VK_LAYER_KHRONOS_validation", "validate_best_practices",
                                 VK_LAYER_SETTING_TYPE_BOOL32_EXT, 1, &best_practices};
    VkLayerSettingsCreateInfoEXT settings = {VK_STRUCTURE_TYPE_LAYER_SETTINGS_CREATE_INFO_EXT, nullptr, 1, &setting};
    ci.pNext = &settings;
#endif
    ci.pApplicationInfo = &app;
    ci.enabledExtensionCount = (uint32_t)extensions.size();
    ci.ppEnabledExtensionNames = extensions.data();
    ovra_vk_check(vkCreateInstance(&ci, nullptr, &vk_instance.instance), "vk::createInstance");

    if (debug_utils) {
        VkInstance inst = vk_instance.instance;
        // Functions of an instance extension are fetched through the instance that enabled it, so
        // this block has to follow vkCreateInstance.
        vk_instance.debug_utils_support = true;
        vk_instance.pfn_vkSetDebugUtilsObjectNameEXT =
            (PFN_vkSetDebugUtilsObjectNameEXT)vkGetInstanceProcAddr(inst, "vkSetDebugUtilsObjectNameEXT");
        vk_instance.pfn_vkQueueBeginDebugUtilsLabelEXT =
            (PFN_vkQueueBeginDebugUtilsLabelEXT)vkGetInstanceProcAddr(inst, "vkQueueBeginDebugUtilsLabelEXT");
        vk_instance.pfn_vkQueueEndDebugUtilsLabelEXT =
            (PFN_vkQueueEndDebugUtilsLabelEXT)vkGetInstanceProcAddr(inst, "vkQueueEndDebugUtilsLabelEXT");
        vk_instance.pfn_vkCmdBeginDebugUtilsLabelEXT =
            (PFN_vkCmdBeginDebugUtilsLabelEXT)vkGetInstanceProcAddr(inst, "vkCmdBeginDebugUtilsLabelEXT");
        vk_instance.pfn_vkCmdEndDebugUtilsLabelEXT =
            (PFN_vkCmdEndDebugUtilsLabelEXT)vkGetInstanceProcAddr(inst, "vkCmdEndDebugUtilsLabelEXT");
        vk_instance.pfn_vkCmdInsertDebugUtilsLabelEXT =
            (PFN_vkCmdInsertDebugUtilsLabelEXT)vkGetInstanceProcAddr(inst, "vkCmdInsertDebugUtilsLabelEXT");
    }
}

// Second stage of the set-up: reads the logging switches, describes the physical devices, lets
// ovra_vk_choose_devices pick among them and records what the chosen ones support. The lists for
// the budget and for host import must keep the length and order of device_indices, which is why
// instance_reset empties all three together when this throws.
static void instance_choose_devices() {
    vk_switch.perf_logger_enabled = ovra_vk_env_set("OVRA_VK_PERF_LOGGER");
    vk_switch.perf_logger_concurrent = ovra_vk_env_set("OVRA_VK_PERF_LOGGER_CONCURRENT");
    vk_switch.sync_logger_enabled = ovra_vk_env_set("OVRA_VK_SYNC_LOGGER");
    vk_switch.memory_logger_enabled = ovra_vk_env_set("OVRA_VK_MEMORY_LOGGER");
    const char* stats = getenv("OVRA_VK_PIPELINE_STATS");
    vk_switch.pipeline_stats_filter = stats ? stats : "";
    vk_switch.perf_logger_frequency = ovra_vk_env_u32("OVRA_VK_PERF_LOGGER_FREQUENCY", 1);
    if (vk_switch.perf_logger_frequency == 0) {
        OVRA_LOG_WARN("ovra_vulkan: OVRA_VK_PERF_LOGGER_FREQUENCY=0 is read as 1\n");
        vk_switch.perf_logger_frequency = 1;
    }

    // The instance-level functions can be loaded only now that the instance exists, and the
    // enumeration on the next line already goes through them.
    ovra_vk_dispatch_init(vk_instance.instance);
    std::vector<VkPhysicalDevice> pds = ovra_vk_enumerate_physical_devices();
    std::vector<vk_physical_device_desc> descs(pds.size());
    for (size_t i = 0; i < pds.size(); i++) {
        // The three structures are linked by hand from the last to the first: props points at id,
        // and id at driver. One query fills them all, so the initialisers have to stay in this
        // order.
        VkPhysicalDeviceDriverProperties driver = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
        VkPhysicalDeviceIDProperties id = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES, &driver};
        VkPhysicalDeviceProperties2 props = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &id};
        vkGetPhysicalDeviceProperties2(pds[i], &props);
        VkPhysicalDeviceVulkan11Features f11 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
        VkPhysicalDeviceFeatures2 feats = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &f11};
        vkGetPhysicalDeviceFeatures2(pds[i], &feats);
        vk_physical_device_desc& d = descs[i];
        d.type = props.properties.deviceType;
        d.vendor_id = props.properties.vendorID;
        d.driver_id = driver.driverID;
        memcpy(d.uuid, id.deviceUUID, VK_UUID_SIZE);
        memcpy(d.luid, id.deviceLUID, VK_LUID_SIZE);
        // Vulkan gives deviceLUID a meaning only where this flag is set, so the flag travels with
        // the bytes.
        d.luid_valid = id.deviceLUIDValid;
        d.storage_16bit = f11.storageBuffer16BitAccess;
    }
    std::vector<size_t> indices;
    // Works on the descriptions, not on the device handles. What this call and the next leave in
    // indices is final: entry i becomes device i of the backend.
    ovra_vk_choose_devices(descs, getenv("OVRA_VK_VISIBLE_DEVICES"), indices);
    ovra_vk_cap_device_list(indices);
    vk_instance.device_indices = indices;
    OVRA_LOG_DEBUG("ovra_vulkan: Found %zu Vulkan devices:\n", indices.size());

    // Counts the chosen devices that can import host memory. The flag set after the loop needs at
    // least two of them, with device 0 among them.
    size_t importers = 0;
    for (size_t i = 0; i < indices.size(); i++) {
        VkPhysicalDevice pd = pds[indices[i]];
        auto ext = device_extensions(pd);
        vk_instance.device_supports_membudget.push_back(has_extension(ext, VK_EXT_MEMORY_BUDGET_EXTENSION_NAME));
        bool import = false;
        // Import needs the extension, and is refused for one driver and one vendor id even where
        // the extension is present. The alignment comes from a structure that belongs to the
        // extension, so it is queried only inside this test.
        if (has_extension(ext, VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME)) {
            VkPhysicalDeviceExternalMemoryHostPropertiesEXT host = {
                VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT};
            VkPhysicalDeviceDriverProperties driver = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES, &host};
            VkPhysicalDeviceProperties2 props = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &driver};
            vkGetPhysicalDeviceProperties2(pd, &props);
            import = driver.driverID != VK_DRIVER_ID_MOLTENVK && props.properties.vendorID != 0x1002;
            if (import) {
                // One alignment serves all importing devices, so the strictest wins: with 4096 on
                // one device and 65536 on another, 65536 is kept. Vulkan's import alignments are
                // powers of two, so the largest is a multiple of the others.
                vk_instance.host_import_alignment =
                    std::max<uint64_t>(vk_instance.host_import_alignment, host.minImportedHostPointerAlignment);
                importers++;
            }
        }
        vk_instance.device_supports_host_import.push_back(import);
        // Takes the position in device_indices, so that list has to be stored before this loop
        // runs.
        print_gpu_info(i);
    }
    // The count is tested first, which also keeps entry 0 from being read when no device was
    // chosen.
    vk_instance.multi_device_host_import = importers >= 2 && vk_instance.device_supports_host_import[0];
}

// The instance itself stays, as after a set-up that succeeds: it lives until
// the process ends. Destroying it unloads the driver, which leaves a block of
// its own behind that nothing can free (a leak at exit).
static void instance_reset() {
    vk_instance.debug_utils_support = false;
    vk_instance.device_indices.clear();
    vk_instance.device_supports_membudget.clear();
    vk_instance.device_supports_host_import.clear();
    vk_instance.host_import_alignment = 0;
    vk_instance.multi_device_host_import = false;
}

// There are three outcomes: a finished set-up returns at once, an earlier failure in choosing the
// devices is thrown again with its first message, and otherwise both stages run. The stages fail
// differently. Without an instance a later call may try again, but once the instance exists a
// failure is final, since running instance_create a second time would make a second instance.
void ovra_vk_instance_init() {
    if (vk_instance_initialized) return;
    if (!vk_instance_failure.empty()) throw std::runtime_error(vk_instance_failure);
    instance_create();  // failures here leave nothing behind, and a later call tries again
    try {
        instance_choose_devices();
    } catch (const std::exception& e) {
        // A half-chosen device list would not match its per-device lists.
        instance_reset();
        vk_instance_failure = e.what();
        throw;
    }
    vk_instance_initialized = true;
}

// device is a position in device_indices. snprintf cuts a long name to size - 1 characters and
// ends it with a zero.
void ovra_vk_get_device_description(int device, char* text, size_t size) {
    OVRA_ASSERT(device < (int)vk_instance.device_indices.size());
    auto pds = ovra_vk_enumerate_physical_devices();
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(pds[vk_instance.device_indices[device]], &props);
    snprintf(text, size, "%s", props.deviceName);
}

VkPhysicalDeviceType ovra_vk_get_physical_device_type(int device_idx) {
    OVRA_ASSERT(device_idx >= 0 && device_idx < (int)vk_instance.device_indices.size());
    auto pds = ovra_vk_enumerate_physical_devices();
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(pds[vk_instance.device_indices[device_idx]], &props);
    return props.deviceType;
}

// Gives the PCI address, such as 0000:03:00.0, or an empty string when the device lacks
// VK_EXT_pci_bus_info. ovra_backend_vk_device_get_props turns the empty result into a null
// device_id.
std::string ovra_vk_get_device_id(int device_idx) {
    OVRA_ASSERT(device_idx >= 0 && device_idx < (int)vk_instance.device_indices.size());
    auto pds = ovra_vk_enumerate_physical_devices();
    VkPhysicalDevice pd = pds[vk_instance.device_indices[device_idx]];
    if (!has_extension(device_extensions(pd), VK_EXT_PCI_BUS_INFO_EXTENSION_NAME)) return "";
    VkPhysicalDevicePCIBusInfoPropertiesEXT pci = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PCI_BUS_INFO_PROPERTIES_EXT};
    VkPhysicalDeviceProperties2 props = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &pci};
    vkGetPhysicalDeviceProperties2(pd, &props);
    // A 32-bit domain takes up to 8 digits: room for the longest id.
    char id[32];
    // %04x pads the domain to four digits but does not cut it. At eight hexadecimal digits for
    // each of three fields and two for the masked function, the longest text is 8 + 1 + 8 + 1 + 8
    // + 1 + 2 = 29 characters, which with its final zero fits the 32 bytes.
    snprintf(id, sizeof(id), "%04x:%02x:%02x.%x", pci.pciDomain, pci.pciBus, pci.pciDevice, pci.pciFunction & 0xff);
    return id;
}

// Works from the physical device alone, so no logical device has to exist. The budget structure is
// chained only where the extension was found during set-up, since its fields would otherwise not
// be filled. ovra_vk_memory_totals then gets null in place of the budget and usage arrays.
void ovra_vk_get_device_memory(int device, uint64_t* free, uint64_t* total) {
    OVRA_ASSERT(device < (int)vk_instance.device_indices.size());
    OVRA_ASSERT(device < (int)vk_instance.device_supports_membudget.size());
    auto pds = ovra_vk_enumerate_physical_devices();
    VkPhysicalDevice pd = pds[vk_instance.device_indices[device]];
    const bool budget = vk_instance.device_supports_membudget[device];
    VkPhysicalDeviceMemoryBudgetPropertiesEXT b = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT};
    VkPhysicalDeviceMemoryProperties2 mem = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2,
                                             budget ? &b : nullptr};
    vkGetPhysicalDeviceMemoryProperties2(pd, &mem);
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(pd, &props);
    ovra_vk_memory_totals(mem.memoryProperties, budget ? b.heapBudget : nullptr, budget ? b.heapUsage : nullptr,
                          props.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, free, total);
}

// Writes the one-line summary of a chosen device before any logical device exists. It makes its
// own queries, apart from those of device_probe_and_create, so many extension tests and disabling
// variables appear in both. A condition changed in one place has to be changed in the other for
// the log to stay true.
static void print_gpu_info(size_t idx) {
    OVRA_ASSERT(idx < vk_instance.device_indices.size());
    auto pds = ovra_vk_enumerate_physical_devices();
    const size_t p = vk_instance.device_indices[idx];
    // p comes from an earlier enumeration while pds was read just now, so the index is checked
    // against the new length before it is used.
    if (p >= pds.size()) {
        ovra_plat_log_printf("ovra_vulkan: Device with index %zu does not exist.\n", p);
        throw std::runtime_error("Device not found");
    }
    VkPhysicalDevice pd = pds[p];
    const auto ext = device_extensions(pd);
    auto has = [&](const char* name) { return has_extension(ext, name); };
    const bool fp16_ext = has(VK_KHR_16BIT_STORAGE_EXTENSION_NAME) && has(VK_KHR_SHADER_FLOAT16_INT8_EXTENSION_NAME);
    const bool dot_ext = has(VK_KHR_SHADER_INTEGER_DOT_PRODUCT_EXTENSION_NAME) &&
                         !ovra_vk_env_set("OVRA_VK_DISABLE_INTEGER_DOT_PRODUCT");

    vk_chain pchain;
    auto& sg = pchain.add<VkPhysicalDeviceSubgroupProperties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES);
    auto& driver = pchain.add<VkPhysicalDeviceDriverProperties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES);
    // Chained without a test for its extension. A driver that does not know the structure skips
    // it, and the zeroes from vk_chain::add then read as "not accelerated".
    auto& dotp = pchain.add<VkPhysicalDeviceShaderIntegerDotProductProperties>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_INTEGER_DOT_PRODUCT_PROPERTIES);
    VkPhysicalDeviceProperties2 props = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, pchain.head()};
    vkGetPhysicalDeviceProperties2(pd, &props);
    vk_chain fchain;
    auto& f12 = fchain.add<VkPhysicalDeviceVulkan12Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
    auto& f13 = fchain.add<VkPhysicalDeviceShaderIntegerDotProductFeatures>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_INTEGER_DOT_PRODUCT_FEATURES);
    // The newer structures, each chained where the device has its extension (and the headers know it).
    vk_summary_answers a;
#if OVRA_VK_HDR_KHR_COOPMAT
    auto* fcm = fchain.add_if<VkPhysicalDeviceCooperativeMatrixFeaturesKHR>(
        has(VK_KHR_COOPERATIVE_MATRIX_EXTENSION_NAME) && !ovra_vk_env_set("OVRA_VK_DISABLE_COOPMAT"),
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COOPERATIVE_MATRIX_FEATURES_KHR);
#endif
#if OVRA_VK_HDR_BFLOAT16
    auto* fbf = fchain.add_if<VkPhysicalDeviceShaderBfloat16FeaturesKHR>(
        has(VK_KHR_SHADER_BFLOAT16_EXTENSION_NAME) && !ovra_vk_env_set("OVRA_VK_DISABLE_BFLOAT16"),
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_BFLOAT16_FEATURES_KHR);
#endif
#if OVRA_VK_HDR_CM2
    auto* fcm2 = fchain.add_if<VkPhysicalDeviceCooperativeMatrix2FeaturesNV>(
        has(VK_NV_COOPERATIVE_MATRIX_2_EXTENSION_NAME) && !ovra_vk_env_set("OVRA_VK_DISABLE_COOPMAT2"),
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COOPERATIVE_MATRIX_2_FEATURES_NV);
#endif
#if OVRA_VK_HDR_DECODE_VECTOR
    auto* fdv = fchain.add_if<VkPhysicalDeviceCooperativeMatrixDecodeVectorFeaturesNV>(
        has(VK_NV_COOPERATIVE_MATRIX_DECODE_VECTOR_EXTENSION_NAME) &&
            !ovra_vk_env_set("OVRA_VK_DISABLE_COOPMAT2_DECODE_VECTOR"),
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COOPERATIVE_MATRIX_DECODE_VECTOR_FEATURES_NV);
#endif
#if OVRA_VK_HDR_OCP_TYPES
    auto* focp = fchain.add_if<VkPhysicalDeviceShaderOCPMicroscalingTypesFeaturesEXT>(
        has(VK_EXT_SHADER_OCP_MICROSCALING_TYPES_EXTENSION_NAME),
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_OCP_MICROSCALING_TYPES_FEATURES_EXT);
#endif
#if OVRA_VK_HDR_FLOAT8
    auto* ff8 = fchain.add_if<VkPhysicalDeviceShaderFloat8FeaturesEXT>(
        has(VK_EXT_SHADER_FLOAT8_EXTENSION_NAME), VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_FLOAT8_FEATURES_EXT);
#endif
#if OVRA_VK_HDR_MIXED_DOT
    auto* fmix = fchain.add_if<VkPhysicalDeviceShaderMixedFloatDotProductFeaturesVALVE>(
        has(VK_VALVE_SHADER_MIXED_FLOAT_DOT_PRODUCT_EXTENSION_NAME) && !ovra_vk_env_set("OVRA_VK_DISABLE_DOT2"),
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_MIXED_FLOAT_DOT_PRODUCT_FEATURES_VALVE);
#endif
    VkPhysicalDeviceFeatures2 feats = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, fchain.head()};
    // The fields of the chained structures hold zeroes until this call, so the answers are read
    // after it. A pointer that add_if left null gives false.
    vkGetPhysicalDeviceFeatures2(pd, &feats);
#if OVRA_VK_HDR_KHR_COOPMAT
    a.khr_coopmat = fcm != nullptr && fcm->cooperativeMatrix;
#endif
#if OVRA_VK_HDR_BFLOAT16
    a.bf16 = fbf != nullptr && fbf->shaderBFloat16Type;
#endif
#if OVRA_VK_HDR_CM2
    a.coopmat2_all = coopmat2_all_features(fcm2);
#endif
#if OVRA_VK_HDR_DECODE_VECTOR
    a.decode_vector = fdv != nullptr && fdv->cooperativeMatrixDecodeVector;
#endif
#if OVRA_VK_HDR_OCP_TYPES
    a.ocp_types = focp != nullptr && focp->shaderFloat4;
#endif
#if OVRA_VK_HDR_FLOAT8
    a.float8 = ff8 != nullptr && ff8->shaderFloat8;
#endif
#if OVRA_VK_HDR_MIXED_DOT
    a.mixed_float_dot = fmix != nullptr && fmix->shaderMixedFloatDotProductFloat16AccFloat32;
#endif
    a.disable_ocp_fp4 = ovra_vk_env_set("OVRA_VK_DISABLE_OCP_FP4");
    VkPhysicalDeviceMemoryProperties mem;
    vkGetPhysicalDeviceMemoryProperties(pd, &mem);

    vk_architecture_facts f;
    f.vendor_id = props.properties.vendorID;
    f.amd_shader_core_properties = has(VK_AMD_SHADER_CORE_PROPERTIES_EXTENSION_NAME);
    f.integer_dot_product_ext = has(VK_KHR_SHADER_INTEGER_DOT_PRODUCT_EXTENSION_NAME);
    f.coopmat = has("VK_KHR_cooperative_matrix");
    f.nv_sm_builtins = has(VK_NV_SHADER_SM_BUILTINS_EXTENSION_NAME);
    f.dot_mixed_accelerated = dotp.integerDotProduct4x8BitPackedMixedSignednessAccelerated;
    f.dot_signed_accelerated = dotp.integerDotProduct4x8BitPackedSignedAccelerated;
    const vk_device_architecture arch = ovra_vk_classify_architecture(f);

    const bool uma = props.properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    // Half-precision floats need both extensions, the feature itself and a disabling variable that
    // is not set.
    a.fp16 = fp16_ext && f12.shaderFloat16 && !ovra_vk_env_set("OVRA_VK_DISABLE_F16");
    const bool int_dot = dot_ext && f13.shaderIntegerDotProduct &&
                         (dotp.integerDotProduct4x8BitPackedSignedAccelerated ||
                          dotp.integerDotProduct4x8BitPackedMixedSignednessAccelerated);
    // A reported feature can still be refused by the vendor rule. That rule needs the
    // architecture, which is why the answer is narrowed in this second step.
    a.khr_coopmat = a.khr_coopmat && ovra_vk_coopmat_vendor_allows(f.vendor_id, driver.driverID, arch, uma);
    const vk_summary_fields sf = ovra_vk_summary_fields(a);
    // 0 means that there is no override, and the log then shows the driver's own subgroup size.
    const uint32_t override_size = ovra_vk_get_subgroup_size("", arch);
    OVRA_LOG_DEBUG("ovra_vulkan: %zu = %s (%s) | uma: %d | rebar: %d | fp16: %s | bf16: %d | fp4: %d | warp size: %zu | "
                   "shared memory: %d | int dot: %d | matrix cores: %s\n",
                   idx, props.properties.deviceName, driver.driverName, uma, ovra_vk_has_host_visible_vidmem(mem),
                   sf.fp16, (int)a.bf16, (int)sf.fp4, (size_t)(override_size ? override_size : sg.subgroupSize),
                   (int)props.properties.limits.maxComputeSharedMemorySize, int_dot, sf.matrix_cores);
    if (props.properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) {
        OVRA_LOG_DEBUG("ovra_vulkan: Warning: Device type is CPU. This is probably not the device you want.\n");
    }
}

// ---- queues and command pools ----

void vk_queue_handle::submit(uint32_t count, const VkSubmitInfo* submits, VkFence fence) {
    // Locks only when submit_mutex is set, which create_queue does for one vendor id. Vulkan wants
    // a queue to be used by one thread at a time, so without that mutex the exclusion has to come
    // from the driver or the caller. vk_queue_handle_synchronized adds a lock of its own.
    std::unique_lock<std::mutex> lock;
    if (submit_mutex != nullptr) lock = std::unique_lock<std::mutex>(*submit_mutex);
    VkResult r = vkQueueSubmit(queue, count, submits, fence);
    if (r == VK_ERROR_DEVICE_LOST) {
        // The record may already be going away; report only while it exists.
        if (vk_device dev = device.lock()) ovra_vk_report_device_lost(*dev);
    }
    // Throws only after the report above, so the log already holds the fault details when the
    // exception leaves.
    ovra_vk_check(r, "vk::Queue::submit");
}

// Takes two locks in a fixed order, the mutex shared by the device's queues and then the queue's
// own, so that two submitting threads cannot block each other. Both are still held while a lost
// device is reported, so nothing in that report may submit to this queue: the mutexes are not
// recursive.
void vk_queue_handle_synchronized::submit(uint32_t count, const VkSubmitInfo* submits, VkFence fence) {
    std::unique_lock<std::mutex> outer;
    if (submit_mutex != nullptr) outer = std::unique_lock<std::mutex>(*submit_mutex);
    std::lock_guard<std::mutex> lock(mutex);
    VkResult r = vkQueueSubmit(queue, count, submits, fence);
    if (r == VK_ERROR_DEVICE_LOST) {
        if (vk_device dev = device.lock()) ovra_vk_report_device_lost(*dev);
    }
    ovra_vk_check(r, "vk::Queue::submit");
}

// A pool belongs to one queue family, and ovra_vk_submit sends a context to the queue stored in
// its pool, so pool and queue have to match. The flags announce short-lived buffers and allow one
// buffer to be reset on its own. q is kept as a plain pointer and must outlive the use of the
// pool.
void ovra_vk_command_pool_init(vk_command_pool& pool, vk_device_struct& device, vk_queue* q) {
    pool.cmd_buffers.clear();
    pool.q = q;
    VkCommandPoolCreateInfo ci = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    ci.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT | VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    ci.queueFamilyIndex = q->queue_family_index;
    ovra_vk_check(vkCreateCommandPool(device.device, &ci, nullptr, &pool.pool), "vk::Device::createCommandPool");
}

// Counts the buffers handed out since the last pool reset, not those still running on the GPU: a
// buffer that finished long ago still counts until ovra_vk_command_pool_cleanup.
size_t ovra_vk_command_pool_in_use_count(const vk_command_pool& pool) {
    return (size_t)std::count_if(pool.cmd_buffers.begin(), pool.cmd_buffers.end(),
                                 [](const vk_command_buffer& b) { return b.in_use; });
}

// Takes back all command buffers of the pool with one reset. Vulkan demands that none of them is
// still pending, so callers wait first: ovra_vk_submit_sync on its fence, and the backend in
// ovra_vk_synchronize before ovra_vk_graph_cleanup. The buffers stay allocated and are handed out
// again. A pool that was not created is skipped.
void ovra_vk_command_pool_cleanup(vk_device_struct& device, vk_command_pool& pool) {
    if (pool.pool == VK_NULL_HANDLE) return;
    ovra_vk_check(vkResetCommandPool(device.device, pool.pool, 0), "vk::Device::resetCommandPool");
    for (auto& b : pool.cmd_buffers) b.in_use = false;
}

// Destroying the pool frees its command buffers too, so the list only has to be cleared. The
// handle is set to null, and a second call then does nothing to Vulkan.
void ovra_vk_command_pool_destroy(vk_device_struct& device, vk_command_pool& pool) {
    if (pool.pool != VK_NULL_HANDLE) vkDestroyCommandPool(device.device, pool.pool, nullptr);
    pool.pool = VK_NULL_HANDLE;
    pool.cmd_buffers.clear();
}

// Hands out the first buffer that is not in use, else allocates a new one. use_counter is 0 for a
// new buffer and grows by one each time it is handed out again. The caller does not give the
// buffer back: it returns with all the others in ovra_vk_command_pool_cleanup.
vk_command_buffer* ovra_vk_create_cmd_buffer(vk_device_struct& device, vk_command_pool& pool) {
    for (auto& b : pool.cmd_buffers) {
        if (!b.in_use) {
            b.in_use = true;
            b.use_counter++;
            return &b;
        }
    }
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = pool.pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkCommandBuffer buf;
    ovra_vk_check(vkAllocateCommandBuffers(device.device, &ai, &buf), "vk::Device::allocateCommandBuffers");
    pool.cmd_buffers.push_back({buf, 0, true});
    return &pool.cmd_buffers.back();
}

// Writes the flags and pNext of ci and leaves the stage and layout to the caller. The chained
// structures lie in extras, which the caller owns, because they have to live until
// vkCreateComputePipelines returns. The chain is built from its end: the robustness structure
// first, then the 64-bit flags in front of it.
void ovra_vk_fill_pipeline_create(const vk_device_struct& device, bool is_64b_indexing, bool disable_robustness,
                                  VkComputePipelineCreateInfo& ci, vk_pipeline_create_extras& extras) {
    extras.robust = {VK_STRUCTURE_TYPE_PIPELINE_ROBUSTNESS_CREATE_INFO_EXT};
    if (device.pipeline_executable_properties_support) ci.flags |= VK_PIPELINE_CREATE_CAPTURE_STATISTICS_BIT_KHR;
    const void* next = nullptr;
    // Without the driver's bounds checks on storage and uniform buffers the shader has to stay
    // inside its bindings by itself. The checks go off only where the feature is enabled and the
    // pipeline asks for it.
    if (device.pipeline_robustness && disable_robustness) {
        extras.robust.storageBuffers = VK_PIPELINE_ROBUSTNESS_BUFFER_BEHAVIOR_DISABLED_EXT;
        extras.robust.uniformBuffers = VK_PIPELINE_ROBUSTNESS_BUFFER_BEHAVIOR_DISABLED_EXT;
        extras.robust.vertexInputs = VK_PIPELINE_ROBUSTNESS_BUFFER_BEHAVIOR_DEVICE_DEFAULT_EXT;
        extras.robust.images = VK_PIPELINE_ROBUSTNESS_IMAGE_BEHAVIOR_DEVICE_DEFAULT_EXT;
        next = &extras.robust;
    }
#if OVRA_VK_HDR_64B
    if (is_64b_indexing) {
        // The 64-bit creation flags replace the 32-bit ones, so they carry the statistics flag too.
        extras.flags2 = {VK_STRUCTURE_TYPE_PIPELINE_CREATE_FLAGS_2_CREATE_INFO_KHR};
        extras.flags2.pNext = next;
        extras.flags2.flags = VK_PIPELINE_CREATE_2_64_BIT_INDEXING_BIT_EXT;
        if (device.pipeline_executable_properties_support) {
            extras.flags2.flags |= VK_PIPELINE_CREATE_2_CAPTURE_STATISTICS_BIT_KHR;
        }
        next = &extras.flags2;
    }
#else
    (void)is_64b_indexing;  // no device has the 64-bit variants without the headers that define them
#endif
    ci.pNext = next;
}

// Queues of a device with internally synchronised queues are created, and
// fetched, with that flag.
static VkDeviceQueueCreateFlags queue_create_flags(const vk_device_struct& d) {
#if OVRA_VK_HDR_SYNC_QUEUES
    if (d.internally_synchronized_queues) return VK_DEVICE_QUEUE_CREATE_INTERNALLY_SYNCHRONIZED_BIT_KHR;
#endif
    (void)d;
    return 0;
}

// Wraps a queue that vkCreateDevice has already made, so family and queue_index must lie within
// what was requested there. The flags must also equal those used at creation, and both places take
// them from queue_create_flags. The handle refers to the device weakly, as submit has to lock that
// reference: the device owns the queue, and a strong link back would keep both alive.
static std::unique_ptr<vk_queue> create_queue(const vk_device& device, uint32_t family, uint32_t queue_index,
                                              VkPipelineStageFlags stages, bool transfer_only) {
    std::lock_guard<std::recursive_mutex> guard(device->mutex);
    auto q = std::make_unique<vk_queue>();
    q->queue_family_index = family;
    q->transfer_only = transfer_only;
    std::shared_ptr<vk_queue_handle> handle;
    // A driver that synchronises its queues needs no lock from this side. Otherwise the handle
    // brings its own mutex.
    if (device->internally_synchronized_queues) {
        handle = std::make_shared<vk_queue_handle_unsynchronized>();
    } else {
        handle = std::make_shared<vk_queue_handle_synchronized>();
    }
    VkDeviceQueueInfo2 qi = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_INFO_2};
    qi.flags = queue_create_flags(*device);
    qi.queueFamilyIndex = family;
    qi.queueIndex = queue_index;
    vkGetDeviceQueue2(device->device, &qi, &handle->queue);
    handle->device = device;
    // With this vendor id the device's queues share one submission lock, so that two of them are
    // not submitted to at the same moment.
    if (device->vendor_id == 0x10DE) handle->submit_mutex = &device->queue_submit_mutex;
    q->handle = handle;
    ovra_vk_command_pool_init(q->cmd_pool, *device, q.get());
    q->stage_flags = stages;
    return q;
}

// ---- the device record ----

vk_device_struct::~vk_device_struct() {
    // A record that failed before vkCreateDevice has nothing to release. One that failed later
    // also ends here, hence the null tests. The device is made idle first, and the objects made
    // from it go before the device itself, as Vulkan requires. The command pools are destroyed
    // while the queue records that contain them still exist.
    if (device == VK_NULL_HANDLE) return;
    vkDeviceWaitIdle(device);
    if (fence != VK_NULL_HANDLE) vkDestroyFence(device, fence, nullptr);
    sync_staging.reset();
    for (vk_queue* q : {compute_queue.get(), transfer_queue.get()}) {
        if (q != nullptr) ovra_vk_command_pool_destroy(*this, q->cmd_pool);
    }
    compute_queue.reset();
    transfer_queue.reset();
    ovra_vk_destroy_pipelines(*this);
    if (dsl != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(device, dsl, nullptr);
    delete static_cast<ovra_backend_vk_buffer_type_context*>(buffer_type.context);
    vkDestroyDevice(device, nullptr);
}

namespace {

// Held by ovra_vk_get_device during both look-up and creation, so that two threads asking for the
// same device get the same record.
std::mutex vk_device_cache_mutex;

// The feature structures that device creation chains, in this order, with the extensions they enable.
struct vk_feature_chain {
    // Owns the structures that the pointers below refer to. A pointer stays null when its
    // extension was not requested, so readers test it first. The chain has to live until
    // vkCreateDevice has read it.
    vk_chain chain;
    std::vector<const char*> extensions;
    VkPhysicalDeviceVulkan11Features* f11 = nullptr;
    VkPhysicalDeviceVulkan12Features* f12 = nullptr;
    VkPhysicalDevicePipelineRobustnessFeaturesEXT* frob = nullptr;
    VkPhysicalDeviceSubgroupSizeControlFeatures* fsgc = nullptr;
    VkPhysicalDeviceShaderClockFeaturesKHR* fclock = nullptr;
    VkPhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR* flayout = nullptr;
    VkPhysicalDeviceFaultFeaturesEXT* ffault = nullptr;
    VkPhysicalDeviceShaderIntegerDotProductFeatures* fdot = nullptr;
#if OVRA_VK_HDR_KHR_COOPMAT
    VkPhysicalDeviceCooperativeMatrixFeaturesKHR* fcm = nullptr;
#endif
#if OVRA_VK_HDR_BFLOAT16
    VkPhysicalDeviceShaderBfloat16FeaturesKHR* fbf = nullptr;
#endif
#if OVRA_VK_HDR_SYNC_QUEUES
    VkPhysicalDeviceInternallySynchronizedQueuesFeaturesKHR* fsync = nullptr;
#endif
#if OVRA_VK_HDR_CM2
    VkPhysicalDeviceCooperativeMatrix2FeaturesNV* fcm2 = nullptr;
#endif
#if OVRA_VK_HDR_DECODE_VECTOR
    VkPhysicalDeviceCooperativeMatrixDecodeVectorFeaturesNV* fdv = nullptr;
#endif
#if OVRA_VK_HDR_OCP_TYPES
    VkPhysicalDeviceShaderOCPMicroscalingTypesFeaturesEXT* focp = nullptr;
#endif
#if OVRA_VK_HDR_FLOAT8
    VkPhysicalDeviceShaderFloat8FeaturesEXT* ff8 = nullptr;
#endif
#if OVRA_VK_HDR_MIXED_DOT
    VkPhysicalDeviceShaderMixedFloatDotProductFeaturesVALVE* fmix = nullptr;
#endif
#if OVRA_VK_HDR_64B
    VkPhysicalDeviceShader64BitIndexingFeaturesEXT* f64 = nullptr;
#endif
};

// Turns each wish in the request into a feature structure and an extension name. Both are needed
// together, since a feature structure may be passed to vkCreateDevice only with its extension
// enabled. Subgroup size control and the KHR cooperative matrices add no name here:
// device_probe_and_create does that once it knows how they turned out.
void build_feature_chain(const vk_feature_chain_request& r, vk_feature_chain& c) {
    c.f11 = &c.chain.add<VkPhysicalDeviceVulkan11Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES);
    c.f12 = &c.chain.add<VkPhysicalDeviceVulkan12Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
#if OVRA_VK_HDR_SYNC_QUEUES
    if (r.sync_queues) {
        c.fsync = &c.chain.add<VkPhysicalDeviceInternallySynchronizedQueuesFeaturesKHR>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_INTERNALLY_SYNCHRONIZED_QUEUES_FEATURES_KHR);
        c.extensions.push_back(VK_KHR_INTERNALLY_SYNCHRONIZED_QUEUES_EXTENSION_NAME);
    }
#endif
    if (r.robustness) {
        c.frob = &c.chain.add<VkPhysicalDevicePipelineRobustnessFeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PIPELINE_ROBUSTNESS_FEATURES_EXT);
        c.extensions.push_back(VK_EXT_PIPELINE_ROBUSTNESS_EXTENSION_NAME);
    }
    if (r.memory_priority) {
        // No pointer is kept for this structure, because nobody reads its answer. It is in the
        // chain so that whatever the driver reports gets enabled.
        c.chain.add<VkPhysicalDeviceMemoryPriorityFeaturesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PRIORITY_FEATURES_EXT);
        c.extensions.push_back(VK_EXT_MEMORY_PRIORITY_EXTENSION_NAME);
    }
    if (r.subgroup_size_control) {
        c.fsgc = &c.chain.add<VkPhysicalDeviceSubgroupSizeControlFeatures>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_FEATURES);
    }
#if OVRA_VK_HDR_KHR_COOPMAT
    if (r.coopmat) {
        c.fcm = &c.chain.add<VkPhysicalDeviceCooperativeMatrixFeaturesKHR>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COOPERATIVE_MATRIX_FEATURES_KHR);
    }
#endif
#if OVRA_VK_HDR_CM2
    if (r.coopmat2) {
        c.fcm2 = &c.chain.add<VkPhysicalDeviceCooperativeMatrix2FeaturesNV>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COOPERATIVE_MATRIX_2_FEATURES_NV);
        c.extensions.push_back(VK_NV_COOPERATIVE_MATRIX_2_EXTENSION_NAME);
    }
#endif
#if OVRA_VK_HDR_DECODE_VECTOR
    if (r.decode_vector) {
        c.fdv = &c.chain.add<VkPhysicalDeviceCooperativeMatrixDecodeVectorFeaturesNV>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COOPERATIVE_MATRIX_DECODE_VECTOR_FEATURES_NV);
        c.extensions.push_back(VK_NV_COOPERATIVE_MATRIX_DECODE_VECTOR_EXTENSION_NAME);
    }
#endif
#if OVRA_VK_HDR_BFLOAT16
    if (r.bfloat16) {
        c.fbf = &c.chain.add<VkPhysicalDeviceShaderBfloat16FeaturesKHR>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_BFLOAT16_FEATURES_KHR);
        c.extensions.push_back(VK_KHR_SHADER_BFLOAT16_EXTENSION_NAME);
    }
#endif
#if OVRA_VK_HDR_OCP_TYPES
    if (r.ocp_types) {
        c.focp = &c.chain.add<VkPhysicalDeviceShaderOCPMicroscalingTypesFeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_OCP_MICROSCALING_TYPES_FEATURES_EXT);
        c.extensions.push_back(VK_EXT_SHADER_OCP_MICROSCALING_TYPES_EXTENSION_NAME);
    }
#endif
#if OVRA_VK_HDR_FLOAT8
    if (r.float8) {
        c.ff8 = &c.chain.add<VkPhysicalDeviceShaderFloat8FeaturesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_FLOAT8_FEATURES_EXT);
        c.extensions.push_back(VK_EXT_SHADER_FLOAT8_EXTENSION_NAME);
    }
#endif
    if (r.maintenance4) {
        c.chain.add<VkPhysicalDeviceMaintenance4Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_FEATURES);
        c.extensions.push_back(VK_KHR_MAINTENANCE_4_EXTENSION_NAME);
    }
    if (r.integer_dot) {
        c.fdot = &c.chain.add<VkPhysicalDeviceShaderIntegerDotProductFeatures>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_INTEGER_DOT_PRODUCT_FEATURES);
        c.extensions.push_back(VK_KHR_SHADER_INTEGER_DOT_PRODUCT_EXTENSION_NAME);
    }
    if (r.shader_clock) {
        c.fclock = &c.chain.add<VkPhysicalDeviceShaderClockFeaturesKHR>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_CLOCK_FEATURES_KHR);
        c.extensions.push_back(VK_KHR_SHADER_CLOCK_EXTENSION_NAME);
    }
#if OVRA_VK_HDR_MIXED_DOT
    if (r.mixed_dot) {
        c.fmix = &c.chain.add<VkPhysicalDeviceShaderMixedFloatDotProductFeaturesVALVE>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_MIXED_FLOAT_DOT_PRODUCT_FEATURES_VALVE);
        c.extensions.push_back(VK_VALVE_SHADER_MIXED_FLOAT_DOT_PRODUCT_EXTENSION_NAME);
    }
#endif
    if (r.exec_props) {
        c.chain.add<VkPhysicalDevicePipelineExecutablePropertiesFeaturesKHR>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PIPELINE_EXECUTABLE_PROPERTIES_FEATURES_KHR);
        c.extensions.push_back(VK_KHR_PIPELINE_EXECUTABLE_PROPERTIES_EXTENSION_NAME);
    }
    if (r.explicit_layout) {
        c.flayout = &c.chain.add<VkPhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_WORKGROUP_MEMORY_EXPLICIT_LAYOUT_FEATURES_KHR);
        c.extensions.push_back(VK_KHR_WORKGROUP_MEMORY_EXPLICIT_LAYOUT_EXTENSION_NAME);
    }
    // These two extensions have no feature structure to fill, so a name to enable is all they
    // need.
    if (r.external_memory_host) c.extensions.push_back(VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME);
    if (r.external_semaphore_fd) c.extensions.push_back(VK_KHR_EXTERNAL_SEMAPHORE_FD_EXTENSION_NAME);
#if OVRA_VK_HDR_64B
    if (r.indexing_64b) {
        c.f64 = &c.chain.add<VkPhysicalDeviceShader64BitIndexingFeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_64_BIT_INDEXING_FEATURES_EXT);
        c.extensions.push_back(VK_EXT_SHADER_64BIT_INDEXING_EXTENSION_NAME);
        // The 64-bit variants are created through the 64-bit creation flags.
        if (r.maintenance5) {
            c.chain.add<VkPhysicalDeviceMaintenance5FeaturesKHR>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_5_FEATURES_KHR);
            c.extensions.push_back(VK_KHR_MAINTENANCE_5_EXTENSION_NAME);
        }
    }
#endif
    if (r.device_fault) {
        c.ffault = &c.chain.add<VkPhysicalDeviceFaultFeaturesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FAULT_FEATURES_EXT);
        c.extensions.push_back(VK_EXT_DEVICE_FAULT_EXTENSION_NAME);
    }
}

}  // namespace

// Builds the chain that device creation would use and walks its pNext links, so the order can be
// examined without a device. The extension names are copied into strings for the caller.
// extensions may be null.
std::vector<VkStructureType> ovra_vk_feature_chain_types(const vk_feature_chain_request& r,
                                                         std::vector<std::string>* extensions) {
    vk_feature_chain c;
    build_feature_chain(r, c);
    std::vector<VkStructureType> types;
    for (auto* s = static_cast<const VkBaseOutStructure*>(c.chain.head()); s != nullptr; s = s->pNext) types.push_back(s->sType);
    if (extensions != nullptr) extensions->assign(c.extensions.begin(), c.extensions.end());
    return types;
}

// Makes a working device in a fixed order: architecture, environment, properties, queue families,
// features, vkCreateDevice, then queues, layout, pipelines, fence and buffer type. Many fields are
// narrowed in steps, first by the extension, then by the reported feature, then by the shaders in
// this build, so a field read too early can still say yes where the final answer is no. If this
// throws, ovra_vk_get_device drops the record and its destructor releases what was made.
static void device_probe_and_create(const vk_device& dev, size_t idx) {
    vk_device_struct& d = *dev;
    const size_t p = vk_instance.device_indices[idx];
    auto pds = ovra_vk_enumerate_physical_devices();
    if (p >= pds.size()) {
        ovra_plat_log_printf("ovra_vulkan: Device with index %zu does not exist.\n", p);
        throw std::runtime_error("Device not found");
    }
    d.physical_device = pds[p];
    VkPhysicalDevice pd = d.physical_device;
    const auto ext = device_extensions(pd);
    auto has = [&](const char* name) { return has_extension(ext, name); };

    // Set early because messages written during the probing, such as those of
    // ovra_vk_disable_unbuilt_capabilities, name the device.
    d.name = "Vulkan" + std::to_string(idx);

    // Step 3: the architecture.
    {
        VkPhysicalDeviceProperties core;
        vkGetPhysicalDeviceProperties(pd, &core);
        vk_architecture_facts f;
        f.vendor_id = core.vendorID;
        f.amd_shader_core_properties = has(VK_AMD_SHADER_CORE_PROPERTIES_EXTENSION_NAME);
        f.integer_dot_product_ext = has(VK_KHR_SHADER_INTEGER_DOT_PRODUCT_EXTENSION_NAME);
        f.subgroup_size_control = has(VK_EXT_SUBGROUP_SIZE_CONTROL_EXTENSION_NAME);
        f.coopmat = has("VK_KHR_cooperative_matrix");
        f.nv_sm_builtins = has(VK_NV_SHADER_SM_BUILTINS_EXTENSION_NAME);
        f.qcom_coopmat_conversion = has("VK_QCOM_cooperative_matrix_conversion");
        f.float8 = has("VK_EXT_shader_float8");
        vk_chain chain;
        auto& sgc = chain.add<VkPhysicalDeviceSubgroupSizeControlProperties>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_PROPERTIES);
        auto& dot = chain.add<VkPhysicalDeviceShaderIntegerDotProductProperties>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_INTEGER_DOT_PRODUCT_PROPERTIES);
        VkPhysicalDeviceShaderCorePropertiesAMD* amd = nullptr;
        if (f.amd_shader_core_properties) {
            amd = &chain.add<VkPhysicalDeviceShaderCorePropertiesAMD>(
                VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_CORE_PROPERTIES_AMD);
        }
        VkPhysicalDeviceShaderSMBuiltinsPropertiesNV* sm = nullptr;
        if (f.nv_sm_builtins) {
            sm = &chain.add<VkPhysicalDeviceShaderSMBuiltinsPropertiesNV>(
                VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_SM_BUILTINS_PROPERTIES_NV);
        }
        VkPhysicalDeviceProperties2 props = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, chain.head()};
        vkGetPhysicalDeviceProperties2(pd, &props);
        // The structure was chained without a test, so its sizes are used only where the extension
        // was found.
        if (f.subgroup_size_control) {
            f.min_subgroup = sgc.minSubgroupSize;
            f.max_subgroup = sgc.maxSubgroupSize;
        }
        f.dot_mixed_accelerated = dot.integerDotProduct4x8BitPackedMixedSignednessAccelerated;
        f.dot_signed_accelerated = dot.integerDotProduct4x8BitPackedSignedAccelerated;
        if (amd != nullptr) f.wavefronts_per_simd = amd->wavefrontsPerSimd;
        if (sm != nullptr) f.warps_per_sm = sm->shaderWarpsPerSM;
        // Later steps depend on this result: the vendor rule for cooperative matrices, the
        // flash-attention choice and the use of the transfer queue. That is why the architecture
        // has a query of its own ahead of the main one.
        d.architecture = ovra_vk_classify_architecture(f);
    }

    // Step 4.
    d.prefer_host_memory = ovra_vk_env_set("OVRA_VK_PREFER_HOST_MEMORY");
    d.disable_host_visible_vidmem = ovra_vk_env_set("OVRA_VK_DISABLE_HOST_VISIBLE_VIDMEM");
    d.allow_sysmem_fallback = ovra_vk_env_set("OVRA_VK_ALLOW_SYSMEM_FALLBACK");
    d.disable_graph_optimize = ovra_vk_env_set("OVRA_VK_DISABLE_GRAPH_OPTIMIZE");
    d.disable_narrow_mul_mat = ovra_vk_env_set("OVRA_VK_DISABLE_NARROW_MUL_MAT");

    // Step 5: extensions and properties.
    const bool maintenance4 = has(VK_KHR_MAINTENANCE_4_EXTENSION_NAME);
    const bool storage16 = has(VK_KHR_16BIT_STORAGE_EXTENSION_NAME);
    const bool float16_int8 = has(VK_KHR_SHADER_FLOAT16_INT8_EXTENSION_NAME);
    const bool sm_builtins = has(VK_NV_SHADER_SM_BUILTINS_EXTENSION_NAME);
    const bool amd_core2 = has(VK_AMD_SHADER_CORE_PROPERTIES_2_EXTENSION_NAME);
    const bool robustness = has(VK_EXT_PIPELINE_ROBUSTNESS_EXTENSION_NAME);
    d.subgroup_size_control = has(VK_EXT_SUBGROUP_SIZE_CONTROL_EXTENSION_NAME);
    // This flag is narrowed three times: here by the extension and the variable, then to devices
    // that report signed or mixed acceleration, and at last to those that report the feature.
    // int_dot_ext keeps the first answer for the feature chain.
    d.integer_dot_product = has(VK_KHR_SHADER_INTEGER_DOT_PRODUCT_EXTENSION_NAME) &&
                            !ovra_vk_env_set("OVRA_VK_DISABLE_INTEGER_DOT_PRODUCT");
    // Each newer extension is looked for where the headers in use define it.
    bool has_khr_coopmat = false, has_coopmat2 = false, has_decode_vector = false;
    bool bfloat16 = false, sync_queues = false, ocp_types = false, float8 = false, mixed_dot = false;
    bool indexing_64b = false;
#if OVRA_VK_HDR_KHR_COOPMAT
    has_khr_coopmat = has(VK_KHR_COOPERATIVE_MATRIX_EXTENSION_NAME);
#endif
#if OVRA_VK_HDR_CM2
    has_coopmat2 = has(VK_NV_COOPERATIVE_MATRIX_2_EXTENSION_NAME);
#endif
#if OVRA_VK_HDR_DECODE_VECTOR
    has_decode_vector = has(VK_NV_COOPERATIVE_MATRIX_DECODE_VECTOR_EXTENSION_NAME);
#endif
#if OVRA_VK_HDR_BFLOAT16
    bfloat16 = has(VK_KHR_SHADER_BFLOAT16_EXTENSION_NAME) && !ovra_vk_env_set("OVRA_VK_DISABLE_BFLOAT16");
#endif
#if OVRA_VK_HDR_SYNC_QUEUES
    sync_queues = has(VK_KHR_INTERNALLY_SYNCHRONIZED_QUEUES_EXTENSION_NAME);
#endif
#if OVRA_VK_HDR_OCP_TYPES
    ocp_types = has(VK_EXT_SHADER_OCP_MICROSCALING_TYPES_EXTENSION_NAME);
#endif
#if OVRA_VK_HDR_FLOAT8
    float8 = has(VK_EXT_SHADER_FLOAT8_EXTENSION_NAME);
#endif
#if OVRA_VK_HDR_MIXED_DOT
    mixed_dot = has(VK_VALVE_SHADER_MIXED_FLOAT_DOT_PRODUCT_EXTENSION_NAME) && !ovra_vk_env_set("OVRA_VK_DISABLE_DOT2");
#endif
#if OVRA_VK_HDR_64B
    indexing_64b = has(VK_EXT_SHADER_64BIT_INDEXING_EXTENSION_NAME);
#endif
    const vk_coopmat_probe cmp = ovra_vk_coopmat_probe(has_khr_coopmat, has_coopmat2, has_decode_vector);
    d.coopmat_support = cmp.khr;
    const bool coopmat2 = cmp.coopmat2, decode_vector = cmp.decode_vector;
    const bool shader_clock = has(VK_KHR_SHADER_CLOCK_EXTENSION_NAME) && !ovra_vk_env_set("OVRA_VK_DISABLE_SHADER_CLOCK");
    const bool exec_props = has(VK_KHR_PIPELINE_EXECUTABLE_PROPERTIES_EXTENSION_NAME);
    const bool explicit_layout = has(VK_KHR_WORKGROUP_MEMORY_EXPLICIT_LAYOUT_EXTENSION_NAME);
    // Off unless the variable asks for it, unlike the features around it, which are on unless a
    // variable disables them.
    d.memory_priority = has(VK_EXT_MEMORY_PRIORITY_EXTENSION_NAME) && ovra_vk_env_set("OVRA_VK_ENABLE_MEMORY_PRIORITY");
    d.external_memory_host = has(VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME);
    d.external_semaphore_fd = has(VK_KHR_EXTERNAL_SEMAPHORE_FD_EXTENSION_NAME);
    const bool device_fault = has(VK_EXT_DEVICE_FAULT_EXTENSION_NAME);

    vk_chain pchain;
    auto& m3 = pchain.add<VkPhysicalDeviceMaintenance3Properties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES);
    auto& sg = pchain.add<VkPhysicalDeviceSubgroupProperties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES);
    auto& drv = pchain.add<VkPhysicalDeviceDriverProperties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES);
    auto& p11 = pchain.add<VkPhysicalDeviceVulkan11Properties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_PROPERTIES);
    auto& p12 = pchain.add<VkPhysicalDeviceVulkan12Properties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_PROPERTIES);
    // Each of these stays null when its extension is absent. The code after the query tests the
    // pointer, or the condition that set it, before it reads a field.
    VkPhysicalDeviceMaintenance4Properties* m4 = nullptr;
    VkPhysicalDeviceShaderSMBuiltinsPropertiesNV* smp = nullptr;
    VkPhysicalDeviceShaderCoreProperties2AMD* amd2 = nullptr;
    VkPhysicalDeviceSubgroupSizeControlProperties* sgcp = nullptr;
    VkPhysicalDeviceShaderIntegerDotProductProperties* dotp = nullptr;
    VkPhysicalDeviceExternalMemoryHostPropertiesEXT* hostp = nullptr;
    if (maintenance4) {
        m4 = &pchain.add<VkPhysicalDeviceMaintenance4Properties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_PROPERTIES);
    }
    if (sm_builtins) {
        smp = &pchain.add<VkPhysicalDeviceShaderSMBuiltinsPropertiesNV>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_SM_BUILTINS_PROPERTIES_NV);
    }
    if (amd_core2) {
        amd2 = &pchain.add<VkPhysicalDeviceShaderCoreProperties2AMD>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_CORE_PROPERTIES_2_AMD);
    }
    if (d.subgroup_size_control) {
        sgcp = &pchain.add<VkPhysicalDeviceSubgroupSizeControlProperties>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_PROPERTIES);
    }
    if (d.integer_dot_product) {
        dotp = &pchain.add<VkPhysicalDeviceShaderIntegerDotProductProperties>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_INTEGER_DOT_PRODUCT_PROPERTIES);
    }
#if OVRA_VK_HDR_CM2
    VkPhysicalDeviceCooperativeMatrix2PropertiesNV* cm2p = nullptr;
    if (coopmat2) {
        cm2p = &pchain.add<VkPhysicalDeviceCooperativeMatrix2PropertiesNV>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COOPERATIVE_MATRIX_2_PROPERTIES_NV);
    }
#endif
    if (d.external_memory_host) {
        hostp = &pchain.add<VkPhysicalDeviceExternalMemoryHostPropertiesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT);
    }
    VkPhysicalDeviceProperties2 props2 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, pchain.head()};
    vkGetPhysicalDeviceProperties2(pd, &props2);
    d.properties = props2.properties;
    d.vendor_id = d.properties.vendorID;
    d.driver_id = drv.driverID;
    // The driver is known only after the query, and the query itself needed the plain extension
    // test. The flag is therefore narrowed here, in a second step.
    d.external_memory_host = d.external_memory_host && d.driver_id != VK_DRIVER_ID_MOLTENVK;
    // Off for one device, recognised by its name, and on request.
    // ovra_backend_vk_device_init_backend then takes the asynchronous read out of the backend's
    // interface.
    d.support_async = !(d.vendor_id == 0x8086 && strstr(d.properties.deviceName, "(DG1)") != nullptr) &&
                      !ovra_vk_env_set("OVRA_VK_DISABLE_ASYNC");
    if (!d.support_async) OVRA_LOG_DEBUG("ovra_vulkan: WARNING: Async execution disabled on certain Intel devices.\n");
    // A forced value is used without comparing it with the driver's limit. Otherwise the smaller
    // of the two reported limits counts: 4 GiB for an allocation and 2 GiB for a buffer give 2
    // GiB.
    if (ovra_vk_env_set("OVRA_VK_FORCE_MAX_ALLOCATION_SIZE")) {
        d.max_memory_allocation_size = ovra_vk_env_u64("OVRA_VK_FORCE_MAX_ALLOCATION_SIZE", 0, 1);
    } else {
        d.max_memory_allocation_size = m3.maxMemoryAllocationSize;
        if (m4 != nullptr) d.max_memory_allocation_size = std::min<uint64_t>(d.max_memory_allocation_size, m4->maxBufferSize);
    }
    if (ovra_vk_env_set("OVRA_VK_FORCE_MAX_BUFFER_SIZE")) {
        d.max_buffer_size = ovra_vk_env_u64("OVRA_VK_FORCE_MAX_BUFFER_SIZE", 0, 1);
    } else {
        // Without maintenance 4 the driver reports no buffer limit, so the allocation limit stands
        // in for it, a forced one included.
        d.max_buffer_size = m4 != nullptr ? m4->maxBufferSize : d.max_memory_allocation_size;
    }
    // The default is 1 GiB. A block is a single allocation, so on a device limited to 512 MiB the
    // next line brings it down to 512 MiB.
    d.suballocation_block_size = ovra_vk_env_u64("OVRA_VK_SUBALLOCATION_BLOCK_SIZE", 1073741824ull, 1);
    d.suballocation_block_size = std::min(d.suballocation_block_size, d.max_memory_allocation_size);
    d.subgroup_size = sg.subgroupSize;
    d.subgroup_size_log2 = (uint32_t)std::log2((float)d.subgroup_size);
    d.uma = d.properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    VkPhysicalDeviceMemoryProperties memprops;
    vkGetPhysicalDeviceMemoryProperties(pd, &memprops);
    d.host_visible_vidmem = ovra_vk_has_host_visible_vidmem(memprops);
    // The first source that exists wins: the SM count, then the active compute units, then a
    // look-up by device id. When none applies, the field keeps its initial value.
    if (smp != nullptr) {
        d.shader_core_count = smp->shaderSMCount;
    } else if (amd2 != nullptr) {
        d.shader_core_count = amd2->activeComputeUnitCount;
    } else if (d.vendor_id == 0x8086) {
        d.shader_core_count = ovra_vk_intel_shader_core_count(d.properties.deviceID);
    }
    d.float_controls_rte_fp16 = p12.shaderRoundingModeRTEFloat16;
    d.float_controls_denorm_fp16 = p12.shaderDenormPreserveFloat16;
    // The reported operations count for nothing here unless compute shaders support subgroups at
    // all. One driver is denied the arithmetic operations even when it reports them.
    const bool compute_sg = (p11.subgroupSupportedStages & VK_SHADER_STAGE_COMPUTE_BIT) != 0;
    const VkSubgroupFeatureFlags ops = p11.subgroupSupportedOperations;
    d.subgroup_basic = compute_sg && (ops & VK_SUBGROUP_FEATURE_BASIC_BIT);
    d.subgroup_arithmetic = compute_sg && (ops & VK_SUBGROUP_FEATURE_ARITHMETIC_BIT) &&
                            d.driver_id != VK_DRIVER_ID_QUALCOMM_PROPRIETARY;
    d.subgroup_shuffle = compute_sg && (ops & VK_SUBGROUP_FEATURE_SHUFFLE_BIT);
    d.subgroup_clustered = compute_sg && (ops & VK_SUBGROUP_FEATURE_CLUSTERED_BIT);
    d.subgroup_ballot = compute_sg && (ops & VK_SUBGROUP_FEATURE_BALLOT_BIT);
    d.subgroup_vote = compute_sg && (ops & VK_SUBGROUP_FEATURE_VOTE_BIT);
    // A variable of 0 counts as 1, so a batch can hold at least one node.
    d.max_nodes_per_submit = std::max<uint32_t>(1, ovra_vk_env_u32("OVRA_VK_MAX_NODES_PER_SUBMIT", 100));
    d.fp16 = !ovra_vk_env_set("OVRA_VK_DISABLE_F16") && storage16 && float16_int8;
    if (!ovra_vk_coopmat_vendor_allows(d.vendor_id, d.driver_id, d.architecture, d.uma)) d.coopmat_support = false;
    if (dotp != nullptr) {
        d.int_dot_signed_accelerated = dotp->integerDotProduct4x8BitPackedSignedAccelerated;
        d.int_dot_mixed_accelerated = dotp->integerDotProduct4x8BitPackedMixedSignednessAccelerated;
        d.int_dot_unsigned_accelerated = dotp->integerDotProduct4x8BitPackedUnsignedAccelerated;
    }
    // The feature is enabled wherever it is reported, so that the paths can be tested on a device
    // that does not accelerate it (ovra_vk_test_set_integer_dot).
    const bool int_dot_ext = d.integer_dot_product;
    d.integer_dot_product = d.integer_dot_product && (d.int_dot_signed_accelerated || d.int_dot_mixed_accelerated);
    if (hostp != nullptr) d.min_imported_host_pointer_alignment = hostp->minImportedHostPointerAlignment;
    // Kept as a whole power of two: 1024 invocations give 10, and 1536 also give 10 because the
    // cast drops the fraction.
    d.max_workgroup_size_log2 = (uint32_t)std::log2((float)d.properties.limits.maxComputeWorkGroupInvocations);

    // Step 6: queue families.
    uint32_t nfam = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(pd, &nfam, nullptr);
    std::vector<VkQueueFamilyProperties> fam(nfam);
    vkGetPhysicalDeviceQueueFamilyProperties(pd, &nfam, fam.data());
    std::vector<vk_queue_family_desc> families;
    for (const auto& f : fam) families.push_back({f.queueFlags, f.queueCount});
    // Takes the graphics bit out of the third argument in both searches below. It also stops the
    // transfer queue from being the default for asynchronous transfers further down.
    const bool allow_graphics = ovra_vk_env_set("OVRA_VK_ALLOW_GRAPHICS_QUEUE");
    const uint32_t compute_family = ovra_vk_find_queue_family_index(
        families, VK_QUEUE_COMPUTE_BIT, allow_graphics ? 0 : VK_QUEUE_GRAPHICS_BIT, UINT32_MAX, 1);
    // Without a compute family nothing can run. The families are logged before the throw, so that
    // the refusal can be understood from the log.
    if (compute_family == UINT32_MAX) {
        ovra_plat_log_printf("ovra_vulkan: No suitable queue family index found.\n");
        for (const auto& f : families) ovra_plat_log_printf("Queue number: %u flags: 0x%x\n", f.count, (unsigned)f.flags);
        throw std::runtime_error("Unsupported device");
    }
    const uint32_t transfer_family = ovra_vk_find_queue_family_index(
        families, VK_QUEUE_TRANSFER_BIT, VK_QUEUE_COMPUTE_BIT | (allow_graphics ? 0 : VK_QUEUE_GRAPHICS_BIT),
        compute_family, 1);
    // True only when both roles fall on one family that has a single queue. The device is then
    // created with one queue, and the transfer record shares the compute handle. If the shared
    // family has more, two queues are requested from it.
    d.single_queue = compute_family == transfer_family && families[compute_family].count == 1;

    // Step 7: features.
    vk_feature_chain_request chain_request;
    chain_request.robustness = robustness;
    chain_request.memory_priority = d.memory_priority;
    chain_request.subgroup_size_control = d.subgroup_size_control;
    // Cooperative matrices 2 build on the KHR extension and its feature, in use or not.
    chain_request.coopmat = d.coopmat_support || coopmat2;
    chain_request.maintenance4 = maintenance4;
    chain_request.integer_dot = int_dot_ext;
    chain_request.shader_clock = shader_clock;
    chain_request.exec_props = exec_props;
    chain_request.explicit_layout = explicit_layout;
    chain_request.external_memory_host = d.external_memory_host;
    chain_request.external_semaphore_fd = d.external_semaphore_fd;
    chain_request.device_fault = device_fault;
    chain_request.sync_queues = sync_queues;
    chain_request.coopmat2 = coopmat2;
    chain_request.decode_vector = decode_vector;
    chain_request.bfloat16 = bfloat16;
    chain_request.ocp_types = ocp_types;
    chain_request.float8 = float8;
    chain_request.mixed_dot = mixed_dot;
    chain_request.indexing_64b = indexing_64b;
#if OVRA_VK_HDR_64B
    chain_request.maintenance5 = has(VK_KHR_MAINTENANCE_5_EXTENSION_NAME);
#endif
    // The same chain is used twice: vkGetPhysicalDeviceFeatures2 fills it, then vkCreateDevice
    // reads it. What the driver reports is thus what gets enabled, unless a field is cleared in
    // between, as happens with cooperativeMatrix further down.
    vk_feature_chain fc;
    build_feature_chain(chain_request, fc);
    auto& f11 = *fc.f11;
    auto& f12 = *fc.f12;
    VkPhysicalDevicePipelineRobustnessFeaturesEXT* frob = fc.frob;
    VkPhysicalDeviceSubgroupSizeControlFeatures* fsgc = fc.fsgc;
    VkPhysicalDeviceShaderClockFeaturesKHR* fclock = fc.fclock;
    VkPhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR* flayout = fc.flayout;
    VkPhysicalDeviceFaultFeaturesEXT* ffault = fc.ffault;
    VkPhysicalDeviceShaderIntegerDotProductFeatures* fdot = fc.fdot;
#if OVRA_VK_HDR_KHR_COOPMAT
    VkPhysicalDeviceCooperativeMatrixFeaturesKHR* fcm = fc.fcm;
#endif
    // A copy, because more names are added as the answers come in.
    std::vector<const char*> dev_ext = fc.extensions;
    VkPhysicalDeviceFeatures2 feats = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, fc.chain.head()};
    vkGetPhysicalDeviceFeatures2(pd, &feats);

    // Kept apart from integer_dot_product, which also asks for acceleration.
    // ovra_vk_test_set_integer_dot uses it as its limit, since a feature that was not enabled at
    // creation cannot be switched on later.
    d.integer_dot_feature = fdot != nullptr && fdot->shaderIntegerDotProduct;
    d.integer_dot_product = d.integer_dot_product && d.integer_dot_feature;
    d.device_fault = ffault != nullptr && ffault->deviceFault;
    d.pipeline_executable_properties_support = exec_props;
    d.fp16 = d.fp16 && f12.shaderFloat16;
    // The newer features are gathered as plain answers, which stay false where the headers do not
    // know them. ovra_vk_newer_feature_fields then turns them into fields in one place, without
    // any conditional compilation.
    vk_newer_feature_answers answers;
    answers.buffer_device_address = f12.bufferDeviceAddress;
#if OVRA_VK_HDR_BFLOAT16
    d.bf16 = fc.fbf != nullptr && fc.fbf->shaderBFloat16Type;
#endif
#if OVRA_VK_HDR_SYNC_QUEUES
    answers.sync_queues = fc.fsync != nullptr && fc.fsync->internallySynchronizedQueues;
#endif
#if OVRA_VK_HDR_CM2
    answers.coopmat2_all = coopmat2_all_features(fc.fcm2);
#endif
#if OVRA_VK_HDR_DECODE_VECTOR
    answers.decode_vector = fc.fdv != nullptr && fc.fdv->cooperativeMatrixDecodeVector;
#endif
#if OVRA_VK_HDR_OCP_TYPES
    answers.ocp_types = fc.focp != nullptr && fc.focp->shaderFloat4;
#endif
#if OVRA_VK_HDR_FLOAT8
    answers.float8 = fc.ff8 != nullptr && fc.ff8->shaderFloat8;
#endif
#if OVRA_VK_HDR_MIXED_DOT
    answers.mixed_float_dot = fc.fmix != nullptr && fc.fmix->shaderMixedFloatDotProductFloat16AccFloat32;
#endif
#if OVRA_VK_HDR_64B
    answers.indexing_64b = fc.f64 != nullptr && fc.f64->shader64BitIndexing;
#endif
    const vk_newer_feature_fields newer = ovra_vk_newer_feature_fields(answers, ovra_vk_env_set("OVRA_VK_DISABLE_OCP_FP4"));
    d.internally_synchronized_queues = newer.internally_synchronized_queues;
    d.mixed_float_dot = newer.mixed_float_dot;
    d.ocp_fp4 = newer.ocp_fp4;
    d.shader_64b_indexing = newer.shader_64b_indexing;
#if OVRA_VK_HDR_CM2
    if (coopmat2 && cm2p != nullptr && newer.coopmat2_query) {
        // F8: the flexible-dimension modes decide cooperative matrices 2.
        vk_coopmat2_limits limits;
        limits.max_dimension = cm2p->cooperativeMatrixFlexibleDimensionsMaxDimension;
        limits.workgroup_scope_max_size = cm2p->cooperativeMatrixWorkgroupScopeMaxWorkgroupSize;
        limits.reserved_shared_memory = cm2p->cooperativeMatrixWorkgroupScopeReservedSharedMemory;
        limits.max_invocations = d.properties.limits.maxComputeWorkGroupInvocations;
        limits.max_size_x = d.properties.limits.maxComputeWorkGroupSize[0];
        limits.max_shared_memory = d.properties.limits.maxComputeSharedMemorySize;
        const vk_coopmat2_analysis a =
            ovra_vk_analyse_coopmat2_modes(ovra_vk_coopmat2_flexible_modes(vk_instance.instance, pd), bfloat16, limits);
        d.coopmat2 = a.coopmat2;
        d.coopmat2_bf16 = a.coopmat2 && a.bf16;
        d.coopmat2_bf16_fa = a.bf16_fa;
        d.coopmat2_decode_vector = a.coopmat2 && newer.decode_vector;
    }
#endif
    d.workgroup_memory_explicit_layout = flayout != nullptr && flayout->workgroupMemoryExplicitLayout;
    d.workgroup_memory_explicit_layout_16bit =
        d.workgroup_memory_explicit_layout && flayout->workgroupMemoryExplicitLayout16BitAccess;
    d.pipeline_robustness = frob != nullptr && frob->pipelineRobustness;
    // The path wants 212 bytes of push constants. Vulkan's guaranteed minimum is lower, at 128, so
    // the limit has to be tested.
    d.multi_add = d.float_controls_rte_fp16 && d.properties.limits.maxPushConstantsSize >= 212 &&
                  !ovra_vk_env_set("OVRA_VK_DISABLE_MULTI_ADD");
    d.shader_int64 = feats.features.shaderInt64;
    d.storage_8bit = f12.storageBuffer8BitAccess;
    d.shader_int16 = feats.features.shaderInt16;
    d.buffer_device_address = f12.bufferDeviceAddress;
    d.vulkan_memory_model = f12.vulkanMemoryModel;
    d.shader_device_clock = fclock != nullptr && fclock->shaderDeviceClock;
    // The flag changes its meaning in this block. On entry it says that the extension is there, on
    // exit that compute shaders may ask for a subgroup size. The extension is enabled in both
    // cases, because its feature structure is already in the chain.
    if (d.subgroup_size_control) {
        d.subgroup_min_size = sgcp->minSubgroupSize;
        d.subgroup_max_size = sgcp->maxSubgroupSize;
        d.max_compute_workgroup_subgroups = sgcp->maxComputeWorkgroupSubgroups;
        dev_ext.push_back(VK_EXT_SUBGROUP_SIZE_CONTROL_EXTENSION_NAME);
        d.subgroup_size_control =
            (sgcp->requiredSubgroupSizeStages & VK_SHADER_STAGE_COMPUTE_BIT) && fsgc->subgroupSizeControl;
        d.subgroup_require_full_support = fsgc->computeFullSubgroups;
    }
#if OVRA_VK_HDR_KHR_COOPMAT
    d.coopmat_support = d.coopmat_support && fcm != nullptr && fcm->cooperativeMatrix;
#endif
    d.coopmat_full_subgroups = d.coopmat_support && d.subgroup_require_full_support;
    // A device without 16-bit storage is refused, whatever fp16 says. No logical device exists
    // yet, so there is nothing to release.
    if (!f11.storageBuffer16BitAccess) {
        ovra_plat_log_printf("ovra_vulkan: device Vulkan%zu does not support 16-bit storage.\n", idx);
        throw std::runtime_error("Unsupported device");
    }
    dev_ext.push_back(VK_KHR_16BIT_STORAGE_EXTENSION_NAME);
    if (d.fp16) dev_ext.push_back(VK_KHR_SHADER_FLOAT16_INT8_EXTENSION_NAME);
#if OVRA_VK_HDR_KHR_COOPMAT
    if (d.coopmat_support) {
        // An extension function, so it is fetched through the instance. If it is not found, the
        // list of modes stays empty and goes to the analysis like that. The structures need their
        // sType before the second call fills them.
        auto get_modes = (PFN_vkGetPhysicalDeviceCooperativeMatrixPropertiesKHR)vkGetInstanceProcAddr(
            vk_instance.instance, "vkGetPhysicalDeviceCooperativeMatrixPropertiesKHR");
        std::vector<vk_coopmat_mode> modes;
        if (get_modes != nullptr) {
            uint32_t n = 0;
            get_modes(pd, &n, nullptr);
            std::vector<VkCooperativeMatrixPropertiesKHR> cm(n, {VK_STRUCTURE_TYPE_COOPERATIVE_MATRIX_PROPERTIES_KHR});
            get_modes(pd, &n, cm.data());
            for (uint32_t i = 0; i < n; i++) {
                modes.push_back({cm[i].MSize, cm[i].NSize, cm[i].KSize, cm[i].AType, cm[i].BType, cm[i].CType,
                                 cm[i].ResultType, cm[i].scope});
            }
        }
        const vk_coopmat_analysis a = ovra_vk_analyse_coopmat_modes(modes, bfloat16);
        d.coopmat_acc_f32_support = a.acc_f32;
        d.coopmat_acc_f16_support = a.acc_f16;
        d.coopmat_f16_acc_f32_16 = a.f16_acc_f32_16;
        d.coopmat_f16_acc_f16_16 = a.f16_acc_f16_16;
        d.coopmat_bf16_support = a.bf16;
        d.coopmat_bf16_acc_bf16_16 = a.bf16_acc_bf16_16;
        d.coopmat_int_support = a.int_support;
        d.coopmat_int_m = a.int_m;
        d.coopmat_int_n = a.int_n;
        d.coopmat_int_k = a.int_k;
        d.coopmat_m = a.m;
        d.coopmat_n = a.n;
        d.coopmat_k = a.k;
        d.coopmat_f16_acc_f32_shapes = a.f16_acc_f32_shapes;
        // Switches the path off when no mode suits. The block after this one then decides what
        // becomes of the extension and its feature bit.
        if (!a.usable) {
            OVRA_LOG_DEBUG("ovra_vulkan: WARNING: No suitable matrix core mode found. Disabling matrix cores.\n");
            d.coopmat_support = false;
        } else {
            dev_ext.push_back(VK_KHR_COOPERATIVE_MATRIX_EXTENSION_NAME);
        }
    }
    if (coopmat2 && !d.coopmat_support) {
        // The KHR extension that the enabled cooperative-matrix-2 one needs, its path unused.
        dev_ext.push_back(VK_KHR_COOPERATIVE_MATRIX_EXTENSION_NAME);
    } else if (!d.coopmat_support && fcm != nullptr) {
        // The structure is still in the chain for vkCreateDevice although its extension is not
        // enabled, so the feature bit has to go first.
        fcm->cooperativeMatrix = VK_FALSE;
    }
    // Taken before the next call can switch coopmat_support off for lack of shaders. It records
    // what the device was created with, and ovra_vk_test_set_coopmat_int uses it as the upper
    // limit.
    d.coopmat_enabled = d.coopmat_support;
#endif
    // The last narrowing of the capabilities. It has to come before ovra_vk_load_shaders, because
    // pipelines are registered according to these flags.
    ovra_vk_disable_unbuilt_capabilities(d, ovra_vk_shader_modules, ovra_vk_shader_modules_count);

    // Step 8, 9: the logical device.
    d.name = "Vulkan" + std::to_string(idx);
    // Two entries because one family may supply two queues. Where a single queue is requested, the
    // first entry alone is read.
    const float priorities[2] = {1.0f, 1.0f};
    std::vector<VkDeviceQueueCreateInfo> qcis;
    // Queues of one family are requested in a single entry, so a shared family asks for a count of
    // two instead of appearing twice.
    if (compute_family != transfer_family) {
        qcis.push_back({VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, queue_create_flags(d), compute_family, 1, priorities});
        qcis.push_back({VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, queue_create_flags(d), transfer_family, 1, priorities});
    } else {
        qcis.push_back({VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, queue_create_flags(d), compute_family,
                        d.single_queue ? 1u : 2u, priorities});
    }
    // The features travel in pNext, with feats at the head of the chain. In that form Vulkan wants
    // pEnabledFeatures to stay null.
    VkDeviceCreateInfo dci = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &feats};
    dci.queueCreateInfoCount = (uint32_t)qcis.size();
    dci.pQueueCreateInfos = qcis.data();
    dci.enabledExtensionCount = (uint32_t)dev_ext.size();
    dci.ppEnabledExtensionNames = dev_ext.data();
    ovra_vk_check(vkCreateDevice(pd, &dci, nullptr, &d.device), "vk::PhysicalDevice::createDevice");

    // Step 10: the compute queue.
    d.compute_queue = create_queue(dev, compute_family, 0,
                                   VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT, false);

    // Step 11: tile switches.
    for (int t = 0; t < OVRA_TYPE_COUNT; t++) {
        const vk_tile_seed s = ovra_vk_tile_seed(d.vendor_id, d.driver_id, d.properties.driverVersion,
                                                 d.coopmat_support, d.coopmat_bf16_support, (ovra_type)t);
        // Six switches for a type, in the order in which mul_mat_tiles holds them. Both sets start
        // out the same.
        const bool vals[6] = {s.l, s.m, s.s, s.id_l, s.id_m, s.id_s};
        for (int set = 0; set < 2; set++) {
            for (int k = 0; k < 6; k++) d.mul_mat_tiles[set][k][t] = vals[k];
        }
    }

    // Step 12: the descriptor-set layout shared by every pipeline.
    VkDescriptorSetLayoutBinding bindings[OVRA_VK_MAX_PARAMETERS];
    VkDescriptorBindingFlags binding_flags[OVRA_VK_MAX_PARAMETERS] = {};
    // All bindings are storage buffers, up to the greatest number that a pipeline may have.
    // Because pipelines with fewer parameters use the same layout, a descriptor set can serve any
    // pipeline, and ovra_vk_allocate_descriptor_sets can make sets without knowing their later
    // use.
    for (uint32_t i = 0; i < OVRA_VK_MAX_PARAMETERS; i++) {
        bindings[i] = {i, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    }
    VkDescriptorSetLayoutBindingFlagsCreateInfo bfci = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO};
    bfci.bindingCount = OVRA_VK_MAX_PARAMETERS;
    bfci.pBindingFlags = binding_flags;
    VkDescriptorSetLayoutCreateInfo dslci = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, &bfci};
    dslci.bindingCount = OVRA_VK_MAX_PARAMETERS;
    dslci.pBindings = bindings;
    ovra_vk_check(vkCreateDescriptorSetLayout(d.device, &dslci, nullptr, &d.dsl),
                  "vk::Device::createDescriptorSetLayout");

    // Step 13.
    d.xe_flash_attn = d.coopmat_support && d.properties.limits.maxComputeSharedMemorySize >= 49152 &&
                      d.workgroup_memory_explicit_layout && d.workgroup_memory_explicit_layout_16bit &&
                      ((d.vendor_id == 0x8086 && d.architecture == INTEL_SIMD16) ||
                       (d.vendor_id == 0x8086 && d.architecture == INTEL_SIMD8 && d.uma) ||
                       (d.subgroup_size == 32 && d.coopmat_f16_acc_f32_16 && ovra_vk_env_set("OVRA_VK_FORCE_XE_FA")));
    d.coopmat1_fa_support = d.coopmat_support && d.subgroup_require_full_support;

    // Step 14: register the pipelines.
    ovra_vk_load_shaders(dev);

    // Step 15: the transfer queue.
    if (!d.single_queue) {
        // In a shared family the transfer queue is the second one, index 1. In a family of its own
        // it is index 0.
        d.transfer_queue = create_queue(dev, transfer_family, compute_family == transfer_family ? 1 : 0,
                                        VK_PIPELINE_STAGE_TRANSFER_BIT, true);
        // Decides whether backend contexts send uploads to the separate queue. One vendor id gets
        // this by default, apart from one architecture, integrated GPUs and the case where
        // graphics queues are allowed. The variable turns it on elsewhere. ovra_vk_init makes the
        // transfer pool and its semaphore only when this is set.
        d.async_use_transfer_queue = (d.vendor_id == 0x1002 && d.architecture != AMD_WAVE64 && !d.uma && !allow_graphics) ||
                                     ovra_vk_env_set("OVRA_VK_ASYNC_USE_TRANSFER_QUEUE");
    } else {
        // With one hardware queue the transfer record shares the compute handle and with it the
        // handle's lock, but has a command pool of its own. The stage flags and transfer_only are
        // copied too, so that barriers recorded through it fit a compute queue.
        std::lock_guard<std::recursive_mutex> guard(d.mutex);
        d.transfer_queue = std::make_unique<vk_queue>();
        d.transfer_queue->queue_family_index = d.compute_queue->queue_family_index;
        d.transfer_queue->handle = d.compute_queue->handle;
        d.transfer_queue->stage_flags = d.compute_queue->stage_flags;
        d.transfer_queue->transfer_only = d.compute_queue->transfer_only;
        ovra_vk_command_pool_init(d.transfer_queue->cmd_pool, d, d.transfer_queue.get());
        d.async_use_transfer_queue = false;
    }

    // Step 16.
    VkFenceCreateInfo fci = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    // The fence of ovra_vk_submit_sync. There is one for the device, so two synchronous
    // submissions must not overlap.
    ovra_vk_check(vkCreateFence(d.device, &fci, nullptr, &d.fence), "vk::Device::createFence");

    // Step 17: the device buffer type.
    d.buffer_type.iface = ovra_backend_vk_buffer_type_interface;
    // Runs while ovra_vk_get_device holds the cache mutex, so the registry path taken here must
    // not ask for a device record. ovra_backend_vk_reg_get_device keeps to this: it reads
    // instance-level data only.
    d.buffer_type.device = ovra_backend_reg_dev_get(ovra_backend_vk_reg(), idx);
    d.buffer_type.context = new ovra_backend_vk_buffer_type_context{d.name, dev};

    // Steps 18 to 20.
    d.idx = idx;
    d.serialize_submissions = ovra_vk_env_set("OVRA_VK_SERIALIZE_SUBMISSIONS");
    d.disable_fusion = ovra_vk_env_set("OVRA_VK_DISABLE_FUSION");
    d.disable_stream_k = ovra_vk_env_set("OVRA_VK_DISABLE_STREAM_K");
    d.force_stream_k = ovra_vk_env_set("OVRA_VK_FORCE_STREAM_K");
    d.disable_descriptor_reuse = ovra_vk_env_set("OVRA_VK_DISABLE_DESCRIPTOR_REUSE");
    d.add_rms_fusion = d.subgroup_arithmetic && d.vendor_id != 0x8086;
    // The device's own alignment for storage buffers, but not less than 4 bytes.
    d.partials_alignment = std::max<uint32_t>(4, (uint32_t)d.properties.limits.minStorageBufferOffsetAlignment);
    // 0 when neither variable is set, -1 to disable and 1 to force. Disabling is tested first, so
    // it wins when both are set.
    d.mmvq_mode = 0;
    if (ovra_vk_env_set("OVRA_VK_DISABLE_MMVQ")) {
        d.mmvq_mode = -1;
    } else if (ovra_vk_env_set("OVRA_VK_FORCE_MMVQ")) {
        d.mmvq_mode = 1;
    }
}

// Whether the table holds modules that need `extension` and every one of them was built; with a
// prefix only the modules whose name begins with it (`of`) or does not (`!of`) count.
static bool extension_built(const ovra_vk_shader_module* modules, size_t count, const std::string& extension,
                            const char* prefix = nullptr, bool of = true) {
    // Stays false when no module matches, so an extension without modules counts as not built. A
    // single matching module without words gives the same answer at once.
    bool any = false;
    // Cooperative-matrix modules that also need brain floats or the OCP types belong to those
    // capabilities, which a build without them switches off on their own.
    const bool coopmat = extension == "GL_KHR_cooperative_matrix";
    for (size_t i = 0; i < count; i++) {
        // Commas around both the list and the name make the search match whole names. Without them
        // GL_NV_cooperative_matrix would be found inside GL_NV_cooperative_matrix2.
        const std::string tags = std::string(",") + (modules[i].extensions ? modules[i].extensions : "") + ",";
        if (tags.find("," + extension + ",") == std::string::npos) continue;
        if (coopmat && (tags.find(",GL_EXT_bfloat16,") != std::string::npos ||
                        tags.find(",GL_EXT_float_e2m1,") != std::string::npos))
            continue;
        // Cooperative-matrix flash-attention entries look their module up one by one
        // and are neither registered nor served without it: those modules alone hold
        // no capability on.
        if (std::string(modules[i].name).rfind("flash_attn_cm", 0) == 0) continue;
        // rfind(prefix, 0) == 0 asks whether the name begins with the prefix. With mmq_cm1_ and of
        // = true just those names pass, and with of = false just the others.
        if (prefix != nullptr && (std::string(modules[i].name).rfind(prefix, 0) == 0) != of) continue;
        if (modules[i].words == nullptr) return false;
        any = true;
    }
    return any;
}

// Compares each capability flag with the module table and clears those that the build cannot
// serve. It clears flags and sets none, so it can run again after a caller has changed them, as
// ovra_vk_test_set_integer_dot does. Call it before ovra_vk_load_shaders.
void ovra_vk_disable_unbuilt_capabilities(vk_device_struct& d, const ovra_vk_shader_module* modules, size_t count) {
    // The integer cooperative-matrix modules are the integer mode's alone: they do not make the
    // float path's.
    const char* int_cm = "mmq_cm1_";
    // One row ties a device flag to the modules it needs. Rows may share a flag: OCP FP4 has
    // three, one for each GLSL extension. The first of them that fails clears the flag, and the
    // rows after it are then skipped.
    struct capability {
        bool* flag;
        const char* name;
        const char* device_extension;  // what the device offers and this build cannot use
        const char* extension;         // the GLSL extension of its modules
        const char* prefix = nullptr;
        bool of = true;
    } caps[] = {
        {&d.coopmat_support, "cooperative matrices", "VK_KHR_cooperative_matrix", "GL_KHR_cooperative_matrix", int_cm,
         false},
        {&d.coopmat_int_support, "integer cooperative matrices", "VK_KHR_cooperative_matrix",
         "GL_KHR_cooperative_matrix", int_cm, true},
        {&d.coopmat2, "cooperative matrices 2", "VK_NV_cooperative_matrix2", "GL_NV_cooperative_matrix2"},
        {&d.integer_dot_product, "integer dot products", "VK_KHR_shader_integer_dot_product",
         "GL_EXT_integer_dot_product"},
        {&d.bf16, "bfloat16", "VK_KHR_shader_bfloat16", "GL_EXT_bfloat16"},
        {&d.coopmat_bf16_support, "brain-float cooperative matrices", "VK_KHR_shader_bfloat16", "GL_EXT_bfloat16"},
        {&d.mixed_float_dot, "mixed-float dot products", "VK_VALVE_shader_mixed_float_dot_product",
         "GL_EXT_spirv_intrinsics"},
        {&d.ocp_fp4, "OCP FP4 types", "VK_EXT_shader_ocp_microscaling_types", "GL_EXT_float_e2m1"},
        {&d.ocp_fp4, "OCP FP4 types", "VK_EXT_shader_ocp_microscaling_types", "GL_EXT_float_ue8m0"},
        {&d.ocp_fp4, "OCP FP4 types", "VK_EXT_shader_ocp_microscaling_types", "GL_EXT_float_e4m3"},
    };
    for (size_t i = 0; i < sizeof(caps) / sizeof(caps[0]); i++) {
        const capability& c = caps[i];
        // A capability whose shaders are partly or not at all in the table
        // would register pipelines without modules: it is switched off, and
        // said so once a device, so that a build with fewer modules never
        // differs silently.
        if (!*c.flag || extension_built(modules, count, c.extension, c.prefix, c.of)) continue;
        *c.flag = false;
        // Bit i stands for row i of the table, so moving a row changes which warning a bit already
        // set holds back.
        if (d.unbuilt_warned & (1u << i)) continue;
        d.unbuilt_warned |= 1u << i;
        // True when the extension as a whole counts as built although this row's share of its
        // modules does not. The message then speaks of "its ... modules".
        const bool partly = c.prefix != nullptr && extension_built(modules, count, c.extension);
        OVRA_LOG_WARN("ovra_vulkan: WARNING: %s: %s (%s) off: the shaders were built without %s%s%s\n",
                      d.name.c_str(), c.device_extension, c.name, partly ? "its " : "", c.extension,
                      partly ? " modules" : "");
    }
    // These flags rest on another capability, so they must not outlive it.
    if (!d.coopmat_support) d.coopmat_full_subgroups = false;
    if (!d.coopmat2) d.coopmat2_bf16 = d.coopmat2_bf16_fa = d.coopmat2_decode_vector = false;
}

// Changes the integer-dot state of a live device and returns the old state, so that the caller can
// put it back. The order counts: set the flags, clear what has no shaders, drop the pipelines
// registered under the old state, then register again. The last call passes null, so it registers
// without compiling anything.
vk_int_dot_state ovra_vk_test_set_integer_dot(const vk_device& device, const vk_int_dot_state& state) {
    vk_device_struct& d = *device;
    const vk_int_dot_state before = {d.integer_dot_product, d.int_dot_signed_accelerated, d.int_dot_mixed_accelerated};
    std::lock_guard<std::recursive_mutex> guard(d.mutex);
    d.integer_dot_product = state.integer_dot_product && d.integer_dot_feature;
    d.int_dot_signed_accelerated = state.signed_accelerated;
    d.int_dot_mixed_accelerated = state.mixed_accelerated;
    ovra_vk_disable_unbuilt_capabilities(d, ovra_vk_shader_modules, ovra_vk_shader_modules_count);
    // Drop what the previous state registered: the q8_1 sets and tables, and the flash-attention
    // entries whose module depends on it. The next pass registers the new state's.
    for (auto it = d.pipeline_matmul_sets.begin(); it != d.pipeline_matmul_sets.end();) {
        it = it->first.b_type == OVRA_TYPE_Q8_1 ? d.pipeline_matmul_sets.erase(it) : std::next(it);
    }
    // The pointers have to be emptied because ovra_vk_request_pipeline leaves an already
    // registered record as it is. An empty slot makes it build a new one.
    for (auto& v : d.pipeline_mul_mat_vec_q8_1_f32) {
        for (auto& t : v) {
            for (auto& p : t) p.reset();
        }
    }
    for (auto& v : d.pipeline_mul_mat_vec_id_q8_1_f32) {
        for (auto& p : v) p.reset();
    }
    d.pipeline_flash_attn.clear();
    ovra_vk_load_shaders(device, nullptr);
    return before;
}

// Works like the integer-dot setter above, with coopmat_enabled as the limit: the path cannot be
// turned on for a device that was created without cooperative matrices. The returned state lets
// the caller undo the change.
vk_coopmat_int_state ovra_vk_test_set_coopmat_int(const vk_device& device, const vk_coopmat_int_state& state) {
    vk_device_struct& d = *device;
    std::lock_guard<std::recursive_mutex> guard(d.mutex);
    const vk_coopmat_int_state before = {d.coopmat_support, d.coopmat_int_forced};
    d.coopmat_support = state.coopmat_support && d.coopmat_enabled;
    d.coopmat_int_forced = state.forced;
    // The path is taken even where this build has no float cooperative-matrix modules: the sets
    // registered before stay in the map and serve the other products.
    for (auto it = d.pipeline_matmul_sets.begin(); it != d.pipeline_matmul_sets.end();) {
        it = it->first.b_type == OVRA_TYPE_Q8_1 ? d.pipeline_matmul_sets.erase(it) : std::next(it);
    }
    ovra_vk_load_shaders(device, nullptr);
    return before;
}

// Creates the device record on first use and returns the same one afterwards. The cache slot is
// filled only after device_probe_and_create has succeeded, so a failure leaves it empty and the
// next call tries again. ovra_vk_instance_init must have run before this, since the index is
// checked against the list it fills.
vk_device ovra_vk_get_device(size_t idx) {
    std::lock_guard<std::mutex> lock(vk_device_cache_mutex);
    if (idx >= vk_instance.device_indices.size() || idx >= OVRA_VK_MAX_DEVICES) {
        throw std::runtime_error("Invalid Vulkan device index");
    }
    if (vk_instance.devices[idx]) return vk_instance.devices[idx];
    auto dev = std::make_shared<vk_device_struct>();
    dev->memory_logger = std::make_shared<vk_memory_logger>();
    device_probe_and_create(dev, idx);
    vk_instance.devices[idx] = dev;
    return dev;
}

// ---- submission and waits ----

std::function<void()> ovra_vk_test_submit_hook;
// The time between two "still waiting" messages of ovra_vk_wait_fence, which reads it again for
// each message.
std::atomic<int> ovra_vk_wait_log_interval_ms{5000};

// To be called once a batch has been submitted. With serialized submissions it waits for
// ctx->fence, resets it and notes the node range, so that ovra_vk_report_device_lost can name the
// batch that ran before a failing submission. In both modes it then sets the counters for the next
// batch.
void ovra_vk_wait_serialized_submission(ovra_backend_vk_context* ctx, const ovra_cgraph* cgraph, int first_node,
                                        int last_node, vk_batch_counters& counters) {
    vk_device_struct& d = *ctx->device;
    if (d.serialize_submissions) {
        VkResult r = vkWaitForFences(d.device, 1, &ctx->fence, VK_TRUE, UINT64_MAX);
        if (r == VK_TIMEOUT) {
            OVRA_LOG_ERROR("ovra_vulkan: waitForFences error during serialized submission\n");
            throw vk_error(r, "ovra_vulkan: waitForFences during serialized submission");
        }
        // Here the failing nodes are known exactly, so they are listed directly rather than
        // through ovra_vk_report_device_lost, which can name only the batch before. The check that
        // follows still throws.
        if (r == VK_ERROR_DEVICE_LOST) {
            ovra_vk_report_device_fault(d);
            OVRA_LOG_ERROR("ovra_vulkan: device lost on %s waiting for submission (nodes %d to %d):\n", d.name.c_str(),
                           first_node, last_node);
            ovra_vk_print_graph_nodes(cgraph, first_node, last_node);
        }
        ovra_vk_check(r, "vk::Device::waitForFences");
        ovra_vk_check(vkResetFences(d.device, 1, &ctx->fence), "vk::Device::resetFences");
        ctx->submit_pending = false;
        d.last_submitted_graph = cgraph;
        d.last_submitted_first = first_node;
        d.last_submitted_last = last_node;
    }
    // last_node is the last node of the batch just sent, so the next batch begins right after it.
    counters.first_node_of_batch = last_node + 1;
    counters.nodes_since_submit = 0;
    counters.flops_since_submit = 0;
    // The first three batches each double the budget. A starting value of F becomes 2F, 4F and
    // then 8F, where it stays, so the early batches are small and reach the GPU soon.
    if (counters.batches < 3) counters.flops_per_batch *= 2;
    counters.batches++;
}

// Asks for the counts, sizes the arrays and asks again for the contents. It does nothing when the
// feature is off or the function cannot be found. Failures are logged and not thrown, because this
// runs while another error is already being handled.
void ovra_vk_report_device_fault(vk_device_struct& device) {
    if (!device.device_fault) return;
    auto get_info = (PFN_vkGetDeviceFaultInfoEXT)vkGetDeviceProcAddr(device.device, "vkGetDeviceFaultInfoEXT");
    if (get_info == nullptr) return;
    VkDeviceFaultCountsEXT counts = {VK_STRUCTURE_TYPE_DEVICE_FAULT_COUNTS_EXT};
    VkResult r = get_info(device.device, &counts, nullptr);
    // VK_INCOMPLETE is accepted here and below, since part of the records is still worth logging.
    if (r != VK_SUCCESS && r != VK_INCOMPLETE) {
        OVRA_LOG_ERROR("ovra_vulkan: vkGetDeviceFaultInfoEXT (counts) failed: %d\n", (int)r);
        return;
    }
    std::vector<VkDeviceFaultAddressInfoEXT> addresses(counts.addressInfoCount);
    std::vector<VkDeviceFaultVendorInfoEXT> vendors(counts.vendorInfoCount);
    // Room for the vendor's binary data, because its size stays in counts for the second call. The
    // data does not go into the report.
    std::vector<uint8_t> binary(counts.vendorBinarySize);
    VkDeviceFaultInfoEXT info = {VK_STRUCTURE_TYPE_DEVICE_FAULT_INFO_EXT};
    info.pAddressInfos = addresses.data();
    info.pVendorInfos = vendors.data();
    info.pVendorBinaryData = binary.empty() ? nullptr : binary.data();
    r = get_info(device.device, &counts, &info);
    if (r != VK_SUCCESS && r != VK_INCOMPLETE) {
        OVRA_LOG_ERROR("ovra_vulkan: vkGetDeviceFaultInfoEXT (info) failed: %d\n", (int)r);
        return;
    }
    vk_fault_report report;
    report.description = info.description;
    for (const auto& a : addresses) report.addresses.push_back({(int)a.addressType, a.reportedAddress, a.addressPrecision});
    for (const auto& v : vendors) report.vendors.push_back({v.description, v.vendorFaultCode, v.vendorFaultData});
    ovra_vk_log_device_fault(device.name, report);
}

// An empty description drops only the headline. The address and vendor records are listed either
// way.
void ovra_vk_log_device_fault(const std::string& device_name, const vk_fault_report& f) {
    if (!f.description.empty()) {
        OVRA_LOG_ERROR("ovra_vulkan: device fault on %s: %s\n", device_name.c_str(), f.description.c_str());
    }
    for (size_t i = 0; i < f.addresses.size(); i++) {
        OVRA_LOG_CONT("  address fault %u: type=%d address=0x%llx precision=0x%llx\n", (unsigned)i, f.addresses[i].type,
                      (unsigned long long)f.addresses[i].address, (unsigned long long)f.addresses[i].precision);
    }
    for (size_t i = 0; i < f.vendors.size(); i++) {
        OVRA_LOG_CONT("  vendor fault %u: %s (code=0x%llx data=0x%llx)\n", (unsigned)i, f.vendors[i].description.c_str(),
                      (unsigned long long)f.vendors[i].code, (unsigned long long)f.vendors[i].data);
    }
}

// The work estimate used by the node listing, held in a variable so that it can be replaced. An
// empty function counts as 0 operations.
std::function<double(const ovra_tensor*)> ovra_vk_node_flops = [](const ovra_tensor* node) {
    return (double)ovra_vk_node_flop_count(node);
};

// last is part of the range and is cut to the length of the graph: 4 to 6 in a graph of 6 nodes
// prints nodes 4 and 5. A node with 0 operations is listed without a figure but still counted in
// the total.
void ovra_vk_print_graph_nodes(const ovra_cgraph* cgraph, int first, int last) {
    int printed = 0;
    double total = 0;
    for (int i = first; i <= last && i < cgraph->n_nodes; i++) {
        const ovra_tensor* node = cgraph->nodes[i];
        const double ops = ovra_vk_node_flops ? ovra_vk_node_flops(node) : 0.0;
        if (ops != 0) {
            OVRA_LOG_CONT("  node %d: %s (%s) [%.2f GFLOP]\n", i, node->name, ovra_op_name(node->op), ops / 1e9);
        } else {
            OVRA_LOG_CONT("  node %d: %s (%s)\n", i, node->name, ovra_op_name(node->op));
        }
        printed++;
        total += ops;
    }
    OVRA_LOG_CONT("  total: %d ops, %.2f GFLOP\n", printed, total / 1e9);
}

// Logs the fault details first, then the nodes of the last batch that was waited for. That range
// exists only with serialized submissions, where ovra_vk_wait_serialized_submission stores it.
// This function reports and returns, so the caller still has to throw.
void ovra_vk_report_device_lost(vk_device_struct& device) {
    ovra_vk_report_device_fault(device);
    if (device.serialize_submissions && device.last_submitted_graph != nullptr && device.last_submitted_first >= 0) {
        OVRA_LOG_ERROR("ovra_vulkan: device lost on %s, likely caused by previous submission (nodes %d to %d):\n",
                       device.name.c_str(), device.last_submitted_first, device.last_submitted_last);
        ovra_vk_print_graph_nodes(device.last_submitted_graph, device.last_submitted_first, device.last_submitted_last);
    } else {
        OVRA_LOG_ERROR("ovra_vulkan: device lost on %s\n", device.name.c_str());
    }
}

// Returns when the fence is signalled and throws on an error. There is no overall time limit, so
// the fence must belong to a submission the queue has accepted. The fence is left signalled: the
// caller resets it before using it again. what is only for the log.
void ovra_vk_wait_fence(vk_device_struct& device, VkFence fence, const char* what) {
    // A short spin keeps the latency of quick batches low; then block with a
    // timeout so that a stuck device shows in the log instead of hanging.
    for (int i = 0; i < 100; i++) {
        VkResult r = vkGetFenceStatus(device.device, fence);
        if (r == VK_SUCCESS) return;
        if (r != VK_NOT_READY) {
            if (r == VK_ERROR_DEVICE_LOST) ovra_vk_report_device_lost(device);
            ovra_vk_check(r, "vk::Device::getFenceStatus");
        }
    }
    const auto start = std::chrono::steady_clock::now();
    auto next_log = start + std::chrono::milliseconds(ovra_vk_wait_log_interval_ms.load());
    for (;;) {
        // The limit is 100000000 ns, a tenth of a second, so the loop can look at the clock that
        // often. With the interval at 5000 ms, a message appears about every 50 rounds.
        VkResult r = vkWaitForFences(device.device, 1, &fence, VK_TRUE, 100000000ull);
        if (r == VK_SUCCESS) return;
        if (r == VK_TIMEOUT) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= next_log) {
                OVRA_LOG_WARN("ovra_vulkan: still waiting for %s on %s (%.0f s)\n", what, device.name.c_str(),
                              std::chrono::duration<double>(now - start).count());
                next_log = now + std::chrono::milliseconds(ovra_vk_wait_log_interval_ms.load());
            }
            continue;
        }
        if (r == VK_ERROR_DEVICE_LOST) ovra_vk_report_device_lost(device);
        // Reached for errors as well as for a lost device. The throw is what ends the loop then.
        ovra_vk_check(r, "vk::Device::waitForFences");
    }
}

// Ties a new context to its pool and nothing more. There is no command buffer until
// ovra_vk_ctx_begin.
vk_context ovra_vk_create_temporary_context(vk_command_pool& pool) {
    auto ctx = std::make_shared<vk_context_struct>();
    ctx->p = &pool;
    return ctx;
}

// Opens a new command buffer in the context. One that is still open is ended first, so a context
// records into at most one at a time. Each call adds a sequence holding one submission, and
// ovra_vk_submit later sends them in that order. ctx.s points to the submission being recorded
// inside seqs, so it has to be set after the push_back.
void ovra_vk_ctx_begin(vk_device_struct& device, vk_context_struct& ctx) {
    if (ctx.s != nullptr) ovra_vk_ctx_end(ctx);
    vk_command_buffer* buf = ovra_vk_create_cmd_buffer(device, *ctx.p);
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    ovra_vk_check(vkBeginCommandBuffer(buf->buf, &bi), "vk::CommandBuffer::begin");
    ctx.seqs.push_back({vk_submission{buf, {}, {}}});
    ctx.s = &ctx.seqs.back().back();
    device.submit_counter++;
    if (vk_instance.debug_utils_support) {
        const std::string label = "submit " + std::to_string(device.submit_counter);
        VkDebugUtilsLabelEXT l = {VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT, nullptr, label.c_str(), {1, 1, 1, 1}};
        vk_instance.pfn_vkCmdBeginDebugUtilsLabelEXT(buf->buf, &l);
        // The labels nest: "submit N" on the outside, then one for each entry of ctx.labels.
        // ovra_vk_ctx_end closes as many as ctx.labels holds at that time, plus one, so the list
        // has to match what is open by then.
        for (const auto& name : ctx.labels) {
            VkDebugUtilsLabelEXT inner = {VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT, nullptr, name.c_str(), {1, 1, 1, 1}};
            vk_instance.pfn_vkCmdBeginDebugUtilsLabelEXT(buf->buf, &inner);
        }
    }
}

// Does nothing when no buffer is open, so callers may end a context that is already ended. A
// context must be ended before it is submitted.
void ovra_vk_ctx_end(vk_context_struct& ctx) {
    if (ctx.s == nullptr) return;
    if (vk_instance.debug_utils_support) {
        // The <= counts the outer "submit" label too: with two entries in labels, three are
        // closed.
        for (size_t i = 0; i <= ctx.labels.size(); i++) vk_instance.pfn_vkCmdEndDebugUtilsLabelEXT(ctx.s->buffer->buf);
    }
    ovra_vk_check(vkEndCommandBuffer(ctx.s->buffer->buf), "vk::CommandBuffer::end");
    ctx.s = nullptr;
}

vk_context ovra_vk_begin_temporary_context(vk_device_struct& device, vk_command_pool& pool) {
    vk_context ctx = ovra_vk_create_temporary_context(pool);
    ovra_vk_ctx_begin(device, *ctx);
    return ctx;
}

// Submits every recorded sequence of the context to its pool's queue, the
// fence on the last submission. The sequences are consumed only once the
// queue accepted them.
void ovra_vk_submit(vk_context_struct& ctx, VkFence fence) {
    // With nothing recorded a fence must still be signalled, or whoever waits for it would wait
    // for ever. A submission without command buffers does that.
    if (ctx.seqs.empty()) {
        if (fence != VK_NULL_HANDLE) ctx.p->q->handle->submit(0, nullptr, fence);
        return;
    }
    std::vector<VkSubmitInfo> infos;
    std::vector<VkTimelineSemaphoreSubmitInfo> timelines;
    std::vector<std::vector<VkSemaphore>> wait_s, signal_s;
    std::vector<std::vector<uint64_t>> wait_v, signal_v;
    std::vector<std::vector<VkPipelineStageFlags>> stages;
    // VkSubmitInfo holds plain pointers into these vectors, so none of them may move before the
    // queue call. The submissions are counted first and the outer vectors reserved to that size.
    // Without this, &timelines.back() would dangle as soon as timelines grew.
    size_t n = 0;
    for (const auto& seq : ctx.seqs) n += seq.size();
    infos.reserve(n);
    timelines.reserve(n);
    wait_s.reserve(n);
    signal_s.reserve(n);
    wait_v.reserve(n);
    signal_v.reserve(n);
    stages.reserve(n);
    for (const auto& seq : ctx.seqs) {
        for (const vk_submission& sub : seq) {
            // Some submissions depend on a value that the host writes. The submitting thread
            // yields until the counter has reached host_value, so whoever advances it must not
            // wait for this thread. The acquire load makes visible what the writer did before a
            // release store to the counter.
            if (sub.host_counter != nullptr) {
                while (sub.host_counter->load(std::memory_order_acquire) < sub.host_value) std::this_thread::yield();
            }
            wait_s.emplace_back();
            wait_v.emplace_back();
            signal_s.emplace_back();
            signal_v.emplace_back();
            stages.emplace_back();
            // Vulkan matches semaphores, values and stages by position, so the three lists grow
            // together. A wait holds back all the stages this queue uses.
            for (const auto& w : sub.wait_semaphores) {
                wait_s.back().push_back(w.s);
                wait_v.back().push_back(w.value);
                stages.back().push_back(ctx.p->q->stage_flags);
            }
            for (const auto& sg : sub.signal_semaphores) {
                signal_s.back().push_back(sg.s);
                signal_v.back().push_back(sg.value);
            }
            VkTimelineSemaphoreSubmitInfo tl = {VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO};
            tl.waitSemaphoreValueCount = (uint32_t)wait_v.back().size();
            tl.pWaitSemaphoreValues = wait_v.back().data();
            tl.signalSemaphoreValueCount = (uint32_t)signal_v.back().size();
            tl.pSignalSemaphoreValues = signal_v.back().data();
            timelines.push_back(tl);
            VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO, &timelines.back()};
            si.waitSemaphoreCount = (uint32_t)wait_s.back().size();
            si.pWaitSemaphores = wait_s.back().data();
            si.pWaitDstStageMask = stages.back().data();
            si.commandBufferCount = 1;
            si.pCommandBuffers = &sub.buffer->buf;
            si.signalSemaphoreCount = (uint32_t)signal_s.back().size();
            si.pSignalSemaphores = signal_s.back().data();
            infos.push_back(si);
        }
    }
    // Called before the queue is touched, so a hook that throws acts like a refused submission:
    // the sequences are still in the context.
    if (ovra_vk_test_submit_hook) ovra_vk_test_submit_hook();
    ctx.p->q->handle->submit((uint32_t)infos.size(), infos.data(), fence);
    ctx.seqs.clear();
}

// Resets a pool once ten or more of its buffers have been handed out. Nothing from the device's
// own pools may still be running at that moment, so ovra_vk_submit_sync calls it after its wait.
void ovra_vk_trim_command_pools(vk_device_struct& device) {
    for (vk_queue* q : {device.compute_queue.get(), device.transfer_queue.get()}) {
        if (q != nullptr && ovra_vk_command_pool_in_use_count(q->cmd_pool) > 9) {
            ovra_vk_command_pool_cleanup(device, q->cmd_pool);
        }
    }
}

// Runs a context to its end before it returns. The order matters: copies and fills into mapped
// memory happen before the submission, so that the GPU sees them, and results are copied out only
// after the fence. The one fence of the device is reset for the next caller.
void ovra_vk_submit_sync(vk_device_struct& device, vk_context_struct& ctx) {
    ovra_vk_ctx_end(ctx);
    for (const auto& c : ctx.in_memcpys) memcpy(c.dst, c.src, c.n);
    for (const auto& m : ctx.memsets) memset(m.dst, (int)m.val, m.n);
    ovra_vk_submit(ctx, device.fence);
    ovra_vk_wait_fence(device, device.fence, "a synchronous transfer");
    ovra_vk_check(vkResetFences(device.device, 1, &device.fence), "vk::Device::resetFences");
    // The device's pools are reset in bulk once enough of their buffers are done.
    ovra_vk_trim_command_pools(device);
    for (const auto& c : ctx.out_memcpys) memcpy(c.dst, c.src, c.n);
}

// ---- pipelines ----

std::function<void(const vk_pipeline_struct&)> ovra_vk_test_compile_hook;
std::atomic<int> ovra_vk_compile_count{0};
std::function<void(const char*)> ovra_vk_test_unlisted_module_hook;

// A function-local static exists from its first use, so code that runs during program start can
// already add to the list.
std::vector<vk_registration_fn>& ovra_vk_extra_registrations() {
    static std::vector<vk_registration_fn> list;
    return list;
}

// A module that is listed but was not built is found too, with null words. A null result means
// that the name is not in the table at all, and the hook is told about it.
const ovra_vk_shader_module* ovra_vk_find_shader_module(const char* name) {
    for (size_t i = 0; i < ovra_vk_shader_modules_count; i++) {
        if (strcmp(ovra_vk_shader_modules[i].name, name) == 0) return &ovra_vk_shader_modules[i];
    }
    if (ovra_vk_test_unlisted_module_hook) ovra_vk_test_unlisted_module_hook(name);
    return nullptr;
}

std::string ovra_vk_module_type_name(ovra_type type) {
    std::string s = ovra_type_name(type);
    for (char& c : s) c = (char)tolower((unsigned char)c);
    return s;
}

// Called for the registered pipelines in every load pass. It gives an empty slot a record and a
// description, reports the record to the lists of the pass, and, if it is the requested one and
// not yet compiled, fills in pass.request. Nothing is compiled here. The caller must hold
// compile_mutex, as ovra_vk_load_shaders does, since compile_requested is read and written.
void ovra_vk_request_pipeline(vk_device_struct& device, vk_shader_load_pass& pass, vk_pipeline& slot,
                              const char* name, size_t spirv_size, const uint32_t* spirv_data,
                              const char* entry_point, uint32_t parameter_count, uint32_t push_constant_size,
                              const std::array<uint32_t, 3>& wg_denoms, const std::vector<uint32_t>& spec_constants,
                              uint32_t align, bool disable_robustness, bool require_full_subgroups,
                              uint32_t required_subgroup_size) {
    OVRA_ASSERT(wg_denoms[0] > 0 && wg_denoms[1] > 0 && wg_denoms[2] > 0);
    // 0 means that the caller states no size, and the choice by name and architecture is used. A
    // pipeline that asks for full subgroups keeps its 0.
    if (!require_full_subgroups && required_subgroup_size == 0) {
        required_subgroup_size = ovra_vk_get_subgroup_size(name, device.architecture);
    }
    // With 64-bit indexing a slot gets a second record, linked through next_64b: v = 0 is the
    // usual one, v = 1 the one created with the 64-bit flag. Both come from the same module, and
    // each is requested and compiled on its own.
    const int variants = device.shader_64b_indexing ? 2 : 1;
    vk_pipeline* s = &slot;
    for (int v = 0; v < variants; v++) {
        if (!*s) *s = std::make_shared<vk_pipeline_struct>();
        vk_pipeline_struct& p = **s;
        // The description is written by the first pass. A later pass with other values changes
        // nothing in an existing record.
        if (!p.registered) {
            p.name = name;
            p.parameter_count = parameter_count;
            p.push_constant_size = push_constant_size;
            memcpy(p.wg_denoms, wg_denoms.data(), sizeof(p.wg_denoms));
            p.align = align;
            p.registered = true;
            p.is_64b_indexing = v == 1;
        }
        if (pass.registered) pass.registered->push_back(*s);
        if (pass.registered_spirv) pass.registered_spirv->push_back(spirv_data);
        // The records are compared by address. wait_for is set even when another thread is already
        // compiling this one, so the caller waits for that thread. compile_requested makes sure
        // that one caller alone takes on the work.
        if (*s == pass.requested && !p.compiled) {
            pass.wait_for = *s;
            if (!p.compile_requested) {
                p.compile_requested = true;
                vk_pipeline_compile_request& r = pass.request;
                r.pipeline = *s;
                r.spirv_size = spirv_size;
                r.spirv_data = spirv_data;
                r.entry_point = entry_point;
                r.parameter_count = parameter_count;
                memcpy(r.wg_denoms, wg_denoms.data(), sizeof(r.wg_denoms));
                r.spec_constants = spec_constants;
                r.disable_robustness = disable_robustness;
                r.require_full_subgroups = require_full_subgroups;
                r.required_subgroup_size = required_subgroup_size;
                pass.compiles = true;
            }
        }
        s = &p.next_64b;
    }
}

void ovra_vk_request_pipeline(vk_device_struct& device, vk_shader_load_pass& pass, vk_pipeline& slot,
                              const char* name, const ovra_vk_shader_module& module, uint32_t parameter_count,
                              uint32_t push_constant_size, const std::array<uint32_t, 3>& wg_denoms,
                              const std::vector<uint32_t>& spec_constants, uint32_t align, bool disable_robustness,
                              bool require_full_subgroups, uint32_t required_subgroup_size) {
    // Compares the pass before and after the call, so that missing_extension is stored only when
    // this very call filled the request. Once the pass has its request, later modules must not
    // overwrite the name.
    const bool took = !pass.compiles;
    ovra_vk_request_pipeline(device, pass, slot, name, module.size, module.words, "main", parameter_count,
                             push_constant_size, wg_denoms, spec_constants, align, disable_robustness,
                             require_full_subgroups, required_subgroup_size);
    if (took && pass.compiles) pass.request.missing_extension = module.missing_extension;
}

// The library's registration list; the pipeline tables add their lines here.
void ovra_vk_register_pipelines(vk_device_struct& device, vk_shader_load_pass& pass) {
    ovra_vk_register_op_pipelines(device, pass);
    ovra_vk_register_fa_pipelines(device, pass);
    ovra_vk_register_mul_mat_pipelines(device, pass);
    ovra_vk_register_rows_pipelines(device, pass);
    ovra_vk_register_conv_pipelines(device, pass);
    ovra_vk_register_recurrent_pipelines(device, pass);
    ovra_vk_register_ssm_conv_pipelines(device, pass);
    ovra_vk_register_rwkv_pipelines(device, pass);
    ovra_vk_register_ssm_scan_pipelines(device, pass);
    ovra_vk_register_train_pipelines(device, pass);
    ovra_vk_register_topk_moe_pipelines(device, pass);
    ovra_vk_register_solve_tri_pipelines(device, pass);
    ovra_vk_register_sort_pipelines(device, pass);
    ovra_vk_register_topk_pipelines(device, pass);
    ovra_vk_register_reduce_pipelines(device, pass);
    ovra_vk_register_im2col_pipelines(device, pass);
    ovra_vk_register_spatial_pipelines(device, pass);
    ovra_vk_register_pool2d_subgroup_pipelines(device, pass);
    ovra_vk_register_out_prod_pipelines(device, pass);
    ovra_vk_register_col2im_pipelines(device, pass);
    ovra_vk_register_fused_pipelines(device, pass);
    ovra_vk_register_select_pipelines(device, pass);
    ovra_vk_register_gla_pipelines(device, pass);
    ovra_vk_register_indexer_pipelines(device, pass);
    ovra_vk_register_im2col_3d_pipelines(device, pass);
    ovra_vk_register_conv3d_pipelines(device, pass);
    ovra_vk_register_conv_dw_pipelines(device, pass);
    ovra_vk_register_fwht_pipelines(device, pass);
    ovra_vk_register_hc_pipelines(device, pass);
    // These run with compile_mutex held like the rest, so they must not call ovra_vk_load_shaders
    // themselves.
    for (auto& extra : ovra_vk_extra_registrations()) extra(device, pass);
}

// With a null request this only registers. No slot matches null, since a slot is filled before it
// is compared. With a request it returns once that pipeline is compiled, by this thread or by
// another. The lock is held while registering but not while compiling, so different pipelines can
// be compiled at the same time.
void ovra_vk_load_shaders(const vk_device& device, const vk_pipeline& requested) {
    vk_device_struct& d = *device;
    vk_shader_load_pass pass;
    pass.requested = requested;
    {
        std::lock_guard<std::mutex> lock(d.compile_mutex);
        // A failed compilation is final: the message stays in the pipeline, and a later request
        // throws it again without another try.
        if (requested && !requested->compile_error.empty()) throw std::runtime_error(requested->compile_error);
        ovra_vk_register_pipelines(d, pass);
    }
    if (pass.compiles) {
        try {
            ovra_vk_create_pipeline(d, pass.request);
        } catch (const std::exception& e) {
            // Release the waiters with the same failure instead of leaving them blocked.
            {
                std::lock_guard<std::mutex> lock(d.compile_mutex);
                // Written under the mutex with which the waiters test their condition, so none of
                // them can miss the change.
                pass.request.pipeline->compile_requested = false;
                pass.request.pipeline->compile_error = e.what();
            }
            d.compile_cv.notify_all();
            throw;
        }
    }
    if (pass.wait_for) {
        std::unique_lock<std::mutex> lock(d.compile_mutex);
        // Ends on either outcome. All pipelines of a device share the condition variable, so a
        // thread may be woken for another pipeline and has to look at its own. After compiling
        // itself, a thread passes straight through.
        d.compile_cv.wait(lock, [&] { return pass.wait_for->compiled.load() || !pass.wait_for->compile_error.empty(); });
        if (!pass.wait_for->compiled) throw std::runtime_error(pass.wait_for->compile_error);
    }
}

// ---- SPIR-V adaptations ----

static const uint32_t SPV_OP_EXTENSION = 10, SPV_OP_ENTRY_POINT = 15, SPV_OP_EXECUTION_MODE = 16,
                      SPV_OP_CAPABILITY = 17, SPV_OP_EXECUTION_MODE_ID = 331, SPV_OP_LOOP_MERGE = 246,
                      SPV_OP_LABEL = 248, SPV_OP_COOP_LOAD_TENSOR_NV = 5367;

// SPIR-V packs text into words and needs a zero at the end. The 22 characters of
// SPV_KHR_float_controls take (22 + 4) / 4 = 6 words. A text of 24 characters takes 7, because the
// zero no longer fits into 6.
static std::vector<uint32_t> spirv_string(const char* text) {
    std::vector<uint32_t> words((strlen(text) + 4) / 4, 0);
    memcpy(words.data(), text, strlen(text));
    return words;
}

// The first word of an instruction holds the opcode in its low 16 bits and the length in words,
// wc, in its high 16. strnlen keeps the comparison inside the instruction even if the text has no
// final zero.
static bool spirv_is_extension(const uint32_t* inst, uint32_t wc, const char* name) {
    if ((inst[0] & 0xffff) != SPV_OP_EXTENSION || wc < 2) return false;
    const size_t n = (wc - 1) * 4;
    const char* text = reinterpret_cast<const char*>(inst + 1);
    return strnlen(text, n) == strlen(name) && strncmp(text, name, n) == 0;
}

// Returns a copy of the module with float controls for 16 bits added: for each flag one capability
// and one execution mode, and a single extension for both. SPIR-V fixes the order of its sections,
// so the walk notes where capabilities, extensions and execution modes end. With neither flag set
// the copy is unchanged.
std::vector<uint32_t> ovra_vk_spirv_add_float_controls(const std::vector<uint32_t>& words, bool rte16,
                                                       bool denorm16) {
    std::vector<uint32_t> out = words;
    if (!rte16 && !denorm16) return out;
    size_t cap_point = 5, ext_point = 5, mode_point = 5;
    uint32_t entry_id = 0;
    bool seen_entry = false;
    size_t pos = 5;
    while (pos < out.size()) {
        const uint32_t wc = out[pos] >> 16, op = out[pos] & 0xffff;
        // A length of zero or an instruction that reaches beyond the end stops the walk. The
        // points found up to then are still used.
        if (out[pos] < 0x10000 || pos + wc > out.size()) break;
        if (op == SPV_OP_CAPABILITY) {
            // Moves both points, so that in a module without extensions the new one lands right
            // after the capabilities.
            cap_point = ext_point = pos + wc;
        } else if (op == SPV_OP_EXTENSION) {
            ext_point = pos + wc;
        } else if (op == SPV_OP_ENTRY_POINT || op == SPV_OP_EXECUTION_MODE || op == SPV_OP_EXECUTION_MODE_ID) {
            if (op == SPV_OP_ENTRY_POINT) {
                // OpEntryPoint names the execution model first and the function's id second, hence
                // word 2. The execution modes added below refer to this id.
                entry_id = out[pos + 2];
                seen_entry = true;
            }
            mode_point = pos + wc;
        } else if (seen_entry) {
            // Entry points and execution modes stand together, so the first other instruction
            // after an entry point ends the search. Those before it, such as the memory model, are
            // stepped over.
            break;
        }
        pos += wc;
    }
    if (mode_point < ext_point) mode_point = ext_point;
    auto insert = [&](size_t at, std::vector<uint32_t> inst) { out.insert(out.begin() + at, inst.begin(), inst.end()); };
    // Last insertion point first, so the earlier points stay valid.
    if (rte16) insert(mode_point, {4u << 16 | SPV_OP_EXECUTION_MODE, entry_id, 4462, 16});
    // Goes in at the same point as the mode above and so ends up in front of it. The order within
    // a section does not matter.
    if (denorm16) insert(mode_point, {4u << 16 | SPV_OP_EXECUTION_MODE, entry_id, 4459, 16});
    std::vector<uint32_t> ext = spirv_string("SPV_KHR_float_controls");
    // Adds the header word: the six words of text plus this one give a length of 7.
    ext.insert(ext.begin(), (uint32_t)(ext.size() + 1) << 16 | SPV_OP_EXTENSION);
    insert(ext_point, ext);
    if (rte16) insert(cap_point, {2u << 16 | SPV_OP_CAPABILITY, 4467});
    if (denorm16) insert(cap_point, {2u << 16 | SPV_OP_CAPABILITY, 4464});
    return out;
}

// Makes a module usable without the decode-vector extension. It leaves out the extension and its
// capability, and takes the decode operand from tensor loads that have one. The first loop only
// looks for the extension: without it the result is false, out is untouched, and the caller keeps
// its own words.
bool ovra_vk_spirv_patch_decode_vector(const uint32_t* words, size_t word_count, std::vector<uint32_t>& out) {
    if (word_count <= 5) return false;
    bool found = false;
    for (size_t pos = 5; pos < word_count;) {
        const uint32_t wc = words[pos] >> 16;
        OVRA_ASSERT(wc > 0 && pos + wc <= word_count);
        if (spirv_is_extension(words + pos, wc, "SPV_NV_cooperative_matrix_decode_vector")) found = true;
        pos += wc;
    }
    if (!found) return false;
    // The header says nothing about the length of the module, so instructions can be left out
    // without changing it.
    out.assign(words, words + 5);
    for (size_t pos = 5; pos < word_count;) {
        const uint32_t wc = words[pos] >> 16, op = words[pos] & 0xffff;
        const uint32_t* inst = words + pos;
        if (spirv_is_extension(inst, wc, "SPV_NV_cooperative_matrix_decode_vector") ||
            (op == SPV_OP_CAPABILITY && wc == 2 && inst[1] == 5447)) {
            pos += wc;
            continue;
        }
        if (op == SPV_OP_COOP_LOAD_TENSOR_NV) {
            OVRA_ASSERT(wc >= 8);
            const uint32_t mem_mask = inst[6];
            // Word 6 is the memory mask. Each of the bits tested here brings one more word after
            // it, so the tensor mask has no fixed place and is found by stepping over them.
            size_t cur = pos + 7;
            if (mem_mask & 0x2) cur++;   // Aligned
            if (mem_mask & 0x8) cur++;   // MakePointerAvailable
            if (mem_mask & 0x10) cur++;  // MakePointerVisible
            if (mem_mask & 0x10000) cur++;
            if (mem_mask & 0x20000) cur++;
            OVRA_ASSERT(cur < pos + wc);
            const uint32_t ta_mask = words[cur];
            // Bit 0x4 is the decode operand, and its word is the last of the instruction. With
            // mem_mask 0x2 and ta_mask 0x5, pre_n is 8 and one other operand stays: 8 + 1 + 1 + 1
            // = 11 words come in and 10 go out. The first word was copied with the old length, so
            // it is rewritten afterwards.
            if (ta_mask & 0x4) {
                const size_t pre_n = cur - pos;
                const uint32_t keep_ta_extras = ((ta_mask & 0x1) ? 1 : 0) + ((ta_mask & 0x2) ? 1 : 0);
                OVRA_ASSERT(wc == pre_n + 1 + keep_ta_extras + 1);
                const size_t start = out.size();
                out.insert(out.end(), inst, inst + pre_n);
                out.push_back(ta_mask & ~0x4u);
                out.insert(out.end(), words + cur + 1, words + cur + 1 + keep_ta_extras);
                out[start] = (uint32_t)(wc - 1) << 16 | op;
                pos += wc;
                continue;
            }
        }
        out.insert(out.end(), inst, inst + wc);
        pos += wc;
    }
    return true;
}

// Looks for a loop marked 1 (Unroll in SPIR-V) that contains another loop and whose nearest
// enclosing loop is marked 0, and changes its mark to 2 (DontUnroll). At most one loop is changed.
// The result is false, with out untouched, when there is no such loop or the words cannot be
// walked.
bool ovra_vk_spirv_scan_loop_merges(const uint32_t* words, size_t word_count, std::vector<uint32_t>& out) {
    if (word_count < 5) return false;
    struct loop {
        size_t start, control_pos, end;
        uint32_t control, merge;
    };
    std::vector<loop> loops;
    for (size_t pos = 5; pos < word_count;) {
        const uint32_t wc = words[pos] >> 16, op = words[pos] & 0xffff;
        if (wc == 0 || pos + wc > word_count) return false;
        // A loop is taken to run from its merge instruction to the label of its merge block. end
        // stays at SIZE_MAX until that label comes by, so the loop counts as open until then.
        if (op == SPV_OP_LOOP_MERGE && wc >= 4) loops.push_back({pos, pos + 3, SIZE_MAX, words[pos + 3], words[pos + 1]});
        if (op == SPV_OP_LABEL && wc >= 2) {
            for (auto& l : loops) {
                if (l.end == SIZE_MAX && l.merge == words[pos + 1]) l.end = pos;
            }
        }
        pos += wc;
    }
    // Suppose loop A is marked 0 and spans words 100 to 900, B is marked 1 and spans 200 to 600,
    // and C is marked 1 and spans 300 to 400. B lies directly in A and contains C, so it is
    // chosen. C drops out because its nearest enclosing loop, B, is not marked 0. Among several
    // candidates the one that starts last wins.
    const loop* best = nullptr;
    for (const auto& l : loops) {
        if (l.control != 1) continue;
        const loop* outer = nullptr;
        for (const auto& o : loops) {
            if (&o != &l && o.start < l.start && l.start < o.end && (!outer || o.start > outer->start)) outer = &o;
        }
        if (!outer || outer->control != 0) continue;
        bool contains = false;
        for (const auto& o : loops) {
            if (&o != &l && l.start < o.start && o.start < l.end) contains = true;
        }
        if (contains && (!best || l.start > best->start)) best = &l;
    }
    if (!best) return false;
    out.assign(words, words + word_count);
    out[best->control_pos] = 2;
    return true;
}

// ---- compilation ----

void ovra_vk_create_pipeline(vk_device_struct& device, const vk_pipeline_compile_request& req) {
    // Runs without compile_mutex, since compilation can take long. Other threads keep off this
    // record because compile_requested is set, and they see the result only when compiled is set
    // at the end.
    vk_pipeline_struct& p = *req.pipeline;
    OVRA_ASSERT(req.parameter_count > 0);
    OVRA_ASSERT(req.parameter_count <= OVRA_VK_MAX_PARAMETERS);
    OVRA_ASSERT(req.wg_denoms[0] > 0 && req.wg_denoms[1] > 0 && req.wg_denoms[2] > 0);
    // Ends the process, whereas the Vulkan failures below throw and reach the waiting threads
    // through ovra_vk_load_shaders.
    if (req.spirv_data == nullptr) {
        OVRA_ABORT("ovra_vulkan: shader module %s was not built (glslc lacks %s)", p.name.c_str(),
                   req.missing_extension ? req.missing_extension : "a GLSL extension");
    }
    if (ovra_vk_test_compile_hook) ovra_vk_test_compile_hook(p);
    // The table is constant and the adaptations below change words, so they work on a copy.
    // spirv_size is in bytes, hence the division. Each adaptation takes the result of the one
    // before.
    std::vector<uint32_t> words(req.spirv_data, req.spirv_data + req.spirv_size / 4);
    if (device.float_controls_rte_fp16 || device.float_controls_denorm_fp16) {
        words = ovra_vk_spirv_add_float_controls(words, device.float_controls_rte_fp16, device.float_controls_denorm_fp16);
    }
    std::vector<uint32_t> patched;
    // Needed where cooperative matrices 2 are in use on a device without the decode-vector
    // feature. The function reports false for modules that do not use it, and words then stays as
    // it is.
    if (device.coopmat2 && !device.coopmat2_decode_vector &&
        ovra_vk_spirv_patch_decode_vector(words.data(), words.size(), patched)) {
        words.swap(patched);
    }
    // Applies to one driver id and to pipelines whose name begins with matmul, apart from the bf16
    // and q8_1 ones. The rfind with position 0 is a test for the beginning of the name.
    if (device.driver_id == 26 && p.name.rfind("matmul", 0) == 0 && p.name.find("bf16") == std::string::npos &&
        p.name.find("q8_1") == std::string::npos && ovra_vk_spirv_scan_loop_merges(words.data(), words.size(), patched)) {
        words.swap(patched);
    }

    // Until the pipeline exists, a failure destroys what was made for it.
    auto fail = [&](const char* what, VkResult r, const char* call) {
        const vk_error e(r, call);
        ovra_plat_log_printf("ovra_vulkan: %s creation failed for %s: %s\n", what, p.name.c_str(), e.what());
        if (p.layout != VK_NULL_HANDLE) vkDestroyPipelineLayout(device.device, p.layout, nullptr);
        if (p.shader_module != VK_NULL_HANDLE) vkDestroyShaderModule(device.device, p.shader_module, nullptr);
        p.layout = VK_NULL_HANDLE;
        p.shader_module = VK_NULL_HANDLE;
        throw e;
    };
    VkShaderModuleCreateInfo smci = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    smci.codeSize = words.size() * 4;
    smci.pCode = words.data();
    VkResult r = vkCreateShaderModule(device.device, &smci, nullptr, &p.shader_module);
    if (r != VK_SUCCESS) fail("shader module", r, "vk::Device::createShaderModule");

    VkPushConstantRange range = {VK_SHADER_STAGE_COMPUTE_BIT, 0, p.push_constant_size};
    VkPipelineLayoutCreateInfo plci = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    plci.setLayoutCount = 1;
    plci.pSetLayouts = &device.dsl;
    // A push-constant range of size 0 is not valid in Vulkan, so a pipeline without push constants
    // passes no range at all.
    plci.pushConstantRangeCount = p.push_constant_size > 0 ? 1 : 0;
    plci.pPushConstantRanges = &range;
    r = vkCreatePipelineLayout(device.device, &plci, nullptr, &p.layout);
    if (r != VK_SUCCESS) fail("pipeline layout", r, "vk::Device::createPipelineLayout");

    std::vector<VkSpecializationMapEntry> entries;
    // The constants are numbered from 0 in the order of the vector and take 4 bytes each, so
    // number 3 is read from offset 12. The order of spec_constants must therefore match the
    // numbering in the shader.
    for (uint32_t i = 0; i < req.spec_constants.size(); i++) entries.push_back({i, 4 * i, 4});
    VkSpecializationInfo spec = {(uint32_t)entries.size(), entries.data(), req.spec_constants.size() * 4,
                                 req.spec_constants.data()};
    VkPipelineShaderStageRequiredSubgroupSizeCreateInfo sgsize = {
        VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_REQUIRED_SUBGROUP_SIZE_CREATE_INFO};
    VkPipelineShaderStageCreateInfo stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    stage.module = p.shader_module;
    stage.pName = req.entry_point.c_str();
    stage.pSpecializationInfo = &spec;
    if (req.require_full_subgroups && device.subgroup_require_full_support) {
        stage.flags |= VK_PIPELINE_SHADER_STAGE_CREATE_REQUIRE_FULL_SUBGROUPS_BIT;
    }
    // The structure may be chained only where the feature is on. Without it the requested size is
    // dropped and the driver chooses. The size has to lie within the device's limits, both ends
    // included.
    if (device.subgroup_size_control && req.required_subgroup_size != 0) {
        OVRA_ASSERT(device.subgroup_min_size <= req.required_subgroup_size &&
                    req.required_subgroup_size <= device.subgroup_max_size);
        sgsize.requiredSubgroupSize = req.required_subgroup_size;
        stage.pNext = &sgsize;
    }
    VkComputePipelineCreateInfo cpci = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    cpci.stage = stage;
    cpci.layout = p.layout;
    vk_pipeline_create_extras extras;
    ovra_vk_fill_pipeline_create(device, p.is_64b_indexing, req.disable_robustness, cpci, extras);
    r = vkCreateComputePipelines(device.device, VK_NULL_HANDLE, 1, &cpci, nullptr, &p.pipeline);
    if (r != VK_SUCCESS && r != VK_PIPELINE_COMPILE_REQUIRED) fail("compute pipeline", r, "vk::Device::createComputePipelines");

    if (vk_instance.debug_utils_support) {
        VkDebugUtilsObjectNameInfoEXT ni = {VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT, nullptr,
                                            VK_OBJECT_TYPE_PIPELINE, (uint64_t)p.pipeline, p.name.c_str()};
        vk_instance.pfn_vkSetDebugUtilsObjectNameEXT(device.device, &ni);
    }
    // The numbers exist because ovra_vk_fill_pipeline_create set the capture flag under the same
    // condition. They are read for the pipeline's first executable, whether printed or not, since
    // the register count is kept. Printing needs a filter that occurs in the pipeline's name.
    if (device.pipeline_executable_properties_support) {
        auto get_stats = (PFN_vkGetPipelineExecutableStatisticsKHR)vkGetDeviceProcAddr(
            device.device, "vkGetPipelineExecutableStatisticsKHR");
        if (get_stats != nullptr) {
            VkPipelineExecutableInfoKHR ei = {VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_INFO_KHR, nullptr, p.pipeline, 0};
            uint32_t n = 0;
            get_stats(device.device, &ei, &n, nullptr);
            std::vector<VkPipelineExecutableStatisticKHR> stats(n, {VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_STATISTIC_KHR});
            get_stats(device.device, &ei, &n, stats.data());
            const std::string& filter = vk_switch.pipeline_stats_filter;
            const bool print = !filter.empty() && p.name.find(filter) != std::string::npos;
            if (print) ovra_plat_log_printf("ovra_vulkan: pipeline stats for %s:\n", p.name.c_str());
            for (uint32_t i = 0; i < n; i++) {
                const auto& st = stats[i];
                std::string value;
                switch (st.format) {
                    case VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_BOOL32_KHR: value = st.value.b32 ? "true" : "false"; break;
                    case VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_INT64_KHR: value = std::to_string(st.value.i64); break;
                    case VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_UINT64_KHR: value = std::to_string(st.value.u64); break;
                    default: {
                        char buf[64];
                        snprintf(buf, sizeof(buf), "%g", st.value.f64);
                        value = buf;
                    }
                }
                if (print) ovra_plat_log_printf("ovra_vulkan:   %s: %s\n", st.name, value.c_str());
                // Set only when the driver reports a statistic under exactly this name. Otherwise
                // the field keeps its initial value.
                if (strcmp(st.name, "Register Count") == 0) p.register_count = (uint32_t)st.value.u64;
            }
        }
    }
    ovra_vk_compile_count++;
    {
        // The finished pipeline is published under the mutex that the waiters use. compiled is set
        // only when the handles and the register count are complete, because
        // ovra_vk_request_descriptor_sets reads it without the lock.
        std::lock_guard<std::mutex> lock(device.compile_mutex);
        device.all_pipelines.push_back(req.pipeline);
        p.compiled.exchange(true);
        p.compile_requested = false;
    }
    device.compile_cv.notify_all();
}

// all_pipelines holds weak references, so this reaches the records that still exist. It runs in
// the device's destructor, after the wait for idle and before vkDestroyDevice.
void ovra_vk_destroy_pipelines(vk_device_struct& device) {
    for (auto& weak : device.all_pipelines) {
        if (vk_pipeline p = weak.lock()) {
            vkDestroyPipelineLayout(device.device, p->layout, nullptr);
            vkDestroyShaderModule(device.device, p->shader_module, nullptr);
            vkDestroyPipeline(device.device, p->pipeline, nullptr);
        }
    }
    device.all_pipelines.clear();
}

// ---- backend contexts ----

void ovra_vk_init(ovra_backend_vk_context* ctx, size_t idx) {
    // Sets up the part that belongs to one backend, on top of a device record that several may
    // share. If a step throws, the context is left half built and
    // ovra_backend_vk_device_init_backend hands it to ovra_vk_cleanup.
    ovra_vk_instance_init();
    OVRA_ASSERT(idx < vk_instance.device_indices.size());
    ctx->name = "Vulkan" + std::to_string(idx);
    ctx->device = ovra_vk_get_device(idx);
    vk_device_struct& d = *ctx->device;
    ctx->prealloc_size_add_rms_partials = 1024;
    VkFenceCreateInfo fci = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    // fence closes the backend's work in ovra_vk_synchronize. almost_ready_fence goes with a batch
    // that ovra_vk_flush_node_ctx is told is near the end, and is waited for before the other.
    // Both start unsignalled.
    ovra_vk_check(vkCreateFence(d.device, &fci, nullptr, &ctx->fence), "vk::Device::createFence");
    ovra_vk_check(vkCreateFence(d.device, &fci, nullptr, &ctx->almost_ready_fence), "vk::Device::createFence");
    ovra_vk_command_pool_init(ctx->compute_cmd_pool, d, d.compute_queue.get());
    // A timeline semaphore that starts at 0. A transfer submission signals the next value, and the
    // compute side waits for the latest one. transfer_semaphore_waited records how far it has
    // already waited.
    if (d.async_use_transfer_queue) {
        VkSemaphoreTypeCreateInfo tci = {VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO, nullptr,
                                         VK_SEMAPHORE_TYPE_TIMELINE, 0};
        VkSemaphoreCreateInfo sci = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &tci};
        ovra_vk_check(vkCreateSemaphore(d.device, &sci, nullptr, &ctx->transfer_semaphore.s),
                      "vk::Device::createSemaphore");
        ctx->transfer_semaphore.value = 0;
        ovra_vk_command_pool_init(ctx->transfer_cmd_pool, d, d.transfer_queue.get());
    }
    ovra_vk_perf_init(ctx);
}

// Returns the open compute context or begins a new one. compute_ctx is only a weak reference:
// gc_contexts owns the context until ovra_vk_graph_cleanup. Resetting compute_ctx thus ends its
// use for new work without destroying the context, whose command buffer may still be running.
vk_context ovra_vk_get_compute_ctx(ovra_backend_vk_context* ctx) {
    vk_context c = ctx->compute_ctx.lock();
    if (!c) {
        c = ovra_vk_create_temporary_context(ctx->compute_cmd_pool);
        ctx->gc_contexts.push_back(c);
        ctx->compute_ctx = c;
        ovra_vk_ctx_begin(*ctx->device, *c);
    }
    // Adds a wait for uploads that were submitted since the last one. With value 3 and waited 2,
    // the batch being recorded waits for 3 and the next call adds nothing. The context needs an
    // open command buffer here, as c->s is used.
    if (ctx->device->async_use_transfer_queue && ctx->transfer_semaphore_waited < ctx->transfer_semaphore.value) {
        c->s->wait_semaphores.push_back(ctx->transfer_semaphore);
        ctx->transfer_semaphore_waited = ctx->transfer_semaphore.value;
    }
    return c;
}

// For use only when async_use_transfer_queue is set, because ovra_vk_init creates
// transfer_cmd_pool in that case alone.
vk_context ovra_vk_get_transfer_ctx(ovra_backend_vk_context* ctx) {
    vk_context c = ctx->transfer_ctx.lock();
    if (!c) {
        c = ovra_vk_create_temporary_context(ctx->transfer_cmd_pool);
        ctx->gc_contexts.push_back(c);
        ctx->transfer_ctx = c;
        ovra_vk_ctx_begin(*ctx->device, *c);
    }
    return c;
}

// Sends the collected uploads and does nothing when no transfer context is open. The host copies
// into the source memory come before the submission. The signal hangs on the last submission, so
// reaching the value means that the context's uploads are done. The host does not wait here:
// compute batches wait for the value on the GPU.
void ovra_vk_submit_transfer_ctx(ovra_backend_vk_context* ctx) {
    vk_context c = ctx->transfer_ctx.lock();
    if (!c) return;
    ovra_vk_ctx_end(*c);
    const uint64_t next = ctx->transfer_semaphore.value + 1;
    if (!c->seqs.empty()) c->seqs.back().back().signal_semaphores.push_back({ctx->transfer_semaphore.s, next});
    for (const auto& m : c->in_memcpys) memcpy(m.dst, m.src, m.n);
    ovra_vk_submit(*c, VK_NULL_HANDLE);
    // The value promises a signal only once the submission is in the queue.
    ctx->transfer_semaphore.value = next;
    ctx->transfer_ctx.reset();
}

// Submits what the context of this node has recorded so far. A context can span several nodes, and
// exit_tensor_idx marks its last. Host copies and fills are carried out before the submission and
// their lists emptied, so that a later flush of the same context does not repeat them. A node
// without a context is skipped.
void ovra_vk_flush_node_ctx(ovra_backend_vk_context* ctx, int node_idx, bool almost_ready) {
    OVRA_ASSERT(node_idx >= 0 && (size_t)node_idx < ctx->tensor_ctxs.size());
    vk_context c = ctx->tensor_ctxs[node_idx].lock();
    if (!c) return;
    if (!c->seqs.empty()) {
        for (const auto& m : c->in_memcpys) memcpy(m.dst, m.src, m.n);
        for (const auto& m : c->memsets) memset(m.dst, (int)m.val, m.n);
        c->in_memcpys.clear();
        c->memsets.clear();
        VkFence fence = VK_NULL_HANDLE;
        bool uses_almost_ready = false;
        // Chooses what to signal: ctx->fence when submissions are serialized, else the
        // almost-ready fence for a batch marked so, provided it is not already in use. Any other
        // batch gets no fence, unless a read-back needs one.
        if (ctx->device->serialize_submissions) {
            fence = ctx->fence;
        } else if (almost_ready && !ctx->almost_ready_fence_pending) {
            fence = ctx->almost_ready_fence;
            uses_almost_ready = true;
        }
        // Read-backs need the batch complete: give it a fence to wait on.
        const bool must_wait = node_idx == c->exit_tensor_idx && !c->out_memcpys.empty();
        if (must_wait && fence == VK_NULL_HANDLE) fence = ctx->fence;
        ovra_vk_submit(*c, fence);
        // Flags advance only once the queue accepted the work.
        if (uses_almost_ready) ctx->almost_ready_fence_pending = true;
        ctx->submit_pending = true;
        if (must_wait) {
            ovra_vk_wait_fence(*ctx->device, fence, "a read-back");
            ovra_vk_check(vkResetFences(ctx->device->device, 1, &fence), "vk::Device::resetFences");
            // A fence that has been waited for and reset must also lose its pending flag.
            // Otherwise ovra_vk_synchronize would wait for a signal that is no longer coming.
            if (fence == ctx->almost_ready_fence) ctx->almost_ready_fence_pending = false;
            if (fence == ctx->fence) ctx->submit_pending = false;
        }
    }
    if (node_idx == c->exit_tensor_idx) {
        // The results are copied out at the context's exit node, where the wait above has already
        // seen the batch complete.
        for (const auto& m : c->out_memcpys) memcpy(m.dst, m.src, m.n);
        c->in_memcpys.clear();
        c->out_memcpys.clear();
        c->memsets.clear();
    }
}

// Brings the backend to rest: sends the open transfer context, then the open compute context,
// waits, and copies the results out. With serialized submissions the compute batch is waited for
// directly. Otherwise a closing submission carries ctx->fence. That is enough for the compute
// queue, because a fence signal also covers what was submitted to the same queue earlier.
void ovra_vk_synchronize(ovra_backend_vk_context* ctx) {
    vk_device_struct& d = *ctx->device;
    const bool transfer_submitted = d.async_use_transfer_queue && !ctx->transfer_ctx.expired();
    if (transfer_submitted) {
        ovra_vk_submit_transfer_ctx(ctx);
        ctx->submit_pending = true;
    }
    vk_context c = ctx->compute_ctx.lock();
    if (c) {
        ovra_vk_ctx_end(*c);
        for (const auto& m : c->in_memcpys) memcpy(m.dst, m.src, m.n);
        for (const auto& m : c->memsets) memset(m.dst, (int)m.val, m.n);
        c->in_memcpys.clear();
        c->memsets.clear();
        if (d.serialize_submissions) {
            ovra_vk_submit(*c, ctx->fence);
            ovra_vk_wait_fence(d, ctx->fence, "the backend's work");
            ovra_vk_check(vkResetFences(d.device, 1, &ctx->fence), "vk::Device::resetFences");
        } else {
            ovra_vk_submit(*c, VK_NULL_HANDLE);
        }
        ctx->submit_pending = true;
    }
    if (ctx->submit_pending) {
        if (d.serialize_submissions) {
            ctx->submit_pending = false;
        } else {
            if (ovra_vk_test_submit_hook) ovra_vk_test_submit_hook();
            // A fence on the compute queue says nothing about the transfer queue. If no compute
            // batch has waited for the latest upload yet, the closing submission has to.
            if (d.async_use_transfer_queue && ctx->transfer_semaphore_waited < ctx->transfer_semaphore.value) {
                // The closing batch also waits for the last upload.
                const VkPipelineStageFlags stage = d.transfer_queue->stage_flags;
                VkTimelineSemaphoreSubmitInfo tl = {VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO};
                tl.waitSemaphoreValueCount = 1;
                tl.pWaitSemaphoreValues = &ctx->transfer_semaphore.value;
                VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO, &tl};
                si.waitSemaphoreCount = 1;
                si.pWaitSemaphores = &ctx->transfer_semaphore.s;
                si.pWaitDstStageMask = &stage;
                d.compute_queue->handle->submit(1, &si, ctx->fence);
                ctx->transfer_semaphore_waited = ctx->transfer_semaphore.value;
            } else {
                d.compute_queue->handle->submit(0, nullptr, ctx->fence);
            }
            // Submitted earlier than the closing fence, so it is waited for first. The reset and
            // the cleared flag let ovra_vk_flush_node_ctx use it again.
            if (ctx->almost_ready_fence_pending) {
                ovra_vk_wait_fence(d, ctx->almost_ready_fence, "the almost-ready fence");
                ovra_vk_check(vkResetFences(d.device, 1, &ctx->almost_ready_fence), "vk::Device::resetFences");
                ctx->almost_ready_fence_pending = false;
            }
            ovra_vk_wait_fence(d, ctx->fence, "the backend's work");
            ovra_vk_check(vkResetFences(d.device, 1, &ctx->fence), "vk::Device::resetFences");
            ctx->submit_pending = false;
        }
    }
    // The work is complete, so the results can go to the host. Resetting compute_ctx makes the
    // next call of ovra_vk_get_compute_ctx begin a new context.
    if (c) {
        for (const auto& m : c->out_memcpys) memcpy(m.dst, m.src, m.n);
        c->out_memcpys.clear();
        ctx->compute_ctx.reset();
    }
}

// To be called only after ovra_vk_synchronize, since it resets the command pools and drops the
// contexts that own the recorded work. The descriptor sets are kept: the index and the requirement
// go back to 0, and the next graph uses the same sets again. The preallocated buffers stay too,
// but nothing is assumed about their contents.
void ovra_vk_graph_cleanup(ovra_backend_vk_context* ctx) {
    ctx->prealloc_y_last_pipeline_used = nullptr;
    ctx->prealloc_y_last_tensor_used = nullptr;
    ctx->unsynced_nodes_written.clear();
    ctx->unsynced_nodes_read.clear();
    ctx->prealloc_x_need_sync = ctx->prealloc_y_need_sync = ctx->prealloc_split_k_need_sync = false;
    ovra_vk_command_pool_cleanup(*ctx->device, ctx->compute_cmd_pool);
    if (ctx->device->async_use_transfer_queue) ovra_vk_command_pool_cleanup(*ctx->device, ctx->transfer_cmd_pool);
    ctx->tensor_ctxs.clear();
    ctx->gc_contexts.clear();
    ctx->descriptor_set_idx = 0;
    ctx->pipeline_descriptor_set_requirements = 0;
}

// Takes a context apart, including one whose set-up failed, hence the early return without a
// device and the null tests. The keepalive thread stops first because it uses a buffer of the
// device. Then the GPU work is waited for, and only then are buffers, fences and pools destroyed.
void ovra_vk_cleanup(ovra_backend_vk_context* ctx) {
    if (ctx->keepalive_thread.joinable()) {
        // Setting the promise wakes the thread out of its timed wait, so join does not have to sit
        // out the interval. A fill that has already begun is finished first.
        ctx->keepalive_stop.set_value(1);
        ctx->keepalive_thread.join();
    }
    ctx->keepalive_buffer.reset();
    if (!ctx->device) return;
    vk_device_struct& d = *ctx->device;
    // Compute work that was recorded but not submitted is dropped here. The call after it then
    // waits for what the queues already have.
    ctx->compute_ctx.reset();
    ovra_vk_synchronize(ctx);
    ovra_vk_graph_cleanup(ctx);
    for (vk_buffer* b : {&ctx->prealloc_x, &ctx->prealloc_y, &ctx->prealloc_split_k, &ctx->prealloc_add_rms_partials,
                         &ctx->sync_staging}) {
        ovra_vk_destroy_buffer(*b);
    }
    ctx->prealloc_size_x = ctx->prealloc_size_y = ctx->prealloc_size_split_k = 0;
    if (ctx->fence != VK_NULL_HANDLE) vkDestroyFence(d.device, ctx->fence, nullptr);
    if (ctx->almost_ready_fence != VK_NULL_HANDLE) vkDestroyFence(d.device, ctx->almost_ready_fence, nullptr);
    ctx->fence = ctx->almost_ready_fence = VK_NULL_HANDLE;
    for (VkDescriptorPool p : ctx->descriptor_pools) vkDestroyDescriptorPool(d.device, p, nullptr);
    ctx->descriptor_pools.clear();
    ctx->descriptor_sets.clear();
    ovra_vk_command_pool_destroy(d, ctx->compute_cmd_pool);
    if (d.async_use_transfer_queue) {
        if (ctx->transfer_semaphore.s != VK_NULL_HANDLE) vkDestroySemaphore(d.device, ctx->transfer_semaphore.s, nullptr);
        ovra_vk_command_pool_destroy(d, ctx->transfer_cmd_pool);
    }
    ovra_vk_perf_cleanup(ctx);
}

// A variable that is unset, zero, negative or not a number leaves the keepalive off, since atoi
// gives 0 for text it cannot read.
void ovra_vk_keepalive_start(ovra_backend_vk_context* ctx) {
    const char* v = getenv("OVRA_VK_KEEPALIVE");
    const int seconds = v ? atoi(v) : 0;
    if (seconds <= 0) return;
    OVRA_LOG_INFO("ovra_vulkan: OVRA_VK_KEEPALIVE=%ds on %s\n", seconds, ctx->device->name.c_str());
    // Made before the thread starts and released after it has been joined, so the pointer does not
    // change while the thread uses it.
    ctx->keepalive_buffer = ovra_vk_create_buffer_checked(ctx->device, 4, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
    std::future<int> stop = ctx->keepalive_stop.get_future();
    ctx->keepalive_thread = std::thread([ctx, seconds, stop = std::move(stop)]() mutable {
        // The future serves as both timer and stop signal. A timeout means that another interval
        // has passed and 4 bytes are filled again. Ready means that ovra_vk_cleanup has set the
        // promise.
        while (stop.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
            try {
                ovra_vk_buffer_memset(ctx->keepalive_buffer, 0, 0, 4);
                ctx->keepalive_fills++;
            } catch (const std::exception& e) {
                // The exception is handled here because one that left the function of a
                // std::thread would end the process. The backend goes on without the keepalive.
                OVRA_LOG_WARN("ovra_vulkan: keepalive stopped: %s\n", e.what());
                return;
            }
        }
    });
}

// ---- backend interface ----

// Runs a slot that has no result; an error ends the process with its text.
template <typename F>
static void vk_slot_or_abort(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        OVRA_ABORT("ovra_vulkan: %s", e.what());
    }
}

static const char* ovra_backend_vk_get_name(ovra_backend_t backend) {
    return static_cast<ovra_backend_vk_context*>(backend->context)->name.c_str();
}

static void ovra_backend_vk_free(ovra_backend_t backend) {
    auto* ctx = static_cast<ovra_backend_vk_context*>(backend->context);
    // Must come before the deletes, because it waits for the GPU work that uses the context's
    // buffers and fences.
    vk_slot_or_abort([&] { ovra_vk_cleanup(ctx); });
    delete ctx;
    delete backend;
}

static void ovra_backend_vk_synchronize(ovra_backend_t backend) {
    auto* ctx = static_cast<ovra_backend_vk_context*>(backend->context);
    // The pools may be reset in the second call only because the first has just waited for the
    // work recorded from them.
    vk_slot_or_abort([&] {
        ovra_vk_synchronize(ctx);
        ovra_vk_graph_cleanup(ctx);
    });
}

static void ovra_backend_vk_graph_optimize(ovra_backend_t backend, struct ovra_cgraph* cgraph,
                                           struct ovra_backend_graph_hooks* hooks) {
    auto* ctx = static_cast<ovra_backend_vk_context*>(backend->context);
    if (!ctx->device || ctx->device->disable_graph_optimize) return;
    // This slot has no result to carry an error, so a failure is logged and goes no further.
    // Dependencies found on the way are passed to the hook when there is one.
    try {
        ovra_vk_graph_optimize_nodes(cgraph, [hooks](ovra_tensor* src, ovra_tensor* node) {
            if (hooks && hooks->add_dep) hooks->add_dep(hooks->user_data, src, node);
        });
    } catch (const std::exception& e) {
        OVRA_LOG_ERROR("ovra_vulkan: graph optimize failed: %s\n", e.what());
    }
}

static enum ovra_status ovra_backend_vk_graph_compute(ovra_backend_t backend, struct ovra_cgraph* cgraph) {
    auto* ctx = static_cast<ovra_backend_vk_context*>(backend->context);
    // Neither the scheduler nor its callers expect exceptions: a refused node or
    // a Vulkan failure becomes a failure status with its message.
    try {
        ovra_vk_graph_compute(ctx, cgraph);
        return OVRA_EXIT_SUCCESS;
    } catch (const vk_node_refused& e) {
        OVRA_LOG_ERROR("%s\n", e.what());
    } catch (const vk_error& e) {
        if (e.result() == VK_ERROR_DEVICE_LOST) ovra_vk_report_device_lost(*ctx->device);
        OVRA_LOG_ERROR("ovra_vulkan: graph compute failed: %s\n", e.what());
    } catch (const std::exception& e) {
        OVRA_LOG_ERROR("ovra_vulkan: graph compute failed: %s\n", e.what());
    }
    // All the failures caught above give this one status. What went wrong is told in the log
    // alone.
    return OVRA_EXIT_ABORTED;
}

void ovra_backend_vk_set_tensor_async(ovra_backend_t backend, ovra_tensor* tensor, const void* data, size_t offset,
                                      size_t size);
void ovra_backend_vk_get_tensor_async(ovra_backend_t backend, const ovra_tensor* tensor, void* data, size_t offset,
                                      size_t size);
void ovra_backend_vk_set_tensor_2d_async(ovra_backend_t backend, ovra_tensor* tensor, const void* data, size_t offset,
                                         size_t size, size_t n_copies, size_t stride_tensor, size_t stride_data);
void ovra_backend_vk_get_tensor_2d_async(ovra_backend_t backend, const ovra_tensor* tensor, void* data, size_t offset,
                                         size_t size, size_t n_copies, size_t stride_tensor, size_t stride_data);
bool ovra_backend_vk_cpy_tensor_async(ovra_backend_t backend_src, ovra_backend_t backend_dst, const ovra_tensor* src,
                                      ovra_tensor* dst);

static void ovra_backend_vk_event_record(ovra_backend_t backend, ovra_backend_event_t event);
static void ovra_backend_vk_event_wait(ovra_backend_t backend, ovra_backend_event_t event);

// The initialiser goes by position, so the order has to follow ovra_backend_i and the names are
// only comments. ovra_backend_vk_device_init_backend gives each backend its own copy of this
// table.
static const ovra_backend_i ovra_backend_vk_interface = {
    /* .get_name = */ ovra_backend_vk_get_name,
    /* .free = */ ovra_backend_vk_free,
    /* .set_tensor_async = */ ovra_backend_vk_set_tensor_async,
    /* .get_tensor_async = */ ovra_backend_vk_get_tensor_async,
    /* .set_tensor_2d_async = */ ovra_backend_vk_set_tensor_2d_async,
    /* .get_tensor_2d_async = */ ovra_backend_vk_get_tensor_2d_async,
    /* .cpy_tensor_async = */ ovra_backend_vk_cpy_tensor_async,
    /* .synchronize = */ ovra_backend_vk_synchronize,
    /* .graph_plan_create = */ nullptr,
    /* .graph_plan_free = */ nullptr,
    /* .graph_plan_update = */ nullptr,
    /* .graph_plan_compute = */ nullptr,
    /* .graph_compute = */ ovra_backend_vk_graph_compute,
    /* .event_record = */ ovra_backend_vk_event_record,
    /* .event_wait = */ ovra_backend_vk_event_wait,
    /* .graph_optimize = */ ovra_backend_vk_graph_optimize,
};

bool ovra_backend_is_vk(ovra_backend_t backend) {
    return backend != nullptr && ovra_guid_matches(backend->guid, &ovra_backend_vk_guid);
}

// The cast is not checked, so the backend must be one of this kind, which ovra_backend_is_vk can
// tell.
ovra_backend_vk_context* ovra_vk_backend_context(ovra_backend_t backend) {
    return static_cast<ovra_backend_vk_context*>(backend->context);
}

// Points into the device record, so the pointer is good for as long as that record exists.
ovra_backend_buffer_type_t ovra_backend_vk_get_default_buffer_type(ovra_backend_t backend) {
    return &ovra_vk_backend_context(backend)->device->buffer_type;
}

// ---- events ----

static vk_device device_record(ovra_backend_dev_t dev);


// Blocks the host until the latest recorded signal has happened, without a time limit. A value of
// 0 means that nothing was recorded yet, which matches the semaphore's starting value, so there is
// nothing to wait for.
static void event_wait_timeline(vk_event_state& ev) {
    if (ev.timeline_value == 0) return;
    VkSemaphoreWaitInfo wi = {VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
    wi.semaphoreCount = 1;
    wi.pSemaphores = &ev.timeline;
    wi.pValues = &ev.timeline_value;
    VkResult r = vkWaitSemaphores(ev.device->device, &wi, UINT64_MAX);
    if (r == VK_ERROR_DEVICE_LOST) {
        ovra_vk_report_device_lost(*ev.device);
        OVRA_LOG_ERROR("ovra_vulkan: %s at %s:%d\n", "device->device.waitSemaphores(swi, UINT64_MAX)", __FILE__, __LINE__);
        throw vk_error(r, "vk::Device::waitSemaphores");
    }
    if (r != VK_SUCCESS) {
        OVRA_LOG_ERROR("ovra_vulkan: %s error %s at %s:%d\n", "device->device.waitSemaphores(swi, UINT64_MAX)",
                       vk_error::vk_result_name(r), __FILE__, __LINE__);
        throw vk_error(r, "ovra_vulkan: event_synchronize");
    }
}

// Makes the timeline semaphore at once, but the VkEvent only at the first record. ev->device keeps
// the device record alive for as long as the event exists. Returns null when the device cannot be
// had or the semaphore cannot be made.
static ovra_backend_event_t ovra_backend_vk_device_event_new(ovra_backend_dev_t dev) {
    vk_device d = device_record(dev);
    if (!d) return nullptr;
    auto* ev = new vk_event_state;
    ev->device = d;
    VkSemaphoreTypeCreateInfo tci = {VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO, nullptr, VK_SEMAPHORE_TYPE_TIMELINE, 0};
    VkSemaphoreCreateInfo sci = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &tci};
    VkResult r = vkCreateSemaphore(d->device, &sci, nullptr, &ev->timeline);
    if (r != VK_SUCCESS) {
        OVRA_LOG_ERROR("ovra_vulkan: %s\n", vk_error(r, "vk::Device::createSemaphore").what());
        delete ev;
        return nullptr;
    }
    return new ovra_backend_event{dev, ev};
}

static void ovra_backend_vk_device_event_free(ovra_backend_dev_t dev, ovra_backend_event_t event) {
    OVRA_UNUSED(dev);
    if (event == nullptr) return;
    auto* ev = static_cast<vk_event_state*>(event->context);
    // Recorded work may still set the events and signal the semaphore.
    vk_slot_or_abort([&] { event_wait_timeline(*ev); });
    VkDevice d = ev->device->device;
    vkDestroySemaphore(d, ev->timeline, nullptr);
    for (VkEvent e : ev->free_events) vkDestroyEvent(d, e, nullptr);
    for (VkEvent e : ev->used_events) vkDestroyEvent(d, e, nullptr);
    if (ev->has_event) vkDestroyEvent(d, ev->event, nullptr);
    delete ev;
    delete event;
}

// Waits for the last record, after which the events of earlier records are reset and can be used
// again. The current event is not among them and stays set, so a wait recorded after this still
// passes.
static void ovra_backend_vk_device_event_synchronize(ovra_backend_dev_t dev, ovra_backend_event_t event) {
    OVRA_UNUSED(dev);
    auto* ev = static_cast<vk_event_state*>(event->context);
    if (!ev->has_event) return;
    vk_slot_or_abort([&] {
        event_wait_timeline(*ev);
        for (VkEvent e : ev->used_events) {
            ovra_vk_check(vkResetEvent(ev->device->device, e), "vk::Device::resetEvent");
            ev->free_events.push_back(e);
        }
        ev->used_events.clear();
        // The command buffer of the record returns to its pool at the backend's
        // own pool reset: this may run on another thread than the backend's.
    });
}

// Signals in two ways: a VkEvent for waits recorded on the compute queue, and a timeline value for
// the host and the transfer queue. Each record takes an event from free_events or a new one,
// because commands may still be waiting for the previous one. That one moves to used_events until
// the event is synchronised.
static void ovra_backend_vk_event_record(ovra_backend_t backend, ovra_backend_event_t event) {
    auto* ctx = ovra_vk_backend_context(backend);
    auto* ev = static_cast<vk_event_state*>(event->context);
    vk_slot_or_abort([&] {
        // Uploads go first. Submitting them raises the semaphore's value, so the compute context
        // fetched next waits for them and the event covers them as well.
        ovra_vk_submit_transfer_ctx(ctx);
        vk_context c = ovra_vk_get_compute_ctx(ctx);
        if (ev->has_event) ev->used_events.push_back(ev->event);
        if (!ev->free_events.empty()) {
            ev->event = ev->free_events.back();
            ev->free_events.pop_back();
        } else {
            VkEventCreateInfo eci = {VK_STRUCTURE_TYPE_EVENT_CREATE_INFO};
            ovra_vk_check(vkCreateEvent(ctx->device->device, &eci, nullptr, &ev->event), "vk::Device::createEvent");
        }
        ev->has_event = true;
        vkCmdSetEvent(c->s->buffer->buf, ev->event, c->p->q->stage_flags);
        const uint64_t next = ev->timeline_value + 1;
        c->s->signal_semaphores.push_back({ev->timeline, next});
        ovra_vk_ctx_end(*c);
        ovra_vk_submit(*c, VK_NULL_HANDLE);
        // The value promises a signal only once the queue took the submission.
        ev->timeline_value = next;
        ctx->submit_pending = true;
        // This context has been submitted, so later work has to begin in a new one.
        ctx->compute_ctx.reset();
    });
}

static void ovra_backend_vk_event_wait(ovra_backend_t backend, ovra_backend_event_t event) {
    auto* ctx = ovra_vk_backend_context(backend);
    auto* ev = static_cast<vk_event_state*>(event->context);
    vk_slot_or_abort([&] {
        vk_context c = ovra_vk_get_compute_ctx(ctx);
        // An event that was never recorded has nothing to wait for, and waiting on it would have
        // no VkEvent to name.
        if (!ev->has_event) return;
        const VkPipelineStageFlags stages = c->p->q->stage_flags;
        // Vulkan wants the source stages here to equal those given to vkCmdSetEvent, so both sides
        // use the stage flags of the compute queue.
        vkCmdWaitEvents(c->s->buffer->buf, 1, &ev->event, stages, stages, 0, nullptr, 0, nullptr, 0, nullptr);
        if (ctx->device->async_use_transfer_queue) {
            vk_context t = ovra_vk_get_transfer_ctx(ctx);
            // A VkEvent works within one queue, so the transfer queue waits for the timeline value
            // instead.
            t->s->wait_semaphores.push_back({ev->timeline, ev->timeline_value});
        }
    });
}

// ---- registry entry and device handles ----


static ovra_backend_vk_device_context* dev_ctx(ovra_backend_dev_t dev) {
    return static_cast<ovra_backend_vk_device_context*>(dev->context);
}

// The device record of a handle, or null (reported once) when it cannot be created.
static vk_device device_record(ovra_backend_dev_t dev) {
    // A failure is final for this handle: later calls return null at once, without a new attempt
    // or a second message.
    auto* ctx = dev_ctx(dev);
    if (ctx->creation_failed) return nullptr;
    try {
        ovra_vk_instance_init();
        return ovra_vk_get_device(ctx->device);
    } catch (const std::exception& e) {
        OVRA_LOG_ERROR("ovra_vulkan: %s: %s\n", ctx->name.c_str(), e.what());
        ctx->creation_failed = true;
        return nullptr;
    }
}

static const char* ovra_backend_vk_device_get_name(ovra_backend_dev_t dev) { return dev_ctx(dev)->name.c_str(); }

static const char* ovra_backend_vk_device_get_description(ovra_backend_dev_t dev) {
    return dev_ctx(dev)->description.c_str();
}

static void ovra_backend_vk_device_get_memory(ovra_backend_dev_t dev, size_t* free, size_t* total) {
    // Both start at 0, and that is what the caller gets when the query throws before it has filled
    // them.
    uint64_t f = 0, t = 0;
    try {
        ovra_vk_get_device_memory((int)dev_ctx(dev)->device, &f, &t);
    } catch (const std::exception& e) {
        OVRA_LOG_ERROR("ovra_vulkan: %s\n", e.what());
    }
    *free = (size_t)f;
    *total = (size_t)t;
}

static enum ovra_backend_device_type ovra_backend_vk_device_get_type(ovra_backend_dev_t dev) {
    return dev_ctx(dev)->is_integrated_gpu ? OVRA_BACKEND_DEVICE_TYPE_IGPU : OVRA_BACKEND_DEVICE_TYPE_GPU;
}

static void ovra_backend_vk_device_get_props(ovra_backend_dev_t dev, struct ovra_backend_dev_props* props) {
    auto* ctx = dev_ctx(dev);
    // The strings are lent out: they belong to the device handle's context, which is not freed.
    // device_id is null when no PCI address is known.
    props->name = ctx->name.c_str();
    props->description = ctx->description.c_str();
    props->type = ovra_backend_vk_device_get_type(dev);
    props->device_id = ctx->pci_bus_id.empty() ? nullptr : ctx->pci_bus_id.c_str();
    ovra_backend_vk_device_get_memory(dev, &props->memory_free, &props->memory_total);
    props->caps.async = true;
    props->caps.host_buffer = true;
    props->caps.buffer_from_host_ptr = false;
    props->caps.events = true;
    props->caps.load_from_host = !ctx->is_integrated_gpu;
    props->caps.direct_host_upload = false;
}

static ovra_backend_t ovra_backend_vk_device_init_backend(ovra_backend_dev_t dev, const char* params) {
    OVRA_UNUSED(params);
    auto* dctx = dev_ctx(dev);
    // Asked first, so that an unusable device gives null before anything is allocated. The record
    // then lies in the cache, where ovra_vk_init finds it.
    if (!device_record(dev)) return nullptr;
    auto* ctx = new ovra_backend_vk_context;
    try {
        ovra_vk_init(ctx, dctx->device);
        ovra_vk_keepalive_start(ctx);
    } catch (const std::exception& e) {
        OVRA_LOG_ERROR("ovra_vulkan: %s: %s\n", dctx->name.c_str(), e.what());
        // Releases whatever the failed set-up had already made. A second error here is ignored,
        // because the first has been logged and the result is null either way.
        try {
            ovra_vk_cleanup(ctx);
        } catch (const std::exception&) {
        }
        delete ctx;
        return nullptr;
    }
    auto* backend = new ovra_backend{&ovra_backend_vk_guid, ovra_backend_vk_interface, dev, ctx};
    // Changes this backend's own copy of the interface, not the shared constant table.
    if (!ctx->device->support_async) backend->iface.get_tensor_async = nullptr;
    return backend;
}

static ovra_backend_buffer_type_t ovra_backend_vk_device_get_buffer_type(ovra_backend_dev_t dev) {
    vk_device d = device_record(dev);
    return d ? &d->buffer_type : nullptr;
}

static ovra_backend_buffer_type_t ovra_backend_vk_device_get_host_buffer_type(ovra_backend_dev_t dev) {
    OVRA_UNUSED(dev);
    return ovra_backend_vk_host_buffer_type();
}

static ovra_backend_buffer_t ovra_backend_vk_device_buffer_from_host_ptr(ovra_backend_dev_t dev, void* ptr,
                                                                         size_t size, size_t max_tensor_size) {
    OVRA_UNUSED(max_tensor_size);
    vk_device d = device_record(dev);
    return d ? ovra_backend_vk_device_buffer_from_host_ptr(d, ptr, size) : nullptr;
}

static bool ovra_backend_vk_device_supports_op(ovra_backend_dev_t dev, const struct ovra_tensor* op) {
    vk_device d = device_record(dev);
    return d && ovra_vk_device_supports_op(*d, op);
}

static bool ovra_backend_vk_device_supports_buft(ovra_backend_dev_t dev, ovra_backend_buffer_type_t buft) {
    if (!ovra_backend_buft_is_vk(buft)) return false;
    auto* bctx = static_cast<ovra_backend_vk_buffer_type_context*>(buft->context);
    // Compares device numbers, so the question can be answered without creating a device record
    // for the handle.
    return bctx->device->idx == dev_ctx(dev)->device;
}

static bool ovra_backend_vk_device_offload_op(ovra_backend_dev_t dev, const struct ovra_tensor* op) {
    // With the default threshold of 32, a batch of 31 is not worth moving to the device and one of
    // 32 is.
    return ovra_vk_offload_batch_size(op) >= dev_ctx(dev)->op_offload_min_batch_size;
}

static const ovra_backend_device_i ovra_backend_vk_device_interface = {
    /* .get_name = */ ovra_backend_vk_device_get_name,
    /* .get_description = */ ovra_backend_vk_device_get_description,
    /* .get_memory = */ ovra_backend_vk_device_get_memory,
    /* .get_type = */ ovra_backend_vk_device_get_type,
    /* .get_props = */ ovra_backend_vk_device_get_props,
    /* .init_backend = */ ovra_backend_vk_device_init_backend,
    /* .get_buffer_type = */ ovra_backend_vk_device_get_buffer_type,
    /* .get_host_buffer_type = */ ovra_backend_vk_device_get_host_buffer_type,
    /* .buffer_from_host_ptr = */ ovra_backend_vk_device_buffer_from_host_ptr,
    /* .supports_op = */ ovra_backend_vk_device_supports_op,
    /* .supports_buft = */ ovra_backend_vk_device_supports_buft,
    /* .offload_op = */ ovra_backend_vk_device_offload_op,
    /* .event_new = */ ovra_backend_vk_device_event_new,
    /* .event_free = */ ovra_backend_vk_device_event_free,
    /* .event_synchronize = */ ovra_backend_vk_device_event_synchronize,
};

static const char* ovra_backend_vk_reg_get_name(ovra_backend_reg_t reg) {
    OVRA_UNUSED(reg);
    return "Vulkan";
}

// A failed set-up counts as no devices. The exception must not pass, because the interface has no
// way to report it.
static size_t ovra_backend_vk_reg_get_device_count(ovra_backend_reg_t reg) {
    OVRA_UNUSED(reg);
    try {
        ovra_vk_instance_init();
    } catch (const std::exception&) {
        return 0;
    }
    return vk_instance.device_indices.size();
}

static ovra_backend_dev_t ovra_backend_vk_reg_get_device(ovra_backend_reg_t reg, size_t device) {
    static std::mutex mutex;
    // Handles live until process exit, past every static destructor.
    static std::vector<ovra_backend_dev_t>& devices = *new std::vector<ovra_backend_dev_t>;
    static bool initialized = false;
    {
        // The first call makes the handles of all devices, so a handle's position in the list is
        // its device number. Only instance-level questions are asked here: no logical device is
        // created before device_record needs it. The mutex keeps two first calls from building the
        // list twice.
        std::lock_guard<std::mutex> lock(mutex);
        if (!initialized) {
            const char* v = getenv("OVRA_OP_OFFLOAD_MIN_BATCH");
            const int min_batch = v ? atoi(v) : 32;
            for (size_t i = 0; i < ovra_backend_vk_reg_get_device_count(reg); i++) {
                auto* ctx = new ovra_backend_vk_device_context;
                ctx->device = i;
                ctx->name = "Vulkan" + std::to_string(i);
                char desc[256];
                ovra_vk_get_device_description((int)i, desc, sizeof(desc));
                ctx->description = desc;
                ctx->is_integrated_gpu = ovra_vk_get_physical_device_type((int)i) == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
                ctx->pci_bus_id = ovra_vk_get_device_id((int)i);
                ctx->op_offload_min_batch_size = min_batch;
                devices.push_back(new ovra_backend_device{ovra_backend_vk_device_interface, reg, ctx});
            }
            initialized = true;
        }
    }
    OVRA_ASSERT(device < devices.size());
    return devices[device];
}

static void* ovra_backend_vk_get_proc_address(ovra_backend_reg_t reg, const char* name) {
    OVRA_UNUSED(reg);
    return ovra_vk_fusion_proc_address(name);
}

static struct ovra_backend_reg ovra_backend_vk_reg_entry = {
    /* .api_version = */ OVRA_BACKEND_API_VERSION,
    /* .iface = */
    {ovra_backend_vk_reg_get_name, ovra_backend_vk_reg_get_device_count, ovra_backend_vk_reg_get_device,
     ovra_backend_vk_get_proc_address},
    /* .context = */ nullptr,
};

// Null means that Vulkan cannot be used in this process, and callers have to allow for it. No
// exception leaves this function.
ovra_backend_reg_t ovra_backend_vk_reg(void) {
    try {
        ovra_vk_instance_init();
    } catch (const std::exception& e) {
        // Under wine without a display, for example, instance creation fails with
        // VK_ERROR_INITIALIZATION_FAILED: the graphs then run on the CPU.
        static bool said = false;  // the registry may ask again; one line is enough
        if (!said) OVRA_LOG_WARN("ovra_vulkan: no Vulkan instance (%s): running without the Vulkan backend\n", e.what());
        said = true;
        return nullptr;
    } catch (...) {
        return nullptr;
    }
    return &ovra_backend_vk_reg_entry;
}

// ---- descriptor sets and bindings ----

void ovra_vk_allocate_descriptor_sets(ovra_backend_vk_context* ctx) {
    // Grows the sets to the number required, or to one and a half times what is there if that is
    // more. Sets are made in pools of 256, filled in order. From 0 sets with 300 required, one
    // pool gives 256 and a second 44. If 310 are required next, the target is 450, and the 150 new
    // sets fit into the 212 places left in pool 1.
    const size_t have = ctx->descriptor_sets.size(), need = ctx->pipeline_descriptor_set_requirements;
    if (have >= need) return;
    const size_t target = std::max(need, have * 3 / 2);
    size_t to_add = target - have;
    size_t pool = have / 256, room = 256 - have % 256;
    VkDevice dev = ctx->device->device;
    while (to_add > 0) {
        const size_t n = std::min(to_add, room);
        if (pool >= ctx->descriptor_pools.size()) {
            // Sized for the fullest case, in which all 256 sets use the whole number of bindings
            // in the shared layout. An allocation within maxSets therefore does not run short of
            // descriptors.
            VkDescriptorPoolSize size = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 256 * OVRA_VK_MAX_PARAMETERS};
            VkDescriptorPoolCreateInfo ci = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
            ci.maxSets = 256;
            ci.poolSizeCount = 1;
            ci.pPoolSizes = &size;
            VkDescriptorPool p;
            ovra_vk_check(vkCreateDescriptorPool(dev, &ci, nullptr, &p), "vk::Device::createDescriptorPool");
            ctx->descriptor_pools.push_back(p);
        }
        std::vector<VkDescriptorSetLayout> layouts(n, ctx->device->dsl);
        VkDescriptorSetAllocateInfo ai = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        ai.descriptorPool = ctx->descriptor_pools[pool];
        ai.descriptorSetCount = (uint32_t)n;
        ai.pSetLayouts = layouts.data();
        std::vector<VkDescriptorSet> sets(n);
        ovra_vk_check(vkAllocateDescriptorSets(dev, &ai, sets.data()), "vk::Device::allocateDescriptorSets");
        ctx->descriptor_sets.insert(ctx->descriptor_sets.end(), sets.begin(), sets.end());
        pool++;
        to_add -= n;
        room = 256;
    }
    // Has one entry for each descriptor set at the same index, so it grows with them.
    ctx->descriptor_cache.resize(ctx->descriptor_sets.size());
}

// Adds to the number of sets the graph needs and makes them available at once. A pipeline that is
// not compiled yet is compiled here, which blocks until it is ready. ovra_vk_graph_cleanup sets
// the count back to 0.
void ovra_vk_request_descriptor_sets(ovra_backend_vk_context* ctx, const vk_pipeline& pipeline, uint32_t n) {
    ctx->pipeline_descriptor_set_requirements += n;
    if (!pipeline->compiled) ovra_vk_load_shaders(ctx->device, pipeline);
    ovra_vk_allocate_descriptor_sets(ctx);
}

// Tensors in device memory have no host address: data holds OVRA_VK_BUFFER_BASE plus the offset in
// the buffer. For a view this gives the offset of its source, so callers still have to add
// view_offs, as tensor_binding does.
uint64_t ovra_vk_tensor_offset(const ovra_tensor* tensor) {
    const void* data = tensor->view_src ? tensor->view_src->data : tensor->data;
    return (uint64_t)((uintptr_t)data - OVRA_VK_BUFFER_BASE);
}

// The buffer a tensor is bound from and the offset of its first byte there.
static vk_buffer tensor_binding(ovra_backend_vk_context* ctx, const ovra_tensor* tensor, uint64_t& offset) {
    // On an integrated GPU a tensor may lie in host memory that the device can reach, so its
    // address is looked up there first. Otherwise the tensor's own buffer is used, or that of its
    // source for a view. Null means that the tensor is not in a buffer of this backend.
    if (ctx->device->uma) {
        vk_buffer buf;
        size_t off = 0;
        if (ovra_vk_host_get(ctx->device, tensor->data, buf, off) && buf) {
            offset = off;
            return buf;
        }
    }
    ovra_backend_buffer_t b = tensor->view_src ? tensor->view_src->buffer : tensor->buffer;
    offset = ovra_vk_tensor_offset(tensor) + tensor->view_offs;
    if (b == nullptr || !ovra_backend_buft_is_vk(b->buft)) return nullptr;
    return static_cast<ovra_backend_vk_buffer_context*>(b->context)->buffer;
}

uint64_t ovra_vk_tensor_offset_in_buffer(ovra_backend_vk_context* ctx, const ovra_tensor* tensor) {
    uint64_t offset = 0;
    tensor_binding(ctx, tensor, offset);
    return offset;
}

// Rounds an offset down to the alignment, then goes further back in whole steps until the distance
// is a multiple of the element size. With offset 200, alignment 64 and elements of 18 bytes, 192
// leaves 8, which does not divide, and 128 leaves 72 = 4 * 18, which does. The mask needs an
// alignment that is a power of two. The assert keeps the offset from going below 0.
uint64_t ovra_vk_align_descriptor_offset(uint64_t tensor_offset, uint64_t alignment, uint64_t element_size) {
    uint64_t descriptor_offset = tensor_offset & ~(alignment - 1);
    while ((tensor_offset - descriptor_offset) % element_size != 0) {
        OVRA_ASSERT(descriptor_offset >= alignment);
        descriptor_offset -= alignment;
    }
    return descriptor_offset;
}

// The number of bytes by which the binding begins before the tensor. It must be worked out exactly
// as in ovra_vk_tensor_subbuffer, since it describes that binding.
uint32_t get_misalign_bytes(ovra_backend_vk_context* ctx, const ovra_tensor* tensor) {
    const uint64_t tensor_offset = ovra_vk_tensor_offset_in_buffer(ctx, tensor);
    const uint64_t descriptor_offset = ovra_vk_align_descriptor_offset(
        tensor_offset, ctx->device->properties.limits.minStorageBufferOffsetAlignment, ovra_type_size(tensor->type));
    OVRA_ASSERT(tensor_offset - descriptor_offset <= UINT32_MAX);
    return (uint32_t)(tensor_offset - descriptor_offset);
}

// Gives the range to bind for a tensor. The offset has to satisfy the device's alignment, so the
// range may begin before the tensor. With allow_misalign the caller undertakes to deal with the
// difference, which get_misalign_bytes reports. Without it the tensor has to start exactly at an
// aligned offset.
vk_buffer_range ovra_vk_tensor_subbuffer(ovra_backend_vk_context* ctx, const ovra_tensor* tensor, bool allow_misalign) {
    uint64_t tensor_offset = 0;
    vk_buffer buffer = tensor_binding(ctx, tensor, tensor_offset);
    OVRA_ASSERT(buffer != nullptr);
    const uint64_t descriptor_offset = ovra_vk_align_descriptor_offset(
        tensor_offset, ctx->device->properties.limits.minStorageBufferOffsetAlignment, ovra_type_size(tensor->type));
    const uint64_t misalign_bytes = tensor_offset - descriptor_offset;
    OVRA_ASSERT(allow_misalign || misalign_bytes == 0);
    // The bytes in front of the tensor are part of the binding: 1800 bytes at offset 200, bound
    // from 128, make a range of 1872.
    const uint64_t size = ovra_nbytes(tensor) + misalign_bytes;
    // The binding covers the misalignment too: it must stay within the
    // device's range unless the 64-bit-indexing variant is used.
    if (size > ctx->device->properties.limits.maxStorageBufferRange && !ctx->device->shader_64b_indexing) {
        OVRA_ABORT("ovra_vulkan: binding of %s is %llu bytes (%llu of misalignment), above maxStorageBufferRange %u",
                   tensor->name, (unsigned long long)size, (unsigned long long)misalign_bytes,
                   ctx->device->properties.limits.maxStorageBufferRange);
    }
    return {buffer, descriptor_offset, size};
}

// Binds at most 4 bytes from the aligned offset at or below the tensor's start, however large the
// tensor is, so the range limit plays no part. An element size of 1 makes the first rounding
// enough. Near the end of the buffer the range is shorter.
vk_buffer_range ovra_vk_tensor_address_subbuffer(ovra_backend_vk_context* ctx, const ovra_tensor* tensor) {
    uint64_t tensor_offset = 0;
    vk_buffer buffer = tensor_binding(ctx, tensor, tensor_offset);
    OVRA_ASSERT(buffer != nullptr);
    const uint64_t descriptor_offset = ovra_vk_align_descriptor_offset(
        tensor_offset, ctx->device->properties.limits.minStorageBufferOffsetAlignment, 1);
    return {buffer, descriptor_offset, std::min<uint64_t>(4, buffer->size - descriptor_offset)};
}

// Binds from offset to the end of the buffer, or as much as the device allows in one range. offset
// must not exceed the buffer's size, because the unsigned subtraction would wrap. It has to be
// aligned already, as nothing is rounded here.
vk_buffer_range ovra_vk_subbuffer_clamped(ovra_backend_vk_context* ctx, const vk_buffer& buffer, uint64_t offset) {
    return {buffer, offset,
            std::min<uint64_t>(ctx->device->properties.limits.maxStorageBufferRange, buffer->size - offset)};
}

// Compares byte ranges within one buffer, and the end is not part of a range: 0 to 64 and 64 to
// 128 do not overlap. Views are taken as one span, so two that interleave without sharing a byte
// still count as overlapping. With ignore_identical, two equal ranges count as no overlap, which
// suits an operation that works in place.
bool ovra_vk_tensors_overlap(const ovra_tensor* a, const ovra_tensor* b, bool ignore_identical) {
    ovra_backend_buffer_t ba = a->view_src ? a->view_src->buffer : a->buffer;
    ovra_backend_buffer_t bb = b->view_src ? b->view_src->buffer : b->buffer;
    if (ba != bb) return false;
    const uint64_t sa = ovra_vk_tensor_offset(a) + a->view_offs, sb = ovra_vk_tensor_offset(b) + b->view_offs;
    const uint64_t na = ovra_nbytes(a), nb = ovra_nbytes(b);
    if (ignore_identical && sa == sb && na == nb) return false;
    return (sb <= sa && sa < sb + nb) || (sa <= sb && sb < sa + na);
}

// Records a barrier over all the stages the queue uses: what was recorded before is finished and
// visible to what follows. A transfer-only queue does not support shader access, hence the shorter
// mask. The barrier covers the preallocated buffers too, so their flags are cleared. ctx may be
// null, but subctx needs an open command buffer.
void ovra_vk_sync_buffers(ovra_backend_vk_context* ctx, vk_context_struct& subctx) {
    if (ctx != nullptr) ctx->prealloc_x_need_sync = ctx->prealloc_y_need_sync = ctx->prealloc_split_k_need_sync = false;
    const bool transfer_only = subctx.p->q->transfer_only;
    VkMemoryBarrier mb = {VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    mb.srcAccessMask = mb.dstAccessMask =
        transfer_only ? (VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT)
                      : (VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT |
                         VK_ACCESS_TRANSFER_WRITE_BIT);
    const VkPipelineStageFlags stages = subctx.p->q->stage_flags;
    vkCmdPipelineBarrier(subctx.s->buffer->buf, stages, stages, 0, 1, &mb, 0, nullptr, 0, nullptr);
}

// The weak references tell of contexts still being recorded, the two flags of work already with
// the queue.
static bool backend_work_pending(ovra_backend_vk_context* ctx) {
    return !ctx->compute_ctx.expired() || !ctx->transfer_ctx.expired() || ctx->submit_pending ||
           ctx->almost_ready_fence_pending;
}

// Makes the four scratch buffers as large as the sizes noted in the context. A buffer is replaced
// when there is none yet or when it is too small, and it does not shrink. Replacing one loses its
// contents and destroys memory that the GPU might be using, so the work is brought to an end
// first. When all are large enough, nothing is submitted or waited for.
void ovra_vk_preallocate_buffers(ovra_backend_vk_context* ctx, vk_context_struct* subctx) {
    const bool grow_x = !ctx->prealloc_x || (ctx->prealloc_size_x > 0 && ctx->prealloc_size_x > ctx->prealloc_x->size);
    const bool grow_y = !ctx->prealloc_y || (ctx->prealloc_size_y > 0 && ctx->prealloc_size_y > ctx->prealloc_y->size);
    const bool grow_k = !ctx->prealloc_split_k ||
                        (ctx->prealloc_size_split_k > 0 && ctx->prealloc_size_split_k > ctx->prealloc_split_k->size);
    const bool grow_p = !ctx->prealloc_add_rms_partials ||
                        (ctx->prealloc_size_add_rms_partials > 0 &&
                         ctx->prealloc_size_add_rms_partials > ctx->prealloc_add_rms_partials->size);
    if (!grow_x && !grow_y && !grow_k && !grow_p) return;
    if (subctx != nullptr) {
        // The open context already refers to the old buffers, so it is submitted and waited for.
        // The same context object is then begun again with another command buffer, which keeps the
        // caller's reference usable. ovra_vk_synchronize has reset compute_ctx by then, so it has
        // to be set again.
        ovra_vk_ctx_end(*subctx);
        ovra_vk_submit(*subctx, VK_NULL_HANDLE);
        ctx->submit_pending = true;
        ovra_vk_synchronize(ctx);
        OVRA_ASSERT(ctx->compute_ctx.expired());
        ovra_vk_ctx_begin(*ctx->device, *subctx);
        // The context stays the graph's compute context.
        for (auto& c : ctx->gc_contexts) {
            if (c.get() == subctx) ctx->compute_ctx = c;
        }
    } else if (backend_work_pending(ctx)) {
        // Work submitted earlier may still read the buffers about to be replaced.
        ovra_vk_synchronize(ctx);
    }
    auto grow = [&](bool need, vk_buffer& buf, uint64_t size, const char* what) {
        if (!need) return;
        if (vk_switch.memory_logger_enabled) {
            ovra_plat_log_printf("ovra_vulkan memory: ovra_vk_preallocate_buffers(%s: %llu)\n", what, (unsigned long long)size);
        }
        // The old buffer goes before the new one is made, so the two do not have to fit into
        // memory together.
        ovra_vk_destroy_buffer(buf);
        buf = ovra_vk_create_buffer_device(ctx->device, size);
    };
    grow(grow_x, ctx->prealloc_x, ctx->prealloc_size_x, "x_size");
    grow(grow_y, ctx->prealloc_y, ctx->prealloc_size_y, "y_size");
    // These notes describe what the old y buffer held. The new one is empty, so they must not be
    // trusted any more.
    if (grow_y) {
        ctx->prealloc_y_last_pipeline_used = nullptr;
        ctx->prealloc_y_last_tensor_used = nullptr;
        ctx->prealloc_y_last_flag = false;
    }
    grow(grow_k, ctx->prealloc_split_k, ctx->prealloc_size_split_k, "split_k_size");
    grow(grow_p, ctx->prealloc_add_rms_partials, ctx->prealloc_size_add_rms_partials, "add_partials_size");
}
