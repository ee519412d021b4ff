// Fuzzes grammar creation from arbitrary text, then walks a few tokens: every
// input must end in a grammar or a refusal, never in a crash or a hang.
#include "murel-grammar.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A fixed table of pieces: letters, JSON punctuation, split UTF-8, an end token.
const std::vector<std::string> k_pieces = {"a", "b", "ab", "{", "}", "\"", ":", ",", " ", "1", "\n",
                                           "\xc3\xa9", "\xe2\x82", "\xac", "\x80", "<t>", "<end>", "xyz"};
constexpr murel_token k_end = 16;

int32_t n_tokens(const murel_vocab*) { return static_cast<int32_t>(k_pieces.size()); }
const std::string& piece(const murel_vocab*, murel_token t) { return k_pieces.at(static_cast<size_t>(t)); }
bool is_eog(const murel_vocab*, murel_token t) { return t == k_end; }
murel_token eos(const murel_vocab*) { return k_end; }
int32_t token_to_piece(const murel_vocab*, murel_token t, char* buf, int32_t length, int32_t, bool) {
    const std::string& s = k_pieces.at(static_cast<size_t>(t));
    if (static_cast<int32_t>(s.size()) > length) return -static_cast<int32_t>(s.size());
    s.copy(buf, s.size());
    return static_cast<int32_t>(s.size());
}
std::vector<murel_token> tokenize(const murel_vocab*, const std::string& text, bool, bool) {
    for (size_t i = 0; i < k_pieces.size(); i++) {
        if (k_pieces[i] == text) return {static_cast<murel_token>(i)};
    }
    return {};
}
std::string detokenize(const murel_vocab*, const std::vector<murel_token>& tokens, bool) {
    std::string s;
    for (murel_token t : tokens) s += k_pieces.at(static_cast<size_t>(t));
    return s;
}

const murel_vocab_ops k_ops = {n_tokens, piece, is_eog, eos, eos, token_to_piece, tokenize, detokenize};
const murel_vocab* const k_vocab = reinterpret_cast<const murel_vocab*>(&k_pieces);

void log_silent(ovra_log_level, const char*, void*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (murel_log_set(log_silent, nullptr), true);
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    murel_grammar* g = murel_grammar_init_impl(&k_ops, k_vocab, text.c_str(), "root", false, nullptr, 0, nullptr, 0);
    if (!g) return 0;
    // Follow the first admitted token a few steps, then try one refused token.
    for (int step = 0; step < 8; step++) {
        std::vector<murel_token_data> cand;
        for (size_t i = 0; i < k_pieces.size(); i++) cand.push_back({static_cast<murel_token>(i), 0.0f, 0.0f});
        murel_token_data_array arr = {cand.data(), cand.size(), -1, false};
        try {
            murel_grammar_apply(g, &arr);
        } catch (const std::runtime_error&) {
            break;  // too ambiguous to follow: refused, not a fault
        }
        murel_token pick = MUREL_TOKEN_NULL;
        murel_token refused = MUREL_TOKEN_NULL;
        for (const murel_token_data& c : cand) {
            if (c.logit == 0.0f && pick == MUREL_TOKEN_NULL) pick = c.id;
            if (c.logit != 0.0f && refused == MUREL_TOKEN_NULL) refused = c.id;
        }
        murel_token t = pick;
        if (step == 7 || pick == MUREL_TOKEN_NULL) t = refused;
        if (t == MUREL_TOKEN_NULL) break;
        try {
            murel_grammar_accept(g, t);
        } catch (const std::runtime_error& e) {
            // an admitted token must be accepted, unless the grammar is too ambiguous to follow
            if (t == pick && std::string(e.what()).rfind("grammar too ambiguous", 0) != 0) __builtin_trap();
            break;
        }
        if (t == k_end) break;
    }
    murel_grammar* c = murel_grammar_clone(g);
    murel_grammar_free(g);
    murel_grammar_free(c);
    return 0;
}
