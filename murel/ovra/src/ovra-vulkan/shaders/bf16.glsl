// Brain floats are the high half of a single float; narrowing rounds to
// nearest even and keeps a NaN quiet.
float bf16_to_fp32(uint h) { return uintBitsToFloat(h << 16); }

uint fp32_to_bf16(float f) {
    const uint b = floatBitsToUint(f);
    if ((b & 0x7fffffffu) > 0x7f800000u) return (b >> 16) | 0x40u;
    return (b + 0x7fffu + ((b >> 16) & 1u)) >> 16;
}
