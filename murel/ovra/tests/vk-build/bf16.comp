#version 450
#extension GL_EXT_bfloat16 : require
layout(local_size_x = 1) in;
layout(binding = 0) buffer D { uint d[]; };
void main() { d[0] = 2u; }
