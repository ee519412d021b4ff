#version 450
// Gated linear attention, one workgroup per (sequence, head). Per token t and
// key channel i the state row turns into s[i][j] = s[i][j] * g[i] + k[i] * v[j]
// and the output is y[j] = sum over i of s[i][j] * q[i] * scale. Each
// invocation keeps up to two value columns of the state; tokens are split
// evenly over the sequences. The result holds the outputs, then the final
// states.
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter {
    uint B, T, C, H;
    float scale;
} p;

layout(binding = 0) readonly buffer K { float data_k[]; };
layout(binding = 1) readonly buffer V { float data_v[]; };
layout(binding = 2) readonly buffer Q { float data_q[]; };
layout(binding = 3) readonly buffer G { float data_g[]; };
layout(binding = 4) readonly buffer S0 { float data_s[]; };
layout(binding = 5) writeonly buffer D { float data_d[]; };

const uint MAX_S = 128;
shared float sk[MAX_S], sg[MAX_S], sq[MAX_S];

void main() {
    const uint seq = gl_WorkGroupID.x / p.H, h = gl_WorkGroupID.x % p.H;
    const uint lid = gl_LocalInvocationID.x;
    const uint S = p.C / p.H, seq_len = p.T / p.B;
    const uint state0 = seq * S * p.C + h * S * S;
    float st[2][MAX_S];
    for (uint c = 0; c < 2; c++) {
        const uint j = lid + 64u * c;
        for (uint i = 0; i < S; i++) st[c][i] = j < S ? data_s[state0 + i * S + j] : 0.0;
    }
    for (uint t = seq * seq_len; t < (seq + 1) * seq_len; t++) {
        barrier();
        for (uint i = lid; i < S; i += 64u) {
            const uint at = t * p.C + h * S + i;
            sk[i] = data_k[at];
            sg[i] = data_g[at];
            sq[i] = p.scale * data_q[at];
        }
        barrier();
        for (uint c = 0; c < 2; c++) {
            const uint j = lid + 64u * c;
            if (j >= S) continue;
            const float vj = data_v[t * p.C + h * S + j];
            float y = 0.0;
            for (uint i = 0; i < S; i++) {
                const float s = st[c][i] * sg[i] + sk[i] * vj;
                st[c][i] = s;
                y += s * sq[i];
            }
            data_d[t * p.C + h * S + j] = y;
        }
    }
    for (uint c = 0; c < 2; c++) {
        const uint j = lid + 64u * c;
        if (j >= S) continue;
        for (uint i = 0; i < S; i++) data_d[p.T * p.C + state0 + i * S + j] = st[c][i];
    }
}
