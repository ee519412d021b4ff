// The PocketTTS decoder: layer norms with biases, a GELU block and a head tied to the token embedding.
#include "archs-mq-graph.h"

using namespace murel_mq;

// Reads the norm epsilon, creates the weights and builds the forward graph of a pre-norm decoder
// with rotary positions and a key/value cache. The hyperparameters must be loaded before the
// tensors, because the tensor shapes come from them, and the graph then reads the weights stored
// in the model and its layers. Results leave through res, as the normed hidden state and the
// logits. While loading, the layer count just picks a size label; a count without a label gives
// type 0 and is not refused.
void murel_model_pockettts::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps);
    require_eps(*this, hp.f_norm_eps, "the layer norm epsilon");
    check_heads(*this, true);
    check_head_sizes(*this, true);
    switch (hp.n_layer()) {
        case 6: type = size_label("109M"); break;
        case 24: type = size_label("335M"); break;
        default: type = 0;
    }
}

void murel_model_pockettts::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd;
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab(*this)}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    output_norm_b = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "bias"), {n_embd}, 0);
    // Comes after tok_embd because the head is tied to that tensor.
    create_tied_head(*this);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        l.attn_norm_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "bias", il), {n_embd}, 0);
        create_tensor_qkv(l, il, n_embd, n_embd, hp.n_embd_v_gqa(0), hp.n_embd_v_gqa(0), TENSOR_FLAG_OPTIONAL);
        // All projections are optional to the loader, but a layer needs them to run.
        if (!l.wqkv && !(l.wq && l.wk && l.wv)) {
            // A fused tensor alone passes, and so does a full separate triple. A layer with Q and
            // K but neither V nor a fused tensor ends here, and il tells which layer it was.
            refuse(*this, murel_format("layer %d has neither a fused nor separate Q, K and V projections", il));
        }
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_norm_b = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "bias", il), {n_embd}, 0);
        // The feed-forward width of layer 0 shapes every layer. Unlike the norms, these two
        // projections have no bias, so the graph passes null for it.
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {int64_t(hp.n_ff(0)), n_embd}, 0);
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, int64_t(hp.n_ff(0))}, 0);
    }
}

struct murel_model_pockettts::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v(0);
        OVRA_ASSERT(n_embd_head == hparams.n_embd_head_k());
        // The rotation covers a whole head, so the rotary size must equal the head size.
        OVRA_ASSERT(n_embd_head == n_rot);
        // Keeps the spread of the dot products independent of the head size: a head of 64 gives 1
        // / 8 = 0.125.
        const float kq_scale = 1.0f / std::sqrt(float(n_embd_head));

        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        ovra_tensor* inp_pos = llm_build_inp_pos(params);
        llm_graph_input_attn_kv* inp_attn = build_inp_attn_kv();
        ovra_tensor* inp_out_ids = llm_build_inp_out_ids(params);

        for (int il = 0; il < int(n_layer); il++) {
            const murel_layer& l = model.layers[size_t(il)];
            ovra_tensor* cur = build_norm(inpL, l.attn_norm, l.attn_norm_b, LLM_NORM, il);
            cb(cur, "attn_norm", il);
            llm_qkv qkv = build_qkv(l, cur, n_embd_head, n_head, n_head_kv, il);
            qkv.q = build_rope(qkv.q, inp_pos, il);
            qkv.k = build_rope(qkv.k, inp_pos, il);
            cb(qkv.q, "Qcur", il);
            cb(qkv.k, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            cur = build_attn(inp_attn, l.wo, nullptr, l.wo_s, qkv.q, qkv.k, qkv.v, nullptr, nullptr, nullptr,
                             kq_scale, il);
            // Every token must pass through the last attention to reach the cache, but the
            // feed-forward is needed just for the rows that produce output. Both cur and inpL are
            // cut, or the addition below would meet different row counts: 512 tokens with one
            // output leave one row in each.
            if (il == int(n_layer) - 1) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
            }
            ovra_tensor* ffn_inp = ovra_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, l.ffn_norm, l.ffn_norm_b, LLM_NORM, il);
            cb(cur, "ffn_norm", il);
            // There is no gate tensor, hence the sequential form: up, GELU, down.
            cur = build_ffn(cur, l.ffn_up, nullptr, nullptr, nullptr, nullptr, nullptr, l.ffn_down, nullptr, nullptr,
                            nullptr, LLM_FFN_GELU, LLM_FFN_SEQ, il);
            cb(cur, "ffn_out", il);
            cur = build_cvec(ovra_add(ctx0, cur, ffn_inp), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }

        ovra_tensor* cur = build_norm(inpL, model.output_norm, model.output_norm_b, LLM_NORM, -1);
        cb(cur, "result_norm", -1);
        // Stored before the head is applied, so that embeddings are the normed hidden state and
        // not the logits.
        res->t_embd = cur;
        cur = build_lora_mm(model.output, cur);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

void murel_model_pockettts::build_arch_graph(const llm_graph_params& params) const {
    build_graph_with<graph>(params);
}
