// Graphs over device-resident state through the scheduler, as the workers run them.
#include "meta_test_util.h"
#include "vk_parity.h"
#include "vk_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace vk_parity;

VK_CHILD_MAIN();

// A state slot that holds no elements (a new sequence without a zero slot)
// is cleared in place: the node writes nothing, so the device that holds the
// state takes it instead of the scheduler stopping the process.
TEST(VkSched, EmptyNodeOnDeviceStateRuns) {
    vk_backend vk;
    if (vk.backend == nullptr) GTEST_SKIP() << "no Vulkan device";
    ovra_backend_t cpu = ovra_backend_cpu_init();
    graph_run state, ops;
    ovra_tensor* s = state.in(OVRA_TYPE_F32, 8, 4);
    state.buf = ovra_backend_alloc_ctx_tensors(state.ctx, vk.backend);
    ASSERT_NE(state.buf, nullptr);
    const std::vector<float> before = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                       17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    ovra_backend_tensor_set(s, before.data(), 0, before.size() * 4);
    ovra_tensor* empty = ovra_view_1d(ops.ctx, s, 0, 0);
    ovra_build_forward_expand(ops.graph, ovra_fill_inplace(ops.ctx, empty, 0.0f));
    ovra_tensor* out = ovra_scale(ops.ctx, s, 2.0f);
    ovra_build_forward_expand(ops.graph, out);
    ovra_backend_t bs[2] = {vk.backend, cpu};
    ovra_backend_sched_t sched = ovra_backend_sched_new(bs, nullptr, 2, 256, false, true);
    ASSERT_TRUE(ovra_backend_sched_alloc_graph(sched, ops.graph));
    ASSERT_EQ(ovra_backend_sched_graph_compute(sched, ops.graph), OVRA_EXIT_SUCCESS);
    EXPECT_EQ(read_values(s), before);
    const std::vector<float> doubled = read_values(out);
    ASSERT_EQ(doubled.size(), before.size());
    for (size_t i = 0; i < before.size(); i++) EXPECT_EQ(doubled[i], 2 * before[i]) << i;
    ovra_backend_sched_free(sched);
    ovra_backend_free(cpu);
}

// A split's input arrives by a device copy queued into the open context just
// before the graph (the scheduler's way); the first node reads it, and the
// validation layer (this test's wrapper) sees the copy ordered before it.
TEST(VkSched, InputCopiedJustBeforeTheGraphIsSeen) {
    vk_backend vk;
    if (vk.backend == nullptr) GTEST_SKIP() << "no Vulkan device";
    graph_run g;
    ovra_tensor* src = g.in(OVRA_TYPE_F32, 64);
    ovra_tensor* x = g.in(OVRA_TYPE_F32, 64);
    ovra_tensor* y = ovra_scale(g.ctx, x, 0.5f);
    ovra_build_forward_expand(g.graph, y);
    g.buf = ovra_backend_alloc_ctx_tensors(g.ctx, vk.backend);
    ASSERT_NE(g.buf, nullptr);
    std::vector<float> v(64), zero(64, 0.0f);
    for (int i = 0; i < 64; i++) v[i] = float(i);
    ovra_backend_tensor_set(src, v.data(), 0, v.size() * 4);
    ovra_backend_tensor_set(x, zero.data(), 0, zero.size() * 4);
    ovra_backend_tensor_copy_async(vk.backend, vk.backend, src, x);
    ASSERT_EQ(ovra_backend_graph_compute_async(vk.backend, g.graph), OVRA_EXIT_SUCCESS);
    ovra_backend_synchronize(vk.backend);
    const std::vector<float> out = read_values(y);
    for (int i = 0; i < 64; i++) EXPECT_EQ(out[i], 0.5f * i) << i;
}

// Two layers split by hidden unit over two Vulkan devices, all on the first:
// the second device's partial product has no share, so the split clears its
// compute flag and the device records nothing for it (its weight view and
// input are empty; binding them would be invalid usage, which the validation
// layer of this child reports). The all-reduce fills its part with zeros.
VK_CHILD_CASE(meta_member_without_share) {
    ovra_backend_reg_t reg = ovra_backend_vk_reg();
    if (reg == nullptr || ovra_backend_reg_dev_count(reg) < 2) return 3;
    constexpr int64_t n_in = 8, n_hid = 12, n_tok = 3;
    metatest::Fixture f(2, {ovra_backend_reg_dev_get(reg, 0), ovra_backend_reg_dev_get(reg, 1)});
    metatest::ss_t rows = metatest::ss_split(OVRA_BACKEND_SPLIT_AXIS_1, {n_hid, 0});
    metatest::ss_t cols = metatest::ss_split(OVRA_BACKEND_SPLIT_AXIS_0, {n_hid, 0});
    ovra_tensor* w1 = f.weight("w1", OVRA_TYPE_F32, {n_in, n_hid}, &rows);
    ovra_tensor* w2 = f.weight("w2", OVRA_TYPE_F32, {n_hid, n_in}, &cols);
    ovra_tensor* b2 = f.weight("b2", OVRA_TYPE_F32, {n_in});  // mirrored: the sum is read whole
    f.place_weights();
    if (f.wbuf == nullptr) return 4;
    std::vector<float> v1(n_in * n_hid), v2(n_hid * n_in), vx(n_in * n_tok);
    for (size_t i = 0; i < v1.size(); i++) v1[i] = std::sin(0.3f * (float)i);
    for (size_t i = 0; i < v2.size(); i++) v2[i] = std::cos(0.7f * (float)i);
    for (size_t i = 0; i < vx.size(); i++) vx[i] = 0.1f * (float)i - 1.0f;
    ovra_backend_tensor_set(w1, v1.data(), 0, v1.size() * 4);
    ovra_backend_tensor_set(w2, v2.data(), 0, v2.size() * 4);
    const std::vector<float> vb = {0.5f, -0.25f, 1, 0, 2, -1, 0.125f, 3};
    ovra_backend_tensor_set(b2, vb.data(), 0, vb.size() * 4);

    ovra_tensor* x = ovra_new_tensor_2d(f.cctx, OVRA_TYPE_F32, n_in, n_tok);
    ovra_set_name(x, "x");
    ovra_set_input(x);
    ovra_tensor* y =
        ovra_add(f.cctx, ovra_mul_mat(f.cctx, w2, ovra_tanh(f.cctx, ovra_mul_mat(f.cctx, w1, x))), b2);
    ovra_set_output(y);
    ovra_cgraph* g = ovra_new_graph_custom(f.cctx, 256, false);
    ovra_build_forward_expand(g, y);
    ovra_gallocr_t galloc = ovra_gallocr_new_n(&f.buft, 1);
    if (!ovra_gallocr_alloc_graph(galloc, g)) return 5;
    ovra_backend_tensor_set(x, vx.data(), 0, vx.size() * 4);

    ovra_backend_t be = ovra_backend_dev_init(f.dev, nullptr);
    int products = 0;
    ovra_vk_test_dispatch_hook = [&](const vk_pipeline_struct& p, const std::array<uint32_t, 3>&) {
        if (p.name.find("mul_mat") != std::string::npos) products++;
    };
    const ovra_status st = ovra_backend_graph_compute_async(be, g);
    ovra_backend_synchronize(be);
    ovra_vk_test_dispatch_hook = nullptr;
    std::vector<float> out((size_t)ovra_nelements(y));
    ovra_backend_tensor_get(y, out.data(), 0, ovra_nbytes(y));
    double worst = 0;
    for (int64_t t = 0; t < n_tok; t++) {
        for (int64_t o = 0; o < n_in; o++) {
            double acc = vb[o];
            for (int64_t h = 0; h < n_hid; h++) {
                double z = 0;
                for (int64_t i = 0; i < n_in; i++) z += (double)v1[h * n_in + i] * vx[t * n_in + i];
                acc += (double)v2[o * n_hid + h] * std::tanh(z);
            }
            worst = std::max(worst, std::fabs(acc - out[t * n_in + o]));
        }
    }
    printf("status=%d products=%d close=%d\n", (int)st, products, worst < 1e-4);
    ovra_backend_free(be);
    ovra_gallocr_free(galloc);
    return 0;
}

TEST(VkSched, SplitMemberWithoutShareRecordsNothing) {
    auto res = vk_test::run_child("meta_member_without_share", {{"OVRA_VK_VISIBLE_DEVICES", "0,0"}});
    ASSERT_EQ(res.exit_code, 0) << res.out << res.err;
    // The first device's two products only.
    EXPECT_NE(res.out.find("status=0 products=2 close=1"), std::string::npos) << res.out << res.err;
}
