// n-gram cache counting, merging, drafting and its file of plain records:
// 4 int32 token ids, a pair count, then (token, count) int32 pairs, all
// little-endian, one record after another.
#include "ngram-cache.h"

#include "common-fs.h"
#include "common-log.h"
#include "ovra.h"
#include "ovra-platform.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ios>
#include <iterator>
#include <stdexcept>

namespace {

// Thresholds by the n-gram's place in the list of sizes: the context cache is lax, the dynamic one strict.
constexpr int32_t k_min_sample_lax[COMMON_NGRAM_MAX] = {2, 2, 1, 1};
// Percentages of the follower total that the winning token must reach. With a total of 3 and a
// best count of 2 in place 0, the lax test compares 200 with 198 and passes, while the strict
// table already rejects a total of 3 because it wants 4 samples.
constexpr int32_t k_min_percent_lax[COMMON_NGRAM_MAX] = {66, 50, 50, 50};
constexpr int32_t k_min_sample_strict[COMMON_NGRAM_MAX] = {4, 3, 2, 2};
constexpr int32_t k_min_percent_strict[COMMON_NGRAM_MAX] = {75, 66, 66, 66};

// Tries the n-grams from the last in the list, the longest, down to the first, and returns the
// first follower that passes both thresholds, or -1. The index is the place in the list, not the
// n-gram size: with ngram_min 2, place 0 holds the 2-grams.
murel_token try_draft(const common_ngram_cache& cache, const std::vector<common_ngram>& ngrams,
                      const common_ngram_cache_part& part_static, const int32_t* min_sample, const int32_t* min_percent) {
    for (int32_t i = int32_t(ngrams.size()) - 1; i >= 0; --i) {
        const auto it = cache.find(ngrams[size_t(i)]);
        if (it == cache.end()) continue;
        murel_token best = -1;
        int32_t best_count = 0;
        int64_t total = 0;
        double best_score = 0.0;
        // The static counts only weigh the choice; the thresholds use the cache's own counts. If A
        // was seen 3 times and is absent from part_static, and B once with a static count of 2,
        // the scores are 3 and 200, so B wins. It then holds 1 of 4 samples, fails the percentage,
        // and the next shorter n-gram is tried.
        for (const auto& tc : it->second) {
            const auto st = part_static.find(tc.first);
            // In double: count x 100 x static count overflows 64 bits for counts near their limit.
            const double score = double(tc.second) * (st != part_static.end() ? 100.0 * double(st->second) : 1.0);
            if (score > best_score) {
                best = tc.first;
                best_count = tc.second;
                best_score = score;
            }
            total += tc.second;
        }
        const int32_t k = std::min<int32_t>(i, COMMON_NGRAM_MAX - 1);
        if (total >= min_sample[k] && 100 * int64_t(best_count) >= int64_t(min_percent[k]) * total) return best;
    }
    return -1;
}

// Bytes are widened to uint32_t before the shift, so a high top byte does not shift into the sign
// bit of an int, and the result does not depend on the host's byte order.
int32_t read_le32(const uint8_t* p) {
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

void put_le32(std::string& out, int32_t v) {
    const uint32_t u = uint32_t(v);
    for (int s = 0; s < 32; s += 8) out += char((u >> s) & 0xFF);
}

}  // namespace

// For each size k, the k tokens before position i are the n-gram and tokens[i] is its follower.
// With 10 tokens and nnew 3, positions 7, 8 and 9 are counted. The start is at least k, as a full
// n-gram must fit before i. A caller that appends tokens passes just the number appended,
// otherwise older followers are counted twice.
void common_ngram_cache_update(common_ngram_cache& cache, int32_t ngram_min, int32_t ngram_max,
                               const std::vector<murel_token>& tokens, int32_t nnew, bool print_progress) {
    ovra_time_init();  // idempotent; the clock may not have been started yet
    const int64_t t_start = ovra_time_ms();
    const int64_t L = int64_t(tokens.size());
    const int64_t n_todo = L * int64_t(ngram_max - ngram_min + 1);
    int64_t n_done = 0;
    ngram_min = std::max(ngram_min, 1);
    ngram_max = std::min(ngram_max, COMMON_NGRAM_MAX);
    for (int32_t k = ngram_min; k <= ngram_max; ++k) {
        for (int64_t i = std::max<int64_t>(L - nnew, k); i < L; ++i) {
            const common_ngram ngram(tokens.data() + (i - k), k);
            int32_t& count = cache[ngram][tokens[size_t(i)]];
            // A new entry starts at 0 through operator[]. Stopping at INT32_MAX avoids signed
            // overflow and keeps the count positive, which saving, merging and parsing demand.
            if (count < INT32_MAX) ++count;
            ++n_done;
            if (print_progress && n_done % 10000000 == 0) {
                const int64_t eta = (ovra_time_ms() - t_start) * (n_todo - n_done) / n_done;
                ovra_plat_log_printf("%s: %lld/%lld done, ETA: %02lld:%02lld\n", "common_ngram_cache_update",
                        (long long)n_done, (long long)n_todo, (long long)(eta / 60000), (long long)(eta % 60000 / 1000));
            }
        }
    }
}

// Extends the draft one token at a time, asking the context cache, then the dynamic one, then the
// static 2-gram counts alone, and stops at the first position where none is confident. The token
// already in draft is counted but not read: context comes from tokens, so it must end with that
// token if it is to matter.
void common_ngram_cache_draft(const std::vector<murel_token>& tokens, std::vector<murel_token>& draft, int32_t n_draft,
                              int32_t ngram_min, int32_t ngram_max, const common_ngram_cache& nc_context,
                              const common_ngram_cache& nc_dynamic, const common_ngram_cache& nc_static) {
    OVRA_ASSERT(draft.size() == 1);
    ngram_min = std::max(ngram_min, 1);
    ngram_max = std::min(ngram_max, COMMON_NGRAM_MAX);
    std::vector<murel_token> work = tokens;
    // The static lookup takes the last two tokens, and the pointer arithmetic below would
    // underflow with fewer.
    if (work.size() < 2) return;
    const common_ngram_cache_part empty;
    while (int32_t(draft.size()) < n_draft + 1) {
        const common_ngram ngram_static(work.data() + work.size() - 2, 2);
        const auto st = nc_static.find(ngram_static);
        const common_ngram_cache_part& part_static = st != nc_static.end() ? st->second : empty;
        std::vector<common_ngram> ngrams;
        // Built in ascending size, which try_draft relies on to prefer the longest. Sizes beyond
        // the tokens available are left out.
        for (int32_t k = ngram_min; k <= ngram_max && size_t(k) <= work.size(); ++k) {
            ngrams.emplace_back(work.data() + work.size() - size_t(k), k);
        }
        murel_token t = try_draft(nc_context, ngrams, part_static, k_min_sample_lax, k_min_percent_lax);
        if (t < 0) t = try_draft(nc_dynamic, ngrams, part_static, k_min_sample_strict, k_min_percent_strict);
        if (t < 0) {
            if (st == nc_static.end()) break;
            murel_token best = -1;
            int32_t best_count = 0;
            int64_t total = 0;
            for (const auto& tc : part_static) {
                if (tc.second > best_count) {
                    best = tc.first;
                    best_count = tc.second;
                }
                total += tc.second;
            }
            // The static fallback needs 2 samples and half of them on one token. Counts 3, 2, 1
            // pass with 300 against 300; counts 3, 2, 2 stop the draft with 300 against 350.
            if (total < 2 || 100 * int64_t(best_count) < 50 * int64_t(total)) break;
            t = best;
        }
        common_log_msg(5, OVRA_LOG_LEVEL_DEBUG, " - draft candidate: token=%d\n", t);
        draft.push_back(t);
        // The drafted token becomes context for the next round; the caller's tokens stay unchanged
        // because work is a copy.
        work.push_back(t);
    }
}

bool common_ngram_cache_save(const common_ngram_cache& cache, const std::string& filename) {
    std::string out;
    for (const auto& e : cache) {
        // The parser rejects a pair count of zero and, further down, a count that is not positive,
        // so neither may reach the file.
        OVRA_ASSERT(!e.second.empty());
        for (murel_token t : e.first.tokens) put_le32(out, t);
        put_le32(out, int32_t(e.second.size()));
        for (const auto& tc : e.second) {
            OVRA_ASSERT(tc.second > 0);
            put_le32(out, tc.first);
            put_le32(out, tc.second);
        }
    }
    // Through the layer, which gives long names their long form on Windows.
    std::FILE* f = fs_open_file(fs_path_from_utf8(filename), "wb");
    // An empty cache writes zero bytes and succeeds; parsing that file gives an empty cache again.
    // The fclose result counts too, since buffered bytes may only fail to reach the disk there.
    bool ok = f != nullptr && std::fwrite(out.data(), 1, out.size(), f) == out.size();
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok) {
        common_log_msg(1, OVRA_LOG_LEVEL_ERROR, "%s: cannot write the n-gram cache file %s\n", "common_ngram_cache_save",
                       filename.c_str());
        return false;
    }
    return true;
}

common_ngram_cache common_ngram_cache_parse(const uint8_t* data, size_t size, const std::string& name) {
    common_ngram_cache cache;
    auto fail = [&](const char* what) {
        throw std::runtime_error("malformed n-gram cache file " + name + ": " + what);
    };
    constexpr size_t k_head = sizeof(int32_t) * COMMON_NGRAM_MAX;
    size_t off = 0;
    // A trailing fragment shorter than an n-gram ends the file.
    while (size - off >= k_head) {
        common_ngram ngram;
        for (int32_t i = 0; i < COMMON_NGRAM_MAX; ++i) ngram.tokens[i] = read_le32(data + off + 4 * size_t(i));
        off += k_head;
        // The offset stays at or below size, so size - off cannot wrap; each read is preceded by a
        // check that its bytes exist.
        if (size - off < 4) fail("record cut short before its pair count");
        const int32_t ntokens = read_le32(data + off);
        off += 4;
        if (ntokens <= 0) fail("pair count not positive");
        // Dividing the remaining bytes avoids overflow in ntokens * 8. With 20 bytes left and 3
        // pairs announced, 20 / 8 is 2 and the record is refused. Once this passes, the pair loop
        // needs no further bounds checks.
        if ((size - off) / 8 < size_t(ntokens)) fail("record cut short in its pairs");
        common_ngram_cache_part part;
        for (int32_t j = 0; j < ntokens; ++j) {
            const murel_token t = read_le32(data + off);
            const int32_t count = read_le32(data + off + 4);
            off += 8;
            if (count <= 0) fail("count not positive");
            part.emplace(t, count);  // the first pair of a token wins
        }
        cache.emplace(ngram, std::move(part));  // the first record of an n-gram wins
    }
    return cache;
}

common_ngram_cache common_ngram_cache_load(const std::string& filename) {
    std::FILE* f = fs_open_file(fs_path_from_utf8(filename), "rb");
    if (!f) throw std::ios_base::failure("Unable to open file " + filename);
    std::string bytes;
    char buf[1 << 16];
    for (size_t n; (n = std::fread(buf, 1, sizeof(buf), f)) > 0;) bytes.append(buf, n);
    // A zero from fread means either end of file or an error. The flag tells them apart and has to
    // be read before fclose ends the stream's life.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) throw std::runtime_error("cannot read the n-gram cache file " + filename);
    return common_ngram_cache_parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), filename);
}

// N-grams found only in added are copied whole; for shared ones the counts are summed per
// follower, and a follower new to target starts from 0.
void common_ngram_cache_merge(common_ngram_cache& target, const common_ngram_cache& added) {
    for (const auto& e : added) {
        auto it = target.find(e.first);
        if (it == target.end()) {
            target.emplace(e.first, e.second);
            continue;
        }
        for (const auto& tc : e.second) {
            OVRA_ASSERT(tc.second > 0);
            // Counts saturate: files may already hold counts near the limit.
            int32_t& count = it->second[tc.first];
            // The sum is formed in 64 bits before it is capped, so INT32_MAX plus 5 gives
            // INT32_MAX and not a negative count.
            count = int32_t(std::min<int64_t>(int64_t(count) + tc.second, INT32_MAX));
        }
    }
}
