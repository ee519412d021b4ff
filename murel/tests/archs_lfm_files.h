// Tiny model files of the short-convolution decoders, shaped as their loaders ask.
#pragma once

#include <string>
#include <vector>

#include "archs_mq_test_util.h"

namespace lfmtest {

using archsmq::arch_file;

// Three layers of 32 wide (convolution, attention of 4 heads of 8 over 2 KV
// heads, convolution), kernel 3, a vocabulary of 40. "lfm2_decision": a
// bidirectional trunk of those layers' first two and one decision block.
inline arch_file make_lfm3();

// Builds a tiny model file by picking the keys and tensor shapes that fit the requested name.
// "lfm3" goes straight to make_lfm3, declared ahead because its body comes later; the other names
// share one three-layer body. Inside it "lfm2_decision" swaps the last layer for a decision block
// with a scorer, and "lfm2moe" puts experts in the layers after the first. A name that matches
// none of these does not fail: it becomes the architecture string of the plain dense layout.
inline arch_file make(const std::string& name) {
    if (name == "lfm3") return make_lfm3();
    const bool decision = name == "lfm2_decision";
    // The decision file carries the plain "lfm2" architecture string, so only its keys and tensors
    // tell it apart.
    const std::string a = decision ? "lfm2" : name;
    arch_file f(a, 3);
    const int64_t e = f.e, hd = f.hd, kv = f.kv(), ff = f.ff;
    f.rms();
    f.akey("rope.freq_base", 10000.0f);
    f.akey("shortconv.l_cache", uint32_t(3));
    // A zero marks a layer without attention, here the convolutions. The decision block gets as
    // many KV heads as query heads, because its fused attn_qkv gives all three parts the full
    // width.
    f.akey_arr("attention.head_count_kv", std::vector<uint32_t>{0, f.g, decision ? f.h : 0});
    f.add("token_embd.weight", {e, f.V});
    f.add("token_embd_norm.weight", {e});
    if (!decision) f.add("output.weight", {e, f.V});
    // The file still declares three layers; in the decision case the loop stops at two and blk.2
    // is written further down with its own biased tensors.
    const uint32_t n_lfm = decision ? 2 : 3;
    for (uint32_t i = 0; i < n_lfm; i++) {
        const std::string p = "blk." + std::to_string(i) + ".";
        f.add(p + "attn_norm.weight", {e});
        f.add(p + "ffn_norm.weight", {e});
        if (i == 1) {
            f.add(p + "attn_q_norm.weight", {hd});
            f.add(p + "attn_k_norm.weight", {hd});
            f.add(p + "attn_q.weight", {e, e});
            f.add(p + "attn_k.weight", {e, kv});
            f.add(p + "attn_v.weight", {e, kv});
            f.add(p + "attn_output.weight", {e, e});
        } else {
            f.add(p + "shortconv.conv.weight", {3, e});
            f.add(p + "shortconv.in_proj.weight", {e, 3 * e});
            f.add(p + "shortconv.out_proj.weight", {e, e});
        }
        // Layer 0 stays dense, in step with the leading_dense_block_count of 1 written below.
        if (a == "lfm2moe" && i > 0) {
            f.add(p + "ffn_gate_inp.weight", {e, 4});
            f.add(p + "exp_probs_b.bias", {4});
            f.add(p + "ffn_gate_exps.weight", {e, 16, 4});
            f.add(p + "ffn_up_exps.weight", {e, 16, 4});
            f.add(p + "ffn_down_exps.weight", {16, e, 4});
        } else {
            f.add(p + "ffn_gate.weight", {e, ff});
            f.add(p + "ffn_up.weight", {e, ff});
            f.add(p + "ffn_down.weight", {ff, e});
        }
    }
    if (a == "lfm2moe") {
        f.akey("leading_dense_block_count", uint32_t(1));
        f.akey("expert_count", uint32_t(4));
        f.akey("expert_used_count", uint32_t(2));
        f.akey("expert_feed_forward_length", uint32_t(16));
        f.akey("expert_gating_func", int32_t(2));
    }
    if (decision) {
        f.akey("attention.causal", false);
        f.akey("decision.block_count", uint32_t(1));
        f.ln();
        f.key("tokenizer.ovra.token_type_count", uint32_t(3));
        const std::string p = "blk.2.";
        for (const char* n : {"attn_norm", "ffn_norm"}) {
            f.add(p + n + ".weight", {e});
            f.add(p + n + ".bias", {e});
        }
        f.add(p + "attn_qkv.weight", {e, 3 * e});
        f.add(p + "attn_qkv.bias", {3 * e});
        f.add(p + "attn_output.weight", {e, e});
        f.add(p + "attn_output.bias", {e});
        f.add(p + "ffn_up.weight", {e, ff});
        f.add(p + "ffn_up.bias", {ff});
        f.add(p + "ffn_down.weight", {ff, e});
        f.add(p + "ffn_down.bias", {e});
        // The 3 columns must equal the token_type_count key above.
        f.add("token_types.weight", {e, 3});
        f.add("cls.norm.weight", {e});
        f.add("cls.norm.bias", {e});
        f.add("cls.weight", {e, e});
        f.add("cls.bias", {e});
        f.add("cls.output.weight", {e, 1});
        f.add("cls.output.bias", {1});
    }
    return f;
}

// lfm3: a convolution layer, a sliding-window attention layer (window 3)
// and a full attention layer with frequency factors; post-norms everywhere.
inline arch_file make_lfm3() {
    arch_file f("lfm3", 3);
    const int64_t e = f.e, hd = f.hd, kv = f.kv(), ff = f.ff;
    f.rms();
    f.akey("rope.freq_base", 10000.0f);
    f.akey("rope.freq_base_swa", 5000.0f);
    f.akey("shortconv.l_cache", uint32_t(3));
    f.akey("attention.sliding_window", uint32_t(3));
    // The 0 of layer 0 says nothing about attention, as its zero KV count already makes it a
    // convolution; 1 gives layer 1 the window and 0 leaves layer 2 full.
    f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{0, 1, 0});
    f.akey_arr("attention.head_count_kv", std::vector<uint32_t>{0, f.g, f.g});
    f.head();
    // One factor for each rotated pair: heads of 8 give 4.
    f.add("rope_freqs.weight", {hd / 2});
    // The offset is looked up by tensor name, so both strings have to change together.
    f.offsets["rope_freqs.weight"] = 1.5f;
    f.blk("attn_norm.weight", {e});
    f.blk("ffn_norm.weight", {e});
    f.blk("post_attention_norm.weight", {e});
    f.blk("post_ffw_norm.weight", {e});
    f.swiglu(ff);
    f.add("blk.0.shortconv.conv.weight", {3, e});
    f.add("blk.0.shortconv.in_proj.weight", {e, 3 * e});
    f.add("blk.0.shortconv.out_proj.weight", {e, e});
    // Both attention layers take identical tensors; the window difference lives only in the
    // pattern key.
    for (const char* p : {"blk.1.", "blk.2."}) {
        const std::string b = p;
        f.add(b + "attn_q_norm.weight", {hd});
        f.add(b + "attn_k_norm.weight", {hd});
        f.add(b + "attn_q.weight", {e, e});
        f.add(b + "attn_k.weight", {e, kv});
        f.add(b + "attn_v.weight", {e, kv});
        f.add(b + "attn_output.weight", {e, e});
        // The gate has one output per head, 32 to 4, not one per value.
        f.add(b + "attn_gate.weight", {e, int64_t(f.h)});
    }
    return f;
}

}  // namespace lfmtest
