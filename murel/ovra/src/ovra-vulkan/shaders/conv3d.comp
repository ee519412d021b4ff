#version 450
// Direct 3-D convolution over one tile of BS_K output channels by BS_NPQ
// output positions a workgroup (x the channel tile, y and z the position
// tile): out[n * OC + oc, od, oh, ow] = sum over (ic, kd, kh, kw) of
// kernel[oc * IC + ic, kd, kh, kw] * in[n * IC + ic, od * s2 + kd * d2 - p2,
// oh * s1 + kh * d1 - p1, ow * s0 + kw * d0 - p0], zero outside the input.
#extension GL_EXT_shader_16bit_storage : require

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
layout(constant_id = 0) const uint BS_K = 128;
layout(constant_id = 1) const uint BS_NPQ = 128;
layout(constant_id = 2) const int s0 = 1;
layout(constant_id = 3) const int s1 = 1;
layout(constant_id = 4) const int s2 = 1;
layout(constant_id = 5) const int p0 = 0;
layout(constant_id = 6) const int p1 = 0;
layout(constant_id = 7) const int p2 = 0;
layout(constant_id = 8) const int d0 = 1;
layout(constant_id = 9) const int d1 = 1;
layout(constant_id = 10) const int d2 = 1;
layout(constant_id = 11) const uint KW = 1;
layout(constant_id = 12) const uint KH = 1;
layout(constant_id = 13) const uint KD = 1;

layout(push_constant) uniform parameter {
    uint OC, IC, N, IW, IH, ID, OW, OH, OD;
    uint nb01, nb02, nb03, nb11, nb12, nb13, nb1, nb2, nb3;
    uint OWmp, OWL, OWOHmp, OWOHL, OWOHODmp, OWOHODL;
    uint knl_offset, src_offset, dst_offset;
} p;

layout(binding = 0) readonly buffer K { K_TYPE data_k[]; };
layout(binding = 1) readonly buffer X { float data_x[]; };
layout(binding = 2) writeonly buffer D { float data_d[]; };

void main() {
    const uint tile_k = gl_WorkGroupID.x, tile_n = gl_WorkGroupID.z * gl_NumWorkGroups.y + gl_WorkGroupID.y;
    const uint NPQ = p.N * p.OD * p.OH * p.OW;
    for (uint idx = gl_LocalInvocationID.x; idx < BS_K * BS_NPQ; idx += 256u) {
        const uint oc = tile_k * BS_K + idx % BS_K, npq = tile_n * BS_NPQ + idx / BS_K;
        if (oc >= p.OC || npq >= NPQ) continue;
        const uint ow = npq % p.OW, oh = (npq / p.OW) % p.OH, od = (npq / (p.OW * p.OH)) % p.OD,
                   n = npq / (p.OW * p.OH * p.OD);
        float sum = 0.0;
        for (uint ic = 0; ic < p.IC; ic++) {
            const uint kc = p.knl_offset + (oc * p.IC + ic) * p.nb03, xc = p.src_offset + (n * p.IC + ic) * p.nb13;
            for (uint kd = 0; kd < KD; kd++) {
                const int id = int(od) * s2 + int(kd) * d2 - p2;
                if (id < 0 || uint(id) >= p.ID) continue;
                for (uint kh = 0; kh < KH; kh++) {
                    const int ih = int(oh) * s1 + int(kh) * d1 - p1;
                    if (ih < 0 || uint(ih) >= p.IH) continue;
                    for (uint kw = 0; kw < KW; kw++) {
                        const int iw = int(ow) * s0 + int(kw) * d0 - p0;
                        if (iw < 0 || uint(iw) >= p.IW) continue;
                        sum += float(data_k[kc + kd * p.nb02 + kh * p.nb01 + kw]) *
                               data_x[xc + uint(id) * p.nb12 + uint(ih) * p.nb11 + uint(iw)];
                    }
                }
            }
        }
        data_d[p.dst_offset + (n * p.OC + oc) * p.nb3 + od * p.nb2 + oh * p.nb1 + ow] = sum;
    }
}
