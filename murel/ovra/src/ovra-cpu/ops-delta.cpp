// The gated delta rule of linear-attention layers (with replay of pending
// tokens and state snapshots), forward substitution for lower-triangular
// systems, triangle masks and running sums along rows.
#include "ops-common.h"
#include "ops-recurrent.h"

#include <math.h>
#include <algorithm>
#include <string.h>

namespace {

inline int64_t min64(int64_t a, int64_t b) { return a < b ? a : b; }

// Fewest value rows in a block of a split delta-net state: each block reads the token's key and query
// (and computes a per-column gate) again.
const int64_t k_min_block_rows = 8;
// What a block costs besides its rows, in rows' time.
const int64_t k_block_cost_rows = 4;
// Tokens and value rows of a tile of the token loop: 16 rows of 128 and the keys and queries of 16 tokens take
// 24 KB.
const int64_t k_token_run = 16;
const int64_t k_row_run = 16;

inline void block_range(int64_t n, int ith, int nth, int64_t* i0, int64_t* i1) {
    const int64_t dr = (n + nth - 1) / nth;
    *i0 = min64(dr * ith, n);
    *i1 = min64(*i0 + dr, n);
}

inline const float* row_of(const ovra_tensor* t, int64_t h, int64_t i, int64_t s) {
    return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + h * t->nb[1] + i * t->nb[2] +
                                          s * t->nb[3]);
}

// Asks for the n floats from p in the core's second-level cache.
inline void prefetch_row(const float* p, int64_t n) {
    const char* c = reinterpret_cast<const char*>(p);
    const char* end = reinterpret_cast<const char*>(p + n);
    for (c = reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(c) & ~(uintptr_t)63); c < end; c += 64) {
        _mm_prefetch(c, _MM_HINT_T1);
    }
}

inline float dot(int n, const float* x, const float* y) {
    float r = 0.0f;
    ovra_vec_dot_f32(n, &r, 0, x, 0, y, 0, 1);
    return r;
}

// S = S * exp(gate) for `rows` rows of S_v: one gate for the matrix, or one per key column.
void delta_decay(float* S, int64_t rows, int64_t S_v, const float* gate, bool per_column, float* scratch) {
    if (!per_column) {
        ovra_vec_scale_f32((int)(rows * S_v), S, expf(gate[0]));
        return;
    }
    for (int64_t i = 0; i < S_v; ++i) scratch[i] = expf(gate[i]);
    for (int64_t j = 0; j < rows; ++j) ovra_vec_mul_f32((int)S_v, S + j * S_v, S + j * S_v, scratch);
}

// delta[j] = (v[j] - S[j].k) * beta, then S[j][i] += delta[j] * k[i], for `rows` rows of S_v.
void delta_update(float* S, int64_t rows, int64_t S_v, const float* k, const float* v, float beta, float* delta) {
    for (int64_t j = 0; j < rows; ++j) delta[j] = (v[j] - dot((int)S_v, S + j * S_v, k)) * beta;
    for (int64_t j = 0; j < rows; ++j) {
        float* row = S + j * S_v;
        for (int64_t i = 0; i < S_v; ++i) row[i] = row[i] + delta[j] * k[i];
    }
}

inline float hsum8(__m256 x) {
    const __m128 t = _mm_add_ps(_mm256_castps256_ps128(x), _mm256_extractf128_ps(x, 1));
    const __m128 u = _mm_hadd_ps(t, t);
    return _mm_cvtss_f32(_mm_add_ss(u, _mm_movehdup_ps(u)));
}

// One token's step for R rows of a multiple of 8 elements, in registers: the
// decayed row is read by the key straight from the old one, then made again,
// updated by one fused multiply-add, stored and read by the query, so each
// row passes twice instead of once for each operation. The R rows are `step`
// rows apart. Each row's sums run in one fixed order, whatever rows share the
// call: eight running lanes added at the end, with the decay and the update
// each rounded once inside a fused multiply-add.
template <int R, bool PER_COLUMN>
void delta_rows_step8(float* S, const float* init, int64_t S_v, int64_t step, float g, const float* decay,
                      const float* k, const float* v, float beta, const float* q, float scale, float* o) {
    const __m256 gv = _mm256_set1_ps(g);
    const int64_t apart = step * S_v;
    __m256 acc[R];
    for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
    for (int64_t i = 0; i < S_v; i += 8) {
        const __m256 f = PER_COLUMN ? _mm256_loadu_ps(decay + i) : gv;
        const __m256 kv = _mm256_loadu_ps(k + i);
        for (int r = 0; r < R; ++r) {
            acc[r] = _mm256_fmadd_ps(_mm256_mul_ps(_mm256_loadu_ps(init + r * apart + i), f), kv, acc[r]);
        }
    }
    __m256 d[R];
    for (int r = 0; r < R; ++r) {
        d[r] = _mm256_set1_ps((v[r * step] - hsum8(acc[r])) * beta);
        acc[r] = _mm256_setzero_ps();
    }
    for (int64_t i = 0; i < S_v; i += 8) {
        const __m256 f = PER_COLUMN ? _mm256_loadu_ps(decay + i) : gv;
        const __m256 kv = _mm256_loadu_ps(k + i);
        const __m256 qv = _mm256_loadu_ps(q + i);
        for (int r = 0; r < R; ++r) {
            const __m256 x = _mm256_fmadd_ps(d[r], kv, _mm256_mul_ps(_mm256_loadu_ps(init + r * apart + i), f));
            _mm256_storeu_ps(S + r * apart + i, x);
            acc[r] = _mm256_fmadd_ps(x, qv, acc[r]);
        }
    }
    for (int r = 0; r < R; ++r) o[r * step] = scale * hsum8(acc[r]);
}

// The rows four at a time, one from each quarter of them: a state that comes
// from memory is read as four streams, which one core takes in faster than one.
template <bool PER_COLUMN>
void delta_rows_steps8(float* S, const float* init, int64_t rows, int64_t S_v, float g, const float* decay,
                      const float* k, const float* v, float beta, const float* q, float scale, float* o) {
    const int64_t quarter = rows / 4;
    for (int64_t j = 0; j < quarter; ++j) {
        delta_rows_step8<4, PER_COLUMN>(S + j * S_v, init + j * S_v, S_v, quarter, g, decay, k, v + j, beta, q, scale,
                                        o + j);
    }
    for (int64_t j = 4 * quarter; j < rows; ++j) {
        delta_rows_step8<1, PER_COLUMN>(S + j * S_v, init + j * S_v, S_v, 1, g, decay, k, v + j, beta, q, scale, o + j);
    }
}

// One token without replay or snapshots: every row of a head's state evolves
// on its own, so each row is decayed, updated and read out while it is in
// cache, in one pass over the state instead of one per step. The register
// form (rows of a multiple of 8) sums in the library's own order: against the
// plain per-step order (decay the whole state, then the delta sums, the
// update and the read-out, each with the vector kernels) its results differ
// in the last bits only, so the two agree to rounding and not bit for bit.
void delta_single_token(float* S, const float* init, int64_t rows, int64_t S_v, const float* gate, bool per_column,
                        const float* k, const float* v, float beta, const float* q, float scale, float* o,
                        float* decay) {
    const float g = per_column ? 0.0f : expf(gate[0]);
    if (per_column) {
        for (int64_t i = 0; i < S_v; ++i) decay[i] = expf(gate[i]);
    }
    if (S_v % 8 == 0) {
        if (per_column) delta_rows_steps8<true>(S, init, rows, S_v, g, decay, k, v, beta, q, scale, o);
        else delta_rows_steps8<false>(S, init, rows, S_v, g, decay, k, v, beta, q, scale, o);
        return;
    }
    for (int64_t j = 0; j < rows; ++j) {
        float* row = S + j * S_v;
        const float* src = init + j * S_v;
        if (per_column) {
            ovra_vec_mul_f32((int)S_v, row, src, decay);
        } else {
            if (row != src) memmove(row, src, sizeof(float) * (size_t)S_v);
            ovra_vec_scale_f32((int)S_v, row, g);
        }
        const float d = (v[j] - dot((int)S_v, row, k)) * beta;
        for (int64_t i = 0; i < S_v; ++i) row[i] = row[i] + d * k[i];
        o[j] = scale * dot((int)S_v, row, q);
    }
}

template <typename T>
void tri_rows(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    OVRA_ASSERT(ovra_is_contiguous(src0));
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    int64_t ir0, ir1;
    block_range(ovra_nrows(src0), params->ith, params->nth, &ir0, &ir1);
    const int32_t kind = dst->op_params[0];
    if (kind < 0 || kind > 3) OVRA_ABORT("invalid tri type");
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        const int64_t i3 = ir / (ne02 * ne01);
        const int64_t i2 = (ir - i3 * ne02 * ne01) / ne01;
        const int64_t i1 = ir - i3 * ne02 * ne01 - i2 * ne01;
        const T* s = reinterpret_cast<const T*>(static_cast<const char*>(src0->data) + i1 * src0->nb[1] +
                                                i2 * src0->nb[2] + i3 * src0->nb[3]);
        T* d = reinterpret_cast<T*>(static_cast<char*>(dst->data) + i1 * dst->nb[1] + i2 * dst->nb[2] +
                                    i3 * dst->nb[3]);
        for (int64_t i0 = 0; i0 < ne00; ++i0) {
            bool keep;
            switch (kind) {
                case 0: keep = i0 >= i1; break;
                case 1: keep = i0 > i1; break;
                case 2: keep = i0 <= i1; break;
                default: keep = i0 < i1; break;
            }
            d[i0] = keep ? s[i0] : T(0);
        }
    }
}

}  // namespace

// ---- GATED_DELTA_NET ----

namespace {

// Whether a node takes the one-token form: no replay, no snapshots, one token.
bool single_token_form(const ovra_tensor* dst) {
    return dst->src[6] == nullptr && dst->op_params[0] == 1 && dst->src[2]->ne[2] == 1;
}

// The one-token form for value rows [j0, j0 + rows) of state (s, h), written
// at S (the state's slot for them); decay is a row of scratch.
void single_token_rows(const ovra_tensor* dst, int64_t s, int64_t h, int64_t j0, int64_t rows, float* S,
                       float* decay) {
    const ovra_tensor* src_q = dst->src[0];
    const ovra_tensor* src_k = dst->src[1];
    const ovra_tensor* src_v = dst->src[2];
    const ovra_tensor* src_g = dst->src[3];
    const ovra_tensor* src_beta = dst->src[4];
    const ovra_tensor* src_state = dst->src[5];
    const int64_t S_v = src_v->ne[0], H = src_v->ne[1], n_seqs = src_v->ne[3];
    const int64_t rq = n_seqs / src_q->ne[3], rk = n_seqs / src_k->ne[3];
    const int64_t Hq = src_q->ne[1], Hk = src_k->ne[1];
    const float* init = reinterpret_cast<const float*>(static_cast<const char*>(src_state->data) +
                                                       s * src_state->nb[3] + h * sizeof(float) * S_v * S_v) +
                        j0 * S_v;
    float* out = static_cast<float*>(dst->data);
    delta_single_token(S, init, rows, S_v, row_of(src_g, h, 0, s), src_g->ne[0] == S_v,
                       row_of(src_k, h % Hk, 0, s / rk), row_of(src_v, h, 0, s) + j0, row_of(src_beta, h, 0, s)[0],
                       row_of(src_q, h % Hq, 0, s / rq), 1.0f / sqrtf((float)S_v), out + (s * H + h) * S_v + j0,
                       decay);
}

}  // namespace


void ovra_compute_forward_gated_delta_net_chunk(const ovra_compute_params* params, ovra_tensor* dst, int64_t ir0,
                                                int64_t ir1, int64_t block_rows) {
    const ovra_tensor* src_q = dst->src[0];
    const ovra_tensor* src_k = dst->src[1];
    const ovra_tensor* src_v = dst->src[2];
    const ovra_tensor* src_g = dst->src[3];
    const ovra_tensor* src_beta = dst->src[4];
    const ovra_tensor* src_state = dst->src[5];
    const ovra_tensor* pend_k = dst->src[6];
    const ovra_tensor* pend_v = dst->src[7];
    const ovra_tensor* pend_gb = dst->src[8];
    const ovra_tensor* n_rep = dst->src[9];

    const int64_t S_v = src_v->ne[0], H = src_v->ne[1], n_tokens = src_v->ne[2], n_seqs = src_v->ne[3];
    const int32_t K = dst->op_params[0];

    OVRA_ASSERT(ovra_is_contiguous_rows(src_q));
    OVRA_ASSERT(ovra_is_contiguous_rows(src_k));
    OVRA_ASSERT(ovra_is_contiguous_rows(src_v));
    OVRA_ASSERT(ovra_is_contiguous(src_g));
    OVRA_ASSERT(ovra_is_contiguous(src_beta));
    OVRA_ASSERT(ovra_is_contiguous(src_state));
    OVRA_ASSERT(src_g->ne[0] == 1 || src_g->ne[0] == S_v);
    OVRA_ASSERT(src_beta->ne[0] == 1);
    OVRA_ASSERT(K >= 1);

    const bool replay = pend_k != nullptr;
    const bool keep = replay && dst->op_params[2] != 0;
    const int32_t n_pend = replay ? dst->op_params[1] : 0;
    const float scale = 1.0f / sqrtf((float)S_v);
    const bool per_column = src_g->ne[0] == S_v;

    const int64_t Hq = src_q->ne[1], Hk = src_k->ne[1];
    const int64_t rq = n_seqs / src_q->ne[3], rk = n_seqs / src_k->ne[3];
    const int64_t S2 = S_v * S_v;
    const bool scratch_state = K > 1 || keep;
    OVRA_ASSERT(block_rows >= 1);
    const int64_t n_blocks = S_v > 0 ? (S_v + block_rows - 1) / block_rows : 1;

    float* out = static_cast<float*>(dst->data);
    // Written back into the state (contiguous, one slot) or kept after the outputs.
    const bool to_state = dst->op_params[3] != 0;
    OVRA_ASSERT(!to_state || K == 1);
    float* states = to_state ? static_cast<float*>(src_state->data) : out + S_v * H * n_tokens * n_seqs;
    const int64_t slot_stride = S2 * H * n_seqs;
    float* delta = reinterpret_cast<float*>(static_cast<char*>(params->wdata) + 64 +
                                            sizeof(float) * (size_t)params->ith * (size_t)(S_v + (scratch_state ? S2 : 0)));
    float* scratch = delta + S_v;

    // A unit is one block of value rows of one (sequence, head) state: each row of the state evolves on
    // its own, so a block gives the same values whichever thread computes it.
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        const int64_t sh = ir / n_blocks, blk = ir % n_blocks;
        const int64_t s = sh / H, h = sh % H;
        const int64_t j0 = blk * block_rows, rows = min64(j0 + block_rows, S_v) - j0;
        const int64_t first = (s * H + h) * S2 + j0 * S_v;  // the block's first element in a state slot
        float* slot0 = states + first;
        float* S = scratch_state ? scratch : slot0;
        const size_t block_bytes = sizeof(float) * (size_t)(rows * S_v);

        const float* init = reinterpret_cast<const float*>(static_cast<const char*>(src_state->data) +
                                                           s * src_state->nb[3] + h * sizeof(float) * S2) +
                            j0 * S_v;
        if (!replay && K == 1 && n_tokens == 1) {
            single_token_rows(dst, s, h, j0, rows, S, delta);
            continue;
        }
        memmove(S, init, block_bytes);

        if (replay) {
            const int32_t n_r = static_cast<const int32_t*>(n_rep->data)[s];
            OVRA_ASSERT(n_r >= 0 && n_r <= n_pend);
            for (int32_t e = 0; e < n_r; ++e) {
                const float* gate = row_of(pend_gb, h, e, s);
                const float beta = row_of(pend_gb, h, n_pend + e, s)[0];
                const float* key = row_of(pend_k, h % Hk, e, s);
                const float* value = row_of(pend_v, h, e, s) + j0;
                delta_decay(S, rows, S_v, gate, per_column, delta);
                delta_update(S, rows, S_v, key, value, beta, delta);
            }
        }
        if (keep) memcpy(slot0, S, block_bytes);

        // Rows of the state evolve on their own: a few of them stay in the first-level cache over a run of
        // tokens, whose keys and queries stay there too, instead of the whole state passing for each token.
        for (int64_t t0 = 0; t0 < n_tokens; t0 += k_token_run) {
            const int64_t t1 = min64(t0 + k_token_run, n_tokens);
            // The next run's keys, queries and values, written by the threads that made them, come
            // into this core's cache while this run computes: read at their turn, the multiply-adds
            // stood waiting for each token's rows.
            for (int64_t t = t1; t < min64(t1 + k_token_run, n_tokens); ++t) {
                prefetch_row(row_of(src_q, h % Hq, t, s / rq), S_v);
                prefetch_row(row_of(src_k, h % Hk, t, s / rk), S_v);
                prefetch_row(row_of(src_v, h, t, s) + j0, rows);
            }
            for (int64_t jb = 0; jb < rows; jb += k_row_run) {
                const int64_t rb = min64(k_row_run, rows - jb);
                float* Sb = S + jb * S_v;
                for (int64_t t = t0; t < t1; ++t) {
                    const float* v = row_of(src_v, h, t, s) + j0 + jb;
                    const float* q = row_of(src_q, h % Hq, t, s / rq);
                    const float* k = row_of(src_k, h % Hk, t, s / rk);
                    const float beta = row_of(src_beta, h, t, s)[0];
                    const float* gate = row_of(src_g, h, t, s);

                    float* o = out + ((s * n_tokens + t) * H + h) * S_v + j0 + jb;
                    delta_single_token(Sb, Sb, rb, S_v, gate, per_column, k, v, beta, q, scale, o, delta);

                    const int64_t f = n_tokens - 1 - t;
                    if (K > 1 && f >= 0 && f < K) {
                        memcpy(states + f * slot_stride + first + jb * S_v, Sb, sizeof(float) * (size_t)(rb * S_v));
                    }
                }
            }
        }
    }
}

namespace {

// How a gated delta-net node splits for nth threads: (sequence, head) states,
// each cut into blocks of value rows when there are too few states to give
// every thread several, and chunks of those units.
struct delta_plan {
    int64_t block_rows, n_blocks;  // value rows per block, blocks per state
    int64_t units, chunk_units, n_chunks;
    // One token: chunk c takes rows [units * c / n_chunks, units * (c + 1) / n_chunks) of all the
    // states' value rows one after another, where blocks of whole states would leave threads idle.
    bool flat = false;
};

delta_plan plan_delta(const ovra_tensor* dst, int nth) {
    const int64_t S_v = dst->src[2]->ne[0];
    const int64_t nr = dst->src[2]->ne[1] * dst->src[2]->ne[3];
    delta_plan p;
    p.block_rows = S_v > 0 ? S_v : 1;
    if (nth > 1 && nr > 0 && S_v > k_min_block_rows) {
        // The thread with the most units sets the time: rounds of units times a unit's rows, plus what
        // every block costs again (it reads all the keys and queries and gates its columns), of the
        // blocks that give every thread a unit.
        const int64_t max_b = std::max<int64_t>(1, (S_v + k_min_block_rows - 1) / k_min_block_rows);
        int64_t best_rows = S_v, best_cost = -1;
        for (int64_t b = std::min(max_b, ((int64_t)nth + nr - 1) / nr); b <= max_b; ++b) {
            const int64_t rows = std::max<int64_t>(k_min_block_rows, (S_v + b - 1) / b);
            const int64_t units = nr * ((S_v + rows - 1) / rows), rounds = (units + nth - 1) / nth;
            const int64_t cost = rounds * (rows + k_block_cost_rows);
            if (best_cost < 0 || cost < best_cost) {
                best_cost = cost;
                best_rows = rows;
            }
        }
        p.block_rows = best_rows;
        // Every thread an equal run of rows, across the states' ends (a run meets at most a few states,
        // each costing a block), where the blocks cannot share the rows evenly: a decode step's 8
        // states on 15 threads take 40 blocks of 26 rows, three on some threads and two on others.
        const int64_t run = (nr * S_v + nth - 1) / nth;
        const int64_t flat_cost = run + k_block_cost_rows * ((run + S_v - 1) / S_v + 1);
        if (single_token_form(dst) && flat_cost < best_cost) {
            p.flat = true;
            p.units = nr * S_v;
            p.n_chunks = nth;
            p.n_blocks = 1;
            p.block_rows = S_v;
            p.chunk_units = 0;
            return p;
        }
    }
    p.n_blocks = S_v > 0 ? (S_v + p.block_rows - 1) / p.block_rows : 1;
    p.units = nr * p.n_blocks;
    p.n_chunks = 1;
    if (nth > 1) {
        const int64_t c0 = (p.units + 4 * (int64_t)nth - 1) / (4 * (int64_t)nth);
        p.n_chunks = c0 > 0 ? (p.units + c0 - 1) / c0 : 1;
        if (p.n_chunks < nth || ovra_backend_cpu_is_numa()) p.n_chunks = nth;
    }
    p.chunk_units = (p.units + p.n_chunks - 1) / p.n_chunks;
    return p;
}

void delta_chunk(const ovra_compute_params* params, ovra_tensor* dst, const delta_plan& p, int64_t chunk) {
    if (p.flat) {
        const int64_t S_v = dst->src[2]->ne[0], H = dst->src[2]->ne[1];
        const int64_t r0 = p.units * chunk / p.n_chunks, r1 = p.units * (chunk + 1) / p.n_chunks;
        const bool to_state = dst->op_params[3] != 0;
        float* states = to_state ? static_cast<float*>(dst->src[5]->data)
                                 : static_cast<float*>(dst->data) + S_v * H * dst->src[2]->ne[3];
        float* decay = reinterpret_cast<float*>(static_cast<char*>(params->wdata) + 64 +
                                                sizeof(float) * (size_t)params->ith * (size_t)S_v);
        for (int64_t sh = r0 / S_v; sh * S_v < r1; ++sh) {
            const int64_t j0 = std::max<int64_t>(r0 - sh * S_v, 0), j1 = std::min<int64_t>(r1 - sh * S_v, S_v);
            if (j1 > j0) single_token_rows(dst, sh / H, sh % H, j0, j1 - j0, states + (sh * S_v + j0) * S_v, decay);
        }
        return;
    }
    ovra_compute_forward_gated_delta_net_chunk(params, dst, min64(chunk * p.chunk_units, p.units),
                                               min64(chunk * p.chunk_units + p.chunk_units, p.units),
                                               p.block_rows);
}

}  // namespace

void ovra_compute_forward_gated_delta_net(const ovra_compute_params* params, ovra_tensor* dst) {
    if (dst->src[0]->type != OVRA_TYPE_F32) OVRA_ABORT("fatal error");
    const delta_plan p = plan_delta(dst, params->nth);

    if (params->ith == 0) ovra_threadpool_chunk_set(params->threadpool, params->nth);
    ovra_barrier(params->threadpool);

    int64_t chunk = params->ith;
    while (chunk < p.n_chunks) {
        delta_chunk(params, dst, p, chunk);
        chunk = ovra_threadpool_chunk_add(params->threadpool, 1);
    }
}

bool ovra_cpu_gated_delta_net_split(int n_threads, const ovra_tensor* dst, int* n_steps, int32_t* n_chunks) {
    if (dst->src[0]->type != OVRA_TYPE_F32) return false;
    const delta_plan p = plan_delta(dst, n_threads);
    if (p.n_chunks > INT32_MAX) return false;
    *n_steps = 1;
    n_chunks[0] = (int32_t)p.n_chunks;
    return true;
}

void ovra_cpu_gated_delta_net_split_chunk(const ovra_compute_params* params, ovra_tensor* dst, int32_t chunk) {
    delta_chunk(params, dst, plan_delta(dst, params->nth), chunk);
}

// ---- SOLVE_TRI ----

void ovra_compute_forward_solve_tri(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    if (src0->type != OVRA_TYPE_F32 || src1->type != OVRA_TYPE_F32) OVRA_ABORT("fatal error");

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    OVRA_ASSERT(src0->type == OVRA_TYPE_F32);
    OVRA_ASSERT(src1->type == OVRA_TYPE_F32);
    OVRA_ASSERT(dst->type == OVRA_TYPE_F32);
    OVRA_ASSERT(ne00 == ne01);
    OVRA_ASSERT(ne0 == ne10);
    OVRA_ASSERT(ne1 == ne11);
    OVRA_ASSERT(ne02 == ne12 && ne12 == ne2);
    OVRA_ASSERT(ne03 == ne13 && ne13 == ne3);
    // A's rows are read n = ne11 floats apart: A must be n x n.
    OVRA_ASSERT(ne00 == ne11);

    const int64_t n = ne11, k = ne10;
    int64_t u0, u1;
    block_range(ne03 * ne02 * k, params->ith, params->nth, &u0, &u1);
    for (int64_t u = u0; u < u1; ++u) {
        const int64_t i3 = u / (ne02 * k);
        const int64_t i2 = (u % (ne02 * k)) / k;
        const int64_t c = u - k * (i2 + ne02 * i3);
        const float* A = reinterpret_cast<const float*>(static_cast<const char*>(src0->data) + i2 * src0->nb[2] +
                                                        i3 * src0->nb[3]);
        const float* B = reinterpret_cast<const float*>(static_cast<const char*>(src1->data) + i2 * src1->nb[2] +
                                                        i3 * src1->nb[3]);
        float* X = reinterpret_cast<float*>(static_cast<char*>(dst->data) + i2 * dst->nb[2] + i3 * dst->nb[3]);
        for (int64_t i = 0; i < n; ++i) {
            float sum = 0.0f;
            for (int64_t t = 0; t < i; ++t) sum += A[i * n + t] * X[t * k + c];
            X[i * k + c] = (B[i * k + c] - sum) / A[i * n + i];
        }
    }
}

// ---- TRI ----

void ovra_compute_forward_tri(const ovra_compute_params* params, ovra_tensor* dst) {
    switch (dst->src[0]->type) {
        case OVRA_TYPE_F32: tri_rows<float>(params, dst); break;
        case OVRA_TYPE_F16:
        case OVRA_TYPE_BF16: tri_rows<uint16_t>(params, dst); break;
        default: OVRA_ABORT("fatal error");
    }
}

// ---- CUMSUM ----

void ovra_compute_forward_cumsum(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    if (src0->type != OVRA_TYPE_F32) OVRA_ABORT("fatal error");
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    OVRA_ASSERT(src0->nb[0] == sizeof(float));
    OVRA_ASSERT(dst->nb[0] == sizeof(float));
    OVRA_ASSERT(ne0 == ne00);
    OVRA_ASSERT(ne1 == ne01);
    OVRA_ASSERT(ne2 == ne02);
    OVRA_ASSERT(ne3 == ne03);

    int64_t ir0, ir1;
    block_range(ovra_nrows(src0), params->ith, params->nth, &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        const int64_t i3 = ir / (ne02 * ne01);
        const int64_t i2 = (ir - i3 * ne02 * ne01) / ne01;
        const int64_t i1 = ir - i3 * ne02 * ne01 - i2 * ne01;
        const float* s = reinterpret_cast<const float*>(static_cast<const char*>(src0->data) + i1 * src0->nb[1] +
                                                        i2 * src0->nb[2] + i3 * src0->nb[3]);
        float* d = reinterpret_cast<float*>(static_cast<char*>(dst->data) + i1 * dst->nb[1] + i2 * dst->nb[2] +
                                            i3 * dst->nb[3]);
        d[0] = s[0];
        for (int64_t j = 1; j < ne00; ++j) d[j] = d[j - 1] + s[j];
    }
}
