#include "settings.h"

#include "arg.h"
#include "common-fs.h"
#include "common-init.h"
#include "preset.h"

#include "ovra-platform.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The rows of the option table the worker takes from a variable or an option
// file, by long name; any other row set there is refused. The README's
// drafter paragraphs list these rows.
const char* const LM_DRAFTER_READ_ROWS[] = {
    // Overridden by the command line the worker builds and the thread count it sets.
    "--model", "--spec-draft-model", "--ctx-size", "--batch-size", "--gpu-layers", "--spec-draft-ngl",
    "--spec-draft-n-max", "--spec-draft-backend-sampling", "--threads", "--threads-batch",
    "--spec-draft-threads", "--spec-draft-threads-batch",
    // The contexts and their caches.
    "--ubatch-size", "--flash-attn", "--swa-full", "--kv-unified", "--kv-offload", "--cache-type-k",
    "--cache-type-v",
    // RoPE.
    "--rope-scaling", "--rope-scale", "--rope-freq-base", "--rope-freq-scale", "--yarn-orig-ctx",
    "--yarn-ext-factor", "--yarn-attn-factor", "--yarn-beta-slow", "--yarn-beta-fast",
    // The draft context's own, and the confidence below which a draft ends.
    "--spec-draft-n-ubatch", "--spec-draft-type-k", "--spec-draft-type-v", "--spec-draft-p-min",
    // The model hub's token, which whoever fetches the models may keep in its
    // environment: the rows that would download are refused, so it does nothing.
    "--hf-token",
};

// Rows that would name another source for the target or the drafter, or
// another drafter type: refused with their reason, unless empty (which names
// no source) or the worker's own value.
struct source_row {
    const char* option;
    const char* reason;
    bool appends;           // each value adds to a list, so every one is read, not the last
    const char* own_value;  // the value the worker sets itself; null: none
};
const source_row LM_SOURCE_ROWS[] = {
    {"--model-url", "the worker's target comes from --model alone", false, nullptr},
    {"--docker-repo", "the worker's target comes from --model alone", false, nullptr},
    {"--hf-repo", "the worker's target comes from --model alone", false, nullptr},
    {"--hf-file", "the worker's target comes from --model alone", false, nullptr},
    {"--ple", "the worker's target comes from --model alone", true, nullptr},  // --shard
    {"--spec-draft-hf", "the worker's drafter comes from --drafter alone", false, nullptr},
    // Its generation re-samples each proposal from the block drafter's own logits.
    {"--spec-type", "the worker's drafter is of its own type, draft-dspark", false, "draft-dspark"},
};

const char* const LM_NOT_READ = "the worker takes no such setting from its surroundings";
// An option file is a few lines of text; more is no option file.
constexpr size_t LM_OPTION_FILE_MAX = size_t(1) << 20;
const char* const LM_OPTION_FILE_MAX_TEXT = "1 MiB";

bool reads_row(const std::string& option) {
    return std::any_of(std::begin(LM_DRAFTER_READ_ROWS), std::end(LM_DRAFTER_READ_ROWS),
                       [&](const char* r) { return option == r; });
}

const source_row* source_row_of(const std::string& option) {
    for (const source_row& r : LM_SOURCE_ROWS) {
        if (option == r.option) return &r;
    }
    return nullptr;
}

// What the worker uses in place of a row it overrides; empty for a row it does not.
std::string overridden_by(const std::string& option, const lm_drafter_command& c) {
    static const struct {
        const char* option;
        const char* by;
    } named[] = {
        {"--model", "command line argument --model"},
        {"--spec-draft-model", "command line argument --drafter"},
        {"--ctx-size", "command line argument --context"},
        {"--gpu-layers", "command line argument --gpu-layers"},
        {"--spec-draft-ngl", "command line argument --gpu-layers"},
        {"--batch-size", "the worker's own value 512"},
        {"--spec-draft-backend-sampling", "the worker's own setting"},
    };
    for (const auto& n : named) {
        if (option == n.option) return n.by;
    }
    if (option == "--spec-draft-n-max") return "the worker's own value " + std::to_string(LM_DRAFT_N_MAX);
    static const char* const thread_rows[] = {"--threads", "--threads-batch", "--spec-draft-threads",
                                              "--spec-draft-threads-batch"};
    for (const char* t : thread_rows) {
        if (option == t && c.n_threads > 0) return "the worker's own thread count " + std::to_string(c.n_threads);
    }
    return {};
}

// One word means one thing in a variable and in a key: empty (the flag
// alone) or a true word is on, a false word is off, anything else is none.
enum class truth { on, off, bad };
truth truth_of(const std::string& v) {
    if (v.empty() || common_value_is_true(v)) return truth::on;
    if (common_value_is_false(v) || v == "no") return truth::off;
    return truth::bad;
}

// A setting as it stands in the surroundings.
struct setting {
    const common_option* row = nullptr;  // null: a name of no row of the worker's table
    bool negated = false;                // named by a negated name, which inverts its value
    std::string variable;                // set for a variable
    std::string file;                    // set for an option file's key
    int line = 0;
    std::string key;
    std::string value;
};

std::string shown_value(const setting& s) {
    return s.row ? common_option_value_for_log(*s.row, s.value) : s.value;
}

std::string where(const setting& s) {
    if (!s.variable.empty()) return "the environment variable " + s.variable + "=\"" + shown_value(s) + "\"";
    return s.file + " line " + std::to_string(s.line) + ": " + s.key + " = \"" + shown_value(s) + "\"";
}

std::string refusal(const setting& s, const std::string& reason) {
    std::string text = where(s);
    if (s.row) text += " (" + common_option_long_name(*s.row) + ", read for the drafter)";
    return text + " is refused: " + reason;
}

std::string overridden_warning(const setting& s, const std::string& by) {
    if (!s.variable.empty()) {
        return "warn: " + s.variable + " environment variable is set, but will be overwritten by " + by + "\n";
    }
    return "warn: " + where(s) + " is set, but will be overwritten by " + by + "\n";
}

struct key_row {
    const common_option* row;
    bool negated;
};

// Every key a file may give a row: its names without dashes and its variables.
std::map<std::string, key_row> key_rows(const std::vector<common_option>& table) {
    std::map<std::string, key_row> keys;
    for (const common_option& o : table) {
        if (o.env) keys[o.env] = {&o, false};
        const std::string negated_env = o.negated_env_name();
        if (!negated_env.empty()) keys[negated_env] = {&o, true};
        auto bare = [](std::string n) { return n.erase(0, n.find_first_not_of('-')); };
        for (const char* n : o.names) keys[bare(n)] = {&o, false};
        for (const char* n : o.negated_names) keys[bare(n)] = {&o, true};
    }
    return keys;
}

// The line (from 1) of a byte offset, lines ending as the grammar ends them.
int line_of(const std::string& text, size_t offset) {
    int line = 1;
    for (size_t i = 0; i < offset && i < text.size(); i++) {
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) line++;
    }
    return line;
}

// The offset of the first byte that is not part of UTF-8 text; npos for none.
size_t first_non_utf8(const std::string& text) {
    const auto* b = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = b[i];
        size_t len = 0;
        uint32_t cp = 0, min = 0;
        if (c < 0x80) { i++; continue; }
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1Fu; min = 0x80; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0Fu; min = 0x800; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07u; min = 0x10000; }
        else return i;
        if (i + len > n) return i;
        for (size_t k = 1; k < len; k++) {
            if ((b[i + k] & 0xC0) != 0x80) return i;
            cp = (cp << 6) | (b[i + k] & 0x3Fu);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
        i += len;
    }
    return std::string::npos;
}

struct file_closer {
    void operator()(FILE* f) const { fclose(f); }
};

// One option file, read once: its settings of the sections "*" and then
// "default" (lines before any header are "default's"), each in file order,
// go to `out`. False with `failure` set when the file cannot be used; an
// unsearchable folder on the way is a warning and no file.
bool read_option_file(const std::string& path, const std::map<std::string, key_row>& keys,
                      std::vector<setting>& out, lm_drafter_settings& result) {
    switch (ovra_plat_path_kind(path.c_str())) {
        case OVRA_PLAT_PATH_MISSING:
            // A link of that name is something behind it, whose target went away.
            switch (ovra_plat_link_state(path.c_str())) {
                case OVRA_PLAT_LINK_NO: return true;
                case OVRA_PLAT_LINK_YES:
                    result.failure = "the option file " + path + " is a link that leads nowhere";
                    return false;
                case OVRA_PLAT_LINK_ERROR:
                    result.failure = "cannot read the status of the option file " + path + ": " + ovra_plat_last_error_text();
                    return false;
            }
            return true;
        case OVRA_PLAT_PATH_ERROR: {
#ifdef _WIN32
            const bool unsearchable = ovra_plat_last_error() == 5;  // ERROR_ACCESS_DENIED
#else
            const bool unsearchable = errno == EACCES;
#endif
            const std::string why = ovra_plat_last_error_text();
            if (unsearchable) {
                // The account can read no file there, so none holds a setting of its own.
                result.warnings.push_back("[LM] cannot read the status of the option file " + path + ": " + why +
                                          "; it is taken as no file\n");
                return true;
            }
            result.failure = "cannot read the status of the option file " + path + ": " + why;
            return false;
        }
        case OVRA_PLAT_PATH_OTHER:
            // Not opened: a FIFO would wait for a writer, a device read for ever.
            result.failure = "the option file " + path +
                             (ovra_plat_is_directory(path.c_str()) ? " is a folder, not a file"
                                                                    : " is no regular file (a device, pipe or socket)");
            return false;
        case OVRA_PLAT_PATH_REGULAR: break;
    }
    bool not_regular = false;
    errno = 0;
    std::unique_ptr<FILE, file_closer> f(ovra_plat_fopen_regular(path.c_str(), &not_regular));
    if (!f) {
        if (errno == ENOMEM) throw std::bad_alloc();
        result.failure = not_regular ? "the option file " + path + " is no regular file (a device, pipe or socket)"
                                     : "cannot open the option file " + path + ": " + ovra_plat_last_error_text();
        return false;
    }
    std::string text;
    char buf[1 << 14];
    for (size_t n; text.size() <= LM_OPTION_FILE_MAX && (n = ovra_plat_fread(buf, 1, sizeof(buf), f.get())) > 0;) {
        text.append(buf, n);
    }
    if (ferror(f.get())) {
        result.failure = "cannot read the option file " + path + ": " + ovra_plat_last_error_text();
        return false;
    }
    if (text.size() > LM_OPTION_FILE_MAX) {
        result.failure = "the option file " + path + " is larger than " + LM_OPTION_FILE_MAX_TEXT;
        return false;
    }
    // A byte order mark at the start is no part of the first line.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.replace(0, 3, "");
    const size_t bad_byte = first_non_utf8(text);
    if (bad_byte != std::string::npos) {
        result.failure = "cannot parse the option file " + path + ": line " + std::to_string(line_of(text, bad_byte)) +
                         " holds a byte that is not UTF-8 text";
        return false;
    }
    ini_sections sections;
    ini_lines lines;
    int bad_line = 0;
    if (!preset_ini_parse(text, sections, &lines, &bad_line)) {
        result.failure = "cannot parse the option file " + path + ": line " + std::to_string(bad_line) +
                         " is no section header, key line, comment or blank line";
        return false;
    }
    // The other sections are presets of other programs.
    for (const char* name : {"*", "default"}) {
        const auto section = sections.find(name);
        if (section == sections.end()) continue;
        std::vector<setting> read;
        for (const auto& kv : section->second) {
            setting s;
            s.file = path;
            s.key = kv.first;
            s.value = kv.second;
            s.line = lines[name][kv.first];
            const auto k = keys.find(kv.first);
            if (k != keys.end()) {
                s.row = k->second.row;
                s.negated = k->second.negated;
            }
            read.push_back(std::move(s));
        }
        std::stable_sort(read.begin(), read.end(), [](const setting& a, const setting& b) { return a.line < b.line; });
        out.insert(out.end(), read.begin(), read.end());
    }
    return true;
}

// An absolute folder from a variable, or none; a relative one is said and not used.
std::string absolute_folder(const char* variable, lm_drafter_settings& result) {
    const std::string value = common_getenv_string(variable);
    if (value.empty()) return {};
    if (!fs_path_from_utf8(value).is_absolute()) {
        result.warnings.push_back(std::string("[LM] ") + variable + "=\"" + value +
                                  "\" is no absolute folder: no option file is read from it\n");
        return {};
    }
    return value;
}

// The machine-wide option file, then the user's; either may be absent.
std::vector<std::string> option_files(lm_drafter_settings& result) {
    std::vector<std::string> files;
    const std::string machine = absolute_folder("PROGRAMDATA", result);
    if (!machine.empty()) files.push_back(fs_path_to_utf8(fs_path_from_utf8(machine) / "murelkit" / "config.ini"));
#ifdef _WIN32
    const std::string user = absolute_folder("APPDATA", result);
    if (!user.empty()) files.push_back(fs_path_to_utf8(fs_path_from_utf8(user) / "murelkit" / "config.ini"));
#else
    std::string user = absolute_folder("XDG_CONFIG_HOME", result);
    if (user.empty()) {
        const std::string home = absolute_folder("HOME", result);
        if (!home.empty()) user = fs_path_to_utf8(fs_path_from_utf8(home) / ".config");
    }
    if (!user.empty()) files.push_back(fs_path_to_utf8(fs_path_from_utf8(user) / "murelkit" / "config.ini"));
#endif
    return files;
}

// Windows reads a variable's name in any letter case, so the names are compared so there.
bool same_variable_name(const std::string& a, const std::string& b) {
#ifdef _WIN32
    auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
#else
    return a == b;
#endif
}

void collect_name(const char* name, void* user) { static_cast<std::vector<std::string>*>(user)->push_back(name); }

// The variables of the table's rows, each row's own before its negated one,
// then every other MUREL_ARG_ variable, which names no row the worker has.
bool read_variables(const std::vector<common_option>& table, std::vector<setting>& out, lm_drafter_settings& result) {
    std::vector<std::string> names;
    if (!ovra_plat_list_env(collect_name, &names)) {
        result.failure = std::string("cannot list the environment variables: ") + ovra_plat_last_error_text();
        return false;
    }
    std::vector<std::string> known;
    for (const common_option& o : table) {
        for (const std::string& e : o.get_env_names()) {
            known.push_back(e);
            if (!common_getenv_is_set(e.c_str())) continue;
            setting s;
            s.row = &o;
            s.negated = e != o.env;
            s.variable = e;
            s.value = common_getenv_string(e.c_str());
            out.push_back(std::move(s));
        }
    }
    for (const std::string& n : names) {
        if (!same_variable_name(n.substr(0, 10), "MUREL_ARG_") ||
            std::any_of(known.begin(), known.end(), [&](const std::string& k) { return same_variable_name(k, n); })) {
            continue;
        }
        setting s;
        s.variable = n;
        s.value = common_getenv_string(n.c_str());
        out.push_back(std::move(s));
    }
    return true;
}

// A value the worker reads, beyond what its row's own conversion takes:
// why it is refused, or empty.
std::string range_refusal(const std::string& option, const common_params& p, int64_t n_positions) {
    auto micro_batch = [](int32_t n) -> std::string {
        if (n <= 0 || n > LM_DRAFT_N_MAX + 1) return {};
        return "a micro-batch of " + std::to_string(n) + " tokens is too small for the drafter (it needs at least " +
               std::to_string(LM_DRAFT_N_MAX + 2) + ")";
    };
    if (option == "--ubatch-size") return micro_batch(p.n_ubatch);
    if (option == "--spec-draft-n-ubatch") return micro_batch(p.speculative.draft.n_ubatch);
    // RoPE and YaRN values past these give no finite logit at any position.
    if (option == "--rope-scale" && !(std::isfinite(p.rope_freq_scale) && p.rope_freq_scale > 0)) {
        return "a RoPE scale is a finite number above 0";
    }
    if (option == "--rope-freq-scale" && !(std::isfinite(p.rope_freq_scale) && p.rope_freq_scale >= 0)) {
        return "a RoPE frequency scale is 0 (the model's) or a finite number above 0";
    }
    // A position's first rotation angle is the position times the scale: past
    // the float range at the context's last position, no later logit is finite.
    if ((option == "--rope-scale" || option == "--rope-freq-scale") &&
        double(p.rope_freq_scale) * double(n_positions - 1) > double(FLT_MAX)) {
        char scale[32];
        snprintf(scale, sizeof(scale), "%g", double(p.rope_freq_scale));
        return std::string("a RoPE frequency scale of ") + scale + " takes the context's last position (" +
               std::to_string(n_positions - 1) + ") past the float range";
    }
    if (option == "--rope-freq-base" && !(std::isfinite(p.rope_freq_base) && p.rope_freq_base >= 0)) {
        return "a RoPE base frequency is 0 (the model's) or a finite number above 0";
    }
    const struct {
        const char* option;
        float value;
    } yarn[] = {{"--yarn-ext-factor", p.yarn_ext_factor},
                {"--yarn-beta-slow", p.yarn_beta_slow},
                {"--yarn-beta-fast", p.yarn_beta_fast}};
    for (const auto& y : yarn) {
        if (option == y.option && !std::isfinite(y.value)) return "a YaRN value is a finite number";
    }
    // It mixes each angle as far as a position's: past the float range at the
    // context's last position, no later logit is finite. Below 0 it is the model's.
    if (option == "--yarn-ext-factor" && double(p.yarn_ext_factor) * double(n_positions - 1) > double(FLT_MAX)) {
        char factor[32];
        snprintf(factor, sizeof(factor), "%g", double(p.yarn_ext_factor));
        return std::string("a YaRN extrapolation mix factor of ") + factor + " takes the context's last position (" +
               std::to_string(n_positions - 1) + ") past the float range";
    }
    // It scales the queries and the keys, so its square every attention score.
    if (option == "--yarn-attn-factor" && !std::isfinite(p.yarn_attn_factor * p.yarn_attn_factor)) {
        return "a YaRN attention factor whose square passes the float range makes every attention score not finite";
    }
    return {};
}

// Judges the value a row the worker reads takes, by the row's own
// conversion on a record of its own; appends its words. Empty when taken.
// `n_positions` is the context asked for (INT32_MAX for the model's own).
std::string judge(const setting& s, int64_t n_positions, std::vector<std::string>& words) {
    const common_option& o = *s.row;
    const std::string option = common_option_long_name(o);
    if (o.handler_void || o.handler_bool) {
        truth t = truth_of(s.value);
        if (t == truth::bad) return "invalid boolean value";
        if (s.negated) t = t == truth::on ? truth::off : truth::on;
        if (t == truth::on) {
            words.push_back(option);
        } else if (o.handler_bool) {
            std::string off = o.negated_names.empty() ? std::string() : o.negated_names.back();
            for (const char* n : o.negated_names) {
                if (strncmp(n, "--", 2) == 0) {
                    off = n;
                    break;
                }
            }
            words.push_back(off);
        }
        return {};
    }
    std::string value = s.value;
    // A row of on, off and auto takes the words every flag takes.
    if (option == "--flash-attn" && !value.empty() && truth_of(value) != truth::bad) {
        value = truth_of(value) == truth::on ? "on" : "off";
    }
    common_params scratch;
    try {
        if (o.handler_int) o.handler_int(scratch, common_stoi(value));
        else if (o.handler_string) o.handler_string(scratch, value);
        else return "a row of two values is set on the command line only";
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    }
    const std::string range = range_refusal(option, scratch, n_positions);
    if (!range.empty()) return range;
    words.push_back(option);
    words.push_back(value);
    return {};
}

}  // namespace

std::vector<std::string> lm_drafter_settings_rows() {
    return std::vector<std::string>(std::begin(LM_DRAFTER_READ_ROWS), std::end(LM_DRAFTER_READ_ROWS));
}

lm_drafter_settings lm_read_drafter_settings(const lm_drafter_command& c) {
    lm_drafter_settings result;
    const std::string ngl = std::to_string(c.n_gpu_layers);
    // The context holds a multiple of 256 tokens; asked for as such, its
    // batches follow what it holds, not the count asked for.
    const int64_t rounded = (int64_t(c.n_ctx) + 255) / 256 * 256;
    const int32_t n_ctx = c.n_ctx > 0 && rounded <= INT32_MAX ? int32_t(rounded) : c.n_ctx;
    result.words = {"velotune-lm", "-m", c.model_path, "-md", c.drafter_path,
                    "--spec-type", "draft-dspark", "--spec-draft-n-max", std::to_string(LM_DRAFT_N_MAX),
                    "--no-spec-draft-backend-sampling", "-c", std::to_string(n_ctx), "-b", "512",
                    "-ngl", ngl, "-ngld", ngl};
    common_params table_params;
    const common_option_context table = common_params_parser_init(table_params, COMMON_EXAMPLE_LM_WORKER);
    const std::map<std::string, key_row> keys = key_rows(table.options);
    // In the order they would apply: the machine-wide file, the user's, the variables.
    std::vector<setting> settings;
    for (const std::string& f : option_files(result)) {
        if (!read_option_file(f, keys, settings, result)) return result;
    }
    if (!read_variables(table.options, settings, result)) return result;

    // The last setting of each row is the one that would apply.
    std::map<const common_option*, size_t> last;
    for (size_t i = 0; i < settings.size(); i++) {
        if (settings[i].row) last[settings[i].row] = i;
    }
    std::vector<std::string> read_words;
    for (size_t i = 0; i < settings.size(); i++) {
        const setting& s = settings[i];
        if (!s.row) {
            result.refused.push_back(refusal(s, LM_NOT_READ));
            continue;
        }
        const std::string option = common_option_long_name(*s.row);
        const bool winner = last[s.row] == i;
        if (const source_row* r = source_row_of(option)) {
            // An empty value names no source; a list row keeps the values before it.
            if (s.value.empty() || (!r->appends && !winner)) continue;
            if (r->own_value && s.value == r->own_value) {
                result.warnings.push_back(overridden_warning(s, std::string("the worker's own value ") + r->own_value));
            } else {
                result.refused.push_back(refusal(s, r->reason));
            }
            continue;
        }
        if (!reads_row(option)) {
            result.refused.push_back(refusal(s, LM_NOT_READ));
            continue;
        }
        const std::string by = overridden_by(option, c);
        if (!by.empty()) {
            result.warnings.push_back(overridden_warning(s, by));
            continue;
        }
        // A later setting of the row replaces this one before anything is judged.
        if (!winner) continue;
        const std::string why = judge(s, n_ctx > 0 ? n_ctx : INT32_MAX, read_words);
        if (!why.empty()) result.refused.push_back(refusal(s, why));
    }
    result.words.insert(result.words.end(), read_words.begin(), read_words.end());
    return result;
}
