// The first PLaMo decoder: RMS norms and attention and feed-forward in parallel on one normed input.
#include "archs-mq.h"
#include "graph-helpers.h"

using namespace murel_mq;

void murel_model_plamo::load_arch_hparams(murel_model_loader& ml) {
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    require_eps(*this, hparams.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, true);
    check_head_sizes(*this, true);
    // Only the 40-layer model has a label; any other depth loads with type 0.
    type = hparams.n_layer() == 40 ? size_label("13B") : 0;
}

void murel_model_plamo::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    // K and V are created with the same total width, taken from layer 0 and used for every layer.
    const int64_t n_embd = hp.n_embd, gqa = hp.n_embd_v_gqa(0);
    create_embd_and_head(*this, false);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        // With no optional flag, missing projections are not tolerated here, so the graph can
        // build Q, K and V without a check of its own.
        create_tensor_qkv(l, il, n_embd, n_embd, gqa, gqa, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, 0);
        create_swiglu(*this, l, il, hp.n_ff(0));
    }
}

// Attention and feed-forward both read the normed input (parallel block).
struct murel_model_plamo::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const int64_t n_embd_head = n_embd_head_v;
        // Dividing scores by the square root of the head size keeps their spread independent of
        // it: a head of 64 values gives 1/8.
        const float kq_scale = 1.0f / std::sqrt(float(n_embd_head));
        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        ovra_tensor* inp_pos = build_inp_pos();
        llm_graph_input_attn_kv* inp_attn = build_inp_attn_kv();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        for (int il = 0; il < int(n_layer); il++) {
            // Recorded before the norm, so it is the raw residual stream that enters the layer.
            res->t_layer_inp[size_t(il)] = inpL;
            const murel_layer& l = model.layers[size_t(il)];
            ovra_tensor* cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            llm_qkv qkv = build_qkv(l, cur, n_embd_head, n_head, n_head_kv, il);
            // Only Q and K are rotated, because position has to affect the attention scores and
            // not the values being mixed.
            ovra_tensor* q = build_rope(qkv.q, inp_pos, il);
            ovra_tensor* k = build_rope(qkv.k, inp_pos, il);
            cb(q, "Qcur", il);
            cb(k, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            ovra_tensor* attn = build_attn(inp_attn, l.wo, nullptr, l.wo_s, q, k, qkv.v, nullptr, nullptr, nullptr,
                                           kq_scale, il);
            // Attention has already run over all tokens, so their keys and values are still
            // produced; from here only rows with requested outputs matter. All three tensors must
            // be cut alike: the feed-forward reads cur, and the sum below needs ffn, attn and inpL
            // with equal row counts.
            if (il == n_layer - 1) {
                attn = ovra_get_rows(ctx0, attn, inp_out_ids);
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
            }
            // The input is the normed cur from above and not the attention result, which is what
            // makes the block parallel. The gate is a separate matrix beside the up projection.
            ovra_tensor* ffn = build_ffn(cur, l.ffn_up, nullptr, nullptr, l.ffn_gate, nullptr, nullptr, l.ffn_down,
                                         nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(ffn, "ffn_out", il);
            // Both branches join the unnormed layer input in a single sum, so there is one
            // residual step per layer and no second norm. The control vector is applied to the
            // finished sum, which the next layer then reads.
            cur = build_cvec(ovra_add(ctx0, ovra_add(ctx0, ffn, attn), inpL), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        ovra_tensor* cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The exposed embedding is the normed state, taken before the head turns it into logits.
        res->t_embd = cur;
        output_head(*this, cur);
    }
};

void murel_model_plamo::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
