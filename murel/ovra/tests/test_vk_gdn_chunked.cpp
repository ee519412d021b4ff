// When the gated delta net takes its chunked form, and the grid of each form,
// over device records.
#include "ovra-vulkan/vk-ops.h"
#include "ovra-vulkan/ovra-vulkan-shaders.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

const ovra_type F32 = OVRA_TYPE_F32, I32 = OVRA_TYPE_I32;

// Defaults describe a node that takes the chunked form on an OTHER device: 128 values for both
// sizes, one gate value a head, 64 tokens, one step. A table row changes just what it tests.
struct gdn_node {
    int64_t S_v = 128, D_q = 128, G0 = 1, T = 64;
    int K = 1, replay = 0;  // 0 none, 1 replay, 2 replay and keep
};

// H, S and P differ or stay small so that only the fields of n decide the outcome. The state is
// square in S_v, one matrix for each head and sequence.
ovra_tensor* build(ovra_context* c, const gdn_node& n) {
    const int64_t H = 2, S = 3, P = 2;
    auto t = [&](ovra_type ty, int64_t a, int64_t b, int64_t cc, int64_t d) {
        return ovra_new_tensor_4d(c, ty, a, b, cc, d);
    };
    ovra_tensor* q = t(F32, n.D_q, H, n.T, S);
    ovra_tensor* k = t(F32, n.D_q, H, n.T, S);
    ovra_tensor* v = t(F32, n.S_v, H, n.T, S);
    ovra_tensor* g = t(F32, n.G0, H, n.T, S);
    ovra_tensor* beta = t(F32, 1, H, n.T, S);
    ovra_tensor* state = t(F32, n.S_v, n.S_v, H, S);
    // Without replay the four extra tensors are null. With replay all four are passed, the gate
    // one twice as long in its third extent as the other two, and only replay 2 sets the final
    // flag.
    if (n.replay == 0) return ovra_gated_delta_net_impl(c, q, k, v, g, beta, state, nullptr, nullptr, nullptr,
                                                        nullptr, n.K, false);
    return ovra_gated_delta_net_impl(c, q, k, v, g, beta, state, t(F32, n.D_q, H, P, S), t(F32, n.S_v, H, P, S),
                                     t(F32, n.G0, H, 2 * P, S), t(I32, S, 1, 1, 1), n.K, n.replay == 2);
}

}  // namespace

TEST(VkGatedDeltaNetChunked, ChoiceAndGrid) {
    // Fourteen builds share this context: 84 input tensors, 12 more for the three replay builds,
    // and the results on top. Rows added to the table use up the rest of the 128.
    ovra_context* c = ovra_init({128 * ovra_tensor_overhead(), nullptr, true});
    vk_device_struct d;
    // Empty pipeline structs are enough, since the choice is compared by pointer: slot 0 is for
    // plain nodes, slot 1 for replay.
    const vk_pipeline plain = std::make_shared<vk_pipeline_struct>();
    const vk_pipeline rep = std::make_shared<vk_pipeline_struct>();
    d.pipeline_gated_delta_net_chunked[0] = plain;
    d.pipeline_gated_delta_net_chunked[1] = rep;
    auto node = [](int64_t T) {
        gdn_node n;
        n.T = T;
        return n;
    };
    // These variants start from 4096 tokens, a length accepted on both architectures in the table,
    // so a null result comes from the changed field and not from the length.
    gdn_node per_channel = node(4096), K2 = node(4096), d64 = node(4096), q64 = node(4096);
    per_channel.G0 = 128;
    K2.K = 2;
    d64.S_v = 64;
    d64.D_q = 64;
    // Only D_q shrinks here while S_v stays 128, which shows that the query size is checked by
    // itself; d64 shrinks both.
    q64.D_q = 64;
    gdn_node replay = node(64), keep = node(4096);
    replay.replay = 1;
    keep.replay = 2;
    const struct {
        const char* name;
        gdn_node n;
        vk_device_architecture arch;
        vk_pipeline expected;
    } rows[] = {
        {"63 tokens", node(63), OTHER, nullptr},
        {"64 tokens", node(64), OTHER, plain},
        {"64 tokens, wave32 dot", node(64), AMD_WAVE32_DOT, nullptr},
        {"4095 tokens, wave32 dot", node(4095), AMD_WAVE32_DOT, nullptr},
        {"4096 tokens, wave32 dot", node(4096), AMD_WAVE32_DOT, plain},
        {"per-channel gate", per_channel, OTHER, nullptr},
        {"two steps", K2, OTHER, nullptr},
        {"64 channels", d64, OTHER, nullptr},
        {"q of 64 values", q64, OTHER, nullptr},
        {"replay", replay, OTHER, rep},
        {"replay and keep", keep, OTHER, nullptr},
    };
    // The architecture sets the length threshold, so it is written before each choice: 64 tokens
    // are enough for OTHER, while AMD_WAVE32_DOT still refuses 4095 and accepts 4096.
    for (const auto& r : rows) {
        d.architecture = r.arch;
        EXPECT_EQ(ovra_vk_gdn_chunked_pipeline(d, build(c, r.n)), r.expected) << r.name;
    }
    // Without the chunked pipelines every node stays recurrent.
    d.architecture = OTHER;
    d.pipeline_gated_delta_net_chunked[0] = nullptr;
    d.pipeline_gated_delta_net_chunked[1] = nullptr;
    EXPECT_EQ(ovra_vk_gdn_chunked_pipeline(d, build(c, node(4096))), nullptr);
    EXPECT_EQ(ovra_vk_gdn_chunked_pipeline(d, build(c, replay)), nullptr);

    // Chunked: chunks of channels by sequences by heads; recurrent: heads by sequences by channels.
    ovra_tensor* x = build(c, node(64));
    // With 128 channels, 3 sequences and 2 heads, the chunked grid has 4 chunks of 32 channels,
    // while the recurrent one counts all 128 channels in z.
    EXPECT_EQ(ovra_vk_gdn_elements(x, true), (std::array<uint32_t, 3>{4, 3, 2}));
    EXPECT_EQ(ovra_vk_gdn_elements(x, false), (std::array<uint32_t, 3>{2, 3, 128}));
    ovra_free(c);
}

// The chunked pair is registered only with cooperative matrix 2, its
// workgroup-scope brain-float modes and the switch unset; its modules exist.
TEST(VkGatedDeltaNetChunked, Registration) {
    const struct {
        bool coopmat2, bf16_workgroup, disabled, registered;
    } rows[] = {{true, true, false, true},
                {true, true, true, false},
                {true, false, false, false},
                {false, true, false, false},
                {false, false, false, false}};
    for (const auto& r : rows) {
        vk_device_struct d;
        d.coopmat2 = r.coopmat2;
        d.coopmat2_bf16_fa = r.bf16_workgroup;
        vk_shader_load_pass pass;
        ovra_vk_register_gdn_chunked_pipelines(d, pass, r.disabled);
        SCOPED_TRACE(std::to_string(r.coopmat2) + std::to_string(r.bf16_workgroup) + std::to_string(r.disabled));
        for (int rep = 0; rep < 2; rep++) {
            const vk_pipeline& p = d.pipeline_gated_delta_net_chunked[rep];
            // Both slots are filled or left empty together. The null check comes first because the
            // lines below dereference p.
            ASSERT_EQ(p != nullptr, r.registered);
            if (!p) continue;
            EXPECT_EQ(p->name, rep ? "gated_delta_net_f32_cm2_rep" : "gated_delta_net_f32_cm2");
            // The replay form binds four parameters more, as many as the tensors build adds for
            // replay.
            EXPECT_EQ(p->parameter_count, rep ? 11u : 7u);
            EXPECT_EQ(p->push_constant_size, 124u);
            // Denominators of one make each element a workgroup, so the grid 4, 3, 2 above
            // dispatches 24 workgroups.
            EXPECT_EQ(p->wg_denoms[0], 1u);
            EXPECT_EQ(p->wg_denoms[1], 1u);
            EXPECT_EQ(p->wg_denoms[2], 1u);
        }
    }
    for (const char* m : {"gated_delta_net_f32_cm2", "gated_delta_net_f32_cm2_rep"}) {
        const ovra_vk_shader_module* e = ovra_vk_find_shader_module(m);
        ASSERT_NE(e, nullptr) << m;
        // Built, or an empty entry in a build whose glslc lacks cooperative matrices 2.
        EXPECT_TRUE(e->words != nullptr ? e->size > 0 : e->missing_extension != nullptr) << m;
    }
}
