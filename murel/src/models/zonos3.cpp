// The hybrid decoder with residual mixing: gated delta-net layers, gated
// attention every few layers, latent-width experts after a dense lead, and
// each sub-layer fed a soft-max mixture over the stack of earlier outputs.
#include "archs-jz4.h"
#include "archs-mq.h"
#include "delta-net-base.h"
#include "graph-helpers.h"
#include "models.h"

#include "murel-graph-context.h"
#include "murel-impl.h"
#include "murel-memory-hybrid.h"
#include "murel-memory-recurrent.h"

#include <cmath>
#include <stdexcept>

using murel_mq::refuse;
using murel_mq::tn;

// Reads the sizes and checks those that the layer kinds in this model need, so a model without
// delta-net layers is not refused over delta-net values, nor one without attention layers over
// attention heads.
void murel_model_zonos3::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    murel_hybrid::load_ssm_hparams(ml, hp);
    // A per-layer list of recurrent flags wins. Without one, the interval key is read and a zero
    // is refused before load_recurrent_flags fills the flags.
    if (!ml.get_key_or_arr_u32(LLM_KV_ATTENTION_RECURRENT_LAYERS, hp.recurrent_layer_arr, hp.n_layer_all, false)) {
        uint32_t interval = 0;
        ml.get_key_u32(LLM_KV_FULL_ATTENTION_INTERVAL, interval);
        if (interval == 0) throw std::runtime_error("zonos3: full_attention_interval must be > 0");
        murel_hybrid::load_recurrent_flags(ml, hp);
    }
    ml.get_key_u32(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead);
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, true);
    ml.get_key_u32(LLM_KV_MOE_LATENT_SIZE, hp.moe_latent_size);
    hp.expert_gating_func = LLM_EXPERT_GATING_FUNC_SOFTMAX_WEIGHT;
    hp.expert_weights_norm = false;

    murel_mq::require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    bool any_recr = false, any_attn = false;
    for (uint32_t i = 0; i < hp.n_layer(); i++) (hp.is_recr(i) ? any_recr : any_attn) = true;
    if (any_recr) {
        // The delta net borrows state-space fields: ssm_n_group is the number of key heads,
        // ssm_dt_rank that of value heads and ssm_d_state the key head size.
        const uint32_t nk = hp.ssm_n_group, nv = hp.ssm_dt_rank;
        // The graph views q, k and v as equal thirds of the convolved projection.
        if (nv == 0 || hp.ssm_d_inner % nv != 0) {
            refuse(*this, murel_format("%u value heads do not divide the delta-net inner size %u", nv,
                                       hp.ssm_d_inner));
        }
        if (nk != nv) refuse(*this, murel_format("num_k_heads == num_v_heads does not hold (%u, %u)", nk, nv));
        // With equal head counts this also makes the key width nk * dk equal to ssm_d_inner: 16
        // heads of 64 give 1024 for Q, K and V alike, which the 3 * di shapes of the projection
        // and the filter need.
        if (hp.ssm_d_state != hp.ssm_d_inner / nv) {
            refuse(*this, murel_format("the key head size %u differs from the value head size %u", hp.ssm_d_state,
                                       hp.ssm_d_inner / nv));
        }
        murel_hybrid::check_hybrid_hparams(hp, true);
    }
    if (any_attn) {
        murel_mq::check_head_sizes(*this, false);
        murel_mq::check_heads(*this, false);
    }
    if (hp.n_layer_dense_lead < hp.n_layer()) {
        murel_mq::check_experts(*this, "");
        murel_mq::check_gating(*this);
        if (hp.n_ff_exp(0) == 0 || hp.moe_latent_size == 0) {
            refuse(*this, murel_format("expert width %u and latent size %u must be > 0", hp.n_ff_exp(0),
                                       hp.moe_latent_size));
        }
    }
    type = hp.n_layer() == 11 ? murel_mq::size_label("0.8B") : 0;
}

void murel_model_zonos3::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n = hp.n_embd, V = murel_mq::n_vocab(*this);
    if (hp.n_vocab == 0) hparams.n_vocab = uint32_t(V);
    const int64_t di = hp.ssm_d_inner, nv = hp.ssm_dt_rank;
    const int64_t E = hp.n_expert, F = hp.n_ff_exp(0), L = hp.moe_latent_size;
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n, V}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n}, 0);
    output_res_score = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_RES_SCORE, "weight"), {n}, 0);
    // The output projection is the token embedding again, requested under the same name with the
    // duplicate flag.
    output = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n, V}, TENSOR_FLAG_DUPLICATE);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n}, 0);
        l.attn_res_score = create_tensor(tn(arch, LLM_TENSOR_ATTN_RES_SCORE, "weight", il), {n}, 0);
        l.ffn_res_score = create_tensor(tn(arch, LLM_TENSOR_FFN_RES_SCORE, "weight", il), {n}, 0);
        // attn_gate differs by layer kind: di outputs here gate single channels, nh outputs in the
        // attention branch gate whole heads.
        if (hp.is_recr(i)) {
            l.wqkv = create_tensor(tn(arch, LLM_TENSOR_ATTN_QKV, "weight", il), {n, 3 * di}, 0);
            l.attn_gate = create_tensor(tn(arch, LLM_TENSOR_ATTN_GATE, "weight", il), {n, di}, 0);
            l.ssm_conv1d = create_tensor(tn(arch, LLM_TENSOR_SSM_CONV1D, "weight", il), {int64_t(hp.ssm_d_conv), 3 * di}, 0);
            l.ssm_dt_b = create_tensor(tn(arch, LLM_TENSOR_SSM_DT, "bias", il), {nv}, 0);
            l.ssm_a = create_tensor(tn(arch, LLM_TENSOR_SSM_A_NOSCAN, nullptr, il), {nv}, 0);
            l.ssm_alpha = create_tensor(tn(arch, LLM_TENSOR_SSM_ALPHA, "weight", il), {n, nv}, 0);
            l.ssm_beta = create_tensor(tn(arch, LLM_TENSOR_SSM_BETA, "weight", il), {n, nv}, 0);
            l.ssm_norm = create_tensor(tn(arch, LLM_TENSOR_SSM_NORM, "weight", il), {int64_t(hp.ssm_d_state)}, 0);
            l.ssm_out = create_tensor(tn(arch, LLM_TENSOR_SSM_OUT, "weight", il), {di, n}, 0);
        } else {
            const int64_t hd = hp.n_embd_head_k(i), nh = hp.n_head(i), n_q = hd * nh;
            create_tensor_qkv(l, il, n, n_q, hp.n_embd_k_gqa(i), hp.n_embd_v_gqa(i), 0);
            l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_q, n}, 0);
            l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {hd, nh}, 0);
            l.attn_gate = create_tensor(tn(arch, LLM_TENSOR_ATTN_GATE, "weight", il), {n, nh}, 0);
        }
        // ffn_gate_inp is created for expert layers alone; build_ffn_block tells the two kinds
        // apart by whether it is null.
        if (i < hp.n_layer_dense_lead) {
            const int64_t ff = hp.n_ff(i);
            l.ffn_gate = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE, "weight", il), {n, ff}, 0);
            l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n, ff}, 0);
            l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {ff, n}, 0);
        } else {
            l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n, E}, 0);
            l.ffn_exp_probs_b = create_tensor(tn(arch, LLM_TENSOR_EXP_PROBS_B, "bias", il), {E}, 0);
            l.ffn_latent_down = create_tensor(tn(arch, LLM_TENSOR_FFN_LATENT_DOWN, "weight", il), {n, L}, 0);
            l.ffn_latent_up = create_tensor(tn(arch, LLM_TENSOR_FFN_LATENT_UP, "weight", il), {L, n}, 0);
            l.ffn_gate_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_EXPS, "weight", il), {L, F, E}, 0);
            l.ffn_up_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_EXPS, "weight", il), {L, F, E}, 0);
            l.ffn_down_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), {F, L, E}, 0);
        }
    }
}

// Builds a decoder without a running residual sum. Each sub-layer output is pushed on history, and
// the input of every sub-layer and of the output norm is a fresh mixture of all entries so far.
// Delta-net layers carry state in the recurrent part of the hybrid memory, attention layers use
// its KV part.
struct murel_model_zonos3::graph : llm_build_delta_net_base {
    ovra_tensor* history = nullptr;  // [n_embd, k, n_tokens]: the sub-layer outputs so far

    explicit graph(const llm_graph_params& params) : llm_build_delta_net_base(params) {
        const murel_hparams& hp = hparams;
        const float eps = hp.f_norm_rms_eps;
        ovra_tensor* x = build_inp_embd(model.tok_embd, 1.0f);
        llm_graph_input_mem_hybrid* inp = build_inp_mem_hybrid();
        ovra_tensor* inp_pos = build_inp_pos();
        ovra_tensor* inp_out_ids = build_inp_out_ids();

        ovra_tensor* e = ovra_rms_norm(ctx0, x, eps);
        cb(e, "emb_norm", -1);
        // The normed embedding is entry 0. It has to be pushed before the loop because
        // build_res_mix reads the shape of history.
        push(e);
        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            // Layer il finds 1 + 2 * il entries here and one more at its feed-forward mix: 7 and 8
            // for il = 3.
            ovra_tensor* h = build_res_mix(l.attn_res_score, il);
            ovra_tensor* cur = build_norm(h, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            ovra_tensor* a = hp.is_recr(uint32_t(il)) ? build_gated_delta_net(inp->get_recr(), cur, il)
                                                      : build_gated_attention(inp->get_attn(), cur, inp_pos, il);
            cb(a, "attn_out", il);
            push(a);
            h = build_res_mix(l.ffn_res_score, il);
            cur = build_norm(h, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            // The control vector is applied before the push, so later mixtures score and sum the
            // steered output.
            ovra_tensor* d = build_cvec(build_ffn_block(cur, il), il);
            cb(d, "l_out", il);
            push(d);
        }
        ovra_tensor* y = build_res_mix(static_cast<const murel_model_zonos3&>(model).output_res_score, -1);
        // Rows are cut to the requested outputs this late because push and build_res_mix reshape
        // to n_tokens; cutting inside the last layer would break those shapes.
        if (inp_out_ids) y = ovra_get_rows(ctx0, y, inp_out_ids);
        y = build_norm(y, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(y, "result_norm", -1);
        res->t_embd = y;
        y = build_lora_mm(model.output, y, model.output_s);
        cb(y, "result_output", -1);
        res->t_logits = y;
        ovra_build_forward_expand(gf, y);
    }

    // Adds a sub-layer output as one more entry along the second dimension. The concatenation
    // makes a new tensor, so a mixture built earlier still refers to the shorter stack it was
    // built from.
    void push(ovra_tensor* t) {
        ovra_tensor* t3 = ovra_reshape_3d(ctx0, t, n_embd, 1, n_tokens);
        history = history ? ovra_concat(ctx0, history, t3, 1) : t3;
    }

    // Scores of the normed entries, soft-max over the stack, weighted sum of the raw entries.
    ovra_tensor* build_res_mix(ovra_tensor* w, int il) const {
        const int64_t k = history->ne[1];
        // w broadcasts over entries and tokens, so the row sum is the dot product of w with each
        // normed entry, one score per entry and token.
        ovra_tensor* s = ovra_sum_rows(ctx0, ovra_mul(ctx0, ovra_rms_norm(ctx0, history, hparams.f_norm_rms_eps), w));
        // The entries become the first dimension, over which the soft-max runs, so the weights of
        // a token sum to 1. With k = 1 the weight is 1 and the mixture is the embedding entry
        // itself.
        ovra_tensor* p = ovra_soft_max(ctx0, ovra_reshape_2d(ctx0, s, k, n_tokens));
        cb(p, "attn_res_probs", il);
        return ovra_reshape_2d(ctx0, ovra_dsv4_hc_pre(ctx0, history, p), n_embd, n_tokens);
    }

    // Normed Q and K meet a sigmoid gate per head that is computed from the same input x.
    // build_attn gets no output matrix, because the gate has to act on separate heads before wo
    // mixes them.
    ovra_tensor* build_gated_attention(llm_graph_input_attn_kv* inp, ovra_tensor* x, ovra_tensor* inp_pos,
                                       int il) const {
        const murel_layer& l = model.layers[size_t(il)];
        const uint32_t u = uint32_t(il);
        const int64_t hd = hparams.n_embd_head_v(u), nh = hparams.n_head(u), nkv = hparams.n_head_kv(u);
        llm_qkv p = build_qkv_ext(l, x, hd, nh, hd, nkv, hd, nkv, il, false);
        ovra_tensor* g = ovra_sigmoid(ctx0, build_lora_mm(l.attn_gate, x));
        g = ovra_reshape_3d(ctx0, g, 1, nh, n_tokens);
        cb(g, "attn_gate", il);
        // Q has a learned scale per head and channel after the norm; K has none. Both are normed
        // before the rotary step, which keeps their lengths.
        ovra_tensor* q = ovra_mul(ctx0, ovra_rms_norm(ctx0, ovra_reshape_3d(ctx0, p.q, hd, nh, n_tokens), 1e-6f),
                                  l.attn_q_norm);
        cb(q, "Qcur_normed", il);
        ovra_tensor* k = ovra_rms_norm(ctx0, ovra_reshape_3d(ctx0, p.k, hd, nkv, n_tokens), 1e-6f);
        cb(k, "Kcur_normed", il);
        ovra_tensor* v = ovra_reshape_3d(ctx0, p.v, hd, nkv, n_tokens);
        q = build_rope(q, inp_pos, il);
        k = build_rope(k, inp_pos, il);
        cb(q, "Qcur", il);
        cb(k, "Kcur", il);
        cb(v, "Vcur", il);
        ovra_tensor* o = build_attn(inp, nullptr, nullptr, nullptr, q, k, v, nullptr, nullptr, nullptr,
                                    1.0f / std::sqrt(float(hd)), il);
        cb(o, "attn_pregate", il);
        // The gate has size 1 in the channel dimension and broadcasts over hd, so one number
        // scales a whole head.
        o = ovra_mul(ctx0, ovra_reshape_3d(ctx0, o, hd, nh, n_tokens), g);
        o = ovra_reshape_2d(ctx0, o, hd * nh, n_tokens);
        cb(o, "attn_gated", il);
        return build_lora_mm(l.wo, o, l.wo_s);
    }

    // Linear attention whose memory is one dv x dv matrix per head and sequence instead of a cache
    // that grows with the tokens. x gives a joint Q, K, V projection plus z, beta and gate; Q, K
    // and V pass a short convolution, build_delta_net runs the recurrence, and z gates the result.
    ovra_tensor* build_gated_delta_net(llm_graph_input_rs* inp, ovra_tensor* x, int il) const {
        const murel_layer& l = model.layers[size_t(il)];
        const int64_t nk = hparams.ssm_n_group, nv = hparams.ssm_dt_rank, dk = hparams.ssm_d_state;
        const int64_t di = hparams.ssm_d_inner, dv = di / nv, kw = nk * dk;
        const int64_t nst = ubatch.n_seq_tokens, ns = ubatch.n_seqs;
        // Reshapes to [.., nst, ns] hold when sequences have equal length and lie one after
        // another; otherwise steps of different sequences would share a state.
        OVRA_ASSERT(ns != 0);
        OVRA_ASSERT(ubatch.equal_seqs());
        OVRA_ASSERT(n_tokens == nst * ns);
        auto [qkv, z] = build_linear_attn_qkvz(*this, x, il);
        ovra_tensor* beta = ovra_sigmoid(ctx0, build_lora_mm(l.ssm_beta, x));
        beta = ovra_reshape_4d(ctx0, beta, 1, nv, nst, ns);
        cb(beta, "beta_sigmoid", il);
        // Softplus is positive, so the sign of gate is that of ssm_a, the learned factor per head.
        ovra_tensor* gate = ovra_softplus(ctx0, ovra_add(ctx0, build_lora_mm(l.ssm_alpha, x), l.ssm_dt_b));
        gate = ovra_reshape_4d(ctx0, ovra_mul(ctx0, gate, l.ssm_a), 1, nv, nst, ns);
        cb(gate, "gate", il);

        const murel_memory_recurrent_context* rctx = inp->mctx;
        ovra_tensor* conv_in = build_conv_input(inp, rctx->get_r_l(il), qkv, l.ssm_conv1d->ne[0], di + 2 * kw, il);
        ovra_tensor* ssm_states = rctx->get_s_l(il);
        ovra_tensor* state = build_rs(inp, ssm_states, int32_t(hparams.n_embd_s()), int32_t(ns));
        state = ovra_reshape_4d(ctx0, state, dv, dv, nv, ns);

        ovra_tensor* c = ovra_silu(ctx0, ovra_ssm_conv(ctx0, conv_in, l.ssm_conv1d));
        cb(c, "conv_output_silu", il);
        const size_t es = ovra_element_size(c);
        // Q, K and V lie end to end in the channel dimension at offsets 0, kw and 2 * kw; with kw
        // = 1024, V starts at channel 2048.
        ovra_tensor* q = ovra_view_4d(ctx0, c, dk, nk, nst, ns, dk * es, c->nb[1], c->nb[2], 0);
        ovra_tensor* k = ovra_view_4d(ctx0, c, dk, nk, nst, ns, dk * es, c->nb[1], c->nb[2], kw * es);
        ovra_tensor* v = ovra_view_4d(ctx0, c, dv, nv, nst, ns, dv * es, c->nb[1], c->nb[2], 2 * kw * es);
        q = l2_norm_scaled(ctx0, ovra_cont(ctx0, q), 1e-6f);
        k = l2_norm_scaled(ctx0, ovra_cont(ctx0, k), 1e-6f);
        v = ovra_cont(ctx0, v);
        cb(q, "q_conv_predelta", il);
        cb(k, "k_conv_predelta", il);
        cb(v, "v_conv_predelta", il);
        ovra_tensor* o = build_delta_net(inp, ssm_states, q, k, v, gate, beta, state, il);

        // Reshape needs contiguous memory and z may be a view into a larger tensor, so it is
        // copied when it is not packed.
        ovra_tensor* z4 = ovra_reshape_4d(ctx0, ovra_is_contiguous(z) ? z : ovra_cont(ctx0, z), dv, nv, nst, ns);
        // The norm runs over the dv channels of one head, which fits ssm_norm because the loader
        // requires ssm_d_state to equal dv.
        o = ovra_mul(ctx0, build_norm(o, l.ssm_norm, nullptr, LLM_NORM_RMS, il), ovra_silu(ctx0, z4));
        o = ovra_reshape_2d(ctx0, o, dv * nv, n_tokens);
        cb(o, "linear_attn_gated", il);
        return build_lora_mm(l.ssm_out, o, l.ssm_out_s);
    }

    ovra_tensor* build_ffn_block(ovra_tensor* x, int il) const {
        const murel_layer& l = model.layers[size_t(il)];
        ovra_tensor* out = nullptr;
        if (!l.ffn_gate_inp) {
            out = build_ffn(x, l.ffn_up, nullptr, l.ffn_up_s, l.ffn_gate, nullptr, l.ffn_gate_s, l.ffn_down, nullptr,
                            l.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        } else {
            // The router reads the full-width input, normed once more, while the experts read the
            // latent one. The logits are therefore computed here and passed in, as ffn_gate_inp
            // expects n_embd channels and zl has moe_latent_size.
            ovra_tensor* logits = build_lora_mm(l.ffn_gate_inp, ovra_rms_norm(ctx0, x, hparams.f_norm_rms_eps));
            cb(logits, "ffn_moe_logits", il);
            ovra_tensor* zl = build_lora_mm(l.ffn_latent_down, x);
            cb(zl, "ffn_latent_in", il);
            ovra_tensor* m = build_moe_ffn(zl, nullptr, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps,
                                           l.ffn_exp_probs_b, n_expert, n_expert_used, LLM_FFN_SILU, false, 0.0f,
                                           LLM_EXPERT_GATING_FUNC_SOFTMAX_WEIGHT, il, logits);
            cb(m, "ffn_moe_out", il);
            out = build_lora_mm(l.ffn_latent_up, m);
        }
        cb(out, "ffn_out", il);
        return out;
    }
};

void murel_model_zonos3::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
