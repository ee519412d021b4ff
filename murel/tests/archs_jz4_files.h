// Tiny model files of the decoders that mix earlier residual rows, shaped as their loaders ask.
#pragma once

#include <string>
#include <vector>

#include "archs_mq_test_util.h"

namespace jz4test {

using archsmq::arch_file;

// zonos3: four layers of 32 wide, every second one gated attention (4 heads
// of 8, 2 KV heads), the others delta-net layers of 4 heads of 8 with kernel
// 4; layer 0 dense, the others 4 experts (2 used) of 16 in a latent width of 8.
inline arch_file make_zonos3() {
    arch_file f("zonos3", 4);
    // e, di and nq all come to 32 here, so a tensor shape that mixes them up still fits and the
    // names alone tell which width is meant. The local L is the latent width of 8, not the layer
    // count f.L.
    const int64_t e = f.e, di = 32, nv = 4, K = 4, E = 4, F = 16, L = 8, nq = int64_t(f.hd) * f.h;
    f.rms();
    f.akey("ssm.conv_kernel", uint32_t(K));
    f.akey("ssm.inner_size", uint32_t(di));
    // The state size is the width of one delta-net head, 32 / 4 = 8. The division is integral, so
    // di has to stay a multiple of nv.
    f.akey("ssm.state_size", uint32_t(di / nv));
    f.akey("ssm.time_step_rank", uint32_t(nv));
    f.akey("ssm.group_count", uint32_t(nv));
    // This interval and the i % 2 test in the loop describe the same layout, delta-net on layers 0
    // and 2 and attention on 1 and 3. Change them together, as with the dense block count and the
    // i == 0 test.
    f.akey("full_attention_interval", uint32_t(2));
    f.akey("leading_dense_block_count", uint32_t(1));
    f.akey("expert_feed_forward_length", uint32_t(F));
    f.akey("moe_latent_size", uint32_t(L));
    f.akey("expert_count", uint32_t(E));
    f.akey("expert_used_count", uint32_t(2));
    f.head(false);
    // A score vector of model width for the output, besides one for the attention and one for the
    // feed-forward half of a block, which makes 2 * 4 + 1 = 9 in the file.
    f.add("output_res_score.weight", {e});
    f.blk("attn_norm.weight", {e});
    f.blk("ffn_norm.weight", {e});
    f.blk("attn_res_score.weight", {e});
    f.blk("ffn_res_score.weight", {e});
    for (uint32_t i = 0; i < f.L; i++) {
        const std::string p = "blk." + std::to_string(i) + ".";
        if (i % 2 == 0) {
            // Q, K and V share one projection of 3 * 32 = 96 outputs, and the convolution below
            // has a kernel of 4 for each of these 96 channels.
            f.add(p + "attn_qkv.weight", {e, 3 * di});
            f.add(p + "attn_gate.weight", {e, di});
            f.add(p + "ssm_conv1d.weight", {K, 3 * di});
            f.add(p + "ssm_dt.bias", {nv});
            f.add(p + "ssm_a", {nv});
            // The entry is keyed by the full tensor name, which for ssm_a has no .weight suffix.
            f.offsets[p + "ssm_a"] = -1.0f;
            f.add(p + "ssm_alpha.weight", {e, nv});
            f.add(p + "ssm_beta.weight", {e, nv});
            // The norm spans one head, 32 / 4 = 8 values, and is shared by the four heads.
            f.add(p + "ssm_norm.weight", {di / nv});
            f.add(p + "ssm_out.weight", {di, e});
        } else {
            f.add(p + "attn_q.weight", {e, nq});
            f.add(p + "attn_k.weight", {e, f.kv()});
            f.add(p + "attn_v.weight", {e, f.kv()});
            f.add(p + "attn_output.weight", {nq, e});
            // A second axis of f.h gives each head its own 8 norm weights. No key norm is added.
            f.add(p + "attn_q_norm.weight", {f.hd, f.h});
            // The same tensor name as in the delta-net branch, but with one output per head (4)
            // instead of one per channel (32).
            f.add(p + "attn_gate.weight", {e, f.h});
        }
        if (i == 0) {
            f.add(p + "ffn_gate.weight", {e, f.ff});
            f.add(p + "ffn_up.weight", {e, f.ff});
            f.add(p + "ffn_down.weight", {f.ff, e});
        } else {
            // The router still reads the full 32 values. The experts work in the latent width: 32
            // goes down to 8, each expert runs 8 to 16 to 8, and the result goes back up to 32.
            f.add(p + "ffn_gate_inp.weight", {e, E});
            f.add(p + "exp_probs_b.bias", {E});
            f.add(p + "ffn_latent_down.weight", {e, L});
            f.add(p + "ffn_latent_up.weight", {L, e});
            f.add(p + "ffn_gate_exps.weight", {L, F, E});
            f.add(p + "ffn_up_exps.weight", {L, F, E});
            f.add(p + "ffn_down_exps.weight", {F, L, E});
        }
    }
    return f;
}

// limite: four layers of 32 wide, 4 heads of 8 over 2 KV heads, a window of
// 3 on layers 0 and 2 (1 and 3 full attention, unrotated), `taps` mixing taps
// on layers 0 to 2 (layer 3 has none), value embeddings, XSA, the attention
// gate and a sigmoid logit cap.
inline arch_file make_limite(uint32_t taps = 4) {
    arch_file f("limite", 4);
    const int64_t e = f.e, nq = int64_t(f.hd) * f.h;
    f.rms();
    f.akey("attention.scale", 0.3f);
    f.akey("attention.xsa_epsilon", 1e-6f);
    f.akey_arr("final_logit_sigmoid_capping", std::vector<float>{4.0f, 0.5f, 2.0f});
    f.akey("attention.sliding_window", uint32_t(3));
    // A single period instead of a list of flags per layer.
    f.akey("attention.sliding_window_pattern", uint32_t(2));
    f.head();
    // This has to come after head, which adds the norm that is taken out here.
    f.drop("output_norm.weight");
    // A row for each vocabulary entry, as wide as the value projection's output.
    f.add("value_embd.weight", {f.kv(), f.V});
    f.qkv(nq);
    f.blk("attn_gate.weight", {e, f.h});
    // This gate has one output per KV head, since value embeddings have the KV width, while the
    // attention gate and the XSA factors count query heads.
    f.blk("attn_ve_gate.weight", {e, f.g});
    f.blk("attn_xsa_alpha.weight", {f.h});
    f.blk("attn_resid_scale.weight", {1});
    f.blk("ffn_resid_scale.weight", {1});
    // Layer 0 alone gets this offset, so its attention scale is set apart from those of the other
    // layers.
    f.offsets["blk.0.attn_resid_scale.weight"] = 1.0f;
    f.swiglu(f.ff);
    // With zero taps neither the mudd keys nor the mudd tensors are written.
    if (taps != 0) {
        f.akey("mudd.tap_count", taps);
        f.akey("mudd.feed_forward_length", uint32_t(16));
        std::vector<int32_t> idx;
        for (int32_t il = 0; il < 4; il++) {
            // The list runs layer by layer with `taps` entries each, counting back from the layer
            // itself and stopping at 0. Four taps give 0 0 0 0, then 1 0 0 0, then 2 1 0 0, and -1
            // four times for layer 3.
            for (int32_t j = 0; j < int32_t(taps); j++) idx.push_back(il == 3 ? -1 : (il - j < 0 ? 0 : il - j));
        }
        f.akey_arr("mudd.tap_indices", idx);
        // Layer 3 gets no mixing tensors, in step with its row of -1 above.
        for (int i = 0; i < 3; i++) {
            const std::string p = "blk." + std::to_string(i) + ".";
            f.add(p + "mudd_down.weight", {e, 16});
            // Two outputs per tap, so 8 with four taps. The bias has to keep the same length.
            f.add(p + "mudd_up.weight", {16, 2 * int64_t(taps)});
            f.add(p + "mudd_up.bias", {2 * int64_t(taps)});
        }
    }
    return f;
}

// raon1: four layers of 32 wide (delta rule, latent attention, delta rule,
// latent attention) over hc streams, 4 heads; delta-rule heads of 16 with
// kernel 4 and a decay of rank 8; latent attention with a query rank of 16,
// a latent of 16, a key part of 4 beside it, key heads of 12 and value heads
// of 8; layer 0 dense, the others 4 sigmoid-routed experts (2 used) of 16
// with one shared expert.
inline arch_file make_raon1(uint32_t hc = 2) {
    arch_file f("raon1", 4);
    // The delta-rule width C is 4 * 16 = 64, twice the model width. A key head of 12 is made of 8
    // values from the latent and the r = 4 beside it.
    const int64_t e = f.e, H = f.h, d = 16, C = H * d, K = 4, Rf = 8, rq = 16, rkv = 16, r = 4, dk = 12, dv = 8;
    // The mixing output holds hc * hc + 1 values, 5 for two streams.
    const int64_t X = 4, F = 16, mix = int64_t(hc) * hc + 1;
    f.rms();
    // A KV head count of 0 stands on the delta-rule layers, and the i % 2 test below has to follow
    // the same pattern.
    f.akey_arr("attention.head_count_kv", std::vector<uint32_t>{0, 1, 0, 1});
    // 16 + 4 = 20, the output width of attn_kv_a_mqa. The value length is the latent part alone.
    f.akey("attention.key_length", uint32_t(rkv + r));
    f.akey("attention.value_length", uint32_t(rkv));
    f.akey("rope.dimension_count", uint32_t(r));
    f.akey("attention.key_length_mla", uint32_t(dk));
    f.akey("attention.value_length_mla", uint32_t(dv));
    f.akey("attention.q_lora_rank", uint32_t(rq));
    f.akey("attention.kv_lora_rank", uint32_t(rkv));
    f.akey("attention.latent_norm_rms_epsilon", 1e-3f);
    f.akey("ssm.conv_kernel", uint32_t(K));
    f.akey("ssm.time_step_rank", uint32_t(Rf));
    f.akey("kda.head_dim", uint32_t(d));
    f.akey("kda.gate_lower_bound", -5.0f);
    f.akey("expert_feed_forward_length", uint32_t(F));
    f.akey("expert_shared_count", uint32_t(1));
    f.akey("leading_dense_block_count", uint32_t(1));
    f.akey("expert_weights_scale", 1.5f);
    f.akey("expert_weights_norm", true);
    f.akey("expert_gating_func", int32_t(2));
    f.akey("expert_count", uint32_t(X));
    f.akey("expert_used_count", uint32_t(2));
    f.akey("hyper_connection.count", hc);
    f.akey("hyper_connection.epsilon", 1e-6f);
    f.akey("hyper_connection.magnitude", 2.0f);
    f.akey("activation.situ_beta", 2.0f);
    f.akey("activation.situ_linear_beta", 3.0f);
    f.head();
    f.blk("attn_norm.weight", {e});
    f.blk("ffn_norm.weight", {e});
    for (const char* site : {"attn", "ffn"}) {
        // The input is all streams side by side, 2 * 32 = 64 values for two streams.
        f.blk(std::string("hc_") + site + "_fn.weight", {int64_t(hc) * e, mix});
        f.blk(std::string("hc_") + site + "_base.weight", {mix});
        f.blk(std::string("hc_") + site + "_scale.weight", {4});
    }
    for (uint32_t i = 0; i < 4; i++) {
        const std::string p = "blk." + std::to_string(i) + ".";
        if (i % 2 == 0) {
            for (const char* c : {"q", "k", "v"}) {
                // Each of Q, K and V has its own depthwise convolution, 64 channels with one
                // kernel of 4 and a middle axis of 1.
                f.add(p + "ssm_conv1d_" + c + ".weight", {K, 1, C});
                f.add(p + "attn_" + c + ".weight", {e, C});
            }
            // The decay goes through a low rank, 32 to 8 to 64, ending with one value per
            // delta-rule channel.
            f.add(p + "ssm_f_a.weight", {e, Rf});
            f.add(p + "ssm_f_b.weight", {Rf, C});
            f.add(p + "ssm_beta.weight", {e, H});
            f.add(p + "ssm_rda.weight", {e, H});
            f.add(p + "ssm_a", {H});
            f.offsets[p + "ssm_a"] = -1.0f;
            // One bias per channel, 64 in all, whereas ssm_a has one value per head.
            f.add(p + "ssm_dt.bias", {C});
            f.add(p + "ssm_g.weight", {e, C});
            f.add(p + "ssm_norm.weight", {d});
            f.add(p + "attn_output.weight", {C, e});
        } else {
            f.add(p + "attn_q_a_norm.weight", {rq});
            // This norm covers the 16 latent values and leaves out the 4 key values that come from
            // the same projection.
            f.add(p + "attn_kv_a_norm.weight", {rkv});
            f.add(p + "attn_q_a.weight", {e, rq});
            f.add(p + "attn_q_b.weight", {rq, H * dk});
            f.add(p + "attn_kv_a_mqa.weight", {e, rkv + r});
            // The key expansion has its 12 - 4 = 8 outputs on the first axis and the latent on the
            // second. The value expansion below is the other way round, latent first, so the two
            // shapes must not be made alike.
            f.add(p + "attn_k_b.weight", {dk - r, rkv, H});
            f.add(p + "attn_v_b.weight", {rkv, dv, H});
            // One gate value for each of the 4 * 8 = 32 attention outputs.
            f.add(p + "attn_gate.weight", {e, H * dv});
            f.add(p + "attn_output.weight", {H * dv, e});
        }
        if (i == 0) {
            f.add(p + "ffn_gate.weight", {e, f.ff});
            f.add(p + "ffn_up.weight", {e, f.ff});
            f.add(p + "ffn_down.weight", {f.ff, e});
        } else {
            f.add(p + "ffn_gate_inp.weight", {e, X});
            f.add(p + "exp_probs_b.bias", {X});
            f.add(p + "ffn_gate_exps.weight", {e, F, X});
            f.add(p + "ffn_up_exps.weight", {e, F, X});
            f.add(p + "ffn_down_exps.weight", {F, e, X});
            f.add(p + "ffn_gate_shexp.weight", {e, F});
            f.add(p + "ffn_up_shexp.weight", {e, F});
            f.add(p + "ffn_down_shexp.weight", {F, e});
        }
    }
    return f;
}

}  // namespace jz4test
