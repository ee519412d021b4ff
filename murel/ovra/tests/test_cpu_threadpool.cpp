// The CPU thread pool: parameters, CPU placement, runs with varying thread
// counts between pauses, the chunk counter and teardown. Meant to run under
// ThreadSanitizer as well (scripts/test.sh --tsan).
#include "cpu_test_util.h"
#include "ovra-platform.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <string>
#include <thread>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#include <time.h>
#endif

using namespace cpu_test;

namespace {

class CpuThreadpool : public ::testing::Test {
protected:
    void SetUp() override { ovra_cpu_init(); }
};

TEST_F(CpuThreadpool, ParamsDefaultsAndMatch) {
    ovra_threadpool_params p = ovra_threadpool_params_default(6);
    EXPECT_EQ(p.n_threads, 6);
    EXPECT_EQ(p.prio, OVRA_SCHED_PRIO_NORMAL);
    EXPECT_EQ(p.poll, 50u);
    EXPECT_FALSE(p.strict_cpu);
    EXPECT_FALSE(p.paused);
    for (bool b : p.cpumask) ASSERT_FALSE(b);

    ovra_threadpool_params q;
    ovra_threadpool_params_init(&q, 6);
    q.paused = true;
    EXPECT_TRUE(ovra_threadpool_params_match(&p, &q));  // paused is not compared
    q.cpumask[300] = true;
    EXPECT_FALSE(ovra_threadpool_params_match(&p, &q));
    q.cpumask[300] = false;
    q.poll = 0;
    EXPECT_FALSE(ovra_threadpool_params_match(&p, &q));
}

TEST_F(CpuThreadpool, StrictPlacementWalksTheMask) {
    bool pool_mask[OVRA_CPUMASK_SIZE] = {};
    pool_mask[2] = pool_mask[5] = true;
    bool mask[OVRA_CPUMASK_SIZE];
    int32_t cursor = 0;
    // Workers 1, 2, 3 in creation order, then thread 0.
    const int expect[4] = {2, 5, 2, 5};
    for (int k = 0; k < 4; ++k) {
        ovra_thread_cpumask_next(pool_mask, mask, true, &cursor);
        int n_set = 0, which = -1;
        for (int i = 0; i < OVRA_CPUMASK_SIZE; ++i) {
            if (mask[i]) {
                ++n_set;
                which = i;
            }
        }
        EXPECT_EQ(n_set, 1);
        EXPECT_EQ(which, expect[k]) << k;
    }
    ovra_thread_cpumask_next(pool_mask, mask, false, &cursor);
    EXPECT_EQ(memcmp(mask, pool_mask, sizeof(mask)), 0);
    bool empty[OVRA_CPUMASK_SIZE] = {};
    const int32_t before = cursor;
    ovra_thread_cpumask_next(empty, mask, true, &cursor);
    EXPECT_EQ(cursor, before);
}

// A graph that tells whether each node ran exactly once and every chunk was taken once:
// a chain of in-place additions (x += 1, six times) and a matrix-vector product.
struct check_graph {
    arena a;
    ovra_tensor* x;
    ovra_tensor* ones;
    ovra_tensor* mv;
    ovra_tensor* w;
    ovra_tensor* v;
    ovra_cgraph* g;
    std::vector<uint8_t> mv_expect;

    check_graph() {
        x = a.tensor(OVRA_TYPE_F32, {33, 9});
        ones = a.tensor(OVRA_TYPE_F32, {33, 1});
        fill_value(ones, 1.0f);
        ovra_tensor* cur = x;
        for (int i = 0; i < 6; ++i) {
            ovra_tensor* next = ovra_view_tensor(a.ctx, x);
            next->op = OVRA_OP_ADD;
            next->src[0] = cur;
            next->src[1] = ones;
            cur = next;
        }
        std::mt19937 rng(1);
        // Two planes of 1024 rows: 64 chunks of 16 rows, at least 4 a thread, taken from the pool's
        // counter (a single plane's vector is cut into claimed row shares instead).
        w = a.tensor(OVRA_TYPE_F32, {64, 1024, 2});
        v = a.tensor(OVRA_TYPE_F32, {64, 1, 2});
        fill_uniform(w, rng);
        fill_uniform(v, rng);
        mv = a.node(OVRA_OP_MUL_MAT, OVRA_TYPE_F32, {1024, 1, 2}, {w, v});
        g = ovra_new_graph_custom(a.ctx, 64, false);
        ovra_build_forward_expand(g, cur);
        ovra_build_forward_expand(g, mv);
        reset();
        run_options one;
        one.n_threads = 1;
        EXPECT_EQ(run_graph(g, one), OVRA_EXIT_SUCCESS);
        mv_expect = bytes_of(mv);
    }

    void reset() {
        fill_value(x, 0.0f);
        fill_value(mv, 0.0f);
    }

    void expect_done(const std::string& what) {
        for_each_index(x, [&](int64_t i0, int64_t i1, int64_t, int64_t) {
            ASSERT_EQ(get_f32(x, i0, i1), 6.0f) << what;
        });
        EXPECT_EQ(bytes_of(mv), mv_expect) << what;
    }
};

TEST_F(CpuThreadpool, RunsWithVaryingThreadCountsPausesAndFrees) {
    check_graph cg;
    for (int pool_size : {1, 2, 3, 5, 8}) {
        for (uint32_t poll : {0u, 1u, 50u}) {
            ovra_threadpool_params p = ovra_threadpool_params_default(pool_size);
            p.poll = poll;
            p.paused = (pool_size % 2) == 1;
            ovra_threadpool* pool = ovra_threadpool_new(&p);
            for (int round = 0; round < 12; ++round) {
                const int n = 1 + (round * 3) % pool_size;
                cg.reset();
                run_options opt;
                opt.pool = pool;
                opt.n_threads = n;
                ASSERT_EQ(run_graph(cg.g, opt), OVRA_EXIT_SUCCESS);
                const std::string what = "pool " + std::to_string(pool_size) + " poll " + std::to_string(poll) +
                                         " threads " + std::to_string(n);
                cg.expect_done(what);
                // Threads take chunk ith first, then from the counter until it passes the last of
                // the 64 chunks: each took exactly one number at or past 64.
                if (n > 1) {
                    EXPECT_EQ(pool->current_chunk.load(), 64 + n) << what;
                }
                if (round % 5 == 4) ovra_threadpool_pause(pool);
                if (round % 7 == 6) ovra_threadpool_pause(pool);  // pausing twice is harmless
            }
            ovra_threadpool_free(pool);
        }
    }
}

TEST_F(CpuThreadpool, TemporaryPoolPerRun) {
    check_graph cg;
    for (int n = 1; n <= 8; ++n) {
        cg.reset();
        ASSERT_EQ(run_graph_threads(cg.g, n), OVRA_EXIT_SUCCESS);
        cg.expect_done("temporary pool of " + std::to_string(n));
    }
}

std::string g_log;

void capture_log(ovra_log_level level, const char* text, void* user) {
    (void)user;
    if (level == OVRA_LOG_LEVEL_WARN) g_log += text;
}

TEST_F(CpuThreadpool, PlanAskingForMoreThreadsThanThePoolHas) {
    check_graph cg;
    ovra_threadpool_params p = ovra_threadpool_params_default(2);
    ovra_threadpool* pool = ovra_threadpool_new(&p);
    ovra_cplan plan = ovra_graph_plan(cg.g, 6, pool);
    EXPECT_EQ(plan.n_threads, 6);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.empty() ? nullptr : work.data();
    cg.reset();
    g_log.clear();
    ovra_log_set(capture_log, nullptr);
    EXPECT_EQ(ovra_graph_compute(cg.g, &plan), OVRA_EXIT_SUCCESS);
    ovra_log_set(nullptr, nullptr);
    EXPECT_EQ(g_log, "cplan requested more threads (6) than available (2)\n");
    cg.expect_done("capped at 2");
    EXPECT_EQ(pool->graph_state.load() & 0xFFFF, 2);
    ovra_threadpool_free(pool);
    ovra_threadpool_free(nullptr);
}

TEST_F(CpuThreadpool, RunCounterAndActiveThreadsInGraphState) {
    check_graph cg;
    ovra_threadpool_params p = ovra_threadpool_params_default(8);
    ovra_threadpool* pool = ovra_threadpool_new(&p);
    const int before = pool->graph_state.load();
    run_options opt;
    opt.pool = pool;
    opt.n_threads = 3;
    cg.reset();
    ASSERT_EQ(run_graph(cg.g, opt), OVRA_EXIT_SUCCESS);
    const int after = pool->graph_state.load();
    EXPECT_EQ((after >> 16) - (before >> 16), 1);
    EXPECT_EQ(after & 0xFFFF, 3);
    cg.expect_done("3 of 8");
    opt.n_threads = 8;
    cg.reset();
    ASSERT_EQ(run_graph(cg.g, opt), OVRA_EXIT_SUCCESS);
    EXPECT_EQ(pool->graph_state.load() & 0xFFFF, 8);
    cg.expect_done("8 of 8");
    ovra_threadpool_free(pool);
}

TEST_F(CpuThreadpool, BarrierWakesWaitersThatWentToSleep) {
    // Waiters spin and then sleep: a thread that arrives milliseconds late
    // finds the others asleep and must wake every one.
    ovra_threadpool_params p = ovra_threadpool_params_default(1);
    ovra_threadpool* pool = ovra_threadpool_new(&p);
    const int n = 4, rounds = 6;
    pool->graph_state.store(n);  // n active threads, as a kick-off sets it
    std::atomic<int> arrived{0}, early{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                if (r % n == t) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                arrived.fetch_add(1);
                ovra_barrier(pool);
                if (arrived.load() < (r + 1) * n) early.fetch_add(1);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(early.load(), 0);
    EXPECT_EQ(pool->barrier_passed.load(), rounds);
    EXPECT_EQ(pool->barrier_count.load(), 0);
    EXPECT_EQ(pool->barrier_sleepers.load(), 0);
    pool->graph_state.store(0);
    ovra_threadpool_free(pool);
}

#ifndef _WIN32
// Takes the CPU from the thread it lands on for 3 ms, as a scheduler does when
// other programs keep every CPU busy.
void hold_off_cpu(int) {
    timespec t = {0, 3000000};
    nanosleep(&t, nullptr);
}

TEST_F(CpuThreadpool, AWaiterThatLosesItsCpuWhileSpinningSleepsAndThenSpinsTheLeast) {
    // Spinning on while other programs want the CPUs only spends the run's
    // share of them: a waiter that finds it was off its CPU mid-spin sleeps
    // at once and keeps its waits and its polling short for a while.
    struct sigaction act = {}, old = {};
    act.sa_handler = hold_off_cpu;
    ASSERT_EQ(sigaction(SIGUSR1, &act, &old), 0);
    ovra_threadpool_params p = ovra_threadpool_params_default(1);
    ovra_threadpool* pool = ovra_threadpool_new(&p);
    bool lost = false;
    // The signal may land before the spin begins on a loaded machine: a few tries.
    for (int attempt = 0; attempt < 20 && !lost; ++attempt) {
        std::atomic<int> word{0}, waiting{0};
        ovra_spin spin = {1u << 30, {0}};  // far longer than the test takes, unless cut
        std::thread waiter([&] {
            waiting.store(1);
            ovra_threadpool_wait_word(pool, &word, 1, &spin);
        });
        while (waiting.load() == 0) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pthread_kill(waiter.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // A waiter still spinning would have ended here, with its rounds grown.
        word.store(1);
        ovra_threadpool_wake_word(pool, &word);
        waiter.join();
        lost = spin.rounds == 32;
        if (lost) {
            EXPECT_GT(spin.lost_until.load(), 0);
        }
        EXPECT_EQ(pool->walk_sleepers.load(), 0);
    }
    EXPECT_TRUE(lost);

    // Within the hold a wait spins the least, so a word set later is waited
    // for asleep; a long sleep then extends the hold (a wait that spun out its
    // 8192 rounds would halve them).
    ovra_spin spin = {8192, {std::numeric_limits<int64_t>::max()}};
    std::atomic<int> word{0}, sleeping{0};
    std::thread waiter([&] { ovra_threadpool_wait_word(pool, &word, 1, &spin); });
    for (int i = 0; i < 2000 && sleeping.load() == 0; ++i) {
        sleeping.store(pool->walk_sleepers.load());
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    word.store(1);
    ovra_threadpool_wake_word(pool, &word);
    waiter.join();
    EXPECT_EQ(sleeping.load(), 1);
    EXPECT_EQ(spin.rounds, 32u);
    ovra_threadpool_free(pool);
    sigaction(SIGUSR1, &old, nullptr);
}
#endif

TEST_F(CpuThreadpool, OneThreadThatLostItsCpuKeepsItsSpinUntilAQuarterOfThePoolDid) {
    // A busy core takes the CPU of one thread only, and every step that
    // thread slept through would cost the thread ending it a wake-up call.
    ovra_threadpool_params p = ovra_threadpool_params_default(8);
    p.paused = true;
    ovra_threadpool* pool = ovra_threadpool_new(&p);
    const int64_t lately = std::numeric_limits<int64_t>::max();
    ovra_spin& own = pool->workers[2].spin;
    EXPECT_EQ(ovra_threadpool_spin_rounds(pool, &own, 8192), 8192u);
    own.lost_until.store(lately);
    EXPECT_EQ(ovra_threadpool_spin_rounds(pool, &own, 8192), 8192u);  // alone: one of eight
    pool->workers[5].spin.lost_until.store(1);                         // long ago
    EXPECT_EQ(ovra_threadpool_spin_rounds(pool, &own, 8192), 8192u);
    pool->workers[5].spin.lost_until.store(lately);                    // two of eight
    EXPECT_EQ(ovra_threadpool_spin_rounds(pool, &own, 8192), 32u);
    EXPECT_EQ(ovra_threadpool_spin_rounds(pool, &own, 16), 16u);
    // Only a thread that lost its CPU itself spins less.
    EXPECT_EQ(ovra_threadpool_spin_rounds(pool, &pool->workers[3].spin, 8192), 8192u);
    for (int t = 0; t < 8; ++t) pool->workers[t].spin.lost_until.store(0);
    ovra_threadpool_free(pool);
}

// Placement and priority act on the calling thread, so they run in a child process.
TEST(CpuThreadpoolDeath, AffinityBeyondSixtyFourCpus) {
    // The first CPU the process may use (not CPU 0 under a restricted set),
    // and one past the first processor group.
    bool allowed[64];
    ASSERT_GT(ovra_plat_process_affinity(allowed, 64), 0);
    bool mask[OVRA_CPUMASK_SIZE] = {};
    mask[std::find(allowed, allowed + 64, true) - allowed] = true;
    mask[100] = true;
    EXPECT_EXIT(exit(ovra_thread_apply_affinity(mask) ? 0 : 1), ::testing::ExitedWithCode(0),
                "warn: setting thread-affinity for > 64 CPUs isn't supported on windows!\n");
    EXPECT_EXIT(exit(ovra_thread_apply_priority(OVRA_SCHED_PRIO_NORMAL) && ovra_thread_apply_priority(OVRA_SCHED_PRIO_LOW)
                         ? 0
                         : 1),
                ::testing::ExitedWithCode(0), "");
}

}  // namespace
