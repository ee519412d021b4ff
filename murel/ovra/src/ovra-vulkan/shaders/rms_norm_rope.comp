#version 450
// Root-mean-square normalisation times a weight, then rotary position
// embedding of the product, one row per workgroup: the product stays in
// shared memory (rows of at most 1024 elements) and only the rotated row is
// written, to the result's rows or, with set_rows_stride, to the rows that
// 64-bit ids name. The rotation is rope_norm (mode 0) or rope_neox (mode 2).
#extension GL_EXT_shader_16bit_storage : require
// SUBGROUP_ADD: rows are summed with subgroup additions (full subgroups), then across subgroups.
#if defined(SUBGROUP_ADD)
#extension GL_KHR_shader_subgroup_arithmetic : require
#extension GL_KHR_shader_subgroup_basic : require
#endif

layout(constant_id = 0) const bool norepeat = false;
layout(constant_id = 1) const bool do_multiply = true;
layout(constant_id = 2) const bool do_post_multiply = false;
layout(constant_id = 3) const int BLOCK_SIZE = 128;
layout(constant_id = 4) const bool UNROLL = true;
layout(local_size_x_id = 3, local_size_y = 1, local_size_z = 1) in;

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

layout(push_constant) uniform parameter {
    uint ne;
    uint ne00, ne01, ne02, ne03, nb00, nb01, nb02, nb03;
    uint ne10, ne11, ne12, ne13, nb10, nb11, nb12, nb13;
    uint ne20, ne21, ne22, ne23, nb20, nb21, nb22, nb23;
    uint misalign_offsets;
    float param1, param2;
    int param3;
    rope_params rope;
} p;

layout(binding = 0) readonly buffer A { float data_a[]; };
layout(binding = 1) readonly buffer B { float data_b[]; };
// Binding 2 is the product's own tensor, which the fused run never writes.
layout(binding = 3) readonly buffer R_Y { int rope_data_pos[]; };
layout(binding = 4) readonly buffer R_Z { float rope_data_ff[]; };
layout(binding = 5) writeonly buffer R_D { D_TYPE rope_data_d[]; };
layout(binding = 6) readonly buffer R_I { uvec2 rope_data_i[]; };

shared float sums[BLOCK_SIZE];
shared float row_v[1024];

float rope_yarn_ramp(const float low, const float high, const uint i0) {
    const float y = (float(i0 / 2) - low) / max(0.001f, high - low);
    return 1.0f - min(1.0f, max(0.0f, y));
}

void rope_yarn(const float theta_extrap, const uint i0, out float cos_theta, out float sin_theta) {
    float mscale = p.rope.attn_factor;
    const float theta_interp = p.rope.freq_scale * theta_extrap;
    float theta = theta_interp;
    if (p.rope.ext_factor != 0.0f) {
        const float ramp_mix = rope_yarn_ramp(p.rope.corr_dims[0], p.rope.corr_dims[1], i0) * p.rope.ext_factor;
        precise float a = theta_interp * (1.0f - ramp_mix);
        precise float b = theta_extrap * ramp_mix;
        theta = a + b;
        mscale *= 1.0f + 0.1f * log(1.0f / p.rope.freq_scale);
    }
    cos_theta = cos(theta) * mscale;
    sin_theta = sin(theta) * mscale;
}

void main() {
    const uint tid = gl_LocalInvocationID.x;
    const uint groups = gl_NumWorkGroups.x * gl_NumWorkGroups.y * gl_NumWorkGroups.z;
    const uint rows = p.ne01 * p.ne02 * p.ne03;
    for (uint row = (gl_WorkGroupID.z * gl_NumWorkGroups.y + gl_WorkGroupID.y) * gl_NumWorkGroups.x +
                    gl_WorkGroupID.x;
         row < rows; row += groups) {
        const uint i3 = row / (p.ne01 * p.ne02);
        const uint i2 = (row - i3 * p.ne01 * p.ne02) / p.ne01;
        const uint i1 = row - (i3 * p.ne02 + i2) * p.ne01;
        const uint row_a = i1 * p.nb01 + i2 * p.nb02 + i3 * p.nb03;
        precise float part = 0.0;
        for (uint i0 = tid; i0 < p.ne00; i0 += uint(BLOCK_SIZE)) {
            const float x = data_a[row_a + i0 * p.nb00];
            part += x * x;
        }
#if defined(SUBGROUP_ADD)
        barrier();
        const float sub = subgroupAdd(part);
        if (subgroupElect()) sums[gl_SubgroupID] = sub;
        barrier();
        precise float sum = 0.0;
        for (uint s = 0; s < gl_NumSubgroups; s++) sum += sums[s];
#else
        barrier();
        sums[tid] = part;
        barrier();
        for (uint s = uint(BLOCK_SIZE) / 2u; s > 0u; s >>= 1u) {
            if (tid < s) sums[tid] += sums[tid + s];
            barrier();
        }
        const float sum = sums[0];
#endif
        const float scale = 1.0 / sqrt(sum / float(p.ne00) + p.param1);
        for (uint i0 = tid; i0 < p.ne00; i0 += uint(BLOCK_SIZE)) {
            const uint ib = (i0 % p.ne10) * p.nb10 + (i1 % p.ne11) * p.nb11 + (i2 % p.ne12) * p.nb12 +
                            (i3 % p.ne13) * p.nb13;
            precise float v = scale * data_a[row_a + i0 * p.nb00];
            row_v[i0] = v * data_b[ib];
        }
        barrier();

        // The rotation of the product's row (the rope's rows are the norm's rows).
        uint d = p.rope.d_offset + i1 * p.rope.nb11;
        if (p.rope.set_rows_stride != 0) {
            d += rope_data_i[i2].x * p.rope.set_rows_stride;
        } else {
            d += i2 * p.rope.nb12 + i3 * p.rope.nb13;
        }
        const float pos = float(rope_data_pos[i2]);
        const bool neox = (p.rope.rope_mode & 2u) != 0u;
        for (uint i0 = 2u * tid; i0 < p.ne00; i0 += 2u * uint(BLOCK_SIZE)) {
            if (i0 < p.rope.n_offs || i0 >= p.rope.n_offs + p.rope.n_dims) {
                rope_data_d[d + i0] = D_TYPE(row_v[i0]);
                if (i0 + 1 < p.ne00) rope_data_d[d + i0 + 1] = D_TYPE(row_v[i0 + 1]);
                continue;
            }
            const uint pair = (i0 - p.rope.n_offs) / 2u;
            const uint ix0 = neox ? p.rope.n_offs + pair : i0;
            const uint ix1 = neox ? ix0 + p.rope.n_dims / 2u : i0 + 1u;
            const float ff = p.rope.has_ff != 0u ? rope_data_ff[pair] : 1.0f;
            float c, s;
            rope_yarn(pos * pow(p.rope.theta_scale, float(pair)) / ff, 2u * pair, c, s);
            const float x0 = row_v[ix0], x1 = row_v[ix1];
            precise float a0 = x0 * c, b0 = x1 * s, a1 = x0 * s, b1 = x1 * c;
            precise float r0 = a0 - b0, r1 = a1 + b1;
            rope_data_d[d + ix0] = D_TYPE(r0);
            rope_data_d[d + ix1] = D_TYPE(r1);
        }
        // The next row reuses the shared row.
        barrier();
    }
}
