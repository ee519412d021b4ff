/*
 * Lays out graph nodes that several architectures share; the calls here describe tensors, and the
 * work runs once the finished graph is evaluated. decoder_trunk carries token embeddings through
 * the layers, handing each layer's input to trunk_attn and trunk_ffn, or to a caller's own block,
 * and returns the normed final state. output_head turns such a state into logits and puts
 * everything they depend on into the graph. The pieces share the context g: its hyper-parameters,
 * its batch and g.res, which records layer inputs, embeddings and logits and takes over the input
 * objects. The decision head, the gated linear-attention projection and the block mixer serve
 * other graphs through the same context.
 */
#include "graph-helpers.h"

#include "archs-mq.h"
#include "murel-kv-cache-iswa.h"
#include "murel-kv-cache.h"

#include "murel-graph-context.h"
#include "murel-model.h"

#include <cmath>

// With x = (3, 4) and eps near 0 the RMS norm gives about (0.849, 1.131), and the factor 1 /
// sqrt(2) turns that into (0.6, 0.8), a row of length 1. With eps above 0 a row of zeros stays
// zero instead of dividing by zero.
ovra_tensor* l2_norm_scaled(ovra_context* ctx, ovra_tensor* x, float eps) {
    // An RMS norm divides by sqrt(mean + eps / n); rescaling by 1 / sqrt(n) leaves sqrt(sum + eps).
    const float n = float(x->ne[0]);
    ovra_tensor* rms = ovra_rms_norm(ctx, x, eps / n);
    return ovra_scale(ctx, rms, 1.0f / std::sqrt(n));
}

// The view keeps t's own row stride, so stepping to the next row skips the columns left out. The
// start is a byte offset worked out from the element type: first_col = 3 in an F32 tensor starts
// 12 bytes in. The result shares t's memory, and its rows are not contiguous when n_cols is less
// than t's width.
ovra_tensor* view_cols(ovra_context* ctx, ovra_tensor* t, int64_t n_cols, int64_t n_rows, int64_t first_col) {
    return ovra_view_2d(ctx, t, n_cols, n_rows, t->nb[1], ovra_row_size(t->type, first_col));
}

// Both branches yield the same pair of shapes, so a caller need not know how the weights were
// stored. The batch must hold n_seq_tokens * n_seqs tokens, as the qkv part is reshaped by
// sequence while z stays flat over tokens.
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
        // The fused rows hold the qkv columns first and the zw gate columns last. A product 40
        // wide with zw = 8 gives c = 32, so qkv covers columns 0 to 31 and z starts at column 32.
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

// The padding goes along the first dimension: x of 5 by 2 with pad = 3 becomes 8 by 2. A pad of
// zero or less returns x itself, so callers need no test of their own.
ovra_tensor* pad_neg_inf(ovra_context* ctx, ovra_tensor* x, ovra_tensor* one, int64_t pad, bool front) {
    if (pad <= 0) return x;
    ovra_tensor* e = ovra_view_1d(ctx, one, 1, 0);
    // Multiplying by 0 and adding minus infinity makes the constant out of an existing element,
    // whatever its value, as long as it is finite: 0 times infinity would be NaN.
    ovra_tensor* ninf = ovra_scale_bias(ctx, e, 0.0f, -INFINITY);
    ovra_tensor* block = ovra_repeat_4d(ctx, ninf, pad, x->ne[1], 1, 1);
    return front ? ovra_concat(ctx, block, x, 0) : ovra_concat(ctx, x, block, 0);
}

namespace {

// The attention of layer il on its normed input x, with H heads over G KV
// heads; a layer with heads but no KV heads replaces it by its output projection.
ovra_tensor* trunk_attn(const llm_graph_context& g, const murel_mq::decoder_opts& o, const murel_layer& l,
                        ovra_tensor* x, ovra_tensor* inp_pos, llm_graph_input_attn_kv* inp,
                        llm_graph_input_attn_no_cache* inp_nc, float kq_scale, int il) {
    ovra_context* ctx0 = g.ctx0;
    const int64_t n_embd_head = g.n_embd_head_v;
    const int64_t H = g.hparams.n_head(uint32_t(il)), G = g.hparams.n_head_kv(uint32_t(il));
    // Without KV heads there is nothing to attend over, so q, k and v are not built, the cache is
    // not touched, and wo alone maps the normed input.
    if (G == 0) {
        ovra_tensor* cur = g.build_lora_mm(l.wo, x);
        g.cb(cur, "wo", il);
        return cur;
    }
    llm_qkv p = g.build_qkv(l, x, n_embd_head, H, G, il);
    ovra_tensor *q = p.q, *k = p.k, *v = p.v;
    // A limit of 0 means no clamping. This comes before the norms and the rotation, so those work
    // on the limited values.
    if (o.clamp_kqv > 0.0f) {
        q = ovra_clamp(ctx0, ovra_cont(ctx0, q), -o.clamp_kqv, o.clamp_kqv);
        k = ovra_clamp(ctx0, ovra_cont(ctx0, k), -o.clamp_kqv, o.clamp_kqv);
        v = ovra_clamp(ctx0, ovra_cont(ctx0, v), -o.clamp_kqv, o.clamp_kqv);
    }
    // The q/k norm options share the weights attn_q_norm and attn_k_norm but are tested one by
    // one, so turning on more than one would norm q and k repeatedly.
    if (o.qk_head_norm && l.attn_q_norm) {
        q = g.build_norm(q, l.attn_q_norm, l.attn_q_norm_b, o.qk_norm_kind, il);
        g.cb(q, o.q_head_norm_name, il);
    }
    if (o.qk_head_norm && l.attn_k_norm) {
        k = g.build_norm(k, l.attn_k_norm, l.attn_k_norm_b, o.qk_norm_kind, il);
        g.cb(k, o.k_head_norm_name, il);
    }
    if (o.qk_norm_full && l.attn_q_norm) {
        // This norm spans all heads of a token at once, so the heads are joined into one row,
        // normed and split again. With 8 heads of width 64 the row is 512 wide for q, while k uses
        // G heads and may be narrower. It has to precede build_rope, which takes the split form.
        q = ovra_reshape_2d(ctx0, ovra_cont(ctx0, q), n_embd_head * H, g.n_tokens);
        q = g.build_norm(q, l.attn_q_norm, l.attn_q_norm_b, o.norm, il);
        g.cb(q, "Qcur_normed", il);
        k = ovra_reshape_2d(ctx0, ovra_cont(ctx0, k), n_embd_head * G, g.n_tokens);
        k = g.build_norm(k, l.attn_k_norm, l.attn_k_norm_b, o.norm, il);
        g.cb(k, "Kcur_normed", il);
        q = ovra_reshape_3d(ctx0, q, n_embd_head, H, g.n_tokens);
        k = ovra_reshape_3d(ctx0, k, n_embd_head, G, g.n_tokens);
    }
    if (o.rope) {
        q = g.build_rope(q, inp_pos, il);
        k = g.build_rope(k, inp_pos, il);
    }
    g.cb(q, "Qcur", il);
    g.cb(k, "Kcur", il);
    g.cb(v, "Vcur", il);
    if (o.qk_norm_post_rope) {
        q = g.build_norm(q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(q, "Qcur_normed", il);
        k = g.build_norm(k, l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(k, "Kcur_normed", il);
    }
    if (o.q_prescale) {
        // decoder_trunk passes kq_scale = 1 when q_prescale is set, so the division by the root of
        // the head width takes place once, here instead of on the scores. For a head width of 64,
        // q is multiplied by 0.125.
        q = ovra_scale(ctx0, q, 1.0f / std::sqrt(float(n_embd_head)));
        g.cb(q, "Qcur", il);
    }
    // The lambda captures q, k and v by reference and so sees their final values; call it after
    // the last step that rebinds them. A null wo leaves the joined heads unprojected, which the
    // gated and sub-normed paths below need.
    auto attend = [&](ovra_tensor* wo, ovra_tensor* bo, ovra_tensor* wo_s) {
        return inp_nc ? g.build_attn_no_cache(inp_nc, wo, bo, wo_s, q, k, v, nullptr, nullptr, nullptr, kq_scale, il)
                      : g.build_attn(inp, wo, bo, wo_s, q, k, v, nullptr, nullptr, nullptr, kq_scale, il);
    };
    ovra_tensor* bo = o.attn_out_bias ? l.bo : nullptr;
    if (o.head_gate && l.attn_gate) {
        // Each head's output times sigmoid(attn_gate x), then the projection.
        ovra_tensor* cur = attend(nullptr, bo, l.wo_s);
        g.cb(cur, "attn_out", il);
        ovra_tensor* gate = ovra_sigmoid(ctx0, g.build_lora_mm(l.attn_gate, x));
        g.cb(gate, "attn_gate", il);
        // The gate has one value per head and token, shaped [1, H, n_tokens], and so spreads over
        // the n_embd_head values of its head. This works only before wo mixes the heads, hence the
        // projection as a separate step afterwards.
        cur = ovra_mul(ctx0, ovra_reshape_3d(ctx0, cur, n_embd_head, H, g.n_tokens),
                       ovra_reshape_3d(ctx0, gate, 1, H, g.n_tokens));
        cur = ovra_reshape_2d(ctx0, cur, n_embd_head * H, g.n_tokens);
        g.cb(cur, "attn_gated", il);
        cur = g.build_lora_mm(l.wo, cur, l.wo_s);
        g.cb(cur, "attn_out_proj", il);
        return cur;
    }
    if (!l.attn_sub_norm) return attend(l.wo, bo, l.wo_s);
    // The sub-norm sits between the joined heads and their projection, so attention runs without
    // wo and the projection follows by hand.
    ovra_tensor* cur = attend(nullptr, nullptr, nullptr);
    cur = g.build_norm(cur, l.attn_sub_norm, nullptr, o.norm, il);
    g.cb(cur, "attn_sub_norm", il);
    cur = g.build_lora_mm(l.wo, cur, l.wo_s);
    g.cb(cur, "attn_out", il);
    return cur;
}

// The feed-forward block of layer il on its normed input y.
ovra_tensor* trunk_ffn(const llm_graph_context& g, const murel_mq::decoder_opts& o, const murel_layer& l,
                       ovra_tensor* y, int il) {
    const murel_hparams& hp = g.hparams;
    ovra_tensor* cur = nullptr;
    if (l.ffn_gate_inp && l.ffn_latent_down) {
        // Experts in a latent width, routed from the full-width input.
        ovra_tensor* logits = g.build_lora_mm(l.ffn_gate_inp, y);
        // The experts read the narrowed input, but the router weight expects the full width, so
        // its logits are computed beforehand and passed in. ffn_latent_up then restores the width
        // that the residual sum needs.
        cur = g.build_moe_ffn(g.build_lora_mm(l.ffn_latent_down, y), l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps,
                              l.ffn_down_exps, nullptr, g.n_expert, g.n_expert_used, LLM_FFN_SILU, o.moe_norm_w,
                              hp.expert_weights_scale, LLM_EXPERT_GATING_FUNC_SOFTMAX, il, logits);
        cur = g.build_lora_mm(l.ffn_latent_up, cur);
        g.cb(cur, "ffn_moe_out", il);
        return cur;
    }
    if (l.ffn_gate_inp) {
        cur = g.build_moe_ffn(y, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps, nullptr,
                              g.n_expert, g.n_expert_used, LLM_FFN_SILU, o.moe_norm_w, hp.expert_weights_scale,
                              LLM_EXPERT_GATING_FUNC_SOFTMAX, il);
        g.cb(cur, "ffn_moe_out", il);
        return cur;
    }
    if (o.xielu) {
        cur = g.build_lora_mm(l.ffn_up, y);
        g.cb(cur, "ffn_up", il);
        const size_t i = size_t(il);
        // The activation's four parameters differ by layer, so the arrays must have an entry for
        // il.
        cur = ovra_xielu(g.ctx0, cur, hp.xielu_alpha_n[i], hp.xielu_alpha_p[i], hp.xielu_beta[i], hp.xielu_eps[i]);
        g.cb(cur, "ffn_xielu", il);
        cur = g.build_lora_mm(l.ffn_down, cur);
        g.cb(cur, "ffn_down", il);
        return cur;
    }
    if (l.ffn_sub_norm) {
        // The down projection is left out of build_ffn because the sub-norm has to act on the wide
        // hidden state first; ffn_down is applied after it.
        cur = g.build_ffn(y, l.ffn_up, l.ffn_up_b, l.ffn_up_s, l.ffn_gate, l.ffn_gate_b, l.ffn_gate_s, nullptr,
                          nullptr, nullptr, l.ffn_act, o.ffn, o.gate, il);
        g.cb(cur, "ffn_sub_out", il);
        cur = g.build_norm(cur, l.ffn_sub_norm, nullptr, o.norm, il);
        g.cb(cur, "ffn_sub_norm", il);
        cur = g.build_lora_mm(l.ffn_down, cur, l.ffn_down_s);
        g.cb(cur, "ffn_down", il);
        return cur;
    }
    const bool s = o.ffn_scales, b = o.ffn_biases;
    cur = g.build_ffn(y, l.ffn_up, b ? l.ffn_up_b : nullptr, s ? l.ffn_up_s : nullptr, l.ffn_gate,
                      b ? l.ffn_gate_b : nullptr, s ? l.ffn_gate_s : nullptr, l.ffn_down, b ? l.ffn_down_b : nullptr,
                      s ? l.ffn_down_s : nullptr, l.ffn_act, o.ffn, o.gate, il);
    g.cb(cur, "ffn_out", il);
    return cur;
}

}  // namespace

namespace murel_mq {

// Returns the normed state without output weights, so the caller adds a head such as output_head.
// In decoder_opts a scale of 0 means not set, which leaves the input scale out and selects the
// default attention scale.
ovra_tensor* decoder_trunk(const llm_graph_context& g, const decoder_opts& o) {
    ovra_context* ctx0 = g.ctx0;
    const murel_model& m = g.model;
    const int64_t n_embd_head = g.n_embd_head_v;
    // Precedence is prescaled q, then an explicit scale, then 1 / sqrt(head width). A head width
    // of 64 with nothing set gives 0.125.
    const float kq_scale = o.q_prescale ? 1.0f : o.kq_scale != 0.0f ? o.kq_scale : 1.0f / std::sqrt(float(n_embd_head));
    ovra_tensor* inpL = g.build_inp_embd(m.tok_embd);
    if (o.inp_scale != 0.0f) {
        inpL = ovra_scale(ctx0, inpL, o.inp_scale);
        g.cb(inpL, "inp_scaled", -1);
    }
    // One position input serves both the rotation and the learned position table; it stays null
    // when neither is used.
    ovra_tensor* inp_pos = o.rope || (o.pos_embd && m.pos_embd) ? g.build_inp_pos() : nullptr;
    if (o.pos_embd && m.pos_embd) {
        ovra_tensor* pe = ovra_get_rows(ctx0, m.pos_embd, inp_pos);
        g.cb(pe, "pos_embd", -1);
        inpL = ovra_add(ctx0, inpL, pe);
        g.cb(inpL, "inpL", -1);
    }
    if (o.inp_norm) {
        inpL = g.build_norm(inpL, m.tok_norm, m.tok_norm_b, o.norm, 0);
        g.cb(inpL, "inp_norm", 0);
    }
    llm_graph_input_attn_no_cache* inp_nc = o.no_cache ? g.build_inp_attn_no_cache() : nullptr;
    // Without a cache inp_attn stays null and trunk_attn goes by inp_nc. With iswa the two halves
    // are separate inputs, and each layer picks its half through is_swa.
    llm_graph_input_attn_kv* inp_attn =
        o.no_cache ? nullptr : o.iswa ? build_inp_attn_kv_half(g, false) : g.build_inp_attn_kv();
    llm_graph_input_attn_kv* inp_swa = o.iswa ? build_inp_attn_kv_half(g, true) : nullptr;
    ovra_tensor* inp_out_ids = g.build_inp_out_ids();
    for (int il = 0; il < int(g.n_layer); il++) {
        // Recorded before the last layer drops rows, so this entry covers all tokens of the batch
        // on every layer.
        g.res->t_layer_inp[size_t(il)] = inpL;  // for drafters that tap layer inputs
        const murel_layer& l = o.layers ? (*o.layers)[size_t(il)] : m.layers[size_t(il)];
        // A layer without heads has no attention, one without tensors of its own no feed-forward block.
        ovra_tensor* attn = nullptr;
        ovra_tensor* x = nullptr;  // the attention's normed input
        if (g.hparams.n_head(uint32_t(il)) > 0) {
            x = inpL;
            if (!o.swin) {
                x = g.build_norm(inpL, l.attn_norm, l.attn_norm_b, o.norm, il);
                g.cb(x, "attn_norm", il);
            }
            llm_graph_input_attn_kv* inp = o.iswa && g.hparams.is_swa(uint32_t(il)) ? inp_swa : inp_attn;
            attn = trunk_attn(g, o, l, x, inp_pos, inp, inp_nc, kq_scale, il);
        }
        // The last layer's attention needs every token, but what follows is needed just for the
        // output rows. The result and the residual must be cut together or their sum would not
        // match; x is cut when the parallel block may read it. For 512 tokens and one output the
        // last feed-forward block handles one row.
        if (il == g.n_layer - 1) {
            if (attn) attn = ovra_get_rows(ctx0, attn, inp_out_ids);
            if (x && o.parallel_no_ffn_norm) x = ovra_get_rows(ctx0, x, inp_out_ids);
            inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
        }
        // With swin the norms follow the sub-layers: attn_norm, skipped on the input above, is
        // applied to the attention result before the residual sum.
        if (attn && o.swin) attn = g.build_norm(attn, l.attn_norm, l.attn_norm_b, o.norm, il);
        if (attn && l.attn_post_norm) {
            attn = g.build_norm(attn, l.attn_post_norm, nullptr, o.norm, il);
            g.cb(attn, "post_attn_norm", il);
        }
        // In parallel the block reads the layer input and the attention result joins at the end.
        const bool par = o.parallel && attn;
        ovra_tensor* ffn_inp = inpL;
        if (attn && !par) {
            ffn_inp = ovra_add(ctx0, attn, inpL);
            g.cb(ffn_inp, o.attn_sum_name, il);
        }
        if (o.ffn_block) {
            // The caller's block replaces the whole second half, residual sum included, and
            // receives both the attention sum and the untouched layer input. Control vector and
            // name are added here, and continue skips the built-in block.
            ovra_tensor* out = g.build_cvec(o.ffn_block(l, ffn_inp, inpL, il), il);
            g.cb(out, "l_out", il);
            inpL = out;
            continue;
        }
        ovra_tensor* cur = ffn_inp;
        if (l.ffn_gate_inp || l.ffn_up || l.ffn_down) {
            ovra_tensor* y = attn;
            // Sharing x holds only for a layer without an ffn_norm; a layer that has one gets its
            // own normed input even in parallel.
            if (o.parallel_no_ffn_norm && !l.ffn_norm && x) {
                y = x;  // attention and block side by side on one normed input
            } else if (!o.swin) {
                y = g.build_norm(ffn_inp, l.ffn_norm, l.ffn_norm_b, o.norm, il);
                g.cb(y, o.ffn_norm_name, il);
            }
            ovra_tensor* f = trunk_ffn(g, o, l, y, il);
            if (o.swin) {
                f = g.build_norm(f, l.ffn_norm, l.ffn_norm_b, o.norm, il);
                g.cb(f, "ffn_norm", il);
            }
            if (l.ffn_post_norm) {
                f = g.build_norm(f, l.ffn_post_norm, nullptr, o.norm, il);
                g.cb(f, "post_mlp_norm", il);
            }
            // In parallel ffn_inp is the plain layer input, so after the later join the layer
            // yields inpL + f + attn. In sequence the attention is already part of ffn_inp.
            cur = ovra_add(ctx0, f, ffn_inp);
            if (o.ffn_sum_name && !par) g.cb(cur, o.ffn_sum_name, il);
        }
        if (par) {
            g.cb(cur, "ffn_out", il);
            cur = ovra_add(ctx0, cur, attn);
        }
        cur = g.build_cvec(cur, il);
        g.cb(cur, "l_out", il);
        inpL = cur;
    }
    ovra_tensor* cur = g.build_norm(inpL, m.output_norm, m.output_norm_b, o.norm, -1);
    g.cb(cur, "result_norm", -1);
    g.res->t_embd = cur;
    return cur;
}

// The qualified call bypasses virtual dispatch, so a model's override of get_rope_params can use
// this helper without calling itself. The layer's attn_k_norm travels in aux; at() throws for a
// layer out of range.
murel_rope_params get_rope_params_k_norm_shift(const murel_model_base& m, const murel_cparams& cparams, int il) {
    murel_rope_params p = m.murel_model_base::get_rope_params(cparams, il);
    p.aux = m.layers.at(size_t(il)).attn_k_norm;
    return p;
}

// h is the normed state, usually from decoder_trunk. The final tensor is named result_output with
// or without a bias. The expand step at the end pulls in all nodes the logits depend on, so it
// must come after the last change to cur.
void output_head(const llm_graph_context& g, ovra_tensor* h, ovra_tensor* bias) {
    ovra_tensor* cur = g.build_lora_mm(g.model.output, h);
    if (bias) {
        g.cb(cur, "result_output_no_bias", -1);
        cur = ovra_add(g.ctx0, cur, bias);
    }
    g.cb(cur, "result_output", -1);
    g.res->t_logits = cur;
    ovra_build_forward_expand(g.gf, cur);
}

}  // namespace murel_mq

namespace {

// The attention input over one cache of the full/sliding-window pair; it
// rebinds to the same half of the pair when the graph is reused.
struct iswa_half_input : llm_graph_input_attn_kv {
    iswa_half_input(const murel_hparams& hp, const murel_cparams& cp, const murel_kv_cache_context* kctx, bool swa)
        : llm_graph_input_attn_kv(hp, cp, kctx), swa(swa) {}
    bool can_reuse(const llm_graph_params& params) override {
        // params.mctx holds the pair here, while the base class works on a single cache. A copy of
        // the parameters therefore gets the matching half before the base check runs. The cast is
        // unchecked: use this input only with a context of the pair type.
        const auto* pair = static_cast<const murel_kv_cache_iswa_context*>(params.mctx);
        if (pair == nullptr) return false;
        llm_graph_params half = params;
        half.mctx = swa ? pair->get_swa() : pair->get_base();
        return llm_graph_input_attn_kv::can_reuse(half);
    }
    const bool swa;
};

}  // namespace

namespace murel_mq {

// Call it once for each half that is needed. The assert catches a missing context but not one of
// another type.
llm_graph_input_attn_kv* build_inp_attn_kv_half(const llm_graph_context& g, bool swa) {
    const auto* pair = static_cast<const murel_kv_cache_iswa_context*>(g.mctx);
    OVRA_ASSERT(pair != nullptr);
    const murel_kv_cache_context* kctx = swa ? pair->get_swa() : pair->get_base();
    auto inp = std::make_unique<iswa_half_input>(g.hparams, g.cparams, kctx, swa);
    inp->k_idxs = kctx->build_input_k_idxs(g.ctx0, g.ubatch);
    inp->v_idxs = kctx->build_input_v_idxs(g.ctx0, g.ubatch);
    inp->n_kv = kctx->get_n_kv();
    // A unified cache has one mask for the whole batch, otherwise there is one per distinct
    // sequence. With 32 tokens from 4 sequences the mask is [n_kv, 8, 1, 4], which needs equally
    // many tokens per sequence.
    const int64_t groups = g.cparams.kv_unified ? 1 : g.ubatch.n_seqs_unq;
    inp->self_kq_mask.kq_mask = ovra_new_tensor_4d(g.ctx0, g.cparams.flash_attn ? OVRA_TYPE_F16 : OVRA_TYPE_F32,
                                                   inp->n_kv, g.n_tokens / groups, 1, groups);
    ovra_set_name(inp->self_kq_mask.kq_mask, swa ? "attn_inp_kq_mask_swa" : "attn_inp_kq_mask");
    ovra_set_input(inp->self_kq_mask.kq_mask);
    inp->k_rot = kctx->get_k_rot();
    inp->v_rot = kctx->get_v_rot();
    // g.res takes ownership; the returned pointer is borrowed and stays valid as long as g.res
    // keeps the input.
    return static_cast<llm_graph_input_attn_kv*>(g.res->add_input(std::move(inp)));
}

}  // namespace murel_mq

ovra_tensor* build_decision_head(const llm_graph_context& g, ovra_tensor* enc, llm_graph_input_attn_no_cache* inp_attn,
                                 ovra_tensor* inp_out_ids, int64_t first_layer, float kq_scale, bool per_layer_heads) {
    ovra_context* ctx0 = g.ctx0;
    const murel_model& model = g.model;
    const int64_t d = g.n_embd_head_v;
    ovra_tensor* scores = nullptr;
    // Every pass starts again from enc and reuses the same blocks, so no state flows from one
    // question to the next. Node names repeat in each pass and do not tell the passes apart.
    for (int64_t q_type = 0; q_type < 3; q_type++) {
        ovra_tensor* row = ovra_view_1d(ctx0, model.type_embd, g.n_embd, size_t(q_type) * model.type_embd->nb[1]);
        ovra_tensor* s = ovra_add(ctx0, enc, row);
        for (int il = int(first_layer); il < g.n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            const int64_t h = per_layer_heads ? g.hparams.n_head(uint32_t(il)) : g.n_head;
            const int64_t h_kv = per_layer_heads ? g.hparams.n_head_kv(uint32_t(il)) : g.n_head_kv;
            ovra_tensor* x = g.build_norm(s, l.attn_norm, l.attn_norm_b, LLM_NORM, il);
            g.cb(x, "attn_norm", il);
            llm_qkv qkv = g.build_qkv(l, x, d, h, h_kv, il);
            ovra_tensor* attn = g.build_attn_no_cache(inp_attn, l.wo, l.bo, l.wo_s, qkv.q, qkv.k, qkv.v, nullptr,
                                                      nullptr, nullptr, kq_scale, il);
            g.cb(attn, "kqv_out", il);
            // The row cut happens inside the last block, so it requires first_layer < n_layer;
            // attention still sees all tokens.
            if (il == g.n_layer - 1 && inp_out_ids) {
                attn = ovra_get_rows(ctx0, attn, inp_out_ids);
                s = ovra_get_rows(ctx0, s, inp_out_ids);
            }
            ovra_tensor* ffn_inp = ovra_add(ctx0, attn, s);
            g.cb(ffn_inp, "ffn_inp", il);
            x = g.build_norm(ffn_inp, l.ffn_norm, l.ffn_norm_b, LLM_NORM, il);
            g.cb(x, "ffn_norm", il);
            x = g.build_ffn(x, l.ffn_up, l.ffn_up_b, nullptr, nullptr, nullptr, nullptr, l.ffn_down, l.ffn_down_b,
                            nullptr, nullptr, LLM_FFN_RELU, LLM_FFN_SEQ, il);
            s = ovra_add(ctx0, x, ffn_inp);
        }
        ovra_tensor* hd = g.build_norm(s, model.cls_norm, model.cls_norm_b, LLM_NORM, -1);
        hd = ovra_add(ctx0, g.build_lora_mm(model.cls, hd), model.cls_b);
        hd = ovra_gelu_erf(ctx0, hd);
        ovra_tensor* score = ovra_add(ctx0, g.build_lora_mm(model.cls_out, hd), model.cls_out_b);
        // Scores are joined along the first dimension, so entry k of a row answers question type
        // k.
        scores = scores ? ovra_concat(ctx0, scores, score, 0) : score;
    }
    g.cb(scores, "decision_scores", -1);
    return scores;
}

// Throws on the first rule broken. The two pooling rules count only when embeddings are requested:
// 10 tokens with 4 output rows pass without pooling but fail with mean pooling.
void check_decision_request(const llm_graph_context& g) {
    if (g.n_outputs == 0) throw std::runtime_error("decision head: the request names no output rows");
    if (g.cparams.embeddings && g.pooling_type == MUREL_POOLING_RANK) {
        throw std::runtime_error("decision head: rank pooling does not apply to decision scores");
    }
    if (g.cparams.embeddings && g.pooling_type != MUREL_POOLING_NONE && g.n_outputs != g.n_tokens) {
        throw std::runtime_error("decision head: pooled scores need every row of the request");
    }
}

// beta must not be 0, as the gate is divided by it. With beta = 2 and gate = 4 the capped part is
// 2 * tanh(2) = 1.928, and sigmoid(4) = 0.982 makes the factor 1.893. The sigmoid reads the
// uncapped gate.
ovra_tensor* build_situ_glu(ovra_context* ctx, ovra_tensor* gate, ovra_tensor* up, float beta, float linear_beta) {
    ovra_tensor* capped = ovra_scale(ctx, ovra_tanh(ctx, ovra_scale(ctx, gate, 1.0f / beta)), beta);
    ovra_tensor* h = ovra_mul(ctx, capped, ovra_sigmoid(ctx, gate));
    if (linear_beta > 0.0f) up = ovra_scale(ctx, ovra_tanh(ctx, ovra_scale(ctx, up, 1.0f / linear_beta)), linear_beta);
    return ovra_mul(ctx, h, up);
}

ovra_tensor* build_block_mix(const llm_graph_context& g, ovra_tensor* B, ovra_tensor* x, ovra_tensor* w, float eps,
                             int il) {
    ovra_context* ctx = g.ctx0;
    const int64_t n = x->ne[0], T = x->ne[1], m = B->ne[1];
    ovra_tensor* lb = ovra_sum_rows(ctx, ovra_mul(ctx, ovra_rms_norm(ctx, B, eps), w));  // [1, m, T]
    ovra_tensor* lx = ovra_sum_rows(ctx, ovra_mul(ctx, ovra_rms_norm(ctx, x, eps), w));  // [1, T]
    // The state's score goes last, after the m block scores, and the views below rely on that
    // order. With m = 3 each token has 4 probabilities: the first 3 weight the blocks, the fourth
    // weights x.
    ovra_tensor* logits = ovra_concat(ctx, ovra_reshape_2d(ctx, lb, m, T), lx, 0);
    ovra_tensor* p = ovra_soft_max(ctx, logits);
    g.cb(p, "res_probs", il);
    // Both views keep the stride of m + 1 entries per token; the copies pack them to m and 1 per
    // token before they are used as weights.
    ovra_tensor* pb = ovra_cont(ctx, ovra_view_2d(ctx, p, m, T, p->nb[1], 0));
    ovra_tensor* px = ovra_cont(ctx, ovra_view_2d(ctx, p, 1, T, p->nb[1], size_t(m) * p->nb[0]));
    ovra_tensor* mixed = ovra_dsv4_hc_pre(ctx, B, pb);
    return ovra_add(ctx, ovra_reshape_2d(ctx, mixed, n, T), ovra_mul(ctx, x, px));
}
