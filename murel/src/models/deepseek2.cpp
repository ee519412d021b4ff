// The deepseek2 and deepseek2-ocr decoders and the latent attention and
// expert steps their relatives share.
#include "deepseek2.h"

#include "archs-mq-graph.h"
#include "archs-mq3.h"
#include "latent-attn.h"
#include "models.h"
#include "murel-graph-attn-inputs.h"
#include "murel-kv-cache-dsa.h"

#include <cmath>
#include <functional>

using namespace murel_mq;

namespace murel_ds {

// Loads, checks and builds the latent-attention decoders, with helpers that related models can
// call. Hyperparameters are filled and checked first, tensors are then shaped from them, and the
// graph code picks its path from those values and from which tensor pointers are set. One graph
// constructor serves the plain, OCR and indexer variants; it opens the attention input that fits
// and hands it to build_mla, which chooses the cache path from it. The next-token block has a
// graph of its own, laid out by build_mtp around two callbacks. Loader, checks and graphs split
// dense from routed layers by n_layer_dense_lead.
void load_routing_keys(murel_model_base& m, murel_model_loader& ml) {
    murel_hparams& hp = m.hparams;
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key_f32(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key_bool(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
}

// Refuses expert settings the router could not honour: per-layer counts first, then the grouping.
// It reads the gating function, the dense lead and the expert counts, so call it once the keys are
// loaded.
void check_routing(const murel_model_base& m) {
    const murel_hparams& hp = m.hparams;
    // every layer is dense: nothing is routed
    if (hp.n_layer_dense_lead >= hp.n_layer_all) return;
    check_gating(m);
    check_experts(m, "");
    for (uint32_t il = hp.n_layer_dense_lead; il < hp.n_layer_all; il++) {
        // This also stops n_expert = 0, since a count is then either 0 or above n_expert. The loop
        // runs to n_layer_all, so next-token layers are held to it too.
        if (hp.n_expert_used(il) == 0 || hp.n_expert_used(il) > hp.n_expert) {
            refuse(m, murel_format("layer %u uses %u of %u experts", il, hp.n_expert_used(il), hp.n_expert));
        }
    }
    // 0 or 1 group means no grouping, and returning here also keeps the division below from
    // dividing by zero.
    if (hp.n_expert_groups < 2) return;
    const uint32_t per_group = hp.n_expert / hp.n_expert_groups;
    if (hp.n_expert % hp.n_expert_groups != 0 || per_group < 2) {
        refuse(m, murel_format("%u expert groups do not split %u experts into groups of two or more",
                               hp.n_expert_groups, hp.n_expert));
    }
    if (hp.n_group_used == 0 || hp.n_group_used > hp.n_expert_groups) {
        refuse(m, murel_format("%u expert groups kept of %u", hp.n_group_used, hp.n_expert_groups));
    }
    // The kept groups must hold enough experts to choose from: 1 kept group of 32 cannot supply
    // 40. The product cannot overflow, because the kept count is at most the group count and the
    // groups divide n_expert exactly.
    if (hp.n_group_used * per_group < hp.n_expert_used_max()) {
        refuse(m, murel_format("%u kept groups of %u experts hold fewer than the %u experts used", hp.n_group_used,
                               per_group, hp.n_expert_used_max()));
    }
}

// Creates the feed-forward tensors of one layer: a dense SwiGLU below the dense lead, otherwise
// the router, the experts and the shared experts. F is the flag set of the layer; split asks for
// separate gate and up tensors instead of leaving them to create_tensor_gate_up_exps.
void create_ffn(murel_model_base& m, murel_layer& l, int il, int F, bool split) {
    const murel_hparams& hp = m.hparams;
    const murel_arch_id arch = m.arch;
    const int64_t n_embd = hp.n_embd, x = hp.n_expert, f = hp.n_ff_exp(0), n_ff = hp.n_ff(0);
    if (uint32_t(il) < hp.n_layer_dense_lead) {
        l.ffn_gate = m.create_tensor(tn(arch, LLM_TENSOR_FFN_GATE, "weight", il), {n_embd, n_ff}, F);
        l.ffn_down = m.create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd}, F);
        l.ffn_up = m.create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, n_ff}, F);
        return;
    }
    if (x == 0) throw std::runtime_error("n_expert must be > 0");
    if (hp.n_expert_used(uint32_t(il)) == 0) throw std::runtime_error("n_expert_used must be > 0");
    const int64_t sh = f * hp.n_expert_shared;
    l.ffn_gate_inp = m.create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, x}, F);
    // The router bias may be absent in both forms; with split the flags in F are not applied to
    // it.
    l.ffn_exp_probs_b = m.create_tensor(tn(arch, LLM_TENSOR_EXP_PROBS_B, "bias", il), {x},
                                        split ? m.TENSOR_FLAG_OPTIONAL : F | m.TENSOR_FLAG_OPTIONAL);
    if (split) {
        l.ffn_gate_exps = m.create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_EXPS, "weight", il), {n_embd, f, x}, F);
        l.ffn_down_exps = m.create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), {f, n_embd, x}, F);
        l.ffn_up_exps = m.create_tensor(tn(arch, LLM_TENSOR_FFN_UP_EXPS, "weight", il), {n_embd, f, x}, F);
    } else {
        l.ffn_down_exps = m.create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), {f, n_embd, x}, F);
        m.create_tensor_gate_up_exps(l, il, n_embd, f, x, F);
    }
    l.ffn_gate_shexp = m.create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), {n_embd, sh}, F);
    l.ffn_down_shexp = m.create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), {sh, n_embd}, F);
    l.ffn_up_shexp = m.create_tensor(tn(arch, LLM_TENSOR_FFN_UP_SHEXP, "weight", il), {n_embd, sh}, F);
}

// Creates the attention tensors of one latent layer and both of its norms. Keys and values share
// one down-projection to kv latent values plus r rotary ones, and later matrices widen the latent
// per head. The sizes need r < d_k, which check_latent enforces.
void create_mla(murel_model_base& m, murel_layer& l, int il, int F) {
    const murel_hparams& hp = m.hparams;
    const murel_arch_id arch = m.arch;
    const int64_t n_embd = hp.n_embd, H = hp.n_head(0), r = hp.n_rot(0), kv = hp.n_lora_kv, Qr = hp.n_lora_q;
    // d_k counts rotary and plain dimensions together: 192 with r = 64 leaves 128 plain ones.
    const int64_t d_k = hp.n_embd_head_k_mla(), d_v = hp.n_embd_head_v_mla(), d_nope = d_k - r;
    l.attn_norm = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, F);
    if (Qr > 0) l.attn_q_a_norm = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_A_NORM, "weight", il), {Qr}, F);
    l.attn_kv_a_norm = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_KV_A_NORM, "weight", il), {kv}, F);
    // With a query rank, Q goes from n_embd to Qr to H * d_k with a norm in between; with rank 0
    // it is a single matrix. build_mla tells the two apart by whether l.wq is set.
    if (Qr > 0) {
        l.wq_a = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_A, "weight", il), {n_embd, Qr}, F);
        l.wq_b = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_B, "weight", il), {Qr, H * d_k}, F);
    } else {
        l.wq = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_Q, "weight", il), {n_embd, H * d_k}, F);
    }
    // One matrix yields both parts: kv = 512 and r = 64 give 576 outputs, which build_mla splits
    // again.
    l.wkv_a_mqa = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_KV_A_MQA, "weight", il), {n_embd, kv + r}, F);
    // wk_b runs from d_nope to kv, the reverse of an expansion, because build_mla applies it to
    // the query so that keys can stay latent in the cache. Without is_mla, wkv_b expands K and V
    // for the heads at once: 128 heads of 128 + 128 need 32768 outputs.
    if (hp.is_mla()) {
        l.wk_b = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_K_B, "weight", il), {d_nope, kv, H}, F);
        l.wv_b = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_V_B, "weight", il), {kv, d_v, H}, F);
    } else {
        l.wkv_b = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_KV_B, "weight", il), {kv, H * (d_nope + d_v)}, F);
    }
    l.wo = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {H * d_v, n_embd}, F);
    l.ffn_norm = m.create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, F);
}

// Creates the tensors of the indexer, a small attention that scores which cells the main attention
// reads. The key has a single head of D values while the query has H_i heads, and the query starts
// from the Qr-wide bottleneck, so the model needs a query rank above 0.
void create_indexer(murel_model_base& m, murel_layer& l, int il, int F) {
    const murel_hparams& hp = m.hparams;
    const murel_arch_id arch = m.arch;
    const int64_t n_embd = hp.n_embd, D = hp.indexer_head_size, H_i = hp.indexer_n_head, Qr = hp.n_lora_q;
    l.indexer_k_norm = m.create_tensor(tn(arch, LLM_TENSOR_INDEXER_K_NORM, "weight", il), {D}, F);
    l.indexer_k_norm_b = m.create_tensor(tn(arch, LLM_TENSOR_INDEXER_K_NORM, "bias", il), {D}, F);
    l.indexer_proj = m.create_tensor(tn(arch, LLM_TENSOR_INDEXER_PROJ, "weight", il), {n_embd, H_i}, F);
    l.indexer_k = m.create_tensor(tn(arch, LLM_TENSOR_INDEXER_ATTN_K, "weight", il), {n_embd, D}, F);
    l.indexer_q = m.create_tensor(tn(arch, LLM_TENSOR_INDEXER_ATTN_Q_B, "weight", il), {Qr, D * H_i}, F);
}

// Enforces what create_mla and build_mla take for granted: latent sizes above zero, a head count
// shared by the layers, and KV heads that fit the kind of cache in use.
void check_latent(const murel_model_base& m) {
    const murel_hparams& hp = m.hparams;
    const uint32_t nl = hp.n_layer();
    if (hp.n_lora_kv == 0) refuse(m, "the key/value latent width (kv_lora_rank) is 0");
    const uint32_t d_k = hp.n_embd_head_k_mla(), d_v = hp.n_embd_head_v_mla(), r = hp.n_rot(0);
    // At least one plain dimension has to remain, since d_nope = d_k - r sizes a tensor; r = 64
    // with d_k = 64 is refused.
    if (r >= d_k) {
        refuse(m, murel_format("n_embd_head_qk_nope >= 1 does not hold: %u rotary dimensions of a %u-wide key head",
                               r, d_k));
    }
    if (d_v == 0) refuse(m, "the value head size is 0");
    for (uint32_t il = 0; il < nl; il++) {
        // The graph reshapes Q with one head count for the stack, so layers cannot differ.
        if (hp.n_head(il) != hp.n_head(0)) refuse(m, murel_format("layer %u has a head count of its own", il));
        if (hp.is_mla()) {
            // The K-only cache keeps one row a token: the latent, then the rotary part.
            if (hp.n_head_kv(il) != 1 || hp.n_embd_head_k(il) != hp.n_lora_kv + r) {
                refuse(m, murel_format("the latent cache needs 1 KV head of %u values, got %u of %u",
                                       hp.n_lora_kv + r, hp.n_head_kv(il), hp.n_embd_head_k(il)));
            }
        } else if (hp.n_head_kv(il) != hp.n_head(il)) {
            // Every expanded head has keys and values of its own.
            refuse(m, murel_format("layer %u: %u KV heads for %u expanded heads", il, hp.n_head_kv(il),
                                   hp.n_head(il)));
        }
    }
}

void check_indexer(const murel_model_base& m) {
    const murel_hparams& hp = m.hparams;
    if (hp.indexer_n_head == 0 || hp.indexer_head_size == 0 || hp.indexer_top_k == 0) {
        refuse(m, murel_format("indexer head count, key length and top-k must be > 0, got %u, %u and %u",
                               hp.indexer_n_head, hp.indexer_head_size, hp.indexer_top_k));
    }
    // build_indexer rotates the indexer heads as well, so the rotary dimensions must fit in them.
    if (hp.n_rot(0) > hp.indexer_head_size) {
        refuse(m, murel_format("hparams.n_rot() <= n_embd_indexer_head does not hold (%u, %u)", hp.n_rot(0),
                               hp.indexer_head_size));
    }
}

// Turns the rotary scaling into the factor applied to the attention scores, in which the magnitude
// term enters squared. With freq_scale = 1 the log is 0, so an attn_factor of 1 and d_k = 64 give
// 1 / 8 = 0.125.
float kq_scale(const llm_graph_context& g, int64_t d_k) {
    OVRA_ASSERT(g.ext_factor >= 0.0f);
    const float L = std::log(1.0f / g.freq_scale);
    const float a0 = g.attn_factor * (1.0f + 0.1f * L);
    // The deepseek2 loader divides rope_yarn_log_mul by 0.1, which the 0.1 here undoes: for a
    // stored 0.0707, freq_scale 1/40 and a0 = 1, L is 3.689, mscale 1.261 and the result for d_k =
    // 192 about 0.115.
    const float mscale = a0 * (1.0f + 0.1f * g.hparams.rope_yarn_log_mul * L);
    return mscale * mscale / std::sqrt(float(d_k));
}

// Returns the feed-forward output without the residual, which the caller adds. The layer kind is
// tested as in create_ffn, since a dense layer has no router tensors and a routed one no plain
// gate, up or down.
ovra_tensor* build_ffn(const llm_graph_context& g, const murel_layer& l, ovra_tensor* cur, int il) {
    const murel_hparams& hp = g.hparams;
    ovra_tensor* out = nullptr;
    if (uint32_t(il) < hp.n_layer_dense_lead) {
        out = g.build_ffn(cur, l.ffn_up, nullptr, nullptr, l.ffn_gate, nullptr, nullptr, l.ffn_down, nullptr, nullptr,
                          nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
    } else {
        ovra_tensor* moe = g.build_moe_ffn(cur, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps,
                                           l.ffn_exp_probs_b, g.n_expert, hp.n_expert_used(uint32_t(il)),
                                           LLM_FFN_SILU, hp.expert_weights_norm, hp.expert_weights_scale,
                                           hp.expert_gating_func, il, nullptr, l.ffn_gate_up_exps);
        g.cb(moe, "ffn_moe_out", il);
        ovra_tensor* sh = g.build_ffn(cur, l.ffn_up_shexp, nullptr, nullptr, l.ffn_gate_shexp, nullptr, nullptr,
                                      l.ffn_down_shexp, nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        g.cb(sh, "ffn_shexp", il);
        out = ovra_add(g.ctx0, moe, sh);
    }
    g.cb(out, "ffn_out", il);
    return out;
}

ovra_tensor* build_mla(const llm_graph_context& g, const murel_layer& l, ovra_tensor* cur, ovra_tensor* inp_pos,
                       const mla_inputs& in, float kq_scale, int il, mla_names names) {
    const murel_hparams& hp = g.hparams;
    ovra_context* ctx = g.ctx0;
    const int64_t H = g.n_head, d_k = hp.n_embd_head_k_mla(), d_v = hp.n_embd_head_v_mla(), r = g.n_rot;
    const int64_t L = hp.n_lora_kv, d_nope = d_k - r;
    // step names: q_a product, its norm, q_b product, q_nope, q_pe, kv_cmpr_pe, kv_cmpr, k_pe,
    // rotated q_pe, rotated k_pe, normed kv_cmpr
    static const char* const table[3][11] = {
        {"q", "q", "q", "q_nope", "q_pe", "kv_cmpr_pe", "kv_cmpr", "k_pe", "q_pe", "k_pe", "kv_cmpr"},
        {"mtp_q_a", "mtp_q_a_norm", "mtp_q_b", "mtp_q_nope", "mtp_q_pe", "mtp_kv_cmpr_pe", "mtp_kv_cmpr", "mtp_k_pe",
         "mtp_q_pe_rope", "mtp_k_pe_rope", "mtp_kv_cmpr_norm"},
        {"mtp_q", "mtp_q", "mtp_q", "mtp_q_nope", "mtp_q_pe", "mtp_kv_cmpr_pe", "mtp_kv_cmpr", "mtp_k_pe", "mtp_q_pe",
         "mtp_k_pe", "mtp_kv_cmpr"},
    };
    const char* const* n = table[int(names)];
    const auto name = [&](ovra_tensor* t, int i) { g.cb(t, n[i], il); };
    ovra_tensor* q = nullptr;
    // in.qr is the query bottleneck already computed and normed by the caller for the indexer;
    // reusing it avoids a second wq_a pass. Otherwise a set l.wq means a model without a query
    // rank.
    if (in.qr) {
        q = ovra_mul_mat(ctx, l.wq_b, in.qr);
        name(q, 2);
    } else if (l.wq) {
        q = ovra_mul_mat(ctx, l.wq, cur);
        name(q, 2);
    } else {
        q = ovra_mul_mat(ctx, l.wq_a, cur);
        name(q, 0);
        q = g.build_norm(q, l.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
        name(q, 1);
        q = ovra_mul_mat(ctx, l.wq_b, q);
        name(q, 2);
    }
    q = ovra_reshape_3d(ctx, q, d_k, H, g.n_tokens);
    if (names == mla_names::main) g.cb(q, "q", il);
    ovra_tensor* c = ovra_mul_mat(ctx, l.wkv_a_mqa, cur);
    name(c, 5);
    const murel_latent::latent_kv_parts kp = murel_latent::split_latent_kv(ctx, c, L, r);
    name(kp.kv, 6);
    name(kp.pe, 7);
    // Rotation touches the r rotary values and the norm the L latent ones, so the parts have to be
    // separated before either step.
    ovra_tensor* k_pe = g.build_rope(ovra_cont(ctx, kp.pe), inp_pos, il);
    name(k_pe, 9);
    ovra_tensor* kv = g.build_norm(ovra_cont(ctx, kp.kv), l.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
    name(kv, 10);

    murel_latent::latent_qkv qkv;
    if (!in.kv) {
        const murel_latent::latent_q_parts qp = murel_latent::split_latent_q(ctx, q, d_k, r, H);
        name(qp.nope, 3);
        name(qp.pe, 4);
        ovra_tensor* q_pe = g.build_rope(ovra_cont(ctx, qp.pe), inp_pos, il);
        name(q_pe, 8);
        const char* prefix = names == mla_names::main ? "" : "mtp_";
        // wk_b goes to the query side: the product of q with (W c) equals the product of (W
        // transposed times q) with c, so projecting the query into the latent space gives the
        // scores that expanded keys would give, and the cache keeps one row per token.
        qkv.q = murel_latent::build_latent_q(g, qp.nope, q_pe, l.wk_b, il, prefix);
        const murel_latent::latent_qkv kvs = murel_latent::build_latent_kv(g, kv, k_pe, il, prefix);
        qkv.k = kvs.k;
        qkv.v = kvs.v;
    } else {
        // The unsplit Q and the positions go in, because the query has not been rotated yet on
        // this path; k_pe already has.
        qkv = murel_latent::build_latent_expanded(g, q, l.wkv_b, kv, k_pe, inp_pos, d_nope, d_v, il);
    }
    // Scaling Q alone scales the scores by the same factor, since they are linear in Q.
    if (in.attn_temp) {
        qkv.q = ovra_mul(ctx, qkv.q, in.attn_temp);
        g.cb(qkv.q, "Qcur_attn_temp_scaled", il);
    }
    if (in.dsa) {
        return g.build_attn_k_dsa(in.dsa, l.wo, nullptr, l.wo_s, qkv.q, qkv.k, qkv.v, nullptr, nullptr, l.wv_b,
                                  in.top_k, kq_scale, il);
    }
    if (in.k) {
        return g.build_attn_k(in.k, l.wo, nullptr, l.wo_s, qkv.q, qkv.k, qkv.v, nullptr, nullptr, l.wv_b, kq_scale,
                              il);
    }
    // No wv_b here: the values were expanded to d_v before they reach the cache.
    return g.build_attn(in.kv, l.wo, nullptr, l.wo_s, qkv.q, qkv.k, qkv.v, nullptr, nullptr, nullptr, kq_scale, il);
}

// Picks the cells the sparse attention reads: the query comes from the bottleneck qr and the key
// from the normed layer input, both are rotated, and the query is scored against the cached
// indexer keys. Returns the top-k selection.
ovra_tensor* build_indexer(const llm_graph_context& g, llm_graph_input_attn_k_dsa* inp, const murel_layer& l,
                           ovra_tensor* qr, ovra_tensor* cur, ovra_tensor* inp_pos, int il) {
    const murel_hparams& hp = g.hparams;
    ovra_context* ctx = g.ctx0;
    const int64_t D = hp.indexer_head_size, H_i = hp.indexer_n_head, n_tokens = g.n_tokens;
    ovra_tensor* iq = ovra_mul_mat(ctx, l.indexer_q, qr);
    g.cb(iq, "indexer_q", il);
    iq = g.build_rope_indexer(ovra_reshape_3d(ctx, iq, D, H_i, n_tokens), inp_pos, il);
    g.cb(iq, "indexer_q", il);
    ovra_tensor* ik = ovra_mul_mat(ctx, l.indexer_k, cur);
    g.cb(ik, "indexer_k", il);
    ik = g.build_norm(ik, l.indexer_k_norm, l.indexer_k_norm_b, LLM_NORM, il);
    g.cb(ik, "indexer_k", il);
    ik = g.build_rope_indexer(ovra_reshape_3d(ctx, ik, D, 1, n_tokens), inp_pos, il);
    g.cb(ik, "indexer_k", il);
    const std::vector<ovra_tensor*>& rots = inp->k_rot_idx;
    // The matrix list may be short or hold null for a layer. Q and K get the same matrix, because
    // the cache stores the multiplied keys and an unmultiplied query would not match them.
    if (ovra_tensor* rot = size_t(il) < rots.size() ? rots[size_t(il)] : nullptr) {
        iq = build_mm_nd(ctx, iq, rot);
        g.cb(iq, "indexer_q", il);
        ik = build_mm_nd(ctx, ik, rot);
        g.cb(ik, "indexer_k", il);
    }
    const murel_kv_cache_context* idx = inp->mctx->get_idx();
    // The store is put into the graph ahead of the nodes that read the cache through get_k, so
    // this batch's keys can be picked too.
    ovra_build_forward_expand(g.gf, idx->cpy_k(ctx, ik, inp->k_idxs_idx, il));
    ovra_tensor* w = ovra_mul_mat(ctx, l.indexer_proj, cur);
    g.cb(w, "indexer_weights", il);
    return murel_latent::build_indexer_top_k(g, iq, idx->get_k(ctx, il), w, inp->self_kq_mask_idx.kq_mask,
                                             hp.indexer_top_k, "top_k", il);
}

}  // namespace murel_ds

namespace {

// The vocabulary size the size rules look at: the stored key, else the token list's length.
uint32_t file_vocab(murel_model_loader& ml) {
    uint32_t n = 0;
    // With neither key present n stays 0, so the rules that compare it with a vocabulary size do
    // not match.
    if (!ml.get_key_u32(LLM_KV_VOCAB_SIZE, n, false)) ml.get_arr_n(LLM_KV_TOKENIZER_TOKENS, n, false);
    return n;
}

// Checks both classes share once the keys are read.
void check_common(murel_model_base& m) {
    const murel_hparams& hp = m.hparams;
    require_eps(m, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(m, false);
    // Needs the gating function and the dense lead in place, so both loaders call check_common
    // after reading their keys.
    murel_ds::check_routing(m);
}

}  // namespace

void murel_model_deepseek2::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    const uint32_t n_vocab_file = file_vocab(ml);
    const uint32_t nl = hp.n_layer();
    // A lite model has no query rank, so the rank key is not read for it. 48 layers with 128256
    // tokens are lite; 48 layers with 154880 are not, need the key, and default to sigmoid gating
    // below.
    const bool lite = nl == 27 || nl == 26 || (nl == 48 && n_vocab_file == 128256);
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_u32(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
    if (!lite) ml.get_key_u32(LLM_KV_ATTENTION_Q_LORA_RANK, hp.n_lora_q);
    ml.get_key_u32(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv);
    ml.get_key_u32(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hp.n_embd_head_k_mla_impl, false);
    ml.get_key_u32(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hp.n_embd_head_v_mla_impl, false);
    murel_ds::load_routing_keys(*this, ml);
    uint32_t gating = 0;
    ml.get_key_u32(LLM_KV_EXPERT_GATING_FUNC, gating, false);
    if (gating == 0) {
        gating = (nl == 47 || nl == 48) && n_vocab_file == 154880 ? LLM_EXPERT_GATING_FUNC_SIGMOID
                                                                  : LLM_EXPERT_GATING_FUNC_SOFTMAX;
    }
    hp.expert_gating_func = int32_t(gating);
    if (ml.get_key_f32(LLM_KV_ROPE_SCALING_YARN_LOG_MULTIPLIER, hp.rope_yarn_log_mul, false)) {
        hp.rope_yarn_log_mul /= 0.1f;
    }
    // Cleared before the optional reads, so that missing keys leave the temperature off; the graph
    // tests the scale against 0.
    hp.f_attn_temp_scale = 0.0f;
    hp.n_attn_temp_floor_scale = 0;
    ml.get_key_f32(LLM_KV_ATTENTION_TEMPERATURE_SCALE, hp.f_attn_temp_scale, false);
    ml.get_key_u32(LLM_KV_ATTENTION_TEMPERATURE_LENGTH, hp.n_attn_temp_floor_scale, false);
    hp.f_attn_temp_offset = 0.0f;
    switch (nl) {
        case 27: type = size_label("16B"); break;
        case 47: type = size_label("30B.A3B"); break;
        case 60: type = size_label("236B"); break;
        case 61: type = size_label("671B"); break;
        default: type = 0; break;
    }

    check_common(*this);
    if (hp.f_attn_temp_scale != 0.0f && hp.n_attn_temp_floor_scale == 0) {
        refuse(*this, "an attention temperature scale needs a temperature length above 0");
    }
    if (!std::isfinite(hp.f_attn_temp_scale)) refuse(*this, "the attention temperature scale is not finite");
    murel_ds::check_latent(*this);
}

void murel_model_deepseek2::load_arch_tensors(murel_model_loader& ml) {
    const murel_hparams& hp = hparams;
    const std::pair<int, int> flags = nextn_tensor_flags(ml, LLM_TENSOR_ATTN_NORM);
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        // Main layers use the first flag set and next-token layers the second, so the two groups
        // can differ in what the file must hold; the graph constructor refuses to run without the
        // main layers.
        const int F = i < hp.n_layer() ? flags.first : flags.second;
        murel_ds::create_mla(*this, l, il, F);
        murel_ds::create_ffn(*this, l, il, F);
        if (i >= hp.n_layer()) murel_hybrid::create_nextn(*this, l, il, n_vocab(*this), F);
    }
}

// Sets aside the context's frequency scaling for OCR: the whole head is rotated and the scaling
// fields take neutral values. The base frequency is left as it came, and the graph constructor
// insists on 10000.
murel_rope_params murel_model_deepseek2ocr::get_rope_params(const murel_cparams& cparams, int il) const {
    murel_rope_params rp = murel_model_base::get_rope_params(cparams, il);
    rp.n_rot = int32_t(hparams.n_embd_head_k(uint32_t(il)));
    rp.rot_offset = 0;
    rp.mode = MUREL_ROPE_TYPE_NEOX;
    rp.n_ctx_orig = 0;
    rp.freq_scale = 1.0f;
    rp.ext_factor = 0.0f;
    rp.attn_factor = 1.0f;
    rp.beta_fast = 0.0f;
    rp.beta_slow = 0.0f;
    rp.freq_factors = nullptr;
    return rp;
}

void murel_model_deepseek2ocr::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_u32(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
    murel_ds::load_routing_keys(*this, ml);
    uint32_t gating = 0;
    ml.get_key_u32(LLM_KV_EXPERT_GATING_FUNC, gating, false);
    hp.expert_gating_func = gating == 0 ? LLM_EXPERT_GATING_FUNC_SOFTMAX : int32_t(gating);
    type = hp.n_layer() == 12 ? size_label("3B") : 0;

    check_common(*this);
    // Q, K and V split n_embd into whole heads, each rotated in full.
    check_heads(*this, true);
    // No heads gives 0 rather than a division by zero. 1280 over 10 heads is 128, which has to
    // match the K and V head sizes.
    const uint32_t head = hp.n_head(0) ? hp.n_embd / hp.n_head(0) : 0;
    if (head != hp.n_embd_head_k(0) || head != hp.n_embd_head_v(0)) {
        refuse(*this, murel_format("n_embed_head == n_embd_head_k && n_embed_head == n_embd_head_v does not hold "
                                   "(%u, %u, %u)",
                                   head, hp.n_embd_head_k(0), hp.n_embd_head_v(0)));
    }
    // K and V are created n_embd wide and the graph passes n_head for the KV heads, so fewer KV
    // heads cannot work.
    for (uint32_t il = 0; il < hp.n_layer(); il++) {
        if (hp.n_head_kv(il) != hp.n_head(il)) {
            refuse(*this, murel_format("layer %u: %u KV heads for %u heads of n_embd-wide K and V", il,
                                       hp.n_head_kv(il), hp.n_head(il)));
        }
    }
}

void murel_model_deepseek2ocr::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd;
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        create_qkv_out(*this, l, il, n_embd, n_embd, n_embd);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        murel_ds::create_ffn(*this, l, il, 0);
    }
}

murel_model_deepseek2::graph::graph(const llm_graph_params& params) : llm_graph_context(params) {
    const bool ocr = model.arch == LLM_ARCH_DEEPSEEK2_OCR;
    const bool mla = hparams.is_mla();
    // deepseek32 and glm-dsa: an indexer picks the cells of the sparse cache; glm-dsa's
    // layers of a shared indexer take the cells of the last full one
    const bool sparse = model.has_mla_indexer();
    const bool shared = model.arch == LLM_ARCH_GLM_DSA;
    OVRA_ASSERT(!sparse || mla);
    if (model.layers[0].attn_norm == nullptr) {
        throw std::runtime_error(model.arch_name() +
                                 ": the file holds only the next-token-prediction block; only an MTP context "
                                 "can run it");
    }
    // The OCR rotation has no frequency scaling of its own to make up for another base.
    if (ocr && !(std::fabs(double(freq_base) - 10000.0) < 1e-4)) {
        throw std::runtime_error(murel_format("%s: the rotary base frequency must be 10000, the context gives %g",
                                              model.arch_name().c_str(), double(freq_base)));
    }
    const float kq = murel_ds::kq_scale(*this, hparams.n_embd_head_k_mla());
    ovra_tensor* inpL = build_inp_embd(model.tok_embd);
    ovra_tensor* attn_temp = !ocr && hparams.f_attn_temp_scale != 0.0f ? build_inp_attn_scale() : nullptr;
    ovra_tensor* inp_pos = build_inp_pos();
    // Outside OCR exactly one of these three is non-null: sparse needs MLA, so it excludes both
    // the K-only and the KV input. build_mla relies on that to pick its path.
    llm_graph_input_attn_k_dsa* inp_dsa = sparse ? build_inp_attn_k_dsa() : nullptr;
    llm_graph_input_attn_k* inp_k = !ocr && mla && !sparse ? build_inp_attn_k() : nullptr;
    llm_graph_input_attn_kv* inp_kv = !ocr && mla ? nullptr : build_inp_attn_kv();
    ovra_tensor* inp_out_ids = build_inp_out_ids();
    const bool nextn_unmasked = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;
    // Declared outside the loop so the cells survive from a full indexer layer to those that reuse
    // them; a full layer therefore has to come first.
    ovra_tensor* top = nullptr;
    for (int il = 0; il < n_layer; il++) {
        const murel_layer& l = model.layers[size_t(il)];
        record_layer_inp(*this, inpL, il);
        ovra_tensor* cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_norm", il);
        if (ocr) {
            const int64_t head = n_embd / n_head;
            llm_qkv qkv = build_qkv(l, cur, head, n_head, n_head, il);
            qkv.q = build_rope(qkv.q, inp_pos, il);
            cb(qkv.q, "q_pe", il);
            qkv.k = build_rope(qkv.k, inp_pos, il);
            cb(qkv.k, "k_pe", il);
            cur = build_attn(inp_kv, l.wo, nullptr, l.wo_s, qkv.q, qkv.k, qkv.v, nullptr, nullptr, nullptr, kq,
                             il);
            cb(cur, "attn_out", il);
        } else {
            murel_ds::mla_inputs in;
            in.k = inp_k;
            in.kv = inp_kv;
            in.attn_temp = attn_temp;
            if (sparse) {
                // The bottleneck is computed here because the indexer needs it before build_mla
                // runs; in.qr passes it on.
                ovra_tensor* qr = ovra_mul_mat(ctx0, l.wq_a, cur);
                cb(qr, "qr", il);
                qr = build_norm(qr, l.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
                cb(qr, "qr", il);
                if (!shared || hparams.is_indexer_full(uint32_t(il))) {
                    top = murel_ds::build_indexer(*this, inp_dsa, l, qr, cur, inp_pos, il);
                } else {
                    cb(top, "top_k", il);
                }
                in.dsa = inp_dsa;
                in.top_k = top;
                in.qr = qr;
            }
            cur = murel_ds::build_mla(*this, l, cur, inp_pos, in, kq, il);
        }
        // The last layer drops the rows without an output before its feed-forward step; attention
        // and residual are cut alike so that they still add up. If unmasked next-token embeddings
        // are wanted, the rows stay and inp_out_ids is left to build_nextn_output_norm.
        if (il == n_layer - 1 && !nextn_unmasked) {
            cur = ovra_get_rows(ctx0, cur, inp_out_ids);
            inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
        }
        ovra_tensor* ffn_inp = ovra_add(ctx0, cur, inpL);
        cb(ffn_inp, "ffn_inp", il);
        cur = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);
        cur = murel_ds::build_ffn(*this, l, cur, il);
        cur = build_cvec(ovra_add(ctx0, cur, ffn_inp), il);
        cb(cur, "l_out", il);
        inpL = cur;
    }
    ovra_tensor* h = build_nextn_output_norm(inpL, model.output_norm, LLM_NORM_RMS, inp_out_ids, nextn_unmasked);
    ovra_tensor* logits = ovra_mul_mat(ctx0, model.output, h);
    cb(logits, "result_output", -1);
    res->t_logits = logits;
    ovra_build_forward_expand(gf, logits);
}

void murel_model_deepseek2ocr::build_arch_graph(const llm_graph_params& params) const {
    build_graph_with<murel_model_deepseek2::graph>(params);
}

void murel_model_mistral4::build_arch_graph(const llm_graph_params& params) const {
    build_graph_with<murel_model_deepseek2::graph>(params);
}

namespace murel_ds {

// Builds the next-token block: join the token embedding with the hidden state h, run one attention
// and one routed feed-forward step, then the head. check_layer and attention supply what differs
// in attention, label prefixes the errors, and glm selects another norm field and makes the shared
// experts optional.
void build_mtp(const llm_graph_context& g, const llm_graph_params& params, const char* label,
               const std::function<void(const murel_layer&)>& check_layer,
               const std::function<ovra_tensor*(const murel_layer&, ovra_tensor*, ovra_tensor*, int)>& attention,
               bool glm) {
    const murel_hparams& hp = g.hparams;
    const auto require = [label](bool ok, const std::string& what) {
        if (!ok) throw std::runtime_error(std::string(label) + ": " + what);
    };
    require(hp.n_layer_nextn > 0, "requires n_layer_nextn > 0");
    require(hp.n_layer_nextn == 1, "currently only supports a single MTP block");
    const int32_t k = g.cparams.nextn_layer_offset;
    // Just one block is allowed, so k has to be 0, and with 47 main layers il is 47, the first
    // index after them. The sign is tested before the cast to unsigned.
    require(k >= 0 && uint32_t(k) < hp.n_layer_nextn,
            murel_format("nextn_layer_offset %d out of range [0, n_layer_nextn)", int(k)));
    const int il = int(hp.n_layer()) + k;
    const murel_layer& l = g.model.layers[size_t(il)];
    require(l.nextn.eh_proj != nullptr, "MTP block missing nextn.eh_proj");
    require(l.nextn.enorm != nullptr, "MTP block missing nextn.enorm");
    require(l.nextn.hnorm != nullptr, "MTP block missing nextn.hnorm");
    require(uint32_t(il) >= hp.n_layer_dense_lead, "MTP block expected to use MoE FFN");
    check_layer(l);
    const bool split_exps = l.ffn_up_exps && l.ffn_gate_exps, fused_exps = l.ffn_gate_up_exps != nullptr;
    require(split_exps || fused_exps, "MTP block missing its expert gate and up tensors");
    ovra_tensor* ffn_norm = glm ? l.attn_post_norm : l.ffn_norm;
    const bool shexp = l.ffn_gate_shexp && l.ffn_down_shexp && l.ffn_up_shexp;
    require(l.ffn_gate_inp != nullptr, "MTP block missing ffn_gate_inp");
    require(ffn_norm && l.ffn_down_exps && (glm || shexp), "MTP block missing its feed-forward tensors");
    ovra_tensor* head_norm = l.nextn.shared_head_norm ? l.nextn.shared_head_norm : g.model.output_norm;
    require(head_norm != nullptr, "missing both nextn.shared_head_norm and output_norm");
    ovra_tensor* head = l.nextn.shared_head_head ? l.nextn.shared_head_head : g.model.output;
    // The scale must come from the same place as the head, so both lines test shared_head_head.
    ovra_tensor* head_s = l.nextn.shared_head_head ? l.nextn.shared_head_head_s : g.model.output_s;
    require(head != nullptr, "missing LM head (nextn.shared_head_head or model.output)");
    require(!g.ubatch.is_mixed(), "a micro-batch mixing tokens and embeddings is not supported");

    ovra_context* ctx = g.ctx0;
    ovra_tensor* h = nullptr;
    ovra_tensor* tok =
        g.build_inp_mtp(l.nextn.embed_tokens ? l.nextn.embed_tokens : g.model.tok_embd, g.n_embd, il, &h);
    ovra_tensor* inp_pos = llm_build_inp_pos(params);
    ovra_tensor* inp_out_ids = llm_build_inp_out_ids(params);
    ovra_tensor* e = g.build_mtp_eh_proj(l, tok, h, il);
    ovra_tensor* cur = g.build_norm(e, l.attn_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(cur, "mtp_attn_norm", il);
    cur = attention(l, cur, inp_pos, il);
    g.cb(cur, "mtp_attn_out", il);
    // The residual is the joined projection e, not the token embedding.
    ovra_tensor* ffn_inp = ovra_add(ctx, cur, e);
    g.cb(ffn_inp, "mtp_ffn_inp", il);
    cur = g.build_norm(ffn_inp, ffn_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(cur, glm ? "mtp_post_attn_norm" : "mtp_ffn_norm", il);
    ovra_tensor* moe = g.build_moe_ffn(cur, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps,
                                       l.ffn_exp_probs_b, g.n_expert, hp.n_expert_used(uint32_t(il)), LLM_FFN_SILU,
                                       hp.expert_weights_norm, hp.expert_weights_scale, hp.expert_gating_func, il,
                                       nullptr, l.ffn_gate_up_exps);
    g.cb(moe, "mtp_ffn_moe_out", il);
    // Keeps the normed input, which the shared experts read too after cur moves on to the routed
    // output.
    ovra_tensor* y = cur;
    cur = moe;
    if (shexp) {
        ovra_tensor* sh = g.build_ffn(y, l.ffn_up_shexp, nullptr, nullptr, l.ffn_gate_shexp, nullptr, nullptr,
                                      l.ffn_down_shexp, nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        g.cb(sh, glm ? "mtp_ffn_shexp_out" : "mtp_ffn_shexp", il);
        cur = ovra_add(ctx, moe, sh);
    }
    g.cb(cur, "mtp_ffn_out", il);
    cur = ovra_add(ctx, cur, ffn_inp);
    g.cb(cur, "mtp_post_ffn", il);
    cur = g.build_norm(cur, head_norm, nullptr, LLM_NORM_RMS, -1);
    g.cb(cur, "h_nextn", -1);
    // Stored before the rows are selected, so t_h_nextn still has the rows that the logits leave
    // out.
    g.res->t_h_nextn = cur;
    cur = ovra_get_rows(ctx, cur, inp_out_ids);
    g.cb(cur, "mtp_shared_head_norm", il);
    cur = g.build_lora_mm(head, cur, head_s);
    g.cb(cur, "result_output", -1);
    g.res->t_logits = cur;
    ovra_build_forward_expand(g.gf, cur);
}

}  // namespace murel_ds

// The NextN block: a latent-attention layer with a query bottleneck over the K-only cache and routed experts.
struct murel_model_deepseek2::graph_mtp : llm_graph_context {
    // Checks the features this block depends on, then lets build_mtp lay it out. build_mtp calls
    // both lambdas before it returns, so their references to fail and kq stay valid.
    explicit graph_mtp(const llm_graph_params& params) : llm_graph_context(params) {
        const char* label = "GLM4 MTP";
        const auto fail = [label](const char* what) { throw std::runtime_error(std::string(label) + ": " + what); };
        if (!hparams.is_mla()) fail("requires MLA");
        // The attention callback sets no in.attn_temp, so a scale would have no effect on the
        // block; it is refused instead.
        if (hparams.f_attn_temp_scale != 0.0f) fail("does not support attention temperature scaling");
        if (hparams.n_lora_q == 0) fail("the NextN block needs a query bottleneck (q_lora_rank > 0)");
        const float kq = murel_ds::kq_scale(*this, hparams.n_embd_head_k_mla());
        murel_ds::build_mtp(
            *this, params, label,
            [&](const murel_layer& l) {
                // build_mla feeds these into the graph without testing that the full set is there,
                // so a gap is reported here first.
                if (!l.wq_a || !l.attn_q_a_norm || !l.wq_b || !l.wkv_a_mqa || !l.attn_kv_a_norm || !l.wk_b ||
                    !l.wv_b || !l.wo) {
                    fail("MTP block missing its attention tensors");
                }
            },
            [&](const murel_layer& l, ovra_tensor* cur, ovra_tensor* pos, int il) {
                murel_ds::mla_inputs in;
                in.k = build_inp_attn_k();
                return murel_ds::build_mla(*this, l, cur, pos, in, kq, il, murel_ds::mla_names::mtp);
            });
    }
};

// The graph type picks the next-token graph; other types build the main decoder.
void murel_model_deepseek2::build_arch_graph(const llm_graph_params& params) const {
    if (params.gtype == LLM_GRAPH_TYPE_MTP) return build_graph_with<graph_mtp>(params);
    build_graph_with<graph>(params);
}
