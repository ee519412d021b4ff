#version 450
// D = A x b for f16 matrices read in place from attention caches, one row of
// D a workgroup, no copy first. P021: A and b are stored with dimensions 1
// and 2 exchanged (A packed as [ne00, ne02, ne01], b as [ne00, ne12]), and a
// workgroup serves GQA channels of b that share one channel of A. Otherwise
// (NC): A's rows, channels and batches lie at the strides given.
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
#if defined(USE_SUBGROUP_ADD)
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_arithmetic : require
#endif

#if defined(P021)
layout(constant_id = 0) const uint BLOCK_SIZE = 32;
layout(constant_id = 1) const uint GQA = 1;
layout(local_size_x_id = 0, local_size_y = 1, local_size_z = 1) in;
layout(push_constant) uniform parameter {
    uint ne00, ne01, ne02, ne12, b_offset, d_offset, fusion_flags;
} p;
#else
const uint BLOCK_SIZE = 32;
const uint GQA = 1;
layout(local_size_x = 32, local_size_y = 1, local_size_z = 1) in;
layout(push_constant) uniform parameter {
    uint ne00, ne01, row_stride_x, channel_stride_x, channel_stride_y, channel_x_divisor, ne12;
    uint b_offset, d_offset, nb03, nb13, nb23, fusion_flags;
} p;
#endif

layout(binding = 0) readonly buffer A { float16_t data_a[]; };
layout(binding = 1) readonly buffer B { float data_b[]; };
layout(binding = 2) writeonly buffer D { float data_d[]; };
layout(binding = 3) readonly buffer Fuse0 { float data_fuse0[]; };
layout(binding = 4) readonly buffer Fuse1 { float data_fuse1[]; };

#if !defined(USE_SUBGROUP_ADD)
shared float partial[GQA][BLOCK_SIZE];
#endif

void main() {
    const uint tid = gl_LocalInvocationID.x;
    const uint row = gl_WorkGroupID.y;
#if defined(P021)
    const uint z = gl_WorkGroupID.z;
    const uint i02 = GQA > 1 ? z : z / max(1u, p.ne12 / p.ne02);
    const uint i12 = GQA > 1 ? z * GQA : z;
    const uint a_base = row * p.ne00 * p.ne02 + i02 * p.ne00;
    const uint b_base = p.b_offset + i12 * p.ne00;
    const uint b_step = p.ne00;  // between the channels of the group
    const uint d_base = i12 * p.ne01 + row;
#else
    const uint i03 = gl_WorkGroupID.x, i12 = gl_WorkGroupID.z;
    const uint i02 = i12 / p.channel_x_divisor;
    const uint a_base = i03 * p.nb03 + i02 * p.channel_stride_x + row * p.row_stride_x;
    const uint b_base = p.b_offset + i03 * p.nb13 + i12 * p.channel_stride_y;
    const uint b_step = 0;
    const uint d_base = i03 * p.nb23 + i12 * p.ne01 + row;
#endif

    float sums[GQA];
    for (uint g = 0; g < GQA; g++) sums[g] = 0.0;
    for (uint k = tid; k < p.ne00; k += BLOCK_SIZE) {
        const float a = float(data_a[a_base + k]);
        for (uint g = 0; g < GQA; g++) sums[g] += a * data_b[b_base + g * b_step + k];
    }
#if defined(USE_SUBGROUP_ADD)
    for (uint g = 0; g < GQA; g++) sums[g] = subgroupAdd(sums[g]);
#else
    for (uint g = 0; g < GQA; g++) partial[g][tid] = sums[g];
    barrier();
    for (uint s = BLOCK_SIZE / 2; s > 0; s >>= 1) {
        if (tid < s) {
            for (uint g = 0; g < GQA; g++) partial[g][tid] += partial[g][tid + s];
        }
        barrier();
    }
    for (uint g = 0; g < GQA; g++) sums[g] = partial[g][0];
#endif
    if (tid != 0) return;
    for (uint g = 0; g < GQA; g++) {
        // Consecutive channels of D are ne01 apart (one column each).
        const uint d = d_base + g * p.ne01;
        float v = sums[g];
        if ((p.fusion_flags & 1u) != 0u) v += data_fuse0[d];
        if ((p.fusion_flags & 2u) != 0u) v += data_fuse1[d];
        data_d[p.d_offset + d] = v;
    }
}
