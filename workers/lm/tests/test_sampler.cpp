// The worker sampler: edge cases worked by hand, and random cases against a
// NumPy transcription with its own 64-bit Mersenne Twister.
#include "sampler.h"

#include "host-process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace {

lm_worker_sample_request base_request() {
    lm_worker_sample_request q;
    q.temperature = 1.0;
    q.top_p = 1.0;
    q.top_k = 0;
    return q;
}

// The base request with allow and deny ranges and stop ids.
lm_worker_sample_request ranged_request(int32_t allow_lo, int32_t allow_hi, int32_t deny_lo, int32_t deny_hi,
                                        const std::vector<int32_t>& stops) {
    lm_worker_sample_request q = base_request();
    q.allow_lo = allow_lo;
    q.allow_hi = allow_hi;
    q.deny_lo = deny_lo;
    q.deny_hi = deny_hi;
    q.stop_ids = stops;
    return q;
}

std::vector<int32_t> ids_of(const token_distribution& d) {
    std::vector<int32_t> ids;
    for (const token_entry& e : d) ids.push_back(e.id);
    return ids;
}

TEST(LmSampler, GeneratorKnownAnswer) {
    std::mt19937_64 rng(5489);
    for (int i = 0; i < 9999; i++) rng();
    EXPECT_EQ(rng(), 9981545732273789042ull);
    std::mt19937_64 a(7), b(7);
    const double u = uniform_draw(a);
    EXPECT_EQ(u, static_cast<double>(b() >> 11) / 9007199254740992.0);
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, 1.0);
}

TEST(LmSampler, PenaltyDividesPositiveAndMultipliesNegativeLogits) {
    std::vector<float> logits = {2.0f, -2.0f, 0.5f, 0.1f};
    lm_worker_sample_request q = base_request();
    q.penalty_base = 1.1;
    q.penalty_last_n = 8;
    q.temperature = 1.0;
    token_distribution d;
    sample_distribution(4, q, logits.data(), {0, 0, 0, 1, 1, 1}, d);
    // Weights follow the penalised logits: 2/1.331 and -2*1.331, rounded to float.
    const double l0 = static_cast<float>(2.0 / 1.331);
    const double l1 = static_cast<float>(-2.0 * 1.331);
    ASSERT_EQ(ids_of(d), (std::vector<int32_t>{0, 2, 3, 1}));
    EXPECT_NEAR(d[3].p / d[0].p, std::exp(l1 - l0), 1e-12);
    EXPECT_NEAR(d[1].p / d[0].p, std::exp(0.5 - l0), 1e-12);

    // Base 1 or no window: no penalty at all.
    for (auto [base, last_n] : {std::pair<double, int>{1.0, 8}, {1.1, 0}}) {
        q.penalty_base = base;
        q.penalty_last_n = last_n;
        sample_distribution(4, q, logits.data(), {0, 0, 0}, d);
        EXPECT_NEAR(d[1].p / d[0].p, std::exp(0.5 - 2.0), 1e-12);
    }
}

TEST(LmSampler, CandidateSelectionCases) {
    // Equal logits for tokens 1 and 3.
    const std::vector<float> logits = {0.0f, 1.0f, 0.5f, 1.0f, -1.0f, 0.25f};
    struct row {
        const char* name;
        lm_worker_sample_request q;
        std::vector<int32_t> ids;
    };
    std::vector<row> rows;
    {
        lm_worker_sample_request q = base_request();
        q.top_k = 1;  // the first offered of the equal pair wins, with certainty
        rows.push_back({"top_k 1", q, {1}});
    }
    {
        lm_worker_sample_request q = base_request();
        q.top_k = -3;
        rows.push_back({"top_k < 1 keeps all", q, {3, 1, 2, 5, 0, 4}});
    }
    {
        lm_worker_sample_request q = base_request();
        q.allow_lo = 1;
        q.allow_hi = 2;
        q.stop_ids = {2, 4};  // 2 lies in the range: offered twice
        rows.push_back({"allow range with stops", q, {1, 2, 2, 4}});
    }
    {
        lm_worker_sample_request q = base_request();
        q.deny_lo = 1;
        q.deny_hi = 3;
        rows.push_back({"deny range in the middle", q, {5, 0, 4}});
    }
    // Ranges as they come: inverted, or running past the vocabulary. The
    // heap holds the whole vocabulary's count of entries, so an id offered
    // twice (a stop id inside the allow range) can push the smallest offers
    // out; an inverted deny range offers every id once.
    struct range_row {
        const char* name;
        int32_t alo, ahi, dlo, dhi;
        std::vector<int32_t> stops, ids;
    };
    const range_row ranges[] = {
        {"inverted allow range offers only the stops", 4, 3, -1, -1, {2, 0}, {2, 0}},
        {"inverted allow range past the vocabulary", 900, 700, -1, -1, {5}, {5}},
        {"inverted deny range denies nothing", -1, -1, 4, 1, {}, {3, 1, 2, 5, 0, 4}},
        {"deny range past the vocabulary", -1, -1, 3, 100, {}, {1, 2, 0}},
        {"deny range up to the int32 limit", -1, -1, 4, 2147483647, {}, {3, 1, 2, 0}},
        {"deny range starting at the vocabulary's end", -1, -1, 6, 5, {}, {3, 1, 2, 5, 0, 4}},
        {"inverted deny range ending at -1", -1, -1, 2, -1, {}, {3, 1, 2, 5, 0, 4}},
    };
    for (const range_row& r : ranges) {
        lm_worker_sample_request q = ranged_request(r.alo, r.ahi, r.dlo, r.dhi, r.stops);
        rows.push_back({r.name, q, r.ids});
        if (r.ids.size() < 2) continue;
        q.top_k = static_cast<int32_t>(r.ids.size()) - 1;  // a smaller heap drops the last
        rows.push_back({r.name, q, std::vector<int32_t>(r.ids.begin(), r.ids.end() - 1)});
    }
    {
        lm_worker_sample_request q = base_request();
        q.temperature = 0.0;
        rows.push_back({"zero temperature takes the top", q, {3}});
    }
    {
        lm_worker_sample_request q = base_request();
        q.temperature = NAN;
        rows.push_back({"temperature not a number", q, {3}});
    }
    {
        lm_worker_sample_request q = base_request();
        q.top_p = 0.0;
        rows.push_back({"top_p 0 keeps the first", q, {3}});
    }
    {
        lm_worker_sample_request q = base_request();
        q.top_p = 0.3;
        rows.push_back({"top_p prefix", q, {3, 1}});
    }
    for (const row& r : rows) {
        token_distribution d;
        sample_distribution(6, r.q, logits.data(), {}, d);
        EXPECT_EQ(ids_of(d), r.ids) << r.name;
        double sum = 0;
        for (const token_entry& e : d) sum += e.p;
        EXPECT_NEAR(sum, 1.0, 1e-12) << r.name;
    }
}

TEST(LmSampler, TopPOneDropsTrailingZeroWeightsAboveOneKeepsThem) {
    const std::vector<float> logits = {0.0f, -2000.0f, 1.0f};
    lm_worker_sample_request q = base_request();
    token_distribution d;
    sample_distribution(3, q, logits.data(), {}, d);
    EXPECT_EQ(ids_of(d), (std::vector<int32_t>{2, 0}));
    q.top_p = 1.5;
    sample_distribution(3, q, logits.data(), {}, d);
    EXPECT_EQ(ids_of(d), (std::vector<int32_t>{2, 0, 1}));
    EXPECT_EQ(d[2].p, 0.0);
}

TEST(LmSampler, PickTokenWalksTheEntries) {
    const token_distribution d = {{7, 0.5}, {3, 0.25}, {9, 0.25}};
    EXPECT_EQ(pick_token(d, 0.0), 7);
    EXPECT_EQ(pick_token(d, 0.6), 3);
    EXPECT_EQ(pick_token(d, 0.99), 9);
    EXPECT_EQ(pick_token(d, 1.0), 9);  // past the end by rounding: the last entry
}

// Rows that are not finite never give an entry outside the candidates: the
// distribution is empty (and pick_token says so) or holds finite weights of
// allowed tokens only.
TEST(LmSampler, NonFiniteRows) {
    const float nan = NAN, inf = INFINITY;
    struct row {
        const char* name;
        std::vector<float> logits;
        double penalty_base;  // over a history of {0}
        int top_k;
        double T, top_p;
        std::vector<int32_t> ids;  // empty: no distribution
    };
    const std::vector<row> rows = {
        {"all NaN", {nan, nan, nan, nan}, 1.0, 0, 1.0, 1.0, {}},
        {"one NaN", {0.5f, nan, 1.0f, 0.0f}, 1.0, 0, 1.0, 1.0, {}},
        {"NaN behind a full top-k heap", {1.0f, 2.0f, nan, 0.0f}, 1.0, 2, 1.0, 1.0, {}},
        {"+inf", {0.5f, inf, 1.0f, 0.0f}, 1.0, 0, 1.0, 1.0, {}},
        {"all -inf", {-inf, -inf, -inf, -inf}, 1.0, 0, 1.0, 1.0, {}},
        {"some -inf are masked", {-inf, 1.0f, -inf, 0.0f}, 1.0, 0, 1.0, 1.5, {1, 3, 2, 0}},
        {"-inf at an infinite temperature", {-inf, 1.0f, -inf, 0.0f}, 1.0, 0, inf, 1.5, {1, 3, 2, 0}},
        {"-inf with top_k", {-inf, 1.0f, -inf, 0.0f}, 1.0, 3, 1.0, 1.0, {1, 3}},
        // A tiny base divides a positive logit into +inf; 0 / 0 is NaN.
        {"tiny penalty base", {1.0f, 0.5f, 0.0f, 0.0f}, 1e-320, 0, 1.0, 1.0, {}},
        {"zero penalty base on a zero logit", {0.0f, 0.5f, 0.0f, 0.0f}, 0.0, 0, 1.0, 1.0, {}},
        {"infinite penalty base masks", {-1.0f, 0.5f, 0.0f, 0.0f}, inf, 0, 1.0, 1.5, {1, 3, 2, 0}},
    };
    for (const row& r : rows) {
        lm_worker_sample_request q = base_request();
        q.penalty_base = r.penalty_base;
        q.penalty_last_n = 4;
        q.top_k = r.top_k;
        q.temperature = r.T;
        q.top_p = r.top_p;
        token_distribution d = {{99, 1.0}};
        sample_distribution(4, q, r.logits.data(), {0}, d);
        EXPECT_EQ(ids_of(d), r.ids) << r.name;
        for (const token_entry& e : d) EXPECT_TRUE(std::isfinite(e.p)) << r.name;
        for (double u : {0.0, 0.5, 0.999999}) {
            const int32_t id = pick_token(d, u);
            if (r.ids.empty()) {
                EXPECT_EQ(id, -1) << r.name;
            } else {
                const auto it = std::find_if(d.begin(), d.end(), [id](const token_entry& e) { return e.id == id; });
                ASSERT_NE(it, d.end()) << r.name;
                EXPECT_GT(it->p, 0.0) << r.name << " picked the masked token " << id;
            }
        }
    }
    // An allow range around a NaN outside it: the range is unaffected.
    lm_worker_sample_request q = base_request();
    q.allow_lo = 2;
    q.allow_hi = 3;
    const std::vector<float> logits = {nan, inf, 1.0f, 0.0f};
    token_distribution d;
    sample_distribution(4, q, logits.data(), {}, d);
    EXPECT_EQ(ids_of(d), (std::vector<int32_t>{2, 3}));
}

// The top pick over a vocabulary's row, as the vector pass takes it: the
// largest logit's last id, across lane and block edges, ranges that start and
// end between vectors, zeros of either sign, and a NaN or +inf wherever it
// lies (no distribution). Each against offering every id in turn.
TEST(LmSampler, TopPickOfLongRowsOffersEveryIdInTurn) {
    const int32_t n_vocab = 32000;
    const float nan = NAN, inf = INFINITY;
    struct row {
        const char* name;
        std::vector<std::pair<int32_t, float>> set;
    };
    const std::vector<row> rows = {
        {"random with ties", {}},
        {"top at the first id", {{0, 9}}},
        {"top at the last id", {{n_vocab - 1, 9}}},
        {"tie across a block edge", {{15, 9}, {16, 9}}},
        {"tie inside one vector", {{101, 9}, {102, 9}}},
        {"tie, the later one past the last block", {{40, 9}, {n_vocab - 3, 9}}},
        {"zeros of both signs at the top", {{-1, 0}}},
        {"NaN in a block", {{20, 9}, {5000, nan}}},
        {"NaN in the last values", {{20, 9}, {n_vocab - 1, nan}}},
        {"NaN in the first vector of a block", {{20, 9}, {4993, nan}}},
        {"+inf in a block", {{777, inf}}},
        {"+inf in the last vector of a block", {{797, inf}}},
        {"+inf in the second vector of a block", {{1637, inf}}},
        {"+inf in the first vector of a block", {{1601, inf}}},
    };
    struct range {
        const char* name;
        int32_t alo, ahi, dlo, dhi;
        std::vector<int32_t> stops;
    };
    const std::vector<range> ranges = {
        {"whole row", -1, -1, -1, -1, {}},
        {"allow range off the vector grid, with stops", 13, 20011, -1, -1, {31999, 2, 15}},
        {"deny range", -1, -1, 7, 16001, {}},
    };
    std::mt19937 gen(11);
    std::uniform_int_distribution<int> level(-40, 8);
    for (const row& r : rows) {
        std::vector<float> logits(static_cast<size_t>(n_vocab));
        for (float& l : logits) l = 0.25f * float(level(gen));  // many equal logits
        if (r.set.size() == 1 && r.set[0].first == -1) {
            for (size_t i = 0; i < logits.size(); i++) logits[i] = i % 3 == 0 ? -0.0f : (i % 3 == 1 ? 0.0f : -1.0f);
        }
        for (const auto& [at, v] : r.set) {
            if (at >= 0) logits[static_cast<size_t>(at)] = v;
        }
        for (const range& g : ranges) {
            lm_worker_sample_request q = ranged_request(g.alo, g.ahi, g.dlo, g.dhi, g.stops);
            q.temperature = 0.0;
            q.top_k = 0;
            std::vector<int32_t> offered;
            if (g.alo >= 0) {
                for (int32_t i = g.alo; i <= g.ahi; i++) offered.push_back(i);
                offered.insert(offered.end(), g.stops.begin(), g.stops.end());
            } else {
                for (int32_t i = 0; i < n_vocab; i++) {
                    if (g.dlo < 0 || i < g.dlo || i > g.dhi) offered.push_back(i);
                }
            }
            bool finite = true;
            std::pair<float, int32_t> best = {-inf, -1};
            for (const int32_t i : offered) {
                const float v = logits[static_cast<size_t>(i)];
                finite = finite && !std::isnan(v) && v != inf;
                const std::pair<float, int32_t> c = {v, i};
                if (best.second < 0 || best < c) best = c;
            }
            token_distribution d;
            sample_distribution(n_vocab, q, logits.data(), {}, d);
            EXPECT_EQ(ids_of(d), finite ? std::vector<int32_t>{best.second} : std::vector<int32_t>{})
                << r.name << ", " << g.name;
        }
    }
}

// A limit far above the vocabulary acts as the whole vocabulary.
TEST(LmSampler, HugeTopKIsTheWholeVocabulary) {
    const std::vector<float> logits = {0.0f, 1.0f, 0.5f};
    lm_worker_sample_request q = base_request();
    q.top_k = 2147483647;
    token_distribution d;
    sample_distribution(3, q, logits.data(), {}, d);
    EXPECT_EQ(ids_of(d), (std::vector<int32_t>{1, 2, 0}));
}

// Without a limit below the offered count the entries skip the heap; the top
// pick alone skips the softmax. Both must give what the heap path gives: its
// first entry (a limit one below the offered count evicts only the smallest).
TEST(LmSampler, WholeCandidateSetMatchesTheHeapPath) {
    const int32_t n_vocab = 200;
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> level(0, 40);
    std::vector<float> logits(n_vocab);
    for (float& l : logits) l = 0.25f * float(level(gen) - 20);  // many equal logits
    logits[17] = logits[150] = 6.0f;                                 // a tie at the top
    logits[120] = -30.0f;  // a single smallest offer in each row but the last, whose is 50
    logits[50] = -29.0f;
    const std::vector<int32_t> history = {150, 150, 3, 17, 90};
    struct row {
        const char* name;
        int32_t alo, ahi, dlo, dhi;
        std::vector<int32_t> stops;
        double base;
        int32_t n_offered;
    };
    const std::vector<row> rows = {
        {"whole vocabulary, tie at the top", -1, -1, -1, -1, {}, 1.0, n_vocab},
        {"penalty breaks the tie", -1, -1, -1, -1, {}, 1.5, n_vocab},
        {"allow range with stops inside and out", 10, 160, -1, -1, {150, 199, 12}, 1.3, 154},
        {"deny range", -1, -1, 100, 180, {}, 1.2, 119},
    };
    for (const row& r : rows) {
        lm_worker_sample_request q = ranged_request(r.alo, r.ahi, r.dlo, r.dhi, r.stops);
        q.penalty_base = r.base;
        q.penalty_last_n = r.base != 1.0 ? 5 : 0;
        token_distribution whole, heap, top;
        sample_distribution(n_vocab, q, logits.data(), history, whole);
        q.top_k = r.n_offered - 1;
        sample_distribution(n_vocab, q, logits.data(), history, heap);
        q.top_k = 0;
        q.temperature = 0.0;
        sample_distribution(n_vocab, q, logits.data(), history, top);
        // Top-p 1 may drop weights too small to move the sum, so only the common prefix is compared.
        const size_t n = std::min(whole.size(), heap.size());
        ASSERT_GE(n, size_t(r.n_offered - 3)) << r.name;
        for (size_t i = 0; i < n; i++) {
            EXPECT_EQ(whole[i].id, heap[i].id) << r.name << " entry " << i;
            EXPECT_NEAR(whole[i].p, heap[i].p, 1e-15) << r.name << " entry " << i;
        }
        ASSERT_EQ(top.size(), 1u) << r.name;
        EXPECT_EQ(top[0].id, heap[0].id) << r.name;
        EXPECT_EQ(top[0].p, 1.0) << r.name;
    }
}

TEST(LmSampler, LogitWindow) {
    lm_worker_sample_request q = base_request();
    q.allow_lo = 10;
    q.allow_hi = 20;
    q.stop_ids = {5, 30};
    EXPECT_EQ(lm_request_logit_window(100, q).first, 5);
    EXPECT_EQ(lm_request_logit_window(100, q).length, 26);
    q = base_request();
    q.deny_lo = 60;
    q.deny_hi = 99;
    EXPECT_EQ(lm_request_logit_window(100, q).first, 0);
    EXPECT_EQ(lm_request_logit_window(100, q).length, 60);
    q.deny_hi = 80;  // a deny range in the middle: the whole vocabulary
    EXPECT_EQ(lm_request_logit_window(100, q).length, 0);
    q.deny_hi = 150;  // past the end: the same
    EXPECT_EQ(lm_request_logit_window(100, q).length, 0);
    // An inverted allow range: the stop ids and the range's ends bound the
    // window, which stops at the vocabulary's end.
    q = base_request();
    q.allow_lo = 10;
    q.allow_hi = 9;
    q.stop_ids = {5};
    EXPECT_EQ(lm_request_logit_window(100, q).first, 5);
    EXPECT_EQ(lm_request_logit_window(100, q).length, 5);
    q.allow_lo = 300;
    q.allow_hi = 200;
    q.stop_ids = {7};
    EXPECT_EQ(lm_request_logit_window(100, q).first, 7);
    EXPECT_EQ(lm_request_logit_window(100, q).length, 93);
}

TEST(LmSampler, MatchesTheNumPyReference) {
    const int32_t n_vocab = 300;
    std::mt19937 gen(123);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    std::vector<float> logits(n_vocab);
    for (float& l : logits) l = normal(gen);
    const std::vector<int32_t> history = {5, 9, 5, 200, 17, 5, 9, 250, 251, 17};

    const std::string dir = testing::TempDir() + "lm_sampler_" + std::to_string(host_process::process_id());
    const std::string logits_path = dir + "_logits.bin", case_path = dir + "_case.txt", out_path = dir + "_out.txt";
    FILE* f = fopen(logits_path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(logits.data(), sizeof(float), logits.size(), f);
    fclose(f);

    struct req_row {
        uint64_t seed;
        double T, top_p, base;
        int top_k, last_n, alo, ahi, dlo, dhi;
        std::vector<int32_t> stops;
    };
    const std::vector<req_row> reqs = {
        {1, 1.0, 1.0, 1.0, 0, 0, -1, -1, -1, -1, {}},
        {42, 0.7, 0.9, 1.3, 40, 8, -1, -1, -1, -1, {}},
        {5489, 1.5, 0.95, 1.1, 0, 64, 100, 199, -1, -1, {3, 150}},
        {77, 0.3, 1.0, 2.0, 10, 4, -1, -1, 250, 299, {}},
        {123456789012345ull, 2.0, 0.5, 1.05, 300, 10, -1, -1, 20, 40, {}},
        // Logits over the temperature far outside exp's range in double: only the top logit keeps them in.
        {9, 0.01, 1.0, 1.0, 0, 0, -1, -1, -1, -1, {}},
        {31, 0.004, 0.999, 1.2, 50, 8, 0, 149, -1, -1, {}},
    };
    const int draws = 200;
    std::ofstream c(case_path);
    c << "n_vocab " << n_vocab << "\nlogits " << host_process::host_path(logits_path) << "\nhistory";
    for (int32_t t : history) c << " " << t;
    c << "\n";
    for (const req_row& r : reqs) {
        c << r.seed << " " << draws << " " << r.T << " " << r.top_k << " " << r.top_p << " " << r.base << " "
          << r.last_n << " " << r.alo << " " << r.ahi << " " << r.dlo << " " << r.dhi;
        for (int32_t s : r.stops) c << " " << s;
        c << "\n";
    }
    c.close();
    ASSERT_EQ(host_process::run("/usr/bin/python3", {VELOTUNE_SOURCE_DIR "/workers/lm/tests/sampler_ref.py",
                                                     host_process::host_path(case_path),
                                                     host_process::host_path(out_path)}),
              0);

    std::ifstream in(out_path);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "mt 9981545732273789042");
    for (const req_row& r : reqs) {
        lm_worker_sample_request q = base_request();
        q.seed = r.seed;
        q.temperature = r.T;
        q.top_p = r.top_p;
        q.penalty_base = r.base;
        q.top_k = r.top_k;
        q.penalty_last_n = r.last_n;
        q.allow_lo = r.alo;
        q.allow_hi = r.ahi;
        q.deny_lo = r.dlo;
        q.deny_hi = r.dhi;
        q.stop_ids = r.stops;
        token_distribution d;
        sample_distribution(n_vocab, q, logits.data(), history, d);

        ASSERT_TRUE(std::getline(in, line));
        std::istringstream ds(line.substr(5));
        std::string item;
        size_t j = 0;
        while (ds >> item) {
            const size_t colon = item.find(':');
            ASSERT_LT(j, d.size()) << "seed " << r.seed;
            EXPECT_EQ(d[j].id, std::stoi(item.substr(0, colon))) << "seed " << r.seed << " entry " << j;
            EXPECT_NEAR(d[j].p, std::stod(item.substr(colon + 1)), 1e-15) << "seed " << r.seed;
            j++;
        }
        EXPECT_EQ(j, d.size()) << "seed " << r.seed;

        ASSERT_TRUE(std::getline(in, line));
        std::istringstream ts(line.substr(5));
        std::mt19937_64 rng(r.seed);
        int32_t expected;
        int n = 0;
        while (ts >> expected) {
            EXPECT_EQ(pick_token(d, uniform_draw(rng)), expected) << "seed " << r.seed << " draw " << n;
            n++;
        }
        EXPECT_EQ(n, draws);
    }
    remove(logits_path.c_str());
    remove(case_path.c_str());
    remove(out_path.c_str());
}

}  // namespace
