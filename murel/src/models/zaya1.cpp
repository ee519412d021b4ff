// zaya1: every layer runs a convolutional attention (Q and K mixed by short
// causal convolutions, half of the values shifted by one token, both states
// in recurrent rows) and one routed expert a token that the router, whose
// hidden state runs from layer to layer, may skip.
#include "archs-rs.h"
#include "graph-helpers.h"
#include "murel-memory-hybrid.h"
#include "murel-memory-recurrent.h"

#include <cmath>

using namespace murel_mq;

// Reads the sizes and refuses a model that the graph code cannot express: build_cca fixes two KV
// heads and a two-tap kernel, and build_router_moe picks one expert per token. Heads are checked
// layer by layer, but the tensor shapes come from layer 0.
void murel_model_zaya1::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_u32(LLM_KV_SSM_CONV_KERNEL, hp.ssm_d_conv);
    ml.get_key_u32(LLM_KV_ROUTER_HIDDEN_SIZE, hp.router_hidden_size);
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, true);
    if (hp.ssm_d_conv != 2) throw std::runtime_error("zaya1: only ssm.conv_kernel == 2 is supported");
    for (uint32_t il = 0; il < hp.n_layer(); il++) {
        if (hp.n_head_kv(il) != 2 || hp.n_embd_head_v(il) != hp.n_embd_head_k(il) || hp.n_expert_used(il) != 1) {
            throw std::runtime_error("zaya1: only 2 kv heads of equal k/v size and 1 used expert are supported");
        }
        // queries are grouped as {head, n_head / 2, 2}
        if (hp.n_head(il) == 0 || hp.n_head(il) % 2 != 0) {
            refuse(*this, murel_format("layer %u: %u heads are not a multiple of 2 KV heads", il, hp.n_head(il)));
        }
    }
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    // Channels of Q and K laid end to end, the W of the tensor shapes. With 16 query heads, 2 KV
    // heads and a head size of 64 it is 18 * 64 = 1152.
    hp.n_embd_conv2 = (hp.n_head_kv(0) + hp.n_head(0)) * hp.n_embd_head_k(0);
    // Every layer counts as recurrent because build_cca keeps convolution and shift state for it,
    // on top of the ordinary KV cache that its attention uses.
    hp.recurrent_layer_arr.fill(1);
    type = hp.n_layer() == 40 ? size_label("8B.A1B") : 0;
}

void murel_model_zaya1::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t E = hp.n_embd, R = hp.router_hidden_size, X = hp.n_expert, F = hp.n_ff_exp(0);
    const int64_t hd = hp.n_embd_head_k(0), H = hp.n_head(0), G = hp.n_head_kv(0), K = hp.ssm_d_conv;
    const int64_t W = (H + G) * hd;
    create_embd_and_head(*this, true);
    // These two are stored under block index 0 but belong to the model: they shift and scale the
    // embeddings once, before the first layer.
    res_scale_in = create_tensor(tn(arch, LLM_TENSOR_RES_SCALE_IN, "weight", 0), {E}, 0);
    res_scale_in_b = create_tensor(tn(arch, LLM_TENSOR_RES_SCALE_IN, "bias", 0), {E}, 0);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        auto t = [&](murel_tensor_id id, std::initializer_list<int64_t> ne, const char* s = "weight") {
            return create_tensor(tn(arch, id, s, il), ne, 0);
        };
        l.attn_norm = t(LLM_TENSOR_ATTN_NORM, {E});
        create_tensor_qkv(l, il, E, hd * H, hd * G, hp.n_embd_v_gqa(i), 0);
        l.ssm_conv1d = t(LLM_TENSOR_SSM_CONV1D, {K, W});
        l.ssm_conv1d_b = t(LLM_TENSOR_SSM_CONV1D, {W}, "bias");
        l.cca_conv_grp = t(LLM_TENSOR_CCA_CONV_GRP, {hd, hd, H + G, K});
        l.cca_conv_grp_b = t(LLM_TENSOR_CCA_CONV_GRP, {W}, "bias");
        l.cca_temp = t(LLM_TENSOR_CCA_TEMP, {G});
        l.wo = t(LLM_TENSOR_ATTN_OUTPUT, {hd * H, E});
        l.attn_res_scale_hs = t(LLM_TENSOR_ATTN_RES_SCALE_HS, {E});
        l.attn_resid_scale = t(LLM_TENSOR_ATTN_RESID_SCALE, {E});
        l.attn_resid_scale_b = t(LLM_TENSOR_ATTN_RESID_SCALE, {E}, "bias");
        l.ffn_norm = t(LLM_TENSOR_FFN_NORM, {E});
        l.ffn_gate_inp = t(LLM_TENSOR_FFN_GATE_INP, {E, R});
        l.ffn_gate_inp_b = t(LLM_TENSOR_FFN_GATE_INP, {R}, "bias");
        l.ffn_router_eda = t(LLM_TENSOR_FFN_ROUTER_EDA, {R});
        l.ffn_router_norm = t(LLM_TENSOR_FFN_ROUTER_NORM, {R});
        l.ffn_router_fc1 = t(LLM_TENSOR_FFN_ROUTER_FC1, {R, R});
        l.ffn_router_fc1_b = t(LLM_TENSOR_FFN_ROUTER_FC1, {R}, "bias");
        l.ffn_router_fc2 = t(LLM_TENSOR_FFN_ROUTER_FC2, {R, R});
        l.ffn_router_fc2_b = t(LLM_TENSOR_FFN_ROUTER_FC2, {R}, "bias");
        // One output more than there are experts: index X is the choice to skip the expert block
        // for a token.
        l.ffn_router_out = t(LLM_TENSOR_FFN_ROUTER_OUT, {R, X + 1});
        l.ffn_exp_probs_b = t(LLM_TENSOR_EXP_PROBS_B, {X + 1}, "bias");
        l.ffn_gate_up_exps = t(LLM_TENSOR_FFN_GATE_UP_EXPS, {E, 2 * F, X});
        l.ffn_down_exps = t(LLM_TENSOR_FFN_DOWN_EXPS, {F, E, X});
        l.ffn_res_scale_hs = t(LLM_TENSOR_FFN_RES_SCALE_HS, {E});
        l.ffn_resid_scale = t(LLM_TENSOR_FFN_RESID_SCALE, {E});
        l.ffn_resid_scale_b = t(LLM_TENSOR_FFN_RESID_SCALE, {E}, "bias");
    }
}

namespace {

// Two-tap convolution of x [W, nst + 1, ns] a group of hd channels at a time,
// a full hd x hd matrix a tap: [W, nst, ns].
ovra_tensor* cca_grouped_conv(ovra_context* ctx, ovra_tensor* x, ovra_tensor* w, ovra_tensor* b) {
    if (w->ne[3] != 2) throw std::runtime_error("w->ne[3] == 2");
    const int64_t hd = w->ne[0], n_grp = w->ne[2], nst = x->ne[1] - 1, ns = x->ne[2];
    ovra_tensor* xt = ovra_reshape_4d(ctx, x, hd, n_grp, nst + 1, ns);
    // Swaps groups and steps so that the groups land in the third dimension, where the matrix
    // product pairs group i with matrix i of the tap.
    xt = ovra_cont(ctx, ovra_permute(ctx, xt, 0, 2, 1, 3));  // [hd, nst + 1, groups, ns]
    // Both views cover nst steps of the same data, one step apart. With nst = 3 and steps 0 to 3,
    // prev holds 0, 1, 2 and cur holds 1, 2, 3, so a result depends on its own step and the one
    // before it.
    ovra_tensor* prev = ovra_cont(ctx, ovra_view_4d(ctx, xt, hd, nst, n_grp, ns, xt->nb[1], xt->nb[2], xt->nb[3], 0));
    ovra_tensor* cur =
        ovra_cont(ctx, ovra_view_4d(ctx, xt, hd, nst, n_grp, ns, xt->nb[1], xt->nb[2], xt->nb[3], xt->nb[1]));
    ovra_tensor* w0 = ovra_view_3d(ctx, w, hd, hd, n_grp, w->nb[1], w->nb[2], 0);
    ovra_tensor* w1 = ovra_view_3d(ctx, w, hd, hd, n_grp, w->nb[1], w->nb[2], w->nb[3]);
    ovra_tensor* y = ovra_add(ctx, ovra_mul_mat(ctx, w0, prev), ovra_mul_mat(ctx, w1, cur));  // [hd, nst, groups, ns]
    y = ovra_cont(ctx, ovra_permute(ctx, y, 0, 2, 1, 3));                                   // [hd, groups, nst, ns]
    y = ovra_add(ctx, y, ovra_reshape_2d(ctx, b, hd, n_grp));
    return ovra_reshape_3d(ctx, y, hd * n_grp, nst, ns);
}

}  // namespace

struct murel_model_zaya1::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const auto& m = static_cast<const murel_model_zaya1&>(model);
        ovra_tensor* x = build_inp_embd(model.tok_embd);
        ovra_tensor* s = ovra_mul(ctx0, ovra_add(ctx0, x, m.res_scale_in_b), m.res_scale_in);
        cb(s, "inp_scaled", -1);
        llm_graph_input_mem_hybrid* inp = build_inp_mem_hybrid();
        ovra_tensor* inp_pos = build_inp_pos();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        // Router hidden state, null before the first layer. build_router_moe takes it by reference
        // and replaces it, which links the routers of successive layers.
        ovra_tensor* state = nullptr;
        for (int il = 0; il < int(n_layer); il++) {
            const murel_layer& l = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = s;
            ovra_tensor* a = build_cca(build_norm(s, l.attn_norm, nullptr, LLM_NORM_RMS, il), inp_pos, inp, il);
            cb(a, "attn_out", il);
            // The cut to the requested output rows waits for the last layer and comes after
            // build_cca, since attention and its stored state need every token. Output, residual
            // and router state must lose the same rows because they are added element by element
            // below. With a single layer there is no state yet.
            if (il == int(n_layer) - 1 && inp_out_ids) {
                a = ovra_get_rows(ctx0, a, inp_out_ids);
                s = ovra_get_rows(ctx0, s, inp_out_ids);
                if (state) state = ovra_get_rows(ctx0, state, inp_out_ids);
            }
            ovra_tensor* r = ovra_add(ctx0, ovra_mul(ctx0, s, l.attn_resid_scale), l.attn_resid_scale_b);
            ovra_tensor* lr = ovra_add(ctx0, ovra_mul(ctx0, a, l.attn_res_scale_hs), r);
            ovra_tensor* f = build_router_moe(build_norm(lr, l.ffn_norm, nullptr, LLM_NORM_RMS, il), state, il);
            cb(f, "ffn_moe_out", il);
            ovra_tensor* out =
                ovra_add(ctx0, ovra_mul(ctx0, f, l.ffn_res_scale_hs), ovra_mul(ctx0, lr, l.ffn_resid_scale));
            s = build_cvec(ovra_add(ctx0, out, l.ffn_resid_scale_b), il);
            cb(s, "l_out", il);
        }
        ovra_tensor* y = build_norm(s, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(y, "result_norm", -1);
        res->t_embd = y;
        y = build_lora_mm(model.output, y);
        cb(y, "result_output", -1);
        res->t_logits = y;
        ovra_build_forward_expand(gf, y);
    }

    // Q and K are the sum of a convolution over time and a mean of raw Q and K, while half of V
    // comes from the previous token. Both need steps from before this block, so the method reads
    // them from the recurrent rows and schedules the writes of the new ones.
    ovra_tensor* build_cca(ovra_tensor* x, ovra_tensor* inp_pos, llm_graph_input_mem_hybrid* inp, int il) const {
        const murel_layer& l = model.layers[size_t(il)];
        const int64_t nst = ubatch.n_seq_tokens, ns = ubatch.n_seqs, T = n_tokens;
        if (ns == 0) throw std::runtime_error("n_seqs != 0");
        if (!ubatch.equal_seqs()) throw std::runtime_error("ubatch.equal_seqs()");
        if (int64_t(ubatch.n_tokens) != nst * ns) throw std::runtime_error("ubatch.n_tokens == n_seq_tokens * n_seqs");
        const int64_t hd = hparams.n_embd_head_k(uint32_t(il)), H = hparams.n_head(uint32_t(il)), G = 2;
        // g queries share one KV head. The final reshape of V to [hd, 2, T] requires Vh to equal
        // hd, so a value half is one KV head.
        const int64_t g = H / G, W = (H + G) * hd, Vh = hparams.n_embd_v_gqa(uint32_t(il)) / 2;
        const size_t es = sizeof(float);
        llm_graph_input_rs* rs = inp->get_recr();
        const murel_memory_recurrent_context* rctx = rs->mctx;
        const size_t head = rctx->get_head();

        llm_qkv p = build_qkv_ext(l, x, hd, H, hd, G, hd, G, il, false);
        ovra_tensor* qk = ovra_concat(ctx0, p.q, p.k, 0);
        cb(qk, "cca_qk_raw", il);
        cb(p.v, "cca_v_raw", il);

        // K has size 1 where Q has g and broadcasts, so each query is averaged with the key of its
        // own KV head. With H = 16, g is 8: queries 0 to 7 pair with key 0 and 8 to 15 with key 1.
        ovra_tensor* mean = ovra_scale(ctx0, ovra_add(ctx0, ovra_reshape_4d(ctx0, p.q, hd, g, G, T),
                                                      ovra_reshape_4d(ctx0, p.k, hd, 1, G, T)),
                                       0.5f);
        ovra_tensor* qm = ovra_reshape_3d(ctx0, mean, hd, H, T);
        ovra_tensor* km = ovra_mean(ctx0, ovra_cont(ctx0, ovra_permute(ctx0, mean, 1, 0, 2, 3)));  // [1, hd, G, T]
        km = ovra_reshape_3d(ctx0, km, hd, G, T);

        // The stored last two raw steps, then this block's.
        ovra_tensor* r_all = rctx->get_r_l(il);
        ovra_tensor* conv = build_rs(rs, r_all, int32_t(hparams.n_embd_r()), int32_t(ns));
        conv = ovra_reshape_3d(ctx0, ovra_cont(ctx0, conv), 2, W, ns);
        ovra_tensor* ci = ovra_concat(ctx0, conv, ovra_transpose(ctx0, ovra_reshape_3d(ctx0, qk, W, nst, ns)), 0);
        // The last two steps of stored plus new data become the next state. With nst = 1 that is
        // one old step and the new one, so decoding token by token keeps a full window.
        ovra_tensor* tail = ovra_view_3d(ctx0, ci, 2, W, ns, ci->nb[1], ci->nb[2], size_t(nst) * es);
        // No later node reads this copy, so it has to be added to the graph explicitly or the
        // state would not be written. It goes to the rows of these ns sequences, starting at head.
        ovra_build_forward_expand(
            gf, ovra_cpy(ctx0, tail, ovra_view_1d(ctx0, r_all, 2 * W * ns, head * size_t(2 * W) * es)));

        // The previous token's second value half; the stored one for the first token.
        ovra_tensor* s_all = rctx->get_s_l(il);
        ovra_tensor* shift = build_rs(rs, s_all, int32_t(hparams.n_embd_s()), int32_t(ns));
        shift = ovra_reshape_3d(ctx0, ovra_cont(ctx0, shift), Vh, 1, ns);
        ovra_tensor* v3 = ovra_reshape_3d(ctx0, p.v, 2 * Vh, nst, ns);
        ovra_tensor* v_hi = ovra_view_3d(ctx0, v3, Vh, nst, ns, v3->nb[1], v3->nb[2], size_t(Vh) * es);
        ovra_tensor* vc = ovra_concat(ctx0, shift, v_hi, 1);  // [Vh, nst + 1, ns]
        ovra_tensor* last =
            ovra_cont(ctx0, ovra_view_3d(ctx0, vc, Vh, 1, ns, vc->nb[1], vc->nb[2], size_t(nst) * vc->nb[1]));
        ovra_build_forward_expand(gf, ovra_cpy(ctx0, last, ovra_view_1d(ctx0, s_all, Vh * ns, head * size_t(Vh) * es)));

        // Two stored steps are just enough for two stacked two-tap filters: nst + 2 steps become
        // nst + 1 here and nst after the grouped convolution.
        ovra_tensor* c = ovra_add(ctx0, ovra_ssm_conv(ctx0, ci, l.ssm_conv1d), l.ssm_conv1d_b);  // [W, nst + 1, ns]
        c = ovra_reshape_2d(ctx0, cca_grouped_conv(ctx0, c, l.cca_conv_grp, l.cca_conv_grp_b), W, T);
        cb(c, "cca_qk_conv", il);

        ovra_tensor* q = ovra_view_3d(ctx0, c, hd, H, T, size_t(hd) * es, c->nb[1], 0);
        ovra_tensor* k = ovra_view_3d(ctx0, c, hd, G, T, size_t(hd) * es, c->nb[1], size_t(hd * H) * es);
        q = ovra_add(ctx0, q, qm);
        k = ovra_add(ctx0, k, km);
        const float sq = std::sqrt(float(hd));
        // Vectors are brought to length sqrt(hd). With the 1 / sqrt(hd) factor given to
        // build_attn, a score is sqrt(hd) times the cosine, at most 8 for hd = 64, before the
        // per-head factor cca_temp on the key.
        q = ovra_scale(ctx0, ovra_l2_norm(ctx0, q, 1e-6f), sq);
        cb(q, "cca_q", il);
        k = ovra_mul(ctx0, ovra_scale(ctx0, ovra_l2_norm(ctx0, k, 1e-6f), sq), ovra_reshape_2d(ctx0, l.cca_temp, 1, G));
        cb(k, "cca_k", il);
        q = build_rope(q, inp_pos, il);
        k = build_rope(k, inp_pos, il);

        ovra_tensor* v_lo = ovra_view_3d(ctx0, v3, Vh, nst, ns, v3->nb[1], v3->nb[2], 0);
        // Starting at entry 0 of vc shifts by one token: token t gets the half of t - 1, and the
        // first token the stored half. The second KV head thus attends over delayed values.
        ovra_tensor* v_prev = ovra_view_3d(ctx0, vc, Vh, nst, ns, vc->nb[1], vc->nb[2], 0);
        ovra_tensor* v = ovra_reshape_3d(ctx0, ovra_concat(ctx0, v_lo, v_prev, 0), hd, G, T);
        cb(v, "cca_v", il);
        return build_attn(inp->get_attn(), l.wo, nullptr, l.wo_s, q, k, v, nullptr, nullptr, nullptr,
                          1.0f / std::sqrt(float(hd)), il);
    }

    // The hidden state r is built from x and the previous layer's state, runs through two GELU
    // layers to X + 1 logits, and leaves through the state reference before its norm, so the next
    // layer adds to the raw sum.
    ovra_tensor* build_router_moe(ovra_tensor* x, ovra_tensor*& state, int il) const {
        const murel_layer& l = model.layers[size_t(il)];
        const int64_t X = hparams.n_expert, T = x->ne[1];
        const size_t es = sizeof(float);
        ovra_tensor* r = ovra_add(ctx0, build_lora_mm(l.ffn_gate_inp, x), l.ffn_gate_inp_b);
        if (state) r = ovra_add(ctx0, r, ovra_mul(ctx0, state, l.ffn_router_eda));
        state = r;
        ovra_tensor* n = build_norm(r, l.ffn_router_norm, nullptr, LLM_NORM_RMS, il);
        ovra_tensor* h = ovra_gelu_erf(ctx0, ovra_add(ctx0, build_lora_mm(l.ffn_router_fc1, n), l.ffn_router_fc1_b));
        h = ovra_gelu_erf(ctx0, ovra_add(ctx0, build_lora_mm(l.ffn_router_fc2, h), l.ffn_router_fc2_b));
        ovra_tensor* z = build_lora_mm(l.ffn_router_out, h);  // [X + 1, T]
        ovra_tensor* p = ovra_soft_max(ctx0, z);
        cb(p, "router_probs", il);
        // The bias shifts the choice between experts and skip; build_moe_ffn receives the unbiased
        // logits z.
        ovra_tensor* pb = ovra_add(ctx0, p, l.ffn_exp_probs_b);
        // The view leaves out column X, the skip choice, so best is the index of a real expert;
        // the copy packs rows that lie X + 1 values apart.
        ovra_tensor* best = ovra_argsort_top_k(ctx0, ovra_cont(ctx0, ovra_view_2d(ctx0, pb, X, T, pb->nb[1], 0)), 1);
        ovra_tensor* best_v = ovra_get_rows(ctx0, ovra_reshape_3d(ctx0, pb, 1, X + 1, T), best);
        best_v = ovra_reshape_2d(ctx0, best_v, 1, T);
        // A biased skip score of 0.35 against a best of 0.30 gives step 1 and keep 0; a tie gives
        // step 0 and keep 1, so the expert's output stays.
        ovra_tensor* skip_v = ovra_view_2d(ctx0, pb, 1, T, pb->nb[1], size_t(X) * es);
        // 1 unless the skip value is strictly above the best expert's
        ovra_tensor* keep = ovra_scale_bias(ctx0, ovra_step(ctx0, ovra_sub(ctx0, skip_v, best_v)), -1.0f, 1.0f);
        cb(keep, "router_keep", il);
        // The count is X + 1 to match the width of z, while the expert tensors hold X; passing
        // best keeps the selection within them.
        ovra_tensor* moe = build_moe_ffn(x, nullptr, nullptr, nullptr, l.ffn_down_exps, nullptr, X + 1, 1, LLM_FFN_SILU,
                                         false, 0.0f, LLM_EXPERT_GATING_FUNC_SOFTMAX, il, z, l.ffn_gate_up_exps, best);
        // The expert is evaluated for skipped tokens too and then multiplied by 0, which leaves
        // the caller just the scaled residual and its bias.
        return ovra_mul(ctx0, moe, keep);
    }
};

void murel_model_zaya1::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
