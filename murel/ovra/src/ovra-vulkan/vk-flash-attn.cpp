// Flash attention on the Vulkan backend: the choice of shader family and tile
// shape, the encoder's plan for one node, its dispatches, and the
// registration of the attention pipelines.
#include "ovra-vulkan-impl.h"
#include "ovra-vulkan-push-constants.h"
#include "vk-flash-attn.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

// Decides how one flash attention node runs on a Vulkan device and records its dispatches. A
// tuning is chosen from the device, head sizes and row count. The plan turns it into a pipeline
// key, push constants, scratch sizes and dispatch sizes, and the encoder then looks up the
// pipeline, grows the scratch buffers, binds and dispatches with barriers in between. The support
// test builds the same plan, so a node is accepted on the decisions it will later be encoded with.
// Registration walks the pipeline maps that the encoder fills with empty slots, and derives shader
// modules and specialization constants from the same keys. The shared memory estimates, module
// choice and tile choice are used on both sides and have to stay in agreement.
std::function<void(vk_fa_tuning_params&)> ovra_vk_fa_test_tuning_hook;
// Receives the pipeline name just before each dispatch recorded here, including the dequantising
// and Q copy passes that do not go through fa_dispatch.
std::function<void(const std::string&)> ovra_vk_fa_dispatch_hook;
// Read while the pipelines are registered, not while a node is encoded; the outcome is kept in
// d.fa_sparse_compact_use_subgroup.
bool ovra_vk_fa_test_plain_compaction = false;
// Lifts the vendor condition of the K/V relayout and nothing else: the row count, type, stride and
// packing conditions in the plan still apply.
bool ovra_vk_fa_test_relayout = false;
// Asked before the embedded modules. A null result falls through to the normal lookup, so a hook
// can replace single modules.
std::function<const ovra_vk_shader_module*(const std::string&)> ovra_vk_fa_test_module_hook;

// b must be nonzero, and a + b - 1 must stay below 2^32. For example, 513 over 512 gives 2.
static uint32_t ceil_div(uint32_t a, uint32_t b) { return (a + b - 1) / b; }
// Isolates the lowest set bit by two's complement: 24 gives 8, and 0 gives 0.
static uint32_t lowest_bit(uint32_t x) { return x & (~x + 1); }

// K decides whether the integer-dot form applies; V may have any type but IQ4_NL. The shared
// memory counts and the module choice both ask this function, so a type added here also changes
// the byte counts and needs to be covered by the int_dot modules.
bool ovra_vk_int_dot_enabled_for_type(const vk_device_struct& d, ovra_type k_type, ovra_type v_type) {
    if (!d.integer_dot_product || !d.int_dot_signed_accelerated || !d.subgroup_clustered) return false;
    if (v_type == OVRA_TYPE_IQ4_NL) return false;
    switch (k_type) {
        case OVRA_TYPE_Q4_0:
        case OVRA_TYPE_Q4_1:
        case OVRA_TYPE_Q5_0:
        case OVRA_TYPE_Q5_1:
        case OVRA_TYPE_Q8_0: return true;
        default: return false;
    }
}

// Spreads a count over x, then y, then z, with at most 512 in x and y. The product may pass the
// count: 513 gives {512, 2, 1}, and 262145 gives {512, 512, 2}, so a shader dispatched this way
// has to bound its own index.
std::array<uint32_t, 3> ovra_vk_fa_workgroup_split(uint32_t count) {
    if (count <= 512) return {count, 1, 1};
    if (count <= 262144) return {512, ceil_div(count, 512), 1};
    return {512, 512, ceil_div(count, 262144)};
}

// Packed here means that dimension 2 varies fastest after the row: nb[2] is one row, and nb[1]
// spans the rows of all heads at one KV position. That is the order in which the prepass reads its
// source. nb[3] is ignored when there is a single entry in dimension 3.
bool ovra_vk_tensor_is_packed(const ovra_tensor* t) {
    return t->nb[0] == ovra_type_size(t->type) && t->nb[2] == ovra_row_size(t->type, t->ne[0]) &&
           t->nb[1] == t->nb[2] * (size_t)t->ne[2] && (t->ne[3] == 1 || t->nb[3] == t->nb[1] * (size_t)t->ne[1]);
}

// ---- tuning ----

static bool fa_module_built(const std::string& name);

// The pipeline state of a tuning, as far as the shaders' shared memory and
// matrix tiles depend on it.
static vk_fa_pipeline_state fa_tuning_state(const vk_fa_tuning_params& t, uint32_t HSK, uint32_t HSV, bool f32acc,
                                            ovra_type k_type, ovra_type v_type) {
    // aligned is left at the struct's default. The checks that take this state do not depend on
    // it: the module choice puts it in the pipeline's name but not in the module's.
    vk_fa_pipeline_state s;
    s.HSK = HSK, s.HSV = HSV, s.Br = t.block_rows, s.Bc = t.block_cols, s.D_split = t.d_split;
    s.row_split = t.row_split, s.shmem_staging = t.shmem_staging, s.path = t.path;
    // A subgroup size of 0 stands for no required size; registration then requests the pipeline
    // without subgroup control.
    s.workgroup_size = t.workgroup_size, s.subgroup_size = t.disable_subgroups ? 0 : t.subgroup_size;
    s.f32acc = f32acc, s.limit_occupancy_shmem = t.limit_occupancy_shmem, s.k_type = k_type, s.v_type = v_type;
    // Just the flags that come from the tuning. Mask, softcap and sparse bits depend on the node
    // and are added by the plan, so this state serves for feasibility checks and not as a pipeline
    // key.
    s.flags = (t.flip ? FA_FLAG_FLIP : 0u) | (t.flip_direct ? FA_FLAG_FLIP_DIRECT : 0u) |
              (t.q_in_regs ? FA_FLAG_Q_IN_REGS : 0u);
    return s;
}

// Byte count of the scalar shader's shared arrays. Elements take 2 bytes with fp16, but 4 for
// brain floats, which run on the f32 module. With fp16, F16 caches, Br 4, Bc 32, HSK 64, no
// staging and no occupancy reserve: 512 + 512 + 128 + 48 + 2 + 4 = 1206 bytes.
uint64_t ovra_vk_fa_scalar_shmem_bytes(const vk_device_struct& d, const vk_fa_pipeline_state& s) {
    const uint64_t es = d.fp16 && s.k_type != OVRA_TYPE_BF16 ? 2 : 4;
    const uint64_t Br = s.Br, Bc = s.Bc, HSK = s.HSK;
    uint64_t bytes = Br * HSK * es + Br * Bc * 4 + Bc * 4 + Br * 12 + (s.shmem_staging ? Bc * HSK * es : 0) + es +
                     4 * ((uint64_t)s.limit_occupancy_shmem + 1);
    // The integer-dot form also keeps Q's codes, scales and sums.
    if (ovra_vk_int_dot_enabled_for_type(d, s.k_type, s.v_type)) bytes += Br * HSK + Br * (HSK / 32) * 8;
    return bytes;
}

// The scalar shader of the tuning fits the device's shared memory.
static bool scalar_runs(const vk_device_struct& d, const vk_fa_tuning_params& t, uint32_t HSK, uint32_t HSV,
                        ovra_type k_type, ovra_type v_type) {
    // f32acc is passed as false because the byte count does not read it.
    return ovra_vk_fa_scalar_shmem_bytes(d, fa_tuning_state(t, HSK, HSV, false, k_type, v_type)) <=
           d.properties.limits.maxComputeSharedMemorySize;
}

// Final check of a planned state. Unlike the test inside the tuning selection, it also asks for a
// staged K/V width, which can be 0 even when the module exists and a tile divides the block.
bool ovra_vk_fa_coopmat1_runs(const vk_device_struct& d, const vk_fa_pipeline_state& s) {
    const vk_fa_module_choice c = ovra_vk_fa_pipeline_module(d, s, d.mixed_float_dot);
    return !c.skip && fa_module_built(c.module) && ovra_vk_fa_coopmat1_tile(d, s)[0] != 0 &&
           ovra_vk_fa_coopmat1_kv_cols(d, s) != 0;
}

static uint32_t d_split_of(uint32_t HSK, uint32_t HSV, uint32_t subgroup) {
    // Takes the largest power of two that divides both HSK / 4 and HSV / 4, capped at 8 and at the
    // subgroup size. Heads of 64 and 48 give 112 / 4 = 28, whose lowest bit is 4. The outer max
    // covers head sizes below 4, where the lowest bit is 0.
    const uint32_t low = lowest_bit((HSK | HSV) / 4);
    return std::max<uint32_t>(1, std::min(low, std::min<uint32_t>(subgroup, 8)));
}

// A budget estimate that steers the tuning, separate from the array count in
// ovra_vk_fa_scalar_shmem_bytes; the tuning consults both. It depends on the workgroup size, so
// that must be set first. With fp16, F16 caches, Br 4, Bc 32, HSK 64, workgroup 128 and no
// staging: 4 * 136 + 2 * (160 + 512) + 4 * (2 + 12 + 128) = 2456 bytes.
bool ovra_vk_fa_scalar_shmem_fits(const vk_device_struct& d, const vk_fa_tuning_params& t, uint32_t HSK,
                                  uint32_t HSV, ovra_type k_type, ovra_type v_type) {
    const uint64_t es = d.fp16 && k_type != OVRA_TYPE_BF16 ? 2 : 4;
    const uint64_t Br = t.block_rows, Bc = t.block_cols, wg = t.workgroup_size;
    uint64_t A, B, C;
    if (ovra_vk_int_dot_enabled_for_type(d, k_type, v_type)) {
        A = (2 * es + 32) * (HSK / 32);
        B = t.shmem_staging ? (2 * es + 36) * (HSK / 32) * Bc : 2 * es + 36;
        C = t.shmem_staging ? (HSV / 4 + 1) * es * Bc : es;
    } else {
        A = ((HSK & ~3u) + 4) * es;
        B = 0;
        C = t.shmem_staging ? (std::max(HSK, HSV) / 4 + 1) * es * Bc : es;
    }
    const uint64_t total = Br * A + es * ((Br + 1) * Bc + 4 * wg) + B +
                           4 * (C + 4 * (std::max<uint64_t>(t.limit_occupancy_shmem, 1) + es) + wg);
    return total <= d.properties.limits.maxComputeSharedMemorySize;
}

// The budget for the matrix path, with separate formulas for the plain and the flipped form. Head
// sizes are first rounded up to 16, as 40 becomes 48. Passing it is not enough to run: the module
// and a listed matrix tile are checked by the callers.
bool ovra_vk_fa_coopmat1_shmem_fits(const vk_device_struct& d, const vk_fa_tuning_params& t, uint32_t HSK,
                                    uint32_t HSV, bool f32acc, ovra_type k_type) {
    const uint64_t Br = t.block_rows, Bc = t.block_cols, wg = t.workgroup_size, rs = t.row_split;
    const uint64_t hk = (HSK + 15) / 16 * 16, hv = (HSV + 15) / 16 * 16, D = std::max(hk, hv);
    const uint64_t acc = f32acc ? 4 : 2;
    const bool bf16 = k_type == OVRA_TYPE_BF16;
    uint64_t total;
    if (!t.flip) {
        // Keeping Q in registers swaps the (hk / 4 + 2) * Br term for a single unit, but puts a
        // floor of 18 * Br under S. The R term drops out for blocks of more than 16 rows.
        const uint64_t e = HSK <= 128 ? 8 : 0;
        const uint64_t S = std::max<uint64_t>(Bc * (Br / 4 + 2), t.q_in_regs ? 18 * Br : 0);
        const uint64_t Q = t.q_in_regs ? 1 : (hk / 4 + 2) * Br;
        const uint64_t dd = t.shmem_staging ? D : 16;
        const uint64_t KVs = Bc * std::max<uint64_t>(dd / 4 + 2, 4 * (Bc / 16));
        const uint64_t R = Br <= 16 ? 4 * rs * (bf16 ? 16 : 8) * Br : 0;
        total = 4 * (Bc / 16) + acc * (Bc * (Br + e) + Br) + 8 * (S + 2 * t.limit_occupancy_shmem + Q + 4 + KVs) + R;
    } else {
        const uint64_t vt = (hv * Bc / 8 + wg - 1) / wg;
        const uint64_t per = hv / 8;
        // The V term counts only when the workgroup divides the V tile exactly. With hv 256, Bc 32
        // and workgroup 128, vt is 8 and per is 32; 128 / 32 * 8 equals Bc, so VT = 10 * 256 =
        // 2560. With hv 64, vt is 2, which is not a multiple of 4, and VT is 0. Testing per before
        // the modulo avoids a division by zero.
        const uint64_t VT = (vt % 4 == 0 && per != 0 && wg % per == 0 && (wg / per) * vt == Bc) ? (Bc / 4 + 2) * hv : 0;
        const uint64_t KB = t.flip_direct ? 16 : 16 * std::max((D / 4 + 2) * Bc, VT);
        total = 64 * rs * acc * ((f32acc ? 1 : 2) + Bc / 4) + (bf16 ? 128 * rs * (Bc / 4 + 2) : 0) + KB;
    }
    return total <= d.properties.limits.maxComputeSharedMemorySize;
}

// Builds the tuning in dependency order: subgroup size, row split, workgroup size, tile, then
// staging. The shared memory tests come after, since they read all of these. If even the smallest
// tile does not fit, the tuning is still returned, and ovra_vk_fa_supports refuses the node.
vk_fa_tuning_params ovra_vk_fa_scalar_tuning(const vk_device_struct& d, uint32_t HSK, uint32_t HSV, uint32_t rows,
                                             uint32_t KV, ovra_type k_type, ovra_type v_type, bool f32acc) {
    OVRA_UNUSED(f32acc);
    vk_fa_tuning_params t;
    t.path = FA_SCALAR;
    const bool intel = d.vendor_id == 0x8086, amd = d.vendor_id == 0x1002, nvidia = d.vendor_id == 0x10DE;
    const bool amd_wave32ish = amd && d.architecture != AMD_WAVE64;
    uint32_t sg = d.subgroup_size;
    if (intel) {
        // On Intel, 32 serves to size the workgroup and the head split, while disable_subgroups
        // keeps it from being demanded of the pipeline.
        sg = 32;
        t.disable_subgroups = true;
    } else if (amd_wave32ish && d.subgroup_size_control && d.subgroup_min_size <= 32 && rows < 4) {
        sg = 32;
    }
    t.subgroup_size = sg;
    uint32_t T = 64;
    if (amd_wave32ish && !d.uma) T = rows <= 8 ? 64 : 128;
    // Splitting rows needs at least 4 of them and a head above the threshold. On a discrete AMD
    // device outside AMD_WAVE64, 16 rows with HSK 128 stay unsplit, while HSK 160 splits by 4.
    t.row_split = rows >= 4 && HSK > T ? 4 : 1;
    if (sg <= 32) {
        t.workgroup_size = 4 * sg;
    } else if (rows < 4) {
        t.workgroup_size = 2 * sg;
    } else {
        // A row split of 4 already implies HSK above 64, so that case takes 4 * sg. Unsplit, a
        // subgroup of 64 gives 128 invocations for HSK 64 and 256 for HSK 128.
        t.workgroup_size = HSK >= (t.row_split == 1 ? 128u : 64u) ? 4 * sg : 2 * sg;
    }
    // Head sizes are multiples of 8 by the support test, so this bit means that at least one of
    // them is not a multiple of 16, as with 40 or 72.
    const bool bit8 = ((HSK | HSV) & 8) != 0;
    const bool small = bit8 || KV < 1024 || intel;
    if (rows == 1) {
        t.block_rows = 1;
        t.block_cols = 64;
    } else {
        if (t.row_split == 1) {
            t.block_rows = rows == 2 ? 2 : rows <= 4 ? 4 : (small ? 4 : 8);
        } else {
            // Each choice is a multiple of the row split of 4, which the shrinking below
            // preserves.
            t.block_rows = rows <= 4 ? 4 : rows <= 8 ? 8 : (small ? 8 : 16);
        }
        t.block_cols = bit8 ? 64 : 32;
    }
    t.d_split = d_split_of(HSK, HSV, sg);
    t.shmem_staging = nvidia && HSK < 256 && HSV < 256;
    // Halved once at most, and just for the larger tiles; staging is given up next if the budget
    // is still passed.
    if (!small && t.block_rows > 1 && !ovra_vk_fa_scalar_shmem_fits(d, t, HSK, HSV, k_type, v_type)) {
        t.block_rows /= 2;
    }
    if (t.shmem_staging && !ovra_vk_fa_scalar_shmem_fits(d, t, HSK, HSV, k_type, v_type)) t.shmem_staging = false;
    // The shader keeps its scores in f32: where that passes the device, staging goes, then rows.
    while (!scalar_runs(d, t, HSK, HSV, k_type, v_type) &&
           (t.shmem_staging || t.block_rows / 2 >= std::max<uint32_t>(t.row_split, 1))) {
        // Each turn either clears staging or halves the rows, so the loop ends. Rows stop at the
        // row split: with a split of 4, 8 becomes 4, and the next half of 2 is refused. Unsplit,
        // the rows can go down to 1.
        if (t.shmem_staging) {
            t.shmem_staging = false;
        } else {
            t.block_rows /= 2;
        }
    }
    if (d.vendor_id == 0x5143 && (HSK > 128 || HSV > 128)) t.block_rows = std::min<uint32_t>(t.block_rows, 8);
    // Applies to AMD devices whose limit is exactly 64 KiB. The value is a count of 4-byte words:
    // 896 adds 4 * 897 = 3588 bytes to the shader's shared memory, and 1664 adds 6660.
    if (amd && d.properties.limits.maxComputeSharedMemorySize == 65536) {
        if (d.architecture == AMD_WAVE64) {
            if (rows <= 8 && HSK >= 256) t.limit_occupancy_shmem = rows < 4 ? 896 : 1664;
        } else if (rows >= 64 && HSK <= 128) {
            t.limit_occupancy_shmem = HSK <= 64 ? 1664 : 1920;
        }
    }
    return t;
}

// Environment switches for the flipped matrix form. forced records that the variable is set,
// whatever its value; force_value is compared with the two known words later.
struct fa_flip_switches {
    bool disabled = false;
    bool forced = false;
    std::string force_value;
};

static const fa_flip_switches& flip_switches() {
    // The environment is read once, on the first call, and the function-local static makes that
    // initialization thread-safe. Changing the variables later in the process has no effect.
    static const fa_flip_switches s = [] {
        fa_flip_switches r;
        r.disabled = getenv("OVRA_VK_DISABLE_FA_FLIP") != nullptr;
        const char* f = getenv("OVRA_VK_FORCE_FA_FLIP");
        r.forced = f != nullptr;
        if (f) r.force_value = f;
        return r;
    }();
    return s;
}

// States a preference for the matrix path and does not prove that it runs;
// ovra_vk_fa_select_tuning checks the result and may call again with allow_flip false. The plain
// form is filled in first, and the flipped form then overwrites the fields that differ.
vk_fa_tuning_params ovra_vk_fa_choose_flip(const vk_device_struct& d, uint32_t HSK, uint32_t HSV, uint32_t rows,
                                           uint32_t KV, ovra_type k_type, ovra_type v_type, bool f32acc,
                                           uint32_t gqa_ratio, bool allow_flip) {
    OVRA_UNUSED(KV);
    vk_fa_tuning_params result;
    const bool amd = d.vendor_id == 0x1002, nvidia = d.vendor_id == 0x10DE;
    const bool wave32_new = d.architecture == AMD_WAVE32_DOT || d.architecture == AMD_WAVE32_FP8;
    result.path = FA_COOPMAT1;
    result.block_cols = 64;
    result.row_split = 4;
    result.subgroup_size = d.subgroup_size;
    result.workgroup_size = 4 * d.subgroup_size;
    result.d_split = d_split_of(HSK, HSV, d.subgroup_size);
    result.shmem_staging = nvidia && HSK < 256 && HSV < 256;
    // 32 rows are tried on unified-memory devices of the two newer classes and drop back to 16
    // when over budget. q_in_regs looks at the final row count, so it has to come after that step.
    result.block_rows = d.uma && wave32_new && rows >= 64 ? 32 : 16;
    if (result.block_rows == 32 && !ovra_vk_fa_coopmat1_shmem_fits(d, result, HSK, HSV, f32acc, k_type)) {
        result.block_rows = 16;
    }
    result.q_in_regs = result.block_rows == 16 && amd && rows >= 64 && d.driver_id != 1;

    const fa_flip_switches& sw = flip_switches();
    // Forcing lifts the vendor condition alone. Row count, subgroup size, head sizes and matching
    // float types must still hold, and the disable switch wins over the force switch.
    const bool vendor_allows = sw.forced || nvidia || (amd && wave32_new && d.driver_id != 1);
    const bool sg_ok = d.subgroup_size == 32 || d.subgroup_size == 64;
    const bool heads_ok = HSK % 16 == 0 && HSV % 16 == 0 && HSK <= 256 && HSV <= 256;
    const bool types_ok = k_type == v_type && (k_type == OVRA_TYPE_F16 || k_type == OVRA_TYPE_BF16);
    if (allow_flip && !sw.disabled && vendor_allows && rows >= 64 && sg_ok && heads_ok && types_ok) {
        result.flip = true;
        // Reading K and V in place is the default for discrete devices from other vendors than
        // NVIDIA when several Q heads share a K head. The words kvsep and direct override that
        // choice; another value of the variable leaves it as computed.
        result.flip_direct = !d.uma && gqa_ratio > 1 && !nvidia;
        if (sw.force_value == "kvsep") result.flip_direct = false;
        if (sw.force_value == "direct") result.flip_direct = true;
        result.block_rows = 64;
        result.block_cols = d.uma && (HSK >= 256 || HSV >= 256) ? 16 : 32;
        result.q_in_regs = false;
        result.shmem_staging = false;
    }
    // Placed after the flip because flipping clears q_in_regs; earlier, the reserve would also be
    // set for flipped tunings.
    if (d.architecture == AMD_WAVE32_FP8 && result.q_in_regs && HSK > 256) result.limit_occupancy_shmem = 896;
    OVRA_ASSERT(result.flip || result.block_rows <= 2 * coopmat_block_rows);
    return result;
}

// The rows decide the tile. Below 32 rows it is 32 x 32. With 64 rows and F16 heads of 128 it is
// 64 x 64 in a workgroup of 128; a quantised K or V, or a head of 256 or more, brings the columns
// down to 32.
vk_fa_tuning_params ovra_vk_fa_coopmat2_tuning(const vk_device_struct& d, uint32_t HSK, uint32_t HSV, uint32_t rows,
                                               ovra_type k_type, ovra_type v_type) {
    vk_fa_tuning_params t;
    t.path = FA_COOPMAT2;
    t.subgroup_size = d.subgroup_size;
    if (rows < 32) {
        t.block_rows = 32;
        t.block_cols = 32;
        t.workgroup_size = HSK % 32 == 0 && HSV % 32 == 0 ? 256 : 128;
    } else {
        t.workgroup_size = 128;
        t.block_rows = HSK >= 512 || HSV >= 512 ? 32 : 64;
        const bool quant = ovra_is_quantized(k_type) || ovra_is_quantized(v_type);
        t.block_cols = !quant && HSK < 256 && HSV < 256 ? 64 : 32;
    }
    return t;
}

// Prefers cooperative matrix 2, then 1, then scalar. One row goes to the scalar path whatever the
// device offers. Brain floats can move a cooperative matrix 2 device to the other two when it
// lacks that type.
vk_fa_tuning_params ovra_vk_fa_select_tuning(const vk_device_struct& d, uint32_t HSK, uint32_t HSV, uint32_t rows,
                                             uint32_t KV, ovra_type k_type, ovra_type v_type, bool f32acc,
                                             uint32_t gqa_ratio, bool allow_flip) {
    bool flip = allow_flip;
    // Has a side effect: when the flipped form fails but is retried plain, it clears flip. The
    // final call to ovra_vk_fa_choose_flip passes that variable, so the tuning returned is the one
    // that was checked here.
    auto coopmat1_candidate = [&]() {
        if (k_type == OVRA_TYPE_BF16 && !d.coopmat_bf16_support) return false;
        if (d.architecture == NVIDIA_COOPMAT) return false;
        // The accumulator decides which 16 x 16 x 16 shape the device has to list. It is tested at
        // the end together with the fit, and both must hold.
        const bool acc = f32acc ? d.coopmat_f16_acc_f32_16 : d.coopmat_f16_acc_f16_16;
        vk_fa_tuning_params t = ovra_vk_fa_choose_flip(d, HSK, HSV, rows, KV, k_type, v_type, f32acc, gqa_ratio, flip);
        // The budget decides; a variant the device cannot run at all (its module
        // not built, no listed tile that divides its tiles) falls back like one over it.
        auto fits_and_runs = [&](const vk_fa_tuning_params& x) {
            if (!ovra_vk_fa_coopmat1_shmem_fits(d, x, HSK, HSV, f32acc, k_type)) return false;
            const vk_fa_pipeline_state s = fa_tuning_state(x, HSK, HSV, f32acc, k_type, v_type);
            const vk_fa_module_choice c = ovra_vk_fa_pipeline_module(d, s, d.mixed_float_dot);
            return !c.skip && fa_module_built(c.module) && ovra_vk_fa_coopmat1_tile(d, s)[0] != 0;
        };
        bool fits = fits_and_runs(t);
        if (!fits && t.flip) {
            flip = false;
            t = ovra_vk_fa_choose_flip(d, HSK, HSV, rows, KV, k_type, v_type, f32acc, gqa_ratio, false);
            fits = fits_and_runs(t);
        }
        return acc && fits;
    };
    FaCodePath path = FA_SCALAR;
    if (d.coopmat2) {
        if (k_type == OVRA_TYPE_BF16 && !d.coopmat2_bf16) {
            path = coopmat1_candidate() ? FA_COOPMAT1 : FA_SCALAR;
        } else {
            path = FA_COOPMAT2;
        }
    } else if (d.coopmat_full_subgroups) {
        path = coopmat1_candidate() ? FA_COOPMAT1 : FA_SCALAR;
    }
    if (rows == 1) path = FA_SCALAR;
    switch (path) {
        case FA_SCALAR: return ovra_vk_fa_scalar_tuning(d, HSK, HSV, rows, KV, k_type, v_type, f32acc);
        case FA_COOPMAT1:
            return ovra_vk_fa_choose_flip(d, HSK, HSV, rows, KV, k_type, v_type, f32acc, gqa_ratio, flip);
        case FA_COOPMAT2: return ovra_vk_fa_coopmat2_tuning(d, HSK, HSV, rows, k_type, v_type);
    }
    // Reached only if the enum gains a path without a case above.
    throw std::runtime_error("unsupported FaCodePath");
}

// The position in this list is the constant's id in the shader, so entries must not be reordered
// on one side alone. There are 16, ids 0 to 15; registration appends four more for cooperative
// matrix 1. The sixth is inverted: 1 means not aligned.
std::vector<uint32_t> ovra_vk_fa_spec_constants(const vk_fa_pipeline_state& s) {
    auto block_bytes = [](ovra_type t) {
        // F32 is reported as 16 bytes because its rows are addressed four elements at a time,
        // matching the strides that the plan divides by 4.
        return t == OVRA_TYPE_F32 ? 16u : (uint32_t)ovra_type_size(t);
    };
    return {s.workgroup_size,
            s.Br,
            s.Bc,
            s.HSK,
            s.HSV,
            s.aligned ? 0u : 1u,
            s.D_split,
            s.row_split,
            s.subgroup_size,
            s.shmem_staging ? 1u : 0u,
            s.flags,
            s.limit_occupancy_shmem,
            (uint32_t)s.k_type,
            (uint32_t)s.v_type,
            block_bytes(s.k_type),
            block_bytes(s.v_type)};
}

// ---- the plan ----

static bool sparse_disabled() {
    // Read once for the process, like the flip switches.
    static const bool off = getenv("OVRA_VK_FA_SPARSE_DISABLE") != nullptr;
    return off;
}

static bool f16_or_bf16(ovra_type t) { return t == OVRA_TYPE_F16 || t == OVRA_TYPE_BF16; }
static bool plain_float(ovra_type t) { return t == OVRA_TYPE_F32 || f16_or_bf16(t); }

// Bytes of the split partials: HSV outputs and two statistics per row and split.
static uint64_t split_bytes(uint32_t HSV, uint32_t split_k, const ovra_tensor* dst) {
    // Unsplit nodes write straight to the output and need no partials. For HSV 64, 4 splits, 8
    // heads and one row, the size is 66 * 4 * 8 * 4 = 8448 bytes. The product is formed in 64 bits
    // so that it can be compared with the binding limit.
    if (split_k <= 1) return 0;
    return (uint64_t)(HSV + 2) * split_k * (uint64_t)dst->ne[1] * (uint64_t)dst->ne[2] * (uint64_t)dst->ne[3] * 4;
}

// Works out each decision before anything is recorded. The order matters: the prepass sets the
// types that the tuning sees, the tuning sets the tile that alignment and splitting depend on, and
// flags and state are filled in once the flip is settled. It changes neither the node nor the
// device, so the support test and the encoder can both call it.
vk_fa_plan ovra_vk_fa_plan(const vk_device_struct& d, const ovra_tensor* dst) {
    const ovra_tensor* q = dst->src[0];
    const ovra_tensor* k = dst->src[1];
    const ovra_tensor* v = dst->src[2];
    const ovra_tensor* mask = dst->src[3];
    const ovra_tensor* sinks = dst->src[4];
    const uint32_t HSK = (uint32_t)k->ne[0], HSV = (uint32_t)v->ne[0], N = (uint32_t)q->ne[1],
                   KV = (uint32_t)k->ne[1];
    const int64_t ne0 = dst->ne[0], ne2 = dst->ne[2], neq0 = q->ne[0], neq1 = q->ne[1];
    const int64_t nev1 = v->ne[1], nek1 = k->ne[1];
    const size_t nbq0 = q->nb[0], nbk0 = k->nb[0], nbv0 = v->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    OVRA_ASSERT(ne0 == HSV);
    // The output is permuted: its dimension 1 holds the heads and its dimension 2 the N query
    // rows.
    OVRA_ASSERT(ne2 == N);
    OVRA_ASSERT(nbq0 == ovra_type_size(q->type));
    OVRA_ASSERT(nbk0 == ovra_type_size(k->type));
    OVRA_ASSERT(nbv0 == ovra_type_size(v->type));
    OVRA_ASSERT(neq0 == HSK);
    OVRA_ASSERT(neq1 == N);
    OVRA_ASSERT(nev1 == nek1);
    OVRA_ASSERT(nb0 == sizeof(float));
    OVRA_ASSERT(nb0 <= nb1);
    OVRA_ASSERT(nb1 <= nb2);
    OVRA_ASSERT(nb2 <= nb3);

    vk_fa_plan p;
    const uint32_t neq2 = (uint32_t)q->ne[2], neq3 = (uint32_t)q->ne[3], nek2 = (uint32_t)k->ne[2],
                   nek3 = (uint32_t)k->ne[3], nev2 = (uint32_t)v->ne[2], nev3 = (uint32_t)v->ne[3];
    const uint32_t nem0 = mask ? (uint32_t)mask->ne[0] : 0, nem1 = mask ? (uint32_t)mask->ne[1] : 0,
                   nem2 = mask ? (uint32_t)mask->ne[2] : 0, nem3 = mask ? (uint32_t)mask->ne[3] : 0;
    // Rounds down when the head counts do not divide; folding below checks the exact product
    // before it relies on the ratio.
    p.gqa_ratio = (uint32_t)((uint64_t)neq2 / (uint64_t)nek2);

    // Accumulation.
    p.f32acc = true;
    if (d.fp16) {
        const int prec = (int)ovra_get_prec(dst);
        // Without fp16 the accumulator stays f32. With it, these precision values select f16
        // except for brain floats, and other values keep f32.
        if (prec == 0 || prec == 20 || prec == 30 || prec == 40) p.f32acc = k->type == OVRA_TYPE_BF16;
    }

    // K/V prepass.
    const bool relayout = ((d.vendor_id == 0x1002 && d.architecture != AMD_WAVE32_FP8) || ovra_vk_fa_test_relayout) &&
                          N >= 256 &&
                          f16_or_bf16(k->type) && v->type == k->type &&
                          (k->nb[1] != ovra_type_size(k->type) * HSK || v->nb[1] != ovra_type_size(v->type) * HSV) &&
                          HSK % 8 == 0 && HSV % 8 == 0;
    // Both kinds of copy hold 2-byte elements: a relayout is limited to F16 and BF16, and the
    // dequantisers write F16.
    const uint64_t e = relayout ? ovra_type_size(k->type) : 2;
    // Matters on cooperative matrix 2 devices, where the prepass must pay for itself. With KV 8192
    // and N 512, a ratio of 8 gives 4096 and qualifies, while a ratio of 4 gives 2048 and does
    // not.
    const bool large_prefill = KV >= 4096 && N >= (KV >= 8192 ? 512u : 1024u) &&
                               (uint64_t)p.gqa_ratio * N >= (KV >= 8192 ? 4096u : 8192u);
    const bool both_quant = !plain_float(k->type) && !plain_float(v->type);
    const uint64_t kbytes = (uint64_t)ovra_nelements(k) * e, vbytes = (uint64_t)ovra_nelements(v) * e;
    // The plain dequantisers keep the source order (the heads of one KV
    // position adjacent); the main pass reads the copy head-major, so only the
    // transposing dequantisers serve.
    const bool dequant_pipelines = relayout || (both_quant && d.pipeline_dequant_transpose[k->type] != nullptr &&
                                                d.pipeline_dequant_transpose[v->type] != nullptr);
    // K and V are copied into one scratch buffer, so each has to fit a binding and their sum a
    // single buffer and allocation. The sources must be packed because the copy walks them as head
    // size x heads x KV without looking at their strides.
    p.prepass = (both_quant || relayout) && N >= 64 && ovra_vk_tensor_is_packed(k) && ovra_vk_tensor_is_packed(v) &&
                kbytes <= d.properties.limits.maxStorageBufferRange &&
                vbytes <= d.properties.limits.maxStorageBufferRange && kbytes + vbytes <= d.max_buffer_size &&
                kbytes + vbytes <= d.max_memory_allocation_size && dequant_pipelines &&
                (d.vendor_id != 0x8086 || (d.coopmat_support && d.architecture != INTEL_SIMD8)) &&
                (!d.coopmat2 || large_prefill);
    p.relayout = p.prepass && relayout;
    p.prepass_elem_size = (uint32_t)e;
    // From here on the types are those the attention shader reads. A relayout changes the order of
    // the rows but keeps the type.
    p.k_type = p.prepass && !relayout ? OVRA_TYPE_F16 : k->type;
    p.v_type = p.prepass && !relayout ? OVRA_TYPE_F16 : v->type;

    // Head folding.
    const vk_fa_tuning_params probe =
        ovra_vk_fa_select_tuning(d, HSK, HSV, 32, KV, p.k_type, p.v_type, p.f32acc, p.gqa_ratio, true);
    // Folding decides the row count and the row count decides the tuning, so a probe with 32 rows
    // breaks the circle. Its block height bounds how many heads one workgroup may take as rows.
    const uint32_t max_gqa = std::min<uint32_t>(probe.block_rows, 32);
    // Q heads that share a K head become the rows of one block. With 32 Q heads, 8 K heads and one
    // query row, the block gets 4 rows and wg_y is 8. The ratio must be exact, V must have as many
    // heads as K, and the mask must not differ by head, since the folded rows share one mask row.
    if (N <= 8 && p.gqa_ratio > 1 && p.gqa_ratio <= max_gqa && p.gqa_ratio * nek2 == neq2 && nek2 == nev2 &&
        nem2 <= 1) {
        p.gqa_fold = p.gqa_ratio;
        p.rows = p.gqa_ratio;
        p.wg_y = neq2 / p.gqa_ratio;
    } else {
        p.gqa_fold = 1;
        p.rows = N;
        p.wg_y = neq2;
    }

    p.tuning = ovra_vk_fa_select_tuning(d, HSK, HSV, p.rows, KV, p.k_type, p.v_type, p.f32acc, p.gqa_ratio, true);
    if (ovra_vk_fa_test_tuning_hook) ovra_vk_fa_test_tuning_hook(p.tuning);

    p.scale = ovra_get_op_params_f32(dst, 0);
    p.max_bias = ovra_get_op_params_f32(dst, 1);
    p.logit_softcap = ovra_get_op_params_f32(dst, 2);
    // Skipped for 0, which means no softcap and would divide by zero.
    if (p.logit_softcap != 0) p.scale /= p.logit_softcap;
    // Without a mask this is 0, which rules out the sparse lists.
    p.n_kv_max = mask ? (uint32_t)ovra_get_op_params_i32(dst, 4) : 0;

    // Sparse lists.
    const uint32_t m = p.tuning.path == FA_COOPMAT2 ? 4 : (p.k_type == OVRA_TYPE_F16 && p.v_type == OVRA_TYPE_F16 ? 2 : 16);
    auto strides8 = [](const ovra_tensor* t) { return t->nb[1] % 8 == 0 && t->nb[2] % 8 == 0 && t->nb[3] % 8 == 0; };
    const bool cm2_strides_ok = p.tuning.path != FA_COOPMAT2 ||
                                ((!f16_or_bf16(k->type) || strides8(k)) && (!f16_or_bf16(v->type) || strides8(v)));
    // A list belongs to one mask row, so the rows of a block must share it. That holds for folded
    // heads of one query row and for a single scalar row. Bias and softcap exclude the lists.
    p.sparse = !sparse_disabled() && p.n_kv_max > 0 && mask && p.max_bias == 0 && p.logit_softcap == 0 &&
               cm2_strides_ok && nem0 == KV && (uint64_t)KV >= std::max<uint64_t>(4096, (uint64_t)p.n_kv_max * m) &&
               (p.gqa_fold > 1 || (p.tuning.path == FA_SCALAR && N == 1));

    // Strides.
    const uint32_t qts = (uint32_t)ovra_type_size(q->type), kts = (uint32_t)ovra_type_size(k->type),
                   vts = (uint32_t)ovra_type_size(v->type);
    // Row strides go to the shader in elements, or in blocks for quantised types, because the type
    // size is that of a block.
    p.q_stride = (uint32_t)(q->nb[1] / qts);
    // Folded rows are successive heads, so stepping one row down in the block means stepping along
    // dimension 2 of Q.
    p.q_row_stride = p.gqa_fold > 1 ? (uint32_t)(q->nb[2] / qts) : p.q_stride;
    p.k_stride = (uint32_t)(k->nb[1] / kts);
    p.v_stride = (uint32_t)(v->nb[1] / vts);
    // F32 strides count groups of four elements. The support test requires nb[1] to be a multiple
    // of 16 bytes, so the division is exact.
    if (k->type == OVRA_TYPE_F32) p.k_stride /= 4;
    if (v->type == OVRA_TYPE_F32) p.v_stride /= 4;
    uint64_t knb2 = k->nb[2], knb3 = k->nb[3], vnb2 = v->nb[2], vnb3 = v->nb[3];
    // The shader reads the copies and not the tensors, so the strides describe the copy: rows
    // adjacent within a head, then heads, then the outer dimension. They must match what the
    // encoder's prepass writes.
    if (p.prepass) {
        p.k_stride = HSK;
        p.v_stride = HSV;
        knb2 = (uint64_t)HSK * KV * e;
        knb3 = (uint64_t)HSK * KV * nek2 * e;
        vnb2 = (uint64_t)HSV * KV * e;
        vnb3 = (uint64_t)HSV * KV * nev2 * e;
    }

    // Reads the current tuning by reference, so it must be called again whenever the tuning is
    // replaced. KV 4128 is aligned for 32 columns but not for 64, since 4128 = 64 * 64 + 32.
    auto alignment = [&]() {
        const bool cm2 = p.tuning.path == FA_COOPMAT2;
        return KV % p.tuning.block_cols == 0 && p.q_row_stride % 8 == 0 &&
               ((cm2 && !f16_or_bf16(p.k_type)) || p.k_stride % 8 == 0) &&
               ((cm2 && !f16_or_bf16(p.v_type)) || p.v_stride % 8 == 0);
    };
    p.aligned = alignment();

    // The flipped form needs aligned, unfolded and non-sparse input with K and V on 16-byte
    // boundaries, which is known only after the strides. Otherwise the tuning is chosen again
    // without it. The column count may change with that, hence the second alignment call and the
    // second run of the hook.
    if (p.tuning.flip) {
        const bool addr16 = p.prepass || ((uintptr_t)k->data % 16 == 0 && (uintptr_t)v->data % 16 == 0 &&
                                          knb2 % 16 == 0 && knb3 % 16 == 0 && vnb2 % 16 == 0 && vnb3 % 16 == 0);
        if (!(p.aligned && !p.sparse && p.gqa_fold == 1 && addr16)) {
            p.tuning = ovra_vk_fa_select_tuning(d, HSK, HSV, p.rows, KV, p.k_type, p.v_type, p.f32acc, p.gqa_ratio,
                                                false);
            if (ovra_vk_fa_test_tuning_hook) ovra_vk_fa_test_tuning_hook(p.tuning);
            p.aligned = alignment();
        }
    }
    if (p.tuning.path == FA_COOPMAT2 && (HSK % 16 != 0 || HSV % 16 != 0)) p.aligned = false;

    const uint32_t Br = p.tuning.block_rows, Bc = p.tuning.block_cols;
    // The mask scan is worth a pass for large masks only: 64 rows of 512 columns are exactly 32768
    // entries and do not qualify. Sparse nodes are left out; both passes would use the y scratch.
    p.mask_opt = mask && !p.sparse && nem1 >= 32 && (uint64_t)nem1 * nem0 > 32768 && nem0 >= 16 * Bc &&
                 (d.architecture != AMD_WAVE64 || HSK > 256 || HSV > 256);

    p.flags = 0;
    if (p.mask_opt) p.flags |= FA_FLAG_USE_MASK_OPT;
    if (mask) p.flags |= FA_FLAG_MASK_ENABLE;
    if (p.logit_softcap != 0) p.flags |= FA_FLAG_LOGIT_SOFTCAP;
    if (d.vendor_id == 0x1002 && d.driver_id == 1 &&
        (d.architecture == AMD_WAVE64 || d.architecture == AMD_WAVE32_20WPS || d.architecture == AMD_WAVE32)) {
        p.flags |= FA_FLAG_OLD_AMD_WINDOWS;
    }
    if (p.sparse) p.flags |= FA_FLAG_USE_SPARSE;
    if (p.tuning.q_in_regs) p.flags |= FA_FLAG_Q_IN_REGS;
    if (p.tuning.flip) p.flags |= FA_FLAG_FLIP;
    if (p.tuning.flip_direct) p.flags |= FA_FLAG_FLIP_DIRECT;

    // The key into d.pipeline_flash_attn. Each field that changes the shader or its constants has
    // to be in it, or two different nodes would share a pipeline.
    vk_fa_pipeline_state& s = p.state;
    s.HSK = HSK, s.HSV = HSV, s.Br = Br, s.Bc = Bc, s.D_split = p.tuning.d_split, s.row_split = p.tuning.row_split;
    s.shmem_staging = p.tuning.shmem_staging;
    s.path = p.tuning.path;
    s.workgroup_size = p.tuning.workgroup_size;
    s.subgroup_size = p.tuning.disable_subgroups ? 0 : p.tuning.subgroup_size;
    s.aligned = p.aligned;
    s.f32acc = p.f32acc;
    s.flags = p.flags;
    s.limit_occupancy_shmem = p.tuning.limit_occupancy_shmem;
    s.k_type = p.k_type;
    s.v_type = p.v_type;

    // The dedicated kernels, when they fit the device; they run unsplit and without the mask scan.
    if (ovra_vk_fa_xe_selected(d, dst, p.sparse)) {
        const auto& lim = d.properties.limits;
        vk_xe_fa_key key;
        key.HSK = HSK, key.HSV = HSV, key.gqa_ratio = neq2 / nek2, key.qv_ratio = neq2 / nev2;
        bool fits;
        // Up to 8 query rows take the two-pass decode kernel and longer batches the prefill
        // kernel. key.rows is assigned on the decode side alone, and a nonzero value is what tells
        // the two apart below.
        if (N <= 8 && key.qv_ratio <= 64) {
            key.rows = N;
            key.b0 = KV % 256 != 0;
            p.xe_params = ovra_vk_fa_get_tuning_params(d, key, false);
            p.xe_scratch = ovra_vk_fa_xe_decode_scratch(N, HSK, KV, neq2, neq3,
                                                        std::max<uint64_t>(1, lim.minStorageBufferOffsetAlignment));
            // The first pass runs one group for each 32 KV positions, so a long cache can exceed
            // the device's group count in y even when shared memory suffices.
            fits = p.xe_params.shmem_bytes <= lim.maxComputeSharedMemorySize &&
                   ceil_div(KV, 32) <= lim.maxComputeWorkGroupCount[1] && p.xe_scratch.total <= lim.maxStorageBufferRange;
        } else {
            const size_t qts0 = ovra_type_size(q->type);
            key.b0 = KV % 32 != 0;
            key.b1 = (q->nb[1] / qts0) % 8 != 0 || (q->nb[2] / qts0) % 8 != 0 || (q->nb[3] / qts0) % 8 != 0;
            key.b2 = N > nem1;
            key.b3 = nem2 > 1;
            p.xe_params = ovra_vk_fa_get_tuning_params(d, key, true);
            fits = std::max(p.xe_params.shmem_bytes, ovra_vk_fa_xe_prefill_declared_shmem(p.xe_params, HSK, HSV)) <=
                   lim.maxComputeSharedMemorySize;
        }
        // The kernels multiply TM x TK by TK x TN tiles of f16 into f32: a shape the device must list.
        if (fits && ovra_vk_fa_xe_tile_listed(d, p.xe_params)) {
            p.xe = key.rows != 0 ? FA_XE_DECODE : FA_XE_PREFILL;
            p.xe_key = key;
            // The mask scan may have been planned already. Turning it off has to reach the flags
            // and the state as well as the member, or the key and the encoder would disagree with
            // the plan.
            p.mask_opt = false;
            p.flags &= ~(uint32_t)FA_FLAG_USE_MASK_OPT;
            s.flags = p.flags;
        } else {
            // The generic path continues with the tuning found earlier, and the rejected
            // parameters are cleared so that the plan carries none of them.
            p.xe_params = {};
            p.xe_scratch = {};
        }
    }

    // Split over KV.
    const uint32_t target = d.shader_core_count == 0
                                ? 16
                                : d.shader_core_count * (d.vendor_id == 0x8086 && d.architecture != INTEL_SIMD16 ? 2 : 1);
    p.wg_x = ceil_div(p.rows, Br);
    // Splits KV when a node makes fewer than two workgroups for each unit of target. With target
    // 16 and 8 groups, 2 * 16 / 8 gives 4 splits. KV 5000 in 32-column blocks then gives 1250
    // rounded up to 1280 positions for each split, and ceil(5000 / 1280) = 4 splits, the last one
    // shorter.
    auto plan_split = [&](uint32_t want_split) {
        // want_split 0: the rule; else a cap on the count.
        if (p.sparse) {
            // The list's length replaces KV. A list of 1000 entries has 32 blocks of 32 columns;
            // for 4 wanted splits, each takes 8 blocks.
            p.split_kv = p.n_kv_max;
            const uint32_t blocks = ceil_div(p.n_kv_max, Bc);
            const uint32_t total = (p.gqa_fold > 1 ? N : p.wg_x) * neq3 * p.wg_y;
            uint32_t want = total < 2 * target ? 2 * target / total : 1;
            if (want_split) want = std::min(want, want_split);
            want = std::max(std::min(want, blocks), 1u);
            const uint32_t per = ceil_div(blocks, want);
            p.split_k = ceil_div(blocks, per);
            return;
        }
        uint32_t split0 = 1;
        if (p.gqa_fold > 1 && N <= Br) {
            const uint32_t total = neq3 * p.wg_y * N;
            if (total < 2 * target) split0 = 2 * target / total;
        } else if (p.gqa_fold == 1) {
            const uint32_t total = p.wg_x * neq3 * p.wg_y;
            if (total < 2 * target) split0 = 2 * target / total;
        }
        if (want_split) split0 = std::min(split0, want_split);
        if (split0 > 1) {
            p.split_kv = ceil_div(std::max(KV / split0, 1u), Bc) * Bc;
            p.split_k = ceil_div(KV, p.split_kv);
        } else {
            // One split that covers the whole cache, so the shader can use split_kv in both cases.
            p.split_k = 1;
            p.split_kv = KV;
        }
    };
    plan_split(p.xe != FA_XE_NONE ? 1 : 0);
    // Partials that would not fit one binding: fewer splits, down to none.
    while (p.split_k > 1 && split_bytes(HSV, p.split_k, dst) > d.properties.limits.maxStorageBufferRange) {
        plan_split(p.split_k - 1);
    }
    p.split_bytes = split_bytes(HSV, p.split_k, dst);

    if (p.mask_opt) {
        // One 4-byte word describes 16 column blocks. For a mask of 8192 columns and 512 rows with
        // a 16 x 32 block, that is 16 words for each of 32 block rows, or 512 words for each mask
        // head. Strides are halved because the mask holds F16.
        const uint32_t words_per_row = ceil_div(nem0, 16 * Bc);
        p.mask_pc = {nem0, nem1, nem2, (uint32_t)(mask->nb[1] / 2), (uint32_t)(mask->nb[2] / 2),
                     (uint32_t)(mask->nb[3] / 2), words_per_row, words_per_row * ceil_div(nem1, Br),
                     words_per_row * ceil_div(nem1, Br) * nem2};
        p.mask_opt_bytes = (uint64_t)words_per_row * ceil_div(nem1, Br) * nem2 * nem3 * 4;
    }
    if (p.sparse) {
        p.sparse_pc = {KV, nem1, nem2, (uint32_t)(mask->nb[1] / 2), (uint32_t)(mask->nb[2] / 2),
                       (uint32_t)(mask->nb[3] / 2), p.n_kv_max};
        // Room for n_kv_max 4-byte entries for each row of the mask, however few of them the
        // compaction pass fills.
        p.sparse_bytes = (uint64_t)p.n_kv_max * nem1 * nem2 * nem3 * 4;
    }

    // ALiBi.
    const uint32_t n_head_log2 = 1u << (uint32_t)floorf(log2f((float)neq2));
    const float m0 = powf(2.0f, -(p.max_bias) / n_head_log2);
    const float m1 = powf(2.0f, -(p.max_bias / 2.0f) / n_head_log2);

    vk_flash_attn_push_constants& pc = p.pc;
    // N is the number of rows the shader sees, which is the folded head count and not the query
    // length when heads are folded.
    pc.N = p.rows;
    pc.KV = KV;
    pc.ne1 = (uint32_t)dst->ne[1], pc.ne2 = (uint32_t)dst->ne[2], pc.ne3 = (uint32_t)dst->ne[3];
    pc.neq2 = neq2, pc.neq3 = neq3, pc.nek2 = nek2, pc.nek3 = nek3, pc.nev2 = nev2, pc.nev3 = nev3;
    pc.nem1 = nem1, pc.nem2 = nem2, pc.nem3 = nem3;
    // The first stride of each operand is in elements or blocks, the outer two are in bytes.
    pc.nb01 = p.q_stride, pc.nb02 = (uint32_t)q->nb[2], pc.nb03 = (uint32_t)q->nb[3];
    pc.nb11 = p.k_stride, pc.nb12 = (uint32_t)knb2, pc.nb13 = (uint32_t)knb3;
    pc.nb21 = p.v_stride, pc.nb22 = (uint32_t)vnb2, pc.nb23 = (uint32_t)vnb3;
    pc.scale = p.scale, pc.max_bias = p.max_bias, pc.logit_softcap = p.logit_softcap;
    // The head count occupies the low bits and bit 24 tells the shader that sinks are bound.
    pc.mask_n_head_log2 = n_head_log2 | (sinks ? 1u << 24 : 0u);
    pc.m0 = m0, pc.m1 = m1;
    pc.gqa_ratio = p.gqa_fold;
    pc.split_kv = p.split_kv;
    pc.k_num = p.split_k;

    p.reduce_pc = {HSV, (uint32_t)dst->ne[1], (uint32_t)dst->ne[2], (uint32_t)dst->ne[3], p.split_k, sinks ? 1u : 0u};
    if (p.split_k > 1) {
        // x counts elements, and the pipeline is registered with Br as its x denominator.
        // Multiplying by Br therefore yields exactly split_k * wg_x groups, or split_k * N when
        // heads are folded. Unsplit and unfolded, N alone yields the rounded-up number of row
        // blocks.
        p.main_elements = {p.gqa_fold > 1 ? p.split_k * Br * N : p.wg_x * Br * p.split_k, p.wg_y, neq3};
    } else {
        p.main_elements = {p.gqa_fold > 1 ? N * Br : N, p.wg_y, neq3};
    }

    if (p.xe != FA_XE_NONE) {
        vk_xe_fa_push_constants& x = p.xe_pc;
        x.neq1 = N, x.neq2 = neq2, x.neq3 = neq3, x.nek1 = KV, x.nek2 = nek2, x.nek3 = nek3, x.nev2 = nev2,
        x.nev3 = nev3, x.nem1 = nem1, x.nem2 = nem2, x.nem3 = nem3;
        x.nbq1 = (uint32_t)(q->nb[1] / qts), x.nbq2 = (uint32_t)(q->nb[2] / qts), x.nbq3 = (uint32_t)(q->nb[3] / qts);
        // The dedicated kernels take all their strides in elements, so byte strides are divided by
        // the element size of what is really bound: the copy after a prepass, the tensor
        // otherwise.
        const uint64_t ke = p.prepass ? e : kts, ve = p.prepass ? e : vts;
        x.nbk1 = p.prepass ? HSK : (uint32_t)(k->nb[1] / kts), x.nbk2 = (uint32_t)(knb2 / ke),
        x.nbk3 = (uint32_t)(knb3 / ke);
        x.nbv1 = p.prepass ? HSV : (uint32_t)(v->nb[1] / vts), x.nbv2 = (uint32_t)(vnb2 / ve),
        x.nbv3 = (uint32_t)(vnb3 / ve);
        x.nb3 = (uint32_t)(dst->nb[3] / sizeof(float));
        x.flag = sinks ? 0x10000u : 0u;
        x.scale = p.scale;
        const vk_xe_fa_params& t = p.xe_params;
        if (p.xe == FA_XE_DECODE) {
            // Q is read from its contiguous F16 copy.
            x.nbq1 = HSK, x.nbq2 = HSK * N, x.nbq3 = HSK * N * neq2;
            // The pipeline's y denominator is p_reduce, so KV turns into groups of that many
            // positions. The second pass is laid out over query rows times slices of Bc2 output
            // columns, for each V head.
            p.xe_elements[0] = {ceil_div(N, t.Br) * nek2, KV, neq3};
            p.xe_elements[1] = {ceil_div(N, t.Wr2) * (HSV / t.Bc2), nev2, neq3};
        } else {
            p.xe_elements[0] = {neq2, N, neq3};
        }
    }
    return p;
}

// ---- registration ----

static const ovra_vk_shader_module* fa_find_module(const std::string& name) {
    if (ovra_vk_fa_test_module_hook) {
        if (const ovra_vk_shader_module* m = ovra_vk_fa_test_module_hook(name)) return m;
    }
    return ovra_vk_find_shader_module(name.c_str());
}

static bool fa_module_built(const std::string& name);

// The dedicated path uses all three modules, and the support test refuses a node planned for it
// when one is absent.
bool ovra_vk_fa_xe_modules_built() {
    return fa_module_built("xe_fa_decode_ph1") && fa_module_built("xe_fa_decode_ph2") && fa_module_built("xe_fa_prefill");
}

// For modules that must exist: it aborts when the name is unknown, but does not look at the words.
// Optional modules are tested with fa_module_built first.
static const ovra_vk_shader_module& fa_module(const char* name) {
    const ovra_vk_shader_module* m = fa_find_module(name);
    if (m == nullptr) OVRA_ABORT("ovra_vulkan: no embedded shader module %s", name);
    return *m;
}

static bool fa_module_built(const std::string& name) {
    const ovra_vk_shader_module* m = fa_find_module(name);
    // A module can be listed without code, so the entry being present is not enough.
    return m != nullptr && m->words != nullptr;
}

// Maps a state to a pipeline name and a shader module. Alignment shows in the name but not in the
// module, because it reaches the shader as a specialization constant. skip marks a form that the
// device cannot run, and callers must test it before using the module.
vk_fa_module_choice ovra_vk_fa_pipeline_module(const vk_device_struct& d, const vk_fa_pipeline_state& s, bool dot2) {
    vk_fa_module_choice c;
    const bool bf16 = s.k_type == OVRA_TYPE_BF16;
    const std::string acc = s.f32acc ? "_f32acc" : "_f16acc";
    const std::string al = s.aligned ? "_aligned" : "";
    switch (s.path) {
        case FA_SCALAR:
            c.name = std::string(bf16 ? "flash_attn_f32_bf16" : "flash_attn_f32_f16") + al;
            if (bf16) {
                // Brain floats use the f32 module, which is why the shared memory counts give them
                // 4-byte elements. The integer-dot form is preferred over dot2 when both are
                // available.
                c.module = "flash_attn_f32_f32";
            } else if (ovra_vk_int_dot_enabled_for_type(d, s.k_type, s.v_type)) {
                c.module = d.fp16 ? "flash_attn_f32_f16_int_dot" + acc : "flash_attn_f32_f32_int_dot";
            } else if (d.fp16 && dot2) {
                c.module = "flash_attn_f32_f16_dot2" + acc;
            } else if (d.fp16) {
                c.module = "flash_attn_f32_f16" + acc;
            } else {
                c.module = "flash_attn_f32_f32";
            }
            break;
        case FA_COOPMAT1: {
            const bool flip = (s.flags & FA_FLAG_FLIP) != 0;
            c.skip = !d.coopmat1_fa_support || (bf16 && !d.coopmat_bf16_support);
            c.name = std::string(bf16 ? "flash_attn_f32_bf16" : "flash_attn_f32_f16") + al + (flip ? "_flip_cm1" : "_cm1");
            c.module = std::string("flash_attn_cm1") + (flip ? "_flip" : "") + (bf16 ? "_bf16" : acc);
            break;
        }
        case FA_COOPMAT2:
            c.skip = !d.coopmat2 || (bf16 && !d.coopmat2_bf16);
            if (bf16) {
                c.name = "flash_attn_f32_bf16" + al + "_cm2";
                c.module = "flash_attn_cm2_bf16";
            } else {
                c.name = "flash_attn_f32_f16" + al + acc + "_cm2";
                c.module = "flash_attn_cm2" + acc;
            }
            break;
    }
    return c;
}

// Returns the matrix sides as M, N, K, or three zeros when none serves. The 16 x 16 x 16 shape
// comes first and the device's general shape second, each for the accumulator in use.
std::array<uint32_t, 3> ovra_vk_fa_coopmat1_tile(const vk_device_struct& d, const vk_fa_pipeline_state& s) {
    const bool bf16 = s.k_type == OVRA_TYPE_BF16;
    std::array<uint32_t, 3> t = {0, 0, 0};
    if (bf16) {
        if (d.coopmat_bf16_support) t = {d.coopmat_m, d.coopmat_n, d.coopmat_k};
    } else if (s.f32acc ? d.coopmat_f16_acc_f32_16 : d.coopmat_f16_acc_f16_16) {
        t = {16, 16, 16};
    } else if (s.f32acc ? d.coopmat_acc_f32_support : d.coopmat_acc_f16_support) {
        t = {d.coopmat_m, d.coopmat_n, d.coopmat_k};
    }
    // Head sizes are padded to 16 in the shader; the tile sides must divide the padded
    // head sizes and the workgroup tile.
    const uint32_t rows_side = (s.flags & FA_FLAG_FLIP) ? s.Bc : s.Br, cols_side = (s.flags & FA_FLAG_FLIP) ? s.Br : s.Bc;
    for (uint32_t x : t) {
        // The zero test comes first so that the modulo is defined. Sides that divide 16 also
        // divide each padded head size; a side of 32 is refused even if the block would allow it.
        if (x == 0 || 16 % x != 0) return {0, 0, 0};
    }
    if (rows_side % t[0] != 0 || cols_side % t[1] != 0 || s.Bc % t[2] != 0) return {0, 0, 0};
    return t;
}

// True when the flipped shader can use K and V where they lie. Unaligned, sparse or mixed-type
// input has to go through staging.
bool ovra_vk_fa_coopmat1_direct(const vk_fa_pipeline_state& s) {
    return (s.flags & FA_FLAG_FLIP) && (s.flags & FA_FLAG_FLIP_DIRECT) && !(s.flags & FA_FLAG_USE_SPARSE) &&
           s.aligned && s.k_type == s.v_type && f16_or_bf16(s.k_type) && s.HSK % 16 == 0 && s.HSV % 16 == 0;
}

// kv_cols is the number of staged head columns, and 0 when K and V are read in place. Plain form
// with Br 16, Bc 64, HSK 128, 128 columns and no reserve: 4096 + 4096 + 2048 + 16838 = 27078
// bytes, which fits 32 KiB.
uint64_t ovra_vk_fa_coopmat1_shmem_bytes(const vk_fa_pipeline_state& s, uint32_t kv_cols) {
    const uint64_t hk = (s.HSK + 15) / 16 * 16, Br = s.Br, Bc = s.Bc;
    // Staged K/V columns, positions, row statistics and the occupancy reserve; the output is in registers.
    const uint64_t common = 2 * (Bc * (uint64_t)kv_cols + 1) + Bc * 4 + Br * 12 + 4 * ((uint64_t)s.limit_occupancy_shmem + 1);
    if (s.flags & FA_FLAG_FLIP) {
        // Q in registers; the scores in the accumulator's width (f32 for brain floats), the probabilities in their place.
        const uint64_t acc = s.f32acc || s.k_type == OVRA_TYPE_BF16 ? 4 : 2;
        return Br * Bc * acc + common;
    }
    return Br * hk * 2 + Br * Bc * 4 + Br * Bc * 2 + common;
}

// Returns a column count, with 0 meaning that nothing fits. Heads of 256 make 16 groups, and the
// search tries 16, 8, 4, 2 and 1.
uint32_t ovra_vk_fa_coopmat1_kv_cols(const vk_device_struct& d, const vk_fa_pipeline_state& s) {
    const uint32_t units = (std::max(s.HSK, s.HSV) + 15) / 16;
    const uint64_t limit = d.properties.limits.maxComputeSharedMemorySize;
    // The flipped form stages whole rows or, direct, none.
    if (s.flags & FA_FLAG_FLIP) {
        const uint32_t cols = ovra_vk_fa_coopmat1_direct(s) ? 0 : 16 * units;
        // The direct form is measured with no staged columns but still returns a nonzero width,
        // because 0 would read as failure. Registration passes the shader its own 0 for that case.
        return ovra_vk_fa_coopmat1_shmem_bytes(s, cols) <= limit ? 16 * units : 0;
    }
    // Whole rows when they fit, else the widest slice of 16-column groups that divides them.
    for (uint32_t m = units; m >= 1; m--) {
        // The count falls from the full width, so the first hit is the widest. Divisors of units
        // are required so that the slices cover a row without a remainder.
        if (units % m == 0 &&
            ovra_vk_fa_coopmat1_shmem_bytes(s, 16 * m) <= d.properties.limits.maxComputeSharedMemorySize) {
            return 16 * m;
        }
    }
    return 0;
}

// Creates pipelines just for keys already present in the device's maps. The encoder inserts an
// empty slot for a new key, and a later pass fills it. The binding counts, push constant sizes and
// denominators given here have to match what the encoder binds and dispatches.
void ovra_vk_register_fa_pipelines(vk_device_struct& d, vk_shader_load_pass& pass) {
    // The K/V prepass: block caches expanded to f16 with each head's rows adjacent.
    static const std::pair<ovra_type, const char*> transposes[] = {
        {OVRA_TYPE_Q4_0, "dequant_q4_0_transpose"}, {OVRA_TYPE_Q4_1, "dequant_q4_1_transpose"},
        {OVRA_TYPE_Q5_0, "dequant_q5_0_transpose"}, {OVRA_TYPE_Q5_1, "dequant_q5_1_transpose"},
        {OVRA_TYPE_Q8_0, "dequant_q8_0_transpose"}, {OVRA_TYPE_IQ4_NL, "dequant_iq4_nl_transpose"},
    };
    for (const auto& t : transposes) {
        ovra_vk_request_pipeline(d, pass, d.pipeline_dequant_transpose[t.first], t.second, fa_module(t.second), 2,
                                 sizeof(vk_op_dequant_push_constants), {4096, 1, 1}, {}, 1);
    }
    // Three walks in key order: scalar, then cooperative matrix 1 and 2.
    for (FaCodePath path : {FA_SCALAR, FA_COOPMAT1, FA_COOPMAT2}) {
        if (path == FA_COOPMAT1 && !d.coopmat1_fa_support) continue;
        if (path == FA_COOPMAT2 && !d.coopmat2) continue;
        for (auto& entry : d.pipeline_flash_attn) {
            const vk_fa_pipeline_state& s = entry.first;
            if (s.path != path) continue;
            vk_fa_module_choice c = ovra_vk_fa_pipeline_module(d, s, d.mixed_float_dot);
            if (c.skip) continue;
            if (!fa_module_built(c.module)) {
                // The integer-dot and mixed-float-dot forms share the plain modules' interface.
                if (path != FA_SCALAR) continue;  // such entries are refused by the support test
                // Replaced by the plain module with the same accumulator. The constants below stay
                // valid because the interface is shared, and shared memory was counted for the
                // larger integer-dot form where that applied.
                c.module = d.fp16 && s.k_type != OVRA_TYPE_BF16 ? (s.f32acc ? "flash_attn_f32_f16_f32acc"
                                                                             : "flash_attn_f32_f16_f16acc")
                                                                : "flash_attn_f32_f32";
            }
            std::vector<uint32_t> spec = ovra_vk_fa_spec_constants(s);
            if (path == FA_COOPMAT1) {
                // The matrix tile is one the device lists for these types.
                const std::array<uint32_t, 3> tile = ovra_vk_fa_coopmat1_tile(d, s);
                // The slot stays unfilled. ovra_vk_fa_coopmat1_runs tests the same tile and width,
                // so the support test refuses such a state before it is encoded.
                if (tile[0] == 0) {
                    OVRA_LOG_DEBUG("ovra_vulkan: %s: no listed matrix tile fits Br %u Bc %u; not registered\n",
                                   c.name.c_str(), s.Br, s.Bc);
                    continue;
                }
                const uint32_t kv_cols = ovra_vk_fa_coopmat1_kv_cols(d, s);
                if (kv_cols == 0) {
                    OVRA_LOG_DEBUG("ovra_vulkan: %s: Br %u Bc %u does not fit in shared memory; not registered\n",
                                   c.name.c_str(), s.Br, s.Bc);
                    continue;
                }
                // These become constants 16 to 18, and the staged width becomes 19. They must
                // follow the 16 common ones in this order.
                spec.insert(spec.end(), tile.begin(), tile.end());
                // 0 asks the flipped shader to read K and V in place.
                spec.push_back(ovra_vk_fa_coopmat1_direct(s) ? 0 : kv_cols);
            }
            // Cooperative matrix 2 pipelines, and scalar ones with subgroups disabled, are
            // requested without a required subgroup size.
            const bool sg = path != FA_COOPMAT2 && s.subgroup_size != 0;
            ovra_vk_request_pipeline(d, pass, entry.second, c.name.c_str(), fa_module(c.module.c_str()), 8,
                                     sizeof(vk_flash_attn_push_constants), {s.Br, 1, 1}, spec,
                                     s.aligned ? s.Bc : 1, true, sg, sg ? s.subgroup_size : 0);
        }
    }
    ovra_vk_request_pipeline(d, pass, d.pipeline_fa_split_k_reduce, "fa_split_k_reduce", fa_module("fa_split_k_reduce"),
                             3, sizeof(vk_fa_split_k_reduce_push_constants), {1, d.subgroup_size, 1},
                             {d.subgroup_size}, 1, true);
    // The parameters are derived again from the key with the function the plan used, so the
    // workgroup and tile sizes match those its push constants and element counts were made for.
    if (d.xe_flash_attn && ovra_vk_fa_xe_modules_built()) {
        const uint32_t shmem = d.properties.limits.maxComputeSharedMemorySize;
        for (auto& entry : d.pipeline_xe_fa_decode) {
            const vk_xe_fa_key& k = entry.first;
            const vk_xe_fa_params t = ovra_vk_fa_get_tuning_params(d, k, false);
            ovra_vk_request_pipeline(d, pass, entry.second.first, "xe_fa_decode_ph1", fa_module("xe_fa_decode_ph1"), 5,
                                     sizeof(vk_xe_fa_push_constants), {1, t.p_reduce, 1},
                                     {t.wg_size[0], k.gqa_ratio, k.HSK, t.subgroup[0], t.p_reduce, t.Br,
                                      t.p_reduce / t.TM, t.TM, t.TN, shmem},
                                     1, false, true, t.subgroup[0]);
            ovra_vk_request_pipeline(d, pass, entry.second.second, "xe_fa_decode_ph2", fa_module("xe_fa_decode_ph2"), 5,
                                     sizeof(vk_xe_fa_push_constants), {1, 1, 1},
                                     {t.wg_size[1], k.qv_ratio, k.HSV, t.Wr2, t.subgroup[1], t.p_per_loop, t.p_reduce,
                                      t.Bc2, t.TM, t.TN, t.Flags2},
                                     1, false, true, t.subgroup[0]);
        }
        for (auto& entry : d.pipeline_xe_fa_prefill) {
            const vk_xe_fa_key& k = entry.first;
            const vk_xe_fa_params t = ovra_vk_fa_get_tuning_params(d, k, true);
            ovra_vk_request_pipeline(d, pass, entry.second, "xe_fa_prefill", fa_module("xe_fa_prefill"), 6,
                                     sizeof(vk_xe_fa_push_constants), {t.gqa_fold, t.Wr / t.gqa_fold, 1},
                                     {t.wg_size[0], t.Wr, t.Bc, k.HSK, k.HSV, k.gqa_ratio, t.step_p, t.TM, t.TN,
                                      t.q_reg, shmem, t.acc_count, t.Flags, t.subgroup[0], t.gqa_fold},
                                     1, false, true, t.subgroup[0]);
        }
    }
    for (auto& entry : d.pipeline_fa_mask_opt) {
        ovra_vk_request_pipeline(d, pass, entry.second, "fa_mask_opt", fa_module("fa_mask_opt"), 2,
                                 sizeof(vk_fa_mask_opt_push_constants), {1, 1, 1},
                                 {128, 128 / d.subgroup_size, entry.first.first, entry.first.second}, 1, true, true,
                                 d.subgroup_size);
    }
    const uint32_t B = std::min({1024u, d.properties.limits.maxComputeWorkGroupInvocations,
                                 d.properties.limits.maxComputeWorkGroupSize[0]});
    // Kept on the device because the encoder picks the pipeline by it. Just one of the two
    // variants is registered.
    d.fa_sparse_compact_use_subgroup =
        d.subgroup_ballot && d.subgroup_require_full_support && !ovra_vk_fa_test_plain_compaction;
    if (d.fa_sparse_compact_use_subgroup) {
        // Rounds the workgroup down to whole subgroups but never below one: 1000 invocations with
        // subgroups of 64 become 960. If a workgroup may hold 8 subgroups and their size is
        // controlled, the cap is 512.
        uint32_t Bp = std::max(d.subgroup_size, B / d.subgroup_size * d.subgroup_size);
        // A required subgroup size also bounds the workgroup by the subgroups it may hold.
        if (d.subgroup_size_control && d.max_compute_workgroup_subgroups != 0) {
            Bp = std::min(Bp, d.subgroup_size * d.max_compute_workgroup_subgroups);
        }
        ovra_vk_request_pipeline(d, pass, d.pipeline_fa_sparse_compact_subgroup, "fa_sparse_compact_subgroup",
                                 fa_module("fa_sparse_compact_subgroup"), 2, sizeof(vk_fa_sparse_compact_push_constants),
                                 {1, 1, 1}, {Bp, Bp / d.subgroup_size}, 1, true, true, d.subgroup_size);
    } else {
        ovra_vk_request_pipeline(d, pass, d.pipeline_fa_sparse_compact, "fa_sparse_compact",
                                 fa_module("fa_sparse_compact"), 2, sizeof(vk_fa_sparse_compact_push_constants),
                                 {1, 1, 1}, {B}, 1, true);
    }
}

// ---- support ----

static bool fa_kv_type(ovra_type t) {
    switch (t) {
        case OVRA_TYPE_F32:
        case OVRA_TYPE_F16:
        case OVRA_TYPE_BF16:
        case OVRA_TYPE_Q4_0:
        case OVRA_TYPE_Q4_1:
        case OVRA_TYPE_Q5_0:
        case OVRA_TYPE_Q5_1:
        case OVRA_TYPE_Q8_0:
        case OVRA_TYPE_IQ4_NL: return true;
        default: return false;
    }
}

// Checks types, strides and offsets first and then builds the complete plan. The plan asserts on
// shape mismatches instead of returning an error, so those have to be impossible for a node that
// gets this far.
bool ovra_vk_fa_supports(const vk_device_struct& d, const ovra_tensor* op) {
    const ovra_tensor* q = op->src[0];
    const ovra_tensor* k = op->src[1];
    const ovra_tensor* v = op->src[2];
    const ovra_tensor* mask = op->src[3];
    const ovra_tensor* sinks = op->src[4];
    if (op->src[5] != nullptr || ovra_flash_attn_ext_has_indexed_bias(op)) return false;
    // Multiples of 8 also keep the head split of the tuning above zero.
    if (k->ne[0] % 8 != 0 || v->ne[0] % 8 != 0) return false;
    if (sinks && sinks->type != OVRA_TYPE_F32) return false;
    if (q->type != OVRA_TYPE_F32 || op->type != OVRA_TYPE_F32) return false;
    if (mask && mask->type != OVRA_TYPE_F16) return false;
    if (!fa_kv_type(k->type) || !fa_kv_type(v->type)) return false;
    // Brain floats have their own shaders, which take both K and V in that type.
    if ((k->type == OVRA_TYPE_BF16) != (v->type == OVRA_TYPE_BF16)) return false;
    if (!d.coopmat2 && !(d.subgroup_shuffle && d.subgroup_vote)) return false;
    // The shader reads the mask with its own row length and writes a dense output.
    if ((mask && !ovra_is_contiguous(mask)) || !ovra_is_contiguous(op)) return false;
    // F32 rows are addressed in 4-element units; the main pass binds its operands unshifted.
    if ((k->type == OVRA_TYPE_F32 && k->nb[1] % 16 != 0) || (v->type == OVRA_TYPE_F32 && v->nb[1] % 16 != 0)) {
        return false;
    }
    const uint64_t align = std::max<uint64_t>(1, d.properties.limits.minStorageBufferOffsetAlignment);
    // Storage buffer offsets must be multiples of the device's alignment. An absent mask or sinks
    // tensor is skipped.
    for (const ovra_tensor* t : {q, k, v, mask, sinks}) {
        if (t && t->view_src && t->view_offs % align != 0) return false;
    }
    // The tuning shrinks and falls back to the scalar shader until one fits;
    // only a node that not even that fits stays off the device.
    const vk_fa_plan p = ovra_vk_fa_plan(d, op);
    if (p.xe != FA_XE_NONE) return ovra_vk_fa_xe_modules_built();
    if (p.state.path == FA_SCALAR) {
        if (ovra_vk_fa_scalar_shmem_bytes(d, p.state) > d.properties.limits.maxComputeSharedMemorySize) return false;
    } else if (p.state.path == FA_COOPMAT1) {
        if (!ovra_vk_fa_coopmat1_runs(d, p.state)) return false;
    } else {
        // The cooperative matrix 2 tuning has no fitting loop, so its budget is tested here. A 64
        // x 64 block with heads of 128 needs 16384 + 16384 + 256 + 768 + 4 = 33796 bytes, more
        // than a 32 KiB device offers.
        const vk_fa_module_choice c = ovra_vk_fa_pipeline_module(d, p.state, d.mixed_float_dot);
        if (c.skip || !fa_module_built(c.module)) return false;
        // The scores of a block and one staged block of K or V rows.
        const uint64_t hs = (std::max(p.state.HSK, p.state.HSV) + 15) / 16 * 16;
        const uint64_t bytes = (uint64_t)p.state.Br * p.state.Bc * 4 + (uint64_t)p.state.Bc * hs * 2 +
                               (uint64_t)p.state.Bc * 4 + (uint64_t)p.state.Br * 12 +
                               4 * ((uint64_t)p.state.limit_occupancy_shmem + 1);
        if (bytes > d.properties.limits.maxComputeSharedMemorySize) return false;
    }
    return true;
}

// ---- the encoder ----

static void fa_dispatch(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const vk_pipeline& pipeline,
                        const std::vector<vk_buffer_range>& bindings, const void* pc, size_t pc_size,
                        const std::array<uint32_t, 3>& elements) {
    if (ovra_vk_fa_dispatch_hook) ovra_vk_fa_dispatch_hook(pipeline->name);
    ovra_vk_dispatch_pipeline(ctx, subctx, pipeline, bindings, pc, pc_size, elements);
}

static vk_buffer_range whole(ovra_backend_vk_context* ctx, const vk_buffer& b) {
    return ovra_vk_subbuffer_clamped(ctx, b, 0);
}

// Runs in three stages: look up pipelines and request descriptor sets, grow each scratch buffer,
// then take buffer ranges and record the passes. Ranges of scratch come after the growth because
// they hold the buffer object, which growing may replace.
void ovra_vk_flash_attn(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* q,
                        const ovra_tensor* k, const ovra_tensor* v, const ovra_tensor* mask, const ovra_tensor* sinks,
                        ovra_tensor* dst) {
    vk_device_struct& d = *ctx->device;
    // The plan reads its operands from dst, so the arguments must be the same tensors.
    OVRA_ASSERT(dst->src[0] == q && dst->src[1] == k && dst->src[2] == v && dst->src[3] == mask &&
                dst->src[4] == sinks);
    vk_fa_plan p = ovra_vk_fa_plan(d, dst);
    const bool xe = p.xe != FA_XE_NONE;

    vk_pipeline pipeline, mask_pipeline, xe_pipeline2;
    {
        // The lock covers the map lookup and the insertion. The shared pointer is copied out, so
        // the pipeline can be used after the lock is released.
        std::lock_guard<std::mutex> lock(d.compile_mutex);
        if (p.xe == FA_XE_DECODE) {
            auto& pair = d.pipeline_xe_fa_decode[p.xe_key];
            if (!pair.first) pair = {std::make_shared<vk_pipeline_struct>(), std::make_shared<vk_pipeline_struct>()};
            pipeline = pair.first;
            xe_pipeline2 = pair.second;
        } else {
            vk_pipeline& slot = xe ? d.pipeline_xe_fa_prefill[p.xe_key] : d.pipeline_flash_attn[p.state];
            if (!slot) slot = std::make_shared<vk_pipeline_struct>();
            pipeline = slot;
        }
    }
    ovra_vk_request_descriptor_sets(ctx, pipeline, 1);
    if (xe_pipeline2) ovra_vk_request_descriptor_sets(ctx, xe_pipeline2, 1);
    const uint32_t Br = p.state.Br;
    // The plan multiplied its x extents by this block height, so a pipeline with another
    // denominator would start the wrong number of groups.
    if (!xe) OVRA_ASSERT(Br == pipeline->wg_denoms[0]);

    if (p.split_k > 1) {
        if (p.split_bytes > d.properties.limits.maxStorageBufferRange) {
            OVRA_ABORT("Requested preallocation size is too large");
        }
        // Scratch sizes only grow; a smaller node reuses what an earlier one left.
        if (p.split_bytes > ctx->prealloc_size_split_k) {
            ctx->prealloc_size_split_k = p.split_bytes;
            ovra_vk_preallocate_buffers(ctx, &subctx);
        }
    }
    if (p.mask_opt) {
        {
            std::lock_guard<std::mutex> lock(d.compile_mutex);
            vk_pipeline& slot = d.pipeline_fa_mask_opt[{p.state.Br, p.state.Bc}];
            if (!slot) slot = std::make_shared<vk_pipeline_struct>();
            mask_pipeline = slot;
        }
        ovra_vk_request_descriptor_sets(ctx, mask_pipeline, 1);
        if (p.mask_opt_bytes > ctx->prealloc_size_y) {
            ctx->prealloc_size_y = p.mask_opt_bytes;
            ovra_vk_preallocate_buffers(ctx, &subctx);
        }
        if (ctx->prealloc_y_need_sync) ovra_vk_sync_buffers(ctx, subctx);
    }
    vk_pipeline compact;
    if (p.sparse) {
        if (!d.pipeline_fa_sparse_compact && !d.pipeline_fa_sparse_compact_subgroup) ovra_vk_load_shaders(ctx->device);
        // Must follow the load above, which is where the choice between the two variants is made.
        compact = d.fa_sparse_compact_use_subgroup ? d.pipeline_fa_sparse_compact_subgroup : d.pipeline_fa_sparse_compact;
        ovra_vk_request_descriptor_sets(ctx, compact, 1);
        if (p.sparse_bytes > ctx->prealloc_size_y) {
            ctx->prealloc_size_y = p.sparse_bytes;
            ovra_vk_preallocate_buffers(ctx, &subctx);
        }
        if (ctx->prealloc_y_need_sync) ovra_vk_sync_buffers(ctx, subctx);
    }

    // K' and V' in the x scratch; V' and the decode scratch after them start at the binding alignment.
    const uint64_t align = std::max<uint64_t>(1, d.properties.limits.minStorageBufferOffsetAlignment);
    const uint64_t e = p.prepass_elem_size;
    const uint64_t k_bytes = (uint64_t)ovra_nelements(k) * e, v_bytes = (uint64_t)ovra_nelements(v) * e;
    // With K taking 1000 bytes and an alignment of 256, V starts at 1024. The rounding is repeated
    // for the decode scratch, which starts at 0 when there is no prepass.
    const uint64_t v_offset = (k_bytes + align - 1) / align * align;
    const uint64_t xe_base = p.prepass ? (v_offset + v_bytes + align - 1) / align * align : 0;
    vk_pipeline dequant_k, dequant_v, q_copy;
    if (p.prepass) {
        if (p.relayout) {
            // Converting a type to itself leaves a copy that just changes the order of the rows.
            dequant_k = ovra_vk_select_copy_pipeline(ctx, k, nullptr, k->type);
            dequant_v = ovra_vk_select_copy_pipeline(ctx, v, nullptr, v->type);
        } else {
            dequant_k = d.pipeline_dequant_transpose[k->type];
            dequant_v = d.pipeline_dequant_transpose[v->type];
        }
        ovra_vk_request_descriptor_sets(ctx, dequant_k, 1);
        ovra_vk_request_descriptor_sets(ctx, dequant_v, 1);
        if (v_offset + v_bytes > ctx->prealloc_size_x) {
            ctx->prealloc_size_x = v_offset + v_bytes;
            ovra_vk_preallocate_buffers(ctx, &subctx);
        }
        if (ctx->prealloc_x_need_sync) ovra_vk_sync_buffers(ctx, subctx);
    }
    if (p.xe == FA_XE_DECODE) {
        q_copy = ovra_vk_select_copy_pipeline(ctx, q, nullptr, OVRA_TYPE_F16);
        ovra_vk_request_descriptor_sets(ctx, q_copy, 1);
        // xe_base already counts the K and V copies, so this total covers both uses of the buffer.
        if (xe_base + p.xe_scratch.total > ctx->prealloc_size_x) {
            ctx->prealloc_size_x = xe_base + p.xe_scratch.total;
            ovra_vk_preallocate_buffers(ctx, &subctx);
        }
        if (ctx->prealloc_x_need_sync) ovra_vk_sync_buffers(ctx, subctx);
    }

    const vk_buffer_range bq = ovra_vk_tensor_subbuffer(ctx, q);
    vk_buffer_range bk = ovra_vk_word_subbuffer(ctx, k);
    vk_buffer_range bv = ovra_vk_word_subbuffer(ctx, v);
    if (p.prepass) {
        const vk_buffer_range kx = {ctx->prealloc_x, 0, k_bytes}, vx = {ctx->prealloc_x, v_offset, v_bytes};
        const uint32_t HSK = (uint32_t)k->ne[0], HSV = (uint32_t)v->ne[0], KV = (uint32_t)k->ne[1];
        if (p.relayout) {
            // The packed source read as HSK x heads x KV, written with each head's rows adjacent.
            auto relayout = [&](const vk_pipeline& pl, const ovra_tensor* t, const vk_buffer_range& in,
                                const vk_buffer_range& out, uint32_t hs) {
                const uint32_t n = (uint32_t)ovra_nelements(t);
                vk_op_unary_push_constants pc = ovra_vk_op_push_constants_from_dims(hs, (uint32_t)t->ne[2], KV, n);
                // The binding may start before the tensor's first byte. The difference in elements
                // goes to the shader in the upper 16 bits of the field, which the assertion keeps
                // from overflowing.
                const uint64_t misalign = (ovra_vk_tensor_offset_in_buffer(ctx, t) - in.offset) / ovra_type_size(t->type);
                OVRA_ASSERT(misalign < (1u << 16));
                pc.misalign_offsets = (uint32_t)misalign << 16;
                fa_dispatch(ctx, subctx, pl, {in, out}, &pc, sizeof(pc), ovra_vk_fa_workgroup_split(n));
            };
            relayout(dequant_k, k, bk, kx, HSK);
            relayout(dequant_v, v, bv, vx, HSV);
        } else {
            // This dispatch does not pass through fa_dispatch, so the hook is called by hand, and
            // again for V.
            if (ovra_vk_fa_dispatch_hook) ovra_vk_fa_dispatch_hook(dequant_k->name);
            ovra_vk_dispatch_to_fp16(ctx, subctx, dequant_k, bk, kx, {HSK, (uint32_t)k->ne[2], KV, 0},
                                     (uint64_t)ovra_nelements(k));
            if (ovra_vk_fa_dispatch_hook) ovra_vk_fa_dispatch_hook(dequant_v->name);
            ovra_vk_dispatch_to_fp16(ctx, subctx, dequant_v, bv, vx, {HSV, (uint32_t)v->ne[2], KV, 0},
                                     (uint64_t)ovra_nelements(v));
        }
        // The attention pass reads what these dispatches write, so the barrier comes before the
        // ranges of K and V are switched to the copies.
        ovra_vk_sync_buffers(ctx, subctx);
        bk = kx;
        bv = vx;
    }
    const vk_buffer_range bd = ovra_vk_tensor_subbuffer(ctx, dst);
    // Q's range fills the slots of absent operands so that the number of bindings stays constant.
    // The mask flag and the sinks bit tell the shader not to read them.
    const vk_buffer_range bm = mask ? ovra_vk_tensor_subbuffer(ctx, mask) : bq;
    const vk_buffer_range bs = sinks ? ovra_vk_tensor_subbuffer(ctx, sinks) : bq;
    vk_buffer_range by = bq;
    if (p.mask_opt || p.sparse) {
        by = whole(ctx, ctx->prealloc_y);
        // The scratch is about to be overwritten, so the record of the pipeline and tensor that
        // last filled it is cleared.
        ctx->prealloc_y_last_pipeline_used = nullptr;
        ctx->prealloc_y_last_tensor_used = nullptr;
    }

    if (p.mask_opt) {
        fa_dispatch(ctx, subctx, mask_pipeline, {bm, by}, &p.mask_pc, sizeof(p.mask_pc),
                    {p.mask_pc.words_per_row, (p.mask_pc.nem1 + Br - 1) / Br, p.mask_pc.nem2 * (uint32_t)mask->ne[3]});
        ovra_vk_sync_buffers(ctx, subctx);
    }
    if (p.sparse) {
        // One workgroup for each row of the mask, each writing that row's list. The barrier after
        // it makes the lists visible to the attention pass.
        fa_dispatch(ctx, subctx, compact, {bm, by}, &p.sparse_pc, sizeof(p.sparse_pc),
                    {(uint32_t)mask->ne[1], (uint32_t)mask->ne[2], (uint32_t)mask->ne[3]});
        ovra_vk_sync_buffers(ctx, subctx);
    }

    if (p.xe == FA_XE_DECODE) {
        const vk_xe_fa_decode_scratch& sc = p.xe_scratch;
        // Ranges are cut to the largest binding the device allows. The plan has checked that the
        // whole decode scratch fits in one, so the cut does not reach the regions in use.
        auto x_from = [&](uint64_t offset) {
            const uint64_t o = xe_base + offset;
            return vk_buffer_range{ctx->prealloc_x, o,
                                   std::min<uint64_t>(ctx->prealloc_x->size - o,
                                                      d.properties.limits.maxStorageBufferRange)};
        };
        if (ovra_vk_fa_dispatch_hook) ovra_vk_fa_dispatch_hook(q_copy->name);
        ovra_vk_cpy_to_contiguous(ctx, subctx, q_copy, q, ovra_vk_tensor_subbuffer(ctx, q, true), x_from(0));
        // The first pass reads the copy of Q, K and the mask, and writes the two scratch regions.
        // The second combines them with V and the sinks into the output. Without the barrier
        // between them it could read unfinished data.
        fa_dispatch(ctx, subctx, pipeline, {x_from(0), bk, bm, x_from(sc.p_offset), x_from(sc.max_offset)}, &p.xe_pc,
                    sizeof(p.xe_pc), p.xe_elements[0]);
        ovra_vk_sync_buffers(ctx, subctx);
        fa_dispatch(ctx, subctx, xe_pipeline2, {x_from(sc.p_offset), bv, x_from(sc.max_offset), bs, bd}, &p.xe_pc,
                    sizeof(p.xe_pc), p.xe_elements[1]);
        ctx->prealloc_x_need_sync = true;
    } else if (p.xe == FA_XE_PREFILL) {
        fa_dispatch(ctx, subctx, pipeline, {bq, bk, bv, bm, bs, bd}, &p.xe_pc, sizeof(p.xe_pc), p.xe_elements[0]);
    } else if (p.split_k > 1) {
        ovra_vk_request_descriptor_sets(ctx, d.pipeline_fa_split_k_reduce, 1);
        if (ctx->prealloc_split_k_need_sync) ovra_vk_sync_buffers(ctx, subctx);
        const vk_buffer_range bsk = whole(ctx, ctx->prealloc_split_k);
        // The split form writes partials to the scratch in place of dst, and the reduce pass
        // merges them into the output. The last two slots receive the y scratch for the mask scan
        // or the lists, or Q as a filler.
        fa_dispatch(ctx, subctx, pipeline, {bq, bk, bv, bm, bs, bsk, p.mask_opt ? by : bq, p.sparse ? by : bq},
                    &p.pc, sizeof(p.pc), p.main_elements);
        ovra_vk_sync_buffers(ctx, subctx);
        fa_dispatch(ctx, subctx, d.pipeline_fa_split_k_reduce, {bsk, bs, bd}, &p.reduce_pc, sizeof(p.reduce_pc),
                    {(uint32_t)dst->ne[1], p.reduce_pc.D, (uint32_t)(dst->ne[2] * dst->ne[3])});
        ctx->prealloc_split_k_need_sync = true;
    } else {
        fa_dispatch(ctx, subctx, pipeline, {bq, bk, bv, bm, bs, bd, p.mask_opt ? by : bq, p.sparse ? by : bq}, &p.pc,
                    sizeof(p.pc), p.main_elements);
    }
    // Leaves the barrier to the next user of the scratch, which tests the flag before it writes.
    if (p.mask_opt || p.sparse) ctx->prealloc_y_need_sync = true;
    if (p.prepass) ctx->prealloc_x_need_sync = true;
}

// ---- dedicated decode and prefill kernels ----

static uint32_t next_pow2(uint32_t in) {
    // Smallest power of two not below the input: 5 gives 8, and 8 stays 8.
    OVRA_ASSERT(in != 0);
    uint32_t r = 1;
    while (r < in) r <<= 1;
    return r;
}

// Works for divisors that are not powers of two as well; y must not be 0.
static uint64_t round_up(uint64_t x, uint64_t y) { return (x + y - 1) / y * y; }

// Derives the workgroup, tile and slice sizes of the dedicated kernels, and an estimate of their
// shared memory, from the key alone. Plan and registration both call it, so it has to give the
// same answer for the same device and key.
vk_xe_fa_params ovra_vk_fa_get_tuning_params(const vk_device_struct& d, const vk_xe_fa_key& key, bool is_prefill) {
    vk_xe_fa_params r;
    uint32_t A, B, tm;
    if (d.architecture == INTEL_SIMD8) {
        A = 8, B = 8, tm = 8;
    } else if (d.architecture == INTEL_SIMD16) {
        A = 16, B = 16, tm = 8;
    } else {
        A = 32, B = 16, tm = 16;
    }
    r.TM = tm, r.TN = B, r.TK = 16;
    const uint32_t hsv = key.HSV;
    // Output columns are sliced in units of the tile height. The selection asks for HSV in
    // multiples of 16, which satisfies both possible heights, 8 and 16.
    OVRA_ASSERT(hsv % tm == 0);
    const bool intel = d.vendor_id == 0x8086;
    const uint32_t HSK = key.HSK, HSV = key.HSV;
    if (is_prefill) {
        const uint32_t F = A == 8 ? 32 : 16;
        r.wg_size[0] = F * A;
        r.subgroup[0] = A;
        const uint32_t v = HSK > 256 ? 8 : HSK > 160 ? 4 : HSK > 64 ? 2 : 1;
        // Longer heads leave room for fewer rows: HSK 64 gives 256 rows, 128 gives 128, 256 gives
        // 64, and larger ones 32.
        r.Wr = 256 / v;
        r.step_p = intel ? (HSK > 256 ? 16 : 32) : 16;
        // q_reg is the part of a Q row that costs no shared memory; the rest is charged at 2 bytes
        // an element. HSK 192 leaves 64 columns to pay for, and HSK 1024 leaves 384.
        r.q_reg = HSK > 512 ? HSK - 384 : std::min<uint32_t>(HSK, 128);
        r.gqa_fold = 1;
        // Heads are folded when K and V are shared alike and the mask does not vary by head. The
        // factors fall, so the largest fit wins: with a ratio of 12, v 2 and subgroups of 16, the
        // factors 16 and 8 do not divide 12, and 4 is taken because 4 * 2 is within 16.
        if (!key.b3 && key.gqa_ratio == key.qv_ratio) {
            for (uint32_t f : {16u, 8u, 4u, 2u}) {
                if (key.gqa_ratio % f == 0 && f * v <= (A <= 16 ? 16u : 8u)) {
                    r.gqa_fold = f;
                    break;
                }
            }
        }
        // Divides the output columns over v slices in whole tiles: HSV 64 with tiles of 8 and v 2
        // gives 32.
        r.Bc = tm * ceil_div(HSV / tm, v);
        r.acc_count = tm == 8 && r.Bc % 16 == 0 ? 2 : 1;
        r.Flags = (key.b0 ? 1 : 0) + (key.b1 ? 2 : 0) + (key.b2 ? 4 : 0) + (intel ? 8 : 0);
        const uint64_t E = r.Wr / r.gqa_fold;
        const uint64_t D = (HSK % 64 != 0 || HSK > 512 || F * A > 256) ? 4 : 8;
        const uint64_t L = ((uint64_t)r.step_p * HSK + D * F * A - 1) / (D * F * A);
        const bool small = HSK <= 128 && HSV <= 128;
        const uint64_t H = 32ull * F * tm;
        const uint64_t G = E <= 64 ? 2 * E * r.step_p : 0;
        const uint64_t I = HSK <= 576 ? 2 * L * D * F * A : H;
        const uint64_t M = r.Wr / B == F ? 0 : 4ull * r.Wr;
        const uint64_t J = intel ? 0 : 4ull * B * tm * F;
        r.shmem_bytes = std::max(J, small ? G + I : std::max(G + I, H)) + M + 4ull * r.Wr * r.step_p +
                        (small ? 2ull * r.step_p * HSV : 0) + 2ull * r.Wr * (HSK - r.q_reg);
        return r;
    }
    const uint32_t N = key.rows, qv = key.qv_ratio;
    const uint32_t npN = next_pow2(N), npqv = next_pow2(qv);
    // Row counts are rounded up to a power of two and the result is held between 64 and 256: 3
    // rows with subgroups of 16 give 4 * 16 = 64.
    r.wg_size[0] = std::min<uint32_t>(std::max<uint32_t>(A * npN, 64), 256);
    r.subgroup[0] = r.subgroup[1] = A;
    // The plan sends at most 8 rows here, and 256 / A is at least 8, so a single block holds all
    // of them.
    r.Br = std::min(256 / A, N);
    r.p_reduce = 32;
    r.p_per_loop = qv <= 32 ? 256 : 128;
    r.wg_size[1] = (r.p_per_loop / 16) * A;
    const uint64_t F = r.wg_size[1] / A;
    r.Bc2 = intel ? (qv > 16 ? 8 : 16) : 16;
    // The more Q heads share a V head, the fewer query rows one group takes: a ratio of 4 allows 4
    // rows, and above 16 it is one. N caps the result.
    r.Wr2 = std::min<uint32_t>(std::max<uint32_t>(16 / npqv, 1), N);
    r.Flags2 = key.b0 ? 1 : 0;
    const uint64_t m1 = (uint64_t)r.Wr2 * qv, wg1 = r.wg_size[1];
    const uint64_t J = round_up(m1, B);
    const uint64_t K = (m1 * r.p_per_loop + 4 * wg1 - 1) / (4 * wg1);
    const uint64_t L = (m1 * r.p_per_loop) / 32;
    const uint64_t P = std::max<uint64_t>(32ull * tm * F, 4 * std::max<uint64_t>(4 * wg1 * K, J * r.p_per_loop)) +
                       8 * round_up(L, wg1);
    const uint64_t O = 4 * J * F * r.Bc2;
    const uint64_t X = std::max(P, O) + 4 * (round_up(F * K, A) + round_up(round_up(m1, F), A));
    // One workgroup size serves both passes' estimates, so the largest need counts. SIMD16 on
    // Intel with one row and no shared heads: the first pass needs 1024 or 2176 bytes and X is
    // 18432 + 128, which gives 18560.
    r.shmem_bytes = std::max<uint64_t>({32ull * tm * (r.wg_size[0] / A), 128 * (round_up(key.gqa_ratio, B) + r.Br), X});
    return r;
}

// Counts the arrays declared by the prefill shader, which can exceed the tuning's estimate; the
// plan takes the larger. For the case with HSK and HSV 64 and 256 rows: 4096 + 32768 + 16384 +
// 3072 + 2 = 56322 bytes against 40960.
uint64_t ovra_vk_fa_xe_prefill_declared_shmem(const vk_xe_fa_params& t, uint32_t HSK, uint32_t HSV) {
    const uint64_t nsg = t.wg_size[0] / t.subgroup[0], tk = t.TK;
    const uint64_t vs = round_up(HSV, t.TN), kvs = std::max<uint64_t>(HSK, vs);
    const uint64_t sp = (uint64_t)t.Wr * t.step_p;
    return 2 * t.step_p * kvs + 4 * std::max<uint64_t>(sp, nsg * t.TM * t.TN) + 2 * std::max<uint64_t>(sp, nsg * t.TM * tk) +
           12ull * t.Wr + 2 * ((uint64_t)t.Wr * (HSK - t.q_reg) + 1);
}

bool ovra_vk_fa_xe_tile_listed(const vk_device_struct& d, const vk_xe_fa_params& t) {
    // The order M, N, K must match that of the device's list, since the search compares whole
    // shapes.
    const std::array<uint32_t, 3> tile = {t.TM, t.TN, t.TK};
    const auto& listed = d.coopmat_f16_acc_f32_shapes;
    return std::find(listed.begin(), listed.end(), tile) != listed.end();
}

static bool strides_aligned(const ovra_tensor* t, uint64_t n) {
    OVRA_ASSERT(t != nullptr && n != 0);
    // n is in bytes. The view offset counts too, because aligned strides alone do not make the
    // first row aligned.
    const uint64_t offset = (uint64_t)t->view_offs;
    return t->nb[1] % n == 0 && t->nb[2] % n == 0 && t->nb[3] % n == 0 && offset % n == 0;
}

bool ovra_vk_fa_xe_selected(const vk_device_struct& d, const ovra_tensor* dst, bool sparse) {
    const ovra_tensor* q = dst->src[0];
    const ovra_tensor* k = dst->src[1];
    const ovra_tensor* v = dst->src[2];
    const ovra_tensor* mask = dst->src[3];
    const uint32_t dev = d.properties.deviceID;
    // The mask pointer is tested before its type is read. Bias, softcap and sparse lists rule
    // these kernels out, and HSV in multiples of 16 keeps the assertion on the tile height from
    // firing.
    return d.xe_flash_attn && dev != 0xFD80 && dev != 0xFD81 && k->ne[0] % 32 == 0 && v->ne[0] % 16 == 0 &&
           mask != nullptr && !sparse && ovra_get_op_params_f32(dst, 1) == 0 && ovra_get_op_params_f32(dst, 2) == 0 &&
           strides_aligned(k, 16) && strides_aligned(v, 16) && q->type == OVRA_TYPE_F32 &&
           k->type == OVRA_TYPE_F16 && v->type == OVRA_TYPE_F16 && mask->type == OVRA_TYPE_F16;
}

// Lays out the copy of Q, the per-position results and the per-block maxima one after another.
// With N 1, HSK 64, KV 100, 8 heads, neq3 1 and alignment 64, there are 4 blocks: Q takes 24 * 64
// * 2 = 3072 bytes, the next region 2048 from offset 3072, and the last 128 from 5120, in total
// 5248.
vk_xe_fa_decode_scratch ovra_vk_fa_xe_decode_scratch(uint32_t N, uint32_t HSK, uint32_t KV, uint32_t neq2,
                                                      uint32_t neq3, uint64_t align) {
    vk_xe_fa_decode_scratch r;
    const uint64_t nblocks = ceil_div(KV, 32), R = (uint64_t)neq3 * neq2 * N;
    // Q is given room for 16 heads more than it has; these are part of the total that the plan
    // compares with the binding limit.
    r.q_bytes = ((uint64_t)neq3 * neq2 + 16) * N * HSK * 2;
    // Each region starts where a binding may.
    r.p_offset = round_up(r.q_bytes, align);
    r.p_bytes = nblocks * 32 * R * 2;
    r.max_offset = round_up(r.p_offset + r.p_bytes, align);
    r.max_bytes = nblocks * R * 4;
    r.total = r.max_offset + r.max_bytes;
    return r;
}
