// The shared row primitives of the operator kernels and the single-value
// half conversion, in 256-bit vectors.
#include "ops-common.h"

#include <immintrin.h>

uint16_t ovra_cpu_fp32_to_fp16(float x) {
    return (uint16_t)_mm_extract_epi16(_mm_cvtps_ph(_mm_set_ss(x), _MM_FROUND_TO_NEAREST_INT), 0);
}

// Elementwise primitives round every operation on its own. The multiply-add
// ones fuse the product into the sum over whole 32-element steps and round
// product and sum separately for the remaining elements.

void ovra_vec_add_f32(int n, float* z, const float* x, const float* y) {
    int i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(z + i, _mm256_add_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    for (; i < n; ++i) z[i] = x[i] + y[i];
}

void ovra_vec_acc_f32(int n, float* y, const float* x) {
    int i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_add_ps(_mm256_loadu_ps(y + i), _mm256_loadu_ps(x + i)));
    for (; i < n; ++i) y[i] += x[i];
}

void ovra_vec_add1_f32(int n, float* y, const float* x, float v) {
    const __m256 vv = _mm256_set1_ps(v);
    int i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_add_ps(_mm256_loadu_ps(x + i), vv));
    for (; i < n; ++i) y[i] = x[i] + v;
}

// Copies 4-byte words unchanged (also used for float rows).
void ovra_vec_cpy_i32(int n, int32_t* y, const int32_t* x) {
    for (int i = 0; i < n; ++i) y[i] = x[i];
}

void ovra_vec_mul_f32(int n, float* z, const float* x, const float* y) {
    int i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(z + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    for (; i < n; ++i) z[i] = x[i] * y[i];
}

void ovra_vec_sub_f32(int n, float* z, const float* x, const float* y) {
    int i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(z + i, _mm256_sub_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    for (; i < n; ++i) z[i] = x[i] - y[i];
}

void ovra_vec_scale_f32(int n, float* y, float v) {
    const __m256 vv = _mm256_set1_ps(v);
    int i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_loadu_ps(y + i), vv));
    for (; i < n; ++i) y[i] *= v;
}

// y[i] += x[i]*v
void ovra_vec_mad_f32(int n, float* y, const float* x, float v) {
    const int np = n & ~31;
    const __m256 vv = _mm256_set1_ps(v);
    for (int i = 0; i < np; i += 32) {
        for (int j = 0; j < 32; j += 8) {
            _mm256_storeu_ps(y + i + j, _mm256_fmadd_ps(_mm256_loadu_ps(x + i + j), vv, _mm256_loadu_ps(y + i + j)));
        }
    }
    for (int i = np; i < n; ++i) {
        const float p = x[i] * v;
        y[i] = y[i] + p;
    }
}

// y[i] = x[i]*s + b
void ovra_vec_mad1_f32(int n, float* y, const float* x, float s, float b) {
    const int np = n & ~31;
    const __m256 vs = _mm256_set1_ps(s);
    const __m256 vb = _mm256_set1_ps(b);
    for (int i = 0; i < np; i += 32) {
        for (int j = 0; j < 32; j += 8) {
            _mm256_storeu_ps(y + i + j, _mm256_fmadd_ps(_mm256_loadu_ps(x + i + j), vs, vb));
        }
    }
    for (int i = np; i < n; ++i) {
        const float p = x[i] * s;
        y[i] = p + b;
    }
}

// For k = 0..31 in order: y[i] += x_k[i]*v_k, with x_k the float row k*xs bytes
// after xv and v_k the float k*vs bytes after vv.
void ovra_vec_mad_f32_unroll(int n, size_t xs, size_t vs, float* y, const float* xv, const float* vv) {
    const char* xb = reinterpret_cast<const char*>(xv);
    const char* vb = reinterpret_cast<const char*>(vv);
    float v[32];
    for (int k = 0; k < 32; ++k) memcpy(&v[k], vb + (size_t)k * vs, sizeof(float));
    const int np = n & ~31;
    for (int i = 0; i < np; i += 8) {
        __m256 acc = _mm256_loadu_ps(y + i);
        for (int k = 0; k < 32; ++k) {
            const float* x = reinterpret_cast<const float*>(xb + (size_t)k * xs);
            acc = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), _mm256_set1_ps(v[k]), acc);
        }
        _mm256_storeu_ps(y + i, acc);
    }
    for (int k = 0; k < 32; ++k) {
        const float* x = reinterpret_cast<const float*>(xb + (size_t)k * xs);
        for (int i = np; i < n; ++i) {
            const float p = x[i] * v[k];
            y[i] = y[i] + p;
        }
    }
}

// Sum in double from 0 in index order, stored as float.
void ovra_vec_sum_f32(int n, float* s, const float* x) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += (double)x[i];
    *s = (float)sum;
}

