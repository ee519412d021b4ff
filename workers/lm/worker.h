// The worker program: start-up, the request loop over the line protocol and
// shutdown.
#pragma once

#include "ovra.h"

#include <string>
#include <vector>

// Returns 0 once standard input has ended. A failed start-up, a request the
// worker cannot serve or a failed evaluation end the process through
// lm_exit_fatal.
int lm_worker_main(int argc, char** argv);

// Ends the process at once with exit code 1: the common logger's queued lines
// and buffered output first, then the formatted line (may be empty), which is
// the last thing written to standard error; nothing is torn down after it.
[[noreturn]] void lm_exit_fatal(const char* format, ...) OVRA_ATTRIBUTE_FORMAT(1, 2);

// The compute threads of a worker started without --threads: the CPUs this
// process may run on, at most one a physical core, less those other work
// keeps busy (sampled over a tenth of a second). The CPU count and the busy
// ones go to the two out-parameters when they are not null.
int lm_worker_default_thread_count(int* n_allowed, int* n_busy);

// The rows of the common library's option table (by long name, "--ubatch-size")
// that the worker takes from variables and option files with --drafter; any
// other row set there is refused before ready.
std::vector<std::string> lm_drafter_read_rows();
