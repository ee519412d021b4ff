// Fast GEMM of the CPU matrix product: register-tiled engines for float
// weights (F32, F16, BF16, and Q8_0 and Q4_0 widened to float against float
// activations) and for
// the 32-element quantised weights against Q8_0 activations. Every output
// is computed with one fixed order of operations, whatever the tile shape
// or thread count that produces it.
#include "ovra-cpu-impl.h"
#include "ovra-quants.h"

#include <algorithm>
#include <type_traits>

namespace {

// ((x0 + x4) + (x2 + x6)) + ((x1 + x5) + (x3 + x7))
inline float hsum(__m256 x) {
    const __m128 s = _mm_add_ps(_mm256_castps256_ps128(x), _mm256_extractf128_ps(x, 1));
    const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_add_ss(t, _mm_movehdup_ps(t)));
}

// ---- values of 32-element blocks ----

// Low nibbles of 16 bytes, then their high nibbles: elements 0..31 of a 4-bit block.
inline __m256i nibbles(__m128i t) {
    return _mm256_and_si256(_mm256_set_m128i(_mm_srli_epi16(t, 4), t), _mm256_set1_epi8(0x0F));
}
inline __m256i nibbles(const uint8_t* qs) { return nibbles(_mm_loadu_si128(reinterpret_cast<const __m128i*>(qs))); }

// The 32 signed quants q of a block, in element order (value d * q).
inline __m256i block_values(const block_q8_0& x) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x.qs));
}
inline __m256i block_values(const block_q4_0& x) { return _mm256_sub_epi8(nibbles(x.qs), _mm256_set1_epi8(8)); }
// d * q of 32 quants into out[0..31].
inline void widen_block(__m256i q, float d, float* out) {
    const __m256 dv = _mm256_set1_ps(d);
    const __m128i h[2] = {_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1)};
    for (int e = 0; e < 4; ++e) {
        const __m128i part = e % 2 == 0 ? h[e / 2] : _mm_srli_si128(h[e / 2], 8);
        _mm256_storeu_ps(out + 8 * e, _mm256_mul_ps(dv, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(part))));
    }
}

// ---- float engine ----

// Element types of the 16-bit formats, told apart for overloading.
struct f16_elem {
    uint16_t bits;
};
struct bf16_elem {
    uint16_t bits;
};

inline __m256 load8(const float* p) { return _mm256_loadu_ps(p); }
inline __m256 load8(const f16_elem* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
inline __m256 load8(const bf16_elem* p) {
    const __m256i w = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    return _mm256_castsi256_ps(_mm256_slli_epi32(w, 16));
}

// The last r < 8 elements of a row into lanes 0..r-1, +0 elsewhere; nothing past them is read.
template <typename T>
inline __m256 load_tail(const T* p, int r) {
    T tmp[8];
    memset(tmp, 0, sizeof(tmp));
    memcpy(tmp, p, sizeof(T) * (size_t)r);
    return load8(tmp);
}

// Jobs taken at the same time get row groups this many apart (up to 64 rows,
// 256 bytes of a result column), so that no two threads write neighbouring rows
// of the result at once: the cache lines, and the pairs of lines the
// prefetchers fetch together, would otherwise pass back and forth between
// their cores (a quarter of the rate lost at 7 threads). Neighbouring groups
// are then about row_groups / stride jobs apart, more than the threads that
// can hold a job at a time.
int64_t row_group_stride(int64_t row_groups, int64_t group_rows, int nth) {
    int64_t s = 64 / group_rows;
    while (s > 1 && row_groups / s <= nth) --s;
    return s;
}

// The row group of the i-th job of a column block: every stride-th group from
// 0, then from 1, and so on (the first row_groups % stride residues hold one
// group more).
int64_t visit_row_group(int64_t i, int64_t row_groups, int64_t stride) {
    const int64_t per = row_groups / stride, extra = row_groups % stride;
    const int64_t big = extra * (per + 1);
    const int64_t r = i < big ? i / (per + 1) : extra + (i - big) / per;
    const int64_t t = i < big ? i % (per + 1) : (i - big) % per;
    return r + t * stride;
}

// Column tiles a thread's share must hold for the blocks to follow the threads' shares.
const int64_t k_share_tiles_min = 8;

// Floats of the widened panel on each thread's stack: one pass over k of 16 rows, or all of k of
// them up to 1024 elements.
const int64_t k_panel_floats = 16 * 1024;
// Bytes of B a run of column blocks may read over all of k, with the panel and the jobs' partial sums
// beside them in a core's 1 MB second-level cache.
const int64_t k_run_b_bytes = 640 * 1024;

int64_t span_start(int64_t b, int64_t big, int64_t size) {
    return b < big ? b * size : big * size + (b - big) * (size - 1);
}

template <typename TA, typename TB>
struct sgemm_float_engine {
    const ovra_compute_params* params;
    const TA* A;
    const TB* B;
    float* C;
    int64_t k, lda, ldb, ldc;
    bool avx512;  // float tiles against float activations take the 512-bit form
    // Where set, the product is not stored: each job keeps its tiles' results in a block of its own and
    // stores only what the epilogue makes of them, by the element-wise nodes' own vector functions (the
    // same bytes as the product and those nodes apart).
    const ovra_cpu_sgemm_epilogue* epi = nullptr;

    // Elements of k per pass over a job: its rows of A and B then stay in the
    // core's caches across the job's tiles. Passes split every lane's chain at
    // a multiple of 8, so the order of every fused multiply-add is kept.
    static constexpr int64_t KC = sizeof(TA) == 4 || sizeof(TB) == 4 ? 512 : 1024;
    static_assert(16 * KC <= k_panel_floats, "a pass of 16 rows fits the panel");

    // Elements l0..l1-1 of the tile whose first row of A starts at `a0` (element l0) with rows `a_ld`
    // apart; partial lanes live in `save` between passes.
    // The results go to rows i0.. of Co, columns ldc apart.
    template <int RM, int RN, typename TP>
    void gemm_tile(const TP* a0, int64_t a_ld, float* Co, int64_t ldco, int64_t i0, int64_t j0, int64_t l0, int64_t l1,
                   __m256* save) const {
        if constexpr (std::is_same<TP, float>::value && std::is_same<TB, float>::value && RM % 2 == 0) {
            if (avx512) {
                ovra_sgemm_tile_f32_avx512<RM, RN>(a0, a_ld, B, ldb, Co, ldco, k, i0, j0, l0, l1, save);
                return;
            }
        }
        __m256 acc[RN][RM];
        for (int j = 0; j < RN; ++j)
            for (int i = 0; i < RM; ++i) acc[j][i] = l0 == 0 ? _mm256_setzero_ps() : save[j * RM + i];
        const TP* a[RM];
        const TB* b[RN];
        for (int i = 0; i < RM; ++i) a[i] = a0 + i * a_ld;
        for (int j = 0; j < RN; ++j) b[j] = B + (j0 + j) * ldb + l0;
        const int64_t len = l1 - l0;
        int64_t l = 0;
        for (; l + 8 <= len; l += 8) {
            __m256 bv[RN];
            for (int j = 0; j < RN; ++j) bv[j] = load8(b[j] + l);
            for (int i = 0; i < RM; ++i) {
                const __m256 av = load8(a[i] + l);
                for (int j = 0; j < RN; ++j) acc[j][i] = _mm256_fmadd_ps(av, bv[j], acc[j][i]);
            }
        }
        if (l < len) {
            const int r = (int)(len - l);
            __m256 bv[RN];
            for (int j = 0; j < RN; ++j) bv[j] = load_tail(b[j] + l, r);
            for (int i = 0; i < RM; ++i) {
                const __m256 av = load_tail(a[i] + l, r);
                for (int j = 0; j < RN; ++j) acc[j][i] = _mm256_fmadd_ps(av, bv[j], acc[j][i]);
            }
        }
        if (l1 == k) {
            for (int j = 0; j < RN; ++j)
                for (int i = 0; i < RM; ++i) Co[(j0 + j) * ldco + i0 + i] = hsum(acc[j][i]);
        } else {
            for (int j = 0; j < RN; ++j)
                for (int i = 0; i < RM; ++i) save[j * RM + i] = acc[j][i];
        }
    }

    // Rows i0..i0+rows-1 of A, elements l0..l1-1, widened to F32 at `panel` (rows `ldp` apart). The
    // conversion is exact, so the tiles read the same values as from A itself. Blocks of 32 (lda in
    // blocks; l0 and l1 whole blocks)
    // become their values d * q, exact in float too (an 11-bit scale times at most 8 bits): the
    // product is then the float product of the weights' own values against the unquantised activations.
    void widen_panel(int64_t i0, int rows, int64_t l0, int64_t l1, float* panel, int64_t ldp) const {
        if constexpr (std::is_same<TA, block_q8_0>::value || std::is_same<TA, block_q4_0>::value) {
            for (int r = 0; r < rows; ++r) {
                const TA* row = A + (i0 + r) * lda;
                float* out = panel + r * ldp;
                for (int64_t b = l0 / QK8_0; b < l1 / QK8_0; ++b, out += QK8_0) {
                    widen_block(block_values(row[b]), _cvtsh_ss(row[b].d), out);
                }
            }
        } else {
            const int64_t len = l1 - l0;
            for (int r = 0; r < rows; ++r) {
                const TA* src = A + (i0 + r) * lda + l0;
                float* out = panel + r * ldp;
                int64_t l = 0;
                for (; l + 8 <= len; l += 8) _mm256_storeu_ps(out + l, load8(src + l));
                if (l < len) {
                    float tail[8];
                    _mm256_storeu_ps(tail, load_tail(src + l, (int)(len - l)));
                    memcpy(out + l, tail, sizeof(float) * (size_t)(len - l));
                }
            }
        }
    }

    // The first row of A of row block s (RM rows) of row group g (RM * BM rows): the group's own rows,
    // or for the gated unit as many gate rows as up rows, the latter m / 2 rows further.
    template <int RM, int BM>
    int64_t group_row(int64_t g, int s, int64_t m) const {
        if (epi == nullptr || epi->kind != ovra_cpu_sgemm_epilogue::swiglu) return g * RM * BM + s * RM;
        constexpr int64_t half = RM * BM / 2;
        return s * RM < half ? g * half + s * RM : m / 2 + g * half + s * RM - half;
    }

    // The rows of row group g widened as widen_panel does, in the order the group's blocks take them.
    template <int RM, int BM>
    void widen_group(int64_t g, int64_t m, int64_t l0, int64_t l1, float* panel, int64_t ldp) const {
        if (epi == nullptr || epi->kind != ovra_cpu_sgemm_epilogue::swiglu) {
            widen_panel(g * RM * BM, RM * BM, l0, l1, panel, ldp);
            return;
        }
        constexpr int half = RM * BM / 2;
        widen_panel(group_row<RM, BM>(g, 0, m), half, l0, l1, panel, ldp);
        widen_panel(group_row<RM, BM>(g, BM / 2, m), half, l0, l1, panel + half * ldp, ldp);
    }

    template <int RM, int RN, int BM>
    void gemm_jobs(int64_t m, int64_t n, int64_t BN) {
        OVRA_ASSERT(m % (RM * BM) == 0);
        // Gate and up rows of a group take whole halves of it, and a pair of 512-bit blocks one half.
        OVRA_ASSERT(epi == nullptr || epi->kind != ovra_cpu_sgemm_epilogue::swiglu || BM % 4 == 0);
        // The silu runs on whole 8-lane vectors of a column's group rows.
        OVRA_ASSERT(epi == nullptr || (RM * BM) % 8 == 0);
        const int64_t row_groups = m / (RM * BM);
        const int64_t xtiles = (n + RN - 1) / RN;
        const int64_t wide_tiles = n - (RN - 1) * xtiles;
        int64_t NB_BN = xtiles < BN ? 1 : (xtiles + BN / 2) / BN;
        // With columns enough, whole blocks for each thread: the segment of thread t then holds the
        // t-th share of the columns, the share of the tokens its part of an element-wise node before
        // wrote as a rule, so that it reads them from its own cache instead of another core's.
        if (params->nth > 1 && xtiles >= k_share_tiles_min * params->nth) {
            NB_BN = params->nth * ((xtiles + params->nth * BN - 1) / (params->nth * BN));
        }
        const int64_t SIZE_BN = (xtiles + NB_BN - 1) / NB_BN;
        const int64_t jj_BN = xtiles - NB_BN * (SIZE_BN - 1);
        const int64_t job_count = row_groups * NB_BN;
        const int64_t stride = row_group_stride(row_groups, RM * BM, params->nth);

        OVRA_ASSERT(jj_BN * SIZE_BN + (NB_BN - jj_BN) * (SIZE_BN - 1) == xtiles);
        // 16-bit and quantised weights are widened into a panel of a job's rows that all its column
        // tiles then read: converting in the tile's inner loop would cost every tile the conversion
        // again and compete with the multiply-adds for the same execution ports.
        constexpr bool widen = !std::is_same<TA, float>::value;
        // With many threads the column blocks are narrow, and a thread that widens every row of A for
        // its one block spent a sixth of its time converting (and reading all of A). Column blocks
        // then go in runs of `run` blocks, up to about one thread's block at one thread and as long
        // as a run's columns of B stay in a core's second-level cache: within a run a row group's
        // jobs follow each other, and the thread widens the group's rows over all of k once for all
        // of them. Each job still computes its tiles pass by pass as before, so the bytes are the same.
        int64_t run = 1;
        const int64_t ldp = (k + 15) / 16 * 16;
        if (widen && params->nth > 1 && RM * BM * ldp <= k_panel_floats) {
            run = std::min(NB_BN, (BN + SIZE_BN - 1) / SIZE_BN);
            while (run > 1 && run * SIZE_BN * RN * k * (int64_t)sizeof(TB) > k_run_b_bytes) --run;
        }
        const bool whole_rows = run > 1;
        // Jobs in segments, column block (or run) by column block: a thread's jobs then read one or
        // two column blocks of B, which stay in its caches, where jobs taken from one counter in turn
        // have every thread read all of B (written by all cores when a product feeds the next).
        const int nth = params->nth;
        auto segment_begin = [&](int t) { return job_count * t / nth; };
        ovra_threadpool_segment_set(params->threadpool, params->ith, segment_begin(params->ith));
        ovra_barrier(params->threadpool);

        // Partial lanes of one job's tiles between passes over k (a column block holds at most 35 tiles).
        __m256 partial[BM * 35 * RM * RN];
        OVRA_ASSERT(SIZE_BN <= 35);
        // The widened rows: one pass over k of the job's rows, or in runs all of k of the row group
        // last widened (`panel_g`), kept for the jobs that follow with the same rows.
        alignas(32) float panel[widen ? k_panel_floats : 1];
        // A job's results under the gated unit: its group's rows (RM * BM floats) for each of its columns.
        alignas(32) float job_c[RM * BM * 35 * RN];
        const int64_t job_ld = RM * BM;
        const int64_t panel_ld = whole_rows ? ldp : KC;
        int64_t panel_g = -1;
        for (int v = 0; v < nth; ++v) {
            const int seg = (params->ith + v) % nth;
            const int64_t seg_end = segment_begin(seg + 1);
            for (int64_t q; (q = ovra_threadpool_segment_claim(params->threadpool, seg, seg_end)) < seg_end;) {
                int64_t b, gi;
                if (whole_rows) {
                    const int64_t sr = q / (row_groups * run), r = q % (row_groups * run);
                    const int64_t rs = std::min(run, NB_BN - sr * run);
                    b = sr * run + r % rs;
                    gi = r / rs;
                } else {
                    b = q / row_groups;
                    gi = q % row_groups;
                }
                const int64_t g = visit_row_group(gi, row_groups, stride);
                if constexpr (widen) {
                    if (whole_rows && g != panel_g) {
                        widen_group<RM, BM>(g, m, 0, k, panel, ldp);
                        panel_g = g;
                    }
                }
                const int64_t t0 = span_start(b, jj_BN, SIZE_BN), t1 = span_start(b + 1, jj_BN, SIZE_BN);
                const int64_t jj0 = span_start(t0, wide_tiles, RN), jj2 = span_start(t1, wide_tiles, RN);
                const int64_t jj1 = jj2 < RN * wide_tiles ? jj2 : RN * wide_tiles;
                // Where the tiles store: into C, or for the gated unit into the job's block, whose
                // column jj0 is its first (rows s * RM of the group's blocks).
                float* const Co = epi == nullptr ? C : job_c - jj0 * job_ld;
                const int64_t ldco = epi == nullptr ? ldc : job_ld;
                auto c_row = [&](int s) { return epi == nullptr ? g * RM * BM + s * RM : (int64_t)s * RM; };
                if (epi != nullptr) {
                    // The epilogue's lines (a column's rows of the group, at stride), asked for while the
                    // tiles compute: read in turn at the end, each would wait for its line.
                    const bool unit = epi->kind == ovra_cpu_sgemm_epilogue::swiglu;
                    const int64_t r0 = unit ? g * RM * BM / 2 : g * RM * BM;
                    for (int64_t c = jj0; c < jj2; ++c) {
                        _mm_prefetch(reinterpret_cast<const char*>(epi->out + c * epi->out_ld + r0), _MM_HINT_T1);
                        if (!unit) _mm_prefetch(reinterpret_cast<const char*>(epi->x + c * epi->x_ld + r0), _MM_HINT_T1);
                    }
                }
                int64_t l0 = 0;
                do {
                    const int64_t l1 = k - l0 > KC ? l0 + KC : k;
                    // Where the panel holds all of k, this pass's elements start at l0 in each row.
                    const float* pass_panel = panel;
                    if constexpr (widen) {
                        if (whole_rows) pass_panel = panel + l0;
                        else widen_group<RM, BM>(g, m, l0, l1, panel, KC);
                    }
                    __m256* save = partial;
                    int s = 0;
                    if constexpr (RM == 4 && std::is_same<TB, float>::value) {
                        // With 512-bit registers, two row blocks at a time: eight rows of A against each
                        // column tile (their partial lanes take two tiles' places in `partial`).
                        if (avx512) {
                            for (; s + 1 < BM; s += 2) {
                                const int64_t i0 = c_row(s);
                                const float* a0;
                                int64_t a_ld;
                                if constexpr (widen) {
                                    a0 = pass_panel + s * RM * panel_ld;
                                    a_ld = panel_ld;
                                } else {
                                    a0 = A + group_row<RM, BM>(g, s, m) * lda + l0;
                                    a_ld = lda;
                                }
                                int64_t jj = jj0;
                                for (; jj < jj1; jj += RN, save += 2 * RM * RN) {
                                    ovra_sgemm_tile_f32_avx512<2 * RM, RN>(a0, a_ld, B, ldb, Co, ldco, k, i0, jj,
                                                                           l0, l1, save);
                                }
                                if (RN > 1) {
                                    for (; jj < jj2; jj += RN - 1, save += 2 * RM * RN) {
                                        ovra_sgemm_tile_f32_avx512<2 * RM, (RN > 1 ? RN - 1 : 1)>(
                                            a0, a_ld, B, ldb, Co, ldco, k, i0, jj, l0, l1, save);
                                    }
                                }
                                OVRA_ASSERT(jj == jj2);
                            }
                        }
                    }
                    for (; s < BM; ++s) {
                        const int64_t i0 = c_row(s);
                        int64_t jj = jj0;
                        if constexpr (widen) {
                            const float* a0 = pass_panel + s * RM * panel_ld;
                            for (; jj < jj1; jj += RN, save += RM * RN) {
                                gemm_tile<RM, RN>(a0, panel_ld, Co, ldco, i0, jj, l0, l1, save);
                            }
                            if (RN > 1) {
                                for (; jj < jj2; jj += RN - 1, save += RM * RN) {
                                    gemm_tile<RM, (RN > 1 ? RN - 1 : 1)>(a0, panel_ld, Co, ldco, i0, jj, l0, l1,
                                                                         save);
                                }
                            }
                        } else {
                            const TA* a0 = A + group_row<RM, BM>(g, s, m) * lda + l0;
                            for (; jj < jj1; jj += RN, save += RM * RN) {
                                gemm_tile<RM, RN>(a0, lda, Co, ldco, i0, jj, l0, l1, save);
                            }
                            if (RN > 1) {
                                for (; jj < jj2; jj += RN - 1, save += RM * RN) {
                                    gemm_tile<RM, (RN > 1 ? RN - 1 : 1)>(a0, lda, Co, ldco, i0, jj, l0, l1, save);
                                }
                            }
                        }
                        OVRA_ASSERT(jj == jj2);
                    }
                    l0 = l1;
                } while (l0 < k);
                if (epi != nullptr && epi->kind == ovra_cpu_sgemm_epilogue::swiglu) {
                    // The gates are the block's first half of rows, the ups the second.
                    constexpr int half = RM * BM / 2;
                    for (int64_t c = jj0; c < jj2; ++c) {
                        const float* col = job_c + (c - jj0) * job_ld;
                        ovra_vec_swiglu_f32(half, epi->out + c * epi->out_ld + g * half, col, col + half);
                    }
                } else if (epi != nullptr) {
                    // x * silu(product), the silu rounded as stored.
                    const int64_t r0 = g * RM * BM;
                    for (int64_t c = jj0; c < jj2; ++c) {
                        float* col = job_c + (c - jj0) * job_ld;
                        ovra_vec_silu_f32(RM * BM, col, col);
                        const float* x = epi->x + c * epi->x_ld + r0;
                        float* y = epi->out + c * epi->out_ld + r0;
                        for (int r = 0; r < RM * BM; ++r) y[r] = x[r] * col[r];
                    }
                }
            }
        }
        // No barrier at the end: a thread leaves once no job is left to take, and whoever reads the
        // result or sets the segments again waits for the others first (the graph walks complete a
        // node on every thread before its readers run). A barrier here put the threads that ran out
        // of jobs to sleep for the last ones, and a product's readers then waited for them to wake.
    }

    template <int RN>
    void run_bm(int BM, int64_t m, int64_t n) {
        switch (BM) {
            case 4: gemm_jobs<4, RN, 4>(m, n, 24); break;
            case 2: gemm_jobs<4, RN, 2>(m, n, 24); break;
            default: gemm_jobs<4, RN, 1>(m, n, 24); break;
        }
    }

    bool mnpack(int64_t m, int64_t n) {
        int BM;
        if (epi != nullptr && epi->kind == ovra_cpu_sgemm_epilogue::swiglu) {
            if (m % 16 != 0) return false;
            BM = 4;
        } else if (epi != nullptr && m % 8 != 0) {
            return false;
        } else if (m % 16 == 0 && m / 16 >= params->nth) BM = 4;
        else if (m % 8 == 0) BM = 2;
        else if (m % 4 == 0) BM = 1;
        else return false;
        // The 512-bit tiles hold up to six columns of B (their 32 registers keep 24 sums and the
        // columns); the AVX2 ones three.
        constexpr bool wide_columns = std::is_same<TB, float>::value;
        const int64_t per = wide_columns && avx512 ? 6 : 3;
        const int64_t c = (n + per - 1) / per;
        const int64_t RN = (n + c - 1) / c;
        switch (RN) {
            case 1: run_bm<1>(BM, m, n); break;
            case 2: run_bm<2>(BM, m, n); break;
            case 3: run_bm<3>(BM, m, n); break;
            case 4:
                if constexpr (wide_columns) run_bm<4>(BM, m, n);
                break;
            case 5:
                if constexpr (wide_columns) run_bm<5>(BM, m, n);
                break;
            case 6:
                if constexpr (wide_columns) run_bm<6>(BM, m, n);
                break;
            default:
                OVRA_LOG_ERROR("mnpack<%d, %d> block size not supported\n", 4, (int)RN);
                OVRA_ASSERT(false);
        }
        return true;
    }
};

template <typename TA, typename TB>
bool run_float(const ovra_compute_params* params, int64_t m, int64_t n, int64_t k, const void* A, int64_t lda,
               const void* B, int64_t ldb, float* C, int64_t ldc, bool avx512,
               const ovra_cpu_sgemm_epilogue* epi = nullptr) {
    sgemm_float_engine<TA, TB> e{params, static_cast<const TA*>(A), static_cast<const TB*>(B), C, k, lda, ldb, ldc,
                                  avx512, epi};
    return e.mnpack(m, n);
}

// ---- quantised engine ----

// 32 signed bytes of one weight block, in element order.
inline __m256i unpack(const block_q8_0* x, const int8_t*) { return block_values(*x); }
inline __m256i unpack(const block_q4_0* x, const int8_t*) { return block_values(*x); }
inline __m256i unpack(const block_iq4_nl* x, const int8_t* table) {
    const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table));
    return _mm256_shuffle_epi8(_mm256_set_m128i(t, t), nibbles(x->qs));
}
// 0xFF in byte e where bit e of the 32-bit word is set.
inline __m256i bytes_from_bits(uint32_t bits) {
    const __m256i shuf = _mm256_setr_epi64x(0x0000000000000000, 0x0101010101010101, 0x0202020202020202,
                                            0x0303030303030303);
    __m256i v = _mm256_shuffle_epi8(_mm256_set1_epi32((int)bits), shuf);
    v = _mm256_or_si256(v, _mm256_set1_epi64x(0x7fbfdfeff7fbfdfe));
    return _mm256_cmpeq_epi8(v, _mm256_set1_epi64x(-1));
}
inline __m256i unpack(const block_q5_0* x, const int8_t*) {
    uint32_t qh;
    memcpy(&qh, x->qh, 4);
    const __m256i hi = _mm256_andnot_si256(bytes_from_bits(qh), _mm256_set1_epi8((char)0xF0));
    return _mm256_or_si256(nibbles(x->qs), hi);
}

template <typename TA>
struct sgemm_q0_engine {
    const TA* A;
    const block_q8_0* B;
    float* C;
    int64_t k, lda, ldb, ldc;
    int ith, nth;
    int8_t iq4nl[16];

    // Products of one weight block with one activation block, lane t the sum of elements 4t..4t+3.
    static __m256 block_products(__m256i a, __m256i b) {
        const __m256i p16 = _mm256_maddubs_epi16(_mm256_sign_epi8(a, a), _mm256_sign_epi8(b, a));
        return _mm256_cvtepi32_ps(_mm256_madd_epi16(p16, _mm256_set1_epi16(1)));
    }

    // The scales of four blocks widened together by the processor's conversion.
    template <typename TB>
    static __m128 four_scales(const TB* const* blk) {
        return _mm_cvtph_ps(_mm_setr_epi16((short)blk[0]->d, (short)blk[1]->d, (short)blk[2]->d, (short)blk[3]->d, 0,
                                           0, 0, 0));
    }

    // Whole RM x RN tiles of this thread's share. Four-row tiles widen their
    // four weight scales together and scale them by each activation scale at
    // once; four-column tiles load their four activation blocks once a step
    // and reuse them for every weight row. Every product keeps one
    // arithmetic: the scale products of two halves are exact, whichever way
    // they are formed.
    template <int RM, int RN>
    void gemm_tile(int64_t i0, int64_t m, int64_t j0, int64_t n) const {
        const int64_t ytiles = (m - i0) / RM, xtiles = (n - j0) / RN;
        const int64_t tiles = ytiles * xtiles;
        const int64_t duty = (tiles + nth - 1) / nth;
        const int64_t start = duty * ith;
        const int64_t end = start + duty < tiles ? start + duty : tiles;
        for (int64_t job = start; job < end; ++job) {
            const int64_t ii = i0 + job / xtiles * RM, jj = j0 + job % xtiles * RN;
            __m256 acc[RM][RN];
            for (int i = 0; i < RM; ++i)
                for (int j = 0; j < RN; ++j) acc[i][j] = _mm256_setzero_ps();
            for (int64_t l = 0; l < k; ++l) {
                if constexpr (RN == 4) {
                    const block_q8_0* bb[4];
                    __m256i bv[4];
                    for (int j = 0; j < 4; ++j) {
                        bb[j] = B + (jj + j) * ldb + l;
                        bv[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bb[j]->qs));
                    }
                    const __m128 db = four_scales(bb);
                    for (int i = 0; i < RM; ++i) {
                        const TA* blk = A + (ii + i) * lda + l;
                        const __m256i av = unpack(blk, iq4nl);
                        alignas(16) float d[4];
                        _mm_store_ps(d, _mm_mul_ps(_mm_set1_ps(ovra_cpu_fp16_to_fp32_lookup(blk->d)), db));
                        for (int j = 0; j < 4; ++j) {
                            acc[i][j] = _mm256_fmadd_ps(_mm256_set1_ps(d[j]), block_products(av, bv[j]), acc[i][j]);
                        }
                    }
                } else {
                    __m256i av[RM];
                    const TA* blk[RM];
                    for (int i = 0; i < RM; ++i) {
                        blk[i] = A + (ii + i) * lda + l;
                        av[i] = unpack(blk[i], iq4nl);
                    }
                    __m128 da4 = _mm_setzero_ps();
                    float da[RM];
                    if constexpr (RM == 4) da4 = four_scales(blk);
                    else
                        for (int i = 0; i < RM; ++i) da[i] = ovra_cpu_fp16_to_fp32_lookup(blk[i]->d);
                    for (int j = 0; j < RN; ++j) {
                        const block_q8_0* bb = B + (jj + j) * ldb + l;
                        const __m256i bv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bb->qs));
                        const float db = ovra_cpu_fp16_to_fp32_lookup(bb->d);
                        alignas(16) float d[4];
                        if constexpr (RM == 4) _mm_store_ps(d, _mm_mul_ps(da4, _mm_set1_ps(db)));
                        else
                            for (int i = 0; i < RM; ++i) d[i] = da[i] * db;
                        for (int i = 0; i < RM; ++i) {
                            acc[i][j] = _mm256_fmadd_ps(_mm256_set1_ps(d[i]), block_products(av[i], bv), acc[i][j]);
                        }
                    }
                }
            }
            for (int j = 0; j < RN; ++j)
                for (int i = 0; i < RM; ++i) C[(jj + j) * ldc + ii + i] = hsum(acc[i][j]);
        }
    }

    void mnpack(int64_t i0, int64_t m, int64_t j0, int64_t n) {
        for (;;) {
            const int64_t r = m - i0 < 4 ? m - i0 : 4;
            const int64_t c = n - j0 < 4 ? n - j0 : 4;
            if (r <= 0 || c <= 0) return;
            int RM, RN;
            switch (r * 16 + c) {
                case 0x11: gemm_tile<1, 1>(i0, m, j0, n); RM = 1; RN = 1; break;
                case 0x12: gemm_tile<1, 2>(i0, m, j0, n); RM = 1; RN = 2; break;
                case 0x13: gemm_tile<1, 3>(i0, m, j0, n); RM = 1; RN = 3; break;
                case 0x14: gemm_tile<1, 4>(i0, m, j0, n); RM = 1; RN = 4; break;
                case 0x21: gemm_tile<2, 1>(i0, m, j0, n); RM = 2; RN = 1; break;
                case 0x22: gemm_tile<2, 2>(i0, m, j0, n); RM = 2; RN = 2; break;
                case 0x23: gemm_tile<2, 3>(i0, m, j0, n); RM = 2; RN = 3; break;
                case 0x24:
                case 0x34: gemm_tile<2, 4>(i0, m, j0, n); RM = 2; RN = 4; break;
                case 0x31: gemm_tile<3, 1>(i0, m, j0, n); RM = 3; RN = 1; break;
                case 0x32:
                case 0x33: gemm_tile<3, 2>(i0, m, j0, n); RM = 3; RN = 2; break;
                case 0x41: gemm_tile<4, 1>(i0, m, j0, n); RM = 4; RN = 1; break;
                default: gemm_tile<4, 2>(i0, m, j0, n); RM = 4; RN = 2; break;
            }
            const int64_t i1 = i0 + (m - i0) / RM * RM;
            const int64_t j1 = j0 + (n - j0) / RN * RN;
            mnpack(i1, m, j0, j1);
            j0 = j1;  // then the strip to the right, over all rows
        }
    }
};

template <typename TA>
bool run_q0(const ovra_compute_params* params, int64_t m, int64_t n, int64_t k, const void* A, int64_t lda,
            const void* B, int64_t ldb, float* C, int64_t ldc) {
    sgemm_q0_engine<TA> e{static_cast<const TA*>(A), static_cast<const block_q8_0*>(B), C, k, lda, ldb, ldc,
                          params->ith, params->nth, {}};
    memcpy(e.iq4nl, kvalues_iq4nl, sizeof(e.iq4nl));
    e.mnpack(0, m, 0, n);
    return true;
}

}  // namespace

bool ovra_cpu_sgemm(const ovra_compute_params* params, int64_t m, int64_t n, int64_t k, const void* A, int64_t lda,
                    const void* B, int64_t ldb, void* Cv, int64_t ldc, int Atype, int Btype, int Ctype) {
    return ovra_cpu_sgemm_isa(ovra_cpu_has_avx512(), params, m, n, k, A, lda, B, ldb, Cv, ldc, Atype, Btype, Ctype);
}

bool ovra_cpu_sgemm_isa(bool avx512, const ovra_compute_params* params, int64_t m, int64_t n, int64_t k, const void* A,
                        int64_t lda, const void* B, int64_t ldb, void* Cv, int64_t ldc, int Atype, int Btype,
                        int Ctype) {
    if (n < 2) return false;
    if (Ctype != OVRA_TYPE_F32) return false;
    float* C = static_cast<float*>(Cv);
    switch (Atype) {
        case OVRA_TYPE_F32:
            if (Btype != OVRA_TYPE_F32) return false;
            return run_float<float, float>(params, m, n, k, A, lda, B, ldb, C, ldc, avx512);
        case OVRA_TYPE_F16:
            if (Btype == OVRA_TYPE_F16) {
                return run_float<f16_elem, f16_elem>(params, m, n, k, A, lda, B, ldb, C, ldc, avx512);
            }
            if (Btype == OVRA_TYPE_F32) {
                return run_float<f16_elem, float>(params, m, n, k, A, lda, B, ldb, C, ldc, avx512);
            }
            return false;
        case OVRA_TYPE_BF16:
            if (Btype != OVRA_TYPE_BF16) return false;
            return run_float<bf16_elem, bf16_elem>(params, m, n, k, A, lda, B, ldb, C, ldc, avx512);
        case OVRA_TYPE_Q4_0:
            // Q4_0 and Q8_0 weights against float activations are widened to float rather than
            // refused for the activations to be quantised: 512 rows of 4096 on one thread run
            // 1.0-1.3x as fast on the AVX2 tiles and 1.6-2.1x on the 512-bit ones as quantising
            // the activations and the quantised engine together, and the activations keep their
            // precision. Against float activations k and lda count blocks, ldb floats.
            if (Btype == OVRA_TYPE_F32) {
                return run_float<block_q4_0, float>(params, m, n, k * QK4_0, A, lda, B, ldb, C, ldc, avx512);
            }
            if (Btype != OVRA_TYPE_Q8_0) return false;
            return run_q0<block_q4_0>(params, m, n, k, A, lda, B, ldb, C, ldc);
        case OVRA_TYPE_Q5_0:
            if (Btype != OVRA_TYPE_Q8_0) return false;
            return run_q0<block_q5_0>(params, m, n, k, A, lda, B, ldb, C, ldc);
        case OVRA_TYPE_Q8_0:
            // against float activations k and lda count blocks, ldb floats
            if (Btype == OVRA_TYPE_F32) {
                return run_float<block_q8_0, float>(params, m, n, k * QK8_0, A, lda, B, ldb, C, ldc, avx512);
            }
            if (Btype != OVRA_TYPE_Q8_0) return false;
            return run_q0<block_q8_0>(params, m, n, k, A, lda, B, ldb, C, ldc);
        case OVRA_TYPE_IQ4_NL:
            if (Btype != OVRA_TYPE_Q8_0) return false;
            return run_q0<block_iq4_nl>(params, m, n, k, A, lda, B, ldb, C, ldc);
        default:
            return false;
    }
}

bool ovra_cpu_sgemm_fused(bool avx512, const ovra_compute_params* params, int64_t m, int64_t n, int64_t k,
                          const void* A, int64_t lda, const float* B, int64_t ldb, int Atype,
                          const ovra_cpu_sgemm_epilogue* epi) {
    if (n < 2 || m % (epi->kind == ovra_cpu_sgemm_epilogue::swiglu ? 16 : 8) != 0) return false;
    switch (Atype) {
        case OVRA_TYPE_F32:
            return run_float<float, float>(params, m, n, k, A, lda, B, ldb, nullptr, 0, avx512, epi);
        case OVRA_TYPE_F16:
            return run_float<f16_elem, float>(params, m, n, k, A, lda, B, ldb, nullptr, 0, avx512, epi);
        case OVRA_TYPE_Q4_0:
            return run_float<block_q4_0, float>(params, m, n, k * QK4_0, A, lda, B, ldb, nullptr, 0, avx512, epi);
        case OVRA_TYPE_Q8_0:
            return run_float<block_q8_0, float>(params, m, n, k * QK8_0, A, lda, B, ldb, nullptr, 0, avx512, epi);
        default:
            return false;
    }
}

bool ovra_cpu_sgemm_swiglu(bool avx512, const ovra_compute_params* params, int64_t m, int64_t n, int64_t k,
                           const void* A, int64_t lda, const float* B, int64_t ldb, float* out, int64_t ld_out,
                           int Atype) {
    ovra_cpu_sgemm_epilogue e;
    e.kind = ovra_cpu_sgemm_epilogue::swiglu;
    e.out = out;
    e.out_ld = ld_out;
    return ovra_cpu_sgemm_fused(avx512, params, m, n, k, A, lda, B, ldb, Atype, &e);
}
