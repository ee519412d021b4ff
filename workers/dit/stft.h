// Inverse short-time Fourier transform of the audio decoder's spectrograms,
// in double precision on the host.
#pragma once

#include <atomic>
#include <complex>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Threads kept for the inverse transforms of one decoder: a chunk's two
// passes on fresh threads cost more than the transforms themselves.
class StftWorkers {
public:
    // threads - 1 workers beside the calling thread; fewer when the system
    // refuses more (threads() then counts those made).
    explicit StftWorkers(int threads);
    ~StftWorkers();
    StftWorkers(const StftWorkers&) = delete;
    StftWorkers& operator=(const StftWorkers&) = delete;

    int threads() const { return threads_; }
    int requested() const { return requested_; }  // the count asked for, threads() or more
    // body(first, last) over [0, count) in contiguous parts, a few for each
    // thread, taken by whichever thread (this one among them) is free first;
    // returns when every part is done, rethrowing the first exception a part
    // threw (a thread whose part threw takes no more).
    void run_parts(int64_t count, const std::function<void(int64_t, int64_t)>& body);

private:
    void work();
    // Runs parts of the current call until none is left; the exception of a part that threw.
    std::exception_ptr take_parts(const std::function<void(int64_t, int64_t)>& body);

    static const int k_parts_a_thread = 4;

    int threads_ = 1, requested_ = 1;
    std::vector<std::thread> pool_;
    std::mutex mutex_;
    std::condition_variable start_, done_;
    uint64_t generation_ = 0;  // one a run_parts call
    bool stopping_ = false;
    int pending_ = 0;          // workers still on the current call
    int64_t count_ = 0, per_part_ = 0;
    std::atomic<int64_t> next_{0};  // the first item no thread has taken yet
    const std::function<void(int64_t, int64_t)>* body_ = nullptr;
    std::exception_ptr failed_;  // a worker's part that threw in the current call
};

// Tables of one transform size, computed once per decoder.
struct StftPlan {
    int32_t fft_size = 0;                        // N, a power of two
    int32_t hop_size = 0;                        // samples between neighbouring frames
    std::vector<double> window;                  // periodic Hann, N entries, window[0] = 0
    std::vector<std::complex<double>> twiddles;  // e^(+2*pi*i*k/N) for k < N/2
    std::vector<int32_t> bitrev;                 // index j with its lowest log2(N) bits reversed
    // Each stage's twiddles of a transform of N/2 points (stage `half` at
    // half - 1): N/2 - 1 real parts, then as many imaginary parts; empty below N = 4.
    std::vector<double> split_twiddles;

    StftPlan() = default;
    // Builds no tables when fft_size <= 0.
    StftPlan(int32_t fft_size, int32_t hop_size);

    // Turns a spectrogram of n_frames frames into n_samples samples written to
    // out[0], out[stride], ... The spectrogram holds n_frames rows of N/2 real
    // parts, then as many rows of imaginary parts (bins 0 .. N/2-1; the
    // imaginary part of bin 0 is ignored and the Nyquist bin is zero). Ends the
    // process when the plan has no tables or n_samples exceeds what the frames
    // cover, (n_frames - 1) * hop + N/2. The frames' transforms and the
    // overlap-add run on up to `threads` threads; the result does not depend
    // on their number.
    void istft(const float* spec, int n_frames, int64_t n_samples, float* out, int stride, int threads = 1) const;
    // The same on kept workers, the frames held in scratch between calls.
    void istft(const float* spec, int n_frames, int64_t n_samples, float* out, int stride, StftWorkers& workers,
               std::vector<double>& scratch) const;
    // n_specs spectrograms of the same size at once, specs[c] into outs[c]
    // (the channels of a decoded chunk): each pass runs over all of them, so
    // the workers start twice a call, not twice a spectrogram.
    void istft(const float* const* specs, int n_specs, int n_frames, int64_t n_samples, float* const* outs,
               int stride, StftWorkers& workers, std::vector<double>& scratch) const;
};

// True when a plan of these sizes can run: N a power of two of at least 2 and
// a hop of 1 .. N/2, so that every output position has a non-zero window sum.
bool stft_sizes_valid(int32_t fft_size, int32_t hop_size);

// data[k] = sum over n of data[n] * e^(+2*pi*i*k*n/N), unscaled, in place.
void fft_inplace(const StftPlan& plan, std::complex<double>* data);
