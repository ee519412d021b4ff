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
inline arch_file make_k3_as(const std::string& arch) {
    arch_file f(arch, 4);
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

inline arch_file make_k3() { return make_k3_as("kimi-k3"); }

// kimi-k31: the kimi-k3 file with an indexer of 2 heads of 8 picking 3
// cells; layer 1 is a full-indexer layer, layer 3 reuses its pick.
inline arch_file make_k31() {
    arch_file f = make_k3_as("kimi-k31");
    f.ln();
    f.akey("attention.indexer.head_count", uint32_t(2));
    f.akey("attention.indexer.key_length", uint32_t(8));
    f.akey("attention.indexer.top_k", uint32_t(3));
    f.akey_arr("attention.indexer.types", std::vector<uint32_t>{1, 1, 1, 0});
    f.add("blk.1.indexer.attn_q_b.weight", {16, 16});
    f.add("blk.1.indexer.attn_k.weight", {f.e, 8});
    f.add("blk.1.indexer.k_norm.weight", {8});
    f.add("blk.1.indexer.k_norm.bias", {8});
    f.add("blk.1.indexer.proj.weight", {f.e, 2});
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

// kimi-linear: four layers of 32 wide (delta rule, latent attention, delta
// rule, latent attention), 4 heads; delta-rule heads of 8 with kernel 4
// (separate or fused projections); the latent attention absorbed over the
// K-only cache or expanded through attn_kv_b over the K/V cache, a latent of
// 16, a shared key part of 4, key heads of 12, value heads of 8; layer 0
// dense, the others 4 softmax-routed experts (2 used) with a shared expert.
inline arch_file make_linear(bool expanded = false, bool fused = false) {
    arch_file f("kimi-linear", 4);
    const int64_t e = f.e, H = f.h, d = 8, C = H * d, K = 4, rkv = 16, r = 4, dk = 12, dv = 8, X = 4, F = 16;
    f.rms();
    f.akey("rope.dimension_count", uint32_t(r));
    if (expanded) {
        f.akey_arr("attention.head_count_kv", std::vector<uint32_t>{0, 4, 0, 4});
        f.akey("attention.key_length", uint32_t(dk));
        f.akey("attention.value_length", uint32_t(dv));
        f.akey("attention.key_length_mla", uint32_t(0));
        f.akey("attention.value_length_mla", uint32_t(0));
    } else {
        f.akey_arr("attention.head_count_kv", std::vector<uint32_t>{0, 1, 0, 1});
        f.akey("attention.key_length", uint32_t(rkv + r));
        f.akey("attention.key_length_mla", uint32_t(dk));
        f.akey("attention.value_length_mla", uint32_t(dv));
    }
    f.akey("attention.kv_lora_rank", uint32_t(rkv));
    f.akey("ssm.conv_kernel", uint32_t(K));
    f.akey("kda.head_dim", uint32_t(d));
    f.akey("expert_feed_forward_length", uint32_t(F));
    f.akey("expert_shared_count", uint32_t(1));
    f.akey("leading_dense_block_count", uint32_t(1));
    f.akey("expert_gating_func", int32_t(1));
    f.akey("expert_count", uint32_t(X));
    f.akey("expert_used_count", uint32_t(2));
    f.head();
    f.blk("attn_norm.weight", {e});
    f.blk("ffn_norm.weight", {e});
    for (uint32_t i = 0; i < 4; i++) {
        const std::string p = "blk." + std::to_string(i) + ".";
        if (i % 2 == 0) {
            for (const char* c : {"q", "k", "v"}) {
                f.add(p + "ssm_conv1d_" + c + ".weight", {K, 1, C});
                if (!fused) f.add(p + "attn_" + c + ".weight", {e, C});
            }
            if (fused) f.add(p + "attn_qkv.weight", {e, 3 * C});
            f.add(p + "ssm_f_a.weight", {e, d});
            f.add(p + "ssm_f_b.weight", {d, C});
            f.add(p + "ssm_beta.weight", {e, H});
            f.add(p + "ssm_a", {1, H});
            f.offsets[p + "ssm_a"] = -1.0f;
            f.add(p + "ssm_dt.bias", {C});
            f.add(p + "ssm_g_a.weight", {e, d});
            f.add(p + "ssm_g_b.weight", {d, C});
            f.add(p + "ssm_norm.weight", {d});
            f.add(p + "attn_output.weight", {C, e});
        } else {
            f.add(p + "attn_kv_a_norm.weight", {rkv});
            f.add(p + "attn_q.weight", {e, H * dk});
            f.add(p + "attn_kv_a_mqa.weight", {e, rkv + r});
            if (expanded) {
                f.add(p + "attn_kv_b.weight", {rkv, H * (dk - r + dv)});
            } else {
                f.add(p + "attn_k_b.weight", {dk - r, rkv, H});
                f.add(p + "attn_v_b.weight", {rkv, dv, H});
            }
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
            f.add(p + "ffn_down_exps.weight", {F, e, X});
            f.add(p + "ffn_up_exps.weight", {e, F, X});
            f.add(p + "ffn_gate_shexp.weight", {e, F});
            f.add(p + "ffn_down_shexp.weight", {F, e});
            f.add(p + "ffn_up_shexp.weight", {e, F});
        }
    }
    return f;
}

// k2-horizon: three layers of 32 wide, 4 heads of 8 over 2 KV heads, norms
// over 4 groups, per-head Q/K norms and the attention gate; layer 0 dense,
// the others 4 sigmoid-routed experts (2 used) of 16 with a shared expert and
// 4 value experts (nv_used used, none when 0) with a router bias.
inline arch_file make_horizon(uint32_t nv_used = 2) {
    arch_file f("k2-horizon", 3);
    const int64_t e = f.e, hd = f.hd, H = f.h, G = f.g, kv = f.kv(), X = 4, F = 16, NV = 4;
    f.rms();
    f.akey("rope.freq_base", 10000.0f);
    f.akey("attention.group_norm_groups", uint32_t(4));
    f.akey("expert_count", uint32_t(X));
    f.akey("expert_used_count", uint32_t(2));
    f.akey("expert_feed_forward_length", uint32_t(F));
    f.akey("leading_dense_block_count", uint32_t(1));
    f.akey("expert_shared_count", uint32_t(1));
    f.akey("expert_weights_norm", true);
    if (nv_used != 0) {
        f.akey("attention.value_expert_count", uint32_t(NV));
        f.akey("attention.value_expert_used_count", nv_used);
    }
    f.head();
    f.blk("attn_norm.weight", {e});
    f.blk("attn_q.weight", {e, H * hd});
    f.blk("attn_k.weight", {e, kv});
    f.blk("attn_q_norm.weight", {hd, H});
    f.blk("attn_k_norm.weight", {hd, G});
    f.blk("attn_output.weight", {H * hd, e});
    f.blk("attn_gate.weight", {e, H * hd});
    f.blk("ffn_norm.weight", {e});
    for (uint32_t i = 0; i < 3; i++) {
        const std::string p = "blk." + std::to_string(i) + ".";
        if (i > 0 && nv_used != 0) {
            f.add(p + "attn_v_gate.weight", {e, NV});
            f.add(p + "attn_v_gate.bias", {NV});
            f.add(p + "attn_v_exps.weight", {e, kv, NV});
        } else {
            f.add(p + "attn_v.weight", {e, kv});
        }
        if (i == 0) {
            f.add(p + "ffn_up.weight", {e, f.ff});
            f.add(p + "ffn_gate.weight", {e, f.ff});
            f.add(p + "ffn_down.weight", {f.ff, e});
        } else {
            f.add(p + "ffn_gate_inp.weight", {e, X});
            f.add(p + "exp_probs_b.bias", {X});
            f.add(p + "ffn_up_exps.weight", {e, F, X});
            f.add(p + "ffn_gate_exps.weight", {e, F, X});
            f.add(p + "ffn_down_exps.weight", {F, e, X});
            f.add(p + "ffn_up_shexp.weight", {e, F});
            f.add(p + "ffn_gate_shexp.weight", {e, F});
            f.add(p + "ffn_down_shexp.weight", {F, e});
        }
    }
    return f;
}

}  // namespace kimitest
