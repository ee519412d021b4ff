// Convolution kernels: image-to-column unfolding (1-D, 2-D, 3-D) and its
// backward fold, direct 2-D and 3-D convolutions (register tiles at column
// stride 1, else rows or batches of patches in the work buffer), depth-wise
// 2-D convolution, the transposed convolutions and the 1-D column-to-signal
// overlap-add.
#include "ops-spatial.h"
#include "ovra-cpu-wide.h"

#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

// The half-float storage word, as the size checks name it.
typedef uint16_t ovra_fp16_t;

namespace {

inline int64_t min64(int64_t a, int64_t b) { return a < b ? a : b; }
inline int64_t max64(int64_t a, int64_t b) { return a > b ? a : b; }

// Block split of n items: this thread's [*i0, *i1).
inline void block_range(int64_t n, int ith, int nth, int64_t* i0, int64_t* i1) {
    const int64_t dr = (n + nth - 1) / nth;
    *i0 = min64(dr * ith, n);
    *i1 = min64(*i0 + dr, n);
}

inline const char* cptr(const ovra_tensor* t) { return static_cast<const char*>(t->data); }
inline char* mptr(ovra_tensor* t) { return static_cast<char*>(t->data); }

inline size_t line_round(size_t n) { return (n + 63) / 64 * 64; }

// A thread's scratch for one convolution: whole cache lines taken one after
// another from its slice of the work buffer, which the plan sized from the
// node's shapes (see conv_thread_need); nothing is allocated while computing.
struct conv_scratch {
    char* p = nullptr;
    size_t left = 0;
    std::unique_ptr<char[]> own;  // where the buffer is smaller than planned
    template <typename T>
    T* take(int64_t n) {
        const size_t bytes = line_round((size_t)n * sizeof(T));
        OVRA_ASSERT(bytes <= left);
        T* t = reinterpret_cast<T*>(p);
        p += bytes;
        left -= bytes;
        return t;
    }
};

// The bytes the same takes need.
struct conv_need {
    size_t bytes = 0;
    template <typename T>
    void add(int64_t n) {
        bytes += line_round((size_t)n * sizeof(T));
    }
};

// ---- IM2COL ----

struct im2col_geometry {
    int32_t s0, s1, p0, p1, d0, d1;
    bool is_2D;
    int64_t N, IC, IH, IW, KH, KW, OH, OW;
    int32_t ofs0, ofs1;  // batch and channel byte strides of the input
};

im2col_geometry im2col_geometry_of(const ovra_tensor* dst, const ovra_tensor* kernel, const ovra_tensor* image,
                                   bool backward) {
    im2col_geometry g;
    g.s0 = dst->op_params[0];
    g.s1 = dst->op_params[1];
    g.p0 = dst->op_params[2];
    g.p1 = dst->op_params[3];
    g.d0 = dst->op_params[4];
    g.d1 = dst->op_params[5];
    g.is_2D = dst->op_params[6] == 1;
    // Forward: image = input, dst = patches. Backward: dst = input gradient, image = patches.
    const ovra_tensor* in = backward ? dst : image;
    const ovra_tensor* patches = backward ? image : dst;
    g.N = g.is_2D ? in->ne[3] : in->ne[2];
    g.IC = g.is_2D ? in->ne[2] : in->ne[1];
    g.IH = g.is_2D ? in->ne[1] : 1;
    g.IW = in->ne[0];
    g.KH = g.is_2D ? kernel->ne[1] : 1;
    g.KW = kernel->ne[0];
    g.OH = g.is_2D ? patches->ne[2] : 1;
    g.OW = patches->ne[1];
    g.ofs0 = (int32_t)(g.is_2D ? in->nb[3] : in->nb[2]);
    g.ofs1 = (int32_t)(g.is_2D ? in->nb[2] : in->nb[1]);
    return g;
}

// load(p) reads the source element at p; store(d, v) writes one destination element.
template <typename out_t, typename load_fn>
void im2col_run(const ovra_compute_params* params, ovra_tensor* dst, const im2col_geometry& g, size_t in_es,
                load_fn load, out_t zero) {
    const ovra_tensor* src1 = dst->src[1];
    const int64_t CHW = g.IC * g.KH * g.KW;
    out_t* out = reinterpret_cast<out_t*>(dst->data);
    for (int64_t in = 0; in < g.N; ++in) {
        for (int64_t ioh = 0; ioh < g.OH; ++ioh) {
            for (int64_t iow = 0; iow < g.OW; ++iow) {
                for (int64_t iic = params->ith; iic < g.IC; iic += params->nth) {
                    out_t* row = out + (in * g.OH * g.OW + ioh * g.OW + iow) * CHW + iic * g.KH * g.KW;
                    const char* plane = cptr(src1) + (int64_t)in * g.ofs0 + iic * g.ofs1;
                    for (int64_t ikh = 0; ikh < g.KH; ++ikh) {
                        for (int64_t ikw = 0; ikw < g.KW; ++ikw) {
                            const int64_t iiw = iow * g.s0 + ikw * g.d0 - g.p0;
                            const int64_t iih = ioh * g.s1 + ikh * g.d1 - g.p1;
                            out_t* d = row + ikh * g.KW + ikw;
                            if (iih < 0 || iih >= g.IH || iiw < 0 || iiw >= g.IW) {
                                *d = zero;
                            } else {
                                *d = load(plane + (iih * g.IW + iiw) * (int64_t)in_es);
                            }
                        }
                    }
                }
            }
        }
    }
}

void ovra_compute_forward_im2col_f32(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    const size_t nb10 = src1->nb[0];
    OVRA_ASSERT(src1->type == OVRA_TYPE_F32);
    OVRA_ASSERT(dst->type == OVRA_TYPE_F32);
    OVRA_ASSERT(nb10 == sizeof(float));
    const im2col_geometry g = im2col_geometry_of(dst, src0, src1, false);
    im2col_run<float>(params, dst, g, sizeof(float), [](const char* p) {
        float v;
        memcpy(&v, p, sizeof(v));
        return v;
    }, 0.0f);
}

void ovra_compute_forward_im2col_f16(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    const size_t nb10 = src1->nb[0];
    OVRA_ASSERT(src1->type == OVRA_TYPE_F16 || src1->type == OVRA_TYPE_F32);
    OVRA_ASSERT(dst->type == OVRA_TYPE_F16);
    OVRA_ASSERT(nb10 == ovra_type_size(src1->type));
    const im2col_geometry g = im2col_geometry_of(dst, src0, src1, false);
    if (src1->type == OVRA_TYPE_F16) {
        im2col_run<uint16_t>(params, dst, g, sizeof(uint16_t), [](const char* p) {
            uint16_t h;
            memcpy(&h, p, sizeof(h));
            return h;
        }, (uint16_t)0);
    } else {
        im2col_run<uint16_t>(params, dst, g, sizeof(float), [](const char* p) {
            float v;
            memcpy(&v, p, sizeof(v));
            return ovra_cpu_fp16_narrow(v);
        }, (uint16_t)0);
    }
}

// ---- IM2COL_3D ----

template <typename out_t, typename conv_fn>
void im2col_3d_run(const ovra_compute_params* params, ovra_tensor* dst, conv_fn conv) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    const int32_t* w = dst->op_params;
    const int64_t s0 = w[0], s1 = w[1], s2 = w[2], p0 = w[3], p1 = w[4], p2 = w[5], d0 = w[6], d1 = w[7],
                  d2 = w[8], IC = w[9];
    const int64_t N = src1->ne[3] / IC;
    const int64_t ID = src1->ne[2], IH = src1->ne[1], IW = src1->ne[0];
    const int64_t KD = src0->ne[2], KH = src0->ne[1], KW = src0->ne[0];
    const int64_t OD = dst->ne[3] / N, OH = dst->ne[2], OW = dst->ne[1];
    const int64_t row_len = IC * KD * KH * KW;
    out_t* out = reinterpret_cast<out_t*>(dst->data);

    for (int64_t in = 0; in < N; ++in) {
        for (int64_t iod = 0; iod < OD; ++iod) {
            for (int64_t ioh = 0; ioh < OH; ++ioh) {
                for (int64_t iow = 0; iow < OW; ++iow) {
                    for (int64_t iic = params->ith; iic < IC; iic += params->nth) {
                        out_t* row = out + ((in * OD + iod) * OH * OW + ioh * OW + iow) * row_len +
                                     iic * KD * KH * KW;
                        const char* vol = cptr(src1) + (in * IC + iic) * (int64_t)src1->nb[3];
                        for (int64_t ikd = 0; ikd < KD; ++ikd) {
                            for (int64_t ikh = 0; ikh < KH; ++ikh) {
                                for (int64_t ikw = 0; ikw < KW; ++ikw) {
                                    const int64_t iiw = iow * s0 + ikw * d0 - p0;
                                    const int64_t iih = ioh * s1 + ikh * d1 - p1;
                                    const int64_t iid = iod * s2 + ikd * d2 - p2;
                                    float v = 0.0f;
                                    if (iid >= 0 && iid < ID && iih >= 0 && iih < IH && iiw >= 0 && iiw < IW) {
                                        memcpy(&v,
                                               vol + iid * (int64_t)src1->nb[2] + iih * (int64_t)src1->nb[1] +
                                                   iiw * (int64_t)sizeof(float),
                                               sizeof(v));
                                    }
                                    row[ikd * KH * KW + ikh * KW + ikw] = conv(v);
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

void ovra_compute_forward_im2col_3d_f16(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src1 = dst->src[1];
    const size_t nb10 = src1->nb[0];
    OVRA_ASSERT(src1->type == OVRA_TYPE_F32);
    OVRA_ASSERT(dst->type == OVRA_TYPE_F16);
    OVRA_ASSERT(nb10 == sizeof(float));
    im2col_3d_run<uint16_t>(params, dst, [](float v) { return ovra_cpu_fp16_narrow(v); });
}

void ovra_compute_forward_im2col_3d_f32(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src1 = dst->src[1];
    const size_t nb10 = src1->nb[0];
    OVRA_ASSERT(src1->type == OVRA_TYPE_F32);
    OVRA_ASSERT(dst->type == OVRA_TYPE_F32);
    OVRA_ASSERT(nb10 == sizeof(float));
    im2col_3d_run<float>(params, dst, [](float v) { return v; });
}

// ---- direct convolutions over batches of patches ----

struct conv_shape {
    int64_t s0, s1, s2, p0, p1, p2, d0, d1, d2;
    int64_t IW, IH, ID, IC, KW, KH, KD, OW, OH, OD, OC, N;
    bool is_3d;
    bool wide;  // the register tiles may take 16-column vectors
    int64_t last_ow;  // a flattened plane's shorter last row (see conv_tile_flatten), 0 for none
};

// Position of a patch, stepped one patch at a time so that the unfold and the
// scatter do no division per patch.
struct patch_pos {
    int64_t b, oz, oy, ox;
};

patch_pos patch_pos_of(const conv_shape& c, int64_t p) {
    patch_pos q;
    q.ox = p % c.OW;
    p /= c.OW;
    q.oy = p % c.OH;
    p /= c.OH;
    q.oz = p % c.OD;
    q.b = p / c.OD;
    return q;
}

void patch_pos_next(const conv_shape& c, patch_pos& q) {
    if (++q.ox < c.OW) return;
    q.ox = 0;
    if (++q.oy < c.OH) return;
    q.oy = 0;
    if (++q.oz < c.OD) return;
    q.oz = 0;
    ++q.b;
}

// Byte offset of row y, depth z of channel ch in batch b of t.
inline int64_t conv_row_offset(const conv_shape& c, const ovra_tensor* t, int64_t channels, int64_t b, int64_t ch,
                               int64_t z, int64_t y) {
    int64_t off = y * (int64_t)t->nb[1];
    off += c.is_3d ? z * (int64_t)t->nb[2] + (b * channels + ch) * (int64_t)t->nb[3]
                   : ch * (int64_t)t->nb[2] + b * (int64_t)t->nb[3];
    return off;
}

// Unfolds the patch at q into row (float[knl_n]). Each kernel row is one run
// of taps inside the input between runs of padding zeros.
void conv_unfold_patch(const conv_shape& c, const ovra_tensor* in, const patch_pos& q, float* row) {
    const int64_t x0 = q.ox * c.s0 - c.p0;
    // Taps kx in [kx0, kx1) read columns 0 .. IW-1 (a dilation below 1 falls back to one check a tap).
    int64_t kx0 = 0, kx1 = c.KW;
    if (c.d0 >= 1) {
        kx0 = x0 >= 0 ? 0 : min64((-x0 + c.d0 - 1) / c.d0, c.KW);
        kx1 = c.IW - x0 <= 0 ? kx0 : max64(kx0, min64((c.IW - x0 + c.d0 - 1) / c.d0, c.KW));
    }
    const int64_t nb0 = (int64_t)in->nb[0];
    const bool unit = c.d0 == 1 && nb0 == (int64_t)sizeof(float);
    for (int64_t ic = 0; ic < c.IC; ++ic) {
        for (int64_t kz = 0; kz < c.KD; ++kz) {
            const int64_t sz = q.oz * c.s2 + kz * c.d2 - c.p2;
            for (int64_t ky = 0; ky < c.KH; ++ky) {
                float* r = row + ((ic * c.KD + kz) * c.KH + ky) * c.KW;
                const int64_t sy = q.oy * c.s1 + ky * c.d1 - c.p1;
                if (sy < 0 || sy >= c.IH || sz < 0 || sz >= c.ID) {
                    memset(r, 0, (size_t)c.KW * sizeof(float));
                    continue;
                }
                const char* src = cptr(in) + conv_row_offset(c, in, c.IC, q.b, ic, sz, sy);
                memset(r, 0, (size_t)kx0 * sizeof(float));
                if (unit) {
                    memcpy(r + kx0, src + (x0 + kx0) * nb0, (size_t)(kx1 - kx0) * sizeof(float));
                } else {
                    for (int64_t kx = kx0; kx < kx1; ++kx) {
                        const int64_t sx = x0 + kx * c.d0;
                        if (sx >= 0 && sx < c.IW) memcpy(r + kx, src + sx * nb0, sizeof(float));
                        else r[kx] = 0.0f;
                    }
                }
                memset(r + kx1, 0, (size_t)(c.KW - kx1) * sizeof(float));
            }
        }
    }
}

// Writes the outputs of patches [p, p + n) (out: n rows of OC values) plane by
// plane, one output row at a time.
void conv_scatter_patches(const conv_shape& c, ovra_tensor* dst, int64_t p, int64_t n, const float* out) {
    patch_pos q = patch_pos_of(c, p);
    const int64_t nb0 = (int64_t)dst->nb[0];
    while (n > 0) {
        const int64_t run = min64(n, c.OW - q.ox);
        for (int64_t oc = 0; oc < c.OC; ++oc) {
            char* d = mptr(dst) + conv_row_offset(c, dst, c.OC, q.b, oc, q.oz, q.oy) + q.ox * nb0;
            const float* o = out + oc;
            for (int64_t j = 0; j < run; ++j) memcpy(d + j * nb0, o + j * c.OC, sizeof(float));
        }
        out += run * c.OC;
        n -= run;
        q.ox += run - 1;
        patch_pos_next(c, q);
    }
}

// Few output channels make the product of the patches a chain of short dot
// products whose cost is the unfold and the bookkeeping, not arithmetic. These
// convolutions run directly instead: each output row, split over the threads,
// accumulates every tap along the row, in one fixed order, so the result does
// not depend on the thread count. That order is this library's own, for
// speed: against the product of the unfolded patches it differs only by
// rounding in the last bits.
// The unfold also costs a copy per kernel row of every patch, which the
// product repays only with outputs times kernel width well above what a
// 2 x 3 up-sampling kernel of 16 outputs gives: such convolutions run
// directly too.
const int64_t k_direct_conv_max_outputs = 8;
const int64_t k_direct_conv_max_output_columns = 64;

bool conv_direct_fits(const conv_shape& c, const ovra_tensor* in, const ovra_tensor* dst) {
    const bool few = c.OC <= k_direct_conv_max_outputs || c.OC * c.KW <= k_direct_conv_max_output_columns;
    return few && in->nb[0] == sizeof(float) && dst->nb[0] == sizeof(float);
}

// Walks the kernel rows of output rows oy .. oy + R - 1 (plane oz of batch b)
// in their fixed order, channel, depth, row: `row(src, kr)` gets the R input
// rows each reads (null for a row in the padding) and the kernel row of KW
// taps. Depths in the padding are skipped.
template <int R, typename knl_t, typename row_fn>
inline void conv_walk_kernel_rows(const knl_t* k, const ovra_tensor* in, const conv_shape& c, int64_t b, int64_t oz,
                                  int64_t oy, row_fn row) {
    for (int64_t ic = 0; ic < c.IC; ++ic) {
        for (int64_t kz = 0; kz < c.KD; ++kz) {
            const int64_t sz = oz * c.s2 + kz * c.d2 - c.p2;
            if (sz < 0 || sz >= c.ID) continue;
            for (int64_t ky = 0; ky < c.KH; ++ky) {
                const float* src[R];
                for (int rr = 0; rr < R; ++rr) {
                    const int64_t sy = (oy + rr) * c.s1 + ky * c.d1 - c.p1;
                    src[rr] = sy < 0 || sy >= c.IH ? nullptr
                                                   : reinterpret_cast<const float*>(
                                                         cptr(in) + conv_row_offset(c, in, c.IC, b, ic, sz, sy));
                }
                row(src, k + ((ic * c.KD + kz) * c.KH + ky) * c.KW);
            }
        }
    }
}

// Stride 1: the columns every tap reads inside the input run in register tiles
// of NV vectors over R neighbouring output rows (independent chains for short
// rows); each output still adds its taps in the order of the rows form below
// and skips the same ones, so the values are the same.
template <int NV, int R, typename knl_t, typename widen_fn>
void conv_direct_tile(const knl_t* k, const ovra_tensor* in, const conv_shape& c, int64_t b, int64_t oz, int64_t oy,
                      int64_t ox, float* const* d, widen_fn widen) {
    __m256 acc[R][NV];
    for (int rr = 0; rr < R; ++rr)
        for (int v = 0; v < NV; ++v) acc[rr][v] = _mm256_setzero_ps();
    conv_walk_kernel_rows<R>(k, in, c, b, oz, oy, [&](const float* const* src, const knl_t* kr) {
        for (int64_t kx = 0; kx < c.KW; ++kx) {
            const __m256 w = _mm256_set1_ps(widen(kr[kx]));
            for (int rr = 0; rr < R; ++rr) {
                if (src[rr] == nullptr) continue;
                const float* sp = src[rr] + (ox - c.p0) + kx * c.d0;
                for (int v = 0; v < NV; ++v) {
                    acc[rr][v] = _mm256_add_ps(acc[rr][v], _mm256_mul_ps(w, _mm256_loadu_ps(sp + 8 * v)));
                }
            }
        }
    });
    for (int rr = 0; rr < R; ++rr)
        for (int v = 0; v < NV; ++v) _mm256_storeu_ps(d[rr] + ox + 8 * v, acc[rr][v]);
}

// Outputs [ox, ox + lanes) near an edge of R stride-1 rows: lane by lane only
// the taps that read inside the input (outputs [lo[kx], hi[kx]) for tap column
// kx) are loaded and added, the others leave the lane as it was, so each output
// gets the same sums as in the rows form.
template <int R, typename knl_t, typename widen_fn>
void conv_direct_edge(const knl_t* k, const ovra_tensor* in, const conv_shape& c, int64_t b, int64_t oz, int64_t oy,
                      int64_t ox, int lanes, const int64_t* lo, const int64_t* hi, float* const* d, widen_fn widen) {
    const __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    auto lane_mask = [&](int64_t first, int64_t end) {
        return _mm256_and_si256(_mm256_cmpgt_epi32(idx, _mm256_set1_epi32((int)first - 1)),
                                _mm256_cmpgt_epi32(_mm256_set1_epi32((int)end), idx));
    };
    __m256 acc[R];
    for (int rr = 0; rr < R; ++rr) acc[rr] = _mm256_setzero_ps();
    conv_walk_kernel_rows<R>(k, in, c, b, oz, oy, [&](const float* const* src, const knl_t* kr) {
        for (int64_t kx = 0; kx < c.KW; ++kx) {
            const int64_t first = max64(lo[kx] - ox, 0), end = min64(hi[kx] - ox, lanes);
            if (first >= end) continue;
            const __m256i m = lane_mask(first, end);
            const __m256 w = _mm256_set1_ps(widen(kr[kx]));
            for (int rr = 0; rr < R; ++rr) {
                if (src[rr] == nullptr) continue;
                // Lanes outside the mask are neither read nor changed.
                const __m256 x = _mm256_maskload_ps(src[rr] + (kx * c.d0 - c.p0 + ox), m);
                const __m256 sum = _mm256_add_ps(acc[rr], _mm256_mul_ps(w, x));
                acc[rr] = _mm256_blendv_ps(acc[rr], sum, _mm256_castsi256_ps(m));
            }
        }
    });
    for (int rr = 0; rr < R; ++rr) _mm256_maskstore_ps(d[rr] + ox, lane_mask(0, lanes), acc[rr]);
}

// R neighbouring stride-1 output rows from oy: wide tiles row by row (they
// have chains enough), the 8-column tiles and the edges over all R rows.
template <int R, typename knl_t, typename widen_fn>
void conv_direct_row_group(const knl_t* k, const ovra_tensor* in, const conv_shape& c, int64_t b, int64_t oz,
                           int64_t oy, int64_t x_lo, int64_t x_hi, const int64_t* lo, const int64_t* hi,
                           float* const* d, widen_fn widen) {
    for (int64_t ox = 0; ox < x_lo; ox += 8) {
        conv_direct_edge<R>(k, in, c, b, oz, oy, ox, (int)min64(8, x_lo - ox), lo, hi, d, widen);
    }
    int64_t ox = x_lo;
    for (int rr = 0; rr < R; ++rr) {
        ox = x_lo;
        for (; ox + 96 <= x_hi; ox += 96) conv_direct_tile<12, 1>(k, in, c, b, oz, oy + rr, ox, d + rr, widen);
        for (; ox + 32 <= x_hi; ox += 32) conv_direct_tile<4, 1>(k, in, c, b, oz, oy + rr, ox, d + rr, widen);
    }
    for (; ox + 8 <= x_hi; ox += 8) conv_direct_tile<1, R>(k, in, c, b, oz, oy, ox, d, widen);
    for (; ox < c.OW; ox += 8) {
        conv_direct_edge<R>(k, in, c, b, oz, oy, ox, (int)min64(8, c.OW - ox), lo, hi, d, widen);
    }
}

template <typename knl_t, typename widen_fn>
void conv_direct_rows(const ovra_compute_params* params, const knl_t* kernel, const ovra_tensor* in,
                      ovra_tensor* dst, const conv_shape& c, conv_scratch& s, widen_fn widen) {
    const int64_t knl_n = c.KW * c.KH * c.KD * c.IC;
    // Outputs [lo, hi) of tap column kx read input columns 0 .. IW-1; with stride 1,
    // outputs [x_lo, x_hi) read every tap column inside the input.
    int64_t* lo = s.take<int64_t>(c.KW);
    int64_t* hi = s.take<int64_t>(c.KW);
    int64_t x_lo = 0, x_hi = c.OW;
    for (int64_t kx = 0; kx < c.KW; ++kx) {
        const int64_t off = kx * c.d0 - c.p0;
        lo[kx] = off >= 0 ? 0 : min64((-off + c.s0 - 1) / c.s0, c.OW);
        hi[kx] = c.IW - off <= 0 ? lo[kx] : max64(lo[kx], min64((c.IW - off + c.s0 - 1) / c.s0, c.OW));
        x_lo = max64(x_lo, lo[kx]);
        x_hi = min64(x_hi, hi[kx]);
    }
    if (x_hi < x_lo) x_lo = x_hi = 0;

    int64_t r0, r1;
    block_range(c.N * c.OC * c.OD * c.OH, params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1;) {
        const int64_t oy = r % c.OH, oz = (r / c.OH) % c.OD, oc = (r / (c.OH * c.OD)) % c.OC;
        const int64_t b = r / (c.OH * c.OD * c.OC);
        float* d = reinterpret_cast<float*>(mptr(dst) + conv_row_offset(c, dst, c.OC, b, oc, oz, oy));
        const knl_t* k = kernel + oc * knl_n;
        if (c.s0 == 1) {
            // Eight or four rows of one plane at a time where the thread's share has them.
            const int group = oy + 8 <= c.OH && r + 8 <= r1 ? 8 : oy + 4 <= c.OH && r + 4 <= r1 ? 4 : 1;
            if (group > 1) {
                float* rows[8];
                for (int rr = 0; rr < group; ++rr) {
                    rows[rr] = reinterpret_cast<float*>(mptr(dst) + conv_row_offset(c, dst, c.OC, b, oc, oz, oy + rr));
                }
                if (group == 8) {
                    conv_direct_row_group<8>(k, in, c, b, oz, oy, x_lo, x_hi, lo, hi, rows, widen);
                } else {
                    conv_direct_row_group<4>(k, in, c, b, oz, oy, x_lo, x_hi, lo, hi, rows, widen);
                }
                r += group;
            } else {
                conv_direct_row_group<1>(k, in, c, b, oz, oy, x_lo, x_hi, lo, hi, &d, widen);
                r += 1;
            }
            continue;
        }
        ++r;
        for (int64_t ox = 0; ox < c.OW; ++ox) d[ox] = 0.0f;
        conv_walk_kernel_rows<1>(k, in, c, b, oz, oy, [&](const float* const* src, const knl_t* kr) {
            if (src[0] == nullptr) return;
            for (int64_t kx = 0; kx < c.KW; ++kx) {
                const float w = widen(kr[kx]);
                const int64_t off = kx * c.d0 - c.p0;
                for (int64_t ox = lo[kx]; ox < hi[kx]; ++ox) d[ox] += w * src[0][ox * c.s0 + off];
            }
        });
    }
}

// ---- 2-D stride-1 convolutions in register tiles over channels and columns ----

// A tile holds OCB output channels x NV vectors of 8 neighbouring columns of one
// output row; every input channel and kernel tap is added inside it, so each
// input vector loaded serves OCB channels and each weight NV vectors. An output
// sums its taps in the order channel, kernel row, kernel column, one fused
// multiply-add each, whatever the tile or the thread: the result does not depend
// on the thread count. Kernel rows in the padding are skipped; tiles at the left
// and right edges read zero-padded copies of the input rows.
// Beyond this many taps an output's kernel and input rows outgrow the first-level
// cache, and the product of the unfolded patches, blocked for the caches, wins.
const int64_t k_tile_conv_max_taps = 1024;
// Bound on the padded copies a thread keeps for one output row.
const int64_t k_tile_conv_max_padded = int64_t(1) << 22;

// The input rows one output row reads, one per (channel, kernel row), null in
// the padding: `in` straight from the input at column x - p0, `left` and
// `right` from zero-padded copies of the columns the edge tiles read (padded
// column i is input column i - p0; the right copy starts at right0). A
// channel's copies are kept in `span` slots, input row y in slot y mod span,
// so that the next output row copies only the input rows it adds.
struct conv_tile_rows_of {
    const float** in = nullptr;
    const float** left = nullptr;
    const float** right = nullptr;
    float* left_copy = nullptr;
    float* right_copy = nullptr;
    int64_t* slot_row = nullptr;  // the input row each slot holds, -1 for none
    int64_t left_n = 0, right0 = 0, right_n = 0, span = 1;
    bool copies = true;  // false where every tile reads inside the input rows
    int64_t b = -1, oy = -1;
};

// Input rows from the first to the last that one output row reads.
inline int64_t conv_tile_span(const conv_shape& c) { return (c.KH - 1) * c.d1 + 1; }

// Rows wider than 16 columns take tiles of 16-column vectors where the CPU has
// them, in blocks of eight channels three vectors wide (each input vector
// read serves every channel of a block), then of four six wide and of two
// and one eight wide. Each output still adds the same taps in the same order,
// so the values are those of the 8-column tiles.
inline bool conv_tile_zmm(const conv_shape& c) { return c.wide && (c.OW > 16 || c.s1 == 1); }

// Rows of 16 columns or fewer at row stride 1, or of up to 48 whose last
// vector would hold fewer columns than the kernel's reach, would leave much of
// a 16-column vector idle: with such vectors a band of output rows is one long
// row over a zero-padded copy of the input rows it reads, each padded row as
// wide as the input with its padding (an output's taps then lie kernel rows
// one padded row apart), in bands of about 144 outputs. The padded row's
// columns past the output are computed and dropped. A kernel row in the
// padding adds its taps times zero, which leaves a finite sum as it is.
inline int64_t conv_plane_width(const conv_shape& c) { return c.OW + (c.KW - 1) * c.d0; }
inline bool conv_tile_plane(const conv_shape& c) {
    return c.wide && c.s1 == 1 && (c.OW <= 16 || (c.OW <= 48 && (c.OW + 15) / 16 * 16 > conv_plane_width(c)));
}
inline int64_t conv_plane_bands(const conv_shape& c) {
    return min64(c.OH, (c.OH * conv_plane_width(c) + 143) / 144);
}
inline int64_t conv_plane_band_rows(const conv_shape& c) {
    const int64_t n = conv_plane_bands(c);
    return (c.OH + n - 1) / n;
}
inline int conv_tile_zmm_vectors(int64_t ocb) { return ocb == 8 ? 3 : ocb == 4 ? 6 : 8; }

// Output channels in blocks of `main` channels, then at most one block each
// of four, two and one for the rest. Rows of eight columns or fewer take
// blocks of eight channels one vector wide, rows of up to 16 blocks of six two
// vectors wide, wider rows blocks of four three vectors wide (of eight with
// 16-column vectors, above): each tile keeps
// eight or more independent sums, whatever the row's width. The choice depends
// on the shape alone, so the split is the same at every thread count.
struct conv_tile_blocks {
    int64_t main, full, n;
    int rest[3];
    int n_rest;
};

inline conv_tile_blocks conv_tile_blocks_of(const conv_shape& c) {
    conv_tile_blocks b;
    b.main = conv_tile_zmm(c) ? (c.OC >= 8 ? 8 : 4) : c.OW <= 8 && c.OC >= 8 ? 8 : c.OW <= 16 && c.OC >= 6 ? 6 : 4;
    b.full = c.OC / b.main;
    const int64_t rest = c.OC % b.main;
    b.n_rest = 0;
    for (int size : {4, 2, 1}) {
        if (rest & size) b.rest[b.n_rest++] = size;
    }
    b.n = b.full + b.n_rest;
    return b;
}

// Vectors of eight columns a tile of ocb channels holds.
inline int conv_tile_vectors(int64_t ocb) { return ocb == 8 ? 1 : ocb == 6 ? 2 : ocb == 4 ? 3 : ocb == 2 ? 6 : 8; }

// Columns a tile of ocb channels holds.
inline int64_t conv_tile_columns(int64_t ocb, bool zmm) {
    return zmm ? 16 * conv_tile_zmm_vectors(ocb) : 8 * conv_tile_vectors(ocb);
}

// Reach of a tile beyond its first column: the widest tile the channel blocks
// take and its kernel taps.
inline int64_t conv_tile_reach(const conv_shape& c) {
    const conv_tile_blocks b = conv_tile_blocks_of(c);
    const bool zmm = conv_tile_zmm(c);
    int64_t widest = b.full > 0 ? conv_tile_columns(b.main, zmm) : 0;
    for (int i = 0; i < b.n_rest; ++i) widest = max64(widest, conv_tile_columns(b.rest[i], zmm));
    return widest + (c.KW - 1) * c.d0;
}

// Padded columns [i0, i0 + n) of row into copy: input column i - p0, zero outside.
inline void conv_pad_copy(const float* row, const conv_shape& c, int64_t i0, int64_t n, float* copy) {
    const int64_t lo = min64(n, max64(0, c.p0 - i0)), hi = max64(lo, min64(n, c.IW + c.p0 - i0));
    for (int64_t i = 0; i < lo; ++i) copy[i] = 0.0f;
    if (hi > lo) memcpy(copy + lo, row + (i0 + lo - c.p0), (size_t)(hi - lo) * sizeof(float));
    for (int64_t i = hi; i < n; ++i) copy[i] = 0.0f;
}

// The copies' widths and slots.
void conv_tile_rows_dims(conv_tile_rows_of& r, const conv_shape& c) {
    const int64_t total = c.OW + conv_tile_reach(c);
    r.left_n = min64(total, c.p0 + conv_tile_reach(c));
    r.right0 = max64(0, c.IW + c.p0 - conv_tile_reach(c));
    r.right_n = total - r.right0;
    if (r.left_n >= r.right0) {
        // Narrow rows: one copy of the whole padded row.
        r.left_n = total;
        r.right0 = total;
        r.right_n = 0;
    }
    r.span = conv_tile_span(c);
}

void conv_tile_rows_need(conv_need& need, const conv_shape& c) {
    conv_tile_rows_of r;
    conv_tile_rows_dims(r, c);
    const int64_t n = c.IC * c.KH;
    for (int i = 0; i < 3; ++i) need.add<const float*>(n);
    need.add<float>(c.IC * r.span * r.left_n);
    need.add<float>(c.IC * r.span * r.right_n);
    need.add<int64_t>(c.IC * r.span);
}

void conv_tile_rows_prepare(conv_tile_rows_of& r, const conv_shape& c, conv_scratch& s) {
    conv_tile_rows_dims(r, c);
    const int64_t n = c.IC * c.KH;
    r.in = s.take<const float*>(n);
    r.left = s.take<const float*>(n);
    r.right = s.take<const float*>(n);
    std::fill(r.in, r.in + n, nullptr);
    std::fill(r.left, r.left + n, nullptr);
    std::fill(r.right, r.right + n, nullptr);
    const int64_t left_n = c.IC * r.span * r.left_n, right_n = c.IC * r.span * r.right_n;
    r.left_copy = s.take<float>(left_n);
    r.right_copy = s.take<float>(right_n);
    std::fill(r.left_copy, r.left_copy + left_n, 0.0f);
    std::fill(r.right_copy, r.right_copy + right_n, 0.0f);
    r.slot_row = s.take<int64_t>(c.IC * r.span);
    std::fill(r.slot_row, r.slot_row + c.IC * r.span, -1);
}

bool conv_tile_rows_fit(const conv_shape& c) {
    const int64_t total = c.OW + conv_tile_reach(c);
    const int64_t copied = min64(total, 2 * (c.p0 + conv_tile_reach(c)));
    return c.p0 >= 0 && c.p0 <= c.IW && c.IC * conv_tile_span(c) * copied <= k_tile_conv_max_padded;
}

void conv_tile_rows_load(conv_tile_rows_of& r, const conv_shape& c, const ovra_tensor* in, int64_t b, int64_t oy) {
    if (r.b == b && r.oy == oy) return;
    if (r.b != b) std::fill(r.slot_row, r.slot_row + c.IC * r.span, -1);
    r.b = b;
    r.oy = oy;
    for (int64_t ic = 0; ic < c.IC; ++ic) {
        for (int64_t ky = 0; ky < c.KH; ++ky) {
            const size_t k = (size_t)(ic * c.KH + ky);
            const int64_t sy = oy * c.s1 + ky * c.d1 - c.p1;
            if (sy < 0 || sy >= c.IH) {
                r.in[k] = r.left[k] = r.right[k] = nullptr;
                continue;
            }
            const float* row = reinterpret_cast<const float*>(cptr(in) + conv_row_offset(c, in, c.IC, b, ic, 0, sy));
            const size_t slot = (size_t)(ic * r.span + sy % r.span);
            r.in[k] = row;
            r.left[k] = r.left_copy + slot * r.left_n;
            r.right[k] = r.right_copy + slot * r.right_n;
            if (!r.copies || r.slot_row[slot] == sy) continue;
            r.slot_row[slot] = sy;
            conv_pad_copy(row, c, 0, r.left_n, r.left_copy + slot * r.left_n);
            conv_pad_copy(row, c, r.right0, r.right_n, r.right_copy + slot * r.right_n);
        }
    }
}

// Outputs [ox, ox + lanes) of OCB channels; rows[k] + off is where tap column 0
// of (channel, kernel row) k reads for column ox; w is the block's first channel
// of the kernel, the others follow a channel's taps apart.
template <int OCB, int NV>
void conv_tile(const conv_shape& c, const float* w, const float* const* rows, int64_t off, int64_t ox, int lanes,
               float* const* d, int64_t cs) {
    __m256 acc[OCB][NV];
    _Pragma("GCC unroll 16")
    for (int j = 0; j < OCB; ++j)
        _Pragma("GCC unroll 16")
        for (int v = 0; v < NV; ++v) acc[j][v] = _mm256_setzero_ps();
    const int64_t n = c.IC * c.KH;
    const int64_t ws = n * c.KW;
    for (int64_t k = 0; k < n; ++k, w += c.KW) {
        if (rows[k] == nullptr) continue;
        const float* src = rows[k] + off;
        for (int64_t kx = 0; kx < c.KW; ++kx) {
            const float* sp = src + kx * c.d0;
            const float* wk = w + kx;
            if (OCB * NV + OCB < 16) {
                __m256 wv[OCB];
                _Pragma("GCC unroll 16")
                for (int j = 0; j < OCB; ++j) wv[j] = _mm256_broadcast_ss(wk + j * ws);
                _Pragma("GCC unroll 16")
                for (int v = 0; v < NV; ++v) {
                    __m256 x = _mm256_loadu_ps(sp + 8 * v);
                    // One load for all OCB channels, not one folded into each multiply-add.
                    __asm__("" : "+x"(x));
                    _Pragma("GCC unroll 16")
                    for (int j = 0; j < OCB; ++j) acc[j][v] = _mm256_fmadd_ps(wv[j], x, acc[j][v]);
                }
            } else {
                __m256 x[NV];
                _Pragma("GCC unroll 16")
                for (int v = 0; v < NV; ++v) {
                    x[v] = _mm256_loadu_ps(sp + 8 * v);
                    __asm__("" : "+x"(x[v]));
                }
                _Pragma("GCC unroll 16")
                for (int j = 0; j < OCB; ++j) {
                    const __m256 wv = _mm256_broadcast_ss(wk + j * ws);
                    _Pragma("GCC unroll 16")
                    for (int v = 0; v < NV; ++v) acc[j][v] = _mm256_fmadd_ps(wv, x[v], acc[j][v]);
                }
            }
        }
    }
    // Whole tiles of channels that a copy puts side by side in its columns
    // (pairs two floats apart, fours four apart) are interleaved in registers.
    if constexpr (OCB % 4 == 0) {
        bool fours = lanes == 8 * NV && cs == 4;
        for (int j = 0; fours && j < OCB; j += 4) {
            fours = d[j + 1] == d[j] + 1 && d[j + 2] == d[j] + 2 && d[j + 3] == d[j] + 3;
        }
        if (fours) {
            _Pragma("GCC unroll 16")
            for (int j = 0; j < OCB; j += 4) {
                _Pragma("GCC unroll 16")
                for (int v = 0; v < NV; ++v) {
                    const __m256 t0 = _mm256_unpacklo_ps(acc[j][v], acc[j + 1][v]);
                    const __m256 t1 = _mm256_unpackhi_ps(acc[j][v], acc[j + 1][v]);
                    const __m256 t2 = _mm256_unpacklo_ps(acc[j + 2][v], acc[j + 3][v]);
                    const __m256 t3 = _mm256_unpackhi_ps(acc[j + 2][v], acc[j + 3][v]);
                    const __m256 c0 = _mm256_shuffle_ps(t0, t2, 0x44), c1 = _mm256_shuffle_ps(t0, t2, 0xEE);
                    const __m256 c2 = _mm256_shuffle_ps(t1, t3, 0x44), c3 = _mm256_shuffle_ps(t1, t3, 0xEE);
                    float* o = d[j] + 4 * (ox + 8 * v);
                    _mm256_storeu_ps(o, _mm256_permute2f128_ps(c0, c1, 0x20));
                    _mm256_storeu_ps(o + 8, _mm256_permute2f128_ps(c2, c3, 0x20));
                    _mm256_storeu_ps(o + 16, _mm256_permute2f128_ps(c0, c1, 0x31));
                    _mm256_storeu_ps(o + 24, _mm256_permute2f128_ps(c2, c3, 0x31));
                }
            }
            return;
        }
    }
    if constexpr (OCB % 2 == 0) {
        bool pairs = lanes == 8 * NV && cs == 2;
        for (int j = 0; pairs && j < OCB; j += 2) pairs = d[j + 1] == d[j] + 1;
        if (pairs) {
            _Pragma("GCC unroll 16")
            for (int j = 0; j < OCB; j += 2) {
                _Pragma("GCC unroll 16")
                for (int v = 0; v < NV; ++v) {
                    const __m256 lo = _mm256_unpacklo_ps(acc[j][v], acc[j + 1][v]);
                    const __m256 hi = _mm256_unpackhi_ps(acc[j][v], acc[j + 1][v]);
                    float* o = d[j] + 2 * (ox + 8 * v);
                    _mm256_storeu_ps(o, _mm256_permute2f128_ps(lo, hi, 0x20));
                    _mm256_storeu_ps(o + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
                }
            }
            return;
        }
    }
    _Pragma("GCC unroll 16")
    for (int j = 0; j < OCB; ++j) {
        if (lanes == 8 * NV && cs == 1) {
            _Pragma("GCC unroll 16")
            for (int v = 0; v < NV; ++v) _mm256_storeu_ps(d[j] + ox + 8 * v, acc[j][v]);
        } else {
            float out[8 * NV];
            _Pragma("GCC unroll 16")
            for (int v = 0; v < NV; ++v) _mm256_storeu_ps(out + 8 * v, acc[j][v]);
            // Columns cs floats apart (a copy the outputs go straight into): each value to its place.
            for (int i = 0; i < lanes; ++i) d[j][(ox + i) * cs] = out[i];
        }
    }
}

// A tile of NV vectors at ox, from the input or, at an edge, from a padded copy.
template <int OCB, int NV>
void conv_tile_at(const conv_shape& c, const conv_tile_rows_of& r, const float* w, int64_t ox, int lanes,
                  float* const* d, int64_t cs) {
    const int64_t width = 8 * NV + (c.KW - 1) * c.d0;
    const int64_t x0 = ox - c.p0;
    if (x0 >= 0 && x0 + width <= c.IW) conv_tile<OCB, NV>(c, w, r.in, x0, ox, lanes, d, cs);
    else if (ox + width <= r.left_n) conv_tile<OCB, NV>(c, w, r.left, ox, ox, lanes, d, cs);
    else conv_tile<OCB, NV>(c, w, r.right, ox - r.right0, ox, lanes, d, cs);
}

// The last rem < 8 * NV columns of a row in one tile just wide enough.
template <int OCB, int NV>
void conv_tile_tail(const conv_shape& c, const conv_tile_rows_of& r, const float* w, int64_t ox, int rem,
                    float* const* d, int64_t cs) {
    if constexpr (NV > 1) {
        if ((rem + 7) / 8 < NV) {
            conv_tile_tail<OCB, NV - 1>(c, r, w, ox, rem, d, cs);
            return;
        }
    }
    conv_tile_at<OCB, NV>(c, r, w, ox, rem, d, cs);
}

// Rows a and b of n floats interleaved into out: a[0], b[0], a[1], b[1], ...
void conv_interleave_2_ymm(const float* a, const float* b, int64_t n, float* out) {
    int64_t x = 0;
    for (; x + 8 <= n; x += 8) {
        const __m256 va = _mm256_loadu_ps(a + x), vb = _mm256_loadu_ps(b + x);
        const __m256 lo = _mm256_unpacklo_ps(va, vb), hi = _mm256_unpackhi_ps(va, vb);
        _mm256_storeu_ps(out + 2 * x, _mm256_permute2f128_ps(lo, hi, 0x20));
        _mm256_storeu_ps(out + 2 * x + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
    }
    for (; x < n; ++x) {
        out[2 * x] = a[x];
        out[2 * x + 1] = b[x];
    }
}

// One output row of a channel block: wide tiles, then one for the rest.
template <int OCB, int NV>
void conv_tile_row(const conv_shape& c, const conv_tile_rows_of& r, const float* w, float* const* d, int64_t cs) {
    int64_t ox = 0;
    for (; ox + 8 * NV <= c.OW; ox += 8 * NV) conv_tile_at<OCB, NV>(c, r, w, ox, 8 * NV, d, cs);
    if (ox < c.OW) conv_tile_tail<OCB, NV>(c, r, w, ox, (int)(c.OW - ox), d, cs);
}

OVRA_CPU_TARGET_BEGIN("avx2,fma,f16c,avx512f,avx512vl")

// One kernel tap of a tile below: NV vectors from sp (the last one masked),
// each times the OCB weights from wk, ws apart.
template <int OCB, int NV>
inline __attribute__((always_inline)) void conv_tile_zmm_tap(__m512 (&acc)[OCB][NV], const float* sp, const float* wk,
                                                             int64_t ws, __mmask16 last) {
    __m512 x[NV];
    _Pragma("GCC unroll 16")
    for (int v = 0; v < NV; ++v) {
        x[v] = v + 1 < NV ? _mm512_loadu_ps(sp + 16 * v) : _mm512_maskz_loadu_ps(last, sp + 16 * v);
        // One load for all OCB channels, not one folded into each multiply-add.
        OVRA_CPU_ZMM_KEEP(x[v]);
    }
    _Pragma("GCC unroll 16")
    for (int j = 0; j < OCB; ++j) {
        const __m512 wv = _mm512_set1_ps(wk[j * ws]);
        _Pragma("GCC unroll 16")
        for (int v = 0; v < NV; ++v) acc[j][v] = _mm512_fmadd_ps(wv, x[v], acc[j][v]);
    }
}

// The mask of the last of NV vectors holding lanes columns, the tile's
// accumulators cleared, and their stores to columns ox .. ox + lanes of each
// of the OCB rows d, the last vector masked.
template <int NV>
inline __mmask16 conv_tile_zmm_last(int lanes) {
    return (__mmask16)(lanes >= 16 * NV ? 0xFFFF : (1u << (lanes - 16 * (NV - 1))) - 1);
}

template <int OCB, int NV>
inline __attribute__((always_inline)) void conv_tile_zmm_zero(__m512 (&acc)[OCB][NV]) {
    _Pragma("GCC unroll 16")
    for (int j = 0; j < OCB; ++j)
        _Pragma("GCC unroll 16")
        for (int v = 0; v < NV; ++v) acc[j][v] = _mm512_setzero_ps();
}

template <int OCB, int NV>
inline __attribute__((always_inline)) void conv_tile_zmm_store(const __m512 (&acc)[OCB][NV], float* const* d,
                                                               int64_t ox, __mmask16 last) {
    _Pragma("GCC unroll 16")
    for (int j = 0; j < OCB; ++j) {
        _Pragma("GCC unroll 16")
        for (int v = 0; v + 1 < NV; ++v) _mm512_storeu_ps(d[j] + ox + 16 * v, acc[j][v]);
        _mm512_mask_storeu_ps(d[j] + ox + 16 * (NV - 1), last, acc[j][NV - 1]);
    }
}

// The tile above with NV vectors of 16 columns, lanes of them stored (the
// last vector masked: nothing past lanes is read or written), columns one
// float apart.
template <int OCB, int NV>
void conv_tile_zmm_run(const conv_shape& c, const float* w, const float* const* rows, int64_t off, int64_t ox,
                       int lanes, float* const* d) {
    const __mmask16 last = conv_tile_zmm_last<NV>(lanes);
    __m512 acc[OCB][NV];
    conv_tile_zmm_zero<OCB, NV>(acc);
    const int64_t n = c.IC * c.KH;
    const int64_t ws = n * c.KW;
    // One tap a kernel row (pointwise convolutions, and the rows of a 1-wide
    // kernel) in a loop of its own: no inner loop to enter for each row.
    if (c.KW == 1) {
        for (int64_t k = 0; k < n; ++k) {
            const float* sp = rows[k];
            if (sp == nullptr) continue;
            sp += off;
            conv_tile_zmm_tap<OCB, NV>(acc, sp, w + k, ws, last);
        }
    }
    for (int64_t k = 0; c.KW > 1 && k < n; ++k, w += c.KW) {
        if (rows[k] == nullptr) continue;
        const float* src = rows[k] + off;
        for (int64_t kx = 0; kx < c.KW; ++kx) {
            const float* sp = src + kx * c.d0;
            const float* wk = w + kx;
            conv_tile_zmm_tap<OCB, NV>(acc, sp, wk, ws, last);
        }
    }
    conv_tile_zmm_store<OCB, NV>(acc, d, ox, last);
}

// A tile of lanes <= 16 NV columns at ox, from the input or, at an edge, from
// a padded copy; a shorter one takes just the vectors it needs.
template <int OCB, int NV>
void conv_tile_zmm_at(const conv_shape& c, const conv_tile_rows_of& r, const float* w, int64_t ox, int lanes,
                      float* const* d) {
    if constexpr (NV > 1) {
        if ((lanes + 15) / 16 < NV) {
            conv_tile_zmm_at<OCB, NV - 1>(c, r, w, ox, lanes, d);
            return;
        }
    }
    const int64_t width = lanes + (c.KW - 1) * c.d0;
    const int64_t x0 = ox - c.p0;
    if (x0 >= 0 && x0 + width <= c.IW) conv_tile_zmm_run<OCB, NV>(c, w, r.in, x0, ox, lanes, d);
    else if (ox + width <= r.left_n) conv_tile_zmm_run<OCB, NV>(c, w, r.left, ox, ox, lanes, d);
    else conv_tile_zmm_run<OCB, NV>(c, w, r.right, ox - r.right0, ox, lanes, d);
}

template <int OCB, int NV>
void conv_tile_zmm_row(const conv_shape& c, const conv_tile_rows_of& r, const float* w, float* const* d) {
    for (int64_t ox = 0; ox < c.OW; ox += 16 * NV) {
        conv_tile_zmm_at<OCB, NV>(c, r, w, ox, (int)min64(16 * NV, c.OW - ox), d);
    }
}

// Outputs [ox, ox + lanes) of OCB channels of an unpadded pointwise
// convolution: src is input column ox of channel 0, the other channels
// stride floats apart; w holds the block's weights channel after channel
// of the input, OCB together. Each output adds the same products in the same
// order as the tile above, so the bytes are the same; the packed weights and
// the strided rows leave the loop one pointer to step and none to load. Each
// channel row's next tile is fetched while this one is computed: a block
// reads as many rows at once as the input has channels, more streams than
// the hardware follows.
template <int OCB, int NV>
void conv_pointwise_zmm_run(const float* src, int64_t stride, const float* w, int64_t n, int64_t ox, int lanes,
                            float* const* d) {
    const __mmask16 last = conv_tile_zmm_last<NV>(lanes);
    __m512 acc[OCB][NV];
    conv_tile_zmm_zero<OCB, NV>(acc);
    for (int64_t k = 0; k < n; ++k, src += stride, w += OCB) {
        _Pragma("GCC unroll 16")
        for (int v = 0; v < NV; ++v) _mm_prefetch(reinterpret_cast<const char*>(src + 16 * (NV + v)), _MM_HINT_T0);
        conv_tile_zmm_tap<OCB, NV>(acc, src, w, 1, last);
    }
    conv_tile_zmm_store<OCB, NV>(acc, d, ox, last);
}

template <int OCB, int NV>
void conv_pointwise_zmm_row_of(const float* src, int64_t stride, const float* w, int64_t n, int64_t ow,
                               float* const* d) {
    int64_t ox = 0;
    for (; ox + 16 * NV <= ow; ox += 16 * NV) conv_pointwise_zmm_run<OCB, NV>(src + ox, stride, w, n, ox, 16 * NV, d);
    for (; ox < ow; ox += 16) {
        const int lanes = (int)min64(16, ow - ox);
        conv_pointwise_zmm_run<OCB, 1>(src + ox, stride, w, n, ox, lanes, d);
    }
}

// One output row of a block of ocb channels, as conv_pointwise_zmm_run takes it.
void conv_pointwise_zmm_row(const float* src, int64_t stride, const float* w, int64_t n, int ocb, int64_t ow,
                            float* const* d) {
    if (ocb == 8) conv_pointwise_zmm_row_of<8, 3>(src, stride, w, n, ow, d);
    else if (ocb == 4) conv_pointwise_zmm_row_of<4, 6>(src, stride, w, n, ow, d);
    else if (ocb == 2) conv_pointwise_zmm_row_of<2, 8>(src, stride, w, n, ow, d);
    else conv_pointwise_zmm_row_of<1, 8>(src, stride, w, n, ow, d);
}

// The n outputs of one band of a block of ocb channels over a padded copy:
// tiles of the block's vectors, the last one masked.
template <int OCB, int NV>
void conv_plane_band_of(const conv_shape& c, const float* const* rows, const float* w, float* out, int64_t stride,
                        int64_t o, int64_t n) {
    float* d[OCB];
    for (int j = 0; j < OCB; ++j) d[j] = out + j * stride;
    for (; o < n; o += 16 * NV) {
        const int lanes = (int)min64(16 * NV, n - o);
        if constexpr (NV > 1) {
            if (lanes <= 16 * (NV - 1)) {
                conv_plane_band_of<OCB, NV - 1>(c, rows, w, out, stride, o, n);
                return;
            }
        }
        conv_tile_zmm_run<OCB, NV>(c, w, rows, o, o, lanes, d);
    }
}

void conv_plane_band(const conv_shape& c, const float* const* rows, const float* w, int ocb, float* out,
                     int64_t stride, int64_t n) {
    if (ocb == 8) conv_plane_band_of<8, 3>(c, rows, w, out, stride, 0, n);
    else if (ocb == 4) conv_plane_band_of<4, 6>(c, rows, w, out, stride, 0, n);
    else if (ocb == 2) conv_plane_band_of<2, 8>(c, rows, w, out, stride, 0, n);
    else conv_plane_band_of<1, 8>(c, rows, w, out, stride, 0, n);
}

// The first ow columns of `rows` rows of a band's outputs (rows wp floats
// apart) into rows of dst nb1 bytes apart, in masked 16-column moves: the
// rows are short, and a call to copy each would cost more than the move.
void conv_plane_store_rows(const float* out, int64_t wp, char* dst, size_t nb1, int64_t rows, int64_t ow) {
    for (int64_t r = 0; r < rows; ++r) {
        const float* s = out + r * wp;
        float* d = reinterpret_cast<float*>(dst + (size_t)r * nb1);
        for (int64_t x = 0; x < ow; x += 16) {
            const int64_t n = min64(16, ow - x);
            const __mmask16 m = (__mmask16)(n == 16 ? 0xFFFF : (1u << n) - 1);
            _mm512_mask_storeu_ps(d + x, m, _mm512_maskz_loadu_ps(m, s + x));
        }
    }
}


// This compiler's AVX-512 headers start some shuffles from a self-initialised
// undefined value, which it then warns of.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

// r[i] becomes column i of the 16 x 16 matrix whose rows r held.
inline __attribute__((always_inline)) void conv_transpose_16(__m512 (&r)[16]) {
    __m512 t[16];
    _Pragma("GCC unroll 16")
    for (int i = 0; i < 8; ++i) {
        t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
    _Pragma("GCC unroll 16")
    for (int i = 0; i < 4; ++i) {
        const __m512d a = _mm512_castps_pd(t[4 * i]), b = _mm512_castps_pd(t[4 * i + 1]);
        const __m512d c = _mm512_castps_pd(t[4 * i + 2]), d = _mm512_castps_pd(t[4 * i + 3]);
        r[4 * i] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, c));
        r[4 * i + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, c));
        r[4 * i + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(b, d));
        r[4 * i + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(b, d));
    }
    _Pragma("GCC unroll 16")
    for (int i = 0; i < 4; ++i) {
        t[i] = _mm512_shuffle_f32x4(r[i], r[i + 4], 0x88);
        t[i + 4] = _mm512_shuffle_f32x4(r[i], r[i + 4], 0xdd);
        t[i + 8] = _mm512_shuffle_f32x4(r[i + 8], r[i + 12], 0x88);
        t[i + 12] = _mm512_shuffle_f32x4(r[i + 8], r[i + 12], 0xdd);
    }
    _Pragma("GCC unroll 16")
    for (int i = 0; i < 8; ++i) {
        r[i] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0x88);
        r[i + 8] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0xdd);
    }
}

inline __mmask16 conv_lanes_mask(int64_t n) { return (__mmask16)(n >= 16 ? 0xFFFF : (1u << n) - 1); }

// Rows a and b of n floats interleaved into out: a[0], b[0], a[1], b[1], ...
void conv_interleave_2(const float* a, const float* b, int64_t n, float* out) {
    const __m512i lo = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i hi = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    for (int64_t x = 0; x < n; x += 16) {
        const int64_t m = min64(16, n - x);
        const __mmask16 k = conv_lanes_mask(m);
        const __m512 va = _mm512_maskz_loadu_ps(k, a + x), vb = _mm512_maskz_loadu_ps(k, b + x);
        _mm512_mask_storeu_ps(out + 2 * x, conv_lanes_mask(2 * m), _mm512_permutex2var_ps(va, lo, vb));
        if (m > 8) {
            _mm512_mask_storeu_ps(out + 2 * x + 16, conv_lanes_mask(2 * m - 16), _mm512_permutex2var_ps(va, hi, vb));
        }
    }
}

// The weights of ocb channels from oc0 (taps of each channel together) as
// the tiles below read them: tap after tap, the ocb channels together.
void conv_chan_pack(const float* kernel, int64_t oc0, int64_t ocb, int64_t taps, float* packed) {
    for (int64_t t0 = 0; t0 < taps; t0 += 16) {
        const int64_t n = min64(16, taps - t0);
        const __mmask16 m = conv_lanes_mask(n);
        for (int64_t g = 0; g < ocb; g += 16) {
            __m512 r[16];
            _Pragma("GCC unroll 16")
            for (int i = 0; i < 16; ++i) r[i] = _mm512_maskz_loadu_ps(m, kernel + (oc0 + g + i) * taps + t0);
            conv_transpose_16(r);
            for (int64_t i = 0; i < n; ++i) _mm512_storeu_ps(packed + (t0 + i) * ocb + g, r[i]);
        }
    }
}

// Outputs of 16 OCV channels at the n <= P pixels [ox, ox + n) of one row:
// each accumulator holds 16 channels of a pixel, the weights of a tap are
// OCV vectors and each input value is broadcast to them. rows[k] + ox is
// where tap column 0 of (channel, kernel row) k reads for the first pixel
// (null for a row in the padding, skipped as the other tiles skip it); w
// holds the block's weights as conv_chan_pack packs them. Each output adds
// its taps in the order of the other tiles, one fused multiply-add each, so
// the bytes are theirs. The sums are turned into rows of pixels and stored
// to d[j] + ox where the columns are one float apart, else to tile[j][16],
// a row of 16 floats a channel.
template <int OCV, int P, int KW>
void conv_chan_tile(const conv_shape& c, const float* const* rows, const float* w, int64_t ox, int64_t n,
                    float* const* d, bool packed_columns, float* tile) {
    __m512 acc[OCV][P];
    _Pragma("GCC unroll 16")
    for (int v = 0; v < OCV; ++v)
        _Pragma("GCC unroll 16")
        for (int p = 0; p < P; ++p) acc[v][p] = _mm512_setzero_ps();
    const int64_t k_n = c.IC * c.KH;
    // The kernel's width as a constant where it is a small one: the tap loop unrolled.
    const int64_t kw = KW > 0 ? KW : c.KW;
    for (int64_t k = 0; k < k_n; ++k, w += kw * 16 * OCV) {
        if (rows[k] == nullptr) continue;
        const float* src = rows[k] + ox;
        _Pragma("GCC unroll 4")
        for (int64_t kx = 0; kx < kw; ++kx, src += c.d0) {
            __m512 wv[OCV];
            _Pragma("GCC unroll 16")
            for (int v = 0; v < OCV; ++v) wv[v] = _mm512_loadu_ps(w + (kx * OCV + v) * 16);
            _Pragma("GCC unroll 16")
            for (int p = 0; p < P; ++p) {
                const __m512 xv = _mm512_set1_ps(src[p]);
                _Pragma("GCC unroll 16")
                for (int v = 0; v < OCV; ++v) acc[v][p] = _mm512_fmadd_ps(wv[v], xv, acc[v][p]);
            }
        }
    }
    const __mmask16 m = conv_lanes_mask(n);
    _Pragma("GCC unroll 16")
    for (int v = 0; v < OCV; ++v) {
        __m512 r[16];
        _Pragma("GCC unroll 16")
        for (int p = 0; p < 16; ++p) r[p] = p < P ? acc[v][p < P ? p : 0] : _mm512_setzero_ps();
        conv_transpose_16(r);
        _Pragma("GCC unroll 16")
        for (int j = 0; j < 16; ++j) {
            if (packed_columns) _mm512_mask_storeu_ps(d[16 * v + j] + ox, m, r[j]);
            else _mm512_storeu_ps(tile + (16 * v + j) * 16, r[j]);
        }
    }
}

template <int OCV, int P>
void conv_chan_tiles_of(const conv_shape& c, const float* const* rows, const float* w, int64_t ox, int64_t n,
                        float* const* d, bool packed_columns, float* tile) {
    if constexpr (P > 1) {
        if (n < P) {
            conv_chan_tiles_of<OCV, P - 1>(c, rows, w, ox, n, d, packed_columns, tile);
            return;
        }
    }
    if (c.KW == 1) conv_chan_tile<OCV, P, 1>(c, rows, w, ox, n, d, packed_columns, tile);
    else if (c.KW == 2) conv_chan_tile<OCV, P, 2>(c, rows, w, ox, n, d, packed_columns, tile);
    else if (c.KW == 3) conv_chan_tile<OCV, P, 3>(c, rows, w, ox, n, d, packed_columns, tile);
    else conv_chan_tile<OCV, P, 0>(c, rows, w, ox, n, d, packed_columns, tile);
}

// Pixels [ox, ox + n) of a row, n <= k_conv_chan_pixels, for a block of 16 ocv channels.
void conv_chan_tiles(const conv_shape& c, const float* const* rows, const float* w, int ocv, int64_t ox, int64_t n,
                     float* const* d, bool packed_columns, float* tile) {
    if (ocv == 2) conv_chan_tiles_of<2, 12>(c, rows, w, ox, n, d, packed_columns, tile);
    else conv_chan_tiles_of<1, 12>(c, rows, w, ox, n, d, packed_columns, tile);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

OVRA_CPU_TARGET_END

// A thread's padded copy of the input rows of one band (rows of
// conv_plane_width, the band's rows and the kernel's reach below them, a
// channel after another) and the outputs of one channel block over it.
struct conv_plane_of {
    float* in = nullptr;
    float* out = nullptr;
    const float** rows = nullptr;
    int64_t b = -1, band = -1;
};

inline int64_t conv_plane_span(const conv_shape& c) { return conv_plane_band_rows(c) + (c.KH - 1) * c.d1; }

void conv_plane_need(conv_need& need, const conv_shape& c) {
    const int64_t wp = conv_plane_width(c);
    need.add<float>(c.IC * conv_plane_span(c) * wp);
    need.add<float>(8 * conv_plane_band_rows(c) * wp);
    need.add<const float*>(c.IC * c.KH);
}

void conv_plane_load(conv_plane_of& p, const conv_shape& c, const ovra_tensor* in, int64_t b, int64_t band,
                     conv_scratch& s) {
    const int64_t wp = conv_plane_width(c), g = conv_plane_band_rows(c), span = conv_plane_span(c);
    if (p.in == nullptr) {
        p.in = s.take<float>(c.IC * span * wp);
        p.out = s.take<float>(8 * g * wp);
        p.rows = s.take<const float*>(c.IC * c.KH);
        std::fill(p.in, p.in + c.IC * span * wp, 0.0f);
        std::fill(p.out, p.out + 8 * g * wp, 0.0f);
        std::fill(p.rows, p.rows + c.IC * c.KH, nullptr);
    }
    if (p.b == b && p.band == band) return;
    p.b = b;
    p.band = band;
    const int64_t y0 = band * g - c.p1;
    for (int64_t ic = 0; ic < c.IC; ++ic) {
        float* plane = p.in + ic * span * wp;
        for (int64_t r = 0; r < span; ++r) {
            const int64_t sy = y0 + r;
            float* row = plane + r * wp;
            if (sy < 0 || sy >= c.IH) {
                std::fill(row, row + wp, 0.0f);
                continue;
            }
            conv_pad_copy(reinterpret_cast<const float*>(cptr(in) + conv_row_offset(c, in, c.IC, b, ic, 0, sy)), c,
                          0, wp, row);
        }
        for (int64_t ky = 0; ky < c.KH; ++ky) p.rows[(size_t)(ic * c.KH + ky)] = plane + ky * c.d1 * wp;
    }
}

bool conv_tiles_fit(const conv_shape& c, const ovra_tensor* in, const ovra_tensor* dst) {
    return !c.is_3d && c.s0 == 1 && c.s1 >= 1 && c.d0 >= 1 && c.d1 >= 1 && in->nb[0] == sizeof(float) &&
           dst->nb[0] == sizeof(float) && conv_tile_rows_fit(c) &&
           (c.KW * c.KH * c.IC <= k_tile_conv_max_taps || conv_direct_fits(c, in, dst));
}

// Narrow rows of many output channels (the rows the bands above take, 16
// channels or a multiple of them, 32 or more) take tiles across the
// channels, where the bands would compute the padding columns and the
// tiles' unused columns: 16 or 32 channels of up to k_conv_chan_pixels
// pixels of a row, each pixel's value read once for all of them.
const int64_t k_conv_chan_pixels = 12;
// With 8-column vectors, rows of up to 24 columns that end in a part
// vector (an up-sampling's rows of 9 and 17 columns) take tiles of 16
// channels, two vectors, across up to six pixels the same way: the row
// tiles would spend a whole vector of multiply-adds on each part one.
inline bool conv_tile_chan_ymm(const conv_shape& c) {
    return !c.wide && c.s1 == 1 && c.OW <= 24 && c.OW % 8 != 0 && c.OC >= 32 && c.OC % 16 == 0;
}
inline bool conv_tile_chan(const conv_shape& c) {
    return (conv_tile_plane(c) && c.OC >= 32 && c.OC % 16 == 0) || conv_tile_chan_ymm(c);
}
inline int conv_chan_vectors(const conv_shape& c) { return c.wide && c.OC % 32 == 0 ? 2 : 1; }

// Work units are (batch, output row, channel block): rows enough of equal
// cost for every thread count, and a thread's neighbouring units share the
// input rows.
int64_t conv_tile_units(const conv_shape& c) {
    if (conv_tile_chan(c)) return c.N * c.OH * (c.OC / (16 * conv_chan_vectors(c)));
    return c.N * (conv_tile_plane(c) ? conv_plane_bands(c) : c.OH) * conv_tile_blocks_of(c).n;
}

// Where a run stores its outputs when they go straight into the contiguous
// copy of a permutation of them that splits the channels as (f, C / f):
// output (x, y, oc) of batch 0 at y s1 + (oc % f) s2 + (oc / f) s3 bytes from
// base, the columns of a row col floats apart.
struct conv_store {
    char* base;
    size_t s1, s2, s3;
    int64_t f, col;
};

// The store into copy, a CONT of a PERMUTE of a RESHAPE of the convolution's
// result to (OW, OH, f, OC / f): reshaped dimension i is the copy's axes[i].
conv_store conv_store_into(ovra_tensor* copy) {
    const ovra_tensor* perm = copy->src[0];
    const ovra_tensor* reshaped = perm->src[0];
    const int32_t* axes = perm->op_params;
    return {static_cast<char*>(copy->data), copy->nb[axes[1]], copy->nb[axes[2]], copy->nb[axes[3]],
            reshaped->ne[2], (int64_t)(copy->nb[axes[0]] / sizeof(float))};
}

// What a run does to each output row it stored, while the row is in the
// cache: adds the channel's bias and, where a is not null, applies the snake
// activation with the channel's a and b (one value a channel each).
struct conv_epilogue {
    const float* bias;
    const float* a;
    const float* b;

    void apply(float* row, int64_t n, int64_t oc) const {
        ovra_cpu_bias_snake_row(row, n, bias[oc], a != nullptr ? a + oc : nullptr, b != nullptr ? b + oc : nullptr);
    }
};

// Whether `last` ends an epilogue of conv (conv_epilogue_of), not a pair store.
bool conv_epilogue_reads(const ovra_tensor* conv, const ovra_tensor* last) {
    auto is_conv = [conv](const ovra_tensor* t) { return t == conv || t->view_src == conv; };
    auto reads_conv = [&](const ovra_tensor* t) {
        return t->op == OVRA_OP_ADD && (is_conv(t->src[0]) || is_conv(t->src[1]));
    };
    return reads_conv(last) || reads_conv(last->src[0]) || reads_conv(last->src[1]);
}

// The epilogue whose last node is `last`: ADD(conv, bias) in either order, or
// the snake's ADD(x, MUL(SQR(SIN(MUL(x, a))), b)) of such an x.
conv_epilogue conv_epilogue_of(const ovra_tensor* conv, const ovra_tensor* last) {
    auto is_conv = [conv](const ovra_tensor* t) { return t == conv || t->view_src == conv; };
    auto reads_conv = [&](const ovra_tensor* t) {
        return t->op == OVRA_OP_ADD && (is_conv(t->src[0]) || is_conv(t->src[1]));
    };
    conv_epilogue ep = {nullptr, nullptr, nullptr};
    const ovra_tensor* add = last;
    if (!reads_conv(last)) {
        add = reads_conv(last->src[0]) ? last->src[0] : last->src[1];
        const ovra_tensor* scaled = add == last->src[0] ? last->src[1] : last->src[0];
        ep.a = static_cast<const float*>(scaled->src[0]->src[0]->src[0]->src[1]->data);
        ep.b = static_cast<const float*>(scaled->src[1]->data);
    }
    ep.bias = static_cast<const float*>((is_conv(add->src[0]) ? add->src[1] : add->src[0])->data);
    return ep;
}

// The pair of additions after an up-sampling convolution's copy, where the
// convolution stores their sum itself: (view + resized source) + bias, the
// view cropping the copy from column col0 and row row0, column j of the
// source's rows standing for f0 columns and row y for f1 rows, each value as
// the resize-and-addition pass makes it, and the snake of the sum after it
// where snake.dst is not null. The copy itself is never written.
struct conv_pair_store {
    const ovra_tensor* sum;
    const ovra_tensor* src;
    const float* bias;
    int64_t col0, row0, f0, f1;
    ovra_cpu_snake_after snake;

    // Row oy of the copy's channel m (its values in `row`) into its sum row, if the view takes it.
    void apply(const float* row, int64_t oy, int64_t m) const {
        const int64_t y = oy - row0, n = sum->ne[0], w = src->ne[0];
        if (y < 0 || y >= sum->ne[1]) return;
        float* d = reinterpret_cast<float*>(static_cast<char*>(sum->data) + y * sum->nb[1] + m * sum->nb[2]);
        const float* x = row + col0;
        const float* r = reinterpret_cast<const float*>(static_cast<const char*>(src->data) + (y / f1) * src->nb[1] +
                                                        m * src->nb[2]);
        if (f0 == 2) {
            // The common factor, whose loop vectorises.
            for (int64_t j = 0; j < w; ++j) {
                d[2 * j] = x[2 * j] + r[j];
                d[2 * j + 1] = x[2 * j + 1] + r[j];
            }
        } else {
            for (int64_t j = 0; j < w; ++j) {
                for (int64_t k = 0; k < f0; ++k) d[j * f0 + k] = x[j * f0 + k] + r[j];
            }
        }
        const float vb = bias[m];
        for (int64_t i = 0; i < n; ++i) d[i] = d[i] + vb;
        if (snake.dst != nullptr) {
            float* t = reinterpret_cast<float*>(static_cast<char*>(snake.dst->data) + y * snake.dst->nb[1] +
                                                m * snake.dst->nb[2]);
            ovra_cpu_snake_row(d, t, n, snake.a[m], snake.b[m]);
        }
    }
};

// The pair store whose last node is `last`, the pair's second ADD or the
// snake's ADD of it, as fusable_conv_pair in the graph walker takes them:
// ADD(ADD(VIEW of the copy, UPSCALE(src)), bias); sets *view to the VIEW.
conv_pair_store conv_pair_of(const ovra_tensor* last, const ovra_tensor** view) {
    auto inner_of = [](const ovra_tensor* t) -> const ovra_tensor* {
        if (t->op != OVRA_OP_ADD) return nullptr;
        for (const ovra_tensor* s : {t->src[0], t->src[1]}) {
            if (s->op == OVRA_OP_ADD && s->src[1]->op == OVRA_OP_UPSCALE) return s;
        }
        return nullptr;
    };
    conv_pair_store p = {};
    const ovra_tensor* sum = last;
    if (inner_of(last) == nullptr) {
        sum = inner_of(last->src[0]) != nullptr ? last->src[0] : last->src[1];
        const ovra_tensor* scaled = sum == last->src[0] ? last->src[1] : last->src[0];
        p.snake = {static_cast<const float*>(scaled->src[0]->src[0]->src[0]->src[1]->data),
                   static_cast<const float*>(scaled->src[1]->data), const_cast<ovra_tensor*>(last)};
    }
    const ovra_tensor* inner = inner_of(sum);
    const ovra_tensor* v = *view = inner->src[0];
    p.sum = sum;
    p.src = inner->src[1]->src[0];
    p.bias = static_cast<const float*>((sum->src[0] == inner ? sum->src[1] : sum->src[0])->data);
    p.row0 = (int64_t)(v->view_offs / v->nb[1]);
    p.col0 = (int64_t)(v->view_offs % v->nb[1] / sizeof(float));
    p.f0 = sum->ne[0] / p.src->ne[0];
    p.f1 = sum->ne[1] / p.src->ne[1];
    return p;
}

// Units [u0, u1) as bands over padded copies: each block's band of outputs
// is computed over the padded rows, then its columns inside the output are
// stored, straight into copy where `into` says so, the epilogue (if any)
// applied to each stored row.
void conv_plane_run(const float* kernel, const ovra_tensor* in, ovra_tensor* dst, const conv_shape& c,
                    const conv_tile_blocks& blocks, const int64_t* first, int64_t u0, int64_t u1,
                    const conv_store* into, const conv_epilogue* ep, conv_scratch& s) {
    const int64_t knl_n = c.KW * c.KH * c.IC;
    const int64_t wp = conv_plane_width(c), g = conv_plane_band_rows(c), bands = conv_plane_bands(c);
    conv_plane_of p;
    for (int64_t u = u0; u < u1; ++u) {
        const int64_t blk = u % blocks.n, band = (u / blocks.n) % bands, b = u / (blocks.n * bands);
        const int64_t oc0 = blk < blocks.full ? blk * blocks.main : first[blk - blocks.full];
        const int ocb = blk < blocks.full ? (int)blocks.main : blocks.rest[blk - blocks.full];
        conv_plane_load(p, c, in, b, band, s);
        const int64_t oy0 = band * g, rows = min64(g, c.OH - oy0);
        conv_plane_band(c, p.rows, kernel + oc0 * knl_n, ocb, p.out, g * wp, rows * wp);
        for (int j = 0; j < ocb; ++j) {
            const int64_t oc = oc0 + j;
            const float* out = p.out + j * g * wp;
            if (into == nullptr) {
                char* first = mptr(dst) + conv_row_offset(c, dst, c.OC, b, oc, 0, oy0);
                conv_plane_store_rows(out, wp, first, dst->nb[1], rows, c.OW);
                for (int64_t r = 0; ep != nullptr && r < rows; ++r) {
                    ep->apply(reinterpret_cast<float*>(first + (size_t)r * dst->nb[1]), c.OW, oc);
                }
                continue;
            }
            for (int64_t r = 0; r < rows; ++r) {
                const int64_t oy = oy0 + r;
                float* d = reinterpret_cast<float*>(into->base + (size_t)oy * into->s1 +
                                                    (size_t)(oc % into->f) * into->s2 +
                                                    (size_t)(oc / into->f) * into->s3);
                for (int64_t x = 0; x < c.OW; ++x) d[x * into->col] = out[r * wp + x];
            }
        }
    }
}

// The weights of 16 channels from oc0 as conv_chan_tile_ymm reads them: tap
// after tap, the 16 channels together.
void conv_chan_pack_16(const float* kernel, int64_t oc0, int64_t taps, float* packed) {
    for (int64_t j = 0; j < 16; ++j) {
        const float* w = kernel + (oc0 + j) * taps;
        for (int64_t t = 0; t < taps; ++t) packed[t * 16 + j] = w[t];
    }
}

// Pixels [ox, ox + P) of a row for 16 channels with 8-column vectors, as
// conv_chan_tile does with 16-column ones: each pixel's value broadcast to
// two vectors of channels, each sum stored at d[j][(ox + p) cs]. Each
// output adds its taps in the row tiles' order, so the bytes are theirs.
template <int P, int KW>
void conv_chan_tile_ymm(const conv_shape& c, const float* const* rows, const float* w, int64_t ox,
                        float* const* d, int64_t cs) {
    __m256 acc[2][P];
    _Pragma("GCC unroll 16")
    for (int p = 0; p < P; ++p) acc[0][p] = acc[1][p] = _mm256_setzero_ps();
    const int64_t k_n = c.IC * c.KH;
    const int64_t kw = KW > 0 ? KW : c.KW;
    for (int64_t k = 0; k < k_n; ++k, w += kw * 16) {
        if (rows[k] == nullptr) continue;
        const float* src = rows[k] + ox;
        _Pragma("GCC unroll 4")
        for (int64_t kx = 0; kx < kw; ++kx, src += c.d0) {
            const __m256 w0 = _mm256_loadu_ps(w + kx * 16), w1 = _mm256_loadu_ps(w + kx * 16 + 8);
            _Pragma("GCC unroll 16")
            for (int p = 0; p < P; ++p) {
                const __m256 xv = _mm256_broadcast_ss(src + p);
                acc[0][p] = _mm256_fmadd_ps(w0, xv, acc[0][p]);
                acc[1][p] = _mm256_fmadd_ps(w1, xv, acc[1][p]);
            }
        }
    }
    if (cs == 1) {
        // Each vector of eight channels' rows transposed in registers, a channel's P pixels then
        // stored in four, two and one.
        _Pragma("GCC unroll 16")
        for (int v = 0; v < 2; ++v) {
            __m256 r[8];
            _Pragma("GCC unroll 16")
            for (int p = 0; p < 8; ++p) r[p] = p < P ? acc[v][p < P ? p : 0] : _mm256_setzero_ps();
            ovra_cpu_transpose_8x8(r);
            _Pragma("GCC unroll 16")
            for (int j = 0; j < 8; ++j) {
                float* o = d[8 * v + j] + ox;
                __m128 q = _mm256_castps256_ps128(r[j]);
                if (P >= 4) {
                    _mm_storeu_ps(o, q);
                    q = _mm256_extractf128_ps(r[j], 1);
                    o += 4;
                }
                if (P % 4 >= 2) {
                    _mm_storel_pi(reinterpret_cast<__m64*>(o), q);
                    q = _mm_movehl_ps(q, q);
                    o += 2;
                }
                if (P % 2 == 1) _mm_store_ss(o, q);
            }
        }
        return;
    }
    _Pragma("GCC unroll 16")
    for (int p = 0; p < P; ++p) {
        float v[16];
        _mm256_storeu_ps(v, acc[0][p]);
        _mm256_storeu_ps(v + 8, acc[1][p]);
        _Pragma("GCC unroll 16")
        for (int j = 0; j < 16; ++j) d[j][(ox + p) * cs] = v[j];
    }
}

template <int P>
void conv_chan_tile_ymm_of(const conv_shape& c, const float* const* rows, const float* w, int64_t ox, int64_t n,
                           float* const* d, int64_t cs) {
    if constexpr (P > 1) {
        if (n < P) {
            conv_chan_tile_ymm_of<P - 1>(c, rows, w, ox, n, d, cs);
            return;
        }
    }
    if (c.KW == 1) conv_chan_tile_ymm<P, 1>(c, rows, w, ox, d, cs);
    else if (c.KW == 2) conv_chan_tile_ymm<P, 2>(c, rows, w, ox, d, cs);
    else if (c.KW == 3) conv_chan_tile_ymm<P, 3>(c, rows, w, ox, d, cs);
    else conv_chan_tile_ymm<P, 0>(c, rows, w, ox, d, cs);
}

// Pixels [ox, ox + n) of a row, n <= k_conv_chan_pixels, for 16 channels:
// more than six in two tiles of about half each, so that either keeps
// eight or more sums going.
void conv_chan_tiles_ymm(const conv_shape& c, const float* const* rows, const float* w, int64_t ox, int64_t n,
                         float* const* d, int64_t cs) {
    const int64_t first = n > 6 ? (n + 1) / 2 : n;
    conv_chan_tile_ymm_of<6>(c, rows, w, ox, first, d, cs);
    if (first < n) conv_chan_tile_ymm_of<6>(c, rows, w, ox + first, n - first, d, cs);
}

// Units [u0, u1) as tiles across the channels (conv_tile_chan): the input
// rows the units read are copied once, zero-padded, each block's weights
// packed tap after tap the first time a unit takes the block. Outputs go to
// dst, or straight into copy where `into` says so, the epilogue (if any)
// applied to each stored row.
// The input rows of each channel units [u0, u1) read, numbered over the images (row y of image b is
// b IH + y): from the first unit's first row to the last unit's last one, or to the end of the
// image before it where that reaches no row of its own. *first gets the first.
int64_t conv_chan_span(const conv_shape& c, int64_t u0, int64_t u1, int64_t* first = nullptr) {
    const int64_t blocks = c.OC / (16 * conv_chan_vectors(c)), per_image = blocks * c.OH;
    const int64_t f = (u0 / per_image) * c.IH + max64(0, min64(c.IH - 1, (u0 % per_image) / blocks - c.p1));
    const int64_t last = ((u1 - 1) / per_image) * c.IH +
                         max64(-1, min64(c.IH - 1, ((u1 - 1) % per_image) / blocks + (c.KH - 1) * c.d1 - c.p1));
    if (first != nullptr) *first = f;
    return max64(1, last - f + 1);
}

// The most rows any thread's units take, for the splits the units are run
// in: by thread (block ranges and even parts) and in the claimed chunks,
// counted on this shape or (other_chunks) on its flattened form.
int64_t conv_chan_span_bound(const conv_shape& c, int n_threads, int64_t other_chunks) {
    const int64_t units = conv_tile_units(c);
    int64_t span = 1;
    auto parts = [&](int64_t n, bool blocked) {
        for (int64_t part = 0; part < n; ++part) {
            int64_t u0, u1;
            if (blocked) {
                block_range(units, (int)part, (int)n, &u0, &u1);
            } else {
                u0 = units * part / n;
                u1 = units * (part + 1) / n;
            }
            if (u0 < u1) span = max64(span, conv_chan_span(c, u0, u1));
        }
    };
    parts(n_threads, true);
    parts(n_threads, false);
    parts(min64(units, 4 * (int64_t)n_threads), false);
    if (other_chunks > 0) parts(other_chunks, false);
    return span;
}

void conv_chan_need(conv_need& need, const conv_shape& c, int n_threads, int64_t other_chunks) {
    const int64_t blocks = c.OC / (16 * conv_chan_vectors(c)), taps = c.KW * c.KH * c.IC;
    const int64_t span = conv_chan_span_bound(c, n_threads, other_chunks);
    need.add<float>(c.OC * taps);
    need.add<float>(c.IC * span * conv_plane_width(c));
    need.add<char>(blocks);
    need.add<char>(span);
    need.add<const float*>(c.IC * c.KH);
}

void conv_chan_run(const float* kernel, const ovra_tensor* in, ovra_tensor* dst, const conv_shape& c, int64_t u0,
                   int64_t u1, const conv_store* into, const conv_epilogue* ep, conv_scratch& s) {
    const int ocv = conv_chan_vectors(c);
    const int64_t ocb = 16 * ocv, blocks = c.OC / ocb, taps = c.KW * c.KH * c.IC;
    const int64_t wp = conv_plane_width(c), per_image = blocks * c.OH;
    int64_t first = 0;
    const int64_t span = conv_chan_span(c, u0, u1, &first);
    // Every value read of these is written first: they are left uninitialised.
    float* packed = s.take<float>(c.OC * taps);
    float* copy = s.take<float>(c.IC * span * wp);
    char* done = s.take<char>(blocks);
    char* have = s.take<char>(span);
    const float** rows = s.take<const float*>(c.IC * c.KH);
    std::fill(done, done + blocks, 0);
    std::fill(have, have + span, 0);
    std::fill(rows, rows + c.IC * c.KH, nullptr);
    float tile[32 * 16];
    const int64_t cs = into == nullptr ? 1 : into->col;
    for (int64_t u = u0; u < u1; ++u) {
        const int64_t blk = u % blocks, oy = (u / blocks) % c.OH, b = u / per_image;
        const int64_t oc0 = blk * ocb;
        float* wb = packed + oc0 * taps;
        if (!done[(size_t)blk]) {
            done[(size_t)blk] = 1;
            if (c.wide) conv_chan_pack(kernel, oc0, ocb, taps, wb);
            else conv_chan_pack_16(kernel, oc0, taps, wb);
        }
        if (blk == 0 || u == u0) {
            for (int64_t ky = 0; ky < c.KH; ++ky) {
                const int64_t sy = oy + ky * c.d1 - c.p1;
                const int64_t r = b * c.IH + sy - first;
                const bool inside = sy >= 0 && sy < c.IH;
                for (int64_t ic = 0; ic < c.IC; ++ic) {
                    float* row = copy + (ic * span + r) * wp;
                    if (inside && !have[(size_t)r]) {
                        conv_pad_copy(
                            reinterpret_cast<const float*>(cptr(in) + conv_row_offset(c, in, c.IC, b, ic, 0, sy)), c, 0,
                            wp, row);
                    }
                    rows[(size_t)(ic * c.KH + ky)] = inside ? row : nullptr;
                }
                if (inside) have[(size_t)r] = 1;
            }
        }
        float* d[32];
        if (into == nullptr) {
            char* d0 = mptr(dst) + conv_row_offset(c, dst, c.OC, b, oc0, 0, oy);
            for (int64_t j = 0; j < ocb; ++j) d[j] = reinterpret_cast<float*>(d0 + (size_t)j * dst->nb[2]);
        } else {
            for (int64_t j = 0; j < ocb; ++j) {
                const int64_t oc = oc0 + j;
                d[j] = reinterpret_cast<float*>(into->base + (size_t)oy * into->s1 + (size_t)(oc % into->f) * into->s2 +
                                                (size_t)(oc / into->f) * into->s3);
            }
        }
        for (int64_t ox = 0; ox < c.OW; ox += k_conv_chan_pixels) {
            const int64_t n = min64(k_conv_chan_pixels, c.OW - ox);
            if (!c.wide) {
                conv_chan_tiles_ymm(c, rows, wb, ox, n, d, cs);
                continue;
            }
            conv_chan_tiles(c, rows, wb, ocv, ox, n, d, cs == 1, tile);
            for (int64_t j = 0; cs != 1 && j < ocb; ++j) {
                float* dj = d[j] + ox * cs;
                for (int64_t p = 0; p < n; ++p) dj[p * cs] = tile[j * 16 + p];
            }
        }
        for (int64_t j = 0; into == nullptr && ep != nullptr && j < ocb; ++j) ep->apply(d[j], c.OW, oc0 + j);
    }
}

// Units [u0, u1) of a pointwise convolution without padding, with 16-column
// vectors: each output row's channel rows are read a plane apart, each
// block's weights packed (on the stack where they fit) the first time a
// unit takes the block. Nothing else is set up: these convolutions are
// often small, and a run of few units paid more for the set-up than for
// its arithmetic.
void conv_pointwise_units(const float* kernel, const ovra_tensor* in, ovra_tensor* dst, const conv_shape& c,
                          const conv_tile_blocks& blocks, const int64_t* first, int64_t u0, int64_t u1,
                          const conv_epilogue* ep, conv_scratch& s) {
    const int64_t n_w = c.OC * c.IC;
    float local_w[4096];
    char local_done[512];
    float* packed = local_w;
    char* done = local_done;
    // Every packed weight read is written first.
    if (n_w > 4096) packed = s.take<float>(n_w);
    if (blocks.n > 512) done = s.take<char>(blocks.n);
    memset(done, 0, (size_t)blocks.n);
    const int64_t stride = (int64_t)(in->nb[2] / sizeof(float));
    for (int64_t u = u0; u < u1; ++u) {
        const int64_t blk = u % blocks.n, oy = (u / blocks.n) % c.OH, b = u / (blocks.n * c.OH);
        const int64_t oc0 = blk < blocks.full ? blk * blocks.main : first[blk - blocks.full];
        const int ocb = blk < blocks.full ? (int)blocks.main : blocks.rest[blk - blocks.full];
        float* wp = packed + oc0 * c.IC;
        if (!done[blk]) {
            done[blk] = 1;
            const float* w = kernel + oc0 * c.IC;
            for (int64_t k = 0; k < c.IC; ++k) {
                for (int j = 0; j < ocb; ++j) wp[k * ocb + j] = w[j * c.IC + k];
            }
        }
        float* d[8];
        for (int j = 0; j < ocb; ++j) {
            d[j] = reinterpret_cast<float*>(mptr(dst) + conv_row_offset(c, dst, c.OC, b, oc0 + j, 0, oy));
        }
        const float* src = reinterpret_cast<const float*>(cptr(in) + conv_row_offset(c, in, c.IC, b, 0, 0, oy * c.s1));
        const int64_t ow = c.last_ow > 0 && oy == c.OH - 1 ? c.last_ow : c.OW;
        conv_pointwise_zmm_row(src, stride, wp, c.IC, ocb, ow, d);
        if (ep != nullptr) {
            for (int j = 0; j < ocb; ++j) ep->apply(d[j], ow, oc0 + j);
        }
    }
}

void conv_tile_run(const float* kernel, const ovra_tensor* in, ovra_tensor* dst, const conv_shape& c, int64_t u0,
                   int64_t u1, conv_scratch& s, const conv_store* into = nullptr, const conv_epilogue* ep = nullptr,
                   const conv_pair_store* pair = nullptr) {
    if (u0 >= u1) return;
    const int64_t knl_n = c.KW * c.KH * c.IC;
    const conv_tile_blocks blocks = conv_tile_blocks_of(c);
    // First channel of each block.
    int64_t first[3];
    int64_t next = blocks.full * blocks.main;
    for (int i = 0; i < blocks.n_rest; ++i) {
        first[i] = next;
        next += blocks.rest[i];
    }
    const bool zmm = conv_tile_zmm(c);
    if (conv_tile_chan(c)) {
        conv_chan_run(kernel, in, dst, c, u0, u1, into, ep, s);
        return;
    }
    if (conv_tile_plane(c)) {
        conv_plane_run(kernel, in, dst, c, blocks, first, u0, u1, into, ep, s);
        return;
    }
    if (zmm && into == nullptr && c.KW == 1 && c.KH == 1 && c.p0 == 0 && c.p1 == 0 &&
        in->nb[2] % sizeof(float) == 0) {
        conv_pointwise_units(kernel, in, dst, c, blocks, first, u0, u1, ep, s);
        return;
    }
    OVRA_ASSERT(c.last_ow == 0);
    conv_tile_rows_of rows;
    conv_tile_rows_prepare(rows, c, s);
    // Unpadded pointwise rows: the masked 16-column tiles, and the 8-column
    // ones over whole vectors, read nothing past the row, and no edge copy is
    // made.
    const int64_t cs = into == nullptr ? 1 : into->col;
    rows.copies = !(c.p0 == 0 && c.KW == 1 && ((zmm && cs == 1) || c.OW % 8 == 0));
    // Columns cs floats apart: the 16-column tiles fill a block's rows here,
    // which are then spread into the copy while they are in the cache. The
    // 8-column tiles that could store them in place take twice the steps.
    const int64_t stage_n = (zmm && cs != 1) || pair != nullptr ? blocks.main * c.OW : 0;
    float* stage = s.take<float>(stage_n);
    std::fill(stage, stage + stage_n, 0.0f);
    // A pair store's copy rows, two channels interleaved, which go no further.
    const int64_t pair_n = pair != nullptr ? 2 * c.OW : 0;
    float* pair_row = s.take<float>(pair_n);
    std::fill(pair_row, pair_row + pair_n, 0.0f);
    for (int64_t u = u0; u < u1; ++u) {
        const int64_t blk = u % blocks.n, oy = (u / blocks.n) % c.OH, b = u / (blocks.n * c.OH);
        const int64_t oc0 = blk < blocks.full ? blk * blocks.main : first[blk - blocks.full];
        const int ocb = blk < blocks.full ? (int)blocks.main : blocks.rest[blk - blocks.full];
        conv_tile_rows_load(rows, c, in, b, oy);
        float* d[8];
        for (int j = 0; j < ocb; ++j) {
            const int64_t oc = oc0 + j;
            d[j] = reinterpret_cast<float*>(
                into == nullptr ? mptr(dst) + conv_row_offset(c, dst, c.OC, b, oc, 0, oy)
                                : into->base + (size_t)oy * into->s1 + (size_t)(oc % into->f) * into->s2 +
                                      (size_t)(oc / into->f) * into->s3);
        }
        const float* w = kernel + oc0 * knl_n;
        if (zmm) {
            float* z[8];
            for (int j = 0; j < ocb; ++j) z[j] = cs == 1 ? d[j] : stage + j * c.OW;
            if (ocb == 8) conv_tile_zmm_row<8, 3>(c, rows, w, z);
            else if (ocb == 4) conv_tile_zmm_row<4, 6>(c, rows, w, z);
            else if (ocb == 2) conv_tile_zmm_row<2, 8>(c, rows, w, z);
            else conv_tile_zmm_row<1, 8>(c, rows, w, z);
            for (int j = 0; pair != nullptr && j < ocb; j += 2) {
                conv_interleave_2(z[j], z[j + 1], c.OW, pair_row);
                pair->apply(pair_row, oy, (oc0 + j) / 2);
            }
            for (int j = 0; pair == nullptr && cs != 1 && j < ocb; ++j) {
                // Two channels whose columns alternate in one row of the copy, as a
                // two-way up-sampling's, are stored together in whole vectors.
                if (cs == 2 && j + 1 < ocb && d[j + 1] == d[j] + 1) {
                    conv_interleave_2(z[j], z[j + 1], c.OW, d[j]);
                    ++j;
                    continue;
                }
                for (int64_t x = 0; x < c.OW; ++x) d[j][x * cs] = z[j][x];
            }
        } else {
            // A pair store's rows go to the stage, one after another, as the 16-column tiles' do.
            float* z[8];
            for (int j = 0; j < ocb; ++j) z[j] = pair != nullptr ? stage + j * c.OW : d[j];
            const int64_t zs = pair != nullptr ? 1 : cs;
            if (ocb == 8) conv_tile_row<8, 1>(c, rows, w, z, zs);
            else if (ocb == 6) conv_tile_row<6, 2>(c, rows, w, z, zs);
            else if (ocb == 4) conv_tile_row<4, 3>(c, rows, w, z, zs);
            else if (ocb == 2) conv_tile_row<2, 6>(c, rows, w, z, zs);
            else conv_tile_row<1, 8>(c, rows, w, z, zs);
            for (int j = 0; pair != nullptr && j < ocb; j += 2) {
                conv_interleave_2_ymm(z[j], z[j + 1], c.OW, pair_row);
                pair->apply(pair_row, oy, (oc0 + j) / 2);
            }
        }
        if (ep != nullptr) {
            for (int j = 0; j < ocb; ++j) ep->apply(d[j], c.OW, oc0 + j);
        }
    }
}

// Rows this wide or wider fill the tiles of a pointwise convolution.
const int64_t k_tile_conv_flat_row = 192;

// A pointwise convolution without padding over planes stored row after row
// sums the same taps in the same order over any split of a plane into rows:
// a plane of narrow rows is read as rows of k_tile_conv_flat_row to 384
// columns, a width that divides the plane, a multiple of 24 (the widest tile
// of blocks of four) where one does, else of 8. With 16-column vectors any
// plane is read as rows of 384 (eight tiles of 48) and a shorter last row,
// which only the pointwise units take: rows of 256 or 512 left a tile a row
// mostly idle. The views share the tensors' data. False, and nothing set,
// where the convolution is not such a one.
struct conv_flat {
    conv_shape c;
    ovra_tensor in, dst;
};

bool conv_tile_flatten(const conv_shape& c, const ovra_tensor* in, const ovra_tensor* dst, conv_flat* flat) {
    if (c.is_3d || c.KW != 1 || c.KH != 1 || c.p0 != 0 || c.p1 != 0 || c.s0 != 1 || c.s1 != 1) return false;
    if (c.OW != c.IW || c.OH != c.IH) return false;
    if (in->nb[0] != sizeof(float) || dst->nb[0] != sizeof(float) || in->nb[1] != (size_t)c.IW * sizeof(float) ||
        dst->nb[1] != (size_t)c.OW * sizeof(float)) {
        return false;
    }
    const int64_t plane = c.IW * c.IH;
    const bool ragged = c.wide && in->nb[2] % sizeof(float) == 0 && plane > 16;
    int64_t width = 0;
    if (ragged) {
        width = min64(plane, 384);
    } else if (c.IW < k_tile_conv_flat_row) {
        for (int64_t step : {24, 8}) {
            for (int64_t r = 384 / step * step; width == 0 && r >= k_tile_conv_flat_row; r -= step) {
                if (plane % r == 0) width = r;
            }
        }
    }
    if (width == 0) return false;
    const int64_t rows = (plane + width - 1) / width;
    flat->c = c;
    flat->c.IW = flat->c.OW = width;
    flat->c.IH = flat->c.OH = rows;
    flat->c.last_ow = plane % width;
    flat->in = *in;
    flat->dst = *dst;
    flat->in.ne[0] = flat->dst.ne[0] = width;
    flat->in.ne[1] = flat->dst.ne[1] = rows;
    flat->in.nb[1] = flat->dst.nb[1] = (size_t)width * sizeof(float);
    return true;
}

// The scratch one thread's part of a convolution takes on n_threads: the
// most that the paths its shape may take need (which of them runs depends
// also on what the plan fuses into it, and a plane of pointwise rows may be
// read flattened or not).
size_t conv_thread_need(const conv_shape& shape, const ovra_tensor* in, const ovra_tensor* dst, int n_threads) {
    if (conv_tiles_fit(shape, in, dst)) {
        conv_flat flat;
        const bool flattens = conv_tile_flatten(shape, in, dst, &flat);
        size_t most = 0;
        const conv_shape* shapes[2] = {&shape, flattens ? &flat.c : nullptr};
        for (const conv_shape* c : shapes) {
            if (c == nullptr) continue;
            conv_need need;
            if (conv_tile_chan(*c)) {
                // A fused copy's chunks are counted on the flattened shape (see ovra_cpu_conv_2d_split).
                const int64_t other =
                    c == &shape && flattens ? min64(conv_tile_units(flat.c), 4 * (int64_t)n_threads) : 0;
                conv_chan_need(need, *c, n_threads, other);
            } else if (conv_tile_plane(*c)) {
                conv_plane_need(need, *c);
            } else {
                const conv_tile_blocks blocks = conv_tile_blocks_of(*c);
                conv_need pointwise;
                if (c->OC * c->IC > 4096) pointwise.add<float>(c->OC * c->IC);
                if (blocks.n > 512) pointwise.add<char>(blocks.n);
                conv_tile_rows_need(need, *c);
                need.add<float>(blocks.main * c->OW);
                need.add<float>(2 * c->OW);
                need.bytes = std::max(need.bytes, pointwise.bytes);
            }
            most = std::max(most, need.bytes);
        }
        return most;
    }
    if (conv_direct_fits(shape, in, dst)) {
        conv_need need;
        need.add<int64_t>(shape.KW);
        need.add<int64_t>(shape.KW);
        return need.bytes;
    }
    return 0;
}

// Thread ith's scratch: past the `shared` bytes that begin the work buffer,
// from the first cache line after them, a slice of its need for each thread.
// A buffer made smaller than the plan's leaves the thread to make its own.
void conv_thread_scratch(conv_scratch& s, const ovra_compute_params* params, size_t shared, size_t need) {
    if (need == 0) return;
    char* base = static_cast<char*>(params->wdata);
    s.left = need;
    if (base != nullptr && params->wsize >= shared) {
        const size_t lead = (64 - (size_t)(reinterpret_cast<uintptr_t>(base + shared) % 64)) % 64;
        const size_t off = shared + lead + (size_t)params->ith * need;
        if (off <= params->wsize && params->wsize - off >= need) {
            s.p = base + off;
            return;
        }
    }
    s.own.reset(new char[need]);
    s.p = s.own.get();
}

void conv_tile_rows(const ovra_compute_params* params, const float* kernel, const ovra_tensor* in, ovra_tensor* dst,
                    const conv_shape& c, size_t shared = 0) {
    conv_scratch scratch;
    conv_thread_scratch(scratch, params, shared, conv_thread_need(c, in, dst, params->nth));
    conv_flat flat;
    if (conv_tile_flatten(c, in, dst, &flat)) {
        in = &flat.in;
        dst = &flat.dst;
    }
    const conv_shape& s = in == &flat.in ? flat.c : c;
    int64_t u0, u1;
    block_range(conv_tile_units(s), params->ith, params->nth, &u0, &u1);
    conv_tile_run(kernel, in, dst, s, u0, u1, scratch);
}

// Half-precision kernels are widened once: split over the threads into the
// start of the work buffer, which the plan sized for it, else (a buffer
// made smaller) by each thread for itself.
void conv_tile_rows_f16(const ovra_compute_params* params, const uint16_t* kernel, const ovra_tensor* in,
                        ovra_tensor* dst, const conv_shape& c) {
    const int64_t n = c.KW * c.KH * c.IC * c.OC;
    if (params->wdata != nullptr && params->wsize >= (size_t)n * sizeof(float)) {
        float* w = static_cast<float*>(params->wdata);
        int64_t i0, i1;
        block_range(n, params->ith, params->nth, &i0, &i1);
        for (int64_t i = i0; i < i1; ++i) w[i] = ovra_cpu_fp16_to_fp32_lookup(kernel[i]);
        ovra_barrier(params->threadpool);
        conv_tile_rows(params, w, in, dst, c, (size_t)n * sizeof(float));
        return;
    }
    std::vector<float> w((size_t)n);
    for (int64_t i = 0; i < n; ++i) w[(size_t)i] = ovra_cpu_fp16_to_fp32_lookup(kernel[i]);
    conv_tile_rows(params, w.data(), in, dst, c);
}

void conv_patches(const ovra_compute_params* params, const ovra_tensor* kernel, const ovra_tensor* in,
                  ovra_tensor* dst, ovra_type kernel_type, const conv_shape& c) {
    OVRA_ASSERT(ovra_is_contiguous(kernel));
    OVRA_ASSERT(kernel_type == OVRA_TYPE_F16 || kernel_type == OVRA_TYPE_F32);
    OVRA_ASSERT(kernel->type == kernel_type);
    // The input is read as floats: another type would be read past its end.
    OVRA_ASSERT(in->type == OVRA_TYPE_F32);

    if (conv_tiles_fit(c, in, dst)) {
        if (kernel_type == OVRA_TYPE_F32) {
            conv_tile_rows(params, static_cast<const float*>(kernel->data), in, dst, c);
        } else {
            conv_tile_rows_f16(params, static_cast<const uint16_t*>(kernel->data), in, dst, c);
        }
        return;
    }
    if (conv_direct_fits(c, in, dst)) {
        conv_scratch s;
        conv_thread_scratch(s, params, 0, conv_thread_need(c, in, dst, params->nth));
        if (kernel_type == OVRA_TYPE_F32) {
            conv_direct_rows(params, static_cast<const float*>(kernel->data), in, dst, c, s,
                             [](float v) { return v; });
        } else {
            conv_direct_rows(params, static_cast<const uint16_t*>(kernel->data), in, dst, c, s,
                             [](uint16_t h) { return ovra_cpu_fp16_to_fp32_lookup(h); });
        }
        return;
    }

    const int64_t knl_n = c.KW * c.KH * c.KD * c.IC;
    const int64_t c_out = c.OC;
    const int64_t patch_total = c.N * c.OW * c.OH * c.OD;
    const size_t patch_bytes = (size_t)(knl_n + c_out) * sizeof(float);
    const int64_t batch_size = (int64_t)(params->wsize / patch_bytes);
    const int64_t patches_per_batch = batch_size <= 8 ? batch_size : batch_size / 8 * 8;
    OVRA_ASSERT(patches_per_batch > 0 && batch_size >= 1);

    float* patches = static_cast<float*>(params->wdata);
    float* gemm_output = patches + patches_per_batch * knl_n;
    const int64_t n_batches = (patch_total + patches_per_batch - 1) / patches_per_batch;

    for (int64_t batch = 0; batch < n_batches; ++batch) {
        const int64_t start = batch * patches_per_batch;
        const int64_t end = min64(start + patches_per_batch, patch_total);
        const int64_t patch_n = end - start;

        const int64_t per_thread = (patch_n + params->nth - 1) / params->nth;
        const int64_t p0 = min64(start + per_thread * params->ith, end);
        const int64_t p1 = min64(p0 + per_thread, end);
        if (p0 < p1) {
            patch_pos q = patch_pos_of(c, p0);
            for (int64_t p = p0; p < p1; ++p, patch_pos_next(c, q)) {
                conv_unfold_patch(c, in, q, patches + (p - start) * knl_n);
            }
        }

        ovra_barrier(params->threadpool);

        if (!c.is_3d) {
            OVRA_ASSERT((const char*)(gemm_output + patch_n * c_out) <= (const char*)params->wdata + params->wsize);
        }
        ovra_conv_patch_mul_mat(kernel_type, OVRA_TYPE_F32, params, patch_n, c_out, knl_n, patches, kernel->data,
                                gemm_output);

        ovra_barrier(params->threadpool);

        int64_t r0, r1;
        block_range(patch_n, params->ith, params->nth, &r0, &r1);
        if (r0 < r1) conv_scatter_patches(c, dst, start + r0, r1 - r0, gemm_output + r0 * c_out);
    }
}

conv_shape conv_2d_shape_of(const ovra_tensor* kernel, const ovra_tensor* in, const ovra_tensor* dst) {
    const int32_t* w = dst->op_params;
    conv_shape c = {};
    c.s0 = w[0];
    c.s1 = w[1];
    c.p0 = w[2];
    c.p1 = w[3];
    c.d0 = w[4];
    c.d1 = w[5];
    c.s2 = 1;
    c.d2 = 1;
    c.IW = in->ne[0];
    c.IH = in->ne[1];
    c.ID = 1;
    c.KW = kernel->ne[0];
    c.KH = kernel->ne[1];
    c.KD = 1;
    c.OW = dst->ne[0];
    c.OH = dst->ne[1];
    c.OD = 1;
    c.OC = kernel->ne[3];
    c.N = dst->ne[3];
    c.is_3d = false;
    c.wide = ovra_cpu_has_avx512();
    c.IC = in->ne[2];
    return c;
}

void ovra_compute_forward_conv_2d_patches(const ovra_compute_params* params, const ovra_tensor* kernel,
                                          const ovra_tensor* in, ovra_tensor* dst, ovra_type kernel_type) {
    OVRA_ASSERT(in->ne[2] == kernel->ne[2]);
    conv_patches(params, kernel, in, dst, kernel_type, conv_2d_shape_of(kernel, in, dst));
}

conv_shape conv_3d_shape_of(const ovra_tensor* kernel, const ovra_tensor* in, const ovra_tensor* dst) {
    const int32_t* w = dst->op_params;
    conv_shape c = {};
    c.s0 = w[0];
    c.s1 = w[1];
    c.s2 = w[2];
    c.p0 = w[3];
    c.p1 = w[4];
    c.p2 = w[5];
    c.d0 = w[6];
    c.d1 = w[7];
    c.d2 = w[8];
    c.IC = w[9];
    c.N = w[10];
    c.OC = w[11];
    c.IW = in->ne[0];
    c.IH = in->ne[1];
    c.ID = in->ne[2];
    c.KW = kernel->ne[0];
    c.KH = kernel->ne[1];
    c.KD = kernel->ne[2];
    c.OW = dst->ne[0];
    c.OH = dst->ne[1];
    c.OD = dst->ne[2];
    c.is_3d = true;
    return c;
}

void ovra_compute_forward_conv_3d_patches(const ovra_compute_params* params, const ovra_tensor* kernel,
                                          const ovra_tensor* in, ovra_tensor* dst, ovra_type kernel_type) {
    conv_patches(params, kernel, in, dst, kernel_type, conv_3d_shape_of(kernel, in, dst));
}

// ---- depth-wise 2-D convolution ----

struct conv_2d_dw_params {
    int64_t channels, batch;
    int64_t src_w, src_h, dst_w, dst_h, knl_w, knl_h;
    int32_t stride_x, stride_y, pad_x, pad_y, dilation_x, dilation_y;
};

template <typename knl_t, typename widen_fn>
void conv_2d_dw_planar(const ovra_compute_params* params, const knl_t* knl, const float* src, float* dst,
                       const conv_2d_dw_params& p, widen_fn widen) {
    int64_t i0, i1;
    block_range(p.channels * p.batch, params->ith, params->nth, &i0, &i1);
    for (int64_t i = i0; i < i1; ++i) {
        const knl_t* k = knl + (i % p.channels) * p.knl_w * p.knl_h;
        const float* s = src + i * p.src_w * p.src_h;
        float* d = dst + i * p.dst_w * p.dst_h;
        for (int64_t oy = 0; oy < p.dst_h; ++oy) {
            for (int64_t ox = 0; ox < p.dst_w; ++ox) {
                float sum = 0.0f;
                for (int64_t ky = 0; ky < p.knl_h; ++ky) {
                    const int64_t sy = oy * p.stride_y + ky * p.dilation_y - p.pad_y;
                    if (sy < 0 || sy >= p.src_h) continue;
                    for (int64_t kx = 0; kx < p.knl_w; ++kx) {
                        const int64_t sx = ox * p.stride_x + kx * p.dilation_x - p.pad_x;
                        if (sx < 0 || sx >= p.src_w) continue;
                        const float prod = widen(k[ky * p.knl_w + kx]) * s[sy * p.src_w + sx];
                        sum += prod;
                    }
                }
                d[oy * p.dst_w + ox] = sum;
            }
        }
    }
}

template <typename knl_t, typename widen_fn>
void conv_2d_dw_channel_major(const ovra_compute_params* params, const knl_t* knl, const float* src, float* dst,
                              const conv_2d_dw_params& p, bool vector_f32, widen_fn widen) {
    const int64_t C = p.channels;
    const int64_t c_vec = vector_f32 ? C / 8 * 8 : 0;
    int64_t r0, r1;
    block_range(p.dst_h * p.batch, params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t oy = r % p.dst_h;
        const float* s = src + (r / p.dst_h) * p.src_w * p.src_h * C;
        for (int64_t ox = 0; ox < p.dst_w; ++ox) {
            float* d = dst + (r * p.dst_w + ox) * C;
            for (int64_t c = 0; c < c_vec; c += 8) {
                __m256 sum = _mm256_setzero_ps();
                for (int64_t ky = 0; ky < p.knl_h; ++ky) {
                    const int64_t sy = oy * p.stride_y + ky * p.dilation_y - p.pad_y;
                    if (sy < 0 || sy >= p.src_h) continue;
                    for (int64_t kx = 0; kx < p.knl_w; ++kx) {
                        const int64_t sx = ox * p.stride_x + kx * p.dilation_x - p.pad_x;
                        if (sx < 0 || sx >= p.src_w) continue;
                        const __m256 kv =
                            _mm256_loadu_ps(reinterpret_cast<const float*>(knl) + (ky * p.knl_w + kx) * C + c);
                        const __m256 sv = _mm256_loadu_ps(s + (sy * p.src_w + sx) * C + c);
                        sum = _mm256_fmadd_ps(sv, kv, sum);
                    }
                }
                _mm256_storeu_ps(d + c, sum);
            }
            for (int64_t c = c_vec; c < C; ++c) {
                float sum = 0.0f;
                for (int64_t ky = 0; ky < p.knl_h; ++ky) {
                    const int64_t sy = oy * p.stride_y + ky * p.dilation_y - p.pad_y;
                    if (sy < 0 || sy >= p.src_h) continue;
                    for (int64_t kx = 0; kx < p.knl_w; ++kx) {
                        const int64_t sx = ox * p.stride_x + kx * p.dilation_x - p.pad_x;
                        if (sx < 0 || sx >= p.src_w) continue;
                        const float prod = widen(knl[(ky * p.knl_w + kx) * C + c]) * s[(sy * p.src_w + sx) * C + c];
                        sum += prod;
                    }
                }
                d[c] = sum;
            }
        }
    }
}

template <typename knl_t, typename widen_fn>
void conv_2d_dw_dispatch(const ovra_compute_params* params, const ovra_tensor* kernel, const ovra_tensor* src,
                         ovra_tensor* dst, const conv_2d_dw_params& p, widen_fn widen) {
    const knl_t* k = static_cast<const knl_t*>(kernel->data);
    const float* s = static_cast<const float*>(src->data);
    float* d = static_cast<float*>(dst->data);
    if (ovra_is_contiguous(src)) {
        conv_2d_dw_planar(params, k, s, d, p, widen);
    } else if (ovra_is_contiguous_channels(src)) {
        OVRA_ASSERT(kernel->nb[0] >= kernel->nb[2] && kernel->nb[1] >= kernel->nb[0]);
        conv_2d_dw_channel_major(params, k, s, d, p, kernel->type == OVRA_TYPE_F32, widen);
    } else {
        OVRA_ABORT("non-contiguous memory layout not supported");
    }
}

// ---- transposed convolutions ----

void conv_transpose_1d_impl(const ovra_compute_params* params, ovra_tensor* dst, bool f16) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    const size_t nb00 = src0->nb[0], nb10 = src1->nb[0];
    if (f16) {
        OVRA_ASSERT(src0->type == OVRA_TYPE_F16);
    } else {
        OVRA_ASSERT(src0->type == OVRA_TYPE_F32);
    }
    OVRA_ASSERT(src1->type == OVRA_TYPE_F32);
    OVRA_ASSERT(dst->type == OVRA_TYPE_F32);
    if (f16) {
        OVRA_ASSERT(nb00 == sizeof(ovra_fp16_t));
    } else {
        OVRA_ASSERT(nb00 == sizeof(float));
    }
    OVRA_ASSERT(nb10 == sizeof(float));

    const int64_t K = src0->ne[0], Cout = src0->ne[1], Cin = src0->ne[2];
    const int64_t L = src1->ne[0];
    const int32_t stride = dst->op_params[0];
    const size_t ks = f16 ? sizeof(uint16_t) : sizeof(float);
    // F16: source floats first, then the kernel halves; F32: kernel first, then source.
    char* wbase = static_cast<char*>(params->wdata);
    float* wsrc = reinterpret_cast<float*>(f16 ? wbase : wbase + (size_t)(K * Cout * Cin) * ks);
    char* wknl = f16 ? wbase + (size_t)(L * Cin) * sizeof(float) : wbase;

    if (params->ith == 0) {
        memset(params->wdata, 0, params->wsize);
        for (int64_t i11 = 0; i11 < Cin; ++i11) {
            const float* row = reinterpret_cast<const float*>(cptr(src1) + i11 * src1->nb[1]);
            for (int64_t i10 = 0; i10 < L; ++i10) wsrc[i10 * Cin + i11] = row[i10];
        }
        for (int64_t i02 = 0; i02 < Cin; ++i02) {
            for (int64_t i01 = 0; i01 < Cout; ++i01) {
                const char* row = cptr(src0) + i01 * src0->nb[1] + i02 * src0->nb[2];
                for (int64_t i00 = 0; i00 < K; ++i00) {
                    memcpy(wknl + (size_t)(i01 * K * Cin + i00 * Cin + i02) * ks, row + i00 * ks, ks);
                }
            }
        }
        memset(dst->data, 0, ovra_nbytes(dst));
    }
    ovra_barrier(params->threadpool);

    const int32_t nr = (int32_t)Cout;
    const int32_t dr = (nr + params->nth - 1) / params->nth;
    const int32_t ir0 = dr * params->ith;
    const int32_t ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    ovra_vec_dot_t dot = f16 ? ovra_vec_dot_f16_f32 : ovra_vec_dot_f32;
    for (int32_t i1 = ir0; i1 < ir1; ++i1) {
        float* drow = reinterpret_cast<float*>(mptr(dst) + i1 * dst->nb[1]);
        for (int64_t i10 = 0; i10 < L; ++i10) {
            for (int64_t i00 = 0; i00 < K; ++i00) {
                float v = 0.0f;
                dot((int)Cin, &v, 0, wknl + (size_t)(i1 * K * Cin + i00 * Cin) * ks, 0, wsrc + i10 * Cin, 0, 1);
                drow[i10 * stride + i00] += v;
            }
        }
    }
}

void conv_transpose_2d_impl(const ovra_compute_params* params, ovra_tensor* dst, bool f16) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    const size_t nb00 = src0->nb[0], nb10 = src1->nb[0];
    OVRA_ASSERT(src0->type == OVRA_TYPE_F16 || src0->type == OVRA_TYPE_F32);
    OVRA_ASSERT(src1->type == OVRA_TYPE_F32);
    OVRA_ASSERT(dst->type == OVRA_TYPE_F32);
    OVRA_ASSERT(nb00 == ovra_type_size(src0->type));
    OVRA_ASSERT(nb10 == sizeof(float));

    const int64_t Kw = src0->ne[0], Kh = src0->ne[1], Cout = src0->ne[2], Cin = src0->ne[3];
    const int64_t Sw = src1->ne[0], Sh = src1->ne[1], N = src1->ne[3];
    const int64_t OW = dst->ne[0];
    const int32_t stride = dst->op_params[0];
    const size_t ks = f16 ? sizeof(uint16_t) : sizeof(float);
    float* wsrc = static_cast<float*>(params->wdata);
    char* wknl = reinterpret_cast<char*>(wsrc + (int32_t)(Sw * Sh * Cin * N));

    if (params->ith == 0) {
        memset(params->wdata, 0, params->wsize);
        for (int64_t i13 = 0; i13 < N; ++i13) {
            for (int64_t i12 = 0; i12 < Cin; ++i12) {
                for (int64_t i11 = 0; i11 < Sh; ++i11) {
                    const float* row =
                        reinterpret_cast<const float*>(cptr(src1) + i11 * src1->nb[1] + i12 * src1->nb[2] +
                                                       i13 * src1->nb[3]);
                    for (int64_t i10 = 0; i10 < Sw; ++i10) {
                        wsrc[i13 * Sh * Sw * Cin + i11 * Sw * Cin + i10 * Cin + i12] = row[i10];
                    }
                }
            }
        }
        for (int64_t i03 = 0; i03 < Cin; ++i03) {
            for (int64_t i02 = 0; i02 < Cout; ++i02) {
                for (int64_t i01 = 0; i01 < Kh; ++i01) {
                    const char* row = cptr(src0) + i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3];
                    for (int64_t i00 = 0; i00 < Kw; ++i00) {
                        memcpy(wknl + (size_t)(i02 * Kh * Kw * Cin + (i01 * Kw + i00) * Cin + i03) * ks,
                               row + i00 * ks, ks);
                    }
                }
            }
        }
        memset(dst->data, 0, ovra_nbytes(dst));
    }
    ovra_barrier(params->threadpool);

    const int32_t np = (int32_t)Cout;
    const int32_t dp = (np + params->nth - 1) / params->nth;
    const int32_t ip0 = dp * params->ith;
    const int32_t ip1 = ip0 + dp < np ? ip0 + dp : np;
    ovra_vec_dot_t dot = f16 ? ovra_vec_dot_f16_f32 : ovra_vec_dot_f32;
    for (int32_t i2 = ip0; i2 < ip1; ++i2) {
        for (int64_t i3 = 0; i3 < N; ++i3) {
            float* plane = reinterpret_cast<float*>(mptr(dst) + i2 * dst->nb[2] + i3 * dst->nb[3]);
            for (int64_t i11 = 0; i11 < Sh; ++i11) {
                for (int64_t i10 = 0; i10 < Sw; ++i10) {
                    const float* srun = wsrc + i3 * Sh * Sw * Cin + i11 * Sw * Cin + i10 * Cin;
                    for (int64_t i01 = 0; i01 < Kh; ++i01) {
                        for (int64_t i00 = 0; i00 < Kw; ++i00) {
                            float v = 0.0f;
                            dot((int)Cin, &v, 0, wknl + (size_t)(i2 * Kh * Kw * Cin + (i01 * Kw + i00) * Cin) * ks,
                                0, srun, 0, 1);
                            plane[(i11 * stride + i01) * OW + i10 * stride + i00] += v;
                        }
                    }
                }
            }
        }
    }
}

// ---- COL2IM_1D ----

template <typename load_fn, typename store_fn>
void col2im_1d_run(const ovra_compute_params* params, ovra_tensor* dst, load_fn load, store_fn store) {
    const ovra_tensor* src = dst->src[0];
    OVRA_ASSERT(ovra_is_contiguous(src));
    OVRA_ASSERT(ovra_is_contiguous(dst));
    const int64_t stride = dst->op_params[0];
    const int64_t C = dst->op_params[1];
    const int64_t padding = dst->op_params[2];
    if (C <= 0) return;
    const int64_t K = src->ne[0] / C, L = src->ne[1], T = dst->ne[0];

    int64_t t0, t1;
    block_range(T, params->ith, params->nth, &t0, &t1);
    for (int64_t n = 0; n < C; ++n) {
        for (int64_t t = t0; t < t1; ++t) {
            const int64_t i = t + padding;
            const int64_t j0 = max64((i + stride - K) / stride, 0);
            const int64_t j1 = min64(i / stride, L - 1);
            float sum = 0.0f;
            for (int64_t j = j0; j <= j1; ++j) {
                const int64_t k = i - j * stride;
                if (k < 0 || k >= K) continue;
                sum += load(j * src->ne[0] + n * K + k);
            }
            store(n * T + t, sum);
        }
    }
}

}  // namespace

// ---- forward functions ----

void ovra_conv_patch_mul_mat(ovra_type kernel_type, ovra_type patch_type, const ovra_compute_params* params,
                             int64_t m, int64_t n, int64_t k, void* patches, void* kernel, float* output) {
    const size_t kts = ovra_type_size(kernel_type), pts = ovra_type_size(patch_type);
    ovra_tensor a, b, d;
    memset(&a, 0, sizeof(a));
    memset(&b, 0, sizeof(b));
    memset(&d, 0, sizeof(d));

    a.type = kernel_type;
    a.ne[0] = k;
    a.ne[1] = n;
    a.ne[2] = a.ne[3] = 1;
    a.nb[0] = kts;
    a.nb[1] = a.nb[2] = a.nb[3] = (size_t)k * kts;
    a.data = kernel;

    b.type = patch_type;
    b.ne[0] = k;
    b.ne[1] = m;
    b.ne[2] = b.ne[3] = 1;
    b.nb[0] = pts;
    b.nb[1] = b.nb[2] = b.nb[3] = (size_t)k * pts;
    b.data = patches;

    d.type = OVRA_TYPE_F32;
    d.ne[0] = n;
    d.ne[1] = m;
    d.ne[2] = d.ne[3] = 1;
    d.nb[0] = sizeof(float);
    d.nb[1] = d.nb[2] = d.nb[3] = (size_t)n * sizeof(float);
    d.data = output;
    d.src[0] = &a;
    d.src[1] = &b;
    d.op = OVRA_OP_NONE;

    ovra_compute_forward_mul_mat(params, &d);
}

void ovra_compute_forward_im2col(const ovra_compute_params* params, ovra_tensor* dst) {
    switch (dst->type) {
        case OVRA_TYPE_F32: ovra_compute_forward_im2col_f32(params, dst); break;
        case OVRA_TYPE_F16: ovra_compute_forward_im2col_f16(params, dst); break;
        default: OVRA_ABORT("fatal error");
    }
}

void ovra_compute_forward_im2col_3d(const ovra_compute_params* params, ovra_tensor* dst) {
    switch (dst->type) {
        case OVRA_TYPE_F16: ovra_compute_forward_im2col_3d_f16(params, dst); break;
        case OVRA_TYPE_F32: ovra_compute_forward_im2col_3d_f32(params, dst); break;
        default: OVRA_ABORT("fatal error");
    }
}

void ovra_compute_forward_im2col_back(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    const size_t nb0 = dst->nb[0];
    OVRA_ASSERT(src0->type == OVRA_TYPE_F32);
    OVRA_ASSERT(src1->type == OVRA_TYPE_F32 || src1->type == OVRA_TYPE_F16);
    OVRA_ASSERT(dst->type == OVRA_TYPE_F32);
    OVRA_ASSERT(nb0 == sizeof(float));

    const im2col_geometry g = im2col_geometry_of(dst, src1, src0, true);
    const float* grad = static_cast<const float*>(src0->data);
    const int64_t CHW = g.IC * g.KH * g.KW;
    for (int64_t in = 0; in < g.N; ++in) {
        for (int64_t iic = params->ith; iic < g.IC; iic += params->nth) {
            float* plane = reinterpret_cast<float*>(mptr(dst) + (int64_t)in * g.ofs0 + iic * g.ofs1);
            for (int64_t iih = 0; iih < g.IH; ++iih) {
                for (int64_t iiw = 0; iiw < g.IW; ++iiw) {
                    float sum = 0.0f;
                    for (int64_t ikh = 0; ikh < g.KH; ++ikh) {
                        for (int64_t ikw = 0; ikw < g.KW; ++ikw) {
                            const int64_t tw = iiw + g.p0 - ikw * g.d0;
                            if (tw % g.s0 != 0) continue;
                            const int64_t iow = tw / g.s0;
                            int64_t ioh = 0;
                            if (g.is_2D) {
                                const int64_t th = iih + g.p1 - ikh * g.d1;
                                if (th % g.s1 != 0) continue;
                                ioh = th / g.s1;
                            }
                            if (iow < 0 || iow >= g.OW || ioh < 0 || ioh >= g.OH) continue;
                            sum += grad[(in * g.OH * g.OW + ioh * g.OW + iow) * CHW + iic * g.KH * g.KW +
                                        ikh * g.KW + ikw];
                        }
                    }
                    plane[iih * g.IW + iiw] = sum;
                }
            }
        }
    }
}

void ovra_compute_forward_conv_2d(const ovra_compute_params* params, ovra_tensor* dst) {
    ovra_compute_forward_conv_2d_patches(params, dst->src[0], dst->src[1], dst, dst->src[0]->type);
}

// Float kernels in register tiles need nothing shared: their units go out as
// chunks any thread may claim, four a thread, so a thread that is descheduled
// holds back less than its share.
bool ovra_cpu_conv_2d_split(int n_threads, const ovra_tensor* dst, int* n_steps, int32_t* n_chunks) {
    const ovra_tensor* kernel = dst->src[0];
    const ovra_tensor* in = dst->src[1];
    if (kernel->type != OVRA_TYPE_F32 || in->type != OVRA_TYPE_F32 || dst->type != OVRA_TYPE_F32 ||
        !ovra_is_contiguous(kernel) || in->ne[2] != kernel->ne[2]) {
        return false;
    }
    const conv_shape c = conv_2d_shape_of(kernel, in, dst);
    if (!conv_tiles_fit(c, in, dst)) return false;
    conv_flat flat;
    const int64_t units = conv_tile_flatten(c, in, dst, &flat) ? conv_tile_units(flat.c) : conv_tile_units(c);
    *n_steps = 1;
    n_chunks[0] = (int32_t)min64(units, 4 * (int64_t)n_threads);
    return n_chunks[0] > 0;
}

bool ovra_cpu_conv_2d_pair_store_fits(const ovra_tensor* dst, const ovra_tensor* last) {
    int n_steps = 0;
    int32_t chunks[2] = {0, 0};
    if (!ovra_cpu_conv_2d_split(1, dst, &n_steps, chunks)) return false;
    const conv_shape c = conv_2d_shape_of(dst->src[0], dst->src[1], dst);
    if (c.N != 1 || conv_tile_chan(c) || conv_tile_plane(c)) return false;
    // Every block of channels holds whole pairs.
    const conv_tile_blocks blocks = conv_tile_blocks_of(c);
    if (blocks.main % 2 != 0) return false;
    for (int i = 0; i < blocks.n_rest; ++i) {
        if (blocks.rest[i] % 2 != 0) return false;
    }
    const ovra_tensor* view = nullptr;
    const conv_pair_store p = conv_pair_of(last, &view);
    const conv_store into = conv_store_into(view->view_src);
    // Channels 2m and 2m + 1 alternate in the copy's row of channel m, the view's rows and channels.
    const size_t row = (size_t)(2 * c.OW) * sizeof(float);
    return into.f == 2 && into.col == 2 && into.s2 == sizeof(float) && into.s1 == view->nb[1] &&
           into.s3 == view->nb[2] && view->nb[1] == row && view->nb[0] == sizeof(float) &&
           2 * view->ne[2] == c.OC && p.col0 + p.sum->ne[0] <= 2 * c.OW && p.row0 + p.sum->ne[1] <= c.OH;
}

// Part `part` of `parts` of the tiled convolution dst, into fused when it is
// not null: a copy of a permutation of it, or an epilogue's last node (a
// contiguous tensor of dst's shape) whose memory takes the outputs.
static void conv_tile_part(const ovra_compute_params* params, ovra_tensor* dst, ovra_tensor* fused, int64_t part,
                           int64_t parts) {
    const ovra_tensor* kernel = dst->src[0];
    const ovra_tensor* in = dst->src[1];
    const conv_shape c = conv_2d_shape_of(kernel, in, dst);
    conv_scratch s;
    conv_thread_scratch(s, params, 0, conv_thread_need(c, in, dst, params->nth));
    const bool pairs = fused != nullptr && fused->op == OVRA_OP_ADD && !conv_epilogue_reads(dst, fused);
    if (pairs) {
        const ovra_tensor* view = nullptr;
        const conv_pair_store pair = conv_pair_of(fused, &view);
        const conv_store into = conv_store_into(view->view_src);
        const int64_t units = conv_tile_units(c);
        conv_tile_run(static_cast<const float*>(kernel->data), in, dst, c, units * part / parts,
                      units * (part + 1) / parts, s, &into, nullptr, &pair);
        return;
    }
    const bool copies = fused != nullptr && fused->op == OVRA_OP_CONT;
    ovra_tensor out = *dst;
    conv_epilogue ep = {nullptr, nullptr, nullptr};
    if (fused != nullptr && !copies) {
        ep = conv_epilogue_of(dst, fused);
        out.data = fused->data;
    }
    const conv_epilogue* epi = ep.bias != nullptr ? &ep : nullptr;
    conv_flat flat;
    if (!copies && conv_tile_flatten(c, in, &out, &flat)) {
        const int64_t units = conv_tile_units(flat.c);
        conv_tile_run(static_cast<const float*>(kernel->data), &flat.in, &flat.dst, flat.c, units * part / parts,
                      units * (part + 1) / parts, s, nullptr, epi);
        return;
    }
    const int64_t units = conv_tile_units(c);
    const conv_store into = copies ? conv_store_into(fused) : conv_store{};
    conv_tile_run(static_cast<const float*>(kernel->data), in, &out, c, units * part / parts,
                  units * (part + 1) / parts, s, copies ? &into : nullptr, epi);
}

void ovra_cpu_conv_2d_split_chunk(const ovra_compute_params* params, ovra_tensor* dst, int32_t chunk,
                                  int32_t n_chunks, ovra_tensor* fused) {
    conv_tile_part(params, dst, fused, chunk, n_chunks);
}

void ovra_compute_forward_conv_2d_fused(const ovra_compute_params* params, ovra_tensor* dst, ovra_tensor* fused) {
    conv_tile_part(params, dst, fused, params->ith, params->nth);
}

bool ovra_cpu_conv_2d_isa(bool wide, ovra_tensor* dst) {
    const ovra_tensor* kernel = dst->src[0];
    const ovra_tensor* in = dst->src[1];
    if ((kernel->type != OVRA_TYPE_F32 && kernel->type != OVRA_TYPE_F16) || in->type != OVRA_TYPE_F32 ||
        dst->type != OVRA_TYPE_F32 || !ovra_is_contiguous(kernel) || in->ne[2] != kernel->ne[2]) {
        return false;
    }
    conv_shape c = conv_2d_shape_of(kernel, in, dst);
    c.wide = wide && c.wide;
    if (!conv_tiles_fit(c, in, dst)) return false;
    std::vector<float> w((size_t)ovra_nelements(kernel));
    for (size_t i = 0; i < w.size(); ++i) {
        w[i] = kernel->type == OVRA_TYPE_F32 ? static_cast<const float*>(kernel->data)[i]
                                             : ovra_cpu_fp16_to_fp32_lookup(static_cast<const uint16_t*>(kernel->data)[i]);
    }
    // A probe outside any plan: its scratch is its own.
    std::vector<char> area(conv_thread_need(c, in, dst, 1));
    conv_scratch s;
    s.p = area.data();
    s.left = area.size();
    conv_flat flat;
    if (conv_tile_flatten(c, in, dst, &flat)) {
        conv_tile_run(w.data(), &flat.in, &flat.dst, flat.c, 0, conv_tile_units(flat.c), s);
    } else {
        conv_tile_run(w.data(), in, dst, c, 0, conv_tile_units(c), s);
    }
    return true;
}

void ovra_compute_forward_conv_3d(const ovra_compute_params* params, ovra_tensor* dst) {
    ovra_compute_forward_conv_3d_patches(params, dst->src[0], dst->src[1], dst, dst->src[0]->type);
}

void ovra_compute_forward_conv_2d_dw(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* kernel = dst->src[0];
    const ovra_tensor* src = dst->src[1];
    conv_2d_dw_params p;
    p.channels = src->ne[2];
    p.batch = src->ne[3];
    p.src_w = src->ne[0];
    p.src_h = src->ne[1];
    p.dst_w = dst->ne[0];
    p.dst_h = dst->ne[1];
    p.knl_w = kernel->ne[0];
    p.knl_h = kernel->ne[1];
    p.stride_x = dst->op_params[0];
    p.stride_y = dst->op_params[1];
    p.pad_x = dst->op_params[2];
    p.pad_y = dst->op_params[3];
    p.dilation_x = dst->op_params[4];
    p.dilation_y = dst->op_params[5];

    OVRA_ASSERT(kernel->type == OVRA_TYPE_F32 || kernel->type == OVRA_TYPE_F16);
    OVRA_ASSERT(kernel->ne[3] == p.channels);
    OVRA_ASSERT(dst->ne[3] == p.batch);
    OVRA_ASSERT(src->type == OVRA_TYPE_F32);

    if (kernel->type == OVRA_TYPE_F32) {
        conv_2d_dw_dispatch<float>(params, kernel, src, dst, p, [](float v) { return v; });
    } else {
        conv_2d_dw_dispatch<uint16_t>(params, kernel, src, dst, p,
                                      [](uint16_t h) { return ovra_cpu_fp16_to_fp32_lookup(h); });
    }
}

void ovra_compute_forward_conv_transpose_1d(const ovra_compute_params* params, ovra_tensor* dst) {
    switch (dst->src[0]->type) {
        case OVRA_TYPE_F16: conv_transpose_1d_impl(params, dst, true); break;
        case OVRA_TYPE_F32: conv_transpose_1d_impl(params, dst, false); break;
        default: OVRA_ABORT("fatal error");
    }
}

void ovra_compute_forward_conv_transpose_2d(const ovra_compute_params* params, ovra_tensor* dst) {
    switch (dst->src[0]->type) {
        case OVRA_TYPE_F16: conv_transpose_2d_impl(params, dst, true); break;
        case OVRA_TYPE_F32: conv_transpose_2d_impl(params, dst, false); break;
        default: OVRA_ABORT("fatal error");
    }
}

void ovra_compute_forward_col2im_1d(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src = dst->src[0];
    switch (src->type) {
        case OVRA_TYPE_F32: {
            const float* s = static_cast<const float*>(src->data);
            float* d = static_cast<float*>(dst->data);
            col2im_1d_run(params, dst, [s](int64_t i) { return s[i]; }, [d](int64_t i, float v) { d[i] = v; });
            break;
        }
        case OVRA_TYPE_F16: {
            const uint16_t* s = static_cast<const uint16_t*>(src->data);
            uint16_t* d = static_cast<uint16_t*>(dst->data);
            col2im_1d_run(params, dst, [s](int64_t i) { return ovra_cpu_fp16_to_fp32_lookup(s[i]); },
                          [d](int64_t i, float v) { d[i] = ovra_cpu_fp16_narrow(v); });
            break;
        }
        case OVRA_TYPE_BF16: {
            const uint16_t* s = static_cast<const uint16_t*>(src->data);
            uint16_t* d = static_cast<uint16_t*>(dst->data);
            col2im_1d_run(params, dst, [s](int64_t i) { return ovra_cpu_bf16_widen(s[i]); },
                          [d](int64_t i, float v) { d[i] = ovra_cpu_bf16_narrow(v); });
            break;
        }
        default: OVRA_ABORT("col2im_1d: unsupported type %d", (int)src->type);
    }
}

size_t ovra_cpu_conv_work_size(const ovra_tensor* node, int n_tasks) {
    // The batches of unfolded patches.
    const size_t patches = 16u * 1024 * 1024;
    const ovra_tensor* kernel = node->src[0];
    const ovra_tensor* in = node->src[1];
    const conv_shape c =
        node->op == OVRA_OP_CONV_3D ? conv_3d_shape_of(kernel, in, node) : conv_2d_shape_of(kernel, in, node);
    const size_t need = conv_thread_need(c, in, node, n_tasks);
    if (need == 0) return patches;
    // A half-precision kernel widened for the tiles comes first, shared.
    const size_t shared = kernel->type == OVRA_TYPE_F16 && conv_tiles_fit(c, in, node)
                              ? (size_t)ovra_nelements(kernel) * sizeof(float) : 0;
    return std::max(patches, shared + 64 + (size_t)n_tasks * need);
}
