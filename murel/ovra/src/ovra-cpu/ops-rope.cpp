// Rotary position embedding: plain, neox, multi-section, interleaved and
// vision layouts, extended-context mixing, and the inverse rotation.
#include "ops-nn.h"

using namespace ovra_nn;

namespace {

// Turns one angle into a scaled cosine and sine. Without ext_factor the angle is just multiplied
// by freq_scale. Otherwise it is a blend of the scaled and the unscaled angle, chosen by the pair
// number i0/2 against the two limits in corr_dims.
void ovra_rope_yarn_rotation(float theta_extrap, float freq_scale, const float corr_dims[2], int64_t i0,
                             float ext_factor, float mscale, float* cos_out, float* sin_out) {
    const float theta_interp = freq_scale * theta_extrap;
    float theta = theta_interp;
    float m = mscale;
    if (ext_factor != 0.0f) {
        // With limits 4 and 12, ext_factor 1 and pair 8, y is 0.5 and the two angles are mixed
        // half and half. Pairs up to 4 keep the unscaled angle, and pairs from 12 on take the
        // scaled one. The floor of 0.001 prevents a division by zero when the limits coincide.
        const float y = ((float)(i0 / 2) - corr_dims[0]) / fmaxf(0.001f, corr_dims[1] - corr_dims[0]);
        const float ramp_mix = (1.0f - fminf(1.0f, fmaxf(0.0f, y))) * ext_factor;
        const float a = theta_interp * (1.0f - ramp_mix);
        const float b = theta_extrap * ramp_mix;
        theta = a + b;
        // The magnitude grows as the frequencies shrink: freq_scale = 0.25 gives 1 + 0.1 * ln 4,
        // about 1.139. The logarithm needs a freq_scale above zero.
        m = mscale * (1.0f + 0.1f * logf(1.0f / freq_scale));
    }
    *cos_out = cosf(theta) * m;
    *sin_out = sinf(theta) * m;
}

// Fills the first n_fill entries (n_fill/2 pairs) of the cache.
void ovra_rope_fill_cache(float theta_base, float freq_scale, const float* freq_factors, const float corr_dims[2],
                          int64_t n_fill, float ext_factor, float mscale, float* cache, float sin_sign,
                          float theta_scale) {
    float theta = theta_base;
    for (int64_t i0 = 0; i0 < n_fill; i0 += 2) {
        const float ff = freq_factors ? freq_factors[i0 / 2] : 1.0f;
        // The factor divides only the angle passed on. theta itself must stay undivided, because
        // the next pair's angle is derived from it.
        ovra_rope_yarn_rotation(theta / ff, freq_scale, corr_dims, i0, ext_factor, mscale, &cache[i0],
                                &cache[i0 + 1]);
        // Negating the sine turns the rotation the other way. The cache holds the cosine at even
        // and the sine at odd positions, which is the layout ovra_rope_rotate reads.
        cache[i0 + 1] *= sin_sign;
        theta *= theta_scale;
    }
}

// Variant for positions with four components. Four angles run side by side and each pair picks one
// by its place within the sections. The sections repeat when there are more pairs than sect_dims,
// and their sum must not be zero, as it is used as a divisor.
void ovra_rope_fill_cache_multi(float p0, float p1, float p2, float p3, const int sections[4], bool is_imrope,
                                bool is_vision, float freq_scale, const float* freq_factors,
                                const float corr_dims[2], int64_t ne0, int64_t n_fill, float ext_factor,
                                float mscale, float* cache, float sin_sign, float theta_scale) {
    const int sect_dims = sections[0] + sections[1] + sections[2] + sections[3];
    OVRA_ASSERT(sect_dims <= ne0);
    const int sec_w = sections[0] + sections[1];
    const int s2 = sec_w + sections[2];
    float theta0 = p0, theta1 = p1, theta2 = p2, theta3 = p3;
    for (int64_t i0 = 0; i0 < n_fill; i0 += 2) {
        const float ff = freq_factors ? freq_factors[i0 / 2] : 1.0f;
        const int sector = (int)((i0 / 2) % sect_dims);
        if (is_vision) {
            // In the vision layout an angle restarts from its plain position where its section
            // begins, so each section spans the frequencies from the top. In the other layouts a
            // section continues at the frequency its pair number implies.
            if (sector == 0) {
                theta0 = p0;
            } else if (sector == sections[0]) {
                theta1 = p1;
            } else if (sector == sec_w) {
                theta2 = p2;
            } else if (sector == s2) {
                theta3 = p3;
            }
        }
        float theta;
        if (is_imrope) {
            // Interleaved layout: the components take turns by sector % 3 until their share is
            // used up. With sections {24, 20, 20, 0}, sector 58 has remainder 1 and lies below 60,
            // so it takes theta1; sector 61 also has remainder 1 but is past 60 and falls through
            // to theta3.
            if (sector % 3 == 1 && sector < 3 * sections[1]) {
                theta = theta1;
            } else if (sector % 3 == 2 && sector < 3 * sections[2]) {
                theta = theta2;
            } else if (sector % 3 == 0 && sector < 3 * sections[0]) {
                theta = theta0;
            } else {
                theta = theta3;
            }
        } else {
            // Contiguous layout: with sections {16, 24, 24, 0}, sectors 0-15 use theta0, 16-39
            // theta1 and 40-63 theta2.
            if (sector < sections[0]) {
                theta = theta0;
            } else if (sector < sec_w) {
                theta = theta1;
            } else if (sector < s2) {
                theta = theta2;
            } else {
                theta = theta3;
            }
        }
        ovra_rope_yarn_rotation(theta / ff, freq_scale, corr_dims, i0, ext_factor, mscale, &cache[i0],
                                &cache[i0 + 1]);
        cache[i0 + 1] *= sin_sign;
        // All four angles advance for each pair, used or not, so that the one picked next already
        // has the frequency of that pair.
        theta0 *= theta_scale;
        theta1 *= theta_scale;
        theta2 *= theta_scale;
        theta3 *= theta_scale;
    }
}

// The element types give ovra_rope_rotate a common load and store. The arithmetic is done in float
// whatever the storage; for float itself both are the identity.
struct f32_elem {
    using type = float;
    static float load(float v) { return v; }
    static float store(float v) { return v; }
};
struct f16_elem {
    using type = uint16_t;
    static float load(uint16_t v) { return fp16_to_f32(v); }
    static uint16_t store(float v) { return f32_to_fp16(v); }
};
struct bf16_elem {
    using type = uint16_t;
    static float load(uint16_t v) { return bf16_to_f32(v); }
    static uint16_t store(float v) { return f32_to_bf16(v); }
};

// Rotates n/2 pairs. scale = 1 with n_offset = 1 pairs neighbours: (0,1), (2,3). scale = 2 pairs
// the two halves: for n = 8 and n_offset = 4, i = 2 gives ix = 1, which is paired with 5.
template <typename E>
void ovra_rope_rotate(int64_t n, int64_t n_offset, const float* cache, const typename E::type* src,
                      typename E::type* dst, int64_t scale) {
    for (int64_t i = 0; i < n; i += 2) {
        const float c = cache[i];
        const float s = cache[i + 1];
        const int64_t ix = i / scale;
        // Both values are loaded before either is stored, so src and dst may be the same row.
        const float x0 = E::load(src[ix]);
        const float x1 = E::load(src[ix + n_offset]);
        const float a0 = x0 * c, b0 = x1 * s;
        const float a1 = x0 * s, b1 = x1 * c;
        dst[ix] = E::store(a0 - b0);
        dst[ix + n_offset] = E::store(a1 + b1);
    }
}

template <typename E>
void ovra_rope_rows(const ovra_compute_params* params, ovra_tensor* dst, bool forward) {
    using T = typename E::type;
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    const ovra_tensor* src2 = dst->src[2];

    const int n_dims = dst->op_params[1];
    const int mode = dst->op_params[2];
    const int n_ctx_orig = dst->op_params[4];
    const float freq_base = op_f32(dst, 5);
    const float freq_scale = op_f32(dst, 6);
    const float ext_factor = op_f32(dst, 7);
    const float attn_factor = op_f32(dst, 8);
    const float beta_fast = op_f32(dst, 9);
    const float beta_slow = op_f32(dst, 10);
    int sections[4];
    memcpy(sections, &dst->op_params[11], sizeof(sections));
    const int n_offs = dst->op_params[15];

    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];

    OVRA_ASSERT(src0->type == OVRA_TYPE_F32 || src0->type == OVRA_TYPE_F16 || src0->type == OVRA_TYPE_BF16);
    OVRA_ASSERT(src1->type == OVRA_TYPE_I32);
    OVRA_ASSERT(nb0 == nb00);
    OVRA_ASSERT(nb0 == sizeof(T));
    OVRA_ASSERT(n_dims <= ne0);
    OVRA_ASSERT(n_dims % 2 == 0);
    OVRA_ASSERT(n_offs >= 0);
    OVRA_ASSERT(n_offs % 2 == 0);
    OVRA_ASSERT(n_offs + n_dims <= ne0);
    // This is a bit test, while the layouts are compared as whole values. Any mode with the bit
    // set reads four position components per i2, stored as four consecutive blocks of ne2 entries
    // in src1.
    const bool is_mrope = (mode & OVRA_ROPE_TYPE_MROPE) != 0;
    const bool is_vision = mode == OVRA_ROPE_TYPE_VISION;
    if (is_mrope) OVRA_ASSERT(sections[0] > 0 || sections[1] > 0 || sections[2] > 0);
    if (is_vision) {
        OVRA_ASSERT(n_dims == ne0/2);
        OVRA_ASSERT(n_offs == 0);
    }
    const float* freq_factors = nullptr;
    if (src2 != nullptr) {
        OVRA_ASSERT(src2->type == OVRA_TYPE_F32);
        OVRA_ASSERT(src2->ne[0] >= n_dims / 2);
        // The vision layout turns all ne0/2 pairs, so it needs a factor for each.
        if (is_vision) OVRA_ASSERT(src2->ne[0] >= ne0 / 2);
        freq_factors = (const float*)src2->data;
    }

    // The ratio between the angles of neighbouring pairs. For freq_base = 10000 and n_dims = 4 it
    // is 0.01, so the two pairs turn by pos and pos / 100.
    const float theta_scale = powf(freq_base, -2.0f / (float)n_dims);
    float corr_dims[2];
    ovra_rope_yarn_corr_dims(n_dims, n_ctx_orig, freq_base, beta_fast, beta_slow,
                             ovra_rope_uses_rounded_corr_dims(dst), corr_dims);
    const float sin_sign = forward ? 1.0f : -1.0f;
    // Only the pairs that the rotation reads are filled (all of them in vision mode).
    const int64_t n_fill = is_vision ? ne0 : n_dims;

    const int32_t nr = (int32_t)ovra_nrows(dst);
    const int32_t dr = (nr + params->nth - 1) / params->nth;
    const int32_t ir0 = dr * params->ith;
    const int32_t ir1 = ir0 + dr < nr ? ir0 + dr : nr;

    float local_cache[OVRA_ROPE_LOCAL_CACHE];
    // Wide rows do not fit the stack buffer and use a slice of the work buffer, one per thread,
    // with 16 floats of space between slices.
    float* cache = ne0 <= OVRA_ROPE_LOCAL_CACHE ? local_cache : (float*)params->wdata + (ne0 + 16) * params->ith;
    const int32_t* pos = (const int32_t*)src1->data;
    // -1 matches no i2, so the first row always fills the cache.
    int64_t cached_i2 = -1;

    for (int32_t ir = ir0; ir < ir1; ++ir) {
        const int64_t i3 = ir / (ne1 * ne2);
        const int64_t i2 = (ir - i3 * ne1 * ne2) / ne1;
        const int64_t i1 = ir - i3 * ne1 * ne2 - i2 * ne1;

        // The angles depend on i2 alone, and i1 runs fastest, so one fill serves the run of rows
        // that share an i2. With ne1 = 32, that is one fill for up to 32 rows.
        if (cached_i2 != i2) {
            if (!is_mrope) {
                ovra_rope_fill_cache((float)pos[i2], freq_scale, freq_factors, corr_dims, n_fill, ext_factor,
                                     attn_factor, cache, sin_sign, theta_scale);
            } else {
                ovra_rope_fill_cache_multi((float)pos[i2], (float)pos[i2 + ne2], (float)pos[i2 + 2 * ne2],
                                           (float)pos[i2 + 3 * ne2], sections, mode == OVRA_ROPE_TYPE_IMROPE,
                                           is_vision, freq_scale, freq_factors, corr_dims, ne0, n_fill,
                                           ext_factor, attn_factor, cache, sin_sign, theta_scale);
            }
            cached_i2 = i2;
        }

        const T* src = (const T*)((const char*)src0->data + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3]);
        T* dstp = (T*)((char*)dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);

        switch (mode) {
            case OVRA_ROPE_TYPE_NORMAL:
                ovra_rope_rotate<E>(n_dims, 1, cache, src + n_offs, dstp + n_offs, 1);
                break;
            case OVRA_ROPE_TYPE_NEOX:
            case OVRA_ROPE_TYPE_MROPE:
            case OVRA_ROPE_TYPE_IMROPE:
                ovra_rope_rotate<E>(n_dims, n_dims / 2, cache, src + n_offs, dstp + n_offs, 2);
                break;
            case OVRA_ROPE_TYPE_VISION:
                ovra_rope_rotate<E>(ne0, n_dims, cache, src, dstp, 2);
                break;
            default:
                OVRA_ABORT("rope type not supported");
        }

        // Channels outside the rotated window pass through unchanged. In place they are already
        // there, and the vision layout has none, since it rotates the full row.
        if (!is_vision && src != dstp) {
            memcpy(dstp, src, (size_t)n_offs * sizeof(T));
            memcpy(dstp + n_offs + n_dims, src + n_offs + n_dims, (size_t)(ne0 - n_offs - n_dims) * sizeof(T));
        }
    }
}

void ovra_rope_dispatch(const ovra_compute_params* params, ovra_tensor* dst, bool forward) {
    switch (dst->src[0]->type) {
        case OVRA_TYPE_F32: return ovra_rope_rows<f32_elem>(params, dst, forward);
        case OVRA_TYPE_F16: return ovra_rope_rows<f16_elem>(params, dst, forward);
        case OVRA_TYPE_BF16: return ovra_rope_rows<bf16_elem>(params, dst, forward);
        default: OVRA_ABORT("fatal error");
    }
}

}  // namespace

void ovra_compute_forward_rope(const ovra_compute_params* params, ovra_tensor* dst) {
    ovra_rope_dispatch(params, dst, true);
}

// Uses the negated sine. Applied after the forward rotation with the same parameters, it restores
// the input up to rounding when the magnitude factor is 1; otherwise the result is scaled by the
// square of that factor.
void ovra_compute_forward_rope_back(const ovra_compute_params* params, ovra_tensor* dst) {
    ovra_rope_dispatch(params, dst, false);
}
