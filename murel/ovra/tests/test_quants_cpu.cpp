// CPU row kernels of the quantised types: every dot product against
// dequantise-then-dot, the activation quantisers, block-count truncation, and
// matrix products with quantised weights against the float product.
#include "cpu_test_util.h"
#include "ovra-cpu-quants.h"
#include "ovra-quants.h"
#include "quants_test_util.h"

using namespace cpu_test;
using namespace quants_test;

namespace {

// Runs the CPU dot kernels of the listed types, and the graph products that use quantised weights,
// against sums computed in double from dequantised weights. A parameterised test takes one type,
// looks up the activation type its kernel wants and calls make_activation, which returns both the
// bytes the kernel reads and the values those bytes stand for. kernel_dot then makes the call, and
// the tolerance follows the size of the products. The plain tests below cover expert selection and
// hand-worked activation bytes. ovra_cpu_init runs ahead of the kernel lookups, in SetUp or at the
// top of a plain test.
const ovra_type k_dot_types[] = {
    OVRA_TYPE_Q4_0,   OVRA_TYPE_Q4_1,   OVRA_TYPE_Q5_0,    OVRA_TYPE_Q5_1,  OVRA_TYPE_Q8_0,   OVRA_TYPE_Q2_K,
    OVRA_TYPE_Q3_K,   OVRA_TYPE_Q4_K,   OVRA_TYPE_Q5_K,    OVRA_TYPE_Q6_K,  OVRA_TYPE_IQ2_XXS, OVRA_TYPE_IQ2_XS,
    OVRA_TYPE_IQ2_S,  OVRA_TYPE_IQ3_XXS, OVRA_TYPE_IQ3_S,  OVRA_TYPE_IQ1_S, OVRA_TYPE_IQ1_M,  OVRA_TYPE_IQ4_NL,
    OVRA_TYPE_IQ4_XS, OVRA_TYPE_TQ1_0,  OVRA_TYPE_TQ2_0,   OVRA_TYPE_MXFP4, OVRA_TYPE_NVFP4,  OVRA_TYPE_Q1_0,
    OVRA_TYPE_Q2_0,   OVRA_TYPE_F8_E4M3,
};

// Activation row as the kernel receives it, and its decoded values.
struct activation {
    std::vector<uint8_t> bytes;
    // Holds the values after activation rounding, so a reference built from them differs from the
    // kernel by arithmetic error alone.
    std::vector<float> values;
};

// Quantises x with the conversion routine of vdt and decodes the result here. The last branch
// takes whatever is not F32, Q8_0 or Q8_1 to be Q8_K, so a further activation type needs its own
// branch.
activation make_activation(ovra_type vdt, const std::vector<float>& x) {
    const int64_t n = (int64_t)x.size();
    activation a;
    a.values.assign(n, 0.0f);
    if (vdt == OVRA_TYPE_F32) {
        a.bytes.resize(n * 4);
        memcpy(a.bytes.data(), x.data(), n * 4);
        a.values = x;
        return a;
    }
    a.bytes.resize(ovra_row_size(vdt, n));
    ovra_get_type_traits_cpu(vdt)->from_float(x.data(), a.bytes.data(), n);
    if (vdt == OVRA_TYPE_Q8_0) {
        dequantize_row_q8_0(reinterpret_cast<const block_q8_0*>(a.bytes.data()), a.values.data(), n);
    } else if (vdt == OVRA_TYPE_Q8_1) {
        const block_q8_1* b = reinterpret_cast<const block_q8_1*>(a.bytes.data());
        // Q8_1 is decoded by hand from its half-precision step; element 40 is entry 8 of block 1.
        // The stored sum s plays no part here and is handled by the dot test.
        for (int64_t i = 0; i < n; ++i) a.values[i] = ovra_fp16_to_fp32(b[i / 32].d) * b[i / 32].qs[i % 32];
    } else {
        const block_q8_K* b = reinterpret_cast<const block_q8_K*>(a.bytes.data());
        // The Q8_K step is a plain float and its blocks hold 256 values, so element 300 is entry
        // 44 of block 1.
        for (int64_t i = 0; i < n; ++i) a.values[i] = b[i / 256].d * b[i / 256].qs[i % 256];
    }
    return a;
}

float kernel_dot(ovra_type type, int n, const void* w, const void* y) {
    // Starting from NaN makes a kernel that returns without writing its result fail the
    // comparisons, including the one for n = 0.
    float s = NAN;
    ovra_get_type_traits_cpu(type)->vec_dot(n, &s, 0, w, 0, y, 0, 1);
    return s;
}

class QuantCpu : public ::testing::TestWithParam<ovra_type> {
protected:
    void SetUp() override { ovra_cpu_init(); }
};

TEST_P(QuantCpu, DotMatchesDequantisedDot) {
    const ovra_type type = GetParam();
    const ovra_type vdt = ovra_get_type_traits_cpu(type)->vec_dot_type;
    // The larger of the two block sizes gives a row that is whole in both types: a weight block of
    // 128 over activation blocks of 32 gives rows in steps of 128.
    const int64_t bsz = std::max<int64_t>(ovra_blck_size(type), ovra_blck_size(vdt));
    std::mt19937 rng(17 + type);
    // The counts 1, 3 and 9 leave a remainder for a loop that takes blocks in pairs or fours; 4
    // leaves none.
    for (int64_t nblk : {1, 3, 4, 9}) {
        const int64_t n = nblk * bsz;
        const auto xa = gaussian(n, 100 + (unsigned)nblk);
        const activation act = make_activation(vdt, xa);
        // Random bytes reach codes that a quantiser may never write; the second pass uses the
        // bytes of a really quantised row.
        for (int pass = 0; pass < 2; ++pass) {
            std::vector<uint8_t> w;
            if (pass == 0) {
                w = random_blocks(type, n, rng);
            } else {
                w.resize(ovra_row_size(type, n));
                const auto xw = gaussian(n, 7);
                std::vector<float> ones(n, 1.0f);
                ovra_quantize_chunk(type, xw.data(), w.data(), 0, 1, n, ones.data());
            }
            std::vector<float> wf(n);
            ovra_get_type_traits(type)->to_float(w.data(), wf.data(), n);
            // Positive and negative products cancel, so ref can be near zero while the float error
            // is not. The sum of magnitudes gives a bound that follows that error.
            double ref = 0, mag = 0;
            for (int64_t i = 0; i < n; ++i) {
                ref += (double)wf[i] * act.values[i];
                mag += fabs((double)wf[i] * act.values[i]);
            }
            if (vdt == OVRA_TYPE_Q8_1) {
                // The block minimum meets the activations through the stored sum s, a half.
                const size_t ts = ovra_type_size(type);
                const block_q8_1* yb = reinterpret_cast<const block_q8_1*>(act.bytes.data());
                ref = 0;
                for (int64_t i = 0; i < n; ++i) {
                    uint16_t mh;
                    // The minimum is the half at byte 2 of the weight block, after the scale.
                    // Taking it out of wf leaves the scaled code, whose products are summed per
                    // element.
                    memcpy(&mh, w.data() + (i / 32) * ts + 2, 2);
                    ref += ((double)wf[i] - ovra_fp16_to_fp32(mh)) * act.values[i];
                    // The minimum's share is added once a block, at its first element, because s
                    // already covers all 32 activations.
                    if (i % 32 == 0) ref += (double)ovra_fp16_to_fp32(mh) * ovra_fp16_to_fp32(yb[i / 32].s);
                }
            }
            const float got = kernel_dot(type, (int)n, w.data(), act.bytes.data());
            EXPECT_NEAR(got, ref, mag * 2e-6 + 1e-30)
                << ovra_type_name(type) << " n=" << n << (pass == 0 ? " random bytes" : " quantised");
        }
    }
}

TEST_P(QuantCpu, PartialBlocksAreIgnored) {
    const ovra_type type = GetParam();
    const ovra_type vdt = ovra_get_type_traits_cpu(type)->vec_dot_type;
    const int64_t bsz = ovra_blck_size(type);
    // The buffers are longer than any call below: with blocks of 256 they hold 1024 values and the
    // longest call asks for 640.
    const int64_t n = 4 * std::max<int64_t>(bsz, 256);
    std::mt19937 rng(3);
    const auto w = random_blocks(type, n, rng);
    const activation act = make_activation(vdt, gaussian(n, 4));
    EXPECT_EQ(kernel_dot(type, 0, w.data(), act.bytes.data()), 0.0f);
    if (bsz == 1) return; // F8_E4M3: every element counts
    EXPECT_EQ(kernel_dot(type, (int)bsz - 1, w.data(), act.bytes.data()), 0.0f);
    // A trailing part of a block changes nothing.
    const int64_t whole = 2 * std::max<int64_t>(bsz, ovra_blck_size(vdt));
    // Equality is exact because both calls must sum the same whole blocks. With blocks of 32 on
    // both sides, 80 elements must give the result of 64.
    EXPECT_EQ(kernel_dot(type, (int)(whole + bsz / 2), w.data(), act.bytes.data()),
              kernel_dot(type, (int)whole, w.data(), act.bytes.data()));
}

// Runs the graph operation, which converts the activations itself. The reference uses the
// unrounded x, so the tolerance has to allow for activation rounding as well as float error.
TEST_P(QuantCpu, MatrixProductMatchesFloatProduct) {
    const ovra_type type = GetParam();
    // K is a multiple of the block sizes in the list, the largest being 256. M is odd, so four
    // threads cannot share the rows equally.
    const int64_t K = 512, M = 33;
    for (int64_t N : {1, 5}) {
        for (int n_threads : {1, 4}) {
            arena a;
            ovra_tensor* w = a.tensor(type, {K, M});
            ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {K, N});
            const auto wsrc = gaussian(K * M, 21);
            std::vector<float> ones(K, 1.0f);
            ovra_quantize_chunk(type, wsrc.data(), w->data, 0, M, K, ones.data());
            std::mt19937 rng(5);
            fill_uniform(x, rng);
            ovra_tensor* d = a.node(OVRA_OP_MUL_MAT, OVRA_TYPE_F32, {M, N}, {w, x});
            ASSERT_EQ(run_graph_threads(a.graph(d), n_threads), OVRA_EXIT_SUCCESS);

            std::vector<float> wf(K * M);
            ovra_get_type_traits(type)->to_float(w->data, wf.data(), K * M);
            const ovra_type vdt = ovra_get_type_traits_cpu(type)->vec_dot_type;
            const int64_t vb = vdt == OVRA_TYPE_F32 ? 1 : ovra_blck_size(vdt);
            for (int64_t i1 = 0; i1 < N; ++i1) {
                const float* xr = reinterpret_cast<const float*>(elem_ptr(x, 0, i1));
                for (int64_t i0 = 0; i0 < M; ++i0) {
                    double ref = 0, tol = 0;
                    for (int64_t b = 0; b < K; b += vb) {
                        // The maximum is taken per activation block since each block has its own
                        // step of amax / 127. With amax 1.27 the step is 0.01, and a value may
                        // move by 0.005, widened by 1.01 to 0.00505 before it is multiplied by the
                        // weight.
                        float amax = 0;
                        for (int64_t k = b; k < b + vb; ++k) amax = std::max(amax, fabsf(xr[k]));
                        for (int64_t k = b; k < b + vb; ++k) {
                            ref += (double)wf[i0 * K + k] * xr[k];
                            // Activation rounding to 8 bits moves each value by at most half a step.
                            tol += fabs(wf[i0 * K + k]) * (vdt == OVRA_TYPE_F32 ? 0.0 : amax / 254.0 * 1.01) +
                                   1e-5 * fabs(wf[i0 * K + k] * xr[k]);
                        }
                    }
                    ASSERT_NEAR(get_f32(d, i0, i1), ref, tol + 1e-6)
                        << ovra_type_name(type) << " row " << i0 << " col " << i1 << " threads " << n_threads;
                }
            }
        }
    }
}

// The type name becomes the test name, so names must be unique and hold only characters googletest
// accepts. A type added to the list gets all three tests.
INSTANTIATE_TEST_SUITE_P(AllTypes, QuantCpu, ::testing::ValuesIn(k_dot_types),
                         [](const ::testing::TestParamInfo<ovra_type>& info) {
                             return std::string(ovra_type_name(info.param));
                         });

TEST(QuantCpuMulMat, ExpertProductsWithQuantisedExperts) {
    ovra_cpu_init();
    for (ovra_type wt : {OVRA_TYPE_Q8_0, OVRA_TYPE_Q4_K}) {
        arena a;
        const int64_t k = 256, m = 9, n_as = 3, n_ids = 2, n_tokens = 4;
        ovra_tensor* w = a.tensor(wt, {k, m, n_as});
        ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {k, n_ids, n_tokens});
        ovra_tensor* ids = a.tensor(OVRA_TYPE_I32, {n_ids, n_tokens});
        const auto wsrc = gaussian(k * m * n_as, 31);
        // The experts lie one after another as 27 rows of 256 values. Row 1 of expert 2 is row 19
        // and starts at value 4864.
        ovra_quantize_chunk(wt, wsrc.data(), w->data, 0, m * n_as, k, nullptr);
        std::mt19937 rng(2);
        fill_uniform(x, rng);
        // One pair per token: token 1 leaves its second slot empty with -1, and token 3 picks
        // expert 2 twice, so both slots must be filled separately.
        const int32_t chosen[n_ids * n_tokens] = {0, 2, 2, -1, 1, 0, 2, 2};
        memcpy(ids->data, chosen, sizeof(chosen));
        ovra_tensor* d = a.node(OVRA_OP_MUL_MAT_ID, OVRA_TYPE_F32, {m, n_ids, n_tokens}, {w, x, ids});
        ASSERT_EQ(run_graph_threads(a.graph(d), 3), OVRA_EXIT_SUCCESS);
        std::vector<float> wf(k * m * n_as);
        ovra_get_type_traits(wt)->to_float(w->data, wf.data(), k * m * n_as);
        const ovra_type vdt = ovra_get_type_traits_cpu(wt)->vec_dot_type;
        for (int64_t t = 0; t < n_tokens; ++t) {
            for (int64_t sl = 0; sl < n_ids; ++sl) {
                const int32_t e = chosen[t * n_ids + sl];
                const float* xr = reinterpret_cast<const float*>(elem_ptr(x, 0, sl, t));
                // Rounding the input row as the operation does permits the tight bound below,
                // without the half-step allowance of the matrix test.
                const activation act = make_activation(vdt, std::vector<float>(xr, xr + k));
                for (int64_t i = 0; i < m; ++i) {
                    // An empty slot must read as exactly zero. The check comes before the
                    // reference loop because a negative e would index ahead of wf.
                    if (e < 0) {
                        ASSERT_EQ(get_f32(d, i, sl, t), 0.0f);
                        continue;
                    }
                    double ref = 0, mag = 0;
                    for (int64_t j = 0; j < k; ++j) {
                        const double p = (double)wf[(e * m + i) * k + j] * act.values[j];
                        ref += p;
                        mag += fabs(p);
                    }
                    ASSERT_NEAR(get_f32(d, i, sl, t), ref, mag * 2e-6) << ovra_type_name(wt) << " expert " << e;
                }
            }
        }
    }
}

TEST(QuantCpuActivations, Q8RoundsTiesToEven) {
    ovra_cpu_init();
    float x[32] = {};
    x[0] = 127.0f; // amax 127: id = 1
    x[1] = 2.5f;
    x[2] = -0.5f;
    x[3] = 3.5f;
    x[4] = -127.0f;
    block_q8_0 b;
    // With a step of 1 the inputs reach the rounding unchanged, so 2.5 goes to 2, 3.5 to 4 and
    // -0.5 to 0.
    quantize_row_q8_0(x, &b, 32);
    EXPECT_EQ(ovra_fp16_to_fp32(b.d), 1.0f);
    EXPECT_EQ(b.qs[0], 127);
    EXPECT_EQ(b.qs[1], 2);
    EXPECT_EQ(b.qs[2], 0);
    EXPECT_EQ(b.qs[3], 4);
    EXPECT_EQ(b.qs[4], -127);
    // The reference rounds half away from zero instead.
    block_q8_0 r;
    quantize_row_q8_0_ref(x, &r, 32);
    EXPECT_EQ(r.qs[1], 3);
    EXPECT_EQ(r.qs[2], -1);

    const auto g = gaussian(64, 9);
    block_q8_1 b1[2];
    quantize_row_q8_1(g.data(), b1, 64);
    for (int i = 0; i < 2; ++i) {
        float amax = 0;
        int sum = 0;
        for (int j = 0; j < 32; ++j) {
            amax = std::max(amax, fabsf(g[32 * i + j]));
            sum += b1[i].qs[j];
        }
        // The expected sum uses the unrounded step and is rounded to half once, at the end. Using
        // the stored half-precision step instead could change the last bit.
        EXPECT_EQ(b1[i].s, ovra_fp32_to_fp16(amax / 127.0f * (float)sum));
    }

    const float zeros[32] = {};
    // b still holds the codes of the earlier row, so the zeros found must have been written by
    // this call.
    quantize_row_q8_0(zeros, &b, 32);
    EXPECT_EQ(b.d, 0);
    for (int8_t v : b.qs) EXPECT_EQ(v, 0);
}

TEST(QuantCpuActivations, F8TailAndSpecialBytes) {
    ovra_cpu_init();
    // A length of 37 is 32 plus 5, which leaves elements over for loops that take 4, 8, 16 or 32
    // at a time.
    std::vector<uint8_t> w(37);
    std::vector<float> y(37);
    double ref = 0;
    for (int i = 0; i < 37; ++i) {
        w[i] = (uint8_t)((i * 37 + 11) & 0xFF);
        // Codes with the low seven bits all set are NaN and would spoil the reference, so such a
        // byte becomes negative zero.
        if ((w[i] & 0x7F) == 0x7F) w[i] = 0x80;
        y[i] = 0.25f * (float)(i % 7) - 0.5f;
        ref += (double)ovra_f8_e4m3_to_fp32(w[i]) * y[i];
    }
    EXPECT_NEAR(kernel_dot(OVRA_TYPE_F8_E4M3, 37, w.data(), y.data()), ref, 1e-3);
    // The NaN code sits in the last element, so the leftover elements must decode special bytes
    // too.
    w[36] = 0xFF;
    EXPECT_TRUE(std::isnan(kernel_dot(OVRA_TYPE_F8_E4M3, 37, w.data(), y.data())));
}

} // namespace
