// Tiny model files of the lightning-attention, block-sparse, latent-attention,
// hybrid, looped and encoder architectures, shaped as their loaders ask.
#pragma once

#include <string>
#include <vector>

#include "archs_mq_test_util.h"

namespace mq3test {

using archsmq::arch_file;

// The tiny file of each architecture, built as its tensor table asks.
inline arch_file make(const std::string& a, uint32_t n_layer = 2, uint32_t n_embd = 32) {
    arch_file f(a, n_layer, n_embd);
    // The joined heads are q = 8 * 4 = 32 wide, the same as e at the default width. Shapes that
    // confuse the two would still match there, so keep q for the attention side and e for the
    // model side.
    const int64_t e = f.e, hd = f.hd, q = hd * f.h, ff = f.ff;
    // Writes the expert counts together with the router and expert tensors, so that key and shape
    // cannot drift apart: x experts of hidden width w, of which `used` run per token. It goes
    // through blk and so suits only architectures with experts in every layer; those with a dense
    // first layer spell out their blk.1 tensors instead. Passing gate = false leaves out the gate
    // tensor.
    auto moe = [&](uint32_t x, uint32_t used, int64_t w, bool gate = true) {
        f.akey("expert_count", x);
        f.akey("expert_used_count", used);
        f.blk("ffn_gate_inp.weight", {e, x});
        if (gate) f.blk("ffn_gate_exps.weight", {e, w, x});
        f.blk("ffn_up_exps.weight", {e, w, x});
        f.blk("ffn_down_exps.weight", {w, e, x});
    };
    if (a == "minimax-01") {
        // Two layers at interval 2: layer 0 lightning attention, layer 1 softmax attention.
        f.rms();
        f.akey("residual_scale", 1.5f);
        f.akey("full_attention_interval", uint32_t(2));
        f.head();
        f.blk("attn_norm.weight", {e});
        f.add("blk.0.attn_norm_2.weight", {q});
        // Lightning attention has no reduced KV heads: the fused projection yields three full
        // parts, 3 * 32 = 96. The softmax layer below keeps separate tensors, with K and V at the
        // smaller f.kv().
        f.add("blk.0.attn_qkv.weight", {e, 3 * q});
        f.add("blk.0.attn_gate.weight", {e, q});
        f.add("blk.1.attn_q.weight", {e, q});
        f.add("blk.1.attn_k.weight", {e, f.kv()});
        f.add("blk.1.attn_v.weight", {e, f.kv()});
        f.blk("attn_output.weight", {q, e});
        f.blk("ffn_norm.weight", {e});
        moe(4, 2, ff);
    } else if (a == "minimax-m2") {
        f.rms();
        f.akey("expert_feed_forward_length", uint32_t(16));
        f.akey("expert_gating_func", uint32_t(2));
        f.head();
        f.blk("attn_norm.weight", {e});
        f.qkv(q);
        // These norms span all joined heads, q for the queries and f.kv() for the keys, whereas
        // minimax-m3 normalises each head alone with hd values.
        f.blk("attn_q_norm.weight", {q});
        f.blk("attn_k_norm.weight", {f.kv()});
        f.blk("ffn_norm.weight", {e});
        moe(4, 2, ff);
        f.blk("exp_probs_b.bias", {4});
    } else if (a == "minimax-m3") {
        // Layer 0 dense without indexer, layer 1 experts with the indexer (one head per KV head).
        f.rms();
        f.akey("leading_dense_block_count", uint32_t(1));
        f.akey("expert_feed_forward_length", uint32_t(16));
        f.akey("expert_shared_count", uint32_t(1));
        f.akey("expert_gating_func", uint32_t(2));
        f.akey("expert_count", uint32_t(4));
        f.akey("expert_used_count", uint32_t(2));
        f.akey("attention.indexer.head_count", f.g);
        f.akey("attention.indexer.key_length", uint32_t(8));
        f.akey("attention.indexer.top_k", uint32_t(4));
        f.akey("attention.indexer.block_size", uint32_t(16));
        f.akey("attention.indexer.local_blocks", uint32_t(2));
        f.head();
        f.blk("attn_norm.weight", {e});
        f.qkv(q);
        f.blk("attn_q_norm.weight", {hd});
        f.blk("attn_k_norm.weight", {hd});
        f.blk("ffn_norm.weight", {e});
        f.add("blk.0.ffn_gate.weight", {e, ff});
        f.add("blk.0.ffn_up.weight", {e, ff});
        f.add("blk.0.ffn_down.weight", {ff, e});
        f.add("blk.1.ffn_gate_inp.weight", {e, 4});
        f.add("blk.1.exp_probs_b.bias", {4});
        f.add("blk.1.ffn_gate_exps.weight", {e, 16, 4});
        f.add("blk.1.ffn_up_exps.weight", {e, 16, 4});
        f.add("blk.1.ffn_down_exps.weight", {16, e, 4});
        f.add("blk.1.ffn_gate_shexp.weight", {e, 16});
        f.add("blk.1.ffn_up_shexp.weight", {e, 16});
        f.add("blk.1.ffn_down_shexp.weight", {16, e});
        // The indexer has f.g query heads of 8, so 2 KV heads give 16 outputs. The key projection
        // below gives only 8, one key shared by those heads.
        f.add("blk.1.indexer.q_proj.weight", {e, int64_t(f.g) * 8});
        f.add("blk.1.indexer.k_proj.weight", {e, 8});
        f.add("blk.1.indexer.q_norm.weight", {8});
        f.add("blk.1.indexer.k_norm.weight", {8});
    } else if (a == "minicpm3") {
        // Key heads of 8 with 4 rotary values, latent ranks 16 and 12, one KV head a query head.
        f.g = f.h;
        // Assigning f.g alone does not rewrite a key, so the member and the key are set as a pair.
        f.akey("attention.head_count_kv", f.g);
        f.rms();
        f.akey("attention.q_lora_rank", uint32_t(16));
        f.akey("attention.kv_lora_rank", uint32_t(12));
        f.akey("rope.dimension_count", uint32_t(4));
        f.head();
        f.blk("attn_norm.weight", {e});
        f.blk("attn_q_a_norm.weight", {16});
        f.blk("attn_kv_a_norm.weight", {12});
        f.blk("attn_q_a.weight", {e, 16});
        // Each query head holds 8 values, 4 rotary and 4 not, which the key side has to match from
        // two separate sources.
        f.blk("attn_q_b.weight", {16, q});
        // The 16 outputs are the latent of 12 followed by the 4 rotary key values, which bypass
        // the latent; that is why attn_kv_a_norm covers 12 only.
        f.blk("attn_kv_a_mqa.weight", {e, 12 + 4});
        // Expands the latent into 4 non-rotary key values and 8 value entries per head: 4 * (4 +
        // 8) = 48. With the 4 rotary values each key is again 8 long.
        f.blk("attn_kv_b.weight", {12, int64_t(f.h) * (4 + hd)});
        f.blk("attn_output.weight", {q, e});
        f.blk("ffn_norm.weight", {e});
        f.swiglu(ff);
    } else if (a == "minicpm" || a == "nanbeige") {
        f.rms();
        f.head();
        f.blk("attn_norm.weight", {e});
        f.qkv(q);
        f.blk("ffn_norm.weight", {e});
        f.swiglu(ff);
    } else if (a == "mistral3") {
        f.rms();
        f.head();
        f.blk("attn_norm.weight", {e});
        f.qkv(q);
        f.blk("ffn_norm.weight", {e});
        f.swiglu(ff);
    } else if (a == "mistral-large4") {
        // Latent of 16, key heads of 12 with 4 rotary values, indexer heads of 8; the
        // cache holds one row of the latent and the rotary part a token.
        f.g = 1;
        f.akey("attention.head_count_kv", f.g);
        // These lengths describe the cache row, not the attention heads: 16 latent values plus 4
        // rotary ones make 20 for the single KV head. The head sizes of 12 and 8 are in the _mla
        // keys further down.
        f.akey("attention.key_length", uint32_t(16 + 4));
        f.akey("attention.value_length", uint32_t(16));
        f.rms();
        f.ln();
        f.akey("rope.dimension_count", uint32_t(4));
        f.akey("expert_feed_forward_length", uint32_t(16));
        f.akey("expert_shared_count", uint32_t(1));
        f.akey("expert_gating_func", uint32_t(1));
        f.akey("leading_dense_block_count", uint32_t(1));
        f.akey("expert_count", uint32_t(4));
        f.akey("expert_used_count", uint32_t(2));
        f.akey("attention.kv_lora_rank", uint32_t(16));
        f.akey("attention.key_length_mla", uint32_t(12));
        f.akey("attention.value_length_mla", uint32_t(8));
        f.akey("attention.indexer.head_count", uint32_t(2));
        f.akey("attention.indexer.key_length", uint32_t(8));
        f.akey("attention.indexer.top_k", uint32_t(4));
        f.head();
        // 4 rotary values form 2 pairs, with one factor each.
        f.add("rope_freqs.weight", {2});
        const int64_t H = f.h;
        f.blk("attn_norm.weight", {e});
        f.blk("attn_q.weight", {e, H * 12});
        f.blk("attn_kv_a_mqa.weight", {e, 16 + 4});
        f.blk("attn_kv_a_norm.weight", {16});
        // The first dimension is the non-rotary key part, 12 - 4 = 8, and the latent of 16 comes
        // second. attn_v_b below has the latent first, so the two layouts are mirrored and must
        // not be made alike.
        f.blk("attn_k_b.weight", {8, 16, H});
        f.blk("attn_v_b.weight", {16, 8, H});
        f.blk("attn_output.weight", {H * 8, e});
        f.blk("attn_ssmax.weight", {H});
        f.blk("attn_ssmax.bias", {H});
        f.blk("indexer.q_norm.weight", {e});
        f.blk("indexer.q_norm.bias", {e});
        // 2 indexer heads of 8 make 16 query outputs; the key projection below has 8, shared by
        // both heads.
        f.blk("indexer.attn_q_b.weight", {e, 16});
        f.blk("indexer.attn_k.weight", {e, 8});
        f.blk("indexer.k_norm.weight", {8});
        f.blk("indexer.k_norm.bias", {8});
        f.blk("indexer.proj.weight", {e, 2});
        // One scale and one bias per indexer head, so 2 here, while attn_ssmax above has one per
        // attention head.
        f.blk("indexer.ssmax.weight", {2});
        f.blk("indexer.ssmax.bias", {2});
        f.blk("ffn_norm.weight", {e});
        f.add("blk.0.ffn_gate.weight", {e, ff});
        f.add("blk.0.ffn_up.weight", {e, ff});
        f.add("blk.0.ffn_down.weight", {ff, e});
        // Only layer 1 has experts, as leading_dense_block_count is 1. This router has no
        // exp_probs_b bias, unlike the one of minimax-m3.
        f.add("blk.1.ffn_gate_inp.weight", {e, 4});
        f.add("blk.1.ffn_gate_exps.weight", {e, 16, 4});
        f.add("blk.1.ffn_up_exps.weight", {e, 16, 4});
        f.add("blk.1.ffn_down_exps.weight", {16, e, 4});
        f.add("blk.1.ffn_gate_shexp.weight", {e, 16});
        f.add("blk.1.ffn_up_shexp.weight", {e, 16});
        f.add("blk.1.ffn_down_shexp.weight", {16, e});
    } else if (a == "nemotron_h" || a == "nemotron_h_moe") {
        // Layers: Mamba-2, attention, then feed-forward layers (dense, or experts for the expert variant).
        const bool x = a == "nemotron_h_moe";
        // Layers 0 and 1 are taken by Mamba-2 and attention, so the default of 2 would leave no
        // feed-forward layer. Raise the count before anything below is sized by f.L, and write
        // block_count again to agree with it.
        if (f.L < 4) f.L = 4;
        f.akey("block_count", f.L);
        f.ln();
        // The two arrays together tell the kind of each layer. With four layers they read {0, 2,
        // 0, 0} and {0, 0, 32, 32}: zero in both is Mamba-2, KV heads mean attention, a width
        // means feed-forward.
        std::vector<uint32_t> kv(f.L, 0), ffw(f.L, 32);
        kv[1] = f.g;
        ffw[0] = ffw[1] = 0;
        f.akey_arr("attention.head_count_kv", kv);
        f.akey_arr("feed_forward_length", ffw);
        f.akey("ssm.conv_kernel", uint32_t(4));
        f.akey("ssm.inner_size", uint32_t(64));
        f.akey("ssm.state_size", uint32_t(8));
        f.akey("ssm.time_step_rank", uint32_t(4));
        f.akey("ssm.group_count", uint32_t(2));
        f.head();
        // The input projection packs the inner width twice (signal and gate), two state
        // projections for 2 groups of 8, and one time step for each of 4 heads: 128 + 32 + 4 =
        // 164. The convolution runs over the signal and the state projections only, 64 + 32 = 96,
        // so a change to any ssm key has to reach both sums.
        const int64_t d_in_proj = 2 * 64 + 2 * 2 * 8 + 4, conv_dim = 64 + 2 * 2 * 8;
        f.add("blk.0.ssm_in.weight", {e, d_in_proj});
        f.add("blk.0.ssm_conv1d.weight", {4, conv_dim});
        f.add("blk.0.ssm_dt.bias", {4});
        f.add("blk.0.ssm_a", {1, 4});
        f.add("blk.0.ssm_d", {1, 4});
        // The inner width of 64 is normalised in its 2 groups, 32 values each.
        f.add("blk.0.ssm_norm.weight", {32, 2});
        f.add("blk.0.ssm_out.weight", {64, e});
        f.add("blk.1.attn_q.weight", {e, q});
        f.add("blk.1.attn_k.weight", {e, f.kv()});
        f.add("blk.1.attn_v.weight", {e, f.kv()});
        f.add("blk.1.attn_output.weight", {q, e});
        if (x) {
            f.akey("expert_count", uint32_t(4));
            f.akey("expert_used_count", uint32_t(2));
            f.akey("expert_shared_feed_forward_length", uint32_t(24));
        }
        // A layer here does one job, so a single attn_norm serves it whether it is Mamba-2,
        // attention or feed-forward. The first two layers got their tensors above and stop after
        // the norm.
        for (uint32_t i = 0; i < f.L; i++) {
            const std::string p = "blk." + std::to_string(i) + ".";
            f.add(p + "attn_norm.weight", {e});
            if (i < 2) continue;
            if (!x) {
                f.add(p + "ffn_up.weight", {e, 32});
                f.add(p + "ffn_down.weight", {32, e});
                continue;
            }
            f.add(p + "ffn_gate_inp.weight", {e, 4});
            f.add(p + "exp_probs_b.bias", {4});
            // These feed-forwards are ungated, with up and down tensors but no gate, for the
            // routed and the shared expert alike. The shared one is 24 wide, as its own key says,
            // against 16 for the routed ones.
            f.add(p + "ffn_up_exps.weight", {e, 16, 4});
            f.add(p + "ffn_down_exps.weight", {16, e, 4});
            f.add(p + "ffn_up_shexp.weight", {e, 24});
            f.add(p + "ffn_down_shexp.weight", {24, e});
        }
    } else if (a == "muse-glimmer" || a == "muse-spark") {
        f.rms();
        f.akey("attention.sliding_window", uint32_t(8));
        f.akey("logit_scale", 0.5f);
        f.head();
        f.blk("attn_norm.weight", {e});
        f.qkv(q);
        f.blk("attn_q_norm.weight", {hd});
        f.blk("attn_k_norm.weight", {hd});
        f.blk("attn_gate.weight", {e, q});
        f.blk("ffn_norm.weight", {e});
        f.blk("post_ffw_norm.weight", {e});
        if (a == "muse-glimmer") {
            f.blk("post_attention_norm.weight", {e});
            f.swiglu(ff);
        } else {
            f.akey("post_norm_epsilon", 1e-6f);
            f.akey("rope.freq_base_swa", 5000.0f);
            f.akey("final_logit_softcapping", 20.0f);
            f.akey("moe_latent_size", uint32_t(16));
            f.akey("expert_weights_scale", 1.0f);
            f.akey("expert_gating_func", uint32_t(2));
            f.key(f.a + ".expert_weights_norm", true);
            f.akey("expert_feed_forward_length", uint32_t(24));
            // One entry per layer, so this branch fits the default of two layers: the first
            // windowed, the second full.
            f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{1, 0});
            f.akey("expert_count", uint32_t(4));
            f.akey("expert_used_count", uint32_t(2));
            for (const char* n : {"attn_resid_alpha", "attn_resid_beta", "ffn_resid_alpha", "ffn_resid_beta"}) {
                f.blk(std::string(n) + ".weight", {e});
            }
            f.blk("ffn_gate_inp.weight", {e, 4});
            f.blk("exp_probs_b.bias", {4});
            // The experts work in a narrower space: 32 values go down to 16, pass a norm, run
            // through experts of 16 to 24 to 16, pass a second norm and go back up to 32. The
            // router above still reads the full width.
            f.blk("ffn_latent_down.weight", {e, 16});
            f.blk("ffn_latent_up.weight", {16, e});
            f.blk("ffn_pre_exp_norm.weight", {16});
            f.blk("ffn_post_exp_norm.weight", {16});
            f.blk("ffn_gate_exps.weight", {16, 24, 4});
            f.blk("ffn_up_exps.weight", {16, 24, 4});
            f.blk("ffn_down_exps.weight", {24, 16, 4});
        }
    } else if (a == "modern-bert") {
        // The fused attn_qkv of 3 * e splits into three equal parts, which only holds when there
        // are as many KV heads as query heads.
        f.g = f.h;
        f.akey("attention.head_count_kv", f.g);
        f.ln();
        f.add("token_embd.weight", {e, f.V});
        f.add("token_embd_norm.weight", {e});
        f.add("output_norm.weight", {e});
        f.blk("attn_norm.weight", {e});
        f.blk("attn_qkv.weight", {e, 3 * e});
        f.blk("attn_output.weight", {e, e});
        // The up projection yields two halves of ff, one gating the other, so the down projection
        // takes ff and not 2 * ff.
        f.blk("ffn_up.weight", {e, 2 * ff});
        f.blk("ffn_down.weight", {ff, e});
        f.blk("ffn_norm.weight", {e});
    }
    // A name that matches no branch ends here too, with none of the tensors above added.
    return f;
}

// Turns the last `n` layers of a ModernBERT file into decision blocks with their scorer.
inline void add_decision_blocks(arch_file& f, uint32_t n) {
    const int64_t e = f.e, ff = f.ff;
    f.akey("decision.block_count", n);
    f.key("tokenizer.ovra.token_type_count", uint32_t(3));
    // The decision blocks are part of f.L, not extra layers: with L = 2 and n = 1 only layer 1 is
    // converted. Keep n at or below f.L, since the unsigned subtraction wraps otherwise and the
    // loop then converts nothing.
    for (uint32_t i = f.L - n; i < f.L; i++) {
        const std::string p = "blk." + std::to_string(i) + ".";
        // The old weights go first because the same names are added again below. The real change
        // of shape is ffn_up, from 2 * ff to ff, as these blocks are ungated. The norm weights
        // stay and merely gain a bias.
        for (const char* t : {"attn_qkv.weight", "attn_output.weight", "ffn_up.weight", "ffn_down.weight"}) {
            f.drop(p + t);
        }
        f.add(p + "attn_norm.bias", {e});
        f.add(p + "attn_qkv.weight", {e, 3 * e});
        f.add(p + "attn_qkv.bias", {3 * e});
        f.add(p + "attn_output.weight", {e, e});
        f.add(p + "attn_output.bias", {e});
        f.add(p + "ffn_norm.bias", {e});
        f.add(p + "ffn_up.weight", {e, ff});
        f.add(p + "ffn_up.bias", {ff});
        f.add(p + "ffn_down.weight", {ff, e});
        f.add(p + "ffn_down.bias", {e});
    }
    // The scorer ends in a single value, hence the output size of 1.
    f.add("cls.output.weight", {e, 1});
    f.add("cls.output.bias", {1});
    f.add("cls.weight", {e, e});
    f.add("cls.bias", {e});
    f.add("cls.norm.weight", {e});
    f.add("cls.norm.bias", {e});
    f.add("token_types.weight", {e, 3});
}

// nemotron_h_moe with a next-token block after its four main layers.
inline arch_file nemotron_mtp() {
    // Ask for four layers and raise f.L only afterwards. With five, make would treat layer 4 as
    // one more feed-forward layer and write its attn_norm and expert tensors, whose names are
    // added again below.
    arch_file f = make("nemotron_h_moe", 4);
    const int64_t e = f.e, q = int64_t(f.hd) * f.h;
    f.L = 5;
    f.akey("block_count", f.L);
    f.akey("nextn_predict_layers", uint32_t(1));
    f.akey("expert_feed_forward_length", uint32_t(16));
    // Both arrays are written anew because they need five entries now. The last block has
    // attention and experts in one layer, so it has KV heads while its dense width is 0.
    f.akey_arr("attention.head_count_kv", std::vector<uint32_t>{0, f.g, 0, 0, f.g});
    f.akey_arr("feed_forward_length", std::vector<uint32_t>{0, 0, 32, 32, 0});
    const std::string p = "blk.4.";
    for (const char* n : {"attn_norm", "post_attention_norm", "nextn.enorm", "nextn.hnorm", "nextn.shared_head_norm"}) {
        f.add(p + n + ".weight", {e});
    }
    // Takes the token embedding and the hidden state side by side, 2 * 32 = 64 values, after enorm
    // and hnorm have normalised them, and brings them back to the model width.
    f.add(p + "nextn.eh_proj.weight", {2 * e, e});
    f.add(p + "attn_q.weight", {e, q});
    f.add(p + "attn_k.weight", {e, f.kv()});
    f.add(p + "attn_v.weight", {e, f.kv()});
    f.add(p + "attn_output.weight", {q, e});
    f.add(p + "ffn_gate_inp.weight", {e, 4});
    f.add(p + "exp_probs_b.bias", {4});
    f.add(p + "ffn_up_exps.weight", {e, 16, 4});
    f.add(p + "ffn_down_exps.weight", {16, e, 4});
    // The width of 24 follows the expert_shared_feed_forward_length that make has already written,
    // so change both together.
    f.add(p + "ffn_up_shexp.weight", {e, 24});
    f.add(p + "ffn_down_shexp.weight", {24, e});
    return f;
}

}  // namespace mq3test
