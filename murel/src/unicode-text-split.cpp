// Pre-tokenizer splitting: hand-written splitters for the common expressions,
// a regular-expression engine for the rest.
#include "unicode-text.h"

#include "ovra-platform.h"

#include <algorithm>
#include <exception>
#include <functional>
// GCC reports a false maybe-uninitialized inside the engine's own headers in
// optimised sanitizer builds.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace {

// Lies above the highest Unicode code point, so a comparison with a real character fails at a
// piece's edge and loops such as the one over line breaks stop there by themselves. split_han also
// uses it as its "no word found" position.
constexpr uint32_t OUT_OF_RANGE = 0xFFFFFFFF;

// One piece of the decoded text; reads outside [start, end) see nothing, so
// no rule can look into a neighbouring piece.
struct piece_reader {
    // The reader holds references to the decoded text and to the result list, so both must outlive
    // it.
    const std::vector<uint32_t>& cpts;
    size_t start = 0, end = 0;
    // End of the last token emitted. Tokens are stored as lengths, so add_token needs this
    // position to turn an end into a length.
    size_t prev_end = 0;
    std::vector<size_t>& out;

    uint32_t cpt(size_t p) const { return p >= start && p < end ? cpts[p] : OUT_OF_RANGE; }
    // Outside the piece this yields default flags with no category bit. A loop that runs until it
    // meets a stop bit must therefore also test empty() or the piece's end, or it would run on
    // past the end.
    unicode_cpt_flags flags(size_t p) const {
        return p >= start && p < end ? unicode_cpt_flags_from_cpt(cpts[p]) : unicode_cpt_flags();
    }
    // Takes an absolute end position, not a length. An end equal to prev_end adds nothing, which
    // lets the digit loops close a run without checking whether its last group was already
    // emitted.
    void add_token(size_t e) {
        if (e != prev_end) out.push_back(e - prev_end);
        prev_end = e;
    }
};

// Runs `rule(reader, pos) -> new pos` over every piece; the rule emits its own tokens.
template <typename Rule>
std::vector<size_t> split_pieces(const std::string& text, const std::vector<size_t>& offsets, Rule rule) {
    const std::vector<uint32_t> cpts = unicode_cpts_from_utf8(text);
    std::vector<size_t> out;
    out.reserve(offsets.size());
    size_t start = 0;
    for (size_t len : offsets) {
        piece_reader r{cpts, start, start + len, start, out};
        size_t pos = start;
        while (pos < r.end) pos = rule(r, pos);
        start += len;
    }
    return out;
}

bool is_crlf(uint32_t c) { return c == '\r' || c == '\n'; }

// Plain masks, so that a set of categories can be combined with | and tested against the flag bits
// in one step.
constexpr uint16_t F_NUMBER = unicode_cpt_flags::NUMBER, F_LETTER = unicode_cpt_flags::LETTER,
                   F_MARK = unicode_cpt_flags::MARK, F_WHITESPACE = unicode_cpt_flags::WHITESPACE;

// White space, shared by the word family: up to and including the last line
// break of the run, else leave the last white space for the next token.
size_t rule_whitespace(piece_reader& r, size_t pos, bool with_breaks) {
    size_t n = 0;
    size_t after_break = 0;
    while (r.flags(pos + n).is_whitespace()) {
        if (with_breaks && is_crlf(r.cpt(pos + n))) after_break = pos + n + 1;
        ++n;
    }
    size_t e;
    if (after_break != 0) {
        e = after_break;
    } else if (n >= 2) {
        e = pos + n < r.end ? pos + n - 1 : pos + n;
    } else {
        // Covers a single white space and also n == 0, a character that no earlier rule accepted.
        // Moving on by one keeps the caller's loop going.
        e = pos + 1;
    }
    r.add_token(e);
    return e;
}

// Contraction after an apostrophe at pos: its end, or 0 when there is none.
size_t contraction_end(const piece_reader& r, size_t pos, bool fold_case, bool long_s) {
    if (r.cpt(pos) != '\'' || pos + 1 >= r.end) return 0;
    auto fold = [&](uint32_t c) { return fold_case ? unicode_tolower(c) : c; };
    const uint32_t l1 = fold(r.cpt(pos + 1));
    if (l1 == 's' || l1 == 't' || l1 == 'm' || l1 == 'd' || (long_s && l1 == 0x017F)) return pos + 2;
    if (pos + 2 >= r.end) return 0;
    const uint32_t l2 = fold(r.cpt(pos + 2));
    if ((l1 == 'r' && l2 == 'e') || (l1 == 'v' && l2 == 'e') || (l1 == 'l' && l2 == 'l')) return pos + 3;
    return 0;
}

// The rules are tried in the order of the alternatives in the expression. "Hi  you're" gives
// lengths 2, 1, 4, 3: the letters, one space left over by the white space rule, " you" with its
// leading space, then "'re".
std::vector<size_t> split_gpt2(const std::string& text, const std::vector<size_t>& offsets) {
    return split_pieces(text, offsets, [](piece_reader& r, size_t pos) -> size_t {
        const uint32_t c = r.cpt(pos);
        const unicode_cpt_flags f = r.flags(pos);
        if (size_t e = contraction_end(r, pos, false, false)) {
            r.add_token(e);
            return e;
        }
        // A single leading space belongs to the token after it, so the category is taken from the
        // next character. If the space is the last character, f2 is empty and the white space rule
        // takes it.
        const unicode_cpt_flags f2 = c == ' ' ? r.flags(pos + 1) : f;
        for (uint16_t kind : {F_LETTER, F_NUMBER}) {
            if (f2.bits & kind) {
                size_t p = pos + (c == ' ');
                while (r.flags(p).bits & kind) ++p;
                r.add_token(p);
                return p;
            }
        }
        const uint16_t stop = F_WHITESPACE | F_LETTER | F_NUMBER;
        if (!(f2.bits & stop) && !f2.empty()) {
            size_t p = pos + (c == ' ');
            while (!(r.flags(p).bits & stop) && !r.flags(p).empty()) ++p;
            r.add_token(p);
            return p;
        }
        return rule_whitespace(r, pos, false);
    });
}

// The four variants differ in three ways: digits in groups of up to three (n3, joiners) or singly
// (n1, marks), whether marks count as part of a word (marks, joiners), and whether U+200C and
// U+200D do too (joiners).
enum class words_kind { n3, n1, marks, joiners };

std::vector<size_t> split_words(const std::string& text, const std::vector<size_t>& offsets, words_kind kind) {
    const bool groups_of_three = kind == words_kind::n3 || kind == words_kind::joiners;
    const uint16_t word_bits = kind == words_kind::n3 || kind == words_kind::n1 ? F_LETTER : (F_LETTER | F_MARK);
    // For joiners, marks belong to words but are not stop characters, as in its expression. A mark
    // after two exclamation signs is thus consumed by the punctuation run, while one right after a
    // single sign starts a word with it.
    const uint16_t stop = kind == words_kind::marks ? (F_WHITESPACE | F_LETTER | F_MARK | F_NUMBER)
                                                    : (F_WHITESPACE | F_LETTER | F_NUMBER);
    return split_pieces(text, offsets, [=](piece_reader& r, size_t pos) -> size_t {
        auto is_word = [&](size_t p) {
            const uint32_t c = r.cpt(p);
            if (kind == words_kind::joiners && (c == 0x200C || c == 0x200D)) return true;
            return (r.flags(p).bits & word_bits) != 0;
        };
        const uint32_t c = r.cpt(pos);
        const unicode_cpt_flags f = r.flags(pos);
        // Must come before the word rule, which accepts one leading non-letter and would otherwise
        // take the apostrophe and all the letters after it as one token.
        if (size_t e = contraction_end(r, pos, true, kind == words_kind::joiners)) {
            r.add_token(e);
            return e;
        }
        // A line break may not serve as the leading character of a word, so it skips both the
        // number and the word rule.
        if (!is_crlf(c)) {
            if (f.is_number()) {
                if (!groups_of_three) {
                    r.add_token(pos + 1);
                    return pos + 1;
                }
                // Groups are counted from the left: "12345" gives 3 and 2. For "123456" the final
                // add_token finds nothing left and adds no token.
                size_t p = pos, group = 0;
                while (r.flags(p).is_number()) {
                    ++p;
                    if (++group == 3) {
                        r.add_token(p);
                        group = 0;
                    }
                }
                r.add_token(p);
                return p;
            }
            // One character in front, such as a space or a bracket, is absorbed into the word:
            // "(foo" is a single token of four. Digits cannot get here, since the number branch
            // has already returned.
            if (is_word(pos) || is_word(pos + 1)) {
                size_t p = pos + 1;
                while (is_word(p)) ++p;
                r.add_token(p);
                return p;
            }
        }
        const unicode_cpt_flags f2 = c == ' ' ? r.flags(pos + 1) : f;
        if (!(f2.bits & stop) && !f.empty()) {
            // Line breaks directly after the punctuation stay with it, so " !!\n\n" is one token
            // of five.
            size_t p = pos + (c == ' ');
            while (!(r.flags(p).bits & stop) && !r.flags(p).empty()) ++p;
            while (is_crlf(r.cpt(p))) ++p;
            r.add_token(p);
            return p;
        }
        return rule_whitespace(r, pos, true);
    });
}

// Groups of three, counted from the right end of every run of numbers.
size_t digit_groups_from(piece_reader& r, size_t pos) {
    size_t n = 0;
    while (r.flags(pos + n).is_number()) ++n;
    const size_t rem = n % 3;
    if (rem != 0) r.add_token(pos + rem);
    for (size_t p = pos + rem + 3; p <= pos + n; p += 3) r.add_token(p);
    return pos + n;
}

std::vector<size_t> split_digit_groups(const std::string& text, const std::vector<size_t>& offsets) {
    const std::vector<uint32_t> cpts = unicode_cpts_from_utf8(text);
    std::vector<size_t> out;
    out.reserve(offsets.size());
    size_t start = 0;
    for (size_t len : offsets) {
        piece_reader r{cpts, start, start + len, start, out};
        size_t pos = start;
        while (pos < r.end) pos = r.flags(pos).is_number() ? digit_groups_from(r, pos) : pos + 1;
        // Whatever follows the last group, or the whole piece when it has no numbers, becomes one
        // token, so the lengths still add up to the piece.
        if (r.prev_end < r.end) r.add_token(r.end);
        start += len;
    }
    return out;
}

// Ideograph runs are tested first because ideographs also carry the letter flag, and the letter
// branch below assumes that the character at pos is not one.
std::vector<size_t> split_han(const std::string& text, const std::vector<size_t>& offsets) {
    return split_pieces(text, offsets, [](piece_reader& r, size_t pos) -> size_t {
        const uint32_t c = r.cpt(pos);
        const unicode_cpt_flags f = r.flags(pos);
        if (unicode_cpt_is_cjk_ideograph(c)) {
            size_t p = pos;
            while (unicode_cpt_is_cjk_ideograph(r.cpt(p))) ++p;
            r.add_token(p);
            return p;
        }
        auto word_letter = [&](size_t p) { return r.flags(p).is_letter() && !unicode_cpt_is_cjk_ideograph(r.cpt(p)); };
        // Index of the first letter of the word. It is pos + 1 when one leading character that is
        // neither a break nor a number is absorbed.
        size_t word = OUT_OF_RANGE;
        if (f.is_letter()) {
            word = pos;
        } else if (!is_crlf(c) && !f.is_number() && word_letter(pos + 1)) {
            word = pos + 1;
        }
        if (word != OUT_OF_RANGE) {
            size_t p = word;
            while (word_letter(p)) ++p;
            // Here a contraction stays attached to its word, unlike in split_words: "don't" is one
            // token of five, not 3 and 2.
            if (size_t e = contraction_end(r, p, true, false)) p = e;
            r.add_token(p);
            return p;
        }
        if (f.is_number()) {
            size_t p = pos, group = 0;
            while (r.flags(p).is_number()) {
                ++p;
                if (++group == 3) {
                    r.add_token(p);
                    group = 0;
                }
            }
            r.add_token(p);
            return p;
        }
        const uint16_t stop = F_WHITESPACE | F_LETTER | F_NUMBER;
        const unicode_cpt_flags f2 = c == ' ' ? r.flags(pos + 1) : f;
        if (!(f2.bits & stop) && !f2.empty()) {
            size_t p = pos + (c == ' ');
            while (!(r.flags(p).bits & stop) && !r.flags(p).empty()) ++p;
            while (is_crlf(r.cpt(p))) ++p;
            r.add_token(p);
            return p;
        }
        return rule_whitespace(r, pos, true);
    });
}

// Letters outside the in_k ranges form phrases: words separated by exactly one space stay in one
// token. "ab cd  ef" gives 5, 1, 3, because the double space ends the phrase and the white space
// rule leaves its second space to "ef".
std::vector<size_t> split_cjk_phrases(const std::string& text, const std::vector<size_t>& offsets) {
    return split_pieces(text, offsets, [](piece_reader& r, size_t pos) -> size_t {
        auto in_k = [](uint32_t c) { return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x4E00 && c <= 0x9FA5); };
        auto word_letter = [&](size_t p) { return r.flags(p).is_letter() && !in_k(r.cpt(p)); };
        const uint32_t c = r.cpt(pos);
        // The optional leading space is skipped for the tests, but the token still starts at pos,
        // so the space is included in it.
        const size_t p0 = c == ' ' ? pos + 1 : pos;
        if (p0 < r.end && in_k(r.cpt(p0))) {
            size_t p = p0;
            while (in_k(r.cpt(p))) ++p;
            r.add_token(p);
            return p;
        }
        if (word_letter(p0)) {
            size_t p = p0;
            for (;;) {
                // On entry p is on a letter already known to belong to the phrase, so it is
                // stepped over without a test. The branch for a space relies on this: it moves to
                // the next letter and lets this line pass it.
                ++p;
                while (r.flags(p).is_mark()) ++p;
                if (word_letter(p)) continue;
                if (r.cpt(p) == ' ' && word_letter(p + 1)) {
                    ++p;
                    continue;
                }
                break;
            }
            r.add_token(p);
            return p;
        }
        // Tests pos, not p0, so a space before a number is not joined to it: " 12" becomes a token
        // of one and a token of two.
        if (r.flags(pos).is_number()) return digit_groups_from(r, pos);
        const uint16_t stop = F_WHITESPACE | F_LETTER | F_NUMBER;
        // The explicit end tests are needed because a position outside the piece has no stop bit
        // and would otherwise count as punctuation.
        if (p0 < r.end && !(r.flags(p0).bits & stop)) {
            size_t p = p0;
            while (p < r.end && !(r.flags(p).bits & stop)) ++p;
            while (is_crlf(r.cpt(p)) || r.cpt(p) == '/') ++p;
            r.add_token(p);
            return p;
        }
        return rule_whitespace(r, pos, true);
    });
}

// Cuts each piece into alternating runs of line feeds and of other characters: "a\n\nb" gives 1,
// 2, 1. It indexes the decoded text directly, so the checks against end are what keep it inside
// the piece.
std::vector<size_t> split_newlines(const std::string& text, const std::vector<size_t>& offsets) {
    const std::vector<uint32_t> cpts = unicode_cpts_from_utf8(text);
    std::vector<size_t> out;
    out.reserve(offsets.size());
    size_t start = 0;
    for (size_t len : offsets) {
        size_t p = start;
        const size_t end = start + len;
        while (p < end) {
            const bool lf = cpts[p] == '\n';
            size_t q = p + 1;
            while (q < end && (cpts[q] == '\n') == lf) ++q;
            out.push_back(q - p);
            p = q;
        }
        start = end;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Regular-expression path

struct category_class {
    const char* text;
    uint16_t flag;
};

// ORDER: the category flags here, in category_byte and in category_ascii stay in step.
const category_class k_category_classes[] = {
    {"\\p{N}", F_NUMBER},  {"\\p{L}", F_LETTER},  {"\\p{P}", unicode_cpt_flags::PUNCTUATION},
    {"\\p{M}", F_MARK},    {"\\p{S}", unicode_cpt_flags::SYMBOL},
    {"\\p{Lu}", F_LETTER}, {"\\p{Ll}", F_LETTER}, {"\\p{Lt}", F_LETTER},
    {"\\p{Lm}", F_LETTER}, {"\\p{Lo}", F_LETTER},
};

// The bytes lie above 0x7F, so they cannot collide with the ASCII characters that the collapsed
// text keeps as they are. Other categories share the default byte, which no rewritten class
// contains.
char category_byte(uint16_t category) {
    switch (category) {
        case unicode_cpt_flags::NUMBER: return '\xD1';
        case unicode_cpt_flags::LETTER: return '\xD2';
        case unicode_cpt_flags::PUNCTUATION: return '\xD3';
        case unicode_cpt_flags::MARK: return '\xD4';
        case unicode_cpt_flags::SYMBOL: return '\xD5';
        default: return '\xD0';
    }
}

// ASCII characters are not collapsed, so a class must list its ASCII members besides its byte. The
// strings are pasted inside brackets, hence the escapes. Marks have no ASCII members and get an
// empty string.
const char* category_ascii(uint16_t category) {
    switch (category) {
        case unicode_cpt_flags::NUMBER: return "0-9";
        case unicode_cpt_flags::LETTER: return "A-Za-z";
        case unicode_cpt_flags::PUNCTUATION: return R"(!-#%-*,-/:-;?-@\[-\]_\{\})";
        case unicode_cpt_flags::SYMBOL: return R"(\$\+<->^`\|\~)";
        default: return "";
    }
}

bool has_category_class(const std::string& expr) {
    for (const category_class& k : k_category_classes) {
        if (expr.find(k.text) != std::string::npos) return true;
    }
    return false;
}

// Category classes become sets of their collapsed byte and ASCII members.
std::string rewrite_category_classes(const std::string& expr) {
    std::string out;
    bool in_class = false;
    const size_t n = expr.size();
    for (size_t i = 0; i < n; ++i) {
        if (expr[i] == '[' && (i == 0 || expr[i - 1] != '\\')) {
            out += '[';
            in_class = true;
            continue;
        }
        if (in_class && expr[i] == ']' && expr[i - 1] != '\\') {
            out += ']';
            in_class = false;
            continue;
        }
        if (expr[i] == '\\' && i + 3 < n && expr[i + 1] == 'p' && expr[i + 2] == '{') {
            const size_t close = expr.find('}', i + 3);
            // The length limit keeps the lookup to short names. A class that is not in the table
            // falls through and is copied character by character.
            if (close != std::string::npos && close <= i + 10) {
                const std::string key = expr.substr(i, close - i + 1);
                const category_class* hit = nullptr;
                for (const category_class& k : k_category_classes) {
                    if (key == k.text) hit = &k;
                }
                if (hit) {
                    if (!in_class) out += '[';
                    out += category_byte(hit->flag);
                    out += category_ascii(hit->flag);
                    if (!in_class) out += ']';
                    // Leaves i on the closing brace, and the loop's own increment then moves past
                    // it.
                    i = close;
                    continue;
                }
            }
        }
        out += expr[i];
    }
    return out;
}

// The engine backtracks recursively, one level per character a match
// attempt consumes, so a long piece could overflow the caller's stack. Long
// pieces are searched on a thread whose stack grows with the piece.
// The budget covers the deepest expressions of the pre-tokenizer lists with
// room to spare (about 0.9 KB a code point measured, 4 KB with the address
// sanitizer's larger frames); the reservation costs only address space.
#if defined(__SANITIZE_ADDRESS__)
#define UNICODE_SPLIT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The test is nested instead of joined with && because a compiler without __has_feature could not
// parse the call, even after a failed defined().
#define UNICODE_SPLIT_SANITIZED 1
#endif
#endif
#ifdef UNICODE_SPLIT_SANITIZED
constexpr size_t k_stack_per_cpt = 16384;
#else
constexpr size_t k_stack_per_cpt = 4096;
#endif
// Longest piece, in code points, that is still matched on the caller's own stack.
constexpr size_t k_inline_piece_limit = 1024;
// Fixed part of the stack, 16 MiB. Without the sanitizer a piece of 10,000 code points gets
// 16,777,216 + 40,960,000 bytes, about 55 MiB.
constexpr size_t k_stack_base = 16u << 20;

// Carries the work to the matching thread and its exception back. It lives in run_with_stack's
// frame, which reads the error right after the platform call, so the entry function must have
// finished by then.
struct big_stack_job {
    std::function<void()> fn;
    std::exception_ptr error;
};

void big_stack_entry(void* arg) {
    auto* job = static_cast<big_stack_job*>(arg);
    // An exception cannot cross from one thread's stack to another, so it is stored here and
    // rethrown by run_with_stack.
    try {
        job->fn();
    } catch (...) {
        job->error = std::current_exception();
    }
}

// Runs fn on a thread with at least `stack_bytes` of stack (reserved, and
// committed only as it is touched); exceptions come back to the caller.
void run_with_stack(size_t stack_bytes, const std::function<void()>& fn) {
    big_stack_job job{fn, nullptr};
    if (!ovra_plat_run_on_stack(big_stack_entry, &job, stack_bytes)) {
        throw std::runtime_error("unicode_regex_split: cannot start the matching thread");
    }
    if (job.error) std::rethrow_exception(job.error);
}

// The matcher's classes (\d, \w, \s, [[:alpha:]] ...) hold ASCII code points
// only, as the classic locale of the C library on Linux has them; the Windows C
// runtime's wide classification would count other scripts' digits and letters.
template <typename CharT>
struct ascii_regex_traits : std::regex_traits<CharT> {
    using typename std::regex_traits<CharT>::char_class_type;
    // This hides the base function and does not override it, which is enough because the engine
    // calls it through its traits template parameter.
    bool isctype(CharT c, char_class_type f) const {
        // The cast matters where char is signed: the byte 0xD2 would be -46 and pass the < 0x80
        // test, while as unsigned it is 210 and is rejected.
        return static_cast<std::make_unsigned_t<CharT>>(c) < 0x80 && std::regex_traits<CharT>::isctype(c, f);
    }
};

// Returns the lengths of the matches and of the gaps between them, so unmatched text is kept:
// "ab12cd" with \d+ gives 2, 2, 2. Text and offsets must use the same unit, one CharT per code
// point.
template <typename CharT>
std::vector<size_t> unicode_regex_split_stl(const std::basic_string<CharT>& text,
                                            const std::basic_string<CharT>& regex_expr,
                                            const std::vector<size_t>& offsets) {
    using iterator =
        std::regex_iterator<typename std::basic_string<CharT>::const_iterator, CharT, ascii_regex_traits<CharT>>;
    std::vector<size_t> out;
    size_t longest = 0;
    // The longest piece decides for the whole call, since one thread handles all the pieces in
    // turn.
    for (size_t len : offsets) longest = std::max(longest, len);

    // The expression is compiled inside the work, so compiling also runs on the larger stack when
    // there is one, and a syntax error reaches the caller on both paths.
    auto work = [&] {
        const std::basic_regex<CharT, ascii_regex_traits<CharT>> expr(regex_expr);
        out.reserve(offsets.size());
        size_t start = 0;
        for (size_t len : offsets) {
            const auto first = text.begin() + start;
            size_t cursor = 0;
            // The iterator range covers just this piece, so a match cannot extend into the next
            // one and position() counts from the start of the piece.
            for (iterator it(first, first + len, expr), last; it != last; ++it) {
                const size_t p = static_cast<size_t>(it->position());
                const size_t n = static_cast<size_t>(it->length());
                if (p > cursor) out.push_back(p - cursor);
                out.push_back(n);
                cursor = p + n;
            }
            if (cursor < len) out.push_back(len - cursor);
            start += len;
        }
    };
    if (longest <= k_inline_piece_limit) {
        work();
    } else {
        run_with_stack(k_stack_base + longest * k_stack_per_cpt, work);
    }
    return out;
}

}  // namespace

// The expression has to equal a known one character for character; a merely equivalent spelling
// goes to the engine. An empty result tells the caller that no splitter applies, which is
// unambiguous because the splitters return at least one length for non-empty text.
std::vector<size_t> unicode_regex_split_custom(const std::string& text, const std::string& regex_expr,
                                               const std::vector<size_t>& offsets) {
    static const std::string k_gpt2 = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S))";
    static const std::string k_words_n3 =
        R"((?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
    static const std::string k_words_n1 =
        R"((?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
    static const std::string k_words_marks =
        R"((?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
    static const std::string k_words_joiners =
        R"((?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\r\n\p{L}\p{N}]?(?:\p{L}|\p{M}|\u200C|\u200D)+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
    // Serves as a key for split_han, which also handles words, numbers, punctuation and white
    // space, not just the ideographs named in the expression.
    static const std::string k_han = R"(\p{Han}+)";
    static const std::string k_afmoe_digits = R"(\p{AFMoE_digits})";
    static const std::string k_newlines = R"([^\n]+|[\n]+)";
    static const std::string k_digit_groups = R"(\d{1,3}(?=(?:\d{3})*\b))";
    // The u8 prefix fixes the bytes as UTF-8 whatever the compiler's execution character set, so
    // the comparison with a UTF-8 expression holds.
    static const std::string k_cjk_phrases =
        u8R"( ?[一-龥぀-ゟ゠-ヿ]+| ?(?:(?:(?![一-龥぀-ゟ゠-ヿ])\p{L})\p{M}*)+(?: (?:(?:(?![一-龥぀-ゟ゠-ヿ])\p{L})\p{M}*)+)*|\p{N}{1,3}(?=(?:\p{N}{3})*(?!\p{N}))| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

    if (regex_expr == k_gpt2) return split_gpt2(text, offsets);
    if (regex_expr == k_words_n3) return split_words(text, offsets, words_kind::n3);
    if (regex_expr == k_words_n1) return split_words(text, offsets, words_kind::n1);
    if (regex_expr == k_words_marks) return split_words(text, offsets, words_kind::marks);
    if (regex_expr == k_words_joiners) return split_words(text, offsets, words_kind::joiners);
    if (regex_expr == k_han) return split_han(text, offsets);
    if (regex_expr == k_afmoe_digits) return split_digit_groups(text, offsets);
    if (regex_expr == k_newlines) return split_newlines(text, offsets);
    if (regex_expr == k_digit_groups) return split_digit_groups(text, offsets);
    if (regex_expr == k_cjk_phrases) return split_cjk_phrases(text, offsets);
    return {};
}

// The expressions are applied in order, and each one splits the pieces left by the one before.
// With no expressions the text comes back as a single piece.
std::vector<std::string> unicode_regex_split(const std::string& text, const std::vector<std::string>& regex_exprs,
                                             bool byte_encode) {
    // Beyond this point there is at least one code point, so an empty list from the custom
    // splitters or an empty wide string can stand for "not available".
    if (text.empty()) return {};

    bool need_collapsed = false;
    for (const std::string& e : regex_exprs) need_collapsed = need_collapsed || has_category_class(e);

    const std::vector<uint32_t> cpts = unicode_cpts_from_utf8(text);

    // One byte per code point, so the offsets, which count code points, index this string
    // directly.
    std::string collapsed;
    if (need_collapsed) {
        collapsed.resize(cpts.size());
        for (size_t i = 0; i < cpts.size(); ++i) {
            const uint32_t c = cpts[i];
            if (c < 0x80) {
                collapsed[i] = static_cast<char>(c);
                continue;
            }
            const unicode_cpt_flags f = unicode_cpt_flags_from_cpt(c);
            // The matcher's \s accepts ASCII alone, so other white space is replaced by the
            // vertical tab, an ASCII character that \s matches.
            collapsed[i] = f.is_whitespace() ? '\x0B' : category_byte(f.category_flag());
        }
    }

    std::wstring wide;
    std::vector<size_t> offsets = {cpts.size()};
    for (const std::string& expr : regex_exprs) {
        std::vector<size_t> custom = unicode_regex_split_custom(text, expr, offsets);
        if (!custom.empty()) {
            offsets = std::move(custom);
            continue;
        }
        const std::vector<uint32_t> expr_cpts = unicode_cpts_from_utf8(expr);
        if (has_category_class(expr)) {
            for (uint32_t c : expr_cpts) {
                // The collapsed text has just a category byte where a non-ASCII character stood,
                // so a literal one in the expression would have nothing to match.
                if (c >= 0x80) {
                    throw std::runtime_error("Regex includes both unicode categories and non-ASCII characters - not supported");
                }
            }
            offsets = unicode_regex_split_stl(collapsed, rewrite_category_classes(expr), offsets);
        } else {
            // Built at the first expression that needs it and then reused, because the text stays
            // the same while the offsets change.
            if (wide.empty()) {
                wide.resize(cpts.size());
                for (size_t i = 0; i < cpts.size(); ++i) {
                    // Keeping 16 bits gives one wchar_t per code point even where wchar_t is 16
                    // bits wide. The expression is masked the same way, so U+1F600 becomes 0xF600
                    // on both sides.
                    const uint32_t c = cpts[i] & 0xFFFF;
                    wide[i] = c > 0x7F && unicode_cpt_flags_from_cpt(c).is_whitespace() ? 0x0B : static_cast<wchar_t>(c);
                }
            }
            std::wstring wexpr(expr_cpts.size(), 0);
            for (size_t i = 0; i < expr_cpts.size(); ++i) wexpr[i] = static_cast<wchar_t>(expr_cpts[i] & 0xFFFF);
            offsets = unicode_regex_split_stl(wide, wexpr, offsets);
        }
    }

    std::vector<std::string> pieces;
    pieces.reserve(offsets.size());
    size_t start = 0;
    for (size_t len : offsets) {
        std::string piece;
        // Pieces are rebuilt from the original code points; the collapsed and wide copies serve
        // for matching alone.
        for (size_t i = start; i < start + len; ++i) piece += unicode_cpt_to_utf8(cpts[i]);
        start += len;
        // Encoding comes after the splitting because it replaces single UTF-8 bytes, and the
        // expressions have to see the real characters.
        if (byte_encode) {
            std::string encoded;
            for (char b : piece) encoded += unicode_byte_to_utf8(static_cast<uint8_t>(b));
            piece = std::move(encoded);
        }
        pieces.push_back(std::move(piece));
    }
    return pieces;
}
