#include "cpu_load.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#ifdef __linux__
#include <sched.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

std::vector<lm_cpu_times> lm_parse_cpu_times(const std::string& text) {
    std::vector<lm_cpu_times> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // "cpu" alone is the sum of all CPUs.
        if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9') continue;
        std::istringstream fields(line.substr(3));
        int cpu = -1;
        if (!(fields >> cpu) || cpu < 0) continue;
        // user nice system idle iowait irq softirq steal (guest time is inside user and nice)
        uint64_t v[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        int n = 0;
        while (n < 8 && fields >> v[n]) n++;
        if (n < 4) continue;
        const uint64_t idle = v[3] + v[4];
        const uint64_t busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
        out.push_back({cpu, busy, busy + idle});
    }
    return out;
}

int lm_count_busy_cpus(const std::vector<lm_cpu_times>& before, const std::vector<lm_cpu_times>& after,
                       const std::vector<int>& allowed) {
    auto find = [](const std::vector<lm_cpu_times>& v, int cpu) -> const lm_cpu_times* {
        for (const lm_cpu_times& t : v) {
            if (t.cpu == cpu) return &t;
        }
        return nullptr;
    };
    int n = 0;
    for (int cpu : allowed) {
        const lm_cpu_times* a = find(before, cpu);
        const lm_cpu_times* b = find(after, cpu);
        // Counters that went backwards (a CPU brought down and up again) tell nothing.
        if (a == nullptr || b == nullptr || b->total <= a->total || b->busy < a->busy) continue;
        if (2 * (b->busy - a->busy) >= b->total - a->total) n++;
    }
    return n;
}

int lm_default_thread_count(int n_allowed, int n_physical, int n_busy) {
    int n = std::max(n_allowed, 1);
    if (n_physical > 0) n = std::min(n, n_physical);
    return std::max(1, n - std::max(n_busy, 0));
}

std::vector<int> lm_allowed_cpus() {
    std::vector<int> cpus;
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        for (int i = 0; i < CPU_SETSIZE; i++) {
            if (CPU_ISSET(i, &set)) cpus.push_back(i);
        }
    }
#elif defined(_WIN32)
    // The process's CPUs within its processor group.
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
        for (int i = 0; i < int(sizeof(process) * 8); i++) {
            if (process & (DWORD_PTR(1) << i)) cpus.push_back(i);
        }
    }
#endif
    return cpus;
}

namespace {

bool read_text(const char* path, std::string& out) {
    FILE* f = fopen(path, "rb");
    if (f == nullptr) return false;
    out.clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    fclose(f);
    return true;
}

}  // namespace

int lm_busy_cpus_now(int interval_ms) {
    const std::vector<int> allowed = lm_allowed_cpus();
    std::string a, b;
    if (allowed.empty() || !read_text("/proc/stat", a)) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    if (!read_text("/proc/stat", b)) return 0;
    return lm_count_busy_cpus(lm_parse_cpu_times(a), lm_parse_cpu_times(b), allowed);
}
