// Element-wise operators, the node encoder and graph compute of the Vulkan
// backend on lavapipe, each result compared with the CPU backend's.
#include "ovra-vulkan/ovra-vulkan-impl.h"
#include "vk_test_util.h"

#include <gtest/gtest.h>

#include "ovra-alloc.h"
#include "ovra-cpu.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

using vk_test::run_child;

namespace {

struct vk_backend {
    ovra_backend_t backend = nullptr;
    ovra_backend_vk_context* ctx = nullptr;
    vk_backend() {
        ovra_backend_reg_t reg = ovra_backend_vk_reg();
        if (reg == nullptr || ovra_backend_reg_dev_count(reg) == 0) return;
        backend = ovra_backend_dev_init(ovra_backend_reg_dev_get(reg, 0), nullptr);
        ctx = backend ? ovra_vk_backend_context(backend) : nullptr;
    }
    ~vk_backend() {
        if (backend) ovra_backend_free(backend);
    }
};

// One graph built in its own context: inputs are the leaves made with `in`,
// filled from a seed; `out` is the tensor read back whole.
struct graph_run {
    ovra_context* ctx = nullptr;
    ovra_backend_buffer_t buf = nullptr;
    std::vector<ovra_tensor*> inputs;
    ovra_cgraph* graph = nullptr;
    ovra_tensor* out = nullptr;   // the graph's result
    ovra_tensor* read = nullptr;  // what is read back, when not `out`
    bool on_cpu = false;
    graph_run() {
        ctx = ovra_init({512 * ovra_tensor_overhead() + ovra_graph_overhead_custom(512, false), nullptr, true});
        graph = ovra_new_graph_custom(ctx, 512, false);
    }
    ~graph_run() {
        if (buf) ovra_backend_buffer_free(buf);
        ovra_free(ctx);
    }
    ovra_tensor* in(ovra_type t, int64_t n0, int64_t n1 = 1, int64_t n2 = 1, int64_t n3 = 1) {
        ovra_tensor* x = ovra_new_tensor_4d(ctx, t, n0, n1, n2, n3);
        ovra_set_name(x, ("in" + std::to_string(inputs.size())).c_str());
        inputs.push_back(x);
        return x;
    }
    // A view of a fresh input at `offset` elements, shaped n0..n3 with contiguous strides.
    ovra_tensor* at(ovra_type t, int64_t offset, int64_t n0, int64_t n1 = 1, int64_t n2 = 1, int64_t n3 = 1) {
        ovra_tensor* base = in(t, offset + n0 * n1 * n2 * n3);
        const size_t ts = ovra_type_size(t);
        return ovra_view_4d(ctx, base, n0, n1, n2, n3, n0 * ts, n0 * n1 * ts, n0 * n1 * n2 * ts, offset * ts);
    }
};

void fill(ovra_tensor* t, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    const int64_t n = ovra_nelements(t);
    if (t->type == OVRA_TYPE_F32) {
        std::vector<float> v(n);
        for (auto& x : v) x = u(rng);
        ovra_backend_tensor_set(t, v.data(), 0, v.size() * 4);
    } else {
        std::vector<uint16_t> v(n);
        for (auto& x : v) x = ovra_fp32_to_fp16(u(rng));
        ovra_backend_tensor_set(t, v.data(), 0, v.size() * 2);
    }
}

std::vector<float> read(const ovra_tensor* t) {
    const int64_t n = ovra_nelements(t);
    std::vector<float> v(n);
    if (t->type == OVRA_TYPE_F32) {
        ovra_backend_tensor_get(t, v.data(), 0, n * 4);
    } else {
        std::vector<uint16_t> h(n);
        ovra_backend_tensor_get(t, h.data(), 0, n * 2);
        for (int64_t i = 0; i < n; i++) v[i] = ovra_fp16_to_fp32(h[i]);
    }
    return v;
}

typedef std::function<void(graph_run&)> graph_builder;

// The CPU kernels take an f16 second operand only with an f16 first one: its
// reference graph widens the operand first, which is exact.
ovra_tensor* second(graph_run& g, ovra_type ta, ovra_tensor* b) {
    if (!g.on_cpu || ta != OVRA_TYPE_F32 || b->type != OVRA_TYPE_F16) return b;
    ovra_tensor* w = ovra_new_tensor(g.ctx, OVRA_TYPE_F32, 4, b->ne);
    return ovra_cpy(g.ctx, b, w);
}

// Builds the graph on `backend`, fills the inputs from fixed seeds, computes
// and returns the output's values (empty on failure).
std::vector<float> compute(ovra_backend_t backend, const graph_builder& build, ovra_status* status = nullptr) {
    graph_run g;
    g.on_cpu = backend != nullptr && strcmp(ovra_backend_name(backend), "CPU") == 0;
    build(g);
    ovra_build_forward_expand(g.graph, g.out);
    g.buf = ovra_backend_alloc_ctx_tensors(g.ctx, backend);
    if (g.buf == nullptr) return {};
    for (size_t i = 0; i < g.inputs.size(); i++) fill(g.inputs[i], 1234 + (uint32_t)i);
    const ovra_status st = ovra_backend_graph_compute_async(backend, g.graph);
    ovra_backend_synchronize(backend);
    if (status) *status = st;
    if (st != OVRA_EXIT_SUCCESS) return {};
    return read(g.read ? g.read : g.out);
}

struct parity_row {
    std::string name;
    graph_builder build;
    double nmse;  // 0: bit for bit
};

ovra_type F32 = OVRA_TYPE_F32, F16 = OVRA_TYPE_F16;

// The offset, in elements, that gives a view a non-zero misalignment.
int64_t misaligned(ovra_type t) {
    static const uint64_t align = [] {
        vk_backend b;
        return b.ctx ? b.ctx->device->properties.limits.minStorageBufferOffsetAlignment : 4;
    }();
    const int64_t ts = (int64_t)ovra_type_size(t);
    return align > (uint64_t)ts ? (int64_t)align / ts - 1 : 1;
}

std::vector<parity_row> parity_rows() {
    std::vector<parity_row> rows;
    typedef ovra_tensor* (*binop)(ovra_context*, ovra_tensor*, ovra_tensor*);
    const struct {
        const char* name;
        binop f;
        double nmse;
    } bins[] = {{"add", ovra_add, 0}, {"sub", ovra_sub, 0}, {"mul", ovra_mul, 0}, {"div", ovra_div, 1e-12}};
    const ovra_type types[2] = {F32, F16};
    for (const auto& b : bins) {
        for (ovra_type ta : types) {
            for (ovra_type tb : types) {
                const std::string base = std::string(b.name) + "_" + ovra_type_name(ta) + "_" + ovra_type_name(tb);
                // Same shape, one dimension past 512.
                rows.push_back({(base + "_same"),
                                [=](graph_run& g) { g.out = b.f(g.ctx, g.in(ta, 515, 3), second(g, ta, g.in(tb, 515, 3))); }, b.nmse});
                // The second operand broadcast over each dimension.
                rows.push_back({(base + "_broadcast"),
                                [=](graph_run& g) {
                                    ovra_tensor* a = g.in(ta, 6, 5, 4, 3);
                                    ovra_tensor* x = b.f(g.ctx, a, second(g, ta, g.in(tb, 1, 5, 4, 3)));
                                    x = b.f(g.ctx, x, second(g, ta, g.in(tb, 6, 1, 4, 3)));
                                    x = b.f(g.ctx, x, second(g, ta, g.in(tb, 6, 5, 1, 3)));
                                    g.out = b.f(g.ctx, x, second(g, ta, g.in(tb, 6, 5, 4, 1)));
                                },
                                b.nmse * 4});
                // Every operand at a misaligned offset, a permuted first operand.
                rows.push_back({(base + "_views"),
                                [=](graph_run& g) {
                                    ovra_tensor* a = ovra_permute(g.ctx, g.at(ta, misaligned(ta), 9, 2, 7, 1), 0, 2, 1, 3);
                                    ovra_tensor* c = g.at(tb, misaligned(tb), 9, 7, 2, 1);
                                    ovra_tensor* d = g.at(F32, misaligned(F32), 9, 7, 2, 1);
                                    ovra_tensor* x = b.f(g.ctx, a, second(g, ta, c));
                                    g.out = ovra_cpy(g.ctx, x, d);
                                    g.read = d->view_src;
                                },
                                b.nmse});
            }
        }
    }
    // A split of more than 262,144 elements, f16 result.
    rows.push_back({"add_f32_f32_f16_large", [](graph_run& g) {
                        ovra_tensor* a = g.in(F32, 262145);
                        ovra_tensor* d = g.in(F16, 262145);
                        g.out = ovra_cpy(g.ctx, ovra_add(g.ctx, a, g.in(F32, 1)), d);
                        g.read = d;
                    }, 0});
    for (ovra_type t : types) {
        const std::string tn = ovra_type_name(t);
        const struct {
            const char* name;
            std::function<ovra_tensor*(ovra_context*, ovra_tensor*)> f;
            double nmse;
        } uns[] = {
            {"scale", [](ovra_context* c, ovra_tensor* a) { return ovra_scale(c, a, 0.75f); }, 0},
            // The CPU fuses the bias in its vector body only, not in a row's tail.
            {"scale_bias", [](ovra_context* c, ovra_tensor* a) { return ovra_scale_impl(c, a, 0.75f, -0.5f, false); },
             1e-12},
            {"sqr", ovra_sqr, 0},
            {"sqrt", [](ovra_context* c, ovra_tensor* a) { return ovra_sqrt(c, ovra_abs(c, a)); }, 1e-12},
            {"neg", ovra_neg, 0},
            {"relu", ovra_relu, 0},
            {"abs", ovra_abs, 0},
            {"silu", ovra_silu, 1e-10},
        };
        for (const auto& u : uns) {
            rows.push_back({(std::string(u.name) + "_" + tn),
                            [=](graph_run& g) { g.out = u.f(g.ctx, g.in(t, 517, 2)); }, t == F16 ? 0 : u.nmse});
            rows.push_back({(std::string(u.name) + "_" + tn + "_misaligned"),
                            [=](graph_run& g) { g.out = u.f(g.ctx, g.at(t, misaligned(t), 33, 3)); },
                            t == F16 ? 0 : u.nmse});
        }
        for (ovra_type to : types) {
            const std::string cn = "cpy_" + tn + "_" + ovra_type_name(to);
            rows.push_back({(cn + "_contiguous"), [=](graph_run& g) {
                                ovra_tensor* d = g.in(to, 600, 2);
                                g.out = ovra_cpy(g.ctx, g.in(t, 600, 2), d);
                                g.read = d;
                            }, 0});
            rows.push_back({(cn + "_transposed_into_view"), [=](graph_run& g) {
                                ovra_tensor* s = ovra_transpose(g.ctx, g.at(t, misaligned(t), 13, 11, 3));
                                ovra_tensor* d = g.at(to, misaligned(to), 11, 13, 3);
                                g.out = ovra_cpy(g.ctx, s, d);
                                g.read = d->view_src;
                            }, 0});
        }
        rows.push_back({("cont_" + tn), [=](graph_run& g) {
                            g.out = ovra_cont(g.ctx, ovra_permute(g.ctx, g.in(t, 5, 7, 3, 2), 2, 0, 3, 1));
                        }, 0});
    }
    return rows;
}

double nmse(const std::vector<float>& v, const std::vector<float>& c) {
    double num = 0, den = 0;
    for (size_t i = 0; i < c.size(); i++) {
        num += (double(v[i]) - c[i]) * (double(v[i]) - c[i]);
        den += double(c[i]) * c[i];
    }
    return den == 0 ? num : num / den;
}

}  // namespace

VK_CHILD_CASE(sync_lines) {
    vk_backend vk;
    // Two independent additions, then one that reads both: one barrier.
    compute(vk.backend, [](graph_run& g) {
        ovra_tensor* a = ovra_add(g.ctx, g.in(F32, 64), g.in(F32, 64));
        ovra_set_name(a, "first");
        ovra_tensor* b = ovra_add(g.ctx, g.in(F32, 64), g.in(F32, 64));
        ovra_set_name(b, "second");
        g.out = ovra_set_name(ovra_mul(g.ctx, a, b), "third");
    });
    return 0;
}

VK_CHILD_CASE(batches_of_250) {
    vk_backend vk;
    graph_run g;
    ovra_tensor* x = g.in(F32, 16);
    for (int i = 0; i < 250; i++) x = ovra_scale(g.ctx, x, 1.0f);
    ovra_build_forward_expand(g.graph, x);
    g.buf = ovra_backend_alloc_ctx_tensors(g.ctx, vk.backend);
    fill(g.inputs[0], 1);
    if (ovra_backend_graph_compute_async(vk.backend, g.graph) != OVRA_EXIT_SUCCESS) return 1;
    ovra_backend_synchronize(vk.backend);
    for (const auto& b : vk.ctx->batches) printf("%d-%d ", b.first, b.second);
    printf("\n");
    return 0;
}

VK_CHILD_CASE(refused_node) {
    vk_backend vk;
    ovra_status st = OVRA_EXIT_SUCCESS;
    // The soft-max record has no offsets: a misaligned source is refused.
    compute(vk.backend, [](graph_run& g) {
        g.out = ovra_set_name(ovra_soft_max(g.ctx, g.at(F32, 1, 8, 2)), "probs");
    }, &st);
    printf("status=%d\n", (int)st);
    return 0;
}

VK_CHILD_MAIN();

namespace {

// A layer without its norm and attention: the element-wise nodes, a copy into
// an f16 cache view and one matrix product, which stays on the CPU.
ovra_tensor* layer(ovra_context* ops, const std::function<ovra_tensor*(ovra_type, int64_t, int64_t)>& in,
                   ovra_tensor** cache_out) {
    ovra_tensor* x = in(F32, 64, 4);
    ovra_tensor* w = in(F32, 64, 1);
    ovra_tensor* res = in(F32, 64, 4);
    ovra_tensor* cache = in(F16, 64, 8);
    ovra_tensor* proj = in(F32, 64, 16);
    ovra_tensor* h = ovra_add(ops, ovra_mul(ops, x, w), res);
    ovra_tensor* m = ovra_scale(ops, ovra_mul(ops, ovra_silu(ops, h), h), 0.5f);
    ovra_tensor* view = ovra_view_2d(ops, cache, 64, 4, cache->nb[1], 2 * cache->nb[1]);
    ovra_tensor* stored = ovra_cpy(ops, m, view);
    *cache_out = cache;
    ovra_tensor* back = ovra_cpy(ops, stored, ovra_new_tensor_2d(ops, F32, 64, 4));
    return ovra_add(ops, ovra_mul_mat(ops, proj, m), ovra_sum_rows(ops, back));
}

}  // namespace

TEST(VkOps, LayerThroughTheSchedulerSplitsAndMatchesTheCpu) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    ovra_backend_t cpu = ovra_backend_cpu_init();
    ovra_tensor* cache = nullptr;
    const std::vector<float> c = compute(cpu, [&](graph_run& g) {
        g.out = layer(g.ctx, [&](ovra_type t, int64_t a, int64_t b) { return g.in(t, a, b); }, &cache);
    });

    graph_run inputs, ops;
    ovra_tensor* out = layer(ops.ctx, [&](ovra_type t, int64_t a, int64_t b) { return inputs.in(t, a, b); }, &cache);
    ovra_build_forward_expand(ops.graph, out);
    inputs.buf = ovra_backend_alloc_ctx_tensors(inputs.ctx, vk.backend);
    ASSERT_NE(inputs.buf, nullptr);
    for (size_t i = 0; i < inputs.inputs.size(); i++) fill(inputs.inputs[i], 1234 + (uint32_t)i);
    ovra_backend_t bs[2] = {vk.backend, cpu};
    ovra_backend_sched_t sched = ovra_backend_sched_new(bs, nullptr, 2, 256, false, true);
    ASSERT_TRUE(ovra_backend_sched_alloc_graph(sched, ops.graph));
    int on_vk = 0, on_cpu = 0;
    for (int i = 0; i < ops.graph->n_nodes; i++) {
        ovra_tensor* n = ops.graph->nodes[i];
        ovra_backend_t b = ovra_backend_sched_get_tensor_backend(sched, n);
        (b == cpu ? on_cpu : on_vk)++;
        if (n == out) continue;  // after two CPU nodes, either side may take it
        const bool expect_cpu = n->op == OVRA_OP_MUL_MAT;
        EXPECT_EQ(b, expect_cpu ? cpu : vk.backend) << ovra_op_desc(n);
    }
    EXPECT_GE(on_vk, 7);
    ASSERT_EQ(ovra_backend_sched_graph_compute(sched, ops.graph), OVRA_EXIT_SUCCESS);
    const std::vector<float> v = read(out);
    ASSERT_EQ(v.size(), c.size());
    EXPECT_LT(nmse(v, c), 1e-10);
    ovra_backend_sched_free(sched);
    ovra_backend_free(cpu);
}

TEST(VkOps, ParityWithTheCpuBackend) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    ovra_backend_t cpu = ovra_backend_cpu_init();
    for (const parity_row& row : parity_rows()) {
        SCOPED_TRACE(row.name);
        // Every node of these graphs must be one the device accepts.
        const std::vector<float> c = compute(cpu, row.build);
        const std::vector<float> v = compute(vk.backend, row.build);
        ASSERT_EQ(v.size(), c.size());
        if (row.nmse == 0) {
            size_t bad = 0;
            for (size_t i = 0; i < c.size(); i++) {
                if (memcmp(&v[i], &c[i], 4) != 0 && !(std::isnan(v[i]) && std::isnan(c[i]))) bad++;
            }
            EXPECT_EQ(bad, 0u);
        } else {
            EXPECT_LT(nmse(v, c), row.nmse);
        }
    }
    ovra_backend_free(cpu);
}

TEST(VkGraph, DependentNodesGetOneBarrier) {
    const vk_test::child_result r = run_child("sync_lines", {{"OVRA_VK_SYNC_LOGGER", "1"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("sync(first)"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("sync(second)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("sync(third)"), std::string::npos) << r.err;
}

TEST(VkGraph, BatchesCloseAtTheNodeLimitAndInTheLastFifth) {
    vk_test::child_result r = run_child("batches_of_250");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\n0-100 101-201 202-249 \n"), std::string::npos) << r.out;
    r = run_child("batches_of_250", {{"OVRA_VK_MAX_NODES_PER_SUBMIT", "1"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\n0-1 2-3 4-5 "), std::string::npos) << r.out;
    // Serialised batches are waited for, so the almost-ready fence never stays
    // pending and every node of the last fifth is a batch of its own.
    r = run_child("batches_of_250", {{"OVRA_VK_SERIALIZE_SUBMISSIONS", "1"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\n0-100 101-201 202-202 203-203 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" 249-249 \n"), std::string::npos) << r.out;
}

TEST(VkGraph, RefusedNodeFailsTheGraph) {
    const vk_test::child_result r = run_child("refused_node");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\nstatus=1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("no encoder for node probs (SOFT_MAX)"), std::string::npos) << r.err;
}

TEST(VkGraph, FlopThreshold) {
    vk_device_struct d;
    EXPECT_EQ(ovra_vk_flops_per_submit(d, UINT64_MAX), 200000000000ull);
    EXPECT_EQ(ovra_vk_flops_per_submit(d, 999999999ull), 0u);
    EXPECT_EQ(ovra_vk_flops_per_submit(d, 2000000000ull), 100000000ull);
    EXPECT_EQ(ovra_vk_flops_per_submit(d, 40000000000ull), 1000000000ull);
    d.vendor_id = 0x1002;
    d.shader_core_count = 16;
    d.architecture = AMD_WAVE64;
    EXPECT_EQ(ovra_vk_flops_per_submit(d, UINT64_MAX), 8000000000ull);
    d.architecture = AMD_WAVE32;
    EXPECT_EQ(ovra_vk_flops_per_submit(d, UINT64_MAX), 32000000000ull);
    d.shader_core_count = 2;
    EXPECT_EQ(ovra_vk_flops_per_submit(d, 2000000000ull), 100000000ull);
    d.architecture = AMD_WAVE64;
    EXPECT_EQ(ovra_vk_flops_per_submit(d, 1000000000000ull), 1000000000ull);
}

TEST(VkSupportsOp, Table) {
    vk_device_struct d;
    d.properties.limits.maxStorageBufferRange = 1u << 20;
    d.properties.limits.minStorageBufferOffsetAlignment = 64;
    ovra_context* c = ovra_init({256 * ovra_tensor_overhead(), nullptr, true});
    ovra_tensor* a = ovra_new_tensor_2d(c, F32, 64, 8);
    ovra_tensor* h = ovra_new_tensor_2d(c, F16, 64, 8);
    ovra_tensor* row = ovra_new_tensor_1d(c, F32, 64);
    ovra_tensor* odd = ovra_new_tensor_1d(c, F32, 48);
    ovra_tensor* bf = ovra_new_tensor_2d(c, OVRA_TYPE_BF16, 64, 8);
    ovra_tensor* q = ovra_new_tensor_2d(c, OVRA_TYPE_Q8_0, 64, 8);
    ovra_tensor* i32 = ovra_new_tensor_2d(c, OVRA_TYPE_I32, 64, 8);
    ovra_tensor* huge = ovra_new_tensor_1d(c, F16, int64_t(1) << 31);
    ovra_tensor* range = ovra_new_tensor_1d(c, F32, (1 << 18));     // exactly the range
    ovra_tensor* over = ovra_new_tensor_1d(c, F32, (1 << 18) + 1);  // one element above
    ovra_tensor* base = ovra_new_tensor_1d(c, F32, (1 << 18) + 16);
    ovra_tensor* fits_aligned = ovra_view_1d(c, base, 1 << 18, 64);
    ovra_tensor* misaligned_full = ovra_view_1d(c, base, 1 << 18, 4);
    // The graph builders refuse such a node: made from a valid one.
    ovra_tensor* not_repeatable = ovra_mul(c, a, row);
    not_repeatable->src[1] = odd;
    const struct {
        const char* name;
        ovra_tensor* node;
        bool expected;
    } rows[] = {
        {"add f32", ovra_add(c, a, a), true},
        {"add f16+f32 broadcast row", ovra_add(c, h, row), true},
        {"mul not repeatable", not_repeatable, false},
        {"add bf16", ovra_add(c, bf, bf), false},
        {"add i32", ovra_add(c, i32, i32), false},
        {"cpy f32 to f16", ovra_cpy(c, a, h), true},
        {"cpy f32 to q8_0", ovra_cpy(c, a, q), false},
        {"cpy f32 to bf16", ovra_cpy(c, a, bf), false},
        {"cont of a transpose", ovra_cont(c, ovra_transpose(c, a)), true},
        {"scale f16", ovra_scale(c, h, 2.0f), true},
        {"silu f32", ovra_silu(c, a), true},
        {"gelu f32 (no pipeline)", ovra_gelu(c, a), false},
        {"soft_max", ovra_soft_max(c, a), true},
        {"soft_max of a misaligned view", ovra_soft_max(c, ovra_view_2d(c, base, 8, 2, 32, 4)), false},
        {"rms_norm f32", ovra_rms_norm(c, a, 1e-5f), true},
        {"rms_norm f16 (no pipeline)", ovra_rms_norm(c, h, 1e-5f), false},
        {"view", ovra_view_1d(c, a, 8, 0), true},
        {"2^31 elements", ovra_scale(c, huge, 2.0f), false},
        {"binding at the range", ovra_scale(c, range, 2.0f), true},
        {"binding above the range", ovra_scale(c, over, 2.0f), false},
        {"aligned view at the range", ovra_scale(c, fits_aligned, 2.0f), true},
        {"misaligned view past the range", ovra_scale(c, misaligned_full, 2.0f), false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(ovra_vk_device_supports_op(d, r.node), r.expected) << r.name;
    }
    ovra_free(c);
}

TEST(VkSupportsOp, OffloadBatchSize) {
    ovra_context* c = ovra_init({64 * ovra_tensor_overhead(), nullptr, true});
    ovra_tensor* w = ovra_new_tensor_2d(c, F32, 16, 16);
    EXPECT_EQ(ovra_vk_offload_batch_size(ovra_mul_mat(c, w, ovra_new_tensor_2d(c, F32, 16, 31))), 31);
    EXPECT_EQ(ovra_vk_offload_batch_size(ovra_get_rows(c, w, ovra_new_tensor_1d(c, OVRA_TYPE_I32, 40))), 0);
    EXPECT_EQ(ovra_vk_offload_batch_size(ovra_add(c, ovra_new_tensor_3d(c, F32, 4, 5, 6), ovra_new_tensor_1d(c, F32, 4))),
              30);
    ovra_free(c);
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    ovra_context* c2 = ovra_init({64 * ovra_tensor_overhead(), nullptr, true});
    ovra_tensor* w2 = ovra_new_tensor_2d(c2, F32, 16, 16);
    EXPECT_FALSE(ovra_backend_offload_op(vk.backend, ovra_mul_mat(c2, w2, ovra_new_tensor_2d(c2, F32, 16, 31))));
    EXPECT_TRUE(ovra_backend_offload_op(vk.backend, ovra_mul_mat(c2, w2, ovra_new_tensor_2d(c2, F32, 16, 32))));
    ovra_free(c2);
}

TEST(VkOps, SplitOf512) {
    typedef std::array<uint32_t, 3> e;
    EXPECT_EQ(ovra_vk_split_512(300000), (e{512, 512, 2}));
    EXPECT_EQ(ovra_vk_split_512(262145), (e{512, 512, 2}));
    EXPECT_EQ(ovra_vk_split_512(262144), (e{512, 512, 1}));
    EXPECT_EQ(ovra_vk_split_512(600), (e{512, 2, 1}));
    EXPECT_EQ(ovra_vk_split_512(512), (e{512, 1, 1}));
    EXPECT_EQ(ovra_vk_split_512(7), (e{7, 1, 1}));
}

TEST(VkGraph, TrailingViewsAndEmptyGraphs) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    // The last real node closes the batch, the views after it record nothing.
    std::vector<float> v = compute(vk.backend, [](graph_run& g) {
        ovra_tensor* s = ovra_scale(g.ctx, g.in(F32, 8, 2), 2.0f);
        g.out = ovra_transpose(g.ctx, ovra_reshape_2d(g.ctx, s, 4, 4));
    });
    EXPECT_EQ(v.size(), 16u);
    ASSERT_EQ(vk.ctx->batches.size(), 1u);
    EXPECT_EQ(vk.ctx->batches[0], std::make_pair(0, 0));
    graph_run g;
    ASSERT_EQ(ovra_backend_graph_compute_async(vk.backend, g.graph), OVRA_EXIT_SUCCESS);
    ovra_backend_synchronize(vk.backend);
    EXPECT_TRUE(vk.ctx->batches.empty());
    EXPECT_EQ(vk.ctx->last_total_flops, 0u);
}
