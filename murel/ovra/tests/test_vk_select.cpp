// The top-k attention mask on the Vulkan backend (lavapipe, validation layer)
// against the CPU backend.
#include "ovra-vulkan/vk-ops.h"
#include "vk_parity.h"

#include <cmath>

using namespace vk_parity;

namespace {

const ovra_type F32 = OVRA_TYPE_F32, F16 = OVRA_TYPE_F16, I32 = OVRA_TYPE_I32;

// Integers in [lo, hi], out-of-range ones included on purpose.
filler ints(int lo, int hi) {
    return [lo, hi](ovra_tensor* t, std::mt19937& rng) {
        std::vector<int32_t> v(ovra_nelements(t));
        for (auto& x : v) x = lo + (int)(rng() % (uint32_t)(hi - lo + 1));
        ovra_backend_tensor_set(t, v.data(), 0, v.size() * 4);
    };
}

// Scores in [-1, 1], a quarter of them -inf.
void fill_scores(ovra_tensor* t, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(ovra_nelements(t));
    for (auto& x : v) x = rng() % 4 == 0 ? -INFINITY : u(rng);
    ovra_backend_tensor_set(t, v.data(), 0, v.size() * 4);
}

}  // namespace

TEST(VkTopKMask, MatchesTheCpu) {
    std::vector<parity_case> cases;
    const int N = 70, limit = 12;
    for (ovra_type t : {F16, F32}) {
        // 0: selection only; 1: with scores; 2: with a block table; 3: all sources.
        for (int form = 0; form < 4; form++) {
            cases.push_back({std::string("top_k_mask_") + ovra_type_name(t) + "_" + std::to_string(form),
                             [=](graph_run& g) {
                                 ovra_tensor* mask = g.in(t, N, 3, 1);
                                 const bool blocks = form >= 2;
                                 ovra_tensor* sel = g.in(I32, 5, 6, 2, 1, ints(-2, blocks ? limit + 1 : N + 1));
                                 ovra_tensor* scores =
                                     form == 1 || form == 3 ? g.in(F32, blocks ? limit : N, 6, 2, 1, fill_scores) : nullptr;
                                 ovra_tensor* table = blocks ? g.in(I32, 4, limit, 1, 1, ints(-1, N)) : nullptr;
                                 ovra_tensor* extra = form == 3 ? g.in(I32, 3, 6, 2, 1, ints(-1, N)) : nullptr;
                                 g.out = ovra_top_k_mask(g.ctx, mask, sel, scores, table, extra);
                             },
                             0, {std::string("top_k_mask_") + ovra_type_name(t)}});
        }
    }
    expect_parity(cases);
}

// Gathered scores plus a half-float bias, then the k best per row: one
// dispatch when k is past the single-workgroup top-k pipelines.
TEST(VkTopKQsa, MatchesTheCpu) {
    const int64_t e = 3, a1 = 40, groups = 2, f = 1500, k = 1100;
    std::vector<parity_case> cases;
    for (bool fused : {true, false}) {
        cases.push_back({fused ? "topk_qsa" : "topk_qsa_unfused",
                         [=](graph_run& g) {
                             ovra_tensor* s = g.in(F32, e, a1, groups);
                             ovra_tensor* ids = g.in(I32, f, groups, 1, 1, ints(0, (int)a1 - 1));
                             ovra_tensor* bias = g.in(F16, f, e, groups);
                             ovra_tensor* rows = ovra_get_rows(g.ctx, s, ids);  // e x f x groups
                             ovra_tensor* scores = ovra_cont(g.ctx, ovra_permute(g.ctx, rows, 1, 0, 2, 3));
                             ovra_tensor* bias32 = ovra_cpy(g.ctx, bias, ovra_new_tensor_3d(g.ctx, F32, f, e, groups));
                             ovra_tensor* sum = ovra_add(g.ctx, scores, ovra_reshape_3d(g.ctx, bias32, f, e, groups));
                             ovra_tensor* top = ovra_top_k(g.ctx, sum, (int)k);
                             g.read = top;
                             // A second reader of the converted bias, as the attention that follows has.
                             g.out = fused ? ovra_add(g.ctx, ovra_sum(g.ctx, ovra_cpy(g.ctx, top, ovra_new_tensor_3d(g.ctx, F32, k, e, groups))),
                                                      ovra_sum(g.ctx, bias32))
                                           : top;
                         },
                         0, {fused ? "topk_radix_qsa" : "topk_radix_f32"}, rows_as_sets(k)});
    }
    expect_parity(cases);
}
