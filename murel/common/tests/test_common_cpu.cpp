// CPU masks and ranges from a table of texts, thread-block completion, and
// the thread pools of an initialised context decoding like the default.
#include "common-cpu.h"
#include "common-init.h"
#include "common_test_util.h"

#include <gtest/gtest.h>

using namespace commontest;

namespace {

// Parses CPU masks and ranges from text into arrays of 512 flags and compares them as lists of CPU
// numbers, which are easier to read in a failure. Tables of cases drive both parsers, and captured
// log text shows why an input was refused. A further case fills a thread block from another block
// or from the machine and turns it into pool parameters. The last one decodes a prompt through
// contexts with different thread pools and expects the logits of a plain context, then tries
// thread counts for which no pool can be made.
std::vector<int> set_cpus(const bool (&m)[512]) {
    std::vector<int> out;
    for (int i = 0; i < 512; i++) if (m[i]) out.push_back(i);
    return out;
}

// Both ends are included, and a start above the end gives an empty list.
std::vector<int> span(int a, int b) {
    std::vector<int> v;
    for (int i = a; i <= b; i++) v.push_back(i);
    return v;
}

// The last digit covers CPUs 0 to 3, the one before it 4 to 7, and so on: 0x5 sets 0 and 2, F0
// sets 4 to 7. The prefix is optional but its x must be lowercase, and a text without digits
// succeeds with nothing set.
TEST(CommonCpuMask, MasksFromText) {
    struct mask_case {
        std::string text;
        bool ok;
        std::vector<int> cpus;
    };
    // The digits that count are the 8 and its 127 zeros, so the 8 sets CPU 127 * 4 + 3 = 511. The
    // ff behind them is dropped.
    const std::string d130 = "8" + std::string(127, '0') + "ff";  // only the leftmost 128 digits count
    const mask_case cases[] = {
        {"0x5", true, {0, 2}},
        {"F0", true, span(4, 7)},
        {"", true, {}},
        {"0x", true, {}},
        {"0x10", true, {4}},
        {d130, true, {511}},
        {"0X5", false, {}},
        {"1g", false, {}},  // the 1 was read before the bad character, at CPU 4
    };
    for (const mask_case& c : cases) {
        bool m[512] = {};
        log_capture log(1);
        EXPECT_EQ(parse_cpu_mask(c.text, m), c.ok) << c.text;
        if (c.text == "1g") {
            // The 1 is the second digit from the right, so its lowest bit is CPU 4. A false result
            // therefore does not mean that the array is untouched.
            EXPECT_EQ(set_cpus(m), std::vector<int>{4});
            EXPECT_TRUE(log.has("Invalid hex character 'g' at position 1"));
        } else {
            EXPECT_EQ(set_cpus(m), c.cpus) << c.text;
        }
        if (c.text == "0X5") {
            // The log label holds the function name cut to 12 characters.
            EXPECT_TRUE(log.has("cmn  parse_cpu_ma: Invalid hex character 'X' at position 1"));
        }
    }
    bool m[512] = {};
    m[100] = true;
    EXPECT_TRUE(parse_cpu_mask("1", m));  // OR-ed, never cleared
    EXPECT_EQ(set_cpus(m), (std::vector<int>{0, 100}));
}

// A missing start means 0 and a missing end 511, both included. A start above the end is accepted
// and sets nothing. Text after the second number is ignored, so 1-2-3 gives CPUs 1 and 2, and a
// leading space or plus sign is skipped.
TEST(CommonCpuMask, RangesFromText) {
    struct range_case {
        std::string text;
        bool ok;
        std::vector<int> cpus;
        const char* message;
    };
    const range_case cases[] = {
        {"-", true, span(0, 511), nullptr},
        {"4-", true, span(4, 511), nullptr},
        {"-3", true, span(0, 3), nullptr},
        {"5-2", true, {}, nullptr},
        {"1-2-3", true, {1, 2}, nullptr},
        {" +2-3", true, {2, 3}, nullptr},
        {"600-", false, {}, "Start index out of bounds!"},
        {"0-512", false, {}, "End index out of bounds!"},
        {"3", false, {}, "Format of CPU range is invalid! Expected [<start>]-[<end>]."},
        {"a-3", false, {}, "Invalid CPU range start: 'a-3'"},   // no number: refused, not thrown
        {"1-b", false, {}, "Invalid CPU range end: '1-b'"},
        {"99999999999999999999999-", false, {}, "Invalid CPU range start"},
    };
    for (const range_case& c : cases) {
        bool m[512] = {};
        log_capture log(1);
        EXPECT_EQ(parse_cpu_range(c.text, m), c.ok) << c.text;
        // The refused rows all list no CPUs: unlike a bad mask, a bad range sets nothing before it
        // fails.
        EXPECT_EQ(set_cpus(m), c.cpus) << c.text;
        if (c.message) {
            EXPECT_TRUE(log.has(std::string("cmn  parse_cpu_ra: ") + c.message)) << c.text;
        }
    }
}

TEST(CommonCpuMask, PostprocessAndPoolParameters) {
    common_cpu_params role;
    role.n_threads = 3;
    role.cpumask[7] = true;
    role.mask_valid = true;
    role.priority = 2;
    role.strict_cpu = true;
    role.poll = 7;
    common_cpu_params batch;
    // The batch block has no thread count of its own, so it takes the other block's, along with
    // the mask, strictness, priority and polling.
    postprocess_cpu_params(batch, &role);
    EXPECT_EQ(batch.n_threads, 3);
    EXPECT_TRUE(batch.cpumask[7] && batch.mask_valid && batch.strict_cpu);
    EXPECT_EQ(batch.priority, 2);
    EXPECT_EQ(batch.poll, 7u);

    common_cpu_params gen;
    // With no block to take from, an unset count becomes the number of physical cores.
    postprocess_cpu_params(gen);
    EXPECT_EQ(gen.n_threads, common_cpu_get_num_physical_cores());

    common_cpu_params few;
    few.n_threads = 4;
    few.cpumask[0] = few.cpumask[1] = true;
    log_capture log(2);
    postprocess_cpu_params(few);
    // Two CPUs for four threads is only warned about; the requested count stays.
    EXPECT_TRUE(log.has("Not enough set bits in CPU mask (2) to satisfy requested thread count: 4"));
    EXPECT_EQ(few.n_threads, 4);

    ovra_threadpool_params tp = common_threadpool_params_from_cpu_params(role);
    EXPECT_EQ(tp.n_threads, 3);
    EXPECT_TRUE(tp.cpumask[7] && tp.strict_cpu);
    EXPECT_EQ(tp.prio, 2);
    EXPECT_EQ(tp.poll, 7u);
    EXPECT_FALSE(tp.paused);
    role.mask_valid = false;  // a mask not marked valid is not copied
    EXPECT_FALSE(common_threadpool_params_from_cpu_params(role).cpumask[7]);
}

// Logits of a short prompt through a context from common_init_from_params.
std::vector<float> decode_with(common_params p) {
    auto r = common_init_from_params(p);
    // An empty list cannot equal the reference logits, so a context that was not created fails the
    // caller's comparison.
    if (!r->context()) return {};
    murel_batch b = murel_batch_init(3, 0, 1);
    b.n_tokens = 3;
    for (int i = 0; i < 3; i++) {
        b.token[i] = 70 + i;
        b.pos[i] = i;
        b.n_seq_id[i] = 1;
        b.seq_id[i][0] = 0;
        b.logits[i] = 1;
    }
    std::vector<float> out;
    if (murel_decode(r->context(), b) == 0) {
        for (int i = 0; i < 3; i++) {
            const float* l = murel_get_logits_ith(r->context(), i);
            if (l) out.insert(out.end(), l, l + N_VOCAB);
        }
    }
    murel_batch_free(b);
    return out;
}

// Pools decide where and on how many threads the work runs, never what it yields, so each variant
// that decodes must match the reference exactly.
TEST(CommonCpuMask, ThreadPoolsDecodeLikeTheDefault) {
    murel_backend_init();
    scratch_dir dir("cpu");
    tiny_model m;
    const std::string path = dir.file("tiny.okto");
    ASSERT_TRUE(m.save(path));
    common_params p;
    p.model.path = path;
    p.n_ctx = 64;
    p.n_batch = p.n_ubatch = 16;
    p.cpuparams.n_threads = 2;

    // the reference: a plain context that runs on temporary pools
    murel_model* model = murel_model_load_from_file(path.c_str(), murel_model_default_params());
    ASSERT_NE(model, nullptr);
    murel_context_params cp = common_context_params_to_murel(p);
    murel_context* ctx = murel_init_from_model(model, cp);
    ASSERT_NE(ctx, nullptr);
    murel_batch b = murel_batch_init(3, 0, 1);
    b.n_tokens = 3;
    for (int i = 0; i < 3; i++) {
        b.token[i] = 70 + i;
        b.pos[i] = i;
        b.n_seq_id[i] = 1;
        b.seq_id[i][0] = 0;
        b.logits[i] = 1;
    }
    ASSERT_EQ(murel_decode(ctx, b), 0);
    std::vector<float> want;
    for (int i = 0; i < 3; i++) {
        const float* l = murel_get_logits_ith(ctx, i);
        want.insert(want.end(), l, l + N_VOCAB);
    }
    murel_batch_free(b);
    murel_context_free(ctx);
    murel_model_free(model);

    {
        log_capture log(3);
        EXPECT_EQ(decode_with(p), want);  // one pool for both
        EXPECT_TRUE(log.has("cmn          init: murel threadpool init, n_threads = 2"));
        EXPECT_FALSE(log.has("create failed"));
    }
    common_params two = p;
    two.cpuparams_batch.n_threads = 3;  // a separate batch pool; the generation pool starts paused
    EXPECT_EQ(decode_with(two), want);
    common_params masked = p;
    parse_cpu_range("0-0", masked.cpuparams.cpumask);
    // The parser fills only the array. Without this flag the mask would not be copied into the
    // pool parameters and the case would test nothing new.
    masked.cpuparams.mask_valid = true;
    EXPECT_EQ(decode_with(masked), want);
    // a mask naming only processors this process may not use still decodes, without a crash
    common_params absent = p;
    parse_cpu_range("511-511", absent.cpuparams.cpumask);
    absent.cpuparams.mask_valid = true;
    absent.cpuparams.strict_cpu = true;
    EXPECT_EQ(decode_with(absent), want);
    // a thread count the CPU backend cannot hold is refused with a message, not a crash
    common_params many = p;
    many.cpuparams_batch.n_threads = 70000;
    {
        log_capture log(1);
        auto r = common_init_from_params(many);
        // The refusal costs only the context: the model is loaded by then and stays in the result.
        EXPECT_NE(r->model(), nullptr);
        EXPECT_EQ(r->context(), nullptr);
        EXPECT_TRUE(log.has("invalid thread count 70000 (at most 65535)"));
    }
    // an unset thread count leaves the context to its own pools
    common_params unset = p;
    // The count is not filled in during initialisation, as postprocess_cpu_params would do, so -1
    // reaches the pool code. That brings a warning and no pool, while 70000 above costs the
    // context.
    unset.cpuparams.n_threads = -1;
    {
        log_capture log(2);
        auto r = common_init_from_params(unset);
        EXPECT_NE(r->context(), nullptr);
        EXPECT_TRUE(log.has("invalid thread count -1, no thread pool attached"));
    }
    // The results made above have left their scopes by now, so their contexts do not outlive the
    // backend.
    murel_backend_free();
}

}  // namespace
