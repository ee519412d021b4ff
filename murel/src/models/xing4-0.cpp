// The xing4_0 decoder: absorbed latent attention over the K-only cache, four
// hyper-connection streams mixed before and after every block, a dense lead
// then experts with a shared expert, and one NextN block on a single stream.
#include "archs-jz3.h"

#include "archs-mq-graph.h"
#include "models.h"
#include "hyper-connections.h"
#include "latent-attn.h"

using namespace murel_mq;
using murel_jz3::require;

// A trailing false marks a key that may be absent, in which case the field keeps the value it had.
// The checks on epsilon and experts come last because they look at fields filled above them.
void murel_model_xing4_0::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_u32(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
    ml.get_key_u32(LLM_KV_ATTENTION_Q_LORA_RANK, hp.n_lora_q);
    ml.get_key_u32(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv);
    ml.get_key_u32(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hp.n_embd_head_k_mla_impl, false);
    ml.get_key_u32(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hp.n_embd_head_v_mla_impl, false);
    // The file may hold one value or one per layer, with NextN layers counted in. The tensor
    // shapes below use the value of layer 0 for all expert layers.
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key_f32(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key_bool(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    // Zero stands for both an absent key and a stored 0, and either one selects soft-max.
    uint32_t gating = 0;
    ml.get_key_u32(LLM_KV_EXPERT_GATING_FUNC, gating, false);
    hp.expert_gating_func = gating == 0 ? LLM_EXPERT_GATING_FUNC_SOFTMAX : int32_t(gating);
    ml.get_key_u32(LLM_KV_HYPER_CONNECTION_COUNT, hp.dsv4_hc_mult);
    ml.get_key_u32(LLM_KV_HYPER_CONNECTION_SINKHORN_ITERATIONS, hp.hc_sinkhorn_iterations);
    ml.get_key_f32(LLM_KV_HYPER_CONNECTION_EPSILON, hp.hc_eps);
    if (hp.dsv4_hc_mult != 4) refuse(*this, "xing4_0 requires 4 residual streams");
    // The mixing matrix needs its soft-max and at least one column step.
    if (hp.hc_sinkhorn_iterations == 0) refuse(*this, "the Sinkhorn iteration count must be at least 1");
    // Written as a negated comparison so that NaN is refused too: NaN >= 0 is false, and its
    // negation is true. Infinity passes that test and is caught by isfinite; an epsilon of exactly
    // 0 is allowed.
    if (!(hp.hc_eps >= 0.0f) || !std::isfinite(hp.hc_eps)) {
        refuse(*this, murel_format("the hyper-connection epsilon must be finite and not negative, got %g",
                                   double(hp.hc_eps)));
    }
    if (ml.get_key_f32(LLM_KV_ROPE_SCALING_YARN_LOG_MULTIPLIER, hp.rope_yarn_log_mul, false)) {
        // The query scale multiplies this field by 0.1 again, so the division here makes the two
        // cancel: a stored 0.1 becomes 1.0 and contributes 0.1 there. An absent key leaves the
        // field undivided.
        hp.rope_yarn_log_mul /= 0.1f;
    }
    type = 0;

    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    // With a dense lead covering all layers there are no experts to check. The bound includes the
    // NextN layer, so a model whose main layers are all dense is still checked if that block has
    // experts.
    if (hp.n_layer_dense_lead < hp.n_layer_all) {
        check_experts(*this, "");
        check_gating(*this);
    }
}

void murel_model_xing4_0::load_arch_tensors(murel_model_loader& ml) {
    const murel_hparams& hp = hparams;
    if (!hp.is_mla()) refuse(*this, "xing4_0 requires MLA");
    if (hp.n_lora_q == 0) refuse(*this, "xing4_0 requires q_lora_rank");
    const int64_t hk = hp.n_embd_head_k_mla(), hv = hp.n_embd_head_v_mla(), r = hp.n_rot(0);
    // The key head splits into r rotary values and hk - r others, and the second part is a
    // dimension of the key matrix, so it must not be empty. With hk = 192, r = 64 leaves 128,
    // while r = 192 leaves 0 and is refused.
    if (r >= hk) {
        refuse(*this, murel_format("n_embd_head_qk_nope >= 1 does not hold: %lld rotary dimensions of a %lld-wide "
                                   "key head",
                                   (long long)r, (long long)hk));
    }
    // Each token needs 24 mixing coefficients: 4 * 4 = 16 for the stream-to-stream matrix, 4 to
    // collapse the streams before a block and 4 to write its result back, which is 4 * (4 + 2).
    const int64_t n_embd = hp.n_embd, V = n_vocab(*this), hc = hp.dsv4_hc_mult, n_mix = hc * (hc + 2);
    const int64_t r_q = hp.n_lora_q, r_kv = hp.n_lora_kv, H = hp.n_head(0);
    // The shared experts are stored as one feed-forward block of their summed width: 2 shared
    // experts of 1024 give sh = 2048.
    const int64_t n_ff = hp.n_ff(0), ff_exp = hp.n_ff_exp(0), x = hp.n_expert, sh = ff_exp * hp.n_expert_shared;
    // The cache holds one row a token: the latent, then the rotary key part.
    for (uint32_t il = 0; il < hp.n_layer_all; il++) {
        // Head count and widths are taken from layer 0 both here and in the attention builder, so
        // a layer that differs has to be refused. The cached row counts as one KV head: r_kv = 512
        // and r = 64 need a key length of 576.
        if (hp.n_head(il) != uint32_t(H) || hp.n_head_kv(il) != 1 || hp.n_embd_head_k(il) != r_kv + r) {
            refuse(*this, murel_format("layer %u: the latent cache needs %lld heads over 1 KV head of %lld values, "
                                       "got %u over %u of %u",
                                       il, (long long)H, (long long)(r_kv + r), hp.n_head(il), hp.n_head_kv(il),
                                       hp.n_embd_head_k(il)));
        }
    }
    const int OPT = TENSOR_FLAG_OPTIONAL;
    // A pair of flags: the first goes to the main layers, the second to the NextN layers.
    const auto flags = nextn_tensor_flags(ml, LLM_TENSOR_ATTN_NORM);
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, V}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n_embd, V}, OPT);
    // Without an output matrix of its own, the model projects with the token embedding, requested
    // a second time under the duplicate flag.
    if (!output) output = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, V}, TENSOR_FLAG_DUPLICATE);
    // Sized for all layers so that one index serves both this list and layers; entries of NextN
    // layers stay empty.
    hc_layers.assign(hp.n_layer_all, hc_layer{});
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        // NextN layers sit behind the main ones, starting at index n_layer().
        const bool nextn = i >= hp.n_layer();
        const int F = nextn ? flags.second : flags.first;
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, F);
        l.attn_q_a_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_A_NORM, "weight", il), {r_q}, F);
        l.attn_kv_a_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_KV_A_NORM, "weight", il), {r_kv}, F);
        l.wq_a = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_A, "weight", il), {n_embd, r_q}, F);
        l.wq_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_B, "weight", il), {r_q, H * hk}, F);
        // One projection yields both parts of the cached row, the r_kv latent values first and the
        // r rotary ones after them. The split in the attention builder relies on that order.
        l.wkv_a_mqa = create_tensor(tn(arch, LLM_TENSOR_ATTN_KV_A_MQA, "weight", il), {n_embd, r_kv + r}, F);
        // The first dimension is the non-rotary query width, not the latent width: this matrix is
        // applied to the query, taking hk - r values to r_kv for each head. The cached latent can
        // then serve as the key without being expanded.
        l.wk_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_B, "weight", il), {hk - r, r_kv, H}, F);
        // Expands the latent from r_kv to hv values for each head, so the values need no cache of
        // their own.
        l.wv_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_V_B, "weight", il), {r_kv, hv, H}, F);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {H * hv, n_embd}, F);
        // The NextN block runs on a single stream with plain residual adds and has no use for
        // mixing tensors.
        if (!nextn) {
            hc_layer& e = hc_layers[i];
            // The coefficients are predicted from all four streams of a token side by side, hence
            // an input of hc * n_embd.
            e.attn.fn = create_tensor(tn(arch, LLM_TENSOR_HC_ATTN_FN, "weight", il), {hc * n_embd, n_mix}, F);
            e.ffn.fn = create_tensor(tn(arch, LLM_TENSOR_HC_FFN_FN, "weight", il), {hc * n_embd, n_mix}, F);
            e.attn.base = create_tensor(tn(arch, LLM_TENSOR_HC_ATTN_BASE, "weight", il), {n_mix}, F);
            e.ffn.base = create_tensor(tn(arch, LLM_TENSOR_HC_FFN_BASE, "weight", il), {n_mix}, F);
            e.attn.scale = create_tensor(tn(arch, LLM_TENSOR_HC_ATTN_SCALE, "weight", il), {3}, F);
            e.ffn.scale = create_tensor(tn(arch, LLM_TENSOR_HC_FFN_SCALE, "weight", il), {3}, F);
        }
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, F);
        // This choice is what the graphs later see: they test whether the expert router exists
        // instead of comparing the index. A dense lead that reaches the NextN layer leaves that
        // layer without a router, and the MTP graph then refuses to build.
        if (i < hp.n_layer_dense_lead) {
            l.ffn_gate = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE, "weight", il), {n_embd, n_ff}, F);
            l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd}, F);
            l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, n_ff}, F);
        } else {
            l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, x}, F);
            // Only this bias may be missing among the expert tensors created directly here.
            l.ffn_exp_probs_b = create_tensor(tn(arch, LLM_TENSOR_EXP_PROBS_B, "bias", il), {x}, F | OPT);
            l.ffn_down_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), {ff_exp, n_embd, x}, F);
            create_tensor_gate_up_exps(l, il, n_embd, ff_exp, x, F);
            l.ffn_gate_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), {n_embd, sh}, F);
            l.ffn_down_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), {sh, n_embd}, F);
            l.ffn_up_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_SHEXP, "weight", il), {n_embd, sh}, F);
        }
        if (nextn) {
            murel_hybrid::create_nextn(*this, l, il, V, F);
        }
    }
}

bool murel_model_xing4_0::accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const {
    return murel_jz3::mtp_accepts_ubatch(ubatch, why);
}

namespace {

// The query scale of the latent heads with the YaRN magnitude correction.
float xing_kq_scale(const llm_graph_context& g) {
    // a negative extrapolation factor has no meaning here; refuse the request
    require(g.ext_factor >= 0.0f, "xing4_0: the YaRN extrapolation factor must not be negative (ext_factor >= 0.0f)");
    const float L = std::log(1.0f / g.freq_scale);
    // With freq_scale = 1 the logarithm is 0 and only attn_factor remains. With freq_scale = 0.25,
    // L is about 1.386; for attn_factor = 1 and a log multiplier of 1, mscale is 1.1386 * 1.1386,
    // about 1.296.
    const float mscale = g.attn_factor * (1.0f + 0.1f * L) * (1.0f + 0.1f * g.hparams.rope_yarn_log_mul * L);
    // The magnitude belongs to query and key alike, so it enters their product squared. The root
    // uses the original head width, not the wider r_kv + r of the absorbed query. Continuing the
    // example, hk = 64 gives 1.681 / 8, about 0.21.
    return mscale * mscale / std::sqrt(float(g.hparams.n_embd_head_k_mla()));
}

// Absorbed latent attention of layer il on its normed input x over the K-only cache.
ovra_tensor* xing_attention(const llm_graph_context& g, llm_graph_input_attn_k* inp, const murel_layer& l,
                            ovra_tensor* x, ovra_tensor* pos, int il, const std::string& pre) {
    ovra_context* ctx0 = g.ctx0;
    const murel_hparams& hp = g.hparams;
    const int64_t hk = hp.n_embd_head_k_mla(), r = hp.n_rot(0), r_kv = hp.n_lora_kv, H = hp.n_head(0);
    // The prefix is empty for the main layers and "mtp_" for the NextN block. A few base names
    // also differ between the two, which is why some calls below choose by pre.empty().
    const auto name = [&](ovra_tensor* t, const char* n) { g.cb(t, (pre + n).c_str(), il); };
    const float kq_scale = xing_kq_scale(g);
    // The query goes through a narrow r_q bottleneck with a norm in the middle, then widens to hk
    // values for each of the H heads.
    ovra_tensor* q = ovra_mul_mat(ctx0, l.wq_a, x);
    name(q, "q_a");
    q = g.build_norm(q, l.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
    name(q, pre.empty() ? "q_anorm" : "q_a_norm");
    q = ovra_mul_mat(ctx0, l.wq_b, q);
    name(q, "q_b");
    const murel_latent::latent_q_parts qp = murel_latent::split_latent_q(ctx0, q, hk, r, H);
    name(qp.nope, "q_nope");
    ovra_tensor* c = ovra_mul_mat(ctx0, l.wkv_a_mqa, x);
    name(c, "kv_cmpr_pe");
    const murel_latent::latent_kv_parts kp = murel_latent::split_latent_kv(ctx0, c, r_kv, r);
    // Position enters only through the r rotary values of query and key. The latent and the
    // non-rotary query part carry none, and both sides must use the same positions.
    ovra_tensor* q_pe = g.build_rope(ovra_cont(ctx0, qp.pe), pos, il);
    name(q_pe, pre.empty() ? "q_pe" : "q_pe_rope");
    ovra_tensor* k_pe = g.build_rope(ovra_cont(ctx0, kp.pe), pos, il);
    name(k_pe, pre.empty() ? "k_pe" : "k_pe_rope");
    // Only the latent is normed; the rotary key part was split off beforehand and bypasses this
    // norm.
    ovra_tensor* kv_c = g.build_norm(ovra_cont(ctx0, kp.kv), l.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
    name(kv_c, pre.empty() ? "kv_cmpr" : "kv_cmpr_norm");
    // Each query head ends up as wide as a cached row: with hk = 192, r = 64 and r_kv = 512, the
    // 128 non-rotary values become 512, and the 64 rotary ones bring it to 576.
    ovra_tensor* Q = murel_latent::build_latent_q(g, qp.nope, q_pe, l.wk_b, il);
    name(Q, "Qcur");
    const murel_latent::latent_qkv kv = murel_latent::build_latent_kv(g, kv_c, k_pe, il);
    name(kv.k, "Kcur");
    name(kv.v, "Vcur");
    // The value matrix is handed over here because the values going in are still latent; the
    // output matrix then expects H * hv values a token.
    ovra_tensor* a = g.build_attn_k(inp, l.wo, nullptr, l.wo_s, Q, kv.k, kv.v, nullptr, nullptr, l.wv_b, kq_scale, il);
    name(a, "attn_out");
    return a;
}

// The dense block of the lead layers, else the experts plus the shared expert.
ovra_tensor* xing_ffn(const llm_graph_context& g, const murel_layer& l, ovra_tensor* c, int il,
                      const std::string& pre) {
    const murel_hparams& hp = g.hparams;
    ovra_tensor* f = nullptr;
    // The presence of the router decides, so the same function serves both graphs. It returns the
    // bare block output, and adding or mixing it into the stream is left to the caller.
    if (!l.ffn_gate_inp) {
        f = g.build_ffn(c, l.ffn_up, nullptr, l.ffn_up_s, l.ffn_gate, nullptr, l.ffn_gate_s, l.ffn_down, nullptr,
                        l.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
    } else {
        ovra_tensor* m = g.build_moe_ffn(c, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps,
                                         l.ffn_exp_probs_b, g.n_expert, g.n_expert_used, LLM_FFN_SILU,
                                         hp.expert_weights_norm, hp.expert_weights_scale, hp.expert_gating_func, il,
                                         nullptr, l.ffn_gate_up_exps);
        g.cb(m, (pre + "ffn_moe_out").c_str(), il);
        // The shared expert reads the same normed input as the routed ones and is added after
        // their weighting, so expert_weights_scale is not applied to it.
        ovra_tensor* s = g.build_ffn(c, l.ffn_up_shexp, nullptr, l.ffn_up_shexp_s, l.ffn_gate_shexp, nullptr,
                                     l.ffn_gate_shexp_s, l.ffn_down_shexp, nullptr, l.ffn_down_shexp_s, nullptr,
                                     LLM_FFN_SILU, LLM_FFN_PAR, il);
        g.cb(s, (pre + "ffn_shexp").c_str(), il);
        f = ovra_add(g.ctx0, m, s);
    }
    g.cb(f, (pre + "ffn_out").c_str(), il);
    return f;
}

}  // namespace

// Each layer makes two rounds of the same cycle, once for attention and once for the feed-forward
// part: derive coefficients from the streams, collapse them to one, run the block and write its
// output back. No plain residual add is used, because the stream matrix carries the old state
// forward.
struct murel_model_xing4_0::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        murel_jz3::require_main_layers(model);
        const auto& m = static_cast<const murel_model_xing4_0&>(model);
        hc_config hc;
        hc.n_embd = n_embd;
        hc.hc = hparams.dsv4_hc_mult;
        hc.eps = hparams.hc_eps;
        hc.rms_eps = hparams.f_norm_rms_eps;
        hc.magnitude = 2.0f;
        hc.f32 = true;
        hc.fusable = true;
        hc.sinkhorn_iters = hparams.hc_sinkhorn_iterations;
        // Set when the hidden state is wanted for all rows and not just the requested ones; the
        // early row cut in the last layer must then be skipped.
        const bool nextn_unmasked = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;
        ovra_tensor* embd = build_inp_embd(model.tok_embd);
        ovra_tensor* inp_pos = build_inp_pos();
        llm_graph_input_attn_k* inp_attn = build_inp_attn_k();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        ovra_tensor* X = hc_enter(*this, hc, embd);
        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            const hc_layer& e = m.hc_layers[size_t(il)];
            // The coefficients come from the current streams, so they differ from token to token
            // and from layer to layer.
            hc_mix mix = hc_mix_coeffs(*this, hc, X, e.attn.fn, e.attn.scale, e.attn.base, il);
            ovra_tensor* cur = hc_collapse(*this, hc, X, mix.pre, il);
            cb(cur, "hc_attn_pre", il);
            ovra_tensor* x = build_norm(cur, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(x, "attn_norm", il);
            ovra_tensor* a = xing_attention(*this, inp_attn, l, x, inp_pos, il, "");
            // After the last attention no token looks at another, so unrequested rows can go
            // before the feed-forward work. The block output, the streams, post and comb must all
            // be cut with the same ids, or the write-back would combine different tokens. The pre
            // weights are already spent, and the second set of coefficients is derived from the
            // shortened streams.
            if (il == n_layer - 1 && inp_out_ids && !nextn_unmasked) {
                a = ovra_get_rows(ctx0, a, inp_out_ids);
                X = hc_get_rows(*this, hc, X, inp_out_ids);
                mix.post = ovra_get_rows(ctx0, mix.post, inp_out_ids);
                const int64_t k = hc.hc;
                // Row selection works on the second dimension, so each 4x4 matrix is flattened to
                // one row and restored afterwards. With 10 tokens and 3 requested, the shape goes
                // {4, 4, 10}, {16, 10}, {16, 3}, {4, 4, 3}.
                ovra_tensor* comb = ovra_reshape_2d(ctx0, ovra_cont(ctx0, mix.comb), k * k, mix.comb->ne[2]);
                comb = ovra_get_rows(ctx0, comb, inp_out_ids);
                mix.comb = ovra_reshape_3d(ctx0, comb, k, k, comb->ne[1]);
            }
            ovra_tensor* X1 = hc_write(*this, hc, a, X, mix.post, il, mix.comb);
            cb(X1, "hc_attn_post", il);
            // Fresh coefficients are needed because the attention write-back has changed the
            // streams; reusing the first set would mix by an outdated state.
            hc_mix mix2 = hc_mix_coeffs(*this, hc, X1, e.ffn.fn, e.ffn.scale, e.ffn.base, il);
            cur = hc_collapse(*this, hc, X1, mix2.pre, il);
            cb(cur, "hc_ffn_pre", il);
            ovra_tensor* c = build_norm(cur, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(c, "ffn_norm", il);
            ovra_tensor* f = xing_ffn(*this, l, c, il, "");
            // The control vector is applied to the streams after the write-back, so the next
            // layer's coefficients already see it.
            X = build_cvec(hc_write(*this, hc, f, X1, mix2.post, il, mix2.comb), il);
            cb(X, "l_out", il);
        }
        // The four streams become one again here, ahead of the output norm and projection, which
        // expect a single n_embd-wide row a token.
        ovra_tensor* mean = hc_mean(*this, X);
        cb(mean, "hc_mean", -1);
        // The ids and the flag both go in because the row count of the input depends on them: with
        // the flag set, no rows were cut in the last layer.
        ovra_tensor* h = build_nextn_output_norm(mean, model.output_norm, LLM_NORM_RMS, inp_out_ids, nextn_unmasked);
        ovra_tensor* logits = ovra_mul_mat(ctx0, model.output, h);
        cb(logits, "result_output", -1);
        res->t_logits = logits;
        ovra_build_forward_expand(gf, logits);
    }
};

// The NextN block (layer n_layer) on one stream over the previous hidden state and the next token.
struct murel_model_xing4_0::graph_mtp : llm_graph_context {
    // The structural checks come before any node is built, so a model lacking a required NextN
    // tensor fails with a message and not on a null pointer.
    explicit graph_mtp(const llm_graph_params& params) : llm_graph_context(params) {
        require(n_layer_nextn > 0, "xing4_0 MTP requires n_layer_nextn > 0");
        require(n_layer_nextn == 1, "xing4_0 MTP currently only supports a single MTP block");
        const int il = int(n_layer);
        const murel_layer& l = model.layers[size_t(il)];
        require(l.nextn.eh_proj != nullptr, "MTP block missing nextn.eh_proj");
        require(l.nextn.enorm != nullptr, "MTP block missing nextn.enorm");
        require(l.nextn.hnorm != nullptr, "MTP block missing nextn.hnorm");
        // The router is missing when the dense lead covers this layer, since the loader then
        // creates dense tensors for it.
        require(l.ffn_gate_inp != nullptr, "xing4_0 MTP block expected to use MoE FFN");
        require(!ubatch.is_mixed(), "mixed token/embd ubatch is not supported here");
        // The block's own final norm and head are used where the model has them, otherwise those
        // of the main decoder; norm and head fall back independently. The head's companion tensor
        // follows the same test as the head, so the two stay paired.
        ovra_tensor* head_norm = l.nextn.shared_head_norm ? l.nextn.shared_head_norm : model.output_norm;
        ovra_tensor* head = l.nextn.shared_head_head ? l.nextn.shared_head_head : model.output;
        ovra_tensor* head_s = l.nextn.shared_head_head ? l.nextn.shared_head_head_s : model.output_s;

        ovra_tensor* h = nullptr;
        // One call supplies both inputs: it returns the token embedding and fills h with the
        // hidden state through the pointer. An embedding table belonging to the block takes
        // precedence over the main one.
        ovra_tensor* e = build_inp_mtp(l.nextn.embed_tokens ? l.nextn.embed_tokens : model.tok_embd, n_embd, il, &h);
        ovra_tensor* inp_pos = build_inp_pos();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        llm_graph_input_attn_k* inp_attn = build_inp_attn_k();

        // The joined projection is the residual base as well, so it is kept apart from its normed
        // copy.
        ovra_tensor* x0 = build_mtp_eh_proj(l, e, h, il);
        ovra_tensor* x = build_norm(x0, l.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(x, "mtp_attn_norm", il);
        ovra_tensor* r = ovra_add(ctx0, xing_attention(*this, inp_attn, l, x, inp_pos, il, "mtp_"), x0);
        cb(r, "mtp_ffn_inp", il);
        ovra_tensor* c = build_norm(r, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(c, "mtp_ffn_norm", il);
        ovra_tensor* y = ovra_add(ctx0, xing_ffn(*this, l, c, il, "mtp_"), r);
        cb(y, "mtp_post_ffn", il);
        ovra_tensor* hN = build_norm(y, head_norm, nullptr, LLM_NORM_RMS, -1);
        cb(hN, "h_nextn", -1);
        // The hidden state is published after the norm but before the row selection, so it keeps
        // all rows while the logits cover only the requested ones. Moving the selection up would
        // shorten both.
        res->t_h_nextn = hN;
        if (inp_out_ids) hN = ovra_get_rows(ctx0, hN, inp_out_ids);
        cb(hN, "mtp_shared_head_norm", il);
        ovra_tensor* logits = build_lora_mm(head, hN, head_s);
        cb(logits, "result_output", -1);
        res->t_logits = logits;
        ovra_build_forward_expand(gf, logits);
    }
};

void murel_model_xing4_0::build_arch_graph(const llm_graph_params& params) const {
    // Only the MTP graph type selects the NextN block; any other type builds the main decoder.
    if (params.gtype == LLM_GRAPH_TYPE_MTP) return build_graph_with<graph_mtp>(params);
    build_graph_with<graph>(params);
}
