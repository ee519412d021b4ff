#version 450
// Selective state-space scan (one decay value per head). Each subgroup of SG
// invocations owns one (head, channel) row of N state values, lanes striding
// over them; a workgroup holds WG / SG rows, y of the grid is the sequence.
// Per token, with dt' = softplus(dt[h]):
//   s[n] = s[n] exp(dt' A[h]) + B[g][n] x[h][c] dt',  y[h][c] = sum_n s[n] C[g][n].
// The destination holds the outputs, then the final states, then for K > 1
// the states that preceded the last K - 1 tokens. A sequence whose id names
// none of the n_rs state rows starts from zero states: the id only selects
// what is read, so it is checked before it addresses the state buffer.
#extension GL_KHR_shader_subgroup_basic : require
#ifdef USE_SUBGROUP_ADD
#extension GL_KHR_shader_subgroup_arithmetic : require
#endif

layout(constant_id = 0) const uint WG = 128;
layout(constant_id = 1) const uint SG = 32;
layout(constant_id = 2) const uint N = 128;
layout(local_size_x_id = 0, local_size_y = 1, local_size_z = 1) in;

// Strides in bytes.
layout(push_constant) uniform parameter {
    uint nb02, nb03, nb12, nb13, nb21, nb22, nb31, nb42, nb43, nb52, nb53;
    uint s_off, n_head, head_dim, n_group, n_tok, n_seq, K, n_rs;
} p;

layout(binding = 0) readonly buffer S0 { float data_s[]; };
layout(binding = 1) readonly buffer X { float data_x[]; };
layout(binding = 2) readonly buffer DT { float data_dt[]; };
layout(binding = 3) readonly buffer A { float data_a[]; };
layout(binding = 4) readonly buffer BB { float data_b[]; };
layout(binding = 5) readonly buffer CC { float data_c[]; };
layout(binding = 6) readonly buffer IDS { int data_ids[]; };
layout(binding = 7) writeonly buffer D { float data_d[]; };

// State values a lane keeps (the support rule keeps N / SG within it).
const uint MAX_PER_LANE = 64;

#ifndef USE_SUBGROUP_ADD
shared float partial[WG];
#endif

void main() {
    const uint lid = gl_LocalInvocationID.x;
    const uint lane = lid % SG;
    const uint row = gl_WorkGroupID.x * (WG / SG) + lid / SG;
    const uint seq = gl_WorkGroupID.y;
    const bool live = row < p.n_head * p.head_dim;
    const uint h = live ? row / p.head_dim : 0, c = row % p.head_dim;
    const uint g = h / (p.n_head / p.n_group);
    const uint row_state = (h * p.head_dim + c) * N;

    float st[MAX_PER_LANE];
    const int id = data_ids[seq];
    const bool stored = live && id >= 0 && uint(id) < p.n_rs;
    const uint s_in = (stored ? uint(id) : 0) * (p.nb03 / 4) + h * (p.nb02 / 4) + c * N;
    for (uint k = 0, n = lane; n < N; k++, n += SG) st[k] = stored ? data_s[s_in + n] : 0.0;

    const float a = data_a[h * (p.nb31 / 4)];
    const uint states = p.s_off / 4;
    for (uint t = 0; t < p.n_tok; t++) {
        const float dt = data_dt[seq * (p.nb22 / 4) + t * (p.nb21 / 4) + h];
        const float dt_sp = dt > 20.0 ? dt : log(1.0 + exp(dt));
        const float dA = exp(dt_sp * a);
        const float x_dt = data_x[seq * (p.nb13 / 4) + t * (p.nb12 / 4) + h * p.head_dim + c] * dt_sp;
        const uint b0 = seq * (p.nb43 / 4) + t * (p.nb42 / 4) + g * N;
        const uint c0 = seq * (p.nb53 / 4) + t * (p.nb52 / 4) + g * N;
        float sum = 0.0;
        for (uint k = 0, n = lane; n < N; k++, n += SG) {
            st[k] = st[k] * dA + data_b[b0 + n] * x_dt;
            sum += st[k] * data_c[c0 + n];
        }
#ifdef USE_SUBGROUP_ADD
        sum = subgroupAdd(sum);
#else
        partial[lid] = sum;
        barrier();
        if (lane == 0) {
            for (uint l = 1; l < SG; l++) sum += partial[lid + l];
        }
        barrier();
#endif
        if (live && lane == 0) data_d[((seq * p.n_tok + t) * p.n_head + h) * p.head_dim + c] = sum;
        const uint rem = p.n_tok - 1 - t;
        if (live && p.K > 1 && rem >= 1 && rem < p.K) {
            const uint slot = states + (rem * p.n_seq + seq) * (p.nb03 / 4) + row_state;
            for (uint k = 0, n = lane; n < N; k++, n += SG) data_d[slot + n] = st[k];
        }
    }
    if (live) {
        const uint fin = states + seq * (p.nb03 / 4) + row_state;
        for (uint k = 0, n = lane; n < N; k++, n += SG) data_d[fin + n] = st[k];
    }
}
