/*
 * Works out how many threads to run by sampling per-CPU time counters. lm_busy_cpus_now takes a
 * reading, sleeps, takes a second one and hands both to lm_count_busy_cpus. That busy count is an
 * input to lm_default_thread_count, which does arithmetic only and reads no counters itself.
 */
#include "cpu_load.h"

#include <algorithm>
#include <chrono>
#include <thread>

int lm_count_busy_cpus(const std::vector<ovra_plat_cpu_time>& before, const std::vector<ovra_plat_cpu_time>& after,
                       const std::vector<int>& allowed) {
    auto find = [](const std::vector<ovra_plat_cpu_time>& v, int cpu) -> const ovra_plat_cpu_time* {
        for (const ovra_plat_cpu_time& t : v) {
            if (t.cpu == cpu) return &t;
        }
        return nullptr;
    };
    int n = 0;
    for (int cpu : allowed) {
        const ovra_plat_cpu_time* a = find(before, cpu);
        const ovra_plat_cpu_time* b = find(after, cpu);
        // Counters that went backwards (a CPU brought down and up again) tell nothing.
        if (a == nullptr || b == nullptr || b->total <= a->total || b->busy < a->busy) continue;
        // Doubling the busy share avoids a division that would round: 50 busy of 100 ticks counts,
        // 49 does not.
        if (2 * (b->busy - a->busy) >= b->total - a->total) n++;
    }
    return n;
}

int lm_default_thread_count(int n_allowed, int n_physical, int n_busy) {
    // With 16 allowed, 8 physical and 3 busy the result is 5; with 9 busy it is 1, not -1.
    int n = std::max(n_allowed, 1);
    if (n_physical > 0) n = std::min(n, n_physical);
    return std::max(1, n - std::max(n_busy, 0));
}

std::vector<int> lm_allowed_cpus() {
    std::vector<int> cpus;
    for (const ovra_plat_cpu_time& t : lm_read_cpu_times()) cpus.push_back(t.cpu);
    return cpus;
}

std::vector<ovra_plat_cpu_time> lm_read_cpu_times() {
    // The layer reads the affinity set and the counters together, so both
    // number the CPUs alike (within the processor group on Windows).
    std::vector<ovra_plat_cpu_time> t(size_t(std::max(ovra_plat_cpu_count_online(), 1)) + 64);
    // Cuts the buffer to the entries filled in; a negative result gives an empty vector.
    t.resize(size_t(std::max(ovra_plat_affinity_cpu_times(t.data(), int(t.size())), 0)));
    return t;
}

int lm_busy_cpus_now(int interval_ms) {
    const std::vector<ovra_plat_cpu_time> a = lm_read_cpu_times();
    // Returns before the sleep, so a system without counters costs no delay.
    if (a.empty()) return 0;
    std::vector<int> allowed;
    for (const ovra_plat_cpu_time& t : a) allowed.push_back(t.cpu);
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    return lm_count_busy_cpus(a, lm_read_cpu_times(), allowed);
}
