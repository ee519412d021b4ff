#include "worker.h"

#include "arg.h"
#include "common-init.h"
#include "common-log.h"
#include "common.h"
#include "cpu_load.h"
#include "diagnostics.h"
#include "generate.h"
#include "loop_check.h"
#include "protocol.h"
#include "settings.h"
#include "speculative.h"
#include "speculative_gen.h"

#include "murel.h"
#include "ovra-cpu.h"
#include "ovra-platform.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int32_t LM_N_BATCH = 512;

// A request the worker cannot serve ends it: the reason goes to standard
// error, nothing more to the reply stream.
struct lm_fatal {
    std::string message;
};

struct model_deleter {
    void operator()(murel_model* m) const { murel_model_free(m); }
};
struct context_deleter {
    void operator()(murel_context* c) const { murel_context_free(c); }
};
using model_ptr = std::unique_ptr<murel_model, model_deleter>;
using context_ptr = std::unique_ptr<murel_context, context_deleter>;

// The library is initialised once and released after every model and context.
struct backend_guard {
    backend_guard() { murel_backend_init(); }
    ~backend_guard() { murel_backend_free(); }
    backend_guard(const backend_guard&) = delete;
    backend_guard& operator=(const backend_guard&) = delete;
};

// Plain single-sequence batches over the target context.
class context_evaluator : public lm_evaluator {
public:
    explicit context_evaluator(murel_context* ctx) : ctx_(ctx) {}

    void clear() override { murel_memory_clear(murel_get_memory(ctx_), true); }

    bool decode(const int32_t* tokens, int32_t n, int32_t pos0, bool want_output) override {
        murel_batch batch = murel_batch_init(n, 0, 1);
        if (n > 0 && !batch.token) throw std::bad_alloc();  // the worker's guard names the shortage
        for (int32_t i = 0; i < n; i++) {
            batch.token[i] = tokens[i];
            batch.pos[i] = pos0 + i;
            batch.n_seq_id[i] = 1;
            batch.seq_id[i][0] = 0;
            batch.logits[i] = want_output && i == n - 1;
        }
        batch.n_tokens = n;
        const int32_t status = murel_decode(ctx_, batch);
        murel_batch_free(batch);
        status_ = status;
        if (status != 0) return false;
        logits_ = want_output ? murel_get_logits_ith(ctx_, -1) : nullptr;
        return !want_output || logits_ != nullptr;
    }

    const float* last_logits() override { return logits_; }

    void set_vocab_window(int32_t first, int32_t length) override { murel_set_vocab_window(ctx_, first, length); }

    int32_t last_status() const override { return status_; }

private:
    murel_context* ctx_;
    int32_t status_ = 0;
    const float* logits_ = nullptr;
};

struct lm_worker_state {
    murel_model* model = nullptr;
    murel_context* ctx = nullptr;  // null in vocabulary-only mode
    const murel_vocab* vocab = nullptr;
    lm_generation_state gen;       // n_vocab, n_batch, kept, evaluated
    lm_speculative_setup drafter;  // drafting and draft_ctx null without a drafter
};

void serve_tokenize(lm_worker_state& st, const std::string& line, FILE* reply) {
    const uint64_t n = lm_parse_tokenize_line(line);
    // The buffer grows with the bytes that arrive, not with the announced
    // count; bytes missing at the end of input stay zero.
    std::string text, error;
    constexpr size_t chunk = size_t(1) << 16;
    while (text.size() < n) {
        const size_t at = text.size();
        const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk, n - at));
        text.resize(at + want);
        const size_t got = lm_read_bytes(stdin, &text[at], want, &error);
        text.resize(at + got);
        if (got < want) break;
    }
    char separator = 0;  // the byte after the payload
    if (error.empty() && text.size() == n) lm_read_bytes(stdin, &separator, 1, &error);
    if (!error.empty()) throw lm_fatal{"cannot read the " + std::to_string(n) + " bytes to tokenize: " + error};
    text.resize(static_cast<size_t>(n), '\0');
    std::vector<murel_token> ids(static_cast<size_t>(n) + 8);
    auto run = [&]() {
        return murel_tokenize(st.vocab, text.data(), static_cast<int32_t>(text.size()), ids.data(),
                              static_cast<int32_t>(ids.size()), false, true);
    };
    int32_t count = run();
    // A byte that starts no UTF-8 sequence reads as U+FFFD, several tokens
    // of a byte-level vocabulary: the count the library needs sizes the buffer.
    if (count < 0 && count != MUREL_TEXT_FAILED) {
        ids.assign(static_cast<size_t>(-static_cast<int64_t>(count)), 0);
        count = run();
    }
    if (count < 0) throw lm_fatal{"cannot tokenize the " + std::to_string(n) + " bytes"};
    lm_write_reply(reply, lm_format_ids_reply(count, ids.data()));
}

void serve_detokenize(lm_worker_state& st, const std::string& line, FILE* reply) {
    const std::vector<int32_t> ids = lm_parse_detokenize_line(line, st.gen.n_vocab);
    std::string text((ids.size() + 4) * 16, '\0');
    auto run = [&]() {
        return murel_detokenize(st.vocab, ids.data(), static_cast<int32_t>(ids.size()), &text[0],
                                static_cast<int32_t>(text.size()), false, true);
    };
    int32_t n = run();
    if (n < 0 && n != MUREL_TEXT_FAILED) {
        text.assign(static_cast<size_t>(-static_cast<int64_t>(n)), '\0');
        n = run();
    }
    if (n < 0) throw lm_fatal{"cannot detokenize " + std::to_string(ids.size()) + " ids"};
    text.resize(static_cast<size_t>(n));
    lm_write_reply(reply, lm_format_text_reply(text));
}

void serve_sample(lm_worker_state& st, const std::string& line, FILE* reply) {
    // Everything is checked before the first reply line.
    const lm_worker_sample_request request = lm_parse_sample_line(line, st.gen.n_vocab);
    std::string prompt_line, error;
    if (!lm_read_line(stdin, prompt_line, &error)) {
        if (!error.empty()) throw lm_fatal{"cannot read the prompt line: " + error};
        throw lm_fatal{"missing prompt line after the sample request"};
    }
    std::vector<int32_t> prompt = lm_parse_prompt_line(prompt_line, st.gen.n_vocab);
    lm_check_sample_penalty(request, prompt.size());
    if (!st.ctx) throw lm_fatal{"sample needs a model context; the worker was started with --vocab-only"};

    const murel_vocab* vocab = st.vocab;
    const lm_piece_fn piece = [vocab](int32_t id, char* buf, int32_t size) {
        return murel_token_to_piece(vocab, id, buf, size, 0, true);
    };
    if (st.drafter.drafting && request.draft_max > 0) {
        generate_speculative(st.gen, st.drafter, request, prompt, piece, reply);
        return;
    }
    // The drafter has not seen what this request evaluates.
    st.drafter.reset_requested = st.drafter.drafting != nullptr;
    context_evaluator target(st.ctx);
    generate_target_only(st.gen, target, request, std::move(prompt), piece, reply);
}

// Runs until standard input ends; throws lm_fatal, lm_request_error, lm_decode_failure or
// lm_reply_closed.
void request_loop(lm_worker_state& st, FILE* reply) {
    std::string line, error;
    while (lm_read_line(stdin, line, &error)) {
        switch (lm_request_kind_of(line)) {
            case lm_request_kind::tokenize: serve_tokenize(st, line, reply); break;
            case lm_request_kind::detokenize: serve_detokenize(st, line, reply); break;
            case lm_request_kind::sample: serve_sample(st, line, reply); break;
            case lm_request_kind::none: break;
        }
        lm_flush_reply(reply);
    }
    // A read error ends the requests as the end of input does, but says so.
    if (!error.empty()) ovra_plat_log_printf("[LM] cannot read the next request: %s\n", error.c_str());
}

// The adapter stays attached (and owned by the model) for the life of the process.
bool lm_apply_lora(murel_model* model, murel_context* ctx, const std::string& path) {
    murel_adapter_lora* adapter = murel_adapter_lora_init(model, path.c_str());
    if (adapter == nullptr) return false;
    float scale = 1.0f;
    return murel_set_adapters_lora(ctx, &adapter, 1, &scale) == 0;
}

struct file_closer {
    void operator()(FILE* f) const { fclose(f); }
};

struct spec_deleter {
    void operator()(common_speculative* s) const { common_speculative_free(s); }
};
using spec_ptr = std::unique_ptr<common_speculative, spec_deleter>;

// What the drafter path owns until the worker exits; members go in reverse.
struct lm_drafter_owner {
    common_init_result_ptr target;
    std::unique_ptr<common_speculative_init_result> draft;
    spec_ptr spec;
    std::unique_ptr<lm_common_drafting> drafting;
};

// The draft proposes ids the target must read as the same tokens.
bool same_vocabulary(const murel_model* target, const murel_model* draft) {
    const murel_vocab* vt = murel_model_get_vocab(target);
    const murel_vocab* vd = murel_model_get_vocab(draft);
    if (murel_vocab_type(vd) == MUREL_VOCAB_TYPE_NONE) return murel_vocab_n_tokens(vd) == murel_vocab_n_tokens(vt);
    return murel_vocab_n_tokens(vd) == murel_vocab_n_tokens(vt) && common_speculative_are_compatible(target, draft);
}

// The worker's line for a refused drafter parse. Its words are the worker's
// own and the settings it judged, so the library's text names the cause.
std::string lm_refusal_line(const common_params_refusal& refused) {
    std::string text = refused.text;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return "[LM] FATAL: the drafter's option parse failed: " + text + "\n";
}

// The context asked for, or the positions the model computes when it asks
// more (a looped model's training context): past them every evaluation
// fails, so the context ends where the model does.
int32_t lm_served_context(int32_t n_ctx, const murel_model* model) {
    const int32_t n_pos = murel_model_n_pos_max(model);
    if (n_pos <= 0 || n_ctx <= n_pos) return n_ctx;
    return n_pos;
}

// Says what the context holds when it is not what was asked for: cut to the
// model's positions, or rounded up by the library to a multiple of 256
// (generation ends where the context does, not where it was asked to).
void lm_log_held_context(int32_t n_ctx, const murel_model* model, const murel_context* ctx) {
    const int32_t n_served = lm_served_context(n_ctx, model);
    const uint32_t held = murel_n_ctx(ctx);
    if (n_served != n_ctx) {
        ovra_plat_log_printf("[LM] context: %d tokens asked for, the model serves %d positions: the context holds %u\n",
                             n_ctx, n_served, held);
    } else if (n_ctx > 0 && held != static_cast<uint32_t>(n_ctx)) {
        ovra_plat_log_printf("[LM] context: %d tokens asked for: the context holds %u%s\n", n_ctx, held,
                             held > static_cast<uint32_t>(n_ctx) ? " (rounded up to a multiple of 256)" : "");
    }
}

// Loads the target, the draft model and the drafting state through the common
// library; a failure ends the process. Throws whatever the libraries raise.
void drafter_startup(const lm_worker_options& opt, common_params& params, lm_drafter_owner& own, lm_worker_state& st) {
    // The worker reads its surroundings itself; the parse takes the command line alone.
    lm_drafter_command command;
    command.model_path = opt.model_path;
    command.drafter_path = opt.drafter_path;
    command.n_ctx = opt.n_ctx;
    command.n_gpu_layers = opt.n_gpu_layers;
    command.n_threads = opt.n_threads;
    lm_drafter_settings settings = lm_read_drafter_settings(command);
    if (!settings.failure.empty()) lm_exit_fatal("[LM] FATAL: %s\n", settings.failure.c_str());
    for (const std::string& w : settings.warnings) ovra_plat_log_write(w.c_str(), w.size());
    if (!settings.refused.empty()) {
        // Every refused setting is named; the last one on the line that ends the worker.
        for (size_t i = 0; i + 1 < settings.refused.size(); i++) {
            ovra_plat_log_printf("[LM] %s\n", settings.refused[i].c_str());
        }
        lm_exit_fatal("[LM] FATAL: %s\n", settings.refused.back().c_str());
    }
    std::vector<char*> argv;
    for (std::string& w : settings.words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    common_params_refusal refused;
    if (!common_params_parse(static_cast<int>(settings.words.size()), argv.data(), params, COMMON_EXAMPLE_LM_WORKER,
                             nullptr, &refused, common_parse_mode::command_line_only)) {
        lm_exit_fatal("%s", lm_refusal_line(refused).c_str());
    }
    if (opt.n_threads > 0) {
        params.cpuparams.n_threads = opt.n_threads;
        params.cpuparams_batch.n_threads = opt.n_threads;
        params.speculative.draft.cpuparams.n_threads = opt.n_threads;
        params.speculative.draft.cpuparams_batch.n_threads = opt.n_threads;
    }
    common_log_set_verbosity(4);
    ovra_plat_log_printf("[LM] system: %s\n", common_params_get_system_info(params).c_str());
    log_requested_params(params);
    log_devices();
    common_init();
    // common_init installs a callback of its own; from here the library's
    // lines go through the common logger.
    lm_set_log_forwarding(true);
    murel_log_set(lm_log_callback, nullptr);

    own.target = common_init_from_params(params);
    if (!own.target || !own.target->model() || !own.target->context()) {
        lm_exit_fatal("[LM] FATAL: cannot load %s\n", opt.model_path.c_str());
    }
    st.model = own.target->model();
    st.ctx = own.target->context();
    lm_log_held_context(opt.n_ctx, st.model, st.ctx);
    // The target's recurrent state can roll back a whole draft round plus the
    // token before it: the context held, as far as the model serves
    // positions, must hold more than that.
    const int64_t n_pos = murel_model_n_pos_max(st.model);
    const int64_t n_held = std::min<int64_t>(murel_n_ctx(st.ctx), n_pos > 0 ? n_pos : INT64_MAX);
    if (n_held <= LM_DRAFT_N_MAX + 1) {
        lm_exit_fatal("[LM] FATAL: a context of %lld tokens is too small for the drafter (it needs at least %d)\n",
                      static_cast<long long>(n_held), LM_DRAFT_N_MAX + 2);
    }
    log_model_loaded("target", opt.model_path.c_str(), st.model, true);
    log_context_created("target", st.ctx);

    const common_params draft_params = common_speculative_make_draft_params(params);
    own.draft = common_speculative_init_draft(draft_params, st.model, st.ctx);
    if (!own.draft || !own.draft->model() || !own.draft->context()) {
        lm_exit_fatal("[LM] FATAL: cannot load the draft model %s\n", opt.drafter_path.c_str());
    }
    // Drafting and verifying alternate: one set of threads serves both.
    own.target->share_threadpools(own.draft->context(), draft_params);
    if (!same_vocabulary(st.model, own.draft->model())) {
        const int32_t nd = murel_vocab_n_tokens(murel_model_get_vocab(own.draft->model()));
        const int32_t nt = murel_vocab_n_tokens(murel_model_get_vocab(st.model));
        const std::string sizes =
            nd == nt ? " (token texts or types differ)" : " (" + std::to_string(nd) + " tokens against " + std::to_string(nt) + ")";
        lm_exit_fatal("[LM] FATAL: the draft model %s does not share the target's vocabulary%s\n",
                      opt.drafter_path.c_str(), sizes.c_str());
    }
    log_model_loaded("draft", opt.drafter_path.c_str(), own.draft->model(), true);
    log_context_created("draft", own.draft->context());

    params.speculative.draft.ctx_tgt = st.ctx;
    params.speculative.draft.ctx_dft = own.draft->context();
    st.drafter.ctx = st.ctx;
    st.drafter.draft_ctx = own.draft->context();
    own.spec.reset(common_speculative_init(params.speculative, 1));
    if (!own.spec) {
        lm_exit_fatal("%s", "[LM] FATAL: the drafter settings give no drafting state\n");
    }
    own.drafting = std::make_unique<lm_common_drafting>(own.spec.get());
    st.drafter.drafting = own.drafting.get();
    common_log_set_verbosity(2);
    st.gen.n_batch = static_cast<int32_t>(murel_n_batch(st.ctx));
}

// The target straight through the inference library; a failure ends the process.
void plain_startup(const lm_worker_options& opt, lm_worker_state& st, model_ptr& model, context_ptr& ctx) {
    murel_model_params mparams = murel_model_default_params();
    mparams.n_gpu_layers = opt.n_gpu_layers;
    mparams.vocab_only = opt.vocab_only;
    ovra_plat_log_printf("[LM] requested: model=%s\n", opt.model_path.c_str());
    ovra_plat_log_printf("[LM]   drafter=%s context=%d gpu_layers=%d vocab_only=%d n_batch=%d n_threads=%d\n", "none",
            opt.n_ctx, opt.n_gpu_layers, opt.vocab_only ? 1 : 0, LM_N_BATCH, opt.vocab_only ? -1 : opt.n_threads);
    ovra_plat_log_printf("[LM]   %u logical cores | %s\n", std::thread::hardware_concurrency(), murel_system_info());
    log_devices();
    log_model_params("target", mparams);

    model.reset(murel_model_load_from_file(opt.model_path.c_str(), mparams));
    if (!model) lm_exit_fatal("[LM] FATAL: cannot load %s\n", opt.model_path.c_str());
    log_model_loaded("target", opt.model_path.c_str(), model.get(), !opt.vocab_only);

    if (!opt.vocab_only) {
        murel_context_params cparams = murel_context_default_params();
        cparams.n_ctx = static_cast<uint32_t>(lm_served_context(opt.n_ctx, model.get()));
        cparams.n_batch = LM_N_BATCH;
        if (opt.n_threads > 0) {
            cparams.n_threads = opt.n_threads;
            cparams.n_threads_batch = opt.n_threads;
        }
        log_context_params("target", cparams);
        ctx.reset(murel_init_from_model(model.get(), cparams));
        if (!ctx) lm_exit_fatal("%s", "[LM] FATAL: cannot create the context\n");
        lm_log_held_context(opt.n_ctx, model.get(), ctx.get());
        log_context_created("target", ctx.get());
        // A context smaller than the batch clamps it; prompts go in chunks it takes.
        st.gen.n_batch = static_cast<int32_t>(murel_n_batch(ctx.get()));
    }
    st.model = model.get();
    st.ctx = ctx.get();
}

}  // namespace

void lm_exit_fatal(const char* format, ...) {
    // The common logger writes from a thread of its own: its queue goes out
    // first, then whatever the libraries left in stdio buffers. A logger
    // whose thread cannot be started (no memory left) has queued nothing.
    lm_log_send_held();
    try {
        common_log_pause(common_log_instance());
    } catch (...) {
    }
    fflush(nullptr);
    va_list args;
    va_start(args, format);
    ovra_plat_log_vprintf(format, args);
    va_end(args);
    fflush(stderr);
    // No teardown: a context or backend freed now would log behind the line
    // that says why the worker ended.
    std::_Exit(1);
}

std::vector<std::string> lm_drafter_read_rows() { return lm_drafter_settings_rows(); }

int lm_worker_default_thread_count(int* n_allowed, int* n_busy) {
    const int allowed = ovra_cpu_count(), busy = lm_busy_cpus_now(100);
    if (n_allowed != nullptr) *n_allowed = allowed;
    if (n_busy != nullptr) *n_busy = busy;
    return lm_default_thread_count(allowed, common_cpu_get_num_physical_cores(), busy);
}

int lm_worker_main(int argc, char** argv) {
    // A file-size limit then fails the write at hand (a reply, a log line)
    // instead of ending the worker by a signal without a word.
    if (!ovra_plat_ignore_file_size_signal()) ovra_plat_log_printf("%s", "[LM] cannot ignore the file-size limit signal\n");
    errno = 0;
    std::unique_ptr<FILE, file_closer> reply_stream(ovra_open_reply_stream());
    if (!reply_stream) {
        if (errno == ENOMEM) lm_exit_fatal("%s", "[LM] FATAL: out of memory while opening the reply stream\n");
        lm_exit_fatal("[LM] FATAL: cannot open the reply stream: %s\n", ovra_plat_last_error_text());
    }
    // A model file cut short under its mapping ends the worker with a tagged line, not a bus error.
    if (!ovra_plat_map_fault_report("[LM]")) ovra_plat_log_printf("%s", "[LM] cannot watch the model files for changes on disk\n");
    FILE* reply = reply_stream.get();

    lm_worker_options opt = lm_parse_options(argc, argv);
    if (opt.expect_ortho_eps_bad) lm_exit_fatal("%s", "[LM] FATAL: the value of --expect-ortho-eps is not a number\n");
    // Read alike on both paths: the plain one would take it as the largest
    // count, the drafter's parse as "fit to memory".
    if (opt.n_ctx < 0) {
        lm_exit_fatal("[LM] FATAL: --context %d is not a context size (a number of tokens, or 0 for the model file's own)\n",
                      opt.n_ctx);
    }
    // More compute threads than the machine can run only oversubscribe it.
    const int64_t max_threads = lm_max_thread_count(std::thread::hardware_concurrency());
    if (opt.n_threads > max_threads) {
        lm_exit_fatal("[LM] FATAL: --threads %d is more than this machine can run (at most %lld)\n", opt.n_threads,
                      static_cast<long long>(max_threads));
    }

    if (opt.expect_ortho_eps >= 0 || !opt.drafter_path.empty()) {
        const lm_loop_check_result check = lm_check_loop_configuration(
            opt.model_path, opt.drafter_path, opt.expect_ortho_eps, getenv("VELOTUNE_LOOP_DEPTH"));
        if (!check.ok) lm_exit_fatal("%s", check.message.c_str());
        if (check.drop_drafter) {
            opt.drafter_path.clear();
            ovra_plat_log_printf("%s", "[LM] using target-only sampling for this loop configuration\n");
        }
    }

    common_params params;  // held until exit; the drafter path fills it
    markov_head head;      // its file stays open until exit
    backend_guard backend;
    model_ptr model;       // the plain path's
    context_ptr ctx;
    lm_drafter_owner drafter;
    murel_log_set(lm_log_callback, nullptr);

    if (opt.n_threads < 0 && opt.n_gpu_layers != 0 && ovra_backend_dev_by_type(OVRA_BACKEND_DEVICE_TYPE_GPU)) {
        opt.n_threads = 1;
    }
    // With a drafter --vocab-only loads the whole model, which computes.
    if (opt.n_threads < 1 && (!opt.vocab_only || !opt.drafter_path.empty())) {
        // Decode is bound by memory, and a thread whose CPU other work holds
        // stalls the others at every step: one thread a free CPU.
        int allowed = 0, busy = 0;
        opt.n_threads = lm_worker_default_thread_count(&allowed, &busy);
        ovra_plat_log_printf("[LM] threads: %d by default (%d CPUs to run on, %d of them busy)\n", opt.n_threads, allowed,
                busy);
    }

    lm_worker_state st;
    st.gen.n_batch = LM_N_BATCH;

    if (!opt.drafter_path.empty()) {
        try {
            drafter_startup(opt, params, drafter, st);
        } catch (const std::bad_alloc&) {
            lm_exit_fatal("%s", "[LM] FATAL: out of memory while starting the drafter\n");
        } catch (const std::exception& e) {
            lm_exit_fatal("[LM] FATAL: %s\n", e.what());
        }
    } else {
        plain_startup(opt, st, model, ctx);
    }

    const bool lora = !opt.lora_path.empty();
    if (lora) {
        // Adapters need a context to attach to.
        if (!st.ctx || !lm_apply_lora(st.model, st.ctx, opt.lora_path)) {
            lm_exit_fatal("%s", "[LM] FATAL: cannot apply the LoRA adapter\n");
        }
    }

    if (lm_filtered_notice_count() > 0) {
        ovra_plat_log_printf("[LM] filtered %llu vocabulary notices (control tokens that are not EOG)\n",
                static_cast<unsigned long long>(lm_filtered_notice_count()));
        lm_reset_filtered_notices();
    }

    st.vocab = murel_model_get_vocab(st.model);
    st.gen.n_vocab = murel_vocab_n_tokens(st.vocab);

    if (st.drafter.drafting) {
        const std::string why = markov_head_open(head, opt.drafter_path, st.gen.n_vocab);
        if (!why.empty()) lm_exit_fatal("[LM] FATAL: %s\n", why.c_str());
        st.drafter.head = &head;
    }

    char desc[128] = "";
    murel_model_desc(st.model, desc, sizeof(desc));
    try {
        lm_write_reply(reply, lm_format_ready_line(st.gen.n_vocab, desc, lora, opt.expect_ortho_eps >= 0));
        lm_flush_reply(reply);
        request_loop(st, reply);
    } catch (const lm_reply_closed& e) {
        if (e.error.empty()) lm_exit_fatal("%s", "[LM] FATAL: the reply stream is closed\n");
        lm_exit_fatal("[LM] FATAL: cannot write to the reply stream: %s\n", e.error.c_str());
    } catch (const lm_fatal& e) {
        lm_exit_fatal("[LM] FATAL: %s\n", e.message.c_str());
    } catch (const lm_request_error& e) {
        lm_exit_fatal("[LM] FATAL: %s\n", e.message.c_str());
    } catch (const lm_decode_failure& e) {
        // The library's status tells a shortage (of memory or of compute buffers) from other failures.
        if (e.status == -2 || e.status == MUREL_DECODE_RESERVE_FAILED) {
            lm_exit_fatal("[LM] out of memory while evaluating the tokens from %zu\n"
                          "[LM] FATAL: decode failed at token %zu\n",
                          e.token, e.token);
        }
        lm_exit_fatal("[LM] FATAL: decode failed at token %zu\n", e.token);
    } catch (const std::bad_alloc&) {
        lm_exit_fatal("%s", "[LM] FATAL: out of memory while serving a request\n");
    }
    return 0;
}
