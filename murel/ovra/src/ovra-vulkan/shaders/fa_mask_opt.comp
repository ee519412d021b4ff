#version 450
// Classifies blocks of an attention mask for flash attention: one workgroup
// writes one word, the 2-bit codes of 16 column blocks of Br rows and Bc
// columns: 1 when no value is above minus infinity (or the block is empty),
// 2 when every value is zero, else 0.
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require

layout(local_size_x_id = 0, local_size_y = 1, local_size_z = 1) in;
layout(constant_id = 0) const uint BLOCK = 128;
layout(constant_id = 1) const uint NUM_SUBGROUPS = 4;
layout(constant_id = 2) const uint Br = 32;
layout(constant_id = 3) const uint Bc = 32;

layout(push_constant) uniform parameter {
    uint nem0, nem1, nem2, nbm1, nbm2, nbm3, words_per_row, words_per_plane, words_per_seq;
} p;

layout(binding = 0) readonly buffer M { float16_t data_m[]; };
layout(binding = 1) writeonly buffer D { uint data_d[]; };

shared uint seen[16];

void main() {
    const uint tid = gl_LocalInvocationID.x;
    const uint x = gl_WorkGroupID.x, y = gl_WorkGroupID.y, z = gl_WorkGroupID.z;
    const uint i2 = z % p.nem2, i3 = z / p.nem2;
    if (tid < 16) seen[tid] = 0;
    barrier();
    const uint row0 = y * Br, col0 = x * 16 * Bc;
    const uint rows = min(Br, p.nem1 - row0);
    const uint cols = col0 < p.nem0 ? min(16 * Bc, p.nem0 - col0) : 0;
    const uint base = i2 * p.nbm2 + i3 * p.nbm3;
    const float neg_inf = uintBitsToFloat(0xFF800000u);
    uint local[16];
    for (uint j = 0; j < 16; j++) local[j] = 0;
    for (uint idx = tid; idx < rows * cols; idx += BLOCK) {
        const uint r = idx / cols, c = idx % cols;
        const float v = float(data_m[base + (row0 + r) * p.nbm1 + col0 + c]);
        const uint j = c / Bc;
        local[j] |= (v != neg_inf ? 1u : 0u) | (v != 0.0 ? 2u : 0u);
    }
    for (uint j = 0; j < 16; j++) {
        if (local[j] != 0) atomicOr(seen[j], local[j]);
    }
    barrier();
    if (tid == 0) {
        uint w = 0;
        for (uint j = 0; j < 16; j++) {
            const uint code = (seen[j] & 1u) == 0 ? 1u : ((seen[j] & 2u) == 0 ? 2u : 0u);
            w |= code << (2 * j);
        }
        data_d[x + y * p.words_per_row + i2 * p.words_per_plane + i3 * p.words_per_seq] = w;
    }
}
