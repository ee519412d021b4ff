// Tiny model files of the classic and dense decoders, the BERT encoder and the
// parallel-block and gated-attention families from A to G, shaped as their
// loaders ask.
#pragma once

#include <string>
#include <vector>

#include "archs_mq_test_util.h"

namespace agtest {

using archsmq::arch_file;

// An array key without the architecture prefix.
template <typename T> void key_arr(arch_file& f, const std::string& k, std::vector<T> v) {
    // The stored name is k as given, whereas arch_file::akey_arr puts the architecture in front.
    f.keys[k] = [k, v](okto_writer::file& w) { w.set_arr(k, v); };
}

// The router, 4 experts of 16 and one shared expert of 16 under prefix p.
inline void add_cohere_routed(arch_file& f, const std::string& p) {
    // The sizes 4 and 16 are fixed here and must agree with the expert_count and
    // expert_feed_forward_length keys that make sets for the routed architectures.
    const int64_t e = f.e;
    f.add(p + "ffn_gate_inp.weight", {e, 4});
    f.add(p + "ffn_gate_exps.weight", {e, 16, 4});
    f.add(p + "ffn_up_exps.weight", {e, 16, 4});
    f.add(p + "ffn_down_exps.weight", {16, e, 4});
    // The shared expert is a single one, so its tensors lack the expert dimension.
    f.add(p + "ffn_gate_shexp.weight", {e, 16});
    f.add(p + "ffn_up_shexp.weight", {e, 16});
    f.add(p + "ffn_down_shexp.weight", {16, e});
}

// Two layers (by default) of 32 wide, 4 heads of 8 over 2 KV heads, a vocabulary of 40.
inline arch_file make(const std::string& a, uint32_t n_layer = 2) {
    // The constructor has already set the generic keys. A name that matches no branch below comes
    // back with those keys and no tensors at all.
    arch_file f(a, n_layer);
    // Copies of the defaults: a branch that changes f.V or f.g afterwards has to read the member,
    // not these.
    const int64_t e = f.e, ff = f.ff, V = f.V;
    if (a == "bert") {
        f.ln();
        // Not prefixed with the architecture, hence key instead of akey. The 2 is also the second
        // dimension of token_types.weight.
        f.key("tokenizer.ovra.token_type_count", uint32_t(2));
        // head() is not used here: this encoder gets neither output_norm nor output, but a norm on
        // the embeddings instead.
        f.add("token_embd.weight", {e, V});
        f.add("token_types.weight", {e, 2});
        // One learned vector for each of the 64 positions of context_length.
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
        // Both norms are named for the output of their block; there is no attn_norm or ffn_norm
        // here.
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
        // Of these four only gpt2 gets a position table and a bias on the output, which has one
        // value per vocabulary entry.
        if (a == "gpt2") {
            f.add("position_embd.weight", {e, int64_t(f.ctx)});
            f.add("output.bias", {V});
        }
        if (a == "gptneox") f.key("gptneox.use_parallel_residual", true);
        if (a == "bloom") {
            f.add("token_embd_norm.weight", {e});
            f.add("token_embd_norm.bias", {e});
        }
        // The rotary base is set only for the two that are given it here; gpt2 has its position
        // table and bloom neither of them.
        if (a == "gptneox" || a == "codeshell") f.akey("rope.freq_base", 10000.0f);
        // Query, key and value lie side by side in one matrix: 32 + 16 + 16 = 64 columns, as the
        // key and value parts cover only 2 heads.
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
        // The query width equals the embedding width because 4 heads of 8 make 32.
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
        // ffn_up yields 128 values while ffn_down takes 64, and no ffn_gate is added: the doubled
        // width takes the place of a separate gate tensor.
        f.blk("ffn_up.weight", {e, 2 * ff});
        f.blk("ffn_down.weight", {ff, e});
        // glm4 differs from chatglm only by two more norms per layer, applied under the post_
        // names.
        if (a == "glm4") {
            f.blk("post_attention_norm.weight", {e});
            f.blk("post_ffw_norm.weight", {e});
        }
    } else if (a == "chameleon") {
        // The image ids 4..8195 need a vocabulary past them.
        f.V = 8200;
        // The constructor stored 40 under this key, so it has to be written again. f.V must also
        // be raised before head(), which takes the embedding and output sizes from it; the local V
        // is still 40.
        f.akey("vocab_size", f.V);
        f.rms();
        f.akey("rope.freq_base", 10000.0f);
        f.head();
        f.blk("attn_norm.weight", {e});
        // The norms carry a head dimension: 8 by 4 for the queries and 8 by 2 for the keys, where
        // apertus has a single vector of 8.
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
        // Leaves out output.weight, so the file has only the token embedding as a vocabulary-sized
        // matrix.
        f.head(false);
        f.blk("attn_norm.weight", {e});
        f.blk("attn_sub_norm.weight", {e});
        f.qkv(e);
        f.blk("ffn_norm.weight", {e});
        // As wide as the hidden layer, 64, unlike the other norms, which are 32 wide.
        f.blk("ffn_sub_norm.weight", {ff});
        f.swiglu(ff);
        // One single-element scale for each of the seven weight matrices that qkv and swiglu add.
        for (const char* n : {"attn_q", "attn_k", "attn_v", "attn_output", "ffn_gate", "ffn_up", "ffn_down"}) {
            f.blk(std::string(n) + ".scale", {1});
        }
    } else if (a == "deci" || a == "arcee" || a == "apertus") {
        f.rms();
        f.akey("rope.freq_base", 10000.0f);
        f.head();
        f.blk("attn_norm.weight", {e});
        f.qkv(e);
        f.blk("ffn_norm.weight", {e});
        if (a == "deci") {
            f.swiglu(ff);
        } else {
            // arcee and apertus have no gate, so swiglu cannot be used for them.
            f.blk("ffn_up.weight", {e, ff});
            f.blk("ffn_down.weight", {ff, e});
        }
        if (a == "apertus") {
            f.blk("attn_q_norm.weight", {f.hd});
            f.blk("attn_k_norm.weight", {f.hd});
            // These four names carry no architecture prefix and so go through key.
            f.key("xielu.alpha_n", 0.8f);
            f.key("xielu.alpha_p", 0.8f);
            f.key("xielu.beta", 0.5f);
            f.key("xielu.eps", -1e-6f);
        }
    } else if (a == "command-r" || a == "cohere2" || a == "cohere2moe") {
        f.akey("rope.freq_base", 10000.0f);
        // The two tensors are added by hand and output.weight only for cohere2moe further down. No
        // ffn_norm is added for any of the three: each layer has attn_norm alone.
        f.add("token_embd.weight", {e, V});
        f.add("output_norm.weight", {e});
        f.blk("attn_norm.weight", {e});
        f.qkv(e);
        if (a == "command-r") {
            f.ln();
            f.akey("logit_scale", 0.5f);
            f.swiglu(ff);
        } else {
            // A window of 3 is short enough that a test sequence of a few tokens already runs past
            // it.
            f.akey("attention.sliding_window", uint32_t(3));
            f.akey("logit_scale", 0.5f);
        }
        if (a == "cohere2") {
            f.ln();
            f.swiglu(ff);
        }
        if (a == "cohere2moe") {
            // Layer 0 dense; period 2 with the full layer first: layer 2 is a full,
            // routed layer without RoPE, layers 1 and 3 routed window layers.
            f.rms();
            f.add("output.weight", {e, V});
            f.akey("attention.sliding_window_pattern", uint32_t(2));
            f.akey("leading_dense_block_count", uint32_t(1));
            f.akey("expert_feed_forward_length", uint32_t(16));
            f.akey("expert_shared_count", uint32_t(1));
            f.akey("expert_count", uint32_t(4));
            f.akey("expert_used_count", uint32_t(2));
            f.akey("expert_weights_norm", true);
            // Layer 0 gets plain feed-forward tensors to match leading_dense_block_count = 1, and
            // the loop below therefore starts at layer 1. The two have to change together.
            f.add("blk.0.ffn_gate.weight", {e, ff});
            f.add("blk.0.ffn_up.weight", {e, ff});
            f.add("blk.0.ffn_down.weight", {ff, e});
            for (uint32_t il = 1; il < f.L; il++) add_cohere_routed(f, "blk." + std::to_string(il) + ".");
        }
    } else if (a == "beam" || a == "afmoe") {
        // Layer 0 dense, the rest routed: 4 experts of 16 with a selection bias.
        f.rms();
        f.akey("rope.freq_base", 10000.0f);
        f.head();
        f.akey("attention.sliding_window", uint32_t(3));
        f.akey("leading_dense_block_count", uint32_t(1));
        f.akey("expert_feed_forward_length", uint32_t(16));
        f.akey("expert_count", uint32_t(4));
        f.akey("expert_used_count", uint32_t(2));
        f.akey("expert_weights_norm", true);
        f.akey("expert_weights_scale", a == "beam" ? 2.0f : 0.0f);
        if (a == "beam") {
            // One entry per layer, with 0 at the odd ones: four layers give 1, 0, 1, 0. The length
            // has to follow f.L, which is why it is built here and not written out.
            std::vector<uint32_t> pattern(f.L, 1);
            for (uint32_t il = 1; il < f.L; il += 2) pattern[il] = 0;
            f.akey_arr("attention.sliding_window_pattern", pattern);
            f.akey("attention.temperature_scale", 0.5f);
            f.akey("attention.temperature_length", uint32_t(4));
            f.akey("final_logit_softcapping", 2.0f);
            // One value per head, 4 in all, although attn_gate.weight below is 32 by 32 for both
            // architectures.
            f.blk("attn_gate.bias", {int64_t(f.h)});
        } else {
            f.akey("expert_shared_count", uint32_t(1));
        }
        for (const char* n : {"attn_norm", "post_attention_norm", "ffn_norm", "post_ffw_norm"}) {
            f.blk(std::string(n) + ".weight", {e});
        }
        f.qkv(e);
        f.blk("attn_q_norm.weight", {f.hd});
        f.blk("attn_k_norm.weight", {f.hd});
        f.blk("attn_gate.weight", {e, e});
        // The dense layer, matching leading_dense_block_count; it gets no router and no
        // exp_probs_b.
        f.add("blk.0.ffn_gate.weight", {e, ff});
        f.add("blk.0.ffn_up.weight", {e, ff});
        f.add("blk.0.ffn_down.weight", {ff, e});
        for (uint32_t il = 1; il < f.L; il++) {
            const std::string p = "blk." + std::to_string(il) + ".";
            add_cohere_routed(f, p);
            // One bias per expert, so its length equals expert_count.
            f.add(p + "exp_probs_b.bias", {4});
            // add_cohere_routed always adds the shared expert. Only afmoe declares one through
            // expert_shared_count, so for beam the three tensors are taken out again.
            if (a == "beam") {
                for (const char* n : {"ffn_gate_shexp.weight", "ffn_up_shexp.weight", "ffn_down_shexp.weight"}) {
                    f.drop(p + n);
                }
            }
        }
    } else if (a == "cogvlm") {
        // With as many KV heads as heads, query, key and value are each 32 wide, which is what
        // makes the fused width 3 * 32 = 96 right. The key is written again because the
        // constructor stored 2.
        f.g = f.h;
        f.akey("attention.head_count_kv", f.g);
        f.rms();
        f.head();
        for (const char* n : {"attn_norm", "ffn_norm"}) f.blk(std::string(n) + ".weight", {e});
        for (const char* n : {"attn_qkv", "vis_attn_qkv"}) f.blk(std::string(n) + ".weight", {e, 3 * e});
        for (const char* n : {"attn_output", "vis_attn_output"}) f.blk(std::string(n) + ".weight", {e, e});
        f.swiglu(ff);
        // A second feed-forward set with the shapes of swiglu, so each layer holds one plain set
        // and one under vis_ names.
        f.blk("vis_gate.weight", {e, ff});
        f.blk("vis_up.weight", {e, ff});
        f.blk("vis_down.weight", {ff, e});
    }
    return f;
}

// cohere2moe with one more layer, the next-token block: attention, routed and
// shared experts and the NextN tensors.
inline void add_cohere2moe_nextn(arch_file& f) {
    // f.L is still the old count here and therefore the index of the new layer: for a file of two
    // layers the tensors go to blk.2.
    const std::string p = "blk." + std::to_string(f.L) + ".";
    f.add(p + "attn_norm.weight", {f.e});
    for (const char* n : {"attn_q.weight", "attn_output.weight"}) f.add(p + n, {f.e, f.e});
    f.add(p + "attn_k.weight", {f.e, f.kv()});
    f.add(p + "attn_v.weight", {f.e, f.kv()});
    add_cohere_routed(f, p);
    // Takes 64 values, twice the embedding width, and brings them back to 32.
    f.add(p + "nextn.eh_proj.weight", {2 * int64_t(f.e), f.e});
    f.add(p + "nextn.enorm.weight", {f.e});
    f.add(p + "nextn.hnorm.weight", {f.e});
    // Raised only after the names are built. block_count includes the extra layer, so two layers
    // become 3, of which nextn_predict_layers marks 1.
    f.L += 1;
    f.akey("block_count", f.L);
    f.akey("nextn_predict_layers", uint32_t(1));
}

// Deci's four layer kinds, the FFN-free one last: attention with 4 heads over
// 2 KV heads, no heads, a linear replacement, attention without a block.
inline arch_file make_deci_irregular() {
    arch_file f = make("deci", 4);
    const int64_t e = f.e, hd = f.hd;
    // Read by column, one layer each: layer 1 has only a feed-forward block, layer 2 has heads but
    // no KV heads, and layer 3 has 2 heads over 1 and no feed-forward block.
    const std::vector<uint32_t> heads = {4, 0, 4, 2}, kv = {2, 0, 0, 1}, ffs = {64, 48, 32, 0};
    // The arrays go under the same names as the single values that make set, and so replace them.
    f.akey_arr("attention.head_count", heads);
    f.akey_arr("attention.head_count_kv", kv);
    f.akey_arr("feed_forward_length", ffs);
    // The tensors from make have the same shape in every layer and would not fit these arrays.
    // Only its keys are kept, so head() has to be called again.
    f.tensors.clear();
    f.head();
    for (uint32_t il = 0; il < 4; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        if (heads[il] > 0) f.add(p + "attn_norm.weight", {e});
        if (kv[il] > 0) {
            // The head width stays 8 in every layer and only the counts vary: layer 3 has queries
            // of 16, keys and values of 8, and an output from 16 back to 32.
            f.add(p + "attn_q.weight", {e, hd * heads[il]});
            f.add(p + "attn_k.weight", {e, hd * kv[il]});
            f.add(p + "attn_v.weight", {e, hd * kv[il]});
            f.add(p + "attn_output.weight", {hd * heads[il], e});
        } else if (heads[il] > 0) {
            // Layer 2 ends up here: one square matrix stands in for the whole attention, with
            // attn_norm still before it.
            f.add(p + "attn_output.weight", {e, e});
        }
        // A length of 0 drops the norm together with the three matrices, as in layer 3.
        if (ffs[il] > 0) {
            f.add(p + "ffn_norm.weight", {e});
            f.add(p + "ffn_gate.weight", {e, ffs[il]});
            f.add(p + "ffn_up.weight", {e, ffs[il]});
            f.add(p + "ffn_down.weight", {ffs[il], e});
        }
    }
    return f;
}

}  // namespace agtest
