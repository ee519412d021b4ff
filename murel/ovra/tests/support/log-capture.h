// Collects what the tensor library logs while a test runs.
#pragma once

#include "ovra.h"

#include <string>
#include <vector>

class log_capture {
public:
    // Records messages at `min_level` and above; the library's default sink is restored on destruction.
    explicit log_capture(ovra_log_level min_level = OVRA_LOG_LEVEL_ERROR) : min_level_(min_level) {
        ovra_log_set(on_log, this);
    }
    ~log_capture() { ovra_log_set(nullptr, nullptr); }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    std::vector<std::string> lines;

    void clear() { lines.clear(); }

private:
    ovra_log_level min_level_;

    static void on_log(ovra_log_level level, const char* text, void* user_data) {
        log_capture* self = static_cast<log_capture*>(user_data);
        if (level >= self->min_level_ && level != OVRA_LOG_LEVEL_CONT) self->lines.emplace_back(text);
    }
};
