// Tiny model files of the dense decoders from J to Z, shaped as their loaders ask.
#pragma once

#include <string>
#include <vector>

#include "archs_mq_test_util.h"

namespace jztest {

using archsmq::arch_file;

// Adds a projection with its bias to the blocks. The input is fixed to the model width, so
// projections that read another width, such as ffn_down, are written out by their callers.
inline void biased(arch_file& f, const std::string& name, int64_t n) {
    f.blk(name + ".weight", {f.e, n});
    f.blk(name + ".bias", {n});
}

// The weight and bias of a LayerNorm over the model width, for the blocks. The output norm is not
// a block tensor, so its bias is added by hand where it is needed.
inline void ln_pair(arch_file& f, const std::string& name) {
    f.blk(name + ".weight", {f.e});
    f.blk(name + ".bias", {f.e});
}

// Four heads of 8 over two KV heads, n_embd 32, two layers unless stated.
inline arch_file make(const std::string& a, uint32_t n_layer = 2) {
    // A name that matches no branch below raises no error: the file comes back with nothing added
    // here. A new architecture therefore needs its own branch or a place in an existing condition.
    arch_file f(a, n_layer);
    // q is 8 * 4 = 32 and so equals e, which is why some branches can pass e to qkv. kv is 2 * 8 =
    // 16.
    const int64_t e = f.e, hd = f.hd, q = hd * f.h, kv = f.kv(), ff = f.ff;
    if (a == "murel" || a == "murel-embed" || a == "refact" || a == "xverse" || a == "smollm3") {
        f.rms();
        f.head();
        f.blk("attn_norm.weight", {e});
        f.qkv(q);
        f.blk("ffn_norm.weight", {e});
        f.swiglu(ff);
    } else if (a == "maincoder" || a == "sensenova_u1") {
        if (a == "sensenova_u1") {
            f.akey("rope.freq_base_spatial", 500.0f);
            // The sections add up to 2 + 1 + 1 + 0 = 4, half the head size of 8.
            f.akey_arr("rope.dimension_sections", std::vector<int32_t>{2, 1, 1, 0});  // the multi-section kind's check
        }
        f.rms();
        f.head();
        f.blk("attn_norm.weight", {e});
        f.qkv(q);
        // The norms are one head wide, so the same 8 weights serve all four heads.
        f.blk("attn_q_norm.weight", {hd});
        f.blk("attn_k_norm.weight", {hd});
        f.blk("ffn_norm.weight", {e});
        f.swiglu(ff);
    } else if (a == "seed_oss") {
        f.rms();
        f.head();
        f.blk("attn_norm.weight", {e});
        f.qkv(q);
        // This branch has no ffn_norm. The norm between attention and feed-forward goes by this
        // name instead.
        f.blk("post_attention_norm.weight", {e});
        f.swiglu(ff);
    } else if (a == "stablelm") {
        f.ln();
        f.head();
        // The head brings the weight of the output norm, and LayerNorm needs the bias as well.
        f.add("output_norm.bias", {e});
        ln_pair(f, "attn_norm");
        f.qkv(e);
        ln_pair(f, "ffn_norm");
        f.swiglu(ff);
    } else if (a == "starcoder" || a == "starcoder2") {
        f.ln();
        f.head(false);
        f.add("output_norm.bias", {e});
        // The learned position table has a row for each of the f.ctx positions. It is the one
        // tensor that sets the two files apart.
        if (a == "starcoder") f.add("position_embd.weight", {e, f.ctx});
        ln_pair(f, "attn_norm");
        // Q takes the full width and K and V the KV width each, so the fused output is 32 + 2 * 16
        // = 64.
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
            // jais carries its ALiBi limit and a fused projection, while jais2 has separate Q, K
            // and V.
            f.akey("attention.max_alibi_bias", 8.0f);
            biased(f, "attn_qkv", e + 2 * kv);
        } else {
            f.qkv(q);
        }
        f.blk("attn_output.weight", {e, e});
        f.blk("attn_output.bias", {e});
        ln_pair(f, "ffn_norm");
        biased(f, "ffn_up", ff);
        // The gate makes the jais feed-forward a gated one. jais2 has just the way up and the way
        // down.
        if (a == "jais") biased(f, "ffn_gate", ff);
        f.blk("ffn_down.weight", {ff, e});
        f.blk("ffn_down.bias", {e});
    } else if (a == "talkie") {
        f.rms();
        f.akey("logit_scale", 0.5f);
        // The embedding and output matrices are added directly instead of through head, so this
        // file has no output norm tensor.
        f.add("token_embd.weight", {e, f.V});
        f.add("output.weight", {e, f.V});
        f.qkv(q);
        // One number per head instead of a weight for each value in it.
        f.blk("attn_q_norm.weight", {1, f.h});
        f.swiglu(ff);
        f.blk("layer_output_scale.weight", {1});
    }
    return f;
}

// t5 (encoder and decoder) or t5encoder: four heads of 8 over four KV heads,
// 8 buckets; tables in layer 0 only, GELU-gated blocks unless `relu`.
inline arch_file t5(bool decoder = true, bool relu = false) {
    arch_file f(decoder ? "t5" : "t5encoder");
    // The KV count is raised to the head count before the key is written, so that the key agrees
    // with the square {e, e} projections of K and V below.
    f.g = f.h;
    f.akey("attention.head_count_kv", f.g);
    f.rms();
    f.akey("attention.relative_buckets_count", uint32_t(8));
    const int64_t e = f.e, ff = f.ff;
    f.add("token_embd.weight", {e, f.V});
    f.add("enc.output_norm.weight", {e});
    // The stacks to build, named by their tensor prefix. The encoder is always there, and the loop
    // below gives the decoder the same blocks plus its cross attention.
    std::vector<std::string> parts = {"enc"};
    if (decoder) {
        f.add("dec.output_norm.weight", {e});
        f.add("output.weight", {e, f.V});
        parts.push_back("dec");
    }
    for (const std::string& p : parts) {
        // One bias per head and bucket, outside the layer loop because the stack has a single
        // table, in block 0. The 8 must match the bucket count key.
        f.add(p + ".blk.0.attn_rel_b.weight", {f.h, 8});
        for (uint32_t i = 0; i < f.L; i++) {
            const std::string b = p + ".blk." + std::to_string(i) + ".";
            std::vector<std::string> sets = {"attn_"};
            // A decoder block gets the four projections twice, as attn_q and as cross_attn_q and
            // so on, and an encoder block once.
            if (p == "dec") sets.push_back("cross_attn_");
            f.add(b + "attn_norm.weight", {e});
            if (p == "dec") f.add(b + "cross_attn_norm.weight", {e});
            for (const std::string& s : sets) {
                for (const char* w : {"q", "k", "v", "o"}) f.add(b + s + w + ".weight", {e, e});
            }
            f.add(b + "ffn_norm.weight", {e});
            f.add(b + "ffn_up.weight", {e, ff});
            // Leaving out this tensor is the whole difference that `relu` makes to the file.
            if (!relu) f.add(b + "ffn_gate.weight", {e, ff});
            f.add(b + "ffn_down.weight", {ff, e});
        }
    }
    return f;
}

// wavtokenizer-dec: 16 input features, a posnet and ConvNeXt of width 32
// (four norm groups), 24 output values a token; seven blocks.
inline arch_file wavtokenizer(uint32_t n_posnet = 6, uint32_t n_convnext = 2) {
    arch_file f("wavtokenizer-dec", 7, 16);
    f.akey("features_length", uint32_t(16));
    // This length is what comes out, the 24 values a token, and has to match output.weight. The
    // width going in is features_length, which token_embd and conv1d use.
    f.akey("embedding_length", uint32_t(24));
    f.akey("posnet.embedding_length", uint32_t(32));
    f.akey("posnet.block_count", n_posnet);
    f.akey("convnext.embedding_length", uint32_t(32));
    f.akey("convnext.block_count", n_convnext);
    f.akey("feed_forward_length", uint32_t(48));
    f.ln();
    f.akey("attention.group_norm_epsilon", 1e-6f);
    // Four groups over 32 channels make 8 channels each, so F has to stay a multiple of this
    // count.
    f.akey("attention.group_norm_groups", uint32_t(4));
    const int64_t F = 32;
    f.add("token_embd.weight", {16, f.V});
    // A kernel of 7 that takes the 16 input features to 32 channels. The bias keeps a leading axis
    // of 1, one value per channel.
    f.add("conv1d.weight", {7, 16, F});
    f.add("conv1d.bias", {1, F});
    for (uint32_t i = 0; i < n_posnet; i++) {
        const std::string p = "posnet." + std::to_string(i) + ".";
        // The position decides the kind of posnet block: 2 is attention, 5 is a lone norm, and the
        // others are residual pairs of norm and convolution. A smaller n_posnet cuts the list
        // short, so with 3 the last block is the attention one.
        if (i == 2 || i == 5) {
            f.add(p + "attn_norm.weight", {1, F});
            f.add(p + "attn_norm.bias", {1, F});
            if (i == 5) continue;
            // The attention projections are stored as convolutions with a kernel of 1, hence three
            // axes.
            for (const char* w : {"attn_q", "attn_k", "attn_v", "attn_output"}) {
                f.add(p + w + ".weight", {1, F, F});
                f.add(p + w + ".bias", {1, F});
            }
            continue;
        }
        for (const char* n : {"norm1", "norm2"}) {
            f.add(p + n + ".weight", {1, F});
            f.add(p + n + ".bias", {1, F});
        }
        for (const char* c : {"conv1", "conv2"}) {
            f.add(p + c + ".weight", {3, F, F});
            f.add(p + c + ".bias", {1, F});
        }
    }
    // From here on the norms are plain vectors of 32, without the leading axis of 1 that the
    // posnet norms have.
    f.add("token_embd_norm.weight", {F});
    f.add("token_embd_norm.bias", {F});
    for (uint32_t i = 0; i < n_convnext; i++) {
        const std::string p = "convnext." + std::to_string(i) + ".";
        // A depthwise convolution: one input channel per kernel of 7, 32 kernels.
        f.add(p + "dw.weight", {7, 1, F});
        f.add(p + "dw.bias", {1, F});
        f.add(p + "norm.weight", {F});
        f.add(p + "norm.bias", {F});
        // The pointwise pair widens 32 to 48 and brings it back, where 48 repeats the
        // feed_forward_length key. gamma then scales each of the 32 channels.
        f.add(p + "pw1.weight", {F, 48});
        f.add(p + "pw1.bias", {48});
        f.add(p + "pw2.weight", {48, F});
        f.add(p + "pw2.bias", {F});
        f.add(p + "gamma.weight", {F});
    }
    f.add("output_norm.weight", {F});
    f.add("output_norm.bias", {F});
    f.add("output.weight", {F, 24});
    f.add("output.bias", {24});
    return f;
}

// tiny-voca (head size 8, n_head_kv 2) or kokoro (one layer's weights run
// n_layer times, an input embedding E values wide).
inline arch_file speech(const std::string& a, int64_t E = 16) {
    arch_file f(a);
    f.ln();
    const int64_t e = f.e, ff = f.ff;
    f.add("token_embd.weight", {e, f.V});
    // tiny-voca is finished within this branch and returns, so E has no effect on it.
    if (a == "tiny-voca") {
        f.add("output_norm.weight", {e});
        f.add("output_norm.bias", {e});
        ln_pair(f, "attn_norm");
        f.qkv(e);
        f.blk("attn_output.bias", {e});
        ln_pair(f, "ffn_norm");
        // One kernel of 7 for each of the e channels.
        f.blk("ssm_conv1d.weight", {7, e});
        f.blk("ssm_conv1d.bias", {e});
        biased(f, "ffn_up", ff);
        f.blk("ffn_down.weight", {ff, e});
        f.blk("ffn_down.bias", {e});
        return f;
    }
    // Positions and the first norm live in the width E. The projection that follows takes 16
    // values to the model width of 32, so everything in the block is independent of E.
    f.add("position_embd.weight", {E, f.ctx});
    f.add("token_embd_norm.weight", {E});
    f.add("token_embd_norm.bias", {E});
    f.add("token_embd_proj.weight", {E, e});
    f.add("token_embd_proj.bias", {e});
    // The name is fixed to block 0, whatever the layer count, because the layers share these
    // weights. Using blk here would write a set for each layer.
    const std::string b = "blk.0.";
    // Q maps to the full width and K and V to the KV width.
    for (const char* w : {"attn_q", "attn_k", "attn_v"}) f.add(b + w + ".weight", {e, std::string(w) == "attn_q" ? e : f.kv()});
    f.add(b + "attn_output.weight", {e, e});
    f.add(b + "attn_output.bias", {e});
    // Both norms sit on outputs, one after attention and one at the end of the layer. The block
    // has no norm tensor for its inputs.
    for (const char* n : {"attn_output_norm", "layer_output_norm"}) {
        f.add(b + n + ".weight", {e});
        f.add(b + n + ".bias", {e});
    }
    f.add(b + "ffn_up.weight", {e, ff});
    f.add(b + "ffn_up.bias", {ff});
    f.add(b + "ffn_down.weight", {ff, e});
    f.add(b + "ffn_down.bias", {e});
    return f;
}

// maion-coder: four layers, windows of 3 on layers 0 to 2 (the rotated
// ones), layer 3 full; experts (4, 2 used) in a latent of 16 on layers 1 and 3.
inline arch_file maion_coder() {
    arch_file f("maion-coder", 4);
    const int64_t e = f.e, hd = f.hd;
    f.rms();
    // The expert width of 24 differs from the latent 16 and the model width 32, so a swapped axis
    // gives a wrong shape.
    f.akey("expert_feed_forward_length", uint32_t(24));
    // A step of 2 puts the experts on layers 1 and 3. The il % 2 test in the loop has to agree
    // with it.
    f.akey("interleave_moe_layer_step", uint32_t(2));
    f.akey("moe_latent_size", uint32_t(16));
    f.akey("attention.sliding_window", uint32_t(3));
    f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{1, 1, 1, 0});
    f.akey("expert_count", uint32_t(4));
    f.akey("expert_used_count", uint32_t(2));
    f.head();
    f.blk("attn_norm.weight", {e});
    f.qkv(hd * f.h);
    f.blk("attn_q_norm.weight", {hd});
    f.blk("attn_k_norm.weight", {hd});
    f.blk("post_attention_norm.weight", {e});
    f.blk("ffn_norm.weight", {e});
    f.blk("post_ffw_norm.weight", {e});
    for (uint32_t il = 0; il < f.L; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        if (il % 2 == 0) {
            f.add(p + "ffn_gate.weight", {e, f.ff});
            f.add(p + "ffn_up.weight", {e, f.ff});
            f.add(p + "ffn_down.weight", {f.ff, e});
            continue;
        }
        // The router reads the full width, but the experts do not: 32 goes down to 16, each expert
        // runs 16 to 24 to 16, and the last tensor returns to 32.
        f.add(p + "ffn_gate_inp.weight", {e, 4});
        f.add(p + "ffn_latent_down.weight", {e, 16});
        f.add(p + "ffn_gate_exps.weight", {16, 24, 4});
        f.add(p + "ffn_up_exps.weight", {16, 24, 4});
        f.add(p + "ffn_down_exps.weight", {24, 16, 4});
        f.add(p + "ffn_latent_up.weight", {16, e});
    }
    return f;
}

// spark2_5: layer 0 a window layer of 4 heads over 2 KV heads, layer 1 a
// full layer of 2 heads over 2; windows of 3.
inline arch_file spark2_5() {
    arch_file f("spark2_5");
    const int64_t e = f.e, hd = f.hd;
    f.rms();
    f.akey_arr("attention.head_count", std::vector<uint32_t>{4, 2});
    f.akey_arr("attention.head_count_kv", std::vector<uint32_t>{2, 2});
    // The head size is written out because it does not follow from the head count: on layer 1, 32
    // / 2 would give 16 and not 8.
    f.akey("attention.key_length", uint32_t(8));
    f.akey("attention.value_length", uint32_t(8));
    f.akey("attention.sliding_window", uint32_t(3));
    f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{1, 0});
    f.head();
    f.blk("attn_norm.weight", {e});
    f.blk("ffn_norm.weight", {e});
    f.swiglu(f.ff);
    // The same counts as in the head_count key above. The two must be changed together.
    const int64_t heads[2] = {4, 2};
    for (int il = 0; il < 2; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        // The query width follows the layer, 8 * 4 = 32 on layer 0 and 8 * 2 = 16 on layer 1, as
        // do the gate and the input of attn_output. K and V stay at 16 on both, so qkv with its
        // single width does not fit.
        f.add(p + "attn_q.weight", {e, hd * heads[il]});
        f.add(p + "attn_k.weight", {e, hd * 2});
        f.add(p + "attn_v.weight", {e, hd * 2});
        f.add(p + "attn_gate.weight", {e, heads[il]});
        f.add(p + "attn_output.weight", {hd * heads[il], e});
    }
    return f;
}

// ricursive: five layers, windows of 3 on layers 0 to 3 (rotated), layer 4
// full; with `extras` the attention gate, the value mix and SwiGLU clamps.
inline arch_file ricursive(bool extras = true) {
    arch_file f("ricursive", 5);
    const int64_t e = f.e, hd = f.hd, q = hd * f.h;
    f.rms();
    // The window size is the only window key. No pattern is written, so the file itself does not
    // say that layer 4 is full.
    f.akey("attention.sliding_window", uint32_t(3));
    f.head();
    f.blk("attn_norm.weight", {e});
    f.qkv(q);
    f.blk("attn_q_norm.weight", {hd});
    f.blk("attn_k_norm.weight", {hd});
    f.blk("post_attention_norm.weight", {e});
    f.blk("ffn_norm.weight", {e});
    f.swiglu(f.ff);
    f.blk("post_ffw_norm.weight", {e});
    if (extras) {
        // This gate has a value for each of the 32 attention outputs, not one per head.
        f.blk("attn_gate.weight", {e, q});
        f.blk("attn_vres_lambda.weight", {1});
        // One limit per layer, so the list needs five entries. Layers 1, 3 and 4 have different
        // ones, which lets a limit taken from the wrong layer change the result.
        f.akey_arr("swiglu_clamp", std::vector<float>{0.0f, 0.5f, 0.0f, 0.25f, 1.0f});
    }
    return f;
}

// murel4: four layers, experts (4, 2 used, 16 wide) with a shared expert on
// layers 1 and 3, layer 3 unrotated with the query temperature.
inline arch_file murel4() {
    arch_file f("murel4", 4);
    const int64_t e = f.e;
    f.rms();
    f.akey("expert_feed_forward_length", uint32_t(16));
    // Layers 1 and 3 get experts, the same split as the il % 2 test below.
    f.akey("interleave_moe_layer_step", uint32_t(2));
    f.akey("expert_count", uint32_t(4));
    f.akey("expert_used_count", uint32_t(2));
    f.head();
    f.blk("attn_norm.weight", {e});
    f.qkv(f.hd * f.h);
    f.blk("ffn_norm.weight", {e});
    // Layers 1 and 3 receive the same set of tensors. No key here marks layer 3 as the unrotated
    // one.
    for (uint32_t il = 0; il < f.L; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        if (il % 2 == 0) {
            f.add(p + "ffn_gate.weight", {e, f.ff});
            f.add(p + "ffn_up.weight", {e, f.ff});
            f.add(p + "ffn_down.weight", {f.ff, e});
            continue;
        }
        f.add(p + "ffn_gate_inp.weight", {e, 4});
        // These experts read and write the model width directly, 32 to 16 to 32, with no latent
        // step. The shared expert has the same widths but no expert axis.
        f.add(p + "ffn_gate_exps.weight", {e, 16, 4});
        f.add(p + "ffn_up_exps.weight", {e, 16, 4});
        f.add(p + "ffn_down_exps.weight", {16, e, 4});
        f.add(p + "ffn_gate_shexp.weight", {e, 16});
        f.add(p + "ffn_up_shexp.weight", {e, 16});
        f.add(p + "ffn_down_shexp.weight", {16, e});
    }
    return f;
}

// vllm-decision2: the qwen3 layers (per-head Q/K norms) and a head of width H.
inline arch_file decision2(int64_t H = 8) {
    arch_file f("vllm-decision2");
    const int64_t e = f.e, hd = f.hd;
    f.rms();
    // Both norm settings are needed: the blocks have norms without bias, and the two decision
    // norms below carry a bias.
    f.ln();
    f.head();
    f.blk("attn_norm.weight", {e});
    f.qkv(hd * f.h);
    f.blk("attn_q_norm.weight", {hd});
    f.blk("attn_k_norm.weight", {hd});
    f.blk("ffn_norm.weight", {e});
    f.swiglu(f.ff);
    // The head exists once for the model, so its norms are added by full name and not through
    // ln_pair, which writes block tensors.
    for (const char* n : {"decision.option_norm", "decision.query_norm"}) {
        f.add(std::string(n) + ".weight", {e});
        f.add(std::string(n) + ".bias", {e});
    }
    // Four projections from the model width to H. Of these just the option MLP gets a bias, and
    // the scorer reduces H values to a single score.
    for (const char* n : {"decision.key", "decision.query", "decision.option_mlp", "decision.query_mlp"}) {
        f.add(std::string(n) + ".weight", {e, H});
    }
    f.add("decision.option_mlp.bias", {H});
    f.add("decision.scorer_out.weight", {H, 1});
    return f;
}

}  // namespace jztest
