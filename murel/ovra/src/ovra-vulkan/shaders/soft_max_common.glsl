// Shared by the soft-max modules: the record, the row's coordinates, its
// ALiBi slope and the scaled, masked logit of one column.
#extension GL_EXT_shader_16bit_storage : require

layout(push_constant) uniform parameter {
    uint ncols, nrows_y;
    uint ne00, ne01, ne02;
    uint ne12, ne13;
    uint nb11, nb12, nb13;
    float scale, max_bias, m0, m1;
    uint n_head_log2, nrows_x, has_sinks;
} p;

struct row_coords {
    uint i01, i02, i03;
    uint mask_base;
    float slope;
};

row_coords soft_max_row(uint row) {
    row_coords r;
    r.i01 = row % p.ne01;
    r.i02 = (row / p.ne01) % p.ne02;
    r.i03 = row / (p.ne01 * p.ne02);
    r.slope = 1.0;
    if (p.max_bias > 0.0) {
        const uint h = r.i02;
        r.slope = h < p.n_head_log2 ? pow(p.m0, float(h + 1)) : pow(p.m1, float(2 * (h - p.n_head_log2) + 1));
    }
    r.mask_base = 0;
    if (p.nrows_y != 0) {
        r.mask_base = r.i01 * p.nb11 + (r.i02 % p.ne12) * p.nb12 + (r.i03 % p.ne13) * p.nb13;
    }
    return r;
}
