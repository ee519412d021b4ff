// The default thread count: per-CPU counters read from the system table, the
// busy CPUs of the affinity set between two readings, and the count left.
#include "cpu_load.h"

#include <gtest/gtest.h>

namespace {

TEST(LmCpuLoad, ParsesThePerCpuLines) {
    const std::string text =
        "cpu  100 0 50 1000 10 0 0 0 0 0\n"
        "cpu0 10 1 2 300 4 5 6 7 8 9\n"
        "cpu3 20 0 10 100\n"           // an older kernel's four counters
        "cpu7 1 2\n"                   // too few counters
        "cpux 1 2 3 4\n"
        "intr 12345 0 0\n";
    const std::vector<lm_cpu_times> t = lm_parse_cpu_times(text);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].cpu, 0);
    EXPECT_EQ(t[0].busy, 10u + 1 + 2 + 5 + 6 + 7);  // guest time is inside user and nice already
    EXPECT_EQ(t[0].total, t[0].busy + 300 + 4);
    EXPECT_EQ(t[1].cpu, 3);
    EXPECT_EQ(t[1].busy, 30u);
    EXPECT_EQ(t[1].total, 130u);
}

TEST(LmCpuLoad, CountsBusyCpusOfTheAffinitySet) {
    // cpu0 busy 90 %, cpu1 50 %, cpu2 10 %, cpu3 idle counters frozen, cpu4 counters reset, cpu5 only before.
    const std::vector<lm_cpu_times> before = {
        {0, 1000, 2000}, {1, 500, 1000}, {2, 100, 1000}, {3, 10, 20}, {4, 900, 1000}, {5, 0, 0}};
    const std::vector<lm_cpu_times> after = {{0, 1090, 2100}, {1, 550, 1100}, {2, 110, 1100},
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

// The live reading stays within the affinity set.
TEST(LmCpuLoad, LiveReadingIsWithinTheAffinitySet) {
    const std::vector<int> allowed = lm_allowed_cpus();
    const int busy = lm_busy_cpus_now(20);
    EXPECT_GE(busy, 0);
    EXPECT_LE(busy, static_cast<int>(allowed.size()));
}

}  // namespace
