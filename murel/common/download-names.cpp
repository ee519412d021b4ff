// Model file names: split parts, quantisation tags and companion choice.
#include "download.h"

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <stdexcept>

// Name, marker, and whether the kind is a drafter. common_download_get_hf_plan pairs the names
// with its own slots, so a new kind needs an entry there as well. Drafters are looked for even
// when no primary model was found; mmproj is not.
const std::array<common_hf_companion_kind, 5> common_hf_companion_kinds = {{
    {"mmproj", "mmproj", false}, {"mtp", "mtp-", true},       {"dflash", "dflash-", true},
    {"eagle3", "eagle3-", true}, {"dspark", "dspark-", true},
}};

// Case-sensitive and matched anywhere in the text, so "m-mtp-Q8_0.okto" counts as a companion too.
bool common_hf_has_companion_marker(const std::string& text) {
    for (const common_hf_companion_kind& k : common_hf_companion_kinds) {
        if (text.find(k.marker) != std::string::npos) return true;
    }
    return false;
}

static bool ends_with(const std::string& s, const std::string& suffix) {
    // The size test comes first, or the subtraction would wrap for a short string.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

static std::string upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    }
    return s;
}

// Any folder stays in the prefix. "a/m-Q4_K_M-00002-of-00003.okto" gives prefix "a/m-Q4_K_M",
// index 2, count 3 and tag "Q4_K_M".
common_model_file_name common_parse_model_file_name(const std::string& name) {
    common_model_file_name out;
    if (name.size() < 5 || !ends_with(name, ".okto")) return out;
    std::string stem = name.substr(0, name.size() - 5);
    static const std::regex split_re("^(.+)-([0-9]{5})-of-([0-9]{5})$", std::regex::ECMAScript | std::regex::icase);
    // Takes the last piece after a dash or dot, whatever it is: "m-7b" yields the tag "7B".
    static const std::regex tag_re("[-.]([A-Z0-9_]+)$", std::regex::ECMAScript | std::regex::icase);
    std::smatch m;
    if (std::regex_match(stem, m, split_re)) {
        out.prefix = m[1];
        out.split_index = std::atoi(m[2].str().c_str());
        out.split_count = std::atoi(m[3].str().c_str());
    } else {
        out.prefix = stem;
        // An unsplit file counts as part 1 of 1.
        out.split_index = 1;
        out.split_count = 1;
    }
    // Searched in the prefix, not the stem, so that a part number is never taken for the tag.
    if (std::regex_search(out.prefix, m, tag_re)) out.tag = upper(m[1]);
    return out;
}

// Any part's name will do as input, since the whole series is rebuilt from prefix and count.
std::vector<std::string> common_download_split_names(const std::string& name) {
    common_model_file_name n = common_parse_model_file_name(name);
    if (n.split_count <= 1) return {name};
    // The count is read from the name and can reach 99999, so it is bounded before the list is
    // built.
    if (n.split_count > common_download_max_split_count) {
        throw std::runtime_error("split model has too many parts (" + std::to_string(n.split_count) +
                                 "): " + name.substr(name.rfind('/') + 1));
    }
    std::vector<std::string> out;
    for (int i = 1; i <= n.split_count; i++) {
        char suffix[64];
        std::snprintf(suffix, sizeof(suffix), "-%05d-of-%05d.okto", i, n.split_count);
        out.push_back(n.prefix + suffix);
    }
    return out;
}

// Reads the first run of digits: "Q4_K_M" gives 4, "F16" gives 16, a tag without digits 0. The
// bound on v stops long runs before the int overflows.
static int leading_number(const std::string& tag) {
    size_t d = tag.find_first_of("0123456789");
    if (d == std::string::npos) return 0;
    int v = 0;
    for (size_t i = d; i < tag.size() && tag[i] >= '0' && tag[i] <= '9' && v < 100000; i++) v = v * 10 + (tag[i] - '0');
    return v;
}

int common_quant_bits(const common_hf_file& file) {
    return leading_number(common_parse_model_file_name(file.path).tag);
}

bool common_hf_is_model_file(const common_hf_file& file) {
    if (!ends_with(file.path, ".okto")) return false;
    // Only the base name is tested, so a marker in a folder name does not rule a model out.
    std::string base = file.path.substr(file.path.rfind('/') == std::string::npos ? 0 : file.path.rfind('/') + 1);
    return base.find("imatrix") == std::string::npos && !common_hf_has_companion_marker(base);
}

// A user's tag is text to find, not a pattern.
static std::string regex_escape(const std::string& s) {
    static const std::string special = R"(\^$.|?*+()[]{})";
    std::string out;
    for (char c : s) {
        if (special.find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

// Stops a later part from being picked as the primary file of a split model.
static bool is_first_part(const common_hf_file& f) {
    common_model_file_name n = common_parse_model_file_name(f.path);
    return n.split_count < 2 || n.split_index == 1;
}

common_hf_file common_hf_find_quant_file(const std::vector<common_hf_file>& files, const std::string& tag) {
    std::vector<std::string> tags = tag.empty() ? std::vector<std::string>{"Q4_K_M", "Q8_0"} : std::vector<std::string>{tag};
    // Tags form the outer loop, so without a user tag a Q4_K_M file wins over a Q8_0 file listed
    // before it.
    for (const std::string& t : tags) {
        // The tag must stand between separators: "Q4_0" finds "m-Q4_0.okto" but not
        // "m-Q4_0_4_4.okto", and "K_M" does not find "Q4_K_M".
        std::regex re("(^|[-./])" + regex_escape(t) + "[.-]", std::regex::ECMAScript | std::regex::icase);
        for (const common_hf_file& f : files) {
            if (common_hf_is_model_file(f) && std::regex_search(f.path, re) && is_first_part(f)) return f;
        }
    }
    // A tag the user named never falls back to another file; the empty result tells the caller it
    // was not found.
    if (tag.empty()) {
        for (const common_hf_file& f : files) {
            if (common_hf_is_model_file(f) && is_first_part(f)) return f;
        }
    }
    return {};
}

std::vector<common_hf_file> common_hf_find_split_parts(const std::vector<common_hf_file>& files,
                                                       const common_hf_file& primary) {
    common_model_file_name p = common_parse_model_file_name(primary.path);
    if (p.split_count <= 1) return {primary};
    std::vector<common_hf_file> out;
    for (const common_hf_file& f : files) {
        common_model_file_name n = common_parse_model_file_name(f.path);
        // Comparing the count as well keeps a two-part and a three-part series of one prefix
        // apart. Parts keep the listing's order, and the caller checks that none is missing.
        if (n.split_count == p.split_count && n.prefix == p.prefix) out.push_back(f);
    }
    return out;
}

// The file name is left out: "a/b/m.okto" gives "a" and "b", "m.okto" nothing.
static std::vector<std::string> dirs_of(const std::string& path) {
    std::vector<std::string> out;
    if (path.empty()) return out;
    size_t start = 0;
    for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
        out.push_back(path.substr(start, slash - start));
    }
    return out;
}

common_hf_file common_hf_find_companion_file(const std::vector<common_hf_file>& files, const common_hf_file& primary,
                                             const std::string& marker, const std::string& tag) {
    const std::string utag = upper(tag);
    // Without a tag, the companion closest in bits to the primary is sought.
    const int target = tag.empty() ? common_quant_bits(primary) : leading_number(utag);
    const std::vector<std::string> pdirs = dirs_of(primary.path);
    const common_hf_file* best = nullptr;
    size_t best_depth = 0;
    bool best_match = false;
    int best_dist = 0;
    for (const common_hf_file& f : files) {
        if (!ends_with(f.path, ".okto") || f.path.find(marker) == std::string::npos) continue;
        std::vector<std::string> d = dirs_of(f.path);
        if (d.size() > pdirs.size()) continue;
        bool inside = true;
        // The companion must lie in the primary's folder or one above it. For "a/b/m.okto" that is
        // "a/b", "a" or the root; with an empty primary, the root alone.
        for (size_t i = 0; i < d.size() && inside; i++) inside = d[i] == pdirs[i];
        if (!inside) continue;
        int dist = std::abs(common_quant_bits(f) - target);
        bool match = !tag.empty() && upper(f.path).find("-" + utag + ".") != std::string::npos;
        // Deeper folder first, then an exact tag match, then the smaller bit distance; on a full
        // tie the file listed first stays. Beside a Q4_K_M primary and without a tag,
        // "mmproj-Q8_0.okto" (distance 4) beats "mmproj-F16.okto" (distance 12).
        bool better = !best || d.size() > best_depth || (d.size() == best_depth && match && !best_match) ||
                      (d.size() == best_depth && match == best_match && dist < best_dist);
        if (better) {
            best = &f;
            best_depth = d.size();
            best_match = match;
            best_dist = dist;
        }
    }
    return best ? *best : common_hf_file{};
}
