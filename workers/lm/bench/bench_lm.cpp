// Speed of the language-model path on a synthetic looped model (not a test):
// prompt evaluation and single-token decode through the inference library,
// with one thread and with the default count, next to the bound a decode
// cannot beat: the weight bytes a token reads over the fastest read this
// machine shows, measured just before each decode (a triad, a read-only stream
// with several streams a thread, and the library's own decode-shaped F16
// product over more bytes than the caches hold). Beside each decode, the waits
// (barriers) a token takes and its share of time outside the products, and
// the token's one-column products timed alone against their time in it.
//
// It also prints where a decoded token's time goes (per operator, outside
// the graph) and, with --busy, decode again while a thread outside the decode
// keeps the last CPU busy (three such runs alternating with quiet ones, medians
// compared), next to the goals. With --drafter, greedy decode through the
// worker's speculative generation with that draft model next to target-only
// decode at the same thread count, the share of proposals the target kept and
// what one draft-and-verify round costs against one target-only step (random
// weights keep few proposals, so the round cost is the figure that carries),
// once with p_min 0 (the worker's setting) and once with p_min 0.5, below
// which a drafter's confidence head ends its draft; and a verifying batch of
// five tokens in target steps, next to the model's products of five columns
// timed on their own (where those alone pass the goal, the batch is bound by
// their compute, and its goal becomes their time plus a token's non-product
// time).
//
// With --agreeing, the same for a target whose next token is a fixed function
// of the current one and a drafter that proposes it (nearly every proposal
// kept), each against target-only decode of its own target.
//
//   velotune-lm-bench [--busy] [--drafter DRAFT.okto] [--agreeing TARGET.okto DRAFT.okto] MODEL.okto
//                     [N_PROMPT [N_DECODE [THREADS...]]]
//
// Without thread counts it runs with one thread, four, the worker's default count
// and every CPU the process may use; the drafter runs at the default count,
// or at the first count given.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <immintrin.h>

#include "arg.h"
#include "machine_load.h"
#include "common-init.h"
#include "common.h"
#include "murel.h"
#include "okto.h"
#include "ovra-alloc.h"
#include "ovra-backend.h"
#include "ovra-cpu.h"
#include "ovra-platform.h"
#include "sampler.h"
#include "speculative.h"
#include "speculative_gen.h"
#include "worker.h"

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

using bench_clock = std::chrono::steady_clock;

double seconds_since(bench_clock::time_point t0) {
    return std::chrono::duration<double>(bench_clock::now() - t0).count();
}

template <typename F>
double best_of(int runs, F fn) {
    double best = 1e30;
    for (int r = 0; r < runs; r++) {
        const auto t0 = bench_clock::now();
        fn();
        best = std::min(best, seconds_since(t0));
    }
    return best;
}

// Runs body(i0, i1) over [0, n) on n_threads threads.
template <typename F>
void parallel(int n_threads, size_t n, F body) {
    std::vector<std::thread> workers;
    const size_t chunk = (n + size_t(n_threads) - 1) / size_t(n_threads);
    for (int j = 1; j < n_threads; ++j) {
        workers.emplace_back(body, std::min(n, j * chunk), std::min(n, (j + 1) * chunk));
    }
    body(0, std::min(n, chunk));
    for (std::thread& w : workers) w.join();
}

// Bytes a second each bound candidate reads, measured in the same minute as
// the decode they bound: a triad, a read-only stream with several streams a
// thread, and the library's own decode-shaped F16 product.
struct bandwidth {
    double triad = 0, read = 0, product = 0;
    int read_streams = 0;  // streams a thread of the fastest read
    double fastest() const { return std::max(triad, std::max(read, product)); }
};

// Sums n floats from p as K streams side by side (K rows of a matrix at once,
// as the product kernels read them), eight vectors in flight.
template <int K>
float read_streams(const float* p, size_t n) {
    constexpr int U = 8 / K;
    const size_t len = n / K / (8 * U) * (8 * U);
    __m256 acc[8];
    for (__m256& x : acc) x = _mm256_setzero_ps();
    for (size_t j = 0; j < len; j += 8 * U) {
        for (int s = 0; s < K; s++) {
            for (int u = 0; u < U; u++) {
                acc[s * U + u] = _mm256_add_ps(acc[s * U + u], _mm256_loadu_ps(p + s * len + j + 8 * u));
            }
        }
    }
    for (int k = 1; k < 8; k++) acc[0] = _mm256_add_ps(acc[0], acc[k]);
    float lanes[8];
    _mm256_storeu_ps(lanes, acc[0]);
    return lanes[0] + lanes[7];
}

// Over 768 MiB, far beyond any cache.
void measure_streams(int n_threads, bandwidth& bw) {
    const size_t n = size_t(1) << 26;
    std::vector<float> a(n, 0.0f), b(n, 1.0f), c(n, 2.0f);
    const double t_triad = best_of(5, [&] {
        parallel(n_threads, n, [&](size_t i0, size_t i1) {
            for (size_t i = i0; i < i1; ++i) a[i] = b[i] + 3.0f * c[i];
        });
    });
    bw.triad = 3.0 * n * sizeof(float) / t_triad;
    const float* arrays[3] = {a.data(), b.data(), c.data()};
    std::vector<float> sums(static_cast<size_t>(n_threads));
    const size_t per_thread = (n + size_t(n_threads) - 1) / size_t(n_threads);
    auto read_with = [&](auto sum) {
        return best_of(5, [&] {
            parallel(n_threads, n, [&](size_t i0, size_t i1) {
                float s = 0;
                for (const float* p : arrays) s += sum(p + i0, i1 - i0);
                sums[i0 / per_thread] = s;
            });
        });
    };
    const struct {
        int streams;
        double seconds;
    } reads[] = {{1, read_with(read_streams<1>)}, {4, read_with(read_streams<4>)}, {8, read_with(read_streams<8>)}};
    for (const auto& r : reads) {
        const double rate = 3.0 * n * sizeof(float) / r.seconds;
        if (rate > bw.read) {
            bw.read = rate;
            bw.read_streams = r.streams;
        }
    }
    volatile float keep = sums[0];
    (void)keep;
}

// A graph on the CPU backend, run on its own pool of n_threads as decode runs.
class cpu_runner {
public:
    explicit cpu_runner(int n_threads) : cpu_(ovra_backend_cpu_init()) {
        ovra_threadpool_params tpp = ovra_threadpool_params_default(n_threads);
        pool_ = ovra_threadpool_new(&tpp);
        if (cpu_ != nullptr && pool_ != nullptr) {
            ovra_backend_cpu_set_threadpool(cpu_, pool_);
            ovra_backend_set_n_threads(cpu_, n_threads);
        }
    }
    ~cpu_runner() {
        if (cpu_ != nullptr) ovra_backend_free(cpu_);
        if (pool_ != nullptr) ovra_threadpool_free(pool_);
    }
    cpu_runner(const cpu_runner&) = delete;
    cpu_runner& operator=(const cpu_runner&) = delete;
    bool ok() const { return cpu_ != nullptr && pool_ != nullptr; }
    ovra_backend_t backend() const { return cpu_; }
    // Best of five runs after a warm-up, in seconds; 0 when a run fails.
    double time(ovra_cgraph* graph) {
        bool ok = run_once(graph);
        const double t = best_of(5, [&] { ok = ok && run_once(graph); });
        return ok ? t : 0;
    }

private:
    bool run_once(ovra_cgraph* graph) {
        const bool ok = ovra_backend_graph_compute_async(cpu_, graph) == OVRA_EXIT_SUCCESS;
        ovra_backend_synchronize(cpu_);
        return ok;
    }
    ovra_backend_t cpu_;
    ovra_threadpool* pool_ = nullptr;
};

// The library's decode-shaped F16 product: one column through 64 distinct
// 4096 x 1024 matrices (512 MiB, far beyond any cache), as one graph.
void measure_f16_product(int n_threads, bandwidth& bw) {
    const int n_mats = 64, k = 1024, m = 4096;
    cpu_runner runner(n_threads);
    if (!runner.ok()) return;
    std::vector<uint8_t> mem(ovra_tensor_overhead() * (2 * n_mats + 1) + ovra_graph_overhead_custom(256, false));
    ovra_context* ctx = bench_init({mem.size(), mem.data(), true});
    ovra_tensor* x = ovra_new_tensor_1d(ctx, OVRA_TYPE_F32, k);
    ovra_cgraph* graph = ovra_new_graph_custom(ctx, 256, false);
    std::vector<ovra_tensor*> weights;
    for (int i = 0; i < n_mats; i++) {
        weights.push_back(ovra_new_tensor_2d(ctx, OVRA_TYPE_F16, k, m));
        ovra_build_forward_expand(graph, ovra_mul_mat(ctx, weights.back(), x));
    }
    ovra_backend_buffer_t buf = ovra_backend_alloc_ctx_tensors(ctx, runner.backend());
    if (buf != nullptr) {
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        std::vector<float> values(size_t(k) * m);
        for (float& v : values) v = dist(rng);
        std::vector<uint16_t> half(values.size());
        ovra_fp32_to_fp16_row(values.data(), half.data(), int64_t(half.size()));
        for (ovra_tensor* w : weights) ovra_backend_tensor_set(w, half.data(), 0, ovra_nbytes(w));
        ovra_backend_tensor_set(x, values.data(), 0, ovra_nbytes(x));
        const double t = runner.time(graph);
        if (t > 0) bw.product = double(n_mats) * ovra_nbytes(weights[0]) / t;
        ovra_backend_buffer_free(buf);
    }
    ovra_free(ctx);
}

bandwidth measure_bandwidth(int n_threads) {
    bandwidth bw;
    measure_streams(n_threads, bw);
    measure_f16_product(n_threads, bw);
    return bw;
}

// The one-minute load average, or "?".
std::string load_average() {
    double l[1];
    if (!ovra_plat_load_average(l)) return "?";
    char buf[32];
    snprintf(buf, sizeof(buf), "%.1f", l[0]);
    return buf;
}

uint32_t key_u32(okto_context* f, const char* key) {
    const int64_t id = okto_find_key(f, key);
    return id < 0 ? 0 : okto_get_val_u32(f, id);
}

// How often a token reads a tensor of a looped model: the looped block's
// stored layers once per loop slot, the embedding table and the per-position
// loop state never (0), everything else once.
struct loop_shape {
    uint32_t start = 0, length = 0, depth = 0;
    explicit loop_shape(okto_context* f)
        : start(key_u32(f, "qwen35.loop.start")),
          length(key_u32(f, "qwen35.loop.length")),
          depth(key_u32(f, "qwen35.loop.depth")) {}
    int uses(const std::string& name) const {
        if (name == "token_embd.weight" || name == "loop.initial_state") return 0;
        int layer = -1;
        if (sscanf(name.c_str(), "blk.%d.", &layer) == 1 && depth > 1 && uint32_t(layer) >= start &&
            uint32_t(layer) < start + length) {
            return int(depth);
        }
        return 1;
    }
};

// Weight bytes one token reads.
double weight_bytes_per_token(const char* path, int32_t& n_vocab) {
    okto_init_params p = {true, nullptr};
    okto_context* f = okto_init_from_file(path, p);
    if (f == nullptr) return 0;
    const loop_shape loop(f);
    n_vocab = int32_t(key_u32(f, "qwen35.vocab_size"));
    double bytes = 0;
    for (int64_t i = 0; i < okto_get_n_tensors(f); i++) {
        bytes += loop.uses(okto_get_tensor_name(f, i)) * double(okto_get_tensor_size(f, i));
    }
    okto_free(f);
    return bytes;
}

// The buffer type the model loader gives a product weight of this type and
// shape on the CPU: the first extra buffer type (the repacked layouts) whose
// device takes the product, else the plain one.
ovra_backend_buffer_type_t product_buft(ovra_backend_t cpu, ovra_type type, int64_t k, int64_t m, int n_cols) {
    ovra_backend_dev_t dev = ovra_backend_get_device(cpu);
    for (ovra_backend_buffer_type_t* e = ovra_backend_dev_get_extra_bufts(dev); e != nullptr && *e != nullptr; ++e) {
        std::vector<uint8_t> mem(ovra_tensor_overhead() * 4);
        ovra_context* probe = bench_init({mem.size(), mem.data(), true});
        ovra_backend_buffer_t none = ovra_backend_buft_alloc_buffer(*e, 0);
        ovra_tensor* w = ovra_new_tensor_2d(probe, type, k, m);
        w->buffer = none;
        const bool ok = none != nullptr &&
                        ovra_backend_dev_supports_op(dev, ovra_mul_mat(probe, w, ovra_new_tensor_2d(probe, OVRA_TYPE_F32, k, n_cols)));
        if (none != nullptr) ovra_backend_buffer_free(none);
        ovra_free(probe);
        if (ok) return *e;
    }
    return ovra_backend_dev_buffer_type(dev);
}

// Seconds the model's products of n_cols columns take on their own: every
// matrix a token reads (the looped block's once per loop slot), with its
// values and in the layout the loader gives it, against n_cols activation
// columns, as one graph on a pool of n_threads. 0 when it cannot run.
double products_alone_seconds(const char* path, int n_cols, int n_threads) {
    ovra_context* data = nullptr;
    okto_init_params p = {false, &data};
    okto_context* f = okto_init_from_file(path, p);
    if (f == nullptr) return 0;
    const loop_shape loop(f);
    cpu_runner runner(n_threads);
    // the product weights: matrices as wide as a row of activations, not the short-convolution taps
    std::vector<std::pair<ovra_tensor*, int>> mats;
    for (ovra_tensor* t = ovra_get_first_tensor(data); t != nullptr; t = ovra_get_next_tensor(data, t)) {
        const int uses = loop.uses(ovra_get_name(t));
        if (uses > 0 && ovra_n_dims(t) == 2 && t->ne[0] >= 64) mats.emplace_back(t, uses);
    }
    const size_t n_nodes = 4 * mats.size() + 16;
    std::vector<uint8_t> mem(ovra_tensor_overhead() * n_nodes + ovra_graph_overhead_custom(n_nodes, false));
    ovra_context* ctx = bench_init({mem.size(), mem.data(), true});
    std::map<ovra_backend_buffer_type_t, ovra_context*> weight_ctx;
    std::vector<std::vector<uint8_t>> weight_mem;
    std::map<int64_t, ovra_tensor*> inputs;  // by width
    std::vector<std::pair<ovra_tensor*, const ovra_tensor*>> weights;  // ours, the file's
    ovra_cgraph* graph = ovra_new_graph_custom(ctx, n_nodes, false);
    for (const auto& mu : mats) {
        const ovra_tensor* t = mu.first;
        ovra_backend_buffer_type_t buft = product_buft(runner.backend(), t->type, t->ne[0], t->ne[1], n_cols);
        ovra_context*& wc = weight_ctx[buft];
        if (wc == nullptr) {
            weight_mem.emplace_back(ovra_tensor_overhead() * (mats.size() + 1));
            wc = bench_init({weight_mem.back().size(), weight_mem.back().data(), true});
        }
        ovra_tensor* w = ovra_new_tensor_2d(wc, t->type, t->ne[0], t->ne[1]);
        weights.emplace_back(w, t);
        ovra_tensor*& x = inputs[t->ne[0]];
        if (x == nullptr) x = ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, t->ne[0], n_cols);
    }
    // A looped layer's matrices are read again in the decode's order, after the
    // loop's other layers, not straight after themselves: a matrix read twice
    // in a row comes the second time from the cache, which no token does.
    size_t loop_end = 0;  // past the last looped matrix
    int depth = 1;
    for (size_t i = 0; i < mats.size(); i++) {
        if (mats[i].second > 1) loop_end = i + 1;
        depth = std::max(depth, mats[i].second);
    }
    auto product = [&](size_t i) {
        ovra_tensor* x = inputs[mats[i].first->ne[0]];
        ovra_build_forward_expand(graph, ovra_mul_mat(ctx, weights[i].first, x));
    };
    for (size_t i = 0; i < loop_end; i++) product(i);
    for (int pass = 1; pass < depth; pass++) {
        for (size_t i = 0; i < loop_end; i++) {
            if (mats[i].second > pass) product(i);
        }
    }
    for (size_t i = loop_end; i < mats.size(); i++) product(i);
    std::vector<ovra_backend_buffer_t> bufs;
    bool ok = runner.ok() && !mats.empty();
    for (const auto& bc : weight_ctx) {
        bufs.push_back(ovra_backend_alloc_ctx_tensors_from_buft(bc.second, bc.first));
        ok = ok && bufs.back() != nullptr;
    }
    bufs.push_back(ok ? ovra_backend_alloc_ctx_tensors(ctx, runner.backend()) : nullptr);
    ok = ok && bufs.back() != nullptr;
    double seconds = 0;
    if (ok) {
        for (const auto& w : weights) ovra_backend_tensor_set(w.first, w.second->data, 0, ovra_nbytes(w.second));
        okto_free(f);
        ovra_free(data);
        f = nullptr;
        data = nullptr;
        std::mt19937 rng(13);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        for (const auto& x : inputs) {
            std::vector<float> v(size_t(ovra_nelements(x.second)));
            for (float& e : v) e = dist(rng);
            ovra_backend_tensor_set(x.second, v.data(), 0, ovra_nbytes(x.second));
        }
        seconds = runner.time(graph);
    }
    for (ovra_backend_buffer_t b : bufs) {
        if (b != nullptr) ovra_backend_buffer_free(b);
    }
    for (const auto& bc : weight_ctx) ovra_free(bc.second);
    ovra_free(ctx);
    if (f != nullptr) okto_free(f);
    if (data != nullptr) ovra_free(data);
    return seconds;
}

void quiet_log(ovra_log_level level, const char* text, void*) {
    if (level == OVRA_LOG_LEVEL_ERROR) ovra_plat_log_write(text, strlen(text));
}

// A thread that keeps one core busy while it lives, pinned to the last CPU
// the decode may use (the highest the system lets it have), so that one
// decode thread always shares a core.
class busy_thread {
public:
    busy_thread() : thread_(ovra_plat_thread_create(spin, &stop_)) {}
    ~busy_thread() {
        if (thread_ == nullptr) return;
        stop_.store(true);
        ovra_plat_thread_join(thread_);
    }
    bool ok() const { return thread_ != nullptr; }

private:
    static void* spin(void* arg) {
        const int n = ovra_plat_cpu_count_online();
        std::unique_ptr<bool[]> mask(new bool[size_t(n)]);
        for (int cpu = n - 1; cpu >= 0; cpu--) {
            std::fill(mask.get(), mask.get() + n, false);
            mask[size_t(cpu)] = true;
            if (ovra_plat_thread_set_affinity(mask.get(), n)) break;
        }
        const auto* stop = static_cast<std::atomic<bool>*>(arg);
        volatile uint64_t x = 0;
        while (!stop->load(std::memory_order_relaxed)) x = x + 1;
        return nullptr;
    }

    std::atomic<bool> stop_{false};  // before thread_, which is started with it
    ovra_plat_thread thread_;
};

// Speeds come from runs without a profile; the profile from as many steps again
// (a profiled run records every wait where it happens, which costs time).
struct timing {
    double prompt_tps, decode_tps;
    ovra_threadpool_profile profile;  // of the decode steps
    double profiled_s;                // a decode step of the profiled run
    bool ok;
};

const double k_goal_bound = 0.80;   // decode / bound
const double k_goal_bound_default = 0.85;  // the same at the worker's default count
const double k_goal_products = 0.90;  // products alone / the same products in a decode step or verifying batch
const double k_goal_fixed_share = 0.15;  // a decoded token's time outside its products
const double k_goal_busy = 0.80;    // busy / quiet decode
const double k_goal_loaded = 4.0;   // loaded / quiet decode time, twice the CPUs kept busy by other programs
const double k_goal_verify = 1.30;  // verifying batch / target-only step
const double k_goal_agree = 2.00;   // speculative / target-only decode, the drafter agreeing with the target
const double k_goal_random = 0.80;  // speculative / target-only decode, the random drafter

// A profiled step's time outside its products (their nodes' time is what the
// profile charges to MUL_MAT).
double non_product_seconds(const timing& t, int n_steps) {
    return std::max(0.0, t.profiled_s - t.profile.op_seconds[OVRA_OP_MUL_MAT] / n_steps);
}

// Where a decoded token's time goes: the operators by time, the graph runs'
// fixed cost and the time outside any graph.
void print_breakdown(const ovra_threadpool_profile& p, double token_s, int n_decode, const char* what = "token") {
    const double token_ms = 1e3 * token_s;
    double nodes_ms = 0;
    std::vector<int> ops;
    for (int op = 0; op < OVRA_OP_COUNT; op++) {
        if (p.op_nodes[op] == 0) continue;
        ops.push_back(op);
        nodes_ms += 1e3 * p.op_seconds[op] / n_decode;
    }
    std::sort(ops.begin(), ops.end(), [&](int a, int b) { return p.op_seconds[a] > p.op_seconds[b]; });
    const double graph_ms = 1e3 * p.graph_seconds / n_decode;
    printf("    per %s %.3f ms: %.2f graph runs, %.0f waits, %.0f barriers, %.3f ms in nodes, %.3f ms graph start and end, "
           "%.3f ms outside graphs\n",
           what, token_ms, double(p.n_graphs) / n_decode, double(p.n_waits) / n_decode,
           double(p.n_barriers) / n_decode, nodes_ms,
           graph_ms - nodes_ms, token_ms - graph_ms);
    for (int op : ops) {
        const double ms = 1e3 * p.op_seconds[op] / n_decode;
        printf("      %-16s %5.0f nodes %8.3f ms %5.1f %%\n", ovra_op_name(ovra_op(op)),
               double(p.op_nodes[op]) / n_decode, ms, 100 * ms / token_ms);
    }
}

std::vector<murel_token> random_prompt(int32_t n_vocab, int n_prompt) {
    std::mt19937 rng(3);
    std::vector<murel_token> prompt(static_cast<size_t>(n_prompt));
    for (murel_token& t : prompt) t = murel_token(rng() % uint32_t(n_vocab));
    return prompt;
}

timing run(murel_model* model, int32_t n_vocab, int n_threads, int n_prompt, int n_decode) {
    murel_context_params cp = murel_context_default_params();
    cp.n_ctx = uint32_t(n_prompt + 2 * n_decode + 256);
    cp.n_batch = uint32_t(std::max(512, n_prompt));
    cp.n_ubatch = 512;
    cp.n_threads = n_threads;
    cp.n_threads_batch = n_threads;
    murel_context* ctx = murel_init_from_model(model, cp);
    timing out = {};
    if (ctx == nullptr) return out;
    ovra_threadpool_params tpp = ovra_threadpool_params_default(n_threads);
    ovra_threadpool* pool = ovra_threadpool_new(&tpp);
    murel_attach_threadpool(ctx, pool, pool);
    std::vector<murel_token> prompt = random_prompt(n_vocab, n_prompt);

    auto decode = [&](murel_token* tokens, int32_t n) {
        murel_batch b = {};
        b.n_tokens = n;
        b.token = tokens;
        return murel_decode(ctx, b) == 0;
    };
    bool ok = true;
    // Prompt: best of two evaluations from an empty memory.
    const double t_prompt = best_of(2, [&] {
        murel_memory_clear(murel_get_memory(ctx), true);
        ok = ok && decode(prompt.data(), n_prompt);
    });
    // Decode: greedy tokens one at a time after the prompt, each taken by the
    // worker's own sampler at temperature 0; the first one warms up.
    lm_worker_sample_request greedy;
    greedy.temperature = 0;
    const std::vector<int32_t> no_history;
    token_distribution top;
    murel_token next = 0;
    auto step = [&] {
        const float* logits = murel_get_logits_ith(ctx, -1);
        if (logits != nullptr) sample_distribution(n_vocab, greedy, logits, no_history, top);
        if (logits == nullptr || top.empty()) {
            ok = false;
            return;
        }
        next = murel_token(top[0].id);
        ok = ok && decode(&next, 1);
    };
    step();
    const auto t0 = bench_clock::now();
    for (int i = 0; i < n_decode && ok; i++) step();
    const double t_decode = seconds_since(t0);
    ovra_threadpool_set_profile(pool, &out.profile);
    const auto t1 = bench_clock::now();
    for (int i = 0; i < n_decode && ok; i++) step();
    out.profiled_s = seconds_since(t1) / n_decode;
    ovra_threadpool_set_profile(pool, nullptr);
    murel_context_free(ctx);
    ovra_threadpool_free(pool);
    out.prompt_tps = n_prompt / t_prompt;
    out.decode_tps = n_decode / t_decode;
    out.ok = ok;
    return out;
}

struct verify_timing {
    double batch_s = 0;               // one verifying batch
    ovra_threadpool_profile profile = {};  // of as many batches again
    double profiled_s = 0;            // a batch of the profiled run
    int n_rounds = 0;
    bool ok = false;
};

// Verifying batches as a round that keeps none of its proposals runs them:
// the last token and n_block - 1 more, every row an output, then the memory
// rolled back to the first, in a context with the worker's rollback slots.
verify_timing run_verify(murel_model* model, int32_t n_vocab, int n_threads, int n_prompt, int n_block) {
    verify_timing out;
    const int n_rounds = 24;
    murel_context_params cp = murel_context_default_params();
    cp.n_ctx = uint32_t(n_prompt + 2 * n_rounds + n_block + 256);
    cp.n_batch = uint32_t(std::max(512, n_prompt));
    cp.n_ubatch = 512;
    cp.n_threads = n_threads;
    cp.n_threads_batch = n_threads;
    cp.n_rs_seq = 8;
    murel_context* ctx = murel_init_from_model(model, cp);
    if (ctx == nullptr) return out;
    ovra_threadpool_params tpp = ovra_threadpool_params_default(n_threads);
    ovra_threadpool* pool = ovra_threadpool_new(&tpp);
    murel_attach_threadpool(ctx, pool, pool);
    std::vector<murel_token> prompt = random_prompt(n_vocab, n_prompt);
    murel_batch b = {};
    b.n_tokens = n_prompt;
    b.token = prompt.data();
    bool ok = murel_decode(ctx, b) == 0;
    std::vector<murel_token> block(static_cast<size_t>(n_block));
    std::vector<int8_t> all(static_cast<size_t>(n_block), 1);
    murel_memory_t mem = murel_get_memory(ctx);
    murel_pos n_past = n_prompt;
    std::mt19937 rng(5);
    auto round = [&] {
        for (murel_token& t : block) t = murel_token(rng() % uint32_t(n_vocab));
        murel_batch vb = {};
        vb.n_tokens = n_block;
        vb.token = block.data();
        vb.logits = all.data();
        ok = ok && murel_decode(ctx, vb) == 0 && murel_get_logits_ith(ctx, n_block - 1) != nullptr;
        n_past += 1;
        ok = ok && murel_memory_seq_rm(mem, 0, n_past, -1);
    };
    round();  // builds the graph of this batch size
    const auto t0 = bench_clock::now();
    for (int r = 0; r < n_rounds && ok; r++) round();
    const double t = seconds_since(t0);
    ovra_threadpool_set_profile(pool, &out.profile);
    const auto t1 = bench_clock::now();
    for (int r = 0; r < n_rounds && ok; r++) round();
    out.profiled_s = seconds_since(t1) / n_rounds;
    ovra_threadpool_set_profile(pool, nullptr);
    murel_context_free(ctx);
    ovra_threadpool_free(pool);
    out.n_rounds = n_rounds;
    out.batch_s = t / n_rounds;
    out.ok = ok;
    return out;
}

struct spec_timing {
    double decode_tps = 0, round_s = 0;
    lm_draft_stats stats;
    bool ok = false;
};

struct spec_deleter {
    void operator()(common_speculative* s) const { common_speculative_free(s); }
};

// Greedy decode of n_decode tokens after the benchmark prompt through the
// worker's speculative generator, set up as the worker sets up its drafter.
// With p_min > 0 (--spec-draft-p-min, which the worker takes from
// MUREL_ARG_SPEC_DRAFT_P_MIN) a draft ends at the first proposal whose
// confidence is below it.
spec_timing run_speculative(const char* model_path, const char* draft_path, int32_t n_vocab, int n_threads,
                            int n_prompt, int n_decode, float p_min = 0.0f) {
    spec_timing out;
    const std::string n_ctx = std::to_string(n_prompt + n_decode + 256), threads = std::to_string(n_threads);
    std::vector<std::string> words = {"velotune-lm-bench", "-m", model_path, "-md", draft_path,
                                      "--spec-type", "draft-dspark", "--spec-draft-n-max", "8",
                                      "--no-spec-draft-backend-sampling", "-c", n_ctx, "-b", "512",
                                      "-ngl", "0", "-ngld", "0", "-t", threads, "-tb", threads};
    if (p_min > 0.0f) {
        char v[32];
        snprintf(v, sizeof v, "%g", double(p_min));
        words.insert(words.end(), {"--spec-draft-p-min", v});
    }
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    common_params params;
    if (!common_params_parse(static_cast<int>(words.size()), argv.data(), params, 3)) return out;
    params.speculative.draft.cpuparams.n_threads = n_threads;
    params.speculative.draft.cpuparams_batch.n_threads = n_threads;
    common_init_result_ptr target = common_init_from_params(params);
    if (!target || !target->model() || !target->context()) return out;
    const common_params draft_params = common_speculative_make_draft_params(params);
    std::unique_ptr<common_speculative_init_result> draft =
        common_speculative_init_draft(draft_params, target->model(), target->context());
    if (!draft || !draft->model() || !draft->context()) return out;
    if (!target->share_threadpools(draft->context(), draft_params)) {
        ovra_plat_log_printf("the drafter runs on threads of its own (its thread blocks differ from the target's)\n");
    }
    if (murel_vocab_n_tokens(murel_model_get_vocab(draft->model())) != n_vocab) {
        ovra_plat_log_printf("the draft model's vocabulary is not the benchmark model's\n");
        return out;
    }
    params.speculative.draft.ctx_tgt = target->context();
    params.speculative.draft.ctx_dft = draft->context();
    std::unique_ptr<common_speculative, spec_deleter> spec(common_speculative_init(params.speculative, 1));
    if (!spec) return out;
    markov_head head;
    const std::string why = markov_head_open(head, draft_path, n_vocab);
    if (!why.empty()) {
        ovra_plat_log_printf("%s\n", why.c_str());
        return out;
    }
    lm_speculative_setup setup;
    setup.ctx = target->context();
    setup.draft_ctx = draft->context();
    lm_common_drafting drafting(spec.get());
    setup.drafting = &drafting;
    setup.head = &head;
    setup.last_stats = &out.stats;
    lm_generation_state state;
    state.n_vocab = n_vocab;
    state.n_batch = int32_t(murel_n_batch(setup.ctx));
    lm_worker_sample_request request;
    request.temperature = 0.0;
    request.draft_max = 8;
    const std::vector<int32_t> prompt = random_prompt(n_vocab, n_prompt);
    FILE* sink = fopen("/dev/null", "w");
    if (sink == nullptr) return out;
    const lm_piece_fn piece = [](int32_t, char*, int32_t) { return 0; };
    try {
        // A short request warms up both graphs; the second one is measured.
        request.n_predict = std::min(n_decode, 8);
        generate_speculative(state, setup, request, prompt, piece, sink);
        request.n_predict = n_decode;
        setup.reset_requested = true;
        const auto t0 = bench_clock::now();
        generate_speculative(state, setup, request, prompt, piece, sink);
        const double decode_s = seconds_since(t0) - out.stats.prefill;
        out.ok = out.stats.produced == n_decode && out.stats.rounds > 0 && decode_s > 0;
        if (out.ok) {
            out.decode_tps = out.stats.produced / decode_s;
            out.round_s = decode_s / out.stats.rounds;
        }
    } catch (...) {
        out.ok = false;
    }
    fclose(sink);
    return out;
}

// p_min the bench also decodes with: drafters with a confidence head propose
// nothing they rate below it.
const float k_bench_p_min = 0.5f;

// "p_min 0 (the worker's default)" or "p_min 0.50".
std::string p_min_label(float p_min) {
    char b[64];
    snprintf(b, sizeof b, p_min > 0.0f ? "p_min %.2f" : "p_min 0 (the worker's default)", double(p_min));
    return b;
}

void print_round(const spec_timing& st, double step_s) {
    const lm_draft_stats& d = st.stats;
    printf("    one draft-and-verify round %.3f ms (draft %.3f, verify %.3f, the drafter's intake of the verified rows "
           "%.3f, sampling %.3f, rollback %.3f) against one target-only step %.3f ms: %.2f steps; the drafter wins "
           "once a round keeps more than %.2f proposals\n",
           1e3 * st.round_s, 1e3 * d.draft / d.rounds, 1e3 * d.decode / d.rounds, 1e3 * d.speculate / d.rounds,
           1e3 * d.sampling / d.rounds, 1e3 * d.rollback / d.rounds, 1e3 * step_s, st.round_s / step_s,
           std::max(0.0, st.round_s / step_s - 1.0));
}

// A target whose next token is a fixed function of the current one and a
// drafter that proposes the same: speculative decode where nearly every
// proposal is kept, against target-only decode of that target.
bool run_agreeing(const char* target_path, const char* draft_path, int n_threads, int n_prompt, int n_decode) {
    murel_model_params mp = murel_model_default_params();
    mp.n_gpu_layers = 0;
    murel_model* model = murel_model_load_from_file(target_path, mp);
    if (model == nullptr) return false;
    int32_t n_vocab = 0;
    const bool shaped = weight_bytes_per_token(target_path, n_vocab) > 0 && n_vocab > 0;
    const timing t = shaped ? run(model, n_vocab, n_threads, n_prompt, n_decode) : timing();
    murel_model_free(model);
    if (!t.ok) return false;
    const double step_s = 1.0 / t.decode_tps;
    for (const float p_min : {0.0f, k_bench_p_min}) {
        const spec_timing st =
            run_speculative(target_path, draft_path, n_vocab, n_threads, n_prompt, n_decode, p_min);
        if (!st.ok) return false;
        const lm_draft_stats& d = st.stats;
        printf("agreeing pair, threads %2d, %s: decode %7.2f tok/s with the drafter against %7.2f tok/s "
               "target-only (%.2fx, goal %.2fx) | %d of %d proposals accepted (%.1f %%) in %d rounds, %.2f tokens "
               "a round\n",
               n_threads, p_min_label(p_min).c_str(), st.decode_tps, t.decode_tps, st.decode_tps / t.decode_tps,
               k_goal_agree, d.held, d.proposals, d.proposals > 0 ? 100.0 * d.held / d.proposals : 0.0, d.rounds,
               double(d.produced) / d.rounds);
        print_round(st, step_s);
    }
    return true;
}

// Decode at the worker's default count (and at the count a worker started
// under the load takes), quiet and while n_load threads outside the decode keep
// CPUs busy as other programs would, runs alternating; medians compared.
int print_under_load(murel_model* model, int32_t n_vocab, int n_default, int n_prompt, int n_decode, int n_load) {
    const int n_rounds = 3;
    std::vector<double> quiet, loaded, loaded_own;
    int n_own = 0, n_allowed = 0, n_busy = 0;
    double load_seen = 0;
    for (int round = 0; round < n_rounds; ++round) {
        const timing q = run(model, n_vocab, n_default, n_prompt, n_decode);
        machine_load other(n_load);
        if (other.running() < n_load || !q.ok) {
            ovra_plat_log_printf("velotune-lm-bench: %s\n", q.ok ? "cannot start the load threads" : "decoding failed");
            return 1;
        }
        if (round == 0) n_own = lm_worker_default_thread_count(&n_allowed, &n_busy);
        const timing l = run(model, n_vocab, n_default, n_prompt, n_decode);
        const timing o = n_own != n_default ? run(model, n_vocab, n_own, n_prompt, n_decode) : l;
        if (!l.ok || !o.ok) {
            ovra_plat_log_printf("velotune-lm-bench: decoding under load failed\n");
            return 1;
        }
        double avg = 0;
        if (ovra_plat_load_average(&avg)) load_seen = std::max(load_seen, avg);
        quiet.push_back(q.decode_tps);
        loaded.push_back(l.decode_tps);
        loaded_own.push_back(o.decode_tps);
    }
    const double q = median_of(quiet), l = median_of(loaded), o = median_of(loaded_own);
    printf("under load: %d threads outside the decode keep CPUs busy (%d CPUs); quiet and loaded runs alternate, %d "
           "each, medians compared; load average up to %.1f\n",
           n_load, ovra_cpu_count(), n_rounds, load_seen);
    printf("threads %2d (the worker's default quiet): decode %7.2f tok/s loaded against %7.2f tok/s quiet: %.2fx the "
           "time (goal at most %.1fx: %s)\n",
           n_default, l, q, q / l, k_goal_loaded, q / l <= k_goal_loaded ? "met" : "NOT met");
    printf("threads %2d (a worker started under the load: %d of %d CPUs busy): decode %7.2f tok/s loaded, %.2fx the "
           "quiet default's time (goal at most %.1fx: %s)\n",
           n_own, n_busy, n_allowed, o, q / o, k_goal_loaded, q / o <= k_goal_loaded ? "met" : "NOT met");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool busy = false;
    if (argc > 1 && strcmp(argv[1], "--busy") == 0) {
        busy = true;
        argv[1] = argv[0];
        argv++;
        argc--;
    }
    int n_load = 0;  // --load N: decode only, quiet and under other programs' load
    if (argc > 2 && strcmp(argv[1], "--load") == 0) {
        char* end = nullptr;
        const long n = strtol(argv[2], &end, 10);
        if (end == argv[2] || *end != '\0' || n < 1 || n > 4096) {
            ovra_plat_log_printf("%s: --load takes a count of threads from 1 to 4096\n", argv[0]);
            return 2;
        }
        n_load = (int)n;
        argv[2] = argv[0];
        argv += 2;
        argc -= 2;
    }
    const char* drafter = nullptr;
    if (argc > 2 && strcmp(argv[1], "--drafter") == 0) {
        drafter = argv[2];
        argv[2] = argv[0];
        argv += 2;
        argc -= 2;
    }
    const char* agree_target = nullptr;
    const char* agree_drafter = nullptr;
    if (argc > 3 && strcmp(argv[1], "--agreeing") == 0) {
        agree_target = argv[2];
        agree_drafter = argv[3];
        argv[3] = argv[0];
        argv += 3;
        argc -= 3;
    }
    if (argc < 2) {
        ovra_plat_log_printf(
                "usage: %s [--busy] [--load N] [--drafter DRAFT.okto] [--agreeing TARGET.okto DRAFT.okto] MODEL.okto [N_PROMPT "
                "[N_DECODE [THREADS...]]]\n",
                argv[0]);
        return 2;
    }
    const int n_prompt = argc > 2 ? atoi(argv[2]) : 512;
    const int n_decode = argc > 3 ? atoi(argv[3]) : 64;
    if (n_prompt < 1 || n_decode < 1) {
        ovra_plat_log_printf("%s: the token counts must be positive\n", argv[0]);
        return 2;
    }
    murel_log_set(quiet_log, nullptr);
    murel_backend_init();
    murel_model_params mp = murel_model_default_params();
    mp.n_gpu_layers = 0;
    murel_model* model = murel_model_load_from_file(argv[1], mp);
    if (model == nullptr) {
        ovra_plat_log_printf("%s: cannot load %s\n", argv[0], argv[1]);
        return 1;
    }
    int32_t n_vocab = 0;
    const double bytes = weight_bytes_per_token(argv[1], n_vocab);
    if (bytes <= 0 || n_vocab <= 0) {
        ovra_plat_log_printf("%s: %s is not a looped model file\n", argv[0], argv[1]);
        return 1;
    }
    char desc[256];
    murel_model_desc(model, desc, sizeof(desc));
    printf("model: %s, %.1f MB of weights read per token\n", desc, bytes / 1e6);

    std::vector<int> thread_counts;
    for (int i = 4; i < argc; i++) thread_counts.push_back(std::max(1, atoi(argv[i])));
    int n_allowed = 0, n_busy = 0;
    const int n_default = lm_worker_default_thread_count(&n_allowed, &n_busy);
    printf("worker default: %d threads (%d CPUs to run on, %d of them busy; load average %s)\n", n_default, n_allowed,
           n_busy, load_average().c_str());
    if (n_load > 0) {
        // The first count given stands for the default.
        const int n_quiet = thread_counts.empty() ? n_default : thread_counts.front();
        const int status = print_under_load(model, n_vocab, n_quiet, n_prompt, n_decode, n_load);
        murel_model_free(model);
        return status;
    }
    if (thread_counts.empty()) {
        // one thread, four (a small machine's count), the default and every CPU
        for (const int n : {1, 4, n_default, ovra_cpu_count()}) {
            if (n >= 1 && n <= ovra_cpu_count() &&
                std::find(thread_counts.begin(), thread_counts.end(), n) == thread_counts.end()) {
                thread_counts.push_back(n);
            }
        }
        std::sort(thread_counts.begin(), thread_counts.end());
    }
    printf("goals: decode >= %.2f of the bound (%.2f at the worker's default count; at one thread, of the smaller of "
           "the bound and the products alone); the products inside a decode step or a verifying batch >= %.2f of "
           "their rate alone; with --busy, busy decode >= %.2f of quiet decode\n",
           k_goal_bound, k_goal_bound_default, k_goal_products, k_goal_busy);
    int status = 0;
    for (int n_threads : thread_counts) {
        const bandwidth bw = measure_bandwidth(n_threads);
        const timing t = run(model, n_vocab, n_threads, n_prompt, n_decode);
        if (!t.ok) {
            ovra_plat_log_printf("%s: decoding failed with %d threads\n", argv[0], n_threads);
            status = 1;
            continue;
        }
        const double bound = bw.fastest() / bytes;
        const double goal_bound = n_threads == n_default ? k_goal_bound_default : k_goal_bound;
        printf("threads %2d: prompt %d tokens %8.1f tok/s | decode %7.2f tok/s, bound %7.2f tok/s, ratio %.2f "
               "(goal %.2f) | the bound's read is the fastest of: triad %.1f GB/s, read stream %.1f GB/s (%d "
               "streams a thread), F16 decode product %.1f GB/s; load average %s\n",
               n_threads, n_prompt, t.prompt_tps, t.decode_tps, bound, t.decode_tps / bound, goal_bound,
               bw.triad / 1e9, bw.read / 1e9, bw.read_streams, bw.product / 1e9, load_average().c_str());
        const double fixed_s = non_product_seconds(t, n_decode);
        printf("threads %2d: %.0f waits a token (between groups of steps, and barriers); non-product time %.3f ms, "
               "%.1f %% of the token (goal at most %.0f %%)\n",
               n_threads, double(t.profile.n_waits + t.profile.n_barriers) / n_decode, 1e3 * fixed_s,
               100 * fixed_s / t.profiled_s, 100 * k_goal_fixed_share);
        if (n_threads > 1) {
            // The same products as one group of steps, against their time in the
            // decode (which includes the waits at the ends of their groups).
            const double alone_s = products_alone_seconds(argv[1], 1, n_threads);
            const double in_decode_s = t.profile.op_seconds[OVRA_OP_MUL_MAT] / n_decode;
            if (alone_s > 0 && in_decode_s > 0) {
                printf("threads %2d: the one-column products alone %.3f ms (%.1f GB/s of weights), in the decode "
                       "%.3f ms with the waits that end their groups: %.2f of their own rate (goal %.2f)\n",
                       n_threads, 1e3 * alone_s, bytes / alone_s / 1e9, 1e3 * in_decode_s, alone_s / in_decode_s,
                       k_goal_products);
            }
        }
        if (n_threads == 1) {
            // One thread waits for nobody: the time its product nodes take is
            // what this type's product kernels make of these weights.
            const double products_s = t.profile.op_seconds[OVRA_OP_MUL_MAT] / n_decode;
            if (products_s > 0) {
                const double alone = 1.0 / products_s, limit = std::min(bound, alone);
                printf("threads  1: the products alone %7.2f tok/s (%.3f ms a token, %.1f GB/s of weights), the "
                       "smaller of them and the bound %7.2f tok/s: decode ratio %.2f (goal %.2f)\n",
                       alone, 1e3 * products_s, bytes * alone / 1e9, limit, t.decode_tps / limit, k_goal_bound);
            }
        }
        print_breakdown(t.profile, t.profiled_s, n_decode);
        if (busy) {
            // Busy and quiet runs alternate, so that the other load on the
            // machine weighs on both alike; the medians are compared.
            const int n_pairs = 3;
            std::vector<double> quiet_tps = {t.decode_tps}, busy_tps;
            timing tb = {};
            for (int pair = 0; pair < n_pairs; pair++) {
                {
                    busy_thread other;
                    if (!other.ok()) {
                        ovra_plat_log_printf("%s: cannot start the busy thread\n", argv[0]);
                        status = 1;
                        break;
                    }
                    tb = run(model, n_vocab, n_threads, n_prompt, n_decode);
                }
                if (!tb.ok) {
                    ovra_plat_log_printf("%s: decoding failed with %d threads and a busy core\n", argv[0], n_threads);
                    status = 1;
                    break;
                }
                busy_tps.push_back(tb.decode_tps);
                if (pair + 1 < n_pairs) {
                    const timing tq = run(model, n_vocab, n_threads, n_prompt, n_decode);
                    if (tq.ok) quiet_tps.push_back(tq.decode_tps);
                }
            }
            if (busy_tps.empty()) continue;
            auto median = [](std::vector<double> v) {
                std::sort(v.begin(), v.end());
                return v[v.size() / 2];
            };
            const double q = median(quiet_tps), b = median(busy_tps);
            printf("threads %2d, one core busy: decode %7.2f tok/s against %7.2f tok/s quiet (medians of %zu and %zu "
                   "alternating runs), %.2f of quiet (goal %.2f), ratio to the quiet bound %.2f; load average %s\n",
                   n_threads, b, q, busy_tps.size(), quiet_tps.size(), b / q, k_goal_busy, b / bound,
                   load_average().c_str());
            print_breakdown(tb.profile, tb.profiled_s, n_decode);
        }
        fflush(stdout);
    }
    if (drafter != nullptr) {
        // At the worker's default thread count, or the first count given.
        const int n_threads = argc > 4 ? thread_counts.front() : n_default;
        const timing t = run(model, n_vocab, n_threads, n_prompt, n_decode);
        for (const float p_min : {0.0f, k_bench_p_min}) {
            const spec_timing st = run_speculative(argv[1], drafter, n_vocab, n_threads, n_prompt, n_decode, p_min);
            if (!t.ok || !st.ok) {
                ovra_plat_log_printf("%s: decoding with the drafter %s failed\n", argv[0], drafter);
                status = 1;
                break;
            }
            const lm_draft_stats& d = st.stats;
            printf("drafter, threads %2d, %s: decode %7.2f tok/s with the drafter against %7.2f tok/s "
                   "target-only (%.2fx, goal %.2fx with nothing accepted) | %d of %d proposals accepted (%.1f %%) "
                   "in %d rounds, %.2f tokens a round\n",
                   n_threads, p_min_label(p_min).c_str(), st.decode_tps, t.decode_tps, st.decode_tps / t.decode_tps,
                   k_goal_random, d.held, d.proposals, d.proposals > 0 ? 100.0 * d.held / d.proposals : 0.0,
                   d.rounds, double(d.produced) / d.rounds);
            print_round(st, 1.0 / t.decode_tps);
        }
        if (agree_target != nullptr && !run_agreeing(agree_target, agree_drafter, n_threads, n_prompt, n_decode)) {
            ovra_plat_log_printf("%s: decoding the agreeing pair %s, %s failed\n", argv[0], agree_target, agree_drafter);
            status = 1;
        }
        const int n_block = 5;
        const verify_timing vt = run_verify(model, n_vocab, n_threads, n_prompt, n_block);
        if (!vt.ok || !t.ok) {
            ovra_plat_log_printf("%s: the verifying batches failed\n", argv[0]);
            status = 1;
        } else {
            const double step_s = 1.0 / t.decode_tps, steps = vt.batch_s / step_s;
            printf("verifying a batch of %d tokens, threads %2d: %.3f ms against one target-only step %.3f ms: "
                   "%.2f steps (goal %.2f)\n",
                   n_block, n_threads, 1e3 * vt.batch_s, 1e3 * step_s, steps, k_goal_verify);
            // Where the products of the batch's columns alone pass the goal,
            // the batch is bound by their compute: the type's goal is then
            // their time plus one token's time outside its products.
            const double alone_s = products_alone_seconds(argv[1], n_block, n_threads);
            const double fixed_s = non_product_seconds(t, n_decode);
            if (alone_s <= 0) {
                ovra_plat_log_printf("%s: timing the %d-column products alone failed\n", argv[0], n_block);
                status = 1;
            } else if (alone_s / step_s > k_goal_verify) {
                const double goal = (alone_s + fixed_s) / step_s;
                printf("  the %d-column products alone %.3f ms, %.2f steps, already past %.2f: this type's goal is "
                       "their time plus one token's non-product time (%.3f ms), %.2f steps; the batch %.2f of it "
                       "(%s)\n",
                       n_block, 1e3 * alone_s, alone_s / step_s, k_goal_verify, 1e3 * fixed_s, goal, steps / goal,
                       steps <= goal ? "met" : "not met");
            } else {
                printf("  the %d-column products alone %.3f ms, %.2f steps: the goal stays %.2f (%s)\n", n_block,
                       1e3 * alone_s, alone_s / step_s, k_goal_verify, steps <= k_goal_verify ? "met" : "not met");
            }
            const double in_batch_s = vt.profile.op_seconds[OVRA_OP_MUL_MAT] / std::max(1, vt.n_rounds);
            if (alone_s > 0 && in_batch_s > 0) {
                printf("  the %d-column products in the batch %.3f ms with the waits that end their groups: %.2f of "
                       "their own rate (goal %.2f)\n",
                       n_block, 1e3 * in_batch_s, alone_s / in_batch_s, k_goal_products);
            }
            print_breakdown(vt.profile, vt.profiled_s, vt.n_rounds, "batch");
        }
        fflush(stdout);
    }
    murel_model_free(model);
    murel_backend_free();
    return status;
}
