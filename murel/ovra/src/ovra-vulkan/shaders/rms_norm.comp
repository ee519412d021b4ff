#version 450
// Root-mean-square norm of each row, optionally times a weight whose
// coordinates wrap around its extents. One workgroup per row; workgroups walk
// the rows with the dispatched counts as strides, so any row count is covered.
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#extension GL_GOOGLE_include_directive : require
#if defined(SUBGROUP_ADD)
#extension GL_KHR_shader_subgroup_arithmetic : require
#endif
#include "bf16.glsl"

layout(constant_id = 0) const bool norepeat = false;
layout(constant_id = 1) const bool do_multiply = false;
layout(constant_id = 3) const uint BLOCK_SIZE = 512;
layout(constant_id = 4) const bool UNROLL = true;
layout(local_size_x_id = 3, local_size_y = 1, local_size_z = 1) in;
#define REDUCE_SIZE BLOCK_SIZE
#include "reduce.glsl"

layout(push_constant) uniform parameter {
    uint ne;
    uint ne00, ne01, ne02, ne03, nb00, nb01, nb02, nb03;
    uint ne10, ne11, ne12, ne13, nb10, nb11, nb12, nb13;
    uint ne20, ne21, ne22, ne23, nb20, nb21, nb22, nb23;
    uint misalign_offsets;
    float param1, param2;
    int param3;
} p;

layout(binding = 0) readonly buffer A { A_TYPE data_a[]; };
layout(binding = 1) readonly buffer B { float data_b[]; };
layout(binding = 2) writeonly buffer D { A_TYPE data_d[]; };

#if defined(A_BF16)
#define LOAD(i) bf16_to_fp32(uint(data_a[i]))
#define STORE(i, v) data_d[i] = uint16_t(fp32_to_bf16(v))
#else
#define LOAD(i) float(data_a[i])
#define STORE(i, v) data_d[i] = (v)
#endif

void main() {
    const uint a_off = p.misalign_offsets >> 16, b_off = (p.misalign_offsets >> 8) & 0xFFu,
               d_off = p.misalign_offsets & 0xFFu;
    const uint t = gl_LocalInvocationID.x;
    for (uint i3 = gl_WorkGroupID.z; i3 < p.ne03; i3 += gl_NumWorkGroups.z) {
        for (uint i2 = gl_WorkGroupID.y; i2 < p.ne02; i2 += gl_NumWorkGroups.y) {
            for (uint i1 = gl_WorkGroupID.x; i1 < p.ne01; i1 += gl_NumWorkGroups.x) {
                const uint a = a_off + i1 * p.nb01 + i2 * p.nb02 + i3 * p.nb03;
                float sum = 0.0;
                for (uint c = t; c < p.ne00; c += BLOCK_SIZE) {
                    const float v = LOAD(a + c * p.nb00);
                    sum += v * v;
                }
                sum = workgroup_sum(sum);
                const float scale = 1.0 / sqrt(sum / float(p.ne00) + p.param1);
                const uint d = d_off + i1 * p.nb21 + i2 * p.nb22 + i3 * p.nb23;
                for (uint c = t; c < p.ne00; c += BLOCK_SIZE) {
                    float v = LOAD(a + c * p.nb00) * scale;
                    if (do_multiply) {
                        const uint w = norepeat
                            ? b_off + c * p.nb10 + i1 * p.nb11 + i2 * p.nb12 + i3 * p.nb13
                            : b_off + (c % p.ne10) * p.nb10 + (i1 % p.ne11) * p.nb11 + (i2 % p.ne12) * p.nb12 +
                                  (i3 % p.ne13) * p.nb13;
                        v *= data_b[w];
                    }
                    STORE(d + c * p.nb20, v);
                }
            }
        }
    }
}
