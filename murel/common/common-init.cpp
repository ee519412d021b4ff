// Model and context initialisation from one parameter record: the load, the
// post-load adjustments, adapters, control vectors and the warm-up run.
#include "common-init.h"
#include "common-batch.h"
#include "common-cpu.h"
#include "common-log.h"
#include "common-string.h"
#include "fit.h"
#include "sampling.h"
#include "speculative.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ovra-platform.h"

namespace {

// Log tag for the constructor's messages; FN_INIT tags those of common_init_from_params, so a log
// line tells which of the two steps gave up.
const char* const FN_RESULT = "common_init_result";
const char* const FN_INIT = "common_init_from_params";

// Stands for a decision type that the metadata names but the name table does not hold. It differs
// from 0, which means that the model states no type, and no special case in the constructor
// matches it.
constexpr int32_t DECISION_TYPE_UNKNOWN = 17;

// Decision types whose models read the embeddings output.
bool decision_reads_embeddings(int32_t type) {
    // Both 0 (no type) and DECISION_TYPE_UNKNOWN fall through to false, so such models keep the
    // embedding settings the user gave. Type 14 is in the list but gets another pooling value in
    // the constructor.
    return type == 3 || type == 5 || type == 6 || type == 8 || type == 11 || type == 14;
}

// Priority 0 leaves the process as it was started, without a call to the platform. A refusal is
// only logged, so set-up goes on at the old priority.
void set_process_priority(int32_t priority) {
    if (priority == 0) return;
    // -1 below normal, 1 above normal, 2 high, 3 realtime.
    if (!ovra_plat_process_set_priority(priority)) {
        common_log_fn(2, OVRA_LOG_LEVEL_WARN, "set_process_priority", "failed to set process priority class %d : (%d)\n",
                      priority, ovra_plat_last_error());
    }
}

// Fills one sampling field from the model's metadata. The order of precedence is the user's own
// setting (its bit in user_set), then a metadata value that parses, then whatever the field
// already holds.
template <typename T, typename Parse>
void sampling_default(const murel_model* model, uint64_t user_set, uint64_t bit, murel_model_meta_key key,
                      size_t buf_size, T& field, Parse parse) {
    if (user_set & bit) return;
    std::vector<char> buf(buf_size, 0);
    const int32_t n = murel_model_meta_val_str(model, murel_model_meta_key_str(key), buf.data(), buf.size());
    if (n <= 0) return;
    char* end = nullptr;
    const T v = parse(buf.data(), &end);
    // The parser leaves end at the start of the buffer when it finds no number, and the field then
    // keeps its value. "0.8" is stored as 0.8, "abc" changes nothing, and "40x" is stored as 40
    // because text after the number is not looked at.
    if (end != buf.data()) field = v;
}

// Base 10 is fixed, so "010" reads as 10 and not as octal 8. The callers narrow the long to
// int32_t.
long parse_int(const char* s, char** end) { return strtol(s, end, 10); }
float parse_float(const char* s, char** end) { return strtof(s, end); }

}  // namespace

// Lets the fit change mparams and cparams in place, so it has to run before the model is loaded
// from them. The caller owns `overrides` and must keep it alive and unresized through the load,
// because mparams may point into its storage.
void common_fit_apply(common_params& params, murel_model_params& mparams, murel_context_params& cparams,
                      std::vector<murel_buft_override_rule>& overrides) {
    if (!params.fit_params) return;
    common_log_fn(4, OVRA_LOG_LEVEL_INFO, "common_fit_apply", "fitting params to device memory ...\n");
    common_log_fn(4, OVRA_LOG_LEVEL_INFO, "common_fit_apply",
                  "(for bugs during this step try to reproduce them with -fit off, or provide --verbose logs if the "
                  "bug only occurs with -fit on)\n");
    // The fitting needs room for every override it may write; the user's own come first.
    overrides.assign(murel_max_tensor_buft_overrides(), murel_buft_override_rule{nullptr, nullptr});
    // At most size - 1 of the user's rules are copied, so the last entry stays {nullptr, nullptr}
    // and ends the list. With room for 4 rules and 6 given, the first 3 are kept.
    std::copy(params.tensor_buft_overrides.begin(),
              params.tensor_buft_overrides.begin() +
                  std::min(params.tensor_buft_overrides.size(), overrides.size() - 1),
              overrides.begin());
    // Without rules from the user the pointer keeps the value it came with; the buffer still
    // reaches the fit as its own argument below.
    if (!params.tensor_buft_overrides.empty()) mparams.tensor_buft_overrides = overrides.data();
    std::vector<size_t> margins = params.fit_params_target;
    // Gives each device a margin by repeating the last one: {1024, 2048} with four devices becomes
    // {1024, 2048, 2048, 2048}. An empty list becomes zeros, and a list longer than the device
    // count is not cut.
    margins.resize(std::max(margins.size(), murel_max_devices()), margins.empty() ? 0 : margins.back());
    // A draft model, or the target's own next-token head, runs beside the target: its
    // memory counts on the same devices. What the fit computes for it is thrown away.
    const std::vector<int32_t>& types = params.speculative.types;
    const bool mtp = std::find(types.begin(), types.end(), COMMON_SPECULATIVE_TYPE_DRAFT_MTP) != types.end();
    const bool draft_model = params.speculative.has_draft_model();
    // Declared outside the branch because `extra` stores pointers to mparams_dft and cparams_dft,
    // which must still be valid when common_fit_params is called.
    common_params params_dft;
    murel_model_params mparams_dft = murel_model_default_params();
    murel_context_params cparams_dft = murel_context_default_params();
    fit_extra_model extra;
    if (draft_model || mtp) {
        params_dft = common_speculative_make_draft_params(params);
        mparams_dft = common_model_params_to_murel(params_dft);
        cparams_dft = common_context_params_to_murel(params_dft);
        if (mtp) cparams_dft.ctx_type = 1;
        cparams_dft.n_rs_seq = 0;
        extra.paths = params_dft.model.paths();
        extra.mparams = &mparams_dft;
        extra.cparams = &cparams_dft;
        // True only when the next-token head is used without a separate draft model. If both are
        // configured, the draft model decides and this is false.
        extra.shares_target = !draft_model;
    }
    common_fit_params(params.model.paths(), &mparams, &cparams, params.tensor_split, overrides.data(), margins.data(),
                      params.fit_params_min_ctx, draft_model || mtp ? &extra : nullptr,
                      params.verbosity >= 5 ? 1 : 4);
}

// Prefix and timestamps are set before the library's log is routed to the common callback, so
// messages from the library carry them from the first one on.
void common_init() {
    common_log* log = common_log_instance();
    common_log_set_prefix(log, true);
    common_log_set_timestamps(log, true);
    murel_log_set(common_log_default_callback, nullptr);
}

// Returns 0 when the model has no architecture or no decision key, the table's number when the
// name is known, and DECISION_TYPE_UNKNOWN otherwise.
int32_t common_get_decision_type(const murel_model* model) {
    char arch[64] = {0};
    if (murel_model_meta_val_str(model, "general.architecture", arch, sizeof arch) < 0) return 0;
    char name[128] = {0};
    // The key is prefixed with the architecture: for an architecture "abc" the lookup is
    // "abc.decision.type".
    const std::string key = std::string(arch) + ".decision.type";
    if (murel_model_meta_val_str(model, key.c_str(), name, sizeof name) < 0) return 0;
    // The table maps numbers to names, so finding the number for a name takes a walk over its
    // entries.
    for (const auto& kv : common_decision_type_names()) {
        if (kv.second == name) return kv.first;
    }
    return DECISION_TYPE_UNKNOWN;
}

// Applies the model's recommended sampling values to the fields the user left alone. It writes to
// the record itself, so it must run before any sampler is created from that record.
void common_set_sampling_from_metadata(const murel_model* model, common_params_sampling& s) {
    const uint64_t u = s.user_sampling_config;
    if (!(u & COMMON_SAMPLING_CONFIG_SAMPLERS)) {
        char buf[512] = {0};
        const int32_t n = murel_model_meta_val_str(
            model, murel_model_meta_key_str(MUREL_MODEL_META_KEY_SAMPLING_SEQUENCE), buf, sizeof buf);
        if (n > 0) {
            // The sequence is one string with ';' between the names, so "a;b" gives the two names
            // a and b in that order. A missing or empty value leaves the current sampler list as
            // it is.
            const std::vector<std::string> names = string_split_by_char(buf, ';');
            if (!names.empty()) s.samplers = common_sampler_types_from_names(names);
        }
    }
    // Integer fields go through a lambda that narrows the parsed long to int32_t; float fields
    // pass parse_float directly.
    sampling_default(model, u, COMMON_SAMPLING_CONFIG_TOP_K, MUREL_MODEL_META_KEY_SAMPLING_TOP_K, 64, s.top_k,
                     [](const char* t, char** e) { return int32_t(parse_int(t, e)); });
    sampling_default(model, u, COMMON_SAMPLING_CONFIG_TOP_P, MUREL_MODEL_META_KEY_SAMPLING_TOP_P, 128, s.top_p,
                     parse_float);
    sampling_default(model, u, COMMON_SAMPLING_CONFIG_MIN_P, MUREL_MODEL_META_KEY_SAMPLING_MIN_P, 128, s.min_p,
                     parse_float);
    sampling_default(model, u, COMMON_SAMPLING_CONFIG_XTC_PROBABILITY, MUREL_MODEL_META_KEY_SAMPLING_XTC_PROBABILITY,
                     128, s.xtc_probability, parse_float);
    sampling_default(model, u, COMMON_SAMPLING_CONFIG_XTC_THRESHOLD, MUREL_MODEL_META_KEY_SAMPLING_XTC_THRESHOLD, 128,
                     s.xtc_threshold, parse_float);
    sampling_default(model, u, COMMON_SAMPLING_CONFIG_TEMP, MUREL_MODEL_META_KEY_SAMPLING_TEMP, 128, s.temp,
                     parse_float);
    sampling_default(model, u, COMMON_SAMPLING_CONFIG_PENALTY_LAST_N, MUREL_MODEL_META_KEY_SAMPLING_PENALTY_LAST_N, 64,
                     s.penalty_last_n, [](const char* t, char** e) { return int32_t(parse_int(t, e)); });
    sampling_default(model, u, COMMON_SAMPLING_CONFIG_PENALTY_REPEAT, MUREL_MODEL_META_KEY_SAMPLING_PENALTY_REPEAT,
                     128, s.penalty_repeat, parse_float);
    sampling_default(model, u, COMMON_SAMPLING_CONFIG_MIROSTAT, MUREL_MODEL_META_KEY_SAMPLING_MIROSTAT, 64,
                     s.mirostat, [](const char* t, char** e) { return int32_t(parse_int(t, e)); });
    sampling_default(model, u, COMMON_SAMPLING_CONFIG_MIROSTAT_TAU, MUREL_MODEL_META_KEY_SAMPLING_MIROSTAT_TAU, 128,
                     s.mirostat_tau, parse_float);
    sampling_default(model, u, COMMON_SAMPLING_CONFIG_MIROSTAT_ETA, MUREL_MODEL_META_KEY_SAMPLING_MIROSTAT_ETA, 128,
                     s.mirostat_eta, parse_float);
}

// Builds two parallel arrays in which scale i belongs to handle i, and hands them over in one
// call. The result is the library's own return code.
int32_t common_set_adapter_lora(murel_context* ctx, std::vector<common_adapter_lora_info>& lora) {
    std::vector<murel_adapter_lora*> handles;
    std::vector<float> scales;
    for (const common_adapter_lora_info& info : lora) {
        // Entries without a loaded handle are left out of both arrays, which keeps the indices
        // matched. If nothing remains, null pointers go out with a count of 0.
        if (info.ptr == nullptr) continue;
        handles.push_back(info.ptr);
        scales.push_back(info.scale);
    }
    return murel_set_adapters_lora(ctx, handles.empty() ? nullptr : handles.data(), handles.size(),
                                   scales.empty() ? nullptr : scales.data());
}

// ---- the result record ----

struct common_init_result::impl {
    // Generation pool. threadpool_batch stays null when both parameter blocks match, since one
    // pool then serves both kinds of work.
    ovra_threadpool* threadpool = nullptr;
    ovra_threadpool* threadpool_batch = nullptr;
    // Found by name in the CPU backend at run time. While it is null no pool has been created, and
    // the destructor uses it to decide whether there is anything to free.
    void (*threadpool_free_fn)(ovra_threadpool*) = nullptr;
    ovra_threadpool_params tpp = {}, tpp_batch = {};  // what the pools were made from
    murel_model* model = nullptr;
    murel_context* context = nullptr;
    // Owns the adapters. The ptr fields in the parameter record are the same handles, borrowed,
    // and must not be used once this record is gone.
    std::vector<murel_adapter_lora*> lora;
    // Overrides the memory fitting writes; the model parameters point into it until the load.
    std::vector<murel_buft_override_rule> fit_overrides;
    std::vector<common_sampler*> samplers;  // one a sequence
    std::vector<murel_sampler_seq_config> sampler_seq_configs;  // handles owned by samplers

    // Frees raw handles, so the order is spelled out: users go before what they use. It also has
    // to cope with a half-built record, where the model or the context may still be null after an
    // early return of the constructor.
    ~impl() {
        sampler_seq_configs.clear();
        for (common_sampler* s : samplers) common_sampler_free(s);
        for (murel_adapter_lora* a : lora) murel_adapter_lora_free(a);
        // The context refers to the model and computes on the pools.
        if (context) murel_context_free(context);
        if (model) murel_model_free(model);
        // The pools go last because the context may compute on them until it is freed.
        if (threadpool_free_fn) {
            threadpool_free_fn(threadpool);
            threadpool_free_fn(threadpool_batch);
        }
    }
};

// Creates one or two CPU thread pools and attaches them to the context. Every failure here is only
// a warning and an early return, which leaves the context without these pools but still in place.
void common_init_result::init_threadpools(murel_context* ctx, const common_params& params) {
    impl& r = *pimpl;
    // The function may run once per record: a second run would overwrite the handles and lose the
    // pools they name.
    OVRA_ASSERT(!r.threadpool);
    OVRA_ASSERT(!r.threadpool_batch);
    common_log_fn(3, OVRA_LOG_LEVEL_INFO, "init", "murel threadpool init, n_threads = %d\n", params.cpuparams.n_threads);
    ovra_backend_dev_t dev = ovra_backend_dev_by_type(OVRA_BACKEND_DEVICE_TYPE_CPU);
    if (dev == nullptr) {
        common_log_fn(2, OVRA_LOG_LEVEL_WARN, "init", "no CPU backend found\n");
        return;
    }
    ovra_backend_reg_t reg = ovra_backend_dev_backend_reg(dev);
    using new_fn_t = ovra_threadpool* (*)(ovra_threadpool_params*);
    using free_fn_t = void (*)(ovra_threadpool*);
    // Both functions must be found before either is used, so that no pool is created that the
    // destructor could not free.
    auto new_fn = reinterpret_cast<new_fn_t>(ovra_backend_reg_get_proc_address(reg, "ovra_threadpool_new"));
    auto free_fn = reinterpret_cast<free_fn_t>(ovra_backend_reg_get_proc_address(reg, "ovra_threadpool_free"));
    if (new_fn == nullptr || free_fn == nullptr) {
        common_log_fn(2, OVRA_LOG_LEVEL_WARN, "init", "the CPU backend offers no thread pools\n");
        return;
    }
    r.threadpool_free_fn = free_fn;

    // A batch block left unset stands for the generation block, as after option parsing.
    const common_cpu_params& gen = params.cpuparams;
    const common_cpu_params& bat = params.cpuparams_batch.n_threads == -1 ? gen : params.cpuparams_batch;
    // Both counts are checked before the first pool exists, so this return has nothing to undo.
    // With 8 threads for generation and the batch count unset (-1), both values are 8 and pass; an
    // explicit batch count of 0 is refused.
    for (int32_t n : {gen.n_threads, bat.n_threads}) {
        if (n < 1 || n > 0xFFFF) {
            common_log_fn(2, OVRA_LOG_LEVEL_WARN, "init", "invalid thread count %d, no thread pool attached\n", n);
            return;
        }
    }
    ovra_threadpool_params tpp_batch = common_threadpool_params_from_cpu_params(bat);
    ovra_threadpool_params tpp = common_threadpool_params_from_cpu_params(gen);
    // Equal parameters share a single pool. With 8 threads for generation and 16 for batches, the
    // batch pool is created first and the generation pool after it.
    if (!ovra_threadpool_params_match(&tpp, &tpp_batch)) {
        r.threadpool_batch = new_fn(&tpp_batch);
        if (r.threadpool_batch == nullptr) {
            common_log_fn(2, OVRA_LOG_LEVEL_WARN, "init", "batch threadpool create failed : n_threads %d\n",
                          tpp_batch.n_threads);
            return;
        }
        // Generation and batches alternate: the generation pool starts paused.
        tpp.paused = true;
    }
    r.threadpool = new_fn(&tpp);
    if (r.threadpool == nullptr) {
        common_log_fn(2, OVRA_LOG_LEVEL_WARN, "init", "threadpool create failed : n_threads %d\n", tpp.n_threads);
        free_fn(r.threadpool_batch);
        // Cleared so that the destructor does not free the same pool a second time.
        r.threadpool_batch = nullptr;
        return;
    }
    // share_threadpools compares against these copies, so they are recorded only when the pools
    // really exist.
    r.tpp = tpp;
    r.tpp_batch = tpp_batch;
    murel_attach_threadpool(ctx, r.threadpool, r.threadpool_batch);
}

// Lets a second context compute on this record's pools, provided its own settings would have led
// to the same parameters. False means that nothing was attached. Ownership stays here, so this
// record must outlive the other context's use of the pools.
bool common_init_result::share_threadpools(murel_context* other, const common_params& other_params) const {
    const impl& r = *pimpl;
    if (other == nullptr || r.threadpool == nullptr) return false;
    const common_cpu_params& gen = other_params.cpuparams;
    const common_cpu_params& bat = other_params.cpuparams_batch.n_threads == -1 ? gen : other_params.cpuparams_batch;
    ovra_threadpool_params tpp = common_threadpool_params_from_cpu_params(gen);
    ovra_threadpool_params tpp_batch = common_threadpool_params_from_cpu_params(bat);
    // Both blocks have to match: a context with equal generation settings but another batch thread
    // count is turned down.
    if (!ovra_threadpool_params_match(&tpp, &r.tpp) || !ovra_threadpool_params_match(&tpp_batch, &r.tpp_batch)) {
        return false;
    }
    murel_attach_threadpool(other, r.threadpool, r.threadpool_batch);
    return true;
}

// Defaulted here because impl is defined in this file, above.
common_init_result::~common_init_result() = default;
murel_model* common_init_result::model() const { return pimpl->model; }
murel_context* common_init_result::context() const { return pimpl->context; }
const std::vector<murel_adapter_lora*>& common_init_result::lora() const { return pimpl->lora; }
const std::vector<common_sampler*>& common_init_result::samplers() const { return pimpl->samplers; }
// Null for a negative id, for one past the end, and for any id when set-up stopped before the
// samplers were created. With 4 sequences, ids 0 to 3 are valid.
common_sampler* common_init_result::sampler(murel_seq_id seq_id) const {
    return seq_id >= 0 && size_t(seq_id) < pimpl->samplers.size() ? pimpl->samplers[size_t(seq_id)] : nullptr;
}

// Runs the set-up in order and returns at the first failure instead of reporting it by a return
// value. Callers tell how far it came from model() and context(), which stay null when their step
// was not reached. `params` is also an output: adjusted settings and adapter handles are written
// back to it.
common_init_result::common_init_result(common_params& params, bool model_only) : pimpl(new impl()) {
    murel_model_params mparams = common_model_params_to_murel(params);
    murel_context_params cparams = common_context_params_to_murel(params);
    // The override buffer lives in pimpl and not on the stack, as mparams can point into it while
    // the model loads.
    common_fit_apply(params, mparams, cparams, pimpl->fit_overrides);

    murel_model* model = common_load_model_from_files(params.model.paths(), mparams);
    if (model == nullptr) return;
    pimpl->model = model;
    if (model_only) return;

    const int32_t decision = common_get_decision_type(model);
    if (decision_reads_embeddings(decision)) {
        // Each such change goes to params and cparams alike: cparams creates the context, while
        // params is what the caller reads afterwards.
        params.embedding = true;
        cparams.embeddings = true;
        params.pooling_type = cparams.pooling_type = decision == 14 ? -1 : 0;
        cparams.n_outputs_max = cparams.n_batch;
        cparams.n_outputs_max_per_seq = 1;
        common_log_msg(3, OVRA_LOG_LEVEL_INFO, "decision model reads the embeddings output, enabling embedding mode\n");
    }
    if ((decision == 15 || decision == 16) && cparams.n_outputs_max != 0) {
        // Raises a limit that is set to at least 16, so 4 becomes 16 and 32 stays. A limit of 0
        // was excluded above and remains 0.
        cparams.n_outputs_max = std::max(cparams.n_outputs_max, 16u);
    }

    if (murel_model_needs_paired_seqs(model)) {
        params.kv_unified = true;
        cparams.kv_unified = true;
        // With 4 sequences asked for, the context gets 8. This has to come before the samplers are
        // created, because their number is taken from n_seq_max.
        cparams.n_seq_max *= 2;
    }

    // With embeddings on, a logical batch may not exceed the physical one: n_batch 2048 with
    // n_ubatch 512 becomes 512. The value is written back to params because the warm-up trims its
    // tokens to params.n_batch.
    if (cparams.embeddings && cparams.n_batch > cparams.n_ubatch) {
        common_log_msg(2, OVRA_LOG_LEVEL_WARN, "embeddings enabled: setting n_batch = n_ubatch = %u\n", cparams.n_ubatch);
        cparams.n_batch = cparams.n_ubatch;
        params.n_batch = int32_t(cparams.n_ubatch);
    }

    for (common_adapter_lora_info& la : params.lora_adapters) {
        murel_adapter_lora* adapter = murel_adapter_lora_init(model, la.path.c_str());
        if (adapter == nullptr) {
            common_log_fn(1, OVRA_LOG_LEVEL_ERROR, FN_RESULT, "failed to load lora adapter '%s'\n", la.path.c_str());
            // Leaves context() null, which common_init_from_params reports as a failure. Adapters
            // loaded in earlier rounds are already in pimpl->lora and are freed with it.
            return;
        }
        char buf[1024];
        la.ptr = adapter;
        murel_adapter_meta_val_str(adapter, "adapter.lora.task_name", buf, sizeof buf);
        la.task_name = buf;
        murel_adapter_meta_val_str(adapter, "adapter.lora.prompt_prefix", buf, sizeof buf);
        la.prompt_prefix = buf;
        pimpl->lora.push_back(adapter);
    }

    // Must come before the sampler loop below, which reads params.sampling.
    common_set_sampling_from_metadata(model, params.sampling);

    const murel_vocab* vocab = murel_model_get_vocab(model);
    if (params.sampling.ignore_eos && murel_vocab_eos(vocab) == MUREL_TOKEN_NULL) {
        common_log_msg(2, OVRA_LOG_LEVEL_WARN, "vocab does not have an EOS token, ignoring --ignore-eos\n");
        params.sampling.ignore_eos = false;
    }
    const int32_t n_vocab = murel_vocab_n_tokens(vocab);
    // Collects a bias of minus infinity, which rules a token out, for each end-of-generation
    // token. The list is filled whether or not ignore_eos is set; only the next step makes it
    // effective by adding it to logit_bias.
    for (murel_token t = 0; t < n_vocab; t++) {
        if (!murel_vocab_is_eog(vocab, t)) continue;
        params.sampling.logit_bias_eog.push_back({t, -INFINITY});
        common_log_msg(4, OVRA_LOG_LEVEL_INFO, "added %s logit bias = %f\n", common_token_to_piece(vocab, t).c_str(),
                       -INFINITY);
    }
    if (params.sampling.ignore_eos) {
        params.sampling.logit_bias.insert(params.sampling.logit_bias.end(), params.sampling.logit_bias_eog.begin(),
                                          params.sampling.logit_bias_eog.end());
    }

    // The sampler's own refusals are the user's settings: report them as a failed set-up.
    try {
        for (common_sampler* s : pimpl->samplers) common_sampler_free(s);
        // Entries start as null, so a throw midway leaves a defined state: if the third of 4
        // samplers fails, the first two are held for the destructor and the last two are null.
        pimpl->samplers.assign(cparams.n_seq_max, nullptr);
        pimpl->sampler_seq_configs.assign(cparams.n_seq_max, murel_sampler_seq_config{0, nullptr});
        for (uint32_t i = 0; i < cparams.n_seq_max; i++) {
            pimpl->samplers[i] = common_sampler_init(model, params.sampling);
            // Pairs the sequence id with the sampler's inner handle. The handle is borrowed, so
            // the configuration is valid only as long as samplers[i].
            pimpl->sampler_seq_configs[i] = {murel_seq_id(i), common_sampler_get(pimpl->samplers[i])};
        }
    } catch (const std::exception& e) {
        common_log_fn(1, OVRA_LOG_LEVEL_ERROR, FN_RESULT, "failed to create the sampler: %s\n", e.what());
        return;
    }
    if (params.sampling.backend_sampling) {
        // cparams now points into the vector's storage, which therefore must not be resized before
        // the context has been created.
        cparams.samplers = pimpl->sampler_seq_configs.data();
        cparams.n_samplers = pimpl->sampler_seq_configs.size();
    }

    // The CPU backend ends the process on thread counts it cannot hold.
    for (int32_t n : {cparams.n_threads, cparams.n_threads_batch}) {
        // Checked before the context is created: 65535 passes and 65536 fails. The similar check
        // in init_threadpools comes too late for this, as it needs a context.
        if (n > 0xFFFF) {
            common_log_fn(1, OVRA_LOG_LEVEL_ERROR, FN_RESULT, "invalid thread count %d (at most 65535)\n", n);
            common_log_fn(1, OVRA_LOG_LEVEL_ERROR, FN_RESULT, "failed to create context with model '%s'\n",
                          params.model.path.c_str());
            return;
        }
    }
    // Positions past what the model computes could never be filled.
    const int32_t n_pos = murel_model_n_pos_max(model);
    // A model limit of 4096 turns a requested 8192 into 4096. A limit of 0 or less does not
    // restrict, and an n_ctx of 0 is passed on as it is.
    if (n_pos > 0 && cparams.n_ctx > uint32_t(n_pos)) cparams.n_ctx = uint32_t(n_pos);
    murel_context* ctx = murel_init_from_model(model, cparams);
    if (ctx == nullptr) {
        common_log_fn(1, OVRA_LOG_LEVEL_ERROR, FN_RESULT, "failed to create context with model '%s'\n",
                      params.model.path.c_str());
        return;
    }
    // Stored before the remaining steps, so the destructor already owns it. What follows can only
    // log warnings; it does not undo the context.
    pimpl->context = ctx;
    set_process_priority(params.cpuparams.priority);
    init_threadpools(ctx, params);
}


// Returns a record in every case, so callers must check model() and, unless model_only was asked
// for, context(). The later returns for control vectors and reranking come with a context, but
// without the adapters applied, the warm-up or the final reset.
common_init_result_ptr common_init_from_params(common_params& params, bool model_only) {
    common_init_result_ptr res(new common_init_result(params, model_only));
    murel_model* model = res->model();
    if (model == nullptr) {
        common_log_fn(1, OVRA_LOG_LEVEL_ERROR, FN_INIT, "failed to load model '%s'\n", params.model.path.c_str());
        return res;
    }
    if (model_only) return res;
    murel_context* ctx = res->context();
    if (ctx == nullptr) {
        common_log_fn(1, OVRA_LOG_LEVEL_ERROR, FN_INIT, "failed to create context with model '%s'\n",
                      params.model.path.c_str());
        return res;
    }
    const murel_vocab* vocab = murel_model_get_vocab(model);

    if (params.ctx_shift && !murel_memory_can_shift(murel_get_memory(ctx))) {
        common_log_fn(2, OVRA_LOG_LEVEL_WARN, FN_INIT,
                      "KV cache shifting is not supported for this context, disabling KV cache shifting\n");
        // Written back to params so that the caller does not rely on shifting either.
        params.ctx_shift = false;
    }

    if (!params.control_vectors.empty()) {
        // Zero or less means unset, and the range then covers layer 1 to the last one: for a model
        // of 32 layers, 0 and 0 become 1 and 32.
        if (params.control_vector_layer_start <= 0) params.control_vector_layer_start = 1;
        if (params.control_vector_layer_end <= 0) params.control_vector_layer_end = murel_model_n_layer(model);
        const common_control_vector_data cvec =
            common_control_vector_load(params.control_vectors, murel_model_n_layer(model));
        // An n_embd of -1 is how the loader reports failure, and the data is not used then.
        if (cvec.n_embd == -1) return res;
        const int32_t err = murel_set_adapter_cvec(ctx, cvec.data.data(), cvec.data.size(), cvec.n_embd,
                                                   params.control_vector_layer_start, params.control_vector_layer_end);
        if (err) return res;
    }

    if (murel_pooling_type(ctx) == 4) {
        // A missing BOS token is only remembered here, so that the check for EOS still runs and
        // both warnings can appear in one start.
        bool ok = true;
        if (murel_vocab_bos(vocab) == MUREL_TOKEN_NULL) {
            common_log_fn(2, OVRA_LOG_LEVEL_WARN, FN_INIT, "vocab does not have a  BOS token, reranking will not work\n");
            ok = false;
        }
        if (murel_vocab_eos(vocab) == MUREL_TOKEN_NULL) {
            // A missing EOS token ends the set-up only if there is neither a SEP token nor a
            // "rerank" template; either of them is enough to go on.
            if (murel_vocab_sep(vocab) == MUREL_TOKEN_NULL && murel_model_chat_template(model, "rerank") == nullptr) {
                common_log_fn(2, OVRA_LOG_LEVEL_WARN, FN_INIT,
                              "vocab does not have an EOS token, SEP token, or rerank prompt. Reranking will not work\n");
                return res;
            }
            common_log_fn(2, OVRA_LOG_LEVEL_WARN, FN_INIT,
                          "vocab does not have an EOS token, using SEP token as fallback\n");
        }
        if (!ok) return res;
    }

    // When the flag is set the adapters stay loaded, with their handles in params.lora_adapters,
    // and the caller can apply them later through common_set_adapter_lora.
    if (!params.lora_init_without_apply) common_set_adapter_lora(ctx, params.lora_adapters);

    if (params.warmup) {
        common_log_fn(4, OVRA_LOG_LEVEL_INFO, FN_INIT,
                      "warming up the model with an empty run - please wait ... (--no-warmup to disable)\n");
        std::vector<murel_token> tmp;
        const murel_token bos = murel_vocab_bos(vocab), eos = murel_vocab_eos(vocab);
        if (bos != MUREL_TOKEN_NULL) tmp.push_back(bos);
        if (eos != MUREL_TOKEN_NULL) tmp.push_back(eos);
        // Token 0 stands in when the vocabulary has neither BOS nor EOS, so the run has at least
        // one token.
        if (tmp.empty()) tmp.push_back(0);

        // A failed warm-up leaves the context as usable as before: the runs only prime the graphs.
        if (murel_model_has_encoder(model)) {
            common_batch batch = common_batch_from_tokens(ctx, tmp);
            murel_process(ctx, 0, batch.get_sub_batch(0, int32_t(batch.size())));
            murel_token start = murel_model_decoder_start_token(model);
            if (start == MUREL_TOKEN_NULL) start = bos;
            // Without either, token 0 as for the encoder: an entry without a token would be an embedding.
            if (start == MUREL_TOKEN_NULL) start = 0;
            // The decoder run of an encoder-decoder model takes this single start token instead of
            // the tokens that were just encoded.
            tmp.assign(1, start);
        }
        if (murel_model_has_decoder(model)) {
            // Keeps the run within one batch: with n_batch 1, BOS and EOS shrink to BOS alone. A
            // negative n_batch counts as 0.
            if (tmp.size() > size_t(std::max(params.n_batch, 0))) tmp.resize(size_t(std::max(params.n_batch, 0)));
            common_batch batch = common_batch_from_tokens(ctx, tmp);
            std::vector<float> zero_state;
            batch.set_state_all_default(model, zero_state);
            murel_process(ctx, 1, batch.get_sub_batch(0, int32_t(batch.size())));
        }
    }
    // Removes what the warm-up left in the context's memory, so that the first real request starts
    // at an empty state. These steps also run when the warm-up is off.
    murel_memory_clear(murel_get_memory(ctx), true);
    murel_synchronize(ctx);
    // Comes after the synchronisation, so that work still pending from the warm-up does not count
    // in the caller's timings.
    murel_perf_context_reset(ctx);
    for (common_sampler* s : res->samplers()) murel_sampler_reset(common_sampler_get(s));
    return res;
}
