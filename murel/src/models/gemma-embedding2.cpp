// The gemma-embedding2 encoder: per-layer inputs projected from the input
// rows, value norms, per-layer head counts, a learned output scale per layer
// and an output projection to the embedding width.
#include "gemma.h"

using namespace murel_mq;

// Configures, loads and builds an encoder in which each layer also receives a small input of its
// own. Those inputs are projected once from the scaled embedding rows for all layers together,
// then sliced per layer and mixed in after the feed-forward block. Their width, n_embd_altup, ties
// the three steps together: it is checked on load, shapes the tensors and sets the slices. Weights
// beyond the common layer fields live in ext, which runs parallel to layers.
void murel_model_gemma_embedding2::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    hp.swa_type = MUREL_SWA_TYPE_SYMMETRIC;
    murel_di::load_swa_layers(*this, ml, 6, false);
    hp.causal_attn = false;
    // Scores get no division by the root of the head size; Q and K are both normed before they
    // meet.
    hp.f_attention_scale = 1.0f;
    ml.get_key_f32(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_u32(LLM_KV_EMBEDDING_LENGTH_PER_LAYER_INPUT, hp.n_embd_altup);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    // The width becomes a dimension of several tensors and of the reshape in per_layer_proj, so 0
    // cannot work.
    if (hp.n_embd_altup == 0) refuse(*this, "a per-layer input width of 0");
    check_heads(*this, false);
    type = hp.n_layer() == 24 ? size_label("0.3B") : 0;
}

// Attention shapes are read per layer, since head counts may differ, while the feed-forward width
// comes from layer 0. The head-size checks run before any tensor is created.
void murel_model_gemma_embedding2::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    if (hp.n_embd_head_k(0) != hp.n_embd_head_v(0)) {
        throw std::runtime_error("EmbeddingGemma2 requires n_embd_head_k == n_embd_head_v");
    }
    if (hp.n_embd_head_k_swa != hp.n_embd_head_v_swa) {
        throw std::runtime_error("EmbeddingGemma2 requires n_embd_head_k_swa == n_embd_head_v_swa");
    }
    // the values are read with the K head size of each layer
    murel_gemma::require_equal_head_sizes(*this);
    const int64_t n_embd = hp.n_embd, n_ff = hp.n_ff(0), P = hp.n_embd_altup, L = hp.n_layer();
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab(*this)}, 0);
    // A single matrix serves all layers: with 24 layers and a per-layer width of 256 it maps each
    // row to 6144 values.
    per_layer_model_proj = create_tensor(tn(arch, LLM_TENSOR_PER_LAYER_MODEL_PROJ, "weight", 0), {n_embd, L * P}, 0);
    per_layer_proj_norm = create_tensor(tn(arch, LLM_TENSOR_PER_LAYER_PROJ_NORM, "weight", 0), {P}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    // Maps to the embedding output width, not to the vocabulary, so the model ends in a vector per
    // row and not in logits.
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n_embd, int64_t(hp.n_embd_out())}, 0);
    // Sized before the loop because x below is a reference into ext; growing the vector inside the
    // loop could leave it dangling.
    ext.assign(size_t(L), murel_gemma_layer());
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        murel_gemma_layer& x = ext[i];
        const int il = int(i);
        // Widened to 64 bits before the multiplication. A layer with 4 heads of 256 gets 1024, one
        // with 8 gets 2048.
        const int64_t n_q = int64_t(hp.n_embd_head_k(i)) * hp.n_head(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        l.wq = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q, "weight", il), {n_embd, n_q}, 0);
        l.wk = create_tensor(tn(arch, LLM_TENSOR_ATTN_K, "weight", il), {n_embd, int64_t(hp.n_embd_k_gqa(i))}, 0);
        l.wv = create_tensor(tn(arch, LLM_TENSOR_ATTN_V, "weight", il), {n_embd, int64_t(hp.n_embd_v_gqa(i))}, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_q, n_embd}, 0);
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {hp.n_embd_head_k(i)}, 0);
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {hp.n_embd_head_k(i)}, 0);
        l.attn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), {n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_gate = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE, "weight", il), {n_embd, n_ff}, 0);
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, n_ff}, 0);
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd}, 0);
        l.ffn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_FFW_NORM, "weight", il), {n_embd}, 0);
        // The gate narrows a row to the per-layer width, where it meets the layer's own input, and
        // proj widens the result back to n_embd.
        x.inp_gate = create_tensor(tn(arch, LLM_TENSOR_INP_GATE, "weight", il), {n_embd, P}, 0);
        x.proj = create_tensor(tn(arch, LLM_TENSOR_PROJ, "weight", il), {P, n_embd}, 0);
        x.post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_NORM, "weight", il), {n_embd}, 0);
        // A single value, which broadcasts over all elements and rows of the layer output.
        x.out_scale = create_tensor(tn(arch, LLM_TENSOR_LAYER_OUTPUT_SCALE, "weight", il), {1}, 0);
    }
}

struct murel_model_gemma_embedding2::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        // ext is a member of this class, not of the base model. The cast holds because this
        // class's build_arch_graph is what creates the graph.
        const auto& m = static_cast<const murel_model_gemma_embedding2&>(model);
        const int64_t P = hparams.n_embd_altup;
        const float eps = norm_rms_eps;
        ovra_tensor* inpL = build_inp_embd(model.tok_embd, std::sqrt(float(n_embd)));
        cb(inpL, "inp_scaled", -1);
        ovra_tensor* inp_pos = build_inp_pos();
        llm_graph_input_attn_no_cache* inp_attn = build_inp_attn_no_cache();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        // The rows in inpL already carry a factor of sqrt(n_embd). The projection is linear, so
        // scaling by the inverse cancels it: for n_embd = 768, about 27.7 * 0.036 = 1.
        ovra_tensor* pl = murel_gemma::per_layer_proj(*this, inpL, P, 1.0f / std::sqrt(float(n_embd)));
        cb(pl, "inp_per_layer", -1);
        // The projection arrives as [P, n_layer, T]. Swapping the last two dimensions and copying
        // to contiguous memory makes each layer's input one solid block that a plain 2D view can
        // address.
        pl = ovra_cont(ctx0, ovra_permute(ctx0, pl, 0, 2, 1, 3));  // [P, T, n_layer]
        for (int il = 0; il < int(n_layer); il++) {
            const murel_layer& l = model.layers[size_t(il)];
            const uint32_t i = uint32_t(il);
            // Head sizes and counts are looked up per layer, so the reshapes below follow the
            // shapes the loader gave that layer.
            const int64_t h = hparams.n_embd_head_k(i), nh = hparams.n_head(i), nkv = hparams.n_head_kv(i);
            ovra_tensor* cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            ovra_tensor* q = build_lora_mm(l.wq, cur);
            ovra_tensor* k = build_lora_mm(l.wk, cur);
            ovra_tensor* v = build_lora_mm(l.wv, cur);
            cb(q, "Qcur", il);
            cb(k, "Kcur", il);
            cb(v, "Vcur", il);
            q = ovra_reshape_3d(ctx0, q, h, nh, n_tokens);
            k = ovra_reshape_3d(ctx0, k, h, nkv, n_tokens);
            // Values are split with the K head size, which is right only because the loader
            // refuses layers whose K and V head sizes differ.
            v = ovra_reshape_3d(ctx0, v, h, nkv, n_tokens);
            q = build_norm(q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            k = build_norm(k, l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            // Values are normed with no learned weight, so there is no matching tensor in the
            // loader.
            v = ovra_rms_norm(ctx0, v, eps);
            cb(q, "Qcur_normed", il);
            cb(k, "Kcur_normed", il);
            cb(v, "Vcur_normed", il);
            q = build_rope(q, inp_pos, il);
            k = build_rope(k, inp_pos, il);
            cb(q, "Qcur_pos", il);
            cb(k, "Kcur_pos", il);
            cur = build_attn_no_cache(inp_attn, l.wo, nullptr, l.wo_s, q, k, v, nullptr, nullptr, nullptr,
                                      hparams.f_attention_scale, il);
            // Layer il starts il blocks into the tensor. With P = 256, 10 tokens and 4-byte floats
            // a block is 10240 bytes, so layer 3 starts at byte 30720.
            ovra_tensor* s = ovra_view_2d(ctx0, pl, P, n_tokens, pl->nb[1], size_t(il) * pl->nb[2]);
            // Three tensors are cut to the requested rows here. The per-layer slice must go with
            // the other two, as it is multiplied element by element with rows derived from them.
            if (il == n_layer - 1) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
                s = ovra_get_rows(ctx0, s, inp_out_ids);
            }
            cur = build_norm(cur, l.attn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_post_norm", il);
            ovra_tensor* attn_out = ovra_add(ctx0, cur, inpL);
            cb(attn_out, "attn_out", il);
            cur = build_norm(attn_out, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = build_ffn(cur, l.ffn_up, nullptr, l.ffn_up_s, l.ffn_gate, nullptr, l.ffn_gate_s, l.ffn_down, nullptr,
                            l.ffn_down_s, nullptr, LLM_FFN_GELU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);
            cur = build_norm(cur, l.ffn_post_norm, nullptr, LLM_NORM_RMS, -1);
            cb(cur, "ffn_post_norm", il);
            ovra_tensor* pe_in = ovra_add(ctx0, cur, attn_out);
            cb(pe_in, "pe_in", il);
            // Both feed-forward and residual are already in pe_in, so the branch is gated by the
            // layer's full result so far.
            ovra_tensor* g = murel_gemma::per_layer_branch(*this, m.ext[i], pe_in, s, il);
            // The learned scale covers the whole sum, residual included, and so resizes the stream
            // the next layer reads, not just this layer's contribution.
            cur = ovra_mul(ctx0, ovra_add(ctx0, pe_in, g), m.ext[i].out_scale);
            cb(cur, "out_scaled", il);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        ovra_tensor* cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        cur = build_lora_mm(model.output, cur);
        cb(cur, "result_embd", -1);
        // The projected vectors are the embedding result; no logits are set.
        res->t_embd = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

void murel_model_gemma_embedding2::build_arch_graph(const llm_graph_params& params) const {
    build_graph_with<graph>(params);
}
