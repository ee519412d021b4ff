// Fast Walsh-Hadamard transform: the product with H_n / sqrt(n) in n log n
// additions, used by matrix products marked as such.
#include "ops-nn.h"

namespace {

// In-place butterflies of one row; the scaling was applied before.
void fwht_row(float* y, int64_t n) {
    // Each pass joins neighbouring blocks of len into blocks of 2 * len. For n = 4 the row 1, 2,
    // 3, 4 becomes 3, -1, 7, -1 after len = 1 and 10, -2, -4, 0 after len = 2. A length that is
    // not a power of two would make the upper half of the last block run past the row.
    for (int64_t len = 1; len < n; len <<= 1) {
        for (int64_t b = 0; b < n; b += 2 * len) {
            int64_t j = 0;
            // len is a power of two, so from 8 on it is a multiple of 8 and the vector loop covers
            // the whole block; the scalar loop below does the work for len 1, 2 and 4.
            if (len >= 8) {
                const __m256 neg = _mm256_set1_ps(-1.0f);
                for (; j + 8 <= len; j += 8) {
                    const __m256 a = _mm256_loadu_ps(y + b + j);
                    const __m256 c = _mm256_loadu_ps(y + b + j + len);
                    _mm256_storeu_ps(y + b + j, _mm256_add_ps(a, c));
                    // c * -1 + a is rounded once, which gives the same value as the scalar a - c.
                    _mm256_storeu_ps(y + b + j + len, _mm256_fmadd_ps(c, neg, a));
                }
            }
            for (; j < len; ++j) {
                // Both inputs must be read before either store, since the results replace them.
                const float a = y[b + j], c = y[b + j + len];
                y[b + j] = a + c;
                y[b + j + len] = a - c;
            }
        }
    }
}

template <typename Load>
void fwht_rows(const ovra_compute_params* params, ovra_tensor* dst, Load load) {
    // The transform reads src[1] alone; the matrix itself is implied and src[0] is not touched.
    const ovra_tensor* src1 = dst->src[1];
    const int64_t n = src1->ne[0];
    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2];
    const int64_t nr = ne11 * ne12 * src1->ne[3];
    int64_t ir0, ir1;
    ovra_nn::block_rows(nr, params->ith, params->nth, &ir0, &ir1);
    const float w = 1.0f / sqrtf((float)n);
    for (int64_t r = ir0; r < ir1; ++r) {
        // Splits the flat row number: with ne11 = 3 and ne12 = 2, row 10 gives i3 = 1, i2 = 1, i1
        // = 1.
        const int64_t i3 = r / (ne11 * ne12);
        const int64_t i2 = (r % (ne11 * ne12)) / ne11;
        const int64_t i1 = r - i3 * ne11 * ne12 - i2 * ne11;
        const char* x = (const char*)src1->data + i1 * src1->nb[1] + i2 * src1->nb[2] + i3 * src1->nb[3];
        float* y = (float*)((char*)dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
        // Scaling while copying leaves the source unchanged and gives the butterflies an F32 row
        // to work on in dst.
        for (int64_t j = 0; j < n; ++j) y[j] = w * load(x, j);
        fwht_row(y, n);
    }
}

void ovra_compute_forward_fwht_f32(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src1 = dst->src[1];
    OVRA_ASSERT(src1->type == OVRA_TYPE_F32);
    OVRA_ASSERT(dst->type == OVRA_TYPE_F32);
    const int64_t n = src1->ne[0];
    // True for powers of two: 8 & 7 is 0, while 6 & 5 is 4. It also lets 0 through, for which the
    // loops over the row do nothing.
    OVRA_ASSERT((n & (n - 1)) == 0);
    fwht_rows(params, dst, [](const char* x, int64_t j) { return ((const float*)x)[j]; });
}

void ovra_compute_forward_fwht_f16(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src1 = dst->src[1];
    OVRA_ASSERT(src1->type == OVRA_TYPE_F16);
    OVRA_ASSERT(dst->type == OVRA_TYPE_F32);
    const int64_t n = src1->ne[0];
    OVRA_ASSERT((n & (n - 1)) == 0);
    fwht_rows(params, dst, [](const char* x, int64_t j) { return ovra_fp16_to_fp32(((const uint16_t*)x)[j]); });
}

}  // namespace

void ovra_compute_forward_fwht(const ovra_compute_params* params, ovra_tensor* dst) {
    switch (dst->src[1]->type) {
        case OVRA_TYPE_F32: return ovra_compute_forward_fwht_f32(params, dst);
        case OVRA_TYPE_F16: return ovra_compute_forward_fwht_f16(params, dst);
        default: OVRA_ABORT("fatal error - fwht supports F32 and F16 input");
    }
}
