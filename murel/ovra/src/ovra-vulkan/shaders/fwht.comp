#version 450
// Fast Walsh-Hadamard transform of rows of N elements scaled by `scale`, one
// subgroup of W invocations a row and Y rows a workgroup; each invocation holds
// the N / W elements lane, lane + W, ...: butterflies shorter than W exchange
// with the partner lane, longer ones stay in the invocation. Rows continue past
// the dispatched workgroups. Source f32 or f16, destination f32, packed rows.
#extension GL_EXT_shader_16bit_storage : require
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_shuffle : require

layout(constant_id = 0) const uint W = 32;
layout(constant_id = 1) const uint N = 128;
layout(constant_id = 2) const uint Y = 1;
layout(local_size_x_id = 0, local_size_y_id = 2, local_size_z = 1) in;

layout(push_constant) uniform parameter {
    uint nrows, a_offset, d_offset;
    float scale;
} p;

layout(binding = 0) readonly buffer A { A_TYPE data_a[]; };
layout(binding = 1) writeonly buffer D { float data_d[]; };

const uint E = N / W;

void main() {
    const uint lane = gl_SubgroupInvocationID;
    float v[E];
    // The whole subgroup takes one row, so every shuffle below is subgroup-uniform.
    for (uint row = gl_WorkGroupID.x * Y + gl_SubgroupID; row < p.nrows; row += gl_NumWorkGroups.x * Y) {
        const uint base = row * N;
        for (uint e = 0; e < E; e++) v[e] = p.scale * float(data_a[p.a_offset + base + e * W + lane]);
        for (uint len = 1; len < W; len <<= 1) {
            const bool upper = (lane & len) != 0;
            for (uint e = 0; e < E; e++) {
                const float other = subgroupShuffleXor(v[e], len);
                v[e] = upper ? other - v[e] : v[e] + other;
            }
        }
        for (uint step = 1; step < E; step <<= 1) {
            for (uint e = 0; e < E; e++) {
                if ((e & step) == 0) {
                    const float a = v[e], c = v[e + step];
                    v[e] = a + c;
                    v[e + step] = a - c;
                }
            }
        }
        for (uint e = 0; e < E; e++) data_d[p.d_offset + base + e * W + lane] = v[e];
    }
}
