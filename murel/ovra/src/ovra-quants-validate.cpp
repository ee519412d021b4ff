// Row data validation: whole blocks, finite scales, valid exponent and FP8 bytes.
#include "ovra-quants-common.h"
#include "ovra-platform.h"

#include <math.h>
#include <stdio.h>

// Decides whether a buffer of rows can be accepted as data of a given type, logging the reason for
// a refusal. ovra_validate_row_data checks the type id and the whole-block size first, then walks
// the blocks with a test chosen by type: plain floats are tested value by value, and most block
// types by their half-precision scale fields at known byte offsets. The helpers log the block
// index and return false, which ends the walk at the first bad field.
static bool check_finite_f16(ovra_fp16_t h, size_t i) {
    // Exponent bits all set means not finite; the mantissa then tells NaN from infinity. 0x7E00 is
    // reported as NaN and 0xFC00 as infinity, the sign being ignored.
    if ((h & 0x7C00) == 0x7C00) {
        if (h & 0x03FF) {
            ovra_plat_log_printf("ovra_validate_row_data: found nan value at block %zu\n", i);
        } else {
            ovra_plat_log_printf("ovra_validate_row_data: found inf value at block %zu\n", i);
        }
        return false;
    }
    return true;
}

static bool check_finite_f32(float f, size_t i) {
    if (isnan(f)) {
        ovra_plat_log_printf("ovra_validate_row_data: found nan value at block %zu\n", i);
        return false;
    }
    if (fabsf(f) >= INFINITY) {
        ovra_plat_log_printf("ovra_validate_row_data: found inf value at block %zu\n", i);
        return false;
    }
    return true;
}

// memcpy reads the half at any byte address, so block data needs no particular alignment.
static inline ovra_fp16_t load_f16(const uint8_t* p) {
    ovra_fp16_t h;
    memcpy(&h, p, sizeof(h));
    return h;
}

// Checks the half at byte offset `off` of every block, then the one at `off2` when given.
static bool validate_f16_fields(const uint8_t* data, size_t nb, size_t bsize, size_t off, long off2) {
    // A negative off2 means the block has one field to check. Within a block, off is tested before
    // off2.
    for (size_t i = 0; i < nb; ++i) {
        const uint8_t* b = data + i * bsize;
        if (!check_finite_f16(load_f16(b + off), i)) return false;
        if (off2 >= 0 && !check_finite_f16(load_f16(b + off2), i)) return false;
    }
    return true;
}

bool ovra_validate_row_data(enum ovra_type type, const void* data, size_t nbytes) {
    static const char* const fn = "ovra_validate_row_data";
    // The order matters: the range test comes before the block-size lookup that uses the id, and a
    // block size of 0 marks an id without a layout.
    if ((int)type < 0 || (int)type >= OVRA_TYPE_COUNT || ovra_blck_size(type) == 0) {
        ovra_plat_log_printf("%s: invalid type %d\n", fn, (int)type);
        return false;
    }
    const size_t tsize = ovra_type_size(type);
    // A partial block is refused here, so the loops below can step by tsize without reading past
    // nbytes. An empty buffer passes this test with nb = 0.
    if (nbytes % tsize != 0) {
        ovra_plat_log_printf("%s: invalid size %zu for type %s (type size = %zu)\n", fn, nbytes, ovra_type_name(type),
                tsize);
        return false;
    }
    const size_t nb = nbytes / tsize;
    const uint8_t* p = static_cast<const uint8_t*>(data);

    switch (type) {
    case OVRA_TYPE_F32:
        for (size_t i = 0; i < nb; ++i) {
            float f;
            memcpy(&f, p + 4 * i, 4);
            if (!check_finite_f32(f, i)) return false;
        }
        return true;
    case OVRA_TYPE_F64:
        for (size_t i = 0; i < nb; ++i) {
            double v;
            memcpy(&v, p + 8 * i, 8);
            if (isinf(v)) {
                ovra_plat_log_printf("ovra_validate_row_data: found inf value at block %zu\n", i);
                return false;
            }
            if (isnan(v)) {
                ovra_plat_log_printf("ovra_validate_row_data: found nan value at block %zu\n", i);
                return false;
            }
        }
        return true;
    case OVRA_TYPE_F16:
        return validate_f16_fields(p, nb, 2, 0, -1);
    case OVRA_TYPE_BF16: {
        // Unlike the other cases this one scans the whole row and reports totals. With the sign
        // masked off, 0x7F80 is infinity and anything above it NaN; NaNs are reported first if
        // both occur.
        int nans = 0, infs = 0;
        for (size_t i = 0; i < nb; ++i) {
            const uint16_t v = (uint16_t)(load_f16(p + 2 * i) & 0x7FFF);
            if (v == 0x7F80) ++infs;
            if (v > 0x7F80) ++nans;
        }
        if (nans) {
            ovra_plat_log_printf("%s: found %d NaNs in row of %zu BF16 values\n", fn, nans, nb);
            return false;
        }
        if (infs) {
            ovra_plat_log_printf("%s: found %d infinities in row of %zu BF16 values\n", fn, infs, nb);
            return false;
        }
        return true;
    }
    case OVRA_TYPE_Q4_0:
    case OVRA_TYPE_Q5_0:
    case OVRA_TYPE_Q8_0:
    case OVRA_TYPE_Q1_0:
    case OVRA_TYPE_Q2_0:
    case OVRA_TYPE_IQ2_XXS:
    case OVRA_TYPE_IQ2_XS:
    case OVRA_TYPE_IQ2_S:
    case OVRA_TYPE_IQ3_XXS:
    case OVRA_TYPE_IQ3_S:
    case OVRA_TYPE_IQ1_S:
    case OVRA_TYPE_IQ4_NL:
    case OVRA_TYPE_IQ4_XS:
        // These blocks begin with their half-precision scale, so one field at offset 0 is enough.
        return validate_f16_fields(p, nb, tsize, 0, -1);
    case OVRA_TYPE_Q4_1:
    case OVRA_TYPE_Q5_1:
    case OVRA_TYPE_Q4_K:
    case OVRA_TYPE_Q5_K:
        // Two halves lead these blocks: the scale at byte 0 and the min, or the min factor, at
        // byte 2.
        return validate_f16_fields(p, nb, tsize, 0, 2);
    case OVRA_TYPE_Q2_K:
        // Q2_K keeps its two factors behind the levels, so the offsets come from the struct.
        return validate_f16_fields(p, nb, tsize, offsetof(block_q2_K, dm), offsetof(block_q2_K, dm) + 2);
    case OVRA_TYPE_Q3_K:
        return validate_f16_fields(p, nb, tsize, offsetof(block_q3_K, d), -1);
    case OVRA_TYPE_Q6_K:
        return validate_f16_fields(p, nb, tsize, offsetof(block_q6_K, d), -1);
    case OVRA_TYPE_TQ1_0:
        return validate_f16_fields(p, nb, tsize, offsetof(block_tq1_0, d), -1);
    case OVRA_TYPE_TQ2_0:
        return validate_f16_fields(p, nb, tsize, offsetof(block_tq2_0, d), -1);
    // Q8_K has a 32-bit float scale at byte 0, not a half.
    case OVRA_TYPE_Q8_K:
        for (size_t i = 0; i < nb; ++i) {
            float f;
            memcpy(&f, p + i * tsize, 4);
            if (!check_finite_f32(f, i)) return false;
        }
        return true;
    case OVRA_TYPE_IQ1_M:
        for (size_t i = 0; i < nb; ++i) {
            const block_iq1_m* b = reinterpret_cast<const block_iq1_m*>(p + i * tsize);
            // The scale is obtained through iq1_m_scale instead of being read at one offset.
            if (!check_finite_f16(iq1_m_scale(b), i)) return false;
        }
        return true;
    case OVRA_TYPE_MXFP4:
        for (size_t i = 0; i < nb; ++i) {
            // The exponent byte comes first in the block; 0xFF is the NaN code of this format.
            const uint8_t e = p[i * tsize];
            if (e == 0xFF) {
                ovra_plat_log_printf("ovra_validate_row_data: found invalid e value %d at block %zu\n", (int)e, i);
                return false;
            }
        }
        return true;
    case OVRA_TYPE_F8_E4M3:
        for (size_t i = 0; i < nb; ++i) {
            // Masking the sign catches both NaN codes, 0x7F and 0xFF.
            if ((p[i] & 0x7F) == 0x7F) {
                ovra_plat_log_printf("%s: found NaN at index %zu in row of %zu F8_E4M3 values\n", fn, i, nb);
                return false;
            }
        }
        return true;
    // Rejected whatever the contents, even for an empty buffer.
    case OVRA_TYPE_Q8_1:
        ovra_plat_log_printf("%s: invalid type %d\n", fn, (int)type);
        return false;
    default:
        // NVFP4 and the integer types carry no value that could be invalid.
        return true;
    }
}
