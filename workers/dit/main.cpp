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
#include <string>
#include <vector>

#include "backends.h"
#include "decoder.h"
#include "fatal.h"
#include "npy.h"
#include "protocol.h"

namespace {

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

[[noreturn]] void no_dit(const char* path) {
#ifdef VELOTUNE_DIT_DECODER_ONLY
    (void)path;
    dit_fatal("[DiT] FATAL: this test build has no diffusion transformer\n");
#else
    dit_fatal("[DiT] FATAL: cannot load %s: this build has no diffusion transformer\n", path ? path : "(no --dit given)");
#endif
}

void handle_decode(AudioDecoder& decoder, const DecodeRequestWords& req, const DitTimer& timer) {
    const NpyArray latents = read_npy_f32(req.latents_path.c_str());
    if (latents.shape.empty())
        dit_fatal("[AudioDecoder] FATAL: %s holds a scalar, not latent frames\n", req.latents_path.c_str());
    const int64_t T = latents.shape[0];
    if (T > INT32_MAX)
        dit_fatal("[AudioDecoder] FATAL: %s holds %lld frames, too many\n", req.latents_path.c_str(), (long long)T);
    // Frames are read row by row: a file with another row length would be read past its end.
    if ((uint64_t)latents.data.size() != (uint64_t)T * (uint64_t)decoder.latent_channels)
        dit_fatal("[AudioDecoder] FATAL: %s holds %zu values, not %lld frames x %d latent channels\n",
                  req.latents_path.c_str(), latents.data.size(), (long long)T, decoder.latent_channels);

    const std::vector<float> samples =
        decoder.decode(latents.data.data(), (int32_t)T, req.start_sample, req.first_chunk_only);
    const int64_t n = (int64_t)(samples.size() / 2);
    write_npy_f32(req.out_path.c_str(), samples.data(), {n, 2});
    fputs(dit_format_decode_reply(n, timer.seconds()).c_str(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // Binary mode of the standard streams: nothing to do on POSIX systems.
    const DitOptions options = dit_parse_options(argc, argv, check_device);
    selected_device = options.selected_device;

#ifndef VELOTUNE_DIT_DECODER_ONLY
    no_dit(options.dit_path ? options.dit_path->c_str() : nullptr);
#endif

    AudioDecoder decoder;
    if (!options.decoder_path) dit_fatal("[AudioDecoder] FATAL: cannot load (no --decoder given)\n");
    decoder.load(options.decoder_path->c_str());

    fputs(dit_format_ready_line(ovra_backend_name(decoder.backends.main), options).c_str(), stdout);
    fflush(stdout);

    std::string line;
    while (dit_read_line(stdin, line)) {
        const DitRequestLine req = dit_parse_request_line(line);
        const DitTimer timer;
        switch (req.kind) {
            case DitRequestKind::condition:
            case DitRequestKind::dit:
                no_dit(options.dit_path ? options.dit_path->c_str() : nullptr);
            case DitRequestKind::decode:
                handle_decode(decoder, req.decode, timer);
                break;
            case DitRequestKind::none:
                break;
        }
        fflush(stdout);
    }

    decoder.release();
    return 0;
}
