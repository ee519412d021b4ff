// The Walsh-Hadamard transform on the Vulkan backend (lavapipe, validation
// layer) against the CPU's transform of a marked matrix product, and its
// registration over capability records.
#include "ovra-vulkan/vk-ops.h"
#include "vk_parity.h"

using namespace vk_parity;

namespace {

const ovra_type F32 = OVRA_TYPE_F32, F16 = OVRA_TYPE_F16;

// The marked product y = x H / sqrt(n), the way the router hands it over (the
// matrix itself is not read: lengths stay at most 4096 to keep it small).
ovra_tensor* hadamard(graph_run& g, ovra_type t, int64_t n, int64_t rows) {
    ovra_tensor* h = g.in(F32, n, n);
    ovra_tensor* y = ovra_mul_mat(g.ctx, h, g.in(t, n, rows));
    ovra_mul_mat_set_fwht(y, true);
    return y;
}

}  // namespace

TEST(VkFwht, MatchesTheCpu) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    ovra_backend_t cpu = ovra_backend_cpu_init();
    const struct {
        int64_t n, rows;
    } shapes[] = {{64, 7}, {128, 5}, {512, 3}, {1024, 3}, {4096, 2}, {64, 270000}};  // the last past 65,535 workgroups
    const vk_device_struct& d = *vk.ctx->device;
    // This device has shuffles and subgroups of 8: the subgroup form up to 512, shared memory above.
    ASSERT_TRUE(d.subgroup_basic && d.subgroup_shuffle);
    ASSERT_EQ(d.subgroup_size, 8u);
    for (const auto& s : shapes) {
        for (ovra_type t : {F32, F16}) {
            if (s.rows > 1000 && t == F32) continue;
            SCOPED_TRACE(std::to_string(s.n) + "x" + std::to_string(s.rows) + " " + ovra_type_name(t));
            const std::vector<float> ref = compute(cpu, [&](graph_run& g) { g.out = hadamard(g, t, s.n, s.rows); });
            graph_run g;
            ovra_tensor* y = hadamard(g, t, s.n, s.rows);
            ASSERT_TRUE(alloc_inputs(g, vk.backend));
            std::multiset<std::string> ran;
            {
                const vk_parity::dispatch_record record;
                vk.run([&](vk_context_struct& c) { ovra_vk_fwht(vk.ctx, c, y->src[1], y); });
                ran = record.names;
            }
            const std::vector<float> got = read_values(y);
            ASSERT_EQ(got.size(), ref.size());
            EXPECT_LT(nmse(got, ref), t == F32 ? 1e-6 : 1e-5);
            const std::string form = s.n <= 512 ? "fwht_" : "fwht_shmem_";
            EXPECT_EQ(ran.count(form + (t == F32 ? "f32" : "f16")), 1u);
            EXPECT_EQ(ran.size(), 1u);
        }
    }
    ovra_backend_free(cpu);
}

TEST(VkFwht, SizeIndexAndRegistration) {
    EXPECT_EQ(ovra_vk_fwht_size_index(64), 0);
    EXPECT_EQ(ovra_vk_fwht_size_index(8192), 7);
    EXPECT_EQ(ovra_vk_fwht_size_index(96), -1);
    EXPECT_EQ(ovra_vk_fwht_size_index(16384), -1);
    const struct {
        uint32_t sg;
        bool shuffle;
        uint32_t driver_id, version;
        uint32_t rows[8];
        uint32_t subgroup_form;  // bit k: entry k holds the subgroup form
    } rows[] = {
        // Without shuffles, subgroups of 8: shared memory, four rows up to 512, one row from 1024.
        {8, false, 0, 0, {4, 4, 4, 4, 1, 1, 1, 1}, 0},
        // With shuffles: the subgroup form up to 512, shared memory with one row from 1024.
        {8, true, 0, 0, {4, 4, 4, 4, 1, 1, 1, 1}, 0x0f},
        // Subgroups of 4: 512 / 4 = 128 > 64 counts as large.
        {4, false, 0, 0, {4, 4, 4, 1, 1, 1, 1, 1}, 0},
        {4, true, 0, 0, {4, 4, 4, 1, 1, 1, 1, 1}, 0x07},
        // Subgroups of 64: 64 takes the subgroup form; of 128: 64 has no form at all.
        {64, true, 0, 0, {4, 4, 4, 4, 1, 1, 1, 1}, 0x0f},
        {128, true, 0, 0, {0, 4, 4, 4, 1, 1, 1, 1}, 0x0e},
        // The Intel Windows range 101.8509 .. 101.8860: none; 101.8860 itself: all.
        {32, true, 5, 101u << 14 | 8509, {0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {32, true, 5, 101u << 14 | 8860, {4, 4, 4, 4, 1, 1, 1, 1}, 0x0f},
    };
    for (const auto& r : rows) {
        vk_device_struct d;
        d.subgroup_size = r.sg;
        d.subgroup_basic = d.subgroup_shuffle = r.shuffle;
        d.driver_id = r.driver_id;
        d.properties.driverVersion = r.version;
        d.properties.limits.maxComputeSharedMemorySize = 32768;
        d.properties.limits.maxComputeWorkGroupInvocations = 1024;
        vk_shader_load_pass pass;
        ovra_vk_register_fwht_pipelines(d, pass);
        for (int k = 0; k < 8; k++) {
            EXPECT_EQ(d.fwht_rows_per_workgroup[k], r.rows[k]) << r.sg << " " << r.version << " k " << k;
            EXPECT_EQ(d.pipeline_fwht_f32[k] != nullptr, r.rows[k] != 0);
            EXPECT_EQ(d.pipeline_fwht_f16[k] != nullptr, r.rows[k] != 0);
            if (r.rows[k] == 0) continue;
            const bool subgroup = (r.subgroup_form >> k & 1) != 0;
            EXPECT_EQ(d.pipeline_fwht_f32[k]->name, subgroup ? "fwht_f32" : "fwht_shmem_f32") << r.sg << " k " << k;
            EXPECT_EQ(d.pipeline_fwht_f16[k]->name, subgroup ? "fwht_f16" : "fwht_shmem_f16");
        }
    }
}
