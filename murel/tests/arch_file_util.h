// A tiny model file of one architecture for load tests: generic keys set
// from a few sizes, tensors added by shape and filled with seeded random
// values when the file is written with the okto test writer.
#pragma once

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "okto-writer.h"

// A tiny model file of one architecture: keys and tensor shapes that a test
// can replace or drop before it is written with seeded random weights.
struct arch_file {
    std::string a;
    // The constructor copies these values into keys. Changing a member afterwards affects later
    // shapes but not the stored key, so akey has to be called again for it.
    uint32_t L, e, hd, h = 4, g = 2, ff = 64, V = 40, ctx = 64;
    // Sorted by name, and a second entry under a name replaces the first. Each setter keeps its
    // value's type until the file is written.
    std::map<std::string, std::function<void(okto_writer::file&)>> keys;
    std::map<std::string, std::vector<int64_t>> tensors;

    // The head width is n_embd / 4 to match the default of 4 heads; it does not follow a later
    // change of h.
    explicit arch_file(std::string arch, uint32_t n_layer = 2, uint32_t n_embd = 32)
        : a(std::move(arch)), L(n_layer), e(n_embd), hd(n_embd / 4) {
        key("general.architecture", a);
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
    template <typename T> void key(const std::string& k, T v) {
        // Both are captured by value because the setter runs only in save. T is the type handed to
        // the writer, so callers spell out uint32_t(2) where a plain 2 would be an int.
        keys[k] = [k, v](okto_writer::file& f) { f.set(k, v); };
    }
    template <typename T> void akey(const std::string& k, T v) { key(a + "." + k, v); }
    template <typename T> void akey_arr(const std::string& k, std::vector<T> v) {
        const std::string full = a + "." + k;
        keys[full] = [full, v](okto_writer::file& f) { f.set_arr(full, v); };
    }
    void add(const std::string& name, std::vector<int64_t> ne) { tensors[name] = std::move(ne); }
    void blk(const std::string& name, std::vector<int64_t> ne) {
        // Covers the layers that L counts at the time of the call; raising L later adds nothing to
        // them.
        for (uint32_t i = 0; i < L; i++) add("blk." + std::to_string(i) + "." + name, ne);
    }
    void drop(const std::string& name) { tensors.erase(name); }
    void drop_blk(const std::string& name) {
        for (uint32_t i = 0; i < L; i++) drop("blk." + std::to_string(i) + "." + name);
    }
    // Total key or value width, by default 8 * 2 = 16.
    int64_t kv() const { return int64_t(hd) * g; }

    // The usual pieces.
    void head(bool output = true) {
        add("token_embd.weight", {e, V});
        add("output_norm.weight", {e});
        if (output) add("output.weight", {e, V});
    }
    // nq is the total query width over all heads, which attn_output brings back to e.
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
    void experts(uint32_t n_expert, uint32_t used, int64_t n) {
        akey("expert_count", n_expert);
        akey("expert_used_count", used);
        blk("ffn_gate_inp.weight", {e, n_expert});
        // The expert index is the last dimension, so one tensor holds the matrices of all experts.
        blk("ffn_gate_exps.weight", {e, n, n_expert});
        blk("ffn_up_exps.weight", {e, n, n_expert});
        blk("ffn_down_exps.weight", {n, e, n_expert});
    }
    void rms() { akey("attention.layer_norm_rms_epsilon", 1e-5f); }
    void ln() { akey("attention.layer_norm_epsilon", 1e-5f); }

    bool save(const std::string& path) const {
        okto_writer::file f;
        for (const auto& k : keys) k.second(f);
        // A fresh generator with a fixed seed makes repeated saves produce the same weights.
        // Values are drawn in name order, so adding or dropping a tensor also changes those of the
        // tensors sorted after it.
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(-0.5f, 0.5f);
        for (const auto& t : tensors) {
            size_t n = 1;
            for (int64_t d : t.second) n *= size_t(d);
            std::vector<float> v(n);
            for (float& x : v) x = u(rng);
            f.tensor(t.first, OVRA_TYPE_F32, t.second, v);
        }
        return f.save(path);
    }
};
