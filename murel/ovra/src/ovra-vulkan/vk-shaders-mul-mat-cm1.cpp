// Pipeline sets of the cooperative-matrix-1 path: the matrix products and the
// expert products computed in the device's subgroup matrices.
#include "ovra-vulkan-impl.h"
#include "ovra-vulkan-push-constants.h"
#include "ovra-vulkan-shaders.h"
#include "vk-mul-mat.h"

#include <algorithm>
#include <string>

namespace {

// Looks a module up by the name the register functions assemble, and aborts when the library has
// none. create calls it only once a tile has survived its filters, so a type whose tiles are all
// refused needs no embedded module.
const ovra_vk_shader_module& cm1_module(const std::string& name) {
    const ovra_vk_shader_module* m = ovra_vk_find_shader_module(name.c_str());
    if (m == nullptr) OVRA_ABORT("ovra_vulkan: no embedded shader module %s", name.c_str());
    return *m;
}

// 0x8086 is Intel's PCI vendor id.
bool intel(const vk_device_struct& d) { return d.vendor_id == 0x8086; }

// The values of one pipeline: the tile's, then ALIGNED, then the type of a
// multi-type module, then the stride pair of Intel's proprietary Windows driver.
std::vector<uint32_t> cm1_spec(const vk_device_struct& d, const std::vector<uint32_t>& values, bool aligned,
                               bool typed, ovra_type a_type) {
    std::vector<uint32_t> spec = values;
    spec.push_back(aligned ? 1 : 0);
    if (typed) spec.push_back((uint32_t)a_type);
    if (intel(d) && d.coopmat_support && d.driver_id == 5) {
        spec.push_back(0);
        spec.push_back(1);
    }
    return spec;
}

// Turns a list of tiles into the pipeline set of one key. It runs again on later load passes over
// the same device, where it must find the slots of the first run instead of making new ones.
struct cm1_builder {
    vk_device_struct& d;
    vk_shader_load_pass& pass;

    // Registers the set of `key` over the configurations the type's tile flags keep, with the
    // narrow ones of a plain key appended; a set left without configurations is not registered.
    void create(const vk_matmul_pipeline_key& key, const std::vector<vk_matmul_tile_config>& list,
                const std::string& base, const std::string& module, bool typed) {
        const auto& tiles = d.mul_mat_tiles[0];
        // The device keeps its flags large first while the lists run small to large, hence the
        // reversed indices; plain products use rows 0 to 2, expert products rows 3 to 5. An entry
        // past the third is kept only if it is narrow.
        const bool* flags[3] = {tiles[2], tiles[1], tiles[0]};  // small, medium, large
        if (key.mul_mat_id) flags[0] = tiles[5], flags[1] = tiles[4], flags[2] = tiles[3];
        std::vector<vk_matmul_tile_config> kept;
        for (size_t i = 0; i < list.size(); i++) {
            if (list[i].narrow_n != 0 || (i < 3 && flags[i][key.a_type])) kept.push_back(list[i]);
        }
        // Narrow tiles come after the general ones, so they never shift the positions of those,
        // and a type with no general tile left gets no narrow ones either.
        if (!kept.empty() && !key.mul_mat_id) {
            for (uint32_t n : {16u, 32u}) {
                vk_matmul_tile_config c;
                if (ovra_vk_matmul_narrow_tile(d, (ovra_type)key.a_type, n, c)) kept.push_back(c);
            }
        }
        // A tile the device's matrices cannot compute is never compiled nor dispatched.
        std::vector<vk_matmul_tile_config> usable;
        for (const vk_matmul_tile_config& c : kept) {
            // Applies to narrow entries of the passed list as well as to those appended above:
            // expert sets hold none, and the device switch removes them from plain sets.
            if (c.narrow_n != 0 && (key.mul_mat_id || d.disable_narrow_mul_mat)) continue;
            if (!ovra_vk_coopmat1_tile_usable(d, c)) {
                // Said once, in the device's first pass (the later ones only compile).
                if (pass.requested == nullptr) OVRA_LOG_DEBUG("ovra_vulkan: %s: %s: tile %ux%u of %ux%ux%u matrices refused, the device lists "
                               "%ux%ux%u\n",
                               d.name.c_str(), base.c_str(), c.spec[1], c.spec[2], c.spec[7], c.spec[8], c.spec[9],
                               d.coopmat_m, d.coopmat_n, d.coopmat_k);
                continue;
            }
            usable.push_back(c);
        }
        if (usable.empty()) return;
        const ovra_vk_shader_module& m = cm1_module(module);
        const uint32_t params = key.mul_mat_id ? 5 : 4;
        const uint32_t push = key.mul_mat_id ? (uint32_t)sizeof(vk_mat_mat_id_push_constants)
                                             : (uint32_t)sizeof(vk_mat_mat_push_constants);
        // The subscript creates an empty set for a new key, which is how the first pass is told
        // from later ones. It comes after the early return, so a key without usable tiles leaves
        // no empty entry behind.
        vk_matmul_pipeline_set& set = d.pipeline_matmul_sets[key];
        const bool fresh = set.empty();
        for (size_t i = 0; i < usable.size(); i++) {
            const vk_matmul_tile_config& c = usable[i];
            // Slots and tiles are matched by position alone, and align and narrow_n are written
            // only here. The filters above must therefore give the same tiles in the same order on
            // each pass, or a slot would be requested with another tile's constants.
            if (fresh) {
                vk_matmul_pipeline_pair pair;
                pair.unaligned = std::make_shared<vk_pipeline_struct>();
                pair.aligned = std::make_shared<vk_pipeline_struct>();
                pair.align = c.align;
                pair.narrow_n = c.narrow_n;
                set.push_back(pair);
            }
            if (i >= set.size()) break;
            vk_matmul_pipeline_pair& pair = set[i];
            // Whole subgroups always; of the tile's WARP on Intel, and for the narrow tiles everywhere.
            const uint32_t size = intel(d) || c.narrow_n != 0 ? c.spec[10] : 0;
            const std::array<uint32_t, 3> wg = {c.wg_denoms[0], c.wg_denoms[1], 1};
            for (int aligned = 0; aligned < 2; aligned++) {
                vk_pipeline& slot = aligned ? pair.aligned : pair.unaligned;
                // The number is the position in the filtered set, not the tile's size: if the
                // small tile is dropped, the medium one becomes "matmul_f32_f32_0". A registered
                // slot keeps the name it has.
                const std::string name = slot->registered ? slot->name
                                         : base + (aligned ? "_aligned_" : "_") + std::to_string(i);
                // The aligned and unaligned variants share module, tile and workgroup; they differ
                // in the ALIGNED constant and in the alignment passed, which is 1 for the
                // unaligned one.
                ovra_vk_request_pipeline(d, pass, slot, name.c_str(), m, params, push, wg,
                                         cm1_spec(d, c.spec, aligned != 0, typed, (ovra_type)key.a_type),
                                         aligned ? c.align : 1, false, true, size);
            }
        }
    }
};

// The accumulator type and the expert flag are part of the key, so a lookup must ask for the same
// accumulator the set was registered with.
vk_matmul_pipeline_key mm_key(ovra_type a, ovra_type b, bool f16acc, bool id) {
    vk_matmul_pipeline_key k;
    k.a_type = a, k.b_type = b, k.f16acc = f16acc, k.mul_mat_id = id;
    return k;
}

// The quantised-type, IQ and FP4 sets of the plain path ("matmul_") or the expert one
// ("matmul_id_subgroup_") over `list`, f16-accumulator pair first for each type.
void register_block_sets(vk_device_struct& d, cm1_builder& b, bool id, const std::vector<vk_matmul_tile_config>& list) {
    const bool acc16 = d.coopmat_acc_f16_support, acc32 = d.coopmat_acc_f32_support;
    const std::string set_pre = id ? "matmul_id_subgroup_" : "matmul_";
    const std::string mod_pre = id ? "mm_id_cm1_" : "mm_cm1_";
    const ovra_type F32 = OVRA_TYPE_F32, F16 = OVRA_TYPE_F16;
    for (const vk_mm_type_token& t : ovra_vk_mm_set_types(false)) {
        const std::string m = mod_pre + t.token;
        if (acc16) {
            // The pipeline name says "quant" whatever the type; the key, the module token and the
            // type constant tell the types apart.
            b.create(mm_key(t.type, F32, true, id), list, set_pre + "quant_f32_f16acc", m + "_f32_f16acc", true);
            b.create(mm_key(t.type, F16, true, id), list, set_pre + "quant_f16_f16acc", m + "_f16_f16acc", true);
        }
        if (acc32) {
            b.create(mm_key(t.type, F32, false, id), list, set_pre + "quant_f32", m + "_f32", true);
            b.create(mm_key(t.type, F16, false, id), list, set_pre + "quant_f16", m + "_f16", true);
        }
    }
    for (const vk_mm_type_token& t : ovra_vk_mm_set_types(true)) {
        const std::string m = mod_pre + t.token;
        const bool fp4 = t.type == OVRA_TYPE_MXFP4 || t.type == OVRA_TYPE_NVFP4;
        // The key does not record this choice, so a device has either the native or the ordinary
        // form of an FP4 type under a given key, never both.
        const std::string ocp = fp4 && d.ocp_fp4 ? "_ocp" : "";
        const std::string n = set_pre + t.token;
        // The OCP sets load the modules that read the types natively.
        if (acc16) {
            b.create(mm_key(t.type, F32, true, id), list, n + "_f32" + ocp + "_f16acc", m + "_f32" + ocp + "_f16acc",
                     false);
            b.create(mm_key(t.type, F16, true, id), list, n + "_f16" + ocp + "_f16acc", m + "_f16" + ocp + "_f16acc",
                     false);
        }
        if (acc32) {
            b.create(mm_key(t.type, F32, false, id), list, n + "_f32" + ocp, m + "_f32" + ocp, false);
            b.create(mm_key(t.type, F16, false, id), list, n + "_f16" + ocp, m + "_f16" + ocp, false);
        }
    }
}

}  // namespace

// Checks a tile against the one matrix shape the device uses: the shapes must be equal, each
// subgroup's block must be a whole number of matrices, and the tile a whole number of blocks. The
// invocation count must then fit exactly: a 128x128 tile in 32x32 blocks with WARP 32 needs 4 * 4
// * 32 = 512.
bool ovra_vk_coopmat1_tile_usable(const vk_device_struct& d, const vk_matmul_tile_config& c) {
    const uint32_t bm = c.spec[1], bn = c.spec[2], bk = c.spec[3], wm = c.spec[4], wn = c.spec[5];
    const uint32_t tm = c.spec[7], tn = c.spec[8], tk = c.spec[9], warp = c.spec[10];
    if (d.coopmat_m == 0 || tm != d.coopmat_m || tn != d.coopmat_n || tk != d.coopmat_k) return false;
    if (wm % tm != 0 || wn % tn != 0 || bk % tk != 0 || bm % wm != 0 || bn % wn != 0) return false;
    // One subgroup a WM x WN block of the tile.
    return warp != 0 && c.spec[0] == (bm / wm) * (bn / wn) * warp;
}

// Derives a tile 32 rows high and n columns wide, or returns false when the device cannot run it.
// For example, subgroups of 64 with 16x16x16 matrices and n = 16 give blocks of 32x16, one
// subgroup and 64 invocations; n = 32 gives two subgroups and 128.
bool ovra_vk_matmul_narrow_tile(const vk_device_struct& d, ovra_type type, uint32_t n, vk_matmul_tile_config& out) {
    if (d.coopmat_m == 0 || d.coopmat_n == 0 || d.coopmat_k == 0) return false;
    const bool arch45 = d.architecture == AMD_WAVE32_DOT || d.architecture == AMD_WAVE32_FP8;
    // Where the size can be controlled, Intel and the two listed AMD architectures take the
    // smallest subgroup; other devices keep their default.
    const uint32_t mm = intel(d) && d.subgroup_size_control ? d.subgroup_min_size : d.subgroup_size;
    const uint32_t s = arch45 && d.subgroup_size_control ? d.subgroup_min_size : mm;
    // A subgroup has at least one invocation for each matrix row; the size_ok test below refuses
    // the raised width if the device cannot provide it.
    const uint32_t w = std::max(s, d.coopmat_m);
    const uint32_t wn = std::min(w < 65 ? 16u : 32u, n), wm = w < 33 ? 16u : 32u;
    const uint32_t subgroups = n / wn * (32 / wm);
    const uint32_t block = subgroups * w;
    // At most four invocations a column: subgroups of 128 fail for n = 16 (128 > 64) but pass for
    // n = 32 (128 = 128). The lower bound also rejects a zero subgroup count before the divisions
    // further down.
    if (block < 16 || block > std::min(n, 32u) * 4 || wm % d.coopmat_m != 0 || wn % d.coopmat_n != 0 ||
        32 % d.coopmat_k != 0) {
        return false;
    }
    // Without size control a pipeline cannot ask for a width, so only the default one will do.
    const bool size_ok = d.subgroup_size_control ? (w >= d.subgroup_min_size && w <= d.subgroup_max_size)
                                                 : w == d.subgroup_size;
    const VkPhysicalDeviceLimits& lim = d.properties.limits;
    // Each invocation must have at least one matrix element. Dividing the limits by the subgroup
    // count is the same as comparing them with the whole workgroup size.
    if (!size_ok || w % d.coopmat_m != 0 || d.coopmat_m * d.coopmat_n < w ||
        lim.maxComputeWorkGroupInvocations / subgroups < w || lim.maxComputeWorkGroupSize[0] / subgroups < w) {
        return false;
    }
    // Written before the last check, so `out` may hold a refused tile when the result is false.
    // The type matters only to that shared-memory check.
    out = {{block, 32, n, 32, wm, wn, 2, d.coopmat_m, d.coopmat_n, d.coopmat_k, w}, {32, n, 1}, 32, n};
    return ovra_vk_matmul_shmem_support(d, out, false, type);
}

// Registers the plain products: float types over the general tiles, block types over the quantised
// ones. The F32 and BF16 sets are keyed without the f16 accumulator and do not depend on the
// accumulator flags, unlike the F16 sets.
void ovra_vk_register_coopmat1_sets(vk_device_struct& d, vk_shader_load_pass& pass) {
    cm1_builder b{d, pass};
    const std::vector<vk_matmul_tile_config> general = ovra_vk_scalar_tiles(d, false);
    const std::vector<vk_matmul_tile_config> quantised = ovra_vk_scalar_tiles(d, true);
    const ovra_type F32 = OVRA_TYPE_F32, F16 = OVRA_TYPE_F16;
    b.create(mm_key(F32, F32, false, false), general, "matmul_f32_f32", "mm_cm1_f32_f32", false);
    b.create(mm_key(F32, F16, false, false), general, "matmul_f32_f16", "mm_cm1_f32_f16", false);
    if (d.coopmat_acc_f16_support) {
        b.create(mm_key(F16, F16, true, false), general, "matmul_f16_f16acc", "mm_cm1_f16_f16_f16acc", false);
        b.create(mm_key(F16, F32, true, false), general, "matmul_f16_f32_f16acc", "mm_cm1_f16_f32_f16acc", false);
    }
    if (d.coopmat_acc_f32_support) {
        b.create(mm_key(F16, F16, false, false), general, "matmul_f16", "mm_cm1_f16_f16", false);
        b.create(mm_key(F16, F32, false, false), general, "matmul_f16_f32", "mm_cm1_f16_f32", false);
    }
    if (d.coopmat_bf16_support) {
        b.create(mm_key(OVRA_TYPE_BF16, OVRA_TYPE_BF16, false, false), general, "matmul_bf16", "mm_cm1_bf16", false);
    }
    register_block_sets(d, b, false, quantised);
}

void ovra_vk_register_coopmat1_expert_sets(vk_device_struct& d, vk_shader_load_pass& pass) {
    // The modules need whole subgroups whose members can be addressed as one block.
    if (!d.subgroup_ballot) return;
    cm1_builder b{d, pass};
    const std::vector<vk_matmul_tile_config> general = ovra_vk_scalar_tiles(d, false);
    std::vector<vk_matmul_tile_config> expert = ovra_vk_scalar_tiles(d, true);
    if (intel(d)) {
        // Replaces the large tile for the block types only; the float sets below keep the general
        // list. Its 512 invocations are 4 * 4 blocks of 32x32 times a WARP of 32, the equality the
        // usability check demands, and create requests that subgroup width on Intel. The device's
        // flag for large expert tiles still decides whether it is used.
        expert[2] = {{512, 128, 128, 32, 32, 32, 2, d.coopmat_m, d.coopmat_n, d.coopmat_k, 32}, {128, 128, 1}, 32, 0};
    }
    const ovra_type F32 = OVRA_TYPE_F32, F16 = OVRA_TYPE_F16;
    b.create(mm_key(F32, F32, false, true), general, "matmul_id_subgroup_f32_f32", "mm_id_cm1_f32_f32", false);
    if (d.coopmat_acc_f16_support) {
        b.create(mm_key(F16, F16, true, true), general, "matmul_id_subgroup_f16_f16acc", "mm_id_cm1_f16_f16_f16acc",
                 false);
        b.create(mm_key(F16, F32, true, true), general, "matmul_id_subgroup_f16_f32_f16acc",
                 "mm_id_cm1_f16_f32_f16acc", false);
    }
    if (d.coopmat_acc_f32_support) {
        b.create(mm_key(F16, F16, false, true), general, "matmul_id_subgroup_f16", "mm_id_cm1_f16_f16", false);
        b.create(mm_key(F16, F32, false, true), general, "matmul_id_subgroup_f16_f32", "mm_id_cm1_f16_f32", false);
    }
    if (d.coopmat_bf16_support) {
        b.create(mm_key(OVRA_TYPE_BF16, OVRA_TYPE_BF16, false, true), general, "matmul_id_subgroup_bf16",
                 "mm_id_cm1_bf16", false);
    }
    register_block_sets(d, b, true, expert);
}
