// Grammars whose rules repeat groups that may match nothing, against an
// outside reference, and apply over a vocabulary of long pieces against
// accept: grammar_regex_cases.py has Python's re.fullmatch mark
// each text, and each whole text goes through the grammar engine character by
// character. Hand-written grammars and string-schema patterns alike; those
// that would grow the parse stacks without end, or that reach themselves
// behind a rule with an empty alternative, must be refused.
#include "grammar_engine.h"
#include "json-schema-to-grammar.h"
#include "host-process.h"
#include "../../tests/support/test-vocab.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

std::string run_generator() {
    std::string out;
    const int rc =
        host_process::run("/usr/bin/python3", {VELOTUNE_SOURCE_DIR "/murel/common/tests/grammar_regex_cases.py"}, &out);
    return rc == 0 ? out : "";
}

TEST(GrammarRegexTable, LoadsAndMatchesAsPythonRe) {
    const std::string text = run_generator();
    ASSERT_FALSE(text.empty()) << "grammar_regex_cases.py failed";
    const common_json cases = common_json::parse(text);
    ASSERT_FALSE(cases.empty());
    for (const common_json_item& c : cases) {
        const common_json& row = *c.value;
        const bool is_schema = row.contains("pattern");
        std::string grammar;
        if (is_schema) {
            common_json schema = common_json::parse("{\"type\": \"string\"}");
            schema["pattern"] = row.at("pattern");
            try {
                grammar = json_schema_to_grammar_entry(schema);
            } catch (const std::exception& e) {
                ADD_FAILURE() << schema.dump() << ": " << e.what();
                continue;
            }
        } else {
            grammar = row.at("obnf").get_string();
        }
        const std::string name = is_schema ? row.at("pattern").get_string() : grammar;
        const grammar_engine g(grammar);
        if (!row.at("loads").get_bool()) {
            EXPECT_FALSE(g.ok()) << name << " loads";
            EXPECT_NE(g.error().find("left recursion detected"), std::string::npos) << name << ": " << g.error();
            continue;
        }
        if (!g.ok()) {
            ADD_FAILURE() << name << " is refused\n" << grammar << "\n" << g.error();
            continue;
        }
        for (const common_json_item& t : row.at("texts")) {
            const std::string s = t.value->at("text").get_string();
            const std::string input = is_schema ? "\"" + s + "\"" : s;
            const bool match = t.value->at("match").get_bool();
            EXPECT_EQ(g.accepts(input), match) << name << " on '" << s << "'";
            // The whole text as one long piece: apply admits what accept takes,
            // a match among it.
            bool admitted = false;
            try {
                admitted = g.admits_as_one_piece(input);
            } catch (const std::exception& e) {
                ADD_FAILURE() << name << " on '" << s << "' as one piece: " << e.what();
                continue;
            }
            EXPECT_EQ(admitted, g.takes_as_one_piece(input)) << name << " on '" << s << "' as one piece";
            if (match) {
                EXPECT_TRUE(admitted) << name << " on '" << s << "' as one piece";
            }
        }
    }
}

std::string hex_of(const std::string& s) {
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

// Letters of two, three and four bytes.
const std::vector<std::string> k_wide = {"\xc3\xa9", "\xc3\x9f", "\xd0\xb6", "\xe2\x82\xac", "\xe4\xb8\xad",
                                         "\xf0\x9f\x98\x80"};

// Words of up to 24 letters, with and without a leading space, with
// punctuation, digits and wide letters, and pieces that split a wide letter;
// the last piece is the end of generation.
test_vocab long_piece_vocab() {
    std::mt19937 rng(129);
    test_vocab v;
    std::set<std::string> seen;
    auto add = [&](const std::string& p) {
        if (!p.empty() && seen.insert(p).second) v.pieces.push_back(p);
    };
    for (char c : std::string("abcdefghijklmnopqrstuvwxyz0123456789 .,-\"{}:")) add(std::string(1, c));
    for (const std::string& w : k_wide) {
        for (size_t k = 0; k < w.size(); k++) {
            add(w.substr(0, k + 1));
            add(w.substr(k));
        }
    }
    static const char* const k_before[] = {"", " ", "\"", "-", "{\""};
    static const char* const k_after[] = {"", "", ".", ",", " ", "-", "\"", "\",", "\":", "\":\""};
    while (v.pieces.size() < 30000) {
        const size_t len = 1 + rng() % 24;
        const uint32_t kind = rng() % 10;  // 0: digits among the letters, 1: wide letters
        std::string word;
        for (size_t i = 0; i < len; i++) {
            const uint32_t r = rng() % 16;
            if (kind == 0 && r < 4) {
                word += static_cast<char>('0' + rng() % 10);
            } else if (kind == 1 && r < 4) {
                word += k_wide[rng() % k_wide.size()];
            } else {
                word += static_cast<char>('a' + rng() % 26);
            }
        }
        const std::string piece = std::string(k_before[rng() % 5]) + word + k_after[rng() % 10];
        add(piece);
        if (kind == 1) {
            // cut inside a wide letter: both halves are pieces
            for (size_t i = 0; i < piece.size(); i++) {
                if ((static_cast<unsigned char>(piece[i]) & 0xC0) == 0x80) {
                    add(piece.substr(0, i));
                    add(piece.substr(i));
                    break;
                }
            }
        }
    }
    add("<eos>");
    v.eog = {static_cast<murel_token>(v.pieces.size() - 1)};
    v.eos = *v.eog.begin();
    return v;
}

// Whether accepting the piece on a clone succeeds. A piece that leaves a
// letter open must be one a wide letter completes, as the next piece would.
bool accept_takes(const murel_grammar* g, murel_token id, bool is_eog, const std::string& open,
                  const std::string& piece) {
    std::unique_ptr<murel_grammar, void (*)(murel_grammar*)> c(murel_grammar_clone(g), murel_grammar_free);
    try {
        murel_grammar_accept(c.get(), id);
    } catch (const std::runtime_error&) {
        return false;
    }
    const int n_remain = c->partial_utf8.n_remain;
    if (n_remain <= 0 || is_eog) return true;
    // the wide letters that begin so, and the lowest and highest endings
    // (one of the two suits every lead byte)
    const std::string bytes = open + piece;
    std::vector<std::string> endings = {std::string(static_cast<size_t>(n_remain), '\x80'),
                                        std::string(static_cast<size_t>(n_remain), '\xbf')};
    for (const std::string& w : k_wide) {
        const size_t have = w.size() - static_cast<size_t>(n_remain);
        if (w.size() > static_cast<size_t>(n_remain) && bytes.size() >= have &&
            bytes.compare(bytes.size() - have, have, w, 0, have) == 0) {
            endings.push_back(w.substr(have));
        }
    }
    for (const std::string& e : endings) {
        std::unique_ptr<murel_grammar, void (*)(murel_grammar*)> d(murel_grammar_clone(c.get()), murel_grammar_free);
        try {
            murel_grammar_accept_token(*d, id, e);
            return true;
        } catch (const std::runtime_error&) {
        }
    }
    return false;
}

// Grammars of word lists and string patterns over long pieces: at each of
// several positions, apply admits exactly the pieces accepting on a clone
// takes. The text goes on by an admitted piece: one drawn at random, one that
// leaves a letter open where there is one, and the longest.
TEST(GrammarLongPieces, ApplyAdmitsWhatAcceptTakes) {
    const test_vocab v = long_piece_vocab();
    std::vector<std::string> grammars = {
        "root ::= ( [a-z]+ \" \"? )*",
        "root ::= ( [a-z0-9]+ [ -]? )*",
        "root ::= ( [a-z\u00e9\u20ac]+ [ ,.]? )+",
        "root ::= [^\"]* \"\\\"\"",
    };
    for (const char* pattern : {"^([a-z]+ ?)*$", "^([a-z0-9]+[ -]?)*$", "^([a-z]+[ ,.]?)+$", "^[a-z]+-[0-9]{2,3}$",
                                "^\u00e9+x?$", "^(a+)*b$"}) {
        common_json schema = common_json::parse("{\"type\": \"string\"}");
        schema["pattern"] = pattern;
        grammars.push_back(json_schema_to_grammar_entry(schema));
    }
    grammars.push_back(json_schema_to_grammar_entry(common_json::parse(
        R"({"type": "object", "properties": {"name": {"type": "string"}, "id": {"type": "integer"}}})")));
    std::mt19937 rng(7);
    for (const std::string& text : grammars) {
        std::unique_ptr<murel_grammar, void (*)(murel_grammar*)> g(
            murel_grammar_init_impl(test_vocab::ops(), v.handle(), text.c_str(), "root", false, nullptr, 0, nullptr, 0),
            murel_grammar_free);
        ASSERT_NE(g, nullptr) << text;
        std::string said;
        std::string open;  // bytes of a letter the text leaves open
        if (text.rfind("root ::= \"\\\"\"", 0) == 0) {
            // a string: its opening quote admits little else
            murel_grammar_accept(g.get(), v.id_of("\""));
            said = "\"";
        }
        for (int pos = 0; pos < 3; pos++) {
            std::vector<murel_token_data> data;
            for (size_t i = 0; i < v.pieces.size(); i++) data.push_back({static_cast<murel_token>(i), 0.0f, 0.0f});
            murel_token_data_array arr = {data.data(), data.size(), -1, false};
            try {
                murel_grammar_apply(g.get(), &arr);
            } catch (const std::exception& e) {
                ADD_FAILURE() << text << " after '" << said << "': apply threw " << e.what();
                break;
            }
            std::vector<murel_token> admitted;
            size_t mismatches = 0;
            for (const murel_token_data& d : data) {
                const std::string& piece = v.pieces[static_cast<size_t>(d.id)];
                const bool kept = d.logit != -INFINITY;
                if (kept != accept_takes(g.get(), d.id, v.eog.count(d.id) > 0, open, piece) && mismatches++ < 5) {
                    ADD_FAILURE() << text << " after '" << said << "': '" << piece << "' is "
                                  << (kept ? "admitted" : "masked") << " (bytes " << hex_of(piece) << ")";
                }
                if (kept && !v.eog.count(d.id)) admitted.push_back(d.id);
            }
            if (admitted.empty()) break;
            murel_token next = admitted[rng() % admitted.size()];
            for (murel_token t : admitted) {
                const std::string& piece = v.pieces[static_cast<size_t>(t)];
                if (pos == 2 && piece.size() > v.pieces[static_cast<size_t>(next)].size()) next = t;
                if (pos == 1 && murel_grammar_decode_utf8(piece, g->partial_utf8).second.n_remain > 0) next = t;
            }
            murel_grammar_accept(g.get(), next);
            said += v.pieces[static_cast<size_t>(next)];
            open.clear();
            if (g->partial_utf8.n_remain > 0) {
                size_t lead = said.size() - 1;
                while ((static_cast<unsigned char>(said[lead]) & 0xC0) == 0x80) lead--;
                open = said.substr(lead);
            }
        }
    }
}

}  // namespace
