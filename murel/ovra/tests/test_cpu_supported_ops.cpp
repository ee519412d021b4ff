// What the CPU device says it supports, it computes: every operator of the
// table over F32, F16 and BF16 inputs is built on a small tensor, asked
// about, and, when accepted, run. The cases run in child processes, so a
// kernel that stops the process names its case instead of ending the test.
#include "cpu_test_util.h"

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>

#include "child-process.h"

using namespace cpu_test;

namespace {

using builder = std::function<ovra_tensor*(arena&, ovra_tensor* x)>;

struct op_case {
    const char* name;
    builder build;  // x is {8, 4, 2} of the type under test, filled in [-1, 1]
};

ovra_tensor* f32(arena& a, std::vector<int64_t> ne, float v = 0.5f) {
    ovra_tensor* t = a.tensor(OVRA_TYPE_F32, ne);
    fill_value(t, v);
    return t;
}

ovra_tensor* rows_of(arena& a, std::vector<int32_t> ids) {
    ovra_tensor* t = a.tensor(OVRA_TYPE_I32, {int64_t(ids.size())});
    memcpy(t->data, ids.data(), ids.size() * sizeof(int32_t));
    return t;
}

const std::vector<op_case>& cases() {
    static const std::vector<op_case> c = {
        {"norm", [](arena& a, ovra_tensor* x) { return ovra_norm(a.ctx, x, 1e-5f); }},
        {"rms_norm", [](arena& a, ovra_tensor* x) { return ovra_rms_norm(a.ctx, x, 1e-5f); }},
        {"l2_norm", [](arena& a, ovra_tensor* x) { return ovra_l2_norm(a.ctx, x, 1e-5f); }},
        {"group_norm", [](arena& a, ovra_tensor* x) { return ovra_group_norm(a.ctx, x, 2, 1e-5f); }},
        {"sum_rows", [](arena& a, ovra_tensor* x) { return ovra_sum_rows(a.ctx, x); }},
        {"mean", [](arena& a, ovra_tensor* x) { return ovra_mean(a.ctx, x); }},
        {"sum", [](arena& a, ovra_tensor* x) { return ovra_sum(a.ctx, x); }},
        {"cumsum", [](arena& a, ovra_tensor* x) { return ovra_cumsum(a.ctx, x); }},
        {"argmax", [](arena& a, ovra_tensor* x) { return ovra_argmax(a.ctx, ovra_reshape_2d(a.ctx, x, 8, 8)); }},
        {"argsort", [](arena& a, ovra_tensor* x) { return ovra_argsort(a.ctx, x, OVRA_SORT_ORDER_DESC); }},
        {"top_k", [](arena& a, ovra_tensor* x) { return ovra_top_k(a.ctx, x, 3); }},
        {"pad", [](arena& a, ovra_tensor* x) { return ovra_pad(a.ctx, x, 2, 1, 0, 0); }},
        {"pad_ext", [](arena& a, ovra_tensor* x) { return ovra_pad_ext(a.ctx, x, 1, 2, 0, 1, 0, 0, 0, 0); }},
        {"pool_1d", [](arena& a, ovra_tensor* x) { return ovra_pool_1d(a.ctx, x, OVRA_OP_POOL_AVG, 2, 2, 0); }},
        {"interpolate", [](arena& a, ovra_tensor* x) { return ovra_interpolate(a.ctx, x, 16, 8, 2, 1, 0); }},
        {"concat", [](arena& a, ovra_tensor* x) { return ovra_concat(a.ctx, x, x, 1); }},
        {"repeat", [](arena& a, ovra_tensor* x) { return ovra_repeat_4d(a.ctx, x, 16, 4, 2, 2); }},
        {"cont of a transpose", [](arena& a, ovra_tensor* x) { return ovra_cont(a.ctx, ovra_transpose(a.ctx, x)); }},
        {"cast to F32", [](arena& a, ovra_tensor* x) { return ovra_cast(a.ctx, x, OVRA_TYPE_F32); }},
        {"get_rows", [](arena& a, ovra_tensor* x) {
             return ovra_get_rows(a.ctx, ovra_reshape_2d(a.ctx, x, 8, 8), rows_of(a, {3, 0, 1}));
         }},
        {"diag", [](arena& a, ovra_tensor* x) { return ovra_diag(a.ctx, ovra_view_1d(a.ctx, x, 8, 0)); }},
        {"scale", [](arena& a, ovra_tensor* x) { return ovra_scale(a.ctx, x, 0.5f); }},
        {"clamp", [](arena& a, ovra_tensor* x) { return ovra_clamp(a.ctx, x, -0.5f, 0.5f); }},
        {"sqr", [](arena& a, ovra_tensor* x) { return ovra_sqr(a.ctx, x); }},
        {"sqrt", [](arena& a, ovra_tensor* x) { return ovra_sqrt(a.ctx, ovra_abs(a.ctx, x)); }},
        {"log", [](arena& a, ovra_tensor* x) { return ovra_log(a.ctx, ovra_abs(a.ctx, x)); }},
        {"sin", [](arena& a, ovra_tensor* x) { return ovra_sin(a.ctx, x); }},
        {"unary silu", [](arena& a, ovra_tensor* x) { return ovra_unary(a.ctx, x, OVRA_UNARY_OP_SILU); }},
        {"unary gelu", [](arena& a, ovra_tensor* x) { return ovra_unary(a.ctx, x, OVRA_UNARY_OP_GELU); }},
        {"unary exp", [](arena& a, ovra_tensor* x) { return ovra_unary(a.ctx, x, OVRA_UNARY_OP_EXP); }},
        {"swiglu", [](arena& a, ovra_tensor* x) { return ovra_swiglu(a.ctx, x); }},
        {"soft_max", [](arena& a, ovra_tensor* x) { return ovra_soft_max(a.ctx, x); }},
        {"add", [](arena& a, ovra_tensor* x) { return ovra_add(a.ctx, x, x); }},
        {"mul by F32", [](arena& a, ovra_tensor* x) { return ovra_mul(a.ctx, x, f32(a, {8, 1, 1})); }},
        {"div", [](arena& a, ovra_tensor* x) { return ovra_div(a.ctx, x, x); }},
        {"mul_mat by F32", [](arena& a, ovra_tensor* x) { return ovra_mul_mat(a.ctx, x, f32(a, {8, 3, 2})); }},
        {"rope", [](arena& a, ovra_tensor* x) {
             ovra_tensor* q = ovra_reshape_3d(a.ctx, ovra_cont(a.ctx, x), 8, 2, 4);
             return ovra_rope_ext(a.ctx, q, rows_of(a, {0, 1, 2, 3}), nullptr, 8, 0, 0, 10000.0f, 1.0f, 0.0f,
                                  1.0f, 0.0f, 0.0f);
         }},
    };
    return c;
}

// What became of a case: it ran, the device refused it, its run reported a
// failure, its constructor stopped the process (an argument check: a type the
// constructor does not take is not the backend's concern), or the process
// stopped while the device was asked or the graph ran.
enum case_result { RAN = 0, NOT_SUPPORTED = 4, COMPUTE_FAILED = 5, REFUSED_BY_CONSTRUCTOR = -2, STOPPED = -3 };

struct case_outcome {
    int result;
    int status;  // the child's exit status, for STOPPED
};

using case_builder = std::function<ovra_tensor*(arena&)>;

// Asks the CPU device about the graph of `build` and runs it when accepted.
int ask_and_run(const case_builder& build, size_t index) {
    arena a(16u << 20);
    ovra_tensor* out = build(a);
    printf("@%zu built\n", index);
    fflush(stdout);
    ovra_backend_dev_t dev = ovra_backend_reg_dev_get(ovra_backend_cpu_reg(), 0);
    ovra_cgraph* g = a.graph(out);
    for (int i = 0; i < ovra_graph_n_nodes(g); i++) {
        if (!ovra_backend_dev_supports_op(dev, ovra_graph_node(g, i))) return NOT_SUPPORTED;
    }
    return run_graph_threads(g, 2) == OVRA_EXIT_SUCCESS ? RAN : COMPUTE_FAILED;
}

// The child's side: the cases from the one its job names, in order, each
// with a line when it is built and one with its result.
void serve_cases(const std::vector<case_builder>& builds, const char* job) {
    ovra_log_set([](ovra_log_level, const char*, void*) {}, nullptr);
    for (size_t i = size_t(strtoull(job, nullptr, 10)); i < builds.size(); i++) {
        const int r = ask_and_run(builds[i], i);
        printf("@%zu result %d\n", i, r);
        fflush(stdout);
    }
    child_process::finish(0);
}

// Runs the cases of `test` in child processes: one child runs them in order,
// and when one stops it, the next child starts after that case.
std::vector<case_outcome> run_cases(const char* test, size_t n) {
    std::vector<case_outcome> out(n, {STOPPED, -1});
    std::vector<bool> done(n, false);
    for (size_t next = 0; next < n;) {
        const child_process::outcome child = child_process::run_self(test, std::to_string(next));
        if (child.status == -1) {
            ADD_FAILURE() << "the child process of " << test << " did not run";
            break;
        }
        bool built = false;  // the last case reached
        std::istringstream lines(child.out);
        for (std::string line; std::getline(lines, line);) {
            size_t i = 0;
            int r = 0;
            char word[16] = {0};
            if (sscanf(line.c_str(), "@%zu %15s %d", &i, word, &r) < 2 || i < next || i >= n) continue;
            if (strcmp(word, "result") == 0) {
                out[i] = {r, 0};
                done[i] = true;
                built = false;
            } else {
                built = true;
            }
        }
        while (next < n && done[next]) next++;
        if (next == n) break;
        // The case the child was at when it ended: its constructor stopped it,
        // or its run did (a clean end before every result counts as that).
        out[next] = {built || child.status == 0 ? STOPPED : REFUSED_BY_CONSTRUCTOR, child.status};
        done[next] = true;
        next++;
    }
    return out;
}

std::string describe(const case_outcome& o) {
    return o.result == STOPPED ? "a stopped process (status " + std::to_string(o.status) + ")"
                               : "result " + std::to_string(o.result);
}

bool acceptable(int result) { return result == RAN || result == NOT_SUPPORTED || result == REFUSED_BY_CONSTRUCTOR; }

const ovra_type k_input_types[] = {OVRA_TYPE_F32, OVRA_TYPE_F16, OVRA_TYPE_BF16};

TEST(CpuSupportedOps, EveryAcceptedCombinationRuns) {
    std::vector<case_builder> builds;
    for (const op_case& c : cases()) {
        for (ovra_type type : k_input_types) {
            builds.push_back([&c, type](arena& a) {
                ovra_tensor* x = a.tensor(type, {8, 4, 2});
                std::mt19937 rng(7);
                fill_uniform(x, rng);
                return c.build(a, x);
            });
        }
    }
    if (const char* job = child_process::job()) serve_cases(builds, job);
    const std::vector<case_outcome> outcomes = run_cases("CpuSupportedOps.EveryAcceptedCombinationRuns", builds.size());
    size_t k = 0;
    for (const op_case& c : cases()) {
        for (ovra_type type : k_input_types) {
            const case_outcome& o = outcomes[k++];
            EXPECT_TRUE(acceptable(o.result))
                << c.name << " on " << ovra_type_name(type) << " is accepted but ended with " << describe(o);
            if (type == OVRA_TYPE_F32) {
                EXPECT_EQ(o.result, RAN) << c.name << " on F32: " << describe(o);
            }
        }
    }
}

// Operators that read a model's weights, over a weight of every element type:
// what a model file may hold. The weight's data are zero bytes, which every
// format reads as some value; the run must only not stop the process.
struct weight_case {
    const char* name;
    std::function<ovra_tensor*(arena&, ovra_tensor* w)> build;
    std::vector<int64_t> ne;        // the weight's shape
    std::vector<ovra_type> runs;    // types that must be accepted and run
};

ovra_tensor* zeros(arena& a, ovra_type type, const std::vector<int64_t>& ne) {
    ovra_tensor* t = a.tensor(type, ne);
    memset(t->data, 0, ovra_nbytes(t));
    return t;
}

const std::vector<weight_case>& weight_cases() {
    static const std::vector<weight_case> c = {
        {"mul_mat", [](arena& a, ovra_tensor* w) { return ovra_mul_mat(a.ctx, w, f32(a, {256, 3})); }, {256, 4},
         {OVRA_TYPE_F32, OVRA_TYPE_F16, OVRA_TYPE_BF16, OVRA_TYPE_Q8_0, OVRA_TYPE_Q4_K}},
        {"mul_mat_id", [](arena& a, ovra_tensor* w) {
             ovra_tensor* ids = a.tensor(OVRA_TYPE_I32, {1, 3});
             memset(ids->data, 0, ovra_nbytes(ids));
             return ovra_mul_mat_id(a.ctx, w, f32(a, {256, 1, 3}), ids);
         }, {256, 4, 2}, {OVRA_TYPE_F32, OVRA_TYPE_F16, OVRA_TYPE_Q8_0}},
        {"mul by the weight", [](arena& a, ovra_tensor* w) { return ovra_mul(a.ctx, f32(a, {256, 3}), w); }, {256},
         {OVRA_TYPE_F32}},
        {"add of the weight", [](arena& a, ovra_tensor* w) { return ovra_add(a.ctx, f32(a, {256, 3}), w); }, {256},
         {OVRA_TYPE_F32}},
        {"sub of the weight", [](arena& a, ovra_tensor* w) { return ovra_sub(a.ctx, f32(a, {256, 3}), w); }, {256},
         {OVRA_TYPE_F32}},
        {"div by the weight", [](arena& a, ovra_tensor* w) { return ovra_div(a.ctx, f32(a, {256, 3}), w); }, {256},
         {OVRA_TYPE_F32}},
        {"weight plus F32", [](arena& a, ovra_tensor* w) { return ovra_add(a.ctx, w, f32(a, {256, 2})); }, {256, 2},
         {OVRA_TYPE_F32, OVRA_TYPE_F16, OVRA_TYPE_BF16, OVRA_TYPE_Q8_0}},
        {"weight times F32", [](arena& a, ovra_tensor* w) { return ovra_mul(a.ctx, w, f32(a, {256, 2})); }, {256, 2},
         {OVRA_TYPE_F32, OVRA_TYPE_F16, OVRA_TYPE_BF16}},
        {"ssm_conv", [](arena& a, ovra_tensor* w) { return ovra_ssm_conv(a.ctx, f32(a, {4 + 2, 8, 1}), w); }, {4, 8},
         {OVRA_TYPE_F32}},
        {"get_rows", [](arena& a, ovra_tensor* w) { return ovra_get_rows(a.ctx, w, rows_of(a, {1, 0})); }, {256, 2},
         {OVRA_TYPE_F32, OVRA_TYPE_F16, OVRA_TYPE_BF16, OVRA_TYPE_Q8_0, OVRA_TYPE_Q6_K}},
        {"conv_2d_direct", [](arena& a, ovra_tensor* w) {
             return ovra_conv_2d_direct(a.ctx, w, f32(a, {6, 5, 2, 1}), 1, 1, 1, 1, 1, 1);
         }, {3, 3, 2, 2}, {OVRA_TYPE_F32, OVRA_TYPE_F16}},
        {"conv_1d_ph", [](arena& a, ovra_tensor* w) { return ovra_conv_1d_ph(a.ctx, w, f32(a, {9, 2}), 1, 1); },
         {3, 2, 2}, {OVRA_TYPE_F32, OVRA_TYPE_F16}},
    };
    return c;
}

TEST(CpuSupportedOps, WeightsOfEveryTypeAreRunOrRefused) {
    std::vector<case_builder> builds;
    std::vector<std::pair<const weight_case*, ovra_type>> named;
    for (const weight_case& c : weight_cases()) {
        for (int t = 0; t < OVRA_TYPE_COUNT; t++) {
            const ovra_type type = ovra_type(t);
            if (ovra_blck_size(type) == 0 || ovra_type_size(type) == 0) continue;  // ids no type has
            if (c.ne[0] % ovra_blck_size(type) != 0) continue;
            builds.push_back([&c, type](arena& a) { return c.build(a, zeros(a, type, c.ne)); });
            named.emplace_back(&c, type);
        }
    }
    if (const char* job = child_process::job()) serve_cases(builds, job);
    const std::vector<case_outcome> outcomes = run_cases("CpuSupportedOps.WeightsOfEveryTypeAreRunOrRefused", builds.size());
    for (size_t k = 0; k < named.size(); k++) {
        const weight_case& c = *named[k].first;
        const ovra_type type = named[k].second;
        const bool must_run = std::find(c.runs.begin(), c.runs.end(), type) != c.runs.end();
        if (must_run) {
            EXPECT_EQ(outcomes[k].result, RAN) << c.name << " of " << ovra_type_name(type) << ": " << describe(outcomes[k]);
        } else {
            EXPECT_TRUE(acceptable(outcomes[k].result))
                << c.name << " of " << ovra_type_name(type) << " is accepted but ended with " << describe(outcomes[k]);
        }
    }
}

// Rotations the kernel cannot turn: an odd or too wide rotated part.
TEST(CpuSupportedOps, RopeShapesOutsideTheKernelAreRefused) {
    arena a;
    ovra_backend_dev_t dev = ovra_backend_reg_dev_get(ovra_backend_cpu_reg(), 0);
    ovra_tensor* q = f32(a, {8, 2, 4});
    ovra_tensor* pos = rows_of(a, {0, 1, 2, 3});
    auto rope = [&](int n_dims, int mode, ovra_tensor* factors) {
        return ovra_rope_ext(a.ctx, q, pos, factors, n_dims, mode, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    };
    for (int mode : {OVRA_ROPE_TYPE_NORMAL, OVRA_ROPE_TYPE_NEOX}) {
        EXPECT_TRUE(ovra_backend_dev_supports_op(dev, rope(6, mode, nullptr))) << mode;
        EXPECT_TRUE(ovra_backend_dev_supports_op(dev, rope(8, mode, f32(a, {4})))) << mode;
        EXPECT_FALSE(ovra_backend_dev_supports_op(dev, rope(7, mode, nullptr))) << mode;
        EXPECT_FALSE(ovra_backend_dev_supports_op(dev, rope(10, mode, nullptr))) << mode;
    }
}

// The four operators whose F16 forms stopped the process: the device now refuses them.
TEST(CpuSupportedOps, HalfPrecisionNormsSumsAndPadsAreRefused) {
    arena a;
    ovra_backend_dev_t dev = ovra_backend_reg_dev_get(ovra_backend_cpu_reg(), 0);
    ovra_tensor* x = a.tensor(OVRA_TYPE_F16, {8, 4});
    for (ovra_tensor* t : {ovra_norm(a.ctx, x, 1e-5f), ovra_rms_norm(a.ctx, x, 1e-5f), ovra_sum_rows(a.ctx, x),
                           ovra_pad(a.ctx, x, 1, 0, 0, 0)}) {
        EXPECT_FALSE(ovra_backend_dev_supports_op(dev, t)) << ovra_op_name(t->op);
    }
    ovra_tensor* y = a.tensor(OVRA_TYPE_F32, {8, 4});
    for (ovra_tensor* t : {ovra_norm(a.ctx, y, 1e-5f), ovra_rms_norm(a.ctx, y, 1e-5f), ovra_sum_rows(a.ctx, y),
                           ovra_pad(a.ctx, y, 1, 0, 0, 0)}) {
        EXPECT_TRUE(ovra_backend_dev_supports_op(dev, t)) << ovra_op_name(t->op);
    }
}

}  // namespace
