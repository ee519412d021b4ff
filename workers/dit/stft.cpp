// Radix-2 inverse FFT and overlap-add synthesis with a periodic Hann window,
// normalised by the overlap-added squared window and cropped by half a window.
#include "stft.h"

#include <algorithm>
#include <cmath>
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

void fft_inplace(const StftPlan& plan, std::complex<double>* data) {
    const int32_t n = plan.fft_size;
    for (int32_t i = 0; i < n; ++i)
        if (i < plan.bitrev[i]) std::swap(data[i], data[plan.bitrev[i]]);
    for (int32_t half = 1; half < n; half *= 2) {
        const int32_t size = 2 * half, stride = n / size;
        for (int32_t g = 0; g < n; g += size) {
            for (int32_t k = 0; k < half; ++k) {
                const std::complex<double> w = plan.twiddles[k * stride], x = data[g + k + half];
                // Written out: the library's complex product adds checks for infinities.
                const std::complex<double> t(w.real() * x.real() - w.imag() * x.imag(),
                                             w.real() * x.imag() + w.imag() * x.real());
                data[g + k + half] = data[g + k] - t;
                data[g + k] = data[g + k] + t;
            }
        }
    }
}

void StftPlan::istft(const float* spec, int n_frames, int64_t n_samples, float* out, int stride, int threads) const {
    if (n_samples <= 0) return;
    const int32_t n = fft_size, h = n / 2;
    const int64_t covered = n_frames >= 1 ? int64_t(n_frames - 1) * hop_size + h : 0;
    if (!stft_sizes_valid(n, hop_size) || int32_t(window.size()) != n || n_samples > covered)
        dit_fatal("[AudioDecoder] FATAL: inverse STFT of %lld samples from %d frames (fft %d, hop %d) is out of range\n",
                  (long long)n_samples, n_frames, n, hop_size);

    // The frames are transformed on up to `threads` threads, each into its own
    // row; the overlap-add then runs in frame order, so the sums do not depend
    // on the thread count.
    std::vector<double> frames(size_t(n_frames) * n);
    const float* re = spec;
    const float* im = spec + size_t(n_frames) * h;
    const int n_threads = std::max(1, std::min(threads, n_frames));
    const int per_thread = (n_frames + n_threads - 1) / n_threads;
    std::vector<std::complex<double>> buffers(size_t(n_threads) * n);
    // Frames [first, last), with buffers[slot * N ...] as scratch.
    auto transform = [&](int first, int last) {
        std::complex<double>* work = buffers.data() + size_t(first / per_thread) * n;
        for (int i = first; i < last; ++i) {
            const float* fr = re + size_t(i) * h;
            const float* fi = im + size_t(i) * h;
            work[0] = std::complex<double>(fr[0], 0.0);
            work[h] = std::complex<double>(0.0, 0.0);
            for (int32_t j = 1; j < h; ++j) {
                work[j] = std::complex<double>(fr[j], fi[j]);
                work[n - j] = std::complex<double>(fr[j], -double(fi[j]));
            }
            fft_inplace(*this, work);
            double* row = frames.data() + size_t(i) * n;
            for (int32_t k = 0; k < n; ++k) row[k] = work[k].real() / n * window[k];
        }
    };
    std::vector<std::thread> pool;
    int assigned = per_thread;  // frames [0, per_thread) stay on this thread
    try {
        pool.reserve(size_t(n_threads - 1));
        for (; assigned < n_frames; assigned += per_thread)
            pool.emplace_back(transform, assigned, std::min(n_frames, assigned + per_thread));
    } catch (const std::system_error&) {
        // No thread to spare: the frames not handed out are done here.
    } catch (const std::bad_alloc&) {
    }
    transform(0, std::min(n_frames, per_thread));
    for (; assigned < n_frames; assigned += per_thread)
        transform(assigned, std::min(n_frames, assigned + per_thread));
    for (std::thread& t : pool) t.join();

    const size_t len = size_t(n_frames - 1) * hop_size + n;
    std::vector<double> signal(len, 0.0), weight(len, 0.0);
    for (int i = 0; i < n_frames; ++i) {
        const double* row = frames.data() + size_t(i) * n;
        const size_t base = size_t(i) * hop_size;
        for (int32_t k = 0; k < n; ++k) {
            signal[base + k] += row[k];
            weight[base + k] += window[k] * window[k];
        }
    }
    for (int64_t k = 0; k < n_samples; ++k) out[k * stride] = float(signal[h + k] / weight[h + k]);
}
