#version 450
// Test shader: the quotients of n[i] by the divisor whose fast-division
// multiplier and shift come in the push constants.
layout(local_size_x = 64) in;
layout(push_constant) uniform Params {
    uint count;
    uint mp;
    uint L;
} p;
layout(binding = 0) readonly buffer In { uint n[]; } src;
layout(binding = 1) writeonly buffer Out { uint q[]; } dst;

uint fastdiv(uint n, uint mp, uint L) {
    uint msbs, lsbs;
    umulExtended(n, mp, msbs, lsbs);
    return (msbs + n) >> L;
}

void main() {
    const uint i = gl_GlobalInvocationID.x;
    if (i >= p.count) return;
    dst.q[i] = fastdiv(src.n[i], p.mp, p.L);
}
