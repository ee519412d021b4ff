/*
 * Turns config files, environment variables and the command line into one common_params record,
 * fetches the model files it names, and prints usage, completion and device lists. Each option is
 * a record with names and a handler that writes into the parameters. A parse applies config files,
 * then the environment, then argv, so a later source overrides an earlier one; postprocess then
 * runs downloads, checks combinations and closes lists with end markers. The context's origins map
 * is shared by these stages and remembers where each value came from, so a refusal can name it.
 * common_params_parse wraps the run, restores the caller's parameters when it reports a refusal
 * and turns exceptions into a result, a message or an exit.
 */
#include "arg.h"

#include "chat.h"

#include "common-cpu.h"
#include "common-fs.h"
#include "common-init.h"
#include "common-log.h"
#include "common-string.h"
#include "hf-cache.h"
#include "docker.h"
#include "speculative.h"
#include "preset.h"
#include "ovra-platform.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <new>
#include <sstream>
#include <stdexcept>

// ---- the option record ----

common_option::common_option(std::vector<const char*> n, std::vector<const char*> neg, std::string h,
                             void (*fn)(common_params&, bool))
    : names(std::move(n)), negated_names(std::move(neg)), help(std::move(h)), handler_bool(fn) {}

// The constructor chosen decides which handler pointer is set, and that pointer is what apply_env
// and apply_argv test to learn how many words the option takes. This form takes none: naming the
// option is enough.
common_option::common_option(std::vector<const char*> n, std::string h, void (*fn)(common_params&))
    : names(std::move(n)), help(std::move(h)), handler_void(fn) {}

// On the command line this form consumes two words after the name. Both hints are printed in the
// usage text, in this order.
common_option::common_option(std::vector<const char*> n, const char* hint, const char* hint2, std::string h,
                             void (*fn)(common_params&, const std::string&, const std::string&))
    : names(std::move(n)), value_hint(hint), value_hint_2(hint2), help(std::move(h)), handler_two_strings(fn) {}

common_option::common_option(std::vector<const char*> n, const char* hint, std::string h,
                             void (*fn)(common_params&, const std::string&))
    : names(std::move(n)), value_hint(hint), help(std::move(h)), handler_string(fn) {}

// The handler gets a converted number: apply_argv and apply_env call common_stoi first, so text
// without digits or outside 32 bits is refused before the handler runs.
common_option::common_option(std::vector<const char*> n, const char* hint, std::string h,
                             void (*fn)(common_params&, int))
    : names(std::move(n)), value_hint(hint), help(std::move(h)), handler_int(fn) {}

// Replaces the whole set instead of adding to it, so one call has to list every example the option
// belongs to. Returning the option itself lets the setters be chained in a table.
common_option& common_option::set_examples(std::initializer_list<int32_t> ids) {
    examples = std::set<int32_t>(ids);
    return *this;
}

// An excluded example drops the option even when the examples set would admit it, because
// common_params_context_add_option tests the exclusion last.
common_option& common_option::set_excludes(std::initializer_list<int32_t> ids) {
    excludes = std::set<int32_t>(ids);
    return *this;
}

// Stores the bare pointer, so the name has to live as long as the option; a string literal does.
// The note appended to the help starts with a line break, which string_wrap_lines keeps as a line
// of its own. Calling this twice would leave two notes in the help.
common_option& common_option::set_env(const char* name) {
    help += "\n(env: ";
    help += name;
    help += ")";
    env = name;
    return *this;
}

// Positive names come first, then the negated ones. common_arg_format_help relies on that order,
// since it pads the first name into the column for short names.
std::vector<std::string> common_option::get_names() const {
    std::vector<std::string> out(names.begin(), names.end());
    out.insert(out.end(), negated_names.begin(), negated_names.end());
    return out;
}

// Derives the variable that switches the option off: MUREL_ARG_FOO becomes MUREL_ARG_NO_FOO. The
// result is empty when the option has no variable or no negated names.
std::string common_option::negated_env_name() const {
    if (!env || negated_names.empty()) return {};
    std::string out = env;
    const std::string from = "MUREL_ARG_", to = "MUREL_ARG_NO_";
    // The position moves past the inserted text before the next search. The scan therefore never
    // looks at its own output again and ends after one pass over the name.
    for (size_t pos = 0; (pos = out.find(from, pos)) != std::string::npos; pos += to.size()) {
        out.replace(pos, from.size(), to);
    }
    return out;
}

std::vector<std::string> common_option::get_env_names() const {
    std::vector<std::string> out;
    if (!env) return out;
    out.push_back(env);
    if (!negated_names.empty()) out.push_back(negated_env_name());
    return out;
}

// The negated variable is tested first and wins when both are set. Its presence alone gives "0",
// whatever text it holds; the plain variable hands over its own text.
bool common_option::get_value_from_env(std::string& out) const {
    if (!env) return false;
    if (!negated_names.empty()) {
        const std::string neg = negated_env_name();
        if (common_getenv_is_set(neg.c_str())) {
            out = "0";
            return true;
        }
    }
    if (common_getenv_is_set(env)) {
        out = common_getenv_string(env);  // UTF-8, as paths from the command line
        return true;
    }
    return false;
}

// Answers the same question as get_value_from_env without fetching the text. apply_argv uses it to
// warn that a command line argument replaces a value from the environment.
bool common_option::has_value_from_env() const {
    if (!env) return false;
    if (common_getenv_is_set(env)) return true;
    return !negated_names.empty() && common_getenv_is_set(negated_env_name().c_str());
}

// ---- table operations ----

void common_params_context_add_option(common_option_context& ctx, common_option opt) {
    // An option enters the table when it lists the current example, or when it is a shared one and
    // the example is not the isolated one. The isolated example thus gets just the options that
    // name it.
    const int32_t e = ctx.example;
    if (!opt.has_example(e) && (e == COMMON_EXAMPLE_ISOLATED || !opt.has_example(COMMON_EXAMPLE_SHARED))) return;
    if (opt.excludes.count(e)) return;
    ctx.options.push_back(std::move(opt));
}

// These handlers are empty, so applying such an option leaves the parameters unchanged. The
// entries exist to give presets names, hints and help, and they are appended without the filter by
// example.
void common_params_add_preset_options(std::vector<common_option>& options) {
    auto add = [&](common_option o, const char* env) {
        o.is_preset_only = true;
        o.set_env(env);
        options.push_back(std::move(o));
    };
    add(common_option({"load-on-startup"}, "NAME", "in server router mode, autoload this model on startup",
                      [](common_params&, const std::string&) {}),
        "__PRESET_LOAD_ON_STARTUP");
    add(common_option({"stop-timeout"}, "SECONDS",
                      "in server router mode, force-kill model instance after this many seconds of graceful shutdown",
                      [](common_params&, int) {}),
        "__PRESET_STOP_TIMEOUT");
    add(common_option({"dedup-cache-models"}, "0|1",
                      "in server router mode, hide a cached model from the model list when this preset resolves to "
                      "the same model file",
                      [](common_params&, const std::string&) {}),
        "__PRESET_DEDUP_CACHE_MODELS");
}

// Thrown from inside a handler, the text is caught by apply_argv or apply_env, which put the
// argument or variable name in front of it.
void common_option_removed(const std::string& hint) {
    throw std::invalid_argument("the argument has been removed. " + hint);
}

// The result is the key of the origins map, so the first name starting with two dashes has to
// equal the spelling that postprocess passes to refuse_values. An option without such a name uses
// its first name, and one without names gives an empty key.
std::string common_option_long_name(const common_option& opt) {
    for (const char* n : opt.names) {
        if (strncmp(n, "--", 2) == 0) return n;
    }
    return opt.names.empty() ? std::string() : std::string(opt.names[0]);
}

std::string common_option_value_for_log(const common_option& opt, const std::string& value) {
    static const char* const secret_words[] = {"token", "key", "password", "secret"};
    for (const std::string& n : opt.get_names()) {
        for (const char* w : secret_words) {
            if (n.find(w) != std::string::npos) return "****";
        }
    }
    if (opt.env && (strstr(opt.env, "TOKEN") || strstr(opt.env, "KEY"))) return "****";
    const size_t scheme = value.find("://");
    if (scheme != std::string::npos) {
        const size_t end = value.find_first_of("/?#", scheme + 3);
        // The backward search starts at the first slash, question mark or hash after the host, so
        // an @ later in the path or query is not taken for the end of a login.
        const size_t at = value.rfind('@', end == std::string::npos ? std::string::npos : end);
        if (at != std::string::npos && at > scheme) return value.substr(0, scheme + 3) + "****" + value.substr(at);
    }
    return value;
}

// Breaks text at its own line breaks first, then at spaces. A piece that fits keeps its spacing,
// while a longer one is rebuilt from words, so runs of blanks shrink to one. With width 10, "alpha
// beta gamma" gives "alpha beta" and "gamma", since 5+1+4 is exactly 10. Widths count bytes.
std::vector<std::string> string_wrap_lines(const std::string& text, size_t width) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string piece;
    while (std::getline(in, piece)) {
        if (piece.size() <= width) {
            out.push_back(piece);
            continue;
        }
        std::istringstream words(piece);
        std::string word, line;
        while (words >> word) {
            // The test needs a non-empty line, so a single word longer than the width is put on a
            // line of its own uncut and no empty line is emitted before it.
            if (!line.empty() && line.size() + 1 + word.size() > width) {
                out.push_back(line);
                line.clear();
            }
            if (!line.empty()) line += ' ';
            line += word;
        }
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

// ---- numeric conversions ----

namespace {

// Reads [ws][sign]digits; false when there are no digits.
bool read_integer(const std::string& text, bool& negative, unsigned long long& value, bool& overflow) {
    // Text after the digits is ignored, as with std::stoi, so "12abc" reads as 12. When the result
    // is false, value and overflow are not set, and callers have to throw before using them.
    size_t i = 0;
    while (i < text.size() && isspace((unsigned char)text[i])) i++;
    negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || !isdigit((unsigned char)text[i])) return false;
    value = 0;
    overflow = false;
    for (; i < text.size() && isdigit((unsigned char)text[i]); i++) {
        const unsigned d = text[i] - '0';
        // Tests before multiplying, because the product itself would wrap unnoticed. With value
        // 1844674407370955161 the digit 5 still fits and gives the largest 64-bit number, while
        // the digit 6 lowers the limit to 1844674407370955160 and sets the flag. Once set, the
        // flag stays set for the remaining digits.
        if (value > (ULLONG_MAX - d) / 10) overflow = true;
        else value = value * 10 + d;
    }
    return true;
}

}  // namespace

// The limit applies to the magnitude and is one larger for negative input, so -2147483648 passes
// and 2147483648 is refused.
int32_t common_stoi(const std::string& text) {
    bool neg, ovf;
    unsigned long long v;
    if (!read_integer(text, neg, v, ovf)) throw std::invalid_argument("invalid stoi argument");
    if (ovf || v > (neg ? 2147483648ull : 2147483647ull)) throw std::out_of_range("stoi argument out of range");
    // Negation happens in 64 bits, because the magnitude 2147483648 has no positive counterpart in
    // int32_t.
    return neg ? (int32_t)(-(int64_t)v) : (int32_t)v;
}

// A minus sign wraps modulo 2^32 as strtoul does for a 32-bit long, so "-1" gives 4294967295. The
// range test uses fixed-width limits, which keeps the result the same on platforms whose long
// differs in size.
uint32_t common_stoul(const std::string& text) {
    bool neg, ovf;
    unsigned long long v;
    if (!read_integer(text, neg, v, ovf)) throw std::invalid_argument("invalid stoul argument");
    if (ovf || v > UINT32_MAX) throw std::out_of_range("stoul argument out of range");
    return neg ? (uint32_t)(0u - (uint32_t)v) : (uint32_t)v;
}

// The reader's overflow flag is the whole range check here, as its accumulator is at least 64 bits
// wide. "-1" wraps to 18446744073709551615.
uint64_t common_stoull(const std::string& text) {
    bool neg, ovf;
    unsigned long long v;
    if (!read_integer(text, neg, v, ovf)) throw std::invalid_argument("invalid stoull argument");
    if (ovf) throw std::out_of_range("stoull argument out of range");
    return neg ? 0ull - v : v;
}

float common_stof(const std::string& text) {
    // strtof sets errno on failure but does not clear it on success, so a leftover ERANGE from an
    // earlier call has to be removed first.
    errno = 0;
    char* end = nullptr;
    const float v = strtof(text.c_str(), &end);
    if (end == text.c_str()) throw std::invalid_argument("invalid stof argument");
    // ERANGE is also reported for results too small to represent. Requiring infinity as well lets
    // "1e-50" through as zero or a tiny number while "1e50" is refused. The literal text "inf"
    // raises no ERANGE and is accepted.
    if (errno == ERANGE && std::isinf(v)) throw std::out_of_range("stof argument out of range");
    return v;
}

// Follows common_stof in double precision: "1e50" is accepted here, while "1e400" is out of range.
double common_stod(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const double v = strtod(text.c_str(), &end);
    if (end == text.c_str()) throw std::invalid_argument("invalid stod argument");
    if (errno == ERANGE && std::isinf(v)) throw std::out_of_range("stod argument out of range");
    return v;
}

// ---- value parsers ----

std::vector<int32_t> common_parse_int_list(const std::string& text, char separator) {
    // An empty item in the middle is an error, since common_stoi finds no digits in it: "1,,2"
    // throws. A trailing separator yields no extra item, so "1,2," gives two numbers, and empty
    // text gives an empty list.
    std::vector<int32_t> out;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, separator)) {
        try {
            out.push_back(common_stoi(item));
        } catch (const std::exception&) {
            // Every conversion failure becomes invalid_argument and quotes the item, so the
            // message points at the bad entry and not at the whole list.
            throw std::invalid_argument("invalid value: \"" + item + "\"");
        }
    }
    return out;
}

// Splits at commas outside quotes, with the quoting used in CSV text: a,"b,c",d gives a, then b,c,
// then d. An unclosed quote takes the rest of the text into its piece, commas included.
std::vector<std::string> string_split_quoted_list(const std::string& text) {
    std::vector<std::string> out;
    std::string piece;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        if (c == '"') {
            if (quoted) {
                // Two quotes in a row inside a quoted part stand for one literal quote. The extra
                // step of i skips the second one, which would otherwise close the quoted part.
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    piece += '"';
                    i++;
                } else {
                    quoted = false;
                }
            } else if (piece.empty()) {
                quoted = true;
            } else {
                // A quote in the middle of an unquoted piece is an ordinary character, so 5"x
                // stays as typed.
                piece += c;
            }
        } else if (c == ',' && !quoted) {
            out.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    // The last piece has no comma after it and is added here. The result therefore has at least
    // one entry: empty text gives one empty piece, and "a," gives "a" and an empty one.
    out.push_back(piece);
    return out;
}

// This test and the next are not complements: "yes" or "TRUE" matches neither, as the comparison
// is exact. apply_env refuses such text for an on/off option and ignores it for an option that
// takes no value.
bool common_value_is_true(const std::string& t) { return t == "on" || t == "enabled" || t == "true" || t == "1"; }
bool common_value_is_false(const std::string& t) { return t == "off" || t == "disabled" || t == "false" || t == "0"; }

// Names are compared exactly with those of common_kv_cache_types, the same table that
// common_cache_type_list_text prints, so the listed choices and the accepted ones agree.
ovra_type common_cache_type_from_name(const std::string& name) {
    for (ovra_type t : common_kv_cache_types()) {
        if (name == ovra_type_name(t)) return t;
    }
    throw std::runtime_error("Unsupported cache type: " + name);
}

std::string common_cache_type_list_text() {
    std::string out;
    for (ovra_type t : common_kv_cache_types()) {
        if (!out.empty()) out += ", ";
        out += ovra_type_name(t);
    }
    return out;
}

std::string common_builtin_template_list_text() {
    // The first call passes no buffer and is used for the count; the second fills an array of that
    // size.
    const int32_t n = murel_chat_builtin_templates(nullptr, 0);
    if (n <= 0) return {};
    std::vector<const char*> names(n);
    const int32_t got = murel_chat_builtin_templates(names.data(), names.size());
    std::string out;
    // Both counts bound the loop: n limits it to the array's size and got to the entries reported
    // by the second call.
    for (int32_t i = 0; i < got && i < n; i++) {
        if (!out.empty()) out += ", ";
        out += names[i];
    }
    return out;
}

// Builds a device list that ends in a null entry: two names give two devices plus null. The word
// none on its own gives just the null, which postprocess reads as having no device for the
// projector. Combined with other names, none is looked up like a device name.
std::vector<ovra_backend_dev_t> common_parse_device_names(const std::string& text) {
    const std::vector<std::string> pieces = string_split_by_char(text, ',');
    std::vector<ovra_backend_dev_t> out;
    if (pieces.size() == 1 && pieces[0] == "none") {
        out.push_back(nullptr);
        return out;
    }
    // Loading comes before the look-up, because a device can be found by name only after its
    // backend is registered.
    ovra_backend_load_all();
    for (const std::string& piece : pieces) {
        ovra_backend_dev_t dev = ovra_backend_dev_by_name(piece.c_str());
        if (!dev || ovra_backend_dev_type(dev) == OVRA_BACKEND_DEVICE_TYPE_CPU) {
            throw std::invalid_argument(string_format("invalid device: %s", piece.c_str()));
        }
        out.push_back(dev);
    }
    out.push_back(nullptr);
    return out;
}

namespace {

// Pattern texts live here for the life of the process: override entries keep bare pointers.
std::deque<std::string>& pattern_store(int which) {
    // A deque keeps its elements in place when it grows at the end, so pointers from c_str stay
    // valid. A vector would move its strings, and short ones often hold their characters inside
    // the object. Store 0 takes patterns from the user's text and store 1 the generated layer
    // patterns.
    static std::deque<std::string> stores[2];
    return stores[which];
}
std::mutex& pattern_store_mutex() {
    static std::mutex m;
    return m;
}
const char* store_pattern(int which, std::string text) {
    // The lock covers both the append and the reading of the last element. Released in between,
    // another thread's append could make back return a different string.
    std::lock_guard<std::mutex> lock(pattern_store_mutex());
    pattern_store(which).push_back(std::move(text));
    return pattern_store(which).back().c_str();
}

}  // namespace

// Reads entries of the form pattern=buffer type, separated by commas. The first equals sign ends
// the pattern, so a pattern can hold neither a comma nor an equals sign. Entries ahead of a bad
// one are already in the list when this throws; common_params_parse undoes that by restoring the
// saved parameters when it returns a refusal.
void common_parse_tensor_overrides(const std::string& text, std::vector<murel_buft_override_rule>& overrides) {
    ovra_backend_load_all();
    std::map<std::string, ovra_backend_buffer_type_t> bufts;
    for (size_t i = 0; i < ovra_backend_dev_count(); i++) {
        ovra_backend_buffer_type_t buft = ovra_backend_dev_buffer_type(ovra_backend_dev_get(i));
        // Devices that share a buffer type name collapse into one map entry, and a device without
        // a buffer type is left out.
        if (buft) bufts[ovra_backend_buft_name(buft)] = buft;
    }
    for (const std::string& piece : string_split_by_char(text, ',')) {
        const size_t eq = piece.find('=');
        if (piece.empty() || eq == std::string::npos) throw std::invalid_argument("invalid value");
        const std::string name = piece.substr(eq + 1);
        auto it = bufts.find(name);
        if (it == bufts.end()) {
            printf("Available buffer types:\n");
            for (const auto& kv : bufts) printf("  %s\n", kv.first.c_str());
            throw std::invalid_argument("unknown buffer type");
        }
        overrides.push_back({store_pattern(0, piece.substr(0, eq)), it->second});
    }
}

// Adds one entry for each layer from 0 to count-1, so a count of 2 covers blk\.0 and blk\.1, each
// followed by the suffix, and zero or less adds nothing. The suffix directly follows the number,
// so it also decides whether the pattern for layer 1 can match layer 10.
void common_add_layer_cpu_overrides(int count, const char* suffix, std::vector<murel_buft_override_rule>& overrides) {
    for (int i = 0; i < count; i++) {
        overrides.push_back({store_pattern(1, string_format("blk\\.%d%s", i, suffix)), ovra_backend_cpu_buffer_type()});
    }
}

std::string common_read_file_text(const std::string& path) {
    std::string text;
    if (!fs_read_file(fs_path_from_utf8(path), text, false)) {
        throw std::runtime_error(string_format("error: failed to open file '%s'\n", path.c_str()));
    }
    return text;
}

// Hands the token out only for a URL whose scheme, host and port all equal those of the model
// endpoint, and only when it starts with the hub prefix. The same host on another port gets an
// empty token. A URL that cannot be parsed ends in the same empty result, without an error.
std::string common_hub_token_for_url(const std::string& token, const std::string& url) {
    try {
        const common_url hub = common_parse_url(common_get_model_endpoint());
        const common_url dst = common_parse_url(url);
        const size_t n = strlen(COMMON_HUB_TOKEN_PREFIX);
        if (hub.scheme == dst.scheme && hub.host == dst.host && hub.port == dst.port && token.size() >= n &&
            token.compare(0, n, COMMON_HUB_TOKEN_PREFIX) == 0) {
            return token;
        }
    } catch (const std::exception&) {
    }
    return {};
}

// ---- usage, help entries, completion, devices ----

std::string common_arg_format_help(const common_option& opt) {
    const std::vector<std::string> all = opt.get_names();
    std::string out;
    for (size_t i = 0; i < all.size(); i++) {
        if (i == 0) {
            out += all[0];
            if (all.size() > 1) {
                // The first name is padded to seven columns so the long names line up: "-m, " is
                // four characters and gets three blanks more, so --model starts in the eighth
                // column.
                out += ", ";
                while (out.size() < 7) out += ' ';
            }
        } else {
            out += all[i];
            if (i + 1 < all.size()) out += ", ";
        }
    }
    if (opt.value_hint) out += std::string(" ") + opt.value_hint;
    if (opt.value_hint_2) out += std::string(" ") + opt.value_hint_2;
    // Help text starts at column 40. A head of up to 37 characters is filled up to that column,
    // which leaves at least three blanks; a head of 38 or more stands alone and the help begins on
    // the next line.
    if (out.size() <= 37) out.append(40 - out.size(), ' ');
    else out += "\n" + std::string(40, ' ');
    const std::vector<std::string> lines = string_wrap_lines(opt.help, 70);
    for (size_t i = 0; i < lines.size(); i++) {
        if (i > 0) out += std::string(40, ' ');
        out += lines[i] + "\n";
    }
    return out;
}

void common_print_option_group(const std::vector<const common_option*>& options) {
    for (const common_option* o : options) printf("%s", common_arg_format_help(*o).c_str());
}

namespace {

// The options of the four usage sections in printing order: common, sampling,
// speculative, example-specific.
std::vector<std::pair<const char*, std::vector<const common_option*>>> usage_sections(const common_option_context& ctx) {
    // The position in this vector is both the printing order and the index used in the loop below,
    // so the two have to change together. The lists hold pointers into ctx.options, which must not
    // grow or shrink while they are in use.
    std::vector<std::pair<const char*, std::vector<const common_option*>>> s = {
        {"common params", {}}, {"sampling params", {}}, {"speculative params", {}}, {"example-specific params", {}}};
    for (const common_option& o : ctx.options) {
        // The tests run from special to general: a sampling option that also lists the current
        // example is printed once, under sampling.
        if (o.is_sampling) s[1].second.push_back(&o);
        else if (o.is_speculative) s[2].second.push_back(&o);
        else if (o.has_example(ctx.example)) s[3].second.push_back(&o);
        else s[0].second.push_back(&o);
    }
    return s;
}

}  // namespace

void common_params_print_usage(const common_option_context& ctx) {
    bool first = true;
    for (const auto& section : usage_sections(ctx)) {
        // Sections without options leave no heading, and the flag drops the blank lines before
        // whichever section is printed first.
        if (section.second.empty()) continue;
        printf("%s----- %s -----\n\n", first ? "" : "\n\n", section.first);
        first = false;
        common_print_option_group(section.second);
    }
}

// Writes a bash function to standard output, meant to be loaded by the shell. After an option that
// takes one of the known file kinds it completes file names, and elsewhere it completes option
// names.
void common_params_print_completion(const common_option_context& ctx) {
    printf("_murel_completions() {\n");
    printf("    local cur prev opts\n");
    printf("    COMPREPLY=()\n");
    printf("    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n");
    printf("    prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n\n");
    printf("    opts=\"");
    for (const auto& section : usage_sections(ctx)) {
        for (const common_option* o : section.second) {
            for (const char* n : o->names) printf("%s ", n);
        }
    }
    printf("\"\n\n");
    printf("    case \"$prev\" in\n");
    // Each row pairs a case pattern with a file extension. After --grammar-file, compgen offers
    // files ending in .obnf, because the leading ! inverts the exclusion filter, and the second
    // compgen adds directories so the user can descend into them.
    const char* files[][2] = {{"--model|-m", "okto"}, {"--grammar-file", "obnf"}, {"--chat-template-file", "jinja"}};
    for (const auto& f : files) {
        printf("        %s)\n", f[0]);
        printf("            COMPREPLY=( $(compgen -f -X '!*.%s' -- \"$cur\") $(compgen -d -- \"$cur\") )\n", f[1]);
        printf("            return 0\n");
        printf("            ;;\n");
    }
    printf("        *)\n");
    printf("            COMPREPLY=( $(compgen -W \"${opts}\" -- \"$cur\") )\n");
    printf("            return 0\n");
    printf("            ;;\n");
    printf("    esac\n");
    printf("}\n\n");
    // The installed programs that hand their settings to this option layer.
    static const char* programs[] = {"velotune-lm"};
    // The set sorts the names and removes repeats, so each program is registered once.
    std::set<std::string> names;
    for (const char* p : programs) names.insert(p);
    for (const std::string& n : names) printf("complete -F _murel_completions %s\n", n.c_str());
}

void common_print_devices() {
    ovra_backend_load_all();
    std::vector<ovra_backend_dev_t> devs;
    for (size_t i = 0; i < ovra_backend_dev_count(); i++) {
        ovra_backend_dev_t d = ovra_backend_dev_get(i);
        // CPU devices are left out, in line with common_parse_device_names, which refuses them.
        // Sizes are divided down to whole MiB: 8589934592 bytes print as 8192.
        if (ovra_backend_dev_type(d) != OVRA_BACKEND_DEVICE_TYPE_CPU) devs.push_back(d);
    }
    printf("Available devices:\n");
    if (devs.empty()) printf("  (none)\n");
    for (ovra_backend_dev_t d : devs) {
        size_t free = 0, total = 0;
        ovra_backend_dev_memory(d, &free, &total);
        printf("  %s: %s (%zu MiB, %zu MiB free)\n", ovra_backend_dev_name(d), ovra_backend_dev_description(d),
               total / 1048576, free / 1048576);
    }
}

// ---- model downloads ----

std::string common_url_cache_path(const std::string& url) {
    std::string u = url.substr(0, url.find('#'));
    u = u.substr(0, u.find('?'));
    const size_t slash = u.rfind('/');
    const std::string name = slash == std::string::npos ? u : u.substr(slash + 1);
    return fs_path_to_utf8(fs_get_cache_file(name));
}

void common_params_model_fill_path(common_params_model& model) {
    // A path given by the user is kept and becomes the download's destination; the cache path is
    // used only when none was set.
    if (!model.url.empty() && model.path.empty()) model.path = common_url_cache_path(model.url);
}

namespace {

bool has_type(const std::vector<int32_t>& types, std::initializer_list<int32_t> wanted) {
    for (int32_t t : types) {
        for (int32_t w : wanted) {
            if (t == w) return true;
        }
    }
    return false;
}

bool types_are_none(const std::vector<int32_t>& types) {
    // Requires exactly one entry. An empty list, or NONE next to another type, does not count as
    // leaving the drafter open.
    return types.size() == 1 && types[0] == COMMON_SPECULATIVE_TYPE_NONE;
}

// An empty local path means the plan has no such file, and assigning a fresh common_hf_file is how
// a companion is dropped from a plan further down.
bool filled(const common_hf_file& f) { return !f.local_path.empty(); }

// Describes the transfer of one hub file. A task marked served_from_cache is left out of the
// transfer run, but its on_done still runs, and that step places the file and sets the path.
common_download_task hub_task(const common_hf_file& f, const common_download_opts& opts) {
    common_download_task t;
    t.opts = opts;
    t.url = f.url;
    t.path = f.local_path;
    t.trust_existing = true;
    t.lock_path = get_lock_file_path(f.repo, f.oid);
    t.alt_path = f.final_path;
    // A cache that cannot take the file serves the copy its current snapshot holds.
    t.served_from_cache = !opts.offline && common_hf_serves_cached_instead(f);
    // Without links, a file of the same content another snapshot holds is
    // copied from there when it is placed.
    if (!opts.offline && !t.served_from_cache && !common_hf_sibling_copy(f).empty()) t.served_from_cache = true;
    // A disk without room for a newer version goes on with the cached one.
    if (!opts.offline) t.opts.cached_copy = common_hf_cached_copy(f);
    return t;
}

common_download_opts opts_for_url(const common_download_opts& opts, const std::string& url) {
    common_download_opts o = opts;
    // The token depends on the destination, so every direct URL gets its own copy of the options;
    // changing the shared ones would affect the tasks of other hosts.
    o.bearer_token = common_hub_token_for_url(opts.bearer_token, url);
    return o;
}

}  // namespace

common_params_downloads common_params_plan_model_downloads(const common_params& params, int32_t example) {
    common_params_downloads out;
    // A reference into the result, so the choices made here travel with the plan and
    // common_params_download_models works with the same options.
    common_download_opts& o = out.opts;
    const std::vector<int32_t>& types = params.speculative.types;
    o.bearer_token = params.hf_token;
    o.offline = params.offline;
    // The projector is looked for only when the example is one of these five, the user has not
    // turned it off, and neither a path nor a URL for it was given.
    o.download_mmproj = (example == 15 || example == 12 || example == 5 || example == 18 || example == 24) &&
                        !params.no_mmproj && params.mmproj.path.empty() && params.mmproj.url.empty();
    // Companion files of the target repository are requested only for the drafter types the user
    // chose. DFLASH, DFLASH2 and LILICORR share one companion kind.
    o.download_mtp = has_type(types, {COMMON_SPECULATIVE_TYPE_DRAFT_MTP});
    o.download_eagle3 = has_type(types, {COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3});
    o.download_dflash = has_type(types, {COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH, COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH2,
                                         COMMON_SPECULATIVE_TYPE_DRAFT_LILICORR});
    o.download_dspark = has_type(types, {COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK});
    if (!params.model.hf_repo.empty()) out.model = common_download_get_hf_plan(params.model, o);
    if (!params.speculative.draft.model.hf_repo.empty()) {
        // The draft plan works on a copy, so the pinned commit and the widened companion flags do
        // not leak into the options kept for the download step.
        common_download_opts d = o;
        // The target and the draft of one repository are of one commit,
        // also when its branch moves between their listings.
        if (!out.model.listed.empty() &&
            common_hf_repo_parse(params.speculative.draft.model.hf_repo).repo == out.model.listed.front().repo) {
            d.commit = out.model.listed.front().commit;
        }
        // A draft repository with the drafter left open may supply any companion.
        if (types_are_none(types)) d.download_mtp = d.download_eagle3 = d.download_dflash = d.download_dspark = true;
        out.draft = common_download_get_hf_plan(params.speculative.draft.model, d);
    }
    // The partials that no plan of the run resumes go only now: the branch may
    // have moved between the two plans' listings of one repository.
    std::map<std::string, std::vector<common_hf_file>> listed;
    for (const common_hf_plan* p : {&out.model, &out.draft}) {
        // Listings are merged by repository before the cleanup. When target and draft come from
        // one repository, there is a single call with both lists, and a partial needed by just one
        // of the plans is still seen as listed.
        for (const common_hf_file& f : p->listed) listed[f.repo].push_back(f);
    }
    for (const auto& repo : listed) common_hf_drop_stale_partials(repo.first, repo.second);
    return out;
}

// Works in phases: queue every task, transfer them together, run the callbacks that place files
// and set paths, settle repositories served from two commits, and move the refs last. An exception
// in an earlier phase leaves the refs where they were. The callbacks write to params by reference,
// so it has to stay alive for the whole call.
void common_params_download_models(common_params_downloads& plan, common_params& params,
                                   common_download_callback* callback) {
    const common_download_opts& opts = plan.opts;
    common_params_model& model = params.model;
    common_params_model& draft = params.speculative.draft.model;
    std::vector<common_download_task> tasks;
    std::function<bool()> go_on;
    // Without a callback go_on stays an empty function, which finalize_file receives as it is.
    // With one, cancelling is also noticed while files are being placed and not just during the
    // transfer.
    if (callback) go_on = [callback] { return !callback->is_cancelled(); };
    // The commits whose files this run placed, by repository: a ref moves only
    // once every file of the run is in place, and only to the commit they are of.
    auto placed = std::make_shared<std::map<std::string, std::set<std::string>>>();
    // Every hub file the run serves, with the commit it is of and the setting
    // that names it (none for a split model's later parts): the files of one
    // repository (a model's parts, its projector and companions, a draft of
    // the same repository) are served from one commit.
    struct served_file {
        common_hf_file file;
        std::string commit;
        std::string path;
        std::string* setting;
    };
    auto served = std::make_shared<std::vector<served_file>>();
    auto finalize = [go_on, placed, served](const common_hf_file& f, std::string* setting) {
        std::string commit;
        const std::string path = finalize_file(f, go_on, &commit);
        (*placed)[f.repo].insert(commit);
        // The path is stored beside the address of its setting, so the two-commit step below can
        // tell whether the setting still holds what was placed here.
        served->push_back({f, commit, path, setting});
        return path;
    };

    // Has to run before the tasks are built: the projector and draft tasks copy their destination
    // from these paths and have no fallback of their own.
    common_params_model_fill_path(model);
    common_params_model_fill_path(params.mmproj);
    common_params_model_fill_path(draft);

    // The registry pull has already stored the file; its local path is no URL
    // to fetch again.
    bool from_registry = false;
    if (!model.docker_repo.empty()) {
        // The pull's result is the cache file itself; taking its name apart
        // again as a URL would cut a Windows path at its last "/", not at its
        // last separator, and refuse it.
        model.url = common_docker_resolve_model(model.docker_repo);
        model.path = model.url;
        from_registry = true;
    }
    if (!model.url.empty() && !from_registry) {
        const common_download_opts o = opts_for_url(opts, model.url);
        const std::vector<std::string> names = common_download_split_names(model.url);
        const size_t first = tasks.size();
        if (names.size() == 1) {
            common_download_task t;
            t.opts = o;
            t.url = model.url;
            t.path = model.path.empty() ? common_url_cache_path(model.url) : model.path;
            tasks.push_back(t);
        } else {
            for (const std::string& name : names) {
                common_download_task t;
                t.opts = o;
                t.url = name;
                t.path = common_url_cache_path(name);
                // With a user path, its folder receives every part under the part's own file name.
                // A path of /models/m.okto and a part named m-1.okto give /models/m-1.okto, and a
                // path without a slash means the current folder.
                if (!model.path.empty()) {
                    const size_t a = model.path.rfind('/');
                    const std::string folder = a == std::string::npos ? "." : model.path.substr(0, a);
                    const size_t b = t.path.rfind('/');
                    t.path = folder + "/" + (b == std::string::npos ? t.path : t.path.substr(b + 1));
                }
                tasks.push_back(t);
            }
        }
        if (tasks.size() > first) {
            // The path is copied out because the callback runs later, when the vector may have
            // grown and moved its elements. For a split model the setting ends up naming the first
            // part.
            const std::string path = tasks[first].path;
            tasks[first].on_done = [&model, path] { model.path = path; };
        }
    }
    if (!params.mmproj.url.empty()) {
        // No callback is needed here or for the draft URL below, as both paths were filled in
        // before any task was built.
        common_download_task t;
        t.opts = opts_for_url(opts, params.mmproj.url);
        t.url = params.mmproj.url;
        t.path = params.mmproj.path;
        tasks.push_back(t);
    }
    const bool draft_from_url = !draft.url.empty();
    if (draft_from_url) {
        common_download_task t;
        t.opts = opts_for_url(opts, draft.url);
        t.url = draft.url;
        t.path = draft.path;
        tasks.push_back(t);
    }

    common_hf_plan& dp = plan.draft;
    std::vector<int32_t>& types = params.speculative.types;
    // Naming a particular draft file rules out the companions of that repository, so the named
    // file is the one used.
    if (!draft.hf_file.empty()) dp.mtp = dp.eagle3 = dp.dflash = dp.dspark = common_hf_file{};
    if (types_are_none(types)) {
        // The first companion found names the drafter; the rest are not fetched.
        const std::pair<common_hf_file*, int32_t> order[] = {{&dp.mtp, COMMON_SPECULATIVE_TYPE_DRAFT_MTP},
                                                             {&dp.dspark, COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK},
                                                             {&dp.dflash, COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH},
                                                             {&dp.eagle3, COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3}};
        bool found = false;
        // The order of the table is the priority. With both MTP and EAGLE3 present, types becomes
        // MTP and the EAGLE3 entry is cleared, so no task is queued for it.
        for (const auto& e : order) {
            if (found) {
                *e.first = common_hf_file{};
            } else if (filled(*e.first)) {
                types = {e.second};
                found = true;
            }
        }
    }
    // Comes after the companion search, so a companion takes priority over detection from the
    // draft file. If nothing is detected, the type stays NONE.
    if (types_are_none(types) && !draft.path.empty()) {
        std::vector<int32_t> detected = common_speculative_types_from_okto(draft.path);
        if (!detected.empty()) types = detected;
    }

    // Computed after the clearing above, so it reflects the companions that will really be used.
    const bool draft_has_companions = filled(dp.mtp) || filled(dp.eagle3) || filled(dp.dflash) || filled(dp.dspark);
    if (!draft_from_url) {
        for (const common_hf_file* f : {&dp.mtp, &dp.dflash, &dp.eagle3, &dp.dspark}) {
            if (!filled(*f)) continue;
            common_download_task t = hub_task(*f, opts);
            const common_hf_file file = *f;
            t.on_done = [&draft, file, finalize] {
                // The test runs when the callback does, not when the task is queued. Of several
                // companions, the first one placed supplies the path; later ones are placed too
                // but do not replace it, and neither do they replace a path the user gave.
                const bool set = draft.path.empty();
                const std::string p = finalize(file, set ? &draft.path : nullptr);
                if (set) draft.path = p;
            };
            tasks.push_back(t);
        }
    }
    // The tasks that place a model's first file: placed after every other
    // file, so that a run stopped between placements leaves no snapshot that
    // holds a model without the files that go with it.
    std::set<size_t> places_model;
    auto add_parts = [&](const common_hf_plan& p, common_params_model& target) {
        for (const common_hf_file& f : p.parts) {
            common_download_task t = hub_task(f, opts);
            const bool primary = f.path == p.primary.path;
            t.on_done = [&target, f, primary, finalize] {
                const std::string path = finalize(f, primary ? &target.path : nullptr);
                if (primary) target.path = path;
            };
            // The set stores task indexes, and the size before the append is the index the new
            // task will get. Moving this below push_back would mark the following task instead.
            if (primary) places_model.insert(tasks.size());
            tasks.push_back(t);
        }
    };
    // The draft's source is chosen in a fixed order: a direct URL, then companions from the draft
    // repository, then that repository's own model parts. Only when all three are absent are the
    // companions of the target repository used further down.
    bool draft_settled = draft_from_url || draft_has_companions;
    if (!dp.parts.empty() && !draft_settled) {
        add_parts(dp, draft);
        draft_settled = true;
    }

    const common_hf_plan& mp = plan.model;
    if (!mp.parts.empty()) add_parts(mp, model);
    if (filled(mp.mmproj)) {
        common_download_task t = hub_task(mp.mmproj, opts);
        const common_hf_file file = mp.mmproj;
        t.on_done = [&params, file, finalize] { params.mmproj.path = finalize(file, &params.mmproj.path); };
        tasks.push_back(t);
    }
    if (!draft_settled) {
        for (const common_hf_file* f : {&mp.mtp, &mp.dflash, &mp.eagle3, &mp.dspark}) {
            if (!filled(*f)) continue;
            common_download_task t = hub_task(*f, opts);
            const common_hf_file file = *f;
            t.on_done = [&draft, file, finalize] {
                const bool set = draft.source_is_empty();
                const std::string p = finalize(file, set ? &draft.path : nullptr);
                if (set) draft.path = p;
            };
            tasks.push_back(t);
        }
    }
    if (filled(mp.preset)) {
        common_download_task t = hub_task(mp.preset, opts);
        const common_hf_file file = mp.preset;
        t.on_done = [&params, file, finalize] {
            // The repository name is saved before the fields are cleared, because it is the link
            // from the preset back to its origin. After this callback the run is described by the
            // preset and no longer by a single model.
            params.models_preset_repo = params.model.hf_repo;
            params.models_preset = finalize(file, &params.models_preset);
            params.model.path.clear();
            params.model.hf_repo.clear();
            params.model.docker_repo.clear();
        };
        tasks.push_back(t);
    }

    if (!opts.offline) {
        std::vector<common_download_task> run;
        std::set<std::string> seen;
        for (const common_download_task& t : tasks) {
            // A destination is transferred once even if two tasks name it, while the callbacks of
            // both still run. Tasks served from the cache are skipped before their path is
            // recorded, so they do not block another task for the same path.
            if (t.served_from_cache || !seen.insert(t.path).second) continue;
            common_log_msg(5, OVRA_LOG_LEVEL_DEBUG, "download task: %s -> %s\n", common_url_mask_text(t.url).c_str(),
                           t.path.c_str());
            run.push_back(t);
        }
        common_download_tasks_run(run);
    } else {
        // Offline, a file is only what the cache holds: a direct-URL file that
        // is not there, or a snapshot's link whose blob is gone, ends the parse.
        for (const common_download_task& t : tasks) {
            if (t.path.empty() || fs_exists(fs_path_from_utf8(t.path))) continue;
            // hub_task sets this flag and the direct-URL tasks above do not, so it tells which of
            // the two messages fits.
            if (t.trust_existing) {
                throw std::invalid_argument("error: the cached snapshot names " + t.path +
                                            ", but its content is not in the cache (offline mode)\n");
            }
            throw std::invalid_argument("error: " + common_url_mask_text(t.url) +
                                        " is not in the cache (offline mode): " + t.path + "\n");
        }
    }
    // Walks the full task list, not the reduced list that was transferred, so files already in the
    // cache get their paths set as well.
    for (size_t i = 0; i < tasks.size(); i++) {
        if (tasks[i].on_done && !places_model.count(i)) tasks[i].on_done();
    }
    for (size_t i : places_model) {
        if (tasks[i].on_done) tasks[i].on_done();
    }
    // Files of one repository served from two commits (some newer file had no
    // room, another had): all are served from the cached snapshot, when it
    // holds every one of them.
    for (const auto& repo : *placed) {
        if (repo.second.size() < 2) continue;
        std::vector<std::pair<const served_file*, std::string>> stand_ins;
        const served_file* first = nullptr;
        const served_file* other = nullptr;
        for (const served_file& f : *served) {
            if (f.file.repo != repo.first) continue;
            if (!first) first = &f;
            // Two commits in the placed set mean that two served records differ, as both are
            // filled by the same finalize call. That is why other is set by the time the error
            // text below uses it.
            if (!other && f.commit != first->commit) other = &f;
        }
        for (const served_file& f : *served) {
            if (f.file.repo != repo.first) continue;
            // All replacements are collected before a setting is changed. If one cached copy is
            // absent, the error leaves the settings pointing at the placed files and not at a
            // mixture.
            const std::string cached = common_hf_cached_copy(f.file);
            if (cached.empty()) {
                throw std::runtime_error(first->file.path + " and " + other->file.path + " of " + repo.first +
                                         " are of two commits, and the cached snapshot lacks " + f.file.path);
            }
            stand_ins.emplace_back(&f, cached);
        }
        for (const auto& s : stand_ins) {
            // A setting is switched only if it still holds the path placed earlier; one that a
            // later callback cleared or overwrote is left alone. Later parts of a split model have
            // no setting and are skipped.
            if (s.first->setting && *s.first->setting == s.first->path) *s.first->setting = s.second;
        }
        // The folder in the message is the first cached path without the file's path in the
        // repository and the slash before it: /c/snap/a/m.okto with a/m.okto is 16-8-1, so 7
        // characters, /c/snap.
        common_log_msg(2, OVRA_LOG_LEVEL_WARN,
                       "the files of %s of this run are of two commits: serving every one from the cached snapshot %s\n",
                       repo.first.c_str(),
                       stand_ins.front().second.substr(0, stand_ins.front().second.size() -
                                                              stand_ins.front().first->file.path.size() - 1)
                           .c_str());
    }
    for (const auto& repo : *placed) {
        // A repository whose files came from two commits keeps its old ref, since neither commit
        // describes the whole set.
        if (repo.second.size() == 1) common_hf_write_pending_ref(repo.first, *repo.second.begin());
    }
}

// ---- parsing ----

namespace {

// A post-parse check's refusal, with where each of the options it names got
// its value (those the parse set; defaults have no origin).
[[noreturn]] void refuse_values(const common_option_context& ctx, const std::string& what, bool fatal,
                                std::initializer_list<const char*> options) {
    // Options missing from the map kept their default and are passed over. The names must be
    // spelled like the keys made by common_option_long_name, or the origin is silently left out.
    std::vector<common_params_value_origin> origins;
    for (const char* o : options) {
        auto it = ctx.origins.find(o);
        if (it != ctx.origins.end()) origins.push_back(it->second);
    }
    throw common_params_check_error(what, fatal, std::move(origins));
}

void postprocess(common_option_context& ctx) {
    common_params& p = ctx.params;
    // The main group goes first because the batch and draft groups are settled against it, and the
    // draft's batch group in turn needs the finished batch group.
    postprocess_cpu_params(p.cpuparams, nullptr);
    postprocess_cpu_params(p.cpuparams_batch, &p.cpuparams);
    postprocess_cpu_params(p.speculative.draft.cpuparams, &p.cpuparams);
    postprocess_cpu_params(p.speculative.draft.cpuparams_batch, &p.cpuparams_batch);

    // The projector follows the first entry of the device list unless it has a device of its own.
    // A list made from none starts with null, which turns GPU use off for the projector too.
    if (p.mmproj_use_gpu && !p.mmproj_device && !p.devices.empty()) {
        p.mmproj_device = p.devices[0];
        p.mmproj_use_gpu = p.devices[0] != nullptr;
    }
    // These two combination checks stand ahead of the downloads, so a refused command line costs
    // no transfer.
    if (p.prompt_cache_all && (p.interactive || p.interactive_first)) {
        refuse_values(ctx, "error: --prompt-cache-all not supported in interactive mode yet\n", false,
                      {"--prompt-cache-all", "--interactive", "--interactive-first"});
    }
    if (p.sampling.ignore_eos && !p.sampling.grammar.grammar.empty()) {
        refuse_values(ctx, "error: --ignore-eos is not supported with --grammar or --json-schema\n", false,
                      {"--ignore-eos", "--grammar", "--grammar-file", "--json-schema", "--json-schema-file"});
    }
    const int32_t e = ctx.example;
    // For these three example values neither the downloads nor the demand for a model applies.
    if (e != 12 && e != 23 && e != 24) {
        common_params_downloads plan = common_params_plan_model_downloads(p, e);
        common_params_download_models(plan, p);
        if (!p.usage && !p.completion && p.server_base.empty() && p.model.path.empty()) {
            // A look-up that found nothing says why: -hf was given.
            if (!p.model.hf_repo.empty() && !plan.model.error.empty()) {
                throw std::invalid_argument("error: -hf " + p.model.hf_repo + ": " + plan.model.error + "\n");
            }
            throw std::invalid_argument("error: --model or -hf is required\n");
        }
    }
    if (p.escape) {
        string_process_escapes(p.prompt);
        string_process_escapes(p.input_prefix);
        string_process_escapes(p.input_suffix);
        for (auto& s : p.antiprompt) string_process_escapes(s);
        for (auto& s : p.sampling.dry_sequence_breakers) string_process_escapes(s);
    }
    // End markers of an earlier parse of the same record are dropped first, so
    // entries added since then are not left behind a marker.
    auto drop_markers = [](std::vector<murel_buft_override_rule>& v) {
        // A null pattern is the end marker, so removing such entries turns the list back into
        // plain rules to which more can be appended.
        v.erase(std::remove_if(v.begin(), v.end(), [](const murel_buft_override_rule& r) { return !r.pattern; }), v.end());
    };
    drop_markers(p.tensor_buft_overrides);
    drop_markers(p.speculative.draft.tensor_buft_overrides);
    // Metadata overrides are ended by an entry with an empty key, so the same cleanup tests the
    // key here.
    p.kv_overrides.erase(std::remove_if(p.kv_overrides.begin(), p.kv_overrides.end(),
                                        [](const murel_metadata_override& o) { return o.key[0] == '\0'; }),
                         p.kv_overrides.end());
    if (!p.kv_overrides.empty()) {
        murel_metadata_override end = {};
        // The marker is zeroed, which makes its key empty. An empty list stays empty and gets no
        // marker.
        p.kv_overrides.push_back(end);
    }
    // The model parameters read the list up to its end marker, so keep one
    // even when the options supplied the whole capacity.
    const size_t cap = murel_max_tensor_buft_overrides();
    // One slot is reserved for the end marker: with a capacity of 4, three rules pass and a fourth
    // is refused.
    if (p.tensor_buft_overrides.size() >= cap) {
        refuse_values(ctx, string_format("error: at most %zu tensor buffer type overrides are supported\n", cap - 1),
                      false,
                      {"--override-tensor", "--cpu-moe", "--n-cpu-moe", "--n-cpu-ffn"});
    }
    // Fills the rest of the capacity with null entries, so at least one marker follows the last
    // rule. The draft list below is not padded and gets a single marker when it has rules.
    p.tensor_buft_overrides.resize(cap, murel_buft_override_rule{nullptr, nullptr});
    if (!p.speculative.draft.tensor_buft_overrides.empty()) {
        p.speculative.draft.tensor_buft_overrides.push_back({nullptr, nullptr});
    }
    // The default is narrowed only when the user has not set the origins; an explicit choice is
    // kept, whatever it is.
    if ((!p.tools.empty() || !p.mcp_servers_config.empty() || !p.mcp_servers_json.empty() || p.webui_mcp_proxy) &&
        !p.cors_origins_set) {
        common_log_msg(2, OVRA_LOG_LEVEL_WARN,
                       "server tools, MCP servers or MCP proxy are enabled, using localhost as default CORS origin "
                       "(change via --cors-origins)\n");
        p.cors_origins = "localhost";
    }
    if (!p.chat_template.empty() && !common_chat_verify_template(p.chat_template, p.use_jinja)) {
        // This refusal is marked fatal, unlike the ones above: common_params_parse ends the
        // process with status 1 for it unless the caller passed a refusal record to fill.
        refuse_values(ctx,
                      string_format("error: the supplied chat template is not supported: %s%s\n",
                                    p.chat_template.c_str(),
                                    p.use_jinja ? ""
                                                : "\nnote: murelkit was started without --jinja, we only support "
                                                  "commonly used templates"),
                      true,
                      {"--chat-template", "--chat-template-file", "--jinja"});
    }
    // Supplies a default only when the key is absent, so a value set by the user stays in place.
    if (!p.default_template_kwargs.count("preserve_reasoning")) p.default_template_kwargs["preserve_reasoning"] = "true";
}

// Applies variables in the order of the option table. The argument pass runs afterwards, so a
// command line value replaces what is set here.
void apply_env(common_option_context& ctx) {
    for (const common_option& o : ctx.options) {
        std::string v;
        if (!o.get_value_from_env(v)) continue;
        try {
            if (o.handler_void) {
                // A false value leaves the setting untouched instead of reversing it, because this
                // handler form has no off direction.
                if (common_value_is_true(v)) o.handler_void(ctx.params);
            } else if (o.handler_int) {
                o.handler_int(ctx.params, common_stoi(v));
            } else if (o.handler_bool) {
                if (common_value_is_true(v)) o.handler_bool(ctx.params, true);
                else if (common_value_is_false(v)) o.handler_bool(ctx.params, false);
                else throw std::invalid_argument("invalid boolean value");
            } else if (o.handler_string) {
                o.handler_string(ctx.params, v);
            }
            common_params_value_origin& origin = ctx.origins[common_option_long_name(o)];
            // The entry may still describe a value from a config file. Resetting it first keeps
            // fields of the old source from mixing with the variable's.
            origin = common_params_value_origin();
            origin.variable = o.env;
            origin.option = common_option_long_name(o);
            origin.value = common_option_value_for_log(o, v);
        } catch (const std::bad_alloc&) {
            throw;  // a shortage is not a bad value
        } catch (const std::exception& e) {
            common_params_value_origin origin;
            origin.variable = o.env;
            origin.option = common_option_long_name(o);
            origin.value = common_option_value_for_log(o, v);
            // The failing origin is built separately and travels in the exception, so the map
            // keeps only values that were accepted.
            origin.reason = e.what();
            throw common_params_value_error(
                string_format("error while handling environment variable \"%s\": %s\n\n", o.env, e.what()), false,
                std::move(origin));
        }
    }
}

void apply_argv(int argc, char** argv, common_option_context& ctx) {
    std::map<std::string, std::pair<const common_option*, bool>> by_name;
    for (const common_option& o : ctx.options) {
        // The flag records which spelling was used and becomes the argument of an on/off handler.
        // If two options share a name, the one later in the table takes it. The map points into
        // ctx.options, so handlers must not change that table.
        for (const char* n : o.names) by_name[n] = {&o, true};
        for (const char* n : o.negated_names) by_name[n] = {&o, false};
    }
    std::set<std::string> seen;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg.compare(0, 2, "--") == 0) {
            for (char& c : arg) {
                // Lets --ctx_size match --ctx-size. Only the name is changed: values are separate
                // words read further down, and names with a single dash keep their underscores.
                if (c == '_') c = '-';
            }
        }
        auto it = by_name.find(arg);
        if (it == by_name.end()) throw std::invalid_argument("error: invalid argument: " + arg);
        if (seen.count(arg) && arg != "--spec-type") {
            common_log_msg(2, OVRA_LOG_LEVEL_WARN,
                           "DEPRECATED: argument '%s' specified multiple times, use comma-separated values instead "
                           "(only last value will be used)\n",
                           arg.c_str());
        }
        seen.insert(arg);
        const common_option opt = *it->second.first;
        // When just the command line is read, the variables were never applied, so there is
        // nothing to overwrite and no warning.
        if (!ctx.command_line_only && opt.has_value_from_env()) {
            ovra_plat_log_printf("warn: %s environment variable is set, but will be overwritten by command line "
                                 "argument %s\n",
                                 opt.env, arg.c_str());
        }
        try {
            std::string value;
            if (opt.handler_void) {
                opt.handler_void(ctx.params);
            } else if (opt.handler_bool) {
                opt.handler_bool(ctx.params, it->second.second);
            } else {
                // The check comes before the index moves, so an option at the end of the line
                // fails here instead of reading past argv.
                if (i + 1 >= argc) throw std::invalid_argument("expected value for argument");
                // The next word is taken as the value even if it starts with a dash, which is what
                // lets negative numbers through.
                value = argv[++i];
                if (opt.handler_int) {
                    opt.handler_int(ctx.params, common_stoi(value));
                } else if (opt.handler_string) {
                    opt.handler_string(ctx.params, value);
                } else if (opt.handler_two_strings) {
                    if (i + 1 >= argc) throw std::invalid_argument("expected value for argument");
                    const std::string second = argv[++i];
                    opt.handler_two_strings(ctx.params, value, second);
                }
            }
            // The command line's value replaces one a file or a variable gave.
            common_params_value_origin& origin = ctx.origins[common_option_long_name(opt)];
            origin = common_params_value_origin();
            origin.option = common_option_long_name(opt);
            origin.value = common_option_value_for_log(opt, value);
        } catch (const std::bad_alloc&) {
            throw;  // a shortage is not a bad argument
        } catch (const std::exception& e) {
            // Every failure of a handler or conversion is rewrapped as invalid_argument with the
            // option's own usage. common_params_parse therefore reports it and returns false
            // instead of reaching the branch that ends the process.
            throw std::invalid_argument(string_format(
                "error while handling argument \"%s\": %s\n\nusage:\n%s\n\nto show complete usage, run with -h",
                arg.c_str(), e.what(), common_arg_format_help(opt).c_str()));
        }
    }
}

}  // namespace

bool common_params_parse_ex(int argc, char** argv, common_option_context& ctx) {
    // Set first so that messages from loading files and variables already follow the requested
    // level. Failure is reported by exceptions; the return value is true whenever the function
    // returns.
    common_log_set_verbosity(ctx.params.verbosity);
    ctx.origins.clear();
    if (!ctx.command_line_only) {
        common_params_load_config_files(ctx.params, ctx.example, &ctx.origins);
        apply_env(ctx);
    }
    apply_argv(argc, argv, ctx);
    postprocess(ctx);
    return true;
}

bool common_params_parse(int argc, char** argv, common_params& params, int32_t example,
                         void (*print_usage)(int, char**), common_params_refusal* refusal,
                         common_parse_mode mode) {
    common_option_context ctx = common_params_parser_init(params, example, print_usage);
    ctx.command_line_only = mode == common_parse_mode::command_line_only;
    // Taken after the parser was initialised and before the first value is applied, so a rollback
    // removes everything the parse wrote, including half-applied lists.
    const common_params saved = params;
    try {
        if (!common_params_parse_ex(argc, argv, ctx)) {
            params = saved;
            return false;
        }
        // Tested after the full parse, so a bad argument elsewhere on the line is reported instead
        // of the usage text. The log is flushed before standard output, and the process ends with
        // success.
        if (params.usage) {
            common_params_print_usage(ctx);
            if (print_usage) print_usage(argc, argv);
            common_log_flush(common_log_instance());
            fflush(stdout);
            exit(0);
        }
        if (params.completion) {
            common_params_print_completion(ctx);
            fflush(stdout);
            exit(0);
        }
        // Runs once all sources are applied, because the schedule depends on the final learning
        // rate settings.
        common_lr_schedule_init(params.lr);
        return true;
    } catch (const common_params_value_error& e) {
        // The lines that explain the failure come before its verdict.
        common_log_flush(common_log_instance());
        params = saved;
        // A caller that passes a refusal record gets the text and the origin and decides what to
        // show. Nothing is printed and the process is not ended, even for a fatal error.
        if (refusal) {
            refusal->text = e.what();
            refusal->origin = e.origin();
            refusal->checked.clear();
            return false;
        }
        ovra_plat_log_printf("%s\n", e.what());
        if (e.fatal()) exit(1);
        return false;
    } catch (const common_params_check_error& e) {
        params = saved;
        if (refusal) {
            refusal->text = e.what();
            refusal->origin = common_params_value_origin();
            // A failed combination has no single source, so origin is left blank and the list of
            // origins is filled instead; a bad single value does the reverse.
            refusal->checked = e.origins();
            return false;
        }
        common_log_flush(common_log_instance());
        ovra_plat_log_printf("%s\n", e.what());
        if (e.fatal()) exit(1);
        return false;
    } catch (const std::invalid_argument& e) {
        params = saved;
        if (refusal) {
            refusal->text = e.what();
            refusal->origin = common_params_value_origin();
            refusal->checked.clear();
            return false;
        }
        common_log_flush(common_log_instance());
        ovra_plat_log_printf("%s\n", e.what());
        return false;
    } catch (const std::bad_alloc&) {
        // The caller names the shortage in its own words; ending here would not.
        throw;
    } catch (const std::exception& e) {
        // An unexpected kind of error ends the process with status 1 when no refusal record was
        // given, so the parameters are restored only on the path that returns to the caller.
        if (refusal) {
            params = saved;
            refusal->text = e.what();
            refusal->origin = common_params_value_origin();
            refusal->checked.clear();
            return false;
        }
        common_log_flush(common_log_instance());
        ovra_plat_log_printf("%s\n", e.what());
        exit(1);
    }
}
