// The worker program: start-up, the request loop over the line protocol and
// shutdown.
#pragma once

// Returns the exit code: 0 once standard input has ended, 1 on a failed
// start-up, a malformed request or a failed evaluation.
int lm_worker_main(int argc, char** argv);

// The compute threads of a worker started without --threads: the CPUs this
// process may run on, at most one a physical core, less those other work
// keeps busy (sampled over a tenth of a second). The CPU count and the busy
// ones go to the two out-parameters when they are not null.
int lm_worker_default_thread_count(int* n_allowed, int* n_busy);
