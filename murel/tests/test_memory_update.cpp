// A position shift on a hybrid model whose attention cache cannot shift
// (multi-section rotary positions): refused as a whole, so the recurrent state
// keeps the positions the attention cache keeps and decoding goes on.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "loader_test_util.h"
#include "murel-memory.h"
#include "murel.h"
#include "qwen35_test_util.h"

namespace {

// Decodes one token as a batch of its own on sequence 0. The logits are copied out, so the
// caller's row does not depend on what later decodes do to the context. An empty vector means that
// the decode failed or gave no row; the code in *ret tells which.
std::vector<float> decode_at(murel_context* ctx, int32_t token, murel_pos pos, int32_t n_vocab, int32_t* ret) {
    murel_batch b = murel_batch_init(1, 0, 1);
    b.n_tokens = 1;
    b.token[0] = token;
    b.pos[0] = pos;
    b.n_seq_id[0] = 1;
    b.seq_id[0][0] = 0;
    // The row is fetched below by index -1, the last output, so this token has to ask for one.
    b.logits[0] = 1;
    *ret = murel_decode(ctx, b);
    murel_batch_free(b);
    const float* row = *ret == 0 ? murel_get_logits_ith(ctx, -1) : nullptr;
    return row ? std::vector<float>(row, row + n_vocab) : std::vector<float>();
}

TEST(MemoryUpdate, HybridShiftTheAttentionCacheCannotMakeChangesNothing) {
    scratch_dir dir{"memory-update"};
    hybridtest::hybrid_shape s;
    const std::string path = dir.file("m.okto");
    ASSERT_TRUE(hybridtest::hybrid_file(s).save(path));
    murel_log_set([](ovra_log_level, const char*, void*) {}, nullptr);
    murel_model* model = murel_model_load_from_file(path.c_str(), murel_model_default_params());
    ASSERT_NE(model, nullptr);
    murel_context_params p = murel_context_default_params();
    p.n_ctx = 64;
    p.n_threads = p.n_threads_batch = 2;
    murel_context* ctx = murel_init_from_model(model, p);
    ASSERT_NE(ctx, nullptr);

    int32_t ret = -100;
    // Tokens 3 to 6 take positions 0 to 3, so the highest position before the shift is 3.
    for (murel_pos i = 0; i < 4; i++) {
        decode_at(ctx, int32_t(3 + i), i, int32_t(s.n_vocab), &ret);
        ASSERT_EQ(ret, 0);
    }
    murel_memory_i* mem = murel_get_memory(ctx);
    ASSERT_FALSE(mem->get_can_shift());
    // Carried out, the two calls would move positions 0..3 to 5..8 and then halve them to 2..4,
    // for a maximum of 4. The shift alone would give 8 and the division alone 1, so a maximum of 3
    // shows that neither took effect.
    mem->seq_add(0, 0, -1, 5);
    mem->seq_div(0, 0, -1, 2);
    EXPECT_EQ(murel_memory_seq_pos_max(mem, 0), 3);
    // Position 4 directly follows the unchanged maximum of 3, so this decode continues the
    // sequence without a gap.
    const std::vector<float> row = decode_at(ctx, 9, 4, int32_t(s.n_vocab), &ret);
    EXPECT_EQ(ret, 0);
    ASSERT_EQ(row.size(), s.n_vocab);
    for (float v : row) ASSERT_TRUE(std::isfinite(v));
    EXPECT_EQ(murel_memory_seq_pos_max(mem, 0), 4);

    // The context was created from the model, so it goes first.
    murel_context_free(ctx);
    murel_model_free(model);
    murel_log_set(nullptr, nullptr);
}

}  // namespace
