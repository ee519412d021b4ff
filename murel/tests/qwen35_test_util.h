// Tiny hybrid model files (qwen35, qwen35moe, qwen3next) with seeded random
// F32 weights, written with the okto test writer.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "okto-writer.h"

namespace hybridtest {

// Builds a small hybrid model file in memory: hybrid_file turns one hybrid_shape into metadata
// keys and then into tensors whose sizes come from the same fields, so that the two agree.
// is_recurrent decides whether a block gets ssm or attention tensors, and stores_layer which
// blocks are left out. The values come from one generator, seeded once and drawn in the order the
// tensors are added, so a change of order changes the weights that follow.
struct hybrid_shape {
    std::string arch = "qwen35";
    uint32_t n_layer = 6;  // main layers
    uint32_t n_nextn = 0;
    uint32_t n_embd = 32;
    uint32_t n_head = 2;
    uint32_t n_head_kv = 1;
    uint32_t head = 16;
    uint32_t n_ff = 48;
    uint32_t n_vocab = 40;
    uint32_t n_ctx = 64;
    uint32_t d_state = 8;
    uint32_t n_group = 2;
    uint32_t dt_rank = 4;
    uint32_t d_conv = 4;
    uint32_t interval = 2;  // every second main layer is a full-attention layer, so loop slots match
    // loop
    uint32_t loop_start = 1;
    // The loop covers loop_depth * loop_length layers from loop_start: with the defaults layers 1
    // to 4, where 3 and 4 repeat 1 and 2. A length that is a multiple of interval keeps a repeated
    // layer of the same kind as the one whose weights it uses.
    uint32_t loop_length = 2;
    uint32_t loop_depth = 2;  // 0: no loop keys, no loop tensors
    float ortho_eps = 1e-3f;
    float rms_eps = 0.02f;  // near the mean squares it divides, so that it shows
    bool fused_qkvz = false;    // attn_qkv_gate in place of attn_qkv + attn_gate
    bool fused_ba = false;      // ssm_beta_alpha in place of ssm_beta + ssm_alpha
    bool fused_attn_qkv = false;
    bool separate_output = true;
    bool cls_output = false;
    uint32_t n_expert = 4;  // qwen35moe and qwen3next
    uint32_t n_expert_used = 2;
    uint32_t n_ff_exp = 16;
    bool shared_expert = true;
    bool grouped = true;  // qwen3next: ssm_in and ssm_ba
    uint32_t seed = 1;
    // Type of the product weights whose rows hold whole 32-value blocks
    // (all 2-D weights but the embedding table, the convolution and the loop's).
    ovra_type matrix_type = OVRA_TYPE_F32;
};

// An interval of 0 makes every main layer recurrent and is tested first, which keeps the modulo
// from dividing by zero. With 6 layers and interval 2, layers 0, 2 and 4 are recurrent; blocks
// from n_layer on are not.
inline bool is_recurrent(const hybrid_shape& s, uint32_t il) {
    return il < s.n_layer && (s.interval == 0 || (il + 1) % s.interval != 0);
}

// Whether layer il has weights of its own in the file (later loop slots share slot 0's).
inline bool stores_layer(const hybrid_shape& s, uint32_t il) {
    if (s.arch != "qwen35" || s.loop_depth < 2) return true;
    // b ends the first pass and e the last one. The defaults give b = 1 + 2 = 3 and e = 1 + 2 * 2
    // = 5, so layers 3 and 4 are not stored and layer 5 is.
    const uint32_t b = s.loop_start + s.loop_length, e = s.loop_start + s.loop_depth * s.loop_length;
    return il < b || il >= e;
}

// Keys and tensors named in `drop` are left out of the file.
inline okto_writer::file hybrid_file(const hybrid_shape& s, const std::set<std::string>& drop = {}) {
    okto_writer::file f;
    const std::string a = s.arch;
    // The value is passed on with the type it has here, so callers pick the key's type with a cast
    // or a suffix.
    auto set = [&](const std::string& key, auto value) {
        if (!drop.count(key)) f.set(key, value);
    };
    set("general.architecture", a);
    set("general.name", "tiny-hybrid");
    set("general.file_type", uint32_t(0));
    set("tokenizer.ovra.model", "none");
    set(a + ".vocab_size", s.n_vocab);
    set(a + ".context_length", s.n_ctx);
    set(a + ".embedding_length", s.n_embd);
    set(a + ".block_count", s.n_layer + s.n_nextn);
    // block_count above already includes these blocks.
    if (s.n_nextn) set(a + ".nextn_predict_layers", s.n_nextn);
    set(a + ".feed_forward_length", s.n_ff);
    set(a + ".attention.head_count", s.n_head);
    set(a + ".attention.head_count_kv", s.n_head_kv);
    set(a + ".attention.key_length", s.head);
    set(a + ".attention.value_length", s.head);
    set(a + ".rope.dimension_count", s.head / 2);
    set(a + ".rope.freq_base", 10000.0f);
    set(a + ".attention.layer_norm_rms_epsilon", s.rms_eps);
    // Arrays bypass the set lambda, so `drop` is checked here by hand. The sections are fixed and
    // add up to 8, the head / 2 written as rope.dimension_count for the default head of 16.
    if (!drop.count(a + ".rope.dimension_sections")) {
        f.set_arr(a + ".rope.dimension_sections", std::vector<int32_t>{2, 3, 3, 0});
    }
    set(a + ".ssm.conv_kernel", s.d_conv);
    set(a + ".ssm.inner_size", s.d_state * s.dt_rank);
    set(a + ".ssm.state_size", s.d_state);
    set(a + ".ssm.time_step_rank", s.dt_rank);
    set(a + ".ssm.group_count", s.n_group);
    set(a + ".full_attention_interval", s.interval);
    const bool moe = a == "qwen35moe" || a == "qwen3next";  // clef has the dense layers
    if (moe) {
        set(a + ".expert_count", s.n_expert);
        set(a + ".expert_used_count", s.n_expert_used);
        set(a + ".expert_feed_forward_length", s.n_ff_exp);
        set(a + ".expert_shared_feed_forward_length", s.n_ff);
    }
    // The loop tensors below depend on the same condition. A depth of 1 still writes keys and
    // tensors, though stores_layer then leaves no layer out.
    if (a == "qwen35" && s.loop_depth) {
        set("qwen35.loop.start", s.loop_start);
        set("qwen35.loop.length", s.loop_length);
        set("qwen35.loop.depth", s.loop_depth);
        set("qwen35.loop.ortho_epsilon", s.ortho_eps);
    }

    std::mt19937 rng(s.seed);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    // Values are offset + scale * normal noise. A dropped tensor returns before it draws, which
    // shifts the values of the tensors after it.
    auto add = [&](const std::string& name, std::vector<int64_t> ne, float scale, float offset = 0.0f) {
        if (drop.count(name)) return;
        size_t n = 1;
        for (int64_t d : ne) n *= size_t(d);
        std::vector<float> v(n);
        for (float& x : v) x = offset + scale * nd(rng);
        // The length test keeps size() - 7 from wrapping around. The convolution fails on its row
        // length, the loop tensors on their names and the expert stacks on their three dimensions.
        // With n_ff = 48, ffn_down stays F32 as well, since 48 is not a multiple of 32.
        const bool matrix = ne.size() == 2 && ne[0] % 32 == 0 && name.size() > 7 &&
                            name.compare(name.size() - 7, 7, ".weight") == 0 && name != "token_embd.weight";
        if (s.matrix_type != OVRA_TYPE_F32 && matrix) {
            // The noise is drawn before this step, so files that differ only in matrix_type start
            // from the same values.
            std::vector<uint8_t> q(ovra_row_size(s.matrix_type, ne[0]) * size_t(ne[1]));
            ovra_quantize_chunk(s.matrix_type, v.data(), q.data(), 0, ne[1], ne[0], nullptr);
            f.tensor(name, s.matrix_type, ne, q.data());
            return;
        }
        f.tensor(name, OVRA_TYPE_F32, ne, v);
    };
    const int64_t e = s.n_embd, V = s.n_vocab, hd = s.head;
    // With the defaults kw = 8 * 2 = 16 for q and for k, and vw = 8 * 4 = 32 for v and for the
    // gate.
    const int64_t kw = int64_t(s.d_state) * s.n_group, vw = int64_t(s.d_state) * s.dt_rank, dt = s.dt_rank;
    // One over the square root of the input width keeps a product's outputs near the size of its
    // inputs; projections with another input width compute their own factor.
    const float w = 1.0f / std::sqrt(float(e));
    add("token_embd.weight", {e, V}, 1.0f);
    add("output_norm.weight", {e}, 0.1f, 1.0f);
    if (s.separate_output) add("output.weight", {e, V}, w);
    if (s.cls_output) {
        add("cls.output.weight", {e, e}, w);
        add("cls.output.bias", {e}, 0.1f);
    }
    if (a == "qwen35" && s.loop_depth) {
        add("loop.projection", {e, e}, w);
        add("loop.scale", {e}, 0.2f, 1.0f);
        add("loop.decay", {e}, 0.1f, 0.8f);
        add("loop.initial_state", {e, int64_t(s.n_ctx)}, 0.5f);
    }
    for (uint32_t i = 0; i < s.n_layer + s.n_nextn; i++) {
        // Block numbers keep their gaps: with the default loop, blk.2 is followed by blk.5.
        if (!stores_layer(s, i)) continue;
        const std::string p = "blk." + std::to_string(i) + ".";
        add(p + "attn_norm.weight", {e}, 0.1f, 1.0f);
        add(p + "post_attention_norm.weight", {e}, 0.1f, 1.0f);
        const bool nextn = i >= s.n_layer;
        if (!nextn && is_recurrent(s, i)) {
            if (a == "qwen3next" && s.grouped) {
                // Each key group: q | k | v (r value heads) | z (r value heads).
                add(p + "ssm_in.weight", {e, 2 * kw + 2 * vw}, w);
                add(p + "ssm_ba.weight", {e, 2 * dt}, w);
            } else {
                // Other architectures ignore the fused flags. An ungrouped qwen3next file takes
                // the separate pair here and keeps ssm_ba below.
                if (s.fused_qkvz && (a == "qwen35" || a == "clef")) {
                    add(p + "attn_qkv_gate.weight", {e, 2 * kw + 2 * vw}, w);
                } else {
                    add(p + "attn_qkv.weight", {e, 2 * kw + vw}, w);
                    add(p + "attn_gate.weight", {e, vw}, w);
                }
                if (a == "qwen3next") {
                    add(p + "ssm_ba.weight", {e, 2 * dt}, w);
                } else if (s.fused_ba && (a == "qwen35" || a == "clef")) {
                    add(p + "ssm_beta_alpha.weight", {e, 2 * dt}, w);
                } else {
                    add(p + "ssm_beta.weight", {e, dt}, w);
                    add(p + "ssm_alpha.weight", {e, dt}, w);
                }
            }
            // The convolution runs over q, k and v together, 2 * 16 + 32 = 64 channels by default,
            // without the gate.
            add(p + "ssm_conv1d.weight", {int64_t(s.d_conv), 2 * kw + vw}, 0.5f);
            add(p + "ssm_dt.bias", {dt}, 0.5f);
            add(p + "ssm_a", {dt}, 0.3f, -1.0f);
            add(p + "ssm_norm.weight", {int64_t(s.d_state)}, 0.1f, 1.0f);
            add(p + "ssm_out.weight", {vw, e}, 1.0f / std::sqrt(float(vw)));
        } else {
            // The query projection has twice the width of the heads: 2 * 16 * 2 = 64 by default,
            // while attn_output reads 32. The fused form is then 64 + 2 * 16 = 96 wide.
            const int64_t q = 2 * hd * s.n_head, kv = hd * s.n_head_kv;
            if (s.fused_attn_qkv) {
                add(p + "attn_qkv.weight", {e, q + 2 * kv}, w);
            } else {
                add(p + "attn_q.weight", {e, q}, w);
                add(p + "attn_k.weight", {e, kv}, w);
                add(p + "attn_v.weight", {e, kv}, w);
            }
            add(p + "attn_output.weight", {hd * s.n_head, e}, 1.0f / std::sqrt(float(hd * s.n_head)));
            add(p + "attn_q_norm.weight", {hd}, 0.1f, 1.0f);
            add(p + "attn_k_norm.weight", {hd}, 0.1f, 1.0f);
        }
        if (moe) {
            const int64_t x = s.n_expert, ff = s.n_ff_exp;
            add(p + "ffn_gate_inp.weight", {e, x}, w);
            add(p + "ffn_gate_exps.weight", {e, ff, x}, w);
            add(p + "ffn_up_exps.weight", {e, ff, x}, w);
            add(p + "ffn_down_exps.weight", {ff, e, x}, 1.0f / std::sqrt(float(ff)));
            if (s.shared_expert) {
                add(p + "ffn_gate_inp_shexp.weight", {e}, w);
                add(p + "ffn_gate_shexp.weight", {e, int64_t(s.n_ff)}, w);
                add(p + "ffn_up_shexp.weight", {e, int64_t(s.n_ff)}, w);
                add(p + "ffn_down_shexp.weight", {int64_t(s.n_ff), e}, 1.0f / std::sqrt(float(s.n_ff)));
            }
        } else {
            add(p + "ffn_gate.weight", {e, int64_t(s.n_ff)}, w);
            add(p + "ffn_up.weight", {e, int64_t(s.n_ff)}, w);
            add(p + "ffn_down.weight", {int64_t(s.n_ff), e}, 1.0f / std::sqrt(float(s.n_ff)));
        }
        // These come on top of the attention and feed-forward tensors above. The projection reads
        // two rows of n_embd joined, 64 values by default.
        if (nextn) {
            add(p + "nextn.eh_proj.weight", {2 * e, e}, 1.0f / std::sqrt(float(2 * e)));
            add(p + "nextn.enorm.weight", {e}, 0.1f, 1.0f);
            add(p + "nextn.hnorm.weight", {e}, 0.1f, 1.0f);
        }
    }
    return f;
}

}  // namespace hybridtest
