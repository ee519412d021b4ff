// Byte-level tokenizing of a few hundred strings against a Python reference
// (the `regex` module for the pre-tokenizer split, rank merging written from
// its definition), for pre-tokenizers of one and of several expressions.
#include "vocab_test_util.h"
#include "host-process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace vocab_test;

namespace {

// Hex keeps each record on one line, whatever bytes it holds: a line feed becomes "0a". The
// unsigned loop variable keeps both digit indexes within 0 to 15.
std::string hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Raw words whose byte-level merges the vocabulary learns, in rank order.
const char* const k_words[] = {
    " the",  "the",   "hello", " hello", " world", "ing",   " tokenizer", "123",  " 42",    "'s",
    "'ll",   " don",  "'t",    " \xE4\xB8\xAD\xE6\x96\x87", "\xE6\x97\xA5\xE6\x9C\xAC", " \xC3\xBC" "ber",
    "\xC3\x9F" "e", "  ",  "\n\n", " ...",   "!!",    "\xC3\xA9t\xC3\xA9", "ll", "aa", " aaa", "\xF0\x9F\x98\x80",
};

// The fragments are joined without separators, so those with and without a leading space, the
// digit runs, line breaks and the lone combining accent meet in many combinations at the joints.
const char* const k_fragments[] = {
    "hello", " world", "Hello", " HELLO", "the", " the", "ing", " tokenizer", "123", "4567", " 42", "3.14",
    "'s", "'S", "'ll", " don't", "I'M", " it's", "  ", "   ", "\t", "\n", "\n\n", "\r\n", " \n ", "\xC2\xA0",
    "\xE3\x80\x80", " \xE4\xB8\xAD\xE6\x96\x87", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", " \xC3\xBC" "ber",
    "stra\xC3\x9F" "e", "\xC3\xA9t\xC3\xA9", "\xD0\x96\xD1\x83\xD0\xBA", " \xD8\xB3\xD9\x84\xD8\xA7\xD9\x85",
    "\xF0\x9F\x98\x80", "!!", "?", " ...", "(a)", "x=y+1;", "$5", "a_b", "#tag", "aaa", " aaaa", "e\xCC\x81",
    "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87", "Ab", "aB", "Caf\xC3\xA9s",
};

// Returns each fragment alone first, then random joins of one to seven fragments until there are n
// texts. The fixed start state gives the same texts on each run, so a text index in a failure
// message can be looked up again.
std::vector<std::string> corpus(size_t n) {
    std::vector<std::string> out;
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The low bits of such a generator repeat after short periods, so only the upper 31 bits
        // are used. The multiplication wraps, which is well defined for unsigned types.
        return static_cast<uint32_t>(state >> 33);
    };
    const size_t n_frag = sizeof(k_fragments) / sizeof(k_fragments[0]);
    for (const char* f : k_fragments) out.push_back(f);
    while (out.size() < n) {
        std::string s;
        const uint32_t parts = 1 + next() % 7;
        for (uint32_t i = 0; i < parts; i++) s += k_fragments[next() % n_frag];
        out.push_back(s);
    }
    return out;
}

TEST(VocabPython, ByteLevelTokenizingMatchesTheReference) {
    const char* const pres[] = {"gpt-2", "default", "qwen2", "murel3", "gpt-4o", "qwen35", "deepseek-coder"};
    const std::vector<std::string> texts = corpus(300);

    std::vector<std::vector<std::vector<murel_token>>> ours;
    std::ostringstream in;
    for (const char* pre : pres) {
        bpe_file b(pre);
        for (const std::string& t : byte_tokens()) b.add(t);
        for (const char* w : k_words) {
            std::vector<std::string> chars;
            const std::string level = bl(w);
            // Steps by UTF-8 length, because a byte-level character can take two bytes, such as
            // the one standing for a space.
            for (size_t i = 0; i < level.size();) {
                const size_t n = unicode_len_utf8(static_cast<uint8_t>(level[i]));
                chars.push_back(level.substr(i, n));
                i += n;
            }
            // Merges grow from the left, one character at a time. "the" gives the merges "t h" and
            // "th e" and the tokens "th" and "the". A word must not be empty, as chars[0] is read
            // unconditionally.
            std::string acc = chars[0];
            for (size_t i = 1; i < chars.size(); i++) {
                b.merges.push_back(acc + " " + chars[i]);
                acc += chars[i];
                // Words share beginnings: " the" and " tokenizer" both start with the same pair.
                // The token is added once, so that its text keeps a single id.
                if (std::find(b.tokens.begin(), b.tokens.end(), acc) == b.tokens.end()) b.add(acc);
            }
        }
        auto v = load(b);
        // The cast is unchecked and relies on load() having built a BPE tokenizer for this file.
        const auto& bpe = *static_cast<const llm_tokenizer_bpe*>(v->pimpl->tokenizer.get());
        in << "V" << pre << "\n";
        // The reference receives the very expressions that the tokenizer holds. The comparison
        // therefore covers how they split and how merges apply, not which expressions a
        // pre-tokenizer name selects. Tokens are written in id order and merges in rank order.
        for (const std::string& e : bpe.regex_exprs) in << "X" << hex(e) << "\n";
        for (const std::string& t : b.tokens) in << "T" << hex(t) << "\n";
        for (const std::string& m : b.merges) in << "M" << hex(m) << "\n";
        if (v->get_ignore_merges()) in << "I\n";
        std::vector<std::vector<murel_token>> results;
        for (const std::string& t : texts) {
            in << "S" << hex(t) << "\n";
            // Both flags are off, so the result holds no added BOS or EOS and special tokens are
            // not parsed.
            results.push_back(v->tokenize_to_vector(t, false, false));
        }
        ours.push_back(std::move(results));
    }

    // The process id keeps test processes that run at the same time from sharing files.
    const std::string prefix = testing::TempDir() + "/bpe_ref_" + std::to_string(host_process::process_id());
    const std::string in_path = prefix + ".in";
    const std::string out_path = prefix + ".out";
    {
        // The inner block closes the stream, so that the input is fully written before Python
        // opens it.
        std::ofstream f(in_path);
        f << in.str();
    }
    ASSERT_EQ(host_process::run("/usr/bin/python3", {VELOTUNE_SOURCE_DIR "/murel/tests/bpe_ref.py",
                                                     host_process::host_path(in_path), host_process::host_path(out_path)}),
              0)
        << "the Python reference failed";
    std::ifstream f(out_path);
    size_t mismatches = 0;
    for (size_t p = 0; p < ours.size(); p++) {
        for (size_t i = 0; i < texts.size(); i++) {
            std::string line;
            // The output has one line per text, in the order of the loops: pre-tokenizer first,
            // then text. A text without tokens still needs its empty line, or the later results
            // would shift.
            ASSERT_TRUE(std::getline(f, line)) << pres[p] << " " << i;
            std::istringstream ls(line);
            std::vector<murel_token> ref;
            for (murel_token id; ls >> id;) ref.push_back(id);
            // The counter moves only on a mismatch, since && stops early. The first ten are
            // reported one by one, and the rest show only in the final count.
            if (ref != ours[p][i] && mismatches++ < 10) {
                ADD_FAILURE() << pres[p] << ": text " << i << " '" << texts[i] << "'";
            }
        }
    }
    EXPECT_EQ(mismatches, 0u);
    // A failed ASSERT returns before this point and leaves both files in place, while plain
    // mismatches do not prevent the removal.
    remove(in_path.c_str());
    remove(out_path.c_str());
}

}  // namespace
