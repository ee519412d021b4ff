#version 450
layout(local_size_x = 1) in;
layout(binding = 0) buffer D { uint d[]; };
void main() { d[0] = 1u; }
