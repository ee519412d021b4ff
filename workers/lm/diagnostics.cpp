/*
 * Handles log messages from the model library and prints the worker's own reports on parameters,
 * devices, models and contexts. A message enters at lm_log_callback, which drops one known notice
 * and then either passes the text to the common logger or writes it out directly, depending on the
 * forwarding flag. While forwarding, continuation pieces collect in a buffer shared under a mutex
 * until their line ends, and lm_log_send_held empties that buffer on request. The log_* functions
 * take a different path: they format through say to the stream the caller gives, turning numeric
 * codes into words with the *_name functions.
 */
#include "diagnostics.h"

#include "common-log.h"
#include "common.h"

#include "ovra-platform.h"

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <utility>

namespace {

// Process-wide, as the log callback has no state of its own.
uint64_t g_filtered_notices = 0;
// Off until lm_set_log_forwarding turns it on. It decides both where lm_log_callback sends a
// message and how it judges whether a notice would have been shown.
bool g_log_forwarding = false;

// The pieces of a line the library writes in parts (a loader's progress
// dots), held until its line end: the common logger writes each entry with a
// call of its own, and the worker's own lines, written from the main thread,
// would otherwise land between the pieces.
std::mutex g_pending_mutex;
// Read and changed only with g_pending_mutex held. Empty means no line is open.
std::string g_pending_line;

using name_entry = std::pair<int32_t, const char*>;

// Searches by value instead of indexing, so tables may start at -1 or have gaps. A code missing
// from the table yields "unknown" and never null, so callers can pass the result straight to a %s.
template <size_t N>
const char* lookup(const name_entry (&table)[N], int32_t v) {
    for (const name_entry& e : table) {
        if (e.first == v) return e.second;
    }
    return "unknown";
}

constexpr size_t MIB = size_t(1) << 20;

// One line a call: on standard error through the waiting writer, which a
// full non-blocking pipe does not make drop it.
void say(FILE* out, const char* format, ...) OVRA_ATTRIBUTE_FORMAT(2, 3);
void say(FILE* out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Only stderr goes through the platform writer; another stream, such as a file, gets a plain
    // vfprintf.
    if (out == stderr) {
        ovra_plat_log_vprintf(format, args);
    } else {
        vfprintf(out, format, args);
    }
    va_end(args);
}

}  // namespace

// The parameter is a plain int32_t, so the library's enums convert at the call and a value added
// there later prints as "unknown" until it is entered here. The tables are static, and the
// returned strings are literals that callers need not copy or free.
const char* pooling_type_name(int32_t v) {
    static const name_entry t[] = {{-1, "unspecified"}, {0, "none"}, {1, "mean"}, {2, "cls"}, {3, "last"}, {4, "rank"}};
    return lookup(t, v);
}
const char* device_type_name(int32_t v) {
    static const name_entry t[] = {{0, "cpu"}, {1, "gpu"}, {2, "igpu"}, {3, "accel"}, {4, "meta"}};
    return lookup(t, v);
}
const char* split_mode_name(int32_t v) {
    static const name_entry t[] = {{0, "none"}, {1, "layer"}, {2, "row"}, {3, "tensor"}};
    return lookup(t, v);
}
const char* load_mode_name(int32_t v) {
    static const name_entry t[] = {{-1, "auto"}, {0, "none"}, {1, "mmap"}, {2, "mlock"}, {3, "mmap+mlock"},
                                   {4, "direct-io"}};
    return lookup(t, v);
}
const char* lazy_mode_name(int32_t v) {
    static const name_entry t[] = {{0, "off"}, {1, "auto"}, {2, "on"}};
    return lookup(t, v);
}
const char* flash_attn_name(int32_t v) {
    static const name_entry t[] = {{-1, "auto"}, {0, "disabled"}, {1, "enabled"}};
    return lookup(t, v);
}
const char* rope_scaling_name(int32_t v) {
    static const name_entry t[] = {{-1, "unspecified"}, {0, "none"}, {1, "linear"}, {2, "yarn"}, {3, "longrope"}};
    return lookup(t, v);
}
const char* attention_type_name(int32_t v) {
    static const name_entry t[] = {{-1, "unspecified"}, {0, "causal"}, {1, "non-causal"}};
    return lookup(t, v);
}
const char* ctx_type_name(int32_t v) {
    static const name_entry t[] = {{0, "default"}, {1, "mtp"}};
    return lookup(t, v);
}
const char* rope_type_name(int32_t v) {
    // The codes are not consecutive: 8 gives "mrope", while 3 gives "unknown".
    static const name_entry t[] = {{-1, "none"}, {0, "norm"}, {2, "neox"}, {8, "mrope"}, {24, "vision"},
                                   {40, "imrope"}};
    return lookup(t, v);
}
const char* drafter_variant_name(int32_t v) {
    static const name_entry t[] = {{-1, "none"}, {0, "dflash"}, {1, "dflash2"}, {2, "dspark"}, {3, "lilicorr"}};
    return lookup(t, v);
}
const char* drafter_type_name(int32_t v) {
    static const name_entry t[] = {{0, "none"},          {1, "draft-simple"},   {2, "draft-eagle3"},
                                   {3, "draft-mtp"},     {4, "draft-dflash"},   {5, "draft-dspark"},
                                   {6, "draft-dflash2"}, {7, "draft-lilicorr"}, {8, "ngram-simple"},
                                   {9, "ngram-map-k"},   {10, "ngram-map-k4v"}, {11, "ngram-mod"},
                                   {12, "ngram-cache"}};
    return lookup(t, v);
}

// Lists the positive shares in order: {3, 0, 1} becomes "3.000000,1.000000". A null pointer, or an
// array with no positive share, becomes "none". When split is not null it must have at least n
// elements, as all n are read.
std::string lm_tensor_split_text(const float* split, size_t n) {
    std::string s;
    if (split) {
        for (size_t i = 0; i < n; i++) {
            if (split[i] <= 0) continue;
            char buf[64];
            // The longest float in %f form has 39 digits before the point and 6 after it, so 64
            // bytes hold it with the sign and the terminator.
            snprintf(buf, sizeof(buf), "%f", split[i]);
            if (!s.empty()) s += ",";
            s += buf;
        }
    }
    return s.empty() ? "none" : s;
}

uint64_t lm_filtered_notice_count() { return g_filtered_notices; }
// Starts a new count, so a later lm_filtered_notice_count covers only the notices since this call.
void lm_reset_filtered_notices() { g_filtered_notices = 0; }

void lm_set_log_forwarding(bool on) { g_log_forwarding = on; }
bool lm_log_forwarding() { return g_log_forwarding; }

namespace {

// Sends what is held; the caller holds g_pending_mutex.
void send_held_line(void* user_data) {
    // Nothing held means no call at all, so callers may use this freely before each entry of their
    // own.
    if (g_pending_line.empty()) return;
    common_log_default_callback(OVRA_LOG_LEVEL_CONT, g_pending_line.c_str(), user_data);
    // Without this the same text would go out again with the next entry.
    g_pending_line.clear();
}

// Continuation pieces go to the common logger as one entry once their line
// ends; any other entry first sends what is held, so the order stays.
void forward_whole_lines(enum ovra_log_level level, const char* text, void* user_data) {
    // Built unlocked, so that the lock is taken inside the try below and a failure can be caught
    // there. Once taken, it is held until return, across the calls to the common logger, so two
    // threads cannot mix their entries here.
    std::unique_lock<std::mutex> lock(g_pending_mutex, std::defer_lock);
    try {
        lock.lock();
    } catch (const std::system_error&) {
        common_log_default_callback(level, text, user_data);  // no lock to be had: nothing can be held
        return;
    }
    if (level == OVRA_LOG_LEVEL_CONT) {
        try {
            // A failed append leaves the string as it was, so the handler can still send the
            // earlier pieces intact.
            g_pending_line += text;
        } catch (const std::bad_alloc&) {
            // No room to hold the piece: what is held goes first, then the piece.
            send_held_line(user_data);
            common_log_default_callback(level, text, user_data);
            return;
        }
        // Pieces ".", "." and "\n" go out as the single entry "..\n". Only the last character is
        // tested, so a piece with a line end in its middle stays held until a later one ends in a
        // line end.
        if (!g_pending_line.empty() && g_pending_line.back() == '\n') send_held_line(user_data);
        return;
    }
    // Another entry has come before the open line ended. The unfinished part goes out first, and
    // pieces that follow start a new buffer.
    send_held_line(user_data);
    common_log_default_callback(level, text, user_data);
}

}  // namespace

// For a point where no further message may come to push out an unfinished line. It swallows every
// exception, including a failure to lock, so it can be called during cleanup. There is no callback
// argument at hand, hence the null user_data.
void lm_log_send_held() {
    try {
        std::lock_guard<std::mutex> lock(g_pending_mutex);
        send_held_line(nullptr);
    } catch (...) {
    }
}

void lm_log_callback(enum ovra_log_level level, const char* text, void* user_data) {
    if (!text) return;
    // Once forwarding, the common logger's verbosity says what is shown, and
    // only notices that would have been shown are counted.
    const bool visible =
        !g_log_forwarding || common_log_level_to_verbosity(level) <= common_log_get_verbosity();
    // Tested before either route is chosen, so the notice is dropped whether or not forwarding is
    // on. It returns before forward_whole_lines, so a held line stays held.
    if (strstr(text, "is not marked as EOG")) {
        if (visible) g_filtered_notices++;
        return;
    }
    if (g_log_forwarding) {
        forward_whole_lines(level, text, user_data);
        return;
    }
    // Without forwarding there is no verbosity setting to consult, so debug output and
    // continuation pieces are dropped here and the other levels are written at once.
    if (level == OVRA_LOG_LEVEL_DEBUG || level == OVRA_LOG_LEVEL_CONT) return;
    ovra_plat_log_write(text, strlen(text));
}

// Prints the settings as they stand in the struct, before the library has resolved them, so an
// automatic choice shows as "auto" and not as what it turns into.
void log_requested_params(const common_params& p, FILE* out) {
    say(out, "[LM] requested: model=%s\n", p.model.path.c_str());
    say(out, "[LM]   draft=%s\n", p.speculative.draft.model.path.c_str());
    say(out, "[LM]   n_ctx=%d n_batch=%d n_ubatch=%d n_parallel=%d n_outputs_max=%d n_outputs_max_per_seq=%d\n",
            p.n_ctx, p.n_batch, p.n_ubatch, p.n_parallel, p.n_outputs_max, p.n_outputs_max_per_seq);
    say(out, "[LM]   n_gpu_layers=%d draft_n_gpu_layers=%d split_mode=%s main_gpu=%d tensor_split=%s\n",
            p.n_gpu_layers, p.speculative.draft.n_gpu_layers, split_mode_name(p.split_mode), p.main_gpu,
            lm_tensor_split_text(p.tensor_split, 128).c_str());
    say(out,
            "[LM]   load_mode=%s lazy_mode=%s n_threads=%d n_threads_batch=%d poll=%u priority=%d strict_cpu=%d "
            "cpumask=%s\n",
            load_mode_name(p.load_mode), lazy_mode_name(p.lazy_mode), p.cpuparams.n_threads,
            p.cpuparams_batch.n_threads, p.cpuparams.poll, p.cpuparams.priority, p.cpuparams.strict_cpu ? 1 : 0,
            p.cpuparams.mask_valid ? "set" : "all");
    // The two no_* flags are turned round, so offload_kqv=1 means offloading is on, the same sense
    // as in the line log_context_params prints.
    say(out, "[LM]   flash_attn=%s type_k=%s type_v=%s offload_kqv=%d op_offload=%d swa_full=%d kv_unified=%d\n",
            flash_attn_name(p.flash_attn_type), ovra_type_name(p.cache_type_k), ovra_type_name(p.cache_type_v),
            p.no_kv_offload ? 0 : 1, p.no_op_offload ? 0 : 1, p.swa_full ? 1 : 0, p.kv_unified ? 1 : 0);
    say(out, "[LM]   rope_scaling=%s rope_freq_base=%g rope_freq_scale=%g yarn=%g/%g/%g/%g/%d\n",
            rope_scaling_name(p.rope_scaling_type), p.rope_freq_base, p.rope_freq_scale, p.yarn_ext_factor,
            p.yarn_attn_factor, p.yarn_beta_fast, p.yarn_beta_slow, p.yarn_orig_ctx);
    // Only the first margin is shown, in whole MiB: 1073741824 bytes prints as 1024. An empty list
    // prints 0.
    say(out, "[LM]   fit_params=%d fit_params_min_ctx=%d fit_margin=%zu MiB\n", p.fit_params ? 1 : 0,
            static_cast<int>(p.fit_params_min_ctx), p.fit_params_target.empty() ? 0 : p.fit_params_target[0] / MIB);
    std::string types;
    for (size_t i = 0; i < p.speculative.types.size(); i++) {
        // Types 1 and 3 print as "draft-simple,draft-mtp"; an empty list leaves the text blank.
        if (i) types += ",";
        types += drafter_type_name(p.speculative.types[i]);
    }
    const common_params_speculative_draft& d = p.speculative.draft;
    say(out, "[LM]   speculative=%s n_max=%d n_min=%d p_min=%g backend_sampling=%d probabilistic=%d\n",
            types.c_str(), d.n_max, d.n_min, d.p_min, d.backend_sampling ? 1 : 0, d.probabilistic ? 1 : 0);
}

void log_devices(FILE* out) {
    const size_t n = ovra_backend_dev_count();
    say(out, "[LM] ovra devices: %zu\n", n);
    for (size_t i = 0; i < n; i++) {
        ovra_backend_dev_t dev = ovra_backend_dev_get(i);
        // Set to zero first, so a device that reports no memory figures prints 0 and not stray
        // values.
        size_t free = 0, total = 0;
        ovra_backend_dev_memory(dev, &free, &total);
        say(out, "[LM]   %-8s %s [%s] %zu MiB total, %zu MiB free\n", ovra_backend_dev_name(dev),
                ovra_backend_dev_description(dev), device_type_name(ovra_backend_dev_type(dev)), total / MIB,
                free / MIB);
    }
}

void log_model_params(const char* name, const murel_model_params& p, FILE* out) {
    // A null device list means no restriction was given, which is reported as "all".
    std::string devices = "all";
    if (p.devices) {
        devices.clear();
        // The list carries no length and must end with a null entry, which is what stops this
        // loop.
        for (ovra_backend_dev_t* d = p.devices; *d; d++) {
            if (d != p.devices) devices += ",";
            devices += ovra_backend_dev_name(*d);
        }
    }
    // A tensor_split that is not null must have COMMON_MAX_DEVICES elements. The overrides are
    // shown only as "set" or "no"; their contents are not printed.
    say(out,
            "[LM] %s model params: n_gpu_layers=%d split_mode=%s main_gpu=%d devices=%s tensor_split=%s "
            "load_mode=%s lazy_mode=%s vocab_only=%d check_tensors=%d use_extra_bufts=%d no_host=%d no_alloc=%d "
            "load_mtp=%d kv_overrides=%s tensor_buft_overrides=%s\n",
            name, p.n_gpu_layers, split_mode_name(p.split_mode), p.main_gpu, devices.c_str(),
            lm_tensor_split_text(p.tensor_split, COMMON_MAX_DEVICES).c_str(), load_mode_name(p.load_mode),
            lazy_mode_name(p.lazy_mode), p.vocab_only ? 1 : 0, p.check_tensors ? 1 : 0, p.use_extra_bufts ? 1 : 0,
            p.no_host ? 1 : 0, p.no_alloc ? 1 : 0, p.load_mtp ? 1 : 0, p.kv_overrides ? "set" : "no",
            p.tensor_buft_overrides ? "set" : "no");
}

// Pass with_shape as false for a model loaded with its vocabulary only. The name, size and token
// count are still printed, and the function returns before it asks for layers, heads and the rest.
void log_model_loaded(const char* name, const char* path, const murel_model* model, bool with_shape, FILE* out) {
    char desc[128] = "", arch[64] = "", general_name[128] = "";
    murel_model_desc(model, desc, sizeof(desc));
    // A negative result means the key could not be read. The buffer is then made an empty string,
    // so the line below prints a blank in its place.
    if (murel_model_meta_val_str(model, "general.architecture", arch, sizeof(arch)) < 0) arch[0] = 0;
    if (murel_model_meta_val_str(model, "general.name", general_name, sizeof(general_name)) < 0) general_name[0] = 0;
    say(out, "[LM] %s model loaded: %s\n", name, path);
    say(out, "[LM]   %s | architecture=%s name=%s\n", desc, arch, general_name);
    // Both divisors are floating point, which keeps the fraction: 4831838208 bytes prints as 4.50
    // GiB, where integer division would give 4.
    say(out, "[LM]   n_params=%.3f B size=%.2f GiB n_vocab=%d\n", murel_model_n_params(model) / 1e9,
            murel_model_size(model) / double(1ull << 30), murel_vocab_n_tokens(murel_model_get_vocab(model)));
    if (!with_shape) {
        say(out, "[LM]   vocabulary only: no tensors loaded, no shape to report\n");
        return;
    }
    say(out, "[LM]   n_embd=%d (in=%d out=%d) n_layer=%d nextn=%d n_head=%d n_head_kv=%d n_swa=%d\n",
            murel_model_n_embd(model), murel_model_n_embd_inp(model), murel_model_n_embd_out(model),
            murel_model_n_layer(model), murel_model_n_nextn_layers(model), murel_model_n_head(model),
            murel_model_n_head_kv(model), murel_model_n_swa(model));
    say(out,
            "[LM]   n_ctx_train=%d rope=%s rope_freq_scale_train=%g recurrent=%d hybrid=%d encoder=%d decoder=%d "
            "dflash=%s\n",
            murel_model_n_ctx_train(model), rope_type_name(murel_model_rope_type(model)),
            murel_model_rope_freq_scale_train(model), murel_model_is_recurrent(model) ? 1 : 0,
            murel_model_is_hybrid(model) ? 1 : 0, murel_model_has_encoder(model) ? 1 : 0,
            murel_model_has_decoder(model) ? 1 : 0, drafter_variant_name(murel_model_draft_kind(model)));
}

// Shows what is asked for when a context is created; log_context_created shows what the context
// reports afterwards. Comparing the two tells which of the shared values the library adjusted.
void log_context_params(const char* name, const murel_context_params& p, FILE* out) {
    say(out,
            "[LM] %s context params: n_ctx=%u n_batch=%u n_ubatch=%u n_seq_max=%u n_rs_seq=%u n_outputs_max=%u "
            "n_outputs_max_per_seq=%u n_threads=%d n_threads_batch=%d\n",
            name, p.n_ctx, p.n_batch, p.n_ubatch, p.n_seq_max, p.n_rs_seq, p.n_outputs_max, p.n_outputs_max_per_seq,
            p.n_threads, p.n_threads_batch);
    say(out,
            "[LM]   type_k=%s type_v=%s flash_attn=%s rope_scaling=%s rope_freq_base=%g rope_freq_scale=%g "
            "yarn=%g/%g/%g/%g/%u pooling=%s attention=%s ctx_type=%s\n",
            ovra_type_name(p.type_k), ovra_type_name(p.type_v), flash_attn_name(p.flash_attn_type),
            rope_scaling_name(p.rope_scaling_type), p.rope_freq_base, p.rope_freq_scale, p.yarn_ext_factor,
            p.yarn_attn_factor, p.yarn_beta_fast, p.yarn_beta_slow, p.yarn_orig_ctx,
            pooling_type_name(p.pooling_type), attention_type_name(p.attention_type), ctx_type_name(p.ctx_type));
    say(out,
            "[LM]   embeddings=%d offload_kqv=%d op_offload=%d no_perf=%d swa_full=%d kv_unified=%d "
            "moe_cache_size=%zu moe_cache_cpu_share=%g ctx_other=%s\n",
            p.embeddings ? 1 : 0, p.offload_kqv ? 1 : 0, p.op_offload ? 1 : 0, p.no_perf ? 1 : 0,
            p.swa_full ? 1 : 0, p.kv_unified ? 1 : 0, p.moe_cache_size, p.moe_cache_cpu_share,
            p.ctx_other ? "set" : "no");
}

void log_context_created(const char* name, const murel_context* ctx, FILE* out) {
    // These values come from the context's own getters and not from the parameter struct, so the
    // context must already exist.
    say(out,
            "[LM] %s context created: n_ctx=%u n_ctx_seq=%u n_batch=%u n_ubatch=%u n_seq_max=%u n_rs_seq=%u "
            "n_threads=%d n_threads_batch=%d pooling=%s\n",
            name, murel_n_ctx(ctx), murel_n_ctx_seq(ctx), murel_n_batch(ctx), murel_n_ubatch(ctx),
            murel_n_seq_max(ctx), murel_n_rs_seq(ctx), murel_n_threads(ctx), murel_n_threads_batch(ctx),
            pooling_type_name(murel_pooling_type(ctx)));
}
