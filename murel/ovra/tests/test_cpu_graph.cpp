// Compute plans and graph runs: thread counts and scratch of the plan, the
// walk over view and uncomputed nodes, the abort callback and the
// RMS_NORM + MUL, snake, addition, short-convolution, row-normalisation,
// convolution-into-copy, product-into-padded-rows, product-into-SwiGLU and
// product-into-gated-SiLU fusions.
#include "cpu_test_util.h"
#include "ovra-alloc.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <tuple>

using namespace cpu_test;

namespace {

class CpuGraph : public ::testing::Test {
protected:
    void SetUp() override { ovra_cpu_init(); }
};

ovra_tensor* mul_mat(arena& a, ovra_tensor* w, ovra_tensor* x) {
    return a.node(OVRA_OP_MUL_MAT, OVRA_TYPE_F32, {w->ne[1], x->ne[1], x->ne[2], x->ne[3]}, {w, x});
}

// A weight matrix of `rows` rows of `cols` values drawn from [-1, 1), in `type`.
ovra_tensor* random_weight(arena& a, std::mt19937& rng, ovra_type type, int64_t cols, int64_t rows) {
    std::vector<float> values((size_t)(cols * rows));
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (float& v : values) v = dist(rng);
    ovra_tensor* w = a.tensor(type, {cols, rows});
    ovra_quantize_chunk(type, values.data(), w->data, 0, rows, cols, nullptr);
    return w;
}

// The group of the walk's steps that node t is in, -1 when no step has it.
int walk_group_of(const std::vector<std::vector<const ovra_tensor*>>& groups, const ovra_tensor* t) {
    for (size_t i = 0; i < groups.size(); ++i) {
        if (std::find(groups[i].begin(), groups[i].end(), t) != groups[i].end()) return (int)i;
    }
    return -1;
}

// Runs g node by node, as the reference path does, then with fusion on the
// same thread count, `restore` (if any) put back between the runs and `probe`
// filled with 123 before the second: the fused run must give out's and
// reader's bytes. Returns whether the fused run left probe's first element alone.
// `also` (if any) is put back as well.
bool fused_run_matches(ovra_cgraph* g, int threads, const ovra_tensor* out, ovra_tensor* reader,
                       ovra_tensor* restore, ovra_tensor* probe, const std::string& what,
                       ovra_tensor* also = nullptr) {
    const std::vector<uint8_t> kept = restore ? bytes_of(restore) : std::vector<uint8_t>();
    const std::vector<uint8_t> kept_also = also ? bytes_of(also) : std::vector<uint8_t>();
    run_options ref;
    ref.n_threads = threads;
    ref.use_ref = true;
    EXPECT_EQ(run_graph(g, ref), OVRA_EXIT_SUCCESS) << what;
    const std::vector<uint8_t> want = bytes_of(out), want_reader = bytes_of(reader);
    if (restore) memcpy(restore->data, kept.data(), kept.size());
    if (also) memcpy(also->data, kept_also.data(), kept_also.size());
    // The fused pass must write every output, not leave the first run's.
    if (restore == nullptr || restore->data != out->data) fill_value(const_cast<ovra_tensor*>(out), NAN);
    fill_value(probe, 123.0f);
    fill_value(reader, 0.0f);
    run_options fused = ref;
    fused.use_ref = false;
    EXPECT_EQ(run_graph(g, fused), OVRA_EXIT_SUCCESS) << what;
    EXPECT_EQ(bytes_of(out), want) << what << " on " << threads << " threads";
    EXPECT_EQ(bytes_of(reader), want_reader) << what << " on " << threads << " threads";
    return get_f32(probe, 0, 0, 0) == 123.0f;
}

TEST_F(CpuGraph, PlanThreadCountsAndScratch) {
    arena a;
    ovra_tensor* w = a.tensor(OVRA_TYPE_F16, {64, 32});
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {64, 4});
    ovra_tensor* mm = mul_mat(a, w, x);
    ovra_cgraph* g = a.graph(mm);

    ovra_cplan plan = ovra_graph_plan(g, 0, nullptr);
    EXPECT_EQ(plan.n_threads, 4);
    EXPECT_EQ(plan.work_size, 0u);  // F32 is already the partner type of F16
    EXPECT_EQ(plan.work_data, nullptr);

    ovra_threadpool_params tpp = ovra_threadpool_params_default(6);
    ovra_threadpool* pool = ovra_threadpool_new(&tpp);
    plan = ovra_graph_plan(g, 0, pool);
    EXPECT_EQ(plan.n_threads, 6);
    EXPECT_EQ(plan.threadpool, pool);
    ovra_threadpool_free(pool);

    // BF16 weights convert the F32 activations: the BF16 size of all of src1, rounded to 64,
    // plus a 64-byte line per thread; a conversion this small is also each thread's own.
    ovra_tensor* wb = a.tensor(OVRA_TYPE_BF16, {64, 32});
    ovra_tensor* xb = a.tensor(OVRA_TYPE_F32, {64, 3});
    ovra_cgraph* gb = a.graph(mul_mat(a, wb, xb));
    plan = ovra_graph_plan(gb, 3, nullptr);
    EXPECT_EQ(plan.work_size, 384u + 3 * 384u + 64u * 3);
    EXPECT_EQ(ovra_graph_plan(gb, 1, nullptr).work_size, 384u + 64u);

    // A graph of one-task nodes runs on one thread.
    ovra_tensor* s = a.node(OVRA_OP_SUB, OVRA_TYPE_F32, {64, 4}, {x, x});
    ovra_tensor* s2 = a.node(OVRA_OP_CLAMP, OVRA_TYPE_F32, {64, 4}, {s});
    plan = ovra_graph_plan(a.graph(s2), 8, nullptr);
    EXPECT_EQ(plan.n_threads, 1);
    EXPECT_EQ(plan.work_size, 0u);

    // Small nodes of row kernels that split only when large wake no pool.
    ovra_tensor* v = a.tensor(OVRA_TYPE_F32, {100});
    ovra_tensor* sc1 = a.node(OVRA_OP_SCALE, OVRA_TYPE_F32, {100}, {v});
    ovra_tensor* sc2 = a.node(OVRA_OP_SCALE, OVRA_TYPE_F32, {100}, {sc1});
    EXPECT_EQ(ovra_graph_plan(a.graph(sc2), 8, nullptr).n_threads, 1);
    ovra_tensor* big = a.tensor(OVRA_TYPE_F32, {1024, 256});
    ovra_tensor* sq = a.node(OVRA_OP_SQRT, OVRA_TYPE_F32, {1024, 256}, {big});
    EXPECT_EQ(ovra_graph_plan(a.graph(sq), 8, nullptr).n_threads, 8);
}

TEST_F(CpuGraph, EmptyAndViewOnlyGraphs) {
    arena a;
    ovra_cgraph* empty = ovra_new_graph_custom(a.ctx, 16, false);
    EXPECT_EQ(run_graph_threads(empty, 4), OVRA_EXIT_SUCCESS);

    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {8, 2});
    ovra_tensor* r = ovra_reshape_1d(a.ctx, x, 16);
    ovra_tensor* t = ovra_transpose(a.ctx, x);
    ovra_cgraph* g = ovra_new_graph_custom(a.ctx, 16, false);
    ovra_build_forward_expand(g, r);
    ovra_build_forward_expand(g, t);
    EXPECT_EQ(run_graph_threads(g, 4), OVRA_EXIT_SUCCESS);
}

TEST_F(CpuGraph, NodesWithoutComputeFlagAreSkipped) {
    arena a;
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {4});
    fill_value(x, 3.0f);
    ovra_tensor* y = a.node(OVRA_OP_SQR, OVRA_TYPE_F32, {4}, {x});
    fill_value(y, -1.0f);
    ovra_cgraph* g = ovra_new_graph_custom(a.ctx, 16, false);
    ovra_build_forward_expand_no_compute(g, y);
    EXPECT_EQ(run_graph_threads(g, 2), OVRA_EXIT_SUCCESS);
    EXPECT_EQ(get_f32(y, 0), -1.0f);
    ovra_build_forward_expand(g, y);
    EXPECT_EQ(run_graph_threads(g, 2), OVRA_EXIT_SUCCESS);
    EXPECT_EQ(get_f32(y, 0), 9.0f);
}

struct abort_counter {
    int calls = 0;
    int abort_after = 0;
};

bool count_and_abort(void* data) {
    abort_counter* c = static_cast<abort_counter*>(data);
    return ++c->calls >= c->abort_after;
}

// Options of a run on n_threads whose callback counts into `counter`.
run_options counted_run(int n_threads, abort_counter& counter) {
    run_options opt;
    opt.n_threads = n_threads;
    opt.abort_callback = count_and_abort;
    opt.abort_data = &counter;
    return opt;
}

TEST_F(CpuGraph, AbortAfterTheNthNode) {
    for (int n_threads : {1, 3, 8}) {
        arena a;
        ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {16, 16});
        fill_value(x, 1.0f);
        // A chain of additions x + x + ... with every node computed on all threads.
        std::vector<ovra_tensor*> chain;
        ovra_tensor* cur = x;
        for (int i = 0; i < 6; ++i) {
            cur = a.node(OVRA_OP_ADD, OVRA_TYPE_F32, {16, 16}, {cur, x});
            fill_value(cur, -7.0f);
            chain.push_back(cur);
        }
        ovra_cgraph* g = a.graph(cur);
        abort_counter counter;
        counter.abort_after = 3;
        const run_options opt = counted_run(n_threads, counter);
        EXPECT_EQ(run_graph(g, opt), OVRA_EXIT_ABORTED);
        EXPECT_EQ(counter.calls, 3);
        for (int i = 0; i < 6; ++i) {
            const float expect = i < 3 ? (float)(i + 2) : -7.0f;
            EXPECT_EQ(get_f32(chain[i], 15, 15), expect) << "node " << i << " threads " << n_threads;
        }

        // Without an abort the same plan completes.
        counter.calls = 0;
        counter.abort_after = 100;
        EXPECT_EQ(run_graph(g, opt), OVRA_EXIT_SUCCESS);
        EXPECT_EQ(get_f32(chain[5], 0, 0), 7.0f);
    }
}

// Under an abort callback every node the walk may stop after is asked about:
// runs the walk would fuse without one are computed node by node, and only a
// normalisation with its product counts as one node. Aborting after the k-th
// answer leaves every later node as it was.
TEST_F(CpuGraph, AbortStopsInsideRunsThatWouldFuse) {
    ASSERT_FALSE(ovra_cpu_fusion_disabled) << "run without OVRA_CPU_DISABLE_FUSION";
    const float sentinel = -7.0f;
    for (int threads : {1, 3}) {
        // A row's L2 normalisation, which fuses into one pass without a callback.
        for (int k = 1; k <= 6; ++k) {
            arena a;
            std::mt19937 rng(5);
            ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {40, 6});
            fill_uniform(x, rng, 1, 3);
            ovra_tensor* sq = ovra_sqr(a.ctx, x);
            ovra_tensor* sum = ovra_sum_rows(a.ctx, sq);
            ovra_tensor* scaled = ovra_scale_bias(a.ctx, sum, 1.0f, 1e-6f);
            ovra_tensor* root = ovra_sqrt(a.ctx, scaled);
            ovra_tensor* out = ovra_div(a.ctx, x, root);
            ovra_tensor* reader = ovra_scale(a.ctx, out, 2.0f);
            ovra_cgraph* g = a.graph(reader);
            const std::vector<ovra_tensor*> nodes = {sq, sum, scaled, root, out, reader};
            for (ovra_tensor* t : nodes) fill_value(t, sentinel);
            abort_counter counter;
            counter.abort_after = k;
            EXPECT_EQ(run_graph(g, counted_run(threads, counter)), OVRA_EXIT_ABORTED);  // the last answer too
            EXPECT_EQ(counter.calls, k);
            for (size_t i = 0; i < nodes.size(); ++i) {
                EXPECT_EQ(get_f32(nodes[i], 0, 0) == sentinel, int(i) >= k)
                    << "node " << i << " after " << k << " answers on " << threads << " threads";
            }
        }
        // A normalisation and its product: one answer for both.
        arena a;
        std::mt19937 rng(6);
        ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {32, 4});
        ovra_tensor* w = a.tensor(OVRA_TYPE_F32, {32, 4});
        fill_uniform(x, rng, -1, 1);
        fill_uniform(w, rng, -1, 1);
        ovra_tensor* mul = ovra_mul(a.ctx, ovra_rms_norm(a.ctx, x, 1e-6f), w);
        ovra_tensor* reader = ovra_scale(a.ctx, mul, 2.0f);
        ovra_cgraph* g = a.graph(reader);
        fill_value(mul, sentinel);
        fill_value(reader, sentinel);
        abort_counter counter;
        counter.abort_after = 1;
        EXPECT_EQ(run_graph(g, counted_run(threads, counter)), OVRA_EXIT_ABORTED);
        EXPECT_EQ(counter.calls, 1);
        EXPECT_NE(get_f32(mul, 0, 0), sentinel);
        EXPECT_EQ(get_f32(reader, 0, 0), sentinel);
    }
}

struct fusion_graph {
    ovra_tensor* x;
    ovra_tensor* w;
    ovra_tensor* norm;
    ovra_tensor* mul;
    ovra_cgraph* g;
};

// norm = rms_norm(x); mul = norm * w with w broadcast over rows, or w * norm
// with w of the full shape (only the second operand is tiled).
fusion_graph make_fusion_graph(arena& a, ovra_type w_type, bool norm_first, bool norm_is_output) {
    std::mt19937 rng(21);
    fusion_graph f;
    f.x = a.tensor(OVRA_TYPE_F32, {48, 5, 2});
    fill_uniform(f.x, rng, -3, 3);
    f.w = a.tensor(w_type, {48, norm_first ? 1 : 5, 2});
    fill_uniform(f.w, rng, 0.5f, 1.5f);
    f.norm = a.node(OVRA_OP_RMS_NORM, OVRA_TYPE_F32, {48, 5, 2}, {f.x});
    ovra_set_op_params_f32(f.norm, 0, 1e-5f);
    fill_value(f.norm, 123.0f);
    if (norm_is_output) ovra_set_output(f.norm);
    if (norm_first) {
        f.mul = a.node(OVRA_OP_MUL, OVRA_TYPE_F32, {48, 5, 2}, {f.norm, f.w});
    } else {
        f.mul = a.node(OVRA_OP_MUL, OVRA_TYPE_F32, {48, 5, 2}, {f.w, f.norm});
    }
    f.g = a.graph(f.mul);
    return f;
}

void check_rms_norm_mul(const fusion_graph& f) {
    for (int64_t i2 = 0; i2 < 2; ++i2) {
        for (int64_t i1 = 0; i1 < 5; ++i1) {
            double ss = 0;
            for (int64_t j = 0; j < 48; ++j) ss += (double)get_f32(f.x, j, i1, i2) * get_f32(f.x, j, i1, i2);
            const double scale = 1.0 / std::sqrt(ss / 48 + 1e-5);
            for (int64_t j = 0; j < 48; ++j) {
                const double ref = get_f32(f.x, j, i1, i2) * scale * get_f32(f.w, j, i1 % f.w->ne[1], i2);
                ASSERT_NEAR(get_f32(f.mul, j, i1, i2), ref, std::fabs(ref) * 1e-5);
            }
        }
    }
}

TEST_F(CpuGraph, RmsNormMulFusionOnAndOffAgree) {
    ASSERT_FALSE(ovra_cpu_fusion_disabled) << "run without OVRA_CPU_DISABLE_FUSION";
    for (bool norm_first : {true, false}) {
        arena a;
        fusion_graph f = make_fusion_graph(a, OVRA_TYPE_F32, norm_first, false);
        run_options fused;
        fused.n_threads = 3;
        EXPECT_EQ(run_graph(f.g, fused), OVRA_EXIT_SUCCESS);
        // The fused pass writes only the MUL node.
        EXPECT_EQ(get_f32(f.norm, 0, 0, 0), 123.0f);
        check_rms_norm_mul(f);
        const std::vector<uint8_t> fused_bytes = bytes_of(f.mul);

        run_options ref = fused;
        ref.use_ref = true;
        fill_value(f.mul, 0.0f);
        EXPECT_EQ(run_graph(f.g, ref), OVRA_EXIT_SUCCESS);
        EXPECT_NE(get_f32(f.norm, 0, 0, 0), 123.0f);
        check_rms_norm_mul(f);
        EXPECT_EQ(bytes_of(f.mul), fused_bytes) << "norm first " << norm_first;
    }
}

TEST_F(CpuGraph, FusionDeclinedCasesComputeSeparately) {
    {
        // The norm is also a graph output.
        arena a;
        fusion_graph f = make_fusion_graph(a, OVRA_TYPE_F32, true, true);
        EXPECT_EQ(run_graph_threads(f.g, 2), OVRA_EXIT_SUCCESS);
        EXPECT_NE(get_f32(f.norm, 0, 0, 0), 123.0f);
        check_rms_norm_mul(f);
    }
    {
        // An F16 multiplier (MUL of F16 by F32 into F32).
        arena a;
        fusion_graph f = make_fusion_graph(a, OVRA_TYPE_F16, false, false);
        EXPECT_EQ(run_graph_threads(f.g, 2), OVRA_EXIT_SUCCESS);
        EXPECT_NE(get_f32(f.norm, 0, 0, 0), 123.0f);
        check_rms_norm_mul(f);
    }
    {
        // The norm read by a second node: use count 2.
        arena a;
        fusion_graph f = make_fusion_graph(a, OVRA_TYPE_F32, true, false);
        ovra_tensor* other = a.node(OVRA_OP_SQR, OVRA_TYPE_F32, {48, 5, 2}, {f.norm});
        ovra_build_forward_expand(f.g, other);
        const ovra_op ops[2] = {OVRA_OP_RMS_NORM, OVRA_OP_MUL};
        EXPECT_FALSE(ovra_graph_can_fuse(f.g, 0, ops, 2));
        EXPECT_EQ(run_graph_threads(f.g, 2), OVRA_EXIT_SUCCESS);
        check_rms_norm_mul(f);
    }
}

// y = x + sin(x * a)^2 * b as the decoder builds it, a and b broadcast over x.
struct snake_graph {
    ovra_tensor* x;
    ovra_tensor* a;
    ovra_tensor* b;
    ovra_tensor* sin;
    ovra_tensor* y;
    ovra_cgraph* g;
};

// x = p + q is an output unless x_in_run: then the run takes that addition too.
snake_graph make_snake_graph(arena& a, std::vector<int64_t> x_ne, std::vector<int64_t> ab_ne, bool sin_is_output,
                             bool x_in_run = false) {
    std::mt19937 rng(5);
    snake_graph f;
    ovra_tensor* p = a.tensor(OVRA_TYPE_F32, x_ne);
    // In the run, q is a bias shaped like a and b.
    ovra_tensor* q = a.tensor(OVRA_TYPE_F32, x_in_run ? ab_ne : x_ne);
    fill_uniform(p, rng, -4, 4);
    fill_uniform(q, rng, -4, 4);
    // Beyond the vector path's range, and a non-finite argument.
    float* pv = static_cast<float*>(p->data);
    pv[1] = 3.0e7f;
    pv[2] = -1.0e30f;
    pv[3] = INFINITY;
    if (!x_in_run) {
        float* qv = static_cast<float*>(q->data);
        qv[1] = qv[2] = qv[3] = 0.0f;
    }
    f.a = a.tensor(OVRA_TYPE_F32, ab_ne);
    f.b = a.tensor(OVRA_TYPE_F32, ab_ne);
    fill_uniform(f.a, rng, 0.2f, 1.2f);
    fill_uniform(f.b, rng, 0.2f, 1.0f);
    f.x = ovra_add(a.ctx, p, q);  // an element-wise node just before the run
    if (!x_in_run) ovra_set_output(f.x);
    f.sin = ovra_sin(a.ctx, ovra_mul(a.ctx, f.x, f.a));
    if (sin_is_output) ovra_set_output(f.sin);
    f.y = ovra_add(a.ctx, f.x, ovra_mul(a.ctx, ovra_sqr(a.ctx, f.sin), f.b));
    ovra_set_output(f.y);  // read by the test, so not folded into the addition after it
    // A reader right after the run.
    f.g = a.graph(ovra_add(a.ctx, f.y, p));
    return f;
}

void check_snake(const snake_graph& f) {
    const int64_t n = ovra_nelements(f.x);
    const int64_t ne0 = f.x->ne[0], ne1 = f.x->ne[1];
    for (int64_t i = 4; i < n; ++i) {
        const int64_t i0 = i % ne0, i1 = i / ne0 % ne1, i2 = i / (ne0 * ne1);
        const int64_t j0 = i0 % f.a->ne[0], j1 = i1 % f.a->ne[1], j2 = i2 % f.a->ne[2];
        const ovra_tensor* q = f.x->src[1];
        const double x = get_f32(f.x->src[0], i0, i1, i2) + get_f32(q, i0 % q->ne[0], i1 % q->ne[1], i2 % q->ne[2]);
        const double s = std::sin(x * get_f32(f.a, j0, j1, j2));
        const double ref = x + s * s * get_f32(f.b, j0, j1, j2);
        ASSERT_NEAR(get_f32(f.y, i0, i1, i2), ref, 1e-5 * (1 + std::fabs(ref))) << i;
    }
}

TEST_F(CpuGraph, SnakeRunFusedMatchesSeparateNodesBitForBit) {
    ASSERT_FALSE(ovra_cpu_fusion_disabled) << "run without OVRA_CPU_DISABLE_FUSION";
    struct Case {
        std::vector<int64_t> x, ab;
    };
    // Per channel over an image (rows not a multiple of the 64-element blocks), and per row element.
    const Case cases[] = {{{67, 5, 3}, {1, 1, 3}}, {{40, 9}, {40}}, {{130, 2, 4}, {130, 1, 4}}};
    for (const Case& c : cases) {
        for (int threads : {1, 3, 7}) {
          for (bool x_in_run : {false, true}) {
            arena a;
            snake_graph f = make_snake_graph(a, c.x, c.ab, false, x_in_run);
            fill_value(f.sin, 123.0f);
            fill_value(f.x, 123.0f);
            run_options fused;
            fused.n_threads = threads;
            ASSERT_EQ(run_graph(f.g, fused), OVRA_EXIT_SUCCESS);
            EXPECT_EQ(get_f32(f.sin, 0, 0, 0), 123.0f) << "the fused pass leaves the SIN node alone";
            EXPECT_EQ(get_f32(f.x, 0, 0, 0) == 123.0f, x_in_run) << "and the addition's memory only in the run";
            check_snake(f);
            EXPECT_TRUE(std::isnan(static_cast<const float*>(f.y->data)[3]));
            const std::vector<uint8_t> fused_bytes = bytes_of(f.y);

            run_options ref = fused;
            ref.use_ref = true;
            fill_value(f.y, 0.0f);
            ASSERT_EQ(run_graph(f.g, ref), OVRA_EXIT_SUCCESS);
            EXPECT_NE(get_f32(f.sin, 0, 0, 0), 123.0f);
            EXPECT_EQ(bytes_of(f.y), fused_bytes) << c.x[0] << " on " << threads << " threads";
          }
        }
    }
    // An intermediate that is also an output keeps the nodes apart.
    arena a;
    snake_graph f = make_snake_graph(a, {67, 5, 3}, {1, 1, 3}, true);
    fill_value(f.sin, 123.0f);
    ASSERT_EQ(run_graph_threads(f.g, 3), OVRA_EXIT_SUCCESS);
    EXPECT_NE(get_f32(f.sin, 0, 0, 0), 123.0f);
    check_snake(f);
}

// A sum of three as two additions, the first read by the second alone, runs as
// one pass: the same bytes as the separate nodes, the first node's memory left
// alone; sharing the last operand's memory or an output first node keeps them apart.
TEST_F(CpuGraph, AdditionPairFusedMatchesSeparateNodesBitForBit) {
    ASSERT_FALSE(ovra_cpu_fusion_disabled) << "run without OVRA_CPU_DISABLE_FUSION";
    struct Case {
        std::vector<int64_t> x, b, c;
        bool c_first;
        int expect_fused;  // 1 fused, 0 kept apart: c in the result's memory, 2: first node an output
    };
    const Case cases[] = {
        {{67, 5, 3}, {67, 5, 3}, {3}, false, 1},  // per-channel bias through a reshape
        {{67, 5, 3}, {67, 1, 3}, {67, 5, 3}, true, 1},  // broadcast rows, c as the first operand
        {{67, 5, 3}, {1, 5, 1}, {67}, false, 1},
        {{40, 9}, {1, 9}, {40, 9}, false, 1},
        {{40, 9}, {40, 9}, {40, 9}, true, 0},
        {{40, 9}, {40, 9}, {1}, false, 2},
    };
    for (const Case& k : cases) {
        for (int threads : {1, 3, 7}) {
            arena a;
            std::mt19937 rng(9);
            ovra_tensor* x = a.tensor(OVRA_TYPE_F32, k.x);
            ovra_tensor* b = a.tensor(OVRA_TYPE_F32, k.b);
            ovra_tensor* c = a.tensor(OVRA_TYPE_F32, k.c);
            for (ovra_tensor* t : {x, b, c}) fill_uniform(t, rng, -3, 3);
            static_cast<float*>(x->data)[0] = INFINITY;
            static_cast<float*>(b->data)[0] = -INFINITY;  // inf - inf
            ovra_tensor* inner = ovra_add(a.ctx, x, b);
            if (k.expect_fused == 2) ovra_set_output(inner);
            ovra_tensor* cc = k.x.size() == 3 && k.c[0] == k.x[2] ? ovra_reshape_3d(a.ctx, c, 1, 1, k.c[0]) : c;
            ovra_tensor* outer = k.expect_fused == 0 ? ovra_add_inplace(a.ctx, cc, inner)
                                 : k.c_first          ? ovra_add(a.ctx, cc, inner)
                                                      : ovra_add(a.ctx, inner, cc);
            ovra_tensor* reader = ovra_scale(a.ctx, outer, 2.0f);
            ovra_cgraph* g = a.graph(reader);
            const std::string what = std::to_string(k.x[0]) + " case " + std::to_string(k.expect_fused);
            const bool fused = fused_run_matches(g, threads, outer, reader, c, inner, what);
            EXPECT_TRUE(std::isnan(get_f32(outer, 0, 0, 0)));
            EXPECT_EQ(fused, k.expect_fused == 1) << what;
        }
    }
}

// A nearest resize by whole factors read only by a pair of additions, as an
// audio decoder's shortcut is added to its main path and a bias, runs with
// them: the bytes of the separate nodes at every thread count, the resized
// tensor never written. Factors that are not whole, another mode, another
// reader of the resize or the resize as the first operand keep it apart.
TEST_F(CpuGraph, ResizeAndAdditionPairFusedMatchSeparateNodesBitForBit) {
    ASSERT_FALSE(ovra_cpu_fusion_disabled) << "run without OVRA_CPU_DISABLE_FUSION";
    enum Apart { none, fractional, bilinear, second_reader, resize_first };
    struct Case {
        std::vector<int64_t> src, up, c;
        bool c_first;
        Apart apart;
    };
    const Case cases[] = {
        {{5, 3, 4}, {10, 6, 4}, {4}, false, none},  // per-channel bias through a reshape
        {{9, 7, 2}, {36, 7, 2}, {36, 7, 2}, true, none},
        {{33, 2, 3}, {33, 6, 3}, {33}, false, none},
        {{6, 4, 2}, {12, 8, 2}, {2}, false, fractional},
        {{5, 3, 4}, {10, 6, 4}, {4}, false, bilinear},
        {{5, 3, 4}, {10, 6, 4}, {4}, false, second_reader},
        {{5, 3, 4}, {10, 6, 4}, {4}, false, resize_first},
    };
    for (const Case& k : cases) {
        for (int threads : {1, 3, 7}) {
            arena a;
            std::mt19937 rng(31);
            std::vector<int64_t> src_ne = k.src;
            if (k.apart == fractional) src_ne[0] = 7;  // 12 / 7 columns
            ovra_tensor* src = a.tensor(OVRA_TYPE_F32, src_ne);
            ovra_tensor* x = a.tensor(OVRA_TYPE_F32, k.up);
            ovra_tensor* c = a.tensor(OVRA_TYPE_F32, k.c);
            for (ovra_tensor* t : {src, x, c}) fill_uniform(t, rng, -3, 3);
            static_cast<float*>(x->data)[0] = INFINITY;
            static_cast<float*>(src->data)[0] = -INFINITY;  // inf - inf where the nearest resize is read
            const uint32_t mode = k.apart == bilinear ? OVRA_SCALE_MODE_BILINEAR : OVRA_SCALE_MODE_NEAREST;
            ovra_tensor* up = ovra_interpolate(a.ctx, src, k.up[0], k.up[1], k.up[2], 1, mode);
            ovra_tensor* inner = k.apart == resize_first ? ovra_add(a.ctx, up, x) : ovra_add(a.ctx, x, up);
            ovra_tensor* cc = k.c.size() == 1 && k.c[0] == k.up[2] ? ovra_reshape_3d(a.ctx, c, 1, 1, k.c[0]) : c;
            ovra_tensor* outer = k.c_first ? ovra_add(a.ctx, cc, inner) : ovra_add(a.ctx, inner, cc);
            ovra_tensor* reader = ovra_scale(a.ctx, outer, 2.0f);
            if (k.apart == second_reader) reader = ovra_add(a.ctx, reader, ovra_sum(a.ctx, up));
            ovra_cgraph* g = a.graph(reader);
            const std::string what = std::to_string(k.up[0]) + "x" + std::to_string(k.up[1]) + " case " +
                                     std::to_string((int)k.apart);
            EXPECT_EQ(fused_run_matches(g, threads, outer, reader, nullptr, up, what), k.apart == none) << what;
            if (k.apart != bilinear) {
                EXPECT_TRUE(std::isnan(get_f32(outer, 0, 0, 0))) << what;
            }
        }
    }
}

// The snake activation right after a pair of additions' sum, with or without
// a resize before them, as an audio decoder's block starts from the last
// block's sum (which its shortcut reads too), runs in the pair's pass on each
// row of the sum it stores: the bytes of the separate nodes at every thread
// count, and no step of its own. A snake result in the memory of the pair's
// first operand, as an allocator may place it once the pair is its last
// reader, keeps the snake apart; in the memory of the first sum or of the
// resize, which the pass never stores, it does not.
TEST_F(CpuGraph, SnakeAfterAnAdditionPairRunsInThePairsPass) {
    ASSERT_FALSE(ovra_cpu_fusion_disabled) << "run without OVRA_CPU_DISABLE_FUSION";
    enum Over { apart, first_operand, first_sum, resize };
    struct Case {
        bool resized;
        Over over;
    };
    const Case cases[] = {{false, apart},        {true, apart},     {true, first_operand}, {false, first_operand},
                          {false, first_sum},    {true, first_sum}, {true, resize}};
    const int64_t W = 38, H = 6, C = 3;
    for (const Case& k : cases) {
        for (int threads : {1, 3, 7}) {
            arena a;
            std::mt19937 rng(37);
            ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {W, H, C});
            ovra_tensor* y = a.tensor(OVRA_TYPE_F32, k.resized ? std::vector<int64_t>{W / 2, H / 3, C}
                                                               : std::vector<int64_t>{W, H, C});
            ovra_tensor* c = a.tensor(OVRA_TYPE_F32, {C});
            ovra_tensor* alpha = a.tensor(OVRA_TYPE_F32, {1, 1, C});
            ovra_tensor* beta = a.tensor(OVRA_TYPE_F32, {1, 1, C});
            for (ovra_tensor* t : {x, y, c}) fill_uniform(t, rng, -3, 3);
            fill_uniform(alpha, rng, 0.5f, 3.0f);
            fill_uniform(beta, rng, 0.2f, 1.5f);
            ovra_tensor* up = k.resized ? ovra_interpolate(a.ctx, y, W, H, C, 1, OVRA_SCALE_MODE_NEAREST) : y;
            ovra_tensor* inner = ovra_add(a.ctx, x, up);
            ovra_tensor* sum = ovra_add(a.ctx, inner, ovra_reshape_3d(a.ctx, c, 1, 1, C));
            ovra_tensor* first = ovra_mul(a.ctx, sum, alpha);
            ovra_tensor* h = ovra_add(a.ctx, sum, ovra_mul(a.ctx, ovra_sqr(a.ctx, ovra_sin(a.ctx, first)), beta));
            ovra_tensor* reader = ovra_add(a.ctx, ovra_scale(a.ctx, h, 2.0f), sum);
            ovra_cgraph* g = a.graph(reader);
            const bool over_first = k.over == first_operand;
            if (k.over != apart) h->data = (over_first ? x : k.over == first_sum ? inner : up)->data;
            const char* over[] = {"", ", snake over the first operand", ", snake over the first sum",
                                  ", snake over the resize"};
            const std::string what = std::string(k.resized ? "resized" : "added") + over[k.over];
            std::vector<std::vector<const ovra_tensor*>> groups;
            ovra_cpu_walk_groups(g, threads, groups);
            EXPECT_EQ(walk_group_of(groups, first) < 0, !over_first) << what << " on " << threads << " threads";
            fused_run_matches(g, threads, h, reader, over_first ? x : nullptr, first, what);
        }
    }
}

// A convolution read only through a contiguous copy of a permutation that
// splits its channels, as an audio decoder moves an upsampling convolution's
// channels into columns or rows, stores straight into the copy: the bytes of
// the separate nodes at every thread count, the convolution's own result never
// written. Channel blocks that cross the split and edge tiles are among the
// cases; a second reader of the convolution keeps the nodes apart.
TEST_F(CpuGraph, ConvolutionIntoPermutedCopyMatchesSeparateNodesBitForBit) {
    ASSERT_FALSE(ovra_cpu_fusion_disabled) << "run without OVRA_CPU_DISABLE_FUSION";
    struct Case {
        int64_t W, H, IC, OC, KW, KH, f;
        bool columns, second_reader;
    };
    const Case cases[] = {
        {50, 5, 3, 8, 2, 3, 2, true, false},   // an upsampling convolution's columns: whole tiles and a tail
        {70, 4, 2, 6, 3, 3, 2, false, false},  // rows; a block of four, then one of two
        {23, 3, 4, 9, 3, 2, 3, true, false},   // blocks across the split, one of one at the end
        {53, 6, 2, 8, 1, 1, 4, true, false},
        {19, 5, 3, 8, 2, 3, 2, true, true},
        {7, 4, 3, 16, 2, 2, 4, true, false},   // rows of eight: blocks of eight channels into fours
        {9, 3, 3, 14, 2, 3, 2, true, false},   // rows of ten: blocks of six into pairs, then one of two
        {8, 6, 4, 64, 2, 2, 2, true, false},   // tiles across the channels: blocks of 32 into pairs
        {16, 5, 3, 48, 2, 2, 4, false, false}, // blocks of 16 into rows, tiles of 12 and 5 pixels
        {110, 3, 5, 12, 2, 3, 3, false, false}, // wide rows: blocks of eight and four across the split, a tail
        {60, 2, 3, 14, 2, 3, 2, true, false},  // wide rows into pairs of columns: blocks of eight, four and two
    };
    for (const bool wide : wide_forms())
    for (const Case& k : cases) {
        SCOPED_TRACE(form_name(wide));
        wide_form form(wide);
        for (int threads : {1, 3, 7}) {
            arena a;
            std::mt19937 rng(41);
            ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {k.W, k.H, k.IC, 1});
            ovra_tensor* w = a.tensor(OVRA_TYPE_F32, {k.KW, k.KH, k.IC, k.OC});
            fill_uniform(x, rng, -2, 2);
            fill_uniform(w, rng, -1, 1);
            ovra_tensor* conv = ovra_conv_2d_direct(a.ctx, w, x, 1, 1, 1, 1, 1, 1);
            // The first case goes through a reshape to three dimensions first, as the decoder's does.
            ovra_tensor* r = &k == cases ? ovra_reshape_3d(a.ctx, conv, conv->ne[0], conv->ne[1], k.OC) : conv;
            r = ovra_reshape_4d(a.ctx, r, conv->ne[0], conv->ne[1], k.f, k.OC / k.f);
            ovra_tensor* copy = ovra_cont(a.ctx, k.columns ? ovra_permute(a.ctx, r, 1, 2, 0, 3)
                                                           : ovra_permute(a.ctx, r, 0, 2, 1, 3));
            ovra_tensor* reader = ovra_scale(a.ctx, copy, 2.0f);
            if (k.second_reader) reader = ovra_add(a.ctx, reader, ovra_sum(a.ctx, conv));
            ovra_cgraph* g = a.graph(reader);
            const std::string what = std::to_string(k.W) + "x" + std::to_string(k.H) + " by " + std::to_string(k.f) +
                                     (k.columns ? " columns" : " rows") + (k.second_reader ? ", read twice" : "");
            EXPECT_EQ(fused_run_matches(g, threads, copy, reader, nullptr, conv, what), !k.second_reader) << what;
        }
    }
}

// An up-sampling convolution into its copy whose cropped view meets a resized
// shortcut and a bias (a pair of additions, and the snake after them), as an
// audio decoder's block ends, stores the pair's sum itself: the bytes of the
// separate nodes at every thread count, the copy never written. Narrow rows
// (band tiles), a split in four, and a sum placed over the convolution's
// input keep the nodes apart; a snake placed over the copy, which the pair's
// own pass reads, joins this run. Both widths of register tiles store the
// pair: the 16-column ones where the processor has them, the 8-column ones
// (whose blocks of channels are smaller) everywhere.
TEST_F(CpuGraph, ConvolutionIntoABlockEndPairMatchesSeparateNodesBitForBit) {
    ASSERT_FALSE(ovra_cpu_fusion_disabled) << "run without OVRA_CPU_DISABLE_FUSION";
    struct Case {
        int64_t W, H, IC, OC, f, f1;
        bool snake;
        enum { apart, sum_over_input, snake_over_copy } over;
        bool fused, fused_narrow;  // with 16-column tiles, with 8-column ones
    };
    const Case cases[] = {
        {60, 4, 3, 16, 2, 1, false, Case::apart, true, true},           // blocks of eight channels (four), a tail
        {60, 4, 3, 16, 2, 1, true, Case::apart, true, true},            // and the snake of the sum
        {70, 3, 2, 12, 2, 2, true, Case::apart, true, true},            // blocks of eight and four; rows resized too
        {55, 5, 4, 14, 2, 1, true, Case::apart, true, true},            // blocks of eight, four and two (four, two)
        {20, 4, 3, 16, 2, 1, true, Case::apart, false, true},           // narrow rows: bands over padded rows (16)
        {13, 4, 3, 12, 2, 1, true, Case::apart, false, true},           // rows of 14: blocks of six
        {6, 3, 2, 16, 2, 1, false, Case::apart, false, true},           // rows of seven: blocks of eight
        {60, 4, 3, 16, 4, 1, false, Case::apart, false, false},         // four channels a row of the copy
        {60, 4, 8, 8, 2, 1, false, Case::sum_over_input, false, false}, // the sum over the convolution's input
        {60, 4, 3, 16, 2, 1, true, Case::snake_over_copy, true, true},  // the snake over the copy's last rows
    };
    for (const bool wide : wide_forms())
    for (const Case& k : cases) {
        SCOPED_TRACE(form_name(wide));
        wide_form form(wide);
        for (int threads : {1, 3, 7}) {
            arena a;
            std::mt19937 rng(43);
            const int64_t C = k.OC / k.f;
            ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {k.W, k.H, k.IC, 1});
            ovra_tensor* w = a.tensor(OVRA_TYPE_F32, {2, 3, k.IC, k.OC});
            ovra_tensor* y = a.tensor(OVRA_TYPE_F32, {k.W, k.H / k.f1, C});
            ovra_tensor* bias = a.tensor(OVRA_TYPE_F32, {C});
            ovra_tensor* alpha = a.tensor(OVRA_TYPE_F32, {1, 1, C});
            ovra_tensor* beta = a.tensor(OVRA_TYPE_F32, {1, 1, C});
            for (ovra_tensor* t : {x, y, bias}) fill_uniform(t, rng, -2, 2);
            fill_uniform(w, rng, -1, 1);
            fill_uniform(alpha, rng, 0.5f, 3.0f);
            fill_uniform(beta, rng, 0.2f, 1.5f);
            ovra_tensor* conv = ovra_conv_2d_direct(a.ctx, w, x, 1, 1, 1, 1, 1, 1);  // (W + 1, H, OC)
            const int64_t Wu = conv->ne[0];
            ovra_tensor* r = ovra_reshape_3d(a.ctx, conv, Wu, k.H, k.OC);
            r = ovra_reshape_4d(a.ctx, r, Wu, k.H, k.f, C);
            ovra_tensor* copy = ovra_cont(a.ctx, ovra_permute(a.ctx, r, 1, 2, 0, 3));
            ovra_tensor* u = ovra_reshape_3d(a.ctx, copy, k.f * Wu, k.H, C);
            u = ovra_view_3d(a.ctx, u, k.f * k.W, k.H, C, u->nb[1], u->nb[2], (size_t)(k.f / 2) * u->nb[0]);
            ovra_tensor* up = ovra_interpolate(a.ctx, y, k.f * k.W, k.H, C, 1, OVRA_SCALE_MODE_NEAREST);
            ovra_tensor* sum = ovra_add(a.ctx, ovra_add(a.ctx, u, up), ovra_reshape_3d(a.ctx, bias, 1, 1, C));
            ovra_tensor* out = sum;
            ovra_tensor* first = nullptr;
            if (k.snake) {
                first = ovra_mul(a.ctx, sum, alpha);
                out = ovra_add(a.ctx, sum, ovra_mul(a.ctx, ovra_sqr(a.ctx, ovra_sin(a.ctx, first)), beta));
            }
            ovra_tensor* reader = ovra_add(a.ctx, ovra_scale(a.ctx, out, 2.0f), sum);
            ovra_cgraph* g = a.graph(reader);
            if (k.over == Case::sum_over_input) sum->data = x->data;
            // The copy's first values, which the probe reads, stay clear of the snake.
            if (k.over == Case::snake_over_copy)
                out->data = static_cast<char*>(copy->data) + ovra_nbytes(copy) - ovra_nbytes(out);
            const char* over[] = {"", ", sum over the input", ", snake over the copy"};
            const std::string what = std::to_string(k.W) + "x" + std::to_string(k.H) + ", " + std::to_string(k.OC) +
                                     " channels by " + std::to_string(k.f) + (k.snake ? ", snake" : "") + over[k.over];
            const bool over_input = k.over == Case::sum_over_input;
            const bool expect = wide ? k.fused : k.fused_narrow;
            if (k.over == Case::snake_over_copy) {
                // The snake runs in the convolution's run, not in a group of its own.
                std::vector<std::vector<const ovra_tensor*>> groups;
                ovra_cpu_walk_groups(g, threads, groups);
                const bool in_run = walk_group_of(groups, first) < 0;
                EXPECT_EQ(in_run, expect) << what << " on " << threads << " threads";
            }
            const bool fused = fused_run_matches(g, threads, out, reader, over_input ? x : nullptr, copy, what);
            EXPECT_EQ(fused, expect) << what << " on " << threads << " threads";
        }
    }
}

// A short causal convolution as a delta-net layer builds it (PAD, a MUL of
// each window of the padded copy by its taps, ADDs in order, SILU) runs its
// products, sums and SILU as one pass: the bytes of the separate nodes at
// every thread count, the first product never written. A result placed in
// the padded copy's memory, as an allocator may place it once the last
// window is read, keeps the nodes apart; taps past six run as before.
TEST_F(CpuGraph, ShortConvolutionFusedMatchesSeparateNodesBitForBit) {
    ASSERT_FALSE(ovra_cpu_fusion_disabled) << "run without OVRA_CPU_DISABLE_FUSION";
    struct Case {
        int64_t C, T;
        int K;
        bool silu, over_padded;
    };
    const Case cases[] = {
        {67, 9, 4, true, false}, {64, 2, 4, false, false},  // fewer rows than the padding
        {40, 1, 2, true, false}, {33, 12, 6, true, false},  {67, 9, 4, true, true},
        {16, 5, 8, true, false},
    };
    for (const Case& k : cases) {
        for (int threads : {1, 3, 7}) {
            arena a;
            std::mt19937 rng(21);
            ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {k.C, k.T});
            ovra_tensor* w = a.tensor(OVRA_TYPE_F32, {k.C, k.K});
            fill_uniform(x, rng, -3, 3);
            fill_uniform(w, rng, -1, 1);
            static_cast<float*>(w->data)[1] = INFINITY;  // 0 * inf in the padded rows
            static_cast<float*>(w->data)[k.C + 2] = -0.0f;
            ovra_tensor* pad = ovra_pad_ext(a.ctx, x, 0, 0, k.K - 1, 0, 0, 0, 0, 0);
            ovra_tensor* c = nullptr;
            ovra_tensor* first = nullptr;
            for (int i = 0; i < k.K; ++i) {
                ovra_tensor* win = ovra_view_2d(a.ctx, pad, k.C, k.T, pad->nb[1], (size_t)i * pad->nb[1]);
                ovra_tensor* tap = ovra_view_1d(a.ctx, w, k.C, (size_t)i * w->nb[1]);
                ovra_tensor* term = ovra_mul(a.ctx, win, tap);
                if (i == 0) first = term;
                c = c ? ovra_add(a.ctx, c, term) : term;
            }
            ovra_tensor* out = k.silu ? ovra_silu(a.ctx, c) : c;
            ovra_tensor* reader = ovra_scale(a.ctx, out, 2.0f);
            ovra_cgraph* g = a.graph(reader);
            if (k.over_padded) out->data = pad->data;
            const std::string what = std::to_string(k.C) + "x" + std::to_string(k.T) + " K " + std::to_string(k.K);
            EXPECT_EQ(fused_run_matches(g, threads, out, reader, nullptr, first, what), !k.over_padded) << what;
        }
    }
}

// A delta-net layer's short convolution (the form that updates its stored
// columns, one token or several, and the form over a joined window) read by
// nothing but a SILU runs as one pass: each thread convolves its channels, in
// blocks of eight, into the SILU's memory and activates them there. The bytes
// of the separate nodes at every thread count, channel counts with a tail
// past the last block of eight and fewer blocks than threads, the SILU placed
// over the new inputs; the convolution's own result is never written. A
// second reader of the convolution, or a SILU placed over the stored
// columns, keeps the nodes apart.
TEST_F(CpuGraph, ShortConvolutionAndItsSiluRunAsOnePass) {
    ASSERT_FALSE(ovra_cpu_fusion_disabled) << "run without OVRA_CPU_DISABLE_FUSION";
    struct Case {
        int64_t C, T, S;
        bool to_state;
        enum { apart, over_inputs, over_state, conv_read } place;
    };
    const Case cases[] = {
        {2048, 1, 1, true, Case::apart},  {67, 1, 1, true, Case::apart},      {13, 1, 1, true, Case::apart},
        {67, 1, 1, true, Case::over_inputs}, {40, 3, 2, true, Case::apart}, {67, 5, 2, false, Case::apart},
        {67, 1, 1, true, Case::conv_read},  {40, 1, 1, true, Case::over_state},
    };
    for (const Case& k : cases) {
        for (int threads : {1, 3, 7, 16}) {
            arena a;
            std::mt19937 rng(23);
            ovra_tensor* taps = a.tensor(OVRA_TYPE_F32, {4, k.C});
            fill_uniform(taps, rng, -2, 2);
            ovra_tensor* state = nullptr;
            ovra_tensor* x = nullptr;
            ovra_tensor* conv = nullptr;
            if (k.to_state) {
                state = a.tensor(OVRA_TYPE_F32, {3, k.C, k.S});
                x = a.tensor(OVRA_TYPE_F32, {k.C, k.T, k.S});
                fill_uniform(state, rng, -3, 3);
                fill_uniform(x, rng, -3, 3);
                conv = ovra_ssm_conv_to_state(a.ctx, state, x, taps);
            } else {
                x = a.tensor(OVRA_TYPE_F32, {3 + k.T, k.C, k.S});
                fill_uniform(x, rng, -3, 3);
                conv = ovra_ssm_conv(a.ctx, x, taps);
            }
            ovra_tensor* act = ovra_silu(a.ctx, conv);
            ovra_tensor* reader = ovra_scale(a.ctx, act, 2.0f);
            if (k.place == Case::conv_read) ovra_set_output(conv);
            ovra_cgraph* g = a.graph(reader);
            if (k.place == Case::over_inputs) act->data = x->data;  // as an allocator may place it
            if (k.place == Case::over_state) act->data = state->data;
            const std::string what = std::to_string(k.C) + " channels, " + std::to_string(k.T) + " tokens" +
                                     (k.to_state ? "" : ", joined window") + ", placement " +
                                     std::to_string((int)k.place);
            ovra_tensor* restore = k.place == Case::over_inputs ? x : state;
            ovra_tensor* also = k.place == Case::over_inputs ? state : nullptr;
            const bool fused = k.place == Case::apart || k.place == Case::over_inputs;
            EXPECT_EQ(fused_run_matches(g, threads, act, reader, restore, conv, what, also), fused) << what;
        }
    }
}

// A product read by nothing but a zero PAD of its rows, as a delta-net layer
// pads its projection before the short convolution, stores into the padded
// tensor: the bytes of the separate nodes at every thread count, F16 and F32
// weights, rows added before and after, the product's own result never
// written. Padded columns, a second reader of the
// product or a padded tensor placed over its input keep the nodes apart.
TEST_F(CpuGraph, ProductIntoPaddedRowsMatchesSeparateNodesBitForBit) {
    ASSERT_FALSE(ovra_cpu_fusion_disabled) << "run without OVRA_CPU_DISABLE_FUSION";
    enum Apart { none, columns, second_reader, over_input };
    struct Case {
        int64_t M, K, T;
        int lead, trail;
        ovra_type w_type;
        Apart apart;
    };
    const Case cases[] = {
        {48, 64, 37, 3, 0, OVRA_TYPE_F16, none}, {30, 40, 12, 2, 1, OVRA_TYPE_F32, none},
        {16, 32, 20, 0, 2, OVRA_TYPE_F32, none}, {16, 32, 20, 3, 0, OVRA_TYPE_F32, columns},
        {16, 32, 20, 3, 0, OVRA_TYPE_F32, second_reader}, {8, 40, 12, 3, 0, OVRA_TYPE_F32, over_input},
    };
    for (const Case& k : cases) {
        for (int threads : {1, 3, 7}) {
            arena a;
            std::mt19937 rng(23);
            ovra_tensor* w = a.tensor(k.w_type, {k.K, k.M});
            ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {k.K, k.T});
            fill_uniform(w, rng, -1, 1);
            fill_uniform(x, rng, -2, 2);
            ovra_tensor* prod = ovra_mul_mat(a.ctx, w, x);
            const int col = k.apart == columns ? 1 : 0;
            ovra_tensor* pad = ovra_pad_ext(a.ctx, prod, col, 0, k.lead, k.trail, 0, 0, 0, 0);
            ovra_tensor* reader = ovra_scale(a.ctx, pad, 2.0f);
            if (k.apart == second_reader) reader = ovra_add(a.ctx, reader, ovra_sum(a.ctx, prod));
            ovra_cgraph* g = a.graph(reader);
            const std::string what = std::to_string(k.M) + "x" + std::to_string(k.T) + " case " +
                                     std::to_string((int)k.apart) + " on " + std::to_string(threads) + " threads";
            // The product alone, as the same kernels compute it, gives the padded rows.
            run_options opt;
            opt.n_threads = threads;
            ASSERT_EQ(run_graph(a.graph(prod), opt), OVRA_EXIT_SUCCESS) << what;
            std::vector<float> want((size_t)(pad->ne[0] * pad->ne[1]), 0.0f);
            for (int64_t t = 0; t < k.T; ++t) {
                for (int64_t i = 0; i < k.M; ++i) want[(size_t)((k.lead + t) * pad->ne[0] + col + i)] = get_f32(prod, i, t);
            }
            // As an allocator may place it once the product has read its input.
            if (k.apart == over_input) pad->data = x->data;
            fill_value(prod, 123.0f);
            // The added rows must be written again, as zeros.
            if (k.apart != over_input) fill_value(pad, 77.0f);
            ASSERT_EQ(run_graph(g, opt), OVRA_EXIT_SUCCESS) << what;
            std::vector<float> got(want.size());
            memcpy(got.data(), pad->data, got.size() * sizeof(float));
            EXPECT_EQ(memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << what;
            // Rows the tiled GEMM does not take split into chunks that run side by side with other
            // nodes; on several threads that product keeps apart from its PAD.
            const bool joined = k.apart == none && (threads == 1 || k.M % 4 == 0);
            EXPECT_EQ(get_f32(prod, 0, 0) == 123.0f, joined) << what;
        }
    }
}

// A product read by nothing but the one-source SwiGLU of its rows, as an MLP's
// joined gate and up product is, stores the unit straight from its tiles: the
// bytes of the separate nodes at every thread count, passes over k, several
// column blocks, float and block weights, the product's own result never
// written. A form the float GEMM does not take (BF16 weights) runs the two
// nodes in the same step, one after the other; products of eight columns or
// fewer (which the walk splits into chunks), rows not a multiple of 16, a
// second reader of the product or the swapped halves keep the nodes apart.
TEST_F(CpuGraph, ProductIntoSwigluMatchesSeparateNodesBitForBit) {
    ASSERT_FALSE(ovra_cpu_fusion_disabled) << "run without OVRA_CPU_DISABLE_FUSION";
    enum Form { fused, computed_apart, kept_apart };
    enum Apart { none, second_reader, swapped };
    struct Case {
        int64_t M, K, T;
        ovra_type w_type;
        Apart apart;
        Form form;
    };
    const Case cases[] = {
        {64, 96, 37, OVRA_TYPE_F16, none, fused},          {32, 600, 230, OVRA_TYPE_F16, none, fused},
        {48, 61, 20, OVRA_TYPE_F32, none, fused},          {32, 64, 9, OVRA_TYPE_Q8_0, none, fused},
        {96, 128, 13, OVRA_TYPE_Q4_0, none, fused},        {32, 64, 20, OVRA_TYPE_BF16, none, computed_apart},
        {32, 64, 8, OVRA_TYPE_F16, none, kept_apart},  {40, 64, 20, OVRA_TYPE_F32, none, kept_apart},
        {32, 64, 20, OVRA_TYPE_F32, second_reader, kept_apart}, {32, 64, 20, OVRA_TYPE_F32, swapped, kept_apart},
    };
    for (const Case& k : cases) {
        for (int threads : {1, 3, 7}) {
            arena a;
            std::mt19937 rng(29);
            ovra_tensor* w = random_weight(a, rng, k.w_type, k.K, k.M);
            ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {k.K, k.T});
            fill_uniform(x, rng, -2, 2);
            ovra_tensor* prod = ovra_mul_mat(a.ctx, w, x);
            ovra_tensor* unit = ovra_glu_impl(a.ctx, prod, nullptr, OVRA_GLU_OP_SWIGLU, k.apart == swapped);
            ovra_tensor* reader = ovra_scale(a.ctx, unit, 2.0f);
            if (k.apart == second_reader) reader = ovra_add(a.ctx, reader, ovra_sum(a.ctx, prod));
            ovra_cgraph* g = a.graph(reader);
            const std::string what = std::string(ovra_type_name(k.w_type)) + " " + std::to_string(k.M) + "x" +
                                     std::to_string(k.K) + "x" + std::to_string(k.T) + " case " +
                                     std::to_string((int)k.apart) + " on " + std::to_string(threads) + " threads";
            // The product alone, as the same kernels compute it, then the unit over a copy of it.
            run_options opt;
            opt.n_threads = threads;
            ASSERT_EQ(run_graph(a.graph(prod), opt), OVRA_EXIT_SUCCESS) << what;
            ovra_tensor* copy = a.tensor(OVRA_TYPE_F32, {k.M, k.T});
            memcpy(copy->data, prod->data, ovra_nbytes(prod));
            ovra_tensor* apart = ovra_glu_impl(a.ctx, copy, nullptr, OVRA_GLU_OP_SWIGLU, k.apart == swapped);
            ASSERT_EQ(run_graph(a.graph(apart), opt), OVRA_EXIT_SUCCESS) << what;
            fill_value(prod, 123.0f);
            fill_value(unit, NAN);
            ASSERT_EQ(run_graph(g, opt), OVRA_EXIT_SUCCESS) << what;
            EXPECT_EQ(bytes_of(unit), bytes_of(apart)) << what;
            EXPECT_EQ(get_f32(prod, 0, 0) == 123.0f, k.form == fused) << what;
            std::vector<std::vector<const ovra_tensor*>> groups;
            ovra_cpu_walk_groups(g, threads, groups);
            EXPECT_EQ(walk_group_of(groups, unit) >= 0, k.form == kept_apart) << what;
        }
    }
}

// A product read by nothing but a SiLU (through a reshape) that nothing but a
// MUL reads, as a delta-net layer gates its output, stores x * silu(product)
// from its tiles: the bytes of the separate nodes at every thread count, with
// the SiLU on either side of the MUL, the MUL in place over x, row groups of
// 16 and of 8 rows, the product and the SiLU never written. BF16 weights run
// the three nodes in one step; a second reader of the SiLU, rows of the SiLU
// not a multiple of 8, or a MUL that broadcasts x keep the nodes apart.
TEST_F(CpuGraph, ProductIntoSiluMulMatchesSeparateNodesBitForBit) {
    ASSERT_FALSE(ovra_cpu_fusion_disabled) << "run without OVRA_CPU_DISABLE_FUSION";
    enum Form { fused, computed_apart, kept_apart };
    enum Variant { plain, silu_first, in_place, second_reader, short_rows, broadcast };
    struct Case {
        int64_t M, K, T;
        ovra_type w_type;
        Variant variant;
        Form form;
    };
    const Case cases[] = {
        {64, 96, 37, OVRA_TYPE_F16, plain, fused},           {24, 600, 230, OVRA_TYPE_F16, silu_first, fused},
        {48, 61, 20, OVRA_TYPE_F32, in_place, fused},        {32, 64, 11, OVRA_TYPE_Q8_0, plain, fused},
        {32, 64, 20, OVRA_TYPE_BF16, plain, computed_apart}, {32, 64, 20, OVRA_TYPE_F32, second_reader, kept_apart},
        {48, 64, 20, OVRA_TYPE_F32, short_rows, kept_apart}, {32, 64, 20, OVRA_TYPE_F32, broadcast, kept_apart},
    };
    for (const Case& k : cases) {
        for (int threads : {1, 3, 7}) {
            arena a;
            std::mt19937 rng(31);
            ovra_tensor* w = random_weight(a, rng, k.w_type, k.K, k.M);
            ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {k.K, k.T});
            fill_uniform(x, rng, -2, 2);
            // Heads of 8 rows, or of 12 where the SiLU's rows must not fuse.
            const int64_t D = k.variant == short_rows ? 12 : 8;
            ovra_tensor* other = a.tensor(OVRA_TYPE_F32, {D, k.M / D, k.variant == broadcast ? 1 : k.T});
            fill_uniform(other, rng, -2, 2);
            const std::vector<uint8_t> other_bytes = bytes_of(other);
            ovra_tensor* prod = ovra_mul_mat(a.ctx, w, x);
            ovra_tensor* silu = ovra_silu(a.ctx, ovra_reshape_3d(a.ctx, prod, D, k.M / D, k.T));
            const bool silu_a = k.variant == silu_first || k.variant == broadcast;
            ovra_tensor* mul = silu_a ? ovra_mul(a.ctx, silu, other) : ovra_mul(a.ctx, other, silu);
            ovra_tensor* reader = ovra_scale(a.ctx, mul, 2.0f);
            if (k.variant == second_reader) reader = ovra_add(a.ctx, reader, ovra_sum(a.ctx, silu));
            ovra_cgraph* g = a.graph(reader);
            const std::string what = std::string(ovra_type_name(k.w_type)) + " " + std::to_string(k.M) + "x" +
                                     std::to_string(k.K) + "x" + std::to_string(k.T) + " case " +
                                     std::to_string((int)k.variant) + " on " + std::to_string(threads) + " threads";
            // The product alone, as the same kernels compute it, then the SiLU and the MUL over a copy of it.
            run_options opt;
            opt.n_threads = threads;
            ASSERT_EQ(run_graph(a.graph(prod), opt), OVRA_EXIT_SUCCESS) << what;
            ovra_tensor* copy = a.tensor(OVRA_TYPE_F32, {D, k.M / D, k.T});
            memcpy(copy->data, prod->data, ovra_nbytes(prod));
            ovra_tensor* s2 = ovra_silu(a.ctx, copy);
            ovra_tensor* apart = silu_a ? ovra_mul(a.ctx, s2, other) : ovra_mul(a.ctx, other, s2);
            ASSERT_EQ(run_graph(a.graph(apart), opt), OVRA_EXIT_SUCCESS) << what;
            // As an allocator may place it once its last reader has run.
            if (k.variant == in_place) mul->data = other->data;
            fill_value(prod, 123.0f);
            fill_value(silu, 123.0f);
            if (k.variant != in_place) fill_value(mul, NAN);
            ASSERT_EQ(run_graph(g, opt), OVRA_EXIT_SUCCESS) << what;
            EXPECT_EQ(bytes_of(mul), bytes_of(apart)) << what;
            EXPECT_EQ(get_f32(prod, 0, 0) == 123.0f && get_f32(silu, 0, 0, 0) == 123.0f, k.form == fused) << what;
            std::vector<std::vector<const ovra_tensor*>> groups;
            ovra_cpu_walk_groups(g, threads, groups);
            EXPECT_EQ(walk_group_of(groups, mul) >= 0, k.form == kept_apart) << what;
            if (k.variant == in_place) memcpy(other->data, other_bytes.data(), other_bytes.size());
        }
    }
}

// A row's L2 normalisation as a delta-net layer builds it (SQR, SUM_ROWS,
// SCALE with a bias, SQRT, DIV) runs as one pass: the bytes of the separate
// nodes at every thread count, in place too, the squares never written, and
// over the first heads of each token's wider row (the rest untouched); a sum
// read elsewhere keeps the nodes apart.
TEST_F(CpuGraph, RowL2NormFusedMatchesSeparateNodesBitForBit) {
    ASSERT_FALSE(ovra_cpu_fusion_disabled) << "run without OVRA_CPU_DISABLE_FUSION";
    struct Case {
        std::vector<int64_t> x;
        float s, b;
        bool in_place, sum_read;
        int64_t of_rows = 0;  // x is the first x[1] rows of each plane of this many, where set
    };
    const Case cases[] = {
        {{128, 18, 7}, 1.0f, 1e-6f, false, false}, {{67, 5}, 2.0f, 0.0f, false, false},
        {{40, 3, 2}, 1.0f, 1e-6f, true, false},     {{40, 9}, 1.0f, 1e-6f, false, true},
        {{128, 12, 7}, 1.0f, 1e-6f, false, false, 18},
    };
    for (const Case& k : cases) {
        for (int threads : {1, 3, 7}) {
            arena a;
            std::mt19937 rng(22);
            std::vector<int64_t> whole = k.x;
            if (k.of_rows > 0) whole[1] = k.of_rows;
            ovra_tensor* base = a.tensor(OVRA_TYPE_F32, whole);
            fill_uniform(base, rng, -3, 3);
            ovra_tensor* x = k.of_rows > 0 ? ovra_view_3d(a.ctx, base, k.x[0], k.x[1], k.x[2], base->nb[1],
                                                          base->nb[2], 0)
                                           : base;
            float* xv = static_cast<float*>(x->data);
            for (int64_t i = 0; i < k.x[0]; ++i) xv[i] = 0.0f;
            xv[k.x[0] + 1] = INFINITY;
            ovra_tensor* sq = ovra_sqr(a.ctx, x);
            ovra_tensor* sum = ovra_sum_rows(a.ctx, sq);
            if (k.sum_read) ovra_set_output(sum);
            ovra_tensor* root = ovra_sqrt(a.ctx, ovra_scale_bias(a.ctx, sum, k.s, k.b));
            ovra_tensor* out = ovra_div(a.ctx, x, root);
            ovra_tensor* reader = ovra_scale(a.ctx, out, 2.0f);
            ovra_cgraph* g = a.graph(reader);
            if (k.in_place) out->data = x->data;  // as an allocator may place it
            const std::string what = std::to_string(k.x[0]) + (k.in_place ? " in place" : "") +
                                     (k.of_rows > 0 ? " of wider rows" : "");
            EXPECT_EQ(fused_run_matches(g, threads, out, reader, base, sq, what), !k.sum_read) << what;
            EXPECT_EQ(std::isnan(get_f32(out, 0, 0, 0)), k.b == 0.0f) << "a zero row: 0 / 0 without the bias";
        }
    }
}

TEST_F(CpuGraph, CanFuseRules) {
    arena a;
    fusion_graph f = make_fusion_graph(a, OVRA_TYPE_F32, true, false);
    const ovra_op ops[2] = {OVRA_OP_RMS_NORM, OVRA_OP_MUL};
    const ovra_op wrong[2] = {OVRA_OP_RMS_NORM, OVRA_OP_ADD};
    EXPECT_TRUE(ovra_graph_can_fuse(f.g, 0, ops, 2));
    EXPECT_FALSE(ovra_graph_can_fuse(f.g, 0, wrong, 2));
    EXPECT_FALSE(ovra_graph_can_fuse(f.g, 1, ops, 2));  // runs past the last node
    f.mul->flags &= ~OVRA_TENSOR_FLAG_COMPUTE;
    EXPECT_FALSE(ovra_graph_can_fuse(f.g, 0, ops, 2));
}

// Element-wise nodes that touch disjoint memory run without a barrier between
// them; a node that reads what the one before wrote, or overwrites what it
// read, or follows a matrix product, still waits. Transposed reads give reader
// and writer different splits between threads, and repetition lets a missing
// barrier show as a stale or early read.
TEST_F(CpuGraph, BarriersSkippedOnlyBetweenIndependentNodes) {
    const int64_t n = 512;
    arena a(128u << 20);
    std::mt19937 rng(3);
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {n, n});
    ovra_tensor* p = a.tensor(OVRA_TYPE_F32, {n, n});
    ovra_tensor* q = a.tensor(OVRA_TYPE_F32, {n, n});
    ovra_tensor* w = a.tensor(OVRA_TYPE_F16, {256, 64});
    ovra_tensor* v = a.tensor(OVRA_TYPE_F32, {256, 4});
    for (ovra_tensor* t : {x, p, q, w, v}) fill_uniform(t, rng);
    const std::vector<uint8_t> x0 = bytes_of(x);
    auto x0_at = [&](int64_t i0, int64_t i1) {
        float e;
        memcpy(&e, x0.data() + (size_t)(i1 * n + i0) * sizeof(float), sizeof(float));
        return e;
    };

    ovra_tensor* sum = ovra_add(a.ctx, p, ovra_transpose(a.ctx, x));
    ovra_tensor* reads_sum = ovra_add(a.ctx, q, ovra_transpose(a.ctx, sum));
    ovra_tensor* prod = ovra_mul(a.ctx, q, ovra_transpose(a.ctx, x));
    ovra_tensor* overwrite = ovra_cpy(a.ctx, p, x);  // x was just read by prod
    ovra_tensor* scaled = ovra_scale(a.ctx, q, 2.0f);
    ovra_tensor* mm = ovra_mul_mat(a.ctx, w, v);
    ovra_tensor* twice = ovra_add(a.ctx, mm, mm);
    ovra_cgraph* g = ovra_new_graph_custom(a.ctx, 64, false);
    for (ovra_tensor* t : {sum, reads_sum, prod, overwrite, scaled, mm, twice}) ovra_build_forward_expand(g, t);

    for (int rep = 0; rep < 20; ++rep) {
        memcpy(x->data, x0.data(), x0.size());
        for (ovra_tensor* t : {sum, reads_sum, prod, scaled, mm, twice}) fill_value(t, NAN);
        ASSERT_EQ(run_graph_threads(g, 4), OVRA_EXIT_SUCCESS);
        for (int64_t i1 = 0; i1 < n; ++i1) {
            for (int64_t i0 = 0; i0 < n; ++i0) {
                const float pi = get_f32(p, i0, i1), qi = get_f32(q, i0, i1);
                ASSERT_EQ(get_f32(sum, i0, i1), pi + x0_at(i1, i0)) << rep << " " << i0 << " " << i1;
                ASSERT_EQ(get_f32(reads_sum, i0, i1), qi + get_f32(sum, i1, i0)) << rep << " " << i0 << " " << i1;
                ASSERT_EQ(get_f32(prod, i0, i1), qi * x0_at(i1, i0)) << rep << " " << i0 << " " << i1;
                ASSERT_EQ(get_f32(x, i0, i1), pi) << rep;
                ASSERT_EQ(get_f32(scaled, i0, i1), qi * 2.0f) << rep;
            }
        }
        for (int64_t c = 0; c < 4; ++c) {
            for (int64_t r = 0; r < 64; ++r) {
                double ref = 0;
                for (int64_t k = 0; k < 256; ++k) ref += (double)get_f32(w, k, r) * get_f32(v, k, c);
                ASSERT_NEAR(get_f32(mm, r, c), ref, 1e-2 + 1e-3 * std::fabs(ref)) << rep;
                ASSERT_EQ(get_f32(twice, r, c), get_f32(mm, r, c) * 2.0f) << rep;
            }
        }
    }
}

TEST_F(CpuGraph, PoolReusedAcrossRunsAndSharedByPlans) {
    ovra_threadpool_params tpp = ovra_threadpool_params_default(5);
    ovra_threadpool* pool = ovra_threadpool_new(&tpp);
    arena a;
    std::mt19937 rng(2);
    ovra_tensor* w = a.tensor(OVRA_TYPE_F32, {40, 33});
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {40, 7});
    fill_uniform(w, rng);
    fill_uniform(x, rng);
    ovra_tensor* mm = mul_mat(a, w, x);
    ovra_cgraph* g = a.graph(mm);
    run_options one;
    one.n_threads = 1;
    ASSERT_EQ(run_graph(g, one), OVRA_EXIT_SUCCESS);
    const std::vector<uint8_t> expect = bytes_of(mm);
    for (int round = 0; round < 20; ++round) {
        run_options opt;
        opt.pool = pool;
        opt.n_threads = 1 + round % 5;
        fill_value(mm, 0.0f);
        ASSERT_EQ(run_graph(g, opt), OVRA_EXIT_SUCCESS);
        ASSERT_EQ(bytes_of(mm), expect) << "round " << round;
        if (round % 4 == 3) ovra_threadpool_pause(pool);
    }
    ovra_threadpool_free(pool);
}

// Decode-shaped chains (one-row element-wise nodes between one-column
// products with F16 and Q8_0 weights, some of one input) on a shared pool whose workers sleep
// between runs, so that they often come after a run has ended: two graphs run
// by turns give the one-thread bytes at every thread count.
TEST_F(CpuGraph, RunsWithLateWorkersMatchOneThread) {
    arena a;
    std::mt19937 rng(7);
    const int64_t n = 256, m = 512;
    auto weight = [&](ovra_type type, int64_t cols, int64_t rows) { return random_weight(a, rng, type, cols, rows); };
    // Three products of one input: two of `type` (which may share its
    // conversion) and one whose weights take it converted another way.
    auto chain = [&](ovra_type type, ovra_type other) {
        ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {n, 1});
        ovra_tensor* gain = a.tensor(OVRA_TYPE_F32, {n, 1});
        fill_uniform(x, rng);
        fill_uniform(gain, rng);
        ovra_tensor* normed = ovra_mul(a.ctx, ovra_rms_norm(a.ctx, x, 1e-5f), gain);
        ovra_tensor* up = ovra_mul_mat(a.ctx, weight(type, n, m), normed);
        ovra_tensor* up2 = ovra_mul_mat(a.ctx, weight(type, n, m), normed);
        ovra_tensor* gate = ovra_mul_mat(a.ctx, weight(other, n, m), normed);
        ovra_tensor* cur = ovra_mul(a.ctx, ovra_silu(a.ctx, ovra_add(a.ctx, up, up2)), gate);
        cur = ovra_add(a.ctx, ovra_mul_mat(a.ctx, weight(type, m, n), cur), x);
        return std::make_pair(a.graph(ovra_scale(a.ctx, cur, 0.5f)), cur);
    };
    const auto graphs = {chain(OVRA_TYPE_F16, OVRA_TYPE_Q8_0), chain(OVRA_TYPE_Q8_0, OVRA_TYPE_Q4_K)};
    std::vector<std::vector<uint8_t>> expect;
    for (const auto& gc : graphs) {
        ASSERT_EQ(run_graph_threads(gc.first, 1), OVRA_EXIT_SUCCESS);
        expect.push_back(bytes_of(ovra_graph_node(gc.first, -1)));
    }
    ovra_threadpool_params tpp = ovra_threadpool_params_default(8);
    tpp.poll = 0;
    ovra_threadpool* pool = ovra_threadpool_new(&tpp);
    for (int round = 0; round < 200; ++round) {
        size_t k = 0;
        for (const auto& gc : graphs) {
            ovra_tensor* out = ovra_graph_node(gc.first, -1);
            fill_value(out, NAN);
            run_options opt;
            opt.pool = pool;
            opt.n_threads = 2 + round % 7;
            ASSERT_EQ(run_graph(gc.first, opt), OVRA_EXIT_SUCCESS);
            ASSERT_EQ(bytes_of(out), expect[k]) << "graph " << k << " round " << round;
            ++k;
        }
    }
    ovra_threadpool_free(pool);
}

// A graph run again on a pool keeps the steps built for it while it stays the
// same, and gets new ones when a node changes in place (here a product's
// weights and height, which its chunk count follows): every run gives the
// one-thread bytes.
TEST_F(CpuGraph, RunsAgainFollowChangesOfTheGraph) {
    arena a;
    std::mt19937 rng(9);
    const int64_t n = 96, rows[2] = {200, 2000};
    ovra_tensor* w[2];
    for (int k = 0; k < 2; ++k) {
        w[k] = a.tensor(OVRA_TYPE_F16, {n, rows[k]});
        std::vector<float> values((size_t)(n * rows[k]));
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        for (float& v : values) v = dist(rng);
        ovra_quantize_chunk(OVRA_TYPE_F16, values.data(), w[k]->data, 0, rows[k], n, nullptr);
    }
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {n, 1});
    fill_uniform(x, rng);
    ovra_tensor* mm = mul_mat(a, w[1], x);
    ovra_tensor* out = ovra_scale(a.ctx, mm, 0.5f);
    ovra_cgraph* g = a.graph(out);
    // the product and its scaling over the first 200 or all 2000 rows of the same memory
    auto height = [&](int k) {
        mm->src[0] = w[k];
        for (ovra_tensor* t : {mm, out}) {
            t->ne[0] = rows[k];
            t->nb[1] = t->nb[2] = t->nb[3] = sizeof(float) * (size_t)rows[k];
        }
    };
    std::vector<uint8_t> expect[2];
    for (int k = 0; k < 2; ++k) {
        height(k);
        ASSERT_EQ(run_graph_threads(g, 1), OVRA_EXIT_SUCCESS);
        expect[k] = bytes_of(out);
    }
    ovra_threadpool_params tpp = ovra_threadpool_params_default(6);
    ovra_threadpool* pool = ovra_threadpool_new(&tpp);
    const int order[] = {0, 0, 0, 1, 1, 1, 0, 1, 0, 0, 1, 1};
    for (int round = 0; round < (int)(sizeof(order) / sizeof(order[0])); ++round) {
        const int k = order[round];
        height(1);
        fill_value(mm, NAN);
        fill_value(out, NAN);
        height(k);
        run_options opt;
        opt.pool = pool;
        opt.n_threads = 6;
        ASSERT_EQ(run_graph(g, opt), OVRA_EXIT_SUCCESS);
        ASSERT_EQ(bytes_of(out), expect[k]) << "round " << round << ", " << rows[k] << " rows";
    }
    ovra_threadpool_free(pool);
}

// A graph of many nodes, checked and reset in several pieces by the run's
// threads before each run again, kept as it is or changed in place (a node in
// the middle reading another input): every run gives the one-thread bytes.
TEST_F(CpuGraph, LongGraphRunAgainUnchangedOrChangedGivesOneThreadBytes) {
    arena a;
    std::mt19937 rng(21);
    ovra_tensor* x[2] = {a.tensor(OVRA_TYPE_F32, {64, 24}), a.tensor(OVRA_TYPE_F32, {64, 24})};
    for (ovra_tensor* t : x) fill_uniform(t, rng);
    ovra_tensor* y = x[0];
    ovra_tensor* middle = nullptr;
    // Additions in place among them: a chunk computed twice would add twice.
    for (int i = 0; i < 200; ++i) {
        if (i % 2 == 0) {
            y = ovra_scale(a.ctx, y, 0.75f);
        } else {
            y = i % 10 == 1 ? ovra_add_inplace(a.ctx, y, x[0]) : ovra_add(a.ctx, y, x[0]);
        }
        if (i == 101) middle = y;
    }
    ovra_cgraph* g = a.graph(y);
    ASSERT_GT(ovra_graph_n_nodes(g), 150);
    std::vector<uint8_t> expect[2];
    for (int k = 0; k < 2; ++k) {
        middle->src[1] = x[k];
        ASSERT_EQ(run_graph_threads(g, 1), OVRA_EXIT_SUCCESS);
        expect[k] = bytes_of(y);
    }
    ASSERT_NE(expect[0], expect[1]);
    ovra_threadpool_params tpp = ovra_threadpool_params_default(6);
    ovra_threadpool* pool = ovra_threadpool_new(&tpp);
    // Runs of each form and changes between them, several times over.
    const int order[] = {0, 0, 0, 0, 1, 1, 1, 0, 1, 0, 0, 0, 1, 1, 1, 1};
    const int n_order = (int)(sizeof(order) / sizeof(order[0]));
    for (int round = 0; round < 8 * n_order; ++round) {
        const int k = order[round % n_order];
        middle->src[1] = x[k];
        fill_value(y, NAN);
        run_options opt;
        opt.pool = pool;
        opt.n_threads = 6;
        ASSERT_EQ(run_graph(g, opt), OVRA_EXIT_SUCCESS);
        ASSERT_EQ(bytes_of(y), expect[k]) << "round " << round;
    }
    ovra_threadpool_free(pool);
}

// Graphs of one-column products of one input with element-wise nodes between
// them, as a decoder layer builds q, k and v: which products a claimed run
// moves next to each other, and that every run gives the bytes of the graph
// walked in its own order on one thread.
struct product_graphs {
    static const int64_t n = 256, m = 512;
    arena a{128u << 20};
    std::mt19937 rng{11};

    ovra_tensor* weight(ovra_type type, int64_t rows = m) { return random_weight(a, rng, type, n, rows); }
    ovra_tensor* input() {
        ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {n, 1});
        fill_uniform(x, rng);
        return x;
    }
    ovra_tensor* silu(ovra_tensor* t) { return ovra_silu(a.ctx, t); }

    struct graph_case {
        const char* name;
        ovra_cgraph* g;
        std::vector<ovra_tensor*> expect_order;  // the computed nodes in the order of the steps
        std::vector<ovra_tensor*> inputs;        // restored before each run (some are written in place)
    };
    std::vector<graph_case> cases;

    ovra_cgraph* graph_of(std::initializer_list<ovra_tensor*> outs) {
        ovra_cgraph* g = ovra_new_graph_custom(a.ctx, 64, false);
        for (ovra_tensor* t : outs) ovra_build_forward_expand(g, t);
        return g;
    }

    product_graphs() {
        {
            // Products of one kind move up to the first; another kind of
            // conversion stays apart; a product that converts nothing joins
            // the nearest product of its input.
            ovra_tensor* x = input();
            ovra_tensor* p1 = ovra_mul_mat(a.ctx, weight(OVRA_TYPE_F16), x);
            ovra_tensor* e1 = silu(p1);
            ovra_tensor* p2 = ovra_mul_mat(a.ctx, weight(OVRA_TYPE_F16), x);
            ovra_tensor* e2 = silu(p2);
            ovra_tensor* p3 = ovra_mul_mat(a.ctx, weight(OVRA_TYPE_Q8_0), x);
            ovra_tensor* e3 = silu(p3);
            ovra_tensor* pf = ovra_mul_mat(a.ctx, weight(OVRA_TYPE_F32, 64), x);
            ovra_tensor* sf = ovra_scale(a.ctx, pf, 0.5f);
            ovra_tensor* e12 = ovra_add(a.ctx, e1, e2);
            ovra_tensor* out = ovra_add(a.ctx, e12, e3);
            cases.push_back({"independent", graph_of({out, sf}), {p1, p2, e1, e2, e12, p3, pf, e3, out, sf}, {x}});
        }
        {
            // The input updated in place between the products.
            ovra_tensor* x = input();
            ovra_tensor* bias = input();
            ovra_tensor* p1 = ovra_mul_mat(a.ctx, weight(OVRA_TYPE_Q8_0), x);
            ovra_tensor* u = ovra_add_inplace(a.ctx, x, bias);
            ovra_tensor* p2 = ovra_mul_mat(a.ctx, weight(OVRA_TYPE_Q8_0), x);
            cases.push_back({"input written in place", graph_of({p1, u, p2}), {p1, u, p2}, {x}});
        }
        {
            // A copy into a view of the input's first half between them.
            ovra_tensor* x = input();
            ovra_tensor* p1 = ovra_mul_mat(a.ctx, weight(OVRA_TYPE_F16), x);
            ovra_tensor* part = ovra_view_1d(a.ctx, p1, n / 2, 0);
            ovra_tensor* c = ovra_cpy(a.ctx, part, ovra_view_1d(a.ctx, x, n / 2, 0));
            ovra_tensor* p2 = ovra_mul_mat(a.ctx, weight(OVRA_TYPE_F16), x);
            cases.push_back({"view of the input written", graph_of({p1, c, p2}), {p1, c, p2}, {x}});
        }
        {
            // The second product's result in memory the node between reads
            // (an allocator reusing the first product's rows after its last use).
            ovra_tensor* x = input();
            ovra_tensor* p1 = ovra_mul_mat(a.ctx, weight(OVRA_TYPE_F16), x);
            ovra_tensor* e1 = silu(p1);
            ovra_tensor* p2 = ovra_mul_mat(a.ctx, weight(OVRA_TYPE_F16), x);
            p2->data = p1->data;
            cases.push_back({"result over a read", graph_of({e1, p2}), {p1, e1, p2}, {x}});
        }
        {
            // A product of what the node between computes, and one whose
            // result that node's in-place update overwrites.
            ovra_tensor* x = input();
            ovra_tensor* p1 = ovra_mul_mat(a.ctx, weight(OVRA_TYPE_Q8_0), x);
            ovra_tensor* e1 = silu(p1);
            ovra_tensor* p2 = ovra_mul_mat(a.ctx, weight(OVRA_TYPE_Q8_0), x);
            ovra_tensor* chained = ovra_mul_mat(a.ctx, weight(OVRA_TYPE_Q8_0, n), ovra_view_1d(a.ctx, e1, n, 0));
            ovra_tensor* p3 = ovra_mul_mat(a.ctx, weight(OVRA_TYPE_Q8_0), x);
            ovra_tensor* u = ovra_add_inplace(a.ctx, p3, e1);
            ovra_tensor* p4 = ovra_mul_mat(a.ctx, weight(OVRA_TYPE_Q8_0), x);
            ovra_tensor* p5 = ovra_mul_mat(a.ctx, weight(OVRA_TYPE_Q8_0), x);
            p5->data = p3->data;  // over the updated rows
            cases.push_back({"dependent chains", graph_of({e1, p2, chained, u, p4, p5}),
                             {p1, p2, p3, p4, e1, chained, u, p5}, {x}});
        }
    }
};

TEST_F(CpuGraph, ProductsOfOneInputMoveTogetherWhenIndependent) {
    product_graphs pg;
    for (const auto& c : pg.cases) {
        SCOPED_TRACE(c.name);
        std::vector<int32_t> order;
        ovra_cpu_walk_order(c.g, 4, order);
        ASSERT_EQ(order.size(), (size_t)ovra_graph_n_nodes(c.g));
        std::vector<ovra_tensor*> computed;
        for (int32_t i : order) {
            ovra_tensor* t = ovra_graph_node(c.g, i);
            if (t->op != OVRA_OP_VIEW && t->op != OVRA_OP_RESHAPE) computed.push_back(t);
        }
        std::vector<std::string> got, want;
        for (ovra_tensor* t : computed) got.push_back(ovra_op_name(t->op) + std::string("@") + std::to_string((uintptr_t)t));
        for (ovra_tensor* t : c.expect_order) want.push_back(ovra_op_name(t->op) + std::string("@") + std::to_string((uintptr_t)t));
        EXPECT_EQ(got, want);
        // One thread keeps the graph's order.
        ovra_cpu_walk_order(c.g, 1, order);
        for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], (int32_t)i);
    }
}

TEST_F(CpuGraph, ProductsSideBySideMatchOneThreadBitForBit) {
    product_graphs pg;
    ovra_threadpool_params tpp = ovra_threadpool_params_default(15);
    ovra_threadpool* pool = ovra_threadpool_new(&tpp);
    for (const auto& c : pg.cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<uint8_t>> start;
        for (ovra_tensor* t : c.inputs) start.push_back(bytes_of(t));
        auto run_at = [&](int n_threads) {
            for (size_t k = 0; k < c.inputs.size(); ++k) memcpy(c.inputs[k]->data, start[k].data(), start[k].size());
            for (int i = 0; i < ovra_graph_n_nodes(c.g); ++i) {
                ovra_tensor* t = ovra_graph_node(c.g, i);
                if (t->view_src == nullptr) fill_value(t, NAN);
            }
            run_options opt;
            opt.pool = n_threads > 1 ? pool : nullptr;
            opt.n_threads = n_threads;
            EXPECT_EQ(run_graph(c.g, opt), OVRA_EXIT_SUCCESS);
            std::vector<std::vector<uint8_t>> out;
            for (int i = 0; i < ovra_graph_n_nodes(c.g); ++i) out.push_back(bytes_of(ovra_graph_node(c.g, i)));
            for (ovra_tensor* t : c.inputs) out.push_back(bytes_of(t));
            return out;
        };
        const auto expect = run_at(1);
        for (int n_threads : {3, 8, 15}) {
            for (int rep = 0; rep < 4; ++rep) {
                const auto got = run_at(n_threads);
                ASSERT_EQ(got.size(), expect.size());
                for (size_t k = 0; k < got.size(); ++k) {
                    ASSERT_EQ(got[k], expect[k]) << n_threads << " threads, tensor " << k;
                }
            }
        }
    }
    ovra_threadpool_free(pool);
}

// A decode step's short convolution (one column of thousands of channels)
// is shared by the run's threads, while a small one stays in one piece; the
// outputs and the rewritten stored columns match one thread bit for bit.
TEST_F(CpuGraph, DecodeConvolutionSplitsAcrossThreads) {
    arena a;
    std::mt19937 rng(11);
    auto conv = [&](int64_t channels) {
        ovra_tensor* state = a.tensor(OVRA_TYPE_F32, {3, channels, 1});
        ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {channels, 1, 1});
        ovra_tensor* c = a.tensor(OVRA_TYPE_F32, {4, channels});
        for (ovra_tensor* t : {state, x, c}) fill_uniform(t, rng);
        return ovra_ssm_conv_to_state(a.ctx, state, x, c);
    };
    ovra_tensor* big = conv(6144);
    EXPECT_EQ(ovra_cpu_claim_chunks(big, 8), 8);
    EXPECT_EQ(ovra_cpu_claim_chunks(conv(64), 8), 1);

    ovra_cgraph* g = a.graph(big);
    ovra_tensor* state = big->src[0];
    const std::vector<uint8_t> start = bytes_of(state);
    ovra_threadpool_params tpp = ovra_threadpool_params_default(8);
    ovra_threadpool* pool = ovra_threadpool_new(&tpp);
    auto run_at = [&](int n_threads) {
        memcpy(state->data, start.data(), start.size());
        fill_value(big, NAN);
        run_options opt;
        opt.pool = n_threads > 1 ? pool : nullptr;
        opt.n_threads = n_threads;
        EXPECT_EQ(run_graph(g, opt), OVRA_EXIT_SUCCESS);
        return std::make_pair(bytes_of(big), bytes_of(state));
    };
    const auto expect = run_at(1);
    EXPECT_NE(bytes_of(state), start);
    for (int n_threads : {3, 8}) EXPECT_EQ(run_at(n_threads), expect) << n_threads << " threads";
    ovra_threadpool_free(pool);
}

// A verifying batch's few rows go to several threads: a row each for the
// kernels that split by rows (never more chunks than rows), an addition's
// as well as a row normalisation's; the activations of libm cost and the
// gated units cut fewer rows than chunks into pieces, one row of a decode
// step (an odd length, so a piece ends in the vector kernels' tail) or three.
// One short row of a cheap kernel stays one chunk, and the chains match one
// thread bit for bit.
TEST_F(CpuGraph, FewCostlyRowsSplitByTheirCost) {
    arena a;
    std::mt19937 rng(5);
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {1024, 5});
    fill_uniform(x, rng);
    ovra_tensor* norm = ovra_rms_norm(a.ctx, x, 1e-6f);
    ovra_tensor* act = ovra_silu(a.ctx, norm);
    ovra_tensor* sum = ovra_add(a.ctx, act, x);
    ovra_tensor* one = a.tensor(OVRA_TYPE_F32, {1021, 1});
    ovra_tensor* three = a.tensor(OVRA_TYPE_F32, {1021, 3});
    fill_uniform(one, rng);
    fill_uniform(three, rng);
    ovra_tensor* one_act = ovra_silu(a.ctx, one);
    ovra_tensor* one_gated = ovra_swiglu_split(a.ctx, ovra_gelu(a.ctx, one_act), one);
    ovra_tensor* three_gated = ovra_swiglu_split(a.ctx, ovra_silu(a.ctx, three), three);
    const struct {
        ovra_tensor* node;
        int32_t chunks;
    } cases[] = {{norm, 5},
                 {act, 8},
                 {sum, 5},
                 {one_act, 8},
                 {one_gated, 8},
                 {three_gated, 8},
                 {ovra_rms_norm(a.ctx, a.tensor(OVRA_TYPE_F32, {1024, 1}), 1e-6f), 1},
                 {ovra_sigmoid(a.ctx, a.tensor(OVRA_TYPE_F32, {128, 1})), 1},
                 {ovra_abs(a.ctx, a.tensor(OVRA_TYPE_F32, {256, 3})), 1},
                 {ovra_abs(a.ctx, x), 5}};
    for (const auto& c : cases) {
        EXPECT_EQ(ovra_cpu_claim_chunks(c.node, 8), c.chunks) << ovra_op_desc(c.node);
    }

    ovra_cgraph* graphs[] = {a.graph(sum), a.graph(one_gated), a.graph(three_gated)};
    ovra_threadpool_params tpp = ovra_threadpool_params_default(8);
    ovra_threadpool* pool = ovra_threadpool_new(&tpp);
    auto run_at = [&](int n_threads) {
        std::vector<std::vector<uint8_t>> out;
        for (ovra_cgraph* g : graphs) {
            for (int i = 0; i < g->n_nodes; ++i) fill_value(g->nodes[i], NAN);
            run_options opt;
            opt.pool = n_threads > 1 ? pool : nullptr;
            opt.n_threads = n_threads;
            EXPECT_EQ(run_graph(g, opt), OVRA_EXIT_SUCCESS);
            for (int i = 0; i < g->n_nodes; ++i) out.push_back(bytes_of(g->nodes[i]));
        }
        return out;
    };
    const auto expect = run_at(1);
    for (int n_threads : {3, 8}) EXPECT_EQ(run_at(n_threads), expect) << n_threads << " threads";
    ovra_threadpool_free(pool);
}

using CpuGraphDeath = CpuGraph;

// Chains of small element-wise nodes built one after the other share their
// waits: a node further on moves up into the open group when it reads nothing
// the nodes it passes write and writes nothing they touch. A copy over an
// input an earlier node reads stays behind that node, a fused pair stays
// whole, a row sum (split by thread index, no scratch, its sources counted as
// written) shares the first group, and the results match one thread's bit
// for bit. The nodes are too large for one thread to run them in one step.
TEST_F(CpuGraph, IndependentChainsShareGroups) {
    arena a(16u << 20);
    std::mt19937 rng(11);
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {4096, 16});
    ovra_tensor* y = a.tensor(OVRA_TYPE_F32, {4096, 16});
    ovra_tensor* p = a.tensor(OVRA_TYPE_F32, {4096, 16});
    ovra_tensor* q = a.tensor(OVRA_TYPE_F32, {4096, 16});
    ovra_tensor* r = a.tensor(OVRA_TYPE_F32, {4096, 16});
    for (ovra_tensor* t : {x, y, p, q, r}) fill_uniform(t, rng);
    const std::vector<uint8_t> q0 = bytes_of(q);

    ovra_tensor* a1 = ovra_add(a.ctx, x, y);
    ovra_tensor* a2 = ovra_mul(a.ctx, a1, q);
    ovra_tensor* a3 = ovra_scale(a.ctx, a2, 0.5f);
    ovra_tensor* b1 = ovra_sqr(a.ctx, p);
    ovra_tensor* b2 = ovra_add(a.ctx, b1, y);
    ovra_tensor* b3 = ovra_scale(a.ctx, b2, 3.0f);
    ovra_tensor* over = ovra_cpy(a.ctx, r, q);  // a2 reads q before this
    ovra_tensor* rn = ovra_rms_norm(a.ctx, p, 1e-6f);
    ovra_tensor* rm = ovra_mul(a.ctx, rn, y);
    ovra_tensor* w = a.tensor(OVRA_TYPE_F32, {4096, 16});
    fill_uniform(w, rng);
    ovra_tensor* sums = ovra_sum_rows(a.ctx, w);
    ovra_cgraph* g = ovra_new_graph_custom(a.ctx, 64, false);
    for (ovra_tensor* t : {sums, a3, b3, over, rm}) ovra_build_forward_expand(g, t);

    std::vector<std::vector<const ovra_tensor*>> groups;
    ovra_cpu_walk_groups(g, 4, groups);
    auto group_of = [&](const ovra_tensor* t) { return walk_group_of(groups, t); };
    EXPECT_EQ(group_of(a1), 0);
    EXPECT_EQ(group_of(b1), 0);
    EXPECT_EQ(group_of(a2), 1);
    EXPECT_EQ(group_of(b2), 1);
    EXPECT_EQ(group_of(a3), 2);
    EXPECT_EQ(group_of(b3), 2);
    EXPECT_GT(group_of(over), group_of(a2));
    EXPECT_GE(group_of(rn), 0);
    EXPECT_EQ(group_of(rm), -1) << "the MUL runs fused with its norm";
    EXPECT_EQ(group_of(sums), 0) << "the row sum runs beside the chains' first nodes";

    auto run_at = [&](int n_threads) {
        memcpy(q->data, q0.data(), q0.size());
        for (ovra_tensor* t : {a1, a2, a3, b1, b2, b3, rm, sums}) fill_value(t, NAN);
        EXPECT_EQ(run_graph_threads(g, n_threads), OVRA_EXIT_SUCCESS);
        std::vector<std::vector<uint8_t>> out;
        for (ovra_tensor* t : {a1, a2, a3, b1, b2, b3, q, rm, sums}) out.push_back(bytes_of(t));
        return out;
    };
    const auto one = run_at(1);
    for (int64_t i = 0; i < ovra_nelements(a2); ++i) {
        float q_i;
        memcpy(&q_i, q0.data() + i * sizeof(float), sizeof(float));
        ASSERT_EQ(((float*)a2->data)[i], ((float*)a1->data)[i] * q_i) << i;
    }
    for (int n_threads : {2, 4, 8}) {
        for (int rep = 0; rep < 5; ++rep) EXPECT_TRUE(run_at(n_threads) == one) << n_threads << " threads";
    }
}

// An RMS_NORM + MUL pair, or an element-wise node (a gated unit, a gate's
// product), that only products read takes no step of its own on two threads
// or more: each thread of each product computes the rows it reads, by the
// maker's kernel, ahead of converting them. Plain and repacked weights, of
// one column and of five, give the bytes of the maker run on its own (one
// thread, and the node-by-node path), and the maker's result is never
// written. A maker with another reader, or whose sources a node before the
// last product overwrites, keeps its step.
TEST_F(CpuGraph, InputsFoldIntoTheProductsThatReadThem) {
    const int64_t n = 256;
    std::vector<std::unique_ptr<ovra_context, decltype(&ovra_free)>> repacked_ctx;
    std::vector<std::unique_ptr<ovra_backend_buffer, decltype(&ovra_backend_buffer_free)>> repacked_buf;
    for (int64_t cols : {1, 5}) {
        arena a(64u << 20);
        std::mt19937 rng(23 + (unsigned)cols);
        auto weight = [&](ovra_type type, int64_t rows, bool repack) {
            std::vector<float> values((size_t)(n * rows));
            std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
            for (float& v : values) v = dist(rng);
            std::vector<uint8_t> q(ovra_row_size(type, n) * (size_t)rows);
            ovra_quantize_chunk(type, values.data(), q.data(), 0, rows, n, nullptr);
            if (!repack) {
                ovra_tensor* w = a.tensor(type, {n, rows});
                memcpy(w->data, q.data(), q.size());
                return w;
            }
            ovra_init_params p = {ovra_tensor_overhead() * 2, nullptr, true};
            repacked_ctx.emplace_back(ovra_init(p), &ovra_free);
            ovra_tensor* w = ovra_new_tensor_2d(repacked_ctx.back().get(), type, n, rows);
            repacked_buf.emplace_back(
                ovra_backend_alloc_ctx_tensors_from_buft(repacked_ctx.back().get(), ovra_backend_cpu_repack_buffer_type()),
                &ovra_backend_buffer_free);
            ovra_backend_tensor_set(w, q.data(), 0, q.size());
            EXPECT_NE(ovra_cpu_extra_traits(ovra_mul_mat(a.ctx, w, a.tensor(OVRA_TYPE_F32, {n, cols}))), nullptr);
            return w;
        };
        ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {n, cols});
        ovra_tensor* scale = a.tensor(OVRA_TYPE_F32, {n});
        ovra_tensor* other = a.tensor(OVRA_TYPE_F32, {n, cols});
        for (ovra_tensor* t : {x, scale, other}) fill_uniform(t, rng);
        const std::vector<uint8_t> x0 = bytes_of(x);
        auto normed = [&] { return ovra_mul(a.ctx, ovra_rms_norm(a.ctx, x, 1e-6f), scale); };

        struct fold_case {
            const char* name;
            ovra_cgraph* g;
            ovra_tensor* mul;  // the input the products read; its maker is mul itself or, for a norm, its source
            std::vector<ovra_tensor*> outs;
            bool folds;
            // other nodes that take no step: those making the input's sources (never written) and
            // additions in the epilogue of the product before them (written by it, among outs)
            std::vector<ovra_tensor*> folded_too;
            std::vector<ovra_tensor*> kept;  // nodes near them that keep their steps
        };
        std::vector<fold_case> cases;
        {
            ovra_tensor* gate = ovra_mul_mat(a.ctx, weight(OVRA_TYPE_Q8_0, n, false), x);
            ovra_tensor* up = ovra_mul_mat(a.ctx, weight(OVRA_TYPE_Q8_0, n, false), x);
            ovra_tensor* h = ovra_swiglu_split(a.ctx, gate, up);
            ovra_tensor* down = ovra_mul_mat(a.ctx, weight(OVRA_TYPE_Q4_0, 64, true), h);
            cases.push_back({"gated unit", nullptr, h, {down, ovra_mul_mat(a.ctx, weight(OVRA_TYPE_F16, 32, false), h)},
                             true, {}, {}});
        }
        {
            // read reshaped, as heads joined into one row
            ovra_tensor* m = ovra_mul(a.ctx, other, ovra_silu(a.ctx, x));
            ovra_tensor* joined = ovra_reshape_2d(a.ctx, m, n * cols, 1);
            cases.push_back({"gate's product", nullptr, m,
                             {ovra_mul_mat(a.ctx, weight(OVRA_TYPE_F32, 32, false), m),
                              ovra_mul_mat(a.ctx, ovra_reshape_2d(a.ctx, weight(OVRA_TYPE_Q8_0, 32 * cols, false),
                                                                  n * cols, 32),
                                           joined)},
                             true, {}, {}});
        }
        {
            // a gated norm: the norm pair times the SiLU of a copied view, the chain folded whole
            ovra_tensor* z = ovra_cont(a.ctx, ovra_view_2d(a.ctx, other, n, cols, other->nb[1], 0));
            ovra_tensor* g = ovra_mul(a.ctx, normed(), ovra_silu(a.ctx, z));
            cases.push_back({"gated norm chain", nullptr, g,
                             {ovra_mul_mat(a.ctx, weight(OVRA_TYPE_Q4_0, 64, true), g),
                              ovra_mul_mat(a.ctx, weight(OVRA_TYPE_F16, 32, false), g)},
                             true, {z}, {}});
        }
        {
            // the chain over rows of 1024: at five columns its nodes take 80 KB, past the 64 KB a fold had
            const int64_t wide = 1024;
            ovra_tensor* wx = a.tensor(OVRA_TYPE_F32, {wide, cols});
            ovra_tensor* wo = a.tensor(OVRA_TYPE_F32, {wide, cols});
            ovra_tensor* ws = a.tensor(OVRA_TYPE_F32, {wide});
            ovra_tensor* w16 = a.tensor(OVRA_TYPE_F16, {wide, 64});
            ovra_tensor* w32 = a.tensor(OVRA_TYPE_F32, {wide, 16});
            for (ovra_tensor* t : {wx, wo, ws, w16, w32}) fill_uniform(t, rng);
            ovra_tensor* z = ovra_cont(a.ctx, ovra_view_2d(a.ctx, wo, wide, cols, wo->nb[1], 0));
            ovra_tensor* g = ovra_mul(a.ctx, ovra_mul(a.ctx, ovra_rms_norm(a.ctx, wx, 1e-6f), ws), ovra_silu(a.ctx, z));
            cases.push_back({"wide gated norm chain", nullptr, g,
                             {ovra_mul_mat(a.ctx, w16, g), ovra_mul_mat(a.ctx, w32, g)}, true, {z}, {}});
        }
        {
            // the SiLU read by another node too keeps its step, and so does its copy
            ovra_tensor* z = ovra_cont(a.ctx, ovra_view_2d(a.ctx, other, n, cols, other->nb[1], 0));
            ovra_tensor* act = ovra_silu(a.ctx, z);
            ovra_tensor* g = ovra_mul(a.ctx, normed(), act);
            cases.push_back({"gated norm, activation read elsewhere", nullptr, g,
                             {ovra_mul_mat(a.ctx, weight(OVRA_TYPE_F16, 64, false), g), ovra_scale(a.ctx, act, 2.0f)},
                             true, {}, {act, z}});
        }
        {
            ovra_tensor* m = normed();
            std::vector<ovra_tensor*> outs;
            outs.push_back(ovra_mul_mat(a.ctx, weight(OVRA_TYPE_F16, 64, false), m));
            outs.push_back(ovra_silu(a.ctx, outs.back()));
            outs.push_back(ovra_mul_mat(a.ctx, weight(OVRA_TYPE_Q8_0, 96, false), m));
            outs.push_back(ovra_mul_mat(a.ctx, weight(OVRA_TYPE_F32, 32, false), m));
            outs.push_back(ovra_mul_mat(a.ctx, weight(OVRA_TYPE_Q4_0, 64, true), m));
            cases.push_back({"products of every kind", nullptr, m, outs, true, {}, {}});
        }
        {
            // residuals added by the products before them, either way round, the sums read further on
            ovra_tensor* m = normed();
            ovra_tensor* res = a.tensor(OVRA_TYPE_F32, {64, cols});
            fill_uniform(res, rng);
            ovra_tensor* s1 = ovra_add(a.ctx, ovra_mul_mat(a.ctx, weight(OVRA_TYPE_Q4_0, 64, true), m), res);
            ovra_tensor* s2 = ovra_add(a.ctx, res, ovra_mul_mat(a.ctx, weight(OVRA_TYPE_F16, 64, false), m));
            ovra_tensor* s3 = ovra_add(a.ctx, ovra_mul_mat(a.ctx, weight(OVRA_TYPE_Q8_0, 64, false), m), s1);
            cases.push_back({"residuals in the products' epilogue", nullptr, m,
                             {s1, s2, s3, ovra_scale(a.ctx, s3, 0.5f)}, true, {s1, s2, s3}, {}});
        }
        {
            // a product read by another node as well keeps its addition's step
            ovra_tensor* m = normed();
            ovra_tensor* res = a.tensor(OVRA_TYPE_F32, {64, cols});
            fill_uniform(res, rng);
            ovra_tensor* p = ovra_mul_mat(a.ctx, weight(OVRA_TYPE_Q8_0, 64, false), m);
            ovra_tensor* sum = ovra_add(a.ctx, p, res);
            cases.push_back({"product read beside its addition", nullptr, m, {sum, ovra_scale(a.ctx, p, 2.0f)}, true,
                             {}, {sum}});
        }
        {
            ovra_tensor* m = normed();
            ovra_tensor* p = ovra_mul_mat(a.ctx, weight(OVRA_TYPE_Q8_0, 64, false), m);
            cases.push_back({"another reader", nullptr, m, {p, ovra_add(a.ctx, m, other)}, false, {}, {}});
        }
        {
            ovra_tensor* m = normed();
            ovra_tensor* p1 = ovra_mul_mat(a.ctx, weight(OVRA_TYPE_Q8_0, 64, false), m);
            ovra_tensor* over = ovra_cpy(a.ctx, other, x);
            ovra_tensor* p2 = ovra_mul_mat(a.ctx, weight(OVRA_TYPE_F16, 64, false), m);
            cases.push_back({"input overwritten before the last product", nullptr, m, {p1, over, p2}, false, {}, {}});
        }
        for (fold_case& c : cases) {
            c.g = ovra_new_graph_custom(a.ctx, 64, false);
            for (ovra_tensor* t : c.outs) ovra_build_forward_expand(c.g, t);
            const std::string what = std::string(c.name) + ", " + std::to_string(cols) + " columns";
            std::vector<std::vector<const ovra_tensor*>> groups;
            ovra_cpu_walk_groups(c.g, 4, groups);
            const ovra_tensor* maker = c.mul->op == OVRA_OP_MUL && c.mul->src[0]->op == OVRA_OP_RMS_NORM ? c.mul->src[0]
                                                                                                      : c.mul;
            EXPECT_EQ(walk_group_of(groups, maker) < 0, c.folds) << what;
            for (const ovra_tensor* t : c.folded_too) EXPECT_LT(walk_group_of(groups, t), 0) << what;
            for (const ovra_tensor* t : c.kept) EXPECT_GE(walk_group_of(groups, t), 0) << what;
            auto run_at = [&](int threads, bool use_ref) {
                memcpy(x->data, x0.data(), x0.size());
                fill_value(c.mul, NAN);
                for (ovra_tensor* t : c.folded_too) fill_value(t, NAN);
                for (ovra_tensor* t : c.outs) fill_value(t, 0.0f);
                run_options opt;
                opt.n_threads = threads;
                opt.use_ref = use_ref;
                EXPECT_EQ(run_graph(c.g, opt), OVRA_EXIT_SUCCESS) << what;
                std::vector<std::vector<uint8_t>> out;
                for (ovra_tensor* t : c.outs) out.push_back(bytes_of(t));
                return out;
            };
            const auto one = run_at(1, false);
            EXPECT_TRUE(run_at(4, true) == one) << what << ": the node-by-node path";
            for (int threads = 2; threads <= 8; ++threads) {
                for (int rep = 0; rep < 3; ++rep) {
                    EXPECT_TRUE(run_at(threads, false) == one) << what << " on " << threads << " threads";
                    EXPECT_EQ(std::isnan(get_f32(c.mul, 0, 0)), c.folds) << what << " on " << threads << " threads";
                    for (ovra_tensor* t : c.folded_too) {
                        if (std::find(c.outs.begin(), c.outs.end(), t) == c.outs.end()) {
                            EXPECT_TRUE(std::isnan(get_f32(t, 0, 0))) << what;
                        }
                    }
                }
            }
        }
    }
}

// The same folds where the graph allocator places the nodes, as a model's
// graphs are placed: a gated norm (the norm pair of one product's result
// times the SiLU of a copied view of another's, read through a reshape) and
// an attention gate (a reshaped product's result times the sigmoid of a
// copied view of the query projection). The
// allocator keeps the fold's sources apart from the reading product's result,
// so the folds happen; every thread count and the node-by-node path give the
// bytes of one thread, at one column and at five.
TEST_F(CpuGraph, GatesFoldIntoTheirProductsWhereTheGraphAllocatorPlacesThem) {
    const int64_t n = 256;
    for (const int64_t cols : {1, 5}) {
        arena a(16u << 20);
        std::mt19937 rng(37 + (unsigned)cols);
        auto weight = [&](ovra_type type, int64_t in, int64_t rows) { return random_weight(a, rng, type, in, rows); };
        ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {n, cols});
        ovra_tensor* scale = a.tensor(OVRA_TYPE_F32, {n});
        ovra_tensor* other = a.tensor(OVRA_TYPE_F32, {64, cols});
        for (ovra_tensor* t : {x, scale, other}) fill_uniform(t, rng);
        ovra_init_params p = {ovra_tensor_overhead() * 64 + ovra_graph_overhead_custom(64, false), nullptr, true};
        std::unique_ptr<ovra_context, decltype(&ovra_free)> nodes(ovra_init(p), &ovra_free);
        ovra_context* ctx = nodes.get();
        auto copied_half = [&](ovra_tensor* wide) {
            return ovra_cont(ctx, ovra_view_2d(ctx, wide, n, cols, wide->nb[1], (size_t)n * sizeof(float)));
        };

        struct gate_case {
            const char* name;
            ovra_cgraph* g;
            ovra_tensor* out;
            std::vector<ovra_tensor*> folded;  // the chain, which takes no step
        };
        std::vector<gate_case> cases;
        {
            ovra_tensor* y = ovra_mul_mat(ctx, weight(OVRA_TYPE_Q8_0, n, n), x);
            ovra_tensor* z = ovra_mul_mat(ctx, weight(OVRA_TYPE_Q8_0, n, 2 * n), x);
            ovra_tensor* norm = ovra_rms_norm(ctx, y, 1e-6f);
            ovra_tensor* zc = copied_half(z);
            ovra_tensor* act = ovra_silu(ctx, zc);
            ovra_tensor* gated = ovra_mul(ctx, ovra_mul(ctx, norm, scale), act);
            ovra_tensor* out =
                ovra_add(ctx, ovra_mul_mat(ctx, weight(OVRA_TYPE_Q4_0, n, 64), ovra_reshape_2d(ctx, gated, n, cols)),
                         other);
            // the projections first, as a layer's inputs enter the graph together
            ovra_cgraph* g = ovra_new_graph_custom(ctx, 64, false);
            ovra_build_forward_expand(g, y);
            ovra_build_forward_expand(g, z);
            ovra_build_forward_expand(g, out);
            cases.push_back({"gated norm", g, out, {norm, zc, act, gated}});
        }
        {
            ovra_tensor* q = ovra_mul_mat(ctx, weight(OVRA_TYPE_F16, n, 2 * n), x);
            ovra_tensor* gc = copied_half(q);
            ovra_tensor* gate = ovra_sigmoid(ctx, gc);
            ovra_tensor* pre = ovra_reshape_2d(ctx, ovra_mul_mat(ctx, weight(OVRA_TYPE_F16, n, n), x), n, cols);
            ovra_tensor* att = ovra_mul(ctx, pre, gate);
            ovra_tensor* out = ovra_add(ctx, ovra_mul_mat(ctx, weight(OVRA_TYPE_F16, n, 64), att), other);
            ovra_cgraph* g = ovra_new_graph_custom(ctx, 64, false);
            ovra_build_forward_expand(g, out);
            cases.push_back({"attention gate", g, out, {gc, gate, att}});
        }
        for (gate_case& c : cases) {
            const std::string what = std::string(c.name) + ", " + std::to_string(cols) + " columns";
            c.out->flags |= OVRA_TENSOR_FLAG_OUTPUT;
            ovra_backend_buffer_type_t buft = ovra_backend_cpu_buffer_type();
            std::unique_ptr<ovra_gallocr, decltype(&ovra_gallocr_free)> galloc(ovra_gallocr_new_n(&buft, 1),
                                                                                &ovra_gallocr_free);
            ASSERT_TRUE(ovra_gallocr_alloc_graph(galloc.get(), c.g)) << what;
            std::vector<std::vector<const ovra_tensor*>> groups;
            ovra_cpu_walk_groups(c.g, 4, groups);
            for (const ovra_tensor* t : c.folded) {
                EXPECT_LT(walk_group_of(groups, t), 0) << what << ": " << ovra_op_desc(t);
            }
            auto run_at = [&](int threads, bool use_ref) {
                fill_value(c.out, 0.0f);
                run_options opt;
                opt.n_threads = threads;
                opt.use_ref = use_ref;
                EXPECT_EQ(run_graph(c.g, opt), OVRA_EXIT_SUCCESS) << what;
                return bytes_of(c.out);
            };
            const std::vector<uint8_t> one = run_at(1, false);
            EXPECT_TRUE(run_at(4, true) == one) << what << ": the node-by-node path";
            for (int threads = 2; threads <= 8; ++threads) {
                for (int rep = 0; rep < 3; ++rep) {
                    EXPECT_TRUE(run_at(threads, false) == one) << what << " on " << threads << " threads";
                }
            }
        }
    }
}

// A part of a graph (a scheduler's split runs one) counts the uses of the
// whole: an input whose only reader in the part is a product, but that a node
// of a later part reads too, keeps its step and is written for that reader.
TEST_F(CpuGraph, AnInputReadAfterThePartOfAGraphIsWritten) {
    arena a(16u << 20);
    std::mt19937 rng(29);
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {256, 1});
    ovra_tensor* y = a.tensor(OVRA_TYPE_F32, {256, 1});
    ovra_tensor* w = a.tensor(OVRA_TYPE_F16, {256, 64});
    for (ovra_tensor* t : {x, y, w}) fill_uniform(t, rng);
    ovra_tensor* m = ovra_mul(a.ctx, x, y);
    ovra_tensor* p = ovra_mul_mat(a.ctx, w, m);
    ovra_tensor* later = ovra_add(a.ctx, m, y);
    ovra_cgraph* g = ovra_new_graph_custom(a.ctx, 64, false);
    ovra_build_forward_expand(g, p);
    ovra_build_forward_expand(g, later);
    ASSERT_EQ(g->n_nodes, 3);
    ASSERT_EQ(g->nodes[2], later);
    ovra_cgraph part = ovra_graph_view(g, 0, 2);
    std::vector<std::vector<const ovra_tensor*>> groups;
    ovra_cpu_walk_groups(&part, 4, groups);
    EXPECT_GE(walk_group_of(groups, m), 0);
    fill_value(m, NAN);
    ASSERT_EQ(run_graph_threads(&part, 4), OVRA_EXIT_SUCCESS);
    for (int64_t i = 0; i < 256; ++i) ASSERT_EQ(get_f32(m, i), get_f32(x, i) * get_f32(y, i)) << i;
}

// A profiled claimed run counts one wait a group of steps: the benches'
// figure of waits a token. Chains side by side share their waits; the same
// nodes one after another take one each (too large for one thread to run
// them in one step).
TEST_F(CpuGraph, ProfileCountsOneWaitAGroup) {
    arena a(16u << 20);
    std::mt19937 rng(17);
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {4096, 16});
    ovra_tensor* y = a.tensor(OVRA_TYPE_F32, {4096, 16});
    fill_uniform(x, rng);
    fill_uniform(y, rng);
    ovra_tensor* a1 = ovra_scale(a.ctx, ovra_add(a.ctx, x, y), 0.5f);
    ovra_tensor* b1 = ovra_scale(a.ctx, ovra_mul(a.ctx, x, y), 2.0f);
    ovra_tensor* chain = ovra_sqr(a.ctx, ovra_add(a.ctx, ovra_scale(a.ctx, ovra_sqr(a.ctx, x), 3.0f), y));
    ovra_threadpool_params tpp = ovra_threadpool_params_default(4);
    ovra_threadpool* pool = ovra_threadpool_new(&tpp);
    ASSERT_NE(pool, nullptr);
    auto waits_of = [&](std::initializer_list<ovra_tensor*> outs, size_t* n_groups) {
        ovra_cgraph* g = ovra_new_graph_custom(a.ctx, 64, false);
        for (ovra_tensor* t : outs) ovra_build_forward_expand(g, t);
        std::vector<std::vector<const ovra_tensor*>> groups;
        ovra_cpu_walk_groups(g, 4, groups);
        *n_groups = groups.size();
        ovra_threadpool_profile profile = {};
        ovra_threadpool_set_profile(pool, &profile);
        run_options opt;
        opt.pool = pool;
        for (int rep = 0; rep < 3; ++rep) EXPECT_EQ(run_graph(g, opt), OVRA_EXIT_SUCCESS);
        ovra_threadpool_set_profile(pool, nullptr);
        EXPECT_EQ(profile.n_graphs, 3);
        return profile.n_waits;
    };
    size_t side_by_side = 0, one_after_another = 0;
    const int64_t waits_side_by_side = waits_of({a1, b1}, &side_by_side);
    EXPECT_EQ(side_by_side, 2u);
    EXPECT_EQ(waits_side_by_side, 3 * (int64_t)side_by_side);
    const int64_t waits_one_after_another = waits_of({chain}, &one_after_another);
    EXPECT_EQ(one_after_another, 4u);
    EXPECT_EQ(waits_one_after_another, 3 * (int64_t)one_after_another);
    ovra_threadpool_free(pool);
}

// A profile's per-node record gives every node's time as the record's
// operator times take it (a chain's nodes their shares of its step), so a
// bench's breakdown by shape adds up to its breakdown by operator.
TEST_F(CpuGraph, ProfileGivesEachNodeTheTimeItsOperatorIsCharged) {
    arena a(16u << 20);
    std::mt19937 rng(29);
    ovra_tensor* w = a.tensor(OVRA_TYPE_F16, {256, 128});
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {256, 24});
    ovra_tensor* y = a.tensor(OVRA_TYPE_F32, {4096, 4});
    fill_uniform(w, rng);
    fill_uniform(x, rng);
    fill_uniform(y, rng);
    ovra_tensor* p = ovra_mul_mat(a.ctx, w, ovra_scale(a.ctx, x, 0.5f));
    ovra_tensor* small = ovra_sqr(a.ctx, ovra_add(a.ctx, ovra_scale(a.ctx, ovra_sqr(a.ctx, y), 3.0f), y));
    ovra_cgraph* g = ovra_new_graph_custom(a.ctx, 64, false);
    ovra_build_forward_expand(g, ovra_add(a.ctx, ovra_sqr(a.ctx, p), p));
    ovra_build_forward_expand(g, small);
    struct record {
        double seconds[OVRA_OP_COUNT] = {};
        std::set<const ovra_tensor*> nodes;
    };
    auto on_node = [](void* user, const ovra_tensor* node, double seconds) {
        record* r = static_cast<record*>(user);
        r->seconds[node->op] += seconds;
        r->nodes.insert(node);
    };
    for (int n_threads : {1, 4}) {
        ovra_threadpool_params tpp = ovra_threadpool_params_default(n_threads);
        ovra_threadpool* pool = ovra_threadpool_new(&tpp);
        ASSERT_NE(pool, nullptr);
        record r;
        ovra_threadpool_profile profile = {};
        profile.on_node = on_node;
        profile.on_node_user = &r;
        ovra_threadpool_set_profile(pool, &profile);
        run_options opt;
        opt.n_threads = n_threads;
        opt.pool = pool;
        for (int rep = 0; rep < 2; ++rep) EXPECT_EQ(run_graph(g, opt), OVRA_EXIT_SUCCESS);
        ovra_threadpool_set_profile(pool, nullptr);
        ovra_threadpool_free(pool);
        for (int op = 0; op < OVRA_OP_COUNT; ++op) {
            EXPECT_EQ(r.seconds[op], profile.op_seconds[op]) << ovra_op_name((ovra_op)op) << ", " << n_threads;
        }
        EXPECT_EQ(r.nodes.count(p), 1u) << n_threads << " threads";
        EXPECT_GT(profile.op_seconds[OVRA_OP_MUL_MAT], 0.0) << n_threads << " threads";
    }
}

// Graphs that take turns on one pool (a drafter's block, its target's
// verifying batch, the drafter's intake of the target's rows) keep their steps
// while they fit the pool's records: each is built once for each of the two
// alternating record sets, not at every run, and every run keeps the bytes
// of its first. More graphs than records take turns in them, with the same
// bytes.
TEST_F(CpuGraph, GraphsTakingTurnsOnOnePoolKeepTheirSteps) {
    arena a(32u << 20);
    std::mt19937 rng(23);
    struct graph_case {
        ovra_cgraph* g;
        ovra_tensor* out;
        ovra_cplan plan;
        std::vector<uint8_t> work, first;
    };
    ovra_threadpool_params tpp = ovra_threadpool_params_default(4);
    ovra_threadpool* pool = ovra_threadpool_new(&tpp);
    ASSERT_NE(pool, nullptr);
    auto make = [&](int i) {
        ovra_tensor* w = a.tensor(i % 2 ? OVRA_TYPE_F16 : OVRA_TYPE_F32, {256, 64 + 32 * i});
        ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {256, 1 + i});
        fill_uniform(w, rng);
        fill_uniform(x, rng);
        ovra_tensor* p = ovra_mul_mat(a.ctx, w, ovra_scale(a.ctx, x, 0.5f + i));
        ovra_tensor* out = ovra_add(a.ctx, ovra_sqr(a.ctx, p), p);
        graph_case c;
        c.g = ovra_new_graph_custom(a.ctx, 64, false);
        ovra_build_forward_expand(c.g, out);
        c.out = out;
        c.plan = ovra_graph_plan(c.g, 4, pool);
        c.work.resize(c.plan.work_size);
        c.plan.work_data = c.plan.work_size ? c.work.data() : nullptr;
        return c;
    };
    for (const int n_graphs : {3, 9}) {
        std::vector<graph_case> cases;
        for (int i = 0; i < n_graphs; ++i) cases.push_back(make(i));
        ovra_threadpool_profile profile = {};
        ovra_threadpool_set_profile(pool, &profile);
        const int rounds = 6;
        for (int r = 0; r < rounds; ++r) {
            for (graph_case& c : cases) {
                fill_value(c.out, NAN);
                ASSERT_EQ(ovra_graph_compute(c.g, &c.plan), OVRA_EXIT_SUCCESS);
                if (r == 0) c.first = bytes_of(c.out);
                ASSERT_EQ(bytes_of(c.out), c.first) << n_graphs << " graphs, round " << r;
            }
        }
        ovra_threadpool_set_profile(pool, nullptr);
        EXPECT_EQ(profile.n_graphs, rounds * n_graphs);
        if (n_graphs == 3) EXPECT_LE(profile.n_walk_builds, 2 * n_graphs);
        else EXPECT_GT(profile.n_walk_builds, 2 * n_graphs);
    }
    ovra_threadpool_free(pool);
}

// Small chains that read parts of one result through views (a layer's q and
// k taken out of one convolution's output) go side by side: the views in
// between compute nothing, so passing them is no reason to stay behind.
TEST_F(CpuGraph, ChainsReadingViewsOfOneResultShareGroups) {
    const int h = 65536;  // too large for one thread to run the chains in one step
    arena a(16u << 20);
    std::mt19937 rng(13);
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {2 * h});
    fill_uniform(x, rng);
    ovra_tensor* c = ovra_silu(a.ctx, x);
    ovra_tensor* q = ovra_cont(a.ctx, ovra_view_1d(a.ctx, c, h, 0));
    ovra_tensor* rq = ovra_rms_norm(a.ctx, q, 1e-6f);
    ovra_tensor* sq = ovra_scale(a.ctx, rq, 0.5f);
    ovra_tensor* k = ovra_cont(a.ctx, ovra_view_1d(a.ctx, c, h, h * sizeof(float)));
    ovra_tensor* rk = ovra_rms_norm(a.ctx, k, 1e-6f);
    ovra_tensor* sk = ovra_scale(a.ctx, rk, 2.0f);
    ovra_cgraph* g = ovra_new_graph_custom(a.ctx, 64, false);
    for (ovra_tensor* t : {sq, sk}) ovra_build_forward_expand(g, t);

    std::vector<std::vector<const ovra_tensor*>> groups;
    ovra_cpu_walk_groups(g, 4, groups);
    auto group_of = [&](const ovra_tensor* t) { return walk_group_of(groups, t); };
    EXPECT_EQ(group_of(c), 0);
    EXPECT_EQ(group_of(q), 1);
    EXPECT_EQ(group_of(k), 1);
    EXPECT_EQ(group_of(rq), 2);
    EXPECT_EQ(group_of(rk), 2);
    EXPECT_EQ(group_of(sq), 3);
    EXPECT_EQ(group_of(sk), 3);

    auto run_at = [&](int n_threads) {
        for (ovra_tensor* t : {c, q, rq, sq, k, rk, sk}) fill_value(t, NAN);
        EXPECT_EQ(run_graph_threads(g, n_threads), OVRA_EXIT_SUCCESS);
        return std::make_pair(bytes_of(sq), bytes_of(sk));
    };
    const auto one = run_at(1);
    double ss = 0;
    for (int i = 0; i < h; ++i) {
        const float v = get_f32(x, h + i);
        const float sv = v / (1.0f + std::exp(-v));
        ss += (double)sv * sv;
    }
    const float scale = 1.0f / std::sqrt((float)(ss / h) + 1e-6f);
    for (int i = 0; i < h; ++i) {
        const float v = get_f32(x, h + i);
        ASSERT_NEAR(get_f32(sk, i), 2.0f * scale * v / (1.0f + std::exp(-v)), 1e-5f) << i;
    }
    for (int n_threads : {2, 4, 8}) {
        for (int rep = 0; rep < 5; ++rep) EXPECT_TRUE(run_at(n_threads) == one) << n_threads << " threads";
    }
}

// Small nodes that read the open group's small steps run after them on one
// thread, in one step of that group: a delta net's SiLU, the copies, norms
// and scales of its q and k and its gate's chain wait once, not four times;
// an attention layer's norm pairs, rotations (their tables on the stack) and
// store of the keys into the cache, once, not five times; a short
// convolution (one thread rereads its whole state for every output) keeps its
// own group. One column and five, 2 to 8 threads and the node-by-node path
// give the one-thread bytes, every result written.
TEST_F(CpuGraph, SmallStepsReadingEachOtherRunAsOneChain) {
    for (int64_t cols : {1, 5}) {
        arena a(16u << 20);
        std::mt19937 rng(37 + (unsigned)cols);
        const int64_t hd = 64, nk = 2, nv = 4, ch = 2 * nk * hd + nv * hd;
        ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {ch, cols});
        ovra_tensor* alpha = a.tensor(OVRA_TYPE_F32, {nv, cols});
        ovra_tensor* dt_b = a.tensor(OVRA_TYPE_F32, {nv});
        ovra_tensor* ssm_a = a.tensor(OVRA_TYPE_F32, {nv});
        ovra_tensor* w = a.tensor(OVRA_TYPE_F32, {hd});
        ovra_tensor* cache = a.tensor(OVRA_TYPE_F32, {hd * nk, 16});
        ovra_tensor* idx = a.tensor(OVRA_TYPE_I32, {cols});
        ovra_tensor* sx = a.tensor(OVRA_TYPE_F32, {3 + cols, ch});
        ovra_tensor* taps = a.tensor(OVRA_TYPE_F32, {4, ch});
        for (ovra_tensor* t : {x, alpha, dt_b, ssm_a, w, cache, sx, taps}) fill_uniform(t, rng);
        ovra_tensor* pos = a.tensor(OVRA_TYPE_I32, {cols});
        for (int64_t i = 0; i < cols; ++i) {
            static_cast<int32_t*>(idx->data)[i] = (int32_t)(3 * i + 1);
            static_cast<int32_t*>(pos->data)[i] = (int32_t)(17 + i);
        }
        const std::vector<uint8_t> cache0 = bytes_of(cache);

        struct chain_case {
            const char* name;
            std::vector<ovra_tensor*> outs;
            std::vector<ovra_tensor*> written;  // results filled with NaN before each run
            size_t groups_at_one_column;        // the steps' groups on 4 threads, one column
        };
        std::vector<chain_case> cases;
        {
            ovra_tensor* c = ovra_silu(a.ctx, x);
            const size_t es = sizeof(float);
            auto part = [&](int64_t width, int64_t heads, int64_t first) {
                return ovra_cont(a.ctx, ovra_view_3d(a.ctx, c, width, heads, cols, width * es, c->nb[1], first * es));
            };
            ovra_tensor* q = part(hd, nk, 0);
            ovra_tensor* k = part(hd, nk, nk * hd);
            ovra_tensor* v = part(hd, nv, 2 * nk * hd);
            ovra_tensor* rq = ovra_rms_norm(a.ctx, q, 1e-6f);
            ovra_tensor* sq = ovra_scale(a.ctx, rq, 0.125f);
            ovra_tensor* rk = ovra_rms_norm(a.ctx, k, 1e-6f);
            ovra_tensor* sk = ovra_scale(a.ctx, rk, 0.125f);
            ovra_tensor* sp = ovra_softplus(a.ctx, ovra_add(a.ctx, alpha, dt_b));
            ovra_tensor* gate = ovra_mul(a.ctx, sp, ssm_a);
            cases.push_back({"delta net's inputs", {sq, sk, v, gate}, {c, q, k, v, rq, sq, rk, sk, sp, gate}, 1});
        }
        {
            // an attention layer's q and k: norm pairs, rotations, the keys stored into the cache
            auto heads = [&](int64_t n_heads, int64_t first) {
                return ovra_view_3d(a.ctx, x, hd, n_heads, cols, hd * sizeof(float), x->nb[1], first * sizeof(float));
            };
            auto rotated = [&](ovra_tensor* t) {
                return ovra_rope_ext(a.ctx, t, pos, nullptr, (int)hd, OVRA_ROPE_TYPE_NEOX, 4096, 10000.0f, 1.0f, 0.0f,
                                     1.0f, 32.0f, 1.0f);
            };
            ovra_tensor* nq = ovra_mul(a.ctx, ovra_rms_norm(a.ctx, heads(nv, 0), 1e-6f), w);
            ovra_tensor* nk2 = ovra_mul(a.ctx, ovra_rms_norm(a.ctx, heads(nk, nv * hd), 1e-6f), w);
            ovra_tensor* rq = rotated(nq);
            ovra_tensor* rk = rotated(nk2);
            ovra_tensor* stored = ovra_set_rows(a.ctx, cache, ovra_reshape_2d(a.ctx, rk, hd * nk, cols), idx);
            cases.push_back({"norm pairs, rotations and row store", {rq, stored}, {nq, nk2, rq, rk}, 1});
        }
        {
            ovra_tensor* conv = ovra_ssm_conv(a.ctx, sx, taps);
            ovra_tensor* act = ovra_silu(a.ctx, conv);
            // the convolution's own result is never written: it activates its channels in the SILU's memory
            cases.push_back({"short convolution", {ovra_scale(a.ctx, act, 0.5f)}, {act}, 2});
        }
        for (chain_case& c : cases) {
            ovra_cgraph* g = ovra_new_graph_custom(a.ctx, 64, false);
            for (ovra_tensor* t : c.outs) ovra_build_forward_expand(g, t);
            const std::string what = std::string(c.name) + ", " + std::to_string(cols) + " columns";
            std::vector<std::vector<const ovra_tensor*>> groups;
            ovra_cpu_walk_groups(g, 4, groups);
            if (cols == 1) {
                EXPECT_EQ(groups.size(), c.groups_at_one_column) << what;
            }
            auto run_at = [&](int threads, bool use_ref) {
                memcpy(cache->data, cache0.data(), cache0.size());
                for (ovra_tensor* t : c.written) fill_value(t, NAN);
                run_options opt;
                opt.n_threads = threads;
                opt.use_ref = use_ref;
                EXPECT_EQ(run_graph(g, opt), OVRA_EXIT_SUCCESS) << what;
                std::vector<std::vector<uint8_t>> out;
                for (ovra_tensor* t : c.written) out.push_back(bytes_of(t));
                out.push_back(bytes_of(cache));
                return out;
            };
            const auto one = run_at(1, false);
            for (ovra_tensor* t : c.written) EXPECT_FALSE(std::isnan(get_f32(t, 0))) << what << ": " << t->name;
            EXPECT_TRUE(run_at(4, true) == one) << what << ": the node-by-node path";
            for (int threads = 2; threads <= 8; ++threads) {
                for (int rep = 0; rep < 3; ++rep) {
                    EXPECT_TRUE(run_at(threads, false) == one) << what << " on " << threads << " threads";
                }
            }
            if (cols == 1 && &c == &cases[0]) {
                // the profile counts every node of a chain under its own operator
                ovra_threadpool_params tpp = ovra_threadpool_params_default(4);
                ovra_threadpool* pool = ovra_threadpool_new(&tpp);
                ASSERT_NE(pool, nullptr);
                ovra_threadpool_profile profile = {};
                ovra_threadpool_set_profile(pool, &profile);
                run_options opt;
                opt.pool = pool;
                EXPECT_EQ(run_graph(g, opt), OVRA_EXIT_SUCCESS);
                ovra_threadpool_set_profile(pool, nullptr);
                ovra_threadpool_free(pool);
                EXPECT_EQ(profile.op_nodes[OVRA_OP_CONT], 3) << what;
                EXPECT_EQ(profile.op_nodes[OVRA_OP_SCALE], 2) << what;
                EXPECT_EQ(profile.op_nodes[OVRA_OP_RMS_NORM], 2) << what;
                EXPECT_GT(profile.op_seconds[OVRA_OP_SCALE], 0.0) << what;
            }
        }
    }
}

// A delta-net layer's inputs after its short convolution and SILU: q's and
// k's copies, normalisations and scales, v's copy and the gate's steps are
// four chains of one group, one step each, that run side by side; a node
// reading two chains joins them. The one-thread bytes at every thread count.
TEST_F(CpuGraph, IndependentChainsOfAGroupRunSideBySide) {
    arena a(16u << 20);
    std::mt19937 rng(41);
    const int64_t hd = 64, nk = 2, nv = 4, ch = 2 * nk * hd + nv * hd;
    ovra_tensor* state = a.tensor(OVRA_TYPE_F32, {3, ch, 1});
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {ch, 1, 1});
    ovra_tensor* taps = a.tensor(OVRA_TYPE_F32, {4, ch});
    ovra_tensor* alpha = a.tensor(OVRA_TYPE_F32, {nv, 1});
    ovra_tensor* dt_b = a.tensor(OVRA_TYPE_F32, {nv});
    ovra_tensor* ssm_a = a.tensor(OVRA_TYPE_F32, {nv});
    for (ovra_tensor* t : {state, x, taps, alpha, dt_b, ssm_a}) fill_uniform(t, rng, -2, 2);
    const std::vector<uint8_t> state0 = bytes_of(state);
    ovra_tensor* c = ovra_silu(a.ctx, ovra_ssm_conv_to_state(a.ctx, state, x, taps));
    const size_t es = sizeof(float);
    auto part = [&](int64_t heads, int64_t first) {
        return ovra_cont(a.ctx, ovra_view_3d(a.ctx, c, hd, heads, 1, hd * es, c->nb[1], first * es));
    };
    ovra_tensor* q = part(nk, 0);
    ovra_tensor* k = part(nk, nk * hd);
    ovra_tensor* v = part(nv, 2 * nk * hd);
    ovra_tensor* sq = ovra_scale(a.ctx, ovra_rms_norm(a.ctx, q, 1e-6f), 0.125f);
    ovra_tensor* sk = ovra_scale(a.ctx, ovra_rms_norm(a.ctx, k, 1e-6f), 0.125f);
    ovra_tensor* sum = ovra_add(a.ctx, alpha, dt_b);
    ovra_tensor* gate = ovra_mul(a.ctx, ovra_softplus(a.ctx, sum), ssm_a);
    ovra_tensor* both = ovra_add(a.ctx, sq, sk);  // reads two chains
    ovra_cgraph* g = ovra_new_graph_custom(a.ctx, 64, false);
    for (ovra_tensor* t : {sq, sk, v, gate}) ovra_build_forward_expand(g, t);
    ovra_cgraph* joined = ovra_new_graph_custom(a.ctx, 64, false);
    for (ovra_tensor* t : {both, v, gate}) ovra_build_forward_expand(joined, t);

    // The step of the group holding t, as its nodes, empty when no step has it.
    using steps_t = std::vector<std::vector<std::vector<const ovra_tensor*>>>;
    auto step_of = [](const steps_t& groups, const ovra_tensor* t, size_t* group) {
        for (size_t i = 0; i < groups.size(); ++i) {
            for (const auto& step : groups[i]) {
                if (std::find(step.begin(), step.end(), t) == step.end()) continue;
                *group = i;
                return step;
            }
        }
        return std::vector<const ovra_tensor*>();
    };
    steps_t groups;
    ovra_cpu_walk_steps(g, 4, groups);
    size_t gq = 0, gk = 1, gv = 2, gg = 3;
    const auto step_q = step_of(groups, sq, &gq);
    const auto step_k = step_of(groups, sk, &gk);
    const auto step_v = step_of(groups, v, &gv);
    const auto step_g = step_of(groups, gate, &gg);
    EXPECT_EQ(step_q, (std::vector<const ovra_tensor*>{q, sq->src[0], sq}));
    EXPECT_EQ(step_k, (std::vector<const ovra_tensor*>{k, sk->src[0], sk}));
    EXPECT_EQ(step_v, (std::vector<const ovra_tensor*>{v}));
    EXPECT_EQ(step_g, (std::vector<const ovra_tensor*>{sum, gate->src[0], gate}));
    EXPECT_TRUE(gq == gk && gk == gv && gv == gg) << "one group";
    EXPECT_EQ(groups.size(), 2u) << "the convolution's, then the chains'";
    EXPECT_EQ(groups[gq].size(), 4u);

    ovra_cpu_walk_steps(joined, 4, groups);
    const auto step_both = step_of(groups, both, &gq);
    EXPECT_EQ(step_both, (std::vector<const ovra_tensor*>{q, sq->src[0], sq, k, sk->src[0], sk, both}));
    EXPECT_EQ(step_of(groups, gate, &gg).size(), 3u) << "the gate's chain stays apart";

    for (ovra_cgraph* graph : {g, joined}) {
        const std::vector<ovra_tensor*> outs = graph == g ? std::vector<ovra_tensor*>{c, q, k, v, sq, sk, gate}
                                                          : std::vector<ovra_tensor*>{c, v, both, gate};
        auto run_at = [&](int threads) {
            memcpy(state->data, state0.data(), state0.size());
            for (ovra_tensor* t : outs) fill_value(t, NAN);
            EXPECT_EQ(run_graph_threads(graph, threads), OVRA_EXIT_SUCCESS);
            std::vector<std::vector<uint8_t>> out;
            for (ovra_tensor* t : outs) out.push_back(bytes_of(t));
            out.push_back(bytes_of(state));
            return out;
        };
        const auto one = run_at(1);
        for (ovra_tensor* t : outs) EXPECT_FALSE(std::isnan(get_f32(t, 0))) << t->name;
        for (int threads = 2; threads <= 8; ++threads) {
            for (int rep = 0; rep < 3; ++rep) EXPECT_TRUE(run_at(threads) == one) << threads << " threads";
        }
    }
}

// Where a verifying batch's few columns make an input or a copy too large
// for one thread to make while the others wait, it takes a step shared by
// the threads: a gated input of 3072 values folds into its product at one
// column (each thread makes all of it) and not at five; a short
// convolution's joined input (three state columns and the batch, transposed)
// chains with the row fetch it reads at one column and not at five. The
// one-thread bytes at every thread count either way.
TEST_F(CpuGraph, WideInputsOfAVerifyingBatchTakeStepsOfTheirOwn) {
    for (int64_t cols : {1, 5}) {
        arena a(32u << 20);
        std::mt19937 rng(43 + (unsigned)cols);
        const int64_t n = 3072, ch = 2048;
        ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {n, cols});
        ovra_tensor* other = a.tensor(OVRA_TYPE_F32, {n, cols});
        ovra_tensor* w = a.tensor(OVRA_TYPE_Q8_0, {n, 64});
        ovra_tensor* states = a.tensor(OVRA_TYPE_F32, {3 * ch, 4});
        ovra_tensor* y = a.tensor(OVRA_TYPE_F32, {ch, cols});
        ovra_tensor* idx = a.tensor(OVRA_TYPE_I32, {1});
        for (ovra_tensor* t : {x, other, states, y}) fill_uniform(t, rng);
        {
            std::vector<float> values((size_t)(n * 64));
            std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
            for (float& v : values) v = dist(rng);
            ovra_quantize_chunk(OVRA_TYPE_Q8_0, values.data(), w->data, 0, 64, n, nullptr);
        }
        static_cast<int32_t*>(idx->data)[0] = 2;

        ovra_tensor* gated = ovra_mul(a.ctx, other, ovra_silu(a.ctx, x));
        ovra_tensor* prod = ovra_mul_mat(a.ctx, w, gated);
        ovra_tensor* prev = ovra_reshape_2d(a.ctx, ovra_get_rows(a.ctx, states, idx), 3, ch);
        ovra_tensor* joined = ovra_concat(a.ctx, prev, ovra_transpose(a.ctx, y), 0);
        struct wide_case {
            const char* name;
            ovra_tensor* out;
            ovra_tensor* node;    // the node that takes a step of its own at five columns
            ovra_tensor* before;  // at one column: nullptr where it folds, else the node it chains with
            std::vector<ovra_tensor*> written;
        };
        const wide_case cases[] = {
            {"gated input", prod, gated, nullptr, {prod}},
            {"joined input", ovra_scale(a.ctx, joined, 0.5f), joined, prev->src[0], {prev->src[0], joined}},
        };
        for (const wide_case& c : cases) {
            const std::string what = std::string(c.name) + ", " + std::to_string(cols) + " columns";
            ovra_cgraph* g = ovra_new_graph_custom(a.ctx, 64, false);
            ovra_build_forward_expand(g, c.out);
            std::vector<std::vector<std::vector<const ovra_tensor*>>> groups;
            ovra_cpu_walk_steps(g, 4, groups);
            std::vector<const ovra_tensor*> step_of_node;
            for (const auto& group : groups) {
                for (const auto& step : group) {
                    if (std::find(step.begin(), step.end(), c.node) != step.end()) step_of_node = step;
                }
            }
            if (cols == 5) {
                EXPECT_EQ(step_of_node, (std::vector<const ovra_tensor*>{c.node})) << what;
            } else if (c.before == nullptr) {
                EXPECT_TRUE(step_of_node.empty()) << what << ": folded into the product";
            } else {
                EXPECT_NE(std::find(step_of_node.begin(), step_of_node.end(), c.before), step_of_node.end()) << what;
            }
            std::vector<ovra_tensor*> outs = c.written;
            outs.push_back(c.out);
            auto run_at = [&](int threads) {
                for (ovra_tensor* t : outs) fill_value(t, NAN);
                EXPECT_EQ(run_graph_threads(g, threads), OVRA_EXIT_SUCCESS) << what;
                std::vector<std::vector<uint8_t>> out;
                for (ovra_tensor* t : outs) out.push_back(bytes_of(t));
                return out;
            };
            const auto one = run_at(1);
            EXPECT_FALSE(std::isnan(get_f32(c.out, 0))) << what;
            for (int threads = 2; threads <= 8; threads += 3) {
                EXPECT_TRUE(run_at(threads) == one) << what << " on " << threads << " threads";
            }
        }
    }
}

// Threads pass over the steps they have no chunk of (a run of small nodes,
// one chunk each, goes to one thread) and wait where they have; when that
// thread has no CPU, the others' wait runs out and they go back and take
// those chunks. Here six threads share one CPU: every run still gives the
// one-thread bytes.
TEST_F(CpuGraph, ThreadsSharingOneCpuMatchOneThread) {
    bool allowed[OVRA_CPUMASK_SIZE];
    ASSERT_GT(ovra_plat_process_affinity(allowed, OVRA_CPUMASK_SIZE), 0);
    int cpu = 0;
    while (!allowed[cpu]) ++cpu;
    arena a(32u << 20);
    std::mt19937 rng(14);
    const int64_t n = 256, m = 512;
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {n, 1});
    ovra_tensor* gain = a.tensor(OVRA_TYPE_F32, {n, 1});
    ovra_tensor* w_up = a.tensor(OVRA_TYPE_F32, {n, m});
    ovra_tensor* w_down = a.tensor(OVRA_TYPE_F32, {m, n});
    for (ovra_tensor* t : {x, gain, w_up, w_down}) fill_uniform(t, rng);
    // Between the products, chains of small nodes of one chunk each.
    ovra_tensor* cur = x;
    for (int layer = 0; layer < 4; ++layer) {
        ovra_tensor* normed = ovra_mul(a.ctx, ovra_rms_norm(a.ctx, cur, 1e-5f), gain);
        ovra_tensor* up = mul_mat(a, w_up, normed);
        ovra_tensor* h = ovra_scale(a.ctx, ovra_silu(a.ctx, up), 0.25f);
        h = ovra_add(a.ctx, ovra_sqr(a.ctx, h), h);
        cur = ovra_add(a.ctx, mul_mat(a, w_down, h), cur);
        cur = ovra_scale(a.ctx, ovra_rms_norm(a.ctx, cur, 1e-5f), 0.5f);
    }
    ovra_cgraph* g = a.graph(cur);
    ASSERT_EQ(run_graph_threads(g, 1), OVRA_EXIT_SUCCESS);
    const std::vector<uint8_t> expect = bytes_of(cur);

    ovra_threadpool_params tpp = ovra_threadpool_params_default(6);
    tpp.cpumask[cpu] = true;  // the calling thread too, until it is put back below
    ovra_threadpool* pool = ovra_threadpool_new(&tpp);
    for (int round = 0; round < 30; ++round) {
        fill_value(cur, NAN);
        run_options opt;
        opt.pool = pool;
        opt.n_threads = 6;
        ASSERT_EQ(run_graph(g, opt), OVRA_EXIT_SUCCESS);
        ASSERT_EQ(bytes_of(cur), expect) << "round " << round;
    }
    ovra_threadpool_free(pool);
    ASSERT_TRUE(ovra_plat_thread_set_affinity(allowed, OVRA_CPUMASK_SIZE)) << ovra_plat_last_error_text();
}

// Products of a few columns convert their input on each thread for itself,
// without a step of their own: products of two inputs share one group, and
// one that reads its input after a copy over it converts it again. The
// results match one thread's, which converts each input once, bit for bit.
TEST_F(CpuGraph, SmallProductInputsConvertOnEveryThread) {
    arena a(16u << 20);
    std::mt19937 rng(12);
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {256, 2});
    ovra_tensor* y = a.tensor(OVRA_TYPE_F32, {256, 2});
    ovra_tensor* z = a.tensor(OVRA_TYPE_F32, {256, 2});
    ovra_tensor* w1 = a.tensor(OVRA_TYPE_BF16, {256, 96});
    ovra_tensor* w2 = a.tensor(OVRA_TYPE_BF16, {256, 64});
    ovra_tensor* w3 = a.tensor(OVRA_TYPE_BF16, {256, 80});
    for (ovra_tensor* t : {x, y, z, w1, w2, w3}) fill_uniform(t, rng);

    ovra_tensor* x1 = ovra_scale(a.ctx, x, 2.0f);
    ovra_tensor* x2 = ovra_add(a.ctx, x, y);
    ovra_set_output(x2);  // kept, so that p2 converts it rather than making it for itself
    ovra_tensor* p1 = mul_mat(a, w1, x1);
    ovra_tensor* p2 = mul_mat(a, w2, x2);
    ovra_tensor* p3 = mul_mat(a, w3, x1);
    ovra_tensor* over = ovra_cpy(a.ctx, z, x1);
    ovra_tensor* p4 = mul_mat(a, w3, x1);  // reads z's values
    ovra_cgraph* g = ovra_new_graph_custom(a.ctx, 64, false);
    for (ovra_tensor* t : {p2, p1, p3, over, p4}) ovra_build_forward_expand(g, t);

    std::vector<std::vector<const ovra_tensor*>> groups;
    ovra_cpu_walk_groups(g, 4, groups);
    ASSERT_GE(groups.size(), 2u);
    EXPECT_EQ(groups[0], (std::vector<const ovra_tensor*>{x2, x1}));
    std::vector<const ovra_tensor*> products = groups[1];
    std::sort(products.begin(), products.end());
    std::vector<const ovra_tensor*> want = {p1, p2, p3};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(products, want) << "no conversion step between the products";

    auto run_at = [&](int n_threads) {
        for (ovra_tensor* t : {x1, x2, p1, p2, p3, p4}) fill_value(t, NAN);
        EXPECT_EQ(run_graph_threads(g, n_threads), OVRA_EXIT_SUCCESS);
        std::vector<std::vector<uint8_t>> out;
        for (ovra_tensor* t : {p1, p2, p3, p4}) out.push_back(bytes_of(t));
        return out;
    };
    const auto one = run_at(1);
    for (int64_t c = 0; c < 2; ++c) {
        for (int64_t r = 0; r < 80; ++r) {
            double ref3 = 0, ref4 = 0;
            for (int64_t k = 0; k < 256; ++k) {
                ref3 += (double)get_f32(w3, k, r) * (2.0 * get_f32(x, k, c));
                ref4 += (double)get_f32(w3, k, r) * get_f32(z, k, c);
            }
            ASSERT_NEAR(get_f32(p3, r, c), ref3, 0.05 + 0.01 * std::fabs(ref3)) << r << " " << c;
            ASSERT_NEAR(get_f32(p4, r, c), ref4, 0.05 + 0.01 * std::fabs(ref4)) << r << " " << c;
        }
    }
    for (int n_threads : {2, 4, 8}) {
        for (int rep = 0; rep < 5; ++rep) EXPECT_TRUE(run_at(n_threads) == one) << n_threads << " threads";
    }

    // A buffer made as small as the shared scratch leaves no room for the
    // threads' own areas: the products convert their input as before.
    ovra_cplan plan = ovra_graph_plan(g, 4, nullptr);
    const size_t shared = ovra_row_size(OVRA_TYPE_BF16, 512) + 64 * 4;
    ASSERT_GT(plan.work_size, shared);
    plan.work_size = shared;
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    for (ovra_tensor* t : {x1, x2, p1, p2, p3, p4}) fill_value(t, NAN);
    ASSERT_EQ(ovra_graph_compute(g, &plan), OVRA_EXIT_SUCCESS);
    std::vector<std::vector<uint8_t>> out;
    for (ovra_tensor* t : {p1, p2, p3, p4}) out.push_back(bytes_of(t));
    EXPECT_TRUE(out == one);
}

TEST_F(CpuGraphDeath, PlanPreconditions) {
    arena a;
    ovra_tensor* w = a.tensor(OVRA_TYPE_BF16, {8, 8});
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {8, 2});
    ovra_cgraph* g = a.graph(mul_mat(a, w, x));
    ovra_cplan plan = ovra_graph_plan(g, 2, nullptr);
    ASSERT_GT(plan.work_size, 0u);
    EXPECT_DEATH(ovra_graph_compute(g, &plan),
                 "OVRA_ASSERT\\(cplan->work_size == 0 \\|\\| cplan->work_data != NULL\\) failed");
    plan.n_threads = 0;
    EXPECT_DEATH(ovra_graph_compute(g, &plan), "OVRA_ASSERT\\(cplan->n_threads > 0\\) failed");
    EXPECT_DEATH(ovra_graph_compute(g, nullptr), "OVRA_ASSERT\\(cplan\\) failed");
}

TEST_F(CpuGraphDeath, OperatorWithoutKernelStops) {
    arena a;
    // ARGSORT has a kernel for F32 sources only.
    ovra_tensor* x = a.tensor(OVRA_TYPE_F16, {8});
    ovra_tensor* y = a.node(OVRA_OP_ARGSORT, OVRA_TYPE_I32, {8}, {x});
    ovra_cgraph* g = a.graph(y);
    EXPECT_DEATH(run_graph_threads(g, 1), "fatal error");
}

}  // namespace

namespace {

// The switch is read once per process, so the check runs in a fresh one.
TEST(CpuGraphFusionSwitch, EnvironmentDisablesFusion) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("OVRA_CPU_DISABLE_FUSION", "1", 1);
    EXPECT_EXIT(
        {
            ovra_cpu_init();
            arena a;
            fusion_graph f = make_fusion_graph(a, OVRA_TYPE_F32, true, false);
            const bool ran = run_graph_threads(f.g, 2) == OVRA_EXIT_SUCCESS;
            // Unfused, the RMS_NORM node writes its own result.
            exit(ran && ovra_cpu_fusion_disabled && get_f32(f.norm, 0, 0, 0) != 123.0f ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    unsetenv("OVRA_CPU_DISABLE_FUSION");
}

}  // namespace
