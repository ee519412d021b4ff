// The Vulkan entry points the backend calls, reached through one table that
// is filled from the loader's vkGetInstanceProcAddr: the loader is linked on
// POSIX systems and loaded from the system's vulkan-1.dll on Windows, where
// no import library exists. Calls keep their Vulkan names: each name below
// is a small forwarder to its table entry.
#pragma once

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

// Looked up with a null instance.
#define OVRA_VK_GLOBAL_FUNCTIONS(X)          \
    X(vkCreateInstance)                      \
    X(vkEnumerateInstanceExtensionProperties) \
    X(vkEnumerateInstanceLayerProperties)

// Looked up from the instance once it exists (device functions too: the
// loader dispatches them to each device's driver).
#define OVRA_VK_INSTANCE_FUNCTIONS(X)         \
    X(vkAllocateCommandBuffers)               \
    X(vkAllocateDescriptorSets)               \
    X(vkAllocateMemory)                       \
    X(vkBeginCommandBuffer)                   \
    X(vkBindBufferMemory)                     \
    X(vkCmdBindDescriptorSets)                \
    X(vkCmdBindPipeline)                      \
    X(vkCmdCopyBuffer)                        \
    X(vkCmdDispatch)                          \
    X(vkCmdFillBuffer)                        \
    X(vkCmdPipelineBarrier)                   \
    X(vkCmdPushConstants)                     \
    X(vkCmdResetQueryPool)                    \
    X(vkCmdSetEvent)                          \
    X(vkCmdWaitEvents)                        \
    X(vkCmdWriteTimestamp)                    \
    X(vkCreateBuffer)                         \
    X(vkCreateCommandPool)                    \
    X(vkCreateComputePipelines)               \
    X(vkCreateDescriptorPool)                 \
    X(vkCreateDescriptorSetLayout)            \
    X(vkCreateDevice)                         \
    X(vkCreateEvent)                          \
    X(vkCreateFence)                          \
    X(vkCreatePipelineLayout)                 \
    X(vkCreateQueryPool)                      \
    X(vkCreateSemaphore)                      \
    X(vkCreateShaderModule)                   \
    X(vkDestroyBuffer)                        \
    X(vkDestroyCommandPool)                   \
    X(vkDestroyDescriptorPool)                \
    X(vkDestroyDescriptorSetLayout)           \
    X(vkDestroyDevice)                        \
    X(vkDestroyEvent)                         \
    X(vkDestroyFence)                         \
    X(vkDestroyInstance)                      \
    X(vkDestroyPipeline)                      \
    X(vkDestroyPipelineLayout)                \
    X(vkDestroyQueryPool)                     \
    X(vkDestroySemaphore)                     \
    X(vkDestroyShaderModule)                  \
    X(vkDeviceWaitIdle)                       \
    X(vkEndCommandBuffer)                     \
    X(vkEnumerateDeviceExtensionProperties)   \
    X(vkEnumeratePhysicalDevices)             \
    X(vkFreeMemory)                           \
    X(vkGetBufferDeviceAddress)               \
    X(vkGetBufferMemoryRequirements)          \
    X(vkGetDeviceProcAddr)                    \
    X(vkGetDeviceQueue2)                      \
    X(vkGetFenceStatus)                       \
    X(vkGetPhysicalDeviceFeatures2)           \
    X(vkGetPhysicalDeviceMemoryProperties)    \
    X(vkGetPhysicalDeviceMemoryProperties2)   \
    X(vkGetPhysicalDeviceProperties)          \
    X(vkGetPhysicalDeviceProperties2)         \
    X(vkGetPhysicalDeviceQueueFamilyProperties) \
    X(vkGetQueryPoolResults)                  \
    X(vkMapMemory)                            \
    X(vkQueueSubmit)                          \
    X(vkResetCommandPool)                     \
    X(vkResetEvent)                           \
    X(vkResetFences)                          \
    X(vkUpdateDescriptorSets)                 \
    X(vkWaitForFences)                        \
    X(vkWaitSemaphores)

// The entry-point dispatcher.
struct vk_dispatch_table {
    PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
#define OVRA_VK_DISPATCH_MEMBER(name) PFN_##name name = nullptr;
    OVRA_VK_GLOBAL_FUNCTIONS(OVRA_VK_DISPATCH_MEMBER)
    OVRA_VK_INSTANCE_FUNCTIONS(OVRA_VK_DISPATCH_MEMBER)
#undef OVRA_VK_DISPATCH_MEMBER
};
extern vk_dispatch_table vk_dispatch;

// Takes vkGetInstanceProcAddr from the loader and looks up the global entry
// points; throws std::runtime_error naming what is missing (on Windows, a
// vulkan-1.dll that cannot be loaded). Cheap once it has succeeded.
void ovra_vk_dispatch_init();
// Looks up the other entry points from `instance`; throws std::runtime_error
// naming the first one the loader does not offer.
void ovra_vk_dispatch_init(VkInstance instance);

// The loader's vkGetInstanceProcAddr, or null with `error` set.
PFN_vkGetInstanceProcAddr ovra_vk_loader_get_instance_proc_addr(const char** error);

template <typename... A>
inline auto vkGetInstanceProcAddr(A... a) {
    return vk_dispatch.vkGetInstanceProcAddr(a...);
}
#define OVRA_VK_DISPATCH_CALL(name)            \
    template <typename... A>                   \
    inline auto name(A... a) {                 \
        return vk_dispatch.name(a...);         \
    }
OVRA_VK_GLOBAL_FUNCTIONS(OVRA_VK_DISPATCH_CALL)
OVRA_VK_INSTANCE_FUNCTIONS(OVRA_VK_DISPATCH_CALL)
#undef OVRA_VK_DISPATCH_CALL
