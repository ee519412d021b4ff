// velotune-dit: the audio worker. Loads the diffusion transformer and the
// audio decoder once, prints a ready line and answers one request a line on
// standard input until end of input. Any failure ends the process with code 1
// and no reply.
//
// Built with VELOTUNE_DIT_DECODER_ONLY, the program loads only the decoder
// (a test build: its ready line names the decoder's backend, and condition
// and dit requests end the process).

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "backends.h"
#include "decoder.h"
#include "dit_model.h"
#include "fatal.h"
#include "npy.h"
#include "ovra-platform.h"
#include "protocol.h"

namespace {

// Running out of memory, or any other exception, ends the worker like every
// other failure: one tagged line, exit code 1, no reply. `what` says where.
template <typename F>
void guarded(const char* what, F&& body) {
    try {
        body();
    } catch (const std::bad_alloc&) {
        dit_fatal("[DiT] FATAL: out of memory %s\n", what);
    } catch (const std::exception& e) {
        dit_fatal("[DiT] FATAL: %s %s\n", e.what(), what);
    } catch (...) {
        dit_fatal("[DiT] FATAL: unexpected failure %s\n", what);
    }
}

// A driving process that has closed its end of the replies gets no further
// work done for it.
void send_reply(FILE* out, const std::string& line) {
    if (fputs(line.c_str(), out) == EOF || fflush(out) != 0) dit_fatal("[DiT] FATAL: the reply stream is closed\n");
}

const char* request_label(DitRequestKind kind) {
    switch (kind) {
        case DitRequestKind::condition: return "in a condition request";
        case DitRequestKind::dit: return "in a dit request";
        case DitRequestKind::decode: return "in a decode request";
        case DitRequestKind::none: break;
    }
    return "in a request";
}

// Ends the process with the device list when no registered device has the name.
void check_device(const char* name) {
    init_backends_once();
    if (ovra_backend_dev_by_name(name)) return;
    std::vector<std::string> names;
    for (size_t i = 0; i < ovra_backend_dev_count(); ++i) names.push_back(ovra_backend_dev_name(ovra_backend_dev_get(i)));
    fputs(dit_format_device_not_found(name, names).c_str(), stderr);
    fflush(stderr);
    std::exit(1);
}

#ifdef VELOTUNE_DIT_DECODER_ONLY
[[noreturn]] void no_dit() { dit_fatal("[DiT] FATAL: this test build has no diffusion transformer\n"); }
#else
// The model and the two encoding caches.
struct TextState {
    DiT& dit;
    EncodingCache prompt_cache;
    EncodingCache lyric_cache;
};

const std::vector<float>& encode_prompt(TextState& s, const std::string& path, bool& hit) {
    const std::vector<int32_t> tokens = read_npy_i32(path.c_str());
    return s.dit.encode_cached(s.dit.prompt, s.dit.prompt_embed, s.prompt_cache, tokens, hit);
}

const std::vector<float>& encode_lyric(TextState& s, const std::string& path, bool& hit) {
    const std::vector<int32_t> tokens = read_npy_i32(path.c_str());
    return s.dit.encode_cached(s.dit.lyric, s.dit.lyric_embed, s.lyric_cache, tokens, hit);
}

void handle_condition(TextState& s, const ConditionRequestWords& req, const DitTimer& timer, FILE* out) {
    bool prompt_hit = false, lyric_hit = false;
    encode_prompt(s, req.prompt_path, prompt_hit);
    encode_lyric(s, req.lyric_path, lyric_hit);
    send_reply(out, dit_format_condition_reply(timer.seconds(), prompt_hit, lyric_hit));
}

void handle_dit(TextState& s, const DitRequestWords& words, const DitTimer& timer, FILE* out) {
    DitRequest req = words.request;
    bool prompt_hit = false, lyric_hit = false;
    req.prompt_encoding = encode_prompt(s, words.prompt_path, prompt_hit);
    req.lyric_encoding = encode_lyric(s, words.lyric_path, lyric_hit);
    const double encode_seconds = timer.seconds();

    req.codes = read_npy_i32(words.codes_path.c_str());
    req.source_latents = read_npy_f32(words.src_path.c_str()).data;
    const std::vector<float> latents = s.dit.generate(req);
    const int64_t frames = (int64_t)req.codes.size();
    write_npy_f32(words.out_path.c_str(), latents.data(), {frames, 128});
    send_reply(out, dit_format_dit_reply(frames, req.pad_even, encode_seconds, timer.seconds(), prompt_hit && lyric_hit));
}
#endif

void handle_decode(AudioDecoder& decoder, const DecodeRequestWords& req, const DitTimer& timer, FILE* out) {
    const NpyArray latents = read_npy_f32(req.latents_path.c_str());
    if (latents.shape.empty())
        dit_fatal("[AudioDecoder] FATAL: %s holds a scalar, not latent frames\n", req.latents_path.c_str());
    const int64_t T = latents.shape[0];
    if (T > k_dit_max_frames)
        dit_fatal("[AudioDecoder] FATAL: %s holds %lld frames, more than the %lld a request may ask for\n",
                  req.latents_path.c_str(), (long long)T, (long long)k_dit_max_frames);
    // Frames are read row by row: a file with another row length would be read past its end.
    if ((uint64_t)latents.data.size() != (uint64_t)T * (uint64_t)decoder.latent_channels)
        dit_fatal("[AudioDecoder] FATAL: %s holds %zu values, not %lld frames x %d latent channels\n",
                  req.latents_path.c_str(), latents.data.size(), (long long)T, decoder.latent_channels);

    const std::vector<float> samples =
        decoder.decode(latents.data.data(), (int32_t)T, req.start_sample, req.first_chunk_only);
    const int64_t n = (int64_t)(samples.size() / 2);
    write_npy_f32(req.out_path.c_str(), samples.data(), {n, 2});
    send_reply(out, dit_format_decode_reply(n, timer.seconds()));
}

}  // namespace

int main(int argc, char** argv) {
    // Before the first line: the fatal lines name files, and a console on
    // another code page would show their UTF-8 garbled.
    ovra_plat_console_set_utf8();
    ovra_plat_utf8_args(&argc, &argv);  // model paths are UTF-8
    // Binary mode of the standard streams: nothing to do on POSIX systems.
    // Replies go to the original standard output alone: what libraries print
    // (a validation layer's notices, say) goes to standard error.
    FILE* const out = ovra_open_reply_stream();
    if (!out) dit_fatal("[DiT] FATAL: cannot open the reply stream\n");
    // A model file cut short under its mapping ends the worker with a tagged line, not a bus error.
    if (!ovra_plat_map_fault_report("[DiT]")) fputs("[DiT] cannot watch the model files for changes on disk\n", stderr);
    DitOptions options;
    guarded("while reading the options", [&] {
        options = dit_parse_options(argc, argv, check_device);
        selected_device = options.selected_device;
    });

#ifndef VELOTUNE_DIT_DECODER_ONLY
    DiT dit;
#endif
    AudioDecoder decoder;
    guarded("while loading the models", [&] {
#ifndef VELOTUNE_DIT_DECODER_ONLY
        dit.load(options.dit_path ? options.dit_path->c_str() : nullptr,
                 options.expected_refiner ? options.expected_refiner->c_str() : nullptr);
#endif
        if (!options.decoder_path) dit_fatal("[AudioDecoder] FATAL: cannot load (no --decoder given)\n");
        decoder.load(options.decoder_path->c_str());
    });

#ifdef VELOTUNE_DIT_DECODER_ONLY
    send_reply(out, dit_format_ready_line(ovra_backend_name(decoder.backends.main), options));
#else
    TextState text{dit, {}, {}};
    send_reply(out, dit_format_ready_line(ovra_backend_name(dit.backends.main), options));
#endif

    std::string line;
    for (;;) {
        bool more = false;
        guarded("while reading a request line", [&] { more = dit_read_line(stdin, line); });
        if (!more) break;
        DitRequestLine req;
        guarded("while reading a request line", [&] { req = dit_parse_request_line(line); });
        const DitTimer timer;
        guarded(request_label(req.kind), [&] {
            switch (req.kind) {
#ifdef VELOTUNE_DIT_DECODER_ONLY
                case DitRequestKind::condition:
                case DitRequestKind::dit:
                    no_dit();
#else
                case DitRequestKind::condition:
                    handle_condition(text, req.condition, timer, out);
                    break;
                case DitRequestKind::dit:
                    handle_dit(text, req.dit, timer, out);
                    break;
#endif
                case DitRequestKind::decode:
                    handle_decode(decoder, req.decode, timer, out);
                    break;
                case DitRequestKind::none:
                    break;
            }
        });
        if (fflush(out) != 0) dit_fatal("[DiT] FATAL: the reply stream is closed\n");
    }

    decoder.release();
#ifndef VELOTUNE_DIT_DECODER_ONLY
    dit.release();
#endif
    return 0;
}
