// The process-wide logger of the common library: callers format a line into a
// fixed ring and return; one writer thread prints the lines in order to the
// console and, when one is open, to a log file.
#pragma once

#include "ovra.h"

#include <cstdarg>

// Colour modes of common_log_set_colors.
enum common_log_colors {
    LOG_COLORS_AUTO = -1,
    LOG_COLORS_DISABLED = 0,
    LOG_COLORS_ENABLED = 1,
};

// Verbosity scale: 0 generic output, 1 error, 2 warning, 3 info, 4 trace, 5 debug.
// A message is queued only when its verbosity is at most the threshold.
extern int common_log_verbosity_threshold;
// One JSON object a line instead of plain text.
extern bool common_log_jsonl;

struct common_log;
class common_json;

// The process-wide logger, created on first use and never destroyed.
common_log* common_log_instance();

void common_log_add(common_log* log, ovra_log_level level, const char* fmt, ...) OVRA_ATTRIBUTE_FORMAT(3, 4);
void common_log_add_va(common_log* log, ovra_log_level level, const char* fmt, va_list args);
// In JSONL mode, queues the compact line {"type": type, "data": value}; otherwise
// does nothing, so callers check common_log_is_jsonl before building the value.
void common_log_add_json(common_log* log, const char* type, const common_json& value);

// Stops the writer after it has printed what was queued; later messages are dropped.
void common_log_pause(common_log* log);
void common_log_resume(common_log* log);
// Returns once every line queued before the call has been written.
void common_log_flush(common_log* log);
// Null (or a file that cannot be opened) leaves the logger without a file.
void common_log_set_file(common_log* log, const char* path);
void common_log_set_colors(common_log* log, int colors);
void common_log_set_prefix(common_log* log, bool prefix);
void common_log_set_timestamps(common_log* log, bool timestamps);

void common_log_set_verbosity(int verbosity);
int common_log_get_verbosity();
int common_log_level_to_verbosity(int level);
bool common_log_is_jsonl();

// Library log callback: forwards the libraries' messages to the logger.
void common_log_default_callback(ovra_log_level level, const char* text, void* user_data);

bool common_log_detect_colors();
bool common_log_consoles_take_vt();

// Call-site helpers: queue on the process-wide logger when `verbosity` is at
// most the threshold. The _fn form starts the line with "cmn  " and the
// function name cut or right-aligned to 12 characters.
void common_log_msg(int verbosity, ovra_log_level level, const char* fmt, ...) OVRA_ATTRIBUTE_FORMAT(3, 4);
void common_log_fn(int verbosity, ovra_log_level level, const char* func, const char* fmt, ...)
    OVRA_ATTRIBUTE_FORMAT(4, 5);
