// The latent attention of the Kimi-family layers: no rotary embedding, the
// absorbed form over the K-only cache or the expanded one over the K/V cache.
#include "kimi.h"

#include "latent-attn.h"
#include "murel-graph-context.h"
#include "murel-kv-cache.h"

#include <cmath>

using namespace murel_mq;

namespace murel_kimi {

namespace {

// The sigmoid output gate of the attention result o [H * d_v, n_tokens]: one
// value a head when the gate has a row a head, else one a value.
ovra_tensor* output_gate(const llm_graph_context& g, const murel_layer& l, ovra_tensor* o, ovra_tensor* cur,
                         int64_t H, int il) {
    ovra_context* ctx = g.ctx0;
    const int64_t T = cur->ne[1];
    ovra_tensor* gate = ovra_sigmoid(ctx, ovra_mul_mat(ctx, l.attn_gate, cur));
    // A gate with one row a head is spread over that head's values: with H = 32 and d_v = 128, o
    // is viewed as [128, 32, T] and multiplied by [1, 32, T]. If o itself is only H wide, both
    // readings agree and the plain product serves.
    if (gate->ne[0] == H && o->ne[0] != H) {
        o = ovra_mul(ctx, ovra_reshape_3d(ctx, o, o->ne[0] / H, H, T), ovra_reshape_3d(ctx, gate, 1, H, T));
        // o is three-dimensional by now, so its ne[0] is the size of one head, and times H it
        // gives back the joined width.
        o = ovra_reshape_2d(ctx, o, o->ne[0] * H, T);
    } else {
        o = ovra_mul(ctx, o, gate);
    }
    g.cb(o, "mla_gated", il);
    return o;
}

}  // namespace

// Which tensors the file holds decides the attention form. The pointers set here are what
// build_mla and check_mla_forms test later, so each alternative must leave the pointers of the
// other one unset.
void create_mla_tensors(murel_model_base& m, murel_layer& l, int il) {
    const murel_hparams& hp = m.hparams;
    const int64_t n = hp.n_embd, H = hp.n_head(0), d_k = hp.n_embd_head_k_mla(), d_v = hp.n_embd_head_v_mla();
    const int64_t r_q = hp.n_lora_q, r_kv = hp.n_lora_kv, r = hp.n_rot(0), d_nope = d_k - r;
    const int OPT = m.TENSOR_FLAG_OPTIONAL;
    auto t = [&](murel_tensor_id id, std::initializer_list<int64_t> ne, int flags = 0) {
        return m.create_tensor(tn(m.arch, id, "weight", il), ne, flags);
    };
    // The norm serves as the probe for the factored query, so it is asked for first. A zero rank
    // or an absent norm leads to the single projection wq.
    l.attn_q_a_norm = r_q > 0 ? t(LLM_TENSOR_ATTN_Q_A_NORM, {r_q}, OPT) : nullptr;
    l.attn_kv_a_norm = t(LLM_TENSOR_ATTN_KV_A_NORM, {r_kv});
    if (l.attn_q_a_norm) {
        l.wq_a = t(LLM_TENSOR_ATTN_Q_A, {n, r_q});
        l.wq_b = t(LLM_TENSOR_ATTN_Q_B, {r_q, H * d_k});
    } else {
        l.wq = t(LLM_TENSOR_ATTN_Q, {n, H * d_k});
    }
    // One projection yields both the latent of r_kv values and the r key values that all heads
    // share: 512 + 64 gives rows of 576, which split_latent_kv takes apart again.
    l.wkv_a_mqa = t(LLM_TENSOR_ATTN_KV_A_MQA, {n, r_kv + r});
    // The expanded form turns a latent into keys and values for all heads at once: 32 heads with
    // d_nope = 128 and d_v = 128 need 32 * 256 = 8192 outputs. The shared key part is not among
    // them.
    l.wkv_b = t(LLM_TENSOR_ATTN_KV_B, {r_kv, H * (d_nope + d_v)}, OPT);
    if (!l.wkv_b) {
        // In the absorbed form wk_b takes d_nope values in and gives r_kv out, so it moves queries
        // into the latent space instead of expanding keys. wv_b goes from the latent to the values
        // of each head.
        l.wk_b = t(LLM_TENSOR_ATTN_K_B, {d_nope, r_kv, H});
        l.wv_b = t(LLM_TENSOR_ATTN_V_B, {r_kv, d_v, H});
    }
    l.attn_gate = t(LLM_TENSOR_ATTN_GATE, {n, H * d_v}, OPT);
    l.wo = t(LLM_TENSOR_ATTN_OUTPUT, {H * d_v, n});
}

// Called while hyperparameters load, after the recurrent flags are set. The delta-rule sizes are
// checked for every model, the latent ones only where a layer uses attention.
void check_mixer_sizes(const murel_model_base& m) {
    const murel_hparams& hp = m.hparams;
    require_eps(m, hp.f_norm_rms_eps, "the RMS norm epsilon");
    if (hp.ssm_d_conv == 0) refuse(m, "ssm.conv_kernel must be at least 1");
    if (hp.n_embd_head_kda == 0) refuse(m, "kda.head_dim must be at least 1");
    const uint32_t r = hp.n_rot(0), d_k = hp.n_embd_head_k_mla();
    bool any_attn = false;
    for (uint32_t il = 0; il < hp.n_layer(); il++) any_attn = any_attn || !hp.is_recr(il);
    // A model made only of delta-rule layers may leave the latent head sizes meaningless, so
    // nothing below applies to it.
    if (!any_attn) return;
    // The heads' own key part is d_k - r. With d_k = 128 and r = 64 it has 64 values; r = 128
    // would leave none, and a larger r would make the size negative in create_mla_tensors.
    if (r == 0 || r >= d_k) {
        refuse(m, murel_format("the shared key part of %u values must leave part of the %u-value key heads", r, d_k));
    }
    // is_mla in the loop condition skips the whole loop for the K/V cache. The K-only cache stores
    // one row a token, shared by all heads, so it needs a single KV head of exactly latent plus
    // shared key: 512 + 64 = 576.
    for (uint32_t il = 0; il < hp.n_layer() && hp.is_mla(); il++) {
        if (!hp.is_recr(il) && (hp.n_head_kv(il) != 1 || hp.n_embd_head_k(il) != hp.n_lora_kv + r)) {
            refuse(m, murel_format("layer %u: the latent cache needs 1 KV head of %u values, got %u of %u", il,
                                   hp.n_lora_kv + r, hp.n_head_kv(il), hp.n_embd_head_k(il)));
        }
    }
}

void check_mla_forms(const murel_model_base& m) {
    const murel_hparams& hp = m.hparams;
    for (uint32_t il = 0; il < hp.n_layer(); il++) {
        if (hp.is_recr(il)) continue;
        const bool expanded = m.layers[il].wkv_b != nullptr;
        // Equality is the error here: wkv_b present means expanded keys and values, which the
        // K-only cache cannot hold, and wkv_b absent means the absorbed form, which needs just
        // that cache. Delta-rule layers are skipped because they have no latent tensors.
        if (expanded == hp.is_mla()) {
            refuse(m, murel_format("layer %u stores the %s latent attention, which needs the %s cache", il,
                                   expanded ? "expanded" : "absorbed", expanded ? "K/V" : "K-only"));
        }
    }
}

ovra_tensor* build_mla(const llm_graph_context& g, ovra_tensor* cur, const murel_layer& l,
                       llm_graph_input_attn_k* inp_k, llm_graph_input_attn_kv* inp_kv, int64_t d_k, int64_t d_v,
                       int64_t r_kv, int64_t n_rot, int64_t d_nope, float kq_scale, int il, bool project_in_attn,
                       ovra_tensor* inp_pos) {
    ovra_context* ctx = g.ctx0;
    // the latent norms take their own epsilon where the file gives one
    const float eps = g.hparams.f_norm_latent_rms_eps > 0.0f ? g.hparams.f_norm_latent_rms_eps
                                                            : g.hparams.f_norm_rms_eps;
    const int64_t H = g.n_head, T = cur->ne[1];
    ovra_tensor* q = nullptr;
    // The factored query is normalised between its two matrices; both paths end with H * d_k
    // values a token.
    if (l.wq_a) {
        ovra_tensor* ql = ovra_mul(ctx, ovra_rms_norm(ctx, ovra_mul_mat(ctx, l.wq_a, cur), eps), l.attn_q_a_norm);
        q = ovra_mul_mat(ctx, l.wq_b, ql);
    } else {
        q = ovra_mul_mat(ctx, l.wq, cur);
    }
    ovra_tensor* kv = ovra_mul_mat(ctx, l.wkv_a_mqa, cur);
    const murel_latent::latent_kv_parts kp = murel_latent::split_latent_kv(ctx, kv, r_kv, n_rot);
    // Only the latent part is normalised; the shared key part goes on as projected. The split
    // returns a part of wider rows, so it is copied before the norm.
    ovra_tensor* kv_c = ovra_mul(ctx, ovra_rms_norm(ctx, ovra_cont(ctx, kp.kv), eps), l.attn_kv_a_norm);
    ovra_tensor* o = nullptr;
    // When project_in_attn is false both stay null, and the attention returns the joined head
    // values. The gate then works on those, and wo is applied at the end.
    ovra_tensor* wo = project_in_attn ? l.wo : nullptr;
    ovra_tensor* wo_s = project_in_attn ? l.wo_s : nullptr;
    // The absorbed form rests on q . (W c) = (W^T q) . c: moving the query into the latent space
    // gives the same scores as expanding every cached key. A cell then holds 576 values instead
    // of, say, 32 * (128 + 128) = 8192.
    if (!l.wkv_b) {
        OVRA_ASSERT(inp_k != nullptr);
        const murel_latent::latent_q_parts qp = murel_latent::split_latent_q(ctx, q, d_k, n_rot, H);
        ovra_tensor* q_pe = qp.pe;
        ovra_tensor* k_pe = kp.pe;
        // Query and key parts must be turned together, since their product depends on the position
        // difference only if both carry their angle.
        if (inp_pos) {
            q_pe = g.build_rope(ovra_cont(ctx, q_pe), inp_pos, il);
            k_pe = g.build_rope(ovra_cont(ctx, k_pe), inp_pos, il);
        }
        ovra_tensor* Q = murel_latent::build_latent_q(g, qp.nope, q_pe, l.wk_b, il);
        const murel_latent::latent_qkv kvs = murel_latent::build_latent_kv(g, kv_c, k_pe, il);
        // wv_b goes into the attention step, because the cached values are still latents and need
        // expanding for each head.
        o = g.build_attn_k(inp_k, wo, nullptr, wo_s, Q, kvs.k, kvs.v, nullptr, nullptr, l.wv_b, kq_scale, il);
    } else {
        OVRA_ASSERT(inp_kv != nullptr);
        ovra_tensor* Q = ovra_reshape_3d(ctx, q, d_k, H, T);
        const murel_latent::latent_qkv e =
            murel_latent::build_latent_expanded(g, Q, l.wkv_b, kv_c, kp.pe, nullptr, d_nope, d_v, il);
        o = g.build_attn(inp_kv, wo, nullptr, wo_s, e.q, e.k, e.v, nullptr, nullptr, nullptr, kq_scale, il);
    }
    if (l.attn_gate) o = output_gate(g, l, o, cur, H, il);
    ovra_tensor* out = project_in_attn ? o : ovra_mul_mat(ctx, l.wo, o);
    g.cb(out, "mla_out", il);
    return out;
}

ovra_tensor* build_mla_sparse(const llm_graph_context& g, ovra_tensor* cur, const murel_layer& l,
                              const murel_kv_cache_context* mctx_idx, llm_graph_input_attn_k* inp, ovra_tensor** sel,
                              int64_t* n_sel, int64_t d_k, int64_t r_kv, int64_t n_rot, int64_t d_nope,
                              float kq_scale, int il) {
    // sel and n_sel carry the pick from layer to layer, so the caller must build the layers in
    // order and keep both between calls. A full-indexer layer overwrites them; the others read
    // what the last one left.
    ovra_context* ctx = g.ctx0;
    const murel_hparams& hp = g.hparams;
    const float eps = hp.f_norm_rms_eps;
    const int64_t H = g.n_head, T = cur->ne[1];
    // Only the factored query works here, because the indexer reads its normed latent ql as well.
    OVRA_ASSERT(l.wq_a && l.wq_b);
    OVRA_ASSERT(d_nope == d_k - n_rot);
    ovra_tensor* ql = ovra_mul(ctx, ovra_rms_norm(ctx, ovra_mul_mat(ctx, l.wq_a, cur), eps), l.attn_q_a_norm);
    ovra_tensor* q = ovra_mul_mat(ctx, l.wq_b, ql);
    ovra_tensor* kv = ovra_mul_mat(ctx, l.wkv_a_mqa, cur);
    const murel_latent::latent_kv_parts kp = murel_latent::split_latent_kv(ctx, kv, r_kv, n_rot);
    ovra_tensor* kv_c = ovra_mul(ctx, ovra_rms_norm(ctx, ovra_cont(ctx, kp.kv), eps), l.attn_kv_a_norm);
    OVRA_ASSERT(l.wk_b && l.wv_b);
    const murel_latent::latent_q_parts qp = murel_latent::split_latent_q(ctx, q, d_k, n_rot, H);
    ovra_tensor* Q = murel_latent::build_latent_q(g, qp.nope, qp.pe, l.wk_b, il);
    const murel_latent::latent_qkv kvs = murel_latent::build_latent_kv(g, kv_c, kp.pe, il);
    ovra_tensor* kq_mask = inp->self_kq_mask.kq_mask;

    if (hp.is_indexer_full(uint32_t(il)) && l.indexer_q) {
        OVRA_ASSERT(mctx_idx != nullptr);
        const int64_t h_i = hp.indexer_head_size, n_i = hp.indexer_n_head;
        ovra_tensor* iq = ovra_reshape_3d(ctx, ovra_mul_mat(ctx, l.indexer_q, ql), h_i, n_i, T);
        ovra_tensor* ik = g.build_norm(ovra_mul_mat(ctx, l.indexer_k, cur), l.indexer_k_norm, l.indexer_k_norm_b,
                                       LLM_NORM, il);
        ik = ovra_reshape_3d(ctx, ik, h_i, 1, T);
        g.cb(ik, "indexer_k", il);
        // The key write enters the graph before the read below, which does not name it as an
        // input; without this order the indexer could miss this batch's tokens. It uses the same
        // k_idxs as the main cache, so a picked cell means the same token in both.
        ovra_build_forward_expand(g.gf, mctx_idx->cpy_k(ctx, ik, inp->k_idxs, il));
        ovra_tensor* w = ovra_mul_mat(ctx, l.indexer_proj, cur);
        ovra_tensor* top = murel_latent::build_indexer_top_k(g, iq, mctx_idx->get_k(ctx, il), w, kq_mask,
                                                             hp.indexer_top_k, "indexer_top_k", il);
        *sel = g.build_top_k_mask(kq_mask, top, il);
        g.cb(*sel, "kq_mask_dsa", il);
        *n_sel = top->ne[0];
    }
    // Fails if a layer that reuses the pick comes before any layer that made one.
    OVRA_ASSERT(*sel != nullptr);
    // A local copy of the pointer, so a cast for this layer leaves the caller's mask as it was for
    // the next ones.
    ovra_tensor* mask = *sel;
    // the fused attention reads half-precision masks only
    if (g.cparams.flash_attn && mask->type != OVRA_TYPE_F16) mask = ovra_cast(ctx, mask, OVRA_TYPE_F16);
    ovra_build_forward_expand(g.gf, Q);
    ovra_build_forward_expand(g.gf, kvs.k);
    // As with the indexer, the write has to stand in the graph before get_k reads the cells back.
    ovra_build_forward_expand(g.gf, inp->mctx->cpy_k(ctx, kvs.k, inp->k_idxs, il));
    ovra_tensor* kc = inp->mctx->get_k(ctx, il);
    // No separate value cache exists: the values are the first r_kv entries of each cached key
    // row. In rows of 576 with r_kv = 512 the view covers entries 0 to 511, and the last 64 count
    // only for the scores.
    ovra_tensor* V = ovra_view_4d(ctx, kc, r_kv, kc->ne[1], kc->ne[2], kc->ne[3], kc->nb[1], kc->nb[2], kc->nb[3], 0);
    ovra_tensor* o = g.build_attn_mha(Q, kc, V, nullptr, mask, nullptr, nullptr, l.wv_b, *n_sel, kq_scale, il);
    g.cb(o, "kqv_out", il);
    if (l.attn_gate) o = output_gate(g, l, o, cur, H, il);
    // The projection comes after the gate, so the attention call above is given none.
    ovra_tensor* out = ovra_mul_mat(ctx, l.wo, o);
    g.cb(out, "mla_out", il);
    return out;
}

}  // namespace murel_kimi
