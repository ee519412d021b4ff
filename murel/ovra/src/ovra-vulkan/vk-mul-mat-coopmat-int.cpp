// The integer cooperative-matrix sets: block-type weights against q8_1
// activations on 8-bit integer cooperative matrices, on the cooperative-matrix-1
// path of the AMD architectures whose subgroups range from 32 to 64 lanes.
#include "ovra-vulkan-impl.h"
#include "ovra-vulkan-push-constants.h"
#include "ovra-vulkan-shaders.h"
#include "vk-mul-mat.h"

#include <algorithm>
#include <string>

bool ovra_vk_coopmat_int_mode(const vk_device_struct& d) {
    return d.coopmat_int_support &&
           (d.architecture == AMD_WAVE32_DOT || d.architecture == AMD_WAVE32_FP8 || d.coopmat_int_forced);
}

static bool coopmat_int_k_list(ovra_type t) {
    return t == OVRA_TYPE_Q3_K || t == OVRA_TYPE_Q6_K || t == OVRA_TYPE_NVFP4;
}

std::vector<vk_matmul_tile_config> ovra_vk_coopmat_int_tiles(const vk_device_struct& d, bool k_list) {
    const bool amd_wave32 = d.vendor_id == 0x1002 && d.subgroup_size_control && d.subgroup_min_size <= 32 &&
                            d.subgroup_max_size >= 32;
    const uint32_t w = amd_wave32 ? 32 : d.subgroup_size;
    const uint32_t tm = d.coopmat_int_m, tn = d.coopmat_int_n, tk = d.coopmat_int_k, arch = d.architecture;
    // One subgroup a WM x 32 part of the tile.
    auto bs = [w](uint32_t bm, uint32_t bn) { return bm / std::min(bm, w) * (bn / 32) * w; };
    auto values = [&](uint32_t bm, uint32_t bn) {
        // {BLOCK_SIZE, BM, BN, BK, WM, WN, WMITER, TM, TN, TK, WARP, DEVICE_ARCH}
        return std::vector<uint32_t>{bs(bm, bn), bm, bn, 32, std::min(w, bm), 32, 2, tm, tn, tk, w, arch};
    };
    const uint32_t large_m = k_list ? 64 : 128;
    const uint32_t large_d[2] = {k_list ? 64u : 128u, 128};
    return {
        {values(32, 32), {32, 32, 1}, 32, 0},
        {values(64, 64), {64, 64, 1}, 64, 0},
        {values(large_m, 128), {large_d[0], large_d[1], 1}, 128, 0},
    };
}

bool ovra_vk_matmul_int_tile_fits(const vk_device_struct& d, const vk_matmul_tile_config& c, bool expert,
                                  ovra_type t) {
    if (!ovra_vk_coopmat_int_mode(d)) return ovra_vk_pipeline_shmem_fits(d, c, expert, t);
    const uint64_t k = expert ? 2 : 4, bm = c.spec[1], bn = c.spec[2];
    const uint64_t g = (32 * k + 16) * (bn + bm) + 4 * k * bn;
    uint64_t need;
    switch (t) {
        case OVRA_TYPE_Q4_1: case OVRA_TYPE_Q5_1: case OVRA_TYPE_Q4_K: case OVRA_TYPE_Q5_K:
            need = 8 * k * bm + g + 4 * k * bn;
            break;
        case OVRA_TYPE_Q4_0: case OVRA_TYPE_Q5_0: case OVRA_TYPE_Q8_0: case OVRA_TYPE_IQ4_NL: case OVRA_TYPE_IQ4_XS:
        case OVRA_TYPE_MXFP4:
            need = g + 4 * k * bm;
            break;
        case OVRA_TYPE_Q3_K: case OVRA_TYPE_Q6_K: case OVRA_TYPE_NVFP4: need = g + 8 * k * bm; break;
        default: return false;
    }
    // The 16-entry code tables of the non-linear types.
    if (t == OVRA_TYPE_IQ4_NL || t == OVRA_TYPE_IQ4_XS || t == OVRA_TYPE_MXFP4 || t == OVRA_TYPE_NVFP4) need += 16;
    if (t == OVRA_TYPE_NVFP4 && !d.ocp_fp4) need += 1024;
    if (expert) need += bn * 4;
    return d.properties.limits.maxComputeSharedMemorySize >= need;
}

std::vector<vk_matmul_tile_config> ovra_vk_int_shmem_tiles(const vk_device_struct& d, ovra_type t, bool expert) {
    return ovra_vk_coopmat_int_mode(d) ? ovra_vk_coopmat_int_tiles(d, coopmat_int_k_list(t))
                                       : ovra_vk_integer_tiles(d, t, expert);
}

namespace {
struct int_set {
    ovra_type type;
    const char* token;
    bool k_list;
    bool plain_on_arch5;  // the matrix-product set is registered with architecture 5
};
// Registration order of both groups.
const int_set int_sets[] = {
    {OVRA_TYPE_Q4_0, "q4_0", false, true},    {OVRA_TYPE_Q4_1, "q4_1", false, false},
    {OVRA_TYPE_Q5_0, "q5_0", false, true},    {OVRA_TYPE_Q5_1, "q5_1", false, false},
    {OVRA_TYPE_Q8_0, "q8_0", false, true},    {OVRA_TYPE_IQ4_NL, "iq4_nl", false, true},
    {OVRA_TYPE_IQ4_XS, "iq4_xs", false, true}, {OVRA_TYPE_MXFP4, "mxfp4", false, true},
    {OVRA_TYPE_Q3_K, "q3_k", true, true},     {OVRA_TYPE_Q4_K, "q4_k", false, false},
    {OVRA_TYPE_Q5_K, "q5_k", false, false},   {OVRA_TYPE_Q6_K, "q6_k", true, true},
    {OVRA_TYPE_NVFP4, "nvfp4", true, false},
};

// The module multiplies TM x TK by TK x TN matrices within a subgroup's WM x WN part and a
// 16-value slice of K, loading K in words of four codes.
bool tile_matches_module(const vk_matmul_tile_config& c) {
    const uint32_t wm = c.spec[4], wn = c.spec[5], tm = c.spec[7], tn = c.spec[8], tk = c.spec[9];
    return tm != 0 && tn != 0 && tk != 0 && wm % tm == 0 && wn % tn == 0 && 16 % tk == 0 && tk % 4 == 0;
}

// A workgroup of BLOCK_SIZE invocations in subgroups of WARP: within the device's invocation
// limit and, with a required subgroup size, its limit on subgroups per workgroup.
bool tile_within_limits(const vk_device_struct& d, const vk_matmul_tile_config& c) {
    const uint64_t block = c.spec[0], warp = c.spec[10];
    if (block > d.properties.limits.maxComputeWorkGroupInvocations) return false;
    return d.max_compute_workgroup_subgroups == 0 || block <= warp * d.max_compute_workgroup_subgroups;
}

// The create_mm_int_warp variant: filtered over the integer flags, the configuration's values as
// they are, unaligned pipelines only, full subgroups of the configuration's WARP.
void create_mm_int_warp(vk_device_struct& d, vk_shader_load_pass& pass, const vk_matmul_pipeline_key& key,
                        const std::vector<vk_matmul_tile_config>& configs, const std::string& name,
                        const std::string& module) {
    const ovra_vk_shader_module* m = ovra_vk_find_shader_module(module.c_str());
    if (m == nullptr) OVRA_ABORT("ovra_vulkan: no embedded shader module %s", module.c_str());
    const auto& tiles = d.mul_mat_tiles[1];
    const bool* flags[3] = {tiles[2], tiles[1], tiles[0]};  // small, medium, large
    if (key.mul_mat_id) flags[0] = tiles[5], flags[1] = tiles[4], flags[2] = tiles[3];
    std::vector<const vk_matmul_tile_config*> kept;
    for (size_t i = 0; i < configs.size(); i++) {
        if (!(configs[i].narrow_n != 0 || (i < 3 && flags[i][key.a_type]))) continue;
        if (!tile_matches_module(configs[i])) {
            OVRA_LOG_DEBUG("ovra_vulkan: %s: tile %zu left out: integer matrices of %u x %u x %u do not fit it\n",
                           name.c_str(), i, configs[i].spec[7], configs[i].spec[8], configs[i].spec[9]);
            continue;
        }
        if (!tile_within_limits(d, configs[i])) {
            OVRA_LOG_DEBUG("ovra_vulkan: %s: tile %zu left out: %u invocations in subgroups of %u pass the device's "
                           "workgroup limits\n",
                           name.c_str(), i, configs[i].spec[0], configs[i].spec[10]);
            continue;
        }
        kept.push_back(&configs[i]);
    }
    if (kept.empty()) return;
    const uint32_t params = key.mul_mat_id ? 5 : 4;
    const uint32_t push = key.mul_mat_id ? (uint32_t)sizeof(vk_mat_mat_id_push_constants)
                                         : (uint32_t)sizeof(vk_mat_mat_push_constants);
    vk_matmul_pipeline_set& set = d.pipeline_matmul_sets[key];
    set.resize(kept.size());
    for (size_t i = 0; i < kept.size(); i++) {
        const vk_matmul_tile_config& c = *kept[i];
        vk_matmul_pipeline_pair& pair = set[i];
        pair.align = c.align;
        pair.narrow_n = c.narrow_n;
        const std::string pipeline = name + "_" + std::to_string(i);
        ovra_vk_request_pipeline(d, pass, pair.unaligned, pipeline.c_str(), *m, params, push,
                                 {c.wg_denoms[0], c.wg_denoms[1], 1}, c.spec, 1, false, true, c.spec[10]);
    }
}
}  // namespace

void ovra_vk_register_coopmat_int_sets(vk_device_struct& d, vk_shader_load_pass& pass, bool expert) {
    if (!ovra_vk_coopmat_int_mode(d)) return;
    if (!expert) ovra_vk_matmul_int_shmem_pass(d);
    const bool arch5 = d.architecture == AMD_WAVE32_FP8;
    const std::vector<vk_matmul_tile_config> tiles = ovra_vk_coopmat_int_tiles(d, false);
    const std::vector<vk_matmul_tile_config> tiles_k = ovra_vk_coopmat_int_tiles(d, true);
    for (const int_set& s : int_sets) {
        if (arch5 && (expert ? s.type == OVRA_TYPE_NVFP4 : !s.plain_on_arch5)) continue;
        vk_matmul_pipeline_key key;
        key.a_type = s.type, key.b_type = OVRA_TYPE_Q8_1, key.mul_mat_id = expert;
        const std::string name = std::string(expert ? "matmul_id_subgroup_" : "matmul_") + s.token + "_q8_1";
        const std::string module = std::string(expert ? "mmq_cm1_id_" : "mmq_cm1_") + s.token + "_q8_1";
        create_mm_int_warp(d, pass, key, s.k_list ? tiles_k : tiles, name, module);
    }
}
