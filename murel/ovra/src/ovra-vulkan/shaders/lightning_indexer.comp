#version 450
// Sparse-attention key scoring: score(n, t) = sum over heads h of
// relu(q[h, t] . k[n]) * w[h, t], plus the f16 mask value of (n, t).
// One workgroup scores 64 keys for 8 tokens of one batch entry; an invocation
// takes one key and two tokens, so each key value is decoded once for both.
// The key rows are read through the block formats (one module per key type).
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(constant_id = 0) const uint KEY_TYPE = 0;
layout(constant_id = 1) const uint KEY_BLOCK_BYTES = 4;

layout(push_constant) uniform parameter {
    uint n_kv, n_head, n_tokens, mask_ne3;
    uint q_nb1, q_nb2, q_nb3;
    uint k_nb2, k_nb3;
    uint w_nb1, w_nb3;
    uint mask_nb1, mask_nb3;
    uint dst_nb1, dst_nb3;
} p;

layout(binding = 0) readonly buffer Q { float data_q[]; };
layout(binding = 1) readonly buffer K { uint data_k[]; };
layout(binding = 2) readonly buffer W { float data_w[]; };
layout(binding = 3) readonly buffer M { uint16_t data_m[]; };
layout(binding = 4) writeonly buffer D { float data_d[]; };

#define BLOCK_WORD(i) data_k[i]
#include "block-formats.glsl"

// The head dimension of the indexer.
const uint HEAD_DIM = 128;

void main() {
    init_block_tables();
    const uint n = gl_WorkGroupID.x * 64u + gl_LocalInvocationID.x % 64u;
    const uint t0 = gl_WorkGroupID.y * 8u + gl_LocalInvocationID.x / 64u;
    const uint t1 = t0 + 4u;
    const uint s = gl_WorkGroupID.z;
    if (n >= p.n_kv || t0 >= p.n_tokens) return;
    const bool two = t1 < p.n_tokens;
    const uint t1c = two ? t1 : t0;

    const uint krow = n * p.k_nb2 + s * p.k_nb3;
    float acc0 = 0.0, acc1 = 0.0;
    for (uint h = 0; h < p.n_head; h++) {
        const uint q0 = h * p.q_nb1 + t0 * p.q_nb2 + s * p.q_nb3;
        const uint q1 = h * p.q_nb1 + t1c * p.q_nb2 + s * p.q_nb3;
        float dot0 = 0.0, dot1 = 0.0;
        for (uint d = 0; d < HEAD_DIM; d++) {
            const float kv = dequant_value(krow + (d / QUANT_K) * BLOCK_BYTES, d % QUANT_K);
            dot0 += data_q[q0 + d] * kv;
            dot1 += data_q[q1 + d] * kv;
        }
        acc0 += max(dot0, 0.0) * data_w[h + t0 * p.w_nb1 + s * p.w_nb3];
        acc1 += max(dot1, 0.0) * data_w[h + t1c * p.w_nb1 + s * p.w_nb3];
    }
    const uint ms = (s % p.mask_ne3) * p.mask_nb3;
    data_d[n + t0 * p.dst_nb1 + s * p.dst_nb3] =
        acc0 + unpackHalf2x16(uint(data_m[n + t0 * p.mask_nb1 + ms])).x;
    if (two) {
        data_d[n + t1 * p.dst_nb1 + s * p.dst_nb3] =
            acc1 + unpackHalf2x16(uint(data_m[n + t1 * p.mask_nb1 + ms])).x;
    }
}
