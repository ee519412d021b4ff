// Spatial rearrangement kernels: 1-D and 2-D pooling and the pooling
// gradient, resizing (nearest, bilinear with optional antialiasing, bicubic),
// zero, circular and reflective padding, rolling, and the window partition and
// relative-position helpers of windowed attention.
#include "ops-spatial.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include <climits>
#include <vector>

namespace {

inline int64_t min64(int64_t a, int64_t b) { return a < b ? a : b; }
inline int64_t max64(int64_t a, int64_t b) { return a > b ? a : b; }

inline const char* cptr(const ovra_tensor* t) { return static_cast<const char*>(t->data); }
inline char* mptr(ovra_tensor* t) { return static_cast<char*>(t->data); }

// Element i of a row of F32, or of F16 for any other type.
inline float load_row(const char* row, int64_t i, bool f32) {
    if (f32) {
        // memcpy reads the element without asking for alignment or breaking the aliasing rules.
        float v;
        memcpy(&v, row + i * (int64_t)sizeof(float), sizeof(v));
        return v;
    }
    uint16_t h;
    memcpy(&h, row + i * (int64_t)sizeof(uint16_t), sizeof(h));
    return ovra_cpu_fp16_to_fp32_lookup(h);
}

// ---- pooling ----

void pool_1d_impl(const ovra_compute_params* params, ovra_op_pool kind, int k0, int s0, int p0, ovra_tensor* dst) {
    // Pooling is not split: thread 0 does all the rows and the others return at once.
    if (params->ith != 0) return;
    const ovra_tensor* src = dst->src[0];
    const bool f32 = src->type == OVRA_TYPE_F32;
    const int64_t IL = src->ne[0], OL = dst->ne[0];
    const int64_t nr = ovra_nrows(src);
    for (int64_t r = 0; r < nr; ++r) {
        // One stride carries r across all higher dimensions, so the planes of both tensors must
        // follow each other without gaps.
        const char* srow = cptr(src) + r * src->nb[1];
        float* drow = reinterpret_cast<float*>(mptr(dst) + r * dst->nb[1]);
        for (int64_t j = 0; j < OL; ++j) {
            float m;
            switch (kind) {
                // The lowest finite float, so ordinary inputs replace it; a window with no
                // position inside the input returns this value.
                case OVRA_OP_POOL_MAX: m = -FLT_MAX; break;
                case OVRA_OP_POOL_AVG: m = 0.0f; break;
                case OVRA_OP_POOL_COUNT: OVRA_ABORT("fatal error");
                default: m = 0.0f; break;
            }
            // The window starts in input coordinates and may lie in the padding: s0 = 2 and p0 = 1
            // put window 0 at position -1.
            const int32_t st = (int32_t)j * s0 - p0;
            int count = 0;
            for (int k = 0; k < k0; ++k) {
                const int64_t pos = (int64_t)st + k;
                // Padding positions are neither read nor counted, so they affect neither the
                // maximum nor the average.
                if (pos < 0 || pos >= IL) continue;
                const float v = load_row(srow, pos, f32);
                if (kind == OVRA_OP_POOL_MAX) {
                    // A comparison with NaN is false and then takes v. A NaN is thus kept only if
                    // it is the last value read in the window; an earlier one is replaced by the
                    // next value.
                    m = (m > v) ? m : v;
                } else if (kind == OVRA_OP_POOL_AVG) {
                    m += v;
                }
                ++count;
            }
            if (kind == OVRA_OP_POOL_AVG) {
                // Divides by the positions found inside the input: with k0 = 3 and p0 = 1 the
                // first window holds two values and is divided by 2. An empty window gives 0
                // rather than 0 / 0. The 2-D kernel uses the full window size instead.
                m = count >= 1 ? m / (float)count : 0.0f;
            } else if (kind != OVRA_OP_POOL_MAX) {
                m = 0.0f;
            }
            drow[j] = m;
        }
    }
}

// ---- UPSCALE ----

float bicubic_w1(float t) {
    // Cubic convolution weight for a distance t from 0 to 1. It is 1 at t = 0 and 0 at t = 1, so a
    // sample that falls on a source pixel returns that pixel.
    const float A = -0.75f;
    return ((A + 2) * t - (A + 3)) * t * t + 1;
}

float bicubic_w2(float t) {
    // The outer piece, for distances from 1 to 2, is 0 at both ends and otherwise negative.
    // Halfway between pixels the four weights are -0.09375, 0.59375, 0.59375 and -0.09375, which
    // add up to 1.
    const float A = -0.75f;
    return ((A * t - 5 * A) * t + 8 * A) * t - 4 * A;
}

void upscale_f32(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    OVRA_ASSERT(src0->type == OVRA_TYPE_F32);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const int32_t mode_word = dst->op_params[0];
    // The low byte holds the mode, while the flags are tested on the whole word; comparing the
    // unmasked word with a mode would fail once a flag is set.
    const int mode = mode_word & 0xFF;

    // The factors are destination over source, so dividing a destination index by one gives a
    // source coordinate.
    float sf0 = (float)ne0 / (float)src0->ne[0];
    float sf1 = (float)ne1 / (float)src0->ne[1];
    const float sf2 = (float)ne2 / (float)src0->ne[2];
    const float sf3 = (float)ne3 / (float)src0->ne[3];
    float h = 0.5f;
    if (mode_word & OVRA_SCALE_FLAG_ALIGN_CORNERS) {
        h = 0.0f;
        // Maps the last sample onto the last source pixel: 4 to 7 pixels give 6 / 3 = 2, and index
        // 6 lands on 3. The guard matters because a source of size 1 would divide by zero, and a
        // destination of size 1 would give a factor of 0, which is a divisor later.
        if (ne0 > 1 && ne00 > 1) sf0 = (float)(ne0 - 1) / (float)(ne00 - 1);
        if (ne1 > 1 && ne01 > 1) sf1 = (float)(ne1 - 1) / (float)(ne01 - 1);
    }
    const bool antialias = (mode_word & OVRA_SCALE_FLAG_ANTIALIAS) != 0;
    if (mode != OVRA_SCALE_MODE_NEAREST && mode != OVRA_SCALE_MODE_BILINEAR && mode != OVRA_SCALE_MODE_BICUBIC) {
        OVRA_ABORT("unsupported upscale mode");
    }

    // Reads through the byte strides without a bounds check, so callers must clamp x and y first.
    auto pixel = [&](int64_t x, int64_t y, int64_t i02, int64_t i03) {
        float v;
        memcpy(&v, cptr(src0) + x * src0->nb[0] + y * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3],
               sizeof(v));
        return v;
    };
    auto clamp64 = [](int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); };

    if (mode == OVRA_SCALE_MODE_NEAREST) {
        // Whole rows in one block a thread (a few channels would leave threads
        // idle), the source row found once per row; the same element indices.
        const int64_t nr = ne1 * ne2 * ne3;
        const int64_t dr = (nr + params->nth - 1) / params->nth;
        // For surplus threads r0 lies beyond nr and r1 is then smaller than r0; both the column
        // table and the row loop are skipped.
        const int64_t r0 = dr * params->ith, r1 = min64(r0 + dr, nr);
        // Packed rows: the source column of each destination column computed once.
        std::vector<int32_t> column;
        // Packed rows on both sides allow plain float indexing, and the size limit keeps the
        // source columns within the 32-bit table entries.
        const bool packed = dst->nb[0] == sizeof(float) && src0->nb[0] == sizeof(float) && ne00 <= INT32_MAX;
        if (packed && r1 > r0) {
            column.resize((size_t)ne0);
            // The same float division and truncation as in the strided loop below, so both choose
            // the same pixels: 2 to 4 pixels give factor 2 and the columns 0, 0, 1, 1.
            for (int64_t i0 = 0; i0 < ne0; ++i0) column[(size_t)i0] = (int32_t)(int64_t)((float)i0 / sf0);
        }
        for (int64_t r = r0; r < r1; ++r) {
            const int64_t i1 = r % ne1, i2 = (r / ne1) % ne2, i3 = r / (ne1 * ne2);
            const int64_t i01 = (int64_t)((float)i1 / sf1);
            const int64_t i02 = (int64_t)((float)i2 / sf2);
            const int64_t i03 = (int64_t)((float)i3 / sf3);
            const char* srow = cptr(src0) + i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3];
            char* drow = mptr(dst) + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3];
            if (packed) {
                const float* s = reinterpret_cast<const float*>(srow);
                float* d = reinterpret_cast<float*>(drow);
                for (int64_t i0 = 0; i0 < ne0; ++i0) d[i0] = s[column[(size_t)i0]];
                continue;
            }
            for (int64_t i0 = 0; i0 < ne0; ++i0) {
                const int64_t i00 = (int64_t)((float)i0 / sf0);
                memcpy(drow + i0 * dst->nb[0], srow + i00 * src0->nb[0], sizeof(float));
            }
        }
        return;
    }

    for (int64_t i3 = 0; i3 < ne3; ++i3) {
        const int64_t i03 = (int64_t)((float)i3 / sf3);
        // Threads share out the planes of dimension 2 in turn and write separate memory, so no
        // barrier is needed.
        for (int64_t i2 = params->ith; i2 < ne2; i2 += params->nth) {
            const int64_t i02 = (int64_t)((float)i2 / sf2);
            for (int64_t i1 = 0; i1 < ne1; ++i1) {
                for (int64_t i0 = 0; i0 < ne0; ++i0) {
                    float value;
                    if (mode == OVRA_SCALE_MODE_NEAREST) {
                        const int64_t i01 = (int64_t)((float)i1 / sf1);
                        const int64_t i00 = (int64_t)((float)i0 / sf0);
                        value = pixel(i00, i01, i02, i03);
                    } else if (mode == OVRA_SCALE_MODE_BILINEAR && antialias) {
                        // When shrinking, the triangle filter widens with the ratio: factor 0.5
                        // gives support 2. When enlarging, it stays at 1.
                        const float support0 = fmaxf(1.0f / sf0, 1.0f);
                        const float support1 = fmaxf(1.0f / sf1, 1.0f);
                        const float invscale0 = 1.0f / support0;
                        const float invscale1 = 1.0f / support1;
                        // Coordinates here keep the half-pixel offset: source pixel sy has its
                        // centre at sy + h, which is why h is added again in the weights.
                        const float y = ((float)i1 + h) / sf1;
                        const float x = ((float)i0 + h) / sf0;
                        const int64_t y_min = max64((int64_t)(y - support1 + h), 0);
                        const int64_t y_max = min64((int64_t)(y + support1 + h), ne01);
                        // Tap range, with the upper end excluded. For factor 0.5 and i0 = 1, x is
                        // 3 and the taps are 1 to 4, with weights 0.25, 0.75, 0.75 and 0.25.
                        const int64_t x_min = max64((int64_t)(x - support0 + h), 0);
                        const int64_t x_max = min64((int64_t)(x + support0 + h), ne00);
                        float sum = 0.0f, total = 0.0f;
                        for (int64_t sy = y_min; sy < y_max; ++sy) {
                            const float wy = fmaxf(1.0f - fabsf(((float)sy - y + h) * invscale1), 0.0f);
                            for (int64_t sx = x_min; sx < x_max; ++sx) {
                                const float wt = fmaxf(1.0f - fabsf(((float)sx - x + h) * invscale0), 0.0f) * wy;
                                if (wt <= 0.0f) continue;
                                sum += wt * pixel(sx, sy, i02, i03);
                                total += wt;
                            }
                        }
                        // Dividing by the weight sum restores unit gain, also where the border
                        // cuts taps off: in the same example i0 = 0 keeps only 0.75, 0.75 and
                        // 0.25, a total of 1.75.
                        value = total > 0.0f ? sum / total : sum;
                    } else if (mode == OVRA_SCALE_MODE_BILINEAR) {
                        // Lines up pixel centres: from 2 to 4 rows, i1 = 0 maps to -0.25 and i1 =
                        // 1 to 0.25.
                        const float y = ((float)i1 + h) / sf1 - h;
                        // Both neighbours are clamped separately, so outside the border they fall
                        // on the same edge pixel: y = -0.25 has floor -1, and y0 and y1 are both
                        // 0.
                        const int64_t y0 = clamp64((int64_t)floorf(y), 0, ne01 - 1);
                        const int64_t y1 = clamp64((int64_t)floorf(y) + 1, 0, ne01 - 1);
                        // Measured from the clamped y0, so it can leave the range from 0 to 1 and
                        // is clamped as well; y = -0.25 gives 0 instead of a negative weight.
                        const float dy = fminf(fmaxf(y - (float)y0, 0.0f), 1.0f);
                        const float x = ((float)i0 + h) / sf0 - h;
                        const int64_t x0 = clamp64((int64_t)floorf(x), 0, ne00 - 1);
                        const int64_t x1 = clamp64((int64_t)floorf(x) + 1, 0, ne00 - 1);
                        const float dx = fminf(fmaxf(x - (float)x0, 0.0f), 1.0f);
                        const float a = pixel(x0, y0, i02, i03);
                        const float b = pixel(x1, y0, i02, i03);
                        const float c = pixel(x0, y1, i02, i03);
                        const float d = pixel(x1, y1, i02, i03);
                        value = (1 - dx) * a * (1 - dy) + dx * b * (1 - dy) + (1 - dx) * c * dy + dx * d * dy;
                    } else {
                        const float y = ((float)i1 + h) / sf1 - h;
                        const float yf = floorf(y);
                        // Taken from the unclamped floor, unlike in the bilinear branch: the four
                        // weights need the true fraction, and only the tap indices are clamped
                        // later.
                        const float dy = y - yf;
                        const float x = ((float)i0 + h) / sf0 - h;
                        const float xf = floorf(x);
                        const float dx = x - xf;
                        const int64_t y0 = (int64_t)yf, x0 = (int64_t)xf;
                        // The arguments are the distances from x to the taps x0 - 1, x0, x0 + 1
                        // and x0 + 2. With dx = 0 the weights are 0, 1, 0, 0.
                        const float wx[4] = {bicubic_w2(dx + 1), bicubic_w1(dx), bicubic_w1(1 - dx),
                                             bicubic_w2(2 - dx)};
                        const float wy[4] = {bicubic_w2(dy + 1), bicubic_w1(dy), bicubic_w1(1 - dy),
                                             bicubic_w2(2 - dy)};
                        value = 0.0f;
                        for (int r = 0; r < 4; ++r) {
                            // Taps outside the image repeat the edge pixel: y0 = -1 asks for rows
                            // -2 to 1 and reads 0, 0, 0, 1.
                            const int64_t yy = clamp64(y0 - 1 + r, 0, ne01 - 1);
                            float row = 0.0f;
                            for (int c = 0; c < 4; ++c) {
                                const int64_t xx = clamp64(x0 - 1 + c, 0, ne00 - 1);
                                row += wx[c] * pixel(xx, yy, i02, i03);
                            }
                            value += row * wy[r];
                        }
                    }
                    memcpy(mptr(dst) + i0 * dst->nb[0] + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3],
                           &value, sizeof(value));
                }
            }
        }
    }
}

// ---- PAD ----

void pad_zero(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src = dst->src[0];
    const int32_t* w = dst->op_params;
    // Pairs of padding before and after, one pair for each dimension from 0 to 3.
    const int64_t lp0 = w[0], rp0 = w[1], lp1 = w[2], rp1 = w[3], lp2 = w[4], rp2 = w[5], lp3 = w[6], rp3 = w[7];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const int64_t ne00 = src->ne[0];
    float* out = static_cast<float*>(dst->data);
    const int64_t nr = ne1 * ne2 * ne3;
    for (int64_t r = params->ith; r < nr; r += params->nth) {
        const int64_t i1 = r % ne1, i2 = (r / ne1) % ne2, i3 = r / (ne1 * ne2);
        // The destination is addressed as packed floats and its strides are not used, so dst has
        // to be contiguous.
        float* row = out + r * ne0;
        // The whole row lies in the padding of a higher dimension. Testing this first keeps the
        // source indices below in range: three source rows padded by one on each side give ne1 =
        // 5, and rows 0 and 4 are zeroed.
        if (i1 < lp1 || i1 >= ne1 - rp1 || i2 < lp2 || i2 >= ne2 - rp2 || i3 < lp3 || i3 >= ne3 - rp3) {
            memset(row, 0, (size_t)ne0 * sizeof(float));
            continue;
        }
        const char* srow = cptr(src) + (i1 - lp1) * src->nb[1] + (i2 - lp2) * src->nb[2] + (i3 - lp3) * src->nb[3];
        // Block copies need packed source floats and non-negative padding, since a negative amount
        // would turn into a huge size_t.
        if (src->nb[0] == sizeof(float) && lp0 >= 0 && rp0 >= 0) {
            memset(row, 0, (size_t)lp0 * sizeof(float));
            memcpy(row + lp0, srow, (size_t)ne00 * sizeof(float));
            memset(row + lp0 + ne00, 0, (size_t)rp0 * sizeof(float));
        } else {
            for (int64_t i = 0; i < ne0; ++i) {
                // Also handles negative padding, which crops: lp0 = -1 on a row of four gives ne0
                // = 3 and reads source elements 1, 2 and 3.
                if (i < lp0 || i >= ne0 - rp0) {
                    row[i] = 0.0f;
                } else {
                    memcpy(&row[i], srow + (i - lp0) * (int64_t)src->nb[0], sizeof(float));
                }
            }
        }
    }
}

void pad_circular(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src = dst->src[0];
    const int32_t* w = dst->op_params;
    // Only the padding before each dimension is needed; the amount after it is already part of the
    // destination size.
    const int64_t lp[4] = {w[0], w[2], w[4], w[6]};
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    float* out = static_cast<float*>(dst->data);
    const int64_t nr = ne1 * ne2 * ne3;
    for (int64_t r = params->ith; r < nr; r += params->nth) {
        const int64_t i1 = r % ne1, i2 = (r / ne1) % ne2, i3 = r / (ne1 * ne2);
        // The source size is added first because % keeps the sign of a negative operand. This
        // covers leading padding up to the source size: with size 4 and padding 1, i1 = 0 reads
        // row 3, i1 = 1 reads row 0 and i1 = 5 reads row 0 again.
        const int64_t j1 = (src->ne[1] + i1 - lp[1]) % src->ne[1];
        const int64_t j2 = (src->ne[2] + i2 - lp[2]) % src->ne[2];
        const int64_t j3 = (src->ne[3] + i3 - lp[3]) % src->ne[3];
        const char* srow = cptr(src) + j1 * src->nb[1] + j2 * src->nb[2] + j3 * src->nb[3];
        float* row = out + r * ne0;
        for (int64_t i0 = 0; i0 < ne0; ++i0) {
            // Wraps element by element, since long trailing padding can go round the source row
            // more than once.
            const int64_t j0 = (src->ne[0] + i0 - lp[0]) % src->ne[0];
            memcpy(&row[i0], srow + j0 * (int64_t)src->nb[0], sizeof(float));
        }
    }
}

}  // namespace

// ---- forward functions ----

void ovra_compute_forward_pool_1d(const ovra_compute_params* params, ovra_tensor* dst) {
    const int32_t* w = dst->op_params;
    pool_1d_impl(params, (ovra_op_pool)w[0], w[1], w[2], w[3], dst);
}

void ovra_compute_forward_pool_2d(const ovra_compute_params* params, ovra_tensor* dst) {
    if (params->ith != 0) return;
    const ovra_tensor* src = dst->src[0];
    const int32_t* w = dst->op_params;
    const ovra_op_pool kind = (ovra_op_pool)w[0];
    // Window, stride and padding each come as a pair, the horizontal value first.
    const int k0 = w[1], k1 = w[2], s0 = w[3], s1 = w[4], p0 = w[5], p1 = w[6];
    const bool f32 = src->type == OVRA_TYPE_F32;
    const int64_t OW = dst->ne[0], OH = dst->ne[1];
    const int64_t IW = src->ne[0], IH = src->ne[1];
    const char* data = cptr(src);
    const char* end = data + ovra_nbytes(src);
    float* out = static_cast<float*>(dst->data);

    // Steps through dimensions 2 and 3 as one run of planes, so src must have no gaps between
    // them; the output is packed and advances by OW * OH floats.
    for (const char* plane = data; plane < end; plane += src->nb[2], out += OW * OH) {
        for (int64_t oy = 0; oy < OH; ++oy) {
            for (int64_t ox = 0; ox < OW; ++ox) {
                float m;
                switch (kind) {
                    case OVRA_OP_POOL_MAX: m = -FLT_MAX; break;
                    case OVRA_OP_POOL_AVG: m = 0.0f; break;
                    case OVRA_OP_POOL_COUNT: OVRA_ABORT("fatal error");
                    default: m = 0.0f; break;
                }
                const int64_t ix = ox * s0 - p0, iy = oy * s1 - p1;
                for (int ky = 0; ky < k1; ++ky) {
                    // Skips a whole window row in the padding, so no row pointer outside the plane
                    // is formed.
                    if (iy + ky < 0 || iy + ky >= IH) continue;
                    const char* row = plane + (iy + ky) * (int64_t)src->nb[1];
                    for (int kx = 0; kx < k0; ++kx) {
                        if (ix + kx < 0 || ix + kx >= IW) continue;
                        const float v = load_row(row, ix + kx, f32);
                        if (kind == OVRA_OP_POOL_MAX) {
                            m = (m > v) ? m : v;
                        } else if (kind == OVRA_OP_POOL_AVG) {
                            m += v;
                        }
                    }
                }
                if (kind == OVRA_OP_POOL_AVG) {
                    // Divides by the full window, padding included: a 2 by 2 window with one
                    // position inside the input returns a quarter of that value. The gradient
                    // kernel uses the same divisor.
                    m /= (float)(k0 * k1);
                } else if (kind != OVRA_OP_POOL_MAX) {
                    m = 0.0f;
                }
                out[oy * OW + ox] = m;
            }
        }
    }
}

void ovra_compute_forward_pool_2d_back(const ovra_compute_params* params, ovra_tensor* dst) {
    if (params->ith != 0) return;
    const ovra_tensor* grad = dst->src[0];
    // The forward input, needed by max pooling to find again which element won.
    const ovra_tensor* fwd = dst->src[1];
    const int32_t* w = dst->op_params;
    const ovra_op_pool kind = (ovra_op_pool)w[0];
    const int k0 = w[1], k1 = w[2], s0 = w[3], s1 = w[4], p0 = w[5], p1 = w[6];
    const bool f32 = dst->type == OVRA_TYPE_F32;
    const int64_t OW = grad->ne[0], OH = grad->ne[1];
    const int64_t IW = dst->ne[0], IH = dst->ne[1];
    const size_t es = f32 ? sizeof(float) : sizeof(uint16_t);

    // The gradients are added up, and inputs between windows receive none, so the buffer has to
    // start at zero.
    memset(dst->data, 0, ovra_nbytes(dst));
    auto add_at = [&](char* row, int64_t i, float g) {
        if (f32) {
            float v;
            memcpy(&v, row + i * (int64_t)es, sizeof(v));
            v += g;
            memcpy(row + i * (int64_t)es, &v, sizeof(v));
        } else {
            uint16_t hv;
            memcpy(&hv, row + i * (int64_t)es, sizeof(hv));
            // F16 is widened, added to and narrowed again for each contribution, so where windows
            // overlap the sum is rounded at every step.
            hv = ovra_cpu_fp16_narrow(ovra_cpu_fp16_to_fp32_lookup(hv) + g);
            memcpy(row + i * (int64_t)es, &hv, sizeof(hv));
        }
    };

    const float* gp = static_cast<const float*>(grad->data);
    const size_t total = ovra_nbytes(dst);
    for (size_t off = 0; off < total; off += dst->nb[2], gp += OW * OH) {
        char* dplane = mptr(dst) + off;
        // fwd is addressed with the offsets, row stride and element type of dst, so it must have
        // the same type and memory layout.
        const char* fplane = cptr(fwd) + off;
        for (int64_t oy = 0; oy < OH; ++oy) {
            for (int64_t ox = 0; ox < OW; ++ox) {
                const float g = gp[oy * OW + ox];
                const int64_t ix = ox * s0 - p0, iy = oy * s1 - p1;
                if (kind == OVRA_OP_POOL_MAX) {
                    float mx = -FLT_MAX;
                    int64_t best_x = -1, best_y = -1;
                    for (int ky = 0; ky < k1; ++ky) {
                        if (iy + ky < 0 || iy + ky >= IH) continue;
                        for (int kx = 0; kx < k0; ++kx) {
                            if (ix + kx < 0 || ix + kx >= IW) continue;
                            const float v = load_row(fplane + (iy + ky) * (int64_t)dst->nb[1], ix + kx, f32);
                            // Equal values do not replace the maximum, so on a tie the whole
                            // gradient goes to the first position in reading order. The negated
                            // test also lets a NaN win, and after it the next value read.
                            if (!(v <= mx)) {
                                mx = v;
                                best_x = ix + kx;
                                best_y = iy + ky;
                            }
                        }
                    }
                    // best_x stays -1 when no element beat the starting value, as in a window
                    // wholly inside the padding; that gradient is dropped.
                    if (best_x >= 0) add_at(dplane + best_y * (int64_t)dst->nb[1], best_x, g);
                } else if (kind == OVRA_OP_POOL_AVG) {
                    // Undoes the forward average: each position in the window gets an equal share,
                    // and the shares that fall in the padding are lost.
                    const float ga = g / (float)(k0 * k1);
                    for (int ky = 0; ky < k1; ++ky) {
                        if (iy + ky < 0 || iy + ky >= IH) continue;
                        for (int kx = 0; kx < k0; ++kx) {
                            if (ix + kx < 0 || ix + kx >= IW) continue;
                            add_at(dplane + (iy + ky) * (int64_t)dst->nb[1], ix + kx, ga);
                        }
                    }
                } else {
                    OVRA_ASSERT(false);
                }
            }
        }
    }
}

void ovra_compute_forward_upscale(const ovra_compute_params* params, ovra_tensor* dst) {
    switch (dst->src[0]->type) {
        case OVRA_TYPE_F32: upscale_f32(params, dst); break;
        default: OVRA_ABORT("fatal error");
    }
}

void ovra_compute_forward_pad(const ovra_compute_params* params, ovra_tensor* dst) {
    switch (dst->src[0]->type) {
        case OVRA_TYPE_F32:
            // Slot 8 follows the eight padding amounts and selects wrapping instead of zeros.
            if (dst->op_params[8] != 0) {
                pad_circular(params, dst);
            } else {
                pad_zero(params, dst);
            }
            break;
        default: OVRA_ABORT("fatal error");
    }
}

void ovra_compute_forward_pad_reflect_1d(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    OVRA_ASSERT(src0->type == OVRA_TYPE_F32);
    OVRA_ASSERT(dst->type == OVRA_TYPE_F32);
    const int64_t p0 = dst->op_params[0], p1 = dst->op_params[1];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const int64_t ne00 = src0->ne[0];
    for (int64_t i3 = 0; i3 < ne3; ++i3) {
        for (int64_t i2 = 0; i2 < ne2; ++i2) {
            for (int64_t i1 = params->ith; i1 < ne1; i1 += params->nth) {
                float* row = reinterpret_cast<float*>(mptr(dst) + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
                const char* srow = cptr(src0) + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3];
                // The body has to be in place first, as both reflections read from the destination
                // row.
                memcpy(row + p0, srow, (size_t)ne00 * sizeof(float));
                // Mirrors about the first element without repeating it: a b c d with p0 = 2
                // becomes c b a b c d. This needs p0 below the source length, or it would read
                // beyond the body.
                for (int64_t i = 1; i <= p0; ++i) row[p0 - i] = row[p0 + i];
                // Index of the last body element, the mirror point on the right: with p0 = 2, four
                // elements and p1 = 1, ne0 is 7, e is 5, and row[6] takes row[4].
                const int64_t e = ne0 - p1 - 1;
                for (int64_t i = 1; i <= p1; ++i) row[e + i] = row[e - i];
            }
        }
    }
}

void ovra_compute_forward_roll(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    if (src0->type != OVRA_TYPE_F32) OVRA_ABORT("fatal error");
    const int32_t* w = dst->op_params;
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    // Corrects by a single length, so each shift may be at most the size of its dimension in
    // either direction.
    auto wrap = [](int64_t i, int64_t n) { return i < 0 ? i + n : (i >= n ? i - n : i); };

    const int64_t nr = ne1 * ne2 * ne3;
    const int64_t dr = (nr + params->nth - 1) / params->nth;
    const int64_t r0 = min64(dr * params->ith, nr);
    const int64_t r1 = min64(r0 + dr, nr);
    // Source column that lands in destination column 0: a shift of 1 on four columns gives s = 3,
    // and the row becomes elements 3, 0, 1, 2.
    const int64_t s = wrap(-(int64_t)w[0], ne00);
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t i1 = r % ne1, i2 = (r / ne1) % ne2, i3 = r / (ne1 * ne2);
        const float* srow = reinterpret_cast<const float*>(cptr(src0) + wrap(i1 - w[1], ne01) * src0->nb[1] +
                                                           wrap(i2 - w[2], ne02) * src0->nb[2] +
                                                           wrap(i3 - w[3], ne03) * src0->nb[3]);
        float* row = reinterpret_cast<float*>(mptr(dst) + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
        // The row is two runs, from s to the end and then from the start up to s; with no shift, s
        // is 0 and the second copy is empty. memcpy requires that source and destination rows do
        // not overlap.
        memcpy(row, srow + s, (size_t)(ne00 - s) * sizeof(float));
        memcpy(row + (ne00 - s), srow, (size_t)s * sizeof(float));
    }
}

void ovra_compute_forward_win_part(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    if (src0->type != OVRA_TYPE_F32) OVRA_ABORT("fatal error");
    if (params->ith != 0) return;
    // Number of windows across, number down, and the side length of a window.
    const int64_t nep0 = dst->op_params[0], nep1 = dst->op_params[1], w = dst->op_params[2];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const float* s = static_cast<const float*>(src0->data);
    float* d = static_cast<float*>(dst->data);
    for (int64_t py = 0; py < nep1; ++py) {
        for (int64_t px = 0; px < nep0; ++px) {
            // Windows are stacked along dimension 3, row by row; ovra_compute_forward_win_unpart
            // relies on this numbering.
            const int64_t i3 = py * nep0 + px;
            for (int64_t i2 = 0; i2 < ne2; ++i2) {
                for (int64_t i1 = 0; i1 < ne1; ++i1) {
                    const int64_t x = px * w + i1, y = py * w + i2;
                    float* drow = d + ((i3 * ne2 + i2) * ne1 + i1) * ne0;
                    for (int64_t i0 = 0; i0 < ne0; ++i0) {
                        // Windows can stick out past the source and are filled with zeros there.
                        // The test comes before the read, so nothing beyond the source is touched:
                        // width 5 with w = 4 leaves x = 5 to 7 of the second window zero.
                        drow[i0] = (x >= ne01 || y >= ne02) ? 0.0f : s[(y * ne01 + x) * ne00 + i0];
                    }
                }
            }
        }
    }
}

void ovra_compute_forward_win_unpart(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    if (src0->type != OVRA_TYPE_F32) OVRA_ABORT("fatal error");
    if (params->ith != 0) return;
    const int64_t w = dst->op_params[0];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const int64_t ne00 = src0->ne[0];
    // Windows across, rounded up: ne1 = 5 and w = 4 give (5 + 3) / 4 = 2. It has to match the
    // count used for partitioning, or rows would come from the wrong window.
    const int64_t npx = (ne1 + ((w - ne1 % w) % w)) / w;
    const float* s = static_cast<const float*>(src0->data);
    float* d = static_cast<float*>(dst->data);
    for (int64_t i2 = 0; i2 < ne2; ++i2) {
        for (int64_t i1 = 0; i1 < ne1; ++i1) {
            // With w = 4 and npx = 2, the pixel i2 = 5, i1 = 4 belongs to window 3, at row 1 and
            // column 0 inside it. The zero filling is not visited and so drops out.
            const int64_t win = (i2 / w) * npx + i1 / w;
            const float* srow = s + ((win * w + i2 % w) * w + i1 % w) * ne00;
            for (int64_t i0 = 0; i0 < ne0; ++i0) d[(i2 * ne1 + i1) * ne0 + i0] = srow[i0];
        }
    }
}

void ovra_compute_forward_get_rel_pos(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    if (src0->type != OVRA_TYPE_F16 && src0->type != OVRA_TYPE_BF16) OVRA_ABORT("fatal error");
    if (params->ith != 0) return;
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const int64_t w = ne1;
    const uint16_t* s = static_cast<const uint16_t*>(src0->data);
    // Elements are copied as 16-bit patterns without conversion, so one loop serves F16 and BF16.
    uint16_t* d = static_cast<uint16_t*>(dst->data);
    for (int64_t i2 = 0; i2 < ne2; ++i2) {
        for (int64_t i1 = 0; i1 < ne1; ++i1) {
            // Relative offset shifted so that it starts at 0: for a size of 3 both ways, i2 = 0
            // reads rows 2, 1, 0 and i2 = 2 reads rows 4, 3, 2. The source therefore needs ne1 +
            // ne2 - 1 rows.
            const int64_t pos = (w - 1 - i1) + i2;
            memcpy(d + (i2 * ne1 + i1) * ne0, s + pos * ne0, (size_t)ne0 * sizeof(uint16_t));
        }
    }
}

void ovra_compute_forward_add_rel_pos(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    if (src0->type != OVRA_TYPE_F32) OVRA_ABORT("fatal error");
    const ovra_tensor* col = dst->src[1];
    const ovra_tensor* row = dst->src[2];
    const bool inplace = dst->op_params[0] != 0;
    if (!inplace) {
        if (params->ith == 0) memcpy(dst->data, src0->data, ovra_nbytes(dst));
        // All threads wait here until thread 0 has copied the input; otherwise the copy could
        // overwrite sums already added.
        ovra_barrier(params->threadpool);
    }
    const int64_t n = col->ne[0], ne11 = col->ne[1], ne12 = col->ne[2];
    const int32_t ne13 = (int32_t)col->ne[3];
    // The split runs over dimension 3 of the tables. Each slice belongs to its own part of dst, so
    // threads add without locks; surplus threads get an empty range.
    const int32_t dr = (ne13 + params->nth - 1) / params->nth;
    const int32_t i0 = dr * params->ith;
    const int32_t i1 = i0 + dr < ne13 ? i0 + dr : ne13;
    const float* ct = static_cast<const float*>(col->data);
    const float* rt = static_cast<const float*>(row->data);
    float* d = static_cast<float*>(dst->data);
    for (int64_t i13 = i0; i13 < i1; ++i13) {
        for (int64_t i12 = 0; i12 < ne12; ++i12) {
            for (int64_t i11 = 0; i11 < ne11; ++i11) {
                // q is the start of one table row of n values, and the matching n by n block of
                // dst starts at q * n. The sizes come from col alone, so row must have the same
                // shape, and all three tensors are read as packed.
                const int64_t q = ((i13 * ne12 + i12) * ne11 + i11) * n;
                const int64_t B = q * n;
                for (int64_t i10 = 0; i10 < n; ++i10) {
                    for (int64_t j = 0; j < n; ++j) {
                        // rt is constant along a block's row and ct along its column. With n = 2,
                        // d[B + 1] receives rt[q] + ct[q + 1], and d[B + 2] receives rt[q + 1] +
                        // ct[q].
                        d[B + i10 * n + j] += rt[q + i10];
                        d[B + j * n + i10] += ct[q + i10];
                    }
                }
            }
        }
    }
}
