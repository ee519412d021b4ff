#version 450
// Tiled D = A x B on workgroup-scope cooperative matrices: a workgroup
// computes a BM x BN tile of D as one accumulator, staging BK-wide slices of
// A (dequantised) and B in shared memory. Plain products store the tile
// through a tensor layout of D whose dimensions clip the edges; expert
// products (MUL_MAT_ID) compute the tile in column chunks of CN and scatter
// them to the (token, slot) rows of the row map.
//
// A is read through the block formats. MULTI_TYPE modules serve every
// block type of their list, chosen by constants 7 (type) and 8 (bytes per
// block). ACC_TYPE is the accumulator; A and B enter as MAT_TYPE.
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#extension GL_EXT_shader_explicit_arithmetic_types_int8 : require
#extension GL_EXT_control_flow_attributes : require
#extension GL_KHR_memory_scope_semantics : require
#extension GL_KHR_cooperative_matrix : require
#extension GL_NV_cooperative_matrix2 : require
#if defined(MUL_MAT_ID)
#extension GL_KHR_shader_subgroup_ballot : require
#endif
#if defined(B_BF16)
#extension GL_EXT_bfloat16 : require
#define MAT_TYPE bfloat16_t
#define MAT_VEC4 bf16vec4
#else
#define MAT_TYPE float16_t
#define MAT_VEC4 f16vec4
#endif
#if defined(OCP_FP4)
#extension GL_EXT_float_e2m1 : require
#extension GL_EXT_float_ue8m0 : require
#extension GL_EXT_float_e4m3 : require
#endif

layout(constant_id = 0) const uint BLOCK_SIZE = 256;
layout(constant_id = 1) const uint BM = 64;
layout(constant_id = 2) const uint BN = 64;
layout(constant_id = 3) const uint BK = 16;
layout(constant_id = 4) const bool enable_smaller_matrices = false;
layout(constant_id = 5) const uint ALIGNED = 0;
layout(constant_id = 6) const uint subgroup_size = 32;
#if defined(MULTI_TYPE)
layout(constant_id = 7) const uint a_type = 0;
layout(constant_id = 8) const uint a_block_bytes = 2;
#endif
#if !defined(MUL_MAT_ID)
layout(constant_id = 15) const bool stream_k = false;
#endif
layout(local_size_x_id = 0, local_size_y = 1, local_size_z = 1) in;

#if defined(MUL_MAT_ID)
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
#if defined(B_BF16)
layout(binding = 1) readonly buffer B { bfloat16_t data_b[]; };
#else
layout(binding = 1) readonly buffer B { float16_t data_b[]; };
#endif
#if defined(MUL_MAT_ID)
// The same binding in 4-vectors, for rows of B that start on a multiple of 4.
layout(binding = 1) readonly buffer B4 { MAT_VEC4 data_b4[]; };
#endif
layout(binding = 2) writeonly buffer D { float data_d[]; };
#if defined(MUL_MAT_ID)
layout(binding = 3) readonly buffer IDS { int data_ids[]; };
layout(binding = 4) readonly buffer RowMap { uint data_rowmap[]; };
#else
layout(binding = 3) buffer S { float data_s[]; };
#endif

#define BLOCK_WORD(i) data_a[i]
#if defined(MULTI_TYPE)
// One reader a block type; the type constant picks one at pipeline creation.
#define DATA_A_Q1_0
#define dequant_value dequant_q1_0
#include "block-formats.glsl"
#undef DATA_A_Q1_0
#undef dequant_value
#undef QUANT_K
#undef BLOCK_BYTES
#define DATA_A_Q2_0
#define dequant_value dequant_q2_0
#include "block-formats.glsl"
#undef DATA_A_Q2_0
#undef dequant_value
#undef QUANT_K
#undef BLOCK_BYTES
#define DATA_A_Q4_0
#define dequant_value dequant_q4_0
#include "block-formats.glsl"
#undef DATA_A_Q4_0
#undef dequant_value
#undef QUANT_K
#undef BLOCK_BYTES
#define DATA_A_Q4_1
#define dequant_value dequant_q4_1
#include "block-formats.glsl"
#undef DATA_A_Q4_1
#undef dequant_value
#undef QUANT_K
#undef BLOCK_BYTES
#define DATA_A_Q5_0
#define dequant_value dequant_q5_0
#include "block-formats.glsl"
#undef DATA_A_Q5_0
#undef dequant_value
#undef QUANT_K
#undef BLOCK_BYTES
#define DATA_A_Q5_1
#define dequant_value dequant_q5_1
#include "block-formats.glsl"
#undef DATA_A_Q5_1
#undef dequant_value
#undef QUANT_K
#undef BLOCK_BYTES
#define DATA_A_Q8_0
#define dequant_value dequant_q8_0
#include "block-formats.glsl"
#undef DATA_A_Q8_0
#undef dequant_value
#undef QUANT_K
#undef BLOCK_BYTES
#define DATA_A_Q2_K
#define dequant_value dequant_q2_k
#include "block-formats.glsl"
#undef DATA_A_Q2_K
#undef dequant_value
#undef QUANT_K
#undef BLOCK_BYTES
#define DATA_A_Q3_K
#define dequant_value dequant_q3_k
#include "block-formats.glsl"
#undef DATA_A_Q3_K
#undef dequant_value
#undef QUANT_K
#undef BLOCK_BYTES
#define DATA_A_Q6_K
#define dequant_value dequant_q6_k
#include "block-formats.glsl"
#undef DATA_A_Q6_K
#undef dequant_value
#undef QUANT_K
#undef BLOCK_BYTES
#define DATA_A_TQ1_0
#define dequant_value dequant_tq1_0
#include "block-formats.glsl"
#undef DATA_A_TQ1_0
#undef dequant_value
#undef QUANT_K
#undef BLOCK_BYTES
#define DATA_A_TQ2_0
#define dequant_value dequant_tq2_0
#include "block-formats.glsl"
#undef DATA_A_TQ2_0
#undef dequant_value
#undef QUANT_K
#undef BLOCK_BYTES

// ORDER: the ovra_type ids of the multi-type list.
uint block_values() {
    switch (a_type) {
        case 41u: return 128u;                   // Q1_0
        case 42u: return 64u;                    // Q2_0
        case 10u: case 11u: case 14u: case 34u: case 35u: return 256u;  // Q2_K Q3_K Q6_K TQ1_0 TQ2_0
        default: return 32u;                     // Q4_0 Q4_1 Q5_0 Q5_1 Q8_0
    }
}
float dequant_element(uint e) {
    const uint qk = block_values();
    const uint b = (e / qk) * a_block_bytes, j = e % qk;
    switch (a_type) {
        case 41u: return dequant_q1_0(b, j);
        case 42u: return dequant_q2_0(b, j);
        case 2u: return dequant_q4_0(b, j);
        case 3u: return dequant_q4_1(b, j);
        case 6u: return dequant_q5_0(b, j);
        case 7u: return dequant_q5_1(b, j);
        case 8u: return dequant_q8_0(b, j);
        case 10u: return dequant_q2_k(b, j);
        case 11u: return dequant_q3_k(b, j);
        case 14u: return dequant_q6_k(b, j);
        case 34u: return dequant_tq1_0(b, j);
        case 35u: return dequant_tq2_0(b, j);
        default: return 0.0;
    }
}
#else
#include "block-formats.glsl"
float dequant_element(uint e) { return dequant_value((e / QUANT_K) * BLOCK_BYTES, e % QUANT_K); }
#endif

#define B_VALUE(i) data_b[i]

#if !defined(MUL_MAT_ID)
uint fastdiv(uint n, uint mp, uint L) {
    uint msbs, lsbs;
    umulExtended(n, mp, msbs, lsbs);
    return (msbs + n) >> L;
}
#endif

#if defined(MUL_MAT_ID)
// Expert tiles are computed CN columns at a time: the chunk's f32 result is
// staged in shared memory before it is scattered.
const uint CN = BN < 32 ? BN : 32;
#else
const uint CN = BN;
#endif

shared MAT_TYPE buf_a[BM * BK];
shared MAT_TYPE buf_b[CN * BK];
#if defined(MUL_MAT_ID)
shared float buf_d[BM * CN];
// Element offset of the B column of each pair of the tile.
shared uint col_b[BN];
#endif

// Stages the BM x BK slice of A at row r0 and K k0 (zero outside M and k_end).
void stage_a(uint a_base, uint r0, uint k0, uint k_end, bool k_full) {
    const uint tid = gl_LocalInvocationID.x;
    [[dont_unroll]] for (uint i = tid; i < BM * BK; i += BLOCK_SIZE) {
        const uint r = i / BK, c = i % BK;
        const uint row = r0 + r, k = k0 + c;
        float v = 0.0;
        if (row < p.M && (k_full || k < k_end)) v = dequant_element(a_base + row * p.stride_a + k);
        buf_a[r * BK + c] = MAT_TYPE(v);
    }
}

void main() {
    init_block_tables();
    const uint tid = gl_LocalInvocationID.x;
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
    // Rows of B start on a multiple of 4 when K and the strides are (the aligned pipelines).
    const bool vec4_b = ALIGNED != 0 && p.K % 4 == 0 && p.stride_b % 4 == 0 && p.batch_stride_b % 4 == 0 &&
                        BK % 4 == 0;
    for (uint c0 = 0; c0 < BN && c0 < tile_rows; c0 += CN) {
        coopmat<ACC_TYPE, gl_ScopeWorkgroup, BM, CN, gl_MatrixUseAccumulator> sum =
            coopmat<ACC_TYPE, gl_ScopeWorkgroup, BM, CN, gl_MatrixUseAccumulator>(0.0);
        for (uint k0 = 0; k0 < p.K; k0 += BK) {
            const bool k_full = ALIGNED != 0 && k0 + BK <= p.K;
            stage_a(a_base, ir * BM, k0, p.K, k_full);
            if (vec4_b && k_full) {
                [[dont_unroll]] for (uint i = tid; i < CN * BK / 4; i += BLOCK_SIZE) {
                    const uint n = i / (BK / 4), c = (i % (BK / 4)) * 4;
                    MAT_VEC4 v = MAT_VEC4(0.0);
                    if (c0 + n < tile_rows) v = data_b4[(col_b[c0 + n] + k0 + c) / 4];
                    for (uint j = 0; j < 4; j++) buf_b[n * BK + c + j] = v[j];
                }
            } else {
                [[dont_unroll]] for (uint i = tid; i < CN * BK; i += BLOCK_SIZE) {
                    const uint n = i / BK, c = i % BK;
                    MAT_TYPE v = MAT_TYPE(0.0);
                    if (c0 + n < tile_rows && k0 + c < p.K) v = B_VALUE(col_b[c0 + n] + k0 + c);
                    buf_b[n * BK + c] = v;
                }
            }
            barrier();
            coopmat<MAT_TYPE, gl_ScopeWorkgroup, BM, BK, gl_MatrixUseA> ma;
            coopmat<MAT_TYPE, gl_ScopeWorkgroup, BK, CN, gl_MatrixUseB> mb;
            coopMatLoad(ma, buf_a, 0, BK, gl_CooperativeMatrixLayoutRowMajor);
            coopMatLoad(mb, buf_b, 0, BK, gl_CooperativeMatrixLayoutColumnMajor);
            sum = coopMatMulAdd(ma, mb, sum);
            barrier();
        }
        coopmat<float, gl_ScopeWorkgroup, BM, CN, gl_MatrixUseAccumulator> out_f =
            coopmat<float, gl_ScopeWorkgroup, BM, CN, gl_MatrixUseAccumulator>(sum);
        coopMatStore(out_f, buf_d, 0, BM, gl_CooperativeMatrixLayoutColumnMajor);
        barrier();
        [[dont_unroll]] for (uint i = tid; i < BM * CN; i += BLOCK_SIZE) {
            const uint r = i % BM, n = i / BM;
            const uint row = ir * BM + r;
            const bool live = row < p.M && c0 + n < tile_rows;
            // Whole subgroups past the tile's last row skip the row-map reads.
            if (any(notEqual(subgroupBallot(live), uvec4(0))) && live) {
                const uint pair = data_rowmap[p.row_ids_offset + tile * BN + c0 + n];
                const uint i1 = pair / p.nei0, i0 = pair % p.nei0;
                data_d[i1 * p.batch_stride_d + i0 * p.stride_d + row] = buf_d[i];
            }
        }
        barrier();
    }
#else
    const uint blocks_m = (p.M + BM - 1) / BM;
    uint u = 0, end = 1;
    if (stream_k) {
        const uint g = gl_WorkGroupID.x;
        u = g * p.work_units_per_group + min(g, p.groups_with_extra_unit);
        end = u + p.work_units_per_group + (g < p.groups_with_extra_unit ? 1 : 0);
    }
    // Stream-k: each group takes a contiguous range of work units (a tile and 256 values of K each),
    // tile by tile. A run that starts a tile goes to D; one that continues a tile begun by an earlier
    // group (only the group's first) goes to the group's slice of S, which the fix-up pass adds in.
    while (u < end) {
        uint ir, ic, batch, k_begin, k_end, d_base;
        bool to_s = false;
        if (stream_k) {
            const uint t = fastdiv(u, p.k_units_mp, p.div_Ls0 & 0xFFu);
            const uint ku = u - t * p.k_units_per_tile;
            const uint run_end = min(end, (t + 1) * p.k_units_per_tile);
            const uint tb = fastdiv(t, p.blocks_m_mp, (p.div_Ls0 >> 8) & 0xFFu);
            ir = t - tb * blocks_m;
            batch = fastdiv(tb, p.blocks_n_mp, p.div_Ls0 >> 16);
            ic = tb - batch * (p.N / BN);
            k_begin = ku * 256;
            k_end = (run_end - t * p.k_units_per_tile) * 256;
            to_s = ku != 0;
            d_base = batch * p.batch_stride_d;
            u = run_end;
        } else {
            const uint ik = gl_WorkGroupID.x / blocks_m;  // the K slice of a split product
            ir = gl_WorkGroupID.x % blocks_m;
            ic = gl_WorkGroupID.y;
            batch = gl_WorkGroupID.z + p.base_work_group_z;
            k_begin = ik * p.k_split;
            k_end = min(p.K, k_begin + p.k_split);
            // A split product writes its slice of partial results after the others.
            d_base = batch * p.batch_stride_d + ik * p.M * p.N * p.num_batches;
            u = end;
        }
        const uint i13 = fastdiv(batch, p.ne12_mp, p.div_Ls1 & 0xFFu);
        const uint i12 = batch - i13 * p.ne12;
        const uint i03 = fastdiv(i13, p.broadcast3_mp, p.div_Ls1 >> 16);
        const uint i02 = fastdiv(i12, p.broadcast2_mp, (p.div_Ls1 >> 8) & 0xFFu);
        const uint a_base = (i03 * p.ne02 + i02) * p.batch_stride_a;
        const uint b_base = batch * p.batch_stride_b;

        coopmat<ACC_TYPE, gl_ScopeWorkgroup, BM, BN, gl_MatrixUseAccumulator> sum =
            coopmat<ACC_TYPE, gl_ScopeWorkgroup, BM, BN, gl_MatrixUseAccumulator>(0.0);
        for (uint k0 = k_begin; k0 < k_end; k0 += BK) {
            const bool k_full = ALIGNED != 0 && k0 + BK <= k_end;
            stage_a(a_base, ir * BM, k0, k_end, k_full);
            [[dont_unroll]] for (uint i = tid; i < BN * BK; i += BLOCK_SIZE) {
                const uint n = i / BK, c = i % BK;
                const uint col = ic * BN + n, k = k0 + c;
                MAT_TYPE v = MAT_TYPE(0.0);
                if (col < p.N && (k_full || k < k_end)) v = B_VALUE(b_base + col * p.stride_b + k);
                buf_b[n * BK + c] = v;
            }
            barrier();
            coopmat<MAT_TYPE, gl_ScopeWorkgroup, BM, BK, gl_MatrixUseA> ma;
            coopmat<MAT_TYPE, gl_ScopeWorkgroup, BK, BN, gl_MatrixUseB> mb;
            coopMatLoad(ma, buf_a, 0, BK, gl_CooperativeMatrixLayoutRowMajor);
            coopMatLoad(mb, buf_b, 0, BK, gl_CooperativeMatrixLayoutColumnMajor);
            sum = coopMatMulAdd(ma, mb, sum);
            barrier();
        }
        coopmat<float, gl_ScopeWorkgroup, BM, BN, gl_MatrixUseAccumulator> out_f =
            coopmat<float, gl_ScopeWorkgroup, BM, BN, gl_MatrixUseAccumulator>(sum);
        if (to_s) {
            coopMatStore(out_f, data_s, gl_WorkGroupID.x * BM * BN, BM, gl_CooperativeMatrixLayoutColumnMajor);
        } else {
            // D as N columns of M values: the layout's dimensions clip the tile at the edges.
            tensorLayoutNV<2, gl_CooperativeMatrixClampModeConstantNV> t_d =
                createTensorLayoutNV(2, gl_CooperativeMatrixClampModeConstantNV);
            t_d = setTensorLayoutDimensionNV(t_d, p.N, p.M);
            t_d = setTensorLayoutStrideNV(t_d, p.stride_d, 1);
            tensorViewNV<2, false, 1, 0> transposed = createTensorViewNV(2, false, 1, 0);
            coopMatStoreTensorNV(out_f, data_d, d_base, sliceTensorLayoutNV(t_d, ic * BN, BN, ir * BM, BM),
                                 transposed);
        }
    }
#endif
}
