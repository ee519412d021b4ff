// The embedded modules that exist in three reduction flavours (the
// matrix-vector families): their addresses and byte lengths side by side,
// gathered once at program start from the module table.
#pragma once

#include "ovra-vulkan-shaders.h"

#include <cstdint>
#include <string>

// Index of a flavour in a family's tables.
enum vk_reduction_flavour {
    VK_REDUCTION_SHMEM = 0,     // shared-memory scratch only
    VK_REDUCTION_HYBRID = 1,    // subgroup sums, then the scratch across subgroups
    VK_REDUCTION_SUBGROUP = 2,  // subgroup sums only
};

struct vk_spirv_variants {
    const ovra_vk_shader_module* modules[3];
    const uint32_t* data[3];  // null for a module that was not built
    uint64_t len[3];          // bytes
};

// The tables of a family (the module name without its "_shmem", "_hybrid" or
// "_subgroup" suffix); null when the family does not exist in all three.
const vk_spirv_variants* ovra_vk_spirv_variants(const std::string& family);
size_t ovra_vk_spirv_variant_family_count();
