// Graphs over device-resident state through the scheduler, as the workers run them.
#include "vk_parity.h"
#include "vk_test_util.h"

#include <gtest/gtest.h>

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
