// Tiny block-drafter model files with seeded random weights (F32 unless a
// type is given for the matrices), written with the okto test writer, for
// every variant of the family.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "okto-writer.h"
#include "ovra.h"

namespace drafttest {

// The knobs of draft_file. reference_run takes the same struct for its config, so the file and the
// reference describe one model. Fields of a variant's own heads have no effect on the tensors of
// other variants.
struct draft_shape {
    std::string variant = "dflash";  // dflash, dflash2, dspark, lilicorr
    uint32_t n_layer = 2;
    uint32_t n_embd = 32;
    uint32_t n_head = 2;
    uint32_t n_head_kv = 1;
    uint32_t head = 16;
    uint32_t n_ff = 40;
    uint32_t n_vocab = 12;
    uint32_t n_ctx = 256;
    // The number of entries, T, sizes the context projection: two taps of width 32 give fc.weight
    // 64 inputs. With ctx_mix it is the length of each layer's mixing vector instead.
    std::vector<int32_t> taps = {1, 3};
    uint32_t block_size = 4;
    // When this or own_output is off the tensor is left out of the file, and the reference has to
    // get it through the `more` argument of reference_run.
    bool own_embd = true;
    bool own_output = true;
    bool attn_v = true;
    bool ctx_mix = false;  // per-layer mixing in place of the fc projection
    bool output_scale = false;
    bool mask_embd = false;
    bool tok_norm = false;
    uint32_t n_swa = 0;              // sliding window of the layers flagged in swa_layers
    // Written as the sliding window pattern, and only when n_swa is nonzero.
    std::vector<uint32_t> swa_layers;
    // Markov head
    uint32_t rank = 6;
    bool markov_ctx = false;  // has_markov_context with its mixing tensors and the recurrent head
    bool conf = false;
    float conf_scale = 0.3f;  // spread of the confidence head's weights and bias
    float conf_bias = 0.0f;   // centre of its bias
    bool w2_scale = false;
    bool w2_bias = false;
    const char* sample_from_anchor = nullptr;  // null: no key
    // Its length becomes the draft vocabulary, which sizes output.weight and markov_w2; the token
    // embedding and markov_w1 keep n_vocab entries.
    std::vector<int64_t> d2t;                  // draft id -> target id, empty: none
    // Zero means that no key is written; logit_scale works the same way.
    float softcap = 0.0f;
    // block convolutions and selector
    uint32_t conv_k = 3;
    // Has to divide n_embd for the convolution tensors to be written: 32 / 8 gives 4 groups.
    uint32_t conv_group = 8;
    uint32_t sel_rank = 5;
    uint32_t sel_top_k = 3;
    bool softcap_after = false;
    float logit_scale = 0.0f;
    // lattice scorer
    uint32_t ll_hidden = 16;
    // Together with block_size this sets the side of the lattice attention bias: (4 - 1) * 3 = 9.
    uint32_t ll_topk = 3;
    uint32_t ll_heads = 2;
    uint32_t ll_layers = 1;
    uint32_t ll_factor = 6;
    uint32_t ll_mlp = 20;
    uint32_t seed = 7;
    // type of the embedding, the fc projection, the layers' matrices and the
    // output head; vectors, the Markov factors and the heads beside them stay F32
    ovra_type wtype = OVRA_TYPE_F32;
};

// Keys and tensors named in `drop` are left out; `extra` adds keys of its own before the tensors.
inline okto_writer::file draft_file(const draft_shape& s, const std::set<std::string>& drop = {},
                                    const std::function<void(okto_writer::file&)>& extra = nullptr) {
    okto_writer::file f;
    // Scalar and string keys go through here, so naming one in `drop` is enough to leave it out.
    auto set = [&](const std::string& key, auto value) {
        if (!drop.count(key)) f.set(key, value);
    };
    // All four variants share this architecture name; they differ in the further keys and tensors
    // they carry.
    const std::string a = "dflash";
    set("general.architecture", a);
    set("general.name", "tiny-draft");
    set("tokenizer.ovra.model", "none");
    set(a + ".vocab_size", s.n_vocab);
    set(a + ".context_length", s.n_ctx);
    set(a + ".embedding_length", s.n_embd);
    set(a + ".block_count", s.n_layer);
    set(a + ".feed_forward_length", s.n_ff);
    set(a + ".attention.head_count", s.n_head);
    set(a + ".attention.head_count_kv", s.n_head_kv);
    set(a + ".attention.key_length", s.head);
    set(a + ".attention.value_length", s.head);
    set(a + ".rope.dimension_count", s.head);
    set(a + ".rope.freq_base", 10000.0f);
    set(a + ".attention.layer_norm_rms_epsilon", 1e-6f);
    set(a + ".block_size", s.block_size);
    // Arrays are written with set_arr and not through the lambda, so `drop` is checked by hand.
    if (!drop.count(a + ".target_layers")) f.set_arr(a + ".target_layers", s.taps);
    if (s.n_swa) {
        set(a + ".attention.sliding_window", s.n_swa);
        f.set_arr(a + ".attention.sliding_window_pattern", s.swa_layers);
    }
    const bool dspark = s.variant == "dspark", dflash2 = s.variant == "dflash2", ll = s.variant == "lilicorr";
    // These keys belong to dspark alone; the same fields set on another variant write nothing.
    if (dspark) {
        if (s.markov_ctx) set(a + ".has_markov_context", true);
        if (s.sample_from_anchor) set(a + ".sample_from_anchor", std::string(s.sample_from_anchor));
    }
    if (s.softcap != 0.0f) set(a + ".final_logit_softcapping", s.softcap);
    if (s.logit_scale != 0.0f) set(a + ".logit_scale", s.logit_scale);
    if (dflash2 || ll) {
        set(a + ".conv_kernel_size", s.conv_k);
        set(a + ".conv_group_size", s.conv_group);
    }
    if (dflash2) {
        set(a + ".selector_rank", s.sel_rank);
        set(a + ".selector_top_k", s.sel_top_k);
        if (s.softcap_after) set(a + ".selector_softcap_after_correction", true);
    }
    // The scorer's keys have a prefix of their own, not the architecture's. reference_run repeats
    // the 3.0 and 1e-6 as literals.
    if (ll) {
        set("lilicorr.hidden_size", s.ll_hidden);
        set("lilicorr.candidate_topk", s.ll_topk);
        set("lilicorr.num_heads", s.ll_heads);
        set("lilicorr.num_layers", s.ll_layers);
        set("lilicorr.vector_eps", 1e-6f);
        set("lilicorr.logit_scale", 3.0f);
        set("lilicorr.factor_dim", s.ll_factor);
        set("lilicorr.mlp_hidden_size", s.ll_mlp);
    }
    // Runs outside the `drop` filter: what it sets on the file is written as given.
    if (extra) extra(f);

    // One generator serves all tensors in the order they are added, so the same shape and seed
    // give the same weights. Adding, moving or resizing a tensor changes the values of those after
    // it.
    std::mt19937 rng(s.seed);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    auto add = [&](const std::string& name, std::vector<int64_t> ne, float scale, float offset = 0.0f,
                   bool matrix = false) {
        // A dropped tensor returns before it draws any numbers, so the tensors after it get other
        // values than in the full file.
        if (drop.count(name)) return;
        size_t n = 1;
        for (int64_t d : ne) n *= size_t(d);
        std::vector<float> v(n);
        for (float& x : v) x = offset + scale * nd(rng);
        // Only tensors added through mat take wtype; the others stay F32 whatever the shape asks
        // for.
        const ovra_type t = matrix ? s.wtype : OVRA_TYPE_F32;
        if (t == OVRA_TYPE_F32) {
            f.tensor(name, OVRA_TYPE_F32, ne, v);
            return;
        }
        std::vector<uint8_t> data(okto_writer::tensor_nbytes(t, ne));
        if (t == OVRA_TYPE_F16) {
            ovra_fp32_to_fp16_row(v.data(), reinterpret_cast<uint16_t*>(data.data()), int64_t(n));
        } else {
            // Values are drawn as floats first and then converted, row by row: a {32, 12} matrix
            // gives 384 / 32 = 12 rows of 32 values.
            ovra_quantize_chunk(t, v.data(), data.data(), 0, int64_t(n) / ne[0], ne[0], nullptr);
        }
        f.tensor(name, t, ne, data.data());
    };
    auto mat = [&](const std::string& name, std::vector<int64_t> ne, float scale) {
        add(name, std::move(ne), scale, 0.0f, true);
    };
    const int64_t e = s.n_embd, V = s.n_vocab, hd = s.head, T = int64_t(s.taps.size());
    const int64_t Vd = s.d2t.empty() ? V : int64_t(s.d2t.size());
    // One over the square root of the input width keeps a product with unit-scale input near unit
    // scale; for a width of 32 it is about 0.18.
    const float w = 1.0f / std::sqrt(float(e));
    if (s.own_embd) mat("token_embd.weight", {e, V}, 1.0f);
    // Integer ids bypass add, so `drop` is checked here, and no random numbers are drawn.
    if (!s.d2t.empty() && !drop.count("d2t")) f.tensor("d2t", OVRA_TYPE_I64, {Vd}, s.d2t);
    // One projection shared by all layers takes the T tapped rows side by side, 64 inputs to 32 by
    // default. With ctx_mix it is absent and each layer brings its own mixing tensors below.
    if (!s.ctx_mix) {
        mat("fc.weight", {T * e, e}, 1.0f / std::sqrt(float(T * e)));
        add("enc.output_norm.weight", {e}, 0.1f, 1.0f);
    }
    add("output_norm.weight", {e}, 0.1f, 1.0f);
    if (s.tok_norm) add("token_embd_norm.weight", {e}, 0.1f, 1.0f);
    if (s.own_output) mat("output.weight", {e, Vd}, w);
    if (s.output_scale) add("output.scale", {1}, 0.1f, 1.5f);
    if (dspark) {
        const int64_t R = s.rank;
        // The first factor covers the full vocabulary V, the second the draft vocabulary Vd, which
        // is smaller or larger only when d2t is given.
        add("markov_w1.weight", {R, V}, 0.5f);
        add("markov_w2.weight", {R, Vd}, 0.5f);
        if (s.w2_scale) add("markov_w2.scale", {1}, 0.1f, 0.7f);
        if (s.w2_bias) add("markov_w2.bias", {Vd}, 0.3f);
        if (s.conf) {
            add("conf_proj.weight", {R + e, 1}, s.conf_scale);
            // conf_scale spreads the weights and the bias alike, so a conf_scale of 0 gives zero
            // weights and a bias of exactly conf_bias.
            add("conf_proj.bias", {1}, s.conf_scale, s.conf_bias);
        }
        if (s.markov_ctx) {
            // With rank 6 and width 32 this maps 12 + 64 = 76 inputs to 18 outputs.
            add("joint_proj.weight", {2 * R + 2 * e, 3 * R}, 0.2f);
            add("joint_proj.bias", {3 * R}, 0.2f);
            add("markov_ctx_mix.weight", {T}, 0.3f, 0.5f);
            add("markov_ctx_norm.weight", {e}, 0.1f, 1.0f);
        }
    }
    // One column fewer than the block has tokens: 3 for a block of 4.
    if (s.mask_embd) add("mask_embd.weight", {e, int64_t(s.block_size) - 1}, 1.0f);
    if (dflash2) {
        add("selector_predecessor.weight", {int64_t(s.sel_rank), V}, 0.5f);
        add("selector_successor.weight", {int64_t(s.sel_rank), V}, 0.5f);
        add("selector_hidden.weight", {e, int64_t(s.sel_rank)}, w);
    }
    for (uint32_t i = 0; i < s.n_layer; i++) {
        const std::string p = "blk." + std::to_string(i) + ".";
        add(p + "attn_norm.weight", {e}, 0.1f, 1.0f);
        // By default 2 heads of 16 give 32 query outputs, while the single key and value head
        // gives 16.
        mat(p + "attn_q.weight", {e, hd * s.n_head}, w);
        mat(p + "attn_k.weight", {e, hd * s.n_head_kv}, w);
        if (s.attn_v) mat(p + "attn_v.weight", {e, hd * s.n_head_kv}, w);
        // This matrix reads the joined heads, so its scale follows hd * n_head, which need not
        // equal n_embd.
        mat(p + "attn_output.weight", {hd * s.n_head, e}, 1.0f / std::sqrt(float(hd * s.n_head)));
        // The query and key norms are one head long, 16 values, not the full width.
        add(p + "attn_q_norm.weight", {hd}, 0.1f, 1.0f);
        add(p + "attn_k_norm.weight", {hd}, 0.1f, 1.0f);
        add(p + "ffn_norm.weight", {e}, 0.1f, 1.0f);
        mat(p + "ffn_gate.weight", {e, int64_t(s.n_ff)}, w);
        mat(p + "ffn_up.weight", {e, int64_t(s.n_ff)}, w);
        mat(p + "ffn_down.weight", {int64_t(s.n_ff), e}, 1.0f / std::sqrt(float(s.n_ff)));
        // Each layer mixes the taps with its own T weights and has separate key and value
        // projections for the context. These go through add, so they stay F32 even when wtype is
        // another type.
        if (s.ctx_mix) {
            add(p + "ctx_mix.weight", {T}, 0.3f, 0.5f);
            add(p + "ctx_norm.weight", {e}, 0.1f, 1.0f);
            add(p + "attn_k_ctx.weight", {e, hd * s.n_head_kv}, w);
            add(p + "attn_v_ctx.weight", {e, hd * s.n_head_kv}, w);
            add(p + "attn_k_ctx_norm.weight", {hd}, 0.1f, 1.0f);
        }
        // The zero test on conv_group comes before the modulo, which would otherwise divide by
        // zero. When a condition fails the tensors are left out, though the size keys above are
        // still written.
        if ((dflash2 || ll) && s.conv_k && s.conv_group && e % s.conv_group == 0) {
            const int64_t K = s.conv_k, G = e / s.conv_group;
            // With kernel 3 and 32 / 8 = 4 groups the base is {32, 3, 2} and the projection has 2
            // * 3 * 4 = 24 outputs.
            add(p + "attn_conv_base", {e, K, 2}, 0.3f);
            add(p + "attn_conv_proj.weight", {e, 2 * K * G}, 0.2f);
            add(p + "ffn_conv_base", {e, K, 2}, 0.3f);
            add(p + "ffn_conv_proj.weight", {e, 2 * K * G}, 0.2f);
        }
    }
    if (ll) {
        const int64_t D = s.ll_hidden, K = s.ll_topk, B = s.block_size, Hm = s.ll_mlp, F = s.ll_factor;
        // P counts the pairs of slot and rank: 3 slots after the first token times 3 ranks make 9,
        // so attention_bias is 9 by 9 for each head.
        const int64_t P = (B - 1) * K, L0 = s.n_layer, nl = s.ll_layers;
        // Adds a weight scaled by its input width, a bias, and on request a one-element scale near
        // 1.
        auto lin = [&](const std::string& n, int64_t in, int64_t out, bool scale) {
            add(n + ".weight", {in, out}, 1.0f / std::sqrt(float(in)));
            add(n + ".bias", {out}, 0.1f);
            if (scale) add(n + ".scale", {1}, 0.1f, 1.0f);
        };
        // Present only when the two widths differ, as 32 and 16 do by default; with equal widths
        // the file has no such tensor.
        if (e != D) lin("lilicorr.token_proj", e, D, true);
        lin("lilicorr.pass_hidden_proj", e, D, false);
        // The scorer's blocks are numbered after the draft's own. With 2 draft layers and 1 scorer
        // layer, blk.2 is the scorer layer and blk.3 holds this feed-forward part.
        const std::string fb = "blk." + std::to_string(L0 + nl) + ".";
        add(fb + "ffn_norm.weight", {5}, 0.1f, 1.0f);
        add(fb + "ffn_norm.bias", {5}, 0.1f);
        lin(fb + "ffn_up", 5, D, false);
        lin(fb + "ffn_down", D, D, false);
        add("lilicorr.slot_embedding.weight", {D, B - 1}, 0.5f);
        add("lilicorr.rank_embedding.weight", {D, K}, 0.5f);
        add("lilicorr.attention_bias.bias", {P, P, int64_t(s.ll_heads)}, 0.5f);
        lin("lilicorr.context_proj", e, D, true);
        for (int64_t j = 0; j < nl; ++j) {
            const std::string p = "blk." + std::to_string(L0 + j) + ".";
            add(p + "attn_norm.weight", {D}, 0.1f, 1.0f);
            add(p + "ffn_norm.weight", {D}, 0.1f, 1.0f);
            // This name counts from 0 within the scorer, unlike the blk names around it, which
            // start at L0. A single matrix with 3 * D outputs stands where the draft layers have
            // separate q, k and v.
            lin("lilicorr.layers." + std::to_string(j) + ".attn.in_proj", D, 3 * D, false);
            lin(p + "attn_output", D, D, true);
            lin(p + "ffn_up", D, Hm, true);
            lin(p + "ffn_down", Hm, D, false);
        }
        add("lilicorr.output_norm.weight", {D}, 0.1f, 1.0f);
        add("lilicorr.anchor_norm.weight", {D}, 0.1f, 1.0f);
        lin("lilicorr.factor_input_proj", 3 * D, D, false);
        // The three heads share the output width F, 6 by default, and differ only in name and
        // drawn values.
        lin("lilicorr.out_head", D, F, false);
        lin("lilicorr.in_head", D, F, false);
        lin("lilicorr.anchor_out_head", D, F, false);
    }
    return f;
}

}  // namespace drafttest
