// Muse Spark: the Glimmer attention with a per-head output norm, learned
// residual mixing, and latent experts between pre- and post-expert norms.
#include "archs-mq3.h"

using namespace murel_mq;

// Loads and builds a decoder that borrows its attention and logits from Glimmer and differs in how
// layers are joined. A sublayer's output is normed and then mixed with its input by learned
// weights, one per channel, in place of a plain sum. The feed-forward part moves into a latent
// space, runs the experts there and comes back to full width. One epsilon serves the norms on the
// way in, another the norms that follow a sublayer. Sizes are checked at load because they become
// tensor dimensions.
void murel_model_muse_spark::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_f32(LLM_KV_POST_NORM_EPSILON, hp.f_post_norm_eps);
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    ml.get_key_f32(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa);
    ml.get_key_f32(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hp.f_final_logit_softcapping);
    ml.get_key_f32(LLM_KV_LOGIT_SCALE, hp.f_logit_scale);
    ml.get_key_u32(LLM_KV_MOE_LATENT_SIZE, hp.moe_latent_size);
    ml.get_key_f32(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale);
    uint32_t gating = 0;
    ml.get_key_u32(LLM_KV_EXPERT_GATING_FUNC, gating);
    // The value is read as unsigned, but the field is signed, so it passes through a temporary.
    hp.expert_gating_func = int32_t(gating);
    ml.get_key_bool(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm);
    // The read is optional, yet the check below refuses a width of 0 for layer 0, so a file cannot
    // simply do without one.
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, false);
    hp.swa_type = MUREL_SWA_TYPE_STANDARD;
    // The pattern must be in the file, unlike in Glimmer, where loading it is optional. The
    // rotation pattern is copied from it and so has to follow.
    ml.get_arr_u32_512(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers, true);
    hp.rope_pattern = hp.swa_layers;

    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    // This epsilon keeps the post-norms from dividing by zero when a sublayer returns an all-zero
    // vector.
    require_eps(*this, hp.f_post_norm_eps, "the post-norm epsilon");
    if (hp.n_swa == 0) refuse(*this, "sliding window must be > 0");
    if (hp.moe_latent_size == 0) refuse(*this, "moe latent size must be > 0");
    check_heads(*this, false);
    check_head_sizes(*this, false);
    // Runs without a test for n_expert, because every layer of this model is built with experts.
    check_experts(*this, "");
    check_gating(*this);
    if (hp.n_ff_exp(0) == 0) refuse(*this, "expert feed-forward length must be > 0");
    type = hp.n_layer() == 62 ? size_label("816B.A42B") : 0;
}

void murel_model_muse_spark::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, d = hp.n_embd_head_k(0), H = d * hp.n_head(0);
    const int64_t L = hp.moe_latent_size, f = hp.n_ff_exp(0), x = hp.n_expert;
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab(*this)}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n_embd, n_vocab(*this)}, 0);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        create_qkv_out(*this, l, il, H, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0));
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {d}, 0);
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {d}, 0);
        l.attn_gate = create_tensor(tn(arch, LLM_TENSOR_ATTN_GATE, "weight", il), {n_embd, H}, 0);
        // Alpha weighs the residual and beta the sublayer output. Both hold n_embd values, so the
        // mix can differ from channel to channel.
        l.attn_resid_alpha = create_tensor(tn(arch, LLM_TENSOR_ATTN_RESID_ALPHA, "weight", il), {n_embd}, 0);
        l.attn_resid_beta = create_tensor(tn(arch, LLM_TENSOR_ATTN_RESID_BETA, "weight", il), {n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_FFW_NORM, "weight", il), {n_embd}, 0);
        l.ffn_resid_alpha = create_tensor(tn(arch, LLM_TENSOR_FFN_RESID_ALPHA, "weight", il), {n_embd}, 0);
        l.ffn_resid_beta = create_tensor(tn(arch, LLM_TENSOR_FFN_RESID_BETA, "weight", il), {n_embd}, 0);
        // The router takes n_embd inputs while the experts take L, so the two read different
        // vectors in the graph.
        l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, x}, 0);
        l.ffn_exp_probs_b = create_tensor(tn(arch, LLM_TENSOR_EXP_PROBS_B, "bias", il), {x}, 0);
        l.ffn_latent_down = create_tensor(tn(arch, LLM_TENSOR_FFN_LATENT_DOWN, "weight", il), {n_embd, L}, 0);
        l.ffn_latent_up = create_tensor(tn(arch, LLM_TENSOR_FFN_LATENT_UP, "weight", il), {L, n_embd}, 0);
        // The norms around the experts work inside the latent space, hence L values and not
        // n_embd.
        l.ffn_pre_exp_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_PRE_EXP_NORM, "weight", il), {L}, 0);
        l.ffn_post_exp_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_POST_EXP_NORM, "weight", il), {L}, 0);
        // An expert goes from L to f and back to L. With L = 1024 and f = 4096 its matrices are
        // 1024 x 4096, whatever n_embd is.
        l.ffn_gate_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_EXPS, "weight", il), {L, f, x}, 0);
        l.ffn_up_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_EXPS, "weight", il), {L, f, x}, 0);
        l.ffn_down_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), {f, L, x}, 0);
    }
}

#include "murel-graph-attn-inputs.h"
#include "murel-graph-context.h"

struct murel_model_muse_spark::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const float E = hparams.f_post_norm_eps;
        ovra_tensor* inpL = ovra_rms_norm(ctx0, build_inp_embd(model.tok_embd), norm_rms_eps);
        cb(inpL, "embd_norm", -1);
        ovra_tensor* inp_pos = llm_build_inp_pos(params);
        llm_graph_input_attn_kv_iswa* inp_attn = build_inp_attn_kv_iswa();
        ovra_tensor* inp_out_ids = llm_build_inp_out_ids(params);
        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = inpL;
            ovra_tensor* cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            // The true argument turns on the norm of each head's output before the gate.
            ovra_tensor* o = muse_attention(*this, l, cur, inp_pos, inp_attn, true, il);
            // There is no weight tensor for this norm; the beta weights in the mix below take care
            // of scaling.
            ovra_tensor* p = ovra_rms_norm(ctx0, o, E);
            cb(p, "attn_post_norm", il);
            if (il == n_layer - 1) {
                // Rows are cut before the mix, so that inpL and p still match and the expert block
                // works just on tokens whose output is wanted.
                p = ovra_get_rows(ctx0, p, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
            }
            // For a channel with alpha 0.9 and beta 0.5, a residual of 2 and an attention value of
            // 1 give 0.9 * 2 + 0.5 * 1 = 2.3.
            ovra_tensor* ffn_inp =
                ovra_add(ctx0, ovra_mul(ctx0, inpL, l.attn_resid_alpha), ovra_mul(ctx0, p, l.attn_resid_beta));
            cb(ffn_inp, "ffn_inp", il);
            ovra_tensor* x = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(x, "ffn_norm", il);
            // x is kept beside the latent copy because the router still needs it at full width.
            ovra_tensor* lat = build_lora_mm(l.ffn_latent_down, x);
            cb(lat, "ffn_latent_down", il);
            lat = build_norm(lat, l.ffn_pre_exp_norm, nullptr, LLM_NORM_RMS, il);
            cb(lat, "ffn_pre_exp_norm", il);
            // The router reads the full-width input, not the latent.
            ovra_tensor* logits = build_lora_mm(l.ffn_gate_inp, x);
            cb(logits, "ffn_moe_logits", il);
            // The router scores are handed in ready made. The matrix ffn_gate_inp expects n_embd
            // values and could not be applied to lat, which has L. The post-expert norm is passed
            // in too, with the post-norm epsilon, so it acts before the result returns to full
            // width.
            ovra_tensor* moe = build_moe_ffn(
                lat, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps, l.ffn_exp_probs_b, n_expert,
                n_expert_used, LLM_FFN_SILU, hparams.expert_weights_norm, hparams.expert_weights_scale,
                hparams.expert_gating_func, il, logits, nullptr, nullptr, l.ffn_post_exp_norm, E);
            cb(moe, "ffn_moe_out", il);
            ovra_tensor* up = build_lora_mm(l.ffn_latent_up, moe);
            cb(up, "ffn_latent_up", il);
            // The weights act before the norm, so they shift the balance between channels, while
            // the norm then sets the overall size back to unit RMS. The strength of the block is
            // left to ffn_resid_beta.
            ovra_tensor* f = ovra_rms_norm(ctx0, ovra_mul(ctx0, up, l.ffn_post_norm), E);
            cb(f, "ffn_post_norm", il);
            // The residual here is ffn_inp, which already contains the attention mix, so alpha
            // scales both earlier parts together.
            inpL = build_cvec(
                ovra_add(ctx0, ovra_mul(ctx0, ffn_inp, l.ffn_resid_alpha), ovra_mul(ctx0, f, l.ffn_resid_beta)), il);
            cb(inpL, "l_out", il);
        }
        ovra_tensor* cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The normed states are kept as embeddings, separate from the logits computed from them
        // next.
        res->t_embd = cur;
        res->t_logits = murel_mq::muse_logits(*this, cur);
        ovra_build_forward_expand(gf, res->t_logits);
    }
};

// As in Glimmer, constructing the object builds the whole graph, and nothing needs the object
// afterwards.
void murel_model_muse_spark::build_arch_graph(const llm_graph_params& params) const { graph g(params); }
