#include "preset.h"

#include "common-fs.h"
#include "common-log.h"
#include "common-string.h"
#include "common-utf8.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

bool common_option_name_less::operator()(const common_option& a, const common_option& b) const {
    return strcmp(a.names.at(0), b.names.at(0)) < 0;
}

common_preset_context::common_preset_context(int32_t example)
    : params(), ctx(common_params_parser_init(params, example)) {
    common_params_add_preset_options(ctx.options);
    for (const common_option& o : ctx.options) {
        for (const std::string& e : o.get_env_names()) key_to_option[e] = o;
        for (std::string n : o.get_names()) {
            n.erase(0, n.find_first_not_of('-'));
            key_to_option[n] = o;
        }
    }
}

namespace {

// A line-by-line reader of the INI grammar: each line is a header, a key
// line, a comment line or a blank line, tried in that order.
class ini_reader {
public:
    explicit ini_reader(const std::string& t) : s(t) {}

    bool run(ini_sections& out) {
        std::string section = "default", key;
        while (pos < s.size()) {
            const size_t start = pos;
            std::string name, k, v;
            if (header(name)) {
                section = name;
                out[section].clear();
            } else if ((pos = start, key_line(k, v))) {
                if (!section.empty()) out[section][k] = v;
            } else if ((pos = start, comment_line())) {
            } else if ((pos = start, blank_line())) {
            } else {
                return false;
            }
            if (pos == start) break;  // an empty match ends the repetition
        }
        return pos == s.size();
    }

private:
    const std::string& s;
    size_t pos = 0;

    bool at_end() const { return pos >= s.size(); }
    bool is_blank(size_t i) const { return i < s.size() && (s[i] == ' ' || s[i] == '\t'); }
    void ws() {
        while (is_blank(pos)) pos++;
    }
    size_t newline_at(size_t i) const {
        if (i + 1 < s.size() && s[i] == '\r' && s[i + 1] == '\n') return 2;
        if (i < s.size() && (s[i] == '\n' || s[i] == '\r')) return 1;
        return 0;
    }
    bool newline_or_end() {
        if (at_end()) return true;
        const size_t n = newline_at(pos);
        pos += n;
        return n > 0;
    }
    bool comment() {
        if (at_end() || (s[pos] != ';' && s[pos] != '#')) return false;
        pos++;
        while (!at_end() && !newline_at(pos)) pos++;
        return true;
    }
    bool eol() {
        ws();
        comment();
        return newline_or_end();
    }
    // Blanks from i, then ";", "#", a line end or the end of the text.
    bool eol_start_at(size_t i) const {
        while (is_blank(i)) i++;
        return i >= s.size() || s[i] == ';' || s[i] == '#' || newline_at(i);
    }
    bool header(std::string& name) {
        if (at_end() || s[pos] != '[') return false;
        pos++;
        ws();
        const size_t begin = pos;
        while (!at_end() && s[pos] != ']') pos++;
        if (pos == begin || at_end()) return false;
        name = s.substr(begin, pos - begin);
        pos++;
        return eol();
    }
    bool key_line(std::string& key, std::string& value) {
        if (at_end() || !(isalpha((unsigned char)s[pos]) || s[pos] == '_')) return false;
        const size_t begin = pos;
        while (!at_end() && (isalnum((unsigned char)s[pos]) || strchr("_.-", s[pos]))) pos++;
        key = s.substr(begin, pos - begin);
        ws();
        if (at_end() || s[pos] != '=') return false;
        pos++;
        ws();
        const size_t vbegin = pos;
        while (!at_end() && !eol_start_at(pos)) pos++;
        value = s.substr(vbegin, pos - vbegin);
        return eol();
    }
    bool comment_line() {
        ws();
        return comment() && newline_or_end();
    }
    bool blank_line() {
        ws();
        return newline_or_end();
    }
};

bool valid_utf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const utf8_parse_result r = utf8_parse_code_point(text, i);
        if (r.status != UTF8_PARSE_OK) return false;
        i += r.bytes;
    }
    return true;
}

}  // namespace

bool preset_ini_parse(const std::string& text, ini_sections& out) {
    ini_sections result;
    if (!valid_utf8(text) || !ini_reader(text).run(result)) return false;
    out = std::move(result);
    return true;
}

ini_sections preset_ini_read(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) throw std::runtime_error("preset file does not exist: " + path);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("failed to open server preset file: " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    ini_sections out;
    if (!preset_ini_parse(ss.str(), out)) throw std::runtime_error("failed to parse server config file: " + path);
    return out;
}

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
        bare.erase(0, bare.find_first_not_of('-'));
        if (bare == key) negated = true;
    }
    if (!negated) return value;
    return common_value_is_true(value) ? "false" : "true";
}

}  // namespace

std::map<std::string, common_preset> preset_load(const common_preset_context& pctx, const std::string& path,
                                                 common_preset& global_preset) {
    std::map<std::string, common_preset> out;
    for (const auto& section : preset_ini_read(path)) {
        std::string name = section.first;
        if (name != "*" && name != "default") {
            const size_t colon = name.rfind(':');
            if (colon != std::string::npos) {
                const std::string tag = name.substr(colon + 1);
                const std::string norm = preset_quant_tag(tag);
                if (norm != tag) name = name.substr(0, colon + 1) + norm;
            }
        }
        common_log_msg(5, OVRA_LOG_LEVEL_DEBUG, "loading preset: %s\n", name.c_str());
        common_preset preset;
        preset.name = name;
        for (const auto& kv : section.second) {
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
            preset.options[it->second] = stored;
        }
        if (name == "*") {
            global_preset = std::move(preset);
        } else if (name != "default" || !preset.options.empty()) {
            out[name] = std::move(preset);
        }
    }
    return out;
}

void apply_to_params(const common_preset& preset, common_params& params) {
    for (const auto& kv : preset.options) {
        const common_option& o = kv.first;
        const std::string& v = kv.second;
        if (o.handler_string) o.handler_string(params, v);
        else if (o.handler_int) o.handler_int(params, common_stoi(v));
        else if (o.handler_bool) o.handler_bool(params, common_value_is_true(v));
        else if (o.handler_two_strings)
            throw std::runtime_error(string_format("%s: option with two values is not supported yet", "apply_to_params"));
        else if (o.handler_void) o.handler_void(params);
        else ovra_abort(__FILE__, __LINE__, "unknown handler type");
    }
}

void common_params_load_config_files(common_params& params, int32_t example) {
    std::vector<std::string> candidates;
    const char* pd = getenv("PROGRAMDATA");
    if (pd && *pd) candidates.push_back((std::filesystem::path(pd) / "murelkit" / "config.ini").string());
    try {
        candidates.push_back((fs_get_config_directory() / "config.ini").string());
    } catch (const std::exception& e) {
        common_log_msg(5, OVRA_LOG_LEVEL_DEBUG, "cannot read user-level config file, skipping: %s\n", e.what());
    }
    std::vector<std::string> files;
    for (const std::string& c : candidates) {
        std::error_code ec;
        if (std::filesystem::exists(c, ec) && !ec) files.push_back(c);
    }
    if (files.empty()) return;
    common_preset_context pctx(example);
    for (const std::string& f : files) {
        common_log_msg(3, OVRA_LOG_LEVEL_INFO, "using config file: %s\n", f.c_str());
        common_preset global;
        const std::map<std::string, common_preset> presets = preset_load(pctx, f, global);
        apply_to_params(global, params);
        auto it = presets.find("default");
        if (it != presets.end()) apply_to_params(it->second, params);
    }
}
