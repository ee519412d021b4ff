// CPU row kernels of the quantised types (AVX2, FMA): the activation quantisers
// of Q8_0 and Q8_1, the from_float forwards and every quantised dot product.
// Integer partial sums are exact; each block ends in one float multiply-add.
#include "ovra-cpu-quants.h"

#include "ovra-cpu-impl.h"
#include "ovra-quants.h"

#include <immintrin.h>
#include <math.h>
#include <string.h>

#include <type_traits>

// ---- shared vector steps ----

static inline float fp32(ovra_fp16_t h) { return ovra_cpu_fp16_to_fp32_lookup(h); }

// ((l0+l4)+(l2+l6)) + ((l1+l5)+(l3+l7))
static inline float hsum_float_8(__m256 x) { return ovra_cpu_hsum_f32x8(x); }

// ((m0+m2)+(m1+m3))
static inline float hsum_float_4(__m128 x) {
    // The shuffles fix the order of the float additions. Float addition is not associative, so
    // another order could change the last bits of every result reduced here.
    x = _mm_add_ps(x, _mm_movehl_ps(x, x));
    x = _mm_add_ss(x, _mm_movehdup_ps(x));
    return _mm_cvtss_f32(x);
}

// Adds the upper half to the lower, then folds twice more. Integer addition gives the same total
// in any order, so the shuffles here may change freely, unlike those of the float sums above.
static inline int hsum_i32_8(__m256i a) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    s = _mm_add_epi32(s, _mm_unpackhi_epi64(s, s));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(s);
}

// Unsigned bytes times signed bytes, adjacent products into 16 bits, then into 8 x 32 bits.
static inline __m256i mul_sum_us8_pairs(__m256i ax, __m256i sy) {
    // The first operand is read as unsigned and the second as signed, and the 16-bit pair sum
    // saturates instead of wrapping. The arguments must keep their order, and the codes must be
    // small enough: 5-bit codes reach at most 31 * 128 * 2 = 7936, and a magnitude of 128 against
    // 127 gives 32512, still below 32767.
    const __m256i dot = _mm256_maddubs_epi16(ax, sy);
    // Multiplying by one serves only to add neighbouring 16-bit sums into 32-bit lanes, where
    // saturation is no longer a concern.
    return _mm256_madd_epi16(_mm256_set1_epi16(1), dot);
}

// Signed bytes times signed bytes through the sign trick.
static inline __m256i mul_sum_i8_pairs(__m256i x, __m256i y) {
    // The sign of x moves onto y, because maddubs needs an unsigned first operand. For x = -3 and
    // y = 5, ax is 3 and sy is -5, which gives -15. An x of -128 keeps its bit pattern and is read
    // as 128, which is right. A y of -128 has no positive counterpart in a byte, so y should stay
    // within -127..127 where x can be negative.
    const __m256i ax = _mm256_sign_epi8(x, x);
    const __m256i sy = _mm256_sign_epi8(y, x);
    return mul_sum_us8_pairs(ax, sy);
}

// Same sign trick, but it stops at the 16-bit pair sums so that the caller's madd can multiply by
// a group scale and widen to 32 bits in one step.
static inline __m256i mul_sum_i8_pairs_16(__m256i x, __m256i y) {
    return _mm256_maddubs_epi16(_mm256_sign_epi8(x, x), _mm256_sign_epi8(y, x));
}

// 16 code bytes: low nibbles to bytes 0..15, high nibbles to 16..31.
static inline __m256i bytes_from_nibbles_32(const uint8_t* rsi) {
    const __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rsi));
    // There is no byte shift, so the upper copy is shifted in 16-bit lanes and picks up bits of
    // the neighbouring byte; the mask afterwards removes them. A first byte of 0xA3 gives 3 in
    // byte 0 and 10 in byte 16.
    const __m256i bytes = _mm256_set_m128i(_mm_srli_epi16(tmp, 4), tmp);
    return _mm256_and_si256(_mm256_set1_epi8(0x0F), bytes);
}

// Byte i is 0xFF where bit i of the 32-bit word is set.
static inline __m256i bytes_from_bits_32(const uint8_t* p) {
    uint32_t x32;
    // The copy allows any alignment of p and avoids reading bytes through a pointer of another
    // type.
    memcpy(&x32, p, sizeof(x32));
    // Repeats source byte 0 in bytes 0-7, byte 1 in 8-15, byte 2 in 16-23 and byte 3 in 24-31. The
    // shuffle cannot cross the 128-bit halves, but the word is broadcast to every 32-bit lane, so
    // indices 2 and 3 find their bytes in the upper half as well.
    const __m256i shuf_mask = _mm256_set_epi64x(0x0303030303030303, 0x0202020202020202, 0x0101010101010101,
                                                0x0000000000000000);
    __m256i bytes = _mm256_shuffle_epi8(_mm256_set1_epi32((int)x32), shuf_mask);
    // Byte j of each group of eight has every bit set except bit j. After the OR a byte is 0xFF
    // exactly when its own bit was set in the source, and the comparison turns that into a full
    // mask.
    const __m256i bit_mask = _mm256_set1_epi64x(0x7fbfdfeff7fbfdfe);
    bytes = _mm256_or_si256(bytes, bit_mask);
    return _mm256_cmpeq_epi8(bytes, _mm256_set1_epi64x(-1));
}

// Unaligned load, so callers may point at any byte inside a block.
static inline __m256i loadu256(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

// Two 16-lane scale halves: lanes 0-7 take a, 8-15 take b.
static inline __m256i scale_pair_16(int a, int b) {
    // The second argument of set_m128i is the low half, hence b before a. After maddubs, lanes 0-7
    // hold the pair sums of elements 0-15 and lanes 8-15 those of elements 16-31, so this gives
    // each run of 16 elements its own scale.
    return _mm256_set_m128i(_mm_set1_epi16((short)b), _mm_set1_epi16((short)a));
}

// ---- activation quantisers ----

static inline void q8_block_vector(const float* x, float* d_out, float* id_out, int8_t* qs, int* sum) {
    // Scales one run of 32 floats so that the largest magnitude lands on 127 or -127, writes the
    // 32 codes, and returns the scale, its inverse and, when sum is not null, the sum of the
    // codes.
    __m256 v0 = _mm256_loadu_ps(x), v1 = _mm256_loadu_ps(x + 8), v2 = _mm256_loadu_ps(x + 16),
           v3 = _mm256_loadu_ps(x + 24);
    const __m256 sign_bit = _mm256_set1_ps(-0.0f);
    // Clearing the sign bit gives the absolute value without a comparison.
    __m256 max_abs = _mm256_andnot_ps(sign_bit, v0);
    max_abs = _mm256_max_ps(max_abs, _mm256_andnot_ps(sign_bit, v1));
    max_abs = _mm256_max_ps(max_abs, _mm256_andnot_ps(sign_bit, v2));
    max_abs = _mm256_max_ps(max_abs, _mm256_andnot_ps(sign_bit, v3));
    // Folds eight lanes to four, to two and to one; lane 0 then holds the largest magnitude of the
    // block.
    __m128 max4 = _mm_max_ps(_mm256_extractf128_ps(max_abs, 1), _mm256_castps256_ps128(max_abs));
    max4 = _mm_max_ps(max4, _mm_movehl_ps(max4, max4));
    max4 = _mm_max_ss(max4, _mm_movehdup_ps(max4));
    const float max_scalar = _mm_cvtss_f32(max4);
    *d_out = max_scalar / 127.f;
    // A block of zeros would divide by zero, so its inverse is set to 0 and all its codes come out
    // 0, with a scale of 0 as well. Otherwise, with a maximum of 2.54, the scale is 0.02, the
    // inverse is 50, and an input of 1.0 becomes code 50.
    const float id = (max_scalar != 0.0f) ? 127.f / max_scalar : 0.0f;
    *id_out = id;
    const __m256 mul = _mm256_set1_ps(id);
    // Rounds to the nearest integer with ties to even, whatever rounding mode the thread has set.
    // The values are then whole numbers, so the conversion below has nothing left to round.
    v0 = _mm256_round_ps(_mm256_mul_ps(v0, mul), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    v1 = _mm256_round_ps(_mm256_mul_ps(v1, mul), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    v2 = _mm256_round_ps(_mm256_mul_ps(v2, mul), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    v3 = _mm256_round_ps(_mm256_mul_ps(v3, mul), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256i i0 = _mm256_cvtps_epi32(v0), i1 = _mm256_cvtps_epi32(v1), i2 = _mm256_cvtps_epi32(v2),
            i3 = _mm256_cvtps_epi32(v3);
    // The codes are summed while they are still 32-bit integers; the total stays within 32 * 127 =
    // 4064 either way.
    if (sum) *sum = hsum_i32_8(_mm256_add_epi32(_mm256_add_epi32(i0, i1), _mm256_add_epi32(i2, i3)));
    // The packs narrow 32 to 16 to 8 bits with saturation, which codes within 127 never reach.
    // They work inside each 128-bit half, so the result holds the first four codes of i0, i1, i2
    // and i3 and then the last four of each.
    i0 = _mm256_packs_epi32(i0, i1);
    i2 = _mm256_packs_epi32(i2, i3);
    i0 = _mm256_packs_epi16(i0, i2);
    // Puts the groups of four back in input order: groups 0 and 4 are the two halves of the first
    // eight codes, 1 and 5 those of the next eight, and so on. Without this step the codes would
    // no longer line up with their inputs.
    const __m256i perm = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    i0 = _mm256_permutevar8x32_epi32(i0, perm);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(qs), i0);
}

// k counts floats, and just the whole blocks in it are written, so k should be a multiple of
// QK8_0. The output needs room for k / QK8_0 blocks.
void quantize_row_q8_0(const float* x, void* vy, int64_t k) {
    block_q8_0* y = static_cast<block_q8_0*>(vy);
    const int64_t nb = k / QK8_0;
    for (int64_t i = 0; i < nb; ++i) {
        float d, id;
        q8_block_vector(x + i * QK8_0, &d, &id, y[i].qs, nullptr);
        // The codes were computed with the full float scale; the stored scale is rounded to half
        // precision, and that rounded value is what the dot products read back.
        y[i].d = ovra_cpu_fp16_narrow(d);
    }
}

// Same codes as Q8_0, plus a scaled sum per block that the kernels for weights with a minimum
// need.
void quantize_row_q8_1(const float* x, void* vy, int64_t k) {
    block_q8_1* y = static_cast<block_q8_1*>(vy);
    const int64_t nb = k / QK8_1;
    for (int64_t i = 0; i < nb; ++i) {
        float d, id;
        int sum = 0;
        q8_block_vector(x + i * QK8_1, &d, &id, y[i].qs, &sum);
        y[i].d = ovra_cpu_fp16_narrow(d);
        // Holds the scale times the sum of the codes, roughly the sum of the block's inputs. The
        // Q4_1 and Q5_1 kernels multiply it by the weight block's minimum, so they need not sum
        // the activation codes again. It uses the scale before narrowing, so it is rounded once.
        y[i].s = ovra_cpu_fp16_narrow(d * (float)sum);
    }
}

// ---- from_float forwards ----

#define FORWARD_REF(name, block)                                                  \
    void quantize_row_##name(const float* x, void* y, int64_t k) {                \
        quantize_row_##name##_ref(x, static_cast<block*>(y), k);                  \
    }
// The reference quantisers take typed block pointers, while these wrappers take void*, the same
// signature as the Q8_0 and Q8_1 quantisers above. The name must match both the quantize_row
// function and its _ref counterpart. For f8_e4m3 the output is one plain byte per element, not a
// block.
FORWARD_REF(q4_0, block_q4_0)
FORWARD_REF(q4_1, block_q4_1)
FORWARD_REF(q5_0, block_q5_0)
FORWARD_REF(q5_1, block_q5_1)
FORWARD_REF(q2_K, block_q2_K)
FORWARD_REF(q3_K, block_q3_K)
FORWARD_REF(q4_K, block_q4_K)
FORWARD_REF(q5_K, block_q5_K)
FORWARD_REF(q6_K, block_q6_K)
FORWARD_REF(q8_K, block_q8_K)
FORWARD_REF(iq4_nl, block_iq4_nl)
FORWARD_REF(tq1_0, block_tq1_0)
FORWARD_REF(tq2_0, block_tq2_0)
FORWARD_REF(mxfp4, block_mxfp4)
FORWARD_REF(nvfp4, block_nvfp4)
FORWARD_REF(q1_0, block_q1_0)
FORWARD_REF(q2_0, block_q2_0)
FORWARD_REF(f8_e4m3, uint8_t)
#undef FORWARD_REF

void quantize_row_iq4_xs(const float* x, void* y, int64_t k) { (void)quantize_iq4_xs(x, y, 1, k, nullptr); }

// ---- 32-element block types ----

#define UNUSED_DOT_ARGS \
    (void)bs;           \
    (void)bx;           \
    (void)by;           \
    (void)nrc

// The Q4_0 and Q8_0 dot products, in every form (one row, several columns,
// several rows, the VNNI columns), add each block's scaled sums to one
// accumulator in block order, so all forms give the same bytes; the
// out-of-order core overlaps the blocks' integer work, and only the
// multiply-adds wait on each other.
//
// Q4_0 codes are unsigned nibbles with an offset of 8: the products of the
// nibbles less those of 8 give the same 16-bit pair sums as the signed codes,
// without the sign steps. The scale is the float product dx * dy in every lane.
static inline __m256i q4_0_pair_sums(__m256i ux, __m256i qy) {
    // With codes 3 and 12 against 10 and -5, the first product sum is 30 - 60 = -30 and the second
    // 80 - 40 = 40. The difference -70 equals (3 - 8) * 10 + (12 - 8) * -5. Codes up to 15 keep
    // both sums far from the 16-bit limit.
    return _mm256_sub_epi16(_mm256_maddubs_epi16(ux, qy), _mm256_maddubs_epi16(_mm256_set1_epi8(8), qy));
}

// n counts elements and is cut down to whole blocks; with n = 0 the result is 0. The strides and
// nrc belong to the shared kernel signature and are ignored, so this handles one row pair per
// call.
void ovra_vec_dot_q4_0_q8_0(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy, size_t by,
                            int nrc) {
    UNUSED_DOT_ARGS;
    const int nb = n / QK8_0;
    const block_q4_0* x = static_cast<const block_q4_0*>(vx);
    const block_q8_0* y = static_cast<const block_q8_0*>(vy);
    const __m256i ones = _mm256_set1_epi16(1);
    // Takes the running sum and returns it with block ib added. The integer part is finished
    // before the single fused multiply-add, so rounding happens there and in the scale product,
    // not in the code products.
    auto block = [&](int ib, __m256 acc) {
        ovra_cpu_prefetch_ahead(x + ib, sizeof(block_q4_0));
        const __m256i p = q4_0_pair_sums(bytes_from_nibbles_32(x[ib].qs), loadu256(y[ib].qs));
        const __m256 q = _mm256_cvtepi32_ps(_mm256_madd_epi16(ones, p));
        const __m256 d = _mm256_mul_ps(_mm256_set1_ps(fp32(x[ib].d)), _mm256_set1_ps(fp32(y[ib].d)));
        return _mm256_fmadd_ps(d, q, acc);
    };
    __m256 acc = _mm256_setzero_ps();
    // One accumulator in ascending block order is part of the result: splitting the loop over
    // several accumulators would round differently from the column and row forms.
    for (int ib = 0; ib < nb; ++ib) acc = block(ib, acc);
    *s = hsum_float_8(acc);
}

void ovra_vec_dot_q8_0_q8_0(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy, size_t by,
                            int nrc) {
    UNUSED_DOT_ARGS;
    const int nb = n / QK8_0;
    const block_q8_0* x = static_cast<const block_q8_0*>(vx);
    const block_q8_0* y = static_cast<const block_q8_0*>(vy);
    // Both sides are signed bytes here, so the sign trick is used in place of the offset of 8.
    auto block = [&](int ib) {
        ovra_cpu_prefetch_ahead(x + ib, sizeof(block_q8_0));
        return _mm256_cvtepi32_ps(mul_sum_i8_pairs(loadu256(x[ib].qs), loadu256(y[ib].qs)));
    };
    __m256 acc = _mm256_setzero_ps();
    for (int ib = 0; ib < nb; ++ib) {
        // The scale product is formed as a scalar and then broadcast. It rounds to the same value
        // as a product taken in each lane, so the column form, which multiplies vectors, still
        // matches.
        acc = _mm256_fmadd_ps(_mm256_set1_ps(fp32(x[ib].d) * fp32(y[ib].d)), block(ib), acc);
    }
    *s = hsum_float_8(acc);
}

// The two kernels above for NC activation columns: each weight block is
// loaded and unpacked once (Q8_0 also sign-split once); every column keeps
// its own sum, in block order as one column at a time. Column c's block
// scale is col_scale(c, ib): looked up from its block, or widened beforehand.
template <int NC, typename Block, typename Sums, typename ColScale>
static inline void dot_cols_8bit(int n, float* s, size_t bs, const Block* x, const char* vy, size_t by, Sums sums,
                                 ColScale col_scale) {
    // The sums object splits the integer work in two: prepare runs once per weight block, and the
    // call operator runs once per column on the prepared value. That split is where the gain over
    // separate calls comes from.
    const int nb = n / QK8_0;
    const block_q8_0* y[NC];
    __m256 acc[NC];
#pragma GCC unroll 8
    for (int c = 0; c < NC; ++c) {
        // by is a stride in bytes, hence the char pointer, while bs, used when the results are
        // written, counts floats in s.
        y[c] = reinterpret_cast<const block_q8_0*>(vy + c * by);
        acc[c] = _mm256_setzero_ps();
    }
    const __m256i ones = _mm256_set1_epi16(1);
    for (int ib = 0; ib < nb; ++ib) {
        ovra_cpu_prefetch_ahead(x + ib, sizeof(Block));
        const auto prepared = sums.prepare(x[ib]);
        const __m256 dx = _mm256_set1_ps(fp32(x[ib].d));
#pragma GCC unroll 8
        for (int c = 0; c < NC; ++c) {
            // The sums object returns 16-bit pair sums, which are widened here, so both weight
            // types share this step.
            const __m256 q = _mm256_cvtepi32_ps(_mm256_madd_epi16(ones, sums(prepared, loadu256(y[c][ib].qs))));
            // The weight scale times the column scale is rounded before the fused step, just as in
            // the one-row kernels. Folding the factors in another order could change the last
            // bits.
            acc[c] = _mm256_fmadd_ps(_mm256_mul_ps(dx, col_scale(y[c], c, ib)), q, acc[c]);
        }
    }
#pragma GCC unroll 8
    for (int c = 0; c < NC; ++c) s[c * bs] = hsum_float_8(acc[c]);
}

// Turns a run-time column count into a compile-time constant by passing an integral_constant to f.
// The kernel needs the constant for its fixed-size arrays and for full unrolling of its column
// loops.
template <typename F>
static inline void for_column_count(int n_cols, F&& f) {
    switch (n_cols) {
        case 1: f(std::integral_constant<int, 1>()); break;
        case 2: f(std::integral_constant<int, 2>()); break;
        case 3: f(std::integral_constant<int, 3>()); break;
        case 4: f(std::integral_constant<int, 4>()); break;
        case 5: f(std::integral_constant<int, 5>()); break;
        case 6: f(std::integral_constant<int, 6>()); break;
        case 7: f(std::integral_constant<int, 7>()); break;
        // Column counts from 1 to 8 are accepted; any other value lands here and fails the
        // assertion.
        default: OVRA_ASSERT(n_cols == 8); f(std::integral_constant<int, 8>()); break;
    }
}

// Column scales looked up from the columns' blocks.
struct looked_up_scales {
    // The unnamed argument is the column number. It is not needed here, because col already points
    // at that column's blocks, but a scale source with its own array needs it.
    __m256 operator()(const block_q8_0* col, int, int ib) const { return _mm256_set1_ps(fp32(col[ib].d)); }
};

// Casts the untyped pointers once and picks the instance for n_cols. Callers that pass no
// col_scale get the lookup from the blocks.
template <typename Block, typename Sums, typename ColScale = looked_up_scales>
static void dot_cols_8bit_n(int n, int n_cols, float* s, size_t bs, const void* vx, const void* vy, size_t by,
                            Sums sums, ColScale col_scale = ColScale()) {
    const Block* x = static_cast<const Block*>(vx);
    const char* y = static_cast<const char*>(vy);
    // The argument carries its value in its type, so decltype recovers it as a template argument
    // inside the generic lambda.
    for_column_count(n_cols,
                     [&](auto nc) { dot_cols_8bit<decltype(nc)::value>(n, s, bs, x, y, by, sums, col_scale); });
}

namespace {

// For Q4_0 the shared part is the nibble unpacking; the offset products depend on the activations
// and are done for each column.
struct q4_0_sums {
    __m256i prepare(const block_q4_0& b) const { return bytes_from_nibbles_32(b.qs); }
    __m256i operator()(__m256i ux, __m256i qy) const { return q4_0_pair_sums(ux, qy); }
};

// The original codes and their absolute values. Both are kept because the magnitudes go into the
// product and the originals still supply the signs for the activations.
struct q8_0_signs {
    __m256i qx, ax;
};

// The sign trick of the signed product cut in two: the absolute values are taken once per weight
// block, and the signs are applied to each column's codes.
struct q8_0_sums {
    q8_0_signs prepare(const block_q8_0& b) const {
        const __m256i qx = loadu256(b.qs);
        return {qx, _mm256_sign_epi8(qx, qx)};
    }
    __m256i operator()(const q8_0_signs& x, __m256i qy) const {
        return _mm256_maddubs_epi16(x.ax, _mm256_sign_epi8(qy, x.qx));
    }
};

}  // namespace

// Handles 1 to 8 columns of activations against one weight row. Column c starts c * by bytes after
// vy, and its result goes to s[c * bs].
void ovra_vec_dot_cols_q4_0_q8_0(int n, int n_cols, float* s, size_t bs, const void* vx, const void* vy, size_t by) {
    dot_cols_8bit_n<block_q4_0>(n, n_cols, s, bs, vx, vy, by, q4_0_sums());
}

// Gives the same values as calling the one-row Q8_0 kernel for each column, under the same limits
// on n_cols.
void ovra_vec_dot_cols_q8_0_q8_0(int n, int n_cols, float* s, size_t bs, const void* vx, const void* vy, size_t by) {
    dot_cols_8bit_n<block_q8_0>(n, n_cols, s, bs, vx, vy, by, q8_0_sums());
}

// The one-row kernels for NR weight rows: each activation block loaded once,
// and the rows' sums, each in block order, wait on their multiply-adds side by
// side. lanes(x block, y codes) gives the eight exact 32-bit lane sums.
template <int NR, typename Block, typename Lanes>
static void dot_rows_8bit(int n, float* const* s, const void* const* vx, const block_q8_0* y, Lanes lanes) {
    // The mirror image of the column kernel: here the activations are shared and the weights vary,
    // so the loaded codes and the widened scale of y are what gets reused.
    const int nb = n / QK8_0;
    const Block* x[NR];
    __m256 acc[NR];
    for (int r = 0; r < NR; ++r) {
        // The rows come as separate pointers, so they need not be adjacent or evenly spaced in
        // memory.
        x[r] = static_cast<const Block*>(vx[r]);
        acc[r] = _mm256_setzero_ps();
    }
    for (int ib = 0; ib < nb; ++ib) {
        const __m256i qy = loadu256(y[ib].qs);
        const float dy = fp32(y[ib].d);
        for (int r = 0; r < NR; ++r) {
            ovra_cpu_prefetch_ahead(x[r] + ib, sizeof(Block));
            const __m256 q = _mm256_cvtepi32_ps(lanes(x[r][ib], qy));
            // The scalar product of the two scales matches the one-row kernels; multiplication
            // gives the same rounding with the factors in either order.
            acc[r] = _mm256_fmadd_ps(_mm256_set1_ps(fp32(x[r][ib].d) * dy), q, acc[r]);
        }
    }
    for (int r = 0; r < NR; ++r) *s[r] = hsum_float_8(acc[r]);
}

// Selects the instance for 1 to 4 rows; the accepted range is smaller than the 8 of the column
// form.
template <typename Block, typename Lanes>
static void dot_rows_8bit_n(int n, int n_rows, float* const* s, const void* const* vx, const void* vy, Lanes lanes) {
    const block_q8_0* y = static_cast<const block_q8_0*>(vy);
    switch (n_rows) {
        case 1: dot_rows_8bit<1, Block>(n, s, vx, y, lanes); break;
        case 2: dot_rows_8bit<2, Block>(n, s, vx, y, lanes); break;
        case 3: dot_rows_8bit<3, Block>(n, s, vx, y, lanes); break;
        // Any count outside 1 to 4 reaches this case and fails the assertion.
        default: OVRA_ASSERT(n_rows == 4); dot_rows_8bit<4, Block>(n, s, vx, y, lanes); break;
    }
}

// Result r goes through its own pointer s[r], so the outputs may lie anywhere, unlike the strided
// output of the column form.
void ovra_vec_dot_rows_q8_0_q8_0(int n, int n_rows, float* const* s, const void* const* vx, const void* vy) {
    dot_rows_8bit_n<block_q8_0>(n, n_rows, s, vx, vy, [](const block_q8_0& b, __m256i qy) {
        return mul_sum_i8_pairs(loadu256(b.qs), qy);
    });
}

// The lambda must return 32-bit lanes, so the 16-bit pair sums of Q4_0 are widened here.
void ovra_vec_dot_rows_q4_0_q8_0(int n, int n_rows, float* const* s, const void* const* vx, const void* vy) {
    dot_rows_8bit_n<block_q4_0>(n, n_rows, s, vx, vy, [](const block_q4_0& b, __m256i qy) {
        return _mm256_madd_epi16(_mm256_set1_epi16(1), q4_0_pair_sums(bytes_from_nibbles_32(b.qs), qy));
    });
}

// Fills dy for the scaled kernel below, one column after another with n / QK8_0 floats each, so dy
// needs n_cols times that many entries. With two blocks per column, block 1 of column 3 goes to
// dy[7].
void ovra_q8_0_cols_scales(int n, int n_cols, const void* vy, size_t by, float* dy) {
    const int nb = n / QK8_0;
    for (int c = 0; c < n_cols; ++c) {
        const block_q8_0* y = reinterpret_cast<const block_q8_0*>(static_cast<const char*>(vy) + c * by);
        for (int ib = 0; ib < nb; ++ib) dy[(size_t)c * nb + ib] = fp32(y[ib].d);
    }
}

// Takes the column scales from dy instead of converting them for each weight row, so one filling
// of dy can serve many rows. dy must come from the same activations, n and column order, or the
// codes would be paired with the wrong scales.
void ovra_vec_dot_cols_q8_0_q8_0_scaled(int n, int n_cols, float* s, size_t bs, const void* vx, const void* vy,
                                        size_t by, const float* dy) {
    // Fewer values live than with the lookups, so eight columns' sums stay in registers.
    const int nb = n / QK8_0;
    // The index must match the layout written by ovra_q8_0_cols_scales. The cast makes the product
    // a size_t, so it does not overflow int for many long columns.
    auto widened = [dy, nb](const block_q8_0*, int c, int ib) { return _mm256_broadcast_ss(dy + (size_t)c * nb + ib); };
    dot_cols_8bit_n<block_q8_0>(n, n_cols, s, bs, vx, vy, by, q8_0_sums(), widened);
}

// The codes have five bits, four in the nibbles and the top one in a separate bit array, and stand
// for the 5-bit number less 16.
void ovra_vec_dot_q5_0_q8_0(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy, size_t by,
                            int nrc) {
    UNUSED_DOT_ARGS;
    const int nb = n / QK8_0;
    const block_q5_0* x = static_cast<const block_q5_0*>(vx);
    const block_q8_0* y = static_cast<const block_q8_0*>(vy);
    __m256 acc = _mm256_setzero_ps();
    for (int ib = 0; ib < nb; ++ib) {
        const __m256 d = _mm256_set1_ps(fp32(x[ib].d) * fp32(y[ib].d));
        __m256i qx = bytes_from_nibbles_32(x[ib].qs);
        __m256i bxhi = bytes_from_bits_32(x[ib].qh);
        // Where the top bit is clear, 0xF0 goes into the upper nibble, which makes the byte the
        // nibble less 16; where it is set, the nibble stays as it is. Nibble 5 with a clear bit
        // becomes 0xF5, which is -11; with a set bit it stays 5. This removes the offset of 16
        // without a subtraction.
        bxhi = _mm256_andnot_si256(bxhi, _mm256_set1_epi8((char)0xF0));
        qx = _mm256_or_si256(qx, bxhi);
        const __m256i qy = loadu256(y[ib].qs);
        // The codes are now signed, from -16 to 15, so the product needs the sign trick.
        const __m256 q = _mm256_cvtepi32_ps(mul_sum_i8_pairs(qx, qy));
        acc = _mm256_fmadd_ps(d, q, acc);
    }
    *s = hsum_float_8(acc);
}

// A weight is its scale times an unsigned code plus the block minimum m. The dot product therefore
// splits into a code part, gathered in acc, and m times the sum of the activations, gathered in
// summs.
void ovra_vec_dot_q4_1_q8_1(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy, size_t by,
                            int nrc) {
    UNUSED_DOT_ARGS;
    const int nb = n / QK8_1;
    const block_q4_1* x = static_cast<const block_q4_1*>(vx);
    const block_q8_1* y = static_cast<const block_q8_1*>(vy);
    __m256 acc = _mm256_setzero_ps();
    float summs = 0;
    for (int ib = 0; ib < nb; ++ib) {
        // The minimum part needs no pass over the codes, because the activation block already
        // stores its scaled sum in s.
        summs += fp32(x[ib].m) * fp32(y[ib].s);
        const __m256 d = _mm256_set1_ps(fp32(x[ib].d) * fp32(y[ib].d));
        const __m256i qx = bytes_from_nibbles_32(x[ib].qs);
        const __m256i qy = loadu256(y[ib].qs);
        // Codes from 0 to 15 are already unsigned, so they go straight into the first operand.
        const __m256 xy = _mm256_cvtepi32_ps(mul_sum_us8_pairs(qx, qy));
        acc = _mm256_fmadd_ps(d, xy, acc);
    }
    *s = hsum_float_8(acc) + summs;
}

// Works as the Q4_1 kernel does, with a fifth code bit taken from qh.
void ovra_vec_dot_q5_1_q8_1(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy, size_t by,
                            int nrc) {
    UNUSED_DOT_ARGS;
    const int nb = n / QK8_1;
    const block_q5_1* x = static_cast<const block_q5_1*>(vx);
    const block_q8_1* y = static_cast<const block_q8_1*>(vy);
    __m256 acc = _mm256_setzero_ps();
    float summs = 0;
    for (int ib = 0; ib < nb; ++ib) {
        summs += fp32(x[ib].m) * fp32(y[ib].s);
        const __m256 d = _mm256_set1_ps(fp32(x[ib].d) * fp32(y[ib].d));
        __m256i qx = bytes_from_nibbles_32(x[ib].qs);
        __m256i bxhi = bytes_from_bits_32(x[ib].qh);
        // Unlike Q5_0, a set bit adds 16 and the codes stay unsigned, from 0 to 31, because the
        // minimum takes the place of a fixed offset.
        bxhi = _mm256_and_si256(bxhi, _mm256_set1_epi8(0x10));
        qx = _mm256_or_si256(qx, bxhi);
        const __m256i qy = loadu256(y[ib].qs);
        const __m256 xy = _mm256_cvtepi32_ps(mul_sum_us8_pairs(qx, qy));
        acc = _mm256_fmadd_ps(d, xy, acc);
    }
    *s = hsum_float_8(acc) + summs;
}

// 16 code bytes through a 16-entry level table: low nibbles first.
static inline __m256i levels_from_nibbles(const uint8_t* qs, __m128i table) {
    // The byte shuffle serves as a table lookup: each nibble picks one of 16 signed levels. The
    // lower half of the result holds elements 0-15 from the low nibbles and the upper half
    // elements 16-31 from the high nibbles.
    const __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(qs));
    const __m128i m4 = _mm_set1_epi8(0x0F);
    const __m128i lo = _mm_shuffle_epi8(table, _mm_and_si128(tmp, m4));
    // The mask after the shift matters twice: it drops bits from the neighbouring byte and keeps
    // bit 7 clear, since the shuffle returns 0 for an index with bit 7 set.
    const __m128i hi = _mm_shuffle_epi8(table, _mm_and_si128(_mm_srli_epi16(tmp, 4), m4));
    return _mm256_set_m128i(hi, lo);
}

// Two accumulators for the even and odd block of each pair, an odd last block in scalar form.
template <typename B>
static float dot_nl_q8_0(int nb, const B* x, const block_q8_0* y, const int8_t* values, float (*scale_of)(const B&)) {
    // Shared by the types whose codes are indices into a level table. The caller supplies the
    // table, which must have 16 entries, and a function that reads the weight scale, since the
    // block types store it differently.
    const __m128i table = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values));
    __m256 acc1 = _mm256_setzero_ps(), acc2 = _mm256_setzero_ps();
    int ib = 0;
    // Stops before an unpaired last block, so x[ib + 1] and y[ib + 1] are never read past the end.
    for (; ib + 1 < nb; ib += 2) {
        const __m256i q1 = levels_from_nibbles(x[ib].qs, table);
        const __m256i q2 = levels_from_nibbles(x[ib + 1].qs, table);
        const __m256i p1 = mul_sum_i8_pairs(q1, loadu256(y[ib].qs));
        const __m256i p2 = mul_sum_i8_pairs(q2, loadu256(y[ib + 1].qs));
        acc1 = _mm256_fmadd_ps(_mm256_set1_ps(fp32(y[ib].d) * scale_of(x[ib])), _mm256_cvtepi32_ps(p1), acc1);
        acc2 = _mm256_fmadd_ps(_mm256_set1_ps(fp32(y[ib + 1].d) * scale_of(x[ib + 1])), _mm256_cvtepi32_ps(p2),
                               acc2);
    }
    // The accumulators are joined before the scalar remainder is added; this order belongs to the
    // rounding of the result.
    float sumf = hsum_float_8(_mm256_add_ps(acc1, acc2));
    // Runs at most once, when nb is odd.
    for (; ib < nb; ++ib) {
        const float d = fp32(y[ib].d) * scale_of(x[ib]);
        int sumi = 0;
        for (int j = 0; j < 16; ++j) {
            // Low nibbles are elements 0-15 and high nibbles elements 16-31, the same layout as
            // the vector lookup.
            sumi += y[ib].qs[j] * values[x[ib].qs[j] & 0xF];
            sumi += y[ib].qs[j + 16] * values[x[ib].qs[j] >> 4];
        }
        sumf += d * (float)sumi;
    }
    return sumf;
}

static float iq4_nl_scale(const block_iq4_nl& b) { return fp32(b.d); }
// The scale is held as a single byte that indexes a table of floats, not as a half-precision
// number.
static float mxfp4_scale(const block_mxfp4& b) { return ovra_table_f32_e8m0_half[b.e]; }

// Each weight block pairs with one Q8_0 block, so the block count from QK4_NL also serves as the
// count for y.
void ovra_vec_dot_iq4_nl_q8_0(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy, size_t by,
                              int nrc) {
    UNUSED_DOT_ARGS;
    *s = dot_nl_q8_0(n / QK4_NL, static_cast<const block_iq4_nl*>(vx), static_cast<const block_q8_0*>(vy),
                     kvalues_iq4nl, iq4_nl_scale);
}

void ovra_vec_dot_mxfp4_q8_0(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy, size_t by,
                             int nrc) {
    UNUSED_DOT_ARGS;
    *s = dot_nl_q8_0(n / QK_MXFP4, static_cast<const block_mxfp4*>(vx), static_cast<const block_q8_0*>(vy),
                     kvalues_mxfp4, mxfp4_scale);
}

// ---- K types ----

void ovra_vec_dot_q2_K_q8_K(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy, size_t by,
                            int nrc) {
    // A weight is a scale times its code less a minimum. Each run of 16 elements has its own 4-bit
    // scale and 4-bit minimum, and two half-precision factors per block, dm[0] and dm[1], bring
    // these to their real size.
    UNUSED_DOT_ARGS;
    const int nb = n / QK_K;
    const block_q2_K* x = static_cast<const block_q2_K*>(vx);
    const block_q8_K* y = static_cast<const block_q8_K*>(vy);
    const __m256i m3 = _mm256_set1_epi8(3);
    const __m128i m4 = _mm_set1_epi8(0xF);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        const float d = y[i].d * fp32(x[i].dm[0]);
        // The minimum is subtracted from the weights, so its factor is negated here and the
        // product can simply be added to the same accumulator.
        const float dmin = -y[i].d * fp32(x[i].dm[1]);
        const __m128i mins_and_scales = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x[i].scales));
        // Each byte holds a run's scale in the low nibble and its minimum in the high nibble.
        const __m128i scales8 = _mm_and_si128(mins_and_scales, m4);
        const __m128i mins8 = _mm_and_si128(_mm_srli_epi16(mins_and_scales, 4), m4);
        const __m256i mins = _mm256_cvtepi8_epi16(mins8);
        // Entry t of qsums is the sum of activation codes 16t to 16t + 15, so the minimum part
        // needs one multiplication per run and no pass over the codes.
        const __m256i prod = _mm256_madd_epi16(mins, loadu256(y[i].qsums));
        acc = _mm256_fmadd_ps(_mm256_set1_ps(dmin), _mm256_cvtepi32_ps(prod), acc);
        uint8_t sc[16];
        // The scales are stored to a byte array so that the loop can pick pairs of them by index.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sc), scales8);
        __m256i sumi = _mm256_setzero_si256();
        for (int h = 0; h < 2; ++h) {
            const __m256i q2bits = loadu256(x[i].qs + 32 * h);
            for (int j = 0; j < 4; ++j) {
                // The four 2-bit fields of a byte belong to elements 32 apart, not to neighbours:
                // field j of byte m in half h is element 128h + 32j + m. Shift and mask thus yield
                // 32 consecutive elements.
                const __m256i q2 = _mm256_and_si256(_mm256_srli_epi16(q2bits, 2 * j), m3);
                const __m256i q8 = loadu256(y[i].qs + 128 * h + 32 * j);
                const __m256i p16 = _mm256_maddubs_epi16(q2, q8);
                // Number of the first 16-element run in this group. For h = 1 and j = 2 the group
                // is elements 192-223, which use scales 12 and 13.
                const int sb = 8 * h + 2 * j;
                sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(scale_pair_16(sc[sb], sc[sb + 1]), p16));
            }
        }
        // The second fused step of this block; the minimum part went into acc first, and swapping
        // the two could change the rounding.
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(sumi), acc);
    }
    *s = hsum_float_8(acc);
}

void ovra_vec_dot_q3_K_q8_K(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy, size_t by,
                            int nrc) {
    UNUSED_DOT_ARGS;
    const int nb = n / QK_K;
    const block_q3_K* x = static_cast<const block_q3_K*>(vx);
    const block_q8_K* y = static_cast<const block_q8_K*>(vy);
    const __m256i m3 = _mm256_set1_epi8(3);
    const __m256i one = _mm256_set1_epi8(1);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        const float d = fp32(x[i].d) * y[i].d;
        int sc[16];
        const uint8_t* b = x[i].scales;
        for (int k = 0; k < 16; ++k) {
            // The 16 scales have six bits each. The low four bits come from bytes 0-7, with scales
            // 0-7 in the low nibbles and 8-15 in the high ones.
            const int lo = k < 8 ? (b[k] & 0xF) : (b[k - 8] >> 4);
            // The top two bits lie in bytes 8-11, four scales to a byte. Scale 6 takes them from
            // bits 2 and 3 of byte 10.
            const int hi = (b[8 + (k % 4)] >> (2 * (k / 4))) & 3;
            // Removes the offset of 32, which gives -32 to 31. Low bits 5 and top bits 2 make 37,
            // so the scale is 5.
            sc[k] = (lo | hi << 4) - 32;
        }
        const __m256i hbits = loadu256(x[i].hmask);
        __m256i sumi = _mm256_setzero_si256();
        for (int h = 0; h < 2; ++h) {
            const __m256i q2bits = loadu256(x[i].qs + 32 * h);
            for (int j = 0; j < 4; ++j) {
                const __m256i q2 = _mm256_and_si256(_mm256_srli_epi16(q2bits, 2 * j), m3);
                // The third bit of each code is kept apart in hmask: bit 4h + j of byte m belongs
                // to element 128h + 32j + m, the same order as the 2-bit fields.
                const __m256i hb = _mm256_and_si256(_mm256_srli_epi16(hbits, 4 * h + j), one);
                const __m256i corr = _mm256_slli_epi16(_mm256_xor_si256(hb, one), 2); // 4 where the bit is clear
                const __m256i q8 = loadu256(y[i].qs + 128 * h + 32 * j);
                // The code stands for its two low bits, less 4 where the high bit is clear, so
                // values run from -4 to 3. Low bits 1 with a clear bit give -3. The correction is
                // multiplied separately because the first operand of maddubs has to stay unsigned.
                const __m256i p16 = _mm256_sub_epi16(_mm256_maddubs_epi16(q2, q8), _mm256_maddubs_epi16(corr, q8));
                const int sb = 8 * h + 2 * j;
                sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(scale_pair_16(sc[sb], sc[sb + 1]), p16));
            }
        }
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(sumi), acc);
    }
    *s = hsum_float_8(acc);
}

// Eight 6-bit scales (bytes 0..7) and minimums (bytes 8..15) of a Q4_K or Q5_K block.
static inline void k4_unpack(const uint8_t* scales, uint32_t* utmp) {
    // The 12 packed bytes are handled as three words, four fields at a time. In bytes 0-3 the low
    // six bits are scales 0-3 and the top two bits belong to scales 4-7; bytes 4-7 do the same for
    // the minimums. Bytes 8-11 hold the low four bits of scales 4-7 in the low nibble and of
    // minimums 4-7 in the high nibble.
    const uint32_t kmask1 = 0x3f3f3f3f, kmask2 = 0x0f0f0f0f, kmask3 = 0x03030303;
    memcpy(utmp, scales, 12);
    // The order of these steps matters, since the words are rewritten in place. Minimums 4-7 need
    // words 1 and 2 as loaded, so they are built first.
    utmp[3] = ((utmp[2] >> 4) & kmask2) | (((utmp[1] >> 6) & kmask3) << 4);
    // Minimums 0-3 belong in word 2, which is still needed for scales 4-7, so they wait in a
    // temporary.
    const uint32_t uaux = utmp[1] & kmask1;
    // Needs the top bits of word 0, so it must come before that word is masked. With byte 0 = 0xC5
    // and byte 8 = 0x2A, scale 0 is 5 and scale 4 is 10 + 3 * 16 = 58.
    utmp[1] = (utmp[2] & kmask2) | (((utmp[0] >> 6) & kmask3) << 4);
    utmp[2] = uaux;
    utmp[0] &= kmask1;
}

void ovra_vec_dot_q4_K_q8_K(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy, size_t by,
                            int nrc) {
    UNUSED_DOT_ARGS;
    const int nb = n / QK_K;
    const block_q4_K* x = static_cast<const block_q4_K*>(vx);
    const block_q8_K* y = static_cast<const block_q8_K*>(vy);
    const __m256i m4 = _mm256_set1_epi8(0xF);
    __m256 acc = _mm256_setzero_ps();
    __m128 acc_m = _mm_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        const float d = y[i].d * fp32(x[i].dm[0]);
        const float dmin = -y[i].d * fp32(x[i].dm[1]);
        uint32_t utmp[4];
        k4_unpack(x[i].scales, utmp);
        // Widens the 16 unpacked bytes to 16-bit lanes: the lower half holds the scales and the
        // upper half the minimums. The upper half is the part used from this vector.
        const __m256i mins_and_scales = _mm256_cvtepu8_epi16(_mm_set_epi32(utmp[3], utmp[2], utmp[1], utmp[0]));
        const __m256i q8sums = loadu256(y[i].qsums);
        // The minimums cover 32 elements each but qsums covers 16, so neighbouring sums are added.
        // The horizontal add of the two halves leaves the eight sums in element order.
        const __m128i q8s = _mm_hadd_epi16(_mm256_castsi256_si128(q8sums), _mm256_extracti128_si256(q8sums, 1));
        const __m128i prod = _mm_madd_epi16(_mm256_extracti128_si256(mins_and_scales, 1), q8s);
        // The minimum part has its own four-lane accumulator, which is reduced separately and
        // added at the end.
        acc_m = _mm_fmadd_ps(_mm_set1_ps(dmin), _mm_cvtepi32_ps(prod), acc_m);
        // Bytes 0-7 of the unpacked words are the eight scales.
        const uint8_t* sc = reinterpret_cast<const uint8_t*>(utmp);
        __m256i sumi = _mm256_setzero_si256();
        // Each step covers 64 elements from 32 bytes: the low nibbles are the first 32 elements
        // and the high nibbles the next 32. For g = 3 these are elements 192-223 with scale 6 and
        // 224-255 with scale 7.
        for (int g = 0; g < 4; ++g) {
            const __m256i q4bits = loadu256(x[i].qs + 32 * g);
            const __m256i q4l = _mm256_and_si256(q4bits, m4);
            const __m256i q4h = _mm256_and_si256(_mm256_srli_epi16(q4bits, 4), m4);
            const __m256i p16l = _mm256_maddubs_epi16(q4l, loadu256(y[i].qs + 64 * g));
            const __m256i p16h = _mm256_maddubs_epi16(q4h, loadu256(y[i].qs + 64 * g + 32));
            sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(_mm256_set1_epi16(sc[2 * g]), p16l));
            sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(_mm256_set1_epi16(sc[2 * g + 1]), p16h));
        }
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(sumi), acc);
    }
    *s = hsum_float_4(acc_m) + hsum_float_8(acc);
}

void ovra_vec_dot_q5_K_q8_K(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy, size_t by,
                            int nrc) {
    UNUSED_DOT_ARGS;
    const int nb = n / QK_K;
    const block_q5_K* x = static_cast<const block_q5_K*>(vx);
    const block_q8_K* y = static_cast<const block_q8_K*>(vy);
    const __m256i m4 = _mm256_set1_epi8(0xF);
    const __m256i one = _mm256_set1_epi8(1);
    __m256 acc = _mm256_setzero_ps();
    float summs = 0.f;
    for (int i = 0; i < nb; ++i) {
        const float d = y[i].d * fp32(x[i].dm[0]);
        const float dmin = -y[i].d * fp32(x[i].dm[1]);
        uint32_t utmp[4];
        k4_unpack(x[i].scales, utmp);
        const __m256i mins_and_scales = _mm256_cvtepu8_epi16(_mm_set_epi32(utmp[3], utmp[2], utmp[1], utmp[0]));
        const __m256i q8sums = loadu256(y[i].qsums);
        const __m128i q8s = _mm_hadd_epi16(_mm256_castsi256_si128(q8sums), _mm256_extracti128_si256(q8sums, 1));
        const __m128i prod = _mm_madd_epi16(_mm256_extracti128_si256(mins_and_scales, 1), q8s);
        // The minimum products are summed as integers down to one number and scaled once, whereas
        // the Q4_K kernel keeps four float lanes. The two kernels therefore round their minimum
        // parts differently.
        __m128i hs = _mm_add_epi32(prod, _mm_unpackhi_epi64(prod, prod));
        hs = _mm_add_epi32(hs, _mm_shuffle_epi32(hs, _MM_SHUFFLE(2, 3, 0, 1)));
        summs += dmin * (float)_mm_cvtsi128_si32(hs);
        const uint8_t* sc = reinterpret_cast<const uint8_t*>(utmp);
        const __m256i hbits = loadu256(x[i].qh);
        __m256i sumi = _mm256_setzero_si256();
        for (int g = 0; g < 4; ++g) {
            const __m256i q5bits = loadu256(x[i].qs + 32 * g);
            // Bits 2g and 2g + 1 of each qh byte are the fifth bits of the two halves of this
            // group, moved to value 16. For g = 1, byte m supplies bit 2 to element 64 + m and bit
            // 3 to element 96 + m.
            const __m256i h0 = _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(hbits, 2 * g), one), 4);
            const __m256i h1 = _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(hbits, 2 * g + 1), one), 4);
            // The codes are unsigned, from 0 to 31, because the minimum is handled apart; no sign
            // trick is needed.
            const __m256i q5l = _mm256_or_si256(_mm256_and_si256(q5bits, m4), h0);
            const __m256i q5h = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(q5bits, 4), m4), h1);
            const __m256i p16l = _mm256_maddubs_epi16(q5l, loadu256(y[i].qs + 64 * g));
            const __m256i p16h = _mm256_maddubs_epi16(q5h, loadu256(y[i].qs + 64 * g + 32));
            sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(_mm256_set1_epi16(sc[2 * g]), p16l));
            sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(_mm256_set1_epi16(sc[2 * g + 1]), p16h));
        }
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(sumi), acc);
    }
    *s = hsum_float_8(acc) + summs;
}

void ovra_vec_dot_q6_K_q8_K(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy, size_t by,
                            int nrc) {
    UNUSED_DOT_ARGS;
    const int nb = n / QK_K;
    const block_q6_K* x = static_cast<const block_q6_K*>(vx);
    const block_q8_K* y = static_cast<const block_q8_K*>(vy);
    const __m256i m4 = _mm256_set1_epi8(0xF);
    const __m256i m2 = _mm256_set1_epi8(3);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        const float d = fp32(x[i].d) * y[i].d;
        // The 16 scales are signed bytes, one per run of 16 elements, so a negative scale has to
        // survive the widening to 16 bits.
        const int8_t* sc = x[i].scales;
        __m256i sumi = _mm256_setzero_si256();
        for (int h = 0; h < 2; ++h) {
            const __m256i l0 = loadu256(x[i].ql + 64 * h);
            const __m256i l1 = loadu256(x[i].ql + 64 * h + 32);
            const __m256i hb = loadu256(x[i].qh + 32 * h);
            // The four vectors are consecutive runs of 32 elements: the low nibbles of l0 and l1,
            // then their high nibbles. The 2-bit fields 0 to 3 of each qh byte supply the top bits
            // in the same order.
            const __m256i q[4] = {
                _mm256_or_si256(_mm256_and_si256(l0, m4), _mm256_slli_epi16(_mm256_and_si256(hb, m2), 4)),
                _mm256_or_si256(_mm256_and_si256(l1, m4),
                                _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(hb, 2), m2), 4)),
                _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(l0, 4), m4),
                                _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(hb, 4), m2), 4)),
                _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(l1, 4), m4),
                                _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(hb, 6), m2), 4)),
            };
            for (int j = 0; j < 4; ++j) {
                // The codes are used unsigned, from 0 to 63, although they stand for the code less
                // 32. The pair sums reach at most 63 * 128 * 2 = 16128, so they do not saturate.
                const __m256i p16 = _mm256_maddubs_epi16(q[j], loadu256(y[i].qs + 128 * h + 32 * j));
                const int sb = 8 * h + 2 * j;
                sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(scale_pair_16(sc[sb], sc[sb + 1]), p16));
            }
        }
        const __m256i scales16 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sc)));
        // Removes the offset of 32 for the whole block: 32 times the sum of each scale times the
        // activation sum of its run. The shift by 5 is the factor 32, so a scale of 2 and a run
        // sum of 100 take off 6400.
        const __m256i offs = _mm256_slli_epi32(_mm256_madd_epi16(scales16, loadu256(y[i].qsums)), 5);
        // The lanes of offs and sumi cover different elements. Just their totals correspond, which
        // is enough because the lanes are added together in the end.
        sumi = _mm256_sub_epi32(sumi, offs);
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(sumi), acc);
    }
    *s = hsum_float_8(acc);
}

// ---- grid types ----

namespace {
// Entry k: byte j is -1 when bit j of k is set (j < 7); byte 7 is -1 when k has odd parity.
struct even_signs_table {
    uint64_t v[128];
    // Builds the table at compile time. Seven stored bits give eight signs, because the last is
    // chosen to make the number of negative bytes even.
    constexpr even_signs_table() : v() {
        for (int k = 0; k < 128; ++k) {
            uint64_t e = 0;
            int parity = 0;
            for (int j = 0; j < 7; ++j) {
                const int bit = (k >> j) & 1;
                parity ^= bit;
                // A positive sign is 0x01 and not 0, since the sign instruction would set the
                // activation to zero for a 0.
                e |= (uint64_t)(bit ? 0xFF : 0x01) << (8 * j);
            }
            // Entry 1 has one negative among its first seven bytes, so byte 7 is negative as well;
            // entry 3 has two, so byte 7 stays positive.
            e |= (uint64_t)(parity ? 0xFF : 0x01) << 56;
            v[k] = e;
        }
    }
};
constexpr even_signs_table iq_even_signs;
} // namespace

static inline __m256i sign_pattern4(uint32_t i0, uint32_t i1, uint32_t i2, uint32_t i3) {
    // Combines four 8-byte patterns into signs for 32 elements, i0 for the first eight. The
    // indices must be below 128, so callers mask or shift their fields to seven bits.
    return _mm256_set_epi64x((long long)iq_even_signs.v[i3], (long long)iq_even_signs.v[i2],
                             (long long)iq_even_signs.v[i1], (long long)iq_even_signs.v[i0]);
}

// y with the sign of each bit of the four sign bytes: (y ^ m) - m.
static inline __m256i apply_sign_bits(__m256i y, const uint8_t* signs4) {
    // The mask is -1 where the bit is set, so the XOR flips all bits and the subtraction adds 1,
    // which is negation: 5 becomes 0xFA and then 0xFB, or -5. Where the mask is 0, the byte is
    // unchanged.
    const __m256i m = bytes_from_bits_32(signs4);
    return _mm256_sub_epi8(_mm256_xor_si256(y, m), m);
}

void ovra_vec_dot_iq2_xxs_q8_K(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy, size_t by,
                               int nrc) {
    UNUSED_DOT_ARGS;
    const int nb = n / QK_K;
    const block_iq2_xxs* x = static_cast<const block_iq2_xxs*>(vx);
    const block_q8_K* y = static_cast<const block_q8_K*>(vy);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        const float d = fp32(x[i].d) * y[i].d;
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(x[i].qs);
        __m256i sumi1 = _mm256_setzero_si256(), sumi2 = _mm256_setzero_si256();
        for (int g = 0; g < 8; ++g) {
            uint32_t aux[2];
            // Each group of 32 elements takes 8 bytes. The first word holds four 8-bit grid
            // indices; the second holds four 7-bit sign patterns with a 4-bit scale on top.
            memcpy(aux, raw + 8 * g, 8);
            const uint8_t* idx = reinterpret_cast<const uint8_t*>(&aux[0]);
            const __m256i q2 = _mm256_set_epi64x((long long)iq2xxs_grid[idx[3]], (long long)iq2xxs_grid[idx[2]],
                                                 (long long)iq2xxs_grid[idx[1]], (long long)iq2xxs_grid[idx[0]]);
            const __m256i sg = sign_pattern4(aux[1] & 127, (aux[1] >> 7) & 127, (aux[1] >> 14) & 127,
                                             (aux[1] >> 21) & 127);
            // The grid entries supply magnitudes of eight elements each, and the weight signs go
            // onto the activations, because the magnitudes must be the unsigned operand of
            // maddubs.
            const __m256i q8 = _mm256_sign_epi8(loadu256(y[i].qs + 32 * g), sg);
            const __m256i p16 = _mm256_maddubs_epi16(q2, q8);
            // The stored scale s stands for the odd number 2s + 1, from 1 to 31, so no group can
            // be scaled to zero. A stored 5 means 11.
            const int ls = 2 * (int)(aux[1] >> 28) + 1;
            const __m256i p = _mm256_madd_epi16(p16, _mm256_set1_epi16((short)ls));
            // Even and odd groups are summed in separate registers so that their additions need
            // not wait on each other. They are integers, so joining them later gives the same
            // total.
            if (g % 2 == 0) sumi1 = _mm256_add_epi32(sumi1, p);
            else sumi2 = _mm256_add_epi32(sumi2, p);
        }
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(_mm256_add_epi32(sumi1, sumi2)), acc);
    }
    *s = 0.125f * hsum_float_8(acc);
}

void ovra_vec_dot_iq2_xs_q8_K(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy, size_t by,
                              int nrc) {
    UNUSED_DOT_ARGS;
    const int nb = n / QK_K;
    const block_iq2_xs* x = static_cast<const block_iq2_xs*>(vx);
    const block_q8_K* y = static_cast<const block_q8_K*>(vy);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        const float d = fp32(x[i].d) * y[i].d;
        __m256i sumi1 = _mm256_setzero_si256(), sumi2 = _mm256_setzero_si256();
        for (int g = 0; g < 8; ++g) {
            uint16_t w[4];
            // Each 16-bit word describes eight elements: the low 9 bits are the grid index and the
            // top 7 bits the sign pattern.
            for (int t = 0; t < 4; ++t) w[t] = x[i].qs[4 * g + t];
            const __m256i q2 = _mm256_set_epi64x((long long)iq2xs_grid[w[3] & 511], (long long)iq2xs_grid[w[2] & 511],
                                                 (long long)iq2xs_grid[w[1] & 511], (long long)iq2xs_grid[w[0] & 511]);
            const __m256i sg = sign_pattern4(w[0] >> 9, w[1] >> 9, w[2] >> 9, w[3] >> 9);
            const __m256i q8 = _mm256_sign_epi8(loadu256(y[i].qs + 32 * g), sg);
            const __m256i p16 = _mm256_maddubs_epi16(q2, q8);
            // One byte holds two scales for the group: the low nibble for elements 0-15 and the
            // high nibble for 16-31, each read as 2s + 1.
            const int ls1 = 2 * (x[i].scales[g] & 0xF) + 1, ls2 = 2 * (x[i].scales[g] >> 4) + 1;
            const __m256i p = _mm256_madd_epi16(p16, scale_pair_16(ls1, ls2));
            if (g % 2 == 0) sumi1 = _mm256_add_epi32(sumi1, p);
            else sumi2 = _mm256_add_epi32(sumi2, p);
        }
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(_mm256_add_epi32(sumi1, sumi2)), acc);
    }
    *s = 0.125f * hsum_float_8(acc);
}

void ovra_vec_dot_iq2_s_q8_K(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy, size_t by,
                             int nrc) {
    UNUSED_DOT_ARGS;
    const int nb = n / QK_K;
    const block_iq2_s* x = static_cast<const block_iq2_s*>(vx);
    const block_q8_K* y = static_cast<const block_q8_K*>(vy);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        const float d = fp32(x[i].d) * y[i].d;
        __m256i sumi1 = _mm256_setzero_si256(), sumi2 = _mm256_setzero_si256();
        for (int g = 0; g < 8; ++g) {
            int idx[4];
            // The grid index has 10 bits: eight from qs and two from field t of the qh byte of
            // this group.
            for (int t = 0; t < 4; ++t) idx[t] = x[i].qs[4 * g + t] | (((x[i].qh[g] >> (2 * t)) & 3) << 8);
            const __m256i q2 = _mm256_set_epi64x((long long)iq2s_grid[idx[3]], (long long)iq2s_grid[idx[2]],
                                                 (long long)iq2s_grid[idx[1]], (long long)iq2s_grid[idx[0]]);
            // All 32 signs are stored as bits here, so they need not obey the even-parity rule of
            // the pattern table. In qs they follow the QK_K / 8 index bytes, four bytes to a
            // group.
            const __m256i q8 = apply_sign_bits(loadu256(y[i].qs + 32 * g), x[i].qs + QK_K / 8 + 4 * g);
            const __m256i p16 = _mm256_maddubs_epi16(q2, q8);
            const int ls1 = 2 * (x[i].scales[g] & 0xF) + 1, ls2 = 2 * (x[i].scales[g] >> 4) + 1;
            const __m256i p = _mm256_madd_epi16(p16, scale_pair_16(ls1, ls2));
            if (g % 2 == 0) sumi1 = _mm256_add_epi32(sumi1, p);
            else sumi2 = _mm256_add_epi32(sumi2, p);
        }
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(_mm256_add_epi32(sumi1, sumi2)), acc);
    }
    *s = 0.125f * hsum_float_8(acc);
}

void ovra_vec_dot_iq3_xxs_q8_K(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy, size_t by,
                               int nrc) {
    UNUSED_DOT_ARGS;
    const int nb = n / QK_K;
    const block_iq3_xxs* x = static_cast<const block_iq3_xxs*>(vx);
    const block_q8_K* y = static_cast<const block_q8_K*>(vy);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        const float d = fp32(x[i].d) * y[i].d;
        const uint8_t* q3 = x[i].qs;
        __m256i sumi1 = _mm256_setzero_si256(), sumi2 = _mm256_setzero_si256();
        for (int g = 0; g < 8; ++g) {
            const uint8_t* q = q3 + 8 * g;
            // An entry of this grid is 32 bits wide and covers four elements, so a group needs
            // eight indices.
            const __m256i q2 = _mm256_set_epi32((int)iq3xxs_grid[q[7]], (int)iq3xxs_grid[q[6]], (int)iq3xxs_grid[q[5]],
                                                (int)iq3xxs_grid[q[4]], (int)iq3xxs_grid[q[3]], (int)iq3xxs_grid[q[2]],
                                                (int)iq3xxs_grid[q[1]], (int)iq3xxs_grid[q[0]]);
            uint32_t aux;
            // Behind the QK_K / 4 index bytes comes one word per group: four 7-bit sign patterns
            // and the 4-bit scale in the top bits.
            memcpy(&aux, q3 + QK_K / 4 + 4 * g, 4);
            const __m256i sg = sign_pattern4(aux & 127, (aux >> 7) & 127, (aux >> 14) & 127, (aux >> 21) & 127);
            const __m256i q8 = _mm256_sign_epi8(loadu256(y[i].qs + 32 * g), sg);
            const __m256i p16 = _mm256_maddubs_epi16(q2, q8);
            const int ls = 2 * (int)(aux >> 28) + 1;
            const __m256i p = _mm256_madd_epi16(p16, _mm256_set1_epi16((short)ls));
            if (g % 2 == 0) sumi1 = _mm256_add_epi32(sumi1, p);
            else sumi2 = _mm256_add_epi32(sumi2, p);
        }
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(_mm256_add_epi32(sumi1, sumi2)), acc);
    }
    *s = 0.25f * hsum_float_8(acc);
}

void ovra_vec_dot_iq3_s_q8_K(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy, size_t by,
                             int nrc) {
    UNUSED_DOT_ARGS;
    const int nb = n / QK_K;
    const block_iq3_s* x = static_cast<const block_iq3_s*>(vx);
    const block_q8_K* y = static_cast<const block_q8_K*>(vy);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        const float d = fp32(x[i].d) * y[i].d;
        __m256i sumi1 = _mm256_setzero_si256(), sumi2 = _mm256_setzero_si256();
        for (int g = 0; g < 8; ++g) {
            int idx[8];
            // Bit t of the group's qh byte is the ninth bit of index t.
            for (int t = 0; t < 8; ++t) idx[t] = x[i].qs[8 * g + t] | (((x[i].qh[g] >> t) & 1) << 8);
            const __m256i q2 = _mm256_set_epi32((int)iq3s_grid[idx[7]], (int)iq3s_grid[idx[6]], (int)iq3s_grid[idx[5]],
                                                (int)iq3s_grid[idx[4]], (int)iq3s_grid[idx[3]], (int)iq3s_grid[idx[2]],
                                                (int)iq3s_grid[idx[1]], (int)iq3s_grid[idx[0]]);
            const __m256i q8 = apply_sign_bits(loadu256(y[i].qs + 32 * g), x[i].signs + 4 * g);
            const __m256i p16 = _mm256_maddubs_epi16(q2, q8);
            // One scale per group, with two groups sharing a byte: group 5 reads the high nibble
            // of scales[2].
            const int ls = 2 * ((x[i].scales[g / 2] >> (4 * (g % 2))) & 0xF) + 1;
            const __m256i p = _mm256_madd_epi16(p16, _mm256_set1_epi16((short)ls));
            if (g % 2 == 0) sumi1 = _mm256_add_epi32(sumi1, p);
            else sumi2 = _mm256_add_epi32(sumi2, p);
        }
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(_mm256_add_epi32(sumi1, sumi2)), acc);
    }
    *s = hsum_float_8(acc);
}

void ovra_vec_dot_iq1_s_q8_K(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy, size_t by,
                             int nrc) {
    UNUSED_DOT_ARGS;
    const int nb = n / QK_K;
    const block_iq1_s* x = static_cast<const block_iq1_s*>(vx);
    const block_q8_K* y = static_cast<const block_q8_K*>(vy);
    __m256 acc = _mm256_setzero_ps();
    float accum1 = 0;
    for (int i = 0; i < nb; ++i) {
        const float d = y[i].d * fp32(x[i].d);
        __m256i sumi = _mm256_setzero_si256();
        int sumi1 = 0;
        for (int g = 0; g < 8; ++g) {
            const uint16_t qh = x[i].qh[g];
            int idx[4];
            // Bits 0-11 of qh hold four 3-bit fields, which extend the 8-bit indices to 11 bits.
            for (int t = 0; t < 4; ++t) idx[t] = x[i].qs[4 * g + t] | (((qh >> (3 * t)) & 7) << 8);
            const __m256i q1 = _mm256_set_epi64x((long long)iq1s_grid[idx[3]], (long long)iq1s_grid[idx[2]],
                                                 (long long)iq1s_grid[idx[1]], (long long)iq1s_grid[idx[0]]);
            // These grid entries are signed, so the signs need no separate storage and the sign
            // trick forms the products.
            const __m256i p16 = mul_sum_i8_pairs_16(q1, loadu256(y[i].qs + 32 * g));
            const int ls = 2 * ((qh >> 12) & 7) + 1;
            sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(p16, _mm256_set1_epi16((short)ls)));
            // Each entry of qsums covers 16 elements, so two of them give the activation sum of
            // the group.
            const int bsum = y[i].qsums[2 * g] + y[i].qsums[2 * g + 1];
            // A weight here is ls times its grid value plus or minus IQ1S_DELTA. The shift is the
            // same for the whole group, so its part is just ls times the activation sum. With qh =
            // 0xB000, bits 12-14 give 3 and ls = 7, and the set top bit makes the part -7 * bsum.
            sumi1 += (qh & 0x8000 ? -ls : ls) * bsum;
        }
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(sumi), acc);
        accum1 += d * (float)sumi1;
    }
    *s = hsum_float_8(acc) + IQ1S_DELTA * accum1;
}

void ovra_vec_dot_iq1_m_q8_K(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy, size_t by,
                             int nrc) {
    UNUSED_DOT_ARGS;
    const int nb = n / QK_K;
    const block_iq1_m* x = static_cast<const block_iq1_m*>(vx);
    const block_q8_K* y = static_cast<const block_q8_K*>(vy);
    const __m256i ones = _mm256_set1_epi8(1);
    __m256 accum1 = _mm256_setzero_ps(), accum2 = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        uint16_t sc[4];
        // Joins byte pairs into 16-bit words, low byte first. The low 12 bits of each word are
        // four 3-bit scales.
        for (int t = 0; t < 4; ++t) sc[t] = (uint16_t)(x[i].scales[2 * t] | (x[i].scales[2 * t + 1] << 8));
        // The block has no separate scale field: its half-precision scale is spread over the top
        // nibbles of the four words, lowest nibble in sc[0]. Top nibbles 0, 0, 0xC and 3 make
        // 0x3C00, which is 1.0.
        const ovra_fp16_t h =
            (ovra_fp16_t)((sc[0] >> 12) | ((sc[1] >> 8) & 0x00f0) | ((sc[2] >> 4) & 0x0f00) | (sc[3] & 0xf000));
        const float d = y[i].d * fp32(h);
        __m256i sumi1 = _mm256_setzero_si256(), sumi2 = _mm256_setzero_si256();
        for (int g = 0; g < 8; ++g) {
            // Each qh byte serves two runs of eight elements: bits 0-2 and 4-6 extend their grid
            // indices, and bits 3 and 7 give the sign of their shift.
            const uint8_t q0 = x[i].qh[2 * g], qq1 = x[i].qh[2 * g + 1];
            const int idx[4] = {x[i].qs[4 * g] | ((q0 & 7) << 8), x[i].qs[4 * g + 1] | (((q0 >> 4) & 7) << 8),
                                x[i].qs[4 * g + 2] | ((qq1 & 7) << 8), x[i].qs[4 * g + 3] | (((qq1 >> 4) & 7) << 8)};
            const __m256i q1 = _mm256_set_epi64x((long long)iq1s_grid[idx[3]], (long long)iq1s_grid[idx[2]],
                                                 (long long)iq1s_grid[idx[1]], (long long)iq1s_grid[idx[0]]);
            const __m256i q8 = loadu256(y[i].qs + 32 * g);
            const __m256i p16 = mul_sum_i8_pairs_16(q1, q8);
            const long long neg = (long long)0xFFFFFFFFFFFFFFFFull, pos = 0x0101010101010101ll;
            // One shift sign per eight elements, with the first run in the lowest quarter. It
            // changes too often for the 16-element qsums to be used as in the previous kernel.
            const __m256i dsign = _mm256_set_epi64x(qq1 & 0x80 ? neg : pos, qq1 & 0x08 ? neg : pos,
                                                    q0 & 0x80 ? neg : pos, q0 & 0x08 ? neg : pos);
            // Sums the signed activations in pairs: a product with one adds neighbours into 16
            // bits. The shift itself is multiplied in once per row, at the end.
            const __m256i pd16 = _mm256_maddubs_epi16(ones, _mm256_sign_epi8(q8, dsign));
            const int shift = 6 * (g % 2);
            // Each word serves two groups: an even one uses bits 0-5 and an odd one bits 6-11.
            // Group 3 reads bits 6-8 of sc[1] for its first 16 elements and bits 9-11 for the
            // rest.
            const int ls1 = 2 * ((sc[g / 2] >> shift) & 7) + 1;
            const int ls2 = 2 * ((sc[g / 2] >> (shift + 3)) & 7) + 1;
            const __m256i scale = scale_pair_16(ls1, ls2);
            sumi1 = _mm256_add_epi32(sumi1, _mm256_madd_epi16(p16, scale));
            // The shift part takes the same scales as the grid part but has its own sum, because
            // IQ1S_DELTA applies to it alone.
            sumi2 = _mm256_add_epi32(sumi2, _mm256_madd_epi16(pd16, scale));
        }
        accum1 = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(sumi1), accum1);
        accum2 = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(sumi2), accum2);
    }
    *s = hsum_float_8(accum1) + IQ1S_DELTA * hsum_float_8(accum2);
}

void ovra_vec_dot_iq4_xs_q8_K(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy, size_t by,
                              int nrc) {
    UNUSED_DOT_ARGS;
    const int nb = n / QK_K;
    const block_iq4_xs* x = static_cast<const block_iq4_xs*>(vx);
    const block_q8_K* y = static_cast<const block_q8_K*>(vy);
    const __m128i table = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kvalues_iq4nl));
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        __m256i sumi1 = _mm256_setzero_si256(), sumi2 = _mm256_setzero_si256();
        for (int g = 0; g < 8; ++g) {
            // A 6-bit scale per group: four low bits from a nibble of scales_l and two high bits
            // from scales_h. For group 3 these are the high nibble of scales_l[1] and bits 6 and 7
            // of scales_h.
            const int ls = ((x[i].scales_l[g / 2] >> (4 * (g % 2))) & 0xF) | (((x[i].scales_h >> (2 * g)) & 3) << 4);
            const __m256i q4 = levels_from_nibbles(x[i].qs + 16 * g, table);
            const __m256i p16 = mul_sum_i8_pairs_16(q4, loadu256(y[i].qs + 32 * g));
            // Less the offset of 32 the scale runs from -32 to 31, so it can be zero or negative,
            // unlike the odd scales above. Low bits 9 and high bits 2 give 41, hence 9.
            const __m256i p = _mm256_madd_epi16(p16, _mm256_set1_epi16((short)(ls - 32)));
            if (g % 2 == 0) sumi1 = _mm256_add_epi32(sumi1, p);
            else sumi2 = _mm256_add_epi32(sumi2, p);
        }
        const __m256 d = _mm256_set1_ps(fp32(x[i].d) * y[i].d);
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_add_epi32(sumi1, sumi2)), d, acc);
    }
    *s = hsum_float_8(acc);
}

// ---- ternary, 4-bit float, 1- and 2-bit and 8-bit float types ----

// Ternary digit k of a base-3 fixed-point byte.
static inline uint8_t tq1_digit(uint8_t q, int k) {
    // The byte is read as a fraction of 256 whose base-3 digits are the codes. Multiplying by 3 to
    // the power k moves digit k to the front, and the wrap to eight bits drops the digits before
    // it. For q = 200, digit 0 is 600 / 256 = 2; then 600 wraps to 88, and digit 1 is 264 / 256 =
    // 1.
    static const uint8_t pow3[5] = {1, 3, 9, 27, 81};
    const uint8_t v = (uint8_t)(q * pow3[k]);
    return (uint8_t)(((uint16_t)v * 3) >> 8);
}

// floor(3v / 256) per byte: the top two bits of avg(v', avg(v', 0)), v' = max(v - 1, 0).
static inline __m256i tq1_top_digit(__m256i v) {
    // Replaces a 16-bit multiplication by byte averages, which round up. The digit must change at
    // 86 and at 171. For v = 85 the steps give 84, 42 and 63, so the digit is 0; for v = 86 they
    // give 85, 43 and 64, so it is 1. Lowering v by one first is what puts both steps in the right
    // place.
    const __m256i vp = _mm256_subs_epu8(v, _mm256_set1_epi8(1));
    const __m256i a = _mm256_avg_epu8(vp, _mm256_setzero_si256());
    const __m256i b = _mm256_avg_epu8(vp, a);
    // The shift works on 16-bit lanes, so the mask is needed to drop bits from the neighbouring
    // byte.
    return _mm256_and_si256(_mm256_srli_epi16(b, 6), _mm256_set1_epi8(3));
}

// Byte-wise multiplication by 3 (q + 2q), wrapping modulo 256.
static inline __m256i times3_epi8(__m256i q) { return _mm256_add_epi8(q, _mm256_add_epi8(q, q)); }

void ovra_vec_dot_tq1_0_q8_K(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy, size_t by,
                             int nrc) {
    UNUSED_DOT_ARGS;
    const int nb = n / QK_K;
    const block_tq1_0* x = static_cast<const block_tq1_0*>(vx);
    const block_q8_K* y = static_cast<const block_q8_K*>(vy);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        // The whole block is summed in 16-bit lanes. Eight products of at most 2 * 2 * 128 = 512
        // reach 4096, so there is ample room and widening can wait until the end.
        __m256i sum16 = _mm256_setzero_si256();
        // qs[0..31]: digit k is element 32k + m.
        __m256i v = loadu256(x[i].qs);
        for (int k = 0; k < 5; ++k) {
            sum16 = _mm256_add_epi16(sum16, _mm256_maddubs_epi16(tq1_top_digit(v), loadu256(y[i].qs + 32 * k)));
            // Drops the digit just used and brings the next one to the front.
            v = times3_epi8(v);
        }
        // qs[32..47]: digit k is element 160 + 16k + m; qh: digit k is element 240 + 4k + m.
        const __m128i q16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x[i].qs + 32));
        __m256i w = _mm256_set_m128i(q16, q16);
        __m256i w3 = times3_epi8(w);
        // The lower half keeps the bytes as they are and the upper half takes three times their
        // value, so one top-digit step yields digit 0 for elements 160-175 and digit 1 for
        // 176-191.
        w = _mm256_blend_epi32(w, w3, 0xF0); // digits 0 | 1
        __m256i d01 = tq1_top_digit(w);
        sum16 = _mm256_add_epi16(sum16, _mm256_maddubs_epi16(d01, loadu256(y[i].qs + 160)));
        // A factor of 9 moves both halves on by two digits, for elements 192-223.
        w = times3_epi8(times3_epi8(w)); // digits 2 | 3
        sum16 = _mm256_add_epi16(sum16, _mm256_maddubs_epi16(tq1_top_digit(w), loadu256(y[i].qs + 192)));
        alignas(32) uint8_t last[32];
        const __m256i w4 = times3_epi8(times3_epi8(_mm256_set_m128i(q16, q16)));
        // Two factors of 9 make 81, which brings digit 4 to the front for elements 224-239. The
        // upper 16 bytes are a copy and are overwritten below. The aligned store relies on the
        // alignas of the array.
        _mm256_store_si256(reinterpret_cast<__m256i*>(last), tq1_top_digit(times3_epi8(times3_epi8(w4))));
        // The last 16 elements come from four qh bytes with four digits each, stored digit by
        // digit: digit k of byte m is element 240 + 4k + m.
        for (int m = 0; m < 4; ++m)
            for (int k = 0; k < 4; ++k) last[16 + 4 * k + m] = tq1_digit(x[i].qh[m], k);
        sum16 = _mm256_add_epi16(sum16, _mm256_maddubs_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(last)),
                                                             loadu256(y[i].qs + 224)));
        // The codes 0, 1 and 2 stand for -1, 0 and 1, so the sum of all activations is taken off
        // once. The lanes of qsums cover other elements than those of sum16, but the block total
        // is right.
        sum16 = _mm256_sub_epi16(sum16, loadu256(y[i].qsums));
        const __m256i lanes = _mm256_madd_epi16(sum16, _mm256_set1_epi16(1));
        const __m256 d = _mm256_set1_ps(y[i].d * fp32(x[i].d));
        acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_cvtepi32_ps(lanes), d));
    }
    *s = hsum_float_8(acc);
}

void ovra_vec_dot_tq2_0_q8_K(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy, size_t by,
                             int nrc) {
    UNUSED_DOT_ARGS;
    const int nb = n / QK_K;
    const block_tq2_0* x = static_cast<const block_tq2_0*>(vx);
    const block_q8_K* y = static_cast<const block_q8_K*>(vy);
    const __m256i m3 = _mm256_set1_epi8(3);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        __m256i sum16 = _mm256_setzero_si256();
        for (int h = 0; h < 2; ++h) {
            const __m256i qb = loadu256(x[i].qs + 32 * h);
            for (int k = 0; k < 4; ++k) {
                // Field k of the bytes in half h gives elements 128h + 32k to 128h + 32k + 31, as
                // in the Q2_K layout.
                const __m256i q = _mm256_and_si256(_mm256_srli_epi16(qb, 2 * k), m3);
                sum16 = _mm256_add_epi16(sum16, _mm256_maddubs_epi16(q, loadu256(y[i].qs + 128 * h + 32 * k)));
            }
        }
        // Each code stands for its value less 1, removed through the activation sums as in the
        // ternary kernel above. Codes up to 3 keep the 16-bit lanes within 8 * 768 = 6144 before
        // this step.
        sum16 = _mm256_sub_epi16(sum16, loadu256(y[i].qsums));
        const __m256i lanes = _mm256_madd_epi16(sum16, _mm256_set1_epi16(1));
        const __m256 d = _mm256_set1_ps(y[i].d * fp32(x[i].d));
        acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_cvtepi32_ps(lanes), d));
    }
    *s = hsum_float_8(acc);
}

void ovra_vec_dot_nvfp4_q8_0(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy, size_t by,
                             int nrc) {
    UNUSED_DOT_ARGS;
    const int nb = n / QK_NVFP4;
    const block_nvfp4* x = static_cast<const block_nvfp4*>(vx);
    const block_q8_0* y = static_cast<const block_q8_0*>(vy);
    const __m128i table = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kvalues_mxfp4));
    const __m128i m4 = _mm_set1_epi8(0x0F);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        for (int half = 0; half < 2; ++half) {
            // One weight block spans two Q8_0 blocks, so y needs twice as many blocks as x.
            const block_q8_0& yb = y[2 * i + half];
            // Sub-blocks 2*half and 2*half+1: 8 code bytes each, low nibbles then high nibbles.
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x[i].qs + 16 * half));
            // The same level table as for MXFP4, looked up by nibble; the levels are signed.
            const __m128i lo = _mm_shuffle_epi8(table, _mm_and_si128(c, m4));
            const __m128i hi = _mm_shuffle_epi8(table, _mm_and_si128(_mm_srli_epi16(c, 4), m4));
            // bytes 0-7 of lo/hi belong to the first sub-block, 8-15 to the second.
            const __m128i s0 = _mm_unpacklo_epi64(lo, hi);
            // A sub-block is 16 elements from 8 bytes, the low nibbles first, so the halves of lo
            // and hi are regrouped by sub-block. Without it, elements would meet the wrong
            // activations and scales.
            const __m128i s1 = _mm_unpackhi_epi64(lo, hi);
            const __m256i q = _mm256_set_m128i(s1, s0);
            const __m256i p = mul_sum_i8_pairs(q, loadu256(yb.qs));
            const float dy = fp32(yb.d);
            // Each sub-block has its own scale byte, looked up as a float: lanes 0-3 cover the
            // first 16 elements and lanes 4-7 the second. For half = 1 the scales are d[2] and
            // d[3].
            const __m256 scale = _mm256_set_m128(_mm_set1_ps(dy * ovra_table_f32_ue4m3_half[x[i].d[2 * half + 1]]),
                                                 _mm_set1_ps(dy * ovra_table_f32_ue4m3_half[x[i].d[2 * half]]));
            acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(p), scale, acc);
        }
    }
    *s = hsum_float_8(acc);
}

void ovra_vec_dot_q1_0_q8_0(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy, size_t by,
                            int nrc) {
    UNUSED_DOT_ARGS;
    const int nb = n / QK1_0;
    const block_q1_0* x = static_cast<const block_q1_0*>(vx);
    const block_q8_0* y = static_cast<const block_q8_0*>(vy);
    const __m256i ones = _mm256_set1_epi8(1);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        __m256 t = _mm256_setzero_ps();
        for (int k = 0; k < 4; ++k) {
            const block_q8_0& yb = y[4 * i + k];
            // A set bit stands for +1 and a clear bit for -1. The mask is therefore inverted, so
            // that it marks the elements to negate.
            const __m256i clear = _mm256_xor_si256(bytes_from_bits_32(x[i].qs + 4 * k), _mm256_set1_epi8(-1));
            // Negates the activations under the mask, by the same XOR and subtraction as
            // apply_sign_bits.
            const __m256i sy = _mm256_sub_epi8(_mm256_xor_si256(loadu256(yb.qs), clear), clear);
            const __m256i lanes = _mm256_madd_epi16(_mm256_maddubs_epi16(ones, sy), _mm256_set1_epi16(1));
            const __m256 f = _mm256_cvtepi32_ps(lanes);
            // One weight block spans four Q8_0 blocks, each with its own scale. Their parts are
            // gathered in t, and the weight scale is applied once to the finished sum.
            t = k == 0 ? _mm256_mul_ps(f, _mm256_set1_ps(fp32(yb.d))) : _mm256_fmadd_ps(f, _mm256_set1_ps(fp32(yb.d)), t);
        }
        acc = _mm256_fmadd_ps(t, _mm256_set1_ps(fp32(x[i].d)), acc);
    }
    *s = hsum_float_8(acc);
}

void ovra_vec_dot_q2_0_q8_0(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy, size_t by,
                            int nrc) {
    UNUSED_DOT_ARGS;
    const int nb = n / QK2_0;
    const block_q2_0* x = static_cast<const block_q2_0*>(vx);
    const block_q8_0* y = static_cast<const block_q8_0*>(vy);
    const __m256i m3 = _mm256_set1_epi8(3);
    const __m256i ones8 = _mm256_set1_epi8(1);
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        // Even block of each pair (and an unpaired last block) to acc0, odd to acc1.
        __m256& acc = i % 2 == 0 ? acc0 : acc1;
        for (int half = 0; half < 2; ++half) {
            const block_q8_0& yb = y[2 * i + half];
            // Each 32-bit lane holds the four 2-bit codes of one byte in its four bytes.
            const __m128i b8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(x[i].qs + 8 * half));
            // Each of the eight bytes gets a 32-bit lane of its own, with room to spread its four
            // codes.
            const __m256i w = _mm256_cvtepu8_epi32(b8);
            // The shifts by 6, 12 and 18 bring code k of a byte to the bottom of byte k in its
            // lane. Byte 0xE4 becomes 0, 1, 2, 3 after the mask. Neighbouring elements thus share
            // a byte here, unlike in the K types, where they are 32 apart.
            __m256i c = _mm256_or_si256(_mm256_or_si256(w, _mm256_slli_epi32(w, 6)),
                                        _mm256_or_si256(_mm256_slli_epi32(w, 12), _mm256_slli_epi32(w, 18)));
            c = _mm256_and_si256(c, m3);
            const __m256i qy = loadu256(yb.qs);
            // Each code stands for its value less 1, so the plain activation pair sums are
            // subtracted from the code products.
            const __m256i p16 = _mm256_sub_epi16(_mm256_maddubs_epi16(c, qy), _mm256_maddubs_epi16(ones8, qy));
            const __m256i lanes = _mm256_madd_epi16(p16, _mm256_set1_epi16(1));
            acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(lanes), _mm256_set1_ps(fp32(x[i].d) * fp32(yb.d)), acc);
        }
    }
    *s = hsum_float_8(_mm256_add_ps(acc1, acc0));
}

void ovra_vec_dot_f8_e4m3_f32(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy, size_t by,
                              int nrc) {
    UNUSED_DOT_ARGS;
    const uint8_t* x = static_cast<const uint8_t*>(vx);
    const float* y = static_cast<const float*>(vy);
    __m256 a[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    int i = 0;
    // Four accumulators take eight elements each, so the fused steps of one round do not wait on
    // each other.
    for (; i + 32 <= n; i += 32) {
        for (int k = 0; k < 4; ++k) {
            const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + i + 8 * k));
            // Each weight byte is used directly as an index into a table of floats; the 4 is the
            // size of a table entry in bytes. There are no blocks and no scales in this type.
            const __m256 w = _mm256_i32gather_ps(ovra_table_f32_f8_e4m3, _mm256_cvtepu8_epi32(b), 4);
            a[k] = _mm256_fmadd_ps(w, _mm256_loadu_ps(y + i + 8 * k), a[k]);
        }
    }
    // The order in which the accumulators and then the lanes are joined is part of the rounding;
    // another order could change the last bits.
    const __m256 v = _mm256_add_ps(_mm256_add_ps(a[3], a[1]), _mm256_add_ps(a[2], a[0]));
    __m128 t = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    t = _mm_hadd_ps(t, t);
    t = _mm_hadd_ps(t, t);
    float sum = _mm_cvtss_f32(t);
    // Handles the last n % 32 elements, added after the vector sum. With n = 70 the loop above
    // covers 64 elements and this one the last 6; with n below 32 this loop does all the work.
    for (; i < n; ++i) sum += ovra_table_f32_f8_e4m3[x[i]] * y[i];
    *s = sum;
}
