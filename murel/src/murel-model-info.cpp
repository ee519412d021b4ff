// The information print of a loaded model and the read-only accessors of
// the public model interface.
#include "murel-model.h"
#include "murel-model-impl.h"

#include "murel-graph.h"
#include "murel-impl.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>

// Reads a loaded model without changing it: picks the rotary position type, logs the
// hyper-parameters and answers the public queries. The type selection and the
// architecture-specific part of the print work on the numeric value of the architecture enum, so
// inserting or reordering enumerators silently changes both. The accessors copy numbers out of the
// hyper-parameters and the private record, or hand out pointers into storage the model owns, which
// are valid only while the model lives. Text copies share one helper that reports the full length.
murel_rope_type murel_model_rope_type_of(const murel_model& model) {
    const murel_hparams& hp = model.hparams;
    const int id = int(model.arch);
    auto in = [id](std::initializer_list<int> ids) {
        for (int v : ids)
            if (v == id) return true;
        return false;
    };
    auto range = [id](int a, int b) { return id >= a && id <= b; };
    // The first matching group decides. An id in none of the groups falls through to NEOX at the
    // end, so an architecture left out of these lists gets that type without any warning.
    if (in({0, 7, 8, 10, 11, 12, 18, 21, 60, 61, 63, 89, 90, 91, 94, 95, 96, 110, 170, 179, 180}) || range(100, 103) ||
        range(155, 159)) {
        return MUREL_ROPE_TYPE_NONE;
    }
    if (in({1, 2, 3, 5, 17, 48, 49, 70, 73, 74, 87, 111, 112, 116, 117, 120, 121, 126, 128, 136, 152, 153, 162, 165,
            171, 177}) ||
        range(65, 68) || range(76, 84) || range(104, 109) || range(145, 147) || range(167, 169)) {
        return MUREL_ROPE_TYPE_NORM;
    }
    if (in({32, 33, 34, 35, 36, 39, 166})) return MUREL_ROPE_TYPE_IMROPE;
    if (in({26, 27, 148})) return MUREL_ROPE_TYPE_MROPE;
    // The next three tests cover architectures whose files exist with and without multi-section
    // positions; use_mrope() decides for the loaded file. They differ in the fallback, NORM or
    // NEOX, and the last one yields IMROPE instead of MROPE.
    if (in({85, 114})) return hp.use_mrope() ? MUREL_ROPE_TYPE_MROPE : MUREL_ROPE_TYPE_NORM;
    if (in({86, 124})) return hp.use_mrope() ? MUREL_ROPE_TYPE_MROPE : MUREL_ROPE_TYPE_NEOX;
    if (id == 127) return hp.use_mrope() ? MUREL_ROPE_TYPE_IMROPE : MUREL_ROPE_TYPE_NORM;
    // This id is decided by the file's contents in a fixed order: a non-zero rope section wins,
    // then a non-zero dsv4_hc_mult or n_lora_kv selects NORM, and only a file with none of these
    // gets NEOX.
    if (id == 164) {
        for (int32_t s : hp.rope_sections)
            if (s != 0) return MUREL_ROPE_TYPE_MROPE;
        return (hp.dsv4_hc_mult != 0 || hp.n_lora_kv != 0) ? MUREL_ROPE_TYPE_NORM : MUREL_ROPE_TYPE_NEOX;
    }
    // Upper bound of the known ids: 182 still yields NEOX, 183 yields NONE. The bound has to grow
    // when architectures are appended, or the new ones lose their rotary embedding.
    if (id > 182 || id < 0) return MUREL_ROPE_TYPE_NONE;
    return MUREL_ROPE_TYPE_NEOX;
}

namespace {

// One value when every layer agrees, else the bracketed list.
std::string per_layer_text(uint32_t n, const std::function<uint32_t(uint32_t)>& f) {
    // Returns before f is called, since there is no layer 0 to ask.
    if (n == 0) return "";
    bool same = true;
    // Compares each layer with layer 0, so a single layer counts as uniform. Values 32, 32, 32
    // print as 32, while 32, 16, 32 print as [32, 16, 32].
    for (uint32_t i = 1; i < n; i++) same = same && f(i) == f(0);
    if (same) return std::to_string(f(0));
    std::string s = "[";
    for (uint32_t i = 0; i < n; i++) {
        if (i) s += ", ";
        s += std::to_string(f(i));
    }
    return s + "]";
}

const char* gating_name(int32_t f) {
    switch (f) {
        case 1: return "softmax";
        case 2: return "sigmoid";
        case 4: return "sqrtsoftplus";
        // Values without a case, 3 among them, print as unknown instead of failing, so the print
        // works for any file.
        default: return "unknown";
    }
}

}  // namespace

// Logs in three stages: the general hyper-parameters, then model type, size and name, then the
// lines particular to an architecture. A vocabulary-only load skips the first and last stage but
// still prints the vocabulary.
void murel_model::print_info() const {
    const char* fn = "print_info";
    const murel_hparams& hp = hparams;
    // The per-layer lines run over n_layer_all entries, not over n_layer(), so a bracketed list
    // can be longer than the n_layer line suggests.
    const uint32_t n = hp.n_layer_all;
    MUREL_LOG_INFO("%s: arch                  = %s\n", fn, arch_name().c_str());
    MUREL_LOG_INFO("%s: vocab_only            = %d\n", fn, hp.vocab_only);
    MUREL_LOG_INFO("%s: no_alloc              = %d\n", fn, params.no_alloc);
    if (!hp.vocab_only) {
        MUREL_LOG_INFO("%s: n_ctx_train           = %u\n", fn, hp.n_ctx_train);
        MUREL_LOG_INFO("%s: n_embd_inp            = %u\n", fn, hp.n_embd_inp());
        MUREL_LOG_INFO("%s: n_embd                = %u\n", fn, hp.n_embd);
        MUREL_LOG_INFO("%s: n_embd_out            = %u\n", fn, hp.n_embd_out());
        MUREL_LOG_INFO("%s: n_layer               = %u\n", fn, hp.n_layer());
        MUREL_LOG_INFO("%s: n_layer_all           = %u\n", fn, hp.n_layer_all);
        MUREL_LOG_INFO("%s: n_head                = %s\n", fn, per_layer_text(n, [&](uint32_t i) { return hp.n_head(i); }).c_str());
        MUREL_LOG_INFO("%s: n_head_kv             = %s\n", fn,
                       per_layer_text(n, [&](uint32_t i) { return hp.n_head_kv(i); }).c_str());
        MUREL_LOG_INFO("%s: n_rot                 = %u\n", fn, hp.n_rot_impl);
        MUREL_LOG_INFO("%s: n_swa                 = %u\n", fn, hp.n_swa);
        MUREL_LOG_INFO("%s: is_swa_any            = %u\n", fn, unsigned(hp.is_swa_any()));
        MUREL_LOG_INFO("%s: non_causal_type       = %d\n", fn, hp.non_causal_type);
        MUREL_LOG_INFO("%s: n_embd_head_k         = %u\n", fn, hp.n_embd_head_k_impl);
        MUREL_LOG_INFO("%s: n_embd_head_v         = %u\n", fn, hp.n_embd_head_v_impl);
        MUREL_LOG_INFO("%s: n_gqa                 = %s\n", fn, per_layer_text(n, [&](uint32_t i) { return hp.n_gqa(i); }).c_str());
        MUREL_LOG_INFO("%s: n_embd_k_gqa          = %s\n", fn,
                       per_layer_text(n, [&](uint32_t i) { return hp.n_embd_k_gqa(i); }).c_str());
        MUREL_LOG_INFO("%s: n_embd_v_gqa          = %s\n", fn,
                       per_layer_text(n, [&](uint32_t i) { return hp.n_embd_v_gqa(i); }).c_str());
        MUREL_LOG_INFO("%s: f_norm_eps            = %.1e\n", fn, hp.f_norm_eps);
        MUREL_LOG_INFO("%s: f_norm_rms_eps        = %.1e\n", fn, hp.f_norm_rms_eps);
        MUREL_LOG_INFO("%s: f_clamp_kqv           = %.1e\n", fn, hp.f_clamp_kqv);
        MUREL_LOG_INFO("%s: f_max_alibi_bias      = %.1e\n", fn, hp.f_max_alibi_bias);
        MUREL_LOG_INFO("%s: f_logit_scale         = %.1e\n", fn, hp.f_logit_scale);
        MUREL_LOG_INFO("%s: f_attn_scale          = %.1e\n", fn, hp.f_attention_scale);
        MUREL_LOG_INFO("%s: f_attn_value_scale    = %.4f\n", fn, hp.f_attn_value_scale);
        MUREL_LOG_INFO("%s: n_ff                  = %s\n", fn, per_layer_text(n, [&](uint32_t i) { return hp.n_ff(i); }).c_str());
        MUREL_LOG_INFO("%s: n_expert              = %u\n", fn, hp.n_expert);
        // Only the first entry of the per-layer array is shown; differing values in later layers
        // do not appear in the log.
        MUREL_LOG_INFO("%s: n_expert_used         = %u\n", fn, hp.n_expert_used_arr[0]);
        MUREL_LOG_INFO("%s: n_expert_groups       = %d\n", fn, int(hp.n_expert_groups));
        MUREL_LOG_INFO("%s: n_group_used          = %d\n", fn, int(hp.n_group_used));
        MUREL_LOG_INFO("%s: causal attn           = %d\n", fn, hp.causal_attn);
        MUREL_LOG_INFO("%s: pooling type          = %d\n", fn, hp.pooling_type);
        // Prints the stored field; the selection function above is not called here.
        MUREL_LOG_INFO("%s: rope type             = %d\n", fn, hp.rope_type);
        MUREL_LOG_INFO("%s: rope scaling          = %s\n", fn, murel_rope_scaling_type_name(hp.rope_scaling_type_train));
        MUREL_LOG_INFO("%s: freq_base_train       = %.1f\n", fn, hp.rope_freq_base_train);
        MUREL_LOG_INFO("%s: freq_scale_train      = %g\n", fn, hp.rope_freq_scale_train);
        // The sliding-window variants are printed only when a window type is set, as a counterpart
        // to the plain values above.
        if (hp.swa_type != MUREL_SWA_TYPE_NONE) {
            MUREL_LOG_INFO("%s: freq_base_swa         = %.1f\n", fn, hp.rope_freq_base_train_swa);
            MUREL_LOG_INFO("%s: freq_scale_swa        = %g\n", fn, hp.rope_freq_scale_train_swa);
            MUREL_LOG_INFO("%s: n_embd_head_k_swa     = %u\n", fn, hp.n_embd_head_k_swa);
            MUREL_LOG_INFO("%s: n_embd_head_v_swa     = %u\n", fn, hp.n_embd_head_v_swa);
            MUREL_LOG_INFO("%s: n_rot_swa             = %u\n", fn, hp.n_rot_swa);
        }
        MUREL_LOG_INFO("%s: n_ctx_orig_yarn       = %u\n", fn, hp.n_ctx_orig_yarn);
        MUREL_LOG_INFO("%s: rope_yarn_log_mul     = %.4f\n", fn, hp.rope_yarn_log_mul);
        MUREL_LOG_INFO("%s: rope_finetuned        = %s\n", fn, hp.rope_finetuned ? "yes" : "unknown");
        if (arch == LLM_ARCH_GRANITE) {
            bool any = false;
            // Entries are unsigned but tested as signed, so 0xFFFFFFFF reads as -1 and counts as
            // unset. The line appears when at least one entry is set; unset entries in it then
            // print unsigned, as 4294967295.
            for (uint32_t v : hp.deepstack_mapping_arr) any = any || int32_t(v) >= 0;
            if (any) {
                MUREL_LOG_INFO("%s: deepstack_mapping_arr = %s\n", fn,
                               per_layer_text(n, [&](uint32_t i) { return hp.deepstack_mapping_arr[i]; }).c_str());
            }
        }
        const auto& rs = hp.rope_sections;
        // One non-zero section is enough to print all four, zeros included, so the position of
        // each stays visible.
        if (rs[0] || rs[1] || rs[2] || rs[3]) {
            MUREL_LOG_INFO("%s: mrope sections        = [%d, %d, %d, %d]\n", fn, rs[0], rs[1], rs[2], rs[3]);
        }
        if (hp.rope_section_order != 0) {
            MUREL_LOG_INFO("%s: rope section order    = %s\n", fn, murel_rope_section_order_name(hp.rope_section_order));
        }
        // The label list controls both lines: without labels, n_cls_out is not printed even if it
        // is set.
        if (!classifier_labels.empty()) {
            MUREL_LOG_INFO("%s: n_cls_out             = %u\n", fn, hp.n_cls_out);
            for (size_t i = 0; i < classifier_labels.size(); i++) {
                MUREL_LOG_INFO("%s: cls_label[%2zu]         = %s\n", fn, i, classifier_labels[i].c_str());
            }
        }
        // An explicit list, not the recurrent or hybrid test used by the accessors. A further
        // architecture with state-space layers has to be added here for these lines to appear.
        switch (arch) {
            case LLM_ARCH_QWEN3NEXT: case LLM_ARCH_QWEN35: case LLM_ARCH_QWEN35MOE: case LLM_ARCH_CLOVER_MOE:
            case LLM_ARCH_PLAMO2: case LLM_ARCH_MAMBA: case LLM_ARCH_MAMBA2: case LLM_ARCH_JAMBA:
            case LLM_ARCH_FALCON_H1: case LLM_ARCH_NEMOTRON_H: case LLM_ARCH_NEMOTRON_H_MOE:
            case LLM_ARCH_GRANITEHYBRID: case LLM_ARCH_ZONOS3:
                MUREL_LOG_INFO("%s: ssm_d_conv            = %u\n", fn, hp.ssm_d_conv);
                MUREL_LOG_INFO("%s: ssm_d_inner           = %u\n", fn, hp.ssm_d_inner);
                MUREL_LOG_INFO("%s: ssm_d_state           = %u\n", fn, hp.ssm_d_state);
                MUREL_LOG_INFO("%s: ssm_dt_rank           = %u\n", fn, hp.ssm_dt_rank);
                MUREL_LOG_INFO("%s: ssm_n_group           = %u\n", fn, hp.ssm_n_group);
                MUREL_LOG_INFO("%s: ssm_dt_b_c_rms        = %d\n", fn, hp.ssm_dt_b_c_rms);
                break;
            default:
                break;
        }
    }
    MUREL_LOG_INFO("%s: model type            = %s\n", fn, type_name().c_str());
    // The unit is chosen before rounding: 7250000000 prints as 7.25 B and 500 as 0.50 K, while
    // 999999999 stays below the limit for B and prints as 1000.00 M.
    const double np = double(pimpl->n_elements);
    if (np >= 1e12) {
        MUREL_LOG_INFO("%s: model params          = %.2f T\n", fn, np * 1e-12);
    } else if (np >= 1e9) {
        MUREL_LOG_INFO("%s: model params          = %.2f B\n", fn, np * 1e-9);
    } else if (np >= 1e6) {
        MUREL_LOG_INFO("%s: model params          = %.2f M\n", fn, np * 1e-6);
    } else {
        MUREL_LOG_INFO("%s: model params          = %.2f K\n", fn, np * 1e-3);
    }
    MUREL_LOG_INFO("%s: general.name          = %s\n", fn, name.c_str());
    if (hp.vocab_only) {
        // The early return skips the vocabulary print at the end of the method, so it is made
        // here; either path prints it exactly once.
        vocab.print_info();
        return;
    }

    const int id = int(arch);
    // Pads the label to 22 columns, which puts the equals sign in line with the hand-spaced format
    // strings.
    auto line_d = [fn](const char* label, int v) { MUREL_LOG_INFO("%s: %-22s= %d\n", fn, label, v); };
    // Each of these helpers logs one line, and the branches below combine them; the order of the
    // calls is the order in the log.
    auto lead = [&] { line_d("n_layer_dense_lead", int(hp.n_layer_dense_lead)); };
    // Asks for layer 0 only, so a per-layer variation of the expert width is not visible.
    auto ff_exp = [&] { line_d("n_ff_exp", int(hp.n_ff_exp(0))); };
    auto shared = [&] { line_d("n_expert_shared", int(hp.n_expert_shared)); };
    auto ew_scale = [&] { MUREL_LOG_INFO("%s: expert_weights_scale  = %.1f\n", fn, hp.expert_weights_scale); };
    auto ew_norm = [&] { line_d("expert_weights_norm", int(hp.expert_weights_norm)); };
    auto gating = [&] { MUREL_LOG_INFO("%s: expert_gating_func    = %s\n", fn, gating_name(hp.expert_gating_func)); };
    auto shexp = [&] { line_d("n_ff_shexp", int(hp.n_ff_shexp)); };
    // The branches exclude one another, and an id in none of them adds no lines. The numbers are
    // architecture enum values, as in the rope selection, and have to be kept in step with it.
    if (id == 77) {
        lead(); ff_exp(); shared(); ew_scale();
    } else if (id == 78 || id == 79 || id == 80 || id == 87 || id == 116 || id == 126 || id == 127 || id == 146 ||
               id == 147) {
        lead();
        line_d("n_lora_q", int(hp.n_lora_q));
        line_d("n_lora_kv", int(hp.n_lora_kv));
        line_d("n_embd_head_k_mla", int(hp.n_embd_head_k_mla()));
        line_d("n_embd_head_v_mla", int(hp.n_embd_head_v_mla()));
        ff_exp(); shared(); ew_scale(); ew_norm(); gating();
    } else if (id == 25) {
        ff_exp(); shexp();
    } else if (id == 29 || id == 33 || id == 68 || id == 129 || id == 143 || id == 161) {
        ff_exp();
    } else if (id == 49 || id == 95 || (id >= 104 && id <= 107)) {
        MUREL_LOG_INFO("%s: f_embedding_scale     = %f\n", fn, hp.f_embedding_scale);
        MUREL_LOG_INFO("%s: f_residual_scale      = %f\n", fn, hp.f_residual_scale);
        MUREL_LOG_INFO("%s: f_attention_scale     = %f\n", fn, hp.f_attention_scale);
        shexp();
    } else if (id == 112) {
        lead(); ff_exp(); shared(); ew_scale(); ew_norm();
    } else if (id == 113 || id == 114) {
        lead(); ff_exp(); shexp(); shared(); ew_scale(); ew_norm(); gating();
        line_d("n_layer_nextn", int(hp.n_layer_nextn));
    } else if (id == 131 || id == 135) {
        ff_exp(); gating();
    } else if (id == 139) {
        ff_exp();
        line_d("n_ff_chexp", int(hp.n_ff_chexp));
        line_d("n_group_experts", int(hp.n_group_experts));
        MUREL_LOG_INFO("%s: expert_group_scale    = %.2f\n", fn, hp.expert_group_scale);
    }
    vocab.print_info();
}

// ---- public accessors ----

namespace {

// snprintf returns the length of the whole text without its terminator, even when it cuts the
// copy. A result of buf_size or more therefore means truncation: five characters into a buffer of
// 4 store three plus the terminator and return 5. With buf_size 0 nothing is written, so a first
// call can measure the length.
int32_t write_text(const std::string& s, char* buf, size_t buf_size) { return snprintf(buf, buf_size, "%s", s.c_str()); }

}  // namespace

int32_t murel_model_desc(const murel_model* model, char* buf, size_t buf_size) {
    return write_text(model->pimpl->desc, buf, buf_size);
}
uint64_t murel_model_size(const murel_model* model) { return model->pimpl->n_bytes; }
uint64_t murel_model_n_params(const murel_model* model) { return model->pimpl->n_elements; }
int32_t murel_model_n_ctx_train(const murel_model* model) { return int32_t(model->hparams.n_ctx_train); }
// Only models that also implement the graph builder interface can answer; for the others the cast
// yields null and the result is 0.
int32_t murel_model_n_pos_max(const murel_model* model) {
    const auto* builder = dynamic_cast<const llm_graph_builder_i*>(model);
    const int64_t n = builder ? builder->n_pos_max() : 0;
    // Clamps the 64-bit value before narrowing: a negative becomes 0, and 3000000000 becomes
    // 2147483647 instead of wrapping to a negative number.
    return int32_t(std::min<int64_t>(std::max<int64_t>(n, 0), INT32_MAX));
}
int32_t murel_model_n_embd(const murel_model* model) { return int32_t(model->hparams.n_embd); }
int32_t murel_model_n_embd_inp(const murel_model* model) { return int32_t(model->hparams.n_embd_inp()); }
int32_t murel_model_n_embd_out(const murel_model* model) { return int32_t(model->hparams.n_embd_out()); }
int32_t murel_model_n_layer(const murel_model* model) { return int32_t(model->hparams.n_layer()); }
// This and the next accessor report layer 0, which does not describe models whose head counts
// differ between layers; the information print shows the full list.
int32_t murel_model_n_head(const murel_model* model) { return int32_t(model->hparams.n_head_arr[0]); }
int32_t murel_model_n_head_kv(const murel_model* model) { return int32_t(model->hparams.n_head_kv_arr[0]); }
int32_t murel_model_n_swa(const murel_model* model) {
    // These two architectures report no window whatever the hyper-parameters hold, so the result
    // can differ from the n_swa line of the information print.
    if (model->arch == LLM_ARCH_DEEPSEEK4 || model->arch == LLM_ARCH_DEEPSEEK41) return 0;
    return int32_t(model->hparams.n_swa);
}
int32_t murel_model_n_expert(const murel_model* model) { return int32_t(model->hparams.n_expert); }
int32_t murel_model_n_nextn_layers(const murel_model* model) { return int32_t(model->hparams.n_layer_nextn); }
float murel_model_rope_freq_scale_train(const murel_model* model) { return model->hparams.rope_freq_scale_train; }
enum murel_rope_type murel_model_rope_type(const murel_model* model) { return murel_model_rope_type_of(*model); }
int32_t murel_model_n_devices(const murel_model* model) { return int32_t(model->devices.size()); }
ovra_backend_dev_t murel_model_get_device(const murel_model* model, int32_t i) {
    // The negative test has to come before the cast, which would otherwise turn -1 into a huge
    // index. An index out of range yields null, so callers can loop until they get it.
    if (i < 0 || size_t(i) >= model->devices.size()) return nullptr;
    return model->devices[size_t(i)].dev;
}
// Not the opposite of the decoder query: LLM_ARCH_T5 answers true to both, and LLM_ARCH_T5ENCODER
// is the one architecture without a decoder.
bool murel_model_has_encoder(const murel_model* model) {
    const murel_arch_id a = model->arch;
    return a == LLM_ARCH_T5 || a == LLM_ARCH_T5ENCODER || a == LLM_ARCH_EAGLE3 || a == LLM_ARCH_DFLASH;
}
bool murel_model_has_decoder(const murel_model* model) { return model->arch != LLM_ARCH_T5ENCODER; }
murel_token murel_model_decoder_start_token(const murel_model* model) { return model->hparams.dec_start_token_id; }
bool murel_model_is_recurrent(const murel_model* model) { return llm_arch_is_recurrent(model->arch); }
bool murel_model_is_hybrid(const murel_model* model) { return llm_arch_is_hybrid(model->arch); }
bool murel_model_needs_paired_seqs(const murel_model* model) { return model->hparams.classifier_free_guidance; }
int32_t murel_model_draft_kind(const murel_model* model) { return model->draft_kind(); }
int32_t murel_model_dflash_selector_size(const murel_model* model) { return int32_t(model->hparams.selector_top_k); }
// Returns null for an empty list, because data() of an empty vector need not be null. The array
// has no end marker; its length comes from the count accessor that follows.
const int32_t* murel_model_dflash_target_layer_ids(const murel_model* model) {
    return model->target_layer_ids.empty() ? nullptr : model->target_layer_ids.data();
}
int32_t murel_model_dflash_n_target_layers(const murel_model* model) {
    return int32_t(model->target_layer_ids.size());
}

// A missing key gives -1 and an empty string, while a key with an empty value gives 0, so the two
// can be told apart. Otherwise the result is the full length, with the truncation rule of the text
// helper.
int32_t murel_model_meta_val_str(const murel_model* model, const char* key, char* buf, size_t buf_size) {
    auto it = model->okto_kv.find(key);
    if (it == model->okto_kv.end()) {
        // With a size of 0 there is no room even for the terminator, so the buffer is left
        // untouched.
        if (buf_size > 0) buf[0] = '\0';
        return -1;
    }
    return write_text(it->second, buf, buf_size);
}

int32_t murel_model_meta_arr_count(const murel_model* model, const char* key) {
    auto it = model->okto_kv_arr.find(key);
    // An array too long for the 32-bit result is reported like a missing key, with -1. An existing
    // but empty array gives 0.
    if (it == model->okto_kv_arr.end() || it->second.size() > size_t(INT32_MAX)) return -1;
    return int32_t(it->second.size());
}

// Points into the model's own string, so the caller must not free it. A missing key, a negative
// index and an index past the end all yield null.
const char* murel_model_meta_arr_str(const murel_model* model, const char* key, int32_t i) {
    auto it = model->okto_kv_arr.find(key);
    if (it == model->okto_kv_arr.end() || i < 0 || size_t(i) >= it->second.size()) return nullptr;
    return it->second[size_t(i)].c_str();
}

// Without a default case, compilers can warn when a new enumerator has no string. A value outside
// the list leaves the switch and yields null.
const char* murel_model_meta_key_str(enum murel_model_meta_key key) {
    switch (key) {
        case MUREL_MODEL_META_KEY_SAMPLING_SEQUENCE: return "general.sampling.sequence";
        case MUREL_MODEL_META_KEY_SAMPLING_TOP_K: return "general.sampling.top_k";
        case MUREL_MODEL_META_KEY_SAMPLING_TOP_P: return "general.sampling.top_p";
        case MUREL_MODEL_META_KEY_SAMPLING_MIN_P: return "general.sampling.min_p";
        case MUREL_MODEL_META_KEY_SAMPLING_XTC_PROBABILITY: return "general.sampling.xtc_probability";
        case MUREL_MODEL_META_KEY_SAMPLING_XTC_THRESHOLD: return "general.sampling.xtc_threshold";
        case MUREL_MODEL_META_KEY_SAMPLING_TEMP: return "general.sampling.temp";
        case MUREL_MODEL_META_KEY_SAMPLING_PENALTY_LAST_N: return "general.sampling.penalty_last_n";
        case MUREL_MODEL_META_KEY_SAMPLING_PENALTY_REPEAT: return "general.sampling.penalty_repeat";
        case MUREL_MODEL_META_KEY_SAMPLING_MIROSTAT: return "general.sampling.mirostat";
        case MUREL_MODEL_META_KEY_SAMPLING_MIROSTAT_TAU: return "general.sampling.mirostat_tau";
        case MUREL_MODEL_META_KEY_SAMPLING_MIROSTAT_ETA: return "general.sampling.mirostat_eta";
    }
    return nullptr;
}

// A null name asks for the default template. The result is a borrowed pointer, either into the
// metadata map or to a string constant, and null when nothing fits.
const char* murel_model_chat_template(const murel_model* model, const char* name) {
    try {
        const murel_meta_key_format kf(model->arch, name);
        auto it = model->okto_kv.find(kf(LLM_KV_TOKENIZER_CHAT_TEMPLATE));
        if (it != model->okto_kv.end()) return it->second.c_str();
        // Files of this tokenizer family often carry no template of their own.
        if (name == nullptr && model->vocab.get_pre_type() == MUREL_VOCAB_PRE_TYPE_TEKKEN &&
            model->layers.size() == 40) {
            // Reached only for a request without a name, when both the tokenizer type and the
            // layer count of 40 match. The result is a short template name, not template text, so
            // callers have to accept either form.
            return "mistral-v7-tekken";
        }
        return nullptr;
    } catch (const std::exception& e) {
        // Failures are logged and turned into null, so a standard exception from building the key
        // does not escape through the public interface; callers see the same result as for a
        // missing template.
        MUREL_LOG_ERROR("%s: %s\n", __func__, e.what());
        return nullptr;
    }
}

// The vocabulary is a member of the model, so this pointer becomes invalid together with it and is
// not to be freed separately.
const murel_vocab* murel_model_get_vocab(const murel_model* model) { return &model->vocab; }
