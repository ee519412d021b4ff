// The default thread count: per-CPU counters read from the system, the busy
// CPUs of the affinity set between two readings, and the count left.
#include "cpu_load.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

#ifndef _WIN32
TEST(LmCpuLoad, ParsesThePerCpuLines) {
    const std::string text =
        "cpu  100 0 50 1000 10 0 0 0 0 0\n"
        "cpu0 10 1 2 300 4 5 6 7 8 9\n"
        "cpu3 20 0 10 100\n"           // an older kernel's four counters
        "cpu7 1 2\n"                   // too few counters
        "cpux 1 2 3 4\n"
        "intr 12345 0 0\n";
    ovra_plat_cpu_time t[8];
    ASSERT_EQ(ovra_plat_parse_cpu_times(text.c_str(), t, 8), 2);
    EXPECT_EQ(t[0].cpu, 0);
    EXPECT_EQ(t[0].busy, 10u + 1 + 2 + 5 + 6 + 7);  // guest time is inside user and nice already
    EXPECT_EQ(t[0].total, t[0].busy + 300 + 4);
    EXPECT_EQ(t[1].cpu, 3);
    EXPECT_EQ(t[1].busy, 30u);
    EXPECT_EQ(t[1].total, 130u);
    EXPECT_EQ(ovra_plat_parse_cpu_times(text.c_str(), t, 1), 1);  // no more than asked for
}
#endif

TEST(LmCpuLoad, CountsBusyCpusOfTheAffinitySet) {
    // cpu0 busy 90 %, cpu1 50 %, cpu2 10 %, cpu3 idle counters frozen, cpu4 counters reset, cpu5 only before.
    const std::vector<ovra_plat_cpu_time> before = {
        {0, 1000, 2000}, {1, 500, 1000}, {2, 100, 1000}, {3, 10, 20}, {4, 900, 1000}, {5, 0, 0}};
    const std::vector<ovra_plat_cpu_time> after = {{0, 1090, 2100}, {1, 550, 1100}, {2, 110, 1100},
                                             {3, 10, 20},     {4, 5, 10},      {6, 100, 100}};
    struct row {
        std::vector<int> allowed;
        int busy;
    };
    const row rows[] = {
        {{0, 1, 2, 3, 4, 5, 6}, 2},  // half busy counts; frozen, reset and one-sided CPUs do not
        {{2, 3}, 0},
        {{1}, 1},
        {{}, 0},
    };
    for (const row& r : rows) EXPECT_EQ(lm_count_busy_cpus(before, after, r.allowed), r.busy);
}

TEST(LmCpuLoad, DefaultThreadCount) {
    struct row {
        int allowed, physical, busy, threads;
    };
    const row rows[] = {
        {15, 15, 0, 15}, {15, 15, 4, 11}, {16, 8, 2, 6},  // at most one thread a physical core
        {4, 8, 0, 4},                                     // a smaller affinity set
        {8, 8, 8, 1}, {8, 8, 20, 1}, {0, 0, 0, 1},        // never below one
        {6, -1, 1, 5},                                    // physical count unknown
    };
    for (const row& r : rows) {
        EXPECT_EQ(lm_default_thread_count(r.allowed, r.physical, r.busy), r.threads)
            << r.allowed << " " << r.physical << " " << r.busy;
    }
}

// The system's counters cover every CPU of the affinity set and only move
// forward; busy time is part of the total.
TEST(LmCpuLoad, ReadingsCoverTheAffinitySet) {
    const std::vector<int> allowed = lm_allowed_cpus();
    ASSERT_FALSE(allowed.empty());
    const std::vector<ovra_plat_cpu_time> a = lm_read_cpu_times();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const std::vector<ovra_plat_cpu_time> b = lm_read_cpu_times();
    for (int cpu : allowed) {
        SCOPED_TRACE(cpu);
        const auto at = [cpu](const std::vector<ovra_plat_cpu_time>& v) {
            for (const ovra_plat_cpu_time& t : v) {
                if (t.cpu == cpu) return t;
            }
            return ovra_plat_cpu_time{-1, 0, 0};
        };
        const ovra_plat_cpu_time x = at(a), y = at(b);
        ASSERT_EQ(x.cpu, cpu);
        ASSERT_EQ(y.cpu, cpu);
        EXPECT_LE(x.busy, x.total);
        EXPECT_GE(y.busy, x.busy);
        EXPECT_GE(y.total, x.total);
        EXPECT_GE(y.total - x.total, y.busy - x.busy);
    }
}

// CPUs kept busy by spinning threads are counted, within the affinity set.
TEST(LmCpuLoad, SpinningThreadsMakeBusyCpus) {
    const std::vector<int> allowed = lm_allowed_cpus();
    std::atomic<bool> stop{false};
    std::vector<std::thread> spinners;
    for (int i = 0; i < 2; i++) {
        spinners.emplace_back([&stop] {
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    }
    const int busy = lm_busy_cpus_now(300);
    stop = true;
    for (std::thread& t : spinners) t.join();
    EXPECT_GE(busy, 1);
    EXPECT_LE(busy, static_cast<int>(allowed.size()));
}

}  // namespace
