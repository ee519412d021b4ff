#version 450
// Tiled D = A x B: a workgroup computes a BM x BN tile of D, staging BK-wide
// slices of A and B in shared memory; each invocation owns BM * BN /
// BLOCK_SIZE outputs. A is read through the block formats, so one program
// serves every element type. FLOAT_TYPE is the staging type, ACC_TYPE the
// accumulator.
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#extension GL_EXT_control_flow_attributes : require
#if defined(DOT2)
// The mixed-float dot product: pairs of 16-bit floats into a 32-bit accumulator.
#extension GL_EXT_spirv_intrinsics : require
spirv_instruction(extensions = ["SPV_VALVE_mixed_float_dot_product"], capabilities = [6912], id = 6916)
float fdot2_mix_acc32(f16vec2 a, f16vec2 b, float acc);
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
layout(constant_id = 12) const uint MmTypeA = 0;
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

// A is staged in FLOAT_TYPE, B already in the accumulator type: each
// invocation widens its A row once per slice, never inside the products.
shared FLOAT_TYPE buf_a[BM * BK];
#if defined(MUL_MAT_ID)
// The expert tiles also hold their column offsets: B is staged narrow too.
#define B_STAGE FLOAT_TYPE
#else
#define B_STAGE ACC_TYPE
#endif
shared B_STAGE buf_b[BN * BK];

const uint OUTPUTS = BM * BN / BLOCK_SIZE;

// Plain and split products: one tile (and K slice) a workgroup. Stream-k
// (modules built with STREAM_K, where constant `stream_k` may be set):
// each group takes a contiguous range of work units (a tile and 256 values
// of K each), tile by tile. A run that starts a tile goes to D; one that
// continues a tile begun by an earlier group (only the group's first) goes
// to the group's slice of S, which the fix-up pass adds in.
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
    {
        const uint k_begin = 0, k_end = p.K;
#define COL_VALID(n) ((n) < tile_rows)
#define B_COL(n) col_b[n]
#else
    const uint blocks_m = (p.M + BM - 1) / BM;
#if defined(STREAM_K)
    uint u = 0, end = 1;
    if (stream_k) {
        const uint g = gl_WorkGroupID.x;
        u = g * p.work_units_per_group + min(g, p.groups_with_extra_unit);
        end = u + p.work_units_per_group + (g < p.groups_with_extra_unit ? 1 : 0);
    }
    while (u < end) {
#else
    {
#endif
        uint ir, ic, batch, k_begin, k_end, d_base;
        bool to_s = false;
#if defined(STREAM_K)
        if (stream_k) {
            const uint tile = fastdiv(u, p.k_units_mp, p.div_Ls0 & 0xFFu);
            const uint ku = u - tile * p.k_units_per_tile;
            const uint run_end = min(end, (tile + 1) * p.k_units_per_tile);
            const uint tb = fastdiv(tile, p.blocks_m_mp, (p.div_Ls0 >> 8) & 0xFFu);
            ir = tile - tb * blocks_m;
            batch = fastdiv(tb, p.blocks_n_mp, p.div_Ls0 >> 16);
            ic = tb - batch * (p.N / BN);
            k_begin = ku * 256;
            k_end = (run_end - tile * p.k_units_per_tile) * 256;
            to_s = ku != 0;
            d_base = batch * p.batch_stride_d;
            u = run_end;
        } else
#endif
        {
            const uint ik = gl_WorkGroupID.x / blocks_m;  // the K slice of a split product
            ir = gl_WorkGroupID.x % blocks_m;
            ic = gl_WorkGroupID.y;
            batch = gl_WorkGroupID.z + p.base_work_group_z;
            k_begin = ik * p.k_split;
            k_end = min(p.K, k_begin + p.k_split);
            // A split product writes its slice of partial results after the others.
            d_base = batch * p.batch_stride_d + ik * p.M * p.N * p.num_batches;
#if defined(STREAM_K)
            u = end;
#endif
        }

        const uint i13 = fastdiv(batch, p.ne12_mp, p.div_Ls1 & 0xFFu);
        const uint i12 = batch - i13 * p.ne12;
        const uint i03 = fastdiv(i13, p.broadcast3_mp, p.div_Ls1 >> 16);
        const uint i02 = fastdiv(i12, p.broadcast2_mp, (p.div_Ls1 >> 8) & 0xFFu);
        const uint a_base = (i03 * p.ne02 + i02) * p.batch_stride_a;
        const uint b_base = batch * p.batch_stride_b;
#define COL_VALID(n) (ic * BN + (n) < p.N)
#define B_COL(n) (b_base + (ic * BN + (n)) * p.stride_b)
#endif

        ACC_TYPE sums[OUTPUTS];
        for (uint i = 0; i < OUTPUTS; i++) sums[i] = ACC_TYPE(0.0);

        for (uint k0 = k_begin; k0 < k_end; k0 += BK) {
            [[dont_unroll]] for (uint i = tid; i < BM * BK; i += BLOCK_SIZE) {
                const uint r = i / BK, c = i % BK;
                const uint row = ir * BM + r, k = k0 + c;
                float v = 0.0;
                if (row < p.M && k < k_end) {
                    const uint e = a_base + row * p.stride_a + k;
                    v = dequant_value((e / QUANT_K) * BLOCK_BYTES, e % QUANT_K);
                }
                buf_a[r * BK + c] = FLOAT_TYPE(v);
            }
            [[dont_unroll]] for (uint i = tid; i < BN * BK; i += BLOCK_SIZE) {
                const uint n = i / BK, c = i % BK;
                const uint k = k0 + c;
                float v = 0.0;
                if (COL_VALID(n) && k < k_end) v = B_VALUE(B_COL(n) + k);
                buf_b[n * BK + c] = B_STAGE(v);
            }
            barrier();
            if (BLOCK_SIZE % BM == 0) {
                // Every output of this invocation lies in row tid % BM.
                ACC_TYPE a_row[BK];
                const uint r = tid % BM;
                for (uint c = 0; c < BK; c++) a_row[c] = ACC_TYPE(buf_a[r * BK + c]);
                [[dont_unroll]] for (uint i = 0; i < OUTPUTS; i++) {
                    const uint n = (tid + i * BLOCK_SIZE) / BM;
                    ACC_TYPE s = sums[i];
#if defined(DOT2)
                    float acc = float(s);
                    for (uint c = 0; c < BK; c += 2) {
                        acc = fdot2_mix_acc32(f16vec2(a_row[c], a_row[c + 1]),
                                              f16vec2(buf_b[n * BK + c], buf_b[n * BK + c + 1]), acc);
                    }
                    s = ACC_TYPE(acc);
#else
                    for (uint c = 0; c < BK; c++) s += a_row[c] * ACC_TYPE(buf_b[n * BK + c]);
#endif
                    sums[i] = s;
                }
            } else {
                [[dont_unroll]] for (uint i = 0; i < OUTPUTS; i++) {
                    const uint o = tid + i * BLOCK_SIZE;
                    const uint r = o % BM, n = o / BM;
                    ACC_TYPE s = sums[i];
#if defined(DOT2)
                    float acc = float(s);
                    for (uint c = 0; c < BK; c += 2) {
                        acc = fdot2_mix_acc32(f16vec2(buf_a[r * BK + c], buf_a[r * BK + c + 1]),
                                              f16vec2(buf_b[n * BK + c], buf_b[n * BK + c + 1]), acc);
                    }
                    s = ACC_TYPE(acc);
#else
                    for (uint c = 0; c < BK; c++) s += ACC_TYPE(buf_a[r * BK + c]) * ACC_TYPE(buf_b[n * BK + c]);
#endif
                    sums[i] = s;
                }
            }
            barrier();
        }

#if defined(MUL_MAT_ID)
        for (uint i = 0; i < OUTPUTS; i++) {
            const uint o = tid + i * BLOCK_SIZE;
            const uint row = ir * BM + o % BM, n = o / BM;
            if (row < p.M && n < tile_rows) {
                const uint pair = data_rowmap[p.row_ids_offset + tile * BN + n];
                const uint i1 = pair / p.nei0, i0 = pair % p.nei0;
                data_d[i1 * p.batch_stride_d + i0 * p.stride_d + row] = float(sums[i]);
            }
        }
#else
        for (uint i = 0; i < OUTPUTS; i++) {
            const uint o = tid + i * BLOCK_SIZE;
            const uint r = o % BM, n = o / BM;
            const uint row = ir * BM + r, col = ic * BN + n;
            if (to_s) {
                data_s[gl_WorkGroupID.x * BM * BN + n * BM + r] = float(sums[i]);
            } else if (row < p.M && col < p.N) {
                data_d[d_base + col * p.stride_d + row] = float(sums[i]);
            }
        }
#endif
    }
}
