#version 450
// The gated delta rule over chunks of C tokens on workgroup-scope cooperative
// matrices (brain-float inputs, float accumulators). A workgroup owns ROWS
// rows j of one head's 128 x 128 state (x selects which), kept in an
// accumulator matrix. Within a chunk, with G_t the running sum of the log
// gates and u_t the delta of token t,
//   u_t = beta_t (v_t - e^G_t S0 k_t - sum_{s<t} e^(G_t - G_s) (k_t . k_s) u_s)
//   o_t = scale (e^G_t S0 q_t + sum_{s<=t} e^(G_t - G_s) (q_t . k_s) u_s)
//   S   = e^G_C S0 + sum_s e^(G_C - G_s) u_s k_s^T
// so the four products S0 K^T, S0 Q^T, K K^T, Q K^T and the state update run
// as matrix products, and only the triangular solve for u is done per row.
// With REP the pending updates of the sequence are replayed first, as chunks
// without outputs.
#extension GL_EXT_bfloat16 : require
#extension GL_KHR_cooperative_matrix : require
#extension GL_NV_cooperative_matrix2 : require
#extension GL_KHR_memory_scope_semantics : require

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter {
    uint H, n_tokens, n_seqs, s_off;
    uint sq1, sq2, sq3, sk1, sk2, sk3, sv1, sv2, sv3, sb1, sb2, sb3;
    uint neq1, rq3;
    float scale;
    uint K;
#ifdef REP
    uint n_pend, keep;
    uint spk1, spk2, spk3, spv1, spv2, spv3, spg1, spg2, spg3;
#endif
} p;

layout(binding = 0) readonly buffer Q { float data_q[]; };
layout(binding = 1) readonly buffer KB { float data_k[]; };
layout(binding = 2) readonly buffer V { float data_v[]; };
layout(binding = 3) readonly buffer G { float data_g[]; };
layout(binding = 4) readonly buffer B { float data_beta[]; };
layout(binding = 5) readonly buffer S0 { float data_state[]; };
layout(binding = 6) buffer D { float data_dst[]; };
#ifdef REP
layout(binding = 7) readonly buffer PK { float data_pk[]; };
layout(binding = 8) readonly buffer PV { float data_pv[]; };
layout(binding = 9) readonly buffer PG { float data_pg[]; };
layout(binding = 10) readonly buffer NR { int data_nrep[]; };
#endif

const uint S_V = 128;  // head size
const uint C = 32;     // tokens a chunk
const uint ROWS = 32;  // state rows a workgroup
const uint WG = 128;

shared bfloat16_t Kc[C * S_V];  // keys of the chunk, [t][i]
shared bfloat16_t Qc[C * S_V];  // queries of the chunk, [t][i]
shared float Vc[C * ROWS];      // values of the chunk, [t][j]
shared float SK[ROWS * C];      // S0 K^T, [j][t]; then the deltas u, [j][t]
shared float SQ[ROWS * C];      // S0 Q^T, [j][t]
shared float KK[C * C];         // K K^T, [t][s]
shared float QK[C * C];         // Q K^T, [t][s]
shared bfloat16_t Wt[ROWS * C]; // e^(G_C - G_t) u_t, [j][t]
shared float Gc[C], Bc[C];

coopmat<float, gl_ScopeWorkgroup, ROWS, S_V, gl_MatrixUseAccumulator> S;

// One chunk of `count` tokens from t0; `pending` reads the replay inputs and writes no outputs.
void chunk(bool pending, uint h, uint s, uint j0, uint t0, uint count) {
    const uint tid = gl_LocalInvocationID.x;
    const uint hq = h % p.neq1, sq = s / p.rq3;
    for (uint e = tid; e < C * S_V; e += WG) {
        const uint t = e / S_V, i = e % S_V;
        float kv = 0.0, qv = 0.0;
        if (t < count) {
#ifdef REP
            if (pending) {
                kv = data_pk[hq * p.spk1 + (t0 + t) * p.spk2 + s * p.spk3 + i];
            } else
#endif
            {
                kv = data_k[hq * p.sk1 + (t0 + t) * p.sk2 + sq * p.sk3 + i];
                qv = data_q[hq * p.sq1 + (t0 + t) * p.sq2 + sq * p.sq3 + i];
            }
        }
        Kc[e] = bfloat16_t(kv);
        Qc[e] = bfloat16_t(qv);
    }
    for (uint e = tid; e < C * ROWS; e += WG) {
        const uint t = e / ROWS, j = j0 + e % ROWS;
        float vv = 0.0;
        if (t < count) {
#ifdef REP
            if (pending) {
                vv = data_pv[h * p.spv1 + (t0 + t) * p.spv2 + s * p.spv3 + j];
            } else
#endif
            {
                vv = data_v[h * p.sv1 + (t0 + t) * p.sv2 + s * p.sv3 + j];
            }
        }
        Vc[e] = vv;
    }
    if (tid == 0) {
        float acc = 0.0;
        for (uint t = 0; t < C; t++) {
            float g = 0.0, b = 0.0;
            if (t < count) {
#ifdef REP
                if (pending) {
                    g = data_pg[h * p.spg1 + (t0 + t) * p.spg2 + s * p.spg3];
                    b = data_pg[h * p.spg1 + (p.n_pend + t0 + t) * p.spg2 + s * p.spg3];
                } else
#endif
                {
                    g = data_g[(s * p.n_tokens + t0 + t) * p.H + h];
                    b = data_beta[h * p.sb1 + (t0 + t) * p.sb2 + s * p.sb3];
                }
            }
            acc += g;
            Gc[t] = acc;
            Bc[t] = b;
        }
    }
    barrier();

    coopmat<bfloat16_t, gl_ScopeWorkgroup, ROWS, S_V, gl_MatrixUseA> Sa =
        coopmat<bfloat16_t, gl_ScopeWorkgroup, ROWS, S_V, gl_MatrixUseA>(S);
    coopmat<bfloat16_t, gl_ScopeWorkgroup, S_V, C, gl_MatrixUseB> Kt, Qt;
    coopMatLoad(Kt, Kc, 0, S_V, gl_CooperativeMatrixLayoutColumnMajor);
    coopMatLoad(Qt, Qc, 0, S_V, gl_CooperativeMatrixLayoutColumnMajor);
    coopmat<bfloat16_t, gl_ScopeWorkgroup, C, S_V, gl_MatrixUseA> Ka, Qa;
    coopMatLoad(Ka, Kc, 0, S_V, gl_CooperativeMatrixLayoutRowMajor);
    coopMatLoad(Qa, Qc, 0, S_V, gl_CooperativeMatrixLayoutRowMajor);
    const coopmat<float, gl_ScopeWorkgroup, ROWS, C, gl_MatrixUseAccumulator> zero_rc =
        coopmat<float, gl_ScopeWorkgroup, ROWS, C, gl_MatrixUseAccumulator>(0.0);
    const coopmat<float, gl_ScopeWorkgroup, C, C, gl_MatrixUseAccumulator> zero_cc =
        coopmat<float, gl_ScopeWorkgroup, C, C, gl_MatrixUseAccumulator>(0.0);
    coopMatStore(coopMatMulAdd(Sa, Kt, zero_rc), SK, 0, C, gl_CooperativeMatrixLayoutRowMajor);
    coopMatStore(coopMatMulAdd(Sa, Qt, zero_rc), SQ, 0, C, gl_CooperativeMatrixLayoutRowMajor);
    coopMatStore(coopMatMulAdd(Ka, Kt, zero_cc), KK, 0, C, gl_CooperativeMatrixLayoutRowMajor);
    coopMatStore(coopMatMulAdd(Qa, Kt, zero_cc), QK, 0, C, gl_CooperativeMatrixLayoutRowMajor);
    barrier();

    // The triangular solve for the deltas, one row j an invocation; u_t
    // replaces S0 k_t in SK, which only this invocation reads.
    if (tid < ROWS) {
        const uint j = tid;
        for (uint t = 0; t < C; t++) {
            float r = Vc[t * ROWS + j] - exp(Gc[t]) * SK[j * C + t];
            for (uint q = 0; q < t; q++) r -= exp(Gc[t] - Gc[q]) * KK[t * C + q] * SK[j * C + q];
            SK[j * C + t] = Bc[t] * r;
        }
    }
    barrier();

    const float g_end = Gc[C - 1];
    for (uint e = tid; e < C * ROWS; e += WG) {
        const uint t = e / ROWS, jj = e % ROWS;
        Wt[jj * C + t] = bfloat16_t(exp(g_end - Gc[t]) * SK[jj * C + t]);
        if (!pending && t < count) {
            float o = exp(Gc[t]) * SQ[jj * C + t];
            for (uint q = 0; q <= t; q++) o += exp(Gc[t] - Gc[q]) * QK[t * C + q] * SK[jj * C + q];
            data_dst[((s * p.n_tokens + t0 + t) * p.H + h) * S_V + j0 + jj] = p.scale * o;
        }
    }
    barrier();

    coopmat<bfloat16_t, gl_ScopeWorkgroup, ROWS, C, gl_MatrixUseA> Wa;
    coopMatLoad(Wa, Wt, 0, C, gl_CooperativeMatrixLayoutRowMajor);
    coopmat<bfloat16_t, gl_ScopeWorkgroup, C, S_V, gl_MatrixUseB> Kb;
    coopMatLoad(Kb, Kc, 0, S_V, gl_CooperativeMatrixLayoutRowMajor);
    S = coopMatMulAdd(Wa, Kb, S * exp(g_end));
    barrier();
}

void main() {
    const uint j0 = gl_WorkGroupID.x * ROWS, s = gl_WorkGroupID.y, h = gl_WorkGroupID.z;
    const uint base = (s * p.H + h) * S_V * S_V + j0 * S_V;
    coopMatLoad(S, data_state, base, S_V, gl_CooperativeMatrixLayoutRowMajor);
#ifdef REP
    const uint n_r = uint(data_nrep[s]);
    for (uint t0 = 0; t0 < n_r; t0 += C) chunk(true, h, s, j0, t0, min(C, n_r - t0));
#endif
    for (uint t0 = 0; t0 < p.n_tokens; t0 += C) chunk(false, h, s, j0, t0, min(C, p.n_tokens - t0));
    coopMatStore(S, data_dst, p.s_off + base, S_V, gl_CooperativeMatrixLayoutRowMajor);
}
