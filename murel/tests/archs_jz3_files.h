// Tiny model files of the mixture-of-experts and next-token-prediction
// decoders from J to Z, and the decode checks their tests share.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "archs_mq_test_util.h"
#include "decode_run_util.h"
#include "graph_test_util.h"

namespace jz3test {

using archsmq::arch_file;

constexpr int64_t N_EXP = 4, N_USED = 2, FF_EXP = 16;

// The attention and Q/K norm tensors of blocks [first, last).
inline void attn_blocks(arch_file& f, uint32_t first, uint32_t last, int64_t nq) {
    for (uint32_t i = first; i < last; i++) {
        const std::string b = "blk." + std::to_string(i) + ".";
        f.add(b + "attn_norm.weight", {f.e});
        f.add(b + "attn_q.weight", {f.e, nq});
        f.add(b + "attn_k.weight", {f.e, f.kv()});
        f.add(b + "attn_v.weight", {f.e, f.kv()});
        f.add(b + "attn_output.weight", {nq, f.e});
        f.add(b + "attn_q_norm.weight", {f.hd});
        f.add(b + "attn_k_norm.weight", {f.hd});
        f.add(b + "ffn_norm.weight", {f.e});
    }
}

// Router and the three expert tensors of block i.
inline void expert_block(arch_file& f, uint32_t i) {
    const std::string b = "blk." + std::to_string(i) + ".";
    f.add(b + "ffn_gate_inp.weight", {f.e, N_EXP});
    f.add(b + "ffn_gate_exps.weight", {f.e, FF_EXP, N_EXP});
    f.add(b + "ffn_up_exps.weight", {f.e, FF_EXP, N_EXP});
    f.add(b + "ffn_down_exps.weight", {FF_EXP, f.e, N_EXP});
}

// The four NextN tensors of block i.
inline void nextn_block(arch_file& f, uint32_t i) {
    const std::string b = "blk." + std::to_string(i) + ".";
    f.add(b + "nextn.eh_proj.weight", {2 * f.e, f.e});
    f.add(b + "nextn.enorm.weight", {f.e});
    f.add(b + "nextn.hnorm.weight", {f.e});
    f.add(b + "nextn.shared_head_norm.weight", {f.e});
}

// mellum: four main layers and `nextn` NextN blocks; with a window of 3 the
// first three layers of each four slide.
inline arch_file mellum(bool window, uint32_t nextn = 1) {
    arch_file f("mellum", 4 + nextn);
    f.akey("nextn_predict_layers", nextn);
    f.rms();
    f.akey("expert_feed_forward_length", uint32_t(FF_EXP));
    f.akey("expert_count", uint32_t(N_EXP));
    f.akey("expert_used_count", uint32_t(N_USED));
    if (window) {
        f.akey("attention.sliding_window", uint32_t(3));
        f.akey("rope.freq_base_swa", 5000.0f);
    }
    f.head();
    attn_blocks(f, 0, f.L, int64_t(f.hd) * f.h);
    for (uint32_t i = 0; i < f.L; i++) expert_block(f, i);
    for (uint32_t i = 4; i < f.L; i++) nextn_block(f, i);
    return f;
}

// maple: four layers, the last of them full attention without rotation; a
// window of 3; clamped expert SwiGLU on every layer but layer 1.
inline arch_file maple() {
    arch_file f("maple", 4);
    f.rms();
    f.akey("attention.sliding_window", uint32_t(3));
    f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{1, 1, 1, 0});
    f.akey("rope.freq_base_swa", 5000.0f);
    f.akey("expert_feed_forward_length", uint32_t(FF_EXP));
    f.akey_arr("swiglu_clamp_exp", std::vector<float>{0.3f, 0.0f, 0.3f, 0.3f});
    f.akey("expert_count", uint32_t(N_EXP));
    f.akey("expert_used_count", uint32_t(N_USED));
    f.head();
    attn_blocks(f, 0, f.L, int64_t(f.hd) * f.h);
    for (uint32_t i = 0; i < f.L; i++) expert_block(f, i);
    return f;
}

// llada: the dense stack; the file's causal flag is overruled.
inline arch_file llada() {
    arch_file f("llada", 2);
    f.rms();
    f.akey("attention.causal", true);
    f.head();
    attn_blocks(f, 0, f.L, int64_t(f.hd) * f.h);
    f.drop_blk("attn_q_norm.weight");
    f.drop_blk("attn_k_norm.weight");
    f.swiglu(f.ff);
    return f;
}

// llada-moe and rnd1: Q/K norms and experts in every layer.
inline arch_file memoryless_moe(const char* arch) {
    arch_file f(arch, 2);
    f.rms();
    f.akey("attention.causal", true);
    f.akey("expert_feed_forward_length", uint32_t(FF_EXP));
    f.akey("expert_count", uint32_t(N_EXP));
    f.akey("expert_used_count", uint32_t(N_USED));
    f.head();
    attn_blocks(f, 0, f.L, int64_t(f.hd) * f.h);
    for (uint32_t i = 0; i < f.L; i++) expert_block(f, i);
    return f;
}

// mimo2: four main layers (0 and 2 in a window of 3) with per-layer head
// counts and sinks, layer 0 dense and the others experts, layer 1 with a fused
// projection; two dense NextN layers, the first fused, the second with a
// shared head norm.
inline arch_file mimo2() {
    arch_file f("mimo2", 6);
    const std::vector<uint32_t> heads = {4, 4, 2, 4, 4, 4}, kv = {2, 2, 1, 1, 2, 2};
    f.akey("nextn_predict_layers", uint32_t(2));
    f.rms();
    f.akey_arr("attention.head_count", heads);
    f.akey_arr("attention.head_count_kv", kv);
    f.akey("attention.key_length", f.hd);
    f.akey("attention.value_length", f.hd);
    f.akey("expert_feed_forward_length", uint32_t(FF_EXP));
    f.akey("expert_count", uint32_t(N_EXP));
    f.akey("expert_used_count", uint32_t(N_USED));
    f.akey("attention.sliding_window", uint32_t(3));
    f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{1, 0, 1, 0, 0, 0});
    f.akey("attention.value_scale", 0.5f);
    f.head();
    for (uint32_t i = 0; i < f.L; i++) {
        const std::string b = "blk." + std::to_string(i) + ".";
        const int64_t nq = int64_t(f.hd) * heads[i], nk = int64_t(f.hd) * kv[i];
        f.add(b + "attn_norm.weight", {f.e});
        if (i == 1 || i == 4) {
            f.add(b + "attn_qkv.weight", {f.e, nq + 2 * nk});
        } else {
            f.add(b + "attn_q.weight", {f.e, nq});
            f.add(b + "attn_k.weight", {f.e, nk});
            f.add(b + "attn_v.weight", {f.e, nk});
        }
        f.add(b + "attn_output.weight", {nq, f.e});
        f.add(b + "attn_sinks.weight", {int64_t(heads[i])});
        f.add(b + "ffn_norm.weight", {f.e});
        if (i == 0 || i >= 4) {
            f.add(b + "ffn_gate.weight", {f.e, f.ff});
            f.add(b + "ffn_up.weight", {f.e, f.ff});
            f.add(b + "ffn_down.weight", {f.ff, f.e});
        } else {
            expert_block(f, i);
            f.add(b + "exp_probs_b.bias", {N_EXP});
        }
    }
    nextn_block(f, 4);
    nextn_block(f, 5);
    f.drop("blk.4.nextn.shared_head_norm.weight");
    return f;
}

// step35: three main layers (0 and 2 in a window of 3) and one NextN block;
// full layers rotate half the head; layer 0 dense, the others experts with a
// shared expert and a selection bias; head gates on layers 0, 2 and 3, Q/K
// norms on 1 to 3; frequency factors for the full layers.
inline arch_file step35() {
    arch_file f("step35", 4);
    f.akey("nextn_predict_layers", uint32_t(1));
    f.rms();
    f.akey("expert_feed_forward_length", uint32_t(FF_EXP));
    f.akey("expert_shared_feed_forward_length", uint32_t(FF_EXP));
    f.akey("expert_count", uint32_t(N_EXP));
    f.akey("expert_used_count", uint32_t(N_USED));
    f.akey("expert_weights_norm", true);
    f.akey("expert_weights_scale", 2.0f);
    f.akey("attention.sliding_window", uint32_t(3));
    f.akey("rope.freq_base_swa", 5000.0f);
    f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{1, 0, 1, 0});
    f.head();
    f.add("rope_freqs.weight", {int64_t(f.hd) / 2});
    f.offsets["rope_freqs.weight"] = 1.0f;
    attn_blocks(f, 0, f.L, int64_t(f.hd) * f.h);
    f.drop("blk.0.attn_q_norm.weight");
    f.drop("blk.0.attn_k_norm.weight");
    f.add("blk.0.ffn_gate.weight", {f.e, f.ff});
    f.add("blk.0.ffn_up.weight", {f.e, f.ff});
    f.add("blk.0.ffn_down.weight", {f.ff, f.e});
    for (uint32_t i = 1; i < f.L; i++) {
        const std::string b = "blk." + std::to_string(i) + ".";
        expert_block(f, i);
        f.add(b + "exp_probs_b.bias", {N_EXP});
        f.add(b + "ffn_gate_shexp.weight", {f.e, FF_EXP});
        f.add(b + "ffn_up_shexp.weight", {f.e, FF_EXP});
        f.add(b + "ffn_down_shexp.weight", {FF_EXP, f.e});
    }
    for (uint32_t i : {0u, 2u, 3u}) f.add("blk." + std::to_string(i) + ".attn_gate.weight", {f.e, f.h});
    nextn_block(f, 3);
    return f;
}

// smallthinker: four layers of ReLU-gated experts; with a window, layer 0
// attends over everything unrotated.
inline arch_file smallthinker(bool window) {
    arch_file f("smallthinker", 4);
    f.rms();
    f.akey("expert_feed_forward_length", uint32_t(FF_EXP));
    f.akey("expert_count", uint32_t(N_EXP));
    f.akey("expert_used_count", uint32_t(N_USED));
    f.akey("expert_gating_func", uint32_t(1));
    if (window) f.akey("attention.sliding_window", uint32_t(3));
    f.head();
    attn_blocks(f, 0, f.L, int64_t(f.hd) * f.h);
    f.drop_blk("attn_q_norm.weight");
    f.drop_blk("attn_k_norm.weight");
    for (uint32_t i = 0; i < f.L; i++) expert_block(f, i);
    return f;
}

// kolibri1: four layers, the last full attention without rotation, softmax
// routing on biased logits, a shared expert and post-norms.
inline arch_file kolibri1() {
    arch_file f("kolibri1", 4);
    f.rms();
    f.akey("expert_feed_forward_length", uint32_t(FF_EXP));
    f.akey("expert_shared_count", uint32_t(1));
    f.akey("expert_shared_feed_forward_length", uint32_t(FF_EXP));
    f.akey("expert_weights_norm", true);
    f.akey("expert_gating_func", uint32_t(1));
    f.akey("expert_count", uint32_t(N_EXP));
    f.akey("expert_used_count", uint32_t(N_USED));
    f.akey("attention.sliding_window", uint32_t(3));
    f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{1, 1, 1, 0});
    f.head();
    attn_blocks(f, 0, f.L, int64_t(f.hd) * f.h);
    f.blk("post_attention_norm.weight", {f.e});
    f.blk("post_ffw_norm.weight", {f.e});
    for (uint32_t i = 0; i < f.L; i++) expert_block(f, i);
    f.blk("exp_probs_b.bias", {N_EXP});
    f.blk("ffn_gate_shexp.weight", {f.e, FF_EXP});
    f.blk("ffn_up_shexp.weight", {f.e, FF_EXP});
    f.blk("ffn_down_shexp.weight", {FF_EXP, f.e});
    return f;
}

// laguna: three layers with head counts 4, 2 and 4, layer 0 dense, the others
// experts with a shared expert; gates per head, or per element; with a window
// of 3 layers 1 and 2 slide.
inline arch_file laguna(bool per_element, bool window) {
    arch_file f("laguna", 3);
    const std::vector<uint32_t> heads = {4, 2, 4}, kv = {2, 1, 1};
    f.rms();
    f.akey_arr("attention.head_count", heads);
    f.akey_arr("attention.head_count_kv", kv);
    f.akey("attention.key_length", f.hd);
    f.akey("attention.value_length", f.hd);
    f.akey("leading_dense_block_count", uint32_t(1));
    f.akey("expert_feed_forward_length", uint32_t(FF_EXP));
    f.akey("expert_count", uint32_t(N_EXP));
    f.akey("expert_used_count", uint32_t(N_USED));
    f.akey("expert_weights_norm", true);
    if (window) f.akey("attention.sliding_window", uint32_t(3));
    f.head();
    for (uint32_t i = 0; i < f.L; i++) {
        const std::string b = "blk." + std::to_string(i) + ".";
        const int64_t nq = int64_t(f.hd) * heads[i], nk = int64_t(f.hd) * kv[i];
        f.add(b + "attn_norm.weight", {f.e});
        f.add(b + "attn_q.weight", {f.e, nq});
        f.add(b + "attn_k.weight", {f.e, nk});
        f.add(b + "attn_v.weight", {f.e, nk});
        f.add(b + "attn_output.weight", {nq, f.e});
        f.add(b + "attn_q_norm.weight", {f.hd});
        f.add(b + "attn_k_norm.weight", {f.hd});
        f.add(b + "attn_gate.weight", {f.e, per_element ? nq : int64_t(heads[i])});
        f.add(b + "ffn_norm.weight", {f.e});
        if (i == 0) {
            f.add(b + "ffn_gate.weight", {f.e, f.ff});
            f.add(b + "ffn_up.weight", {f.e, f.ff});
            f.add(b + "ffn_down.weight", {f.ff, f.e});
        } else {
            expert_block(f, i);
            f.add(b + "exp_probs_b.bias", {N_EXP});
            f.add(b + "ffn_gate_shexp.weight", {f.e, FF_EXP});
            f.add(b + "ffn_up_shexp.weight", {f.e, FF_EXP});
            f.add(b + "ffn_down_shexp.weight", {FF_EXP, f.e});
        }
    }
    return f;
}

// Widths of the xing4_0 file: query latent 12, key/value latent 16, key heads
// of 8 + 4 rotary values, value heads of 8.
constexpr int64_t X_QLAT = 12, X_KVLAT = 16, X_ROT = 4, X_DK = 12, X_DV = 8;

// xing4_0: two main layers on four streams (layer 0 dense, layer 1 experts
// with a shared expert) and one expert NextN block.
inline arch_file xing4_0(uint32_t nextn = 1) {
    arch_file f("xing4_0", 2 + nextn);
    const int64_t e = f.e, H = f.h, hc = 4, mix = hc * (hc + 2);
    f.g = 1;
    f.akey("nextn_predict_layers", nextn);
    f.akey("attention.head_count_kv", f.g);
    f.akey("attention.key_length", uint32_t(X_KVLAT + X_ROT));
    f.akey("attention.value_length", uint32_t(X_KVLAT));
    f.akey("rope.dimension_count", uint32_t(X_ROT));
    f.rms();
    f.akey("attention.q_lora_rank", uint32_t(X_QLAT));
    f.akey("attention.kv_lora_rank", uint32_t(X_KVLAT));
    f.akey("attention.key_length_mla", uint32_t(X_DK));
    f.akey("attention.value_length_mla", uint32_t(X_DV));
    f.akey("leading_dense_block_count", uint32_t(1));
    f.akey("expert_feed_forward_length", uint32_t(FF_EXP));
    f.akey("expert_shared_count", uint32_t(1));
    f.akey("expert_count", uint32_t(N_EXP));
    f.akey("expert_used_count", uint32_t(N_USED));
    f.akey("expert_weights_norm", true);
    f.akey("hyper_connection.count", uint32_t(hc));
    f.akey("hyper_connection.sinkhorn_iterations", uint32_t(3));
    f.akey("hyper_connection.epsilon", 0.01f);
    f.head();
    f.blk("attn_norm.weight", {e});
    f.blk("attn_q_a_norm.weight", {X_QLAT});
    f.blk("attn_kv_a_norm.weight", {X_KVLAT});
    f.blk("attn_q_a.weight", {e, X_QLAT});
    f.blk("attn_q_b.weight", {X_QLAT, H * X_DK});
    f.blk("attn_kv_a_mqa.weight", {e, X_KVLAT + X_ROT});
    f.blk("attn_k_b.weight", {X_DK - X_ROT, X_KVLAT, H});
    f.blk("attn_v_b.weight", {X_KVLAT, X_DV, H});
    f.blk("attn_output.weight", {H * X_DV, e});
    f.blk("ffn_norm.weight", {e});
    for (uint32_t i = 0; i < 2; i++) {
        const std::string b = "blk." + std::to_string(i) + ".";
        for (const char* half : {"attn", "ffn"}) {
            const std::string h = b + "hc_" + half;
            f.add(h + "_fn.weight", {e * hc, mix});
            f.add(h + "_base.weight", {mix});
            f.add(h + "_scale.weight", {3});
        }
    }
    f.add("blk.0.ffn_gate.weight", {e, f.ff});
    f.add("blk.0.ffn_up.weight", {e, f.ff});
    f.add("blk.0.ffn_down.weight", {f.ff, e});
    for (uint32_t i = 1; i < f.L; i++) {
        const std::string b = "blk." + std::to_string(i) + ".";
        expert_block(f, i);
        f.add(b + "exp_probs_b.bias", {N_EXP});
        f.add(b + "ffn_gate_shexp.weight", {e, FF_EXP});
        f.add(b + "ffn_up_shexp.weight", {e, FF_EXP});
        f.add(b + "ffn_down_shexp.weight", {FF_EXP, e});
    }
    for (uint32_t i = 2; i < f.L; i++) {
        const std::string b = "blk." + std::to_string(i) + ".";
        f.add(b + "nextn.eh_proj.weight", {2 * e, e});
        f.add(b + "nextn.enorm.weight", {e});
        f.add(b + "nextn.hnorm.weight", {e});
    }
    return f;
}

// Every weight as a NumPy array w_<name with "__" for ".">; `weights_dict` gathers them into W.
inline void put_weights(graphtest::numpy& np, const arch_file& f) {
    for (const auto& kv : f.values()) {
        std::string id = "w_";
        for (char c : kv.first) id += c == '.' ? std::string("__") : std::string(1, c);
        const std::vector<int64_t>& ne = f.tensors.at(kv.first);
        np.put(id, kv.second, std::vector<int64_t>(ne.rbegin(), ne.rend()));
    }
}

inline std::string weights_dict() {
    return "W = {k[2:].replace('__', '.'): v for k, v in list(globals().items()) if k.startswith('w_')}\n"
           "import sys\nsys.path.insert(0, '" VELOTUNE_SOURCE_DIR "/murel/tests')\nimport archs_jz3_ref as R\n";
}

// One batch against token by token and two interleaved sequences against each
// alone; the logits are finite and follow the first token.
inline void expect_consistent(murel_model* m, int32_t V, bool flash, murel_context_params (*params)(bool, uint32_t)) {
    using namespace runtest;
    const std::vector<murel_token> a_ids = {3, 17, 5, 29, 11, 2}, b_ids = {8, 30, 1, 22, 9, 14};
    auto context = [&](uint32_t n_seq) { return context_ptr(murel_init_from_model(m, params(flash, n_seq))); };
    context_ptr one = context(1), step = context(1);
    ASSERT_TRUE(one && step);
    const auto a = decode(one.get(), one_seq(a_ids), a_ids.size(), V);
    const auto s = decode(step.get(), one_seq(a_ids), 1, V);
    ASSERT_EQ(a.size(), a_ids.size());
    ASSERT_EQ(s.size(), a_ids.size());
    for (size_t t = 0; t < a.size(); t++) {
        for (float x : a[t]) ASSERT_TRUE(std::isfinite(x));
        EXPECT_LT(max_abs_diff(a[t], s[t]), 2e-3) << "token " << t;
    }
    {
        context_ptr other = context(1);
        std::vector<murel_token> ids = a_ids;
        ids[0] = 30;
        const auto o = decode(other.get(), one_seq(ids), ids.size(), V);
        ASSERT_EQ(o.size(), a.size());
        EXPECT_GT(max_abs_diff(a[5], o[5]), 1e-4);
    }
    context_ptr two = context(2), alone = context(1);
    ASSERT_TRUE(two && alone);
    std::vector<tok> mixed;
    for (size_t i = 0; i < a_ids.size(); i++) {
        mixed.push_back({a_ids[i], murel_pos(i), 0});
        mixed.push_back({b_ids[i], murel_pos(i), 1});
    }
    const auto both = decode(two.get(), mixed, mixed.size(), V);
    const auto b = decode(alone.get(), one_seq(b_ids), b_ids.size(), V);
    ASSERT_EQ(both.size(), mixed.size());
    ASSERT_EQ(b.size(), b_ids.size());
    for (size_t i = 0; i < a_ids.size(); i++) {
        EXPECT_LT(max_abs_diff(both[2 * i], a[i]), 2e-3) << "sequence 0, token " << i;
        EXPECT_LT(max_abs_diff(both[2 * i + 1], b[i]), 2e-3) << "sequence 1, token " << i;
    }
}

// Models without sequence memory that attend both ways: two sequences in one
// batch as each alone, a later token changes an earlier output, and the same
// batch decoded twice gives the same logits. Returns the logits of seq_a.
inline std::vector<std::vector<float>> expect_memoryless(murel_model* m, int32_t V, bool flash,
                                                         murel_context_params (*params)(bool, uint32_t),
                                                         const std::vector<murel_token>& a_ids) {
    using namespace runtest;
    const std::vector<murel_token> b_ids = {8, 30, 1, 22};
    context_ptr one(murel_init_from_model(m, params(flash, 1)));
    context_ptr two(murel_init_from_model(m, params(flash, 2)));
    EXPECT_TRUE(one && two);
    if (!one || !two) return {};
    const auto a = decode(one.get(), one_seq(a_ids), a_ids.size(), V);
    const auto again = decode(one.get(), one_seq(a_ids), a_ids.size(), V);
    EXPECT_EQ(a.size(), a_ids.size());
    EXPECT_EQ(again.size(), a_ids.size());
    if (a.size() != a_ids.size() || again.size() != a.size()) return {};
    for (size_t t = 0; t < a.size(); t++) {
        for (float x : a[t]) EXPECT_TRUE(std::isfinite(x));
        EXPECT_EQ(max_abs_diff(a[t], again[t]), 0.0) << "token " << t;
    }
    std::vector<murel_token> later = a_ids;
    later.back() = 30;
    const auto l = decode(one.get(), one_seq(later), later.size(), V);
    EXPECT_EQ(l.size(), a.size());
    if (l.size() == a.size()) {
        EXPECT_GT(max_abs_diff(a[0], l[0]), 1e-4);
    }
    std::vector<tok> both = one_seq(a_ids, 0);
    for (const tok& t : one_seq(b_ids, 1)) both.push_back(t);
    const auto ab = decode(two.get(), both, both.size(), V);
    const auto b = decode(one.get(), one_seq(b_ids), b_ids.size(), V);
    EXPECT_EQ(ab.size(), both.size());
    EXPECT_EQ(b.size(), b_ids.size());
    if (ab.size() != both.size() || b.size() != b_ids.size()) return a;
    for (size_t i = 0; i < a_ids.size(); i++) EXPECT_LT(max_abs_diff(ab[i], a[i]), 2e-3) << "sequence 0, token " << i;
    for (size_t i = 0; i < b_ids.size(); i++) {
        EXPECT_LT(max_abs_diff(ab[a_ids.size() + i], b[i]), 2e-3) << "sequence 1, token " << i;
    }
    return a;
}

}  // namespace jz3test
