#pragma once

#include <gtest/gtest.h>

// Under wine the Vulkan tests run on the machine's own lavapipe, which lacks some of the features
// the Linux build's userland offers: such a test skips there (and only there) when `cond` holds.
#ifdef _WIN32
#define SKIP_ON_WINE_IF(cond, what) \
    if (cond) GTEST_SKIP() << "wine reaches the machine's own lavapipe only, which has " what
#else
#define SKIP_ON_WINE_IF(cond, what) static_cast<void>(0)
#endif
