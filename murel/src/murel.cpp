// The library's procedural entry points: initialisation, model loading,
// context creation, decoding and the thin accessors over a context.
#include "murel.h"

#include "murel-context.h"
#include "murel-impl.h"
#include "murel-model-impl.h"
#include "murel-model-loader.h"
#include "murel-model.h"
#include "murel-vocab.h"

#include <new>
#include <cstdlib>

#include "ovra-cpu.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The context is the last percentage printed, as an unsigned owned by the caller. The loop body
// sets it to the new value at once, so a call prints at most one dot however far progress jumped:
// from 10 to 40 gives one dot. Fractions are cut, so 0.999 counts as 99, and the line ends when
// 100 is first reached. A repeated or lower value prints nothing.
bool progress_default(float progress, void* ctx) {
    unsigned* cur = static_cast<unsigned*>(ctx);
    const unsigned percentage = unsigned(progress * 100.0f);
    while (percentage > *cur) {
        *cur = percentage;
        MUREL_LOG_CONT(".");
        if (percentage >= 100) MUREL_LOG_CONT("\n");
    }
    return true;
}

// Adds the elapsed time to the counter on every way out.
struct time_scope {
    // Readable from outside, because model_load also uses it as the start time of the model.
    int64_t t0;
    // A reference, so the counter has to outlive the scope object.
    int64_t& acc;
    explicit time_scope(int64_t& a) : t0(ovra_time_us()), acc(a) {}
    // Adds to the counter instead of setting it, so a caller that wants one interval has to zero
    // it first.
    ~time_scope() { acc += ovra_time_us() - t0; }
};

// Fills model.devices in one of three ways: from the caller's list, as one Meta device over all
// suitable devices, or by picking from the registered ones. The result may then be narrowed to one
// device or none. Returns false after logging the reason, which model_load turns into -1.
bool prepare_model_devices(const murel_model_params& params, murel_model& model) {
    const char* fn = "murel_prepare_model_devices";
    // The list ends with a null entry; its length is not passed, so a missing terminator would
    // make both loops below run past the end.
    if (params.devices) {
        if (params.split_mode == MUREL_SPLIT_MODE_TENSOR) {
            size_t n = 0;
            while (params.devices[n]) n++;
            // A list holding only the terminator is an error for tensor split. Without tensor
            // split the same list is accepted and leaves the model with no devices.
            if (n == 0) {
                MUREL_LOG_ERROR("%s: MUREL_SPLIT_MODE_TENSOR needs >= 1 devices\n", fn);
                return false;
            }
            MUREL_LOG_INFO("%s: creating a Meta device with %zu devices\n", fn, n);
            for (size_t i = 0; i < n; ++i) MUREL_LOG_INFO("%s: - device %zu: %s\n", fn, i, ovra_backend_dev_name(params.devices[i]));
            // The context is filled before its address goes to the Meta device together with the
            // callback. It is a member of the heap-allocated model, so the address stays valid
            // when model_load passes ownership on.
            model.split_state_ctx.n_devices = n;
            model.split_state_ctx.model = &model;
            ovra_backend_dev_t meta = ovra_backend_meta_device(params.devices, n, murel_meta_split_state, &model.split_state_ctx);
            // The flag marks a Meta device; plain devices are added with false. There is just this
            // one entry, whatever the number of devices behind it.
            model.devices.push_back({meta, true});
        } else {
            for (size_t i = 0; params.devices[i]; ++i) model.devices.push_back({params.devices[i], false});
        }
    } else if (params.split_mode == MUREL_SPLIT_MODE_TENSOR) {
        std::vector<ovra_backend_dev_t> devs;
        for (size_t i = 0; i < ovra_backend_dev_count(); ++i) {
            ovra_backend_dev_t d = ovra_backend_dev_get(i);
            // Devices are judged by their buffer type and not by their device type, so anything
            // that allocates from the plain CPU buffer is left out of the split.
            if (ovra_backend_dev_buffer_type(d) == ovra_backend_cpu_buffer_type()) {
                MUREL_LOG_INFO("%s: skipping %s (%s) for tensor parallelism\n", fn, ovra_backend_dev_name(d),
                               ovra_backend_dev_description(d));
                continue;
            }
            devs.push_back(d);
        }
        if (devs.empty()) {
            MUREL_LOG_ERROR("%s: MUREL_SPLIT_MODE_TENSOR needs >= 1 devices\n", fn);
            return false;
        }
        MUREL_LOG_INFO("%s: creating a Meta device for tensor parallelism from %zu devices:\n", fn, devs.size());
        for (size_t i = 0; i < devs.size(); ++i) {
            MUREL_LOG_INFO("%s: - device %zu: %s (%s)\n", fn, i, ovra_backend_dev_name(devs[i]),
                           ovra_backend_dev_description(devs[i]));
        }
        model.split_state_ctx.n_devices = devs.size();
        model.split_state_ctx.model = &model;
        ovra_backend_dev_t meta =
            ovra_backend_meta_device(devs.data(), devs.size(), murel_meta_split_state, &model.split_state_ctx);
        model.devices.push_back({meta, true});
    } else {
        // Collected separately because the final order differs from the registration order, and
        // because integrated devices count only when no local GPU was found.
        std::vector<ovra_backend_dev_t> gpus, igpus, rpcs;
        for (size_t i = 0; i < ovra_backend_dev_count(); ++i) {
            ovra_backend_dev_t d = ovra_backend_dev_get(i);
            switch (ovra_backend_dev_type(d)) {
                case OVRA_BACKEND_DEVICE_TYPE_GPU: {
                    ovra_backend_reg_t reg = ovra_backend_dev_backend_reg(d);
                    // RPC devices report themselves as GPUs, so they are told apart by the name of
                    // their backend. The break leaves the switch and thereby skips the duplicate
                    // check.
                    if (reg && std::strcmp(ovra_backend_reg_name(reg), "RPC") == 0) {
                        rpcs.push_back(d);
                        break;
                    }
                    ovra_backend_dev_props props = {};
                    ovra_backend_dev_get_props(d, &props);
                    bool skip = false;
                    // The same card can be registered by two backends. The first one seen is kept,
                    // and a later one with an equal id is dropped. A device without an id matches
                    // nothing and is kept.
                    for (ovra_backend_dev_t g : gpus) {
                        ovra_backend_dev_props gp = {};
                        ovra_backend_dev_get_props(g, &gp);
                        if (props.device_id && gp.device_id && std::strcmp(props.device_id, gp.device_id) == 0) {
                            MUREL_LOG_INFO("%s: skipping device %s (%s) with id %s - already using device %s (%s) with "
                                           "the same id\n",
                                           fn, ovra_backend_dev_name(d), ovra_backend_dev_description(d),
                                           props.device_id, ovra_backend_dev_name(g), ovra_backend_dev_description(g));
                            skip = true;
                            // Leaves only the inner loop, which is why the outcome is carried out
                            // in skip.
                            break;
                        }
                    }
                    if (!skip) gpus.push_back(d);
                    break;
                }
                case OVRA_BACKEND_DEVICE_TYPE_IGPU:
                    // Integrated devices are taken from a single backend, the one that supplied
                    // the first. With registration order A, B, A the two from A are kept and the
                    // one from B is dropped.
                    if (igpus.empty() || ovra_backend_dev_backend_reg(igpus.back()) == ovra_backend_dev_backend_reg(d)) {
                        igpus.push_back(d);
                    }
                    break;
                // Meta devices are created by this function and are not expected among the
                // registered ones, so meeting one ends the process instead of failing the load.
                case OVRA_BACKEND_DEVICE_TYPE_META: OVRA_ABORT("fatal error");
                default: break;
            }
        }
        // This order is what main_gpu indexes. With two RPC devices and one GPU, main_gpu 0 picks
        // the first RPC device and 2 picks the GPU.
        for (ovra_backend_dev_t d : rpcs) model.devices.push_back({d, false});
        for (ovra_backend_dev_t d : gpus) model.devices.push_back({d, false});
        // Looks at local GPUs only: with an RPC device but no GPU, the integrated devices are
        // still added.
        if (gpus.empty()) {
            for (ovra_backend_dev_t d : igpus) model.devices.push_back({d, false});
        }
    }

    // Without splitting, a single device remains. When no device was found the index is not
    // checked at all, so any main_gpu passes on a machine with only a CPU.
    if (params.split_mode == MUREL_SPLIT_MODE_NONE && !model.devices.empty()) {
        if (params.main_gpu < 0) {
            // A negative index asks for no device.
            model.devices.clear();
        } else if (size_t(params.main_gpu) >= model.devices.size()) {
            MUREL_LOG_ERROR("%s: invalid value for main_gpu: %d (available devices: %zu)\n", fn, params.main_gpu,
                            model.devices.size());
            return false;
        } else {
            // Copied out first, since the next statement replaces the contents of the vector it
            // sits in.
            const murel_model_device keep = model.devices[size_t(params.main_gpu)];
            model.devices = {keep};
        }
    }
    // Only logging from here on; the choice is final. Sizes are shifted right by 20 bits, so
    // 8589934592 bytes print as 8192 MiB.
    for (const murel_model_device& d : model.devices) {
        ovra_backend_dev_props props = {};
        ovra_backend_dev_get_props(d.dev, &props);
        size_t free_mem = 0, total = 0;
        ovra_backend_dev_memory(d.dev, &free_mem, &total);
        MUREL_LOG_INFO("%s: using device %s (%s) (%s) - %zu MiB free\n", fn, ovra_backend_dev_name(d.dev),
                       ovra_backend_dev_description(d.dev), props.device_id ? props.device_id : "unknown id",
                       free_mem >> 20);
    }
    return true;
}

// 0 success, -1 error, -2 cancelled.
int model_load(const std::string& path, const std::vector<std::string>& splits, murel_model_params& params,
               std::unique_ptr<murel_model>& out) {
    const char* fn = "murel_model_load";
    // Every std::exception thrown below ends as -1 with its text logged. The output pointer is
    // assigned only on success, and a half-loaded model is freed by its unique_ptr.
    try {
        murel_model_loader ml(path, splits, params.load_mode, params.check_tensors, params.no_alloc, params.load_mtp,
                              params.kv_overrides, params.tensor_buft_overrides);
        // Set before anything is loaded through the loader, so that the loading steps below find
        // the mode in place.
        ml.lazy_reads.mode = params.lazy_mode;
        ml.print_info();
        std::unique_ptr<murel_model> model(murel_model_create(ml, params));
        if (!prepare_model_devices(params, *model)) return -1;
        // A model class without this base is a programming error and not a bad file, hence the
        // abort instead of a status.
        if (!dynamic_cast<murel_model_base*>(model.get())) OVRA_ABORT("fatal error: model does not implement murel_model_base");

        // Must come before the timer, which adds to the counter when it ends.
        model->t_load_us = 0;
        // Declared after the model so that it is destroyed first: on a failure it still writes
        // into a living object. On success the object itself has not moved, only its ownership, so
        // the reference holds there too.
        time_scope timer(model->t_load_us);
        model->t_start_us = timer.t0;
        // Set ahead of load_hparams, so the flag is already there while the hyperparameters are
        // read.
        model->hparams.vocab_only = params.vocab_only;
        // Caught and thrown again only to name the stage. The outer handler adds its own prefix,
        // giving "error loading model: error loading model hyperparameters: ..." in the log.
        try {
            model->load_hparams(ml);
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("error loading model hyperparameters: ") + e.what());
        }
        if (model->arch == LLM_ARCH_CLIP) throw std::runtime_error("CLIP cannot be used as main model, use it with --mmproj instead");
        try {
            model->load_vocab(ml);
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("error loading model vocabulary: ") + e.what());
        }
        model->load_stats(ml);
        model->print_info();
        if (!params.vocab_only) {
            // False is taken as a cancelled load, which is reported as information and not as an
            // error. Real failures are expected as exceptions and become -1.
            if (!model->load_tensors(ml)) return -2;
        } else {
            MUREL_LOG_INFO("%s: vocab only - skipping tensors\n", fn);
        }
        out = std::move(model);
        return 0;
    } catch (const std::exception& e) {
        MUREL_LOG_ERROR("%s: error loading model: %s\n", fn, e.what());
        return -1;
    }
}

// Common path of both public loaders. The parameters are taken by value, so installing the default
// progress printer does not alter the caller's copy. Returns null on failure or cancellation.
murel_model* model_load_from_file_impl(const std::string& path, const std::vector<std::string>& splits,
                                       murel_model_params params) {
    const char* fn = "murel_model_load_from_file_impl";
    // Null paths arrive here as empty strings, including a null first entry of a split list,
    // because that entry also serves as the path.
    if (path.empty()) {
        MUREL_LOG_ERROR("%s: exactly one out metadata, path_model, and file must be defined\n", fn);
        return nullptr;
    }
    ovra_time_init();
    // Reading only the vocabulary loads no tensors, so it is allowed without a registered backend.
    if (!params.vocab_only && ovra_backend_reg_count() == 0) {
        MUREL_LOG_ERROR("%s: no backends are loaded. hint: use ovra_backend_load() or ovra_backend_load_all() to load a "
                        "backend before calling this function\n",
                        fn);
        return nullptr;
    }
    unsigned cur_percentage = 0;
    // A callback given by the caller is kept along with its user data. Otherwise the user data is
    // replaced too, since the default printer reads it as an unsigned.
    if (!params.progress_callback) {
        params.progress_callback = progress_default;
        params.progress_callback_user_data = &cur_percentage;
    }
    std::unique_ptr<murel_model> model;
    const int status = model_load(path, splits, params, model);
    // After this check and the two branches below, only 0 remains and the model is set.
    OVRA_ASSERT(status <= 0);
    if (status == -1) {
        MUREL_LOG_ERROR("%s: failed to load model\n", fn);
        return nullptr;
    }
    if (status == -2) {
        MUREL_LOG_INFO("%s: cancelled model load\n", fn);
        return nullptr;
    }
    // The default progress printer's counter does not outlive this call.
    if (model->params.progress_callback == progress_default) {
        // Both fields are cleared together, or the model would keep a pointer into this stack
        // frame. A callback of the caller's own stays in the model.
        model->params.progress_callback = nullptr;
        model->params.progress_callback_user_data = nullptr;
    }
    // Ownership passes to the caller, who gives the model back through murel_model_free.
    return model.release();
}

// Runs a callable for entry points that report failure by value: a std::exception is logged under
// the given name and the fallback returned. The fallback has the callable's own return type, so
// the callable cannot return void; murel_memory_clear has its own handler for that reason.
template <typename F>
auto guarded(const char* fn, F f, decltype(f()) fallback) -> decltype(f()) {
    try {
        return f();
    } catch (const std::exception& e) {
        MUREL_LOG_ERROR("%s: %s\n", fn, e.what());
        return fallback;
    }
}

// Width of the state embeddings a context of this type accepts, 0 for none.
uint64_t murel_n_embd_state(int32_t ctx_type, const murel_model& m) {
    // Type 1 is the MTP context, the one murel_init_from_model checks for extra layers.
    if (ctx_type == 1) return m.hparams.n_embd_out();
    // A missing key is no error; it fails both tests below and the function ends with 0.
    auto value = [&](const char* key) {
        auto it = m.okto_kv.find(key);
        return it == m.okto_kv.end() ? std::string() : it->second;
    };
    // Tested first, so a model with both keys gets the input width. Text that is not a number
    // counts as 0 here.
    if (atoi(value("lilicorr.candidate_topk").c_str()) > 0) return m.hparams.n_embd_inp();
    if (value("dflash.has_markov_context") == "true") return m.hparams.n_embd;
    return 0;
}

// Collects the limits of a context that a batch is checked against. murel_decode builds a new one
// for each call, while murel_batch_ext_init stores one in the batch.
murel_batch_ext_header ext_header(const murel_context& ctx) {
    const murel_model& m = ctx.get_model();
    murel_batch_ext_header h;
    h.n_batch = ctx.n_batch();
    h.n_embd_inp = m.hparams.n_embd_inp();
    h.n_embd_inp_ext = m.hparams.n_embd_inp_ext();
    h.n_embd_state = murel_n_embd_state(ctx.get_cparams().ctx_type, m);
    // With a unified cache, ids up to the library-wide limit are accepted, whatever n_seq_max was
    // asked for; otherwise n_seq_max is the bound.
    h.n_seq_max = int32_t(ctx.get_cparams().kv_unified ? MUREL_MAX_SEQ : ctx.get_cparams().n_seq_max);
    // The memory belongs to the context, so a header, and any batch that carries it, should not be
    // used after that context is freed.
    h.memory = ctx.get_memory();
    // Token ids are checked against the vocabulary; a file without one has only its output rows.
    h.n_vocab = m.vocab.n_tokens() != 0 ? int32_t(m.vocab.n_tokens()) : int32_t(m.hparams.n_vocab);
    h.n_pos_per_embd = m.hparams.n_pos_per_embd();
    return h;
}

// Reservation failures carry their own status; anything else thrown is a
// computation failure.
int32_t run_guarded(const char* fn, const std::function<int32_t()>& f) {
    // Handlers are tried from top to bottom, so the specific ones must stay above std::exception.
    // Moved below it, a failed allocation would return -3 and lose its own code, -2.
    try {
        return f();
    } catch (const murel_reserve_error& e) {
        MUREL_LOG_ERROR("%s: failed to reserve compute buffers: %s\n", fn, e.what());
        return MUREL_DECODE_RESERVE_FAILED;
    } catch (const std::bad_alloc&) {
        // An allocation or memory failure, said in words.
        MUREL_LOG_ERROR("%s: out of memory\n", fn);
        return -2;
    } catch (const std::exception& e) {
        MUREL_LOG_ERROR("%s: %s\n", fn, e.what());
        return -3;
    }
}

}  // namespace

// ---- initialisation ----

void murel_backend_init(void) {
    ovra_time_init();
    ovra_init_params p = {0, nullptr, false};
    // Created only to be freed at once, so what matters is the setup ovra_init does on the way.
    ovra_free(ovra_init(p));
    // Loads the backends only if none is registered. A program that registered its own choice
    // beforehand keeps it, and a second call loads nothing again.
    if (ovra_backend_reg_count() == 0) ovra_backend_load_all();
}

// Releases the quantization data only; models and contexts have to be freed through their own
// functions.
void murel_backend_free(void) { ovra_quantize_free(); }

// ---- models ----

murel_model* murel_model_load_from_file(const char* path_model, murel_model_params params) {
    // model_load handles its own exceptions. This handler covers what is thrown around it, such as
    // a failed allocation while the path is copied.
    try {
        return model_load_from_file_impl(path_model ? path_model : "", {}, params);
    } catch (const std::exception& e) {
        MUREL_LOG_ERROR("%s: %s\n", "murel_model_load_from_file", e.what());
        return nullptr;
    }
}

murel_model* murel_model_load_from_splits(const char** paths, size_t n_paths, murel_model_params params) {
    try {
        if (n_paths == 0 || !paths) {
            MUREL_LOG_ERROR("%s: list of splits is empty\n", "murel_model_load_from_splits");
            return nullptr;
        }
        std::vector<std::string> splits;
        // A null entry becomes an empty string, because constructing a std::string from a null
        // pointer is undefined.
        for (size_t i = 0; i < n_paths; ++i) splits.emplace_back(paths[i] ? paths[i] : "");
        // The first split doubles as the main path, so its position in the list matters.
        return model_load_from_file_impl(splits[0], splits, params);
    } catch (const std::exception& e) {
        MUREL_LOG_ERROR("%s: %s\n", "murel_model_load_from_splits", e.what());
        return nullptr;
    }
}

// Contexts refer to their model and do not own it, so they should be freed first.
void murel_model_free(murel_model* model) {
    if (!model) return;
    delete model;
}

// ---- contexts ----

murel_context_params murel_context_default_params(void) {
    // Value-initialised, so a field added to the struct later starts as zero or null even if it is
    // not listed here.
    murel_context_params p = {};
    p.n_ctx = 512;
    p.n_batch = 2048;
    p.n_ubatch = 512;
    p.n_seq_max = 1;
    p.n_rs_seq = 0;
    p.n_outputs_max = 0;
    p.n_outputs_max_per_seq = 1;
    p.n_threads = 4;
    p.n_threads_batch = 4;
    p.ctx_type = 0;
    p.rope_scaling_type = -1;
    // Here -1 means not chosen: murel_init_from_model compares the pooling type with the model's
    // only for other values.
    p.pooling_type = -1;
    p.attention_type = -1;
    p.flash_attn_type = MUREL_FLASH_ATTN_TYPE_AUTO;
    p.rope_freq_base = 0.0f;
    p.rope_freq_scale = 0.0f;
    p.yarn_ext_factor = -1.0f;
    p.yarn_attn_factor = -1.0f;
    p.yarn_beta_fast = -1.0f;
    p.yarn_beta_slow = -1.0f;
    p.yarn_orig_ctx = 0;
    p.cb_eval = nullptr;
    p.cb_eval_user_data = nullptr;
    // K and V start with equal types, which some architectures insist on; changing just one makes
    // murel_init_from_model refuse those models.
    p.type_k = OVRA_TYPE_F16;
    p.type_v = OVRA_TYPE_F16;
    p.moe_cache_size = 0;
    p.moe_cache_cpu_share = 0.0f;
    p.abort_callback = nullptr;
    p.abort_callback_data = nullptr;
    p.embeddings = false;
    p.offload_kqv = true;
    p.no_perf = true;
    p.op_offload = true;
    p.swa_full = true;
    p.kv_unified = false;
    p.samplers = nullptr;
    p.n_samplers = 0;
    p.ctx_other = nullptr;
    return p;
}

// Checks the parameters against the model before building the context. Some checks also settle
// flash attention (-1 automatic, 0 off, 1 on), and later checks rely on the settled value, so
// their order matters. The parameters are a copy, so the caller does not see these changes.
murel_context* murel_init_from_model(murel_model* model, murel_context_params params) {
    const char* fn = "murel_init_from_model";
    if (!model) {
        MUREL_LOG_ERROR("%s: model cannot be NULL\n", fn);
        return nullptr;
    }
    try {
        const murel_hparams& hp = model->hparams;
        // One of the two may be zero, but not both. The context length below follows the same
        // pattern, with the trained length of the model as the other source.
        if (params.n_batch == 0 && params.n_ubatch == 0) {
            MUREL_LOG_ERROR("%s: n_batch and n_ubatch cannot both be zero\n", fn);
            return nullptr;
        }
        if (params.n_ctx == 0 && hp.n_ctx_train == 0) {
            MUREL_LOG_ERROR("%s: n_ctx and model->hparams.n_ctx_train cannot both be zero\n", fn);
            return nullptr;
        }
        // Has to run before the checks that require flash attention. With this architecture,
        // tensor split or a quantized V cache is then refused instead of switching it back on.
        if (params.flash_attn_type != 0 && model->arch == LLM_ARCH_GROK) {
            MUREL_LOG_WARN("%s: flash_attn is not compatible with Grok - forcing off\n", fn);
            params.flash_attn_type = 0;
        }
        if (model->split_mode() == MUREL_SPLIT_MODE_TENSOR) {
            // The automatic setting is raised to on, while an explicit off is an error, so the
            // caller's wish is not silently overruled.
            if (params.flash_attn_type == -1) {
                MUREL_LOG_INFO("%s: enabling flash_attn since it is required for SPLIT_MODE_TENSOR\n", fn);
                params.flash_attn_type = 1;
            }
            if (params.flash_attn_type != 1) {
                MUREL_LOG_ERROR("%s: SPLIT_MODE_TENSOR requires flash_attn to be enabled\n", fn);
                return nullptr;
            }
            if (model->split_state_ctx.n_devices == 1) {
                MUREL_LOG_WARN("%s: SPLIT_MODE_TENSOR being used for a single device is not recommended\n", fn);
            }
        }
        const bool mla_like = hp.is_mla() || model->arch == LLM_ARCH_DEEPSEEK4 || model->arch == LLM_ARCH_DEEPSEEK41;
        // For these models a pair such as F16 for K and a quantized type for V is refused, even
        // where each type would be accepted alone.
        if (mla_like && params.type_k != params.type_v) {
            MUREL_LOG_ERROR("%s: model does not support different K (%s) and V (%s) cache types\n", fn,
                            ovra_type_name(params.type_k), ovra_type_name(params.type_v));
            return nullptr;
        }
        // One FP8 side is enough to trigger these checks. The named architectures are refused
        // first, then any other model with is_mla set, and the remaining ones must have usable
        // scales.
        if (params.type_k == OVRA_TYPE_F8_E4M3 || params.type_v == OVRA_TYPE_F8_E4M3) {
            switch (model->arch) {
                case LLM_ARCH_QWEN4EXP: case LLM_ARCH_DEEPSEEK32: case LLM_ARCH_DEEPSEEK4: case LLM_ARCH_DEEPSEEK41:
                case LLM_ARCH_GLM_DSA: case LLM_ARCH_DOTS3NOTE: case LLM_ARCH_HY_V4: case LLM_ARCH_MISTRAL_LARGE4:
                case LLM_ARCH_GLM5_NEXT: case LLM_ARCH_MINIMAX_M3: case LLM_ARCH_DFLASH:
                    MUREL_LOG_ERROR("%s: FP8 cache is not supported for architecture '%s'\n", fn, model->arch_name().c_str());
                    return nullptr;
                default: break;
            }
            if (hp.is_mla()) {
                MUREL_LOG_ERROR("%s: FP8 cache is not supported for architecture '%s'\n", fn, model->arch_name().c_str());
                return nullptr;
            }
            // Bounded by both counts, so a model whose layer list is shorter than its
            // hyperparameters say is not indexed past the end.
            for (uint32_t il = 0; il < hp.n_layer_all && il < model->layers.size(); ++il) {
                if (!hp.has_own_kv(il)) continue;
                for (ovra_tensor* t : {model->layers[il].k_scale, model->layers[il].v_scale}) {
                    // A scale that is absent or has no buffer cannot be read and is passed over,
                    // so a model without such tensors is accepted.
                    if (!t || !t->buffer) continue;
                    float v = 0.0f;
                    // Fetched through the backend, because the tensor may live in device memory.
                    // Only its first float is read.
                    ovra_backend_tensor_get(t, &v, 0, sizeof(v));
                    if (!std::isfinite(v) || v == 0.0f) {
                        MUREL_LOG_ERROR("%s: FP8 cache scale '%s' must be finite and nonzero\n", fn, ovra_get_name(t));
                        return nullptr;
                    }
                }
            }
        }
        // Runs after the tensor split check, which may already have turned automatic into on. A
        // quantized K cache does not need flash attention and only faces the block size check
        // below.
        if (ovra_is_quantized(params.type_v)) {
            if (params.flash_attn_type == 0) {
                MUREL_LOG_ERROR("%s: quantized V cache requires flash_attn to be enabled\n", fn);
                return nullptr;
            }
            if (params.flash_attn_type == -1) {
                MUREL_LOG_INFO("%s: enabling flash_attn since it is required for quantized V cache\n", fn);
                params.flash_attn_type = 1;
            }
        }
        // Quantized types store values in whole blocks, so each head's width must be a multiple of
        // the block size. With blocks of 32, a width of 64 passes, while 100 leaves a remainder of
        // 4 and is refused. With flash attention off, V is known to be unquantized at this point
        // and K is not checked.
        if (params.flash_attn_type != 0) {
            for (uint32_t il = 0; il < hp.n_layer(); ++il) {
                if (ovra_is_quantized(params.type_k)) {
                    const uint32_t bs = uint32_t(ovra_blck_size(params.type_k));
                    if (hp.n_embd_head_k(il) % bs != 0) {
                        MUREL_LOG_ERROR("%s: K cache type %s with block size %u does not divide n_embd_head_k=%u\n", fn,
                                        ovra_type_name(params.type_k), bs, hp.n_embd_head_k(il));
                        return nullptr;
                    }
                }
                if (ovra_is_quantized(params.type_v)) {
                    const uint32_t bs = uint32_t(ovra_blck_size(params.type_v));
                    if (hp.n_embd_head_v(il) % bs != 0) {
                        MUREL_LOG_ERROR("%s: V cache type %s with block size %u does not divide n_embd_head_v=%u\n", fn,
                                        ovra_type_name(params.type_v), bs, hp.n_embd_head_v(il));
                        return nullptr;
                    }
                }
            }
        }
        // A different pooling type is allowed; the warning is the only effect and the caller's
        // value goes on to the context.
        if (params.pooling_type != -1 && params.pooling_type != hp.pooling_type) {
            MUREL_LOG_WARN("%s: model default pooling_type is [%d], but [%d] was specified\n", fn, hp.pooling_type,
                           params.pooling_type);
        }
        if (params.ctx_type == 1 && (hp.n_layer_nextn == 0 || hp.no_rope_layer >= 0)) {
            MUREL_LOG_WARN("%s: context type MTP requested but model doesn't contain MTP layers\n", fn);
            return nullptr;
        }

        // The constructor reports failure by throwing, which ends as a logged message and a null
        // result.
        auto ctx = std::make_unique<murel_context>(*model, params);
        const murel_cparams& cp = ctx->get_cparams();
        // Compared on the context's own parameters, which exist only once it is built, so this
        // step cannot move up to the other checks.
        if (cp.rope_scaling_type == 2 && cp.rope_freq_scale != hp.rope_freq_scale_train) {
            MUREL_LOG_INFO("%s: custom YaRN scaling detected, re-adjusting n_ctx_train(%u)...\n", fn, hp.n_ctx_train);
            // With an original length of 4096 and a frequency scale of 0.25 the trained length
            // becomes 16384. It is written to the shared model, so every context of that model
            // sees the new value from then on.
            model->hparams.n_ctx_train = uint32_t(float(cp.n_ctx_orig_yarn) / cp.rope_freq_scale);
            MUREL_LOG_INFO("%s: n_ctx_train adjusted to %u\n", fn, model->hparams.n_ctx_train);
        }
        return ctx.release();
    } catch (const std::exception& e) {
        MUREL_LOG_ERROR("%s: failed to initialize the context: %s\n", fn, e.what());
        return nullptr;
    }
}

void murel_context_free(murel_context* ctx) { delete ctx; }

// Converts the plain batch to the extended form under a fresh header and decodes that. A batch
// that cannot be converted gives -1 without reaching the context; exceptions become the codes of
// run_guarded.
int32_t murel_decode(murel_context* ctx, murel_batch batch) {
    const int32_t ret = run_guarded("murel_decode", [&]() -> int32_t {
        auto ext = murel_batch_ext_from_batch_impl(ext_header(*ctx), batch, 0);
        if (!ext) return -1;
        return ctx->decode(*ext);
    });
    // 0 and 1 are passed back without an error line, so 1 is an outcome callers have to handle
    // themselves. A thrown failure appears twice in the log, once with its cause and once with the
    // code.
    if (ret != 0 && ret != 1) MUREL_LOG_ERROR("%s: failed to decode, ret = %d\n", "murel_decode", ret);
    return ret;
}

// Returns the full number of entries even when fewer fit. With 5 entries and room for 3 it writes
// 3 and returns 5. A first call with a null array therefore gives the size to allocate. -1 means a
// null context or an exception.
int32_t murel_memory_breakdown_entries(const murel_context* ctx, murel_memory_breakdown_entry* out, size_t n_max) {
    if (!ctx) return -1;
    try {
        const auto entries = murel_memory_breakdown(ctx);
        size_t i = 0;
        for (const auto& [buft, d] : entries) {
            if (out && i < n_max) out[i] = {buft, d.model, d.context, d.compute};
            i++;
        }
        return int32_t(i);
    } catch (const std::exception& e) {
        MUREL_LOG_ERROR("%s: %s\n", "murel_memory_breakdown_entries", e.what());
        return -1;
    }
}

// The caller owns the result. Its header is taken once, here, so later changes to the context's
// settings do not reach a batch that already exists.
murel_batch_ext* murel_batch_ext_init(const murel_context* ctx) {
    if (!ctx) return nullptr;
    try {
        auto b = std::make_unique<murel_batch_ext>();
        b->header = ext_header(*ctx);
        return b.release();
    } catch (const std::exception& e) {
        MUREL_LOG_ERROR("%s: %s\n", "murel_batch_ext_init", e.what());
        return nullptr;
    }
}

// Mode 0 encodes and mode 1 decodes; any other value gives -1 before the context is touched, and
// so does a null batch. Unlike murel_decode, it does not log a failing code that was returned
// without an exception.
int32_t murel_process(murel_context* ctx, int32_t mode, murel_batch_ext* batch) {
    if (mode != 0 && mode != 1) return -1;
    return run_guarded("murel_process", [&]() -> int32_t {
        if (!batch) return -1;
        return mode == 0 ? ctx->encode(*batch) : ctx->decode(*batch);
    });
}

void murel_synchronize(murel_context* ctx) { ctx->synchronize(); }

// Restarts the measuring period: the start time becomes now, and the times and counts go back to
// zero together, so averages do not mix two periods.
void murel_perf_context_reset(murel_context* ctx) {
    ctx->t_start_us = ovra_time_us();
    ctx->t_p_eval_us = ctx->t_eval_us = 0;
    ctx->n_p_eval = ctx->n_eval = ctx->n_reused = 0;
}

void murel_attach_threadpool(murel_context* ctx, ovra_threadpool* tp, ovra_threadpool* tp_batch) {
    ctx->attach_threadpool(tp, tp_batch);
}
void murel_detach_threadpool(murel_context* ctx) { ctx->detach_threadpool(); }

// These getters read the parameters the context holds, which need not equal the ones requested at
// creation.
uint32_t murel_n_ctx(const murel_context* ctx) { return ctx->get_cparams().n_ctx; }
uint32_t murel_n_batch(const murel_context* ctx) { return ctx->get_cparams().n_batch; }
uint32_t murel_n_ubatch(const murel_context* ctx) { return ctx->get_cparams().n_ubatch; }
uint32_t murel_n_ctx_seq(const murel_context* ctx) { return ctx->get_cparams().n_ctx_seq; }
uint32_t murel_n_seq_max(const murel_context* ctx) { return ctx->get_cparams().n_seq_max; }
uint32_t murel_n_rs_seq(const murel_context* ctx) { return ctx->get_cparams().n_rs_seq; }
int32_t murel_n_threads(const murel_context* ctx) { return ctx->get_cparams().n_threads; }
int32_t murel_n_threads_batch(const murel_context* ctx) { return ctx->get_cparams().n_threads_batch; }
int32_t murel_pooling_type(const murel_context* ctx) { return ctx->get_cparams().pooling_type; }
murel_context* murel_get_ctx_other(const murel_context* ctx) { return ctx->get_cparams().ctx_other; }
// The address of the model the context refers to; the caller does not take ownership.
const murel_model* murel_get_model(const murel_context* ctx) { return &ctx->get_model(); }
// A null context gives null memory, which the memory functions below accept.
murel_memory_t murel_get_memory(const murel_context* ctx) { return ctx ? ctx->get_memory() : nullptr; }

// Waits for pending work first, so the row is complete when its address is handed out. Logits left
// by a sampler are preferred; if there are none for this row, the ordinary ones are returned.
float* murel_get_logits_ith(murel_context* ctx, int32_t i) {
    ctx->synchronize();
    if (ctx->sampling.logits.has_data()) {
        if (float* l = ctx->get_sampled_logits_ith(i)) return l;
    }
    return ctx->get_logits_ith(i);
}

murel_token murel_get_sampled_token_ith(murel_context* ctx, int32_t i) {
    ctx->synchronize();
    return ctx->get_sampled_token_ith(i);
}

float* murel_get_sampled_logits_ith(murel_context* ctx, int32_t i) {
    ctx->synchronize();
    return ctx->get_sampled_logits_ith(i);
}

uint32_t murel_get_sampled_logits_count_ith(murel_context* ctx, int32_t i) {
    ctx->synchronize();
    return ctx->get_sampled_logits_count(i);
}

float* murel_get_sampled_probs_ith(murel_context* ctx, int32_t i) {
    ctx->synchronize();
    return ctx->get_sampled_probs_ith(i);
}

uint32_t murel_get_sampled_probs_count_ith(murel_context* ctx, int32_t i) {
    ctx->synchronize();
    return ctx->get_sampled_probs_count(i);
}

const murel_token* murel_get_sampled_candidates_ith(murel_context* ctx, int32_t i) {
    ctx->synchronize();
    return ctx->get_sampled_candidates_ith(i);
}

// A sampler that makes the context throw is reported as false, the same value the context can
// return by itself.
bool murel_set_sampler(murel_context* ctx, murel_seq_id seq_id, murel_sampler* sampler) {
    return guarded("murel_set_sampler", [&] { return ctx->set_sampler(seq_id, sampler); }, false);
}

float* murel_get_embeddings_nextn(murel_context* ctx) {
    ctx->synchronize();
    // The caller gets the whole buffer and indexes it directly, so the rows must be put in order
    // before the pointer is read, and only after the computation has finished.
    ctx->output_reorder();
    return ctx->embd_nextn.data;
}

float* murel_get_embeddings_nextn_ith(murel_context* ctx, int32_t i) {
    ctx->synchronize();
    return ctx->get_embeddings_nextn_ith(i);
}

const float* murel_get_embeddings_layer_inp(murel_context* ctx, uint32_t lid) {
    ctx->synchronize();
    return ctx->get_embeddings_layer_inp(lid);
}

bool murel_set_ctx_state_src(murel_context* ctx, murel_context* src) { return ctx->set_ctx_state_src(src); }
bool murel_can_read_embd_rows(const murel_context* ctx) { return ctx->can_read_embd_rows(); }

bool murel_get_h_nextn_dev_rows(murel_context* ctx, int64_t first, int64_t n, float* dst) {
    return ctx->get_h_nextn_dev_rows(first, n, dst);
}
bool murel_set_h_nextn_dev_rows(murel_context* ctx, int64_t first, int64_t n, const float* src) {
    return ctx->set_h_nextn_dev_rows(first, n, src);
}

void murel_set_vocab_window(murel_context* ctx, int32_t first, int32_t length) { ctx->set_vocab_window(first, length); }

int32_t murel_set_adapters_lora(murel_context* ctx, murel_adapter_lora** adapters, size_t n_adapters,
                                const float* scales) {
    // Null arrays are accepted only together with a count of zero, which makes an empty set a
    // valid call. A positive count with either array missing stops the process.
    OVRA_ASSERT((n_adapters == 0 || (adapters != nullptr && scales != nullptr)) &&
                "invalid murel_set_adapters_lora call");
    ctx->set_adapters_lora(adapters, n_adapters, scales);
    return 0;
}
int32_t murel_set_adapter_cvec(murel_context* ctx, const float* data, size_t len, int32_t n_embd, int32_t il_start,
                               int32_t il_end) {
    return guarded(
        "murel_set_adapter_cvec", [&] { return ctx->set_adapter_cvec(data, len, n_embd, il_start, il_end); },
        int32_t(-1));
}

void murel_set_causal_attn(murel_context* ctx, bool value) { ctx->set_causal_attn(value); }
bool murel_set_embeddings_layer_inp(murel_context* ctx, uint32_t lid, bool enable) {
    return ctx->set_embeddings_layer_inp(lid, enable);
}
void murel_set_embeddings_layer_inp_dev(murel_context* ctx, bool value) { ctx->set_embeddings_layer_inp_dev(value); }
void murel_set_embeddings_nextn(murel_context* ctx, bool value, bool masked) {
    ctx->set_embeddings_nextn(value, masked);
}
void murel_set_mtp_head(murel_context* ctx, int32_t head) { ctx->set_mtp_head(head); }

// ---- memory ----

bool murel_memory_can_shift(murel_memory_t mem) {
    // Null memory cannot shift, and an exception gives the same answer.
    return mem ? guarded("murel_memory_can_shift", [&] { return mem->get_can_shift(); }, false) : false;
}

void murel_memory_clear(murel_memory_t mem, bool data) {
    if (!mem) return;
    try {
        mem->clear(data);
    } catch (const std::exception& e) {
        MUREL_LOG_ERROR("%s: %s\n", "murel_memory_clear", e.what());
    }
}

bool murel_memory_seq_rm(murel_memory_t mem, murel_seq_id seq_id, murel_pos p0, murel_pos p1) {
    // With no memory there is nothing to remove, so the call succeeds, whereas an exception counts
    // as failure.
    return mem ? guarded("murel_memory_seq_rm", [&] { return mem->seq_rm(seq_id, p0, p1); }, false) : true;
}

murel_pos murel_memory_seq_pos_max(murel_memory_t mem, murel_seq_id seq_id) {
    // -1 stands for null memory as well as for an exception, so the result alone does not tell
    // them apart.
    return mem ? guarded("murel_memory_seq_pos_max", [&] { return mem->seq_pos_max(seq_id); }, murel_pos(-1)) : -1;
}

// ---- library information ----

const char* murel_version(void) { return "1.1.0-dev"; }
int64_t murel_time_us(void) { return ovra_time_us(); }
size_t murel_max_devices(void) { return MUREL_MAX_DEVICES; }
size_t murel_max_tensor_buft_overrides(void) { return 4096; }

const char* murel_load_mode_name(int32_t mode) {
    const char* name = murel_load_mode_label(mode);
    // An unknown mode ends the process, so callers can print the result without testing for null.
    if (!name) OVRA_ABORT("fatal error");
    return name;
}

bool murel_supports_rpc(void) {
    // Loads the backends if none is registered, so the answer does not depend on
    // murel_backend_init having run.
    if (ovra_backend_reg_count() == 0) ovra_backend_load_all();
    return ovra_backend_reg_by_name("RPC") != nullptr;
}

bool murel_supports_gpu_offload(void) {
    if (ovra_backend_reg_count() == 0) ovra_backend_load_all();
    if (ovra_backend_dev_by_type(OVRA_BACKEND_DEVICE_TYPE_GPU) || ovra_backend_dev_by_type(OVRA_BACKEND_DEVICE_TYPE_IGPU)) {
        return true;
    }
    // Remote devices count as offload too, in line with the automatic device choice, which puts
    // them first.
    return murel_supports_rpc();
}

const char* murel_system_info(void) {
    // One static string serves all calls. The returned pointer refers to text that the next call
    // rewrites, so copy it if it is needed longer.
    static std::string s;
    s.clear();
    using features_fn = const ovra_cpu_feature* (*)(ovra_backend_reg_t);
    for (size_t i = 0; i < ovra_backend_reg_count(); ++i) {
        ovra_backend_reg_t reg = ovra_backend_reg_get(i);
        // Looked up by name, because a backend need not offer this function; one that does not is
        // left out of the text. The cast has to match the real signature, which the compiler
        // cannot check.
        auto f = reinterpret_cast<features_fn>(ovra_backend_reg_get_proc_address(reg, "ovra_backend_get_features"));
        if (!f) continue;
        s += ovra_backend_reg_name(reg);
        s += " : ";
        // The list ends at an entry without a name. A backend CPU with a feature AVX of value 1
        // adds "CPU : AVX = 1 | ".
        for (const ovra_cpu_feature* ft = f(reg); ft && ft->name; ++ft) {
            s += ft->name;
            s += " = ";
            s += ft->value;
            s += " | ";
        }
    }
    return s.c_str();
}

const char* murel_flash_attn_type_name(int32_t t) {
    switch (t) {
        case MUREL_FLASH_ATTN_TYPE_AUTO: return "auto";
        case MUREL_FLASH_ATTN_TYPE_DISABLED: return "disabled";
        case MUREL_FLASH_ATTN_TYPE_ENABLED: return "enabled";
        default: OVRA_ABORT("fatal error");
    }
}

// Builds the name of one split from a zero-based number: prefix "model", number 0 and count 3 give
// "model-00001-of-00003.okto", and the return value is 25. The buffer needs one more byte for the
// terminator, so 26 here; with less, the result is 0 and an empty string.
int32_t murel_split_path(char* split_path, size_t maxlen, const char* path_prefix, int32_t split_no, int32_t split_count) {
    if (!split_path || maxlen == 0) return 0;
    const int n = std::snprintf(split_path, maxlen, "%s-%05d-of-%05d.okto", path_prefix, split_no + 1, split_count);
    if (n >= 0 && size_t(n) < maxlen) return n;
    split_path[0] = '\0';  // a cut-off name is no name
    return 0;
}

// The reverse of murel_split_path: cuts the ending off and returns the length of what stands
// before it, or 0 if the path does not end in exactly this number and count. For
// "model-00001-of-00003.okto" with 0 and 3, the 20 characters of the ending leave "model" and 5.
int32_t murel_split_prefix(char* split_prefix, size_t maxlen, const char* split_path, int32_t split_no,
                           int32_t split_count) {
    // Room for two ten-digit numbers: 1 + 10 + 4 + 10 + 5 makes 30 characters, plus the
    // terminator.
    char postfix[32];
    std::snprintf(postfix, sizeof(postfix), "-%05d-of-%05d.okto", split_no + 1, split_count);
    const size_t n_post = std::strlen(postfix);
    const size_t n_path = std::strlen(split_path);
    // The length test comes first, since the unsigned subtraction would wrap for a path shorter
    // than the ending. Equal lengths are refused as well, because the prefix would be empty.
    if (n_post >= n_path || std::strcmp(split_path + n_path - n_post, postfix) != 0) return 0;
    const size_t n_prefix = n_path - n_post;
    if (split_prefix && maxlen > 0) {
        // A small buffer gets a shortened prefix, always terminated, while the full length is
        // still returned. With maxlen 4 the example gives "mod" and 5, so a result of maxlen or
        // more tells the caller that it was cut.
        const size_t n_copy = std::min(n_prefix, maxlen - 1);
        std::memcpy(split_prefix, split_path, n_copy);
        split_prefix[n_copy] = '\0';
    }
    return int32_t(n_prefix);
}
