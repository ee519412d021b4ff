// The block drafter: hyper-parameters, variant and target-family choice,
// tensors, the graph base, the plain block-draft graph and the encoder graph.
#include "dflash.h"

#include "deepseek4.h"

#include "graph-helpers.h"
#include "murel-impl.h"
#include "murel-kv-cache-iswa.h"
#include "murel-kv-cache.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

// Every rejection in the loading and checking functions goes through here, so a bad model surfaces
// as a catchable std::runtime_error. The noreturn mark lets callers use it in a branch without
// returning a value afterwards.
[[noreturn]] void refuse(const std::string& what) { throw std::runtime_error(what); }

}  // namespace

// ---- hyper-parameters ----

uint32_t murel_model_dflash::graph_nodes_per_tensor() const {
    // The tests run in order, so a hyper-connection draft gets 32 whatever its selector rank is.
    // With a selector the budget grows with the block: a size of 16 gives 12 * 2 = 24, while sizes
    // below 16, including an unset 0, give 12 because the quotient is raised to at least 1.
    if (hparams.dsv4_hc_mult > 0) return 32;
    if (hparams.selector_rank == 0) return 8;
    return 12 * std::max<uint32_t>(1, hparams.dflash_block_size / 8);
}

// Reads the metadata in dependent steps: shared scalars, then the variant, then the tapped target
// layers, then the target family. The variant and the family are separate choices; the first
// selects the extra tensors and heads, the second the shape of the layer stack. The final check
// needs both, so it stays at the end.
void murel_model_dflash::load_arch_hparams(murel_model_loader& ml) {
    const char* fn = "load_arch_hparams";
    murel_hparams& hp = hparams;

    ml.get_key_f32(LLM_KV_EMBEDDING_SCALE, hp.f_embedding_scale, false);
    ml.get_key_f32(LLM_KV_ATTENTION_SCALE, hp.f_attention_scale, false);
    ml.get_key_f32(LLM_KV_ATTENTION_VALUE_SCALE, hp.f_attn_value_scale, false);
    hp.ffn_act_type = LLM_FFN_SILU;
    std::string act;
    // A file without the key keeps the SiLU set above. An unknown name is refused rather than
    // ignored, because running the feed-forward with the wrong activation would give plausible but
    // wrong drafts.
    if (ml.get_key_str(LLM_KV_HIDDEN_ACTIVATION, act, false)) {
        if (act == "silu") {
            hp.ffn_act_type = LLM_FFN_SILU;
        } else if (act == "gelu" || act == "gelu_pytorch_tanh") {
            hp.ffn_act_type = LLM_FFN_GELU;
        } else if (act == "swigluoai") {
            hp.ffn_act_type = LLM_FFN_SWIGLU_OAI_MOE;
        } else {
            refuse("unsupported DFlash hidden activation: " + act);
        }
    }

    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_f32(LLM_KV_LOGIT_SCALE, hp.f_logit_scale, false);
    // Zero means no cap: build_output applies the tanh squash for positive values only, so the
    // reset makes a missing key mean uncapped.
    hp.f_final_logit_softcapping = 0.0f;
    ml.get_key_f32(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hp.f_final_logit_softcapping, false);
    ml.get_key_or_arr_i32_4(LLM_KV_ROPE_DIMENSION_SECTIONS, hp.rope_sections, 4, false);

    ml.get_key_u32(LLM_KV_BLOCK_SIZE, hp.dflash_block_size, false);
    ml.get_key_u32(LLM_KV_CONV_KERNEL_SIZE, hp.conv_kernel_size, false);
    ml.get_key_u32(LLM_KV_CONV_GROUP_SIZE, hp.conv_group_size, false);
    ml.get_key_u32(LLM_KV_SELECTOR_RANK, hp.selector_rank, false);
    ml.get_key_u32(LLM_KV_SELECTOR_TOP_K, hp.selector_top_k, false);

    // The variant follows the tensors the file holds; the first match wins.
    const bool has_markov = ml.get_tensor_meta("markov_w1.weight") != nullptr;
    const bool has_selector = ml.get_tensor_meta("selector_hidden.weight") != nullptr;
    // This variant is recognised by a metadata key instead of a tensor. The read happens before
    // the branches below, so the value lands in hp even when one of the earlier variants wins.
    const bool has_lilicorr = ml.get_key_u32(LLM_KV_LILICORR_HIDDEN_SIZE, hp.lilicorr_hidden_size, false);
    if (has_markov) {
        variant = VARIANT_DSPARK;
        ml.get_key_bool(LLM_KV_HAS_MARKOV_CONTEXT, hp.has_markov_context, false);
        // The two statements in the file contradict each other here: the norm tensor is present
        // but the flag that turns the context path on is not. Loading stops instead of silently
        // dropping the tensor.
        if (!hp.has_markov_context && ml.get_tensor_meta("markov_ctx_norm.weight") != nullptr) {
            refuse("DSpark model has 'markov_ctx_norm.weight' but 'has_markov_context' is not true in OKTO metadata");
        }
    } else if (has_selector) {
        variant = VARIANT_DFLASH2;
        ml.get_key_bool(LLM_KV_SELECTOR_SOFTCAP_AFTER_CORRECTION, hp.selector_softcap_after_correction, false);
    } else if (has_lilicorr) {
        variant = VARIANT_LILICORR;
        check_lilicorr_metadata(ml);
    } else {
        variant = VARIANT_DFLASH;
    }

    // The list is required even when a tap table for the current depth is about to replace it.
    if (!ml.get_arr_i32(LLM_KV_TARGET_LAYERS, target_layer_ids, false)) {
        refuse("DFlash model requires 'target_layers' in OKTO metadata");
    }
    // The tap table of the target's loop depth, when the file has one, replaces the list.
    const char* depth = std::getenv("VELOTUNE_LOOP_DEPTH");
    // The environment variable supplies the suffix of the key, with "2" when it is unset. A value
    // with no matching table in the file leaves the list from target_layers in force.
    const std::string tap_key = std::string("velotune.brisk.draft_taps.") + (depth ? depth : "2");
    std::vector<int32_t> taps;
    if (ml.get_arr_by_name(tap_key, taps, false)) target_layer_ids = taps;
    // Runs after the possible replacement so that both sources are covered. check_target later
    // casts the ids to unsigned and relies on this test having removed negative ones.
    for (int32_t t : target_layer_ids) {
        if (t < 0) refuse(murel_format("DFlash target layer %d is negative", t));
    }

    // A row of target features is the tapped layers' hidden rows laid end to end, so five taps at
    // a hidden size of 1024 make 5120 floats. build_target_kv splits the row again by the same two
    // factors, so this must follow the last change to target_layer_ids.
    hp.n_embd_inp_override = uint32_t(target_layer_ids.size()) * hp.n_embd;

    std::string list;
    for (size_t i = 0; i < target_layer_ids.size(); ++i) {
        list += (i ? ", " : "") + std::to_string(target_layer_ids[i]);
    }
    MUREL_LOG_INFO("%s: DFlash extract_layers = [%s]\n", fn, list.c_str());

    ml.get_key_u32(LLM_KV_HYPER_CONNECTION_COUNT, hp.dsv4_hc_mult, false);
    // The family is picked by which metadata exists: a hyper-connection count comes first, then a
    // KV LoRA rank, and otherwise the draft has its own layer shape. The single-pass flag is
    // filled by the call on the next line, so the family can be set only after it.
    if (hp.dsv4_hc_mult > 0) {
        load_hparams_dsv4_draft(ml);
        target_family = hp.dsv4_hc_single_pass ? FAMILY_DSV41 : FAMILY_DSV4;
    } else if (ml.get_key_u32(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv, false)) {
        ml.get_key_u32(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hp.n_embd_head_k_mla_impl);
        ml.get_key_u32(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hp.n_embd_head_v_mla_impl);
        ml.get_key_f32(LLM_KV_ROPE_SCALING_YARN_LOG_MULTIPLIER, hp.rope_yarn_log_mul, false);
        ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
        if (hp.n_swa == 0) refuse("DSpark Mistral Large 4 draft expects a sliding window");
        // The compressed KV part and the rope part share one key row, matching the r_kv + n_rot
        // outputs of wkv_a_mqa in load_layers_mistral_large4. A rank of 448 with 64 rope
        // dimensions needs a key length of 512.
        if (hp.n_lora_kv + hp.n_rot(0) != hp.n_embd_head_k(0)) {
            refuse("DSpark Mistral Large 4 draft expects key_length == kv_lora_rank + rope dim");
        }
        // The zero test has to come before this increment, since afterwards a missing window would
        // look like a window of one.
        hp.n_swa += 1;
        hp.swa_type = MUREL_SWA_TYPE_STANDARD;
        hp.set_swa_pattern(0);
        // Marks all layers as windowed, overriding whatever pattern the call above left. The loop
        // covers n_layer_all, which is also the size used for draft_layers.
        for (uint32_t il = 0; il < hp.n_layer_all; ++il) hp.swa_layers[il] = 1;
        target_family = FAMILY_MISTRAL_LARGE4;
        hp.rope_freq_base_train_swa = hp.rope_freq_base_train;
        hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
    } else {
        ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa, false);
        // A window is optional for this family, but once a file declares one, its per-layer
        // pattern is read as a required key. The windowed layers then share the rope base and
        // scale of the others.
        if (hp.n_swa > 0) {
            hp.swa_type = MUREL_SWA_TYPE_STANDARD;
            ml.get_arr_u32_512(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers, true);
            hp.rope_freq_base_train_swa = hp.rope_freq_base_train;
            hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
        }
    }

    ml.get_key_or_arr_u32(LLM_KV_ATTENTION_ROPE_PATTERN, hp.rope_pattern, hp.n_layer(), false);
    type = 0;
    check_draft_hparams();
}

// Reads everything first and validates afterwards, so the checks at the end see the final values.
// It leaves the choice between the two related families to the caller, which reads
// dsv4_hc_single_pass once this returns.
void murel_model_dflash::load_hparams_dsv4_draft(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_u32(LLM_KV_ATTENTION_Q_LORA_RANK, hp.n_lora_q);
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key_f32(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale);
    ml.get_key_bool(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm);
    uint32_t gating = 0;
    ml.get_key_u32(LLM_KV_EXPERT_GATING_FUNC, gating);
    hp.expert_gating_func = int32_t(gating);
    ml.get_key_or_arr_f32(LLM_KV_SWIGLU_CLAMP_EXP, hp.swiglu_clamp_exp, hp.n_layer_all);
    // Without clamps of their own the shared experts take over the limits just read for the routed
    // experts, so the order of the two reads matters.
    if (!ml.get_key_or_arr_f32(LLM_KV_SWIGLU_CLAMP_SHEXP, hp.swiglu_clamp_shexp, hp.n_layer_all, false)) {
        hp.swiglu_clamp_shexp = hp.swiglu_clamp_exp;
    }
    ml.get_key_u32(LLM_KV_ATTENTION_OUTPUT_GROUP_COUNT, hp.dsv4_o_group_count);
    ml.get_key_u32(LLM_KV_ATTENTION_OUTPUT_LORA_RANK, hp.dsv4_o_lora_rank);
    ml.get_key_u32(LLM_KV_HYPER_CONNECTION_SINKHORN_ITERATIONS, hp.hc_sinkhorn_iterations);
    ml.get_key_f32(LLM_KV_HYPER_CONNECTION_EPSILON, hp.hc_eps);
    // Clearing first makes a file without the key mean no compression in any layer, which is what
    // the loop below demands.
    hp.dsv4_compress_ratios.fill(0);
    ml.get_arr_u32_512(LLM_KV_ATTENTION_COMPRESS_RATIOS, hp.dsv4_compress_ratios, false);
    ml.get_key_bool(LLM_KV_HYPER_CONNECTION_SINGLE_PASS, hp.dsv4_hc_single_pass, false);

    // Checks a malformed file can reach are load failures, not process ends.
    if (hp.dsv4_o_group_count == 0) refuse("DSpark DSV4 draft expects hparams.dsv4_o_group_count > 0");
    if (hp.expert_gating_func != LLM_EXPERT_GATING_FUNC_SQRT_SOFTPLUS) {
        refuse("DSpark DSV4 draft expects sqrtsoftplus MoE scoring");
    }
    for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
        if (hp.dsv4_compress_ratios[il] != 0) refuse("DSpark DSV4 draft expects uncompressed attention on all stages");
    }
    if (hp.n_swa == 0) refuse("DSpark DSV4 draft expects hparams.n_swa > 0");
    // The window grows by one in the single-pass form only, and after the zero test, so that a
    // window of 0 is still refused and does not slip through as 1.
    if (hp.dsv4_hc_single_pass) hp.n_swa += 1;
    hp.swa_type = MUREL_SWA_TYPE_STANDARD;
    for (uint32_t il = 0; il < hp.n_layer_all; ++il) hp.swa_layers[il] = 1;
    hp.rope_freq_base_train_swa = hp.rope_freq_base_train;
    hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
}

void murel_model_dflash::check_draft_hparams() const {
    const murel_hparams& hp = hparams;
    // The other families have their own shape checks in their loaders, so the rules below bind
    // only the draft's own layer stack.
    if (target_family != FAMILY_OWN) return;
    const uint32_t n_head = hp.n_head(0), n_head_kv = hp.n_head_kv(0);
    // Each KV head must serve a whole number of query heads: 32 query and 8 KV heads pass with
    // four each, while 32 and 12 fail with a remainder of 8. The zero tests come first so that the
    // remainder never divides by zero.
    if (n_head == 0 || n_head_kv == 0 || n_head % n_head_kv != 0) {
        refuse(murel_format("DFlash draft expects attention heads: %u query and %u KV heads", n_head, n_head_kv));
    }
    // load_layers_dflash takes its tensor shapes from layer 0 and the graph reshapes with one head
    // size and count for the whole stack. A layer that differed would get wrong shapes, so
    // uniformity is enforced here.
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        if (hp.n_head(il) != n_head || hp.n_head_kv(il) != n_head_kv) {
            refuse(murel_format("DFlash draft expects the same heads in every layer (layer %u differs)", il));
        }
        if (hp.n_embd_head_v(il) != hp.n_embd_head_k(il) || hp.n_embd_head_k(il) != hp.n_embd_head_k(0)) {
            refuse("DFlash draft expects n_embd_head == hparams.n_embd_head_k() in every layer");
        }
    }
    if (variant == VARIANT_DSPARK && hp.dflash_block_size == 0) {
        refuse("DSpark draft requires 'dflash.block_size' in OKTO metadata");
    }
}

// ---- tensors ----

namespace {

murel_tensor_name_format tn(murel_arch_id arch, murel_tensor_id id, const char* suffix = nullptr, int bid = -1) {
    return murel_tensor_name_format(arch, id, suffix, bid);
}

}  // namespace

// Creates the tensors from the outside in: shared embeddings and id map, variant extras, the
// target projection, the output head, then the layer stack. The id map must come before the head
// because it decides how many rows the head has. The closing check looks at which optional tensors
// turned up.
void murel_model_dflash::load_arch_tensors(murel_model_loader& loader) {
    const char* fn = "load_arch_tensors";
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_vocab = hp.n_vocab;
    const int opt = TENSOR_FLAG_OPTIONAL;
    // Sized before any loader runs, because the layer loaders write into it by index next to the
    // base class's layers.
    draft_layers.assign(hp.n_layer_all, draft_layer{});

    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab}, opt);

    int64_t n_vd = n_vocab;
    // A draft may score a reduced vocabulary, and this map gives the target token id of each draft
    // id. With 8000 entries and a vocabulary of 32000, the head has 8000 rows and build_output
    // spreads its scores back over 32000 columns.
    if (const ovra_tensor* meta = loader.get_tensor_meta("d2t")) {
        n_vd = ovra_nelements(meta);
        d2t = create_tensor(tn(arch, LLM_TENSOR_D2T), {n_vd}, 0);
        // load_tensors copies the map into a vector of int64_t sized by element count, so another
        // element type would make that copy the wrong length.
        if (d2t->type != OVRA_TYPE_I64) refuse("DFlash 'd2t' must hold 64-bit integers");
        MUREL_LOG_INFO("%s: DFlash using d2t mapping (draft_vocab_size = %lld)\n", fn, (long long) n_vd);
    }

    switch (variant) {
        case VARIANT_DFLASH2: load_tensors_dflash2(); break;
        case VARIANT_DSPARK: load_tensors_dspark(n_vd); break;
        case VARIANT_LILICORR: load_tensors_lilicorr(loader); break;
        default: break;
    }

    // Mixing weights in the first layer mean the layers combine the tapped rows themselves, so the
    // shared projection and its norm become optional. Without them both are required, as
    // build_target_features depends on them.
    const bool mixing = loader.get_tensor_meta("blk.0.ctx_mix.weight") != nullptr;
    const int64_t w = hp.n_embd_inp_ext();
    const int fc_flags = mixing ? opt : 0;
    fc = create_tensor(tn(arch, LLM_TENSOR_FC, "weight"), {w, n_embd}, fc_flags);
    output_norm_enc = create_tensor(tn(arch, LLM_TENSOR_ENC_OUTPUT_NORM, "weight"), {n_embd}, fc_flags);
    fc_s = create_tensor(tn(arch, LLM_TENSOR_FC, "scale"), {1}, opt);
    fc_in_s = create_tensor(tn(arch, LLM_TENSOR_FC, "input_scale"), {1}, opt);

    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    tok_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_TOKEN_EMBD_NORM, "weight"), {n_embd}, opt);
    // Optional like the token embeddings: a draft without its own head borrows the target's
    // through dflash_output_proj, and check_target confirms beforehand that the borrowed one fits.
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n_embd, n_vd}, opt);

    switch (target_family) {
        case FAMILY_DSV4:
        case FAMILY_DSV41: load_layers_dsv4(); break;
        case FAMILY_MISTRAL_LARGE4: load_layers_mistral_large4(); break;
        default: load_layers_dflash(); break;
    }
    check_draft_tensors();
}

// Dimensions are taken from layer 0 and used for the whole stack, which check_draft_hparams has
// made valid. Optional tensors that are absent stay null, and the graph code branches on those
// pointers.
void murel_model_dflash::load_layers_dflash() {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, hk = hp.n_embd_head_k(0), n_head = hp.n_head(0);
    const int64_t n_k = hp.n_embd_k_gqa(0), n_v = hp.n_embd_v_gqa(0), n_ff = hp.n_ff(0);
    const int64_t n_taps = int64_t(target_layer_ids.size());
    const int opt = TENSOR_FLAG_OPTIONAL;
    for (uint32_t i = 0; i < hp.n_layer(); ++i) {
        const int il = int(i);
        murel_layer& l = layers[i];
        draft_layer& d = draft_layers[i];
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        l.wq = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q, "weight", il), {n_embd, hk * n_head}, 0);
        l.wk = create_tensor(tn(arch, LLM_TENSOR_ATTN_K, "weight", il), {n_embd, n_k}, 0);
        // When this is absent, the graph reuses the key projection as the value and gives it a
        // weightless norm.
        l.wv = create_tensor(tn(arch, LLM_TENSOR_ATTN_V, "weight", il), {n_embd, n_v}, opt);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {hk * n_head, n_embd}, 0);
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {hk}, 0);
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {hk}, 0);
        l.attn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), {n_embd}, opt);
        l.ffn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_FFW_NORM, "weight", il), {n_embd}, opt);
        d.layer_out_scale = create_tensor(tn(arch, LLM_TENSOR_LAYER_OUTPUT_SCALE, "weight", il), {1}, opt);
        // One factor per rotated pair, hence half the head size. The duplicate flag is set for
        // later layers, and build_draft_rope reads the factors from layer 0 whichever layer it
        // rotates.
        l.rope_freqs = create_tensor(tn(arch, LLM_TENSOR_ROPE_FREQS, "weight", il), {hk / 2},
                                     opt | (i != 0 ? TENSOR_FLAG_DUPLICATE : 0));
        l.attn_sinks = create_tensor(tn(arch, LLM_TENSOR_ATTN_SINKS, "weight", il), {n_head}, opt);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_gate = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE, "weight", il), {n_embd, n_ff}, 0);
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd}, 0);
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, n_ff}, 0);
        d.ctx_mix = create_tensor(tn(arch, LLM_TENSOR_CTX_MIX, "weight", il), {n_taps}, opt);
        // The mixing weights hold one number per tapped layer. Once they exist, the four tensors
        // below are mandatory, because the injected keys and values then have projections and
        // norms separate from those of the block's own tokens.
        if (d.ctx_mix) {
            d.ctx_norm = create_tensor(tn(arch, LLM_TENSOR_CTX_NORM, "weight", il), {n_embd}, 0);
            d.attn_k_ctx = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_CTX, "weight", il), {n_embd, n_k}, 0);
            d.attn_v_ctx = create_tensor(tn(arch, LLM_TENSOR_ATTN_V_CTX, "weight", il), {n_embd, n_v}, 0);
            d.attn_k_ctx_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_CTX_NORM, "weight", il), {hk}, 0);
        }
    }
}

void murel_model_dflash::load_layers_dsv4() {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, hk = hp.n_embd_head_k(0), n_head = hp.n_head(0);
    const int64_t hc = hp.dsv4_hc_mult, g_o = hp.dsv4_o_group_count;
    const int64_t n_expert = hp.n_expert, n_ff_exp = hp.n_ff_exp(0);
    const int64_t n_shexp = n_ff_exp * hp.n_expert_shared;
    // The group count was already refused when zero in load_hparams_dsv4_draft, which keeps this
    // remainder defined. For example, 64 heads of 128 give 8192 outputs, which 8 groups split into
    // 1024 each.
    if ((n_head * hk) % g_o != 0) refuse("DSpark DSV4 draft expects the output groups to divide the heads");
    // The single-pass form has no tensors of its own for merging the parallel streams at the
    // output, so these are demanded only from the other form.
    if (!hp.dsv4_hc_single_pass) {
        output_hc_fn = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_HC_FN, "weight"), {n_embd * hc, hc}, 0);
        output_hc_base = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_HC_BASE, "weight"), {hc}, 0);
        output_hc_scale = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_HC_SCALE, "weight"), {1}, 0);
    }
    for (uint32_t i = 0; i < hp.n_layer(); ++i) {
        const int il = int(i);
        murel_layer& l = layers[i];
        dsv4_create_attn_tensors(*this, l, il, 0);
        draft_layer& d = draft_layers[i];
        // The input is the full set of parallel streams side by side, and the output count follows
        // from hc alone: 4 streams give 4 * 6 = 24 outputs, with a bias of the same length and
        // three scales.
        d.hc_attn_fn = create_tensor(tn(arch, LLM_TENSOR_HC_ATTN_FN, "weight", il), {n_embd * hc, hc * (hc + 2)}, 0);
        d.hc_attn_base = create_tensor(tn(arch, LLM_TENSOR_HC_ATTN_BASE, "weight", il), {hc * (hc + 2)}, 0);
        d.hc_attn_scale = create_tensor(tn(arch, LLM_TENSOR_HC_ATTN_SCALE, "weight", il), {3}, 0);
        d.hc_ffn_fn = create_tensor(tn(arch, LLM_TENSOR_HC_FFN_FN, "weight", il), {n_embd * hc, hc * (hc + 2)}, 0);
        d.hc_ffn_base = create_tensor(tn(arch, LLM_TENSOR_HC_FFN_BASE, "weight", il), {hc * (hc + 2)}, 0);
        d.hc_ffn_scale = create_tensor(tn(arch, LLM_TENSOR_HC_FFN_SCALE, "weight", il), {3}, 0);
        l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, n_expert}, 0);
        l.ffn_exp_probs_b = create_tensor(tn(arch, LLM_TENSOR_EXP_PROBS_B, "bias", il), {n_expert}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_gate_exps =
            create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_EXPS, "weight", il), {n_embd, n_ff_exp, n_expert}, 0);
        l.ffn_up_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_EXPS, "weight", il), {n_embd, n_ff_exp, n_expert}, 0);
        l.ffn_down_exps =
            create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), {n_ff_exp, n_embd, n_expert}, 0);
        l.ffn_gate_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), {n_embd, n_shexp}, 0);
        l.ffn_up_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_SHEXP, "weight", il), {n_embd, n_shexp}, 0);
        l.ffn_down_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), {n_shexp, n_embd}, 0);
    }
}

void murel_model_dflash::load_layers_mistral_large4() {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, n_head = hp.n_head(0), n_ff = hp.n_ff(0), n_rot = hp.n_rot(0);
    const int64_t k_m = hp.n_embd_head_k_mla(), v_m = hp.n_embd_head_v_mla(), r_kv = hp.n_lora_kv;
    // The mask table below has one row fewer than the block, since the first position holds a real
    // token. A block of 8 needs 7 rows; a block of 1 would ask for an empty table.
    if (hp.dflash_block_size < 2) refuse("DSpark Mistral Large 4 draft expects a block size of at least 2");
    // The rope part of a key comes straight from wkv_a_mqa and wk_b produces just the remaining
    // k_m - n_rot values, so that difference has to be positive.
    if (k_m <= n_rot) refuse("DSpark Mistral Large 4 draft expects key_length_mla above the rope dim");
    mask_embd = create_tensor(tn(arch, LLM_TENSOR_MASK_EMBD, "weight"), {n_embd, int64_t(hp.dflash_block_size) - 1}, 0);
    for (uint32_t i = 0; i < hp.n_layer(); ++i) {
        const int il = int(i);
        murel_layer& l = layers[i];
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        l.wq = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q, "weight", il), {n_embd, n_head * k_m}, 0);
        l.wkv_a_mqa = create_tensor(tn(arch, LLM_TENSOR_ATTN_KV_A_MQA, "weight", il), {n_embd, r_kv + n_rot}, 0);
        l.attn_kv_a_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_KV_A_NORM, "weight", il), {r_kv}, 0);
        l.wk_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_B, "weight", il), {k_m - n_rot, r_kv, n_head}, 0);
        l.wv_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_V_B, "weight", il), {r_kv, v_m, n_head}, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_head * v_m, n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_gate = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE, "weight", il), {n_embd, n_ff}, 0);
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd}, 0);
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, n_ff}, 0);
    }
}

// Checks combinations that no single create_tensor call can see, since each depends on which
// optional tensors were found.
void murel_model_dflash::check_draft_tensors() const {
    const murel_hparams& hp = hparams;
    if (target_family == FAMILY_OWN && !fc) {
        // Without the projection every layer injects through its own mixing.
        for (uint32_t il = 0; il < hp.n_layer(); ++il) {
            if (!draft_layers[il].ctx_mix) refuse("DFlash draft without fc requires per-layer ctx_mix");
        }
    }
    if (variant == VARIANT_DSPARK && hp.has_markov_context) {
        // A draft row is carried in a hidden-size row and needs two floats plus two per candidate.
        // With the cap of 64 candidates that is 130 floats; a vocabulary of 20 would need 42.
        const int64_t n_cand = std::min<int64_t>(hp.n_vocab, 64);
        if (2 + 2 * n_cand > int64_t(hp.n_embd)) {
            refuse(murel_format("DSpark draft rows need %lld floats, the hidden size is %u",
                                (long long) (2 + 2 * n_cand), hp.n_embd));
        }
    }
    if (variant == VARIANT_DSPARK && joint_proj && !hp.has_markov_context && target_family != FAMILY_MISTRAL_LARGE4) {
        // the recurrent head reads the hidden state only this graph hands it
        refuse("DSpark recurrent head ('joint_proj') requires 'has_markov_context'");
    }
}

// The values of the id map can be checked only after the base class has loaded them, so this
// cannot be part of load_arch_tensors. When memory is not allocated there are no values to read
// and the test is skipped.
bool murel_model_dflash::load_tensors(murel_model_loader& loader) {
    if (!murel_model_base::load_tensors(loader)) return false;
    if (d2t && d2t->buffer && !no_alloc()) {
        // Draft ids index the target's logit rows: one out of range would write past them.
        std::vector<int64_t> ids(size_t(ovra_nelements(d2t)));
        ovra_backend_tensor_get(d2t, ids.data(), 0, ids.size() * sizeof(int64_t));
        for (int64_t id : ids) {
            if (id < 0 || id >= int64_t(hparams.n_vocab)) {
                refuse(murel_format("DFlash 'd2t' maps to token %lld outside the vocabulary of %u", (long long) id,
                                    hparams.n_vocab));
            }
        }
    }
    return true;
}

// Tells whether this draft can run beside the given target: an empty string means yes, otherwise
// the text is the reason. It tests ahead of time what the graph builders would otherwise throw
// about while building.
std::string murel_model_dflash::check_target(const murel_model& target) const {
    for (int32_t t : target_layer_ids) {
        // Tap t reads the input of target layer t, so a target with 32 such inputs accepts 0 to
        // 31.
        if (uint32_t(t) >= target.n_layer_inp()) {
            return murel_format("DFlash tap %d is past the %u layer inputs of the target", t, target.n_layer_inp());
        }
    }
    if (!target_layer_ids.empty() && target.hparams.n_embd != hparams.n_embd) {
        return murel_format("DFlash draft of hidden size %u cannot read target rows of %u", hparams.n_embd,
                            target.hparams.n_embd);
    }
    // Needed only when the draft has no table of its own. Extra rows in the target's table are
    // fine because token ids never reach them; fewer rows would leave some ids without an
    // embedding.
    if (!tok_embd && (!target.tok_embd || target.tok_embd->ne[1] < int64_t(hparams.n_vocab) ||
                      target.tok_embd->ne[0] != int64_t(hparams.n_embd))) {
        return "DFlash draft requires the target model's token embeddings";
    }
    if (!output) {
        // Follows the same preference as dflash_output_proj: the target's head first, then its
        // token embeddings serving as the head.
        const ovra_tensor* head = target.output ? target.output : target.tok_embd;
        const int64_t want = d2t ? ovra_nelements(d2t) : int64_t(hparams.n_vocab);
        // With an id map the row count must match exactly, since row i is scored for entry i of
        // the map. Without one, surplus rows are allowed: for a vocabulary of 32000, a head of
        // 32064 rows passes and build_output cuts the last 64 columns.
        const bool fits =
            head && head->ne[0] == int64_t(hparams.n_embd) && (d2t ? head->ne[1] == want : head->ne[1] >= want);
        if (!fits) return "DFlash draft requires the target model's output projection";
    }
    return "";
}

// ---- shared graph steps ----

namespace {

// A [ne0, ne1, ne2] F32 tensor holding c, shaped after any F32 tensor the graph computes.
ovra_tensor* filled(ovra_context* ctx, ovra_tensor* like, int64_t ne0, int64_t ne1, int64_t ne2, float c) {
    // A single element is enough as a seed for the repeat. The fill then overwrites the whole
    // result, so the values in like do not show through.
    ovra_tensor* one = ovra_view_1d(ctx, like, 1, 0);
    return ovra_fill(ctx, ovra_repeat_4d(ctx, one, ne0, ne1, ne2, 1), c);
}

}  // namespace

void dflash_require_unmixed(const murel_ubatch& ubatch) {
    if (ubatch.is_mixed()) throw std::runtime_error("mixed token/embd ubatch is not supported here");
}

// Splits a ubatch evenly over its distinct sequences and reports whether that worked: 24 tokens in
// 3 sequences give blocks of 8, while 25 tokens fail. The output arguments are also written on
// some failing paths, so callers must go by the return value.
bool dflash_blocks(const murel_ubatch& ubatch, int64_t& n_blocks, int64_t& block_len) {
    n_blocks = ubatch.n_seqs_unq;
    block_len = 0;
    if (n_blocks <= 0 || ubatch.n_tokens % n_blocks != 0) return false;
    block_len = ubatch.n_tokens / n_blocks;
    // Without sequence ids there is nothing more to compare, and the even split alone decides.
    if (!ubatch.seq_id || !ubatch.n_seq_id) return true;
    // every block one sequence, its tokens consecutive
    for (int64_t b = 0; b < n_blocks; ++b) {
        const murel_seq_id s = ubatch.seq_id[b * block_len][0];
        for (int64_t i = 1; i < block_len; ++i) {
            const int64_t t = b * block_len + i;
            if (ubatch.n_seq_id[t] != 1 || ubatch.seq_id[t][0] != s) return false;
        }
    }
    return true;
}

// Supplies the target rows in one of two ways. When the ubatch names rows, they are gathered
// inside the graph from layer_inp_src; otherwise a float input of the given width is created to be
// filled from outside. The caller keeps ownership of inp and must still add it to the graph
// result.
ovra_tensor* build_inp_target_rows(const llm_graph_context& g, llm_graph_input_embd* inp, int64_t width) {
    if (g.ubatch.embd_row) {
        // The source has to be exactly as wide as the concatenated taps, because the projection or
        // the per-layer split that follows depends on that width.
        if (!(g.layer_inp_src != nullptr && g.layer_inp_src->ne[0] == width)) {
            throw std::runtime_error("g.layer_inp_src != nullptr && g.layer_inp_src->ne[0] == n_embd_inp");
        }
        inp->embd_rows = ovra_new_tensor_1d(g.ctx0, OVRA_TYPE_I32, g.n_tokens);
        ovra_set_input(inp->embd_rows);
        ovra_set_name(inp->embd_rows, "inp_target_rows");
        return ovra_get_rows(g.ctx0, g.layer_inp_src, inp->embd_rows);
    }
    inp->embd = ovra_new_tensor_2d(g.ctx0, OVRA_TYPE_F32, width, g.n_tokens);
    ovra_set_input(inp->embd);
    inp->n_embd = width;
    return inp->embd;
}

// The shared route for target rows: project the concatenated taps down to the hidden size, then
// normalise. A draft that mixes per layer has no projection and must not come here.
ovra_tensor* build_target_features(const llm_graph_context& g, const murel_model_dflash& m) {
    if (!m.fc) throw std::runtime_error("DFlash target features require the 'fc' projection");
    auto inp = std::make_unique<llm_graph_input_embd>();
    ovra_tensor* rows = build_inp_target_rows(g, inp.get(), g.hparams.n_embd_inp_ext());
    g.cb(rows, "inp_target_features", -1);
    g.res->add_input(std::move(inp));
    ovra_tensor* x = g.build_lora_mm(m.fc, rows, m.fc_s);
    return g.build_norm(x, m.output_norm_enc, nullptr, LLM_NORM_RMS, -1);
}

// The draft's own table wins; otherwise the target's is borrowed, which needs the other context to
// be set in cparams.
ovra_tensor* dflash_target_tok_embd(const llm_graph_context& g, const murel_model_dflash& m) {
    if (m.tok_embd) return m.tok_embd;
    if (g.cparams.ctx_other == nullptr || g.cparams.ctx_other_model == nullptr) {
        throw std::runtime_error("g.cparams.ctx_other != nullptr");
    }
    ovra_tensor* t = g.cparams.ctx_other_model->tok_embd;
    if (!t) throw std::runtime_error("DFlash draft requires the target model's token embeddings");
    return t;
}

// Returns the head together with its optional scale, and the two must be applied together. When
// the target's token embeddings stand in as the head, there is no scale to go with them.
std::pair<ovra_tensor*, ovra_tensor*> dflash_output_proj(const llm_graph_context& g, const murel_model_dflash& m) {
    if (m.output) return {m.output, m.output_s};
    if (g.cparams.ctx_other == nullptr || g.cparams.ctx_other_model == nullptr) {
        throw std::runtime_error("g.cparams.ctx_other != nullptr");
    }
    const murel_model& t = *g.cparams.ctx_other_model;
    if (t.output) return {t.output, t.output_s ? t.output_s : t.get_weight_scale(t.output)};
    if (t.tok_embd) return {t.tok_embd, nullptr};
    throw std::runtime_error("DFlash draft requires the target model's output projection");
}

// Builds the block input so that only the first token of each block is looked up and the others
// are learned mask rows, whatever ids they hold. For two blocks of 4, tokens 0 and 4 are embedded,
// three mask rows are repeated for both blocks, and joining along the position axis gives 8 rows.
ovra_tensor* build_inp_anchor_mask_embd(const llm_graph_context& g, const murel_model_dflash& m, ovra_tensor* tokens) {
    ovra_context* ctx = g.ctx0;
    ovra_tensor* te = dflash_target_tok_embd(g, m);
    const int64_t b = g.ubatch.n_seqs_unq, n = g.n_tokens, n_embd = g.n_embd;
    // A batch that does not split into blocks, or whose blocks exceed the trained size, gets plain
    // token embeddings. The mask table has dflash_block_size - 1 rows, so a longer block would
    // read past its end.
    if (b == 0 || n % b != 0 || n / b == 0 || n / b > int64_t(g.hparams.dflash_block_size)) {
        return ovra_get_rows(ctx, te, tokens);
    }
    const int64_t L = n / b;
    ovra_tensor* t2 = ovra_reshape_2d(ctx, tokens, L, b);
    // The view steps over whole blocks and is therefore not contiguous; the copy packs it so that
    // it can be reshaped into a plain list of ids.
    ovra_tensor* ids = ovra_reshape_1d(ctx, ovra_cont(ctx, ovra_view_2d(ctx, t2, 1, b, t2->nb[1], 0)), b);
    ovra_tensor* a = ovra_get_rows(ctx, te, ids);
    if (m.tok_norm) a = g.build_norm(a, m.tok_norm, nullptr, LLM_NORM_RMS, -1);
    if (L == 1) return a;
    ovra_tensor* mask = ovra_view_2d(ctx, m.mask_embd, n_embd, L - 1, m.mask_embd->nb[1], 0);
    // Both branches leave a packed F32 tensor, the type needed to join it with the looked-up
    // anchor rows.
    mask = m.mask_embd->type == OVRA_TYPE_F32 ? ovra_cont(ctx, mask) : ovra_cast(ctx, mask, OVRA_TYPE_F32);
    ovra_tensor* rep = ovra_repeat_4d(ctx, ovra_reshape_3d(ctx, mask, n_embd, L - 1, 1), n_embd, L - 1, b, 1);
    ovra_tensor* x = ovra_concat(ctx, ovra_reshape_3d(ctx, a, n_embd, 1, b), rep, 1);
    return ovra_reshape_2d(ctx, x, n_embd, n);
}

// Places a window of scores back at its position in the full vocabulary. With 100 columns starting
// at 200 and a total of 1000, 200 columns go in front and 700 behind. The caller must make sure
// that start plus the window width does not exceed total.
ovra_tensor* pad_vocab_window(ovra_context* ctx, ovra_tensor* x, int64_t start, int64_t total) {
    const int64_t w = x->ne[0];
    ovra_tensor* y = pad_neg_inf(ctx, x, x, start, true);
    return pad_neg_inf(ctx, y, x, total - w - start, false);
}

// ---- graph base ----

murel_model_dflash::graph_base::graph_base(const llm_graph_params& params)
    : llm_graph_context(params), dmodel(static_cast<const murel_model_dflash&>(model)) {
    // Keys and values are both reshaped with this one head size, so the two sizes have to agree
    // for the graphs built on this base.
    n_embd_head = hparams.n_embd_head_v(0);
    if (n_embd_head != int64_t(hparams.n_embd_head_k(0)))
        throw std::runtime_error("n_embd_head == hparams.n_embd_head_k()");
    // Decides which of the two attention inputs is created. build_kv_store and build_layers must
    // branch on the same flag, since only the matching input is built here.
    uses_swa_pair = hparams.swa_type != MUREL_SWA_TYPE_NONE;
    inp_pos = build_inp_pos();
    if (uses_swa_pair) {
        inp_attn_swa = build_inp_attn_kv_iswa();
    } else {
        inp_attn = build_inp_attn_kv();
    }
    rope_sections = hparams.rope_sections;
}

// Used for queries, for the block's keys and for the keys injected from the target, so that
// positions are comparable between them. Layers without rope get the tensor back unchanged. The
// sectioned form passes no frequency factors; the plain form passes layer 0's, which may be null.
ovra_tensor* murel_model_dflash::graph_base::build_draft_rope(ovra_tensor* x, ovra_tensor* pos, int il) const {
    if (!hparams.has_rope(uint32_t(il))) return x;
    if (rope_type == MUREL_ROPE_TYPE_MROPE) {
        return ovra_rope_multi(ctx0, x, pos, nullptr, int(n_rot), rope_sections.data(), rope_type, n_ctx_orig,
                               freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow);
    }
    return ovra_rope_ext(ctx0, x, pos, model.layers[0].rope_freqs, int(n_rot), rope_type, n_ctx_orig, freq_base,
                         freq_scale, ext_factor, attn_factor, beta_fast, beta_slow);
}

// Writes keys and values into the cache without computing any attention. For a draft with a
// window, the layer decides whether the windowed or the base cache receives them, and the indices
// and rotation matrices must come from the same side as the cache.
void murel_model_dflash::graph_base::build_kv_store(ovra_tensor* k, ovra_tensor* v, int il) const {
    const murel_kv_cache_context* kctx = nullptr;
    ovra_tensor *k_idxs = nullptr, *v_idxs = nullptr, *k_rot = nullptr, *v_rot = nullptr;
    // Yields null when the list has no entry for this layer, which the code below takes as no
    // rotation.
    auto rot = [il](const std::vector<ovra_tensor*>& r) { return size_t(il) < r.size() ? r[size_t(il)] : nullptr; };
    if (uses_swa_pair) {
        const bool swa = hparams.is_swa(uint32_t(il));
        kctx = swa ? inp_attn_swa->mctx->get_swa() : inp_attn_swa->mctx->get_base();
        k_idxs = swa ? inp_attn_swa->k_idxs_swa : inp_attn_swa->k_idxs;
        v_idxs = swa ? inp_attn_swa->v_idxs_swa : inp_attn_swa->v_idxs;
        k_rot = rot(swa ? inp_attn_swa->k_rot_swa : inp_attn_swa->k_rot);
        v_rot = rot(swa ? inp_attn_swa->v_rot_swa : inp_attn_swa->v_rot);
    } else {
        kctx = inp_attn->mctx;
        k_idxs = inp_attn->k_idxs;
        v_idxs = inp_attn->v_idxs;
        k_rot = rot(inp_attn->k_rot);
        v_rot = rot(inp_attn->v_rot);
    }
    if (k_rot) k = build_mm_nd(ctx0, k, k_rot);
    if (v_rot) v = build_mm_nd(ctx0, v, v_rot);
    // Nothing later in the graph reads the results of these copies, so they are added to it
    // explicitly; otherwise they would not be computed.
    ovra_build_forward_expand(gf, kctx->cpy_k(ctx0, k, k_idxs, il));
    ovra_build_forward_expand(gf, kctx->cpy_v(ctx0, v, v_idxs, il));
}

// Turns target rows into cached keys and values that the block tokens attend to in a later pass.
// There are two routes: per-layer mixing, which returns null, or one shared projection fed to the
// layers' ordinary key and value weights, which returns the projected rows.
ovra_tensor* murel_model_dflash::graph_base::build_target_kv() const {
    const murel_model_dflash& m = dmodel;
    if (!m.fc && m.draft_layers[0].ctx_mix) {
        // Per-layer mixing: each layer weighs the tapped target layers itself.
        const int64_t n_taps = int64_t(m.target_layer_ids.size());
        auto inp = std::make_unique<llm_graph_input_embd>();
        ovra_tensor* r = build_inp_target_rows(*this, inp.get(), hparams.n_embd_inp_ext());
        res->add_input(std::move(inp));
        // Undoes the concatenation: with 5 taps of 1024, a 5120-wide row becomes [1024, 5,
        // tokens]. The permutation then puts the taps first, because the multiplication in mix
        // sums over the first dimension.
        ovra_tensor* c = ovra_reshape_3d(ctx0, r, n_embd, n_taps, n_tokens);
        c = ovra_cont(ctx0, ovra_permute(ctx0, c, 1, 0, 2, 3));
        cb(c, "inp_target_features", -1);
        // A weighted sum over the taps for each hidden element. Tap values 4, 8 and 0 with weights
        // 0.5, 0.25 and 0.25 give 2 + 2 + 0 = 4.
        auto mix = [&](ovra_tensor* w) { return ovra_reshape_2d(ctx0, ovra_mul_mat(ctx0, w, c), n_embd, n_tokens); };
        if (m.markov_ctx_mix) {
            ovra_tensor* f = build_norm(mix(m.markov_ctx_mix), m.markov_ctx_norm, nullptr, LLM_NORM_RMS, -1);
            cb(f, "f_rnn", -1);
            // This mix is handed out through the result and not used by the layers below, so it
            // has to be added to the graph by hand.
            res->t_h_nextn = f;
            ovra_build_forward_expand(gf, f);
        }
        for (int il = 0; il < int(n_layer); ++il) {
            const draft_layer& d = m.draft_layers[size_t(il)];
            ovra_tensor* t = build_norm(mix(d.ctx_mix), d.ctx_norm, nullptr, LLM_NORM_RMS, il);
            ovra_tensor* k = ovra_reshape_3d(ctx0, build_lora_mm(d.attn_k_ctx, t), n_embd_head, n_head_kv, n_tokens);
            ovra_tensor* v = ovra_reshape_3d(ctx0, build_lora_mm(d.attn_v_ctx, t), n_embd_head, n_head_kv, n_tokens);
            // The key is normalised first and rotated second, in the same order as the block's
            // keys in build_layers. The value is stored with neither step.
            k = build_norm(k, d.attn_k_ctx_norm, nullptr, LLM_NORM_RMS, il);
            k = build_draft_rope(k, inp_pos, il);
            cb(k, "Kcur_injected", il);
            cb(v, "Vcur_injected", il);
            build_kv_store(k, v, il);
        }
        return nullptr;
    }
    ovra_tensor* f = build_target_features(*this, m);
    cb(f, "inp_g_embeddings", -1);
    for (int il = 0; il < int(n_layer); ++il) {
        const murel_layer& l = model.layers[size_t(il)];
        ovra_tensor* k = build_lora_mm(l.wk, f, l.wk_s);
        // Without value weights this takes the raw key projection, before the norm and rotation
        // below replace k. The weightless norm further down then applies to the value alone, as it
        // does in build_layers.
        ovra_tensor* v = l.wv ? build_lora_mm(l.wv, f, l.wv_s) : k;
        k = ovra_reshape_3d(ctx0, k, n_embd_head, n_head_kv, n_tokens);
        v = ovra_reshape_3d(ctx0, v, n_embd_head, n_head_kv, n_tokens);
        k = build_norm(k, l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
        if (!l.wv) v = build_norm(v, nullptr, nullptr, LLM_NORM_RMS, il);
        k = build_draft_rope(k, inp_pos, il);
        cb(k, "Kcur_injected", il);
        cb(v, "Vcur_injected", il);
        build_kv_store(k, v, il);
    }
    res->t_embd = f;
    ovra_build_forward_expand(gf, f);
    return f;
}

ovra_tensor* murel_model_dflash::graph_base::build_inp_tokens() const {
    ovra_tensor* t = ovra_new_tensor_1d(ctx0, OVRA_TYPE_I32, n_tokens);
    ovra_set_input(t);
    ovra_set_name(t, "inp_tokens");
    res->t_tokens = t;
    // The input object passes to the result, while the raw tensor pointer stays usable for the
    // embedding lookup.
    auto inp = std::make_unique<llm_graph_input_embd>();
    inp->tokens = t;
    inp->n_embd = n_embd;
    res->add_input(std::move(inp));
    return t;
}

// Runs the block through the draft layers and returns the normalised hidden rows, leaving the
// scores to build_output. Each layer normalises before attention and before the feed-forward, and
// adds its input back after both; convolutions, post-norms and the layer scale join in when their
// tensors exist.
ovra_tensor* murel_model_dflash::graph_base::build_layers(ovra_tensor* tokens) const {
    const murel_model_dflash& m = dmodel;
    const float kq_scale =
        hparams.f_attention_scale != 0.0f ? hparams.f_attention_scale : 1.0f / std::sqrt(float(n_embd_head));
    ovra_tensor* x = nullptr;
    if (m.mask_embd) {
        x = build_inp_anchor_mask_embd(*this, m, tokens);
    } else {
        x = ovra_get_rows(ctx0, dflash_target_tok_embd(*this, m), tokens);
        if (m.tok_norm) x = build_norm(x, m.tok_norm, nullptr, LLM_NORM_RMS, -1);
    }
    if (hparams.f_embedding_scale != 0.0f) x = ovra_scale(ctx0, x, hparams.f_embedding_scale);
    cb(x, "inp_noise_embd", -1);
    const llm_ffn_op_type act = llm_ffn_op_type(hparams.ffn_act_type);
    for (int il = 0; il < int(n_layer); ++il) {
        const murel_layer& l = model.layers[size_t(il)];
        const draft_layer& d = m.draft_layers[size_t(il)];
        ovra_tensor* h = build_norm(x, l.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(h, "noise_norm", il);
        ovra_tensor* dyn = nullptr;
        if (d.attn_conv_proj) {
            // The projection is taken from the normalised rows before the next line overwrites h.
            // The same result drives both convolutions, the one before attention (0) and the one
            // after it (1), so it is kept until then.
            dyn = build_lora_mm(d.attn_conv_proj, h);
            h = build_block_conv(*this, m, h, dyn, d.attn_conv_base, 0);
            cb(h, "attn_conv_in", il);
        }
        ovra_tensor* q = build_lora_mm(l.wq, h, l.wq_s);
        ovra_tensor* k = build_lora_mm(l.wk, h, l.wk_s);
        ovra_tensor* v = l.wv ? build_lora_mm(l.wv, h, l.wv_s) : k;
        q = ovra_reshape_3d(ctx0, q, n_embd_head, n_head, n_tokens);
        k = ovra_reshape_3d(ctx0, k, n_embd_head, n_head_kv, n_tokens);
        v = ovra_reshape_3d(ctx0, v, n_embd_head, n_head_kv, n_tokens);
        q = build_norm(q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
        k = build_norm(k, l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
        if (!l.wv) v = build_norm(v, nullptr, nullptr, LLM_NORM_RMS, il);
        q = build_draft_rope(q, inp_pos, il);
        k = build_draft_rope(k, inp_pos, il);
        cb(q, "Qcur", il);
        cb(k, "Kcur", il);
        cb(v, "Vcur", il);
        ovra_tensor* a = uses_swa_pair ? build_attn_kv_iswa(inp_attn_swa, l.wo, nullptr, l.wo_s, q, k, v, nullptr,
                                                            l.attn_sinks, nullptr, kq_scale, il)
                                       : build_attn(inp_attn, l.wo, nullptr, l.wo_s, q, k, v, nullptr, l.attn_sinks,
                                                    nullptr, kq_scale, il);
        if (hparams.f_attn_value_scale != 0.0f) {
            a = ovra_scale(ctx0, a, hparams.f_attn_value_scale);
            cb(a, "attn_out_scaled", il);
        }
        if (dyn) {
            a = build_block_conv(*this, m, a, dyn, d.attn_conv_base, 1);
            cb(a, "attn_conv_out", il);
        }
        if (l.attn_post_norm) {
            a = build_norm(a, l.attn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(a, "attn_post_norm", il);
        }
        // The residual is the layer input before its norm, and it joins after the output
        // convolution, the value scale and the post-norm, none of which therefore touch it.
        ovra_tensor* f_in = ovra_add(ctx0, a, x);
        cb(f_in, "ffn_inp", il);
        ovra_tensor* g = build_norm(f_in, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(g, "ffn_norm", il);
        ovra_tensor* dyn2 = nullptr;
        // Same pairing as around attention, but with its own projection, computed from the
        // normalised feed-forward input.
        if (d.ffn_conv_proj) {
            dyn2 = build_lora_mm(d.ffn_conv_proj, g);
            g = build_block_conv(*this, m, g, dyn2, d.ffn_conv_base, 0);
            cb(g, "ffn_conv_in", il);
        }
        ovra_tensor* y = build_ffn(g, l.ffn_up, nullptr, l.ffn_up_s, l.ffn_gate, nullptr, l.ffn_gate_s, l.ffn_down,
                                   nullptr, l.ffn_down_s, nullptr, act, LLM_FFN_PAR, il);
        cb(y, "ffn_out", il);
        if (dyn2) {
            y = build_block_conv(*this, m, y, dyn2, d.ffn_conv_base, 1);
            cb(y, "ffn_conv_out", il);
        }
        if (l.ffn_post_norm) {
            y = build_norm(y, l.ffn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(y, "ffn_post_norm", il);
        }
        x = ovra_add(ctx0, y, f_in);
        // Multiplies the whole sum, residual included, so the factor carries over into the
        // following layers.
        if (d.layer_out_scale) x = ovra_mul(ctx0, x, d.layer_out_scale);
        cb(x, "l_out", il);
    }
    ovra_tensor* hidden = build_norm(x, model.output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(hidden, "result_norm", -1);
    res->t_embd = hidden;
    return hidden;
}

// Scores the hidden rows with the draft's or the target's head. The result covers the full
// vocabulary, except for a windowed draft with Markov weights, which keeps just the columns of its
// window.
ovra_tensor* murel_model_dflash::graph_base::build_output(ovra_tensor* hidden) const {
    const murel_model_dflash& m = dmodel;
    const int64_t start = cparams.vocab_window_start, len = cparams.vocab_window_size;
    const int64_t n_vocab = hparams.n_vocab;
    const auto head = dflash_output_proj(*this, m);
    ovra_tensor* w = head.first;
    ovra_tensor* logits = nullptr;
    // A window counts target token ids, but the rows of a mapped head are numbered by draft id, so
    // a draft with an id map computes its full head and ignores the window.
    if (len <= 0 || m.d2t) {
        logits = build_lora_mm(w, hidden, head.second);
        // A borrowed head may have more rows than the vocabulary. The surplus columns are cut so
        // that no score exists for an id that is not a token.
        if (!m.d2t && logits->ne[0] > n_vocab) {
            logits = ovra_cont(ctx0, ovra_view_2d(ctx0, logits, n_vocab, logits->ne[1], logits->nb[1], 0));
        }
        if (m.selector_hidden) {
            if (hparams.f_logit_scale != 0.0f) logits = ovra_scale(ctx0, logits, hparams.f_logit_scale);
            const float c = hparams.f_final_logit_softcapping;
            if (c > 0.0f && !hparams.selector_softcap_after_correction) {
                // Computes c * tanh(x / c), which leaves small scores nearly alone and bounds
                // large ones. With c = 30, a score of 3 stays about 2.99 and a score of 60 becomes
                // about 28.9. The step is skipped here when the cap belongs after the selector's
                // correction.
                logits = ovra_scale(ctx0, ovra_tanh(ctx0, ovra_scale(ctx0, logits, 1.0f / c)), c);
            }
        }
        if (m.d2t) {
            if (m.d2t->ne[0] != logits->ne[0]) throw std::runtime_error("model.d2t->ne[0] == n_draft_vocab");
            // Starts from negative infinity so that tokens the draft cannot produce get no
            // probability. With a map of 5 and 9 and a vocabulary of 12, scores 0 and 1 land in
            // columns 5 and 9 and the other ten stay at negative infinity. load_tensors has
            // bounded the ids used as row indices.
            ovra_tensor* base = filled(ctx0, logits, 1, n_vocab, n_tokens, -INFINITY);
            ovra_tensor* rows = ovra_reshape_3d(ctx0, logits, 1, logits->ne[0], n_tokens);
            logits = ovra_reshape_2d(ctx0, ovra_set_rows(ctx0, base, rows, m.d2t), n_vocab, n_tokens);
        }
    } else {
        // The window must fit both the rows of the head and the vocabulary, as a head may have
        // more rows than there are tokens. This has to precede the view below, whose offset is
        // computed from start.
        if (start < 0 || start + len > w->ne[1] || start + len > n_vocab) {
            throw std::runtime_error(murel_format("vocabulary window [%lld, %lld) lies outside the %lld output rows",
                                                  (long long) start, (long long) (start + len), (long long) n_vocab));
        }
        // Multiplying by just these rows saves the cost of the full head: a window of 200 starting
        // at 1000 views rows 1000 to 1199 and yields 200 columns.
        ovra_tensor* rows = ovra_view_2d(ctx0, w, w->ne[0], len, w->nb[1], size_t(start) * w->nb[1]);
        logits = ovra_mul_mat(ctx0, rows, hidden);
        // the scale of the head applies whether or not the output is windowed
        if (head.second) logits = ovra_mul(ctx0, logits, head.second);
        // Drafts with Markov weights keep the narrow scores here, so code that reads this tensor
        // must not assume n_vocab columns for them.
        if (!m.markov_w1) logits = pad_vocab_window(ctx0, logits, start, n_vocab);
    }
    cb(logits, "result_output", -1);
    res->t_logits = logits;
    return logits;
}

// ---- graphs ----

murel_model_dflash::graph_dflash::graph_dflash(const llm_graph_params& params) : graph_base(params) {
    dflash_require_unmixed(ubatch);
    // The same graph type serves two passes. A batch of target features only fills the cache and
    // produces no scores; a batch of tokens runs the layers against what was cached, so the
    // features of a position have to be decoded before the block that builds on them.
    if (is_target_features()) {
        build_target_kv();
        return;
    }
    ovra_tensor* tokens = build_inp_tokens();
    build_output(build_layers(tokens));
}

// Runs the shared projection and norm by themselves, without touching the KV cache or the layers.
// The normalised rows are marked as an output and handed over in t_h_nextn, so a caller can read
// them back.
template <>
struct murel_model_dflash::graph<true> : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const auto& m = static_cast<const murel_model_dflash&>(model);
        if (!m.fc) throw std::runtime_error("DFlash encoder requires the 'fc' projection");
        const int64_t w = hparams.n_embd_inp_ext();
        auto inp = std::make_unique<llm_graph_input_embd>();
        inp->embd = ovra_new_tensor_2d(ctx0, OVRA_TYPE_F32, w, n_tokens);
        ovra_set_input(inp->embd);
        ovra_set_name(inp->embd, "inp_embd");
        inp->n_embd = w;
        ovra_tensor* x = build_lora_mm(m.fc, inp->embd, m.fc_s);
        res->add_input(std::move(inp));
        cb(x, "fc_out", -1);
        ovra_tensor* y = build_norm(x, m.output_norm_enc, nullptr, LLM_NORM_RMS, -1);
        cb(y, "enc_norm_out", -1);
        ovra_set_output(y);
        res->t_h_nextn = y;
        ovra_build_forward_expand(gf, y);
    }
};

void murel_model_dflash::build_arch_graph(const llm_graph_params& params) const {
    // The encoder is settled before the family is looked at, so it serves any draft that has the
    // projection. Decoding goes by target family first and by variant only for the draft's own
    // layer stack.
    switch (params.gtype) {
        case LLM_GRAPH_TYPE_ENCODER: build_graph_with<graph<true>>(params); return;
        case LLM_GRAPH_TYPE_DEFAULT:
        case LLM_GRAPH_TYPE_DECODER: break;
        default: throw std::runtime_error("invalid graph type");
    }
    if (target_family == FAMILY_DSV4 || target_family == FAMILY_DSV41) {
        build_graph_dsv4(params);
        return;
    }
    if (target_family == FAMILY_MISTRAL_LARGE4) {
        build_graph_mistral_large4(params);
        return;
    }
    if (target_family != FAMILY_OWN) {
        throw std::runtime_error("DFlash draft graphs for target-shaped layer stacks are not available yet");
    }
    switch (variant) {
        case VARIANT_DFLASH: build_graph_with<graph_dflash>(params); return;
        case VARIANT_DFLASH2: build_graph_with<graph_dflash2>(params); return;
        case VARIANT_DSPARK: build_graph_with<graph_dspark>(params); return;
        case VARIANT_LILICORR: build_graph_with<graph_lilicorr>(params); return;
        default: throw std::runtime_error("invalid DFlash variant");
    }
}

// Lets a caller reject a batch before a graph is built, with the reason in why, which is written
// only when the answer is false.
bool murel_model_dflash::accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const {
    if (ubatch.is_mixed()) {
        why = "mixed token/embd ubatch is not supported here";
        return false;
    }
    // Only the Markov head and the block convolutions need whole blocks.
    const bool conv = !draft_layers.empty() && draft_layers[0].attn_conv_proj != nullptr;
    // Batches that carry target features pass without a block check, since they only fill the
    // cache and never reach the heads or convolutions that need whole blocks.
    if (ubatch.embd || ubatch.embd_row || !(variant == VARIANT_DSPARK || variant == VARIANT_DFLASH2 || conv)) {
        return true;
    }
    int64_t b = 0, len = 0;
    if (!dflash_blocks(ubatch, b, len)) {
        why = variant == VARIANT_DSPARK ? "DSpark markov head requires equal-size blocks"
                                        : "DFlash draft requires one block of equal length per sequence "
                                          "(n_blocks > 0 && n_tokens % n_blocks == 0)";
        return false;
    }
    return true;
}
