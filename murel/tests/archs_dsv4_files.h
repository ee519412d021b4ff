// Tiny deepseek4 model files, shaped as the loader asks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "archs_mq_test_util.h"

namespace dsv4test {

// Widths: heads of 16 values, the last 8 rotated; a query rank of 16; two
// output groups of rank 8; indexer heads of 64 (the size its key rotation
// works on); a window of 8 raw keys; four experts, two used, one shared.
constexpr int64_t HD = 16, ROT = 8, Q_LAT = 16, G = 2, O_RANK = 8, D_I = 64, N_IH = 2, FF = 16, N_EXP = 4;
constexpr uint32_t WINDOW = 8, TOP_K = 2, N_USED = 2;

// A deepseek4 file with I32 tensors besides the seeded random F32 ones.
struct dsv4_file : archsmq::arch_file {
    std::map<std::string, std::vector<int64_t>> int_shapes;
    std::map<std::string, std::vector<int32_t>> ints;
    std::map<std::string, std::vector<float>> fixed;  // F32 values written instead of the random ones

    explicit dsv4_file(uint32_t n_layer, const char* arch = "deepseek4") : arch_file(arch, n_layer) {}
    bool save(const std::string& path) const {
        okto_writer::file f;
        for (const auto& k : keys) k.second(f);
        for (const auto& t : values()) {
            const auto v = fixed.find(t.first);
            f.tensor(t.first, OVRA_TYPE_F32, tensors.at(t.first), v == fixed.end() ? t.second : v->second);
        }
        for (const auto& t : ints) f.tensor(t.first, OVRA_TYPE_I32, int_shapes.at(t.first), t.second);
        return f.save(path);
    }
};

// What every deepseek4-shaped stack has, the block drafters' too: one head
// serving as key and value, the low-rank query, the grouped output
// projections, four streams mixed around both halves of every block, and
// routed and shared experts (their score bias is placed by the caller).
inline void dsv4_stack(archsmq::arch_file& f) {
    const int64_t e = f.e, H = f.h, hc = 4, mix = hc * (hc + 2);
    f.g = 1;
    f.akey("attention.head_count_kv", f.g);
    f.akey("attention.key_length", uint32_t(HD));
    f.akey("attention.value_length", uint32_t(HD));
    f.akey("rope.dimension_count", uint32_t(ROT));
    f.rms();
    f.akey("attention.q_lora_rank", uint32_t(Q_LAT));
    f.akey("expert_feed_forward_length", uint32_t(FF));
    f.akey("expert_shared_count", uint32_t(1));
    f.akey("expert_count", uint32_t(N_EXP));
    f.akey("expert_used_count", N_USED);
    f.akey("expert_weights_scale", 1.5f);
    f.akey("expert_weights_norm", true);
    f.akey("expert_gating_func", uint32_t(4));
    f.akey("swiglu_clamp_exp", 10.0f);
    f.akey("attention.output_group_count", uint32_t(G));
    f.akey("attention.output_lora_rank", uint32_t(O_RANK));
    f.akey("hyper_connection.count", uint32_t(hc));
    f.akey("hyper_connection.sinkhorn_iterations", uint32_t(3));
    f.akey("hyper_connection.epsilon", 0.01f);
    f.blk("attn_norm.weight", {e});
    f.blk("attn_sinks.weight", {H});
    f.blk("attn_q_a.weight", {e, Q_LAT});
    f.blk("attn_q_a_norm.weight", {Q_LAT});
    f.blk("attn_q_b.weight", {Q_LAT, H * HD});
    f.blk("attn_kv.weight", {e, HD});
    f.blk("attn_kv_a_norm.weight", {HD});
    f.blk("attn_output_a.weight", {H * HD / G, O_RANK, G});
    f.blk("attn_output_b.weight", {O_RANK * G, e});
    for (const char* half : {"attn", "ffn"}) {
        const std::string h = std::string("hc_") + half;
        f.blk(h + "_fn.weight", {e * hc, mix});
        f.blk(h + "_base.weight", {mix});
        f.blk(h + "_scale.weight", {3});
    }
    f.blk("ffn_gate_inp.weight", {e, N_EXP});
    f.blk("ffn_norm.weight", {e});
    f.blk("ffn_gate_exps.weight", {e, FF, N_EXP});
    f.blk("ffn_down_exps.weight", {FF, e, N_EXP});
    f.blk("ffn_up_exps.weight", {e, FF, N_EXP});
    f.blk("ffn_gate_shexp.weight", {e, FF});
    f.blk("ffn_down_shexp.weight", {FF, e});
    f.blk("ffn_up_shexp.weight", {e, FF});
}

// A target of the family: the stack, a raw window of WINDOW keys, compressed
// layers at the given ratios with an indexer of key width d_i, the first
// hash_layers layers routed by token id, and the token table and head.
inline void dsv4_target(dsv4_file& f, const std::vector<uint32_t>& ratios, uint32_t hash_layers, int64_t d_i) {
    dsv4_stack(f);
    f.akey("attention.sliding_window", WINDOW);
    f.akey("attention.indexer.head_count", uint32_t(N_IH));
    f.akey("attention.indexer.key_length", uint32_t(d_i));
    f.akey("attention.indexer.top_k", TOP_K);
    f.akey("attention.compress_rope_freq_base", 160000.0f);
    f.akey("hash_layer_count", hash_layers);
    f.akey_arr("attention.compress_ratios", ratios);
    f.head();
}

// Layer ratios as given (0 raw only, 4 pooled and indexed, 128 pooled);
// the first `hash_layers` layers route by a token-id table.
inline dsv4_file deepseek4(const std::vector<uint32_t>& ratios = {0, 4, 128}, uint32_t hash_layers = 1) {
    dsv4_file f(uint32_t(ratios.size()));
    const int64_t e = f.e, hc = 4, V = f.V;
    dsv4_target(f, ratios, hash_layers, D_I);
    f.add("output_hc_fn.weight", {e * hc, hc});
    f.add("output_hc_base.weight", {hc});
    f.add("output_hc_scale.weight", {1});
    for (size_t i = 0; i < ratios.size(); i++) {
        const std::string b = "blk." + std::to_string(i) + ".";
        const uint32_t r = ratios[i];
        if (r != 0) {
            const int64_t W = r == 4 ? 2 * HD : HD;
            f.add(b + "attn_compressor_kv.weight", {e, W});
            f.add(b + "attn_compressor_gate.weight", {e, W});
            f.add(b + "attn_compressor_ape.weight", {W, int64_t(r)});
            f.add(b + "attn_compressor_norm.weight", {HD});
        }
        if (r == 4) {
            f.add(b + "indexer.proj.weight", {e, N_IH});
            f.add(b + "indexer.attn_q_b.weight", {Q_LAT, D_I * N_IH});
            f.add(b + "indexer_compressor_kv.weight", {e, 2 * D_I});
            f.add(b + "indexer_compressor_gate.weight", {e, 2 * D_I});
            f.add(b + "indexer_compressor_ape.weight", {2 * D_I, 4});
            f.add(b + "indexer_compressor_norm.weight", {D_I});
        }
        if (i < hash_layers) {
            const std::string name = b + "ffn_gate_tid2eid.weight";
            f.int_shapes[name] = {int64_t(N_USED), V};
            std::vector<int32_t> ids;
            for (int64_t t = 0; t < V; t++) {
                ids.push_back(int32_t(t % N_EXP));
                ids.push_back(int32_t((t * 3 + 1) % N_EXP == t % N_EXP ? (t + 1) % N_EXP : (t * 3 + 1) % N_EXP));
            }
            f.ints[name] = ids;
        } else {
            f.add(b + "exp_probs_b.bias", {N_EXP});
        }
    }
    return f;
}

// Two main layers (raw, then pooled every 4 tokens) and one next-token-prediction block.
inline dsv4_file deepseek4_mtp() {
    dsv4_file f = deepseek4({0, 4, 0}, 1);
    const int64_t e = f.e;
    f.akey("nextn_predict_layers", uint32_t(1));
    f.add("blk.2.nextn.eh_proj.weight", {2 * e, e});
    f.add("blk.2.nextn.enorm.weight", {e});
    f.add("blk.2.nextn.hnorm.weight", {e});
    f.add("blk.2.nextn.shared_head_norm.weight", {e});
    return f;
}

// deepseek41: the index keys sit in the compressed cells beside the latents.
constexpr int64_t D_I41 = 16, ENGRAM_DIM = 8;

// Five layers: raw only; pooled every token (its own cache and choice);
// pooled every 2 tokens, also choosing candidate blocks of 2 cells; sharing
// layer 2's cells and choice; sharing its cells but choosing its own within
// the candidate blocks. Engram lookups of 2- and 3-grams, two heads each, on
// layers 1 and 3, with a token map that leaves ids 36 to 39 and 7 unmapped.
inline dsv4_file deepseek41(bool engram = true, bool candidates = true) {
    const std::vector<uint32_t> ratios = {0, 1, 2, 2, 2};
    dsv4_file f(uint32_t(ratios.size()), "deepseek41");
    const int64_t e = f.e, hc = 4;
    dsv4_target(f, ratios, 0, D_I41);
    f.akey_arr("attention.kv_source_layers", std::vector<uint32_t>{1, 2});
    f.akey_arr("attention.indexer.source_layers", std::vector<uint32_t>{1, 2, 4});
    if (candidates) {
        f.akey("attention.indexer.candidate_source_layer", int32_t(2));
        f.akey("attention.indexer.candidate_top_k_blocks", uint32_t(2));
        f.akey("attention.indexer.candidate_block_size", uint32_t(2));
    }
    if (engram) {
        f.akey_arr("ple.layers", std::vector<uint32_t>{1, 3});
        f.akey("ple.ngram_size", uint32_t(3));
        f.akey("ple.heads_per_ngram", uint32_t(2));
        f.akey("embedding_length_per_layer_input", uint32_t(ENGRAM_DIM));
        f.akey_arr("ple.layer_multipliers",
                   std::vector<uint64_t>{0x9E3779B97F4A7C15ull, 0xBF58476D1CE4E5B9ull, 0x94D049BB133111EBull,
                                         0x2545F4914F6CDD1Dull, 0xD6E8FEB86659FD93ull, 0xA0761D6478BD642Full});
        const std::vector<uint64_t> sizes = {5, 7, 11, 13, 17, 19, 23, 29};
        std::vector<uint64_t> offs;
        uint64_t at = 0;
        for (uint64_t v : sizes) {
            offs.push_back(at);
            at += v;
        }
        f.akey_arr("ple.head_offsets", offs);
        f.akey_arr("ple.head_vocab_sizes", sizes);
        f.akey("engram.pad_token_id", uint32_t(35));
        std::vector<int32_t> map;
        for (int32_t i = 0; i < 36; i++) map.push_back(i == 7 ? -1 : (i * 5 + 3) % 31);
        f.akey_arr("engram.token_map", map);
        f.add("per_layer_token_embd.weight", {ENGRAM_DIM, int64_t(at)});
        for (const char* b : {"blk.1.", "blk.3."}) {
            f.add(std::string(b) + "engram_kv.weight", {ENGRAM_DIM * 4, e * (hc + 1)});
            f.add(std::string(b) + "engram_gate.weight", {e, hc});
        }
    }
    f.blk("exp_probs_b.bias", {N_EXP});
    for (int il : {1, 2}) {
        const std::string b = "blk." + std::to_string(il) + ".";
        f.add(b + "attn_compressor_kv.weight", {e, HD});
        f.add(b + "attn_compressor_norm.weight", {HD});
        if (ratios[size_t(il)] > 1) f.add(b + "attn_compressor_gate.weight", {e, HD});
        f.add(b + "indexer.attn_k.weight", {HD, D_I41});
        f.add(b + "indexer.k_norm.weight", {D_I41});
    }
    for (int il : {1, 2, 4}) {
        const std::string b = "blk." + std::to_string(il) + ".";
        f.add(b + "indexer.attn_q_b.weight", {Q_LAT, D_I41 * N_IH});
        f.add(b + "indexer.proj.weight", {e, N_IH});
    }
    return f;
}

}  // namespace dsv4test
