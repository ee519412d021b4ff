// The 512-bit and VNNI intrinsics of the wide kernels. A shipped build takes
// the compiler's, each kernel under its target pragma. The test build with
// the wide kernels emulated (OVRA_CPU_WIDE_EMULATED) takes SIMDe's portable
// forms, built over AVX2 like the rest of the backend, so that CI runs every
// wide kernel on a processor without AVX-512; the target pragmas then add
// nothing (ovra-cpu-impl.h). Include it after ovra-cpu-impl.h.
#pragma once

#include <immintrin.h>

#if !defined(OVRA_CPU_WIDE_EMULATED)

// Holds a 512-bit value in a register from here on (an empty statement the
// compiler cannot see through): one load serves every use after it.
#define OVRA_CPU_ZMM_KEEP(x) __asm__("" : "+v"(x))

#else

// SIMDe's 512-bit values live in pairs of 256-bit registers or in memory.
#define OVRA_CPU_ZMM_KEEP(x) ((void)(x))

// SIMDe keeps the compiler's __m512 types (as storage: no 512-bit
// instruction is built without the target) and names its functions as the
// intrinsics they stand for.
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx512.h>

// The forms this SIMDe lacks, each two AVX2 halves of the same operation and
// so exact: conversions round as the processor's (to nearest), masked loads
// read and masked stores write only their lanes.
namespace ovra_cpu_wide_shims {

inline __m256i half_mask(unsigned bits) {
    const __m256i lane = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    const __m256i set = _mm256_and_si256(_mm256_set1_epi32((int)(bits & 0xFF)), lane);
    return _mm256_cmpeq_epi32(set, lane);
}

inline simde__m512 from_halves(__m256 lo, __m256 hi) {
    simde__m512_private r;
    r.m256[0] = lo;
    r.m256[1] = hi;
    return simde__m512_from_private(r);
}

inline simde__m512d from_halves(__m256d lo, __m256d hi) {
    simde__m512d_private r;
    r.m256d[0] = lo;
    r.m256d[1] = hi;
    return simde__m512d_from_private(r);
}

inline __m256 half(simde__m512 x, int h) { return simde__m512_to_private(x).m256[h]; }
inline __m256d half(simde__m512d x, int h) { return simde__m512d_to_private(x).m256d[h]; }
inline __m256i half(simde__m512i x, int h) { return simde__m512i_to_private(x).m256i[h]; }

inline simde__m512 cvtepi32_ps(simde__m512i x) {
    return from_halves(_mm256_cvtepi32_ps(half(x, 0)), _mm256_cvtepi32_ps(half(x, 1)));
}

inline __m256i cvtpd_epi32(simde__m512d x) {
    return _mm256_set_m128i(_mm256_cvtpd_epi32(half(x, 1)), _mm256_cvtpd_epi32(half(x, 0)));
}

inline __m256 cvtpd_ps(simde__m512d x) {
    return _mm256_set_m128(_mm256_cvtpd_ps(half(x, 1)), _mm256_cvtpd_ps(half(x, 0)));
}

inline simde__m512d cvtps_pd(__m256 x) {
    return from_halves(_mm256_cvtps_pd(_mm256_castps256_ps128(x)), _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)));
}

inline void mask_storeu_ps(void* p, simde__mmask16 k, simde__m512 x) {
    float* f = static_cast<float*>(p);
    _mm256_maskstore_ps(f, half_mask(k), half(x, 0));
    _mm256_maskstore_ps(f + 8, half_mask((unsigned)k >> 8), half(x, 1));
}

inline __m256 maskz_loadu_ps8(simde__mmask8 k, const void* p) {
    return _mm256_maskload_ps(static_cast<const float*>(p), half_mask(k));
}

inline simde__m512 maskz_loadu_ps(simde__mmask16 k, const void* p) {
    const float* f = static_cast<const float*>(p);
    return from_halves(_mm256_maskload_ps(f, half_mask(k)), _mm256_maskload_ps(f + 8, half_mask((unsigned)k >> 8)));
}

inline simde__m512 zextps256_ps512(__m256 x) { return from_halves(x, _mm256_setzero_ps()); }

}  // namespace ovra_cpu_wide_shims

#define _mm512_cvtepi32_ps(x) ovra_cpu_wide_shims::cvtepi32_ps(x)
#define _mm512_cvtpd_epi32(x) ovra_cpu_wide_shims::cvtpd_epi32(x)
#define _mm512_cvtpd_ps(x) ovra_cpu_wide_shims::cvtpd_ps(x)
#define _mm512_cvtps_pd(x) ovra_cpu_wide_shims::cvtps_pd(x)
#define _mm512_mask_storeu_ps(p, k, x) ovra_cpu_wide_shims::mask_storeu_ps(p, k, x)
#define _mm512_maskz_loadu_ps(k, p) ovra_cpu_wide_shims::maskz_loadu_ps(k, p)
#define _mm256_maskz_loadu_ps(k, p) ovra_cpu_wide_shims::maskz_loadu_ps8(k, p)
// Within each 128-bit lane, as the 256-bit form does within its two.
#define _mm512_shuffle_epi32(x, imm)                                                             \
    simde__m512i_from_private([](simde__m512i_private v) {                                       \
        v.m256i[0] = _mm256_shuffle_epi32(v.m256i[0], (imm));                                    \
        v.m256i[1] = _mm256_shuffle_epi32(v.m256i[1], (imm));                                    \
        return v;                                                                                \
    }(simde__m512i_to_private(x)))
#define _mm512_zextps256_ps512(x) ovra_cpu_wide_shims::zextps256_ps512(x)
// SIMDe has this one but gives it no alias.
#define _mm512_shuffle_f32x4(a, b, imm) simde_mm512_shuffle_f32x4(a, b, imm)

#endif
