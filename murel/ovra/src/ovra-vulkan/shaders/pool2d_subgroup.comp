#version 450
// 2-D max and average pooling for windows at least a subgroup wide: one output
// a subgroup, its invocations stepping over the window and combining through
// subgroup arithmetic; the average counts the whole window.
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_arithmetic : require

layout(constant_id = 0) const uint BLOCK = 128;
layout(local_size_x_id = 0, local_size_y = 1, local_size_z = 1) in;
layout(push_constant) uniform parameter {
    uint IW, IH, OW, OH, OC, total, op;
    int k0, k1, s0, s1, p0, p1;
} p;

layout(binding = 0) readonly buffer X { float data_a[]; };
layout(binding = 1) writeonly buffer D { float data_d[]; };

const float FLT_MAX = 3.402823466e+38;

void main() {
    const uint per_group = BLOCK / gl_SubgroupSize;
    const uint idx = (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * per_group + gl_SubgroupID;
    // The whole subgroup shares idx, so it leaves together.
    if (idx >= p.total) return;
    const bool is_max = p.op == 0;
    const uint plane = idx / (p.OW * p.OH), r = idx % (p.OW * p.OH), oy = r / p.OW, ox = r % p.OW;
    const int ix = int(ox) * p.s0 - p.p0, iy = int(oy) * p.s1 - p.p1;
    float m = is_max ? -FLT_MAX : 0.0;
    const uint window = uint(p.k0 * p.k1);
    for (uint w = gl_SubgroupInvocationID; w < window; w += gl_SubgroupSize) {
        const int y = iy + int(w / uint(p.k0)), x = ix + int(w % uint(p.k0));
        if (y < 0 || y >= int(p.IH) || x < 0 || x >= int(p.IW)) continue;
        const float v = data_a[(plane * p.IH + uint(y)) * p.IW + uint(x)];
        m = is_max ? max(m, v) : m + v;
    }
    m = is_max ? subgroupMax(m) : subgroupAdd(m);
    if (gl_SubgroupInvocationID == 0) data_d[idx] = is_max ? m : m / float(window);
}
