// Forward graphs of the hybrid delta-net decoders: gated attention layers,
// gated delta-net layers, the dense or mixture-of-experts feed-forward, and
// for the looped decoder the loop block, the vocabulary window and the
// projection of the final hidden state.
#include "archs-ag4.h"
#include "delta-net-base.h"
#include "graph-helpers.h"
#include "models.h"

#include "murel-graph-context.h"
#include "murel-impl.h"
#include "murel-memory-hybrid.h"
#include "murel-memory-recurrent.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

enum class hybrid_kind { qwen35, qwen35moe, qwen3next, clover_moe };

// Refuses a micro-batch whose positions lie past the rows of the loop's initial-state table;
// a graph built for other positions is not reused for it.
struct loop_position_guard : llm_graph_input_i {
    explicit loop_position_guard(uint32_t n_rows) : n_rows(n_rows) {}
    void set_input(const murel_ubatch*) override {}
    bool can_reuse(const llm_graph_params& params) override { return fits(params.ubatch, n_rows); }

    static bool fits(const murel_ubatch& ub, uint32_t n_rows) {
        for (uint32_t i = 0; i < ub.n_tokens; ++i) {
            if (ub.pos[i] < 0 || uint32_t(ub.pos[i]) >= n_rows) return false;
        }
        return true;
    }
    const uint32_t n_rows;
};

struct hybrid_graph : llm_build_delta_net_base {
    const hybrid_kind kind;
    const int64_t n_embd_head;

    hybrid_graph(const llm_graph_params& params, hybrid_kind kind)
        : llm_build_delta_net_base(params), kind(kind), n_embd_head(hparams.n_embd_head_v(0)) {
        if (n_embd_head != int64_t(hparams.n_embd_head_k(0))) OVRA_ABORT("n_embd_head == hparams.n_embd_head_k()");
    }

    ovra_tensor* rms(ovra_tensor* x, ovra_tensor* w, int il) const { return build_norm(x, w, nullptr, LLM_NORM_RMS, il); }

    // With a prefix (the next-token-prediction block) the tensors carry that block's names.
    ovra_tensor* build_gated_attn(llm_graph_input_attn_kv* inp, ovra_tensor* cur, ovra_tensor* inp_pos, int il,
                                  const std::string& prefix = "") const {
        const bool mtp = !prefix.empty();
        auto name = [&](ovra_tensor* t, const char* n) { cb(t, (prefix + n).c_str(), il); };
        const murel_layer& layer = model.layers[size_t(il)];
        const int64_t hd = n_embd_head;
        const int64_t nh = hparams.n_head(uint32_t(il)), nkv = hparams.n_head_kv(uint32_t(il));
        llm_qkv p = build_qkv_ext(layer, cur, 2 * hd, nh, hd, nkv, hd, nkv, il, false);
        ovra_tensor* qfull = p.q;
        name(qfull, "Qcur_full");
        if (!mtp) {
            cb(p.k, "Kcur", il);
            cb(p.v, "Vcur", il);
        }
        const size_t es = ovra_element_size(qfull);
        ovra_tensor* q = ovra_view_3d(ctx0, qfull, hd, nh, n_tokens, 2 * hd * es, qfull->nb[1], 0);
        ovra_tensor* gate = ovra_view_3d(ctx0, qfull, hd, nh, n_tokens, 2 * hd * es, qfull->nb[1], hd * es);
        if (kind != hybrid_kind::qwen3next && !mtp) cb(q, "Qcur_reshaped", il);
        q = rms(q, layer.attn_q_norm, il);
        name(q, "Qcur_normed");
        // the gate is made contiguous before the attention, except in qwen3next
        const bool gate_late = kind == hybrid_kind::qwen3next;
        if (!gate_late) {
            gate = ovra_cont_2d(ctx0, gate, hd * nh, n_tokens);
            name(gate, mtp ? "gate" : "gate_reshaped");
        }
        ovra_tensor* k = rms(ovra_reshape_3d(ctx0, p.k, hd, nkv, n_tokens), layer.attn_k_norm, il);
        name(k, "Kcur_normed");
        ovra_tensor* v = ovra_reshape_3d(ctx0, p.v, hd, nkv, n_tokens);
        if (mtp && !gate_late) name(v, "Vcur");
        q = build_rope(q, inp_pos, il);
        k = build_rope(k, inp_pos, il);
        if (!mtp || gate_late) {
            name(q, "Qcur");
            name(k, "Kcur");
            name(v, "Vcur");
        }
        const float kq_scale =
            hparams.f_attention_scale != 0.0f ? hparams.f_attention_scale : 1.0f / std::sqrt(float(hd));
        cur = build_attn(inp, nullptr, nullptr, nullptr, q, k, v, nullptr, nullptr, nullptr, kq_scale, il);
        name(cur, "attn_pregate");
        if (gate_late) {
            gate = ovra_cont_2d(ctx0, gate, hd * nh, n_tokens);
            if (mtp) name(gate, "gate");
        }
        gate = ovra_sigmoid(ctx0, gate);
        if (!mtp) cb(gate, "gate_sigmoid", il);
        cur = ovra_mul(ctx0, cur, gate);
        if (!mtp) cb(cur, "attn_gated", il);
        cur = build_lora_mm(layer.wo, cur, layer.wo_s);
        name(cur, mtp ? "attn_out" : "attn_output");
        return cur;
    }

    // qwen3next's grouped input projection: per key head [q | k | v | z] of its value heads.
    std::pair<ovra_tensor*, ovra_tensor*> build_qkvz_grouped(ovra_tensor* cur, int il) const {
        const murel_layer& layer = model.layers[size_t(il)];
        const int64_t ds = hparams.ssm_d_state, ng = hparams.ssm_n_group, dt = hparams.ssm_dt_rank;
        const int64_t hv = int64_t(hparams.ssm_d_inner) / dt, r = dt / ng;
        const int64_t nst = ubatch.n_seq_tokens, ns = ubatch.n_seqs;
        ovra_tensor* p = build_lora_mm(layer.ssm_in, cur, layer.ssm_in_s);
        cb(p, "linear_attn_mixed_qkvz", il);
        const int64_t gw = 2 * (ds + r * hv);
        p = ovra_reshape_4d(ctx0, p, gw, ng, nst, ns);
        const size_t es = ovra_element_size(p);
        auto part = [&](int64_t w, int64_t off) {
            return ovra_view_4d(ctx0, p, w, ng, nst, ns, p->nb[1], p->nb[2], p->nb[3], size_t(off) * es);
        };
        ovra_tensor* q = part(ds, 0);
        ovra_tensor* k = part(ds, ds);
        ovra_tensor* v = part(r * hv, 2 * ds);
        ovra_tensor* z = ovra_cont(ctx0, part(r * hv, 2 * ds + r * hv));
        cb(q, "q", il);
        cb(k, "k", il);
        cb(v, "v", il);
        cb(z, "z", il);
        ovra_tensor* qf = ovra_cont_3d(ctx0, q, ds * ng, nst, ns);
        ovra_tensor* kf = ovra_cont_3d(ctx0, k, ds * ng, nst, ns);
        ovra_tensor* vf = ovra_cont_3d(ctx0, v, hv * dt, nst, ns);
        cb(qf, "query_flat", il);
        cb(kf, "key_flat", il);
        cb(vf, "value_flat", il);
        ovra_tensor* qkv = ovra_concat(ctx0, ovra_concat(ctx0, qf, kf, 0), vf, 0);
        cb(qkv, "qkv_mixed", il);
        return {qkv, ovra_reshape_2d(ctx0, z, hv * dt, n_tokens)};
    }

    ovra_tensor* build_delta_net_layer(llm_graph_input_rs* inp, ovra_tensor* cur, int il) const {
        const murel_layer& layer = model.layers[size_t(il)];
        const int64_t ds = hparams.ssm_d_state, ng = hparams.ssm_n_group, dt = hparams.ssm_dt_rank;
        const int64_t d_inner = hparams.ssm_d_inner, hv = d_inner / dt, kw = ds * ng;
        const int64_t nst = ubatch.n_seq_tokens, ns = ubatch.n_seqs;
        OVRA_ASSERT(ns != 0);
        // the hybrid memory splits sequences equally; anything else is refused, not run
        if (!ubatch.equal_seqs()) throw std::runtime_error("ubatch.equal_seqs()");
        OVRA_ASSERT(n_tokens == nst * ns);

        ovra_tensor* qkv = nullptr;
        ovra_tensor* z = nullptr;
        if (kind == hybrid_kind::qwen3next && layer.wqkv == nullptr) {
            std::tie(qkv, z) = build_qkvz_grouped(cur, il);
        } else {
            std::tie(qkv, z) = build_linear_attn_qkvz(*this, cur, il);
        }

        ovra_tensor* beta = nullptr;
        ovra_tensor* alpha = nullptr;
        if (kind == hybrid_kind::qwen3next) {
            const int64_t r = dt / ng;
            ovra_tensor* ba = build_lora_mm(layer.ssm_ba, cur);
            cb(ba, "linear_attn_mixed_ba", il);
            ba = ovra_reshape_4d(ctx0, ba, 2 * r, ng, nst, ns);
            const size_t es = ovra_element_size(ba);
            ovra_tensor* b = ovra_view_4d(ctx0, ba, r, ng, nst, ns, ba->nb[1], ba->nb[2], ba->nb[3], 0);
            ovra_tensor* a = ovra_view_4d(ctx0, ba, r, ng, nst, ns, ba->nb[1], ba->nb[2], ba->nb[3], r * es);
            cb(b, "b", il);
            cb(a, "a", il);
            beta = ovra_reshape_4d(ctx0, ovra_sigmoid(ctx0, ovra_cont(ctx0, b)), 1, dt, nst, ns);
            alpha = ovra_cont_3d(ctx0, a, dt, nst, ns);
        } else if (layer.ssm_beta_alpha) {
            ovra_tensor* ba = build_lora_mm(layer.ssm_beta_alpha, cur);
            cb(ba, "beta_alpha", il);
            const size_t es = ovra_element_size(ba);
            beta = ovra_view_4d(ctx0, ba, 1, dt, nst, ns, es, ba->nb[1], ba->nb[1] * size_t(nst), 0);
            alpha = ovra_view_3d(ctx0, ba, dt, nst, ns, ba->nb[1], ba->nb[1] * size_t(nst), size_t(dt) * es);
            cb(beta, "beta", il);
            cb(alpha, "alpha", il);
            beta = ovra_sigmoid(ctx0, ovra_cont(ctx0, beta));
            cb(beta, "beta_sigmoid", il);
        } else {
            beta = ovra_reshape_4d(ctx0, build_lora_mm(layer.ssm_beta, cur), 1, dt, nst, ns);
            cb(beta, "beta", il);
            if (kind == hybrid_kind::qwen35moe || kind == hybrid_kind::clover_moe) {
                beta = ovra_sigmoid(ctx0, beta);
                cb(beta, "beta_sigmoid", il);
            }
            alpha = ovra_reshape_3d(ctx0, build_lora_mm(layer.ssm_alpha, cur), dt, nst, ns);
            cb(alpha, "alpha", il);
            if (kind == hybrid_kind::qwen35) {
                beta = ovra_sigmoid(ctx0, beta);
                cb(beta, "beta_sigmoid", il);
            }
        }

        ovra_tensor* g = ovra_softplus(ctx0, ovra_add(ctx0, alpha, layer.ssm_dt_b));
        cb(g, "a_softplus", il);
        g = ovra_mul(ctx0, g, layer.ssm_a);
        cb(g, "gate", il);
        g = ovra_reshape_4d(ctx0, g, 1, dt, nst, ns);

        const murel_memory_recurrent_context* rctx = inp->mctx;
        const int64_t channels = d_inner + 2 * ng * ds;
        ovra_tensor* conv_in = build_conv_input(inp, rctx->get_r_l(il), qkv, layer.ssm_conv1d->ne[0], channels, il);

        ovra_tensor* ssm_states = rctx->get_s_l(il);
        ovra_tensor* state = build_rs(inp, ssm_states, int32_t(hparams.n_embd_s()), int32_t(ns));
        state = ovra_reshape_4d(ctx0, state, hv, hv, dt, ns);
        cb(state, "state_predelta", il);

        ovra_tensor* conv = ovra_ssm_conv(ctx0, conv_in, layer.ssm_conv1d);
        cb(conv, "conv_output_raw", il);
        conv = ovra_silu(ctx0, conv);
        cb(conv, "conv_output_silu", il);

        const size_t es = ovra_element_size(conv);
        ovra_tensor* q = ovra_view_4d(ctx0, conv, ds, ng, nst, ns, ds * es, conv->nb[1], conv->nb[2], 0);
        ovra_tensor* k = ovra_view_4d(ctx0, conv, ds, ng, nst, ns, ds * es, conv->nb[1], conv->nb[2], kw * es);
        ovra_tensor* v = ovra_view_4d(ctx0, conv, hv, dt, nst, ns, hv * es, conv->nb[1], conv->nb[2], 2 * kw * es);
        cb(q, "q_conv", il);
        cb(k, "k_conv", il);
        cb(v, "v_conv", il);
        const float l2_eps = kind == hybrid_kind::clover_moe ? 1e-6f : norm_rms_eps;
        q = l2_norm_scaled(ctx0, ovra_cont(ctx0, q), l2_eps);
        k = l2_norm_scaled(ctx0, ovra_cont(ctx0, k), l2_eps);
        v = ovra_cont(ctx0, v);
        if (kind == hybrid_kind::qwen3next && dt != ng) {
            // Copies of key head j become value heads j*r .. j*r + r - 1.
            const int64_t r = dt / ng;
            auto repeat_heads = [&](ovra_tensor* t) {
                ovra_tensor* t5 = ovra_reshape_4d(ctx0, t, ds, 1, ng, nst * ns);
                t5 = ovra_repeat_4d(ctx0, t5, ds, r, ng, nst * ns);
                return ovra_reshape_4d(ctx0, t5, ds, dt, nst, ns);
            };
            q = repeat_heads(q);
            k = repeat_heads(k);
        }
        cb(q, "q_conv_predelta", il);
        cb(k, "k_conv_predelta", il);
        cb(v, "v_conv_predelta", il);

        ovra_tensor* out = build_delta_net(inp, ssm_states, q, k, v, g, beta, state, il);

        ovra_tensor* z4 = nullptr;
        if (kind == hybrid_kind::qwen35) {
            z4 = ovra_view_4d(ctx0, z, hv, dt, nst, ns, hv * ovra_element_size(z), z->nb[1],
                              z->nb[1] * size_t(nst), 0);
            z4 = ovra_cont(ctx0, z4);
        } else {
            z4 = ovra_reshape_4d(ctx0, ovra_is_contiguous(z) ? z : ovra_cont(ctx0, z), hv, dt, nst, ns);
        }
        ovra_tensor* normed = rms(out, layer.ssm_norm, il);
        ovra_tensor* gated = ovra_mul(ctx0, normed, ovra_silu(ctx0, z4));
        gated = ovra_reshape_2d(ctx0, gated, hv * dt, n_tokens);
        if (kind != hybrid_kind::qwen35moe) cb(gated, "final_output", il);
        cur = build_lora_mm(layer.ssm_out, gated, layer.ssm_out_s);
        cb(cur, "linear_attn_out", il);
        return cur;
    }

    ovra_tensor* build_moe_ffn_shexp(ovra_tensor* cur, int il, const char* prefix = "") const {
        const murel_layer& layer = model.layers[size_t(il)];
        if (layer.ffn_gate_inp == nullptr) throw std::runtime_error("MoE layer without a router");
        const std::string p = prefix;
        ovra_tensor* moe = build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps,
                                         layer.ffn_down_exps, nullptr, n_expert, n_expert_used, LLM_FFN_SILU, true,
                                         hparams.expert_weights_scale, LLM_EXPERT_GATING_FUNC_SOFTMAX, il, nullptr,
                                         layer.ffn_gate_up_exps, nullptr, nullptr, 1e-5f);
        cb(moe, (p + "ffn_moe_out").c_str(), il);
        if (layer.ffn_up_shexp == nullptr) return moe;
        ovra_tensor* sh = build_ffn(cur, layer.ffn_up_shexp, nullptr, layer.ffn_up_shexp_s, layer.ffn_gate_shexp,
                                    nullptr, layer.ffn_gate_shexp_s, layer.ffn_down_shexp, nullptr,
                                    layer.ffn_down_shexp_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        cb(sh, (p + "ffn_shexp").c_str(), il);
        ovra_tensor* sg = build_lora_mm(layer.ffn_gate_inp_shexp, cur);
        if (p.empty()) cb(sg, "shared_expert_gate", il);
        sg = ovra_sigmoid(ctx0, sg);
        cb(sg, (p + "shared_expert_gate_sigmoid").c_str(), il);
        sh = ovra_mul(ctx0, sh, sg);
        cb(sh, (p + "ffn_shexp_gated").c_str(), il);
        return ovra_add(ctx0, moe, sh);
    }

    ovra_tensor* build_dense_ffn(ovra_tensor* cur, int il) const {
        const murel_layer& layer = model.layers[size_t(il)];
        return build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                         layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
    }

    bool nextn_all_rows() const { return cparams.embeddings_nextn && !cparams.embeddings_nextn_masked; }

    void capture(size_t idx, ovra_tensor* x) const {
        if (idx < res->t_layer_inp.size()) res->t_layer_inp[idx] = x;
    }

    // The layer stack and the closing norm; returns h, the final hidden state of the output rows.
    // For the looped decoder `loop` holds the model, else null.
    ovra_tensor* build_stack(const murel_model_qwen35* loop) {
        ovra_tensor* x = build_inp_embd(model.tok_embd, 1.0f);
        cb(x, kind == hybrid_kind::qwen3next ? "model.embed_tokens" : "model.input_embed", -1);
        llm_graph_input_mem_hybrid* inp = build_inp_mem_hybrid();
        ovra_tensor* inp_pos = llm_build_inp_pos(res->params);
        ovra_tensor* out_ids = n_outputs > 0 ? llm_build_inp_out_ids(res->params) : nullptr;

        const int64_t s = loop ? loop->loop_start : 0, L = loop ? loop->loop_length : 0;
        const int64_t D = loop ? loop->loop_depth : 0, R = loop ? loop->loop_run_depth : 0;
        const int64_t run_end = s + R * L, stored_end = s + D * L;
        if (D != 0) {
            std::string why;
            if (!loop->accepts_ubatch(ubatch, why)) throw std::runtime_error(why);
            res->add_input(std::make_unique<loop_position_guard>(uint32_t(loop->loop_init->ne[1])));
        }
        const auto computed = [&](int64_t il) { return D == 0 || il < run_end || il >= stored_end; };
        int64_t last = n_layer - 1;
        while (last >= 0 && !computed(last)) last--;

        ovra_tensor* inj = nullptr;
        for (int64_t il64 = 0; il64 < n_layer; ++il64) {
            if (!computed(il64)) continue;
            const int il = int(il64);
            const int64_t compact = D != 0 && il64 >= stored_end ? il64 - (stored_end - run_end) : il64;
            capture(size_t(compact), x);
            if (D != 0 && il64 >= s && il64 < stored_end && (il64 - s) % L == 0) {
                if (il64 == s) {
                    inj = ovra_mul(ctx0, build_lora_mm(loop->loop_proj, x), loop->loop_scale);
                    ovra_tensor* p0 = ovra_view_1d(ctx0, inp_pos, n_tokens, 0);
                    x = ovra_get_rows(ctx0, loop->loop_init, p0);
                }
                x = qwen35_loop_boundary(ctx0, x, inj, loop->loop_decay, loop->loop_ortho_eps);
                cb(x, "loop_boundary", il);
            }
            const murel_layer& layer = model.layers[size_t(il)];
            ovra_tensor* cur = rms(x, layer.attn_norm, il);
            cb(cur, "attn_norm", il);
            ovra_build_forward_expand(gf, cur);
            if (hparams.is_recr(uint32_t(il))) {
                cur = build_delta_net_layer(inp->get_recr(), cur, il);
            } else {
                cur = build_gated_attn(inp->get_attn(), cur, inp_pos, il);
            }
            if (il64 == last && out_ids && !nextn_all_rows()) {
                cur = ovra_get_rows(ctx0, cur, out_ids);
                x = ovra_get_rows(ctx0, x, out_ids);
            }
            x = ovra_add(ctx0, cur, x);
            cb(x, "attn_residual", il);
            cur = rms(x, layer.attn_post_norm, il);
            cb(cur, "attn_post_norm", il);
            cur = kind == hybrid_kind::qwen35 ? build_dense_ffn(cur, il) : build_moe_ffn_shexp(cur, il);
            cb(cur, "ffn_out", il);
            x = ovra_add(ctx0, cur, x);
            cb(x, kind == hybrid_kind::qwen35 ? "post_ffn" : "post_moe", il);
            x = build_cvec(x, il);
            cb(x, "l_out", il);
        }

        ovra_tensor* h = rms(x, model.output_norm, -1);
        cb(h, "h_nextn", -1);
        res->t_h_nextn = h;
        if (out_ids && nextn_all_rows()) h = ovra_get_rows(ctx0, h, out_ids);
        cb(h, "result_norm", -1);
        res->t_embd = h;
        return h;
    }

    // The next-token-prediction block: the hidden state of the main model and the
    // embedding of the next token through one gated attention layer and a feed-forward block.
    void build_mtp(const char* tag) {
        const auto fail = [tag](const char* what) { throw std::runtime_error(std::string(tag) + what); };
        if (hparams.n_layer_nextn == 0) fail(" MTP requires n_layer_nextn > 0");
        if (hparams.n_layer_nextn != 1) fail(" MTP currently only supports a single MTP block");
        const int il = int(n_layer);
        const murel_layer& layer = model.layers[size_t(il)];
        if (!layer.nextn.eh_proj) throw std::runtime_error("MTP block missing nextn.eh_proj");
        if (!layer.nextn.enorm) throw std::runtime_error("MTP block missing nextn.enorm");
        if (!layer.nextn.hnorm) throw std::runtime_error("MTP block missing nextn.hnorm");
        if (kind != hybrid_kind::qwen35 && !layer.ffn_gate_inp) throw std::runtime_error("MTP block missing ffn_gate_inp");
        if (ubatch.is_mixed()) throw std::runtime_error("mixed token/embd ubatch is not supported here");
        ovra_tensor* norm_w = layer.nextn.shared_head_norm ? layer.nextn.shared_head_norm : model.output_norm;
        if (!norm_w) fail(" MTP: missing both nextn.shared_head_norm and output_norm");
        ovra_tensor* head = layer.nextn.shared_head_head ? layer.nextn.shared_head_head : model.output;
        if (!head) fail(" MTP: missing LM head (nextn.shared_head_head or model.output)");

        auto inp = std::make_unique<llm_graph_input_embd_h>(n_embd, n_embd);
        ovra_tensor* rows = nullptr;
        if (ubatch.token) {
            inp->tokens = ovra_new_tensor_1d(ctx0, OVRA_TYPE_I32, n_tokens);
            ovra_set_input(inp->tokens);
            cb(inp->tokens, "inp_tokens", -1);
            res->t_tokens = inp->tokens;
            ovra_tensor* table = layer.nextn.embed_tokens ? layer.nextn.embed_tokens : model.tok_embd;
            rows = ovra_get_rows(ctx0, table, inp->tokens);
            if (kind == hybrid_kind::qwen35 && input_rotations) {
                // a rotated table gives its rows back in the model's basis
                auto it = model.hadamard.inverse_bindings.find(table);
                if (it != model.hadamard.inverse_bindings.end() && it->second.rotation) {
                    rows = build_mm_nd(ctx0, ovra_cont(ctx0, rows), it->second.rotation);
                    if (it->second.signs) rows = ovra_mul(ctx0, rows, it->second.signs);
                }
            }
        } else {
            inp->embd = ovra_new_tensor_2d(ctx0, OVRA_TYPE_F32, n_embd, n_tokens);
            ovra_set_input(inp->embd);
            rows = inp->embd;
        }
        cb(rows, "mtp_tok_embd", il);
        ovra_tensor* h = build_inp_mtp_h(inp.get(), n_embd);
        res->add_input(std::move(inp));
        ovra_tensor* inp_pos = llm_build_inp_pos(res->params);
        ovra_tensor* out_ids = n_outputs > 0 ? llm_build_inp_out_ids(res->params) : nullptr;
        llm_graph_input_attn_kv* inp_attn = build_inp_attn_kv();

        ovra_tensor* hn = rms(h, layer.nextn.hnorm, il);
        cb(hn, "mtp_hnorm", il);
        ovra_tensor* en = rms(rows, layer.nextn.enorm, il);
        cb(en, "mtp_enorm", il);
        ovra_tensor* cat = ovra_concat(ctx0, en, hn, 0);
        cb(cat, "mtp_concat", il);
        ovra_tensor* eh = build_lora_mm(layer.nextn.eh_proj, cat);
        cb(eh, "mtp_eh_proj", il);
        ovra_tensor* cur = rms(eh, layer.attn_norm, il);
        cb(cur, "mtp_attn_norm", il);
        cur = build_gated_attn(inp_attn, cur, inp_pos, il, "mtp_");
        const bool early_rows = kind == hybrid_kind::qwen3next && out_ids;
        if (early_rows) {
            cur = ovra_get_rows(ctx0, cur, out_ids);
            eh = ovra_get_rows(ctx0, eh, out_ids);
        }
        ovra_tensor* x = ovra_add(ctx0, cur, eh);
        cb(x, "mtp_attn_residual", il);
        cur = rms(x, layer.attn_post_norm, il);
        cb(cur, "mtp_attn_post_norm", il);
        cur = kind == hybrid_kind::qwen35 ? build_dense_ffn(cur, il) : build_moe_ffn_shexp(cur, il, "mtp_");
        cb(cur, "mtp_ffn_out", il);
        x = ovra_add(ctx0, cur, x);
        cb(x, "mtp_post_ffn", il);

        ovra_tensor* hnext = rms(x, norm_w, -1);
        cb(hnext, "h_nextn", -1);
        res->t_h_nextn = hnext;
        if (!out_ids) {
            ovra_build_forward_expand(gf, hnext);
            return;
        }
        ovra_tensor* normed = hnext;
        if (!early_rows) {
            normed = ovra_get_rows(ctx0, hnext, out_ids);
            cb(normed, "mtp_shared_head_norm", -1);
        }
        ovra_tensor* logits = build_lora_mm(head, normed);
        cb(logits, "result_output", -1);
        res->t_logits = logits;
        ovra_build_forward_expand(gf, logits);
    }

    void finish() const {
        build_pooling(nullptr, nullptr, nullptr, nullptr, nullptr);
        expand_logits();
        build_sampling();
        build_h_nextn_dev_copy();
        build_layer_inp_dev_copy();
    }
};

}  // namespace

struct murel_model_qwen35::graph : hybrid_graph {
    explicit graph(const llm_graph_params& params) : hybrid_graph(params, hybrid_kind::qwen35) {
        const auto& m = static_cast<const murel_model_qwen35&>(model);
        ovra_tensor* h = build_stack(&m);
        if (n_outputs == 0) {
            ovra_build_forward_expand(gf, h);
            build_layer_inp_dev_copy();
            return;
        }
        if (m.cls_out) {
            ovra_tensor* e = build_lora_mm(m.cls_out, h);
            if (m.cls_out_b) e = ovra_add(ctx0, e, m.cls_out_b);
            cb(e, "result_embd_proj", -1);
            res->t_embd = e;
            ovra_build_forward_expand(gf, e);
        }
        ovra_tensor* logits = nullptr;
        if (cparams.vocab_window_size > 0) {
            logits = qwen35_window_logits(*this, m.output, h, cparams.vocab_window_start, cparams.vocab_window_size);
        } else {
            logits = build_lora_mm(m.output, h);
        }
        cb(logits, "result_output", -1);
        res->t_logits = logits;
        ovra_build_forward_expand(gf, logits);
    }
};

namespace {

void build_plain_logits(hybrid_graph& g, ovra_tensor* h) {
    if (g.n_outputs == 0) {
        ovra_build_forward_expand(g.gf, h);
        return;
    }
    ovra_tensor* logits = g.build_lora_mm(g.model.output, h);
    g.cb(logits, "result_output", -1);
    g.res->t_logits = logits;
    ovra_build_forward_expand(g.gf, logits);
}

}  // namespace

struct murel_model_qwen35moe::graph : hybrid_graph {
    explicit graph(const llm_graph_params& params) : hybrid_graph(params, hybrid_kind::qwen35moe) {
        build_plain_logits(*this, build_stack(nullptr));
    }
};

struct murel_model_qwen3next::graph : hybrid_graph {
    explicit graph(const llm_graph_params& params) : hybrid_graph(params, hybrid_kind::qwen3next) {
        build_plain_logits(*this, build_stack(nullptr));
    }
};

uint32_t murel_model_qwen35::n_layer_inp() const {
    const uint32_t skipped = loop_depth > loop_run_depth ? (loop_depth - loop_run_depth) * loop_length : 0;
    return hparams.n_layer() - skipped;
}

bool murel_model_qwen35::accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const {
    if (loop_depth == 0 || loop_init == nullptr) return true;
    const uint32_t n_rows = uint32_t(loop_init->ne[1]);
    if (loop_position_guard::fits(ubatch, n_rows)) return true;
    why = murel_format("positions must lie below the %u rows of the loop's initial state (the training context)",
                       n_rows);
    return false;
}

struct murel_model_qwen35::graph_mtp : hybrid_graph {
    explicit graph_mtp(const llm_graph_params& params) : hybrid_graph(params, hybrid_kind::qwen35) { build_mtp("QWEN35"); }
};

void murel_model_qwen35::build_arch_graph(const llm_graph_params& params) const {
    if (params.gtype == LLM_GRAPH_TYPE_MTP) {
        graph_mtp g(params);
        g.finish();
        return;
    }
    graph g(params);
    g.finish();
}

struct murel_model_qwen35moe::graph_mtp : hybrid_graph {
    explicit graph_mtp(const llm_graph_params& params) : hybrid_graph(params, hybrid_kind::qwen35moe) { build_mtp("QWEN35MOE"); }
};

void murel_model_qwen35moe::build_arch_graph(const llm_graph_params& params) const {
    if (params.gtype == LLM_GRAPH_TYPE_MTP) {
        graph_mtp g(params);
        g.finish();
        return;
    }
    graph g(params);
    g.finish();
}

struct murel_model_qwen3next::graph_mtp : hybrid_graph {
    explicit graph_mtp(const llm_graph_params& params) : hybrid_graph(params, hybrid_kind::qwen3next) { build_mtp("QWEN3NEXT"); }
};

void murel_model_qwen3next::build_arch_graph(const llm_graph_params& params) const {
    if (params.gtype == LLM_GRAPH_TYPE_MTP) {
        graph_mtp g(params);
        g.finish();
        return;
    }
    graph g(params);
    g.finish();
}

struct murel_model_clover_moe::graph : hybrid_graph {
    explicit graph(const llm_graph_params& params) : hybrid_graph(params, hybrid_kind::clover_moe) {
        build_plain_logits(*this, build_stack(nullptr));
    }
};

void murel_model_clover_moe::build_arch_graph(const llm_graph_params& params) const {
    graph g(params);
    g.finish();
}
