// The ricursive decoder: sliding-window layers with RoPE and full layers
// without, post-norms after attention and block, an optional element-wise
// sigmoid gate on the attention output, a per-layer SwiGLU clamp, and a value
// projection that may read a learned mix of the embeddings and its input.
#include "archs-mq-graph.h"
#include "archs-jz.h"
#include "graph-helpers.h"

using namespace murel_mq;

namespace {

// Loads and runs the decoder in three dependent steps: the hyper-parameter step fixes the window,
// RoPE and clamp settings of each layer, the tensor step creates the weights, and the graph reads
// both. Inconsistent settings are refused with the exception thrown here, so the graph can take
// equal head sizes and matching window and RoPE flags for granted. The vres_lambda vector carries
// the optional value mix from loading to the graph, where a null entry turns the mix off for that
// layer.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("ricursive: " + what); }

}  // namespace

void murel_model_ricursive::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_f32(LLM_KV_EMBEDDING_SCALE, hp.f_embedding_scale, false);
    ml.get_key_or_arr_f32(LLM_KV_SWIGLU_CLAMP, hp.swiglu_clamp, hp.n_layer_all, false);
    for (uint32_t il = 0; il < hp.n_layer_all; il++) {
        // Zero is legal and means no clamp: the graph calls the clamped kernel for values above
        // zero and the plain one otherwise. A NaN would fail that comparison too and silently drop
        // the clamp, so it is refused here.
        const float c = hp.swiglu_clamp[il];
        if (!std::isfinite(c) || c < 0.0f) {
            fail(murel_format("swiglu_clamp for layer %u must be finite and non-negative, got %g", il, double(c)));
        }
    }
    // The graph splits queries, keys and values with one head size taken from n_embd_head_v, while
    // the tensor step sizes the queries from n_embd_head_k; the reshapes fit only if the two
    // agree.
    if (hp.n_embd_head_k(0) != hp.n_embd_head_v(0)) fail("key_length and value_length must be equal");
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    if (hp.n_swa == 0) fail("sliding_window must be > 0");
    hp.swa_type = MUREL_SWA_TYPE_STANDARD;
    const std::string key = ml.key_format(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN);
    const int64_t kid = okto_find_key(ml.meta.get(), key.c_str());
    if (kid >= 0 && okto_get_kv_type(ml.meta.get(), kid) == OKTO_TYPE_ARRAY) {
        uint32_t n = 0;
        ml.get_arr_n(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, n);
        if (n != hp.n_layer()) fail(murel_format("sliding_window_pattern has %u entries, expected %u", n, hp.n_layer()));
        ml.get_arr_u32_512(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers, true);
    } else {
        load_swa_pattern(ml, 5, false);
    }
    if (!hp.is_swa_any()) fail("no sliding window layer, the model would have no positional encoding");
    // RoPE defaults to the sliding-window layers, and an optional key may replace that copy. The
    // loop below then demands that both agree on each of the n_layer() layers, so for these the
    // key can confirm the default but not change it.
    hp.rope_pattern = hp.swa_layers;
    ml.get_key_or_arr_u32(LLM_KV_ATTENTION_ROPE_PATTERN, hp.rope_pattern, hp.n_layer_all, false);
    for (uint32_t il = 0; il < hp.n_layer(); il++) {
        if (hp.has_rope(il) != hp.is_swa(il)) {
            fail(murel_format("layer %u has %s but %s", il, hp.has_rope(il) ? "RoPE" : "no RoPE",
                              hp.is_swa(il) ? "a sliding window" : "no sliding window"));
        }
    }
    // The sliding-window base starts as the general one, so a file without its own key keeps that
    // value. The copy has to come before the optional read, or it would overwrite what was read.
    hp.rope_freq_base_train_swa = hp.rope_freq_base_train;
    hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
    ml.get_key_f32(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, false);
    check_head_sizes(*this, false);
    type = hp.n_layer() == 80 ? size_label("65B") : 0;
}

void murel_model_ricursive::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, hd = hp.n_embd_head_k(0), n_q = hd * hp.n_head();
    const int opt = TENSOR_FLAG_OPTIONAL;
    create_embd_and_head(*this, true);
    // Sized to n_layer_all and cleared first, because the loop below writes by index.
    vres_lambda.assign(hp.n_layer_all, nullptr);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        l.wq = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q, "weight", il), {n_embd, n_q}, 0);
        l.wk = create_tensor(tn(arch, LLM_TENSOR_ATTN_K, "weight", il), {n_embd, int64_t(hp.n_embd_k_gqa(0))}, 0);
        l.wv = create_tensor(tn(arch, LLM_TENSOR_ATTN_V, "weight", il), {n_embd, int64_t(hp.n_embd_v_gqa(0))}, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_q, n_embd}, 0);
        // The query and key norms span one head, not n_q, because the graph reshapes to [hd,
        // heads, tokens] before applying them; the heads of a layer share the same weights.
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {hd}, 0);
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {hd}, 0);
        l.attn_gate = create_tensor(tn(arch, LLM_TENSOR_ATTN_GATE, "weight", il), {n_embd, n_q}, opt);
        vres_lambda[i] = create_tensor(tn(arch, LLM_TENSOR_ATTN_VRES_LAMBDA, "weight", il), {1}, opt);
        l.attn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), {n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        create_swiglu(*this, l, il, hp.n_ff(0));
        l.ffn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_FFW_NORM, "weight", il), {n_embd}, 0);
    }
    // The graph tests gate and lambda layer by layer, so a file lacking one of them in a single
    // layer would otherwise run with that layer computed differently. Layer 0 sets the
    // expectation, hence the start at 1.
    for (uint32_t il = 1; il < hp.n_layer(); il++) {
        if ((layers[il].attn_gate != nullptr) != (layers[0].attn_gate != nullptr)) {
            fail(murel_format("attn_gate must be present in all layers or in none (layers 0 and %d differ)", int(il)));
        }
        if ((vres_lambda[il] != nullptr) != (vres_lambda[0] != nullptr)) {
            fail(murel_format("attn_vres_lambda must be present in all layers or in none (layers 0 and %d differ)",
                              int(il)));
        }
    }
}

struct murel_model_ricursive::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const auto& m = static_cast<const murel_model_ricursive&>(model);
        const int64_t hd = n_embd_head_v;
        ovra_tensor* emb = build_inp_embd(m.tok_embd);
        ovra_tensor* inpL = emb;
        ovra_tensor* inp_pos = build_inp_pos();
        llm_graph_input_attn_kv_iswa* inp_attn = build_inp_attn_kv_iswa();
        ovra_tensor* out_ids = build_inp_out_ids();
        // Dot-product scaling: with hd = 64 the factor is 1 / 8 = 0.125.
        const float kq_scale = 1.0f / std::sqrt(float(hd));
        for (int il = 0; il < int(n_layer); il++) {
            const murel_layer& l = m.layers[size_t(il)];
            record_layer_inp(*this, inpL, il);
            ovra_tensor* cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            ovra_tensor* q = build_lora_mm(l.wq, cur, l.wq_s);
            ovra_tensor* k = build_lora_mm(l.wk, cur, l.wk_s);
            ovra_tensor* v_in = cur;
            if (ovra_tensor* lambda = m.vres_lambda[size_t(il)]) {
                // The sigmoid keeps the blend weight s between 0 and 1 in v_in = emb + (cur - emb)
                // * s. With lambda = 0, s is 0.5 and the values read the mean of embeddings and
                // normed input; a large positive lambda approaches plain cur. Queries and keys
                // still read cur alone.
                v_in = ovra_add(ctx0, emb, ovra_mul(ctx0, ovra_sub(ctx0, cur, emb), ovra_sigmoid(ctx0, lambda)));
                cb(v_in, "vres_in", il);
            }
            ovra_tensor* v = build_lora_mm(l.wv, v_in, l.wv_s);
            q = ovra_reshape_3d(ctx0, q, hd, n_head, n_tokens);
            k = ovra_reshape_3d(ctx0, k, hd, n_head_kv, n_tokens);
            v = ovra_reshape_3d(ctx0, v, hd, n_head_kv, n_tokens);
            q = build_norm(q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            cb(q, "Qcur_normed", il);
            k = build_norm(k, l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            cb(k, "Kcur_normed", il);
            q = build_rope(q, inp_pos, il);
            k = build_rope(k, inp_pos, il);
            cb(q, "Qcur", il);
            cb(k, "Kcur", il);
            cb(v, "Vcur", il);
            // No output projection is handed over, so the result keeps its n_q width and the gate
            // can act on it before wo is applied.
            ovra_tensor* attn = build_attn_kv_iswa(inp_attn, nullptr, nullptr, nullptr, q, k, v, nullptr, nullptr,
                                                   nullptr, kq_scale, il);
            cb(attn, "attn_out", il);
            if (l.attn_gate) {
                ovra_tensor* gate = ovra_sigmoid(ctx0, build_lora_mm(l.attn_gate, cur, l.attn_gate_s));
                cb(gate, "attn_gate", il);
                attn = ovra_mul(ctx0, attn, gate);
                cb(attn, "attn_gated", il);
            }
            ovra_tensor* out = build_lora_mm(l.wo, attn, l.wo_s);
            // After the last attention just the rows listed in out_ids are needed. Both operands
            // of the coming residual sum are cut with the same ids, otherwise their row counts
            // would differ; cutting earlier would take away tokens that attention still has to
            // read.
            if (il == int(n_layer) - 1) {
                out = ovra_get_rows(ctx0, out, out_ids);
                inpL = ovra_get_rows(ctx0, inpL, out_ids);
            }
            out = build_norm(out, l.attn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(out, "attn_post_norm", il);
            ovra_tensor* ffn_inp = ovra_add(ctx0, out, inpL);
            cb(ffn_inp, "ffn_inp", il);
            ovra_tensor* x = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(x, "ffn_norm", il);
            ovra_tensor* g = build_lora_mm(l.ffn_gate, x, l.ffn_gate_s);
            ovra_tensor* u = build_lora_mm(l.ffn_up, x, l.ffn_up_s);
            const float c = hparams.swiglu_clamp[size_t(il)];
            ovra_tensor* h = c > 0.0f ? ovra_swiglu_clamp(ctx0, g, u, c) : ovra_swiglu_split(ctx0, g, u);
            cb(h, "ffn_swiglu", il);
            ovra_tensor* d = build_lora_mm(l.ffn_down, h, l.ffn_down_s);
            cb(d, "ffn_out", il);
            d = build_norm(d, l.ffn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(d, "ffn_post_norm", il);
            // The residual adds the block output after its post-norm, and build_cvec receives the
            // finished sum, so its result is what the next layer reads.
            inpL = build_cvec(ovra_add(ctx0, d, ffn_inp), il);
            cb(inpL, "l_out", il);
        }
        ovra_tensor* cur = build_norm(inpL, m.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        cur = build_lora_mm(m.output, cur, m.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

void murel_model_ricursive::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
