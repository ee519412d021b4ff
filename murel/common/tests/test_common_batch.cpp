// The extended batch builder against hand-built plain batches, its range
// checks and the refusals that end the process.
#include "common-batch.h"
#include "common-init.h"
#include "common_test_util.h"

#include <gtest/gtest.h>

using namespace commontest;

namespace {

// Decodes the same input from a plain batch filled by hand and through the extended builder, and
// compares the logits. The backend is started once for the suite, while each case gets its own
// tiny model and context (64 positions, batches of 8), so no sequence state passes between cases.
// Within a case the memory has to be cleared before a prompt is repeated from position 0. The
// other cases cover positions that continue a sequence, setters that refuse, and checks that end
// the process.
struct CommonBatch : ::testing::Test {
    static void SetUpTestSuite() {
        murel_backend_init();
        common_init();
    }
    static void TearDownTestSuite() { murel_backend_free(); }

    scratch_dir dir{"batch"};
    murel_model* model = nullptr;
    murel_context* ctx = nullptr;

    void SetUp() override {
        tiny_model m;
        const std::string path = dir.file("tiny.okto");
        ASSERT_TRUE(m.save(path));
        model = murel_model_load_from_file(path.c_str(), murel_model_default_params());
        ASSERT_NE(model, nullptr);
        murel_context_params cp = murel_context_default_params();
        cp.n_ctx = 64;
        cp.n_batch = cp.n_ubatch = 8;
        cp.n_threads = cp.n_threads_batch = 2;
        ctx = murel_init_from_model(model, cp);
        ASSERT_NE(ctx, nullptr);
    }
    // Runs even when an ASSERT in SetUp stopped it halfway, so either pointer may still be null.
    // The context goes before the model it was made from.
    void TearDown() override {
        if (ctx) murel_context_free(ctx);
        if (model) murel_model_free(model);
    }

    // Copies N_VOCAB values for each row, so that they can be compared after later decodes. A row
    // without logits records a failure and adds nothing, which leaves the result shorter.
    std::vector<float> logits_rows(const std::vector<int32_t>& rows) {
        std::vector<float> out;
        for (int32_t r : rows) {
            const float* l = murel_get_logits_ith(ctx, r);
            EXPECT_NE(l, nullptr);
            if (l) out.insert(out.end(), l, l + N_VOCAB);
        }
        return out;
    }
};

TEST_F(CommonBatch, TokensAndEmbeddingsDecodeLikePlainBatches) {
    const std::vector<murel_token> toks = {72, 105, 33, 10};
    murel_batch b = murel_batch_init(4, 0, 1);
    b.n_tokens = 4;
    for (int i = 0; i < 4; i++) {
        b.token[i] = toks[size_t(i)];
        b.pos[i] = i;
        b.n_seq_id[i] = 1;
        b.seq_id[i][0] = 0;
        b.logits[i] = i == 1 || i == 3;
    }
    ASSERT_EQ(murel_decode(ctx, b), 0);
    const std::vector<float> want = logits_rows({1, 3});
    murel_batch_free(b);
    // The builder repeats positions 0 to 3 of sequence 0, so it must start from the same empty
    // memory as the plain batch did.
    murel_memory_clear(murel_get_memory(ctx), true);

    common_batch cb(ctx);
    for (int i = 0; i < 4; i++) EXPECT_EQ(cb.add_token(toks[size_t(i)], i, 0, i == 1 || i == 3), i);
    ASSERT_EQ(murel_process(ctx, 1, cb.get_sub_batch(0, int32_t(cb.size()))), 0);
    EXPECT_EQ(logits_rows({1, 3}), want);
    murel_memory_clear(murel_get_memory(ctx), true);

    // the same rows given as embeddings
    const int64_t e = 8;
    std::vector<float> embd(size_t(4 * e));
    murel_batch eb = murel_batch_init(4, int32_t(e), 1);
    eb.n_tokens = 4;
    std::vector<float> rows = {0.1f, -0.2f, 0.3f, 0.05f, 0.0f, 0.7f, -0.4f, 0.2f};
    for (int i = 0; i < 4; i++) {
        // Row i is the base row times i + 1, so a mixed-up row changes the result: column 2 holds
        // 0.3, 0.6, 0.9 and 1.2.
        for (int64_t c = 0; c < e; c++) eb.embd[i * e + c] = rows[size_t(c)] * float(i + 1);
        eb.pos[i] = i;
        eb.n_seq_id[i] = 1;
        eb.seq_id[i][0] = 0;
        eb.logits[i] = i == 3;
    }
    // The builder keeps the pointer it is given rather than the values, so its rows need storage
    // that outlives eb, which is freed below.
    embd.assign(eb.embd, eb.embd + 4 * e);
    ASSERT_EQ(murel_decode(ctx, eb), 0);
    const std::vector<float> want_e = logits_rows({3});
    murel_batch_free(eb);
    murel_memory_clear(murel_get_memory(ctx), true);

    cb.clear();
    EXPECT_EQ(cb.size(), 0u);
    for (int i = 0; i < 4; i++) {
        const murel_pos pos[4] = {i, 99, 99, 99};  // single positions: only the first is read
        cb.add_embd({embd.data() + i * e, 1, uint64_t(e)}, pos, 0, i == 3);
    }
    ASSERT_EQ(murel_process(ctx, 1, cb.get_sub_batch(0, 4)), 0);
    EXPECT_EQ(logits_rows({3}), want_e);

    // a sub-range
    murel_memory_clear(murel_get_memory(ctx), true);
    ASSERT_EQ(murel_process(ctx, 1, cb.get_sub_batch(0, 2)), 0);
    ASSERT_EQ(murel_process(ctx, 1, cb.get_sub_batch(2, 2)), 0);
    // Rows count from the start of the last sub-batch: its row 1 is row 2 + 1 = 3 of the builder.
    const std::vector<float> split = logits_rows({1});
    ASSERT_EQ(split.size(), want_e.size());
    // Two decodes of two rows may round differently from one decode of four, hence a tolerance
    // where the earlier comparisons are exact.
    for (size_t i = 0; i < split.size(); i++) EXPECT_NEAR(split[i], want_e[i], 1e-4f);
}

TEST_F(CommonBatch, FromTokensContinuesTheSequence) {
    common_batch first = common_batch_from_tokens(ctx, {1, 2, 3});
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].pos[0], 0);
    EXPECT_FALSE(first[1].output);
    EXPECT_TRUE(first[2].output);
    ASSERT_EQ(murel_process(ctx, 1, first.get_sub_batch(0, 3)), 0);
    common_batch next = common_batch_from_tokens(ctx, {4});
    // The position comes from the context's memory: the three tokens processed above hold 0 to 2.
    // Without that call the new batch would start at 0 again.
    EXPECT_EQ(next[0].pos[0], 3);
    EXPECT_TRUE(next[0].output);
}

TEST_F(CommonBatch, SetOperationsRefuseWithoutChanging) {
    common_batch cb(ctx);
    const float a[8] = {1}, b[8] = {2};
    const murel_pos pos[1] = {0};
    const int32_t i = cb.add_embd({a, 1, 8}, pos, 0, false);
    EXPECT_FALSE(cb.set_embd(i, {b, 1, 8}));
    EXPECT_EQ(cb[size_t(i)].embd.data, a);
    EXPECT_FALSE(cb.set_embd(5, {b, 1, 8}));
    EXPECT_FALSE(cb.set_embd(-1, {b, 1, 8}));

    const int32_t t = cb.add_token(3, 1, 0, true);
    EXPECT_TRUE(cb.set_state(t, {a, 1, 8}));
    EXPECT_FALSE(cb.set_state(t, {b, 1, 8}));
    EXPECT_FALSE(cb.set_state_row(t, 0));  // has state rows
    const int32_t u = cb.add_token(4, 2, 0, true);
    // A refused negative row does not use up the slot, so the next call can still set row 2. After
    // that the value is fixed.
    EXPECT_FALSE(cb.set_state_row(u, -1));
    EXPECT_TRUE(cb.set_state_row(u, 2));
    EXPECT_FALSE(cb.set_state_row(u, 3));
    EXPECT_EQ(cb[size_t(u)].state_row, 2);

    // One wrong value to begin with, so the call must both resize the vector and overwrite what it
    // held.
    std::vector<float> storage = {5.0f};
    cb.set_state_all_default(model, storage);
    EXPECT_EQ(storage, std::vector<float>(8, 0.0f));  // the model's output width, zeros
    EXPECT_EQ(cb[size_t(t)].state.data, a);            // kept
    // Rows without a state of their own point into storage, which must therefore stay alive and
    // keep its size while the batch is in use.
    EXPECT_EQ(cb[size_t(i)].state.data, storage.data());
    EXPECT_EQ(cb[size_t(u)].state.rows, 1u);

    // moving hands the extended batch over
    common_batch moved;
    moved = std::move(cb);
    EXPECT_EQ(moved.size(), 3u);
    EXPECT_NE(moved.get_sub_batch(0, 0), nullptr);
}

TEST_F(CommonBatch, RefusalsEndTheProcess) {
    // This style runs the program afresh for each death test. A plain fork would carry over only
    // the calling thread, not the others the process has.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    common_batch none;
    EXPECT_DEATH(none.get_sub_batch(0, 0), "common_batch was not initialized with a context");

    common_batch cb(ctx);
    cb.add_token(1, 0, 0, false);
    cb.add_token(2, 1, 0, true);
    EXPECT_NE(cb.get_sub_batch(0, 0), nullptr);
    EXPECT_NE(cb.get_sub_batch(0, 2), nullptr);
    EXPECT_DEATH(cb.get_sub_batch(0, 3), "off >= 0 && n >= 0");
    EXPECT_DEATH(cb.get_sub_batch(-1, 1), "off >= 0 && n >= 0");

    common_batch empty_embd(ctx);
    const murel_pos pos[1] = {0};
    // Adding accepts the empty view; it is refused only once a sub-batch is built from it.
    empty_embd.add_embd({}, pos, 0, true);
    EXPECT_DEATH(empty_embd.get_sub_batch(0, 1), "get_sub_batch: failed to add embedding at index 0 \\(error -2, n = 1\\)");

    common_batch big(ctx);
    for (int i = 0; i < 9; i++) big.add_token(1, i, 0, false);  // the context's n_batch is 8
    // Indexes 0 to 7 fill the batch, so the ninth token is the first refused. A full batch gives
    // -1, where the unusable input in the neighbouring checks gives -2.
    EXPECT_DEATH(big.get_sub_batch(0, 9), "failed to add token 1 at index 8 \\(error -1, n = 9\\)");

    common_batch bad(ctx);
    bad.add_token(100000, 0, 0, true);
    EXPECT_DEATH(bad.get_sub_batch(0, 1), "failed to add token 100000 at index 0 \\(error -2");
}

}  // namespace
