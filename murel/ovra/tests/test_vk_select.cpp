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
