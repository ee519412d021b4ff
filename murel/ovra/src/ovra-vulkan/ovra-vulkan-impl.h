// Private records of the Vulkan backend, shared by its sources and its tests.
#pragma once

#include "ovra-vulkan-dispatch.h"

#include "ovra-backend-impl.h"
#include "ovra-vulkan-shaders.h"
#include "ovra-vulkan.h"
#include "vk-flash-attn.h"

// The newer device structures (cooperative matrices 1 and 2, decode vectors, brain and 8-bit
// floats, microscaling types, mixed-float dot products, 64-bit indexing, internally synchronised
// queues, layer settings) come from the Vulkan headers, each probed where the headers in use
// define it: slightly older headers lose only the extensions they lack.
#ifdef VK_EXT_layer_settings
#define OVRA_VK_HDR_LAYER_SETTINGS 1
#else
#define OVRA_VK_HDR_LAYER_SETTINGS 0
#endif
#ifdef VK_KHR_cooperative_matrix
#define OVRA_VK_HDR_KHR_COOPMAT 1
#else
#define OVRA_VK_HDR_KHR_COOPMAT 0
#endif
#ifdef VK_NV_cooperative_matrix2
#define OVRA_VK_HDR_COOPMAT2 1
#else
#define OVRA_VK_HDR_COOPMAT2 0
#endif
#ifdef VK_NV_cooperative_matrix_decode_vector
#define OVRA_VK_HDR_DECODE_VECTOR 1
#else
#define OVRA_VK_HDR_DECODE_VECTOR 0
#endif
#ifdef VK_KHR_shader_bfloat16
#define OVRA_VK_HDR_BFLOAT16 1
#else
#define OVRA_VK_HDR_BFLOAT16 0
#endif
#ifdef VK_EXT_shader_float8
#define OVRA_VK_HDR_FLOAT8 1
#else
#define OVRA_VK_HDR_FLOAT8 0
#endif
#ifdef VK_EXT_shader_ocp_microscaling_types
#define OVRA_VK_HDR_OCP_TYPES 1
#else
#define OVRA_VK_HDR_OCP_TYPES 0
#endif
#ifdef VK_VALVE_shader_mixed_float_dot_product
#define OVRA_VK_HDR_MIXED_DOT 1
#else
#define OVRA_VK_HDR_MIXED_DOT 0
#endif
#ifdef VK_EXT_shader_64bit_indexing
#define OVRA_VK_HDR_INDEXING_64B 1
#else
#define OVRA_VK_HDR_INDEXING_64B 0
#endif
#ifdef VK_KHR_maintenance5
#define OVRA_VK_HDR_MAINTENANCE5 1
#else
#define OVRA_VK_HDR_MAINTENANCE5 0
#endif
#ifdef VK_KHR_internally_synchronized_queues
#define OVRA_VK_HDR_SYNC_QUEUES 1
#else
#define OVRA_VK_HDR_SYNC_QUEUES 0
#endif
// Cooperative matrices 2 use the KHR component types and scopes; the 64-bit-indexing variants
// are created through the maintenance-5 creation flags.
#define OVRA_VK_HDR_CM2 (OVRA_VK_HDR_KHR_COOPMAT && OVRA_VK_HDR_COOPMAT2)
#define OVRA_VK_HDR_64B (OVRA_VK_HDR_INDEXING_64B && OVRA_VK_HDR_MAINTENANCE5)
// Every one of them.
#define OVRA_VK_CURRENT_HEADERS                                                                              \
    (OVRA_VK_HDR_LAYER_SETTINGS && OVRA_VK_HDR_CM2 && OVRA_VK_HDR_DECODE_VECTOR && OVRA_VK_HDR_BFLOAT16 &&   \
     OVRA_VK_HDR_FLOAT8 && OVRA_VK_HDR_OCP_TYPES && OVRA_VK_HDR_MIXED_DOT && OVRA_VK_HDR_64B &&            \
     OVRA_VK_HDR_SYNC_QUEUES)

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <future>
#include <map>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <set>
#include <vector>

#define OVRA_VK_MAX_DEVICES 16
#define OVRA_VK_MAX_PARAMETERS 12
// Base address of every Vulkan backend buffer: tensors get 0x1000 + offset.
#define OVRA_VK_BUFFER_BASE ((uintptr_t)0x1000)

// A failed Vulkan call: the result and the call's name, as in
// "vk::Device::createBuffer: ErrorOutOfDeviceMemory".
class vk_error : public std::runtime_error {
public:
    vk_error(VkResult result, const std::string& message)
        : std::runtime_error(message + ": " + vk_result_name(result)), result_(result) {}
    VkResult result() const { return result_; }
    static const char* vk_result_name(VkResult r);

private:
    VkResult result_;
};

// Raises vk_error naming `call` unless `r` is a success code.
void ovra_vk_check(VkResult r, const char* call);

// ---- pure rules, fed by the production code with the answers of Vulkan calls ----

// What device choice reads of one physical device.
struct vk_physical_device_desc {
    VkPhysicalDeviceType type = VK_PHYSICAL_DEVICE_TYPE_OTHER;
    uint32_t vendor_id = 0;
    uint32_t driver_id = 0;
    uint8_t uuid[VK_UUID_SIZE] = {};
    uint8_t luid[VK_LUID_SIZE] = {};
    bool luid_valid = false;
    bool storage_16bit = false;
};

bool ovra_vk_is_same_physical_device(const vk_physical_device_desc& a, const vk_physical_device_desc& b);

// Device choice over the physical devices. `visible` is OVRA_VK_VISIBLE_DEVICES
// or null when unset. Fills `indices` with physical indices. Raises
// std::runtime_error("Invalid Vulkan device index") for an index beyond the
// list (after the message on standard error); logs "No devices found".
void ovra_vk_choose_devices(const std::vector<vk_physical_device_desc>& devices, const char* visible,
                            std::vector<size_t>& indices);

// Caps the list at the 16 entries of the device cache, with a warning naming
// the dropped entries.
void ovra_vk_cap_device_list(std::vector<size_t>& indices);

// Free and total memory over the heaps (budget arrays null without budget).
void ovra_vk_memory_totals(const VkPhysicalDeviceMemoryProperties& props, const VkDeviceSize* heap_budget,
                           const VkDeviceSize* heap_usage, bool integrated, uint64_t* free, uint64_t* total);

struct vk_queue_family_desc {
    VkQueueFlags flags;
    uint32_t count;
};

// Returns the family index, or UINT32_MAX when no family can compute and
// `other_index` is UINT32_MAX (the caller fails the device then).
uint32_t ovra_vk_find_queue_family_index(const std::vector<vk_queue_family_desc>& families, VkQueueFlags required,
                                         VkQueueFlags avoided, uint32_t other_index, uint32_t min_queues);

std::vector<uint32_t> ovra_vk_find_memory_types(const VkPhysicalDeviceMemoryProperties& props,
                                                const VkMemoryRequirements& req, VkMemoryPropertyFlags set);

struct vk_memory_placement {
    bool prefer_host_memory;
    bool uma;
    bool host_visible_vidmem;
    bool disable_host_visible_vidmem;
    bool allow_sysmem_fallback;
};
std::vector<VkMemoryPropertyFlags> ovra_vk_device_buffer_flag_sets(const vk_memory_placement& p);

// A device-local type on the first device-local type's heap is also host-visible and coherent.
bool ovra_vk_has_host_visible_vidmem(const VkPhysicalDeviceMemoryProperties& props);

enum vk_device_architecture : uint32_t {
    OTHER = 0,
    AMD_WAVE64 = 1,
    AMD_WAVE32_20WPS = 2,
    AMD_WAVE32 = 3,
    AMD_WAVE32_DOT = 4,
    AMD_WAVE32_FP8 = 5,
    INTEL_SIMD8 = 6,
    INTEL_SIMD16 = 7,
    NVIDIA_NO_COOPMAT = 8,
    NVIDIA_COOPMAT = 9,
    QUALCOMM_COOPMAT = 10,
};

// What the architecture rules read; sizes are 0 without subgroup-size control.
struct vk_architecture_facts {
    uint32_t vendor_id = 0;
    bool amd_shader_core_properties = false, integer_dot_product_ext = false, subgroup_size_control = false;
    bool float8 = false, coopmat = false, nv_sm_builtins = false, qcom_coopmat_conversion = false;
    uint32_t min_subgroup = 0, max_subgroup = 0, wavefronts_per_simd = 0, warps_per_sm = 0;
    bool dot_mixed_accelerated = false, dot_signed_accelerated = false;
};
vk_device_architecture ovra_vk_classify_architecture(const vk_architecture_facts& f);

uint32_t ovra_vk_intel_shader_core_count(uint32_t device_id);

// Cooperative-matrix vendor veto of the probing: false when the vendor's
// driver or class cannot use the matrix cores.
bool ovra_vk_coopmat_vendor_allows(uint32_t vendor_id, uint32_t driver_id, vk_device_architecture arch, bool uma);

#if OVRA_VK_HDR_KHR_COOPMAT
// Analysis of the subgroup-scope KHR cooperative-matrix modes.
struct vk_coopmat_mode {
    uint32_t m, n, k;
    VkComponentTypeKHR a, b, c, result;
    VkScopeKHR scope;
};
struct vk_coopmat_analysis {
    bool acc_f32 = false, acc_f16 = false, f16_acc_f32_16 = false, f16_acc_f16_16 = false;
    bool bf16 = false, bf16_acc_bf16_16 = false, int_support = false;
    uint32_t m = 0, n = 0, k = 0, int_m = 0, int_n = 0, int_k = 0;
    // Every {M, N, K} listed for f16 inputs with f32 accumulation.
    std::vector<std::array<uint32_t, 3>> f16_acc_f32_shapes;
    bool usable = false;  // sizes recorded and f32 accumulation found
};
vk_coopmat_analysis ovra_vk_analyse_coopmat_modes(const std::vector<vk_coopmat_mode>& modes, bool bfloat16);
#endif

#if OVRA_VK_HDR_CM2

// Analysis of the workgroup-scope flexible-dimension modes of cooperative
// matrices 2 (granularities m, n, k per workgroup of `invocations`).
struct vk_coopmat2_mode {
    uint32_t m, n, k;
    VkComponentTypeKHR a, b, c, result;
    uint32_t invocations;
    bool saturating;
    VkScopeKHR scope;
};
struct vk_coopmat2_limits {
    uint32_t max_dimension;                  // cooperativeMatrixFlexibleDimensionsMaxDimension
    uint32_t workgroup_scope_max_size;       // cooperativeMatrixWorkgroupScopeMaxWorkgroupSize
    uint32_t reserved_shared_memory;         // cooperativeMatrixWorkgroupScopeReservedSharedMemory
    uint32_t max_invocations, max_size_x, max_shared_memory;  // device limits
};
struct vk_coopmat2_analysis {
    bool coopmat2 = false, bf16 = false, bf16_fa = false;
};
vk_coopmat2_analysis ovra_vk_analyse_coopmat2_modes(const std::vector<vk_coopmat2_mode>& modes, bool bfloat16,
                                                    const vk_coopmat2_limits& limits);
// The flexible-dimension modes of cooperative matrices 2 that the device lists.
std::vector<vk_coopmat2_mode> ovra_vk_coopmat2_flexible_modes(VkInstance instance, VkPhysicalDevice pd);
#endif

// What the newer feature structures answered; false for a structure not chained
// because the device lacks its extension.
struct vk_newer_feature_answers {
    bool sync_queues = false;         // internallySynchronizedQueues
    bool coopmat2_all = false;        // all seven cooperative-matrix-2 features
    bool buffer_device_address = false;
    bool decode_vector = false;       // cooperativeMatrixDecodeVector
    bool ocp_types = false;           // the microscaling structure's first flag (shaderFloat4)
    bool float8 = false;              // shaderFloat8
    bool mixed_float_dot = false;     // the first mixed-float dot flag
    bool indexing_64b = false;        // shader64BitIndexing
};
struct vk_newer_feature_fields {
    bool internally_synchronized_queues = false, coopmat2_query = false, decode_vector = false;
    bool ocp_fp4 = false, mixed_float_dot = false, shader_64b_indexing = false;
};
// The fields the answers give: `disable_ocp_fp4` is OVRA_VK_DISABLE_OCP_FP4 set;
// `coopmat2_query` says whether the flexible-dimension modes are listed.
vk_newer_feature_fields ovra_vk_newer_feature_fields(const vk_newer_feature_answers& a, bool disable_ocp_fp4);

// The cooperative-matrix extensions device creation probes, from what the device reports: each
// vetoed by its own switch only (OVRA_VK_DISABLE_COOPMAT, OVRA_VK_DISABLE_COOPMAT2,
// OVRA_VK_DISABLE_COOPMAT2_DECODE_VECTOR); the decode vectors extend cooperative matrices 2.
struct vk_coopmat_probe {
    bool khr = false, coopmat2 = false, decode_vector = false;
};
vk_coopmat_probe ovra_vk_coopmat_probe(bool has_khr, bool has_coopmat2, bool has_decode_vector);

// What the device summary line reads of the features, and the fields it prints from them.
struct vk_summary_answers {
    bool fp16 = false;             // both 16-bit extensions, shaderFloat16, no OVRA_VK_DISABLE_F16
    bool mixed_float_dot = false;  // the mixed-float dot product feature
    bool bf16 = false;
    bool ocp_types = false, float8 = false, disable_ocp_fp4 = false;
    bool coopmat2_all = false;     // all seven cooperative-matrix-2 features
    bool decode_vector = false;
    bool khr_coopmat = false;      // extension, feature and the vendor rule
};
struct vk_summary_fields {
    const char* fp16;          // "dot2", "1" or "0"
    bool fp4;
    const char* matrix_cores;  // "NV_coopmat2v", "NV_coopmat2", "KHR_coopmat" or "none"
};
vk_summary_fields ovra_vk_summary_fields(const vk_summary_answers& a);

// What device creation chains feature structures for: the extensions the device reports (and the
// switches that keep some of them off).
struct vk_feature_chain_request {
    bool sync_queues = false, robustness = false, memory_priority = false, subgroup_size_control = false;
    bool coopmat = false, coopmat2 = false, decode_vector = false, bfloat16 = false, ocp_types = false, float8 = false;
    bool maintenance4 = false, integer_dot = false, shader_clock = false, mixed_dot = false, exec_props = false;
    bool explicit_layout = false, external_memory_host = false, external_semaphore_fd = false;
    bool indexing_64b = false, maintenance5 = false, device_fault = false;
};
// The structure types of the feature chain device creation builds for `r`, in chain order, and the
// extensions it enables with them.
std::vector<VkStructureType> ovra_vk_feature_chain_types(const vk_feature_chain_request& r,
                                                         std::vector<std::string>* extensions);

// Subgroup-size overrides: 0 when none applies to the architecture.
uint32_t ovra_vk_get_subgroup_size(const std::string& name, vk_device_architecture arch);
bool is_pow2(uint32_t n);
size_t ovra_vk_shader_type_size(enum ovra_type type);
bool ovra_vk_driver_version_in_range(uint32_t version, uint32_t min_major, uint32_t min_minor, uint32_t max_major,
                                     uint32_t max_minor);
// The packed driver version of the AMD proprietary driver reaches 2.0.416.
bool ovra_vk_amd_driver_version_ok(uint32_t driver_version);

// Tile switches of one element type in one set: large, medium, small, then the expert three.
struct vk_tile_seed {
    bool l, m, s, id_l, id_m, id_s;
};
vk_tile_seed ovra_vk_tile_seed(uint32_t vendor_id, uint32_t driver_id, uint32_t driver_version, bool coopmat,
                               bool coopmat_bf16, enum ovra_type type);

// Reads a switch holding a decimal number (digits only, at least `min`); a
// malformed value raises std::runtime_error naming the variable and value.
uint64_t ovra_vk_env_u64(const char* name, uint64_t def, uint64_t min = 0);
uint32_t ovra_vk_env_u32(const char* name, uint32_t def);
bool ovra_vk_env_set(const char* name);

// ---- queues ----

struct vk_device_struct;
typedef std::shared_ptr<vk_device_struct> vk_device;
struct vk_queue;

struct vk_command_buffer {
    VkCommandBuffer buf = VK_NULL_HANDLE;
    uint64_t use_counter = 0;
    bool in_use = false;
};

struct vk_command_pool {
    VkCommandPool pool = VK_NULL_HANDLE;
    std::deque<vk_command_buffer> cmd_buffers;  // elements never move
    vk_queue* q = nullptr;
};

class vk_queue_handle {
public:
    virtual ~vk_queue_handle() = default;
    virtual void submit(uint32_t count, const VkSubmitInfo* submits, VkFence fence);
    virtual void lock() = 0;
    virtual void unlock() = 0;

    VkQueue queue = VK_NULL_HANDLE;
    std::weak_ptr<vk_device_struct> device;
    std::mutex* submit_mutex = nullptr;
};

class vk_queue_handle_synchronized : public vk_queue_handle {
public:
    void submit(uint32_t count, const VkSubmitInfo* submits, VkFence fence) override;
    void lock() override { mutex.lock(); }
    void unlock() override { mutex.unlock(); }
    std::mutex mutex;
};

class vk_queue_handle_unsynchronized : public vk_queue_handle {
public:
    void lock() override {}
    void unlock() override {}
};

struct vk_queue {
    uint32_t queue_family_index = 0;
    std::shared_ptr<vk_queue_handle> handle;
    vk_command_pool cmd_pool;
    VkPipelineStageFlags stage_flags = 0;
    bool transfer_only = false;
};

void ovra_vk_command_pool_init(vk_command_pool& pool, vk_device_struct& device, vk_queue* q);
size_t ovra_vk_command_pool_in_use_count(const vk_command_pool& pool);
void ovra_vk_command_pool_cleanup(vk_device_struct& device, vk_command_pool& pool);
void ovra_vk_command_pool_destroy(vk_device_struct& device, vk_command_pool& pool);
vk_command_buffer* ovra_vk_create_cmd_buffer(vk_device_struct& device, vk_command_pool& pool);

// ---- buffers ----

struct vk_buffer_struct {
    VkBuffer handle = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkMemoryPropertyFlags memory_property_flags = 0;
    void* mapped = nullptr;
    uint64_t size = 0;
    VkDeviceAddress device_address = 0;
    vk_device device;

    ~vk_buffer_struct();
};
typedef std::shared_ptr<vk_buffer_struct> vk_buffer;

struct ovra_backend_vk_buffer_type_context {
    std::string name;
    vk_device device;
};

struct ovra_backend_vk_buffer_context {
    std::weak_ptr<vk_device_struct> device;
    vk_buffer buffer;
    std::string name;
};

struct vk_memcpy {
    void* dst;
    const void* src;
    size_t n;
};
struct vk_memset {
    void* dst;
    uint32_t val;
    size_t n;
};

struct vk_semaphore {
    VkSemaphore s = VK_NULL_HANDLE;
    uint64_t value = 0;
};

struct vk_submission {
    vk_command_buffer* buffer = nullptr;
    std::vector<vk_semaphore> wait_semaphores;
    std::vector<vk_semaphore> signal_semaphores;
    // When set, the submission waits until another thread's counter reaches the value.
    const std::atomic<uint64_t>* host_counter = nullptr;
    uint64_t host_value = 0;
};
typedef std::vector<vk_submission> vk_sequence;

struct vk_context_struct {
    vk_submission* s = nullptr;
    std::vector<vk_sequence> seqs;
    int exit_tensor_idx = 0;
    std::vector<vk_memcpy> in_memcpys;
    std::vector<vk_memcpy> out_memcpys;
    std::vector<vk_memset> memsets;
    std::vector<std::string> labels;
    vk_command_pool* p = nullptr;
};
typedef std::shared_ptr<vk_context_struct> vk_context;

vk_buffer ovra_vk_create_buffer(vk_device& device, uint64_t size, const std::vector<VkMemoryPropertyFlags>& flag_sets,
                                void* import_ptr = nullptr);
// Test seam: when set, asked before each device-memory allocation of a buffer
// with the memory type's index; an answer other than VK_SUCCESS fails that
// allocation with it.
extern std::function<VkResult(uint32_t)> ovra_vk_test_allocate_hook;
vk_buffer ovra_vk_create_buffer_checked(vk_device& device, uint64_t size, VkMemoryPropertyFlags set1,
                                        VkMemoryPropertyFlags set2);
vk_buffer ovra_vk_create_buffer_device(vk_device& device, uint64_t size);
void ovra_vk_destroy_buffer(vk_buffer& buf);

// Transfers.
void ovra_vk_buffer_write(vk_buffer& dst, size_t offset, const void* src, size_t size);
void ovra_vk_buffer_read(vk_buffer& src, size_t offset, void* dst, size_t size);
void ovra_vk_buffer_write_2d(vk_buffer& dst, size_t offset, const void* src, size_t spitch, size_t dpitch,
                             size_t width, size_t height);
void ovra_vk_buffer_read_2d(vk_buffer& src, size_t offset, void* dst, size_t spitch, size_t dpitch, size_t width,
                            size_t height);
void ovra_vk_buffer_copy(vk_buffer& dst, size_t dst_offset, vk_buffer& src, size_t src_offset, size_t size);
void ovra_vk_buffer_memset(vk_buffer& dst, size_t offset, uint32_t c, size_t size);

struct vk_buffer_io_request {
    vk_buffer buffer;
    size_t offset;
    void* data;  // host side (read from for writes)
    size_t size;
};
struct vk_buffer_copy_request {
    vk_buffer dst;
    size_t dst_offset;
    vk_buffer src;
    size_t src_offset;
    size_t size;
};
bool ovra_vk_buffer_write_2d_async(vk_context_struct& ctx, vk_buffer& dst, size_t offset, const void* src,
                                   size_t spitch, size_t dpitch, size_t width, size_t height, bool sync_staging);
bool ovra_vk_buffer_write_async(vk_context_struct& ctx, vk_buffer& dst, size_t offset, const void* src, size_t size,
                                bool sync_staging);
bool ovra_vk_buffer_read_2d_async(vk_context_struct& ctx, vk_buffer& src, size_t offset, void* dst, size_t spitch,
                                  size_t dpitch, size_t width, size_t height, bool sync_staging);
void ovra_vk_buffer_copy_async(vk_context_struct& ctx, vk_buffer& dst, size_t dst_offset, vk_buffer& src,
                               size_t src_offset, size_t size);
// Records a fill; on the command path offset and size must be multiples of 4.
void ovra_vk_buffer_memset_async(vk_context_struct& ctx, vk_buffer& dst, size_t offset, uint32_t c, size_t size);
void ovra_vk_ensure_sync_staging_buffer(vk_device& device, size_t size);
// Submissions made by the batched transfers, for the grouping tests.
extern std::atomic<uint64_t> ovra_vk_batch_submissions;

// Pinned host memory.
void* ovra_vk_host_malloc(size_t size);
void ovra_vk_host_free(void* ptr);
// {buffer of `device`, offset} of a pointer in pinned or imported host memory; false when not pinned.
bool ovra_vk_host_get(const vk_device& device, const void* ptr, vk_buffer& buf, size_t& offset);
vk_buffer ovra_vk_buffer_from_host_ptr(vk_device& device, void* ptr, size_t size);
ovra_backend_buffer_type_t ovra_backend_vk_host_buffer_type();
ovra_backend_buffer_t ovra_backend_vk_device_buffer_from_host_ptr(vk_device& device, void* ptr, size_t size);

void ovra_vk_buffer_write_batch(std::vector<vk_buffer_io_request>& reqs);
void ovra_vk_buffer_read_batch(std::vector<vk_buffer_io_request>& reqs);
void ovra_vk_buffer_copy_batch(std::vector<vk_buffer_copy_request>& reqs);

// Command contexts.
vk_context ovra_vk_create_temporary_context(vk_command_pool& pool);
void ovra_vk_ctx_begin(vk_device_struct& device, vk_context_struct& ctx);
void ovra_vk_ctx_end(vk_context_struct& ctx);
vk_context ovra_vk_begin_temporary_context(vk_device_struct& device, vk_command_pool& pool);
void ovra_vk_submit(vk_context_struct& ctx, VkFence fence);
void ovra_vk_submit_sync(vk_device_struct& device, vk_context_struct& ctx);
void ovra_vk_trim_command_pools(vk_device_struct& device);
// Waits for a fence: a short spin, then blocking waits with a finite timeout,
// logging "still waiting" every few seconds. Raises on failure or device loss.
void ovra_vk_wait_fence(vk_device_struct& device, VkFence fence, const char* what);

// ---- the device record ----

// ---- matrix-product pipeline sets ----
struct vk_matmul_pipeline_key {
    uint32_t a_type = 0, b_type = 0;
    bool mul_mat_id = false, f16acc = false, stream_k = false;
    bool operator<(const vk_matmul_pipeline_key& o) const {
        if (a_type != o.a_type) return a_type < o.a_type;
        if (b_type != o.b_type) return b_type < o.b_type;
        if (mul_mat_id != o.mul_mat_id) return mul_mat_id < o.mul_mat_id;
        if (f16acc != o.f16acc) return f16acc < o.f16acc;
        return stream_k < o.stream_k;
    }
};
struct vk_matmul_pipeline_pair {
    std::shared_ptr<struct vk_pipeline_struct> unaligned, aligned;
    uint32_t align = 1;
    uint32_t narrow_n = 0;
};
typedef std::vector<vk_matmul_pipeline_pair> vk_matmul_pipeline_set;
typedef std::function<uint32_t(uint32_t, uint32_t, uint32_t, uint32_t, const vk_matmul_pipeline_set&)>
    vk_matmul_tile_select_fn;
constexpr uint32_t mul_mat_vec_max_cols = 8;

struct vk_device_struct {
    std::recursive_mutex mutex;
    std::mutex queue_submit_mutex;
    std::mutex compile_mutex;
    std::condition_variable compile_cv;

    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VkPhysicalDeviceProperties properties = {};
    std::string name;
    uint64_t max_memory_allocation_size = 0;
    uint64_t max_buffer_size = 0;
    uint64_t suballocation_block_size = 0;
    uint64_t min_imported_host_pointer_alignment = 0;
    bool external_memory_host = false;
    bool external_semaphore_fd = false;
    bool fp16 = false;
    bool bf16 = false;
    bool pipeline_robustness = false;
    bool memory_priority = false;
    VkDevice device = VK_NULL_HANDLE;
    uint32_t vendor_id = 0;
    uint32_t driver_id = 0;
    vk_device_architecture architecture = OTHER;
    std::unique_ptr<vk_queue> compute_queue;
    std::unique_ptr<vk_queue> transfer_queue;
    bool single_queue = false;
    bool support_async = false;
    bool async_use_transfer_queue = false;
    bool internally_synchronized_queues = false;
    uint32_t subgroup_size = 0;
    uint32_t subgroup_size_log2 = 0;
    uint32_t shader_core_count = 0;
    bool uma = false;
    bool host_visible_vidmem = false;
    bool prefer_host_memory = false;
    bool float_controls_rte_fp16 = false;
    bool float_controls_denorm_fp16 = false;
    bool subgroup_basic = false, subgroup_arithmetic = false, subgroup_shuffle = false, subgroup_ballot = false,
         subgroup_clustered = false, subgroup_vote = false;
    bool multi_add = false;
    bool shader_int64 = false;
    bool storage_8bit = false, shader_int16 = false;  // 8-bit storage access; 16-bit integers in shaders
    bool buffer_device_address = false;
    bool vulkan_memory_model = false;
    bool shader_device_clock = false;
    bool add_rms_fusion = false;
    uint32_t partials_alignment = 0;
    uint32_t max_nodes_per_submit = 0;
    bool shader_64b_indexing = false;
    bool integer_dot_product = false;
    bool integer_dot_feature = false;  // shaderIntegerDotProduct reported and enabled
    bool int_dot_signed_accelerated = false, int_dot_mixed_accelerated = false, int_dot_unsigned_accelerated = false;
    int32_t mmvq_mode = 0;
    bool subgroup_size_control = false;
    uint32_t subgroup_min_size = 0, subgroup_max_size = 0;
    bool subgroup_require_full_support = false;
    uint32_t max_workgroup_size_log2 = 0;
    bool coopmat_support = false;
    bool coopmat_acc_f32_support = false, coopmat_acc_f16_support = false, coopmat_bf16_support = false,
         coopmat_bf16_acc_bf16_16 = false;
    bool coopmat_f16_acc_f16_16 = false, coopmat_f16_acc_f32_16 = false;
    bool coopmat_full_subgroups = false;
    uint32_t coopmat_m = 0, coopmat_n = 0, coopmat_k = 0;
    // Every subgroup {M, N, K} the device lists for f16 inputs with f32 accumulation.
    std::vector<std::array<uint32_t, 3>> coopmat_f16_acc_f32_shapes;
    bool coopmat_int_support = false;
    uint32_t coopmat_int_m = 0, coopmat_int_n = 0, coopmat_int_k = 0;
    bool coopmat_enabled = false;     // VK_KHR_cooperative_matrix and its feature enabled on the device
    uint32_t unbuilt_warned = 0;      // the capabilities already said off for modules this build lacks
    bool coopmat_int_forced = false;  // test only: the integer cooperative-matrix sets without the architecture rule
    bool coopmat2 = false, coopmat2_bf16 = false, coopmat2_bf16_fa = false, coopmat2_decode_vector = false;
    bool mixed_float_dot = false;
    bool ocp_fp4 = false;
    bool workgroup_memory_explicit_layout = false, workgroup_memory_explicit_layout_16bit = false;
    bool pipeline_executable_properties_support = false;
    bool device_fault = false;
    bool serialize_submissions = false;
    const struct ovra_cgraph* last_submitted_graph = nullptr;
    int32_t last_submitted_first = -1, last_submitted_last = -1;
    size_t idx = 0;
    // Tile switches per element type: [set][large, medium, small, id large, id medium, id small][type].
    bool mul_mat_tiles[2][6][OVRA_TYPE_COUNT] = {};
    VkDescriptorSetLayout dsl = VK_NULL_HANDLE;
    std::vector<std::weak_ptr<struct vk_pipeline_struct>> all_pipelines;
    // Element-wise pipelines; type index 0 = f32, 1 = f16, 2 = bf16.
    std::shared_ptr<struct vk_pipeline_struct> pipeline_add[3][3][3], pipeline_add_norepeat[3][3][3];
    std::shared_ptr<struct vk_pipeline_struct> pipeline_sub[3][3][3], pipeline_sub_norepeat[3][3][3];
    std::shared_ptr<struct vk_pipeline_struct> pipeline_mul[3][3][3], pipeline_mul_norepeat[3][3][3];
    std::shared_ptr<struct vk_pipeline_struct> pipeline_div[3][3][3], pipeline_div_norepeat[3][3][3];
    std::shared_ptr<struct vk_pipeline_struct> pipeline_cpy_f32_f32, pipeline_cpy_f32_f16, pipeline_cpy_f16_f16,
        pipeline_cpy_f16_f32;
    std::shared_ptr<struct vk_pipeline_struct> pipeline_contig_cpy_f32_f32, pipeline_contig_cpy_f32_f16,
        pipeline_contig_cpy_f16_f16, pipeline_contig_cpy_f16_f32;
    std::shared_ptr<struct vk_pipeline_struct> pipeline_scale[3], pipeline_sqr[3], pipeline_sqrt[3];
    std::shared_ptr<struct vk_pipeline_struct> pipeline_unary[OVRA_UNARY_OP_COUNT][3];
    // The RMS family: [type f32, bf16][plain, times weight][block 128, 256, 512] and its fused forms.
    std::shared_ptr<struct vk_pipeline_struct> pipeline_rms_norm[2][2][3];
    std::shared_ptr<struct vk_pipeline_struct> pipeline_rms_norm_mul_add[4][2][3];
    std::shared_ptr<struct vk_pipeline_struct> pipeline_rms_norm_mul_add_partials_f32[2];
    std::shared_ptr<struct vk_pipeline_struct> pipeline_rms_norm_set_rows[2];
    // RMS norm times a weight, then RoPE, by block size (128, 256, 512).
    std::shared_ptr<struct vk_pipeline_struct> pipeline_rms_norm_mul_rope_f32_f32[3];
    std::shared_ptr<struct vk_pipeline_struct> pipeline_rms_norm_mul_rope_f32_f16[3];
    std::shared_ptr<struct vk_pipeline_struct> pipeline_rms_norm_partials[2];
    std::shared_ptr<struct vk_pipeline_struct> pipeline_add_rms[3][3][3], pipeline_add_rms_norepeat[3][3][3];
    // Index k adds k + 2 tensors.
    std::shared_ptr<struct vk_pipeline_struct> pipeline_multi_add[9], pipeline_multi_add_rms[9];
    std::shared_ptr<struct vk_pipeline_struct> pipeline_log[3], pipeline_sin[3], pipeline_cos[3], pipeline_clamp[3],
        pipeline_leaky_relu[3];
    // Row gathers by source type (f16 and f32 results), scatters [i32, i64 ids][f32, f16 source][destination type].
    std::shared_ptr<struct vk_pipeline_struct> pipeline_get_rows[OVRA_TYPE_COUNT], pipeline_get_rows_f32[OVRA_TYPE_COUNT],
        pipeline_get_rows_back_f32;
    std::shared_ptr<struct vk_pipeline_struct> pipeline_set_rows[2][2][OVRA_TYPE_COUNT];
    // Quantising copies by destination type, dequantising copies by source type.
    std::shared_ptr<struct vk_pipeline_struct> pipeline_cpy_f32_quant[OVRA_TYPE_COUNT],
        pipeline_cpy_quant_f32[OVRA_TYPE_COUNT];
    // Norms (the RMS family is above).
    std::shared_ptr<struct vk_pipeline_struct> pipeline_norm_f32, pipeline_group_norm_f32, pipeline_rms_norm_back_f32,
        pipeline_l2_norm_f32;
    std::shared_ptr<struct vk_pipeline_struct> pipeline_glu[OVRA_GLU_OP_COUNT][3];
    std::shared_ptr<struct vk_pipeline_struct> pipeline_add_id, pipeline_acc, pipeline_set;
    // Resampling by mode: nearest, bilinear, bicubic, bilinear with antialiasing.
    std::shared_ptr<struct vk_pipeline_struct> pipeline_upscale[4];
    std::shared_ptr<struct vk_pipeline_struct> pipeline_sleep;  // on devices with a device clock only
    std::shared_ptr<struct vk_pipeline_struct> pipeline_concat_i8, pipeline_concat_i16, pipeline_concat_i32,
        pipeline_concat_i64, pipeline_concat_transpose_i8, pipeline_concat_transpose_i16, pipeline_concat_transpose_i32,
        pipeline_arange, pipeline_fill[2];
    // Activation of one operand times the other: [type][norepeat][op_on_b].
    std::shared_ptr<struct vk_pipeline_struct> pipeline_gelu_mul[3][2][2], pipeline_sigmoid_mul[3][2][2],
        pipeline_silu_mul[3][2][2], pipeline_softplus_mul[3][2][2], pipeline_silu_back;
    std::shared_ptr<struct vk_pipeline_struct> pipeline_repeat_i32, pipeline_repeat_i16, pipeline_repeat_back,
        pipeline_pad, pipeline_pad_reflect_1d, pipeline_roll, pipeline_tri[3], pipeline_diag[3];
    std::shared_ptr<struct vk_pipeline_struct> pipeline_cpy_f32_bf16, pipeline_cpy_bf16_f32, pipeline_cpy_bf16_f16,
        pipeline_cpy_f32_i32, pipeline_cpy_i32_f32;
    std::shared_ptr<struct vk_pipeline_struct> pipeline_contig_cpy_f32_bf16, pipeline_contig_cpy_bf16_f32,
        pipeline_contig_cpy_bf16_f16, pipeline_contig_cpy_f32_i32, pipeline_contig_cpy_i32_f32;
    std::shared_ptr<struct vk_pipeline_struct> pipeline_cpy_transpose_16, pipeline_cpy_transpose_32,
        pipeline_cpy_transpose_02_16, pipeline_cpy_transpose_02_32;
    // Matrix products and their conversions, indexed by the element type of the weights.
    std::shared_ptr<struct vk_pipeline_struct> pipeline_dequant[OVRA_TYPE_COUNT];
    std::shared_ptr<struct vk_pipeline_struct> pipeline_dequant_transpose[OVRA_TYPE_COUNT];
    std::map<vk_matmul_pipeline_key, vk_matmul_pipeline_set> pipeline_matmul_sets;
    std::shared_ptr<struct vk_pipeline_struct> pipeline_split_k_reduce;
    // Expert row map of the tiled expert products; f16 matrix-vector kernels over permuted ([gqa - 1])
    // and strided caches.
    std::shared_ptr<struct vk_pipeline_struct> pipeline_count_experts;
    std::shared_ptr<struct vk_pipeline_struct> pipeline_mul_mat_vec_p021_f16_f32[8], pipeline_mul_mat_vec_nc_f16_f32;
    // [variant][type of the experts' matrices]
    std::shared_ptr<struct vk_pipeline_struct> pipeline_dequant_mul_mat_vec_id_f32[2][OVRA_TYPE_COUNT];
    vk_matmul_tile_select_fn matmul_tile_select, matmul_id_tile_select;
    // [variant][type of the matrix][columns - 1]
    std::shared_ptr<struct vk_pipeline_struct> pipeline_mul_mat_vec_f32_f32[2][OVRA_TYPE_COUNT][mul_mat_vec_max_cols];
    std::shared_ptr<struct vk_pipeline_struct> pipeline_mul_mat_vec_f16_f32[2][OVRA_TYPE_COUNT][mul_mat_vec_max_cols];
    std::shared_ptr<struct vk_pipeline_struct> pipeline_mul_mat_vec_q8_1_f32[2][OVRA_TYPE_COUNT][mul_mat_vec_max_cols];
    // Test hook: matrix-vector products take the four-subgroup variant.
    bool force_mul_mat_vec_variant1 = false;
    // Stream-k fix-up, the q8_1 quantiser of the integer-dot products, and their [variant][type] expert tables.
    std::shared_ptr<struct vk_pipeline_struct> pipeline_stream_k_fixup, pipeline_quantize_q8_1_x4;
    std::shared_ptr<struct vk_pipeline_struct> pipeline_mul_mat_vec_id_q8_1_f32[2][OVRA_TYPE_COUNT];
    // Soft-max and RoPE.
    std::shared_ptr<struct vk_pipeline_struct> pipeline_soft_max_f32, pipeline_soft_max_f32_wg512,
        pipeline_soft_max_f32_f16, pipeline_soft_max_f32_f16_wg512, pipeline_soft_max_back_f32;
    std::shared_ptr<struct vk_pipeline_struct> pipeline_soft_max_large1_f32, pipeline_soft_max_large2_f32,
        pipeline_soft_max_large3_f32, pipeline_soft_max_large1_f32_f16, pipeline_soft_max_large2_f32_f16,
        pipeline_soft_max_large3_f32_f16;
    std::shared_ptr<struct vk_pipeline_struct> pipeline_rope_norm_f32, pipeline_rope_neox_f32, pipeline_rope_multi_f32,
        pipeline_rope_vision_f32, pipeline_rope_norm_f16, pipeline_rope_neox_f16, pipeline_rope_multi_f16,
        pipeline_rope_vision_f16, pipeline_rope_norm_f32_f16, pipeline_rope_neox_f32_f16, pipeline_rope_multi_f32_f16;
    // Direct 2-D convolutions: per tile shape, one pipeline per key {s0, s1, p0, p1, d0, d1, KW, KH, aligned}.
    std::map<std::array<uint32_t, 9>, std::shared_ptr<struct vk_pipeline_struct>> pipeline_conv2d_f32[5],
        pipeline_conv2d_f16_f32[5], pipeline_conv_transpose_2d_f32[5], pipeline_conv_transpose_2d_f16_f32[5];
    // The per-token gated delta net [head size 16, 32, 64, 128][per-channel gate][replay inputs].
    std::shared_ptr<struct vk_pipeline_struct> pipeline_gated_delta_net[4][2][2];
    // Chunked form without and with replay inputs; needs cooperative matrices 2.
    std::shared_ptr<struct vk_pipeline_struct> pipeline_gated_delta_net_chunked[2];
    std::shared_ptr<struct vk_pipeline_struct> pipeline_opt_step_adamw_f32, pipeline_opt_step_sgd_f32;
    std::shared_ptr<struct vk_pipeline_struct> pipeline_rwkv_wkv6_f32, pipeline_rwkv_wkv7_f32;
    std::shared_ptr<struct vk_pipeline_struct> pipeline_ssm_scan_96_f32, pipeline_ssm_scan_128_f32,
        pipeline_ssm_scan_256_f32;
    std::shared_ptr<struct vk_pipeline_struct> pipeline_topk_moe[10][2];  // [ceil(log2 experts)][not a power of two]
    std::map<std::array<uint32_t, 2>, std::shared_ptr<struct vk_pipeline_struct>> pipeline_solve_tri_f32;  // {N, K}
    // Argsort ladders, entry i for rows padded to 2^i.
    std::shared_ptr<struct vk_pipeline_struct> pipeline_argsort_f32[11], pipeline_argsort_large_f32[11];
    // Row sums, running sums, arg-max.
    std::shared_ptr<struct vk_pipeline_struct> pipeline_argmax_f32, pipeline_sum_rows_f32, pipeline_cumsum_f32,
        pipeline_cumsum_small_f32, pipeline_cumsum_multipass1_f32, pipeline_cumsum_multipass2_f32;
    std::shared_ptr<struct vk_pipeline_struct> pipeline_cross_entropy_loss_f32, pipeline_cross_entropy_loss_f32_wg512,
        pipeline_cross_entropy_loss_back_f32, pipeline_cross_entropy_loss_back_f32_wg512;
    std::shared_ptr<struct vk_pipeline_struct> pipeline_im2col_f32, pipeline_im2col_f32_f16;
    std::shared_ptr<struct vk_pipeline_struct> pipeline_topk_f32[11], pipeline_topk_radix_f32,
        pipeline_topk_radix_qsa;
    std::shared_ptr<struct vk_pipeline_struct> pipeline_ssm_conv_f32, pipeline_ssm_conv_silu_f32,
        pipeline_ssm_conv_bias_silu_f32;
    std::shared_ptr<struct vk_pipeline_struct> pipeline_timestep_embedding_f32, pipeline_pool1d_f32,
        pipeline_pool2d_f32, pipeline_conv_transpose_1d_f32;
    std::shared_ptr<struct vk_pipeline_struct> pipeline_snake[3];  // f32, f16, bf16
    std::shared_ptr<struct vk_pipeline_struct> pipeline_out_prod_f32;
    std::shared_ptr<struct vk_pipeline_struct> pipeline_pool2d_subgroup_f32;
    std::shared_ptr<struct vk_pipeline_struct> pipeline_conv2d_dw_whcn_f32, pipeline_conv2d_dw_cwhn_f32,
        pipeline_conv2d_dw_whcn_f16_f32, pipeline_conv2d_dw_cwhn_f16_f32;
    std::shared_ptr<struct vk_pipeline_struct> pipeline_col2im_1d_f32, pipeline_col2im_1d_f16, pipeline_col2im_1d_bf16;
    std::shared_ptr<struct vk_pipeline_struct> pipeline_top_k_mask_f16, pipeline_top_k_mask_f32;
    std::shared_ptr<struct vk_pipeline_struct> pipeline_gated_linear_attn_f32;
    std::shared_ptr<struct vk_pipeline_struct> pipeline_lightning_indexer[OVRA_TYPE_COUNT];  // by key type
    std::shared_ptr<struct vk_pipeline_struct> pipeline_im2col_3d_f32, pipeline_im2col_3d_f32_f16;
    std::map<std::array<uint32_t, 14>, std::shared_ptr<struct vk_pipeline_struct>> pipeline_conv3d_f32[5],
        pipeline_conv3d_f16_f32[5];
    std::shared_ptr<struct vk_pipeline_struct> pipeline_fwht_f32[8], pipeline_fwht_f16[8];
    uint32_t fwht_rows_per_workgroup[8] = {};  // 0 where no transform pipeline exists
    std::shared_ptr<struct vk_pipeline_struct> pipeline_dsv4_hc_pre_f32, pipeline_dsv4_hc_pre_gated_f32,
        pipeline_dsv4_hc_post_f32, pipeline_dsv4_hc_post_nocomb_f32;
    std::shared_ptr<struct vk_pipeline_struct> pipeline_dsv4_hc_comb_f32;  // subgroups of 16 or more only
    std::shared_ptr<struct vk_pipeline_struct> pipeline_count_equal_i32;
    VkFence fence = VK_NULL_HANDLE;
    vk_buffer sync_staging;
    ovra_backend_buffer_type buffer_type = {};
    std::atomic<bool> disable_fusion{false};
    // Fusion statistics, read and reset by outside tools while graphs run.
    std::atomic<bool> fusion_stats_enabled{false};
    std::mutex fusion_stats_mutex;
    std::map<std::string, uint64_t> fusion_stats;
    std::shared_ptr<struct vk_memory_logger> memory_logger;
    bool disable_descriptor_reuse = false;
    std::atomic<uint64_t> buffer_generation{0};
    bool disable_stream_k = false, force_stream_k = false;
    bool disable_host_visible_vidmem = false;
    bool allow_sysmem_fallback = false;
    bool disable_graph_optimize = false;
    bool xe_flash_attn = false;
    bool disable_narrow_mul_mat = false;
    // Flash attention: main pipelines per state, mask scans per (Br, Bc), the fixed auxiliary ones.
    std::map<vk_fa_pipeline_state, std::shared_ptr<struct vk_pipeline_struct>> pipeline_flash_attn;
    std::map<std::pair<uint32_t, uint32_t>, std::shared_ptr<struct vk_pipeline_struct>> pipeline_fa_mask_opt;
    std::shared_ptr<struct vk_pipeline_struct> pipeline_fa_split_k_reduce, pipeline_fa_sparse_compact,
        pipeline_fa_sparse_compact_subgroup;
    bool fa_sparse_compact_use_subgroup = false;
    bool coopmat1_fa_support = false;
    // The dedicated decode pairs (phase 1, phase 2) and prefill kernels.
    std::map<vk_xe_fa_key, std::pair<std::shared_ptr<struct vk_pipeline_struct>, std::shared_ptr<struct vk_pipeline_struct>>>
        pipeline_xe_fa_decode;
    std::map<vk_xe_fa_key, std::shared_ptr<struct vk_pipeline_struct>> pipeline_xe_fa_prefill;
    uint32_t max_compute_workgroup_subgroups = 0;  // 0 without subgroup-size control
    uint64_t submit_counter = 0;  // debug-label numbering

    ~vk_device_struct();
};

// The process-wide instance.
struct vk_instance_t {
    VkInstance instance = VK_NULL_HANDLE;
    bool debug_utils_support = false;
    PFN_vkSetDebugUtilsObjectNameEXT pfn_vkSetDebugUtilsObjectNameEXT = nullptr;
    PFN_vkQueueBeginDebugUtilsLabelEXT pfn_vkQueueBeginDebugUtilsLabelEXT = nullptr;
    PFN_vkQueueEndDebugUtilsLabelEXT pfn_vkQueueEndDebugUtilsLabelEXT = nullptr;
    PFN_vkCmdBeginDebugUtilsLabelEXT pfn_vkCmdBeginDebugUtilsLabelEXT = nullptr;
    PFN_vkCmdEndDebugUtilsLabelEXT pfn_vkCmdEndDebugUtilsLabelEXT = nullptr;
    PFN_vkCmdInsertDebugUtilsLabelEXT pfn_vkCmdInsertDebugUtilsLabelEXT = nullptr;
    std::vector<size_t> device_indices;
    std::vector<bool> device_supports_membudget;
    std::vector<bool> device_supports_host_import;
    // The device-record cache, in place: nothing is allocated at load (a
    // shortage there could only end the process), and it is never destroyed,
    // so records outlive every static destructor.
    union device_cache {
        device_cache() : records() {}
        ~device_cache() {}
        vk_device& operator[](size_t i) { return records[i]; }
        vk_device records[OVRA_VK_MAX_DEVICES];
    } devices;
    uint64_t host_import_alignment = 0;
    uint32_t import_failure_mask = 0;
    bool multi_device_host_import = false;
};
extern vk_instance_t vk_instance;
extern bool vk_instance_initialized;

// Process-wide switches read at instance creation.
struct vk_switches {
    bool perf_logger_enabled = false;
    bool perf_logger_concurrent = false;
    bool sync_logger_enabled = false;
    bool memory_logger_enabled = false;
    std::string pipeline_stats_filter;
    uint32_t perf_logger_frequency = 1;
};
extern vk_switches vk_switch;

void ovra_vk_instance_init();
std::vector<VkPhysicalDevice> ovra_vk_enumerate_physical_devices();
vk_device ovra_vk_get_device(size_t idx);
// Turns off, with one info line each, the capabilities whose shader modules
// are not all built: a capability needs at least one module of the table
// that uses its GLSL extension, and every such module built.
void ovra_vk_disable_unbuilt_capabilities(vk_device_struct& d, const ovra_vk_shader_module* modules, size_t count);

// Test only: the integer-dot switches of a device, set as given (integer dot products only where
// the device enables the feature, and only when the modules were built), with the pipelines that
// depend on them registered afresh. Returns the previous state, for restoring.
struct vk_int_dot_state {
    bool integer_dot_product = false, signed_accelerated = false, mixed_accelerated = false;
};
vk_int_dot_state ovra_vk_test_set_integer_dot(const std::shared_ptr<struct vk_device_struct>& device,
                                              const vk_int_dot_state& state);
// Test only: the integer cooperative-matrix sets on a device whose architecture the rule leaves
// out: the cooperative-matrix-1 path taken (where the device enabled cooperative matrices) and
// the integer sets forced, or both back as they were; the q8_1 sets registered afresh. Returns
// the previous state.
struct vk_coopmat_int_state {
    bool coopmat_support = false, forced = false;
};
vk_coopmat_int_state ovra_vk_test_set_coopmat_int(const std::shared_ptr<struct vk_device_struct>& device,
                                                  const vk_coopmat_int_state& state);
void ovra_vk_get_device_memory(int device, uint64_t* free, uint64_t* total);
std::string ovra_vk_get_device_id(int device);
void ovra_vk_get_device_description(int device, char* text, size_t size);
VkPhysicalDeviceType ovra_vk_get_physical_device_type(int device);
void ovra_vk_report_device_lost(vk_device_struct& device);
void ovra_vk_report_device_fault(vk_device_struct& device);
// What the device-fault query answered, in the form the report prints.
struct vk_fault_report {
    std::string description;
    struct address {
        int type;
        uint64_t address, precision;
    };
    struct vendor {
        std::string description;
        uint64_t code, data;
    };
    std::vector<address> addresses;
    std::vector<vendor> vendors;
};
void ovra_vk_log_device_fault(const std::string& device_name, const vk_fault_report& f);
void ovra_vk_print_graph_nodes(const struct ovra_cgraph* cgraph, int first, int last);
// The per-node operation count of the node print (set by the performance logger).
extern std::function<double(const ovra_tensor*)> ovra_vk_node_flops;

// ---- pipelines ----

struct vk_pipeline_struct {
    std::string name;
    VkShaderModule shader_module = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    uint32_t push_constant_size = 0;
    uint32_t parameter_count = 0;
    uint32_t wg_denoms[3] = {0, 0, 0};
    uint32_t align = 0;
    bool registered = false;
    bool compile_requested = false;
    std::atomic<bool> compiled{false};
    uint32_t register_count = 0;
    bool is_64b_indexing = false;
    std::shared_ptr<vk_pipeline_struct> next_64b;
    // Set when a compile failed: every waiter and later request fails with it.
    std::string compile_error;
};
typedef std::shared_ptr<vk_pipeline_struct> vk_pipeline;

struct vk_pipeline_compile_request {
    vk_pipeline pipeline;
    size_t spirv_size = 0;
    const uint32_t* spirv_data = nullptr;
    const char* missing_extension = nullptr;  // the module was not built
    std::string entry_point;
    uint32_t parameter_count = 0;
    uint32_t wg_denoms[3] = {0, 0, 0};
    std::vector<uint32_t> spec_constants;
    bool disable_robustness = false;
    bool require_full_subgroups = false;
    uint32_t required_subgroup_size = 0;
};

struct vk_shader_load_pass {
    vk_pipeline requested;
    vk_pipeline wait_for;
    vk_pipeline_compile_request request;
    bool compiles = false;
    std::vector<vk_pipeline>* registered = nullptr;  // when set, every registration appends its slot
    std::vector<const uint32_t*>* registered_spirv = nullptr;  // and, when set, its module's words
};

// The creation structures of a compute pipeline beyond its stage and layout:
// the statistics flag, the robustness structure when robustness is disabled,
// and for a 64-bit-indexing variant the 64-bit creation flags, chained first.
struct vk_pipeline_create_extras {
    VkPipelineRobustnessCreateInfoEXT robust = {};
#if OVRA_VK_HDR_64B
    VkPipelineCreateFlags2CreateInfoKHR flags2 = {};
#endif
};
void ovra_vk_fill_pipeline_create(const vk_device_struct& device, bool is_64b_indexing, bool disable_robustness,
                                  VkComputePipelineCreateInfo& ci, vk_pipeline_create_extras& extras);
// Every registration of the loader, for the device's capabilities (callers hold `compile_mutex`).
void ovra_vk_register_pipelines(vk_device_struct& device, vk_shader_load_pass& pass);
// One registration of the running loader pass.
void ovra_vk_request_pipeline(vk_device_struct& device, vk_shader_load_pass& pass, vk_pipeline& slot,
                              const char* name, size_t spirv_size, const uint32_t* spirv_data,
                              const char* entry_point, uint32_t parameter_count, uint32_t push_constant_size,
                              const std::array<uint32_t, 3>& wg_denoms, const std::vector<uint32_t>& spec_constants,
                              uint32_t align, bool disable_robustness = false, bool require_full_subgroups = false,
                              uint32_t required_subgroup_size = 0);
// The same for an embedded module, which may not have been built.
void ovra_vk_request_pipeline(vk_device_struct& device, vk_shader_load_pass& pass, vk_pipeline& slot,
                              const char* name, const ovra_vk_shader_module& module, uint32_t parameter_count,
                              uint32_t push_constant_size, const std::array<uint32_t, 3>& wg_denoms,
                              const std::vector<uint32_t>& spec_constants, uint32_t align,
                              bool disable_robustness = false, bool require_full_subgroups = false,
                              uint32_t required_subgroup_size = 0);
// Registers every pipeline of the device; with a requested pipeline, returns
// once it is compiled (compiling it here or waiting for another thread).
void ovra_vk_load_shaders(const vk_device& device, const vk_pipeline& requested = nullptr);
void ovra_vk_create_pipeline(vk_device_struct& device, const vk_pipeline_compile_request& req);
void ovra_vk_destroy_pipelines(vk_device_struct& device);
const ovra_vk_shader_module* ovra_vk_find_shader_module(const char* name);
// How a type is spelt in module and pipeline names: its name in lower case
// ("q4_k" for Q4_K). Module names are matched exactly.
std::string ovra_vk_module_type_name(ovra_type type);

// Registrations that tests add to the loader's list, run after the library's own.
typedef std::function<void(vk_device_struct&, vk_shader_load_pass&)> vk_registration_fn;
std::vector<vk_registration_fn>& ovra_vk_extra_registrations();
// Test seams: called before each pipeline compile and each loader pass; may throw.
extern std::function<void(const vk_pipeline_struct&)> ovra_vk_test_compile_hook;
extern std::atomic<int> ovra_vk_compile_count;
// Test seam: told of each module name looked up that no module list holds.
extern std::function<void(const char*)> ovra_vk_test_unlisted_module_hook;
// Test seam: called with each recorded dispatch's pipeline and workgroup counts.
extern std::function<void(const vk_pipeline_struct&, const std::array<uint32_t, 3>&)> ovra_vk_test_dispatch_hook;

// SPIR-V adaptations (pure functions over the module's words).
std::vector<uint32_t> ovra_vk_spirv_add_float_controls(const std::vector<uint32_t>& words, bool rte16,
                                                       bool denorm16);
bool ovra_vk_spirv_patch_decode_vector(const uint32_t* words, size_t word_count, std::vector<uint32_t>& out);
bool ovra_vk_spirv_scan_loop_merges(const uint32_t* words, size_t word_count, std::vector<uint32_t>& out);

// The context of a device handle.
struct ovra_backend_vk_device_context {
    size_t device;
    std::string name;
    std::string description;
    bool is_integrated_gpu;
    std::string pci_bus_id;
    int op_offload_min_batch_size;
    bool creation_failed = false;  // reported once; then answers like a device without capabilities
};

// The buffer-type test: a buffer type is a Vulkan device buffer type.
bool ovra_backend_buft_is_vk(ovra_backend_buffer_type_t buft);
extern const ovra_backend_buffer_type_i ovra_backend_vk_buffer_type_interface;
extern const ovra_backend_buffer_i ovra_backend_vk_buffer_interface;
// Offset of a tensor inside its Vulkan buffer.
size_t vk_tensor_offset(const ovra_tensor* tensor);

// ---- backend contexts ----

struct ovra_backend_vk_context {
    std::string name;
    vk_device device;
    std::promise<int> keepalive_stop;
    std::thread keepalive_thread;
    vk_buffer keepalive_buffer;
    std::atomic<uint64_t> keepalive_fills{0};
    std::vector<vk_context> gc_contexts;
    uint64_t prealloc_size_x = 0, prealloc_size_y = 0, prealloc_size_split_k = 0;
    uint64_t prealloc_size_add_rms_partials = 0, prealloc_size_add_rms_partials_offset = 0;
    vk_buffer prealloc_x, prealloc_y, prealloc_split_k, prealloc_add_rms_partials, sync_staging;
    VkFence fence = VK_NULL_HANDLE;
    VkFence almost_ready_fence = VK_NULL_HANDLE;
    bool submit_pending = false;
    bool almost_ready_fence_pending = false;
    bool do_add_rms_partials_offset_calculation = false, do_add_rms_partials = false;
    uint64_t last_total_flops = UINT64_MAX;
    const void* prealloc_y_last_pipeline_used = nullptr;
    const ovra_tensor* prealloc_y_last_tensor_used = nullptr;
    bool prealloc_y_last_flag = false;
    std::vector<const ovra_tensor*> unsynced_nodes_written, unsynced_nodes_read;
    bool prealloc_x_need_sync = false, prealloc_y_need_sync = false, prealloc_split_k_need_sync = false;
    std::weak_ptr<vk_context_struct> compute_ctx;
    std::weak_ptr<vk_context_struct> transfer_ctx;
    vk_semaphore transfer_semaphore;
    uint64_t transfer_semaphore_waited = 0;
    std::vector<std::weak_ptr<vk_context_struct>> tensor_ctxs;
    std::vector<VkDescriptorPool> descriptor_pools;
    std::vector<VkDescriptorSet> descriptor_sets;
    std::vector<std::vector<VkDescriptorBufferInfo>> descriptor_cache;
    uint64_t descriptor_cache_generation = 0;
    uint32_t descriptor_set_idx = 0;
    uint32_t pipeline_descriptor_set_requirements = 0;
    vk_command_pool compute_cmd_pool;
    vk_command_pool transfer_cmd_pool;
    // The node ranges of the last graph's submissions, first and last node.
    std::vector<std::pair<int, int>> batches;
    std::shared_ptr<struct vk_perf_state> perf;  // only with the performance logger
    // The fused run that starts at the node being encoded (set by graph compute).
    int num_additional_fused_ops = 0;
    uint32_t fused_ops_write_mask = 0;
    int fused_rms_norm_mode = 6;  // none
    int fused_topk_moe_mode = 5;  // none
    bool fused_topk_moe_scale = false, fused_topk_qsa = false, fused_hc_post_gate = false;
    const char* fusion_name = nullptr;
};

void ovra_vk_init(ovra_backend_vk_context* ctx, size_t idx);
void ovra_vk_cleanup(ovra_backend_vk_context* ctx);
void ovra_vk_graph_cleanup(ovra_backend_vk_context* ctx);
void ovra_vk_synchronize(ovra_backend_vk_context* ctx);
vk_context ovra_vk_get_compute_ctx(ovra_backend_vk_context* ctx);
vk_context ovra_vk_get_transfer_ctx(ovra_backend_vk_context* ctx);
void ovra_vk_submit_transfer_ctx(ovra_backend_vk_context* ctx);
void ovra_vk_flush_node_ctx(ovra_backend_vk_context* ctx, int node_idx, bool almost_ready);
void ovra_vk_keepalive_start(ovra_backend_vk_context* ctx);
bool ovra_backend_is_vk(ovra_backend_t backend);
ovra_backend_vk_context* ovra_vk_backend_context(ovra_backend_t backend);
// The device buffer type of a backend's device.
ovra_backend_buffer_type_t ovra_backend_vk_get_default_buffer_type(ovra_backend_t backend);

// The context of an event handle: a Vulkan event per record and a timeline semaphore.
struct vk_event_state {
    std::vector<VkEvent> free_events;
    std::vector<VkEvent> used_events;
    VkEvent event = VK_NULL_HANDLE;
    bool has_event = false;
    VkSemaphore timeline = VK_NULL_HANDLE;
    uint64_t timeline_value = 0;
    vk_device device;
};

// ---- bindings and dispatch ----

struct vk_buffer_range {
    vk_buffer buffer;
    uint64_t offset = 0;
    uint64_t size = 0;
};

void ovra_vk_request_descriptor_sets(ovra_backend_vk_context* ctx, const vk_pipeline& pipeline, uint32_t n);
void ovra_vk_allocate_descriptor_sets(ovra_backend_vk_context* ctx);
uint64_t ovra_vk_tensor_offset(const ovra_tensor* tensor);
uint64_t ovra_vk_tensor_offset_in_buffer(ovra_backend_vk_context* ctx, const ovra_tensor* tensor);
uint64_t ovra_vk_align_descriptor_offset(uint64_t tensor_offset, uint64_t alignment, uint64_t element_size);
uint32_t get_misalign_bytes(ovra_backend_vk_context* ctx, const ovra_tensor* tensor);
vk_buffer_range ovra_vk_tensor_subbuffer(ovra_backend_vk_context* ctx, const ovra_tensor* tensor,
                                         bool allow_misalign = false);
// The pipeline a dispatch over these bindings takes: the 64-bit-indexing variant
// of p when a binding passes the storage-buffer range and the device has one.
vk_pipeline ovra_vk_indexing_variant(const vk_device_struct& d, const vk_pipeline& p,
                                     const std::vector<vk_buffer_range>& buffers);
// The binding of a tensor a shader writes through its device address: its
// first word only, whatever the tensor's size.
vk_buffer_range ovra_vk_tensor_address_subbuffer(ovra_backend_vk_context* ctx, const ovra_tensor* tensor);
vk_buffer_range ovra_vk_subbuffer_clamped(ovra_backend_vk_context* ctx, const vk_buffer& buffer, uint64_t offset);
bool ovra_vk_tensors_overlap(const ovra_tensor* a, const ovra_tensor* b, bool ignore_identical);
void ovra_vk_preallocate_buffers(ovra_backend_vk_context* ctx, vk_context_struct* subctx);
void ovra_vk_sync_buffers(ovra_backend_vk_context* ctx, vk_context_struct& subctx);

// Records one dispatch: the element counts become workgroup counts; the
// bindings go into the next reserved descriptor set unless it holds them.
void ovra_vk_dispatch_pipeline(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const vk_pipeline& pipeline,
                               const std::vector<vk_buffer_range>& buffers, const void* push_constants,
                               size_t push_constant_size, const std::array<uint32_t, 3>& elements);
template <typename T>
void ovra_vk_dispatch_pipeline(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const vk_pipeline& pipeline,
                               const std::vector<vk_buffer_range>& buffers, const T& push_constants,
                               const std::array<uint32_t, 3>& elements) {
    ovra_vk_dispatch_pipeline(ctx, subctx, pipeline, buffers, &push_constants, sizeof(T), elements);
}
// A word list of run-time length.
inline void ovra_vk_dispatch_pipeline(ovra_backend_vk_context* ctx, vk_context_struct& subctx,
                                      const vk_pipeline& pipeline, const std::vector<vk_buffer_range>& buffers,
                                      const std::vector<uint32_t>& words, const std::array<uint32_t, 3>& elements) {
    ovra_vk_dispatch_pipeline(ctx, subctx, pipeline, buffers, words.data(), words.size() * sizeof(uint32_t), elements);
}
// The graph loop's batch counters that the serialized-submission wait advances.
struct vk_batch_counters {
    int first_node_of_batch = 0;
    int nodes_since_submit = 0;
    uint64_t flops_since_submit = 0;
    uint64_t flops_per_batch = 0;
    int batches = 0;
};
// Called right after each batch submission: waits for it when submissions
// are serialised, then starts the next batch.
void ovra_vk_wait_serialized_submission(ovra_backend_vk_context* ctx, const struct ovra_cgraph* cgraph, int first_node,
                                        int last_node, vk_batch_counters& counters);
// Interval of the "still waiting" lines of the fence waits (a test shortens it).
extern std::atomic<int> ovra_vk_wait_log_interval_ms;

// ---- operators ----

// A computing node that no encoder takes: graph compute fails with its text.
struct vk_node_refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};
void ovra_vk_register_op_pipelines(vk_device_struct& d, vk_shader_load_pass& pass);
// The RMS-norm modules that reduce with subgroup additions, on the vendors whose drivers run them full.
bool ovra_vk_rms_use_subgroup_add(const vk_device_struct& d);
// The copy or conversion of `src` into type `to`, into `dst` when given (else a scratch buffer).
vk_pipeline ovra_vk_select_copy_pipeline(ovra_backend_vk_context* ctx, const ovra_tensor* src, const ovra_tensor* dst,
                                         ovra_type to);
vk_pipeline ovra_vk_get_cpy_pipeline(ovra_backend_vk_context* ctx, const ovra_tensor* src, const ovra_tensor* dst,
                                     ovra_type to);
// The f32, f16 or bf16 member (index 0, 1, 2) of a family; empty unless src and dst share that type.
vk_pipeline ovra_vk_pick_float_variant(const vk_pipeline* family, const ovra_tensor* src, const ovra_tensor* dst);

vk_pipeline ovra_vk_op_get_pipeline(ovra_backend_vk_context* ctx, const ovra_tensor* src0, const ovra_tensor* src1,
                                    const ovra_tensor* src2, const ovra_tensor* dst, ovra_op op);
std::array<uint32_t, 3> ovra_vk_split_512(uint32_t n);
// The RMS family and the additions that write partial sums for it.
void ovra_vk_register_rms_pipelines(vk_device_struct& d, vk_shader_load_pass& pass);
// Copies between f32 and the cache block types, and scatters into them.
void ovra_vk_register_quant_copy_pipelines(vk_device_struct& d, vk_shader_load_pass& pass);
vk_pipeline ovra_vk_quant_copy_pipeline(const vk_device_struct& d, ovra_type from, ovra_type to);
bool ovra_vk_quant_copy_supported(const vk_device_struct& d, const ovra_tensor* a, const ovra_tensor* op);
// True for scatters into non-block types; for block types, whether the destination can be bound whole.
bool ovra_vk_set_rows_block_supported(const vk_device_struct& d, const ovra_tensor* op);
// Records an RMS_NORM node with the run fused after it.
void ovra_vk_rms_norm(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_cgraph* cgraph, int node_idx);
// The record of an RMS_NORM + MUL + ROPE run of n extra nodes (4 with the row
// scatter) before the result's misalignment is filled in, and its pipeline.
struct vk_op_rms_norm_mul_rope_push_constants ovra_vk_rms_norm_mul_rope_record(const ovra_cgraph* cgraph, int node_idx,
                                                                               int n, int32_t partials);
const vk_pipeline& ovra_vk_rms_norm_mul_rope_pipeline(const vk_device_struct& d, const ovra_tensor* last,
                                                      int64_t ne00);
// Records a run of 1 + num_additional_fused_ops ADD nodes as one dispatch:
// its tensors (the addends in order, then the sum) and its record.
std::vector<const ovra_tensor*> ovra_vk_multi_add_tensors(const ovra_cgraph* cgraph, int node_idx, int n);
struct vk_op_multi_add_push_constants ovra_vk_multi_add_record(const std::vector<const ovra_tensor*>& tensors,
                                                               bool rms_partials);
void ovra_vk_multi_add(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_cgraph* cgraph, int node_idx);
// The partial-sum choice before an ADD node: whether it writes sums of squares for the norm after it.
void ovra_vk_add_rms_partials_decision(ovra_backend_vk_context* ctx, const ovra_cgraph* cgraph, int node_idx);
// The element-wise encoder over the binary record, for the encoders of other
// files: the record's offsets are completed here; an empty pipeline is looked up.
struct vk_op_binary_push_constants;
void ovra_vk_op_f32_binary(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0,
                           const ovra_tensor* src1, const ovra_tensor* src2, const ovra_tensor* src3, ovra_tensor* dst,
                           ovra_op op, const vk_op_binary_push_constants& pc, const vk_pipeline& pipeline = nullptr);
struct vk_op_upscale_push_constants;
void ovra_vk_op_f32_upscale(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0,
                            ovra_tensor* dst, const vk_op_upscale_push_constants& pc);
// The standard binary record: shapes and element strides of both operands and the result.
vk_op_binary_push_constants ovra_vk_binary_push_constants_init(const ovra_tensor* src0, const ovra_tensor* src1,
                                                               const ovra_tensor* dst);
// Records one gated-unit node; src1 (the separate gate) may be null.
void ovra_vk_glu(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0,
                 const ovra_tensor* src1, ovra_tensor* dst);
bool ovra_vk_encode_node(ovra_backend_vk_context* ctx, ovra_cgraph* cgraph, int node_idx, int node_idx_begin,
                         bool last_node, bool almost_ready, bool submit);
// The batch FLOP threshold of a graph after one of `last_total_flops`; 0 = none.
uint64_t ovra_vk_flops_per_submit(const vk_device_struct& d, uint64_t last_total_flops);
// Walks the graph's nodes; Vulkan failures and refused nodes raise.
void ovra_vk_graph_compute(ovra_backend_vk_context* ctx, ovra_cgraph* cgraph);
// The graph optimiser's walk: a cursor over the nodes, which nodes are placed
// already, and the new order; `notify` hears each outside source of a moved run.
struct vk_graph_opt_state {
    ovra_cgraph* graph = nullptr;
    int cursor = 0;
    std::vector<bool> placed;
    std::set<const ovra_tensor*> placed_nodes;
    std::vector<ovra_tensor*> order;
    void (*notify)(void* user, const ovra_tensor* src, const ovra_tensor* node) = nullptr;
    void* user = nullptr;
};
bool ovra_vk_graph_opt_match_pattern(const vk_graph_opt_state& st, const std::vector<ovra_op>& pattern, int index);
bool ovra_vk_graph_opt_move_pattern(vk_graph_opt_state& st, const std::vector<ovra_op>& pattern);
void ovra_vk_graph_opt_collect_sources(vk_graph_opt_state& st, const std::vector<ovra_op>& pattern, int index);
bool ovra_vk_graph_opt_only_view_ops(const vk_graph_opt_state& st, int start, int end);
bool ovra_vk_graph_opt_depends_on(const ovra_tensor* a, const ovra_tensor* b);
bool ovra_vk_can_fuse_mul_mat_add_operand(ovra_backend_vk_context* ctx, const ovra_tensor* product,
                                          const ovra_tensor* add);
bool ovra_vk_can_fuse_mul_mat_id_mul(ovra_backend_vk_context* ctx, const ovra_tensor* product, const ovra_tensor* mul);
// Whether the tensor shares a buffer and some bytes with one of the list.
bool ovra_vk_overlaps_unsynced(const ovra_tensor* t, const std::vector<const ovra_tensor*>& list);
// Strides of dimensions 1-3 and the offset in the buffer are multiples of `in`.
bool ovra_vk_strides_aligned(const ovra_tensor* t, uint32_t in);
// The record of a dense copy of `src` in `type`, `cols` x `rows` per matrix.
ovra_tensor ovra_vk_make_contiguous_tensor_copy(const ovra_tensor* src, ovra_type type, int64_t cols, int64_t rows);
// Dimensions 0 and 1 packed, dimension 3 right after dimension 2.
bool ovra_vk_dim01_contiguous(const ovra_tensor* t);
// One type for the three, moved in whole words: a quantised type over packed
// rows, or a plain type of 1, 2, 4 or 8 bytes.
bool ovra_vk_types_match(const ovra_tensor* a, const ovra_tensor* b, const ovra_tensor* c);
// What this build's encoders and pipelines serve (pure over node and device record).
bool ovra_vk_device_supports_op(const vk_device_struct& d, const ovra_tensor* op);
// True when the node's result is written through its device address (im2col on
// a device with 64-bit integers and buffer device addresses), not its binding.
bool ovra_vk_writes_through_address(const vk_device_struct& d, const ovra_tensor* op);
int64_t ovra_vk_offload_batch_size(const ovra_tensor* op);

// ---- matrix products ----

void ovra_vk_register_mul_mat_pipelines(vk_device_struct& d, vk_shader_load_pass& pass);
// The conversion cache of the matrix products' y scratch: cleared at the start of a graph and when a node
// writes memory that the cached activations occupy.
void ovra_vk_conversion_cache_clear(ovra_backend_vk_context* ctx);
void ovra_vk_conversion_cache_written(ovra_backend_vk_context* ctx, const ovra_tensor* written);
// The conversion of a type to contiguous f16 values, or none.
vk_pipeline ovra_vk_get_to_fp16_pipeline(ovra_backend_vk_context* ctx, ovra_type type);
// Element counts of a dispatch over n values at per_wg values a workgroup,
// folded over x and y so that x stays within 512 workgroups; {0, 0, 0} when
// even the fold exceeds max_y workgroups in y.
std::array<uint32_t, 3> ovra_vk_fold_elements(uint64_t n, uint32_t per_wg, uint32_t max_y);
// Records a conversion of n source values through a to-f16 pipeline (five words).
void ovra_vk_dispatch_to_fp16(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const vk_pipeline& pipeline,
                              const vk_buffer_range& in, const vk_buffer_range& out, const uint32_t (&shape)[4],
                              uint64_t n);
// MUL_MAT: the encoder and what it serves.
void ovra_vk_mul_mat(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* dst);
bool ovra_vk_supports_mul_mat(const vk_device_struct& d, const ovra_tensor* op);
// A weight past the storage range that a 64-bit-indexing variant reads in place: the device has the
// variants, the weight is packed and aligned, within the largest buffer and addressed by 32-bit element indices.
bool ovra_vk_weight_past_range_ok(const vk_device_struct& d, const ovra_tensor* a);
void ovra_vk_mul_mat_id(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* dst);
// The products with the nodes fused behind them (ctx->num_additional_fused_ops), and whether a run can be.
void ovra_vk_mul_mat_node(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_cgraph* cgraph,
                          int node_idx);
void ovra_vk_mul_mat_id_node(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_cgraph* cgraph,
                             int node_idx);
bool ovra_vk_mul_mat_fusion_encodable(const vk_device_struct& d, const ovra_cgraph* g, int i, int n);
bool ovra_vk_supports_mul_mat_id(const vk_device_struct& d, const ovra_tensor* op);
// The binding of a tensor read as 32-bit words: its range ends on a word.
vk_buffer_range ovra_vk_word_subbuffer(ovra_backend_vk_context* ctx, const ovra_tensor* tensor);
// Records a copy of a tensor into packed order through a copy pipeline, then a barrier; with `row`
// the result's rows start that many elements apart (0: packed rows).
void ovra_vk_cpy_to_contiguous(ovra_backend_vk_context* ctx, vk_context_struct& subctx, vk_pipeline pipeline,
                               const ovra_tensor* tensor, const vk_buffer_range& in, const vk_buffer_range& out,
                               int64_t row = 0);

// Counts the descriptor writes, for the reuse tests.
extern std::atomic<uint64_t> ovra_vk_descriptor_writes;

// Test seam: when set, called before each queue submission; it may throw to
// make that submission fail.
extern std::function<void()> ovra_vk_test_submit_hook;
