#version 450
// Attention mask from selected key blocks, one workgroup per destination row:
// the row is filled with negative infinity, then the mask's columns named by
// the selection (through the block table when there is one, skipping
// selections whose score is -inf) and by the extra columns are copied over.
// Values move as raw words of the mask's type; selection, scores, blocks and
// extra columns are packed tensors.
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require

layout(local_size_x_id = 0, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter {
    uint N, K, limit, B, E, has_scores, fill;
    uint ne1, ne2;
    uint m_ne1, m_ne2, m_ne3, m_nb1, m_nb2, m_nb3;
    uint d_nb1, d_nb2, d_nb3;
    uint m_off, s_off, c_off, b_off, e_off, d_off;
} p;

layout(binding = 0) readonly buffer M { D_TYPE data_m[]; };
layout(binding = 1) readonly buffer S { int data_s[]; };
layout(binding = 2) readonly buffer C { float data_c[]; };
layout(binding = 3) readonly buffer T { int data_b[]; };
layout(binding = 4) readonly buffer E { int data_e[]; };
layout(binding = 5) buffer D { D_TYPE data_d[]; };

void main() {
    const uint o = gl_WorkGroupID.x, q = gl_WorkGroupID.y, l = gl_WorkGroupID.z;
    const uint lid = gl_LocalInvocationID.x, W = gl_WorkGroupSize.x;
    const uint row = (l * p.ne2 + q) * p.ne1 + o;
    const uint m = p.m_off + (o % p.m_ne1) * p.m_nb1 + (q % p.m_ne2) * p.m_nb2 + (l % p.m_ne3) * p.m_nb3;
    const uint d = p.d_off + o * p.d_nb1 + q * p.d_nb2 + l * p.d_nb3;
    for (uint i = lid; i < p.N; i += W) data_d[d + i] = D_TYPE(p.fill);
    memoryBarrierBuffer();
    barrier();
    // Columns written twice receive the same word.
    for (uint i = lid; i < p.K; i += W) {
        const int u = data_s[p.s_off + row * p.K + i];
        if (u < 0 || uint(u) >= p.limit) continue;
        if (p.has_scores != 0 && !(data_c[p.c_off + row * p.limit + uint(u)] > -1.0 / 0.0)) continue;
        if (p.B != 0) {
            for (uint j = 0; j < p.B; j++) {
                const int c = data_b[p.b_off + uint(u) * p.B + j];
                if (c >= 0 && uint(c) < p.N) data_d[d + uint(c)] = data_m[m + uint(c)];
            }
        } else if (uint(u) < p.N) {
            data_d[d + uint(u)] = data_m[m + uint(u)];
        }
    }
    for (uint i = lid; i < p.E; i += W) {
        const int c = data_e[p.e_off + row * p.E + i];
        if (c >= 0 && uint(c) < p.N) data_d[d + uint(c)] = data_m[m + uint(c)];
    }
}
