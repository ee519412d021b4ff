// CPU masks and ranges of the thread options, completion of the thread
// blocks after option parsing, and the thread-pool parameters built from them.
#pragma once

#include "common.h"

// A hexadecimal mask ("0x" optional; at most 128 digits read), OR-ed into
// mask; false after logging on a character that is no hexadecimal digit.
bool parse_cpu_mask(const std::string& mask, bool (&boolmask)[512]);
// "[start]-[end]", both inclusive and below 512, OR-ed into mask; false after
// logging on a malformed range or a bound that is not a number.
bool parse_cpu_range(const std::string& range, bool (&boolmask)[512]);
// A negative thread count takes the role model's whole block, or without one
// the physical-core count; warns when the mask has fewer CPUs than threads.
void postprocess_cpu_params(common_cpu_params& cpuparams, const common_cpu_params* role_model = nullptr);
ovra_threadpool_params common_threadpool_params_from_cpu_params(const common_cpu_params& params);
