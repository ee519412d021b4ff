// RWKV 6 and 7 time mixing on the Vulkan backend (lavapipe, validation layer)
// against the CPU backend: outputs and final states.
#include "vk_parity.h"

using namespace vk_parity;

namespace {

const ovra_type F32 = OVRA_TYPE_F32;

// T counts the tokens of all B sequences together, so it has to be a multiple of B: T = 6 with B =
// 2 is 3 tokens a sequence. S is the width of a head and H the number of heads.
struct rwkv_row {
    int version;
    int64_t S, H, T, B;
};

std::vector<parity_case> rwkv_cases() {
    // Heads narrower than, as wide as and twice the 64-invocation workgroup; one and several sequences.
    const rwkv_row rows[] = {{6, 16, 3, 4, 2}, {6, 64, 2, 6, 2}, {6, 128, 1, 3, 1}, {6, 24, 2, 3, 3},
                             {7, 16, 3, 4, 2}, {7, 64, 2, 6, 2}, {7, 128, 1, 3, 1}, {7, 24, 2, 3, 3}};
    std::vector<parity_case> cases;
    for (const rwkv_row& r : rows) {
        const std::string name = "wkv" + std::to_string(r.version) + "_S" + std::to_string(r.S) + "_H" +
                                 std::to_string(r.H) + "_T" + std::to_string(r.T) + "_B" + std::to_string(r.B);
        // The capture by value copies the row that r refers to, so the builder stays valid after
        // the loop and the rows array are gone.
        cases.push_back({name,
                         [=](graph_run& g) {
                             auto tok = [&]() { return g.in(F32, r.S, r.H, r.T); };
                             if (r.version == 6) {
                                 ovra_tensor* k = tok();
                                 ovra_tensor* v = tok();
                                 ovra_tensor* rr = tok();
                                 // One S by H set shared by all tokens, unlike td, which has
                                 // values for each token.
                                 ovra_tensor* tf = g.in(F32, r.S, r.H);
                                 ovra_tensor* td = tok();
                                 // An S by S block for each head, one column a sequence: S = 16
                                 // and H = 3 give 768 values in each of the B columns.
                                 ovra_tensor* s = g.in(F32, r.S * r.S * r.H, r.B);
                                 g.out = ovra_rwkv_wkv6(g.ctx, k, v, rr, tf, td, s);
                             } else {
                                 // Version 7 takes rr and w ahead of k and v, and all six inputs
                                 // before the state vary by token.
                                 ovra_tensor* rr = tok();
                                 ovra_tensor* w = tok();
                                 ovra_tensor* k = tok();
                                 ovra_tensor* v = tok();
                                 ovra_tensor* a = tok();
                                 ovra_tensor* b = tok();
                                 ovra_tensor* s = g.in(F32, r.S * r.S * r.H, r.B);
                                 g.out = ovra_rwkv_wkv7(g.ctx, rr, w, k, v, a, b, s);
                             }
                         },
                         1e-6, {"rwkv_wkv" + std::to_string(r.version) + "_f32"}});
    }
    return cases;
}

}  // namespace

TEST(VkRwkv, MatchesTheCpu) { expect_parity(rwkv_cases()); }

// Heads wider than two state lines an invocation and token counts that do not
// split into whole sequences stay on the CPU.
TEST(VkRwkv, SupportRefusesWhatTheShaderCannotHold) {
    vk_backend vk;
    // Has to stop the test on failure, since the next line dereferences the device.
    ASSERT_NE(vk.backend, nullptr);
    const vk_device_struct& d = *vk.dev();
    // The five calls below create 32 input tensors besides their results, so further cases may
    // need more than 64 headers.
    ovra_context* ctx = ovra_init({64 * ovra_tensor_overhead(), nullptr, true});
    auto wkv6 = [&](int64_t S, int64_t H, int64_t T, int64_t B) {
        auto tok = [&]() { return ovra_new_tensor_3d(ctx, F32, S, H, T); };
        return ovra_rwkv_wkv6(ctx, tok(), tok(), tok(), ovra_new_tensor_2d(ctx, F32, S, H), tok(),
                              ovra_new_tensor_2d(ctx, F32, S * S * H, B));
    };
    auto wkv7 = [&](int64_t S, int64_t H, int64_t T, int64_t B) {
        auto tok = [&]() { return ovra_new_tensor_3d(ctx, F32, S, H, T); };
        return ovra_rwkv_wkv7(ctx, tok(), tok(), tok(), tok(), tok(), tok(),
                              ovra_new_tensor_2d(ctx, F32, S * S * H, B));
    };
    // The widest head accepted, 128 = 2 * 64, with 4 tokens splitting into 2 for each sequence.
    EXPECT_TRUE(ovra_vk_device_supports_op(d, wkv6(128, 2, 4, 2)));
    // The tokens still split evenly, so only the width can cause the refusal.
    EXPECT_FALSE(ovra_vk_device_supports_op(d, wkv6(256, 1, 4, 2)));
    // The width fits here, but 5 tokens over 2 sequences leave one over.
    EXPECT_FALSE(ovra_vk_device_supports_op(d, wkv6(64, 2, 5, 2)));
    EXPECT_TRUE(ovra_vk_device_supports_op(d, wkv7(128, 2, 4, 2)));
    EXPECT_FALSE(ovra_vk_device_supports_op(d, wkv7(256, 1, 4, 2)));
    ovra_free(ctx);
}
