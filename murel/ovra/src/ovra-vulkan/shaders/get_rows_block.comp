#version 450
// Row gather from a table of a block type, dequantised on the way: each
// invocation writes two of the 1024 values of a workgroup's part of the row.
// Ids outside the table's rows read zeros; workgroups walk y and z with the
// dispatched counts as strides. Strides of the source count blocks.
#extension GL_EXT_shader_16bit_storage : require

layout(local_size_x = 512, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter {
    uint ne;
    uint ne00, ne01, ne02, ne03, nb00, nb01, nb02, nb03;
    uint ne10, ne11, ne12, ne13, nb10, nb11, nb12, nb13;
    uint ne20, ne21, ne22, ne23, nb20, nb21, nb22, nb23;
    uint misalign_offsets;
    float param1, param2;
    int param3;
} p;

layout(binding = 0) readonly buffer A { uint data_a[]; };
layout(binding = 1) readonly buffer B { int data_b[]; };
layout(binding = 2) writeonly buffer D { D_TYPE data_d[]; };

#define BLOCK_WORD(i) data_a[i]
#include "block-formats.glsl"

void main() {
    init_block_tables();
    const uint b_off = (p.misalign_offsets >> 8) & 0xFFu, d_off = p.misalign_offsets & 0xFFu;
    const uint planes = p.ne11 * p.ne12;
    for (uint i10 = gl_WorkGroupID.y; i10 < p.ne10; i10 += gl_NumWorkGroups.y) {
        for (uint z = gl_WorkGroupID.z; z < planes; z += gl_NumWorkGroups.z) {
            const uint i12 = z / p.ne11;
            const uint i11 = z - i12 * p.ne11;
            const int id = data_b[b_off + i10 * p.nb10 + i11 * p.nb11 + i12 * p.nb12];
            for (uint k = 0; k < 2u; k++) {
                const uint i00 = gl_WorkGroupID.x * 1024u + k * 512u + gl_LocalInvocationID.x;
                if (i00 >= p.ne00) break;
                const uint d = d_off + i00 * p.nb20 + i10 * p.nb21 + i11 * p.nb22 + i12 * p.nb23;
                if (id < 0 || uint(id) >= p.ne01) {
                    data_d[d] = D_TYPE(0.0);
                    continue;
                }
                const uint block = uint(id) * p.nb01 + i11 * p.nb02 + i12 * p.nb03 + i00 / QUANT_K;
                data_d[d] = D_TYPE(dequant_value(block * BLOCK_BYTES, i00 % QUANT_K));
            }
        }
    }
}
