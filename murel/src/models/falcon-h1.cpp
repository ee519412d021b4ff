// The falcon-h1 hybrid: every layer runs attention and a Mamba-2 mixer side
// by side on the same normed input, adds both to the residual, then a SwiGLU
// feed-forward block.
#include "archs-di.h"
#include "mamba-base.h"

using namespace murel_mq;

// Loads and builds a hybrid decoder in which attention and a state-space mixer read the same layer
// input. The metadata stage checks that the mixer's inner width splits evenly into heads and
// groups, since the tensor stage divides by them to get its shapes. The graph takes one hybrid
// memory input and draws the attention part and the recurrent part from it. In each layer the two
// branch results are summed, added to the residual and passed through the feed-forward block,
// whose output is the next layer's input.
void murel_model_falcon_h1::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    ml.get_key_u32(LLM_KV_SSM_CONV_KERNEL, hp.ssm_d_conv);
    ml.get_key_u32(LLM_KV_SSM_INNER_SIZE, hp.ssm_d_inner);
    ml.get_key_u32(LLM_KV_SSM_STATE_SIZE, hp.ssm_d_state);
    // Despite the name, this value serves as the number of mixer heads in the checks and tensor
    // shapes below.
    ml.get_key_u32(LLM_KV_SSM_TIME_STEP_RANK, hp.ssm_dt_rank);
    ml.get_key_u32(LLM_KV_SSM_GROUP_COUNT, hp.ssm_n_group);
    // Each layer is marked recurrent because each runs the mixer and needs its state, although it
    // runs attention as well.
    hp.recurrent_layer_arr.fill(1);
    // the scan splits the inner width into heads and groups
    if (hp.ssm_d_conv == 0 || hp.ssm_d_state == 0) refuse(*this, "ssm convolution kernel and state size must be > 0");
    // The zero test comes first so that the modulo never divides by 0. An inner size of 1536 with
    // 24 heads passes and gives 64 per head.
    if (hp.ssm_dt_rank == 0 || hp.ssm_d_inner % hp.ssm_dt_rank != 0) {
        refuse(*this, murel_format("ssm inner size %u is not divisible into %u heads", hp.ssm_d_inner, hp.ssm_dt_rank));
    }
    // Groups have to divide both the inner size and the head count: 1536 and 24 with 2 groups give
    // 768 and 12, while 5 groups are refused.
    if (hp.ssm_n_group == 0 || hp.ssm_d_inner % hp.ssm_n_group != 0 || hp.ssm_dt_rank % hp.ssm_n_group != 0) {
        refuse(*this, murel_format("ssm inner size %u and %u heads are not divisible into %u groups", hp.ssm_d_inner,
                                   hp.ssm_dt_rank, hp.ssm_n_group));
    }
    check_heads(*this, false);
    check_head_sizes(*this, false);
    switch (hp.n_layer()) {
        case 24: type = size_label("1.5B"); break;
        case 32: type = size_label("3B"); break;
        case 36: type = size_label("0.5B"); break;
        case 44: type = size_label("7B"); break;
        case 66: type = size_label("1B"); break;
        case 72: type = size_label("34B"); break;
        default: type = 0;
    }
}

void murel_model_falcon_h1::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, n_ff = hp.n_ff(0), V = n_vocab(*this);
    const int64_t D = hp.ssm_d_inner, N = hp.ssm_d_state, Gs = hp.ssm_n_group, Hs = hp.ssm_dt_rank, K = hp.ssm_d_conv;
    // Width that goes through the convolution: the inner width plus two state-sized parameter sets
    // per group. With D = 1536, Gs = 2 and N = 256 this is 1536 + 1024 = 2560.
    const int64_t C = D + 2 * Gs * N;
    const int64_t dk = hp.n_embd_head_k(0), dv = hp.n_embd_head_v(0), H = hp.n_head(0), Hkv = hp.n_head_kv(0);
    const int OPT = TENSOR_FLAG_OPTIONAL;
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, V}, 0);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n_embd, V}, OPT);
    // The graph multiplies by model.output without a test, so a file that has no output matrix
    // needs the tied one.
    if (!output) create_tied_head(*this);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        // One projection yields the mixer's inputs together: the C channels for the convolution,
        // another D for the gate and one time step per head. With the sizes above and 24 heads
        // that is 3072 + 1024 + 24 = 4120.
        l.ssm_in = create_tensor(tn(arch, LLM_TENSOR_SSM_IN, "weight", il), {n_embd, 2 * D + 2 * Gs * N + Hs}, 0);
        l.ssm_conv1d = create_tensor(tn(arch, LLM_TENSOR_SSM_CONV1D, "weight", il), {K, C}, 0);
        l.ssm_conv1d_b = create_tensor(tn(arch, LLM_TENSOR_SSM_CONV1D, "bias", il), {C}, OPT);
        l.ssm_dt_b = create_tensor(tn(arch, LLM_TENSOR_SSM_DT, "bias", il), {Hs}, 0);
        l.ssm_a = create_tensor(tn(arch, LLM_TENSOR_SSM_A, nullptr, il), {1, Hs}, 0);
        l.ssm_d = create_tensor(tn(arch, LLM_TENSOR_SSM_D, nullptr, il), {1, Hs}, 0);
        l.ssm_norm = create_tensor(tn(arch, LLM_TENSOR_SSM_NORM, "weight", il), {D / Gs, Gs}, OPT);
        l.ssm_out = create_tensor(tn(arch, LLM_TENSOR_SSM_OUT, "weight", il), {D, n_embd}, 0);
        create_tensor_qkv(l, il, n_embd, H * dk, dk * Hkv, Hkv * dv, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {H * dk, n_embd}, 0);
        // Accepted when present but not stored; the graph passes a null bias to the attention.
        create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "bias", il), {n_embd}, OPT);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, nullptr, il), {n_embd}, 0);
        l.rope_freqs = create_tensor(tn(arch, LLM_TENSOR_ROPE_FREQS, "weight", il), {int64_t(hp.n_rot(0) / 2)},
                                     OPT | (i != 0 ? TENSOR_FLAG_DUPLICATE : 0));
        create_swiglu(*this, l, il, n_ff);
        l.ffn_gate_b = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE, "bias", il), {n_ff}, OPT);
        l.ffn_up_b = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "bias", il), {n_ff}, OPT);
        l.ffn_down_b = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "bias", il), {n_embd}, OPT);
    }
}

struct murel_model_falcon_h1::graph : llm_build_mamba_base {
    explicit graph(const llm_graph_params& params) : llm_build_mamba_base(params) {
        const int64_t d = n_embd_head_v;
        // A stored scale of 0 means none was given, and the usual inverse square root of the head
        // size applies: 64 gives 0.125.
        const float kq_scale =
            hparams.f_attention_scale != 0.0f ? hparams.f_attention_scale : 1.0f / std::sqrt(float(d));
        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        ovra_tensor* inp_pos = build_inp_pos();
        llm_graph_input_mem_hybrid* inp = build_inp_mem_hybrid();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        for (int il = 0; il < int(n_layer); il++) {
            const murel_layer& l = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = inpL;
            ovra_tensor* x = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(x, "attn_norm", il);
            llm_qkv p = build_qkv(l, x, d, n_head, n_head_kv, il);
            // Rotation applies to queries and keys; the values are merely labelled as post-rope
            // below and stay unrotated.
            p.q = build_rope(p.q, inp_pos, il);
            p.k = build_rope(p.k, inp_pos, il);
            cb(p.q, "Qcur-post-rope", il);
            cb(p.k, "Kcur-post-rope", il);
            cb(p.v, "Vcur-post-rope", il);
            ovra_tensor* att = build_attn(inp->get_attn(), l.wo, nullptr, l.wo_s, p.q, p.k, p.v, nullptr, nullptr,
                                          nullptr, kq_scale, il);
            cb(att, "attn_out", il);
            // Starts again from inpL and not from att, so the mixer does not see the attention
            // result and the branches stay parallel.
            ovra_tensor* s = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(s, "ssm_in", il);
            ovra_tensor* ssm = build_mamba2_layer(inp->get_recr(), s, ubatch, il);
            cb(ssm, "ssm_out", il);
            ovra_tensor* mix = ovra_add(ctx0, att, ssm);
            cb(mix, "layer_out", il);
            ovra_tensor* cur = ovra_add(ctx0, mix, inpL);
            // Rows are dropped after both branches, because the cache and the recurrent state need
            // every token of the micro-batch. The residual is already added, so one selection is
            // enough, and the last feed-forward block runs on the requested rows alone: 1 output
            // out of 512 tokens leaves 1 row.
            if (il == n_layer - 1) cur = ovra_get_rows(ctx0, cur, inp_out_ids);
            cb(cur, "ffn_inp", il);
            ovra_tensor* h = build_norm(cur, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(h, "ffn_norm", il);
            ovra_tensor* ffn = build_ffn(h, l.ffn_up, l.ffn_up_b, l.ffn_up_s, l.ffn_gate, l.ffn_gate_b, l.ffn_gate_s,
                                         l.ffn_down, l.ffn_down_b, l.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR,
                                         il);
            cb(ffn, "ffn_out", il);
            cur = build_cvec(ovra_add(ctx0, ffn, cur), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        ovra_tensor* cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        cur = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

void murel_model_falcon_h1::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
