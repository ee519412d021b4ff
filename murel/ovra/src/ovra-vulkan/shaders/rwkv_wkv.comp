#version 450
// RWKV time mixing, one workgroup per (sequence, head) over heads of S <= 128
// channels; tokens are split evenly over the sequences. The result holds the
// outputs, then the final states (S x S per head, row i then column j).
//
// Version 6: invocation j keeps state column j. Per token, with key channel i,
//   y[j] = sum_i r[i] * (k[i] v[j] u[i] + s[i][j]),  s[i][j] = s[i][j] w[i] + k[i] v[j]
// (u the per-head bonus, w the decay of the token).
// Version 7: invocation i keeps state row i. Per token,
//   sa = sum_j a[j] s[i][j],  s[i][j] = s[i][j] w[j] + v[i] k[j] + sa b[j],  y[i] = sum_j s[i][j] r[j].
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter {
    uint B, T, C, H;
} p;

#if VERSION == 6
layout(binding = 0) readonly buffer K { float data_k[]; };
layout(binding = 1) readonly buffer V { float data_v[]; };
layout(binding = 2) readonly buffer R { float data_r[]; };
layout(binding = 3) readonly buffer TF { float data_tf[]; };
layout(binding = 4) readonly buffer TD { float data_td[]; };
layout(binding = 5) readonly buffer S0 { float data_s[]; };
layout(binding = 6) writeonly buffer D { float data_d[]; };
#else
layout(binding = 0) readonly buffer R { float data_r[]; };
layout(binding = 1) readonly buffer W { float data_w[]; };
layout(binding = 2) readonly buffer K { float data_k[]; };
layout(binding = 3) readonly buffer V { float data_v[]; };
layout(binding = 4) readonly buffer A { float data_a[]; };
layout(binding = 5) readonly buffer BB { float data_b[]; };
layout(binding = 6) readonly buffer S0 { float data_s[]; };
layout(binding = 7) writeonly buffer D { float data_d[]; };
#endif

const uint MAX_S = 128;
shared float sh0[MAX_S], sh1[MAX_S], sh2[MAX_S], sh3[MAX_S];

// State element of (line l, other index m) of this invocation's line kind.
uint state_at(uint l, uint m, uint S) {
#if VERSION == 6
    return m * S + l;  // column l, row m
#else
    return l * S + m;  // row l, column m
#endif
}

void main() {
    const uint seq = gl_WorkGroupID.x / p.H, h = gl_WorkGroupID.x % p.H;
    const uint lid = gl_LocalInvocationID.x;
    const uint S = p.C / p.H, seq_len = p.T / p.B;
    const uint state0 = seq * S * p.C + h * S * S;
    float st[2][MAX_S];
    for (uint c = 0; c < 2; c++) {
        const uint l = lid + 64u * c;
        for (uint m = 0; m < S; m++) st[c][m] = l < S ? data_s[state0 + state_at(l, m, S)] : 0.0;
    }
    for (uint t = seq * seq_len; t < (seq + 1) * seq_len; t++) {
        const uint base = t * p.C + h * S;
        barrier();
        for (uint i = lid; i < S; i += 64u) {
#if VERSION == 6
            sh0[i] = data_k[base + i];
            sh1[i] = data_r[base + i];
            sh2[i] = data_td[base + i];
            sh3[i] = data_tf[h * S + i];
#else
            sh0[i] = data_a[base + i];
            sh1[i] = data_w[base + i];
            sh2[i] = data_k[base + i];
            sh3[i] = data_b[base + i];
#endif
        }
        barrier();
        for (uint c = 0; c < 2; c++) {
            const uint l = lid + 64u * c;
            if (l >= S) continue;
            const float vl = data_v[base + l];
            float y = 0.0;
#if VERSION == 6
            for (uint i = 0; i < S; i++) {
                const float kv = vl * sh0[i];
                const float prev = st[c][i];
                y += sh1[i] * (kv * sh3[i] + prev);
                st[c][i] = prev * sh2[i] + kv;
            }
#else
            float sa = 0.0;
            for (uint j = 0; j < S; j++) sa += sh0[j] * st[c][j];
            for (uint j = 0; j < S; j++) {
                const float s = st[c][j] * sh1[j] + vl * sh2[j] + sa * sh3[j];
                st[c][j] = s;
                y += s * data_r[base + j];
            }
#endif
            data_d[base + l] = y;
        }
    }
    for (uint c = 0; c < 2; c++) {
        const uint l = lid + 64u * c;
        if (l >= S) continue;
        for (uint m = 0; m < S; m++) data_d[p.T * p.C + state0 + state_at(l, m, S)] = st[c][m];
    }
}
