// The neo-bert encoder: RMS pre-norms, a fused QKV projection, a fused SwiGLU block and an optional classifier.
#include "archs-mq.h"
#include "graph-helpers.h"

using namespace murel_mq;

// The layer count picks the size label, and a count other than 28 leaves type as it was. The
// epsilon has to be loaded before require_eps can check it, and the two head checks run here so
// that load_arch_tensors can size its tensors from checked values.
void murel_model_neo_bert::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, true);
    check_head_sizes(*this, false);
    if (hp.n_layer() == 28) type = size_label("250M");
}

void murel_model_neo_bert::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    // Widths are read at layer 0 and reused for the whole stack, so the layers share one set of
    // shapes.
    const int64_t n_embd = hp.n_embd, n_ff = hp.n_ff(0), gqa = hp.n_embd_v_gqa(0), n_cls = hp.n_cls_out;
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab(*this)}, 0);
    // The four classifier tensors are optional, so a plain encoder loads without them; the graph
    // in this file does not read them.
    cls = create_tensor(tn(arch, LLM_TENSOR_CLS, "weight"), {n_embd, n_embd}, TENSOR_FLAG_OPTIONAL);
    cls_b = create_tensor(tn(arch, LLM_TENSOR_CLS, "bias"), {n_embd}, TENSOR_FLAG_OPTIONAL);
    cls_out = create_tensor(tn(arch, LLM_TENSOR_CLS_OUTPUT, "weight"), {n_embd, n_cls}, TENSOR_FLAG_OPTIONAL);
    cls_out_b = create_tensor(tn(arch, LLM_TENSOR_CLS_OUTPUT, "bias"), {n_cls}, TENSOR_FLAG_OPTIONAL);
    output_norm_enc = create_tensor(tn(arch, LLM_TENSOR_ENC_OUTPUT_NORM, "weight"), {n_embd}, 0);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        // One product yields Q, K and V: n_embd outputs for Q and gqa each for K and V. With
        // n_embd 768 and gqa 768 that is 768 + 2 * 768 = 2304.
        l.wqkv = create_tensor(tn(arch, LLM_TENSOR_ATTN_QKV, "weight", il), {n_embd, n_embd + 2 * gqa}, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        // The up projection is twice n_ff wide because it carries both the values and their gate.
        // With n_ff 2048 it emits 4096, SwiGLU multiplies one half by the other, and ffn_down
        // takes the remaining 2048.
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, 2 * n_ff}, 0);
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd}, 0);
    }
}

// Bidirectional within the micro-batch; the model's graph function pools t_embd.
struct murel_model_neo_bert::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const int64_t n_embd_head = n_embd_head_v;
        // Scales the attention scores by the head width: 64 gives 1 / 8 = 0.125.
        const float kq_scale = 1.0f / std::sqrt(float(n_embd_head));
        ovra_tensor* inp_pos = build_inp_pos();
        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        cb(inpL, "inp_embd", -1);
        llm_graph_input_attn_no_cache* inp_attn = build_inp_attn_no_cache();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        for (int il = 0; il < int(n_layer); il++) {
            const murel_layer& l = model.layers[size_t(il)];
            ovra_tensor* cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            llm_qkv qkv = build_qkv(l, cur, n_embd_head, n_head, n_head_kv, il);
            ovra_tensor* q = build_rope(qkv.q, inp_pos, il);
            ovra_tensor* k = build_rope(qkv.k, inp_pos, il);
            cb(q, "Qcur", il);
            cb(k, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            cur = build_attn_no_cache(inp_attn, l.wo, nullptr, l.wo_s, q, k, qkv.v, nullptr, nullptr, nullptr,
                                      kq_scale, il);
            cb(cur, "kqv_out", il);
            // Attention needs the full set of tokens, but what follows works row by row, so the
            // last layer keeps just the rows asked for. Both branches must be cut by the same ids,
            // or the residual add below would meet different row counts.
            if (il == n_layer - 1) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
            }
            ovra_tensor* ffn_inp = ovra_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            // No gate tensor is passed; the gate is the second half of the double-width ffn_up
            // output.
            cur = build_ffn(cur, l.ffn_up, nullptr, nullptr, nullptr, nullptr, nullptr, l.ffn_down, nullptr, nullptr,
                            nullptr, LLM_FFN_SWIGLU, LLM_FFN_SEQ, il);
            inpL = ovra_add(ctx0, cur, ffn_inp);
        }
        ovra_tensor* cur = build_norm(inpL, model.output_norm_enc, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_embd", -1);
        res->t_embd = cur;
        // This graph ends at the embeddings and has no output head, so the constructor itself must
        // add the final norm to gf.
        ovra_build_forward_expand(gf, cur);
    }
};

void murel_model_neo_bert::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
