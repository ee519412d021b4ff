// The main job's and the benchmark's looped hybrid language models (gated
// delta-net layers and gated full-attention layers, a block of layers run
// twice) with seeded random weights, as okto files written with the test writer.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "okto-writer.h"
#include "ovra.h"
#include "unicode-text.h"

namespace example_lm {

inline constexpr uint32_t AUDIO_CODES = 64;

struct shape {
    uint32_t n_layer, n_embd, n_head, n_head_kv, head, n_ff, n_vocab, n_ctx;
    uint32_t d_state, n_group, dt_rank, d_conv, interval;
    uint32_t loop_start, loop_length, loop_depth;
    ovra_type wtype;
    bool vocab;
    // The next token is the current one plus one (mod the vocabulary) whatever
    // the layers add: a strong token embedding, a head of the shifted
    // embedding rows and an identity loop projection that carries it through.
    bool successor;
};

// The token-embedding scale of a successor model: far above what the random layers add.
inline constexpr float SUCCESSOR_EMBD = 32.0f;

// Layer il has weights of its own unless it is a later loop slot (those share slot 0's).
inline bool stores_layer(const shape& s, uint32_t il) {
    const uint32_t b = s.loop_start + s.loop_length, e = s.loop_start + s.loop_depth * s.loop_length;
    return s.loop_depth < 2 || il < b || il >= e;
}

inline bool is_recurrent(const shape& s, uint32_t il) { return (il + 1) % s.interval != 0; }

inline void add_vocab(okto_writer::file& f) {
    f.set("tokenizer.ovra.model", "gpt2");
    f.set("tokenizer.ovra.pre", "gpt-2");
    std::vector<std::string> tokens;
    std::vector<int32_t> types;
    for (int b = 0; b < 256; b++) {
        const std::string t = unicode_byte_to_utf8(uint8_t(b));
        tokens.push_back(t);
        types.push_back(1);
    }
    tokens.push_back("<|end|>");
    types.push_back(3);
    for (uint32_t c = 0; c < AUDIO_CODES; c++) {
        tokens.push_back("<|audio_code_" + std::to_string(c) + "|>");
        types.push_back(3);
    }
    f.set_arr("tokenizer.ovra.tokens", tokens);
    f.set_arr("tokenizer.ovra.token_type", types);
    f.set_arr("tokenizer.ovra.merges", std::vector<std::string>{});
    f.set("tokenizer.ovra.eos_token_id", uint32_t(256));
}

// With `widened`, matrices keep the values of their type but are stored as F32.
inline okto_writer::file make(const shape& s, bool widened = false) {
    okto_writer::file f;
    const std::string a = "qwen35";
    f.set("general.architecture", a);
    f.set("general.name", s.vocab ? "velotune-lm-example" : "velotune-lm-bench");
    const uint32_t file_type = s.wtype == OVRA_TYPE_F16    ? 1
                               : s.wtype == OVRA_TYPE_Q4_0 ? 2
                               : s.wtype == OVRA_TYPE_Q8_0 ? 7
                                                           : 0;
    f.set("general.file_type", file_type);
    if (s.vocab) {
        add_vocab(f);
    } else {
        f.set("tokenizer.ovra.model", "none");
    }
    f.set(a + ".vocab_size", s.n_vocab);
    f.set(a + ".context_length", s.n_ctx);
    f.set(a + ".embedding_length", s.n_embd);
    f.set(a + ".block_count", s.n_layer);
    f.set(a + ".feed_forward_length", s.n_ff);
    f.set(a + ".attention.head_count", s.n_head);
    f.set(a + ".attention.head_count_kv", s.n_head_kv);
    f.set(a + ".attention.key_length", s.head);
    f.set(a + ".attention.value_length", s.head);
    f.set(a + ".rope.dimension_count", s.head / 4);
    f.set(a + ".rope.freq_base", 10000000.0f);
    f.set(a + ".attention.layer_norm_rms_epsilon", 1e-6f);
    const int32_t sec = int32_t(s.head / 4);
    f.set_arr(a + ".rope.dimension_sections", std::vector<int32_t>{sec / 2, sec / 4, sec / 4, 0});
    f.set(a + ".ssm.conv_kernel", s.d_conv);
    f.set(a + ".ssm.inner_size", s.d_state * s.dt_rank);
    f.set(a + ".ssm.state_size", s.d_state);
    f.set(a + ".ssm.time_step_rank", s.dt_rank);
    f.set(a + ".ssm.group_count", s.n_group);
    f.set(a + ".full_attention_interval", s.interval);
    f.set("qwen35.loop.start", s.loop_start);
    f.set("qwen35.loop.length", s.loop_length);
    f.set("qwen35.loop.depth", s.loop_depth);
    f.set("qwen35.loop.ortho_epsilon", 1e-3f);

    std::mt19937 rng(7);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    // Vectors, the convolution and the loop state stay F32; matrices take the model's type.
    auto draw = [&](std::vector<int64_t> ne, float scale, float offset) {
        size_t n = 1;
        for (int64_t d : ne) n *= size_t(d);
        std::vector<float> v(n);
        for (float& x : v) x = offset + scale * nd(rng);
        return v;
    };
    auto store = [&](const std::string& name, std::vector<int64_t> ne, std::vector<float> v, bool matrix) {
        const size_t n = v.size();
        const ovra_type t = matrix ? s.wtype : OVRA_TYPE_F32;
        if (t == OVRA_TYPE_F32) {
            f.tensor(name, t, ne, v);
            return;
        }
        std::vector<uint8_t> data(okto_writer::tensor_nbytes(t, ne));
        if (t == OVRA_TYPE_F16) {
            ovra_fp32_to_fp16_row(v.data(), reinterpret_cast<uint16_t*>(data.data()), int64_t(n));
        } else {
            ovra_quantize_chunk(t, v.data(), data.data(), 0, int64_t(n) / ne[0], ne[0], nullptr);
        }
        if (!widened) {
            f.tensor(name, t, ne, data.data());
            return;
        }
        ovra_get_type_traits(t)->to_float(data.data(), v.data(), int64_t(n));
        f.tensor(name, OVRA_TYPE_F32, ne, v);
    };
    auto add = [&](const std::string& name, std::vector<int64_t> ne, float scale, float offset = 0.0f,
                   bool matrix = false) { store(name, ne, draw(ne, scale, offset), matrix); };
    auto mat = [&](const std::string& name, int64_t in, int64_t out) {
        add(name, {in, out}, 1.0f / std::sqrt(float(in)), 0.0f, true);
    };
    const int64_t e = s.n_embd, V = s.n_vocab, hd = s.head, ff = s.n_ff;
    const int64_t kw = int64_t(s.d_state) * s.n_group, vw = int64_t(s.d_state) * s.dt_rank, dt = s.dt_rank;
    if (s.successor) {
        const std::vector<float> embd = draw({e, V}, 1.0f, 0.0f);
        std::vector<float> strong(embd), head(embd.size()), identity(size_t(e * e), 0.0f);
        for (float& x : strong) x *= SUCCESSOR_EMBD;
        // Row u of the head is the embedding of u - 1, scaled to logits of a few tens.
        for (int64_t u = 0; u < V; u++) {
            const float* from = embd.data() + size_t((u + V - 1) % V) * size_t(e);
            for (int64_t i = 0; i < e; i++) head[size_t(u * e + i)] = from[i] / std::sqrt(float(e));
        }
        for (int64_t i = 0; i < e; i++) identity[size_t(i * e + i)] = 1.0f;
        store("token_embd.weight", {e, V}, strong, true);
        add("output_norm.weight", {e}, 0.1f, 1.0f);
        store("output.weight", {e, V}, head, true);
        store("loop.projection", {e, e}, identity, true);
        store("loop.scale", {e}, std::vector<float>(size_t(e), 1.0f), false);
    } else {
        add("token_embd.weight", {e, V}, 1.0f, 0.0f, true);
        add("output_norm.weight", {e}, 0.1f, 1.0f);
        mat("output.weight", e, V);
        mat("loop.projection", e, e);
        add("loop.scale", {e}, 0.2f, 1.0f);
    }
    add("loop.decay", {e}, 0.1f, 0.8f);
    add("loop.initial_state", {e, int64_t(s.n_ctx)}, 0.5f);
    for (uint32_t i = 0; i < s.n_layer; i++) {
        if (!stores_layer(s, i)) continue;
        const std::string p = "blk." + std::to_string(i) + ".";
        add(p + "attn_norm.weight", {e}, 0.1f, 1.0f);
        add(p + "post_attention_norm.weight", {e}, 0.1f, 1.0f);
        if (is_recurrent(s, i)) {
            mat(p + "attn_qkv.weight", e, 2 * kw + vw);
            mat(p + "attn_gate.weight", e, vw);
            add(p + "ssm_beta.weight", {e, dt}, 1.0f / std::sqrt(float(e)));
            add(p + "ssm_alpha.weight", {e, dt}, 1.0f / std::sqrt(float(e)));
            add(p + "ssm_conv1d.weight", {int64_t(s.d_conv), 2 * kw + vw}, 0.5f);
            add(p + "ssm_dt.bias", {dt}, 0.5f);
            add(p + "ssm_a", {dt}, 0.3f, -1.0f);
            add(p + "ssm_norm.weight", {int64_t(s.d_state)}, 0.1f, 1.0f);
            mat(p + "ssm_out.weight", vw, e);
        } else {
            mat(p + "attn_q.weight", e, 2 * hd * s.n_head);
            mat(p + "attn_k.weight", e, hd * s.n_head_kv);
            mat(p + "attn_v.weight", e, hd * s.n_head_kv);
            mat(p + "attn_output.weight", hd * s.n_head, e);
            add(p + "attn_q_norm.weight", {hd}, 0.1f, 1.0f);
            add(p + "attn_k_norm.weight", {hd}, 0.1f, 1.0f);
        }
        mat(p + "ffn_gate.weight", e, ff);
        mat(p + "ffn_up.weight", e, ff);
        mat(p + "ffn_down.weight", ff, e);
    }
    return f;
}

// Small: 64 wide, 8 layer indices (every third full attention), indices 1-3 run twice as 1-6.
inline shape small_shape(ovra_type wtype = OVRA_TYPE_F32) {
    return shape{8, 64, 2, 1, 32, 128, 257 + AUDIO_CODES, 4096, 16, 2, 4, 4, 3, 1, 3, 2, wtype, true, false};
}

// 1024 wide, 24 layer indices (every fourth full attention with 8 query heads
// of 128 and 2 key/value heads; delta-nets with 8 value heads of 128), indices
// 4-11 run twice as 4-19, MLP 3072 wide, 32000 tokens.
inline shape bench_shape(ovra_type wtype) {
    return shape{24, 1024, 8, 2, 128, 3072, 32000, 1024, 128, 4, 8, 4, 4, 4, 8, 2, wtype, false, false};
}

}  // namespace example_lm
