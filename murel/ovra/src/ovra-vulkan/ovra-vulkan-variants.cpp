#include "ovra-vulkan-variants.h"

#include <cstring>
#include <map>

namespace {

const char* const flavour_suffix[3] = {"_shmem", "_hybrid", "_subgroup"};

struct variant_tables {
    std::map<std::string, vk_spirv_variants> families;
    variant_tables() {
        // The module table is constant data, complete before any dynamic initialiser runs.
        std::map<std::string, vk_spirv_variants> partial;
        std::map<std::string, int> seen;
        for (size_t i = 0; i < ovra_vk_shader_modules_count; i++) {
            const ovra_vk_shader_module& m = ovra_vk_shader_modules[i];
            const size_t n = strlen(m.name);
            for (int f = 0; f < 3; f++) {
                const size_t s = strlen(flavour_suffix[f]);
                if (n <= s || strcmp(m.name + n - s, flavour_suffix[f]) != 0) continue;
                const std::string family(m.name, n - s);
                vk_spirv_variants& v = partial[family];
                v.modules[f] = &m;
                v.data[f] = m.words;
                v.len[f] = m.size;
                seen[family] |= 1 << f;
                break;
            }
        }
        for (const auto& s : seen) {
            if (s.second == 7) families.emplace(s.first, partial[s.first]);
        }
    }
};

// Built on first use, not at load: a shortage there could only end the
// process before it can say anything.
const variant_tables& tables() {
    static const variant_tables t;
    return t;
}

}  // namespace

const vk_spirv_variants* ovra_vk_spirv_variants(const std::string& family) {
    const auto& f = tables().families;
    const auto it = f.find(family);
    return it == f.end() ? nullptr : &it->second;
}

size_t ovra_vk_spirv_variant_family_count() { return tables().families.size(); }
