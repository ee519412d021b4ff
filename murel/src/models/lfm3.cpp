// lfm3: the short-convolution layers of lfm2 beside sliding-window and full
// attention layers with a per-head sigmoid gate, optional post-norms, and a
// bidirectional form without memory.
#include "archs-di.h"
#include "archs-mq3.h"
#include "graph-helpers.h"
#include "lfm-base.h"
#include "murel-memory-recurrent.h"

#include <cmath>

using namespace murel_mq;

// Loads the metadata and tensors of a hybrid model and builds its compute graph, where a per-layer
// flag picks either a short convolution or gated attention as the operator. The metadata comes
// first, because the tensor shapes and the graph both depend on the per-layer flags and head
// counts it sets. The causal flag then selects one of two graph instantiations: one reads and
// writes hybrid memory, the other sees only the current batch. Both run the same layer loop, and
// optional tensors left null at load time switch off their steps in the graph.
void murel_model_lfm3::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    murel_lfm::load_shortconv_hparams(*this, ml);
    murel_di::load_layer_flags(*this, ml, LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers, true);
    bool any = false;
    for (uint32_t il = 0; il < hp.n_layer(); il++) any = any || hp.swa_layers[il] != 0;
    if (!any) refuse(*this, "LFM3 requires sliding window attention layers");
    hp.swa_type = MUREL_SWA_TYPE_STANDARD;
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    murel_di::require_window(*this);
    ml.get_key_f32(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa);
    if (!hp.causal_attn) hp.non_causal_type = 3;
    // Recurrent layers are skipped because they have no attention heads to group. In the others
    // each KV head must serve a whole number of query heads: 16 heads over 4 KV heads gives groups
    // of 4, while 16 over 6 is refused.
    for (uint32_t il = 0; il < hp.n_layer(); il++) {
        if (hp.is_recr(il)) continue;
        const uint32_t h = hp.n_head(il), g = hp.n_head_kv(il);
        if (h == 0 || h % g != 0) {
            refuse(*this, murel_format("layer %u: %u heads do not group into %u KV heads", il, h, g));
        }
    }
    type = hp.n_ff(0) == 7680 ? size_label("1.7B") : 0;
}

void murel_model_lfm3::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n = hp.n_embd, L = hp.n_shortconv_l_cache;
    create_embd_and_head(*this, true);
    const int OPT = TENSOR_FLAG_OPTIONAL;
    bool have_freqs = false;
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        auto t = [&](murel_tensor_id id, std::initializer_list<int64_t> ne, int flags = 0) {
            return create_tensor(tn(arch, id, "weight", il), ne, flags);
        };
        l.attn_norm = t(LLM_TENSOR_ATTN_NORM, {n});
        l.ffn_norm = t(LLM_TENSOR_FFN_NORM, {n});
        l.attn_post_norm = t(LLM_TENSOR_POST_ATTENTION_NORM, {n}, OPT);
        l.ffn_post_norm = t(LLM_TENSOR_POST_FFW_NORM, {n}, OPT);
        // The two negations turn the pointers into presence flags, so a layer with just one of the
        // post norms is refused. The graph tests each pointer separately and would otherwise run a
        // lopsided layer.
        if (!l.attn_post_norm != !l.ffn_post_norm) refuse(*this, "LFM3 requires both post norms or neither");
        create_swiglu(*this, l, il, hp.n_ff(i));
        if (hp.is_recr(i)) {
            // One kernel of L taps for each of the n channels; the graph derives its count of
            // look-back positions, L - 1, from the same L.
            l.shortconv_conv = t(LLM_TENSOR_SHORTCONV_CONV, {L, n});
            l.shortconv_in_proj = t(LLM_TENSOR_SHORTCONV_IN_PROJ, {n, 3 * n});
            l.shortconv_out_proj = t(LLM_TENSOR_SHORTCONV_OUT_PROJ, {n, n});
            // A convolution layer ends here, so its attention tensors stay null; the graph must
            // test is_recr before touching them.
            continue;
        }
        // build_gated_attn uses the key head size d for queries, keys and values alike, and
        // reshapes the attention result to d * H. A different value size would break that reshape.
        if (hp.n_embd_k_gqa(i) != hp.n_embd_v_gqa(i)) refuse(*this, "LFM3 requires equal key and value sizes");
        const int64_t d = hp.n_embd_head_k(i), H = hp.n_head(i);
        l.attn_q_norm = t(LLM_TENSOR_ATTN_Q_NORM, {d});
        l.attn_k_norm = t(LLM_TENSOR_ATTN_K_NORM, {d});
        create_tensor_qkv(l, il, n, H * d, hp.n_embd_k_gqa(i), hp.n_embd_v_gqa(i), 0);
        l.wo = t(LLM_TENSOR_ATTN_OUTPUT, {H * d, n});
        // Maps the layer input to H numbers, one gate for each head rather than one for each
        // channel.
        l.attn_gate = t(LLM_TENSOR_ATTN_GATE, {n, H});
        // Only full-attention layers get a frequency tensor, with d / 2 entries for the d / 2
        // rotated pairs. The first such layer requests it plainly and later ones with the
        // duplicate flag, so if layers 3 and 7 are full attention, layer 7 is the one marked as a
        // duplicate.
        if (!hp.is_swa(i)) {
            l.rope_freqs = create_tensor(tn(arch, LLM_TENSOR_ROPE_FREQS, "weight", il), {d / 2},
                                         have_freqs ? TENSOR_FLAG_DUPLICATE : 0);
            have_freqs = true;
        }
    }
}

// The constructor builds the whole graph. The template parameter decides at compile time which
// inputs exist: exactly one of inp_nc and inp is non-null afterwards, and build_gated_attn relies
// on that to choose its attention path.
template <bool non_causal> struct murel_model_lfm3::graph : llm_build_lfm_base {
    explicit graph(const llm_graph_params& params) : llm_build_lfm_base(params) {
        ovra_tensor* inpL = build_inp_embd(model.tok_embd, 1.0f);
        cb(inpL, "model.embed_tokens", -1);
        ovra_build_forward_expand(gf, inpL);
        llm_graph_input_attn_no_cache* inp_nc = nullptr;
        llm_graph_input_mem_hybrid_iswa* inp = nullptr;
        llm_graph_input_conv_mask* masks = nullptr;
        if constexpr (non_causal) {
            inp_nc = build_inp_attn_no_cache();
            // A kernel of L taps covers the current token and L - 1 earlier ones, so L = 3 needs
            // two mask columns for each token.
            const int64_t n_back = int64_t(hparams.n_shortconv_l_cache) - 1;
            auto m = std::make_unique<llm_graph_input_conv_mask>(n_back, false);
            m->back_mask = ovra_new_tensor_2d(ctx0, OVRA_TYPE_F32, n_tokens, n_back);
            ovra_set_input(m->back_mask);
            // Ownership moves to res, so m is empty from here on and later code must use the raw
            // pointer that add_input returns.
            masks = static_cast<llm_graph_input_conv_mask*>(res->add_input(std::move(m)));
        } else {
            inp = build_inp_mem_hybrid_iswa();
        }
        ovra_tensor* inp_pos = build_inp_pos();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            const uint32_t u = uint32_t(il);
            res->t_layer_inp[size_t(il)] = inpL;
            ovra_tensor* cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "model.layers.{}.operator_norm", il);
            if (hparams.is_recr(u)) {
                if constexpr (non_causal) {
                    cur = build_shortconv_block_stateless(cur, masks->back_mask, il);
                } else {
                    cur = build_shortconv_block(inp->get_recr()->mctx, inp->get_recr(), cur, il);
                }
            } else {
                cur = build_gated_attn(l, cur, inp_nc, inp, inp_pos, il);
            }
            if (l.attn_post_norm) {
                cur = build_norm(cur, l.attn_post_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "model.layers.{}.post_operator_norm", il);
            }
            // Rows are dropped only in the last layer and only after its operator, since attention
            // and convolution need every token as context. Both cur and the residual inpL must be
            // reduced, or the addition below would have mismatched shapes. The last feed-forward
            // then runs just for the requested outputs.
            if (il == n_layer - 1 && inp_out_ids) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
            }
            ovra_tensor* h = ovra_add(ctx0, cur, inpL);
            ovra_tensor* f = build_norm(h, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(f, "model.layers.{}.ffn_norm", il);
            f = build_dense_ffn(f, il);
            if (l.ffn_post_norm) {
                f = build_norm(f, l.ffn_post_norm, nullptr, LLM_NORM_RMS, il);
                cb(f, "model.layers.{}.post_ffn_norm", il);
            }
            inpL = build_cvec(ovra_add(ctx0, f, h), il);
            cb(inpL, "l_out", il);
        }
        ovra_tensor* cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        cur = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }

    // Attention without its output projection, each head's result scaled by
    // sigmoid(attn_gate . x), then the output projection.
    ovra_tensor* build_gated_attn(const murel_layer& l, ovra_tensor* x, llm_graph_input_attn_no_cache* inp_nc,
                                  llm_graph_input_mem_hybrid_iswa* inp, ovra_tensor* inp_pos, int il) const {
        const uint32_t u = uint32_t(il);
        const int64_t d = hparams.n_embd_head_k(u), H = hparams.n_head(u), T = x->ne[1];
        llm_qkv qkv = build_qkv(l, x, d, H, hparams.n_head_kv(u), il);
        // Normalising happens before the rotation: the norm has a separate weight for each
        // dimension, which after the rotation would act on mixed pairs and change the result.
        ovra_tensor* q = build_norm(qkv.q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
        cb(q, "model.layers.{}.self_attn.q_layernorm", il);
        ovra_tensor* k = build_norm(qkv.k, l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
        cb(k, "model.layers.{}.self_attn.k_layernorm", il);
        q = build_rope(q, inp_pos, il);
        k = build_rope(k, inp_pos, il);
        // The usual attention scaling by head size; d = 64 gives 0.125.
        const float kq_scale = 1.0f / std::sqrt(float(d));
        // The output projection is passed as null, so the result is still the concatenated heads,
        // d * H wide. Projecting here would mix the heads before they could be gated.
        ovra_tensor* a = inp_nc ? build_attn_no_cache(inp_nc, nullptr, nullptr, nullptr, q, k, qkv.v, nullptr, nullptr,
                                                      nullptr, kq_scale, il)
                                : build_attn_kv_iswa(inp->get_attn(), nullptr, nullptr, nullptr, q, k, qkv.v, nullptr,
                                                     nullptr, nullptr, kq_scale, il);
        cb(a, "attn_out", il);
        // The gate is computed from x, the normalised layer input, and not from the attention
        // result.
        ovra_tensor* g = ovra_sigmoid(ctx0, build_lora_mm(l.attn_gate, x, l.attn_gate_s));
        cb(g, "model.layers.{}.self_attn.gate", il);
        // The gate's leading dimension of 1 lets one value broadcast over all d channels of its
        // head: [d, H, T] times [1, H, T].
        a = ovra_mul(ctx0, ovra_reshape_3d(ctx0, a, d, H, T), ovra_reshape_3d(ctx0, g, 1, H, T));
        ovra_tensor* out = build_lora_mm(l.wo, ovra_reshape_2d(ctx0, a, d * H, T), l.wo_s);
        cb(out, "model.layers.{}.self_attn.out_proj", il);
        return out;
    }
};

void murel_model_lfm3::build_arch_graph(const llm_graph_params& params) const {
    // The flag is fixed by the metadata, so a given model uses the same instantiation for each
    // graph it builds.
    if (hparams.causal_attn) {
        build_graph_with<graph<false>>(params);
    } else {
        build_graph_with<graph<true>>(params);
    }
}
