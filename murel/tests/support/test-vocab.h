// A small token table for sampler and grammar tests: token i has text
// pieces[i]; tokenization is greedy longest match over the pieces.
#pragma once

#include "murel-sampler.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

// Poses as a vocabulary: handle() passes the table's own address off as a murel_vocab, and the
// functions listed in ops() cast it back through of(). A handle therefore works only with these
// ops, and only while the test_vocab lives.
struct test_vocab {
    std::vector<std::string> pieces;
    std::set<murel_token> eog;
    murel_token eos = MUREL_TOKEN_NULL;
    murel_token eot = MUREL_TOKEN_NULL;

    const murel_vocab* handle() const { return reinterpret_cast<const murel_vocab*>(this); }

    // With duplicate pieces the lowest id wins.
    murel_token id_of(const std::string& text) const {
        for (size_t i = 0; i < pieces.size(); i++) {
            if (pieces[i] == text) return static_cast<murel_token>(i);
        }
        throw std::out_of_range("no token with text '" + text + "'");
    }

    static const test_vocab& of(const murel_vocab* v) { return *reinterpret_cast<const test_vocab*>(v); }

    static int32_t n_tokens(const murel_vocab* v) { return static_cast<int32_t>(of(v).pieces.size()); }
    // at() throws for an id outside the table; a negative id becomes a huge index and throws too.
    static const std::string& piece(const murel_vocab* v, murel_token t) {
        return of(v).pieces.at(static_cast<size_t>(t));
    }
    static bool is_eog(const murel_vocab* v, murel_token t) { return t != MUREL_TOKEN_NULL && of(v).eog.count(t) > 0; }
    static murel_token eos_of(const murel_vocab* v) { return of(v).eos; }
    static murel_token eot_of(const murel_vocab* v) { return of(v).eot; }
    static int32_t token_to_piece(const murel_vocab* v, murel_token t, char* buf, int32_t length, int32_t,
                                  bool special) {
        if (!special && of(v).eog.count(t)) return 0;
        const std::string& s = piece(v, t);
        // A short buffer is left untouched and the needed size comes back negated: a piece of 5
        // bytes with length 3 gives -5. No terminator is written on success.
        if (static_cast<int32_t>(s.size()) > length) return -static_cast<int32_t>(s.size());
        std::copy(s.begin(), s.end(), buf);
        return static_cast<int32_t>(s.size());
    }
    static std::vector<murel_token> tokenize(const murel_vocab* v, const std::string& text, bool, bool) {
        std::vector<murel_token> out;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t best_len = 0;
            murel_token best = MUREL_TOKEN_NULL;
            const auto& p = of(v).pieces;
            for (size_t i = 0; i < p.size(); i++) {
                // The strict comparison skips empty pieces, so pos moves forward on each match,
                // and keeps the lowest id among duplicates. With pieces a, ab and b, the text abb
                // becomes ab, b.
                if (p[i].size() > best_len && text.compare(pos, p[i].size(), p[i]) == 0) {
                    best_len = p[i].size();
                    best = static_cast<murel_token>(i);
                }
            }
            // One unmatched position discards the tokens found so far, so the result looks like
            // that of an empty text.
            if (best_len == 0) return {};
            out.push_back(best);
            pos += best_len;
        }
        return out;
    }
    static std::string detokenize(const murel_vocab* v, const std::vector<murel_token>& tokens, bool) {
        std::string s;
        for (murel_token t : tokens) s += piece(v, t);
        return s;
    }

    static const murel_vocab_ops* ops() {
        // The entries are positional and have to follow the field order of murel_vocab_ops.
        static const murel_vocab_ops table = {n_tokens, piece, is_eog, eos_of, eot_of, token_to_piece, tokenize,
                                              detokenize};
        return &table;
    }
};
