// The CPU thread pool: workers that spin and then sleep between runs, the
// kick-off of a run, the barrier (which spins and then sleeps), the
// chunk counter, pause and free, and thread priority and placement.
#include "ovra-cpu-impl.h"

#include <algorithm>
#include <chrono>
#include <new>

// ---- parameters ----

void ovra_threadpool_params_init(ovra_threadpool_params* p, int n_threads) {
    memset(p, 0, sizeof(*p));
    p->n_threads = n_threads;
    p->prio = OVRA_SCHED_PRIO_NORMAL;
    p->poll = 50;
    p->strict_cpu = false;
    p->paused = false;
}

ovra_threadpool_params ovra_threadpool_params_default(int n_threads) {
    ovra_threadpool_params p;
    ovra_threadpool_params_init(&p, n_threads);
    return p;
}

bool ovra_threadpool_params_match(const ovra_threadpool_params* p0, const ovra_threadpool_params* p1) {
    if (p0->n_threads != p1->n_threads) return false;
    if (p0->prio != p1->prio) return false;
    if (p0->poll != p1->poll) return false;
    if (p0->strict_cpu != p1->strict_cpu) return false;
    return memcmp(p0->cpumask, p1->cpumask, OVRA_CPUMASK_SIZE) == 0;
}

// ---- priority and placement ----

static bool cpumask_any(const bool* mask) {
    for (int i = 0; i < OVRA_CPUMASK_SIZE; ++i) {
        if (mask[i]) return true;
    }
    return false;
}

bool ovra_thread_apply_priority(int prio) {
    if (prio != OVRA_SCHED_PRIO_LOW) {
        if (!ovra_plat_thread_disable_power_throttling()) {
            OVRA_LOG_DEBUG("failed to disable thread power throttling %d : (%d)\n", prio, ovra_plat_last_error());
            return false;
        }
    }
    if (prio == OVRA_SCHED_PRIO_NORMAL) return true;

    int level;
    switch (prio) {
        case OVRA_SCHED_PRIO_LOW: level = -1; break;
        case OVRA_SCHED_PRIO_MEDIUM: level = 1; break;
        case OVRA_SCHED_PRIO_HIGH: level = 2; break;
        case OVRA_SCHED_PRIO_REALTIME: level = 3; break;
        default: level = 0; break;
    }
    if (!ovra_plat_thread_set_priority(level)) {
        ovra_plat_log_printf("warn: failed to set thread priority %d : (%d)\n", prio, ovra_plat_last_error());
        return false;
    }
    return true;
}

bool ovra_thread_apply_affinity(const bool* mask) {
    for (int i = 64; i < OVRA_CPUMASK_SIZE; ++i) {
        if (mask[i]) {
            ovra_plat_log_printf("warn: setting thread-affinity for > 64 CPUs isn't supported on windows!\n");
            break;
        }
    }
    return ovra_plat_thread_set_affinity(mask, 64);
}

void ovra_thread_cpumask_next(const bool* global_mask, bool* local_mask, bool strict, int32_t* iter) {
    if (!strict) {
        memcpy(local_mask, global_mask, OVRA_CPUMASK_SIZE);
        return;
    }
    memset(local_mask, 0, OVRA_CPUMASK_SIZE);
    int32_t base_idx = *iter;
    for (int32_t i = 0; i < OVRA_CPUMASK_SIZE; ++i) {
        int32_t idx = (base_idx + i) % OVRA_CPUMASK_SIZE;
        if (global_mask[idx]) {
            local_mask[idx] = true;
            *iter = idx + 1;
            return;
        }
    }
}

int ovra_cpu_count(void) { return ovra_plat_cpu_count(); }

// ---- waiting ----

// Waits spin on the pause instruction, since the next node or run mostly
// follows within microseconds. Past this many rounds (some tens of
// microseconds) the thread waited for may have no CPU, as when there are more
// threads than free CPUs, and a waiter that keeps spinning only keeps it off.
static const uint32_t k_spin_rounds = 1024;

// No wait offers its CPU by yielding: a scheduler that shares CPUs fairly
// counts a yield as a used-up time slice, so a thread that yields while other
// programs keep the CPUs busy is put behind all of them, for a slice each
// time, and a run whose every step waits for its slowest thread went 50 to
// 100 times slower that way. A waiter spins and then sleeps, and a sleeper
// uses none of its share, which the scheduler gives back at its wake-up.
//
// A spinning thread also looks at the clock now and then: a gap between two
// looks far longer than the rounds between them means the thread was off its
// CPU meanwhile, as when other programs keep the CPUs busy. Its spinning then
// only spends the share the work needs, and it sleeps at once (and keeps its
// next waits short, see below).
static const uint32_t k_look_every = 64;  // rounds between looks at the clock, a few microseconds
static const uint32_t k_look_every_unpaused = 1024;  // checks without a pause between looks
static const std::chrono::microseconds k_cpu_lost(200);

// A worker polling for the next run goes on checking after the spin rounds
// (the polling level counts checks), without pausing.

// A claimed run's waiter adapts its spinning: a wait that outlasts the spin
// means the step's last chunk is held by a thread without a CPU (a busy
// machine), and every round spun keeps it off; a wait that ends while
// spinning means the machine keeps up. Sleeping costs a late start, which in a
// claimed run only leaves chunks to the others. A waiter that lost its CPU
// while spinning counts as such for k_busy_hold: other programs that take the
// CPUs stay for longer than a run, and short waits would rarely see them.
// While a quarter of the pool's threads count so, the machine is busy and
// every wait of theirs, and their polling for the next run, spins the least.
// One thread alone that shares its CPU (a busy core) keeps its spin: every
// step it slept through would cost the thread that ends it a wake-up call.
// The cap is eight times the barrier's spin: a verifying batch's products
// outlast the barrier's spin, and waiters that slept through them cost every
// next step a wake-up.
static const uint32_t k_walk_spin_min = 32;
static const uint32_t k_walk_spin_max = 8 * k_spin_rounds;
// A sleep shorter than this ended when the step's last chunk was done by a
// thread that had its CPU all along (a long step's threads ending apart, as
// an audio decoder's large convolutions do): it says nothing of a busy
// machine, so the spin stays. Less spin there would put every waiter to
// sleep at each following step, the short ones too, and each would start
// late, leaving its chunks to the few threads still awake. A thread that
// lost its CPU to another program is gone for a scheduler's slice, longer.
static const std::chrono::microseconds k_walk_short_sleep(500);
static const std::chrono::milliseconds k_busy_hold(1000);

static int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

static bool lost_lately(const ovra_spin* spin, int64_t now) {
    return spin->lost_until.load(std::memory_order_relaxed) > now;
}

// Whether the thread of *spin, having lost its CPU lately, finds the machine
// busy: a quarter of the pool's threads (itself among them) lost theirs too.
static bool machine_busy(const ovra_threadpool* tp, const ovra_spin* spin) {
    if (spin->lost_until.load(std::memory_order_relaxed) == 0) return false;
    const int64_t now = now_ns();
    if (!lost_lately(spin, now)) return false;
    const int need = std::max(1, (tp->n_threads + 3) / 4);
    int lost = 1;
    for (int t = 0; t < tp->n_threads && lost < need; ++t) {
        const ovra_spin* other = &tp->workers[t].spin;
        if (other != spin && lost_lately(other, now)) ++lost;
    }
    return lost >= need;
}

uint32_t ovra_threadpool_spin_rounds(const ovra_threadpool* tp, const ovra_spin* spin, uint32_t rounds) {
    return machine_busy(tp, spin) ? std::min(rounds, k_walk_spin_min) : rounds;
}

static void lost_cpu(ovra_spin* spin) {
    spin->rounds = k_walk_spin_min;
    spin->lost_until.store(now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(k_busy_hold).count(),
                           std::memory_order_relaxed);
}

static inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

static_assert(sizeof(std::atomic<int>) == sizeof(int32_t) && std::atomic<int>::is_always_lock_free,
              "a barrier sleeper waits on the atomic's own word");

static volatile int32_t* atomic_word(std::atomic<int>* a) { return reinterpret_cast<volatile int32_t*>(a); }

enum class spun { done, out_of_rounds, cpu_lost };

// Spins until done() holds or `rounds` pass, the first `paused` rounds with
// the pause instruction, looking at the clock every k_look_every rounds (every
// k_look_every_unpaused after those).
template <class Done>
static spun spin_until(Done done, uint32_t rounds, uint32_t paused = UINT32_MAX) {
    using clock = std::chrono::steady_clock;
    clock::time_point last;
    for (uint32_t round = 0;; ++round) {
        if (done()) return spun::done;
        if (round == rounds) return spun::out_of_rounds;
        if (round % (round < paused ? k_look_every : k_look_every_unpaused) == 0) {
            const clock::time_point now = clock::now();
            if (round != 0 && now - last >= k_cpu_lost) return spun::cpu_lost;
            last = now;
        }
        if (round < paused) cpu_pause();
    }
}

// ---- worker loop ----

// A worker is ready when it has a run to do; it also leaves the wait when the
// pool stops or pauses. Reading graph_state marks runs it is not part of as seen.
static bool thread_check_for_work(ovra_compute_state* state, bool* leave) {
    ovra_threadpool* tp = state->threadpool;
    if (state->pending) return true;
    if (tp->stop.load() || tp->pause.load()) {
        *leave = true;
        return false;
    }
    int graph = tp->graph_state.load();
    if (graph != state->last_graph) {
        state->last_graph = graph;
        state->pending = state->ith < OVRA_GRAPH_THREADS(graph);
        *leave = true;
        return state->pending;
    }
    return false;
}

static void thread_wait_for_work(ovra_compute_state* state) {
    ovra_threadpool* tp = state->threadpool;
    const uint32_t n_rounds = ovra_threadpool_spin_rounds(tp, &state->spin, (uint32_t)tp->poll << 17);
    bool leave = false;
    const spun outcome =
        spin_until([&] { return thread_check_for_work(state, &leave) || leave; }, n_rounds, k_spin_rounds);
    if (outcome == spun::cpu_lost) lost_cpu(&state->spin);
    if (state->pending) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        return;
    }
    std::shared_lock<ovra_rwlock> guard(tp->lock);
    for (;;) {
        leave = false;
        if (thread_check_for_work(state, &leave) || leave) break;
        tp->cond.wait(guard);
    }
}

int ovra_graph_compute_secondary_thread(ovra_compute_state* state) {
    ovra_threadpool* tp = state->threadpool;

    ovra_thread_apply_priority(tp->prio);
    if (cpumask_any(state->cpumask)) ovra_thread_apply_affinity(state->cpumask);

    for (;;) {
        while (tp->pause.load()) {
            std::shared_lock<ovra_rwlock> guard(tp->lock);
            if (tp->pause.load()) tp->cond.wait(guard);
        }
        if (tp->stop.load()) return 0;

        thread_wait_for_work(state);

        if (state->pending) {
            state->pending = false;
            ovra_graph_compute_thread(state);
        }
    }
}

static void* secondary_thread_main(void* arg) {
    ovra_graph_compute_secondary_thread(static_cast<ovra_compute_state*>(arg));
    return nullptr;
}

// ---- creation and teardown ----

// Stops the pool, joins its workers 1 .. n_started-1 and frees it.
static void stop_and_free(ovra_threadpool* tp, int n_started) {
    {
        std::unique_lock<ovra_rwlock> guard(tp->lock);
        tp->stop = 1;
        tp->pause = 0;
        tp->cond.notify_all();
    }
    for (int j = 1; j < n_started; ++j) {
        // A worker that cannot be joined may still touch the pool.
        const int rc = ovra_plat_thread_join(tp->workers[j].thread);
        OVRA_ASSERT(rc == OVRA_EXIT_SUCCESS || rc == OVRA_EXIT_ABORTED);
        tp->workers[j].thread = nullptr;
    }
    ovra_aligned_free(tp->workers);
    tp->~ovra_threadpool();
    ovra_aligned_free(tp);
}

ovra_threadpool* ovra_threadpool_new_impl(ovra_threadpool_params* params, ovra_cgraph* cgraph, ovra_cplan* cplan,
                                          ovra_status* why) {
    OVRA_ASSERT(params->n_threads > 0 && params->n_threads <= 0xFFFF);

    // Short of memory or threads the caller gets null and a logged line, and
    // `why` tells the two apart: a thread limit is no memory shortage.
    ovra_status ignored;
    if (why == nullptr) why = &ignored;
    *why = OVRA_STATUS_ALLOC_FAILED;
    void* mem = ovra_aligned_malloc(sizeof(ovra_threadpool));
    if (mem == nullptr) {
        OVRA_LOG_ERROR("%s: failed to allocate %6.2f MB for the thread pool\n", __func__,
                       sizeof(ovra_threadpool) / (1024.0 * 1024.0));
        return nullptr;
    }
    ovra_threadpool* tp = new (mem) ovra_threadpool();
    if (!tp->lock.valid() || !tp->cond.valid()) {
        OVRA_LOG_ERROR("%s: failed to allocate the thread pool's %s\n", __func__,
                       tp->lock.valid() ? "condition" : "lock");
        tp->~ovra_threadpool();
        ovra_aligned_free(mem);
        return nullptr;
    }
    tp->cgraph = cgraph;
    tp->cplan = cplan;
    tp->graph_state = 0;
    tp->barrier_count = 0;
    tp->barrier_passed = 0;
    tp->barrier_sleepers = 0;
    tp->current_chunk = 0;
    tp->stop = 0;
    tp->pause = params->paused ? 1 : 0;
    tp->abort_at = -1;
    tp->n_threads = params->n_threads;
    tp->prio = params->prio;
    tp->poll = params->poll;
    tp->status = OVRA_EXIT_SUCCESS;
    tp->profile = nullptr;
    tp->walk_sleepers = 0;
    tp->walk_slot[0] = 0;
    tp->walk_slot[1] = 0;
    for (uint64_t& u : tp->walk_used) u = 0;
    tp->walk_runs = 0;

    const size_t workers_size = sizeof(ovra_compute_state) * (size_t)params->n_threads;
    tp->workers = static_cast<ovra_compute_state*>(ovra_aligned_malloc(workers_size));
    if (tp->workers == nullptr) {
        OVRA_LOG_ERROR("%s: failed to allocate %6.2f MB for %d worker states\n", __func__,
                       workers_size / (1024.0 * 1024.0), params->n_threads);
        tp->~ovra_threadpool();
        ovra_aligned_free(mem);
        return nullptr;
    }
    for (int j = 0; j < params->n_threads; ++j) {
        new (&tp->workers[j]) ovra_compute_state();
        tp->workers[j].ith = j;
        tp->workers[j].threadpool = tp;
        tp->workers[j].spin.rounds = k_walk_spin_max;
        tp->workers[j].spin.lost_until.store(0, std::memory_order_relaxed);
    }

    int32_t cpumask_iter = 0;
    for (int j = 1; j < params->n_threads; ++j) {
        ovra_compute_state* worker = &tp->workers[j];
        ovra_thread_cpumask_next(params->cpumask, worker->cpumask, params->strict_cpu, &cpumask_iter);
        worker->thread = ovra_plat_thread_create(secondary_thread_main, worker);
        if (worker->thread == nullptr) {
            // A thread whose own record could not be had is a memory shortage.
            // Judged before the line is logged: the log sink's own calls may
            // leave another failure behind.
            *why = ovra_plat_last_error_is_out_of_memory() ? OVRA_STATUS_ALLOC_FAILED : OVRA_STATUS_FAILED;
            // Thread 0 is the caller's own, so worker j is thread j + 1 of n.
            OVRA_LOG_ERROR("cannot start compute thread %d of %d: %s\n", j + 1, params->n_threads,
                           ovra_plat_last_error_text());
            stop_and_free(tp, j);
            return nullptr;
        }
    }
    // Thread 0 comes last so that strict placement gives it the CPU after the last worker's.
    ovra_thread_cpumask_next(params->cpumask, tp->workers[0].cpumask, params->strict_cpu, &cpumask_iter);

    if (!tp->pause.load()) {
        ovra_thread_apply_priority(tp->prio);
        if (cpumask_any(tp->workers[0].cpumask)) ovra_thread_apply_affinity(tp->workers[0].cpumask);
    }
    return tp;
}

ovra_threadpool* ovra_threadpool_new(ovra_threadpool_params* params) {
    return ovra_threadpool_new_impl(params, nullptr, nullptr, nullptr);
}

void ovra_threadpool_free(ovra_threadpool* tp) {
    if (tp == nullptr) return;
    stop_and_free(tp, tp->n_threads);
}

void ovra_threadpool_pause(ovra_threadpool* tp) {
    std::unique_lock<ovra_rwlock> guard(tp->lock);
    if (!tp->pause.load()) {
        tp->pause = 1;
        tp->cond.notify_all();
    }
}

// ---- runs, barrier and chunks ----

int ovra_threadpool_next_state(ovra_threadpool* tp, int n_threads) {
    const int state = tp->graph_state.load();
    return (int)((((uint32_t)state & 0xFFFF0000u) + 0x10000u) | ((uint32_t)n_threads & 0xFFFFu));
}

int ovra_threadpool_kickoff(ovra_threadpool* tp, int n_threads) {
    std::unique_lock<ovra_rwlock> guard(tp->lock);
    const int next = ovra_threadpool_next_state(tp, n_threads);
    tp->graph_state.store(next);
    if (tp->pause.load()) {
        ovra_thread_apply_priority(tp->prio);
        if (cpumask_any(tp->workers[0].cpumask)) ovra_thread_apply_affinity(tp->workers[0].cpumask);
        tp->pause = 0;
    }
    tp->cond.notify_all();
    return next;
}

void ovra_barrier(ovra_threadpool* tp) {
    const int n_threads = OVRA_GRAPH_THREADS(tp->graph_state.load());
    if (n_threads == 1) return;

    int n_passed = tp->barrier_passed.load();
    int n_barrier = tp->barrier_count.fetch_add(1);
    if (n_barrier == n_threads - 1) {
        tp->barrier_count.store(0);
        if (tp->profile != nullptr) tp->profile->n_barriers++;
        tp->barrier_passed.fetch_add(1);
        // Sleepers count themselves before their last check, so none is missed.
        if (tp->barrier_sleepers.load() > 0) ovra_plat_wake_by_address_all(atomic_word(&tp->barrier_passed));
        return;
    }
    if (spin_until([&] { return tp->barrier_passed.load() != n_passed; }, k_spin_rounds) != spun::done) {
        tp->barrier_sleepers.fetch_add(1);
        while (tp->barrier_passed.load() == n_passed)
            ovra_plat_wait_on_address(atomic_word(&tp->barrier_passed), n_passed);
        tp->barrier_sleepers.fetch_sub(1);
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void ovra_threadpool_set_profile(ovra_threadpool* tp, ovra_threadpool_profile* profile) { tp->profile = profile; }

void ovra_threadpool_wait_word(ovra_threadpool* tp, std::atomic<int>* word, int target, ovra_spin* spin) {
    const spun outcome =
        spin_until([&] { return word->load(std::memory_order_acquire) >= target; },
                   ovra_threadpool_spin_rounds(tp, spin, spin->rounds));
    if (outcome == spun::done) {
        spin->rounds = std::min(k_walk_spin_max, spin->rounds + spin->rounds / 16 + 1);
        return;
    }
    const auto t_sleep = std::chrono::steady_clock::now();
    tp->walk_sleepers.fetch_add(1);
    for (int seen = word->load(); seen < target; seen = word->load())
        ovra_plat_wait_on_address(atomic_word(word), seen);
    tp->walk_sleepers.fetch_sub(1);
    if (outcome == spun::cpu_lost) {
        lost_cpu(spin);
    } else if (std::chrono::steady_clock::now() - t_sleep >= k_walk_short_sleep) {
        spin->rounds = std::max(k_walk_spin_min, spin->rounds / 2);
        // Held up while it counts as having lost its CPU: as a rule by another that lost its CPU.
        if (lost_lately(spin, now_ns())) lost_cpu(spin);
    }
}

bool ovra_threadpool_spin_word(ovra_threadpool* tp, const std::atomic<int>* word, int target, uint32_t rounds,
                               ovra_spin* spin) {
    const spun outcome =
        spin_until([&] { return word->load(std::memory_order_acquire) >= target; },
                   ovra_threadpool_spin_rounds(tp, spin, rounds));
    if (outcome == spun::cpu_lost) lost_cpu(spin);
    return outcome == spun::done;
}

void ovra_threadpool_wake_word(ovra_threadpool* tp, std::atomic<int>* word) {
    // Sleepers count themselves before their last check, so none is missed.
    if (tp->walk_sleepers.load() > 0) ovra_plat_wake_by_address_all(atomic_word(word));
}

int ovra_threadpool_chunk_add(ovra_threadpool* tp, int value) { return tp->current_chunk.fetch_add(value); }

void ovra_threadpool_chunk_set(ovra_threadpool* tp, int value) { tp->current_chunk.store(value); }

void ovra_threadpool_segment_set(ovra_threadpool* tp, int ith, int64_t first) {
    tp->workers[ith].segment_next.store(first, std::memory_order_relaxed);
}

int64_t ovra_threadpool_segment_claim(ovra_threadpool* tp, int seg, int64_t end) {
    std::atomic<int64_t>& next = tp->workers[seg].segment_next;
    // A finished segment is only read: its line stays shared between the cores that look.
    if (next.load(std::memory_order_relaxed) >= end) return end;
    return next.fetch_add(1, std::memory_order_relaxed);
}

// ---- NUMA ----

void ovra_numa_init(int strategy) { OVRA_UNUSED(strategy); }

bool ovra_backend_cpu_is_numa(void) { return false; }
