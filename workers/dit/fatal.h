// How the audio worker fails: one tagged line on standard error, exit code 1,
// no reply on standard output.
#pragma once

#include "ovra.h"

#if defined(__GNUC__) || defined(__clang__)
#define DIT_ATTRIBUTE_FORMAT(fmt_index, args_index) __attribute__((format(OVRA_PRINTF_KIND, fmt_index, args_index)))
#else
#define DIT_ATTRIBUTE_FORMAT(fmt_index, args_index)
#endif

// Prints the formatted message (which carries its own tag, such as "[npy] ",
// and its own newline) on standard error and ends the process with code 1.
[[noreturn]] void dit_fatal(const char* fmt, ...) DIT_ATTRIBUTE_FORMAT(1, 2);
