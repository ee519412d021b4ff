// Fused element-wise runs (Snake, unary times multiply, RoPE into set rows),
// sleep and upscale on the Vulkan backend (lavapipe, validation layer) against
// the CPU backend, and their records.
#include "ovra-vulkan/vk-ops.h"
#include "vk_parity.h"

#include "../src/ovra-impl.h"

using namespace vk_parity;

namespace {

const ovra_type F32 = OVRA_TYPE_F32, F16 = OVRA_TYPE_F16, BF16 = OVRA_TYPE_BF16;

// Bounds widen as the stored type loses mantissa bits: F16 keeps 10 and BF16 only 7, against 23
// for F32. A type other than F32 or F16 falls through to the BF16 bound.
double bound_of(ovra_type t) { return t == F32 ? 1e-6 : t == F16 ? 1e-5 : 1e-4; }

std::string suffix(ovra_type t) { return std::string("_") + ovra_type_name(t); }

// The closure holds its own copy of the ids, because it is called after the caller's temporary
// vector is gone. It writes 8 bytes per id, so the tensor must be I64 with at least that many
// elements.
filler ids_filler(std::vector<int64_t> ids) {
    return [ids](ovra_tensor* t, std::mt19937&) { ovra_backend_tensor_set(t, ids.data(), 0, ids.size() * 8); };
}

// Positions lie in 0..999, below the 4096 passed to ovra_rope_ext as context length, and may
// repeat. The 4 is the size of an int32_t, so the tensor must be I32.
void fill_positions(ovra_tensor* t, std::mt19937& rng) {
    std::vector<int32_t> v(ovra_nelements(t));
    for (auto& x : v) x = (int32_t)(rng() % 1000);
    ovra_backend_tensor_set(t, v.data(), 0, v.size() * 4);
}

// No graph builder makes this node: made as the CPU reads it.
ovra_tensor* sleep_node(ovra_context* ctx, int us) {
    ovra_tensor* r = ovra_new_tensor_1d(ctx, F32, 1);
    r->op = OVRA_OP_SLEEP;
    // Parameter slot 0 carries the duration in microseconds; the node has no source tensors.
    ovra_set_op_params_i32(r, 0, us);
    return r;
}

}  // namespace

TEST(VkFused, MatchesTheCpu) {
    std::vector<parity_case> cases;
    for (ovra_type t : {F32, F16, BF16}) {
        // The builder captures by value, since it runs only after the loop variables have gone out
        // of scope.
        cases.push_back({"snake" + suffix(t),
                         [=](graph_run& g) {
                             ovra_tensor* x = g.in(t, 300, 6);
                             ovra_tensor* a = g.in(F32, 1, 6);
                             ovra_tensor* b = g.in(F32, 1, 6);
                             // The graph computes x + b * sin(a * x)^2. a and b hold one value per
                             // row of x and are broadcast over its 300 columns.
                             ovra_tensor* s = ovra_sqr(g.ctx, ovra_sin(g.ctx, ovra_mul(g.ctx, x, a)));
                             g.out = ovra_add(g.ctx, x, ovra_mul(g.ctx, s, b));
                         },
                         bound_of(t), {"snake" + suffix(t)}});
    }
    const struct {
        ovra_unary_op op;
        const char* stem;
    } kinds[] = {{OVRA_UNARY_OP_SIGMOID, "sigmoid_mul"},
                 {OVRA_UNARY_OP_GELU, "gelu_mul"},
                 {OVRA_UNARY_OP_SILU, "silu_mul"},
                 {OVRA_UNARY_OP_SOFTPLUS, "softplus_mul"}};
    for (const auto& k : kinds) {
        for (ovra_type t : {F32, F16, BF16}) {
            // Same shapes; the other operand repeated; the activation on the repeated operand.
            for (int form = 0; form < 3; form++) {
                // The expected name follows the form: form 0 ends in "_norepeat", form 1 is the
                // plain stem and type, and form 2 puts "_b" before the type.
                const std::string pipeline = std::string(k.stem) + (form == 2 ? "_b" : "") + suffix(t) +
                                             (form == 0 ? "_norepeat" : "");
                cases.push_back({pipeline + "_" + std::to_string(form),
                                 [=](graph_run& g) {
                                     ovra_tensor* x = g.in(t, 40, 6, 3);
                                     if (form == 0) {
                                         g.out = ovra_mul(g.ctx, ovra_unary(g.ctx, x, k.op), g.in(t, 40, 6, 3));
                                     } else if (form == 1) {
                                         // Dimension 1 is 1 against 6, so the plain operand is
                                         // repeated six times there.
                                         g.out = ovra_mul(g.ctx, ovra_unary(g.ctx, x, k.op), g.in(t, 40, 1, 3));
                                     } else {
                                         // The repeated operand has to be the second argument of
                                         // the multiply, so here the activation moves to that
                                         // side. It is computed on 40x6x1 values and repeated
                                         // three times along dimension 2.
                                         g.out = ovra_mul(g.ctx, x, ovra_unary(g.ctx, g.in(t, 40, 6, 1), k.op));
                                     }
                                 },
                                 bound_of(t), {pipeline}, nullptr, {"mul_", "gelu_f", "gelu_b", "sigmoid_f", "sigmoid_b", "silu_f", "silu_b", "softplus_f", "softplus_b"}});
            }
        }
    }
    // RoPE of 5 tokens x 4 heads written straight into rows of a cache.
    const struct {
        int mode;
        const char* kind;
    } modes[] = {{0, "norm"}, {OVRA_ROPE_TYPE_NEOX, "neox"}};
    for (const auto& m : modes) {
        for (ovra_type cache : {F32, F16}) {
            // Only the destination type varies; the rotated input stays F32, hence "_f32_f16" for
            // an F16 cache.
            const std::string pipeline = std::string("rope_") + m.kind + (cache == F16 ? "_f32_f16" : "_f32");
            cases.push_back({pipeline + "_set_rows",
                             [=](graph_run& g) {
                                 ovra_tensor* x = g.in(F32, 32, 4, 5);
                                 ovra_tensor* pos = g.in(OVRA_TYPE_I32, 5, 1, 1, 1, fill_positions);
                                 ovra_tensor* r = ovra_rope_ext(g.ctx, x, pos, nullptr, 32, m.mode, 4096, 10000.0f,
                                                                1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
                                 // Flattens the heads so that each token is one row: 32 * 4 = 128
                                 // floats, with a stride of 128 * 4 = 512 bytes. The 5 rows must
                                 // match the 5 ids below.
                                 ovra_tensor* v = ovra_view_2d(g.ctx, r, 128, 5, 128 * 4, 0);
                                 ovra_tensor* kv = g.in(cache, 128, 9);
                                 // The ids are out of order and include the first and last of the
                                 // 9 rows; rows 1, 3, 4 and 6 are not written. They are distinct,
                                 // so the result does not depend on write order.
                                 ovra_tensor* ids = g.in(OVRA_TYPE_I64, 5, 1, 1, 1, ids_filler({7, 2, 8, 0, 5}));
                                 g.out = ovra_set_rows(g.ctx, kv, v, ids);
                             },
                             bound_of(cache), {pipeline}, nullptr,
                             {"set_rows_"}});
        }
    }
    const uint32_t upscale_modes[] = {OVRA_SCALE_MODE_NEAREST, OVRA_SCALE_MODE_BILINEAR, OVRA_SCALE_MODE_BICUBIC,
                                      OVRA_SCALE_MODE_BILINEAR | OVRA_SCALE_FLAG_ANTIALIAS,
                                      OVRA_SCALE_MODE_BILINEAR | OVRA_SCALE_FLAG_ALIGN_CORNERS,
                                      OVRA_SCALE_MODE_BICUBIC | OVRA_SCALE_FLAG_ALIGN_CORNERS};
    for (uint32_t mode : upscale_modes) {
        for (bool down : {false, true}) {
            // A mode value of 0 must match exactly, while the others get 1e-6.
            cases.push_back({"upscale_" + std::to_string(mode) + (down ? "_down" : "_up"),
                             [=](graph_run& g) {
                                 // 7x5 becomes 13x9 or 5x3, so without aligned corners neither
                                 // ratio is a whole number. The outer dimensions 3 and 2 stay
                                 // unchanged.
                                 g.out = ovra_interpolate(g.ctx, g.in(F32, 7, 5, 3, 2), down ? 5 : 13, down ? 3 : 9, 3,
                                                          2, mode);
                             },
                             mode == 0 ? 0 : 1e-6, {"upscale_f32"}});
        }
    }
    cases.push_back({"sleep_1ms",
                     [](graph_run& g) {
                         // Nothing consumes the sleep node, so it would not be reached from the
                         // output and has to be added to the graph explicitly. 1000 microseconds
                         // make the 1 ms of the case name.
                         ovra_build_forward_expand(g.graph, sleep_node(g.ctx, 1000));
                         g.out = ovra_scale(g.ctx, g.in(F32, 100), 3.0f);
                     },
                     0, {"sleep"}});
    expect_parity(cases);
}

TEST(VkFused, Records) {
    // 5 s on a 1 ns clock does not fit 32 bits: saturated.
    EXPECT_EQ(ovra_vk_sleep_ticks(5000000, 1.0f), 4294967295u);
    EXPECT_EQ(ovra_vk_sleep_ticks(1000, 1.0f), 1000000u);
    // 1000 us are 1000000 ns, and at 2.5 ns per tick that gives 400000 ticks.
    EXPECT_EQ(ovra_vk_sleep_ticks(1000, 2.5f), 400000u);
    // A period of zero counts as 1 ns per tick instead of dividing by zero.
    EXPECT_EQ(ovra_vk_sleep_ticks(1000, 0.0f), 1000000u);

    // Room for eight tensor headers and no data: the checks below read only shapes and parameters.
    ovra_context* ctx = ovra_init({8 * ovra_tensor_overhead(), nullptr, true});
    ovra_tensor* src = ovra_new_tensor_2d(ctx, F32, 4, 4);
    for (uint32_t mode : {1u, 1u | OVRA_SCALE_FLAG_ALIGN_CORNERS}) {
        const vk_op_upscale_push_constants p =
            ovra_vk_upscale_push_constants(src, ovra_interpolate(ctx, src, 8, 8, 1, 1, mode));
        const bool corners = mode & OVRA_SCALE_FLAG_ALIGN_CORNERS;
        // Plain scaling is 8 / 4 = 2. Aligned corners compare the gaps between samples instead, (8
        // - 1) / (4 - 1) = 7/3.
        EXPECT_FLOAT_EQ(p.scale0, corners ? 7.0f / 3.0f : 2.0f);
        EXPECT_FLOAT_EQ(p.scale1, corners ? 7.0f / 3.0f : 2.0f);
        // Dimension 2 has size 1 on both sides, where the aligned formula would give 0 / 0; the
        // scale stays 1 in both modes.
        EXPECT_FLOAT_EQ(p.scale2, 1.0f);
        EXPECT_FLOAT_EQ(p.sample_offset, corners ? 0.0f : 0.5f);
        // The count is that of the 8x8 result, not of the 16 source elements.
        EXPECT_EQ(p.ne, 64u);
    }
    ovra_free(ctx);
}
