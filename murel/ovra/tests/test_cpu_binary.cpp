// Binary element-wise kernels against a double-precision reference over the
// seven type combinations, with broadcasting, strided operands and rounding.
#include "cpu_test_util.h"
#include "death-match.h"

using namespace cpu_test;

namespace {

// The kernels share this signature, so one table and one driver serve all four operations.
typedef void (*forward_fn)(const ovra_compute_params*, ovra_tensor*);

struct op_case {
    const char* name;
    ovra_op op;
    forward_fn fn;
    // Works in double precision. Lambdas without captures convert to this plain pointer type.
    double (*ref)(double, double);
};

const op_case k_ops[] = {
    {"add", OVRA_OP_ADD, ovra_compute_forward_add_non_quantized, [](double a, double b) { return a + b; }},
    {"sub", OVRA_OP_SUB, ovra_compute_forward_sub, [](double a, double b) { return a - b; }},
    {"mul", OVRA_OP_MUL, ovra_compute_forward_mul, [](double a, double b) { return a * b; }},
    {"div", OVRA_OP_DIV, ovra_compute_forward_div, [](double a, double b) { return a / b; }},
};

struct combo {
    ovra_type s0, s1, d;
};

// A half-width src0 takes its own type or F32 as src1, and with F32 the result may be either type.
// F32 with an F16 src1 is absent; the death test below expects it to stop.
const combo k_combos[] = {
    {OVRA_TYPE_F32, OVRA_TYPE_F32, OVRA_TYPE_F32},    {OVRA_TYPE_F16, OVRA_TYPE_F16, OVRA_TYPE_F16},
    {OVRA_TYPE_F16, OVRA_TYPE_F32, OVRA_TYPE_F16},    {OVRA_TYPE_F16, OVRA_TYPE_F32, OVRA_TYPE_F32},
    {OVRA_TYPE_BF16, OVRA_TYPE_BF16, OVRA_TYPE_BF16}, {OVRA_TYPE_BF16, OVRA_TYPE_F32, OVRA_TYPE_BF16},
    {OVRA_TYPE_BF16, OVRA_TYPE_F32, OVRA_TYPE_F32},
};

struct shapes {
    // a is the shape of src0 and of the destination. Each of its sizes must be a multiple of the
    // matching size in b.
    std::vector<int64_t> a, b;
};

// The pairs cover src1 repeated along rows, within a row, as a single value and not at all. In the
// last one, 4, 6, 2, 3 over 2, 3, 1, 3 repeats src1 twice in each of the first three dimensions.
const shapes k_shapes[] = {
    {{8, 6, 4, 2}, {8, 1, 4, 1}},
    {{12, 3, 1, 1}, {3, 1, 1, 1}},
    {{5, 3, 2, 2}, {1, 1, 1, 1}},
    {{7, 2, 3, 2}, {1, 1, 3, 1}},
    {{13, 4, 3, 2}, {1, 4, 3, 1}},  // one value of src1 a row
    {{6, 4, 3, 2}, {6, 4, 3, 2}},
    {{4, 6, 2, 3}, {2, 3, 1, 3}},
};

void run_split(forward_fn fn, ovra_tensor* dst, int nth) {
    // The parts run one after another on the calling thread, with zero or null for the remaining
    // parameters. This suits kernels whose parts do not wait for each other.
    for (int ith = 0; ith < nth; ++ith) {
        ovra_compute_params p = {ith, nth, 0, nullptr, nullptr, false};
        fn(&p, dst);
    }
}

// The reference value of destination element (i0..i3), src1 tiled over src0.
double expected(const op_case& c, const ovra_tensor* a, const ovra_tensor* b, ovra_type dst_type, int64_t i0,
                int64_t i1, int64_t i2, int64_t i3) {
    const double va = get_f32(a, i0, i1, i2, i3);
    // The remainder does the tiling: with a src1 row of 3 values, i0 = 7 reads element 1.
    const double vb = get_f32(b, i0 % b->ne[0], i1 % b->ne[1], i2 % b->ne[2], i3 % b->ne[3]);
    // Rounding the double result to float equals one float operation, as 53 bits are enough for
    // that with 24-bit operands. The value is then narrowed to the destination type, as in the
    // kernel.
    return through(dst_type, (float)c.ref(va, vb));
}

class CpuBinary : public ::testing::Test {
protected:
    // These tests call the kernels without creating a backend, so CPU setup runs before each of
    // them.
    void SetUp() override { ovra_cpu_init(); }
};

TEST_F(CpuBinary, MatchesReferenceWithBroadcastForEveryCombination) {
    std::mt19937 rng(1);
    for (const op_case& c : k_ops) {
        for (const combo& tc : k_combos) {
            for (const shapes& sh : k_shapes) {
                arena ar;
                ovra_tensor* a = ar.tensor(tc.s0, sh.a);
                ovra_tensor* b = ar.tensor(tc.s1, sh.b);
                fill_uniform(a, rng, -2, 2);
                fill_uniform(b, rng, 0.5f, 2);  // away from zero for DIV
                ovra_tensor* d = ar.node(c.op, tc.d, sh.a, {a, b});
                // Three parts must together fill the whole destination, since every element is
                // compared below.
                run_split(c.fn, d, 3);
                for_each_index(d, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                    const double ref = expected(c, a, b, tc.d, i0, i1, i2, i3);
                    // One single-precision operation, narrowed once: exact up to the last float bit.
                    ASSERT_NEAR(get_f32(d, i0, i1, i2, i3), ref, std::fabs(ref) * 1.2e-7)
                        << c.name << " " << ovra_type_name(tc.s0) << "," << ovra_type_name(tc.s1) << "->"
                        << ovra_type_name(tc.d) << " at " << i0 << "," << i1 << "," << i2 << "," << i3;
                });
            }
        }
    }
}

TEST_F(CpuBinary, StridedSecondOperandEqualsPackedCopy) {
    std::mt19937 rng(2);
    arena ar;
    ovra_tensor* a = ar.tensor(OVRA_TYPE_F32, {6, 4});
    fill_uniform(a, rng);
    ovra_tensor* base = ar.tensor(OVRA_TYPE_F32, {4, 6});
    fill_uniform(base, rng);
    // Neighbours along the first dimension lie 16 bytes apart, four floats of base, instead of 4.
    // A kernel that assumes packed rows would read the wrong elements.
    ovra_tensor* bt = ovra_transpose(ar.ctx, base);  // [6, 4], nb0 = 16
    ovra_tensor* bc = ar.tensor(OVRA_TYPE_F32, {6, 4});
    // Copying by index gives bc the same logical values as bt in contiguous memory.
    for_each_index(bc, [&](int64_t i0, int64_t i1, int64_t, int64_t) { set_f32(bc, get_f32(bt, i0, i1), i0, i1); });
    for (const op_case& c : k_ops) {
        ovra_tensor* d1 = ar.node(c.op, OVRA_TYPE_F32, {6, 4}, {a, bt});
        ovra_tensor* d2 = ar.node(c.op, OVRA_TYPE_F32, {6, 4}, {a, bc});
        run_split(c.fn, d1, 2);
        run_split(c.fn, d2, 2);
        // Compared byte for byte, so the strided and packed paths must round alike. Values of src1
        // near zero do no harm, as both sides divide by the same number.
        EXPECT_EQ(bytes_of(d1), bytes_of(d2)) << c.name;
    }
}

TEST_F(CpuBinary, OperandOrderAndIeeeDivision) {
    arena ar;
    ovra_tensor* a = ar.tensor(OVRA_TYPE_F32, {3});
    ovra_tensor* b = ar.tensor(OVRA_TYPE_F32, {3});
    // The pairs give 1/0, 0/0 and 7/2. The last one shows the operand order: swapped, it would
    // give 2/7 instead of 3.5, and -5 instead of 5.
    const float av[3] = {1, 0, 7}, bv[3] = {0, 0, 2};
    memcpy(a->data, av, sizeof(av));
    memcpy(b->data, bv, sizeof(bv));
    ovra_tensor* q = ar.node(OVRA_OP_DIV, OVRA_TYPE_F32, {3}, {a, b});
    ovra_tensor* s = ar.node(OVRA_OP_SUB, OVRA_TYPE_F32, {3}, {a, b});
    run_split(ovra_compute_forward_div, q, 1);
    run_split(ovra_compute_forward_sub, s, 1);
    EXPECT_EQ(get_f32(q, 0), INFINITY);
    EXPECT_TRUE(std::isnan(get_f32(q, 1)));
    EXPECT_EQ(get_f32(q, 2), 3.5f);
    EXPECT_EQ(get_f32(s, 2), 5.0f);
}

TEST_F(CpuBinary, NarrowingRoundsToNearestEven) {
    arena ar;
    // bf16 1.0 plus an exact float: the sums 0x3f808000 and 0x3f818000 are ties.
    ovra_tensor* a = ar.tensor(OVRA_TYPE_BF16, {3});
    ovra_tensor* b = ar.tensor(OVRA_TYPE_F32, {3});
    const uint16_t ones[3] = {0x3f80, 0x3f80, 0x0000};
    memcpy(a->data, ones, sizeof(ones));
    // The first sum lies halfway between 0x3f80 and 0x3f81 and goes down to the even 0x3f80; the
    // second lies between 0x3f81 and 0x3f82 and goes up to 0x3f82. Truncation would miss the
    // second and rounding halves up the first. The zeros serve the 0/0 case.
    const float bv[3] = {0.00390625f, 0.01171875f, 0.0f};
    memcpy(b->data, bv, sizeof(bv));
    ovra_tensor* sum = ar.node(OVRA_OP_ADD, OVRA_TYPE_BF16, {3}, {a, b});
    run_split(ovra_compute_forward_add_non_quantized, sum, 1);
    const uint16_t* r = static_cast<uint16_t*>(sum->data);
    EXPECT_EQ(r[0], 0x3f80);
    EXPECT_EQ(r[1], 0x3f82);
    ovra_tensor* q = ar.node(OVRA_OP_DIV, OVRA_TYPE_BF16, {3}, {a, b});
    run_split(ovra_compute_forward_div, q, 1);
    // The mask keeps the exponent and the quiet bit, so the sign and the rest of the NaN payload
    // may differ.
    EXPECT_EQ(static_cast<uint16_t*>(q->data)[2] & 0x7fc0, 0x7fc0);  // 0/0: quiet NaN

    // A half result beyond the range becomes infinity.
    ovra_tensor* h = ar.tensor(OVRA_TYPE_F16, {1});
    // 60000 is exact in half precision, whose largest finite value is 65504, so only the sum of
    // 120000 overflows.
    set_f32(h, 60000.0f, 0);
    ovra_tensor* h2 = ar.tensor(OVRA_TYPE_F16, {1});
    set_f32(h2, 60000.0f, 0);
    ovra_tensor* hs = ar.node(OVRA_OP_ADD, OVRA_TYPE_F16, {1}, {h, h2});
    run_split(ovra_compute_forward_add_non_quantized, hs, 1);
    EXPECT_EQ(*static_cast<uint16_t*>(hs->data), 0x7C00);
}

TEST_F(CpuBinary, SameBytesForOneToEightThreads) {
    std::mt19937 rng(4);
    arena ar;
    ovra_tensor* a = ar.tensor(OVRA_TYPE_F16, {7, 5, 1, 1});
    ovra_tensor* b = ar.tensor(OVRA_TYPE_F32, {7, 1, 1, 1});
    fill_uniform(a, rng);
    fill_uniform(b, rng);
    ovra_tensor* d1 = ar.node(OVRA_OP_MUL, OVRA_TYPE_F16, {7, 5}, {a, b});
    run_split(ovra_compute_forward_mul, d1, 1);
    // With five rows, six to eight threads leave some without a row, and those empty parts must
    // not disturb the result.
    for (int nth = 2; nth <= 8; ++nth) {
        ovra_tensor* d = ar.node(OVRA_OP_MUL, OVRA_TYPE_F16, {7, 5}, {a, b});
        run_split(ovra_compute_forward_mul, d, nth);
        EXPECT_EQ(bytes_of(d), bytes_of(d1)) << nth;
    }
}

using CpuBinaryDeath = CpuBinary;

TEST_F(CpuBinaryDeath, UnsupportedTypesAndShapesStop) {
    arena ar;
    ovra_tensor* a = ar.tensor(OVRA_TYPE_F32, {8});
    ovra_tensor* b = ar.tensor(OVRA_TYPE_F16, {8});
    ovra_tensor* d = ar.node(OVRA_OP_ADD, OVRA_TYPE_F32, {8}, {a, b});
    // The message has to name all three types, so the failing combination can be read from it. The
    // pattern accepts any line number.
    EXPECT_DEATH(run_split(ovra_compute_forward_add_non_quantized, d, 1),
                 death_match::re("ovra/src/ovra-cpu/binary-ops:[0-9]+: binary_op: unsupported types: dst: f32, src0: f32, src1: f16"));
    ovra_tensor* b32 = ar.tensor(OVRA_TYPE_F32, {8});
    // Two F32 sources may not be narrowed into an F16 destination, though each type is supported
    // elsewhere.
    ovra_tensor* d16 = ar.node(OVRA_OP_MUL, OVRA_TYPE_F16, {8}, {a, b32});
    EXPECT_DEATH(run_split(ovra_compute_forward_mul, d16, 1), "dst: f16, src0: f32, src1: f32");
    // 8 is not a multiple of 5, so src1 cannot be repeated over src0. The types are valid here,
    // which leaves the shape as the reason to stop.
    ovra_tensor* b5 = ar.tensor(OVRA_TYPE_F32, {5});
    ovra_tensor* bad = ar.node(OVRA_OP_SUB, OVRA_TYPE_F32, {8}, {a, b5});
    EXPECT_DEATH(run_split(ovra_compute_forward_sub, bad, 1),
                 death_match::re("binary-ops:[0-9]+: OVRA_ASSERT\\(ovra_can_repeat\\(src1, src0\\) && "
                                 "ovra_are_same_shape\\(src0, dst\\)\\) failed"));
}

}  // namespace
