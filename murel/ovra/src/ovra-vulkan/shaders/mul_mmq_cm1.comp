#version 450
// Tiled D = A x B with B quantised to q8_1, on 8-bit integer cooperative
// matrices: a workgroup computes a BM x BN tile of D, each subgroup a WM x WN
// part of it as TM x TN matrices. One q8_1 block (32 values of K) of A and of
// B is staged at a time in shared memory as 8-bit codes. The codes of A carry
// one scale per SUB_K values of K (16 for the types whose scales change every
// 16 values, else 32), so each SUB_K slice is one integer product, stored to
// the subgroup's scratch and added into f32 sums with A's and B's scales and,
// where A has offsets, B's code sums.
#extension GL_KHR_cooperative_matrix : require
#extension GL_KHR_memory_scope_semantics : require
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_EXT_shader_explicit_arithmetic_types_int8 : require
#extension GL_EXT_shader_explicit_arithmetic_types_int32 : require
#extension GL_EXT_control_flow_attributes : require

layout(constant_id = 0) const uint BLOCK_SIZE = 256;
layout(constant_id = 1) const uint BM = 128;
layout(constant_id = 2) const uint BN = 128;
layout(constant_id = 4) const uint WM = 64;
layout(constant_id = 5) const uint WN = 32;
layout(constant_id = 7) const uint TM = 16;
layout(constant_id = 8) const uint TN = 16;
layout(constant_id = 9) const uint TK = 16;
layout(constant_id = 10) const uint WARP = 32;
layout(constant_id = 11) const uint DEVICE_ARCH = 0;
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
} p;
#endif

layout(binding = 0) readonly buffer A { uint data_a[]; };
layout(binding = 1) readonly buffer B { uint data_b[]; };
layout(binding = 2) writeonly buffer D { float data_d[]; };
#if defined(MUL_MAT_ID)
layout(binding = 3) readonly buffer IDS { int data_ids[]; };
layout(binding = 4) readonly buffer RowMap { uint data_rowmap[]; };
shared uint col_b[BN];
#endif

#define BLOCK_WORD(i) data_a[i]
#define INT_CODES_ONLY
#include "block-formats.glsl"
#include "int-dot.glsl"

#if defined(DATA_A_Q3_K) || defined(DATA_A_Q6_K) || defined(DATA_A_NVFP4)
const uint SUB_K = 16;
#else
const uint SUB_K = 32;
#endif

// One q8_1 block of K: A as eight code words a row with a (scale, offset) a
// run of eight values; B as eight code words a column with its scale and the
// scaled code sum of each run.
shared uint sh_aq[BM * 8];
shared vec2 sh_as[BM * 4];
shared uint sh_bq[BN * 8];
shared float sh_bd[BN];
shared float sh_bs[BN * 4];
// Each subgroup's integer product of one slice.
shared int sh_acc[(BLOCK_SIZE / WARP) * TM * TN];

const uint WARPS_M = BM / WM;
const uint CMS_M = WM / TM, CMS_N = WN / TN;
const uint PER_LANE = (TM * TN + WARP - 1) / WARP;  // elements of one matrix a lane scales

uint q8_word(uint blk, uint w) { return data_b[(blk / 4u) * 36u + 4u + (blk % 4u) * 8u + w]; }
float q8_scale(uint blk) { return unpackHalf2x16(data_b[(blk / 4u) * 36u + blk % 4u]).x; }
int byte_sum(uint w) { return (int(w << 24) >> 24) + (int(w << 16) >> 24) + (int(w << 8) >> 24) + (int(w) >> 24); }

void main() {
    init_block_tables();
    const uint tid = gl_LocalInvocationID.x;
    const uint warp = tid / WARP, lane = tid % WARP;
    const uint warp_r = (warp % WARPS_M) * WM, warp_c = (warp / WARPS_M) * WN;
#if defined(MUL_MAT_ID)
    const uint ir = gl_WorkGroupID.x;
    const uint tile = gl_WorkGroupID.z * gl_NumWorkGroups.y + gl_WorkGroupID.y;
    const uint n_tiles = (p.row_ids_offset - 1) / 2;
    if (tile >= data_rowmap[0]) return;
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
    const uint d_base = batch * p.batch_stride_d + ik * p.M * p.N * p.num_batches;
    const uint i13 = batch / p.ne12, i12 = batch % p.ne12;
    const uint a_base = ((i13 / p.broadcast3) * p.ne02 + i12 / p.broadcast2) * p.batch_stride_a;
    const uint b_base = batch * p.batch_stride_b;
#define COL_VALID(n) (ic * BN + (n) < p.N)
#define B_COL(n) (b_base + (ic * BN + (n)) * p.stride_b)
#endif

    float sums[CMS_M * CMS_N * PER_LANE];
    [[unroll]] for (uint i = 0; i < CMS_M * CMS_N * PER_LANE; i++) sums[i] = 0.0;

    // K is a whole number of q8_1 blocks (the A types' blocks hold 32 or more values).
    for (uint k0 = k_begin; k0 < k_end; k0 += 32) {
        [[dont_unroll]] for (uint i = tid; i < BM * 4; i += BLOCK_SIZE) {
            const uint r = i / 4, g = i % 4;
            const uint row = ir * BM + r;
            uint w0 = 0, w1 = 0;
            vec2 s = vec2(0.0);
            if (row < p.M) {
                const uint e = a_base + row * p.stride_a + k0 + 8 * g;
                const uint b = (e / QUANT_K) * BLOCK_BYTES, j = e % QUANT_K;
                w0 = int_pack4(b, j);
                w1 = int_pack4(b, j + 4);
                s = int_group(b, j);
            }
            sh_aq[r * 8 + 2 * g] = w0;
            sh_aq[r * 8 + 2 * g + 1] = w1;
            sh_as[r * 4 + g] = s;
        }
        [[dont_unroll]] for (uint i = tid; i < BN * 4; i += BLOCK_SIZE) {
            const uint n = i / 4, g = i % 4;
            uint w0 = 0, w1 = 0;
            float d = 0.0;
            if (COL_VALID(n)) {
                const uint blk = (B_COL(n) + k0) / 32;
                w0 = q8_word(blk, 2 * g);
                w1 = q8_word(blk, 2 * g + 1);
                d = q8_scale(blk);
            }
            sh_bq[n * 8 + 2 * g] = w0;
            sh_bq[n * 8 + 2 * g + 1] = w1;
            sh_bs[n * 4 + g] = d * float(byte_sum(w0) + byte_sum(w1));
            if (g == 0) sh_bd[n] = d;
        }
        barrier();
        [[unroll]] for (uint s0 = 0; s0 < 32; s0 += SUB_K) {
            [[unroll]] for (uint cm = 0; cm < CMS_M; cm++) {
                [[unroll]] for (uint cn = 0; cn < CMS_N; cn++) {
                    const uint r0 = warp_r + cm * TM, c0 = warp_c + cn * TN;
                    coopmat<int32_t, gl_ScopeSubgroup, TM, TN, gl_MatrixUseAccumulator> acc =
                        coopmat<int32_t, gl_ScopeSubgroup, TM, TN, gl_MatrixUseAccumulator>(0);
                    [[unroll]] for (uint kk = s0; kk < s0 + SUB_K; kk += TK) {
                        coopmat<int8_t, gl_ScopeSubgroup, TM, TK, gl_MatrixUseA> ma;
                        coopmat<int8_t, gl_ScopeSubgroup, TK, TN, gl_MatrixUseB> mb;
                        // Offsets and strides count the arrays' words of four codes.
                        coopMatLoad(ma, sh_aq, r0 * 8 + kk / 4, 8, gl_CooperativeMatrixLayoutRowMajor);
                        coopMatLoad(mb, sh_bq, c0 * 8 + kk / 4, 8, gl_CooperativeMatrixLayoutColumnMajor);
                        acc = coopMatMulAdd(ma, mb, acc);
                    }
                    coopMatStore(acc, sh_acc, warp * TM * TN, TN, gl_CooperativeMatrixLayoutRowMajor);
                    subgroupMemoryBarrierShared();
                    subgroupBarrier();
                    [[unroll]] for (uint e = 0; e < PER_LANE; e++) {
                        const uint x = lane + e * WARP;
                        if (x < TM * TN) {
                            const uint r = r0 + x / TN, c = c0 + x % TN;
                            // The scale is one for the slice, the offsets are taken run by run.
                            const float scale = sh_as[r * 4 + s0 / 8].x;
                            float offsets = 0.0;
                            [[unroll]] for (uint g = s0 / 8; g < (s0 + SUB_K) / 8; g++) {
                                offsets += sh_as[r * 4 + g].y * sh_bs[c * 4 + g];
                            }
                            sums[(cm * CMS_N + cn) * PER_LANE + e] +=
                                scale * sh_bd[c] * float(sh_acc[warp * TM * TN + x]) + offsets;
                        }
                    }
                    subgroupBarrier();
                }
            }
        }
        barrier();
    }

    [[unroll]] for (uint cm = 0; cm < CMS_M; cm++) {
        [[unroll]] for (uint cn = 0; cn < CMS_N; cn++) {
            [[unroll]] for (uint e = 0; e < PER_LANE; e++) {
                const uint x = lane + e * WARP;
                if (x >= TM * TN) continue;
                const uint r = warp_r + cm * TM + x / TN, n = warp_c + cn * TN + x % TN;
                const uint row = ir * BM + r;
                const float v = sums[(cm * CMS_N + cn) * PER_LANE + e];
#if defined(MUL_MAT_ID)
                if (row < p.M && n < tile_rows) {
                    const uint pair = data_rowmap[p.row_ids_offset + tile * BN + n];
                    const uint i1 = pair / p.nei0, i0 = pair % p.nei0;
                    data_d[i1 * p.batch_stride_d + i0 * p.stride_d + row] = v;
                }
#else
                const uint col = ic * BN + n;
                if (row < p.M && col < p.N) data_d[d_base + col * p.stride_d + row] = v;
#endif
            }
        }
    }
}
