// The sum-rows record shared by the row sums and the scans, and the row's
// source and destination offsets (rows of contiguous elements).
layout(push_constant) uniform parameter {
    uint n_cols;
    uint ne01, ne02, ne03;
    uint nb01, nb02, nb03;
    uint nb11, nb12, nb13;
    float weight;
    uint misalign_offsets;
    uint ne0_12mp, ne0_12L, ne0_1mp, ne0_1L;
} p;

uint fastdiv(uint n, uint mp, uint L) {
    uint msbs, lsbs;
    umulExtended(n, mp, msbs, lsbs);
    return (msbs + n) >> L;
}

void row_offsets(uint row, out uint a, out uint d) {
    const uint i3 = fastdiv(row, p.ne0_12mp, p.ne0_12L);
    const uint r = row - i3 * p.ne01 * p.ne02;
    const uint i2 = fastdiv(r, p.ne0_1mp, p.ne0_1L);
    const uint i1 = r - i2 * p.ne01;
    a = (p.misalign_offsets >> 16) + i1 * p.nb01 + i2 * p.nb02 + i3 * p.nb03;
    d = (p.misalign_offsets & 0xFFFFu) + i1 * p.nb11 + i2 * p.nb12 + i3 * p.nb13;
}
