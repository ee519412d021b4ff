// The cooperative-matrix-2 product sets over made-up device records (no
// Vulkan device): which sets and pipelines each record registers, their
// stream-k companions, the tile filter, the modules and specialisation values
// the loader would compile them with, and the brain-float fallback.
#include "ovra-vulkan/ovra-vulkan-impl.h"
#include "ovra-vulkan/ovra-vulkan-shaders.h"
#include "ovra-vulkan/vk-mul-mat.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// A cooperative-matrix-2 record: every tile flag on, subgroups of 32 with ballots.
void cm2_record(vk_device_struct& d) {
    // Only the fields named here are set, straight on the caller's record, so a test applies its
    // own changes after this call. A flag cleared earlier would be switched on again.
    d.fp16 = true;
    d.coopmat_support = d.coopmat2 = true;
    d.subgroup_size = 32;
    d.subgroup_ballot = true;
    // 48 KiB. Shared memory bounds the tiles the scalar expert kernels may keep, and those serve
    // the BF16 fallback, so a smaller value here could shorten that set.
    d.properties.limits.maxComputeSharedMemorySize = 49152;
    // The first index is 0 for the flags of float products and 1 for those of integer products,
    // the second the tile size (three plain rows, then three expert rows), the third the weight
    // type.
    for (int s = 0; s < 2; s++)
        for (int k = 0; k < 6; k++)
            for (int t = 0; t < OVRA_TYPE_COUNT; t++) d.mul_mat_tiles[s][k][t] = true;
}

// What one registration left behind, by key and by name. Names form a set, so a name shared by
// several keys, or by both halves of a pair, is held once.
struct registered {
    std::map<vk_matmul_pipeline_key, vk_matmul_pipeline_set> sets;
    std::set<std::string> names;
};

registered register_on(vk_device_struct& d) {
    // This pass has no requested pipeline, so it serves to fill the record's map; compiled_as
    // repeats the registration with one requested to see its compile request.
    vk_shader_load_pass pass;
    ovra_vk_register_mul_mat_pipelines(d, pass);
    registered r;
    for (const auto& kv : d.pipeline_matmul_sets) {
        // A key may be present with no pairs under it. Skipping those keeps the counts to usable
        // sets and lets the tests read element 0 of every set kept here.
        if (kv.second.empty()) continue;
        r.sets.insert(kv);
        for (const auto& p : kv.second) {
            if (p.unaligned) r.names.insert(p.unaligned->name);
            if (p.aligned) r.names.insert(p.aligned->name);
        }
    }
    return r;
}

// Builds the lookup key for a set. It has to match the registered key in each field, so the
// accumulator and stream-k flags matter as much as the two types.
vk_matmul_pipeline_key key(ovra_type a, ovra_type b, bool expert, bool f16acc, bool stream_k = false) {
    vk_matmul_pipeline_key k;
    k.a_type = a, k.b_type = b, k.mul_mat_id = expert, k.f16acc = f16acc, k.stream_k = stream_k;
    return k;
}

// Each matching key adds 1. The accumulator is not compared, so a type registered with 16-bit and
// 32-bit accumulators counts twice.
size_t count_if(const registered& r, bool expert, bool stream_k) {
    size_t n = 0;
    for (const auto& kv : r.sets) n += kv.first.mul_mat_id == expert && kv.first.stream_k == stream_k;
    return n;
}

// What a loader pass requesting `p` would compile it with.
vk_pipeline_compile_request compiled_as(vk_device_struct& d, const vk_pipeline& p) {
    vk_shader_load_pass pass;
    // The registration is run again on the record that already owns `p`, and the pass fills in
    // `request` when it reaches that pipeline. A record that never registered `p` would not give a
    // match.
    pass.requested = p;
    // Cleared so that the pass sees `p` as not yet requested, whatever an earlier pass left in the
    // flag.
    p->compile_requested = false;
    ovra_vk_register_mul_mat_pipelines(d, pass);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. On
    // failure the request is returned as it stands and the test goes on.
    EXPECT_TRUE(pass.compiles) << p->name;
    return pass.request;
}

// Returns the address of the module's code. Callers compare it with the request's pointer, so a
// match means the same embedded module and not merely equal contents.
const uint32_t* words_of(const char* module) {
    const ovra_vk_shader_module* m = ovra_vk_find_shader_module(module);
    EXPECT_NE(m, nullptr) << module;
    return m ? m->words : nullptr;
}

}  // namespace

TEST(VkMulMatCm2Registration, SetCountsAndNamesByRecord) {
    const ovra_type F16 = OVRA_TYPE_F16, BF16 = OVRA_TYPE_BF16;
    struct row {
        const char* what;
        // A plain function pointer, so the lambdas in the table cannot capture anything. It runs
        // after cm2_record and before the registration.
        void (*tweak)(vk_device_struct&);
        // In the first row 2 + 24 + 4 + 18 + 4 gives 52 sets of each kind. The two scalar BF16
        // sets are one plain and one expert, which makes 53 in both columns.
        size_t plain, expert;                // sets of each kind (stream-k companions counted apart)
        std::vector<const char*> present, absent;
    };
    const row rows[] = {
        // 2 f16 + 24 quant + 4 q4_k/q5_k + 18 IQ + 4 FP4 sets, and the two scalar BF16 sets.
        {"no brain-float matrices", [](vk_device_struct&) {}, 53, 53,
         {"matmul_f16_f16acc_0", "matmul_f16_aligned_4", "matmul_f16_stream_k_3", "matmul_quant_f16_f16acc_aligned_2",
          "matmul_q4_k_f16_stream_k_0", "matmul_iq4_nl_f16_4", "matmul_mxfp4_f16_f16acc_aligned_3",
          "matmul_nvfp4_f16_stream_k_4", "matmul_id_subgroup_f16_aligned_2", "matmul_id_subgroup_quant_f16_f16acc_0",
          "matmul_id_subgroup_q5_k_f16_2", "matmul_id_subgroup_iq1_s_f16_f16acc_aligned_1",
          "matmul_id_subgroup_nvfp4_f16_0", "matmul_bf16_aligned_2", "matmul_id_bf16_0"},
         {"matmul_id_subgroup_f16_3", "matmul_id_subgroup_bf16_0", "matmul_bf16_stream_k_0", "matmul_bf16_3",
          "matmul_mxfp4_f16_ocp_0", "matmul_id_subgroup_f16_stream_k_0", "matmul_q4_k_f16_5"}},
        {"brain-float matrices", [](vk_device_struct& d) { d.coopmat_bf16_support = true; }, 53, 53,
         {"matmul_bf16_4", "matmul_bf16_stream_k_2", "matmul_id_subgroup_bf16_aligned_2"},
         {"matmul_id_bf16_0", "matmul_bf16_f16acc_0"}},
        {"OCP FP4 types", [](vk_device_struct& d) { d.ocp_fp4 = true; }, 53, 53,
         {"matmul_mxfp4_f16_ocp_f16acc_0", "matmul_nvfp4_f16_ocp_stream_k_1", "matmul_id_subgroup_mxfp4_f16_ocp_2"},
         {"matmul_mxfp4_f16_0", "matmul_id_subgroup_nvfp4_f16_f16acc_0"}},
        {"no narrow tiles", [](vk_device_struct& d) { d.disable_narrow_mul_mat = true; }, 53, 53,
         {"matmul_f16_aligned_2", "matmul_iq2_s_f16_stream_k_2"}, {"matmul_f16_3", "matmul_quant_f16_stream_k_4"}},
        // The expert sets need ballots; the plain ones and the expert BF16 fallback stay.
        {"no subgroup ballot", [](vk_device_struct& d) { d.subgroup_ballot = false; }, 53, 1,
         {"matmul_f16_0", "matmul_id_bf16_1"}, {"matmul_id_subgroup_f16_0"}},
        // Every IQ2_S and MXFP4 flag off: the plain sets keep the narrow tiles, the expert sets go.
        {"tile flags off",
         [](vk_device_struct& d) {
             // Only the float flags go. The two types lose their expert sets for both
             // accumulators, so 53 - 4 = 49. The plain sets are left with the two narrow tiles,
             // which are renumbered 0 and 1; that is why suffix 0 exists and suffix 2 does not.
             for (int k = 0; k < 6; k++) {
                 d.mul_mat_tiles[0][k][OVRA_TYPE_IQ2_S] = d.mul_mat_tiles[0][k][OVRA_TYPE_MXFP4] = false;
             }
         },
         53, 49, {"matmul_iq2_s_f16_0", "matmul_iq2_s_f16_stream_k_1", "matmul_mxfp4_f16_f16acc_aligned_1"},
         {"matmul_iq2_s_f16_2", "matmul_id_subgroup_iq2_s_f16_0", "matmul_id_subgroup_mxfp4_f16_f16acc_0"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // A fresh record for each row, so neither the tweak nor the registered sets of one row
        // reach the next.
        vk_device_struct d;
        cm2_record(d);
        r.tweak(d);
        const registered g = register_on(d);
        EXPECT_EQ(count_if(g, false, false), r.plain);
        // The scalar BF16 fallback has no companion.
        EXPECT_EQ(count_if(g, false, true), d.coopmat_bf16_support ? r.plain : r.plain - 1);
        EXPECT_EQ(count_if(g, true, false), r.expert);
        for (const char* n : r.present) EXPECT_EQ(g.names.count(n), 1u) << n;
        for (const char* n : r.absent) EXPECT_EQ(g.names.count(n), 0u) << n;
        // Only f16 (or brain-float) activations, and no set of the other paths.
        for (const auto& kv : g.sets) {
            // The activation type follows the weights: BF16 weights pair with BF16 activations,
            // all other weights with F16.
            const bool bf = kv.first.a_type == BF16;
            EXPECT_EQ(kv.first.b_type, bf ? (uint32_t)BF16 : (uint32_t)F16) << kv.second[0].unaligned->name;
            EXPECT_NE(kv.first.a_type, (uint32_t)OVRA_TYPE_F32);
        }
        // Asked of the record's own map and not of the snapshot, so even an empty set under this
        // key would fail the check.
        EXPECT_EQ(d.pipeline_matmul_sets.count(key(F16, OVRA_TYPE_F32, false, false)), 0u);
    }
}

TEST(VkMulMatCm2Registration, PairsTilesAndCompanions) {
    vk_device_struct d;
    cm2_record(d);
    const registered g = register_on(d);
    const ovra_type F16 = OVRA_TYPE_F16;
    struct row {
        vk_matmul_pipeline_key key;
        std::vector<std::vector<uint32_t>> tiles;  // {BM, BN, align, narrow_n} a pair
    };
    // The order matters: a row's position is the pair's index and the number in its pipeline name.
    // Row 3, {32, 16, 64, 16}, is the pair behind matmul_f16_stream_k_3.
    const std::vector<std::vector<uint32_t>> general = {
        {64, 64, 32, 0}, {128, 128, 64, 0}, {128, 256, 128, 0}, {32, 16, 64, 16}, {32, 32, 128, 32}};
    // Differs from the general list only in the smallest tile, which has 32 rows instead of 64.
    const std::vector<std::vector<uint32_t>> quantised = {
        {32, 64, 32, 0}, {128, 128, 64, 0}, {128, 256, 128, 0}, {32, 16, 64, 16}, {32, 32, 128, 32}};
    // No narrow tiles here, so an expert set has at most three pairs, and clearing its three flags
    // leaves it empty.
    const std::vector<std::vector<uint32_t>> expert = {{128, 64, 32, 0}, {128, 64, 64, 0}, {128, 128, 128, 0}};
    const row rows[] = {
        {key(F16, F16, false, true), general},
        {key(F16, F16, false, false, true), general},
        {key(OVRA_TYPE_Q4_0, F16, false, true), quantised},
        {key(OVRA_TYPE_Q6_K, F16, false, false, true), quantised},
        {key(OVRA_TYPE_IQ3_XXS, F16, false, true), quantised},
        // Expert F16 sets drop the general list's narrow tiles; block types take the expert list.
        {key(F16, F16, true, true), {{64, 64, 32, 0}, {128, 128, 64, 0}, {128, 256, 128, 0}}},
        {key(OVRA_TYPE_Q2_K, F16, true, false), expert},
        {key(OVRA_TYPE_NVFP4, F16, true, true), expert},
    };
    for (const row& r : rows) {
        const auto it = g.sets.find(r.key);
        // Fatal, since the iterator is dereferenced next and the end iterator must not be.
        ASSERT_NE(it, g.sets.end()) << ovra_type_name((ovra_type)r.key.a_type);
        const vk_matmul_pipeline_set& s = it->second;
        SCOPED_TRACE(s[0].aligned->name);
        // Also fatal: the loop below indexes the expected tiles by the set's size.
        ASSERT_EQ(s.size(), r.tiles.size());
        for (size_t i = 0; i < s.size(); i++) {
            EXPECT_EQ(s[i].aligned->wg_denoms[0], r.tiles[i][0]);
            EXPECT_EQ(s[i].aligned->wg_denoms[1], r.tiles[i][1]);
            EXPECT_EQ(s[i].align, r.tiles[i][2]);
            EXPECT_EQ(s[i].aligned->align, r.tiles[i][2]);
            EXPECT_EQ(s[i].narrow_n, r.tiles[i][3]);
            // An unaligned record accepts any size, hence 1. In a stream-k set the same record
            // fills both places, so it shows the tile's alignment instead.
            EXPECT_EQ(s[i].unaligned->align, r.key.stream_k ? r.tiles[i][2] : 1u);
            // Stream-k sets hold one record a tile; the others two.
            EXPECT_EQ(s[i].unaligned == s[i].aligned, r.key.stream_k);
            // These two depend on the kind of product and not on the type or tile: 4 parameters
            // and 112 bytes for plain products, stream-k included, 5 and 60 for expert ones.
            EXPECT_EQ(s[i].aligned->parameter_count, r.key.mul_mat_id ? 5u : 4u);
            EXPECT_EQ(s[i].aligned->push_constant_size, r.key.mul_mat_id ? 60u : 112u);
        }
    }
    // The multi-type sets are one name over many keys.
    EXPECT_EQ(g.sets.at(key(OVRA_TYPE_Q8_0, F16, false, false))[1].unaligned->name, "matmul_quant_f16_1");
    EXPECT_EQ(g.sets.at(key(OVRA_TYPE_TQ2_0, F16, true, true))[2].aligned->name,
              "matmul_id_subgroup_quant_f16_f16acc_aligned_2");
    // Q4_K has a name of its own rather than the shared quant one, so its key is checked apart
    // from the multi-type sets above.
    EXPECT_EQ(g.sets.count(key(OVRA_TYPE_Q4_K, F16, false, false)), 1u);
    EXPECT_EQ(g.sets.at(key(OVRA_TYPE_Q4_K, F16, false, false))[0].unaligned->name, "matmul_q4_k_f16_0");
}

TEST(VkMulMatCm2Registration, ModulesAndSpecialisation) {
    const ovra_type F16 = OVRA_TYPE_F16;
    struct row {
        vk_matmul_pipeline_key key;
        size_t pair;
        bool aligned;
        const char* module;
        // Values by constant id: 1 and 2 are BM and BN, 3 is the K slice, 5 is 1 for an aligned
        // pipeline. The first row, {128, 64, 64, 64, 0, 0, 32}, is thus a 64 x 64 tile with K 64,
        // unaligned.
        std::vector<uint32_t> spec;
        bool decode_vector = false;
    };
    // Nine values that follow the seven of ids 0 to 6, so the closing 1 lands on id 15. A base
    // list of another length would shift it. The zeros at ids 7 and 8 suit a module for a single
    // type.
    const std::vector<uint32_t> sk = {0, 0, 0, 0, 0, 0, 0, 0, 1};  // ids 7 to 15 of a stream-k pipeline
    auto with_sk = [&](std::vector<uint32_t> v) {
        v.insert(v.end(), sk.begin(), sk.end());
        return v;
    };
    const row rows[] = {
        {key(F16, F16, false, true), 0, false, "matmul_f16_f16acc", {128, 64, 64, 64, 0, 0, 32}},
        {key(F16, F16, false, false), 2, true, "matmul_f16", {256, 128, 256, 64, 1, 1, 32}},
        {key(F16, F16, false, false, true), 3, true, "matmul_f16", with_sk({128, 32, 16, 64, 0, 1, 32})},
        // Multi-type modules: the type and its block bytes at ids 7 and 8.
        {key(OVRA_TYPE_Q4_0, F16, false, true), 1, true, "matmul_quant_f16_f16acc",
         {256, 128, 128, 64, 1, 1, 32, 2, 18}},
        {key(OVRA_TYPE_Q3_K, F16, false, false), 0, false, "matmul_quant_f16", {256, 32, 64, 128, 0, 0, 32, 11, 110}},
        {key(OVRA_TYPE_Q5_K, F16, false, false), 4, false, "matmul_q5_k_f16", {128, 32, 32, 128, 0, 0, 32}},
        {key(OVRA_TYPE_IQ2_XXS, F16, false, true), 0, false, "matmul_iq2_xxs_f16_f16acc", {256, 32, 64, 128, 0, 0, 32}},
        // Expert K slices: 32 values, 64 with the decoding loads.
        {key(OVRA_TYPE_Q1_0, F16, true, true), 0, true, "matmul_id_subgroup_quant_f16_f16acc",
         {256, 128, 64, 32, 0, 1, 32, 41, 18}},
        {key(OVRA_TYPE_Q4_K, F16, true, false), 2, false, "matmul_id_subgroup_q4_k_f16", {256, 128, 128, 64, 1, 0, 32},
         true},
        {key(F16, F16, true, false), 1, true, "matmul_id_subgroup_f16", {256, 128, 128, 64, 0, 1, 32}},
    };
    for (const row& r : rows) {
        vk_device_struct d;
        cm2_record(d);
        // Set before the registration, which picks the K slice from it: the expert Q4_K row
        // expects 64 with it, the expert Q1_0 row 32 without. Expert F16 has 64 even with the flag
        // off.
        d.coopmat2_decode_vector = r.decode_vector;
        register_on(d);
        const vk_matmul_pipeline_pair& p = d.pipeline_matmul_sets.at(r.key)[r.pair];
        const vk_pipeline& pl = r.aligned ? p.aligned : p.unaligned;
        SCOPED_TRACE(pl->name);
        const vk_pipeline_compile_request q = compiled_as(d, pl);
        EXPECT_EQ(q.spirv_data, words_of(r.module));
        EXPECT_EQ(q.spec_constants, r.spec);
        EXPECT_TRUE(q.disable_robustness);
        EXPECT_FALSE(q.require_full_subgroups);
        EXPECT_EQ(q.entry_point, "main");
    }
}

TEST(VkMulMatCm2Registration, BrainFloatFallback) {
    const ovra_type BF16 = OVRA_TYPE_BF16;
    for (bool support : {false, true}) {
        SCOPED_TRACE(support ? "with brain-float matrices" : "without");
        vk_device_struct d;
        cm2_record(d);
        d.coopmat_bf16_support = support;
        // One kind of BF16 tile flag off: without support that fallback set keeps two tiles.
        d.mul_mat_tiles[0][0][BF16] = false;
        register_on(d);
        // Both keys exist with and without support; what differs is which shaders and tiles stand
        // behind them. A missing key would make at() throw.
        const vk_matmul_pipeline_set& plain = d.pipeline_matmul_sets.at(key(BF16, BF16, false, false));
        const vk_matmul_pipeline_set& expert = d.pipeline_matmul_sets.at(key(BF16, BF16, true, false));
        const vk_pipeline_compile_request pq = compiled_as(d, plain[0].unaligned);
        const vk_pipeline_compile_request eq = compiled_as(d, expert[0].unaligned);
        if (support) {
            // The path's own sets: the general list, with a stream-k companion for the plain one.
            EXPECT_EQ(plain.size(), 5u);
            // Five plain pairs remain above although the large BF16 flag is off, so that flag does
            // not shorten this path's own set. The expert set has three because the narrow tiles
            // are left out.
            EXPECT_EQ(expert.size(), 3u);
            EXPECT_EQ(pq.spirv_data, words_of("matmul_bf16"));
            EXPECT_EQ(eq.spirv_data, words_of("matmul_id_subgroup_bf16"));
            EXPECT_EQ(d.pipeline_matmul_sets.at(key(BF16, BF16, false, false, true)).size(), 5u);
        } else {
            // The 32-bit scalar shaders with the scalar float tiles the flags keep.
            ASSERT_EQ(plain.size(), 2u);
            EXPECT_EQ(expert.size(), 3u);
            EXPECT_EQ(plain[0].unaligned->name, "matmul_bf16_0");
            // With the large tile filtered out, index 1 is the medium one, 64 rows high, and the
            // last of the set.
            EXPECT_EQ(plain[1].aligned->wg_denoms[0], 64u);
            // The cleared flag belongs to plain products, so the expert fallback still has its
            // large tile at index 2.
            EXPECT_EQ(expert[2].aligned->name, "matmul_id_bf16_aligned_2");
            EXPECT_EQ(pq.spirv_data, words_of("mm_bf16_bf16_fp32"));
            EXPECT_EQ(eq.spirv_data, words_of("mm_id_bf16_bf16_fp32"));
            // The scalar shaders keep robust buffer access, unlike the pipelines of the
            // cooperative-matrix-2 path.
            EXPECT_FALSE(pq.disable_robustness);
            EXPECT_EQ(d.pipeline_matmul_sets.count(key(BF16, BF16, false, false, true)), 0u);
        }
    }
}

TEST(VkMulMatCm2Registration, TileFilter) {
    vk_device_struct d;
    cm2_record(d);
    const vk_coopmat2_tiles t = ovra_vk_coopmat2_tile_lists(d);
    ASSERT_EQ(t.general.size(), 5u);
    ASSERT_EQ(t.expert.size(), 3u);
    const ovra_type q = OVRA_TYPE_IQ1_M;
    struct row {
        int flag;                 // the flag row cleared (-1: none)
        bool expert, integer;
        // The unfiltered list is 32, 128, 128, 32, 32: small, medium, large, then two narrow tiles
        // that no flag removes. Clearing row 2 drops the leading 32; clearing row 0 drops one 128.
        std::vector<uint32_t> bm;  // BM of the kept configurations
    };
    // Flag rows: [large, medium, small, id large, id medium, id small].
    const row rows[] = {
        {-1, false, false, {32, 128, 128, 32, 32}},
        {0, false, false, {32, 128, 32, 32}},
        {2, false, false, {128, 128, 32, 32}},
        {4, true, false, {32, 128, 32, 32}},
        {1, true, false, {32, 128, 128, 32, 32}},  // plain flags leave expert lists alone
    };
    for (const row& r : rows) {
        vk_device_struct e;
        cm2_record(e);
        // One flag is cleared on a fresh record; -1 leaves them all on and so checks that the
        // filter then returns the whole list in order.
        if (r.flag >= 0) e.mul_mat_tiles[r.integer ? 1 : 0][r.flag][q] = false;
        std::vector<uint32_t> bm;
        for (const auto& c : ovra_vk_matmul_filter_tiles(e, t.quantised, q, r.expert, r.integer)) {
            bm.push_back(c.spec[1]);
        }
        EXPECT_EQ(bm, r.bm) << "flag " << r.flag;
    }
    // The integer flags are their own.
    vk_device_struct e;
    cm2_record(e);
    // Clears the integer half for all six tile rows. The same expert list then keeps its three
    // tiles for a float product and loses them all for an integer one.
    for (int k = 0; k < 6; k++) e.mul_mat_tiles[1][k][q] = false;
    EXPECT_EQ(ovra_vk_matmul_filter_tiles(e, t.expert, q, true, false).size(), 3u);
    EXPECT_TRUE(ovra_vk_matmul_filter_tiles(e, t.expert, q, true, true).empty());
}
