// Tiny model files of the hy family, shaped as their loaders ask.
#pragma once

#include <string>
#include <vector>

#include "archs_mq_test_util.h"

namespace hytest {

using archsmq::arch_file;

// hy_v3: layer 0 dense, layer 1 experts with a shared expert, then one NextN block (layer 2).
inline arch_file hy_v3() {
    arch_file f("hy_v3", 3);
    const int64_t e = f.e, hd = f.hd, q = hd * f.h, ff = f.ff;
    f.akey("nextn_predict_layers", uint32_t(1));
    f.rms();
    f.akey("expert_feed_forward_length", uint32_t(16));
    f.akey("expert_count", uint32_t(4));
    f.akey("expert_used_count", uint32_t(2));
    f.head();
    f.blk("attn_norm.weight", {e});
    f.qkv(q);
    f.blk("attn_q_norm.weight", {hd});
    f.blk("attn_k_norm.weight", {hd});
    f.blk("ffn_norm.weight", {e});
    f.add("blk.0.ffn_gate.weight", {e, ff});
    f.add("blk.0.ffn_up.weight", {e, ff});
    f.add("blk.0.ffn_down.weight", {ff, e});
    for (const char* p : {"blk.1.", "blk.2."}) {
        const std::string b = p;
        f.add(b + "ffn_gate_inp.weight", {e, 4});
        f.add(b + "exp_probs_b", {4});
        f.add(b + "ffn_gate_exps.weight", {e, 16, 4});
        f.add(b + "ffn_up_exps.weight", {e, 16, 4});
        f.add(b + "ffn_down_exps.weight", {16, e, 4});
        f.add(b + "ffn_gate_shexp.weight", {e, 16});
        f.add(b + "ffn_up_shexp.weight", {e, 16});
        f.add(b + "ffn_down_shexp.weight", {16, e});
    }
    f.add("blk.2.nextn.eh_proj.weight", {2 * e, e});
    f.add("blk.2.nextn.enorm.weight", {e});
    f.add("blk.2.nextn.hnorm.weight", {e});
    f.add("blk.2.nextn.shared_head_norm.weight", {e});
    return f;
}

// Widths of the latent-attention files: query latent 12, key/value latent 16,
// key heads of 8 + 4 rotary values, value heads of 8, indexer heads of 8.
constexpr int64_t Q_LAT = 12, KV_LAT = 16, ROT = 4, D_K = 12, D_V = 8, D_I = 8, N_IH = 2;

// The latent attention and feed-forward tensors both hy_v4 files share; layer 0 dense, the rest experts.
inline void latent_layers(arch_file& f, uint32_t hc) {
    const int64_t e = f.e, H = f.h, ff = f.ff, c = hc;
    f.g = 1;
    f.akey("attention.head_count_kv", f.g);
    f.akey("attention.key_length", uint32_t(KV_LAT + ROT));
    f.akey("attention.value_length", uint32_t(KV_LAT));
    f.akey("rope.dimension_count", uint32_t(ROT));
    f.rms();
    f.akey("attention.q_lora_rank", uint32_t(Q_LAT));
    f.akey("attention.kv_lora_rank", uint32_t(KV_LAT));
    f.akey("attention.key_length_mla", uint32_t(D_K));
    f.akey("attention.value_length_mla", uint32_t(D_V));
    f.akey("leading_dense_block_count", uint32_t(1));
    f.akey("expert_feed_forward_length", uint32_t(16));
    f.akey("expert_shared_count", uint32_t(1));
    f.akey("expert_count", uint32_t(4));
    f.akey("expert_used_count", uint32_t(2));
    f.akey("expert_gating_func", uint32_t(2));
    f.akey("hyper_connection.count", hc);
    f.akey("hyper_connection.epsilon", 0.01f);
    f.akey("hyper_connection.magnitude", 2.0f);
    f.head();
    f.add("output_hc_fn.weight", {e * c, c});
    f.add("output_hc_base.weight", {c});
    f.add("output_hc_scale.weight", {1});
    f.blk("attn_norm.weight", {e});
    f.blk("attn_sinks.weight", {H});
    f.blk("attn_q_a.weight", {e, Q_LAT});
    f.blk("attn_q_a_norm.weight", {Q_LAT});
    f.blk("attn_q_b.weight", {Q_LAT, H * D_K});
    f.blk("attn_kv_a_mqa.weight", {e, KV_LAT + ROT});
    f.blk("attn_kv_a_norm.weight", {KV_LAT});
    f.blk("attn_k_b.weight", {D_K - ROT, KV_LAT, H});
    f.blk("attn_v_b.weight", {KV_LAT, D_V, H});
    f.blk("attn_output.weight", {H * D_V, e});
    f.blk("attn_gate.weight", {e, H * D_V});
    for (const char* half : {"attn", "ffn"}) {
        const std::string h = std::string("hc_") + half;
        f.blk(h + "_fn.weight", {e * c, 2 * c});
        f.blk(h + "_base.weight", {2 * c});
        f.blk(h + "_scale.weight", {2});
    }
    f.blk("ffn_norm.weight", {e});
    f.add("blk.0.ffn_gate.weight", {e, ff});
    f.add("blk.0.ffn_up.weight", {e, ff});
    f.add("blk.0.ffn_down.weight", {ff, e});
    for (uint32_t i = 1; i < f.L; i++) {
        const std::string b = "blk." + std::to_string(i) + ".";
        f.add(b + "ffn_gate_inp.weight", {e, 4});
        f.add(b + "exp_probs_b.bias", {4});
        f.add(b + "ffn_gate_exps.weight", {e, 16, 4});
        f.add(b + "ffn_up_exps.weight", {e, 16, 4});
        f.add(b + "ffn_down_exps.weight", {16, e, 4});
        f.add(b + "ffn_gate_shexp.weight", {e, 16});
        f.add(b + "ffn_up_shexp.weight", {e, 16});
        f.add(b + "ffn_down_shexp.weight", {16, e});
    }
}

// hy_v4 with three streams; with an indexer of top-k 4 owned by layer 0 and shared by layer 1.
inline arch_file hy_v4(bool indexer = true) {
    arch_file f("hy_v4");
    latent_layers(f, 3);
    if (indexer) {
        f.akey("attention.indexer.head_count", uint32_t(N_IH));
        f.akey("attention.indexer.key_length", uint32_t(D_I));
        f.akey("attention.indexer.top_k", uint32_t(4));
        f.akey_arr("attention.indexer.types", std::vector<uint32_t>{1, 0});
        f.add("blk.0.indexer.attn_q_b.weight", {Q_LAT, D_I * N_IH});
        f.add("blk.0.indexer.attn_k.weight", {f.e, D_I});
        f.add("blk.0.indexer.k_norm.weight", {D_I});
        f.add("blk.0.indexer.k_norm.bias", {D_I});
        f.add("blk.0.indexer.proj.weight", {f.e, N_IH});
    }
    return f;
}

}  // namespace hytest
