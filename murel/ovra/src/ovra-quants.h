// Quantised block formats: block layouts, constant tables, row dequantisers,
// row quantisers, row validation and the grid tables of the grid types.
#pragma once

#include "ovra.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Both names are plain uint16_t to the compiler, so it cannot catch a mix-up of the two encodings
// or an integer assigned as if it were converted. Converting to and from float has to be done
// explicitly.
typedef uint16_t ovra_fp16_t;
typedef uint16_t ovra_bf16_t;

// Values per block. These sizes set the array lengths in the structs below, so changing one
// changes the byte size of every record built on it, and data already packed with the old size no
// longer lines up.
#define QK4_0 32
#define QK4_1 32
#define QK5_0 32
#define QK5_1 32
#define QK8_0 32
#define QK8_1 32
// Must stay a multiple of 64: the structs use QK_K / 64 as an array length, and integer division
// would silently drop the remainder.
#define QK_K 256
#define QK4_NL 32
#define QK_MXFP4 32
#define QK_NVFP4 64
#define QK_NVFP4_SUB 16
#define QK1_0 128
#define QK2_0 64

// Every block is a packed little-endian record: no padding, no alignment.
#pragma pack(push, 1)

typedef struct {
    // 2 + 16 = 18 bytes for 32 values, or 4.5 bits per value.
    ovra_fp16_t d;
    uint8_t qs[QK4_0 / 2];
} block_q4_0;

typedef struct {
    ovra_fp16_t d;
    ovra_fp16_t m;
    uint8_t qs[QK4_1 / 2];
} block_q4_1;

typedef struct {
    ovra_fp16_t d;
    // One bit per value, 4 * 8 = 32. Added to the nibble from qs it gives a 5-bit level, 0 to 31.
    uint8_t qh[4]; // 32-bit little-endian mask at an unaligned offset
    uint8_t qs[QK5_0 / 2];
} block_q5_0;

typedef struct {
    ovra_fp16_t d;
    ovra_fp16_t m;
    uint8_t qh[4];
    uint8_t qs[QK5_1 / 2];
} block_q5_1;

typedef struct {
    ovra_fp16_t d;
    int8_t qs[QK8_0];
} block_q8_0;

typedef struct {
    ovra_fp16_t d;
    // Derived from the other two fields, so code that changes d or qs must recompute it. With d =
    // 0.5 and qs summing to 10, s is 5.
    ovra_fp16_t s; // d * sum(qs)
    int8_t qs[QK8_1];
} block_q8_1;

typedef struct {
    // One byte per group of 16 values, giving each group its own 4-bit scale and 4-bit minimum.
    // The block takes 16 + 64 + 4 = 84 bytes, or 2.625 bits per value.
    uint8_t scales[QK_K / 16]; // low nibble scale, high nibble minimum
    uint8_t qs[QK_K / 4];
    ovra_fp16_t dm[2];
} block_q2_K;

typedef struct {
    // One bit per value, beside two bits per value in qs, so a level has three bits in two
    // separate arrays.
    uint8_t hmask[QK_K / 8];
    uint8_t qs[QK_K / 4];
    uint8_t scales[12];
    ovra_fp16_t d;
} block_q3_K;

typedef struct {
    ovra_fp16_t dm[2];
    // 96 bits, which is room for sixteen 6-bit fields. These do not fall on byte boundaries, so
    // the array cannot be indexed as one entry per group.
    uint8_t scales[12];
    uint8_t qs[QK_K / 2];
} block_q4_K;

typedef struct {
    ovra_fp16_t dm[2];
    uint8_t scales[12];
    // Holds the fifth bit of each value, 32 * 8 = 256, while qs holds the other four.
    uint8_t qh[QK_K / 8];
    uint8_t qs[QK_K / 2];
} block_q5_K;

typedef struct {
    // Four bits per value here and two per value in qh make 6-bit levels. The block takes 128 + 64
    // + 16 + 2 = 210 bytes.
    uint8_t ql[QK_K / 2];
    uint8_t qh[QK_K / 4];
    int8_t scales[QK_K / 16];
    ovra_fp16_t d;
} block_q6_K;

typedef struct {
    // A full float, unlike the 16-bit field of the other K blocks. The block takes 4 + 256 + 32 =
    // 292 bytes.
    float d;
    int8_t qs[QK_K];
    // One sum per 16 consecutive entries of qs, to be kept in step with them. The largest
    // magnitude is 16 * 128 = 2048, so int16_t cannot overflow.
    int16_t qsums[QK_K / 16];
} block_q8_K;

typedef struct {
    ovra_fp16_t d;
    // One 16-bit word per eight values. An index into the 256-entry codebook takes 8 bits, leaving
    // 8 bits of each word, or 64 bits per block, for everything else.
    uint16_t qs[QK_K / 8];
} block_iq2_xxs;

typedef struct {
    ovra_fp16_t d;
    // An index into the 512-entry codebook takes 9 bits of each word. The 7 bits left are exactly
    // enough to address the 128 entries of ksigns_even.
    uint16_t qs[QK_K / 8];
    uint8_t scales[QK_K / 32];
} block_iq2_xs;

typedef struct {
    ovra_fp16_t d;
    uint8_t qs[QK_K / 4];
    // 64 bits, two for each of the 32 groups of eight. With one byte per group they make the
    // 10-bit index that a 1024-entry codebook needs.
    uint8_t qh[QK_K / 32];
    uint8_t scales[QK_K / 32];
} block_iq2_s;

typedef struct {
    ovra_fp16_t d;
    // 96 bytes for 64 groups of four values. One index byte per group into the 256-entry codebook
    // uses 64 of them and leaves 32 for the remaining data.
    uint8_t qs[3 * QK_K / 8];
} block_iq3_xxs;

typedef struct {
    ovra_fp16_t d;
    uint8_t qs[QK_K / 4];
    // One bit for each of the 64 groups of four. It extends the group's byte in qs to the 9 bits
    // needed for 512 codebook entries.
    uint8_t qh[QK_K / 32];
    uint8_t signs[QK_K / 8];
    uint8_t scales[QK_K / 64];
} block_iq3_s;

typedef struct {
    ovra_fp16_t d;
    uint8_t qs[QK_K / 8];
    // Each word covers 32 values, or four groups of eight. An index into 2048 entries takes 11
    // bits: 8 from qs and 3 from here. Four groups use 12 bits of the word and leave 4.
    uint16_t qh[QK_K / 32];
} block_iq1_s;

typedef struct {
    uint8_t qs[QK_K / 8];
    // Four bits per group of eight values: three complete the 11-bit codebook index and one is
    // left over.
    uint8_t qh[QK_K / 16];
    uint8_t scales[QK_K / 32]; // four 16-bit words
} block_iq1_m;

typedef struct {
    ovra_fp16_t d;
    uint8_t qs[QK4_NL / 2];
} block_iq4_nl;

typedef struct {
    ovra_fp16_t d;
    // These 16 bits and the 32 bits of scales_l make 48 bits, or 6 for each of eight runs of 32
    // values: 2 high bits and 4 low bits.
    uint16_t scales_h;
    uint8_t scales_l[QK_K / 64];
    uint8_t qs[QK_K / 2];
} block_iq4_xs;

typedef struct {
    // Five base-3 digits fit in a byte because 3^5 = 243. The length is (256 - 16) / 5 = 48 bytes,
    // covering 240 values. The last 16 go into qh at four per byte, since 256 is not divisible by
    // 5.
    uint8_t qs[(QK_K - 4 * QK_K / 64) / 5];
    uint8_t qh[QK_K / 64];
    ovra_fp16_t d;
} block_tq1_0;

typedef struct {
    uint8_t qs[QK_K / 4];
    ovra_fp16_t d;
} block_tq2_0;

typedef struct {
    uint8_t e;
    uint8_t qs[QK_MXFP4 / 2];
} block_mxfp4;

typedef struct {
    // One byte per 16 values, so a block of 64 carries four of them ahead of its 32 bytes of 4-bit
    // codes.
    uint8_t d[QK_NVFP4 / QK_NVFP4_SUB];
    uint8_t qs[QK_NVFP4 / 2];
} block_nvfp4;

typedef struct {
    ovra_fp16_t d;
    uint8_t qs[QK1_0 / 8];
} block_q1_0;

typedef struct {
    ovra_fp16_t d;
    uint8_t qs[QK2_0 / 4];
} block_q2_0;

#pragma pack(pop)

// ---- constant tables ----

extern const int8_t kvalues_iq4nl[16];
extern const int8_t kvalues_mxfp4[16];
extern const uint8_t ksigns_even[128];

#define IQ1S_DELTA 0.125f

// ---- scalar encodings ----

float ovra_e8m0_to_fp32_half(uint8_t e);
float ovra_ue4m3_to_fp32(uint8_t b);
uint8_t ovra_fp32_to_ue4m3(float b);
float ovra_f8_e4m3_to_fp32(uint8_t b);
uint8_t ovra_fp32_to_f8_e4m3(float x);

// ---- row dequantisers ----

void dequantize_row_q4_0(const block_q4_0* x, float* y, int64_t k);
void dequantize_row_q4_1(const block_q4_1* x, float* y, int64_t k);
void dequantize_row_q5_0(const block_q5_0* x, float* y, int64_t k);
void dequantize_row_q5_1(const block_q5_1* x, float* y, int64_t k);
void dequantize_row_q8_0(const block_q8_0* x, float* y, int64_t k);
void dequantize_row_q2_K(const block_q2_K* x, float* y, int64_t k);
void dequantize_row_q3_K(const block_q3_K* x, float* y, int64_t k);
void dequantize_row_q4_K(const block_q4_K* x, float* y, int64_t k);
void dequantize_row_q5_K(const block_q5_K* x, float* y, int64_t k);
void dequantize_row_q6_K(const block_q6_K* x, float* y, int64_t k);
void dequantize_row_iq2_xxs(const block_iq2_xxs* x, float* y, int64_t k);
void dequantize_row_iq2_xs(const block_iq2_xs* x, float* y, int64_t k);
void dequantize_row_iq2_s(const block_iq2_s* x, float* y, int64_t k);
void dequantize_row_iq3_xxs(const block_iq3_xxs* x, float* y, int64_t k);
void dequantize_row_iq3_s(const block_iq3_s* x, float* y, int64_t k);
void dequantize_row_iq1_s(const block_iq1_s* x, float* y, int64_t k);
void dequantize_row_iq1_m(const block_iq1_m* x, float* y, int64_t k);
void dequantize_row_iq4_nl(const block_iq4_nl* x, float* y, int64_t k);
void dequantize_row_iq4_xs(const block_iq4_xs* x, float* y, int64_t k);
void dequantize_row_tq1_0(const block_tq1_0* x, float* y, int64_t k);
void dequantize_row_tq2_0(const block_tq2_0* x, float* y, int64_t k);
void dequantize_row_mxfp4(const block_mxfp4* x, float* y, int64_t k);
void dequantize_row_nvfp4(const block_nvfp4* x, float* y, int64_t k);
void dequantize_row_q1_0(const block_q1_0* x, float* y, int64_t k);
void dequantize_row_q2_0(const block_q2_0* x, float* y, int64_t k);
// Takes plain bytes instead of a block struct, because this format has one byte per value and no
// shared header.
void dequantize_row_f8_e4m3(const uint8_t* x, float* y, int64_t k);

// ---- reference row quantisers ----

void quantize_row_q4_0_ref(const float* x, block_q4_0* y, int64_t k);
void quantize_row_q4_1_ref(const float* x, block_q4_1* y, int64_t k);
void quantize_row_q5_0_ref(const float* x, block_q5_0* y, int64_t k);
void quantize_row_q5_1_ref(const float* x, block_q5_1* y, int64_t k);
void quantize_row_q8_0_ref(const float* x, block_q8_0* y, int64_t k);
void quantize_row_q8_1_ref(const float* x, block_q8_1* y, int64_t k);
void quantize_row_q2_K_ref(const float* x, block_q2_K* y, int64_t k);
void quantize_row_q3_K_ref(const float* x, block_q3_K* y, int64_t k);
void quantize_row_q4_K_ref(const float* x, block_q4_K* y, int64_t k);
void quantize_row_q5_K_ref(const float* x, block_q5_K* y, int64_t k);
void quantize_row_q6_K_ref(const float* x, block_q6_K* y, int64_t k);
void quantize_row_q8_K_ref(const float* x, block_q8_K* y, int64_t k);
void quantize_row_iq3_xxs_ref(const float* x, block_iq3_xxs* y, int64_t k);
void quantize_row_iq4_nl_ref(const float* x, block_iq4_nl* y, int64_t k);
void quantize_row_iq4_xs_ref(const float* x, block_iq4_xs* y, int64_t k);
void quantize_row_iq3_s_ref(const float* x, block_iq3_s* y, int64_t k);
void quantize_row_iq2_s_ref(const float* x, block_iq2_s* y, int64_t k);
void quantize_row_tq1_0_ref(const float* x, block_tq1_0* y, int64_t k);
void quantize_row_tq2_0_ref(const float* x, block_tq2_0* y, int64_t k);
void quantize_row_mxfp4_ref(const float* x, block_mxfp4* y, int64_t k);
void quantize_row_nvfp4_ref(const float* x, block_nvfp4* y, int64_t k);
void quantize_row_q1_0_ref(const float* x, block_q1_0* y, int64_t k);
void quantize_row_q2_0_ref(const float* x, block_q2_0* y, int64_t k);
void quantize_row_f8_e4m3_ref(const float* x, uint8_t* y, int64_t k);

// ---- importance-weighted row quantisers ----

void quantize_row_q4_0_impl(const float* x, block_q4_0* y, int64_t n_per_row, const float* quant_weights);
void quantize_row_q4_1_impl(const float* x, block_q4_1* y, int64_t n_per_row, const float* quant_weights);
void quantize_row_q5_0_impl(const float* x, block_q5_0* y, int64_t n_per_row, const float* quant_weights);
void quantize_row_q5_1_impl(const float* x, block_q5_1* y, int64_t n_per_row, const float* quant_weights);
void quantize_row_q2_K_impl(const float* x, block_q2_K* y, int64_t n_per_row, const float* quant_weights);
void quantize_row_q3_K_impl(const float* x, block_q3_K* y, int64_t n_per_row, const float* quant_weights);
void quantize_row_q4_K_impl(const float* x, block_q4_K* y, int64_t n_per_row, const float* quant_weights);
void quantize_row_q5_K_impl(const float* x, block_q5_K* y, int64_t n_per_row, const float* quant_weights);
void quantize_row_q6_K_impl(const float* x, block_q6_K* y, int64_t n_per_row, const float* quant_weights);

// ---- whole-tensor wrappers: nrows rows of n_per_row values; return the bytes written ----

size_t quantize_q4_0(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix);
size_t quantize_q4_1(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix);
size_t quantize_q5_0(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix);
size_t quantize_q5_1(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix);
size_t quantize_q8_0(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix);
size_t quantize_q2_K(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix);
size_t quantize_q3_K(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix);
size_t quantize_q4_K(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix);
size_t quantize_q5_K(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix);
size_t quantize_q6_K(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix);
size_t quantize_iq2_xxs(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix);
size_t quantize_iq2_xs(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix);
size_t quantize_iq2_s(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix);
size_t quantize_iq3_xxs(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix);
size_t quantize_iq3_s(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix);
size_t quantize_iq1_s(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix);
size_t quantize_iq1_m(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix);
size_t quantize_iq4_nl(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix);
size_t quantize_iq4_xs(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix);
size_t quantize_tq1_0(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix);
size_t quantize_tq2_0(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix);
size_t quantize_mxfp4(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix);
size_t quantize_nvfp4(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix);
size_t quantize_q1_0(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix);
size_t quantize_q2_0(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix);
size_t quantize_f8_e4m3(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix);

// ---- non-linear 4-bit search ----

void iq4_quantize_superblock(int super_block_size, int block_size, const float* x, ovra_fp16_t* dh,
                             uint8_t* q4, uint16_t* scales_h, uint8_t* scales_l, float* scales, float* weight,
                             uint8_t* L, const int8_t* values, const float* quant_weights, int ntry);

// ---- scale fitting ----

float fit_symmetric_scale(int n, int nmax, const float* x, int8_t* L, int rmse_type, const float* qw);
float fit_symmetric_scale_refined(int n, int nmax, const float* x, int8_t* L, bool do_rmse);
// Gives two results: the scale as return value and the minimum through the_min. L and Laux must be
// separate buffers.
float fit_scale_min(int n, int nmax, const float* x, const float* weights, uint8_t* L, float* the_min,
                    uint8_t* Laux, float rmin, float rdelta, int nstep, bool use_mad);
float fit_scale_min_opt_weights(int n, int nmax, const float* x, const float* weights, uint8_t* L,
                                float* the_min, uint8_t* Laux, float rmin, float rdelta, int nstep,
                                bool use_mad);
float fit_positive_scale(int n, int nmax, const float* x, uint8_t* L, const float* weights);

// ---- grid tables ----

void iq2xs_init_impl(enum ovra_type type);
void iq2xs_free_impl(enum ovra_type type);
void iq3xs_init_impl(int grid_size);
void iq3xs_free_impl(int grid_size);
int iq2_grid_slot(enum ovra_type type);

#ifdef __cplusplus
}
#endif

// Codebooks of the grid types: entry k holds the values of its 8 (or 4)
// elements, element j in byte j. Built at compile time (ovra-quants-iq.cpp).
extern const uint64_t (&iq2xxs_grid)[256];
extern const uint64_t (&iq2xs_grid)[512];
extern const uint64_t (&iq2s_grid)[1024];
extern const uint32_t (&iq3xxs_grid)[256];
extern const uint32_t (&iq3s_grid)[512];
extern const uint64_t (&iq1s_grid)[2048];

// Point keys of the codebook entries, ascending (level of element i in bits
// 2i..2i+1, or 3i..3i+2 for the 4-wide codebooks).
extern const uint16_t (&iq2xxs_grid_keys)[256];
extern const uint16_t (&iq2xs_grid_keys)[512];
extern const uint16_t (&iq2s_grid_keys)[1024];
extern const uint16_t (&iq1s_grid_keys)[2048];
// Four elements of 3 bits use 12 of the 16 bits. Levels 1, 0, 2, 0 give 1 + (2 << 6) = 129.
extern const uint16_t (&iq3xxs_grid_keys)[256];
extern const uint16_t (&iq3s_grid_keys)[512];

// Grid state of one IQ2/IQ1 slot (expanded points, key map, neighbour lists).
struct iq2_grid_state {
    // Raw pointers with no destructor, so going out of scope frees nothing. The grid and
    // neighbours members have the pointer types that the best_neighbour searches take.
    uint64_t* grid;
    int32_t* map;
    uint16_t* neighbours;
};
struct iq3_grid_state {
    uint32_t* grid;
    int32_t* map;
    uint16_t* neighbours;
};
// Process-wide mutable state with one slot for each of the four 8-wide codebooks, while the second
// array has one for each of the two 4-wide ones. Threads that search must not overlap with an init
// or free of the same slot.
extern iq2_grid_state iq2_grid_tables[4];
extern iq3_grid_state iq3_grid_tables[2];

// Takes 8 + 48 + 1024 + 8192 = 9272 bytes, worth knowing before placing one on a small thread
// stack.
struct iq2_neighbour_cache {
    // Identifies only the neighbour list, not the values or weights behind the sums. A repeated
    // key therefore proves nothing once xval or weight has changed.
    int32_t key;  // key whose list sums are held; -1 = none
    int32_t hint; // list position of the last clear winner
    double S_w, S_wx, S_wxx;
    double T_w, T_wx, T_wxx;
    double A[8][8];
    double B[8][8];
    double SA[512];
    double SB[512];
};

int iq2_best_neighbour(const uint16_t* neighbours, const uint64_t* grid, const float* xval, const float* weight,
                       float scale, int8_t* L);
int iq3_best_neighbour(const uint16_t* neighbours, const uint32_t* grid, const float* xval, const float* weight,
                       float scale, int8_t* L);
int iq1_best_neighbour(const uint16_t* neighbours, const uint64_t* grid, const float* xval, const float* weight,
                       float scale, const float* xg, int8_t* L, int ngrid);
// Call this for each new xval and weight pair before the first cached search, and pass the same
// two arrays to every search that follows.
void iq2_neighbour_cache_init(iq2_neighbour_cache* cache, const float* xval, const float* weight);
int iq2_best_neighbour_cached(iq2_neighbour_cache* cache, int key, const uint16_t* neighbours, const uint64_t* grid,
                              const float* xval, const float* weight, float scale, int8_t* L);
// Has the signature that qsort expects, so both arguments point at array elements and have to be
// cast back to the element type.
int grid_distance_compare(const void* a, const void* b);
int iq1_pair_compare(const void* a, const void* b);
