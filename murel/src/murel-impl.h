// Small services every part of the inference library uses: printf-style
// formatting, the logging path, metadata and shape texts.
#pragma once

#include "murel.h"
#include "okto.h"

#include <cstdint>
#include <string>
#include <vector>

#if defined(__GNUC__)
#define MUREL_ATTRIBUTE_FORMAT(fmt, args) __attribute__((format(OVRA_PRINTF_KIND, fmt, args)))
#else
#define MUREL_ATTRIBUTE_FORMAT(fmt, args)
#endif

MUREL_ATTRIBUTE_FORMAT(2, 3)
void murel_log_internal(ovra_log_level level, const char* format, ...);
void murel_log_callback_default(ovra_log_level level, const char* text, void* user_data);

#define MUREL_LOG(...) murel_log_internal(OVRA_LOG_LEVEL_NONE, __VA_ARGS__)
#define MUREL_LOG_DEBUG(...) murel_log_internal(OVRA_LOG_LEVEL_DEBUG, __VA_ARGS__)
#define MUREL_LOG_INFO(...) murel_log_internal(OVRA_LOG_LEVEL_INFO, __VA_ARGS__)
#define MUREL_LOG_WARN(...) murel_log_internal(OVRA_LOG_LEVEL_WARN, __VA_ARGS__)
#define MUREL_LOG_ERROR(...) murel_log_internal(OVRA_LOG_LEVEL_ERROR, __VA_ARGS__)
#define MUREL_LOG_CONT(...) murel_log_internal(OVRA_LOG_LEVEL_CONT, __VA_ARGS__)

MUREL_ATTRIBUTE_FORMAT(1, 2)
std::string murel_format(const char* fmt, ...);

// Text of metadata value i; arrays stop once the text is longer than limit
// (and then carry no closing bracket). SIZE_MAX means no limit.
std::string okto_kv_to_str(const okto_context* ctx, int64_t i, size_t limit = SIZE_MAX);

std::string murel_format_shape_list(const std::vector<int64_t>& ne);
std::string murel_format_tensor_shape(const ovra_tensor* t);

// Asks the system to page in the listed rows of a matrix in host memory;
// nothing for tensors elsewhere. Row indices outside the matrix end the process.
void murel_prefetch_tensor_rows(const ovra_tensor* tensor, const int32_t* rows, size_t n);
