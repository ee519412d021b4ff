#version 450
// Quantises f32 values into groups of four q8_1 blocks: four (scale, sum)
// pairs of f16, then the 128 signed 8-bit values in 32 words. Every
// invocation takes four consecutive values, eight invocations one block of
// 32; a workgroup covers BLOCK_SIZE * 4 values and loops over the workgroups
// the grid cannot hold. Values past the count quantise as zeros.
#extension GL_EXT_control_flow_attributes : require
#if defined(CLUSTERED)
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_clustered : require
#extension GL_EXT_shader_explicit_arithmetic_types_int8 : require
#endif

layout(constant_id = 0) const uint BLOCK_SIZE = 32;
layout(local_size_x_id = 0, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter {
    uint ne;         // values to quantise
    uint num_wgs;    // workgroups of BLOCK_SIZE * 4 values
} p;

layout(binding = 0) readonly buffer A { vec4 data_a4[]; };
layout(binding = 0) readonly buffer AS { float data_a[]; };
layout(binding = 1) writeonly buffer D { uint data_d[]; };

#if !defined(CLUSTERED)
shared float sh_amax[BLOCK_SIZE];
shared int sh_sum[BLOCK_SIZE];
#endif

// Rounds half away from zero, as the host quantiser does.
int round_away(float v) { return int(sign(v) * floor(abs(v) + 0.5)); }

void main() {
    const uint tid = gl_LocalInvocationID.x;
    const uint lane = tid % 8;  // position of this invocation's four values in its block
    for (uint wg = gl_WorkGroupID.x; wg < p.num_wgs; wg += gl_NumWorkGroups.x) {
        const uint v0 = (wg * BLOCK_SIZE + tid) * 4;
        vec4 x = vec4(0.0);
        if (v0 + 3 < p.ne) {
            x = data_a4[v0 / 4];
        } else {
            for (uint j = 0; j < 4; j++) {
                if (v0 + j < p.ne) x[j] = data_a[v0 + j];
            }
        }
        const vec4 ax = abs(x);
        float amax = max(max(ax.x, ax.y), max(ax.z, ax.w));
#if defined(CLUSTERED)
        amax = subgroupClusteredMax(amax, 8);
#else
        sh_amax[tid] = amax;
        barrier();
        const uint first = tid - lane;
        amax = 0.0;
        for (uint j = 0; j < 8; j++) amax = max(amax, sh_amax[first + j]);
#endif
        const float d = amax / 127.0;
        const float id = d != 0.0 ? 1.0 / d : 0.0;
        const ivec4 q = ivec4(round_away(x.x * id), round_away(x.y * id), round_away(x.z * id), round_away(x.w * id));
        int sum = q.x + q.y + q.z + q.w;
#if defined(CLUSTERED)
        sum = subgroupClusteredAdd(sum, 8);
        const uint packed = uint(pack32(i8vec4(q)));
#else
        sh_sum[tid] = sum;
        barrier();
        sum = 0;
        for (uint j = 0; j < 8; j++) sum += sh_sum[first + j];
        barrier();
        const uint packed = (uint(q.x) & 0xFFu) | (uint(q.y) & 0xFFu) << 8 | (uint(q.z) & 0xFFu) << 16 | uint(q.w) << 24;
#endif
        const uint block = v0 / 32;
        if (block * 32 < p.ne) {
            const uint group = block / 4, j = block % 4;
            data_d[group * 36 + 4 + j * 8 + lane] = packed;
            if (lane == 0) data_d[group * 36 + j] = packHalf2x16(vec2(d, float(sum) * d));
        }
    }
}
