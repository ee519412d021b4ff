// Pipeline sets of the cooperative-matrix-2 path: its tile lists, the tile
// filter over the per-type flags, the specialisation builders, and the plain
// (with stream-k companions) and expert sets of every A type.
#include "ovra-vulkan-impl.h"
#include "ovra-vulkan-shaders.h"
#include "vk-mul-mat.h"

#include <string>

// Builds the matrix-product pipeline sets for devices on the cooperative-matrix-2 path.
// Registration runs once for plain products and, where subgroup ballots exist, a second time for
// expert ones. Each run pairs an A type with a tile list, a builder that turns tile values into
// specialisation constants, and an embedded module whose name is composed from the type token. The
// IQ and FP4 types have their tiles filtered by the device's flags first, so those flags must be
// settled before registration. A composed name without an embedded module aborts.
static const ovra_vk_shader_module& cm2_module(const std::string& name) {
    const ovra_vk_shader_module* m = ovra_vk_find_shader_module(name.c_str());
    if (m == nullptr) OVRA_ABORT("ovra_vulkan: no embedded shader module %s", name.c_str());
    return *m;
}

// An entry holds the five constants, the workgroup denominators, the alignment and narrow_n. The
// denominators repeat BM and BN, so a tile size has to be changed in both places.
// ovra_vk_matmul_filter_tiles matches flags to the first three entries by position, so small,
// medium, large must stay in that order.
vk_coopmat2_tiles ovra_vk_coopmat2_tile_lists(const vk_device_struct& d) {
    // {BLOCK_SIZE, BM, BN, BK, enable_smaller_matrices}; small, medium, large.
    const uint32_t bk_id = d.coopmat2_decode_vector ? 64 : 32;
    vk_coopmat2_tiles t;
    t.general = {
        {{128, 64, 64, 64, 0}, {64, 64, 1}, 32, 0},
        {{256, 128, 128, 64, 0}, {128, 128, 1}, 64, 0},
        {{256, 128, 256, 64, 1}, {128, 256, 1}, 128, 0},
    };
    t.quantised = {
        {{256, 32, 64, 128, 0}, {32, 64, 1}, 32, 0},
        {{256, 128, 128, 64, 1}, {128, 128, 1}, 64, 0},
        {{256, 128, 256, 64, 1}, {128, 256, 1}, 128, 0},
    };
    // A copy, so Q2_K and Q4_0 get identical tiles; an edit to the list above reaches both.
    t.k_quantised = t.quantised;
    // The two lower expert tiles share the 128 x 64 shape and differ only in alignment, 32 against
    // 64.
    t.expert = {
        {{256, 128, 64, bk_id, 0}, {128, 64, 1}, 32, 0},
        {{256, 128, 64, bk_id, 0}, {128, 64, 1}, 64, 0},
        {{256, 128, 128, bk_id, 1}, {128, 128, 1}, 128, 0},
    };
    // Narrow entries go behind the wide ones so that positions 0 to 2 keep their meaning, and 16
    // precedes 32 because ovra_vk_narrow_tile_or_last takes the first one wide enough.
    for (std::vector<vk_matmul_tile_config>* l : {&t.general, &t.quantised, &t.k_quantised}) {
        l->push_back({{128, 32, 16, 64, 0}, {32, 16, 1}, 64, 16});
        l->push_back({{128, 32, 32, 128, 0}, {32, 32, 1}, 128, 32});
    }
    return t;
}

std::vector<vk_matmul_tile_config> ovra_vk_matmul_filter_tiles(const vk_device_struct& d,
                                                               const std::vector<vk_matmul_tile_config>& configs,
                                                               ovra_type type, bool mul_mat_id, bool integer) {
    // mul_mat_tiles rows: [large, medium, small, id large, id medium, id small].
    const auto& f = d.mul_mat_tiles[integer ? 1 : 0];
    const int o = mul_mat_id ? 3 : 0;
    // Flag rows run from large to small but configurations from small to large, so the order is
    // reversed: for an expert product tile 0 reads row 5 and tile 2 reads row 3.
    const bool keep[3] = {f[o + 2][type], f[o + 1][type], f[o][type]};
    std::vector<vk_matmul_tile_config> out;
    for (size_t i = 0; i < configs.size(); i++) {
        // Narrow tiles have no flag and are kept regardless, so a list that holds them cannot come
        // back empty; the expert list can.
        if (configs[i].narrow_n != 0 || (i < 3 && keep[i])) out.push_back(configs[i]);
    }
    return out;
}

vk_matmul_spec_builder ovra_vk_spec_coopmat2(const vk_device_struct& d) {
    // Copied into the closure, so the builder does not refer back to the device. Tile {256, 128,
    // 128, 64, 0}, unaligned, with subgroup size 32 becomes {256, 128, 128, 64, 0, 0, 32}.
    const uint32_t sg = d.subgroup_size;
    return [sg](const std::vector<uint32_t>& values, bool aligned) {
        std::vector<uint32_t> spec = values;
        spec.push_back(aligned ? 1 : 0);
        spec.push_back(sg);
        return spec;
    };
}

vk_matmul_spec_builder ovra_vk_spec_coopmat2_typed(const vk_device_struct& d, ovra_type a_type) {
    const uint32_t sg = d.subgroup_size, bytes = (uint32_t)ovra_type_size(a_type);
    return [sg, a_type, bytes](const std::vector<uint32_t>& values, bool aligned) {
        std::vector<uint32_t> spec = values;
        spec.push_back(aligned ? 1 : 0);
        spec.push_back(sg);
        // The type and its byte size land on constants 7 and 8, behind the aligned flag at 5 and
        // the subgroup size at 6.
        spec.push_back((uint32_t)a_type);
        spec.push_back(bytes);
        return spec;
    };
}

namespace {
struct cm2_type {
    ovra_type type;
    const char* token;
};
// ORDER: the multi-type list of the quant modules (Q4_K and Q5_K have modules of their own).
const cm2_type quant_types[] = {
    {OVRA_TYPE_Q1_0, "q1_0"}, {OVRA_TYPE_Q2_0, "q2_0"}, {OVRA_TYPE_Q4_0, "q4_0"},   {OVRA_TYPE_Q4_1, "q4_1"},
    {OVRA_TYPE_Q5_0, "q5_0"}, {OVRA_TYPE_Q5_1, "q5_1"}, {OVRA_TYPE_Q8_0, "q8_0"},   {OVRA_TYPE_Q2_K, "q2_k"},
    {OVRA_TYPE_Q3_K, "q3_k"}, {OVRA_TYPE_Q6_K, "q6_k"}, {OVRA_TYPE_TQ1_0, "tq1_0"}, {OVRA_TYPE_TQ2_0, "tq2_0"},
};
const cm2_type iq_types[] = {
    {OVRA_TYPE_IQ1_S, "iq1_s"},   {OVRA_TYPE_IQ1_M, "iq1_m"},   {OVRA_TYPE_IQ2_XXS, "iq2_xxs"},
    {OVRA_TYPE_IQ2_XS, "iq2_xs"}, {OVRA_TYPE_IQ2_S, "iq2_s"},   {OVRA_TYPE_IQ3_XXS, "iq3_xxs"},
    {OVRA_TYPE_IQ3_S, "iq3_s"},   {OVRA_TYPE_IQ4_XS, "iq4_xs"}, {OVRA_TYPE_IQ4_NL, "iq4_nl"},
};
const cm2_type fp4_types[] = {{OVRA_TYPE_MXFP4, "mxfp4"}, {OVRA_TYPE_NVFP4, "nvfp4"}};

bool k_quant_list(ovra_type t) {
    return t == OVRA_TYPE_Q2_K || t == OVRA_TYPE_Q3_K || t == OVRA_TYPE_Q6_K || t == OVRA_TYPE_TQ1_0 ||
           t == OVRA_TYPE_TQ2_0;
}

vk_matmul_pipeline_key cm2_key(ovra_type a, ovra_type b, bool expert, bool f16acc) {
    vk_matmul_pipeline_key k;
    k.a_type = a, k.b_type = b, k.mul_mat_id = expert, k.f16acc = f16acc;
    return k;
}

// Registers the "_f16acc" set of a name before the one with f32 accumulation (one set when
// f32 only): plain sets with their stream-k companions, expert sets directly.
struct cm2_registrar {
    vk_device_struct& d;
    vk_shader_load_pass& pass;
    bool expert;

    void set(ovra_type a, ovra_type b, const std::vector<vk_matmul_tile_config>& tiles, const std::string& name,
             const vk_matmul_spec_builder& spec, bool with_f16acc) const {
        // Runs for 1 and then 0, or for 0 alone. The suffix goes into the module name too, so a
        // type with f16 accumulation needs two embedded modules.
        for (int acc = with_f16acc ? 1 : 0; acc >= 0; acc--) {
            const std::string n = name + (acc ? "_f16acc" : "");
            const vk_matmul_pipeline_key k = cm2_key(a, b, expert, acc != 0);
            if (expert) {
                ovra_vk_create_matmul_set(d, pass, k, tiles, n.c_str(), cm2_module(n),
                                          sizeof(vk_mat_mat_id_push_constants), 5, spec, true, true);
            } else {
                ovra_vk_create_mm_with_stream_k(d, pass, k, tiles, n.c_str(), cm2_module(n), spec);
            }
        }
    }
};

void register_cm2(vk_device_struct& d, vk_shader_load_pass& pass, bool expert) {
    const vk_coopmat2_tiles t = ovra_vk_coopmat2_tile_lists(d);
    const cm2_registrar r{d, pass, expert};
    const std::string pre = expert ? "matmul_id_subgroup_" : "matmul_";
    const ovra_type F16 = OVRA_TYPE_F16, BF16 = OVRA_TYPE_BF16;
    const vk_matmul_spec_builder spec = ovra_vk_spec_coopmat2(d);
    // The narrow configurations of the general list are skipped for expert keys by the set creation.
    r.set(F16, F16, t.general, pre + "f16", spec, true);
    if (d.coopmat_bf16_support) r.set(BF16, BF16, t.general, pre + "bf16", spec, false);
    for (const cm2_type& q : quant_types) {
        const std::vector<vk_matmul_tile_config>& tiles = expert            ? t.expert
                                                          : k_quant_list(q.type) ? t.k_quantised
                                                                                 : t.quantised;
        // These types all load the same module, matmul_quant_f16 for plain products, and only the
        // typed constants tell them apart.
        r.set(q.type, F16, tiles, pre + "quant_f16", ovra_vk_spec_coopmat2_typed(d, q.type), true);
    }
    const std::vector<vk_matmul_tile_config>& k_tiles = expert ? t.expert : t.k_quantised;
    r.set(OVRA_TYPE_Q4_K, F16, k_tiles, pre + "q4_k_f16", spec, true);
    r.set(OVRA_TYPE_Q5_K, F16, k_tiles, pre + "q5_k_f16", spec, true);
    const std::vector<vk_matmul_tile_config>& iq_tiles = expert ? t.expert : t.quantised;
    for (const cm2_type& q : iq_types) {
        const std::vector<vk_matmul_tile_config> kept = ovra_vk_matmul_filter_tiles(d, iq_tiles, q.type, expert, false);
        // Skipping an empty list avoids entering a key without tiles in the device's map.
        if (!kept.empty()) r.set(q.type, F16, kept, pre + q.token + "_f16", spec, true);
    }
    for (const cm2_type& q : fp4_types) {
        const std::vector<vk_matmul_tile_config> kept = ovra_vk_matmul_filter_tiles(d, iq_tiles, q.type, expert, false);
        // The accumulation suffix follows the OCP one, as in matmul_mxfp4_f16_ocp_f16acc.
        if (!kept.empty()) r.set(q.type, F16, kept, pre + q.token + (d.ocp_fp4 ? "_f16_ocp" : "_f16"), spec, true);
    }
}
}  // namespace

void ovra_vk_register_coopmat2_sets(vk_device_struct& d, vk_shader_load_pass& pass) {
    register_cm2(d, pass, false);
    // The expert modules gather their rows with subgroup ballots; without them expert
    // products have no set on this path and stay on the CPU.
    if (d.subgroup_ballot) register_cm2(d, pass, true);
}
