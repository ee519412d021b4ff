// The tiny model run whole: text encodings and their cache, the generation
// graph's token layout and its rebuilds, and generations, against the NumPy
// transcription in dit_ref.py where numbers are compared.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "dit_model.h"
#include "failing-new.h"
#include "ovra-cpu.h"
#include "python_ref.h"
#include "tiny_dit.h"
#include "tiny_dit_fixture.h"

namespace {

// Runs one small model through text encodings, the encoding cache, single evaluations and whole
// generations. The fixture loads it once and the tests share it, so its graph fields carry over
// from test to test and build counts are compared with a starting value. Encodings and evaluations
// use the same scheduler: an encoding discards the generation graph, and the next evaluation
// builds it again. Where numbers matter, inputs and outputs go to raw float files and a Python
// script recomputes the result from the same weights.
const char* const k_cfg =
    "bb = dict(D=4, Hq=4, Hkv=2, rd=4, theta=10000.0, eps=0.05, H=2, dk=8, K=3)\n"
    "tx = dict(D=8, Hq=2, Hkv=1, rd=4, theta=10000.0, eps=0.02, H=2, dk=8, K=3)\n"
    "ty = dict(tx, eps=0.03)\n";

class DitRun : public testing::Test {
protected:
    // Static because gtest sets up the suite before any fixture object exists. The suite owns the
    // model and deletes it at the end.
    static DiT* dit;
    // Filled in by load_for_suite; the Python scripts load their copy of the weights from here.
    static std::string weights;

    static void SetUpTestSuite() {
        dit = tiny_dit::load_for_suite("run", weights);
        ASSERT_NE(dit, nullptr);
    }
    static void TearDownTestSuite() {
        delete dit;
        dit = nullptr;
    }

    // Puts a common opening before the body: the import path for dit_ref, the scratch directory d,
    // the weights W, the settings in k_cfg and the reader rd. rd widens the stored floats to
    // double, so the reference is not computed in the precision under test. Returns whether the
    // script succeeded.
    static bool python(const std::string& name, const std::string& body) {
        const std::string script = "import sys\nsys.path.insert(0, '" VELOTUNE_SOURCE_DIR
                                   "/workers/dit/tests')\nimport numpy as np\nfrom dit_ref import *\n"
                                   "d = sys.argv[1]\nW = load('" + pyref::host(weights) + "')\n" + k_cfg +
                                   "def rd(n):\n    return np.fromfile(d + n, dtype=np.float32).astype(np.float64)\n" +
                                   body;
        return pyref::run(name, script);
    }

    // Writes the values as a Python list literal. The comma after the last one is legal there: {3,
    // 0} gives [3,0,] and an empty vector gives [].
    static std::string list(const std::vector<int32_t>& v) {
        std::string s = "[";
        for (int32_t x : v) s += std::to_string(x) + ",";
        return s + "]";
    }
};

DiT* DitRun::dit = nullptr;
std::string DitRun::weights;

}  // namespace

TEST_F(DitRun, TextEncodingsMatchNumPy) {
    // Takes in both ends of the 40-row table, ids 0 and 39, and a repeated id; the lyric list
    // likewise uses 49, the last of its 50 rows.
    const std::vector<int32_t> prompt = {3, 0, 39, 7, 7};
    const std::vector<int32_t> lyric = {49, 1, 2};
    testing::internal::CaptureStderr();
    const std::vector<float> pe = dit->encode_text(dit->prompt, dit->prompt_embed, prompt, false);
    const std::vector<float> le = dit->encode_text(dit->lyric, dit->lyric_embed, lyric, false);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(pe.size(), 5u * 16u);
    pyref::write_raw(pyref::path("pe.f32"), pe);
    pyref::write_raw(pyref::path("le.f32"), le);
    // The two stacks differ in their norm epsilon, 0.02 in tx and 0.03 in ty, so each encoding is
    // compared under its own settings.
    EXPECT_TRUE(python("text", "close(rd('pe.f32').reshape(5, 16), encode_text(W, tx, 'prompt', 2, " + list(prompt) +
                                   "), 5e-4)\nclose(rd('le.f32').reshape(3, 16), encode_text(W, ty, 'lyric', 2, " +
                                   list(lyric) + "), 5e-4)\n"));
}

TEST_F(DitRun, EncodingCache) {
    EncodingCache cache;
    // Starts as true, so the false after the first call must have been written by encode_cached.
    bool hit = true;
    testing::internal::CaptureStderr();
    const std::vector<float> first = dit->encode_cached(dit->lyric, dit->lyric_embed, cache, {1, 2, 3}, hit);
    EXPECT_FALSE(hit);
    const std::vector<float> again = dit->encode_cached(dit->lyric, dit->lyric_embed, cache, {1, 2, 3}, hit);
    EXPECT_TRUE(hit);
    EXPECT_EQ(first, again);
    EXPECT_EQ(cache.entries.size(), 1u);
    // a prefix of a cached list is a different list
    dit->encode_cached(dit->lyric, dit->lyric_embed, cache, {1, 2}, hit);
    EXPECT_FALSE(hit);
    // nine distinct lists in all: the first one is evicted
    for (int32_t i = 0; i < 7; ++i) dit->encode_cached(dit->lyric, dit->lyric_embed, cache, {10 + i}, hit);
    // The cache holds eight lists. The ninth, {16}, pushed out {1, 2, 3}, the oldest, since its
    // one hit came before the others were added.
    EXPECT_EQ(cache.entries.size(), 8u);
    dit->encode_cached(dit->lyric, dit->lyric_embed, cache, {1, 2, 3}, hit);
    EXPECT_FALSE(hit);
    // {1, 2} went out for it; a hit moves {10} to the newest end, so {11} goes next
    dit->encode_cached(dit->lyric, dit->lyric_embed, cache, {10}, hit);
    EXPECT_TRUE(hit);
    dit->encode_cached(dit->lyric, dit->lyric_embed, cache, {45}, hit);
    EXPECT_FALSE(hit);
    // {10} would have been the oldest entry when {45} came in; it is still here because the hit
    // before had moved it to the newest end.
    dit->encode_cached(dit->lyric, dit->lyric_embed, cache, {10}, hit);
    EXPECT_TRUE(hit);
    dit->encode_cached(dit->lyric, dit->lyric_embed, cache, {11}, hit);
    EXPECT_FALSE(hit);
    dit->encode_cached(dit->lyric, dit->lyric_embed, cache, {12}, hit);
    EXPECT_FALSE(hit);  // evicted by {11}
    EXPECT_EQ(cache.entries.size(), 8u);
    EXPECT_EQ(cache.entries.back().tokens, std::vector<int32_t>({12}));
    // Oldest to newest, the cache is now {14}, {15}, {16}, {1, 2, 3}, {45}, {10}, {11}, {12}:
    // adding {11} pushed out {12}, and adding {12} again pushed out {13}.
    EXPECT_EQ(cache.entries.front().tokens, std::vector<int32_t>({14}));
    testing::internal::GetCapturedStderr();
}

// Each allocation of a text encoding failing alone: the request ends with
// std::bad_alloc (the worker's guard names the shortage) and frees what it
// made, and the next encoding has the same bytes.
TEST_F(DitRun, ATextEncodingThatRunsShortFreesWhatItMade) {
    const std::vector<int32_t> lyric = {49, 1, 2, 7};
    testing::internal::CaptureStderr();
    const std::vector<float> want = dit->encode_text(dit->lyric, dit->lyric_embed, lyric, false);
    // Counts the allocations of one undisturbed encoding, which sets how many rounds the loop
    // below needs to fail each of them once.
    const long total =
        failing_new::allocations_of([&] { dit->encode_text(dit->lyric, dit->lyric_embed, lyric, false); });
    ASSERT_GT(total, 3);  // the graph's memory, the three host inputs
    int thrown = 0;
    for (long n = 1; n <= total; n++) {
        // The count starts at 1. Only bad_alloc is caught, so an exception of another type fails
        // the test.
        failing_new::fail_nth(n);
        try {
            dit->encode_text(dit->lyric, dit->lyric_embed, lyric, false);
        } catch (const std::bad_alloc&) {
            thrown++;
        }
        // Disarmed before the comparison, since a failure still pending would otherwise strike the
        // encoding that is meant to succeed.
        failing_new::never();
        EXPECT_EQ(dit->encode_text(dit->lyric, dit->lyric_embed, lyric, false), want) << "allocation " << n;
    }
    testing::internal::GetCapturedStderr();
    // Not required to equal total, so a failed allocation that does not surface as bad_alloc is
    // allowed, as long as the next encoding matches.
    EXPECT_GT(thrown, 3);
#if defined(__SANITIZE_ADDRESS__)
    // Looks for leaks at once, without waiting for the process to end, and covers the whole
    // process up to this point.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

TEST_F(DitRun, TokenListsAreChecked) {
    EncodingCache cache;
    bool hit = false;
    // The message gives the position in the list and then the id. The prompt table has 40 rows, so
    // 39 is the last valid id and 40 the first refused.
    EXPECT_EXIT(dit->encode_cached(dit->prompt, dit->prompt_embed, cache, {1, 40}, hit), testing::ExitedWithCode(1),
                "\\[DiT\\] FATAL: prompt token 1 has id 40 outside 0 .. 39");
    EXPECT_EXIT(dit->encode_cached(dit->lyric, dit->lyric_embed, cache, {-1}, hit), testing::ExitedWithCode(1),
                "\\[DiT\\] FATAL: lyric token 0 has id -1 outside 0 .. 49");
    EXPECT_EXIT(dit->encode_cached(dit->lyric, dit->lyric_embed, cache, {}, hit), testing::ExitedWithCode(1),
                "\\[DiT\\] FATAL: empty lyric token list");
    DitRequest r;
    r.codes = {1, 64};
    // One row of 16 values for each text, so the request is complete except for its second code,
    // which is the one refused.
    r.prompt_encoding.assign(16, 0.0f);
    r.lyric_encoding.assign(16, 0.0f);
    EXPECT_EXIT(dit->generate(r), testing::ExitedWithCode(1), "\\[DiT\\] FATAL: code 1 is 64, outside 0 .. 63");
}

TEST_F(DitRun, GenerationGraphLayoutAndRebuilds) {
    // a = 3, b = 5, F = 10: N = 20 tokens, 10 of them prefix
    std::mt19937 rng(5);
    // The inputs are also written to files for Python, so the check does not depend on which
    // numbers a standard library draws for this seed.
    std::normal_distribution<float> nd(0.0f, 1.0f);
    DitStepInputs in;
    in.prompt_encoding.resize(3 * 16);
    in.lyric_encoding.resize(5 * 16);
    in.static_latents.resize(10 * 128);
    for (float& v : in.prompt_encoding) v = nd(rng);
    for (float& v : in.lyric_encoding) v = nd(rng);
    for (float& v : in.static_latents) v = nd(rng);
    in.frame_mask = {1, 1, 1, 1, 1, 1, 1, 1, 1, 0};
    in.code_positions = {1, 0, 0, 0, 0, 2, 0, 0, 0, 0};
    in.codes = {5, 6, 7, 8, 9, 10, 11, 12, 63, 63};
    in.frames = 10;
    std::vector<float> x(10 * 128);
    for (float& v : x) v = nd(rng);
    std::vector<float> out(10 * 128), out2(10 * 128);

    // Earlier tests may have built graphs on the shared model, so only the increase counts. The
    // other test that evaluates leaves a graph of 8 frames, which cannot be mistaken for the 10
    // used here.
    const int builds = dit->graph_builds;
    testing::internal::CaptureStderr();
    dit->evaluate(in, x.data(), 0.7f, out.data());
    dit->evaluate(in, x.data(), 0.7f, out2.data());
    const std::string log = testing::internal::GetCapturedStderr();
    // Two evaluations with equal sizes make one build; the second run reuses the graph and must
    // return identical values.
    EXPECT_EQ(dit->graph_builds, builds + 1);
    EXPECT_NE(log.find("[DiT] graph: "), std::string::npos);
    EXPECT_NE(log.find(" nodes for 8 text + 2 + 10 audio tokens\n"), std::string::npos) << log;
    EXPECT_EQ(out, out2);

    pyref::write_raw(pyref::path("g_out.f32"), out);
    pyref::write_raw(pyref::path("g_x.f32"), x);
    pyref::write_raw(pyref::path("g_st.f32"), in.static_latents);
    pyref::write_raw(pyref::path("g_pr.f32"), in.prompt_encoding);
    pyref::write_raw(pyref::path("g_ly.f32"), in.lyric_encoding);
    // The script gets the same arrays, the layer count 24 and the time 0.7, and computes the whole
    // evaluation independently.
    EXPECT_TRUE(python("graph", "want = evaluate(W, bb, 24, rd('g_pr.f32').reshape(3, 16), rd('g_ly.f32').reshape(5, 16), "
                                "rd('g_x.f32').reshape(10, 128), rd('g_st.f32').reshape(10, 128), " +
                                    list(in.frame_mask) + ", " + list(in.code_positions) + ", " + list(in.codes) +
                                    ", 0.7)\nclose(rd('g_out.f32').reshape(10, 128), want, 2e-3)\n"));

    // a text encoding reuses the scheduler: the next evaluation rebuilds with equal sizes
    testing::internal::CaptureStderr();
    dit->encode_text(dit->prompt, dit->prompt_embed, {1, 2}, false);
    EXPECT_EQ(dit->graph_frames, -1);
    dit->evaluate(in, x.data(), 0.7f, out2.data());
    EXPECT_EQ(dit->graph_builds, builds + 2);
    EXPECT_EQ(out, out2);
    // other sizes rebuild too
    DitStepInputs fewer = in;
    // Keeps 2 of the 3 prompt rows. The frame count stays at 10, so the graph must also be tied to
    // the number of text rows.
    fewer.prompt_encoding.resize(2 * 16);
    dit->evaluate(fewer, x.data(), 0.7f, out2.data());
    EXPECT_EQ(dit->graph_builds, builds + 3);
    EXPECT_EQ(dit->graph_prompt_rows, 2);
    testing::internal::GetCapturedStderr();

    DitStepInputs empty = in;
    empty.lyric_encoding.clear();
    EXPECT_EXIT(dit->evaluate(empty, x.data(), 0.5f, out.data()), testing::ExitedWithCode(1),
                "\\[DiT\\] FATAL: evaluation needs prompt, lyric and frame inputs");
}

TEST_F(DitRun, GenerationsFollowTheirSeeds) {
    DitRequest r;
    r.codes = {1, 2, 3, 4, 5, 6, 7};
    r.prompt_encoding.assign(2 * 16, 0.1f);
    r.lyric_encoding.assign(3 * 16, -0.2f);
    r.steps = 2;
    r.solver = "midpoint";
    // Seven codes are padded to eight frames for the evaluation, and the extra frame is dropped
    // from the result: graph_frames is 8, but 7 * 128 values come back.
    r.pad_even = true;
    r.seed = 77;
    testing::internal::CaptureStderr();
    const std::vector<float> a = dit->generate(r);
    const std::vector<float> b = dit->generate(r);
    r.seed = 78;
    const std::vector<float> c = dit->generate(r);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(a.size(), 7u * 128u);
    EXPECT_EQ(dit->graph_frames, 8);
    // Compared exactly: the same request with the same seed must give the same values, not merely
    // close ones.
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_TRUE(all_finite(a.data(), a.data() + a.size()));
}
