// Speed of the diffusion transformer and the audio decoder: seconds per
// solver step for 30 s of audio and the decoder's real-time factor, with one
// CPU thread and with the worker's default thread count, and the time of a
// whole request (eight midpoint steps and the decode) next to its goal.
//
//   velotune-dit-bench DIT_OKTO DECODER_OKTO [STEPS]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "decoder.h"
#include "dit_model.h"
#include "ovra-cpu.h"

namespace {

const double k_sample_rate = 48000.0;
const double k_audio_seconds = 30.0;
// A request of eight midpoint steps (two evaluations each) should take at most
// a quarter of the audio's length.
const int k_request_steps = 8;
const int k_evaluations_per_midpoint_step = 2;
const double k_goal_speed = 4.0;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s DIT_OKTO DECODER_OKTO [STEPS]\n", argv[0]);
        return 2;
    }
    const int steps = argc > 3 ? atoi(argv[3]) : 2;

    DiT dit;
    dit.load(argv[1], nullptr);
    AudioDecoder decoder;
    decoder.load(argv[2]);

    const int32_t frames = (int32_t)std::ceil(k_audio_seconds * k_sample_rate / decoder.samples_per_latent);
    std::vector<int32_t> prompt(32), lyric(96);
    for (size_t i = 0; i < prompt.size(); ++i) prompt[i] = (int32_t)(i * 7 % (size_t)dit.prompt_embed_rows);
    for (size_t i = 0; i < lyric.size(); ++i) lyric[i] = (int32_t)(i * 11 % (size_t)dit.lyric_embed_rows);
    const int64_t n_codes = dit.token_embed->ne[1];

    const int default_threads = backend_thread_count(ovra_cpu_count());
    printf("DiT: backbone %d wide, %zu layers; %d frames (%.0f s at %.0f Hz), %zu prompt + %zu lyric tokens\n",
           dit.backbone.hidden_size, dit.backbone.layers.size(), frames, k_audio_seconds, k_sample_rate,
           prompt.size(), lyric.size());
    for (int threads : {1, default_threads}) {
        ovra_backend_set_n_threads(dit.backends.cpu, threads);
        EncodingCache pc, lc;
        bool hit = false;
        auto t0 = std::chrono::steady_clock::now();
        DitRequest req;
        req.prompt_encoding = dit.encode_cached(dit.prompt, dit.prompt_embed, pc, prompt, hit);
        req.lyric_encoding = dit.encode_cached(dit.lyric, dit.lyric_embed, lc, lyric, hit);
        const double encode = seconds_since(t0);
        for (int32_t i = 0; i < frames; ++i) req.codes.push_back((int32_t)(i % n_codes));
        req.solver = "euler";
        req.seed = 1;

        req.steps = 1;  // builds and allocates the graph
        t0 = std::chrono::steady_clock::now();
        dit.generate(req);
        const double first = seconds_since(t0);
        req.steps = steps;
        t0 = std::chrono::steady_clock::now();
        const std::vector<float> latents = dit.generate(req);
        const double per_step = seconds_since(t0) / steps;

        t0 = std::chrono::steady_clock::now();
        const std::vector<float> audio = decoder.decode(latents.data(), frames, 0, false);
        const double decode = seconds_since(t0);
        const double audio_seconds = (double)(audio.size() / 2) / k_sample_rate;
        printf("threads %2d: text encoding %.3f s, first step with graph build %.3f s, %.3f s per solver step, "
               "decode %.3f s for %.1f s of audio (real-time factor %.3f)\n",
               threads, encode, first, per_step, decode, audio_seconds, decode / audio_seconds);
        const double request = k_request_steps * k_evaluations_per_midpoint_step * per_step + decode;
        printf("            request of %d midpoint steps and the decode: %.2f s, %.2fx real time (goal %.1fx, %.2f s)\n",
               k_request_steps, request, audio_seconds / request, k_goal_speed, audio_seconds / k_goal_speed);
        fflush(stdout);
    }
    decoder.release();
    dit.release();
    return 0;
}
