// CPU backend figures on this machine: memory bandwidth (a STREAM-like
// triad), matrix-vector products in GB/s of weights read and matrix-matrix
// products in GFLOP/s, fused attention for one decoding step over 4096 keys and
// a 512-token prefill, each for one thread and for all cores.
// Usage: ovra_bench_cpu [seconds per figure, default 1]; OVRA_BENCH_THREADS
// replaces the "all cores" count (useful on a machine shared with other work,
// where spinning threads that lose their core stall the barrier).
#include "ovra-alloc.h"
#include "ovra-backend.h"
#include "ovra-cpu.h"
#include "ovra.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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

const int64_t k_dim = 4096;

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
    d->ctx = ovra_init(wp);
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
    d->data_ctx = ovra_init(ap);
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
double read_stream(const std::vector<std::vector<uint8_t>>& blocks, int n_threads, double budget) {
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
                const double stream = read_stream(plain, nt, budget);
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

}  // namespace

int main(int argc, char** argv) {
    const double budget = argc > 1 ? atof(argv[1]) : 1.0;
    int all = (int)std::max(1u, std::thread::hardware_concurrency());
    ovra_cpu_init();

    const char* only = getenv("OVRA_BENCH_THREADS");
    if (only) all = atoi(only);
    if (getenv("OVRA_BENCH_REPACK")) {
        std::vector<int> counts = {1, 2, 4};
        if (all > 4) counts.push_back(all);
        repacked_products(counts, budget);
        return 0;
    }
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
    return 0;
}
