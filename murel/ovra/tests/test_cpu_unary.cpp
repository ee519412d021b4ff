// Unary element-wise kernels against a double-precision reference, over the
// five type pairs they serve, with the row split, strides and edge values.
#include "cpu_test_util.h"
#include "numpy_ref.h"

using namespace cpu_test;

namespace {

// Runs unary kernels on small tensors and checks the output against scalar formulas in double,
// NumPy results or exact bit patterns. A test takes tensors from an arena, fills the source,
// builds a node naming it as input, and hands the node to run_split, which calls the kernel once
// per share in the calling thread. Results are read back as floats and compared within a
// tolerance, or as raw bytes where two runs must agree exactly. The two tables drive the broad
// accuracy test, and the other tests build their nodes one by one for thread splits, strides,
// special values and forbidden type pairs.
typedef void (*forward_fn)(const ovra_compute_params*, ovra_tensor*);

struct unary_case {
    const char* name;
    forward_fn fn;
    double (*ref)(double);
    float lo, hi;  // input range
};

double r_abs(double x) { return std::fabs(x); }
// Both comparisons are false for NaN and for either zero, so all three give +0; EdgeValues pins
// the same for the kernel.
double r_sgn(double x) { return x > 0 ? 1 : (x < 0 ? -1 : 0); }
double r_neg(double x) { return -x; }
double r_step(double x) { return x > 0 ? 1 : 0; }
double r_tanh(double x) { return std::tanh(x); }
// expm1 keeps the digits that exp(x) - 1 would lose for x just below zero.
double r_elu(double x) { return x > 0 ? x : std::expm1(x); }
double r_relu(double x) { return x > 0 ? x : 0; }
double r_sigmoid(double x) { return 1 / (1 + std::exp(-x)); }
// For x = 1 the clamp gives 4/6 and the product 0.667; below -3 the factor is 0, above 3 it is 1.
double r_hardswish(double x) { return std::fmin(1, std::fmax(0, (x + 3) / 6)) * x; }
double r_hardsigmoid(double x) { return std::fmin(1, std::fmax(0, (x + 3) / 6)); }
double r_exp(double x) { return std::exp(x); }
double r_expm1(double x) { return std::exp(x) - 1; }
// At x = 20 the exact value exceeds x by about 2e-9, far inside the test's tolerance, so returning
// x from there on costs nothing. EdgeValues checks that the kernel switches at the same point.
double r_softplus(double x) { return x > 20 ? x : std::log1p(std::exp(x)); }
double r_floor(double x) { return std::floor(x); }
double r_ceil(double x) { return std::ceil(x); }
// Halves go away from zero, 2.5 to 3 and -2.5 to -3, not to the even neighbour.
double r_round(double x) { return std::round(x); }
double r_trunc(double x) { return std::trunc(x); }
double r_sqr(double x) { return x * x; }
double r_sqrt(double x) { return std::sqrt(x); }
double r_log(double x) { return std::log(x); }
double r_sin(double x) { return std::sin(x); }
double r_cos(double x) { return std::cos(x); }

// Each range keeps its function within its domain and reaches its branches: sqrt and log start at
// 0.01, hardswish and hardsigmoid go past the clamps at -3 and 3, and softplus goes past its
// cutoff at 20.
const unary_case k_cases[] = {
    {"abs", ovra_compute_forward_abs, r_abs, -3, 3},
    {"sgn", ovra_compute_forward_sgn, r_sgn, -3, 3},
    {"neg", ovra_compute_forward_neg, r_neg, -3, 3},
    {"step", ovra_compute_forward_step, r_step, -3, 3},
    {"tanh", ovra_compute_forward_tanh, r_tanh, -3, 3},
    {"elu", ovra_compute_forward_elu, r_elu, -3, 3},
    {"relu", ovra_compute_forward_relu, r_relu, -3, 3},
    {"sigmoid", ovra_compute_forward_sigmoid, r_sigmoid, -6, 6},
    {"hardswish", ovra_compute_forward_hardswish, r_hardswish, -5, 5},
    {"hardsigmoid", ovra_compute_forward_hardsigmoid, r_hardsigmoid, -5, 5},
    {"exp", ovra_compute_forward_exp, r_exp, -4, 4},
    {"expm1", ovra_compute_forward_expm1, r_expm1, -3, 3},
    {"softplus", ovra_compute_forward_softplus, r_softplus, -25, 25},
    {"floor", ovra_compute_forward_floor, r_floor, -5, 5},
    {"ceil", ovra_compute_forward_ceil, r_ceil, -5, 5},
    {"round", ovra_compute_forward_round, r_round, -5, 5},
    {"trunc", ovra_compute_forward_trunc, r_trunc, -5, 5},
    {"sqr", ovra_compute_forward_sqr, r_sqr, -4, 4},
    {"sqrt", ovra_compute_forward_sqrt, r_sqrt, 0.01f, 9},
    {"log", ovra_compute_forward_log, r_log, 0.01f, 9},
    {"sin", ovra_compute_forward_sin, r_sin, -6, 6},
    {"cos", ovra_compute_forward_cos, r_cos, -6, 6},
};

struct type_pair {
    ovra_type src, dst;
};

// The destination has the source's type or is F32. Narrowing from F32 is not among the pairs, and
// UnsupportedPairsStop expects it to abort.
const type_pair k_pairs[] = {
    {OVRA_TYPE_F32, OVRA_TYPE_F32}, {OVRA_TYPE_F16, OVRA_TYPE_F16},   {OVRA_TYPE_F16, OVRA_TYPE_F32},
    {OVRA_TYPE_BF16, OVRA_TYPE_BF16}, {OVRA_TYPE_BF16, OVRA_TYPE_F32},
};

// Runs a kernel as nth threads would, one share after the other.
void run_split(forward_fn fn, ovra_tensor* dst, int nth) {
    // Shares run in sequence, so this tests how rows are divided, not how threads interact.
    // Together the nth calls must cover every row.
    for (int ith = 0; ith < nth; ++ith) {
        ovra_compute_params p = {ith, nth, 0, nullptr, nullptr, false};
        fn(&p, dst);
    }
}

class CpuUnary : public ::testing::Test {
protected:
    void SetUp() override { ovra_cpu_init(); }
};

TEST_F(CpuUnary, MatchesDoubleReferenceForEveryTypePair) {
    // One generator feeds all cases in turn, so adding or moving a case changes the inputs of
    // those after it.
    std::mt19937 rng(7);
    for (const unary_case& c : k_cases) {
        for (const type_pair& tp : k_pairs) {
            arena a;
            // Rows of 37 are four blocks of eight and five left over; the 5 * 2 = 10 rows do not
            // divide evenly by the three shares.
            ovra_tensor* x = a.tensor(tp.src, {37, 5, 2, 1});
            fill_uniform(x, rng, c.lo, c.hi);
            ovra_tensor* y = a.node(OVRA_OP_UNARY, tp.dst, {37, 5, 2, 1}, {x});
            run_split(c.fn, y, 3);
            for_each_index(y, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                // The input is read back from the tensor, so the rounding done when it was stored
                // as F16 or BF16 is not charged to the kernel.
                const double xin = get_f32(x, i0, i1, i2, i3);
                const double ref = through(tp.dst, (float)c.ref(xin));
                const double got = get_f32(y, i0, i1, i2, i3);
                // The relative part scales with the destination's precision; the constant 2e-6
                // covers results near zero, such as sin near pi or log near 1, where a relative
                // bound shrinks to nothing.
                const double tol = 2 * type_eps(tp.dst) * std::fabs(ref) + 2e-6;
                ASSERT_NEAR(got, ref, tol) << c.name << " " << ovra_type_name(tp.src) << "->"
                                           << ovra_type_name(tp.dst) << " x=" << xin;
            });
        }
    }
}

// Distance in units in the last place between two finite floats.
int64_t ulp_distance(float a, float b) {
    // Float bits are sign and magnitude, so negative values are mapped to minus their magnitude to
    // make the integers ascend with the floats. Both zeros map to 0, and the smallest subnormals
    // to 1 and -1, a distance of 2.
    auto ordered = [](float v) {
        int32_t i;
        memcpy(&i, &v, 4);
        return i < 0 ? -static_cast<int64_t>(i & 0x7fffffff) : static_cast<int64_t>(i);
    };
    // The 64-bit type is needed: two large floats of opposite sign lie more than 2^31 steps apart.
    return std::llabs(ordered(a) - ordered(b));
}

// Sine and cosine reduce the argument by multiples of pi/2 themselves: within
// 2 ulp of NumPy's double result rounded to single precision, over zeros,
// subnormals, the neighbours of multiples of pi/2 and of the points halfway
// between (where the multiple chosen changes), the bound of the reduction, huge
// arguments, infinities and NaN; the same bits at any thread count.
TEST_F(CpuUnary, SineAndCosineWithinTwoUlpOfNumPy) {
    std::vector<float> xs = {0.0f, -0.0f, 1e-45f, -1e-45f, 1e-38f, 3e-20f, -1e-8f, 1e-4f, 0.5f, 1.0f, -2.0f,
                             16777215.0f, 16777216.0f, -16777216.0f, 16777218.0f, 3e7f, 1e10f, -1e20f, 3.4e38f,
                             INFINITY, -INFINITY, NAN, -NAN};
    // h = 0 gives multiples of pi/2 and h = 0.5 the points halfway to the next; k = 1 yields about
    // 1.5708 and 2.3562.
    for (double k : {1.0, -1.0, 2.0, 3.0, 4.0, 7.0, 100.0, 1001.0, -4097.0, 65535.0, 1e6, 1e7 + 1})
        for (double h : {0.0, 0.5}) {
            const float c = static_cast<float>((k + h) * M_PI / 2);
            // Stepping towards 0 and towards 2c takes the neighbours on both sides, for negative c
            // as well.
            xs.insert(xs.end(), {c, std::nextafter(c, 0.0f), std::nextafter(c, 2 * c)});
        }
    // The floats nearest to a multiple of pi/2 (up to 2^24, by a search): tiny remainders.
    xs.insert(xs.end(), {1.5707964f, 252.89821f, 2709675.5f, 8129026.5f, 10838702.0f, 16258053.0f});
    std::mt19937 rng(11);
    for (float span : {4.0f, 100.0f, 1e4f, 1e6f, 1.6e7f}) {
        std::uniform_real_distribution<float> d(-span, span);
        for (int i = 0; i < 200; ++i) xs.push_back(d(rng));
    }
    // Past 2^24 the reduction takes its own bits of 2/pi: every exponent up to the largest float.
    std::uniform_real_distribution<float> significand(1.0f, 2.0f);
    // The list of signs has three entries and each draws a new significand, so every exponent gets
    // two positive inputs and one negative. 127 is the largest exponent of a finite float.
    for (int e = 24; e < 128; ++e)
        for (float sign : {1.0f, -1.0f, 1.0f}) xs.push_back(sign * std::ldexp(significand(rng), e));
    // The lists add up to 1413 values, which leaves five over from blocks of eight or of sixteen.
    const int64_t n = static_cast<int64_t>(xs.size());

    numpy_ref::session np;
    // Widening float to double is exact, so NumPy sees the same arguments as the kernel; its
    // result is rounded to single precision once, at the end.
    np.put("x", std::vector<double>(xs.begin(), xs.end()), {n});
    ASSERT_TRUE(np.run("with np.errstate(all='ignore'):\n"
                       "    s = np.sin(x).astype(np.float32)\n"
                       "    c = np.cos(x).astype(np.float32)\n",
                       {"s", "c"}));
    // Each form (eight lanes at a time where there are 512-bit vectors) to the same bits.
    std::vector<uint8_t> first[2];
    // The form is the outer loop, so both functions have finished in one form before the next
    // begins. The comparison through first relies on this.
    for (const bool wide : wide_forms())
    for (bool cosine : {false, true}) {
        SCOPED_TRACE(form_name(wide));
        // A named object lives to the end of the iteration, past both run_split calls; a temporary
        // would be gone before them.
        wide_form form(wide);
        const std::vector<double>& ref = np.out(cosine ? "c" : "s");
        // Must stop the test on a mismatch, because ref is indexed by positions of xs below.
        ASSERT_EQ(ref.size(), xs.size());
        arena a;
        // Rows of odd length exercise the partial blocks.
        ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {n});
        for (int64_t i = 0; i < n; ++i) set_f32(x, xs[i], i);
        ovra_tensor* y1 = a.node(cosine ? OVRA_OP_COS : OVRA_OP_SIN, OVRA_TYPE_F32, {n}, {x});
        // As 1 x n each value is a row of its own, so seven shares have rows to divide; the n x 1
        // tensor has one row that cannot be split.
        ovra_tensor* xr = ovra_reshape_2d(a.ctx, x, 1, n);
        ovra_tensor* y7 = a.node(cosine ? OVRA_OP_COS : OVRA_OP_SIN, OVRA_TYPE_F32, {1, n}, {xr});
        const forward_fn fn = cosine ? ovra_compute_forward_cos : ovra_compute_forward_sin;
        run_split(fn, y1, 1);
        run_split(fn, y7, 7);
        // Comparing bytes also covers NaN results, which would never compare equal as floats. It
        // sets one long row against rows of a single element.
        EXPECT_EQ(memcmp(y1->data, y7->data, n * sizeof(float)), 0) << (cosine ? "cos" : "sin");
        // The form that is not wide has to come first in wide_forms(), since it fills the entry
        // that the wide one is compared with.
        if (!wide) first[cosine] = bytes_of(y1);
        else EXPECT_EQ(bytes_of(y1), first[cosine]) << (cosine ? "cos" : "sin");
        for (int64_t i = 0; i < n; ++i) {
            const float got = get_f32(y1, i), want = static_cast<float>(ref[i]);
            // NaN is handled before ulp_distance, whose result means nothing for it. Infinite
            // inputs end up here too, as their sine and cosine are NaN.
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(got)) << (cosine ? "cos" : "sin") << " x=" << xs[i];
                continue;
            }
            EXPECT_LE(ulp_distance(got, want), 2) << (cosine ? "cos" : "sin") << std::hexfloat << " x=" << xs[i]
                                                  << " got " << got << " want " << want;
            // ulp_distance treats -0 and +0 as equal, so the sign of a zero result needs its own
            // check.
            if (!cosine && xs[i] == 0.0f) {
                EXPECT_EQ(std::signbit(got), std::signbit(xs[i])) << "sin(-0)";
            }
        }
    }
}

TEST_F(CpuUnary, XieluMatchesReference) {
    const float alpha_n = 0.8f, alpha_p = 1.3f, beta = 0.5f, eps = -1e-6f;
    std::mt19937 rng(3);
    for (const type_pair& tp : k_pairs) {
        arena a;
        ovra_tensor* x = a.tensor(tp.src, {33, 4});
        fill_uniform(x, rng, -4, 4);
        ovra_tensor* y = a.unary(OVRA_UNARY_OP_XIELU, tp.dst, x);
        y->type = tp.dst;
        const float params[4] = {alpha_n, alpha_p, beta, eps};
        // The floats are copied as raw bits into the slots from index 1 on, in the order alpha_n,
        // alpha_p, beta, eps; slot 0 is not touched.
        memcpy(&y->op_params[1], params, sizeof(params));
        run_split(ovra_compute_forward_xielu, y, 2);
        for_each_index(y, [&](int64_t i0, int64_t i1, int64_t, int64_t) {
            const double v = get_f32(x, i0, i1);
            // v = 2 gives 0.5 * 2 + 1.3 * 4 = 6.2, and v = -1 gives -0.5 + (-0.632 + 1) * 0.8 =
            // -0.206. For v between eps and 0 the exponent is held at eps.
            const double ref = v > 0 ? beta * v + alpha_p * v * v
                                     : beta * v + (std::expm1(std::fmin(v, (double)eps)) - v) * alpha_n;
            const double r = through(tp.dst, (float)ref);
            ASSERT_NEAR(get_f32(y, i0, i1), r, 2 * type_eps(tp.dst) * std::fabs(r) + 2e-6) << v;
        });
    }
}

TEST_F(CpuUnary, RowSplitGivesSameBytesForOneToEightThreads) {
    std::mt19937 rng(11);
    arena a;
    ovra_tensor* x = a.tensor(OVRA_TYPE_F16, {13, 10});
    fill_uniform(x, rng, -2, 2);
    ovra_tensor* y1 = a.node(OVRA_OP_UNARY, OVRA_TYPE_F16, {13, 10}, {x});
    run_split(ovra_compute_forward_tanh, y1, 1);
    const std::vector<uint8_t> expect = bytes_of(y1);
    // The rows per share round up, so with eight threads a share is two rows: the first five
    // threads take all ten and the last three must write nothing.
    for (int nth = 2; nth <= 8; ++nth) {
        ovra_tensor* y = a.node(OVRA_OP_UNARY, OVRA_TYPE_F16, {13, 10}, {x});
        // Filled with 0xFF, a row that no share writes shows up as a difference from the
        // one-thread result.
        memset(y->data, 0xFF, ovra_nbytes(y));
        run_split(ovra_compute_forward_tanh, y, nth);
        EXPECT_EQ(bytes_of(y), expect) << nth << " threads";
    }
}

TEST_F(CpuUnary, ThreadTakesWholeRowBlocks) {
    // 10 rows over 4 threads: rows 0-2, 3-5, 6-8, 9.
    arena a;
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {4, 10});
    fill_value(x, 2.0f);
    ovra_tensor* y = a.node(OVRA_OP_SQR, OVRA_TYPE_F32, {4, 10}, {x});
    // The share is 10 / 4 rounded up, 3 rows, and the last thread gets the one that remains.
    const int expect_first[4] = {0, 3, 6, 9};
    const int expect_last[4] = {2, 5, 8, 9};
    for (int ith = 0; ith < 4; ++ith) {
        // Cleared before each share, so a 4.0 can only come from the thread under test and a row
        // outside its range must still read 0.
        fill_value(y, 0.0f);
        ovra_compute_params p = {ith, 4, 0, nullptr, nullptr, false};
        ovra_compute_forward_sqr(&p, y);
        for (int r = 0; r < 10; ++r) {
            const bool mine = r >= expect_first[ith] && r <= expect_last[ith];
            EXPECT_EQ(get_f32(y, 0, r), mine ? 4.0f : 0.0f) << "thread " << ith << " row " << r;
        }
    }
}

TEST_F(CpuUnary, InPlaceAndPermutedSources) {
    std::mt19937 rng(5);
    arena a;
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {8, 3, 4});
    fill_uniform(x, rng);
    // A permutation of dimensions 1 and 2 keeps rows packed and is accepted.
    ovra_tensor* xp = ovra_permute(a.ctx, x, 0, 2, 1, 3);
    // The node takes the permuted shape {8, 4, 3}; the check below swaps i1 and i2 to find the
    // matching element of x.
    ovra_tensor* y = a.node(OVRA_OP_SIN, OVRA_TYPE_F32, {8, 4, 3}, {xp});
    run_split(ovra_compute_forward_sin, y, 2);
    for_each_index(y, [&](int64_t i0, int64_t i1, int64_t i2, int64_t) {
        // Sine rounds its own way (within 2 ulp of the math library's).
        EXPECT_FLOAT_EQ(get_f32(y, i0, i1, i2), sinf(get_f32(x, i0, i2, i1)));
    });

    // In place: the destination's data is the source's.
    ovra_tensor* inplace = ovra_view_tensor(a.ctx, x);
    inplace->op = OVRA_OP_SQR;
    inplace->src[0] = x;
    std::vector<float> before;
    // Saved first because the kernel overwrites x. The check relies on for_each_index visiting x
    // in the same order both times.
    for_each_index(x, [&](int64_t i0, int64_t i1, int64_t i2, int64_t) { before.push_back(get_f32(x, i0, i1, i2)); });
    run_split(ovra_compute_forward_sqr, inplace, 3);
    size_t k = 0;
    for_each_index(x, [&](int64_t i0, int64_t i1, int64_t i2, int64_t) {
        EXPECT_EQ(get_f32(x, i0, i1, i2), before[k] * before[k]);
        ++k;
    });
}

// The result is expected as bits, since +0 and -0 are equal as floats and NaN equals nothing.
struct edge_case {
    forward_fn fn;
    float x;
    uint32_t expect_bits;
};

uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

TEST_F(CpuUnary, EdgeValues) {
    const float nan = std::nanf("");
    const float neg_nan = -std::nanf("");
    // Ordered comparisons are false for NaN, hence the zeros for sgn, relu and step. expm1 of
    // 1e-10 is 0 because the exponential rounds to 1 in single precision before the subtraction.
    // Softplus is probed at its cutoff of 20 and just past it.
    const edge_case cases[] = {
        {ovra_compute_forward_sgn, -0.0f, bits(0.0f)},
        {ovra_compute_forward_sgn, nan, bits(0.0f)},
        {ovra_compute_forward_neg, 0.0f, bits(-0.0f)},
        {ovra_compute_forward_abs, neg_nan, bits(nan) & 0x7fffffff},
        {ovra_compute_forward_relu, nan, bits(0.0f)},
        {ovra_compute_forward_relu, -0.0f, bits(0.0f)},
        {ovra_compute_forward_step, nan, bits(0.0f)},
        {ovra_compute_forward_hardsigmoid, nan, bits(0.0f)},
        {ovra_compute_forward_expm1, 1e-10f, bits(0.0f)},
        {ovra_compute_forward_softplus, 20.0f, bits(log1pf(expf(20.0f)))},
        {ovra_compute_forward_softplus, 20.5f, bits(20.5f)},
        {ovra_compute_forward_round, 2.5f, bits(3.0f)},
        {ovra_compute_forward_round, -2.5f, bits(-3.0f)},
        {ovra_compute_forward_sqrt, -1.0f, bits(sqrtf(-1.0f))},
    };
    for (const edge_case& c : cases) {
        arena a;
        ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {1});
        memcpy(x->data, &c.x, 4);
        ovra_tensor* y = a.node(OVRA_OP_UNARY, OVRA_TYPE_F32, {1}, {x});
        run_split(c.fn, y, 1);
        uint32_t got;
        memcpy(&got, y->data, 4);
        // For NaN in and NaN expected, the sign and the NaN property are checked but not the
        // payload; in this table that is the abs row. The square root of -1 has an ordinary input,
        // so it must match the C library's bits exactly.
        if (std::isnan(c.x) && (c.expect_bits & 0x7f800000) == 0x7f800000) {
            EXPECT_EQ(got & 0x80000000u, c.expect_bits & 0x80000000u) << c.x;
            float gf;
            memcpy(&gf, &got, 4);
            EXPECT_TRUE(std::isnan(gf));
        } else {
            EXPECT_EQ(got, c.expect_bits) << "x=" << c.x;
        }
    }
    // NaN stays NaN through the exponential branches.
    const forward_fn nan_fns[] = {ovra_compute_forward_hardswish, ovra_compute_forward_elu,
                                  ovra_compute_forward_softplus, ovra_compute_forward_sigmoid};
    // Hardswish belongs here although hardsigmoid turns NaN into 0: its last step multiplies by x,
    // which brings the NaN back.
    for (forward_fn fn : nan_fns) {
        arena a;
        ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {1});
        set_f32(x, nan, 0);
        ovra_tensor* y = a.node(OVRA_OP_UNARY, OVRA_TYPE_F32, {1}, {x});
        run_split(fn, y, 1);
        EXPECT_TRUE(std::isnan(get_f32(y, 0)));
    }
}

TEST_F(CpuUnary, NarrowingOfLargeResults) {
    arena a;
    ovra_tensor* x16 = a.tensor(OVRA_TYPE_F16, {1});
    set_f32(x16, 12.0f, 0);
    ovra_tensor* y16 = a.node(OVRA_OP_UNARY, OVRA_TYPE_F16, {1}, {x16});
    run_split(ovra_compute_forward_exp, y16, 1);
    // e^12 is about 162755 and the largest finite half is 65504, so the result is the half's
    // +infinity, 0x7C00.
    EXPECT_EQ(*static_cast<uint16_t*>(y16->data), 0x7C00);  // beyond the half range

    ovra_tensor* xb = a.tensor(OVRA_TYPE_BF16, {1});
    set_f32(xb, 12.0f, 0);
    ovra_tensor* yb = a.node(OVRA_OP_UNARY, OVRA_TYPE_BF16, {1}, {xb});
    run_split(ovra_compute_forward_exp, yb, 1);
    // BF16 has eight significant bits, so values between 2^17 and 2^18 are 1024 apart; 162755 /
    // 1024 = 158.94 rounds to 159, and 159 * 1024 = 162816.
    EXPECT_EQ(get_f32(yb, 0), 162816.0f);

    // Sign flips of finite halves touch only the sign bit.
    ovra_tensor* h = a.tensor(OVRA_TYPE_F16, {1});
    *static_cast<uint16_t*>(h->data) = 0x3555;
    ovra_tensor* hn = a.node(OVRA_OP_UNARY, OVRA_TYPE_F16, {1}, {h});
    run_split(ovra_compute_forward_neg, hn, 1);
    EXPECT_EQ(*static_cast<uint16_t*>(hn->data), 0xB555);
}

using CpuUnaryDeath = CpuUnary;

// EXPECT_DEATH runs its statement in a child process, so the abort leaves this one intact and y16
// can be used again for xielu. The patterns include where in the kernel source the stop occurs, so
// moving code there means updating them.
TEST_F(CpuUnaryDeath, UnsupportedPairsStop) {
    arena a;
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {4});
    ovra_tensor* y16 = a.node(OVRA_OP_UNARY, OVRA_TYPE_F16, {4}, {x});
    EXPECT_DEATH(run_split(ovra_compute_forward_abs, y16, 1),
                 "unary_op: unsupported types: dst: f16, src0: f32\n.*ovra/src/ovra-cpu/unary-ops:153: fatal error");
    ovra_tensor* yi = a.node(OVRA_OP_UNARY, OVRA_TYPE_I32, {4}, {x});
    EXPECT_DEATH(run_split(ovra_compute_forward_abs, yi, 1), "unsupported types: dst: i32, src0: f32");
    ovra_tensor* h = a.tensor(OVRA_TYPE_F16, {4});
    ovra_tensor* yb = a.node(OVRA_OP_UNARY, OVRA_TYPE_BF16, {4}, {h});
    EXPECT_DEATH(run_split(ovra_compute_forward_abs, yb, 1), "unsupported types: dst: bf16, src0: f16");
    EXPECT_DEATH(run_split(ovra_compute_forward_xielu, y16, 1),
                 "unary_op_functor: unsupported types: dst: f16, src0: f32\n.*unary-ops:233: fatal error");
}

TEST_F(CpuUnaryDeath, TransposedSourceStopsAtContiguityCheck) {
    arena a;
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {3, 2});
    // After the transpose, neighbours within a row are 12 bytes apart instead of 4, so the source
    // rows are no longer packed.
    ovra_tensor* xt = ovra_transpose(a.ctx, x);
    ovra_tensor* y = a.node(OVRA_OP_UNARY, OVRA_TYPE_F32, {2, 3}, {xt});
    EXPECT_DEATH(run_split(ovra_compute_forward_abs, y, 1),
                 "ovra/src/ovra-cpu/unary-ops:114: OVRA_ASSERT\\(ovra_is_contiguous_rows\\(src0\\) && "
                 "ovra_is_contiguous_rows\\(dst\\) && ovra_are_same_shape\\(src0, dst\\)\\) failed");
    // Destination rows not packed: the element stride check.
    ovra_tensor* big = a.tensor(OVRA_TYPE_F32, {4, 2});
    ovra_tensor* yv = ovra_view_4d(a.ctx, big, 1, 2, 1, 1, 16, 32, 32, 0);
    // With one element per row the contiguity check does not object to the stride, so the stop has
    // to come from the later check, 8 against the 4 bytes of a float. The source has the same 1 x
    // 2 shape because the earlier check also compares shapes.
    yv->nb[0] = 8;
    ovra_tensor* x1 = a.tensor(OVRA_TYPE_F32, {1, 2});
    yv->op = OVRA_OP_UNARY;
    yv->src[0] = x1;
    EXPECT_DEATH(run_split(ovra_compute_forward_abs, yv, 1), "unary-ops:118: OVRA_ASSERT\\(nb0 == sizeof\\(dst_t\\)\\)");
}

}  // namespace
