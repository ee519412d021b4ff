#include "graph-helpers.h"

#include "murel-graph-context.h"
#include "murel-model.h"

#include <cmath>

ovra_tensor* l2_norm_scaled(ovra_context* ctx, ovra_tensor* x, float eps) {
    // An RMS norm divides by sqrt(mean + eps / n); rescaling by 1 / sqrt(n) leaves sqrt(sum + eps).
    const float n = float(x->ne[0]);
    ovra_tensor* rms = ovra_rms_norm(ctx, x, eps / n);
    return ovra_scale(ctx, rms, 1.0f / std::sqrt(n));
}

ovra_tensor* view_cols(ovra_context* ctx, ovra_tensor* t, int64_t n_cols, int64_t n_rows, int64_t first_col) {
    return ovra_view_2d(ctx, t, n_cols, n_rows, t->nb[1], ovra_row_size(t->type, first_col));
}

std::pair<ovra_tensor*, ovra_tensor*> build_linear_attn_qkvz(const llm_graph_context& g, ovra_tensor* x, int il) {
    const murel_layer& layer = g.model.layers.at(size_t(il));
    const int64_t zw = int64_t(g.hparams.ssm_dt_rank) * g.hparams.ssm_d_state;
    const int64_t n_seq_tokens = g.ubatch.n_seq_tokens, n_seqs = g.ubatch.n_seqs;
    ovra_tensor* qkv = nullptr;
    ovra_tensor* z = nullptr;
    if (layer.wqkv_gate) {
        // The fused product carries no scale tensor of its own.
        ovra_tensor* p = g.build_lora_mm(layer.wqkv_gate, x, nullptr);
        g.cb(p, "linear_attn_qkvz", il);
        const int64_t c = p->ne[0] - zw;
        qkv = ovra_view_3d(g.ctx0, p, c, n_seq_tokens, n_seqs, p->nb[1], p->nb[1] * size_t(n_seq_tokens), 0);
        z = ovra_view_2d(g.ctx0, p, zw, p->ne[1], p->nb[1], ovra_row_size(p->type, c));
    } else {
        ovra_tensor* p = g.build_lora_mm(layer.wqkv, x, layer.wqkv_s);
        qkv = ovra_reshape_3d(g.ctx0, p, p->ne[0], n_seq_tokens, n_seqs);
        z = g.build_lora_mm(layer.attn_gate, x, layer.attn_gate_s);
    }
    g.cb(qkv, "linear_attn_qkv_mixed", il);
    g.cb(z, "z", il);
    return {qkv, z};
}

void build_graph_closing(const llm_graph_context& g) {
    const murel_model& m = g.model;
    g.build_pooling(m.cls, m.cls_b, m.cls_out, m.cls_out_b, m.cls_norm);
    g.expand_logits();
    g.build_sampling();
    g.build_dense_out(m.dense_2_out, m.dense_2_out_b, m.dense_3_out);
    g.build_h_nextn_dev_copy();
}

ovra_tensor* pad_neg_inf(ovra_context* ctx, ovra_tensor* x, ovra_tensor* one, int64_t pad, bool front) {
    if (pad <= 0) return x;
    ovra_tensor* e = ovra_view_1d(ctx, one, 1, 0);
    ovra_tensor* ninf = ovra_scale_bias(ctx, e, 0.0f, -INFINITY);
    ovra_tensor* block = ovra_repeat_4d(ctx, ninf, pad, x->ne[1], 1, 1);
    return front ? ovra_concat(ctx, block, x, 0) : ovra_concat(ctx, x, block, 0);
}
