// The portability layer's view of the machine: the CPU count follows the
// process's affinity set, which CPU pinning and containers restrict.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

#include "ovra-cpu.h"
#include "ovra.h"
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

std::string read_all(int fd) {
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
    return text;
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

// What a program prints to standard output, before and after taking the reply
// stream, and what it writes to the stream: the replies alone reach the original
// standard output, in order, and the rest goes to standard error.
TEST(Platform, ReplyStreamKeepsOtherOutputOffStandardOutput) {
    int out[2], err[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]), close(out[1]), close(err[0]), close(err[1]);
        printf("before\n");  // still buffered when the stream is taken
        FILE* reply = ovra_open_reply_stream();
        if (reply == nullptr) _exit(2);
        printf("library\n");
        fflush(stdout);
        if (write(1, "raw\n", 4) != 4) _exit(3);
        fputs("reply\n", reply);
        fclose(reply);
        _exit(0);
    }
    close(out[1]);
    close(err[1]);
    const std::string replies = read_all(out[0]);
    const std::string errors = read_all(err[0]);
    close(out[0]);
    close(err[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(replies, "before\nreply\n");
    EXPECT_EQ(errors, "library\nraw\n");
}
