// Other programs' load for the benchmarks: threads that keep CPUs busy while
// they live, none pinned, so the scheduler shares the CPUs between them and
// the run as it would between the run and other programs.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "ovra-platform.h"

class machine_load {
public:
    explicit machine_load(int n_threads) {
        for (int i = 0; i < n_threads; ++i) {
            ovra_plat_thread t = ovra_plat_thread_create(spin, &stop_);
            if (t == nullptr) break;
            threads_.push_back(t);
        }
    }
    ~machine_load() {
        stop_.store(true);
        for (ovra_plat_thread t : threads_) ovra_plat_thread_join(t);
    }
    machine_load(const machine_load&) = delete;
    machine_load& operator=(const machine_load&) = delete;
    int running() const { return (int)threads_.size(); }

private:
    static void* spin(void* arg) {
        const auto* stop = static_cast<std::atomic<bool>*>(arg);
        volatile uint64_t x = 0;
        while (!stop->load(std::memory_order_relaxed)) x = x + 1;
        return nullptr;
    }

    std::atomic<bool> stop_{false};  // before threads_, which are started with it
    std::vector<ovra_plat_thread> threads_;
};

// The median of v (the upper one of an even count).
inline double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}
