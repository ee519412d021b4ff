#version 450
// Unfolds 3-D convolution windows into rows: row (n, od, oh, ow) holds, for
// (ic, kd, kh, kw), the input at (n * IC + ic, od * s2 + kd * d2 - p2,
// oh * s1 + kh * d1 - p1, ow * s0 + kw * d0 - p0), zero outside. x steps over
// the row, y over OW and z over N x OD x OH, each wrapping past its dispatched
// count. With BDA the destination is written through the device address at
// the start of the record, so that it may exceed one binding.
#extension GL_EXT_shader_16bit_storage : require
#ifdef BDA
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require
#endif

layout(local_size_x = 512, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter {
#ifdef BDA
    uint64_t dst_addr;
#else
    uvec2 dst_addr;
#endif
    uint nb10, nb11, nb12, nb13;
    int s0, s1, s2, p0, p1, p2, d0, d1, d2;
    uint IW, IH, ID, IC, KW, OH;
    uint KD_KH_KW, KH_KW, IC_KD_KH_KW, N_OD_OH, OD_OH;
    uint OD_OH_OW_IC_KD_KH_KW, OH_OW_IC_KD_KH_KW, OW_IC_KD_KH_KW;
    uint misalign_offsets;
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
    data_d[(p.misalign_offsets & 0xFFFFu) + idx] = D_TYPE(v);
#endif
}

void main() {
    const uint a_off = p.misalign_offsets >> 16;
    const uint OW = p.OW_IC_KD_KH_KW / p.IC_KD_KH_KW, OD = p.OD_OH / p.OH;
    for (uint z = gl_WorkGroupID.z; z < p.N_OD_OH; z += gl_NumWorkGroups.z) {
        const uint n = z / p.OD_OH, od = (z % p.OD_OH) / p.OH, oh = z % p.OH;
        for (uint ow = gl_WorkGroupID.y; ow < OW; ow += gl_NumWorkGroups.y) {
            const uint row = z * OW + ow;
            for (uint c = gl_GlobalInvocationID.x; c < p.IC_KD_KH_KW; c += gl_NumWorkGroups.x * 512u) {
                const uint ic = c / p.KD_KH_KW, r = c % p.KD_KH_KW, kd = r / p.KH_KW, kh = (r % p.KH_KW) / p.KW,
                           kw = r % p.KW;
                const int iw = int(ow) * p.s0 + int(kw) * p.d0 - p.p0;
                const int ih = int(oh) * p.s1 + int(kh) * p.d1 - p.p1;
                const int id = int(od) * p.s2 + int(kd) * p.d2 - p.p2;
                float v = 0.0;
                if (iw >= 0 && ih >= 0 && id >= 0 && uint(iw) < p.IW && uint(ih) < p.IH && uint(id) < p.ID) {
                    v = data_a[a_off + uint(iw) * p.nb10 + uint(ih) * p.nb11 + uint(id) * p.nb12 +
                               (n * p.IC + ic) * p.nb13];
                }
                store(row * p.IC_KD_KH_KW + c, v);
            }
        }
    }
}
