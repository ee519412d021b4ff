// What the worker reports about itself on standard error: the library log
// filter and the start-up report, every line starting with "[LM]".
#pragma once

#include "murel.h"

#include <cstdint>
#include <cstdio>
#include <string>

struct common_params;

// Name tables; any value not listed is "unknown".
const char* pooling_type_name(int32_t v);
const char* device_type_name(int32_t v);
const char* split_mode_name(int32_t v);
const char* load_mode_name(int32_t v);
const char* lazy_mode_name(int32_t v);
const char* flash_attn_name(int32_t v);
const char* rope_scaling_name(int32_t v);
const char* attention_type_name(int32_t v);
const char* ctx_type_name(int32_t v);
const char* rope_type_name(int32_t v);
const char* drafter_variant_name(int32_t v);
const char* drafter_type_name(int32_t v);

// The values of a split list that are not <= 0 (NaN included), "%f" each,
// joined by ","; "none" when there is none or the list is null.
std::string lm_tensor_split_text(const float* split, size_t n);

// Notices swallowed by lm_log_callback since start-up last reported them.
uint64_t lm_filtered_notice_count();
void lm_reset_filtered_notices();

// The inference library's log callback: vocabulary notices about control
// tokens are counted instead of shown. Without forwarding, debug and
// continuation text is dropped and the rest written to standard error; with
// forwarding (the drafter path, once the common library is set up) every line
// goes to the common logger, whose verbosity decides what is shown, and only
// notices it would have shown are counted.
void lm_log_callback(enum ovra_log_level level, const char* text, void* user_data);
void lm_set_log_forwarding(bool on);
bool lm_log_forwarding();
// Sends a line the library began in pieces and has not ended (a load that
// stopped midway), before a last line of the worker's own.
void lm_log_send_held();

void log_requested_params(const common_params& params, FILE* out = stderr);
void log_devices(FILE* out = stderr);
void log_model_params(const char* name, const murel_model_params& params, FILE* out = stderr);
void log_model_loaded(const char* name, const char* path, const murel_model* model, bool with_shape,
                      FILE* out = stderr);
void log_context_params(const char* name, const murel_context_params& params, FILE* out = stderr);
void log_context_created(const char* name, const murel_context* ctx, FILE* out = stderr);
