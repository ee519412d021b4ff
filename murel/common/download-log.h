// Logging of the download sources: a line is formatted only when the common
// logger's threshold admits its verbosity.
#pragma once

#include "common-log.h"

#define DL_LOG(verbosity, level, ...)                                          \
    do {                                                                       \
        if (common_log_get_verbosity() >= (verbosity)) {                       \
            common_log_add(common_log_instance(), (level), __VA_ARGS__);       \
        }                                                                      \
    } while (0)

#define DL_DBG(...) DL_LOG(5, OVRA_LOG_LEVEL_DEBUG, __VA_ARGS__)
#define DL_INF(...) DL_LOG(4, OVRA_LOG_LEVEL_INFO, __VA_ARGS__)
#define DL_INF3(...) DL_LOG(3, OVRA_LOG_LEVEL_INFO, __VA_ARGS__)
#define DL_WRN(...) DL_LOG(2, OVRA_LOG_LEVEL_WARN, __VA_ARGS__)
#define DL_ERR(...) DL_LOG(1, OVRA_LOG_LEVEL_ERROR, __VA_ARGS__)
