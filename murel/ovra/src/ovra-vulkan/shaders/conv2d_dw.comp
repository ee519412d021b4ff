#version 450
// Depthwise 2-D convolution: each channel convolves with its own kernel. The
// WHCN form reads planar input and kernels; the CWHN form (CWHN defined) has
// channels innermost in input, kernels and output. One result per invocation.
#extension GL_EXT_shader_16bit_storage : require

layout(local_size_x = 512, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter {
    uint ne, batches, channels, dst_w, dst_h, src_w, src_h, knl_w, knl_h;
    int stride_x, stride_y, pad_x, pad_y, dilation_x, dilation_y;
} p;

layout(binding = 0) readonly buffer K { K_TYPE data_k[]; };
layout(binding = 1) readonly buffer S { float data_s[]; };
layout(binding = 2) writeonly buffer D { float data_d[]; };

void main() {
    const uint idx = (gl_WorkGroupID.z * 512u + gl_WorkGroupID.y) * 512u + gl_WorkGroupID.x * 512u +
                     gl_LocalInvocationID.x;
    if (idx >= p.ne) return;
#if defined(CWHN)
    const uint c = idx % p.channels;
    const uint ox = (idx / p.channels) % p.dst_w;
    const uint oy = (idx / (p.channels * p.dst_w)) % p.dst_h;
    const uint n = idx / (p.channels * p.dst_w * p.dst_h);
#else
    const uint ox = idx % p.dst_w;
    const uint oy = (idx / p.dst_w) % p.dst_h;
    const uint c = (idx / (p.dst_w * p.dst_h)) % p.channels;
    const uint n = idx / (p.dst_w * p.dst_h * p.channels);
#endif
    float sum = 0.0;
    for (uint ky = 0; ky < p.knl_h; ky++) {
        const int sy = int(oy) * p.stride_y + int(ky) * p.dilation_y - p.pad_y;
        if (sy < 0 || sy >= int(p.src_h)) continue;
        for (uint kx = 0; kx < p.knl_w; kx++) {
            const int sx = int(ox) * p.stride_x + int(kx) * p.dilation_x - p.pad_x;
            if (sx < 0 || sx >= int(p.src_w)) continue;
#if defined(CWHN)
            const float k = float(data_k[(ky * p.knl_w + kx) * p.channels + c]);
            const float s = data_s[((n * p.src_h + uint(sy)) * p.src_w + uint(sx)) * p.channels + c];
#else
            const float k = float(data_k[(c * p.knl_h + ky) * p.knl_w + kx]);
            const float s = data_s[((n * p.channels + c) * p.src_h + uint(sy)) * p.src_w + uint(sx)];
#endif
            sum += k * s;
        }
    }
    data_d[idx] = sum;
}
