/*
 * Builds the shared pieces of a model's compute graph: weight products, norms, feed-forward
 * blocks, QKV projections and rotary embeddings. Calls only add nodes to ctx0; numbers are
 * produced later, when the graph runs. Feed-forward and projection code sends its weight products
 * through build_lora_mm, which with its expert variant build_lora_mm_id handles input rotation,
 * weight scales and adapters in one place. Rotated inputs are remembered in res->derived, so that
 * state lasts as long as res and is shared by all products built for it. Intermediate nodes are
 * announced through cb, which lets a callback name or place them.
 */
#include "murel-graph-context.h"

#include "murel-moe-cache.h"

#include "murel-arch.h"
#include "murel-context.h"
#include "murel-impl.h"
#include "murel-sampler.h"

#include <cmath>
#include <limits>
#include <mutex>

namespace {

constexpr ovra_prec prec_f32_accum = static_cast<ovra_prec>(15);

// Turns a pointer into an integer for use in a map key, so two tensors match only if they are the
// same object, not if their contents agree.
uint64_t key_of(const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

// Multiplies x by rot in rows of n elements, whatever the shape of x, then restores that shape.
// With n = 512, an x of [64, 8, 10] is handled as 10 rows that each span 8 heads; with n = 64 it
// is 80 rows. The element count must be a multiple of n, and rot must be square or the final
// reshape would not fit.
ovra_tensor* build_mm_nd(ovra_context* ctx, ovra_tensor* x, ovra_tensor* rot) {
    const int64_t n = rot->ne[0];
    const int64_t rows = ovra_nelements(x) / n;
    // A reshape needs contiguous data, so a permuted or strided x is copied first.
    ovra_tensor* x2 = ovra_is_contiguous(x) ? ovra_reshape_2d(ctx, x, n, rows) : ovra_cont_2d(ctx, x, n, rows);
    ovra_tensor* y = ovra_mul_mat(ctx, rot, x2);
    ovra_mul_mat_set_fwht(y, true);
    return ovra_reshape_4d(ctx, y, x->ne[0], x->ne[1], x->ne[2], x->ne[3]);
}

// Gathers hyperparameters, context settings and the objects of this build in one place. model and
// res are dereferenced right here, so both must be non-null, and res must already own its compute
// context and graph. input_rotations stays null when the model has no folded bindings, which lets
// rotate_input return at once.
llm_graph_context::llm_graph_context(const llm_graph_params& params)
    : model(*params.model),
      hparams(params.model->hparams),
      cparams(params.cparams),
      ubatch(params.ubatch),
      n_embd(hparams.n_embd),
      n_layer(hparams.n_layer()),
      n_layer_nextn(hparams.n_layer_nextn),
      n_rot(hparams.n_rot()),
      n_ctx(cparams.n_ctx),
      n_head(hparams.n_head()),
      n_head_kv(hparams.n_head_kv()),
      n_embd_head_k(hparams.n_embd_head_k()),
      n_embd_k_gqa(hparams.n_embd_k_gqa()),
      n_embd_head_v(hparams.n_embd_head_v()),
      n_embd_v_gqa(hparams.n_embd_v_gqa()),
      n_expert(hparams.n_expert),
      n_expert_used(hparams.n_expert_used()),
      freq_base(cparams.rope_freq_base),
      freq_scale(cparams.rope_freq_scale),
      ext_factor(cparams.yarn_ext_factor),
      attn_factor(cparams.yarn_attn_factor),
      beta_fast(cparams.yarn_beta_fast),
      beta_slow(cparams.yarn_beta_slow),
      norm_eps(hparams.f_norm_eps),
      norm_rms_eps(hparams.f_norm_rms_eps),
      n_tokens(params.ubatch.n_tokens),
      n_outputs(params.n_outputs),
      n_ctx_orig(int32_t(cparams.n_ctx_orig_yarn)),
      pooling_type(cparams.pooling_type),
      rope_type(hparams.rope_type),
      sched(params.sched),
      backend_cpu(params.backend_cpu),
      cvec(params.cvec),
      loras(params.loras),
      mctx(params.mctx),
      cross(params.cross),
      moe_cache(params.moe_cache),
      input_rotations(params.model->hadamard.folded_bindings.empty() ? nullptr
                                                                      : &params.model->hadamard.folded_bindings),
      layer_inp_dev(params.layer_inp_dev),
      layer_inp_src(params.layer_inp_src),
      h_nextn_dev(params.h_nextn_dev),
      h_nextn_src(params.h_nextn_src),
      samplers(params.samplers),
      cb_func(params.cb),
      res(params.res),
      ctx0(params.res->ctx_compute),
      gf(params.res->gf) {
    res->params = params;
}

// The callback is optional, so builders can call this without testing for it.
void llm_graph_context::cb(ovra_tensor* cur, const char* name, int il) const {
    if (cb_func) cb_func(ubatch, cur, name, il);
}

// ---- products ----

ovra_tensor* llm_graph_context::rotate_input(ovra_tensor* w, ovra_tensor* x) const {
    // Returns x itself unless the weight has a binding with a rotation, so callers can use this
    // for any weight. Otherwise the input is regrouped by heads, multiplied by the signs and
    // rotated, in that order.
    if (input_rotations == nullptr) return x;
    auto it = input_rotations->find(w);
    if (it == input_rotations->end() || it->second.rotation == nullptr) return x;
    const murel_hadamard_binding& r = it->second;
    const auto key = std::make_pair(key_of(x), key_of(r.rotation));
    // Weights that read the same x through the same rotation tensor, such as separate projections
    // of one layer input, reuse the node built for the first of them.
    auto hit = res->derived.find(key);
    if (hit != res->derived.end()) return hit->second;
    ovra_tensor* y = x;
    // Puts the heads of one group side by side. With n_group = 2 and heads_per_group = 3, heads 0
    // to 5 are reordered to 0, 2, 4, 1, 3, 5. With a single head per group the swap would change
    // nothing, so it is skipped.
    if (r.heads_per_group >= 2) {
        y = ovra_cont(ctx0, y);
        const int64_t per_row = int64_t(r.head_dim) * r.n_group * r.heads_per_group;
        const int64_t rest = ovra_nelements(y) / per_row;
        y = ovra_reshape_4d(ctx0, y, r.head_dim, r.n_group, r.heads_per_group, rest);
        y = ovra_cont(ctx0, ovra_permute(ctx0, y, 0, 2, 1, 3));
        y = ovra_reshape_2d(ctx0, y, per_row, rest);
    }
    if (r.signs) y = ovra_mul(ctx0, y, r.signs);
    y = build_mm_nd(ctx0, y, r.rotation);
    res->derived[key] = y;
    return y;
}

// Computes w times the input, applies the weight scale, then adds each adapter's share. A w_s
// passed in wins over the scale the model holds for w.
ovra_tensor* llm_graph_context::build_lora_mm(ovra_tensor* w, ovra_tensor* cur, ovra_tensor* w_s) const {
    if (w_s == nullptr) w_s = model.get_weight_scale(w);
    ovra_tensor* x = rotate_input(w, cur);
    ovra_tensor* res_t = ovra_mul_mat(ctx0, w, x);
    if (w->type == OVRA_TYPE_NVFP4) ovra_set_prec(res_t, prec_f32_accum);
    model.tag_matmul_result(res_t, w);
    if (w_s) res_t = ovra_mul(ctx0, res_t, w_s);
    if (loras) {
        for (const auto& kv : *loras) {
            murel_adapter_lora_weight* lw = kv.first->get_weight(w);
            if (lw == nullptr) continue;
            const float s = lw->get_scale(kv.first->alpha, kv.second);
            // The adapter works on the original cur, not on the rotated x, because only the base
            // weight is tied to the rotation. Multiplying by a before b keeps the work in the
            // small inner dimension, and the sum is added after w_s so that the scale does not
            // touch it.
            ovra_tensor* ab = ovra_mul_mat(ctx0, lw->b, ovra_mul_mat(ctx0, lw->a, cur));
            res_t = ovra_add(ctx0, res_t, ovra_scale(ctx0, ab, s));
        }
    }
    return res_t;
}

// Does the work of build_lora_mm for weights that hold one matrix per expert, with ids choosing
// the experts for each token. When cache_ids is given it replaces ids in the base product only.
ovra_tensor* llm_graph_context::build_lora_mm_id(ovra_tensor* w, ovra_tensor* cur, ovra_tensor* ids,
                                                 ovra_tensor* cache_ids, bool use_cache) const {
    ovra_tensor* scale = model.get_weight_scale(w);
    ovra_tensor* x = rotate_input(w, cur);
    ovra_tensor* mm_ids = cache_ids ? cache_ids : ids;
    // With bank slots as ids the product reads the expert cache's copy of the weight.
    ovra_tensor* w_mm = w;
    if (cache_ids && use_cache && moe_cache) {
        if (ovra_tensor* cached = moe_cache->get_cached_weight(w)) w_mm = cached;
    }
    ovra_tensor* res_t = ovra_mul_mat_id(ctx0, w_mm, x, mm_ids);
    if (w->type == OVRA_TYPE_NVFP4) ovra_set_prec(res_t, prec_f32_accum);
    model.tag_matmul_result(res_t, w);
    if (scale) {
        // The scale has one value per expert and is looked up with the real expert numbers, not
        // the bank slots. For 8 experts, 2 used and 10 tokens, it is repeated to [1, 8, 10], and
        // get_rows picks [1, 2, 10], which broadcasts over the output features.
        ovra_tensor* s = ovra_reshape_3d(ctx0, scale, 1, scale->ne[0], 1);
        s = ovra_repeat_4d(ctx0, s, 1, scale->ne[0], cur->ne[2], 1);
        s = ovra_get_rows(ctx0, s, ids);
        res_t = ovra_mul(ctx0, res_t, s);
    }
    if (loras) {
        for (const auto& kv : *loras) {
            murel_adapter_lora_weight* lw = kv.first->get_weight(w);
            if (lw == nullptr) continue;
            const float s = lw->get_scale(kv.first->alpha, kv.second);
            // Adapter matrices are not in the expert cache, so they too are indexed with ids.
            ovra_tensor* ab = ovra_mul_mat_id(ctx0, lw->b, ovra_mul_mat_id(ctx0, lw->a, cur, ids), ids);
            res_t = ovra_add(ctx0, res_t, ovra_scale(ctx0, ab, s));
        }
    }
    return res_t;
}

// ---- norms and feed-forward ----

ovra_tensor* llm_graph_context::build_norm(ovra_tensor* cur, ovra_tensor* mw, ovra_tensor* mb, llm_norm_type type,
                                           int il) const {
    switch (type) {
        case LLM_NORM: cur = ovra_norm(ctx0, cur, hparams.f_norm_eps); break;
        case LLM_NORM_RMS: cur = ovra_rms_norm(ctx0, cur, hparams.f_norm_rms_eps); break;
        case LLM_NORM_GROUP: {
            const int64_t ne0 = cur->ne[0], ne1 = cur->ne[1];
            // Group normalisation expects the channels in dimension 2, so a dummy dimension is
            // inserted and removed again afterwards.
            cur = ovra_reshape_3d(ctx0, cur, ne0, 1, ne1);
            cur = ovra_group_norm(ctx0, cur, int(hparams.n_norm_groups), hparams.f_norm_group_eps);
            cur = ovra_reshape_2d(ctx0, cur, ne0, ne1);
            break;
        }
    }
    // Only steps that have a successor are named here. The last node is left unnamed, whether it
    // comes from the norm, the weight or the bias, so the caller can give it a name of its own.
    if (mw == nullptr && mb == nullptr) return cur;
    cb(cur, "norm", il);
    if (mw) {
        cur = ovra_mul(ctx0, cur, mw);
        if (mb) cb(cur, "norm_w", il);
    }
    if (mb) cur = ovra_add(ctx0, cur, mb);
    return cur;
}

// Runs up projection, gate, activation and down projection, each projection being optional. From
// the gate step on, cur is the branch that gets activated and tmp is the up branch; without a gate
// they are the same tensor.
ovra_tensor* llm_graph_context::build_ffn(ovra_tensor* cur, ovra_tensor* up, ovra_tensor* up_b, ovra_tensor* up_s,
                                          ovra_tensor* gate, ovra_tensor* gate_b, ovra_tensor* gate_s,
                                          ovra_tensor* down, ovra_tensor* down_b, ovra_tensor* down_s,
                                          ovra_tensor* act_scales, llm_ffn_op_type type_op,
                                          llm_ffn_gate_type type_gate, int il) const {
    ovra_tensor* tmp = up ? build_lora_mm(up, cur, up_s) : cur;
    cb(tmp, "ffn_up", il);
    if (up_b) {
        tmp = ovra_add(ctx0, tmp, up_b);
        cb(tmp, "ffn_up_b", il);
    }
    if (gate) {
        // A sequential gate is fed the up output, while a parallel gate reads the original input
        // and is multiplied with the up output later.
        cur = build_lora_mm(gate, type_gate == LLM_FFN_SEQ ? tmp : cur, gate_s);
        cb(cur, "ffn_gate", il);
        if (gate_b) {
            cur = ovra_add(ctx0, cur, gate_b);
            cb(cur, "ffn_gate_b", il);
        }
    } else {
        cur = tmp;
    }
    const bool par = gate && type_gate == LLM_FFN_PAR;
    // For activations handled below without a two-input form: the activated gate is multiplied by
    // the up branch as a separate node.
    auto gate_par = [&](ovra_tensor* t) {
        t = ovra_mul(ctx0, t, tmp);
        cb(t, "ffn_gate_par", il);
        return t;
    };

    switch (type_op) {
        case LLM_FFN_SILU:
            if (par) {
                // The limit is stored per layer, so it is read only for a real layer index. A
                // limit of zero, or one too small to matter, means no clamping.
                const float limit = il >= 0 ? hparams.swiglu_clamp_shexp[size_t(il)] : 0.0f;
                if (il >= 0 && limit > 1e-6f) {
                    // These architectures get the clamped product as one node; for DFLASH that
                    // depends on dsv4_hc_mult being set. Others build it step by step below.
                    const bool fused = model.arch == LLM_ARCH_DEEPSEEK4 || model.arch == LLM_ARCH_DEEPSEEK41 ||
                                       model.arch == LLM_ARCH_GLM5_NEXT ||
                                       (model.arch == LLM_ARCH_DFLASH && hparams.dsv4_hc_mult != 0);
                    if (fused) {
                        cur = ovra_swiglu_clamp(ctx0, cur, tmp, limit);
                    } else {
                        // The up branch is limited on both sides but the activated gate only from
                        // above, since SiLU never falls below about -0.28. With a limit of 10, an
                        // up value of -14 becomes -10 and a gate of 12 ends at 10, giving -100.
                        tmp = ovra_clamp(ctx0, tmp, -limit, limit);
                        cb(tmp, "ffn_up_clamped", il);
                        cur = ovra_silu(ctx0, cur);
                        cb(cur, "ffn_silu", il);
                        cur = ovra_clamp(ctx0, cur, -INFINITY, limit);
                        cb(cur, "ffn_silu_clamped", il);
                        cur = ovra_mul(ctx0, cur, tmp);
                    }
                    cb(cur, "ffn_swiglu_limited", il);
                } else {
                    // The split form activates cur and multiplies it by tmp in one node, so no
                    // gate_par step follows.
                    cur = ovra_swiglu_split(ctx0, cur, tmp);
                    cb(cur, "ffn_swiglu", il);
                }
            } else {
                cur = ovra_silu(ctx0, cur);
                cb(cur, "ffn_silu", il);
            }
            break;
        case LLM_FFN_GELU:
            if (par) {
                cur = ovra_geglu_split(ctx0, cur, tmp);
                cb(cur, "ffn_geglu", il);
            } else {
                cur = ovra_gelu(ctx0, cur);
                cb(cur, "ffn_gelu", il);
                // The activation scales are used only by the two GELU cases, and only without a
                // parallel gate.
                if (act_scales) {
                    cur = ovra_div(ctx0, cur, act_scales);
                    cb(cur, "ffn_act", il);
                }
            }
            break;
        case LLM_FFN_GELU_ERF:
            if (par) {
                cur = ovra_geglu_erf_split(ctx0, cur, tmp);
                cb(cur, "ffn_geglu_erf", il);
            } else {
                cur = ovra_gelu_erf(ctx0, cur);
                cb(cur, "ffn_gelu_erf", il);
                if (act_scales) {
                    cur = ovra_div(ctx0, cur, act_scales);
                    cb(cur, "ffn_act", il);
                }
            }
            break;
        case LLM_FFN_RELU:
            if (par) {
                cur = ovra_reglu_split(ctx0, cur, tmp);
                cb(cur, "ffn_reglu", il);
            } else {
                cur = ovra_relu(ctx0, cur);
                cb(cur, "ffn_relu", il);
            }
            break;
        case LLM_FFN_RELU_SQR:
            cur = ovra_relu(ctx0, cur);
            cb(cur, "ffn_relu", il);
            cur = ovra_sqr(ctx0, cur);
            cb(cur, "ffn_sqr(relu)", il);
            if (par) cur = gate_par(cur);
            break;
        case LLM_FFN_SWIGLU:
            cur = ovra_swiglu(ctx0, cur);
            cb(cur, "ffn_swiglu", il);
            if (par) cur = gate_par(cur);
            break;
        case LLM_FFN_GEGLU:
            cur = ovra_geglu(ctx0, cur);
            cb(cur, "ffn_geglu", il);
            if (par) cur = gate_par(cur);
            break;
        case LLM_FFN_GEGLU_ERF:
            cur = ovra_geglu_erf(ctx0, cur);
            cb(cur, "ffn_geglu_erf", il);
            if (par) cur = gate_par(cur);
            break;
        case LLM_FFN_REGLU:
            cur = ovra_reglu(ctx0, cur);
            cb(cur, "ffn_reglu", il);
            if (par) cur = gate_par(cur);
            break;
        case LLM_FFN_SWIGLU_OAI_MOE:
            // This activation needs both branches as separate tensors, so running it without a
            // parallel gate stops the program rather than giving a wrong result.
            if (!par) OVRA_ABORT("LLM_FFN_SWIGLU_OAI_MOE requires a parallel gate");
            cur = ovra_swiglu_oai(ctx0, cur, tmp, 1.702f, 7.0f);
            cb(cur, "ffn_swiglu_oai", il);
            break;
        case LLM_FFN_SITU: OVRA_ABORT("not yet supported");
        default: OVRA_ABORT("fatal error");
    }

    if (down) {
        cur = build_lora_mm(down, cur, down_s);
        // As in build_norm, the product is named only when a bias follows, which leaves the final
        // node for the caller to name.
        if (down_b) {
            cb(cur, "ffn_down", il);
            cur = ovra_add(ctx0, cur, down_b);
        }
    }
    return cur;
}

// ---- projections, rotary embedding, control vectors ----

llm_qkv llm_graph_context::build_qkv_ext(const murel_layer& layer, ovra_tensor* cur, int64_t hq, int64_t nq,
                                         int64_t hk, int64_t nk, int64_t hv, int64_t nv, int il, bool shaped) const {
    // Q, K and V may each have their own head size and head count, given as the h and n pairs.
    // With shaped set, the results are clamped, named and split into [head size, heads, tokens];
    // without it they come back flat, unclamped and without the final names.
    llm_qkv out;
    const float clamp = hparams.f_clamp_kqv;
    if (layer.wqkv) {
        ovra_tensor* t = build_lora_mm(layer.wqkv, cur, layer.wqkv_s);
        cb(t, "wqkv", il);
        ovra_tensor* bias = layer.bqkv;
        // Separate biases are joined in Q, K, V order to line up with the combined output, and
        // only if all three are present.
        if (!bias && layer.bq && layer.bk && layer.bv) {
            bias = ovra_concat(ctx0, ovra_concat(ctx0, layer.bq, layer.bk, 0), layer.bv, 0);
        }
        if (bias) {
            t = ovra_add(ctx0, t, bias);
            cb(t, "wqkv_b", il);
        }
        if (shaped && clamp > 0.0f) {
            t = ovra_clamp(ctx0, t, -clamp, clamp);
            cb(t, "wqkv_clamped", il);
        }
        const size_t es = ovra_element_size(t);
        // Byte offsets of K and V inside one token's row. For 64-wide heads, 8 for Q and 2 for K,
        // in F32, K starts at 512 * 4 = 2048 and V at 640 * 4 = 2560.
        const size_t off_k = size_t(hq * nq) * es;
        const size_t off_v = size_t(hq * nq + hk * nk) * es;
        if (shaped) {
            // The three views share the memory of t and keep its row stride, so no data is copied
            // and stepping to the next token skips over the other two parts.
            out.q = ovra_view_3d(ctx0, t, hq, nq, t->ne[1], size_t(hq) * es, t->nb[1], 0);
            out.k = ovra_view_3d(ctx0, t, hk, nk, t->ne[1], size_t(hk) * es, t->nb[1], off_k);
            out.v = ovra_view_3d(ctx0, t, hv, nv, t->ne[1], size_t(hv) * es, t->nb[1], off_v);
        } else {
            // Flat results are copied, because a view that skips the other parts of each row is
            // not contiguous.
            out.q = ovra_cont(ctx0, ovra_view_2d(ctx0, t, hq * nq, t->ne[1], t->nb[1], 0));
            out.k = ovra_cont(ctx0, ovra_view_2d(ctx0, t, hk * nk, t->ne[1], t->nb[1], off_k));
            out.v = ovra_cont(ctx0, ovra_view_2d(ctx0, t, hv * nv, t->ne[1], t->nb[1], off_v));
            return out;
        }
    } else {
        // One table row per projection, so that Q, K and V run through identical steps; dst points
        // into out and receives the finished tensor.
        struct part {
            ovra_tensor* w;
            ovra_tensor* s;
            ovra_tensor* b;
            const char* name;
            const char* clamped;
            ovra_tensor** dst;
        };
        const part parts[3] = {{layer.wq, layer.wq_s, layer.bq, "Qcur", "Qcur_clamped", &out.q},
                               {layer.wk, layer.wk_s, layer.bk, "Kcur", "Kcur_clamped", &out.k},
                               {layer.wv, layer.wv_s, layer.bv, "Vcur", "Vcur_clamped", &out.v}};
        for (const part& p : parts) {
            ovra_tensor* t = build_lora_mm(p.w, cur, p.s);
            if (shaped) cb(t, p.name, il);
            if (p.b) {
                t = ovra_add(ctx0, t, p.b);
                if (shaped) cb(t, p.name, il);
            }
            if (shaped && clamp > 0.0f) {
                t = ovra_clamp(ctx0, t, -clamp, clamp);
                cb(t, p.clamped, il);
            }
            *p.dst = t;
        }
        if (!shaped) return out;
        out.q = ovra_reshape_3d(ctx0, out.q, hq, nq, out.q->ne[1]);
        out.k = ovra_reshape_3d(ctx0, out.k, hk, nk, out.k->ne[1]);
        out.v = ovra_reshape_3d(ctx0, out.v, hv, nv, out.v->ne[1]);
    }
    cb(out.q, "Qcur", il);
    cb(out.k, "Kcur", il);
    cb(out.v, "Vcur", il);
    return out;
}

// The common case, in which all three projections use one head size and K and V have the same
// number of heads.
llm_qkv llm_graph_context::build_qkv(const murel_layer& layer, ovra_tensor* cur, int64_t n_embd_head,
                                     int64_t n_head_q, int64_t n_head_kv_, int il) const {
    return build_qkv_ext(layer, cur, n_embd_head, n_head_q, n_embd_head, n_head_kv_, n_embd_head, n_head_kv_, il,
                         true);
}

static ovra_tensor* rope_with(ovra_context* ctx, const murel_hparams& hp, ovra_tensor* cur, ovra_tensor* pos,
                              const murel_rope_params& rp) {
    // This mode bit selects the variant that splits the rotated dimensions into four sections. The
    // sizes are copied into a local array because the call takes them as a plain int array.
    if (rp.mode & 8) {
        int sections[4] = {hp.rope_sections[0], hp.rope_sections[1], hp.rope_sections[2], hp.rope_sections[3]};
        return ovra_rope_multi(ctx, cur, pos, rp.freq_factors, rp.n_rot, sections, rp.mode, int(rp.n_ctx_orig),
                               rp.freq_base, rp.freq_scale, rp.ext_factor, rp.attn_factor, rp.beta_fast,
                               rp.beta_slow);
    }
    return ovra_rope_ext(ctx, cur, pos, rp.freq_factors, rp.n_rot, rp.mode, int(rp.n_ctx_orig), rp.freq_base,
                         rp.freq_scale, rp.ext_factor, rp.attn_factor, rp.beta_fast, rp.beta_slow);
}

ovra_tensor* llm_graph_context::build_rope(ovra_tensor* cur, ovra_tensor* pos, int il) const {
    const murel_rope_params rp = model.get_rope_params(cparams, il);
    // A layer with no rotated dimensions gets its input back unchanged, without a new node.
    if (rp.n_rot == 0) return cur;
    return rope_with(ctx0, hparams, cur, pos, rp);
}

// Like build_rope, but with the model's alternative parameter set, which can also carry an offset;
// the offset is attached to the finished node only when it is positive.
ovra_tensor* llm_graph_context::build_rope_indexer(ovra_tensor* cur, ovra_tensor* pos, int il) const {
    const murel_rope_params rp = model.get_rope_params_alt(cparams, il);
    if (rp.n_rot == 0) return cur;
    ovra_tensor* t = rope_with(ctx0, hparams, cur, pos, rp);
    if (rp.rot_offset > 0) ovra_rope_set_n_offs(t, rp.rot_offset);
    return t;
}

// Without control vectors cur passes straight through, so models can call this for every layer.
ovra_tensor* llm_graph_context::build_cvec(ovra_tensor* cur, int il) const {
    return cvec ? cvec->apply_to(ctx0, cur, il) : cur;
}
