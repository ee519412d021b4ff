// Collects what the inference library (and the tensor library) logs while a test runs.
#pragma once

#include "log-capture.h"
#include "murel.h"

class murel_log_capture : public log_capture {
public:
    explicit murel_log_capture(ovra_log_level min_level = OVRA_LOG_LEVEL_ERROR) : log_capture(min_level) {
        ovra_log_callback cb = nullptr;
        void* ud = nullptr;
        ovra_log_get(&cb, &ud);
        murel_log_set(cb, ud);
    }
    ~murel_log_capture() { murel_log_set(nullptr, nullptr); }
};
