#version 450
// Max and average pooling. POOL2D: one output an invocation, 512 a workgroup
// over the workgroups of x and y; the average counts the whole window.
// Otherwise 1-D pooling over rows, the average counting the window's
// positions inside the row.
#ifdef POOL2D
layout(constant_id = 0) const uint BLOCK = 512;
layout(local_size_x_id = 0, local_size_y = 1, local_size_z = 1) in;
layout(push_constant) uniform parameter {
    uint IW, IH, OW, OH, OC, total, op;
    int k0, k1, s0, s1, p0, p1;
} p;
#else
const uint BLOCK = 512;
layout(local_size_x = 512, local_size_y = 1, local_size_z = 1) in;
layout(push_constant) uniform parameter {
    uint IW, OW, OH, total, op, k0, s0, p0;
} p;
#endif

layout(binding = 0) readonly buffer X { float data_a[]; };
layout(binding = 1) writeonly buffer D { float data_d[]; };

const float FLT_MAX = 3.402823466e+38;

void main() {
    const uint idx = (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * BLOCK + gl_LocalInvocationID.x;
    if (idx >= p.total) return;
    const bool is_max = p.op == 0;
    float m = is_max ? -FLT_MAX : 0.0;
#ifdef POOL2D
    const uint plane = idx / (p.OW * p.OH), r = idx % (p.OW * p.OH), oy = r / p.OW, ox = r % p.OW;
    const int ix = int(ox) * p.s0 - p.p0, iy = int(oy) * p.s1 - p.p1;
    for (int ky = 0; ky < p.k1; ky++) {
        const int y = iy + ky;
        if (y < 0 || y >= int(p.IH)) continue;
        for (int kx = 0; kx < p.k0; kx++) {
            const int x = ix + kx;
            if (x < 0 || x >= int(p.IW)) continue;
            const float v = data_a[(plane * p.IH + uint(y)) * p.IW + uint(x)];
            m = is_max ? max(m, v) : m + v;
        }
    }
    if (!is_max) m /= float(p.k0 * p.k1);
#else
    const uint row = idx / p.OW, j = idx % p.OW;
    const int st = int(j * p.s0) - int(p.p0);
    int count = 0;
    for (int k = 0; k < int(p.k0); k++) {
        const int pos = st + k;
        if (pos < 0 || pos >= int(p.IW)) continue;
        const float v = data_a[row * p.IW + uint(pos)];
        m = is_max ? max(m, v) : m + v;
        count++;
    }
    if (!is_max) m = count >= 1 ? m / float(count) : 0.0;
#endif
    data_d[idx] = m;
}
