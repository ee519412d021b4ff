// A tiny stand-in architecture registered for the "murel" id in tests, the
// okto files it loads from, and the load path of the model-load entry.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "loader_test_util.h"
#include "murel-model.h"
#include "okto-writer.h"

namespace modeltest {

// Token embedding, output norm and head (tied when the file has none), and
// per layer an attention block through the fused-or-separate helper and a
// two-matrix feed-forward block.
struct tiny_arch : murel_model_base {
    explicit tiny_arch(const murel_model_params& p) : murel_model_base(p) {}

    // The vocabulary size read here sizes the token embedding and the head in load_arch_tensors.
    void load_arch_hparams(murel_model_loader& ml) override {
        ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps, false);
        ml.get_key_u32(LLM_KV_VOCAB_SIZE, hparams.n_vocab, false);
        type = 1;  // 14M
    }
    void load_arch_tensors(murel_model_loader&) override {
        const int64_t n_embd = hparams.n_embd;
        const int64_t n_vocab = hparams.n_vocab;
        auto tn = [this](murel_tensor_id id, const char* suffix, int bid = -1) {
            return murel_tensor_name_format(arch, id, suffix, bid);
        };
        tok_embd = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab}, 0);
        output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
        // A file without a head gives null here, and the next line asks for the token embedding a
        // second time, flagged as a duplicate because tok_embd already took it.
        output = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), {n_embd, n_vocab}, TENSOR_FLAG_OPTIONAL);
        if (!output) output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab}, TENSOR_FLAG_DUPLICATE);
        for (uint32_t i = 0; i < hparams.n_layer_all; i++) {
            const int il = int(i);
            murel_layer& l = layers[i];
            const int64_t n_embd_q = int64_t(hparams.n_embd_head_k(i)) * hparams.n_head(i);
            l.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
            create_tensor_qkv(l, il, n_embd, n_embd_q, hparams.n_embd_k_gqa(i), hparams.n_embd_v_gqa(i), 0);
            l.wo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd_q, n_embd}, 0);
            l.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
            // An expert layer has weights with the expert as the outermost extent and a gate_inp
            // matrix that has one row per expert. The continue below skips the dense pair, which
            // tiny_file does not write for such layers.
            if (hparams.n_expert > 0) {
                const int64_t n_expert = hparams.n_expert;
                l.ffn_gate_inp = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, n_expert}, 0);
                // One call stands for the gate and up weights, which tiny_file writes either as
                // one tensor or as two.
                create_tensor_gate_up_exps(l, il, n_embd, hparams.n_ff(i), n_expert, 0);
                l.ffn_down_exps =
                    create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), {hparams.n_ff(i), n_embd, n_expert}, 0);
                continue;
            }
            l.ffn_up = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), {n_embd, hparams.n_ff(i)}, 0);
            l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), {hparams.n_ff(i), n_embd}, 0);
        }
    }
};

// The caller owns the new object; load_model puts it into a unique_ptr.
inline murel_model* new_tiny_arch(const murel_model_params& p) { return new tiny_arch(p); }

// Registers the stand-in for the ids the tests load.
struct tiny_arch_registration {
    // Keep one such object alive around load_model. Its destructor sets the three ids to null
    // rather than to what they held before, so lifetimes should not overlap.
    tiny_arch_registration() {
        murel_model_register_arch(LLM_ARCH_MUREL, new_tiny_arch);
        murel_model_register_arch(LLM_ARCH_GROK, new_tiny_arch);
        murel_model_register_arch(LLM_ARCH_GEMMA, new_tiny_arch);
    }
    ~tiny_arch_registration() {
        murel_model_register_arch(LLM_ARCH_MUREL, nullptr);
        murel_model_register_arch(LLM_ARCH_GROK, nullptr);
        murel_model_register_arch(LLM_ARCH_GEMMA, nullptr);
    }
};

// Deterministic values of tensor k: element i is k + i / 1024.
inline std::vector<float> ramp(size_t n, int k) {
    // Element 512 of tensor 3 is 3.5. Steps of 1/1024 are exact in a float at these sizes, so F32
    // weights can be compared for equality after loading. Tensors longer than 1024 elements run
    // into the values of the next one.
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) v[i] = float(k) + float(i) / 1024.0f;
    return v;
}

// n_embd should be a multiple of n_head, as tiny_file gets the head size by integer division.
struct tiny_shape {
    std::string arch = "murel";
    uint32_t n_layer = 4;
    uint32_t n_embd = 64;
    uint32_t n_head = 4;
    uint32_t n_head_kv = 4;
    uint32_t n_ff = 128;
    uint32_t n_vocab = 32;
    bool fused_qkv = false;
    bool separate_output = true;
    bool up_transposed = false;  // blk.0.ffn_up stored [n_ff, n_embd]
    uint32_t n_expert = 0;         // experts in place of the dense feed-forward block
    bool fused_gate_up = false;
    int64_t fused_gate_up_rows = 0;  // rows of the fused expert weight; 0: 2 * n_ff
    ovra_type matrix_type = OVRA_TYPE_F32;  // element type of the layers' attention projections
};

// The metadata and weights of a tiny model; tests add or replace keys and tensors before saving.
// Keys named in `drop` are left out, so that a test can store its own value.
inline okto_writer::file tiny_file(const tiny_shape& s = {}, const std::set<std::string>& drop = {}) {
    okto_writer::file f;
    // Prefixes the per-architecture keys and is also the architecture name, so loading as
    // tiny_arch needs one of the names whose ids are registered above.
    const std::string a = s.arch;
    // The value keeps its C++ type up to f.set, hence the uint32_t casts on literals, which would
    // otherwise arrive as int.
    auto set = [&](const std::string& key, auto value) {
        if (!drop.count(key)) f.set(key, value);
    };
    set("general.architecture", a);
    set("general.name", "tiny");
    set("general.file_type", uint32_t(0));
    set("tokenizer.ovra.model", "none");
    set(a + ".context_length", uint32_t(256));
    set(a + ".embedding_length", s.n_embd);
    set(a + ".block_count", s.n_layer);
    set(a + ".feed_forward_length", s.n_ff);
    set(a + ".attention.head_count", s.n_head);
    set(a + ".attention.head_count_kv", s.n_head_kv);
    set(a + ".attention.layer_norm_rms_epsilon", 1e-5f);
    set(a + ".vocab_size", s.n_vocab);
    if (s.n_expert > 0) {
        set(a + ".expert_count", s.n_expert);
        set(a + ".expert_used_count", uint32_t(2));
    }
    // Numbers the tensors in the order they are added and is the base of their ramp: token_embd 0,
    // output_norm 1, output 2, blk.0.attn_norm 3. With a tied head everything after output_norm
    // moves down by one.
    int k = 0;
    auto add = [&](const std::string& name, std::vector<int64_t> ne) {
        size_t n = 1;
        for (int64_t d : ne) n *= size_t(d);
        f.tensor(name, OVRA_TYPE_F32, ne, ramp(n, k++));
    };
    // The attention projections in the shape's element type, quantised from the same ramp.
    auto add_matrix = [&](const std::string& name, std::vector<int64_t> ne) {
        // Either path advances k once, so the element type does not change the numbers of later
        // tensors.
        if (s.matrix_type == OVRA_TYPE_F32) return add(name, ne);
        const std::vector<float> v = ramp(size_t(ne[0] * ne[1]), k++);
        // ne[0] is the row length, n_embd for each caller, and must be a multiple of the type's
        // block size because rows are quantised separately.
        std::vector<uint8_t> q(ovra_row_size(s.matrix_type, ne[0]) * size_t(ne[1]));
        ovra_quantize_chunk(s.matrix_type, v.data(), q.data(), 0, ne[1], ne[0], nullptr);
        f.tensor(name, s.matrix_type, ne, q);
    };
    // With the defaults a head is 64 / 4 = 16 wide; n_head_kv = 2 would make kv 32.
    const int64_t e = s.n_embd, hd = s.n_embd / s.n_head, kv = hd * s.n_head_kv;
    add("token_embd.weight", {e, s.n_vocab});
    add("output_norm.weight", {e});
    if (s.separate_output) add("output.weight", {e, s.n_vocab});
    for (uint32_t i = 0; i < s.n_layer; i++) {
        const std::string p = "blk." + std::to_string(i) + ".";
        add(p + "attn_norm.weight", {e});
        if (s.fused_qkv) {
            // Query, key and value rows in one matrix: 64 + 2 * 32 = 128 rows when kv is 32. It
            // goes through add, so it stays F32 whatever matrix_type says.
            add(p + "attn_qkv.weight", {e, e + 2 * kv});
        } else {
            add_matrix(p + "attn_q.weight", {e, e});
            add_matrix(p + "attn_k.weight", {e, kv});
            add_matrix(p + "attn_v.weight", {e, kv});
        }
        add_matrix(p + "attn_output.weight", {e, e});
        add(p + "ffn_norm.weight", {e});
        if (s.n_expert > 0) {
            const int64_t x = s.n_expert, ff = s.n_ff;
            add(p + "ffn_gate_inp.weight", {e, x});
            if (s.fused_gate_up) {
                // By default the row count is gate plus up, 2 * 128 = 256. A nonzero
                // fused_gate_up_rows replaces it, which lets a test store another shape.
                add(p + "ffn_gate_up_exps.weight", {e, s.fused_gate_up_rows ? s.fused_gate_up_rows : 2 * ff, x});
            } else {
                add(p + "ffn_gate_exps.weight", {e, ff, x});
                add(p + "ffn_up_exps.weight", {e, ff, x});
            }
            add(p + "ffn_down_exps.weight", {ff, e, x});
            continue;
        }
        // Only layer 0 is swapped. The element count and the ramp stay the same, so the shape
        // alone tells the two forms apart.
        if (i == 0 && s.up_transposed) {
            add(p + "ffn_up.weight", {int64_t(s.n_ff), e});
        } else {
            add(p + "ffn_up.weight", {e, s.n_ff});
        }
        add(p + "ffn_down.weight", {int64_t(s.n_ff), e});
    }
    return f;
}

// The model-load entry's order of steps, up to and including the tensors.
struct loaded_model {
    // Declared before model, so the loader is destroyed after it.
    std::unique_ptr<murel_model_loader> ml;
    std::unique_ptr<murel_model> model;
    // Stays false when the tensors were not asked for or only the vocabulary was, and when
    // load_tensors returns false.
    bool loaded = false;
};

inline loaded_model load_model(const std::string& path, murel_model_params params,
                               const std::vector<ovra_backend_dev_t>& devices = {}, bool tensors = true) {
    loaded_model r;
    r.ml = std::make_unique<murel_model_loader>(path, std::vector<std::string>{}, params.load_mode,
                                                params.check_tensors, params.no_alloc, params.load_mtp,
                                                params.kv_overrides, params.tensor_buft_overrides);
    // Set on the loader directly, before the model is created from it and any of the load steps
    // run.
    r.ml->lazy_reads.mode = params.lazy_mode;
    r.model.reset(murel_model_create(*r.ml, params));
    // Devices are listed before load_tensors runs; an empty argument leaves the list as
    // murel_model_create made it.
    for (ovra_backend_dev_t d : devices) r.model->devices.push_back({d, false});
    r.model->hparams.vocab_only = params.vocab_only;
    // The hyper-parameters come first because the layer count and the extents used by
    // load_arch_tensors are taken from them.
    r.model->load_hparams(*r.ml);
    r.model->load_vocab(*r.ml);
    r.model->load_stats(*r.ml);
    if (tensors && !params.vocab_only) r.loaded = r.model->load_tensors(*r.ml);
    return r;
}

// Copies four bytes per element with no type check, so it fits contiguous F32 weights and not
// projections stored in a quantised matrix_type.
inline std::vector<float> read_f32(const ovra_tensor* t) {
    std::vector<float> v(size_t(ovra_nelements(t)));
    ovra_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

}  // namespace modeltest
