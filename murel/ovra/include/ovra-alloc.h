// Tensor and graph allocators.
#pragma once

#include "ovra.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif
