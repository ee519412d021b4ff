// Writes a diffusion transformer and an audio decoder with seeded random
// weights as okto files, for the main job and the benchmark. Random weights
// make noise, not music: real weights come from the driving process.
//
//   velotune-dit-example-models DIR            small models (seconds to make and run)
//   velotune-dit-example-models DIR --bench    a DiT and a decoder of realistic size (see below)
#include <cstdio>
#include <cstring>
#include <string>

#include "tiny_decoder.h"
#include "tiny_dit.h"

namespace {

// Backbone 768 wide, 24 layers (every fourth full attention with 12 query
// heads of 64 and 4 key/value heads, the others gated delta-nets with 6 heads
// of 128), MLP 2048 wide; prompt and lyric stacks 768 wide with 4 layers;
// layer matrices in F16.
tiny_dit::Spec bench_spec() {
    tiny_dit::Spec s;
    auto set = [](tiny_dit::StackSpec& st, uint32_t layers) {
        st.hidden = 768;
        st.heads = 12;
        st.kv_heads = 4;
        st.head_dim = 64;
        st.rope_dims = 64;
        st.lin_heads = 6;
        st.lin_dim = 128;
        st.conv = 4;
        st.ffn = 2048;
        st.layers = layers;
    };
    set(s.backbone, 24);
    set(s.prompt, 4);
    set(s.lyric, 4);
    s.backbone.attention = [](uint32_t i) { return i % 4 == 3; };
    s.prompt.attention = [](uint32_t i) { return i % 2 == 1; };
    s.lyric.attention = [](uint32_t i) { return i % 2 == 1; };
    s.f16_matrices = true;
    s.prompt_rows = 1000;
    s.lyric_rows = 1000;
    s.codes = 1024;
    s.time_rows = 400;
    s.silence_rows = 16;
    s.wt = 256;
    s.ws = 128;
    s.wm = 64;
    s.we = 64;
    s.wc = 256;
    s.wh = 512;
    s.wo = 256;
    s.n_t = 256;
    return s;
}

// A decoder of full-size width: bottleneck 128 -> 256 -> 512 (64 image
// channels), block 0 keeping 64 (32 a stereo half), then 32, 32, 16, 16, 8,
// 8, 8 a half as the image grows to 2048 x 256, so the convolutions, not the
// per-node overhead, carry the work.
tiny_decoder::Spec bench_decoder_spec() {
    tiny_decoder::Spec d;
    d.bottleneck_hidden = 256;
    d.bottleneck_channels = 512;
    const int64_t blocks[8] = {64, 32, 32, 16, 16, 8, 8, 8};
    for (int i = 0; i < 8; ++i) d.block_channels[i] = blocks[i];
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s DIR [--bench]\n", argv[0]);
        return 2;
    }
    const std::string dir = std::string(argv[1]) + "/";
    const bool bench = argc > 2 && strcmp(argv[2], "--bench") == 0;

    tiny_dit::Spec dit = bench ? bench_spec() : tiny_dit::Spec();
    dit.hash_text = "example";
    const std::string dit_path = dir + "dit.okto";
    if (!tiny_dit::write(dit_path, "", dit)) {
        fprintf(stderr, "cannot write %s\n", dit_path.c_str());
        return 1;
    }

    tiny_decoder::Spec dec = bench ? bench_decoder_spec() : tiny_decoder::Spec();
    dec.latent_channels = 128;
    dec.chunk_frames = bench ? 64 : 16;
    dec.chunk_overlap = bench ? 8 : 4;
    const std::string weights = dir + "decoder_weights/";
    const std::string mk = "mkdir -p '" + weights + "'";
    const std::string dec_path = dir + "decoder.okto";
    if (system(mk.c_str()) != 0 || !tiny_decoder::write(dec_path, weights, dec)) {
        fprintf(stderr, "cannot write %s\n", dec_path.c_str());
        return 1;
    }
    printf("%s\n%s\n", dit_path.c_str(), dec_path.c_str());
    return 0;
}
