// Interleaved weight layouts of the CPU repack buffer type: the records that
// hold one block of 4 or 8 weight rows side by side, the 4-row activation
// records, the converters, the 4-row quantisers and the layout kernels.
#pragma once

#include "ovra-cpu-impl.h"
#include "ovra-quants.h"

#include <stddef.h>
#include <stdint.h>

#pragma pack(push, 1)

struct block_q4_0x4 {
    ovra_fp16_t d[4];
    uint8_t qs[64];
};
struct block_q4_0x8 {
    ovra_fp16_t d[8];
    uint8_t qs[128];
};
struct block_iq4_nlx4 {
    ovra_fp16_t d[4];
    uint8_t qs[64];
};
struct block_iq4_nlx8 {
    ovra_fp16_t d[8];
    uint8_t qs[128];
};
struct block_mxfp4x4 {
    uint8_t e[4];
    uint8_t qs[64];
};
struct block_mxfp4x8 {
    uint8_t e[8];
    uint8_t qs[128];
};
struct block_q1_0x4 {
    ovra_fp16_t d[4];
    uint8_t qs[64];
};
// Four Q8_0 rows, as activations of the 32-element layouts and as the q8_0 weight record.
struct block_q8_0x4 {
    ovra_fp16_t d[4];
    int8_t qs[128];
};
struct block_q8_Kx4 {
    float d[4];
    int8_t qs[1024];
    int16_t bsums[64];
};
struct block_q2_Kx8 {
    ovra_fp16_t d[8];
    ovra_fp16_t dmin[8];
    uint8_t scales[128];
    uint8_t qs[512];
};
struct block_q4_Kx8 {
    ovra_fp16_t d[8];
    ovra_fp16_t dmin[8];
    uint8_t scales[96];
    uint8_t qs[1024];
};
struct block_q5_Kx8 {
    ovra_fp16_t d[8];
    ovra_fp16_t dmin[8];
    uint8_t scales[96];
    uint8_t qh[256];
    uint8_t qs[1024];
};
struct block_q6_Kx8 {
    ovra_fp16_t d[8];
    int8_t scales[128];
    uint8_t ql[1024];
    uint8_t qh[512];
};

#pragma pack(pop)

static_assert(sizeof(block_q4_0x4) == 4 * sizeof(block_q4_0), "q4_0x4 size");
static_assert(sizeof(block_q4_0x8) == 8 * sizeof(block_q4_0), "q4_0x8 size");
static_assert(sizeof(block_iq4_nlx8) == 8 * sizeof(block_iq4_nl), "iq4_nlx8 size");
static_assert(sizeof(block_mxfp4x4) == 4 * sizeof(block_mxfp4), "mxfp4x4 size");
static_assert(sizeof(block_mxfp4x8) == 8 * sizeof(block_mxfp4), "mxfp4x8 size");
static_assert(sizeof(block_q1_0x4) == 4 * sizeof(block_q1_0), "q1_0x4 size");
static_assert(sizeof(block_q8_0x4) == 4 * sizeof(block_q8_0), "q8_0x4 size");
static_assert(sizeof(block_q8_Kx4) == 4 * sizeof(block_q8_K), "q8_Kx4 size");
static_assert(sizeof(block_q2_Kx8) == 8 * sizeof(block_q2_K), "q2_Kx8 size");
static_assert(sizeof(block_q4_Kx8) == 8 * sizeof(block_q4_K), "q4_Kx8 size");
static_assert(sizeof(block_q5_Kx8) == 8 * sizeof(block_q5_K), "q5_Kx8 size");
static_assert(sizeof(block_q6_Kx8) == 8 * sizeof(block_q6_K), "q6_Kx8 size");

// One expert row of a MUL_MAT_ID product: the slot along ids->ne[0] and the token along ids->ne[1].
struct mmid_row_mapping {
    int32_t slot;
    int32_t token;
};

// ---- 4-row activation quantisers: rows x, x + k, x + 2k, x + 3k ----

void ovra_quantize_mat_q8_0_4x4(const float* x, void* vy, int64_t k);
void ovra_quantize_mat_q8_0_4x8(const float* x, void* vy, int64_t k);
void ovra_quantize_mat_q8_K_4x4(const float* x, void* vy, int64_t k);
void ovra_quantize_mat_q8_K_4x8(const float* x, void* vy, int64_t k);

// ---- converters: 0 when written, -1 when the shape cannot take the layout ----

int repack_q4_0_to_q4_0_4_bl(ovra_tensor* t, int interleave_block, const void* data, size_t data_size);
int repack_q4_0_to_q4_0_8_bl(ovra_tensor* t, int interleave_block, const void* data, size_t data_size);
int repack_iq4_nl_to_iq4_nl_4_bl(ovra_tensor* t, int interleave_block, const void* data, size_t data_size);
int repack_iq4_nl_to_iq4_nl_8_bl(ovra_tensor* t, int interleave_block, const void* data, size_t data_size);
int repack_mxfp4_to_mxfp4_4_bl(ovra_tensor* t, int interleave_block, const void* data, size_t data_size);
int repack_mxfp4_to_mxfp4_8_bl(ovra_tensor* t, int interleave_block, const void* data, size_t data_size);
int repack_q1_0_to_q1_0_4_bl(ovra_tensor* t, int interleave_block, const void* data, size_t data_size);
int repack_q8_0_to_q8_0_4_bl(ovra_tensor* t, int interleave_block, const void* data, size_t data_size);
int repack_q2_K_to_q2_K_8_bl(ovra_tensor* t, int interleave_block, const void* data, size_t data_size);
int repack_q4_K_to_q4_K_8_bl(ovra_tensor* t, int interleave_block, const void* data, size_t data_size);
int repack_q5_K_to_q5_K_8_bl(ovra_tensor* t, int interleave_block, const void* data, size_t data_size);
int repack_q6_K_to_q6_K_8_bl(ovra_tensor* t, int interleave_block, const void* data, size_t data_size);

block_q1_0x4 build_block_q1_0x4(const block_q1_0* in, int blck_size_interleave);
block_q2_Kx8 build_block_q2_Kx8(const block_q2_K* in, unsigned int interleave);
block_q4_Kx8 build_block_q4_Kx8(const block_q4_K* in, int interleave);
block_q5_Kx8 build_block_q5_Kx8(const block_q5_K* in, int interleave);
block_q6_Kx8 build_block_q6_Kx8(const block_q6_K* in, int interleave);

// ---- kernels: (n, s, bs, vx, vy, nr, nc) ----

#define OVRA_REPACK_KERNEL(name) \
    void name(int n, float* s, size_t bs, const void* vx, const void* vy, int nr, int nc)

// Four activation rows of one four-row group at vy4 and nt (1 to 3) single rows
// at vyt, vyt + yt_stride, ..., in one pass over the weights; row m of the
// result at s + m * bs. The single rows give what gemv gives them.
typedef void (*gemm_tail_fn)(int n, float* s, size_t bs, const void* vx, const void* vy4, const void* vyt,
                             size_t yt_stride, int nt, int nc);
void ovra_gemm_tail_q4_0_8x8_q8_0(int n, float* s, size_t bs, const void* vx, const void* vy4, const void* vyt,
                                  size_t yt_stride, int nt, int nc);

// The q4_0 8x8 kernels with the AVX-512 VNNI inner loops (vnni) or the AVX2
// ones; the same bytes either way. The plain names take VNNI where the CPU has it.
void ovra_gemv_q4_0_8x8_q8_0_isa(bool vnni, int n, float* s, size_t bs, const void* vx, const void* vy, int nr,
                                 int nc);
void ovra_gemm_q4_0_8x8_q8_0_isa(bool vnni, int n, float* s, size_t bs, const void* vx, const void* vy, int nr,
                                 int nc);
void ovra_gemm_tail_q4_0_8x8_q8_0_isa(bool vnni, int n, float* s, size_t bs, const void* vx, const void* vy4,
                                      const void* vyt, size_t yt_stride, int nt, int nc);
// Their VNNI inner loops: every 8-row group of one activation row (asum8: 8 * the
// sum of each activation block), and the ROWS + NT activation rows of one group.
void ovra_q4_0_gemv_groups_vnni(int nb, float* s, const block_q4_0x8* x, const block_q8_0* y, const int32_t* asum8,
                                int nc);
template <int ROWS, int NT>
void ovra_q4_0_gemm_tile_vnni(int nb, float* s, size_t bs, const block_q4_0x8* xg, const block_q8_0x4* y,
                              const block_q8_0* const* t, const int32_t* offs, const float* scales);

// The activation columns of a few-column product: the first ncols - ncols % 4
// in 4-row records, the rest single rows, as the product's quantiser writes them.
struct q4_0_columns {
    const block_q8_0x4* four[2];
    const block_q8_0* one[3];
};
// 2 to 8 activation columns against the nc weight rows at vx in one pass, as
// the 4-row records (the first ncols - ncols % 4 columns) and single rows
// (the rest) at vy, col_stride apart, that the product's quantiser writes;
// column m of the result at s + m * bs, in the bytes gemm, gemm_tail and gemv
// give it. False, having written nothing, where this CPU or row length has no
// such kernel.
bool ovra_gemm_cols_q4_0_8x8_q8_0_isa(bool vnni, int n, float* s, size_t bs, const void* vx, const void* vy,
                                      size_t col_stride, int ncols, int nc);
bool ovra_gemm_cols_q4_0_8x8_q8_0(int n, float* s, size_t bs, const void* vx, const void* vy, size_t col_stride,
                                  int ncols, int nc);
// Its VNNI loop over one weight group: init[l * ncols + c] is -(8 * the sum of
// column c's block l) in the low half, scales[(l * (ncols + 1) / 2 + p) * 2 + j]
// the block scale of column 2p + j.
void ovra_q4_0_cols_tile_vnni(int ncols, int nb, float* s, size_t bs, const block_q4_0x8* xg,
                              const q4_0_columns& y, const int64_t* init, const float* scales);

OVRA_REPACK_KERNEL(ovra_gemv_q4_0_4x4_q8_0);
OVRA_REPACK_KERNEL(ovra_gemm_q4_0_4x4_q8_0);
OVRA_REPACK_KERNEL(ovra_gemv_q4_0_4x8_q8_0);
OVRA_REPACK_KERNEL(ovra_gemm_q4_0_4x8_q8_0);
OVRA_REPACK_KERNEL(ovra_gemv_q4_0_8x8_q8_0);
OVRA_REPACK_KERNEL(ovra_gemm_q4_0_8x8_q8_0);
OVRA_REPACK_KERNEL(ovra_gemv_iq4_nl_4x4_q8_0);
OVRA_REPACK_KERNEL(ovra_gemm_iq4_nl_4x4_q8_0);
OVRA_REPACK_KERNEL(ovra_gemv_iq4_nl_8x8_q8_0);
OVRA_REPACK_KERNEL(ovra_gemm_iq4_nl_8x8_q8_0);
OVRA_REPACK_KERNEL(ovra_gemv_mxfp4_4x4_q8_0);
OVRA_REPACK_KERNEL(ovra_gemm_mxfp4_4x4_q8_0);
OVRA_REPACK_KERNEL(ovra_gemv_mxfp4_8x8_q8_0);
OVRA_REPACK_KERNEL(ovra_gemm_mxfp4_8x8_q8_0);
OVRA_REPACK_KERNEL(ovra_gemv_q8_0_4x4_q8_0);
OVRA_REPACK_KERNEL(ovra_gemm_q8_0_4x4_q8_0);
OVRA_REPACK_KERNEL(ovra_gemv_q8_0_4x8_q8_0);
OVRA_REPACK_KERNEL(ovra_gemm_q8_0_4x8_q8_0);
OVRA_REPACK_KERNEL(ovra_gemv_q1_0_4x4_q8_0);
OVRA_REPACK_KERNEL(ovra_gemm_q1_0_4x4_q8_0);
OVRA_REPACK_KERNEL(ovra_gemv_q1_0_4x8_q8_0);
OVRA_REPACK_KERNEL(ovra_gemm_q1_0_4x8_q8_0);
OVRA_REPACK_KERNEL(ovra_gemv_q2_K_8x8_q8_K);
OVRA_REPACK_KERNEL(ovra_gemm_q2_K_8x8_q8_K);
OVRA_REPACK_KERNEL(ovra_gemv_q4_K_8x4_q8_K);
OVRA_REPACK_KERNEL(ovra_gemm_q4_K_8x4_q8_K);
OVRA_REPACK_KERNEL(ovra_gemv_q4_K_8x8_q8_K);
OVRA_REPACK_KERNEL(ovra_gemm_q4_K_8x8_q8_K);
OVRA_REPACK_KERNEL(ovra_gemv_q5_K_8x4_q8_K);
OVRA_REPACK_KERNEL(ovra_gemm_q5_K_8x4_q8_K);
OVRA_REPACK_KERNEL(ovra_gemv_q5_K_8x8_q8_K);
OVRA_REPACK_KERNEL(ovra_gemm_q5_K_8x8_q8_K);
OVRA_REPACK_KERNEL(ovra_gemv_q6_K_8x4_q8_K);
OVRA_REPACK_KERNEL(ovra_gemm_q6_K_8x4_q8_K);
OVRA_REPACK_KERNEL(ovra_gemv_q6_K_8x8_q8_K);
OVRA_REPACK_KERNEL(ovra_gemm_q6_K_8x8_q8_K);

// Vector cores of the 8-row 32-element layouts; `table` holds the 16 nibble values twice, 32-byte aligned.
void ovra_gemv_lut4_8x8_q8_0(int n, float* s, size_t bs, const void* vx, const void* vy, int nr, int nc,
                             const int8_t* table);
void ovra_gemm_lut4_8x8_q8_0(int n, float* s, size_t bs, const void* vx, const void* vy, int nr, int nc,
                             const int8_t* table);
void ovra_gemv_lut4_e8m0_8x8_q8_0(int n, float* s, size_t bs, const void* vx, const void* vy, int nr, int nc,
                                  const int8_t* table);
void ovra_gemm_lut4_e8m0_8x8_q8_0(int n, float* s, size_t bs, const void* vx, const void* vy, int nr, int nc,
                                  const int8_t* table);

// ---- layout choice ----

namespace ovra {
namespace cpu {
namespace repack {

class tensor_traits_base : public ovra::cpu::tensor_traits {
public:
    // 0 when the tensor's memory now holds `data` in this layout.
    virtual int repack(struct ovra_tensor* t, const void* data, size_t data_size) = 0;
};

}  // namespace repack
}  // namespace cpu
}  // namespace ovra

// The layout of a weight, or null when it gets none. Reads only type and ne[1].
ovra::cpu::repack::tensor_traits_base* ovra_repack_get_optimal_repack_type(const struct ovra_tensor* t);
