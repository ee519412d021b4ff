// The gemma2 decoder: the gemma layer with post-norms after attention and
// feed-forward block, sliding-window layers over the cache pair, capped
// attention scores and logits, and a query scale that follows the size.
#include "gemma.h"

using namespace murel_mq;

void murel_model_gemma2::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    hp.swa_type = MUREL_SWA_TYPE_STANDARD;
    // The stored window replaces this default when the file has the key, so the assignment has to
    // come before the optional read below.
    hp.n_swa = 4096;
    murel_di::load_swa_layers(*this, ml, 2, false);
    // Both kinds of layer rotate alike unless the file stores a base for the sliding-window
    // layers. Copying after the optional read would overwrite that stored base.
    hp.rope_freq_base_train_swa = hp.rope_freq_base_train;
    hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
    ml.get_key_f32(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa, false);
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_f32(LLM_KV_ATTN_LOGIT_SOFTCAPPING, hp.f_attn_logit_softcapping, false);
    ml.get_key_f32(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hp.f_final_logit_softcapping, false);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    murel_di::require_window(*this);
    // With an infinite cap, c * tanh(x / c) becomes infinity times 0, which is NaN, so both caps
    // are checked before a graph can use them.
    murel_gemma::require_finite_cap(*this, hp.f_attn_logit_softcapping, "the attention logit cap");
    murel_gemma::require_finite_cap(*this, hp.f_final_logit_softcapping, "the final logit cap");
    // a cap of 0 would divide the scores by zero: it switches the cap off
    hp.attn_soft_cap = hp.f_attn_logit_softcapping != 0.0f;
    check_heads(*this, false);
    murel_gemma::require_equal_head_sizes(*this);
    switch (hp.n_layer()) {
        case 26: type = size_label("2B"); break;
        case 42: type = size_label("9B"); break;
        case 46: type = size_label("27B"); break;
        default: type = 0;
    }
    // With 46 layers the scale follows width over head count instead of the head size. With a
    // width of 4608, 32 heads and a head size of 128, that gives 1 / sqrt(144) = 0.0833 rather
    // than 1 / sqrt(128) = 0.0884.
    hp.f_attention_scale = hp.n_layer() == 46 ? 1.0f / std::sqrt(float(hp.n_embd / hp.n_head(0)))
                                              : 1.0f / std::sqrt(float(hp.n_embd_head_k(0)));
}

void murel_model_gemma2::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    // The sizes of layer 0 shape the tensors of every layer. n_q is head size times heads and need
    // not equal n_embd, which is why wo maps n_q back to n_embd.
    const int64_t n_embd = hp.n_embd, n_q = int64_t(hp.n_embd_head_k(0)) * hp.n_head(0), n_ff = hp.n_ff(0);
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab(*this)}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    create_tied_head(*this);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        create_tensor_qkv(l, il, n_embd, n_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_q, n_embd}, 0);
        l.attn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), {n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_gate = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE, "weight", il), {n_embd, n_ff}, 0);
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, n_ff}, 0);
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd}, 0);
        l.ffn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_FFW_NORM, "weight", il), {n_embd}, 0);
    }
}

struct murel_model_gemma2::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        // The scale is applied to the result of build_inp_embd, so token rows and embedding rows
        // handed in by the caller are both multiplied. A width of 2304 gives a factor of 48.
        ovra_tensor* inpL = ovra_scale(ctx0, build_inp_embd(model.tok_embd), std::sqrt(float(n_embd)));
        cb(inpL, "inp_scaled", -1);
        ovra_tensor* inp_pos = build_inp_pos();
        llm_graph_input_attn_kv_iswa* inp_attn = build_inp_attn_kv_iswa();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        murel_di::sandwich_opts o;
        o.ffn = LLM_FFN_GELU;
        // load_arch_tensors creates no Q or K norms for this model, so the layer must not ask for
        // them.
        o.qk_norm = false;
        o.q_scale = hparams.f_attention_scale;
        o.sum_name = "sa_out";
        for (int il = 0; il < int(n_layer); il++) {
            res->t_layer_inp[size_t(il)] = inpL;
            // The null argument is the place of the single-cache input, which gemma3 fills when it
            // has no window. The output row ids go to every layer call, as this constructor
            // gathers no rows itself.
            inpL = murel_di::sandwich_layer(*this, inpL, inp_pos, nullptr, inp_attn, inp_out_ids, il, o);
        }
        ovra_tensor* cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        // With a cap of 30 a logit of 60 becomes 30 * tanh(2) = 28.9. The curve is increasing, so
        // the ranking of the tokens stays, and a cap of 0 leaves the logits as they are.
        cur = murel_gemma::soft_cap(ctx0, build_lora_mm(model.output, cur), hparams.f_final_logit_softcapping);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

void murel_model_gemma2::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
