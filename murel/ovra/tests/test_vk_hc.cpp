// Hyper-connection operators on the Vulkan backend (lavapipe, validation
// layer) against the CPU backend, the fused post gate, and the refusal of the
// mixing matrices here.
#include "ovra-vulkan/vk-ops.h"
#include "vk_parity.h"

using namespace vk_parity;

namespace {

const ovra_type F32 = OVRA_TYPE_F32;
// The three extents differ, so a mix-up of channels, streams and tokens changes the result.
const int64_t E = 300, HC = 4, T = 5;

}  // namespace

TEST(VkHyperConnections, MatchesTheCpu) {
    std::vector<parity_case> cases;
    // One weight for each stream and token here; the next case has one for each channel as well,
    // with a factor other than 1 so that losing it would show.
    cases.push_back({"pre", [](graph_run& g) { g.out = ovra_dsv4_hc_pre(g.ctx, g.in(F32, E, HC, T), g.in(F32, HC, T)); },
                     1e-6, {"dsv4_hc_pre_f32"}});
    cases.push_back({"pre_per_channel",
                     [](graph_run& g) {
                         g.out = ovra_dsv4_hc_pre_scaled(g.ctx, g.in(F32, E, HC, T), g.in(F32, E, HC, T), 0.75f);
                     },
                     1e-6, {"dsv4_hc_pre_gated_f32"}});
    // A null matrix argument selects a pipeline of its own, so both forms are run, each with plain
    // and with gated weights.
    for (bool comb : {false, true}) {
        cases.push_back({comb ? "post" : "post_nocomb",
                         [=](graph_run& g) {
                             g.out = ovra_dsv4_hc_post(g.ctx, g.in(F32, E, T), g.in(F32, E, HC, T), g.in(F32, HC, T),
                                                       comb ? g.in(F32, HC, HC, T) : nullptr);
                         },
                         1e-6, {comb ? "dsv4_hc_post_f32" : "dsv4_hc_post_nocomb_f32"}});
        // The post weights 0.5 * sigmoid(2 * w): one dispatch, none for the gate's nodes.
        cases.push_back({comb ? "post_gate" : "post_gate_nocomb",
                         [=](graph_run& g) {
                             // The factors 2 and 0.5 differ, so applying them in the wrong place
                             // shows. A raw weight of 0 must act as 0.5 * sigmoid(0) = 0.25, which
                             // also tells a fused gate from one that was dropped.
                             ovra_tensor* w = ovra_scale(g.ctx, g.in(F32, HC, T), 2.0f);
                             w = ovra_scale(g.ctx, ovra_sigmoid(g.ctx, w), 0.5f);
                             g.out = ovra_dsv4_hc_post(g.ctx, g.in(F32, E, T), g.in(F32, E, HC, T), w,
                                                       comb ? g.in(F32, HC, HC, T) : nullptr);
                         },
                         1e-6, {comb ? "dsv4_hc_post_f32" : "dsv4_hc_post_nocomb_f32"}, nullptr,
                         {"scale_", "sigmoid_"}});
    }
    expect_parity(cases);
}

// The refusal depends on the device's subgroup width: registration gives this operator no pipeline
// at 8 lanes but does at 16, so a wider device would change the answer.
TEST(VkHyperConnections, MixingMatricesStayOnTheCpu) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    ovra_context* ctx = ovra_init({8 * ovra_tensor_overhead(), nullptr, true});
    // The mixes of a token number 4 * (4 + 2) = 24: two vectors of 4 and a 4 x 4 matrix. Only
    // shapes and types matter here, as nothing is computed.
    ovra_tensor* comb = ovra_dsv4_hc_comb(ctx, ovra_new_tensor_2d(ctx, F32, HC * (HC + 2), T),
                                          ovra_new_tensor_1d(ctx, F32, 3), ovra_new_tensor_1d(ctx, F32, HC * (HC + 2)),
                                          1e-6f, 20);
    EXPECT_FALSE(ovra_vk_device_supports_op(*vk.dev(), comb));
    ovra_free(ctx);
}
