// Fused attention: an online soft-max over the key positions, one query row
// at a time (any K/V type), 64x64 tiles (F32/F16 K and V), or in parts of
// the key positions for a few query rows (any K/V type). The key-by-key row
// path is the plain order, and the one the reference switch takes for every
// cache; the key tiles and the split keys (when each is taken, and how keys
// are grouped and merged) are this library's own orders for speed, equal to
// it up to rounding in the last bits.
#include "ops-nn.h"

using namespace ovra_nn;

void ovra_vec_mad_f32_f16(int n, float* y, const uint16_t* x, float v) {
    const int np = n & ~7;
    const __m256 vv = _mm256_set1_ps(v);
    for (int i = 0; i < np; i += 8) {
        const __m256 xv = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i*)(x + i)));
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(xv, vv, _mm256_loadu_ps(y + i)));
    }
    for (int i = np; i < n; ++i) {
        const float p = fp16_to_f32(x[i]) * v;
        y[i] = y[i] + p;
    }
}

namespace {

constexpr int64_t TILE_Q = 64;
constexpr int64_t TILE_KV = 64;
static_assert(TILE_KV % 8 == 0, "rows of a score tile are read eight lanes at a time");

// Everything both paths read from the node, gathered once.
struct fattn_node {
    const ovra_tensor* q;
    const ovra_tensor* k;
    const ovra_tensor* v;
    const ovra_tensor* mask;
    const ovra_tensor* sinks;
    const ovra_tensor* kv_rows;
    const ovra_tensor* bias;
    const ovra_tensor* bins;
    int64_t DK, DV, N, n_head, neq3, n_kv, n_bins;
    float scale, max_bias, softcap;
    uint32_t n_head_log2;
    float m0, m1;

    explicit fattn_node(const ovra_tensor* dst) {
        q = dst->src[0];
        k = dst->src[1];
        v = dst->src[2];
        mask = dst->src[3];
        sinks = dst->src[4];
        kv_rows = dst->src[5];
        const bool has_bias = dst->op_params[5] != 0;
        bias = has_bias ? dst->src[6] : nullptr;
        bins = has_bias ? dst->src[7] : nullptr;
        DK = k->ne[0];
        DV = v->ne[0];
        N = q->ne[1];
        n_head = q->ne[2];
        neq3 = q->ne[3];
        n_kv = kv_rows ? kv_rows->ne[0] : k->ne[1];
        n_bins = bias ? bias->ne[0] : 0;
        scale = op_f32(dst, 0);
        max_bias = op_f32(dst, 1);
        softcap = op_f32(dst, 2);
        if (softcap != 0.0f) scale /= softcap;
        n_head_log2 = 1u << (uint32_t)floor(log2((double)(uint32_t)n_head));
        m0 = powf(2.0f, -(max_bias) / n_head_log2);
        m1 = powf(2.0f, -(max_bias / 2.0f) / n_head_log2);
    }

    float slope(int64_t iq2) const {
        if (!(max_bias > 0.0f)) return 1.0f;
        const uint32_t h = (uint32_t)iq2;
        return h < n_head_log2 ? powf(m0, (float)(h + 1)) : powf(m1, (float)(2 * (h - n_head_log2) + 1));
    }

    // K/V row behind key position ic of sequence iq3; negative: the position is unused.
    int32_t kv_row(int64_t ic, int64_t iq3) const {
        if (!kv_rows) return (int32_t)ic;
        const int32_t row = *(const int32_t*)((const char*)kv_rows->data + ic * kv_rows->nb[0] + iq3 * kv_rows->nb[1]);
        OVRA_ASSERT(row < 0 || (row < k->ne[1] && row < v->ne[1]));
        return row;
    }

    const uint16_t* mask_row(int64_t iq1, int64_t iq2, int64_t iq3) const {
        if (!mask) return nullptr;
        return (const uint16_t*)((const char*)mask->data + iq1 * mask->nb[1] + (iq2 % mask->ne[2]) * mask->nb[2] +
                                 (iq3 % mask->ne[3]) * mask->nb[3]);
    }
};

void fattn_checks(const ovra_tensor* dst) {
    const ovra_tensor* q = dst->src[0];
    const ovra_tensor* k = dst->src[1];
    const ovra_tensor* v = dst->src[2];
    const int64_t DK = k->ne[0], DV = v->ne[0], N = q->ne[1];
    const int64_t ne0 = dst->ne[0], ne2 = dst->ne[2], neq0 = q->ne[0];
    const size_t nbq0 = q->nb[0], nbk0 = k->nb[0], nbv0 = v->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    OVRA_ASSERT(ne0 == DV);
    OVRA_ASSERT(ne2 == N);
    OVRA_ASSERT(nbq0 == ovra_type_size(q->type));
    OVRA_ASSERT(nbk0 == ovra_type_size(k->type));
    OVRA_ASSERT(nbv0 == ovra_type_size(v->type));
    OVRA_ASSERT(neq0 == DK);
    OVRA_ASSERT(nb0 == sizeof(float));
    OVRA_ASSERT(nb0 <= nb1);
    OVRA_ASSERT(nb1 <= nb2);
    OVRA_ASSERT(nb2 <= nb3);
}

inline float* out_row(ovra_tensor* dst, int64_t iq1, int64_t iq2, int64_t iq3) {
    return (float*)((char*)dst->data + ((iq3 * dst->ne[2] + iq1) * dst->ne[1] + iq2) * dst->nb[1]);
}

// Heads attended together, at most: their K and V rows are read once for all.
constexpr int64_t k_group_max = 8;
static_assert(k_group_max <= k_dot_cols_max, "a group's scores come from one many-column dot");

// Floats of one thread's scratch for up to TILE_Q rows (a batch's query rows
// times a group's heads). Per key: the output rows (DV each), one widened V
// row, and the query rows in the dot type, each padded to 64 bytes (at most
// DK + 16 floats). In key tiles: the query rows (DK each), the transposed key
// tile, the mask terms and the scores, the value tile and the output rows. The
// larger of the two, and 16 floats that keep the threads' blocks a cache line
// apart.
inline int64_t row_scratch_floats(int64_t DK, int64_t DV) {
    const int64_t per_key = TILE_Q * (DV + DK + 16) + DV + 16;
    const int64_t tiles = TILE_Q * DK + TILE_KV * DK + 2 * TILE_Q * TILE_KV + TILE_KV * DV + TILE_Q * DV;
    return (per_key > tiles ? per_key : tiles) + 16;
}

// Floats of one thread's tiles: the query and key tiles (DK a row), the score
// and mask tiles, the output and value tiles (DV a row), and 16 floats that
// keep the threads' blocks a cache line apart.
inline int64_t tile_scratch_floats(int64_t DK, int64_t DV) {
    return (TILE_Q + TILE_KV) * DK + 2 * TILE_Q * TILE_KV + (TILE_Q + TILE_KV) * DV + 16;
}

// Heads that read one K plane and one V plane are attended in groups of this
// many (a divisor of the heads a plane serves); 1 on the reference path. Where
// each thread takes a part of the keys for every head (`all_heads`), groups are
// as large as they go. Where threads take work items (a query position of one
// group each), a group of g heads costs about (1 + g) / 2 heads' time, and the
// size is the one whose rounds of items over nth threads cost least.
int64_t head_group(const fattn_node& f, bool use_ref, int nth, bool all_heads) {
    const int64_t rk2 = f.n_head / f.k->ne[2], rv2 = f.n_head / f.v->ne[2];
    if (use_ref || rk2 != rv2) return 1;
    int64_t best = 1;
    double best_cost = 0.0;
    for (int64_t g = 1; g <= rk2 && g <= k_group_max; ++g) {
        if (rk2 % g != 0) continue;
        const int64_t items = f.N * (f.n_head / g) * f.neq3;
        const double cost = all_heads ? 0.0 : (double)((items + nth - 1) / nth) * (double)(1 + g) / 2.0;
        if (g == 1 || cost <= best_cost) {
            best = g;
            best_cost = cost;
        }
    }
    return best;
}

// y[r] += x * v[r] for n_rows rows, each group of 8 values widened once: per
// row the same operations as ovra_vec_mad_f32_f16.
void mad_f16_rows(int n, int n_rows, float* const* y, const uint16_t* x, const float* v) {
    const int np = n & ~7;
    for (int i = 0; i < np; i += 8) {
        const __m256 xv = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i*)(x + i)));
        for (int r = 0; r < n_rows; ++r) {
            _mm256_storeu_ps(y[r] + i, _mm256_fmadd_ps(xv, _mm256_set1_ps(v[r]), _mm256_loadu_ps(y[r] + i)));
        }
    }
    for (int i = np; i < n; ++i) {
        const float xf = fp16_to_f32(x[i]);
        for (int r = 0; r < n_rows; ++r) {
            const float p = xf * v[r];
            y[r][i] = y[r][i] + p;
        }
    }
}

// Query rows iq1 .. iq1+R-1 of heads h0 .. h0+G-1 (one K and V plane) against
// key positions [ic_start, ic_end): each row of each head runs its own online
// soft-max in key order, so its result depends on neither R nor G, while a
// key's V row is widened once for all of them. Row j of head g is tile row
// j * G + g. With `partials`, each tile row's (M, S, VKQ) is recorded at its
// row index times partial_stride; else the output is written.
void attend_rows(const ovra_compute_params* params, ovra_tensor* dst, const fattn_node& f, int64_t iq1, int64_t R,
                 int64_t h0, int64_t G, int64_t iq3, int64_t ic_start, int64_t ic_end, float* partials,
                 int64_t partial_stride) {
    const ovra_tensor* q = f.q;
    const ovra_tensor* k = f.k;
    const ovra_tensor* v = f.v;
    OVRA_ASSERT(G >= 1 && G <= k_group_max && R >= 1 && R * G <= TILE_Q && iq1 + R <= f.N);

    const ovra_type k_vec_dot_type = ovra_get_type_traits_cpu(k->type)->vec_dot_type;
    const ovra_from_float_t q_to_vec_dot = ovra_get_type_traits_cpu(k_vec_dot_type)->from_float;
    const ovra_vec_dot_t kq_vec_dot = ovra_get_type_traits_cpu(k->type)->vec_dot;
    const ovra_vec_dot_cols_t kq_dot_cols = G > 1 ? ovra_cpu_vec_dot_cols(k->type) : nullptr;
    const ovra_to_float_t v_to_float = ovra_get_type_traits(v->type)->to_float;
    OVRA_ASSERT(( q_to_vec_dot) && "fattn: unsupported K-type");
    OVRA_ASSERT(( kq_vec_dot) && "fattn: unsupported K-type");
    OVRA_ASSERT((v->type == OVRA_TYPE_F32 || v_to_float ) && "fattn: unsupported V-type");

    const int64_t DK = f.DK, DV = f.DV, N = f.N, n_head = f.n_head, T = R * G;
    const int64_t rk2 = n_head / k->ne[2], rk3 = f.neq3 / k->ne[3];
    const int64_t rv2 = n_head / v->ne[2], rv3 = f.neq3 / v->ne[3];
    // A converted query row in floats, rounded up so that every row starts aligned.
    const size_t q_stride = (ovra_row_size(k_vec_dot_type, DK) + 63) / 64 * 64;
    OVRA_ASSERT(q_stride <= sizeof(float) * (size_t)(DK + 16));

    float* base = (float*)params->wdata + params->ith * row_scratch_floats(DK, DV);
    float* VKQ = base;                       // T rows of DV
    float* V32 = base + TILE_Q * DV;         // DV
    char* Q_q = (char*)(V32 + DV + 16);      // T rows of q_stride bytes

    float M[TILE_Q], S[TILE_Q], slope[TILE_Q];
    const uint16_t* mp[TILE_Q];
    const float* bias_row[TILE_Q];
    const int32_t* bins[TILE_Q];
    float* vkq[TILE_Q];
    const int64_t n_bins = f.n_bins;
    for (int64_t t = 0; t < T; ++t) {
        const int64_t j = iq1 + t / G, iq2 = h0 + t % G, r = j + iq3 * N;
        slope[t] = f.slope(iq2);
        M[t] = -INFINITY;
        S[t] = 0.0f;
        vkq[t] = VKQ + t * DV;
        memset(vkq[t], 0, (size_t)DV * sizeof(float));
        mp[t] = f.mask_row(j, iq2, iq3);
        bias_row[t] =
            f.bias ? (const float*)((const char*)f.bias->data + iq2 * f.bias->nb[1] + r * f.bias->nb[2]) : nullptr;
        if (t % G == 0) {
            bins[t / G] = f.bins ? (const int32_t*)((const char*)f.bins->data + r * f.bins->nb[1]) : nullptr;
        }
        const float* q_row = (const float*)((const char*)q->data + j * q->nb[1] + iq2 * q->nb[2] + iq3 * q->nb[3]);
        q_to_vec_dot(q_row, Q_q + t * q_stride, DK);
    }
    const int64_t ik2 = h0 / rk2, ik3 = iq3 / rk3;
    const int64_t iv2 = h0 / rv2, iv3 = iq3 / rv3;
    const char* k_plane = (const char*)k->data + ik2 * k->nb[2] + ik3 * k->nb[3];
    const char* v_plane = (const char*)v->data + iv2 * v->nb[2] + iv3 * v->nb[3];

    for (int64_t ic = ic_start; ic < ic_end; ++ic) {
        // Every entry is checked, as in the tiled path, whether or not its position is masked.
        const int32_t row = f.kv_row(ic, iq3);
        const char* k_row = row >= 0 ? k_plane + row * k->nb[1] : nullptr;
        float vs[TILE_Q];
        float* ys[TILE_Q];
        int n_ys = 0;
        for (int64_t jr = 0; jr < R; ++jr) {
            const int32_t* bj = bins[jr];
            if (bj) OVRA_ASSERT(bj[ic] >= 0 && bj[ic] < n_bins);
            int n_act = 0;
            int act[k_group_max];
            float mv[k_group_max];
            for (int64_t g = 0; g < G; ++g) {
                const int64_t t = jr * G + g;
                float m = mp[t] ? fp16_to_f32(mp[t][ic]) : 0.0f;
                if (bj) m = m + bias_row[t][bj[ic]];
                m = m * slope[t];
                if (m == -INFINITY || row < 0) continue;
                act[n_act] = (int)g;
                mv[n_act++] = m;
            }
            if (n_act == 0) continue;

            const char* qj = Q_q + jr * G * q_stride;
            float sc[k_group_max];
            if (kq_dot_cols && n_act > 1) {
                kq_dot_cols((int)DK, (int)G, sc, 1, k_row, qj, q_stride);
            } else {
                for (int a = 0; a < n_act; ++a) {
                    kq_vec_dot((int)DK, &sc[act[a]], 0, k_row, 0, qj + act[a] * q_stride, 0, 1);
                }
            }

            for (int a = 0; a < n_act; ++a) {
                const int64_t t = jr * G + act[a];
                float s = sc[act[a]] * f.scale;
                if (f.softcap != 0.0f) s = f.softcap * tanhf(s);
                s = s + mv[a];
                float ms = 1.0f, w = 1.0f;
                if (s > M[t]) {
                    ms = expf(M[t] - s);
                    ovra_vec_scale_f32((int)DV, vkq[t], ms);
                    M[t] = s;
                } else {
                    w = expf(s - M[t]);
                }
                S[t] = S[t] * ms + w;
                vs[n_ys] = w;
                ys[n_ys++] = vkq[t];
            }
        }
        if (n_ys == 0) continue;

        const char* v_row = v_plane + row * v->nb[1];
        if (v->type == OVRA_TYPE_F16) {
            mad_f16_rows((int)DV, n_ys, ys, (const uint16_t*)v_row, vs);
        } else {
            const float* vf = (const float*)v_row;
            if (v->type != OVRA_TYPE_F32) {
                v_to_float(v_row, V32, DV);
                vf = V32;
            }
            for (int a = 0; a < n_ys; ++a) ovra_vec_mad_f32((int)DV, ys[a], vf, vs[a]);
        }
    }

    for (int64_t t = 0; t < T; ++t) {
        const int64_t j = iq1 + t / G, iq2 = h0 + t % G;
        if (f.sinks && ic_start == 0) {
            const float x = ((const float*)f.sinks->data)[iq2];
            float ms = 1.0f, w = 1.0f;
            if (x > M[t]) {
                ms = expf(M[t] - x);
                ovra_vec_scale_f32((int)DV, vkq[t], ms);
                M[t] = x;
            } else {
                w = expf(x - M[t]);
            }
            S[t] = S[t] * ms + w;
        }
        if (partials) {
            float* rec = partials + ((iq3 * n_head + iq2) * N + j) * partial_stride;
            rec[0] = M[t];
            rec[1] = S[t];
            memcpy(rec + 2, vkq[t], (size_t)DV * sizeof(float));
        } else {
            ovra_vec_scale_f32((int)DV, vkq[t], S[t] == 0.0f ? 0.0f : 1.0f / S[t]);
            memcpy(out_row(dst, j, iq2, iq3), vkq[t], (size_t)DV * sizeof(float));
        }
    }
}

void attend_group(const ovra_compute_params* params, ovra_tensor* dst, const fattn_node& f, int64_t iq1, int64_t h0,
                  int64_t G, int64_t iq3, int64_t ic_start, int64_t ic_end, float* partials, int64_t partial_stride);
void attend_heads_tiled(const ovra_compute_params* params, ovra_tensor* dst, const fattn_node& f, int64_t iq1,
                        int64_t R, int64_t h0, int64_t G, int64_t iq3, int64_t ic_start, int64_t ic_end,
                        float* partials, int64_t partial_stride);

// ---- a few query rows, the keys in parts ----

// The split's reach (up to 8 query rows, from 256 keys) and its parts are this
// library's own choice, never taken with the reference switch.

// A few query rows (a decoding query, a verifying batch) over a long cache are
// attended in parts of the keys, a work item for each group of heads and part
// (all the query rows together), whose
// records (M, S, VKQ) are merged in key order afterwards. The parts follow the key count alone, never the thread count or
// the row count, so the bytes are the same on any number of threads and each
// row's are those it has alone. A shorter cache takes the row path: there the
// merge's wait costs more than the spread saves.
constexpr int64_t k_split_min_keys = 256;
constexpr int64_t k_split_max_rows = 8;
constexpr int64_t k_part_min_keys = 32;
constexpr int64_t k_parts_max = 32;

// Keys of every part but the last, a multiple of 8.
inline int64_t key_part(int64_t n_kv) {
    const int64_t by_count = (n_kv + k_parts_max - 1) / k_parts_max;
    const int64_t keys = by_count > k_part_min_keys ? by_count : k_part_min_keys;
    return (keys + 7) / 8 * 8;
}

inline int64_t key_parts(int64_t n_kv) { return (n_kv + key_part(n_kv) - 1) / key_part(n_kv); }

bool uses_key_split(const fattn_node& f, bool use_ref) {
    return !use_ref && f.N <= k_split_max_rows && f.n_kv >= k_split_min_keys;
}

// Heads attended together in a part: all that read one K and V plane, up to
// k_group_max, whatever the thread count.
inline int64_t split_group(const fattn_node& f) { return head_group(f, false, 1, true); }

// Float caches of one type take key tiles; any other the key-by-key loop.
inline bool kv_tiles(const fattn_node& f) {
    const ovra_type kt = f.k->type;
    return (kt == OVRA_TYPE_F32 || kt == OVRA_TYPE_F16) && f.v->type == kt && f.q->type == OVRA_TYPE_F32;
}

// Query rows of a part's work item: all the batch's rows, which then widen
// each key row (in tiles) and value row once for all.
inline int64_t split_batch(const fattn_node& f) { return f.N; }
static_assert(k_split_max_rows * k_group_max <= TILE_Q, "a batch's rows of a head group fit one score tile");

inline int64_t split_items(const fattn_node& f) {
    return f.neq3 * (f.n_head / split_group(f)) * key_parts(f.n_kv) * (f.N / split_batch(f));
}

// Output rows of the split (query row iq1 of head h of sequence iq3 is row
// (iq3 * n_head + h) * N + iq1), each with a record a part.
inline int64_t split_rows(const fattn_node& f) { return f.neq3 * f.n_head * f.N; }

// Record of a row for part `part`: M, S, then DV floats.
inline float* split_records(const ovra_compute_params* params, const fattn_node& f) {
    return (float*)params->wdata + params->nth * row_scratch_floats(f.DK, f.DV);
}

void split_item(const ovra_compute_params* params, ovra_tensor* dst, const fattn_node& f, int64_t item) {
    const int64_t n_parts = key_parts(f.n_kv), part_keys = key_part(f.n_kv);
    const int64_t G = split_group(f), n_groups = f.n_head / G;
    const int64_t R = split_batch(f), n_batches = f.N / R;
    const int64_t part = item % n_parts, iq1 = (item / n_parts) % n_batches * R;
    const int64_t grp = (item / (n_parts * n_batches)) % n_groups, iq3 = item / (n_parts * n_batches * n_groups);
    const int64_t ic0 = part * part_keys, ic1 = ic0 + part_keys < f.n_kv ? ic0 + part_keys : f.n_kv;
    float* records = split_records(params, f) + part * (f.DV + 2);
    if (R > 1 && kv_tiles(f)) {
        attend_heads_tiled(params, dst, f, iq1, R, grp * G, G, iq3, ic0, ic1, records, n_parts * (f.DV + 2));
    } else if (R > 1) {
        attend_rows(params, dst, f, iq1, R, grp * G, G, iq3, ic0, ic1, records, n_parts * (f.DV + 2));
    } else {
        attend_group(params, dst, f, iq1, grp * G, G, iq3, ic0, ic1, records, n_parts * (f.DV + 2));
    }
}

// Output rows [r0, r1) of the split, each from its parts' records in key order.
void merge_rows(const ovra_compute_params* params, ovra_tensor* dst, const fattn_node& f, int64_t r0, int64_t r1) {
    const int64_t DV = f.DV, n_parts = key_parts(f.n_kv);
    float* VKQ = (float*)params->wdata + params->ith * row_scratch_floats(f.DK, DV);
    const float* records = split_records(params, f);
    for (int64_t r = r0; r < r1; ++r) {
        memset(VKQ, 0, (size_t)DV * sizeof(float));
        float M = -INFINITY, S = 0.0f;
        for (int64_t c = 0; c < n_parts; ++c) {
            const float* rec = records + (r * n_parts + c) * (DV + 2);
            const float M_c = rec[0], S_c = rec[1];
            if (S_c == 0.0f) continue;
            const float Mn = fmaxf(M, M_c);
            const float a = expf(M - Mn);
            const float b = expf(M_c - Mn);
            for (int64_t d = 0; d < DV; ++d) {
                const float x = b * rec[2 + d];
                const float y = a * VKQ[d];
                VKQ[d] = x + y;
            }
            const float sx = b * S_c, sy = a * S;
            S = sx + sy;
            M = Mn;
        }
        if (S != 0.0f) ovra_vec_scale_f32((int)DV, VKQ, 1.0f / S);
        memcpy(out_row(dst, r % f.N, (r / f.N) % f.n_head, r / (f.N * f.n_head)), VKQ, (size_t)DV * sizeof(float));
    }
}

// ---- tiled path ----

// C[M x N] += A[M x K] * B[K x N], dense row-major, one fused multiply-add per
// product in k order, blocked 6 rows x 16 columns in registers. Rows and width
// are template arguments and the row loops are unrolled by request: otherwise
// the compiler keeps the accumulators on the stack, storing each every step.
alignas(32) const int32_t k_tile_lanes[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};

// WIDTH: 16, 8, or 0 for `tail` < 8 columns (masked).
template <int ROWS, int WIDTH>
inline void tile_gemm_block(float* C, const float* A, const float* B, int64_t i0, int64_t n0, int64_t K, int64_t N,
                            int tail) {
    constexpr bool two = WIDTH == 16;
    const __m256i m = _mm256_loadu_si256((const __m256i*)(k_tile_lanes + 8 - (WIDTH ? 8 : tail)));
    __m256 c0[ROWS], c1[ROWS];
#pragma GCC unroll 8
    for (int r = 0; r < ROWS; ++r) {
        float* cr = C + (i0 + r) * N + n0;
        c0[r] = WIDTH ? _mm256_loadu_ps(cr) : _mm256_maskload_ps(cr, m);
        c1[r] = two ? _mm256_loadu_ps(cr + 8) : _mm256_setzero_ps();
    }
    const float* a = A + i0 * K;
    for (int64_t kk = 0; kk < K; ++kk) {
        const float* br = B + kk * N + n0;
        const __m256 b0 = WIDTH ? _mm256_loadu_ps(br) : _mm256_maskload_ps(br, m);
        const __m256 b1 = two ? _mm256_loadu_ps(br + 8) : _mm256_setzero_ps();
#pragma GCC unroll 8
        for (int r = 0; r < ROWS; ++r) {
            const __m256 av = _mm256_broadcast_ss(a + r * K + kk);
            c0[r] = _mm256_fmadd_ps(av, b0, c0[r]);
            if (two) c1[r] = _mm256_fmadd_ps(av, b1, c1[r]);
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < ROWS; ++r) {
        float* cr = C + (i0 + r) * N + n0;
        if (WIDTH) {
            _mm256_storeu_ps(cr, c0[r]);
            if (two) _mm256_storeu_ps(cr + 8, c1[r]);
        } else {
            _mm256_maskstore_ps(cr, m, c0[r]);
        }
    }
}

template <int ROWS>
void tile_gemm_rows(float* C, const float* A, const float* B, int64_t i0, int64_t K, int64_t N) {
    int64_t n0 = 0;
    for (; n0 + 16 <= N; n0 += 16) tile_gemm_block<ROWS, 16>(C, A, B, i0, n0, K, N, 0);
    for (; n0 + 8 <= N; n0 += 8) tile_gemm_block<ROWS, 8>(C, A, B, i0, n0, K, N, 0);
    if (n0 < N) tile_gemm_block<ROWS, 0>(C, A, B, i0, n0, K, N, (int)(N - n0));
}

void ovra_flash_attn_tile_gemm(float* C, const float* A, const float* B, int64_t M, int64_t K, int64_t N) {
    int64_t i0 = 0;
    for (; i0 + 6 <= M; i0 += 6) tile_gemm_rows<6>(C, A, B, i0, K, N);
    switch (M - i0) {
        case 5: tile_gemm_rows<5>(C, A, B, i0, K, N); break;
        case 4: tile_gemm_rows<4>(C, A, B, i0, K, N); break;
        case 3: tile_gemm_rows<3>(C, A, B, i0, K, N); break;
        case 2: tile_gemm_rows<2>(C, A, B, i0, K, N); break;
        case 1: tile_gemm_rows<1>(C, A, B, i0, K, N); break;
        default: break;
    }
}

// Scores kq (ld of them, a multiple of 8) become their weights against the
// row's running maximum M, the sum S and output row vkq rescaled where the
// maximum grows; false, with nothing changed, where every score is -inf.
bool tile_soft_max(float* kq, int64_t ld, float& M, float& S, float* vkq, int64_t DV) {
    __m256 mx = _mm256_set1_ps(-INFINITY);
    for (int64_t tk = 0; tk < ld; tk += 8) mx = _mm256_max_ps(mx, _mm256_loadu_ps(kq + tk));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, mx);
    float tile_max = -INFINITY;
    for (int e = 0; e < 8; ++e) tile_max = tile_max > lanes[e] ? tile_max : lanes[e];
    if (tile_max == -INFINITY) return false;
    const float Mn = fmaxf(M, tile_max);
    if (Mn > M) {
        const float fct = expf(M - Mn);
        ovra_vec_scale_f32((int)DV, vkq, fct);
        S = S * fct;
    }
    M = Mn;
    const double sum = ovra_vec_soft_max_f32((int)ld, kq, kq, Mn);
    S = (float)((double)S + sum);
    return true;
}

// The sink's term joins a row's soft-max as one more score x.
void add_sink(float x, float& M, float& S, float* vkq, int64_t DV) {
    if (x > M) {
        const float fct = expf(M - x);
        ovra_vec_scale_f32((int)DV, vkq, fct);
        S = S * fct + 1.0f;
        M = x;
    } else {
        S = S + expf(x - M);
    }
}

// Rows t < ld of a value tile: V row rows[t], widened, where t < n and used[t], else zeros.
void fill_value_tile(float* VT, const ovra_tensor* v, const char* v_plane, const int32_t* rows, const bool* used,
                     int64_t n, int64_t ld) {
    const int64_t DV = v->ne[0];
    for (int64_t t = 0; t < ld; ++t) {
        float* vt = VT + t * DV;
        if (t >= n || !used[t]) {
            memset(vt, 0, sizeof(float) * (size_t)DV);
            continue;
        }
        const char* vr = v_plane + rows[t] * v->nb[1];
        if (v->type == OVRA_TYPE_F16) {
            ovra_cpu_fp16_to_fp32((const uint16_t*)vr, vt, DV);
        } else {
            memcpy(vt, vr, sizeof(float) * (size_t)DV);
        }
    }
}

inline void prefetch_row(const char* p, size_t bytes) {
    for (size_t b = 0; b < bytes; b += 64) _mm_prefetch(p + b, _MM_HINT_T0);
}

// Query rows iq1 .. iq1+R-1 of heads h0 .. h0+G-1 (one K and V plane of F32 or
// F16, both of one type) against key positions [ic_start, ic_end) in tiles of
// TILE_KV keys: the scores of a tile are one small product of the R x G query
// rows (row j of head g is tile row j * G + g) and the transposed keys, each
// tile row's soft-max takes a tile at a time, and the values are added by a
// second product. So each key and value row is widened once for all the tile
// rows. A key no tile row sees is left out, as a zero column and a zero value
// row; a tile row that sees none of a tile's keys is left out of its value
// product, as it would be alone. Every output row comes from its own query row
// in the same order whatever R and G, so its bytes are those it has with
// R = G = 1 (for finite keys and values). Records and output as attend_rows.
void attend_heads_tiled(const ovra_compute_params* params, ovra_tensor* dst, const fattn_node& f, int64_t iq1,
                        int64_t R, int64_t h0, int64_t G, int64_t iq3, int64_t ic_start, int64_t ic_end,
                        float* partials, int64_t partial_stride) {
    const ovra_tensor* q = f.q;
    const ovra_tensor* k = f.k;
    const ovra_tensor* v = f.v;
    OVRA_ASSERT(G >= 1 && G <= k_group_max && R >= 1 && R * G <= TILE_Q && iq1 + R <= f.N);
    const int64_t DK = f.DK, DV = f.DV, N = f.N, n_head = f.n_head;
    const int64_t rk2 = n_head / k->ne[2], rk3 = f.neq3 / k->ne[3];
    const int64_t rv2 = n_head / v->ne[2], rv3 = f.neq3 / v->ne[3];
    const bool f16 = k->type == OVRA_TYPE_F16;
    const int64_t T = R * G;

    float* Q = (float*)params->wdata + params->ith * row_scratch_floats(DK, DV);  // T rows of DK
    float* KT = Q + TILE_Q * DK;                                                   // DK rows of ld
    float* KQ = KT + TILE_KV * DK;                                                 // T rows of ld
    float* SC = KQ + TILE_Q * TILE_KV;                                             // T rows of ld
    float* VT = SC + TILE_Q * TILE_KV;                                             // ld rows of DV
    float* VKQ = VT + TILE_KV * DV;                                                // T rows of DV

    float M[TILE_Q], S[TILE_Q], slope[TILE_Q];
    const uint16_t* mp[TILE_Q];
    const float* bias_row[TILE_Q];
    const int32_t* bins[TILE_Q];
    bool live[TILE_Q];
    for (int64_t t = 0; t < T; ++t) {
        const int64_t j = iq1 + t / G, iq2 = h0 + t % G, r = j + iq3 * N;
        slope[t] = f.slope(iq2);
        M[t] = -INFINITY;
        S[t] = 0.0f;
        mp[t] = f.mask_row(j, iq2, iq3);
        bias_row[t] =
            f.bias ? (const float*)((const char*)f.bias->data + iq2 * f.bias->nb[1] + r * f.bias->nb[2]) : nullptr;
        bins[t] = f.bins ? (const int32_t*)((const char*)f.bins->data + r * f.bins->nb[1]) : nullptr;
        memcpy(Q + t * DK, (const char*)q->data + j * q->nb[1] + iq2 * q->nb[2] + iq3 * q->nb[3],
               sizeof(float) * (size_t)DK);
    }
    memset(VKQ, 0, sizeof(float) * (size_t)(T * DV));
    const int64_t ik2 = h0 / rk2, ik3 = iq3 / rk3;
    const int64_t iv2 = h0 / rv2, iv3 = iq3 / rv3;
    const char* k_plane = (const char*)k->data + ik2 * k->nb[2] + ik3 * k->nb[3];
    const char* v_plane = (const char*)v->data + iv2 * v->nb[2] + iv3 * v->nb[3];

    const size_t k_row_bytes = ovra_row_size(k->type, DK), v_row_bytes = ovra_row_size(v->type, DV);
    for (int64_t tk = 0; tk < TILE_KV && ic_start + tk < ic_end; ++tk) {
        const int32_t row = f.kv_row(ic_start + tk, iq3);
        if (row >= 0) prefetch_row(k_plane + row * k->nb[1], k_row_bytes);
    }
    int32_t rows[TILE_KV];
    bool used[TILE_KV];
    for (int64_t ic = ic_start; ic < ic_end; ic += TILE_KV) {
        const int64_t nk = ic_end - ic < TILE_KV ? ic_end - ic : TILE_KV;
        // Columns past the keys, up to a multiple of 8, only ever add zeros.
        const int64_t ld = (nk + 7) / 8 * 8;
        // Mask terms go to the score rows first; a key no tile row sees is left out.
        bool any = false;
        // Every entry is checked, as on the other paths, whether or not its position is masked.
        for (int64_t tk = 0; tk < nk; ++tk) {
            rows[tk] = f.kv_row(ic + tk, iq3);
            for (int64_t t = 0; f.bins && t < T; t += G) {
                OVRA_ASSERT(bins[t][ic + tk] >= 0 && bins[t][ic + tk] < f.n_bins);
            }
        }
        for (int64_t t = 0; t < T; ++t) live[t] = false;
        int64_t tm = 0;
        if (!f.bins) {
            // Eight keys in use at a time: each tile row's mask values widened together, the same values.
            const __m256 ninf = _mm256_set1_ps(-INFINITY);
            for (; tm + 8 <= nk; tm += 8) {
                bool in_use = true;
                for (int e = 0; e < 8; ++e) in_use = in_use && rows[tm + e] >= 0;
                if (!in_use) break;
                __m256 seen = _mm256_setzero_ps();
                for (int64_t t = 0; t < T; ++t) {
                    const __m256 m =
                        mp[t] ? _mm256_mul_ps(_mm256_cvtph_ps(_mm_loadu_si128((const __m128i*)(mp[t] + ic + tm))),
                                              _mm256_set1_ps(slope[t]))
                              : _mm256_mul_ps(_mm256_setzero_ps(), _mm256_set1_ps(slope[t]));
                    _mm256_storeu_ps(KQ + t * ld + tm, m);
                    const __m256 row_seen = _mm256_cmp_ps(m, ninf, _CMP_NEQ_UQ);
                    live[t] = live[t] || _mm256_movemask_ps(row_seen) != 0;
                    seen = _mm256_or_ps(seen, row_seen);
                }
                const int bits = _mm256_movemask_ps(seen);
                for (int e = 0; e < 8; ++e) used[tm + e] = ((bits >> e) & 1) != 0;
                any = any || bits != 0;
            }
        }
        for (int64_t tk = tm; tk < nk; ++tk) {
            used[tk] = false;
            for (int64_t t = 0; t < T; ++t) {
                float m = mp[t] ? fp16_to_f32(mp[t][ic + tk]) : 0.0f;
                if (f.bins) m = m + bias_row[t][bins[t][ic + tk]];
                m = m * slope[t];
                if (rows[tk] < 0) m = -INFINITY;
                KQ[t * ld + tk] = m;
                live[t] = live[t] || m != -INFINITY;
                used[tk] = used[tk] || m != -INFINITY;
            }
            any = any || used[tk];
        }
        // The next keys (in this part or the next) and this tile's values come from memory while the
        // scores are made: a cache read once a token is cold, and the rows are too far apart for the
        // processor to foresee.
        const int64_t ahead = f.n_kv - (ic + nk) < TILE_KV ? f.n_kv - (ic + nk) : TILE_KV;
        for (int64_t tk = 0; tk < ahead; ++tk) {
            const int32_t row = f.kv_row(ic + nk + tk, iq3);
            if (row >= 0) prefetch_row(k_plane + row * k->nb[1], k_row_bytes);
        }
        if (!any) continue;
        for (int64_t tk = 0; tk < nk; ++tk) {
            if (used[tk]) prefetch_row(v_plane + rows[tk] * v->nb[1], v_row_bytes);
        }
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t tk = nk; tk < ld; ++tk) KQ[t * ld + tk] = -INFINITY;
        }

        int64_t tk = 0;
        if (DK % 8 == 0) {
            // Eight keys at a time, eight elements of each, transposed in registers.
            for (; tk + 8 <= nk; tk += 8) {
                bool all = true;
                for (int e = 0; e < 8; ++e) all = all && used[tk + e];
                if (!all) break;
                const char* kr[8];
                for (int e = 0; e < 8; ++e) kr[e] = k_plane + rows[tk + e] * k->nb[1];
                for (int64_t d = 0; d < DK; d += 8) {
                    __m256 x[8];
                    for (int e = 0; e < 8; ++e) {
                        x[e] = f16 ? _mm256_cvtph_ps(_mm_loadu_si128((const __m128i*)((const uint16_t*)kr[e] + d)))
                                   : _mm256_loadu_ps((const float*)kr[e] + d);
                    }
                    ovra_cpu_transpose_8x8(x);
                    for (int e = 0; e < 8; ++e) _mm256_storeu_ps(KT + (d + e) * ld + tk, x[e]);
                }
            }
        }
        for (; tk < ld; ++tk) {
            if (tk >= nk || !used[tk]) {
                for (int64_t d = 0; d < DK; ++d) KT[d * ld + tk] = 0.0f;
                continue;
            }
            const char* kr = k_plane + rows[tk] * k->nb[1];
            for (int64_t d = 0; d < DK; ++d) {
                KT[d * ld + tk] = f16 ? fp16_to_f32(((const uint16_t*)kr)[d]) : ((const float*)kr)[d];
            }
        }

        // Scores, scaled and capped, plus the mask terms already in KQ.
        memset(SC, 0, sizeof(float) * (size_t)(T * ld));
        ovra_flash_attn_tile_gemm(SC, Q, KT, T, DK, ld);
        const int64_t n_kq = T * ld;
        ovra_vec_scale_f32((int)n_kq, SC, f.scale);
        if (f.softcap != 0.0f) {
            for (int64_t i = 0; i < n_kq; ++i) SC[i] = tanhf(SC[i]);
            ovra_vec_scale_f32((int)n_kq, SC, f.softcap);
        }
        for (int64_t i = 0; i < n_kq; ++i) KQ[i] = SC[i] + KQ[i];

        for (int64_t t = 0; t < T; ++t) {
            float* kq = KQ + t * ld;
            if (!tile_soft_max(kq, ld, M[t], S[t], VKQ + t * DV, DV)) memset(kq, 0, sizeof(float) * (size_t)ld);
        }
        fill_value_tile(VT, v, v_plane, rows, used, nk, ld);
        // The value product over each run of tile rows that see a key of the tile.
        for (int64_t t0 = 0; t0 < T;) {
            if (!live[t0]) {
                ++t0;
                continue;
            }
            int64_t t1 = t0 + 1;
            while (t1 < T && live[t1]) ++t1;
            ovra_flash_attn_tile_gemm(VKQ + t0 * DV, KQ + t0 * ld, VT, t1 - t0, ld, DV);
            t0 = t1;
        }
    }

    for (int64_t t = 0; t < T; ++t) {
        const int64_t j = iq1 + t / G, iq2 = h0 + t % G;
        float* vkq = VKQ + t * DV;
        if (f.sinks && ic_start == 0) add_sink(((const float*)f.sinks->data)[iq2], M[t], S[t], vkq, DV);
        if (partials) {
            float* rec = partials + ((iq3 * n_head + iq2) * N + j) * partial_stride;
            rec[0] = M[t];
            rec[1] = S[t];
            memcpy(rec + 2, vkq, (size_t)DV * sizeof(float));
        } else {
            ovra_vec_scale_f32((int)DV, vkq, S[t] == 0.0f ? 0.0f : 1.0f / S[t]);
            memcpy(out_row(dst, j, iq2, iq3), vkq, (size_t)DV * sizeof(float));
        }
    }
}

// With the reference switch every cache takes the key-by-key row path, float caches included.
void attend_group(const ovra_compute_params* params, ovra_tensor* dst, const fattn_node& f, int64_t iq1, int64_t h0,
                  int64_t G, int64_t iq3, int64_t ic_start, int64_t ic_end, float* partials, int64_t partial_stride) {
    if (kv_tiles(f) && !params->use_ref) {
        attend_heads_tiled(params, dst, f, iq1, 1, h0, G, iq3, ic_start, ic_end, partials, partial_stride);
    } else {
        attend_rows(params, dst, f, iq1, 1, h0, G, iq3, ic_start, ic_end, partials, partial_stride);
    }
}

void ovra_flash_attn_ext_tiles(const ovra_compute_params* params, ovra_tensor* dst, int64_t ir0, int64_t ir1) {
    fattn_checks(dst);
    const fattn_node f(dst);
    const ovra_tensor* q = f.q;
    const ovra_tensor* k = f.k;
    const ovra_tensor* v = f.v;
    OVRA_ASSERT(k->type == v->type);

    const int64_t DK = f.DK, DV = f.DV, N = f.N, n_head = f.n_head, n_kv = f.n_kv;
    const int64_t rk2 = n_head / k->ne[2], rk3 = f.neq3 / k->ne[3];
    const int64_t rv2 = n_head / v->ne[2], rv3 = f.neq3 / v->ne[3];
    const bool k_f16 = k->type == OVRA_TYPE_F16;
    // A mask tile is needed for a mask, and for kv_rows, whose unused positions it blanks out.
    const bool use_mask_tile = f.mask != nullptr || f.kv_rows != nullptr;

    float* Q = (float*)params->wdata + params->ith * tile_scratch_floats(DK, DV);
    float* KQ = Q + TILE_Q * DK;
    float* MT = KQ + TILE_Q * TILE_KV;
    float* VKQ = MT + TILE_Q * TILE_KV;
    float* VT = VKQ + TILE_Q * DV;
    float* KT = VT + TILE_KV * DV;

    float M[TILE_Q], S[TILE_Q];
    bool skip[TILE_Q];
    int32_t rows[TILE_KV];

    int64_t ir = ir0;
    while (ir < ir1) {
        const int64_t iq3 = ir / (n_head * N);
        const int64_t iq2 = (ir - iq3 * n_head * N) / N;
        const int64_t iq1 = ir - (iq3 * n_head + iq2) * N;
        int32_t tile_rows = (int32_t)TILE_Q;
        if (ir1 - ir < tile_rows) tile_rows = (int32_t)(ir1 - ir);
        if (N - iq1 < tile_rows) tile_rows = (int32_t)(N - iq1);
        OVRA_ASSERT(tile_rows > 0);

        const float slope = f.slope(iq2);
        for (int64_t t = 0; t < TILE_Q; ++t) {
            S[t] = 0.0f;
            M[t] = -INFINITY;
        }
        memset(VKQ, 0, sizeof(float) * (size_t)(TILE_Q * DV));
        memset(MT, 0, sizeof(float) * (size_t)(TILE_Q * TILE_KV));
        memset(Q, 0, sizeof(float) * (size_t)(TILE_Q * DK));
        for (int32_t tq = 0; tq < tile_rows; ++tq) {
            memcpy(Q + tq * DK,
                   (const char*)q->data + (iq1 + tq) * q->nb[1] + iq2 * q->nb[2] + iq3 * q->nb[3],
                   sizeof(float) * (size_t)DK);
        }
        memset(KT, 0, sizeof(float) * (size_t)(TILE_KV * DK));
        memset(VT, 0, sizeof(float) * (size_t)(TILE_KV * DV));

        const int64_t ik2 = iq2 / rk2, ik3 = iq3 / rk3;
        const int64_t iv2 = iq2 / rv2, iv3 = iq3 / rv3;
        const char* k_plane = (const char*)k->data + ik2 * k->nb[2] + ik3 * k->nb[3];
        const char* v_plane = (const char*)v->data + iv2 * v->nb[2] + iv3 * v->nb[3];

        for (int64_t ic = 0; ic < n_kv; ic += TILE_KV) {
            const int64_t kv_tile = n_kv - ic < TILE_KV ? n_kv - ic : TILE_KV;
            // A short last tile is as wide as its keys rounded up to 8: the columns past them only ever
            // added zeros.
            const int64_t ld = (kv_tile + 7) / 8 * 8;
            for (int64_t tk = 0; tk < kv_tile; ++tk) rows[tk] = f.kv_row(ic + tk, iq3);

            if (use_mask_tile) {
                bool all_masked = true;
                // Mask values without bins over keys that are all in use: widened eight at a time.
                bool rows_used = f.mask != nullptr && f.bins == nullptr;
                for (int64_t tk = 0; rows_used && tk < kv_tile; ++tk) rows_used = rows[tk] >= 0;
                for (int32_t tq = 0; tq < tile_rows; ++tq) {
                    const uint16_t* mp = f.mask_row(iq1 + tq, iq2, iq3);
                    const int64_t r = iq1 + tq + iq3 * N;
                    const float* bias_row =
                        f.bias ? (const float*)((const char*)f.bias->data + iq2 * f.bias->nb[1] + r * f.bias->nb[2])
                               : nullptr;
                    const int32_t* bins =
                        f.bins ? (const int32_t*)((const char*)f.bins->data + r * f.bins->nb[1]) : nullptr;
                    const int64_t n_bins = f.n_bins;
                    float* mt = MT + tq * ld;
                    int64_t tk = 0;
                    if (rows_used) {
                        const __m256 sl = _mm256_set1_ps(slope), ninf = _mm256_set1_ps(-INFINITY);
                        __m256 live = _mm256_setzero_ps();
                        for (; tk + 8 <= kv_tile; tk += 8) {
                            const __m256 m = _mm256_mul_ps(
                                _mm256_cvtph_ps(_mm_loadu_si128((const __m128i*)(mp + ic + tk))), sl);
                            _mm256_storeu_ps(mt + tk, m);
                            live = _mm256_or_ps(live, _mm256_cmp_ps(m, ninf, _CMP_NEQ_UQ));
                        }
                        if (_mm256_movemask_ps(live) != 0) all_masked = false;
                    }
                    for (; tk < kv_tile; ++tk) {
                        float m = mp ? fp16_to_f32(mp[ic + tk]) : 0.0f;
                        if (bins) {
                            OVRA_ASSERT(bins[ic + tk] >= 0 && bins[ic + tk] < n_bins);
                            m = m + bias_row[bins[ic + tk]];
                        }
                        // An unused kv_rows position takes no part, whatever its mask says.
                        if (rows[tk] < 0) m = -INFINITY;
                        mt[tk] = m * slope;
                        if (mt[tk] != -INFINITY) all_masked = false;
                    }
                    for (int64_t tk = kv_tile; tk < ld; ++tk) mt[tk] = -INFINITY;
                }
                if (all_masked) continue;
            }

            int64_t tk = 0;
            if (DK % 8 == 0) {
                // Eight keys at a time, eight elements of each, transposed in registers.
                for (; tk + 8 <= kv_tile; tk += 8) {
                    bool used = true;
                    for (int e = 0; e < 8; ++e) used = used && rows[tk + e] >= 0;
                    if (!used) break;
                    for (int64_t d = 0; d < DK; d += 8) {
                        __m256 r[8];
                        for (int e = 0; e < 8; ++e) {
                            const char* kr = k_plane + rows[tk + e] * k->nb[1];
                            r[e] = k_f16 ? _mm256_cvtph_ps(_mm_loadu_si128((const __m128i*)((const uint16_t*)kr + d)))
                                         : _mm256_loadu_ps((const float*)kr + d);
                        }
                        ovra_cpu_transpose_8x8(r);
                        for (int e = 0; e < 8; ++e) _mm256_storeu_ps(KT + (d + e) * ld + tk, r[e]);
                    }
                }
            }
            for (; tk < kv_tile; ++tk) {
                if (rows[tk] < 0) {
                    for (int64_t d = 0; d < DK; ++d) KT[d * ld + tk] = 0.0f;
                    continue;
                }
                const char* kr = k_plane + rows[tk] * k->nb[1];
                if (k_f16) {
                    const uint16_t* kh = (const uint16_t*)kr;
                    for (int64_t d = 0; d < DK; ++d) KT[d * ld + tk] = fp16_to_f32(kh[d]);
                } else {
                    const float* kf = (const float*)kr;
                    for (int64_t d = 0; d < DK; ++d) KT[d * ld + tk] = kf[d];
                }
            }

            memset(KQ, 0, sizeof(float) * (size_t)(TILE_Q * TILE_KV));
            ovra_flash_attn_tile_gemm(KQ, Q, KT, tile_rows, DK, ld);

            const int64_t n_kq = (int64_t)tile_rows * ld;
            ovra_vec_scale_f32((int)n_kq, KQ, f.scale);
            if (f.softcap != 0.0f) {
                for (int64_t i = 0; i < n_kq; ++i) KQ[i] = tanhf(KQ[i]);
                ovra_vec_scale_f32((int)n_kq, KQ, f.softcap);
            }
            if (kv_tile < ld) {
                for (int32_t r = 0; r < tile_rows; ++r) {
                    for (int64_t tk = kv_tile; tk < ld; ++tk) KQ[r * ld + tk] = -INFINITY;
                }
            }
            if (use_mask_tile) {
                for (int64_t i = 0; i < n_kq; ++i) KQ[i] = KQ[i] + MT[i];
            }

            for (int32_t r = 0; r < tile_rows; ++r) {
                skip[r] = !tile_soft_max(KQ + r * ld, ld, M[r], S[r], VKQ + r * DV, DV);
            }

            bool in_use[TILE_KV];
            for (int64_t tk = 0; tk < kv_tile; ++tk) in_use[tk] = rows[tk] >= 0;
            fill_value_tile(VT, v, v_plane, rows, in_use, kv_tile, ld);

            for (int32_t r = 0; r < tile_rows; ++r) {
                if (skip[r]) memset(KQ + r * ld, 0, sizeof(float) * ld);
            }
            ovra_flash_attn_tile_gemm(VKQ, KQ, VT, tile_rows, ld, DV);
        }

        if (f.sinks) {
            const float x = ((const float*)f.sinks->data)[iq2];
            for (int32_t tq = 0; tq < tile_rows; ++tq) add_sink(x, M[tq], S[tq], VKQ + tq * DV, DV);
        }

        for (int32_t tq = 0; tq < tile_rows; ++tq) {
            float* row = VKQ + tq * DV;
            ovra_vec_scale_f32((int)DV, row, S[tq] == 0.0f ? 0.0f : 1.0f / S[tq]);
            memcpy(out_row(dst, iq1 + tq, iq2, iq3), row, dst->nb[1]);
        }
        ir += tile_rows;
    }
}

bool uses_tiles(const fattn_node& f, bool use_ref) {
    return !use_ref && kv_tiles(f) && f.N >= TILE_Q;
}

// Work items of the general path: query rows for the tiles, else a query
// position of one head group each.
int64_t work_items(const fattn_node& f, bool use_ref, int nth) {
    if (uses_tiles(f, use_ref)) return f.N * f.n_head * f.neq3;
    return f.N * (f.n_head / head_group(f, use_ref, nth, false)) * f.neq3;
}

// Items of the general path for nth threads: their chunk count and each chunk's height.
int64_t row_chunks(const fattn_node& f, int nth, bool use_ref, int64_t* dr) {
    const int64_t nr = work_items(f, use_ref, nth);
    const int64_t chunk_size = (nr + 4 * nth - 1) / (4 * nth);
    int64_t n_chunks = (nr + chunk_size - 1) / chunk_size;
    if (nth == 1 || n_chunks < nth || ovra_backend_cpu_is_numa()) n_chunks = nth;
    *dr = (nr + n_chunks - 1) / n_chunks;
    return n_chunks;
}

void row_chunk(const ovra_compute_params* params, ovra_tensor* dst, const fattn_node& f, int64_t chunk, int64_t dr) {
    const int64_t nr = work_items(f, params->use_ref, params->nth);
    const int64_t ir0 = chunk * dr;
    const int64_t ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    if (ir0 >= ir1) return;
    if (uses_tiles(f, params->use_ref)) {
        ovra_flash_attn_ext_tiles(params, dst, ir0, ir1);
        return;
    }
    const int64_t G = head_group(f, params->use_ref, params->nth, false), n_groups = f.n_head / G;
    for (int64_t it = ir0; it < ir1; ++it) {
        const int64_t iq1 = it % f.N, grp = (it / f.N) % n_groups, iq3 = it / (f.N * n_groups);
        attend_group(params, dst, f, iq1, grp * G, G, iq3, 0, f.n_kv, nullptr, 0);
    }
}

void ovra_flash_attn_ext_compute(const ovra_compute_params* params, ovra_tensor* dst) {
    fattn_checks(dst);
    const fattn_node f(dst);
    const int nth = params->nth, ith = params->ith;

    if (uses_key_split(f, params->use_ref)) {
        const int64_t items = split_items(f), rows = split_rows(f);
        for (int64_t item = ith; item < items; item += nth) split_item(params, dst, f, item);
        ovra_barrier(params->threadpool);
        merge_rows(params, dst, f, rows * ith / nth, rows * (ith + 1) / nth);
        return;
    }

    int64_t dr;
    const int64_t n_chunks = row_chunks(f, nth, params->use_ref, &dr);

    if (ith == 0) ovra_threadpool_chunk_set(params->threadpool, nth);
    ovra_barrier(params->threadpool);

    int64_t chunk = ith;
    while (chunk < n_chunks) {
        row_chunk(params, dst, f, chunk, dr);
        chunk = ovra_threadpool_chunk_add(params->threadpool, 1);
    }
}

}  // namespace

size_t ovra_flash_attn_ext_work_size(const ovra_tensor* node, size_t n_threads) {
    const size_t dk = (size_t)node->src[1]->ne[0];
    const size_t dv = (size_t)node->src[2]->ne[0];
    const fattn_node f(node);
    const size_t tiles = sizeof(float) * n_threads * (size_t)tile_scratch_floats((int64_t)dk, (int64_t)dv);
    // Records of the split keys after the threads' rows (the reference path splits nothing, but may ask too).
    const size_t records =
        uses_key_split(f, false) ? (size_t)split_rows(f) * (size_t)key_parts(f.n_kv) * (dv + 2) : 0;
    const size_t rows = sizeof(float) * (n_threads * (size_t)row_scratch_floats((int64_t)dk, (int64_t)dv) + records);
    return tiles > rows ? tiles : rows;
}

void ovra_compute_forward_flash_attn_ext(const ovra_compute_params* params, ovra_tensor* dst) {
    OVRA_ASSERT(ovra_validate_flash_attn_ext_indexed_bias(dst));
    switch ((int)ovra_get_prec(dst)) {
        case 0:
        case 10:
        case 15: return ovra_flash_attn_ext_compute(params, dst);
        default: OVRA_ABORT("fatal error");
    }
}

bool ovra_cpu_flash_attn_split(int n_threads, const ovra_tensor* dst, int* n_steps, int32_t* n_chunks) {
    // Invalid nodes and unknown precisions stop in the kernel, as a whole.
    if (!ovra_validate_flash_attn_ext_indexed_bias(dst)) return false;
    const int prec = (int)ovra_get_prec(dst);
    if (prec != 0 && prec != 10 && prec != 15) return false;
    fattn_checks(dst);
    const fattn_node f(dst);
    if (uses_key_split(f, false)) {
        const int64_t items = split_items(f), rows = split_rows(f);
        if (items > INT32_MAX) return false;
        *n_steps = 2;
        n_chunks[0] = (int32_t)items;
        n_chunks[1] = (int32_t)(rows < n_threads ? rows : n_threads);
        return true;
    }
    int64_t dr;
    // Only the optimised paths are claimed in chunks.
    const int64_t rows = row_chunks(f, n_threads, false, &dr);
    if (rows > INT32_MAX) return false;
    *n_steps = 1;
    n_chunks[0] = (int32_t)rows;
    return true;
}

void ovra_cpu_flash_attn_split_chunk(const ovra_compute_params* params, ovra_tensor* dst, int step, int32_t chunk,
                                     int32_t n_chunks) {
    const fattn_node f(dst);
    // As the steps were planned.
    if (uses_key_split(f, false)) {
        if (step == 0) {
            split_item(params, dst, f, chunk);
        } else {
            const int64_t rows = split_rows(f);
            merge_rows(params, dst, f, rows * chunk / n_chunks, rows * (chunk + 1) / n_chunks);
        }
        return;
    }
    int64_t dr;
    row_chunks(f, params->nth, params->use_ref, &dr);
    row_chunk(params, dst, f, chunk, dr);
}
