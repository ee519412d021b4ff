// Seeded standard-normal noise that repeats value for value for a given
// (frames, seed), independent of any generator state.
#pragma once

#include <cstdint>
#include <vector>

// frames x 128 values, frame-major. Value j and value n/2 + j come from the
// two output words of Threefry-2x32 (20 rounds) at counter (j, n/2 + j) with
// the key taken from the seed.
std::vector<float> gaussian_noise(int32_t frames, uint64_t seed);

// The two output words of Threefry-2x32 with 20 rounds.
void threefry2x32_20(uint32_t k0, uint32_t k1, uint32_t c0, uint32_t c1, uint32_t out[2]);

// One standard-normal value from a 32-bit word, through an inverse error function.
float noise_normal_from_word(uint32_t w);
