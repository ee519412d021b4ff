// The inference context through the library's entry points: parameter
// resolution, decode in micro-batches, outputs, graph reuse, threads and
// pools, and the failures a caller sees.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "context_test_util.h"
#include "model_test_util.h"
#include "murel-kv-cache-dsv4.h"
#include "murel-moe-cache.h"
#include "ovra-alloc.h"
#include "ovra-cpu-impl.h"

using namespace ctxtest;

namespace {

// Matches a substring, so callers can leave out the prefix and the variable parts of a log line.
// The log must be captured before the call whose message is being looked for.
bool has_line(const murel_log_capture& log, const std::string& part) {
    for (const std::string& l : log.lines) {
        if (l.find(part) != std::string::npos) return true;
    }
    return false;
}

// Owns one batch and frees it at the end of the scope, including when an ASSERT leaves the test
// early. The capacity is n tokens with one sequence id per token; the caller still fills the
// arrays and sets n_tokens. Don't copy a holder: both copies would free the same arrays.
struct batch_holder {
    murel_batch b;
    explicit batch_holder(int32_t n) : b(murel_batch_init(n, 0, 1)) {}
    ~batch_holder() { murel_batch_free(b); }
};

// The model and its architecture registration are loaded once and shared by the suite, while
// contexts belong to a single test and are freed after it. A test that changes something reached
// through the model or a backend device must put it back, or later tests see the change.
class ContextTest : public ::testing::Test {
protected:
    // The order matters: the file must be on disk before the load, and the architecture is
    // registered before the model is read. The test that follows checks the model for null, since
    // nothing is asserted here.
    static void SetUpTestSuite() {
        murel_backend_init();
        dir = new scratch_dir("context");
        path = dir->file("ctx.okto");
        ctx_file().save(path);
        reg = new ctx_arch_registration();
        model = murel_model_load_from_file(path.c_str(), murel_model_default_params());
    }
    // Undoes the setup in reverse, so the registration outlives the model that was loaded under
    // it. The contexts are already gone by then, because TearDown runs after each test.
    static void TearDownTestSuite() {
        murel_model_free(model);
        delete reg;
        delete dir;
        murel_backend_free();
    }
    // Runs after an early ASSERT return too, so a test need not free the contexts it has recorded
    // in the list.
    void TearDown() override {
        for (murel_context* c : contexts) murel_context_free(c);
    }

    // The defaults keep n_ubatch at half of n_batch. A batch of 600 tokens is therefore accepted
    // as one batch but is larger than a micro-batch, which tests below depend on.
    murel_context_params params(uint32_t n_ctx = 1024, uint32_t n_batch = 1024, uint32_t n_ubatch = 512) {
        murel_context_params p = murel_context_default_params();
        p.n_ctx = n_ctx;
        p.n_batch = n_batch;
        p.n_ubatch = n_ubatch;
        p.n_threads = 2;
        p.n_threads_batch = 2;
        return p;
    }

    // A context over the test memory (the architecture keeps none of its own).
    murel_context* make(const murel_context_params& p, size_t cells = 4096) {
        murel_context* c = murel_init_from_model(model, p);
        if (!c) return nullptr;
        // Recorded before the memory is attached, so the context is freed whatever happens next. A
        // refused context returned above and is not in the list.
        contexts.push_back(c);
        c->memory = std::make_unique<pos_memory>(cells);
        // The context was built without this memory, so whatever it reserved did not count it.
        // Raising the flag makes the next decode reserve again with the memory in place.
        c->sched_need_reserve = true;
        return c;
    }
    // The cast is unchecked. It holds for contexts from make() whose memory has not been replaced;
    // a test that installs another memory type must do its own cast.
    static pos_memory& mem(murel_context* c) { return *static_cast<pos_memory*>(c->memory.get()); }

    // Decodes tokens[first, first + n) at their positions in chunks of `chunk`; logits of the last one only.
    static int32_t decode(murel_context* c, const std::vector<murel_token>& tokens, size_t first, size_t n,
                          size_t chunk) {
        // With first = 0, n = 600 and chunk = 512 the loop sends batches of 512 and 88 tokens.
        // Positions continue across the chunks, so the result should not depend on how the tokens
        // are cut.
        for (size_t at = first; at < first + n; at += chunk) {
            const size_t m = std::min(chunk, first + n - at);
            batch_holder bh{int32_t(m)};
            for (size_t i = 0; i < m; ++i) {
                bh.b.token[i] = tokens[at + i];
                bh.b.pos[i] = murel_pos(at + i);
                bh.b.n_seq_id[i] = 1;
                bh.b.seq_id[i][0] = 0;
                // True for the final token of this chunk, so each chunk yields one output row and
                // index -1 afterwards names the row of the newest token.
                bh.b.logits[i] = i + 1 == m;
            }
            bh.b.n_tokens = int32_t(m);
            const int32_t r = murel_decode(c, bh.b);
            // Stops at the first status that is not zero, so the caller sees the code of the chunk
            // that failed and later chunks are not sent.
            if (r != 0) return r;
        }
        return 0;
    }
    // Copies the row out of the context, so it can still be compared after that context decodes
    // again. A missing row gives an empty vector, which the callers' size checks catch.
    static std::vector<float> last_logits(murel_context* c) {
        const float* l = murel_get_logits_ith(c, -1);
        return l ? std::vector<float>(l, l + N_VOCAB) : std::vector<float>{};
    }

    // A fixed sequence, so two contexts can be given identical input: i = 0, 1, 2 give 3, 10, 17
    // before the modulo, which keeps the ids inside the vocabulary.
    static std::vector<murel_token> tokens(size_t n) {
        std::vector<murel_token> t(n);
        for (size_t i = 0; i < n; ++i) t[i] = murel_token((i * 7 + 3) % N_VOCAB);
        return t;
    }

    static scratch_dir* dir;
    static std::string path;
    static ctx_arch_registration* reg;
    static murel_model* model;
    // The contexts TearDown will free. A test that calls murel_init_from_model directly has to
    // push the result here or free it itself, but not both.
    std::vector<murel_context*> contexts;
};

scratch_dir* ContextTest::dir = nullptr;
std::string ContextTest::path;
ctx_arch_registration* ContextTest::reg = nullptr;
murel_model* ContextTest::model = nullptr;

// Checks the values a context settles on against those requested. These contexts come straight
// from murel_init_from_model, without make(), so no test memory is attached and murel_get_memory
// gives null.
TEST_F(ContextTest, ResolvesParameters) {
    ASSERT_NE(model, nullptr);
    {
        murel_log_capture log(OVRA_LOG_LEVEL_INFO);
        murel_context_params p = murel_context_default_params();
        p.n_threads = p.n_threads_batch = 1;
        murel_context* c = murel_init_from_model(model, p);
        ASSERT_NE(c, nullptr);
        contexts.push_back(c);
        EXPECT_EQ(murel_n_ctx(c), 512u);
        EXPECT_EQ(murel_n_ctx_seq(c), 512u);
        EXPECT_EQ(murel_n_batch(c), 512u);
        EXPECT_EQ(murel_n_ubatch(c), 512u);
        // The output limit was not set by the caller; it is expected to resolve to the batch size,
        // 512, with one output per sequence.
        EXPECT_EQ(c->get_cparams().n_outputs_max, 512u);
        EXPECT_EQ(c->get_cparams().n_outputs_max_per_seq, 1u);
        EXPECT_EQ(murel_get_memory(c), nullptr);
        EXPECT_TRUE(has_line(log, "n_ctx_seq (512) < n_ctx_train (4096)"));
        EXPECT_EQ(c->vocab_ids.size(), size_t(N_VOCAB));
    }
    struct row {
        uint32_t n_ctx, n_seq_max;
        bool unified;
        uint32_t want_ctx, want_seq;
    };
    // A request of 1000 is expected to become 1024. Split over 4 sequences that is 256 each; with
    // a unified cache each of the 3 sequences sees the full 1024; 0 sequences counts as one. In
    // the last row 1024 / 3 is 341, the share comes down to 256, and the total shrinks to 3 * 256
    // = 768.
    for (const row& r : {row{1000, 4, false, 1024, 256}, row{1000, 3, true, 1024, 1024}, row{1000, 0, false, 1024, 1024},
                         row{1024, 3, false, 768, 256}}) {
        murel_context_params p = params(r.n_ctx);
        p.n_seq_max = r.n_seq_max;
        p.kv_unified = r.unified;
        murel_context* c = murel_init_from_model(model, p);
        ASSERT_NE(c, nullptr) << r.n_ctx << " " << r.n_seq_max;
        contexts.push_back(c);
        EXPECT_EQ(murel_n_ctx(c), r.want_ctx) << r.n_seq_max;
        EXPECT_EQ(murel_n_ctx_seq(c), r.want_seq) << r.n_seq_max;
    }
    murel_context_params p = params();
    p.rope_scaling_type = 0;
    // With scaling type 0 the requested factor of 0.5 is expected to be ignored, leaving the
    // neutral 1.0.
    p.rope_freq_scale = 0.5f;
    murel_context* c = murel_init_from_model(model, p);
    ASSERT_NE(c, nullptr);
    contexts.push_back(c);
    EXPECT_EQ(c->get_cparams().rope_freq_scale, 1.0f);
    EXPECT_EQ(c->get_cparams().n_rs_seq, 0u);
}

// A refused context comes back as null and the reason is found only in the log, so each case
// checks both. Checking null alone would pass for the wrong reason.
TEST_F(ContextTest, RefusesBadParameters) {
    struct row {
        const char* what;
        uint32_t n_seq_max, n_outputs_max, n_batch, n_ubatch;
        const char* message;
    };
    // Each row breaks one rule: 257 is one above the sequence limit, 8 sequences cannot share 4
    // outputs, and both batch sizes are zero in the last. An n_outputs_max of 0 means the caller
    // left it open.
    for (const row& r : {row{"too many sequences", 257, 0, 1024, 512, "n_seq_max must be <= 256"},
                         row{"more sequences than outputs", 8, 4, 1024, 512, "must not exceed n_outputs_max"},
                         row{"no batch", 1, 0, 0, 0, "n_batch and n_ubatch cannot both be zero"}}) {
        // A new capture for each row, so that a message logged for an earlier row cannot satisfy
        // this one.
        murel_log_capture log;
        murel_context_params p = params(4096, r.n_batch, r.n_ubatch);
        p.n_seq_max = r.n_seq_max;
        p.n_outputs_max = r.n_outputs_max;
        EXPECT_EQ(murel_init_from_model(model, p), nullptr) << r.what;
        EXPECT_TRUE(has_line(log, r.message)) << r.what;
    }
    // The CPU pool counts threads in 16 bits: a larger count is refused here, not asserted at decode.
    for (const auto& counts : {std::pair<int32_t, int32_t>{70000, 4}, {4, 65536}}) {
        murel_log_capture log;
        murel_context_params p = params();
        p.n_threads = counts.first;
        p.n_threads_batch = counts.second;
        EXPECT_EQ(murel_init_from_model(model, p), nullptr) << counts.first << " " << counts.second;
        EXPECT_TRUE(has_line(log, "n_threads and n_threads_batch must be <= 65535"));
    }
    murel_log_capture log;
    EXPECT_EQ(murel_init_from_model(nullptr, params()), nullptr);
    EXPECT_TRUE(has_line(log, "model cannot be NULL"));
    murel_context_params p = params();
    p.type_v = OVRA_TYPE_Q8_0;
    // Type 0 turns flash attention off, unlike the automatic setting of -1. The quantized V type
    // is then refused for lack of it.
    p.flash_attn_type = 0;
    EXPECT_EQ(murel_init_from_model(model, p), nullptr);
    EXPECT_TRUE(has_line(log, "quantized V cache requires flash_attn to be enabled"));
}

// Decodes the same tokens in large batches and one at a time, and expects the final logits to
// agree within 1e-4. At n = 600 the batched context gets 512 and then 88 tokens, so its second
// batch has to read what the first left in the memory.
TEST_F(ContextTest, BatchedDecodeMatchesTokenByToken) {
    const std::vector<murel_token> t = tokens(600);
    for (size_t n : {size_t(1), size_t(7), size_t(600)}) {
        murel_context* batched = make(params());
        murel_context* single = make(params());
        ASSERT_NE(batched, nullptr);
        ASSERT_NE(single, nullptr);
        ASSERT_EQ(decode(batched, t, 0, n, 512), 0) << n;
        ASSERT_EQ(decode(single, t, 0, n, 1), 0) << n;
        const std::vector<float> a = last_logits(batched), b = last_logits(single);
        ASSERT_EQ(a.size(), size_t(N_VOCAB));
        ASSERT_EQ(b.size(), size_t(N_VOCAB));
        for (size_t k = 0; k < N_VOCAB; ++k) EXPECT_NEAR(a[k], b[k], 1e-4f) << n << " " << k;
        // One cell per token and a highest position of n - 1 show that no token was stored twice
        // or lost in the splitting.
        EXPECT_EQ(mem(batched).used(), n);
        EXPECT_EQ(murel_memory_seq_pos_max(murel_get_memory(batched), 0), murel_pos(n - 1));
    }
}

// Rows are asked for by batch index, or by a negative index that counts back from the last output.
// With outputs at 1 and 3, index -1 is row 3, -2 is row 1, and -3 has nothing to name.
TEST_F(ContextTest, OutputsOnlyWhereRequested) {
    murel_context* c = make(params());
    ASSERT_NE(c, nullptr);
    batch_holder bh(5);
    for (int i = 0; i < 5; ++i) {
        bh.b.token[i] = i + 1;
        bh.b.pos[i] = i;
        bh.b.n_seq_id[i] = 1;
        bh.b.seq_id[i][0] = 0;
        bh.b.logits[i] = (i == 1 || i == 3);
    }
    bh.b.n_tokens = 5;
    ASSERT_EQ(murel_decode(c, bh.b), 0);
    const float* r1 = murel_get_logits_ith(c, 1);
    const float* r3 = murel_get_logits_ith(c, 3);
    ASSERT_NE(r1, nullptr);
    ASSERT_NE(r3, nullptr);
    EXPECT_EQ(murel_get_logits_ith(c, -1), r3);
    EXPECT_EQ(murel_get_logits_ith(c, -2), r1);
    // The two rows must differ; otherwise the pointer checks above could pass on a context that
    // puts the same values in both.
    EXPECT_NE(std::memcmp(r1, r3, N_VOCAB * sizeof(float)), 0);

    // Row 3 of a separate decode of the same prefix agrees with the batch's row 3.
    const std::vector<float> row3(r3, r3 + N_VOCAB);
    murel_context* ref = make(params());
    // The tokens the batch held at positions 0 to 3. Token 5 at position 4 is left out, so
    // agreement also shows that a later token does not affect an earlier row.
    std::vector<murel_token> t = {1, 2, 3, 4};
    ASSERT_EQ(decode(ref, t, 0, 4, 512), 0);
    const std::vector<float> want = last_logits(ref);
    for (size_t k = 0; k < N_VOCAB; ++k) EXPECT_NEAR(row3[k], want[k], 1e-4f);

    murel_log_capture log;
    // Index 0 lies inside the batch but had no output requested, while 5000 lies outside it. Both
    // give null, with different messages.
    EXPECT_EQ(murel_get_logits_ith(c, 0), nullptr);
    EXPECT_TRUE(has_line(log, "batch.logits[0] != true"));
    EXPECT_EQ(murel_get_logits_ith(c, 5000), nullptr);
    EXPECT_TRUE(has_line(log, "out of range"));
    EXPECT_EQ(murel_get_logits_ith(c, -3), nullptr);
}

// The counters are compared as differences, because the decodes that set up the test move them
// too.
TEST_F(ContextTest, EqualShapedDecodeReusesTheGraph) {
    murel_context* c = make(params());
    ASSERT_NE(c, nullptr);
    const std::vector<murel_token> t = tokens(8);
    ASSERT_EQ(decode(c, t, 0, 4, 4), 0);
    ASSERT_EQ(decode(c, t, 4, 1, 1), 0);
    // Read after the first one-token decode: that one follows a batch of 4, so its shape is new
    // and it cannot reuse the graph. The two decodes below have its shape and should add exactly
    // 2.
    const int32_t reused = c->n_reused;
    const int32_t diff = c->n_diff;
    ASSERT_EQ(decode(c, t, 5, 1, 1), 0);
    ASSERT_EQ(decode(c, t, 6, 1, 1), 0);
    EXPECT_EQ(c->n_reused, reused + 2);
    EXPECT_EQ(c->n_diff, diff);

    // A different shape rebuilds, and so does any decode once reuse is switched off.
    ASSERT_EQ(decode(c, t, 7, 1, 1), 0);
    c->graph_reuse_disable = true;
    // Decoding starts again at position 0, so the cells holding the old positions have to go
    // first.
    c->memory->clear(true);
    ASSERT_EQ(decode(c, t, 0, 1, 1), 0);
    ASSERT_EQ(decode(c, t, 1, 1, 1), 0);
    // The third reuse comes from the decode of token 7, made while reuse was still on. The two
    // decodes after the switch add nothing, although their shapes are equal.
    EXPECT_EQ(c->n_reused, reused + 3);
}

// The window starts at id 4 and covers 8 ids, so 4 to 11 keep their logits and the rest read as
// minus infinity. The row still has N_VOCAB entries, so callers go on indexing it by token id.
TEST_F(ContextTest, VocabularyWindowMasksTheRest) {
    murel_context* c = make(params());
    ASSERT_NE(c, nullptr);
    const std::vector<murel_token> t = tokens(3);
    ASSERT_EQ(decode(c, t, 0, 3, 512), 0);
    const std::vector<float> full = last_logits(c);

    murel_set_vocab_window(c, 4, 8);
    EXPECT_TRUE(c->sched_need_reserve);
    // The same three tokens are decoded at the same positions from an empty memory, which leaves
    // the window as the one difference from the full run.
    c->memory->clear(true);
    ASSERT_EQ(decode(c, t, 0, 3, 512), 0);
    const std::vector<float> win = last_logits(c);
    ASSERT_EQ(win.size(), size_t(N_VOCAB));
    for (size_t k = 0; k < N_VOCAB; ++k) {
        if (k >= 4 && k < 12) {
            EXPECT_NEAR(win[k], full[k], 1e-5f) << k;
        } else {
            EXPECT_TRUE(std::isinf(win[k]) && win[k] < 0) << k;
        }
    }
    // Setting the same window again asks for nothing.
    c->sched_reserve();
    murel_set_vocab_window(c, 4, 8);
    EXPECT_FALSE(c->sched_need_reserve);
}

// Different counts, 3 and 5, are used for one-token and larger decodes, so the value left in the
// CPU backend after a decode shows which setting was applied.
TEST_F(ContextTest, ThreadCountsAndPoolsHonoured) {
    murel_context_params p = params();
    p.n_threads = 3;
    p.n_threads_batch = 5;
    murel_context* c = make(p);
    ASSERT_NE(c, nullptr);
    ovra_threadpool_params tpp = ovra_threadpool_params_default(3);
    ovra_threadpool_params tbp = ovra_threadpool_params_default(5);
    ovra_threadpool* tp = ovra_threadpool_new(&tpp);
    ovra_threadpool* tb = ovra_threadpool_new(&tbp);
    murel_attach_threadpool(c, tp, tb);
    EXPECT_EQ(murel_n_threads(c), 3);
    EXPECT_EQ(murel_n_threads_batch(c), 5);
    auto* cpu = static_cast<ovra_backend_cpu_context*>(c->backend_cpu->context);

    const std::vector<murel_token> t = tokens(4);
    // Two tokens count as a batch and take the batch threads and pool. The one-token decode below
    // switches the same backend over to the other pair.
    ASSERT_EQ(decode(c, t, 0, 2, 2), 0);
    EXPECT_EQ(cpu->n_threads, 5);
    EXPECT_EQ(cpu->threadpool, tb);
    ASSERT_EQ(decode(c, t, 2, 1, 1), 0);
    EXPECT_EQ(cpu->n_threads, 3);
    EXPECT_EQ(cpu->threadpool, tp);

    // Detach comes before the pools are freed, because the context lives on until TearDown and
    // must not keep pointers to them. The decode in between shows that it works with no pool
    // attached.
    murel_detach_threadpool(c);
    ASSERT_EQ(decode(c, t, 3, 1, 1), 0);
    EXPECT_EQ(cpu->threadpool, nullptr);
    ovra_threadpool_free(tp);
    ovra_threadpool_free(tb);
}

// A host buffer type that refuses every allocation.
ovra_backend_buffer_t refuse_alloc(ovra_backend_buffer_type_t, size_t) { return nullptr; }
const char* refuse_name(ovra_backend_buffer_type_t) { return "Refusing"; }
size_t refuse_align(ovra_backend_buffer_type_t) { return 32; }
bool refuse_is_host(ovra_backend_buffer_type_t) { return true; }

TEST_F(ContextTest, ReservationFailureHasItsOwnStatus) {
    murel_context* c = make(params());
    ASSERT_NE(c, nullptr);
    // Static because the context holds pointers to this type until TearDown, after the test body
    // has returned.
    static ovra_backend_buffer_type refusing = {
        {refuse_name, refuse_alloc, nullptr, refuse_align, nullptr, nullptr, nullptr, refuse_is_host}, nullptr, nullptr};
    for (auto& b : c->backend_buft) b = &refusing;
    // Dropping the scheduler and raising the flag makes the next decode set up again from the
    // replaced buffer types, instead of going on with what it already holds.
    c->sched.reset();
    c->sched_need_reserve = true;

    murel_log_capture log;
    const std::vector<murel_token> t = tokens(2);
    EXPECT_EQ(decode(c, t, 0, 2, 2), MUREL_DECODE_RESERVE_FAILED);
    EXPECT_TRUE(has_line(log, "failed to allocate compute pp buffers"));
    EXPECT_TRUE(has_line(log, "failed to decode, ret = -4"));
    // The failure comes before any cell is taken, so the caller could send the same tokens again
    // at the same positions.
    EXPECT_EQ(mem(c).used(), 0u);

    murel_batch_ext* none = nullptr;
    EXPECT_EQ(murel_process(c, 2, none), -1);
}

// Counts matching lines, not matches: a line holding the text twice adds 1. Used where a message
// must appear an exact number of times.
size_t count_lines(const murel_log_capture& log, const std::string& part) {
    size_t n = 0;
    for (const std::string& l : log.lines) n += l.find(part) != std::string::npos;
    return n;
}

// A reservation that fails is not asked for again: the next decode goes on
// with the buffers the scheduler holds and computes what a sound context does.
TEST_F(ContextTest, AFailedReservationIsNotRetried) {
    const std::vector<murel_token> t = tokens(3);
    murel_context* sound = make(params());
    ASSERT_NE(sound, nullptr);
    ASSERT_EQ(decode(sound, t, 0, 3, 3), 0);
    const std::vector<float> want = last_logits(sound);

    murel_context* c = make(params());
    ASSERT_NE(c, nullptr);
    // Makes the test memory fail the reservation while ordinary decodes still work, which is what
    // lets the second decode succeed.
    mem(c).refuse_full = true;
    murel_log_capture log;
    EXPECT_EQ(decode(c, t, 0, 3, 3), MUREL_DECODE_RESERVE_FAILED);
    // The flag is down even though the reservation failed. This is what keeps the next decode from
    // reserving again.
    EXPECT_FALSE(c->sched_need_reserve);
    EXPECT_EQ(mem(c).used(), 0u);
    ASSERT_EQ(decode(c, t, 0, 3, 3), 0);
    // Compared exactly, without a tolerance: both contexts decode the same three tokens in one
    // batch, so the results should match to the last bit.
    EXPECT_EQ(last_logits(c), want);
    // Two decodes but one failure and one reservation in the log, so the second decode did not try
    // again.
    EXPECT_EQ(count_lines(log, "failed to initialize memory module"), 1u);
    EXPECT_EQ(count_lines(log, "sched_reserve: reserving ..."), 1u);
}

bool refuse_every_op(ovra_backend_dev_t, const ovra_tensor*) { return false; }

// A graph that no backend runs is never computed: every decode reserves
// again and fails, until the backends run it.
TEST_F(ContextTest, AGraphNoBackendRunsFailsEveryDecode) {
    murel_context* c = make(params());
    ASSERT_NE(c, nullptr);
    // The function pointers sit in the device, not in the context, so the change reaches other
    // users of that device. The originals are kept here to be put back.
    std::vector<std::pair<ovra_backend_dev_t, bool (*)(ovra_backend_dev_t, const ovra_tensor*)>> saved;
    for (ovra_backend_t b : c->backend_ptrs) {
        saved.push_back({b->device, b->device->iface.supports_op});
        b->device->iface.supports_op = refuse_every_op;
    }
    murel_log_capture log;
    const std::vector<murel_token> t = tokens(2);
    const int32_t first = decode(c, t, 0, 2, 2), second = decode(c, t, 0, 2, 2);
    // Restored before anything is checked. The statuses are held in locals and no ASSERT stands
    // between the change and this line, so an early return cannot leave the devices refusing.
    for (auto& d : saved) d.first->iface.supports_op = d.second;
    EXPECT_EQ(first, MUREL_DECODE_RESERVE_FAILED);
    EXPECT_EQ(second, MUREL_DECODE_RESERVE_FAILED);
    // Unlike a reservation the memory refused, this one leaves the flag up. That is why the log
    // has two refusals for two decodes, and why the last decode recovers without help.
    EXPECT_TRUE(c->sched_need_reserve);
    EXPECT_EQ(count_lines(log, "no backend runs operator"), 2u);
    EXPECT_EQ(decode(c, t, 0, 2, 2), 0);
}

bool abort_always(void*) { return true; }

// An abort callback that returns true stops the computation after the batch has been placed, so
// the cells have to be taken out again. The status tells the two outcomes apart: 2 when the
// removal worked, -2 when the memory refused it and the cells may still be there.
TEST_F(ContextTest, FailedStepIsRemovedFromTheMemory) {
    murel_context_params p = params();
    p.abort_callback = abort_always;
    for (bool refuse : {false, true}) {
        murel_context* c = make(p);
        ASSERT_NE(c, nullptr);
        mem(c).refuse_rm = refuse;
        murel_log_capture log(OVRA_LOG_LEVEL_WARN);
        const std::vector<murel_token> t = tokens(3);
        const int32_t r = decode(c, t, 0, 3, 3);
        // One removal call in both cases: a refusal is reported, not tried again. The range runs
        // from the batch's first position, 0, without an upper end.
        EXPECT_EQ(mem(c).n_seq_rm, 1);
        EXPECT_TRUE(has_line(log, "removing memory module entries for seq_id = 0, pos = [0, +inf)"));
        if (refuse) {
            EXPECT_EQ(r, -2);
            EXPECT_TRUE(has_line(log, "the memory refused to remove seq_id = 0"));
        } else {
            EXPECT_EQ(r, 2);
            EXPECT_EQ(mem(c).used(), 0u);
        }
    }
}

// The memory has 4 cells, so 8 tokens cannot be placed. That gives status 1 and a warning, without
// the "failed to decode" line that goes with negative statuses such as -4.
TEST_F(ContextTest, MemoryThatCannotPlaceTheBatch) {
    murel_context* c = make(params(), 4);
    ASSERT_NE(c, nullptr);
    murel_log_capture log(OVRA_LOG_LEVEL_WARN);
    const std::vector<murel_token> t = tokens(8);
    EXPECT_EQ(decode(c, t, 0, 8, 8), 1);
    EXPECT_TRUE(has_line(log, "failed to find a memory slot for batch of size 8"));
    EXPECT_FALSE(has_line(log, "failed to decode"));
    // Four tokens need the whole memory, so success here also shows that the failed batch left no
    // cell taken.
    EXPECT_EQ(decode(c, t, 0, 4, 4), 0);
}

// The context is made without make(), so it has no memory and decode runs the batch as an encoder
// would. For a sequence that fits in one pass the logits should match those of a context with
// memory.
TEST_F(ContextTest, WithoutMemoryDecodeEncodes) {
    murel_context* c = murel_init_from_model(model, params());
    ASSERT_NE(c, nullptr);
    contexts.push_back(c);
    const std::vector<murel_token> t = tokens(7);
    ASSERT_EQ(decode(c, t, 0, 7, 7), 0);
    const std::vector<float> a = last_logits(c);
    murel_context* m = make(params());
    ASSERT_EQ(decode(m, t, 0, 7, 7), 0);
    const std::vector<float> b = last_logits(m);
    ASSERT_EQ(a.size(), b.size());
    for (size_t k = 0; k < a.size(); ++k) EXPECT_NEAR(a[k], b[k], 1e-5f);
    // One pass only: a batch above n_ubatch is refused.
    murel_log_capture log;
    // 600 tokens are within n_batch (1024) but above n_ubatch (512). With a memory such a batch
    // could be split; here later tokens would have no way to see earlier ones.
    EXPECT_EQ(decode(c, tokens(600), 0, 600, 600), -1);
    EXPECT_TRUE(has_line(log, "the encoder reads the batch in one pass"));
}

// With n_ubatch = 2 the five tokens run as micro-batches of 2, 2 and 1. The captured rows must
// still come out joined in batch order.
TEST_F(ContextTest, CapturedLayerInputsInBatchOrder) {
    murel_context* c = make(params(1024, 1024, 2));
    ASSERT_NE(c, nullptr);
    c->set_embeddings_layer_inp(0, true);
    EXPECT_TRUE(c->sched_need_reserve);
    const std::vector<murel_token> t = tokens(5);
    ASSERT_EQ(decode(c, t, 0, 5, 5), 0);
    const float* rows = murel_get_embeddings_layer_inp(c, 0);
    ASSERT_NE(rows, nullptr);
    // Rebuilds the token and position tables with the same generator, to compute the expected
    // input of layer 0: row k is the embedding of t[k] plus the one for position k. A row out of
    // place would then miss in both terms.
    const std::vector<float> tok = wave(size_t(N_EMBD) * N_VOCAB, 1), pos = wave(size_t(N_EMBD) * N_CTX_TRAIN, 2);
    for (size_t k = 0; k < 5; ++k) {
        for (size_t j = 0; j < N_EMBD; ++j) {
            const float want = tok[size_t(t[k]) * N_EMBD + j] + pos[k * N_EMBD + j];
            ASSERT_NEAR(rows[k * N_EMBD + j], want, 1e-6f) << k << " " << j;
        }
    }
}

TEST_F(ContextTest, SameAdaptersAskForNoReservation) {
    murel_context* c = make(params());
    ASSERT_NE(c, nullptr);
    // Lowers the flag, so that a raised flag below can be put down to the adapter call.
    c->sched_reserve();
    // Adapters are only compared by identity here.
    auto* a = reinterpret_cast<murel_adapter_lora*>(uintptr_t(0x1000));
    auto* b = reinterpret_cast<murel_adapter_lora*>(uintptr_t(0x2000));
    murel_adapter_lora* list[2] = {a, b};
    // An adapter with scale 0 has no effect and is dropped, so the list of two leaves one entry.
    const float scales[2] = {0.5f, 0.0f};
    c->set_adapters_lora(list, 2, scales);
    EXPECT_TRUE(c->sched_need_reserve);
    EXPECT_EQ(c->loras.size(), 1u);
    // Lowered by hand, not by a reservation, since the adapters are made-up addresses and building
    // a graph would read them.
    c->sched_need_reserve = false;
    c->set_adapters_lora(list, 2, scales);
    EXPECT_FALSE(c->sched_need_reserve);
    // Same adapters, but b now has a scale other than 0, so the effective set changes from one to
    // two and a reservation is needed.
    const float other[2] = {0.5f, 1.0f};
    c->set_adapters_lora(list, 2, other);
    EXPECT_TRUE(c->sched_need_reserve);
    EXPECT_EQ(c->loras.size(), 2u);
    // Clears the made-up addresses, so none is left in the context when TearDown frees it.
    c->set_adapters_lora(nullptr, 0, nullptr);
    EXPECT_TRUE(c->loras.empty());
}

// With the tensors skipped the context has nothing to compute with: no backends and no scheduler.
// The vocabulary is still complete, and vocab_ids ends at N_VOCAB - 1.
TEST_F(ContextTest, VocabularyOnlyModel) {
    murel_model_params mp = murel_model_default_params();
    mp.vocab_only = true;
    murel_log_capture log(OVRA_LOG_LEVEL_INFO);
    murel_model* m = murel_model_load_from_file(path.c_str(), mp);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(log.contains("vocab only - skipping tensors"));
    EXPECT_NE(murel_model_get_vocab(m), nullptr);
    murel_context* c = murel_init_from_model(m, params());
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->backends.empty());
    EXPECT_EQ(c->get_sched(), nullptr);
    EXPECT_EQ(c->vocab_ids.size(), size_t(N_VOCAB));
    EXPECT_EQ(c->vocab_ids.back(), murel_token(N_VOCAB - 1));
    // Freed here and not added to the list: this model ends with the test, and the context has to
    // go before it.
    murel_context_free(c);
    murel_model_free(m);
}

// An unknown load mode is only named in the log: the load goes on reading into buffers.
TEST_F(ContextTest, UnknownLoadModeIsNamedInTheLog) {
    murel_model_params mp = murel_model_default_params();
    // Outside the named modes, -1 to 4. Loading tolerates it, whereas murel_load_mode_name ends
    // the process on an unknown value.
    mp.load_mode = 9;
    murel_log_capture log(OVRA_LOG_LEVEL_INFO);
    murel_model* m = murel_model_load_from_file(path.c_str(), mp);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(log.contains("(load_mode = unknown)"));
    murel_model_free(m);
}

TEST_F(ContextTest, DefaultProgressPrinter) {
    murel_log_capture log(OVRA_LOG_LEVEL_CONT);
    murel_model* m = murel_model_load_from_file(path.c_str(), murel_model_default_params());
    ASSERT_NE(m, nullptr);
    std::string dots;
    for (const std::string& l : log.lines) {
        // Takes only lines that are exactly a dot or a newline, which leaves other log output out
        // of the joined string. The last piece must be the newline that closes the row of dots.
        if (l == "." || l == "\n") dots += l;
    }
    EXPECT_FALSE(dots.empty());
    EXPECT_EQ(dots.back(), '\n');
    // The caller's parameters had no callback, and the stored copy must say so even though the
    // default printer ran.
    EXPECT_EQ(m->params.progress_callback, nullptr);
    murel_model_free(m);
}

// Asking for device buffers is a request that may be turned down: the call returns false and the
// setting stays off. The three refusals have different causes: no capture, masked capture, and a
// device without events.
TEST_F(ContextTest, DraftDeviceBuffersFallBackToHost) {
    murel_context* c = make(params());
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c->set_embeddings_nextn_dev(true));  // capture is off
    c->set_embeddings_nextn(true, true);
    EXPECT_FALSE(c->set_embeddings_nextn_dev(true));  // masked capture stays on the host
    EXPECT_FALSE(c->get_cparams().embeddings_nextn_dev);
    c->set_embeddings_nextn(true, false);
    {
        murel_log_capture log(OVRA_LOG_LEVEL_WARN);
        EXPECT_FALSE(c->set_embeddings_nextn_dev(true));
        EXPECT_TRUE(log.contains("the device has no events, extracting the h_nextn rows to host memory"));
    }
    EXPECT_FALSE(c->get_cparams().embeddings_nextn_dev);
    // Switching off succeeds although the buffers were never on, so a caller need not look first.
    // With no rows on the device, reading one back returns false.
    EXPECT_TRUE(c->set_embeddings_nextn_dev(false));
    std::vector<float> rows(N_EMBD);
    EXPECT_FALSE(murel_get_h_nextn_dev_rows(c, 0, 1, rows.data()));

    // Captured layer inputs can live in one device tensor of n_embd per layer and n_batch rows.
    c->set_embeddings_layer_inp(0, true);
    c->set_embeddings_layer_inp_dev(true);
    ASSERT_NE(c->layer_inp.dev, nullptr);
    EXPECT_EQ(c->layer_inp.dev->ne[0], int64_t(N_EMBD));
    EXPECT_EQ(c->layer_inp.dev->ne[1], int64_t(murel_n_batch(c)));
    c->set_embeddings_layer_inp_dev(false);
    EXPECT_EQ(c->layer_inp.dev, nullptr);

    // Neither kind of row is readable by this architecture or context type.
    EXPECT_FALSE(murel_can_read_embd_rows(c));
    EXPECT_FALSE(murel_set_ctx_state_src(c, c));
    murel_batch_ext ext;
    // The header repeats the context's own sizes, so the refusal below is about the embd row
    // itself and not a mismatch in the header.
    ext.header.n_batch = murel_n_batch(c);
    ext.header.n_embd_inp = N_EMBD;
    ext.header.n_vocab = int32_t(N_VOCAB);
    murel_batch_ext_entry e;
    e.embd_row = 0;
    e.seq_ids = {0};
    ext.entries.push_back(e);
    murel_log_capture log;
    EXPECT_EQ(murel_process(c, 1, &ext), -1);
    EXPECT_TRUE(log.contains("this context cannot read embd rows"));
}

// Bytes of the copy that the input-copy callback wrote, per 4096-byte expert slice of 8.
TEST_F(ContextTest, ExpertCacheBudgetWithoutAGpuRefusesTheContext) {
    murel_context_params p = params();
    p.moe_cache_size = 1 << 20;
    murel_log_capture logs(OVRA_LOG_LEVEL_ERROR);
    // make() returns before it attaches a memory or records anything, so there is no context to
    // free.
    EXPECT_EQ(make(p), nullptr);
    bool named = false;
    for (const std::string& l : logs.lines) named = named || l.find("MoE cache requires a GPU backend") != std::string::npos;
    EXPECT_TRUE(named);
    // The same parameters without a budget give a working context with no expert cache, so the
    // budget alone caused the refusal.
    murel_context* plain = make(params());
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->moe_cache, nullptr);
}

TEST_F(ContextTest, CompressedHistoryMemoryUpdateRunsItsStreamCopies) {
    murel_context_params p = params();
    p.n_seq_max = 2;
    murel_context* c = make(p);
    ASSERT_NE(c, nullptr);
    // Replaces the test memory, so the fixture's mem() must not be used on this context; the local
    // of that name hides it. make() left the reserve flag up, so the first decode reserves with
    // this memory.
    c->memory = std::make_unique<murel_kv_cache_dsv4>(c->get_model(), false, OVRA_TYPE_F32, OVRA_TYPE_F32, false,
                                                      false, true, 256, 2, 512, 0, nullptr, nullptr);
    auto* mem = static_cast<murel_kv_cache_dsv4*>(c->memory.get());
    ASSERT_EQ(decode(c, tokens(5), 0, 5, 5), 0);
    const ovra_tensor* k = mem->get_raw()->get_base()->get_layers()[0].k;
    // nb[2] is the size in bytes of one stream's part of the tensor; divided by 4 it is a count of
    // floats.
    std::vector<float> s0(size_t(k->nb[2] / 4)), s1(s0.size());
    for (size_t i = 0; i < s0.size(); i++) s0[i] = float(i % 97) + 0.25f;
    // Overwrites stream 0 with a known pattern, so the comparison tests the copy itself and not
    // what the decode happened to store.
    ovra_backend_tensor_set(const_cast<ovra_tensor*>(k), s0.data(), 0, k->nb[2]);
    // Both position bounds are -1, meaning the full range. The data does not move yet: the copy
    // stays pending until memory_update runs it.
    mem->seq_cp(0, 1, -1, -1);
    // the member caches' stream copies need the context's graph environment
    EXPECT_TRUE(c->memory_update(false));
    // Reads from offset nb[2], where the second stream starts. Sequence 1 must also report
    // position 4, the last of the five tokens copied.
    ovra_backend_tensor_get(k, s1.data(), k->nb[2], k->nb[2]);
    EXPECT_EQ(s1, s0);
    EXPECT_EQ(mem->seq_pos_max(1), 4);
    EXPECT_FALSE(c->memory_update(false));  // nothing pending
}

// Calls the scheduler's input-copy callback directly. For a product that picks experts by id, it
// should upload the chosen slices and leave the rest of the copy alone.
TEST_F(ContextTest, InputCopyUploadsOnlySelectedExperts) {
    murel_context* c = make(params());
    ASSERT_NE(c, nullptr);
    // The last field keeps the context from allocating tensor data; it holds descriptions alone,
    // and the CPU buffer allocated below supplies the storage.
    ovra_init_params ip = {64 * ovra_tensor_overhead() + ovra_graph_overhead_custom(16, false), nullptr, true};
    ovra_context* octx = ovra_init(ip);
    // One expert is 16 * 64 floats, or 4096 bytes, and there are 8 of them, 32768 bytes in total.
    ovra_tensor* input = ovra_new_tensor_3d(octx, OVRA_TYPE_F32, 16, 64, 8);
    ovra_tensor* copy = ovra_new_tensor_3d(octx, OVRA_TYPE_F32, 16, 64, 8);
    ovra_tensor* b = ovra_new_tensor_3d(octx, OVRA_TYPE_F32, 16, 2, 2);
    ovra_tensor* ids = ovra_new_tensor_2d(octx, OVRA_TYPE_I32, 2, 2);
    // The node reads the copy, not the input, as a scheduled split would. The callback has to find
    // this use in the graph to learn which ids matter.
    ovra_tensor* node = ovra_mul_mat_id(octx, copy, b, ids);
    ovra_tensor* plain = ovra_mul_mat(octx, ovra_new_tensor_2d(octx, OVRA_TYPE_F32, 16, 4), b);
    ovra_backend_buffer_t buf = ovra_backend_alloc_ctx_tensors(octx, c->backend_cpu);
    ASSERT_NE(buf, nullptr);
    const size_t n = size_t(ovra_nelements(input));
    std::vector<float> w(n);
    for (size_t i = 0; i < n; ++i) w[i] = float(i + 1);
    ovra_backend_tensor_set(input, w.data(), 0, n * sizeof(float));

    struct row {
        std::vector<int32_t> ids;
        std::vector<std::pair<size_t, size_t>> written;  // byte ranges
    };
    const size_t e = 4096;
    // Neighbouring experts merge into one run, and a run goes on 512 bytes past its end. Ids 0, 1,
    // 2, 5 give 0 to 12800 and 20480 to 25088. Ids 7, 7, 6, 0 arrive unsorted and with a
    // duplicate, giving 0 to 4608 and 24576 to 32768; the second run gets no extra bytes because
    // the tensor ends there.
    for (const row& r : {row{{0, 1, 2, 5}, {{0, 3 * e + 512}, {5 * e, 6 * e + 512}}},
                         row{{7, 7, 6, 0}, {{0, e + 512}, {6 * e, 8 * e}}}}) {
        std::vector<uint8_t> sentinel(n * sizeof(float), 0xAB);
        ovra_backend_tensor_set(copy, sentinel.data(), 0, sentinel.size());
        ovra_backend_tensor_set(ids, r.ids.data(), 0, r.ids.size() * sizeof(int32_t));
        // Forgets the ids kept from the previous row, so this row's selection is read afresh.
        c->expert_ids = {};
        ovra_cgraph* split = ovra_new_graph_custom(octx, 16, false);
        ovra_build_forward_expand(split, node);
        EXPECT_TRUE(murel_sched_input_copy(c->backend_cpu, input, copy, split, c));
        // The upload may still be under way when the callback returns, so wait before reading the
        // copy back.
        ovra_backend_synchronize(c->backend_cpu);
        std::vector<uint8_t> got(n * sizeof(float));
        ovra_backend_tensor_get(copy, got.data(), 0, got.size());
        const uint8_t* want = reinterpret_cast<const uint8_t*>(w.data());
        for (size_t k = 0; k < got.size(); ++k) {
            bool in = false;
            for (const auto& [lo, hi] : r.written) in = in || (k >= lo && k < hi);
            // Inside the ranges a byte must equal the source, outside it must still be the filler.
            // The loop stops at the first bad byte, so one fault does not report thousands of
            // failures.
            if (in ? got[k] != want[k] : got[k] != 0xAB) {
                ADD_FAILURE() << "byte " << k << " of ids " << r.ids[0] << "," << r.ids[1] << "," << r.ids[2] << ","
                              << r.ids[3];
                break;
            }
        }
    }
    ovra_cgraph* other = ovra_new_graph_custom(octx, 16, false);
    ovra_build_forward_expand(other, plain);
    // An ordinary product selects no experts, so the callback returns false and does not take on
    // the copy.
    EXPECT_FALSE(murel_sched_input_copy(c->backend_cpu, input, copy, other, c));
    ovra_backend_buffer_free(buf);
    ovra_free(octx);
}

// Checks graphs by their structure and computes nothing: tensors are built without data, and the
// verifier either accepts the graph or throws a message naming the tensor at fault.
TEST(ContextGraphChecks, HadamardFoldedAndLatentTables) {
    ovra_init_params ip = {256 * ovra_tensor_overhead() + ovra_graph_overhead_custom(64, false), nullptr, true};
    ovra_context* c0 = ovra_init(ip);
    ovra_tensor* w = ovra_set_name(ovra_new_tensor_2d(c0, OVRA_TYPE_F32, 16, 4), "w");
    ovra_tensor* rot = ovra_new_tensor_2d(c0, OVRA_TYPE_F32, 16, 16);
    ovra_tensor* table = ovra_set_name(ovra_new_tensor_2d(c0, OVRA_TYPE_F32, 16, 10), "table");
    ovra_tensor* x = ovra_new_tensor_2d(c0, OVRA_TYPE_F32, 16, 2);
    ovra_tensor* ids = ovra_new_tensor_1d(c0, OVRA_TYPE_I32, 2);
    std::unordered_map<const ovra_tensor*, murel_hadamard_binding> folded, latent;
    folded[w].rotation = rot;
    latent[table].rotation = rot;
    // The transform is a product with the rotation that is also marked as a fast Walsh-Hadamard
    // transform. A folded weight needs it on its input, a latent table on the rows read from it.
    auto transform = [&](ovra_tensor* a) {
        ovra_tensor* t = ovra_mul_mat(c0, rot, a);
        ovra_mul_mat_set_fwht(t, true);
        return t;
    };
    // Turns the verifier's outcome into a string, empty for an accepted graph, so one comparison
    // covers both results. Each call builds a new graph, so earlier cases leave no nodes in it.
    auto run = [&](ovra_tensor* out) {
        ovra_cgraph* g = ovra_new_graph_custom(c0, 64, false);
        ovra_build_forward_expand(g, out);
        try {
            murel_verify_hadamard_graph(g, folded, latent);
            return std::string();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    };
    // A view of a reshape of the transform product reaches the folded weight.
    ovra_tensor* tv = ovra_view_2d(c0, ovra_reshape_2d(c0, transform(x), 16, 2), 16, 2, 16 * sizeof(float), 0);
    EXPECT_EQ(run(ovra_mul_mat(c0, w, tv)), "");
    EXPECT_NE(run(ovra_mul_mat(c0, w, x)).find("Hadamard-folded weight 'w' is consumed without its activation"),
              std::string::npos);
    // A latent table may be read by rows, but not used as the matrix of a product.
    EXPECT_NE(run(ovra_mul_mat(c0, table, x)).find("Hadamard-latent table 'table' is used as a head"), std::string::npos);
    EXPECT_EQ(run(transform(ovra_get_rows(c0, table, ids))), "");
    murel_log_capture log(OVRA_LOG_LEVEL_WARN);
    // The rows go straight into an addition, without the transform in between. Besides the
    // exception, one warning names the operation that consumed them.
    EXPECT_EQ(run(ovra_add(c0, ovra_get_rows(c0, table, ids), x)),
              "Hadamard-latent table 'table' is read without the inverse transform");
    EXPECT_EQ(log.count("consumed by op="), 1u);

    // a product reading the expert cache's copy of a folded weight is checked like one of the weight
    modeltest::stand_in_model m;
    murel_moe_cache cache(m);
    ovra_tensor* bank = ovra_set_name(ovra_new_tensor_2d(c0, OVRA_TYPE_F32, 16, 4), "bank");
    cache.weight_views[w] = {0, 0, bank};
    auto run_cached = [&](ovra_tensor* out) {
        ovra_cgraph* g = ovra_new_graph_custom(c0, 64, false);
        ovra_build_forward_expand(g, out);
        try {
            murel_verify_hadamard_graph(g, folded, latent, &cache);
            return std::string();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    };
    EXPECT_EQ(run_cached(ovra_mul_mat(c0, bank, transform(x))), "");
    EXPECT_NE(run_cached(ovra_mul_mat(c0, bank, x)).find("Hadamard-folded weight 'bank' is consumed without"),
              std::string::npos);
    EXPECT_EQ(run(ovra_mul_mat(c0, bank, x)), "");  // without the cache the bank is just another tensor
    ovra_free(c0);
}

// These calls need no model or context, so the test stands outside the fixture and starts the
// backend itself.
TEST(ContextEntryPoints, SplitNamesAndInfo) {
    char buf[64];
    // The index counts from 0 but the name counts from 1, so index 0 of 3 is written
    // 00001-of-00003. The result is the length without the terminator, 21 characters.
    EXPECT_EQ(murel_split_path(buf, sizeof(buf), "m", 0, 3), 21);
    EXPECT_STREQ(buf, "m-00001-of-00003.okto");
    // 21 bytes hold the characters but not the terminator, so the call returns 0 and leaves an
    // empty string. Filling the buffer with 'x' first proves that the terminator was written.
    char small[21];
    std::memset(small, 'x', sizeof(small));
    EXPECT_EQ(murel_split_path(small, sizeof(small), "m", 0, 3), 0);
    EXPECT_EQ(small[0], '\0');
    EXPECT_EQ(murel_split_prefix(buf, sizeof(buf), "dir/m-00002-of-00003.okto", 1, 3), 5);
    EXPECT_STREQ(buf, "dir/m");
    // Index 0 would need 00001 in the name, so the suffix does not match and the result is 0. An
    // empty prefix, as in the next case, also gives 0, so a caller cannot tell the two apart.
    EXPECT_EQ(murel_split_prefix(buf, sizeof(buf), "dir/m-00002-of-00003.okto", 0, 3), 0);
    EXPECT_EQ(murel_split_prefix(buf, sizeof(buf), "-00002-of-00003.okto", 1, 3), 0);
    char tiny[3];
    // Unlike murel_split_path, a short buffer is not a failure here: the text is cut to fit with
    // its terminator, and the return is the full length, 5. A result not below the buffer size
    // therefore means the text was cut.
    EXPECT_EQ(murel_split_prefix(tiny, sizeof(tiny), "dir/m-00002-of-00003.okto", 1, 3), 5);
    EXPECT_STREQ(tiny, "di");

    murel_backend_init();
    const std::string info = murel_system_info();
    EXPECT_EQ(info.rfind("CPU : ", 0), 0u) << info;
    EXPECT_EQ(info.substr(info.size() - 3), " | ");
    EXPECT_STREQ(murel_version(), "1.1.0-dev");
    EXPECT_STREQ(murel_flash_attn_type_name(-1), "auto");
    EXPECT_EQ(murel_max_tensor_buft_overrides(), 4096u);
    EXPECT_EQ(murel_max_devices(), 16u);
    const char* modes[] = {"auto", "none", "mmap", "mlock", "mmap+mlock", "dio"};
    // The modes start at -1, hence the shift by one into the array.
    for (int32_t m = -1; m <= 4; ++m) EXPECT_STREQ(murel_load_mode_name(m), modes[m + 1]) << m;
    EXPECT_DEATH(murel_load_mode_name(5), "fatal error");

    // The memory calls accept null, which is what murel_get_memory gives for a context without
    // one. Removal reports success as there is nothing to remove, and the highest position is -1,
    // as for an empty sequence.
    EXPECT_TRUE(murel_memory_seq_rm(nullptr, 0, 0, -1));
    EXPECT_EQ(murel_memory_seq_pos_max(nullptr, 0), -1);
    EXPECT_FALSE(murel_memory_can_shift(nullptr));
    murel_memory_clear(nullptr, true);
    EXPECT_EQ(murel_get_memory(nullptr), nullptr);

    murel_log_capture log;
    // An empty path counts as no path given, so it is refused for lack of a source and not as a
    // file that cannot be opened. The last case, a path that does not exist, fails later with the
    // general load message.
    EXPECT_EQ(murel_model_load_from_file("", murel_model_default_params()), nullptr);
    EXPECT_TRUE(has_line(log, "exactly one out metadata, path_model, and file must be defined"));
    EXPECT_EQ(murel_model_load_from_splits(nullptr, 0, murel_model_default_params()), nullptr);
    EXPECT_TRUE(has_line(log, "list of splits is empty"));
    EXPECT_EQ(murel_model_load_from_file("/nonexistent/m.okto", murel_model_default_params()), nullptr);
    EXPECT_TRUE(has_line(log, "failed to load model"));
}

}  // namespace
