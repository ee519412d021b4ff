// The grok decoder: norms on both sides of each sub-layer, GELU experts with
// an optional dense branch, soft-capped attention and scaled logits.
#include "archs-gi.h"
#include "graph-helpers.h"

using namespace murel_mq;

// The defaults must be set before the reads, because an optional key that is absent leaves its
// field as it was. The RMS epsilon has no default and its key is required.
void murel_model_grok::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    hp.f_logit_scale = 0.57735026f;
    hp.f_embedding_scale = 78.38367f;
    hp.f_attn_out_scale = 0.088388346f;
    hp.f_attn_logit_softcapping = 30.0f;
    hp.f_router_logit_softcapping = 30.0f;
    // Zero means no cap on the final logits; the graph tests for it before dividing.
    hp.f_final_logit_softcapping = 0.0f;
    hp.yarn_beta_fast = 8.0f;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    // If the file gives no expert width, load_arch_tensors falls back to the dense width.
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, false);
    ml.get_key_f32(LLM_KV_LOGIT_SCALE, hp.f_logit_scale, false);
    ml.get_key_f32(LLM_KV_EMBEDDING_SCALE, hp.f_embedding_scale, false);
    ml.get_key_f32(LLM_KV_ATTENTION_OUTPUT_SCALE, hp.f_attn_out_scale, false);
    ml.get_key_f32(LLM_KV_ATTN_LOGIT_SOFTCAPPING, hp.f_attn_logit_softcapping, false);
    ml.get_key_f32(LLM_KV_ROUTER_LOGIT_SOFTCAPPING, hp.f_router_logit_softcapping, false);
    ml.get_key_f32(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hp.f_final_logit_softcapping, false);
    ml.get_key_u32(LLM_KV_ATTENTION_TEMPERATURE_LENGTH, hp.attn_temperature_length, false);
    ml.get_key_f32(LLM_KV_ROPE_SCALING_YARN_BETA_FAST, hp.yarn_beta_fast, false);

    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    // The attention logits are divided by the soft-cap before the tanh.
    if (!(hp.f_attn_logit_softcapping > 0.0f) || !std::isfinite(hp.f_attn_logit_softcapping)) {
        // The negated comparison also brings NaN here, which a plain test for <= 0 would let
        // through; infinity is caught by the second condition.
        refuse(*this, murel_format("the attention soft-cap must be a positive number, got %g",
                                   double(hp.f_attn_logit_softcapping)));
    }
    for (float s : {hp.f_logit_scale, hp.f_embedding_scale, hp.f_attn_out_scale, hp.f_final_logit_softcapping}) {
        // These values need only be finite, so 0 passes, which the final soft-cap uses as its off
        // switch.
        if (!std::isfinite(s)) refuse(*this, "the logit, embedding and attention output scales must be finite");
    }
    check_heads(*this, true);
    check_head_sizes(*this, true);
    // A label is given for 64 layers; other depths load as well, with type 0.
    type = hp.n_layer() == 64 ? size_label("314B") : 0;
}

// Sizes come from layer 0 and apply to all layers. Tensors are created for n_layer_all layers,
// while the graph walks n_layer of them.
void murel_model_grok::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    if (hp.n_expert == 0) throw std::runtime_error(arch_name() + " model cannot have zero experts");
    check_experts(*this, "");
    const int64_t n = hp.n_embd, F = hp.n_ff(0), X = hp.n_expert;
    // Example: a dense width of 32768 and no expert width give experts of width 32768. When both
    // are 0 the model is refused before a tensor is created.
    const int64_t Fe = hp.n_ff_exp(0) != 0 ? hp.n_ff_exp(0) : F;
    if (Fe == 0) refuse(*this, "the expert width is 0");
    const int OPT = TENSOR_FLAG_OPTIONAL;
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n}, 0);
        create_tensor_qkv(l, il, n, n, hp.n_embd_v_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n, n}, 0);
        l.attn_out_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT_NORM, "weight", il), {n}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n}, 0);
        l.ffn_gate = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE, "weight", il), {n, F}, OPT);
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {F, n}, OPT);
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n, F}, OPT);
        // The dense branch needs all three of its weights.
        if ((l.ffn_up != nullptr) != (l.ffn_down != nullptr) || (l.ffn_up && !l.ffn_gate)) {
            // Once this has passed, a layer with ffn_up also has ffn_down and ffn_gate, so the
            // graph can test ffn_up alone.
            refuse(*this, murel_format("layer %d has an incomplete dense feed-forward branch", il));
        }
        l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n, X}, 0);
        l.ffn_gate_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_EXPS, "weight", il), {n, Fe, X}, OPT);
        l.ffn_down_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), {Fe, n, X}, 0);
        l.ffn_up_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_EXPS, "weight", il), {n, Fe, X}, 0);
        l.layer_out_norm = create_tensor(tn(arch, LLM_TENSOR_LAYER_OUTPUT_NORM, "weight", il), {n}, OPT);
        if (!l.layer_out_norm) {
            // The post norm is required only when layer_out_norm is absent, so every layer ends up
            // with exactly one of the two and the graph can choose without a null check.
            l.ffn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_FFW_NORM, "weight", il), {n}, 0);
        }
    }
}

// The constructor does all the work: it lays out the nodes and leaves the embeddings and logits in
// res. Each sub-layer is normed before it runs and again before its result joins the residual.
struct murel_model_grok::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const int64_t d = n_embd_head_v;
        ovra_tensor* x = build_inp_embd(model.tok_embd, 1.0f);
        ovra_tensor* inp_pos = build_inp_pos();
        llm_graph_input_attn_kv* inp_attn = build_inp_attn_kv();
        ovra_tensor* inp_out_ids = llm_build_inp_out_ids(params);
        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = x;
            ovra_tensor* cur = build_norm(x, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            // Head counts come from layer 0 for every layer, matching the tensor shapes made at
            // load time.
            llm_qkv qkv = build_qkv(l, cur, d, hparams.n_head(0), hparams.n_head_kv(0), il);
            qkv.q = build_rope(qkv.q, inp_pos, il);
            qkv.k = build_rope(qkv.k, inp_pos, il);
            cb(qkv.q, "Qcur", il);
            cb(qkv.k, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            // The attention core scales and soft-caps the logits for this architecture.
            cur = build_attn(inp_attn, l.wo, nullptr, nullptr, qkv.q, qkv.k, qkv.v, nullptr, nullptr, nullptr, 1.0f,
                             il);
            // Attention needs all tokens, but later steps need just the output rows. Result and
            // residual are cut alike, or the sum below would not fit.
            if (il == n_layer - 1) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                x = ovra_get_rows(ctx0, x, inp_out_ids);
            }
            cur = build_norm(cur, l.attn_out_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_out_norm", il);
            ovra_tensor* ffn_inp = ovra_add(ctx0, cur, x);
            cb(ffn_inp, "ffn_inp", il);
            ovra_tensor* h = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(h, "ffn_norm", il);
            // Experts and dense branch read the same normed h, so neither sees the other's result.
            ovra_tensor* moe = build_moe_ffn(h, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps,
                                             nullptr, hparams.n_expert, hparams.n_expert_used(0), LLM_FFN_GELU, true,
                                             hparams.expert_weights_scale, LLM_EXPERT_GATING_FUNC_SOFTMAX, il);
            cb(moe, "ffn_moe_out", il);
            if (l.ffn_up) {
                ovra_tensor* f = build_ffn(h, l.ffn_up, nullptr, nullptr, l.ffn_gate, nullptr, nullptr, l.ffn_down,
                                           nullptr, nullptr, nullptr, LLM_FFN_GELU, LLM_FFN_PAR, il);
                cb(f, "ffn_out", il);
                // The factor applies to the sum of the two branches; a layer without a dense
                // branch passes its expert output on unscaled.
                moe = ovra_scale(ctx0, ovra_add(ctx0, f, moe), 0.70710677f);
                cb(moe, "ffn_out", il);
            }
            ovra_tensor* post = l.layer_out_norm ? l.layer_out_norm : l.ffn_post_norm;
            // The norm comes before the residual sum, so ffn_inp itself is added back unnormed.
            cur = build_norm(moe, post, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_post_norm", il);
            cur = ovra_add(ctx0, cur, ffn_inp);
            cb(cur, "ffn_out", il);
            x = build_cvec(cur, il);
            cb(x, "l_out", il);
        }
        ovra_tensor* cur = build_norm(x, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        // The scale is applied before the cap, so the cap limits the scaled logits.
        cur = ovra_scale(ctx0, build_lora_mm(model.output, cur), hparams.f_logit_scale);
        const float c = hparams.f_final_logit_softcapping;
        // Keeps logits between -c and c while hardly changing small ones: with c = 30, a logit of
        // 3 becomes about 2.99 and one of 60 about 28.9. The order of the logits stays the same.
        if (c != 0.0f) cur = ovra_scale(ctx0, ovra_tanh(ctx0, ovra_scale(ctx0, cur, 1.0f / c)), c);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

// Constructing the graph object is the build; the object itself is dropped afterwards, and the
// result lives on in what params refers to.
void murel_model_grok::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
