// The jamba hybrid: each layer mixes with attention without positions (a layer
// with KV heads) or a Mamba-1 mixer (a layer without), then runs a dense or an
// expert feed-forward block (a layer with a router), over the hybrid memory.
#include "archs-rs.h"

using namespace murel_mq;

// Fills the per-layer recurrent flags before the checks run. The type stays 0 for every layer
// count, as no size labels are defined here.
void murel_model_jamba::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_u32(LLM_KV_SSM_CONV_KERNEL, hp.ssm_d_conv);
    ml.get_key_u32(LLM_KV_SSM_INNER_SIZE, hp.ssm_d_inner);
    ml.get_key_u32(LLM_KV_SSM_STATE_SIZE, hp.ssm_d_state);
    ml.get_key_u32(LLM_KV_SSM_TIME_STEP_RANK, hp.ssm_dt_rank);
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    for (uint32_t il = 0; il < hp.n_layer_all; il++) {
        // The conditional covers the whole && expression, so the flag is 1 only for a layer below
        // n_layer() that has no KV heads; entries past n_layer() get 0. The tensor loader chooses
        // by is_recr while the graph tests the KV head count, so both rules must agree, or a layer
        // would run a mixer whose tensors were not created.
        hp.recurrent_layer_arr[il] = il < hp.n_layer() && hp.n_head_kv(il) == 0 ? 1 : 0;
    }
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    murel_mamba::check_ssm_hparams(*this, false);
    // attention layers take queries of width n_embd in layer 0's head count
    for (uint32_t il = 0; il < hp.n_layer(); il++) {
        const uint32_t h = hp.n_head(0), g = hp.n_head_kv(il);
        // Mamba layers have no heads to check, and skipping them also keeps the modulo below from
        // dividing by zero.
        if (g == 0) continue;
        // The product is widened to 64 bits so that a large head count cannot wrap around and
        // match n_embd by chance. With n_embd 4096, 32 heads of 128 pass and 32 heads of 64 give
        // 2048 and are refused.
        if (h == 0 || uint64_t(hp.n_embd_head_k(il)) * h != hp.n_embd) {
            refuse(*this, murel_format("n_embd %u is not divisible into %u heads of %u", hp.n_embd, h,
                                       hp.n_embd_head_k(il)));
        }
        // Each KV head serves an equal group of query heads: 32 heads over 8 KV heads make groups
        // of 4, while 32 over 5 leave a remainder of 2 and are refused.
        if (h % g != 0) refuse(*this, murel_format("layer %u: %u heads are not a multiple of %u KV heads", il, h, g));
    }
    type = 0;
}

void murel_model_jamba::load_arch_tensors(murel_model_loader& ml) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, d_conv = hp.ssm_d_conv, d_inner = hp.ssm_d_inner, d_state = hp.ssm_d_state;
    const int64_t dt_rank = hp.ssm_dt_rank, n_ff = hp.n_ff(0), n_expert = hp.n_expert;
    // The mixer's inner width must be exactly twice the model width, so n_embd 4096 requires
    // d_inner 8192. This is checked before any tensor is created.
    if (2 * n_embd != d_inner) {
        refuse(*this, murel_format("2 * n_embd == d_inner does not hold (n_embd %lld, d_inner %lld)",
                                   (long long)n_embd, (long long)d_inner));
    }
    create_embd_and_head(*this, true);
    bool routed = false;
    // Runs to n_layer(), not n_layer_all, which matches the range in which a layer can be flagged
    // recurrent and the range the graph walks.
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        if (hp.is_recr(i)) {
            // The doubled output holds two parts of d_inner each, as in Mamba: one passes through
            // the convolution and the state space step, the other gates the result.
            l.ssm_in = create_tensor(tn(arch, LLM_TENSOR_SSM_IN, "weight", il), {n_embd, 2 * d_inner}, 0);
            l.ssm_conv1d = create_tensor(tn(arch, LLM_TENSOR_SSM_CONV1D, "weight", il), {d_conv, d_inner}, 0);
            l.ssm_conv1d_b = create_tensor(tn(arch, LLM_TENSOR_SSM_CONV1D, "bias", il), {d_inner}, 0);
            // One projection produces the time step input and the B and C terms together: with
            // dt_rank 256 and d_state 16 it has 256 + 2 * 16 = 288 outputs. The three norms below
            // have the widths of these parts.
            l.ssm_x = create_tensor(tn(arch, LLM_TENSOR_SSM_X, "weight", il), {d_inner, dt_rank + 2 * d_state}, 0);
            l.ssm_dt_norm = create_tensor(tn(arch, LLM_TENSOR_SSM_DT_NORM, "weight", il), {dt_rank}, 0);
            l.ssm_dt = create_tensor(tn(arch, LLM_TENSOR_SSM_DT, "weight", il), {dt_rank, d_inner}, 0);
            l.ssm_dt_b = create_tensor(tn(arch, LLM_TENSOR_SSM_DT, "bias", il), {d_inner}, 0);
            l.ssm_b_norm = create_tensor(tn(arch, LLM_TENSOR_SSM_B_NORM, "weight", il), {d_state}, 0);
            l.ssm_c_norm = create_tensor(tn(arch, LLM_TENSOR_SSM_C_NORM, "weight", il), {d_state}, 0);
            // A and D are looked up without a "weight" suffix, hence the nullptr.
            l.ssm_a = create_tensor(tn(arch, LLM_TENSOR_SSM_A, nullptr, il), {d_state, d_inner}, 0);
            l.ssm_d = create_tensor(tn(arch, LLM_TENSOR_SSM_D, nullptr, il), {d_inner}, 0);
            l.ssm_out = create_tensor(tn(arch, LLM_TENSOR_SSM_OUT, "weight", il), {d_inner, n_embd}, 0);
        } else {
            // This n_kv is a width in elements, taken per layer; the variable of the same name in
            // the graph counts heads.
            const int64_t n_kv = hp.n_embd_v_gqa(i);
            create_tensor_qkv(l, il, n_embd, n_embd, n_kv, n_kv, 0);
            l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, 0);
        }
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        // the router's presence makes the layer an expert layer
        if (n_expert == 0 && ml.get_tensor_meta(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il).str())) {
            // Without this check the pointer below would be null for such a layer, and it would be
            // loaded as a dense one despite its router.
            refuse(*this, murel_format("layer %d has a router (%s) but n_expert is 0", il,
                                       tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il).str().c_str()));
        }
        // The tensor is optional because dense and expert layers can be mixed: a missing router
        // gives null, which selects the dense block here and again in the graph.
        l.ffn_gate_inp = n_expert == 0 ? nullptr
                                       : create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il),
                                                       {n_embd, n_expert}, TENSOR_FLAG_OPTIONAL);
        if (l.ffn_gate_inp) {
            routed = true;
            create_experts(*this, l, il, n_ff);
        } else {
            create_swiglu(*this, l, il, n_ff);
        }
    }
    // Waits until the loop ends because only then is it known whether any layer has a router; a
    // model with dense layers only skips the expert checks.
    if (routed) check_experts(*this, "");
}

struct murel_model_jamba::graph : llm_build_mamba_base {
    explicit graph(const llm_graph_params& params) : llm_build_mamba_base(params) {
        // The usual square root scaling: a head of 64 gives 1/8 = 0.125.
        const float kq_scale = 1.0f / std::sqrt(float(n_embd_head_v));
        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        // One hybrid input serves both kinds of layer: Mamba layers take its recurrent part,
        // attention layers its attention part.
        llm_graph_input_mem_hybrid* inp = build_inp_mem_hybrid();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        for (int il = 0; il < int(n_layer); il++) {
            const murel_layer& l = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = inpL;
            ovra_tensor* cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            const int64_t n_kv = hparams.n_head_kv(uint32_t(il));
            if (n_kv == 0) {
                cur = build_mamba_layer(inp->get_recr(), cur, ubatch, il);
            } else {
                // Queries and keys go to build_attn as they come, with no rotary step between, so
                // attention itself gets no position signal.
                llm_qkv p = build_qkv(l, cur, n_embd_head_v, n_head, n_kv, il);
                cur = build_attn(inp->get_attn(), l.wo, nullptr, l.wo_s, p.q, p.k, p.v, nullptr, nullptr, nullptr,
                                 kq_scale, il);
            }
            // Rows without a requested output are dropped only in the last layer, and only after
            // its mixer, which still needs every token. Both cur and inpL are cut because they are
            // added next: with 512 tokens and one output, each goes from 512 rows to 1. A null
            // inp_out_ids keeps all rows.
            if (il == int(n_layer) - 1 && inp_out_ids) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
            }
            ovra_tensor* ffn_inp = ovra_add(ctx0, inpL, cur);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            if (l.ffn_gate_inp) {
                cur = build_moe_ffn(cur, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps, nullptr,
                                    n_expert, n_expert_used, LLM_FFN_SILU, false, hparams.expert_weights_scale,
                                    LLM_EXPERT_GATING_FUNC_SOFTMAX, il);
                cb(cur, "ffn_moe_out", il);
            } else {
                cur = build_ffn(cur, l.ffn_up, nullptr, nullptr, l.ffn_gate, nullptr, nullptr, l.ffn_down, nullptr,
                                nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
                cb(cur, "ffn_out", il);
            }
            // The second residual starts from ffn_inp, which already holds the mixer's result;
            // adding inpL instead would lose that result from the direct path.
            cur = build_cvec(ovra_add(ctx0, ffn_inp, cur), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        ovra_tensor* cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The embeddings are taken after the final norm but before the head, so they have width
        // n_embd, not vocabulary size.
        res->t_embd = cur;
        cur = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        // Expanding from the logits pulls the operations they depend on into the graph, so this
        // comes last.
        ovra_build_forward_expand(gf, cur);
    }
};

void murel_model_jamba::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
