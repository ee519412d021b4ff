// Which sequence memory an inference context gets: the kind and its layer
// filters follow from the architecture, the hyper-parameters and the
// context's parameters.
#include "murel-model.h"
#include "murel-kv-cache.h"
#include "murel-kv-cache-dsa.h"
#include "murel-kv-cache-dsv4.h"
#include "murel-kv-cache-iswa.h"
#include "murel-kv-cache-msa.h"
#include "murel-memory-hybrid-idx.h"
#include "murel-memory-hybrid.h"
#include "murel-memory-recurrent.h"

#include "murel-impl.h"

#include <algorithm>
#include <stdexcept>

// A failure outranks everything, and when both sides failed the status of s0 is the one returned.
// Without a failure, one OK is enough: NO_CHANGE with OK gives OK, while OK with COMPUTE_FAILED
// gives COMPUTE_FAILED. NO_CHANGE is left for the case where neither side reported OK or a
// failure.
murel_memory_status murel_memory_status_combine(murel_memory_status s0, murel_memory_status s1) {
    auto failed = [](murel_memory_status s) {
        return s == MUREL_MEMORY_STATUS_PREPARE_FAILED || s == MUREL_MEMORY_STATUS_COMPUTE_FAILED;
    };
    if (failed(s0)) return s0;
    if (failed(s1)) return s1;
    if (s0 == MUREL_MEMORY_STATUS_OK || s1 == MUREL_MEMORY_STATUS_OK) return MUREL_MEMORY_STATUS_OK;
    return MUREL_MEMORY_STATUS_NO_CHANGE;
}

// Returns string literals, so the caller neither frees nor copies them. The switch has no default;
// a value outside the listed kinds drops out of it and yields "unknown". create_memory puts this
// name into its error message.
const char* murel_memory_kind_name(murel_memory_kind kind) {
    switch (kind) {
        case murel_memory_kind::none: return "none";
        case murel_memory_kind::kv_cache: return "murel_kv_cache";
        case murel_memory_kind::kv_cache_iswa: return "murel_kv_cache_iswa";
        case murel_memory_kind::kv_cache_dsa: return "murel_kv_cache_dsa";
        case murel_memory_kind::kv_cache_msa: return "murel_kv_cache_msa";
        case murel_memory_kind::kv_cache_dsa_iswa: return "murel_kv_cache_dsa_iswa";
        case murel_memory_kind::kv_cache_dsv4: return "murel_kv_cache_dsv4";
        case murel_memory_kind::recurrent: return "murel_memory_recurrent";
        case murel_memory_kind::hybrid: return "murel_memory_hybrid";
        case murel_memory_kind::hybrid_iswa: return "murel_memory_hybrid_iswa";
        case murel_memory_kind::hybrid_idx: return "murel_memory_hybrid_idx";
    }
    return "unknown";
}

// Turns a filter code into a callable over layer indices. The lambdas hold a raw pointer to
// model.hparams, so the model must outlive every filter made here; arch is captured by value.
layer_filter_fn murel_layer_filter_fn(const murel_model& model, murel_layer_filter f) {
    const murel_hparams* hp = &model.hparams;
    const murel_arch_id arch = model.arch;
    switch (f) {
        // Gives an empty function, which is not the same as keep_all: whoever receives it has to
        // test it before calling it.
        case murel_layer_filter::empty: return nullptr;
        case murel_layer_filter::keep_all: return [](int32_t) { return true; };
        case murel_layer_filter::keep_none: return [](int32_t) { return false; };
        case murel_layer_filter::keep_main:
            // Main layers are those below n_layer(); NextN layers start at that index. With
            // n_layer() at 48, layer 47 passes here and layer 48 passes keep_nextn. The cast turns
            // a negative index into a huge one, so -1 fails here but would pass keep_nextn, which
            // has no upper bound.
            return [hp](int32_t il) { return uint32_t(il) < hp->n_layer(); };
        case murel_layer_filter::keep_nextn:
            return [hp](int32_t il) { return uint32_t(il) >= hp->n_layer(); };
        case murel_layer_filter::keep_main_attn:
            return [hp](int32_t il) { return uint32_t(il) < hp->n_layer() && !hp->is_recr(uint32_t(il)); };
        case murel_layer_filter::keep_main_recr:
            return [hp](int32_t il) { return uint32_t(il) < hp->n_layer() && hp->is_recr(uint32_t(il)); };
        case murel_layer_filter::keep_main_attn_idx:
            return [hp](int32_t il) {
                // The bound comes first so that short-circuiting keeps is_recr and is_indexer_full
                // from being asked about a layer at or past n_layer().
                return uint32_t(il) < hp->n_layer() && !hp->is_recr(uint32_t(il)) &&
                       hp->is_indexer_full(uint32_t(il));
            };
        case murel_layer_filter::keep_main_idx:
            return [hp](int32_t il) { return uint32_t(il) < hp->n_layer() && hp->is_indexer_full(uint32_t(il)); };
        case murel_layer_filter::keep_idx:
            // NextN layers have no indexer entry: they count as not indexed.
            return [hp](int32_t il) { return uint32_t(il) < hp->n_layer() && hp->is_indexer_full(uint32_t(il)); };
        case murel_layer_filter::keep_dsa_idx:
            return [hp, arch](int32_t il) {
                // Only LLM_ARCH_GLM_DSA consults the per-layer indexer flag; for another
                // architecture every main layer passes.
                return uint32_t(il) < hp->n_layer() && (arch != LLM_ARCH_GLM_DSA || hp->is_indexer_full(uint32_t(il)));
            };
        case murel_layer_filter::keep_dense_attn:
            // Unlike the keep_main filters, this one and keep_dense_recr have no n_layer() bound.
            // A layer whose n_ff is not zero passes neither of them, so a hybrid memory built with
            // the pair is given no such layer in either part.
            return [hp](int32_t il) { return !hp->is_recr(uint32_t(il)) && hp->n_ff(uint32_t(il)) == 0; };
        case murel_layer_filter::keep_dense_recr:
            return [hp](int32_t il) { return hp->is_recr(uint32_t(il)) && hp->n_ff(uint32_t(il)) == 0; };
    }
    return nullptr;
}

// For each layer the callable answers -1 when the layer keeps its own keys and values, otherwise
// the index of the layer whose cache it reads. It points into model.hparams, so the model must
// outlive it.
layer_reuse_fn murel_layer_reuse_kv_source(const murel_model& model) {
    const murel_hparams* hp = &model.hparams;
    return [hp](int32_t il) { return hp->has_own_kv(uint32_t(il)) ? -1 : hp->kv_source(uint32_t(il)); };
}

// Maps each layer of this model to one of the target's last two layers: with a target of 30
// layers, a sliding-window layer maps to 28 and another to 29. The target's layer count is copied,
// so only this model has to outlive the callable.
layer_share_fn murel_layer_share_target_tail(const murel_model& model, const murel_model& target) {
    const murel_hparams* hp = &model.hparams;
    const uint32_t n_target = target.hparams.n_layer();
    return [hp, n_target](int32_t il) { return int32_t(n_target) - (hp->is_swa(uint32_t(il)) ? 2 : 1); };
}

// The choice, or with `broken` set, the first invariant it finds broken
// (the choice is then of no use); without `broken` a broken one is fatal.
static murel_memory_choice choose(const murel_model& model, const murel_memory_params& mparams,
                                  const murel_cparams& cparams, murel_memory_invariant* broken) {
    using K = murel_memory_kind;
    using I = murel_memory_invariant;
    using F = murel_layer_filter;
    const murel_hparams& hparams = model.hparams;
    const murel_arch_id arch = model.arch;
    // A ctx_type of 1 marks an MTP context, which in many branches below gets memory for the NextN
    // layers instead of the main ones.
    const bool mtp = mparams.ctx_type == 1;
    const bool nextn = hparams.n_layer_nextn > 0;

    // These fields are filled before any branch, so each early return carries them. Later branches
    // override only what differs for them, such as swa_type or reuse_kv_source.
    murel_memory_choice c;
    c.swa_type = hparams.swa_type;
    c.n_swa = hparams.n_swa;
    c.v_trans = !cparams.flash_attn;
    c.offload = cparams.offload_kqv;
    c.unified = cparams.kv_unified;
    c.kv_size = cparams.n_ctx_seq;
    // The recurrent state has at least one cell, even when n_seq_max is 0; with n_seq_max at 4 it
    // has 4.
    c.rs_size = std::max<uint32_t>(1, cparams.n_seq_max);

    // Returns a copy of c, so whatever a branch wrote to c beforehand goes out with it and must be
    // set before this call. Filters that are not passed are reset to empty.
    auto kind = [&c](K k, F f = F::empty, F idx = F::empty) {
        c.kind = k;
        c.filter = f;
        c.filter_idx = idx;
        return c;
    };
    auto hybrid = [&c](K k, F attn, F recr, F idx = F::empty) {
        c.kind = k;
        c.filter = attn;
        c.filter_recr = recr;
        c.filter_idx = idx;
        return c;
    };
    // On a failed condition this aborts when broken is null; otherwise it records the invariant
    // and returns false, and the caller must return at once. It writes nothing on success, so the
    // caller of choose has to initialise the variable.
    auto holds = [broken](bool ok, I which, const char* condition) {
        if (ok) return true;
        if (broken == nullptr) OVRA_ABORT("OVRA_ASSERT(%s) failed", condition);
        *broken = which;
        return false;
    };
    auto require_swa = [&]() {
        return holds(hparams.swa_type != MUREL_SWA_TYPE_NONE, I::swa_type, "hparams.swa_type != MUREL_SWA_TYPE_NONE");
    };

    // These two tests stand before the switch because they depend on hyper-parameters as well as
    // the architecture. LFM2 needs both a non-causal model and a positive n_layer_decision, while
    // LFM3 needs only the first; otherwise both go on to the general rules.
    if (arch == LLM_ARCH_LFM2 && !hparams.causal_attn && hparams.n_layer_decision > 0) return kind(K::none);
    if (arch == LLM_ARCH_LFM3 && !hparams.causal_attn) return kind(K::none);

    // Architectures with a fixed choice return from inside this switch. Those that break out,
    // including DFLASH without its special hyper-parameters, are decided by the recurrent, hybrid
    // and attention-only rules further down.
    switch (arch) {
        case LLM_ARCH_BERT:
        case LLM_ARCH_MODERN_BERT:
        case LLM_ARCH_NOMIC_BERT:
        case LLM_ARCH_NOMIC_BERT_MOE:
        case LLM_ARCH_NEO_BERT:
        case LLM_ARCH_JINA_BERT_V2:
        case LLM_ARCH_JINA_BERT_V3:
        case LLM_ARCH_EUROBERT:
        case LLM_ARCH_CLEF:
        case LLM_ARCH_GEMMA_EMBEDDING:
        case LLM_ARCH_GEMMA_EMBEDDING2:
        case LLM_ARCH_WAVTOKENIZER_DEC:
        case LLM_ARCH_DREAM:
        case LLM_ARCH_LLADA:
        case LLM_ARCH_LLADA_MOE:
        case LLM_ARCH_RND1:
        case LLM_ARCH_KOKORO:
        case LLM_ARCH_TINY_VOCA:
            // For this kind create_memory returns a null pointer, so such a context runs with no
            // memory object, whatever its context type.
            return kind(K::none);
        case LLM_ARCH_MINIMAX_M3:
            return kind(K::kv_cache_msa, F::empty, F::keep_main_idx);
        case LLM_ARCH_DEEPSEEK32:
        case LLM_ARCH_GLM_DSA:
            // An MTP context needs only the NextN layers, and they get a plain cache. Without
            // NextN layers the context type makes no difference and the DSA cache is used; its
            // main filter then stays empty, as there is nothing to exclude.
            if (mtp && nextn) return kind(K::kv_cache, F::keep_nextn);
            return kind(K::kv_cache_dsa, nextn ? F::keep_main : F::empty, F::keep_dsa_idx);
        case LLM_ARCH_MISTRAL_LARGE4:
            // Makes create_memory pass the layer reuse callback to the cache, so layers without
            // their own keys and values point at their source layer.
            c.reuse_kv_source = true;
            return kind(K::kv_cache_dsa, F::empty, F::keep_idx);
        case LLM_ARCH_GLM5_NEXT:
            // This exception does not go through holds, so murel_memory_broken_invariant can throw
            // it too when it is asked about an MTP context.
            if (mtp && !nextn) throw std::runtime_error("GLM5-Next MTP requires the NextN block, convert without --no-mtp");
            // The NextN layers go to the attention and indexer parts, and keep_none leaves the
            // recurrent part without layers.
            if (mtp) return hybrid(K::hybrid_idx, F::keep_nextn, F::keep_none, F::keep_nextn);
            return hybrid(K::hybrid_idx, F::keep_main_attn, F::keep_main_recr, F::keep_main_attn_idx);
        case LLM_ARCH_MOSHI:
            // Replaces the window type of the hyper-parameters and returns directly, so the check
            // further down that a plain cache has no sliding-window layer is not applied.
            c.swa_type = MUREL_SWA_TYPE_STANDARD;
            return kind(K::kv_cache);
        case LLM_ARCH_HY_V4:
            if (hparams.indexer_top_k == 0) return kind(K::kv_cache);
            return kind(K::kv_cache_dsa, F::empty, F::keep_idx);
        case LLM_ARCH_DOTS3NOTE:
        case LLM_ARCH_HY_V4_FLASH:
            // Here c is returned only to leave the function: broken has been set and the content
            // of c has no meaning.
            if (!require_swa()) return c;
            if (mtp && nextn) return kind(K::kv_cache, F::keep_nextn);
            return kind(K::kv_cache_dsa_iswa, nextn ? F::keep_main : F::empty, F::keep_main_idx);
        case LLM_ARCH_DEEPSEEK4:
        case LLM_ARCH_DEEPSEEK41:
            if (!require_swa()) return c;
            // The context type alone decides here; the presence of NextN layers is not tested as
            // it is in the cases above.
            if (mtp) return kind(K::kv_cache_iswa, F::keep_nextn);
            return kind(K::kv_cache_dsv4);
        case LLM_ARCH_DFLASH:
            if (hparams.dsv4_hc_mult > 0 || hparams.n_lora_kv > 0) {
                if (!require_swa()) return c;
                return kind(K::kv_cache_iswa);
            }
            break;
        default:
            break;
    }

    // For these architectures an MTP context skips the hybrid branch and ends in the
    // attention-only rules, with a cache limited to the NextN layers. mtp_dense has the same
    // effect for NEMOTRON_H_MOE.
    const bool mtp_split = mtp && (arch == LLM_ARCH_QWEN3NEXT || arch == LLM_ARCH_QWEN35 ||
                                   arch == LLM_ARCH_QWEN35MOE || arch == LLM_ARCH_BAILINGMOE3);
    const bool mtp_dense = mtp && arch == LLM_ARCH_NEMOTRON_H_MOE;

    // Tested ahead of the hybrid rules and without looking at the MTP flags, so a recurrent
    // architecture gets this memory for either context type.
    if (llm_arch_is_recurrent(arch)) return kind(K::recurrent);

    if (llm_arch_is_hybrid(arch) && !mtp_split && !mtp_dense) {
        bool use_idx = false;
        F attn = F::empty, recr = F::empty, idx = F::empty;
        switch (arch) {
            case LLM_ARCH_KIMI_K31:
                use_idx = true;
                attn = F::keep_main_attn;
                recr = F::keep_main_recr;
                idx = F::keep_main_attn_idx;
                break;
            case LLM_ARCH_QWEN4EXP:
                use_idx = true;
                attn = F::keep_main_attn;
                recr = F::keep_main_recr;
                idx = hparams.indexer_head_size > 0 ? F::keep_main_attn : F::empty;
                if (mtp) {
                    attn = F::keep_nextn;
                    recr = F::keep_none;
                    // An empty indexer filter has to stay empty: it records that indexer_head_size
                    // is 0.
                    if (idx != F::empty) idx = F::keep_nextn;
                }
                break;
            case LLM_ARCH_FALCON_H1:
            case LLM_ARCH_INKLING2:
            case LLM_ARCH_INKLING2_LOOP:
            case LLM_ARCH_ZAYA1:
                // Every layer goes into both parts, because the filters of the two parts are
                // independent and need not divide the layers between them.
                attn = F::keep_all;
                recr = F::keep_all;
                break;
            case LLM_ARCH_NEMOTRON_H:
            case LLM_ARCH_NEMOTRON_H_MOE:
                attn = F::keep_dense_attn;
                recr = F::keep_dense_recr;
                break;
            case LLM_ARCH_QWEN3NEXT:
            case LLM_ARCH_QWEN35:
            case LLM_ARCH_QWEN35MOE:
            case LLM_ARCH_CLOVER_MOE:
            case LLM_ARCH_MINIMAX_01:
            case LLM_ARCH_ZONOS3:
                attn = F::keep_main_attn;
                recr = F::keep_main_recr;
                break;
            // Other hybrid architectures keep empty filters, so the memory receives null callables
            // for both parts.
            default:
                break;
        }
        // The sliding window is tested first and wins over use_idx; the indexer filter chosen
        // above is then dropped.
        if (hparams.swa_type != MUREL_SWA_TYPE_NONE) return hybrid(K::hybrid_iswa, attn, recr);
        if (use_idx) return hybrid(K::hybrid_idx, attn, recr, idx);
        return hybrid(K::hybrid, attn, recr);
    }

    // attention only
    c.reuse_kv_source = arch == LLM_ARCH_GEMMA3N || arch == LLM_ARCH_GEMMA4;
    F filter = (mtp_split || mtp_dense) ? F::keep_nextn : F::empty;
    // Overrides the filter from the line above when the model has both main and NextN layers and
    // no_rope_layer is negative. With n_layer() at 48 and one NextN layer, an ordinary context
    // keeps layers 0 to 47 and an MTP context keeps layer 48.
    if (nextn && hparams.n_layer() != 0 && hparams.no_rope_layer < 0) filter = mtp ? F::keep_nextn : F::keep_main;
    if (hparams.swa_type != MUREL_SWA_TYPE_NONE) {
        // The window type and the per-layer flags must agree: a window type needs at least one
        // sliding-window layer, and the plain cache below requires that there is none.
        if (!holds(hparams.is_swa_any(), I::swa_layer, "hparams.is_swa_any()")) return c;
        c.share_target_tail = arch == LLM_ARCH_GEMMA4_ASSISTANT;
        return kind(K::kv_cache_iswa, filter);
    }
    if (!holds(!hparams.is_swa_any(), I::no_swa_layer, "!hparams.is_swa_any()")) return c;
    // Clears the flag that GEMMA3N or GEMMA4 may have set, since create_memory gives the plain
    // cache no reuse callback.
    c.reuse_kv_source = false;
    return kind(K::kv_cache, filter);
}

murel_memory_choice murel_memory_choose(const murel_model& model, const murel_memory_params& mparams,
                                        const murel_cparams& cparams) {
    return choose(model, mparams, cparams, nullptr);
}

// Runs the same decision as a dry run and builds no memory. The default cparams cannot change the
// answer, because the branches and checks of choose depend only on the architecture, the
// hyper-parameters and ctx_type. Returns none when each check on the path taken holds.
murel_memory_invariant murel_memory_broken_invariant(const murel_model& model, int32_t ctx_type) {
    murel_memory_params mparams = {OVRA_TYPE_F16, OVRA_TYPE_F16, false, ctx_type, nullptr, true};
    murel_memory_invariant broken = murel_memory_invariant::none;
    choose(model, mparams, murel_cparams{}, &broken);
    return broken;
}

// Builds the memory that murel_memory_choose picked. The result comes from a plain new, so the
// caller owns it, and it is null for a model without memory. The filters and the reuse callback
// point into this model, which must therefore outlive the memory.
murel_memory_i* murel_model::create_memory(const murel_memory_params& mparams, const murel_cparams& cparams) const {
    const murel_memory_choice c = murel_memory_choose(*this, mparams, cparams);
    if (c.kind == murel_memory_kind::none) return nullptr;
    using K = murel_memory_kind;
    const bool na = mparams.no_alloc;
    auto filt = [this](murel_layer_filter f) { return murel_layer_filter_fn(*this, f); };
    auto reuse = [&]() -> layer_reuse_fn { return c.reuse_kv_source ? murel_layer_reuse_kv_source(*this) : nullptr; };
    switch (c.kind) {
        case K::kv_cache:
            return new murel_kv_cache(*this, na, hparams, mparams.type_k, mparams.type_v, c.v_trans, c.offload,
                                      c.unified, c.kv_size, cparams.n_seq_max, c.n_swa, c.swa_type, nullptr,
                                      filt(c.filter), nullptr, nullptr, "", false);
        case K::recurrent:
            // The recurrent state uses F32 whatever type_k and type_v say, and so do the recurrent
            // parts of the hybrid kinds; the requested types apply to attention caches only.
            return new murel_memory_recurrent(*this, na, OVRA_TYPE_F32, OVRA_TYPE_F32, c.offload, c.rs_size,
                                              cparams.n_seq_max, cparams.n_rs_seq, false, nullptr);
        case K::hybrid:
            return new murel_memory_hybrid(*this, na, mparams.type_k, mparams.type_v, c.v_trans, c.kv_size, c.n_swa,
                                           c.swa_type, OVRA_TYPE_F32, OVRA_TYPE_F32, c.rs_size, cparams.n_seq_max,
                                           cparams.n_rs_seq, cparams.rs_replay, c.offload, c.unified,
                                           filt(c.filter), filt(c.filter_recr));
        case K::hybrid_idx:
            return new murel_memory_hybrid_idx(*this, na, mparams.type_k, mparams.type_v, c.v_trans, c.kv_size,
                                               c.n_swa, c.swa_type, OVRA_TYPE_F32, OVRA_TYPE_F32, c.rs_size,
                                               cparams.n_seq_max, cparams.n_rs_seq, cparams.rs_replay, c.offload,
                                               c.unified, filt(c.filter), filt(c.filter_recr), filt(c.filter_idx));
        case K::hybrid_iswa:
            // The sliding-window kinds take swa_full and n_ubatch where the single-cache kinds
            // take c.n_swa and c.swa_type.
            return new murel_memory_hybrid_iswa(*this, na, mparams.type_k, mparams.type_v, c.v_trans,
                                                mparams.swa_full, c.kv_size, cparams.n_ubatch, OVRA_TYPE_F32,
                                                OVRA_TYPE_F32, c.rs_size, cparams.n_seq_max, cparams.n_rs_seq,
                                                c.offload, c.unified, filt(c.filter), filt(c.filter_recr));
        case K::kv_cache_iswa: {
            murel_kv_cache_iswa* share_src = nullptr;
            layer_share_fn share = nullptr;
            if (c.share_target_tail) {
                // The cast gives null both when no other memory was passed and when it is of
                // another kind, so one test covers both. The target model is checked as well
                // because it is dereferenced right after to read its layer count.
                share_src = dynamic_cast<murel_kv_cache_iswa*>(mparams.other_memory);
                if (share_src == nullptr || cparams.ctx_other_model == nullptr) {
                    throw std::runtime_error("create_memory: this model shares the KV cache of its target context, "
                                             "which has none of the right kind");
                }
                share = murel_layer_share_target_tail(*this, *cparams.ctx_other_model);
            }
            // Without sharing, share_src and share are both still null here and the cache stands
            // on its own.
            return new murel_kv_cache_iswa(*this, na, mparams.type_k, mparams.type_v, c.v_trans, c.offload,
                                           mparams.swa_full, c.unified, c.kv_size, cparams.n_seq_max,
                                           cparams.n_ubatch, share_src, filt(c.filter), reuse(), share);
        }
        case K::kv_cache_dsa:
            return new murel_kv_cache_dsa(*this, na, mparams.type_k, mparams.type_v, c.v_trans, c.offload, c.unified,
                                          c.kv_size, cparams.n_seq_max, c.n_swa, c.swa_type, filt(c.filter),
                                          filt(c.filter_idx), reuse());
        case K::kv_cache_dsa_iswa:
            return new murel_kv_cache_dsa_iswa(*this, na, mparams.type_k, mparams.type_v, c.v_trans, c.offload,
                                               mparams.swa_full, c.unified, c.kv_size, cparams.n_seq_max,
                                               cparams.n_ubatch, filt(c.filter), filt(c.filter_idx), nullptr);
        case K::kv_cache_msa:
            return new murel_kv_cache_msa(*this, na, mparams.type_k, mparams.type_v, c.v_trans, c.offload, c.unified,
                                          c.kv_size, cparams.n_seq_max, c.n_swa, c.swa_type, filt(c.filter),
                                          filt(c.filter_idx), nullptr);
        case K::kv_cache_dsv4:
            return new murel_kv_cache_dsv4(*this, na, mparams.type_k, mparams.type_v, c.v_trans, c.offload,
                                           mparams.swa_full, c.kv_size, cparams.n_seq_max, cparams.n_ubatch,
                                           cparams.n_rs_seq, filt(c.filter), reuse());
        default:
            break;
    }
    // The other kinds come with their own memories.
    throw std::runtime_error(std::string("create_memory: memory kind ") + murel_memory_kind_name(c.kind) +
                             " is not available in this build");
}
