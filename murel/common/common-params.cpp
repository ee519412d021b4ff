// Helpers of the parameter record, its conversion into the inference
// library's model and context parameters, and loading a model from its files.
#include "common-init.h"
#include "common-log.h"

#include <algorithm>
#include <cmath>

namespace {

// hf_repo, else docker_repo, else path.
const std::string& model_source(const common_params_model& m) {
    // The result is a reference into m, so m must outlive its use. Neither url nor hf_file is
    // consulted: a record holding just a url counts as having no source.
    if (!m.hf_repo.empty()) return m.hf_repo;
    if (!m.docker_repo.empty()) return m.docker_repo;
    return m.path;
}

bool has_type(const std::vector<int32_t>& types, int32_t t) {
    return std::find(types.begin(), types.end(), t) != types.end();
}

}  // namespace

bool common_params_model::source_is_empty() const { return model_source(*this).empty(); }

// The list is never empty, since path goes in first even when it is blank. The linear search keeps
// the given order: path "a" with shards "a", "b", "b" gives "a", "b". A single-entry result sends
// common_load_model_from_files down its one-file route.
std::vector<std::string> common_params_model::paths() const {
    std::vector<std::string> out = {path};
    for (const std::string& s : shards) {
        if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    }
    return out;
}

bool common_params_speculative::has_draft_model() const { return !model_source(draft.model).empty(); }

void common_lr_schedule_init(common_params_lr& lr) {
    // A rate floor must lie strictly between 0 and lr0. The comparisons are negated so that a NaN
    // also returns here. With the default lr_min of -1 the decay_epochs and scale_epoch fields
    // stay untouched.
    if (!(lr.lr_min > 0.0f) || !(lr.lr_min < lr.lr0)) return;
    float e = float(lr.epochs);
    // A decay length that is unset or not shorter than the training run becomes the whole run, and
    // is written back so that later readers see the value in effect.
    if (lr.decay_epochs > 0.0f && lr.decay_epochs < e) {
        e = lr.decay_epochs;
    } else {
        lr.decay_epochs = e;
    }
    // The base-2 logarithm of the ratio counts the halvings from lr0 down to lr_min, spread evenly
    // over e epochs. With lr0 = 8e-5, lr_min = 1e-5 and e = 6, the ratio 8 needs 3 halvings, so
    // the result is 0.5 per epoch.
    lr.scale_epoch = logf(lr.lr0 / lr.lr_min) / common_ln2() / e;
}

// The result borrows from params: the device list, tensor_split and both override lists are passed
// as pointers into it. Keep params alive, and do not grow those vectors, while the result is in
// use.
murel_model_params common_model_params_to_murel(common_params& params) {
    murel_model_params m = murel_model_default_params();
    if (!params.devices.empty()) m.devices = params.devices.data();
    m.n_gpu_layers = params.n_gpu_layers;
    m.main_gpu = params.main_gpu;
    m.split_mode = params.split_mode;
    m.load_mode = params.load_mode;
    m.lazy_mode = params.lazy_mode;
    m.tensor_split = params.tensor_split;
    m.check_tensors = params.check_tensors;
    m.use_extra_bufts = !params.no_extra_bufts;
    m.no_host = params.no_host;
    if (params.kv_overrides.empty()) {
        m.kv_overrides = nullptr;
    } else {
        // The list travels as a bare pointer without a count, so an entry with an empty key has to
        // mark its end. string_parse_kv_override appends no such entry; it must be added once all
        // overrides are parsed.
        OVRA_ASSERT(params.kv_overrides.back().key[0] == 0 && "KV overrides not terminated with empty key");
        m.kv_overrides = params.kv_overrides.data();
    }
    if (params.tensor_buft_overrides.empty()) {
        m.tensor_buft_overrides = nullptr;
    } else {
        // This list has no count either; here a null pattern is the end mark.
        OVRA_ASSERT(params.tensor_buft_overrides.back().pattern == nullptr &&
                    "Tensor buffer overrides not terminated with empty pattern");
        m.tensor_buft_overrides = params.tensor_buft_overrides.data();
    }
    m.progress_callback = params.load_progress_callback;
    m.progress_callback_user_data = params.load_progress_callback_user_data;
    m.no_alloc = params.no_alloc;
    // Choosing the draft-mtp type is enough to load these parts of the model, even if the load_mtp
    // option was left off.
    m.load_mtp = params.load_mtp || has_type(params.speculative.types, COMMON_SPECULATIVE_TYPE_DRAFT_MTP);
    return m;
}

murel_context_params common_context_params_to_murel(const common_params& params) {
    murel_context_params c = murel_context_default_params();
    c.n_ctx = uint32_t(params.n_ctx);
    c.n_seq_max = uint32_t(params.n_parallel);
    // Drafters that roll recurrent state back keep one slot a drafted token.
    bool rollback = false;
    for (int32_t t : {COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3, COMMON_SPECULATIVE_TYPE_DRAFT_MTP,
                      COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH, COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK,
                      COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH2, COMMON_SPECULATIVE_TYPE_DRAFT_LILICORR}) {
        rollback = rollback || has_type(params.speculative.types, t);
    }
    // With draft-eagle3 among the types and the default n_max of 3 this gives 3; with n-gram types
    // alone it gives 0.
    c.n_rs_seq = rollback ? uint32_t(params.speculative.draft.n_max) : 0;
    // Negative settings are raised to 0 before the cast, because -1 converted to uint32_t would
    // become 4294967295.
    c.n_outputs_max = uint32_t(std::max(params.n_outputs_max, 0));
    c.n_outputs_max_per_seq = uint32_t(std::max(params.n_outputs_max_per_seq, 0));
    c.n_threads = params.cpuparams.n_threads;
    // A batch thread count of -1 means "not set" and takes the generation count.
    c.n_threads_batch =
        params.cpuparams_batch.n_threads == -1 ? params.cpuparams.n_threads : params.cpuparams_batch.n_threads;
    c.n_batch = uint32_t(params.n_batch);
    c.n_ubatch = uint32_t(params.n_ubatch);
    c.embeddings = params.embedding;
    c.rope_scaling_type = params.rope_scaling_type;
    c.pooling_type = params.pooling_type;
    c.attention_type = params.attention_type;
    c.flash_attn_type = params.flash_attn_type;
    c.rope_freq_base = params.rope_freq_base;
    c.rope_freq_scale = params.rope_freq_scale;
    c.yarn_ext_factor = params.yarn_ext_factor;
    c.yarn_attn_factor = params.yarn_attn_factor;
    c.yarn_beta_fast = params.yarn_beta_fast;
    c.yarn_beta_slow = params.yarn_beta_slow;
    c.yarn_orig_ctx = uint32_t(params.yarn_orig_ctx);
    c.cb_eval = params.cb_eval;
    c.cb_eval_user_data = params.cb_eval_user_data;
    // The offload options are phrased as negatives and the context fields as positives, hence the
    // inversion here and for op_offload.
    c.offload_kqv = !params.no_kv_offload;
    c.no_perf = params.no_perf;
    c.op_offload = !params.no_op_offload;
    c.swa_full = params.swa_full;
    c.kv_unified = params.kv_unified;
    c.type_k = params.cache_type_k;
    c.type_v = params.cache_type_v;
    // The option counts MiB; the context takes a byte budget.
    c.moe_cache_size = params.moe_cache_mib * size_t(1024 * 1024);
    c.moe_cache_cpu_share = params.moe_cache_cpu_share;
    return c;
}

murel_model* common_load_model_from_files(const std::vector<std::string>& paths, const murel_model_params& mparams) {
    if (paths.size() == 1) return murel_model_load_from_file(paths[0].c_str(), mparams);
    // The array holds pointers into the strings of paths, which stay valid because paths is not
    // changed before the call returns. An empty paths also comes this way, with a count of 0.
    std::vector<const char*> list;
    list.reserve(paths.size());
    for (const std::string& p : paths) list.push_back(p.c_str());
    return murel_model_load_from_splits(list.data(), list.size(), mparams);
}
