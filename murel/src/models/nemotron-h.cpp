// The Nemotron-H hybrids: every main layer is a Mamba-2 mixer, an attention
// mixer, a dense or an expert feed-forward block; the expert variant may
// carry one next-token-prediction block.
#include "archs-mq3.h"

using namespace murel_mq;

// The KV head count, the feed-forward width and the recurrent flag derived from them decide what
// kind each main layer is. The tensor loader and the graph branch on them in the same order, so
// the three places have to change together. The SSM divisors are checked here, before the tensor
// shapes divide by them.
void murel_model_nemotron_h::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_u32(LLM_KV_SSM_CONV_KERNEL, hp.ssm_d_conv);
    ml.get_key_u32(LLM_KV_SSM_INNER_SIZE, hp.ssm_d_inner);
    ml.get_key_u32(LLM_KV_SSM_STATE_SIZE, hp.ssm_d_state);
    ml.get_key_u32(LLM_KV_SSM_TIME_STEP_RANK, hp.ssm_dt_rank);
    ml.get_key_u32(LLM_KV_SSM_GROUP_COUNT, hp.ssm_n_group);
    for (uint32_t il = 0; il < hp.n_layer_all; il++) {
        // A main layer with neither KV heads nor a feed-forward width is a Mamba-2 mixer. KV 0
        // with width 0 gives 1, KV 8 with width 0 leaves an attention layer, and a nonzero width
        // makes a feed-forward layer. Next-token blocks past n_layer() are set to 0 even when both
        // of their values are 0.
        hp.recurrent_layer_arr[il] = il < hp.n_layer() && hp.n_head_kv(il) == 0 && hp.n_ff(il) == 0 ? 1 : 0;
    }
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps);
    // The RMS epsilon is optional and falls back to the layer norm one, which therefore has to be
    // read first.
    if (!ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps, false)) {
        hp.f_norm_rms_eps = hp.f_norm_eps;
    }
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, false);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared, false);
    ml.get_key_bool(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    ml.get_key_f32(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key_u32(LLM_KV_MOE_LATENT_SIZE, hp.moe_latent_size, false);

    require_eps(*this, hp.f_norm_eps, "the layer norm epsilon");
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    bool any_recr = false, any_attn = false;
    for (uint32_t il = 0; il < hp.n_layer(); il++) {
        any_recr = any_recr || hp.is_recr(il);
        const bool attn = !hp.is_recr(il) && hp.n_ff(il) == 0;
        any_attn = any_attn || attn;
        // A layer that reaches the modulo has a nonzero KV count: with n_ff at 0, a zero KV count
        // would have marked it recurrent. For example, 32 heads over 8 KV heads pass, while 30
        // over 8 are refused.
        if (attn && (hp.n_head(il) == 0 || hp.n_head(il) % hp.n_head_kv(il) != 0)) {
            refuse(*this, murel_format("layer %u: %u heads are not a multiple of %u KV heads", il, hp.n_head(il),
                                       hp.n_head_kv(il)));
        }
    }
    // The scan splits the inner width into heads and groups.
    if (any_recr) {
        if (hp.ssm_d_conv == 0 || hp.ssm_d_state == 0)
            refuse(*this, "ssm convolution kernel and state size must be > 0");
        // The time-step rank acts as the head count. An inner width of 2048 with 32 heads gives 64
        // per head. The zero test stands first because it guards the modulo; the group test below
        // follows the same pattern.
        if (hp.ssm_dt_rank == 0 || hp.ssm_d_inner % hp.ssm_dt_rank != 0) {
            refuse(*this,
                   murel_format("ssm inner size %u is not divisible into %u heads", hp.ssm_d_inner, hp.ssm_dt_rank));
        }
        if (hp.ssm_n_group == 0 || hp.ssm_d_inner % hp.ssm_n_group != 0) {
            refuse(*this,
                   murel_format("ssm inner size %u is not divisible into %u groups", hp.ssm_d_inner, hp.ssm_n_group));
        }
    }
    // The next-token block has attention of its own, so head sizes matter even if no main layer
    // attends. A model with neither skips the check.
    if (any_attn || hp.n_layer_nextn > 0) check_head_sizes(*this, false);

    switch (hp.n_layer()) {
        case 52: type = size_label("31B.A3.5B"); break;
        case 56: type = size_label("9B"); break;
        case 88: {
            bool uneven = false;
            // Two models share the depth of 88 layers; they are told apart by whether some layer's
            // active expert count differs from layer 0's.
            for (uint32_t il = 1; il < hp.n_layer(); il++)
                uneven = uneven || hp.n_expert_used(il) != hp.n_expert_used(0);
            type = size_label(uneven ? "75B.A9B" : "120B.A12B");
            break;
        }
        default: type = 0;
    }
}

// Experts narrower than the model read and write through the latent projections,
// so a file that gives one of the pair without the other has no graph.
static void require_latent_pair(const murel_model_base& m, const murel_layer& l, int il, int64_t moe_n_embd) {
    // At equal width the experts work directly on the model state, and both projections may be
    // absent. With n_embd 4096 and experts 1024 wide, both are required.
    if (moe_n_embd == int64_t(m.hparams.n_embd)) return;
    if (!l.ffn_latent_down || !l.ffn_latent_up) {
        refuse(m, murel_format("layer %d: experts %lld wide need both ffn_latent_down and ffn_latent_up", il,
                                   (long long)moe_n_embd));
    }
}

// Each main layer gets the tensors of one kind, chosen by the tests the graph repeats; the
// next-token blocks come after them and hold attention and experts together. M carries the
// creation flags for main layers and X those for next-token blocks. A tensor may come back null,
// hence the null tests before the latent pair check.
void murel_model_nemotron_h::load_arch_tensors(murel_model_loader& ml) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, d_inner = hp.ssm_d_inner, d_state = hp.ssm_d_state;
    const int64_t n_group = hp.ssm_n_group, dt_rank = hp.ssm_dt_rank, d_conv = hp.ssm_d_conv;
    // One projection yields all that the Mamba-2 mixer needs: the gate (d_inner), the convolved
    // part (conv_dim, the inner state plus B and C at n_group * d_state each) and one time step
    // per head. With d_inner 8, two groups, d_state 4 and dt_rank 2, conv_dim is 8 + 16 = 24 and
    // d_in_proj is 24 + 8 + 2 = 34.
    const int64_t d_in_proj = 2 * d_inner + 2 * n_group * d_state + dt_rank;
    const int64_t conv_dim = d_inner + 2 * n_group * d_state;
    const int64_t moe_n_embd = hp.moe_latent_size != 0 ? hp.moe_latent_size : n_embd;
    const int64_t sh = hp.n_ff_shexp;
    const auto flags = nextn_tensor_flags(ml, LLM_TENSOR_ATTN_NORM);
    const int M = flags.first, X = flags.second, OPT = TENSOR_FLAG_OPTIONAL;

    create_embd_and_head(*this, true);
    // Main and next-token layers share this and differ in the flags they pass. Sizes are read per
    // layer, since head counts may differ between layers.
    auto qkv = [&](murel_layer& l, int il, int fl) {
        const int64_t n_q = int64_t(hp.n_embd_head_k(uint32_t(il))) * hp.n_head(uint32_t(il));
        create_tensor_qkv(l, il, n_embd, n_q, hp.n_embd_k_gqa(uint32_t(il)), hp.n_embd_v_gqa(uint32_t(il)), fl);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_q, n_embd}, fl);
        l.bo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "bias", il), {n_embd}, fl | OPT);
    };
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, M);
        if (hp.is_recr(i)) {
            l.ssm_in = create_tensor(tn(arch, LLM_TENSOR_SSM_IN, "weight", il), {n_embd, d_in_proj}, M);
            l.ssm_conv1d = create_tensor(tn(arch, LLM_TENSOR_SSM_CONV1D, "weight", il), {d_conv, conv_dim}, M);
            l.ssm_conv1d_b = create_tensor(tn(arch, LLM_TENSOR_SSM_CONV1D, "bias", il), {conv_dim}, OPT);
            l.ssm_dt_b = create_tensor(tn(arch, LLM_TENSOR_SSM_DT, "bias", il), {dt_rank}, M);
            l.ssm_a = create_tensor(tn(arch, LLM_TENSOR_SSM_A, nullptr, il), {1, dt_rank}, M);
            l.ssm_d = create_tensor(tn(arch, LLM_TENSOR_SSM_D, nullptr, il), {1, dt_rank}, M);
            // The division is exact because load_arch_hparams refuses an inner size that the group
            // count does not divide.
            l.ssm_norm = create_tensor(tn(arch, LLM_TENSOR_SSM_NORM, "weight", il), {d_inner / n_group, n_group}, M);
            l.ssm_out = create_tensor(tn(arch, LLM_TENSOR_SSM_OUT, "weight", il), {d_inner, n_embd}, M);
        } else if (hp.n_ff(i) != 0 && hp.n_expert != 0) {
            int64_t E = hp.n_expert;
            // A layer may hold fewer experts than the model-wide count. The router's second
            // dimension is the layer's own count; if the file has no such tensor, n_expert stands.
            if (const ovra_tensor* meta = ml.get_tensor_meta(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il).str())) {
                E = meta->ne[1];
            }
            // The layer needs at least as many experts as it uses, and no more than the model-wide
            // count. With n_expert 64 and 6 used, a router for 48 is accepted, while one for 4 or
            // 80 throws.
            if (E < int64_t(hp.n_expert_used(i)) || E > int64_t(hp.n_expert)) {
                throw std::runtime_error("Invalid per-layer Nemotron expert count");
            }
            // Without an explicit expert width, the width comes from a division by the used count,
            // so both being 0 must stop here.
            if (hp.n_ff_exp(i) == 0 && hp.n_expert_used(i) == 0) {
                throw std::runtime_error(
                    murel_format("%s: layer %d declares neither expert_feed_forward_length nor "
                                 "expert_used_count, cannot determine the expert FFN size",
                                 "load_arch_tensors", il));
            }
            // An explicit width wins. Otherwise n_ff counts as the total over the used experts:
            // 4096 with 8 used gives 512, while 4 with 8 used rounds down to 0 and is refused on
            // the next line.
            const int64_t F = hp.n_ff_exp(i) != 0 ? hp.n_ff_exp(i) : hp.n_ff(i) / hp.n_expert_used(i);
            if (F == 0) refuse(*this, murel_format("layer %d: expert width is 0", il));
            l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, E}, M);
            l.ffn_exp_probs_b = create_tensor(tn(arch, LLM_TENSOR_EXP_PROBS_B, "bias", il), {E}, M);
            l.ffn_latent_down =
                create_tensor(tn(arch, LLM_TENSOR_FFN_LATENT_DOWN, "weight", il), {n_embd, moe_n_embd}, OPT);
            l.ffn_latent_up =
                create_tensor(tn(arch, LLM_TENSOR_FFN_LATENT_UP, "weight", il), {moe_n_embd, n_embd}, OPT);
            l.ffn_down_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), {F, moe_n_embd, E}, M);
            l.ffn_up_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_EXPS, "weight", il), {moe_n_embd, F, E}, M);
            if (l.ffn_up_exps) require_latent_pair(*this, l, il, moe_n_embd);
            l.ffn_down_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), {sh, n_embd}, M);
            l.ffn_up_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_SHEXP, "weight", il), {n_embd, sh}, M);
        } else if (hp.n_ff(i) != 0) {
            const int64_t n_ff = hp.n_ff(i);
            l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd}, M);
            l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, n_ff}, M);
            l.ffn_down_b = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "bias", il), {n_embd}, OPT);
            l.ffn_up_b = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "bias", il), {n_ff}, OPT);
        } else {
            qkv(l, il, M);
        }
    }
    for (uint32_t i = hp.n_layer(); i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        // Unlike main layers, these blocks take the model-wide expert count without consulting the
        // router's shape in the file.
        const int64_t x = hp.n_expert;
        if (hp.n_ff_exp(i) == 0 && hp.n_expert_used(i) == 0) {
            throw std::runtime_error(
                murel_format("%s: layer %d declares neither expert_feed_forward_length nor "
                             "expert_used_count, cannot determine the expert FFN size",
                             "load_arch_tensors", il));
        }
        const int64_t F = hp.n_ff_exp(i) != 0 ? hp.n_ff_exp(i) : hp.n_ff(0) / hp.n_expert_used(i);
        l.nextn.enorm = create_tensor(tn(arch, LLM_TENSOR_NEXTN_ENORM, "weight", il), {n_embd}, X);
        l.nextn.hnorm = create_tensor(tn(arch, LLM_TENSOR_NEXTN_HNORM, "weight", il), {n_embd}, X);
        // Twice the model width goes in, because the embedding and the hidden state arrive side by
        // side.
        l.nextn.eh_proj = create_tensor(tn(arch, LLM_TENSOR_NEXTN_EH_PROJ, "weight", il), {2 * n_embd, n_embd}, X);
        l.nextn.shared_head_norm =
            create_tensor(tn(arch, LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", il), {n_embd}, X);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, X);
        qkv(l, il, X);
        l.attn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), {n_embd}, X);
        l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, x}, X);
        l.ffn_exp_probs_b = create_tensor(tn(arch, LLM_TENSOR_EXP_PROBS_B, "bias", il), {x}, X);
        l.ffn_latent_down =
            create_tensor(tn(arch, LLM_TENSOR_FFN_LATENT_DOWN, "weight", il), {n_embd, moe_n_embd}, X | OPT);
        l.ffn_latent_up =
            create_tensor(tn(arch, LLM_TENSOR_FFN_LATENT_UP, "weight", il), {moe_n_embd, n_embd}, X | OPT);
        l.ffn_down_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), {F, moe_n_embd, x}, X);
        l.ffn_up_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_EXPS, "weight", il), {moe_n_embd, F, x}, X);
        if (l.ffn_up_exps) require_latent_pair(*this, l, il, moe_n_embd);
        l.ffn_down_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), {sh, n_embd}, X);
        l.ffn_up_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_SHEXP, "weight", il), {n_embd, sh}, X);
        const int XO = X | OPT;
        l.ffn_down_exps_s = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_EXPS, "scale", il), {x}, XO);
        l.ffn_up_exps_s = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_EXPS, "scale", il), {x}, XO);
        l.ffn_down_exps_in_s = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_EXPS, "input_scale", il), {x}, XO);
        l.ffn_up_exps_in_s = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_EXPS, "input_scale", il), {x}, XO);
        l.ffn_down_shexp_s = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_SHEXP, "scale", il), {1}, XO);
        l.ffn_up_shexp_s = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_SHEXP, "scale", il), {1}, XO);
        l.ffn_down_shexp_in_s = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_SHEXP, "input_scale", il), {1}, XO);
        l.ffn_up_shexp_in_s = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_SHEXP, "input_scale", il), {1}, XO);
    }
}

#include "mamba-base.h"
#include "murel-graph-context.h"

struct murel_model_nemotron_h::graph : llm_build_mamba_base {
    // The whole graph is built in the constructor. A layer is a single normed step, be it Mamba-2,
    // attention or feed-forward, with one residual around it.
    explicit graph(const llm_graph_params& params) : llm_build_mamba_base(params) {
        require_main_layers(static_cast<const murel_model_base&>(model));
        const int64_t d = n_embd_head_v;
        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        ovra_build_forward_expand(gf, inpL);
        llm_graph_input_mem_hybrid* inp = build_inp_mem_hybrid();
        ovra_tensor* inp_out_ids = llm_build_inp_out_ids(params);
        // The extra slot at index n_layer asks for the output of the last main layer. The size
        // test has to precede the indexing, since the vector may be shorter.
        const bool capture_final =
            cparams.embeddings_layer_inp.size() > size_t(n_layer) && cparams.embeddings_layer_inp[size_t(n_layer)];
        const bool nextn_unmasked = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;
        const float kq_scale =
            hparams.f_attention_scale != 0.0f ? hparams.f_attention_scale : 1.0f / std::sqrt(float(d));
        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            const uint32_t i = uint32_t(il);
            res->t_layer_inp[size_t(il)] = inpL;
            ovra_tensor* cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            if (hparams.is_recr(i)) {
                cur = build_mamba2_layer(inp->get_recr(), cur, ubatch, il);
            } else if (hparams.n_ff(i) != 0) {
                cur = build_ffn_layer(cur, il);
            } else {
                // Queries and keys go to attention as they come from the projections: this graph
                // applies no rotary step and builds no position input.
                llm_qkv qkv = build_qkv(l, cur, d, hparams.n_head(i), hparams.n_head_kv(i), il);
                cur = build_attn(inp->get_attn(), l.wo, l.bo, l.wo_s, qkv.q, qkv.k, qkv.v, nullptr, nullptr, nullptr,
                                 kq_scale, il);
                cb(cur, "attn_out", il);
            }
            // Rows without output are dropped at one of three points. Normally that is here, on
            // both operands of the residual. If the final layer state is captured, the rows must
            // survive until after the capture. If unmasked next-token embeddings are wanted, the
            // choice is left to build_nextn_output_norm, which gets the ids and the flag. A second
            // cut would apply the ids to rows that are already renumbered.
            if (il == n_layer - 1 && !nextn_unmasked && !capture_final) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
            }
            inpL = ovra_add(ctx0, cur, inpL);
            cb(inpL, "nemotron_h_block_out", il);
        }
        if (capture_final) {
            res->t_layer_inp[size_t(n_layer)] = inpL;
            if (!nextn_unmasked) inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
        }
        ovra_tensor* cur = build_nextn_output_norm(inpL, model.output_norm, LLM_NORM_RMS, inp_out_ids, nextn_unmasked);
        cur = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }

    // The dense or expert feed-forward step of a layer, before its residual.
    ovra_tensor* build_ffn_layer(ovra_tensor* cur, int il) const {
        const murel_layer& l = model.layers[size_t(il)];
        if (l.ffn_gate_inp) {
            // The experts may read a narrower x, while the router and the shared expert still read
            // cur, so cur must not be replaced before both have used it.
            ovra_tensor* x = l.ffn_latent_down ? ovra_mul_mat(ctx0, l.ffn_latent_down, cur) : cur;
            // The router reads the full-width input.
            ovra_tensor* logits = build_lora_mm(l.ffn_gate_inp, cur);
            cb(logits, "ffn_moe_logits", il);
            // The expert count comes from the tensor's last dimension, because a layer may hold
            // fewer than n_expert. The logits are passed in ready made: the router weights expect
            // n_embd inputs and could not multiply a latent-width x.
            ovra_tensor* moe = build_moe_ffn(
                x, l.ffn_gate_inp, l.ffn_up_exps, nullptr, l.ffn_down_exps, l.ffn_exp_probs_b, l.ffn_up_exps->ne[2],
                hparams.n_expert_used(uint32_t(il)), LLM_FFN_RELU_SQR, hparams.expert_weights_norm,
                hparams.expert_weights_scale, LLM_EXPERT_GATING_FUNC_SIGMOID, il, logits);
            cb(moe, "ffn_moe_out", il);
            if (l.ffn_latent_up) moe = ovra_mul_mat(ctx0, l.ffn_latent_up, moe);
            ovra_tensor* sh =
                build_ffn(cur, l.ffn_up_shexp, nullptr, l.ffn_up_shexp_s, nullptr, nullptr, nullptr, l.ffn_down_shexp,
                          nullptr, l.ffn_down_shexp_s, nullptr, LLM_FFN_RELU_SQR, LLM_FFN_PAR, il);
            cb(sh, "ffn_shexp", il);
            cur = ovra_add(ctx0, moe, sh);
        } else {
            cur = build_ffn(cur, l.ffn_up, l.ffn_up_b, l.ffn_up_s, nullptr, nullptr, nullptr, l.ffn_down, l.ffn_down_b,
                            l.ffn_down_s, nullptr, LLM_FFN_RELU_SQR, LLM_FFN_PAR, il);
        }
        cb(cur, "ffn_out", il);
        cur = build_cvec(cur, il);
        cb(cur, "l_out", il);
        return cur;
    }
};

void murel_model_nemotron_h::build_arch_graph(const llm_graph_params& params) const { graph g(params); }

// The next-token block: the token's embedding and the hidden state it
// continues from, joined and projected, then one attention and one expert layer.
struct murel_model_nemotron_h_moe::graph_mtp : llm_graph_context {
    // Works on the block stored right after the main layers. Most preconditions throw before the
    // first graph node is made; the final head norm and the output projection are checked where
    // they are used.
    explicit graph_mtp(const llm_graph_params& params) : llm_graph_context(params) {
        const auto require = [](bool ok, const char* what) {
            if (!ok) throw std::runtime_error(what);
        };
        require(hparams.n_layer_nextn == 1, "NEMOTRON_H_MOE MTP currently supports a single MTP block");
        const int64_t d = n_embd_head_v;
        // One head width d serves the projections and the scale, so key and value heads must agree
        // on it.
        require(d == n_embd_head_k, "n_embd_head == hparams.n_embd_head_k()");
        // Next-token blocks follow the main layers in the same array, so after 52 main layers (0
        // to 51) the block is layer 52.
        const int il = n_layer;
        const murel_layer& l = model.layers[size_t(il)];
        require(l.nextn.eh_proj && l.nextn.enorm && l.nextn.hnorm,
                "layer.nextn.eh_proj && layer.nextn.enorm && layer.nextn.hnorm");
        require(l.ffn_gate_inp != nullptr, "layer.ffn_gate_inp");
        ovra_tensor* table = l.nextn.embed_tokens ? l.nextn.embed_tokens : model.tok_embd;
        require(table != nullptr, "NEMOTRON_H_MOE MTP requires token embeddings");
        require(!ubatch.is_mixed(), "mixed token/embd ubatch is not supported here");

        ovra_tensor* h = nullptr;
        ovra_tensor* tok = build_inp_mtp(table, n_embd, il, &h);
        ovra_tensor* inp_out_ids = llm_build_inp_out_ids(params);
        llm_graph_input_attn_kv* inp_attn = build_inp_attn_kv();
        const bool nextn_unmasked = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;

        ovra_tensor* x = build_mtp_eh_proj(l, tok, h, il);
        ovra_tensor* cur = build_norm(x, l.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "mtp_attn_norm", il);
        const uint32_t i = uint32_t(il);
        const float kq_scale =
            hparams.f_attention_scale != 0.0f ? hparams.f_attention_scale : 1.0f / std::sqrt(float(d));
        llm_qkv qkv = build_qkv(l, cur, d, hparams.n_head(i), hparams.n_head_kv(i), il);
        cur = build_attn(inp_attn, l.wo, l.bo, l.wo_s, qkv.q, qkv.k, qkv.v, nullptr, nullptr, nullptr, kq_scale, il);
        cb(cur, "mtp_attn_out", il);
        ovra_tensor* b = ovra_add(ctx0, cur, x);
        cb(b, "mtp_attn_residual", il);
        // Without the unmasked request, rows are cut here, so the expert step handles output rows
        // alone; with it, the cut waits until t_h_nextn is set. Exactly one of the two cuts runs.
        if (!nextn_unmasked) b = ovra_get_rows(ctx0, b, inp_out_ids);
        ovra_tensor* c = build_norm(b, l.attn_post_norm, nullptr, LLM_NORM_RMS, il);
        cb(c, "mtp_attn_post_norm", il);
        // The router reads the full-width state, before any latent projection.
        ovra_tensor* logits = build_lora_mm(l.ffn_gate_inp, c);
        cb(logits, "mtp_ffn_moe_logits", il);
        // The shared expert, like the router above, has to be built before c is overwritten by its
        // latent projection: both expect inputs of model width.
        ovra_tensor* sh =
            build_ffn(c, l.ffn_up_shexp, nullptr, l.ffn_up_shexp_s, nullptr, nullptr, nullptr, l.ffn_down_shexp,
                      nullptr, l.ffn_down_shexp_s, nullptr, LLM_FFN_RELU_SQR, LLM_FFN_PAR, il);
        cb(sh, "mtp_ffn_shexp", il);
        if (l.ffn_latent_down) c = ovra_mul_mat(ctx0, l.ffn_latent_down, c);
        ovra_tensor* moe = build_moe_ffn(c, l.ffn_gate_inp, l.ffn_up_exps, nullptr, l.ffn_down_exps,
                                         l.ffn_exp_probs_b, n_expert, hparams.n_expert_used(0), LLM_FFN_RELU_SQR,
                                         hparams.expert_weights_norm, hparams.expert_weights_scale,
                                         LLM_EXPERT_GATING_FUNC_SIGMOID, il, logits);
        cb(moe, "mtp_ffn_moe_out", il);
        if (l.ffn_latent_up) moe = ovra_mul_mat(ctx0, l.ffn_latent_up, moe);
        cur = ovra_add(ctx0, moe, sh);
        cb(cur, "mtp_ffn_out", il);
        cur = ovra_add(ctx0, cur, b);
        cb(cur, "mtp_post_ffn", il);

        require(l.nextn.shared_head_norm != nullptr, "NEMOTRON_H_MOE MTP: missing final head norm");
        cur = build_norm(cur, l.nextn.shared_head_norm, nullptr, LLM_NORM, -1);
        cb(cur, "h_nextn", -1);
        // Stored ahead of the late cut: in the unmasked case it keeps every row, otherwise it
        // holds the output rows that were selected earlier.
        res->t_h_nextn = cur;
        if (nextn_unmasked) cur = ovra_get_rows(ctx0, cur, inp_out_ids);
        ovra_tensor* head = l.nextn.shared_head_head ? l.nextn.shared_head_head : model.output;
        // The scale has to belong to the head it is applied with, so both choices test
        // shared_head_head.
        ovra_tensor* head_s = l.nextn.shared_head_head ? l.nextn.shared_head_head_s : model.output_s;
        require(head != nullptr, "NEMOTRON_H_MOE MTP requires an output projection");
        cur = build_lora_mm(head, cur, head_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

// The next-token graph type gets its own builder, and any other type falls through to the
// main-layer graph. The builders leave their results in res and gf, so the local object may end
// with the call.
void murel_model_nemotron_h_moe::build_arch_graph(const llm_graph_params& params) const {
    if (params.gtype == LLM_GRAPH_TYPE_MTP) {
        graph_mtp g(params);
        return;
    }
    graph g(params);
}
