// The inference context over a causal model with a real KV cache: batched
// decode against token-by-token decode, outputs, graph reuse and memory
// edits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "causal_test_util.h"
#include "murel-kv-cache.h"

using namespace causaltest;

namespace {

struct batch_holder {
    murel_batch b;
    explicit batch_holder(int32_t n) : b(murel_batch_init(n, 0, 1)) {}
    ~batch_holder() { murel_batch_free(b); }
    batch_holder(const batch_holder&) = delete;
    batch_holder& operator=(const batch_holder&) = delete;
};

class CausalContextTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        murel_backend_init();
        dir = new scratch_dir("causal-context");
        path = dir->file("causal.okto");
        causal_file().save(path);
        reg = new causal_arch_registration();
        model = murel_model_load_from_file(path.c_str(), murel_model_default_params());
    }
    static void TearDownTestSuite() {
        murel_model_free(model);
        delete reg;
        delete dir;
        murel_backend_free();
    }
    void TearDown() override {
        for (murel_context* c : contexts) murel_context_free(c);
    }

    static murel_context_params params(uint32_t n_ctx = 1024, uint32_t n_batch = 1024, uint32_t n_ubatch = 512) {
        murel_context_params p = murel_context_default_params();
        p.n_ctx = n_ctx;
        p.n_batch = n_batch;
        p.n_ubatch = n_ubatch;
        p.n_threads = 2;
        p.n_threads_batch = 2;
        p.type_k = OVRA_TYPE_F32;
        p.type_v = OVRA_TYPE_F32;
        return p;
    }

    murel_context* make(const murel_context_params& p) {
        murel_context* c = murel_init_from_model(model, p);
        if (c) contexts.push_back(c);
        return c;
    }

    // Decodes tokens[first, first + n) of sequence seq at their positions in
    // chunks of `chunk`; each chunk outputs its last token only.
    static int32_t decode(murel_context* c, const std::vector<murel_token>& tokens, size_t first, size_t n,
                          size_t chunk, murel_seq_id seq = 0) {
        for (size_t at = first; at < first + n; at += chunk) {
            const size_t m = std::min(chunk, first + n - at);
            batch_holder bh{int32_t(m)};
            for (size_t i = 0; i < m; ++i) {
                bh.b.token[i] = tokens[at + i];
                bh.b.pos[i] = murel_pos(at + i);
                bh.b.n_seq_id[i] = 1;
                bh.b.seq_id[i][0] = seq;
                bh.b.logits[i] = i + 1 == m;
            }
            bh.b.n_tokens = int32_t(m);
            const int32_t r = murel_decode(c, bh.b);
            if (r != 0) return r;
        }
        return 0;
    }
    static std::vector<float> row(murel_context* c, int32_t i) {
        const float* l = murel_get_logits_ith(c, i);
        return l ? std::vector<float>(l, l + N_VOCAB) : std::vector<float>{};
    }
    static void expect_near(const std::vector<float>& a, const std::vector<float>& b, float tol,
                            const std::string& what) {
        ASSERT_EQ(a.size(), size_t(N_VOCAB)) << what;
        ASSERT_EQ(b.size(), size_t(N_VOCAB)) << what;
        for (size_t k = 0; k < N_VOCAB; ++k) EXPECT_NEAR(a[k], b[k], tol) << what << " logit " << k;
    }

    static std::vector<murel_token> tokens(size_t n) {
        std::vector<murel_token> t(n);
        for (size_t i = 0; i < n; ++i) t[i] = murel_token((i * 7 + 3 + i / 5) % N_VOCAB);
        return t;
    }

    static scratch_dir* dir;
    static std::string path;
    static causal_arch_registration* reg;
    static murel_model* model;
    std::vector<murel_context*> contexts;
};

scratch_dir* CausalContextTest::dir = nullptr;
std::string CausalContextTest::path;
causal_arch_registration* CausalContextTest::reg = nullptr;
murel_model* CausalContextTest::model = nullptr;

TEST_F(CausalContextTest, ContextHasAKvCache) {
    ASSERT_NE(model, nullptr);
    murel_context* c = make(params());
    ASSERT_NE(c, nullptr);
    EXPECT_NE(dynamic_cast<murel_kv_cache*>(c->get_memory()), nullptr);
    EXPECT_EQ(murel_memory_seq_pos_max(murel_get_memory(c), 0), -1);
}

TEST_F(CausalContextTest, BatchedDecodeMatchesTokenByToken) {
    const std::vector<murel_token> t = tokens(600);
    // Both attention paths: the fused kernel and the one over a transposed V cache.
    for (int32_t fa : {0, 1})
    for (size_t n : {size_t(1), size_t(7), size_t(600)}) {
        murel_context_params p = params();
        p.flash_attn_type = fa;
        murel_context* batched = make(p);
        murel_context* single = make(p);
        ASSERT_NE(batched, nullptr);
        ASSERT_NE(single, nullptr);
        const std::string what = "flash " + std::to_string(fa) + ", n = " + std::to_string(n);
        ASSERT_EQ(decode(batched, t, 0, n, 512), 0) << what;
        ASSERT_EQ(decode(single, t, 0, n, 1), 0) << what;
        expect_near(row(batched, -1), row(single, -1), 2e-4f, what);
        EXPECT_EQ(murel_memory_seq_pos_max(murel_get_memory(batched), 0), murel_pos(n - 1));
        EXPECT_EQ(murel_memory_seq_pos_max(murel_get_memory(single), 0), murel_pos(n - 1));
    }
}

// Inside one batch each output row sees only its own prefix.
TEST_F(CausalContextTest, OutputsOnlyWhereRequested) {
    const std::vector<murel_token> t = tokens(6);
    murel_context* c = make(params());
    ASSERT_NE(c, nullptr);
    batch_holder bh(6);
    for (int i = 0; i < 6; ++i) {
        bh.b.token[i] = t[size_t(i)];
        bh.b.pos[i] = i;
        bh.b.n_seq_id[i] = 1;
        bh.b.seq_id[i][0] = 0;
        bh.b.logits[i] = (i == 1 || i == 4);
    }
    bh.b.n_tokens = 6;
    ASSERT_EQ(murel_decode(c, bh.b), 0);
    const std::vector<float> r1 = row(c, 1), r4 = row(c, 4);
    EXPECT_EQ(murel_get_logits_ith(c, -1), murel_get_logits_ith(c, 4));
    EXPECT_EQ(murel_get_logits_ith(c, -2), murel_get_logits_ith(c, 1));
    {
        murel_log_capture log;
        for (int i : {0, 2, 3, 5}) EXPECT_EQ(murel_get_logits_ith(c, i), nullptr) << i;
        EXPECT_EQ(murel_get_logits_ith(c, -3), nullptr);
        EXPECT_TRUE(log.contains("batch.logits[0] != true"));
    }
    for (size_t prefix : {size_t(2), size_t(5)}) {
        murel_context* ref = make(params());
        ASSERT_EQ(decode(ref, t, 0, prefix, 1), 0);
        expect_near(prefix == 2 ? r1 : r4, row(ref, -1), 2e-4f, "prefix " + std::to_string(prefix));
    }
}

TEST_F(CausalContextTest, EqualShapedDecodeReusesTheGraph) {
    murel_context* c = make(params());
    ASSERT_NE(c, nullptr);
    const std::vector<murel_token> t = tokens(12);
    ASSERT_EQ(decode(c, t, 0, 4, 4), 0);
    ASSERT_EQ(decode(c, t, 4, 1, 1), 0);
    const int32_t reused = c->n_reused;
    ASSERT_EQ(decode(c, t, 5, 1, 1), 0);
    ASSERT_EQ(decode(c, t, 6, 1, 1), 0);
    EXPECT_EQ(c->n_reused, reused + 2);

    // The reused graph computes what a fresh one does.
    const std::vector<float> got = row(c, -1);
    murel_context* fresh = make(params());
    fresh->graph_reuse_disable = true;
    ASSERT_EQ(decode(fresh, t, 0, 7, 1), 0);
    EXPECT_EQ(fresh->n_reused, 0);
    expect_near(got, row(fresh, -1), 1e-5f, "reused graph");
}

// Clearing or cutting the memory lets a sequence be decoded again from there.
TEST_F(CausalContextTest, MemoryEditsAreHonoured) {
    const std::vector<murel_token> t = tokens(40);
    murel_context_params p = params();
    p.n_seq_max = 2;
    murel_context* c = make(p);
    ASSERT_NE(c, nullptr);
    murel_memory_t mem = murel_get_memory(c);
    ASSERT_EQ(decode(c, t, 0, 40, 16), 0);
    const std::vector<float> first = row(c, -1);

    murel_memory_clear(mem, true);
    EXPECT_EQ(murel_memory_seq_pos_max(mem, 0), -1);
    ASSERT_EQ(decode(c, t, 0, 40, 40), 0);
    expect_near(row(c, -1), first, 2e-4f, "after clear");

    // Drop the last 15 positions and decode them again, one by one.
    EXPECT_TRUE(murel_memory_seq_rm(mem, 0, 25, -1));
    EXPECT_EQ(murel_memory_seq_pos_max(mem, 0), 24);
    ASSERT_EQ(decode(c, t, 25, 15, 1), 0);
    expect_near(row(c, -1), first, 2e-4f, "after seq_rm");

    // A second sequence in the same cache does not see the first.
    ASSERT_EQ(decode(c, t, 0, 40, 40, 1), 0);
    expect_near(row(c, -1), first, 2e-4f, "second sequence");
    EXPECT_EQ(murel_memory_seq_pos_max(mem, 1), 39);
}

}  // namespace
