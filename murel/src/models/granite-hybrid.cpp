// granitehybrid: Mamba-2 and attention layers over the hybrid memory, every
// layer ending in the granite feed-forward half, with the granite scales.
#include "archs-ag4.h"
#include "granite.h"
#include "mamba-base.h"

#include <cmath>

using namespace murel_mq;

// Decides per layer whether a block is recurrent or attentive, loads the matching weights, and
// builds the graph that runs them. load_arch_hparams marks a layer recurrent when its KV head
// count is zero; load_arch_tensors and graph both branch on that mark, so hyperparameters have to
// be loaded first and the tensors before a graph is built. Either kind of layer yields an output
// of embedding width, which goes with the untouched layer input to build_granite_layer_ffn for the
// residual adds.
void murel_model_granite_hybrid::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_f32(LLM_KV_LOGIT_SCALE, hp.f_logit_scale, false);
    ml.get_key_f32(LLM_KV_RESIDUAL_SCALE, hp.f_residual_scale, false);
    ml.get_key_f32(LLM_KV_EMBEDDING_SCALE, hp.f_embedding_scale, false);
    ml.get_key_f32(LLM_KV_ATTENTION_SCALE, hp.f_attention_scale, false);
    ml.get_key_u32(LLM_KV_SSM_CONV_KERNEL, hp.ssm_d_conv);
    ml.get_key_u32(LLM_KV_SSM_INNER_SIZE, hp.ssm_d_inner);
    ml.get_key_u32(LLM_KV_SSM_STATE_SIZE, hp.ssm_d_state);
    ml.get_key_u32(LLM_KV_SSM_TIME_STEP_RANK, hp.ssm_dt_rank);
    ml.get_key_u32(LLM_KV_SSM_GROUP_COUNT, hp.ssm_n_group);
    // The default is set before the optional read, so a model without the key ends up with a
    // rope_pattern full of ones.
    hp.rope_finetuned = true;
    ml.get_key_bool(LLM_KV_ROPE_SCALING_FINETUNED, hp.rope_finetuned, false);
    hp.rope_pattern.fill(hp.rope_finetuned ? 1u : 0u);
    // The range test comes first, so layers past n_layer() get 0 without their KV head count being
    // asked for. KV head counts of 4, 0, 4 give the marks 0, 1, 0.
    for (uint32_t il = 0; il < hp.n_layer_all; il++) {
        hp.recurrent_layer_arr[il] = il < hp.n_layer() && hp.n_head_kv(il) == 0 ? 1 : 0;
    }
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    switch (hp.n_embd) {
        case 768: type = size_label("350M"); break;
        // Two sizes share this width, so the feed-forward length of layer 0 tells them apart. An
        // unlisted width only leaves type at 0 and does not stop the load.
        case 1536: type = hp.n_ff(0) == 512 ? size_label("7B.A1B") : size_label("1B"); break;
        case 2048:
        case 2560: type = size_label("3B"); break;
        case 4096: type = size_label("32B.A9B"); break;
        default: type = 0;
    }
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);

    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    murel_mamba::check_ssm_hparams(*this, true);
    check_heads(*this, false, true);
    check_head_sizes(*this, false);
    if (hp.n_expert != 0) check_experts(*this, "");
}

void murel_model_granite_hybrid::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    // The feed-forward length and head size of layer 0 shape the tensors of every layer; only the
    // head counts are read layer by layer.
    const int64_t n = hp.n_embd, n_ff = hp.n_ff(0), X = hp.n_expert, S = hp.n_ff_shexp;
    const int64_t hd = hp.n_embd_head_k(0), r = int64_t(hp.n_rot(0)) / 2;
    const int64_t K = hp.ssm_d_conv, D = hp.ssm_d_inner, N = hp.ssm_d_state, G = hp.ssm_n_group, Hs = hp.ssm_dt_rank;
    // The Mamba-2 input projection yields the gate (D), the convolved part with its B and C terms
    // (D + 2GN) and one time step per head (Hs). With D 3072, G 1, N 128 and Hs 48 that is 6448
    // columns, of which 3328 go through the convolution.
    const int64_t d_in_proj = 2 * D + 2 * G * N + Hs, d_xbc = D + 2 * G * N;
    const int OPT = TENSOR_FLAG_OPTIONAL, DUP = TENSOR_FLAG_DUPLICATE;
    if (2 * n != D) refuse(*this, murel_format("2 * n_embd == d_inner does not hold (n_embd %lld, d_inner %lld)",
                                               (long long)n, (long long)D));
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        auto t = [&](murel_tensor_id id, std::initializer_list<int64_t> ne, int flags = 0, const char* s = "weight") {
            return create_tensor(tn(arch, id, s, il), ne, flags);
        };
        l.attn_norm = t(LLM_TENSOR_ATTN_NORM, {n});
        if (hp.is_recr(i)) {
            l.ssm_in = t(LLM_TENSOR_SSM_IN, {n, d_in_proj});
            l.ssm_conv1d = t(LLM_TENSOR_SSM_CONV1D, {K, d_xbc});
            l.ssm_conv1d_b = t(LLM_TENSOR_SSM_CONV1D, {d_xbc}, OPT, "bias");
            l.ssm_dt_b = t(LLM_TENSOR_SSM_DT, {Hs}, 0, "bias");
            l.ssm_a = t(LLM_TENSOR_SSM_A, {1, Hs}, 0, nullptr);
            l.ssm_d = t(LLM_TENSOR_SSM_D, {1, Hs}, 0, nullptr);
            // One row of D / G values for each group. The division is integral, so D has to be a
            // multiple of G for the rows to cover the whole inner width.
            l.ssm_norm = t(LLM_TENSOR_SSM_NORM, {D / G, G});
            l.ssm_out = t(LLM_TENSOR_SSM_OUT, {D, n});
        } else {
            // The query width is heads times head size and need not equal n, which is why the
            // output projection maps q back to n.
            const int64_t q = int64_t(hp.n_head(i)) * hd;
            create_tensor_qkv(l, il, n, q, hp.n_embd_k_gqa(i), hp.n_embd_v_gqa(i), 0);
            l.wo = t(LLM_TENSOR_ATTN_OUTPUT, {q, n});
            l.bo = t(LLM_TENSOR_ATTN_OUTPUT, {n}, OPT, "bias");
        }
        l.ffn_norm = t(LLM_TENSOR_FFN_NORM, {n});
        // Layer 0 asks for the tensor first and later layers repeat the request with the duplicate
        // flag. It holds one frequency per rotated pair, so 64 rotary dimensions need 32.
        l.rope_freqs = t(LLM_TENSOR_ROPE_FREQS, {r}, OPT | (i != 0 ? DUP : 0));
        // build_granite_layer_ffn takes the expert path when ffn_gate_inp is set, so the dense
        // branch must leave that pointer alone.
        if (X > 0) {
            l.ffn_gate_inp = t(LLM_TENSOR_FFN_GATE_INP, {n, X});
            l.ffn_gate_exps = t(LLM_TENSOR_FFN_GATE_EXPS, {n, n_ff, X}, OPT);
            l.ffn_down_exps = t(LLM_TENSOR_FFN_DOWN_EXPS, {n_ff, n, X});
            l.ffn_up_exps = t(LLM_TENSOR_FFN_UP_EXPS, {n, n_ff, X});
            if (S > 0) {
                l.ffn_gate_shexp = t(LLM_TENSOR_FFN_GATE_SHEXP, {n, S});
                l.ffn_up_shexp = t(LLM_TENSOR_FFN_UP_SHEXP, {n, S});
                l.ffn_down_shexp = t(LLM_TENSOR_FFN_DOWN_SHEXP, {S, n});
            }
        } else {
            l.ffn_gate = t(LLM_TENSOR_FFN_GATE, {n, n_ff});
            l.ffn_down = t(LLM_TENSOR_FFN_DOWN, {n_ff, n});
            l.ffn_up = t(LLM_TENSOR_FFN_UP, {n, n_ff});
            l.ffn_gate_b = t(LLM_TENSOR_FFN_GATE, {n_ff}, OPT, "bias");
            l.ffn_down_b = t(LLM_TENSOR_FFN_DOWN, {n}, OPT, "bias");
            l.ffn_up_b = t(LLM_TENSOR_FFN_UP, {n_ff}, OPT, "bias");
        }
    }
}

struct murel_model_granite_hybrid::graph : llm_build_mamba_base {
    explicit graph(const llm_graph_params& params) : llm_build_mamba_base(params) {
        const int64_t d = n_embd_head_v;
        ovra_tensor* x = build_inp_embd(model.tok_embd, 1.0f);
        // One input object serves both layer kinds: get_recr() for the Mamba-2 state and
        // get_attn() for the KV cache.
        llm_graph_input_mem_hybrid* inp = build_inp_mem_hybrid();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        ovra_tensor* inp_pos = hparams.has_rope(0) ? build_inp_pos() : nullptr;
        // Zero stands for an unset scale and falls back to one over the square root of the head
        // size, 0.125 for a head of 64.
        const float kq_scale =
            hparams.f_attention_scale != 0.0f ? hparams.f_attention_scale : 1.0f / std::sqrt(float(d));
        for (int il = 0; il < int(n_layer); il++) {
            const murel_layer& l = model.layers[size_t(il)];
            const uint32_t i = uint32_t(il);
            res->t_layer_inp[size_t(il)] = x;
            ovra_tensor* cur = build_norm(x, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            if (hparams.is_recr(i)) {
                cur = build_mamba2_layer(inp->get_recr(), cur, ubatch, il);
            } else {
                llm_qkv qkv = build_qkv(l, cur, d, hparams.n_head(i), hparams.n_head_kv(i), il);
                if (hparams.has_rope(i) && inp_pos) {
                    qkv.q = build_rope(qkv.q, inp_pos, il);
                    qkv.k = build_rope(qkv.k, inp_pos, il);
                }
                cb(qkv.q, "Qcur", il);
                cb(qkv.k, "Kcur", il);
                cb(qkv.v, "Vcur", il);
                cur = build_attn(inp->get_attn(), l.wo, l.bo, nullptr, qkv.q, qkv.k, qkv.v, nullptr, nullptr, nullptr,
                                 kq_scale, il);
                cb(cur, "attn_out", il);
            }
            // Earlier tokens still feed the state and the keys, so rows are dropped only after the
            // last mixing step. Both tensors are cut alike because they are added next; 512 tokens
            // with one requested output leave one row for the feed-forward half and the head.
            if (il == int(n_layer) - 1 && inp_out_ids) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                x = ovra_get_rows(ctx0, x, inp_out_ids);
            }
            x = build_granite_layer_ffn(*this, cur, x, il);
        }
        ovra_tensor* cur = build_norm(x, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        cur = build_lora_mm(model.output, cur);
        // The key is optional, so the test keeps an unset scale from causing a division by zero. A
        // scale of 8 multiplies the logits by 0.125.
        if (hparams.f_logit_scale != 0.0f) cur = ovra_scale(ctx0, cur, 1.0f / hparams.f_logit_scale);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

void murel_model_granite_hybrid::build_arch_graph(const llm_graph_params& params) const {
    build_graph_with<graph>(params);
}
