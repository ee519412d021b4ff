#version 450
// Test shader: binding 11 gets the word-wise sum of bindings 0 to 10; each
// operand is read at its own word offset (its misalignment) from the push constants.
layout(local_size_x = 64) in;
layout(push_constant) uniform Params {
    uint n;
    uint offs[12];
} p;
layout(binding = 0) readonly buffer In0 { uint d[]; } in0;
layout(binding = 1) readonly buffer In1 { uint d[]; } in1;
layout(binding = 2) readonly buffer In2 { uint d[]; } in2;
layout(binding = 3) readonly buffer In3 { uint d[]; } in3;
layout(binding = 4) readonly buffer In4 { uint d[]; } in4;
layout(binding = 5) readonly buffer In5 { uint d[]; } in5;
layout(binding = 6) readonly buffer In6 { uint d[]; } in6;
layout(binding = 7) readonly buffer In7 { uint d[]; } in7;
layout(binding = 8) readonly buffer In8 { uint d[]; } in8;
layout(binding = 9) readonly buffer In9 { uint d[]; } in9;
layout(binding = 10) readonly buffer In10 { uint d[]; } in10;
layout(binding = 11) writeonly buffer Out { uint d[]; } dst;

void main() {
    const uint i = gl_GlobalInvocationID.x;
    if (i >= p.n) return;
    dst.d[i + p.offs[11]] = in0.d[i + p.offs[0]] + in1.d[i + p.offs[1]] + in2.d[i + p.offs[2]] + in3.d[i + p.offs[3]] + in4.d[i + p.offs[4]] + in5.d[i + p.offs[5]] + in6.d[i + p.offs[6]] + in7.d[i + p.offs[7]] + in8.d[i + p.offs[8]] + in9.d[i + p.offs[9]] + in10.d[i + p.offs[10]];
}
