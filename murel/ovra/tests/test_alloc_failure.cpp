// Running out of memory at any one allocation: the pool, the scheduler and
// its allocators give null or false, a compute gives its failed status, and
// what they leave behind works on the next try with the same results.
// Allocations fail on demand through support/alloc-fail.h, which this
// program alone includes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "alloc-fail.h"
#include "child-process.h"
#include "log-capture.h"
#include "fake_backend.h"
#include "meta_test_util.h"
#include "ovra-alloc-impl.h"
#include "ovra-alloc.h"
#include "ovra-backend.h"
#include "ovra-cpu.h"
#include "ovra-platform.h"
#include "ovra.h"
#include "repack/repack.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <pthread.h>
#endif

// Thread starts the system refuses, on demand: while `refusal` holds a code,
// every thread creation fails with it (an errno value, or a Windows error
// code). On Windows the build has the linker send the library's calls to
// CreateThread here (ALLOC_FAIL_WRAPPED_THREADS); elsewhere this program's own
// pthread_create comes before the C library's.
namespace thread_refusal {
std::atomic<unsigned long> code{0};
}  // namespace thread_refusal

#if defined(_WIN32) && defined(ALLOC_FAIL_WRAPPED_THREADS)
extern "C" {
using create_thread_fn = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD);
extern create_thread_fn __real___imp_CreateThread;
static HANDLE WINAPI refusing_create_thread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack, LPTHREAD_START_ROUTINE fn, LPVOID arg,
                                            DWORD flags, LPDWORD id) {
    if (const unsigned long code = thread_refusal::code.load()) {
        SetLastError(DWORD(code));
        return nullptr;
    }
    return __real___imp_CreateThread(sa, stack, fn, arg, flags, id);
}
create_thread_fn __wrap___imp_CreateThread = refusing_create_thread;
}
#elif !defined(_WIN32)
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    if (const unsigned long code = thread_refusal::code.load()) return int(code);
    using create_fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const create_fn next = reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
    return next(thread, attr, start, arg);
}
#endif

namespace {

// The library's own lines about the failures are expected here.
struct quiet_log {
    quiet_log() { ovra_log_set([](ovra_log_level, const char*, void*) {}, nullptr); }
    ~quiet_log() { ovra_log_set(nullptr, nullptr); }
};

// Allocations `op` makes when none fails (after a first run, so that what is
// made once per process is made).
long allocations_of(const std::function<void()>& op) {
    op();
    alloc_fail::count();
    op();
    const long n = alloc_fail::seen();
    alloc_fail::off();
    return n;
}

// ---- creations that give null ----

ovra_backend_t cpu_backend() {
    static ovra_backend_t b = ovra_backend_cpu_init();
    return b;
}

// A small graph in a record-only context, for the allocators to place.
struct placed_graph {
    ovra_context* ctx = nullptr;
    ovra_cgraph* graph = nullptr;
    placed_graph() {
        ctx = ovra_init({16 * ovra_tensor_overhead() + ovra_graph_overhead_custom(16, false), nullptr, true});
        ovra_tensor* a = ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, 16, 4);
        ovra_set_input(a);
        ovra_tensor* y = ovra_silu(ctx, ovra_add(ctx, ovra_scale(ctx, a, 2.0f), a));
        ovra_set_output(y);
        graph = ovra_new_graph_custom(ctx, 16, false);
        ovra_build_forward_expand(graph, y);
    }
    ~placed_graph() { ovra_free(ctx); }
};

struct creation {
    const char* what;
    bool every_allocation_needed;  // then any failure gives null
    std::function<void*()> make;
    std::function<bool(void*)> use;  // whether what was made works
    std::function<void(void*)> release;
};

std::vector<creation> creations() {
    static ovra_backend_buffer_type_t bufts[2] = {ovra_backend_cpu_buffer_type(), ovra_backend_cpu_buffer_type()};
    return {
        // The scheduler asks its device for its properties, which may do without memory.
        {"scheduler", false,
         [] {
             ovra_backend_t b = cpu_backend();
             return static_cast<void*>(ovra_backend_sched_new(&b, nullptr, 1, 64, false, false));
         },
         [](void* p) {
             placed_graph g;
             auto* s = static_cast<ovra_backend_sched_t>(p);
             return ovra_backend_sched_alloc_graph(s, g.graph) &&
                    ovra_backend_sched_graph_compute(s, g.graph) == OVRA_EXIT_SUCCESS;
         },
         [](void* p) { ovra_backend_sched_free(static_cast<ovra_backend_sched_t>(p)); }},
        {"graph allocator", true, [] { return static_cast<void*>(ovra_gallocr_new_n(bufts, 2)); },
         [](void* p) {
             placed_graph g;
             auto* a = static_cast<ovra_gallocr_t>(p);
             return ovra_gallocr_reserve_n(a, g.graph, nullptr, nullptr) && ovra_gallocr_alloc_graph(a, g.graph);
         },
         [](void* p) { ovra_gallocr_free(static_cast<ovra_gallocr_t>(p)); }},
        {"dynamic allocator", true, [] { return static_cast<void*>(ovra_dyn_tallocr_new(32, 1 << 20)); },
         [](void* p) {
             auto* d = static_cast<ovra_dyn_tallocr*>(p);
             const ovra_buffer_address a = ovra_dyn_tallocr_alloc(d, 100, nullptr);
             const ovra_buffer_address b = ovra_dyn_tallocr_alloc(d, 100, nullptr);
             return a.offset != b.offset || a.chunk != b.chunk;
         },
         [](void* p) { ovra_dyn_tallocr_free(static_cast<ovra_dyn_tallocr*>(p)); }},
    };
}

// Every allocation of a creation failing alone, then all of them: the
// creation gives null (always, where it needs every one of them) or what it
// made works; never a record that kept a null part. Each creation's sweep
// runs in a child, so that such a record, used, ends only the child.
TEST(AllocFailure, SchedulerAndAllocatorsGiveNullWhenTheirAllocationsFail) {
    if (!alloc_fail::c_heap_hooked()) GTEST_SKIP() << "the C heap cannot be made to fail here";
    const char* test = "AllocFailure.SchedulerAndAllocatorsGiveNullWhenTheirAllocationsFail";
    if (const char* job = child_process::job()) {
        quiet_log quiet;
        cpu_backend();
        const creation c = creations()[(size_t)atoi(job)];
        const long total = allocations_of([&] { c.release(c.make()); });
        int wrong = total > 1 ? 0 : 1;
        long nulls = 0;
        for (long n = 1; n <= total + 1; n++) {
            void* made = nullptr;
            long failed = 0;
            {
                alloc_fail::scope armed;
                if (n <= total) alloc_fail::fail_nth(n);
                else alloc_fail::fail_from(1);
                made = c.make();
                failed = alloc_fail::failed();
            }
            if (made == nullptr) {
                nulls++;
                continue;
            }
            if (c.every_allocation_needed && failed > 0) {
                printf("made though allocation %ld of %ld failed\n", n, total);
                wrong++;
            }
            if (!c.use(made)) {
                printf("made with allocation %ld of %ld failing, and does not work\n", n, total);
                wrong++;
            }
            c.release(made);
        }
        void* made = c.make();
        if (made == nullptr || !c.use(made)) wrong++;
        c.release(made);
        printf("%ld of %ld runs gave null\n", nulls, total + 1);
        fflush(stdout);
        child_process::finish(wrong);
    }
    for (size_t i = 0; i < creations().size(); i++) {
        const child_process::outcome child = child_process::run_self(test, std::to_string(i));
        EXPECT_EQ(child.status, 0) << creations()[i].what << ":\n" << child.out << child.err;
    }
}

// A graph on the CPU: products, additions and a unary node, its inputs drawn once.
struct cpu_graph {
    static constexpr int64_t K = 64, N = 8;
    ovra_context* ctx = nullptr;
    ovra_cgraph* graph = nullptr;
    ovra_tensor* out = nullptr;
    ovra_tensor* middle = nullptr;  // a product whose weight can be swapped for w_alt
    ovra_tensor* w_alt = nullptr;

    explicit cpu_graph(bool conv) {
        ctx = ovra_init({16u << 20, nullptr, false});
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        auto tensor = [&](std::initializer_list<int64_t> ne) {
            std::vector<int64_t> v(ne);
            ovra_tensor* t = ovra_new_tensor(ctx, OVRA_TYPE_F32, (int)v.size(), v.data());
            float* d = static_cast<float*>(t->data);
            for (int64_t i = 0; i < ovra_nelements(t); i++) d[i] = u(rng);
            return t;
        };
        graph = ovra_new_graph_custom(ctx, 64, false);
        if (conv) {
            // Padded, up-sampling and pointwise shapes: the kernels' several row paths.
            ovra_tensor* y = nullptr;
            const struct {
                int64_t iw, ih, ic, kw, kh, oc;
                int p;
            } shapes[] = {{49, 5, 4, 3, 3, 13, 1}, {16, 30, 5, 2, 2, 21, 1}, {200, 3, 9, 1, 1, 15, 0}, {9, 7, 5, 2, 2, 64, 1}};
            for (const auto& s : shapes) {
                ovra_tensor* k = tensor({s.kw, s.kh, s.ic, s.oc});
                ovra_tensor* x = tensor({s.iw, s.ih, s.ic, 2});
                ovra_tensor* c = ovra_conv_2d_direct(ctx, k, x, 1, 1, s.p, s.p, 1, 1);
                y = y == nullptr ? ovra_sum(ctx, c) : ovra_add(ctx, y, ovra_sum(ctx, c));
            }
            out = y;
        } else {
            ovra_tensor* x = tensor({K, N});
            ovra_tensor* b = tensor({K});
            ovra_tensor* h = ovra_add(ctx, ovra_mul_mat(ctx, tensor({K, K}), x), b);
            h = ovra_silu(ctx, h);
            ovra_tensor* w_mid = tensor({K, K});
            w_alt = tensor({K, K});
            middle = ovra_mul_mat(ctx, w_mid, h);
            h = ovra_add(ctx, middle, x);
            h = ovra_mul(ctx, ovra_add(ctx, ovra_mul_mat(ctx, tensor({K, K}), h), b), x);
            out = ovra_mul_mat(ctx, tensor({K, K}), h);
        }
        ovra_build_forward_expand(graph, out);
    }
    ~cpu_graph() { ovra_free(ctx); }
    cpu_graph(const cpu_graph&) = delete;
    cpu_graph& operator=(const cpu_graph&) = delete;

    std::vector<uint8_t> result() const {
        const uint8_t* d = static_cast<const uint8_t*>(out->data);
        return std::vector<uint8_t>(d, d + ovra_nbytes(out));
    }
};

// A pool and the plan of one graph on it, as a caller keeps them across computes.
struct cpu_run {
    ovra_threadpool* pool = nullptr;
    std::vector<uint8_t> work;
    ovra_cplan plan = {};
    cpu_run(ovra_cgraph* g, int n_threads) {
        ovra_threadpool_params p = ovra_threadpool_params_default(n_threads);
        pool = ovra_threadpool_new(&p);
        plan = ovra_graph_plan(g, n_threads, pool);
        work.resize(plan.work_size + 1);
        plan.work_data = work.data();
    }
    ~cpu_run() { ovra_threadpool_free(pool); }
    cpu_run(const cpu_run&) = delete;
    cpu_run& operator=(const cpu_run&) = delete;
};

// Each allocation of a compute failing alone on a pool of four threads: the
// compute succeeds or reports the shortage, and the next compute on the same
// pool and plan gives the bytes of a compute that saw none. `prepare` runs
// on the pool before the failing compute (left out, the failing compute is
// the pool's first).
void expect_computes_recover(bool conv, bool changed_graph) {
    quiet_log quiet;
    const int n_threads = 4;
    std::vector<uint8_t> expected;
    {
        cpu_graph g(conv);
        if (changed_graph) g.middle->src[0] = g.w_alt;
        cpu_run r(g.graph, n_threads);
        ASSERT_NE(r.pool, nullptr);
        ASSERT_EQ(ovra_graph_compute(g.graph, &r.plan), OVRA_EXIT_SUCCESS);
        expected = g.result();
    }
    // The allocations of the compute that builds the pool's steps.
    long total = 0;
    {
        cpu_graph g(conv);
        cpu_run r(g.graph, n_threads);
        if (changed_graph) {
            ASSERT_EQ(ovra_graph_compute(g.graph, &r.plan), OVRA_EXIT_SUCCESS);
            g.middle->src[0] = g.w_alt;
        }
        alloc_fail::count();
        ASSERT_EQ(ovra_graph_compute(g.graph, &r.plan), OVRA_EXIT_SUCCESS);
        total = alloc_fail::seen();
        alloc_fail::off();
        ASSERT_EQ(g.result(), expected);
    }
    ASSERT_GT(total, 0);
    int failed_runs = 0;
    for (long n = 1; n <= total; n++) {
        cpu_graph g(conv);
        cpu_run r(g.graph, n_threads);
        ASSERT_NE(r.pool, nullptr);
        if (changed_graph) {
            ASSERT_EQ(ovra_graph_compute(g.graph, &r.plan), OVRA_EXIT_SUCCESS);
            g.middle->src[0] = g.w_alt;
        }
        ovra_status st = OVRA_EXIT_SUCCESS;
        {
            alloc_fail::scope armed;
            alloc_fail::fail_nth(n);
            st = ovra_graph_compute(g.graph, &r.plan);
        }
        EXPECT_TRUE(st == OVRA_EXIT_SUCCESS || st == OVRA_STATUS_ALLOC_FAILED) << "allocation " << n << ": " << st;
        if (st == OVRA_EXIT_SUCCESS) {
            EXPECT_EQ(g.result(), expected) << "allocation " << n;
        }
        failed_runs += st == OVRA_STATUS_ALLOC_FAILED;
        // Twice: the first may rebuild what the failure left, the second runs what that built.
        for (int again = 0; again < 2; again++) {
            memset(g.out->data, 0xA5, ovra_nbytes(g.out));
            ASSERT_EQ(ovra_graph_compute(g.graph, &r.plan), OVRA_EXIT_SUCCESS) << "allocation " << n;
            EXPECT_EQ(g.result(), expected) << "allocation " << n << ", compute " << again + 1 << " after it";
        }
    }
    EXPECT_GT(failed_runs, 0);
}

TEST(AllocFailure, ComputeAfterAFailedStepBuildIsWholeAndCorrect) { expect_computes_recover(false, false); }

// The graph changed in the middle since the pool last ran it: the steps are
// rebuilt by the calling thread while the others wait for them.
TEST(AllocFailure, ComputeAfterAFailedRebuildOfAChangedGraphIsWholeAndCorrect) {
    expect_computes_recover(false, true);
}

// Convolution kernels on every thread: a shortage on any of them fails the
// compute (no exception leaves a pool thread) and the next compute is exact.
TEST(AllocFailure, ConvolutionShortageOnAnyThreadFailsTheComputeAlone) { expect_computes_recover(true, false); }

// The convolution kernels take their scratch from the plan's work buffer:
// once a pool has built its steps, a compute of each kind of convolution
// runs with every allocation failing and gives the bytes it gave before.
TEST(AllocFailure, ConvolutionKernelsAllocateNothingWhileComputing) {
    if (!alloc_fail::c_heap_hooked()) GTEST_SKIP() << "the C heap cannot be made to fail here";
#ifdef _WIN32
    // Under wine the run hangs once every C heap allocation fails while the
    // pool's threads run; the kernels' own paths run in the other builds.
    GTEST_SKIP() << "every C heap allocation failing while the pool runs hangs under wine";
#endif
    quiet_log quiet;
    const struct {
        const char* kind;
        int64_t iw, ih, ic, kw, kh, oc;
        int s, p;
        bool f16;
    } cases[] = {
        {"padded rows in register tiles", 49, 5, 4, 3, 3, 13, 1, 1, false},
        {"up-sampling rows", 16, 30, 5, 2, 2, 21, 1, 1, false},
        {"narrow rows across channels", 9, 7, 5, 2, 2, 64, 1, 1, false},
        {"narrow rows in bands", 6, 9, 3, 3, 3, 12, 1, 1, false},
        {"pointwise plane read flattened", 200, 3, 9, 1, 1, 15, 1, 0, false},
        {"pointwise, weights past the stack's", 64, 4, 80, 1, 1, 72, 1, 0, false},
        {"half-precision kernel widened once", 49, 5, 4, 3, 3, 13, 1, 1, true},
        {"strided rows of few channels", 40, 6, 3, 3, 3, 5, 2, 1, false},
        {"strided, unfolded patches", 23, 6, 3, 3, 3, 24, 2, 1, false},
    };
    const int n_threads = 4;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.kind);
        ovra_context* ctx = ovra_init({8u << 20, nullptr, false});
        ASSERT_NE(ctx, nullptr);
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        ovra_tensor* w = ovra_new_tensor_4d(ctx, k.f16 ? OVRA_TYPE_F16 : OVRA_TYPE_F32, k.kw, k.kh, k.ic, k.oc);
        ovra_tensor* x = ovra_new_tensor_4d(ctx, OVRA_TYPE_F32, k.iw, k.ih, k.ic, 2);
        for (int64_t i = 0; i < ovra_nelements(w); i++) {
            if (k.f16) static_cast<uint16_t*>(w->data)[i] = ovra_fp32_to_fp16(u(rng));
            else static_cast<float*>(w->data)[i] = u(rng);
        }
        for (int64_t i = 0; i < ovra_nelements(x); i++) static_cast<float*>(x->data)[i] = u(rng);
        ovra_tensor* y = ovra_conv_2d_direct(ctx, w, x, k.s, k.s, k.p, k.p, 1, 1);
        ovra_cgraph* graph = ovra_new_graph_custom(ctx, 16, false);
        ovra_build_forward_expand(graph, y);
        {
            cpu_run r(graph, n_threads);
            ASSERT_NE(r.pool, nullptr);
            for (int warm = 0; warm < 3; warm++) ASSERT_EQ(ovra_graph_compute(graph, &r.plan), OVRA_EXIT_SUCCESS);
            const uint8_t* d = static_cast<const uint8_t*>(y->data);
            const std::vector<uint8_t> expected(d, d + ovra_nbytes(y));
            memset(y->data, 0xA5, ovra_nbytes(y));
            ovra_status st = OVRA_EXIT_SUCCESS;
            {
                alloc_fail::scope armed;
                alloc_fail::fail_from(1);
                st = ovra_graph_compute(graph, &r.plan);
            }
            EXPECT_EQ(st, OVRA_EXIT_SUCCESS);
            EXPECT_EQ(std::vector<uint8_t>(d, d + ovra_nbytes(y)), expected);
        }
        ovra_free(ctx);
    }
}

// Each allocation of a pool failing alone, its lock and condition included:
// null, or a pool that runs a graph.
TEST(AllocFailure, ThreadPoolGivesNullWhenItsLockConditionOrMemoryFails) {
    quiet_log quiet;
    cpu_graph g(false);
    std::vector<uint8_t> expected;
    {
        cpu_run r(g.graph, 3);
        ASSERT_EQ(ovra_graph_compute(g.graph, &r.plan), OVRA_EXIT_SUCCESS);
        expected = g.result();
    }
    ovra_threadpool_params p = ovra_threadpool_params_default(3);
    const long total = allocations_of([&] { ovra_threadpool_free(ovra_threadpool_new(&p)); });
    ASSERT_GE(total, 3);  // the lock, the condition, the pool
    int nulls = 0;
    for (long n = 1; n <= total + 1; n++) {
        ovra_threadpool* pool = nullptr;
        {
            alloc_fail::scope armed;
            if (n <= total) alloc_fail::fail_nth(n);
            else alloc_fail::fail_from(1);
            pool = ovra_threadpool_new(&p);
        }
        if (pool == nullptr) {
            nulls++;
            continue;
        }
        ovra_cplan plan = ovra_graph_plan(g.graph, 3, pool);
        std::vector<uint8_t> work(plan.work_size + 1);
        plan.work_data = work.data();
        memset(g.out->data, 0, ovra_nbytes(g.out));
        EXPECT_EQ(ovra_graph_compute(g.graph, &plan), OVRA_EXIT_SUCCESS) << "allocation " << n;
        EXPECT_EQ(g.result(), expected) << "allocation " << n;
        ovra_threadpool_free(pool);
    }
    EXPECT_GE(nulls, 3);
}

// Counting the CPUs a thread may run on, with each of its allocations failing
// alone and with all of them failing: a count, never an exception (a backend
// counts them while it starts, where an exception left what it had made).
TEST(AllocFailure, CountingTheAllowedCpusGivesACountWhenMemoryRunsOut) {
    const int expected = ovra_plat_cpu_count();
    ASSERT_GT(expected, 0);
    bool mask[4096];
    const int expected_mask = ovra_plat_process_affinity(mask, 4096);
    const long total = allocations_of([&] {
        ovra_plat_cpu_count();
        ovra_plat_process_affinity(mask, 4096);
    });
    for (long n = 1; n <= total + 1; n++) {
        int count = -1, in_mask = -1;
        try {
            alloc_fail::scope armed;
            if (n <= total) alloc_fail::fail_nth(n);
            else alloc_fail::fail_from(1);
            count = ovra_plat_cpu_count();
            in_mask = ovra_plat_process_affinity(mask, 4096);
        } catch (const std::bad_alloc&) {
            ADD_FAILURE() << "allocation " << n << " threw";
            continue;
        }
        // Without its set the count is the system's online CPUs, the mask empty.
        EXPECT_TRUE(count == expected || count == ovra_plat_cpu_count_online()) << "allocation " << n;
        EXPECT_TRUE(in_mask == expected_mask || in_mask == 0) << "allocation " << n;
    }
    EXPECT_EQ(ovra_plat_cpu_count(), expected);
}

// The room a context's tensors take in a buffer type, with each allocation
// failing alone and with all of them failing: the size, or 0 where the list
// of tensors could not be made; never an exception out of the C interface,
// and the list is freed (the sanitizer build sees a leak).
TEST(AllocFailure, SizingAContextsTensorsGivesTheSizeOrZeroWhenMemoryRunsOut) {
    quiet_log quiet;
    ovra_context* ctx = ovra_init({8 * ovra_tensor_overhead(), nullptr, true});
    ASSERT_NE(ctx, nullptr);
    ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, 16, 4);
    ovra_new_tensor_1d(ctx, OVRA_TYPE_F16, 33);
    ovra_new_tensor_3d(ctx, OVRA_TYPE_I32, 5, 3, 2);
    ovra_backend_buffer_type_t buft = ovra_backend_cpu_buffer_type();
    const size_t a = ovra_backend_buft_get_alignment(buft);
    const size_t expected = (256 + a - 1) / a * a + (66 + a - 1) / a * a + (120 + a - 1) / a * a;
    EXPECT_EQ(ovra_backend_alloc_ctx_tensors_from_buft_size(ctx, buft), expected);
    const long total = allocations_of([&] { ovra_backend_alloc_ctx_tensors_from_buft_size(ctx, buft); });
    ASSERT_GE(total, 1);  // the list of tensors
    for (long n = 1; n <= total + 1; n++) {
        size_t size = 1;
        try {
            alloc_fail::scope armed;
            if (n <= total) alloc_fail::fail_nth(n);
            else alloc_fail::fail_from(1);
            size = ovra_backend_alloc_ctx_tensors_from_buft_size(ctx, buft);
        } catch (const std::bad_alloc&) {
            ADD_FAILURE() << "allocation " << n << " threw";
            continue;
        }
        EXPECT_TRUE(size == expected || size == 0) << "allocation " << n << ": " << size;
    }
    ovra_free(ctx);
}

// The scheduler's planning and placement: with each of their allocations
// failing alone, reserving or allocating the graph gives false, and the same
// scheduler then runs the graph to the bytes of one that saw no failure.
TEST(AllocFailure, SchedulerPlanningFailsCleanlyAndRunsTheGraphAfterwards) {
    if (!alloc_fail::c_heap_hooked()) GTEST_SKIP() << "the C heap cannot be made to fail here";
    quiet_log quiet;
    ovra_backend_t b = cpu_backend();
    ovra_backend_set_n_threads(b, 2);
    // The graph's tensors in a record-only context; the inputs in a buffer of their own.
    struct graph_on_sched {
        ovra_context* ctx = nullptr;
        ovra_backend_buffer_t inputs = nullptr;
        ovra_cgraph* graph = nullptr;
        ovra_tensor* out = nullptr;
        graph_on_sched() {
            ctx = ovra_init({64 * ovra_tensor_overhead() + ovra_graph_overhead_custom(64, false), nullptr, true});
            ovra_tensor* w = ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, 32, 32);
            ovra_tensor* x = ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, 32, 4);
            inputs = ovra_backend_alloc_ctx_tensors(ctx, cpu_backend());
            std::vector<float> wv(32 * 32), xv(32 * 4);
            for (size_t i = 0; i < wv.size(); i++) wv[i] = float(int(i % 13) - 6) / 8.0f;
            for (size_t i = 0; i < xv.size(); i++) xv[i] = float(int(i % 7) - 3) / 4.0f;
            ovra_backend_tensor_set(w, wv.data(), 0, sizeof(float) * wv.size());
            ovra_backend_tensor_set(x, xv.data(), 0, sizeof(float) * xv.size());
            ovra_tensor* h = ovra_silu(ctx, ovra_mul_mat(ctx, w, x));
            out = ovra_add(ctx, ovra_mul_mat(ctx, w, h), x);
            ovra_set_output(out);
            graph = ovra_new_graph_custom(ctx, 64, false);
            ovra_build_forward_expand(graph, out);
        }
        ~graph_on_sched() {
            ovra_backend_buffer_free(inputs);
            ovra_free(ctx);
        }
        std::vector<float> result() const {
            std::vector<float> v((size_t)ovra_nelements(out));
            ovra_backend_tensor_get(out, v.data(), 0, ovra_nbytes(out));
            return v;
        }
    };
    auto run = [&](ovra_backend_sched_t s, graph_on_sched& g) {
        ovra_backend_sched_reset(s);
        if (!ovra_backend_sched_alloc_graph(s, g.graph)) return false;
        return ovra_backend_sched_graph_compute(s, g.graph) == OVRA_EXIT_SUCCESS;
    };
    std::vector<float> expected;
    {
        graph_on_sched g;
        ovra_backend_sched_t s = ovra_backend_sched_new(&b, nullptr, 1, 64, false, false);
        ASSERT_TRUE(run(s, g));
        expected = g.result();
        ovra_backend_sched_free(s);
    }
    using step_fn = bool (*)(ovra_backend_sched_t, ovra_cgraph*);
    const struct {
        const char* what;
        step_fn step;
    } steps[] = {
        {"reserve", [](ovra_backend_sched_t s, ovra_cgraph* g) { return ovra_backend_sched_reserve(s, g); }},
        {"alloc_graph",
         [](ovra_backend_sched_t s, ovra_cgraph* g) {
             ovra_backend_sched_reset(s);
             return ovra_backend_sched_alloc_graph(s, g);
         }},
    };
    for (const auto& step : steps) {
        long total = 0;
        {
            graph_on_sched g;
            ovra_backend_sched_t s = ovra_backend_sched_new(&b, nullptr, 1, 64, false, false);
            alloc_fail::count();
            EXPECT_TRUE(step.step(s, g.graph));
            total = alloc_fail::seen();
            alloc_fail::off();
            ovra_backend_sched_free(s);
        }
        ASSERT_GT(total, 0) << step.what;
        // n past the end: every allocation fails.
        for (long n = 1; n <= total + 1; n++) {
            graph_on_sched g;
            ovra_backend_sched_t s = ovra_backend_sched_new(&b, nullptr, 1, 64, false, false);
            ASSERT_NE(s, nullptr);
            bool ok = true;
            {
                alloc_fail::scope armed;
                if (n <= total) alloc_fail::fail_nth(n);
                else alloc_fail::fail_from(1);
                ok = step.step(s, g.graph);
            }
            // Placing may plan again after a failure and succeed: then the graph runs as placed.
            if (ok && step.step == steps[1].step) {
                EXPECT_EQ(ovra_backend_sched_graph_compute(s, g.graph), OVRA_EXIT_SUCCESS);
                EXPECT_EQ(g.result(), expected) << step.what << ", allocation " << n;
            } else {
                EXPECT_FALSE(ok) << step.what << " succeeded though its allocation " << n << " of " << total
                                 << " failed";
            }
            if (n > total) {
                EXPECT_FALSE(ok) << step.what << " succeeded without memory";
            }
            EXPECT_TRUE(run(s, g)) << step.what << ", allocation " << n;
            EXPECT_EQ(g.result(), expected) << step.what << ", allocation " << n;
            ovra_backend_sched_free(s);
        }
    }
}

// What the planning could not grow or make, in its own words: a weight on a
// second backend makes the product's input a split input, and a parallel
// scheduler lists 31 graph inputs, one past its first list.
TEST(AllocFailure, SchedulerPlanningNamesWhatItCouldNotGrow) {
    if (!alloc_fail::c_heap_hooked()) GTEST_SKIP() << "the C heap cannot be made to fail here";
    static std::string logged;
    ovra_log_set([](ovra_log_level, const char* text, void*) { logged += text; }, nullptr);
    fake::BuftConfig gpu_memory;
    gpu_memory.name = "GPU_BUF";
    fake::BufferType gpu_buft{gpu_memory};
    fake::Backend gpu{"GPU", OVRA_BACKEND_DEVICE_TYPE_GPU, gpu_buft.get()};
    fake::Backend cpu{"CPU", OVRA_BACKEND_DEVICE_TYPE_CPU, ovra_backend_cpu_buffer_type()};
    ovra_context* wctx = ovra_init({4 * ovra_tensor_overhead(), nullptr, true});
    ovra_tensor* w = ovra_set_name(ovra_new_tensor_1d(wctx, OVRA_TYPE_F32, 8), "w");
    ovra_backend_buffer_t wbuf = ovra_backend_alloc_ctx_tensors_from_buft(wctx, gpu_buft.get());
    ovra_backend_buffer_set_usage(wbuf, OVRA_BACKEND_BUFFER_USAGE_WEIGHTS);
    ovra_backend_t backends[2] = {gpu.get(), cpu.get()};
    // A fresh graph for each scheduler: planning points the graph's sources at its copies.
    struct graph_of {
        ovra_context* ctx = nullptr;
        ovra_cgraph* graph = nullptr;
        explicit graph_of(ovra_tensor* w) {
            ctx = ovra_init({128 * ovra_tensor_overhead() + ovra_graph_overhead_custom(128, false), nullptr, true});
            ovra_tensor* y = nullptr;
            for (int i = 0; i < 31; i++) {
                ovra_tensor* x = ovra_format_name(ovra_new_tensor_1d(ctx, OVRA_TYPE_F32, 8), "x%d", i);
                ovra_set_input(x);
                y = y == nullptr ? ovra_mul(ctx, w, x) : ovra_add(ctx, y, x);
            }
            ovra_set_output(y);
            graph = ovra_new_graph_custom(ctx, 128, false);
            ovra_build_forward_expand(graph, y);
        }
        ~graph_of() { ovra_free(ctx); }
    };
    auto plan = [&] {
        ovra_backend_sched_t s = ovra_backend_sched_new(backends, nullptr, 2, 128, true, false);
        EXPECT_NE(s, nullptr);
        alloc_fail::count();
        return s;
    };
    long total = 0;
    {
        graph_of g(w);
        ovra_backend_sched_t s = plan();
        EXPECT_TRUE(ovra_backend_sched_reserve(s, g.graph));
        total = alloc_fail::seen();
        alloc_fail::off();
        ovra_backend_sched_free(s);
    }
    ASSERT_GT(total, 0);
    std::string all;
    for (long n = 1; n <= total; n++) {
        graph_of g(w);
        ovra_backend_sched_t s = ovra_backend_sched_new(backends, nullptr, 2, 128, true, false);
        ASSERT_NE(s, nullptr);
        logged.clear();
        {
            alloc_fail::scope armed;
            alloc_fail::fail_nth(n);
            ovra_backend_sched_reserve(s, g.graph);  // the sweep above checks the outcome
        }
        all += logged;
        ovra_backend_sched_free(s);
    }
    ovra_log_set(nullptr, nullptr);
    for (const char* line : {"ovra_backend_sched_split_graph: failed to initialize context\n",
                             "ovra_backend_sched_split_inputs_grow: failed to allocate 240 bytes\n",
                             "ovra_backend_sched_split_inputs_grow: failed to grow split inputs container\n",
                             "ovra_backend_sched_graph_inputs_grow: failed to allocate 480 bytes\n",
                             "ovra_backend_sched_graph_inputs_grow: failed to grow graph inputs container\n"}) {
        EXPECT_NE(all.find(line), std::string::npos) << line << "is not among:\n" << all;
    }
    ovra_backend_buffer_free(wbuf);
    ovra_free(wctx);
}

// The repacking type, when its context cannot be had at its first use, is
// not offered; the CPU device still runs its products. Its first use must be
// the process's, hence a child.
TEST(AllocFailure, RepackTypeWithoutItsContextIsNotOffered) {
    const char* test = "AllocFailure.RepackTypeWithoutItsContextIsNotOffered";
    if (const char* job = child_process::job()) {
        (void)job;
        quiet_log quiet;
        ovra_backend_reg_t reg = ovra_backend_cpu_reg();
        ovra_backend_dev_t dev = ovra_backend_reg_dev_get(reg, 0);
        ovra_backend_buffer_type_t repack = nullptr;
        {
            alloc_fail::scope armed;
            alloc_fail::fail_from(1);
            repack = ovra_backend_cpu_repack_buffer_type();
        }
        int code = 0;
        if (repack != nullptr) code |= 1;
        if (ovra_backend_dev_get_extra_bufts(dev)[0] != nullptr) code |= 2;
        // A product on the device's own memory is still supported and runs.
        cpu_graph g(false);
        if (!ovra_backend_dev_supports_op(dev, g.out)) code |= 4;
        cpu_run r(g.graph, 2);
        if (ovra_graph_compute(g.graph, &r.plan) != OVRA_EXIT_SUCCESS) code |= 8;
        child_process::finish(code);
    }
    const child_process::outcome child = child_process::run_self(test, "1");
    EXPECT_EQ(child.status, 0) << "1: the type was offered, 2: it was listed, 4: a product was refused, "
                               << "8: the product failed\n"
                               << child.err;
}

// ---- the meta backend ----

// Two products split over two CPU members, summed into a mirrored result,
// with their inputs drawn once.
struct meta_graph {
    static constexpr int64_t K = 16, M = 12, N = 3;
    metatest::StateTable table;
    std::vector<ovra_backend_dev_t> members{metatest::cpu_dev(), metatest::cpu_dev()};
    ovra_backend_dev_t dev = nullptr;
    ovra_backend_t backend = nullptr;
    ovra_context* wctx = nullptr;
    ovra_context* gctx = nullptr;
    ovra_backend_buffer_t wbuf = nullptr;
    ovra_gallocr_t galloc = nullptr;
    ovra_cgraph* graph = nullptr;
    ovra_tensor* x = nullptr;
    ovra_tensor* y = nullptr;

    meta_graph() {
        metatest::ss_t rows = metatest::ss_axis(OVRA_BACKEND_SPLIT_AXIS_1);
        rows.ne[0] = 8;
        rows.ne[1] = 4;
        metatest::ss_t cols = rows;
        cols.axis = OVRA_BACKEND_SPLIT_AXIS_0;
        table.states["w1"] = rows;
        table.states["w2"] = cols;
        dev = ovra_backend_meta_device(members.data(), members.size(), metatest::StateTable::lookup, &table);
        backend = ovra_backend_dev_init(dev, nullptr);
        ovra_backend_buffer_type_t buft = ovra_backend_meta_device_get_buffer_type(dev);
        wctx = metatest::new_ctx(8);
        gctx = metatest::new_ctx(64);
        ovra_tensor* w1 = ovra_set_name(ovra_new_tensor_2d(wctx, OVRA_TYPE_F32, K, M), "w1");
        ovra_tensor* w2 = ovra_set_name(ovra_new_tensor_2d(wctx, OVRA_TYPE_F32, M, K), "w2");
        ovra_tensor* b = ovra_set_name(ovra_new_tensor_1d(wctx, OVRA_TYPE_F32, K), "b");  // mirrored
        wbuf = ovra_backend_alloc_ctx_tensors_from_buft(wctx, buft);
        std::vector<float> v1(K * M), v2(M * K), xv(K * N);
        for (size_t i = 0; i < v1.size(); i++) v1[i] = std::sin(0.3f * (float)i);
        for (size_t i = 0; i < v2.size(); i++) v2[i] = std::cos(0.7f * (float)i);
        for (size_t i = 0; i < xv.size(); i++) xv[i] = std::sin(1.1f * (float)i + 0.5f);
        ovra_backend_tensor_set(w1, v1.data(), 0, sizeof(float) * v1.size());
        ovra_backend_tensor_set(w2, v2.data(), 0, sizeof(float) * v2.size());
        ovra_backend_tensor_set(b, xv.data(), 0, sizeof(float) * K);
        x = ovra_set_name(ovra_new_tensor_2d(gctx, OVRA_TYPE_F32, K, N), "x");
        ovra_set_input(x);
        // The partial products are summed where the mirrored bias is added.
        y = ovra_add(gctx, ovra_mul_mat(gctx, w2, ovra_tanh(gctx, ovra_mul_mat(gctx, w1, x))), b);
        ovra_set_output(y);
        graph = ovra_new_graph_custom(gctx, 64, false);
        ovra_build_forward_expand(graph, y);
        galloc = ovra_gallocr_new_n(&buft, 1);
        EXPECT_TRUE(ovra_gallocr_alloc_graph(galloc, graph));
        x_values = xv;
    }
    ~meta_graph() {
        ovra_gallocr_free(galloc);
        ovra_backend_buffer_free(wbuf);
        ovra_free(gctx);
        ovra_free(wctx);
        ovra_backend_free(backend);
    }
    meta_graph(const meta_graph&) = delete;
    meta_graph& operator=(const meta_graph&) = delete;

    std::vector<float> x_values;

    // The input is set before each compute, as the members' copies of a graph's tensors are remade.
    void set_input() { ovra_backend_tensor_set(x, x_values.data(), 0, sizeof(float) * x_values.size()); }
    ovra_status compute() {
        const ovra_status st = ovra_backend_graph_compute_async(backend, graph);
        ovra_backend_synchronize(backend);
        return st;
    }
    std::vector<float> result() const {
        std::vector<float> out((size_t)ovra_nelements(y));
        ovra_backend_tensor_get(y, out.data(), 0, ovra_nbytes(y));
        return out;
    }
};

// Each allocation of a meta backend's first compute (where it builds its
// members' graphs and their context) failing alone: the compute succeeds or
// reports the shortage, and the next one gives the result of a compute that
// saw none.
TEST(AllocFailure, MetaComputeAfterAShortageIsCorrect) {
    quiet_log quiet;
    std::vector<float> expected;
    long total = 0;
    {
        meta_graph g;
        g.set_input();
        ASSERT_EQ(g.compute(), OVRA_EXIT_SUCCESS);
        expected = g.result();
    }
    {
        meta_graph g;
        alloc_fail::count();
        g.set_input();
        ASSERT_EQ(g.compute(), OVRA_EXIT_SUCCESS);
        total = alloc_fail::seen();
        alloc_fail::off();
        ASSERT_EQ(g.result(), expected);
    }
    ASSERT_GT(total, 0);
    int failed_runs = 0;
#ifdef _WIN32
    // The last case, every allocation failing, is left out there: the thread
    // library's own code, its allocations failing too, overflows its stack
    // and the process ends at once (under wine with status 0).
    const long last = total;
#else
    const long last = total + 1;
#endif
    for (long n = 1; n <= last; n++) {
        meta_graph g;
        ovra_status st = OVRA_EXIT_SUCCESS;
        {
            alloc_fail::scope armed;
            if (n <= total) alloc_fail::fail_nth(n);
            else alloc_fail::fail_from(1);
            g.set_input();
            st = g.compute();
        }
        // A compute thread whose start fails inside the C library for want of
        // memory comes back from it as EAGAIN, a thread the system would not
        // start: that is the pool's failure status, not the allocation one.
        EXPECT_TRUE(st == OVRA_EXIT_SUCCESS || st == OVRA_STATUS_ALLOC_FAILED || st == OVRA_STATUS_FAILED)
            << "allocation " << n << ": " << st;
        failed_runs += st != OVRA_EXIT_SUCCESS;
        for (int again = 0; again < 2; again++) {
            g.set_input();
            ASSERT_EQ(g.compute(), OVRA_EXIT_SUCCESS) << "allocation " << n;
            EXPECT_EQ(g.result(), expected) << "allocation " << n << ", compute " << again + 1 << " after it";
        }
    }
    EXPECT_GT(failed_runs, 0);
}

// A compute whose threads the system will not start fails with the pool's
// status, or the allocation one where the system's reason is a memory
// shortage; the log names the thread and the system's own reason, and the
// next compute, with threads to be had, gives the bytes of one that saw none.
TEST(ThreadRefusal, ComputeNamesTheSystemsReasonAndItsKind) {
#if defined(_WIN32) && !defined(ALLOC_FAIL_WRAPPED_THREADS)
    GTEST_SKIP() << "thread creation cannot be made to fail in this build";
#else
    const struct {
        unsigned long code;
        ovra_status status;
    } cases[] = {
#ifdef _WIN32
        {8 /* ERROR_NOT_ENOUGH_MEMORY */, OVRA_STATUS_ALLOC_FAILED},
        {14 /* ERROR_OUTOFMEMORY */, OVRA_STATUS_ALLOC_FAILED},
        {164 /* ERROR_MAX_THRDS_REACHED */, OVRA_STATUS_FAILED},
        {5 /* ERROR_ACCESS_DENIED */, OVRA_STATUS_FAILED},
#else
        {EAGAIN, OVRA_STATUS_FAILED},
        {EPERM, OVRA_STATUS_FAILED},
#endif
    };
    std::vector<uint8_t> expected;
    {
        cpu_graph g(false);
        ovra_cplan plan = ovra_graph_plan(g.graph, 3, nullptr);
        std::vector<uint8_t> work(plan.work_size + 1);
        plan.work_data = work.data();
        ASSERT_EQ(ovra_graph_compute(g.graph, &plan), OVRA_EXIT_SUCCESS);
        expected = g.result();
    }
    for (const auto& c : cases) {
        cpu_graph g(false);
        ovra_cplan plan = ovra_graph_plan(g.graph, 3, nullptr);
        std::vector<uint8_t> work(plan.work_size + 1);
        plan.work_data = work.data();
        ovra_status st = OVRA_EXIT_SUCCESS;
        std::vector<std::string> lines;
        std::string reason;
        {
            log_capture log;
            thread_refusal::code = c.code;
            st = ovra_graph_compute(g.graph, &plan);
            thread_refusal::code = 0;
            lines = log.lines;
        }
#ifdef _WIN32
        // The system's own text for the code, in the user's language.
        EXPECT_EQ(ovra_plat_last_error(), int(c.code));
        reason = ovra_plat_last_error_text();
        EXPECT_EQ(reason.find("Win32 error code"), std::string::npos) << reason;
#else
        reason = strerror(int(c.code));
#endif
        EXPECT_EQ(st, c.status) << "code " << c.code;
        EXPECT_EQ(lines, std::vector<std::string>{"cannot start compute thread 2 of 3: " + reason + "\n"})
            << "code " << c.code;
        memset(g.out->data, 0xA5, ovra_nbytes(g.out));
        ASSERT_EQ(ovra_graph_compute(g.graph, &plan), OVRA_EXIT_SUCCESS) << "code " << c.code;
        EXPECT_EQ(g.result(), expected) << "code " << c.code;
    }
#endif
}

// A diagnostic longer than the writer's own buffer, without memory to format
// it whole, goes out as much as fits and still ends its line: the next
// diagnostic (the out-of-memory line that follows, say) starts a line of
// its own. Run in a child, whose standard error is read. Only the text's own
// allocation fails, the last of the call (a C runtime's formatter may make
// some before it): one call with memory counts them.
TEST(AllocFailure, ALongDiagnosticWithoutMemoryStillEndsItsLine) {
    if (!alloc_fail::c_heap_hooked()) GTEST_SKIP() << "the C heap cannot be made to fail here";
    const char* test = "AllocFailure.ALongDiagnosticWithoutMemoryStillEndsItsLine";
    const std::string text = "[T] " + std::string(3000, 'x');
    if (const char* job = child_process::job()) {
        (void)job;
        alloc_fail::count();
        ovra_plat_log_printf("%s\n", text.c_str());
        const long n = alloc_fail::seen();
        alloc_fail::off();
        if (n < 1) child_process::finish(3);
        {
            alloc_fail::scope armed;
            alloc_fail::fail_nth(n);
            ovra_plat_log_printf("%s\n", text.c_str());
        }
        ovra_plat_log_printf("%s", "[T] FATAL: out of memory\n");
        child_process::finish(0);
    }
    const child_process::outcome child = child_process::run_self(test, "1");
    ASSERT_EQ(child.status, 0) << "3: the text took no allocation\n" << child.err;
    ASSERT_EQ(child.err.compare(0, text.size() + 1, text + "\n"), 0) << child.err;
    const std::string rest = child.err.substr(text.size() + 1);
    const size_t end = rest.find('\n');
    ASSERT_NE(end, std::string::npos) << rest;
    // A beginning of the long line, then the next line whole.
    EXPECT_GT(end, 100u);
    EXPECT_LT(end, text.size());
    EXPECT_EQ(rest.substr(0, end), text.substr(0, end));
    EXPECT_EQ(rest.substr(end + 1), "[T] FATAL: out of memory\n");
}

// The kind of a refused thread start is the system's reason, not whatever a
// log sink's own calls leave behind: a sink that waited on a full non-blocking
// pipe, or looked for a file, has failed calls of its own by the time the
// pool decides what its failure was.
TEST(ThreadRefusal, AMemoryShortageStaysOneWhateverTheLogSinkDoes) {
#if defined(_WIN32) && !defined(ALLOC_FAIL_WRAPPED_THREADS)
    GTEST_SKIP() << "thread creation cannot be made to fail in this build";
#else
#ifdef _WIN32
    const unsigned long shortage = 8;  // ERROR_NOT_ENOUGH_MEMORY
#else
    const unsigned long shortage = ENOMEM;
#endif
    struct sink_state {
        std::vector<std::string> lines;
    } state;
    auto sink = [](ovra_log_level level, const char* text, void* user_data) {
        if (level != OVRA_LOG_LEVEL_ERROR) return;
        static_cast<sink_state*>(user_data)->lines.emplace_back(text);
        // A failed call of the sink's own: nothing of that name exists.
        (void)ovra_plat_remove("no-such-folder-for-the-log/no-such-file");
    };
    cpu_graph g(false);
    ovra_cplan plan = ovra_graph_plan(g.graph, 3, nullptr);
    std::vector<uint8_t> work(plan.work_size + 1);
    plan.work_data = work.data();
    ovra_log_set(sink, &state);
    thread_refusal::code = shortage;
    const ovra_status st = ovra_graph_compute(g.graph, &plan);
    thread_refusal::code = 0;
    ovra_log_set(nullptr, nullptr);
    EXPECT_EQ(st, OVRA_STATUS_ALLOC_FAILED);
    ASSERT_EQ(state.lines.size(), 1u);
    EXPECT_EQ(state.lines[0].rfind("cannot start compute thread 2 of 3: ", 0), 0u) << state.lines[0];
#endif
}

#ifdef _WIN32
// A line longer than the console writer's stack buffer, without memory for
// one that holds it whole, goes out in the stack buffer's pieces: every
// character shows in order, a pair of UTF-16 units falling on each boundary
// of the pieces among them. Run in a child with a console of its own on
// code page 850; 2 or 3 when it cannot be made.
int console_line_without_memory() {
    FreeConsole();
    if (!AllocConsole() || !SetConsoleOutputCP(850)) return 2;
    const HANDLE con = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
    const int fd = con == INVALID_HANDLE_VALUE ? -1 : _open_osfhandle(reinterpret_cast<intptr_t>(con), _O_WRONLY);
    FILE* out = fd < 0 ? nullptr : _fdopen(fd, "wb");
    if (out == nullptr) return 3;
    std::string text;
    std::wstring want;
    for (int i = 0; want.size() < 3000; i++) {
        if (want.size() % 1024 == 1023) {
            text += "\xf0\x9f\x98\x80";
            want += L"\U0001F600";
        } else if (i % 3 == 0) {
            text += "\xc3\xa9";
            want += L"\u00e9";
        } else {
            text += char('a' + i % 26);
            want += wchar_t(L'a' + i % 26);
        }
    }
    // A thread's first check for a failure takes its thread-local storage
    // from the heap: taken here, while that may succeed.
    {
        alloc_fail::scope primed;
        alloc_fail::fail_nth(1);
        delete[] new (std::nothrow) char[1];
    }
    bool written = false;
    long refused = 0;
    {
        alloc_fail::scope armed;
        alloc_fail::fail_from(1);
        written = ovra_plat_write_all(out, text.data(), text.size());
        refused = alloc_fail::failed();
    }
    std::wstring shown(want.size() + 8, L'\0');
    DWORD got = 0;
    if (!ReadConsoleOutputCharacterW(con, &shown[0], DWORD(shown.size()), COORD{0, 0}, &got)) return 5;
    shown.resize(got < want.size() ? got : want.size());
    if (written && refused > 0 && shown == want) return 0;
    size_t at = 0;
    while (at < shown.size() && shown[at] == want[at]) at++;
    fprintf(stderr, "written %d, %ld allocations refused, shown %zu of %zu units, first difference at %zu\n",
            int(written), refused, shown.size(), want.size(), at);
    return 1;
}

TEST(AllocFailure, AConsoleLineWithoutMemoryShowsWholeInPieces) {
    EXPECT_EXIT(exit(console_line_without_memory()), ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
