// The entry-point dispatcher of the Vulkan backend.
#include "ovra-vulkan-dispatch.h"

#include <stdexcept>
#include <string>

vk_dispatch_table vk_dispatch;

void ovra_vk_dispatch_init() {
    if (vk_dispatch.vkCreateInstance != nullptr) return;
    const char* error = nullptr;
    PFN_vkGetInstanceProcAddr get = ovra_vk_loader_get_instance_proc_addr(&error);
    if (get == nullptr) {
        throw std::runtime_error(std::string("cannot load the Vulkan loader (vulkan-1.dll): ") +
                                 (error && *error ? error : "unknown error"));
    }
    vk_dispatch_table t;
    t.vkGetInstanceProcAddr = get;
#define OVRA_VK_LOOK_UP(name)                                                       \
    t.name = reinterpret_cast<PFN_##name>(get(VK_NULL_HANDLE, #name));              \
    if (t.name == nullptr) throw std::runtime_error("the Vulkan loader lacks " #name);
    OVRA_VK_GLOBAL_FUNCTIONS(OVRA_VK_LOOK_UP)
#undef OVRA_VK_LOOK_UP
    vk_dispatch = t;
}

void ovra_vk_dispatch_init(VkInstance instance) {
    vk_dispatch_table t = vk_dispatch;
    PFN_vkGetInstanceProcAddr get = t.vkGetInstanceProcAddr;
#define OVRA_VK_LOOK_UP(name)                                                       \
    t.name = reinterpret_cast<PFN_##name>(get(instance, #name));                    \
    if (t.name == nullptr) throw std::runtime_error("the Vulkan loader lacks " #name);
    OVRA_VK_INSTANCE_FUNCTIONS(OVRA_VK_LOOK_UP)
#undef OVRA_VK_LOOK_UP
    vk_dispatch = t;
}
