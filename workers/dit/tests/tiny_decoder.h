// A tiny audio-decoder model with seeded random weights, written as an okto
// file, plus every weight as a raw float32 file and a manifest for the NumPy
// reference (decoder_ref.py).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "okto-writer.h"
#include "raw_dump.h"

namespace tiny_decoder {

struct Spec {
    uint32_t latent_channels = 3;
    uint32_t chunk_frames = 4;
    uint32_t chunk_overlap = 2;
    uint32_t samples_per_latent = 2048;  // four spectrogram frames of hop 512 per latent frame
    uint32_t hop_size = 512;
    uint32_t fft_size = 4096;            // 8 columns widened 256 times: 2048 bins
    std::vector<std::string> omit;       // tensors left out of the file
    std::vector<std::string> omit_keys;  // keys left out, such as "audio_decoder.hop_size"
    std::string retyped;                 // a tensor stored as retyped_as, zero bytes
    std::map<std::string, std::vector<int64_t>> reshaped;  // tensors written with these dimensions instead
    ovra_type retyped_as = OVRA_TYPE_F32;
    // Channel counts: the bottleneck's hidden width and output (a multiple of 8:
    // 8-column image channels), then each block's output, block 0's for both
    // stereo halves together, the later blocks' for one half.
    int64_t bottleneck_hidden = 5;
    int64_t bottleneck_channels = 16;
    int64_t block_channels[8] = {4, 2, 2, 2, 2, 2, 2, 2};
};

// The default channel counts: the bottleneck makes 16 (two 8-column image
// channels), block 0 makes 4 (two per stereo half), the later blocks keep 2.
// Wider models scale each weight's spread by the square root of its fan-in
// against the default's, so activations keep their size.
struct Writer {
    const Spec& spec;
    okto_writer::file file;
    std::string dir;
    std::string manifest;
    std::mt19937 rng{1234};

    bool omitted(const std::string& name) const {
        for (const std::string& o : spec.omit)
            if (o == name) return true;
        return false;
    }

    void add(const std::string& name, std::vector<int64_t> ne, float scale, float offset = 0.0f,
             double fan_in_ratio = 1.0) {
        if (fan_in_ratio != 1.0) scale = (float)(scale * std::sqrt(fan_in_ratio));
        const auto shape = spec.reshaped.find(name);
        if (shape != spec.reshaped.end()) ne = shape->second;
        size_t n = 1;
        for (int64_t d : ne) n *= (size_t)d;
        std::normal_distribution<float> dist(0.0f, 1.0f);
        std::vector<float> v(n);
        for (float& x : v) x = offset + scale * dist(rng);
        if (omitted(name)) return;
        if (name == spec.retyped) {
            file.tensor(name, spec.retyped_as, ne);
            return;
        }
        file.tensor(name, OVRA_TYPE_F32, ne, v);
        raw_dump::write(dir, manifest, name, v, ne);
    }

    // Snake parameters around 1, per channel.
    void snake(const std::string& prefix, std::vector<int64_t> ne) {
        add(prefix + "alpha", ne, 0.2f, 1.0f);
        add(prefix + "inverse_beta", ne, 0.2f, 0.8f);
    }
};

// Writes the model to okto_path and the weights with their manifest into dir
// (which ends in '/'); false when a file cannot be written.
inline bool write(const std::string& okto_path, const std::string& dir, const Spec& spec = Spec()) {
    Writer w{spec, {}, dir, {}};
    const int64_t LC = spec.latent_channels, C1 = spec.bottleneck_hidden, C = spec.bottleneck_channels;
    auto key = [&](const std::string& name, uint32_t value) {
        for (const std::string& k : spec.omit_keys)
            if (k == name) return;
        w.file.set(name, value);
    };
    key("audio_decoder.latent_channels", spec.latent_channels);
    key("audio_decoder.chunk_frames", spec.chunk_frames);
    key("audio_decoder.chunk_overlap", spec.chunk_overlap);
    key("audio_decoder.samples_per_latent", spec.samples_per_latent);
    key("audio_decoder.hop_size", spec.hop_size);
    key("audio_decoder.fft_size", spec.fft_size);

    w.snake("bottleneck.act.", {LC});
    w.snake("bottleneck.act2.", {C1});
    w.add("bottleneck.conv1.weight", {LC, C1}, 0.5f);
    w.add("bottleneck.conv1.bias", {C1}, 0.1f);
    w.add("bottleneck.conv2.weight", {C1, C}, 0.4f, 0.0f, 5.0 / (double)C1);
    w.add("bottleneck.conv2.bias", {C}, 0.1f);
    w.add("bottleneck.shortcut.weight", {LC, C}, 0.5f);
    w.add("bottleneck.shortcut.bias", {C}, 0.1f);

    const int ft[8] = {1, 2, 2, 1, 1, 1, 1, 1};
    const int fw[8] = {1, 2, 2, 2, 2, 4, 2, 2};
    for (int i = 0; i < 8; ++i) {
        const std::string p = "block." + std::to_string(i) + ".";
        const int64_t cin = i == 0 ? C / 8 : i == 1 ? spec.block_channels[0] / 2 : spec.block_channels[i - 1];
        const int64_t cout = spec.block_channels[i];
        const double wider = 2.0 / (double)cin;  // the default blocks take 2 channels
        // A 2-wide kernel with padding 1 gives one extra column to shuffle and crop.
        const int64_t kw = fw[i] > 1 ? 2 : 3, kh = ft[i] > 1 ? 2 : 3;
        w.snake(p, {1, 1, cin});
        w.add(p + "conv1.weight", {3, 3, cin, cin}, 0.25f, 0.0f, wider);
        w.add(p + "conv1.bias", {cin}, 0.1f);
        w.add(p + "upsample.weight", {kw, kh, cin, cout * fw[i] * ft[i]}, 0.3f, 0.0f, wider);
        w.add(p + "shortcut.weight", {1, 1, cin, cout}, 0.5f, 0.0f, wider);
        w.add(p + "bias", {cout}, 0.1f);
    }
    const int64_t c_out = spec.block_channels[7];
    w.add("output.weight", {7, 7, c_out, 2}, 0.08f, 0.0f, 2.0 / (double)c_out);
    w.add("output.bias", {2}, 0.05f);

    FILE* f = fopen((dir + "manifest.txt").c_str(), "wb");
    if (!f) return false;
    fwrite(w.manifest.data(), 1, w.manifest.size(), f);
    fclose(f);
    return w.file.save(okto_path);
}

// T x latent_channels seeded latents, frame by frame.
inline std::vector<float> latents(int T, int latent_channels, unsigned seed = 99) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> v((size_t)T * latent_channels);
    for (float& x : v) x = dist(rng);
    return v;
}

}  // namespace tiny_decoder
