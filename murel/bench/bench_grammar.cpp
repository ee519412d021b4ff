// Grammar apply over a large vocabulary (not a test): one apply masks 150,000
// candidates, for a word-list grammar and for a JSON-object schema grammar, at
// a few positions of a text; then grammars past ordinary use over 262,145
// pieces shaped like a real vocabulary. Prints the median and the fastest of
// the runs. Rows for documents and schemas nested thousands of levels deep
// come first, then schemas of models that refer to each other through allOf
// at three sizes. A second argument runs only the rows whose name begins with it
// (for measuring one row's peak memory from outside).
// "check" after the row also compares every piece's answer with accepting it.
// Usage: murel_bench_grammar [runs, default 15] [row] [check]
#include "json-schema-to-grammar.h"
#include "murel-grammar.h"
#include "murel-sampler.h"
#include "ovra-platform.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// Words of up to 24 letters with and without a leading space, punctuation,
// digits, a few letters of two and three bytes, and JSON punctuation; the
// last piece ends the generation.
struct bench_vocab {
    std::vector<std::string> pieces;
    murel_token eog = 0;

    // The murel_vocab pointer handed around in this program is really the address of a
    // bench_vocab, cast in bench_position, and the cast here undoes that. The library sees the
    // vocabulary just through the functions of ops(), so a pointer to anything but a bench_vocab
    // must not be paired with that table.
    static const bench_vocab& of(const murel_vocab* v) { return *reinterpret_cast<const bench_vocab*>(v); }
    static int32_t n_tokens(const murel_vocab* v) { return static_cast<int32_t>(of(v).pieces.size()); }
    // at() checks the index, so an id past the end, or a negative one turned into a huge size_t,
    // throws std::out_of_range instead of reading beyond the list.
    static const std::string& piece(const murel_vocab* v, murel_token t) {
        return of(v).pieces.at(static_cast<size_t>(t));
    }
    static bool is_eog(const murel_vocab* v, murel_token t) { return t == of(v).eog; }
    static murel_token eos(const murel_vocab* v) { return of(v).eog; }
    // Returns the number of bytes written, or, when the buffer is too short, the needed size as a
    // negative number with nothing written. A five-byte piece such as hello with length 3 gives
    // -5. No terminating zero is added, so a caller has to use the returned length.
    static int32_t token_to_piece(const murel_vocab* v, murel_token t, char* buf, int32_t length, int32_t, bool) {
        const std::string& s = piece(v, t);
        if (static_cast<int32_t>(s.size()) > length) return -static_cast<int32_t>(s.size());
        std::copy(s.begin(), s.end(), buf);
        return static_cast<int32_t>(s.size());
    }
    // These two stay empty because the bench does no tokenizing: bench_position finds the id of a
    // text piece by searching the piece list. They are here to fill their places in the table of
    // ops().
    static std::vector<murel_token> tokenize(const murel_vocab*, const std::string&, bool, bool) { return {}; }
    static std::string detokenize(const murel_vocab*, const std::vector<murel_token>&, bool) { return {}; }
    static const murel_vocab_ops* ops() {
        // The entries are positional, so their order has to follow the members of murel_vocab_ops.
        // The table is a function-local static, which keeps the returned pointer valid for the
        // whole run.
        static const murel_vocab_ops table = {n_tokens, piece, is_eog, eos, eos, token_to_piece, tokenize,
                                              detokenize};
        return &table;
    }
};

// Builds n pieces with unique texts from a generator with a constant seed, so timings of different
// runs are taken over the same kind of list. The loop stops at n - 1 pieces and the last slot goes
// to the end piece: with n = 150000 the words end at id 149998 and eog is 149999.
bench_vocab make_vocab(size_t n) {
    static const char* const wide[] = {"\xc3\xa9", "\xc3\xbc", "\xd0\xb6", "\xe2\x82\xac"};
    static const char* const before[] = {"", " ", "\"", " \""};
    // The empty string stands three times among eight entries so that a suffix is drawn for five
    // words in eight and not for seven in eight. Changing the number of entries means changing the
    // modulus where the suffix is picked.
    static const char* const after[] = {"", "", "", ".", ",", "\"", "\":", "\","};
    std::mt19937 rng(150000);
    bench_vocab v;
    std::set<std::string> seen;
    // A text drawn twice is added once, and the loop below counts the pieces kept rather than the
    // draws. Unique texts also mean that the search by text in bench_position has one possible
    // answer.
    auto add = [&](const std::string& p) {
        if (seen.insert(p).second) v.pieces.push_back(p);
    };
    // The fixed pieces go in first because main feeds some of them by text: hello for the word
    // list, then the opening brace with quote, name, and the quote-colon-quote piece for the
    // object. bench_position ends the program when such a piece is absent.
    for (const char* p : {"{", "}", "{\"", "\"}", ":", ",", " ", "\"", "\": \"", "\", \"", "0", "1", "42", "name", "hello"}) add(p);
    while (v.pieces.size() + 1 < n) {
        const size_t len = 1 + rng() % 24;
        std::string word;
        for (size_t i = 0; i < len; i++) {
            // Of 64 draws one gives a letter of several bytes, two give a digit and 61 give a
            // plain letter. The length drawn above counts characters, so a word can be longer than
            // 24 bytes.
            const uint32_t r = rng() % 64;
            if (r == 0) {
                word += wide[rng() % 4];
            } else if (r < 3) {
                word += static_cast<char>('0' + rng() % 10);
            } else {
                word += static_cast<char>('a' + rng() % 26);
            }
        }
        add(std::string(before[rng() % 4]) + word + after[rng() % 8]);
    }
    v.eog = static_cast<murel_token>(v.pieces.size());
    v.pieces.push_back("</s>");
    return v;
}

// Encodes one code point as UTF-8. For 0x410 the second branch gives 0xC0 | 0x10 = 0xD0 and 0x80 |
// 0x10 = 0x90. Surrogates are not filtered out here; the callers stay clear of them, since their
// highest ranges end at 0x9FFF and at 0xAC00 + 95.
std::string utf8_of(uint32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

// Latin, Greek, Cyrillic, Arabic, Devanagari and Hangul letters.
const uint32_t letter_blocks[] = {0xC0, 0x391, 0x410, 0x627, 0x905, 0xAC00};

// Words of up to 30 letters with and without a leading space, runs of
// spaces, punctuation, digits, letters of two to four bytes, and pieces that
// end or begin inside a UTF-8 sequence; the last piece ends the generation.
bench_vocab make_real_vocab(size_t n) {
    static const char* const wide[] = {"\xc3\xa9", "\xc3\xbc", "\xd0\xb6", "\xd0\xb0", "\xe2\x82\xac",
                                       "\xe4\xb8\xad", "\xf0\x9f\x98\x80"};
    // Leading bytes without their continuation and continuation bytes without their start. They
    // make the grammar carry a half-read character from one piece to the next, which whole
    // characters would leave unmeasured.
    static const char* const split[] = {"\xc3", "\xd0", "\xe2\x82", "\xe4", "\xf0\x9f", "\xf0\x9f\x98",
                                        "\x80", "\xa9", "\xb8\xad", "\x98\x80"};
    static const char* const punct[] = {".", ",", ";", ":", "!", "?", "(", ")", "\"", "'", "-", "\n", "{", "}"};
    std::mt19937 rng(262145);
    bench_vocab v;
    std::set<std::string> seen;
    auto add = [&](const std::string& p) {
        if (seen.insert(p).second) v.pieces.push_back(p);
    };
    // Single bytes start at 1, so no piece holds a zero byte. The single space comes from here,
    // which is why the runs of spaces on the next line begin at two; the rows named spaces need
    // that piece by its text.
    for (int c = 1; c < 128; c++) add(std::string(1, static_cast<char>(c)));
    for (size_t k = 2; k <= 16; k++) add(std::string(k, ' '));
    for (const char* p : split) add(p);
    for (const char* p : wide) add(p);
    while (v.pieces.size() + 1 < n) {
        // Shares out the pieces by percent: 4 pairs of punctuation, 4 runs of one to four digits,
        // 2 broken UTF-8 pieces with or without a space, and 90 words. Duplicates are dropped by
        // add, so the final shares shift a little towards the kinds with more possible texts.
        const uint32_t kind = rng() % 100;
        std::string piece;
        if (kind < 4) {
            piece = punct[rng() % 14];
            piece += punct[rng() % 14];
        } else if (kind < 8) {
            for (uint32_t i = 0, len = 1 + rng() % 4; i < len; i++) piece += static_cast<char>('0' + rng() % 10);
        } else if (kind < 10) {
            piece = std::string(rng() % 2 ? " " : "") + split[rng() % 10];
        } else {
            if (rng() % 2) piece = " ";
            const size_t len = 1 + rng() % 30;
            for (size_t i = 0; i < len; i++) {
                const uint32_t r = rng() % 80;
                if (r < 2) {
                    piece += wide[rng() % 7];
                } else if (r < 6) {
                    piece += utf8_of(letter_blocks[rng() % 6] + rng() % 96);
                } else if (r < 8) {
                    // Adds 0 to 0x51FF to 0x4E00, so the code points run from 0x4E00 to 0x9FFF and
                    // take three bytes each.
                    piece += utf8_of(0x4E00 + rng() % 0x5200);
                } else {
                    piece += static_cast<char>((r < 6 ? 'A' : 'a') + rng() % 26);
                }
            }
            if (rng() % 8 == 0) piece += punct[rng() % 14];
        }
        add(piece);
    }
    v.eog = static_cast<murel_token>(v.pieces.size());
    v.pieces.push_back("</s>");
    return v;
}

// Lets a unique_ptr release the grammar through the library, also on the early return of
// bench_position when an apply throws.
struct grammar_deleter {
    void operator()(murel_grammar* g) const { murel_grammar_free(g); }
};

// Times apply at the grammar's position after `text`, fed piece by piece.
void bench_position(const bench_vocab& v, const char* name, const std::string& grammar,
                    const std::vector<std::string>& text, int runs, const char* only = "", bool check = false) {
    // Compares as many characters of the name as the filter has, so an empty filter runs the row
    // and a filter of negated runs both the 50 and the 200 row. The test comes before the grammar
    // is built, which keeps a skipped row from adding to the peak memory.
    if (std::string(name).compare(0, std::strlen(only), only) != 0) return;
    std::unique_ptr<murel_grammar, grammar_deleter> g(murel_grammar_init_impl(
        bench_vocab::ops(), reinterpret_cast<const murel_vocab*>(&v), grammar.c_str(), "root", false, nullptr, 0,
        nullptr, 0));
    if (!g) {
        ovra_plat_log_printf("%s: the grammar does not load\n", name);
        std::exit(1);
    }
    std::string said;
    for (const std::string& p : text) {
        // A linear search over the whole list is good enough here because it lies outside the
        // timed part. A missing piece ends the program, since the row would otherwise measure
        // another position than its label says.
        auto it = std::find(v.pieces.begin(), v.pieces.end(), p);
        if (it == v.pieces.end()) {
            ovra_plat_log_printf("%s: no piece '%s'\n", name, p.c_str());
            std::exit(1);
        }
        murel_grammar_accept(g.get(), static_cast<murel_token>(it - v.pieces.begin()));
        said += p;
    }
    std::vector<murel_token_data> data(v.pieces.size());
    std::vector<double> ms;
    size_t kept = 0;
    for (int r = 0; r < runs; r++) {
        // Apply writes its verdict into the logits, so the candidates are set back to 0 before
        // each run; otherwise later runs would start with refused ones already at minus infinity.
        // The refill stands before the clock starts and is not counted.
        for (size_t i = 0; i < data.size(); i++) data[i] = {static_cast<murel_token>(i), 1.0f, 0.0f};
        murel_token_data_array arr = {data.data(), data.size(), -1, false};
        const auto t0 = std::chrono::steady_clock::now();
        try {
            // A throw from apply prints the reason in place of the row and returns, so the
            // remaining rows still run.
            murel_grammar_apply(g.get(), &arr);
        } catch (const std::exception& e) {
            std::printf("%-12s apply failed: %s\n", name, e.what());
            return;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        // Counted anew in each run, so the printed number is that of the last run and not a sum. A
        // candidate counts as kept when its logit is anything but minus infinity.
        kept = 0;
        for (const murel_token_data& d : data) kept += d.logit != -INFINITY;
    }
    if (check) {
        // the answer beside accepting it on a clone, for the pieces kept, every
        // 64th piece, and the pieces of the grammar's own letters
        size_t differ = 0;
        for (const murel_token_data& d : data) {
            const std::string& p = v.pieces[static_cast<size_t>(d.id)];
            // Accepting on a clone is far too slow for the full vocabulary, so a refused piece is
            // compared just when its id is a multiple of 64 or when it consists of nothing but
            // spaces and the letters a, b and c. Kept pieces are compared without exception.
            if (d.logit == -INFINITY && d.id % 64 != 0 && p.find_first_not_of(" abc") != std::string::npos) continue;
            // Accepting a piece moves the grammar forward or throws, so each comparison works on
            // its own clone and the grammar under test stays at its position. The clone is freed
            // after the catch, so a throw does not leak it.
            murel_grammar* c = murel_grammar_clone(g.get());
            bool takes = true;
            try {
                murel_grammar_accept(c, d.id);
            } catch (const std::exception&) {
                takes = false;
            }
            murel_grammar_free(c);
            if (takes != (d.logit != -INFINITY)) {
                // The first five differences are printed and the rest are just counted, which
                // keeps a badly wrong answer from flooding the output.
                if (differ++ < 5) {
                    std::printf("  differs: '%s' apply %d accept %d\n", v.pieces[static_cast<size_t>(d.id)].c_str(),
                                d.logit != -INFINITY, takes);
                }
            }
        }
        std::printf("  %zu pieces where apply and accept differ\n", differ);
        std::fflush(stdout);
    }
    // After sorting, the front is the fastest run and index size / 2 the median; with an even
    // count that is the upper of the two middle values, for example the third of four. main makes
    // runs at least 1, so the list is not empty. The text in the label is cut to 21 characters and
    // three dots once it exceeds 24.
    std::sort(ms.begin(), ms.end());
    std::printf("%-12s after %-28s %7zu of %zu kept   median %8.2f ms   fastest %8.2f ms\n", name,
                ("'" + (said.size() > 24 ? said.substr(0, 21) + "..." : said) + "'").c_str(), kept, data.size(), ms[ms.size() / 2], ms.front());
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Documents nested n levels deep: parsing, copying, comparing, printing and
// freeing one, and converting a schema whose members nest that deep (refused
// at the nesting limit). The time a level shows whether the cost is linear.
void bench_nesting(int runs, const char* only) {
    if (std::string("nesting").compare(0, std::strlen(only), only) != 0) return;
    std::printf("documents nested n levels, fastest of %d runs\n", runs);
    for (size_t n : {2500, 5000, 10000, 20000, 100000}) {
        // For n = 2 this is an object whose description is [[]]. It is written without blanks
        // because the dump below has to reproduce it byte for byte.
        const std::string arrays =
            "{\"description\":" + std::string(n, '[') + std::string(n, ']') + ",\"type\":\"string\"}";
        std::string members;
        // Opens n objects and closes them in the second loop. For n = 1 the result is
        // {"type":"object","properties":{"p":{}},"required":["p"]}, and each further level
        // replaces the innermost {} with the same shape.
        for (size_t i = 0; i < n; i++) members += "{\"type\":\"object\",\"properties\":{\"p\":";
        members += "{}";
        for (size_t i = 0; i < n; i++) members += "},\"required\":[\"p\"]}";
        // One minimum for each step: parse, copy, compare, dump, free, and refusal of the schema.
        // They start at a value no run reaches, so the first run replaces them.
        double best[6] = {1e30, 1e30, 1e30, 1e30, 1e30, 1e30};
        for (int r = 0; r < runs; r++) {
            auto t0 = std::chrono::steady_clock::now();
            // The documents sit behind pointers so that their destruction can be timed on its own
            // through reset(), instead of happening at the end of the loop body.
            std::unique_ptr<common_json> doc(new common_json(common_json::parse(arrays)));
            best[0] = std::min(best[0], ms_since(t0));
            t0 = std::chrono::steady_clock::now();
            std::unique_ptr<common_json> copy(new common_json(*doc));
            best[1] = std::min(best[1], ms_since(t0));
            t0 = std::chrono::steady_clock::now();
            const bool same = *copy == *doc;
            best[2] = std::min(best[2], ms_since(t0));
            t0 = std::chrono::steady_clock::now();
            // The measured time contains the string comparison as well as the printing. The
            // results of this check and of the copy comparison are looked at after the last of
            // these timers has been read.
            const bool printed = copy->dump() == arrays;
            best[3] = std::min(best[3], ms_since(t0));
            t0 = std::chrono::steady_clock::now();
            copy.reset();
            doc.reset();
            best[4] = std::min(best[4], ms_since(t0));
            if (!same || !printed) {
                ovra_plat_log_printf("nesting %zu: the copy differs\n", n);
                std::exit(1);
            }
            t0 = std::chrono::steady_clock::now();
            bool refused = false;
            try {
                // The time includes parsing the schema text, not just converting it. Just
                // std::invalid_argument counts as a refusal; another exception leaves the
                // function, and a conversion that succeeds ends the program.
                json_schema_to_grammar_entry(common_json::parse(members));
            } catch (const std::invalid_argument&) {
                refused = true;
            }
            best[5] = std::min(best[5], ms_since(t0));
            if (!refused) {
                ovra_plat_log_printf("nesting %zu: the schema was not refused\n", n);
                std::exit(1);
            }
        }
        std::printf("nesting %-7zu parse %7.2f  copy %7.2f  compare %7.2f  dump %7.2f  free %7.2f ms"
                    "   schema refused %8.2f ms (%6.2f us a level)\n",
                    n, best[0], best[1], best[2], best[3], best[4], best[5], best[5] * 1000.0 / static_cast<double>(n));
    }
}

// Chains of 16 models whose two fields refer to the next model through an
// allOf with a description beside it, plain or merged with a member of their
// own, and a pattern in each model: 1, 4 and 16 chains under one root.
// Conversion time and grammar size grow linearly with the schema.
std::string described_models(int chains, bool with_members) {
    // Each model points at the next one twice, so the references alone give 2^15 = 32768 paths
    // from the first model of a chain to its sixteenth. A converter that wrote out a copy for each
    // path would explode, which is what the size and time of these rows would show.
    std::string defs;
    std::string roots;
    for (int c = 0; c < chains; c++) {
        const std::string chain = "c" + std::to_string(c) + "m";
        roots += (c > 0 ? "," : "") + std::string("\"") + chain + "\":{\"$ref\":\"#/$defs/" + chain + "0\"}";
        for (int i = 0; i < 16; i++) {
            // The sixteenth model has no successor, so its two fields hold an empty schema in
            // place of a reference. Without that case the chain would name a definition that does
            // not exist.
            const std::string next = i + 1 < 16 ? "{\"$ref\":\"#/$defs/" + chain + std::to_string(i + 1) + "\"}" : "{}";
            const std::string field = "{\"description\":\"A described sub-model\",\"allOf\":[" + next +
                                      (with_members ? ",{\"properties\":{\"tag\":{\"type\":\"integer\"}}}" : "") +
                                      "]}";
            defs += (defs.empty() ? "" : ",") + std::string("\"") + chain + std::to_string(i) +
                    "\":{\"type\":\"object\",\"properties\":{\"first\":" + field + ",\"second\":" + field +
                    ",\"name\":{\"type\":\"string\",\"pattern\":\"^[a-z]{1,8}(-[a-z0-9]+)*$\"}},\"required\":[\"name\"]}";
        }
    }
    return "{\"type\":\"object\",\"properties\":{" + roots + "},\"$defs\":{" + defs + "}}";
}

void bench_described(int runs, const char* only) {
    if (std::string("allof").compare(0, std::strlen(only), only) != 0) return;
    std::printf("allOf around references, fastest of %d runs\n", runs);
    for (bool with_members : {false, true}) {
        for (int scale : {1, 4, 16}) {
            const std::string schema = described_models(scale, with_members);
            // Parsed once outside the timer, so the row shows the conversion alone.
            const common_json parsed = common_json::parse(schema);
            double best = 1e30;
            size_t size = 0;
            for (int r = 0; r < runs; r++) {
                const auto t0 = std::chrono::steady_clock::now();
                size = json_schema_to_grammar_entry(parsed).size();
                best = std::min(best, ms_since(t0));
            }
            // The last figure is an integer division: a grammar of 2900 bytes from a schema of
            // 1000 is shown as 2.
            std::printf("allof %-8s %2dx  schema %7zu bytes  convert %8.2f ms  grammar %8zu bytes  (%6.2f us, %5zu "
                        "grammar bytes a schema byte)\n",
                        with_members ? "merged" : "plain", scale, schema.size(), best, size,
                        best * 1000.0 / static_cast<double>(schema.size()), size / schema.size());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, and max turns that and negative counts into one
    // run, so the result lists are not empty when their first and middle elements are read.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const char* only = argc > 2 ? argv[2] : "";
    const bool check = argc > 3 && std::string(argv[3]) == "check";
    const bench_vocab v = make_vocab(150000);
    const std::string words = "root ::= ( [a-z]+ \" \"? )*";
    std::string object;
    try {
        object = json_schema_to_grammar_entry(common_json::parse(
            R"({"type": "object", "properties": {"name": {"type": "string"}, "city": {"type": "string"},)"
            R"( "age": {"type": "integer"}}, "required": ["name"]})"));
    } catch (const std::exception& e) {
        ovra_plat_log_printf("schema: %s\n", e.what());
        return 1;
    }
    bench_nesting(runs, only);
    bench_described(runs, only);
    std::printf("one apply over %zu pieces, %d runs each\n", v.pieces.size(), runs);
    bench_position(v, "word list", words, {}, runs, only, check);
    bench_position(v, "word list", words, {"hello"}, runs, only, check);
    bench_position(v, "object", object, {}, runs, only, check);
    bench_position(v, "object", object, {"{\"", "name", "\": \""}, runs, only, check);

    const bench_vocab real = make_real_vocab(262145);
    std::printf("one apply over %zu pieces, %d runs each\n", real.pieces.size(), runs);
    // Each space but the last may have opened the branch that ends in b or the one that ends in c,
    // and the text so far does not tell which. After 14 spaces that leaves 2^13 = 8192
    // combinations of closing letters, so a small grammar makes a large set of open positions.
    const std::string spaces = "root ::= r\nr ::= \" \" r \"b\" | \" \" r \"c\" | \" \"";
    for (size_t n : {10, 12, 14}) {
        bench_position(real, "spaces", spaces, std::vector<std::string>(n, " "), runs, only, check);
    }
    for (size_t n : {50, 200}) {
        std::string g = "root ::= (";
        for (size_t i = 0; i < n; i++) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "[^\\u%04X]", static_cast<unsigned>(i < 26 ? 'a' + i : 0x100 + i));
            g += (i ? " | " : "") + std::string(buf);
        }
        g += ")*";
        bench_position(real, n == 50 ? "negated 50" : "negated 200", g, {}, runs, only, check);
    }
    std::string nested = "\"a\"";
    for (int i = 0; i < 250; i++) nested = "( " + nested + " )+";
    bench_position(real, "nested 250", "root ::= " + nested, {}, runs, only, check);
    std::string words5k = "root ::= ";
    std::set<std::string> chosen;
    for (size_t i = 0; chosen.size() < 5000; i++) {
        // The modulus applies to i * 37, so the index runs from 1000 to 200999 and stays inside
        // the 262145 pieces. Since 37 shares no factor with 200000, an index does not come back
        // before the whole range has been visited.
        const std::string& p = real.pieces[1000 + i * 37 % 200000];
        // Takes pieces that begin with a space and drops that space below. Pieces with a quote, a
        // backslash or a newline are left out because the word is pasted into a quoted literal of
        // the grammar without escaping.
        if (p.size() < 2 || p[0] != ' ' || p.find_first_of("\"\\\n") != std::string::npos) continue;
        if (!chosen.insert(p.substr(1)).second) continue;
        words5k += (chosen.size() > 1 ? " | \"" : "\"") + p.substr(1) + "\"";
    }
    bench_position(real, "5000 words", words5k, {}, runs, only, check);
    return 0;
}
