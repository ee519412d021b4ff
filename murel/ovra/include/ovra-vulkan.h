// The Vulkan compute backend. Present when the library was built with the
// Vulkan backend (OVRA_USE_VULKAN); the backend registry registers it by itself.
#pragma once

#include "ovra-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

// The registry entry of the Vulkan backend; null when no Vulkan instance can be created.
OVRA_API ovra_backend_reg_t ovra_backend_vk_reg(void);

#ifdef __cplusplus
}
#endif
