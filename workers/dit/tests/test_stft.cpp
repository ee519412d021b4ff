// The inverse FFT and the inverse STFT against NumPy and SciPy, the
// constant-spectrum case worked out by hand, and the kept worker threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "python_ref.h"
#include "stft.h"

namespace {

// fft_<N>.in holds N complex128 values; fft_<N>.out their unscaled
// positive-exponent transform.
const char* k_numpy_fft = R"PY(
import sys
import numpy as np
d = sys.argv[1]
for n in (2, 8, 64, 1024):
    x = np.fromfile(d + 'fft_%d.in' % n, '<c16')
    (np.fft.ifft(x) * n).astype('<c16').tofile(d + 'fft_%d.out' % n)
)PY";

// stft_<case>.spec holds [re rows; im rows] as float32; the reference rebuilds
// the spectrum with a zero Nyquist bin, inverts each frame with irfft, applies
// SciPy's periodic Hann window, overlap-adds, divides by the overlap-added
// squared window and drops the first half window.
const char* k_numpy_istft = R"PY(
import sys
import numpy as np
from scipy.signal import get_window
d = sys.argv[1]
for name in ('a', 'b', 'c'):
    n, hop, frames, count = [int(v) for v in open(d + 'stft_%s.txt' % name).read().split()]
    h = n // 2
    spec = np.fromfile(d + 'stft_%s.spec' % name, '<f4').astype(np.float64).reshape(2, frames, h)
    z = np.zeros((frames, h + 1), np.complex128)
    z[:, :h] = spec[0] + 1j * spec[1]
    z[:, 0] = spec[0][:, 0]
    win = get_window('hann', n)
    length = (frames - 1) * hop + n
    sig = np.zeros(length)
    wsum = np.zeros(length)
    for i in range(frames):
        sig[i * hop:i * hop + n] += np.fft.irfft(z[i], n) * win
        wsum[i * hop:i * hop + n] += win ** 2
    (sig[h:h + count] / wsum[h:h + count]).astype('<f8').tofile(d + 'stft_%s.out' % name)
)PY";

TEST(Stft, PlanTables) {
    const StftPlan p8(8, 2);
    EXPECT_EQ(p8.bitrev, (std::vector<int32_t>{0, 4, 2, 6, 1, 5, 3, 7}));
    EXPECT_EQ(p8.window[0], 0.0);
    EXPECT_DOUBLE_EQ(p8.window[4], 1.0);
    EXPECT_DOUBLE_EQ(p8.twiddles[2].imag(), 1.0);  // e^(+i*pi/2): the inverse direction
    EXPECT_EQ(StftPlan(2, 1).bitrev, (std::vector<int32_t>{0, 1}));
    const StftPlan none(0, 4);
    EXPECT_TRUE(none.window.empty() && none.twiddles.empty() && none.bitrev.empty());

    struct Case {
        int n, hop;
        bool valid;
    };
    const Case cases[] = {{2, 1, true},   {16, 4, true},   {16, 8, true},  {16, 9, false}, {16, 0, false},
                          {12, 3, false}, {1, 1, false},   {0, 1, false},  {-8, 2, false}, {1 << 30, 1 << 28, true}};
    for (const Case& c : cases) EXPECT_EQ(stft_sizes_valid(c.n, c.hop), c.valid) << c.n << " " << c.hop;
}

TEST(Stft, ImpulsesTransformToPhaseRamps) {
    const int n = 16;
    const StftPlan plan(n, 4);
    std::vector<std::complex<double>> x(n);
    x[0] = 1.0;
    fft_inplace(plan, x.data());
    for (int k = 0; k < n; ++k) EXPECT_NEAR(std::abs(x[k] - 1.0), 0.0, 1e-15) << k;
    x.assign(n, 0.0);
    x[1] = 1.0;
    fft_inplace(plan, x.data());
    const double pi = std::acos(-1.0);
    for (int k = 0; k < n; ++k) EXPECT_NEAR(std::abs(x[k] - std::polar(1.0, 2 * pi * k / n)), 0.0, 1e-14) << k;
}

TEST(Stft, FftMatchesNumpy) {
    std::mt19937 rng(3);
    std::normal_distribution<double> gauss;
    const int sizes[] = {2, 8, 64, 1024};
    std::vector<std::vector<std::complex<double>>> inputs;
    for (int n : sizes) {
        std::vector<std::complex<double>> x(n);
        for (auto& v : x) v = {gauss(rng), gauss(rng)};
        pyref::write_raw(pyref::path("fft_" + std::to_string(n) + ".in"), x);
        inputs.push_back(x);
    }
    ASSERT_TRUE(pyref::run("numpy_fft", k_numpy_fft)) << "needs NumPy for /usr/bin/python3";
    for (size_t s = 0; s < inputs.size(); ++s) {
        const int n = sizes[s];
        const auto want = pyref::read_raw<std::complex<double>>(pyref::path("fft_" + std::to_string(n) + ".out"));
        ASSERT_EQ(want.size(), size_t(n));
        const StftPlan plan(n, 1);
        fft_inplace(plan, inputs[s].data());
        for (int k = 0; k < n; ++k) ASSERT_NEAR(std::abs(inputs[s][k] - want[k]), 0.0, 1e-11 * n) << n << " bin " << k;
    }
}

TEST(Stft, IstftMatchesNumpyAndScipy) {
    struct Case {
        const char* name;
        int n, hop, frames;
    };
    // The widest output each case allows: (frames - 1) * hop + n/2.
    const Case cases[] = {{"a", 16, 4, 10}, {"b", 64, 16, 7}, {"c", 8, 4, 1}};
    std::mt19937 rng(11);
    std::normal_distribution<float> gauss;
    for (const Case& c : cases) {
        std::vector<float> spec(size_t(2) * c.frames * (c.n / 2));
        for (float& v : spec) v = gauss(rng);  // includes bin 0's imaginary part, which must not count
        pyref::write_raw(pyref::path(std::string("stft_") + c.name + ".spec"), spec);
        const std::string sizes = std::to_string(c.n) + " " + std::to_string(c.hop) + " " + std::to_string(c.frames) +
                                  " " + std::to_string((c.frames - 1) * c.hop + c.n / 2);
        pyref::write_raw(pyref::path(std::string("stft_") + c.name + ".txt"), std::vector<char>(sizes.begin(), sizes.end()));
    }
    ASSERT_TRUE(pyref::run("numpy_istft", k_numpy_istft)) << "needs NumPy and SciPy for /usr/bin/python3";
    // Kept workers and frames serve every case in turn, as a decoder's chunks
    // do: what an earlier, larger case left behind must not show.
    StftWorkers kept(4);
    std::vector<double> kept_frames;
    for (const Case& c : cases) {
        const std::vector<float> spec = pyref::read_raw<float>(pyref::path(std::string("stft_") + c.name + ".spec"));
        const std::vector<double> want = pyref::read_raw<double>(pyref::path(std::string("stft_") + c.name + ".out"));
        const int64_t count = int64_t(c.frames - 1) * c.hop + c.n / 2;
        ASSERT_EQ(want.size(), size_t(count)) << c.name;
        std::vector<float> out(static_cast<size_t>(count));
        StftPlan(c.n, c.hop).istft(spec.data(), c.frames, count, out.data(), 1);
        for (int64_t k = 0; k < count; ++k)
            ASSERT_NEAR(out[k], want[k], 1e-5 * (1.0 + std::fabs(want[k]))) << c.name << " sample " << k;
        // Split over threads (uneven shares, more threads than frames) the samples are the same bits.
        for (int threads : {2, 3, 16}) {
            std::vector<float> split(static_cast<size_t>(count));
            StftPlan(c.n, c.hop).istft(spec.data(), c.frames, count, split.data(), 1, threads);
            EXPECT_EQ(split, out) << c.name << " on " << threads << " threads";
        }
        std::vector<float> reused(static_cast<size_t>(count));
        StftPlan(c.n, c.hop).istft(spec.data(), c.frames, count, reused.data(), 1, kept, kept_frames);
        EXPECT_EQ(reused, out) << c.name << " on kept workers";
    }
}

// Every part runs once whatever the thread count; a part that throws reaches
// the caller after the others end, and the workers serve the next call.
TEST(Stft, KeptWorkersCoverEveryPartAndPassOnAFailure) {
    StftWorkers workers(4);
    EXPECT_EQ(workers.threads(), 4);
    for (int64_t count : {1, 3, 4, 10}) {
        std::vector<int> seen(static_cast<size_t>(count), 0);
        workers.run_parts(count, [&](int64_t first, int64_t last) {
            for (int64_t i = first; i < last; ++i) ++seen[static_cast<size_t>(i)];
        });
        EXPECT_EQ(seen, std::vector<int>(static_cast<size_t>(count), 1)) << count;
    }
    for (int64_t thrower : {0, 7}) {  // the calling thread's part, a worker's
        EXPECT_THROW(workers.run_parts(10,
                                       [&](int64_t first, int64_t last) {
                                           if (first <= thrower && thrower < last) throw std::runtime_error("part");
                                       }),
                     std::runtime_error)
            << thrower;
    }
    std::atomic<int> total(0);
    workers.run_parts(10, [&](int64_t first, int64_t last) { total += int(last - first); });
    EXPECT_EQ(total.load(), 10);
}

TEST(Stft, ConstantBinGivesWindowRatio) {
    const int n = 16, hop = 4, frames = 8, h = n / 2;
    const int64_t count = int64_t(frames - 1) * hop + h;
    const float c = 3.0f;
    std::vector<float> spec(size_t(2) * frames * h, 0.0f);
    for (int i = 0; i < frames; ++i) {
        spec[size_t(i) * h] = c;
        spec[size_t(frames + i) * h] = 100.0f;  // bin 0's imaginary part is ignored
    }
    std::vector<float> out(static_cast<size_t>(count));
    const StftPlan plan(n, hop);
    plan.istft(spec.data(), frames, count, out.data(), 1);
    // Positions h + k in [12, 32) lie under four frames, where the periodic
    // Hann window sums to 2 and its square to 1.5.
    for (int64_t k = 12 - h; k < 32 - h; ++k) EXPECT_NEAR(out[k], 4.0 / 3.0 * c / n, 1e-6) << k;
    // Everywhere the output is (c/N) * sum(window) / sum(window^2) over the covering frames.
    for (int64_t k = 0; k < count; ++k) {
        double s = 0, s2 = 0;
        for (int i = 0; i < frames; ++i) {
            const int64_t j = h + k - int64_t(i) * hop;
            if (j < 0 || j >= n) continue;
            const double w = 0.5 - 0.5 * std::cos(2 * std::acos(-1.0) * j / n);
            s += w;
            s2 += w * w;
        }
        EXPECT_NEAR(out[k], c / n * s / s2, 1e-6) << k;
    }

    std::fill(spec.begin(), spec.end(), 0.0f);
    plan.istft(spec.data(), frames, count, out.data(), 1);
    for (float v : out) EXPECT_EQ(v, 0.0f);
}

TEST(Stft, StrideFillsOneChannelOfAnInterleavedBuffer) {
    const int n = 16, hop = 4, frames = 5;
    const int64_t count = int64_t(frames - 1) * hop + n / 2;
    std::mt19937 rng(5);
    std::normal_distribution<float> gauss;
    std::vector<float> spec(size_t(2) * frames * (n / 2));
    for (float& v : spec) v = gauss(rng);
    const StftPlan plan(n, hop);
    std::vector<float> mono(static_cast<size_t>(count));
    plan.istft(spec.data(), frames, count, mono.data(), 1);
    std::vector<float> stereo(size_t(2 * count), -7.0f);
    plan.istft(spec.data(), frames, count, stereo.data() + 1, 2);
    for (int64_t k = 0; k < count; ++k) {
        EXPECT_EQ(stereo[2 * k], -7.0f) << k;
        EXPECT_EQ(stereo[2 * k + 1], mono[k]) << k;
    }
}

// The inverse STFT's vector paths (four bins, butterflies and samples a
// vector, the first two stages on groups of four) against the scalar form
// written out here with fft_inplace over a plan of N/2 points, whose tables
// are the N-point plan's at even indices: the same bits, sample for sample.
TEST(Stft, IstftGivesTheScalarFormsBits) {
    struct Case {
        int n, hop, frames;
    };
    const Case cases[] = {{4096, 512, 9}, {64, 16, 6}, {32, 16, 4}, {16, 4, 5}, {8, 2, 5}, {4, 1, 6}, {2, 1, 3}};
    std::mt19937 rng(17);
    std::normal_distribution<float> gauss;
    StftWorkers workers(7);
    for (const Case& c : cases) {
        const int n = c.n, h = n / 2, frames = c.frames;
        std::vector<float> spec(size_t(2) * frames * h);
        for (size_t i = 0; i < spec.size(); ++i) {
            // Signed zeros and wide magnitudes among the values.
            const float special[] = {0.0f, -0.0f, 3.0e30f, -2.0e-30f};
            spec[i] = i % 11 == 3 ? special[(i / 11) % 4] : gauss(rng);
        }
        const StftPlan plan(n, c.hop), half_plan(h, 1);
        std::vector<double> rows(size_t(frames) * n);
        for (int f = 0; f < frames; ++f) {
            const float* fr = spec.data() + size_t(f) * h;
            const float* fi = spec.data() + size_t(frames + f) * h;
            std::vector<std::complex<double>> y(static_cast<size_t>(h));
            for (int k = 0; k < h; ++k) {
                const std::complex<double> a(fr[k], k == 0 ? 0.0 : double(fi[k]));
                const std::complex<double> b =
                    k == 0 ? std::complex<double>(0.0, 0.0) : std::complex<double>(fr[h - k], -double(fi[h - k]));
                const std::complex<double> sum = a + b, d = a - b, w = plan.twiddles[k];
                y[k] = sum + std::complex<double>(-(w.real() * d.imag() + w.imag() * d.real()),
                                                  w.real() * d.real() - w.imag() * d.imag());
            }
            fft_inplace(half_plan, y.data());
            for (int m = 0; m < h; ++m) {
                rows[size_t(f) * n + 2 * m] = y[m].real() / n * plan.window[2 * m];
                rows[size_t(f) * n + 2 * m + 1] = y[m].imag() / n * plan.window[2 * m + 1];
            }
        }
        const int64_t count = int64_t(frames - 1) * c.hop + h;
        std::vector<float> want(static_cast<size_t>(count));
        for (int64_t k = 0; k < count; ++k) {
            const int64_t p = h + k, last = std::min<int64_t>(frames - 1, p / c.hop);
            double signal = 0.0, weight = 0.0;
            for (int64_t i = p < n ? 0 : (p - n) / c.hop + 1; i <= last; ++i) {
                const int64_t j = p - i * c.hop;
                signal += rows[size_t(i) * n + size_t(j)];
                weight += plan.window[j] * plan.window[j];
            }
            want[static_cast<size_t>(k)] = float(signal / weight);
        }
        std::vector<float> one(static_cast<size_t>(count)), kept(static_cast<size_t>(count));
        plan.istft(spec.data(), frames, count, one.data(), 1);
        std::vector<double> scratch;
        plan.istft(spec.data(), frames, count, kept.data(), 1, workers, scratch);
        for (int64_t k = 0; k < count; ++k) {
            ASSERT_EQ(std::memcmp(&one[k], &want[k], sizeof(float)), 0)
                << "n " << n << " sample " << k << ": " << one[k] << " against " << want[k];
        }
        EXPECT_EQ(std::memcmp(kept.data(), one.data(), one.size() * sizeof(float)), 0) << "n " << n;
    }
}

TEST(StftDeathTest, RefusesOutputBeyondTheFrames) {
    const int n = 16, hop = 4, frames = 3;
    std::vector<float> spec(size_t(2) * frames * (n / 2), 1.0f);
    std::vector<float> out(64);
    const StftPlan plan(n, hop);
    const int64_t bound = int64_t(frames - 1) * hop + n / 2;
    plan.istft(spec.data(), frames, bound, out.data(), 1);  // the bound itself is fine
    EXPECT_EXIT(plan.istft(spec.data(), frames, bound + 1, out.data(), 1), testing::ExitedWithCode(1),
                "^\\[AudioDecoder\\] FATAL: inverse STFT of 17 samples from 3 frames \\(fft 16, hop 4\\) is out of range\n$");
    EXPECT_EXIT(plan.istft(spec.data(), 0, 1, out.data(), 1), testing::ExitedWithCode(1), "out of range");
    EXPECT_EXIT(StftPlan(0, 4).istft(spec.data(), frames, 1, out.data(), 1), testing::ExitedWithCode(1), "out of range");
    EXPECT_EXIT(StftPlan(12, 3).istft(spec.data(), frames, 1, out.data(), 1), testing::ExitedWithCode(1),
                "out of range");
}

}  // namespace
