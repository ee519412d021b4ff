// Tiny model files of the Granite family, grok, grovemoe, hunyuan, internlm2
// and the hierarchical recurrent decoder, shaped as their loaders ask.
#pragma once

#include <string>
#include <vector>

#include "archs_mq_test_util.h"

namespace gitest {

using archsmq::arch_file;

// Two layers (by default) of 32 wide, 4 heads of 8 over 2 KV heads, a vocabulary of 40.
inline arch_file make(const std::string& a, uint32_t n_layer = 2) {
    arch_file f(a, n_layer);
    const int64_t e = f.e, hd = f.hd, q = hd * f.h, ff = f.ff;
    f.rms();
    f.akey("rope.freq_base", 10000.0f);
    auto attn = [&](int64_t nq) {
        f.blk("attn_norm.weight", {e});
        f.qkv(nq);
        f.blk("ffn_norm.weight", {e});
    };
    if (a == "granite" || a == "granitemoe" || a == "granite_swa") {
        f.akey("logit_scale", 2.0f);
        f.head();
        attn(q);
        if (a == "granitemoe") {
            f.experts(4, 2, ff);
        } else {
            f.swiglu(ff);
        }
        if (a == "granite_swa") {
            f.akey("attention.sliding_window", uint32_t(3));
            f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{1, 0});
            f.blk("attn_sinks.weight", {int64_t(f.h)});
        }
    } else if (a == "grok") {
        f.akey("expert_count", uint32_t(4));
        f.akey("expert_used_count", uint32_t(2));
        f.akey("expert_feed_forward_length", uint32_t(16));
        f.head();
        attn(e);
        f.blk("attn_output_norm.weight", {e});
        f.swiglu(ff);
        f.blk("ffn_gate_inp.weight", {e, 4});
        f.blk("ffn_gate_exps.weight", {e, 16, 4});
        f.blk("ffn_up_exps.weight", {e, 16, 4});
        f.blk("ffn_down_exps.weight", {16, e, 4});
        f.blk("layer_output_norm.weight", {e});
    } else if (a == "grovemoe") {
        // Four experts in two groups of two, chunk experts as wide as a head.
        f.akey("expert_count", uint32_t(4));
        f.akey("expert_used_count", uint32_t(2));
        f.akey("expert_feed_forward_length", uint32_t(16));
        f.akey("expert_group_scale", 0.5f);
        f.akey("experts_per_group", uint32_t(2));
        f.head();
        attn(q);
        f.blk("attn_q_norm.weight", {hd});
        f.blk("attn_k_norm.weight", {hd});
        f.blk("ffn_gate_inp.weight", {e, 4});
        f.blk("ffn_gate_exps.weight", {e, 16, 4});
        f.blk("ffn_up_exps.weight", {e, 16, 4});
        f.blk("ffn_down_exps.weight", {16, e, 4});
        f.blk("ffn_gate_chexps.weight", {e, hd, 2});
        f.blk("ffn_up_chexps.weight", {e, hd, 2});
        f.blk("ffn_down_chexps.weight", {hd, e, 2});
    } else if (a == "hunyuan-moe") {
        f.akey("expert_count", uint32_t(4));
        f.akey("expert_used_count", uint32_t(2));
        f.akey("expert_feed_forward_length", uint32_t(16));
        f.akey("expert_shared_feed_forward_length", uint32_t(24));
        f.head();
        attn(q);
        f.blk("attn_q_norm.weight", {hd});
        f.blk("attn_k_norm.weight", {hd});
        f.experts(4, 2, ff);
        f.blk("ffn_gate_shexp.weight", {e, 24});
        f.blk("ffn_up_shexp.weight", {e, 24});
        f.blk("ffn_down_shexp.weight", {24, e});
    } else if (a == "hunyuan-dense" || a == "hunyuan_vl") {
        f.head();
        attn(q);
        f.blk("attn_q_norm.weight", {hd});
        f.blk("attn_k_norm.weight", {hd});
        f.swiglu(ff);
    } else if (a == "internlm2") {
        f.head();
        attn(e);
        f.swiglu(ff);
    } else if (a == "hrm_text") {
        // One layer a stack, two low-level visits a cycle, two cycles: six cache slots.
        f.L = 2;
        f.akey("block_count", uint32_t(6));
        f.akey("hrm.layers_per_stack", uint32_t(1));
        f.akey("hrm.l_cycles", uint32_t(2));
        f.akey("hrm.h_cycles", uint32_t(2));
        f.add("token_embd.weight", {e, f.V});
        f.add("output.weight", {e, f.V});
        f.add("hrm.z_l_init", {e});
        f.qkv(q);
        f.blk("attn_gate.weight", {e, q});
        f.swiglu(ff);
    }
    return f;
}

}  // namespace gitest
