// CPU start-up tables (half values, GELU, 8-bit float and scale bytes), the
// fusion switch, and the row conversions of the plain float types.
#include "ovra-cpu-impl.h"

#include <math.h>
#include <stdlib.h>

// Fills the CPU lookup tables once at start-up and converts rows between plain float types.
// ovra_cpu_init computes every table entry from its index, taken as the bit pattern of the small
// type, and also sets the fusion switch. The row conversions work on eight and then four values at
// a time where the half type allows it. The last few halves are widened through
// ovra_table_f32_f16, so ovra_cpu_init has to run before ovra_cpu_fp16_to_fp32.
float ovra_table_f32_f16[1 << 16];
uint16_t ovra_table_gelu_f16[1 << 16];
uint16_t ovra_table_gelu_quick_f16[1 << 16];
float ovra_table_f32_e8m0_half[256];
float ovra_table_f32_ue4m3_half[256];
float ovra_table_f32_f8_e4m3[256];
bool ovra_cpu_fusion_disabled = false;

static const float GELU_COEF_A = 0.044715f;
static const float SQRT_2_OVER_PI = 0.79788456080286535587989211986876f;
static const float GELU_QUICK_COEF = -1.702f;

static float gelu_f32(float x) { return 0.5f * x * (1.0f + tanhf(SQRT_2_OVER_PI * x * (1.0f + GELU_COEF_A * x * x))); }

static float gelu_quick_f32(float x) { return x * (1.0f / (1.0f + expf(GELU_QUICK_COEF * x))); }

// Decodes four exponent bits and three mantissa bits, then halves the result: 0x38 has e = 7 and m
// = 0, giving 0.5. With e = 0 there is no implicit leading one, so m simply counts steps of 2^-9
// before halving.
static float ue4m3_half_value(uint8_t b) {
    if (b == 0 || b == 0x7F) return 0.0f;
    int e = (b >> 3) & 15;
    int m = b & 7;
    if (e == 0) return ldexpf((float)m, -9) * 0.5f;
    return (1.0f + (float)m / 8.0f) * ldexpf(1.0f, e - 7) * 0.5f;
}

static float f8_e4m3_value(uint8_t b) {
    int m = b & 0x7F;
    // Both 0x7F and 0xFF land here, since the sign bit is already masked off, and give the same
    // quiet NaN.
    if (m == 0x7F) {
        uint32_t bits = 0x7FC00000u;
        float f;
        memcpy(&f, &bits, sizeof(f));
        return f;
    }
    float v;
    if (m < 8) {
        v = ldexpf((float)(b & 7), -9);
    } else {
        // For 0xC4, m is 0x44, so the scale is 2^(8-7) = 2 and the fraction 1 + 4/8, giving 3,
        // which the sign bit turns into -3.
        v = ldexpf(1.0f, (m >> 3) - 7) * (1.0f + (float)(b & 7) / 8.0f);
    }
    return (b & 0x80) ? -v : v;
}

// Only a number equal to 1 disables fusion; an unset variable, "0", "2" or "true" leaves it on.
bool ovra_cpu_parse_disable_fusion(const char* value) { return value != nullptr && atoi(value) == 1; }

static bool g_cpu_initialized = false;

void ovra_cpu_init(void) {
    // Starts the library timer.
    ovra_init_params params = {0, nullptr, false};
    ovra_free(ovra_init(params));

    ovra_critical_section_start();
    // Tested inside the critical section, so a concurrent second caller waits until the tables are
    // complete instead of returning early.
    if (!g_cpu_initialized) {
        // The counter is wider than the index because a uint16_t would wrap to 0 and never end the
        // loop.
        for (uint32_t i = 0; i < (1u << 16); ++i) {
            float f = ovra_fp16_to_fp32((uint16_t)i);
            ovra_table_f32_f16[i] = f;
            ovra_table_gelu_f16[i] = ovra_fp32_to_fp16(gelu_f32(f));
            ovra_table_gelu_quick_f16[i] = ovra_fp32_to_fp16(gelu_quick_f32(f));
        }
        for (int b = 0; b < 256; ++b) {
            // Half of 2^(b-127): b = 128 gives 1.0, and b = 0 gives 2^-128, still representable as
            // a subnormal float.
            ovra_table_f32_e8m0_half[b] = ldexpf(1.0f, b - 128);
            ovra_table_f32_ue4m3_half[b] = ue4m3_half_value((uint8_t)b);
            ovra_table_f32_f8_e4m3[b] = f8_e4m3_value((uint8_t)b);
        }
        ovra_cpu_fusion_disabled = ovra_cpu_parse_disable_fusion(getenv("OVRA_CPU_DISABLE_FUSION"));
        g_cpu_initialized = true;
    }
    ovra_critical_section_end();
}

// ---- from_float kernels of the plain types ----

void ovra_cpu_fp32_to_fp32(const float* x, void* y, int64_t n) { memcpy(y, x, (size_t)n * sizeof(float)); }

void ovra_cpu_fp32_to_fp16(const float* x, void* vy, int64_t n) {
    uint16_t* y = static_cast<uint16_t*>(vy);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y + i), h);
    }
    for (; i + 4 <= n; i += 4) {
        __m128i h = _mm_cvtps_ph(_mm_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT);
        // Stores just the low 8 bytes, the four halves produced; a full 16-byte store could run
        // past the end of y.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(y + i), h);
    }
    for (; i < n; ++i) y[i] = ovra_cpu_fp16_narrow(x[i]);
}

void ovra_cpu_fp32_to_bf16(const float* x, void* vy, int64_t n) {
    uint16_t* y = static_cast<uint16_t*>(vy);
    for (int64_t i = 0; i < n; ++i) y[i] = ovra_cpu_bf16_narrow(x[i]);
}

void ovra_cpu_fp32_to_i32(const float* x, void* vy, int64_t n) {
    int32_t* y = static_cast<int32_t*>(vy);
    // The cast truncates toward zero, so -1.7 becomes -1.
    for (int64_t i = 0; i < n; ++i) y[i] = (int32_t)x[i];
}

// ---- row conversions ----

void ovra_cpu_fp16_to_fp32(const uint16_t* x, float* y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
        _mm256_storeu_ps(y + i, _mm256_cvtph_ps(h));
    }
    for (; i + 4 <= n; i += 4) {
        __m128i h = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + i));
        _mm_storeu_ps(y + i, _mm_cvtph_ps(h));
    }
    for (; i < n; ++i) y[i] = ovra_table_f32_f16[x[i]];
}

void ovra_cpu_bf16_to_fp32(const uint16_t* x, float* y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) y[i] = ovra_cpu_bf16_widen(x[i]);
}

void ovra_cpu_bf16_to_vec_dot_type(const uint16_t* x, void* y, int64_t n, ovra_type type) {
    if (type == OVRA_TYPE_F32) {
        ovra_cpu_bf16_to_fp32(x, static_cast<float*>(y), n);
        return;
    }
    const int64_t bs = ovra_blck_size(type);
    const size_t ts = ovra_type_size(type);
    // Rounds the buffer down to whole blocks so no block is split between calls: 96 values per
    // block give 1024 - 64 = 960. A block may hold at most 1024 values, or piece would be 0 and
    // the loop would not advance.
    const int64_t piece = 1024 - (1024 % bs);
    ovra_from_float_t from_float = ovra_get_type_traits_cpu(type)->from_float;
    OVRA_ASSERT(from_float != NULL);
    float buf[1024];
    for (int64_t done = 0; done < n; done += piece) {
        const int64_t len = n - done < piece ? n - done : piece;
        ovra_cpu_bf16_to_fp32(x + done, buf, len);
        // done is a multiple of bs, so the division is exact: with 32 values per block, done =
        // 1024 starts at block 32.
        from_float(buf, static_cast<char*>(y) + (size_t)(done / bs) * ts, len);
    }
}
