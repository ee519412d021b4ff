#version 450
// The k largest values of a row by radix selection over the values' order-
// preserving keys: four rounds of an 8-bit histogram find the k-th largest
// key, then every larger entry and enough equal ones are written (in no
// particular order). One workgroup a row, rows continuing past the y
// workgroups. The FUSED form first gathers its row: entry c of row r = i + e*g
// is s[i, ids[c, g], g] + q[c, i, g] (s of extents {e, p4, g}, ids one row of
// ncols per g, q half floats), kept in the scratch buffer.
// With SUBGROUP (full subgroups) each subgroup counts its histogram entries
// and its output places with subgroup sums: one shared atomic a subgroup.
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
#if defined(SUBGROUP)
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_arithmetic : require
#endif
layout(constant_id = 0) const uint BLOCK = 1024;
layout(constant_id = 1) const uint FUSED = 0;
#if defined(SUBGROUP)
layout(constant_id = 2) const uint SG = 32;
#endif
layout(local_size_x_id = 0, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter {
    uint ncols, k, nrows, p3, p4, p5;
} p;

layout(binding = 0) readonly buffer A { float data_a[]; };
layout(binding = 1) writeonly buffer D { int data_d[]; };
layout(binding = 2) readonly buffer P { int data_ids[]; };
layout(binding = 3) readonly buffer Q { float16_t data_q[]; };
layout(binding = 4) buffer X { float data_x[]; };

shared uint hist[256];
shared uint sel_prefix, sel_remaining, out_above, out_equal;

uint key_of(float x) {
    const uint u = floatBitsToUint(x);
    return (u & 0x80000000u) != 0 ? ~u : u | 0x80000000u;
}

float value_at(uint i) { return FUSED != 0 ? data_x[i] : data_a[i]; }

void main() {
    const uint tid = gl_LocalInvocationID.x;
    for (uint row = gl_WorkGroupID.y; row < p.nrows; row += gl_NumWorkGroups.y) {
        const uint base = row * p.ncols;
        if (FUSED != 0) {
            const uint e = p.p3, i = row % e, g = row / e;
            for (uint c = tid; c < p.ncols; c += BLOCK) {
                const uint id = uint(data_ids[g * p.ncols + c]);
                data_x[base + c] = data_a[i + e * (id + p.p4 * g)] + float(data_q[base + c]);
            }
            memoryBarrierBuffer();
            barrier();
        }
        if (tid == 0) {
            sel_prefix = 0;
            sel_remaining = p.k;
            out_above = 0;
            out_equal = 0;
        }
        barrier();
        for (int shift = 24; shift >= 0; shift -= 8) {
            for (uint b = tid; b < 256; b += BLOCK) hist[b] = 0;
            barrier();
            const uint prefix = sel_prefix;
            const uint mask = shift == 24 ? 0u : 0xFFFFFFFFu << uint(shift + 8);
            for (uint c = tid; c < p.ncols; c += BLOCK) {
                const uint key = key_of(value_at(base + c));
                if ((key & mask) == prefix) atomicAdd(hist[(key >> uint(shift)) & 0xFFu], 1u);
            }
            barrier();
            if (tid == 0) {
                uint need = sel_remaining;
                uint b = 255;
                while (b > 0 && hist[b] < need) {
                    need -= hist[b];
                    b--;
                }
                sel_prefix = prefix | (b << uint(shift));
                sel_remaining = need;
            }
            barrier();
        }
        // Entries above the threshold key take the first k - remaining places.
        const uint threshold = sel_prefix, equal = sel_remaining, above = p.k - equal;
#if defined(SUBGROUP)
        // Every invocation runs every round, so the subgroup sums see whole subgroups.
        for (uint c0 = 0; c0 < p.ncols; c0 += BLOCK) {
            const uint c = c0 + tid;
            const uint key = c < p.ncols ? key_of(value_at(base + c)) : 0u;
            const uint is_above = c < p.ncols && key > threshold ? 1u : 0u;
            const uint is_equal = c < p.ncols && key == threshold ? 1u : 0u;
            const uint n_above = subgroupAdd(is_above), n_equal = subgroupAdd(is_equal);
            uint first_above = 0, first_equal = 0;
            if (subgroupElect()) {
                first_above = atomicAdd(out_above, n_above);
                first_equal = atomicAdd(out_equal, n_equal);
            }
            first_above = subgroupAdd(first_above);
            first_equal = subgroupAdd(first_equal);
            const uint at_above = first_above + subgroupExclusiveAdd(is_above);
            const uint at_equal = first_equal + subgroupExclusiveAdd(is_equal);
            if (is_above != 0u) {
                data_d[row * p.k + at_above] = int(c);
            } else if (is_equal != 0u && at_equal < equal) {
                data_d[row * p.k + above + at_equal] = int(c);
            }
        }
#else
        for (uint c = tid; c < p.ncols; c += BLOCK) {
            const uint key = key_of(value_at(base + c));
            if (key > threshold) {
                data_d[row * p.k + atomicAdd(out_above, 1u)] = int(c);
            } else if (key == threshold) {
                const uint slot = atomicAdd(out_equal, 1u);
                if (slot < equal) data_d[row * p.k + above + slot] = int(c);
            }
        }
#endif
        barrier();
    }
}
