// Workgroup sum of one value per invocation, through shared memory. Every
// invocation of the workgroup must call it (it holds barriers); all get the
// total back.
shared float reduce_buf[REDUCE_SIZE];

float workgroup_sum(float v) {
    const uint t = gl_LocalInvocationID.x;
    reduce_buf[t] = v;
    barrier();
    for (uint s = REDUCE_SIZE / 2u; s > 0u; s >>= 1u) {
        if (t < s) reduce_buf[t] += reduce_buf[t + s];
        barrier();
    }
    const float total = reduce_buf[0];
    barrier();
    return total;
}
