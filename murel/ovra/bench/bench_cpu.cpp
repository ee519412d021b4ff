// CPU backend figures on this machine: memory bandwidth (a STREAM-like
// triad), matrix-vector products in GB/s of weights read and matrix-matrix
// products in GFLOP/s, fused attention for one decoding step over 4096 keys and
// a 512-token prefill, each for one thread and for all cores.
// Usage: ovra_bench_cpu [seconds per figure, default 1]; OVRA_BENCH_THREADS
// replaces the "all cores" count (useful on a machine shared with other work,
// where spinning threads that lose their core stall the barrier). The last
// line compares a small graph run with twice as many threads as the process
// has CPUs against the same graph with one thread a CPU.
#include "ovra-cpu.h"
#include "ovra.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

namespace {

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
    ovra_cgraph* graph;
    size_t weight_bytes;
    double flops;
};

product make_product(ovra_type wtype, int64_t m, int64_t k, int64_t n) {
    const size_t mem = (size_t)(m * k * 4 + k * n * 4 + m * n * 4) + (1 << 20);
    ovra_init_params p = {mem, nullptr, false};
    product pr;
    pr.ctx = ovra_init(p);
    ovra_tensor* w = ovra_new_tensor_2d(pr.ctx, wtype, k, m);
    ovra_tensor* x = ovra_new_tensor_2d(pr.ctx, OVRA_TYPE_F32, k, n);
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
    pr.ctx = ovra_init(p);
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

// A chain of small products and additions: the barrier after every node
// dominates, which is where threads without a CPU of their own hurt.
product make_chain(int64_t width, int64_t cols, int n_links) {
    const size_t mem = (size_t)(width * width * 4 + width * cols * 4 * (2 * n_links + 1)) + (1 << 20);
    ovra_init_params p = {mem, nullptr, false};
    product pr;
    pr.ctx = ovra_init(p);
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

}  // namespace

int main(int argc, char** argv) {
    const double budget = argc > 1 ? atof(argv[1]) : 1.0;
    int all = (int)std::max(1u, std::thread::hardware_concurrency());
    ovra_cpu_init();

    const char* only = getenv("OVRA_BENCH_THREADS");
    if (only) all = atoi(only);
    for (int n_threads : {1, all}) triad(n_threads, budget);

    // Quantised weights: the activations are converted to the partner type inside the product.
    for (ovra_type wtype : {OVRA_TYPE_F32, OVRA_TYPE_F16, OVRA_TYPE_Q8_0, OVRA_TYPE_Q4_0, OVRA_TYPE_Q4_K,
                            OVRA_TYPE_Q6_K, OVRA_TYPE_IQ4_XS}) {
        product pr = make_product(wtype, 4096, 4096, 1);
        for (int n_threads : {1, all}) {
            const double t = time_product(pr, n_threads, budget);
            printf("mat-vec %-6s 4096x4096 x 1 threads %2d: %8.2f GB/s of weights\n", ovra_type_name(wtype),
                   n_threads, pr.weight_bytes / t / 1e9);
        }
        ovra_free(pr.ctx);
    }

    product pr = make_product(OVRA_TYPE_F32, 4096, 4096, 512);
    for (int n_threads : {1, all}) {
        const double t = time_product(pr, n_threads, budget);
        printf("mat-mat f32 512x4096x4096  threads %2d: %8.2f GFLOP/s\n", n_threads, pr.flops / t / 1e9);
    }
    ovra_free(pr.ctx);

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

    const int cpus = ovra_cpu_count();
    product chain = make_chain(256, 8, 32);
    const double fit = mean_time(chain, cpus, budget);
    const double over = mean_time(chain, 2 * cpus, budget);
    printf("oversubscribed 64 nodes    threads %2d: %8.3f ms, threads %2d: %8.3f ms, ratio %.2f\n", cpus, fit * 1e3,
           2 * cpus, over * 1e3, over / fit);
    ovra_free(chain.ctx);
    return 0;
}
