#version 450
// Rotary position embedding. A workgroup turns 512 columns of one row (x,
// continuing in z past 32768 rows): each invocation one rotated pair, or the
// two columns outside the rotated range, which it copies. ROPE_KIND selects
// the function: 0 rope_norm, 1 rope_neox, 2 rope_multi, 3 rope_vision.
#extension GL_EXT_shader_16bit_storage : require

layout(local_size_x = 1, local_size_y = 256, local_size_z = 1) in;

struct rope_params {
    uint rope_mode, nrows, n_dims, n_offs;
    float freq_scale, freq_base, ext_factor, attn_factor;
    float corr_dims[2];
    float theta_scale;
    uint has_ff;
    int sections[4];
    uint is_imrope, is_back, set_rows_stride;
    uint ne00, ne01, ne02;
    uint nb01, nb02, nb03;
    uint nb11, nb12, nb13;
    uint a_offset, d_offset;
};

layout(push_constant) uniform parameter { rope_params pc; };

layout(binding = 0) readonly buffer X { A_TYPE rope_data_a[]; };
layout(binding = 1) readonly buffer Y { int rope_data_pos[]; };
layout(binding = 2) readonly buffer Z { float rope_data_ff[]; };
layout(binding = 3) writeonly buffer D { D_TYPE rope_data_d[]; };
layout(binding = 4) readonly buffer I { uvec2 rope_data_i[]; };

float rope_yarn_ramp(const float low, const float high, const uint i0) {
    const float y = (float(i0 / 2) - low) / max(0.001f, high - low);
    return 1.0f - min(1.0f, max(0.0f, y));
}

// cos and sin of the pair's angle, with the extended-context mix and scale.
void rope_yarn(const float theta_extrap, const uint i0, out float cos_theta, out float sin_theta) {
    float mscale = pc.attn_factor;
    const float theta_interp = pc.freq_scale * theta_extrap;
    float theta = theta_interp;
    if (pc.ext_factor != 0.0f) {
        const float ramp_mix = rope_yarn_ramp(pc.corr_dims[0], pc.corr_dims[1], i0) * pc.ext_factor;
        precise float a = theta_interp * (1.0f - ramp_mix);
        precise float b = theta_extrap * ramp_mix;
        theta = a + b;
        mscale *= 1.0f + 0.1f * log(1.0f / pc.freq_scale);
    }
    cos_theta = cos(theta) * mscale;
    sin_theta = sin(theta) * mscale;
    if (pc.is_back != 0) sin_theta = -sin_theta;
}

// Element offsets of the row's source and destination.
uint rope_a_coord(const uint row) {
    const uint i1 = row % pc.ne01, i2 = (row / pc.ne01) % pc.ne02, i3 = row / (pc.ne01 * pc.ne02);
    return pc.a_offset + i1 * pc.nb01 + i2 * pc.nb02 + i3 * pc.nb03;
}

uint rope_d_coord(const uint row) {
    const uint i1 = row % pc.ne01, i2 = (row / pc.ne01) % pc.ne02, i3 = row / (pc.ne01 * pc.ne02);
    // Fused with a row scatter: token i2 goes to the destination row its index names.
    if (pc.set_rows_stride != 0) return pc.d_offset + rope_data_i[i2].x * pc.set_rows_stride + i1 * pc.nb11;
    return pc.d_offset + i1 * pc.nb11 + i2 * pc.nb12 + i3 * pc.nb13;
}

void rotate(const uint a, const uint d, const uint ix0, const uint ix1, const float theta_base, const uint pair) {
    const float ff = pc.has_ff != 0 ? rope_data_ff[pair] : 1.0f;
    float c, s;
    rope_yarn(theta_base / ff, 2 * pair, c, s);
    const float x0 = float(rope_data_a[a + ix0]);
    const float x1 = float(rope_data_a[a + ix1]);
    precise float a0 = x0 * c, b0 = x1 * s, a1 = x0 * s, b1 = x1 * c;
    precise float r0 = a0 - b0, r1 = a1 + b1;
    rope_data_d[d + ix0] = D_TYPE(r0);
    rope_data_d[d + ix1] = D_TYPE(r1);
}

void copy_pair(const uint a, const uint d, const uint i0) {
    rope_data_d[d + i0] = D_TYPE(float(rope_data_a[a + i0]));
    if (i0 + 1 < pc.ne00) rope_data_d[d + i0 + 1] = D_TYPE(float(rope_data_a[a + i0 + 1]));
}

float position(const uint row, const uint k) {
    const uint i2 = (row / pc.ne01) % pc.ne02;
    return float(rope_data_pos[i2 + k * pc.ne02]);
}

void rope_norm(const uint row, const uint a, const uint d, const uint i0) {
    if (i0 < pc.n_offs || i0 >= pc.n_offs + pc.n_dims) {
        copy_pair(a, d, i0);
        return;
    }
    const uint pair = (i0 - pc.n_offs) / 2;
    rotate(a, d, i0, i0 + 1, position(row, 0) * pow(pc.theta_scale, float(pair)), pair);
}

void rope_neox(const uint row, const uint a, const uint d, const uint i0) {
    if (i0 < pc.n_offs || i0 >= pc.n_offs + pc.n_dims) {
        copy_pair(a, d, i0);
        return;
    }
    const uint pair = (i0 - pc.n_offs) / 2;
    const uint ix0 = pc.n_offs + pair;
    rotate(a, d, ix0, ix0 + pc.n_dims / 2, position(row, 0) * pow(pc.theta_scale, float(pair)), pair);
}

void rope_multi(const uint row, const uint a, const uint d, const uint i0) {
    if (i0 < pc.n_offs || i0 >= pc.n_offs + pc.n_dims) {
        copy_pair(a, d, i0);
        return;
    }
    const uint pair = (i0 - pc.n_offs) / 2;
    const int sect_dims = pc.sections[0] + pc.sections[1] + pc.sections[2] + pc.sections[3];
    const int sec_w = pc.sections[0] + pc.sections[1];
    const int s2 = sec_w + pc.sections[2];
    const int sector = int(pair) % sect_dims;
    uint k;
    if (pc.is_imrope != 0) {
        if (sector % 3 == 1 && sector < 3 * pc.sections[1]) k = 1;
        else if (sector % 3 == 2 && sector < 3 * pc.sections[2]) k = 2;
        else if (sector % 3 == 0 && sector < 3 * pc.sections[0]) k = 0;
        else k = 3;
    } else {
        k = sector < pc.sections[0] ? 0 : sector < sec_w ? 1 : sector < s2 ? 2 : 3;
    }
    const uint ix0 = pc.n_offs + pair;
    rotate(a, d, ix0, ix0 + pc.n_dims / 2, position(row, k) * pow(pc.theta_scale, float(pair)), pair);
}

// The whole row turns, pairs (j, j + n_dims) with n_dims = ne00 / 2; each
// section's angle restarts at the section's first pair.
void rope_vision(const uint row, const uint a, const uint d, const uint i0) {
    const uint pair = i0 / 2;
    if (pair >= pc.n_dims) return;
    const int sec_w = pc.sections[0] + pc.sections[1];
    const int s2 = sec_w + pc.sections[2];
    const int sect_dims = s2 + pc.sections[3];
    const int sector = int(pair) % sect_dims;
    uint k;
    int start;
    if (sector < pc.sections[0]) { k = 0; start = 0; }
    else if (sector < sec_w) { k = 1; start = pc.sections[0]; }
    else if (sector < s2) { k = 2; start = sec_w; }
    else { k = 3; start = s2; }
    rotate(a, d, pair, pair + pc.n_dims, position(row, k) * pow(pc.theta_scale, float(sector - start)), pair);
}

void main() {
    const uint row = gl_WorkGroupID.z * 32768u + gl_WorkGroupID.x;
    if (row >= pc.nrows) return;
    const uint i0 = 2 * (gl_WorkGroupID.y * 256u + gl_LocalInvocationID.y);
    if (i0 >= pc.ne00) return;
    const uint a = rope_a_coord(row), d = rope_d_coord(row);
#if ROPE_KIND == 0
    rope_norm(row, a, d, i0);
#elif ROPE_KIND == 1
    rope_neox(row, a, d, i0);
#elif ROPE_KIND == 2
    rope_multi(row, a, d, i0);
#else
    rope_vision(row, a, d, i0);
#endif
}
