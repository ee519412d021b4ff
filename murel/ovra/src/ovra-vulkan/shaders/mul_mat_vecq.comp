#version 450
// D = A x B for up to NUM_COLS columns of B quantised to q8_1: a workgroup
// computes NUM_ROWS rows of D; its invocations stride over the q8_1 blocks of
// K, each block of A decoded once into 8-bit codes for all columns and taken
// in packed integer dot products over runs of eight values. Partial sums are
// combined as in the float matrix-vector modules (RED_SUBGROUP, RED_HYBRID
// or shared memory only).
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
#extension GL_EXT_control_flow_attributes : require
#if defined(RED_SUBGROUP) || defined(RED_HYBRID)
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_arithmetic : require
#endif

layout(constant_id = 0) const uint BLOCK_SIZE = 32;
layout(constant_id = 1) const uint NUM_ROWS = 1;
layout(constant_id = 2) const uint NUM_COLS = 1;
layout(local_size_x_id = 0, local_size_y = 1, local_size_z = 1) in;

#if defined(MUL_MAT_ID)
layout(push_constant) uniform parameter {
    uint ncols, stride_a, stride_b, stride_d;
    uint batch_stride_a, batch_stride_b, batch_stride_d;
    uint fusion_flags, nei0, ne11, expert_i1, nbi1;
} p;
#else
layout(push_constant) uniform parameter {
    uint ncols, stride_a, stride_b, stride_d;
    uint batch_stride_a, batch_stride_b, batch_stride_d;
    uint fusion_flags, base_work_group_y;
    uint ne02, ne12, broadcast2, broadcast3;
} p;
#endif

layout(binding = 0) readonly buffer A { uint data_a[]; };
layout(binding = 1) readonly buffer B { uint data_b[]; };
layout(binding = 2) writeonly buffer D { float data_d[]; };
layout(binding = 3) readonly buffer Fuse0 { float data_fuse0[]; };
layout(binding = 4) readonly buffer Fuse1 { float data_fuse1[]; };
#if defined(MUL_MAT_ID)
layout(binding = 5) readonly buffer IDS { int data_ids[]; };
#endif

#define BLOCK_WORD(i) data_a[i]
#include "block-formats.glsl"
#include "int-dot.glsl"

#if !defined(RED_SUBGROUP)
shared float partial[NUM_COLS * NUM_ROWS][BLOCK_SIZE];
#endif

uint q8_word(uint blk, uint w) { return data_b[(blk / 4u) * 36u + 4u + (blk % 4u) * 8u + w]; }
float q8_scale(uint blk) { return unpackHalf2x16(data_b[(blk / 4u) * 36u + blk % 4u]).x; }

void main() {
    init_block_tables();
    const uint first_row = (gl_WorkGroupID.z * gl_NumWorkGroups.x + gl_WorkGroupID.x) * NUM_ROWS;
    const uint tid = gl_LocalInvocationID.x;
    const uint M = p.stride_d;
#if defined(MUL_MAT_ID)
    const uint slot = gl_WorkGroupID.y;
    const int expert = data_ids[p.expert_i1 * p.nbi1 + slot];
    const uint matrix_bytes = (p.batch_stride_a / QUANT_K) * BLOCK_BYTES;
    const uint n_as = uint(data_a.length()) * 4u / matrix_bytes;
    const bool valid = expert >= 0 && uint(expert) < n_as;
    const uint a_batch = valid ? uint(expert) : 0u;
    const uint b_offset = p.expert_i1 * p.batch_stride_b + (slot % p.ne11) * p.stride_b;
    const uint d_offset = p.expert_i1 * p.batch_stride_d + slot * p.stride_d;
#else
    const uint batch = gl_WorkGroupID.y + p.base_work_group_y;
    const uint i13 = batch / p.ne12, i12 = batch % p.ne12;
    const uint a_batch = (i13 / p.broadcast3) * p.ne02 + i12 / p.broadcast2;
    const bool valid = true;
    const uint b_offset = batch * p.batch_stride_b;
    const uint d_offset = batch * p.batch_stride_d;
#endif

    float sums[NUM_COLS * NUM_ROWS];
    for (uint i = 0; i < NUM_COLS * NUM_ROWS; i++) sums[i] = 0.0;
    const uint blocks = p.ncols / 32;
    for (uint r = 0; r < NUM_ROWS; r++) {
        const uint row = first_row + r;
        if (row >= M) break;
        const uint a_base = a_batch * p.batch_stride_a + row * p.stride_a;
        [[dont_unroll]] for (uint kb = tid; valid && kb < blocks; kb += BLOCK_SIZE) {
            uint aq[8];
            vec2 as[4];
            const uint e = a_base + kb * 32;
            const uint b = (e / QUANT_K) * BLOCK_BYTES, j = e % QUANT_K;
            [[unroll]] for (uint g = 0; g < 4; g++) {
                aq[2 * g] = int_pack4(b, j + 8 * g);
                aq[2 * g + 1] = int_pack4(b, j + 8 * g + 4);
                as[g] = int_group(b, j + 8 * g);
            }
            for (uint c = 0; c < NUM_COLS; c++) {
                const uint blk = (b_offset + c * p.stride_b) / 32 + kb;
                float scaled = 0.0, offsets = 0.0;
                [[unroll]] for (uint g = 0; g < 4; g++) {
                    const uint q0 = q8_word(blk, 2 * g), q1 = q8_word(blk, 2 * g + 1);
                    const int q = int_dot4(aq[2 * g], q0, false) + int_dot4(aq[2 * g + 1], q1, false);
                    scaled += as[g].x * float(q);
                    if (as[g].y != 0.0) offsets += as[g].y * float(int_sum4(q0) + int_sum4(q1));
                }
                sums[c * NUM_ROWS + r] += q8_scale(blk) * (scaled + offsets);
            }
        }
    }

#if defined(RED_SUBGROUP)
    for (uint i = 0; i < NUM_COLS * NUM_ROWS; i++) sums[i] = subgroupAdd(sums[i]);
#else
#if defined(RED_HYBRID)
    for (uint i = 0; i < NUM_COLS * NUM_ROWS; i++) sums[i] = subgroupAdd(sums[i]);
    const uint lanes = BLOCK_SIZE / gl_SubgroupSize;
    if (gl_SubgroupInvocationID == 0) {
        for (uint i = 0; i < NUM_COLS * NUM_ROWS; i++) partial[i][gl_SubgroupID] = sums[i];
    }
#else
    const uint lanes = BLOCK_SIZE;
    for (uint i = 0; i < NUM_COLS * NUM_ROWS; i++) partial[i][tid] = sums[i];
#endif
    barrier();
    for (uint s = BLOCK_SIZE / 2; s > 0; s >>= 1) {
        if (s < lanes && tid < s) {
            for (uint i = 0; i < NUM_COLS * NUM_ROWS; i++) partial[i][tid] += partial[i][tid + s];
        }
        barrier();
    }
    for (uint i = 0; i < NUM_COLS * NUM_ROWS; i++) sums[i] = partial[i][0];
#endif

    if (tid != 0) return;
    for (uint r = 0; r < NUM_ROWS; r++) {
        const uint row = first_row + r;
        if (row >= M) break;
        for (uint c = 0; c < NUM_COLS; c++) {
            const uint d = d_offset + c * p.stride_d + row;
            float v = sums[c * NUM_ROWS + r];
#if !defined(MUL_MAT_ID)
            if ((p.fusion_flags & 1u) != 0u) v += data_fuse0[d];
            if ((p.fusion_flags & 2u) != 0u) v += data_fuse1[d];
#else
            if (valid) {
                if ((p.fusion_flags & 1u) != 0u) v += data_fuse0[a_batch * p.stride_d + row];
                if ((p.fusion_flags & 4u) != 0u) v *= data_fuse0[slot];
                if ((p.fusion_flags & 8u) != 0u) v *= data_fuse1[slot];
            }
#endif
            data_d[d] = v;
        }
    }
}
