// Ranges, fills and concatenation on the Vulkan backend (lavapipe, validation
// layer) against the CPU backend, and their dispatch sizes.
#include "ovra-vulkan/vk-ops.h"
#include "vk_parity.h"

using namespace vk_parity;

namespace {

const ovra_type F32 = OVRA_TYPE_F32, F16 = OVRA_TYPE_F16, I32 = OVRA_TYPE_I32, Q8_0 = OVRA_TYPE_Q8_0;

// Concatenation only moves bits, so the pipeline follows the unit size and not the type: F32 and
// I32 share the 32-bit one. A Q8_0 block is 34 bytes, which is 17 16-bit units but no whole number
// of 32-bit ones.
const char* concat_pipeline(ovra_type t) {
    return t == F16 ? "concat_i16" : t == Q8_0 ? "concat_i16" : "concat_i32";
}

}  // namespace

TEST(VkGenerate, MatchesTheCpu) {
    std::vector<parity_case> cases;
    // The range from -3 to 1500 has 1503 values at step 1 and 4063 at step 0.37, where the last
    // step is cut short by the end (1503 / 0.37 = 4062.2, rounded up).
    for (float step : {1.0f, 0.37f}) {
        cases.push_back({"arange_" + std::to_string(step),
                         [=](graph_run& g) { g.out = ovra_arange(g.ctx, -3.0f, 1500.0f, step); }, 1e-6,
                         {"arange_f32"}});
    }
    // Filling a view that starts 3 elements into its tensor: the whole tensor
    // is read back, so writes outside the view show.
    for (ovra_type t : {F32, F16}) {
        cases.push_back({std::string("fill_view_") + ovra_type_name(t),
                         [=](graph_run& g) {
                             ovra_tensor* base = g.in(t, 1200);
                             // The offset is 6 bytes for F16 and 12 for F32. Elements 3 to 1002
                             // are filled, and the 3 before and 197 after must keep their input
                             // values.
                             ovra_tensor* v = ovra_view_1d(g.ctx, base, 1000, 3 * ovra_type_size(t));
                             g.out = ovra_fill_inplace(g.ctx, v, -0.75f);
                             g.read = base;
                         },
                         0, {t == F16 ? "fill_f16" : "fill_f32"}});
        cases.push_back({std::string("fill_") + ovra_type_name(t),
                         [=](graph_run& g) { g.out = ovra_fill(g.ctx, g.in(t, 37, 5, 3), 2.5f); }, 0,
                         {t == F16 ? "fill_f16" : "fill_f32"}});
    }
    for (ovra_type t : {F32, F16, I32, Q8_0}) {
        // A Q8_0 row must be whole blocks of 32 values, so it gets 64; the other types use a short
        // row of 6.
        const int64_t w = t == Q8_0 ? 64 : 6;
        for (int dim = 0; dim < 4; dim++) {
            // The builders run in expect_parity, after these loops have ended, so they capture t,
            // w and dim by value.
            cases.push_back({std::string("concat_") + ovra_type_name(t) + "_dim" + std::to_string(dim),
                             [=](graph_run& g) {
                                 int64_t nb[4] = {w, 4, 3, 2};
                                 // Along the joined axis the second source has another length than
                                 // the first. On axis 0 it is doubled, which keeps Q8_0 at whole
                                 // blocks (64 + 128 = 192); on the others it is 5 against 4, 3 or
                                 // 2.
                                 nb[dim] = dim == 0 ? 2 * w : 5;
                                 ovra_tensor* a = g.in(t, w, 4, 3, 2);
                                 ovra_tensor* b = g.in(t, nb[0], nb[1], nb[2], nb[3]);
                                 g.out = ovra_concat(g.ctx, a, b, dim);
                             },
                             0, {concat_pipeline(t)}});
        }
    }
    for (ovra_type t : {F32, F16}) {
        // Source 1 stored transposed.
        cases.push_back({std::string("concat_transposed_") + ovra_type_name(t),
                         [=](graph_run& g) {
                             // The 70 x 3 input becomes 3 x 70 with its strides swapped, and joins
                             // 5 x 70 into 8 x 70.
                             ovra_tensor* b = ovra_transpose(g.ctx, g.in(t, 70, 3));
                             g.out = ovra_concat(g.ctx, g.in(t, 5, 70), b, 0);
                         },
                         0, {t == F16 ? "concat_transpose_i16" : "concat_transpose_i32"}});
    }
    // Sources that are views starting off a binding boundary, and a permuted one.
    cases.push_back({"concat_views",
                     [=](graph_run& g) {
                         ovra_tensor* x = g.in(F32, 7 * 4 * 3 + 5);
                         // The view skips 5 values (20 bytes) and covers 84, which ends exactly at
                         // the 89 values of x.
                         ovra_tensor* a = ovra_view_3d(g.ctx, x, 7, 4, 3, 7 * 4, 7 * 4 * 4, 5 * 4);
                         ovra_tensor* y = g.in(F32, 4, 9, 3);
                         // This source is permuted too, yet the case expects the ordinary pipeline
                         // and not the transposed one. The result is 16 x 4 x 3.
                         ovra_tensor* b = ovra_permute(g.ctx, y, 1, 0, 2, 3);  // 9 x 4 x 3
                         g.out = ovra_concat(g.ctx, a, b, 0);
                     },
                     0, {"concat_i32"}});
    expect_parity(cases);
}

// The count is rounded up to whole groups of 512 in x, so 1000 becomes 1024. Past 65,535 groups x
// stays at its full width and y counts the rows, so the grid can cover more elements than n.
TEST(VkGenerate, DispatchFoldsPastTheWorkgroupLimit) {
    vk_device_struct d;
    d.properties.limits.maxComputeWorkGroupCount[0] = 65535;
    d.properties.limits.maxComputeWorkGroupCount[1] = 65535;
    const struct {
        uint64_t n;
        std::array<uint32_t, 3> elements;
    } rows[] = {
        {1, {512, 1, 1}},
        {1000, {1024, 1, 1}},
        {65535ull * 512, {65535 * 512, 1, 1}},
        // One element past one row of workgroups: a second row in y.
        {65535ull * 512 + 1, {65535 * 512, 2, 1}},
        // 2^31 elements: 4,194,304 groups in 65 rows.
        {1ull << 31, {65535 * 512, 65, 1}},
    };
    // For 2^31 elements, 64 rows hold 4,194,240 groups, and the 64 groups left over need the 65th
    // row.
    for (const auto& r : rows) EXPECT_EQ(ovra_vk_generate_elements(d, r.n, 512), r.elements) << r.n;
}
