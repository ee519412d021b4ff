// Workgroup sum of one value per invocation. Every invocation of the
// workgroup must call it (it holds barriers); all get the total back. With
// SUBGROUP_ADD (the including module enables subgroup arithmetic, the
// pipeline asks for full subgroups) the subgroups add first, then their sums
// meet in shared memory.
shared float reduce_buf[REDUCE_SIZE];

#if defined(SUBGROUP_ADD)
float workgroup_sum(float v) {
    v = subgroupAdd(v);
    if (subgroupElect()) reduce_buf[gl_SubgroupID] = v;
    barrier();
    float total = 0.0;
    for (uint i = 0; i < gl_NumSubgroups; i++) total += reduce_buf[i];
    barrier();
    return total;
}
#else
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
#endif
