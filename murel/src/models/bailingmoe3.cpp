// bailingmoe3: KDA linear-attention layers (three projected short
// convolutions, a bounded per-value decay, the delta rule, a gated head norm)
// beside latent-attention layers with a partial rotation and a per-head
// sigmoid output gate; dense SwiGLU lead layers, then routed experts with a
// selection bias and a shared expert. One NextN block runs as the MTP graph.
#include "archs-ag4.h"
#include "delta-net-base.h"
#include "kimi.h"

#include <cmath>

using namespace murel_mq;

// Reads the keys first, then derives the shared width and the layer kinds, and checks last. The
// order matters: check_mixer_sizes and check_experts run on a model whose derived fields are
// already filled in.
void murel_model_bailingmoe3::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_u32(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hp.n_embd_head_k_mla_impl);
    ml.get_key_u32(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hp.n_embd_head_v_mla_impl);
    ml.get_key_u32(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv);
    // Zero stands for an uncompressed Q: load_arch_tensors then creates one full wq in place of
    // the wq_a and wq_b pair.
    hp.n_lora_q = 0;
    ml.get_key_u32(LLM_KV_ATTENTION_Q_LORA_RANK, hp.n_lora_q, false);
    ml.get_key_u32(LLM_KV_SSM_CONV_KERNEL, hp.ssm_d_conv);
    ml.get_key_u32(LLM_KV_KDA_HEAD_DIM, hp.n_embd_head_kda);
    // An absent key counts as true; only a file that stores false reaches the refusal below.
    hp.kda_safe_gate = true;
    ml.get_key_bool(LLM_KV_KDA_SAFE_GATE, hp.kda_safe_gate, false);
    ml.get_key_f32(LLM_KV_KDA_GATE_LOWER_BOUND, hp.kda_gate_lower_bound);
    ml.get_key_or_arr_i32_4(LLM_KV_ROPE_DIMENSION_SECTIONS, hp.rope_sections, 4, false);
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key_u32(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead);
    ml.get_key_f32(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key_bool(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    uint32_t gating = 0;
    ml.get_key_u32(LLM_KV_EXPERT_GATING_FUNC, gating);
    hp.expert_gating_func = int32_t(gating);
    ml.get_key_or_arr_f32(LLM_KV_SWIGLU_CLAMP_EXP, hp.swiglu_clamp_exp, hp.n_layer_all, false);
    ml.get_key_or_arr_f32(LLM_KV_SWIGLU_CLAMP_SHEXP, hp.swiglu_clamp_shexp, hp.n_layer_all, false);
    // A stored shared width is the whole width here and is not multiplied by the count, unlike in
    // bailingmoe2. Without one it is derived: an expert width of 1024 gives 3072 for 3 shared
    // experts, and 1024 for a count of 1 or 0.
    if (hp.n_ff_shexp == 0) {
        hp.n_ff_shexp = hp.n_expert_shared >= 2 ? hp.n_expert_shared * hp.n_ff_exp(0) : hp.n_ff_exp(0);
    }
    if (!hp.kda_safe_gate) refuse(*this, "hparams.kda_safe_gate");
    // Written as a negated comparison so that NaN is refused along with zero and positive bounds.
    if (!(hp.kda_gate_lower_bound < 0.0f)) refuse(*this, "hparams.kda_gate_lower_bound < 0.0f");
    // A KV head count of 0 marks a main layer as KDA; a nonzero count makes it a latent-attention
    // layer. The graph and the tensor loader both pick the mixer through is_recr, so this array
    // has to be set before either runs. The loop stops at n_layer(), since NextN layers use latent
    // attention in any case.
    for (uint32_t il = 0; il < hp.n_layer(); il++) hp.recurrent_layer_arr[il] = hp.n_head_kv(il) == 0 ? 1 : 0;
    type = 0;
    // A label needs layer count, embedding size and expert count to match together; otherwise type
    // stays 0.
    if (hp.n_layer() == 24 && hp.n_embd == 1536 && hp.n_expert == 128) type = size_label("7.9B.A1.3B");
    if (hp.n_layer() == 42 && hp.n_embd == 2560 && hp.n_expert == 512) type = size_label("124B.A5.1B");

    check_heads(*this, false, true);
    // kernel, head size, a rotary part that leaves an unrotated one, the latent cache's head
    murel_kimi::check_mixer_sizes(*this);
    check_gating(*this);
    // The bound is n_layer_all because a NextN layer is routed even when all main layers are
    // dense. With 24 main layers, 1 NextN layer and 24 lead layers, 24 < 25 holds and the expert
    // sizes are still checked.
    if (hp.n_layer_dense_lead < hp.n_layer_all) check_experts(*this, "");
    if (!std::isfinite(hp.expert_weights_scale)) refuse(*this, "the expert weight scale must be finite");
}

void murel_model_bailingmoe3::load_arch_tensors(murel_model_loader& ml) {
    const murel_hparams& hp = hparams;
    // H is taken from layer 0 and used for both layer kinds. C is the joined KDA width: 16 heads
    // of 96 give 1536 channels.
    const int64_t n = hp.n_embd, H = hp.n_head(0), S = hp.n_embd_head_kda, C = H * S, K = hp.ssm_d_conv;
    const int64_t d_k = hp.n_embd_head_k_mla(), d_v = hp.n_embd_head_v_mla(), r = hp.n_rot(0);
    const int64_t L = hp.n_lora_kv, rq = hp.n_lora_q, X = hp.n_expert, F = hp.n_ff_exp(0), SH = hp.n_ff_shexp;
    create_embd_and_head(*this, true);
    // The pair holds the flags for main layers first and for NextN layers second; each layer below
    // uses one of them for all the tensors it creates through t.
    const std::pair<int, int> flags = nextn_tensor_flags(ml, LLM_TENSOR_ATTN_NORM);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        const bool nextn = i >= hp.n_layer();
        const int fl = nextn ? flags.second : flags.first;
        auto t = [&](murel_tensor_id id, std::initializer_list<int64_t> ne, const char* sfx = "weight") {
            return create_tensor(tn(arch, id, sfx, il), ne, fl);
        };
        l.attn_norm = t(LLM_TENSOR_ATTN_NORM, {n});
        // Main layers hold either the KDA tensors or the latent-attention ones. The nextn test
        // comes first, so is_recr is not asked about indices past the main layers.
        if (!nextn && hp.is_recr(i)) {
            // Each of the C channels has its own filter of K taps, so the convolution mixes
            // neighbouring tokens but not channels.
            l.ssm_conv1d_q = t(LLM_TENSOR_SSM_CONV1D_Q, {K, 1, C, 1});
            l.ssm_conv1d_k = t(LLM_TENSOR_SSM_CONV1D_K, {K, 1, C, 1});
            l.ssm_conv1d_v = t(LLM_TENSOR_SSM_CONV1D_V, {K, 1, C, 1});
            create_tensor_qkv(l, il, n, C, C, C, fl);
            // the short convolutions read the three projections one by one
            if (l.wqkv) {
                refuse(*this, murel_format("KDA layer %d stores a fused attn_qkv; it needs attn_q, attn_k and attn_v",
                                           il));
            }
            l.ssm_f_a = t(LLM_TENSOR_SSM_F_A, {n, C});
            l.ssm_beta = t(LLM_TENSOR_SSM_BETA, {n, H});
            // The null suffix differs from the "weight" and "bias" used for the other tensors in
            // this loop. The shape holds one value for each head.
            l.ssm_a = t(LLM_TENSOR_SSM_A, {1, H}, nullptr);
            l.ssm_dt_b = t(LLM_TENSOR_SSM_DT, {C}, "bias");
            l.ssm_g_a = t(LLM_TENSOR_SSM_G_A, {n, C});
            l.ssm_norm = t(LLM_TENSOR_SSM_NORM, {S});
            l.wo = t(LLM_TENSOR_ATTN_OUTPUT, {C, n});
        } else {
            // With a Q rank the projection goes n to rq, through a norm, to H * d_k; without one a
            // single matrix makes the same output width.
            if (rq > 0) {
                l.wq_a = t(LLM_TENSOR_ATTN_Q_A, {n, rq});
                l.attn_q_a_norm = t(LLM_TENSOR_ATTN_Q_A_NORM, {rq});
                l.wq_b = t(LLM_TENSOR_ATTN_Q_B, {rq, H * d_k});
            } else {
                l.wq = t(LLM_TENSOR_ATTN_Q, {n, H * d_k});
            }
            // The output joins a rotary key part of r values, shared by the heads, with a latent
            // of L values. With r = 32 and L = 512 it is 544 wide, and the norm created next
            // covers only the 512.
            l.wkv_a_mqa = t(LLM_TENSOR_ATTN_KV_A_MQA, {n, r + L});
            l.attn_kv_a_norm = t(LLM_TENSOR_ATTN_KV_A_NORM, {L});
            // The latent is expanded to the unrotated rest of each head's key only: d_k = 128 and
            // r = 32 leave 96, and the rotary part makes up the 128. Note the axis order, which is
            // reversed against wv_b: output width first here, latent width first there.
            l.wk_b = t(LLM_TENSOR_ATTN_K_B, {d_k - r, L, H});
            l.wv_b = t(LLM_TENSOR_ATTN_V_B, {L, d_v, H});
            // One output for each head, not for each value, so a gate scales a head as a whole.
            l.attn_gate = t(LLM_TENSOR_ATTN_GATE, {n, H});
            l.wo = t(LLM_TENSOR_ATTN_OUTPUT, {H * d_v, n});
        }
        l.ffn_norm = t(LLM_TENSOR_FFN_NORM, {n});
        // The lead count applies to main layers only. A NextN layer gets the routed tensors
        // whatever its index, which in turn makes moe_block take the routed branch.
        if (!nextn && i < hp.n_layer_dense_lead) {
            l.ffn_gate = t(LLM_TENSOR_FFN_GATE, {n, hp.n_ff(0)});
            l.ffn_up = t(LLM_TENSOR_FFN_UP, {n, hp.n_ff(0)});
            l.ffn_down = t(LLM_TENSOR_FFN_DOWN, {hp.n_ff(0), n});
        } else {
            l.ffn_gate_inp = t(LLM_TENSOR_FFN_GATE_INP, {n, X});
            l.ffn_exp_probs_b = t(LLM_TENSOR_EXP_PROBS_B, {X}, "bias");
            l.ffn_gate_exps = t(LLM_TENSOR_FFN_GATE_EXPS, {n, F, X});
            l.ffn_up_exps = t(LLM_TENSOR_FFN_UP_EXPS, {n, F, X});
            l.ffn_down_exps = t(LLM_TENSOR_FFN_DOWN_EXPS, {F, n, X});
            l.ffn_gate_shexp = t(LLM_TENSOR_FFN_GATE_SHEXP, {n, SH});
            l.ffn_up_shexp = t(LLM_TENSOR_FFN_UP_SHEXP, {n, SH});
            l.ffn_down_shexp = t(LLM_TENSOR_FFN_DOWN_SHEXP, {SH, n});
        }
        if (nextn) {
            // The input is the token embedding and the hidden state side by side, hence 2 * n,
            // projected back to the model width.
            l.nextn.eh_proj = t(LLM_TENSOR_NEXTN_EH_PROJ, {2 * n, n});
            l.nextn.enorm = t(LLM_TENSOR_NEXTN_ENORM, {n});
            l.nextn.hnorm = t(LLM_TENSOR_NEXTN_HNORM, {n});
            // the block's final norm
            l.nextn.shared_head_norm = t(LLM_TENSOR_LAYER_OUTPUT_NORM, {n});
        }
    }
}

namespace {

// The latent attention of a main or NextN layer: partial rotation, per-head gate, output projection.
ovra_tensor* bailing3_attention(const llm_graph_context& g, const murel_layer& l, ovra_tensor* cur,
                                llm_graph_input_attn_k* inp, ovra_tensor* inp_pos, int il) {
    const murel_hparams& hp = g.hparams;
    const int64_t d_k = hp.n_embd_head_k_mla(), r = hp.n_rot(0);
    // The scores are scaled by the full head size although only r of its values are rotated: d_k =
    // 64 gives 1 / 8 = 0.125. Both graphs go through this call, so a change here affects the main
    // layers and the MTP block alike.
    return murel_kimi::build_mla(g, cur, l, inp, nullptr, d_k, hp.n_embd_head_v_mla(), hp.n_lora_kv, r, d_k - r,
                                 1.0f / std::sqrt(float(d_k)), il, false, inp_pos);
}

}  // namespace

// The main graph. Each layer norms its input, mixes tokens by KDA or latent attention, adds the
// residual and lets moe_block add the feed-forward half; the last hidden state is normed and
// turned into logits.
struct murel_model_bailingmoe3::graph : llm_build_delta_net_base {
    explicit graph(const llm_graph_params& params) : llm_build_delta_net_base(params) {
        require_main_layers(static_cast<const murel_model_base&>(model));
        const murel_hparams& hp = hparams;
        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        cb(inpL, "model.input_embed", -1);
        // One hybrid input serves both layer kinds: KDA layers take its recurrent part and
        // latent-attention layers its attention cache part.
        llm_graph_input_mem_hybrid_k* inp = build_inp_mem_hybrid_k();
        ovra_tensor* inp_pos = build_inp_pos();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        const int64_t n_seqs = ubatch.n_seqs, n_seq_tokens = ubatch.n_seq_tokens;
        OVRA_ASSERT(n_seqs > 0);
        // the hybrid memory splits equally; anything else is refused, not computed
        if (!ubatch.equal_seqs()) throw std::runtime_error("ubatch.equal_seqs()");
        OVRA_ASSERT(int64_t(ubatch.n_tokens) == n_seq_tokens * n_seqs);
        // True when NextN embeddings are requested for all tokens and not just for the output
        // rows; the early row selection in the last layer must then be skipped.
        const bool nextn_unmasked = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;
        const int64_t S = hp.n_embd_head_kda, H = n_head;
        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = inpL;
            ovra_tensor* cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            if (hp.is_recr(uint32_t(il))) {
                kda_mixer_opts ko;
                ko.negate_decay = false;
                // The mixer gets the joined width S * H, the same product as C in
                // load_arch_tensors, so the two must change together.
                cur = build_kda_mixer(cur, l, inp->get_recr(), hp.ssm_d_conv, S, H, S * H, n_seq_tokens, n_seqs, il,
                                      ko);
            } else {
                cur = bailing3_attention(*this, l, cur, inp->get_attn(), inp_pos, il);
            }
            // Rows without output are dropped only after the last mixer, which still needs all the
            // tokens. With 512 tokens and one output, the last feed-forward block then works on a
            // single row. The residual input has to be cut by the same ids, or the addition below
            // would not line up.
            if (il == n_layer - 1 && inp_out_ids && !nextn_unmasked) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
            }
            ovra_tensor* ffn_inp = ovra_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            // moe_block has already added its residual, so the control vector is applied to the
            // complete layer output, which becomes the next layer's input.
            inpL = build_cvec(murel_bailing::moe_block(*this, l, ffn_inp, il, l.ffn_exp_probs_b,
                                                       hp.expert_gating_func),
                              il);
            cb(inpL, "l_out", il);
        }
        // The ids and the flag are passed on because in the unmasked case the rows have not been
        // selected yet at this point.
        ovra_tensor* h = build_nextn_output_norm(inpL, model.output_norm, LLM_NORM_RMS, inp_out_ids, nextn_unmasked);
        ovra_tensor* logits = ovra_mul_mat(ctx0, model.output, h);
        cb(logits, "result_output", -1);
        res->t_logits = logits;
        ovra_build_forward_expand(gf, logits);
    }
};

// The NextN block: the next token's embedding and the main model's hidden
// state, projected together, through one attention layer and the expert block.
struct murel_model_bailingmoe3::graph_mtp : llm_graph_context {
    // Checks the layer offset and the tensors before anything is built, so that a file lacking a
    // usable NextN block ends in an exception naming the problem and not in a null tensor.
    explicit graph_mtp(const llm_graph_params& params) : llm_graph_context(params) {
        const auto require = [](bool ok, const char* what) {
            if (!ok) throw std::runtime_error(what);
        };
        require(hparams.n_layer_nextn == 1, "BailingMoE3 MTP requires one NextN layer");
        const int off = cparams.nextn_layer_offset;
        // With the one NextN layer demanded above, 0 is the only offset that passes.
        require(off >= 0 && off < int(hparams.n_layer_nextn), "nextn_layer_offset out of range");
        // NextN layers are stored straight after the main ones: with 24 main layers and offset 0
        // the block is layer 24.
        const int il = int(n_layer) + off;
        const murel_layer& l = model.layers[size_t(il)];
        require(l.nextn.eh_proj != nullptr, "MTP block missing nextn.eh_proj");
        require(l.nextn.enorm != nullptr, "MTP block missing nextn.enorm");
        require(l.nextn.hnorm != nullptr, "MTP block missing nextn.hnorm");
        require(l.nextn.shared_head_norm != nullptr, "MTP block missing final norm");
        require(!ubatch.is_mixed(), "mixed token/embd ubatch is not supported here");

        ovra_tensor* h = nullptr;
        // The call returns the token embedding and hands the hidden state back through h, so it
        // has to come before the projection that joins the two.
        ovra_tensor* tok = build_inp_mtp(model.tok_embd, n_embd, il, &h);
        ovra_tensor* eh = build_mtp_eh_proj(l, tok, h, il);
        ovra_tensor* inp_pos = build_inp_pos();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        // A plain attention cache input is enough, since the block has no recurrent layer.
        llm_graph_input_attn_k* inp = build_inp_attn_k();

        ovra_tensor* cur = build_norm(eh, l.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "mtp_attn_norm", il);
        // The residual is the projected input eh, taken before the attention norm.
        ovra_tensor* x = ovra_add(ctx0, bailing3_attention(*this, l, cur, inp, inp_pos, il), eh);
        cb(x, "mtp_ffn_inp", il);
        ovra_tensor* z = murel_bailing::moe_block(*this, l, x, il, l.ffn_exp_probs_b, hparams.expert_gating_func);
        cb(z, "mtp_post_ffn", il);
        ovra_tensor* out = build_norm(z, l.nextn.shared_head_norm, nullptr, LLM_NORM_RMS, -1);
        cb(out, "h_nextn", -1);
        // Stored before the row selection, so the hidden state covers the whole micro-batch while
        // the logits below cover only the requested rows.
        res->t_h_nextn = out;
        if (inp_out_ids) out = ovra_get_rows(ctx0, out, inp_out_ids);
        // The block has a final norm of its own but shares the main model's output matrix.
        ovra_tensor* logits = ovra_mul_mat(ctx0, model.output, out);
        cb(logits, "result_output", -1);
        res->t_logits = logits;
        ovra_build_forward_expand(gf, logits);
    }
};

void murel_model_bailingmoe3::build_arch_graph(const llm_graph_params& params) const {
    // The graph type alone decides between the two graphs; any type other than MTP gets the main
    // one.
    if (params.gtype == LLM_GRAPH_TYPE_MTP) return build_graph_with<graph_mtp>(params);
    build_graph_with<graph>(params);
}
