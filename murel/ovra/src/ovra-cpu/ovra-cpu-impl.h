// Contract between the CPU graph walk and every CPU kernel: compute
// parameters, the thread pool record, start-up tables and CPU type traits.
#pragma once

#include "ovra-backend.h"
#include "ovra-cpu.h"
#include "ovra-impl.h"
#include "ovra-platform.h"
#include "ovra-sync.h"

#include <immintrin.h>

#include <atomic>
#include <memory>
#include <vector>

// ---- per-thread compute parameters ----

struct ovra_compute_params {
    int ith;                              // this thread's index
    int nth;                              // active threads of the run
    size_t wsize;                         // the plan's work_size
    void* wdata;                          // the plan's work_data, shared by all threads
    struct ovra_threadpool* threadpool;   // barrier and chunk counter
    bool use_ref;                         // reference paths only
};

// ---- thread pool ----

namespace ovra {
namespace cpu {
class tensor_traits;
}
}  // namespace ovra

// One step of a claimed run: its chunks may run on any thread, in any order,
// once the previous step is complete; a collective step runs on every active
// thread with its own index (its kernel meets the others at barriers inside).
struct ovra_walk_step {
    enum kind_t { chunks, collective, split } kind;
    int32_t n_chunks;                     // chunks; for a collective step, the active threads
    int32_t split_step;                   // for a split node: which of its steps
    struct ovra_tensor* node;
    struct ovra_tensor* fused;            // the MUL computed with an RMS_NORM node, the ADD ending a snake run,
                                          // the copy a convolution stores into, else null
    ovra::cpu::tensor_traits* traits;     // the extra kernel of a split node, null for the generic one
    int32_t wait_begin, wait_end;         // steps complete before this one starts
    // A product whose threads each convert its input for themselves: the key
    // of that conversion (steps of one key read one conversion), else -1.
    int32_t private_prep = -1;
    // The input that each thread of such a product makes for itself ahead of
    // that conversion (an index into the run's folds; its nodes take no
    // step), else -1.
    int32_t fold = -1;
    // The addition this product's chunks store into, adding its other term
    // to the rows they wrote (the product's own result is never written), else null.
    struct ovra_tensor* epilogue = nullptr;
    // A chain of small nodes that one thread runs one after another in a
    // single chunk (the run's chained nodes [serial_begin, serial_end)), the
    // first of them `node`; empty for any other step.
    int32_t serial_begin = 0, serial_end = 0;
    // A product's weights its threads ask the caches for while they wait to
    // start it: the run's prefetch entries [prefetch, prefetch + threads), else -1.
    int32_t prefetch = -1;
};

// The weight bytes one thread of a product step asks for ahead of its chunks.
struct ovra_walk_prefetch {
    const char* data;
    size_t bytes;
};

// A node of such a chain, with the node its kernel computes with it (as `fused` of a step).
struct ovra_walk_chained {
    struct ovra_tensor* node;
    struct ovra_tensor* fused;
};

// A product input that its products make for themselves, thread by thread:
// the nodes that make it in the graph's order, the last one its maker, each
// an element-wise node, a contiguous copy or an RMS_NORM + MUL pair (the
// MUL, with the norm), each but the maker read by the others alone.
struct ovra_walk_fold {
    static const int k_max_parts = 6;
    struct part {
        const struct ovra_tensor* node;
        struct ovra_tensor* norm;  // the RMS_NORM of a pair, else null
        int32_t index;             // the node's in the graph
    };
    part parts[k_max_parts];
    int n_parts = 0;
    const struct ovra_tensor* maker() const { return parts[n_parts - 1].node; }
    int part_of(const struct ovra_tensor* t) const {
        for (int i = 0; i < n_parts; ++i) {
            if (parts[i].node == t || parts[i].norm == t) return i;
        }
        return -1;
    }
};

// Counters of claimed runs, sixteen slots a line. A step's finished chunks
// count in slot 0 of a line of its own, and the last chunk to finish marks
// the step complete in slot 0 of another, which the threads waiting for the
// step read: they do not take that line from the finishing threads at every
// chunk. Thread t's segment counters (the next chunk of its segment of each
// step) fill lines of their own, step by step: the thread claims its own
// chunks there without writing to a line the others wait on or claim from.
struct alignas(64) ovra_walk_line {
    std::atomic<int> slot[16];
};

// The steps of one claimed run. Runs alternate between two sets of records,
// so a thread still passing through a finished run (it claims nothing there)
// never reads a record that is being rebuilt, and never touches the graph.
// Each set keeps the steps of a few graphs, so that graphs that take turns on
// one pool (a drafter's, its target's verifying batch) keep their steps.
struct ovra_walk_run {
    std::vector<ovra_walk_step> steps;
    std::unique_ptr<ovra_walk_line[]> counters;  // a line a step twice, then thread_lines a thread
    size_t n_counters = 0;
    int threads = 0;                      // threads the steps are built for
    size_t thread_lines = 0;              // lines of a thread's segment counters
    std::vector<int32_t> segment_bounds;  // two a thread and step: the first chunk of its segment and the end
    size_t last_begin = 0;                // first step of the last group of independent steps
    size_t n_groups = 0;                  // groups of independent steps: the waits of one run
    std::atomic<int> entered{0};          // threads inside this record
    std::atomic<int> claimed_run{-1};     // graph_state of the claimed run this record is built for, -1 none
    std::atomic<int> plain_run{-1};       // graph_state of the run walked node by node, -1 none
    void* wdata = nullptr;
    size_t wsize = 0;
    // What the steps were built from (thread count, work buffer, then each
    // node and a digest of its operator, shape, memory and sources), so that
    // the same graph run again walks the same steps.
    std::vector<uint64_t> key;
    std::vector<int32_t> order;           // the graph's node indices in the order of the steps
    // The check and reset before a run, in chunks any of its threads take.
    int prep_chunks = 0;
    const struct ovra_cgraph* prep_graph = nullptr;
    const struct ovra_cplan* prep_plan = nullptr;
    alignas(64) std::atomic<int> prep_next{0};  // the next chunk to take
    std::atomic<int> prep_done{0};              // chunks done
    std::atomic<int> prep_changed{0};           // a chunk found a node that is not as the steps were built for
    alignas(64) std::atomic<int> walk_ready{0}; // 1 once the steps fit the graph and their counters are reset
    size_t private_bytes = 0;             // each thread's area for its own conversions, at the buffer's end
    std::vector<ovra_walk_fold> folds;    // inputs folded into the products that read them
    std::vector<ovra_walk_chained> chained;  // the nodes of chains of small steps, chain by chain
    std::vector<ovra_walk_prefetch> prefetch;  // by product step, a thread each
    // By thread: the graph_state of the run in which another thread, its wait
    // for steps it passed over run out, took chunks of this thread's; then
    // the others take part in its small steps for the rest of that run.
    std::unique_ptr<std::atomic<int>[]> absent_in;
    int n_absent = 0;
};

// A thread's spinning in its waits: the rounds, adapted by the waits'
// outcomes, and until when (steady-clock nanoseconds) it counts as having
// lost its CPU while it spun (read by the pool's other threads).
struct ovra_spin {
    uint32_t rounds;
    std::atomic<int64_t> lost_until;
};

struct ovra_compute_state {
    ovra_plat_thread thread;              // empty for thread 0
    int last_graph;                       // graph_state this thread last acted on
    bool pending;                         // must run the current graph
    bool cpumask[OVRA_CPUMASK_SIZE];      // CPUs this thread is bound to
    struct ovra_threadpool* threadpool;
    int ith;
    ovra_spin spin;                       // this thread's spinning in claimed runs
    alignas(64) std::atomic<int64_t> segment_next;  // next job of this thread's segment (segmented claims)
};

struct ovra_threadpool {
    ovra_rwlock lock;                     // exclusive for state changes, shared before sleeping
    ovra_condition cond;                  // workers sleep on it; every state change broadcasts

    struct ovra_cgraph* cgraph;           // graph of the current run
    struct ovra_cplan* cplan;             // plan of the current run

    std::atomic<int> graph_state;         // high 16 bits: run counter; low 16: active threads
    alignas(64) std::atomic<int> barrier_count;
    alignas(64) std::atomic<int> barrier_passed;
    std::atomic<int> barrier_sleepers;    // threads asleep on barrier_passed, woken by the last to arrive
    alignas(64) std::atomic<int> current_chunk;
    alignas(64) std::atomic<int> stop;    // workers leave their loop
    std::atomic<int> pause;               // workers sleep until it is cleared
    std::atomic<int> abort_at;            // node index where every thread stops, -1 = none

    struct ovra_compute_state* workers;   // n_threads states
    int n_threads;
    int prio;
    uint32_t poll;
    std::atomic<int> status;              // ovra_status of the current run
    struct ovra_threadpool_profile* profile;  // null = not profiled

    // Record 2 * slot + parity, parity bit 16 of graph_state; the slot of
    // each parity's current run in walk_slot (set before its kick-off).
    static const int k_walk_slots = 4;
    ovra_walk_run walk[2 * k_walk_slots];
    std::atomic<int> walk_slot[2];
    uint64_t walk_used[2 * k_walk_slots];  // the calling thread's run count at each record's last run
    uint64_t walk_runs;
    alignas(64) std::atomic<int> walk_sleepers;  // threads asleep on a step's done counter
};

#define OVRA_GRAPH_THREADS(state) ((state) & 0xFFFF)

// Null when the pool's memory or one of its threads cannot be had (logged);
// `why` (may be null) then gets OVRA_STATUS_ALLOC_FAILED or, for a thread
// the system would not start for another reason than memory, OVRA_STATUS_FAILED.
struct ovra_threadpool* ovra_threadpool_new_impl(struct ovra_threadpool_params* params,
                                                 struct ovra_cgraph* cgraph, struct ovra_cplan* cplan,
                                                 enum ovra_status* why);
// Starts a run on n_threads threads and returns its graph_state.
int ovra_threadpool_kickoff(struct ovra_threadpool* tp, int n_threads);
// The graph_state the next kick-off will store.
int ovra_threadpool_next_state(struct ovra_threadpool* tp, int n_threads);
// Waiting in the pool's way: spin, then sleep on the word until wake_word.
// *spin: the caller's spinning, adapted by the outcome.
void ovra_threadpool_wait_word(struct ovra_threadpool* tp, std::atomic<int>* word, int target, ovra_spin* spin);
// The rounds of `rounds` that the thread of *spin spins now: the least
// while it and a quarter of the pool's threads lost their CPUs lately.
uint32_t ovra_threadpool_spin_rounds(const struct ovra_threadpool* tp, const ovra_spin* spin, uint32_t rounds);
// Spinning alone, for at most `rounds` pauses (the least while the machine
// is found busy): whether the word reached target. A thread that loses its
// CPU meanwhile stops at once.
bool ovra_threadpool_spin_word(struct ovra_threadpool* tp, const std::atomic<int>* word, int target, uint32_t rounds,
                               ovra_spin* spin);
void ovra_threadpool_wake_word(struct ovra_threadpool* tp, std::atomic<int>* word);
void ovra_barrier(struct ovra_threadpool* tp);
int ovra_threadpool_chunk_add(struct ovra_threadpool* tp, int value);
void ovra_threadpool_chunk_set(struct ovra_threadpool* tp, int value);
// Segmented claims: a step's jobs in one contiguous segment a thread, which its
// owner takes in order (so the data neighbouring jobs share stays in its
// caches) and the others take from the front once theirs is done (so a thread
// without a CPU holds up no one). Each thread sets its own segment's first job
// before a barrier; claim returns the next job of segment seg, or a value past
// its end once none is left.
void ovra_threadpool_segment_set(struct ovra_threadpool* tp, int ith, int64_t first);
int64_t ovra_threadpool_segment_claim(struct ovra_threadpool* tp, int seg, int64_t end);
int ovra_graph_compute_secondary_thread(struct ovra_compute_state* state);
bool ovra_thread_apply_priority(int prio);
bool ovra_thread_apply_affinity(const bool* mask);
void ovra_thread_cpumask_next(const bool* global_mask, bool* local_mask, bool strict, int32_t* iter);

// The walk of one thread over the current graph (thread 0 directly, workers from their loop).
void ovra_graph_compute_thread(struct ovra_compute_state* state);
bool ovra_graph_can_fuse(const struct ovra_cgraph* cgraph, int node_idx, const enum ovra_op* ops, int n_ops);

// ---- start-up tables ----

extern float ovra_table_f32_f16[1 << 16];
extern uint16_t ovra_table_gelu_f16[1 << 16];
extern uint16_t ovra_table_gelu_quick_f16[1 << 16];
extern float ovra_table_f32_e8m0_half[256];
extern float ovra_table_f32_ue4m3_half[256];
extern float ovra_table_f32_f8_e4m3[256];
extern bool ovra_cpu_fusion_disabled;
// The value of OVRA_CPU_DISABLE_FUSION read as a decimal integer equals 1.
bool ovra_cpu_parse_disable_fusion(const char* value);

static inline float ovra_cpu_fp16_to_fp32_lookup(uint16_t h) { return ovra_table_f32_f16[h]; }

static inline float ovra_cpu_bf16_widen(uint16_t h) {
    uint32_t u = (uint32_t)h << 16;
    float f;
    memcpy(&f, &u, sizeof(f));
    return f;
}

static inline uint16_t ovra_cpu_bf16_narrow(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof(u));
    if ((u & 0x7fffffff) > 0x7f800000) return (uint16_t)((u >> 16) | 0x40);
    return (uint16_t)((u + 0x7fff + ((u >> 16) & 1)) >> 16);
}

// Single to half with the processor's conversion (round to nearest even).
static inline uint16_t ovra_cpu_fp16_narrow(float f) {
    return (uint16_t)_mm_extract_epi16(_mm_cvtps_ph(_mm_set_ss(f), _MM_FROUND_TO_NEAREST_INT), 0);
}

// ---- CPU type traits ----

typedef void (*ovra_vec_dot_t)(int n, float* s, size_t bs, const void* x, size_t bx, const void* y, size_t by,
                               int nrc);

struct ovra_type_traits_cpu {
    ovra_from_float_t from_float;
    ovra_vec_dot_t vec_dot;
    enum ovra_type vec_dot_type;
    int64_t nrows;
};

const struct ovra_type_traits_cpu* ovra_get_type_traits_cpu(enum ovra_type type);

// Every function between OVRA_CPU_TARGET_BEGIN(list) and OVRA_CPU_TARGET_END,
// templates included, is built for the instruction sets in list; the files
// with such forms choose them at run time from what the CPU has. The test
// build that emulates the wide kernels (ovra-cpu-wide.h) builds them for the
// backend's own target.
#define OVRA_CPU_PRAGMA(x) _Pragma(#x)
#if defined(OVRA_CPU_WIDE_EMULATED)
#define OVRA_CPU_TARGET_BEGIN(list)
#define OVRA_CPU_TARGET_END
#elif defined(__clang__)
#define OVRA_CPU_TARGET_BEGIN(list) \
    OVRA_CPU_PRAGMA(clang attribute push(__attribute__((target(list))), apply_to = function))
#define OVRA_CPU_TARGET_END OVRA_CPU_PRAGMA(clang attribute pop)
#else
#define OVRA_CPU_TARGET_BEGIN(list) OVRA_CPU_PRAGMA(GCC push_options) OVRA_CPU_PRAGMA(GCC target(list))
#define OVRA_CPU_TARGET_END OVRA_CPU_PRAGMA(GCC pop_options)
#endif
// The byte dot product kernels' wider target (what ovra_cpu_has_vnni checks).
#define OVRA_CPU_TARGET_AVX512_VNNI "avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512vnni"

// The sum of 8 lanes in the order the row kernels take: halves, then pairs, then the last two.
static inline float ovra_cpu_hsum_f32x8(__m256 x) {
    __m128 res = _mm256_extractf128_ps(x, 1);
    res = _mm_add_ps(res, _mm256_castps256_ps128(x));
    res = _mm_add_ps(res, _mm_movehl_ps(res, res));
    res = _mm_add_ss(res, _mm_movehdup_ps(res));
    return _mm_cvtss_f32(res);
}

// Rows r[0 .. 8) of eight floats become the columns.
static inline void ovra_cpu_transpose_8x8(__m256 r[8]) {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Vector products take chunks of a few kilobytes of weights at a time, too
// short for the hardware prefetcher to get ahead of: a row kernel asks for the
// lines this far past what it reads now, which its chunk (rows contiguous)
// mostly reads next.
enum { k_prefetch_ahead_bytes = 4096 };
static inline void ovra_cpu_prefetch_ahead(const void* p, size_t bytes) {
    const char* q = static_cast<const char*>(p) + k_prefetch_ahead_bytes;
#if defined(__GNUC__) || defined(__clang__)
    for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(q + off, 0, 3);
#else
    (void)q;
    (void)bytes;
#endif
}

// Reading `count` items as n stretches side by side, the first count % n of
// them one item longer: the items of turn t (0 <= t, t * n < count), one from
// each stretch that still has one, in stretch order. Returns how many.
static inline int ovra_cpu_stretch_turn(int64_t count, int n, int64_t t, int64_t* items) {
    const int64_t per = count / n, extra = count % n;
    int m = 0;
    for (int i = 0; i < n && (t < per || i < extra); ++i) items[m++] = i * per + (i < extra ? i : extra) + t;
    return m;
}

// One weight row against up to k_dot_cols_max activation columns at y + c * by
// (bytes), sums to s[c * bs]: each weight block is loaded and widened once for
// all of them, every column's sum in the order of the type's vec_dot (same bytes).
typedef void (*ovra_vec_dot_cols_t)(int n, int n_cols, float* s, size_t bs, const void* x, const void* y, size_t by);
enum { k_dot_cols_max = 8 };

// The type's many-column row kernel, or null where it has none.
ovra_vec_dot_cols_t ovra_cpu_vec_dot_cols(enum ovra_type type);
// Up to k_dot_rows_max weight rows x[r] against one activation row y, sums to
// *s[r], each in the order of the type's vec_dot (same bytes): the rows are read
// side by side, and one core's loads from memory come in faster over several
// streams than over one.
typedef void (*ovra_vec_dot_rows_t)(int n, int n_rows, float* const* s, const void* const* x, const void* y);
enum { k_dot_rows_max = 4 };

// The type's many-row kernel, or null where it has none.
ovra_vec_dot_rows_t ovra_cpu_vec_dot_rows(enum ovra_type type);
// The CPU has the AVX-512 VNNI byte dot products (with the byte and 256-bit forms):
// the kernels with a VNNI form then take it, the same bytes as their AVX2 form.
// Like ovra_cpu_has_avx512, it follows ovra_cpu_force_wide.
bool ovra_cpu_has_vnni();
// The Q8_0 column kernel's VNNI form, two blocks a 512-bit step.
void ovra_vec_dot_cols_q8_0_q8_0_vnni(int n, int n_cols, float* s, size_t bs, const void* vx, const void* vy,
                                      size_t by);
// The same for two weight rows at once, the columns' scales widened beforehand
// (dy[c * (n / 32) + ib], from ovra_q8_0_cols_scales); row r's sum of column c
// at s[r + c * bs], in the bytes the one-row form gives it where no activation
// code is -128 (the activation quantiser writes -127 .. 127 only).
void ovra_vec_dot_cols2_q8_0_q8_0_vnni(int n, int n_cols, float* s, size_t bs, const void* vx0, const void* vx1,
                                       const void* vy, size_t by, const float* dy);

void ovra_cpu_fp32_to_fp32(const float* x, void* y, int64_t n);
void ovra_cpu_fp32_to_fp16(const float* x, void* y, int64_t n);
void ovra_cpu_fp32_to_bf16(const float* x, void* y, int64_t n);
void ovra_cpu_fp32_to_i32(const float* x, void* y, int64_t n);
void ovra_cpu_fp16_to_fp32(const uint16_t* x, float* y, int64_t n);
void ovra_cpu_bf16_to_fp32(const uint16_t* x, float* y, int64_t n);
void ovra_cpu_bf16_to_vec_dot_type(const uint16_t* x, void* y, int64_t n, enum ovra_type type);

// ---- vector row helpers ----

void ovra_vec_dot_f32(int n, float* s, size_t bs, const void* x, size_t bx, const void* y, size_t by, int nrc);
void ovra_vec_dot_f16_f32(int n, float* s, size_t bs, const void* x, size_t bx, const void* y, size_t by, int nrc);
void ovra_vec_dot_bf16(int n, float* s, size_t bs, const void* x, size_t bx, const void* y, size_t by, int nrc);
void ovra_vec_dot_cols_f16_f32(int n, int n_cols, float* s, size_t bs, const void* x, const void* y, size_t by);
void ovra_vec_dot_rows_f16_f32(int n, int n_rows, float* const* s, const void* const* x, const void* y);
double ovra_vec_cvar_f32(int n, float* y, const float* x, float mean);
double ovra_vec_soft_max_f32(int n, float* y, const float* x, float max);
double ovra_vec_log_soft_max_f32(int n, float* y, const float* x, float max);
void ovra_vec_silu_f32(int n, float* y, const float* x);
void ovra_vec_gelu_quick_f32(int n, float* y, const float* x);
void ovra_vec_swiglu_f32(int n, float* y, const float* x, const float* g);
void ovra_vec_geglu_quick_f32(int n, float* y, const float* x, const float* g);
__m256 ovra_exp8_f32(__m256 x);

// ---- per-operator tables and dispatch ----

int ovra_get_n_tasks(const struct ovra_tensor* node, int n_threads);
size_t ovra_cpu_node_work_size(const struct ovra_tensor* node, int n_tasks);
// A convolution's: its batches of patches, or its threads' scratch (and a
// widened half-precision kernel they share) where the shape takes no patches.
size_t ovra_cpu_conv_work_size(const struct ovra_tensor* node, int n_tasks);
// Rotations of rows up to this many elements keep their table of sines and
// cosines on the stack and take no scratch, so that they may share groups of
// steps and run in chains of small steps.
#define OVRA_ROPE_LOCAL_CACHE 1024
void ovra_compute_forward(struct ovra_compute_params* params, struct ovra_tensor* node);

// Extra buffer types: CPU buffer types whose tensors a special kernel family
// computes. The buffer type's context points to an extra_buffer_type.
namespace ovra {
namespace cpu {

class tensor_traits {
public:
    virtual ~tensor_traits() = default;
    // Products that split into steps of independent chunks (the first step
    // prepares the input): the steps' chunk counts for n_threads, or false
    // when the node runs as a whole on every thread.
    virtual bool split(int n_threads, const struct ovra_tensor* op, int* n_steps, int32_t* n_chunks) {
        (void)n_threads, (void)op, (void)n_steps, (void)n_chunks;
        return false;
    }
    // Chunk `chunk` of step `step`; params->nth holds the run's thread count.
    virtual void split_chunk(const struct ovra_compute_params* params, struct ovra_tensor* op, int step,
                             int32_t chunk, int32_t n_chunks) {
        (void)params, (void)op, (void)step, (void)chunk, (void)n_chunks;
    }
    // The output rows [*row0, *row1) and columns [*col0, *col1) (the planes'
    // columns one after another) that chunk `chunk` of the product step
    // writes on nth threads, or false when it cannot tell.
    virtual bool chunk_range(int nth, const struct ovra_tensor* op, int32_t chunk, int64_t* row0, int64_t* row1,
                             int64_t* col0, int64_t* col1) {
        (void)nth, (void)op, (void)chunk, (void)row0, (void)row1, (void)col0, (void)col1;
        return false;
    }
    // True when it set the node's scratch size.
    virtual bool work_size(int n_threads, const struct ovra_tensor* op, size_t& size) = 0;
    // True when it computed the node.
    virtual bool compute_forward(struct ovra_compute_params* params, struct ovra_tensor* op) = 0;
};

class extra_buffer_type {
public:
    virtual ~extra_buffer_type() = default;
    virtual bool supports_op(ovra_backend_dev_t dev, const struct ovra_tensor* op) = 0;
    virtual tensor_traits* get_tensor_traits(const struct ovra_tensor* op) = 0;
};

}  // namespace cpu
}  // namespace ovra

// Context of one CPU backend.
struct ovra_backend_cpu_context {
    int32_t n_threads = 4;
    ovra_threadpool* threadpool = nullptr;  // not owned
    ovra_threadpool* own_pool = nullptr;    // owned; runs graphs while no pool is attached
    uint8_t* work_data = nullptr;           // owned, grows only
    size_t work_size = 0;
    ovra_abort_callback abort_callback = nullptr;
    void* abort_callback_data = nullptr;
    bool use_ref = false;
    ovra_cplan plan = {};        // of the graph last run with a uid, on n_threads
    uint64_t plan_uid = 0;       // 0: none
    int32_t plan_n_threads = 0;
};

// The CPU device's extra buffer types, built once (the repacking type when it
// could be made), in a fixed list: asking for them never allocates.
struct ovra_cpu_extra_bufts {
    ovra_backend_buffer_type_t list[2] = {nullptr, nullptr};  // null-terminated
    int n = 0;
    const ovra_backend_buffer_type_t* begin() const { return list; }
    const ovra_backend_buffer_type_t* end() const { return list + n; }
};
const ovra_cpu_extra_bufts& ovra_backend_cpu_get_extra_buffer_types();
// The repacking buffer type, or null when this build carries none or its
// context could not be allocated.
ovra_backend_buffer_type_t ovra_backend_cpu_repack_buffer_type(void);

// Extra buffer types get the first say on a node's scratch and computation.
bool ovra_cpu_extra_work_size(int n_threads, const struct ovra_tensor* node, size_t* size);
bool ovra_cpu_extra_compute_forward(struct ovra_compute_params* params, struct ovra_tensor* node);
// The extra kernel family that computes the node, or null.
ovra::cpu::tensor_traits* ovra_cpu_extra_traits(const struct ovra_tensor* node);

// ---- kernels of this backend ----

// Row chunks of a few-column product for nth threads: each thread's share of
// the rows (whole units; shares differ by at most one) in up to
// k_share_pieces_max equal pieces of at least min_rows, fewer shares where
// the rows give fewer. A claimed run hands each thread its share's pieces
// first, so it streams its own run of weight rows; the pieces are what others
// take of a thread that comes late or has no CPU. Sizes are multiples of unit
// (min_rows is one) but where the rows end. Returns the number of chunks; for
// 0 <= chunk < that number also sets its rows [*start, *end).
enum { k_share_pieces_max = 4 };
int64_t ovra_cpu_share_chunks(int64_t rows, int nth, int64_t min_rows, int64_t unit, int64_t chunk = -1,
                              int64_t* start = nullptr, int64_t* end = nullptr);

void ovra_compute_forward_mul_mat(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_mul_mat_id(const struct ovra_compute_params* params, struct ovra_tensor* dst);
// The graph's node indices in the order a claimed run's steps start from
// (independent products of one input moved next to each other); building the
// steps may move element-wise nodes up further, into open groups.
void ovra_cpu_walk_order(const struct ovra_cgraph* cgraph, int n_threads, std::vector<int32_t>& order);
// The groups of steps a claimed run of the graph on n_threads walks, each
// as the nodes of its steps in step order (the steps of a group run side by
// side; each group waits for the one before it).
void ovra_cpu_walk_groups(const struct ovra_cgraph* cgraph, int n_threads,
                          std::vector<std::vector<const struct ovra_tensor*>>& groups);
// The same groups as their steps, each the nodes it computes (a chain's in its order).
void ovra_cpu_walk_steps(const struct ovra_cgraph* cgraph, int n_threads,
                         std::vector<std::vector<std::vector<const struct ovra_tensor*>>>& groups);
// How many chunks a claimed run splits a node into when its kernel divides by index alone.
int32_t ovra_cpu_claim_chunks(const struct ovra_tensor* node, int n_threads);

// The generic product's split form (see tensor_traits::split), for products no special path takes.
bool ovra_cpu_mul_mat_split(int n_threads, const struct ovra_tensor* dst, int* n_steps, int32_t* n_chunks);
// The output rows and columns chunk `chunk` of the generic product's step writes (see tensor_traits::chunk_range).
void ovra_cpu_mul_mat_chunk_range(int nth, const struct ovra_tensor* dst, int32_t chunk, int64_t* row0, int64_t* row1,
                                  int64_t* col0, int64_t* col1);
void ovra_cpu_mul_mat_split_chunk(const struct ovra_compute_params* params, struct ovra_tensor* dst, int step,
                                  int32_t chunk, int32_t n_chunks);
bool ovra_cpu_flash_attn_split(int n_threads, const struct ovra_tensor* dst, int* n_steps, int32_t* n_chunks);
void ovra_cpu_flash_attn_split_chunk(const struct ovra_compute_params* params, struct ovra_tensor* dst, int step,
                                     int32_t chunk, int32_t n_chunks);
bool ovra_cpu_gated_delta_net_split(int n_threads, const struct ovra_tensor* dst, int* n_steps, int32_t* n_chunks);
void ovra_cpu_gated_delta_net_split_chunk(const struct ovra_compute_params* params, struct ovra_tensor* dst,
                                          int32_t chunk);
bool ovra_cpu_conv_2d_split(int n_threads, const struct ovra_tensor* dst, int* n_steps, int32_t* n_chunks);
// fused, when not null, is either the contiguous copy of a permutation of
// the convolution's result that splits its channels, or the last node of an
// epilogue (an ADD of a bias, one value a channel, and where one follows the
// snake activation's ADD): the outputs go straight into it, the epilogue
// applied, and the convolution's own result is not written.
// fused may also end the pair of additions after such a copy, ADD(ADD(VIEW
// of the copy, UPSCALE(src)), bias) and the snake after it where one follows:
// the convolution then stores the sum (and the snake) and not the copy.
void ovra_cpu_conv_2d_split_chunk(const struct ovra_compute_params* params, struct ovra_tensor* dst, int32_t chunk,
                                  int32_t n_chunks, struct ovra_tensor* fused);
// Whether the tiled convolution dst can store the pair that `last` ends (as
// above) itself: its tiles fill rows of pairs of channels, which alternate
// in the copy's rows, and the view takes whole rows of the copy.
bool ovra_cpu_conv_2d_pair_store_fits(const struct ovra_tensor* dst, const struct ovra_tensor* last);
void ovra_compute_forward_conv_2d_fused(const struct ovra_compute_params* params, struct ovra_tensor* dst,
                                        struct ovra_tensor* fused);
// The whole convolution dst in register tiles on the calling thread, with
// 16-column vectors where wide and the CPU has them, else 8-column ones;
// false, and nothing written, where it does not take the tiles.
bool ovra_cpu_conv_2d_isa(bool wide, struct ovra_tensor* dst);

void ovra_compute_forward_add_non_quantized(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_sub(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_mul(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_div(const struct ovra_compute_params* params, struct ovra_tensor* dst);

// X-macro over the unary kernels with one entry point each; ORDER matches unary-ops.cpp.
#define OVRA_CPU_UNARY_KERNELS(X) \
    X(abs) X(sgn) X(neg) X(step) X(tanh) X(elu) X(relu) X(sigmoid) X(hardswish) X(hardsigmoid) \
    X(exp) X(expm1) X(softplus) X(floor) X(ceil) X(round) X(trunc) X(sqr) X(sqrt) X(log) X(sin) X(cos)

#define OVRA_CPU_DECLARE_UNARY(name) \
    void ovra_compute_forward_##name(const struct ovra_compute_params* params, struct ovra_tensor* dst);
OVRA_CPU_UNARY_KERNELS(OVRA_CPU_DECLARE_UNARY)
#undef OVRA_CPU_DECLARE_UNARY
void ovra_compute_forward_xielu(const struct ovra_compute_params* params, struct ovra_tensor* dst);

// ---- operator kernels reached from the dispatch ----

void ovra_compute_forward_add(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_unary(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_rms_norm(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_rms_norm_mul_fused(const struct ovra_compute_params* params,
                                             struct ovra_tensor* dst_rms_norm, struct ovra_tensor* dst_mul);
// The snake activation's MUL, SIN, SQR, MUL, ADD run from the first MUL to the
// ADD; with pre (an ADD producing the first MUL's x, else null) that too.
void ovra_compute_forward_snake_fused(const struct ovra_compute_params* params, const struct ovra_tensor* mul,
                                      struct ovra_tensor* add, const struct ovra_tensor* pre);
// A convolution's epilogue over n outputs of one channel in place: + bias,
// then where a is not null x + sin(x * *a)^2 * *b, the bytes of the ADD and
// the snake run.
void ovra_cpu_bias_snake_row(float* y, int64_t n, float bias, const float* a, const float* b);
// n values of the snake activation x + sin(x * a)^2 * b, y apart from x, the
// bytes of the snake run.
void ovra_cpu_snake_row(const float* x, float* y, int64_t n, float a, float b);
// The snake activation of a pair of additions' sum, run on each row of the
// sum as it is stored: a and b one value a channel (dimension 2), its result
// in dst.
struct ovra_cpu_snake_after {
    const float* a;
    const float* b;
    struct ovra_tensor* dst;
};
// (a + b) + c as computed by ADD(a, b) and the ADD of it and c, in one F32
// pass; with snake (else null) that too.
void ovra_compute_forward_add_add_fused(const struct ovra_compute_params* params, const struct ovra_tensor* inner,
                                        struct ovra_tensor* outer, const struct ovra_cpu_snake_after* snake);
// (a + up) + c as computed by a nearest resize up of whole factors, ADD(a, up)
// and the ADD of it and c, in one F32 pass that reads up's values from its
// source; with snake (else null) that too.
void ovra_compute_forward_resize_add_add_fused(const struct ovra_compute_params* params, const struct ovra_tensor* up,
                                               const struct ovra_tensor* inner, struct ovra_tensor* outer,
                                               const struct ovra_cpu_snake_after* snake);
// A short convolution of n_taps windows a row apart: row t of dst is
// ((x0 taps[0] + x1 taps[1]) + ...) of the rows x_i at windows[i] + t rows of
// row_bytes, as a MUL of each window by its taps and ADDs in order compute
// it, then SILU of it where silu is set.
void ovra_compute_forward_short_conv_fused(const struct ovra_compute_params* params, const float* const* windows,
                                           size_t row_bytes, const float* const* taps, int n_taps,
                                           struct ovra_tensor* dst, bool silu);
// SSM_CONV conv and the SILU act that alone reads it in one pass: each
// thread's channels are convolved into act's memory and activated there;
// conv's own result is never written.
void ovra_compute_forward_ssm_conv_silu_fused(const struct ovra_compute_params* params, struct ovra_tensor* conv,
                                              struct ovra_tensor* act);
// x / sqrt(sum(x * x) * s + b) of each row of x, as SQR, SUM_ROWS, SCALE,
// SQRT and DIV nodes compute it, into dst.
void ovra_compute_forward_row_l2_norm_fused(const struct ovra_compute_params* params, const struct ovra_tensor* x,
                                            float s, float b, struct ovra_tensor* dst);
void ovra_compute_forward_fwht(const struct ovra_compute_params* params, struct ovra_tensor* dst);

// ---- hooks of the tiled and fast-GEMM matrix products ----

// The CPU has AVX-512 (with its 256-bit forms), which the float product's
// tiles, the convolutions' 16-column tiles and Snake's sines then take: the
// same bytes as their 8-column forms.
bool ovra_cpu_has_avx512();
// What ovra_cpu_has_avx512 and ovra_cpu_has_vnni answer, for tests that run
// each form of a kernel: the processor's answer (detect, the default; yes in
// the emulation build, which runs the wide forms on any processor), or no
// (off: the 8-column and AVX2 forms, on any processor).
enum class ovra_cpu_wide { detect, off };
void ovra_cpu_force_wide(ovra_cpu_wide choice);
// The wide kernels are SIMDe's portable forms (the test build for processors
// without AVX-512), not the processor's instructions.
bool ovra_cpu_wide_emulated();
// One float tile of the fast GEMM with 512-bit registers (RM rows of A at a0,
// a_ld apart, against RN columns of B, elements l0..l1-1 of k; partial lanes in save).
template <int RM, int RN>
void ovra_sgemm_tile_f32_avx512(const float* a0, int64_t a_ld, const float* B, int64_t ldb, float* C, int64_t ldc,
                                int64_t k, int64_t i0, int64_t j0, int64_t l0, int64_t l1, __m256* save);

bool ovra_cpu_tiled_mul_mat(const struct ovra_compute_params* params, struct ovra_tensor* dst);
bool ovra_cpu_tiled_mul_mat_id(const struct ovra_compute_params* params, struct ovra_tensor* dst, int64_t expert,
                               int64_t n_rows, const void* row_map, void* wdata);
size_t ovra_cpu_tiled_work_size(int n_threads, const struct ovra_tensor* node);
// A thread returns once it has no job left to take, while others may still compute theirs: its
// caller waits for all threads before it reads C or runs this again on the same pool.
bool ovra_cpu_sgemm(const struct ovra_compute_params* params, int64_t m, int64_t n, int64_t k, const void* A,
                    int64_t lda, const void* B, int64_t ldb, void* C, int64_t ldc, int Atype, int Btype, int Ctype);
// The same with the float tiles in their 512-bit form (avx512) or their AVX2 one; the
// plain name takes the wider one where the CPU has it.
bool ovra_cpu_sgemm_isa(bool avx512, const struct ovra_compute_params* params, int64_t m, int64_t n, int64_t k,
                        const void* A, int64_t lda, const void* B, int64_t ldb, void* C, int64_t ldc, int Atype,
                        int Btype, int Ctype);
// What the float product of A (F32, F16, Q8_0 or Q4_0; k and lda in blocks for the latter) and
// F32 activations B stores in place of itself, each job from its own tiles: the gated unit
// silu(gate) * up of its rows (the first m / 2 the gates, the rest the ups) into the m / 2 rows of
// out, or x * silu(product) into out's m rows (x's columns x_ld apart, out's out_ld). The bytes of
// ovra_cpu_sgemm_isa's product and then ovra_vec_swiglu_f32 over each column's halves, or
// ovra_vec_silu_f32 over its rows and the product with x. False, with nothing written, for a form
// it does not take (m not a multiple of 16 for the unit or 8 else, fewer than two columns).
struct ovra_cpu_sgemm_epilogue {
    enum kind_t { swiglu, silu_mul } kind = swiglu;
    float* out = nullptr;
    int64_t out_ld = 0;
    const float* x = nullptr;
    int64_t x_ld = 0;
};
bool ovra_cpu_sgemm_fused(bool avx512, const struct ovra_compute_params* params, int64_t m, int64_t n, int64_t k,
                          const void* A, int64_t lda, const float* B, int64_t ldb, int Atype,
                          const struct ovra_cpu_sgemm_epilogue* epi);
// The gated unit's form of ovra_cpu_sgemm_fused.
bool ovra_cpu_sgemm_swiglu(bool avx512, const struct ovra_compute_params* params, int64_t m, int64_t n, int64_t k,
                           const void* A, int64_t lda, const float* B, int64_t ldb, float* out, int64_t ld_out,
                           int Atype);
// A product whose one reader is the one-source SwiGLU of its rows (gates first), both F32 in one
// plane: the unit's rows from the product's tiles straight away where the float GEMM takes it, else
// the two nodes one after the other.
void ovra_compute_forward_mul_mat_swiglu(const struct ovra_compute_params* params, struct ovra_tensor* prod,
                                         struct ovra_tensor* glu);
// A product whose one reader is a SiLU of its values, read by nothing but a MUL with x of its
// shape, all F32 in one plane: x * silu(product) from the product's tiles straight away where the
// float GEMM takes it, else the three nodes one after the other.
void ovra_compute_forward_mul_mat_silu_mul(const struct ovra_compute_params* params, struct ovra_tensor* prod,
                                           struct ovra_tensor* silu, struct ovra_tensor* mul);
