// The Mistral Large 4 decoder: latent attention over a K-only cache with a
// sparse indexer, scalable-softmax query factors, rotary-free and KV-sharing
// layers, leading dense layers then experts with shared experts.
#include "archs-mq3.h"
#include "latent-attn.h"

using namespace murel_mq;

// Takes the base class result for this layer and replaces only the rope mode and the frequency
// factors, so every other rope setting still comes from the shared context parameters.
murel_rope_params murel_model_mistral_large4::get_rope_params_alt(const murel_cparams& cparams, int il) const {
    murel_rope_params rp = murel_model::get_rope_params_alt(cparams, il);
    rp.mode = hparams.rope_type;
    rp.freq_factors = get_rope_factors(cparams, il);
    return rp;
}

void murel_model_mistral_large4::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    // Read for n_layer_all entries, while the per-layer arrays below stop at n_layer(), because
    // load_arch_tensors also creates expert tensors for the layers past n_layer().
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key_u32(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
    ml.get_key_f32(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key_bool(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    // The key is read as unsigned but the field is signed, hence the local and the cast.
    uint32_t gating = 0;
    ml.get_key_u32(LLM_KV_EXPERT_GATING_FUNC, gating);
    hp.expert_gating_func = int32_t(gating);
    ml.get_key_u32(LLM_KV_ATTENTION_Q_LORA_RANK, hp.n_lora_q, false);
    ml.get_key_u32(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv);
    ml.get_key_u32(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hp.n_embd_head_k_mla_impl);
    ml.get_key_u32(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hp.n_embd_head_v_mla_impl);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hp.indexer_n_head);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hp.indexer_head_size);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_TOP_K, hp.indexer_top_k);
    // The default is set before the optional read, so the layer 0 check below also sees a defined
    // value when the key is absent.
    hp.indexer_types.fill(1);
    ml.get_key_or_arr_u32(LLM_KV_ATTENTION_INDEXER_TYPES, hp.indexer_types, hp.n_layer(), false);
    // A layer without its own indexer reuses the top-k of an earlier layer, and layer 0 has no
    // earlier layer to take it from.
    if (!hp.is_indexer_full(0)) throw std::runtime_error("the first layer must have a full indexer");
    ml.get_key_or_arr_u32(LLM_KV_ATTENTION_ROPE_PATTERN, hp.rope_pattern, hp.n_layer(), false);
    {
        // The reader fills unsigned arrays, so the signed map goes through a copy seeded with its
        // current values. It is written back only when the key was found. An entry too large for
        // int32_t turns negative in the cast and is caught by the s < 0 test further down.
        std::array<uint32_t, MUREL_MAX_LAYERS> src = {};
        for (uint32_t i = 0; i < MUREL_MAX_LAYERS; i++) src[i] = uint32_t(hp.kv_source_arr[i]);
        if (ml.get_key_or_arr_u32(LLM_KV_ATTENTION_KV_SOURCE_MAP, src, hp.n_layer(), false)) {
            for (uint32_t i = 0; i < hp.n_layer(); i++) hp.kv_source_arr[i] = int32_t(src[i]);
        }
    }
    // Zero means no cap: the graph then leaves the logits as they are.
    hp.f_final_logit_softcapping = 0.0f;
    ml.get_key_f32(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hp.f_final_logit_softcapping, false);
    ml.get_key_f32(LLM_KV_ROPE_SCALING_YARN_LOG_MULTIPLIER, hp.rope_yarn_log_mul, false);
    hp.n_attn_temp_floor_scale = 1;
    hp.f_attn_temp_scale = 1.0f;
    hp.f_attn_temp_offset = 0.0f;
    type = 0;

    // A source must be the layer itself or an earlier one, since its cache row has to be written
    // before it is read, and it must be its own source. With layer 3 pointing at 2 and 2 pointing
    // at 1, layer 3 is rejected because entry 2 is not 2. Both layers must also agree on rope, as
    // the rotary part of a shared row is either rotated or zero. The range tests come first so
    // that the array lookup stays in bounds.
    for (uint32_t il = 0; il < hp.n_layer(); il++) {
        const int32_t s = hp.kv_source_arr[il];
        if (s < 0 || uint32_t(s) > il || hp.kv_source_arr[uint32_t(s)] != s ||
            hp.has_rope(uint32_t(s)) != hp.has_rope(il)) {
            throw std::runtime_error(murel_format("invalid KV source layer %u for layer %u", uint32_t(s), il));
        }
    }
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    require_eps(*this, hp.f_norm_eps, "the layer norm epsilon");
    check_heads(*this, false);
    if (hp.indexer_n_head == 0 || hp.indexer_head_size == 0 || hp.indexer_top_k == 0) {
        refuse(*this, "indexer head count, key length and top-k must be > 0");
    }
    // The indexer rotates its queries and keys with the model's rotary dimensions, so these have
    // to fit inside one indexer head.
    if (hp.n_rot(0) > hp.indexer_head_size) {
        refuse(*this,
               murel_format("n_rot <= n_embd_indexer_head does not hold (%u, %u)", hp.n_rot(0), hp.indexer_head_size));
    }
    // The up-projection wk_b is d_k minus the rotary width wide, which would go negative here.
    if (hp.n_rot(0) > hp.n_embd_head_k_mla_impl) {
        refuse(*this, murel_format("%u rotary dimensions exceed the latent key head of %u", hp.n_rot(0),
                                   hp.n_embd_head_k_mla_impl));
    }
    // The K-only cache stores one row a token: the latent, then the rotary part.
    if (hp.n_head_kv(0) != 1 || hp.n_embd_head_k(0) != hp.n_lora_kv + hp.n_rot(0)) {
        refuse(*this, murel_format("the latent cache needs 1 KV head of %u values, got %u of %u",
                                   hp.n_lora_kv + hp.n_rot(0), hp.n_head_kv(0), hp.n_embd_head_k(0)));
    }
    if (hp.n_layer_dense_lead > hp.n_layer()) {
        refuse(*this, murel_format("%u leading dense layers exceed %u layers", hp.n_layer_dense_lead, hp.n_layer()));
    }
    // Gating matters only if at least one layer comes after the leading dense ones.
    if (hp.n_layer_dense_lead < hp.n_layer()) check_gating(*this);
}

void murel_model_mistral_large4::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    if (!hp.is_mla()) throw std::runtime_error("MISTRAL_LARGE4 architecture requires MLA");
    const int64_t n_embd = hp.n_embd, H = hp.n_head(0), d_k = hp.n_embd_head_k_mla(), d_v = hp.n_embd_head_v_mla();
    const int64_t kv = hp.n_lora_kv, r = hp.n_rot(0), f = hp.n_ff_exp(0), n_sh = hp.n_expert_shared;
    const int64_t d_i = hp.indexer_head_size, h_i = hp.indexer_n_head, x = hp.n_expert;
    create_embd_and_head(*this, false);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        const bool main = i < hp.n_layer();
        // Width of the rotary part for this layer: zero for a main layer without rope, while
        // layers past n_layer() take the full width.
        const int64_t r_il = !main || hp.has_rope(i) ? r : 0;
        // One frequency serves a pair of rotary dimensions, hence r / 2. Layers after the first
        // ask for it with the duplicate flag.
        l.rope_freqs =
            create_tensor(tn(arch, LLM_TENSOR_ROPE_FREQS, "weight", il), {r / 2}, i == 0 ? 0 : TENSOR_FLAG_DUPLICATE);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        l.wq = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q, "weight", il), {n_embd, H * d_k}, 0);
        // A layer that reads another layer's cache row has no down-projection or latent norm. It
        // still gets wk_b and wv_b below, because each layer interprets the shared latent with its
        // own matrices.
        if (!main || hp.has_own_kv(i)) {
            l.wkv_a_mqa = create_tensor(tn(arch, LLM_TENSOR_ATTN_KV_A_MQA, "weight", il), {n_embd, kv + r_il}, 0);
            l.attn_kv_a_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_KV_A_NORM, "weight", il), {kv}, 0);
        }
        // Covers only the part of the key that is not rotary. With d_k 192 and r 64, a rope layer
        // has 128 here and a layer without rope has the full 192. The graph must split the query
        // at the same point.
        l.wk_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_B, "weight", il), {d_k - r_il, kv, H}, 0);
        l.wv_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_V_B, "weight", il), {kv, d_v, H}, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {H * d_v, n_embd}, 0);
        l.attn_ssmax = create_tensor(tn(arch, LLM_TENSOR_ATTN_SSMAX, "weight", il), {H}, 0);
        l.attn_ssmax_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_SSMAX, "bias", il), {H}, 0);
        // Layers that reuse an earlier top-k own no indexer tensors. The indexer has h_i query
        // heads but a single key head of d_i values, which all query heads are scored against.
        if (main && hp.is_indexer_full(i)) {
            l.indexer_q_norm = create_tensor(tn(arch, LLM_TENSOR_INDEXER_Q_NORM, "weight", il), {n_embd}, 0);
            l.indexer_q_norm_b = create_tensor(tn(arch, LLM_TENSOR_INDEXER_Q_NORM, "bias", il), {n_embd}, 0);
            l.indexer_q = create_tensor(tn(arch, LLM_TENSOR_INDEXER_ATTN_Q_B, "weight", il), {n_embd, d_i * h_i}, 0);
            l.indexer_k = create_tensor(tn(arch, LLM_TENSOR_INDEXER_ATTN_K, "weight", il), {n_embd, d_i}, 0);
            l.indexer_k_norm = create_tensor(tn(arch, LLM_TENSOR_INDEXER_K_NORM, "weight", il), {d_i}, 0);
            l.indexer_k_norm_b = create_tensor(tn(arch, LLM_TENSOR_INDEXER_K_NORM, "bias", il), {d_i}, 0);
            l.indexer_proj = create_tensor(tn(arch, LLM_TENSOR_INDEXER_PROJ, "weight", il), {n_embd, h_i}, 0);
            l.indexer_ssmax = create_tensor(tn(arch, LLM_TENSOR_INDEXER_SSMAX, "weight", il), {h_i}, 0);
            l.indexer_ssmax_b = create_tensor(tn(arch, LLM_TENSOR_INDEXER_SSMAX, "bias", il), {h_i}, 0);
        }
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        // Dense layers leave the loop body here, so the expert count checks below apply only to
        // layers that really have experts.
        if (i < hp.n_layer_dense_lead) {
            create_swiglu(*this, l, il, hp.n_ff(0));
            continue;
        }
        if (hp.n_expert == 0) throw std::runtime_error("n_expert must be > 0");
        if (hp.n_expert_used(i) == 0) throw std::runtime_error("n_expert_used must be > 0");
        l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, x}, 0);
        create_experts(*this, l, il, f);
        // The shared experts are stored as one feed-forward block: two of width 1024 become a
        // single block of width 2048.
        l.ffn_gate_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), {n_embd, f * n_sh}, 0);
        l.ffn_up_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_SHEXP, "weight", il), {n_embd, f * n_sh}, 0);
        l.ffn_down_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), {f * n_sh, n_embd}, 0);
    }
}

#include "murel-graph-attn-inputs.h"
#include "murel-graph-context.h"

struct murel_model_mistral_large4::graph : llm_graph_context {
    // Set by the constructor before the layer loop; ssmax_factor must not be called earlier. The
    // indexer and the main attention share it.
    ovra_tensor* ssmax_pos = nullptr;

    // Per head and token: ln(p + 1) * w[h] + b[h].
    ovra_tensor* ssmax_factor(ovra_tensor* w, ovra_tensor* b, int64_t n) const {
        // The result has shape [1, n, n_tokens], so multiplying a query by it scales all
        // components of a head alike, and with them its attention scores. At p = 0 the logarithm
        // is 0 and the factor is just b. With w = 0.5, b = 1 and p = 7 it is 0.5 * 2.079 + 1,
        // about 2.04.
        ovra_tensor* f = ovra_repeat_4d(ctx0, ssmax_pos, 1, n, n_tokens, 1);
        f = ovra_mul(ctx0, f, ovra_reshape_3d(ctx0, w, 1, n, 1));
        return ovra_add(ctx0, f, ovra_reshape_3d(ctx0, b, 1, n, 1));
    }

    // The list may be shorter than the layer count or empty; a layer beyond its end counts as
    // having no rotation.
    ovra_tensor* rot_of(const std::vector<ovra_tensor*>& rots, int il) const {
        return il < int(rots.size()) ? rots[size_t(il)] : nullptr;
    }

    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const int64_t H = n_head, d_k = hparams.n_embd_head_k_mla(), kv = hparams.n_lora_kv, r = n_rot;
        const int64_t d_i = hparams.indexer_head_size, H_I = hparams.indexer_n_head;
        // Uses the head size d_k rather than the width of the cached row: the absorbed query times
        // the latent gives the same dot product as the original query times the expanded key.
        const float kq_scale = 1.0f / std::sqrt(float(d_k));
        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        ovra_tensor* inp_pos = llm_build_inp_pos(params);
        // Removes the constant 1 from the attention scale input, leaving the ln(p + 1) term that
        // ssmax_factor multiplies by w.
        ssmax_pos = ovra_scale_bias(ctx0, build_inp_attn_scale(), 1.0f, -1.0f);
        cb(ssmax_pos, "ssmax_pos", -1);
        llm_graph_input_attn_k_dsa* inp = build_inp_attn_k_dsa();
        ovra_tensor* inp_out_ids = llm_build_inp_out_ids(params);
        // When the output of the last layer is wanted for all tokens, the cut down to output rows
        // has to wait until after the loop. The size test guards the index n_layer.
        const bool capture_last =
            cparams.embeddings_layer_inp.size() > size_t(n_layer) && cparams.embeddings_layer_inp[size_t(n_layer)];
        const murel_kv_cache_context* idx = inp->mctx->get_idx();
        // Carries the latest top-k from a layer with a full indexer to the layers after it that
        // have none.
        ovra_tensor* prev_top = nullptr;
        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            const bool rope = hparams.has_rope(uint32_t(il));
            const int64_t r_il = rope ? r : 0;
            res->t_layer_inp[size_t(il)] = inpL;
            ovra_tensor* h = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(h, "attn_norm", il);

            ovra_tensor* top = prev_top;
            if (hparams.is_indexer_full(uint32_t(il))) {
                ovra_tensor* iq = build_norm(h, l.indexer_q_norm, l.indexer_q_norm_b, LLM_NORM, il);
                cb(iq, "indexer_q_norm", il);
                iq = ovra_mul_mat(ctx0, l.indexer_q, iq);
                cb(iq, "indexer_q", il);
                iq = ovra_reshape_3d(ctx0, iq, d_i, H_I, n_tokens);
                iq = ovra_mul(ctx0, iq, ssmax_factor(l.indexer_ssmax, l.indexer_ssmax_b, H_I));
                cb(iq, "indexer_q_ssmax", il);
                ovra_tensor* ik = ovra_mul_mat(ctx0, l.indexer_k, h);
                cb(ik, "indexer_k", il);
                ik = build_norm(ik, l.indexer_k_norm, l.indexer_k_norm_b, LLM_NORM, il);
                cb(ik, "indexer_k", il);
                // The single key head gets its own dimension, so keys have the same head and token
                // layout as the queries for the rotations below.
                ik = ovra_reshape_3d(ctx0, ik, d_i, 1, n_tokens);
                if (rope) {
                    iq = build_rope_indexer(iq, inp_pos, il);
                    ik = build_rope_indexer(ik, inp_pos, il);
                    cb(iq, "indexer_q", il);
                    cb(ik, "indexer_k", il);
                }
                // A memory without a rotation for the layer leaves the indexer unrotated.
                if (ovra_tensor* rot = rot_of(inp->k_rot_idx, il)) {
                    // Query and key must go through the same matrix, otherwise their scores would
                    // no longer be comparable.
                    iq = build_mm_nd(ctx0, iq, rot);
                    ik = build_mm_nd(ctx0, ik, rot);
                    cb(iq, "indexer_q", il);
                    cb(ik, "indexer_k", il);
                }
                // The write is added to the graph before get_k reads the cache, so the tokens of
                // this batch are among the candidates the top-k is chosen from.
                ovra_build_forward_expand(gf, idx->cpy_k(ctx0, ik, inp->k_idxs_idx, il));
                ovra_tensor* w = ovra_mul_mat(ctx0, l.indexer_proj, h);
                cb(w, "indexer_weights", il);
                top = murel_latent::build_indexer_top_k(*this, iq, idx->get_k(ctx0, il), w,
                                                        inp->self_kq_mask_idx.kq_mask, hparams.indexer_top_k,
                                                        "top_k", il);
                prev_top = top;
            } else {
                // The load check on layer 0 normally rules this out; the test keeps a null top-k
                // from reaching the attention.
                if (prev_top == nullptr) {
                    throw std::runtime_error(
                        "prev_top_k != nullptr (shared indexer layer must follow a previous full "
                        "indexer layer)");
                }
                cb(top, "top_k", il);
            }

            // Queries with the key up-projection absorbed, then the rotary part.
            ovra_tensor* q = ovra_mul_mat(ctx0, l.wq, h);
            cb(q, "q", il);
            // With r_il at 0 the whole head goes into the non-rotary part, matching the wider wk_b
            // of such a layer.
            const murel_latent::latent_q_parts qp = murel_latent::split_latent_q(ctx0, q, d_k, r_il, H);
            cb(qp.nope, "q_nope", il);
            ovra_tensor* q_pe = nullptr;
            if (rope) {
                q_pe = build_rope(ovra_cont(ctx0, qp.pe), inp_pos, il);
                cb(q_pe, "q_pe", il);
            } else {
                // Zeros keep the query as wide as the cached row, and add nothing to the dot
                // product.
                q_pe = ovra_fill(ctx0, ovra_new_tensor_3d(ctx0, OVRA_TYPE_F32, r, H, n_tokens), 0.0f);
            }

            ovra_tensor* Q = murel_latent::build_latent_q(*this, qp.nope, q_pe, l.wk_b, il);
            // Applied after the latent and rotary parts are joined, so both contributions to a
            // score are scaled by the same factor.
            Q = ovra_mul(ctx0, Q, ssmax_factor(l.attn_ssmax, l.attn_ssmax_b, H));
            cb(Q, "Qcur_ssmax", il);

            // A layer reading another layer's cache row stores nothing of its own.
            murel_latent::latent_qkv kvs;
            // The same condition decided at load whether wkv_a_mqa and its norm exist, so the two
            // places must change together.
            if (hparams.has_own_kv(uint32_t(il))) {
                ovra_tensor* c = ovra_mul_mat(ctx0, l.wkv_a_mqa, h);
                cb(c, "kv_cmpr_pe", il);
                const murel_latent::latent_kv_parts kp = murel_latent::split_latent_kv(ctx0, c, kv, r_il);
                cb(kp.kv, "kv_cmpr", il);
                // Only the compressed latent is normalised; the rotary part goes into the row
                // without it.
                ovra_tensor* kv_c = build_norm(ovra_cont(ctx0, kp.kv), l.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
                cb(kv_c, "kv_cmpr", il);
                ovra_tensor* k_pe = nullptr;
                if (rope) {
                    k_pe = build_rope(ovra_cont(ctx0, kp.pe), inp_pos, il);
                    cb(k_pe, "k_pe", il);
                } else {
                    // Fills the rotary columns of the row, so that layers with and without rope
                    // share one cache layout.
                    k_pe = ovra_fill(ctx0, ovra_new_tensor_3d(ctx0, OVRA_TYPE_F32, r, 1, n_tokens), 0.0f);
                }
                kvs = murel_latent::build_latent_kv(*this, kv_c, k_pe, il);
            }
            ovra_tensor* K = kvs.k;
            ovra_tensor* V = kvs.v;
            // wv_b is passed along because the row holds latents, which have to be expanded into
            // per-head values.
            ovra_tensor* cur =
                build_attn_k_dsa(inp, l.wo, nullptr, l.wo_s, Q, K, V, nullptr, nullptr, l.wv_b, top, kq_scale, il);
            // The cut comes after attention, since every token must still store its keys for later
            // batches, and before the feed-forward, which then runs only on the rows that give
            // output. The residual is cut with the same ids, or the addition below would mix
            // different tokens.
            if (il == n_layer - 1 && !capture_last) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
            }
            ovra_tensor* ffn_inp = ovra_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            ovra_tensor* t = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(t, "ffn_norm", il);
            ovra_tensor* out = nullptr;
            // The same boundary as in load_arch_tensors, which created either the dense or the
            // expert tensors for the layer.
            if (uint32_t(il) < hparams.n_layer_dense_lead) {
                out = build_ffn(t, l.ffn_up, nullptr, l.ffn_up_s, l.ffn_gate, nullptr, l.ffn_gate_s, l.ffn_down,
                                nullptr, l.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            } else {
                ovra_tensor* moe = build_moe_ffn(t, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps,
                                                 nullptr, n_expert, n_expert_used, LLM_FFN_SILU,
                                                 hparams.expert_weights_norm, hparams.expert_weights_scale,
                                                 hparams.expert_gating_func, il, nullptr, l.ffn_gate_up_exps);
                cb(moe, "ffn_moe_out", il);
                // The shared experts see the same normalised input as the routed ones but bypass
                // the router, so they contribute to every token.
                ovra_tensor* sh = build_ffn(t, l.ffn_up_shexp, nullptr, l.ffn_up_shexp_s, l.ffn_gate_shexp, nullptr,
                                            l.ffn_gate_shexp_s, l.ffn_down_shexp, nullptr, l.ffn_down_shexp_s, nullptr,
                                            LLM_FFN_SILU, LLM_FFN_PAR, il);
                cb(sh, "ffn_shexp", il);
                out = ovra_add(ctx0, moe, sh);
            }
            cb(out, "ffn_out", il);
            inpL = build_cvec(ovra_add(ctx0, out, ffn_inp), il);
            cb(inpL, "l_out", il);
        }
        // Here the full output is stored first and only then reduced to the output rows, replacing
        // the cut that the last layer skipped.
        if (capture_last) {
            res->t_layer_inp[size_t(n_layer)] = inpL;
            inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
        }
        ovra_tensor* y = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(y, "result_norm", -1);
        res->t_embd = y;
        ovra_tensor* logits = ovra_mul_mat(ctx0, model.output, y);
        const float c = hparams.f_final_logit_softcapping;
        // Squeezes the logits smoothly into the range from -c to c without changing their order.
        // With c = 30, a logit of 3 stays near 2.99 while 60 becomes about 28.9.
        if (c != 0.0f) logits = ovra_scale(ctx0, ovra_tanh(ctx0, ovra_scale(ctx0, logits, 1.0f / c)), c);
        cb(logits, "result_output", -1);
        res->t_logits = logits;
        ovra_build_forward_expand(gf, logits);
    }
};

// Constructing the object is the whole build: the results are left in the graph and result objects
// it was given, so the local can be dropped at once.
void murel_model_mistral_large4::build_arch_graph(const llm_graph_params& params) const { graph g(params); }
