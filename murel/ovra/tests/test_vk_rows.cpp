// Soft-max and RoPE on the Vulkan backend (lavapipe, validation layer), each
// case against the CPU backend, and the pure rules of their dispatch.
#include "ovra-vulkan/vk-ops.h"
#include "vk_parity.h"

#include "../src/ovra-impl.h"

using namespace vk_parity;

namespace {

const ovra_type F32 = OVRA_TYPE_F32, F16 = OVRA_TYPE_F16, I32 = OVRA_TYPE_I32;

// Positions 0..199 in random order.
void fill_positions(ovra_tensor* t, std::mt19937& rng) {
    std::vector<int32_t> v(ovra_nelements(t));
    // Each position is drawn independently, so values can repeat and need not rise along the
    // tensor.
    for (auto& x : v) x = (int32_t)(rng() % 200);
    ovra_backend_tensor_set(t, v.data(), 0, v.size() * 4);
}

// Frequency factors in [1, 4].
void fill_factors(ovra_tensor* t, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(1.0f, 4.0f);
    std::vector<float> v(ovra_nelements(t));
    for (auto& x : v) x = u(rng);
    ovra_backend_tensor_set(t, v.data(), 0, v.size() * 4);
}

// A mask with a few -inf entries, in either float type.
void fill_mask(ovra_tensor* t, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const int64_t n = ovra_nelements(t);
    std::vector<float> v(n);
    // About one entry in seven is masked, so rows of a thousand columns or more keep plenty of
    // open entries.
    for (auto& x : v) x = rng() % 7 == 0 ? -INFINITY : u(rng);
    if (t->type == OVRA_TYPE_F32) {
        ovra_backend_tensor_set(t, v.data(), 0, n * 4);
    } else {
        // Half floats are converted on the host and uploaded at two bytes each, so the byte count
        // differs from the F32 branch.
        std::vector<uint16_t> h(n);
        for (int64_t i = 0; i < n; i++) h[i] = ovra_fp32_to_fp16(v[i]);
        ovra_backend_tensor_set(t, h.data(), 0, n * 2);
    }
}

// Mask rows that are -inf but for one entry, in either float type.
void fill_mask_one_open(ovra_tensor* t, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // Counts rows over all the higher dimensions: a mask of 1024 x 5 x 12 has 60 rows, and each
    // gets its own open column.
    const int64_t cols = t->ne[0], rows = ovra_nelements(t) / cols;
    std::vector<float> v((size_t)(cols * rows), -INFINITY);
    // One open entry a row catches a maximum taken before masking. If the open score is -200 and a
    // masked one is 200, subtracting 200 leaves exp(-400), which is 0 in float; the sum would be
    // zero too and the division undefined.
    for (int64_t r = 0; r < rows; r++) v[(size_t)(r * cols + (int64_t)(rng() % (uint32_t)cols))] = u(rng);
    if (t->type == OVRA_TYPE_F32) {
        ovra_backend_tensor_set(t, v.data(), 0, v.size() * 4);
    } else {
        std::vector<uint16_t> h(v.size());
        for (size_t i = 0; i < v.size(); i++) h[i] = ovra_fp32_to_fp16(v[i]);
        ovra_backend_tensor_set(t, h.data(), 0, h.size() * 2);
    }
}

// Scores in [lo, hi], where exp overflows or underflows float without the row's maximum.
filler scores_in(float lo, float hi) {
    // The bounds are captured by value because the filler is called after this function has
    // returned. Float exp overflows a little above 88, so a score of 300 works only once the row's
    // maximum is subtracted, which makes the largest exponent 0.
    return [lo, hi](ovra_tensor* t, std::mt19937& rng) {
        std::uniform_real_distribution<float> u(lo, hi);
        std::vector<float> v((size_t)ovra_nelements(t));
        for (auto& x : v) x = u(rng);
        ovra_backend_tensor_set(t, v.data(), 0, v.size() * 4);
    };
}

std::vector<parity_case> soft_max_cases() {
    std::vector<parity_case> cases;
    // The widths sit on both sides of two limits: above 1024 columns the 512-wide pipeline takes
    // over, and above 16384 the work is split into three passes.
    for (int64_t cols : {1024, 1025, 16384, 16385}) {
        const bool large = cols > 16384;
        const std::string wide = cols > 1024 ? "_wg512" : "";
        // `scale` and `max_bias` go straight to ovra_soft_max_ext; a `max_bias` above zero
        // switches on the per-head slope added to the mask. `one_open` matters only when `mask` is
        // not 0.
        struct variant {
            const char* name;
            int mask;  // 0 none, 1 f32, 2 f16
            bool sinks;
            float scale, max_bias;
            float lo, hi;   // scores drawn from [lo, hi]
            bool one_open;  // mask rows -inf but for one entry
        };
        const variant variants[] = {
            {"plain", 0, false, 1.0f, 0.0f, -1.0f, 1.0f, false},
            {"f32_mask_alibi_sinks", 1, true, 0.5f, 8.0f, -1.0f, 1.0f, false},
            {"f16_mask_broadcast", 2, false, 2.0f, 0.0f, -1.0f, 1.0f, false},
            {"wide_scores", 0, false, 1.0f, 0.0f, -300.0f, 300.0f, false},
            {"large_positive_f32_mask_sinks", 1, true, 1.0f, 0.0f, 100.0f, 140.0f, false},
            {"large_negative_f16_mask_alibi", 2, false, 1.0f, 8.0f, -340.0f, -300.0f, false},
            {"one_open_f32_mask_sinks", 1, true, 1.0f, 0.0f, -200.0f, 200.0f, true},
            {"one_open_f16_mask", 2, false, 2.0f, 0.0f, 100.0f, 200.0f, true},
        };
        for (const variant& v : variants) {
            std::vector<std::string> pipes;
            // The suffix names the score type and, for a half-float mask, the mask type. A case
            // without a mask expects the same `_f32` pipeline as one with an F32 mask.
            const std::string mask_suffix = v.mask == 2 ? "_f32_f16" : "_f32";
            if (large) {
                // The multi-pass names have no width suffix. For 16385 columns and an F16 mask
                // they are soft_max_large1_f32_f16 to soft_max_large3_f32_f16.
                for (int k = 1; k <= 3; k++) pipes.push_back("soft_max_large" + std::to_string(k) + mask_suffix);
            } else {
                pipes.push_back("soft_max" + mask_suffix + wide);
            }
            // The builder captures by value because it runs after this loop has ended and `v` is
            // gone.
            cases.push_back({"soft_max_" + std::to_string(cols) + "_" + v.name,
                             [=](graph_run& g) {
                                 // Three rows of twelve heads; the mask has spare rows
                                 // and, in f16, one head broadcast over all.
                                 ovra_tensor* x = g.in(F32, cols, 3, 12, 1, scores_in(v.lo, v.hi));
                                 ovra_tensor* m = nullptr;
                                 if (v.mask != 0) {
                                     // The mask has five rows against the scores' three, so a
                                     // kernel that stepped between heads by the score row count
                                     // would read the wrong mask rows.
                                     m = g.in(v.mask == 1 ? F32 : F16, cols, 5, v.mask == 1 ? 12 : 1, 1,
                                              v.one_open ? fill_mask_one_open : fill_mask);
                                 }
                                 ovra_tensor* y = ovra_soft_max_ext(g.ctx, x, m, v.scale, v.max_bias);
                                 // One sink value per head, attached to the existing node and not
                                 // returned as a new one, so this has to happen before the graph
                                 // is expanded.
                                 if (v.sinks) ovra_soft_max_add_sinks(y, g.in(F32, 12));
                                 g.out = y;
                             },
                             1e-6, pipes});
        }
    }
    // The gradient, built as the backward pass would.
    cases.push_back({"soft_max_back",
                     [](graph_run& g) {
                         // Both inputs are plain random tensors; `y` need not be a real soft-max
                         // result, since the test only asks that both backends compute the same
                         // thing from it.
                         ovra_tensor* dy = g.in(F32, 37, 5);
                         ovra_tensor* y = g.in(F32, 37, 5);
                         ovra_tensor* dx = ovra_new_tensor_2d(g.ctx, F32, 37, 5);
                         // The node is assembled by hand, so the operation, both sources and the
                         // parameters must all be set here. A scale other than 1 makes a kernel
                         // that ignores it fail.
                         dx->op = OVRA_OP_SOFT_MAX_BACK;
                         dx->src[0] = dy;
                         dx->src[1] = y;
                         const float params[2] = {0.75f, 0.0f};
                         ovra_set_op_params(dx, params, sizeof(params));
                         g.out = dx;
                     },
                     1e-6, {"soft_max_back_f32"}});
    return cases;
}

// A retyped copy of a RoPE node writing F16: the Vulkan side's rotation
// stores straight into F16; the CPU reference rotates in F32 and converts.
ovra_tensor* to_f16(graph_run& g, ovra_tensor* r) {
    // The CPU graph gets an extra copy node that converts, so its output is a different tensor
    // from `r`.
    if (g.on_cpu) return ovra_cpy(g.ctx, r, ovra_new_tensor(g.ctx, F16, 4, r->ne));
    r->type = F16;
    // Halving the element size makes every stride stale, so all four are rebuilt as contiguous: 64
    // x 4 x 5 gives 2, 128, 512 and 2560 bytes. This must happen while the graph is being built,
    // before memory is assigned.
    r->nb[0] = 2;
    for (int i = 1; i < 4; i++) r->nb[i] = r->nb[i - 1] * r->ne[i - 1];
    return r;
}

std::vector<parity_case> rope_cases() {
    std::vector<parity_case> cases;
    // `kind` is the part of the pipeline name a mode expects; multi and imrope share one pipeline
    // and are told apart by a push constant. Where sections are used they add up to half of
    // `n_dims`: 8 + 12 + 12 = 32 for 64. The normal row rotates 48 of the 64 columns, so the
    // untouched ones are compared as well.
    struct mode_row {
        const char* name;
        int mode;
        int n_dims;
        std::array<int, 4> sections;
        const char* kind;
    };
    const mode_row modes[] = {
        {"normal", OVRA_ROPE_TYPE_NORMAL, 48, {0, 0, 0, 0}, "norm"},
        {"neox", OVRA_ROPE_TYPE_NEOX, 64, {0, 0, 0, 0}, "neox"},
        {"multi", OVRA_ROPE_TYPE_MROPE, 64, {8, 12, 12, 0}, "multi"},
        {"imrope", OVRA_ROPE_TYPE_IMROPE, 64, {11, 11, 10, 0}, "multi"},
        {"vision", OVRA_ROPE_TYPE_VISION, 32, {10, 6, 0, 0}, "vision"},
    };
    // `to_half` asks for an F16 result from an F32 source. The bound is ten times looser wherever
    // half floats take part, because they carry only about 11 significant bits.
    struct type_row {
        ovra_type src;
        bool to_half;
        const char* suffix;
        double bound;
    };
    const type_row types[] = {{F32, false, "_f32", 1e-6}, {F16, false, "_f16", 1e-5}, {F32, true, "_f32_f16", 1e-5}};
    for (const mode_row& m : modes) {
        for (const type_row& t : types) {
            // No pipeline exists for this combination, which VisionIntoF16HasNoPipeline checks
            // separately.
            if (t.to_half && m.mode == OVRA_ROPE_TYPE_VISION) continue;
            // Tests a bit instead of comparing the mode, so that modes which merely include it
            // also take sections and four positions per token.
            const bool multi = (m.mode & OVRA_ROPE_TYPE_MROPE) != 0;
            // 0 plain; 1 frequency factors and extended context; 2 the inverse rotation.
            for (int variant = 0; variant < (multi ? 2 : 3); variant++) {
                const std::string name = std::string("rope_") + m.name + t.suffix +
                                         (variant == 0 ? "" : variant == 1 ? "_factors_yarn" : "_back");
                cases.push_back({name,
                                 [=](graph_run& g) {
                                     ovra_tensor* x = g.in(t.src, 64, 4, 5);
                                     // Five tokens need five positions, or 4 * 5 = 20 when each
                                     // token has four position components.
                                     ovra_tensor* pos = g.in(I32, multi ? 20 : 5, 1, 1, 1, fill_positions);
                                     // 32 factors give one for each pair of the 64 columns, enough
                                     // for every mode in the table.
                                     ovra_tensor* ff = variant == 1 ? g.in(F32, 32, 1, 1, 1, fill_factors) : nullptr;
                                     // The extension factor and the frequency scale change
                                     // together with the factors, so a single variant covers all
                                     // three; the others keep the neutral 0 and 1.
                                     const float ext = variant == 1 ? 1.0f : 0.0f;
                                     const float scale = variant == 1 ? 0.25f : 1.0f;
                                     int sections[4] = {m.sections[0], m.sections[1], m.sections[2], m.sections[3]};
                                     ovra_tensor* r;
                                     if (variant == 2) {
                                         r = ovra_rope_ext_back(g.ctx, x, pos, nullptr, m.n_dims, m.mode, 4096, 10000.0f,
                                                                1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
                                     } else if (multi) {
                                         r = ovra_rope_multi(g.ctx, x, pos, ff, m.n_dims, sections, m.mode, 4096,
                                                             10000.0f, scale, ext, 1.0f, 32.0f, 1.0f);
                                     } else {
                                         r = ovra_rope_ext(g.ctx, x, pos, ff, m.n_dims, m.mode, 4096, 10000.0f, scale,
                                                           ext, 1.0f, 32.0f, 1.0f);
                                     }
                                     g.out = t.to_half ? to_f16(g, r) : r;
                                 },
                                 t.bound, {std::string("rope_") + m.kind + t.suffix}});
            }
        }
    }
    // Rotated columns starting past the first, and a permuted (non-contiguous) source.
    cases.push_back({"rope_neox_offset_permuted",
                     [](graph_run& g) {
                         // The permute swaps the middle dimensions, turning 40 x 5 x 3 into 40 x 3
                         // x 5, so the five positions match the third dimension. Rows are then 800
                         // bytes apart instead of 160, which breaks a kernel that assumes packed
                         // rows.
                         ovra_tensor* x = ovra_permute(g.ctx, g.in(F32, 40, 5, 3), 0, 2, 1, 3);
                         ovra_tensor* pos = g.in(I32, 5, 1, 1, 1, fill_positions);
                         ovra_tensor* r = ovra_rope_ext(g.ctx, x, pos, nullptr, 16, OVRA_ROPE_TYPE_NEOX, 4096, 10000.0f,
                                                        1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
                         // With 16 rotated dimensions and an offset of 8, columns 8 to 23 are
                         // rotated; the other 24 are compared too.
                         g.out = ovra_rope_set_n_offs(r, 8);
                     },
                     1e-6, {"rope_neox_f32"}});
    return cases;
}

}  // namespace

// Runs 33 cases: four widths by eight variants, plus the gradient.
TEST(VkSoftMax, MatchesTheCpu) { expect_parity(soft_max_cases()); }

// Runs 35 cases: 18 for normal and neox, 12 for multi and imrope, 4 for vision, and the permuted
// one.
TEST(VkRope, MatchesTheCpu) { expect_parity(rope_cases()); }

TEST(VkSoftMax, RecordAndPasses) {
    // Twelve heads: n_head_log2 8; with max_bias 8, m0 = 2^-1 and m1 = 2^-0.5.
    ovra_context* ctx = ovra_init({16 * ovra_tensor_overhead(), nullptr, true});
    ovra_tensor* x = ovra_new_tensor_4d(ctx, F32, 16385, 2, 12, 1);
    ovra_tensor* m = ovra_new_tensor_4d(ctx, F16, 16385, 4, 1, 1);
    ovra_tensor* y = ovra_soft_max_ext(ctx, x, m, 1.0f, 8.0f);
    const vk_op_soft_max_push_constants p = ovra_vk_soft_max_push_constants(x, m, nullptr, y);
    // Despite its name the field holds a head count, the largest power of two not above 12. The
    // slopes follow from it: 2^-(8/8) = 0.5 and 2^-(4/8), about 0.707.
    EXPECT_EQ(p.n_head_log2, 8u);
    EXPECT_FLOAT_EQ(p.m0, 0.5f);
    EXPECT_FLOAT_EQ(p.m1, std::sqrt(0.5f));
    // The rows per head come from the scores, 2, and not from the mask's 4; over twelve heads that
    // makes 24. The mask stride is counted in elements, so 32770 bytes of F16 become 16385.
    EXPECT_EQ(p.nrows_y, 2u);
    EXPECT_EQ(p.nrows_x, 24u);
    EXPECT_EQ(p.nb11, 16385u);
    ovra_free(ctx);
    // 16385 columns take 33 chunks; rows past the y limit continue in z
    // instead of failing the workgroup-count check.
    struct row {
        uint32_t parts, rows, max_y;
        std::array<uint32_t, 3> want;
    } rows[] = {
        {33, 24, 65535, {33, 24, 1}},
        {33, 65535, 65535, {33, 65535, 1}},
        {33, 65536, 65535, {33, 512, 128}},
        {2, 100000, 65535, {2, 512, 196}},
    };
    for (const row& r : rows) EXPECT_EQ(ovra_vk_soft_max_large_elements(r.parts, r.rows, r.max_y), r.want);
}

TEST(VkRope, RecordAndDispatch) {
    ovra_context* ctx = ovra_init({16 * ovra_tensor_overhead(), nullptr, true});
    ovra_tensor* x = ovra_new_tensor_3d(ctx, F32, 64, 4, 5);
    ovra_tensor* pos = ovra_new_tensor_1d(ctx, I32, 20);
    ovra_tensor* pos1 = ovra_new_tensor_1d(ctx, I32, 5);
    const int sections[4] = {1, 2, 3, 4};
    // `sections` is what the record should contain: the given values for the section-based modes
    // and zeros for the normal one, which never receives any.
    struct row {
        int mode;
        bool imrope;
        std::array<int, 4> sections;
    } rows[] = {
        {OVRA_ROPE_TYPE_IMROPE, true, {1, 2, 3, 4}},
        {OVRA_ROPE_TYPE_MROPE, false, {1, 2, 3, 4}},
        {OVRA_ROPE_TYPE_NORMAL, false, {0, 0, 0, 0}},
    };
    for (const row& r : rows) {
        ovra_tensor* n = r.mode == OVRA_ROPE_TYPE_NORMAL
                             ? ovra_rope_ext(ctx, x, pos1, nullptr, 64, r.mode, 4096, 10000.0f, 1.0f, 0.0f, 1.0f,
                                             32.0f, 1.0f)
                             : ovra_rope_multi(ctx, x, pos, nullptr, 64, sections, r.mode, 4096, 10000.0f, 1.0f, 0.0f,
                                               1.0f, 32.0f, 1.0f);
        const vk_op_rope_push_constants p = ovra_vk_rope_push_constants(n, x, false, false, 0);
        EXPECT_EQ(p.is_imrope != 0, r.imrope);
        // The extra parentheses keep the commas inside the braces from being read as separate
        // macro arguments.
        EXPECT_EQ((std::array<int, 4>{p.sections[0], p.sections[1], p.sections[2], p.sections[3]}), r.sections);
        // Four rows for each of five positions make 20. The stride to the next position is in
        // elements: 64 * 4 = 256, or 1024 bytes of F32.
        EXPECT_EQ(p.nrows, 20u);
        EXPECT_EQ(p.nb02, 256u);
    }
    ovra_free(ctx);
    EXPECT_EQ(ovra_vk_rope_elements(20, 64, 65535), (std::array<uint32_t, 3>{20, 64, 1}));
    // Past the limit the rows are split into groups of 32768 along x, and z counts the groups:
    // 70000 / 32768 rounds up to 3. The middle value is the column count.
    EXPECT_EQ(ovra_vk_rope_elements(70000, 64, 65535), (std::array<uint32_t, 3>{32768, 64, 3}));
}

TEST(VkRope, VisionIntoF16HasNoPipeline) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    const vk_device_struct& d = *vk.ctx->device;
    ovra_context* ctx = ovra_init({16 * ovra_tensor_overhead(), nullptr, true});
    ovra_tensor* x = ovra_new_tensor_3d(ctx, F32, 64, 4, 5);
    ovra_tensor* pos = ovra_new_tensor_1d(ctx, I32, 20);
    const int sections[4] = {16, 16, 0, 0};
    ovra_tensor* v = ovra_rope_multi(ctx, x, pos, nullptr, 32, sections, OVRA_ROPE_TYPE_VISION, 4096, 10000.0f, 1.0f,
                                     0.0f, 1.0f, 32.0f, 1.0f);
    // Shows that the node is supported while it writes F32, so the refusal below can come only
    // from the changed type.
    EXPECT_TRUE(ovra_vk_device_supports_op(d, v));
    v->type = F16;
    EXPECT_EQ(ovra_vk_rows_get_pipeline(d, x, pos, v, OVRA_OP_ROPE), nullptr);
    // Support has to follow the pipeline lookup; claiming the operation with a null pipeline would
    // leave nothing to dispatch.
    EXPECT_FALSE(ovra_vk_device_supports_op(d, v));
    // 1024 columns take the subgroup-wide soft-max, 1025 the 512-wide one.
    ovra_tensor* a = ovra_new_tensor_2d(ctx, F32, 1024, 2);
    ovra_tensor* b = ovra_new_tensor_2d(ctx, F32, 1025, 2);
    // The lookup only inspects the tensors, so one unallocated tensor can stand for both source
    // and destination; the null is the absent mask.
    EXPECT_EQ(ovra_vk_rows_get_pipeline(d, a, nullptr, a, OVRA_OP_SOFT_MAX), d.pipeline_soft_max_f32);
    EXPECT_EQ(ovra_vk_rows_get_pipeline(d, b, nullptr, b, OVRA_OP_SOFT_MAX), d.pipeline_soft_max_f32_wg512);
    ovra_free(ctx);
}
