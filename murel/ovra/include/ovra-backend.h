// Backend, buffer, device and registry interfaces, and the scheduler.
#pragma once

#include "ovra.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif
