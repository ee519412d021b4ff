// The nomic-bert encoders: post-norm layers with token types; nomic-bert-moe routes every n-th layer.
#include "archs-mq.h"
#include "graph-helpers.h"

using namespace murel_mq;

namespace {

// Tensors of both encoders; moe_every = 0 keeps every layer dense.
void load_nomic_tensors(murel_model_base& m, bool gated, uint32_t moe_every) {
    const murel_hparams& hp = m.hparams;
    const murel_arch_id arch = m.arch;
    const int64_t n_embd = hp.n_embd, n_ff = hp.n_ff(0), gqa = hp.n_embd_v_gqa(0), x = hp.n_expert;
    const int opt = m.TENSOR_FLAG_OPTIONAL;
    const int64_t n_types = m.vocab.n_token_types();
    if (n_types == 0) throw std::runtime_error(m.arch_name() + " model needs to define token type count");
    m.tok_embd = m.create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab(m)}, 0);
    m.type_embd = m.create_tensor(tn(arch, LLM_TENSOR_TOKEN_TYPES, "weight"), {n_embd, n_types}, opt);
    // The tensor table files the plain embedding-norm id under the layers; this
    // id names the same model-level tensor.
    m.tok_norm = m.create_tensor(tn(arch, LLM_TENSOR_OUTPUT_TOKEN_EMBD_NORM, "weight"), {n_embd}, 0);
    m.tok_norm_b = m.create_tensor(tn(arch, LLM_TENSOR_OUTPUT_TOKEN_EMBD_NORM, "bias"), {n_embd}, 0);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = m.layers[i];
        const int il = int(i);
        m.create_tensor_qkv(l, il, n_embd, n_embd, gqa, gqa, 0);
        l.wo = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, 0);
        l.bo = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "bias", il), {n_embd}, opt);
        l.attn_out_norm = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT_NORM, "weight", il), {n_embd}, 0);
        l.attn_out_norm_b = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT_NORM, "bias", il), {n_embd}, 0);
        if (moe_every != 0 && i % moe_every == 1) {
            l.ffn_up_exps = m.create_tensor(tn(arch, LLM_TENSOR_FFN_UP_EXPS, "weight", il), {n_embd, n_ff, x}, 0);
            l.ffn_down_exps = m.create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), {n_ff, n_embd, x}, 0);
            l.ffn_gate_inp = m.create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, x}, 0);
        } else {
            l.ffn_up = m.create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, n_ff}, 0);
            l.ffn_up_b = m.create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "bias", il), {n_ff}, opt);
            l.ffn_down = m.create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd}, 0);
            l.ffn_down_b = m.create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "bias", il), {n_embd}, opt);
            if (gated) l.ffn_gate = m.create_tensor(tn(arch, LLM_TENSOR_FFN_GATE, "weight", il), {n_embd, n_ff}, 0);
        }
        l.layer_out_norm = m.create_tensor(tn(arch, LLM_TENSOR_LAYER_OUTPUT_NORM, "weight", il), {n_embd}, 0);
        l.layer_out_norm_b = m.create_tensor(tn(arch, LLM_TENSOR_LAYER_OUTPUT_NORM, "bias", il), {n_embd}, 0);
    }
}

}  // namespace

void murel_model_nomic_bert::load_arch_hparams(murel_model_loader& ml) {
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    require_eps(*this, hparams.f_norm_eps, "the layer norm epsilon");
    check_heads(*this, true);
    check_head_sizes(*this, false);
    type = hparams.n_layer() == 12 ? size_label("137M") : 0;
}

void murel_model_nomic_bert::load_arch_tensors(murel_model_loader&) { load_nomic_tensors(*this, true, 0); }

void murel_model_nomic_bert_moe::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps);
    ml.get_key_u32(LLM_KV_MOE_EVERY_N_LAYERS, hp.moe_every_n_layers, false);
    require_eps(*this, hp.f_norm_eps, "the layer norm epsilon");
    check_heads(*this, true);
    check_head_sizes(*this, false);
    type = hp.n_layer() == 12 ? size_label("475M") : 0;
}

void murel_model_nomic_bert_moe::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    // Routed layers exist only for a period of at least 2 within the layer count.
    if (hp.moe_every_n_layers >= 2 && hp.n_layer_all > 1) check_experts(*this, "");
    load_nomic_tensors(*this, false, hp.moe_every_n_layers);
}

namespace {

// Post-norm encoder layers over the whole micro-batch, every token of type 0;
// the model's graph function pools t_embd.
struct nomic_graph : llm_graph_context {
    explicit nomic_graph(const llm_graph_params& params) : llm_graph_context(params) {
        const int64_t n_embd_head = n_embd_head_v;
        const float kq_scale = 1.0f / std::sqrt(float(n_embd_head));
        const bool moe_arch = model.arch == LLM_ARCH_NOMIC_BERT_MOE;
        const uint32_t moe_every = hparams.moe_every_n_layers;
        ovra_tensor* inp_pos = build_inp_pos();
        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        if (model.type_embd) inpL = ovra_add(ctx0, inpL, ovra_view_1d(ctx0, model.type_embd, n_embd, 0));
        cb(inpL, "inp_embd", -1);
        inpL = build_norm(inpL, model.tok_norm, model.tok_norm_b, LLM_NORM, 0);
        cb(inpL, "inp_norm", 0);
        llm_graph_input_attn_no_cache* inp_attn = build_inp_attn_no_cache();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        for (int il = 0; il < int(n_layer); il++) {
            const murel_layer& l = model.layers[size_t(il)];
            llm_qkv qkv = build_qkv(l, inpL, n_embd_head, n_head, n_head_kv, il);
            ovra_tensor* q = build_rope(qkv.q, inp_pos, il);
            ovra_tensor* k = build_rope(qkv.k, inp_pos, il);
            cb(q, "Qcur", il);
            cb(k, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            ovra_tensor* cur = build_attn_no_cache(inp_attn, l.wo, l.bo, l.wo_s, q, k, qkv.v, nullptr, nullptr,
                                                   nullptr, kq_scale, il);
            cb(cur, "kqv_out", il);
            if (il == n_layer - 1) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
            }
            cur = build_norm(ovra_add(ctx0, cur, inpL), l.attn_out_norm, l.attn_out_norm_b, LLM_NORM, il);
            cb(cur, "ffn_inp", il);
            ovra_tensor* f = nullptr;
            if (moe_arch && moe_every > 0 && uint32_t(il) % moe_every == 1) {
                f = build_moe_ffn(cur, l.ffn_gate_inp, l.ffn_up_exps, nullptr, l.ffn_down_exps, nullptr, n_expert,
                                  n_expert_used, LLM_FFN_GELU, false, hparams.expert_weights_scale,
                                  LLM_EXPERT_GATING_FUNC_SOFTMAX, il);
                cb(f, "ffn_moe_out", il);
            } else if (moe_arch) {
                f = build_ffn(cur, l.ffn_up, l.ffn_up_b, nullptr, nullptr, nullptr, nullptr, l.ffn_down, l.ffn_down_b,
                              nullptr, nullptr, LLM_FFN_GELU, LLM_FFN_SEQ, il);
                cb(f, "ffn_out", il);
            } else {
                f = build_ffn(cur, l.ffn_up, nullptr, nullptr, l.ffn_gate, nullptr, nullptr, l.ffn_down, nullptr,
                              nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
                cb(f, "ffn_out", il);
            }
            inpL = build_norm(ovra_add(ctx0, f, cur), l.layer_out_norm, l.layer_out_norm_b, LLM_NORM, il);
        }
        cb(inpL, "result_embd", -1);
        res->t_embd = inpL;
        ovra_build_forward_expand(gf, inpL);
    }
};

}  // namespace

struct murel_model_nomic_bert::graph : nomic_graph {
    using nomic_graph::nomic_graph;
};

struct murel_model_nomic_bert_moe::graph : nomic_graph {
    using nomic_graph::nomic_graph;
};

void murel_model_nomic_bert::build_arch_graph(const llm_graph_params& params) const {
    build_graph_with<graph>(params);
}

void murel_model_nomic_bert_moe::build_arch_graph(const llm_graph_params& params) const {
    build_graph_with<graph>(params);
}
