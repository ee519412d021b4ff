// Tiled matrix product of K- and IQ-quantised weights: the 8-bit tiles, their
// fill routines and the integer tile products, shared by the drivers and the
// tests.
#pragma once

#include "ovra-cpu-impl.h"
#include "ovra-quants.h"

// The tile arrays below spell their sizes as literals (65536 = 256 * 256, 4096 = 256 * 16), so
// changing this value alone resizes none of them.
#define TILED_TILE_ROWS 256

// One thread's scratch slot; the three tiles use its first 445,440 bytes.
constexpr size_t TILED_SLOT_BYTES = 524288;

struct tiled_weight_tile {
    uint8_t w_codes[65536];
    float w_scale[256];
    float w_min_scale[256];
    // 4096 entries are 16 for each of 256 rows.
    int32_t w_sub_scale[4096];
    int32_t w_sub_term[4096];
};

struct tiled_act_tile {
    int8_t a_quants[65536];
    int32_t a_group_sums[4096];
    float a_scale[256];
};

// 65536 + 2 * 1024 + 2 * 16384 = 100352: the byte array's length is a multiple of 4, so no padding
// precedes the 4-byte members.
static_assert(sizeof(tiled_weight_tile) == 100352, "weight tile layout");
static_assert(sizeof(tiled_act_tile) == 82944, "activation tile layout");

// Equals sizeof(tiled_weight_tile), written as a number; a layout change must update it along with
// the assertion above.
constexpr size_t TILED_ACT_OFFSET = 100352;
// 100352 + 82944. A result of 256 * 256 floats (262,144 bytes) from here ends at 445,440, inside
// the slot. Both offsets are multiples of 64, so the tiles keep a slot's 64-byte alignment.
constexpr size_t TILED_RESULT_OFFSET = 183296;

// Process-wide switches, read once.
bool ovra_cpu_tiled_mm_enabled(void);
bool ovra_cpu_tiled_mm_batch_ok(int64_t n);
bool ovra_cpu_tiled_supported(const struct ovra_tensor* src0, const struct ovra_tensor* src1);
// The leading decimal integer of a text (0 when it has none): how the switches read their variables.
long ovra_cpu_tiled_leading_int(const char* text);

// The semicolon is part of the macro, so the uses below carry none. One signature for every type
// lets a single function pointer type hold any of them.
#define TILED_DECLARE_DEQUANT(type) \
    void tiled_dequant_##type(const void* src, int64_t row_stride, int n_rows, tiled_weight_tile* wt, int nblk);
TILED_DECLARE_DEQUANT(q2_K)
TILED_DECLARE_DEQUANT(q3_K)
TILED_DECLARE_DEQUANT(q4_K)
TILED_DECLARE_DEQUANT(q5_K)
TILED_DECLARE_DEQUANT(q6_K)
TILED_DECLARE_DEQUANT(iq2_xxs)
TILED_DECLARE_DEQUANT(iq2_xs)
TILED_DECLARE_DEQUANT(iq2_s)
TILED_DECLARE_DEQUANT(iq3_xxs)
TILED_DECLARE_DEQUANT(iq3_s)
TILED_DECLARE_DEQUANT(iq1_s)
TILED_DECLARE_DEQUANT(iq1_m)
TILED_DECLARE_DEQUANT(iq4_xs)
#undef TILED_DECLARE_DEQUANT

void tiled_pack_src1(const block_q8_K* const* rows, int n_rows, tiled_act_tile* at, int first_block, int nblk);
// The products below take the weight tile const, so whatever this changes must be in place before
// they read it.
void tiled_comp_sums_16(tiled_weight_tile* wt, int n_rows, int nblk, int bias, bool on);
void tiled_comp_sums_32(tiled_weight_tile* wt, int n_rows, int nblk, int bias, bool on);
void tiled_flip_sign(tiled_act_tile* at, int first_row, int nblk, bool on);

// Each family gets three functions of one signature. There are fewer families than fill routines:
// q5_K and iq2_xxs, for example, have a fill but no product of their own name.
#define TILED_DECLARE_DOT(family)                                                                                  \
    void tiled_dot_##family(const tiled_weight_tile* wt, const tiled_act_tile* at, int w_row0, int a_row0, int nblk, \
                            int blk, float* result, int ldr);                                                      \
    void tiled_dot_##family##_single(const tiled_weight_tile* wt, const tiled_act_tile* at, int w_row0, int a_row0, \
                                     int nblk, int blk, float* result, int ldr);                                   \
    void tiled_dot_##family##_multi(const tiled_weight_tile* wt, const tiled_act_tile* at, int w_row0, int a_row0,  \
                                    int nblk, int blk, float* result, int ldr);
TILED_DECLARE_DOT(q2_K)
TILED_DECLARE_DOT(q4_K)
TILED_DECLARE_DOT(q3_K)
TILED_DECLARE_DOT(q6_K)
TILED_DECLARE_DOT(iq_16)
TILED_DECLARE_DOT(iq_32)
TILED_DECLARE_DOT(iq4_xs)
#undef TILED_DECLARE_DOT

void tiled_store_tile(const float* result, int rows, int columns, int ldr, float* dst, int64_t stride);
// Takes an array of row pointers instead of a base and stride, so destination rows need no common
// spacing.
void tiled_store_tile_rows(const float* result, int rows, int columns, int ldr, float* const* out_rows);
