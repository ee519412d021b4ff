// A small causal stand-in architecture over the library's KV cache: token and
// position embeddings, two attention blocks with grouped K/V heads and a
// feed-forward block each, norm and head. Its graph goes through the
// graph-building context (KV attention, control vectors, backend sampling).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "loader_test_util.h"
#include "murel-context.h"
#include "murel-graph-context.h"
#include "murel-graph.h"
#include "murel-model.h"
#include "okto-writer.h"

namespace causaltest {

// Builds a small two-layer model that tests can load from a file and decode with. causal_file()
// writes the metadata and the tensors of causal_weights(); while a causal_arch_registration is
// alive, loading that file creates a causal_arch, which creates tensors of the same names and
// shapes and builds the graph from them. The file takes its sizes from the constants below and the
// loading code reads most of them back from hparams, but the K/V width comes straight from the
// constants on both sides.
constexpr uint32_t N_EMBD = 16;
constexpr uint32_t N_HEAD = 2;
constexpr uint32_t N_HEAD_KV = 1;
constexpr uint32_t N_HEAD_DIM = N_EMBD / N_HEAD;
constexpr uint32_t N_FF = 32;
constexpr uint32_t N_VOCAB = 24;
constexpr uint32_t N_LAYER = 2;
constexpr uint32_t N_CTX_TRAIN = 2048;

struct causal_arch : murel_model_base, llm_graph_builder_i {
    explicit causal_arch(const murel_model_params& p) : murel_model_base(p) {}

    void load_arch_hparams(murel_model_loader& ml) override {
        ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps, false);
        ml.get_key_u32(LLM_KV_VOCAB_SIZE, hparams.n_vocab, false);
        type = 1;
    }
    void load_arch_tensors(murel_model_loader&) override {
        // The first dimension of a weight is its input width. With one K/V head of 8, wk and wv
        // are {16, 8} and map a state of 16 values to 8, while wq is {16, 16} for two query heads
        // of 8.
        const int64_t e = hparams.n_embd, v = hparams.n_vocab, kv = int64_t(N_HEAD_DIM) * N_HEAD_KV;
        auto tn = [this](murel_tensor_id id, const char* suffix, int bid = -1) {
            return murel_tensor_name_format(arch, id, suffix, bid);
        };
        tok_embd = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), {e, v}, 0);
        pos_embd = create_tensor(tn(LLM_TENSOR_POSITION_EMBD, "weight"), {e, int64_t(hparams.n_ctx_train)}, 0);
        output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), {e}, 0);
        output = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), {e, v}, 0);
        for (uint32_t i = 0; i < hparams.n_layer_all; ++i) {
            const int il = int(i);
            murel_layer& l = layers[i];
            l.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), {e}, 0);
            l.wq = create_tensor(tn(LLM_TENSOR_ATTN_Q, "weight", il), {e, e}, 0);
            l.wk = create_tensor(tn(LLM_TENSOR_ATTN_K, "weight", il), {e, kv}, 0);
            l.wv = create_tensor(tn(LLM_TENSOR_ATTN_V, "weight", il), {e, kv}, 0);
            l.wo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), {e, e}, 0);
            l.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), {e}, 0);
            l.ffn_up = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), {e, int64_t(hparams.n_ff(i))}, 0);
            l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), {int64_t(hparams.n_ff(i)), e}, 0);
        }
    }

    // the state after the last layer is recorded as entry n_layer
    uint32_t n_layer_inp() const override { return hparams.n_layer() + 1; }

    void build_arch_graph(const llm_graph_params& p) const override {
        llm_graph_context g(p);
        ovra_context* ctx0 = g.ctx0;
        llm_graph_result* res = g.res;
        const int64_t T = g.n_tokens;
        ovra_tensor* cur = g.build_inp_embd(tok_embd);
        // Positions pick rows of a learned table, so they must stay below its n_ctx_train rows,
        // 2048 with causal_file().
        cur = ovra_add(ctx0, cur, ovra_get_rows(ctx0, pos_embd, llm_build_inp_pos(p)));
        g.cb(cur, "inp_embd", -1);
        llm_graph_input_attn_kv* inp = g.build_inp_attn_kv();
        const auto& capture = p.cparams.embeddings_layer_inp;
        for (int il = 0; il < int(hparams.n_layer_all); ++il) {
            // The flag list may be empty or shorter than the layer count, so its size is tested
            // first. The state is taken before the norm, as the layer receives it.
            if (size_t(il) < capture.size() && capture[size_t(il)]) res->t_layer_inp[size_t(il)] = cur;
            const murel_layer& l = layers[size_t(il)];
            ovra_tensor* x = g.build_norm(cur, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            // A query of 16 values splits into two heads of 8; the keys and values form a single
            // head of 8 that both query heads share. Scores are then scaled by 1/sqrt(8), about
            // 0.354.
            ovra_tensor* q = ovra_reshape_3d(ctx0, g.build_lora_mm(l.wq, x), N_HEAD_DIM, N_HEAD, T);
            ovra_tensor* k = ovra_reshape_3d(ctx0, g.build_lora_mm(l.wk, x), N_HEAD_DIM, N_HEAD_KV, T);
            ovra_tensor* v = ovra_reshape_3d(ctx0, g.build_lora_mm(l.wv, x), N_HEAD_DIM, N_HEAD_KV, T);
            ovra_tensor* a = g.build_attn(inp, l.wo, nullptr, nullptr, q, k, v, nullptr, nullptr, nullptr,
                                          1.0f / std::sqrt(float(N_HEAD_DIM)), il);
            cur = ovra_add(ctx0, cur, a);
            x = g.build_norm(cur, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cur = ovra_add(ctx0, cur, g.build_lora_mm(l.ffn_down, ovra_relu(ctx0, g.build_lora_mm(l.ffn_up, x))));
            // Applied after both residual additions, so the control vector is part of what the
            // next layer reads and of what is captured for it.
            cur = g.build_cvec(cur, il);
            g.cb(cur, "l_out", il);
        }
        const size_t last = hparams.n_layer_all;
        if (last < capture.size() && capture[last]) res->t_layer_inp[last] = cur;
        // Without outputs the graph ends at the last layer's state: norm and head are left out,
        // and t_embd and t_logits are not set.
        if (g.n_outputs == 0) {
            ovra_build_forward_expand(g.gf, cur);
            return;
        }
        // Dropping the other rows first spares them the norm and the head. With 8 tokens and one
        // output, t_embd is 16 by 1 and t_logits 24 by 1.
        if (g.n_outputs < T) cur = ovra_get_rows(ctx0, cur, llm_build_inp_out_ids(p));
        cur = g.build_norm(cur, output_norm, nullptr, LLM_NORM_RMS, -1);
        g.cb(cur, "result_norm", -1);
        res->t_embd = cur;
        cur = g.build_lora_mm(output, cur);
        g.cb(cur, "result_output", -1);
        res->t_logits = cur;
    }
};

inline murel_model* new_causal_arch(const murel_model_params& p) { return new causal_arch(p); }

// Registered for the "murel" id, whose memory is the plain KV cache.
struct causal_arch_registration {
    // Keep this object alive while a model of causal_file() is loaded. The destructor registers
    // nullptr and does not bring back a factory registered earlier.
    causal_arch_registration() { murel_model_register_arch(LLM_ARCH_MUREL, new_causal_arch); }
    ~causal_arch_registration() { murel_model_register_arch(LLM_ARCH_MUREL, nullptr); }
};

// Deterministic weights of tensor k, small enough to keep the attention soft.
inline std::vector<float> weights(size_t n, int k, float scale = 0.5f) {
    std::vector<float> v(n);
    // Values stay within plus or minus scale: i = 1, k = 0 gives 0.5 * sin(0.623), about 0.29.
    // Without the squared term each matrix would be a plain sine of row and column, with a rank of
    // two at most.
    for (size_t i = 0; i < n; i++) v[i] = scale * std::sin(0.61f * float(i) + 1.7f * float(k) + 0.013f * float(i * i % 97));
    return v;
}

struct weight {
    std::string name;
    std::vector<int64_t> ne;
    std::vector<float> values;
};

// Every tensor of the model file, in file order.
inline std::vector<weight> causal_weights() {
    std::vector<weight> w;
    const int64_t e = N_EMBD, kv = int64_t(N_HEAD_DIM) * N_HEAD_KV;
    // add() takes the next k for each tensor, so equal shapes such as attn_k and attn_v still get
    // different values. Inserting an add() call changes the values of the generated tensors after
    // it; ones() leaves k alone.
    int k = 0;
    auto add = [&](const std::string& name, std::vector<int64_t> ne, float scale = 0.5f) {
        size_t n = 1;
        for (int64_t d : ne) n *= size_t(d);
        w.push_back({name, ne, weights(n, k++, scale)});
    };
    auto ones = [&](const std::string& name) { w.push_back({name, {e}, std::vector<float>(size_t(e), 1.0f)}); };
    add("token_embd.weight", {e, N_VOCAB}, 1.0f);
    add("position_embd.weight", {e, N_CTX_TRAIN}, 0.3f);
    ones("output_norm.weight");
    add("output.weight", {e, N_VOCAB});
    for (uint32_t i = 0; i < N_LAYER; ++i) {
        const std::string p = "blk." + std::to_string(i) + ".";
        ones(p + "attn_norm.weight");
        add(p + "attn_q.weight", {e, e});
        add(p + "attn_k.weight", {e, kv});
        add(p + "attn_v.weight", {e, kv});
        // The weights that write back to the residual state, this one and ffn_down, get scales
        // below the default 0.5, which limits how much each block changes it.
        add(p + "attn_output.weight", {e, e}, 0.3f);
        ones(p + "ffn_norm.weight");
        add(p + "ffn_up.weight", {e, N_FF});
        add(p + "ffn_down.weight", {N_FF, e}, 0.2f);
    }
    return w;
}

// The architecture name is also the prefix of the model keys, and it must belong to the id that
// causal_arch_registration fills. With the tokenizer set to none, load_arch_hparams() gets n_vocab
// from the vocab_size key.
inline okto_writer::file causal_file() {
    okto_writer::file f;
    const std::string a = "murel";
    f.set("general.architecture", a);
    f.set("general.name", "causal");
    f.set("general.file_type", uint32_t(0));
    f.set(a + ".context_length", N_CTX_TRAIN);
    f.set(a + ".embedding_length", N_EMBD);
    f.set(a + ".block_count", N_LAYER);
    f.set(a + ".feed_forward_length", N_FF);
    f.set(a + ".attention.head_count", N_HEAD);
    f.set(a + ".attention.head_count_kv", N_HEAD_KV);
    f.set(a + ".attention.layer_norm_rms_epsilon", 1e-5f);
    f.set(a + ".vocab_size", N_VOCAB);
    f.set("tokenizer.ovra.model", std::string("none"));
    for (const weight& w : causal_weights()) f.tensor(w.name, OVRA_TYPE_F32, w.ne, w.values);
    return f;
}

}  // namespace causaltest
