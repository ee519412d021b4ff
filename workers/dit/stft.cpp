// Radix-2 inverse FFT (a real frame from a transform of half its length) and
// overlap-add synthesis with a periodic Hann window,
// normalised by the overlap-added squared window and cropped by half a window.
#include "stft.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include <immintrin.h>

#include "fatal.h"

StftPlan::StftPlan(int32_t n, int32_t hop) : fft_size(n), hop_size(hop) {
    if (n <= 0) return;
    const double pi = std::acos(-1.0);
    window.resize(n);
    for (int32_t i = 0; i < n; ++i) window[i] = 0.5 - 0.5 * std::cos(2.0 * pi * i / n);
    twiddles.resize(n / 2);
    for (int32_t k = 0; k < n / 2; ++k)
        twiddles[k] = std::complex<double>(std::cos(2.0 * pi * k / n), std::sin(2.0 * pi * k / n));
    int bits = 0;
    for (int64_t p = 1; n >= 2 && p < n; p *= 2) ++bits;
    bitrev.resize(n);
    for (int32_t j = 0; j < n; ++j) {
        int32_t r = 0;
        for (int b = 0; b < bits; ++b) r |= ((j >> b) & 1) << (bits - 1 - b);
        bitrev[j] = r;
    }
    // The transforms of N/2 points the inverse STFT takes: stage `half` reads
    // e^(+2*pi*i*k/(2*half)), k < half, which is twiddles[k * N/(2*half)].
    // Stages fill N/2 - 1 entries only for a power of two; other sizes are
    // refused when used.
    if (n >= 4 && (n & (n - 1)) == 0) {
        split_twiddles.resize(size_t(n - 2));
        double* re = split_twiddles.data();
        double* im = re + n / 2 - 1;
        for (int32_t half = 1; half < n / 2; half *= 2) {
            for (int32_t k = 0; k < half; ++k) {
                re[half - 1 + k] = twiddles[size_t(k) * (n / (2 * half))].real();
                im[half - 1 + k] = twiddles[size_t(k) * (n / (2 * half))].imag();
            }
        }
    }
}

bool stft_sizes_valid(int32_t fft_size, int32_t hop_size) {
    return fft_size >= 2 && (fft_size & (fft_size - 1)) == 0 && hop_size >= 1 && hop_size <= fft_size / 2;
}

namespace {

// Radix-2 transform of m points, m a power of two dividing N, with the plan's
// tables read at strides: bit reversal of log2(m) bits is bitrev[j] / (N/m),
// and e^(+2*pi*i*k/m) is twiddles[k * N/m].
void fft_radix2(const StftPlan& plan, std::complex<double>* data, int32_t m) {
    const int32_t scale = plan.fft_size / m;
    for (int32_t i = 0; i < m; ++i) {
        const int32_t r = plan.bitrev[i] / scale;
        if (i < r) std::swap(data[i], data[r]);
    }
    // On the interleaved doubles, written out: the library's complex product
    // adds checks for infinities, and its pair stores and vector reloads stall.
    double* v = reinterpret_cast<double*>(data);
    const double* tw = reinterpret_cast<const double*>(plan.twiddles.data());
    for (int32_t half = 1; half < m; half *= 2) {
        const int32_t size = 2 * half, stride = scale * (m / size);
        for (int32_t g = 0; g < m; g += size) {
            double* lo = v + 2 * g;
            double* hi = lo + 2 * half;
            for (int32_t k = 0; k < half; ++k) {
                const double wr = tw[2 * k * stride], wi = tw[2 * k * stride + 1];
                const double xr = hi[2 * k], xi = hi[2 * k + 1];
                const double tr = wr * xr - wi * xi, ti = wr * xi + wi * xr;
                const double ur = lo[2 * k], ui = lo[2 * k + 1];
                hi[2 * k] = ur - tr;
                hi[2 * k + 1] = ui - ti;
                lo[2 * k] = ur + tr;
                lo[2 * k + 1] = ui + ti;
            }
        }
    }
}

// The stages of fft_radix2 over N/2 points whose real and imaginary parts lie
// apart, the input already in bit-reversed order. Each butterfly takes the
// same double operations in the same order, so the same bits; groups of four
// or more butterflies take four a vector.
// One butterfly of fft_radix2 in each lane: lo, hi = lo + w hi, lo - w hi.
__attribute__((target("avx2"), always_inline)) inline void butterfly4(__m256d& lr, __m256d& li, __m256d& hr,
                                                                      __m256d& hi, __m256d wr, __m256d wi) {
    const __m256d tr = _mm256_sub_pd(_mm256_mul_pd(wr, hr), _mm256_mul_pd(wi, hi));
    const __m256d ti = _mm256_add_pd(_mm256_mul_pd(wr, hi), _mm256_mul_pd(wi, hr));
    hr = _mm256_sub_pd(lr, tr);
    hi = _mm256_sub_pd(li, ti);
    lr = _mm256_add_pd(lr, tr);
    li = _mm256_add_pd(li, ti);
}

// Four rows of four doubles transposed in place.
__attribute__((target("avx2"), always_inline)) inline void transpose4(__m256d* v) {
    const __m256d a = _mm256_unpacklo_pd(v[0], v[1]), b = _mm256_unpackhi_pd(v[0], v[1]);
    const __m256d c = _mm256_unpacklo_pd(v[2], v[3]), d = _mm256_unpackhi_pd(v[2], v[3]);
    v[0] = _mm256_permute2f128_pd(a, c, 0x20);
    v[1] = _mm256_permute2f128_pd(b, d, 0x20);
    v[2] = _mm256_permute2f128_pd(a, c, 0x31);
    v[3] = _mm256_permute2f128_pd(b, d, 0x31);
}

__attribute__((target("avx2"))) void fft_split_stages(const StftPlan& plan, double* re, double* im) {
    const int32_t m = plan.fft_size / 2;
    const double* tre = plan.split_twiddles.data();
    const double* tim = tre + m - 1;
    int32_t start = 1;
    if (m >= 16) {
        // The first two stages, on four groups of four values at a time, a
        // group in each lane: stage 1 pairs values 0-1 and 2-3, stage 2 0-2 and 1-3.
        const __m256d w1r = _mm256_set1_pd(tre[0]), w1i = _mm256_set1_pd(tim[0]);
        const __m256d w20r = _mm256_set1_pd(tre[1]), w20i = _mm256_set1_pd(tim[1]);
        const __m256d w21r = _mm256_set1_pd(tre[2]), w21i = _mm256_set1_pd(tim[2]);
        for (int32_t b = 0; b < m; b += 16) {
            __m256d r[4], i[4];
            for (int q = 0; q < 4; ++q) {
                r[q] = _mm256_loadu_pd(re + b + 4 * q);
                i[q] = _mm256_loadu_pd(im + b + 4 * q);
            }
            transpose4(r);
            transpose4(i);
            butterfly4(r[0], i[0], r[1], i[1], w1r, w1i);
            butterfly4(r[2], i[2], r[3], i[3], w1r, w1i);
            butterfly4(r[0], i[0], r[2], i[2], w20r, w20i);
            butterfly4(r[1], i[1], r[3], i[3], w21r, w21i);
            transpose4(r);
            transpose4(i);
            for (int q = 0; q < 4; ++q) {
                _mm256_storeu_pd(re + b + 4 * q, r[q]);
                _mm256_storeu_pd(im + b + 4 * q, i[q]);
            }
        }
        start = 4;
    }
    for (int32_t half = start; half < m; half *= 2) {
        const double* wre = tre + half - 1;
        const double* wim = tim + half - 1;
        for (int32_t g = 0; g < m; g += 2 * half) {
            double* lr = re + g;
            double* li = im + g;
            double* hr = lr + half;
            double* hi = li + half;
            int32_t k = 0;
            for (; k + 4 <= half; k += 4) {
                __m256d ur = _mm256_loadu_pd(lr + k), ui = _mm256_loadu_pd(li + k);
                __m256d xr = _mm256_loadu_pd(hr + k), xi = _mm256_loadu_pd(hi + k);
                butterfly4(ur, ui, xr, xi, _mm256_loadu_pd(wre + k), _mm256_loadu_pd(wim + k));
                _mm256_storeu_pd(hr + k, xr);
                _mm256_storeu_pd(hi + k, xi);
                _mm256_storeu_pd(lr + k, ur);
                _mm256_storeu_pd(li + k, ui);
            }
            for (; k < half; ++k) {
                const double wr = wre[k], wi = wim[k];
                const double xr = hr[k], xi = hi[k];
                const double tr = wr * xr - wi * xi, ti = wr * xi + wi * xr;
                const double ur = lr[k], ui = li[k];
                hr[k] = ur - tr;
                hi[k] = ui - ti;
                lr[k] = ur + tr;
                li[k] = ui + ti;
            }
        }
    }
}

// A frame's spectrum, bins 0 .. N/2-1 in fr and fi, as the N/2 complex values
// whose transform holds the frame's even and odd samples (see istft), into
// yr and yi in natural order. Four bins a vector from bin 1 on, each value
// with the same double operations as the scalar form, so the same bits.
__attribute__((target("avx2"))) void frame_input(const StftPlan& plan, const float* fr, const float* fi,
                                                 double* yr, double* yi) {
    const int32_t h = plan.fft_size / 2;
    const double* tw = reinterpret_cast<const double*>(plan.twiddles.data());
    auto scalar = [&](int32_t k) {
        // Bin 0 is real and the Nyquist bin is zero.
        const double ar = fr[k], ai = k == 0 ? 0.0 : double(fi[k]);
        const double br = k == 0 ? 0.0 : double(fr[h - k]), bi = k == 0 ? 0.0 : -double(fi[h - k]);
        const double sr = ar + br, si = ai + bi, dr = ar - br, di = ai - bi;
        const double wr = tw[2 * k], wi = tw[2 * k + 1];
        // i * w * d, written out
        const double tr = -(wr * di + wi * dr), ti = wr * dr - wi * di;
        yr[k] = sr + tr;
        yi[k] = si + ti;
    };
    scalar(0);
    const __m256d sign = _mm256_set1_pd(-0.0);
    // Lanes 3 2 1 0 as 0 1 2 3 (0x1B): bins h-k-3 .. h-k read for bins k .. k+3.
    int32_t k = 1;
    for (; k + 4 <= h; k += 4) {
        const __m256d ar = _mm256_cvtps_pd(_mm_loadu_ps(fr + k)), ai = _mm256_cvtps_pd(_mm_loadu_ps(fi + k));
        const __m256d br = _mm256_permute4x64_pd(_mm256_cvtps_pd(_mm_loadu_ps(fr + h - k - 3)), 0x1B);
        const __m256d bi =
            _mm256_xor_pd(_mm256_permute4x64_pd(_mm256_cvtps_pd(_mm_loadu_ps(fi + h - k - 3)), 0x1B), sign);
        const __m256d sr = _mm256_add_pd(ar, br), si = _mm256_add_pd(ai, bi);
        const __m256d dr = _mm256_sub_pd(ar, br), di = _mm256_sub_pd(ai, bi);
        // Twiddles k .. k+3, interleaved, split into real and imaginary parts.
        const __m256d t0 = _mm256_loadu_pd(tw + 2 * k), t1 = _mm256_loadu_pd(tw + 2 * k + 4);
        const __m256d wr = _mm256_permute4x64_pd(_mm256_unpacklo_pd(t0, t1), 0xD8);
        const __m256d wi = _mm256_permute4x64_pd(_mm256_unpackhi_pd(t0, t1), 0xD8);
        const __m256d tr = _mm256_xor_pd(_mm256_add_pd(_mm256_mul_pd(wr, di), _mm256_mul_pd(wi, dr)), sign);
        const __m256d ti = _mm256_sub_pd(_mm256_mul_pd(wr, dr), _mm256_mul_pd(wi, di));
        _mm256_storeu_pd(yr + k, _mm256_add_pd(sr, tr));
        _mm256_storeu_pd(yi + k, _mm256_add_pd(si, ti));
    }
    for (; k < h; ++k) scalar(k);
}

// A frame's samples from its transform: sample 2m is xr[m] / N times the
// window, sample 2m + 1 xi[m] / N times it, four values of each a vector.
__attribute__((target("avx2"))) void frame_output(const StftPlan& plan, const double* xr, const double* xi,
                                                  double* row) {
    const int32_t n = plan.fft_size, h = n / 2;
    const double* win = plan.window.data();
    const __m256d nv = _mm256_set1_pd(double(n));
    int32_t m = 0;
    for (; m + 4 <= h; m += 4) {
        const __m256d a = _mm256_div_pd(_mm256_loadu_pd(xr + m), nv), b = _mm256_div_pd(_mm256_loadu_pd(xi + m), nv);
        const __m256d lo = _mm256_unpacklo_pd(a, b), hi = _mm256_unpackhi_pd(a, b);
        _mm256_storeu_pd(row + 2 * m, _mm256_mul_pd(_mm256_permute2f128_pd(lo, hi, 0x20), _mm256_loadu_pd(win + 2 * m)));
        _mm256_storeu_pd(row + 2 * m + 4,
                         _mm256_mul_pd(_mm256_permute2f128_pd(lo, hi, 0x31), _mm256_loadu_pd(win + 2 * m + 4)));
    }
    for (; m < h; ++m) {
        row[2 * m] = xr[m] / n * win[2 * m];
        row[2 * m + 1] = xi[m] / n * win[2 * m + 1];
    }
}

// Samples [k0, k1) of one spectrogram from its windowed frames: sample k sums,
// in frame order, the frames that cover position N/2 + k, and is divided by
// those frames' summed squared window. Four samples that share their frames
// take a vector, with the same operations in the same order.
__attribute__((target("avx2"))) void overlap_add_samples(const StftPlan& plan, const double* frames, int n_frames,
                                                         int64_t k0, int64_t k1, float* out, int stride) {
    const int64_t n = plan.fft_size, h = n / 2, hop = plan.hop_size;
    const double* win = plan.window.data();
    auto covering = [&](int64_t p, int64_t* first, int64_t* last) {
        *last = std::min<int64_t>(n_frames - 1, p / hop);
        *first = p < n ? 0 : (p - n) / hop + 1;
    };
    for (int64_t k = k0; k < k1;) {
        const int64_t p = h + k;
        int64_t first = 0, last = 0, first3 = 0, last3 = 0;
        covering(p, &first, &last);
        if (k + 4 <= k1) covering(p + 3, &first3, &last3);
        if (k + 4 <= k1 && first3 == first && last3 == last) {
            __m256d signal = _mm256_setzero_pd(), weight = _mm256_setzero_pd();
            for (int64_t i = first; i <= last; ++i) {
                const int64_t j = p - i * hop;
                const __m256d w = _mm256_loadu_pd(win + j);
                signal = _mm256_add_pd(signal, _mm256_loadu_pd(frames + size_t(i) * n + size_t(j)));
                weight = _mm256_add_pd(weight, _mm256_mul_pd(w, w));
            }
            float v[4];
            _mm_storeu_ps(v, _mm256_cvtpd_ps(_mm256_div_pd(signal, weight)));
            for (int l = 0; l < 4; ++l) out[(k + l) * stride] = v[l];
            k += 4;
            continue;
        }
        double signal = 0.0, weight = 0.0;
        for (int64_t i = first; i <= last; ++i) {
            const int64_t j = p - i * hop;
            signal += frames[size_t(i) * n + size_t(j)];
            weight += win[j] * win[j];
        }
        out[k * stride] = float(signal / weight);
        ++k;
    }
}

}  // namespace

void fft_inplace(const StftPlan& plan, std::complex<double>* data) { fft_radix2(plan, data, plan.fft_size); }

StftWorkers::StftWorkers(int threads) : requested_(threads) {
    try {
        for (int i = 1; i < threads; ++i) pool_.emplace_back(&StftWorkers::work, this);
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    threads_ = int(pool_.size()) + 1;
}

StftWorkers::~StftWorkers() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    start_.notify_all();
    for (std::thread& t : pool_) t.join();
}

void StftWorkers::work() {
    uint64_t seen = 0;
    for (;;) {
        const std::function<void(int64_t, int64_t)>* body = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
            body = body_;
        }
        const std::exception_ptr failed = take_parts(*body);
        std::lock_guard<std::mutex> lock(mutex_);
        if (failed && !failed_) failed_ = failed;
        if (--pending_ == 0) done_.notify_one();
    }
}

std::exception_ptr StftWorkers::take_parts(const std::function<void(int64_t, int64_t)>& body) {
    for (;;) {
        const int64_t first = next_.fetch_add(per_part_);
        if (first >= count_) return nullptr;
        try {
            body(first, std::min(count_, first + per_part_));
        } catch (...) {
            return std::current_exception();
        }
    }
}

void StftWorkers::run_parts(int64_t count, const std::function<void(int64_t, int64_t)>& body) {
    if (count <= 0) return;
    if (pool_.empty() || count == 1) {
        body(0, count);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        count_ = count;
        // Parts a few times smaller than an even share: a thread that starts
        // late, or loses its core to other work, leaves its parts to the rest.
        per_part_ = (count + k_parts_a_thread * threads_ - 1) / (k_parts_a_thread * threads_);
        next_.store(0);
        body_ = &body;
        pending_ = int(pool_.size());
        ++generation_;
    }
    start_.notify_all();
    // The workers hold body until they are done: they are awaited even when a part throws, and the
    // first failure is passed on.
    std::exception_ptr failed = take_parts(body);
    {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return pending_ == 0; });
        if (!failed) failed = failed_;
        failed_ = nullptr;
    }
    if (failed) std::rethrow_exception(failed);
}

void StftPlan::istft(const float* spec, int n_frames, int64_t n_samples, float* out, int stride, int threads) const {
    StftWorkers workers(threads);
    std::vector<double> scratch;
    istft(spec, n_frames, n_samples, out, stride, workers, scratch);
}

void StftPlan::istft(const float* spec, int n_frames, int64_t n_samples, float* out, int stride,
                     StftWorkers& workers, std::vector<double>& scratch) const {
    istft(&spec, 1, n_frames, n_samples, &out, stride, workers, scratch);
}

void StftPlan::istft(const float* const* specs, int n_specs, int n_frames, int64_t n_samples, float* const* outs,
                     int stride, StftWorkers& workers, std::vector<double>& scratch) const {
    if (n_samples <= 0 || n_specs <= 0) return;
    const int32_t n = fft_size, h = n / 2;
    const int64_t covered = n_frames >= 1 ? int64_t(n_frames - 1) * hop_size + h : 0;
    if (!stft_sizes_valid(n, hop_size) || int32_t(window.size()) != n || n_samples > covered)
        dit_fatal("[AudioDecoder] FATAL: inverse STFT of %lld samples from %d frames (fft %d, hop %d) is out of range\n",
                  (long long)n_samples, n_frames, n, hop_size);

    // Each frame's real signal comes from one transform of N/2 points: with
    // X[k + N/2] = conj(X[N/2 - k]) and w = e^(+2*pi*i/N),
    //   Y[k] = (X[k] + X[k + N/2]) + i * w^k * (X[k] - X[k + N/2]),
    // the transform of Y holds x[2m] + i * x[2m + 1]. The frames are
    // transformed on the workers, each into its own row of the scratch (kept
    // between calls: a fresh one is zeroed and faulted in on one thread).
    // Frame f of spectrogram c is row c * n_frames + f.
    const size_t rows = size_t(n_specs) * size_t(n_frames);
    if (scratch.size() < rows * n) scratch.resize(rows * n);
    double* const frames = scratch.data();
    auto transform = [&](int64_t first, int64_t last) {
        // The frame's values in natural order, then in bit-reversed order,
        // real and imaginary parts apart.
        std::vector<double> work(size_t(4) * h);
        double* yr = work.data();
        double* yi = yr + h;
        double* xr = yi + h;
        double* xi = xr + h;
        for (int64_t i = first; i < last; ++i) {
            const float* re = specs[i / n_frames];
            const float* im = re + size_t(n_frames) * h;
            frame_input(*this, re + size_t(i % n_frames) * h, im + size_t(i % n_frames) * h, yr, yi);
            for (int32_t k = 0; k < h; ++k) {
                const int32_t r = bitrev[k] / 2;
                xr[k] = yr[r];
                xi[k] = yi[r];
            }
            if (h >= 2) fft_split_stages(*this, xr, xi);
            frame_output(*this, xr, xi, frames + size_t(i) * n);
        }
    };
    workers.run_parts((int64_t)rows, transform);

    // Overlap-add by output sample, on the workers: each sample
    // sums its frames in frame order, so the result does not depend on their
    // number.
    // A part is a run of items c * n_samples + k: sample k of spectrogram c.
    auto overlap_add = [&](int64_t first, int64_t last) {
        for (int64_t ck = first; ck < last;) {
            const int64_t c = ck / n_samples;
            const int64_t k_end = std::min<int64_t>(last - c * n_samples, n_samples);
            overlap_add_samples(*this, frames + size_t(c) * size_t(n_frames) * n, n_frames, ck - c * n_samples, k_end,
                                outs[c], stride);
            ck = c * n_samples + k_end;
        }
    };
    workers.run_parts(n_specs * n_samples, overlap_add);
}
