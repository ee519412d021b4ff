// Sampler types by letter and by name.
#include "sampling.h"
#include "common-log.h"

#include <map>

namespace {

struct sampler_type_row {
    int32_t type;
    char chr;
    const char* name;
};

// ORDER: ids ascending; id 5 is not assigned.
const sampler_type_row SAMPLER_TYPES[] = {
    {COMMON_SAMPLER_TYPE_DRY, 'd', "dry"},
    {COMMON_SAMPLER_TYPE_TOP_K, 'k', "top_k"},
    {COMMON_SAMPLER_TYPE_TOP_P, 'p', "top_p"},
    {COMMON_SAMPLER_TYPE_MIN_P, 'm', "min_p"},
    {COMMON_SAMPLER_TYPE_TYPICAL_P, 'y', "typ_p"},
    {COMMON_SAMPLER_TYPE_TEMPERATURE, 't', "temperature"},
    {COMMON_SAMPLER_TYPE_XTC, 'x', "xtc"},
    {COMMON_SAMPLER_TYPE_INFILL, 'i', "infill"},
    {COMMON_SAMPLER_TYPE_PENALTIES, 'e', "penalties"},
    {COMMON_SAMPLER_TYPE_TOP_N_SIGMA, 's', "top_n_sigma"},
    {COMMON_SAMPLER_TYPE_ADAPTIVE_P, 'a', "adaptive_p"},
};

// Canonical names, their "-" and "_"-less spellings, and three aliases.
const std::map<std::string, int32_t>& sampler_names() {
    static const std::map<std::string, int32_t> names = [] {
        std::map<std::string, int32_t> m;
        for (const sampler_type_row& r : SAMPLER_TYPES) {
            const std::string name = r.name;
            m[name] = r.type;
            if (name.find('_') == std::string::npos) continue;
            std::string dashed = name, joined;
            for (char& c : dashed) c = c == '_' ? '-' : c;
            for (char c : name) if (c != '_') joined += c;
            m[dashed] = r.type;
            m[joined] = r.type;
        }
        m["nucleus"] = COMMON_SAMPLER_TYPE_TOP_P;
        m["temp"] = COMMON_SAMPLER_TYPE_TEMPERATURE;
        m["typ"] = COMMON_SAMPLER_TYPE_TYPICAL_P;
        return m;
    }();
    return names;
}

}  // namespace

char common_sampler_type_to_chr(int32_t type) {
    for (const sampler_type_row& r : SAMPLER_TYPES) if (r.type == type) return r.chr;
    return '?';
}

std::string common_sampler_type_to_str(int32_t type) {
    for (const sampler_type_row& r : SAMPLER_TYPES) if (r.type == type) return r.name;
    return "";
}

std::vector<int32_t> common_sampler_types_from_chars(const std::string& chars) {
    std::vector<int32_t> out;
    for (char c : chars) {
        bool found = false;
        for (const sampler_type_row& r : SAMPLER_TYPES) {
            if (r.chr == c) {
                out.push_back(r.type);
                found = true;
                break;
            }
        }
        if (!found) {
            common_log_msg(2, OVRA_LOG_LEVEL_WARN, "%s: unable to match sampler by char '%c'\n",
                           "common_sampler_types_from_chars", c);
        }
    }
    return out;
}

std::vector<int32_t> common_sampler_types_from_names(const std::vector<std::string>& names) {
    std::vector<int32_t> out;
    const std::map<std::string, int32_t>& table = sampler_names();
    for (std::string name : names) {
        for (char& c : name) c = char(tolower(static_cast<unsigned char>(c)));
        auto it = table.find(name);
        if (it != table.end()) {
            out.push_back(it->second);
        } else {
            common_log_msg(2, OVRA_LOG_LEVEL_WARN, "%s: unable to match sampler by name '%s'\n",
                           "common_sampler_types_from_names", name.c_str());
        }
    }
    return out;
}
