// Parsing and formatting of the worker's protocol. Nothing here reads the
// model: checks take the vocabulary size from the caller.
#include "protocol.h"

#include "ovra-platform.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

int32_t parse_int_prefix(const char* s) {
    // Decimal prefix after optional white space and sign; no digits gives 0.
    errno = 0;
    const long long v = strtoll(s, nullptr, 10);
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

std::string show_path(const std::string& path) { return path.empty() ? "none" : path; }

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

[[noreturn]] void fail(const std::string& message) { throw lm_request_error{message}; }

// A word as a message quotes it: a NUL byte shows as \0.
std::string shown(const std::string& word) {
    std::string text;
    for (char c : word) text += c == '\0' ? std::string("\\0") : std::string(1, c);
    return text;
}

// Where a whole number word ends: a NUL byte inside it ends the C text the
// conversion reads, and the rest would be dropped unseen.
bool whole_word(const std::string& w, const char* end) { return end == w.c_str() + w.size(); }

// Reads white-space separated fields of one line; every number must be a
// whole word.
class field_reader {
public:
    explicit field_reader(const std::string& line) : line_(line) {}

    bool next_word(std::string& word) {
        skip_space();
        if (pos_ >= line_.size()) return false;
        const size_t start = pos_;
        while (pos_ < line_.size() && !is_space(line_[pos_])) pos_++;
        word = line_.substr(start, pos_ - start);
        return true;
    }

    std::string word(const char* what) {
        std::string w;
        if (!next_word(w)) fail(std::string("missing ") + what);
        return w;
    }

    uint64_t u64(const char* what) {
        const std::string w = word(what);
        if (w.empty() || !std::isdigit(static_cast<unsigned char>(w[0]))) not_a_number(what, w);
        errno = 0;
        char* end = nullptr;
        const unsigned long long v = strtoull(w.c_str(), &end, 10);
        if (!whole_word(w, end) || errno == ERANGE) not_a_number(what, w);
        return v;
    }

    int32_t i32(const char* what) {
        const std::string w = word(what);
        errno = 0;
        char* end = nullptr;
        const long long v = strtoll(w.c_str(), &end, 10);
        if (end == w.c_str() || !whole_word(w, end) || errno == ERANGE || v < std::numeric_limits<int32_t>::min() ||
            v > std::numeric_limits<int32_t>::max()) {
            not_a_number(what, w);
        }
        return static_cast<int32_t>(v);
    }

    // A sampling value: finite, since NaN or an infinity (also one that a
    // word too large for a double reads as) would spread into the weights.
    double f64(const char* what) {
        const std::string w = word(what);
        char* end = nullptr;
        const double v = strtod(w.c_str(), &end);
        if (end == w.c_str() || !whole_word(w, end)) not_a_number(what, w);
        if (!std::isfinite(v)) fail(std::string(what) + " is not finite: \"" + shown(w) + "\"");
        return v;
    }

    // The next word without reading it; empty at the end of the line.
    std::string peek_word() {
        const size_t at = pos_;
        std::string w;
        next_word(w);
        pos_ = at;
        return w;
    }

    // A file name: a word, or a double-quoted text in which a backslash
    // escapes the next character. A NUL byte would cut the name the system
    // is given short, so such a word names no file.
    std::string path(const char* what) {
        const std::string value = quoted(what);
        if (value.find('\0') != std::string::npos) fail(std::string(what) + " holds a NUL byte: \"" + shown(value) + "\"");
        return value;
    }

private:
    std::string quoted(const char* what) {
        skip_space();
        if (pos_ >= line_.size()) fail(std::string("missing ") + what);
        if (line_[pos_] != '"') return word(what);
        std::string value;
        for (pos_++; pos_ < line_.size(); pos_++) {
            const char c = line_[pos_];
            if (c == '\\') {
                if (++pos_ >= line_.size()) break;
                value += line_[pos_];
            } else if (c == '"') {
                pos_++;
                return value;
            } else {
                value += c;
            }
        }
        fail(std::string("unterminated quoted ") + what);
    }

    void skip_space() {
        while (pos_ < line_.size() && is_space(line_[pos_])) pos_++;
    }
    [[noreturn]] static void not_a_number(const char* what, const std::string& w) {
        fail(std::string(what) + " is not a number: \"" + shown(w) + "\"");
    }

    const std::string& line_;
    size_t pos_ = 0;
};

void check_token(int32_t id, int32_t n_vocab, const char* what) {
    if (id < 0 || id >= n_vocab) {
        fail(std::string(what) + " " + std::to_string(id) + " is outside the vocabulary of " +
             std::to_string(n_vocab) + " tokens");
    }
}

std::vector<int32_t> read_ids(field_reader& r, int32_t n_vocab, const char* what) {
    const uint64_t count = r.u64("id count");
    if (count > LM_MAX_IDS) {
        fail("id count " + std::to_string(count) + " is above the limit of " + std::to_string(LM_MAX_IDS));
    }
    // The ids are on the line already; the count does not size the list.
    std::vector<int32_t> ids;
    for (uint64_t i = 0; i < count; i++) {
        const int32_t id = r.i32(what);
        check_token(id, n_vocab, what);
        ids.push_back(id);
    }
    return ids;
}

// The penalty divides a logit l >= 0 by penalty_base raised to the token's
// count in the window and multiplies a negative one by it. Refused is a base
// for which a count the request's window can reach takes a logit of magnitude
// up to 2^32 (far beyond what a working model gives) to +inf or NaN, before
// any token is written: 0, a power below 1 that falls under 2^-96 (or to 0),
// or a negative base whose odd powers pass 2^96 and turn negative logits into
// huge positive ones. Powers that grow only push negative logits towards
// -inf, which the sampler takes as a masked token.
void check_penalty_base(const lm_worker_sample_request& q, size_t n_prompt) {
    // A request that samples nothing penalises nothing.
    if (q.penalty_last_n <= 0 || q.penalty_base == 1.0 || q.n_predict == 0) return;
    // The window holds the last penalty_last_n tokens of the history, which
    // grows from history_n prompt tokens (at most the prompt) by at most
    // n_predict (a drafter's proposals stay within them).
    int64_t window = q.penalty_last_n;
    const int64_t history = std::min<int64_t>(std::max(q.history_n, 0), int64_t(std::min<size_t>(n_prompt, INT32_MAX)));
    if (q.n_predict >= 0) window = std::min(window, history + q.n_predict);
    if (window <= 0) return;
    const double base = q.penalty_base, magnitude = std::fabs(base);
    const double logit_bound = 4294967296.0;  // 2^32
    const double range = double(std::numeric_limits<float>::max());
    bool finite = true;
    if (base == 0.0) {
        finite = false;
    } else if (magnitude < 1.0) {
        // The smallest positive power divides the logits that are not negative.
        const int64_t count = base > 0.0 ? window : window / 2 * 2;
        if (count > 0) finite = logit_bound / std::pow(magnitude, double(count)) <= range;
    } else if (base < -1.0) {
        // The largest negative power multiplies the negative logits.
        const int64_t count = window % 2 == 1 ? window : window - 1;
        finite = logit_bound * std::pow(magnitude, double(count)) <= range;
    }
    if (!finite) {
        fail("penalty_base " + q.penalty_base_word + " over a window of up to " + std::to_string(window) +
             " tokens would make the penalised logits not finite");
    }
}

}  // namespace

const std::vector<lm_option>& lm_option_table() {
    static const std::vector<lm_option> table = {
        {"--model", "MODEL.okto", [](lm_worker_options& o, const char* v) { o.model_path = v; },
         [](const lm_worker_options& o) { return show_path(o.model_path); }},
        {"--vocab-only", nullptr, [](lm_worker_options& o, const char*) { o.vocab_only = true; },
         [](const lm_worker_options& o) { return std::string(o.vocab_only ? "on" : "off"); }},
        {"--context", "N", [](lm_worker_options& o, const char* v) { o.n_ctx = parse_int_prefix(v); },
         [](const lm_worker_options& o) { return std::to_string(o.n_ctx); }},
        {"--gpu-layers", "N", [](lm_worker_options& o, const char* v) { o.n_gpu_layers = parse_int_prefix(v); },
         [](const lm_worker_options& o) { return std::to_string(o.n_gpu_layers); }},
        {"--threads", "N", [](lm_worker_options& o, const char* v) { o.n_threads = parse_int_prefix(v); },
         [](const lm_worker_options& o) { return std::to_string(o.n_threads); }},
        {"--expect-ortho-eps", "EPS",
         [](lm_worker_options& o, const char* v) {
             char* end = nullptr;
             errno = 0;
             const float eps = strtof(v, &end);
             o.expect_ortho_eps_bad = end == v || errno == ERANGE;
             o.expect_ortho_eps = o.expect_ortho_eps_bad ? -1.0f : eps;
         },
         [](const lm_worker_options& o) {
             char text[32];
             snprintf(text, sizeof(text), "%g", double(o.expect_ortho_eps));
             return std::string(text);
         }},
        {"--lora", "ADAPTER.okto", [](lm_worker_options& o, const char* v) { o.lora_path = v; },
         [](const lm_worker_options& o) { return show_path(o.lora_path); }},
        {"--drafter", "DRAFT.okto", [](lm_worker_options& o, const char* v) { o.drafter_path = v; },
         [](const lm_worker_options& o) { return show_path(o.drafter_path); }},
    };
    return table;
}

lm_worker_options lm_parse_options(int argc, const char* const* argv) {
    lm_worker_options o;
    for (int i = 1; i < argc; i++) {
        for (const lm_option& option : lm_option_table()) {
            if (strcmp(argv[i], option.word) != 0) continue;
            if (option.value_name == nullptr) {
                option.set(o, nullptr);
            } else if (i + 1 < argc) {
                option.set(o, argv[++i]);
            }
            break;
        }
    }
    return o;
}

int64_t lm_max_thread_count(unsigned hardware_threads) {
    return 4 * static_cast<int64_t>(hardware_threads > 0 ? hardware_threads : 1);
}

lm_request_kind lm_request_kind_of(const std::string& line) {
    std::string first;
    field_reader r(line);
    if (!r.next_word(first)) return lm_request_kind::none;
    if (first == "tokenize") return lm_request_kind::tokenize;
    if (first == "detokenize") return lm_request_kind::detokenize;
    if (first == "sample") return lm_request_kind::sample;
    return lm_request_kind::none;
}

uint64_t lm_parse_tokenize_line(const std::string& line) {
    field_reader r(line);
    r.word("request word");
    const uint64_t n = r.u64("byte count");
    if (n > LM_MAX_TOKENIZE_BYTES) {
        fail("byte count " + std::to_string(n) + " is above the limit of " + std::to_string(LM_MAX_TOKENIZE_BYTES));
    }
    return n;
}

std::vector<int32_t> lm_parse_detokenize_line(const std::string& line, int32_t n_vocab) {
    field_reader r(line);
    r.word("request word");
    return read_ids(r, n_vocab, "token id");
}

lm_worker_sample_request lm_parse_sample_line(const std::string& line, int32_t n_vocab) {
    field_reader r(line);
    r.word("request word");
    lm_worker_sample_request q;
    q.seed = r.u64("seed");
    q.n_predict = r.i32("n_predict");
    q.temperature = r.f64("temperature");
    q.top_k = r.i32("top_k");
    q.top_p = r.f64("top_p");
    q.penalty_base_word = r.peek_word();
    q.penalty_base = r.f64("penalty_base");
    q.penalty_last_n = r.i32("penalty_last_n");
    q.history_n = r.i32("history_n");
    q.allow_lo = r.i32("allow_lo");
    q.allow_hi = r.i32("allow_hi");
    q.deny_lo = r.i32("deny_lo");
    q.deny_hi = r.i32("deny_hi");
    q.pause_path = r.path("pause path");
    q.halt_path = r.path("halt path");
    q.draft_max = r.i32("draft_max");
    q.stop_ids = read_ids(r, n_vocab, "stop id");

    // The sampler offers the allowed ids and the stop ids, or every id below
    // the deny range and above it. Refused: an offer outside the logits row,
    // or no offer at all. An inverted range holds no token: it offers nothing
    // (allow) or denies nothing (deny); a deny range past the vocabulary has
    // nothing above it.
    auto range_text = [](const char* what, int32_t lo, int32_t hi) {
        return std::string(what) + " range " + std::to_string(lo) + ".." + std::to_string(hi);
    };
    auto outside = [&](const char* what, int32_t lo, int32_t hi, int64_t id) {
        fail(range_text(what, lo, hi) + " would offer token " + std::to_string(id) + ", outside the vocabulary of " +
             std::to_string(n_vocab) + " tokens");
    };
    if (q.allow_lo >= 0) {
        if (q.allow_lo <= q.allow_hi && q.allow_hi >= n_vocab) outside("allow", q.allow_lo, q.allow_hi, std::max<int64_t>(q.allow_lo, n_vocab));
        if (q.allow_lo > q.allow_hi && q.stop_ids.empty()) {
            fail(range_text("allow", q.allow_lo, q.allow_hi) + " holds no token and no stop id is given");
        }
    } else if (q.deny_lo >= 0 && q.deny_lo <= q.deny_hi) {
        if (q.deny_lo > n_vocab) outside("deny", q.deny_lo, q.deny_hi, n_vocab);
        if (q.deny_lo == 0 && q.deny_hi >= n_vocab - 1) fail("the deny range leaves no token to sample");
    }
    if (q.history_n < 0) q.history_n = 0;
    return q;
}

void lm_check_sample_penalty(const lm_worker_sample_request& request, size_t n_prompt) {
    check_penalty_base(request, n_prompt);
}

std::vector<int32_t> lm_parse_prompt_line(const std::string& line, int32_t n_vocab) {
    field_reader r(line);
    r.word("prompt line's first word");
    std::vector<int32_t> prompt = read_ids(r, n_vocab, "prompt token");
    if (prompt.empty()) fail("empty prompt");
    return prompt;
}

namespace {

// After a read came back short: true to read on (no data yet, an
// interrupted call, or an empty message on a pipe still open); false at end
// of input or on a read error, whose reason goes to *error.
bool read_on(FILE* in, std::string* error) {
    if (ovra_plat_stream_retry(in, false)) return true;
    if (ferror(in) && error) *error = ovra_plat_last_error_text();
    return false;
}

}  // namespace

bool lm_read_line(FILE* in, std::string& line, std::string* error) {
    line.clear();
    if (error) error->clear();
    bool any = false;
    for (;;) {
        const int c = fgetc(in);
        if (c == EOF) {
            if (read_on(in, error)) continue;
            return any && !ferror(in);
        }
        any = true;
        if (c == '\n') return true;
        if (line.size() == LM_MAX_REQUEST_LINE) {
            fail("request line longer than " + std::to_string(LM_MAX_REQUEST_LINE) +
                 " bytes, more than any request takes");
        }
        line.push_back(static_cast<char>(c));
    }
}

size_t lm_read_bytes(FILE* in, char* out, size_t n, std::string* error) {
    if (error) error->clear();
    // Byte by byte: a C runtime's fread may drop the bytes it had copied
    // when a later read in the same call fails (a no-wait pipe without
    // data, on Windows), where getc keeps each byte it returned.
    size_t got = 0;
    while (got < n) {
        const int c = getc(in);
        if (c == EOF) {
            if (read_on(in, error)) continue;
            break;
        }
        out[got++] = static_cast<char>(c);
    }
    return got;
}

std::string lm_format_ids_reply(int32_t n, const int32_t* ids) {
    std::string s = "ids " + std::to_string(n);
    for (int32_t i = 0; i < n; i++) s += " " + std::to_string(ids[i]);
    return s + "\n";
}

std::string lm_format_text_reply(const std::string& bytes) {
    return "text " + std::to_string(bytes.size()) + "\n" + bytes + "\n";
}

std::string lm_format_tok_line(int32_t id, const char* piece, int32_t piece_len) {
    static const char hex[] = "0123456789abcdef";
    std::string s = "tok " + std::to_string(id) + " ";
    for (int32_t i = 0; i < piece_len; i++) {
        const unsigned char b = static_cast<unsigned char>(piece[i]);
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s + "\n";
}

std::string lm_format_ready_line(int32_t n_vocab, const std::string& description, bool lora_loaded,
                                 bool loop_checked) {
    const size_t space = description.rfind(' ');
    const std::string word = space == std::string::npos ? description : description.substr(space + 1);
    return "ready " + std::to_string(n_vocab) + " " + word + (lora_loaded ? " lora-loaded" : "") +
           (loop_checked ? " loop-checked" : "") + "\n";
}
