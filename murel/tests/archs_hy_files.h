// Tiny model files of the hy family, shaped as their loaders ask.
#pragma once

#include <string>
#include <vector>

#include "archs_mq_test_util.h"

namespace hytest {

using archsmq::arch_file;

// hy_v3: layer 0 dense, layer 1 experts with a shared expert, then one NextN block (layer 2).
inline arch_file hy_v3() {
    // The count of 3 includes the NextN block, so there are two main layers, and the tensors added
    // through blk() go to the NextN block too.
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
    // Feed-forward tensors are placed by block number, because layer 0 is dense and the other two
    // blocks have experts.
    f.add("blk.0.ffn_gate.weight", {e, ff});
    f.add("blk.0.ffn_up.weight", {e, ff});
    f.add("blk.0.ffn_down.weight", {ff, e});
    for (const char* p : {"blk.1.", "blk.2."}) {
        const std::string b = p;
        f.add(b + "ffn_gate_inp.weight", {e, 4});
        // The name has no ".bias" ending here, unlike the score bias in latent_layers().
        f.add(b + "exp_probs_b", {4});
        f.add(b + "ffn_gate_exps.weight", {e, 16, 4});
        f.add(b + "ffn_up_exps.weight", {e, 16, 4});
        f.add(b + "ffn_down_exps.weight", {16, e, 4});
        // The single shared expert is as wide as a routed one, 16, but has no expert dimension.
        f.add(b + "ffn_gate_shexp.weight", {e, 16});
        f.add(b + "ffn_up_shexp.weight", {e, 16});
        f.add(b + "ffn_down_shexp.weight", {16, e});
    }
    // Takes the token embedding and the hidden state side by side, hence 2 * e inputs, after enorm
    // and hnorm have scaled each of them.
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
    // Layers beyond the first are filled up to f.L, so the layer count has to be final before this
    // runs. c is hc as a signed 64-bit value for the shapes.
    const int64_t e = f.e, H = f.h, ff = f.ff, c = hc;
    // One KV head, since keys and values are cached as a single latent that all heads expand; the
    // key below is written from the changed field.
    f.g = 1;
    f.akey("attention.head_count_kv", f.g);
    // These two lengths describe the cached cell: 16 latent values plus 4 rotary ones make 20. The
    // widths of a head are the separate _mla keys below, 12 and 8.
    f.akey("attention.key_length", uint32_t(KV_LAT + ROT));
    f.akey("attention.value_length", uint32_t(KV_LAT));
    f.akey("rope.dimension_count", uint32_t(ROT));
    f.rms();
    f.akey("attention.q_lora_rank", uint32_t(Q_LAT));
    f.akey("attention.kv_lora_rank", uint32_t(KV_LAT));
    f.akey("attention.key_length_mla", uint32_t(D_K));
    f.akey("attention.value_length_mla", uint32_t(D_V));
    // Has to match the dense tensors of blk.0 and the expert loop below, which starts at 1.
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
    // Reads all streams joined and gives one weight for each: with three streams of 32, 96 inputs
    // and 3 outputs.
    f.add("output_hc_fn.weight", {e * c, c});
    f.add("output_hc_base.weight", {c});
    f.add("output_hc_scale.weight", {1});
    f.blk("attn_norm.weight", {e});
    f.blk("attn_sinks.weight", {H});
    f.blk("attn_q_a.weight", {e, Q_LAT});
    f.blk("attn_q_a_norm.weight", {Q_LAT});
    f.blk("attn_q_b.weight", {Q_LAT, H * D_K});
    // Yields the latent and the rotary key part together, 16 + 4 = 20; the norm that follows
    // covers only the 16 latent values.
    f.blk("attn_kv_a_mqa.weight", {e, KV_LAT + ROT});
    f.blk("attn_kv_a_norm.weight", {KV_LAT});
    // Expands the latent to the 8 unrotated key values of each head; the 4 rotary ones bypass it,
    // giving D_K = 12. Its first dimension is the output, while attn_v_b has the latent first, so
    // the two are multiplied in opposite orientation.
    f.blk("attn_k_b.weight", {D_K - ROT, KV_LAT, H});
    f.blk("attn_v_b.weight", {KV_LAT, D_V, H});
    f.blk("attn_output.weight", {H * D_V, e});
    f.blk("attn_gate.weight", {e, H * D_V});
    for (const char* half : {"attn", "ffn"}) {
        const std::string h = std::string("hc_") + half;
        // Two values for each stream: with three streams, 96 inputs and 6 outputs.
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

// hy_v4 with three streams (or `hc`); with an indexer of top-k 4 owned by layer 0 and shared by layer 1.
inline arch_file hy_v4(bool indexer = true, uint32_t hc = 3) {
    arch_file f("hy_v4");
    latent_layers(f, hc);
    if (indexer) {
        f.akey("attention.indexer.head_count", uint32_t(N_IH));
        f.akey("attention.indexer.key_length", uint32_t(D_I));
        f.akey("attention.indexer.top_k", uint32_t(4));
        // One entry a layer: layer 0 with 1 makes the choice and layer 1 with 0 reuses it, which
        // is why only blk.0 gets indexer tensors.
        f.akey_arr("attention.indexer.types", std::vector<uint32_t>{1, 0});
        // Queries come from the query latent with 8 values for each of 2 heads, 16 in all, whereas
        // the key below has just 8, shared by both heads.
        f.add("blk.0.indexer.attn_q_b.weight", {Q_LAT, D_I * N_IH});
        f.add("blk.0.indexer.attn_k.weight", {f.e, D_I});
        f.add("blk.0.indexer.k_norm.weight", {D_I});
        f.add("blk.0.indexer.k_norm.bias", {D_I});
        f.add("blk.0.indexer.proj.weight", {f.e, N_IH});
    }
    return f;
}

// The engram of the hy_v4_flash file: layers 0 and 1, trigrams (N = 3) with two
// heads an order, rows of 4 values; token 5 has no engram id.
struct engram_meta {
    // The lists depend on each other: with two layers, trigrams and two heads an order, any change
    // to layers, ngram or heads needs new multipliers and sizes.
    std::vector<uint32_t> layers = {0, 1};
    uint32_t ngram = 3, heads = 2, head_dim = 4, pad_index = 1;
    // Three multipliers a layer, one for each position of the trigram, so 2 * 3 = 6.
    std::vector<uint64_t> multipliers = {0x9E3779B97F4A7C15ull, 1000003ull, 0xC2B2AE3D27D4EB4Full,
                                         7ull,                  0xFFFFFFFFFFFFFFFFull, 12345678901ull};
    // Bigrams and trigrams with two heads each make 4 tables a layer, so 8 entries, the first four
    // for layer 0.
    std::vector<uint64_t> sizes = {5, 7, 11, 13, 3, 17, 19, 2};
    std::vector<uint64_t> offsets;
    std::vector<int32_t> token_map;
    engram_meta() {
        uint64_t at = 0;
        for (uint64_t n : sizes) {
            // Running sums place each table behind the one before it in a shared matrix: 0, 5, 12,
            // 23, 36, 39, 56, 75.
            offsets.push_back(at);
            at += n;
        }
        // One entry for each of the 40 tokens. The ids repeat after 31 tokens, so tokens 0 and 31
        // both map to 3.
        for (int32_t t = 0; t < 40; t++) token_map.push_back(t == 5 ? -1 : (t * 7 + 3) % 31);
    }
    // The last offset plus the last size, 75 + 2 = 77 rows.
    int64_t n_rows() const { return int64_t(offsets.back() + sizes.back()); }
};

// hy_v4_flash: layers 0 and 2 attend within a window of 3, layer 1 over pools of
// 2 cells (one history group and the tail); layer 0 dense, the others experts;
// two streams; an engram on layers 0 and 1 when asked for.
inline arch_file hy_v4_flash(bool with_engram = true) {
    arch_file f("hy_v4_flash", 3);
    latent_layers(f, 2);
    f.akey("attention.sliding_window", uint32_t(3));
    f.akey("rope.freq_base_swa", 5000.0f);
    f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{1, 0, 1});
    f.akey("attention.indexer.head_count", uint32_t(N_IH));
    f.akey("attention.indexer.key_length", uint32_t(D_I));
    f.akey("attention.indexer.top_k", uint32_t(4));
    f.akey("attention.indexer.kpool", uint32_t(2));
    f.key("hy_v4_flash.attention.indexer.kpool_select_tail", true);
    // The exact opposite of the window pattern: layer 1, the one without a window, is the only one
    // with an indexer.
    f.akey_arr("attention.indexer.types", std::vector<uint32_t>{0, 1, 0});
    const int64_t e = f.e;
    f.blk("post_attention_norm.weight", {e});
    f.blk("post_ffw_norm.weight", {e});
    f.add("blk.1.indexer.attn_q_b.weight", {Q_LAT, D_I * N_IH});
    f.add("blk.1.indexer.attn_k.weight", {e, D_I});
    f.add("blk.1.indexer.k_norm.weight", {D_I});
    // The pooling works on index keys already projected to 8 values, so value and gate are D_I by
    // D_I and don't start from the model width.
    f.add("blk.1.indexer_compressor_value.weight", {D_I, D_I});
    f.add("blk.1.indexer_compressor_gate.weight", {D_I, D_I});
    // One column for each cell of a pool, so the 2 has to equal the kpool key.
    f.add("blk.1.indexer_compressor_ape.weight", {D_I, 2});
    f.add("blk.1.indexer_compressor_norm.weight", {D_I});
    f.add("blk.1.indexer.proj.weight", {e, N_IH});
    if (with_engram) {
        const engram_meta g;
        // G counts the lookups of one layer: (3 - 1) orders * 2 heads = 4. C repeats the stream
        // count given to latent_layers() above and has to change with it.
        const int64_t G = int64_t(g.ngram - 1) * g.heads, D = g.head_dim, C = 2;
        f.akey_arr("ple.layers", g.layers);
        f.akey("ple.ngram_size", g.ngram);
        f.akey("ple.heads_per_ngram", g.heads);
        f.akey("embedding_length_per_layer_input", g.head_dim);
        f.akey_arr("ple.layer_multipliers", g.multipliers);
        f.akey_arr("ple.head_offsets", g.offsets);
        f.akey_arr("ple.head_vocab_sizes", g.sizes);
        f.akey("engram.pad_token_id", g.pad_index);
        f.akey_arr("engram.token_map", g.token_map);
        f.add("per_layer_token_embd.weight", {D, g.n_rows()});
        for (uint32_t il : g.layers) {
            const std::string b = "blk." + std::to_string(il) + ".";
            // Joins the 4 looked-up rows of 4 values into 16 inputs and yields C + 1 = 3 vectors
            // of width e; the bias below has a column for each.
            f.add(b + "engram_kv.weight", {D * G, e * (C + 1)});
            f.add(b + "engram_kv_b.weight", {e, C + 1});
            f.add(b + "engram_gate.weight", {e, C});
            // Separate norm weights for each of the 4 lookups, applied before they are joined.
            f.add(b + "engram_lookup_norm.weight", {D, G});
            f.add(b + "engram_pre_gamma.weight", {e});
            f.add(b + "engram_hc_scale.weight", {e, C});
        }
    }
    return f;
}

}  // namespace hytest
