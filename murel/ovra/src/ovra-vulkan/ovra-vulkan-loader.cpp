// Where the Vulkan loader's first entry point comes from. POSIX builds link
// the loader; Windows builds load the system's vulkan-1.dll when the backend
// first needs it (there is no import library for it), and keep it loaded.
#ifdef _WIN32
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

#include "ovra-platform.h"

PFN_vkGetInstanceProcAddr ovra_vk_loader_get_instance_proc_addr(const char** error);

PFN_vkGetInstanceProcAddr ovra_vk_loader_get_instance_proc_addr(const char** error) {
#ifdef _WIN32
    static ovra_plat_dl lib = nullptr;
    if (lib == nullptr) lib = ovra_plat_dl_open_system("vulkan-1.dll");
    if (lib == nullptr) {
        *error = ovra_plat_dl_error();
        return nullptr;
    }
    void* p = ovra_plat_dl_sym(lib, "vkGetInstanceProcAddr");
    if (p == nullptr) {
        *error = "vulkan-1.dll has no vkGetInstanceProcAddr";
        return nullptr;
    }
    return reinterpret_cast<PFN_vkGetInstanceProcAddr>(p);
#else
    *error = nullptr;
    return &vkGetInstanceProcAddr;
#endif
}
