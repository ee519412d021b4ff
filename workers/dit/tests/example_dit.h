// The main job's and the benchmark's model shapes: the small
// one keeps the tiny test model's layout with head sizes that every backend
// serves (attention heads of 8, delta-net heads of 16). Its velocity follows
// the latents only weakly: with the tiny model's full gain the random weights
// make the solver amplify rounding about a hundredfold a step, so that two
// backends' runs of eight steps part; at a hundredth they stay within 1e-7.
#pragma once

#include "tiny_decoder.h"
#include "tiny_dit.h"

namespace example_dit {

inline tiny_dit::Spec small_spec() {
    tiny_dit::Spec s;
    s.backbone.head_dim = 8;
    for (tiny_dit::StackSpec* st : {&s.backbone, &s.prompt, &s.lyric}) st->lin_dim = 16;
    s.hash_text = "example";
    s.target_gain = 0.01f;
    return s;
}

// Backbone 768 wide, 24 layers (every fourth full attention with 12 query
// heads of 64 and 4 key/value heads, the others gated delta-nets with 6 heads
// of 128), MLP 2048 wide; prompt and lyric stacks 768 wide with 4 layers;
// layer matrices in F16.
inline tiny_dit::Spec bench_spec() {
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
    s.hash_text = "example";
    return s;
}

// A decoder of full-size width: bottleneck 128 -> 256 -> 512 (64 image
// channels), block 0 keeping 64 (32 a stereo half), then 32, 32, 16, 16, 8,
// 8, 8 a half as the image grows to 2048 x 256, so the convolutions, not the
// per-node overhead, carry the work.
inline tiny_decoder::Spec bench_decoder_spec() {
    tiny_decoder::Spec d;
    d.bottleneck_hidden = 256;
    d.bottleneck_channels = 512;
    const int64_t blocks[8] = {64, 32, 32, 16, 16, 8, 8, 8};
    for (int i = 0; i < 8; ++i) d.block_channels[i] = blocks[i];
    return d;
}

// The audio decoder beside either model.
inline tiny_decoder::Spec decoder_spec(bool bench) {
    tiny_decoder::Spec dec = bench ? bench_decoder_spec() : tiny_decoder::Spec();
    dec.latent_channels = 128;
    dec.chunk_frames = bench ? 64 : 16;
    dec.chunk_overlap = bench ? 8 : 4;
    return dec;
}

}  // namespace example_dit
