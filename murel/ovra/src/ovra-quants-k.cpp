// K-quant quantisers: Q2_K to Q6_K, reference and importance-weighted.
#include "ovra-quants-common.h"

#include <math.h>

#include <algorithm>

// Turns rows of floats into K-quant super-blocks of QK_K values. A fit over 16 or 32 values gives
// a float scale (and, for Q2_K, Q4_K and Q5_K, a min); these are rounded to small integers under a
// super-block factor stored as a half, and the levels are then recomputed from the stored factors
// and packed into bit fields. That order matters, because requantising reads the scales back out
// of the block and so needs them written first. The _ref entry points derive the fit weights from
// the data alone, while the _impl ones multiply in weights supplied by the caller.
static inline void get_scale_min_k4(int j, const uint8_t* q, uint8_t* d, uint8_t* m) {
    // Sub-blocks 0 to 3 own the low six bits of byte j (scale) and byte j + 4 (min). Sub-blocks 4
    // to 7 are split: their low nibbles share byte j + 4 and their top two bits use the spare bits
    // 6 and 7 of bytes j - 4 and j. For j = 5 the scale comes from byte 9 low and byte 1 top, the
    // min from byte 9 high and byte 5 top.
    if (j < 4) {
        *d = q[j] & 63;
        *m = q[j + 4] & 63;
    } else {
        *d = (q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4);
        *m = (q[j + 4] >> 4) | ((q[j - 0] >> 6) << 4);
    }
}

// Four 2-bit levels taken 32 apart share a byte, so byte 0 holds levels 0, 32, 64 and 96, and byte
// 32 starts the second group of 128. Nothing is masked: a level above 3 would spill into its
// neighbour's bits.
static void pack_q2_levels(const uint8_t* L, uint8_t* qs) {
    for (int j = 0; j < QK_K; j += 128) {
        for (int l = 0; l < 32; ++l) {
            qs[j / 4 + l] = (uint8_t)(L[j + l] | (L[j + l + 32] << 2) | (L[j + l + 64] << 4) | (L[j + l + 96] << 6));
        }
    }
}

static void q2_K_requantize_pack(const float* x, block_q2_K* y, uint8_t* L) {
    const float dm0 = fp16_to_f32(y->dm[0]);
    const float dm1 = fp16_to_f32(y->dm[1]);
    for (int j = 0; j < QK_K / 16; ++j) {
        const float d = dm0 * (y->scales[j] & 0xF);
        // A zero scale cannot be divided by. The levels of the earlier fit stay in L; they lie in
        // 0..3, and the decoder multiplies them by zero.
        if (!d) continue;
        const float dm = dm1 * (y->scales[j] >> 4);
        for (int ii = 0; ii < 16; ++ii) {
            // The min is stored as a positive magnitude that decoding subtracts, hence the plus.
            // With d = 0.5, dm = 1 and x = 0.3 the quotient is 2.6, so level 3, which decodes to
            // 0.5.
            const int l = nearest_int((x[16 * j + ii] + dm) / d);
            L[16 * j + ii] = (uint8_t)clampv(l, 0, 3);
        }
    }
    pack_q2_levels(L, y->qs);
}

void quantize_row_q2_K_ref(const float* x, block_q2_K* y, int64_t k) {
    const int64_t nb = k / QK_K;
    uint8_t L[QK_K], Laux[16];
    float weights[16], mins[QK_K / 16], scales[QK_K / 16];
    for (int64_t i = 0; i < nb; ++i) {
        float max_scale = 0, max_min = 0;
        for (int j = 0; j < QK_K / 16; ++j) {
            for (int l = 0; l < 16; ++l) weights[l] = fabsf(x[16 * j + l]);
            // Sixteen trial scalings with numerators from 2.5 to 4.0 in steps of 0.1, judged by
            // weighted absolute error instead of squared error.
            scales[j] =
                fit_scale_min(16, 3, x + 16 * j, weights, L + 16 * j, &mins[j], Laux, -0.5f, 0.1f, 15, true);
            if (scales[j] > max_scale) max_scale = scales[j];
            if (mins[j] > max_min) max_min = mins[j];
        }
        if (max_scale > 0) {
            const float iscale = 15 / max_scale;
            // This assigns the whole byte and the min nibble is ORed in below, so scales go before
            // mins. With max_scale = 0.3 a scale of 0.1 becomes 5, and dm[0] = 0.02 turns it back
            // into 0.1.
            for (int j = 0; j < QK_K / 16; ++j) y[i].scales[j] = (uint8_t)nearest_int(iscale * scales[j]);
            y[i].dm[0] = f32_to_fp16(max_scale / 15);
        } else {
            for (int j = 0; j < QK_K / 16; ++j) y[i].scales[j] = 0;
            y[i].dm[0] = f32_to_fp16(0.f);
        }
        if (max_min > 0) {
            const float iscale = 15 / max_min;
            for (int j = 0; j < QK_K / 16; ++j) {
                const int l = nearest_int(iscale * mins[j]);
                y[i].scales[j] |= (uint8_t)(l << 4);
            }
            y[i].dm[1] = f32_to_fp16(max_min / 15);
        } else {
            y[i].dm[1] = f32_to_fp16(0.f);
        }
        q2_K_requantize_pack(x, &y[i], L);
        x += QK_K;
    }
}

void quantize_row_q2_K_impl(const float* x, block_q2_K* y, int64_t n_per_row, const float* quant_weights) {
    OVRA_ASSERT(quant_weights);
    const int64_t nb = n_per_row / QK_K;
    uint8_t L[QK_K], Laux[16], Ls[QK_K / 16], Lm[QK_K / 16];
    float weight[16], mins[QK_K / 16], scales[QK_K / 16], sw[QK_K / 16];
    for (int64_t i = 0; i < nb; ++i) {
        float sum_x2 = 0;
        for (int j = 0; j < QK_K; ++j) sum_x2 += x[j] * x[j];
        const float sigma2 = sum_x2 / QK_K;
        for (int j = 0; j < QK_K / 16; ++j) {
            // x moves on with each super-block but quant_weights does not, so the index still
            // needs i.
            const float* qw = quant_weights + QK_K * i + 16 * j;
            float s = 0;
            for (int l = 0; l < 16; ++l) {
                // The sigma2 term keeps small values from losing their influence: with sigma2 = 9,
                // x = 0 still gets 3 times its caller weight and x = 4 gets 5 times.
                weight[l] = qw[l] * sqrtf(sigma2 + x[16 * j + l] * x[16 * j + l]);
                s += weight[l];
            }
            sw[j] = s;
            scales[j] = fit_scale_min_opt_weights(16, 3, x + 16 * j, weight, L + 16 * j, &mins[j], Laux, -0.9f,
                                                  0.05f, 36, false);
        }
        // The sixteen float scales, and then the mins, are themselves quantised to 0..15, with a
        // sub-block's summed weight deciding how much its entry counts. Both codes therefore fit
        // the nibbles they are packed into.
        const float dm = fit_positive_scale(QK_K / 16, 15, scales, Ls, sw);
        const float mm = fit_positive_scale(QK_K / 16, 15, mins, Lm, sw);
        y[i].dm[0] = f32_to_fp16(dm);
        y[i].dm[1] = f32_to_fp16(mm);
        for (int j = 0; j < QK_K / 16; ++j) y[i].scales[j] = (uint8_t)(Ls[j] | (Lm[j] << 4));
        q2_K_requantize_pack(x, &y[i], L);
        x += QK_K;
    }
}

// ---- Q3_K ----

static void q3_K_pack_scale(uint8_t* scales, int j, int l) {
    // Low nibbles of the sixteen 6-bit codes fill bytes 0 to 7, top bits bytes 8 to 11. For j = 9,
    // l = 45 the low part 13 goes to the high nibble of byte 1 and the top part 2 to bits 4 and 5
    // of byte 9. Bits are ORed in, so the caller must zero the 12 bytes first.
    if (j < 8) {
        scales[j] |= (uint8_t)(l & 0xF);
    } else {
        scales[j - 8] |= (uint8_t)((l & 0xF) << 4);
    }
    l >>= 4;
    scales[j % 4 + 8] |= (uint8_t)(l << (2 * (j / 4)));
}

// Reads back what q3_K_pack_scale wrote, still biased: the caller subtracts 32, so code 32 stands
// for a zero scale.
static int q3_K_scale(const uint8_t* b, int k) {
    const int lo = k < 8 ? (b[k] & 0xF) : (b[k - 8] >> 4);
    const int hi = (b[8 + (k % 4)] >> (2 * (k / 4))) & 3;
    return lo | hi << 4;
}

static void q3_K_requantize_pack(const float* x, block_q3_K* y, int8_t* L) {
    const float dd = fp16_to_f32(y->d);
    for (int j = 0; j < QK_K / 16; ++j) {
        const float d = dd * (q3_K_scale(y->scales, j) - 32);
        // Levels of a zero-scale sub-block keep their fitted value in 0..7, which the bit split
        // below still accepts.
        if (!d) continue;
        for (int ii = 0; ii < 16; ++ii) {
            const int l = nearest_int(x[16 * j + ii] / d);
            L[16 * j + ii] = (int8_t)(clampv(l, -4, 3) + 4);
        }
    }
    memset(y->hmask, 0, QK_K / 8);
    int m = 0;
    uint8_t hm = 1;
    // m walks the 32 mask bytes and hm moves up one bit after each pass, so level 70 lands in byte
    // 6, bit 2.
    for (int j = 0; j < QK_K; ++j) {
        // A 3-bit level is split into a mask bit worth 4 and a 2-bit rest. Level 6 sets the bit
        // and leaves 2; after this loop L holds 0..3, as pack_q2_levels requires.
        if (L[j] > 3) {
            y->hmask[m] |= hm;
            L[j] -= 4;
        }
        if (++m == QK_K / 8) {
            m = 0;
            hm <<= 1;
        }
    }
    pack_q2_levels(reinterpret_cast<const uint8_t*>(L), y->qs);
}

void quantize_row_q3_K_ref(const float* x, block_q3_K* y, int64_t k) {
    const int64_t nb = k / QK_K;
    int8_t L[QK_K];
    float scales[QK_K / 16];
    for (int64_t i = 0; i < nb; ++i) {
        float max_scale = 0, amax = 0;
        for (int j = 0; j < QK_K / 16; ++j) {
            scales[j] = fit_symmetric_scale_refined(16, 4, x + 16 * j, L + 16 * j, true);
            const float scale = fabsf(scales[j]);
            // Scales may be negative, so the comparison uses magnitudes while max_scale keeps the
            // sign.
            if (scale > amax) {
                amax = scale;
                max_scale = scales[j];
            }
        }
        memset(y[i].scales, 0, 12);
        if (max_scale) {
            // The minus sends the largest scale to -32, the longer end of the signed range. For
            // max_scale = 0.64, iscale is -50 and a scale of 0.32 becomes -16, stored as 16; d =
            // -0.02 decodes it to 0.32 again.
            const float iscale = -32.f / max_scale;
            for (int j = 0; j < QK_K / 16; ++j) {
                const int l = clampv(nearest_int(iscale * scales[j]), -32, 31) + 32;
                q3_K_pack_scale(y[i].scales, j, l);
            }
            y[i].d = f32_to_fp16(1 / iscale);
        } else {
            y[i].d = f32_to_fp16(0.f);
        }
        q3_K_requantize_pack(x, &y[i], L);
        x += QK_K;
    }
}

void quantize_row_q3_K_impl(const float* x, block_q3_K* y, int64_t n_per_row, const float* quant_weights) {
    const int64_t nb = n_per_row / QK_K;
    int8_t L[QK_K], Ls[QK_K / 16];
    float scales[QK_K / 16], weight[16], sw[QK_K / 16];
    for (int64_t i = 0; i < nb; ++i) {
        float sum_x2 = 0;
        for (int j = 0; j < QK_K; ++j) sum_x2 += x[j] * x[j];
        const float sigma2 = 2 * sum_x2 / QK_K;
        for (int j = 0; j < QK_K / 16; ++j) {
            const float* qw = quant_weights + QK_K * i + 16 * j;
            float s = 0;
            for (int l = 0; l < 16; ++l) {
                weight[l] = qw[l] * sqrtf(sigma2 + x[16 * j + l] * x[16 * j + l]);
                s += weight[l];
            }
            sw[j] = s;
            scales[j] = fit_symmetric_scale(16, 4, x + 16 * j, L + 16 * j, 1, weight);
        }
        memset(y[i].scales, 0, 12);
        // With nmax = 32 the fit returns codes already biased to 0..63, so they are packed without
        // adding 32.
        const float d_block = fit_symmetric_scale(QK_K / 16, 32, scales, Ls, 1, sw);
        for (int j = 0; j < QK_K / 16; ++j) q3_K_pack_scale(y[i].scales, j, Ls[j]);
        y[i].d = f32_to_fp16(d_block);
        q3_K_requantize_pack(x, &y[i], L);
        x += QK_K;
    }
}

// ---- Q4_K and Q5_K ----

static void k4_pack_scales(uint8_t* out, const uint8_t* ls, const uint8_t* lm) {
    // Codes must be at most 63. The loop order matters: sub-blocks 0 to 3 assign bytes 0 to 7
    // outright, and 4 to 7 then OR their top two bits into those bytes. Running it backwards would
    // wipe these bits.
    for (int j = 0; j < 8; ++j) {
        if (j < 4) {
            out[j] = ls[j];
            out[j + 4] = lm[j];
        } else {
            out[j + 4] = (uint8_t)((ls[j] & 0xF) | ((lm[j] & 0xF) << 4));
            out[j - 4] |= (uint8_t)((ls[j] >> 4) << 6);
            out[j - 0] |= (uint8_t)((lm[j] >> 4) << 6);
        }
    }
}

// Requantises the levels with the decoded super-scales and sub-scales.
static void k4_requantize(const float* x, const ovra_fp16_t* dmh, const uint8_t* scales, uint8_t* L, int nmax) {
    const float dm0 = fp16_to_f32(dmh[0]);
    const float dm1 = fp16_to_f32(dmh[1]);
    for (int j = 0; j < QK_K / 32; ++j) {
        uint8_t sc, m;
        get_scale_min_k4(j, scales, &sc, &m);
        const float d = dm0 * sc;
        // Dividing by a zero scale is avoided; L keeps the fitted levels, which are within
        // 0..nmax.
        if (!d) continue;
        const float dm = dm1 * m;
        for (int ii = 0; ii < 32; ++ii) {
            const int l = nearest_int((x[32 * j + ii] + dm) / d);
            L[32 * j + ii] = (uint8_t)clampv(l, 0, nmax);
        }
    }
}

// Each run of 64 levels becomes 32 bytes, level l in the low nibble and level l + 32 in the high
// one. Levels must not exceed 15.
static void q4_K_pack(const uint8_t* L, uint8_t* q) {
    for (int j = 0; j < QK_K; j += 64) {
        for (int l = 0; l < 32; ++l) q[l] = (uint8_t)(L[j + l] | (L[j + l + 32] << 4));
        q += 32;
    }
}

static void q5_K_pack(const uint8_t* L, uint8_t* qh, uint8_t* ql) {
    memset(qh, 0, QK_K / 8);
    uint8_t m1 = 1, m2 = 2;
    // The fifth bits of all four runs of 64 share the same 32 qh bytes, two bits per run. A level
    // of 19 at position 133 (run 2, j = 5) leaves 3 in its nibble and sets bit 4 of qh[5].
    for (int n = 0; n < QK_K; n += 64) {
        for (int j = 0; j < 32; ++j) {
            int l1 = L[n + j];
            if (l1 > 15) {
                l1 -= 16;
                qh[j] |= m1;
            }
            int l2 = L[n + j + 32];
            if (l2 > 15) {
                l2 -= 16;
                qh[j] |= m2;
            }
            ql[j] = (uint8_t)(l1 | (l2 << 4));
        }
        m1 <<= 2;
        m2 <<= 2;
        ql += 32;
    }
}

// Reference sub-block fit and 6-bit scale coding shared by Q4_K and Q5_K.
static void k45_ref_scales(const float* x, uint8_t* L, int nmax, float rmin, int nstep, ovra_fp16_t* dmh,
                           uint8_t* packed) {
    float weights[32], mins[8], scales[8];
    uint8_t Laux[32];
    float max_scale = 0, max_min = 0;
    for (int j = 0; j < QK_K / 32; ++j) {
        float sum_x2 = 0;
        for (int l = 0; l < 32; ++l) sum_x2 += x[32 * j + l] * x[32 * j + l];
        // Root mean square of the sub-block, as 0.03125 is 1/32. Added to |x| it gives zeros a
        // share in the fit.
        const float av_x = sqrtf(sum_x2 * 0.03125f);
        for (int l = 0; l < 32; ++l) weights[l] = av_x + fabsf(x[32 * j + l]);
        scales[j] = fit_scale_min(32, nmax, x + 32 * j, weights, L + 32 * j, &mins[j], Laux, rmin, 0.1f, nstep,
                                  false);
        if (scales[j] > max_scale) max_scale = scales[j];
        if (mins[j] > max_min) max_min = mins[j];
    }
    // A factor of 0 covers the case where no sub-block has a positive scale or min: the codes
    // become 0 with no division by zero.
    const float inv_scale = max_scale > 0 ? 63.f / max_scale : 0.f;
    const float inv_min = max_min > 0 ? 63.f / max_min : 0.f;
    uint8_t ls[8], lm[8];
    for (int j = 0; j < QK_K / 32; ++j) {
        // The largest entry maps to 63; the cap keeps codes within the six bits k4_pack_scales can
        // place.
        ls[j] = (uint8_t)std::min(63, (int)(uint8_t)nearest_int(inv_scale * scales[j]));
        lm[j] = (uint8_t)std::min(63, (int)(uint8_t)nearest_int(inv_min * mins[j]));
    }
    k4_pack_scales(packed, ls, lm);
    dmh[0] = f32_to_fp16(max_scale / 63.f);
    dmh[1] = f32_to_fp16(max_min / 63.f);
}

// Weighted counterpart of k45_ref_scales. qw_block already points at this super-block's weights,
// and the scale and min codes come from a weighted search instead of plain division by the
// maximum.
static void k45_impl_scales(const float* x, const float* qw_block, uint8_t* L, int nmax, ovra_fp16_t* dmh,
                            uint8_t* packed) {
    float weights[32], mins[8], scales[8], sw[8];
    uint8_t Laux[32], ls[8], lm[8];
    float sum_x2 = 0;
    for (int j = 0; j < QK_K; ++j) sum_x2 += x[j] * x[j];
    const float sigma2 = 2 * sum_x2 / QK_K;
    for (int j = 0; j < QK_K / 32; ++j) {
        const float* qw = qw_block + 32 * j;
        float s = 0;
        for (int l = 0; l < 32; ++l) {
            weights[l] = qw[l] * sqrtf(sigma2 + x[32 * j + l] * x[32 * j + l]);
            s += weights[l];
        }
        sw[j] = s;
        scales[j] = fit_scale_min_opt_weights(32, nmax, x + 32 * j, weights, L + 32 * j, &mins[j], Laux, -0.9f,
                                              0.05f, 36, false);
    }
    const float d_block = fit_positive_scale(QK_K / 32, 63, scales, ls, sw);
    const float m_block = fit_positive_scale(QK_K / 32, 63, mins, lm, sw);
    k4_pack_scales(packed, ls, lm);
    dmh[0] = f32_to_fp16(d_block);
    dmh[1] = f32_to_fp16(m_block);
}

void quantize_row_q4_K_ref(const float* x, block_q4_K* y, int64_t k) {
    const int64_t nb = k / QK_K;
    uint8_t L[QK_K];
    for (int64_t i = 0; i < nb; ++i) {
        // Fifteen steps up from level 0, with trial numerators from 14 to 16.
        k45_ref_scales(x, L, 15, -1.f, 20, y[i].dm, y[i].scales);
        k4_requantize(x, y[i].dm, y[i].scales, L, 15);
        q4_K_pack(L, y[i].qs);
        x += QK_K;
    }
}

void quantize_row_q4_K_impl(const float* x, block_q4_K* y, int64_t n_per_row, const float* quant_weights) {
    const int64_t nb = n_per_row / QK_K;
    uint8_t L[QK_K];
    for (int64_t i = 0; i < nb; ++i) {
        k45_impl_scales(x, quant_weights + QK_K * i, L, 15, y[i].dm, y[i].scales);
        k4_requantize(x, y[i].dm, y[i].scales, L, 15);
        q4_K_pack(L, y[i].qs);
        x += QK_K;
    }
}

void quantize_row_q5_K_ref(const float* x, block_q5_K* y, int64_t k) {
    const int64_t nb = k / QK_K;
    uint8_t L[QK_K];
    for (int64_t i = 0; i < nb; ++i) {
        // Same path as Q4_K with levels up to 31 and trial numerators from 30.5 to 32.
        k45_ref_scales(x, L, 31, -0.5f, 15, y[i].dm, y[i].scales);
        k4_requantize(x, y[i].dm, y[i].scales, L, 31);
        q5_K_pack(L, y[i].qh, y[i].qs);
        x += QK_K;
    }
}

void quantize_row_q5_K_impl(const float* x, block_q5_K* y, int64_t n_per_row, const float* quant_weights) {
    const int64_t nb = n_per_row / QK_K;
    uint8_t L[QK_K];
    for (int64_t i = 0; i < nb; ++i) {
        k45_impl_scales(x, quant_weights + QK_K * i, L, 31, y[i].dm, y[i].scales);
        k4_requantize(x, y[i].dm, y[i].scales, L, 31);
        q5_K_pack(L, y[i].qh, y[i].qs);
        x += QK_K;
    }
}

// ---- Q6_K ----

static void q6_K_block(const float* x, block_q6_K* y, const float* qw_block) {
    int8_t L[QK_K];
    float scales[QK_K / 16];
    float max_scale = 0, max_abs_scale = 0;
    for (int ib = 0; ib < QK_K / 16; ++ib) {
        // A null weight pointer makes fit_symmetric_scale fall back to x squared as the weight.
        const float* qw = qw_block ? qw_block + 16 * ib : nullptr;
        const float scale = fit_symmetric_scale(16, 32, x + 16 * ib, L + 16 * ib, 1, qw);
        scales[ib] = scale;
        const float abs_scale = fabsf(scale);
        if (abs_scale > max_abs_scale) {
            max_abs_scale = abs_scale;
            max_scale = scale;
        }
    }
    // A practically zero block is stored as zero bytes, which also avoids dividing by max_scale
    // below.
    if (max_abs_scale < 1e-15f) {
        memset(y, 0, sizeof(block_q6_K));
        y->d = f32_to_fp16(0.f);
        return;
    }
    const float iscale = -128.f / max_scale;
    y->d = f32_to_fp16(1 / iscale);
    // Products lie in -128..128, so only the top needs a cap. With max_scale = 0.64, iscale is
    // -200 and a scale of 0.32 becomes -64.
    for (int ib = 0; ib < QK_K / 16; ++ib) y->scales[ib] = (int8_t)std::min(127, nearest_int(iscale * scales[ib]));
    const float dd = fp16_to_f32(y->d);
    for (int j = 0; j < QK_K / 16; ++j) {
        const float d = dd * y->scales[j];
        if (!d) continue;
        for (int ii = 0; ii < 16; ++ii) {
            const int l = clampv(nearest_int(x[16 * j + ii] / d), -32, 31);
            L[16 * j + ii] = (int8_t)(l + 32);
        }
    }
    uint8_t* ql = y->ql;
    uint8_t* qh = y->qh;
    for (int j = 0; j < QK_K; j += 128) {
        for (int l = 0; l < 32; ++l) {
            // A 6-bit level is cut into a nibble in ql and two bits in qh. Nibbles pair l with l +
            // 64 and l + 32 with l + 96; a level of 45 at l + 64 puts 13 in the high nibble of
            // ql[l] and 2 in bits 4 and 5 of qh[l].
            const uint8_t q1 = L[j + l + 0] & 0xF;
            const uint8_t q2 = L[j + l + 32] & 0xF;
            const uint8_t q3 = L[j + l + 64] & 0xF;
            const uint8_t q4 = L[j + l + 96] & 0xF;
            ql[l + 0] = (uint8_t)(q1 | (q3 << 4));
            ql[l + 32] = (uint8_t)(q2 | (q4 << 4));
            qh[l] = (uint8_t)((L[j + l] >> 4) | ((L[j + l + 32] >> 4) << 2) | ((L[j + l + 64] >> 4) << 4) |
                              ((L[j + l + 96] >> 4) << 6));
        }
        ql += 64;
        qh += 32;
    }
}

void quantize_row_q6_K_ref(const float* x, block_q6_K* y, int64_t k) {
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; ++i) q6_K_block(x + QK_K * i, &y[i], nullptr);
}

void quantize_row_q6_K_impl(const float* x, block_q6_K* y, int64_t n_per_row, const float* quant_weights) {
    const int64_t nb = n_per_row / QK_K;
    for (int64_t i = 0; i < nb; ++i) q6_K_block(x + QK_K * i, &y[i], quant_weights + QK_K * i);
}
