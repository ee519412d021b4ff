#version 450
// Per-token 4 x 4 mixing matrices of the hyper-connections: sixteen lanes of a
// subgroup hold one token's matrix, lane 4 r + c its entry (r, c). Each row is
// a soft-max of scale[2] * mixes[8 + 4 r + c, t] + base[8 + 4 r + c] plus eps,
// then the columns are normalised, and n_iter - 1 times rows then columns,
// every sum starting from eps. out[c, r, t] = M[r][c]. Strides and offsets
// count floats.
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_shuffle : require

layout(constant_id = 0) const uint SG = 16;
layout(local_size_x_id = 0, local_size_y = 4, local_size_z = 1) in;

layout(push_constant) uniform parameter {
    uint n_tokens;
    uint m0, m1, s0, b0, o0, o1, o2;
    uint m_off, s_off, b_off, o_off;
    float eps;
    uint n_iter;
} p;

layout(binding = 0) readonly buffer M { float data_m[]; };
layout(binding = 1) readonly buffer S { float data_s[]; };
layout(binding = 2) readonly buffer B { float data_b[]; };
layout(binding = 3) writeonly buffer D { float data_d[]; };

// Sum over the four lanes that differ in bits lo and 2 lo (1: a row, 4: a column).
float sum4(float v, uint lo) {
    v += subgroupShuffleXor(v, lo);
    return v + subgroupShuffleXor(v, lo * 2);
}

void main() {
    const uint lane = gl_SubgroupInvocationID, e = lane % 16, r = e / 4, c = e % 4;
    const uint per_subgroup = SG / 16;
    const uint t = (gl_WorkGroupID.x * gl_NumSubgroups + gl_SubgroupID) * per_subgroup + lane / 16;
    // Whole subgroups stay together through the shuffles; only the stores are guarded.
    const bool live = t < p.n_tokens;
    const uint tt = live ? t : 0;
    const float g = data_s[p.s_off + 2 * p.s0];
    const float v = g * data_m[p.m_off + (8 + e) * p.m0 + tt * p.m1] + data_b[p.b_off + (8 + e) * p.b0];
    float mx = max(v, subgroupShuffleXor(v, 1));
    mx = max(mx, subgroupShuffleXor(mx, 2));
    const float x = exp(v - mx);
    float m = x / sum4(x, 1) + p.eps;
    m = m / (p.eps + sum4(m, 4));
    for (uint it = 1; it < p.n_iter; it++) {
        m = m / (p.eps + sum4(m, 1));
        m = m / (p.eps + sum4(m, 4));
    }
    if (live) data_d[p.o_off + c * p.o0 + r * p.o1 + t * p.o2] = m;
}
