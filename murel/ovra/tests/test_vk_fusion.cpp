// Fusion detection of the Vulkan backend, pure over small graphs and
// fabricated device records.
#include "ovra-vulkan/ovra-vulkan-fusion.h"
#include "ovra-vulkan/ovra-vulkan-push-constants.h"
#include "ovra-vulkan/vk-ops.h"
#include "vk_test_util.h"

#include <gtest/gtest.h>

#include "ovra-alloc.h"
#include "ovra-cpu.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <random>
#include <string>
#include <vector>

namespace {

// Builds small compute graphs, asks the Vulkan fusion detector which run of nodes starts at a
// given position, and compares the run's name, length and mode with what is expected. A graph
// holds the tensors and their order, a device record says what the hardware offers, and both go
// into the detector; later steps then ask whether the run can be encoded, which shorter run
// replaces it, and whether its memory overlaps. The last tests cover the pass that reorders nodes,
// checking the new order, the results and the reported dependencies.
const ovra_type F32 = OVRA_TYPE_F32;

// A device that offers every capability the tests ask about.
struct full_device : vk_device_struct {
    // Pipeline slots are not filled here, so a run can be detected on this device and still not be
    // encodable until a test sets or registers the pipelines. The push constant limit of 256
    // leaves room for the 236-byte norm-multiply-rotate record, and tests lower it, or clear one
    // capability, to see a run refused or shortened.
    full_device() {
        multi_add = true;
        properties.limits.maxPushConstantsSize = 256;
        subgroup_arithmetic = subgroup_shuffle = subgroup_require_full_support = true;
    }
};

struct graph {
    // The context is declared before the graph because members are initialised in declaration
    // order and the graph is allocated from it. Its size covers 512 tensor headers plus a graph of
    // 512 nodes, and no tensor data is allocated, so tensors have shapes and types but null data
    // pointers unless a test places them.
    ovra_context* ctx = ovra_init({512 * ovra_tensor_overhead() + ovra_graph_overhead_custom(512, false), nullptr, true});
    ovra_cgraph* g = ovra_new_graph_custom(ctx, 512, false);
    std::set<const ovra_tensor*> misaligned;
    ~graph() { ovra_free(ctx); }
    ovra_tensor* t(int64_t n0, int64_t n1 = 1, int64_t n2 = 1, ovra_type type = F32) {
        return ovra_new_tensor_3d(ctx, type, n0, n1, n2);
    }
    // Appends the output and its unvisited sources to the graph, then looks for a run starting at
    // node `at`. Because nodes accumulate and `at` defaults to 0, a second detection needs a fresh
    // graph, or it would look at the first pattern again. Tensors listed in `misaligned` report an
    // offset of 4 and the others 0, which fakes bad alignment without real memory.
    vk_fusion detect(const vk_device_struct& d, ovra_tensor* out, int at = 0) {
        ovra_build_forward_expand(g, out);
        return ovra_vk_detect_fusion(d, g, at, [this](const ovra_tensor* x) { return misaligned.count(x) ? 4u : 0u; });
    }
    // A null name means that nothing was detected, and "-" stands for it so that refusals can sit
    // in the same tables as matches.
    std::string key(const vk_fusion& f, int at = 0) { return f.name ? ovra_vk_fusion_stats_key(g, at, f) : "-"; }
};

}  // namespace

TEST(VkFusion, MultiAdd) {
    full_device d;
    {
        // Ten additions: at most nine fuse.
        graph g;
        ovra_tensor* x = ovra_add(g.ctx, g.t(64, 4), g.t(64, 4));
        // Each sum becomes the first operand of the next, so the additions lie in the graph as
        // nodes 0 to 9 in order.
        for (int k = 0; k < 9; k++) x = ovra_add(g.ctx, x, g.t(64, 4));
        const vk_fusion f = g.detect(d, x);
        // The count n is the number of nodes after the first, so 8 means nine additions, nodes 0
        // to 8. The last flag of the run is therefore elementwise[8], and the last node is at + n.
        EXPECT_EQ(f.n, 8);
        EXPECT_EQ(g.key(f), "MULTI_ADD_9");
        EXPECT_TRUE(f.elementwise[0] && f.elementwise[8]);
    }
    {
        // The sum as the second operand: c + (a + b).
        graph g;
        ovra_tensor* s = ovra_add(g.ctx, g.t(64, 4), g.t(64, 4));
        const vk_fusion f = g.detect(d, ovra_add(g.ctx, g.t(64, 4), s));
        EXPECT_EQ(g.key(f), "MULTI_ADD_2");
    }
    struct row {
        const char* what;
        std::function<ovra_tensor*(graph&)> build;
    };
    // Each row keeps the two-addition shape and changes one condition, so a refusal points at that
    // condition. With two additions there is no shorter run to fall back to, and the expected key
    // is "-".
    const row refused[] = {
        {"broadcast second add", [](graph& g) { return ovra_add(g.ctx, ovra_add(g.ctx, g.t(64, 4), g.t(64, 4)), g.t(64)); }},
        {"f16 operand",
         [](graph& g) {
             return ovra_add(g.ctx, ovra_add(g.ctx, g.t(64, 4), g.t(64, 4)), g.t(64, 4, 1, OVRA_TYPE_F16));
         }},
        {"misaligned addend",
         [](graph& g) {
             ovra_tensor* c = g.t(64, 4);
             // The set is filled while the graph is being built, which happens before detect runs
             // and reads it.
             g.misaligned.insert(c);
             return ovra_add(g.ctx, ovra_add(g.ctx, g.t(64, 4), g.t(64, 4)), c);
         }},
        {"intermediate is a graph output",
         [](graph& g) {
             ovra_tensor* s = ovra_add(g.ctx, g.t(64, 4), g.t(64, 4));
             // An output has to be readable after the graph has run. Fusing would skip writing
             // this intermediate sum, so the run must be refused.
             ovra_set_output(s);
             return ovra_add(g.ctx, s, g.t(64, 4));
         }},
    };
    for (const row& r : refused) {
        graph g;
        EXPECT_EQ(g.key(g.detect(d, r.build(g))), "-") << r.what;
    }
    // Detected, but encoded as one run only when the pipeline for its size exists.
    {
        graph g;
        ovra_tensor* sum = ovra_add(g.ctx, ovra_add(g.ctx, g.t(64, 4), g.t(64, 4)), g.t(64, 4));
        const vk_fusion f = g.detect(d, sum);
        ASSERT_EQ(f.n, 1);
        EXPECT_FALSE(ovra_vk_fusion_encodable(d, g.g, 0, f));
        full_device with;
        // The slot index equals the run's n: two additions have n = 1 and use slot 1. An empty
        // pipeline object is enough, since the test asks about its presence and dispatches
        // nothing.
        with.pipeline_multi_add[1] = std::make_shared<vk_pipeline_struct>();
        EXPECT_TRUE(ovra_vk_fusion_encodable(with, g.g, 0, f));
    }
    // A device without the multi-add pipelines (push constants below 212 bytes).
    vk_device_struct small;
    // The device here is the plain base record, not full_device, so multi_add was not switched on.
    // The graph is the same two-addition chain that fuses on the full device.
    graph g;
    EXPECT_EQ(g.detect(small, ovra_add(g.ctx, ovra_add(g.ctx, g.t(64, 4), g.t(64, 4)), g.t(64, 4))).n, 0);
}

TEST(VkFusion, RmsNormChains) {
    full_device d;
    struct row {
        const char* what;
        std::function<ovra_tensor*(graph&)> build;
        const char* key;
        int mode;
    };
    const row rows[] = {
        {"norm times weight", [](graph& g) { return ovra_mul(g.ctx, ovra_rms_norm(g.ctx, g.t(64, 4), 1e-6f), g.t(64)); },
         "RMS_NORM_MUL", RMS_NORM_MUL},
        {"weight first", [](graph& g) { return ovra_mul(g.ctx, g.t(64, 4), ovra_rms_norm(g.ctx, g.t(64, 4), 1e-6f)); },
         "RMS_NORM_MUL", RMS_NORM_MUL},
        {"plus residual",
         [](graph& g) {
             return ovra_add(g.ctx, ovra_mul(g.ctx, ovra_rms_norm(g.ctx, g.t(64, 4), 1e-6f), g.t(64)), g.t(64, 4));
         },
         "RMS_NORM_MUL_ADD", RMS_NORM_MUL_ADD},
        {"times a scalar after",
         [](graph& g) {
             ovra_tensor* a = ovra_add(g.ctx, ovra_mul(g.ctx, ovra_rms_norm(g.ctx, g.t(64, 4), 1e-6f), g.t(64)), g.t(64, 4));
             return ovra_mul(g.ctx, a, g.t(1));
         },
         "RMS_NORM_MUL_ADD_MUL", RMS_NORM_MUL_ADD_MUL},
        {"bf16 norm",
         [](graph& g) {
             return ovra_mul(g.ctx, ovra_rms_norm(g.ctx, g.t(64, 4, 1, OVRA_TYPE_BF16), 1e-6f), g.t(64));
         },
         "RMS_NORM_MUL", RMS_NORM_MUL},
        {"misaligned residual",
         [](graph& g) {
             ovra_tensor* b = g.t(64, 4);
             // A bad residual shortens the run instead of cancelling it: the add is left out and
             // the norm with its multiply remains. Compare the f16 weight below, where the
             // multiply itself does not qualify and nothing is left to fuse.
             g.misaligned.insert(b);
             return ovra_add(g.ctx, ovra_mul(g.ctx, ovra_rms_norm(g.ctx, g.t(64, 4), 1e-6f), g.t(64)), b);
         },
         "RMS_NORM_MUL", RMS_NORM_MUL},
        {"norm is an output",
         [](graph& g) {
             ovra_tensor* r = ovra_rms_norm(g.ctx, g.t(64, 4), 1e-6f);
             ovra_set_output(r);
             return ovra_mul(g.ctx, r, g.t(64));
         },
         "-", RMS_NORM_COUNT},
        {"f16 weight", [](graph& g) { return ovra_mul(g.ctx, ovra_rms_norm(g.ctx, g.t(64, 4), 1e-6f), g.t(64, 1, 1, OVRA_TYPE_F16)); },
         "-", RMS_NORM_COUNT},
    };
    for (const row& r : rows) {
        graph g;
        const vk_fusion f = g.detect(d, r.build(g));
        EXPECT_EQ(g.key(f), r.key) << r.what;
        // RMS_NORM_COUNT, one of the mode values, is what the field holds when no norm run was
        // found, so the mode is checked for refused rows too.
        EXPECT_EQ(f.rms_norm_mode, r.mode) << r.what;
    }
}

TEST(VkFusion, RmsNormRopeOnlyInF32WithRoomForTheRecord) {
    auto build = [](graph& g, ovra_type t) {
        // The tensor is 64 by 4 by 3, and the rotation takes one position for each index of the
        // third dimension, hence the 3 integers below. The nodes come out as norm 0, multiply 1,
        // rotation 2.
        ovra_tensor* m = ovra_mul(g.ctx, ovra_rms_norm(g.ctx, g.t(64, 4, 3, t), 1e-6f), g.t(64));
        return ovra_rope_ext(g.ctx, m, g.t(3, 1, 1, OVRA_TYPE_I32), nullptr, 64, 0, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    };
    full_device d;
    {
        graph g;
        const vk_fusion f = g.detect(d, build(g, F32));
        EXPECT_EQ(g.key(f), "RMS_NORM_MUL_ROPE");
        EXPECT_EQ(f.rms_norm_mode, RMS_NORM_MUL_ROPE);
    }
    {
        graph g;  // a bf16 norm still fuses with its multiply
        EXPECT_EQ(g.key(g.detect(d, build(g, OVRA_TYPE_BF16))), "RMS_NORM_MUL");
    }
    full_device small;
    // 128 bytes are too few for the 236-byte record of the three-node run, so detection itself
    // stops at the multiply.
    small.properties.limits.maxPushConstantsSize = 128;
    graph g;
    EXPECT_EQ(g.key(g.detect(small, build(g, F32))), "RMS_NORM_MUL");
}

// The norm-multiply-rotate pipelines exist where the 236-byte record fits, and a detected run is
// encoded whole, or else as the norm times its weight, never dropped node by node.
TEST(VkFusion, RmsNormRopeEncodedOrShrunkToTheMultiply) {
    auto build = [](graph& g, ovra_tensor* weight, bool scatter) {
        ovra_tensor* m = ovra_mul(g.ctx, ovra_rms_norm(g.ctx, g.t(64, 4, 3), 1e-6f), weight);
        ovra_tensor* r = ovra_rope_ext(g.ctx, m, g.t(3, 1, 1, OVRA_TYPE_I32), nullptr, 64, 2, 0, 10000.0f, 1.0f,
                                       0.0f, 1.0f, 0.0f, 0.0f);
        if (!scatter) return r;
        // Flattens 64 by 4 values into one row of 256 for each of the 3 positions; the row stride
        // is 256 floats of 4 bytes, 1024 bytes. With the scatter the nodes are norm 0, multiply 1,
        // rotation 2, view 3, scatter 4, so the whole run has n = 4, against n = 2 for the
        // rotation alone.
        ovra_tensor* v = ovra_view_2d(g.ctx, r, 256, 3, 256 * 4, 0);
        return ovra_set_rows(g.ctx, g.t(256, 10, 1, OVRA_TYPE_F16), v, g.t(3, 1, 1, OVRA_TYPE_I64));
    };
    full_device d;
    d.properties.limits.minStorageBufferOffsetAlignment = 64;
    vk_shader_load_pass pass;
    ovra_vk_register_rms_pipelines(d, pass);
    for (int s = 0; s < 3; s++) {
        // The three slots carry the sizes 128, 256 and 512 in their names.
        const std::string size = std::to_string(128 << s);
        for (const auto& slot : {d.pipeline_rms_norm_mul_rope_f32_f32[s], d.pipeline_rms_norm_mul_rope_f32_f16[s]}) {
            ASSERT_NE(slot, nullptr);
            EXPECT_EQ(slot->parameter_count, 7u);
            EXPECT_EQ(slot->push_constant_size, 236u);
        }
        EXPECT_EQ(d.pipeline_rms_norm_mul_rope_f32_f32[s]->name, "rms_norm_mul_rope_f32_f32_" + size);
        EXPECT_EQ(d.pipeline_rms_norm_mul_rope_f32_f16[s]->name, "rms_norm_mul_rope_f32_f16_" + size);
    }
    {
        full_device small;
        // One byte short of the record. The rotating pipelines must stay empty, while the plain
        // norm pipelines are still registered.
        small.properties.limits.maxPushConstantsSize = 235;
        vk_shader_load_pass p2;
        ovra_vk_register_rms_pipelines(small, p2);
        EXPECT_EQ(small.pipeline_rms_norm_mul_rope_f32_f32[0], nullptr);
        EXPECT_NE(small.pipeline_rms_norm[0][1][0], nullptr);
    }
    for (bool scatter : {false, true}) {
        SCOPED_TRACE(scatter ? "with the row scatter" : "rotation only");
        graph g;
        const vk_fusion f = g.detect(d, build(g, g.t(64), scatter));
        ASSERT_EQ(f.rms_norm_mode, scatter ? RMS_NORM_MUL_ROPE_VIEW_SET_ROWS : RMS_NORM_MUL_ROPE);
        EXPECT_TRUE(ovra_vk_fusion_encodable(d, g.g, 0, f));
        // The record: the norm times its weight, then the rotation, with the scatter's row stride.
        const vk_op_rms_norm_mul_rope_push_constants pc = ovra_vk_rms_norm_mul_rope_record(g.g, 0, f.n, 0);
        const ovra_tensor* rope = g.g->nodes[2];
        const vk_op_rope_push_constants want =
            ovra_vk_rope_push_constants(rope, rope->src[0], false, false, scatter ? 256 : 0);
        // Compares the bytes of the rotation part with a record built directly from the rotation
        // node, so a field that differs anywhere is caught. The stride is 256 elements with the
        // scatter and 0 without it, which marks a plain rotation.
        EXPECT_EQ(memcmp(&pc.rope, &want, sizeof want), 0);
        EXPECT_EQ(pc.rope.set_rows_stride, scatter ? 256u : 0u);
        EXPECT_EQ(pc.bin.ne00, 64u);
        EXPECT_EQ(pc.bin.ne01, 4u);
        EXPECT_EQ(pc.bin.ne10, 64u);
        EXPECT_FLOAT_EQ(pc.bin.param1, 1e-6f);
        // The lookup takes the last node of the run: the F32 rotation at index 2, or the scatter
        // into an F16 tensor at index 4, and the pipeline's output type follows it. A size of 64
        // gets the first slot, and 1000, larger than the biggest size of 512, gets the last.
        EXPECT_EQ(ovra_vk_rms_norm_mul_rope_pipeline(d, g.g->nodes[f.n], 64),
                  scatter ? d.pipeline_rms_norm_mul_rope_f32_f16[0] : d.pipeline_rms_norm_mul_rope_f32_f32[0]);
        EXPECT_EQ(ovra_vk_rms_norm_mul_rope_pipeline(d, g.g->nodes[f.n], 1000),
                  scatter ? d.pipeline_rms_norm_mul_rope_f32_f16[2] : d.pipeline_rms_norm_mul_rope_f32_f32[2]);
    }
    {
        graph g;  // a weight off the binding boundary: the norm and the multiply stay fused
        ovra_tensor* weight = ovra_view_1d(g.ctx, g.t(80), 64, 4);
        // Sources are visited before their reader, first operand first. Without this line the view
        // would land between the norm and the multiply and split the run. Added first, it is node
        // 0 and the run starts at 1.
        ovra_build_forward_expand(g.g, weight);  // the view first, the run after it
        const vk_fusion f = g.detect(d, build(g, weight, false), 1);
        ASSERT_EQ(f.rms_norm_mode, RMS_NORM_MUL_ROPE);
        // The view starts 4 bytes into its tensor, and 4 is not a multiple of the device's 64-byte
        // offset alignment. Detection does not see this, because its callback reports 0 here, so
        // the encodable check has to find it from the tensor and the device limit.
        EXPECT_FALSE(ovra_vk_fusion_encodable(d, g.g, 1, f));
        const vk_fusion smaller = ovra_vk_fusion_smaller(d, g.g, 1, f, [](const ovra_tensor*) { return 0u; });
        EXPECT_EQ(g.key(smaller, 1), "RMS_NORM_MUL");
        // Two nodes remain, the norm and its multiply, because n does not count the first.
        EXPECT_EQ(smaller.n, 1);
        EXPECT_EQ(smaller.rms_norm_mode, RMS_NORM_MUL);
    }
    {
        graph g;  // no pipeline at all (a module missing from the build): the same
        full_device bare;
        const vk_fusion f = g.detect(bare, build(g, g.t(64), false));
        EXPECT_FALSE(ovra_vk_fusion_encodable(bare, g.g, 0, f));
        EXPECT_EQ(g.key(ovra_vk_fusion_smaller(bare, g.g, 0, f, [](const ovra_tensor*) { return 0u; })), "RMS_NORM_MUL");
    }
}

// A norm-multiply-rotate run with a row scatter that only the scatter keeps
// from being encoded still runs the norm, multiply and rotation as one
// dispatch; graph compute takes the longest run that is encodable and
// overlaps nothing it reads.
TEST(VkFusion, RmsNormRopeScatterFallsBackToTheRotation) {
    full_device d;
    d.properties.limits.minStorageBufferOffsetAlignment = 64;
    vk_shader_load_pass pass;
    ovra_vk_register_rms_pipelines(d, pass);
    full_device f32_only;  // the f16 scatter's modules missing from the build
    f32_only.properties.limits.minStorageBufferOffsetAlignment = 64;
    vk_shader_load_pass pass2;
    ovra_vk_register_rms_pipelines(f32_only, pass2);
    // Emptied after registration, so this device differs from the other in the F16 slots alone.
    for (auto& slot : f32_only.pipeline_rms_norm_mul_rope_f32_f16) slot = nullptr;
    struct row {
        const char* what;
        const vk_device_struct* dev;
        bool two_streams;   // the cache reshaped from two streams: the scatter writes the tensor it names
        bool ids_off;       // row ids off a binding boundary
        bool weight_off;    // the norm's weight off a binding boundary
        const char* taken;
    };
    const row rows[] = {
        {"scatter encodable", &d, false, false, false, "RMS_NORM_MUL_ROPE_VIEW_SET_ROWS"},
        {"scatter into a two-stream cache", &d, true, false, false, "RMS_NORM_MUL_ROPE"},
        {"row ids off the boundary", &d, false, true, false, "RMS_NORM_MUL_ROPE"},
        {"no module for the f16 scatter", &f32_only, false, false, false, "RMS_NORM_MUL_ROPE"},
        {"weight off the boundary as well", &d, true, false, true, "RMS_NORM_MUL"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Allocated, so that the overlap test sees each tensor's own memory.
        ovra_context* c = ovra_init({4 << 20, nullptr, false});
        ovra_cgraph* g = ovra_new_graph_custom(c, 64, false);
        ovra_tensor* cache = ovra_new_tensor_3d(c, OVRA_TYPE_F16, 256, 5, r.two_streams ? 2 : 1);
        ovra_tensor* dst = r.two_streams ? ovra_reshape_2d(c, cache, 256, 10) : cache;
        ovra_tensor* ids = ovra_new_tensor_1d(c, OVRA_TYPE_I64, r.ids_off ? 4 : 3);
        // Skips one 64-bit id, so the view starts at byte 8, which is not a multiple of 64. It
        // still holds the 3 ids the scatter needs.
        if (r.ids_off) ids = ovra_view_1d(c, ids, 3, 8);
        ovra_tensor* weight = ovra_new_tensor_1d(c, F32, 80);
        // Both cases make a view, so the graph has the same shape either way and the offset, 4
        // bytes or 0, is the only difference.
        weight = r.weight_off ? ovra_view_1d(c, weight, 64, 4) : ovra_view_1d(c, weight, 64, 0);
        // The views and the reshape first, the run after them.
        ovra_build_forward_expand(g, dst);
        ovra_build_forward_expand(g, ids);
        ovra_build_forward_expand(g, weight);
        // The number of leading nodes varies by row: the weight's view is one, and a reshaped
        // cache or shifted ids add one more. With a plain cache the run starts at 1, with a
        // reshaped one at 2.
        const int at = g->n_nodes;
        ovra_tensor* m = ovra_mul(c, ovra_rms_norm(c, ovra_new_tensor_3d(c, F32, 64, 4, 3), 1e-6f), weight);
        ovra_tensor* rope = ovra_rope_ext(c, m, ovra_new_tensor_1d(c, OVRA_TYPE_I32, 3), nullptr, 64, 2, 0, 10000.0f,
                                          1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
        ovra_build_forward_expand(g, ovra_set_rows(c, dst, ovra_view_2d(c, rope, 256, 3, rope->nb[2], 0), ids));
        // Norm, multiply, rotation, view and scatter must be five consecutive nodes. A stray node
        // among them would make the later expectations meaningless.
        ASSERT_EQ(g->n_nodes, at + 5);
        const vk_misalign_fn none = [](const ovra_tensor*) { return 0u; };
        // The whole run is always the one detected.
        EXPECT_EQ(ovra_vk_detect_fusion(*r.dev, g, at, none).rms_norm_mode, RMS_NORM_MUL_ROPE_VIEW_SET_ROWS);
        // Detection ignores whether the run can be encoded; this call narrows it. The same graph
        // may therefore be detected as the five-node run and chosen as the three-node or two-node
        // one.
        const vk_fusion f = ovra_vk_choose_fusion(*r.dev, g, at, none);
        EXPECT_STREQ(f.name, r.taken);
        // Derives the expected n from the name: 1 for two nodes, 2 for three, 4 for five. There is
        // no case of 3, since that run would end on the view.
        const int n = strcmp(r.taken, "RMS_NORM_MUL") == 0 ? 1 : strcmp(r.taken, "RMS_NORM_MUL_ROPE") == 0 ? 2 : 4;
        EXPECT_EQ(f.n, n);
        EXPECT_EQ(f.rms_norm_mode, n == 1 ? RMS_NORM_MUL : n == 2 ? RMS_NORM_MUL_ROPE : RMS_NORM_MUL_ROPE_VIEW_SET_ROWS);
        if (n == 2) {
            // The rotation's record leaves the scatter to the node after it.
            EXPECT_EQ(ovra_vk_rms_norm_mul_rope_record(g, at, f.n, 0).rope.set_rows_stride, 0u);
            EXPECT_EQ(ovra_vk_rms_norm_mul_rope_pipeline(*r.dev, g->nodes[at + f.n], 64),
                      r.dev->pipeline_rms_norm_mul_rope_f32_f32[0]);
        }
        ovra_free(c);
    }
}

TEST(VkFusion, MatMulAddOnlyForOneRow) {
    full_device d;
    for (int rows : {1, 2}) {
        graph g;
        // The product is 32 by `rows`, and the added tensor has the same shape, so the number of
        // rows is what separates the fused case from the refused one.
        ovra_tensor* mm = ovra_mul_mat(g.ctx, g.t(64, 32), g.t(64, rows));
        const vk_fusion f = g.detect(d, ovra_add(g.ctx, mm, g.t(32, rows)));
        EXPECT_EQ(g.key(f), rows == 1 ? "MUL_MAT_ADD" : "-") << rows;
        if (rows == 1) {
            // The addition is elementwise, but the product reads whole rows of its operands, so
            // node 0 must not carry the flag.
            EXPECT_FALSE(f.elementwise[0]);
        }
    }
    graph g;
    ovra_tensor* mm = ovra_mul_mat(g.ctx, g.t(64, 32), g.t(64, 1));
    EXPECT_EQ(g.key(g.detect(d, ovra_add(g.ctx, ovra_add(g.ctx, mm, g.t(32)), g.t(32)))), "MUL_MAT_ADD_ADD");
}

TEST(VkFusion, UnaryTimesMul) {
    full_device d;
    for (auto u : {OVRA_UNARY_OP_SILU, OVRA_UNARY_OP_GELU, OVRA_UNARY_OP_SIGMOID, OVRA_UNARY_OP_RELU}) {
        graph g;
        ovra_tensor* x = g.t(64, 4);
        const vk_fusion f = g.detect(d, ovra_mul(g.ctx, ovra_unary(g.ctx, x, u), g.t(64, 4)));
        // The expected key is built from the operator's own name plus "_MUL". RELU is in the list
        // as the unary operation that must not fuse.
        const std::string want = u == OVRA_UNARY_OP_RELU ? "-" : std::string(ovra_unary_op_name(u)) + "_MUL";
        EXPECT_EQ(g.key(f), want);
    }
}

namespace {
// Routing of 8 tokens over `experts`: probabilities, the top 2 and their weights.
ovra_tensor* early_softmax(graph& g, int experts, bool mask, float scale) {
    ovra_tensor* logits = g.t(experts, 8);
    ovra_tensor* p = mask || scale != 1.0f ? ovra_soft_max_ext(g.ctx, logits, mask ? g.t(experts, 8) : nullptr, scale, 0.0f)
                                           : ovra_soft_max(g.ctx, logits);
    // Gives every probability a row of its own, so gathering by expert id picks one value for each
    // id and returns 1 by 2 by 8. In node order the pattern is softmax 0, reshape 1, argsort 2,
    // the view of the top 2 ids 3, gather 4.
    ovra_tensor* r = ovra_reshape_3d(g.ctx, p, 1, experts, 8);
    ovra_tensor* sel = ovra_argsort_top_k(g.ctx, p, 2);
    return ovra_get_rows(g.ctx, r, sel);
}
}  // namespace

TEST(VkFusion, TopKRouting) {
    full_device d;
    {
        graph g;
        const vk_fusion f = g.detect(d, early_softmax(g, 16, false, 1.0f));
        EXPECT_EQ(g.key(f), "TOPK_MOE_EARLY_SOFTMAX");
        EXPECT_EQ(f.n, 4);
        EXPECT_EQ(f.topk_moe_mode, TOPK_MOE_EARLY_SOFTMAX);
        // Bit k stands for node k of the run, and a set bit marks an inner result that must still
        // be written. Node 3 is the view holding the selected ids; leaving it out would give its
        // later readers stale memory.
        EXPECT_EQ(f.write_mask, 1u << 3);  // the selected ids are read later
    }
    {
        graph g;  // weights scaled after the gather
        const vk_fusion f = g.detect(d, ovra_scale(g.ctx, early_softmax(g, 16, false, 1.0f), 2.0f));
        EXPECT_EQ(g.key(f), "TOPK_MOE_EARLY_SOFTMAX_SCALE");
        EXPECT_EQ(f.n, 5);
        // The scale extends the run to n = 5. Although scaling is elementwise by itself, its flag
        // stays false inside this run.
        EXPECT_FALSE(f.elementwise[5]);
    }
    struct row {
        const char* what;
        int experts;
        bool mask;
        float scale;
        bool features;
    };
    // The first three rows change the graph and the last one the device. 513 experts is one past
    // the largest accepted count, which the 512-expert case after the loop checks from the other
    // side.
    const row refused[] = {
        {"masked", 16, true, 1.0f, true},
        {"scaled", 16, false, 0.5f, true},
        {"513 experts", 513, false, 1.0f, true},
        {"no full subgroups", 16, false, 1.0f, false},
    };
    for (const row& r : refused) {
        full_device dd;
        dd.subgroup_require_full_support = r.features;
        graph g;
        EXPECT_EQ(g.key(g.detect(dd, early_softmax(g, r.experts, r.mask, r.scale))), "-") << r.what;
    }
    {
        graph g;
        ovra_tensor* out = early_softmax(g, 512, false, 1.0f);
        EXPECT_EQ(g.key(g.detect(d, out)), "TOPK_MOE_EARLY_SOFTMAX");
    }
}

TEST(VkFusion, ExpertProducts) {
    full_device d;
    // 4 experts of 32x64, 2 chosen per token over `tokens` tokens.
    auto product = [](graph& g, int tokens) {
        ovra_tensor* ids = g.t(2, tokens, 1, OVRA_TYPE_I32);
        // The ids are returned with the product because the bias must be picked with the very same
        // tensor. The product is 32 by 2 by `tokens`: one output vector for each chosen expert of
        // each token.
        return std::make_pair(ovra_mul_mat_id(g.ctx, g.t(64, 32, 4), g.t(64, 1, tokens), ids), ids);
    };
    struct row {
        const char* what;
        int tokens;
        int tail;  // 0 bias, 1 bias and scale, 2 scale only
        const char* key;
    };
    const row rows[] = {
        {"bias", 2, 0, "MUL_MAT_ID_ADD_ID"},
        {"bias and scale", 2, 1, "MUL_MAT_ID_ADD_ID_MUL"},
        {"scale", 2, 2, "MUL_MAT_ID_MUL"},
        {"nine tokens: not the vector path", 9, 0, "-"},
    };
    for (const row& r : rows) {
        graph g;
        auto mm = product(g, r.tokens);
        ovra_tensor* out = mm.first;
        if (r.tail != 2) out = ovra_add_id(g.ctx, out, g.t(32, 4), mm.second);
        // The scale has one value for each of the 2 chosen experts and is broadcast over the 32
        // outputs and the tokens.
        if (r.tail != 0) out = ovra_mul(g.ctx, out, g.t(1, 2));
        EXPECT_EQ(g.key(g.detect(d, out)), r.key) << r.what;
    }
}

TEST(VkFusion, RopeScatterAndSnake) {
    full_device d;
    auto rope = [](graph& g, ovra_tensor* x) {
        return ovra_rope_ext(g.ctx, x, g.t(3, 1, 1, OVRA_TYPE_I32), nullptr, 64, 0, 0, 10000.0f, 1.0f, 0.0f, 1.0f,
                             0.0f, 0.0f);
    };
    auto scatter = [](graph& g, ovra_tensor* r, ovra_type ids) {
        ovra_tensor* v = ovra_view_2d(g.ctx, r, 256, 3, 256 * 4, 0);
        return ovra_set_rows(g.ctx, g.t(256, 10, 1, OVRA_TYPE_F16), v, g.t(3, 1, 1, ids));
    };
    {
        graph g;
        EXPECT_EQ(g.key(g.detect(d, scatter(g, rope(g, g.t(64, 4, 3)), OVRA_TYPE_I64))), "ROPE_VIEW_SET_ROWS");
    }
    {
        graph g;  // 32-bit row ids are not fused
        EXPECT_EQ(g.key(g.detect(d, scatter(g, rope(g, g.t(64, 4, 3)), OVRA_TYPE_I32))), "-");
    }
    {
        graph g;
        ovra_tensor* m = ovra_mul(g.ctx, ovra_rms_norm(g.ctx, g.t(64, 4, 3), 1e-6f), g.t(64));
        const vk_fusion f = g.detect(d, scatter(g, rope(g, m), OVRA_TYPE_I64));
        EXPECT_EQ(g.key(f), "RMS_NORM_MUL_ROPE_VIEW_SET_ROWS");
        EXPECT_EQ(f.n, 4);
    }
    auto snake = [](graph& g, int64_t alpha0) {
        ovra_tensor* x = g.t(16, 4);
        ovra_tensor* m1 = ovra_mul(g.ctx, x, g.t(alpha0, 4));
        // The pattern is x + sin(x * a)^2 * b, five nodes in a row: multiply, sine, square,
        // multiply, add. The input x is read by both the first and the last node, so the match
        // must find the same tensor at both ends.
        ovra_tensor* q = ovra_sqr(g.ctx, ovra_sin(g.ctx, m1));
        return ovra_add(g.ctx, x, ovra_mul(g.ctx, q, g.t(alpha0, 4)));
    };
    {
        graph g;
        const vk_fusion f = g.detect(d, snake(g, 1));
        EXPECT_EQ(g.key(f), "SNAKE");
        EXPECT_EQ(f.n, 4);
    }
    graph g;  // one alpha per element, not per row
    // With alpha0 = 1 there is one alpha for each of the 4 rows; with 16 there is one for each
    // element, and the pattern no longer matches.
    EXPECT_EQ(g.key(g.detect(d, snake(g, 16))), "-");
}

namespace {
// Routing with the weights gathered first and the softmax over them after.
ovra_tensor* late_softmax(graph& g) {
    ovra_tensor* logits = g.t(16, 8);
    ovra_tensor* sel = ovra_argsort_top_k(g.ctx, logits, 2);
    // The gather visits the reshaped logits before the ids, so the reshape becomes node 0 and the
    // argsort node 1. That is why the test starts detection at 1 instead of using the helper's
    // default.
    ovra_tensor* w = ovra_get_rows(g.ctx, ovra_reshape_3d(g.ctx, logits, 1, 16, 8), sel);
    return ovra_reshape_3d(g.ctx, ovra_soft_max(g.ctx, ovra_reshape_2d(g.ctx, w, 2, 8)), 1, 2, 8);
}

// Sigmoid scores with a bias for the choice, weights normalised to sum 1.
ovra_tensor* sigmoid_bias(graph& g) {
    ovra_tensor* p = ovra_sigmoid(g.ctx, g.t(16, 8));
    ovra_tensor* r = ovra_reshape_3d(g.ctx, p, 1, 16, 8);
    ovra_tensor* sel = ovra_argsort_top_k(g.ctx, ovra_add(g.ctx, p, g.t(16)), 2);
    ovra_tensor* w = ovra_reshape_2d(g.ctx, ovra_get_rows(g.ctx, r, sel), 2, 8);
    // The weights are read twice, as the numerator and for the sum. The clamp keeps the divisor at
    // 6.1e-5 or above, so weights that are all zero do not cause a division by zero.
    ovra_tensor* norm = ovra_div(g.ctx, w, ovra_clamp(g.ctx, ovra_sum_rows(g.ctx, w), 6.1e-5f, INFINITY));
    return ovra_reshape_3d(g.ctx, norm, 1, 2, 8);
}
}  // namespace

TEST(VkFusion, OtherRoutingModes) {
    full_device d;
    {
        graph g;
        ovra_tensor* out = late_softmax(g);
        ovra_build_forward_expand(g.g, out);
        ASSERT_EQ(g.g->nodes[1]->op, OVRA_OP_ARGSORT);  // after the reshape of the logits
        const vk_fusion f = ovra_vk_detect_fusion(d, g.g, 1, [](const ovra_tensor*) { return 0u; });
        EXPECT_EQ(g.key(f, 1), "TOPK_MOE_LATE_SOFTMAX");
        // Bits count from the start of the run, not of the graph: bit 1 is graph node 2, the view
        // of the selected ids.
        EXPECT_EQ(f.write_mask, 1u << 1);
    }
    {
        graph g;
        const vk_fusion f = g.detect(d, sigmoid_bias(g));
        EXPECT_EQ(g.key(f), "TOPK_MOE_SIGMOID_NORM_BIAS");
        EXPECT_EQ(f.n, 10);
        // The order is sigmoid 0, reshape 1, biased sum 2, argsort 3, view of the ids 4, then
        // gather, reshape, sum, clamp, divide and reshape up to 10. Bit 4 is again the ids.
        EXPECT_EQ(f.write_mask, 1u << 4);
    }
    full_device moltenvk;
    moltenvk.driver_id = VK_DRIVER_ID_MOLTENVK;
    graph g;
    EXPECT_EQ(g.key(g.detect(moltenvk, sigmoid_bias(g))), "-");
}

TEST(VkFusion, StateSpaceConvolutionAndSilu) {
    full_device d;
    // 4 taps over 6 steps of 32 channels: the output is [32, 6, 1].
    auto conv = [](graph& g) { return ovra_ssm_conv(g.ctx, g.t(9, 32, 1), g.t(4, 32)); };
    struct row {
        const char* what;
        std::function<ovra_tensor*(graph&)> build;
        const char* key;
    };
    // A bias of 32 values, one for each channel, is accepted. One of 32 by 6 has a value for each
    // step as well and is refused, which leaves the convolution unfused.
    const row rows[] = {
        {"silu", [&](graph& g) { return ovra_silu(g.ctx, conv(g)); }, "SSM_CONV_SILU"},
        {"bias and silu", [&](graph& g) { return ovra_silu(g.ctx, ovra_add(g.ctx, conv(g), g.t(32))); },
         "SSM_CONV_BIAS_SILU"},
        {"bias of two rows", [&](graph& g) { return ovra_silu(g.ctx, ovra_add(g.ctx, conv(g), g.t(32, 6))); }, "-"},
        {"gelu", [&](graph& g) { return ovra_gelu(g.ctx, conv(g)); }, "-"},
    };
    for (const row& r : rows) {
        graph g;
        EXPECT_EQ(g.key(g.detect(d, r.build(g))), r.key) << r.what;
    }
}

TEST(VkFusion, SwitchedOff) {
    full_device d;
    d.disable_fusion = true;
    graph g;
    EXPECT_EQ(g.detect(d, ovra_mul(g.ctx, ovra_rms_norm(g.ctx, g.t(64, 4), 1e-6f), g.t(64))).n, 0);
    graph g2;
    EXPECT_EQ(g2.key(g2.detect(d, early_softmax(g2, 16, false, 1.0f))), "-");
}

TEST(VkFusion, OverlapCancelsTheRun) {
    full_device d;
    // norm(x) * w + b where b is computed earlier and the sum's memory
    // overlaps b: exactly (in place, allowed) or shifted by one element.
    for (int shift : {0, 4}) {
        graph g;
        ovra_tensor* b = ovra_scale(g.ctx, g.t(64, 4), 2.0f);
        ovra_tensor* a = ovra_add(g.ctx, b, ovra_mul(g.ctx, ovra_rms_norm(g.ctx, g.t(64, 4), 1e-6f), g.t(64)));
        ovra_build_forward_expand(g.g, a);
        // Place every tensor of the graph in one fake buffer, apart, then lay a over b.
        auto* buffer = (ovra_backend_buffer_t)0x10;
        uintptr_t next = OVRA_VK_BUFFER_BASE;
        for (int k = 0; k < g.g->n_nodes; k++) {
            // A tensor may turn up as a node and again as a source, so one that already has an
            // address is skipped. Otherwise it would be moved after its first placement.
            for (ovra_tensor* t : {g.g->nodes[k], g.g->nodes[k]->src[0], g.g->nodes[k]->src[1]}) {
                if (t == nullptr || t->data != nullptr) continue;
                t->buffer = buffer;
                t->data = (void*)next;
                // The gap of 256 bytes keeps neighbours apart, so the one overlap in the graph is
                // the one made on purpose below.
                next += ovra_nbytes(t) + 256;
            }
        }
        a->data = (char*)b->data + shift;
        const int at = 1;  // node 0 is b
        const vk_fusion f = ovra_vk_detect_fusion(d, g.g, at, [](const ovra_tensor*) { return 0u; });
        ASSERT_EQ(f.rms_norm_mode, RMS_NORM_MUL_ADD);
        // At shift 0 element i of the sum replaces element i of b, which has just been read. At 4
        // bytes, one float, writing element i destroys b's element i + 1 before it is read, so the
        // run has to be given up.
        EXPECT_EQ(ovra_vk_fusion_overlaps(g.g, at, f), shift != 0) << shift;
    }
}

namespace {

std::string names(const ovra_cgraph* g) {
    std::string s;
    for (int k = 0; k < g->n_nodes; k++) s += std::string(k ? " " : "") + g->nodes[k]->name;
    return s;
}

// Two independent chains a and b, joined at the end, with a view in between.
ovra_tensor* two_chains(graph& g, ovra_tensor* x, ovra_tensor* y) {
    // Expanded from the sum, the order is a1 a2 c1 c2 a3 b1 b2 v sum: the first operand's chain is
    // complete before the second begins. The reordering tests rely on this starting order.
    ovra_tensor* a1 = ovra_set_name(ovra_scale(g.ctx, x, 0.5f), "a1");
    ovra_tensor* a2 = ovra_set_name(ovra_sqr(g.ctx, a1), "a2");
    ovra_tensor* b1 = ovra_set_name(ovra_scale(g.ctx, y, 3.0f), "b1");
    ovra_tensor* b2 = ovra_set_name(ovra_silu(g.ctx, b1), "b2");
    ovra_tensor* v = ovra_set_name(ovra_reshape_2d(g.ctx, b2, 8, 8), "v");
    ovra_tensor* c1 = ovra_set_name(ovra_abs(g.ctx, a2), "c1");
    ovra_tensor* a3 = ovra_set_name(ovra_reshape_2d(g.ctx, ovra_set_name(ovra_sqrt(g.ctx, c1), "c2"), 8, 8), "a3");
    return ovra_set_name(ovra_add(g.ctx, a3, v), "sum");
}

}  // namespace

TEST(VkGraphOptimize, GroupsIndependentNodesAndKeepsResults) {
    ovra_backend_t cpu = ovra_backend_cpu_init();
    graph g;
    ovra_tensor* x = g.t(64);
    ovra_tensor* y = g.t(64);
    ovra_tensor* out = two_chains(g, x, y);
    ovra_build_forward_expand(g.g, out);
    const std::string before = names(g.g);
    // Tensors get their own memory, with views sharing their source's, instead of a plan that
    // reuses memory according to node order. Reordering therefore cannot overwrite a value still
    // needed, and the results can be compared.
    ovra_backend_buffer_t buf = ovra_backend_alloc_ctx_tensors(g.ctx, cpu);
    std::vector<float> vx(64), vy(64);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    for (auto& v : vx) v = u(rng);
    for (auto& v : vy) v = u(rng);
    ovra_backend_tensor_set(x, vx.data(), 0, 256);
    ovra_backend_tensor_set(y, vy.data(), 0, 256);
    ASSERT_EQ(ovra_backend_graph_compute_async(cpu, g.g), OVRA_EXIT_SUCCESS);
    ovra_backend_synchronize(cpu);
    std::vector<float> r1(64), r2(64);
    ovra_backend_tensor_get(out, r1.data(), 0, 256);

    int reports = 0;
    // Reorders the nodes in place. The callback receives a source and a reading node, and this
    // graph has no routing pattern, so it must not be called.
    ovra_vk_graph_optimize_nodes(g.g, [&](ovra_tensor*, ovra_tensor*) { reports++; });
    const std::string after = names(g.g);
    EXPECT_NE(after, before);
    // The chains' first nodes run side by side, and so do their second ones.
    EXPECT_EQ(after.substr(0, 8), "a1 b1 a2") << after;
    EXPECT_EQ(reports, 0);
    // Every source that is a node comes before its reader.
    for (int k = 0; k < g.g->n_nodes; k++) {
        for (int s = 0; s < OVRA_MAX_SRC; s++) {
            const ovra_tensor* src = g.g->nodes[k]->src[s];
            // Looks for the source among the later nodes; finding it there means it would be
            // computed after its reader. The test on src ends the loop at once for empty source
            // slots.
            for (int q = k + 1; q < g.g->n_nodes && src; q++) EXPECT_NE(g.g->nodes[q], src) << after;
        }
    }
    ASSERT_EQ(ovra_backend_graph_compute_async(cpu, g.g), OVRA_EXIT_SUCCESS);
    ovra_backend_synchronize(cpu);
    ovra_backend_tensor_get(out, r2.data(), 0, 256);
    // The same operations ran on the same inputs, so the 64 floats must agree bit for bit; no
    // tolerance is needed.
    EXPECT_EQ(memcmp(r1.data(), r2.data(), 256), 0);
    ovra_backend_buffer_free(buf);
    ovra_backend_free(cpu);
}

TEST(VkGraphOptimize, ChainKeepsItsOrder) {
    graph g;
    ovra_tensor* x = g.t(64);
    // Twelve nodes, where each reads the one before it, leave a single valid order. The pass must
    // return that order, and must accept a null callback.
    for (int k = 0; k < 6; k++) x = ovra_silu(g.ctx, ovra_scale(g.ctx, x, 0.5f));
    ovra_build_forward_expand(g.g, x);
    std::vector<ovra_tensor*> before(g.g->nodes, g.g->nodes + g.g->n_nodes);
    ovra_vk_graph_optimize_nodes(g.g, nullptr);
    EXPECT_EQ(std::vector<ovra_tensor*>(g.g->nodes, g.g->nodes + g.g->n_nodes), before);
}

TEST(VkGraphOptimize, RoutingPatternReportsItsOutsideSources) {
    graph g;
    ovra_tensor* w = ovra_scale(g.ctx, early_softmax(g, 16, false, 1.0f), 2.0f);
    ovra_build_forward_expand(g.g, w);
    std::vector<std::pair<ovra_tensor*, ovra_tensor*>> deps;
    ovra_vk_graph_optimize_nodes(g.g, [&](ovra_tensor* s, ovra_tensor* n) { deps.push_back({s, n}); });
    // The logits are the only source from outside; the scale after the run is the report node.
    ASSERT_EQ(deps.size(), 1u);
    // Node 0 is the softmax, and its first source is the logits tensor, which no node computes.
    EXPECT_EQ(deps[0].first, g.g->nodes[0]->src[0]);
    EXPECT_EQ(deps[0].second, w);
}

VK_CHILD_CASE(optimize_slot) {
    ovra_backend_reg_t reg = ovra_backend_vk_reg();
    // Exit code 1 means there is no backend or no device. The parent asserts 0, so its test needs
    // a Vulkan device.
    if (reg == nullptr || ovra_backend_reg_dev_count(reg) == 0) return 1;
    ovra_backend_t vk = ovra_backend_dev_init(ovra_backend_reg_dev_get(reg, 0), nullptr);
    graph g;
    ovra_build_forward_expand(g.g, two_chains(g, g.t(64), g.t(64)));
    // Goes through the backend's own interface instead of calling the node pass directly, because
    // the switch under test belongs to that path.
    vk->iface.graph_optimize(vk, g.g, nullptr);
    printf("order=%s\n", names(g.g).substr(0, 8).c_str());
    ovra_backend_free(vk);
    return 0;
}

VK_CHILD_MAIN();

TEST(VkGraphOptimize, SwitchLeavesTheGraphAlone) {
    vk_test::child_result r = vk_test::run_child("optimize_slot");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("order=a1 b1 a2"), std::string::npos) << r.out;
    // The child runs in a process of its own, so the variable applies to this run and leaves the
    // parent's environment alone. With the switch set the order stays as built, a1 a2 c1; without
    // it, b1 moves up beside a1.
    r = vk_test::run_child("optimize_slot", {{"OVRA_VK_DISABLE_GRAPH_OPTIMIZE", "1"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("order=a1 a2 c1"), std::string::npos) << r.out;
}
