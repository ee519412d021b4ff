// The Qwen2 decoder: grouped-query attention with optional biases and an optional output bias.
#include "archs-mq.h"
#include "graph-helpers.h"

using namespace murel_mq;

// Loads the qwen2 weights and defines qwen2_trunk, the layer stack that other decoders with the
// same tensors also build on. The trunk takes its weights from the model behind the graph context,
// publishes each layer's input and the normed hidden state through res, and returns that state
// without applying a head. Each caller adds its head through output_head, and the graph here also
// hands over the optional output bias. The size label rests on the layer count, with the width or
// head count to split ties: 28 layers are 1.5B at width 1536 and 7B otherwise.
void murel_model_qwen2::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, true);
    check_head_sizes(*this, true);
    switch (hp.n_layer()) {
        case 24: type = size_label(hp.n_embd == 1024 ? "0.5B" : "1B"); break;
        case 28: type = size_label(hp.n_embd == 1536 ? "1.5B" : "7B"); break;
        case 32: type = size_label("7B"); break;
        case 36: type = size_label("3B"); break;
        case 40: type = size_label(hp.n_head(0) == 20 ? "4B" : "13B"); break;
        case 48: type = size_label("14B"); break;
        case 64: type = size_label("32B"); break;
        case 80: type = size_label("70B"); break;
        default: type = 0;
    }
}

void murel_model_qwen2::load_arch_tensors(murel_model_loader&) {
    const int64_t n_embd = hparams.n_embd;
    create_embd_and_head(*this, true);
    // May be absent, in which case output_b is passed on as null when the graph is built.
    output_b = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "bias"), {n_vocab(*this)}, TENSOR_FLAG_OPTIONAL);
    for (uint32_t i = 0; i < hparams.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        create_tensor_qkv(l, il, n_embd, n_embd, hparams.n_embd_v_gqa(0), hparams.n_embd_v_gqa(0), 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        create_swiglu(*this, l, il, hparams.n_ff(0));
    }
}

namespace murel_mq {

// Builds the layers and the closing norm inside the caller's graph context. ffn_scales decides
// whether the feed-forward scale tensors of a layer are handed on; the attention output scale wo_s
// is handed on either way.
ovra_tensor* qwen2_trunk(const llm_graph_context& g, bool ffn_scales) {
    ovra_context* ctx0 = g.ctx0;
    const int64_t n_embd_head = g.n_embd_head_v;
    // For a head of 128 the factor is 1 / sqrt(128), about 0.088.
    const float kq_scale = 1.0f / std::sqrt(float(n_embd_head));
    ovra_tensor* inpL = g.build_inp_embd(g.model.tok_embd);
    ovra_tensor* inp_pos = g.build_inp_pos();
    llm_graph_input_attn_kv* inp_attn = g.build_inp_attn_kv();
    ovra_tensor* inp_out_ids = g.build_inp_out_ids();
    for (int il = 0; il < int(g.n_layer); il++) {
        g.res->t_layer_inp[size_t(il)] = inpL;  // for drafters that tap layer inputs
        const murel_layer& l = g.model.layers[size_t(il)];
        ovra_tensor* cur = g.build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(cur, "attn_norm", il);
        llm_qkv qkv = g.build_qkv(l, cur, n_embd_head, g.n_head, g.n_head_kv, il);
        // Position enters through Q and K alone. V stays unrotated, so the attention weights
        // depend on position but the values they mix do not.
        ovra_tensor* q = g.build_rope(qkv.q, inp_pos, il);
        ovra_tensor* k = g.build_rope(qkv.k, inp_pos, il);
        g.cb(q, "Qcur", il);
        g.cb(k, "Kcur", il);
        g.cb(qkv.v, "Vcur", il);
        cur = g.build_attn(inp_attn, l.wo, nullptr, l.wo_s, q, k, qkv.v, nullptr, nullptr, nullptr, kq_scale, il);
        // Rows without output are dropped only after the last attention, which still has to see
        // every token. The residual input is cut with the same ids, so that row i of both tensors
        // belongs to the same token in the addition below.
        if (il == g.n_layer - 1) {
            cur = ovra_get_rows(ctx0, cur, inp_out_ids);
            inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
        }
        ovra_tensor* ffn_inp = ovra_add(ctx0, cur, inpL);
        g.cb(ffn_inp, "ffn_inp", il);
        cur = g.build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(cur, "ffn_norm", il);
        cur = g.build_ffn(cur, l.ffn_up, nullptr, ffn_scales ? l.ffn_up_s : nullptr, l.ffn_gate, nullptr,
                          ffn_scales ? l.ffn_gate_s : nullptr, l.ffn_down, nullptr,
                          ffn_scales ? l.ffn_down_s : nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        g.cb(cur, "ffn_out", il);
        // The control vector is applied after the residual addition, so the next layer and its
        // recorded input see the adjusted state.
        cur = g.build_cvec(ovra_add(ctx0, cur, ffn_inp), il);
        g.cb(cur, "l_out", il);
        inpL = cur;
    }
    ovra_tensor* cur = g.build_norm(inpL, g.model.output_norm, nullptr, LLM_NORM_RMS, -1);
    g.cb(cur, "result_norm", -1);
    g.res->t_embd = cur;
    return cur;
}

}  // namespace murel_mq

struct murel_model_qwen2::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        // Unlike a caller that leaves out the third argument, this one adds the output bias when
        // the file had one.
        output_head(*this, qwen2_trunk(*this, true), model.output_b);
    }
};

void murel_model_qwen2::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
