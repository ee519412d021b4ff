// Tiny model files of the dense, mixture-of-experts, hybrid and encoder
// architectures from M to Q, written with the okto test writer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "okto-writer.h"

namespace archsmq {

// A tiny model file of one architecture: keys and tensor shapes that a test
// can replace or drop before it is written with seeded random weights.
struct arch_file {
    // Architecture name: akey() and akey_arr() put it before each key, so "block_count" for "qwen"
    // is stored as "qwen.block_count".
    std::string a;
    // Sizes that the helpers below read at the moment they are called. Keys and shapes already
    // recorded don't follow a later change: setting g to 4 alone leaves the head_count_kv key at
    // 2, so the key has to be recorded again and kv() read afterwards.
    uint32_t L, e, hd, h = 4, g = 2, ff = 64, V = 40, ctx = 64;
    // Each entry is a closure that writes one key when save() runs. This lets values of different
    // types share one map, and a test can replace or erase a key by its full name until then.
    std::map<std::string, std::function<void(okto_writer::file&)>> keys;
    // Shapes by full tensor name, row length first, as in {e, V}. The map's name order is also the
    // order in which values() draws random numbers.
    std::map<std::string, std::vector<int64_t>> tensors;
    std::map<std::string, float> offsets;  // added to every value of the named tensors
    std::map<std::string, float> scales;   // multiply every value of the named tensors, before the offset

    // The head size is a quarter of n_embd, which fits the default of 4 heads: 32 gives 8, and 4 *
    // 8 is 32 again. The division truncates, so an n_embd that isn't a multiple of 4 makes heads
    // times head size fall short of it: 30 gives 7 and 28.
    explicit arch_file(std::string arch, uint32_t n_layer = 2, uint32_t n_embd = 32)
        : a(std::move(arch)), L(n_layer), e(n_embd), hd(n_embd / 4) {
        key("general.architecture", a);
        // Wrapped in std::string so that the closure owns the text; a bare literal would be
        // deduced as a pointer.
        key("general.name", std::string("tiny"));
        key("tokenizer.ovra.model", std::string("none"));
        akey("context_length", ctx);
        akey("embedding_length", e);
        akey("block_count", L);
        akey("feed_forward_length", ff);
        akey("attention.head_count", h);
        akey("attention.head_count_kv", g);
        akey("vocab_size", V);
    }
    // Recording a name again replaces the earlier value. T is deduced from the argument and
    // reaches set() unchanged, which is why callers write uint32_t(16): a plain 16 would arrive as
    // int.
    template <typename T> void key(const std::string& k, T v) {
        keys[k] = [k, v](okto_writer::file& f) { f.set(k, v); };
    }
    template <typename T> void akey(const std::string& k, T v) { key(a + "." + k, v); }
    // Shares the map with key(), so an array recorded under the name of a scalar takes its place.
    // The branches with per-layer head counts depend on this to override what the constructor
    // recorded.
    template <typename T> void akey_arr(const std::string& k, std::vector<T> v) {
        const std::string full = a + "." + k;
        keys[full] = [full, v](okto_writer::file& f) { f.set_arr(full, v); };
    }
    // A second add of the same name replaces the shape. Entries in offsets and scales are kept
    // apart and stay as they are.
    void add(const std::string& name, std::vector<int64_t> ne) { tensors[name] = std::move(ne); }
    // Covers layers 0 to L - 1 with one shape; layers that differ are added by their full name.
    void blk(const std::string& name, std::vector<int64_t> ne) {
        for (uint32_t i = 0; i < L; i++) add("blk." + std::to_string(i) + "." + name, ne);
    }
    // The name must match in full, with or without ".weight" as it was added; an unknown name is
    // ignored and nothing reports it.
    void drop(const std::string& name) { tensors.erase(name); }
    void drop_blk(const std::string& name) {
        for (uint32_t i = 0; i < L; i++) drop("blk." + std::to_string(i) + "." + name);
    }
    // Combined width of the K or the V heads: 8 * 2 = 16 by default. It reads g on each call, so a
    // branch that changes g does so before adding attention tensors.
    int64_t kv() const { return int64_t(hd) * g; }

    // The usual pieces.
    void head(bool output = true) {
        add("token_embd.weight", {e, V});
        add("output_norm.weight", {e});
        // Without it the file has no separate output matrix, only the token embedding.
        if (output) add("output.weight", {e, V});
    }
    // nq is the width of Q over all heads, which is also what attn_output takes in. K and V use
    // kv() instead and are narrower whenever g is below h.
    void qkv(int64_t nq) {
        blk("attn_q.weight", {e, nq});
        blk("attn_k.weight", {e, kv()});
        blk("attn_v.weight", {e, kv()});
        blk("attn_output.weight", {nq, e});
    }
    void swiglu(int64_t n) {
        blk("ffn_gate.weight", {e, n});
        blk("ffn_up.weight", {e, n});
        blk("ffn_down.weight", {n, e});
    }
    // Records the counts together with the shapes so that the two agree. The expert index is the
    // last dimension: experts(4, 2, 16) with n_embd 32 gives gate and up {32, 16, 4}, down {16,
    // 32, 4} and a router of {32, 4}.
    void experts(uint32_t n_expert, uint32_t used, int64_t n) {
        akey("expert_count", n_expert);
        akey("expert_used_count", used);
        blk("ffn_gate_inp.weight", {e, n_expert});
        blk("ffn_gate_exps.weight", {e, n, n_expert});
        blk("ffn_up_exps.weight", {e, n, n_expert});
        blk("ffn_down_exps.weight", {n, e, n_expert});
    }
    void rms() { akey("attention.layer_norm_rms_epsilon", 1e-5f); }
    void ln() { akey("attention.layer_norm_epsilon", 1e-5f); }

    // The seeded random values of every tensor, in name order; the file holds exactly these.
    std::map<std::string, std::vector<float>> values() const {
        std::map<std::string, std::vector<float>> out;
        // The fixed seed makes each call return the same numbers, so a test can call values() for
        // a reference and compare with the saved file. One generator serves all tensors in turn:
        // adding, dropping or resizing one changes the values of those that sort after it.
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(-0.5f, 0.5f);
        for (const auto& t : tensors) {
            size_t n = 1;
            for (int64_t d : t.second) n *= size_t(d);
            std::vector<float> v(n);
            const auto off = offsets.find(t.first);
            const auto sc = scales.find(t.first);
            const float scale = sc == scales.end() ? 1.0f : sc->second;
            // One draw per value whatever the scale or offset, so changing these leaves other
            // tensors alone. A scale of 0.1 with an offset of 1 gives values from 0.95 to 1.05,
            // for example for a norm.
            for (float& x : v) x = u(rng) * scale + (off == offsets.end() ? 0.0f : off->second);
            out[t.first] = std::move(v);
        }
        return out;
    }
    // Starts from a new writer and changes no member, so one arch_file can be saved repeatedly,
    // with edits in between.
    bool save(const std::string& path) const {
        okto_writer::file f;
        for (const auto& k : keys) k.second(f);
        // at() finds each name, since values() builds its map from the same tensors.
        for (const auto& t : values()) f.tensor(t.first, OVRA_TYPE_F32, tensors.at(t.first), t.second);
        return f.save(path);
    }
};

// The tiny file of each architecture, built as its tensor table asks.
inline arch_file make(const std::string& a, uint32_t n_layer = 2, uint32_t n_embd = 32) {
    // A name that matches no branch below comes back with the constructor's keys and no tensors.
    arch_file f(a, n_layer, n_embd);
    // Copies taken before any branch runs. g is left out because some branches change it; they
    // read f.g or f.kv() afterwards.
    const int64_t e = f.e, q = int64_t(f.hd) * f.h, ff = f.ff, V = f.V;
    // Layer with a norm before attention and one before the feed-forward part, whose own tensors
    // the caller adds. Branches with other norms list their tensors themselves.
    auto dense_layer = [&](int64_t nq) {
        f.blk("attn_norm.weight", {e});
        f.qkv(nq);
        f.blk("ffn_norm.weight", {e});
    };
    if (a == "qwen") {
        // As many KV heads as heads, so Q, K and V are each n_embd wide and the fused tensor is 3
        // * e, 96 by default. The key is recorded again because the constructor wrote 2.
        f.g = f.h;
        f.akey("attention.head_count_kv", f.g);
        f.rms();
        f.head();
        f.blk("attn_norm.weight", {e});
        f.blk("attn_qkv.weight", {e, 3 * e});
        f.blk("attn_qkv.bias", {3 * e});
        f.blk("attn_output.weight", {e, e});
        f.blk("ffn_norm.weight", {e});
        // Half of the feed_forward_length key: the key says 64, the tensors are 32 wide.
        f.swiglu(ff / 2);
    } else if (a == "qwen2" || a == "qwen2vl") {
        f.rms();
        // The sections add up to 4, half of the default head size of 8. They are fixed numbers and
        // don't grow with n_embd.
        if (a == "qwen2vl") f.akey_arr("rope.dimension_sections", std::vector<int32_t>{2, 1, 1, 0});
        f.head();
        dense_layer(e);
        f.swiglu(ff);
    } else if (a == "qwen3" || a == "qwen3vl" || a == "qwen3tts") {
        f.rms();
        if (a != "qwen3") f.akey_arr("rope.dimension_sections", std::vector<int32_t>{2, 1, 1, 0});
        f.head();
        dense_layer(q);
        // Norms over a single head, 8 values shared by all heads, unlike olmo2 and olmoe, whose
        // norms span the whole projection.
        f.blk("attn_q_norm.weight", {f.hd});
        f.blk("attn_k_norm.weight", {f.hd});
        f.swiglu(ff);
    } else if (a == "qwen2moe") {
        f.rms();
        f.head();
        dense_layer(e);
        f.experts(4, 2, ff / 2);
        f.blk("ffn_gate_inp_shexp.weight", {e});
        f.blk("ffn_gate_shexp.weight", {e, ff});
        f.blk("ffn_up_shexp.weight", {e, ff});
        f.blk("ffn_down_shexp.weight", {ff, e});
    } else if (a == "qwen3moe" || a == "qwen3vlmoe") {
        f.rms();
        if (a == "qwen3vlmoe") f.akey_arr("rope.dimension_sections", std::vector<int32_t>{2, 1, 1, 0});
        // Must equal the width given to experts() below, as the key and the shapes are set
        // separately.
        f.akey("expert_feed_forward_length", uint32_t(16));
        f.head();
        dense_layer(q);
        f.blk("attn_q_norm.weight", {f.hd});
        f.blk("attn_k_norm.weight", {f.hd});
        f.experts(4, 2, 16);
    } else if (a == "plamo2") {
        // Layer 0 is a state-space layer (no KV heads), layer 1 attention.
        f.rms();
        // Two entries, and the tensors below name blk.0 and blk.1, so this branch is meant for
        // n_layer 2.
        f.akey_arr("attention.head_count_kv", std::vector<uint32_t>{0, f.g});
        f.akey("ssm.conv_kernel", uint32_t(4));
        f.akey("ssm.inner_size", uint32_t(64));
        f.akey("ssm.state_size", uint32_t(8));
        f.akey("ssm.time_step_rank", uint32_t(4));
        f.akey("ssm.group_count", uint32_t(0));
        f.head();
        f.blk("attn_norm.weight", {e});
        // 128 is twice the inner size of 64.
        f.add("blk.0.ssm_in.weight", {e, 128});
        f.add("blk.0.ssm_conv1d.weight", {4, 64});
        // The added 16 is twice the state size of 8.
        f.add("blk.0.ssm_x.weight", {64, 64 + 16});
        f.add("blk.0.ssm_dt.weight", {64, 4});
        f.add("blk.0.ssm_dt.bias", {4});
        f.add("blk.0.ssm_a", {4});
        f.add("blk.0.ssm_d", {4});
        f.add("blk.0.ssm_out.weight", {64, e});
        f.add("blk.0.ssm_dt_norm", {64});
        f.add("blk.0.ssm_b_norm", {8});
        f.add("blk.0.ssm_c_norm", {8});
        // Q, K and V fused: 32 + 2 * 16 = 64 by default.
        f.add("blk.1.attn_qkv.weight", {e, q + 2 * f.kv()});
        // Two dimensions here: each head has its own 8 norm values, where plamo3 shares one set.
        f.add("blk.1.attn_q_norm.weight", {f.hd, f.h});
        f.add("blk.1.attn_k_norm.weight", {f.hd, f.g});
        f.add("blk.1.attn_output.weight", {q, e});
        f.blk("post_attention_norm", {e});
        f.blk("ffn_norm.weight", {e});
        // Gate and up share this tensor, hence 128 wide against the 64 that ffn_down takes in; no
        // ffn_gate is added.
        f.blk("ffn_up.weight", {e, 2 * ff});
        f.blk("ffn_down.weight", {ff, e});
        f.blk("post_ffw_norm", {e});
    } else if (a == "plamo3") {
        f.rms();
        f.head(false);
        f.blk("attn_norm.weight", {e});
        f.blk("attn_qkv.weight", {e, q + 2 * f.kv()});
        f.blk("attn_q_norm.weight", {f.hd});
        f.blk("attn_k_norm.weight", {f.hd});
        f.blk("attn_output.weight", {q, e});
        f.blk("post_attention_norm", {e});
        f.blk("ffn_norm.weight", {e});
        f.blk("post_ffw_norm", {e});
        f.blk("ffn_up.weight", {e, 2 * ff});
        f.blk("ffn_down.weight", {ff, e});
    } else if (a == "plm") {
        // Head size 8 with 4 rotary dimensions, a latent of 16; a KV head per head.
        f.g = f.h;
        f.akey("attention.head_count_kv", f.g);
        f.rms();
        f.akey("attention.kv_lora_rank", uint32_t(16));
        f.akey("rope.dimension_count", uint32_t(4));
        f.head(false);
        f.blk("attn_norm.weight", {e});
        f.blk("attn_q.weight", {e, q});
        // The latent of 16 plus the 4 rotary dimensions; the norm below covers the latent alone.
        f.blk("attn_kv_a_mqa.weight", {e, 16 + 4});
        f.blk("attn_kv_a_norm.weight", {16});
        // 4 heads times 12, which is the full head size of 8 plus the 4 dimensions that aren't
        // rotary: 48.
        f.blk("attn_kv_b.weight", {16, int64_t(f.h) * (8 + 4)});
        f.blk("attn_output.weight", {q, e});
        f.blk("ffn_norm.weight", {e});
        f.blk("ffn_up.weight", {e, ff});
        f.blk("ffn_down.weight", {ff, e});
    } else if (a == "pockettts") {
        f.ln();
        f.head(false);
        f.add("output_norm.bias", {e});
        dense_layer(e);
        f.blk("attn_norm.bias", {e});
        f.blk("ffn_norm.bias", {e});
        f.blk("ffn_up.weight", {e, ff});
        f.blk("ffn_down.weight", {ff, e});
    } else if (a == "olmo") {
        f.ln();
        // Added directly because head() would bring an output_norm, and this architecture gets no
        // norm tensors at all.
        f.add("token_embd.weight", {e, V});
        f.qkv(e);
        f.swiglu(ff);
    } else if (a == "olmo2") {
        f.rms();
        f.head();
        // No dense_layer() here: the norms follow attention and feed-forward instead of preceding
        // them. The Q and K norms span whole projections, 32 and 16 values by default.
        f.qkv(e);
        f.blk("attn_q_norm.weight", {e});
        f.blk("attn_k_norm.weight", {f.kv()});
        f.blk("post_attention_norm.weight", {e});
        f.blk("post_ffw_norm.weight", {e});
        f.swiglu(ff);
    } else if (a == "olmoe") {
        f.g = f.h;  // its K norm spans n_embd values
        // Replaces the 2 from the constructor. It and g are set before dense_layer(), so K is as
        // wide as the norm below.
        f.akey("attention.head_count_kv", f.g);
        f.rms();
        f.head();
        dense_layer(e);
        f.blk("attn_q_norm.weight", {e});
        f.blk("attn_k_norm.weight", {e});
        f.experts(4, 2, ff);
    } else if (a == "phi2" || a == "phimoe") {
        if (a == "phi2") f.ln(); else f.rms();
        f.head();
        f.add("output_norm.bias", {e});
        f.add("output.bias", {V});
        f.blk("attn_norm.weight", {e});
        f.blk("attn_norm.bias", {e});
        f.qkv(e);
        f.blk("attn_output.bias", {e});
        // phi2 has a single norm per layer, attn_norm; only phimoe gets an ffn_norm.
        if (a == "phi2") {
            f.blk("ffn_up.weight", {e, ff});
            f.blk("ffn_up.bias", {ff});
            f.blk("ffn_down.weight", {ff, e});
            f.blk("ffn_down.bias", {e});
        } else {
            f.blk("ffn_norm.weight", {e});
            f.blk("ffn_norm.bias", {e});
            f.experts(4, 2, ff);
        }
    } else if (a == "phi3") {
        f.rms();
        f.head();
        f.blk("attn_norm.weight", {e});
        f.blk("attn_qkv.weight", {e, e + 2 * f.kv()});
        f.blk("attn_output.weight", {e, e});
        f.blk("ffn_norm.weight", {e});
        f.blk("ffn_up.weight", {e, 2 * ff});
        f.blk("ffn_down.weight", {ff, e});
        // One factor per rotated pair of a head, 4 for a head size of 8, and one tensor for the
        // whole model rather than one per layer.
        f.add("rope_factors_long.weight", {f.hd / 2});
        f.add("rope_factors_short.weight", {f.hd / 2});
    } else if (a == "gpt-oss") {
        f.rms();
        f.akey("expert_feed_forward_length", uint32_t(16));
        f.akey("attention.sliding_window", uint32_t(16));
        f.head();
        f.blk("attn_norm.weight", {e});
        f.blk("post_attention_norm.weight", {e});
        f.qkv(q);
        f.blk("attn_output.bias", {e});
        // One value per head.
        f.blk("attn_sinks.weight", {f.h});
        f.experts(4, 2, 16);
        // The biases repeat the 4 experts and the width of 16 passed to experts(), so a change
        // there has to be made here too.
        f.blk("ffn_gate_inp.bias", {4});
        f.blk("ffn_gate_exps.bias", {16, 4});
        f.blk("ffn_up_exps.bias", {16, 4});
        f.blk("ffn_down_exps.bias", {e, 4});
    } else if (a == "neo-bert") {
        f.rms();
        f.add("token_embd.weight", {e, V});
        // The final norm has its own name here, which is why head() isn't used.
        f.add("enc.output_norm.weight", {e});
        f.blk("attn_norm.weight", {e});
        f.blk("attn_qkv.weight", {e, e + 2 * f.kv()});
        f.blk("attn_output.weight", {e, e});
        f.blk("ffn_norm.weight", {e});
        f.blk("ffn_up.weight", {e, 2 * ff});
        f.blk("ffn_down.weight", {ff, e});
    } else if (a == "nomic-bert" || a == "nomic-bert-moe") {
        f.ln();
        // Goes through key() because this name has no architecture prefix. The count matches the 2
        // rows of token_types.
        f.key("tokenizer.ovra.token_type_count", uint32_t(2));
        f.add("token_embd.weight", {e, V});
        f.add("token_types.weight", {e, 2});
        f.add("token_embd_norm.weight", {e});
        f.add("token_embd_norm.bias", {e});
        f.qkv(e);
        for (const char* n : {"attn_output_norm", "layer_output_norm"}) {
            f.blk(std::string(n) + ".weight", {e});
            f.blk(std::string(n) + ".bias", {e});
        }
        f.blk("ffn_up.weight", {e, ff});
        f.blk("ffn_down.weight", {ff, e});
        if (a == "nomic-bert") f.blk("ffn_gate.weight", {e, ff});
    } else if (a == "nemotron" || a == "orion") {
        f.ln();
        f.head();
        f.add("output_norm.bias", {e});
        dense_layer(a == "nemotron" ? q : e);
        f.blk("attn_norm.bias", {e});
        f.blk("ffn_norm.bias", {e});
        if (a == "nemotron") {
            f.blk("ffn_up.weight", {e, ff});
            f.blk("ffn_down.weight", {ff, e});
        } else {
            f.swiglu(ff);
        }
    } else if (a == "plamo") {
        f.rms();
        f.head();
        // The only norm of the layer; dense_layer() would add an ffn_norm as well.
        f.blk("attn_norm.weight", {e});
        f.qkv(e);
        f.swiglu(ff);
    } else if (a == "pangu-embedded" || a == "paddleocr") {
        f.rms();
        if (a == "paddleocr") f.akey_arr("rope.dimension_sections", std::vector<int32_t>{2, 1, 1, 0});
        f.head();
        dense_layer(q);
        if (a == "pangu-embedded") f.blk("attn_output.bias", {e});
        f.swiglu(ff);
    } else if (a == "openelm") {
        // Layers of different widths: 4 heads over 2 KV heads, then 2 over 2.
        f.rms();
        // These arrays replace the constructor's scalars and have two entries, so the branch is
        // meant for n_layer 2.
        f.akey_arr("attention.head_count", std::vector<uint32_t>{4, 2});
        f.akey_arr("attention.head_count_kv", std::vector<uint32_t>{2, 2});
        f.akey_arr("feed_forward_length", std::vector<uint32_t>{64, 48});
        // Stated outright because n_embd over heads gives 8 in layer 0 but 16 in layer 1.
        f.akey("attention.key_length", uint32_t(8));
        f.akey("attention.value_length", uint32_t(8));
        f.add("token_embd.weight", {e, V});
        f.add("output_norm.weight", {e});
        f.blk("attn_norm.weight", {e});
        f.blk("attn_q_norm.weight", {8});
        f.blk("attn_k_norm.weight", {8});
        f.blk("ffn_norm.weight", {e});
        // Heads times head size: 4 for Q plus 2 each for K and V make 64 here, and 2 + 4 make 48
        // in layer 1. The outputs take in Q alone, 32 and 16.
        f.add("blk.0.attn_qkv.weight", {e, (4 + 4) * 8});
        f.add("blk.0.attn_output.weight", {32, e});
        f.add("blk.1.attn_qkv.weight", {e, (2 + 4) * 8});
        f.add("blk.1.attn_output.weight", {16, e});
        for (int il = 0; il < 2; il++) {
            // Same widths as the feed_forward_length array above.
            const int64_t w = il == 0 ? 64 : 48;
            const std::string p = "blk." + std::to_string(il) + ".";
            f.add(p + "ffn_gate.weight", {e, w});
            f.add(p + "ffn_up.weight", {e, w});
            f.add(p + "ffn_down.weight", {w, e});
        }
    } else if (a == "mpt") {
        f.ln();
        f.head(false);
        // One row per position, as many as the context_length key says.
        f.add("position_embd.weight", {e, f.ctx});
        f.blk("attn_norm.weight", {e});
        f.blk("attn_qkv.weight", {e, e + 2 * f.kv()});
        f.blk("attn_output.weight", {e, e});
        f.blk("ffn_norm.weight", {e});
        f.blk("ffn_up.weight", {e, ff});
        f.blk("ffn_down.weight", {ff, e});
        // One scale per hidden unit of the feed-forward part.
        f.blk("ffn.act.scales", {ff});
    } else if (a == "moshi") {
        f.rms();
        f.akey("attention.sliding_window", uint32_t(16));
        f.head();
        // Has to come after head(), which would put the full width back: 32 rows remain of 40.
        f.tensors["output.weight"] = {e, V - 8};  // a head short of the vocabulary
        dense_layer(e);
        f.swiglu(ff);
    }
    return f;
}

}  // namespace archsmq
