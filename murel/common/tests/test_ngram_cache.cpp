// n-gram drafting from the token history: the backward scan, the key map,
// the n-gram caches with their file, and the drafters built from the settings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ios>
#include <stdexcept>

#include "arg.h"
#include "common_test_util.h"
#include "ngram-cache.h"
#include "ngram-map.h"
#include "speculative.h"

using namespace commontest;

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string le32s(std::initializer_list<int32_t> v) {
    std::string out;
    for (int32_t x : v) {
        for (int s = 0; s < 32; s += 8) out += char((uint32_t(x) >> s) & 0xFF);
    }
    return out;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(NgramSimple, BackwardScan) {
    const murel_token a = 1, b = 2, c = 3, d = 4;
    struct row {
        uint16_t n, m;
        std::vector<murel_token> history;
        murel_token sampled;
        std::vector<murel_token> want;
    };
    const row rows[] = {
        {2, 2, {a, b, c, d, a, b}, c, {d, a}},
        {2, 1, {a, b, c, d, a, b}, c, {}},           // length 1 < n
        {2, 2, {a, b, c, a, b}, c, {}},              // too short to search
        {2, 2, {b, c, d, a, a, d, d, b}, c, {}},     // only at position 0
        {1, 3, {a, c, d, a, b, b, a}, c, {d, a, b}},  // the latest earlier occurrence wins
    };
    for (const row& r : rows) {
        EXPECT_EQ(common_ngram_simple_draft(r.n, r.m, r.history, r.sampled), r.want);
    }
}

std::vector<murel_token> map_draft(common_ngram_map& map, const std::vector<murel_token>& history,
                                   murel_token sampled) {
    std::vector<murel_token> d;
    common_ngram_map_draft(map, history, sampled, d);
    return d;
}

TEST(NgramMap, KeyOnlyDraftsTheFollowingTokensAndAdaptsToAcceptance) {
    // n = 2, m = 2: the key is the last token and the sampled one.
    struct row {
        const char* what;
        std::vector<murel_token> history;
        std::vector<murel_token> want;
    };
    const row rows[] = {
        {"found", {9, 1, 2, 3, 4, 5, 6, 1}, {3, 4}},
        {"only at position 0", {1, 2, 3, 4, 5, 6, 7, 1}, {}},
        {"shorter than 2n + m", {9, 1, 2, 3, 1}, {}},
        {"its value would reach the end", {9, 9, 9, 9, 1, 2, 3, 1}, {}},
        {"the latest earlier occurrence", {9, 1, 2, 5, 6, 1, 2, 3, 4, 7, 7, 7, 1}, {3, 4}},
    };
    for (const row& r : rows) {
        common_ngram_map map(2, 2, true, 1);
        common_ngram_map_begin(map, r.history);
        EXPECT_EQ(map_draft(map, r.history, 2), r.want) << r.what;
        EXPECT_EQ(map.last_draft_created, !r.want.empty()) << r.what;
    }
    // The next draft from a value is as long as what was accepted of it last;
    // after none was accepted the key still picks the value, which drafts nothing.
    common_ngram_map map(2, 2, true, 1);
    const std::vector<murel_token> h = {9, 1, 2, 3, 4, 5, 6, 1};
    common_ngram_map_begin(map, h);
    ASSERT_EQ(map_draft(map, h, 2), (std::vector<murel_token>{3, 4}));
    common_ngram_map_send_accepted(map, 1);
    EXPECT_EQ(map_draft(map, h, 2), std::vector<murel_token>{3});
    common_ngram_map_send_accepted(map, 0);
    EXPECT_TRUE(map_draft(map, h, 2).empty());
    EXPECT_TRUE(map.last_draft_created);
    ASSERT_EQ(map.keys.size(), 1u);
    EXPECT_EQ(map.keys[0].key_num, 3);
}

TEST(NgramMap, ValuesDraftOnlyADominantContinuation) {
    // n = 1, m = 1, key [7]: its continuations 1 and 2 counted over the history.
    const murel_token k = 7;
    struct row {
        const char* what;
        std::vector<murel_token> history;
        uint16_t min_hits;
        std::vector<murel_token> first, second;
    };
    const row rows[] = {
        {"three to one", {0, k, 1, k, 1, k, 1, k, 2, 5, 5}, 1, {1}, {}},
        {"two to one: twice the rest is enough", {0, k, 1, k, 1, k, 2, 5, 5}, 1, {1}, {}},
        {"two to two", {0, k, 1, k, 1, k, 2, k, 2, 5, 5}, 1, {}, {}},
        {"a single value", {0, k, 1, 5, 5, 5, 5, 5, 5}, 1, {1}, {1}},
        {"a second hit needed", {0, k, 1, k, 1, k, 1, 5, 5}, 2, {}, {1}},
    };
    for (const row& r : rows) {
        common_ngram_map map(1, 1, false, r.min_hits);
        common_ngram_map_begin(map, r.history);
        // The dominant value is drafted even where the latest occurrence went on otherwise.
        EXPECT_EQ(map_draft(map, r.history, k), r.first) << r.what;
        // Drafting again counts the occurrence it matched once more.
        EXPECT_EQ(map_draft(map, r.history, k), r.second) << r.what;
    }
    // Four values fill the slots; a fifth is not counted.
    common_ngram_map map(1, 1, false, 1);
    const std::vector<murel_token> h = {0, k, 1, k, 2, k, 3, k, 4, k, 4, k, 6, 5, 5};
    common_ngram_map_begin(map, h);
    EXPECT_TRUE(map_draft(map, h, k).empty());  // 4 twice against 1, 2 and 3 once each
    ASSERT_EQ(map.keys.size(), 1u);
    int occur = 0;
    for (const common_ngram_map_value& v : map.keys[0].values) occur += v.value_occur;
    EXPECT_EQ(occur, 5);
}

TEST(NgramMap, BeginForgetsWhatAShorterHistoryNoLongerHolds) {
    for (bool key_only : {true, false}) {
        common_ngram_map map(2, 2, key_only, 1);
        const std::vector<murel_token> h = {9, 7, 7, 7, 7, 7, 7, 7, 7, 7, 1, 2, 5, 6, 7, 7, 1};
        common_ngram_map_begin(map, std::vector<murel_token>(h.begin(), h.begin() + 8));
        ASSERT_EQ(map_draft(map, h, 2), (std::vector<murel_token>{5, 6})) << key_only;
        common_ngram_map_send_accepted(map, 0);
        EXPECT_TRUE(map_draft(map, h, 2).empty()) << key_only;
        // Seven tokens kept: everything from 7 - n - m on is dropped, keys and hashes.
        common_ngram_map_begin(map, std::vector<murel_token>(h.begin(), h.begin() + 7));
        EXPECT_TRUE(map.keys.empty()) << key_only;
        EXPECT_EQ(map.key_map_last_idx, 2u);
        size_t later = 0;
        for (uint32_t p : map.key_map) later += p >= 3;
        EXPECT_EQ(later, 0u);
        // The key is learnt afresh with a full-length value.
        EXPECT_EQ(map_draft(map, h, 2), (std::vector<murel_token>{5, 6})) << key_only;
    }
    // With values, a key found before the cut loses the values from the cut on,
    // and goes when none is left; a key-only map keeps it.
    const std::vector<murel_token> two = {0, 7, 1, 7, 2, 5, 5, 5, 5, 5};
    common_ngram_map map(1, 1, false, 1);
    common_ngram_map_begin(map, two);
    EXPECT_TRUE(map_draft(map, two, 7).empty());  // 1 and 2 once each
    ASSERT_EQ(map.keys.size(), 1u);
    common_ngram_map_begin(map, std::vector<murel_token>(two.begin(), two.begin() + 6));  // cut at 4
    ASSERT_EQ(map.keys.size(), 1u);
    EXPECT_EQ(map.keys[0].values[0].value_idx, 2u);
    EXPECT_EQ(map.keys[0].values[1].value_idx, 0u);
    const std::vector<murel_token> one = {0, 7, 1, 5, 5, 5, 5};
    for (bool key_only : {true, false}) {
        common_ngram_map m1(1, 1, key_only, 1);
        common_ngram_map_begin(m1, one);
        ASSERT_EQ(map_draft(m1, one, 7), std::vector<murel_token>{1});
        common_ngram_map_begin(m1, std::vector<murel_token>(one.begin(), one.begin() + 4));  // cut at 2
        EXPECT_EQ(m1.keys.size(), key_only ? 1u : 0u);
    }
}

TEST(NgramMapDeathTest, CallerContractViolations) {
    const std::vector<murel_token> h = {9, 1, 2, 3, 4, 5, 6, 1};
    EXPECT_DEATH(
        {
            common_ngram_map map(2, 2, true, 1);
            map_draft(map, h, 2);
            map_draft(map, std::vector<murel_token>(h.begin(), h.end() - 1), 2);
        },
        "map.idx_last_check > cur_len: 8 > 7");
    common_params_speculative p;
    p.types = {COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K4V};
    EXPECT_DEATH(
        {
            common_speculative* spec = common_speculative_init(p, 1);
            common_speculative_begin(spec, 1, h);
        },
        "seq_id < \\(murel_seq_id\\) n_seq");
}

TEST(NgramCache, UpdateCountsEveryNgramBeforeTheNewTokens) {
    common_ngram_cache c;
    const std::vector<murel_token> t = {5, 7, 9, 5, 7, 9};
    common_ngram_cache_update(c, 1, 2, t, 6, false);
    const murel_token k57[] = {5, 7};
    const murel_token k7[] = {7};
    EXPECT_EQ(c.at(common_ngram(k57, 2)).at(9), 2);
    EXPECT_EQ(c.at(common_ngram(k7, 1)).at(9), 2);
    EXPECT_EQ(c.size(), 6u);  // 5, 7, 9 and 57, 79, 95
    // Only the last token is new: one more count for each size ending there.
    std::vector<murel_token> t2 = t;
    t2.push_back(5);
    common_ngram_cache_update(c, 1, 2, t2, 1, false);
    const murel_token k9[] = {9};
    const murel_token k79[] = {7, 9};
    EXPECT_EQ(c.at(common_ngram(k9, 1)).at(5), 2);
    EXPECT_EQ(c.at(common_ngram(k79, 2)).at(5), 2);
}

TEST(NgramCache, FileRoundTripAndRefusals) {
    scratch_dir dir("ngram");
    const std::string one = le32s({5, 7, -1, -1, 1, 9, 3});
    ASSERT_EQ(one.size(), 28u);
    write_file(dir.file("one.bin"), one);
    common_ngram_cache c = common_ngram_cache_load(dir.file("one.bin"));
    ASSERT_EQ(c.size(), 1u);
    ASSERT_TRUE(common_ngram_cache_save(c, dir.file("again.bin")));
    EXPECT_EQ(read_file(dir.file("again.bin")), one);

    // Empty files and fragments shorter than an n-gram are empty caches;
    // of two records of one n-gram the first wins, as does a token's first pair.
    write_file(dir.file("empty.bin"), "");
    EXPECT_TRUE(common_ngram_cache_load(dir.file("empty.bin")).empty());
    write_file(dir.file("ten.bin"), std::string(10, 'x'));
    EXPECT_TRUE(common_ngram_cache_load(dir.file("ten.bin")).empty());
    write_file(dir.file("dup.bin"), le32s({5, 7, -1, -1, 2, 9, 3, 9, 4}) + le32s({5, 7, -1, -1, 1, 8, 1}));
    const common_ngram_cache dup = common_ngram_cache_load(dir.file("dup.bin"));
    ASSERT_EQ(dup.size(), 1u);
    EXPECT_EQ(dup.begin()->second, (common_ngram_cache_part{{9, 3}}));

    struct bad {
        const char* name;
        std::string bytes;
    };
    const bad cases[] = {
        {"no pair count", le32s({5, 7, -1, -1})},
        {"zero pairs", le32s({5, 7, -1, -1, 0})},
        {"negative pairs", le32s({5, 7, -1, -1, -3})},
        {"pairs cut short", le32s({5, 7, -1, -1, 2, 9, 3})},
        {"count cut short", le32s({5, 7, -1, -1, 1, 9})},
        {"huge pair count", le32s({5, 7, -1, -1, 0x7FFFFFFF, 9, 3})},
        {"zero count", le32s({5, 7, -1, -1, 1, 9, 0})},
        {"second record cut", one + le32s({1, -1, -1, -1, 1, 2})},
    };
    for (const bad& b : cases) {
        write_file(dir.file("bad.bin"), b.bytes);
        EXPECT_THROW(common_ngram_cache_load(dir.file("bad.bin")), std::runtime_error) << b.name;
    }
    try {
        common_ngram_cache_load(dir.file("absent.bin"));
        ADD_FAILURE() << "no failure";
    } catch (const std::ios_base::failure& e) {
        EXPECT_NE(std::string(e.what()).find("Unable to open file " + dir.file("absent.bin")), std::string::npos);
    }
    log_capture log(1);
    EXPECT_FALSE(common_ngram_cache_save(c, dir.file("no/such/dir/x.bin")));
    EXPECT_TRUE(log.has("cannot write the n-gram cache file"));
}

TEST(NgramCache, MergeAddsCounts) {
    const murel_token k[] = {5, 7};
    common_ngram_cache a, b;
    a[common_ngram(k, 2)] = {{9, 3}};
    b[common_ngram(k, 2)] = {{9, 2}, {4, 1}};
    b[common_ngram(k, 1)] = {{7, 5}};
    common_ngram_cache_merge(a, b);
    EXPECT_EQ(a.at(common_ngram(k, 2)), (common_ngram_cache_part{{9, 5}, {4, 1}}));
    EXPECT_EQ(a.at(common_ngram(k, 1)), (common_ngram_cache_part{{7, 5}}));
    // Counts near the limit of a file's int32 saturate instead of wrapping.
    common_ngram_cache big;
    big[common_ngram(k, 2)] = {{9, 0x7FFFFFF0}};
    common_ngram_cache_merge(a, big);
    common_ngram_cache_merge(a, big);
    EXPECT_EQ(a.at(common_ngram(k, 2)).at(9), 0x7FFFFFFF);
    std::vector<murel_token> d = {7};
    common_ngram_cache_draft({5, 7}, d, 2, 1, 4, a, a, a);
    EXPECT_EQ(d, (std::vector<murel_token>{7, 9}));
}

std::vector<murel_token> draft_from(const std::vector<murel_token>& tokens, const common_ngram_cache& ctx,
                                    const common_ngram_cache& dyn, const common_ngram_cache& st, int32_t n = 8) {
    std::vector<murel_token> d = {tokens.back()};
    common_ngram_cache_draft(tokens, d, n, 1, 4, ctx, dyn, st);
    d.erase(d.begin());
    return d;
}

TEST(NgramCache, DraftThresholds) {
    const common_ngram_cache none;
    const murel_token k1[] = {7}, k4[] = {1, 2, 3, 7}, ks[] = {3, 7};
    // Context cache, a 1-token n-gram: 2 counts at 66 percent; one count is not enough.
    common_ngram_cache ctx;
    ctx[common_ngram(k1, 1)] = {{9, 1}};
    EXPECT_TRUE(draft_from({1, 2, 3, 7}, ctx, none, none).empty());
    ctx[common_ngram(k1, 1)] = {{9, 2}, {4, 1}};
    EXPECT_EQ(draft_from({1, 2, 3, 7}, ctx, none, none, 1), std::vector<murel_token>{9});
    ctx[common_ngram(k1, 1)] = {{9, 2}, {4, 2}};  // 50 percent
    EXPECT_TRUE(draft_from({1, 2, 3, 7}, ctx, none, none, 1).empty());
    // A 4-token n-gram needs one count at 50 percent.
    common_ngram_cache ctx4;
    ctx4[common_ngram(k4, 4)] = {{9, 1}};
    EXPECT_EQ(draft_from({1, 2, 3, 7}, ctx4, none, none, 1), std::vector<murel_token>{9});
    // Static cache alone: seen twice with one next token drafts it; once stops.
    common_ngram_cache st;
    st[common_ngram(ks, 2)] = {{9, 2}};
    EXPECT_EQ(draft_from({1, 2, 3, 7}, none, none, st, 1), std::vector<murel_token>{9});
    st[common_ngram(ks, 2)] = {{9, 1}};
    EXPECT_TRUE(draft_from({1, 2, 3, 7}, none, none, st, 1).empty());
    // The dynamic cache is strict: a 1-token n-gram needs 4 counts at 75 percent.
    common_ngram_cache dyn;
    dyn[common_ngram(k1, 1)] = {{9, 3}};
    EXPECT_TRUE(draft_from({1, 2, 3, 7}, none, dyn, none, 1).empty());
    dyn[common_ngram(k1, 1)] = {{9, 4}};
    EXPECT_EQ(draft_from({1, 2, 3, 7}, none, dyn, none, 1), std::vector<murel_token>{9});
    // Each share exactly at its threshold drafts: 66 percent of 50 counts (lax,
    // 1 token), 50 percent (lax, 2 tokens), 75 percent of 4 (strict, 1 token),
    // and half of the static counts.
    common_ngram_cache at66, at50, at75, st50;
    at66[common_ngram(k1, 1)] = {{9, 33}, {4, 17}};
    at50[common_ngram(ks, 2)] = {{9, 2}, {4, 1}, {5, 1}};
    at75[common_ngram(k1, 1)] = {{9, 3}, {4, 1}};
    st50[common_ngram(ks, 2)] = {{9, 2}, {4, 1}, {5, 1}};
    EXPECT_EQ(draft_from({1, 2, 3, 7}, at66, none, none, 1), std::vector<murel_token>{9});
    EXPECT_EQ(draft_from({1, 2, 3, 7}, at50, none, none, 1), std::vector<murel_token>{9});
    EXPECT_EQ(draft_from({1, 2, 3, 7}, none, at75, none, 1), std::vector<murel_token>{9});
    EXPECT_EQ(draft_from({1, 2, 3, 7}, none, none, st50, 1), std::vector<murel_token>{9});
}

std::vector<murel_token> draft_once(common_speculative* spec, const std::vector<murel_token>& history,
                                    murel_token last, int32_t n_max = -1, int32_t seq = 0) {
    std::vector<murel_token> drafted;
    common_speculative_seq_params* sp = common_speculative_seq_params_get(spec, seq);
    sp->drafting = true;
    sp->n_max = n_max;
    sp->n_past = int32_t(history.size());
    sp->id_last = last;
    sp->prompt = &history;
    sp->result = &drafted;
    common_speculative_draft(spec);
    return drafted;
}

struct greedy_run {
    size_t accepted = 0, drafted = 0;
    bool all_held = true;  // every drafted token the text had room for was accepted
};

// Rounds over `text` from its first `start` tokens, accepting what the text
// itself continues with, as a greedy target reading it would.
greedy_run run_greedy(common_speculative* spec, const std::vector<murel_token>& text, size_t start, int32_t n_max,
                      int32_t seq = 0) {
    greedy_run run;
    std::vector<murel_token> history(text.begin(), text.begin() + std::ptrdiff_t(start));
    common_speculative_begin(spec, seq, history);
    while (history.size() + 1 < text.size()) {
        const murel_token last = text[history.size()];
        const std::vector<murel_token> drafted = draft_once(spec, history, last, n_max, seq);
        EXPECT_LE(drafted.size(), size_t(n_max));
        history.push_back(last);
        size_t acc = 0;
        while (acc < drafted.size() && history.size() < text.size() && drafted[acc] == text[history.size()]) {
            history.push_back(drafted[acc++]);
        }
        run.all_held &= acc == std::min(drafted.size(), text.size() - (history.size() - acc));
        run.accepted += acc;
        run.drafted += drafted.size();
        common_speculative_accept(spec, seq, uint16_t(acc));
    }
    return run;
}

// Greedy rounds over a repeating text, with the acceptance the target would give.
TEST(NgramDrafters, ConsultedInFixedOrderAndDraftFromTheHistory) {
    scratch_dir dir("ngram-drafter");
    common_params_speculative p;
    p.types = {12, 8};
    p.ngram_simple = {2, 4, 1};
    p.lookup_cache_dynamic = dir.file("dyn.bin");
    common_speculative* spec = common_speculative_init(p, 1);
    ASSERT_NE(spec, nullptr);
    const auto impls = common_speculative_impls(spec);
    ASSERT_EQ(impls.size(), 2u);
    EXPECT_EQ(impls[0]->type, 8);
    EXPECT_EQ(impls[1]->type, 12);

    const std::vector<murel_token> text = {10, 11, 12, 13, 14, 10, 11, 12, 13, 14, 10, 11, 12, 13, 14, 10, 11};
    const greedy_run run = run_greedy(spec, text, 6, 3);
    EXPECT_GT(run.accepted, 0u);
    common_speculative_free(spec);
    // The dynamic cache did not exist: it is written with the counts of the run.
    const common_ngram_cache saved = common_ngram_cache_load(dir.file("dyn.bin"));
    const murel_token k[] = {10, 11};
    EXPECT_GT(saved.at(common_ngram(k, 2)).at(12), 1);
}


TEST(NgramDrafters, HashedTableChainsLookups) {
    common_params_speculative p;
    p.types = {11};
    p.ngram_mod_n_match = 4;
    p.ngram_mod_n_max = 64;
    // 1 .. 40 then 1 2 3: after 4 the chain runs 5 .. 40, 1, 2, 3 and breaks (39 tokens).
    std::vector<murel_token> h;
    for (murel_token t = 1; t <= 40; ++t) h.push_back(t);
    h.insert(h.end(), {1, 2, 3});
    for (int32_t n_min : {48, 30}) {
        p.ngram_mod_n_min = n_min;
        common_speculative* spec = common_speculative_init(p, 1);
        ASSERT_NE(spec, nullptr);
        common_speculative_begin(spec, 0, h);
        const std::vector<murel_token> d = draft_once(spec, h, 4);
        EXPECT_EQ(d.size(), n_min == 48 ? 0u : 39u);
        if (!d.empty()) {
            EXPECT_EQ(d.front(), 5);
            EXPECT_EQ(d.back(), 3);
        }
        common_speculative_free(spec);
    }
    // A cycle never breaks: the draft is n_max long. Five poorly accepted drafts
    // clear the table, and a history of 32 tokens or fewer is not added again.
    p.ngram_mod_n_min = 0;
    std::vector<murel_token> cyc;
    for (int r = 0; r < 6; ++r) cyc.insert(cyc.end(), {7, 8, 9, 10, 11});
    common_speculative* spec = common_speculative_init(p, 1);
    ASSERT_NE(spec, nullptr);
    common_speculative_begin(spec, 0, cyc);
    for (int round = 0; round < 5; ++round) {
        EXPECT_EQ(draft_once(spec, cyc, 7).size(), 64u) << round;
        common_speculative_accept(spec, 0, 3);  // below a quarter of 64
    }
    EXPECT_TRUE(draft_once(spec, cyc, 7).empty());
    common_speculative_free(spec);
}

// The worker's path: the drafter chosen by option, then rounds over two
// sequences of periodic text, each non-empty draft held in full.
TEST(NgramDrafters, KeyMapDraftersFromTheOptions) {
    env_guard programdata{"PROGRAMDATA", nullptr};
    env_guard home{"HOME", "/nonexistent-velotune-home"};
    env_guard xdg{"XDG_CONFIG_HOME", nullptr};
    std::vector<std::string> words = {"velotune-lm", "-m", "x", "--spec-type", "ngram-map-k4v,ngram-map-k",
                                      "--spec-ngram-map-k-size-n", "2", "--spec-ngram-map-k-size-m", "3",
                                      "--spec-ngram-map-k4v-size-n", "3", "--spec-ngram-map-k4v-size-m", "4",
                                      "--spec-ngram-map-k4v-min-hits", "2"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    common_params params;
    ASSERT_TRUE(common_params_parse(int(argv.size()), argv.data(), params, 3));
    EXPECT_EQ(params.speculative.ngram_map_k4v.min_hits, 2);

    struct run_case {
        std::vector<int32_t> types;
        int32_t n_max;
    };
    for (const run_case& c : {run_case{{COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K}, 3},
                              run_case{{COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K4V}, 4}}) {
        common_params_speculative p = params.speculative;
        p.types = c.types;
        common_speculative* spec = common_speculative_init(p, 2);
        ASSERT_NE(spec, nullptr);
        ASSERT_EQ(common_speculative_impls(spec).size(), 1u);
        EXPECT_EQ(common_speculative_impls(spec)[0]->n_max, c.n_max);
        std::vector<murel_token> a, b;
        for (int r = 0; r < 8; ++r) a.insert(a.end(), {10, 11, 12, 13, 14, 15, 16});
        for (int r = 0; r < 8; ++r) b.insert(b.end(), {20, 21, 22, 23, 24});
        const greedy_run ra = run_greedy(spec, a, 16, c.n_max, 0);
        const greedy_run rb = run_greedy(spec, b, 12, c.n_max, 1);
        for (const greedy_run& r : {ra, rb}) {
            EXPECT_TRUE(r.all_held) << c.n_max;
            EXPECT_GT(r.accepted, 10u) << c.n_max;
        }
        common_speculative_free(spec);
    }

    // Both in one state, the key-only map first: a partly held draft limits the
    // next draft from that value.
    common_params_speculative p = params.speculative;
    common_speculative* spec = common_speculative_init(p, 1);
    ASSERT_NE(spec, nullptr);
    ASSERT_EQ(common_speculative_impls(spec).size(), 2u);
    EXPECT_EQ(common_speculative_impls(spec)[0]->type, COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K);
    const std::vector<murel_token> h = {9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 1};
    common_speculative_begin(spec, 0, h);
    EXPECT_EQ(draft_once(spec, h, 2), (std::vector<murel_token>{3, 4, 5}));
    common_speculative_accept(spec, 0, 1);
    EXPECT_EQ(draft_once(spec, h, 2), std::vector<murel_token>{3});
    common_speculative_free(spec);
}

TEST(NgramDrafters, UnreadableCachesAreRefused) {
    scratch_dir dir("ngram-refuse");
    common_params_speculative p;
    p.types = {12};
    p.lookup_cache_static = dir.file("absent.bin");
    EXPECT_THROW(common_speculative_init(p, 1), std::runtime_error);
    write_file(dir.file("bad.bin"), le32s({5, 7, -1, -1, 0}));
    p.lookup_cache_static.clear();
    p.lookup_cache_dynamic = dir.file("bad.bin");
    EXPECT_THROW(common_speculative_init(p, 1), std::runtime_error);
}

}  // namespace
