// A tiny diffusion-transformer model with seeded random weights, written as
// an okto file. Every tensor is also written as raw float32 (F16 tables
// widened) into a directory, with a manifest, for NumPy references.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "okto-writer.h"
#include "raw_dump.h"
#include "ovra.h"

namespace tiny_dit {

// Shape and metadata of one transformer stack. The backbone fills these fields by position, so a
// field inserted or moved here shifts its values. With the defaults, 2 heads of 8 give the hidden
// width of 16.
struct StackSpec {
    uint32_t hidden = 16;
    uint32_t heads = 2, kv_heads = 1, head_dim = 8, rope_dims = 4;
    uint32_t lin_heads = 2, lin_dim = 8, conv = 3;
    uint32_t ffn = 24;
    float rope_theta = 10000.0f, eps = 1e-6f;
    uint32_t layers = 2;
    // Chooses attention (true) or gdn tensors for a layer index; by default odd layers get
    // attention. It must hold a callable, since an empty std::function throws when stack() calls
    // it.
    std::function<bool(uint32_t)> attention = [](uint32_t i) { return i % 2 == 1; };
};

// Changes eps alone; positional initialization would have to spell out the fields before it.
inline StackSpec stack_with_eps(float eps) {
    StackSpec s;
    s.eps = eps;
    return s;
}

// Each stack's norm epsilon near the mean squares it divides, and each its
// own: an epsilon dropped, scaled or taken from another stack shows.
struct Spec {
    // 24 layers, with attention at 3, 7, 11, 15, 19, 20 and 23. The default refiner range 18 to 23
    // thus covers both kinds: attention at 19, 20 and 23, gdn at 18, 21 and 22.
    StackSpec backbone{16, 4, 2, 4, 4, 2, 8, 3, 24, 10000.0f, 0.05f, 24,
                       [](uint32_t i) { return i % 4 == 3 || i == 20; }};
    StackSpec prompt = stack_with_eps(0.02f);
    StackSpec lyric = stack_with_eps(0.03f);
    // refiner tables on (stack, layer); default: backbone 18 .. 23
    std::set<std::pair<std::string, uint32_t>> refiner;
    // Adds to the set above rather than replacing it; clear this to get exactly the layers listed
    // in refiner.
    bool default_refiner = true;
    std::vector<std::string> omit;  // tensors left out
    std::map<std::string, std::vector<int64_t>> reshaped;  // tensors written with these dimensions instead
    // Only add() looks here, so a tensor written through add_f16() keeps its F16 type.
    std::map<std::string, ovra_type> retyped;             // tensors stored in this type instead, zero bytes
    int64_t refiner_rows = 16;           // second dimension of the stored refiner tables
    int64_t refiner_scale_elements = 1;
    // number stores a u32 under the key that normally holds text, and absent leaves the key out.
    enum class Hash { string, number, absent } hash = Hash::string;
    std::string hash_text = "abc123";
    bool has_shift = true;
    float shift = 3.0f;
    // Reaches only tensors written through mat(); norms, refiner tables, gdn.a, gdn.b and gdn.conv
    // stay F32, while the two embed tables are F16 either way.
    bool f16_matrices = false;    // layer matrices stored as F16 (large models)
    // Full key names, such as "dit.backbone.hidden_size". An entry changes the metadata alone:
    // tensor dimensions still come from the stack's fields, so the two can be made to disagree.
    std::map<std::string, uint32_t> u32_keys;  // u32 keys written with these values instead
    uint32_t prompt_rows = 40, lyric_rows = 50, codes = 64, time_rows = 30, silence_rows = 3;
    // ws + wm + we is the input width of proj_in.static, 8 + 4 + 4 = 16 here.
    uint32_t wt = 12, ws = 8, wm = 4, we = 4, wc = 6, wh = 10, wo = 12, n_t = 8;
    unsigned seed = 7;
    float target_gain = 1.0f;  // scales target_proj.weight: how strongly the velocity follows the latents
};

// Collects keys and tensors for write(). One generator feeds every random tensor, so the order of
// the add calls decides the weights: a new tensor in the middle changes all those drawn after it.
// It keeps a reference to the Spec, which must outlive it.
struct Writer {
    const Spec& spec;
    okto_writer::file file;
    std::string dir;  // raw weight files, or empty
    std::string manifest;
    std::mt19937 rng;

    bool omitted(const std::string& name) const {
        for (const std::string& o : spec.omit)
            if (o == name) return true;
        return false;
    }

    void dump(const std::string& name, const std::vector<float>& v, std::vector<int64_t> ne) {
        if (dir.empty()) return;
        raw_dump::write(dir, manifest, name, v, ne);
    }

    // The distribution is made anew on each call, so no value it may have cached passes from one
    // tensor to the next.
    std::vector<float> values(size_t n, float scale, float offset) {
        std::normal_distribution<float> dist(0.0f, 1.0f);
        std::vector<float> v(n);
        for (float& x : v) x = offset + scale * dist(rng);
        return v;
    }

    // An empty list counts as 1 element, and a zero dimension makes the count 0.
    static size_t count(const std::vector<int64_t>& ne) {
        size_t n = 1;
        for (int64_t d : ne) n *= (size_t)d;
        return n;
    }

    // Returns a reference to either the argument or the map's entry, so the caller's vector must
    // live as long as the result is used.
    const std::vector<int64_t>& dims(const std::string& name, const std::vector<int64_t>& ne) const {
        const auto it = spec.reshaped.find(name);
        return it == spec.reshaped.end() ? ne : it->second;
    }

    void add(const std::string& name, const std::vector<int64_t>& given, float scale, float offset = 0.0f) {
        const std::vector<int64_t>& ne = dims(name, given);
        // Drawn before the omit and retype checks, so leaving a tensor out or retyping it keeps
        // every other weight the same. A reshape to another element count does shift the later
        // draws.
        std::vector<float> v = values(count(ne), scale, offset);
        if (omitted(name)) return;
        const auto retype = spec.retyped.find(name);
        if (retype != spec.retyped.end()) {
            // No values are passed and nothing is dumped, so a retyped tensor has no raw file from
            // here.
            file.tensor(name, retype->second, ne);
            return;
        }
        file.tensor(name, OVRA_TYPE_F32, ne, v);
        dump(name, v, ne);
    }
    void add_values(const std::string& name, const std::vector<int64_t>& ne, const std::vector<float>& v) {
        if (omitted(name)) return;
        file.tensor(name, OVRA_TYPE_F32, ne, v);
        dump(name, v, ne);
    }
    void add_f16(const std::string& name, const std::vector<int64_t>& given, float scale) {
        const std::vector<int64_t>& ne = dims(name, given);
        std::vector<float> v = values(count(ne), scale, 0.0f);
        std::vector<uint16_t> h(v.size());
        for (size_t i = 0; i < v.size(); ++i) {
            h[i] = ovra_fp32_to_fp16(v[i]);
            // Widened back from the rounded half, so the dump holds exactly what the file stores:
            // 0.1 becomes about 0.09998 in both.
            v[i] = ovra_fp16_to_fp32(h[i]);
        }
        if (omitted(name)) return;
        file.tensor(name, OVRA_TYPE_F16, ne, h);
        dump(name, v, ne);
    }

    void mat(const std::string& name, const std::vector<int64_t>& ne, float scale) {
        if (spec.f16_matrices)
            add_f16(name, ne, scale);
        else
            add(name, ne, scale);
    }

    // The default range applies to the stack named "backbone" only; other stacks need an entry in
    // the set.
    bool refiner_on(const std::string& stack, uint32_t i) const {
        if (spec.refiner.count({stack, i})) return true;
        return spec.default_refiner && stack == "backbone" && i >= 18 && i <= 23;
    }

    void set_u32(const std::string& key, uint32_t value) {
        const auto it = spec.u32_keys.find(key);
        file.set(key, it == spec.u32_keys.end() ? value : it->second);
    }

    void stack(const std::string& name, const StackSpec& s) {
        const std::string k = "dit." + name + ".";
        set_u32(k + "hidden_size", s.hidden);
        set_u32(k + "num_attention_heads", s.heads);
        set_u32(k + "num_key_value_heads", s.kv_heads);
        set_u32(k + "head_dim", s.head_dim);
        set_u32(k + "rope_dimensions", s.rope_dims);
        set_u32(k + "linear_num_value_heads", s.lin_heads);
        set_u32(k + "linear_key_head_dim", s.lin_dim);
        set_u32(k + "linear_conv_kernel_dim", s.conv);
        file.set(k + "rope_theta", s.rope_theta);
        file.set(k + "rms_norm_eps", s.eps);
        set_u32(k + "num_hidden_layers", s.layers);
        const int64_t d = s.hidden, f = s.ffn;
        // One over the root of the input width keeps outputs near the size of the inputs: 0.25 for
        // 16. Matrices with another input width use their own, such as mlp.down with f.
        const float ws = 1.0f / std::sqrt((float)d);
        for (uint32_t i = 0; i < s.layers; ++i) {
            const std::string p = name + ".layer." + std::to_string(i) + ".";
            const bool attn = s.attention(i);
            if (refiner_on(name, i)) {
                const int64_t dim = attn ? s.head_dim : s.lin_dim;
                // Integer division keeps whole heads only: a hidden width of 16 with dim 4 gives
                // 16, while 18 with dim 8 would also give 16.
                add(p + "refiner_key", {(d / dim) * dim, spec.refiner_rows}, 0.5f);
                add(p + "refiner_value", {(d / dim) * dim, spec.refiner_rows}, 0.5f);
                add(p + "refiner_scale", {spec.refiner_scale_elements}, 0.2f, 0.5f);
            }
            // Norm weights are drawn around 1, so they scale activations only slightly.
            add(p + "norm1", {d}, 0.1f, 1.0f);
            add(p + "norm2", {d}, 0.1f, 1.0f);
            mat(p + "mlp.gate", {d, f}, ws);
            mat(p + "mlp.up", {d, f}, ws);
            mat(p + "mlp.down", {f, d}, 1.0f / std::sqrt((float)f));
            if (attn) {
                const int64_t D = s.head_dim;
                // The query output is twice heads * head_dim, 32 for the backbone, while k and v
                // use kv_heads and come to 8.
                mat(p + "attn.q", {d, 2 * D * s.heads}, ws);
                mat(p + "attn.k", {d, D * s.kv_heads}, ws);
                mat(p + "attn.v", {d, D * s.kv_heads}, ws);
                mat(p + "attn.o", {D * s.heads, d}, 1.0f / std::sqrt((float)(D * s.heads)));
                add(p + "attn.q_norm", {D}, 0.1f, 1.0f);
                add(p + "attn.k_norm", {D}, 0.1f, 1.0f);
            } else {
                const int64_t H = s.lin_heads, dk = s.lin_dim;
                mat(p + "gdn.qkv", {d, 3 * H * dk}, ws);
                mat(p + "gdn.z", {d, H * dk}, ws);
                add(p + "gdn.a", {d, H}, ws);
                add(p + "gdn.b", {d, H}, ws);
                mat(p + "gdn.out", {H * dk, d}, 1.0f / std::sqrt((float)(H * dk)));
                // The first dimension equals the output width of gdn.qkv, 3 * 2 * 8 = 48 by
                // default, so H and dk must change in both together.
                add(p + "gdn.conv", {3 * H * dk, (int64_t)s.conv}, 0.5f);
                add(p + "gdn.dt_bias", {H}, 0.3f);
                add(p + "gdn.decay", {H}, 0.1f, -0.5f);
                add(p + "gdn.norm", {dk}, 0.1f, 1.0f);
            }
        }
        add(name + ".norm", {d}, 0.1f, 1.0f);
    }
};

// Writes the model to okto_path and, when dir is not empty (it ends in '/'),
// the raw weights and manifest.txt into dir. False when a file cannot be written.
inline bool write(const std::string& okto_path, const std::string& dir = "", const Spec& spec = Spec()) {
    // Positional again: the empty braces stand for file and manifest, in the order Writer declares
    // them.
    Writer w{spec, {}, dir, {}, std::mt19937(spec.seed)};
    switch (spec.hash) {
        case Spec::Hash::string: w.file.set("dit.refiner.sha256", spec.hash_text); break;
        case Spec::Hash::number: w.file.set("dit.refiner.sha256", uint32_t(12345)); break;
        case Spec::Hash::absent: break;
    }
    if (spec.has_shift) w.file.set("dit.shift", spec.shift);

    w.stack("backbone", spec.backbone);
    w.stack("prompt", spec.prompt);
    w.stack("lyric", spec.lyric);

    const int64_t d = spec.backbone.hidden, p = spec.prompt.hidden, l = spec.lyric.hidden;
    const int64_t wt = spec.wt, ws = spec.ws, wm = spec.wm, we = spec.we, wc = spec.wc, wh = spec.wh,
                  wo = spec.wo, n_t = spec.n_t;
    // 0.09 is close to 1 / sqrt(128), for the 128 input channels. The gain multiplies the weight
    // but not the bias.
    w.add("target_proj.weight", {128, wt}, 0.09f * spec.target_gain);
    w.add("target_proj.bias", {wt}, 0.1f);
    w.add("src_proj.weight", {128, ws}, 0.09f);
    w.add("src_proj.bias", {ws}, 0.1f);
    w.add("prompt_proj.weight", {p, d}, 0.25f);
    w.add("prompt_proj.bias", {d}, 0.1f);
    w.add("lyric_proj.weight", {l, d}, 0.25f);
    w.add("lyric_proj.bias", {d}, 0.1f);
    w.add("proj_in.target", {wt, d}, 0.3f);
    w.add("proj_in.static", {ws + wm + we, d}, 0.25f);
    w.add("proj_in.bias", {d}, 0.1f);
    w.add("proj_out.weight", {d, wo}, 0.25f);
    w.add("proj_out.bias", {wo}, 0.1f);
    w.add("flow_head.weight", {wo, 128}, 0.3f);
    w.add("flow_head.bias", {128}, 0.1f);
    w.add("t_embed.mlp.0.weight", {n_t, wh}, 0.35f);
    w.add("t_embed.mlp.0.bias", {wh}, 0.1f);
    w.add("t_embed.mlp.2.weight", {wh, d}, 0.3f);
    w.add("t_embed.mlp.2.bias", {d}, 0.1f);
    w.add("mask_embed", {wm, 2}, 0.5f);
    w.add("time_embed", {we, (int64_t)spec.time_rows}, 0.5f);
    w.add("velotune_token_embed", {wc, (int64_t)spec.codes}, 0.5f);
    w.add("velotune_token_proj", {wc, d}, 0.4f);
    w.add("null_vocal", {d}, 0.5f);

    w.add_f16("prompt.embed", {p, (int64_t)spec.prompt_rows}, 1.0f);
    w.add_f16("lyric.embed", {l, (int64_t)spec.lyric_rows}, 1.0f);
    w.add("silence", {128, (int64_t)spec.silence_rows}, 0.3f);

    // Runs after the last tensor, when the manifest is complete. If it cannot be opened, for
    // instance because dir does not exist, the function returns before save() is called.
    if (!dir.empty()) {
        FILE* f = fopen((dir + "manifest.txt").c_str(), "wb");
        if (!f) return false;
        fwrite(w.manifest.data(), 1, w.manifest.size(), f);
        fclose(f);
    }
    return w.file.save(okto_path);
}

}  // namespace tiny_dit
