#version 450
// Root-mean-square normalisation, one row per workgroup, optionally times a
// weight, plus an added tensor and times a scalar, or scattered into the rows
// that 64-bit ids name. With PARTIALS the row's sum of squares comes from the
// partial sums that the preceding addition wrote (one per 512 elements), and
// the workgroups share the row's elements.
#extension GL_EXT_shader_16bit_storage : require
// SUBGROUP_ADD: rows are summed with subgroup additions (full subgroups), then across subgroups.
#if defined(SUBGROUP_ADD)
#extension GL_KHR_shader_subgroup_arithmetic : require
#extension GL_KHR_shader_subgroup_basic : require
#endif

layout(constant_id = 0) const bool norepeat = false;
layout(constant_id = 1) const bool do_multiply = false;
layout(constant_id = 2) const bool do_post_multiply = false;
layout(constant_id = 3) const int BLOCK_SIZE = 128;
layout(constant_id = 4) const bool UNROLL = true;
layout(local_size_x_id = 3, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter {
    uint ne;
    uint ne00, ne01, ne02, ne03, nb00, nb01, nb02, nb03;
    uint ne10, ne11, ne12, ne13, nb10, nb11, nb12, nb13;
    uint ne20, ne21, ne22, ne23, nb20, nb21, nb22, nb23;
    uint misalign_offsets;
    float param1, param2;
    int param3;
} p;

// Brain-float sources and results (A_BF16; C_BF16 for the added tensor) travel as 16-bit words.
#if defined(A_BF16) || defined(C_BF16)
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#extension GL_GOOGLE_include_directive : require
#include "bf16.glsl"
#endif
#if defined(A_BF16)
layout(binding = 0) readonly buffer A { uint16_t data_a[]; };
#define LOAD_A(i) bf16_to_fp32(uint(data_a[i]))
#define STORE_D(i, v) data_d[i] = uint16_t(fp32_to_bf16(v))
#else
layout(binding = 0) readonly buffer A { float data_a[]; };
#define LOAD_A(i) data_a[i]
#define STORE_D(i, v) data_d[i] = D_TYPE(v)
#endif
layout(binding = 1) readonly buffer B { float data_b[]; };
layout(binding = 2) writeonly buffer D { D_TYPE data_d[]; };
#if PARTIALS
layout(binding = 3) readonly buffer P { float partial_sums[]; };
#define ADD_BINDING 4
#else
#define ADD_BINDING 3
#endif
#if ADD
#if defined(C_BF16)
layout(binding = ADD_BINDING) readonly buffer C { uint16_t data_c[]; };
#define LOAD_C(i) bf16_to_fp32(uint(data_c[i]))
#else
layout(binding = ADD_BINDING) readonly buffer C { float data_c[]; };
#define LOAD_C(i) data_c[i]
#endif
layout(binding = ADD_BINDING + 1) readonly buffer E { float data_e[]; };
#endif
#if SET_ROWS
layout(binding = 3) readonly buffer I { uint data_i[]; };
#endif

shared float sums[BLOCK_SIZE];

void main() {
    const uint tid = gl_LocalInvocationID.x;
    const uint a_off = p.misalign_offsets >> 16, b_off = (p.misalign_offsets >> 8) & 0xFFu,
               d_off = p.misalign_offsets & 0xFFu;
#if PARTIALS
    const uint i1 = 0, i2 = 0, i3 = 0;
    precise float sum = 0.0;
    for (int k = 0; k < p.param3; k++) sum += partial_sums[k];
    const uint first = gl_WorkGroupID.x * uint(BLOCK_SIZE) + tid;
    const uint step = gl_NumWorkGroups.x * uint(BLOCK_SIZE);
#else
    // Rows beyond the workgroup-count limits are folded: each workgroup walks
    // the rows with the dispatched count as its stride.
    const uint groups = gl_NumWorkGroups.x * gl_NumWorkGroups.y * gl_NumWorkGroups.z;
    const uint rows = p.ne01 * p.ne02 * p.ne03;
    for (uint row = (gl_WorkGroupID.z * gl_NumWorkGroups.y + gl_WorkGroupID.y) * gl_NumWorkGroups.x +
                    gl_WorkGroupID.x;
         row < rows; row += groups) {
    const uint i3 = row / (p.ne01 * p.ne02);
    const uint i2 = (row - i3 * p.ne01 * p.ne02) / p.ne01;
    const uint i1 = row - (i3 * p.ne02 + i2) * p.ne01;
    const uint row_a = a_off + i1 * p.nb01 + i2 * p.nb02 + i3 * p.nb03;
    precise float part = 0.0;
    for (uint i0 = tid; i0 < p.ne00; i0 += uint(BLOCK_SIZE)) {
        const float x = LOAD_A(row_a + i0 * p.nb00);
        part += x * x;
    }
#if defined(SUBGROUP_ADD)
    barrier();
    const float sub = subgroupAdd(part);
    if (subgroupElect()) sums[gl_SubgroupID] = sub;
    barrier();
    precise float sum = 0.0;
    for (uint s = 0; s < gl_NumSubgroups; s++) sum += sums[s];
#else
    barrier();
    sums[tid] = part;
    barrier();
    for (uint s = uint(BLOCK_SIZE) / 2u; s > 0u; s >>= 1u) {
        if (tid < s) sums[tid] += sums[tid + s];
        barrier();
    }
    const float sum = sums[0];
#endif
    const uint first = tid;
    const uint step = uint(BLOCK_SIZE);
#endif
    const uint row_a2 = a_off + i1 * p.nb01 + i2 * p.nb02 + i3 * p.nb03;
    const float mean = sum / float(p.ne00);
    const float scale = 1.0 / sqrt(mean + p.param1);
#if SET_ROWS
    // Row i2 of the norm goes to destination row ids[i2]; ids outside the
    // destination are skipped.
    const uint lo = data_i[2u * i2], hi = data_i[2u * i2 + 1u];
    if (hi == 0u && lo < p.ne21)
#endif
    for (uint i0 = first; i0 < p.ne00; i0 += step) {
        precise float v = scale * LOAD_A(row_a2 + i0 * p.nb00);
        if (do_multiply) {
            uint ib;
            if (norepeat) {
                ib = b_off + i0 * p.nb10 + i1 * p.nb11 + i2 * p.nb12 + i3 * p.nb13;
            } else {
                ib = b_off + (i0 % p.ne10) * p.nb10 + (i1 % p.ne11) * p.nb11 + (i2 % p.ne12) * p.nb12 +
                     (i3 % p.ne13) * p.nb13;
            }
            v = v * data_b[ib];
        }
#if SET_ROWS
        const uint col = i0 + i1 * p.ne00;
        STORE_D(d_off + col * p.nb20 + lo * p.nb21, v);
#else
        const uint id = i0 * p.nb20 + i1 * p.nb21 + i2 * p.nb22 + i3 * p.nb23;
#if ADD
        v = v + LOAD_C(id);
        if (do_post_multiply) v = v * data_e[0];
#endif
        STORE_D(d_off + id, v);
#endif
    }
#if !PARTIALS
    }
#endif
}
