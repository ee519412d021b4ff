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

}  // namespace

void fft_inplace(const StftPlan& plan, std::complex<double>* data) { fft_radix2(plan, data, plan.fft_size); }

StftWorkers::StftWorkers(int threads) : requested_(threads) {
    try {
        for (int i = 1; i < threads; ++i) pool_.emplace_back(&StftWorkers::work, this, i);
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

void StftWorkers::work(int index) {
    uint64_t seen = 0;
    for (;;) {
        int64_t first = 0, last = 0;
        const std::function<void(int64_t, int64_t)>* body = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
            first = std::min(count_, int64_t(index) * per_part_);
            last = std::min(count_, first + per_part_);
            body = body_;
        }
        std::exception_ptr failed;
        if (first < last) {
            try {
                (*body)(first, last);
            } catch (...) {
                failed = std::current_exception();
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (failed && !failed_) failed_ = failed;
        if (--pending_ == 0) done_.notify_one();
    }
}

void StftWorkers::run_parts(int64_t count, const std::function<void(int64_t, int64_t)>& body) {
    if (count <= 0) return;
    const int64_t per_part = (count + threads_ - 1) / threads_;
    if (pool_.empty() || count == 1) {
        body(0, count);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        count_ = count;
        per_part_ = per_part;
        body_ = &body;
        pending_ = int(pool_.size());
        ++generation_;
    }
    start_.notify_all();
    // The workers hold body until they are done: they are awaited even when a part throws, and the
    // first failure is passed on.
    std::exception_ptr failed;
    try {
        body(0, std::min(count, per_part));
    } catch (...) {
        failed = std::current_exception();
    }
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
        std::vector<std::complex<double>> work((size_t)h);
        for (int64_t i = first; i < last; ++i) {
            const float* re = specs[i / n_frames];
            const float* im = re + size_t(n_frames) * h;
            const float* fr = re + size_t(i % n_frames) * h;
            const float* fi = im + size_t(i % n_frames) * h;
            for (int32_t k = 0; k < h; ++k) {
                // Bin 0 is real and the Nyquist bin is zero.
                const std::complex<double> a(fr[k], k == 0 ? 0.0 : double(fi[k]));
                const std::complex<double> b = k == 0 ? std::complex<double>(0.0, 0.0)
                                                      : std::complex<double>(fr[h - k], -double(fi[h - k]));
                const std::complex<double> s = a + b, d = a - b, w = twiddles[k];
                // i * w * d, written out
                const std::complex<double> t(-(w.real() * d.imag() + w.imag() * d.real()),
                                             w.real() * d.real() - w.imag() * d.imag());
                work[k] = s + t;
            }
            fft_radix2(*this, work.data(), h);
            double* row = frames + size_t(i) * n;
            for (int32_t m = 0; m < h; ++m) {
                row[2 * m] = work[m].real() / n * window[2 * m];
                row[2 * m + 1] = work[m].imag() / n * window[2 * m + 1];
            }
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
            const double* spec_frames = frames + size_t(c) * size_t(n_frames) * n;
            for (int64_t k = ck - c * n_samples; k < k_end; ++k) {
                const int64_t p = h + k;
                const int64_t last_frame = std::min<int64_t>(n_frames - 1, p / hop_size);
                const int64_t first_frame = p < n ? 0 : (p - n) / hop_size + 1;
                double signal = 0.0, weight = 0.0;
                for (int64_t i = first_frame; i <= last_frame; ++i) {
                    const int64_t j = p - i * hop_size;
                    signal += spec_frames[size_t(i) * n + size_t(j)];
                    weight += window[j] * window[j];
                }
                outs[c][k * stride] = float(signal / weight);
            }
            ck = c * n_samples + k_end;
        }
    };
    workers.run_parts(n_specs * n_samples, overlap_add);
}
