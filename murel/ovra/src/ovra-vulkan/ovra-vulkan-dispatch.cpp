// The entry-point dispatcher of the Vulkan backend.
#include "ovra-vulkan-dispatch.h"

#include <stdexcept>
#include <string>

vk_dispatch_table vk_dispatch;

namespace {

// One entry point from the loader; a loader without it is refused.
template <typename F>
void look_up(F& slot, PFN_vkGetInstanceProcAddr get, VkInstance instance, const char* name) {
    // The slot's type F is deduced from the table member, so each pointer gets its own PFN type.
    slot = reinterpret_cast<F>(get(instance, name));
    if (slot == nullptr) throw std::runtime_error(std::string("the Vulkan loader lacks ") + name);
}

}  // namespace

#define OVRA_VK_LOOK_UP(name) look_up(t.name, get, instance, #name);

void ovra_vk_dispatch_init() {
    // vkCreateInstance is set only by a complete run, so it marks the table as ready.
    if (vk_dispatch.vkCreateInstance != nullptr) return;
    const char* error = nullptr;
    PFN_vkGetInstanceProcAddr get = ovra_vk_loader_get_instance_proc_addr(&error);
    if (get == nullptr) {
        throw std::runtime_error(std::string("cannot load the Vulkan loader (vulkan-1.dll): ") +
                                 (error && *error ? error : "unknown error"));
    }
    // Filled locally and copied at the end: if a lookup throws, vk_dispatch is unchanged and a
    // later call tries again.
    vk_dispatch_table t;
    t.vkGetInstanceProcAddr = get;
    const VkInstance instance = VK_NULL_HANDLE;
    OVRA_VK_GLOBAL_FUNCTIONS(OVRA_VK_LOOK_UP)
    vk_dispatch = t;
}

void ovra_vk_dispatch_init(VkInstance instance) {
    // Starts from a copy to keep the global entries. The overload without arguments must have run
    // first, as it supplies the lookup function.
    vk_dispatch_table t = vk_dispatch;
    PFN_vkGetInstanceProcAddr get = t.vkGetInstanceProcAddr;
    OVRA_VK_INSTANCE_FUNCTIONS(OVRA_VK_LOOK_UP)
    vk_dispatch = t;
}

#undef OVRA_VK_LOOK_UP
