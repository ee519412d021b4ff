// CPU backend figures on this machine: memory bandwidth (a STREAM-like
// triad), decode-shaped matrix-vector products over a stack of distinct
// weights larger than every cache against a read-only stream over a buffer of
// the same size, matrix-matrix products in GFLOP/s, fused attention for one
// decoding step over 4096 keys and a 512-token prefill, each for one thread
// and for all cores. When built with OpenBLAS, its sgemm and sgemv run side by
// side with ours in the same process, alternating, and the ratios are printed.
// Usage: ovra_bench_cpu [seconds per figure, default 1]; OVRA_BENCH_THREADS
// replaces the "all cores" count (useful on a machine shared with other work,
// where spinning threads that lose their core stall the barrier);
// OVRA_BENCH_ONLY=triad|decode|columns|mat-mat|attention|oversubscribed runs that group alone
// (columns: the decode stack times 2 to 8 activation columns against one). The
// last line compares a small graph run with twice as many threads as the
// process has CPUs against the same graph with one thread a CPU.
// OVRA_BENCH_REPACK=1 instead compares repacked with plain weights, decode-shaped.
#include "ovra-alloc.h"
#include "ovra-backend.h"
#include "ovra-cpu.h"
#include "ovra-platform.h"
#include "ovra.h"

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(OVRA_BENCH_OPENBLAS)
#include <cblas.h>
extern "C" void openblas_set_num_threads(int num_threads);
#endif

namespace {

// Contexts of a benchmark: a shortage ends the run with a line, not a crash.
ovra_context* bench_init(ovra_init_params params) {
    ovra_context* ctx = ovra_init(params);
    if (ctx == nullptr) {
        ovra_plat_log_printf("%s: out of memory for a context of %zu bytes\n", "bench_init", params.mem_size);
        exit(1);
    }
    return ctx;
}

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Runs fn until `budget` seconds have passed (at least 3 times) and returns the fastest run.
template <typename F>
double best_time(double budget, F fn) {
    fn();  // warm-up: page faults, pool start
    double best = 1e30;
    const auto start = clock_type::now();
    int runs = 0;
    while (runs < 3 || seconds_since(start) < budget) {
        const auto t0 = clock_type::now();
        fn();
        best = std::min(best, seconds_since(t0));
        ++runs;
    }
    return best;
}

void triad(int n_threads, double budget) {
    const size_t n = size_t(1) << 26;  // 3 arrays of 256 MiB
    std::vector<float> a(n, 0.0f), b(n, 1.0f), c(n, 2.0f);
    const float s = 3.0f;
    auto body = [&](size_t i0, size_t i1) {
        for (size_t i = i0; i < i1; ++i) a[i] = b[i] + s * c[i];
    };
    const double t = best_time(budget, [&] {
        std::vector<std::thread> workers;
        const size_t chunk = (n + n_threads - 1) / n_threads;
        for (int j = 1; j < n_threads; ++j) workers.emplace_back(body, j * chunk, std::min(n, (j + 1) * chunk));
        body(0, std::min(n, chunk));
        for (std::thread& w : workers) w.join();
    });
    printf("triad                      threads %2d: %8.2f GB/s\n", n_threads, 3.0 * n * sizeof(float) / t / 1e9);
}

struct product {
    ovra_context* ctx;
    std::vector<void*> buffers;  // data moved out of the context, freed with it
    ovra_cgraph* graph;
    size_t weight_bytes;
    double flops;
};

// Moves a tensor's data to a fresh buffer that starts on a cache line, where a
// backend buffer places weights (a context aligns to 16 bytes only).
void* cache_line_data(ovra_tensor* t) {
    void* p = ovra_plat_aligned_alloc_at((ovra_nbytes(t) + 63) / 64 * 64, 64);
    t->data = p;
    return p;
}

product make_product(ovra_type wtype, int64_t m, int64_t k, int64_t n) {
    const size_t mem = (size_t)(m * k * 4 + k * n * 4 + m * n * 4) + (1 << 20);
    ovra_init_params p = {mem, nullptr, false};
    product pr;
    pr.ctx = bench_init(p);
    ovra_tensor* w = ovra_new_tensor_2d(pr.ctx, wtype, k, m);
    ovra_tensor* x = ovra_new_tensor_2d(pr.ctx, OVRA_TYPE_F32, k, n);
    pr.buffers = {cache_line_data(w), cache_line_data(x)};
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    if (ovra_is_quantized(wtype)) {
        std::vector<float> src(m * k);
        for (float& v : src) v = dist(rng);
        ovra_quantize_chunk(wtype, src.data(), w->data, 0, m, k, nullptr);
    } else {
        for (int64_t i = 0; i < m * k; ++i) {
            if (wtype == OVRA_TYPE_F16) static_cast<uint16_t*>(w->data)[i] = ovra_fp32_to_fp16(dist(rng));
            else static_cast<float*>(w->data)[i] = dist(rng);
        }
    }
    for (int64_t i = 0; i < k * n; ++i) static_cast<float*>(x->data)[i] = dist(rng);
    ovra_tensor* y = ovra_mul_mat(pr.ctx, w, x);
    pr.graph = ovra_new_graph_custom(pr.ctx, 16, false);
    ovra_build_forward_expand(pr.graph, y);
    pr.weight_bytes = ovra_nbytes(w);
    pr.flops = 2.0 * (double)m * (double)k * (double)n;
    return pr;
}

void free_product(product& pr) {
    for (void* p : pr.buffers) ovra_plat_aligned_free(p);
    ovra_free(pr.ctx);
}

double time_product(const product& pr, int n_threads, double budget) {
    ovra_threadpool_params tpp = ovra_threadpool_params_default(n_threads);
    ovra_threadpool* pool = ovra_threadpool_new(&tpp);
    ovra_cplan plan = ovra_graph_plan(pr.graph, n_threads, pool);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.empty() ? nullptr : work.data();
    const double t = best_time(budget, [&] { ovra_graph_compute(pr.graph, &plan); });
    ovra_threadpool_free(pool);
    return t;
}

// Fused attention with F16 K/V: 16 query heads of 128 over 4 K/V heads.
product make_attention(int64_t n_q, int64_t n_kv) {
    const int64_t d = 128, heads = 16, kv_heads = 4;
    const size_t mem = (size_t)(d * n_q * heads * 4 * 2 + d * n_kv * kv_heads * 2 * 2 + n_kv * n_q * 2) + (1 << 20);
    ovra_init_params p = {mem, nullptr, false};
    product pr;
    pr.ctx = bench_init(p);
    ovra_tensor* q = ovra_new_tensor_3d(pr.ctx, OVRA_TYPE_F32, d, n_q, heads);
    ovra_tensor* k = ovra_new_tensor_3d(pr.ctx, OVRA_TYPE_F16, d, n_kv, kv_heads);
    ovra_tensor* v = ovra_new_tensor_3d(pr.ctx, OVRA_TYPE_F16, d, n_kv, kv_heads);
    ovra_tensor* mask = ovra_new_tensor_2d(pr.ctx, OVRA_TYPE_F16, n_kv, n_q);
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int64_t i = 0; i < ovra_nelements(q); ++i) static_cast<float*>(q->data)[i] = dist(rng);
    for (ovra_tensor* t : {k, v}) {
        for (int64_t i = 0; i < ovra_nelements(t); ++i) static_cast<uint16_t*>(t->data)[i] = ovra_fp32_to_fp16(dist(rng));
    }
    // Causal: query row i sees the keys up to its own position at the end of the cache.
    for (int64_t i = 0; i < n_q; ++i) {
        for (int64_t j = 0; j < n_kv; ++j) {
            static_cast<uint16_t*>(mask->data)[i * n_kv + j] = j <= n_kv - n_q + i ? 0x0000 : 0xFC00;
        }
    }
    ovra_tensor* y = ovra_flash_attn_ext(pr.ctx, q, k, v, mask, 1.0f / 128.0f, 0.0f, 0.0f);
    pr.graph = ovra_new_graph_custom(pr.ctx, 16, false);
    ovra_build_forward_expand(pr.graph, y);
    pr.weight_bytes = ovra_nbytes(k) + ovra_nbytes(v);
    pr.flops = 4.0 * (double)d * (double)heads * (double)n_q * (double)n_kv;
    return pr;
}


// Runs a and b alternately until `budget` seconds have passed (at least 3
// times each) and returns the fastest run of each: both see the same load.
template <typename FA, typename FB>
std::pair<double, double> best_alternating(double budget, FA a, FB b) {
    a();
    b();
    double best_a = 1e30, best_b = 1e30;
    const auto start = clock_type::now();
    int runs = 0;
    while (runs < 3 || seconds_since(start) < 2 * budget) {
        auto t0 = clock_type::now();
        a();
        best_a = std::min(best_a, seconds_since(t0));
        t0 = clock_type::now();
        b();
        best_b = std::min(best_b, seconds_since(t0));
        ++runs;
    }
    return {best_a, best_b};
}

// A persistent pool and a plan for one graph.
struct runner {
    ovra_threadpool* pool;
    ovra_cplan plan;
    std::vector<uint8_t> work;
    runner(ovra_cgraph* graph, int n_threads) {
        ovra_threadpool_params tpp = ovra_threadpool_params_default(n_threads);
        pool = ovra_threadpool_new(&tpp);
        plan = ovra_graph_plan(graph, n_threads, pool);
        work.resize(plan.work_size);
        plan.work_data = work.empty() ? nullptr : work.data();
    }
    ~runner() { ovra_threadpool_free(pool); }
    runner(const runner&) = delete;
    runner& operator=(const runner&) = delete;
};

// Read-only stream: every thread sums its slice of the buffer.
struct read_stream {
    std::vector<float> buf;
    explicit read_stream(size_t bytes) : buf(bytes / sizeof(float), 1.0f) {}
    float run(int n_threads) {
        const size_t n = buf.size();
        std::vector<float> sums(n_threads);
        auto body = [&](int t) {
            const size_t chunk = (n / n_threads + 31) / 32 * 32;
            const size_t i0 = std::min(n, t * chunk), i1 = std::min(n, i0 + chunk);
            __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
            size_t i = i0;
            for (; i + 32 <= i1; i += 32) {
                for (int u = 0; u < 4; ++u) acc[u] = _mm256_add_ps(acc[u], _mm256_loadu_ps(&buf[i + 8 * u]));
            }
            float out[8];
            _mm256_storeu_ps(out, _mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), _mm256_add_ps(acc[2], acc[3])));
            float s = 0;
            for (float v : out) s += v;
            for (; i < i1; ++i) s += buf[i];
            sums[t] = s;
        };
        std::vector<std::thread> workers;
        for (int t = 1; t < n_threads; ++t) workers.emplace_back(body, t);
        body(0);
        for (std::thread& w : workers) w.join();
        float total = 0;
        for (float v : sums) total += v;
        return total;
    }
};

// One decode step's products: a stack of distinct 4096 x 4096 weight matrices
// (at least 1.5 GiB in all), each times the same activation vector.
struct decode_stack {
    ovra_context* ctx;
    ovra_cgraph* graph;
    std::vector<ovra_tensor*> weights;
    ovra_tensor* x;
    std::vector<ovra_tensor*> outs;
    size_t bytes = 0;
};

const int64_t k_dim = 4096;
const size_t k_stack_bytes = (size_t)3 << 29;  // 1.5 GiB

decode_stack make_decode_stack(ovra_type wtype) {
    const size_t per = ovra_row_size(wtype, k_dim) * k_dim;
    const int layers = (int)((k_stack_bytes + per - 1) / per);
    decode_stack st;
    ovra_init_params p = {per * layers + (size_t)layers * (k_dim * 4 + 4096) + (64u << 20), nullptr, false};
    st.ctx = bench_init(p);
    // One quantised pattern of 64 rows, copied into every matrix.
    const int64_t rows = 64;
    std::vector<uint8_t> pattern(ovra_row_size(wtype, k_dim) * rows);
    {
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        std::vector<float> src(k_dim * rows);
        for (float& v : src) v = dist(rng);
        if (wtype == OVRA_TYPE_F32) memcpy(pattern.data(), src.data(), pattern.size());
        else if (wtype == OVRA_TYPE_F16) {
            for (size_t i = 0; i < src.size(); ++i) reinterpret_cast<uint16_t*>(pattern.data())[i] = ovra_fp32_to_fp16(src[i]);
        } else {
            ovra_quantize_chunk(wtype, src.data(), pattern.data(), 0, rows, k_dim, nullptr);
        }
    }
    st.x = ovra_new_tensor_2d(st.ctx, OVRA_TYPE_F32, k_dim, 1);
    for (int64_t i = 0; i < k_dim; ++i) static_cast<float*>(st.x->data)[i] = 0.001f * (float)(i % 97);
    st.graph = ovra_new_graph_custom(st.ctx, 4 * (size_t)layers + 16, false);
    for (int l = 0; l < layers; ++l) {
        ovra_tensor* w = ovra_new_tensor_2d(st.ctx, wtype, k_dim, k_dim);
        for (int64_t r = 0; r < k_dim; r += rows) {
            memcpy(static_cast<char*>(w->data) + r * w->nb[1], pattern.data(), pattern.size());
        }
        st.weights.push_back(w);
        ovra_tensor* y = ovra_mul_mat(st.ctx, w, st.x);
        st.outs.push_back(y);
        ovra_build_forward_expand(st.graph, y);
        st.bytes += ovra_nbytes(w);
    }
    return st;
}

void decode_figures(ovra_type wtype, int n_threads, double budget, read_stream& stream) {
    decode_stack st = make_decode_stack(wtype);
    runner r(st.graph, n_threads);
    volatile float sink = 0;
    const auto t = best_alternating(
        budget, [&] { ovra_graph_compute(st.graph, &r.plan); }, [&] { sink = sink + stream.run(n_threads); });
    const double ours = st.bytes / t.first / 1e9, mem = stream.buf.size() * sizeof(float) / t.second / 1e9;
    printf("decode %-6s %3zu x 4096x4096 (%.2f GiB) threads %2d: %7.2f GB/s, read stream %7.2f GB/s: %5.1f %%\n",
           ovra_type_name(wtype), st.weights.size(), st.bytes / (double)(1u << 30), n_threads, ours, mem,
           100.0 * ours / mem);
#if defined(OVRA_BENCH_OPENBLAS)
    if (wtype == OVRA_TYPE_F32) {
        openblas_set_num_threads(n_threads);
        std::vector<float> y(k_dim);
        const auto tb = best_alternating(
            budget, [&] { ovra_graph_compute(st.graph, &r.plan); },
            [&] {
                for (ovra_tensor* w : st.weights) {
                    cblas_sgemv(CblasRowMajor, CblasNoTrans, (int)k_dim, (int)k_dim, 1.0f,
                                static_cast<const float*>(w->data), (int)k_dim, static_cast<const float*>(st.x->data),
                                1, 0.0f, y.data(), 1);
                }
            });
        printf("decode f32    stack vs openblas sgemv   threads %2d: %7.2f GB/s, openblas %7.2f GB/s: ratio %.2f\n",
               n_threads, st.bytes / tb.first / 1e9, st.bytes / tb.second / 1e9, tb.second / tb.first);
    }
#endif
    ovra_free(st.ctx);
}

// The same stack times n activation columns (a verifying batch): time against
// one column in the same run, alternating, with the goal of 1.30.
void column_figures(ovra_type wtype, int n_threads, double budget) {
    decode_stack st = make_decode_stack(wtype);
    runner one(st.graph, n_threads);
    for (int64_t n : {2, 3, 4, 5, 8}) {
        const size_t layers = st.weights.size();
        ovra_init_params p = {(size_t)(k_dim * n * 4) * (layers + 1) + ovra_tensor_overhead() * (layers + 4) +
                                  ovra_graph_overhead_custom(4 * layers + 16, false),
                              nullptr, false};
        ovra_context* ctx = bench_init(p);
        ovra_tensor* x = ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, k_dim, n);
        for (int64_t i = 0; i < k_dim * n; ++i) static_cast<float*>(x->data)[i] = 0.001f * (float)(i % 97);
        ovra_cgraph* graph = ovra_new_graph_custom(ctx, 4 * layers + 16, false);
        for (ovra_tensor* w : st.weights) ovra_build_forward_expand(graph, ovra_mul_mat(ctx, w, x));
        runner many(graph, n_threads);
        const auto t = best_alternating(
            budget, [&] { ovra_graph_compute(st.graph, &one.plan); }, [&] { ovra_graph_compute(graph, &many.plan); });
        printf("columns %-6s %3zu x 4096x4096 x %lld threads %2d: %8.2f ms, one column %8.2f ms: %5.2f of one "
               "(goal 1.30)\n",
               ovra_type_name(wtype), layers, (long long)n, n_threads, t.second * 1e3, t.first * 1e3,
               t.second / t.first);
        ovra_free(ctx);
    }
    ovra_free(st.ctx);
}

// m x k weights times n activation rows, against OpenBLAS's sgemm on F32 copies.
void matmat_figures(ovra_type wtype, int64_t m, int64_t k, int64_t n, int n_threads, double budget) {
    product pr = make_product(wtype, m, k, n);
    runner r(pr.graph, n_threads);
#if defined(OVRA_BENCH_OPENBLAS)
    openblas_set_num_threads(n_threads);
    const ovra_tensor* y = ovra_graph_node(pr.graph, -1);
    const ovra_tensor* w = y->src[0];
    const ovra_tensor* x = y->src[1];
    std::vector<float> wf(m * k), out(m * n);
    for (int64_t r = 0; r < m; ++r) {
        const char* row = static_cast<const char*>(w->data) + r * w->nb[1];
        if (wtype == OVRA_TYPE_F32) memcpy(&wf[r * k], row, k * sizeof(float));
        else ovra_get_type_traits(wtype)->to_float(row, &wf[r * k], k);
    }
    const auto t = best_alternating(
        budget, [&] { ovra_graph_compute(pr.graph, &r.plan); },
        [&] {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, (int)n, (int)m, (int)k, 1.0f,
                        static_cast<const float*>(x->data), (int)k, wf.data(), (int)k, 0.0f, out.data(), (int)m);
        });
    printf("mat-mat %-6s %lldx%lldx%lld threads %2d: %8.2f GFLOP/s, openblas sgemm %8.2f GFLOP/s: ratio %.2f\n",
           ovra_type_name(wtype), (long long)n, (long long)k, (long long)m, n_threads, pr.flops / t.first / 1e9,
           pr.flops / t.second / 1e9, t.second / t.first);
#else
    const double t = best_time(budget, [&] { ovra_graph_compute(pr.graph, &r.plan); });
    printf("mat-mat %-6s %lldx%lldx%lld threads %2d: %8.2f GFLOP/s (built without OpenBLAS)\n", ovra_type_name(wtype),
           (long long)n, (long long)k, (long long)m, n_threads, pr.flops / t / 1e9);
#endif
    free_product(pr);
}

// A chain of small products and additions: the barrier after every node
// dominates, which is where threads without a CPU of their own hurt.
product make_chain(int64_t width, int64_t cols, int n_links) {
    const size_t mem = (size_t)(width * width * 4 + width * cols * 4 * (2 * n_links + 1)) + (1 << 20);
    ovra_init_params p = {mem, nullptr, false};
    product pr;
    pr.ctx = bench_init(p);
    ovra_tensor* w = ovra_new_tensor_2d(pr.ctx, OVRA_TYPE_F32, width, width);
    ovra_tensor* x = ovra_new_tensor_2d(pr.ctx, OVRA_TYPE_F32, width, cols);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int64_t i = 0; i < width * width; ++i) static_cast<float*>(w->data)[i] = dist(rng) / (float)width;
    for (int64_t i = 0; i < width * cols; ++i) static_cast<float*>(x->data)[i] = dist(rng);
    ovra_tensor* y = x;
    for (int i = 0; i < n_links; ++i) y = ovra_add(pr.ctx, ovra_mul_mat(pr.ctx, w, y), x);
    pr.graph = ovra_new_graph_custom(pr.ctx, 4 * n_links, false);
    ovra_build_forward_expand(pr.graph, y);
    pr.weight_bytes = ovra_nbytes(w);
    pr.flops = 2.0 * (double)width * (double)width * (double)cols * n_links;
    return pr;
}

// Mean seconds a run (not the best run: a stalled barrier shows in the mean).
double mean_time(const product& pr, int n_threads, double budget) {
    ovra_threadpool_params tpp = ovra_threadpool_params_default(n_threads);
    ovra_threadpool* pool = ovra_threadpool_new(&tpp);
    ovra_cplan plan = ovra_graph_plan(pr.graph, n_threads, pool);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.empty() ? nullptr : work.data();
    ovra_graph_compute(pr.graph, &plan);
    int runs = 0;
    const auto start = clock_type::now();
    while (runs < 3 || seconds_since(start) < budget) {
        ovra_graph_compute(pr.graph, &plan);
        ++runs;
    }
    const double t = seconds_since(start) / runs;
    ovra_threadpool_free(pool);
    return t;
}

// ---- repacked weights, decode-shaped ----

// Distinct 4096 x 4096 weight matrices totalling at least 1.5 GiB, each times the
// same activations, in one graph: weights stream from memory as in a decode step.
struct decode_set {
    ovra_context* ctx = nullptr;        // weights (no data when repacked), activations, products
    ovra_context* data_ctx = nullptr;   // activations and products of a repacked set
    ovra_backend_buffer_t buf = nullptr;
    ovra_cgraph* graph = nullptr;
    std::vector<ovra_tensor*> weights;
    size_t weight_bytes = 0;
    bool repacked = false;  // the CPU device runs the products on the repacked layout
    ~decode_set() {
        ovra_backend_buffer_free(buf);
        ovra_free(data_ctx);
        ovra_free(ctx);
    }
};

ovra_backend_buffer_type_t repack_buffer_type() {
    for (ovra_backend_buffer_type_t* b = ovra_backend_dev_get_extra_bufts(ovra_backend_reg_dev_get(ovra_backend_cpu_reg(), 0));
         *b; ++b) {
        if (strcmp(ovra_backend_buft_name(*b), "CPU_REPACK") == 0) return *b;
    }
    return nullptr;
}
const size_t k_decode_bytes = size_t(3) << 29;  // 1.5 GiB

// Plain weights, or the same quantised bytes uploaded into the repack buffer type.
decode_set* make_decode_set(ovra_type wtype, int64_t n, const std::vector<std::vector<uint8_t>>& plain,
                            bool repacked) {
    auto* d = new decode_set;
    const size_t nw = plain.size();
    const size_t per = plain[0].size();
    const size_t act = (size_t)(k_dim * n * 4) * (nw + 1) + ovra_tensor_overhead() * (2 * nw + 8) +
                       ovra_graph_overhead_custom(2 * nw + 8, false);
    ovra_init_params wp = {repacked ? ovra_tensor_overhead() * (nw + 1) : per * nw + ovra_tensor_overhead() * (nw + 1),
                           nullptr, repacked};
    d->ctx = bench_init(wp);
    for (size_t i = 0; i < nw; ++i) d->weights.push_back(ovra_new_tensor_2d(d->ctx, wtype, k_dim, k_dim));
    if (repacked) {
        d->buf = ovra_backend_alloc_ctx_tensors_from_buft(d->ctx, repack_buffer_type());
        if (!d->buf) {
            delete d;
            return nullptr;
        }
        ovra_log_set([](ovra_log_level, const char*, void*) {}, nullptr);  // one repack line a matrix
        for (size_t i = 0; i < nw; ++i) ovra_backend_tensor_set(d->weights[i], plain[i].data(), 0, per);
        ovra_log_set(nullptr, nullptr);
    } else {
        for (size_t i = 0; i < nw; ++i) memcpy(d->weights[i]->data, plain[i].data(), per);
    }
    ovra_init_params ap = {act, nullptr, false};
    d->data_ctx = bench_init(ap);
    ovra_tensor* x = ovra_new_tensor_2d(d->data_ctx, OVRA_TYPE_F32, k_dim, n);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int64_t i = 0; i < k_dim * n; ++i) static_cast<float*>(x->data)[i] = dist(rng);
    d->graph = ovra_new_graph_custom(d->data_ctx, 2 * nw + 8, false);
    for (ovra_tensor* w : d->weights) ovra_build_forward_expand(d->graph, ovra_mul_mat(d->data_ctx, w, x));
    d->weight_bytes = per * nw;
    d->repacked = repacked && ovra_backend_dev_supports_op(ovra_backend_reg_dev_get(ovra_backend_cpu_reg(), 0),
                                                           ovra_graph_node(d->graph, 0));
    return d;
}

double time_graph(ovra_cgraph* graph, int n_threads, double budget) {
    ovra_threadpool_params tpp = ovra_threadpool_params_default(n_threads);
    ovra_threadpool* pool = ovra_threadpool_new(&tpp);
    ovra_cplan plan = ovra_graph_plan(graph, n_threads, pool);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.empty() ? nullptr : work.data();
    const double t = best_time(budget, [&] { ovra_graph_compute(graph, &plan); });
    ovra_threadpool_free(pool);
    return t;
}

// Read-only stream over the same weight bytes: GB/s.
double repack_read_stream(const std::vector<std::vector<uint8_t>>& blocks, int n_threads, double budget) {
    std::vector<double> sink((size_t)n_threads * 8, 0.0);
    auto body = [&](int j) {
        uint64_t acc[4] = {0, 0, 0, 0};
        for (size_t b = (size_t)j; b < blocks.size(); b += (size_t)n_threads) {
            const uint8_t* p = blocks[b].data();
            const size_t nv = blocks[b].size() / 32;
            for (size_t i = 0; i < nv; ++i) {
                uint64_t w[4];
                memcpy(w, p + 32 * i, 32);
                for (int l = 0; l < 4; ++l) acc[l] += w[l];
            }
        }
        sink[(size_t)j * 8] = (double)(acc[0] + acc[1] + acc[2] + acc[3]);
    };
    const double t = best_time(budget, [&] {
        std::vector<std::thread> workers;
        for (int j = 1; j < n_threads; ++j) workers.emplace_back(body, j);
        body(0);
        for (std::thread& w : workers) w.join();
    });
    size_t bytes = 0;
    for (const auto& b : blocks) bytes += b.size();
    return (double)bytes / t / 1e9;
}

void repacked_products(const std::vector<int>& thread_counts, double budget) {
    for (ovra_type wtype : {OVRA_TYPE_Q4_0, OVRA_TYPE_Q4_K, OVRA_TYPE_IQ4_NL, OVRA_TYPE_MXFP4, OVRA_TYPE_Q6_K}) {
        const size_t per = ovra_row_size(wtype, k_dim) * (size_t)k_dim;
        const size_t nw = (k_decode_bytes + per - 1) / per;
        std::vector<std::vector<uint8_t>> plain(nw);
        {
            std::mt19937 rng(1);
            std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
            std::vector<float> src((size_t)(k_dim * k_dim));
            for (float& v : src) v = dist(rng);
            plain[0].resize(per);
            ovra_quantize_chunk(wtype, src.data(), plain[0].data(), 0, k_dim, k_dim, nullptr);
            // Distinct matrices: each a rotation of the first one's rows.
            const size_t row = ovra_row_size(wtype, k_dim);
            for (size_t i = 1; i < nw; ++i) {
                plain[i].resize(per);
                const size_t shift = (i * 97 % (size_t)k_dim) * row;
                memcpy(plain[i].data(), plain[0].data() + shift, per - shift);
                memcpy(plain[i].data() + per - shift, plain[0].data(), shift);
            }
        }
        for (int64_t n : {1, 4}) {
            std::unique_ptr<decode_set> p(make_decode_set(wtype, n, plain, false));
            std::unique_ptr<decode_set> r(make_decode_set(wtype, n, plain, true));
            if (!r || !r->repacked) {
                printf("decode %-6s: no repacked layout on this target\n", ovra_type_name(wtype));
                r.reset();
            }
            for (int nt : thread_counts) {
                const double stream = repack_read_stream(plain, nt, budget);
                const double tp = time_graph(p->graph, nt, budget);
                const double gp = p->weight_bytes / tp / 1e9;
                if (!r) {
                    printf("decode %-6s %zu x 4096x4096 x %lld threads %2d: read %7.2f GB/s  plain %7.2f GB/s (%3.0f %%)\n",
                           ovra_type_name(wtype), nw, (long long)n, nt, stream, gp, 100.0 * gp / stream);
                    fflush(stdout);
                    continue;
                }
                const double tr = time_graph(r->graph, nt, budget);
                const double gr = r->weight_bytes / tr / 1e9;
                printf("decode %-6s %zu x 4096x4096 x %lld threads %2d: read %7.2f GB/s  plain %7.2f GB/s (%3.0f %%)"
                       "  repacked %7.2f GB/s (%3.0f %%)  x%.2f\n",
                       ovra_type_name(wtype), nw, (long long)n, nt, stream, gp, 100.0 * gp / stream, gr,
                       100.0 * gr / stream, gr / gp);
                fflush(stdout);
            }
        }
    }
}

// A variable's value as UTF-8, read through the layer as the libraries read
// theirs; false when it is not set.
bool env_value(const char* name, std::string* out) {
    for (;;) {
        const int64_t n = ovra_plat_getenv(name, nullptr, 0);
        if (n < 0) return false;
        std::string v(size_t(n) + 1, '\0');
        if (ovra_plat_getenv(name, &v[0], v.size()) != n) continue;  // changed meanwhile
        v.resize(size_t(n));
        *out = v;
        return true;
    }
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const double budget = argc > 1 ? atof(argv[1]) : 1.0;
    int all = (int)std::max(1u, std::thread::hardware_concurrency());
    ovra_cpu_init();

    std::string threads, repack, only;
    if (env_value("OVRA_BENCH_THREADS", &threads)) all = atoi(threads.c_str());
    if (env_value("OVRA_BENCH_REPACK", &repack)) {
        std::vector<int> counts = {1, 2, 4};
        if (all > 4) counts.push_back(all);
        repacked_products(counts, budget);
        return 0;
    }
    const bool some = env_value("OVRA_BENCH_ONLY", &only);
    auto wanted = [&](const char* group) { return !some || only == group; };
    if (wanted("triad")) {
        for (int n_threads : {1, all}) triad(n_threads, budget);
    }

    // Decode-shaped products, each against the read stream of the same run.
    if (wanted("decode")) {
        read_stream stream(k_stack_bytes);
        for (ovra_type wtype : {OVRA_TYPE_F32, OVRA_TYPE_F16, OVRA_TYPE_Q8_0, OVRA_TYPE_Q4_0, OVRA_TYPE_Q4_K,
                                OVRA_TYPE_Q6_K}) {
            for (int n_threads : {1, all}) decode_figures(wtype, n_threads, budget, stream);
        }
    }

    if (wanted("columns")) {
        for (ovra_type wtype : {OVRA_TYPE_F16, OVRA_TYPE_Q8_0, OVRA_TYPE_Q4_0}) {
            for (int n_threads : {1, all}) column_figures(wtype, n_threads, budget);
        }
    }

    // Quantised weights against OpenBLAS on their dequantised values: the
    // 32-element types run on the fast GEMM, the K types on the tiled product.
    for (ovra_type wtype : {OVRA_TYPE_F32, OVRA_TYPE_F16, OVRA_TYPE_Q8_0, OVRA_TYPE_Q4_0, OVRA_TYPE_Q4_K,
                            OVRA_TYPE_Q6_K}) {
        if (!wanted("mat-mat")) break;
        for (int n_threads : {1, all}) matmat_figures(wtype, 4096, 4096, 512, n_threads, budget);
    }
    if (wanted("attention")) {

        product decode = make_attention(1, 4096);
        for (int n_threads : {1, all}) {
            const double t = time_product(decode, n_threads, budget);
            printf("attention decode 1 x 4096  threads %2d: %8.3f ms, %8.2f GB/s of K/V\n", n_threads, t * 1e3,
                   decode.weight_bytes / t / 1e9);
        }
        ovra_free(decode.ctx);

        product prefill = make_attention(512, 512);
        for (int n_threads : {1, all}) {
            const double t = time_product(prefill, n_threads, budget);
            printf("attention prefill 512      threads %2d: %8.3f ms, %8.2f GFLOP/s\n", n_threads, t * 1e3,
                   prefill.flops / t / 1e9);
        }
        ovra_free(prefill.ctx);
    }

    if (wanted("oversubscribed")) {
        const int cpus = ovra_cpu_count();
        product chain = make_chain(256, 8, 32);
        const double fit = mean_time(chain, cpus, budget);
        const double over = mean_time(chain, 2 * cpus, budget);
        printf("oversubscribed 64 nodes    threads %2d: %8.3f ms, threads %2d: %8.3f ms, ratio %.2f\n", cpus, fit * 1e3,
               2 * cpus, over * 1e3, over / fit);
        ovra_free(chain.ctx);
    }
    return 0;
}
