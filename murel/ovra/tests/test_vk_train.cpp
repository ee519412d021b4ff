// Optimizer steps on the Vulkan backend (lavapipe, validation layer) against
// the CPU backend, and the support rule that keeps the rest on the CPU.
#include "ovra-vulkan/vk-ops-train.h"
#include "vk_parity.h"

using namespace vk_parity;

namespace {

// Every tensor in these tests is f32 except one f16 moment, which is there to be refused by the
// support rule.
const ovra_type F32 = OVRA_TYPE_F32;

// Sets the op and the sources directly on a tensor with the four extents of `like`. Nothing is
// checked here, so a node can be given sources of the wrong shape, type or length, which the table
// of refusals below depends on.
ovra_tensor* raw_node(ovra_context* ctx, ovra_op op, const ovra_tensor* like, std::vector<ovra_tensor*> srcs) {
    ovra_tensor* t = ovra_new_tensor(ctx, F32, 4, like->ne);
    t->op = op;
    for (size_t i = 0; i < srcs.size(); i++) t->src[i] = srcs[i];
    return t;
}

// The values are captured by copy because the filler runs after the caller's list is gone. All of
// them are written, so the tensor needs room for v.size() floats.
filler constants(std::vector<float> v) {
    return [v](ovra_tensor* t, std::mt19937&) { ovra_backend_tensor_set(t, v.data(), 0, v.size() * 4); };
}

// Second moments are non-negative.
void fill_positive(ovra_tensor* t, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> v(ovra_nelements(t));
    for (auto& x : v) x = u(rng);
    ovra_backend_tensor_set(t, v.data(), 0, v.size() * 4);
}

// What is read back: 0 the parameters, 1 the first moments, 2 the second.
graph_builder adamw(int64_t n0, int64_t n1, int read, std::vector<float> hp) {
    // Captured by copy, since the builder is called later, once a run has its context. The source
    // order x, gradient, m, v, hyper-parameters is the one the op expects; the support test builds
    // its nodes in the same order.
    return [=](graph_run& g) {
        ovra_tensor* x = g.in(F32, n0, n1);
        ovra_tensor* grad = g.in(F32, n0, n1);
        ovra_tensor* m = g.in(F32, n0, n1);
        ovra_tensor* v = g.in(F32, n0, n1, 1, 1, fill_positive);
        ovra_tensor* p = g.in(F32, 7, 1, 1, 1, constants(hp));
        g.out = raw_node(g.ctx, OVRA_OP_OPT_STEP_ADAMW, x, {x, grad, m, v, p});
        // The step updates x, m and v in place, so the result is read from one of the inputs and
        // not from g.out.
        g.read = read == 0 ? x : read == 1 ? m : v;
    };
}

// The same pattern with two hyper-parameters, step size and weight decay. There are no moments, so
// the parameters are the one thing to read back.
graph_builder sgd(int64_t n0, int64_t n1, std::vector<float> hp) {
    return [=](graph_run& g) {
        ovra_tensor* x = g.in(F32, n0, n1);
        ovra_tensor* grad = g.in(F32, n0, n1);
        ovra_tensor* p = g.in(F32, 2, 1, 1, 1, constants(hp));
        g.out = raw_node(g.ctx, OVRA_OP_OPT_STEP_SGD, x, {x, grad, p});
        g.read = x;
    };
}

}  // namespace

TEST(VkOptStep, MatchesTheCpu) {
    // Bias-corrected moments of step 3, with and without weight decay (large
    // enough that the decay factor shows in the bound).
    const float b1 = 0.9f, b2 = 0.999f;
    // In order: step size, the two decay rates, epsilon, weight decay and the two bias
    // corrections. At step 3 the corrections are 1 / (1 - 0.729), about 3.69, and 1 / (1 -
    // 0.997003), about 334.
    const std::vector<float> hp = {0.05f, b1, b2, 1e-8f, 0.5f, 1.0f / (1.0f - b1 * b1 * b1),
                                   1.0f / (1.0f - b2 * b2 * b2)};
    std::vector<float> no_decay = hp;
    // Index 4 is the weight decay.
    no_decay[4] = 0.0f;
    expect_parity({
        {"adamw_1000_x", adamw(1000, 1, 0, hp), 1e-6, {"opt_step_adamw_f32"}},
        {"adamw_1000_m", adamw(1000, 1, 1, hp), 1e-6, {"opt_step_adamw_f32"}},
        {"adamw_1000_v", adamw(1000, 1, 2, hp), 1e-6, {"opt_step_adamw_f32"}},
        {"adamw_rows_no_decay", adamw(37, 29, 0, no_decay), 1e-6, {"opt_step_adamw_f32"}},
        // An epsilon of the size of the moments' roots.
        {"adamw_large_eps", adamw(1000, 1, 0, {1.0f, b1, b2, 1.0f, 0.0f, 1.0f, 1.0f}), 1e-6, {"opt_step_adamw_f32"}},
        {"sgd_1000", sgd(1000, 1, {0.05f, 0.2f}), 1e-6, {"opt_step_sgd_f32"}},
        {"sgd_rows_no_decay", sgd(37, 29, {0.5f, 0.0f}), 1e-6, {"opt_step_sgd_f32"}},
    });
}

// One 512-wide workgroup per 512 parameters: 1000 take two.
TEST(VkOptStep, WorkgroupsCoverTheParameters) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    std::vector<std::array<uint32_t, 3>> counts;
    graph_run g;
    // The builder creates the nodes and lists the inputs with their fillers, but writes no values:
    // the tensors have no memory until the buffer is allocated below.
    adamw(1000, 1, 0, {1e-3f, 0.9f, 0.999f, 1e-8f, 0.0f, 1.0f, 1.0f})(g);
    ovra_build_forward_expand(g.graph, g.out);
    g.buf = ovra_backend_alloc_ctx_tensors(g.ctx, vk.backend);
    ASSERT_NE(g.buf, nullptr);
    for (size_t i = 0; i < g.inputs.size(); i++) {
        // Each input starts from the same seed. Their values don't matter here, because the test
        // looks at the workgroup counts.
        std::mt19937 rng(7);
        g.fillers[i](g.inputs[i], rng);
    }
    // Filtering by pipeline name keeps other dispatches out of `counts`. The hook holds a
    // reference to that local vector, so it is cleared before the test ends.
    ovra_vk_test_dispatch_hook = [&counts](const vk_pipeline_struct& p, const std::array<uint32_t, 3>& wg) {
        if (p.name == "opt_step_adamw_f32") counts.push_back(wg);
    };
    const ovra_status st = ovra_backend_graph_compute_async(vk.backend, g.graph);
    ovra_backend_synchronize(vk.backend);
    ASSERT_EQ(st, OVRA_EXIT_SUCCESS);
    ovra_vk_test_dispatch_hook = nullptr;
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0], (std::array<uint32_t, 3>{2, 1, 1}));
}

// What the encoder would stop on is refused, so that the scheduler keeps it on the CPU.
TEST(VkOptStep, SupportRefusesWhatTheEncoderCannotTake) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    const vk_device_struct& d = *vk.dev();
    // A context for descriptions without data: the support check is given shapes, types and
    // strides, and nothing is computed. It has room for 64 tensors.
    ovra_context* ctx = ovra_init({64 * ovra_tensor_overhead(), nullptr, true});
    auto t = [&](ovra_type type, int64_t n0, int64_t n1 = 1) { return ovra_new_tensor_2d(ctx, type, n0, n1); };
    ovra_tensor* x = t(F32, 8, 4);
    ovra_tensor* p7 = t(F32, 7);
    ovra_tensor* p2 = t(F32, 2);
    // Gradient, first moment and hyper-parameters vary; the second moment is plain.
    auto adamw_node = [&](ovra_tensor* g, ovra_tensor* m, ovra_tensor* p) {
        return raw_node(ctx, OVRA_OP_OPT_STEP_ADAMW, x, {x, g, m, t(F32, 8, 4), p});
    };
    // Each refused row differs from a supported one in a single source. A moment of 32 has as many
    // elements as 8 x 4 but another shape; a transposed 4 x 8 gradient has the right shape but its
    // rows are not contiguous.
    struct row {
        const char* what;
        ovra_tensor* node;
        bool supported;
    } rows[] = {
        {"adamw", adamw_node(t(F32, 8, 4), t(F32, 8, 4), p7), true},
        {"adamw six parameters", adamw_node(t(F32, 8, 4), t(F32, 8, 4), t(F32, 6)), false},
        {"adamw f16 moments", adamw_node(t(F32, 8, 4), t(OVRA_TYPE_F16, 8, 4), p7), false},
        {"adamw moment shape", adamw_node(t(F32, 8, 4), t(F32, 32), p7), false},
        {"adamw transposed gradient", adamw_node(ovra_transpose(ctx, t(F32, 4, 8)), t(F32, 8, 4), p7), false},
        {"sgd", raw_node(ctx, OVRA_OP_OPT_STEP_SGD, x, {x, t(F32, 8, 4), p2}), true},
        {"sgd three parameters", raw_node(ctx, OVRA_OP_OPT_STEP_SGD, x, {x, t(F32, 8, 4), t(F32, 3)}), false},
        {"sgd gradient shape", raw_node(ctx, OVRA_OP_OPT_STEP_SGD, x, {x, t(F32, 4, 8), p2}), false},
    };
    for (const row& r : rows) EXPECT_EQ(ovra_vk_device_supports_op(d, r.node), r.supported) << r.what;
    ovra_free(ctx);
}
