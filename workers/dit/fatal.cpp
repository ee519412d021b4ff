// The one exit path of every failure in the audio worker.
#include "fatal.h"

#include "ovra-platform.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void dit_fatal(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    ovra_plat_log_vprintf(fmt, args);
    va_end(args);
    fflush(stderr);
    std::exit(1);
}
