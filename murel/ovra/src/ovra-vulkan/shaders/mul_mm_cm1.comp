#version 450
// Tiled D = A x B on the device's subgroup cooperative matrices (TM x TN x TK
// from constants 7 to 9): a workgroup computes a BM x BN tile of D, staging
// BK-wide slices of A and B in shared memory as 16-bit floats (brain floats
// with MAT_BF16); subgroup w
// owns the WM x WN block (w % (BM / WM), w / (BM / WM)) of the tile and keeps
// it in (WM / TM) x (WN / TN) accumulators of ACC_TYPE. A is read through the
// block formats, so one program serves every element type. Every load and
// store is bounds-checked: the unaligned and aligned pipelines share the
// code, and no shape reads or writes past a binding.
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#extension GL_EXT_control_flow_attributes : require
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_memory_scope_semantics : require
#extension GL_KHR_cooperative_matrix : require
#if defined(OCP_FP4)
// The fp4 values (and the NVFP4 scales) read through the OCP microscaling and 8-bit float types.
#extension GL_EXT_float_e2m1 : require
#extension GL_EXT_float_ue8m0 : require
#extension GL_EXT_float_e4m3 : require
#extension GL_EXT_shader_explicit_arithmetic_types_int8 : require
#endif
#if defined(MAT_BF16)
// Brain-float operands keep their range: the matrices are brain floats too.
#extension GL_EXT_bfloat16 : require
#define MAT_TYPE bfloat16_t
#else
#define MAT_TYPE float16_t
#endif

layout(constant_id = 0) const uint BLOCK_SIZE = 64;
layout(constant_id = 1) const uint BM = 64;
layout(constant_id = 2) const uint BN = 64;
layout(constant_id = 3) const uint BK = 16;
layout(constant_id = 4) const uint WM = 32;
layout(constant_id = 5) const uint WN = 32;
layout(constant_id = 6) const uint WMITER = 2;
layout(constant_id = 7) const uint TM = 4;
layout(constant_id = 8) const uint TN = 2;
layout(constant_id = 9) const uint TK = 1;
layout(constant_id = 10) const uint WARP = 32;
layout(constant_id = 11) const uint ALIGNED = 0;
#if defined(TYPED)
layout(constant_id = 12) const uint MmTypeA = 0;
layout(constant_id = 13) const uint SHMEM_STRIDE_PAD = 8;
layout(constant_id = 14) const bool APPLY_SLM_A_RESHAPE = false;
#else
layout(constant_id = 12) const uint SHMEM_STRIDE_PAD = 8;
layout(constant_id = 13) const bool APPLY_SLM_A_RESHAPE = false;
#endif
#if !defined(MUL_MAT_ID)
layout(constant_id = 15) const bool stream_k = false;
#endif
layout(local_size_x_id = 0, local_size_y = 1, local_size_z = 1) in;

#if defined(MUL_MAT_ID)
// Expert products: the row map lists, per tile of BN (token, slot) pairs,
// the expert and the pairs; header {tiles used, E experts, E row counts}.
layout(push_constant) uniform parameter {
    uint M, N, K;
    uint stride_a, stride_b, stride_d;
    uint batch_stride_a, batch_stride_b, batch_stride_d;
    uint nei0, nei1, nbi1, ne11, n_experts, row_ids_offset;
} p;
#else
layout(push_constant) uniform parameter {
    uint M, N, K;
    uint stride_a, stride_b, stride_d;
    uint batch_stride_a, batch_stride_b, batch_stride_d;
    uint base_work_group_z, num_batches, k_split;
    uint ne02, ne12, broadcast2, broadcast3;
    uint padded_N;
    uint k_units_per_tile, work_units_per_group, groups_with_extra_unit;
    uint k_units_mp, blocks_m_mp, blocks_n_mp;
    uint ne12_mp, broadcast2_mp, broadcast3_mp;
    uint div_Ls0, div_Ls1;
} p;
#endif

layout(binding = 0) readonly buffer A { uint data_a[]; };
layout(binding = 1) readonly buffer B { B_TYPE data_b[]; };
#if defined(B_BF16)
#define B_VALUE(i) uintBitsToFloat(uint(data_b[i]) << 16)
#else
#define B_VALUE(i) float(data_b[i])
#endif
layout(binding = 2) writeonly buffer D { float data_d[]; };
#if defined(MUL_MAT_ID)
layout(binding = 3) readonly buffer IDS { int data_ids[]; };
layout(binding = 4) readonly buffer RowMap { uint data_rowmap[]; };
// Element offset of the B column of each pair of the tile.
shared uint col_b[BN];
#else
layout(binding = 3) buffer S { float data_s[]; };
#endif

#define BLOCK_WORD(i) data_a[i]
#include "block-formats.glsl"

#if !defined(MUL_MAT_ID)
uint fastdiv(uint n, uint mp, uint L) {
    uint msbs, lsbs;
    umulExtended(n, mp, msbs, lsbs);
    return (msbs + n) >> L;
}
#endif

// The padded row keeps the matrix loads off a single bank and their rows
// 16-byte aligned.
const uint SHMEM_STRIDE = BK + SHMEM_STRIDE_PAD;
shared MAT_TYPE buf_a[BM * SHMEM_STRIDE];
shared MAT_TYPE buf_b[BN * SHMEM_STRIDE];
// One TM x TN result per subgroup on its way to D.
shared float coopmat_stage[BLOCK_SIZE / WARP * TM * TN];

const uint CMS_PER_ROW = WM / TM;
const uint CMS_PER_COL = WN / TN;

void main() {
    init_block_tables();
    const uint tid = gl_LocalInvocationID.x;
    const uint warp = gl_SubgroupID;
    const uint lane = gl_SubgroupInvocationID;
    const uint warp_r = warp % (BM / WM);
    const uint warp_c = warp / (BM / WM);
#if defined(MUL_MAT_ID)
    const uint ir = gl_WorkGroupID.x;
    const uint tile = gl_WorkGroupID.z * gl_NumWorkGroups.y + gl_WorkGroupID.y;
    const uint n_tiles = (p.row_ids_offset - 1) / 2;
    if (tile >= data_rowmap[0]) return;  // the whole workgroup: fewer tiles than the bound
    const uint a_base = data_rowmap[1 + tile] * p.batch_stride_a;
    const uint tile_rows = data_rowmap[1 + n_tiles + tile];
    for (uint i = tid; i < BN; i += BLOCK_SIZE) {
        uint ob = 0;
        if (i < tile_rows) {
            const uint pair = data_rowmap[p.row_ids_offset + tile * BN + i];
            const uint i1 = pair / p.nei0, i0 = pair % p.nei0;
            ob = i1 * p.batch_stride_b + (i0 % p.ne11) * p.stride_b;
        }
        col_b[i] = ob;
    }
    barrier();
    const uint k_begin = 0, k_end = p.K;
#define COL_VALID(n) ((n) < tile_rows)
#define B_COL(n) col_b[n]
#else
    const uint blocks_m = (p.M + BM - 1) / BM;
    const uint ik = gl_WorkGroupID.x / blocks_m;  // the K slice of a split product
    const uint ir = gl_WorkGroupID.x % blocks_m;
    const uint ic = gl_WorkGroupID.y;
    const uint batch = gl_WorkGroupID.z + p.base_work_group_z;
    const uint k_begin = ik * p.k_split;
    const uint k_end = min(p.K, k_begin + p.k_split);
    // A split product writes its slice of partial results after the others.
    const uint d_base = batch * p.batch_stride_d + ik * p.M * p.N * p.num_batches;

    const uint i13 = fastdiv(batch, p.ne12_mp, p.div_Ls1 & 0xFFu);
    const uint i12 = batch - i13 * p.ne12;
    const uint i03 = fastdiv(i13, p.broadcast3_mp, p.div_Ls1 >> 16);
    const uint i02 = fastdiv(i12, p.broadcast2_mp, (p.div_Ls1 >> 8) & 0xFFu);
    const uint a_base = (i03 * p.ne02 + i02) * p.batch_stride_a;
    const uint b_base = batch * p.batch_stride_b;
#define COL_VALID(n) (ic * BN + (n) < p.N)
#define B_COL(n) (b_base + (ic * BN + (n)) * p.stride_b)
#endif

    coopmat<ACC_TYPE, gl_ScopeSubgroup, TM, TN, gl_MatrixUseAccumulator> sums[CMS_PER_ROW * CMS_PER_COL];
    [[unroll]] for (uint i = 0; i < CMS_PER_ROW * CMS_PER_COL; i++) {
        sums[i] = coopmat<ACC_TYPE, gl_ScopeSubgroup, TM, TN, gl_MatrixUseAccumulator>(ACC_TYPE(0.0));
    }

    for (uint k0 = k_begin; k0 < k_end; k0 += BK) {
        [[dont_unroll]] for (uint i = tid; i < BM * BK; i += BLOCK_SIZE) {
            const uint r = i / BK, c = i % BK;
            const uint row = ir * BM + r, k = k0 + c;
            float v = 0.0;
            if (row < p.M && k < k_end) {
                const uint e = a_base + row * p.stride_a + k;
                v = dequant_value((e / QUANT_K) * BLOCK_BYTES, e % QUANT_K);
            }
            buf_a[r * SHMEM_STRIDE + c] = MAT_TYPE(v);
        }
        [[dont_unroll]] for (uint i = tid; i < BN * BK; i += BLOCK_SIZE) {
            const uint n = i / BK, c = i % BK;
            const uint k = k0 + c;
            float v = 0.0;
            if (COL_VALID(n) && k < k_end) v = B_VALUE(B_COL(n) + k);
            buf_b[n * SHMEM_STRIDE + c] = MAT_TYPE(v);
        }
        barrier();
        [[dont_unroll]] for (uint kk = 0; kk < BK; kk += TK) {
            coopmat<MAT_TYPE, gl_ScopeSubgroup, TM, TK, gl_MatrixUseA> ma[CMS_PER_ROW];
            [[unroll]] for (uint cr = 0; cr < CMS_PER_ROW; cr++) {
                const uint r = warp_r * WM + cr * TM;
                coopMatLoad(ma[cr], buf_a, r * SHMEM_STRIDE + kk, SHMEM_STRIDE, gl_CooperativeMatrixLayoutRowMajor);
            }
            [[unroll]] for (uint cc = 0; cc < CMS_PER_COL; cc++) {
                coopmat<MAT_TYPE, gl_ScopeSubgroup, TK, TN, gl_MatrixUseB> mb;
                const uint n = warp_c * WN + cc * TN;
                coopMatLoad(mb, buf_b, n * SHMEM_STRIDE + kk, SHMEM_STRIDE, gl_CooperativeMatrixLayoutColumnMajor);
                [[unroll]] for (uint cr = 0; cr < CMS_PER_ROW; cr++) {
                    const uint i = cc * CMS_PER_ROW + cr;
                    sums[i] = coopMatMulAdd(ma[cr], mb, sums[i]);
                }
            }
        }
        barrier();
    }

    // Each result goes through the subgroup's stage and reaches D element by
    // element, so a tile at the edge of D writes only what lies inside it.
    const uint stage = warp * TM * TN;
    [[unroll]] for (uint cc = 0; cc < CMS_PER_COL; cc++) {
        [[unroll]] for (uint cr = 0; cr < CMS_PER_ROW; cr++) {
            coopmat<float, gl_ScopeSubgroup, TM, TN, gl_MatrixUseAccumulator> out_f32 =
                coopmat<float, gl_ScopeSubgroup, TM, TN, gl_MatrixUseAccumulator>(sums[cc * CMS_PER_ROW + cr]);
            coopMatStore(out_f32, coopmat_stage, stage, TM, gl_CooperativeMatrixLayoutColumnMajor);
            subgroupMemoryBarrierShared();
            subgroupBarrier();
            for (uint e = lane; e < TM * TN; e += gl_SubgroupSize) {
                const uint r = e % TM, n = warp_c * WN + cc * TN + e / TM;
                const uint row = ir * BM + warp_r * WM + cr * TM + r;
#if defined(MUL_MAT_ID)
                if (row < p.M && n < tile_rows) {
                    const uint pair = data_rowmap[p.row_ids_offset + tile * BN + n];
                    const uint i1 = pair / p.nei0, i0 = pair % p.nei0;
                    data_d[i1 * p.batch_stride_d + i0 * p.stride_d + row] = coopmat_stage[stage + e];
                }
#else
                const uint col = ic * BN + n;
                if (row < p.M && col < p.N) data_d[d_base + col * p.stride_d + row] = coopmat_stage[stage + e];
#endif
            }
            subgroupMemoryBarrierShared();
            subgroupBarrier();
        }
    }
}
