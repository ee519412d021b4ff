// The hybrid decoder over hyper-connection streams: per-channel-decay
// delta-rule layers with a value gate beside rotation-free latent attention
// with an output gate; the streams are read and written through a doubly
// stochastic mixing matrix built in the Helmert basis; SiTU dense blocks
// lead, SiTU experts follow.
#include "archs-jz4.h"
#include "archs-mq.h"
#include "delta-net-base.h"
#include "graph-helpers.h"
#include "hyper-connections.h"
#include "kimi.h"

#include "murel-graph-context.h"
#include "murel-impl.h"
#include "murel-memory-hybrid.h"
#include "murel-memory-recurrent.h"

#include <cmath>

using murel_mq::refuse;
using murel_mq::tn;

namespace {

// Loads and checks the hyper-parameters, creates the tensors and builds the compute graph for this
// decoder. A zero KV head count marks a layer as recurrent, and that flag then selects both its
// tensors and its mixer in the graph. Around each mixer and each feed-forward block the graph
// computes read weights, write gates and a mixing matrix from the current streams, runs the block
// on the collapsed input and writes the result back. The site tensors live in extra beside the
// ordinary layers, and the graph depends on the ranges checked at load time.
[[noreturn]] void refuse_hparams(const murel_model_base& m, const std::string& what) {
    refuse(m, "invalid Raon-1 mini hyperparameters: " + what);
}

}  // namespace

// Layer kinds are settled first, then the remaining keys are read, then single ranges are checked,
// and the shared helpers run last on values already known to be in range.
void murel_model_raon1_mini::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    const uint32_t L = hp.n_layer();
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_u32(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hp.n_embd_head_k_mla_impl);
    ml.get_key_u32(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hp.n_embd_head_v_mla_impl);
    ml.get_key_u32(LLM_KV_ATTENTION_Q_LORA_RANK, hp.n_lora_q);
    ml.get_key_u32(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv);
    ml.get_key_u32(LLM_KV_SSM_CONV_KERNEL, hp.ssm_d_conv);
    ml.get_key_u32(LLM_KV_KDA_HEAD_DIM, hp.n_embd_head_kda);
    // The bound is optional, and has_bound remembers whether it was given so that its sign is
    // tested only then.
    const bool has_bound = ml.get_key_f32(LLM_KV_KDA_GATE_LOWER_BOUND, hp.kda_gate_lower_bound, false);

    uint32_t n_rda = 0;
    for (uint32_t il = 0; il < L; il++) {
        const uint32_t kv = hp.n_head_kv(il);
        // KV head counts of 0, 0, 1, 0 mark layers 0, 1 and 3 as recurrent and layer 2 as MLA. Any
        // count above 1 is refused.
        hp.recurrent_layer_arr[il] = kv == 0 ? 1 : 0;
        if (kv == 0) {
            n_rda++;
        } else if (kv != 1) {
            refuse(*this, murel_format("Raon-1 mini MLA layers must have one KV head, layer %u has %u", il, kv));
        }
    }
    // The graph takes a recurrent and an attention input from one hybrid memory, so a model with
    // only one kind of layer is turned away here.
    if (n_rda == 0 || n_rda == L) {
        refuse(*this, murel_format("Raon-1 mini needs both RDA and MLA layers, got %u RDA of %u layers", n_rda, L));
    }

    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key_u32(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead);
    ml.get_key_f32(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale);
    ml.get_key_bool(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm);
    ml.get_key_i32(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func);
    ml.get_key_f32(LLM_KV_ATTENTION_LATENT_NORM_RMS_EPSILON, hp.f_norm_latent_rms_eps);
    ml.get_key_u32(LLM_KV_SSM_TIME_STEP_RANK, hp.ssm_dt_rank);
    ml.get_key_u32(LLM_KV_HYPER_CONNECTION_COUNT, hp.dsv4_hc_mult);
    ml.get_key_f32(LLM_KV_HYPER_CONNECTION_EPSILON, hp.hc_eps);
    ml.get_key_f32(LLM_KV_HYPER_CONNECTION_MAGNITUDE, hp.hc_magnitude);
    ml.get_key_f32(LLM_KV_ACTIVATION_SITU_BETA, hp.situ_beta);
    ml.get_key_f32(LLM_KV_ACTIVATION_SITU_LINEAR_BETA, hp.situ_linear_beta);
    hp.expert_weights_norm_eps = 1e-20f;

    const uint32_t hc = hp.dsv4_hc_mult, kc = hp.ssm_d_conv, dh = hp.n_embd_head_kda;
    const uint32_t k_mla = hp.n_embd_head_k_mla_impl, n_rot = hp.n_rot(0);
    // NaN fails the comparison and infinity fails isfinite, so only ordinary positive numbers
    // pass.
    auto positive = [](float v) { return v > 0.0f && std::isfinite(v); };
    if (hc < 2 || hc > 8) refuse_hparams(*this, murel_format("hyper_connection.count %u is not in [2, 8]", hc));
    if (kc != 4) refuse_hparams(*this, murel_format("ssm.conv_kernel %u is not 4", kc));
    if (hp.ssm_dt_rank == 0) refuse_hparams(*this, "ssm.time_step_rank is 0");
    if (hp.n_lora_q == 0 || hp.n_lora_kv == 0) refuse_hparams(*this, "q_lora_rank or kv_lora_rank is 0");
    // The general value length must equal the latent rank. The per-head value width used for the
    // MLA tensors is a separate field, n_embd_head_v_mla_impl.
    if (hp.n_embd_head_v(0) != hp.n_lora_kv) {
        refuse_hparams(*this, murel_format("the MLA value length %u is not kv_lora_rank %u", hp.n_embd_head_v(0),
                                           hp.n_lora_kv));
    }
    // The part of the key without the first n_rot values must not be empty, because wk_b is
    // created with d_k - r outputs per head. Equal lengths are refused as well.
    if (!(n_rot < k_mla)) {
        refuse_hparams(*this, murel_format("the MLA key length %u is not larger than the RoPE dimension %u", k_mla,
                                           n_rot));
    }
    if (!positive(hp.f_norm_latent_rms_eps) || !positive(hp.hc_eps)) {
        refuse_hparams(*this, "a normalization epsilon is not positive");
    }
    // Written as a negated comparison so that NaN is refused along with zero and negative values;
    // the SiTU betas below use the same form.
    if (!(hp.hc_magnitude > 0.0f)) refuse_hparams(*this, "hyper_connection.magnitude is not positive");
    if (!(hp.situ_beta > 0.0f) || !(hp.situ_linear_beta > 0.0f)) refuse_hparams(*this, "a SiTU beta is not positive");
    // Equality is allowed and means that all layers are dense; the expert checks further down are
    // then skipped.
    if (hp.n_layer_dense_lead > L) {
        refuse_hparams(*this, murel_format("leading_dense_block_count %u is larger than block_count %u",
                                           hp.n_layer_dense_lead, L));
    }
    if (dh != 16 && dh != 32 && dh != 64 && dh != 128) {
        refuse_hparams(*this, murel_format("RDA head dimension %u is not 16, 32, 64 or 128", dh));
    }

    // Beyond the list above: the graph divides by these or builds on them.
    // b * sigmoid(.) is a decay only for a negative bound b.
    if (has_bound && !(hp.kda_gate_lower_bound < 0.0f)) {
        refuse(*this, murel_format("kda.gate_lower_bound must be negative, got %g", double(hp.kda_gate_lower_bound)));
    }
    if (hp.n_head(0) == 0) refuse(*this, "the head count is 0");
    // without a value head size the latent cache is not chosen
    if (hp.n_embd_head_v_mla_impl == 0) refuse(*this, "the MLA value head size is 0");
    murel_kimi::check_mixer_sizes(*this);
    if (hp.n_layer_dense_lead < L) {
        murel_mq::check_experts(*this, "");
        murel_mq::check_gating(*this);
    }
    // Only the 25-layer model gets a size label; other sizes keep type 0 and still load.
    type = L == 25 ? murel_mq::size_label("29B.A4B") : 0;
}

void murel_model_raon1_mini::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    // mix counts the coefficients of one site: hc read weights, hc write gates and (hc - 1)^2
    // mixing values, which add up to hc^2 + 1. For 4 streams that is 4 + 4 + 9 = 17.
    const int64_t n = hp.n_embd, V = murel_mq::n_vocab(*this), hc = hp.dsv4_hc_mult, mix = hc * hc + 1;
    const int64_t H = hp.n_head(0), d_k = hp.n_embd_head_k_mla(), d_v = hp.n_embd_head_v_mla();
    const int64_t r_q = hp.n_lora_q, r_kv = hp.n_lora_kv, r = hp.n_rot(0);
    // S is the joint width of all shared experts, so it is 0 when there are none.
    const int64_t F = hp.n_ff(0), Fe = hp.n_ff_exp(0), X = hp.n_expert, S = Fe * hp.n_expert_shared;
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n, V}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n}, 0);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n, V}, 0);
    extra.assign(hp.n_layer(), {});
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        extra_layer& e = extra[i];
        const int il = int(i);
        // Names the tensor for the current layer and passes no flags, so what is created through
        // it is not marked optional.
        auto t = [&](murel_tensor_id id, std::initializer_list<int64_t> ne, const char* suffix = "weight") {
            return create_tensor(tn(arch, id, suffix, il), ne, 0);
        };
        l.attn_norm = t(LLM_TENSOR_ATTN_NORM, {n});
        l.ffn_norm = t(LLM_TENSOR_FFN_NORM, {n});
        // The fields are filled in the order fn, base, scale. The four scales belong to the read
        // weights, the write gates, the mixing values and the blend with the identity, in the
        // order build_hc_enter indexes them.
        e.attn = {t(LLM_TENSOR_HC_ATTN_FN, {hc * n, mix}), t(LLM_TENSOR_HC_ATTN_BASE, {mix}),
                  t(LLM_TENSOR_HC_ATTN_SCALE, {4})};
        e.ffn = {t(LLM_TENSOR_HC_FFN_FN, {hc * n, mix}), t(LLM_TENSOR_HC_FFN_BASE, {mix}),
                 t(LLM_TENSOR_HC_FFN_SCALE, {4})};
        if (hp.is_recr(i)) {
            murel_kimi::create_kda_tensors(*this, l, il, hp.ssm_dt_rank);
            // One output per head, handed to the mixer as its value gate in build_rda_mixer.
            e.ssm_rda = t(LLM_TENSOR_SSM_RDA, {n, H});
        } else {
            l.attn_q_a_norm = t(LLM_TENSOR_ATTN_Q_A_NORM, {r_q});
            l.attn_kv_a_norm = t(LLM_TENSOR_ATTN_KV_A_NORM, {r_kv});
            l.wq_a = t(LLM_TENSOR_ATTN_Q_A, {n, r_q});
            l.wq_b = t(LLM_TENSOR_ATTN_Q_B, {r_q, H * d_k});
            // One projection yields the r_kv latent values and r further key values that are not
            // split by head. wk_b supplies the other d_k - r values for each head.
            l.wkv_a_mqa = t(LLM_TENSOR_ATTN_KV_A_MQA, {n, r_kv + r});
            l.wk_b = t(LLM_TENSOR_ATTN_K_B, {d_k - r, r_kv, H});
            l.wv_b = t(LLM_TENSOR_ATTN_V_B, {r_kv, d_v, H});
            // As wide as the input of wo, so there is one gate value for each attention output
            // value.
            l.attn_gate = t(LLM_TENSOR_ATTN_GATE, {n, H * d_v});
            l.wo = t(LLM_TENSOR_ATTN_OUTPUT, {H * d_v, n});
        }
        if (i < hp.n_layer_dense_lead) {
            murel_mq::create_swiglu(*this, l, il, F);
            // Leading dense layers have no expert tensors, and build_situ_ffn is used for exactly
            // these layers in the graph.
            continue;
        }
        l.ffn_gate_inp = t(LLM_TENSOR_FFN_GATE_INP, {n, X});
        l.ffn_exp_probs_b = t(LLM_TENSOR_EXP_PROBS_B, {X}, "bias");
        murel_mq::create_experts(*this, l, il, Fe);
        if (S > 0) {
            l.ffn_gate_shexp = t(LLM_TENSOR_FFN_GATE_SHEXP, {n, S});
            l.ffn_up_shexp = t(LLM_TENSOR_FFN_UP_SHEXP, {n, S});
            l.ffn_down_shexp = t(LLM_TENSOR_FFN_DOWN_SHEXP, {S, n});
        }
    }
}

// The constructor builds the whole graph; the other methods are its steps. Each layer passes twice
// through build_hc_enter, a block and build_hc_post.
struct murel_model_raon1_mini::graph : llm_build_delta_net_base {
    // The Helmert basis U [hc - 1, hc] (column k + 1 of the hc x hc Helmert
    // matrix along ne0), the identity I and the centring matrix M = I/2 + 1/(2 hc).
    ovra_tensor* U = nullptr;
    ovra_tensor* I = nullptr;
    ovra_tensor* M = nullptr;
    hc_config hc;
    const murel_model_raon1_mini& arch_model;

    // Coefficients of one site for one batch. post and comb are computed before the block runs but
    // used after it, so they are carried along with the block input.
    struct hc_coeffs {
        ovra_tensor* in = nullptr;    // [n_embd, n_tokens]
        ovra_tensor* post = nullptr;  // [hc, n_tokens]
        ovra_tensor* comb = nullptr;  // [hc, hc, n_tokens]: (a, b) takes stream b into stream a
    };

    explicit graph(const llm_graph_params& params)
        : llm_build_delta_net_base(params), arch_model(static_cast<const murel_model_raon1_mini&>(model)) {
        const murel_hparams& hp = hparams;
        hc.n_embd = n_embd;
        hc.hc = hp.dsv4_hc_mult;
        hc.fusable = true;
        build_constants();

        // From here on x holds all streams, [n_embd, hc, n_tokens], until hc_mean folds them back
        // into one.
        ovra_tensor* x = hc_enter(*this, hc, build_inp_embd(model.tok_embd));
        llm_graph_input_mem_hybrid_k* inp = build_inp_mem_hybrid_k();
        llm_graph_input_rs* inp_rs = inp->get_recr();
        llm_graph_input_attn_k* inp_k = inp->get_attn();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        // The recurrent mixer is given n_seq_tokens and n_seqs as its layout, so sequences must be
        // equally long: 3 sequences of 8 tokens make 24, and any other total stops here.
        OVRA_ASSERT(ubatch.n_seqs != 0 && ubatch.equal_seqs());
        OVRA_ASSERT(ubatch.n_tokens == ubatch.n_seq_tokens * ubatch.n_seqs);

        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            const extra_layer& e = arch_model.extra[size_t(il)];
            hc_coeffs c = build_hc_enter(x, e.attn, il);
            ovra_tensor* a = build_norm(c.in, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(a, "attn_norm", il);
            ovra_tensor* out = hp.is_recr(uint32_t(il)) ? build_rda_mixer(a, l, inp_rs, il)
                                                        : build_mla_attention(a, l, inp_k, il);
            x = build_hc_post(x, out, c.post, c.comb, il);
            cb(x, "hc_attn_out", il);

            // The coefficients are computed anew from the streams as the mixer left them; reusing
            // the first set would apply gates derived from outdated streams.
            c = build_hc_enter(x, e.ffn, il);
            ovra_tensor* f = build_norm(c.in, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(f, "ffn_norm", il);
            ovra_tensor* y = uint32_t(il) < hp.n_layer_dense_lead
                                 ? build_situ_ffn(f, l.ffn_up, l.ffn_gate, l.ffn_down, il)
                                 : build_latent_moe_ffn(f, l, il);
            x = build_cvec(build_hc_post(x, y, c.post, c.comb, il), il);
            cb(x, "l_out", il);
        }
        ovra_tensor* h = hc_mean(*this, x);
        // Rows are picked only after the last layer, so all layers process every token. Without
        // output ids all rows are kept.
        if (inp_out_ids) h = ovra_get_rows(ctx0, h, inp_out_ids);
        ovra_tensor* cur = build_norm(h, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The normalized state is exposed as the embedding before cur is overwritten with the
        // logits.
        res->t_embd = cur;
        cur = build_lora_mm(model.output, cur);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }

    // Produces the value inside the graph with a fill, so no input buffer has to be set before
    // each run.
    ovra_tensor* constant(float v) const {
        return ovra_fill(ctx0, ovra_new_tensor_1d(ctx0, OVRA_TYPE_F32, 1), v);
    }

    // Builds the fixed matrices from the stream count alone, entry by entry, since tensors hold no
    // data while the graph is being built.
    void build_constants() {
        const int64_t n = hc.hc;
        for (int64_t i = 0; i < n; i++) {
            ovra_tensor* row = nullptr;
            for (int64_t k = 0; k + 1 < n; k++) {
                const float norm = std::sqrt(float((k + 1) * (k + 2)));
                // Column k has k + 1 equal entries, one negative entry that cancels them, then
                // zeros. For 3 streams the columns are (0.707, -0.707, 0) and (0.408, 0.408,
                // -0.816): each sums to 0 and has length 1.
                const float v = i <= k ? 1.0f / norm : i == k + 1 ? -float(k + 1) / norm : 0.0f;
                ovra_tensor* c = constant(v);
                row = row ? ovra_concat(ctx0, row, c, 0) : c;
            }
            row = ovra_reshape_2d(ctx0, row, n - 1, 1);
            // Each stream adds one row along ne1, which ends in the shape [hc - 1, hc].
            U = U ? ovra_concat(ctx0, U, row, 1) : row;
        }
        I = ovra_diag(ctx0, ovra_fill(ctx0, ovra_new_tensor_1d(ctx0, OVRA_TYPE_F32, n), 1.0f));
        // For 4 streams the diagonal is 0.5 + 0.125 = 0.625 and the other entries are 0.125. Each
        // row and column sums to 1, and no entry is 0, so the division by M below is defined.
        M = ovra_add(ctx0, ovra_fill(ctx0, ovra_new_tensor_2d(ctx0, OVRA_TYPE_F32, n, n), 0.5f / float(n)),
                     ovra_scale(ctx0, I, 0.5f));
    }

    // The per-token read weights, write gates and mixing matrix of one site, and the block input.
    hc_coeffs build_hc_enter(ovra_tensor* x, const hc_site& s, int il) const {
        ovra_context* ctx = ctx0;
        const int64_t n = hc.hc, T = x->ne[2], k = n - 1;
        // All streams of a token become one vector, so each coefficient can depend on every
        // stream. The copy is needed for a non-contiguous x, as reshape works only on contiguous
        // data.
        ovra_tensor* flat = ovra_reshape_2d(ctx, ovra_is_contiguous(x) ? x : ovra_cont(ctx, x), n_embd * n, T);
        ovra_tensor* mixes = build_lora_mm(s.fn, ovra_rms_norm(ctx, flat, hparams.hc_eps));
        cb(mixes, "hc_mixes", il);
        const size_t es = ovra_element_size(mixes);
        // Cuts len coefficients from offset a0, multiplies them by scale number part and adds the
        // matching slice of base. For 4 streams the cuts start at 0, 4 and 8 with lengths 4, 4 and
        // 9, which uses up all 17 outputs.
        auto seg = [&](int64_t a0, int64_t len, int64_t part) {
            ovra_tensor* m = ovra_view_2d(ctx, mixes, len, T, mixes->nb[1], size_t(a0) * es);
            m = ovra_mul(ctx, m, ovra_view_1d(ctx, s.scale, 1, size_t(part) * ovra_element_size(s.scale)));
            return ovra_add(ctx, m, ovra_view_1d(ctx, s.base, len, size_t(a0) * ovra_element_size(s.base)));
        };
        // Each weight lies between 0 and 1 on its own; they are not normalized to sum to 1.
        ovra_tensor* pre = ovra_sigmoid(ctx, seg(0, n, 0));
        cb(pre, "hc_pre", il);
        hc_coeffs c;
        // The sigmoid is stretched so that write gates range from 0 to hc_magnitude.
        c.post = ovra_scale(ctx, ovra_sigmoid(ctx, seg(n, n, 1)), hparams.hc_magnitude);
        cb(c.post, "hc_post", il);

        // A = V Z V^T has rows and columns summing to 0; A / s + M is then
        // positive and doubly stochastic, s the least divisor that keeps it
        // so. The products leave A transposed, which is the layout of comb.
        ovra_tensor* z = ovra_reshape_3d(ctx, ovra_cont(ctx, seg(2 * n, k * k, 2)), k, k, T);
        // The product sums over ne0, which has length k in both U and z, and leaves n in its
        // place.
        ovra_tensor* vz = ovra_mul_mat(ctx, U, z);  // [n, k, T]: (V Z)(i, k1) at (i, k1)
        // The transpose brings the remaining k axis to ne0 for the second product; it is copied
        // because a transposed view is not contiguous.
        ovra_tensor* at = ovra_mul_mat(ctx, U, ovra_cont(ctx, ovra_transpose(ctx, vz)));  // A(i, j) at (j, i)
        // A positive entry shows how many times a negative value of A outweighs the matching entry
        // of M.
        ovra_tensor* neg_j = ovra_neg(ctx, ovra_div(ctx, at, M));
        // Window and stride both span n * n entries, so pooling leaves one maximum per token.
        ovra_tensor* worst = ovra_pool_1d(ctx, ovra_reshape_2d(ctx, neg_j, n * n, T), OVRA_OP_POOL_MAX, int(n * n),
                                          int(n * n), 0);
        // The divisor is 1 plus the worst ratio. If an entry of A is -0.3 where M has 0.125, the
        // ratio is 2.4 and the divisor 3.4; the entry becomes -0.088 + 0.125 = 0.037, still
        // positive.
        ovra_tensor* div = ovra_reshape_3d(ctx, ovra_scale_bias(ctx, ovra_relu(ctx, worst), 1.0f, 1.0f), 1, 1, T);
        ovra_tensor* cm = ovra_add(ctx, ovra_div(ctx, at, div), M);
        // The fourth scale is used directly, without token-dependent coefficients, so the blend is
        // the same for all tokens of a site.
        ovra_tensor* away = ovra_sigmoid(ctx, ovra_view_1d(ctx, s.scale, 1, 3 * ovra_element_size(s.scale)));
        // Moves from the identity towards cm by the fraction away. Both have rows and columns
        // summing to 1, so the blend does too; with away = 0.1 a diagonal entry of 0.7 becomes
        // 0.97.
        c.comb = ovra_add(ctx, ovra_mul(ctx, ovra_sub(ctx, cm, I), away), I);
        cb(c.comb, "hc_comb", il);
        c.in = hc_collapse(*this, hc, x, pre, il);
        return c;
    }

    ovra_tensor* build_hc_post(ovra_tensor* x, ovra_tensor* out, ovra_tensor* post, ovra_tensor* comb, int il) const {
        // x must be the streams that build_hc_enter received for this site, because post and comb
        // were derived from them.
        return hc_write(*this, hc, out, x, post, il, comb);
    }

    // Sets the options in which this mixer differs and leaves the rest to build_kda_mixer. The
    // inner width is d * n_head, and the token layout passed on is the one asserted in the
    // constructor.
    ovra_tensor* build_rda_mixer(ovra_tensor* a, const murel_layer& l, llm_graph_input_rs* inp, int il) const {
        const murel_hparams& hp = hparams;
        const int64_t d = hp.n_embd_head_kda;
        kda_mixer_opts o;
        o.prefix = "rda";
        o.log_sigmoid_decay = true;
        o.l2_eps = 1e-6f;
        o.v_gate = arch_model.extra[size_t(il)].ssm_rda;
        return build_kda_mixer(a, l, inp, hp.ssm_d_conv, d, n_head, d * n_head, ubatch.n_seq_tokens, ubatch.n_seqs,
                               il, o);
    }

    ovra_tensor* build_mla_attention(ovra_tensor* a, const murel_layer& l, llm_graph_input_attn_k* inp,
                                     int il) const {
        const murel_hparams& hp = hparams;
        const int64_t d_k = hp.n_embd_head_k_mla(), r = hp.n_rot(0);
        // The key length is passed as its two parts, r and d_k - r. The attention scale is 1 /
        // sqrt(d_k), which is 0.125 for d_k = 64.
        return murel_kimi::build_mla(*this, a, l, inp, nullptr, d_k, hp.n_embd_head_v_mla(), hp.n_lora_kv, r,
                                     d_k - r, 1.0f / std::sqrt(float(d_k)), il);
    }

    // The parameters are ordered up, gate, down, whereas build_situ_glu takes the gate first. All
    // are plain tensor pointers, so a swapped pair would still compile.
    ovra_tensor* build_situ_ffn(ovra_tensor* f, ovra_tensor* up, ovra_tensor* gate, ovra_tensor* down,
                                int il) const {
        ovra_tensor* u = build_lora_mm(up, f);
        cb(u, "ffn_up", il);
        ovra_tensor* g = build_lora_mm(gate, f);
        cb(g, "ffn_gate", il);
        ovra_tensor* s = build_situ_glu(ctx0, g, u, hparams.situ_beta, hparams.situ_linear_beta);
        cb(s, "ffn_situ", il);
        ovra_tensor* out = build_lora_mm(down, s);
        cb(out, "ffn_out", il);
        return out;
    }
};

void murel_model_raon1_mini::build_arch_graph(const llm_graph_params& params) const {
    build_graph_with<graph>(params);
}
