#include "requests.h"

#include <cstdint>
#include <vector>

#include "dit_sampler.h"
#include "fatal.h"
#include "npy.h"
#include "ovra-platform.h"

void dit_send_reply(FILE* out, const std::string& line) {
    // Past the stream's buffer, which would drop its bytes on a full
    // non-blocking pipe. A driving process that has closed its end of the
    // replies gets no further work done for it.
    if (ovra_plat_write_all(out, line.data(), line.size())) return;
    if (ovra_plat_last_error_is_closed_pipe()) dit_fatal("[DiT] FATAL: the reply stream is closed\n");
    dit_fatal("[DiT] FATAL: cannot write to the reply stream: %s\n", ovra_plat_last_error_text());
}

namespace {

// Every bound is judged from a file's header, before its data is read: a
// file past one is refused without being loaded.
const std::vector<float>& encode_prompt(TextState& s, const std::string& path, bool& hit) {
    const std::vector<int32_t> tokens =
        read_npy_i32(path.c_str(), [](int64_t count) { dit_check_token_count(false, count); });
    return s.dit.encode_cached(s.dit.prompt, s.dit.prompt_embed, s.prompt_cache, tokens, hit);
}

const std::vector<float>& encode_lyric(TextState& s, const std::string& path, bool& hit) {
    const std::vector<int32_t> tokens =
        read_npy_i32(path.c_str(), [](int64_t count) { dit_check_token_count(true, count); });
    return s.dit.encode_cached(s.dit.lyric, s.dit.lyric_embed, s.lyric_cache, tokens, hit);
}

}  // namespace

void dit_handle_condition(TextState& s, const ConditionRequestWords& req, const DitTimer& timer, FILE* out) {
    bool prompt_hit = false, lyric_hit = false;
    encode_prompt(s, req.prompt_path, prompt_hit);
    encode_lyric(s, req.lyric_path, lyric_hit);
    dit_send_reply(out, dit_format_condition_reply(timer.seconds(), prompt_hit, lyric_hit));
}

void dit_handle_dit(TextState& s, const DitRequestWords& words, const DitTimer& timer, FILE* out) {
    DitRequest req = words.request;
    bool prompt_hit = false, lyric_hit = false;
    req.prompt_encoding = encode_prompt(s, words.prompt_path, prompt_hit);
    req.lyric_encoding = encode_lyric(s, words.lyric_path, lyric_hit);
    const double encode_seconds = timer.seconds();

    req.codes = read_npy_i32(words.codes_path.c_str(),
                             [&req](int64_t count) { dit_check_request_bounds(count, -1, req); });
    req.source_latents = read_npy_f32(words.src_path.c_str(), [&req](const std::vector<int64_t>& shape) {
                             int64_t values = 1;
                             for (int64_t dim : shape) values *= dim;  // the reader has bounded the product
                             dit_check_request_bounds((int64_t)req.codes.size(), values, req);
                         }).data;
    const std::vector<float> latents = s.dit.generate(req);
    const int64_t frames = (int64_t)req.codes.size();
    write_npy_f32(words.out_path.c_str(), latents.data(), {frames, 128});
    dit_send_reply(out,
                   dit_format_dit_reply(frames, req.pad_even, encode_seconds, timer.seconds(), prompt_hit && lyric_hit));
}

void dit_handle_decode(AudioDecoder& decoder, const DecodeRequestWords& req, const DitTimer& timer, FILE* out) {
    // The shape is judged from the header, before the data is read: a file
    // of too many frames is refused without being loaded.
    const NpyArray latents = read_npy_f32(req.latents_path.c_str(), [&req](const std::vector<int64_t>& shape) {
        if (shape.empty())
            dit_fatal("[AudioDecoder] FATAL: %s holds a scalar, not latent frames\n", req.latents_path.c_str());
        if (shape[0] > k_dit_max_frames)
            dit_fatal("[AudioDecoder] FATAL: %s holds %lld frames, more than the %lld a request may ask for\n",
                      req.latents_path.c_str(), (long long)shape[0], (long long)k_dit_max_frames);
    });
    const int64_t T = latents.shape[0];
    // Frames are read row by row: a file with another row length would be read past its end.
    if ((uint64_t)latents.data.size() != (uint64_t)T * (uint64_t)decoder.latent_channels)
        dit_fatal("[AudioDecoder] FATAL: %s holds %zu values, not %lld frames x %d latent channels\n",
                  req.latents_path.c_str(), latents.data.size(), (long long)T, decoder.latent_channels);

    const std::vector<float> samples =
        decoder.decode(latents.data.data(), (int32_t)T, req.start_sample, req.first_chunk_only);
    const int64_t n = (int64_t)(samples.size() / 2);
    write_npy_f32(req.out_path.c_str(), samples.data(), {n, 2});
    dit_send_reply(out, dit_format_decode_reply(n, timer.seconds()));
}
