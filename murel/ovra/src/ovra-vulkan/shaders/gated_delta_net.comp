#version 450
// The gated delta rule, token by token. A workgroup of one subgroup holds
// SUBGROUP / LANES rows j of one head's S_V x S_V state (z selects which),
// LANES invocations a row, each keeping S_V / LANES columns i in registers:
//   S = S * exp(g);  d = (v[j] - S[j] . k) * beta;  S[j] += d * k;  o[j] = S[j] . q / sqrt(S_V)
// Pending updates replayed first (REP); K > 1 keeps the states after each of
// the last K tokens, slot f holding the state f tokens before the end.
// REDUCE selects the row reduction: 0 shared memory, 1 subgroup, 2 clustered.
#extension GL_KHR_shader_subgroup_basic : enable
#if REDUCE == 1
#extension GL_KHR_shader_subgroup_arithmetic : require
#elif REDUCE == 2
#extension GL_KHR_shader_subgroup_clustered : require
#endif

layout(constant_id = 0) const uint S_V = 128;
layout(constant_id = 1) const uint KDA = 0;
layout(constant_id = 2) const uint SUBGROUP = 32;
layout(constant_id = 3) const uint LANES = 32;
layout(constant_id = 4) const bool CL8 = false;
layout(constant_id = 5) const uint REP = 0;
layout(local_size_x_id = 2, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter {
    uint H, n_tokens, n_seqs, s_off;
    uint sq1, sq2, sq3, sk1, sk2, sk3, sv1, sv2, sv3, sb1, sb2, sb3;
    uint neq1, rq3;
    float scale;
    uint K, n_pend, keep;
    uint spk1, spk2, spk3, spv1, spv2, spv3, spg1, spg2, spg3;
} p;

layout(binding = 0) readonly buffer Q { float data_q[]; };
layout(binding = 1) readonly buffer KB { float data_k[]; };
layout(binding = 2) readonly buffer V { float data_v[]; };
layout(binding = 3) readonly buffer G { float data_g[]; };
layout(binding = 4) readonly buffer B { float data_beta[]; };
layout(binding = 5) readonly buffer S0 { float data_state[]; };
layout(binding = 6) buffer D { float data_dst[]; };
layout(binding = 7) readonly buffer PK { float data_pk[]; };
layout(binding = 8) readonly buffer PV { float data_pv[]; };
layout(binding = 9) readonly buffer PG { float data_pg[]; };
layout(binding = 10) readonly buffer NR { int data_nrep[]; };

const uint ROWS = SUBGROUP / LANES;
const uint COLS = S_V / LANES;

shared float red[SUBGROUP];

// The sum over the LANES invocations of a row.
float row_sum(float x) {
#if REDUCE == 2
    // The cluster size must be a literal.
    if (LANES == 2) return subgroupClusteredAdd(x, 2);
    if (LANES == 4) return subgroupClusteredAdd(x, 4);
    if (LANES == 8) return subgroupClusteredAdd(x, 8);
    if (LANES == 16) return subgroupClusteredAdd(x, 16);
    if (LANES == 32) return subgroupClusteredAdd(x, 32);
    return subgroupClusteredAdd(x, 64);
#elif REDUCE == 1
    // Not multi: one lane a row (nothing to add) or the whole subgroup.
    return LANES == 1 ? x : subgroupAdd(x);
#else
    const uint tid = gl_LocalInvocationID.x;
    barrier();
    red[tid] = x;
    barrier();
    const uint base = tid - tid % LANES;
    float s = 0.0;
    for (uint l = 0; l < LANES; l++) s += red[base + l];
    return s;
#endif
}

float S[COLS];

float gate(bool pending, uint i) { return pending ? data_pg[i] : data_g[i]; }

void decay(bool pending, uint gbase) {
    if (KDA == 0) {
        const float e = exp(gate(pending, gbase));
        for (uint c = 0; c < COLS; c++) S[c] *= e;
    } else {
        const uint lane = gl_LocalInvocationID.x % LANES;
        for (uint c = 0; c < COLS; c++) S[c] *= exp(gate(pending, gbase + lane + c * LANES));
    }
}

void update(uint kbase, float v, float beta) {
    const uint lane = gl_LocalInvocationID.x % LANES;
    float kd = 0.0;
    for (uint c = 0; c < COLS; c++) kd += S[c] * data_k[kbase + lane + c * LANES];
    kd = row_sum(kd);
    const float d = (v - kd) * beta;
    for (uint c = 0; c < COLS; c++) S[c] = S[c] + d * data_k[kbase + lane + c * LANES];
}

void update_pending(uint kbase, float v, float beta) {
    const uint lane = gl_LocalInvocationID.x % LANES;
    float kd = 0.0;
    for (uint c = 0; c < COLS; c++) kd += S[c] * data_pk[kbase + lane + c * LANES];
    kd = row_sum(kd);
    const float d = (v - kd) * beta;
    for (uint c = 0; c < COLS; c++) S[c] = S[c] + d * data_pk[kbase + lane + c * LANES];
}

void store_state(uint slot, uint s, uint h, uint j) {
    const uint lane = gl_LocalInvocationID.x % LANES;
    const uint base = p.s_off + slot * S_V * S_V * p.H * p.n_seqs + (s * p.H + h) * S_V * S_V + j * S_V;
    for (uint c = 0; c < COLS; c++) data_dst[base + lane + c * LANES] = S[c];
}

void main() {
    const uint h = gl_WorkGroupID.x, s = gl_WorkGroupID.y;
    const uint lane = gl_LocalInvocationID.x % LANES;
    const uint j = gl_WorkGroupID.z * ROWS + gl_LocalInvocationID.x / LANES;
    const uint G0 = KDA != 0 ? S_V : 1;
    const uint hq = h % p.neq1, sq = s / p.rq3;

    const uint init = (s * p.H + h) * S_V * S_V + j * S_V;
    for (uint c = 0; c < COLS; c++) S[c] = data_state[init + lane + c * LANES];

    if (REP != 0) {
        const uint n_r = uint(data_nrep[s]);
        for (uint e = 0; e < n_r; e++) {
            decay(true, h * p.spg1 + e * p.spg2 + s * p.spg3);
            const float beta = data_pg[h * p.spg1 + (p.n_pend + e) * p.spg2 + s * p.spg3];
            update_pending(hq * p.spk1 + e * p.spk2 + s * p.spk3, data_pv[h * p.spv1 + e * p.spv2 + s * p.spv3 + j],
                           beta);
        }
        if (p.keep != 0) store_state(0, s, h, j);
    }

    for (uint t = 0; t < p.n_tokens; t++) {
        decay(false, ((s * p.n_tokens + t) * p.H + h) * G0);
        const float beta = data_beta[h * p.sb1 + t * p.sb2 + s * p.sb3];
        update(hq * p.sk1 + t * p.sk2 + sq * p.sk3, data_v[h * p.sv1 + t * p.sv2 + s * p.sv3 + j], beta);
        const uint qb = hq * p.sq1 + t * p.sq2 + sq * p.sq3;
        float o = 0.0;
        for (uint c = 0; c < COLS; c++) o += S[c] * data_q[qb + lane + c * LANES];
        o = row_sum(o);
        if (lane == 0) data_dst[((s * p.n_tokens + t) * p.H + h) * S_V + j] = p.scale * o;
        const uint f = p.n_tokens - 1 - t;
        if (p.K > 1 && f < p.K) store_state(f, s, h, j);
    }
    if (p.K == 1 && !(REP != 0 && p.keep != 0)) store_state(0, s, h, j);
}
