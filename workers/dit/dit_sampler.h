// The flow-matching sampler: the time grid, the three solvers and the
// generation around them (conditioning, starting noise, repainting of the
// leading source frames, cross-fade).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "protocol.h"

// Conditioning shared by every model evaluation of one generation.
struct DitStepInputs {
    std::vector<float> prompt_encoding;  // a x prompt hidden_size
    std::vector<float> lyric_encoding;   // b x lyric hidden_size
    std::vector<float> static_latents;   // frames x 128
    std::vector<int32_t> frame_mask;     // 1 real frame, 0 padding
    std::vector<int32_t> code_positions; // code-position row of every frame
    std::vector<int32_t> codes;          // code token of every frame
    int32_t frames = 0;                  // frame count after padding
};

// velocity(clean, noise, t): a velocity of the same length as clean.
using VelocityFn =
    std::function<std::vector<float>(const std::vector<float>& clean, const std::vector<float>& noise, double t)>;

// steps + 1 times from 1 down to 0, concentrated near 1 by shift > 1.
std::vector<double> flow_time_grid(int32_t steps, float shift);

// Mean over [b, a] of the Lagrange basis polynomial of every entry of times.
std::vector<double> adams_bashforth_weights(const std::vector<double>& times, double a, double b);

// Integrates from x1 at t = 1 to t = 0 and returns the clean estimate.
// "midpoint" and "ab3" select those solvers, anything else Euler.
std::vector<float> flow_solve(const std::string& solver, const VelocityFn& velocity_fn, const std::vector<float>& x1,
                              int32_t steps, float shift);

// What a generation needs of the model: its silence table, code-position
// rows, time shift and one evaluation (inputs, x, t, out: frames x 128 each).
struct DitSamplerModel {
    const float* silence = nullptr;  // silence_rows x 128
    int32_t silence_rows = 0;
    int32_t time_rows = 0;
    float shift = 0.0f;
    std::function<void(const DitStepInputs&, const float* x, float t, float* out)> evaluate;
};

// Ends the process with a "[DiT] " message when a request of `frames` codes
// and `source_values` source floats is outside the sampler's limits, in the
// order dit_generate checks them; frames alone are checked when
// source_values is negative. Callers check the array files' headers with it
// before their data is read.
void dit_check_request_bounds(int64_t frames, int64_t source_values, const DitRequest& request);

// Frames x 128 latents for the request's codes. Ends the process with a
// "[DiT] " message on a request outside the sampler's limits.
std::vector<float> dit_generate(const DitSamplerModel& model, const DitRequest& request);

// Frames of noise drawn without pad_even: one block of at least 768 frames, so
// the noise of the first 768 frames does not depend on the request's length.
int32_t dit_noise_block_frames(int32_t frames, bool pad_even);

// The frames x 128 noise values a request without its own starts from.
std::vector<float> dit_request_noise(int32_t frames, bool pad_even, uint64_t seed);
