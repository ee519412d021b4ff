// The ModernBERT encoder: bias-free layer norms, a fused QKV, rotary
// embedding, alternating global and symmetric-window attention, a gated
// feed-forward; trailing decision blocks score three question types.
#include "archs-mq3.h"
#include "graph-helpers.h"

#include "murel-graph-context.h"

using namespace murel_mq;

// Reads and checks the settings of a text encoder, creates its tensors and builds its graph, with
// an optional scoring head made of the last layers. The number of decision blocks, set while the
// hyperparameters load, is shared by all steps: it splits the layers into encoder layers and
// trailing blocks. The tensor step gives the two groups different shapes, and the graph loops over
// the encoder layers alone before handing the normalised state to the decision head. Without such
// blocks that normalised state is the result.
void murel_model_modern_bert::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    uint32_t window = 0;
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, window, false);
    if (window != 0) {
        hp.n_swa = window;
        hp.swa_type = MUREL_SWA_TYPE_SYMMETRIC;
        // Set first so that the optional key below can override it; without the key the windowed
        // layers use 10000.
        hp.rope_freq_base_train_swa = 10000.0f;
        ml.get_key_f32(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
        load_swa_pattern(ml, 3, true);
    } else {
        hp.swa_type = MUREL_SWA_TYPE_NONE;
    }
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps);
    hp.ffn_act_type = LLM_FFN_GEGLU_ERF;
    std::string act;
    if (ml.get_key_str(LLM_KV_HIDDEN_ACTIVATION, act, false)) {
        hp.ffn_act_type = llm_act_from_hf_name(act, LLM_FFN_GEGLU_ERF);
        // The encoder's up projection holds both halves of a gated unit; a plain kind cannot split it.
        if (hp.ffn_act_type == LLM_FFN_RELU) {
            throw std::runtime_error(murel_format("%s.hidden_activation \"%s\" is not a gated activation",
                                                  arch_name().c_str(), act.c_str()));
        }
    }
    // Here -1 stands for no stored choice, so a pooling type from the file is kept.
    if (hp.cls_pooling_type == -1) hp.cls_pooling_type = MUREL_POOLING_MEAN;
    if (!ml.get_key_str(LLM_KV_CLASSIFIER_ACTIVATION, act, false)) hp.cls_act_type = OVRA_UNARY_OP_GELU_ERF;
    // Cleared before the optional read, so a file without the key yields a plain encoder.
    n_decision_blocks = 0;
    ml.get_key_u32(LLM_KV_DECISION_BLOCK_COUNT, n_decision_blocks, false);
    if (n_decision_blocks > 0) {
        // At least one encoder layer must remain, so a block count equal to the layer count is
        // refused as well.
        if (n_decision_blocks >= hp.n_layer()) throw std::runtime_error("invalid number of decision blocks");
        // Clears the window flag of the trailing blocks, layers 26 and 27 for 28 layers with 2
        // blocks. It must follow the loading of the window pattern, which would otherwise
        // overwrite it.
        for (uint32_t il = hp.n_layer() - n_decision_blocks; il < hp.n_layer(); il++) hp.swa_layers[il] = 0;
        // one score per label for each of the three question types
        hp.n_embd_out_impl = 3 * hp.n_cls_out;
    }

    require_eps(*this, hp.f_norm_eps, "the layer norm epsilon");
    check_heads(*this, true);
    check_head_sizes(*this, false);
    // The fused projection holds as many K and V heads as query heads.
    if (hp.n_head_kv(0) != hp.n_head(0)) {
        refuse(*this, murel_format("%u KV heads for %u heads: the fused QKV holds one of each", hp.n_head_kv(0),
                                   hp.n_head(0)));
    }
    switch (hp.n_layer()) {
        case 12: type = size_label("47M"); break;
        case 22: type = size_label("149M"); break;
        case 28: type = size_label("395M"); break;
        default: type = 0;
    }
}

void murel_model_modern_bert::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, n_enc = int64_t(hp.n_layer()) - n_decision_blocks;
    const int64_t n_cls = hp.n_cls_out, OPT = TENSOR_FLAG_OPTIONAL;
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab(*this)}, 0);
    tok_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_TOKEN_EMBD_NORM, "weight"), {n_embd}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    for (int64_t i = 0; i < n_enc; i++) {
        murel_layer& l = layers[size_t(i)];
        const int il = int(i);
        // Layer 0 may lack this norm, as its input has just passed through tok_norm; the graph
        // then skips the step.
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, il == 0 ? int(OPT) : 0);
        // Q, K and V lie in one matrix, each n_embd wide: 768 gives 2304 outputs. This fits only
        // because the load step demanded equal head counts.
        l.wqkv = create_tensor(tn(arch, LLM_TENSOR_ATTN_QKV, "weight", il), {n_embd, 3 * n_embd}, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, 0);
        // The gated activation splits this output into two halves and multiplies them, so up is
        // twice as wide as the input of down: n_ff 1152 gives 2304 up and 1152 down.
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, 2 * int64_t(hp.n_ff(0))}, 0);
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {int64_t(hp.n_ff(0)), n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
    }
    // The classifier tensors are optional for a plain encoder and stay null when absent.
    cls_out = create_tensor(tn(arch, LLM_TENSOR_CLS_OUTPUT, "weight"), {n_embd, n_cls}, int(OPT));
    cls_out_b = create_tensor(tn(arch, LLM_TENSOR_CLS_OUTPUT, "bias"), {n_cls}, int(OPT));
    cls = create_tensor(tn(arch, LLM_TENSOR_CLS, "weight"), {n_embd, n_embd}, int(OPT));
    cls_norm = create_tensor(tn(arch, LLM_TENSOR_CLS_NORM, "weight"), {n_embd}, int(OPT));
    if (n_decision_blocks == 0) return;

    if (vocab.n_token_types() != 3)
        throw std::runtime_error("decision model must have one token type per question type");
    // These were requested as optional above, so for a decision model their absence has to be
    // caught here.
    if (!cls || !cls_norm || !cls_out || !cls_out_b)
        throw std::runtime_error("decision model is missing the scorer tensors");
    // Continues where the encoder loop stopped. These blocks carry biases, take n_ff from their
    // own layer, and have an up projection of plain n_ff width, with no second half for a gate.
    for (int64_t i = n_enc; i < int64_t(hp.n_layer()); i++) {
        murel_layer& l = layers[size_t(i)];
        const int il = int(i);
        const int64_t n_ff = hp.n_ff(uint32_t(i));
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        l.attn_norm_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "bias", il), {n_embd}, 0);
        l.wqkv = create_tensor(tn(arch, LLM_TENSOR_ATTN_QKV, "weight", il), {n_embd, 3 * n_embd}, 0);
        l.bqkv = create_tensor(tn(arch, LLM_TENSOR_ATTN_QKV, "bias", il), {3 * n_embd}, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, 0);
        l.bo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "bias", il), {n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_norm_b = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "bias", il), {n_embd}, 0);
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, n_ff}, 0);
        l.ffn_up_b = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "bias", il), {n_ff}, 0);
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd}, 0);
        l.ffn_down_b = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "bias", il), {n_embd}, 0);
    }
    type_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_TYPES, "weight"), {n_embd, 3}, 0);
    cls_b = create_tensor(tn(arch, LLM_TENSOR_CLS, "bias"), {n_embd}, 0);
    cls_norm_b = create_tensor(tn(arch, LLM_TENSOR_CLS_NORM, "bias"), {n_embd}, 0);
}

struct murel_model_modern_bert::graph : llm_graph_context {
    graph(const murel_model_modern_bert& m, const llm_graph_params& params) : llm_graph_context(params) {
        const int64_t d = n_embd_head_v;
        const int64_t n_enc = n_layer - int64_t(m.n_decision_blocks);
        const float kq_scale = 1.0f / std::sqrt(float(d));
        const llm_ffn_op_type act = llm_ffn_op_type(hparams.ffn_act_type);
        // Runs before any node is added, so a request that fails the check stops the build early.
        if (m.n_decision_blocks > 0) check_decision_request(*this);
        ovra_tensor* inp_pos = llm_build_inp_pos(params);
        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        cb(inpL, "inp_embd", -1);
        ovra_tensor* cur = build_norm(inpL, model.tok_norm, nullptr, LLM_NORM, 0);
        cb(cur, "inp_norm", 0);
        ovra_tensor* inp_out_ids = llm_build_inp_out_ids(params);
        llm_graph_input_attn_no_cache* inp_attn = build_inp_attn_no_cache();
        for (int il = 0; il < n_enc; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            // Kept apart from cur, which must stay unnormalised for the residual add after
            // attention.
            ovra_tensor* x = cur;
            if (l.attn_norm) {
                x = build_norm(cur, l.attn_norm, nullptr, LLM_NORM, il);
                cb(x, "attn_norm", il);
            }
            llm_qkv qkv = build_qkv(l, x, d, n_head, n_head_kv, il);
            ovra_tensor* q = build_rope(qkv.q, inp_pos, il);
            ovra_tensor* k = build_rope(qkv.k, inp_pos, il);
            cb(q, "Qcur", il);
            cb(k, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            ovra_tensor* attn = build_attn_no_cache(inp_attn, l.wo, nullptr, l.wo_s, q, k, qkv.v, nullptr, nullptr,
                                                    nullptr, kq_scale, il);
            cb(attn, "kqv_out", il);
            // n_layer counts the decision blocks too. With 28 layers and 2 blocks, il ends at 25
            // and never reaches 27, so all rows survive for the decision head, which receives
            // inp_out_ids itself. Without blocks, the last layer keeps just the requested rows, in
            // both attn and cur so that they can be added.
            if (il == n_layer - 1) {
                attn = ovra_get_rows(ctx0, attn, inp_out_ids);
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
            }
            ovra_tensor* ffn_inp = ovra_add(ctx0, attn, cur);
            cb(ffn_inp, "ffn_inp", il);
            x = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM, il);
            cb(x, "ffn_norm", il);
            // No separate gate tensor is passed, because the up output already holds both halves
            // and act splits them.
            x = build_ffn(x, l.ffn_up, nullptr, nullptr, nullptr, nullptr, nullptr, l.ffn_down, nullptr, nullptr,
                          nullptr, act, LLM_FFN_SEQ, il);
            cur = ovra_add(ctx0, x, ffn_inp);
        }
        cur = build_norm(cur, model.output_norm, nullptr, LLM_NORM, -1);
        cb(cur, "final_norm_out", -1);
        if (m.n_decision_blocks > 0) {
            // n_enc is also the index of the first decision layer, since those layers follow the
            // encoder directly.
            cur = ::build_decision_head(*this, cur, inp_attn, inp_out_ids, n_enc, kq_scale, false);
        }
        // The result goes out as an embedding even when it holds decision scores; no logits are
        // set here.
        res->t_embd = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

// Passes the model itself because the graph needs its decision block count; g can go at once, as
// the results are already stored through params.
void murel_model_modern_bert::build_arch_graph(const llm_graph_params& params) const { graph g(*this, params); }
