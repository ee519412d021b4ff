// The BERT encoder and the post-norm encoder graph its family shares.
#include "archs-ag.h"

using namespace murel_mq;

void murel_model_bert::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps);
    require_eps(*this, hp.f_norm_eps, "the layer norm epsilon");
    check_heads(*this, true);
    check_head_sizes(*this, false);
    switch (hp.n_layer()) {
        case 3: type = size_label("17M"); break;
        case 6: type = size_label("22M"); break;
        // Two sizes share 12 layers, so the embedding size separates them: 384 gives 33M, 768
        // gives 109M, and another width gives 0.
        case 12: type = hp.n_embd == 384 ? size_label("33M") : hp.n_embd == 768 ? size_label("109M") : 0; break;
        case 24: type = size_label("335M"); break;
        default: type = 0;
    }
}

void murel_model_bert::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_types = vocab.n_token_types();
    // Checked before the creation of type_embd, which is optional as a tensor but takes its second
    // dimension from this count.
    if (n_types == 0) throw std::runtime_error(arch_name() + " model needs to define token type count");
    // The KV width and the feed-forward width are read from layer 0 and used for all layers, so
    // this loader expects uniform layers.
    const int64_t n_embd = hp.n_embd, gqa = hp.n_embd_v_gqa(0), n_ff = hp.n_ff(0), n_cls = hp.n_cls_out;
    const int opt = TENSOR_FLAG_OPTIONAL;
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab(*this)}, 0);
    type_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_TYPES, "weight"), {n_embd, n_types}, opt);
    // One row for each trained position; accepts_ubatch later takes its limit from this row count.
    pos_embd = create_tensor(tn(arch, LLM_TENSOR_POSITION_EMBD, "weight"), {n_embd, int64_t(hp.n_ctx_train)}, 0);
    cls = create_tensor(tn(arch, LLM_TENSOR_CLS, "weight"), {n_embd, n_embd}, opt);
    cls_b = create_tensor(tn(arch, LLM_TENSOR_CLS, "bias"), {n_embd}, opt);
    cls_out = create_tensor(tn(arch, LLM_TENSOR_CLS_OUTPUT, "weight"), {n_embd, n_cls}, opt);
    cls_out_b = create_tensor(tn(arch, LLM_TENSOR_CLS_OUTPUT, "bias"), {n_cls}, opt);
    // The tensor table files the plain embedding-norm id under the layers; this
    // id names the same model-level tensor.
    tok_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_TOKEN_EMBD_NORM, "weight"), {n_embd}, 0);
    tok_norm_b = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_TOKEN_EMBD_NORM, "bias"), {n_embd}, 0);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        // Q is the full embedding width, while K and V have the grouped width gqa, which is
        // smaller when there are fewer KV heads than heads.
        create_tensor_qkv(l, il, n_embd, n_embd, gqa, gqa, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, 0);
        // The biases of the projections are optional, whereas both norms of a layer need weight
        // and bias.
        l.bo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "bias", il), {n_embd}, opt);
        l.attn_out_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT_NORM, "weight", il), {n_embd}, 0);
        l.attn_out_norm_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT_NORM, "bias", il), {n_embd}, 0);
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, n_ff}, 0);
        l.ffn_up_b = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "bias", il), {n_ff}, opt);
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd}, 0);
        l.ffn_down_b = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "bias", il), {n_embd}, opt);
        l.layer_out_norm = create_tensor(tn(arch, LLM_TENSOR_LAYER_OUTPUT_NORM, "weight", il), {n_embd}, 0);
        l.layer_out_norm_b = create_tensor(tn(arch, LLM_TENSOR_LAYER_OUTPUT_NORM, "bias", il), {n_embd}, 0);
    }
}

// The limit is the number of rows in the position table: a table of 512 rows covers positions 0 to
// 511. The graph looks positions up by row, so one past the end must be turned away before the
// graph runs. A model without a table passes 0.
bool murel_model_bert::accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const {
    return murel_ag::positions_fit(ubatch, pos_embd ? pos_embd->ne[1] : 0, why);
}

// Post-norm layers over the whole micro-batch, every token of type 0; the
// closing steps pool t_embd. No logits.
struct murel_model_bert::graph : llm_graph_context {
    // Builds the graph for the whole family: the architecture id picks the position scheme and the
    // feed-forward form, and the presence of optional tensors switches the extra norms on. Each
    // layer adds its residual first and norms afterwards, so inpL is already normed when the next
    // layer reads it.
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const int64_t n_embd_head = n_embd_head_v;
        // Heads of 64 values give a scale of 1 / 8 = 0.125.
        const float kq_scale = 1.0f / std::sqrt(float(n_embd_head));
        const murel_arch_id a = model.arch;
        const bool bert = a == LLM_ARCH_BERT;
        // BERT adds learned positions to the input, the three architectures here rotate Q and K
        // instead, and Jina v2 does not even create the position input.
        const bool rotary = a == LLM_ARCH_NOMIC_BERT || a == LLM_ARCH_NOMIC_BERT_MOE || a == LLM_ARCH_JINA_BERT_V3;
        const uint32_t moe_every = hparams.moe_every_n_layers;
        ovra_tensor* inp_pos = a == LLM_ARCH_JINA_BERT_V2 ? nullptr : build_inp_pos();
        ovra_tensor* pos = nullptr;
        // The position rows are fetched only for BERT proper; pos stays null for the others and
        // the addition below is skipped.
        if (bert) {
            pos = ovra_get_rows(ctx0, model.pos_embd, inp_pos);
            ovra_build_forward_expand_no_compute(gf, pos);
        }
        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        // The view covers the first n_embd values, which is the row of type 0, and the addition
        // spreads that one row over all tokens.
        if (model.type_embd) inpL = ovra_add(ctx0, inpL, ovra_view_1d(ctx0, model.type_embd, n_embd, 0));
        if (pos) inpL = ovra_add(ctx0, pos, inpL);
        cb(inpL, "inp_embd", -1);
        inpL = build_norm(inpL, model.tok_norm, model.tok_norm_b, LLM_NORM, 0);
        cb(inpL, "inp_norm", 0);
        llm_graph_input_attn_no_cache* inp_attn = build_inp_attn_no_cache();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        for (int il = 0; il < int(n_layer); il++) {
            const murel_layer& l = model.layers[size_t(il)];
            llm_qkv qkv = build_qkv(l, inpL, n_embd_head, n_head, n_head_kv, il);
            ovra_tensor *q = qkv.q, *k = qkv.k;
            // These norms span all heads together, so the heads are joined first and split again
            // afterwards: 12 heads of 64 become one row of 768 and then 64 by 12 again. K uses its
            // own head count. ovra_cont comes first because the reshape needs contiguous data.
            if (l.attn_q_norm) {
                q = ovra_reshape_2d(ctx0, ovra_cont(ctx0, q), n_embd_head * n_head, n_tokens);
                q = build_norm(q, l.attn_q_norm, l.attn_q_norm_b, LLM_NORM, il);
                q = ovra_reshape_3d(ctx0, q, n_embd_head, n_head, n_tokens);
                k = ovra_reshape_2d(ctx0, ovra_cont(ctx0, k), n_embd_head * n_head_kv, n_tokens);
                k = build_norm(k, l.attn_k_norm, l.attn_k_norm_b, LLM_NORM, il);
                k = ovra_reshape_3d(ctx0, k, n_embd_head, n_head_kv, n_tokens);
            }
            // Rotation follows the Q and K norms; the other way round, the norm would act on
            // values that already carry the position.
            if (rotary) {
                q = build_rope(q, inp_pos, il);
                k = build_rope(k, inp_pos, il);
            }
            cb(q, "Qcur", il);
            cb(k, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            ovra_tensor* cur = build_attn_no_cache(inp_attn, l.wo, l.bo, l.wo_s, q, k, qkv.v, nullptr, nullptr,
                                                   nullptr, kq_scale, il);
            cb(cur, "kqv_out", il);
            // The selection waits until the last attention has read all the tokens. After it only
            // the output rows are normed and fed forward, and inpL is cut alike so that the
            // residual still fits.
            if (il == n_layer - 1) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
            }
            cur = build_norm(ovra_add(ctx0, cur, inpL), l.attn_out_norm, l.attn_out_norm_b, LLM_NORM, il);
            // With a second norm the layer input is added once more: the result is
            // norm2(norm1(attention + inpL) + inpL).
            if (l.attn_norm_2) {
                cur = build_norm(ovra_add(ctx0, cur, inpL), l.attn_norm_2, l.attn_norm_2_b, LLM_NORM, il);
            }
            cb(cur, "ffn_inp", il);
            ovra_tensor* f = nullptr;
            // The zero test also guards the modulo. With an interval of 2, layers 1, 3 and 5 are
            // routed and layer 0 is dense; with an interval of 1 the remainder is 0 throughout, so
            // no layer is routed.
            if (moe_every > 0 && uint32_t(il) % moe_every == 1) {
                // The experts have no gate tensor, so each is a plain GELU network from up to
                // down.
                f = build_moe_ffn(cur, l.ffn_gate_inp, l.ffn_up_exps, nullptr, l.ffn_down_exps, nullptr, n_expert,
                                  n_expert_used, LLM_FFN_GELU, false, hparams.expert_weights_scale,
                                  LLM_EXPERT_GATING_FUNC_SOFTMAX, il);
                cb(f, "ffn_moe_out", il);
            } else {
                f = dense_ffn(l, cur, il);
                cb(f, "ffn_out", il);
            }
            // The residual here is cur, the normed attention sum, and not the layer input.
            inpL = build_norm(ovra_add(ctx0, f, cur), l.layer_out_norm, l.layer_out_norm_b, LLM_NORM, il);
        }
        cb(inpL, "result_embd", -1);
        // The output is one normed row for each selected token; the graph sets no logits tensor.
        res->t_embd = inpL;
        ovra_build_forward_expand(gf, inpL);
    }

private:
    // Picks the feed-forward form for layers that are not routed. Nomic uses a gated SiLU without
    // biases, Jina v2 chooses by its tensors, and the others take the plain GELU form with biases.
    ovra_tensor* dense_ffn(const murel_layer& l, ovra_tensor* cur, int il) const {
        switch (model.arch) {
            case LLM_ARCH_NOMIC_BERT:
                return build_ffn(cur, l.ffn_up, nullptr, nullptr, l.ffn_gate, nullptr, nullptr, l.ffn_down, nullptr,
                                 nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            case LLM_ARCH_JINA_BERT_V2: {
                // Without a gate tensor a doubled up projection carries both halves.
                const bool fused = !l.ffn_gate && l.ffn_up->ne[1] != int64_t(hparams.n_ff(0));
                return build_ffn(cur, l.ffn_up, l.ffn_up_b, nullptr, l.ffn_gate, nullptr, nullptr, l.ffn_down,
                                 l.ffn_down_b, nullptr, nullptr, fused ? LLM_FFN_GEGLU : LLM_FFN_GELU, LLM_FFN_PAR,
                                 il);
            }
            default:
                // With no gate there is nothing to run in parallel, so the sequential form is
                // used.
                return build_ffn(cur, l.ffn_up, l.ffn_up_b, nullptr, nullptr, nullptr, nullptr, l.ffn_down,
                                 l.ffn_down_b, nullptr, nullptr, LLM_FFN_GELU, LLM_FFN_SEQ, il);
        }
    }
};

namespace murel_mq {

// The graph struct is defined in this source file, so this function is the way for the other
// encoder models to build it. The architecture checks inside the graph then adapt it to the
// calling model.
void build_bert_graph(const llm_graph_params& params) { build_graph_with<murel_model_bert::graph>(params); }

}  // namespace murel_mq

void murel_model_bert::build_arch_graph(const llm_graph_params& params) const { build_bert_graph(params); }
