// kimi-linear: per-channel-decay delta-rule layers with a two-stage output
// gate beside rotation-free latent attention, dense SiLU lead layers, then
// routed experts with a shared expert.
#include "kimi.h"

#include "archs-mq3.h"
#include "graph-helpers.h"
#include "murel-memory-recurrent.h"

#include <cmath>

using namespace murel_mq;

// Reads the file's keys, derives the per-layer kinds from them and only then checks the result,
// because the checks read the derived values. load_arch_tensors takes its shapes from these fields
// and the graph its branches, so a size refused here never reaches either.
void murel_model_kimi_linear::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_u32(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hp.n_embd_head_k_mla_impl);
    ml.get_key_u32(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hp.n_embd_head_v_mla_impl);
    ml.get_key_u32(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv);
    ml.get_key_u32(LLM_KV_SSM_CONV_KERNEL, hp.ssm_d_conv);
    ml.get_key_u32(LLM_KV_KDA_HEAD_DIM, hp.n_embd_head_kda);
    // A layer with zero KV heads is a delta-rule layer: head counts of 0, 0, 0, 1 give three
    // recurrent layers and one attention layer. The tensor loader, the size checks and the graph
    // all ask is_recr for this split.
    for (uint32_t il = 0; il < hp.n_layer(); il++) hp.recurrent_layer_arr[il] = hp.n_head_kv(il) == 0 ? 1 : 0;
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key_u32(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
    ml.get_key_f32(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key_i32(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func);
    // With a zero query rank create_mla_tensors skips the factored query pair and loads one direct
    // projection, wq, which build_mla then uses.
    hp.n_lora_q = 0;
    hp.expert_weights_norm_eps = 1e-5f;
    type = hp.n_layer() == 27 ? size_label("48B.A3B") : 0;

    // Has to follow the recurrent flags and the latent rank, since it looks for attention layers
    // and compares their key size with that rank.
    murel_kimi::check_mixer_sizes(*this);
    if (!std::isfinite(hp.expert_weights_scale)) refuse(*this, "the expert weight scale must be finite");
    // When the dense lead covers all layers no expert is ever built, so expert keys are not
    // checked. A lead of 1 in 27 layers leaves 26 expert layers and the checks run.
    if (hp.n_layer_dense_lead < hp.n_layer()) {
        check_experts(*this, "");
        if (hp.expert_gating_func != 1 && hp.expert_gating_func != 2) {
            refuse(*this, murel_format("expert gating function must be 1 (softmax) or 2 (sigmoid), got %d",
                                       hp.expert_gating_func));
        }
    }
}

void murel_model_kimi_linear::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    // C is the joined width of all delta-rule heads and so the width of q, k and v: 32 heads of
    // 128 give 4096.
    const int64_t n = hp.n_embd, V = n_vocab(*this), H = hp.n_head(0), d = hp.n_embd_head_kda, C = H * d;
    const int64_t K = hp.ssm_d_conv, X = hp.n_expert, F = hp.n_ff_exp(0);
    // The shared experts are stored as one block, F wide for each: F = 1024 with 2 shared experts
    // gives 2048. A count of 0 is taken as 1, so the shape stays 1024 instead of collapsing to 0.
    const int64_t S = F * std::max<int64_t>(hp.n_expert_shared, 1);
    const int OPT = TENSOR_FLAG_OPTIONAL;
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n, V}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n}, 0);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n, V}, 0);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        auto t = [&](murel_tensor_id id, std::initializer_list<int64_t> ne, int flags = 0, const char* sfx = "weight") {
            return create_tensor(tn(arch, id, sfx, il), ne, flags);
        };
        l.attn_norm = t(LLM_TENSOR_ATTN_NORM, {n});
        if (hp.is_recr(i)) {
            // One kernel of K taps for each of the C channels; the three streams have separate
            // kernels.
            l.ssm_conv1d_q = t(LLM_TENSOR_SSM_CONV1D_Q, {K, 1, C});
            l.ssm_conv1d_k = t(LLM_TENSOR_SSM_CONV1D_K, {K, 1, C});
            l.ssm_conv1d_v = t(LLM_TENSOR_SSM_CONV1D_V, {K, 1, C});
            create_tensor_qkv(l, il, n, C, C, C, 0);
            // The decay goes through a bottleneck of d values. With n = C = 4096 and d = 128 the
            // pair holds 1,048,576 weights, where a direct matrix would hold 16,777,216.
            l.ssm_f_a = t(LLM_TENSOR_SSM_F_A, {n, d});
            l.ssm_f_b = t(LLM_TENSOR_SSM_F_B, {d, C});
            l.ssm_beta = t(LLM_TENSOR_SSM_BETA, {n, H});
            // One factor a head, stored under a name without the "weight" suffix. The leading 1
            // lets it broadcast over the d values of its head.
            l.ssm_a = t(LLM_TENSOR_SSM_A, {1, H}, 0, nullptr);
            l.ssm_dt_b = t(LLM_TENSOR_SSM_DT, {C}, 0, "bias");
            l.ssm_g_a = t(LLM_TENSOR_SSM_G_A, {n, d});
            l.ssm_g_b = t(LLM_TENSOR_SSM_G_B, {d, C});
            l.ssm_norm = t(LLM_TENSOR_SSM_NORM, {d});
            l.wo = t(LLM_TENSOR_ATTN_OUTPUT, {C, n});
        } else {
            murel_kimi::create_mla_tensors(*this, l, il);
        }
        l.ffn_norm = t(LLM_TENSOR_FFN_NORM, {n});
        // The graph tests the same bound, so a dense lead layer must leave here without expert
        // tensors and a later one must have them all.
        if (i < hp.n_layer_dense_lead) {
            create_swiglu(*this, l, il, hp.n_ff(0));
            continue;
        }
        l.ffn_gate_inp = t(LLM_TENSOR_FFN_GATE_INP, {n, X});
        create_experts(*this, l, il, F);
        // Loaded as optional so that an absent tensor comes back null and meets the refusal below,
        // which names the layer.
        l.ffn_gate_shexp = t(LLM_TENSOR_FFN_GATE_SHEXP, {n, S}, OPT);
        l.ffn_down_shexp = t(LLM_TENSOR_FFN_DOWN_SHEXP, {S, n}, OPT);
        l.ffn_up_shexp = t(LLM_TENSOR_FFN_UP_SHEXP, {n, S}, OPT);
        l.ffn_exp_probs_b = t(LLM_TENSOR_EXP_PROBS_B, {X}, 0, "bias");
        // the graph always adds the shared expert on these layers
        if (!l.ffn_gate_shexp || !l.ffn_down_shexp || !l.ffn_up_shexp) {
            refuse(*this, murel_format("expert layer %d lacks its shared expert", il));
        }
    }
    // Needs the finished loop: it tells the attention form of a layer by whether wkv_b was found.
    murel_kimi::check_mla_forms(*this);
}

// The constructor lays out the whole graph, layer by layer: norm, mixer, residual, norm,
// feed-forward, residual. The delta-rule mixer is a method here because it uses the base's
// convolution and recurrence helpers; the attention mixer is the shared build_mla.
struct murel_model_kimi_linear::graph : llm_build_delta_net_base {
    explicit graph(const llm_graph_params& params) : llm_build_delta_net_base(params) {
        const murel_hparams& hp = hparams;
        ovra_tensor* inpL = build_inp_embd(model.tok_embd, 1.0f);
        cb(inpL, "model.embed_tokens", -1);
        llm_graph_input_rs* inp_rs = nullptr;
        llm_graph_input_attn_k* inp_k = nullptr;
        llm_graph_input_attn_kv* inp_kv = nullptr;
        // Exactly one of inp_k and inp_kv is set, by the cache kind. build_mla asserts the one its
        // form needs, and check_mla_forms has matched the two at load. The recurrent input comes
        // from the same hybrid memory either way.
        if (hp.is_mla()) {
            llm_graph_input_mem_hybrid_k* inp = build_inp_mem_hybrid_k();
            inp_rs = inp->get_recr();
            inp_k = inp->get_attn();
        } else {
            llm_graph_input_mem_hybrid* inp = build_inp_mem_hybrid();
            inp_rs = inp->get_recr();
            inp_kv = inp->get_attn();
        }
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        const int64_t n_seqs = ubatch.n_seqs, n_seq_tokens = ubatch.n_seq_tokens;
        OVRA_ASSERT(n_seqs != 0);
        OVRA_ASSERT(ubatch.equal_seqs());
        // The recurrent layers reshape the flat token axis into n_seq_tokens by n_seqs, which
        // holds only for sequences of equal length: 12 tokens in 3 sequences must be 4 each.
        OVRA_ASSERT(int64_t(ubatch.n_tokens) == n_seq_tokens * n_seqs);
        const int64_t d_k = hp.n_embd_head_k_mla(), d_v = hp.n_embd_head_v_mla(), r = hp.n_rot(0);
        // Scaled by the full key head, not by the width of the latent vector that is cached: d_k =
        // 64 gives 0.125.
        const float kq_scale = 1.0f / std::sqrt(float(d_k));
        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            const uint32_t u = uint32_t(il);
            res->t_layer_inp[size_t(il)] = inpL;
            ovra_tensor* cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            ovra_build_forward_expand(gf, cur);
            if (hp.is_recr(u)) {
                cur = build_kda_layer(cur, l, inp_rs, il);
            } else {
                // Without a position input, nothing is rotated. The final true has the attention
                // step apply the output projection itself.
                cur = murel_kimi::build_mla(*this, cur, l, inp_k, inp_kv, d_k, d_v, hp.n_lora_kv, r, d_k - r, kq_scale,
                                            il, true);
            }
            // Rows that need no output are dropped only after the last mixer, which must still see
            // every token to fill its cache or state. The residual is cut by the same ids, or the
            // addition below would not match. With 512 tokens and one wanted output, the last
            // feed-forward runs on a single row.
            if (il == n_layer - 1 && inp_out_ids) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
            }
            ovra_tensor* h = ovra_add(ctx0, cur, inpL);
            cb(h, "ffn_inp", il);
            ovra_tensor* t = build_norm(h, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(t, "ffn_norm", il);
            ovra_tensor* f = nullptr;
            if (u < hp.n_layer_dense_lead) {
                f = build_ffn(t, l.ffn_up, nullptr, nullptr, l.ffn_gate, nullptr, nullptr, l.ffn_down, nullptr, nullptr,
                              nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            } else {
                // The routed output alone carries expert_weights_scale. The expert count of layer
                // 0 is used for all layers.
                ovra_tensor* e = build_moe_ffn(t, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps,
                                               l.ffn_exp_probs_b, hp.n_expert, hp.n_expert_used(0), LLM_FFN_SILU, true,
                                               hp.expert_weights_scale, hp.expert_gating_func, il);
                cb(e, "ffn_moe_out", il);
                // Reads the same normed input as the routed experts and is added unscaled, so it
                // contributes to every token whatever the router picks.
                ovra_tensor* s = build_ffn(t, l.ffn_up_shexp, nullptr, nullptr, l.ffn_gate_shexp, nullptr, nullptr,
                                           l.ffn_down_shexp, nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
                cb(s, "ffn_shexp", il);
                f = ovra_add(ctx0, e, s);
            }
            cb(f, "ffn_out", il);
            inpL = build_cvec(ovra_add(ctx0, f, h), il);
            cb(inpL, "l_out", il);
        }
        ovra_tensor* cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The embedding output is the normed hidden state before the output matrix, already cut to
        // the wanted rows.
        res->t_embd = cur;
        cur = ovra_mul_mat(ctx0, model.output, cur);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }

    // The delta-rule layer: q, k, v convolved from their projections (or the
    // slices of the fused one), softplus decay, the recurrence, the gated head norm.
    ovra_tensor* build_kda_layer(ovra_tensor* cur, const murel_layer& l, llm_graph_input_rs* inp, int il) const {
        const murel_hparams& hp = hparams;
        const int64_t H = n_head, d = hp.n_embd_head_kda, C = H * d, T = cur->ne[1];
        const int64_t n_seqs = ubatch.n_seqs, n_seq_tokens = ubatch.n_seq_tokens, K = hp.ssm_d_conv;
        const float eps = hp.f_norm_rms_eps;
        // conv_all is the whole cache tensor of this layer and conv_rows the part for this batch's
        // sequences. Both go to the convolution helpers, with a block number that tells the q, k
        // and v histories apart.
        ovra_tensor* conv_all = inp->mctx->get_r_l(il);
        cb(conv_all, "conv_states_all", il);
        ovra_tensor* conv_rows = build_rs(inp, conv_all, int32_t(hp.n_embd_r()), int32_t(n_seqs));
        ovra_tensor* qkv = l.wqkv ? ovra_mul_mat(ctx0, l.wqkv, cur) : nullptr;
        auto conv = [&](int64_t blk, ovra_tensor* w, ovra_tensor* kernel) {
            if (!qkv) {
                return build_projected_short_conv(inp, conv_all, conv_rows, blk, cur, w, kernel, K, d, H, n_seq_tokens,
                                                  n_seqs, il);
            }
            // Block blk starts blk * C values into each fused row: with C = 4096, v starts at
            // value 8192. The view keeps the stride of the full row, so its rows have gaps, and
            // the copy closes them.
            ovra_tensor* y = ovra_cont(ctx0, ovra_view_2d(ctx0, qkv, C, T, qkv->nb[1], size_t(blk * C) * qkv->nb[0]));
            return build_short_conv(inp, conv_all, conv_rows, blk, y, kernel, K, d, H, n_seq_tokens, n_seqs, il);
        };
        // The numbers 0, 1, 2 fix both the slice of a fused projection and the history block in
        // the cache. Changing one would pair a stream with another stream's past inputs.
        ovra_tensor* qc = conv(0, l.wq, l.ssm_conv1d_q);
        ovra_tensor* kc = conv(1, l.wk, l.ssm_conv1d_k);
        ovra_tensor* vc = conv(2, l.wv, l.ssm_conv1d_v);

        ovra_tensor* g = ovra_mul_mat(ctx0, l.ssm_f_b, ovra_mul_mat(ctx0, l.ssm_f_a, cur));
        cb(g, "g1 f_b(f_a(cur))", il);
        // Softplus makes the value positive before the head's factor scales it: a biased sum of 0
        // gives about 0.693, and a factor of 2 turns that into 1.386.
        g = ovra_mul(ctx0, ovra_reshape_3d(ctx0, ovra_softplus(ctx0, ovra_add(ctx0, g, l.ssm_dt_b)), d, H, T),
                     ovra_reshape_3d(ctx0, l.ssm_a, 1, H, 1));
        cb(g, "kda_g1", il);
        g = ovra_reshape_4d(ctx0, g, d, H, n_seq_tokens, n_seqs);
        // One write strength a head and token. The callback sees the raw value; the sigmoid after
        // it brings it into 0 to 1, so a raw 0 becomes 0.5.
        ovra_tensor* beta = ovra_reshape_4d(ctx0, ovra_mul_mat(ctx0, l.ssm_beta, cur), 1, H, n_seq_tokens, n_seqs);
        cb(beta, "kda_beta", il);
        beta = ovra_sigmoid(ctx0, beta);

        ovra_tensor* s_all = inp->mctx->get_s_l(il);
        ovra_tensor* state = build_rs(inp, s_all, int32_t(hp.n_embd_s()), int32_t(n_seqs));
        // The state is a d by d matrix for each head and sequence, so n_embd_s must equal d * d *
        // H: 128 * 128 * 32 = 524,288 values a sequence.
        state = ovra_reshape_4d(ctx0, state, d, d, H, n_seqs);
        // Queries and keys are normalised, while the values go into the recurrence as the
        // convolution left them.
        ovra_tensor* q = l2_norm_scaled(ctx0, qc, eps);
        ovra_tensor* k = l2_norm_scaled(ctx0, kc, eps);
        ovra_tensor* o = ovra_cont(ctx0, build_delta_net(inp, s_all, q, k, vc, g, beta, state, il));

        // The gate is computed from the layer input, not from the recurrence result, through its
        // own bottleneck of d values.
        ovra_tensor* og = ovra_mul_mat(ctx0, l.ssm_g_b, ovra_mul_mat(ctx0, l.ssm_g_a, cur));
        cb(og, "g2 g_b(g_a(cur_2d))", il);
        og = ovra_reshape_3d(ctx0, og, d, H, T);
        // Each head is normalised over its own d values, so a loud head cannot drown the others;
        // the learned scale has d entries shared by all heads.
        ovra_tensor* on = ovra_mul(ctx0, ovra_rms_norm(ctx0, ovra_reshape_3d(ctx0, o, d, H, T), eps), l.ssm_norm);
        cb(on, "kda_normed", il);
        // The gate acts on single values, after the norm; applied before it, a uniform gate would
        // be normalised away. The heads are then joined to rows of C values for the output
        // projection.
        ovra_tensor* y = ovra_reshape_2d(ctx0, ovra_cont(ctx0, ovra_mul(ctx0, on, ovra_sigmoid(ctx0, og))), C, T);
        ovra_tensor* out = ovra_mul_mat(ctx0, l.wo, y);
        cb(out, "kda_out", il);
        return out;
    }
};

void murel_model_kimi_linear::build_arch_graph(const llm_graph_params& params) const {
    build_graph_with<graph>(params);
}
