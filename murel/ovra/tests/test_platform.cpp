// The portability layer's view of the machine: the CPU count follows the
// process's affinity set, which CPU pinning and containers restrict.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "ovra-cpu.h"
#include "ovra-platform.h"

namespace {

// Runs fn in a child pinned to the first n CPUs of `allowed`; fn's result is the child's exit code.
int in_pinned_child(const cpu_set_t& allowed, int n, int (*fn)(int)) {
    const pid_t pid = fork();
    if (pid == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c = 0, k = 0; c < CPU_SETSIZE && k < n; ++c) {
            if (CPU_ISSET(c, &allowed)) {
                CPU_SET(c, &set);
                ++k;
            }
        }
        if (sched_setaffinity(0, sizeof(set), &set) != 0) _exit(100);
        _exit(fn(n));
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int check_count(int n) {
    if (ovra_plat_cpu_count() != n) return 1;
    if (ovra_cpu_count() != n) return 2;
    return 0;
}

}  // namespace

TEST(Platform, CpuCountIsTheAffinitySet) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    const int n_allowed = CPU_COUNT(&allowed);
    EXPECT_EQ(ovra_plat_cpu_count(), n_allowed);
    EXPECT_EQ(ovra_cpu_count(), n_allowed);

    for (int n : {1, std::min(3, n_allowed)}) EXPECT_EQ(in_pinned_child(allowed, n, check_count), 0) << n << " CPUs";
}

namespace {

std::atomic<ovra_plat_thread> g_self{nullptr};

void* join_self(void* out) {
    ovra_plat_thread self;
    while ((self = g_self.load()) == nullptr) sched_yield();
    static_cast<std::atomic<int>*>(out)->store(ovra_plat_thread_join(self));
    return nullptr;
}

}  // namespace

// A join reports its result: 0 for a thread that ended, the system's error
// for one that cannot be joined (a thread joining itself), whose handle then
// stays usable.
TEST(Platform, ThreadJoinReportsItsResult) {
    std::atomic<int> self_rc{-1};
    ovra_plat_thread t = ovra_plat_thread_create(join_self, &self_rc);
    ASSERT_NE(t, nullptr);
    g_self.store(t);
    // The thread's own join fails at once; the handle is still the caller's.
    while (self_rc.load() == -1) sched_yield();
    EXPECT_EQ(self_rc.load(), EDEADLK);
    EXPECT_EQ(ovra_plat_thread_join(t), 0);
    EXPECT_EQ(ovra_plat_thread_join(nullptr), 0);
}
