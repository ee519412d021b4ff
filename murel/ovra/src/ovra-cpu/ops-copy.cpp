// DUP, CPY and CONT: element-order copies between tensors of any layout, with
// conversion between the float formats, I32 and the quantised types.
#include "ops-common.h"

#include <float.h>

// ---- 8-bit floats ----

int32_t ovra_fp8_round_half_even(float x) {
    // Halves go to the even neighbour: 2.5 floors to 2, which is even, and stays 2, while 3.5
    // floors to 3, which is odd, and becomes 4. The argument must fit an int32_t; the encoder
    // below passes values from 0 to 8.
    const int32_t r = (int32_t)floorf(x);
    const float d = x - (float)r;
    if (d > 0.5f || (d == 0.5f && (r & 1) != 0)) return r + 1;
    return r;
}

// Decodes sign, 4 exponent bits and 3 mantissa bits by building the F32 bit pattern directly.
// There is no infinity in this format, so the largest exponent still holds ordinary numbers, up to
// 0x7E.
float ovra_fp8_e4m3_to_fp32(uint8_t b) {
    uint32_t bits;
    // The mask drops the sign, so 0x7F and 0xFF both give the same positive quiet NaN.
    if ((b & 0x7F) == 0x7F) {
        bits = 0x7FC00000u;
    } else {
        const uint32_t sign = (uint32_t)(b & 0x80) << 24;
        const uint32_t e = (b >> 3) & 0xF;
        const uint32_t m = b & 7;
        if (e == 0) {
            // Exponent 0 means no implicit leading 1: the value is m / 512, from 0 up to 7/512.
            // The sign is put in as a bit afterwards, so that 0x80 becomes -0.0 rather than losing
            // its sign.
            const float v = (float)m * (1.0f / 512.0f);
            memcpy(&bits, &v, sizeof(bits));
            bits |= sign;
        } else {
            // 120 is the difference of the two exponent biases, 127 - 7, and the shift by 20 puts
            // 3 mantissa bits at the top of F32's 23. For 0x7E, e = 15 and m = 6 give exponent
            // 135, that is 2^8 * 1.75 = 448.
            bits = sign | ((e + 120) << 23) | (m << 20);
        }
    }
    float f;
    memcpy(&f, &bits, sizeof(f));
    return f;
}

// Encodes with round-half-even and saturates: too large a magnitude becomes the largest finite
// value, not NaN. The order of the tests matters, because zero, NaN and infinity have to be gone
// before frexpf splits the number.
uint8_t ovra_fp32_to_fp8_e4m3(float x) {
    const uint8_t s = signbit(x) ? 0x80 : 0x00;
    const float a = fabsf(x);
    if (isnan(a)) return 0x7F;
    if (a == 0.0f) return s;
    // 448 is the largest finite value, so infinity and anything from there up clamp to 0x7E with
    // the sign kept. 0x7F is not usable as a limit, since it means NaN.
    if (isinf(a) || a >= 448.0f) return s | 0x7E;
    // Below 2^-6 the result counts steps of 1/512. Rounding up to 8 needs no special case: 0.0155
    // * 512 = 7.94 gives 8, and 0x08 is exactly the code of 2^-6, the smallest normal value.
    // Halves of the first step, 1/1024, round to a signed zero.
    if (a < 0.015625f) return (uint8_t)(s | ovra_fp8_round_half_even(a * 512.0f));
    int e = 0;
    const float f = frexpf(a, &e);
    // frexpf returns f in [0.5, 1), so 2f is the usual 1.xxx significand and its fraction is
    // scaled to eighths. The true exponent is then e - 1, and adding the bias of 7 gives e + 6.
    // For 1.0, f = 0.5 and e = 1 give q = 0 and E = 7, the code 0x38.
    int q = ovra_fp8_round_half_even((2.0f * f - 1.0f) * 8.0f);
    int E = e + 6;
    // A fraction that rounds up to a full 8 eighths carries into the exponent. 1.96875 gives 7.75,
    // rounded to 8, so it is stored as 2.0 (E = 8, q = 0). Without this, q would spill into the
    // exponent bits through the OR below.
    if (q == 8) {
        E += 1;
        q = 0;
    }
    if (E > 15 || (E == 15 && q > 6)) return s | 0x7E;
    return (uint8_t)(s | (E << 3) | q);
}

// ---- shared walking helpers ----

namespace {

// Destination counters that follow the flat element (or block) order.
struct dst_walk {
    // Each thread keeps its own walker, so the counters need no locking. For blocked types the
    // caller passes n0 in blocks, and i0 then counts blocks as well.
    int64_t i0 = 0, i1 = 0, i2 = 0, i3 = 0;
    int64_t n0, n1, n2, n3;

    dst_walk(int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) : n0(ne0), n1(ne1), n2(ne2), n3(ne3) {}

    // Adds n to a mixed-radix number whose lowest digit is i0, stopping as soon as a digit does
    // not overflow. With n0 = 4 and n1 = 3, going 6 on from i0 = 3, i1 = 0 makes i0 = 9, which
    // becomes i0 = 1 with a carry of 2 into i1. One call can therefore skip whole rows belonging
    // to other threads.
    void advance(int64_t n) {
        i0 += n;
        if (i0 < n0) return;
        int64_t carry = i0 / n0;
        i0 %= n0;
        i1 += carry;
        if (i1 < n1) return;
        carry = i1 / n1;
        i1 %= n1;
        i2 += carry;
        if (i2 < n2) return;
        carry = i2 / n2;
        i2 %= n2;
        // The top digit wraps, so stepping past the last element returns to the start instead of
        // leaving a counter out of range.
        i3 = (i3 + carry) % n3;
    }

    // Strides are in bytes and may be in any order, which is what lets the destination be a
    // permuted or padded view.
    char* at(char* data, const size_t* nb) const {
        return data + i0 * nb[0] + i1 * nb[1] + i2 * nb[2] + i3 * nb[3];
    }
};

// The conv_ structs are compile-time parameters for dup_convert: src_t and dst_t are the storage
// types and cvt converts one element. Half-width floats travel as raw uint16_t bits, so F16 and
// BF16 look the same to the type system and only the chosen struct tells them apart.
struct conv_f32_f16 {
    typedef float src_t;
    typedef uint16_t dst_t;
    static uint16_t cvt(float x) { return ovra_cpu_fp32_to_fp16(x); }
};
struct conv_f32_bf16 {
    typedef float src_t;
    typedef uint16_t dst_t;
    static uint16_t cvt(float x) { return ovra_cpu_fp32_to_bf16(x); }
};
struct conv_f32_f8 {
    typedef float src_t;
    typedef uint8_t dst_t;
    static uint8_t cvt(float x) { return ovra_fp32_to_fp8_e4m3(x); }
};
struct conv_f32_i32 {
    typedef float src_t;
    typedef int32_t dst_t;
    // Truncates toward zero; NaN and out-of-range values give INT32_MIN.
    static int32_t cvt(float x) { return _mm_cvttss_si32(_mm_set_ss(x)); }
};
struct conv_f16_f32 {
    typedef uint16_t src_t;
    typedef float dst_t;
    static float cvt(uint16_t x) { return ovra_cpu_fp16_to_fp32_lookup(x); }
};
// Neither 16-bit format contains the other, so the value goes through F32. F32 holds every F16
// value exactly, so precision can be lost only in the second step.
struct conv_f16_bf16 {
    typedef uint16_t src_t;
    typedef uint16_t dst_t;
    static uint16_t cvt(uint16_t x) { return ovra_cpu_fp32_to_bf16(ovra_cpu_fp16_to_fp32_lookup(x)); }
};
struct conv_f16_f8 {
    typedef uint16_t src_t;
    typedef uint8_t dst_t;
    static uint8_t cvt(uint16_t x) { return ovra_fp32_to_fp8_e4m3(ovra_cpu_fp16_to_fp32_lookup(x)); }
};
struct conv_bf16_f32 {
    typedef uint16_t src_t;
    typedef float dst_t;
    static float cvt(uint16_t x) { return ovra_cpu_bf16_widen(x); }
};
struct conv_bf16_f16 {
    typedef uint16_t src_t;
    typedef uint16_t dst_t;
    static uint16_t cvt(uint16_t x) { return ovra_cpu_fp32_to_fp16(ovra_cpu_bf16_widen(x)); }
};
struct conv_bf16_f8 {
    typedef uint16_t src_t;
    typedef uint8_t dst_t;
    static uint8_t cvt(uint16_t x) { return ovra_fp32_to_fp8_e4m3(ovra_cpu_bf16_widen(x)); }
};
struct conv_f8_f32 {
    typedef uint8_t src_t;
    typedef float dst_t;
    static float cvt(uint8_t x) { return ovra_fp8_e4m3_to_fp32(x); }
};
struct conv_f8_f16 {
    typedef uint8_t src_t;
    typedef uint16_t dst_t;
    static uint16_t cvt(uint8_t x) { return ovra_cpu_fp32_to_fp16(ovra_fp8_e4m3_to_fp32(x)); }
};
struct conv_f8_bf16 {
    typedef uint8_t src_t;
    typedef uint16_t dst_t;
    static uint16_t cvt(uint8_t x) { return ovra_cpu_fp32_to_bf16(ovra_fp8_e4m3_to_fp32(x)); }
};
// Integers beyond 2^24 in magnitude may not be exact in a float: 16777217 becomes 16777216 under
// the default rounding.
struct conv_i32_f32 {
    typedef int32_t src_t;
    typedef float dst_t;
    static float cvt(int32_t x) { return (float)x; }
};

// Reads through memcpy because a strided source address need not be aligned for T.
template <typename T>
static inline T load_as(const char* p) {
    T v;
    memcpy(&v, p, sizeof(T));
    return v;
}

} // namespace

// ---- same-type copy ----

// out[i * n + k] = column k's element i, column k starting at plane + k * stride.
template <typename T, int N>
static void interleave_fixed(char* out, const char* plane, int64_t len, size_t stride) {
    // N is a template constant, so the compiler can unroll the inner loop. With N = 2 the output
    // runs c0[0], c1[0], c0[1], c1[1].
    const T* col[N];
    for (int k = 0; k < N; k++) col[k] = reinterpret_cast<const T*>(plane + k * stride);
    T* o = reinterpret_cast<T*>(out);
    for (int64_t i = 0; i < len; i++) {
        for (int k = 0; k < N; k++) o[i * N + k] = col[k][i];
    }
}

template <typename T>
static void interleave_columns(char* out, const char* plane, int64_t n, int64_t len, size_t stride) {
    // Widths 2 to 8 get their own instantiation; any other width takes the plain loop below, which
    // fills one column at a time and gives the same layout.
    switch (n) {
        case 2: interleave_fixed<T, 2>(out, plane, len, stride); return;
        case 3: interleave_fixed<T, 3>(out, plane, len, stride); return;
        case 4: interleave_fixed<T, 4>(out, plane, len, stride); return;
        case 5: interleave_fixed<T, 5>(out, plane, len, stride); return;
        case 6: interleave_fixed<T, 6>(out, plane, len, stride); return;
        case 7: interleave_fixed<T, 7>(out, plane, len, stride); return;
        case 8: interleave_fixed<T, 8>(out, plane, len, stride); return;
        default: break;
    }
    T* o = reinterpret_cast<T*>(out);
    for (int64_t k = 0; k < n; k++) {
        const T* c = reinterpret_cast<const T*>(plane + k * stride);
        for (int64_t i = 0; i < len; i++) o[i * n + k] = c[i];
    }
}

// Moves elements or whole blocks as bytes, without conversion. The paths run from the most
// restricted layout to the most general, and each later one relies on the earlier tests having
// failed. In every path the threads write disjoint parts of the destination.
static void ovra_compute_forward_dup_same_type(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    OVRA_ASSERT(ovra_nelements(dst) == ovra_nelements(src0));
    OVRA_ASSERT(src0->type == dst->type);

    const int ith = params->ith, nth = params->nth;
    const size_t ts = ovra_type_size(src0->type);
    const int64_t blck = ovra_blck_size(src0->type);
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const size_t nb0 = dst->nb[0];
    const char* s = static_cast<const char*>(src0->data);
    char* d = static_cast<char*>(dst->data);

    // When both sides are packed, flat element order is memory order, so the shapes may differ and
    // one memcpy per thread is enough. The work is split by blocks rather than rows, so even a
    // single-row tensor is shared, and a block is never cut in two.
    if (ovra_is_contiguous(src0) && ovra_is_contiguous(dst)) {
        OVRA_ASSERT(ovra_nelements(dst) == ovra_nelements(src0));
        OVRA_ASSERT(ovra_is_contiguous(dst) && ovra_is_contiguous(src0));
        OVRA_ASSERT(src0->type == dst->type);
        const ovra_row_range r = ovra_split_rows(ovra_nelements(src0) / blck, ith, nth);
        if (r.r1 > r.r0) memcpy(d + r.r0 * ts, s + r.r0 * ts, (size_t)(r.r1 - r.r0) * ts);
        return;
    }

    // Blocks in a source row; for plain types this is simply the element count.
    const int64_t nk00 = ne00 / blck;
    const size_t rs = ovra_row_size(src0->type, ne00);
    // This is the thread's share of dimension 1 within each plane. The paths that use it must also
    // step over the rows of the other threads in every plane.
    const ovra_row_range r = ovra_split_rows(ne01, ith, nth);

    // Equal shapes and packed rows on both sides: only the outer strides differ, so a row is still
    // one memcpy.
    if (ovra_are_same_shape(src0, dst) && nb00 == ts && nb0 == ts) {
        // Rows of every plane shared among the threads: a permutation that leaves
        // few rows a plane (two, say, in a shuffle of row pairs) would keep most idle.
        const ovra_row_range rr = ovra_split_rows(ne01 * ne02 * ne03, ith, nth);
        for (int64_t ir = rr.r0; ir < rr.r1; ir++) {
            // Unpacks the flat row number. With ne01 = 2 and ne02 = 3, row 7 is i01 = 1, i02 = 0,
            // i03 = 1.
            const int64_t i01 = ir % ne01, i02 = ir / ne01 % ne02, i03 = ir / (ne01 * ne02);
            memcpy(d + i01 * dst->nb[1] + i02 * dst->nb[2] + i03 * dst->nb[3],
                   s + i01 * nb01 + i02 * nb02 + i03 * nb03, rs);
        }
        return;
    }

    // Short strided rows over packed columns (a permutation that moves the
    // packed dimension to dim 1, as in a pixel shuffle): reading down the
    // packed dimension and writing at a row's stride keeps both in order.
    if (ovra_is_contiguous(dst) && blck == 1 && nb00 != ts && nb01 == ts && ne00 <= 16) {
        // Enough planes for every thread: whole destination rows a thread, elements moved by type.
        const int64_t n_planes = ne02 * ne03;
        // Elements are moved as unsigned integers of the same width, so the bit patterns, NaNs
        // included, arrive unchanged.
        if ((ts == 4 || ts == 2) && n_planes >= nth) {
            const ovra_row_range p = ovra_split_rows(n_planes, ith, nth);
            for (int64_t ip = p.r0; ip < p.r1; ip++) {
                const char* plane = s + (ip % ne02) * nb02 + (ip / ne02) * nb03;
                // The destination is packed, so plane ip begins after ip * ne01 rows of ne00
                // elements, whatever shape the destination declares.
                char* out = d + ip * ne01 * rs;
                if (ts == 4) {
                    interleave_columns<uint32_t>(out, plane, ne00, ne01, nb00);
                } else {
                    interleave_columns<uint16_t>(out, plane, ne00, ne01, nb00);
                }
            }
            return;
        }
        // Fewer planes than threads (a short convolution's window turned to
        // time-major): each thread's share of every plane's rows.
        if (ts == 4 || ts == 2) {
            for (int64_t ip = 0; ip < n_planes && r.r1 > r.r0; ip++) {
                // Rows are the elements down a column here and nb01 == ts, so skipping r0 rows
                // means moving r0 * ts bytes along every column. The output skips r0 whole rows
                // instead. For r0 = 3 and ts = 4 that is 12 bytes in the source and 3 * rs in the
                // destination.
                const char* plane = s + (ip % ne02) * nb02 + (ip / ne02) * nb03 + r.r0 * ts;
                char* out = d + (ip * ne01 + r.r0) * rs;
                if (ts == 4) {
                    interleave_columns<uint32_t>(out, plane, ne00, r.r1 - r.r0, nb00);
                } else {
                    interleave_columns<uint16_t>(out, plane, ne00, r.r1 - r.r0, nb00);
                }
            }
            return;
        }
        // Other element sizes go through memcpy, column by column in the same order. Thread shares
        // are again rows of each plane.
        for (int64_t i03 = 0; i03 < ne03; i03++) {
            for (int64_t i02 = 0; i02 < ne02; i02++) {
                const char* plane = s + i02 * nb02 + i03 * nb03;
                char* out = d + ((i03 * ne02 + i02) * ne01) * rs;
                for (int64_t k00 = 0; k00 < ne00; k00++) {
                    for (int64_t i01 = r.r0; i01 < r.r1; i01++) {
                        memcpy(out + i01 * rs + k00 * ts, plane + i01 * ts + k00 * nb00, ts);
                    }
                }
            }
        }
        return;
    }

    if (ovra_is_contiguous(dst)) {
        // id is a byte offset that passes over the whole destination in every thread. With ne01 =
        // 10 and rows 3 to 5 owned, each plane adds 3 skipped rows, 3 written and 4 skipped, so
        // the next plane starts at the right place.
        size_t id = 0;
        for (int64_t i03 = 0; i03 < ne03; i03++) {
            for (int64_t i02 = 0; i02 < ne02; i02++) {
                id += rs * r.r0;
                for (int64_t i01 = r.r0; i01 < r.r1; i01++) {
                    const char* row = s + i01 * nb01 + i02 * nb02 + i03 * nb03;
                    if (nb00 == ts) {
                        memcpy(d + id, row, rs);
                    } else {
                        // Blocks lie apart in the source, so they are gathered one at a time; a
                        // block itself is always contiguous.
                        for (int64_t k00 = 0; k00 < nk00; k00++) memcpy(d + id + k00 * ts, row + k00 * nb00, ts);
                    }
                    id += rs;
                }
                id += rs * (ne01 - r.r1);
            }
        }
        return;
    }

    // Last resort: the destination is not packed, and either the shapes differ or elements are
    // strided. The source is read in its own order while the walker turns the same flat order into
    // destination coordinates, in blocks along dimension 0.
    dst_walk w(dst->ne[0] / blck, dst->ne[1], dst->ne[2], dst->ne[3]);
    for (int64_t i03 = 0; i03 < ne03; i03++) {
        for (int64_t i02 = 0; i02 < ne02; i02++) {
            w.advance(nk00 * r.r0);
            for (int64_t i01 = r.r0; i01 < r.r1; i01++) {
                const char* row = s + i01 * nb01 + i02 * nb02 + i03 * nb03;
                for (int64_t k00 = 0; k00 < nk00; k00++) {
                    memcpy(w.at(d, dst->nb), row + k00 * nb00, ts);
                    w.advance(1);
                }
            }
            // Must match the skip before the row loop. Together they move the walker by exactly
            // ne01 source rows per plane, which keeps the threads agreed on where each plane
            // begins.
            w.advance(nk00 * (ne01 - r.r1));
        }
    }
}

// ---- converting copy between the plain types ----

template <typename C>
static void dup_convert(const ovra_compute_params* params, ovra_tensor* dst) {
    // The caller must choose C to match the tensors' types: the element widths come from C, while
    // the strides come from the tensors.
    typedef typename C::src_t S;
    typedef typename C::dst_t D;
    const ovra_tensor* src0 = dst->src[0];
    OVRA_ASSERT(ovra_nelements(dst) == ovra_nelements(src0));
    // Elements are addressed one by one below, which a quantised block does not allow.
    OVRA_ASSERT(!ovra_is_quantized(src0->type) && !ovra_is_quantized(dst->type));

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const char* s = static_cast<const char*>(src0->data);
    char* d = static_cast<char*>(dst->data);
    const ovra_row_range r = ovra_split_rows(ne01, params->ith, params->nth);

    if (ovra_is_contiguous(dst)) {
        D* out = reinterpret_cast<D*>(d);
        // Counts elements, not bytes, because out is already typed. It skips other threads' rows
        // the way the same-type copy does.
        int64_t id = 0;
        for (int64_t i03 = 0; i03 < ne03; i03++) {
            for (int64_t i02 = 0; i02 < ne02; i02++) {
                id += ne00 * r.r0;
                for (int64_t i01 = r.r0; i01 < r.r1; i01++) {
                    const char* row = s + i01 * nb01 + i02 * nb02 + i03 * nb03;
                    // A packed source row is a plain array loop, which the compiler may vectorise;
                    // a strided one has to load each element from its own address.
                    if (nb00 == sizeof(S)) {
                        const S* x = reinterpret_cast<const S*>(row);
                        for (int64_t i00 = 0; i00 < ne00; i00++) out[id + i00] = C::cvt(x[i00]);
                    } else {
                        for (int64_t i00 = 0; i00 < ne00; i00++) out[id + i00] = C::cvt(load_as<S>(row + i00 * nb00));
                    }
                    id += ne00;
                }
                id += ne00 * (ne01 - r.r1);
            }
        }
        return;
    }

    dst_walk w(dst->ne[0], dst->ne[1], dst->ne[2], dst->ne[3]);
    for (int64_t i03 = 0; i03 < ne03; i03++) {
        for (int64_t i02 = 0; i02 < ne02; i02++) {
            w.advance(ne00 * r.r0);
            for (int64_t i01 = r.r0; i01 < r.r1; i01++) {
                const char* row = s + i01 * nb01 + i02 * nb02 + i03 * nb03;
                for (int64_t i00 = 0; i00 < ne00; i00++) {
                    // Converted into a local first and then stored with memcpy, since the
                    // destination address may be unaligned for D.
                    const D v = C::cvt(load_as<S>(row + i00 * nb00));
                    memcpy(w.at(d, dst->nb), &v, sizeof(D));
                    w.advance(1);
                }
            }
            w.advance(ne00 * (ne01 - r.r1));
        }
    }
}

// Maps a type pair to its dup_convert instantiation. A pair without an entry breaks out of the
// switch and aborts, so a new conversion needs both a conv_ struct and a line here, and the
// dispatcher at the end must route to it.
static void ovra_compute_forward_dup_convert(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_type a = dst->src[0]->type, b = dst->type;
    switch (a) {
        case OVRA_TYPE_F32:
            if (b == OVRA_TYPE_F16) return dup_convert<conv_f32_f16>(params, dst);
            if (b == OVRA_TYPE_BF16) return dup_convert<conv_f32_bf16>(params, dst);
            if (b == OVRA_TYPE_F8_E4M3) return dup_convert<conv_f32_f8>(params, dst);
            if (b == OVRA_TYPE_I32) return dup_convert<conv_f32_i32>(params, dst);
            break;
        case OVRA_TYPE_F16:
            if (b == OVRA_TYPE_F32) return dup_convert<conv_f16_f32>(params, dst);
            if (b == OVRA_TYPE_BF16) return dup_convert<conv_f16_bf16>(params, dst);
            if (b == OVRA_TYPE_F8_E4M3) return dup_convert<conv_f16_f8>(params, dst);
            break;
        case OVRA_TYPE_BF16:
            if (b == OVRA_TYPE_F32) return dup_convert<conv_bf16_f32>(params, dst);
            if (b == OVRA_TYPE_F16) return dup_convert<conv_bf16_f16>(params, dst);
            if (b == OVRA_TYPE_F8_E4M3) return dup_convert<conv_bf16_f8>(params, dst);
            break;
        case OVRA_TYPE_F8_E4M3:
            if (b == OVRA_TYPE_F32) return dup_convert<conv_f8_f32>(params, dst);
            if (b == OVRA_TYPE_F16) return dup_convert<conv_f8_f16>(params, dst);
            if (b == OVRA_TYPE_BF16) return dup_convert<conv_f8_bf16>(params, dst);
            break;
        case OVRA_TYPE_I32:
            if (b == OVRA_TYPE_F32) return dup_convert<conv_i32_f32>(params, dst);
            break;
        default:
            break;
    }
    OVRA_ABORT("fatal error");
}

// ---- quantising copy: F32, F16 or BF16 rows through a float scratch row ----

static void ovra_compute_forward_dup_quantize(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    OVRA_ASSERT(ovra_nelements(dst) == ovra_nelements(src0));
    OVRA_ASSERT(!ovra_is_quantized(src0->type));

    const size_t es = ovra_type_size(src0->type);
    const ovra_from_float_t from_float = ovra_get_type_traits_cpu(dst->type)->from_float;
    // from_float takes a packed run of floats and writes a packed run of blocks, hence the demands
    // on both layouts. Destination types without such a function are refused here.
    if (!ovra_is_contiguous(dst) || src0->nb[0] != es || from_float == nullptr) OVRA_ABORT("not implemented");

    const int ith = params->ith, nth = params->nth;
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const int64_t blck = ovra_blck_size(dst->type);
    // Blocks do not span rows, so each row must be a whole number of them.
    OVRA_ASSERT(ne00 % blck == 0);
    // Each thread gets a row of floats plus 16 spare ones, 64 bytes, which keeps the rows written
    // by neighbouring threads apart. For ne00 = 4096 and 8 threads that is 4112 * 4 * 8 = 131584
    // bytes.
    OVRA_ASSERT(params->wsize >= sizeof(float) * (size_t)(ne00 + 16) * (size_t)nth);

    float* scratch = static_cast<float*>(params->wdata) + (size_t)ith * (size_t)(ne00 + 16);
    // Bytes of one quantised row: the block size in bytes times the blocks per row.
    const size_t rs = dst->nb[0] * (size_t)(ne00 / blck);
    const char* s = static_cast<const char*>(src0->data);
    char* d = static_cast<char*>(dst->data);
    const ovra_row_range r = ovra_split_rows(ne01, ith, nth);

    size_t id = 0;
    for (int64_t i03 = 0; i03 < ne03; i03++) {
        for (int64_t i02 = 0; i02 < ne02; i02++) {
            id += rs * r.r0;
            for (int64_t i01 = r.r0; i01 < r.r1; i01++) {
                const char* row = s + i01 * nb01 + i02 * nb02 + i03 * nb03;
                // Every source type ends up as F32 in the thread's scratch row, so a single
                // from_float call serves all three.
                switch (src0->type) {
                    case OVRA_TYPE_F32: memcpy(scratch, row, sizeof(float) * (size_t)ne00); break;
                    case OVRA_TYPE_F16:
                        ovra_cpu_fp16_to_fp32(reinterpret_cast<const uint16_t*>(row), scratch, ne00);
                        break;
                    case OVRA_TYPE_BF16:
                        ovra_cpu_bf16_to_fp32(reinterpret_cast<const uint16_t*>(row), scratch, ne00);
                        break;
                    default: OVRA_ABORT("fatal error");
                }
                from_float(scratch, d + id, ne00);
                id += rs;
            }
            id += rs * (ne01 - r.r1);
        }
    }
}

// ---- dequantising copy: quantised blocks into F32 ----

static void ovra_compute_forward_dup_dequantize(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    // The output's shape and strides come from src[1] if there is one, otherwise from dst, but the
    // data always goes to dst->data. The two must therefore describe the same memory layout.
    const ovra_tensor* src1 = dst->src[1] != nullptr ? dst->src[1] : dst;
    const ovra_to_float_t to_float = ovra_get_type_traits(src0->type)->to_float;
    if (to_float == nullptr) OVRA_ABORT("fatal error");

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const size_t nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2];
    const size_t nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2], nb13 = src1->nb[3];
    const int64_t qk = ovra_blck_size(src0->type);

    // to_float writes qk consecutive floats, so destination elements must be packed along
    // dimension 0.
    OVRA_ASSERT(nb10 == ovra_type_size(dst->type));
    // A decoded block must either fit inside one destination row or be free to run on into the
    // next, which works only when the rows follow each other without gaps.
    OVRA_ASSERT((ne10 % qk) == 0 || ovra_is_contiguous(dst));
    OVRA_ASSERT(ovra_nelements(src1) == ovra_nelements(src0));

    // Threads share blocks of the whole tensor, not rows, so a tensor with few long rows is still
    // divided.
    const ovra_row_range r = ovra_split_rows(ovra_nelements(src1) / qk, params->ith, params->nth);
    const char* s = static_cast<const char*>(src0->data);
    char* d = static_cast<char*>(dst->data);

    for (int64_t ir = r.r0; ir < r.r1; ir++) {
        const int64_t i = ir * qk;

        // Turns the flat element index into source coordinates. With ne00 = 64, ne01 = 3, a single
        // plane and qk = 32, block 5 starts at element 160, which is i01 = 2, i00 = 32: the second
        // block of the third row.
        const int64_t i03 = i / (ne00 * ne01 * ne02);
        const int64_t i02 = (i - i03 * ne00 * ne01 * ne02) / (ne00 * ne01);
        const int64_t i01 = (i - i03 * ne00 * ne01 * ne02 - i02 * ne00 * ne01) / ne00;
        const int64_t i00 = i - i03 * ne00 * ne01 * ne02 - i02 * ne00 * ne01 - i01 * ne00;
        // i00 is divided by qk because nb00 is the stride between blocks, not between elements.
        const size_t x_offset = (size_t)(i00 / qk) * nb00 + i01 * nb01 + i02 * nb02 + i03 * nb03;

        // The same flat index taken apart by the destination's shape, which may differ. For rows
        // of 32, element 160 falls at i11 = 5, i10 = 0.
        const int64_t i13 = i / (ne10 * ne11 * ne12);
        const int64_t i12 = (i - i13 * ne10 * ne11 * ne12) / (ne10 * ne11);
        const int64_t i11 = (i - i13 * ne10 * ne11 * ne12 - i12 * ne10 * ne11) / ne10;
        const int64_t i10 = i - i13 * ne10 * ne11 * ne12 - i12 * ne10 * ne11 - i11 * ne10;
        const size_t dst_offset = i10 * nb10 + i11 * nb11 + i12 * nb12 + i13 * nb13;

        to_float(s + x_offset, reinterpret_cast<float*>(d + dst_offset), qk);
    }
}

// ---- dispatch ----

static bool is_plain_float(ovra_type t) {
    // The formats dup_convert can translate among themselves. I32 is left out because it pairs
    // only with F32 and is tested separately.
    return t == OVRA_TYPE_F32 || t == OVRA_TYPE_F16 || t == OVRA_TYPE_BF16 || t == OVRA_TYPE_F8_E4M3;
}

// True for the type pairs that the dispatcher below sends to the quantising copy, the one path
// here that uses wdata. The two must change together: a pair missed here could reach that copy
// without a work buffer and fail its size check.
bool ovra_cpu_dup_uses_scratch(const ovra_tensor* node) {
    if (node->op != OVRA_OP_DUP && node->op != OVRA_OP_CPY && node->op != OVRA_OP_CONT) return false;
    const ovra_type a = node->src[0]->type, b = node->type;
    if (a == b) return false;
    if (a != OVRA_TYPE_F32 && a != OVRA_TYPE_F16 && a != OVRA_TYPE_BF16) return false;
    if (is_plain_float(b)) return false;
    return !(a == OVRA_TYPE_F32 && b == OVRA_TYPE_I32);
}

void ovra_compute_forward_dup(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_type a = src0->type, b = dst->type;
    // Equal types are handled first, which also covers quantised to the same quantised type:
    // blocks are copied as they are, with no decoding.
    if (a == b) {
        ovra_compute_forward_dup_same_type(params, dst);
        return;
    }
    switch (a) {
        case OVRA_TYPE_F32:
            if (is_plain_float(b) || b == OVRA_TYPE_I32) {
                ovra_compute_forward_dup_convert(params, dst);
            } else {
                // Anything that is neither a plain float nor I32 is taken as a quantised target;
                // from_float decides there whether it is supported.
                ovra_compute_forward_dup_quantize(params, dst);
            }
            return;
        case OVRA_TYPE_F16:
        case OVRA_TYPE_BF16:
            if (is_plain_float(b)) {
                ovra_compute_forward_dup_convert(params, dst);
            } else {
                ovra_compute_forward_dup_quantize(params, dst);
            }
            return;
        case OVRA_TYPE_F8_E4M3:
            if (is_plain_float(b)) {
                ovra_compute_forward_dup_convert(params, dst);
                return;
            }
            // The quantising copy has no F8 widening step, so this source can only become another
            // float format.
            OVRA_ABORT("not implemented");
        case OVRA_TYPE_I32:
            if (b == OVRA_TYPE_F32) {
                ovra_compute_forward_dup_convert(params, dst);
                return;
            }
            OVRA_ABORT("not implemented");
        // Quantised sources have no case of their own and leave the switch for the test that
        // follows.
        default:
            break;
    }
    // Q8_1 and Q8_K have no row dequantiser: refused here, not called.
    if (ovra_is_quantized(a) && b == OVRA_TYPE_F32 && ovra_get_type_traits(a)->to_float != nullptr) {
        ovra_compute_forward_dup_dequantize(params, dst);
        return;
    }
    OVRA_ABORT("fatal error");
}

void ovra_compute_forward_cpy(const ovra_compute_params* params, ovra_tensor* dst) {
    // The copy is driven entirely by dst, its type, layout and sources, so CPY needs no handling
    // of its own.
    ovra_compute_forward_dup(params, dst);
}
