// The audio decoder: latent frames through a bottleneck and eight up-sampling
// blocks with Snake activations into one spectrogram per stereo channel, then
// the inverse STFT on the host. Long inputs are decoded in overlapping chunks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "backends.h"
#include "model_file.h"
#include "stft.h"

struct ovra_threadpool;

// One chunk of the decode: latent frames [frame_begin, frame_end) are run
// through the network and the per-channel samples [sample_begin, sample_end)
// (counted from the start of the sequence) are kept.
struct DecodeChunk {
    int32_t frame_begin;
    int32_t frame_end;
    int64_t sample_begin;
    int64_t sample_end;
};

// The chunks a decode of T frames runs, in order. Neighbouring chunks overlap
// by `overlap` frames and are cut in the middle of the overlap; the last chunk
// is aligned to the end. Chunks whose kept part ends at or before
// start_sample are left out; with first_chunk_only only the first remaining
// one is kept. Needs chunk_frames > overlap >= 0 and start_sample >= 0.
std::vector<DecodeChunk> plan_decode_chunks(int32_t T, int32_t chunk_frames, int32_t overlap,
                                            int32_t samples_per_latent, int64_t start_sample,
                                            bool first_chunk_only);

struct DecoderBlock {
    ovra_tensor* alpha = nullptr;
    ovra_tensor* inverse_beta = nullptr;
    ovra_tensor* conv1_weight = nullptr;
    ovra_tensor* conv1_bias = nullptr;
    ovra_tensor* upsample_weight = nullptr;
    ovra_tensor* shortcut_weight = nullptr;
    ovra_tensor* bias = nullptr;
    int32_t time_factor = 1;  // multiplies ne1 (time)
    int32_t freq_factor = 1;  // multiplies ne0 (frequency)
};

struct AudioDecoder {
    int32_t latent_channels = 0;
    int32_t chunk_frames = 0;
    int32_t chunk_overlap = 0;
    int32_t samples_per_latent = 0;
    StftPlan stft;

    ovra_tensor* act_alpha = nullptr;
    ovra_tensor* act_inverse_beta = nullptr;
    ovra_tensor* act2_alpha = nullptr;
    ovra_tensor* act2_inverse_beta = nullptr;
    ovra_tensor* conv1_weight = nullptr;
    ovra_tensor* conv1_bias = nullptr;
    ovra_tensor* conv2_weight = nullptr;
    ovra_tensor* conv2_bias = nullptr;
    ovra_tensor* shortcut_weight = nullptr;
    ovra_tensor* shortcut_bias = nullptr;
    DecoderBlock blocks[8];
    ovra_tensor* output_weight = nullptr;
    ovra_tensor* output_bias = nullptr;

    BackendPair backends;
    ovra_backend_sched_t sched = nullptr;
    WeightCtx weights;

    std::vector<uint8_t> graph_mem;
    ovra_context* graph_ctx = nullptr;
    ovra_cgraph* graph = nullptr;
    ovra_tensor* input = nullptr;  // F32 {latent_channels, n}
    ovra_tensor* out_left = nullptr;
    ovra_tensor* out_right = nullptr;
    int32_t graph_frames = 0;      // n of the cached graph, 0 when none
    std::vector<float> spec_buf[2];  // spectrograms copied out of device memory
    bool holds_backends = false;   // a reference on the shared pair is held
    int host_threads = 1;          // threads of the inverse STFT, as many as the CPU backend's
    std::unique_ptr<StftWorkers> stft_workers;  // made for host_threads threads
    // The CPU backend's threads while a chunk's graph runs, asleep between
    // graphs: threads polling for the next graph would hold the CPUs the
    // inverse STFT's workers need. Made at the first chunk.
    struct PoolFree {
        void operator()(ovra_threadpool* pool) const;
    };
    std::unique_ptr<ovra_threadpool, PoolFree> cpu_pool;
    std::vector<double> stft_frames;            // the inverse STFT's frames, kept between chunks

    AudioDecoder() = default;
    AudioDecoder(const AudioDecoder&) = delete;
    AudioDecoder& operator=(const AudioDecoder&) = delete;
    ~AudioDecoder() { release(); }

    // Loads the model file and uploads its weights; ends the process on any failure.
    void load(const char* path);
    // Interleaved stereo samples of T frames of latents (T x latent_channels
    // floats, frame by frame), from start_sample on.
    std::vector<float> decode(const float* latents, int32_t T, int64_t start_sample, bool first_chunk_only);
    // n frames into n x samples_per_latent stereo pairs at out.
    void decode_chunk(const float* latents, int32_t n, float* out);

    // Ends the process unless the tensors' shapes fit the graph together.
    void check_shapes(const char* path) const;
    void build_graph(int32_t n);
    ovra_tensor* build_block(ovra_context* ctx, ovra_cgraph* gf, const DecoderBlock& block, ovra_tensor* x);
    ovra_tensor* conv2d(ovra_context* ctx, ovra_tensor* kernel, ovra_tensor* x, int padding);
    ovra_tensor* conv2d_biased(ovra_context* ctx, ovra_tensor* kernel, ovra_tensor* x, int padding, ovra_tensor* bias);

    // The cached graph, the scheduler, the weights, then the reference on the backends.
    void release();
};
