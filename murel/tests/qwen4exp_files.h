// Tiny model files of the hybrid decoder over hyper-connection streams.
#pragma once

#include <string>
#include <vector>

#include "archs_mq_test_util.h"

namespace q4test {

using archsmq::arch_file;

// Four layers of 32 wide over `hc` streams of low rank 4; layers 1 and 3
// gated attention (4 heads of 8, 2 KV heads, an indexer of 2 heads of 8 with
// a budget of 8 cells), the others delta-net layers (2 key heads and 4 value
// heads of 8, kernel 4); every layer 4 experts (2 used) of 16 and a shared
// expert of 16. `kpool` 4 gives the attention layers pools of 4 cells. The
// stream and beta/alpha projections are fused or paired as `fused` says.
// With other `n_layer` and `interval`, every interval-th layer is gated attention.
// `nextn` appends one next-token-prediction block (a gated attention layer).
inline arch_file make_qwen4exp(uint32_t kpool = 0, uint32_t hc = 2, bool fused = true, uint32_t n_layer = 4,
                               uint32_t interval = 2, bool nextn = false) {
    arch_file f("qwen4exp", n_layer + (nextn ? 1 : 0));
    if (nextn) f.akey("nextn_predict_layers", uint32_t(1));
    const int64_t e = f.e, R = 4, H = f.h, D = f.hd, Hkv = f.g, W = int64_t(hc) * e;
    const int64_t S = 8, G = 2, Hv = 4, K = 4, C = 2 * S * G + S * Hv, X = 4, F = 16, Di = 8, Hi = 2;
    f.rms();
    f.akey_arr("rope.dimension_sections", std::vector<int32_t>{2, 1, 1, 0});
    f.akey("ssm.conv_kernel", uint32_t(K));
    f.akey("ssm.inner_size", uint32_t(S * Hv));
    f.akey("ssm.state_size", uint32_t(S));
    f.akey("ssm.time_step_rank", uint32_t(Hv));
    f.akey("ssm.group_count", uint32_t(G));
    f.akey("hyper_connection.count", hc);
    f.akey("hyper_connection.low_rank", uint32_t(R));
    f.akey("attention.indexer.head_count", uint32_t(Hi));
    f.akey("attention.indexer.key_length", uint32_t(Di));
    f.akey("attention.indexer.top_k", uint32_t(8));
    if (kpool) {
        std::vector<uint32_t> ratios(f.L, kpool);  // the NextN block pools too
        for (uint32_t i = 0; i < n_layer; i++) ratios[i] = (i + 1) % interval == 0 ? kpool : 0;
        f.akey_arr("attention.compress_ratios", ratios);
    }
    f.akey("full_attention_interval", interval);
    f.akey("expert_count", uint32_t(X));
    f.akey("expert_used_count", uint32_t(2));
    f.akey("expert_feed_forward_length", uint32_t(F));
    f.akey("expert_shared_feed_forward_length", uint32_t(F));
    f.add("token_embd.weight", {e, f.V});
    f.add("output.weight", {e, f.V});
    f.add("output_hc_norm.weight", {e, hc});
    f.add("output_hc_down.weight", {W, R});
    f.add("output_hc_up.weight", {R, W});
    f.offsets["output_hc_norm.weight"] = 1.0f;
    for (const char* site : {"attn", "ffn"}) {
        const std::string s = std::string("hc_") + site;
        f.blk(s + "_norm.weight", {e, hc});
        f.blk(s + "_up.weight", {R, W});
        if (fused) {
            f.blk(s + "_down_inject.weight", {W, R + hc});
        } else {
            f.blk(s + "_down.weight", {W, R});
            f.blk(s + "_inject.weight", {W, hc});
        }
        for (uint32_t i = 0; i < f.L; i++) f.offsets["blk." + std::to_string(i) + "." + s + "_norm.weight"] = 1.0f;
    }
    for (uint32_t i = 0; i < f.L; i++) {
        const std::string p = "blk." + std::to_string(i) + ".";
        if (i < n_layer && (i + 1) % interval != 0) {
            f.add(p + "attn_qkv.weight", {e, C});
            f.add(p + "attn_gate.weight", {e, S * Hv});
            f.add(p + "ssm_conv1d.weight", {K, C});
            f.add(p + "ssm_dt.bias", {Hv});
            f.add(p + "ssm_a", {Hv});
            f.offsets[p + "ssm_a"] = -1.0f;
            if (fused) {
                f.add(p + "ssm_beta_alpha.weight", {e, 2 * Hv});
            } else {
                f.add(p + "ssm_beta.weight", {e, Hv});
                f.add(p + "ssm_alpha.weight", {e, Hv});
            }
            f.add(p + "ssm_norm.weight", {S});
            f.add(p + "ssm_out.weight", {S * Hv, e});
        } else {
            f.add(p + "attn_q.weight", {e, 2 * D * H});
            f.add(p + "attn_k.weight", {e, D * Hkv});
            f.add(p + "attn_v.weight", {e, D * Hkv});
            f.add(p + "attn_output.weight", {D * H, e});
            f.add(p + "attn_q_norm.weight", {D});
            f.add(p + "attn_k_norm.weight", {D});
            f.add(p + "indexer.q_proj.weight", {e, Di * Hi});
            f.add(p + "indexer.k_proj.weight", {e, Di});
            f.add(p + "indexer.q_norm.weight", {Di});
            f.add(p + "indexer.k_norm.weight", {Di});
        }
        f.add(p + "ffn_gate_inp.weight", {e, X});
        f.add(p + "ffn_gate_exps.weight", {e, F, X});
        f.add(p + "ffn_up_exps.weight", {e, F, X});
        f.add(p + "ffn_down_exps.weight", {F, e, X});
        f.add(p + "ffn_gate_inp_shexp.weight", {e});
        f.add(p + "ffn_gate_shexp.weight", {e, F});
        f.add(p + "ffn_up_shexp.weight", {e, F});
        f.add(p + "ffn_down_shexp.weight", {F, e});
        if (i == n_layer) {
            f.add(p + "nextn.eh_proj.weight", {2 * e, e});
            f.add(p + "nextn.enorm.weight", {e});
            f.add(p + "nextn.hnorm.weight", {e, hc});
            f.add(p + "nextn.hc_head_norm.weight", {e, hc});
            f.add(p + "nextn.hc_head_down.weight", {W, R});
            f.add(p + "nextn.hc_head_up.weight", {R, W});
        }
    }
    return f;
}

// The file above with one n-gram embedding layer on layer 0: orders 2 and 3
// with 2 heads each (4 heads of 8 values), a kernel of 3, eos id 2, and head
// ranges of 50, 50, 30 and 20 rows at offsets 0, 50, 100 and 130.
inline arch_file make_qwen4exp_ple(uint32_t kpool = 0) {
    arch_file f = make_qwen4exp(kpool);
    const int64_t e = f.e, W = 2 * e;
    f.akey_arr("ple.layers", std::vector<uint32_t>{0});
    f.akey("ple.ngram_size", uint32_t(3));
    f.akey("ple.heads_per_ngram", uint32_t(2));
    f.akey("ple.conv_kernel", uint32_t(3));
    f.akey("ple.eos_token_id", uint32_t(2));
    f.akey("embedding_length_per_layer_input", uint32_t(8));
    f.akey_arr("ple.layer_multipliers",
               std::vector<uint64_t>{0x9E3779B97F4A7C15ull, 1000003ull, 0xC2B2AE3D27D4EB4Full});
    f.akey_arr("ple.head_offsets", std::vector<uint64_t>{0, 50, 100, 130});
    f.akey_arr("ple.head_vocab_sizes", std::vector<uint64_t>{50, 50, 30, 20});
    f.add("per_layer_token_embd.weight", {8, 150});
    f.add("blk.0.ple_key.weight", {e, W});
    f.add("blk.0.ple_value.weight", {e, e});
    for (const char* n : {"key", "query", "conv"}) {
        f.add(std::string("blk.0.ple_norm_") + n + ".weight", {e, 2});
        f.offsets[std::string("blk.0.ple_norm_") + n + ".weight"] = 1.0f;
    }
    f.add("blk.0.ple_conv1d.weight", {3, W});
    return f;
}

}  // namespace q4test
