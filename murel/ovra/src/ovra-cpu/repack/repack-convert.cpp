// Converters into the interleaved layouts and the 4-row activation quantisers.
// A converter only moves bytes (Q4_0 also flips each nibble into two's
// complement form), so a repacked tensor keeps its byte size and strides.
#include "repack.h"

#include <math.h>

namespace {

// Byte interleaving of R rows' quant arrays of `len` bytes in chunks of I bytes:
// chunk c holds bytes I*(c/R) .. I*(c/R)+I-1 of row c%R.
inline void interleave_bytes(uint8_t* out, const uint8_t* const* rows, int R, int I, int len, uint8_t xor_mask) {
    // Total chunk count over all rows. The division is exact only while len is a multiple of I; a
    // remainder would leave the last bytes of the record unwritten. Four rows of 16 bytes in
    // 4-byte chunks give 16 chunks, and chunk 6 takes bytes 4 to 7 of row 2.
    const int nchunks = R * len / I;
    for (int c = 0; c < nchunks; ++c) {
        const uint8_t* src = rows[c % R] + I * (c / R);
        // With mask 0x88 the top bit of both nibbles flips, turning a value stored with an offset
        // of 8 into two's complement: nibble 8 becomes 0, 0 becomes -8 (0x8) and 15 becomes 7.
        // Mask 0 makes this a plain copy.
        for (int i = 0; i < I; ++i) out[c * I + i] = (uint8_t)(src[i] ^ xor_mask);
    }
}

// One interleaved record of R scale-plus-quants blocks (Q4_0, IQ4_NL, MXFP4, Q8_0).
template <typename SRC, typename DST, int R, int QLEN>
DST build_scaled_record(const SRC* in, int interleave, uint8_t xor_mask) {
    // The record is left uninitialised here; the scale copies and the interleaving below must
    // together fill it.
    DST out;
    const uint8_t* rows[R];
    for (int r = 0; r < R; ++r) {
        // The scale sizes come from the type sizes: what remains of SRC after its QLEN quant bytes
        // is its scale, and what remains of DST after R * QLEN bytes is the array of R scales.
        // This relies on both types placing the scales first, with no padding, and using the same
        // scale width. A 2-byte scale with 16 quant bytes makes an 18-byte block, and four rows
        // make a 72-byte record whose scales sit (72 - 64) / 4 = 2 bytes apart.
        memcpy(reinterpret_cast<char*>(&out) + r * (sizeof(DST) - QLEN * R) / R, &in[r], sizeof(SRC) - QLEN);
        rows[r] = reinterpret_cast<const uint8_t*>(&in[r]) + (sizeof(SRC) - QLEN);
    }
    interleave_bytes(reinterpret_cast<uint8_t*>(&out) + (sizeof(DST) - QLEN * R), rows, R, interleave, QLEN,
                     xor_mask);
    return out;
}

// The record loop shared by every converter: record (G, x) holds block x of rows R*G .. R*G+R-1.
template <typename SRC, typename DST, int R, typename BUILD>
void convert_rows(ovra_tensor* t, const void* data, int nrow, int nblocks, BUILD build) {
    // Records are written in sequence while the source is read with a stride, so data must not
    // overlap t->data: the first record would overwrite blocks of row 0 that later records still
    // need.
    DST* dst = static_cast<DST*>(t->data);
    const SRC* src = static_cast<const SRC*>(data);
    SRC group[R];
    // Rows beyond the last full group of R are not converted, which is why the callers refuse a
    // tensor whose ne[1] is not a multiple of R before coming here.
    for (int g = 0; g < nrow / R; ++g) {
        for (int x = 0; x < nblocks; ++x) {
            // The R blocks of one record lie nblocks apart in the source, so they are gathered
            // into a contiguous array for build. With R = 4, g = 1, r = 2 and nblocks = 10, block
            // x = 3 is source block 63. The cast keeps the index in 64 bits.
            for (int r = 0; r < R; ++r) group[r] = src[((int64_t)g * R + r) * nblocks + x];
            *dst++ = build(group);
        }
    }
}

// The packed 12-byte scheme of eight 6-bit scales and minimums.
inline void unpack_scales_12(const uint8_t* q, uint8_t* sc, uint8_t* mn) {
    // Entries 0 to 3 are whole in the low six bits of their bytes: scales in bytes 0 to 3,
    // minimums in bytes 4 to 7.
    for (int i = 0; i < 4; ++i) {
        sc[i] = q[i] & 63;
        mn[i] = q[i + 4] & 63;
    }
    // Entries 4 to 7 are split: their upper two bits sit in the top of bytes 0 to 3 (scales) or 4
    // to 7 (minimums), and their lower four bits share bytes 8 to 11, scale in the low nibble and
    // minimum in the high one. Scale 4 with the value 45 is 2 in the top bits of byte 0 and 13 in
    // the low nibble of byte 8, since 2 * 16 + 13 = 45.
    for (int i = 4; i < 8; ++i) {
        sc[i] = (uint8_t)((q[i + 4] & 15) | ((q[i - 4] >> 6) << 4));
        mn[i] = (uint8_t)((q[i + 4] >> 4) | ((q[i] >> 6) << 4));
    }
}

// Exact inverse of unpack_scales_12 for inputs from 0 to 63. The two functions must change
// together, because regroup_k_scales decodes with one and encodes with the other.
inline void pack_scales_12(const uint8_t* sc, const uint8_t* mn, uint8_t* q) {
    for (int i = 0; i < 4; ++i) {
        q[i] = (uint8_t)((sc[i] & 63) | ((sc[i + 4] >> 4) << 6));
        q[i + 4] = (uint8_t)((mn[i] & 63) | ((mn[i + 4] >> 4) << 6));
        q[i + 8] = (uint8_t)((sc[i + 4] & 15) | ((mn[i + 4] & 15) << 4));
    }
}

// The scales of a q4_K / q5_K record: group s packs sub-block s of the eight rows.
template <typename SRC>
void regroup_k_scales(const SRC* in, uint8_t* out) {
    // The 6-bit fields straddle bytes, so the regrouping cannot be a byte shuffle: all eight rows
    // are decoded first, and then the 8 by 8 table is read by column.
    uint8_t sc[8][8], mn[8][8];  // [row][sub-block]
    for (int r = 0; r < 8; ++r) unpack_scales_12(in[r].scales, sc[r], mn[r]);
    for (int s = 0; s < 8; ++s) {
        uint8_t gs[8], gm[8];
        for (int r = 0; r < 8; ++r) {
            gs[r] = sc[r][s];
            gm[r] = mn[r][s];
        }
        // Each group takes 12 bytes, so the eight groups fill 96 bytes, the same as the eight
        // source rows of 12 bytes. Sub-block 3 of all rows starts at byte 36.
        pack_scales_12(gs, gm, out + 12 * s);
    }
}

}  // namespace

// ---- 32-element types ----

int repack_q4_0_to_q4_0_4_bl(ovra_tensor* t, int interleave_block, const void* data, size_t data_size) {
    OVRA_ASSERT(t->type == OVRA_TYPE_Q4_0);
    OVRA_ASSERT(interleave_block == 4 || interleave_block == 8);
    const int nrow = (int)ovra_nrows(t);
    const int nblocks = (int)(t->ne[0] / QK4_0);
    OVRA_ASSERT(data_size == nrow * nblocks * sizeof(block_q4_0));
    // An unsuitable shape is reported with -1 before anything is written to t->data, so the caller
    // can tell it from a finished conversion, which returns 0. A wrong type, interleave or data
    // size is treated as a programming error and asserts instead.
    if (t->ne[1] % 4 != 0 || t->ne[0] % 8 != 0) return -1;
    if (nrow <= 0) return 0;
    convert_rows<block_q4_0, block_q4_0x4, 4>(t, data, nrow, nblocks, [&](const block_q4_0* in) {
        // 0x88 is what flips the nibbles into signed form; the IQ4_NL, MXFP4 and Q8_0 converters
        // pass 0 and keep their quant bytes as they are.
        return build_scaled_record<block_q4_0, block_q4_0x4, 4, 16>(in, interleave_block, 0x88);
    });
    return 0;
}

// Eight-row form, which takes 8-byte chunks only: each row contributes two chunks to a record, so
// bytes 0 to 7 of rows 0 to 7 come first and bytes 8 to 15 of the same rows follow.
int repack_q4_0_to_q4_0_8_bl(ovra_tensor* t, int interleave_block, const void* data, size_t data_size) {
    OVRA_ASSERT(t->type == OVRA_TYPE_Q4_0);
    OVRA_ASSERT(interleave_block == 8);
    const int nrow = (int)ovra_nrows(t);
    const int nblocks = (int)(t->ne[0] / QK4_0);
    OVRA_ASSERT(data_size == nrow * nblocks * sizeof(block_q4_0));
    if (t->ne[1] % 8 != 0 || t->ne[0] % 8 != 0) return -1;
    if (nrow <= 0) return 0;
    convert_rows<block_q4_0, block_q4_0x8, 8>(t, data, nrow, nblocks, [&](const block_q4_0* in) {
        return build_scaled_record<block_q4_0, block_q4_0x8, 8, 16>(in, interleave_block, 0x88);
    });
    return 0;
}

// Four-row form with 4-byte chunks; each record holds 16 chunks, four from each row.
int repack_iq4_nl_to_iq4_nl_4_bl(ovra_tensor* t, int interleave_block, const void* data, size_t data_size) {
    OVRA_ASSERT(t->type == OVRA_TYPE_IQ4_NL);
    OVRA_ASSERT(interleave_block == 4);
    const int nrow = (int)ovra_nrows(t);
    const int nblocks = (int)(t->ne[0] / QK4_NL);
    OVRA_ASSERT(data_size == nrow * nblocks * sizeof(block_iq4_nl));
    if (t->ne[1] % 4 != 0 || t->ne[0] % 8 != 0) return -1;
    if (nrow <= 0) return 0;
    convert_rows<block_iq4_nl, block_iq4_nlx4, 4>(t, data, nrow, nblocks, [&](const block_iq4_nl* in) {
        // Mask 0 leaves the nibbles unsigned as stored, so code reading these records must
        // interpret them just as in the source blocks.
        return build_scaled_record<block_iq4_nl, block_iq4_nlx4, 4, 16>(in, interleave_block, 0);
    });
    return 0;
}

int repack_iq4_nl_to_iq4_nl_8_bl(ovra_tensor* t, int interleave_block, const void* data, size_t data_size) {
    OVRA_ASSERT(t->type == OVRA_TYPE_IQ4_NL);
    OVRA_ASSERT(interleave_block == 8);
    const int nrow = (int)ovra_nrows(t);
    const int nblocks = (int)(t->ne[0] / QK4_NL);
    OVRA_ASSERT(data_size == nrow * nblocks * sizeof(block_iq4_nl));
    // The row count has to divide by 8 here, because a record takes eight rows; convert_rows would
    // drop a shorter last group.
    if (t->ne[1] % 8 != 0) return -1;
    if (nrow <= 0) return 0;
    convert_rows<block_iq4_nl, block_iq4_nlx8, 8>(t, data, nrow, nblocks, [&](const block_iq4_nl* in) {
        return build_scaled_record<block_iq4_nl, block_iq4_nlx8, 8, 16>(in, interleave_block, 0);
    });
    return 0;
}

int repack_mxfp4_to_mxfp4_4_bl(ovra_tensor* t, int interleave_block, const void* data, size_t data_size) {
    OVRA_ASSERT(t->type == OVRA_TYPE_MXFP4);
    OVRA_ASSERT(interleave_block == 4);
    const int nrow = (int)ovra_nrows(t);
    const int nblocks = (int)(t->ne[0] / QK_MXFP4);
    OVRA_ASSERT(data_size == nrow * nblocks * sizeof(block_mxfp4));
    if (t->ne[1] % 4 != 0 || t->ne[0] % 8 != 0) return -1;
    if (nrow <= 0) return 0;
    convert_rows<block_mxfp4, block_mxfp4x4, 4>(t, data, nrow, nblocks, [&](const block_mxfp4* in) {
        return build_scaled_record<block_mxfp4, block_mxfp4x4, 4, 16>(in, interleave_block, 0);
    });
    return 0;
}

int repack_mxfp4_to_mxfp4_8_bl(ovra_tensor* t, int interleave_block, const void* data, size_t data_size) {
    OVRA_ASSERT(t->type == OVRA_TYPE_MXFP4);
    OVRA_ASSERT(interleave_block == 8);
    const int nrow = (int)ovra_nrows(t);
    const int nblocks = (int)(t->ne[0] / QK_MXFP4);
    OVRA_ASSERT(data_size == nrow * nblocks * sizeof(block_mxfp4));
    if (t->ne[1] % 8 != 0) return -1;
    if (nrow <= 0) return 0;
    convert_rows<block_mxfp4, block_mxfp4x8, 8>(t, data, nrow, nblocks, [&](const block_mxfp4* in) {
        // The block type supplies the scale size through sizeof in build_scaled_record, so the
        // same builder serves this format without a special case.
        return build_scaled_record<block_mxfp4, block_mxfp4x8, 8, 16>(in, interleave_block, 0);
    });
    return 0;
}

// Here a row has 32 quant bytes, so a record carries 128. With an interleave of 4 the byte order
// equals that of ovra_quantize_mat_q8_0_4x4, and with 8 that of ovra_quantize_mat_q8_0_4x8.
int repack_q8_0_to_q8_0_4_bl(ovra_tensor* t, int interleave_block, const void* data, size_t data_size) {
    OVRA_ASSERT(t->type == OVRA_TYPE_Q8_0);
    OVRA_ASSERT(interleave_block == 4 || interleave_block == 8);
    const int nrow = (int)ovra_nrows(t);
    const int nblocks = (int)(t->ne[0] / QK8_0);
    OVRA_ASSERT(data_size == nrow * nblocks * sizeof(block_q8_0));
    if (t->ne[1] % 4 != 0 || t->ne[0] % 8 != 0) return -1;
    if (nrow <= 0) return 0;
    convert_rows<block_q8_0, block_q8_0x4, 4>(t, data, nrow, nblocks, [&](const block_q8_0* in) {
        return build_scaled_record<block_q8_0, block_q8_0x4, 4, 32>(in, interleave_block, 0);
    });
    return 0;
}

// The interleave counts elements here, not bytes: at one bit per element, 8 elements are a whole
// byte and 4 are a nibble. Both forms fill the same 64 quant bytes.
block_q1_0x4 build_block_q1_0x4(const block_q1_0* in, int blck_size_interleave) {
    OVRA_ASSERT(blck_size_interleave == 4 || blck_size_interleave == 8);
    block_q1_0x4 out;
    for (int r = 0; r < 4; ++r) out.d[r] = in[r].d;
    if (blck_size_interleave == 8) {
        // Whole bytes alternate between rows: byte 5 of row 2 lands at 4 * 5 + 2 = 22.
        for (int i = 0; i < 16; ++i) {
            for (int r = 0; r < 4; ++r) out.qs[4 * i + r] = in[r].qs[i];
        }
    } else {
        // Group k of four elements of a row is nibble k%2 of its source byte k/2.
        for (int k = 0; k < 32; ++k) {
            // Even groups use the low nibble and odd groups the high one. For k = 5 the nibbles
            // come from the top half of source byte 2 and go to output bytes 10 (rows 0 and 1) and
            // 11 (rows 2 and 3), the lower-numbered row in the low nibble.
            const int sh = 4 * (k % 2);
            auto nib = [&](int r) { return (in[r].qs[k / 2] >> sh) & 0xF; };
            out.qs[2 * k] = (uint8_t)(nib(0) | (nib(1) << 4));
            out.qs[2 * k + 1] = (uint8_t)(nib(2) | (nib(3) << 4));
        }
    }
    return out;
}

int repack_q1_0_to_q1_0_4_bl(ovra_tensor* t, int interleave_block, const void* data, size_t data_size) {
    OVRA_ASSERT(t->type == OVRA_TYPE_Q1_0);
    OVRA_ASSERT(interleave_block == 4 || interleave_block == 8);
    const int nrow = (int)ovra_nrows(t);
    const int nblocks = (int)(t->ne[0] / QK1_0);
    OVRA_ASSERT(data_size == nrow * nblocks * sizeof(block_q1_0));
    if (t->ne[1] % 4 != 0) return -1;
    if (nrow <= 0) return 0;
    convert_rows<block_q1_0, block_q1_0x4, 4>(
        t, data, nrow, nblocks, [&](const block_q1_0* in) { return build_block_q1_0x4(in, interleave_block); });
    return 0;
}

// ---- K types ----

block_q2_Kx8 build_block_q2_Kx8(const block_q2_K* in, unsigned int interleave) {
    block_q2_Kx8 out;
    for (int c = 0; c < 8; ++c) {
        // dm[0] goes to the scales and dm[1] to the minimums; the Q4_K and Q5_K builders split the
        // pair in the same order.
        out.d[c] = in[c].dm[0];
        out.dmin[c] = in[c].dm[1];
    }
    // Scale bytes move in pairs, so two neighbouring sub-blocks of a row stay adjacent and the
    // eight rows of a pair fill 16 bytes. For g = 1 and c = 3, source bytes 2 and 3 land at 22 and
    // 23.
    for (int g = 0; g < 8; ++g) {
        for (int c = 0; c < 8; ++c) {
            out.scales[16 * g + 2 * c] = in[c].scales[2 * g];
            out.scales[16 * g + 2 * c + 1] = in[c].scales[2 * g + 1];
        }
    }
    // 512 is eight rows of 64 quant bytes. The copy length is a constant 8, so the loop matches
    // the interleave of 8 that repack_q2_K_to_q2_K_8_bl asserts. Chunk 10 is bytes 8 to 15 of row
    // 2.
    for (unsigned i = 0; i < 512 / interleave; ++i) {
        memcpy(out.qs + i * interleave, in[i % 8].qs + (i / 8) * interleave, 8);
    }
    return out;
}

int repack_q2_K_to_q2_K_8_bl(ovra_tensor* t, int interleave_block, const void* data, size_t data_size) {
    OVRA_ASSERT(t->type == OVRA_TYPE_Q2_K);
    OVRA_ASSERT(interleave_block == 8);
    const int nrow = (int)ovra_nrows(t);
    const int nblocks = (int)(t->ne[0] / QK_K);
    OVRA_ASSERT(data_size == nrow * nblocks * sizeof(block_q2_K));
    if (t->ne[1] % 8 != 0 || t->ne[0] % 8 != 0) return -1;
    // Zero rows need no separate return: the group loop in convert_rows then does not run, and the
    // result is still 0.
    convert_rows<block_q2_K, block_q2_Kx8, 8>(
        t, data, nrow, nblocks, [&](const block_q2_K* in) { return build_block_q2_Kx8(in, (unsigned)interleave_block); });
    return 0;
}

block_q4_Kx8 build_block_q4_Kx8(const block_q4_K* in, int interleave) {
    block_q4_Kx8 out;
    const uint8_t* rows[8];
    for (int r = 0; r < 8; ++r) {
        out.d[r] = in[r].dm[0];
        out.dmin[r] = in[r].dm[1];
        rows[r] = in[r].qs;
    }
    // The 128 quant bytes of each row are only moved, so the element order inside a byte stays
    // that of the source block.
    interleave_bytes(out.qs, rows, 8, interleave, 128, 0);
    regroup_k_scales(in, out.scales);
    return out;
}

block_q5_Kx8 build_block_q5_Kx8(const block_q5_K* in, int interleave) {
    block_q5_Kx8 out;
    const uint8_t* qs[8];
    const uint8_t* qh[8];
    for (int r = 0; r < 8; ++r) {
        out.d[r] = in[r].dm[0];
        out.dmin[r] = in[r].dm[1];
        qs[r] = in[r].qs;
        qh[r] = in[r].qh;
    }
    interleave_bytes(out.qs, qs, 8, interleave, 128, 0);
    interleave_bytes(out.qh, qh, 8, interleave, 32, 0);
    regroup_k_scales(in, out.scales);
    return out;
}

block_q6_Kx8 build_block_q6_Kx8(const block_q6_K* in, int interleave) {
    block_q6_Kx8 out;
    const uint8_t* ql[8];
    const uint8_t* qh[8];
    for (int r = 0; r < 8; ++r) {
        out.d[r] = in[r].d;
        ql[r] = in[r].ql;
        qh[r] = in[r].qh;
        // These scales are whole bytes and need no bit repacking, only a transpose: the eight
        // rows' scales of one sub-block end up side by side. Sub-block 2 of row 5 goes to index
        // 21.
        for (int s = 0; s < 16; ++s) out.scales[8 * s + r] = in[r].scales[s];
    }
    interleave_bytes(out.ql, ql, 8, interleave, 128, 0);
    // At two bits per element, one qh chunk covers the elements of two ql chunks of the same row.
    interleave_bytes(out.qh, qh, 8, interleave, 64, 0);
    return out;
}

int repack_q4_K_to_q4_K_8_bl(ovra_tensor* t, int interleave_block, const void* data, size_t data_size) {
    OVRA_ASSERT(t->type == OVRA_TYPE_Q4_K);
    OVRA_ASSERT(interleave_block == 8 || interleave_block == 4);
    const int nrow = (int)ovra_nrows(t);
    const int nblocks = (int)(t->ne[0] / QK_K);
    OVRA_ASSERT(data_size == nrow * nblocks * sizeof(block_q4_K));
    if (t->ne[1] % 8 != 0 || t->ne[0] % 8 != 0) return -1;
    convert_rows<block_q4_K, block_q4_Kx8, 8>(
        t, data, nrow, nblocks, [&](const block_q4_K* in) { return build_block_q4_Kx8(in, interleave_block); });
    return 0;
}

int repack_q5_K_to_q5_K_8_bl(ovra_tensor* t, int interleave_block, const void* data, size_t data_size) {
    OVRA_ASSERT(t->type == OVRA_TYPE_Q5_K);
    OVRA_ASSERT(interleave_block == 4 || interleave_block == 8);
    const int nrow = (int)ovra_nrows(t);
    const int nblocks = (int)(t->ne[0] / QK_K);
    OVRA_ASSERT(data_size == nrow * nblocks * sizeof(block_q5_K));
    if (t->ne[1] % 8 != 0 || t->ne[0] % 8 != 0) return -1;
    convert_rows<block_q5_K, block_q5_Kx8, 8>(
        t, data, nrow, nblocks, [&](const block_q5_K* in) { return build_block_q5_Kx8(in, interleave_block); });
    return 0;
}

int repack_q6_K_to_q6_K_8_bl(ovra_tensor* t, int interleave_block, const void* data, size_t data_size) {
    OVRA_ASSERT(t->type == OVRA_TYPE_Q6_K);
    OVRA_ASSERT(interleave_block == 4 || interleave_block == 8);
    const int nrow = (int)ovra_nrows(t);
    const int nblocks = (int)(t->ne[0] / QK_K);
    OVRA_ASSERT(data_size == nrow * nblocks * sizeof(block_q6_K));
    if (t->ne[1] % 8 != 0 || t->ne[0] % 8 != 0) return -1;
    convert_rows<block_q6_K, block_q6_Kx8, 8>(
        t, data, nrow, nblocks, [&](const block_q6_K* in) { return build_block_q6_Kx8(in, interleave_block); });
    return 0;
}

// ---- 4-row Q8_0 activations ----

namespace {

// Stripe of four activation rows (row r at x + r * k): their 8 values from x
// times each row's inverse scale, rounded to nearest even and saturated to
// 8 bits, 8 bytes of row 0, then of rows 1, 2 and 3.
void quantise_stripe(const float* x, int64_t k, const __m256* iscale, int8_t* out) {
    __m256i q[4];
    for (int r = 0; r < 4; ++r) {
        const __m256 p = _mm256_mul_ps(_mm256_loadu_ps(x + r * k), iscale[r]);
        // The rounding mode is given explicitly, so the result does not depend on the current one,
        // and the conversion then receives whole numbers. A product beyond the 32-bit range, or a
        // NaN, converts to the lowest integer and is packed to -128.
        q[r] = _mm256_cvtps_epi32(_mm256_round_ps(p, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    }
    // packs work within 128-bit lanes; the permute restores row order.
    const __m256i a = _mm256_packs_epi32(q[0], q[1]);
    const __m256i b = _mm256_packs_epi32(q[2], q[3]);
    // This leaves eight 4-byte pieces: the first halves of rows 0 to 3, then their second halves.
    // The order 0, 4, 1, 5, 2, 6, 3, 7 in the store below joins the two halves of each row.
    const __m256i c = _mm256_packs_epi16(a, b);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_permutevar8x32_epi32(c, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}

}  // namespace

// k is both the row length and the distance between the four rows in x. Only whole blocks are
// quantised; elements after the last full block of a row are not read.
void ovra_quantize_mat_q8_0_4x4(const float* x, void* vy, int64_t k) {
    block_q8_0x4* y = static_cast<block_q8_0x4*>(vy);
    const int64_t nb = k / QK8_0;
    for (int64_t i = 0; i < nb; ++i) {
        float id[4];
        float vals[4][32];
        for (int r = 0; r < 4; ++r) {
            float amax = 0.0f;
            for (int e = 0; e < 32; ++e) {
                vals[r][e] = x[r * k + i * 32 + e];
                amax = fmaxf(amax, fabsf(vals[r][e]));
            }
            const float d = amax / 127.0f;
            // An all-zero row gets the inverse scale 0, so its quants become 0 without a division
            // by zero. The inverse is taken from the full-precision d, not from the narrowed value
            // stored in the record.
            id[r] = d != 0.0f ? 1.0f / d : 0.0f;
            y[i].d[r] = ovra_cpu_fp16_narrow(d);
        }
        for (int j = 0; j < 128; ++j) {
            // Walks the output and finds the source of each byte: 16 bytes carry four elements of
            // each of the four rows. For j = 37, r = 5 / 4 = 1 and e = 2 * 4 + 1 = 9.
            const int r = (j % 16) / 4;
            const int e = (j / 16) * 4 + (j % 4);
            // roundf takes halves away from zero, so 2.5 becomes 3, whereas quantise_stripe would
            // give 2.
            y[i].qs[j] = (int8_t)(int)roundf(vals[r][e] * id[r]);
        }
    }
}

void ovra_quantize_mat_q8_0_4x8(const float* x, void* vy, int64_t k) {
    block_q8_0x4* y = static_cast<block_q8_0x4*>(vy);
    const int64_t nb = k / QK8_0;
    for (int64_t i = 0; i < nb; ++i) {
        __m256 id[4];
        for (int r = 0; r < 4; ++r) {
            const float* row = x + r * k + i * 32;
            const __m256 sign = _mm256_set1_ps(-0.0f);
            // -0.0f has only the sign bit set, so andnot clears that bit and yields the absolute
            // value.
            __m256 m = _mm256_andnot_ps(sign, _mm256_loadu_ps(row));
            for (int v = 1; v < 4; ++v) m = _mm256_max_ps(m, _mm256_andnot_ps(sign, _mm256_loadu_ps(row + 8 * v)));
            // Reduces eight lanes to one maximum by folding: upper four onto lower four, then
            // upper pair onto lower pair, then the second lane onto the first.
            __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
            h = _mm_max_ps(h, _mm_movehl_ps(h, h));
            h = _mm_max_ss(h, _mm_movehdup_ps(h));
            const float amax = _mm_cvtss_f32(h);
            y[i].d[r] = ovra_cpu_fp16_narrow(amax / 127.0f);
            id[r] = _mm256_set1_ps(amax != 0.0f ? 127.0f / amax : 0.0f);
        }
        // Must follow the loop above, since a stripe needs the inverse scales of all four rows.
        // Element 13 of row 2 is in stripe 1 at 32 + 2 * 8 + 5 = byte 53.
        for (int v = 0; v < 4; ++v) quantise_stripe(x + i * 32 + 8 * v, k, id, y[i].qs + 32 * v);
    }
}

// ---- 4-row Q8_K activations ----

void ovra_quantize_mat_q8_K_4x4(const float* x, void* vy, int64_t k) {
    block_q8_Kx4* y = static_cast<block_q8_Kx4*>(vy);
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; ++i) {
        // The sums are built up with += below, and an all-zero row skips that step, so both cases
        // depend on this clearing.
        memset(y[i].bsums, 0, sizeof(y[i].bsums));
        for (int r = 0; r < 4; ++r) {
            const float* row = x + r * k + i * QK_K;
            float amax = 0.0f, max = 0.0f;
            for (int e = 0; e < QK_K; ++e) {
                const float ax = fabsf(row[e]);
                // max keeps the sign of the largest magnitude. The strict comparison lets the
                // first of several equal magnitudes decide that sign, and a NaN fails it and is
                // passed over.
                if (ax > amax) {
                    amax = ax;
                    max = row[e];
                }
            }
            if (amax == 0.0f) {
                y[i].d[r] = 0.0f;
                for (int e = 0; e < QK_K; ++e) y[i].qs[(e / 4) * 16 + r * 4 + (e % 4)] = 0;
                continue;
            }
            // The sign is chosen so that the extreme value maps to -127, whichever sign it had.
            // With max = 2.0, iscale is -63.5 and the stored scale is negative; 2.0 becomes -127
            // and -2.0 would become 127.
            const float iscale = -127.0f / max;
            y[i].d[r] = 1.0f / iscale;
            for (int e = 0; e < QK_K; ++e) {
                // 12582912 is 1.5 * 2^23, where neighbouring floats are 1 apart. The addition
                // therefore rounds to a whole number, halves to even in the default mode, and
                // leaves it in the low mantissa bits. For -127 the bits are 0x4B3FFF81, whose low
                // byte 0x81 is -127 as int8_t.
                const float v = row[e] * iscale + 12582912.0f;
                int32_t bits;
                memcpy(&bits, &v, sizeof(bits));
                const int8_t q = (int8_t)(bits & 0xFF);
                y[i].qs[(e / 4) * 16 + r * 4 + (e % 4)] = q;
                const int g = e / 16;
                // Sums of 16 elements follow the same pattern as the quants, with groups in place
                // of elements: element 100 of row 2 is in group 6, so its sum is at 16 + 8 + 2 =
                // 26. A sum stays within 16 * 127 = 2032 in magnitude.
                y[i].bsums[(g / 4) * 16 + r * 4 + (g % 4)] += q;
            }
        }
    }
}

namespace {

// Largest magnitude of 256 values, and whether +amax is one of them: each lane
// keeps its running maximum and whether a positive value of that magnitude
// has occurred. A NaN neither raises a maximum nor marks one.
float q8_K_amax(const float* row, bool* pos) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 m = _mm256_setzero_ps(), p = _mm256_setzero_ps();
    for (int e = 0; e < QK_K; e += 32) {
        for (int v = 0; v < 4; ++v) {
            const __m256 x = _mm256_loadu_ps(row + e + 8 * v);
            const __m256 ax = _mm256_andnot_ps(sign, x);
            const __m256 is_pos = _mm256_cmp_ps(x, ax, _CMP_EQ_OQ);
            const __m256 gt = _mm256_cmp_ps(ax, m, _CMP_GT_OQ);
            const __m256 eq = _mm256_cmp_ps(ax, m, _CMP_EQ_OQ);
            // A lane with a new maximum takes the sign of that value and forgets its earlier flag;
            // a lane that meets its maximum again only adds to the flag. This must run before m is
            // updated, as gt and eq refer to the old maximum.
            p = _mm256_blendv_ps(_mm256_or_ps(p, _mm256_and_ps(eq, is_pos)), is_pos, gt);
            // The operand order matters: when ax is NaN, the instruction returns its second
            // operand, which keeps the running maximum.
            m = _mm256_max_ps(ax, m);
        }
    }
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    h = _mm_max_ss(h, _mm_movehdup_ps(h));
    const float amax = _mm_cvtss_f32(h);
    // Only lanes that reached the overall maximum may vote. If one lane peaks at +3 and another at
    // -5, amax is 5 and the positive flag of the first lane is ignored.
    const __m256 at_max = _mm256_cmp_ps(m, _mm256_set1_ps(amax), _CMP_EQ_OQ);
    *pos = _mm256_movemask_ps(_mm256_and_ps(at_max, p)) != 0;
    return amax;
}

// The 16 group sums of one quarter of a record (eight 32-byte stripes, 64
// elements of each row) in the record's order: four sums of row 0, then of
// rows 1, 2 and 3.
__m256i q8_Kx4_quarter_sums(const int8_t* stripes) {
    const __m256i ones = _mm256_set1_epi8(1);
    __m256i g[4];
    for (int j = 0; j < 4; ++j) {
        // Word 4r + u of a stripe's pair sums: elements 2u, 2u + 1 of its run of row r.
        const __m256i s0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(stripes + 64 * j));
        const __m256i s1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(stripes + 64 * j + 32));
        // The two stripes of a pair hold 16 consecutive elements of each row, which is one group.
        // The ones go first because maddubs treats its first operand as unsigned and the second as
        // signed; a pair sum is at most 256 in magnitude, so the 16-bit saturation is not reached.
        g[j] = _mm256_add_epi16(_mm256_maddubs_epi16(ones, s0), _mm256_maddubs_epi16(ones, s1));
    }
    // Word 2j + r' of each 128-bit half: group j of its rows r' = 0, 1 (2, 3 in the upper half).
    const __m256i h = _mm256_hadd_epi16(_mm256_hadd_epi16(g[0], g[1]), _mm256_hadd_epi16(g[2], g[3]));
    // Picks words 0, 2, 4, 6 and then 1, 3, 5, 7 in each half, which puts the four groups of one
    // row together. The shuffle stays within 128-bit halves, and that is enough because rows 2 and
    // 3 are already in the upper one.
    const __m256i order = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15, 0, 1, 4, 5, 8, 9,
                                           12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
    return _mm256_shuffle_epi8(h, order);
}

}  // namespace

void ovra_quantize_mat_q8_K_4x8(const float* x, void* vy, int64_t k) {
    block_q8_Kx4* y = static_cast<block_q8_Kx4*>(vy);
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; ++i) {
        __m256 isc[4];
        for (int r = 0; r < 4; ++r) {
            bool pos = false;
            const float amax = q8_K_amax(x + r * k + i * QK_K, &pos);
            // Equals -127 divided by the signed extreme, as in the 4x4 form. When both +amax and
            // -amax occur, the positive one decides. An all-zero row gets 0, which makes
            // quantise_stripe write zeros.
            const float iscale = amax == 0.0f ? 0.0f : (pos ? -127.0f / amax : 127.0f / amax);
            y[i].d[r] = amax == 0.0f ? 0.0f : 1.0f / iscale;
            isc[r] = _mm256_set1_ps(iscale);
        }
        // 32 values of each row a step, written as four stripes of 8 values of rows 0 to 3.
        for (int e = 0; e < QK_K; e += 32) {
            // Stripe v goes to byte 32 * v, so a record has 32 stripes and 1024 bytes. Element 70
            // of row 1 is in stripe 8 at 256 + 8 + 6 = 270.
            for (int v = e / 8; v < e / 8 + 4; ++v) quantise_stripe(x + i * QK_K + 8 * v, k, isc, y[i].qs + 32 * v);
        }
        // Runs after all stripes are stored, because the sums are read back from the quants just
        // written. Each quarter covers 256 quant bytes and yields 16 sums, which fill the 64 sums
        // of the record in four stores.
        for (int quarter = 0; quarter < 4; ++quarter) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(y[i].bsums + 16 * quarter),
                                q8_Kx4_quarter_sums(y[i].qs + 256 * quarter));
        }
    }
}
