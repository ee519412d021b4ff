// The Phi-2 decoder: one layer norm feeding attention and feed-forward in parallel, biases everywhere.
#include "archs-mq.h"
#include "graph-helpers.h"

using namespace murel_mq;

// Loads the plain layer norm epsilon, the kind of norm the graph asks for. Layer counts other than
// 24 and 32 give type 0.
void murel_model_phi2::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps);
    require_eps(*this, hp.f_norm_eps, "the layer norm epsilon");
    check_heads(*this, true);
    check_head_sizes(*this, false);
    switch (hp.n_layer()) {
        case 24: type = size_label("1B"); break;
        case 32: type = size_label("3B"); break;
        default: type = 0;
    }
}

void murel_model_phi2::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, V = n_vocab(*this), n_ff = hp.n_ff(0);
    create_embd_and_head(*this, false);
    // The final norm and the output head both have required biases, added to the tensors created
    // by the call above.
    output_norm_b = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "bias"), {n_embd}, 0);
    output_b = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "bias"), {V}, 0);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        // This is the one norm of the layer. There is no feed-forward norm to load, since both
        // branches read the same normed input.
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        l.attn_norm_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "bias", il), {n_embd}, 0);
        create_tensor_qkv(l, il, n_embd, n_embd, hp.n_embd_v_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, 0);
        l.bo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "bias", il), {n_embd}, 0);
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, n_ff}, 0);
        l.ffn_up_b = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "bias", il), {n_ff}, 0);
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd}, 0);
        l.ffn_down_b = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "bias", il), {n_embd}, 0);
    }
}

// Attention and the GELU block both read the normed input (parallel block).
struct murel_model_phi2::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const int64_t n_embd_head = n_embd_head_v;
        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        ovra_tensor* inp_pos = build_inp_pos();
        llm_graph_input_attn_kv* inp_attn = build_inp_attn_kv();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        for (int il = 0; il < int(n_layer); il++) {
            res->t_layer_inp[size_t(il)] = inpL;
            const murel_layer& l = model.layers[size_t(il)];
            // cur must stay untouched until the feed-forward block, which reads it again after
            // attention has been built.
            ovra_tensor* cur = build_norm(inpL, l.attn_norm, l.attn_norm_b, LLM_NORM, il);
            cb(cur, "attn_norm", il);
            llm_qkv qkv = build_qkv(l, cur, n_embd_head, n_head, n_head_kv, il);
            ovra_tensor* q = build_rope(qkv.q, inp_pos, il);
            ovra_tensor* k = build_rope(qkv.k, inp_pos, il);
            cb(q, "Qcur", il);
            cb(k, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            // Scaling Q up front has the same effect as scaling the scores, and keeps the products
            // smaller. For a head width of 64 the factor is 0.125. The attention call therefore
            // gets a scale of 1.0; passing the usual factor there too would apply it twice, giving
            // 1 / 64.
            q = ovra_scale(ctx0, q, 1.0f / std::sqrt(float(n_embd_head)));
            ovra_tensor* attn =
                build_attn(inp_attn, l.wo, l.bo, l.wo_s, q, k, qkv.v, nullptr, nullptr, nullptr, 1.0f, il);
            // Three tensors are cut here, not two: the attention output, the normed input that
            // still feeds the GELU block, and the residual. Leaving one out would make the sum
            // below mix different row counts.
            if (il == n_layer - 1) {
                attn = ovra_get_rows(ctx0, attn, inp_out_ids);
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
            }
            // Takes the normed layer input and not the attention output, which is what makes the
            // two branches parallel.
            ovra_tensor* ffn = build_ffn(cur, l.ffn_up, l.ffn_up_b, nullptr, nullptr, nullptr, nullptr, l.ffn_down,
                                         l.ffn_down_b, nullptr, nullptr, LLM_FFN_GELU, LLM_FFN_SEQ, il);
            cb(ffn, "ffn_out", il);
            // One residual add closes the whole layer: attention, feed-forward and the un-normed
            // input are summed, and the control vector is applied to the result.
            cur = build_cvec(ovra_add(ctx0, ovra_add(ctx0, attn, ffn), inpL), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        ovra_tensor* cur = build_norm(inpL, model.output_norm, model.output_norm_b, LLM_NORM, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        // The head bias is passed explicitly, as the head call in its short form takes no bias
        // tensor.
        output_head(*this, cur, model.output_b);
    }
};

void murel_model_phi2::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
