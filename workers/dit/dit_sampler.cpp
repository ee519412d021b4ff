// Flow-matching sampler.
#include "dit_sampler.h"

#include <algorithm>
#include <cmath>
#include <deque>

#include "dit_noise.h"
#include "fatal.h"

namespace {

// Generates latents by integrating a velocity from noise at t = 1 to a clean estimate at t = 0.
// dit_generate checks the request, builds the conditioning and starting noise, and hands
// flow_solve a callback that mixes the model input and runs the model. The solver carries a pair
// of estimates, clean and noise, instead of the mixed state, which lets the callback replace the
// kept source frames and the padding at every evaluation. The bounds check has to come first,
// since later sizes and indices rely on it.
const int64_t k_latent = 128;
const int32_t k_noise_block = 768;

struct HistoryEntry {
    double t;
    std::vector<float> v;
};

}  // namespace

std::vector<double> flow_time_grid(int32_t steps, float shift) {
    std::vector<double> t((size_t)std::max(steps, 0) + 1);
    if (steps <= 0) {
        t[0] = 1.0;
        return t;
    }
    const float step = -1.0f / (float)steps;
    const float sm1 = shift - 1.0f;
    for (int32_t i = 0; i <= steps; ++i) {
        float f;
        // The first half counts down from 1 and the rest up from 0, so f is exactly 1 and 0 at the
        // two ends.
        if (i < (steps + 1) / 2)
            f = (float)i * step + 1.0f;
        else
            f = 0.0f - (float)(steps - i) * step;
        // With 4 steps and shift 3, f = 1, 0.75, 0.5, 0.25, 0 becomes t = 1, 0.9, 0.75, 0.5, 0. A
        // shift of 1 leaves the grid even.
        t[(size_t)i] = (double)((f * shift) / (f * sm1 + 1.0f));
    }
    return t;
}

// Two-point Gauss-Legendre quadrature is exact up to cubics, and the three times flow_solve passes
// at most give quadratics. The weights are a mean, not scaled by the interval: times {0.5, 0.75}
// over 0.5 to 0.25 give 1.5 and -0.5. The times must differ from each other, or the basis divides
// by zero.
std::vector<double> adams_bashforth_weights(const std::vector<double>& times, double a, double b) {
    const double mid = (a + b) * 0.5;
    const double half = ((a - b) * 0.5) / std::sqrt(3.0);
    const double p[2] = {mid - half, mid + half};
    std::vector<double> w(times.size());
    for (size_t j = 0; j < times.size(); ++j) {
        double sum = 0.0;
        for (double pk : p) {
            double l = 1.0;
            for (size_t i = 0; i < times.size(); ++i)
                if (i != j) l *= (pk - times[i]) / (times[j] - times[i]);
            sum += l;
        }
        w[j] = 0.5 * sum;
    }
    return w;
}

// With steps of 0 or less the loop does not run and the result is all zeros, not x1. The callback
// must return as many values as x1 holds.
std::vector<float> flow_solve(const std::string& solver, const VelocityFn& velocity_fn, const std::vector<float>& x1,
                              int32_t steps, float shift) {
    const std::vector<double> grid = flow_time_grid(steps, shift);
    const size_t n = x1.size();
    std::vector<float> x0(n, 0.0f);
    std::vector<float> eps = x1;
    std::vector<float> xt(n), u;
    std::deque<HistoryEntry> history;  // newest first
    const bool midpoint = solver == "midpoint";
    const bool ab3 = solver == "ab3";

    for (int32_t g = 0; g < steps; ++g) {
        const double h = grid[(size_t)g], q = grid[(size_t)g + 1];
        const float m = (float)h, o = (float)(1.0 - h);
        // Remixing the pair at the new time is what takes the step: the pair left by the previous
        // pass, mixed at q, equals xt + (q - h) * u.
        for (size_t i = 0; i < n; ++i) xt[i] = x0[i] * o + eps[i] * m;
        std::vector<float> v = velocity_fn(x0, eps, h);

        // The ab3 solver has no history at its first step, so it takes a midpoint step there, at
        // the cost of a second evaluation.
        if (midpoint || (ab3 && g == 0)) {
            std::vector<float> x0m(n), epsm(n);
            for (size_t i = 0; i < n; ++i) {
                x0m[i] = xt[i] - m * v[i];
                epsm[i] = xt[i] + o * v[i];
            }
            const double t_mid = h - (h - q) * 0.5;
            u = velocity_fn(x0m, epsm, t_mid);
            // The history keeps the velocity at h, not the midpoint one, because the weights are
            // computed for the times stored with it.
            if (ab3) history.push_front({h, std::move(v)});
        } else if (ab3) {
            history.push_front({h, std::move(v)});
            // At most three entries stay, so the second step runs on two velocities and later ones
            // on three.
            if (history.size() == 4) history.pop_back();
            std::vector<double> times;
            for (const HistoryEntry& e : history) times.push_back(e.t);
            const std::vector<double> w = adams_bashforth_weights(times, h, h - (h - q));
            u.assign(n, 0.0f);
            for (size_t j = 0; j < history.size(); ++j) {
                const float wj = (float)w[j];
                const std::vector<float>& vj = history[j].v;
                for (size_t i = 0; i < n; ++i) u[i] = wj * vj[i] + u[i];
            }
        } else {
            u = std::move(v);
        }

        for (size_t i = 0; i < n; ++i) {
            // Splits the state along u into the clean and noise ends of a straight line. After the
            // last step the time is 0, where the mix is x0 alone.
            x0[i] = xt[i] - m * u[i];
            eps[i] = xt[i] + o * u[i];
        }
    }
    return x0;
}

// Noise depends on the block length, so a shared block gives requests of 100 and 700 frames the
// same leading values. Past 768 frames the block follows the request.
int32_t dit_noise_block_frames(int32_t frames, bool pad_even) {
    return pad_even ? frames : std::max(k_noise_block, frames);
}

std::vector<float> dit_request_noise(int32_t frames, bool pad_even, uint64_t seed) {
    std::vector<float> eps = gaussian_noise(dit_noise_block_frames(frames, pad_even), seed);
    // The block is at least as long as the request, so this just cuts the tail.
    eps.resize((size_t)frames * k_latent);
    return eps;
}

void dit_check_request_bounds(int64_t F0, int64_t source_values, const DitRequest& req) {
    if (F0 < 1) dit_fatal("[DiT] FATAL: dit request without codes\n");
    if (F0 > k_dit_max_frames)
        dit_fatal("[DiT] FATAL: %lld frames are more than the %lld a request may ask for\n", (long long)F0,
                  (long long)k_dit_max_frames);
    // A negative count stops here, before any field of req is read.
    if (source_values < 0) return;
    if (req.steps < 0 || req.steps > k_dit_max_steps)
        dit_fatal("[DiT] FATAL: steps %d is outside 0 .. %d\n", req.steps, k_dit_max_steps);
    if (source_values % k_latent != 0)
        dit_fatal("[DiT] FATAL: source latents hold %lld values, not whole frames of 128\n", (long long)source_values);
    const int64_t S = source_values / k_latent;
    if (S > F0) dit_fatal("[DiT] FATAL: %lld source frames exceed the %lld requested frames\n", (long long)S,
                          (long long)F0);
    // The fade lies inside the source frames, which keeps S - fade_frames from going negative in
    // dit_generate.
    if (req.fade_frames < 0 || req.fade_frames > S)
        dit_fatal("[DiT] FATAL: fade_frames %d is outside 0 .. %lld source frames\n", req.fade_frames,
                  (long long)S);
}

std::vector<float> dit_generate(const DitSamplerModel& model, const DitRequest& req) {
    const int64_t F0 = (int64_t)req.codes.size();
    dit_check_request_bounds(F0, (int64_t)req.source_latents.size(), req);
    const int64_t S = (int64_t)req.source_latents.size() / k_latent;
    if (!req.noise.empty() && (int64_t)req.noise.size() < F0 * k_latent)
        dit_fatal("[DiT] FATAL: %zu noise values for %lld frames\n", req.noise.size(), (long long)F0);
    if (model.silence_rows < 1 || model.time_rows < 1)
        dit_fatal("[DiT] FATAL: model has no silence or time rows\n");

    // Source frames split into kept ones, returned unchanged, and fade ones, which are generated
    // and then blended.
    const int64_t kept = S - req.fade_frames;
    const int64_t F = F0 + ((req.pad_even && (F0 & 1)) ? 1 : 0);

    DitStepInputs in;
    in.prompt_encoding = req.prompt_encoding;
    in.lyric_encoding = req.lyric_encoding;
    in.static_latents.resize((size_t)(F * k_latent));
    in.frame_mask.resize((size_t)F);
    in.code_positions.resize((size_t)F);
    in.codes.resize((size_t)F);
    in.frames = (int32_t)F;
    for (int64_t i = 0; i < F; ++i) {
        const float* row = model.silence + (size_t)(i % model.silence_rows) * k_latent;
        std::copy(row, row + k_latent, in.static_latents.begin() + i * k_latent);
        in.frame_mask[(size_t)i] = i < F0 ? 1 : 0;
        // Every fifth frame gets a row of its own, capped at the last one, and the others row 0:
        // frame 10 takes row 3, frame 11 row 0.
        in.code_positions[(size_t)i] = i % 5 == 0 ? (int32_t)std::min<int64_t>(model.time_rows - 1, i / 5 + 1) : 0;
        // A padding frame repeats the last code, as req.codes has no entry for it.
        in.codes[(size_t)i] = req.codes[(size_t)std::min(F0 - 1, i)];
    }

    std::vector<float> eps;
    if (!req.noise.empty())
        eps.assign(req.noise.begin(), req.noise.begin() + F0 * k_latent);
    else
        eps = dit_request_noise((int32_t)F0, req.pad_even, req.seed);

    std::vector<float> x1(eps);
    // eps covers F0 frames; the padding frame, if there is one, starts as silence.
    x1.insert(x1.end(), in.static_latents.begin() + F0 * k_latent, in.static_latents.end());

    std::vector<float> input((size_t)(F * k_latent));
    const float* source = req.source_latents.data();
    VelocityFn eval_step = [&](const std::vector<float>& clean, const std::vector<float>& noise, double t) {
        const float m = (float)t;
        const float o = (float)(1.0 - t);
        const int64_t n_kept = kept * k_latent;
        // Kept frames ignore the solver's estimates: the source is mixed with its starting noise
        // at time t, so the model sees them at the same noise level as the generated frames.
        // source is not read when kept is 0.
        for (int64_t v = 0; v < F * k_latent; ++v)
            input[(size_t)v] = v < n_kept ? m * eps[(size_t)v] + source[v] * o
                                          : m * noise[(size_t)v] + clean[(size_t)v] * o;
        // Padding is reset to plain silence at every evaluation, whatever the solver made of it.
        std::copy(in.static_latents.begin() + F0 * k_latent, in.static_latents.end(),
                  input.begin() + F0 * k_latent);
        std::vector<float> out((size_t)(F * k_latent));
        model.evaluate(in, input.data(), m, out.data());
        return out;
    };

    std::vector<float> x0 = flow_solve(req.solver, eval_step, x1, req.steps, model.shift);
    x0.resize((size_t)(F0 * k_latent));
    // The solver's own result for the kept frames is dropped in favour of the exact source.
    if (kept > 0) std::copy(source, source + kept * k_latent, x0.begin());

    const int32_t nf = req.fade_frames;
    for (int32_t i = 0; i < nf; ++i) {
        // Five fade frames get w = 0, 0.25, 0.5, 0.75, 1, from pure source to pure generated. A
        // single one gets 0 and stays source, which also avoids dividing by zero.
        const float w = nf > 1 ? (float)i / (float)(nf - 1) : 0.0f;
        const int64_t base = (kept + i) * k_latent;
        for (int64_t c = 0; c < k_latent; ++c) {
            const float s = source[base + c];
            x0[(size_t)(base + c)] = (x0[(size_t)(base + c)] - s) * w + s;
        }
    }
    return x0;
}
