// The audio decoder's model, graph and chunked decode.
#include "decoder.h"

#include "ovra-platform.h"

#include <new>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "fatal.h"
#include "model_file.h"
#include "ovra-alloc.h"
#include "ovra-cpu.h"

namespace {

// time and frequency factors of blocks 0 .. 7
const int32_t k_time_factor[8] = {1, 2, 2, 1, 1, 1, 1, 1};
const int32_t k_freq_factor[8] = {1, 2, 2, 2, 2, 4, 2, 2};

// Transform sizes past this are no audio decoder's; the plan's tables grow with it.
const int32_t k_max_fft_size = 65536;

const int k_sched_nodes = 4096;
const int k_graph_nodes = 4096;
const int k_graph_tensors = 1024;

// Spectrogram frames a latent frame grows into: the product of the time factors.
int32_t spectrogram_frames_per_latent() {
    int32_t n = 1;
    for (int32_t f : k_time_factor) n *= f;
    return n;
}

// A u32 key, 0 when absent; values past int32 are refused.
int32_t read_key(const okto_context* okto, const char* path, const char* key) {
    const int64_t id = okto_find_key(okto, key);
    if (id < 0) return 0;
    const uint32_t v = okto_get_val_u32(okto, id);
    if (v > (uint32_t)INT32_MAX) dit_fatal("[AudioDecoder] FATAL: %s: %s = %u is out of range\n", path, key, v);
    return (int32_t)v;
}

// x + ib * sin(a * x)^2, with a and ib broadcast per channel.
ovra_tensor* snake(ovra_context* ctx, ovra_tensor* x, ovra_tensor* a, ovra_tensor* ib) {
    ovra_tensor* t = ovra_mul(ctx, x, a);
    t = ovra_sin(ctx, t);
    t = ovra_sqr(ctx, t);
    t = ovra_mul(ctx, t, ib);
    return ovra_add(ctx, x, t);
}

// A bias vector over channels, broadcast over width and height.
ovra_tensor* channel_bias(ovra_context* ctx, ovra_tensor* bias) {
    return ovra_reshape_3d(ctx, bias, 1, 1, ovra_nelements(bias));
}

}  // namespace

std::vector<DecodeChunk> plan_decode_chunks(int32_t T, int32_t chunk_frames, int32_t overlap,
                                            int32_t samples_per_latent, int64_t start_sample,
                                            bool first_chunk_only) {
    std::vector<DecodeChunk> chunks;
    const int64_t S = samples_per_latent;
    const int32_t last = T > chunk_frames ? T - chunk_frames : 0;
    const int32_t step = chunk_frames - overlap;
    int64_t pos = start_sample;
    if (pos == (int64_t)T * S) return chunks;

    for (int32_t s = 0;; s += step) {
        s = std::min(s, last);
        const int32_t e = std::min(s + chunk_frames, T);
        const int32_t keep = s == last ? e : e - overlap / 2;
        if ((int64_t)keep * S > pos) {
            chunks.push_back({s, e, pos, (int64_t)keep * S});
            pos = (int64_t)keep * S;
            if (first_chunk_only) break;
        }
        if (s == last) break;
    }
    return chunks;
}

void AudioDecoder::load(const char* path) {
    MappedOktoFile file;
    if (!file.open(path)) dit_fatal("[AudioDecoder] FATAL: cannot load %s\n", path);

    latent_channels = read_key(file.okto, path, "audio_decoder.latent_channels");
    chunk_frames = read_key(file.okto, path, "audio_decoder.chunk_frames");
    chunk_overlap = read_key(file.okto, path, "audio_decoder.chunk_overlap");
    samples_per_latent = read_key(file.okto, path, "audio_decoder.samples_per_latent");
    const int32_t hop_size = read_key(file.okto, path, "audio_decoder.hop_size");
    const int32_t fft_size = read_key(file.okto, path, "audio_decoder.fft_size");

    // A chunk step of zero or less would never advance through the sequence.
    if (chunk_frames <= chunk_overlap)
        dit_fatal("[AudioDecoder] FATAL: %s: chunk_frames %d must exceed chunk_overlap %d\n", path, chunk_frames,
                  chunk_overlap);
    // Other sizes would index outside the transform's tables.
    if (fft_size < 2 || (fft_size & (fft_size - 1)) != 0)
        dit_fatal("[AudioDecoder] FATAL: %s: fft_size %d is not a power of two\n", path, fft_size);
    if (fft_size > k_max_fft_size)
        dit_fatal("[AudioDecoder] FATAL: %s: fft_size %d is larger than %d\n", path, fft_size, k_max_fft_size);
    if (!stft_sizes_valid(fft_size, hop_size))
        dit_fatal("[AudioDecoder] FATAL: %s: hop_size %d must lie in 1 .. fft_size/2 (%d)\n", path, hop_size,
                  fft_size / 2);
    if (latent_channels <= 0)
        dit_fatal("[AudioDecoder] FATAL: %s: latent_channels must be positive\n", path);
    // Without samples a frame every decode would answer "ok 0"; past what the
    // spectrogram frames of a latent frame cover, the transform cannot fill them.
    if (samples_per_latent <= 0)
        dit_fatal("[AudioDecoder] FATAL: %s: samples_per_latent must be positive (missing or 0)\n", path);
    const int32_t frames_per_latent = spectrogram_frames_per_latent();
    if (samples_per_latent > frames_per_latent * hop_size)
        dit_fatal("[AudioDecoder] FATAL: %s: samples_per_latent %d exceeds the %d samples of %d spectrogram frames "
                  "of hop_size %d\n",
                  path, samples_per_latent, frames_per_latent * hop_size, frames_per_latent, hop_size);
    stft = StftPlan(fft_size, hop_size);

    host_threads = backend_thread_count(ovra_cpu_count());
    backends = acquire_backends("AudioDecoder");
    holds_backends = true;
    sched = backends.new_scheduler(k_sched_nodes);

    weights.init(128);
    auto weight = [&](const std::string& name) { return weights.create_tensor(file, name.c_str()); };
    act_alpha = weight("bottleneck.act.alpha");
    act_inverse_beta = weight("bottleneck.act.inverse_beta");
    act2_alpha = weight("bottleneck.act2.alpha");
    act2_inverse_beta = weight("bottleneck.act2.inverse_beta");
    conv1_weight = weight("bottleneck.conv1.weight");
    conv1_bias = weight("bottleneck.conv1.bias");
    conv2_weight = weight("bottleneck.conv2.weight");
    conv2_bias = weight("bottleneck.conv2.bias");
    shortcut_weight = weight("bottleneck.shortcut.weight");
    shortcut_bias = weight("bottleneck.shortcut.bias");
    for (int i = 0; i < 8; ++i) {
        const std::string prefix = "block." + std::to_string(i);
        DecoderBlock& b = blocks[i];
        b.alpha = weight(prefix + ".alpha");
        b.inverse_beta = weight(prefix + ".inverse_beta");
        b.conv1_weight = weight(prefix + ".conv1.weight");
        b.conv1_bias = weight(prefix + ".conv1.bias");
        b.upsample_weight = weight(prefix + ".upsample.weight");
        b.shortcut_weight = weight(prefix + ".shortcut.weight");
        b.bias = weight(prefix + ".bias");
        b.time_factor = k_time_factor[i];
        b.freq_factor = k_freq_factor[i];
    }
    output_weight = weight("output.weight");
    output_bias = weight("output.bias");

    // The latents enter the first products row by row.
    if (shortcut_weight->ne[0] != latent_channels || conv1_weight->ne[0] != latent_channels)
        dit_fatal("[AudioDecoder] FATAL: %s: bottleneck weights do not take %d latent channels\n", path,
                  latent_channels);
    check_shapes(path);

    if (!weights.upload(backends.main)) std::exit(1);
    file.close();
    graph_ctx = nullptr;
    graph_frames = 0;
}

// The graph's sizes for a one-frame chunk, block by block: every size a
// kernel adds or removes is the same for longer chunks, whose heights are
// larger, so a file that fits here fits every chunk.
void AudioDecoder::check_shapes(const char* path) const {
    const char* tag = "[AudioDecoder]";
    auto vec = [&](const ovra_tensor* t, int64_t n) { require_dims(tag, path, t, {n}); };
    // A padded convolution's output size, which must leave at least one position.
    auto conv_out = [&](const ovra_tensor* kernel, int dim, int64_t in, int padding) {
        const int64_t out = in + 2 * padding - kernel->ne[dim] + 1;
        if (out < 1)
            dit_fatal("[AudioDecoder] FATAL: %s: tensor %s is %lld wide in dimension %d, more than its input of "
                      "%lld with padding %d\n",
                      path, ovra_get_name(kernel), (long long)kernel->ne[dim], dim, (long long)in, padding);
        return out;
    };

    const int64_t L = latent_channels;
    const int64_t C = shortcut_weight->ne[1], C1 = conv1_weight->ne[1];
    require_dims(tag, path, shortcut_weight, {L, C});
    vec(shortcut_bias, C);
    vec(act_alpha, L);
    vec(act_inverse_beta, L);
    require_dims(tag, path, conv1_weight, {L, C1});
    vec(conv1_bias, C1);
    vec(act2_alpha, C1);
    vec(act2_inverse_beta, C1);
    require_dims(tag, path, conv2_weight, {C1, C});
    vec(conv2_bias, C);
    if (C % 8 != 0)
        dit_fatal("[AudioDecoder] FATAL: %s: the bottleneck gives %lld channels, not a multiple of 8\n", path,
                  (long long)C);

    int64_t W = 8, H = 1, Cin = C / 8;
    for (int b = 0; b < 8; ++b) {
        const DecoderBlock& k = blocks[b];
        if (b == 1) {
            if (Cin % 2 != 0)
                dit_fatal("[AudioDecoder] FATAL: %s: block 0 gives %lld channels, which do not split into two "
                          "halves\n",
                          path, (long long)Cin);
            Cin /= 2;
        }
        const int64_t fw = k.freq_factor, ft = k.time_factor;
        require_dims(tag, path, k.alpha, {1, 1, Cin});
        require_dims(tag, path, k.inverse_beta, {1, 1, Cin});
        require_dims(tag, path, k.conv1_weight, {k.conv1_weight->ne[0], k.conv1_weight->ne[1], Cin, Cin});
        vec(k.conv1_bias, Cin);
        const int64_t W1 = conv_out(k.conv1_weight, 0, W, 1), H1 = conv_out(k.conv1_weight, 1, H, 1);
        const int64_t Cu = k.upsample_weight->ne[3];
        require_dims(tag, path, k.upsample_weight, {k.upsample_weight->ne[0], k.upsample_weight->ne[1], Cin, Cu});
        const int64_t Wu = conv_out(k.upsample_weight, 0, W1, 1), Hu = conv_out(k.upsample_weight, 1, H1, 1);
        if (Cu % (fw * ft) != 0)
            dit_fatal("[AudioDecoder] FATAL: %s: tensor %s gives %lld channels, not a multiple of %lld\n", path,
                      ovra_get_name(k.upsample_weight), (long long)Cu, (long long)(fw * ft));
        const int64_t Cout = Cu / (fw * ft);
        require_dims(tag, path, k.shortcut_weight, {1, 1, Cin, Cout});
        vec(k.bias, Cout);
        // Resized, the shuffled output is cropped from half a factor in; otherwise it meets the shortcut as it is.
        const bool resized = fw > 1 || ft > 1;
        const bool fits = resized ? fw * Wu >= fw * W + fw / 2 && ft * Hu >= ft * H + ft / 2 : Wu == W && Hu == H;
        if (!fits)
            dit_fatal("[AudioDecoder] FATAL: %s: tensor %s gives %lld x %lld positions, fewer than the %lld x %lld "
                      "the block is cropped from\n",
                      path, ovra_get_name(k.upsample_weight), (long long)(fw * Wu), (long long)(ft * Hu),
                      (long long)(fw * W + (resized ? fw / 2 : 0)), (long long)(ft * H + (resized ? ft / 2 : 0)));
        W *= fw;
        H *= ft;
        Cin = Cout;
    }
    const int64_t OC = output_weight->ne[3];
    require_dims(tag, path, output_weight, {output_weight->ne[0], output_weight->ne[1], Cin, OC});
    vec(output_bias, OC);
    conv_out(output_weight, 0, W, 3);
    conv_out(output_weight, 1, H, 3);
}

ovra_tensor* AudioDecoder::conv2d(ovra_context* ctx, ovra_tensor* kernel, ovra_tensor* x, int padding) {
    ovra_tensor* x4 = ovra_reshape_4d(ctx, x, x->ne[0], x->ne[1], x->ne[2], 1);
    ovra_tensor* y = ovra_conv_2d_direct(ctx, kernel, x4, 1, 1, padding, padding, 1, 1);
    return ovra_reshape_3d(ctx, y, y->ne[0], y->ne[1], y->ne[2]);
}

// The bias is added to the convolution's own four-dimensional result, not to
// a view of it, so the sum (and a snake after it) takes the convolution's
// memory and the CPU backend stores the sum from the convolution itself; the
// result keeps that shape, a last dimension of 1.
ovra_tensor* AudioDecoder::conv2d_biased(ovra_context* ctx, ovra_tensor* kernel, ovra_tensor* x, int padding,
                                         ovra_tensor* bias) {
    ovra_tensor* x4 = ovra_reshape_4d(ctx, x, x->ne[0], x->ne[1], x->ne[2], 1);
    return ovra_add(ctx, ovra_conv_2d_direct(ctx, kernel, x4, 1, 1, padding, padding, 1, 1), channel_bias(ctx, bias));
}

ovra_tensor* AudioDecoder::build_block(ovra_context* ctx, ovra_cgraph* gf, const DecoderBlock& block,
                                       ovra_tensor* x) {
    const int64_t W = x->ne[0], H = x->ne[1];
    const int32_t fw = block.freq_factor, ft = block.time_factor;
    const bool resized = fw > 1 || ft > 1;

    // The graph takes the block's first snake, then the shortcut, then the
    // rest: the snake comes right after the sum that made x, and the shortcut
    // is ready before the up-sampling convolution, whose outputs it meets.
    ovra_tensor* h = snake(ctx, x, block.alpha, block.inverse_beta);
    ovra_build_forward_expand(gf, h);
    ovra_tensor* sc = conv2d(ctx, block.shortcut_weight, x, 0);
    ovra_build_forward_expand(gf, sc);
    if (resized) sc = ovra_interpolate(ctx, sc, fw * W, ft * H, sc->ne[2], 1, OVRA_SCALE_MODE_NEAREST);
    const int64_t C = sc->ne[2];

    h = conv2d_biased(ctx, block.conv1_weight, h, 1, block.conv1_bias);
    h = snake(ctx, h, block.alpha, block.inverse_beta);

    ovra_tensor* u = conv2d(ctx, block.upsample_weight, h, 1);
    if (fw > 1) {
        // Output column fw*x + k of channel m comes from column x of channel k + fw*m.
        const int64_t Wu = u->ne[0], Hu = u->ne[1], Cu = u->ne[2];
        u = ovra_reshape_4d(ctx, u, Wu, Hu, fw, Cu / fw);
        u = ovra_cont(ctx, ovra_permute(ctx, u, 1, 2, 0, 3));
        u = ovra_reshape_3d(ctx, u, fw * Wu, Hu, Cu / fw);
    }
    if (ft > 1) {
        // Output row ft*y + k of channel m comes from row y of channel k + ft*m.
        const int64_t Wu = u->ne[0], Hu = u->ne[1], Cu = u->ne[2];
        u = ovra_reshape_4d(ctx, u, Wu, Hu, ft, Cu / ft);
        u = ovra_cont(ctx, ovra_permute(ctx, u, 0, 2, 1, 3));
        u = ovra_reshape_3d(ctx, u, Wu, ft * Hu, Cu / ft);
    }
    if (resized) {
        const size_t offset = (size_t)(fw / 2) * u->nb[0] + (size_t)(ft / 2) * u->nb[1];
        u = ovra_view_3d(ctx, u, fw * W, ft * H, C, u->nb[1], u->nb[2], offset);
    }
    return ovra_add(ctx, ovra_add(ctx, u, sc), channel_bias(ctx, block.bias));
}

void AudioDecoder::build_graph(int32_t n) {
    if (graph_ctx) {
        ovra_backend_sched_reset(sched);
        ovra_free(graph_ctx);
        graph_ctx = nullptr;
        graph_frames = 0;
    }

    graph_mem.resize(ovra_tensor_overhead() * k_graph_tensors + ovra_graph_overhead_custom(k_graph_nodes, false));
    ovra_init_params params = {graph_mem.size(), graph_mem.data(), true};
    ovra_context* ctx = ovra_init(params);
    if (!ctx) throw std::bad_alloc();  // logged with its size

    input = ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, latent_channels, n);
    ovra_set_input(input);

    ovra_tensor* s = ovra_add(ctx, ovra_mul_mat(ctx, shortcut_weight, input), shortcut_bias);
    ovra_tensor* h = snake(ctx, input, act_alpha, act_inverse_beta);
    h = ovra_add(ctx, ovra_mul_mat(ctx, conv1_weight, h), conv1_bias);
    h = snake(ctx, h, act2_alpha, act2_inverse_beta);
    h = ovra_add(ctx, ovra_add(ctx, ovra_mul_mat(ctx, conv2_weight, h), conv2_bias), s);

    // Channel c of frame t becomes pixel (c mod 8, t) of image channel c / 8.
    const int64_t C = h->ne[0];
    ovra_tensor* image = ovra_reshape_3d(ctx, h, 8, C / 8, n);
    image = ovra_cont(ctx, ovra_permute(ctx, image, 0, 2, 1, 3));

    graph = ovra_new_graph_custom(ctx, k_graph_nodes, false);
    ovra_tensor* x = build_block(ctx, graph, blocks[0], image);
    const int64_t K = x->ne[2];
    // Each half of the channels is one contiguous run of x, read where it lies: a copy of it
    // would be one more pass, on one thread, between the blocks.
    ovra_tensor* halves[2];
    for (int i = 0; i < 2; ++i) {
        halves[i] = ovra_view_3d(ctx, x, x->ne[0], x->ne[1], K / 2, x->nb[1], x->nb[2], (size_t)i * (K / 2) * x->nb[2]);
    }
    ovra_tensor* outs[2];
    for (int i = 0; i < 2; ++i) {
        ovra_tensor* y = halves[i];
        for (int b = 1; b < 8; ++b) y = build_block(ctx, graph, blocks[b], y);
        y = conv2d_biased(ctx, output_weight, y, 3, output_bias);
        ovra_set_output(y);
        outs[i] = y;
    }
    out_left = outs[0];
    out_right = outs[1];

    // The inverse transform reads N/2 bins, a real and an imaginary plane.
    if (out_left->ne[0] != stft.fft_size / 2 || out_left->ne[2] != 2)
        dit_fatal("[AudioDecoder] FATAL: spectrogram of %lld bins x %lld planes does not fit fft_size %d\n",
                  (long long)out_left->ne[0], (long long)out_left->ne[2], stft.fft_size);

    ovra_build_forward_expand(graph, out_left);
    ovra_build_forward_expand(graph, out_right);
    graph_ctx = ctx;

    require_schedulable(sched, graph, "[AudioDecoder]");
    // Past the check above, only the graph's buffers can be missing: memory ran out.
    if (!ovra_backend_sched_alloc_graph(sched, graph))
        dit_fatal("[AudioDecoder] out of memory for the buffers of the graph of %d frames\n"
                  "[AudioDecoder] FATAL: graph allocation failed for %d frames\n",
                  n, n);
    graph_frames = n;
    ovra_plat_log_printf("[AudioDecoder] graph: %d nodes for %d frames\n", ovra_graph_n_nodes(graph), n);
}

void AudioDecoder::decode_chunk(const float* latents, int32_t n, float* out) {
    if (n != graph_frames) build_graph(n);
    ovra_backend_tensor_set(input, latents, 0, (size_t)n * latent_channels * sizeof(float));

    if (!cpu_pool) {
        // As many threads as the backend may be set to use: a graph asking for more would get fewer.
        ovra_threadpool_params params = ovra_threadpool_params_default(std::max(host_threads, ovra_cpu_count()));
        cpu_pool.reset(ovra_threadpool_new(&params));
    }
    ovra_backend_cpu_set_threadpool(backends.cpu, cpu_pool.get());
    const enum ovra_status status = ovra_backend_sched_graph_compute(sched, graph);
    // Detaching pauses the pool, and the next graph's start wakes it.
    ovra_backend_cpu_set_threadpool(backends.cpu, nullptr);
    if (status == OVRA_STATUS_ALLOC_FAILED)
        dit_fatal("[AudioDecoder] out of memory while computing the graph of %d frames\n"
                  "[AudioDecoder] FATAL: graph computation failed for %d frames (status %d)\n",
                  n, n, (int)status);
    if (status != OVRA_EXIT_SUCCESS)
        dit_fatal("[AudioDecoder] FATAL: graph computation failed for %d frames (status %d)\n", n, (int)status);

    const int64_t n_samples = (int64_t)n * samples_per_latent;
    ovra_tensor* outs[2] = {out_left, out_right};
    if (!stft_workers || stft_workers->requested() != host_threads) {
        stft_workers.reset();
        stft_workers.reset(new StftWorkers(host_threads));
    }
    // Spectrograms in host memory are read where they are; others are copied out first.
    const size_t n_spec = (size_t)ovra_nelements(out_left);
    const float* specs[2];
    for (int c = 0; c < 2; ++c) {
        if (outs[c]->buffer != nullptr && ovra_backend_buffer_is_host(outs[c]->buffer) && ovra_is_contiguous(outs[c])) {
            specs[c] = static_cast<const float*>(outs[c]->data);
        } else {
            spec_buf[c].resize(n_spec);
            ovra_backend_tensor_get(outs[c], spec_buf[c].data(), 0, n_spec * sizeof(float));
            specs[c] = spec_buf[c].data();
        }
    }
    float* channels[2] = {out, out + 1};
    stft.istft(specs, 2, (int)out_left->ne[1], n_samples, channels, 2, *stft_workers, stft_frames);
}

std::vector<float> AudioDecoder::decode(const float* latents, int32_t T, int64_t start_sample,
                                        bool first_chunk_only) {
    if (start_sample < 0)
        dit_fatal("[AudioDecoder] FATAL: start_sample %lld is negative\n", (long long)start_sample);
    const int64_t S = samples_per_latent;
    const std::vector<DecodeChunk> chunks =
        plan_decode_chunks(T, chunk_frames, chunk_overlap, samples_per_latent, start_sample, first_chunk_only);
    // Room for the whole result first: a decode that cannot hold it fails before any chunk runs.
    size_t n_pairs = 0;
    for (const DecodeChunk& c : chunks) n_pairs += (size_t)(c.sample_end - c.sample_begin);
    std::vector<float> result;
    result.reserve(n_pairs * 2);
    std::vector<float> chunk;
    for (const DecodeChunk& c : chunks) {
        const int32_t n = c.frame_end - c.frame_begin;
        chunk.assign((size_t)n * S * 2, 0.0f);
        decode_chunk(latents + (size_t)c.frame_begin * latent_channels, n, chunk.data());
        const int64_t from = c.sample_begin - (int64_t)c.frame_begin * S;
        const int64_t to = c.sample_end - (int64_t)c.frame_begin * S;
        result.insert(result.end(), chunk.begin() + from * 2, chunk.begin() + to * 2);
    }
    return result;
}

void AudioDecoder::PoolFree::operator()(ovra_threadpool* pool) const { ovra_threadpool_free(pool); }

void AudioDecoder::release() {
    if (graph_ctx) {
        ovra_free(graph_ctx);
        graph_ctx = nullptr;
        graph = nullptr;
        graph_frames = 0;
    }
    ovra_backend_sched_free(sched);
    sched = nullptr;
    weights.free();
    cpu_pool.reset();
    if (holds_backends) {
        release_backends();
        holds_backends = false;
    }
}
