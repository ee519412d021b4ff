#version 450
// The Snake activation of 2-D rows: d = x + sin(x * a)^2 * b with one a and
// one b per row (f32); x and d share the element type (bf16 as 16-bit words).
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#extension GL_GOOGLE_include_directive : require
#include "bf16.glsl"

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter { uint ne0, ne1; } p;

layout(binding = 0) readonly buffer A { X_TYPE data_a[]; };
layout(binding = 1) readonly buffer B { float data_b[]; };
layout(binding = 2) readonly buffer C { float data_c[]; };
layout(binding = 3) writeonly buffer D { X_TYPE data_d[]; };

float load_val(uint i) {
#if defined(X_BF16)
    return bf16_to_fp32(uint(data_a[i]));
#else
    return float(data_a[i]);
#endif
}

void store_val(uint i, float v) {
#if defined(X_BF16)
    data_d[i] = uint16_t(fp32_to_bf16(v));
#else
    data_d[i] = X_TYPE(v);
#endif
}

void main() {
    const uint i0 = gl_GlobalInvocationID.x, i1 = gl_WorkGroupID.y;
    if (i0 >= p.ne0 || i1 >= p.ne1) return;
    const uint i = i1 * p.ne0 + i0;
    const float x = load_val(i);
    const float s = sin(x * data_b[i1]);
    precise float r = x + s * s * data_c[i1];
    store_val(i, r);
}
