#version 450
// Up to ten f32 tensors of one shape added in one pass: the addends are the
// bindings before `num_addends`, the sum is binding `num_addends`, and with
// rms_partials the sums of squares of each workgroup's 512 results go to the
// binding after it. Each tensor is addressed through its own strides.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
layout(constant_id = 0) const uint num_addends = 2;

layout(push_constant) uniform parameter {
    uint ne20, ne21, ne22, ne23;
    uvec4 nb[12];
    uint rms_partials;
} p;

layout(binding = 0) buffer T0 { float t0[]; };
layout(binding = 1) buffer T1 { float t1[]; };
layout(binding = 2) buffer T2 { float t2[]; };
layout(binding = 3) buffer T3 { float t3[]; };
layout(binding = 4) buffer T4 { float t4[]; };
layout(binding = 5) buffer T5 { float t5[]; };
layout(binding = 6) buffer T6 { float t6[]; };
layout(binding = 7) buffer T7 { float t7[]; };
layout(binding = 8) buffer T8 { float t8[]; };
layout(binding = 9) buffer T9 { float t9[]; };
layout(binding = 10) buffer T10 { float t10[]; };
layout(binding = 11) buffer T11 { float t11[]; };

float load(uint k, uint i) {
    switch (k) {
        case 0: return t0[i];
        case 1: return t1[i];
        case 2: return t2[i];
        case 3: return t3[i];
        case 4: return t4[i];
        case 5: return t5[i];
        case 6: return t6[i];
        case 7: return t7[i];
        case 8: return t8[i];
        case 9: return t9[i];
        case 10: return t10[i];
        case 11: return t11[i];
    }
    return 0.0;
}

void store(uint k, uint i, float v) {
    switch (k) {
        case 0: t0[i] = v; break;
        case 1: t1[i] = v; break;
        case 2: t2[i] = v; break;
        case 3: t3[i] = v; break;
        case 4: t4[i] = v; break;
        case 5: t5[i] = v; break;
        case 6: t6[i] = v; break;
        case 7: t7[i] = v; break;
        case 8: t8[i] = v; break;
        case 9: t9[i] = v; break;
        case 10: t10[i] = v; break;
        case 11: t11[i] = v; break;
    }
}

shared float sums[256];

void main() {
    const uint base = ((gl_WorkGroupID.z * 512u + gl_WorkGroupID.y) * 512u + gl_WorkGroupID.x * 512u);
    const uint ne = p.ne20 * p.ne21 * p.ne22 * p.ne23;
    const uint tid = gl_LocalInvocationID.x;
    precise float sq = 0.0;
    for (uint e = 0; e < 2; e++) {
        const uint idx = base + tid + e * 256u;
        if (idx >= ne) continue;
        const uint i3 = idx / (p.ne22 * p.ne21 * p.ne20);
        const uint r3 = idx - i3 * (p.ne22 * p.ne21 * p.ne20);
        const uint i2 = r3 / (p.ne21 * p.ne20);
        const uint r2 = r3 - i2 * (p.ne21 * p.ne20);
        const uint i1 = r2 / p.ne20;
        const uint i0 = r2 - i1 * p.ne20;
        const uvec4 at = uvec4(i0, i1, i2, i3);
        precise float sum = 0.0;
        for (uint k = 0; k < num_addends; k++) {
            sum += load(k, at.x * p.nb[k].x + at.y * p.nb[k].y + at.z * p.nb[k].z + at.w * p.nb[k].w);
        }
        store(num_addends, at.x * p.nb[num_addends].x + at.y * p.nb[num_addends].y + at.z * p.nb[num_addends].z +
                               at.w * p.nb[num_addends].w, sum);
        sq += sum * sum;
    }
    if (p.rms_partials == 0u) return;
    sums[tid] = sq;
    barrier();
    for (uint s = 128u; s > 0u; s >>= 1u) {
        if (tid < s) sums[tid] += sums[tid + s];
        barrier();
    }
    if (tid == 0u) store(num_addends + 1u, base / 512u, sums[0]);
}
