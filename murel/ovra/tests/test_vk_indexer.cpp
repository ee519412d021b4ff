// The lightning indexer on the Vulkan backend (lavapipe, validation layer)
// against the CPU backend, and its grid and support rule over records.
#include "ovra-vulkan/vk-ops.h"
#include "vk_parity.h"

#include <mutex>

using namespace vk_parity;

namespace {

const ovra_type F32 = OVRA_TYPE_F32, F16 = OVRA_TYPE_F16;

// Uniform values in (-1, 1) stored in the tensor's type (block types quantised).
void fill_keys(ovra_tensor* t, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(ovra_nelements(t));
    for (auto& x : v) x = u(rng);
    // F32 keys are uploaded as drawn. Every other type, F16 and BF16 included, goes through the
    // converter into a buffer of the tensor's own byte size: a Q8_0 row of 128 values takes 136
    // bytes instead of 512.
    if (t->type == F32) {
        ovra_backend_tensor_set(t, v.data(), 0, v.size() * 4);
        return;
    }
    std::vector<uint8_t> q(ovra_nbytes(t));
    ovra_quantize_chunk(t->type, v.data(), q.data(), 0, ovra_nrows(t), t->ne[0], nullptr);
    ovra_backend_tensor_set(t, q.data(), 0, q.size());
}

// Queries have H heads, but the keys have a single one, shared by all of them. The weights hold
// one value for each head and token, the mask one for each key and token. Sm is 1 to share a mask
// among the S batch entries, or S for one each.
ovra_tensor* indexer(graph_run& g, ovra_type kt, int64_t N, int64_t H, int64_t T, int64_t S, int64_t Sm) {
    ovra_tensor* q = g.in(F32, 128, H, T, S);
    ovra_tensor* k = g.in(kt, 128, 1, N, S, fill_keys);
    ovra_tensor* w = g.in(F32, H, T, 1, S);
    ovra_tensor* m = g.in(F16, N, T, 1, Sm);
    return ovra_lightning_indexer(g.ctx, q, k, w, m);
}

}  // namespace

TEST(VkLightningIndexer, MatchesTheCpuForEveryKeyType) {
    std::vector<parity_case> cases;
    const ovra_type types[] = {F32, F16, OVRA_TYPE_BF16, OVRA_TYPE_Q8_0, OVRA_TYPE_Q5_1,
                               OVRA_TYPE_Q5_0, OVRA_TYPE_Q4_1, OVRA_TYPE_Q4_0, OVRA_TYPE_IQ4_NL};
    // Partial workgroups on both axes (70 keys, 11 tokens), two batch entries over one mask.
    for (ovra_type t : types) {
        // The name is built from the key type and serves as the case's name and as the pipeline
        // expected to run, so a fallback to another key type's pipeline fails.
        const std::string pipe = std::string("lightning_indexer_") + ovra_type_name(t) + "_k_f32";
        // At 64 keys by 8 tokens a workgroup this is a 2 x 2 x 2 grid, whose last column has 6
        // live keys and last row 3 live tokens.
        cases.push_back({pipe, [=](graph_run& g) { g.out = indexer(g, t, 70, 3, 11, 2, 1); }, 1e-10, {pipe}});
    }
    // A mask per batch entry; more keys than one grid column.
    cases.push_back({"mask_per_entry", [](graph_run& g) { g.out = indexer(g, OVRA_TYPE_Q8_0, 200, 2, 9, 2, 2); },
                     1e-10, {"lightning_indexer_q8_0_k_f32"}});
    expect_parity(cases);
}

TEST(VkLightningIndexer, GridAndSupport) {
    ovra_context* c = ovra_init({64 * ovra_tensor_overhead(), nullptr, true});
    // Four heads and a single shared mask are fixed; the rows vary key type, head dimension, keys,
    // tokens and batch entries.
    auto node = [&](ovra_type kt, int64_t D, int64_t N, int64_t T, int64_t S) {
        return ovra_lightning_indexer(c, ovra_new_tensor_4d(c, F32, D, 4, T, S),
                                      ovra_new_tensor_4d(c, kt, D, 1, N, S), ovra_new_tensor_4d(c, F32, 4, T, 1, S),
                                      ovra_new_tensor_4d(c, F16, N, T, 1, 1));
    };
    // 64 keys by 8 tokens a workgroup, one layer per batch entry.
    const std::array<uint32_t, 3> e = ovra_vk_indexer_elements(node(F32, 128, 1000, 20, 3));
    // 1000 / 64 rounds up to 16 columns and 20 / 8 to 3 rows.
    EXPECT_EQ(e, (std::array<uint32_t, 3>{16, 3, 3}));
    // The strides use different units: the key stride is in bytes, while the query stride counts
    // values (128 * 4 heads = 512) and so does the mask stride (5 keys).
    const vk_op_lightning_indexer_push_constants pc = ovra_vk_indexer_push_constants(node(OVRA_TYPE_Q8_0, 128, 5, 2, 1));
    EXPECT_EQ(pc.k_nb2, 136u);  // four Q8_0 blocks, in bytes
    EXPECT_EQ(pc.q_nb2, 512u);
    EXPECT_EQ(pc.mask_nb1, 5u);

    vk_device_struct d;
    d.properties.limits.maxComputeWorkGroupCount[0] = 65535;
    d.properties.limits.maxComputeWorkGroupCount[1] = 65535;
    d.properties.limits.maxComputeWorkGroupCount[2] = 65535;
    // The widest range keeps buffer size out of the decision: the largest keys below take about
    // 570 MB, so that node is refused for its grid, where 64 * 65535 + 1 keys need 65,536 columns.
    d.properties.limits.maxStorageBufferRange = UINT32_MAX;
    d.pipeline_lightning_indexer[OVRA_TYPE_Q8_0] = std::make_shared<vk_pipeline_struct>();
    // This slot is filled on purpose: Q4_K must be refused by the type rule even when a pipeline
    // is present. F16 is the opposite case, an accepted type whose slot is empty.
    d.pipeline_lightning_indexer[OVRA_TYPE_Q4_K] = std::make_shared<vk_pipeline_struct>();
    const struct {
        const char* name;
        ovra_tensor* node;
        bool expected;
    } rows[] = {
        {"q8_0", node(OVRA_TYPE_Q8_0, 128, 10, 3, 1), true},
        {"q4_k not an indexer key type", node(OVRA_TYPE_Q4_K, 256, 10, 3, 1), false},
        {"f16 without a pipeline", node(F16, 128, 10, 3, 1), false},
        {"head dimension 64", node(OVRA_TYPE_Q8_0, 64, 10, 3, 1), false},
        {"keys past the grid", node(OVRA_TYPE_Q8_0, 128, 64 * 65535 + 1, 1, 1), false},
    };
    for (const auto& r : rows) EXPECT_EQ(ovra_vk_device_supports_op(d, r.node), r.expected) << r.name;
    // The key tensor alone is asked about here, since the Q4_K node also has a head dimension of
    // 256, forced by that type's blocks of 256 values.
    EXPECT_EQ(ovra_vk_indexer_get_pipeline(d, rows[1].node->src[1]), nullptr);
    ovra_free(c);
}

// The indexer's pipelines compile on first use, once for each key type used,
// and serve later graphs of other shapes and repeated calls of one graph.
TEST(VkLightningIndexer, PipelinesCompileOnceAndAreReused) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    const vk_device_struct& d = *vk.dev();
    const std::string q8 = "lightning_indexer_q8_0_k_f32", f16 = "lightning_indexer_f16_k_f32";
    ASSERT_TRUE(d.pipeline_lightning_indexer[OVRA_TYPE_Q8_0] && d.pipeline_lightning_indexer[F16]);
    // Tests that ran earlier in the process may already have compiled these, so the state is noted
    // before the first graph and decides the counts expected at the end.
    const bool q8_before = d.pipeline_lightning_indexer[OVRA_TYPE_Q8_0]->compiled;
    const bool f16_before = d.pipeline_lightning_indexer[F16]->compiled;
    std::mutex m;
    std::multiset<std::string> compiled;
    // The hook may be called from several threads at once, hence the lock. It refers to the local
    // mutex and set, so it is cleared before they go out of scope.
    ovra_vk_test_compile_hook = [&](const vk_pipeline_struct& p) {
        std::lock_guard<std::mutex> lock(m);
        compiled.insert(p.name);
    };
    // The second graph repeats the key type with another shape and a mask per entry, so it must
    // reuse the first one's pipeline; the third needs a new one.
    const graph_builder graphs[] = {
        [](graph_run& g) { g.out = indexer(g, OVRA_TYPE_Q8_0, 70, 3, 11, 2, 1); },
        [](graph_run& g) { g.out = indexer(g, OVRA_TYPE_Q8_0, 200, 2, 9, 2, 2); },
        [](graph_run& g) { g.out = indexer(g, F16, 70, 3, 11, 2, 1); },
    };
    const char* names[] = {"q8_0", "q8_0, other shape", "f16"};
    ovra_backend_t cpu = ovra_backend_cpu_init();
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(names[i]);
        const std::vector<float> ref = compute(cpu, graphs[i]);
        graph_run g;
        std::multiset<std::string> ran;
        ASSERT_TRUE(run_graph(g, vk.backend, graphs[i], &ran));
        EXPECT_EQ(ran.count(i < 2 ? q8 : f16), 1u);
        const std::vector<float> first = read_values(g.out);
        EXPECT_LT(nmse(first, ref), 1e-10);
        // The same graph twice more: dispatched again, nothing compiled.
        int again = 0;
        // Only dispatches of the expected pipeline are counted, and the hook is set after the
        // first run so that run is left out.
        ovra_vk_test_dispatch_hook = [&](const vk_pipeline_struct& p, const std::array<uint32_t, 3>&) {
            again += p.name == (i < 2 ? q8 : f16);
        };
        for (int call = 0; call < 2; call++) {
            ASSERT_EQ(ovra_backend_graph_compute_async(vk.backend, g.graph), OVRA_EXIT_SUCCESS);
            // The compute call is asynchronous; waiting here keeps the runs apart and completes
            // the output before it is read.
            ovra_backend_synchronize(vk.backend);
        }
        ovra_vk_test_dispatch_hook = nullptr;
        EXPECT_EQ(again, 2);
        // Repeated runs must give exactly the same values, a stricter demand than the error bound
        // against the CPU.
        EXPECT_EQ(read_values(g.out), first);
    }
    ovra_backend_free(cpu);
    ovra_vk_test_compile_hook = nullptr;
    // The multiset keeps duplicates, so a pipeline compiled twice gives 2 and fails, as does one
    // compiled again after an earlier test.
    EXPECT_EQ(compiled.count(q8), q8_before ? 0u : 1u);
    EXPECT_EQ(compiled.count(f16), f16_before ? 0u : 1u);
    // Other operators' pipelines may compile here without harm; among the indexer's, only the two
    // key types used may appear.
    for (const std::string& n : compiled) {
        if (n.rfind("lightning_indexer_", 0) == 0) {
            EXPECT_TRUE(n == q8 || n == f16) << n << " compiled";
        }
    }
}
