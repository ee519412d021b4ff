#version 450
// Waits on the device clock for the record's number of ticks (at most 2^32,
// polling at most 2^27 times). The store when both clock words read all ones
// keeps the loop from being removed.
#extension GL_EXT_shader_realtime_clock : require

layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter { uint ticks; } p;

layout(binding = 0) buffer B { uint data[]; };

void main() {
    const uvec2 start = clockRealtime2x32EXT();
    uvec2 now = start;
    for (uint i = 0; i < (1u << 27); i++) {
        now = clockRealtime2x32EXT();
        uint borrow;
        const uint lo = usubBorrow(now.x, start.x, borrow);
        const uint hi = now.y - start.y - borrow;
        if (hi != 0u || lo >= p.ticks) break;
    }
    if (now.x == 0xFFFFFFFFu && now.y == 0xFFFFFFFFu) data[0] = now.x;
}
