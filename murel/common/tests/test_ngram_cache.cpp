// n-gram drafting from the token history: the backward scan, the n-gram
// caches with their file, and the drafters built from the settings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ios>
#include <stdexcept>

#include "common_test_util.h"
#include "ngram-cache.h"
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
    std::vector<murel_token> history(text.begin(), text.begin() + 6);
    common_speculative_begin(spec, 0, history);
    size_t accepted = 0;
    while (history.size() + 1 < text.size()) {
        std::vector<murel_token> drafted;
        common_speculative_seq_params* sp = common_speculative_seq_params_get(spec, 0);
        sp->drafting = true;
        sp->n_max = 3;
        sp->n_past = int32_t(history.size());
        sp->id_last = text[history.size()];
        sp->prompt = &history;
        sp->result = &drafted;
        common_speculative_draft(spec);
        EXPECT_LE(drafted.size(), 3u);
        size_t acc = 0;
        history.push_back(sp->id_last);
        while (acc < drafted.size() && history.size() < text.size() && drafted[acc] == text[history.size()]) {
            history.push_back(drafted[acc++]);
        }
        accepted += acc;
        common_speculative_accept(spec, 0, uint16_t(acc));
    }
    EXPECT_GT(accepted, 0u);
    common_speculative_free(spec);
    // The dynamic cache did not exist: it is written with the counts of the run.
    const common_ngram_cache saved = common_ngram_cache_load(dir.file("dyn.bin"));
    const murel_token k[] = {10, 11};
    EXPECT_GT(saved.at(common_ngram(k, 2)).at(12), 1);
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
