#version 450
// Unfolds convolution windows into rows: dst[((n * OH + oh) * OW + ow) * CHW
// + (ic * KH + kh) * KW + kw] = src[n, ic, oh * s1 + kh * d1 - p1, ow * s0 +
// kw * d0 - p0], zero outside the input. x steps over the row (512 a
// workgroup), y over OW and z over OH x batch, each wrapping past its
// dispatched count. With BDA the destination is written through the device
// address at the start of the record, so that it may exceed one binding.
#extension GL_EXT_shader_16bit_storage : require
#ifdef BDA
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require
#endif

layout(constant_id = 0) const uint BLOCK_SIZE = 32;
layout(local_size_x = 512, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter {
#ifdef BDA
    uint64_t dst_addr;
#else
    uvec2 dst_addr;
#endif
    uint batch_offset, offset_delta;
    uint IC, IW, IH, OW, OH, KW, KH;
    uint OH_batch, CHW;
    int s0, s1, p0, p1, d0, d1;
    uint batch_IC;
} p;

layout(binding = 0) readonly buffer X { float data_a[]; };
#ifdef BDA
layout(buffer_reference, std430, buffer_reference_align = ELEM_SIZE) buffer D_REF { D_TYPE v; };
#else
layout(binding = 1) writeonly buffer D { D_TYPE data_d[]; };
#endif

void store(uint idx, float v) {
#ifdef BDA
    D_REF(p.dst_addr + uint64_t(idx) * uint64_t(ELEM_SIZE)).v = D_TYPE(v);
#else
    data_d[idx] = D_TYPE(v);
#endif
}

void main() {
    const uint KHKW = p.KH * p.KW;
    for (uint ohb = gl_WorkGroupID.z; ohb < p.OH_batch; ohb += gl_NumWorkGroups.z) {
        const uint n = ohb / p.OH, oh = ohb % p.OH;
        for (uint ow = gl_WorkGroupID.y; ow < p.OW; ow += gl_NumWorkGroups.y) {
            const uint row = (n * p.OH + oh) * p.OW + ow;
            for (uint chw = gl_GlobalInvocationID.x; chw < p.CHW; chw += gl_NumWorkGroups.x * 512u) {
                const uint ic = chw / KHKW, r = chw % KHKW, kh = r / p.KW, kw = r % p.KW;
                const int iw = int(ow) * p.s0 + int(kw) * p.d0 - p.p0;
                const int ih = int(oh) * p.s1 + int(kh) * p.d1 - p.p1;
                float v = 0.0;
                if (iw >= 0 && ih >= 0 && uint(iw) < p.IW && uint(ih) < p.IH) {
                    v = data_a[n * p.batch_offset + ic * p.offset_delta + uint(ih) * p.IW + uint(iw)];
                }
                store(row * p.CHW + chw, v);
            }
        }
    }
}
