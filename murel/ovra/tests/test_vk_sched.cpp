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
