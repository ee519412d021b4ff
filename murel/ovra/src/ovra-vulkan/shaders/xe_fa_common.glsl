// Shared by the dedicated decode and prefill attention kernels; the includer
// declares the mask (XE_MASK) and sinks (XE_SINKS) buffers it binds.

layout(push_constant) uniform parameter {
    uint neq1, neq2, neq3, nek1, nek2, nek3, nev2, nev3, nem1, nem2, nem3;
    uint nbq1, nbq2, nbk1, nbk2, nbv1, nbv2, nbq3, nbk3, nbv3, nb3;
    uint flag;
    float scale;
} p;

const uint FLAG_SINKS = 0x10000u;
#define NEG_INF uintBitsToFloat(0xFF800000u)

#ifdef XE_MASK
// The mask entry of query row n, head h, sequence s at KV position pos; the
// mask is contiguous, so its row length is what its binding holds per row.
float mask_value(uint n, uint h, uint s, uint pos) {
    if (n >= p.nem1) return 0.0;
    const uint nem0 = uint(data_m.length()) / (p.nem1 * p.nem2 * p.nem3);
    const uint plane = (h % p.nem2) + p.nem2 * (s % p.nem3);
    return float(data_m[(plane * p.nem1 + n) * nem0 + pos]);
}
#endif

#ifdef XE_SINKS
// O / L with the sink of head h folded in; 1 / L is 0 for an empty row.
float finish(float o, float M, float L, uint h) {
    float o_scale = 1.0;
    if ((p.flag & FLAG_SINKS) != 0u) {
        const float sk = data_s[h];
        if (sk > M) {
            o_scale = exp(M - sk);
            L = L * o_scale + 1.0;
        } else {
            L += exp(sk - M);
        }
    }
    const float inv = L == 0.0 ? 0.0 : o_scale / L;
    return clamp(o * inv, -3.402823466e38, 3.402823466e38);
}
#endif
