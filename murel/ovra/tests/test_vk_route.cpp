// Fused top-k expert routing on the Vulkan backend (lavapipe, validation
// layer) against the unfused CPU run: the five routing patterns with and
// without a trailing scale, chosen ids and weights; runs the kernel cannot
// take stay unfused.
#include "ovra-vulkan/vk-ops-route.h"
#include "vk_parity.h"

#include <cmath>

using namespace vk_parity;

namespace {

const ovra_type F32 = OVRA_TYPE_F32;

// `used` must not exceed `experts`, since it is the k of the top-k. `scale` has no effect on the
// late soft-max pattern, whose branch in route() never reads it.
struct route_row {
    int mode;  // TOPK_MOE_*
    int64_t experts, used, tokens;
    bool scale;
};

// Builds one routing pattern; `ids` receives the chosen-expert view.
ovra_tensor* route(graph_run& g, const route_row& r, ovra_tensor** ids) {
    ovra_context* c = g.ctx;
    ovra_tensor* logits = g.in(F32, r.experts, r.tokens);
    const int k = (int)r.used;
    // The gathered weights arrive as 1 x k x tokens, so they are flattened to k x tokens to make
    // the row sum run over one token's chosen experts. Weights 0.3 and 0.1 sum to 0.4 and become
    // 0.75 and 0.25. The lower clamp keeps the divisor above zero when all the chosen weights are
    // tiny.
    auto norm = [&](ovra_tensor* w3) {
        ovra_tensor* w = ovra_reshape_2d(c, w3, k, r.tokens);
        ovra_tensor* d = ovra_div(c, w, ovra_clamp(c, ovra_sum_rows(c, w), 6.1e-5f, INFINITY));
        return d;
    };
    // Restores the 1 x k x tokens shape that norm() flattened, so each pattern returns the same
    // layout. With scaling on, a weight of 0.4 leaves as 0.4 * 2.5 + 0.25 = 1.25.
    auto tail = [&](ovra_tensor* d) {
        ovra_tensor* out = ovra_reshape_3d(c, d, 1, k, r.tokens);
        return r.scale ? ovra_scale_bias(c, out, 2.5f, 0.25f) : out;
    };
    switch (r.mode) {
        case TOPK_MOE_EARLY_SOFTMAX:
        case TOPK_MOE_EARLY_SOFTMAX_NORM: {
            ovra_tensor* p = ovra_soft_max(c, logits);
            ovra_tensor* sel = ovra_argsort_top_k(c, p, k);
            *ids = sel;
            // Rows are what get_rows picks, so the probabilities are reshaped until every expert
            // is a row of one element; the ids of token t then select within token t's own
            // experts.
            ovra_tensor* w = ovra_get_rows(c, ovra_reshape_3d(c, p, 1, r.experts, r.tokens), sel);
            if (r.mode == TOPK_MOE_EARLY_SOFTMAX_NORM) return tail(norm(w));
            return r.scale ? ovra_scale_bias(c, w, 2.5f, 0.25f) : w;
        }
        case TOPK_MOE_LATE_SOFTMAX: {
            ovra_tensor* sel = ovra_argsort_top_k(c, logits, k);
            *ids = sel;
            ovra_tensor* w = ovra_get_rows(c, ovra_reshape_3d(c, logits, 1, r.experts, r.tokens), sel);
            // Here the soft-max covers only the k chosen logits, so they must lie along the first
            // dimension while it runs. The weights of a token therefore sum to 1 without a
            // separate division.
            return ovra_reshape_3d(c, ovra_soft_max(c, ovra_reshape_2d(c, w, k, r.tokens)), 1, k, r.tokens);
        }
        default: {
            const bool sig = r.mode == TOPK_MOE_SIGMOID_NORM_BIAS;
            ovra_tensor* p = sig ? ovra_sigmoid(c, logits) : ovra_sqrt(c, ovra_softplus(c, logits));
            ovra_tensor* rp = ovra_reshape_3d(c, p, 1, r.experts, r.tokens);
            // The bias, one value per expert repeated over the tokens, steers only the choice. The
            // weights below are gathered from the unbiased `p`, so adding the bias to `rp` as well
            // would change the result.
            ovra_tensor* sel = ovra_argsort_top_k(c, ovra_add(c, p, g.in(F32, r.experts)), k);
            *ids = sel;
            return tail(norm(ovra_get_rows(c, rp, sel)));
        }
    }
}

struct route_result {
    std::vector<float> weights;
    std::vector<int32_t> ids;  // the first `used` of each row
    std::multiset<std::string> ran;
};

// Builds, fills and runs one graph on the given backend. A failed allocation or compute returns
// empty weights, which the caller has to check before comparing anything.
route_result run_route(ovra_backend_t backend, const route_row& r) {
    route_result res;
    graph_run g;
    ovra_tensor* ids = nullptr;
    g.out = route(g, r, &ids);
    ovra_build_forward_expand(g.graph, g.out);
    g.buf = ovra_backend_alloc_ctx_tensors(g.ctx, backend);
    if (g.buf == nullptr) return res;
    for (size_t i = 0; i < g.inputs.size(); i++) {
        // The seed depends only on the input's index, so the CPU and Vulkan graphs, built
        // separately, receive identical logits and bias.
        std::mt19937 rng(99 + (uint32_t)i);
        g.fillers[i](g.inputs[i], rng);
    }
    // Each dispatch adds its pipeline name; a multiset keeps repeats, so its size is the number of
    // dispatches. The lambda holds a reference to the local `res` and must be unhooked before this
    // function returns.
    ovra_vk_test_dispatch_hook = [&res](const vk_pipeline_struct& p, const std::array<uint32_t, 3>&) {
        res.ran.insert(p.name);
    };
    const ovra_status st = ovra_backend_graph_compute_async(backend, g.graph);
    // The compute call is asynchronous, so the results may be read only after this wait.
    ovra_backend_synchronize(backend);
    ovra_vk_test_dispatch_hook = nullptr;
    if (st != OVRA_EXIT_SUCCESS) return res;
    res.weights = read_values(g.out);
    res.ids.resize(r.used * r.tokens);
    // The ids are copied row by row because the view's row stride can be wider than `used`
    // entries: the source advances by nb[1] and the destination by `used`. A fused run must
    // therefore write the ids as well as the weights.
    for (int64_t t = 0; t < r.tokens; t++) {
        ovra_backend_tensor_get(ids, res.ids.data() + t * r.used, t * ids->nb[1], r.used * 4);
    }
    return res;
}

const char* mode_name(int mode) {
    // Indexed directly by the mode value, so the order has to follow the TOPK_MOE_* constants, and
    // a new mode needs a name here.
    static const char* names[5] = {"early", "early_norm", "late", "sigmoid_bias", "sqrt_softplus_bias"};
    return names[mode];
}

}  // namespace

TEST(VkTopkMoe, FusedRoutingMatchesTheCpu) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    ovra_backend_t cpu = ovra_backend_cpu_init();
    std::vector<route_row> rows;
    for (int mode = 0; mode < TOPK_MOE_COUNT; mode++) {
        for (bool scale : {false, true}) {
            if (mode == TOPK_MOE_LATE_SOFTMAX && scale) continue;  // no scaled form of this pattern
            // One expert count that is not a power of two and one that is, so both kinds of
            // pipeline entry get run.
            rows.push_back({mode, 6, 2, 10, scale});
            rows.push_back({mode, 128, 8, 9, scale});
        }
    }
    for (const route_row& r : rows) {
        SCOPED_TRACE(std::string(mode_name(r.mode)) + " experts " + std::to_string(r.experts) +
                     (r.scale ? " scaled" : ""));
        const route_result ref = run_route(cpu, r);
        const route_result got = run_route(vk.backend, r);
        // Checked first because two failed runs would both give empty weights and pass the size
        // comparison.
        ASSERT_FALSE(ref.weights.empty());
        ASSERT_EQ(got.weights.size(), ref.weights.size());
        EXPECT_LT(nmse(got.weights, ref.weights), 1e-6);
        // Ids are compared exactly and in order, whereas the weights above may differ by rounding.
        EXPECT_EQ(got.ids, ref.ids);
        // 6 experts: entry [3][1]; 128: [7][0].
        const std::string entry = r.experts == 6 ? "topk_moe_f32_3" : "topk_moe_f32_7";
        // Together the two counts prove that the expected pipeline ran once and that no node was
        // also encoded separately.
        EXPECT_EQ(got.ran.count(entry), 1u);
        EXPECT_EQ(got.ran.size(), 1u) << "the whole run is one dispatch";
    }
    ovra_backend_free(cpu);
}

// Six experts: entry [3][1] (not a power of two); 8: [3][0]; 513 has none.
TEST(VkTopkMoe, RoutingEntry) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    const vk_device_struct& d = *vk.dev();
    // The first index is the base-2 logarithm rounded up: 6 lies between 4 and 8 and gives 3,
    // while 512 gives 9. The second is 1 when the count is not a power of two.
    EXPECT_EQ(ovra_vk_topk_moe_pipeline(d, 6), d.pipeline_topk_moe[3][1]);
    EXPECT_EQ(ovra_vk_topk_moe_pipeline(d, 8), d.pipeline_topk_moe[3][0]);
    EXPECT_EQ(ovra_vk_topk_moe_pipeline(d, 512), d.pipeline_topk_moe[9][0]);
    EXPECT_EQ(ovra_vk_topk_moe_pipeline(d, 513), nullptr);
    // Without this, the equality for six experts would also hold if both sides were null.
    EXPECT_NE(d.pipeline_topk_moe[3][1], nullptr);
}

// The record of the early soft-max pattern binds the logits as the bias and
// leaves the weights unscaled; a trailing scale node gives its parameters.
TEST(VkTopkMoe, Record) {
    for (bool scale : {false, true}) {
        graph_run g;
        ovra_tensor* ids = nullptr;
        g.out = route(g, {TOPK_MOE_EARLY_SOFTMAX, 6, 2, 10, scale}, &ids);
        ovra_build_forward_expand(g.graph, g.out);
        int first = 0;
        while (g.graph->nodes[first]->op != OVRA_OP_SOFT_MAX) first++;
        // Counts the nodes after the soft-max, leaving out the soft-max itself. A trailing scale
        // node is the last of them and raises the count by one.
        const int fused = g.graph->n_nodes - 1 - first;
        const vk_topk_moe_operands o = ovra_vk_topk_moe_operands(g.graph, first, TOPK_MOE_EARLY_SOFTMAX, fused);
        EXPECT_EQ(o.bias, o.logits);
        EXPECT_EQ(o.ids, ids);
        const vk_op_topk_moe_push_constants pc =
            ovra_vk_topk_moe_push_constants(g.graph, first, TOPK_MOE_EARLY_SOFTMAX, fused, scale);
        EXPECT_EQ(pc.n_rows, 10u);
        EXPECT_EQ(pc.n_experts, 6u);
        EXPECT_EQ(pc.n_expert_used, 2u);
        EXPECT_EQ(pc.has_bias, 0u);
        EXPECT_EQ(pc.with_norm, 0u);
        EXPECT_EQ(pc.gating, 0u);
        // Without a scale node the parameters are the identity, times 1 plus 0, so the same
        // formula serves both forms.
        EXPECT_EQ(pc.output_scale, scale ? 2.5f : 1.0f);
        EXPECT_EQ(pc.output_bias, scale ? 0.25f : 0.0f);
        // This pattern has no clamp node, so the lower bound is minus infinity, which leaves any
        // sum unchanged.
        EXPECT_TRUE(std::isinf(pc.clamp_min) && pc.clamp_min < 0);
    }
}

// What the kernel cannot take declines the run, which is then encoded node by
// node: ids at another row stride, a scale flag without a SCALE node, and
// more experts than the lanes hold.
TEST(VkTopkMoe, RunsTheKernelCannotTakeAreDeclined) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    vk_device_struct& d = *vk.dev();
    graph_run g;
    ovra_tensor* ids = nullptr;
    g.out = route(g, {TOPK_MOE_EARLY_SOFTMAX_NORM, 128, 8, 9, false}, &ids);
    ovra_build_forward_expand(g.graph, g.out);
    int first = 0;
    while (g.graph->nodes[first]->op != OVRA_OP_SOFT_MAX) first++;
    const vk_fusion f = ovra_vk_detect_fusion(d, g.graph, first, [](const ovra_tensor*) { return 0u; });
    ASSERT_EQ(f.topk_moe_mode, TOPK_MOE_EARLY_SOFTMAX_NORM);
    // The unmodified run has to be encodable, or the refusals below would prove nothing. Each of
    // them changes one property and puts it back before the next.
    EXPECT_TRUE(ovra_vk_fusion_encodable(d, g.graph, first, f));

    const size_t nb1 = ids->nb[1];
    ids->nb[1] = nb1 * 2;
    EXPECT_FALSE(ovra_vk_fusion_encodable(d, g.graph, first, f)) << "ids row stride";
    ids->nb[1] = nb1;

    // The flag is set on a copy, so `f` keeps describing the graph as it was detected.
    vk_fusion scaled = f;
    scaled.topk_moe_scale = true;
    EXPECT_FALSE(ovra_vk_fusion_encodable(d, g.graph, first, scaled)) << "no SCALE node";

    const uint32_t sg = d.subgroup_size;
    d.subgroup_size = 1;  // 128 experts over one lane
    EXPECT_FALSE(ovra_vk_fusion_encodable(d, g.graph, first, f)) << "experts a lane";
    d.subgroup_size = sg;
    // Accepting the run again shows that the restored stride and subgroup size left no trace.
    EXPECT_TRUE(ovra_vk_fusion_encodable(d, g.graph, first, f));
}
