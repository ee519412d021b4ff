// Tensor-parallel split states: axis, partner, segments, cut multiples and
// device rotation for the weights and caches of a stand-in model, and the
// cuts a meta device over two CPU members applies.
#include <gtest/gtest.h>

#include "model_test_util.h"

#include "ovra-alloc.h"
#include "ovra-cpu.h"
#include "ovra-meta.h"

using modeltest::stand_in_model;
using modeltest::weight_set;

namespace {

// The ne array is flat: n device extents for segment 0, then n for segment 1, and so on. With n =
// 2, segment 1 starts at index 2. Passing an n other than the context's device count would read
// across segment borders.
std::vector<int64_t> extents(const ovra_backend_meta_split_state& s, size_t n, uint32_t seg = 0) {
    return std::vector<int64_t>(s.ne + seg * n, s.ne + seg * n + n);
}

// The split context holds a pointer to the model member beside it, so a fixture must stay where it
// was built; a copy would still point at the first model.
struct split_fixture {
    stand_in_model model;
    weight_set w;
    murel_split_state_ctx sctx;

    explicit split_fixture(uint64_t n_devices, murel_arch_id arch = LLM_ARCH_MUREL) {
        model.arch = arch;
        // 4 layers, 4 heads of 64 (3 KV heads), feed-forward 11008
        modeltest::set_dense_layers(model.hparams, 4, 256, 4, 3, 11008);
        sctx.n_devices = n_devices;
        sctx.model = &model;
    }
    // Registers the tensor with the model as well as the weight set. The state of one tensor may
    // depend on another, so tests add such partners before they ask for a state.
    ovra_tensor* add(const std::string& name, ovra_type type, std::vector<int64_t> ne) {
        return w.add(model, name, type, std::move(ne));
    }
    // Passes the context as the callback's user data, the same way the meta device test hands it
    // over, so both routes exercise one function.
    ovra_backend_meta_split_state state(const ovra_tensor* t) { return murel_meta_split_state(t, &sctx); }
};

}  // namespace

// Half of 11008 is 5504. The Q4_K down projection has blocks of 256, so the cut falls to 21 * 256
// = 5376 and the other device takes 5632. The F32 up projection alone would allow 5504, a multiple
// of 128; the uneven result shows that the partner's block size governs.
TEST(ModelSplit, UpProjectionCutAtTheDownProjectionBlock) {
    split_fixture f(2);
    f.add("blk.0.ffn_down.weight", OVRA_TYPE_Q4_K, {11008, 256});
    ovra_tensor* up = f.add("blk.0.ffn_up.weight", OVRA_TYPE_F32, {256, 11008});
    const auto s = f.state(up);
    EXPECT_EQ(s.axis, OVRA_BACKEND_SPLIT_AXIS_1);
    ASSERT_EQ(s.n_segments, 1u);
    EXPECT_EQ(s.nr[0], 1u);
    EXPECT_EQ(extents(s, 2), (std::vector<int64_t>{5376, 5632}));
}

// An even half would be 96 rows, which rounds down to 64 and leaves 128. The device that gets the
// larger part alternates from layer to layer, and a layer with a KV source must match that source
// so that both agree with the one cache they use.
TEST(ModelSplit, LayersSharingAKvCacheRotateLikeTheirSource) {
    split_fixture f(2);
    f.model.hparams.kv_source_arr[3] = 1;
    std::vector<std::vector<int64_t>> got;
    for (int il = 0; il < 4; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        f.add(p + "attn_output.weight", OVRA_TYPE_F32, {256, 256});
        // 192 K rows with a cut multiple of 64: one device gets 64, the other 128
        got.push_back(extents(f.state(f.add(p + "attn_k.weight", OVRA_TYPE_F32, {256, 192})), 2));
    }
    EXPECT_EQ(got[0], (std::vector<int64_t>{64, 128}));
    EXPECT_EQ(got[1], (std::vector<int64_t>{128, 64}));
    EXPECT_EQ(got[2], (std::vector<int64_t>{64, 128}));
    EXPECT_EQ(got[3], got[1]);
}

TEST(ModelSplit, AxisTable) {
    struct row {
        const char* name;
        murel_arch_id arch;
        std::vector<int64_t> ne;
        int axis;
    };
    // The name alone does not settle the axis: cache_k_l3 is cut for one architecture here and
    // mirrored for two others, and output.weight and ffn_up.weight vary likewise.
    const row rows[] = {
        {"cache_k_l3", LLM_ARCH_MUREL, {192, 16}, OVRA_BACKEND_SPLIT_AXIS_0},
        {"cache_k_l3", LLM_ARCH_GLM5_NEXT, {192, 16}, OVRA_BACKEND_SPLIT_AXIS_MIRRORED},
        {"cache_k_l3", LLM_ARCH_DEEPSEEK4, {192, 16}, OVRA_BACKEND_SPLIT_AXIS_MIRRORED},
        {"blk.1.attn_q_norm.weight", LLM_ARCH_MUREL, {64, 1}, OVRA_BACKEND_SPLIT_AXIS_MIRRORED},
        {"blk.1.attn_k_norm.weight", LLM_ARCH_MUREL, {64, 4}, OVRA_BACKEND_SPLIT_AXIS_1},
        {"token_embd.weight", LLM_ARCH_MUREL, {256, 100}, OVRA_BACKEND_SPLIT_AXIS_MIRRORED},
        {"output.weight", LLM_ARCH_MUREL, {256, 100}, OVRA_BACKEND_SPLIT_AXIS_1},
        {"output.weight", LLM_ARCH_DEEPSEEK4, {256, 100}, OVRA_BACKEND_SPLIT_AXIS_MIRRORED},
        {"blk.2.attn_output.weight", LLM_ARCH_MUREL, {256, 256}, OVRA_BACKEND_SPLIT_AXIS_0},
        {"blk.2.attn_output.bias", LLM_ARCH_MUREL, {256}, OVRA_BACKEND_SPLIT_AXIS_MIRRORED},
        {"blk.2.ffn_down.bias", LLM_ARCH_MUREL, {256}, OVRA_BACKEND_SPLIT_AXIS_MIRRORED},
        {"blk.2.ffn_up.weight", LLM_ARCH_HRM_TEXT, {256, 11008}, OVRA_BACKEND_SPLIT_AXIS_MIRRORED},
    };
    for (const row& r : rows) {
        split_fixture f(2, r.arch);
        if (r.arch == LLM_ARCH_DEEPSEEK4) f.model.hparams.dsv4_o_group_count = 1;
        // The rows name layers 1 to 3, so partners are added for all four layers. For the row that
        // tests blk.2.attn_output.weight this gives two tensors of one name; the state is asked
        // for by pointer, on the one added last.
        for (int il = 0; il < 4; il++) {
            const std::string p = "blk." + std::to_string(il) + ".";
            f.add(p + "attn_output.weight", OVRA_TYPE_F32, {256, 256});
            f.add(p + "ffn_down.weight", OVRA_TYPE_F32, {11008, 256});
        }
        ovra_tensor* t = f.add(r.name, OVRA_TYPE_F32, r.ne);
        const auto s = f.state(t);
        EXPECT_EQ(s.axis, r.axis) << r.name << " " << llm_arch_name(r.arch);
        // Mirrored tensors are whole on every device and report zero extents, so zeros here do not
        // mean an empty share. Their axis value is not a dimension and must not index ne, which
        // the other branch does.
        if (r.axis == OVRA_BACKEND_SPLIT_AXIS_MIRRORED) {
            EXPECT_EQ(extents(s, 2), (std::vector<int64_t>{0, 0})) << r.name;
        } else {
            const auto e = extents(s, 2);
            EXPECT_EQ(e[0] + e[1], r.ne[size_t(r.axis)]) << r.name;
        }
    }
}

// The bias is {256, 8}, so extents of 384 and 384 cannot be cuts of its own dimensions. They
// repeat the weight's split of 768, which tells how much of the weight each device's part of the
// bias belongs to.
TEST(ModelSplit, ExpertDownBiasIsPartialWithTheWeightsTotals) {
    split_fixture f(2, LLM_ARCH_QWEN3MOE);
    for (uint32_t i = 0; i < 4; i++) f.model.hparams.n_ff_exp_arr[i] = 768;
    ovra_tensor* down = f.add("blk.2.ffn_down_exps.weight", OVRA_TYPE_Q8_0, {768, 256, 8});
    ovra_tensor* bias = f.add("blk.2.ffn_down_exps.bias", OVRA_TYPE_F32, {256, 8});
    const auto sw = f.state(down);
    EXPECT_EQ(sw.axis, OVRA_BACKEND_SPLIT_AXIS_0);
    // cut multiple lcm(32, 128) = 128 on 384 of 768
    EXPECT_EQ(extents(sw, 2), (std::vector<int64_t>{384, 384}));
    const auto sb = f.state(bias);
    EXPECT_EQ(sb.axis, OVRA_BACKEND_SPLIT_AXIS_PARTIAL);
    EXPECT_EQ(extents(sb, 2), (std::vector<int64_t>{384, 384}));
}

// K and V have the same width, so they share one segment with a repeat count of 2 instead of
// taking two. The extents cover the tensor: 1 * (128 + 128) + 2 * (64 + 64) = 512 rows.
TEST(ModelSplit, FusedQkvWithEqualKvWidthsHasTwoSegments) {
    split_fixture f(2);
    for (uint32_t i = 0; i < 4; i++) f.model.hparams.n_head_kv_arr[i] = 2;  // n_gqa 2
    f.add("blk.0.attn_output.weight", OVRA_TYPE_F32, {256, 256});
    ovra_tensor* qkv = f.add("blk.0.attn_qkv.weight", OVRA_TYPE_F32, {256, 256 + 2 * 128});
    const auto s = f.state(qkv);
    EXPECT_EQ(s.axis, OVRA_BACKEND_SPLIT_AXIS_1);
    ASSERT_EQ(s.n_segments, 2u);
    EXPECT_EQ(s.nr[0], 1u);
    EXPECT_EQ(s.nr[1], 2u);
    // t = 128 (two query heads share a KV head): q cut at 128, k and v at 64
    EXPECT_EQ(extents(s, 2, 0), (std::vector<int64_t>{128, 128}));
    EXPECT_EQ(extents(s, 2, 1), (std::vector<int64_t>{64, 64}));
}

TEST(ModelSplit, FractionsInRotatedOrderGiveTheRemainderToTheLastDevice) {
    split_fixture f(3);
    const float fractions[16] = {0.5f, 0.25f, 0.25f};
    // The parameters keep only a pointer, so the array has to outlive the state call.
    f.model.params.tensor_split = fractions;
    // n_layer 4 over 3 devices: rotation 1, order 1, 2, 0
    ovra_tensor* out = f.add("output.weight", OVRA_TYPE_F32, {256, 10});
    const auto s = f.state(out);
    // Cuts are taken on running totals in the rotated order. Device 1 ends at 10 * 0.25 = 2.5,
    // rounded down to 2; device 2 ends at 10 * 0.5 = 5 and so gets 3; device 0 comes last and
    // takes the remaining 5. The result is listed by device number, not by that order.
    EXPECT_EQ(extents(s, 3), (std::vector<int64_t>{5, 2, 3}));
}

// Only lower-numbered layers count, and they must match in both the recurrent flag and the window
// flag. Layer 4 differs from the other recurrent layers by its window, so it starts again at 0.
TEST(ModelSplit, SameKindOrdinalCountsLayersOfTheSameKind) {
    murel_hparams hp = {};
    hp.n_layer_all = 6;
    hp.recurrent_layer_arr = {};
    for (uint32_t i : {0u, 1u, 3u, 4u}) hp.recurrent_layer_arr[i] = 1;
    hp.swa_layers[4] = 1;
    EXPECT_EQ(murel_same_kind_ordinal(hp, 3), 2u);  // recurrent, no window: layers 0, 1
    EXPECT_EQ(murel_same_kind_ordinal(hp, 5), 1u);  // attention: layer 2
    EXPECT_EQ(murel_same_kind_ordinal(hp, 4), 0u);  // the only recurrent sliding-window layer
}

// With the fixture's 3 KV heads the fused width must be 256 + 192 + 192 = 640, so 300 rows cannot
// be divided into Q, K and V. The plus signs are escaped because the pattern is a regular
// expression.
TEST(ModelSplitDeathTest, FusedQkvOfTheWrongWidthIsAnInvariantFailure) {
    split_fixture f(2);
    f.add("blk.0.attn_output.weight", OVRA_TYPE_F32, {256, 256});
    ovra_tensor* qkv = f.add("blk.0.attn_qkv.weight", OVRA_TYPE_F32, {256, 300});
    EXPECT_DEATH(f.state(qkv), "n_embd_q \\+ n_embd_k \\+ n_embd_v");
}

TEST(ModelSplit, MetaDeviceOverTwoCpuMembersCutsTheWeights) {
    split_fixture f(2);
    ovra_tensor* down = f.add("blk.0.ffn_down.weight", OVRA_TYPE_F32, {384, 256});
    ovra_tensor* up = f.add("blk.0.ffn_up.weight", OVRA_TYPE_F32, {256, 384});
    ovra_tensor* embd = f.add("token_embd.weight", OVRA_TYPE_F32, {256, 10});

    ovra_backend_dev_t cpu = ovra_backend_reg_dev_get(ovra_backend_cpu_reg(), 0);
    // The same CPU device stands in twice, so the cuts can be checked without a second device.
    ovra_backend_dev_t members[2] = {cpu, cpu};
    ovra_backend_dev_t meta = ovra_backend_meta_device(members, 2, murel_meta_split_state, &f.sctx);
    ASSERT_NE(meta, nullptr);
    // Allocating from the meta buffer type is what creates the per-member tensors, with sizes from
    // the split callback. The partner weights and the split context must therefore be in place by
    // now.
    ovra_backend_buffer_t buf =
        ovra_backend_alloc_ctx_tensors_from_buft(f.w.ctx, ovra_backend_meta_device_get_buffer_type(meta));
    ASSERT_NE(buf, nullptr);
    // cut multiple lcm(1, 128): 384 -> 128 and 256
    EXPECT_EQ(ovra_backend_meta_get_simple_tensor(up, 0)->ne[1], 128);
    EXPECT_EQ(ovra_backend_meta_get_simple_tensor(up, 1)->ne[1], 256);
    EXPECT_EQ(ovra_backend_meta_get_simple_tensor(down, 0)->ne[0], 128);
    EXPECT_EQ(ovra_backend_meta_get_simple_tensor(down, 1)->ne[0], 256);
    // The embedding is mirrored, so each member holds all 10 rows, not 5.
    EXPECT_EQ(ovra_backend_meta_get_simple_tensor(embd, 0)->ne[1], 10);
    EXPECT_EQ(ovra_backend_meta_get_simple_tensor(embd, 1)->ne[1], 10);
    ovra_backend_buffer_free(buf);
}
