// The loops of the q4_0 8x8 kernels around one record's block sums, shared by
// their AVX2 and AVX-512 VNNI forms. A form K gives its unpacked record
// (K::nibbles), K::decode(qs, w) and K::sums(w, a0_7, a8_15, a16_23, a24_31),
// the 8 rows' exact sums of u * a for one activation row given its runs of
// elements 0-7, 8-15, 16-23 and 24-31, in the lanes of a horizontal add of
// two 4-row halves (rows 0, 1, 4, 5, 2, 3, 6, 7). Each form's file includes
// this inside its own target region, so the loops are built for that form and
// its sums inline into them; it includes nothing itself for that reason.
#pragma once

namespace {

// The lane order of K::sums, which is its own inverse: the loops put each
// record's weight scales in it and their sums back in row order once, as
// they store them, instead of reordering every activation row's sums.
inline __m256i q4_0_sum_lanes() { return _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7); }

inline __m256 q4_0_weight_scales(const block_q4_0x8& b) {
    return _mm256_permutevar8x32_ps(_mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b.d))),
                                    q4_0_sum_lanes());
}

// Groups xg[0 .. N-1] (nb records each) against one activation row y, their
// records read side by side; each group's sums in the order of one alone.
template <class K, int N>
inline void q4_0_group_set(int nb, float* const* s, const block_q4_0x8* const* xg, const block_q8_0* y,
                           const int32_t* asum8) {
    __m256 acc[N];
    for (int i = 0; i < N; ++i) acc[i] = _mm256_setzero_ps();
    for (int l = 0; l < nb; ++l) {
        const __m256i off = _mm256_set1_epi32(asum8[l]);
        const __m256 ad = _mm256_set1_ps(ovra_table_f32_f16[y[l].d]);
        for (int i = 0; i < N; ++i) {
            ovra_cpu_prefetch_ahead(xg[i] + l, sizeof(block_q4_0x8));
            typename K::nibbles w;
            K::decode(xg[i][l].qs, w);
            const __m256i ua = K::sums(w, y[l].qs, y[l].qs + 8, y[l].qs + 16, y[l].qs + 24);
            const __m256 scale = _mm256_mul_ps(ad, q4_0_weight_scales(xg[i][l]));
            acc[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(ua, off)), scale, acc[i]);
        }
    }
    for (int i = 0; i < N; ++i) _mm256_storeu_ps(s[i], _mm256_permutevar8x32_ps(acc[i], q4_0_sum_lanes()));
}

// Every 8-row group of the nc weight rows at x (nb records a group) against
// one activation row y; asum8[l] is 8 * the sum of its block l. The groups are
// read as up to four streams at once, from four stretches of the rows: one
// core's loads from memory come in faster over several streams than over one.
template <class K>
inline void q4_0_groups(int nb, float* s, const block_q4_0x8* x, const block_q8_0* y, const int32_t* asum8, int nc) {
    constexpr int k_streams = 4;
    const int groups = nc / 8;
    const int n = groups < k_streams ? groups : k_streams;
    for (int t = 0; t * n < groups; ++t) {
        int64_t at[k_streams];
        float* out[k_streams];
        const block_q4_0x8* xg[k_streams];
        const int m = ovra_cpu_stretch_turn(groups, n, t, at);
        for (int i = 0; i < m; ++i) {
            out[i] = s + 8 * at[i];
            xg[i] = x + (size_t)at[i] * nb;
        }
        switch (m) {
            case 4: q4_0_group_set<K, 4>(nb, out, xg, y, asum8); break;
            case 3: q4_0_group_set<K, 3>(nb, out, xg, y, asum8); break;
            case 2: q4_0_group_set<K, 2>(nb, out, xg, y, asum8); break;
            default: q4_0_group_set<K, 1>(nb, out, xg, y, asum8); break;
        }
    }
}

// ROWS activation rows (16 or 4, whole 4-row groups) and NT single rows against
// weight group xg; offs and scales hold their offset sums and block scales, row by row.
template <class K, int ROWS, int NT>
inline void q4_0_rows(int nb, float* s, size_t bs, const block_q4_0x8* xg, const block_q8_0x4* y,
                      const block_q8_0* const* t, const int32_t* offs, const float* scales) {
    __m256 acc[ROWS + NT];
    for (int m = 0; m < ROWS + NT; ++m) acc[m] = _mm256_setzero_ps();
    for (int l = 0; l < nb; ++l) {
        typename K::nibbles w;
        K::decode(xg[l].qs, w);
        const __m256 ws = q4_0_weight_scales(xg[l]);
        for (int m = 0; m < ROWS; ++m) {
            const block_q8_0x4& a = y[(size_t)(m / 4) * nb + l];
            const int r = m % 4;
            const __m256i ua = K::sums(w, a.qs + 8 * r, a.qs + 32 + 8 * r, a.qs + 64 + 8 * r, a.qs + 96 + 8 * r);
            const __m256i sum = _mm256_sub_epi32(ua, _mm256_set1_epi32(offs[(size_t)m * nb + l]));
            const __m256 scale = _mm256_mul_ps(_mm256_broadcast_ss(scales + (size_t)m * nb + l), ws);
            acc[m] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sum), scale, acc[m]);
        }
        for (int k = 0; k < NT; ++k) {
            const block_q8_0& b = t[k][l];
            const __m256i ua = K::sums(w, b.qs, b.qs + 8, b.qs + 16, b.qs + 24);
            const __m256i sum = _mm256_sub_epi32(ua, _mm256_set1_epi32(offs[(size_t)(ROWS + k) * nb + l]));
            const __m256 scale = _mm256_mul_ps(_mm256_broadcast_ss(scales + (size_t)(ROWS + k) * nb + l), ws);
            acc[ROWS + k] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sum), scale, acc[ROWS + k]);
        }
    }
    for (int m = 0; m < ROWS + NT; ++m) {
        _mm256_storeu_ps(s + m * bs, _mm256_permutevar8x32_ps(acc[m], q4_0_sum_lanes()));
    }
}

}  // namespace
