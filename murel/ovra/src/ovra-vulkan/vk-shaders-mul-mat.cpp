// Pipelines of the matrix products: the conversions to f16 that precede the
// f16 products, and the products themselves.
#include "ovra-vulkan-impl.h"
#include "ovra-vulkan-push-constants.h"
#include "ovra-vulkan-shaders.h"
#include "vk-mul-mat.h"
#include "ovra-platform.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

// Chooses and registers the device's matrix-product pipelines. ovra_vk_register_mul_mat_pipelines
// picks one of three paths by cooperative-matrix support; where cooperative matrix 2 is absent,
// shared-memory checks clear per-type tile flags before the sets are built, because set creation
// reads those flags. Tile configurations start from a base list, take vendor overrides, and become
// the specialisation constants and workgroup denominators of pipelines kept in a map on the
// device. Matrix-vector products, dequantisation and helper shaders are registered afterwards on
// every path. The size-based tile choice later works on the finished sets.
static const ovra_vk_shader_module& mm_module(const char* name) {
    const ovra_vk_shader_module* m = ovra_vk_find_shader_module(name);
    if (m == nullptr) OVRA_ABORT("ovra_vulkan: no embedded shader module %s", name);
    return *m;
}

// Each conversion binds two buffers and takes no specialisation constants. Its slot is indexed by
// the source type, so a type without a row here leaves its slot untouched.
static void register_dequant(vk_device_struct& d, vk_shader_load_pass& pass) {
    struct row {
        ovra_type type;
        // Used both as the pipeline name and to look up the embedded module, so a name that
        // matches no module aborts registration.
        const char* name;
        uint32_t per_wg;
        bool transpose;
    };
    // Registration order and values per workgroup; the local sizes live in the modules.
    static const row rows[] = {
        {OVRA_TYPE_F32, "f32_to_f16", 4096, false},
        {OVRA_TYPE_Q1_0, "dequant_q1_0", 2048, false},
        {OVRA_TYPE_Q2_0, "dequant_q2_0", 1024, false},
        {OVRA_TYPE_Q4_0, "dequant_q4_0", 4096, false},
        {OVRA_TYPE_Q4_1, "dequant_q4_1", 4096, false},
        {OVRA_TYPE_Q5_0, "dequant_q5_0", 4096, false},
        {OVRA_TYPE_Q5_1, "dequant_q5_1", 4096, false},
        {OVRA_TYPE_Q8_0, "dequant_q8_0", 4096, false},
        {OVRA_TYPE_Q2_K, "dequant_q2_k", 16384, false},
        {OVRA_TYPE_Q3_K, "dequant_q3_k", 16384, false},
        {OVRA_TYPE_Q4_K, "dequant_q4_k", 8192, false},
        {OVRA_TYPE_Q5_K, "dequant_q5_k", 16384, false},
        {OVRA_TYPE_Q6_K, "dequant_q6_k", 16384, false},
        {OVRA_TYPE_TQ1_0, "dequant_tq1_0", 1024, false},
        {OVRA_TYPE_TQ2_0, "dequant_tq2_0", 16384, false},
        {OVRA_TYPE_IQ1_S, "dequant_iq1_s", 8192, false},
        {OVRA_TYPE_IQ1_M, "dequant_iq1_m", 8192, false},
        {OVRA_TYPE_IQ2_XXS, "dequant_iq2_xxs", 8192, false},
        {OVRA_TYPE_IQ2_XS, "dequant_iq2_xs", 8192, false},
        {OVRA_TYPE_IQ2_S, "dequant_iq2_s", 8192, false},
        {OVRA_TYPE_IQ3_XXS, "dequant_iq3_xxs", 8192, false},
        {OVRA_TYPE_IQ3_S, "dequant_iq3_s", 8192, false},
        {OVRA_TYPE_IQ4_XS, "dequant_iq4_xs", 8192, false},
        {OVRA_TYPE_IQ4_NL, "dequant_iq4_nl", 4096, false},
        {OVRA_TYPE_MXFP4, "dequant_mxfp4", 4096, false},
        {OVRA_TYPE_NVFP4, "dequant_nvfp4", 4096, false},
    };
    for (const row& r : rows) {
        vk_pipeline& slot = r.transpose ? d.pipeline_dequant_transpose[r.type] : d.pipeline_dequant[r.type];
        ovra_vk_request_pipeline(d, pass, slot, r.name, mm_module(r.name), 2, sizeof(vk_op_dequant_push_constants),
                                 {r.per_wg, 1, 1}, {}, 1);
    }
}

// ---- tile configurations of the scalar path ----

bool ovra_vk_driver_supports_path(const vk_device_struct& d) {
    // Only the proprietary AMD driver is judged by its version; any other driver passes.
    return d.driver_id != VK_DRIVER_ID_AMD_PROPRIETARY || ovra_vk_amd_driver_version_ok(d.properties.driverVersion);
}

// The general (BK 16) or quantised (BK 32) list before any vendor override, with the factors of
// the device's cooperative matrices when `cm`.
static std::vector<vk_matmul_tile_config> base_tiles(const vk_device_struct& d, bool quantised, bool cm) {
    const uint32_t sg = d.subgroup_size;
    // The small tile runs max(sg, 32) invocations in warps of max(sg, 8). With subgroup size 16
    // that is 32 invocations, WM 16 and two warps; with 64 it is 64 invocations, WM 32 and one
    // warp.
    const uint32_t sg8 = std::max(sg, 8u), sg32 = std::max(sg, 32u), sg8c = std::min(sg8, 64u);
    // Across the lists BLOCK_SIZE / WARP equals (BM / WM) * (BN / WN), one warp for each WM x WN
    // piece. For the medium tile with warps of 32 both sides give 4. Keep this balance when
    // changing a shape.
    const uint32_t small_wm = sg8 * 32 / sg32;
    const uint32_t bk = quantised ? 32 : 16;
    // With cooperative matrices all three tiles take the device's own M, N and K. Otherwise the
    // factors grow with the tile: 2 x 2, 4 x 2, 4 x 4, with TK 1.
    const uint32_t tm_s = cm ? d.coopmat_m : 2, tn_s = cm ? d.coopmat_n : 2, tk = cm ? d.coopmat_k : 1;
    const uint32_t tm = cm ? d.coopmat_m : 4, tn_m = cm ? d.coopmat_n : 2, tn_l = cm ? d.coopmat_n : 4;
    // {BLOCK_SIZE, BM, BN, BK, WM, WN, WMITER, TM, TN, TK, WARP}
    return {
        {{sg32, 32, 32, bk, small_wm, 32, 2, tm_s, tn_s, tk, sg8}, {32, 32, 1}, 32, 0},
        {{128, 64, 64, bk, sg8c, 32, 2, tm, tn_m, tk, sg8c}, {64, 64, 1}, 64, 0},
        {{128, 128, 128, bk, 2 * sg8c, 64, 2, tm, tn_l, tk, sg8c}, {128, 128, 1}, 128, 0},
    };
}

// Rewrites the medium and large entries in place according to vendor, architecture and driver. The
// small tile stays as it was built, and a list with fewer than three entries is left alone.
void ovra_vk_vendor_tiles(const vk_device_struct& d, std::vector<vk_matmul_tile_config>& list, vk_tile_list which) {
    if (list.size() < 3) return;
    const uint32_t sg = d.subgroup_size;
    const uint32_t sg8c = std::min(std::max(sg, 8u), 64u), sg16c = std::min(std::max(sg, 16u), 64u);
    const bool cm = d.coopmat_support;
    const uint32_t m = d.coopmat_m, n = d.coopmat_n, k = d.coopmat_k;
    vk_matmul_tile_config& medium = list[1];
    vk_matmul_tile_config& large = list[2];
    const bool general = which == vk_tile_list::general, quantised = which == vk_tile_list::quantised;
    const bool integer = which == vk_tile_list::integer, integer_k = which == vk_tile_list::integer_k;
    // Tile values of the override; the denominators always follow BM and BN.
    auto set = [](vk_matmul_tile_config& c, std::vector<uint32_t> v) {
        // Alignment and narrow_n are not touched, so an override keeps those of the entry it
        // replaces.
        c.spec = std::move(v);
        c.wg_denoms[0] = c.spec[1], c.wg_denoms[1] = c.spec[2], c.wg_denoms[2] = 1;
    };
    // Wave64 devices reach the other branch unless they run the proprietary driver. There the
    // general and K lists keep their shapes, as only the four tags named in its condition are
    // changed.
    if (d.architecture != AMD_WAVE64 || d.driver_id == VK_DRIVER_ID_AMD_PROPRIETARY) {
        if (d.vendor_id == 0x1002 && cm && ovra_vk_driver_supports_path(d)) {
            // Larger workgroups over the same 128 x 128 tile.
            if (general) set(large, {256, 128, 128, 16, sg8c, 64, 2, m, n, k, sg8c});
            if (integer || quantised) set(large, {256, 128, 128, 32, sg8c, 64, 2, m, n, k, sg8c});
            // The K list uses fixed 4 x 2 x 1 factors whatever matrix shape the device reports, a
            // single WMITER, and warps of at least 16.
            if (integer_k) set(large, {256, 128, 128, 32, sg16c, 64, 1, 4, 2, 1, sg16c});
        } else if (d.vendor_id == 0x5143 && cm) {
            // One 64 x 64 subgroup block a workgroup.
            if (general) set(medium, {64, 64, 64, 16, 64, 64, 1, m, n, k, 64});
            if (quantised) set(medium, {64, 64, 64, 32, 64, 64, 1, m, n, k, 64});
        }
    } else if (integer || quantised || which == vk_tile_list::integer_expert ||
               which == vk_tile_list::expert_quantised) {
        // Wave64 hardware on the open driver: 16-wide warps over the medium tile.
        set(medium, {256, 64, 64, 32, 16, 16, 2, 2, 2, 1, 16});
    }
    if (d.vendor_id == 0x8086 && cm) {
        if (general) set(large, {512, 128, 128, 16, sg8c, 32, 2, m, n, k, sg8c});
        if (quantised) {
            // Both shapes run 512 invocations in warps of 16, which is 32 warps, and both split
            // into 32 pieces of 32 x 32; only the long side changes.
            if (d.architecture == INTEL_SIMD8) {
                set(large, {512, 256, 128, 32, 32, 32, 2, m, n, k, 16});
            } else {
                set(large, {512, 128, 256, 32, 32, 32, 2, m, n, k, 16});
            }
        }
        // Reached for every list kind on this vendor with matrices, also those whose shape was not
        // overridden. ovra_vk_fallback_tiles sets the same value by hand, so change both together.
        large.align = 32;
    }
}

std::vector<vk_matmul_tile_config> ovra_vk_scalar_tiles(const vk_device_struct& d, bool quantised) {
    std::vector<vk_matmul_tile_config> list = base_tiles(d, quantised, d.coopmat_support);
    // The tag must agree with the list, because an override writes BK itself: 16 for general, 32
    // for quantised.
    ovra_vk_vendor_tiles(d, list, quantised ? vk_tile_list::quantised : vk_tile_list::general);
    return list;
}

std::vector<vk_matmul_tile_config> ovra_vk_fallback_tiles(const vk_device_struct& d) {
    // Built with cm false, so the factors are the scalar ones even on a device with cooperative
    // matrices, and the vendor shapes are not applied.
    std::vector<vk_matmul_tile_config> list = base_tiles(d, false, false);
    // The scalar factors, but the alignment the path set up: Intel's matrices align large tiles to 32.
    if (d.vendor_id == 0x8086 && d.coopmat_support && !d.coopmat2) list[2].align = 32;
    return list;
}

// ovra_vk_matmul_shmem_support adds this to a tile's need. A new type that keeps tables in shared
// memory needs a case here, since the default counts none and its tiles would be judged too small.
uint32_t ovra_vk_matmul_lut_bytes(ovra_type t) {
    switch (t) {
        case OVRA_TYPE_IQ2_XXS:
        case OVRA_TYPE_IQ3_S: return 2048;
        case OVRA_TYPE_IQ2_XS:
        case OVRA_TYPE_IQ1_S:
        case OVRA_TYPE_IQ1_M: return 4096;
        case OVRA_TYPE_IQ3_XXS: return 1024;
        case OVRA_TYPE_IQ4_NL:
        case OVRA_TYPE_IQ4_XS:
        case OVRA_TYPE_MXFP4: return 64;
        case OVRA_TYPE_IQ2_S: return 8192;
        case OVRA_TYPE_NVFP4: return 1088;
        default: return 0;
    }
}

// True when the estimated shared arrays of a tile stay within the device limit. With cooperative
// matrices it reads constants up to position 10, so it needs the eleven-value layout, not the
// five-value one of the cooperative-matrix-2 path.
bool ovra_vk_matmul_shmem_support(const vk_device_struct& d, const vk_matmul_tile_config& c, bool expert, ovra_type t) {
    const uint64_t bm = c.spec[1], bn = c.spec[2], bk = c.spec[3];
    const uint64_t pad = d.coopmat_support ? ((d.vendor_id == 0x8086 && d.driver_id == 5) ? 0 : 8) : 1;
    // BK plus padding values for each of BM + BN lines. A 64 x 64 tile with BK 32, 16-bit floats
    // and no matrices takes 33 * 128 * 2 = 8448 bytes. For IQ2_S another 8192 bytes of tables make
    // 16640, which misses a 16384 limit that Q4_0 meets.
    const uint64_t load = (pad + bk) * (bn + bm) * (d.fp16 ? 2 : 4);
    // One TM x TN block of four-byte values for each warp: 128 invocations in warps of 32 with 8 x
    // 8 matrices take 4 * 64 * 4 = 1024 bytes. The division comes first and truncates, so WARP
    // must divide BLOCK_SIZE.
    uint64_t result = d.coopmat_support ? (uint64_t)c.spec[0] / c.spec[10] * c.spec[8] * c.spec[7] * 4 : 0;
    // Expert tiles need four more bytes for each of the BN columns.
    if (expert) result += bn * 4;
    return d.properties.limits.maxComputeSharedMemorySize >= result + load + ovra_vk_matmul_lut_bytes(t);
}

// Clears the tile flags of the types whose tiles do not fit in shared memory.
void ovra_vk_matmul_shmem_pass(vk_device_struct& d) {
    const std::vector<vk_matmul_tile_config> q = ovra_vk_scalar_tiles(d, true);
    for (int t = 0; t < OVRA_TYPE_COUNT; t++) {
        // The small tile has nothing smaller to fall back to, so one type that cannot hold it
        // stops registration with an exception instead of losing just that type.
        if (!ovra_vk_matmul_shmem_support(d, q[0], false, (ovra_type)t)) {
            ovra_plat_log_printf("ovra_vulkan: Error: Shared memory size too small for matrix multiplication.\n");
            throw std::runtime_error("Shared memory size too small for matrix multiplication.");
        }
        bool(&f)[6][OVRA_TYPE_COUNT] = d.mul_mat_tiles[0];
        if (!ovra_vk_matmul_shmem_support(d, q[1], false, (ovra_type)t)) {
            // Row 0 is the large tile and row 1 the medium. Both go together, so a failing medium
            // tile does not leave the large one enabled above it.
            f[0][t] = f[1][t] = false;
        } else if (!ovra_vk_matmul_shmem_support(d, q[2], false, (ovra_type)t)) {
            f[0][t] = false;
        }
    }
}

// ---- the integer-dot tiles ----

static bool int_dot_k_list(ovra_type t) {
    // IQ3_S is handled like the K types here. Membership sets WMITER to 1, raises the lowest
    // expert warp to 16 and picks the K tags for the vendor overrides.
    return t == OVRA_TYPE_Q2_K || t == OVRA_TYPE_Q3_K || t == OVRA_TYPE_Q4_K || t == OVRA_TYPE_Q5_K ||
           t == OVRA_TYPE_Q6_K || t == OVRA_TYPE_IQ3_S;
}

std::vector<vk_matmul_tile_config> ovra_vk_integer_tiles(const vk_device_struct& d, ovra_type t, bool expert) {
    const bool k = int_dot_k_list(t);
    const uint32_t wmiter = k ? 1 : 2;
    // Expert tiles on vendor 0x8086 are sized for the smallest subgroup when the size can be
    // controlled; plain tiles keep the reported size.
    const uint32_t sg = expert ? (d.vendor_id == 0x8086 && d.subgroup_size_control ? d.subgroup_min_size : d.subgroup_size)
                               : d.subgroup_size;
    // Plain lists and the expert ones of the _0 types warp from 8, the expert K list from 16.
    const uint32_t lo = expert && k ? 16 : 8;
    // With subgroup size 8 the expert K list gets w = 16, so its small tile runs two warps of 16,
    // where the plain list runs four warps of 8.
    const uint32_t w = std::max(sg, lo), wc = std::min(w, 64u), s32 = std::max(sg, 32u);
    const uint32_t small_wm = w * 32 / s32;
    // {BLOCK_SIZE, BM, BN, BK, WM, WN, WMITER, TM, TN, TK, WARP}; small, medium, large.
    std::vector<vk_matmul_tile_config> list = {
        {{s32, 32, 32, 32, small_wm, 32, wmiter, 2, 1, 1, w}, {32, 32, 1}, 32, 0},
        {{128, 64, 64, 32, wc, 32, wmiter, 2, 2, 1, wc}, {64, 64, 1}, 64, 0},
        {{128, 128, 128, 32, 2 * wc, 64, wmiter, 4, 4, 1, wc}, {128, 128, 1}, 128, 0},
    };
    // The overrides come last because they replace whole entries of the finished list. No shape
    // override names integer_expert_k, so such a list keeps its constants and at most has its
    // large alignment lowered to 32.
    ovra_vk_vendor_tiles(d, list,
                         expert ? (k ? vk_tile_list::integer_expert_k : vk_tile_list::integer_expert)
                                : (k ? vk_tile_list::integer_k : vk_tile_list::integer));
    return list;
}

// Estimates the shared memory of an integer-dot tile from the block layouts it caches: matrix
// blocks along BM and activation blocks along BN. The sizes mirror struct layout rules, so they
// must follow the shader's cached structs.
bool ovra_vk_pipeline_shmem_fits(const vk_device_struct& d, const vk_matmul_tile_config& c, bool expert, ovra_type t) {
    // s is the size of one float and v of two, at 16 or 32 bits depending on the device.
    const uint32_t s = d.fp16 ? 2 : 4, v = d.fp16 ? 4 : 8;
    // Members of the cached block of the matrix type, {size, alignment}; the last is the scale pair.
    uint32_t m[3][2] = {{32, 4}, {s, s}, {0, 1}};
    switch (t) {
        case OVRA_TYPE_Q4_0: m[0][0] = 16; break;
        case OVRA_TYPE_Q4_1: case OVRA_TYPE_Q3_K: case OVRA_TYPE_Q4_K: m[0][0] = 16, m[1][0] = m[1][1] = v; break;
        case OVRA_TYPE_Q5_0: m[0][0] = 16, m[1][0] = m[1][1] = 4, m[2][0] = m[2][1] = s; break;
        case OVRA_TYPE_Q5_1: m[0][0] = 16, m[1][0] = m[1][1] = 4, m[2][0] = m[2][1] = v; break;
        case OVRA_TYPE_Q2_K: m[0][0] = 8, m[1][0] = m[1][1] = 2, m[2][0] = m[2][1] = v; break;
        case OVRA_TYPE_Q5_K: case OVRA_TYPE_Q6_K: case OVRA_TYPE_NVFP4: m[1][0] = m[1][1] = v; break;
        case OVRA_TYPE_Q8_0: case OVRA_TYPE_IQ4_NL: case OVRA_TYPE_IQ3_S: case OVRA_TYPE_IQ4_XS: case OVRA_TYPE_MXFP4:
        case OVRA_TYPE_Q2_0:
            break;
        // A type without a layout here counts as not fitting, however large the limit is.
        default: return false;
    }
    // Members at the next multiple of their alignment, the block rounded up to its largest one.
    auto block = [](const uint32_t (&ms)[3][2]) {
        uint64_t off = 0, align = 1;
        for (const auto& x : ms) {
            if (x[0] == 0) continue;
            // Q5_0 with 16-bit floats: 16 bytes, then 4 at offset 16, then 2 at offset 20. That
            // ends at 22, which the return rounds up to 24 because the largest alignment is 4.
            off = (off + x[1] - 1) / x[1] * x[1] + x[0];
            align = std::max<uint64_t>(align, x[1]);
        }
        return (off + align - 1) / align * align;
    };
    // The activation block is 32 value bytes and two floats: 36 bytes with 16-bit floats, and 40
    // with 32-bit ones, where the alignment rises to 8.
    const uint32_t act[3][2] = {{32, 4}, {v, v}, {0, 1}};
    const uint64_t a_block = block(m), b_block = block(act);
    // Plain tiles cache four blocks for each row and column, expert tiles one.
    const uint64_t k = expert ? 1 : 4, bm = c.spec[1], bn = c.spec[2];
    uint64_t e = 0;
    if (t == OVRA_TYPE_Q8_0 || t == OVRA_TYPE_Q3_K || t == OVRA_TYPE_Q6_K || t == OVRA_TYPE_IQ3_S ||
        t == OVRA_TYPE_IQ4_XS || t == OVRA_TYPE_MXFP4) {
        // In the mixed-signedness form these types need eight more bytes for each cached
        // activation block, so a plain 64-wide tile adds 4 * 64 * 8 = 2048. The other form adds a
        // flat four bytes.
        e = ovra_vk_int_dot_mixed_form(d) ? k * bn * 8 : 4;
    }
    // A plain 64 x 64 tile of Q4_0 with 16-bit floats needs 64 * 4 * 36 = 9216 bytes for
    // activations and 4 * 64 * 20 = 5120 for the matrix. The sum, 14336, fits a limit of 16384.
    // The 2048 of IQ3_S is the same table size as in ovra_vk_matmul_lut_bytes.
    const uint64_t need = e + bn * (k * b_block + (expert ? 4 : 0)) + k * bm * a_block + (t == OVRA_TYPE_IQ3_S ? 2048 : 0);
    return d.properties.limits.maxComputeSharedMemorySize >= need;
}

// Clears the integer tile flags of the tiles that do not fit (the integer cooperative-matrix
// tiles in that mode): the small one not fitting clears all three, else the medium the medium
// and large, else the large.
void ovra_vk_matmul_int_shmem_pass(vk_device_struct& d) {
    for (int t = 0; t < OVRA_TYPE_COUNT; t++) {
        // Plain and expert rows are judged apart because their needs differ, so a type may lose
        // its plain tiles and keep its expert ones.
        for (bool expert : {false, true}) {
            const std::vector<vk_matmul_tile_config> c = ovra_vk_int_shmem_tiles(d, (ovra_type)t, expert);
            bool(&f)[6][OVRA_TYPE_COUNT] = d.mul_mat_tiles[1];  // [large, medium, small] (+3 expert)
            const int o = expert ? 3 : 0;
            if (!ovra_vk_matmul_int_tile_fits(d, c[0], expert, (ovra_type)t)) {
                // Unlike in the float pass this is no error: with all three plain flags off, set
                // creation finds no tile to keep and the type simply gets no plain integer set.
                f[o][t] = f[o + 1][t] = f[o + 2][t] = false;
            } else if (!ovra_vk_matmul_int_tile_fits(d, c[1], expert, (ovra_type)t)) {
                f[o][t] = f[o + 1][t] = false;
            } else if (!ovra_vk_matmul_int_tile_fits(d, c[2], expert, (ovra_type)t)) {
                f[o][t] = false;
            }
        }
    }
}

// ---- set registration ----

bool ovra_vk_narrow_tile_or_last(const vk_matmul_pipeline_set& pairs, uint32_t n, uint32_t& tile) {
    // The first narrow tile that covers n wins, so narrow entries must be stored in ascending
    // width. With widths 16 and 32, n = 20 takes the second, and n = 40 finds none.
    for (uint32_t i = 0; i < pairs.size(); i++) {
        if (pairs[i].narrow_n != 0 && pairs[i].narrow_n >= n) {
            tile = i;
            return true;
        }
    }
    // Without a match the result is the last full-width entry, stepping over narrow ones stored
    // behind it, and the false return tells the caller that size rules still apply.
    tile = 0;
    for (uint32_t i = 0; i < pairs.size(); i++) {
        if (pairs[i].narrow_n == 0) tile = i;
    }
    return false;
}

uint32_t ovra_vk_select_tile_by_size(uint32_t m, uint32_t n, uint32_t, uint32_t, const vk_matmul_pipeline_set& pairs) {
    // An empty set also yields 0, which is then not a valid index, so callers have to check for
    // emptiness themselves.
    if (pairs.size() < 2) return 0;
    uint32_t last = 0;
    if (ovra_vk_narrow_tile_or_last(pairs, n, last)) return last;
    // The limits are the sides of the small and medium tiles. With three full-width tiles, m = 100
    // and n = 48 passes this test and ends on the medium tile because n is at most 64; m = 100 and
    // n = 65 gets the large one.
    if (m <= 32 || n <= 32) return 0;
    if (last == 1 || m <= 64) return 1;
    if (n <= 64) return 1;
    return last;
}

namespace {
// Creates sets whose modules are looked up by name and whose constants are the tile values plus a
// flag. It holds references, so it must not outlive the device and the load pass.
struct set_builder {
    vk_device_struct& d;
    vk_shader_load_pass& pass;
    // Registers (or re-registers) the set of `key` over the configurations the type's flags keep.
    // Expert sets bind five buffers and take the expert record and tile flags; a subgroup size
    // requires full subgroups of that size.
    void create(const vk_matmul_pipeline_key& key, const std::vector<vk_matmul_tile_config>& configs,
                const char* base, const char* module, bool typed, uint32_t subgroup = 0, bool integer = false) {
        // Pointers into configs, valid only during this call.
        std::vector<const vk_matmul_tile_config*> kept;
        // The integer-dot sets read the integer copy of the tile flags.
        const auto& tiles = d.mul_mat_tiles[integer ? 1 : 0];
        // Reordered to small, medium, large so that index i fits both the flags and the
        // configurations.
        const bool* flags[3] = {tiles[2], tiles[1], tiles[0]};
        if (key.mul_mat_id) flags[0] = tiles[5], flags[1] = tiles[4], flags[2] = tiles[3];
        const uint32_t params = key.mul_mat_id ? 5 : 4;
        const uint32_t push = key.mul_mat_id ? (uint32_t)sizeof(vk_mat_mat_id_push_constants)
                                             : (uint32_t)sizeof(vk_mat_mat_push_constants);
        for (size_t i = 0; i < configs.size(); i++) {
            if (configs[i].narrow_n != 0 || (i < 3 && flags[i][key.a_type])) kept.push_back(&configs[i]);
        }
        // Returning before the map access matters: operator[] would insert an empty set under the
        // key, and the type would look registered.
        if (kept.empty()) return;
        vk_matmul_pipeline_set& set = d.pipeline_matmul_sets[key];
        // On a repeated registration with unchanged flags the size is the same, so the existing
        // pairs keep their pipelines. Changed flags would shift which tile a pair stands for.
        set.resize(kept.size());
        const ovra_vk_shader_module& m = mm_module(module);
        for (size_t i = 0; i < kept.size(); i++) {
            const vk_matmul_tile_config& c = *kept[i];
            vk_matmul_pipeline_pair& pair = set[i];
            pair.align = c.align;
            pair.narrow_n = c.narrow_n;
            // Integer-dot sets have no aligned pipelines; their constant 11 picks the mixed-signedness form.
            for (int aligned = 0; aligned < (integer ? 1 : 2); aligned++) {
                std::vector<uint32_t> spec = c.spec;
                // The eleven tile values fill constants 0 to 10, so this one lands on 11 and the
                // type, when wanted, on 12. A tile list of another length would move both.
                spec.push_back(integer ? (uint32_t)ovra_vk_int_dot_mixed_form(d) : (uint32_t)aligned);
                if (typed) spec.push_back(key.a_type);
                // The number counts kept tiles and does not name a size: if the small tile's flag
                // is off, the medium tile is registered as _0.
                const std::string name = std::string(base) + (aligned ? "_aligned_" : "_") + std::to_string(i);
                ovra_vk_request_pipeline(d, pass, aligned ? pair.aligned : pair.unaligned, name.c_str(), m, params,
                                         push, {c.wg_denoms[0], c.wg_denoms[1], 1}, spec, aligned ? c.align : 1,
                                         false, subgroup != 0, subgroup);
            }
        }
    }
};

}  // namespace

// This overload takes the module by name and filters by the tile flags. The one that takes a
// module and a builder does not read the flags, so its callers filter beforehand where needed.
void ovra_vk_create_matmul_set(vk_device_struct& d, vk_shader_load_pass& pass, const vk_matmul_pipeline_key& key,
                               const std::vector<vk_matmul_tile_config>& configs, const char* name,
                               const char* module, bool typed, uint32_t subgroup, bool integer) {
    set_builder{d, pass}.create(key, configs, name, module, typed, subgroup, integer);
}

bool ovra_vk_int_dot_mixed_form(const vk_device_struct& d) {
    // True only where mixed-signedness products are accelerated and signed ones are not. Set
    // creation and ovra_vk_pipeline_shmem_fits both ask here, so the form compiled and the memory
    // counted for it agree.
    return d.int_dot_mixed_accelerated && !d.int_dot_signed_accelerated;
}

const std::vector<vk_mm_type_token>& ovra_vk_int_dot_set_types() {
    // Local static storage keeps the returned reference valid after the call.
    static const std::vector<vk_mm_type_token> types = {
        {OVRA_TYPE_Q2_0, "q2_0"}, {OVRA_TYPE_Q4_0, "q4_0"}, {OVRA_TYPE_Q4_1, "q4_1"},   {OVRA_TYPE_Q5_0, "q5_0"},
        {OVRA_TYPE_Q5_1, "q5_1"}, {OVRA_TYPE_Q8_0, "q8_0"}, {OVRA_TYPE_MXFP4, "mxfp4"}, {OVRA_TYPE_IQ4_XS, "iq4_xs"},
        {OVRA_TYPE_Q2_K, "q2_k"}, {OVRA_TYPE_Q3_K, "q3_k"}, {OVRA_TYPE_Q4_K, "q4_k"},   {OVRA_TYPE_Q5_K, "q5_k"},
        {OVRA_TYPE_Q6_K, "q6_k"}, {OVRA_TYPE_IQ3_S, "iq3_s"},
    };
    return types;
}

namespace {
struct type_token {
    ovra_type type;
    const char* token;
};
// These types share one set name, while each has its own module and also receives its type as a
// constant.
const type_token multi_types[] = {
    {OVRA_TYPE_Q1_0, "q1_0"}, {OVRA_TYPE_Q2_0, "q2_0"}, {OVRA_TYPE_Q4_0, "q4_0"},   {OVRA_TYPE_Q4_1, "q4_1"},
    {OVRA_TYPE_Q5_0, "q5_0"}, {OVRA_TYPE_Q5_1, "q5_1"}, {OVRA_TYPE_Q8_0, "q8_0"},   {OVRA_TYPE_Q2_K, "q2_k"},
    {OVRA_TYPE_Q3_K, "q3_k"}, {OVRA_TYPE_Q4_K, "q4_k"}, {OVRA_TYPE_Q5_K, "q5_k"},   {OVRA_TYPE_Q6_K, "q6_k"},
    {OVRA_TYPE_TQ1_0, "tq1_0"}, {OVRA_TYPE_TQ2_0, "tq2_0"},
};
// These types are named one by one and get no type constant, so their modules must be complete for
// a single type.
const type_token iq_types[] = {
    {OVRA_TYPE_IQ1_S, "iq1_s"},     {OVRA_TYPE_IQ1_M, "iq1_m"},   {OVRA_TYPE_IQ2_XXS, "iq2_xxs"},
    {OVRA_TYPE_IQ2_XS, "iq2_xs"},   {OVRA_TYPE_IQ2_S, "iq2_s"},   {OVRA_TYPE_IQ3_XXS, "iq3_xxs"},
    {OVRA_TYPE_IQ3_S, "iq3_s"},     {OVRA_TYPE_IQ4_XS, "iq4_xs"}, {OVRA_TYPE_IQ4_NL, "iq4_nl"},
    {OVRA_TYPE_MXFP4, "mxfp4"},     {OVRA_TYPE_NVFP4, "nvfp4"},
};
// The matrix-vector A types in registration order, with their row counts and group.
struct mmv_type {
    ovra_type type;
    const char* token;
    uint32_t rows;  // before the vendor adjustments: 1 standard, 2 k
    bool wide;
};
}  // namespace

// The lists sit in an unnamed namespace, so other sources reach them through this copy. The tokens
// point to string literals and stay valid after the vector is gone.
std::vector<vk_mm_type_token> ovra_vk_mm_set_types(bool iq) {
    std::vector<vk_mm_type_token> out;
    if (iq) {
        for (const type_token& t : iq_types) out.push_back({t.type, t.token});
    } else {
        for (const type_token& t : multi_types) out.push_back({t.type, t.token});
    }
    return out;
}

// The integer-dot sets: activations in q8_1, 32-bit accumulation, unaligned pipelines only; the
// 32-bit sub-path has no MXFP4 set.
static void register_int_dot_sets(vk_device_struct& d, set_builder& b, bool fp16) {
    // Without integer dot products no key with q8_1 activations is entered from here.
    if (!d.integer_dot_product) return;
    for (const vk_mm_type_token& t : ovra_vk_int_dot_set_types()) {
        if (!fp16 && t.type == OVRA_TYPE_MXFP4) continue;
        vk_matmul_pipeline_key k;
        k.a_type = t.type, k.b_type = OVRA_TYPE_Q8_1;
        // The set and module names differ in their prefix: matmul_q4_0_q8_1 is built from
        // mmq_q4_0_q8_1.
        const std::string n = std::string("matmul_") + t.token + "_q8_1";
        const std::string m = std::string("mmq_") + t.token + "_q8_1";
        b.create(k, ovra_vk_integer_tiles(d, t.type, false), n.c_str(), m.c_str(), false, 0, true);
    }
}

static void register_scalar_sets(vk_device_struct& d, vk_shader_load_pass& pass) {
    set_builder b{d, pass};
    // The entry point calls this only when there is no cooperative-matrix support, so both lists
    // carry the fixed scalar factors.
    const std::vector<vk_matmul_tile_config> general = ovra_vk_scalar_tiles(d, false);
    const std::vector<vk_matmul_tile_config> quantised = ovra_vk_scalar_tiles(d, true);
    auto key = [](ovra_type a, ovra_type bt, bool f16acc) {
        vk_matmul_pipeline_key k;
        k.a_type = a, k.b_type = bt, k.f16acc = f16acc;
        return k;
    };
    const ovra_type F32 = OVRA_TYPE_F32, F16 = OVRA_TYPE_F16, BF16 = OVRA_TYPE_BF16;
    if (d.fp16) {
        // The module pairs: the mixed-float-dot form where the device has the product.
        const std::string dot2 = d.mixed_float_dot ? "_dot2" : "";
        // Only the module name changes with the device; the key and the set name stay the same, so
        // a lookup by key need not know which form was loaded.
        auto pair = [&](const std::string& m) { return m + dot2; };
        b.create(key(F32, F32, false), general, "matmul_f32_f32", pair("mm_f32_f32").c_str(), false);
        b.create(key(F32, F16, false), general, "matmul_f32_f16", pair("mm_f32_f16").c_str(), false);
        // The set accumulating in 16 bits has a key of its own beside the 32-bit one, so both can
        // exist for the same pair of types.
        b.create(key(F16, F16, true), general, "matmul_f16_f16acc", pair("mm_f16_f16_f16acc").c_str(), false);
        b.create(key(F16, F16, false), general, "matmul_f16", pair("mm_f16_f16").c_str(), false);
        b.create(key(F16, F32, true), general, "matmul_f16_f32_f16acc", pair("mm_f16_f32_f16acc").c_str(), false);
        b.create(key(F16, F32, false), general, "matmul_f16_f32", pair("mm_f16_f32").c_str(), false);
        // BF16 loads the same module with or without the mixed dot product and has a single
        // accumulation form.
        b.create(key(BF16, BF16, false), general, "matmul_bf16", "mm_bf16_bf16", false);
        for (const type_token& t : multi_types) {
            const std::string m = std::string("mm_") + t.token + "_f32";
            b.create(key(t.type, F32, true), quantised, "matmul_quant_f32_f16acc", pair(m + "_f16acc").c_str(), true);
            b.create(key(t.type, F32, false), quantised, "matmul_quant_f32", pair(m).c_str(), true);
        }
        for (const type_token& t : iq_types) {
            const std::string m = std::string("mm_") + t.token + "_f32";
            const std::string n = std::string("matmul_") + t.token + "_f32";
            b.create(key(t.type, F32, true), quantised, (n + "_f16acc").c_str(), pair(m + "_f16acc").c_str(), false);
            b.create(key(t.type, F32, false), quantised, n.c_str(), pair(m).c_str(), false);
        }
        register_int_dot_sets(d, b, true);
    } else {
        // Without 16-bit floats the modules carry the _fp32 suffix, and neither accumulation twins
        // nor dot2 forms are requested.
        b.create(key(F32, F32, false), general, "matmul_f32_f32", "mm_f32_f32_fp32", false);
        b.create(key(F32, F16, false), general, "matmul_f32_f16", "mm_f32_f16_fp32", false);
        b.create(key(F16, F16, false), general, "matmul_f16", "mm_f16_f16_fp32", false);
        b.create(key(F16, F32, false), general, "matmul_f16_f32", "mm_f16_f32_fp32", false);
        b.create(key(BF16, BF16, false), general, "matmul_bf16", "mm_bf16_bf16_fp32", false);
        for (const type_token& t : multi_types) {
            const std::string m = std::string("mm_") + t.token + "_f32_fp32";
            b.create(key(t.type, F32, false), quantised, "matmul_quant_f32", m.c_str(), true);
        }
        for (const type_token& t : iq_types) {
            const std::string m = std::string("mm_") + t.token + "_f32_fp32";
            const std::string n = std::string("matmul_") + t.token + "_f32";
            b.create(key(t.type, F32, false), quantised, n.c_str(), m.c_str(), false);
        }
        register_int_dot_sets(d, b, false);
    }
}

// Gives the rows per workgroup, used both as a constant and as the workgroup denominator, so the
// shader and the dispatch agree. With rm_stdq 2 and rm_kq 4, F32 gets 1, F16 2, Q8_0 2, Q4_0 4 and
// Q4_K 4.
static uint32_t mmv_rows(const vk_mmv_tuning& tu, const mmv_type& t) {
    if (t.type == OVRA_TYPE_F32) return 1;
    if (t.type == OVRA_TYPE_F16 || t.type == OVRA_TYPE_BF16) return 2;
    if (t.type == OVRA_TYPE_Q8_0) return tu.rm_stdq;
    if (!t.wide) return 2 * tu.rm_stdq;
    // This compares enum numbers, so the row count of a wide type depends on its place in
    // ovra_type; the two TQ types are named separately. The remaining wide types get twice as many
    // rows.
    if (t.type <= OVRA_TYPE_Q6_K || t.type == OVRA_TYPE_TQ1_0 || t.type == OVRA_TYPE_TQ2_0) return tu.rm_kq;
    return 2 * tu.rm_kq;
}

namespace {
// The q8_1 families in registration order.
const type_token mmvq_types[] = {
    {OVRA_TYPE_Q2_0, "q2_0"}, {OVRA_TYPE_Q4_0, "q4_0"}, {OVRA_TYPE_Q4_1, "q4_1"},   {OVRA_TYPE_Q5_0, "q5_0"},
    {OVRA_TYPE_Q5_1, "q5_1"}, {OVRA_TYPE_Q8_0, "q8_0"}, {OVRA_TYPE_MXFP4, "mxfp4"}, {OVRA_TYPE_Q2_K, "q2_k"},
    {OVRA_TYPE_Q3_K, "q3_k"}, {OVRA_TYPE_Q4_K, "q4_k"}, {OVRA_TYPE_Q5_K, "q5_k"},   {OVRA_TYPE_Q6_K, "q6_k"},
    {OVRA_TYPE_IQ1_S, "iq1_s"}, {OVRA_TYPE_IQ1_M, "iq1_m"}, {OVRA_TYPE_IQ4_XS, "iq4_xs"},
};
}  // namespace

uint32_t ovra_vk_mmvq_rows(const vk_device_struct& d, const vk_mmv_tuning& tu, ovra_type type, uint32_t cols,
                           bool expert) {
    const bool iq1 = type == OVRA_TYPE_IQ1_S || type == OVRA_TYPE_IQ1_M;
    // The IQ1 types ignore the tuning and the vendor: 8 rows for expert products or a single
    // column, 4 for several columns.
    if (iq1) return expert || cols == 1 ? 8 : 4;
    uint32_t rows;
    switch (type) {
        case OVRA_TYPE_Q2_0: case OVRA_TYPE_Q2_K: rows = 2 * tu.rm_kq_int; break;
        case OVRA_TYPE_MXFP4: rows = 2 * tu.rm_stdq_int; break;
        case OVRA_TYPE_Q3_K: case OVRA_TYPE_Q4_K: case OVRA_TYPE_Q5_K: case OVRA_TYPE_Q6_K: rows = tu.rm_kq_int; break;
        // Takes the remaining _0 and _1 types and IQ4_XS.
        default: rows = tu.rm_stdq_int; break;
    }
    const bool amd45 = d.vendor_id == 0x1002 && (d.architecture == AMD_WAVE32_DOT || d.architecture == AMD_WAVE32_FP8);
    if (expert) {
        // Decided before the column rule below, which therefore never touches the expert family.
        if (d.vendor_id == 0x10DE && d.architecture != NVIDIA_NO_COOPMAT) return 4;
        return amd45 ? 4 : rows;
    }
    // From five columns on these two architectures drop to 4 rows: Q4_K uses rm_kq_int rows with 4
    // columns and 4 rows with 5. Three types are exempt on AMD_WAVE32_FP8 when the driver id is 1.
    if (amd45 && cols >= 5) {
        const bool keep = d.architecture == AMD_WAVE32_FP8 && d.driver_id == 1 &&
                          (type == OVRA_TYPE_Q3_K || type == OVRA_TYPE_Q5_K || type == OVRA_TYPE_IQ4_XS);
        if (!keep) rows = 4;
    }
    return rows;
}

// The q8_1 pipelines of one variant: `cols` columns, or the expert family when cols is 0.
static void register_mul_mat_vec_q8_1(vk_device_struct& d, vk_shader_load_pass& pass, const vk_mmv_tuning& tu,
                                      int variant, uint32_t cols) {
    if (!d.integer_dot_product) return;
    const bool sub = tu.plain_subgroups;
    const char* flavour = !sub ? "shmem" : variant ? "hybrid" : "subgroup";
    // Variant 1 runs four subgroups in a workgroup, so an int_size of 32 gives 128 invocations.
    const uint32_t wg = variant ? 4 * tu.int_size : tu.int_size;
    for (const type_token& t : mmvq_types) {
        const uint32_t rows = ovra_vk_mmvq_rows(d, tu, t.type, cols, cols == 0);
        if (cols == 0) {
            const std::string mod = std::string("mmvq_id_") + t.token + "_q8_1_" + flavour;
            const std::string name = std::string("mul_mat_vec_id_") + t.token + "_q8_1_f32";
            // Expert pipelines bind six buffers instead of five, and have neither a column
            // constant nor a column index in their slot.
            ovra_vk_request_pipeline(d, pass, d.pipeline_mul_mat_vec_id_q8_1_f32[variant][t.type], name.c_str(),
                                     mm_module(mod.c_str()), 6, sizeof(vk_mat_vec_id_push_constants), {rows, 1, 1},
                                     {wg, rows}, 1, true, sub, tu.int_size);
        } else {
            const std::string mod = std::string("mmvq_") + t.token + "_q8_1_" + flavour;
            const std::string name = std::string("mul_mat_vec_") + t.token + "_q8_1_f32";
            // Columns count from 1 and the array from 0. The branch above has taken cols 0, so the
            // subtraction cannot wrap.
            ovra_vk_request_pipeline(d, pass, d.pipeline_mul_mat_vec_q8_1_f32[variant][t.type][cols - 1], name.c_str(),
                                     mm_module(mod.c_str()), 5, sizeof(vk_mat_vec_push_constants), {rows, 1, 1},
                                     {wg, rows, cols}, 1, true, sub, tu.int_size);
        }
    }
}

static void register_mul_mat_vec(vk_device_struct& d, vk_shader_load_pass& pass) {
    static const mmv_type types[] = {  // registration order
        {OVRA_TYPE_F32, "f32", 0, false},       {OVRA_TYPE_F16, "f16", 0, false},
        {OVRA_TYPE_BF16, "bf16", 0, false},     {OVRA_TYPE_Q1_0, "q1_0", 1, false},
        {OVRA_TYPE_Q2_0, "q2_0", 1, false},     {OVRA_TYPE_Q4_0, "q4_0", 1, false},
        {OVRA_TYPE_Q4_1, "q4_1", 1, false},     {OVRA_TYPE_Q5_0, "q5_0", 1, false},
        {OVRA_TYPE_Q5_1, "q5_1", 1, false},     {OVRA_TYPE_Q8_0, "q8_0", 1, false},
        {OVRA_TYPE_Q2_K, "q2_k", 2, true},      {OVRA_TYPE_Q3_K, "q3_k", 2, true},
        {OVRA_TYPE_Q4_K, "q4_k", 2, true},      {OVRA_TYPE_Q5_K, "q5_k", 2, true},
        {OVRA_TYPE_Q6_K, "q6_k", 2, true},      {OVRA_TYPE_TQ1_0, "tq1_0", 2, true},
        {OVRA_TYPE_TQ2_0, "tq2_0", 2, true},    {OVRA_TYPE_IQ1_S, "iq1_s", 2, true},
        {OVRA_TYPE_IQ1_M, "iq1_m", 2, true},    {OVRA_TYPE_IQ2_XXS, "iq2_xxs", 2, true},
        {OVRA_TYPE_IQ2_XS, "iq2_xs", 2, true},  {OVRA_TYPE_IQ2_S, "iq2_s", 2, true},
        {OVRA_TYPE_IQ3_XXS, "iq3_xxs", 2, true}, {OVRA_TYPE_IQ3_S, "iq3_s", 2, true},
        {OVRA_TYPE_IQ4_XS, "iq4_xs", 2, true},  {OVRA_TYPE_IQ4_NL, "iq4_nl", 2, true},
        {OVRA_TYPE_MXFP4, "mxfp4", 2, true},    {OVRA_TYPE_NVFP4, "nvfp4", 2, true},
    };
    const vk_mmv_tuning tu = ovra_vk_mmv_tuning(d);
    // FP4 weights read through the OCP microscaling types where the device has them.
    auto ocp = [&](ovra_type t) {
        // The suffix comes last in the module name, as in mmv_mxfp4_f32_shmem_ocp, while the
        // pipeline name stays without it.
        return d.ocp_fp4 && (t == OVRA_TYPE_MXFP4 || t == OVRA_TYPE_NVFP4) ? "_ocp" : "";
    };
    for (int variant = 0; variant < 2; variant++) {
        for (uint32_t cols = 1; cols <= mul_mat_vec_max_cols; cols++) {
            for (int b = 0; b < 2; b++) {
                for (const mmv_type& t : types) {
                    // Wide and plain types can differ on one device: with subgroup arithmetic but
                    // subgroups of 8, Q4_0 gets the subgroup module and Q4_K the shared-memory
                    // one.
                    const bool sub = t.wide ? tu.wide_subgroups : tu.plain_subgroups;
                    const uint32_t size = t.wide ? tu.wide_size : tu.base_size;
                    const uint32_t wg = variant ? 4 * size : size;
                    const uint32_t rows = mmv_rows(tu, t);
                    // Without subgroups both variants load the same shared-memory module and
                    // differ only in workgroup size.
                    const char* flavour = !sub ? "shmem" : variant ? "hybrid" : "subgroup";
                    const char* bt = b ? "f16" : "f32";
                    const std::string mod = std::string("mmv_") + t.token + "_" + bt + "_" + flavour + ocp(t.type);
                    const std::string name = std::string("mul_mat_vec_") + t.token + "_" + bt + "_f32";
                    vk_pipeline& slot = (b ? d.pipeline_mul_mat_vec_f16_f32 : d.pipeline_mul_mat_vec_f32_f32)
                        [variant][t.type][cols - 1];
                    const bool quant = t.type != OVRA_TYPE_F32 && t.type != OVRA_TYPE_F16 && t.type != OVRA_TYPE_BF16;
                    // quant fills the argument that disables robustness, so that is set for
                    // quantised matrices and not for the three float types. A subgroup size is
                    // demanded only when the module uses subgroups; otherwise it just scales the
                    // workgroup.
                    ovra_vk_request_pipeline(d, pass, slot, name.c_str(), mm_module(mod.c_str()), 5,
                                             sizeof(vk_mat_vec_push_constants), {rows, 1, 1}, {wg, rows, cols}, 1,
                                             quant, sub, sub ? size : 0);
                }
            }
            register_mul_mat_vec_q8_1(d, pass, tu, variant, cols);
        }
        // The expert products of this variant: f32 vectors, one column.
        for (const mmv_type& t : types) {
            const bool sub = t.wide ? tu.wide_subgroups : tu.plain_subgroups;
            const uint32_t size = t.wide ? tu.wide_size : tu.base_size;
            const uint32_t wg = variant ? 4 * size : size;
            const uint32_t rows = mmv_rows(tu, t);
            const char* flavour = !sub ? "shmem" : variant ? "hybrid" : "subgroup";
            const std::string mod = std::string("mmv_id_") + t.token + "_f32_" + flavour + ocp(t.type);
            const std::string name = std::string("mul_mat_vec_id_") + t.token + "_f32";
            const bool quant = t.type != OVRA_TYPE_F32 && t.type != OVRA_TYPE_F16 && t.type != OVRA_TYPE_BF16;
            ovra_vk_request_pipeline(d, pass, d.pipeline_dequant_mul_mat_vec_id_f32[variant][t.type], name.c_str(),
                                     mm_module(mod.c_str()), 6, sizeof(vk_mat_vec_id_push_constants), {rows, 1, 1},
                                     {wg, rows}, 1, quant, sub, sub ? size : 0);
        }
        // A column count of 0 selects the expert family.
        register_mul_mat_vec_q8_1(d, pass, tu, variant, 0);
    }
}

vk_mmv_tuning ovra_vk_mmv_tuning(const vk_device_struct& d) {
    // Fields not assigned below keep the defaults of vk_mmv_tuning; rm_kq_int is among them on
    // every vendor.
    vk_mmv_tuning t;
    if (d.vendor_id == 0x1002 && d.architecture == AMD_WAVE64) {
        t.rm_stdq = 2, t.rm_kq = 4, t.rm_stdq_int = 4;
    } else if (d.vendor_id == 0x8086) {
        t.rm_stdq = 2, t.rm_kq = 2, t.rm_stdq_int = 2;
    }
    t.int_size = d.vendor_id == 0x8086 && d.subgroup_size_control ? d.subgroup_min_size : d.subgroup_size;
    // Wide types need subgroups of 16 or more. With size control the largest possible size counts,
    // since 16 can then be requested; otherwise the reported one does.
    const bool sg16 = d.subgroup_size_control ? d.subgroup_max_size > 15 : d.subgroup_size > 15;
    t.plain_subgroups = d.subgroup_arithmetic;
    t.wide_subgroups = d.subgroup_arithmetic && sg16 && d.driver_id != 7;
    // Vendor 0x8086 is pinned to 16 when its range includes it: a range of 8 to 32 gives 16
    // whatever size is reported.
    t.base_size = (d.vendor_id == 0x8086 && d.subgroup_size_control && d.subgroup_min_size <= 16 &&
                   d.subgroup_max_size >= 16)
                      ? 16
                      : d.subgroup_size;
    // At least 16 even where subgroups are smaller. The wide types then use the shared-memory
    // modules, for which this is only the workgroup size.
    t.wide_size = std::max(t.base_size, 16u);
    return t;
}

void ovra_vk_register_mul_mat_pipelines(vk_device_struct& d, vk_shader_load_pass& pass) {
    if (!d.coopmat2 && !d.coopmat_support) {
        // Has to precede the registration below, which reads the flags this clears and would
        // otherwise request tiles that do not fit.
        ovra_vk_matmul_shmem_pass(d);
        if (d.integer_dot_product) ovra_vk_matmul_int_shmem_pass(d);
        register_scalar_sets(d, pass);
    } else if (!d.coopmat2) {
        ovra_vk_matmul_shmem_pass(d);
        ovra_vk_register_coopmat1_sets(d, pass);
        ovra_vk_register_coopmat_int_sets(d, pass, false);
    } else {
        // No shared-memory pass runs on this path here; its IQ and FP4 sets read the flags as they
        // already stand.
        ovra_vk_register_coopmat2_sets(d, pass);
    }
    ovra_vk_register_mul_mat_id_pipelines(d, pass);
    ovra_vk_install_tile_select(d);
    // Matrix-vector pipelines and the conversions do not depend on the path chosen above.
    register_mul_mat_vec(d, pass);
    register_dequant(d, pass);
    ovra_vk_request_pipeline(d, pass, d.pipeline_split_k_reduce, "split_k_reduce", mm_module("split_k_reduce"), 2,
                             sizeof(vk_op_split_k_reduce_push_constants), {1024, 1, 1}, {}, 1);
    ovra_vk_request_pipeline(d, pass, d.pipeline_stream_k_fixup, "stream_k_fixup", mm_module("stream_k_fixup"), 2,
                             sizeof(vk_stream_k_fixup_push_constants), {1, 32, 1}, {}, 1);
    // Both properties are needed, because the clustered module is requested with full subgroups.
    // The flag also picks the module, so the two cannot disagree.
    const bool clustered = d.subgroup_clustered && d.subgroup_require_full_support;
    // The denominator is four times the subgroup size: 16 gives 16 * 32 / 8 = 64.
    ovra_vk_request_pipeline(d, pass, d.pipeline_quantize_q8_1_x4, "quantize_q8_1_x4",
                             mm_module(clustered ? "quantize_q8_1_x4_clustered" : "quantize_q8_1_x4"), 2,
                             sizeof(vk_op_split_k_reduce_push_constants), {d.subgroup_size * 32 / 8, 1, 1},
                             {d.subgroup_size}, 1, clustered, clustered, 0);
}

void ovra_vk_create_matmul_set(vk_device_struct& d, vk_shader_load_pass& pass, const vk_matmul_pipeline_key& key,
                               const std::vector<vk_matmul_tile_config>& configs, const char* base_name,
                               const ovra_vk_shader_module& module, uint32_t push_constant_size,
                               uint32_t param_count, const vk_matmul_spec_builder& spec_builder,
                               bool disable_robustness, bool create_aligned) {
    // Stream-k sets exist for plain products only and consist of aligned pipelines, so creating
    // them without those would leave empty pairs.
    OVRA_ASSERT(!key.stream_k || (!key.mul_mat_id && param_count == 3 &&
                                  push_constant_size == sizeof(vk_mat_mat_push_constants) && create_aligned));
    // Plain products bind one buffer more than the count passed in: 3 becomes 4. Expert counts are
    // used as given.
    const uint32_t params = key.mul_mat_id ? param_count : param_count + 1;
    vk_matmul_pipeline_set& set = d.pipeline_matmul_sets[key];
    // The first call builds the pairs; later calls for the same key walk the existing ones and
    // request their pipelines again.
    const bool fresh = set.empty();
    size_t i = 0;
    for (const vk_matmul_tile_config& c : configs) {
        // A skipped entry does not advance i. Repeated calls skip the same entries, which keeps
        // pair i on the same tile as before, provided the list and the narrow switch have not
        // changed.
        if (c.narrow_n != 0 && (key.mul_mat_id || d.disable_narrow_mul_mat)) continue;
        if (fresh) {
            vk_matmul_pipeline_pair pair;
            if (create_aligned) pair.aligned = std::make_shared<vk_pipeline_struct>();
            // A stream-k pair points both members at one pipeline, so choosing either by alignment
            // gives the same result, and only the aligned one is requested below.
            pair.unaligned = key.stream_k ? pair.aligned : std::make_shared<vk_pipeline_struct>();
            pair.align = c.align;
            pair.narrow_n = c.narrow_n;
            set.push_back(pair);
        }
        // Reached only when a later call brings more tiles than the set was built with; the
        // surplus is ignored.
        if (i >= set.size()) break;
        vk_matmul_pipeline_pair& pair = set[i];
        const std::array<uint32_t, 3> wg = {c.wg_denoms[0], c.wg_denoms[1], 1};
        const std::string idx = std::to_string(i);
        if (!key.stream_k) {
            // A pipeline that is already registered keeps its first name, even if base_name
            // differs this time.
            const std::string name = pair.unaligned->registered ? pair.unaligned->name : std::string(base_name) + "_" + idx;
            ovra_vk_request_pipeline(d, pass, pair.unaligned, name.c_str(), module, params, push_constant_size, wg,
                                     spec_builder(c.spec, false), 1, disable_robustness);
        }
        if (pair.aligned) {
            std::vector<uint32_t> spec = spec_builder(c.spec, true);
            if (key.stream_k) {
                // Stream-k is switched on through constant 15, so the gap is filled with zeros.
                // The cooperative-matrix-2 builders give 7 or 9 values, well short of that slot; a
                // builder reaching 16 values would have its last one overwritten.
                if (spec.size() < 16) spec.resize(16, 0);
                spec[15] = 1;
            }
            const std::string name = pair.aligned->registered ? pair.aligned->name
                                     : std::string(base_name) + (key.stream_k ? "_stream_k_" : "_aligned_") + idx;
            ovra_vk_request_pipeline(d, pass, pair.aligned, name.c_str(), module, params, push_constant_size, wg, spec,
                                     c.align, disable_robustness);
        }
        i++;
    }
}

void ovra_vk_create_mm_with_stream_k(vk_device_struct& d, vk_shader_load_pass& pass, vk_matmul_pipeline_key key,
                                     const std::vector<vk_matmul_tile_config>& configs, const char* base_name,
                                     const ovra_vk_shader_module& module, const vk_matmul_spec_builder& spec_builder) {
    for (bool stream_k : {false, true}) {
        // The key is a local copy, so only the flag changes between the rounds: the ordinary set
        // first, then its companion under a separate key with the same tiles and module.
        key.stream_k = stream_k;
        ovra_vk_create_matmul_set(d, pass, key, configs, base_name, module, sizeof(vk_mat_mat_push_constants), 3,
                                  spec_builder, true, true);
    }
}

std::vector<uint32_t> ovra_vk_spec_scalar(const vk_device_struct& d, const std::vector<uint32_t>& values, bool aligned) {
    std::vector<uint32_t> spec = values;
    // With eleven tile values this is constant 11, the same place where set_builder puts its flag.
    spec.push_back(aligned ? 1 : 0);
    if (d.vendor_id == 0x8086 && d.coopmat_support && d.driver_id == 5) {
        // Constants 12 and 13 are sent only to this vendor and driver with cooperative matrices,
        // the same combination for which ovra_vk_matmul_shmem_support counts no padding.
        spec.push_back(0);
        spec.push_back(1);
    }
    return spec;
}
