/*
 * Reads INI option files and applies their values to the program's parameters. A PEG grammar
 * splits the text, the tags of its tree are collected into sections of keys and values, and
 * preset_load maps each key to an option through the table in common_preset_context. The option's
 * handler then changes the parameters. Line numbers travel beside the values, so that a refused
 * one can be reported with its place. A key of no known option is logged and skipped, while a file
 * that cannot be read or parsed stops the load with an exception.
 */
#include "preset.h"

#include "common-fs.h"
#include "common-init.h"
#include "common-log.h"
#include "common-string.h"
#include "ovra-platform.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <regex>
#include <sstream>
#include <stdexcept>

// Options with the same first name count as equal, whatever else differs. An option without names
// makes at(0) throw.
bool common_option_name_less::operator()(const common_option& a, const common_option& b) const {
    return strcmp(a.names.at(0), b.names.at(0)) < 0;
}

common_preset_context::common_preset_context(int32_t example)
    : params(), ctx(common_params_parser_init(params, example)) {
    // Added before the loop below, so the options meant for presets get their keys in the table
    // too.
    common_params_add_preset_options(ctx.options);
    for (const common_option& o : ctx.options) {
        for (const std::string& e : o.get_env_names()) key_to_option[e] = o;
        for (std::string n : o.get_names()) {
            // Files write names without dashes: "--some-name" is stored as "some-name".
            // Environment names are stored unchanged, and where two options share a key the later
            // one holds it.
            n.erase(0, n.find_first_not_of('-'));
            key_to_option[n] = o;
        }
    }
}

common_peg_parser preset_ini_grammar(common_peg_parser_builder& b) {
    // The longest ending comes first, because an ordered choice takes the first that fits; with
    // "\r" ahead, the "\n" of a pair would be left over as a line of its own.
    auto newline = b.rule("newline", b.choice({b.literal("\r\n"), b.literal("\n"), b.literal("\r")}));
    auto ws = b.rule("ws", b.chars("[ \t]", 0, -1));
    auto comment = b.rule("comment", b.chars("[;#]", 1, 1) + b.zero_or_more(b.negate(newline) + b.any()));
    auto eol = b.rule("eol", ws + b.optional(comment) + b.choice({newline, b.end()}));
    auto ident = b.rule("ident", b.chars("[a-zA-Z_]", 1, 1) + b.chars("[a-zA-Z0-9_.-]", 0, -1));
    auto eol_start = b.rule("eol-start", ws + b.choice({b.chars("[;#]", 1, 1), newline, b.end()}));
    // Tested before each character, eol-start ends the value at a comment sign or at the blanks
    // before one. "x y ; note" gives "x y": the inner space stays because a y follows it, and the
    // space before the semicolon is dropped. A comment sign needs no blank before it, so "b#c"
    // gives "b".
    auto value = b.rule("value", b.zero_or_more(b.negate(eol_start) + b.any()));
    auto header = b.rule("header-line", b.literal("[") + ws + b.tag("section-name", b.chars("[^]]", 1, -1)) + ws +
                                            b.literal("]") + eol);
    auto kv = b.rule("kv-line", b.tag("key", ident) + ws + b.literal("=") + ws + b.tag("value", value) + eol);
    auto comment_line = b.rule("comment-line", ws + comment + b.choice({newline, b.end()}));
    auto blank_line = b.rule("blank-line", ws + b.choice({newline, b.end()}));
    // Header and key lines must begin in the first column; comment and blank lines may be
    // indented.
    auto line = b.rule("line", b.choice({header, kv, comment_line, blank_line}));
    // Without end(), the repetition would stop at an unknown line and still succeed, silently
    // dropping the rest of the file.
    return b.rule("ini", b.zero_or_more(line) + b.end());
}

// Works as a small state machine over the nodes in document order: section and key carry over
// between calls, and a value is stored under the last key seen. A key repeated in a section keeps
// its last value.
void preset_ini_collect(const common_peg_ast_node& node, std::string& section, ini_sections& out, std::string& key) {
    if (node.tag == "section-name") {
        // A header names where the lines after it go; what came before stays.
        section = node.text();
        // Makes the entry even if no key follows, so an empty section is still listed.
        out[section];
    } else if (node.tag == "key") {
        key = node.text();
    } else if (node.tag == "value" && !key.empty() && !section.empty()) {
        out[section][key] = node.text();
        key.clear();
    }
}

// On failure out and lines are left untouched and bad_line, if given, gets the line; on success
// bad_line is not written. Keys before the first header go to the section "default".
bool preset_ini_parse(const std::string& text, ini_sections& out, ini_lines* lines, int* bad_line) {
    // Built once and shared by later calls; what changes during a parse is kept in ctx.
    static const common_peg_arena arena = build_peg_parser(preset_ini_grammar);
    common_peg_parse_context ctx(text);
    const common_peg_parse_result result = arena.parse(ctx);
    // Lines end as the grammar ends them: "\r\n", "\n" or a lone "\r".
    size_t scanned = 0;
    int line = 1, key_line = 0;
    auto line_of = [&](uint64_t offset) {
        for (; scanned < offset && scanned < text.size(); scanned++) {
            if (text[scanned] == '\n' || (text[scanned] == '\r' && (scanned + 1 >= text.size() || text[scanned + 1] != '\n'))) {
                line++;
            }
        }
        return line;
    };
    if (!result.success()) {
        // The lines stop at the first one of no kind, where the end of the input is not.
        if (bad_line) *bad_line = line_of(result.end);
        return false;
    }
    ini_sections collected;
    ini_lines at;
    std::string section = "default", key;
    ctx.ast.visit(result, [&](const common_peg_ast_node& node) {
        if (node.tag == "key") key_line = line_of(node.start);
        // Must run before preset_ini_collect, which clears key once it has stored the value. The
        // condition is the same as there, so each stored value gets a line.
        if (node.tag == "value" && !key.empty() && !section.empty()) at[section][key] = key_line;
        preset_ini_collect(node, section, collected, key);
    });
    out = std::move(collected);
    if (lines) *lines = std::move(at);
    return true;
}

namespace {

std::string option_file_status_error(const std::string& path) {
    return "cannot read the status of the option file " + path + ": " + ovra_plat_last_error_text();
}

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

ini_sections preset_ini_read(const std::string& path, ini_lines* lines) {
    // Through the layer, which gives long names their long form on Windows.
    switch (ovra_plat_path_kind(path.c_str())) {
        case OVRA_PLAT_PATH_MISSING: throw std::runtime_error("the option file " + path + " does not exist");
        case OVRA_PLAT_PATH_ERROR: throw std::runtime_error(option_file_status_error(path));
        case OVRA_PLAT_PATH_OTHER:
            // Opened, a folder fails only at its read (and on Windows as a refused access).
            if (ovra_plat_is_directory(path.c_str())) {
                throw std::runtime_error("the option file " + path + " is a folder, not a file");
            }
            break;
        case OVRA_PLAT_PATH_REGULAR: break;
    }
    // Opened in binary so that line endings reach the grammar as they are in the file.
    std::unique_ptr<std::FILE, file_closer> f(fs_open_file(fs_path_from_utf8(path), "rb"));
    if (!f) throw std::runtime_error("cannot open the option file " + path + ": " + ovra_plat_last_error_text());
    std::string text;
    char buf[1 << 16];
    for (size_t n; (n = ovra_plat_fread(buf, 1, sizeof(buf), f.get())) > 0;) text.append(buf, n);
    // A count of 0 ends the loop at the end of the file and on an error alike; this check tells
    // them apart, so a half-read file is not parsed.
    if (std::ferror(f.get())) {
        throw std::runtime_error("cannot read the option file " + path + ": " + std::strerror(errno));
    }
    ini_sections out;
    int bad_line = 0;
    if (!preset_ini_parse(text, out, lines, &bad_line)) {
        throw std::runtime_error("cannot parse the option file " + path + ": line " + std::to_string(bad_line) +
                                 " is no section header, key line, comment or blank line");
    }
    return out;
}

// Takes what follows the last "-" or "." if it is made of letters, digits and underscores, in
// upper case: "model-q4_k_m" gives "Q4_K_M". Text without such an ending is put in upper case as a
// whole.
std::string preset_quant_tag(const std::string& text) {
    static const std::regex re("[-.]([A-Z0-9_]+)$", std::regex::ECMAScript | std::regex::icase);
    std::smatch m;
    std::string tag = std::regex_search(text, m, re) ? m[1].str() : text;
    for (char& c : tag) c = (char)toupper((unsigned char)c);
    return tag;
}

namespace {

// A key naming an option by one of its negative spellings inverts the truth.
std::string option_value(const common_option& opt, const std::string& key, const std::string& value) {
    bool negated = key == opt.negated_env_name() && !opt.negated_names.empty();
    for (const char* n : opt.negated_names) {
        std::string bare = n;
        // Dashes are stripped as in the common_preset_context constructor, so that both sides
        // compare in the form used in files.
        bare.erase(0, bare.find_first_not_of('-'));
        if (bare == key) negated = true;
    }
    if (!negated) return value;
    // Empty: the negative flag given; a word of neither kind is left to be refused.
    if (value.empty() || common_value_is_true(value)) return "false";
    return common_value_is_false(value) ? "true" : value;
}

}  // namespace

// Returns the sections by name, except "*", which goes to global_preset; without a "*" section
// global_preset is left as it was.
std::map<std::string, common_preset> preset_load(const common_preset_context& pctx, const std::string& path,
                                                 common_preset& global_preset) {
    std::map<std::string, common_preset> out;
    ini_lines lines;
    for (const auto& section : preset_ini_read(path, &lines)) {
        std::string name = section.first;
        if (name != "*" && name != "default") {
            const size_t colon = name.rfind(':');
            if (colon != std::string::npos) {
                const std::string tag = name.substr(colon + 1);
                const std::string norm = preset_quant_tag(tag);
                // Just the part after the last colon changes: "m:q4_k_m" becomes "m:Q4_K_M".
                if (norm != tag) name = name.substr(0, colon + 1) + norm;
            }
        }
        common_log_msg(5, OVRA_LOG_LEVEL_DEBUG, "loading preset: %s\n", name.c_str());
        common_preset preset;
        preset.name = name;
        for (const auto& kv : section.second) {
            // Skipped before the lookup, so this key causes no warning.
            if (kv.first == "version") continue;
            auto it = pctx.key_to_option.find(kv.first);
            if (it == pctx.key_to_option.end()) {
                common_log_msg(2, OVRA_LOG_LEVEL_WARN, "ignoring option '%s' from %s: not supported by this program\n",
                               kv.first.c_str(), path.c_str());
                continue;
            }
            const std::string stored = option_value(it->second, kv.first, kv.second);
            common_log_msg(5, OVRA_LOG_LEVEL_DEBUG, "option: %s = %s\n", kv.first.c_str(),
                           common_option_value_for_log(it->second, kv.second).c_str());
            common_log_msg(5, OVRA_LOG_LEVEL_DEBUG, "accepted option: %s = %s\n", kv.first.c_str(),
                           common_option_value_for_log(it->second, stored).c_str());
            // Keyed by option and not by spelling, so if a section names one option in two ways,
            // the value handled last stays.
            preset.options[it->second] = stored;
            // Looked up under the section's name as the file has it, since name may have been
            // changed above.
            preset.origins[it->second] = {kv.first, lines[section.first][kv.first]};
        }
        if (name == "*") {
            global_preset = std::move(preset);
        } else if (name != "default" || !preset.options.empty()) {
            out[name] = std::move(preset);
        }
    }
    return out;
}

namespace {

// A flag's value as a file gives it: empty (the flag alone) or a true word
// sets it, a false word does not (the words its variable honours), and any
// other word is refused rather than read as either.
bool flag_value(const std::string& v, bool takes_no) {
    if (v.empty() || common_value_is_true(v)) return true;
    if (common_value_is_false(v) || (takes_no && v == "no")) return false;
    // The exception type matters: apply_config_file reports std::invalid_argument as not fatal.
    throw std::invalid_argument("invalid boolean value");
}

// The first handler that is set takes the value, converted to its type. An option with none ends
// in ovra_abort.
void apply_option(const common_option& o, const std::string& v, common_params& params) {
    if (o.handler_string) o.handler_string(params, v);
    else if (o.handler_int) o.handler_int(params, common_stoi(v));
    else if (o.handler_bool) o.handler_bool(params, flag_value(v, false));
    else if (o.handler_two_strings)
        throw std::runtime_error(string_format("%s: option with two values is not supported yet", "apply_to_params"));
    else if (o.handler_void) {
        // This handler gets no value, so a false word can only mean not calling it; the parameters
        // then keep what they had.
        if (flag_value(v, true)) o.handler_void(params);
    } else ovra_abort(__FILE__, __LINE__, "unknown handler type");
}

// As apply_to_params, but a refused value says where it stands: the error
// keeps its own text and its kind (false from the parse, or the end of the
// program) and carries the file, line, key and value.
void apply_config_file(const common_preset& preset, const std::string& file, common_params& params,
                       std::map<std::string, common_params_value_origin>* origins) {
    for (const auto& kv : preset.options) {
        common_params_value_origin origin;
        origin.file = file;
        auto at = preset.origins.find(kv.first);
        if (at != preset.origins.end()) {
            origin.key = at->second.first;
            origin.line = at->second.second;
        }
        origin.option = common_option_long_name(kv.first);
        origin.value = common_option_value_for_log(kv.first, kv.second);
        try {
            apply_option(kv.first, kv.second, params);
            // Recorded only after the handler accepted the value. A later file that sets the same
            // option replaces the entry, so it names the last place that set it.
            if (origins) (*origins)[origin.option] = origin;
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            origin.reason = e.what();
            // A value refused by flag_value gives false here; the std::runtime_error for an option
            // with two values gives true. Options applied before the refused one stay applied.
            const bool fatal = dynamic_cast<const std::invalid_argument*>(&e) == nullptr;
            throw common_params_value_error(e.what(), fatal, std::move(origin));
        }
    }
}

}  // namespace

// Exceptions from a handler pass straight to the caller, without the file and line that
// apply_config_file adds.
void apply_to_params(const common_preset& preset, common_params& params) {
    for (const auto& kv : preset.options) apply_option(kv.first, kv.second, params);
}

// The candidates are the file under PROGRAMDATA, if that is set, and then the one in the user's
// folder, applied in that order. All are looked at before the first is applied, so a status error
// or a dead link leaves params unchanged.
void common_params_load_config_files(common_params& params, int32_t example,
                                     std::map<std::string, common_params_value_origin>* origins) {
    std::vector<std::string> candidates;
    const std::string pd = common_getenv_string("PROGRAMDATA");
    if (!pd.empty()) candidates.push_back(fs_path_to_utf8(fs_path_from_utf8(pd) / "murelkit" / "config.ini"));
    try {
        candidates.push_back(fs_path_to_utf8(fs_get_config_directory() / "config.ini"));
    } catch (const std::bad_alloc&) {
        throw;  // the folder is there; skipping its file would change the settings
    } catch (const std::exception& e) {
        common_log_msg(5, OVRA_LOG_LEVEL_DEBUG, "cannot read user-level config file, skipping: %s\n", e.what());
    }
    std::vector<std::string> files;
    for (const std::string& c : candidates) {
        // Only a name with nothing behind it is no option file: one that
        // cannot be looked at may hold settings the user relies on.
        const enum ovra_plat_path_kind kind = ovra_plat_path_kind(c.c_str());
        if (kind == OVRA_PLAT_PATH_ERROR) throw std::runtime_error(option_file_status_error(c));
        if (kind != OVRA_PLAT_PATH_MISSING) {
            // Anything that exists is taken, even a folder; preset_ini_read then refuses it with a
            // fitting message.
            files.push_back(c);
            continue;
        }
        // A link of that name is something behind it, whose target went away.
        switch (ovra_plat_link_state(c.c_str())) {
            case OVRA_PLAT_LINK_NO: break;
            case OVRA_PLAT_LINK_YES: throw std::runtime_error("the option file " + c + " is a link that leads nowhere");
            case OVRA_PLAT_LINK_ERROR: throw std::runtime_error(option_file_status_error(c));
        }
    }
    if (files.empty()) return;
    common_preset_context pctx(example);
    for (const std::string& f : files) {
        common_log_msg(3, OVRA_LOG_LEVEL_INFO, "using config file: %s\n", f.c_str());
        common_preset global;
        const std::map<std::string, common_preset> presets = preset_load(pctx, f, global);
        // "*" goes first and "default" after it, so where both set an option, the handler sees the
        // value from "default" last. Other sections are loaded too, with warnings for their
        // unknown keys, but not applied here.
        apply_config_file(global, f, params, origins);
        auto it = presets.find("default");
        if (it != presets.end()) apply_config_file(it->second, f, params, origins);
    }
}
