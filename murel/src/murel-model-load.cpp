// The generic load steps of every model: shared hyper-parameters with their
// checks, tensor creation helpers, device placement of layers, buffer
// allocation and data loading.
#include "murel-model.h"
#include "murel-model-impl.h"

#include "murel-impl.h"
#include "ovra-alloc.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

// Takes a model from file metadata to placed and filled tensors. The hyper-parameter step reads
// shared keys, hands over to the architecture's own step, then derives the rope settings and
// refuses inconsistent values by throwing. Tensor loading relies on those values: it builds
// preference lists of buffer types, assigns layers to devices, and lets the architecture create
// its tensors through the helpers here, which read the placements and the loader pointer held
// during that call. Scales are then attached, buffers allocated or wrapped around mapped memory,
// and data read. The order matters, since placements must exist before tensors, and tensors before
// buffers.
[[noreturn]] void refuse(const std::string& what) { throw std::runtime_error(what); }

}  // namespace

// Copies the loader's totals without touching the hyper-parameters. A vocabulary-only load needs
// this for its byte count, since load_hparams returns before it reaches its own assignment of
// n_bytes.
void murel_model_base::load_stats(murel_model_loader& ml) {
    pimpl->n_elements = ml.n_elements;
    pimpl->n_bytes = ml.n_bytes;
}

murel_model* murel_model_create(murel_model_loader& ml, const murel_model_params& params) {
    return murel_model_create_for(ml.get_arch_id(), ml.get_arch_text(), params);
}

// ---- hyper-parameters ----

void murel_model_base::load_hparams(murel_model_loader& ml) {
    // Borrowed from the loader, which keeps ownership; strings the model needs later are copied
    // out of it below.
    const okto_context* meta = ml.meta.get();

    // the metadata text, and the string arrays the model keeps
    const int64_t n_kv = okto_get_n_kv(meta);
    // Scalar entries become text in okto_kv. Arrays never enter that map: string arrays whose key
    // starts with "tokenizer.tts_dict" are kept in okto_kv_arr, and the rest are skipped here, to
    // be read by their own typed getters where needed.
    for (int64_t i = 0; i < n_kv; i++) {
        const std::string key = okto_get_key(meta, i);
        if (okto_get_kv_type(meta, i) == OKTO_TYPE_ARRAY) {
            if (key.rfind("tokenizer.tts_dict", 0) == 0 && okto_get_arr_type(meta, i) == OKTO_TYPE_STRING) {
                std::vector<std::string>& out = okto_kv_arr[key];
                const size_t n = okto_get_arr_n(meta, i);
                // Strings are appended to whatever the key already holds, so the reservation
                // counts the existing entries as well as the new ones.
                out.reserve(out.size() + n);
                for (size_t j = 0; j < n; j++) out.emplace_back(okto_get_arr_str(meta, i, j));
            }
            continue;
        }
        // emplace leaves an existing entry alone, so for a repeated key the first value wins.
        okto_kv.emplace(key, okto_kv_to_str(meta, i));
    }

    load_hadamard_metadata(ml);

    ml.get_key_str(LLM_KV_GENERAL_NAME, name, false);

    // A vocabulary-only model stops here with its metadata and name. Nothing below runs for it:
    // layer counts, per-layer tables, the description and the rope type keep whatever they held
    // before, so code that serves such a model must not depend on them.
    if (hparams.vocab_only || arch == LLM_ARCH_CLIP) return;

    murel_hparams& hp = hparams;
    ml.get_key_u32(LLM_KV_CONTEXT_LENGTH, hp.n_ctx_train);
    ml.get_key_u32(LLM_KV_EMBEDDING_LENGTH, hp.n_embd);
    ml.get_key_u32(LLM_KV_EMBEDDING_LENGTH_OUT, hp.n_embd_out_impl, false);
    ml.get_key_bool(LLM_KV_ATTENTION_CAUSAL, hp.causal_attn, false);
    {
        // One scratch variable serves both pooling keys. It is set back to 0 before the second
        // read so that an absent classifier key cannot inherit the first key's value.
        uint32_t v = 0;
        ml.get_key_u32_or_none(LLM_KV_POOLING_TYPE, v, false);
        hp.pooling_type = int32_t(v);
        v = 0;
        ml.get_key_u32_or_none(LLM_KV_CLASSIFIER_POOLING_TYPE, v, false);
        hp.cls_pooling_type = int32_t(v);
    }
    ml.get_key_bool(LLM_KV_CLASSIFIER_FREE_GUIDANCE, hp.classifier_free_guidance, false);
    {
        std::string act;
        // An absent activation leaves the default in place, while a present but unknown one is
        // refused, since running with a different activation would silently change the
        // classifier's scores.
        if (ml.get_key_str(LLM_KV_CLASSIFIER_ACTIVATION, act, false)) {
            auto it = LLM_CLS_ACT_TYPES_FROM_STRING().find(act);
            if (it == LLM_CLS_ACT_TYPES_FROM_STRING().end()) refuse("unsupported classifier activation: " + act);
            hp.cls_act_type = it->second;
        }
    }

    ml.get_key_u32(LLM_KV_BLOCK_COUNT, hp.n_layer_all);
    // This bound has to come before the per-layer reads and loops below: the tables are indexed by
    // layer and hold MUREL_MAX_LAYERS entries, and several later steps look at layer 0 without
    // asking whether it exists.
    if (hp.n_layer_all == 0 || hp.n_layer_all > MUREL_MAX_LAYERS) {
        refuse(murel_format("invalid block count %u: a model has 1 to %u layers", hp.n_layer_all, MUREL_MAX_LAYERS));
    }
    ml.get_key_u32(LLM_KV_NEXTN_PREDICT_LAYERS, hp.n_layer_nextn, false);
    // Prediction layers are counted within the block count, so their number may equal it but not
    // exceed it. With 32 blocks, 1 prediction layer is accepted and 33 are refused.
    if (hp.n_layer_nextn > hp.n_layer_all) {
        refuse(murel_format("invalid next-token-prediction layer count %u: above the block count %u", hp.n_layer_nextn,
                            hp.n_layer_all));
    }
    ml.get_key_u32(LLM_KV_EXPERT_COUNT, hp.n_expert, false);
    // Cleared before the optional read so that an absent key leaves 0 for every layer. The checks
    // below depend on that to notice a model that has experts but uses none.
    hp.n_expert_used_arr.fill(0);
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_USED_COUNT, hp.n_expert_used_arr, hp.n_layer_all, false);
    ml.get_key_u32(LLM_KV_EXPERT_GROUP_COUNT, hp.n_expert_groups, false);
    ml.get_key_u32(LLM_KV_EXPERT_GROUP_USED_COUNT, hp.n_group_used, false);

    // For these two architectures an expert count of 0 or 1 means a dense model. Both values are
    // cleared together: with n_expert set to 0 and a used count of 1 left behind, the check that
    // used experts do not exceed the experts present would refuse the file.
    if ((arch == LLM_ARCH_HUNYUAN_DENSE || arch == LLM_ARCH_HUNYUAN_VL) && hp.n_expert < 2) {
        hp.n_expert = 0;
        hp.n_expert_used_arr.fill(0);
    }

    // The width read earlier from the embedding length is replaced here: for this architecture the
    // features length is the input width and the embedding length is the output width. These keys
    // are read as required, unlike most optional ones around them.
    if (arch == LLM_ARCH_WAVTOKENIZER_DEC) {
        ml.get_key_u32(LLM_KV_FEATURES_LENGTH, hp.n_embd);
        ml.get_key_u32(LLM_KV_EMBEDDING_LENGTH, hp.n_embd_out_impl);
        ml.get_key_u32(LLM_KV_POSNET_EMBEDDING_LENGTH, hp.posnet.n_embd);
        ml.get_key_u32(LLM_KV_POSNET_BLOCK_COUNT, hp.posnet.n_layer);
        ml.get_key_u32(LLM_KV_CONVNEXT_EMBEDDING_LENGTH, hp.convnext.n_embd);
        ml.get_key_u32(LLM_KV_CONVNEXT_BLOCK_COUNT, hp.convnext.n_layer);
        if (hp.posnet.n_layer > hp.n_layer_all || hp.convnext.n_layer > hp.n_layer_all) {
            refuse(murel_format("invalid vocoder layer counts %u and %u: above the block count %u", hp.posnet.n_layer,
                                hp.convnext.n_layer, hp.n_layer_all));
        }
    }

    // Taken after the dense-model correction above, so it reflects the cleared table. It is the
    // largest count over the layers, which makes one comparison with n_expert enough for per-layer
    // values too.
    const uint32_t n_expert_used_max = hp.n_expert_used_max();
    if (hp.n_expert > MUREL_MAX_EXPERTS) {
        refuse(murel_format("invalid expert count %u: at most %u", hp.n_expert, MUREL_MAX_EXPERTS));
    }
    if (n_expert_used_max > hp.n_expert) {
        refuse(murel_format("invalid used-expert count %u: the model has %u experts", n_expert_used_max, hp.n_expert));
    }
    // With experts present, at least one layer must use some, and there must be fewer groups than
    // experts. A group count of 0 or 1 means no grouping, and the divisibility and used-group
    // rules are then skipped.
    if (hp.n_expert > 0) {
        if (n_expert_used_max == 0) refuse("invalid used-expert count 0: the model has experts");
        if (hp.n_expert_groups >= hp.n_expert) {
            refuse(murel_format("invalid expert group count %u: the model has %u experts", hp.n_expert_groups,
                                hp.n_expert));
        }
        // Groups must split the experts evenly, and a proper, non-empty part of them must be used.
        // With 64 experts, 8 groups pass the division test and the used count may be 1 to 7; 8
        // used groups would be no selection and are refused, as are 6 groups, because 64 % 6 is 4.
        if (hp.n_expert_groups > 1) {
            if (hp.n_expert % hp.n_expert_groups != 0) {
                refuse(murel_format("invalid expert group count %u: does not divide the %u experts",
                                    hp.n_expert_groups, hp.n_expert));
            }
            if (hp.n_group_used == 0 || hp.n_group_used >= hp.n_expert_groups) {
                refuse(murel_format("invalid used expert group count %u: must lie in 1 to %u", hp.n_group_used,
                                    hp.n_expert_groups - 1));
            }
        }
    } else if (hp.n_expert_groups != 0) {
        refuse(murel_format("invalid expert group count %u: the model has no experts", hp.n_expert_groups));
    }

    // The per-layer tables are filled over their whole length, not just up to n_layer_all, so
    // entries past the last layer have defined values. This must precede both the optional reads,
    // which leave the default when a key is absent, and load_arch_hparams, which may replace
    // entries.
    hp.n_head_arr.fill(0);
    hp.n_head_kv_arr.fill(0);
    hp.n_ff_arr.fill(0);
    hp.n_ff_exp_arr.fill(0);
    hp.rope_sections.fill(0);
    hp.rope_pattern.fill(1);
    hp.swa_layers.fill(0);
    // The architecture decides the starting value for all layers at once; a hybrid model with a
    // mix of layer kinds has to set its own entries later, in the architecture step.
    hp.recurrent_layer_arr.fill(llm_arch_is_recurrent(arch) ? 1 : 0);
    hp.indexer_types.fill(0);
    // Each layer starts as the source of its own KV entries. A layer that shares another's cache
    // gets a different index later, and check_hparams verifies that the index still names an
    // existing layer.
    for (uint32_t i = 0; i < MUREL_MAX_LAYERS; i++) hp.kv_source_arr[i] = int32_t(i);
    hp.xielu_alpha_n.fill(0.0f);
    hp.xielu_alpha_p.fill(0.0f);
    hp.xielu_beta.fill(0.0f);
    hp.xielu_eps.fill(0.0f);
    hp.swiglu_clamp_exp.fill(0.0f);
    hp.swiglu_clamp_shexp.fill(0.0f);
    hp.swiglu_clamp.fill(0.0f);

    ml.get_key_or_arr_u32(LLM_KV_FEED_FORWARD_LENGTH, hp.n_ff_arr, hp.n_layer_all, false);
    ml.get_key_or_arr_u32(LLM_KV_ATTENTION_HEAD_COUNT, hp.n_head_arr, hp.n_layer_all, false);
    hp.deepstack_mapping_arr.fill(UINT32_MAX);
    // KV heads default to the query heads, which is plain multi-head attention. The copy has to
    // sit between the two reads: earlier it would copy zeros, later it would overwrite the grouped
    // counts given by the file.
    hp.n_head_kv_arr = hp.n_head_arr;
    ml.get_key_or_arr_u32(LLM_KV_ATTENTION_HEAD_COUNT_KV, hp.n_head_kv_arr, hp.n_layer_all, false);

    ml.get_key_bool(LLM_KV_ROPE_SCALING_FINETUNED, hp.rope_finetuned, false);
    // Without its own key, the original context is the training context, so the value is set first
    // and the optional read may replace it.
    hp.n_ctx_orig_yarn = hp.n_ctx_train;
    ml.get_key_u32(LLM_KV_ROPE_SCALING_ORIGINAL_CONTEXT_LENGTH, hp.n_ctx_orig_yarn, false);
    hp.rope_freq_base_train = 10000.0f;
    ml.get_key_f32(LLM_KV_ROPE_FREQ_BASE, hp.rope_freq_base_train, false);

    {
        // An absent key means "linear", which is harmless without a factor because the frequency
        // scale then becomes 1. An unknown name is refused instead of falling back, since the
        // positions would be computed differently from training.
        std::string scaling = "linear";
        ml.get_key_str(LLM_KV_ROPE_SCALING_TYPE, scaling, false);
        hp.rope_scaling_type_train = murel_rope_scaling_type_from_string(scaling);
        if (hp.rope_scaling_type_train == MUREL_ROPE_SCALING_TYPE_UNSPECIFIED) {
            refuse("unknown rope scaling type: " + scaling);
        }
        std::string order = "tyxz";
        ml.get_key_str(LLM_KV_ROPE_SECTION_ORDER, order, false);
        hp.rope_section_order = murel_rope_section_order_from_string(order);
        if (hp.rope_section_order == MUREL_ROPE_SECTION_ORDER_UNSPECIFIED) {
            refuse("unknown rope section order: " + order);
        }
    }

    float factor = 0.0f;
    // The second key is consulted only when the first is absent. A factor present in the first key
    // wins even if it is 0, and 0 is then read as no scaling.
    if (!ml.get_key_f32(LLM_KV_ROPE_SCALING_FACTOR, factor, false)) {
        ml.get_key_f32(LLM_KV_ROPE_SCALE_LINEAR, factor, false);
    }
    // The file stores how far the context is stretched, while the model keeps the inverse that
    // positions are multiplied by: a factor of 4 gives 0.25. The test for 0 also keeps the
    // division from producing infinity.
    hp.rope_freq_scale_train = factor == 0.0f ? 1.0f : 1.0f / factor;

    ml.get_key_f32(LLM_KV_ROPE_SCALING_ATTN_FACTOR, hp.rope_attn_factor, false);
    ml.get_key_f32(LLM_KV_ROPE_SCALING_ALPHA, hp.rope_scaling_alpha, false);
    ml.get_key_f32(LLM_KV_ROPE_SCALING_YARN_EXT_FACTOR, hp.yarn_ext_factor, false);
    ml.get_key_f32(LLM_KV_ROPE_SCALING_YARN_ATTN_FACTOR, hp.yarn_attn_factor, false);
    ml.get_key_f32(LLM_KV_ROPE_SCALING_YARN_BETA_FAST, hp.yarn_beta_fast, false);
    ml.get_key_f32(LLM_KV_ROPE_SCALING_YARN_BETA_SLOW, hp.yarn_beta_slow, false);

    // Head widths default to an even split of the embedding over layer 0's heads, for example 4096
    // / 32 = 128, and the file may override key, value and rotated widths separately. The test
    // avoids a division by zero for models whose first layer has no attention; the architecture
    // step has to supply widths if later layers have heads.
    if (hp.n_head_arr[0] != 0) {
        hp.n_embd_head_k_impl = hp.n_embd / hp.n_head_arr[0];
        ml.get_key_u32(LLM_KV_ATTENTION_KEY_LENGTH, hp.n_embd_head_k_impl, false);
        hp.n_embd_head_v_impl = hp.n_embd / hp.n_head_arr[0];
        ml.get_key_u32(LLM_KV_ATTENTION_VALUE_LENGTH, hp.n_embd_head_v_impl, false);
        hp.n_rot_impl = hp.n_embd_head_k_impl;
        ml.get_key_u32(LLM_KV_ROPE_DIMENSION_COUNT, hp.n_rot_impl, false);
        // In these architectures the whole key width is rotated, so a count that differs from it
        // is refused. The comparison uses the value after the optional override, so it also
        // catches a head width and a rope count that are each plausible but do not belong
        // together.
        if ((arch == LLM_ARCH_MUREL || arch == LLM_ARCH_DECI || arch == LLM_ARCH_FALCON ||
             arch == LLM_ARCH_MUREL_EMBED) &&
            hp.n_rot_impl != hp.n_embd_head_k_impl) {
            refuse(murel_format("invalid n_rot: %u, expected %u", hp.n_rot_impl, hp.n_embd_head_k_impl));
        }
    } else {
        hp.n_embd_head_k_impl = 0;
        hp.n_embd_head_v_impl = 0;
        hp.n_rot_impl = 0;
    }
    // Windowed layers inherit the plain widths and rope count, so these copies must follow the
    // block above, overrides included. Files without separate window keys then behave the same in
    // both kinds of layer.
    hp.n_embd_head_k_swa = hp.n_embd_head_k_impl;
    hp.n_embd_head_v_swa = hp.n_embd_head_v_impl;
    ml.get_key_u32(LLM_KV_ATTENTION_KEY_LENGTH_SWA, hp.n_embd_head_k_swa, false);
    ml.get_key_u32(LLM_KV_ATTENTION_VALUE_LENGTH_SWA, hp.n_embd_head_v_swa, false);
    hp.n_rot_swa = hp.n_rot_impl;
    ml.get_key_u32(LLM_KV_ROPE_DIMENSION_COUNT_SWA, hp.n_rot_swa, false);

    ml.get_arr_str(LLM_KV_CLASSIFIER_OUTPUT_LABELS, classifier_labels, false);
    // The number of labels decides the number of classifier outputs. An empty list leaves
    // n_cls_out at its earlier value instead of setting it to 0.
    if (!classifier_labels.empty()) hp.n_cls_out = uint32_t(classifier_labels.size());
    ml.get_arr_str(LLM_KV_DECISION_LABELS, decision_labels, false);

    // The architecture step sees the shared values and defaults set so far and may change them,
    // including the layer tables. What follows is therefore derived or checked from its result and
    // must not be moved above this call.
    load_arch_hparams(ml);

    // The architecture step may have changed the layer layout: heads that
    // would divide a width by zero or index past the tables are refused here.
    check_hparams();
    // Runs after check_hparams, so the layer count and KV sources it may look at are already known
    // to be in range.
    check_memory_invariants(ml);

    pimpl->n_bytes = ml.n_bytes;
    pimpl->ftype = int32_t(ml.file_type);
    // Composed after the architecture step, which is where the value behind the type name can be
    // settled.
    pimpl->desc = arch_name() + " " + type_name() + " " + ml.file_type_name();

    hp.use_alibi = hp.f_max_alibi_bias > 0.0f;
    // The rope type is derived from the model as a whole, so it waits until the architecture step
    // is over. The remaining checks all depend on it.
    hp.rope_type = murel_model_rope_type_of(*this);

    // The rotation turns pairs of values: an odd count has no kernel anywhere.
    if (hp.rope_type != MUREL_ROPE_TYPE_NONE && (hp.n_rot_impl % 2 != 0 || hp.n_rot_swa % 2 != 0)) {
        refuse(murel_format("invalid rope dimension count %u: rotated dimensions come in pairs",
                            hp.n_rot_impl % 2 != 0 ? hp.n_rot_impl : hp.n_rot_swa));
    }
    // A rotated attention layer turns at least one pair; rotating none would
    // leave the positions unread by every layer.
    if (hp.rope_type != MUREL_ROPE_TYPE_NONE) {
        // A layer is passed over when rotation does not concern it, that is when it has no heads,
        // is recurrent or has no rope, or when its rotated count is not 0. Reaching the lines
        // below the continue therefore means the model is refused, and they merely work out which
        // metadata key to name.
        for (uint32_t il = 0; il < hp.n_layer_all; il++) {
            if (hp.n_head(il) == 0 || hp.is_recr(il) || !hp.has_rope(il) || hp.n_rot(il) != 0) continue;
            // A windowed layer takes the plain count unless the file gives its own.
            std::string key = ml.key_format(LLM_KV_ROPE_DIMENSION_COUNT);
            const std::string key_swa = ml.key_format(LLM_KV_ROPE_DIMENSION_COUNT_SWA);
            if (hp.is_swa(il) && okto_find_key(ml.meta.get(), key_swa.c_str()) >= 0) key = key_swa;
            refuse(murel_format("invalid rope dimension count 0 (%s) for rotated layer %u", key.c_str(), il));
        }
    }

    // The sections split the rotated pairs among the position kinds; the
    // kernel takes their sum modulo, so it must be positive and fit the rope.
    {
        // The sign is tested first because a negative rope type has high bits set in two's
        // complement, and a bare bit test could take it for a multi-section rope.
        const bool multi = hp.rope_type >= 0 && (hp.rope_type & OVRA_ROPE_TYPE_MROPE) != 0;
        const int64_t n_rot = std::max(hp.n_rot_impl, hp.n_rot_swa);
        // The sum is 64 bits wide so that adding large 32-bit sections cannot overflow and wrap
        // into the accepted range.
        int64_t sum = 0;
        bool negative = false;
        for (int32_t sec : hp.rope_sections) {
            // Negative sections are tracked separately because the sum can hide them: -8, 24, 24
            // and 24 add up to 64, which would pass the range test on its own.
            negative = negative || sec < 0;
            sum += sec;
        }
        // Sections that are all 0 are accepted for a rope without sections, where that is the
        // default, but not for a multi-section one. With 128 rotated dimensions, 16, 24, 24 and 0
        // add up to 64 and fit.
        if (negative || sum > n_rot || (multi && sum == 0)) {
            refuse(murel_format("invalid rope dimension sections %d, %d, %d, %d for %lld rotated dimensions",
                                hp.rope_sections[0], hp.rope_sections[1], hp.rope_sections[2], hp.rope_sections[3],
                                static_cast<long long>(n_rot)));
        }
    }

    // A non-zero section order rearranges four position kinds, so it has no meaning for a model
    // that passes fewer than 4 positions with each embedding.
    if (hp.rope_section_order != 0 && hp.n_pos_per_embd() < 4) {
        refuse(std::string("rope section order ") + murel_rope_section_order_name(hp.rope_section_order) +
               " requires M-RoPE");
    }
}

// Checks the layout after the architecture step has finished with it. The block count is tested
// again although it was tested when read, because that step may have changed it and the loops
// below use it as the bound of fixed-size tables.
void murel_model_base::check_hparams() const {
    const murel_hparams& hp = hparams;
    if (hp.n_layer_all == 0 || hp.n_layer_all > MUREL_MAX_LAYERS) {
        refuse(murel_format("invalid block count %u: a model has 1 to %u layers", hp.n_layer_all, MUREL_MAX_LAYERS));
    }
    // Single layers without KV heads are attention-free layers some files
    // rely on; heads without a KV head anywhere leave nothing to attend to.
    bool any_heads = false, any_kv = false;
    // Two passes are needed: whether a KV count of 0 is acceptable in one layer depends on the
    // others. Heads of 32, 32 with KV heads of 8, 0 pass, while KV heads of 0, 0 are refused.
    for (uint32_t il = 0; il < hp.n_layer_all; il++) {
        any_heads = any_heads || hp.n_head_arr[il] != 0;
        any_kv = any_kv || hp.n_head_kv_arr[il] != 0;
    }
    if (any_heads && !any_kv) refuse("invalid KV head count: 0 in every layer with attention heads");
    for (uint32_t il = 0; il < hp.n_layer_all; il++) {
        const uint32_t n_head = hp.n_head_arr[il];
        // The width is asked for by layer, so a windowed layer is judged by its own. A width of 0
        // typically comes from integer division, as with an embedding of 16 over 32 heads, and
        // would leave every head empty.
        if (n_head != 0 && hp.n_embd_head_k(il) == 0) {
            refuse(murel_format("invalid head width of layer %u: 0 with %u heads", il, n_head));
        }
        // The sign is tested before the cast, since a negative source would otherwise turn into a
        // large unsigned number. That would still fail the comparison, but this way the rule can
        // be read directly.
        const int32_t src = hp.kv_source_arr[il];
        if (src < 0 || uint32_t(src) >= hp.n_layer_all) {
            refuse(murel_format("invalid KV source %d of layer %u", src, il));
        }
    }
}

// The window layout the sequence memory of a default context (and of a
// drafting context where the file has next-token-prediction layers) relies
// on, such as a window pattern that leaves no layer windowed: refused at load
// rather than stopping the process when a context is created.
void murel_model_base::check_memory_invariants(murel_model_loader& ml) const {
    using I = murel_memory_invariant;
    for (int32_t ctx_type : {0, 1}) {
        // The drafting context is examined only if the file has prediction layers; otherwise no
        // such context is relevant and its layout must not make the load fail.
        if (ctx_type == 1 && hparams.n_layer_nextn == 0) continue;
        const I broken = murel_memory_broken_invariant(*this, ctx_type);
        if (broken == I::none) continue;
        // Names what the memory lacks in the user's terms. The last branch takes the remaining
        // kinds of violation, so a new value added to the enumeration would be reported with that
        // text unless it gets its own case.
        const char* needs = broken == I::swa_type    ? "a sliding window"
                            : broken == I::swa_layer ? "a layer with the sliding window"
                                                     : "no layer with a sliding window";
        refuse(murel_format("invalid sliding-window layout (%s %u, %s): the model's sequence memory needs %s",
                            ml.key_format(LLM_KV_ATTENTION_SLIDING_WINDOW).c_str(), hparams.n_swa,
                            ml.key_format(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN).c_str(), needs));
    }
}

// Most architectures size every layer's projections from layer 0's head
// counts, while the cache and the graphs read each layer's own. A projection
// width is a head count times a head size (the query width may carry a
// further factor, such as a gate half), so across the attention layers that
// hold a projection its width must keep the ratio of their head products;
// the first such layer, whose shape the file was checked against, is the
// reference. Files whose per-layer counts break it are refused here.
void murel_model_base::check_layer_heads() const {
    const murel_hparams& hp = hparams;
    enum class span { q, k, v, o };  // the heads a projection spans
    // Pairs a layer member with the tensor dimension to measure. Q, K and V produce the heads, so
    // the heads lie along their output dimension 1; the output projection consumes them, so they
    // lie along its input dimension 0.
    struct projection {
        ovra_tensor* murel_layer::*slot;
        int dim;  // the dimension across the heads
        span heads;
    };
    static const projection projections[] = {
        {&murel_layer::wq, 1, span::q},
        {&murel_layer::wk, 1, span::k},
        {&murel_layer::wv, 1, span::v},
        {&murel_layer::wo, 0, span::o},
    };
    // The width the layer's own head counts call for. Products are formed in 64 bits, because the
    // comparisons below multiply two such widths. Query and output use the query head count; K and
    // V use the grouped counts.
    auto width = [&hp](span s, uint32_t il) -> uint64_t {
        switch (s) {
            case span::q: return uint64_t(hp.n_embd_head_k(il)) * hp.n_head(il);
            case span::k: return hp.n_embd_k_gqa(il);
            case span::v: return hp.n_embd_v_gqa(il);
            case span::o: return uint64_t(hp.n_embd_head_v(il)) * hp.n_head(il);
        }
        return 0;
    };
    auto refuse_layer = [&hp](const ovra_tensor* t, int dim, uint32_t il) {
        refuse(murel_format("tensor '%s' has %lld values along dimension %d, which do not fit the %u heads and %u KV "
                            "heads of layer %u",
                            ovra_get_name(t), static_cast<long long>(t->ne[dim]), dim, hp.n_head(il),
                            hp.n_head_kv(il), il));
    };
    // Recurrent layers may hold tensors in the same slots, but their sizes do not follow from head
    // counts, so they neither serve as reference nor get compared.
    auto attention_layer = [&](uint32_t il) { return !hp.is_recr(il); };

    for (const projection& p : projections) {
        const ovra_tensor* ref = nullptr;
        uint64_t ref_width = 0;
        for (uint32_t il = 0; il < hp.n_layer_all && il < layers.size(); il++) {
            const ovra_tensor* t = layers[il].*p.slot;
            if (t == nullptr || !attention_layer(il)) continue;
            const uint64_t w = width(p.heads, il);
            if (ref == nullptr) {
                // A layer of width 0 cannot be the reference: with ref_width at 0 the left product
                // below would be 0 and every later layer of non-zero width would be refused.
                if (w == 0) continue;
                ref = t;
                ref_width = w;
                continue;
            }
            // t / w == ref / ref_width, in integers
            if (uint64_t(t->ne[p.dim]) * ref_width != uint64_t(ref->ne[p.dim]) * w) refuse_layer(t, p.dim, il);
        }
    }

    // A fused QKV holds a multiple of the query width and the K and V widths;
    // the multiple is the reference layer's.
    const ovra_tensor* ref = nullptr;
    // The K and V part is kept apart from the query part because a further factor applies to the
    // query alone; a ratio of the total rows would be wrong for such a model.
    uint64_t ref_q = 0, ref_kv = 0;
    for (uint32_t il = 0; il < hp.n_layer_all && il < layers.size(); il++) {
        const ovra_tensor* t = layers[il].wqkv;
        if (t == nullptr || !attention_layer(il)) continue;
        const uint64_t q = width(span::q, il);
        const uint64_t kv = width(span::k, il) + width(span::v, il);
        if (ref == nullptr) {
            // The reference must have a query width and at least the rows for K and V, so that the
            // later subtraction of ref_kv from its rows cannot wrap around.
            if (q == 0 || uint64_t(t->ne[1]) < kv) continue;
            ref = t;
            ref_q = q;
            ref_kv = kv;
            continue;
        }
        // (t - kv) / q == (ref - ref_kv) / ref_q, in integers
        const uint64_t rows = uint64_t(t->ne[1]);
        // The first test guards the unsigned subtraction in the second. With a reference of 6144
        // rows, q = 4096 and kv = 2048, a layer with q = 2048 and kv = 2048 needs 4096 rows: (4096
        // - 2048) * 4096 equals (6144 - 2048) * 2048.
        if (rows < kv || (rows - kv) * ref_q != (uint64_t(ref->ne[1]) - ref_kv) * q) refuse_layer(t, 1, il);
    }
}

// The same metadata key may hold a list with an entry for each layer or a single period. The type
// is looked up first because the two need different readers; a list is taken as it stands, and the
// period and dense_first then play no part.
void murel_model_base::load_swa_pattern(murel_model_loader& ml, uint32_t default_period, bool dense_first) {
    const std::string key = ml.key_format(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN);
    const int64_t kid = okto_find_key(ml.meta.get(), key.c_str());
    if (kid >= 0 && okto_get_kv_type(ml.meta.get(), kid) == OKTO_TYPE_ARRAY) {
        ml.get_arr_u32_512_by_name(key, hparams.swa_layers, true);
        return;
    }
    // The caller's period is the fallback when the file has no such key, since the read is
    // optional and leaves the variable unchanged.
    uint32_t period = default_period;
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, period, false);
    hparams.set_swa_pattern(period, dense_first);
}

// ---- tensor creation ----

ovra_tensor* murel_model_base::create_tensor(const murel_tensor_name_format& tn,
                                             const std::initializer_list<int64_t>& ne, int flags) {
    // The loader pointer is set for the duration of load_tensors, so tensors can be created from
    // the architecture's tensor step and the hooks called there, but not before or after.
    OVRA_ASSERT(ml != nullptr);
    const buft_list* layer_list = nullptr;
    // A block number of -1 marks a tensor that belongs to no layer; it gets no layer list, and the
    // input and output lists are passed along for it. A block number past the last layer is given
    // the output placement instead of reading beyond pl_layers.
    if (tn.bid != -1) {
        const size_t bid = size_t(tn.bid);
        layer_list = bid < pimpl->pl_layers.size() ? pimpl->pl_layers[bid].bufts : pimpl->pl_output.bufts;
    }
    return ml->create_tensor(hparams, &pimpl->cpu_buft_list, pimpl->pl_input.bufts, pimpl->pl_output.bufts,
                             layer_list, tn, ne, flags);
}

void murel_model_base::create_tensor_gate_up_exps(murel_layer& layer, int il, int64_t n_embd, int64_t n_ff,
                                                  int64_t n_expert, int flags) {
    // The gate and up projections of the experts come either as one fused tensor, twice n_ff wide,
    // or as two tensors. The names for both forms are prepared first because the unused path needs
    // them all.
    const murel_tensor_name_format fused(arch, LLM_TENSOR_FFN_GATE_UP_EXPS, "weight", il);
    const murel_tensor_name_format gate(arch, LLM_TENSOR_FFN_GATE_EXPS, "weight", il);
    const murel_tensor_name_format up(arch, LLM_TENSOR_FFN_UP_EXPS, "weight", il);
    // Tensors the model will not use are still requested in both forms, so the loader can account
    // for whichever the file contains. They are made optional because at most one form is
    // expected, and the results are dropped, which leaves the layer's slots untouched.
    if (flags & TENSOR_FLAG_UNUSED) {
        const int f = TENSOR_FLAG_UNUSED | TENSOR_FLAG_OPTIONAL;
        create_tensor(fused, {n_embd, 2 * n_ff, n_expert}, f | TENSOR_FLAG_SKIP_IF_VIRTUAL);
        create_tensor(gate, {n_embd, n_ff, n_expert}, f);
        create_tensor(up, {n_embd, n_ff, n_expert}, f);
        return;
    }
    // The fused form is tried as optional whatever the caller asked for, since its absence just
    // means the split form is in use. The caller's flags apply to the split pair, which is where a
    // missing required tensor gets noticed.
    layer.ffn_gate_up_exps = create_tensor(fused, {n_embd, 2 * n_ff, n_expert}, TENSOR_FLAG_OPTIONAL);
    if (layer.ffn_gate_up_exps) return;
    layer.ffn_gate_exps = create_tensor(gate, {n_embd, n_ff, n_expert}, flags);
    layer.ffn_up_exps = create_tensor(up, {n_embd, n_ff, n_expert}, flags);
}

void murel_model_base::create_tensor_qkv(murel_layer& layer, int il, int64_t n_embd, int64_t n_embd_q,
                                         int64_t n_embd_k, int64_t n_embd_v, int flags) {
    // A fused projection stores Q, K and V one after another along the output dimension. With
    // widths of 4096, 1024 and 1024 it has 6144 rows, the same layout check_layer_heads later
    // takes apart.
    const int64_t n_qkv = n_embd_q + n_embd_k + n_embd_v;
    auto tn = [this, il](murel_tensor_id id, const char* suffix) { return murel_tensor_name_format(arch, id, suffix, il); };
    // As with the expert projections, both forms are requested and discarded when the layer is not
    // used, with every request optional because the file holds just some of these names.
    if (flags & TENSOR_FLAG_UNUSED) {
        const int f = TENSOR_FLAG_UNUSED | TENSOR_FLAG_OPTIONAL;
        create_tensor(tn(LLM_TENSOR_ATTN_QKV, "weight"), {n_embd, n_qkv}, f | TENSOR_FLAG_SKIP_IF_VIRTUAL);
        create_tensor(tn(LLM_TENSOR_ATTN_QKV, "bias"), {n_qkv}, f | TENSOR_FLAG_SKIP_IF_VIRTUAL);
        create_tensor(tn(LLM_TENSOR_ATTN_Q, "weight"), {n_embd, n_embd_q}, f);
        create_tensor(tn(LLM_TENSOR_ATTN_K, "weight"), {n_embd, n_embd_k}, f);
        create_tensor(tn(LLM_TENSOR_ATTN_V, "weight"), {n_embd, n_embd_v}, f);
        create_tensor(tn(LLM_TENSOR_ATTN_Q, "bias"), {n_embd_q}, f);
        create_tensor(tn(LLM_TENSOR_ATTN_K, "bias"), {n_embd_k}, f);
        create_tensor(tn(LLM_TENSOR_ATTN_V, "bias"), {n_embd_v}, f);
        return;
    }
    layer.wqkv = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "weight"), {n_embd, n_qkv},
                               TENSOR_FLAG_OPTIONAL | TENSOR_FLAG_SKIP_IF_VIRTUAL);
    // A fused weight with a fused bias is complete and ends the search. A fused weight without one
    // still goes on to the separate biases, so a layer may combine a fused weight with split
    // biases. The split weights are requested only when the fused weight is absent, under the
    // caller's flags.
    if (layer.wqkv) {
        layer.bqkv =
            create_tensor(tn(LLM_TENSOR_ATTN_QKV, "bias"), {n_qkv}, TENSOR_FLAG_OPTIONAL | TENSOR_FLAG_SKIP_IF_VIRTUAL);
        if (layer.bqkv) return;
    } else {
        layer.wq = create_tensor(tn(LLM_TENSOR_ATTN_Q, "weight"), {n_embd, n_embd_q}, flags);
        layer.wk = create_tensor(tn(LLM_TENSOR_ATTN_K, "weight"), {n_embd, n_embd_k}, flags);
        layer.wv = create_tensor(tn(LLM_TENSOR_ATTN_V, "weight"), {n_embd, n_embd_v}, flags);
    }
    layer.bq = create_tensor(tn(LLM_TENSOR_ATTN_Q, "bias"), {n_embd_q}, TENSOR_FLAG_OPTIONAL);
    layer.bk = create_tensor(tn(LLM_TENSOR_ATTN_K, "bias"), {n_embd_k}, TENSOR_FLAG_OPTIONAL);
    layer.bv = create_tensor(tn(LLM_TENSOR_ATTN_V, "bias"), {n_embd_v}, TENSOR_FLAG_OPTIONAL);
}

// Works out creation flags for files that hold just part of a model with prediction layers. The
// first value is for the main layers, the second for the prediction layers; each becomes optional
// when its probe tensor is missing, so a file with either half alone can load. Without prediction
// layers nothing is relaxed, and missing tensors remain errors.
std::pair<int, int> murel_model_base::nextn_tensor_flags(murel_model_loader& loader, murel_tensor_id tid) const {
    int first = 0, second = 0;
    if (hparams.n_layer_nextn > 0) {
        if (!loader.get_weight(murel_tensor_name_format(arch, tid, "weight", 0).str())) first = TENSOR_FLAG_OPTIONAL;
        const int bid = int(hparams.n_layer());
        if (!loader.get_weight(murel_tensor_name_format(arch, LLM_TENSOR_NEXTN_EH_PROJ, "weight", bid).str())) {
            second = TENSOR_FLAG_OPTIONAL;
        }
    }
    // Added to the flags already chosen, not in place of them: prediction layers can be both
    // absent from the file and unwanted by the caller.
    if (!params.load_mtp) second |= TENSOR_FLAG_UNUSED;
    return {first, second};
}

// ---- placement ----

buft_list make_cpu_buft_list(const std::vector<murel_model_device>& devices, bool use_extra_bufts, bool no_host) {
    // The order of the list is an order of preference, as select_buft takes the first entry that
    // can do the work: accelerator types, then a host buffer of a device, then the CPU's extra
    // types, and plain CPU memory last as the general fallback.
    buft_list list;
    for (size_t i = 0; i < ovra_backend_dev_count(); i++) {
        ovra_backend_dev_t dev = ovra_backend_dev_get(i);
        if (ovra_backend_dev_type(dev) != OVRA_BACKEND_DEVICE_TYPE_ACCEL) continue;
        ovra_backend_buffer_type_t buft = ovra_backend_dev_buffer_type(dev);
        // An accelerator may work directly on ordinary CPU memory. Its entry is left out in that
        // case, otherwise plain memory would move ahead of the host and extra types.
        if (buft != nullptr && buft != ovra_backend_cpu_buffer_type()) list.emplace_back(dev, buft);
    }
    if (!no_host) {
        // The first device that offers a host buffer type supplies it and the search stops, so
        // with several devices the order of the device list decides.
        for (const murel_model_device& d : devices) {
            ovra_backend_buffer_type_t host = ovra_backend_dev_host_buffer_type(d.dev);
            if (host) {
                list.emplace_back(d.dev, host);
                break;
            }
        }
    }
    if (use_extra_bufts) {
        ovra_backend_dev_t cpu = ovra_backend_dev_by_type(OVRA_BACKEND_DEVICE_TYPE_CPU);
        if (!cpu) throw std::runtime_error(murel_format("%s: no CPU backend found", "make_cpu_buft_list"));
        using get_extra_bufts_t = ovra_backend_buffer_type_t* (*)(ovra_backend_dev_t);
        auto get_extra = reinterpret_cast<get_extra_bufts_t>(
            ovra_backend_reg_get_proc_address(ovra_backend_dev_backend_reg(cpu), "ovra_backend_dev_get_extra_bufts"));
        // The function is looked up by name in the backend's registry and may be missing, which
        // simply means no extra types. The array it returns ends with a null pointer, and a null
        // array is accepted too.
        if (get_extra) {
            for (ovra_backend_buffer_type_t* p = get_extra(cpu); p && *p; p++) list.emplace_back(cpu, *p);
        }
    }
    for (size_t i = 0; i < ovra_backend_dev_count(); i++) {
        ovra_backend_dev_t dev = ovra_backend_dev_get(i);
        if (ovra_backend_dev_type(dev) == OVRA_BACKEND_DEVICE_TYPE_CPU) {
            list.emplace_back(dev, ovra_backend_dev_buffer_type(dev));
        }
    }
    return list;
}

buft_list make_device_buft_list(ovra_backend_dev_t dev, int32_t split_mode, const float* tensor_split) {
    buft_list list;
    ovra_backend_reg_t reg = ovra_backend_dev_backend_reg(dev);
    // In row mode a split buffer type goes in front of the device's ordinary one, so tensors that
    // can be divided across devices are, and the others fall through to the next entry.
    if (split_mode == MUREL_SPLIT_MODE_ROW) {
        using split_buft_t = ovra_backend_buffer_type_t (*)(int, const float*);
        auto split_buft =
            reinterpret_cast<split_buft_t>(ovra_backend_reg_get_proc_address(reg, "ovra_backend_split_buffer_type"));
        if (!split_buft) {
            throw std::runtime_error(
                murel_format("device %s does not support split buffers", ovra_backend_dev_name(dev)));
        }
        // The split function identifies the main device by its position within its own registry,
        // not by its position among all devices, so the index has to be searched for here.
        int index = -1;
        for (size_t i = 0; i < ovra_backend_reg_dev_count(reg); i++) {
            if (ovra_backend_reg_dev_get(reg, i) == dev) {
                index = int(i);
                break;
            }
        }
        if (index < 0) {
            throw std::runtime_error(murel_format("device %s not found in its backend reg", ovra_backend_dev_name(dev)));
        }
        if (ovra_backend_buffer_type_t b = split_buft(index, tensor_split)) list.emplace_back(dev, b);
    }
    // A device that could not be set up has no buffer type; its backend said why.
    ovra_backend_buffer_type_t buft = ovra_backend_dev_buffer_type(dev);
    if (buft == nullptr) {
        throw std::runtime_error(murel_format("device %s has no buffer type: it could not be set up",
                                              ovra_backend_dev_name(dev)));
    }
    list.emplace_back(dev, buft);
    using get_extra_bufts_t = ovra_backend_buffer_type_t* (*)(ovra_backend_dev_t);
    auto get_extra =
        reinterpret_cast<get_extra_bufts_t>(ovra_backend_reg_get_proc_address(reg, "ovra_backend_dev_get_extra_bufts"));
    if (get_extra) {
        for (ovra_backend_buffer_type_t* p = get_extra(dev); p && *p; p++) list.emplace_back(dev, *p);
    }
    return list;
}

// Returns a device index for each layer plus one more slot for the output layer, with -1 for the
// CPU. A negative n_gpu_layers means everything. Layers are taken from the end: with 4 layers, 3
// offloaded and shares 1 and 1, the start is 4 - 3 + 1 = 2 and the result is -1, -1, 0, 0, 1.
std::vector<int> murel_assign_layers(uint32_t n_layer_all, int32_t n_gpu_layers, const std::vector<float>& shares) {
    const int n_dev = int(shares.size());
    const int64_t n_gpu = n_gpu_layers < 0 ? int64_t(n_layer_all) + 1 : n_gpu_layers;
    // running sums of the shares, normalised; an all-zero list spreads evenly
    std::vector<float> splits(shares);
    // Turns the shares into upper bounds of consecutive intervals: shares of 1 and 3 become 1 and
    // 4, then 0.25 and 1 after the division below.
    for (size_t i = 1; i < splits.size(); i++) splits[i] += splits[i - 1];
    if (n_dev > 0) {
        const float last = splits.back();
        for (int i = 0; i < n_dev; i++) splits[size_t(i)] = last != 0.0f ? splits[size_t(i)] / last : float(i + 1) / n_dev;
    }
    const int64_t i_gpu_start = std::max<int64_t>(int64_t(n_layer_all) - n_gpu + 1, 0);
    // Capped at the number of slots, so a request for 99 layers of a 4-layer model spreads 5 slots
    // over the devices instead of giving them all to the first one. Without devices it is 0 and
    // the loop assigns nothing.
    const int64_t act_gpu_layers = n_dev == 0 ? 0 : std::min<int64_t>(n_gpu, int64_t(n_layer_all) + 1);
    std::vector<int> out(size_t(n_layer_all) + 1, -1);
    for (int64_t il = 0; il <= int64_t(n_layer_all); il++) {
        if (il < i_gpu_start || il - i_gpu_start >= act_gpu_layers) continue;
        // The position lies in the range from 0 up to but not including 1, and the first bound
        // above it names the device. upper_bound matters for a share of 0: shares 0 and 1 give
        // bounds 0 and 1, and position 0 then skips the first device. The cap guards against
        // rounding at the end.
        const float pos = float(il - i_gpu_start) / float(act_gpu_layers);
        const auto it = std::upper_bound(splits.begin(), splits.end(), pos);
        out[size_t(il)] = int(std::min<ptrdiff_t>(it - splits.begin(), n_dev - 1));
    }
    return out;
}

namespace {

// A GPU-class device, or a remote-procedure registry, is present.
bool supports_gpu_offload() {
    for (size_t i = 0; i < ovra_backend_dev_count(); i++) {
        const ovra_backend_device_type t = ovra_backend_dev_type(ovra_backend_dev_get(i));
        if (t == OVRA_BACKEND_DEVICE_TYPE_GPU || t == OVRA_BACKEND_DEVICE_TYPE_IGPU) return true;
    }
    return ovra_backend_reg_by_name("RPC") != nullptr;
}

// Data can be served from host memory without a copy (not set for integrated GPUs).
bool dev_has_mapping_flag(ovra_backend_dev_t dev) {
    ovra_backend_dev_props props = {};
    ovra_backend_dev_get_props(dev, &props);
    return props.caps.load_from_host;
}

}  // namespace

bool murel_model_base::load_tensors(murel_model_loader& loader) {
    const bool use_mlock = params.load_mode == MUREL_LOAD_MODE_MLOCK || params.load_mode == MUREL_LOAD_MODE_MMAP_MLOCK;
    const uint32_t n_layer_all = hparams.n_layer_all;
    const int64_t n_gpu = n_gpu_layers();
    ml = &loader;
    // Clears the loader pointer on every way out, exceptions included. The loader belongs to the
    // caller and may be gone afterwards, so the pointer must not outlive this call.
    struct release_loader {
        murel_model_base* m;
        ~release_loader() { m->ml = nullptr; }
    } release{this};

    // In automatic mode a single device that cannot load straight from host memory turns mapping
    // off for the whole load. An explicitly chosen mode is left as the caller set it.
    if (params.load_mode == MUREL_LOAD_MODE_AUTO && loader.mapping_enabled) {
        for (const murel_model_device& d : devices) {
            if (!dev_has_mapping_flag(d.dev)) loader.mapping_enabled = false;
        }
    }
    // Evaluated after the mapping decision, because it depends on its outcome: without mapping,
    // this lazy mode survives only if every device can load from host memory.
    if (loader.lazy_reads.mode == 1 && !loader.mapping_enabled) {
        for (const murel_model_device& d : devices) {
            if (!dev_has_mapping_flag(d.dev)) loader.lazy_reads.mode = 0;
        }
    }
    // Also computed after that decision, so that the log shows what automatic mode settled on. A
    // null label is replaced since it is about to be printed as a string.
    const char* mode_name = params.load_mode == MUREL_LOAD_MODE_AUTO ? (loader.mapping_enabled ? "mmap" : "none")
                                                                      : murel_load_mode_label(params.load_mode);
    if (!mode_name) mode_name = "unknown";
    MUREL_LOG_INFO("%s: loading model tensors, this can take a while... (load_mode = %s)\n", "load_tensors",
                   mode_name);

    pimpl->cpu_buft_list = make_cpu_buft_list(devices, params.use_extra_bufts, params.no_host);
    for (const murel_model_device& d : devices) {
        // Lists are keyed by device, so a device that appears twice is set up once and both
        // positions share the result.
        if (pimpl->gpu_buft_list.count(d.dev)) continue;
        buft_list list = make_device_buft_list(d.dev, params.split_mode, pimpl->tensor_split.empty()
                                                                             ? nullptr
                                                                             : pimpl->tensor_split.data());
        // The CPU types follow the device's own, which lets a tensor of an offloaded layer stay in
        // host memory when no buffer type of the device suits it.
        list.insert(list.end(), pimpl->cpu_buft_list.begin(), pimpl->cpu_buft_list.end());
        pimpl->gpu_buft_list.emplace(d.dev, std::move(list));
    }

    ovra_backend_dev_t cpu_dev = ovra_backend_dev_by_type(OVRA_BACKEND_DEVICE_TYPE_CPU);
    if (!cpu_dev) throw std::runtime_error(murel_format("%s: no CPU backend found", "load_tensors"));

    // shares of the devices: the given fractions, else free memory
    const size_t n_dev = devices.size();
    std::vector<float> shares(n_dev, 0.0f);
    bool all_zero = true;
    // Given fractions that are all 0 count as not given, so the free memory decides, as it does
    // for an empty list.
    for (size_t i = 0; i < n_dev && !pimpl->tensor_split.empty(); i++) all_zero = all_zero && pimpl->tensor_split[i] == 0.0f;
    if (pimpl->tensor_split.empty() || all_zero) {
        for (size_t i = 0; i < n_dev; i++) {
            size_t free = 0, total = 0;
            ovra_backend_dev_memory(devices[i].dev, &free, &total);
            // A device that reports neither free nor total memory is measured by the CPU's memory
            // instead; left at 0, its share would keep layers away from it. A device that reports
            // a total but nothing free does keep a share of 0.
            if (free == 0 && total == 0) ovra_backend_dev_memory(cpu_dev, &free, &total);
            shares[i] = float(free);
        }
    } else {
        for (size_t i = 0; i < n_dev; i++) shares[i] = pimpl->tensor_split[i];
    }

    const std::vector<int> where = murel_assign_layers(n_layer_all, int32_t(n_gpu), shares);
    // Also called with n_layer_all for the output slot, which murel_assign_layers provides as its
    // last entry. That index is no real layer, hence the bound before is_swa in the log line.
    auto placement = [&](uint32_t il) {
        murel_layer_placement p;
        const int d = where[il];
        if (d < 0) {
            p.dev = cpu_dev;
            p.bufts = &pimpl->cpu_buft_list;
        } else {
            p.dev = devices[size_t(d)].dev;
            p.bufts = &pimpl->gpu_buft_list.at(p.dev);
        }
        MUREL_LOG_DEBUG("load_tensors: layer %3d assigned to device %s, is_swa = %d\n", int(il),
                        ovra_backend_dev_name(p.dev), il < n_layer_all ? int(hparams.is_swa(il)) : 0);
        return p;
    };
    // Input tensors stay on the CPU whatever the number of offloaded layers. The placements hold
    // pointers to lists owned by pimpl, so those lists must be complete before this point and must
    // not be replaced while the placements are in use.
    pimpl->pl_input = {cpu_dev, &pimpl->cpu_buft_list};
    pimpl->pl_layers.clear();
    for (uint32_t il = 0; il < n_layer_all; il++) pimpl->pl_layers.push_back(placement(il));
    pimpl->pl_output = placement(n_layer_all);

    // The same rule is checked when the parameters are read, but the architecture step runs after
    // that check and can change the expert values.
    if (hparams.n_expert > 0 && hparams.n_expert_used_max() == 0) {
        throw std::runtime_error("model has expert layers but no expert layers are used");
    }

    // The layer array has to reach its full size before the architecture fills it, as the tensor
    // step writes into layers by index and the checks after it read them.
    layers.resize(n_layer_all);
    load_arch_tensors(loader);
    // Needs the created tensors to compare their real shapes with the head counts, and comes
    // before the buffers so that a misfit is refused without allocating memory.
    check_layer_heads();

    create_scale_tensors();

    // The hook runs while tensors can still be created; the next call closes that phase, so
    // additions to the tensor set belong above it.
    post_load(loader);
    loader.done_getting_tensors();

    if (per_layer_tok_embd && loader.lazy_reads.contains(per_layer_tok_embd)) {
        MUREL_LOG_INFO("%s: enabling prefetch for '%s'\n", "load_tensors", ovra_get_name(per_layer_tok_embd));
        prefetch_tensors.insert(per_layer_tok_embd);
    }
    // When the output weight is the token embedding under the same name, a scale meant for the
    // output has no weight of its own, and the combination is refused.
    if (output && tok_embd && strcmp(output->name, tok_embd->name) == 0 && (output_s || output_in_s)) {
        throw std::runtime_error("output scales require a separate output weight");
    }

    // Rebuilt from the loader's contexts while those still own their tensors' metadata; further
    // down the contexts are released to the model. pair_weight_scales reads this list, so it has
    // to be filled first.
    named_tensors.clear();
    for (auto& bc : loader.buft_contexts) {
        for (ovra_tensor* t = ovra_get_first_tensor(bc.second.get()); t; t = ovra_get_next_tensor(bc.second.get(), t)) {
            named_tensors.emplace_back(ovra_get_name(t), t);
        }
    }

    pair_weight_scales();
    set_weight_hints(loader);

    loader.init_mappings(true, use_mlock ? &pimpl->mlock_mmaps : nullptr);

    // buffers of every buffer-type context
    struct load_entry {
        ovra_context* ctx;
        std::vector<ovra_backend_buffer_t> bufs;
    };
    std::vector<load_entry> load_list;
    for (auto& bc : loader.buft_contexts) {
        ovra_context* ctx = bc.second.get();
        // A context without tensors gets no buffer and stays with the loader. The loop that hands
        // contexts over applies the same test, and the two must agree.
        if (!ovra_get_first_tensor(ctx)) continue;
        const bool has_lazy = bc.first.first;
        ovra_backend_buffer_type_t buft = bc.first.second;
        ovra_backend_dev_t dev = ovra_backend_buft_get_device(buft);
        if (!dev) dev = cpu_dev;
        ovra_backend_dev_props props = {};
        ovra_backend_dev_get_props(dev, &props);
        // File memory can be used in place if the file is mapped or the context is read lazily,
        // the device accepts host pointers, and the buffer type is the device's default one.
        // Special types, such as those that rearrange data, need a real allocation.
        const bool wrap = (loader.mapping_enabled || (has_lazy && !params.no_alloc)) && props.caps.buffer_from_host_ptr &&
                          buft == ovra_backend_dev_buffer_type(dev);
        std::vector<ovra_backend_buffer_t> bufs;
        // Until the model holds them, a failure (a list that cannot grow too) frees what was made.
        struct owner {
            std::vector<ovra_backend_buffer_t>* bufs;
            ~owner() {
                if (bufs) {
                    for (ovra_backend_buffer_t b : *bufs) ovra_backend_buffer_free(b);
                }
            }
        } pending{&bufs};
        auto keep_fail = [&](const char* what) {
            throw std::runtime_error(murel_format("unable to allocate %s buffer", what));
        };
        // A buffer that cannot be recorded is known to nobody else, so it is freed here before the
        // exception continues; those already recorded are left to the owner above.
        auto keep = [&](ovra_backend_buffer_t b) {
            try {
                bufs.push_back(b);
            } catch (...) {
                ovra_backend_buffer_free(b);
                throw;
            }
        };
        if (wrap) {
            OVRA_ASSERT(!params.no_alloc);
            const size_t max_size = ovra_get_max_tensor_size(ctx);
            for (size_t idx = 0; idx < loader.files.size(); idx++) {
                if (idx >= loader.mappings.size()) break;
                char* base = static_cast<char*>(loader.mappings[idx]->base());
                // Wraps just the parts of the file that hold this context's tensors, as byte
                // ranges from r.first to r.second. A file can yield several ranges and so several
                // buffers, and max_size tells the device how large a single tensor may be.
                for (const auto& r : loader.get_mapping_ranges(idx, ctx)) {
                    ovra_backend_buffer_t b =
                        ovra_backend_dev_buffer_from_host_ptr(dev, base + r.first, r.second - r.first, max_size);
                    if (!b) keep_fail(ovra_backend_buft_name(buft));
                    keep(b);
                }
            }
        } else if (params.no_alloc) {
            // An empty buffer stands in for the real one: it carries the buffer type but no
            // memory. Tensors point to it so that they count as placed, and memory_breakdown
            // relies on there being exactly one such buffer with a null base.
            ovra_backend_buffer_t b = ovra_backend_buft_alloc_buffer(buft, 0);
            if (!b) keep_fail(ovra_backend_buft_name(buft));
            keep(b);
            for (ovra_tensor* t = ovra_get_first_tensor(ctx); t; t = ovra_get_next_tensor(ctx, t)) t->buffer = b;
        } else {
            ovra_backend_buffer_t b = ovra_backend_alloc_ctx_tensors_from_buft(ctx, buft);
            if (!b) keep_fail(ovra_backend_buft_name(buft));
            keep(b);
            if (use_mlock && ovra_backend_buffer_is_host(b)) {
                // The allocation may have been divided over several buffers, so they are collected
                // from the tensors and each is locked once. Locks go to pimpl, which keeps the
                // pages resident for as long as the model holds them.
                std::vector<ovra_backend_buffer_t> seen;
                for (ovra_tensor* t = ovra_get_first_tensor(ctx); t; t = ovra_get_next_tensor(ctx, t)) {
                    if (!t->buffer || std::find(seen.begin(), seen.end(), t->buffer) != seen.end()) continue;
                    seen.push_back(t->buffer);
                    auto lock = std::make_unique<murel_mlock>();
                    lock->attach(ovra_backend_buffer_get_base(t->buffer));
                    lock->extend_to(ovra_backend_buffer_get_size(t->buffer));
                    pimpl->mlock_bufs.push_back(std::move(lock));
                }
            }
        }
        for (ovra_backend_buffer_t b : bufs) ovra_backend_buffer_set_usage(b, OVRA_BACKEND_BUFFER_USAGE_WEIGHTS);
        // The buffers are the model's at once; the context joins them once
        // every context has its buffers (the range search reads them all).
        pimpl->ctxs_bufs.emplace_back(nullptr, bufs);
        // Ownership passes at this line: the model's list has its copy of the handles, so the
        // guard must let go or they would be freed twice. If the insertion above throws, the guard
        // is still armed and frees them.
        pending.bufs = nullptr;
        load_list.push_back({ctx, bufs});
    }
    {
        // The entries added by this call are the last load_list.size() ones. Starting there and
        // walking the contexts in the same order, with the same test for empty ones, matches each
        // context to its buffers.
        size_t k = pimpl->ctxs_bufs.size() - load_list.size();
        for (auto& bc : loader.buft_contexts) {
            if (bc.second && ovra_get_first_tensor(bc.second.get())) pimpl->ctxs_bufs[k++].first = bc.second.release();
        }
    }

    if (supports_gpu_offload()) {
        int64_t n = std::min<int64_t>(n_gpu, n_layer_all);
        if (n > 0) {
            MUREL_LOG_INFO("%s: offloading output layer to GPU\n", "load_tensors");
            n--;
        }
        MUREL_LOG_INFO("%s: offloading %d repeating layers to GPU\n", "load_tensors", int(n));
        MUREL_LOG_INFO("%s: offloaded %d/%d layers to GPU\n", "load_tensors",
                       int(std::min<int64_t>(n_gpu, int64_t(n_layer_all) + 1)), int(n_layer_all + 1));
    }
    for (const auto& cb : pimpl->ctxs_bufs) {
        for (ovra_backend_buffer_t b : cb.second) {
            MUREL_LOG_INFO("%s: %12s model buffer size = %8.2f MiB\n", "load_tensors", ovra_backend_buffer_name(b),
                           ovra_backend_buffer_get_size(b) / 1024.0 / 1024.0);
        }
    }

    // Nothing was allocated, so there is no data to read. Steps that need tensor contents, such as
    // reading the embedding scale back below, must stay after this return.
    if (params.no_alloc) return true;

    if (!loader.mapping_enabled) {
        // Without mapping, contexts with device buffers are loaded before those in host memory;
        // within each group the order stays as it was.
        std::stable_partition(load_list.begin(), load_list.end(), [](const load_entry& e) {
            return !e.bufs.empty() && !ovra_backend_buffer_is_host(e.bufs[0]);
        });
    }
    for (const load_entry& e : load_list) {
        // False is passed on as an unfinished load, distinct from an error, which throws. The
        // model must not be used as loaded in that case, since later contexts have no data yet.
        if (!loader.load_all_data(e.ctx, e.bufs, use_mlock ? &pimpl->mlock_mmaps : nullptr, params.progress_callback,
                                  params.progress_callback_user_data)) {
            return false;
        }
    }

    // Buffers made from host pointers refer to this memory directly, so the model takes over the
    // mappings; if they went away with the loader, its tensors would point at unmapped pages.
    for (auto& m : loader.mappings) pimpl->mappings.push_back(std::move(m));
    loader.mappings.clear();

    if (per_layer_tok_embd_s) {
        float scale = 1.0f;
        // The scale may live in device memory, so it is fetched through the backend instead of
        // through the tensor's data pointer, and cached as a plain float. This works only after
        // the data has been loaded.
        ovra_backend_tensor_get(per_layer_tok_embd_s, &scale, 0, sizeof(scale));
        per_layer_embd_scale = scale;
    }
    load_tensors_hadamard();
    return true;
}

void murel_model_base::create_scale_tensors() {
    // Ties a weight slot to its two optional scale slots and to the tensor name they are derived
    // from. The position in the table matters as well, because the second pass below addresses
    // rows by number.
    struct slot {
        murel_tensor_id id;
        ovra_tensor* murel_layer::*weight;
        ovra_tensor* murel_layer::*scale;
        ovra_tensor* murel_layer::*in_scale;
        bool experts;
    };
    using L = murel_layer;
    // ORDER: the "scale" pass keeps this order; the "input_scale" pass moves the experts before the shared experts.
    static const slot slots[] = {
        {LLM_TENSOR_ATTN_Q, &L::wq, &L::wq_s, &L::wq_in_s, false},
        {LLM_TENSOR_ATTN_K, &L::wk, &L::wk_s, &L::wk_in_s, false},
        {LLM_TENSOR_ATTN_V, &L::wv, &L::wv_s, &L::wv_in_s, false},
        {LLM_TENSOR_ATTN_OUTPUT, &L::wo, &L::wo_s, &L::wo_in_s, false},
        {LLM_TENSOR_ATTN_QKV, &L::wqkv, &L::wqkv_s, &L::wqkv_in_s, false},
        {LLM_TENSOR_ATTN_GATE, &L::attn_gate, &L::attn_gate_s, &L::attn_gate_in_s, false},
        {LLM_TENSOR_FFN_GATE, &L::ffn_gate, &L::ffn_gate_s, &L::ffn_gate_in_s, false},
        {LLM_TENSOR_FFN_DOWN, &L::ffn_down, &L::ffn_down_s, &L::ffn_down_in_s, false},
        {LLM_TENSOR_FFN_UP, &L::ffn_up, &L::ffn_up_s, &L::ffn_up_in_s, false},
        {LLM_TENSOR_FFN_GATE_SHEXP, &L::ffn_gate_shexp, &L::ffn_gate_shexp_s, &L::ffn_gate_shexp_in_s, false},
        {LLM_TENSOR_FFN_DOWN_SHEXP, &L::ffn_down_shexp, &L::ffn_down_shexp_s, &L::ffn_down_shexp_in_s, false},
        {LLM_TENSOR_FFN_UP_SHEXP, &L::ffn_up_shexp, &L::ffn_up_shexp_s, &L::ffn_up_shexp_in_s, false},
        {LLM_TENSOR_FFN_GATE_EXPS, &L::ffn_gate_exps, &L::ffn_gate_exps_s, &L::ffn_gate_exps_in_s, true},
        {LLM_TENSOR_FFN_DOWN_EXPS, &L::ffn_down_exps, &L::ffn_down_exps_s, &L::ffn_down_exps_in_s, true},
        {LLM_TENSOR_FFN_UP_EXPS, &L::ffn_up_exps, &L::ffn_up_exps_s, &L::ffn_up_exps_in_s, true},
        {LLM_TENSOR_SSM_IN, &L::ssm_in, &L::ssm_in_s, &L::ssm_in_in_s, false},
        {LLM_TENSOR_SSM_OUT, &L::ssm_out, &L::ssm_out_s, &L::ssm_out_in_s, false},
        {LLM_TENSOR_SSM_ALPHA, &L::ssm_alpha, &L::ssm_alpha_s, &L::ssm_alpha_in_s, false},
        {LLM_TENSOR_SSM_BETA, &L::ssm_beta, &L::ssm_beta_s, &L::ssm_beta_in_s, false},
    };
    for (uint32_t il = 0; il < hparams.n_layer_all; il++) {
        murel_layer& layer = layers[il];
        const int bid = int(il);
        // Cache scales belong to layers that write their own KV entries; one that reuses another
        // layer's cache has nothing of its own to scale.
        if (hparams.has_own_kv(il)) {
            layer.k_scale = create_tensor(murel_tensor_name_format(arch, LLM_TENSOR_ATTN_K, "k_scale", bid), {1},
                                          TENSOR_FLAG_OPTIONAL);
            layer.v_scale = create_tensor(murel_tensor_name_format(arch, LLM_TENSOR_ATTN_V, "v_scale", bid), {1},
                                          TENSOR_FLAG_OPTIONAL);
            if ((layer.k_scale && layer.k_scale->type != OVRA_TYPE_F32) ||
                (layer.v_scale && layer.v_scale->type != OVRA_TYPE_F32)) {
                throw std::runtime_error(murel_format("KV cache scales for layer %d must be F32", bid));
            }
        }
        auto one = [&](const slot& s, const char* suffix, ovra_tensor* murel_layer::*target) {
            // A scale without its weight is pointless, and a slot the architecture already filled
            // must not be created a second time.
            if (!(layer.*s.weight) || layer.*target) return;
            if (s.id == LLM_TENSOR_FFN_UP_EXPS && target == &L::ffn_up_exps_s) return;  // handled below
            // one scale an expert of this layer: its router may hold fewer than the model's count
            const int64_t dim = s.experts ? (layer.*s.weight)->ne[2] : 1;
            layer.*target = create_tensor(murel_tensor_name_format(arch, s.id, suffix, bid), {dim}, TENSOR_FLAG_OPTIONAL);
        };
        for (const slot& s : slots) one(s, "scale", s.scale);
        // one scale slot for both forms of the expert up-projection
        if (!layer.ffn_up_exps_s && (layer.ffn_up_exps || layer.ffn_gate_up_exps)) {
            if (layer.ffn_up_exps) {
                layer.ffn_up_exps_s = create_tensor(murel_tensor_name_format(arch, LLM_TENSOR_FFN_UP_EXPS, "scale", bid),
                                                    {layer.ffn_up_exps->ne[2]}, TENSOR_FLAG_OPTIONAL);
                if (layer.ffn_up_exps_s && layer.ffn_gate_up_exps) {
                    throw std::runtime_error(
                        murel_format("ffn_up_exps.scale and ffn_gate_up_exps.weight both exist for layer %d", bid));
                }
            }
            if (!layer.ffn_up_exps_s && layer.ffn_gate_up_exps) {
                // a separate up-projection scale next to the fused weight would scale the gate too
                if (ml->get_weight(murel_tensor_name_format(arch, LLM_TENSOR_FFN_UP_EXPS, "scale", bid).str())) {
                    throw std::runtime_error(
                        murel_format("ffn_up_exps.scale and ffn_gate_up_exps.weight both exist for layer %d", bid));
                }
                layer.ffn_up_exps_s = create_tensor(
                    murel_tensor_name_format(arch, LLM_TENSOR_FFN_GATE_UP_EXPS, "scale", bid),
                    {layer.ffn_gate_up_exps->ne[2]}, TENSOR_FLAG_OPTIONAL);
            }
        }
        // The numbers are rows of the table above: 12 to 14 are the expert projections and 9 to 11
        // the shared experts. A row inserted or appended there must be reflected here, or it gets
        // no input scale or the wrong place in the order.
        for (const int i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 13, 14, 9, 10, 11, 15, 16, 17, 18}) {
            one(slots[i], "input_scale", slots[i].in_scale);
        }
        // The scale slots are passed by reference so that the layer's members are filled directly.
        // The single-element size fits, as these projections have no expert dimension.
        auto nextn = [&](murel_tensor_id id, ovra_tensor* w, ovra_tensor*& scale, ovra_tensor*& in_scale) {
            if (!w) return;
            if (!scale) scale = create_tensor(murel_tensor_name_format(arch, id, "scale", bid), {1}, TENSOR_FLAG_OPTIONAL);
            if (!in_scale) {
                in_scale = create_tensor(murel_tensor_name_format(arch, id, "input_scale", bid), {1}, TENSOR_FLAG_OPTIONAL);
            }
        };
        nextn(LLM_TENSOR_NEXTN_EH_PROJ, layer.nextn.eh_proj, layer.nextn.eh_proj_s, layer.nextn.eh_proj_in_s);
        nextn(LLM_TENSOR_NEXTN_SHARED_HEAD_HEAD, layer.nextn.shared_head_head, layer.nextn.shared_head_head_s,
              layer.nextn.shared_head_head_in_s);
    }
    if (output) {
        // Looks in the loader's weights and in the metadata's tensor list, and creation is
        // attempted only when one of them knows the name.
        auto known = [&](const murel_tensor_name_format& tn) {
            const std::string n = tn.str();
            return ml->get_weight(n) != nullptr || okto_find_tensor(ml->meta.get(), n.c_str()) >= 0;
        };
        const murel_tensor_name_format s(arch, LLM_TENSOR_OUTPUT, "scale");
        const murel_tensor_name_format is(arch, LLM_TENSOR_OUTPUT, "input_scale");
        if (!output_s && known(s)) output_s = create_tensor(s, {1}, TENSOR_FLAG_OPTIONAL);
        if (!output_in_s && known(is)) output_in_s = create_tensor(is, {1}, TENSOR_FLAG_OPTIONAL);
    }
    if (!per_layer_tok_embd_s) {
        const murel_tensor_name_format s(arch, LLM_TENSOR_PER_LAYER_TOKEN_EMBD, "scale");
        if (ml->get_weight(s.str())) per_layer_tok_embd_s = create_tensor(s, {1}, TENSOR_FLAG_OPTIONAL);
    }
}

// Matches scales to weights by base name, so "x.scale" belongs to "x.weight". Weights are gathered
// in a first pass because a scale may come before its weight in named_tensors. The lengths 7 and 6
// are those of the two suffixes, and names consisting of a suffix alone are passed over.
void murel_model_base::pair_weight_scales() {
    std::unordered_map<std::string, ovra_tensor*> weights;
    for (const auto& nt : named_tensors) {
        const std::string& n = nt.first;
        if (n.size() > 7 && n.compare(n.size() - 7, 7, ".weight") == 0) weights.emplace(n.substr(0, n.size() - 7), nt.second);
    }
    for (const auto& nt : named_tensors) {
        const std::string& n = nt.first;
        if (n.size() <= 6 || n.compare(n.size() - 6, 6, ".scale") != 0) continue;
        auto it = weights.find(n.substr(0, n.size() - 6));
        if (it == weights.end()) continue;
        const ovra_tensor* w = it->second;
        const ovra_tensor* s = nt.second;
        // A usable scale is a plain row with one value for each slice of dimension 2. An expert
        // weight with 8 slices needs 8 values; an ordinary matrix has 1 slice and needs 1. Others
        // are reported and left unpaired, which does not stop the load.
        if (w->ne[3] == 1 && ovra_nelements(s) == w->ne[2] && s->ne[0] == w->ne[2]) {
            weight_scales[w] = nt.second;
        } else {
            MUREL_LOG_WARN("%s: '%s' is not a weight scale for '%s', skipping\n", "load_tensors", n.c_str(),
                           ovra_get_name(w));
        }
    }
}

void murel_model_base::set_weight_hints(murel_model_loader& loader) {
    if (hparams.expert_gating_func == 4 || hparams.expert_gating_as_kind4) {
        for (const murel_layer& l : layers)
            if (l.ffn_gate_inp) precision_hints[l.ffn_gate_inp] = OVRA_PREC_F32;
    }
    if (getenv("MUREL_MOE_AMAX_SKIP")) {
        MUREL_LOG_WARN("MUREL_MOE_AMAX_SKIP is set - the MoE amax rescaling is disabled\n");
        if (llm_arch_uses_moe_amax(arch)) {
            for (const murel_layer& l : layers)
                if (l.ffn_down_exps) activation_hints[l.ffn_down_exps] = 15;
        }
    }
    const okto_context* meta = loader.meta.get();
    const std::string names_key = loader.key_format(LLM_KV_GENERAL_TENSOR_EXTRA_NAME);
    const int64_t kn = okto_find_key(meta, names_key.c_str());
    // The list of names is optional, and without it there are no further hints. Once it exists,
    // the matching list of flags becomes mandatory, and its absence or a different length is an
    // error because the two are read in parallel.
    if (kn < 0 || okto_get_kv_type(meta, kn) != OKTO_TYPE_ARRAY || okto_get_arr_type(meta, kn) != OKTO_TYPE_STRING) {
        return;
    }
    const std::string prec_key = loader.key_format(LLM_KV_GENERAL_TENSOR_EXTRA_PREC_A4);
    const int64_t kp = okto_find_key(meta, prec_key.c_str());
    if (kp < 0 || okto_get_kv_type(meta, kp) != OKTO_TYPE_ARRAY || okto_get_arr_type(meta, kp) != OKTO_TYPE_BOOL) {
        throw std::runtime_error(murel_format("%s must be a bool array", prec_key.c_str()));
    }
    const size_t n_names = okto_get_arr_n(meta, kn);
    const size_t n_vals = okto_get_arr_n(meta, kp);
    if (n_names != n_vals) {
        throw std::runtime_error(
            murel_format("%s tensor/value length mismatch (%zu vs %zu)", names_key.c_str(), n_names, n_vals));
    }
    // Boolean arrays are stored with one byte for each entry, hence the byte pointer.
    const int8_t* flags = static_cast<const int8_t*>(okto_get_arr_data(meta, kp));
    for (size_t i = 0; i < n_names; i++) {
        // A hint is recorded for entries whose flag is false; names that match no tensor are
        // ignored. emplace keeps a hint that the tensor already received above.
        if (flags[i]) continue;
        const ovra_tensor* t = get_tensor(okto_get_arr_str(meta, kn, i));
        if (t) activation_hints.emplace(t, 30);
    }
}

// ---- small model operations ----

ovra_backend_buffer_type_t murel_model::select_buft(int il) const {
    // Tries the layer's buffer types in order of preference and returns the first whose device can
    // add two vectors of the embedding width placed in it. A layer number outside the placements
    // throws from at().
    const buft_list* list = pimpl->pl_layers.at(size_t(il)).bufts;
    for (const auto& p : *list) {
        ovra_init_params ip = {ovra_tensor_overhead() * 8, nullptr, true};
        ovra_context* ctx = ovra_init(ip);
        if (!ctx) throw std::runtime_error("failed to create ovra context");
        // The probe needs no memory: the context is created without data and the buffer has size
        // 0. Its type is what the device looks at when asked whether it supports the operation.
        ovra_backend_buffer_t buf = ovra_backend_buft_alloc_buffer(p.second, 0);
        ovra_tensor* a = ovra_new_tensor_1d(ctx, OVRA_TYPE_F32, hparams.n_embd);
        ovra_tensor* b = ovra_new_tensor_1d(ctx, OVRA_TYPE_F32, hparams.n_embd);
        a->buffer = buf;
        b->buffer = buf;
        ovra_tensor* sum = ovra_add(ctx, a, b);
        const bool ok = ovra_backend_dev_supports_op(p.first, sum);
        // Both are released before the result is used, so neither the return nor the next round
        // leaves anything behind; the answer was stored in ok first.
        ovra_backend_buffer_free(buf);
        ovra_free(ctx);
        if (ok) return p.second;
    }
    throw std::runtime_error("no suitable buffer type found");
}

std::map<ovra_backend_buffer_type_t, size_t> murel_model::memory_breakdown() const {
    std::map<ovra_backend_buffer_type_t, size_t> out;
    for (const auto& cb : pimpl->ctxs_bufs) {
        // Without allocation the buffers are empty, so their size says nothing. The size is
        // computed as if the context were allocated in that type, which gives an estimate of the
        // memory a real load would take.
        if (params.no_alloc) {
            OVRA_ASSERT(cb.second.size() == 1);
            OVRA_ASSERT(ovra_backend_buffer_get_base(cb.second[0]) == nullptr);
            ovra_backend_buffer_type_t buft = ovra_backend_buffer_get_type(cb.second[0]);
            out[buft] += ovra_backend_alloc_ctx_tensors_from_buft_size(cb.first, buft);
        } else {
            // Several buffers can share a type, for instance a file wrapped in ranges, so sizes
            // are added up by type instead of being assigned.
            for (ovra_backend_buffer_t b : cb.second) out[ovra_backend_buffer_get_type(b)] += ovra_backend_buffer_get_size(b);
        }
    }
    return out;
}
