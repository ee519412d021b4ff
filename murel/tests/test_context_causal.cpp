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
#include "graph_test_util.h"
#include "murel-kv-cache.h"

using namespace causaltest;

namespace {

// Owns a batch for the length of a scope. The constructor argument is the capacity only, so
// whoever fills the batch must still set n_tokens before decoding. Copying is deleted because two
// holders of one batch would both free its arrays.
struct batch_holder {
    murel_batch b;
    explicit batch_holder(int32_t n) : b(murel_batch_init(n, 0, 1)) {}
    ~batch_holder() { murel_batch_free(b); }
    batch_holder(const batch_holder&) = delete;
    batch_holder& operator=(const batch_holder&) = delete;
};

// The model is loaded once and shared by the whole suite, while contexts belong to a single test.
// GoogleTest builds a new fixture object per test, so the contexts list starts empty each time.
class CausalContextTest : public ::testing::Test {
protected:
    // Order matters here: the model file is written before it is loaded, and the architecture
    // registration exists before the load and stays alive until the model has been freed.
    static void SetUpTestSuite() {
        murel_backend_init();
        dir = new scratch_dir("causal-context");
        path = dir->file("causal.okto");
        causal_file().save(path);
        reg = new causal_arch_registration();
        model = murel_model_load_from_file(path.c_str(), murel_model_default_params());
    }
    // Undoes the setup in reverse, so the model goes before the registration and the directory its
    // file came from.
    static void TearDownTestSuite() {
        murel_model_free(model);
        delete reg;
        delete dir;
        murel_backend_free();
    }
    // Runs after the test body's locals are destroyed but before the shared model is freed. A
    // context that uses a sampler owned by such a local therefore has to be freed inside the test
    // body, not here.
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
        // Full-precision cache types keep cache rounding out of the logit comparisons.
        p.type_k = OVRA_TYPE_F32;
        p.type_v = OVRA_TYPE_F32;
        return p;
    }

    murel_context* make(const murel_context_params& p) {
        murel_context* c = murel_init_from_model(model, p);
        // A failed creation is passed on as null and not recorded, so TearDown only sees real
        // contexts and tests check the result themselves.
        if (c) contexts.push_back(c);
        return c;
    }

    // Decodes tokens[first, first + n) of sequence seq at their positions in
    // chunks of `chunk`; each chunk outputs its last token only.
    static int32_t decode(murel_context* c, const std::vector<murel_token>& tokens, size_t first, size_t n,
                          size_t chunk, murel_seq_id seq = 0) {
        // The last chunk may be shorter: n = 600 with chunk = 512 gives batches of 512 and 88
        // tokens.
        for (size_t at = first; at < first + n; at += chunk) {
            const size_t m = std::min(chunk, first + n - at);
            batch_holder bh{int32_t(m)};
            for (size_t i = 0; i < m; ++i) {
                bh.b.token[i] = tokens[at + i];
                // The position is the index into tokens, not into the chunk, so a later call with
                // a higher first continues the sequence where the previous one stopped.
                bh.b.pos[i] = murel_pos(at + i);
                bh.b.n_seq_id[i] = 1;
                bh.b.seq_id[i][0] = seq;
                bh.b.logits[i] = i + 1 == m;
            }
            bh.b.n_tokens = int32_t(m);
            const int32_t r = murel_decode(c, bh.b);
            // Stops at the first failing chunk and returns its code; chunks decoded before it stay
            // in the cache.
            if (r != 0) return r;
        }
        return 0;
    }
    static std::vector<float> row(murel_context* c, int32_t i) {
        // Copies the row, so that it can still be compared after a later decode. A null pointer
        // becomes an empty vector, which the size checks in expect_near report as a failure.
        const float* l = murel_get_logits_ith(c, i);
        return l ? std::vector<float>(l, l + N_VOCAB) : std::vector<float>{};
    }
    static void expect_near(const std::vector<float>& a, const std::vector<float>& b, float tol,
                            const std::string& what) {
        // A failed ASSERT leaves only this helper; the calling test carries on. Checking the sizes
        // first keeps the loop below from indexing an empty row.
        ASSERT_EQ(a.size(), size_t(N_VOCAB)) << what;
        ASSERT_EQ(b.size(), size_t(N_VOCAB)) << what;
        for (size_t k = 0; k < N_VOCAB; ++k) EXPECT_NEAR(a[k], b[k], tol) << what << " logit " << k;
    }

    static std::vector<murel_token> tokens(size_t n) {
        std::vector<murel_token> t(n);
        // Deterministic and independent of n, so a shorter list is a prefix of a longer one.
        // Before the modulo the values run 3, 10, 17, 24, 31, 39: the integer division i / 5 adds
        // an extra step at every fifth token.
        for (size_t i = 0; i < n; ++i) t[i] = murel_token((i * 7 + 3 + i / 5) % N_VOCAB);
        return t;
    }

    static scratch_dir* dir;
    static std::string path;
    static causal_arch_registration* reg;
    static murel_model* model;
    // Contexts in order of creation. A test that frees its newest context itself must also pop it,
    // or TearDown would free it a second time.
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
    // The cast checks the concrete type behind the memory interface. The -1 below is the answer
    // for a sequence that holds no positions.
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
        // Only n = 600 exceeds the chunk of 512, so that case also covers a batch that continues
        // from cells written by an earlier one.
        ASSERT_EQ(decode(batched, t, 0, n, 512), 0) << what;
        ASSERT_EQ(decode(single, t, 0, n, 1), 0) << what;
        // Different batch shapes may sum in a different order, so the rows are compared with a
        // tolerance rather than bit for bit.
        expect_near(row(batched, -1), row(single, -1), 2e-4f, what);
        // Positions start at 0, so 600 tokens end at 599.
        EXPECT_EQ(murel_memory_seq_pos_max(murel_get_memory(batched), 0), murel_pos(n - 1));
        EXPECT_EQ(murel_memory_seq_pos_max(murel_get_memory(single), 0), murel_pos(n - 1));
    }
}

// A context below 512 positions clamps its batch; a larger batch is refused
// with an error code and leaves the context usable.
TEST_F(CausalContextTest, BatchAboveNBatchIsRefused) {
    murel_context* c = make(params(8, 512, 512));
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(murel_n_batch(c), 8u);
    const std::vector<murel_token> t = tokens(9);
    // A chunk of 9 puts all nine tokens into one murel_decode call, one above the clamped limit of
    // 8.
    EXPECT_LT(decode(c, t, 0, 9, 9), 0);
    // The refused batch must leave nothing in the cache; otherwise the decode below, which starts
    // at position 0 again and needs all 8 cells, could not succeed.
    EXPECT_EQ(murel_memory_seq_pos_max(murel_get_memory(c), 0), -1);
    EXPECT_EQ(decode(c, t, 0, 8, 8), 0);
    EXPECT_EQ(row(c, -1).size(), size_t(N_VOCAB));
}

// Every output row of one batch against the model computed from its definition.
TEST_F(CausalContextTest, LogitsMatchNumPy) {
    constexpr size_t T = 20;
    const std::vector<murel_token> t = tokens(T);
    graphtest::numpy np;
    for (const weight& w : causal_weights()) {
        std::string name = w.name;
        // Dots are not allowed in Python names, so blk.0.attn_q.weight becomes
        // blk_0_attn_q_weight, the form the script's lookup through globals() builds.
        std::replace(name.begin(), name.end(), '.', '_');
        // The dimensions are reversed because ne lists the fastest-varying one first and NumPy's
        // default layout puts it last. The key weight with ne {16, 8} becomes an (8, 16) array,
        // and the data needs no reordering.
        np.put(name, w.values, std::vector<int64_t>(w.ne.rbegin(), w.ne.rend()));
    }
    np.put("toks", std::vector<double>(t.begin(), t.end()), {int64_t(T)});
    // Two layers, each normalising before attention and before a ReLU feed-forward step. Two query
    // heads of width 8 share one key and value head, hence the reshape to (T, 1, 8). The mask puts
    // minus infinity on later positions, and subtracting the row maximum before exp avoids
    // overflow without changing the softmax.
    auto r = np.run(R"(
def rms(x, w):
    return x / np.sqrt((x * x).mean(-1, keepdims=True) + 1e-5) * w
T = len(toks)
x = token_embd_weight[toks.astype(int)] + position_embd_weight[:T]
mask = np.where(np.arange(T)[None, :] <= np.arange(T)[:, None], 0.0, -np.inf)
for l in range(2):
    g = lambda n: globals()['blk_%d_%s_weight' % (l, n)]
    h = rms(x, g('attn_norm'))
    q = (h @ g('attn_q').T).reshape(T, 2, 8)
    k = (h @ g('attn_k').T).reshape(T, 1, 8)
    v = (h @ g('attn_v').T).reshape(T, 1, 8)
    o = np.zeros((T, 2, 8))
    for hh in range(2):
        s = q[:, hh] @ k[:, 0].T / np.sqrt(8.0) + mask
        p = np.exp(s - s.max(-1, keepdims=True))
        o[:, hh] = (p / p.sum(-1, keepdims=True)) @ v[:, 0]
    x = x + o.reshape(T, 16) @ g('attn_output').T
    h = rms(x, g('ffn_norm'))
    x = x + np.maximum(h @ g('ffn_up').T, 0.0) @ g('ffn_down').T
logits = rms(x, output_norm_weight) @ output_weight.T
)",
                    {"logits"});
    for (int32_t fa : {0, 1}) {
        murel_context_params p = params();
        p.flash_attn_type = fa;
        murel_context* c = make(p);
        ASSERT_NE(c, nullptr);
        batch_holder bh{int32_t(T)};
        for (size_t i = 0; i < T; ++i) {
            bh.b.token[i] = t[i];
            bh.b.pos[i] = murel_pos(i);
            bh.b.n_seq_id[i] = 1;
            bh.b.seq_id[i][0] = 0;
            // Every token is an output, so the row index equals the position and the rows appended
            // below follow the row order of the reference.
            bh.b.logits[i] = 1;
        }
        bh.b.n_tokens = int32_t(T);
        ASSERT_EQ(murel_decode(c, bh.b), 0);
        std::vector<float> got;
        for (int32_t i = 0; i < int32_t(T); ++i) {
            const std::vector<float> l = row(c, i);
            got.insert(got.end(), l.begin(), l.end());
        }
        // The fused kernel rounds queries and scores to half precision, through two layers.
        graphtest::expect_close(got, r["logits"], fa ? 8e-3 : 1e-4, fa ? 3e-3 : 1e-4,
                                "flash " + std::to_string(fa));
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
        // Gaps before, between and after the two outputs make a batch index differ from an output
        // row number: token 1 has the first row and token 4 the second.
        bh.b.logits[i] = (i == 1 || i == 4);
    }
    bh.b.n_tokens = 6;
    ASSERT_EQ(murel_decode(c, bh.b), 0);
    const std::vector<float> r1 = row(c, 1), r4 = row(c, 4);
    // Negative indices count back over the output rows, not over the batch tokens: -1 is token 4,
    // -2 is token 1, and -3 has no row left.
    EXPECT_EQ(murel_get_logits_ith(c, -1), murel_get_logits_ith(c, 4));
    EXPECT_EQ(murel_get_logits_ith(c, -2), murel_get_logits_ith(c, 1));
    {
        murel_log_capture log;
        for (int i : {0, 2, 3, 5}) EXPECT_EQ(murel_get_logits_ith(c, i), nullptr) << i;
        EXPECT_EQ(murel_get_logits_ith(c, -3), nullptr);
        EXPECT_TRUE(log.contains("batch.logits[0] != true"));
    }
    // A prefix of 2 tokens ends at position 1 and one of 5 at position 4, the two outputs copied
    // above.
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
    // The count is taken after the first single-token decode, which still had to replace the graph
    // built for four tokens. The two decodes that follow have the same shape, so each adds one.
    const int32_t reused = c->n_reused;
    ASSERT_EQ(decode(c, t, 5, 1, 1), 0);
    ASSERT_EQ(decode(c, t, 6, 1, 1), 0);
    EXPECT_EQ(c->n_reused, reused + 2);

    // The reused graph computes what a fresh one does.
    const std::vector<float> got = row(c, -1);
    murel_context* fresh = make(params());
    // Set before the first decode, so no step of this context can reuse a graph and its counter
    // stays at 0.
    fresh->graph_reuse_disable = true;
    ASSERT_EQ(decode(fresh, t, 0, 7, 1), 0);
    EXPECT_EQ(fresh->n_reused, 0);
    expect_near(got, row(fresh, -1), 1e-5f, "reused graph");
}

// Clearing or cutting the memory lets a sequence be decoded again from there.
TEST_F(CausalContextTest, MemoryEditsAreHonoured) {
    const std::vector<murel_token> t = tokens(40);
    murel_context_params p = params();
    // Two sequences are needed because the last part of the test decodes into sequence 1.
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


// Owns a sampler or a whole chain. As a local it is destroyed before TearDown runs, so the tests
// that attach it to a context free that context before the scope ends.
struct sampler_holder {
    murel_sampler* s;
    explicit sampler_holder(murel_sampler* s) : s(s) {}
    ~sampler_holder() { murel_sampler_free(s); }
    sampler_holder(const sampler_holder&) = delete;
    sampler_holder& operator=(const sampler_holder&) = delete;
};

// Returns only the chain; callers hand it to a sampler_holder, which frees it.
murel_sampler* greedy_chain() {
    murel_sampler* chain = murel_sampler_chain_init(murel_sampler_chain_default_params());
    murel_sampler_chain_add(chain, murel_sampler_init_greedy());
    return chain;
}

// On a tie the lowest token id wins. An empty vector gives 0, since max_element then returns the
// end, which equals the beginning.
murel_token argmax(const std::vector<float>& v) {
    return murel_token(std::max_element(v.begin(), v.end()) - v.begin());
}

// Sequences 0 and 1 side by side in one batch (1 first when swapped), the
// last token of each an output.
void two_sequences(batch_holder& bh, const std::vector<murel_token>& t, size_t n, bool swapped = false) {
    for (size_t s = 0; s < 2; ++s) {
        // Block number of sequence s in the batch. With n = 5, sequence 0 fills indices 0 to 4 and
        // sequence 1 fills 5 to 9; swapped, they change places. The outputs are at 4 and 9 either
        // way.
        const size_t at = swapped ? 1 - s : s;
        for (size_t i = 0; i < n; ++i) {
            const size_t k = at * n + i;
            // Sequence 1 starts three tokens further on, wrapping at the end of t, so the two
            // sequences differ and their rows can be told apart.
            bh.b.token[k] = t[(i + 3 * s) % t.size()];
            bh.b.pos[k] = murel_pos(i);
            bh.b.n_seq_id[k] = 1;
            bh.b.seq_id[k][0] = murel_seq_id(s);
            bh.b.logits[k] = i + 1 == n;
        }
    }
    // The holder must have room for 2 * n tokens; the callers use 10 of 16.
    bh.b.n_tokens = int32_t(2 * n);
}

// A greedy chain inside the graph picks what the host would pick from the
// logits of the plain path; the rows of other sequences keep their full logits.
TEST_F(CausalContextTest, GreedyBackendSamplerPicksTheArgmax) {
    const std::vector<murel_token> t = tokens(12);
    murel_context_params p = params();
    p.n_seq_max = 2;
    murel_context* plain = make(p);
    ASSERT_NE(plain, nullptr);
    batch_holder bh(16);
    two_sequences(bh, t, 5);
    ASSERT_EQ(murel_decode(plain, bh.b), 0);
    const std::vector<float> want0 = row(plain, 4), want1 = row(plain, 9);

    sampler_holder chain(greedy_chain());
    murel_sampler_seq_config cfg = {0, chain.s};
    // Stores a pointer to the local cfg, which must therefore still exist when make reads the
    // parameters.
    p.samplers = &cfg;
    p.n_samplers = 1;
    murel_context* c = make(p);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->sampling.samplers.size(), 1u);

    // Every output sampled: the full logits are not copied at all.
    ASSERT_EQ(decode(c, t, 0, 5, 5), 0);
    // The member function reads the full logits buffer directly, whereas murel_get_logits_ith,
    // used by row, returns the logits kept by the sampler when the output was sampled. That is why
    // this buffer is all zeros and the row below is not.
    const float* full = c->get_logits_ith(-1);
    ASSERT_NE(full, nullptr);
    EXPECT_TRUE(std::all_of(full, full + N_VOCAB, [](float x) { return x == 0.0f; }));
    EXPECT_EQ(murel_get_sampled_token_ith(c, -1), argmax(row(c, -1)));

    // Generation feeds each pick back; from the second step on the graph is reused.
    std::vector<murel_token> gen(t.begin(), t.begin() + 5);
    const int32_t reused = c->n_reused;
    for (int step = 0; step < 3; ++step) {
        gen.push_back(murel_get_sampled_token_ith(c, -1));
        // Decodes just the token appended above, at position gen.size() - 1: 5, then 6, then 7.
        ASSERT_EQ(decode(c, gen, gen.size() - 1, 1, 1), 0) << step;
        EXPECT_EQ(murel_get_sampled_token_ith(c, -1), argmax(row(c, -1))) << step;
    }
    // Three steps give two reuses, because the first goes from a five-token batch to a single
    // token and needs a new graph.
    EXPECT_EQ(c->n_reused, reused + 2);

    // Sequence 0 has grown to eight positions by now, while the batch starts at position 0 again.
    murel_memory_clear(murel_get_memory(c), true);
    ASSERT_EQ(murel_decode(c, bh.b), 0);
    EXPECT_EQ(murel_get_sampled_token_ith(c, 4), argmax(want0));
    EXPECT_EQ(murel_get_sampled_token_ith(c, 9), -1);  // sequence 1 has no sampler
    // Greedy picks without narrowing, so the count is the whole vocabulary. An output without a
    // sampler reports 0 instead.
    EXPECT_EQ(murel_get_sampled_logits_count_ith(c, 4), N_VOCAB);
    EXPECT_EQ(murel_get_sampled_logits_count_ith(c, 9), 0u);
    EXPECT_EQ(murel_get_sampled_probs_ith(c, 4), nullptr);  // greedy computes no probabilities
    EXPECT_EQ(murel_get_sampled_candidates_ith(c, 4), c->vocab_ids.data());
    expect_near(row(c, 4), want0, 2e-4f, "sampled row");
    expect_near(row(c, 9), want1, 2e-4f, "plain row");
    {
        murel_log_capture log;
        // Token 2 is not an output. The result is the same -1 as for an output without a sampler,
        // so only the log message tells the two cases apart.
        EXPECT_EQ(murel_get_sampled_token_ith(c, 2), -1);
        EXPECT_TRUE(log.contains("invalid backend sampled token id 2"));
    }

    // Sequence 1 first in the batch: the rows are read in batch order, sampled results with them.
    batch_holder sw(16);
    two_sequences(sw, t, 5, true);
    murel_memory_clear(murel_get_memory(c), true);
    ASSERT_EQ(murel_decode(c, sw.b), 0);
    // A memory that hands the rows back out of batch order leaves a swap for the next read.
    ASSERT_TRUE(c->output_swaps.empty());
    // Stages a pending swap by hand. The recorded pair exchanges rows 0 and 1 at the next read,
    // and the index entries are exchanged to match, so the two edits cancel out: index 9 still
    // ends sequence 0. The sampled token, count and logits must move together for the checks below
    // to hold.
    c->output_swaps.push_back({0, 1});
    std::swap(c->output_ids[4], c->output_ids[9]);
    EXPECT_EQ(murel_get_sampled_token_ith(c, 9), argmax(want0));
    EXPECT_EQ(murel_get_sampled_token_ith(c, 4), -1);
    EXPECT_EQ(murel_get_sampled_logits_count_ith(c, 9), N_VOCAB);
    expect_near(row(c, 9), want0, 2e-4f, "sampled row, swapped");
    expect_near(row(c, 4), want1, 2e-4f, "plain row, swapped");

    // Detaching asks for a new reservation, after which the plain path is back.
    c->sched_need_reserve = false;
    EXPECT_TRUE(murel_set_sampler(c, 0, nullptr));
    EXPECT_TRUE(c->sched_need_reserve);
    murel_memory_clear(murel_get_memory(c), true);
    ASSERT_EQ(murel_decode(c, bh.b), 0);
    EXPECT_FALSE(c->sched_need_reserve);
    EXPECT_EQ(murel_get_sampled_token_ith(c, 4), -1);
    expect_near(row(c, 4), want0, 2e-4f, "after detaching");
    // The chain is destroyed at the end of this body, before TearDown, so the context using it is
    // freed first. It is the newest in the list, which makes pop_back remove the right entry.
    murel_context_free(c);
    contexts.pop_back();
}

// A chain that narrows the candidates hands back how many it kept, their ids and logits.
TEST_F(CausalContextTest, NarrowingChainKeepsItsCandidates) {
    const std::vector<murel_token> t = tokens(6);
    murel_context* plain = make(params());
    ASSERT_NE(plain, nullptr);
    ASSERT_EQ(decode(plain, t, 0, 6, 6), 0);
    const std::vector<float> want = row(plain, -1);

    sampler_holder chain(murel_sampler_chain_init(murel_sampler_chain_default_params()));
    murel_sampler_chain_add(chain.s, murel_sampler_init_top_k(4));
    murel_sampler_chain_add(chain.s, murel_sampler_init_greedy());
    murel_context* c = make(params());
    ASSERT_NE(c, nullptr);
    // Attaches the chain to an existing context, the other way in besides the samplers field of
    // the parameters.
    ASSERT_TRUE(murel_set_sampler(c, 0, chain.s));
    ASSERT_EQ(decode(c, t, 0, 6, 6), 0);
    ASSERT_EQ(murel_get_sampled_logits_count_ith(c, -1), 4u);
    const float* l = murel_get_sampled_logits_ith(c, -1);
    const murel_token* ids = murel_get_sampled_candidates_ith(c, -1);
    ASSERT_NE(l, nullptr);
    ASSERT_NE(ids, c->vocab_ids.data());
    // The ordinary getter returns the narrowed logits too, so only 4 values are meaningful here.
    // The row helper, which copies N_VOCAB values, does not fit this case.
    EXPECT_EQ(murel_get_logits_ith(c, -1), l);
    std::vector<murel_token> top(N_VOCAB);
    for (size_t k = 0; k < N_VOCAB; ++k) top[k] = murel_token(k);
    // Ranks the token ids by their logits in the plain context; the first four are the expected
    // candidates and the first alone is the expected pick.
    std::sort(top.begin(), top.end(), [&](murel_token a, murel_token b) { return want[size_t(a)] > want[size_t(b)]; });
    std::vector<murel_token> got(ids, ids + 4);
    std::vector<murel_token> top4(top.begin(), top.begin() + 4);
    // The order in which the chain keeps its candidates is not part of the check, so both lists
    // are sorted by id and compared as sets.
    std::sort(got.begin(), got.end());
    std::sort(top4.begin(), top4.end());
    EXPECT_EQ(got, top4);
    // Reads through ids, not the sorted copy, because l[k] belongs to ids[k] in the chain's own
    // order.
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(l[k], want[size_t(ids[k])], 2e-4f) << k;
    EXPECT_EQ(murel_get_sampled_token_ith(c, -1), top[0]);
    murel_context_free(c);
    contexts.pop_back();
}

TEST_F(CausalContextTest, BackendSamplerRefusals) {
    sampler_holder chain(greedy_chain());
    sampler_holder lone(murel_sampler_init_greedy());
    {
        // Only chains run inside the graph.
        murel_log_capture log;
        murel_sampler_seq_config cfg = {0, lone.s};
        murel_context_params p = params();
        p.samplers = &cfg;
        p.n_samplers = 1;
        // A bad sampler in the parameters makes context creation fail as a whole, while
        // murel_set_sampler below returns false and leaves a context that can still be used.
        EXPECT_EQ(murel_init_from_model(model, p), nullptr);
        EXPECT_TRUE(log.contains("the backend samplers must be of type murel_sampler_chain"));
    }
    murel_context* c = make(params());
    ASSERT_NE(c, nullptr);
    {
        murel_log_capture log(OVRA_LOG_LEVEL_WARN);
        EXPECT_FALSE(murel_set_sampler(c, 0, lone.s));
        EXPECT_TRUE(log.contains("cannot be offloaded to the backend"));
    }
    EXPECT_TRUE(murel_set_sampler(c, 0, chain.s));
    // Attached again, also after being detached: its graph part is set up once.
    EXPECT_TRUE(murel_set_sampler(c, 0, chain.s));
    // A refused sampler does not leave the earlier one in place: the chain attached just before is
    // gone as well, so it has to be attached again for the decode below.
    EXPECT_FALSE(murel_set_sampler(c, 0, lone.s));
    EXPECT_TRUE(c->sampling.samplers.empty());
    EXPECT_TRUE(murel_set_sampler(c, 0, chain.s));

    // One sampled output per sequence by default.
    const std::vector<murel_token> t = tokens(4);
    batch_holder bh(4);
    for (int i = 0; i < 4; ++i) {
        bh.b.token[i] = t[size_t(i)];
        bh.b.pos[i] = i;
        bh.b.n_seq_id[i] = 1;
        bh.b.seq_id[i][0] = 0;
        // Tokens 2 and 3 are both outputs of sequence 0, one more than the limit.
        bh.b.logits[i] = i >= 2;
    }
    bh.b.n_tokens = 4;
    murel_log_capture log;
    EXPECT_EQ(murel_decode(c, bh.b), -1);
    EXPECT_TRUE(log.contains("backend sampling supports at most 1 outputs per sequence (seq_id 0 had 2)"));
    // The batch is refused as a whole, before any of its tokens reaches the cache.
    EXPECT_EQ(murel_memory_seq_pos_max(murel_get_memory(c), 0), -1);
    murel_context_free(c);
    contexts.pop_back();
}

// A control vector adds its row to the output of the layers in its range.
TEST_F(CausalContextTest, ControlVectorAddsToTheLayerOutput) {
    murel_context* c = make(params());
    ASSERT_NE(c, nullptr);
    // The input of layer 1 is the output of layer 0. The model has two layers, so index 2 stands
    // for the output of the last one.
    c->set_embeddings_layer_inp(1, true);
    c->set_embeddings_layer_inp(2, true);
    const std::vector<murel_token> t = tokens(5);
    // Clears the memory so that each run starts at position 0 with the same tokens. The result
    // holds layer 0's output at index 0 and layer 1's at index 1, copied so that they survive the
    // next run.
    auto run = [&]() {
        murel_memory_clear(murel_get_memory(c), true);
        EXPECT_EQ(decode(c, t, 0, 5, 5), 0);
        std::vector<std::vector<float>> out;
        for (uint32_t lid : {1u, 2u}) {
            const float* r = murel_get_embeddings_layer_inp(c, lid);
            // There is a row for each of the five tokens, although only the last one asks for
            // logits.
            out.emplace_back(r, r + 5 * N_EMBD);
        }
        return out;
    };
    const auto base = run();
    std::vector<float> v(N_EMBD);
    // Each column gets a different value, from -1.0 upwards in steps of 0.25, so a value added to
    // the wrong column would show.
    for (size_t j = 0; j < N_EMBD; ++j) v[j] = 0.25f * float(j) - 1.0f;

    c->sched_need_reserve = false;
    EXPECT_EQ(murel_set_adapter_cvec(c, v.data(), v.size(), N_EMBD, 1, 1), 0);
    EXPECT_TRUE(c->sched_need_reserve);
    const auto steered = run();
    // Compared exactly: nothing ahead of layer 1 changes, so the same arithmetic must give the
    // same bits.
    EXPECT_EQ(steered[0], base[0]);  // layer 0's output is out of range
    for (size_t k = 0; k < 5 * N_EMBD; ++k) {
        // The same vector is added to every token's row, hence the index modulo N_EMBD.
        EXPECT_NEAR(steered[1][k], base[1][k] + v[k % N_EMBD], 1e-5f) << k;
    }
    // A range that ends before layer 1 leaves it alone too.
    EXPECT_EQ(murel_set_adapter_cvec(c, v.data(), v.size(), N_EMBD, 0, 0), 0);
    EXPECT_EQ(run()[1], base[1]);

    {
        murel_log_capture log;
        EXPECT_EQ(murel_set_adapter_cvec(c, v.data(), v.size(), N_EMBD + 1, 1, 1), -1);
        EXPECT_TRUE(log.contains("control vector n_embd does not match model"));
    }
    // Sets a working vector first so that the call with null data has something to remove; the
    // output must then equal the unsteered one exactly.
    EXPECT_EQ(murel_set_adapter_cvec(c, v.data(), v.size(), N_EMBD, 1, 1), 0);
    EXPECT_EQ(murel_set_adapter_cvec(c, nullptr, 0, 0, 0, 0), 0);
    EXPECT_EQ(run()[1], base[1]);
}

}  // namespace
