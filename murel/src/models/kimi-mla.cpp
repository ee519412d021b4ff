// The latent attention of the Kimi-family layers: no rotary embedding, the
// absorbed form over the K-only cache or the expanded one over the K/V cache.
#include "kimi.h"

#include "latent-attn.h"
#include "murel-graph-context.h"

using namespace murel_mq;

namespace murel_kimi {

void create_mla_tensors(murel_model_base& m, murel_layer& l, int il) {
    const murel_hparams& hp = m.hparams;
    const int64_t n = hp.n_embd, H = hp.n_head(0), d_k = hp.n_embd_head_k_mla(), d_v = hp.n_embd_head_v_mla();
    const int64_t r_q = hp.n_lora_q, r_kv = hp.n_lora_kv, r = hp.n_rot(0), d_nope = d_k - r;
    const int OPT = m.TENSOR_FLAG_OPTIONAL;
    auto t = [&](murel_tensor_id id, std::initializer_list<int64_t> ne, int flags = 0) {
        return m.create_tensor(tn(m.arch, id, "weight", il), ne, flags);
    };
    l.attn_q_a_norm = r_q > 0 ? t(LLM_TENSOR_ATTN_Q_A_NORM, {r_q}, OPT) : nullptr;
    l.attn_kv_a_norm = t(LLM_TENSOR_ATTN_KV_A_NORM, {r_kv});
    if (l.attn_q_a_norm) {
        l.wq_a = t(LLM_TENSOR_ATTN_Q_A, {n, r_q});
        l.wq_b = t(LLM_TENSOR_ATTN_Q_B, {r_q, H * d_k});
    } else {
        l.wq = t(LLM_TENSOR_ATTN_Q, {n, H * d_k});
    }
    l.wkv_a_mqa = t(LLM_TENSOR_ATTN_KV_A_MQA, {n, r_kv + r});
    l.wkv_b = t(LLM_TENSOR_ATTN_KV_B, {r_kv, H * (d_nope + d_v)}, OPT);
    if (!l.wkv_b) {
        l.wk_b = t(LLM_TENSOR_ATTN_K_B, {d_nope, r_kv, H});
        l.wv_b = t(LLM_TENSOR_ATTN_V_B, {r_kv, d_v, H});
    }
    l.attn_gate = t(LLM_TENSOR_ATTN_GATE, {n, H * d_v}, OPT);
    l.wo = t(LLM_TENSOR_ATTN_OUTPUT, {H * d_v, n});
}

void check_mla_forms(const murel_model_base& m) {
    const murel_hparams& hp = m.hparams;
    for (uint32_t il = 0; il < hp.n_layer(); il++) {
        if (hp.is_recr(il)) continue;
        const bool expanded = m.layers[il].wkv_b != nullptr;
        if (expanded == hp.is_mla()) {
            refuse(m, murel_format("layer %u stores the %s latent attention, which needs the %s cache", il,
                                   expanded ? "expanded" : "absorbed", expanded ? "K/V" : "K-only"));
        }
    }
}

ovra_tensor* build_mla(const llm_graph_context& g, ovra_tensor* cur, const murel_layer& l,
                       llm_graph_input_attn_k* inp_k, llm_graph_input_attn_kv* inp_kv, int64_t d_k, int64_t d_v,
                       int64_t r_kv, int64_t n_rot, int64_t d_nope, float kq_scale, int il) {
    ovra_context* ctx = g.ctx0;
    const float eps = g.hparams.f_norm_rms_eps;
    const int64_t H = g.n_head, T = cur->ne[1];
    ovra_tensor* q = nullptr;
    if (l.wq_a) {
        ovra_tensor* ql = ovra_mul(ctx, ovra_rms_norm(ctx, ovra_mul_mat(ctx, l.wq_a, cur), eps), l.attn_q_a_norm);
        q = ovra_mul_mat(ctx, l.wq_b, ql);
    } else {
        q = ovra_mul_mat(ctx, l.wq, cur);
    }
    ovra_tensor* kv = ovra_mul_mat(ctx, l.wkv_a_mqa, cur);
    const murel_latent::latent_kv_parts kp = murel_latent::split_latent_kv(ctx, kv, r_kv, n_rot);
    ovra_tensor* kv_c = ovra_mul(ctx, ovra_rms_norm(ctx, ovra_cont(ctx, kp.kv), eps), l.attn_kv_a_norm);
    ovra_tensor* o = nullptr;
    if (!l.wkv_b) {
        OVRA_ASSERT(inp_k != nullptr);
        const murel_latent::latent_q_parts qp = murel_latent::split_latent_q(ctx, q, d_k, n_rot, H);
        ovra_tensor* Q = murel_latent::build_latent_q(g, qp.nope, qp.pe, l.wk_b, il);
        const murel_latent::latent_qkv kvs = murel_latent::build_latent_kv(g, kv_c, kp.pe, il);
        o = g.build_attn_k(inp_k, nullptr, nullptr, nullptr, Q, kvs.k, kvs.v, nullptr, nullptr, l.wv_b, kq_scale, il);
    } else {
        OVRA_ASSERT(inp_kv != nullptr);
        ovra_tensor* Q = ovra_reshape_3d(ctx, q, d_k, H, T);
        const murel_latent::latent_qkv e =
            murel_latent::build_latent_expanded(g, Q, l.wkv_b, kv_c, kp.pe, nullptr, d_nope, d_v, il);
        o = g.build_attn(inp_kv, nullptr, nullptr, nullptr, e.q, e.k, e.v, nullptr, nullptr, nullptr, kq_scale, il);
    }
    if (l.attn_gate) {
        o = ovra_mul(ctx, o, ovra_sigmoid(ctx, ovra_mul_mat(ctx, l.attn_gate, cur)));
        g.cb(o, "mla_gated", il);
    }
    ovra_tensor* out = ovra_mul_mat(ctx, l.wo, o);
    g.cb(out, "mla_out", il);
    return out;
}

}  // namespace murel_kimi
