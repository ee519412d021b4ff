// The worker program: start-up, the request loop over the line protocol and
// shutdown.
#pragma once

// Returns the exit code: 0 once standard input has ended, 1 on a failed
// start-up, a malformed request or a failed evaluation.
int lm_worker_main(int argc, char** argv);
