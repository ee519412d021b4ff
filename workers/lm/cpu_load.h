// The worker's default thread count: the CPUs the process may run on that
// other work does not already keep busy.
#pragma once

#include <vector>

#include "ovra-platform.h"

// CPUs of `allowed` that were busy at least half the time between two
// readings. A CPU missing from either reading, or whose counters did not
// advance, counts as not busy.
int lm_count_busy_cpus(const std::vector<ovra_plat_cpu_time>& before, const std::vector<ovra_plat_cpu_time>& after,
                       const std::vector<int>& allowed);

// The CPUs the process may use (at most one thread a physical core) less the
// busy ones, at least 1. n_physical < 1 means unknown.
int lm_default_thread_count(int n_allowed, int n_physical, int n_busy);

// The CPU numbers of this process's affinity set, as the counters of one
// reading name them; empty when the system says nothing.
std::vector<int> lm_allowed_cpus();

// One reading of the per-CPU time counters of the affinity set's CPUs; empty
// when the system says nothing.
std::vector<ovra_plat_cpu_time> lm_read_cpu_times();

// Busy CPUs of the affinity set over `interval_ms` between two readings; 0
// when the counters cannot be read.
int lm_busy_cpus_now(int interval_ms);
