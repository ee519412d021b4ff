// Tiny model files of the Kimi-family hybrid decoders, shaped as their loaders ask.
#pragma once

#include <string>
#include <vector>

#include "archs_mq_test_util.h"

namespace kimitest {

using archsmq::arch_file;

// kimi-k3: four layers of 32 wide (delta rule, latent attention, delta rule,
// latent attention), 4 heads; delta-rule heads of 8 with kernel 4; latent
// attention with a query rank of 16, a latent of 16, a shared key part of 4,
// key heads of 12 and value heads of 8; layer 0 dense, the others 4 sigmoid-
// routed experts (2 used) of 16 in a latent width of 16 with one shared
// expert; attention residuals over blocks of 2 layers.
inline arch_file make_k3() {
    arch_file f("kimi-k3", 4);
    const int64_t e = f.e, H = f.h, d = 8, C = H * d, K = 4, rq = 16, rkv = 16, r = 4, dk = 12, dv = 8;
    const int64_t X = 4, F = 16, Lt = 16;
    f.rms();
    f.akey_arr("attention.head_count_kv", std::vector<uint32_t>{0, 1, 0, 1});
    f.akey("attention.key_length", uint32_t(rkv + r));
    f.akey("rope.dimension_count", uint32_t(r));
    f.akey("attention.key_length_mla", uint32_t(dk));
    f.akey("attention.value_length_mla", uint32_t(dv));
    f.akey("attention.q_lora_rank", uint32_t(rq));
    f.akey("attention.kv_lora_rank", uint32_t(rkv));
    f.akey("ssm.conv_kernel", uint32_t(K));
    f.akey("kda.head_dim", uint32_t(d));
    f.akey("kda.gate_lower_bound", -5.0f);
    f.akey("expert_feed_forward_length", uint32_t(F));
    f.akey("expert_shared_count", uint32_t(1));
    f.akey("leading_dense_block_count", uint32_t(1));
    f.akey("expert_weights_norm", true);
    f.akey("expert_gating_func", int32_t(2));
    f.akey("expert_latent_length", uint32_t(Lt));
    f.akey("attn_res.block_size", uint32_t(2));
    f.akey("activation.situ_beta", 2.0f);
    f.akey("activation.situ_linear_beta", 3.0f);
    f.akey("expert_count", uint32_t(X));
    f.akey("expert_used_count", uint32_t(2));
    f.head();
    f.add("output_res_score.weight", {e});
    f.blk("attn_norm.weight", {e});
    f.blk("ffn_norm.weight", {e});
    f.blk("attn_res_score.weight", {e});
    f.blk("ffn_res_score.weight", {e});
    for (uint32_t i = 0; i < 4; i++) {
        const std::string p = "blk." + std::to_string(i) + ".";
        if (i % 2 == 0) {
            for (const char* c : {"q", "k", "v"}) {
                f.add(p + "ssm_conv1d_" + c + ".weight", {K, 1, C});
                f.add(p + "attn_" + c + ".weight", {e, C});
            }
            f.add(p + "ssm_f_a.weight", {e, d});
            f.add(p + "ssm_f_b.weight", {d, C});
            f.add(p + "ssm_beta.weight", {e, H});
            f.add(p + "ssm_a", {H});
            f.offsets[p + "ssm_a"] = -1.0f;
            f.add(p + "ssm_dt.bias", {C});
            f.add(p + "ssm_g.weight", {e, C});
            f.add(p + "ssm_norm.weight", {d});
            f.add(p + "attn_output.weight", {C, e});
        } else {
            f.add(p + "attn_q_a_norm.weight", {rq});
            f.add(p + "attn_kv_a_norm.weight", {rkv});
            f.add(p + "attn_q_a.weight", {e, rq});
            f.add(p + "attn_q_b.weight", {rq, H * dk});
            f.add(p + "attn_kv_a_mqa.weight", {e, rkv + r});
            f.add(p + "attn_k_b.weight", {dk - r, rkv, H});
            f.add(p + "attn_v_b.weight", {rkv, dv, H});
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
            f.add(p + "ffn_gate_exps.weight", {Lt, F, X});
            f.add(p + "ffn_down_exps.weight", {F, Lt, X});
            f.add(p + "ffn_up_exps.weight", {Lt, F, X});
            f.add(p + "ffn_routed_down.weight", {e, Lt});
            f.add(p + "ffn_routed_up.weight", {Lt, e});
            f.add(p + "ffn_routed_norm.weight", {Lt});
            f.add(p + "ffn_gate_shexp.weight", {e, F});
            f.add(p + "ffn_down_shexp.weight", {F, e});
            f.add(p + "ffn_up_shexp.weight", {e, F});
        }
    }
    return f;
}

// The same without attention residuals.
inline arch_file make_k3_plain() {
    arch_file f = make_k3();
    f.akey("attn_res.block_size", uint32_t(0));
    f.drop("output_res_score.weight");
    f.drop_blk("attn_res_score.weight");
    f.drop_blk("ffn_res_score.weight");
    return f;
}

}  // namespace kimitest
