// The hy_v4_flash decoder: sliding-window and full-attention layers, all with
// latent attention; a full-attention layer attends to the cells of the cache
// groups its pooled indexer scores highest (and to its own latest cells).
// Hyper-connection streams carry the residual, chosen layers add an engram
// lookup, leading layers are dense and the others experts that may run in a
// smaller latent width.
#include "hy.h"

#include "archs-mq-graph.h"
#include "archs-mq3.h"
#include "engram.h"
#include "hyper-connections.h"
#include "latent-attn.h"

using namespace murel_mq;

// Reads the metadata, then checks the combinations the graph depends on, so a bad model stops here
// with a message instead of failing while tensors or graphs are built. Keys read with a trailing
// false may be absent and then leave the field as it was. load_arch_tensors takes its shapes from
// these values, so this has to run first.
void murel_model_hy_v4_flash::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    murel_hy::read_latent_moe_hparams(ml, *this);
    ml.get_key_u32(LLM_KV_EXPERT_LATENT_LENGTH, hp.moe_latent_size, false);
    ml.get_key_or_arr_f32(LLM_KV_SWIGLU_CLAMP_EXP, hp.swiglu_clamp_exp, hp.n_layer_all, false);
    murel_hy::read_hc_hparams(ml, *this);
    hp.swa_type = MUREL_SWA_TYPE_STANDARD;
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    ml.get_key_f32(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa);
    // The sliding-window layers have a frequency base of their own, but they take over the scale
    // of the full-attention layers.
    hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
    ml.get_arr_u32_512(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers);
    ml.get_key_or_arr_i32_4(LLM_KV_ROPE_DIMENSION_SECTIONS, hp.rope_sections, 4, false);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_TOP_K, hp.indexer_top_k);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hp.indexer_n_head);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hp.indexer_head_size);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_KPOOL, hp.indexer_kpool);
    ml.get_key_bool(LLM_KV_ATTENTION_INDEXER_KPOOL_SELECT_TAIL, hp.indexer_kpool_select_tail, false);
    // The types key is optional, so the array is cleared first; without the key, every layer then
    // has type 0 in the checks below.
    hp.indexer_types.fill(0);
    ml.get_key_or_arr_u32(LLM_KV_ATTENTION_INDEXER_TYPES, hp.indexer_types, hp.n_layer(), false);

    const uint32_t n_layer = hp.n_layer();
    // The sections count rotated pairs, not dimensions, hence the factor of two: with n_rot 64
    // they must add up to 32, for example 8 + 12 + 12 + 0. The sum is 64-bit so large entries
    // cannot wrap, and negative entries are refused even if the total would fit.
    if (hp.use_mrope()) {
        int64_t sum = 0;
        bool ok = true;
        for (int32_t s : hp.rope_sections) {
            ok = ok && s >= 0;
            sum += s;
        }
        if (!ok || 2 * sum != int64_t(hp.n_rot(0))) {
            throw std::runtime_error("hy_v4_flash: rope sections must sum to n_rot / 2");
        }
    }
    bool any_indexer = false;
    for (uint32_t il = 0; il < n_layer; il++) any_indexer = any_indexer || hp.is_indexer_full(il);
    if (!any_indexer) throw std::runtime_error("hy_v4_flash: no layer owns an indexer");
    // The size test comes first and short-circuits, so a pool size of 0 never reaches the modulo.
    // The remainder must be zero because pooled_indexer turns top_k into whole groups: 512 cells
    // at a pool size of 4 give 128 groups.
    if (hp.indexer_kpool < 2 || hp.indexer_top_k % hp.indexer_kpool != 0) {
        throw std::runtime_error(murel_format("hy_v4_flash: indexer top_k %u must be a multiple of the pool size %u",
                                              hp.indexer_top_k, hp.indexer_kpool));
    }
    // With the tail option one group of the budget goes to the token's own latest cells. With
    // top_k 4 and a pool size of 4, the single group would be the tail, and pooled_indexer would
    // ask for the best 0 groups.
    if (hp.indexer_kpool_select_tail && hp.indexer_top_k / hp.indexer_kpool < 2) {
        throw std::runtime_error(
            "hy_v4_flash: indexer top_k must reserve at least one history group and one tail group");
    }
    // A budget of zero groups would let no history cell through at all.
    if (hp.indexer_top_k == 0) throw std::runtime_error("hy_v4_flash: indexer top_k must be > 0");
    if (hp.indexer_n_head == 0) throw std::runtime_error("hy_v4_flash: indexer head count must be > 0");
    for (uint32_t il = 0; il < n_layer; il++) {
        if (!hp.is_indexer_full(il)) continue;
        // attention() branches on is_swa alone and its sliding-window branch does not call the
        // indexer, so an indexer on such a layer would have no effect.
        if (hp.is_swa(il)) {
            throw std::runtime_error(
                murel_format("hy_v4_flash: layer %u is a sliding-window layer and cannot own an indexer", il));
        }
        // indexer_rope rotates the last n_rot dimensions of a head and passes the rest through. It
        // needs at least one unrotated dimension and aborts otherwise, so equality is refused as
        // well.
        if (hp.n_rot(il) >= hp.indexer_head_size) {
            throw std::runtime_error(
                murel_format("hy_v4_flash: layer %u indexer key length %u must be larger than the rope dimension %u",
                             il, hp.indexer_head_size, hp.n_rot(il)));
        }
    }
    if (!hp.is_mla()) {
        refuse(*this, "hparams.is_mla() does not hold: the key and value lengths of the latent heads are needed");
    }
    bool any_swa = false;
    for (uint32_t il = 0; il < n_layer; il++) any_swa = any_swa || hp.is_swa(il);
    if (!any_swa) throw std::runtime_error("hy_v4_flash: no sliding-window layer, expected a hybrid stack");
    ml.get_key_u32(LLM_KV_ATTENTION_KEY_LENGTH_MLA_SWA, hp.n_embd_head_k_mla_swa, false);
    ml.get_key_u32(LLM_KV_ATTENTION_VALUE_LENGTH_MLA_SWA, hp.n_embd_head_v_mla_swa, false);
    const uint32_t ks = hp.n_embd_head_k_mla_swa, vs = hp.n_embd_head_v_mla_swa;
    // Zero stands for "not declared" and passes. A declared length has to match the general one,
    // because load_arch_tensors sizes wq_b, wk_b and wv_b of all layers from a single d_k and d_v.
    if ((ks != 0 && ks != hp.n_embd_head_k_mla()) || (vs != 0 && vs != hp.n_embd_head_v_mla())) {
        throw std::runtime_error(murel_format(
            "hy_v4_flash: needs one MLA geometry for both layer types, but the sliding-window layers declare "
            "key/value %u/%u against %u/%u",
            ks, vs, hp.n_embd_head_k_mla(), hp.n_embd_head_v_mla()));
    }
    for (uint32_t il = 0; il < n_layer; il++) {
        // Latent attention keeps one shared latent row per cell and not one per head; the heads
        // appear only through wk_b and wv_b.
        if (hp.n_head_kv(il) != 1) {
            throw std::runtime_error(
                murel_format("hy_v4_flash: layer %u has n_head_kv %u, expected 1 for MLA", il, hp.n_head_kv(il)));
        }
    }
    hy_engram_load_hparams(ml, *this);
    // A full-attention layer attends only through its own indexer.
    for (uint32_t il = 0; il < n_layer; il++) {
        // Together with the earlier check this makes every layer either sliding-window or the
        // owner of an indexer. attention() sends all other layers through pooled_indexer, whose
        // tensors are created only for layers where is_indexer_full holds, so a layer that is
        // neither would use null tensors.
        if (!hp.is_swa(il) && !hp.is_indexer_full(il)) {
            refuse(*this, murel_format("full-attention layer %u owns no indexer", il));
        }
    }
    murel_hy::check_latent_moe_hparams(*this);
    type = 0;
}

// Registers each tensor with the shape the graph expects. Shapes name the innermost dimension
// first, so a projection reads {input width, output width}. The per-layer widths come from layer 0
// (n_rot, n_ff, n_ff_exp), while head counts are taken layer by layer.
void murel_model_hy_v4_flash::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, V = n_vocab(*this), hc = hp.dsv4_hc_mult;
    const int64_t q_lat = hp.n_lora_q, kv = hp.n_lora_kv, r = hp.n_rot(0);
    const int64_t d_k = hp.n_embd_head_k_mla(), d_v = hp.n_embd_head_v_mla();
    const int64_t d_i = hp.indexer_head_size, n_ih = hp.indexer_n_head, kpool = hp.indexer_kpool;
    const int64_t n_ff = hp.n_ff(0), f = hp.n_ff_exp(0), x = hp.n_expert, sh = f * hp.n_expert_shared;
    // E is the width the experts work in: the latent length if one is set, otherwise the model
    // width. The router and the shared experts stay at n_embd in both cases.
    const int64_t L = hp.moe_latent_size, E = L > 0 ? L : n_embd;
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, V}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n_embd, V}, 0);
    hc_head.fn = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_HC_FN, "weight"), {n_embd * hc, hc}, 0);
    hc_head.base = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_HC_BASE, "weight"), {hc}, 0);
    hc_head.scale = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_HC_SCALE, "weight"), {1}, 0);
    const hy_engram_params& eg = engram;
    // The lookup table is shared by all engram layers, so it is created once, outside the loop,
    // and only if the model has lookup columns.
    if (eg.n_cols > 0) {
        per_layer_tok_embd = create_tensor(tn(arch, LLM_TENSOR_PER_LAYER_TOKEN_EMBD, "weight"),
                                           {int64_t(eg.head_dim), eg.n_rows}, TENSOR_FLAG_LAZY_CANDIDATE);
    }
    // ext runs parallel to layers and has the same index, so it is sized by n_layer_all and not by
    // n_layer(); the loop below takes a reference to ext[i] for the trailing layers too.
    ext.assign(hp.n_layer_all, hy_layer_ext{});
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        hy_layer_ext& e = ext[i];
        const int il = int(i);
        const bool main = i < hp.n_layer();
        // Layers from n_layer() on are the trailing next-token blocks, which the graph here does
        // not run. Their tensors may be missing and are marked unused, whereas those of the main
        // layers are required.
        const int F = main ? 0 : TENSOR_FLAG_OPTIONAL | TENSOR_FLAG_UNUSED;
        const int64_t H = hp.n_head(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, F);
        l.attn_sinks = create_tensor(tn(arch, LLM_TENSOR_ATTN_SINKS, "weight", il), {H}, F);
        l.wq_a = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_A, "weight", il), {n_embd, q_lat}, F);
        l.attn_q_a_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_A_NORM, "weight", il), {q_lat}, F);
        l.wq_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_B, "weight", il), {q_lat, H * d_k}, F);
        // One projection yields both parts of the cached row: kv latent dimensions, and r
        // dimensions that serve directly as the rotary part of the key. That is why wk_b below
        // covers only d_k - r dimensions of a head.
        l.wkv_a_mqa = create_tensor(tn(arch, LLM_TENSOR_ATTN_KV_A_MQA, "weight", il), {n_embd, r + kv}, F);
        l.attn_kv_a_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_KV_A_NORM, "weight", il), {kv}, F);
        l.wk_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_B, "weight", il), {d_k - r, kv, H}, F);
        l.wv_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_V_B, "weight", il), {kv, d_v, H}, F);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {H * d_v, n_embd}, F);
        l.attn_gate = create_tensor(tn(arch, LLM_TENSOR_ATTN_GATE, "weight", il), {n_embd, H * d_v}, F);
        l.attn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), {n_embd}, F);
        if (main) {
            // Each block of a layer has its own hyper-connection weights, whose fn takes all hc
            // streams laid end to end as input. The trailing layers have none and get the
            // next-token projections instead.
            e.hc_attn.fn = create_tensor(tn(arch, LLM_TENSOR_HC_ATTN_FN, "weight", il), {n_embd * hc, 2 * hc}, 0);
            e.hc_ffn.fn = create_tensor(tn(arch, LLM_TENSOR_HC_FFN_FN, "weight", il), {n_embd * hc, 2 * hc}, 0);
            e.hc_attn.base = create_tensor(tn(arch, LLM_TENSOR_HC_ATTN_BASE, "weight", il), {2 * hc}, 0);
            e.hc_ffn.base = create_tensor(tn(arch, LLM_TENSOR_HC_FFN_BASE, "weight", il), {2 * hc}, 0);
            e.hc_attn.scale = create_tensor(tn(arch, LLM_TENSOR_HC_ATTN_SCALE, "weight", il), {2}, 0);
            e.hc_ffn.scale = create_tensor(tn(arch, LLM_TENSOR_HC_FFN_SCALE, "weight", il), {2}, 0);
        } else {
            l.nextn.enorm = create_tensor(tn(arch, LLM_TENSOR_NEXTN_ENORM, "weight", il), {n_embd}, F);
            l.nextn.hnorm = create_tensor(tn(arch, LLM_TENSOR_NEXTN_HNORM, "weight", il), {n_embd}, F);
            l.nextn.eh_proj = create_tensor(tn(arch, LLM_TENSOR_NEXTN_EH_PROJ, "weight", il), {2 * n_embd, n_embd}, F);
            l.nextn.shared_head_norm =
                create_tensor(tn(arch, LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", il), {n_embd}, F);
        }
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, F);
        l.ffn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_FFW_NORM, "weight", il), {n_embd}, F);
        // The trailing layers register indexer tensors without asking is_indexer_full; the flags
        // in F let them be absent.
        if (!main || hp.is_indexer_full(i)) {
            l.indexer_k = create_tensor(tn(arch, LLM_TENSOR_INDEXER_ATTN_K, "weight", il), {n_embd, d_i}, F);
            l.indexer_k_norm = create_tensor(tn(arch, LLM_TENSOR_INDEXER_K_NORM, "weight", il), {d_i}, F);
            // The compressor pools kpool cells into one key: idx_value gives the content, idx_gate
            // the weight per dimension, and idx_ape holds one offset column per slot of a group.
            e.idx_value = create_tensor(tn(arch, LLM_TENSOR_INDEXER_COMPRESSOR_VALUE, "weight", il), {d_i, d_i}, F);
            e.idx_gate = create_tensor(tn(arch, LLM_TENSOR_INDEXER_COMPRESSOR_GATE, "weight", il), {d_i, d_i}, F);
            e.idx_ape = create_tensor(tn(arch, LLM_TENSOR_INDEXER_COMPRESSOR_APE, "weight", il), {d_i, kpool}, F);
            e.idx_norm = create_tensor(tn(arch, LLM_TENSOR_INDEXER_COMPRESSOR_NORM, "weight", il), {d_i}, F);
            l.indexer_q = create_tensor(tn(arch, LLM_TENSOR_INDEXER_ATTN_Q_B, "weight", il), {q_lat, d_i * n_ih}, F);
            l.indexer_proj = create_tensor(tn(arch, LLM_TENSOR_INDEXER_PROJ, "weight", il), {n_embd, n_ih}, F);
        }
        if (main && hp.is_ple(i)) {
            const int64_t G = eg.n_cols, D = eg.head_dim;
            e.engram_kv = create_tensor(tn(arch, LLM_TENSOR_ENGRAM_KV, "weight", il), {D * G, n_embd * (hc + 1)}, 0);
            e.engram_kv_b = create_tensor(tn(arch, LLM_TENSOR_ENGRAM_KV_B, "weight", il), {n_embd, hc + 1}, 0);
            e.engram_gate = create_tensor(tn(arch, LLM_TENSOR_ENGRAM_GATE, "weight", il), {n_embd, hc}, 0);
            e.engram_lookup_norm = create_tensor(tn(arch, LLM_TENSOR_ENGRAM_LOOKUP_NORM, "weight", il), {D, G}, 0);
            e.engram_pre_gamma = create_tensor(tn(arch, LLM_TENSOR_ENGRAM_PRE_GAMMA, "weight", il), {n_embd}, 0);
            e.engram_hc_scale = create_tensor(tn(arch, LLM_TENSOR_ENGRAM_HC_SCALE, "weight", il), {n_embd, hc}, 0);
        }
        // Leading layers have a plain feed-forward block, so the loop moves on before the expert
        // checks and tensors. The trailing layers do not stop here, whatever their index.
        if (main && i < hp.n_layer_dense_lead) {
            l.ffn_gate = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE, "weight", il), {n_embd, n_ff}, 0);
            l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, n_ff}, 0);
            l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd}, 0);
            continue;
        }
        // The number of experts used can differ per layer, so the test sits inside the loop, and a
        // fully dense main stack without trailing layers never reaches it.
        if (x == 0 || hp.n_expert_used(i) == 0) {
            throw std::runtime_error("hy_v4_flash: n_expert and n_expert_used must be > 0");
        }
        if (hp.n_expert_used(i) > x) {
            refuse(*this, murel_format("%u experts used of %u", hp.n_expert_used(i), uint32_t(x)));
        }
        l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, x}, F);
        // This bias may be absent in main layers as well, hence the extra optional flag on top of
        // F.
        l.ffn_exp_probs_b =
            create_tensor(tn(arch, LLM_TENSOR_EXP_PROBS_B, "bias", il), {x}, F | TENSOR_FLAG_OPTIONAL);
        // Without a latent length both pointers stay null, and ffn() tests exactly these pointers
        // to decide whether to project.
        if (L > 0) {
            l.ffn_latent_down = create_tensor(tn(arch, LLM_TENSOR_FFN_ROUTED_DOWN, "weight", il), {n_embd, L}, F);
            l.ffn_latent_up = create_tensor(tn(arch, LLM_TENSOR_FFN_ROUTED_UP, "weight", il), {L, n_embd}, F);
        }
        l.ffn_gate_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_EXPS, "weight", il), {E, f, x}, F);
        l.ffn_up_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_EXPS, "weight", il), {E, f, x}, F);
        l.ffn_down_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), {f, E, x}, F);
        l.ffn_gate_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), {n_embd, sh}, F);
        l.ffn_up_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_SHEXP, "weight", il), {n_embd, sh}, F);
        l.ffn_down_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), {sh, n_embd}, F);
    }
}

#include "murel-graph-context.h"
#include "murel-kv-cache-dsa.h"

// The cells of each pool entry, their positions, which entries a token may
// see and the cells of its own latest group.
struct murel_model_hy_v4_flash::llm_graph_input_pool : llm_graph_input_i {
    llm_graph_input_pool(const murel_kv_cache_context* mctx, uint32_t kpool) : mctx(mctx), kpool(kpool) {}
    void set_input(const murel_ubatch* ubatch) override {
        // Does nothing without a batch or a cache context. The cache fills all four tensors in one
        // call, so indices, positions and masks describe the same grouping.
        if (ubatch && mctx) mctx->set_input_pool_masks(pool_idxs, pool_pos, pool_mask, tail_idxs, ubatch, kpool);
    }
    // Takes the context of the new batch before comparing sizes, since a reused graph must fill
    // its inputs from the current cache state and not from the one it was built with. Reuse then
    // needs the same token count and pool count. The pool formula has to stay equal to the one in
    // the graph constructor: 4 sequences and 1024 cells at a pool size of 4 give 4 + 256 = 260
    // entries.
    bool can_reuse(const llm_graph_params& params) override {
        const auto* p = static_cast<const murel_kv_cache_dsa_iswa_context*>(params.mctx);
        mctx = p ? p->get_base()->get_idx() : nullptr;
        if (!mctx) return false;
        return int64_t(params.ubatch.n_tokens) == tail_idxs->ne[1] &&
               int64_t(params.cparams.n_seq_max + mctx->get_n_kv() / kpool) == pool_idxs->ne[1];
    }

    ovra_tensor* pool_idxs = nullptr;  // I32 [kpool, n_pool]
    ovra_tensor* pool_pos = nullptr;   // I32 [n_pool * n_pos_per_embd]
    ovra_tensor* pool_mask = nullptr;  // F16 [n_pool, n_tokens]
    ovra_tensor* tail_idxs = nullptr;  // I32 [kpool, n_tokens]
    // Not owned, and replaced by can_reuse; it can be null after a failed reuse check.
    const murel_kv_cache_context* mctx;
    const uint32_t kpool;
};

struct murel_model_hy_v4_flash::graph : llm_graph_context {
    const murel_model_hy_v4_flash& m;
    // Both pointers are set in the constructor before the layer loop, because attention() and
    // pooled_indexer() read them for every full-attention layer. The pool object itself belongs to
    // the graph result.
    llm_graph_input_attn_k_dsa_iswa* inp = nullptr;
    llm_graph_input_pool* pool = nullptr;

    // Rows of pairs (x0, x1), (x2, x3) ... rewritten as x0, x2, ... then x1, x3, ...
    ovra_tensor* deinterleave(ovra_tensor* t) const {
        // The row is seen as a 2 by d/2 table and transposed, so d must be even: x0 x1 x2 x3 x4 x5
        // becomes x0 x2 x4 x1 x3 x5. The copies are needed because a reshape wants contiguous
        // data, which a view or a permuted tensor need not be.
        const int64_t d = t->ne[0];
        ovra_tensor* p = ovra_reshape_4d(ctx0, ovra_cont(ctx0, t), 2, d / 2, t->ne[1], t->ne[2]);
        p = ovra_cont(ctx0, ovra_permute(ctx0, p, 1, 0, 2, 3));
        return ovra_reshape_3d(ctx0, p, d, t->ne[1], t->ne[2]);
    }

    // Rotates the last n_rot of the d dimensions of every head of t [d, heads, rows].
    ovra_tensor* indexer_rope(ovra_tensor* t, ovra_tensor* pos, float freq_base, int il) const {
        // Splits each head at n_nope: with 128 dimensions and n_rot 32, dimensions 0 to 95 pass
        // through and the view for the rotation starts 96 elements in. Both views keep the strides
        // of t, so they still step over whole heads and rows.
        const int64_t d = t->ne[0], r = n_rot, n_nope = d - r;
        if (!(n_nope > 0)) OVRA_ABORT("OVRA_ASSERT(n_nope > 0) failed");
        const size_t es = ovra_element_size(t);
        ovra_tensor* nope = ovra_view_3d(ctx0, t, n_nope, t->ne[1], t->ne[2], t->nb[1], t->nb[2], 0);
        ovra_tensor* part = ovra_view_3d(ctx0, t, r, t->ne[1], t->ne[2], t->nb[1], t->nb[2], size_t(n_nope) * es);
        ovra_tensor* rot = nullptr;
        // The multi-section rotation gets its input with the pairs pulled apart, the same
        // reordering attention() applies to its own rotary parts; the plain rotation takes the
        // dimensions as they lie.
        if (hparams.use_mrope()) {
            int sections[4] = {hparams.rope_sections[0], hparams.rope_sections[1], hparams.rope_sections[2],
                               hparams.rope_sections[3]};
            rot = ovra_rope_multi(ctx0, deinterleave(part), pos, nullptr, int(r), sections, rope_type, n_ctx_orig,
                                  freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow);
        } else {
            rot = ovra_rope_ext(ctx0, ovra_cont(ctx0, part), pos, nullptr, int(r), rope_type, n_ctx_orig, freq_base,
                                freq_scale, ext_factor, attn_factor, beta_fast, beta_slow);
        }
        cb(rot, "indexer_rope", il);
        // Joining along dimension 0 restores the split order, unrotated part first. Queries and
        // pooled keys both pass through here, so their dimensions line up when they are scored.
        return ovra_concat(ctx0, ovra_cont(ctx0, nope), rot, 0);
    }

    // The full-attention mask with only the cells of the best groups (and the tail) left open.
    ovra_tensor* pooled_indexer(const murel_layer& l, const hy_layer_ext& e, ovra_tensor* x, ovra_tensor* q_lat,
                                ovra_tensor* pos, float freq_base, ovra_tensor* mask, int il) const {
        // Works in four steps: store this batch's value and gate rows in the indexer cache, pool
        // the cached cells of each group into one key, score those keys against the token's query,
        // and turn the best groups back into cells of the mask.
        const int64_t d_i = hparams.indexer_head_size, n_ih = hparams.indexer_n_head, kp = hparams.indexer_kpool;
        llm_graph_input_attn_k_dsa* dsa = inp->inp_dsa.get();
        // The query starts from the normalized query latent that attention() has already computed,
        // while the key below is projected from the layer input.
        ovra_tensor* qi = ovra_reshape_3d(ctx0, build_lora_mm(l.indexer_q, q_lat), d_i, n_ih, n_tokens);
        qi = indexer_rope(qi, pos, freq_base, il);
        cb(qi, "indexer_q", il);
        ovra_tensor* ki = build_norm(build_lora_mm(l.indexer_k, x), l.indexer_k_norm, nullptr, LLM_NORM_RMS, il);
        cb(ki, "indexer_k", il);
        ovra_tensor* value = build_lora_mm(e.idx_value, ki);
        ovra_tensor* gate = build_lora_mm(e.idx_gate, ki);
        cb(gate, "indexer_gate", il);
        // Value and gate share one cache row of width 2 * d_i with a head count of 1, so a single
        // write and a single index cover both halves.
        ovra_tensor* row = ovra_reshape_3d(ctx0, ovra_concat(ctx0, value, gate, 0), 2 * d_i, 1, n_tokens);
        const murel_kv_cache_context* idx = dsa->mctx->get_idx();
        // The write enters the graph before the cache is read below. That order lets the pooled
        // keys include the cells of the current batch; reversed, the read could see old contents.
        ovra_build_forward_expand(gf, idx->cpy_k(ctx0, row, dsa->k_idxs_idx, il));
        ovra_tensor* k_lid = idx->get_k(ctx0, il);
        const int64_t n_kv = k_lid->ne[2];
        // The 2D view below steps from cell to cell by nb[2], which is right only with one head
        // per row and one stream.
        if (!(k_lid->ne[0] == 2 * d_i && k_lid->ne[1] == 1 && k_lid->ne[3] == 1)) {
            OVRA_ABORT("OVRA_ASSERT(k_lid->ne[0] == 2*n_idx && k_lid->ne[1] == 1 && k_lid->ne[2] == n_kv && "
                       "k_lid->ne[3] == 1) failed");
        }
        const int64_t n_pool = pool->pool_idxs->ne[1];
        ovra_tensor* cells = ovra_view_2d(ctx0, k_lid, 2 * d_i, n_kv, k_lid->nb[2], 0);
        // Collects the cells of all groups in one lookup by flattening the index table, then
        // restores the group shape. A cell may sit in any place in the cache, since the table and
        // not its address decides its group.
        ovra_tensor* g = ovra_get_rows(ctx0, cells, ovra_reshape_1d(ctx0, pool->pool_idxs, kp * n_pool));
        g = ovra_reshape_3d(ctx0, g, 2 * d_i, kp, n_pool);
        // The element size comes from the gathered tensor, whose type may differ from that of the
        // cache, because it sets the offset at which the gate half starts.
        const size_t es = ovra_element_size(g);
        ovra_tensor* vals = ovra_view_3d(ctx0, g, d_i, kp, n_pool, g->nb[1], g->nb[2], 0);
        ovra_tensor* gates = ovra_view_3d(ctx0, g, d_i, kp, n_pool, g->nb[1], g->nb[2], size_t(d_i) * es);
        // softmax over the kpool slots of a group, per dimension
        ovra_tensor* w = ovra_add(ctx0, gates, e.idx_ape);
        // Softmax works along the innermost dimension, so slots and feature dimensions swap places
        // first; the values get the same swap to match. With two slots and equal gates, both
        // weights are 0.5 and the pooled key is the mean of the two values.
        w = ovra_soft_max(ctx0, ovra_cont(ctx0, ovra_permute(ctx0, w, 1, 0, 2, 3)));
        ovra_tensor* v = ovra_cont(ctx0, ovra_permute(ctx0, vals, 1, 0, 2, 3));
        ovra_tensor* pooled = ovra_reshape_2d(ctx0, ovra_sum_rows(ctx0, ovra_mul(ctx0, w, v)), d_i, n_pool);
        pooled = build_norm(pooled, e.idx_norm, nullptr, LLM_NORM_RMS, il);
        // The pooled key is rotated by the position of its group, after pooling and normalization,
        // with a head dimension of 1 because the query heads share it.
        pooled = indexer_rope(ovra_reshape_3d(ctx0, pooled, d_i, 1, n_pool), pool->pool_pos, freq_base, il);
        cb(pooled, "indexer_pool_k", il);
        // One weight per query head and token, scaled by the root of heads times head size: 4
        // heads of 64 dimensions give 1/16.
        ovra_tensor* wts = ovra_scale(ctx0, build_lora_mm(l.indexer_proj, x), 1.0f / std::sqrt(float(n_ih * d_i)));
        cb(wts, "indexer_weights", il);
        qi = ovra_reshape_4d(ctx0, ovra_cont(ctx0, qi), d_i, n_ih, n_tokens, 1);
        wts = ovra_reshape_4d(ctx0, wts, n_ih, n_tokens, 1, 1);
        ovra_tensor* score = ovra_lightning_indexer(ctx0, qi, pooled, wts, pool->pool_mask);
        cb(score, "indexer_score", il);
        const bool tail = hparams.indexer_kpool_select_tail;
        // The budget in groups, less the one reserved for the tail: top_k 512 at a pool size of 4
        // gives 128, or 127 with the tail. The cap at n_pool matters for a small cache, since no
        // more entries can be picked than there are.
        const int64_t groups = std::min<int64_t>(hparams.indexer_top_k / kp - (tail ? 1 : 0), n_pool);
        ovra_tensor* best = ovra_top_k(ctx0, score, int(groups));
        ovra_tensor* sel = nullptr;
        // Both branches build the same kind of selection. The fused operation takes group numbers
        // and looks up the cells itself; the other branch expands them here, so with a pool size
        // of 4 the groups 3 and 7 become the eight cell numbers in rows 3 and 7 of pool_idxs.
        if (cparams.fused_top_k_mask) {
            ovra_tensor* tk =
                ovra_reshape_4d(ctx0, ovra_cont(ctx0, best), groups, mask->ne[1], mask->ne[2], mask->ne[3]);
            sel = ovra_top_k_mask(ctx0, mask, tk, score, pool->pool_idxs, tail ? pool->tail_idxs : nullptr);
            res->add_fused_op({LLM_FUSED_OP_TOP_K_MASK, sel, il});
        } else {
            ovra_tensor* ids = ovra_reshape_1d(ctx0, ovra_cont(ctx0, best), groups * n_tokens);
            ovra_tensor* c = ovra_get_rows(ctx0, pool->pool_idxs, ids);
            c = ovra_reshape_2d(ctx0, c, kp * groups, n_tokens);
            // The tail adds kpool cells per token, which fills the group held back above: 127 * 4
            // + 4 is again 512, so the list never exceeds top_k.
            if (tail) c = ovra_concat(ctx0, c, pool->tail_idxs, 0);
            sel = build_top_k_mask(mask, c, il);
        }
        cb(sel, "indexer_sel", il);
        return sel;
    }

    // Builds queries and latent key rows the same way for both layer types, then parts ways: a
    // sliding-window layer leaves cache and mask to build_attn_k, while a full-attention layer
    // writes its cache row here, narrows the mask through pooled_indexer and attends with the
    // result.
    ovra_tensor* attention(const murel_layer& l, const hy_layer_ext& e, ovra_tensor* x, ovra_tensor* pos,
                           int il) const {
        const uint32_t i = uint32_t(il);
        const int64_t H = hparams.n_head(i), d_k = hparams.n_embd_head_k_mla();
        const int64_t kv = hparams.n_lora_kv, r = n_rot;
        const float kq_scale = 1.0f / std::sqrt(float(d_k));
        const float freq_base_l = model.get_rope_freq_base(cparams, il);
        ovra_tensor* q_lat = build_norm(build_lora_mm(l.wq_a, x), l.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
        cb(q_lat, "q_resid", il);
        ovra_tensor* q = build_lora_mm(l.wq_b, q_lat);
        const murel_latent::latent_q_parts qp = murel_latent::split_latent_q(ctx0, q, d_k, r, H);
        ovra_tensor* q_nope = qp.nope;
        ovra_tensor* q_pe = qp.pe;
        ovra_tensor* c = build_lora_mm(l.wkv_a_mqa, x);
        const murel_latent::latent_kv_parts kp = murel_latent::split_latent_kv(ctx0, c, kv, r);
        ovra_tensor* kv_c = kp.kv;
        ovra_tensor* k_pe = kp.pe;
        // Pairs are pulled apart before the rotation, on queries and keys alike; doing it on one
        // side only would mix up the dimensions they are compared on.
        if (hparams.use_mrope()) {
            q_pe = deinterleave(q_pe);
            k_pe = deinterleave(k_pe);
        }
        q_pe = build_rope(ovra_cont(ctx0, q_pe), pos, il);
        cb(q_pe, "q_pe", il);
        k_pe = build_rope(ovra_cont(ctx0, k_pe), pos, il);
        cb(k_pe, "k_pe", il);
        kv_c = build_norm(ovra_cont(ctx0, kv_c), l.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
        cb(kv_c, "kv_cmpr", il);
        // The key projection wk_b is applied on the query side, so the keys can stay in the cache
        // as compact latents. wv_b is likewise not applied to V here but handed to the attention
        // call.
        ovra_tensor* Q = murel_latent::build_latent_q(*this, q_nope, q_pe, l.wk_b, il);
        const murel_latent::latent_qkv kvs = murel_latent::build_latent_kv(*this, kv_c, k_pe, il);
        ovra_tensor* K = kvs.k;
        ovra_tensor* V = kvs.v;
        ovra_tensor* att = nullptr;
        if (hparams.is_swa(i)) {
            att = build_attn_k(inp->inp_swa.get(), nullptr, nullptr, nullptr, Q, K, V, nullptr, l.attn_sinks, l.wv_b,
                               kq_scale, il);
        } else {
            llm_graph_input_attn_k_dsa* dsa = inp->inp_dsa.get();
            const murel_kv_cache_context* main = dsa->mctx->get_main();
            // Adding these nodes first fixes their place in the graph ahead of the cache read
            // further down, so get_k sees the rows of the current batch. Only K is stored, as the
            // values are part of the same row.
            ovra_build_forward_expand(gf, Q);
            ovra_build_forward_expand(gf, V);
            ovra_build_forward_expand(gf, K);
            ovra_build_forward_expand(gf, main->cpy_k(ctx0, K, dsa->k_idxs, il));
            ovra_tensor* mask = pooled_indexer(l, e, x, q_lat, pos, freq_base_l, dsa->self_kq_mask.kq_mask, il);
            // The flash attention path takes its mask in half precision; a mask that already has
            // that type is used without a cast.
            if (cparams.flash_attn && mask->type != OVRA_TYPE_F16) mask = ovra_cast(ctx0, mask, OVRA_TYPE_F16);
            ovra_tensor* kc = main->get_k(ctx0, il);
            // The values are the first kv entries of each cached key row, with the rotary part
            // behind them. With kv 512 and r 64 a row holds 576 entries, of which this view
            // exposes 512. It keeps the strides of kc, so it still steps by full rows and copies
            // nothing.
            ovra_tensor* vc = ovra_view_4d(ctx0, kc, kv, kc->ne[1], kc->ne[2], kc->ne[3], kc->nb[1], kc->nb[2],
                                           kc->nb[3], 0);
            att = build_attn_mha(Q, kc, vc, nullptr, mask, nullptr, l.attn_sinks, l.wv_b, hparams.indexer_top_k,
                                 kq_scale, il);
        }
        cb(att, "attn_kqv", il);
        // The gate is computed from the layer input, not from the attention result, and scales
        // every output dimension of every head by a factor between 0 and 1 before the heads are
        // mixed by wo.
        att = ovra_mul(ctx0, att, ovra_sigmoid(ctx0, build_lora_mm(l.attn_gate, x)));
        cb(att, "attn_gated", il);
        ovra_tensor* out = build_norm(build_lora_mm(l.wo, att), l.attn_post_norm, nullptr, LLM_NORM_RMS, il);
        cb(out, "attn_out", il);
        return out;
    }

    // Dense layers return early. The others add two results: the routed experts, possibly run in
    // the latent width, and the shared experts, which read y directly and do not pass through the
    // latent projections.
    ovra_tensor* ffn(const murel_layer& l, ovra_tensor* y, int il) const {
        if (uint32_t(il) < hparams.n_layer_dense_lead) {
            return build_ffn(y, l.ffn_up, nullptr, l.ffn_up_s, l.ffn_gate, nullptr, l.ffn_gate_s, l.ffn_down,
                             nullptr, l.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        }
        // the router always sees the full-width input
        ovra_tensor* logits = build_lora_mm(l.ffn_gate_inp, y);
        cb(logits, "ffn_moe_logits", il);
        ovra_tensor* t = l.ffn_latent_down ? build_lora_mm(l.ffn_latent_down, y) : y;
        // The router weights are passed as null and the finished logits at the end, because t may
        // have the latent width while ffn_gate_inp expects n_embd.
        ovra_tensor* moe = build_moe_ffn(t, nullptr, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps,
                                         l.ffn_exp_probs_b, n_expert, n_expert_used, LLM_FFN_SILU,
                                         hparams.expert_weights_norm, hparams.expert_weights_scale,
                                         hparams.expert_gating_func, il, logits);
        cb(moe, "ffn_moe_out", il);
        // Brings the expert output back to n_embd; without it the sum with the shared experts
        // would not match in width.
        if (l.ffn_latent_up) {
            moe = build_lora_mm(l.ffn_latent_up, moe);
            cb(moe, "ffn_moe_up", il);
        }
        ovra_tensor* sh = build_ffn(y, l.ffn_up_shexp, nullptr, l.ffn_up_shexp_s, l.ffn_gate_shexp, nullptr,
                                    l.ffn_gate_shexp_s, l.ffn_down_shexp, nullptr, l.ffn_down_shexp_s, nullptr,
                                    LLM_FFN_SILU, LLM_FFN_PAR, il);
        cb(sh, "ffn_shexp", il);
        return ovra_add(ctx0, moe, sh);
    }

    explicit graph(const llm_graph_params& params)
        : llm_graph_context(params), m(static_cast<const murel_model_hy_v4_flash&>(model)) {
        hc_config hc;
        hc.n_embd = n_embd;
        hc.hc = hparams.dsv4_hc_mult;
        hc.eps = hparams.hc_eps;
        hc.rms_eps = hparams.f_norm_rms_eps;
        hc.magnitude = hparams.hc_magnitude;
        hc.fusable = true;

        ovra_tensor* inp_pos = llm_build_inp_pos(params);
        // For two tokens the result is t0 t1 y0 y1 x0 x1 t0 t1. The new tensor replaces inp_pos,
        // so every layer and the indexer queries rotate by the same positions.
        if (hparams.use_mrope() && hparams.n_pos_per_embd() == 4) {
            // sections t, y, x, then t again in place of the fourth
            inp_pos = ovra_concat(ctx0, ovra_view_1d(ctx0, inp_pos, 3 * n_tokens, 0),
                                  ovra_view_1d(ctx0, inp_pos, n_tokens, 0), 0);
        }
        inp = build_inp_attn_k_dsa_iswa();
        {
            const murel_kv_cache_context* idx = inp->inp_dsa->mctx->get_idx();
            const int64_t kp = hparams.indexer_kpool;
            // Must stay the same formula as in can_reuse, with whole groups of the cache window
            // plus one entry per possible sequence; if the two differ, a graph is either never
            // reused or reused with the wrong size.
            const int64_t n_pool = int64_t(cparams.n_seq_max) + int64_t(idx->get_n_kv()) / kp;
            auto p = std::make_unique<llm_graph_input_pool>(idx, uint32_t(kp));
            p->pool_idxs = ovra_new_tensor_2d(ctx0, OVRA_TYPE_I32, kp, n_pool);
            p->pool_pos = ovra_new_tensor_1d(ctx0, OVRA_TYPE_I32, n_pool * hparams.n_pos_per_embd());
            p->pool_mask = ovra_new_tensor_2d(ctx0, OVRA_TYPE_F16, n_pool, n_tokens);
            p->tail_idxs = ovra_new_tensor_2d(ctx0, OVRA_TYPE_I32, kp, n_tokens);
            for (ovra_tensor* t : {p->pool_idxs, p->pool_pos, p->pool_mask, p->tail_idxs}) ovra_set_input(t);
            // Ownership moves to the result, which later calls set_input and can_reuse on the
            // object; the raw pointer kept here is just for building the layers.
            pool = static_cast<llm_graph_input_pool*>(res->add_input(std::move(p)));
        }
        ovra_tensor* inp_out_ids = llm_build_inp_out_ids(params);
        const hy_engram_inputs eng = hy_engram_build_inputs(*this, m, inp->inp_dsa->mctx->get_main());
        ovra_tensor* embd = build_inp_embd(model.tok_embd);
        ovra_tensor* X = hc_enter(*this, hc, embd);
        // Counts engram layers, not all layers, since the input rows are stored in the order of
        // the layers that use them. If layers 2 and 5 have a lookup, they take slots 0 and 1. The
        // lookup changes the streams before the attention block reads them.
        size_t slot = 0;
        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            const hy_layer_ext& e = m.ext[size_t(il)];
            if (hparams.is_ple(uint32_t(il))) {
                if (slot < eng.rows.size()) {
                    X = hy_engram_step(*this, m, hc, X, eng.rows[slot], eng.valid[slot], il);
                }
                slot++;
            }
            // Each block reads one n_embd-wide input out of the streams and writes its output back
            // to the same streams with the post weights of that read. The pairs must not be mixed:
            // attention uses X with rd, and the feed-forward block uses X_mid with rf, so it sees
            // what attention wrote.
            hc_read rd = hc_block_read(*this, hc, X, e.hc_attn.fn, e.hc_attn.scale, e.hc_attn.base, il);
            ovra_tensor* x = build_norm(rd.x, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(x, "attn_norm", il);
            ovra_tensor* a = attention(l, e, x, inp_pos, il);
            ovra_tensor* X_mid = hc_write(*this, hc, a, X, rd.post, il);
            cb(X_mid, "hc_attn_out", il);
            hc_read rf = hc_block_read(*this, hc, X_mid, e.hc_ffn.fn, e.hc_ffn.scale, e.hc_ffn.base, il);
            ovra_tensor* y = build_norm(rf.x, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(y, "ffn_norm", il);
            ovra_tensor* f = build_norm(ffn(l, y, il), l.ffn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(f, "ffn_out", il);
            X = hc_write(*this, hc, f, X_mid, rf.post, il);
            cb(X, "l_out", il);
        }
        // If the hidden states of all tokens are wanted, the choice of output rows waits until
        // t_h_nextn is stored; otherwise it happens before the head and saves work on rows nobody
        // reads. Exactly one of the two selections runs, since the ids refer to the full batch and
        // would be wrong on rows already reduced.
        const bool nextn_unmasked = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;
        if (!nextn_unmasked) X = hc_get_rows(*this, hc, X, inp_out_ids);
        // The leading colons pick the free function; inside this nested struct the plain name
        // would find the model's member hc_head, which holds the weights.
        ovra_tensor* h = ::hc_head(*this, hc, X, m.hc_head.fn, m.hc_head.scale, m.hc_head.base);
        h = build_norm(h, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(h, "h_nextn", -1);
        res->t_h_nextn = h;
        if (nextn_unmasked) h = ovra_get_rows(ctx0, h, inp_out_ids);
        cb(h, "result_norm", -1);
        res->t_embd = h;
        ovra_tensor* logits = build_lora_mm(model.output, h);
        cb(logits, "result_output", -1);
        res->t_logits = logits;
        // Expanding from the logits pulls in everything they depend on that the layers have not
        // already added.
        ovra_build_forward_expand(gf, logits);
    }
};

void murel_model_hy_v4_flash::build_arch_graph(const llm_graph_params& params) const {
    // The trailing next-token layers are loaded as unused, and the graph above runs only the main
    // layers, so a request for that graph type is refused before anything is built.
    if (params.gtype == LLM_GRAPH_TYPE_MTP) throw std::runtime_error("hy_v4_flash: the MTP block is not supported yet");
    build_graph_with<graph>(params);
}
