// The flow-matching sampler: time grid, solvers and their model calls, and
// the generation around them (padding, noise blocks, repainting, cross-fade,
// refused requests) with a stand-in model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "dit_noise.h"
#include "dit_sampler.h"
#include "python_ref.h"

namespace {

// Velocity 2t + 1 in every value: the exact flow from t = 1 to 0 subtracts 2.
VelocityFn linear_velocity(int* calls, std::vector<double>* times = nullptr) {
    // The lambda keeps both pointers, so the counter and the time list must outlive the returned
    // function. The noise argument goes unused: this velocity depends on time alone.
    return [calls, times](const std::vector<float>& clean, const std::vector<float>&, double t) {
        ++*calls;
        if (times) times->push_back(t);
        return std::vector<float>(clean.size(), (float)(2.0 * t + 1.0));
    };
}

// Velocity sin(3t)·x_t + t² per value, x_t = (1 − t)·clean + t·noise: no
// polynomial in t, so each solver's stages, times and history show.
VelocityFn curved_velocity() {
    return [](const std::vector<float>& clean, const std::vector<float>& noise, double t) {
        std::vector<float> v(clean.size());
        for (size_t i = 0; i < v.size(); ++i) {
            // The sum is formed in double and rounded to float32 once, at the return, so the
            // comparison with the float64 reference measures the solver's rounding and not this
            // function's.
            const double xt = (1.0 - t) * clean[i] + t * noise[i];
            v[i] = (float)(std::sin(3.0 * t) * xt + t * t);
        }
        return v;
    };
}

// The three solvers in float64 over the float32 time grid, the Adams-Bashforth
// weights as exact means of the Lagrange basis polynomials; solve.in holds
// the start values (float32), solve.out one row of them per case in the order
// solver, shift, steps.
const char* k_numpy_solvers = R"PY(
import sys
import numpy as np
from numpy.polynomial import polynomial as P
d = sys.argv[1]
x1 = np.fromfile(d + 'solve.in', '<f4').astype(np.float64)

def grid(steps, s):
    s = np.float32(s)
    step = np.float32(-1) / np.float32(steps)
    t = []
    for i in range(steps + 1):
        if i < (steps + 1) // 2:
            f = np.float32(i) * step + np.float32(1)
        else:
            f = np.float32(0) - np.float32(steps - i) * step
        t.append(float((f * s) / (f * (s - np.float32(1)) + np.float32(1))))
    return t

def vel(x0, e, t):
    return np.sin(3 * t) * ((1 - t) * x0 + t * e) + t * t

def weights(times, a, b):
    w = []
    for j, tj in enumerate(times):
        c = np.array([1.0])
        for i, ti in enumerate(times):
            if i != j:
                c = P.polymul(c, np.array([-ti, 1.0]) / (tj - ti))
        ic = P.polyint(c)
        w.append((P.polyval(a, ic) - P.polyval(b, ic)) / (a - b))
    return w

def solve(solver, steps, s):
    t = grid(steps, s)
    x0 = np.zeros_like(x1)
    e = x1.copy()
    hist = []
    for g in range(steps):
        h, q = t[g], t[g + 1]
        xt = x0 * (1 - h) + e * h
        v = vel(x0, e, h)
        if solver == 'midpoint' or (solver == 'ab3' and g == 0):
            u = vel(xt - h * v, xt + (1 - h) * v, (h + q) / 2)
            if solver == 'ab3':
                hist.insert(0, (h, v))
        elif solver == 'ab3':
            hist = [(h, v)] + hist[:2]
            w = weights([p[0] for p in hist], h, q)
            u = sum(wj * p[1] for wj, p in zip(w, hist))
        else:
            u = v
        x0 = xt - h * u
        e = xt + (1 - h) * u
    return x0

rows = [solve(sv, n, s) for sv in ('euler', 'midpoint', 'ab3') for s in (1.0, 3.0) for n in range(1, 9)]
np.array(rows).astype('<f8').tofile(d + 'solve.out')
)PY";

struct FakeModel {
    std::vector<float> silence = std::vector<float>(3 * 128);
    std::vector<std::vector<float>> inputs;  // x of every call
    std::vector<float> times;
    std::vector<DitStepInputs> seen;
    float velocity = 0.0f;

    FakeModel() {
        // Value i is 0.5 + 0.001 * i, so rows and channels all differ and none is zero: a wrong
        // silence row or an unfilled frame shows up in a comparison. Row 1 starts at 0.628.
        for (size_t i = 0; i < silence.size(); ++i) silence[i] = 0.001f * (float)i + 0.5f;
    }
    DitSamplerModel model(int32_t time_rows = 30) {
        DitSamplerModel m;
        // A plain pointer into the vector above; resizing silence after this call would leave it
        // dangling.
        m.silence = silence.data();
        m.silence_rows = 3;
        m.time_rows = time_rows;
        m.shift = 1.0f;
        m.evaluate = [this](const DitStepInputs& in, const float* x, float t, float* out) {
            // Copies the whole state, frames * 128 floats, so a test can still look at an early
            // step after the run has finished.
            inputs.emplace_back(x, x + (size_t)in.frames * 128);
            times.push_back(t);
            seen.push_back(in);
            // With a constant velocity v, Euler steps from t = 1 to 0 subtract exactly v in total
            // whatever the grid, which lets the tests state results by hand.
            for (size_t i = 0; i < (size_t)in.frames * 128; ++i) out[i] = velocity;
        };
        return m;
    }
};

// Smallest useful request: one Euler step, codes cycling through 0 to 6. With zero frames the code
// list stays empty, which the refusal test relies on.
DitRequest request(int frames, uint64_t seed = 11) {
    DitRequest r;
    for (int i = 0; i < frames; ++i) r.codes.push_back(i % 7);
    r.prompt_encoding.assign(16, 0.5f);
    r.lyric_encoding.assign(16, 0.25f);
    r.seed = seed;
    r.steps = 1;
    r.solver = "euler";
    return r;
}

}  // namespace

TEST(Sampler, TimeGrid) {
    // Shift s maps an even grid value f to s * f / (f * (s - 1) + 1). For s = 3, f = 0.75 gives
    // 2.25 / 2.5 = 0.9 and f = 0.25 gives 0.75 / 1.5 = 0.5.
    const std::vector<double> t3 = flow_time_grid(4, 3.0f);
    const double want3[] = {1.0, 0.9, 0.75, 0.5, 0.0};
    ASSERT_EQ(t3.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(t3[(size_t)i], want3[i], 1e-6) << i;
    const std::vector<double> t1 = flow_time_grid(4, 1.0f);
    const double want1[] = {1.0, 0.75, 0.5, 0.25, 0.0};
    // Exact equality holds here: quarters are representable in float32 and shift 1 divides by 1.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(t1[(size_t)i], want1[i]) << i;
    // A seventh is not representable, yet both ends must be exact, or the solve would start off
    // pure noise or stop short of t = 0.
    EXPECT_EQ(flow_time_grid(7, 2.0f).back(), 0.0);
    EXPECT_EQ(flow_time_grid(7, 2.0f).front(), 1.0);
}

TEST(Sampler, AdamsBashforthWeights) {
    // Nodes come newest first, followed by the start and end of the step. A single node can only
    // carry a constant, so its weight is 1.
    const std::vector<double> one = adams_bashforth_weights({0.5}, 0.5, 0.25);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_NEAR(one[0], 1.0, 1e-15);
    // linear extrapolation from 1 and 0.5 over [0.25, 0.5]: mean p = 0.375
    const std::vector<double> two = adams_bashforth_weights({0.5, 1.0}, 0.5, 0.25);
    // The weight of node 0.5 is (0.375 - 1) / (0.5 - 1) = 1.25 and that of node 1 is (0.375 - 0.5)
    // / (1 - 0.5) = -0.25; together they make 1.
    EXPECT_NEAR(two[0], 1.25, 1e-12);
    EXPECT_NEAR(two[1], -0.25, 1e-12);
    // three nodes integrate t^2 exactly: mean over [0.2, 0.4] is 0.28/3
    const std::vector<double> times = {0.4, 0.7, 1.0};
    const std::vector<double> w = adams_bashforth_weights(times, 0.4, 0.2);
    double mean = 0.0;
    for (size_t j = 0; j < 3; ++j) mean += w[j] * times[j] * times[j];
    EXPECT_NEAR(mean, (0.4 * 0.4 * 0.4 - 0.2 * 0.2 * 0.2) / 3.0 / 0.2, 1e-12);
}

TEST(Sampler, ModelCallsPerSolverAndExactLinearFlow) {
    // Euler calls the model once per step, midpoint twice, and ab3 once plus an extra call in its
    // first step, which has no history and takes a midpoint stage. An empty or differently
    // capitalised name runs as Euler, seen from its call count.
    const struct {
        const char* solver;
        int steps;
        int calls;
        bool exact;  // integrates a linear velocity exactly
    } cases[] = {
        {"euler", 5, 5, false}, {"", 3, 3, false},      {"midpoint", 4, 8, true},
        {"ab3", 1, 2, true},    {"ab3", 2, 3, true},    {"ab3", 6, 7, true},
        {"Midpoint", 2, 2, false}, {"euler", 0, 0, false},
    };
    const std::vector<float> x1(256, 0.75f);
    for (const auto& c : cases) {
        int calls = 0;
        // Shift 2.5 makes the steps unequal, so fixed Adams-Bashforth weights for even steps would
        // miss the exact result.
        const std::vector<float> x0 = flow_solve(c.solver, linear_velocity(&calls), x1, c.steps, 2.5f);
        EXPECT_EQ(calls, c.calls) << c.solver << " " << c.steps;
        ASSERT_EQ(x0.size(), x1.size());
        if (c.exact) {
            // The integral of 2t + 1 over 0 to 1 is 2, giving 0.75 - 2 = -1.25. All 256 values
            // start equal, so one index stands for the rest.
            EXPECT_NEAR(x0[17], 0.75f - 2.0f, 1e-5f) << c.solver << " " << c.steps;
        }
        // Without a step the clean estimate keeps its zero start; the noise is not returned.
        if (c.steps == 0) {
            EXPECT_EQ(x0[17], 0.0f);
        }
    }
}

// Against the float64 reference, 1 to 8 steps under two shifts: a midpoint
// stage at the wrong time or state, or an Adams-Bashforth history of two
// velocities where three belong, moves the result past float32 rounding.
TEST(Sampler, SolversMatchFloat64ReferenceOnCurvedFlow) {
    const std::vector<float> x1 = {-1.5f, -0.5f, 0.0f, 0.3f, 1.0f, 2.0f};
    // The script reads this file and writes solve.out, so the order is write, run, read.
    pyref::write_raw(pyref::path("solve.in"), x1);
    ASSERT_TRUE(pyref::run("numpy_solvers", k_numpy_solvers)) << "needs NumPy for /usr/bin/python3";
    const std::vector<double> want = pyref::read_raw<double>(pyref::path("solve.out"));
    // Three solvers, two shifts, eight step counts and six values make 288 doubles; a short file
    // stops the test before the loop indexes it.
    ASSERT_EQ(want.size(), 3u * 2u * 8u * x1.size());
    // Advances with the innermost loop, so the nesting below has to match the row order of the
    // script: solver, then shift, then steps.
    size_t row = 0;
    for (const char* solver : {"euler", "midpoint", "ab3"})
        for (float shift : {1.0f, 3.0f})
            for (int32_t steps = 1; steps <= 8; ++steps, ++row) {
                const std::vector<float> got = flow_solve(solver, curved_velocity(), x1, steps, shift);
                ASSERT_EQ(got.size(), x1.size());
                // The bound is absolute near zero and relative for larger values: a reference of 3
                // allows 2e-6 * 4 = 8e-6.
                for (size_t i = 0; i < x1.size(); ++i)
                    EXPECT_NEAR(got[i], want[row * x1.size() + i], 2e-6 * (1.0 + std::fabs(want[row * x1.size() + i])))
                        << solver << " shift " << shift << " steps " << steps << " value " << i;
            }
}

TEST(Sampler, EulerOneStepAndMidpointTimes) {
    int calls = 0;
    std::vector<double> times;
    const std::vector<float> x1 = {1.0f, -2.0f};
    // One step evaluates at t = 1 alone, where the velocity is 3, so Euler subtracts 3 instead of
    // the exact 2. The shift changes nothing, since a one-step grid has just its two fixed ends.
    std::vector<float> x0 = flow_solve("euler", linear_velocity(&calls, &times), x1, 1, 3.0f);
    EXPECT_EQ(times, std::vector<double>({1.0}));
    EXPECT_FLOAT_EQ(x0[0], 1.0f - 3.0f);
    EXPECT_FLOAT_EQ(x0[1], -2.0f - 3.0f);

    times.clear();
    // The grid is 1, 0.5, 0, so the second stages fall at 0.75 and 0.25. The call counter still
    // holds the earlier run's call; the recorded times are what is compared.
    flow_solve("midpoint", linear_velocity(&calls, &times), x1, 2, 1.0f);
    ASSERT_EQ(times.size(), 4u);
    EXPECT_EQ(times[0], 1.0);
    EXPECT_DOUBLE_EQ(times[1], 0.75);
    EXPECT_DOUBLE_EQ(times[2], 0.5);
    EXPECT_DOUBLE_EQ(times[3], 0.25);
}

TEST(Generate, PadEvenSamplesOneSilentFrameMore) {
    FakeModel fake;
    DitRequest r = request(7);
    r.pad_even = true;
    // Two steps, so the padding is also checked after the sampler has updated the state: the
    // silent frame must be put back before the second call.
    r.steps = 2;
    const std::vector<float> out = dit_generate(fake.model(), r);
    // Eight frames are sampled, but the padding frame is cut off again.
    EXPECT_EQ(out.size(), 7u * 128u);
    ASSERT_EQ(fake.inputs.size(), 2u);
    for (size_t call = 0; call < 2; ++call) {
        const DitStepInputs& in = fake.seen[call];
        EXPECT_EQ(in.frames, 8);
        EXPECT_EQ(in.frame_mask, std::vector<int32_t>({1, 1, 1, 1, 1, 1, 1, 0}));
        // The padding frame has no code of its own and repeats the last one.
        EXPECT_EQ(in.codes[7], in.codes[6]);
        // frame 7 is silence row 7 mod 3 = 1 in every model input
        EXPECT_EQ(memcmp(fake.inputs[call].data() + 7 * 128, fake.silence.data() + 128, 128 * sizeof(float)), 0);
    }
    // with pad_even the noise is drawn for exactly the requested frames
    const std::vector<float> noise = gaussian_noise(7, r.seed);
    // The first call is at t = 1, where the state is pure noise.
    EXPECT_EQ(memcmp(fake.inputs[0].data(), noise.data(), 7 * 128 * sizeof(float)), 0);
}

TEST(Generate, CodePositionsAndStaticLatents) {
    FakeModel fake;
    // Three time rows allow positions 0 to 2.
    const std::vector<float> out = dit_generate(fake.model(3), request(12));
    ASSERT_EQ(fake.seen.size(), 1u);
    const DitStepInputs& in = fake.seen[0];
    // Frames 0, 5 and 10 start groups of five and carry positions 1, 2 and 3; the 3 is held at 2,
    // the last time row. The other frames carry 0.
    EXPECT_EQ(in.code_positions, std::vector<int32_t>({1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0}));
    // Silence repeats every three rows: frame 4 takes row 4 mod 3 = 1, here at channel 5.
    EXPECT_EQ(in.static_latents[4 * 128 + 5], fake.silence[128 + 5]);
    EXPECT_EQ(in.prompt_encoding.size(), 16u);
}

TEST(Generate, NoiseBlockCoversEveryFrame) {
    // Euler, one step, zero velocity: the result is the starting noise.
    FakeModel a, b;
    const std::vector<float> short_run = dit_generate(a.model(), request(5));
    const std::vector<float> long_run = dit_generate(b.model(), request(800));
    const std::vector<float> block = gaussian_noise(768, 11);
    EXPECT_EQ(memcmp(short_run.data(), block.data(), short_run.size() * sizeof(float)), 0);
    // up to 768 frames the 768-frame block is used; a longer request gets one block of its own length
    EXPECT_EQ(memcmp(long_run.data(), gaussian_noise(800, 11).data(), long_run.size() * sizeof(float)), 0);
    EXPECT_EQ(dit_noise_block_frames(5, false), 768);
    EXPECT_EQ(dit_noise_block_frames(800, false), 800);
    EXPECT_EQ(dit_noise_block_frames(6, true), 6);
    // Frames 790 to 799 lie beyond the 768-frame block. Had they been left at zero, this sum over
    // 1280 values would be 0.
    double tail = 0.0;
    for (size_t i = 790 * 128; i < long_run.size(); ++i) tail += std::fabs(long_run[i]);
    EXPECT_GT(tail, 100.0);
}

TEST(Generate, RepaintAndCrossFade) {
    FakeModel fake;
    fake.velocity = 1.0f;
    DitRequest r = request(6);
    r.steps = 2;
    r.source_latents.resize(4 * 128);
    // Source frame i holds 10 + i in all channels, so a result tells which frame it came from.
    for (size_t i = 0; i < r.source_latents.size(); ++i) r.source_latents[i] = 10.0f + (float)(i / 128);
    // Four source frames less three faded ones leave frame 0 kept. Frames 4 and 5 have no source
    // at all.
    r.fade_frames = 3;  // kept = 1
    const std::vector<float> out = dit_generate(fake.model(), r);
    const std::vector<float> eps = gaussian_noise(768, r.seed);

    ASSERT_EQ(fake.inputs.size(), 2u);
    // second call at t = 0.5: the kept frame is the source re-noised with the starting noise
    EXPECT_FLOAT_EQ(fake.times[1], 0.5f);
    EXPECT_FLOAT_EQ(fake.inputs[1][3], 0.5f * eps[3] + 10.0f * 0.5f);
    // Frame 1 belongs to the fade, so during sampling it runs free: its state here is the noise
    // minus 0.5, not a re-noised source.
    EXPECT_NE(fake.inputs[1][128 + 3], 0.5f * eps[128 + 3] + 11.0f * 0.5f);

    // frame 0 copied, frame 1 faded with weight 0 (source), frame 2 with 0.5, frame 3 generated
    const float gen2 = eps[2 * 128] - 1.0f, gen3 = eps[3 * 128] - 1.0f;
    EXPECT_EQ(out[0], 10.0f);
    EXPECT_EQ(out[128], 11.0f);
    EXPECT_NEAR(out[2 * 128], (gen2 - 12.0f) * 0.5f + 12.0f, 1e-5f);
    EXPECT_NEAR(out[3 * 128], gen3, 1e-5f);
    EXPECT_NEAR(out[5 * 128], eps[5 * 128] - 1.0f, 1e-5f);
}

TEST(Generate, SeedsDecideTheResult) {
    FakeModel a, b, c;
    const std::vector<float> x = dit_generate(a.model(), request(4, 1));
    const std::vector<float> y = dit_generate(b.model(), request(4, 1));
    const std::vector<float> z = dit_generate(c.model(), request(4, 2));
    // Equal to the last bit: the same seed and request must not depend on anything left from
    // another run.
    EXPECT_EQ(x, y);
    EXPECT_NE(x, z);
}

TEST(Generate, RequestsOutsideTheLimitsAreRefused) {
    // The messages are regular expressions searched for in the standard error output, hence the
    // escaped brackets. The bounds themselves are allowed: 0 and 1000 steps, 32768 frames, and a
    // fade as long as the source.
    const struct {
        const char* name;
        int frames, source_frames, fade, steps;
        const char* message;
    } cases[] = {
        {"no codes", 0, 0, 0, 1, "\\[DiT\\] FATAL: dit request without codes"},
        {"more source than frames", 3, 4, 0, 1, "4 source frames exceed the 3 requested frames"},
        {"fade past source", 4, 2, 3, 1, "fade_frames 3 is outside 0 .. 2"},
        {"negative fade", 4, 2, -1, 1, "fade_frames -1 is outside"},
        {"negative steps", 4, 0, 0, -2, "steps -2 is outside 0 .. 1000"},
        {"steps past the bound", 4, 0, 0, 1001, "steps 1001 is outside 0 .. 1000"},
        {"frames past the bound", 32769, 0, 0, 1, "32769 frames are more than the 32768 a request may ask for"},
    };
    for (const auto& c : cases) {
        FakeModel fake;
        DitRequest r = request(c.frames);
        r.source_latents.assign((size_t)c.source_frames * 128, 1.0f);
        r.fade_frames = c.fade;
        r.steps = c.steps;
        // A refused request ends the process with code 1. EXPECT_EXIT runs the call in a child
        // process, so the loop goes on to the next case.
        EXPECT_EXIT(dit_generate(fake.model(), r), testing::ExitedWithCode(1), c.message) << c.name;
    }
    FakeModel fake;
    DitRequest r = request(2);
    // 100 values are less than one frame; dividing by 128 and dropping the rest would have treated
    // this as no source at all.
    r.source_latents.assign(100, 1.0f);
    EXPECT_EXIT(dit_generate(fake.model(), r), testing::ExitedWithCode(1), "not whole frames of 128");
}
