// The worker's default thread count: the CPUs the process may run on that
// other work does not already keep busy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Time counters of one CPU in one reading of the system's per-CPU table.
struct lm_cpu_times {
    int cpu;
    uint64_t busy;   // every counter but idle and I/O wait
    uint64_t total;
};

// The per-CPU lines ("cpuN ...") of a /proc/stat text; lines that do not
// parse are left out.
std::vector<lm_cpu_times> lm_parse_cpu_times(const std::string& text);

// CPUs of `allowed` that were busy at least half the time between two
// readings. A CPU missing from either reading, or whose counters did not
// advance, counts as not busy.
int lm_count_busy_cpus(const std::vector<lm_cpu_times>& before, const std::vector<lm_cpu_times>& after,
                       const std::vector<int>& allowed);

// The CPUs the process may use (at most one thread a physical core) less the
// busy ones, at least 1. n_physical < 1 means unknown.
int lm_default_thread_count(int n_allowed, int n_physical, int n_busy);

// The CPU numbers of this process's affinity set; empty when it cannot be read.
std::vector<int> lm_allowed_cpus();

// Busy CPUs of the affinity set over `interval_ms` of two readings of
// /proc/stat; 0 when the table cannot be read.
int lm_busy_cpus_now(int interval_ms);
