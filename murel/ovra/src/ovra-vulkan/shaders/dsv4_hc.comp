#version 450
// Hyper-connections over four residual streams, one invocation per (channel,
// token). PRE: out[v, t] = scale * sum over h of x[v, h, t] * w, with w =
// weights[h, t], or sigmoid(weights[v, h, t]) when GATED. POST: out[v, u, t] =
// x[v, t] * post[u, t] + (COMB ? sum over j of comb[u, j, t] * res[v, j, t] :
// res[v, u, t]); with `gated` the post weight is out_scale * sigmoid(in_scale *
// post[u, t]). Strides and offsets count floats.
layout(local_size_x_id = 0, local_size_y = 1, local_size_z = 1) in;
layout(constant_id = 1) const uint MODE = 0;

const uint HC = 4;

#if defined(POST)
layout(push_constant) uniform parameter {
    uint n_embd, n_tokens;
    uint x0, x1, r0, r1, r2, p0, p1, c0, c1, c2, o0, o1, o2;
    uint x_off, r_off, p_off, c_off, o_off;
    uint gated;
    float in_scale, out_scale;
} p;
layout(binding = 0) readonly buffer X { float data_x[]; };
layout(binding = 1) readonly buffer R { float data_r[]; };
layout(binding = 2) readonly buffer P { float data_p[]; };
layout(binding = 3) readonly buffer C { float data_c[]; };
layout(binding = 4) writeonly buffer D { float data_d[]; };
#else
layout(push_constant) uniform parameter {
    uint n_embd, n_tokens;
    uint x0, x1, x2, w0, w1, w2, o0, o1;
    uint x_off, w_off, o_off;
    float scale;
} p;
layout(binding = 0) readonly buffer X { float data_x[]; };
layout(binding = 1) readonly buffer W { float data_w[]; };
layout(binding = 2) writeonly buffer D { float data_d[]; };
#endif

float sigmoid(float v) { return 1.0 / (exp(-v) + 1.0); }

void main() {
    const uint v = gl_GlobalInvocationID.x, t = gl_WorkGroupID.y;
    if (v >= p.n_embd || t >= p.n_tokens) return;
#if defined(POST)
    const float xv = data_x[p.x_off + v * p.x0 + t * p.x1];
    for (uint u = 0; u < HC; u++) {
        float w = data_p[p.p_off + u * p.p0 + t * p.p1];
        if (p.gated != 0) w = p.out_scale * sigmoid(p.in_scale * w);
        precise float acc = xv * w;
        if (MODE == 0) {
            acc = acc + data_r[p.r_off + v * p.r0 + u * p.r1 + t * p.r2];
        } else {
            for (uint j = 0; j < HC; j++) {
                acc = acc + data_c[p.c_off + u * p.c0 + j * p.c1 + t * p.c2] *
                                data_r[p.r_off + v * p.r0 + j * p.r1 + t * p.r2];
            }
        }
        data_d[p.o_off + v * p.o0 + u * p.o1 + t * p.o2] = acc;
    }
#else
    precise float acc = 0.0;
    for (uint h = 0; h < HC; h++) {
        const float xv = data_x[p.x_off + v * p.x0 + h * p.x1 + t * p.x2];
        const float w = MODE != 0 ? sigmoid(data_w[p.w_off + v * p.w0 + h * p.w1 + t * p.w2])
                                  : data_w[p.w_off + h * p.w0 + t * p.w1];
        acc = acc + xv * w;
    }
    data_d[p.o_off + v * p.o0 + t * p.o1] = acc * p.scale;
#endif
}
