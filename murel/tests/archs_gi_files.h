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
    // The name picks one branch. A name that matches none comes back with just the two keys set
    // below and no tensors from here.
    arch_file f(a, n_layer);
    // With 4 heads of 8, q is 32, the same as the model width e.
    const int64_t e = f.e, hd = f.hd, q = hd * f.h, ff = f.ff;
    f.rms();
    f.akey("rope.freq_base", 10000.0f);
    // Covers only the part before the feed-forward; each caller adds its own feed-forward tensors
    // afterwards.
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
            // The experts take the place of the dense feed-forward here, so a layer has one or the
            // other.
            f.experts(4, 2, ff);
        } else {
            f.swiglu(ff);
        }
        if (a == "granite_swa") {
            f.akey("attention.sliding_window", uint32_t(3));
            // One flag a layer, 1 for windowed: layer 0 sees 3 positions and layer 1 sees all. The
            // list has two entries whatever n_layer is, so it fits the default of two layers.
            f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{1, 0});
            f.blk("attn_sinks.weight", {int64_t(f.h)});
        }
    } else if (a == "graniteswitch") {
        // Three adapters of rank 4 turned on by tokens 30, 31, 32, embedded as 1, 2, 3.
        f.akey("logit_scale", 2.0f);
        f.akey("adapters.count", uint32_t(3));
        f.akey("adapters.lora_rank", uint32_t(4));
        f.akey_arr("adapters.token_ids_activate", std::vector<int32_t>{30, 31, 32});
        f.akey_arr("adapters.token_ids_substitute", std::vector<int32_t>{1, 2, 3});
        f.head();
        // A is one more than the adapters.count of 3, so each stack below has four slices.
        const int64_t G = f.kv(), A = 4, r = 4;
        f.blk("attn_norm.weight", {e});
        // Query, key and value come from one fused matrix: 32 + 2 * 16 = 64 outputs with 2 KV
        // heads of 8.
        f.blk("attn_qkv.weight", {e, q + 2 * G});
        f.blk("attn_output.weight", {q, e});
        f.blk("ffn_norm.weight", {e});
        f.swiglu(ff);
        // Input and output widths of each adapted projection. Query, key and value have separate
        // entries although the base matrix is fused, so their deltas have to be matched to its
        // three parts.
        const struct {
            const char* name;
            int64_t in, out;
        } stacks[] = {{"attn_q", e, q},   {"attn_k", e, G},  {"attn_v", e, G},   {"attn_output", q, e},
                      {"ffn_gate", e, ff}, {"ffn_up", e, ff}, {"ffn_down", ff, e}};
        for (const auto& st : stacks) {
            // The first factor narrows the input to rank r and the second widens it to the output,
            // with the slice as last dimension. For ffn_down that is {ff, 4, 4} and {4, e, 4}.
            f.blk(std::string(st.name) + ".lora_a", {st.in, r, A});
            f.blk(std::string(st.name) + ".lora_b", {r, st.out, A});
        }
    } else if (a == "grok") {
        f.akey("expert_count", uint32_t(4));
        f.akey("expert_used_count", uint32_t(2));
        f.akey("expert_feed_forward_length", uint32_t(16));
        f.head();
        // Passing e in place of q gives the same shapes, as both are 32 in these files.
        attn(e);
        f.blk("attn_output_norm.weight", {e});
        // The dense feed-forward is added beside the experts, so a grok layer carries both.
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
        // Four experts in groups of two make 4 / 2 = 2 groups, the last dimension of the chunk
        // expert tensors below.
        f.akey("experts_per_group", uint32_t(2));
        f.head();
        attn(q);
        // As wide as one head, not as all of them: the same 8 weights serve every head.
        f.blk("attn_q_norm.weight", {hd});
        f.blk("attn_k_norm.weight", {hd});
        f.blk("ffn_gate_inp.weight", {e, 4});
        f.blk("ffn_gate_exps.weight", {e, 16, 4});
        f.blk("ffn_up_exps.weight", {e, 16, 4});
        f.blk("ffn_down_exps.weight", {16, e, 4});
        // One chunk expert serves a whole group, so there are two of them against four ordinary
        // ones, each with hd = 8 inner values.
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
        // The shared expert has its own width, 24 against the 16 of the routed ones, and no expert
        // dimension since there is just one.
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
        // This counts cache slots, not blocks with weights: (2 low-level visits + 1 high-level) *
        // 2 cycles * 1 layer = 6. The field L stays at 2, one layer for each of the two stacks,
        // because the visits reuse weights.
        f.akey("block_count", uint32_t(6));
        f.akey("hrm.layers_per_stack", uint32_t(1));
        f.akey("hrm.l_cycles", uint32_t(2));
        f.akey("hrm.h_cycles", uint32_t(2));
        // Embedding and output are added one by one, with no output norm beside them.
        f.add("token_embd.weight", {e, f.V});
        f.add("output.weight", {e, f.V});
        f.add("hrm.z_l_init", {e});
        f.qkv(q);
        f.blk("attn_gate.weight", {e, q});
        f.swiglu(ff);
    } else if (a == "inkling2" || a == "inkling2_loop") {
        // Three layers: full, sliding-window, full; kernel 3, four relative
        // queries a head over 8 (full) or 3 (window) offsets, blocks of 2 layers.
        const int64_t K = 3, R = 4, X = 4, F = 16;
        // Replaces the n_layer argument: the window pattern and the choice of layer 1 below both
        // need exactly three layers.
        f.L = 3;
        f.akey("block_count", f.L);
        f.akey("attention.qk_clip", 2.0f);
        f.akey("attn_res.block_size", uint32_t(2));
        f.akey("shortconv.l_cache", uint32_t(K));
        f.akey("attention.relative_length", uint32_t(R));
        f.akey("attention.relative_extent", uint32_t(8));
        f.akey("attention.relative_clip", 1.5f);
        f.akey("attention.log_scale_floor", uint32_t(2));
        f.akey("attention.log_scale_alpha", 0.5f);
        f.akey("vocab_size_unpadded", f.V);
        f.akey("expert_feed_forward_length", uint32_t(F));
        f.akey("activation.situ_beta", 2.0f);
        f.akey("activation.situ_linear_beta", 3.0f);
        f.akey("expert_count", uint32_t(X));
        f.akey("expert_used_count", uint32_t(2));
        f.akey("attention.sliding_window", uint32_t(3));
        f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{0, 1, 0});
        f.add("token_embd.weight", {e, f.V});
        f.add("token_embd_norm.weight", {e});
        f.add("output.weight", {e, f.V});
        f.add("output_norm.weight", {e});
        f.add("output_res_query.weight", {e});
        const int64_t H = f.h, G = f.g, kv = f.kv();
        for (uint32_t i = 0; i < f.L; i++) {
            const std::string p = "blk." + std::to_string(i) + ".";
            // Has to agree with the sliding_window_pattern of 0, 1, 0 above, since the tensor set
            // and shapes of a layer depend on it.
            const bool swa = i == 1;
            f.add(p + "attn_q.weight", {e, q});
            f.add(p + "attn_k.weight", {e, kv});
            f.add(p + "attn_v.weight", {e, kv});
            f.add(p + "attn_output.weight", {q, e});
            f.add(p + "attn_gate.weight", {e, q});
            f.add(p + "attn_q_clip.weight", {hd, H});
            f.add(p + "attn_sink_proj.weight", {e, H});
            // Four relative queries for each of 4 heads make 16 outputs.
            f.add(p + "attn_rel.weight", {e, H * R});
            // One column per reachable offset: 3 in the windowed layer, equal to its window, and 8
            // in the full ones, equal to relative_extent.
            f.add(p + "attn_rel_bias.weight", {R, swa ? 3 : 8});
            f.add(p + "attn_rel_clip.weight", {R, H});
            f.add(p + "attn_k_conv.weight", {K, kv});
            f.add(p + "attn_v_conv.weight", {K, kv});
            f.add(p + "attn_post_conv.weight", {K, e});
            f.add(p + "ffn_post_conv.weight", {K, e});
            if (swa) {
                f.add(p + "attn_norm.weight", {e});
            } else {
                // A full layer normalises the inputs of query, key and value separately, where the
                // windowed layer has one norm for all three.
                for (const char* n : {"attn_q_inp_norm", "attn_k_inp_norm", "attn_v_inp_norm"}) {
                    f.add(p + n + ".weight", {e});
                }
                // K * G = 3 * 2 = 6 outputs, one kernel of 3 taps for each KV head, computed from
                // the input on top of the fixed kernels above.
                f.add(p + "attn_k_conv_proj.weight", {e, K * G});
                f.add(p + "attn_v_conv_proj.weight", {e, K * G});
            }
            // Layer 0 has no such query. Layer 1 has one, and layer 2 has three, in step with its
            // three separate input norms.
            if (i > 0) f.add(p + "attn_res_query.weight", {e, swa ? 1 : 3});
            f.add(p + "ffn_res_query.weight", {e});
            f.add(p + "ffn_norm.weight", {e});
            f.add(p + "ffn_gate_inp.weight", {e, X});
            f.add(p + "exp_probs_b.bias", {X});
            // Gate and up projection are fused along the output, 2 * 16 = 32 values, while the
            // down projection takes only 16, the width after the two halves are combined.
            f.add(p + "ffn_gate_up_exps.weight", {e, 2 * F, X});
            f.add(p + "ffn_down_exps.weight", {F, e, X});
        }
        if (a == "inkling2_loop") {
            // Layer 1 alone is the core (blocks of one layer), run three times: five cache slots.
            f.akey("attn_res.block_size", uint32_t(1));
            f.akey("loop.start", uint32_t(1));
            // The end is exclusive, so 1 to 2 covers layer 1 alone. One pass before it, three
            // through it and one after make the five slots.
            f.akey("loop.end", uint32_t(2));
            f.akey("loop.count", uint32_t(3));
            f.akey("loop.gate_rank", uint32_t(4));
            f.add("blk.1.loop_msg_query.weight", {e, 4});
            for (const char* j : {"q", "k", "v", "ffn"}) {
                const std::string p = std::string("blk.1.loop_") + j + "_ctrl_";
                // Each controller reads two vectors of width e side by side, narrows them to the
                // gate rank of 4, and widens that again into a gain and a forget vector.
                f.add(p + "down.weight", {2 * e, 4});
                f.add(p + "gain.weight", {4, e});
                f.add(p + "forget.weight", {4, e});
            }
        }
    }
    return f;
}

}  // namespace gitest
