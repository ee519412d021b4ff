// Speed of the diffusion transformer and the audio decoder against the
// compute limit: the floating-point work of one evaluation and of the decode,
// counted from their graphs, set against the F32 matrix-product rate of our
// own kernels (and OpenBLAS's, when built with it) measured in the same run at
// the same thread count. For one thread, the default count and one thread per
// core it prints seconds, GFLOP/s and the ratio to that rate; the seconds and
// real-time factor of a piece's three requests (condition, dit of eight
// midpoint steps, decode) measured through the worker's own request handlers,
// .npy files included, with the sum computed from the parts beside it and
// labelled so; each next to its goal; and every convolution shape of the
// decoder run alone by us and, when built with it, by oneDNN with the same
// layouts. The requests' files and replies go beside the DiT model file.
// --breakdown adds the time of one evaluation and of
// the decoder by operator at each of those thread counts, node by node, and
// both again as the CPU backend's thread pool runs them. --load N runs only
// the evaluation, the decode and the request (computed from those two) at
// the default count (or the counts given) in turns quiet and while N threads outside the run keep CPUs
// busy, as other programs would, and prints each loaded time against its
// quiet time. --narrow runs everything, the product rate included, on the
// 8-column kernel forms, which a processor without 512-bit vectors takes.
//
//   velotune-dit-bench DIT_OKTO DECODER_OKTO [STEPS] [--breakdown] [--threads N,...] [--load N] [--narrow]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "decoder.h"
#include "dit_model.h"
#include "graph_flops.h"
#include "machine_load.h"
#include "ovra-alloc.h"
#include "ovra-cpu-impl.h"
#include "ovra-cpu.h"
#include "ovra-platform.h"
#include "npy.h"
#include "protocol.h"
#include "requests.h"

#if defined(VELOTUNE_BENCH_OPENBLAS)
#include <cblas.h>
extern "C" void openblas_set_num_threads(int num_threads);
#endif
#if defined(VELOTUNE_BENCH_ONEDNN)
#include <omp.h>

#include <dnnl.hpp>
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

const double k_sample_rate = 48000.0;
const double k_audio_seconds = 30.0;
const int k_request_steps = 8;
const int k_evaluations_per_midpoint_step = 2;
// Goals: fractions of the matrix-product rate, the decoder's gain from one
// thread to the default count, and the request's speed over real time.
const double k_goal_evaluation_ratio = 0.8;
const double k_goal_decoder_ratio = 0.7;
const double k_goal_decoder_ratio_narrow = 0.6;  // on the 8-column forms
const double k_goal_decoder_ratio_per_core = 0.4;  // one thread a core: shared memory bandwidth
const double k_goal_decoder_scaling = 5.0;
const double k_goal_speed_default = 2.0;
const double k_goal_speed_per_core = 4.0;
const double k_goal_request_over_limit = 1.25;
const double k_goal_convolution_over_reference = 1.0;
const int k_product_repeats = 3;
const int k_convolution_repeats = 20;
// A decode of 30 s takes about half a second at one thread a core, where one
// run moved by a half on a machine shared with builds: the best of three.
const int k_decode_repeats = 3;
const int k_convolution_rounds = 2;
// Under other programs' load (twice the CPUs kept busy, say) a run's threads
// get their share of the machine: at most this many times the quiet time.
const double k_goal_loaded_over_quiet = 4.0;
const int k_load_rounds = 3;  // quiet and loaded runs alternate, medians compared

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// FNV-1a of the bytes of v.
uint64_t checksum(const std::vector<float>& v) {
    uint64_t h = 0xcbf29ce484222325ull;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(v.data());
    for (size_t i = 0; i < v.size() * sizeof(float); ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

template <class F>
double best_of(int repeats, F&& f) {
    double best = 1e30;
    for (int i = 0; i < repeats; ++i) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, seconds_since(t0));
    }
    return best;
}

struct ProductRate {
    double ours = 0;      // GFLOP/s
    double ours_f16 = 0;  // GFLOP/s, the same product with F16 weights
    double openblas = 0;  // GFLOP/s, 0 when not built with it
};

// Best rate of an m x k by k x n product of F32 activations with weights of `type` on
// the CPU backend at its current thread count.
double measure_our_product(ovra_backend_t cpu, const ProductShape& s, ovra_type type, const std::vector<float>& w,
                           const std::vector<float>& x) {
    std::vector<uint8_t> mem(ovra_tensor_overhead() * 8 + ovra_graph_overhead_custom(8, false));
    ovra_context* ctx = bench_init({mem.size(), mem.data(), true});
    ovra_tensor* tw = ovra_new_tensor_2d(ctx, type, s.k, s.m);
    ovra_tensor* tx = ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, s.k, s.n);
    ovra_tensor* ty = ovra_mul_mat(ctx, tw, tx);
    ovra_cgraph* graph = ovra_new_graph_custom(ctx, 8, false);
    ovra_build_forward_expand(graph, ty);
    ovra_backend_buffer_t buf = ovra_backend_alloc_ctx_tensors(ctx, cpu);
    if (type == OVRA_TYPE_F16) {
        std::vector<uint16_t> half(w.size());
        ovra_fp32_to_fp16_row(w.data(), half.data(), (int64_t)w.size());
        ovra_backend_tensor_set(tw, half.data(), 0, half.size() * sizeof(uint16_t));
    } else {
        ovra_backend_tensor_set(tw, w.data(), 0, w.size() * sizeof(float));
    }
    ovra_backend_tensor_set(tx, x.data(), 0, x.size() * sizeof(float));
    auto run = [&] {
        ovra_backend_graph_compute_async(cpu, graph);
        ovra_backend_synchronize(cpu);
    };
    run();
    const double rate = 2.0 * (double)s.m * (double)s.k * (double)s.n / best_of(k_product_repeats, run) / 1e9;
    ovra_backend_buffer_free(buf);
    ovra_free(ctx);
    return rate;
}

// An F32 m x k by k x n product on the CPU backend at its current thread
// count, the same with F16 weights, and the F32 product by OpenBLAS's sgemm.
ProductRate measure_product_rate(ovra_backend_t cpu, const ProductShape& s, int threads) {
    std::vector<float> w((size_t)(s.m * s.k)), x((size_t)(s.k * s.n)), y((size_t)(s.m * s.n));
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (float& v : w) v = dist(rng);
    for (float& v : x) v = dist(rng);

    ProductRate r;
    r.ours = measure_our_product(cpu, s, OVRA_TYPE_F32, w, x);
    r.ours_f16 = measure_our_product(cpu, s, OVRA_TYPE_F16, w, x);
#if defined(VELOTUNE_BENCH_OPENBLAS)
    openblas_set_num_threads(threads);
    auto blas = [&] {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, (int)s.n, (int)s.m, (int)s.k, 1.0f, x.data(), (int)s.k,
                    w.data(), (int)s.k, 0.0f, y.data(), (int)s.m);
    };
    blas();
    const double flops = 2.0 * (double)s.m * (double)s.k * (double)s.n;
    r.openblas = flops / best_of(k_product_repeats, blas) / 1e9;
#else
    (void)threads;
#endif
    return r;
}

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

// A product's weight type and m x k x n shape, as " f16 4096x768x834".
std::string product_shape(const ovra_tensor* t) {
    char shape[96];
    snprintf(shape, sizeof(shape), " %s %lldx%lldx%lld", ovra_type_name(t->src[0]->type), (long long)t->src[0]->ne[1],
             (long long)t->src[0]->ne[0], (long long)t->src[1]->ne[1]);
    return shape;
}

// Per-operator wall time of the nodes a scheduler runs one by one.
struct OpTimes {
    std::map<std::string, double> seconds;
    std::map<std::string, int> count;
    std::map<std::string, double> flops;
    Clock::time_point last;
    // The decoder's MUL, SIN and SQR nodes all belong to snake activations,
    // which the CPU backend runs as one pass when they run together: they are
    // not observed apart, and their time goes to the ADD ending each snake.
    bool fold_snakes = false;
    static bool is_snake_end(const ovra_tensor* t) {
        if (t->op != OVRA_OP_ADD) return false;
        for (int i = 0; i < 2; ++i) {
            const ovra_tensor* s = t->src[i];
            if (s->op == OVRA_OP_MUL && s->src[0]->op == OVRA_OP_SQR) return true;
        }
        return false;
    }
    // Additions read by another addition, which the CPU backend runs with it
    // as one pass: not observed apart either.
    std::set<const ovra_tensor*> paired;
    void pair_additions(ovra_cgraph* graph) {
        for (int i = 0; i < ovra_graph_n_nodes(graph); ++i) {
            const ovra_tensor* t = ovra_graph_node(graph, i);
            if (t->op != OVRA_OP_ADD) continue;
            for (const ovra_tensor* s : t->src) {
                if (s != nullptr && s->op == OVRA_OP_ADD) paired.insert(s);
            }
        }
    }
    static bool observe(ovra_tensor* t, bool ask, void* user) {
        OpTimes* self = static_cast<OpTimes*>(user);
        if (ask) {
            if (self->paired.count(t) != 0) return false;
            return !self->fold_snakes || (t->op != OVRA_OP_MUL && t->op != OVRA_OP_SIN && t->op != OVRA_OP_SQR);
        }
        const auto now = Clock::now();
        std::string name = ovra_op_desc(t);
        if (self->fold_snakes && is_snake_end(t)) {
            name = "snake (MUL SIN SQR MUL ADD)";
        } else if (t->op == OVRA_OP_MUL_MAT) {
            // Products by weight type and shape: which of them falls short of the rate.
            name += product_shape(t);
        } else if (t->op == OVRA_OP_CONV_2D) {
            // Convolutions by outputs x inputs, kernel and image size.
            char shape[96];
            snprintf(shape, sizeof(shape), " %lldx%lld k%lldx%lld %lldx%lld", (long long)t->src[0]->ne[3],
                     (long long)t->src[0]->ne[2], (long long)t->src[0]->ne[0], (long long)t->src[0]->ne[1],
                     (long long)t->ne[0], (long long)t->ne[1]);
            name += shape;
        }
        self->seconds[name] += std::chrono::duration<double>(now - self->last).count();
        self->count[name] += 1;
        self->flops[name] += node_flops(t);
        self->last = now;
        return true;
    }
};

// The host's part of a decode: seconds, and share of the decode.
struct HostPart {
    double seconds = 0, share = 0;
};

// The decoder by operator; the host's part gets its own line, beside its
// figures at one thread when one_thread has them. Returns the host's part.
HostPart print_breakdown(AudioDecoder& decoder, const std::vector<float>& latents, int32_t frames, int threads,
                         double decode_seconds, const HostPart& one_thread) {
    OpTimes times;
    times.fold_snakes = true;
    times.pair_additions(decoder.graph);
    ovra_backend_sched_set_eval_callback(decoder.sched, &OpTimes::observe, &times);
    const std::vector<DecodeChunk> chunks = plan_decode_chunks(frames, decoder.chunk_frames, decoder.chunk_overlap,
                                                               decoder.samples_per_latent, 0, false);
    // Graph time by node, and the host's inverse transform and chunk joining as the rest.
    double graph_total = 0;
    const auto t0 = Clock::now();
    std::vector<float> chunk;
    for (const DecodeChunk& c : chunks) {
        const int32_t n = c.frame_end - c.frame_begin;
        chunk.assign((size_t)n * decoder.samples_per_latent * 2, 0.0f);
        times.last = Clock::now();
        decoder.decode_chunk(latents.data() + (size_t)c.frame_begin * decoder.latent_channels, n, chunk.data());
    }
    const double total = seconds_since(t0);
    ovra_backend_sched_set_eval_callback(decoder.sched, nullptr, nullptr);
    for (const auto& [name, s] : times.seconds) graph_total += s;

    std::vector<std::pair<double, std::string>> order;
    for (const auto& [name, s] : times.seconds) order.push_back({s, name});
    std::sort(order.rbegin(), order.rend());
    printf("decoder by operator, threads %2d (nodes run one by one: %.3f s, %.3f s without the breakdown):\n",
           threads, total, decode_seconds);
    for (const auto& [s, name] : order) {
        printf("    %-38s %5d nodes %8.3f s %5.1f%%", name.c_str(), times.count[name], s, 100.0 * s / total);
        if (times.flops[name] > 0) printf(" %8.1f GFLOP/s", times.flops[name] / s / 1e9);
        printf("\n");
    }
    const HostPart host = {total - graph_total, (total - graph_total) / total};
    printf("    %-38s             %8.3f s %5.1f%%", "host (inverse STFT, joining)", host.seconds, 100.0 * host.share);
    if (threads == 1) printf("\n");
    else if (one_thread.seconds > 0)
        printf(" (1 thread: %.3f s, %.1f%%)\n", one_thread.seconds, 100.0 * one_thread.share);
    else printf(" (no 1-thread run to set it beside)\n");
    return host;
}

// One evaluation of the transformer by operator, with the rate of the counted ones.
void print_dit_breakdown(DiT& dit, const DitRequest& request, int threads, double evaluation_seconds) {
    OpTimes times;
    ovra_backend_sched_set_eval_callback(dit.sched, &OpTimes::observe, &times);
    DitRequest one = request;
    one.steps = 1;
    times.last = Clock::now();  // the first node also takes the host's input set-up
    const auto t0 = Clock::now();
    dit.generate(one);
    const double total = seconds_since(t0);
    ovra_backend_sched_set_eval_callback(dit.sched, nullptr, nullptr);
    std::vector<std::pair<double, std::string>> order;
    for (const auto& [name, sec] : times.seconds) order.push_back({sec, name});
    std::sort(order.rbegin(), order.rend());
    printf("evaluation by operator, threads %2d (nodes run one by one: %.3f s, %.3f s without the breakdown):\n",
           threads, total, evaluation_seconds);
    for (const auto& [sec, name] : order) {
        printf("    %-38s %5d nodes %8.3f s %5.1f%%", name.c_str(), times.count[name], sec, 100.0 * sec / total);
        if (times.flops[name] > 0) printf(" %8.1f GFLOP/s", times.flops[name] / sec / 1e9);
        printf("\n");
    }
}

// The products of a pool's record by shape: a product's time holds its fused
// epilogue and the wait that ends its group.
struct ProductTimes {
    struct Shape {
        double seconds = 0, flops = 0;
        std::set<const ovra_tensor*> nodes;
    };
    std::map<std::string, Shape> shapes;
    static void on_node(void* user, const ovra_tensor* t, double seconds) {
        if (t->op != OVRA_OP_MUL_MAT) return;
        Shape& s = static_cast<ProductTimes*>(user)->shapes[product_shape(t)];
        s.seconds += seconds;
        if (s.nodes.insert(t).second) s.flops += node_flops(t);
    }
};

// A run by operator as the CPU backend runs it, side by side and fused, from
// its thread pool's own record: a node's time is the wall time from the
// previous node's end (waits included), and fused nodes count with the first
// of their run. run() goes once before the record, for the pool's first run.
// pool_of() names the pool run() uses, null for one attached here. With a
// product rate (GFLOP/s), the products follow by shape against it.
template <typename Run, typename PoolOf>
void print_pool_profile(const char* what, ovra_backend_t cpu, int threads, Run run, PoolOf pool_of,
                        double product_rate = 0) {
    ovra_threadpool* own = nullptr;
    if (pool_of() == nullptr) {
        ovra_threadpool_params params = ovra_threadpool_params_default(threads);
        own = ovra_threadpool_new(&params);
        ovra_backend_cpu_set_threadpool(cpu, own);
    }
    run();
    ovra_threadpool* pool = own != nullptr ? own : pool_of();
    ovra_threadpool_profile profile = {};
    ProductTimes products;
    if (product_rate > 0) {
        profile.on_node = &ProductTimes::on_node;
        profile.on_node_user = &products;
    }
    ovra_threadpool_set_profile(pool, &profile);
    const auto t0 = Clock::now();
    run();
    const double total = seconds_since(t0);
    ovra_threadpool_set_profile(pool, nullptr);
    if (own != nullptr) {
        ovra_backend_cpu_set_threadpool(cpu, nullptr);
        ovra_threadpool_free(own);
    }
    std::vector<std::pair<double, int>> order;
    for (int op = 0; op < OVRA_OP_COUNT; ++op) {
        if (profile.op_nodes[op] > 0) order.push_back({profile.op_seconds[op], op});
    }
    std::sort(order.rbegin(), order.rend());
    printf("%s by operator, threads %2d, as the pool runs it (%.3f s; %.3f s in %lld graph runs):\n", what, threads,
           total, profile.graph_seconds, (long long)profile.n_graphs);
    for (const auto& [sec, op] : order) {
        printf("    %-38s %5lld nodes %8.3f s %5.1f%%\n", ovra_op_name((ovra_op)op), (long long)profile.op_nodes[op],
               sec, 100.0 * sec / total);
    }
    if (products.shapes.empty()) return;
    std::vector<std::pair<double, std::string>> by_time;
    for (const auto& [name, s] : products.shapes) by_time.push_back({s.seconds, name});
    std::sort(by_time.rbegin(), by_time.rend());
    printf("  products by shape, as the pool runs them (against the product rate, %.1f GFLOP/s):\n", product_rate);
    for (const auto& [sec, name] : by_time) {
        const ProductTimes::Shape& s = products.shapes[name];
        const double rate = sec > 0 ? s.flops / sec / 1e9 : 0;
        printf("    MUL_MAT%-31s %5zu nodes %8.3f s %5.1f%% %8.1f GFLOP/s, %.2f of the rate\n", name.c_str(),
               s.nodes.size(), sec, 100.0 * sec / total, rate, rate / product_rate);
    }
}


// A convolution of the decoder's graph: kernel, input size and padding, and
// how often a decode runs it.
struct ConvShape {
    int64_t kw = 0, kh = 0, ic = 0, oc = 0, iw = 0, ih = 0;
    int p0 = 0, p1 = 0;
    int64_t ow() const { return iw + 2 * p0 - kw + 1; }
    int64_t oh() const { return ih + 2 * p1 - kh + 1; }
    double flops() const { return 2.0 * (double)(kw * kh * ic * oc) * (double)(ow() * oh()); }
    bool operator<(const ConvShape& o) const {
        const int64_t a[8] = {kw, kh, ic, oc, iw, ih, p0, p1}, b[8] = {o.kw, o.kh, o.ic, o.oc, o.iw, o.ih, o.p0, o.p1};
        return std::lexicographical_compare(a, a + 8, b, b + 8);
    }
};

// The graph's unit-stride, undilated single-image convolutions by shape, each
// with its count in one graph run.
std::map<ConvShape, int> convolution_shapes(ovra_cgraph* graph) {
    std::map<ConvShape, int> shapes;
    for (int i = 0; i < ovra_graph_n_nodes(graph); ++i) {
        const ovra_tensor* t = ovra_graph_node(graph, i);
        if (t->op != OVRA_OP_CONV_2D) continue;
        const int32_t* p = t->op_params;
        const ovra_tensor* k = t->src[0];
        const ovra_tensor* x = t->src[1];
        if (p[0] != 1 || p[1] != 1 || p[4] != 1 || p[5] != 1 || x->ne[3] != 1) continue;
        ConvShape c;
        c.kw = k->ne[0];
        c.kh = k->ne[1];
        c.ic = k->ne[2];
        c.oc = k->ne[3];
        c.iw = x->ne[0];
        c.ih = x->ne[1];
        c.p0 = p[2];
        c.p1 = p[3];
        shapes[c] += 1;
    }
    return shapes;
}

// Our convolution of shape c, F32 kernel and image, on the CPU backend at
// its thread count, timed on a pool of its own that is joined afterwards.
struct OurConvolution {
    std::vector<uint8_t> mem;
    ovra_context* ctx = nullptr;
    ovra_cgraph* graph = nullptr;
    ovra_backend_buffer_t buf = nullptr;
    ovra_backend_t cpu;
    int threads;

    OurConvolution(ovra_backend_t backend, int n_threads, const ConvShape& c, const std::vector<float>& w,
                   const std::vector<float>& x)
        : mem(ovra_tensor_overhead() * 8 + ovra_graph_overhead_custom(8, false)), cpu(backend), threads(n_threads) {
        ctx = bench_init({mem.size(), mem.data(), true});
        ovra_tensor* tw = ovra_new_tensor_4d(ctx, OVRA_TYPE_F32, c.kw, c.kh, c.ic, c.oc);
        ovra_tensor* tx = ovra_new_tensor_4d(ctx, OVRA_TYPE_F32, c.iw, c.ih, c.ic, 1);
        ovra_tensor* ty = ovra_conv_2d_direct(ctx, tw, tx, 1, 1, c.p0, c.p1, 1, 1);
        graph = ovra_new_graph_custom(ctx, 8, false);
        ovra_build_forward_expand(graph, ty);
        buf = ovra_backend_alloc_ctx_tensors(ctx, cpu);
        ovra_backend_tensor_set(tw, w.data(), 0, w.size() * sizeof(float));
        ovra_backend_tensor_set(tx, x.data(), 0, x.size() * sizeof(float));
    }
    ~OurConvolution() {
        ovra_backend_buffer_free(buf);
        ovra_free(ctx);
    }
    // Best of a warm-up and then repeats.
    double time() {
        ovra_threadpool_params params = ovra_threadpool_params_default(threads);
        ovra_threadpool* pool = ovra_threadpool_new(&params);
        ovra_backend_cpu_set_threadpool(cpu, pool);
        auto run = [&] {
            ovra_backend_graph_compute_async(cpu, graph);
            ovra_backend_synchronize(cpu);
        };
        run();
        const double seconds = best_of(k_convolution_repeats, run);
        ovra_backend_cpu_set_threadpool(cpu, nullptr);
        ovra_threadpool_free(pool);
        return seconds;
    }
};

// Lets the threads of the side timed last go to sleep before the other's timing.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

#if defined(VELOTUNE_BENCH_ONEDNN)
// oneDNN's convolution of shape c with our layouts: image and result
// channel-planar, row-major (nchw); the kernel in whatever layout oneDNN
// picks, reordered once outside the timing as a loaded model's would be.
struct ReferenceConvolution {
    dnnl::engine eng{dnnl::engine::kind::cpu, 0};
    dnnl::stream strm{eng};
    dnnl::memory src, wei, dst;
    dnnl::convolution_forward conv;
    std::string impl;  // the implementation oneDNN chose

    ReferenceConvolution(const ConvShape& c, int threads, const std::vector<float>& w, const std::vector<float>& x) {
        using namespace dnnl;
        using tag = memory::format_tag;
        using dt = memory::data_type;
        omp_set_num_threads(threads);
        const memory::dims src_dims = {1, c.ic, c.ih, c.iw}, wei_dims = {c.oc, c.ic, c.kh, c.kw},
                           dst_dims = {1, c.oc, c.oh(), c.ow()};
        const memory::desc src_md(src_dims, dt::f32, tag::nchw), dst_md(dst_dims, dt::f32, tag::nchw);
        const memory::desc wei_any(wei_dims, dt::f32, tag::any);
        const convolution_forward::desc desc(prop_kind::forward_inference, algorithm::convolution_direct, src_md,
                                             wei_any, dst_md, {1, 1}, {c.p1, c.p0}, {c.p1, c.p0});
        const convolution_forward::primitive_desc pd(desc, eng);
        impl = pd.impl_info_str();
        src = memory(src_md, eng, const_cast<float*>(x.data()));
        memory wei_plain({wei_dims, dt::f32, tag::oihw}, eng, const_cast<float*>(w.data()));
        wei = memory(pd.weights_desc(), eng);
        reorder(wei_plain, wei).execute(strm, wei_plain, wei);
        strm.wait();
        dst = memory(dst_md, eng);
        conv = convolution_forward(pd);
    }
    double time() {
        auto run = [&] {
            conv.execute(strm, {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, wei}, {DNNL_ARG_DST, dst}});
            strm.wait();
        };
        run();
        return best_of(k_convolution_repeats, run);
    }
};
#endif

// Every convolution shape of the decoder, ours against oneDNN's at the same
// thread count, and the decode's convolution time at our rate.
void print_convolutions(ovra_backend_t cpu, const std::map<ConvShape, int>& shapes, double runs_per_decode,
                        int threads, double decode_seconds) {
    printf("  decoder convolutions (%zu shapes; W x H, kernel, in -> out channels, runs a decode):\n", shapes.size());
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    double ours_total = 0, reference_total = 0;
    int below = 0;
    for (const auto& [c, count] : shapes) {
        std::vector<float> w((size_t)(c.kw * c.kh * c.ic * c.oc)), x((size_t)(c.iw * c.ih * c.ic));
        for (float& v : w) v = dist(rng);
        for (float& v : x) v = dist(rng);
        OurConvolution our(cpu, threads, c, w, x);
#if defined(VELOTUNE_BENCH_ONEDNN)
        ReferenceConvolution ref(c, threads, w, x);
#endif
        // Alternate rounds, each side's threads gone or asleep while the other's are timed.
        double ours = 1e30, reference = 1e30;
        for (int round = 0; round < k_convolution_rounds; ++round) {
            ours = std::min(ours, our.time());
            settle();
#if defined(VELOTUNE_BENCH_ONEDNN)
            reference = std::min(reference, ref.time());
            settle();
#endif
        }
        const double runs = count * runs_per_decode;
        ours_total += ours * runs;
        printf("    %5lldx%-4lld k%lldx%lld p%d,%d %3lld -> %3lld x%4.0f: ours %7.1f GFLOP/s", (long long)c.iw,
               (long long)c.ih, (long long)c.kw, (long long)c.kh, c.p0, c.p1, (long long)c.ic, (long long)c.oc, runs,
               c.flops() / ours / 1e9);
#if defined(VELOTUNE_BENCH_ONEDNN)
        reference_total += reference * runs;
        const double ratio = reference / ours;
        if (ratio < k_goal_convolution_over_reference) ++below;
        printf(", oneDNN %7.1f GFLOP/s (%s), ours / oneDNN %.2f (goal %.1f: %s)\n", c.flops() / reference / 1e9,
               ref.impl.c_str(), ratio, k_goal_convolution_over_reference,
               verdict(ratio >= k_goal_convolution_over_reference));
#else
        (void)reference;
        printf("\n");
#endif
    }
    printf("    all shapes alone: ours %.3f s of the decode's %.3f s", ours_total, decode_seconds);
    if (reference_total > 0)
        printf(", oneDNN %.3f s (ours / oneDNN %.2f; %d shape%s below the goal)", reference_total,
               reference_total / ours_total, below, below == 1 ? "" : "s");
    printf("\n");
}

struct Figures {
    int threads = 0;
    double evaluation = 0, decode = 0, rate = 0;
};

// Wall-clock seconds of the three requests of one piece, as the worker
// serves them: its own request handlers, reading and writing the arrays as
// .npy files in `folder` and writing their reply lines to `replies`.
struct RequestTimes {
    double condition = 0, dit = 0, decode = 0;
    double total() const { return condition + dit + decode; }
};

// Writes the request's input arrays into `folder`.
void write_request_files(const std::string& folder, const std::vector<int32_t>& prompt,
                         const std::vector<int32_t>& lyric, int32_t frames, int64_t n_codes) {
    auto write_ids = [](const std::string& path, const std::vector<int32_t>& ids) {
        // As float32 the ids would not read back: written as '<i4' by hand.
        std::string header = "{'descr': '<i4', 'fortran_order': False, 'shape': (" + std::to_string(ids.size()) + ",), }";
        header.append(63 - (header.size() + 10) % 64, ' ');
        header += '\n';
        FILE* f = ovra_plat_fopen_utf8(path.c_str(), "wb");
        if (!f) {
            ovra_plat_log_printf("velotune-dit-bench: cannot write %s\n", path.c_str());
            exit(1);
        }
        const unsigned char pre[10] = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0, (unsigned char)(header.size() & 0xFF),
                                       (unsigned char)(header.size() >> 8)};
        bool ok = fwrite(pre, 1, sizeof(pre), f) == sizeof(pre);
        ok = ok && fwrite(header.data(), 1, header.size(), f) == header.size();
        ok = ok && fwrite(ids.data(), sizeof(int32_t), ids.size(), f) == ids.size();
        if (fclose(f) != 0 || !ok) {
            ovra_plat_log_printf("velotune-dit-bench: cannot write %s\n", path.c_str());
            exit(1);
        }
    };
    std::vector<int32_t> codes;
    for (int32_t i = 0; i < frames; ++i) codes.push_back((int32_t)(i % n_codes));
    write_ids(folder + "request_prompt.npy", prompt);
    write_ids(folder + "request_lyric.npy", lyric);
    write_ids(folder + "request_codes.npy", codes);
    write_npy_f32((folder + "request_src.npy").c_str(), nullptr, {0, 128});
}

// One condition, dit (`steps` midpoint steps) and decode request, the
// encodings computed afresh by the condition request and taken from the
// caches by the dit request, as a driving process sends them.
RequestTimes run_requests(DiT& dit, AudioDecoder& decoder, const std::string& folder, int steps, FILE* replies) {
    TextState text{dit, {}, {}};
    const std::string prompt = folder + "request_prompt.npy", lyric = folder + "request_lyric.npy";
    const std::string latents = folder + "request_latents.npy", audio = folder + "request_audio.npy";
    const std::string lines[3] = {
        "condition " + prompt + " " + lyric,
        "dit " + folder + "request_codes.npy " + prompt + " " + lyric + " " + folder + "request_src.npy " + latents +
            " 42 0 " + std::to_string(steps) + " midpoint 0",
        "decode " + latents + " " + audio + " 0 0",
    };
    double seconds[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        const DitRequestLine req = dit_parse_request_line(lines[i]);
        const auto t0 = Clock::now();
        const DitTimer timer;
        switch (req.kind) {
            case DitRequestKind::condition: dit_handle_condition(text, req.condition, timer, replies); break;
            case DitRequestKind::dit: dit_handle_dit(text, req.dit, timer, replies); break;
            case DitRequestKind::decode: dit_handle_decode(decoder, req.decode, timer, replies); break;
            case DitRequestKind::none: break;
        }
        seconds[i] = seconds_since(t0);
    }
    return {seconds[0], seconds[1], seconds[2]};
}

// The evaluation, the decode and the request (its noise, the midpoint steps'
// evaluations and the decode) at each count, quiet and under load.
int print_under_load(DiT& dit, AudioDecoder& decoder, DitRequest req, int32_t frames, int steps,
                     const std::vector<int>& thread_counts, int n_load) {
    const int evaluations = k_request_steps * k_evaluations_per_midpoint_step;
    printf("under load: %d threads outside the run keep CPUs busy (%d CPUs); quiet and loaded runs alternate, "
           "%d each, medians compared; a request is computed, not measured: its noise, %d evaluations and the "
           "decode\n",
           n_load, ovra_cpu_count(), k_load_rounds, evaluations);
    for (int threads : thread_counts) {
        ovra_backend_set_n_threads(dit.backends.cpu, threads);
        decoder.host_threads = threads;
        req.steps = 1;  // builds and allocates the graph at this count
        std::vector<float> latents = dit.generate(req);
        (void)decoder.decode(latents.data(), frames, 0, false);
        std::vector<double> eval[2], dec[2], request[2];
        double load[2] = {0, 0};
        for (int round = 0; round < 2 * k_load_rounds; ++round) {
            const int loaded = round % 2;
            std::unique_ptr<machine_load> other;
            if (loaded != 0) {
                other.reset(new machine_load(n_load));
                if (other->running() < n_load) {
                    ovra_plat_log_printf("velotune-dit-bench: started %d of %d load threads\n", other->running(), n_load);
                    return 1;
                }
            }
            auto t0 = Clock::now();
            req.noise = dit_request_noise(frames, req.pad_even, req.seed);
            const double noise_seconds = seconds_since(t0);
            req.steps = steps;
            t0 = Clock::now();
            latents = dit.generate(req);
            const double e = seconds_since(t0) / steps;
            t0 = Clock::now();
            (void)decoder.decode(latents.data(), frames, 0, false);
            const double d = seconds_since(t0);
            double l = 0;
            if (ovra_plat_load_average(&l)) load[loaded] = std::max(load[loaded], l);
            eval[loaded].push_back(e);
            dec[loaded].push_back(d);
            request[loaded].push_back(noise_seconds + evaluations * e + d);
        }
        printf("threads %2d (load average up to %.1f quiet, %.1f loaded):\n", threads, load[0], load[1]);
        const char* names[3] = {"evaluation", "decode", "request (computed)"};
        const std::vector<double>* sets[3] = {eval, dec, request};
        for (int i = 0; i < 3; ++i) {
            const double q = median_of(sets[i][0]), l = median_of(sets[i][1]);
            printf("  %-18s %8.3f s loaded against %8.3f s quiet: %6.2fx (goal at most %.1fx: %s)\n", names[i], l, q,
                   l / q, k_goal_loaded_over_quiet, verdict(l / q <= k_goal_loaded_over_quiet));
        }
        fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool breakdown = false;
    bool narrow = false;  // --narrow: the 8-column forms on any processor
    int n_load = 0;  // --load N: only the figures under other programs' load
    std::vector<const char*> args;
    std::vector<int> chosen;  // --threads N,M,...: only these counts
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--breakdown") == 0) {
            breakdown = true;
        } else if (strcmp(argv[i], "--narrow") == 0) {
            narrow = true;
        } else if (strcmp(argv[i], "--load") == 0 && i + 1 < argc) {
            char* end = nullptr;
            const long n = strtol(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || n < 1 || n > 4096) {
                ovra_plat_log_printf("%s: --load takes a count of threads from 1 to 4096\n", argv[0]);
                return 2;
            }
            n_load = (int)n;
        } else if (strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
            for (const char* p = argv[++i]; *p != '\0';) {
                char* end = nullptr;
                const long n = strtol(p, &end, 10);
                if (end == p || n < 1 || n > 1024) {
                    ovra_plat_log_printf("%s: --threads takes counts from 1 to 1024 separated by commas\n", argv[0]);
                    return 2;
                }
                chosen.push_back((int)n);
                p = *end == ',' ? end + 1 : end;
            }
        } else {
            args.push_back(argv[i]);
        }
    }
    if (args.size() < 2) {
        ovra_plat_log_printf(
                "usage: %s DIT_OKTO DECODER_OKTO [STEPS] [--breakdown] [--threads N,...] [--load N] [--narrow]\n",
                argv[0]);
        return 2;
    }
    // Before the models load: their weights are laid out for the forms that run them.
    if (narrow) ovra_cpu_force_wide(ovra_cpu_wide::off);
    const int steps = args.size() > 2 ? std::max(1, atoi(args[2])) : 1;
    // Refused before the models load: the request handlers would end at the first step.
    if (steps > k_dit_max_steps) {
        ovra_plat_log_printf("%s: STEPS takes a number of steps from 1 to %d, not %s\n", argv[0], k_dit_max_steps, args[2]);
        return 2;
    }

    DiT dit;
    dit.load(args[0], nullptr);
    AudioDecoder decoder;
    decoder.load(args[1]);

    const int32_t frames = (int32_t)std::ceil(k_audio_seconds * k_sample_rate / decoder.samples_per_latent);
    std::vector<int32_t> prompt(32), lyric(96);
    for (size_t i = 0; i < prompt.size(); ++i) prompt[i] = (int32_t)(i * 7 % (size_t)dit.prompt_embed_rows);
    for (size_t i = 0; i < lyric.size(); ++i) lyric[i] = (int32_t)(i * 11 % (size_t)dit.lyric_embed_rows);
    const int64_t n_codes = dit.token_embed->ne[1];
    const size_t n_chunks = plan_decode_chunks(frames, decoder.chunk_frames, decoder.chunk_overlap,
                                               decoder.samples_per_latent, 0, false).size();

    const int per_core = ovra_cpu_count();
    const int default_threads = backend_thread_count(per_core);
    const int machine_cores = std::max(per_core, (int)std::thread::hardware_concurrency());
    std::vector<int> thread_counts = {1, default_threads, per_core};
    if (!chosen.empty()) thread_counts = chosen;
    thread_counts.erase(std::unique(thread_counts.begin(), thread_counts.end()), thread_counts.end());

    printf("DiT on %s: backbone %d wide, %zu layers; %d frames (%.0f s at %.0f Hz), %zu prompt + %zu lyric tokens; "
           "decode in %zu chunks of %d frames\n",
           ovra_backend_name(dit.backends.main), dit.backbone.hidden_size, dit.backbone.layers.size(), frames,
           k_audio_seconds, k_sample_rate, prompt.size(), lyric.size(), n_chunks,
           std::min(frames, decoder.chunk_frames));
    if (narrow) printf("(--narrow: the 8-column kernel forms, for the product rate too)\n");
#if !defined(VELOTUNE_BENCH_OPENBLAS)
    printf("(built without OpenBLAS: no reference product rate)\n");
#endif
#if defined(VELOTUNE_BENCH_ONEDNN)
    const char* wait_policy = getenv("OMP_WAIT_POLICY");
    printf("(oneDNN %d.%d runs the decoder's convolutions beside ours; OMP_WAIT_POLICY %s)\n",
           (int)dnnl_version()->major, (int)dnnl_version()->minor, wait_policy != nullptr ? wait_policy : "unset");
#else
    printf("(built without oneDNN: no reference for the decoder's convolutions)\n");
#endif

    // The benched request: its encodings made afresh, a code a frame, Euler steps.
    auto bench_request = [&] {
        EncodingCache pc, lc;
        bool hit = false;
        DitRequest req;
        req.prompt_encoding = dit.encode_cached(dit.prompt, dit.prompt_embed, pc, prompt, hit);
        req.lyric_encoding = dit.encode_cached(dit.lyric, dit.lyric_embed, lc, lyric, hit);
        for (int32_t i = 0; i < frames; ++i) req.codes.push_back((int32_t)(i % n_codes));
        req.solver = "euler";  // one evaluation a step
        req.seed = 1;
        return req;
    };
    if (n_load > 0) {
        const DitRequest req = bench_request();
        const int status = print_under_load(dit, decoder, req, frames, steps,
                                            chosen.empty() ? std::vector<int>{default_threads} : thread_counts, n_load);
        decoder.release();
        dit.release();
        return status;
    }

    // The requests' arrays and replies go beside the model file.
    const std::string dit_path = args[0];
    const size_t slash = dit_path.find_last_of("/\\");
    const std::string folder = slash == std::string::npos ? std::string() : dit_path.substr(0, slash + 1);
    write_request_files(folder, prompt, lyric, frames, n_codes);
    struct FileCloser {
        void operator()(FILE* f) const { fclose(f); }
    };
    const std::unique_ptr<FILE, FileCloser> replies(ovra_plat_fopen_utf8((folder + "request_replies.txt").c_str(), "wb"));
    if (!replies) {
        ovra_plat_log_printf("velotune-dit-bench: cannot write %srequest_replies.txt\n", folder.c_str());
        return 1;
    }

    GraphFlops eval_flops, decode_flops;
    std::vector<Figures> figures;
    std::vector<float> latents, first_latents, first_audio;
    HostPart host_one_thread;
    for (int threads : thread_counts) {
        ovra_backend_set_n_threads(dit.backends.cpu, threads);
        decoder.host_threads = threads;
        DitRequest req = bench_request();

        req.steps = 1;  // builds and allocates the graph
        dit.generate(req);
        if (figures.empty()) eval_flops = count_graph_flops(dit.graph);
        // A request makes its noise once, on one thread (5 ms or so): timed apart and given to the
        // evaluations, which are then the model's alone, and counted once in the request.
        auto t0 = Clock::now();
        req.noise = dit_request_noise(frames, req.pad_even, req.seed);
        const double noise_seconds = seconds_since(t0);
        req.steps = steps;
        t0 = Clock::now();
        latents = dit.generate(req);
        Figures f;
        f.threads = threads;
        f.evaluation = seconds_since(t0) / steps;

        // The first decode builds the graph and warms the caches.
        std::vector<float> audio = decoder.decode(latents.data(), frames, 0, false);
        f.decode = best_of(k_decode_repeats, [&] { audio = decoder.decode(latents.data(), frames, 0, false); });
        if (figures.empty()) {
            decode_flops = count_graph_flops(decoder.graph);
            const double c = (double)n_chunks;
            decode_flops.products *= c;
            decode_flops.convolutions *= c;
            decode_flops.attention *= c;
        }
        const double audio_seconds = (double)(audio.size() / 2) / k_sample_rate;
        // The decode of the first count's latents, again at this count: the same bytes at every count.
        if (figures.empty()) {
            first_latents = latents;
            first_audio = audio;
        }
        const std::vector<float> again =
            figures.empty() ? audio : decoder.decode(first_latents.data(), frames, 0, false);

        const ProductShape shape = dominant_product(dit.graph);
        const ProductRate rate = measure_product_rate(dit.backends.cpu, shape, threads);
        f.rate = rate.ours;
        figures.push_back(f);

        const double eval_rate = eval_flops.total() / f.evaluation / 1e9;
        const double decode_rate = decode_flops.total() / f.decode / 1e9;
        double load = 0;
        printf("\nthreads %2d (load average %s):\n", threads,
               ovra_plat_load_average(&load) ? std::to_string(load).substr(0, 4).c_str() : "?");
        if (figures.size() == 1)
            printf("  work: evaluation %.1f GFLOP (products %.1f, attention and delta net %.1f), "
                   "decode %.1f GFLOP (convolutions %.1f, products %.1f)\n",
                   eval_flops.total() / 1e9, eval_flops.products / 1e9, eval_flops.attention / 1e9,
                   decode_flops.total() / 1e9, decode_flops.convolutions / 1e9, decode_flops.products / 1e9);
        printf("  F32 product %lldx%lldx%lld: ours %.1f GFLOP/s", (long long)shape.m, (long long)shape.k,
               (long long)shape.n, rate.ours);
        if (rate.openblas > 0) printf(", OpenBLAS %.1f GFLOP/s (ours / OpenBLAS %.2f)", rate.openblas,
                                      rate.ours / rate.openblas);
        printf("; with F16 weights ours %.1f GFLOP/s (%.2f of F32)\n", rate.ours_f16, rate.ours_f16 / rate.ours);
        printf("  evaluation: %.3f s, %.1f GFLOP/s, %.2f of the product rate (goal %.2f: %s)\n", f.evaluation,
               eval_rate, eval_rate / f.rate, k_goal_evaluation_ratio,
               verdict(eval_rate / f.rate >= k_goal_evaluation_ratio));
        // The memory-bound goal is that of one thread on every core of the machine, not of this
        // run's CPUs: a run held to a few of them shares the memory with fewer threads.
        const double decoder_goal = threads >= machine_cores && machine_cores > 1 ? k_goal_decoder_ratio_per_core
                                    : ovra_cpu_has_avx512()                       ? k_goal_decoder_ratio
                                                                                  : k_goal_decoder_ratio_narrow;
        printf("  decode:     %.3f s for %.1f s of audio, %.1f GFLOP/s, %.2f of the product rate (goal %.2f: %s)\n",
               f.decode, audio_seconds, decode_rate, decode_rate / f.rate, decoder_goal,
               verdict(decode_rate / f.rate >= decoder_goal));
        printf("  decode bytes (checksum %016llx): %s\n", (unsigned long long)checksum(again),
               figures.size() == 1 ? "the first count's"
               : again == first_audio ? "the same as the first count's (goal: the same)"
                                      : "NOT the same as the first count's (goal: the same)");
        const int evaluations = k_request_steps * k_evaluations_per_midpoint_step;
        const double computed = evaluations * f.evaluation + noise_seconds + f.decode;
        const double limit = (evaluations * eval_flops.total() + decode_flops.total()) / (f.rate * 1e9);
        const RequestTimes measured = run_requests(dit, decoder, folder, k_request_steps, replies.get());
        const double request = measured.total();
        printf("  requests, measured through the worker's own handlers: condition %.3f s, dit of %d midpoint steps "
               "%.2f s, decode %.2f s; together %.2f s, %.2fx real time",
               measured.condition, k_request_steps, measured.dit, measured.decode, request, audio_seconds / request);
        if (threads == default_threads)
            printf(" (goal %.1fx: %s)", k_goal_speed_default, verdict(audio_seconds / request >= k_goal_speed_default));
        else if (threads == per_core)
            printf(" (goal %.1fx: %s)", k_goal_speed_per_core,
                   verdict(audio_seconds / request >= k_goal_speed_per_core));
        printf("; %.2fx the work at the product rate (%.2f s; goal %.2fx: %s)\n", request / limit, limit,
               k_goal_request_over_limit, verdict(request / limit <= k_goal_request_over_limit));
        printf("  computed, not measured: its noise (%.3f s), %d evaluations at the time above and the decode: %.2f s\n",
               noise_seconds, evaluations, computed);
        print_convolutions(dit.backends.cpu, convolution_shapes(decoder.graph), (double)n_chunks, threads, f.decode);
        fflush(stdout);

        if (breakdown) {
            print_dit_breakdown(dit, req, threads, f.evaluation);
            DitRequest one = req;
            one.steps = 1;
            print_pool_profile("evaluation", dit.backends.cpu, threads, [&] { dit.generate(one); },
                               [] { return (ovra_threadpool*)nullptr; }, f.rate);
            const HostPart host = print_breakdown(decoder, latents, frames, threads, f.decode, host_one_thread);
            if (threads == 1) host_one_thread = host;
            print_pool_profile("decoder", decoder.backends.cpu, threads,
                               [&] { (void)decoder.decode(latents.data(), frames, 0, false); },
                               [&] { return decoder.cpu_pool.get(); });
        }
    }

    for (const Figures& f : figures) {
        if (f.threads != default_threads || figures.front().threads != 1) continue;
        const double gain = figures.front().decode / f.decode;
        printf("\ndecoder from 1 to %d threads: %.2fx faster (goal %.1fx: %s); evaluation %.2fx\n", f.threads, gain,
               k_goal_decoder_scaling, verdict(gain >= k_goal_decoder_scaling),
               figures.front().evaluation / f.evaluation);
    }
    decoder.release();
    dit.release();
    return 0;
}
