// Tiny model files of the dense decoders from J to Z, shaped as their loaders ask.
#pragma once

#include <string>
#include <vector>

#include "archs_mq_test_util.h"

namespace jztest {

using archsmq::arch_file;

inline void biased(arch_file& f, const std::string& name, int64_t n) {
    f.blk(name + ".weight", {f.e, n});
    f.blk(name + ".bias", {n});
}

inline void ln_pair(arch_file& f, const std::string& name) {
    f.blk(name + ".weight", {f.e});
    f.blk(name + ".bias", {f.e});
}

// Four heads of 8 over two KV heads, n_embd 32, two layers unless stated.
inline arch_file make(const std::string& a, uint32_t n_layer = 2) {
    arch_file f(a, n_layer);
    const int64_t e = f.e, hd = f.hd, q = hd * f.h, kv = f.kv(), ff = f.ff;
    if (a == "murel" || a == "murel-embed" || a == "refact" || a == "xverse" || a == "smollm3") {
        f.rms();
        f.head();
        f.blk("attn_norm.weight", {e});
        f.qkv(q);
        f.blk("ffn_norm.weight", {e});
        f.swiglu(ff);
    } else if (a == "seed_oss") {
        f.rms();
        f.head();
        f.blk("attn_norm.weight", {e});
        f.qkv(q);
        f.blk("post_attention_norm.weight", {e});
        f.swiglu(ff);
    } else if (a == "stablelm") {
        f.ln();
        f.head();
        f.add("output_norm.bias", {e});
        ln_pair(f, "attn_norm");
        f.qkv(e);
        ln_pair(f, "ffn_norm");
        f.swiglu(ff);
    } else if (a == "starcoder" || a == "starcoder2") {
        f.ln();
        f.head(false);
        f.add("output_norm.bias", {e});
        if (a == "starcoder") f.add("position_embd.weight", {e, f.ctx});
        ln_pair(f, "attn_norm");
        biased(f, "attn_qkv", e + 2 * kv);
        f.blk("attn_output.bias", {e});
        f.blk("attn_output.weight", {e, e});
        ln_pair(f, "ffn_norm");
        biased(f, "ffn_up", ff);
        f.blk("ffn_down.weight", {ff, e});
        f.blk("ffn_down.bias", {e});
    } else if (a == "jais" || a == "jais2") {
        f.ln();
        f.head();
        f.add("output_norm.bias", {e});
        ln_pair(f, "attn_norm");
        if (a == "jais") {
            f.akey("attention.max_alibi_bias", 8.0f);
            biased(f, "attn_qkv", e + 2 * kv);
        } else {
            f.qkv(q);
        }
        f.blk("attn_output.weight", {e, e});
        f.blk("attn_output.bias", {e});
        ln_pair(f, "ffn_norm");
        biased(f, "ffn_up", ff);
        if (a == "jais") biased(f, "ffn_gate", ff);
        f.blk("ffn_down.weight", {ff, e});
        f.blk("ffn_down.bias", {e});
    } else if (a == "talkie") {
        f.rms();
        f.akey("logit_scale", 0.5f);
        f.add("token_embd.weight", {e, f.V});
        f.add("output.weight", {e, f.V});
        f.qkv(q);
        f.blk("attn_q_norm.weight", {1, f.h});
        f.swiglu(ff);
        f.blk("layer_output_scale.weight", {1});
    }
    return f;
}

}  // namespace jztest
