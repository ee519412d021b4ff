// Tiny model files of the classic and dense decoders, the BERT encoder and the
// parallel-block and gated-attention families from A to G, shaped as their
// loaders ask.
#pragma once

#include <string>
#include <vector>

#include "archs_mq_test_util.h"

namespace agtest {

using archsmq::arch_file;

// Two layers (by default) of 32 wide, 4 heads of 8 over 2 KV heads, a vocabulary of 40.
inline arch_file make(const std::string& a, uint32_t n_layer = 2) {
    arch_file f(a, n_layer);
    const int64_t e = f.e, ff = f.ff, V = f.V;
    if (a == "bert") {
        f.ln();
        f.key("tokenizer.ovra.token_type_count", uint32_t(2));
        f.add("token_embd.weight", {e, V});
        f.add("token_types.weight", {e, 2});
        f.add("position_embd.weight", {e, int64_t(f.ctx)});
        f.add("token_embd_norm.weight", {e});
        f.add("token_embd_norm.bias", {e});
        f.blk("attn_q.weight", {e, e});
        f.blk("attn_q.bias", {e});
        f.blk("attn_k.weight", {e, f.kv()});
        f.blk("attn_k.bias", {f.kv()});
        f.blk("attn_v.weight", {e, f.kv()});
        f.blk("attn_v.bias", {f.kv()});
        f.blk("attn_output.weight", {e, e});
        f.blk("attn_output.bias", {e});
        for (const char* n : {"attn_output_norm", "layer_output_norm"}) {
            f.blk(std::string(n) + ".weight", {e});
            f.blk(std::string(n) + ".bias", {e});
        }
        f.blk("ffn_up.weight", {e, ff});
        f.blk("ffn_up.bias", {ff});
        f.blk("ffn_down.weight", {ff, e});
        f.blk("ffn_down.bias", {e});
    } else if (a == "gpt2" || a == "gptneox" || a == "bloom" || a == "codeshell") {
        // Biased layer norms, a fused biased QKV, a biased GELU block.
        f.ln();
        f.head();
        f.add("output_norm.bias", {e});
        if (a == "gpt2") {
            f.add("position_embd.weight", {e, int64_t(f.ctx)});
            f.add("output.bias", {V});
        }
        if (a == "gptneox") f.key("gptneox.use_parallel_residual", true);
        if (a == "bloom") {
            f.add("token_embd_norm.weight", {e});
            f.add("token_embd_norm.bias", {e});
        }
        if (a == "gptneox" || a == "codeshell") f.akey("rope.freq_base", 10000.0f);
        const int64_t qkv = e + 2 * f.kv();
        for (const char* n : {"attn_norm", "ffn_norm"}) {
            f.blk(std::string(n) + ".weight", {e});
            f.blk(std::string(n) + ".bias", {e});
        }
        f.blk("attn_qkv.weight", {e, qkv});
        f.blk("attn_qkv.bias", {qkv});
        f.blk("attn_output.weight", {e, e});
        f.blk("attn_output.bias", {e});
        f.blk("ffn_up.weight", {e, ff});
        f.blk("ffn_up.bias", {ff});
        f.blk("ffn_down.weight", {ff, e});
        f.blk("ffn_down.bias", {e});
    } else if (a == "baichuan") {
        f.rms();
        f.akey("rope.freq_base", 10000.0f);
        f.head();
        f.blk("attn_norm.weight", {e});
        f.qkv(e);
        f.blk("ffn_norm.weight", {e});
        f.swiglu(ff);
    } else if (a == "chatglm" || a == "glm4") {
        f.rms();
        f.akey("rope.freq_base", 10000.0f);
        f.head();
        f.blk("attn_norm.weight", {e});
        f.qkv(e);
        f.blk("ffn_norm.weight", {e});
        f.blk("ffn_up.weight", {e, 2 * ff});
        f.blk("ffn_down.weight", {ff, e});
        if (a == "glm4") {
            f.blk("post_attention_norm.weight", {e});
            f.blk("post_ffw_norm.weight", {e});
        }
    } else if (a == "chameleon") {
        // The image ids 4..8195 need a vocabulary past them.
        f.V = 8200;
        f.akey("vocab_size", f.V);
        f.rms();
        f.akey("rope.freq_base", 10000.0f);
        f.head();
        f.blk("attn_norm.weight", {e});
        f.blk("attn_q_norm.weight", {f.hd, f.h});
        f.blk("attn_k_norm.weight", {f.hd, f.g});
        f.blk("attn_q_norm.bias", {f.hd, f.h});
        f.blk("attn_k_norm.bias", {f.hd, f.g});
        f.qkv(e);
        f.blk("ffn_norm.weight", {e});
        f.swiglu(ff);
    } else if (a == "bitnet") {
        f.rms();
        f.akey("rope.freq_base", 10000.0f);
        f.head(false);
        f.blk("attn_norm.weight", {e});
        f.blk("attn_sub_norm.weight", {e});
        f.qkv(e);
        f.blk("ffn_norm.weight", {e});
        f.blk("ffn_sub_norm.weight", {ff});
        f.swiglu(ff);
        for (const char* n : {"attn_q", "attn_k", "attn_v", "attn_output", "ffn_gate", "ffn_up", "ffn_down"}) {
            f.blk(std::string(n) + ".scale", {1});
        }
    }
    return f;
}

}  // namespace agtest
