// The falcon decoder: attention and a GELU MLP side by side on layer-normed
// input, both added to the residual at once.
#include "archs-di.h"

using namespace murel_mq;

// Loads and builds a decoder whose attention and MLP work in parallel on one layer input. The
// metadata stage checks epsilon and heads, and the tensor stage creates a fused QKV matrix and an
// optional second norm. The presence of that norm is what the graph tests to decide whether
// attention gets its own normed input. Each layer adds both branch results to the unnormed input,
// and the final norm is stored as the embedding before the output matrix turns it into logits.
void murel_model_falcon::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps);
    require_eps(*this, hp.f_norm_eps, "the layer norm epsilon");
    // Heads have to fill n_embd here, because the query part of the fused matrix and both sides of
    // the output projection use that width.
    check_heads(*this, true);
    check_head_sizes(*this, true);
    switch (hp.n_layer()) {
        case 32: type = size_label("7B"); break;
        case 60: type = size_label("40B"); break;
        default: type = 0;
    }
}

void murel_model_falcon::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, n_ff = hp.n_ff(0);
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab(*this)}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    output_norm_b = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "bias"), {n_embd}, 0);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n_embd, n_vocab(*this)}, TENSOR_FLAG_OPTIONAL);
    // The tied head stands in for a missing output matrix, which the graph uses without a null
    // test.
    if (!output) create_tied_head(*this);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        l.attn_norm_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "bias", il), {n_embd}, 0);
        // Optional: a null weight tells the graph that attention and MLP share the first norm.
        l.attn_norm_2 = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM_2, "weight", il), {n_embd}, TENSOR_FLAG_OPTIONAL);
        l.attn_norm_2_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM_2, "bias", il), {n_embd}, TENSOR_FLAG_OPTIONAL);
        // Queries take n_embd, keys and values one V width each. With n_embd 4096, a head size of
        // 64 and one KV head the matrix has 4096 + 2 * 64 = 4224 outputs. Counting K by the V
        // width relies on the equal head sizes that the graph asserts.
        l.wqkv = create_tensor(tn(arch, LLM_TENSOR_ATTN_QKV, "weight", il), {n_embd, n_embd + 2 * hp.n_embd_v_gqa(0)},
                               0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, 0);
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd}, 0);
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, n_ff}, 0);
    }
}

struct murel_model_falcon::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const int64_t n_embd_head = n_embd_head_v;
        OVRA_ASSERT(n_embd_head == hparams.n_embd_head_k());
        OVRA_ASSERT(n_embd_head == n_rot);
        // Dot products grow with the head size, so they are scaled by its inverse square root: 64
        // gives 0.125.
        const float kq_scale = 1.0f / std::sqrt(float(n_embd_head));
        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        ovra_tensor* inp_pos = build_inp_pos();
        llm_graph_input_attn_kv* inp_attn = build_inp_attn_kv();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        for (int il = 0; il < int(n_layer); il++) {
            const murel_layer& l = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = inpL;
            ovra_tensor* a = build_norm(inpL, l.attn_norm, l.attn_norm_b, LLM_NORM, il);
            cb(a, "attn_norm", il);
            // Attention reads b and the MLP reads a; they are the same tensor unless the layer has
            // a second norm.
            ovra_tensor* b = a;
            if (l.attn_norm_2) {
                b = build_norm(inpL, l.attn_norm_2, l.attn_norm_2_b, LLM_NORM, il);
                cb(b, "attn_norm_2", il);
            }
            llm_qkv p = build_qkv(l, b, n_embd_head, n_head, n_head_kv, il);
            p.q = build_rope(p.q, inp_pos, il);
            p.k = build_rope(p.k, inp_pos, il);
            cb(p.q, "Qcur", il);
            cb(p.k, "Kcur", il);
            cb(p.v, "Vcur", il);
            ovra_tensor* att = build_attn(inp_attn, l.wo, nullptr, l.wo_s, p.q, p.k, p.v, nullptr, nullptr, nullptr,
                                          kq_scale, il);
            // Selection waits until attention has run, since each token's keys and values belong
            // in the cache. The three tensors still in use have to shrink together: the MLP reads
            // a, and its output is added to att and inpL, so leaving one out would give the sum
            // mismatched row counts.
            if (il == n_layer - 1) {
                att = ovra_get_rows(ctx0, att, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
                a = ovra_get_rows(ctx0, a, inp_out_ids);
            }
            // the MLP reads the first norm, also when the attention has its own
            ovra_tensor* mlp = build_ffn(a, l.ffn_up, nullptr, l.ffn_up_s, nullptr, nullptr, nullptr, l.ffn_down,
                                         nullptr, l.ffn_down_s, nullptr, LLM_FFN_GELU, LLM_FFN_SEQ, il);
            cb(mlp, "ffn_out", il);
            // The residual is the raw layer input, not its normed form, and it enters once for
            // both branches.
            ovra_tensor* cur = ovra_add(ctx0, ovra_add(ctx0, mlp, att), inpL);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        ovra_tensor* cur = build_norm(inpL, model.output_norm, model.output_norm_b, LLM_NORM, -1);
        cb(cur, "result_norm", -1);
        // Stored before cur is reassigned to the logits, so the embedding output is the normed
        // hidden state.
        res->t_embd = cur;
        cur = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

void murel_model_falcon::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
