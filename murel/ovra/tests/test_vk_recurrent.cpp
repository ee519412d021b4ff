// The gated delta net on the Vulkan backend (lavapipe, validation layer)
// against the CPU backend, and its subgroup geometry over capability records.
#include "ovra-vulkan/vk-ops.h"
#include "vk_parity.h"

using namespace vk_parity;

namespace {

const ovra_type F32 = OVRA_TYPE_F32, I32 = OVRA_TYPE_I32;

// One graph shape. q_heads and q_seqs may be 1 where the values have 2 heads and 2 sequences, so
// that a single query and key serve them all.
struct gdn_row {
    int64_t S_v;
    bool per_channel;
    int K;
    int replay;  // 0 none, 1 replay, 2 replay and keep
    int64_t q_heads, q_seqs;
};

// Four widths by two gate kinds give eight rows, and the five added by hand bring the total to 13.
// Those five cover what the grid holds fixed: K above 1, replay with and without keeping, and a
// shared query and key.
std::vector<parity_case> gdn_cases() {
    std::vector<gdn_row> rows;
    for (int64_t S_v : {16, 32, 64, 128}) {
        for (bool pc : {false, true}) rows.push_back({S_v, pc, 1, 0, 2, 2});
    }
    rows.push_back({32, false, 2, 0, 2, 2});
    rows.push_back({128, true, 3, 0, 2, 2});
    rows.push_back({64, false, 1, 1, 2, 2});
    rows.push_back({64, true, 1, 2, 2, 2});
    rows.push_back({16, false, 1, 1, 1, 1});  // one q/k head and sequence for all
    std::vector<parity_case> cases;
    for (const gdn_row& r : rows) {
        const std::string name = "gdn_d" + std::to_string(r.S_v) + (r.per_channel ? "_kda" : "") + "_K" +
                                 std::to_string(r.K) + (r.replay == 1 ? "_replay" : r.replay == 2 ? "_keep" : "") +
                                 (r.q_heads == 1 ? "_shared_qk" : "");
        // K, the keep flag and the shared query do not enter the pipeline name, so several cases
        // land on one pipeline. The row {64, true, 1, 2, 2, 2} is called gdn_d64_kda_K1_keep and
        // expects gated_delta_net_f32_d64_kda_rep.
        const std::string pipe = "gated_delta_net_f32_d" + std::to_string(r.S_v) + (r.per_channel ? "_kda" : "") +
                                 (r.replay ? "_rep" : "");
        cases.push_back({name,
                         [=](graph_run& g) {
                             // The lambda holds its own copy of the row, as it runs after `rows`
                             // is gone. G0 is the width of the gate: one value a head, or S_v of
                             // them when the gate is per channel.
                             const int64_t H = 2, T = 3, S = 2, P = 2, G0 = r.per_channel ? r.S_v : 1;
                             ovra_tensor* q = g.in(F32, r.S_v, r.q_heads, T, r.q_seqs);
                             ovra_tensor* k = g.in(F32, r.S_v, r.q_heads, T, r.q_seqs);
                             ovra_tensor* v = g.in(F32, r.S_v, H, T, S);
                             ovra_tensor* gate = g.in(F32, G0, H, T, S);
                             ovra_tensor* beta = g.in(F32, 1, H, T, S);
                             ovra_tensor* state = g.in(F32, r.S_v, r.S_v, H, S);
                             if (r.replay == 0) {
                                 g.out = ovra_gated_delta_net(g.ctx, q, k, v, gate, beta, state, r.K);
                                 return;
                             }
                             ovra_tensor* pk = g.in(F32, r.S_v, r.q_heads, P, S);
                             ovra_tensor* pv = g.in(F32, r.S_v, H, P, S);
                             // Twice P along the token axis, 4 here, where the pending keys and
                             // values have 2.
                             ovra_tensor* pgb = g.in(F32, G0, H, 2 * P, S);
                             // Sequence 0 replays both pending tokens, sequence 1 one.
                             ovra_tensor* n_rep = g.in(I32, S, 1, 1, 1, [](ovra_tensor* t, std::mt19937&) {
                                 // A count has to lie within P = 2, so the generator is left
                                 // unused. The two differ, which tells a count taken per sequence
                                 // from one applied to both.
                                 const int32_t v[2] = {2, 1};
                                 ovra_backend_tensor_set(t, v, 0, sizeof(v));
                             });
                             g.out = ovra_gated_delta_net_replay(g.ctx, q, k, v, gate, beta, state, pk, pv, pgb, n_rep,
                                                                 r.replay == 2);
                         },
                         1e-6, {pipe}});
    }
    return cases;
}

// Sets four capability fields. The others keep what the device record starts with, so the
// size-control fields are set separately for the rows that need them.
void describe(vk_device_struct& d, uint32_t vendor, uint32_t subgroup, bool arithmetic, bool clustered) {
    d.vendor_id = vendor;
    d.subgroup_size = subgroup;
    d.subgroup_arithmetic = arithmetic;
    d.subgroup_clustered = clustered;
}

}  // namespace

TEST(VkGatedDeltaNet, MatchesTheCpu) { expect_parity(gdn_cases()); }

TEST(VkGatedDeltaNet, SubgroupGeometry) {
    struct row {
        const char* device;
        uint32_t vendor, subgroup;
        bool arithmetic, clustered, intel_control;
        uint32_t S_V;
        // Expected results from here on. gsg has to be a multiple of lanes, as their quotient goes
        // into the workgroup denominators: 64 / 8 = 8 for the AMD row of 128.
        uint32_t gsg, lanes, cl8;
        vk_gdn_module module;
        bool full;
    } rows[] = {
        // NVIDIA, 32 with clustered operations.
        {"nvidia", 0x10DE, 32, true, true, false, 128, 32, 8, 1, VK_GDN_CLUSTERED, true},
        {"nvidia", 0x10DE, 32, true, true, false, 16, 32, 16, 0, VK_GDN_CLUSTERED, true},
        {"nvidia", 0x10DE, 32, true, true, false, 32, 32, 32, 0, VK_GDN_ARITHMETIC, true},
        // AMD, 64 with clustered operations.
        {"amd", 0x1002, 64, true, true, false, 128, 64, 8, 0, VK_GDN_CLUSTERED, true},
        {"amd", 0x1002, 64, true, true, false, 16, 64, 16, 0, VK_GDN_CLUSTERED, true},
        // Intel with size control covering 16.
        {"intel", 0x8086, 32, true, false, true, 16, 16, 16, 0, VK_GDN_ARITHMETIC, true},
        {"intel", 0x8086, 32, true, false, true, 128, 16, 16, 0, VK_GDN_ARITHMETIC, true},
        // No subgroup arithmetic: the basic module without full subgroups.
        {"plain", 0x1234, 32, false, false, false, 64, 32, 32, 0, VK_GDN_BASIC, false},
        // This machine's lavapipe: subgroups of 8, no clustered operations.
        {"lavapipe", 0x10005, 8, true, false, false, 128, 8, 8, 0, VK_GDN_ARITHMETIC, true},
    };
    for (const row& r : rows) {
        vk_device_struct d;
        describe(d, r.vendor, r.subgroup, r.arithmetic, r.clustered);
        // The Intel rows report a subgroup of 32 but expect 16. The range of 8 to 32 makes that
        // choice possible; without these three fields there would be nothing to pick 16 from.
        if (r.intel_control) {
            d.subgroup_size_control = true;
            d.subgroup_min_size = 8;
            d.subgroup_max_size = 32;
        }
        const vk_gdn_geometry g = ovra_vk_gdn_geometry(d, r.S_V);
        SCOPED_TRACE(std::string(r.device) + " S_V " + std::to_string(r.S_V));
        EXPECT_EQ(g.gsg, r.gsg);
        EXPECT_EQ(g.lanes, r.lanes);
        EXPECT_EQ(g.cl8, r.cl8);
        EXPECT_EQ(g.module, r.module);
        EXPECT_EQ(g.full, r.full);
        // Workgroup denominators {1, 1, gsg / lanes}: NVIDIA 128 gives 4, 16 gives 2, 32 gives 1.
    }
}

TEST(VkGatedDeltaNet, RecordWithoutReplay) {
    // No backend is opened. The record comes from shapes alone, so the context needs room for
    // tensor headers only.
    ovra_context* c = ovra_init({32 * ovra_tensor_overhead(), nullptr, true});
    ovra_tensor* q = ovra_new_tensor_4d(c, F32, 128, 2, 5, 1);
    ovra_tensor* v = ovra_new_tensor_4d(c, F32, 128, 4, 5, 2);
    // q is passed as the key too, so the head and sequence counts of both agree, which the mixed
    // case further down breaks on purpose.
    ovra_tensor* n = ovra_gated_delta_net(c, q, q, v, ovra_new_tensor_4d(c, F32, 1, 4, 5, 2),
                                          ovra_new_tensor_4d(c, F32, 1, 4, 5, 2),
                                          ovra_new_tensor_4d(c, F32, 128, 128, 4, 2), 1);
    const vk_op_gated_delta_net_push_constants p = ovra_vk_gated_delta_net_push_constants(n);
    // 128 * 4 * 5 * 2 = 5,120 is the element count of v. The 2 in neq1 is q's head count, and rq3
    // is 2 where v has two sequences for q's one.
    EXPECT_EQ(p.s_off, 128u * 4 * 5 * 2);
    EXPECT_EQ(p.neq1, 2u);
    EXPECT_EQ(p.rq3, 2u);
    EXPECT_FLOAT_EQ(p.scale, 1.0f / std::sqrt(128.0f));
    // Reads the record as 32-bit words. Words 20 to 30 have to be zero when no replay tensors are
    // given, so a field inserted ahead of them shifts what this loop looks at.
    const uint32_t* w = reinterpret_cast<const uint32_t*>(&p);
    for (int i = 20; i < 31; i++) EXPECT_EQ(w[i], 0u) << i;
    // A q head count the record cannot express for k stays on the CPU.
    vk_device_struct d;
    // No driver has filled in this device record, so the limit is given by hand before the support
    // query.
    d.properties.limits.minStorageBufferOffsetAlignment = 64;
    // One key head against two query heads. The remaining shapes repeat those above, so this is
    // the only difference between the two nodes.
    ovra_tensor* k1 = ovra_new_tensor_4d(c, F32, 128, 1, 5, 1);
    ovra_tensor* mixed = ovra_gated_delta_net(c, q, k1, v, ovra_new_tensor_4d(c, F32, 1, 4, 5, 2),
                                              ovra_new_tensor_4d(c, F32, 1, 4, 5, 2),
                                              ovra_new_tensor_4d(c, F32, 128, 128, 4, 2), 1);
    EXPECT_FALSE(ovra_vk_device_supports_op(d, mixed));
    ovra_free(c);
}

TEST(VkSsmConv, MatchesTheCpu) {
    // A kernel of 4 needs three earlier columns, so an input of 3 + 17 yields 17 tokens, and 3 + 1
    // is the shortest that yields one. Each case lists a single pipeline, so a convolution that
    // was not fused with its followers would show under another name.
    expect_parity({
        {"ssm_conv_k4",
         [](graph_run& g) { g.out = ovra_ssm_conv(g.ctx, g.in(F32, 3 + 17, 70, 2), g.in(F32, 4, 70)); }, 1e-6,
         {"ssm_conv_f32"}},
        // Fused with the SiLU after it, and with a bias addition before the SiLU.
        {"ssm_conv_silu",
         [](graph_run& g) { g.out = ovra_silu(g.ctx, ovra_ssm_conv(g.ctx, g.in(F32, 3 + 9, 40, 2), g.in(F32, 4, 40))); },
         1e-6, {"ssm_conv_silu_f32"}},
        {"ssm_conv_bias_silu",
         [](graph_run& g) {
             // The 40 bias values, one a channel, repeat over the 9 tokens and 2 sequences.
             ovra_tensor* c = ovra_ssm_conv(g.ctx, g.in(F32, 3 + 9, 40, 2), g.in(F32, 4, 40));
             g.out = ovra_silu(g.ctx, ovra_add(g.ctx, c, g.in(F32, 40)));
         },
         1e-6, {"ssm_conv_bias_silu_f32"}},
        {"ssm_conv_one_token",
         [](graph_run& g) { g.out = ovra_ssm_conv(g.ctx, g.in(F32, 3 + 1, 33, 3), g.in(F32, 4, 33)); }, 1e-6,
         {"ssm_conv_f32"}},
    });
}

TEST(VkGatedLinearAttn, MatchesTheCpu) {
    std::vector<parity_case> cases;
    // Heads of 16, 64 and 128 channels (two state columns an invocation); one and three sequences.
    const struct {
        int64_t S, H, T, B;
    } shapes[] = {{16, 3, 5, 1}, {64, 2, 6, 3}, {128, 1, 4, 2}};
    // T counts the tokens of all sequences together, as k, v, q and gate have no sequence axis: 6
    // tokens over 3 sequences are 2 each. Keep T a multiple of B when adding a shape.
    for (const auto& s : shapes) {
        cases.push_back({"gla_S" + std::to_string(s.S) + "_B" + std::to_string(s.B),
                         [=](graph_run& g) {
                             ovra_tensor* k = g.in(F32, s.S, s.H, s.T);
                             ovra_tensor* v = g.in(F32, s.S, s.H, s.T);
                             ovra_tensor* q = g.in(F32, s.S, s.H, s.T);
                             ovra_tensor* gate = g.in(F32, s.S, s.H, s.T);
                             // The state of one sequence is flattened into one row of S * S * H
                             // values, 16 * 16 * 3 = 768 for the first shape.
                             ovra_tensor* state = g.in(F32, s.S * s.S * s.H, s.B);
                             g.out = ovra_gated_linear_attn(g.ctx, k, v, q, gate, state, 0.125f);
                         },
                         1e-6, {"gated_linear_attn_f32"}});
    }
    expect_parity(cases);
}
