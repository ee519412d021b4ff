// The option table: every option a program of the common library accepts,
// in the order of the usage listing.
#include "arg.h"

#include "common-cpu.h"
#include "common-init.h"
#include "common-log.h"
#include "common-string.h"
#include "sampling.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

using P = common_params;
using S = const std::string&;

const char* const MOE_PATTERN = "\\.ffn_(up|down|gate|gate_up)_(ch|)exps";

int32_t hw_threads_if_unset(int v) {
    if (v > 0) return v;
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? (int32_t)n : 4;
}

const char* tf(bool v) { return v ? "true" : "false"; }
const char* ed(bool v) { return v ? "enabled" : "disabled"; }

void set_mask(common_cpu_params& c, S v) {
    c.mask_valid = true;
    if (!parse_cpu_mask(v, c.cpumask)) throw std::invalid_argument("invalid cpumask");
}
void set_range(common_cpu_params& c, S v) {
    c.mask_valid = true;
    if (!parse_cpu_range(v, c.cpumask)) throw std::invalid_argument("invalid range");
}
void set_prio(common_cpu_params& c, int v, int lowest) {
    if (v < lowest || v > 3) throw std::invalid_argument("invalid value");
    c.priority = v;
}

int32_t parse_layers(S v) {
    if (v == "auto") return -1;
    if (v == "all") return -2;
    return common_stoi(v);
}

void strip_one_newline(std::string& s) {
    if (!s.empty() && s.back() == '\n') s.pop_back();
}

float to_f(S v) { return common_stof(v); }

// A whole-text double: blanks around it allowed, nothing else.
double strict_double(S v) {
    const std::string t = string_strip(v);
    const double d = common_stod(t);
    char* end = nullptr;
    strtod(t.c_str(), &end);
    if (*end != '\0') throw std::invalid_argument("invalid value");
    return d;
}

uint16_t ngram_size(int v, const char* which) {
    if (v < 1 || v > 1024) throw std::invalid_argument(string_format("ngram size %s must be between 1 and 1024 inclusive", which));
    return (uint16_t)v;
}
uint16_t ngram_hits(int v) {
    if (v < 1) throw std::invalid_argument("ngram min hits must be at least 1");
    return (uint16_t)v;
}

void warn_no_gpu(const char* option) {
    if (murel_supports_gpu_offload()) return;
    fprintf(stderr, "warning: no usable GPU found, %s option will be ignored\n", option);
    fprintf(stderr, "warning: one possible reason is that murelkit was compiled without GPU support\n");
    fprintf(stderr, "warning: consult docs/build.md for compilation instructions\n");
}

std::string spec_types_to_str(const std::vector<int32_t>& types) {
    std::string out;
    for (int32_t t : types) {
        for (const auto& kv : common_speculative_type_ids()) {
            if (kv.second == t) {
                if (!out.empty()) out += ",";
                out += kv.first;
            }
        }
    }
    return out;
}

std::string spec_all_types_str() {
    std::vector<std::string> names(common_speculative_type_ids().size());
    for (const auto& kv : common_speculative_type_ids()) {
        if (kv.second >= 0 && (size_t)kv.second < names.size()) names[kv.second] = kv.first;
    }
    return string_join(names, ",");
}

std::vector<int32_t> spec_types_from_names(const std::vector<std::string>& names) {
    std::vector<int32_t> out;
    for (const std::string& n : names) {
        auto it = common_speculative_type_ids().find(n);
        if (it == common_speculative_type_ids().end()) throw std::invalid_argument("unknown speculative type: " + n);
        if (it->second == COMMON_SPECULATIVE_TYPE_NONE) return {COMMON_SPECULATIVE_TYPE_NONE};
        out.push_back(it->second);
    }
    return out;
}

}  // namespace

common_option_context common_params_parser_init(common_params& params, int32_t ex, void (*print_usage)(int, char**)) {
    switch (ex) {
    case 4: params.use_jinja = false; break;
    case 12: params.n_parallel = -1; break;
    case 15: params.use_jinja = false; params.sampling.temp = 0.2f; break;
    case 18:
        params.out_file = "output.wav";
        params.sampling.penalty_repeat = 1.05f;
        params.sampling.penalty_last_n = -1;
        break;
    case 25: params.parse_special = true; break;
    default: break;
    }
    params.use_color = common_log_detect_colors();

    common_option_context ctx(params);
    ctx.print_usage = print_usage;
    ctx.example = ex;

    std::string sampler_chars, sampler_names;
    for (int32_t t : params.sampling.samplers) {
        sampler_chars += common_sampler_type_to_chr(t);
        sampler_names += common_sampler_type_to_str(t) + ";";
    }
    if (!sampler_names.empty()) sampler_names.pop_back();

    const P& d = params;  // help texts show the values after the prologue
    auto add = [&](common_option o) { common_params_context_add_option(ctx, std::move(o)); };
    using O = common_option;

    // Information and output.
    add(O({"-h", "--help", "--usage"}, "print usage and exit", [](P& p) { p.usage = true; }).set_examples({2, 24}));
    add(O({"--version"}, "show version and build info", [](P&) {
        common_print_build_info(murel_version(), stderr);
        exit(0);
    }));
    add(O({"--completion-bash"}, "print source-able bash completion script for murelkit",
          [](P& p) { p.completion = true; }));
    add(O({"--server-base"}, "URL",
          "connect to this server instead of starting a new one, e.g. http://127.0.0.1:9931 (default: none)",
          [](P& p, S v) { p.server_base = v; }).set_examples({5}));
    add(O({"--verbose-prompt"}, string_format("print a verbose prompt before generation (default: %s)", tf(d.verbose_prompt)),
          [](P& p) { p.verbose_prompt = true; }).set_examples({4, 5, 6, 8}));
    add(O({"--display-prompt"}, {"--no-display-prompt"},
          string_format("whether to print prompt at generation (default: %s)", tf(d.display_prompt)),
          [](P& p, bool v) { p.display_prompt = v; }).set_examples({4, 5}));
    add(O({"-co", "--color"}, "[on|off|auto]",
          "Colorize output to distinguish prompt and user input from generations ('on', 'off', or 'auto', default: "
          "'auto')\n'auto' enables colors when output is to a terminal",
          [](P& p, S v) {
              if (common_value_is_true(v)) p.use_color = true;
              else if (common_value_is_false(v)) p.use_color = false;
              else if (v == "auto" || v == "-1") p.use_color = common_log_detect_colors();
              else throw std::invalid_argument(string_format("error: unknown value for --color: '%s'\n", v.c_str()));
          }).set_examples({4, 5, 3, 16}));

    // CPU threads, affinity and polling.
    add(O({"-t", "--threads"}, "N",
          string_format("number of CPU threads to use during generation (default: %d)", d.cpuparams.n_threads),
          [](P& p, int v) { p.cpuparams.n_threads = hw_threads_if_unset(v); }).set_env("MUREL_ARG_THREADS"));
    add(O({"-tb", "--threads-batch"}, "N",
          "number of threads to use during batch and prompt processing (default: same as --threads)",
          [](P& p, int v) { p.cpuparams_batch.n_threads = hw_threads_if_unset(v); }));
    add(O({"-C", "--cpu-mask"}, "M", "CPU affinity mask: arbitrarily long hex. Complements cpu-range (default: \"\")",
          [](P& p, S v) { set_mask(p.cpuparams, v); }));
    add(O({"-Cr", "--cpu-range"}, "lo-hi", "range of CPUs for affinity. Complements --cpu-mask",
          [](P& p, S v) { set_range(p.cpuparams, v); }));
    add(O({"--cpu-strict"}, "<0|1>", string_format("use strict CPU placement (default: %u)\n", (unsigned)d.cpuparams.strict_cpu),
          [](P& p, S v) { p.cpuparams.strict_cpu = common_stoul(v) != 0; }));
    add(O({"--prio"}, "N",
          string_format("set process/thread priority : low(-1), normal(0), medium(1), high(2), realtime(3) (default: %d)\n",
                        d.cpuparams.priority),
          [](P& p, int v) { set_prio(p.cpuparams, v, -1); }));
    add(O({"--poll"}, "<0...100>",
          string_format("use polling level to wait for work (0 - no polling, default: %u)\n", d.cpuparams.poll),
          [](P& p, S v) { p.cpuparams.poll = common_stoul(v); }));
    add(O({"-Cb", "--cpu-mask-batch"}, "M",
          "CPU affinity mask: arbitrarily long hex. Complements cpu-range-batch (default: same as --cpu-mask)",
          [](P& p, S v) { set_mask(p.cpuparams_batch, v); }));
    add(O({"-Crb", "--cpu-range-batch"}, "lo-hi", "ranges of CPUs for affinity. Complements --cpu-mask-batch",
          [](P& p, S v) { set_range(p.cpuparams_batch, v); }));
    add(O({"--cpu-strict-batch"}, "<0|1>", "use strict CPU placement (default: same as --cpu-strict)",
          [](P& p, int v) { p.cpuparams_batch.strict_cpu = v != 0; }));
    add(O({"--prio-batch"}, "N",
          string_format("set process/thread priority : 0-normal, 1-medium, 2-high, 3-realtime (default: %d)\n",
                        d.cpuparams_batch.priority),
          [](P& p, int v) { set_prio(p.cpuparams_batch, v, 0); }));
    add(O({"--poll-batch"}, "<0|1>", "use polling to wait for work (default: same as --poll)",
          [](P& p, int v) { p.cpuparams_batch.poll = (uint32_t)v; }));

    // Lookup caches, context and batch sizes.
    add(O({"-lcs", "--lookup-cache-static"}, "FNAME",
          "path to static lookup cache to use for lookup decoding (not updated by generation)",
          [](P& p, S v) { p.speculative.lookup_cache_static = v; }).set_examples({16, 12}));
    add(O({"-lcd", "--lookup-cache-dynamic"}, "FNAME",
          "path to dynamic lookup cache to use for lookup decoding (updated by generation)",
          [](P& p, S v) { p.speculative.lookup_cache_dynamic = v; }).set_examples({16, 12}));
    add(O({"-c", "--ctx-size"}, "N",
          string_format("size of the prompt context (default: %d, 0 = loaded from model)", d.n_ctx), [](P& p, int v) {
              p.n_ctx = v;
              if (v == 0) p.fit_params_min_ctx = (uint32_t)-1;
          }).set_env("MUREL_ARG_CTX_SIZE"));
    add(O({"--kv-unified-per-slot"}, "N",
          "context limit per parallel slot (default: unset, behavior unchanged).\nwhen set without -c/--ctx-size, the "
          "shared KV pool is sized to n_parallel*N",
          [](P& p, int v) { p.kv_unified_per_slot = v; }).set_env("MUREL_ARG_KV_UNIFIED_PER_SLOT").set_examples({12}));
    add(O({"-n", "--predict", "--n-predict"}, "N",
          string_format(ex == 4 ? "number of tokens to predict (default: %d, -1 = infinity, -2 = until context filled)"
                                : "number of tokens to predict (default: %d, -1 = infinity)",
                        d.n_predict),
          [](P& p, int v) { p.n_predict = v; }).set_env("MUREL_ARG_N_PREDICT"));
    add(O({"-b", "--batch-size"}, "N", string_format("logical maximum batch size (default: %d)", d.n_batch),
          [](P& p, int v) { p.n_batch = v; }).set_env("MUREL_ARG_BATCH"));
    add(O({"-ub", "--ubatch-size"}, "N", string_format("physical maximum batch size (default: %d)", d.n_ubatch),
          [](P& p, int v) { p.n_ubatch = v; }).set_env("MUREL_ARG_UBATCH"));
    add(O({"--keep"}, "N", string_format("number of tokens to keep from the initial prompt (default: %d, -1 = all)", d.n_keep),
          [](P& p, int v) { p.n_keep = v; }));

    // KV cache, checkpoints and prompt cache.
    add(O({"--swa-full"}, string_format("use full-size SWA cache (default: %s)\n[(more info)](docs/swa.md)", tf(d.swa_full)),
          [](P& p) { p.swa_full = true; }).set_env("MUREL_ARG_SWA_FULL"));
    add(O({"-ctxcp", "--ctx-checkpoints", "--swa-checkpoints"}, "N",
          string_format("max number of context checkpoints to create per slot (default: %d)[(more info)](docs/swa.md)",
                        d.n_ctx_checkpoints),
          [](P& p, int v) { p.n_ctx_checkpoints = v; }).set_env("MUREL_ARG_CTX_CHECKPOINTS").set_examples({12, 5}));
    add(O({"-cms", "--checkpoint-min-step"}, "N",
          string_format("minimum spacing between context checkpoints in tokens (default: %d, 0 = no minimum)",
                        d.checkpoint_min_step),
          [](P& p, int v) {
              if (v < 0) throw std::invalid_argument("checkpoint-min-step must be non-negative");
              p.checkpoint_min_step = v;
          }).set_env("MUREL_ARG_CHECKPOINT_MIN_SPACING_NT").set_examples({12}));
    add(O({"-cram", "--cache-ram"}, "N",
          string_format("set the maximum cache size in MiB (default: %d, 0 for decision models, -1 - no limit, 0 - "
                        "disable)[(more info)](docs/cache.md)",
                        d.cache_ram_mib),
          [](P& p, int v) {
              p.cache_ram_mib = v;
              p.cache_ram_set = true;
          }).set_env("MUREL_ARG_CACHE_RAM").set_examples({12, 5}));
    add(O({"-kvu", "--kv-unified"}, {"-no-kvu", "--no-kv-unified"},
          "use single unified KV buffer shared across all sequences (default: enabled if number of slots is auto)",
          [](P& p, bool v) { p.kv_unified = v; }).set_env("MUREL_ARG_KV_UNIFIED").set_examples({12, 7, 0, 11, 17, 3}));
    add(O({"--cache-idle-slots"}, {"--no-cache-idle-slots"},
          "save idle slots to the prompt cache on new task, and clear them when using unified KV (default: enabled, "
          "requires cache-ram)",
          [](P& p, bool v) { p.cache_idle_slots = v; }).set_env("MUREL_ARG_CACHE_IDLE_SLOTS").set_examples({12}));
    add(O({"--context-shift"}, {"--no-context-shift"},
          string_format("whether to use context shift on infinite text generation (default: %s)", ed(d.ctx_shift)),
          [](P& p, bool v) { p.ctx_shift = v; }).set_env("MUREL_ARG_CONTEXT_SHIFT").set_examples({4, 5, 12, 10, 7}));
    add(O({"--chunks"}, "N", string_format("max number of chunks to process (default: %d, -1 = all)", d.n_chunks),
          [](P& p, int v) { p.n_chunks = v; }).set_examples({10, 7, 8}));
    add(O({"-fa", "--flash-attn"}, "[on|off|auto]",
          string_format("set Flash Attention use ('on', 'off', or 'auto', default: '%s')",
                        murel_flash_attn_type_name(d.flash_attn_type)),
          [](P& p, S v) {
              if (common_value_is_true(v)) p.flash_attn_type = 1;
              else if (common_value_is_false(v)) p.flash_attn_type = 0;
              else if (v == "auto" || v == "-1") p.flash_attn_type = -1;
              else throw std::invalid_argument(string_format("error: unknown value for --flash-attn: '%s'\n", v.c_str()));
          }).set_env("MUREL_ARG_FLASH_ATTN"));

    // Prompt, system prompt and input files.
    add(O({"-p", "--prompt"}, "PROMPT", "prompt to start generation with; for system message, use -sys",
          [](P& p, S v) { p.prompt = v; }).set_excludes({12}));
    add(O({"-sys", "--system-prompt"}, "PROMPT",
          "system prompt to use with model (if applicable, depending on chat template)",
          [](P& p, S v) { p.system_prompt = v; }).set_examples({4, 5, 19, 15}));
    add(O({"--perf"}, {"--no-perf"},
          string_format("whether to enable internal libmurel performance timings (default: %s)", tf(!d.no_perf)),
          [](P& p, bool v) {
              p.no_perf = !v;
              p.sampling.no_perf = !v;
          }).set_env("MUREL_ARG_PERF"));
    add(O({"--show-timings"}, {"--no-show-timings"},
          string_format("whether to show timing information after each response (default: %s)", tf(d.show_timings)),
          [](P& p, bool v) { p.show_timings = v; }).set_env("MUREL_ARG_SHOW_TIMINGS").set_examples({5}));
    add(O({"-f", "--file"}, "FNAME", "a file containing the prompt (default: none)", [](P& p, S v) {
        p.prompt = common_read_file_text(v);
        p.prompt_file = v;
        strip_one_newline(p.prompt);
    }).set_excludes({12}));
    add(O({"-sysf", "--system-prompt-file"}, "FNAME", "a file containing the system prompt (default: none)",
          [](P& p, S v) {
              p.system_prompt = common_read_file_text(v);
              strip_one_newline(p.system_prompt);
          }).set_examples({4, 5, 19}));
    add(O({"--in-file"}, "FNAME", "an input file (use comma-separated values to specify multiple files)",
          [](P& p, S v) {
              for (const std::string& f : string_split_quoted_list(v)) {
                  std::ifstream in(f);
                  if (!in) throw std::runtime_error(string_format("error: failed to open file '%s'\n", f.c_str()));
                  p.in_files.push_back(f);
              }
          }).set_examples({10}));
    add(O({"-bf", "--binary-file"}, "FNAME", "binary file containing the prompt (default: none)", [](P& p, S v) {
        std::ifstream in(v, std::ios::binary);
        if (!in) throw std::runtime_error(string_format("error: failed to open file '%s'\n", v.c_str()));
        p.prompt_file = v;
        std::ostringstream ss;
        ss << in.rdbuf();
        p.prompt = ss.str();
        fprintf(stderr, "Read %zu bytes from binary file %s\n", p.prompt.size(), v.c_str());
    }).set_excludes({12}));

    // Interactive and conversation options.
    add(O({"-e", "--escape"}, {"--no-escape"},
          string_format("whether to process escapes sequences (\\n, \\r, \\t, \\', \\\", \\\\) (default: %s)", tf(d.escape)),
          [](P& p, bool v) { p.escape = v; }));
    add(O({"-ptc", "--print-token-count"}, "N", string_format("print token count every N tokens (default: %d)", d.n_print),
          [](P& p, int v) { p.n_print = v; }).set_examples({4}));
    add(O({"--prompt-cache"}, "FNAME", "file to cache prompt state for faster startup (default: none)",
          [](P& p, S v) { p.path_prompt_cache = v; }).set_examples({4}));
    add(O({"--prompt-cache-all"}, "if specified, saves user input and generations to cache as well\n",
          [](P& p) { p.prompt_cache_all = true; }).set_examples({4}));
    add(O({"--prompt-cache-ro"}, "if specified, uses the prompt cache but does not update it",
          [](P& p) { p.prompt_cache_ro = true; }).set_examples({4}));
    add(O({"-r", "--reverse-prompt"}, "PROMPT", "halt generation at PROMPT, return control in interactive mode\n",
          [](P& p, S v) { p.antiprompt.push_back(v); }).set_examples({4, 5, 12}));
    add(O({"-sp", "--special"}, string_format("special tokens output enabled (default: %s)", tf(d.special)),
          [](P& p) { p.special = true; }).set_examples({4, 5, 12}));
    add(O({"-cnv", "--conversation"}, {"-no-cnv", "--no-conversation"},
          "whether to run in conversation mode:\n- does not print special tokens and suffix/prefix\n- interactive mode "
          "is also enabled\n(default: auto enabled if chat template is available)",
          [](P& p, bool v) { p.conversation_mode = v ? 1 : 0; }).set_examples({4}));
    add(O({"-st", "--single-turn"},
          "run conversation for a single turn only, then exit when done\nwill not be interactive if first turn is "
          "predefined with --prompt\n(default: false)",
          [](P& p) { p.single_turn = true; }).set_examples({4, 5}));
    add(O({"-i", "--interactive"}, string_format("run in interactive mode (default: %s)", tf(d.interactive)),
          [](P& p) { p.interactive = true; }).set_examples({4}));
    add(O({"-if", "--interactive-first"},
          string_format("run in interactive mode and wait for input right away (default: %s)", tf(d.interactive_first)),
          [](P& p) { p.interactive_first = true; }).set_examples({4}));
    add(O({"-mli", "--multiline-input"}, "allows you to write or paste multiple lines without ending each in '\\'",
          [](P& p) { p.multiline_input = true; }).set_examples({4, 5}));
    add(O({"--in-prefix-bos"}, "prefix BOS to user inputs, preceding the `--in-prefix` string",
          [](P& p) { p.input_prefix_bos = true; }).set_examples({4}));
    add(O({"--in-prefix"}, "STRING", "string to prefix user inputs with (default: empty)",
          [](P& p, S v) { p.input_prefix = v; }).set_examples({4}));
    add(O({"--in-suffix"}, "STRING", "string to suffix after user inputs with (default: empty)",
          [](P& p, S v) { p.input_suffix = v; }).set_examples({4}));
    add(O({"--warmup"}, {"--no-warmup"},
          string_format("whether to perform warmup with an empty run (default: %s)", ed(d.warmup)),
          [](P& p, bool v) { p.warmup = v; }).set_examples({4, 5, 12, 15, 6, 8, 7, 1}));
    add(O({"--spm-infill"},
          string_format("use Suffix/Prefix/Middle pattern for infill (instead of Prefix/Suffix/Middle) as some models "
                        "prefer this. (default: %s)",
                        ed(d.spm_infill)),
          [](P& p) { p.spm_infill = true; }).set_examples({12}));

    // Sampling.
    auto sampling = [&](common_option o) { o.is_sampling = true; add(std::move(o)); };
    sampling(O({"-s", "--seed"}, "SEED",
               string_format("RNG seed (default: %d, use random seed for %d)", (int)d.sampling.seed, -1),
               [](P& p, S v) { p.sampling.seed = common_stoul(v); }));
    sampling(O({"--ignore-eos"}, "ignore end of stream token and continue generating (implies --logit-bias EOS-inf)",
               [](P& p) { p.sampling.ignore_eos = true; }));
    sampling(O({"--temp", "--temperature"}, "N", string_format("temperature (default: %.2f)", d.sampling.temp),
               [](P& p, S v) {
                   p.sampling.temp = std::max(to_f(v), 0.0f);
                   p.sampling.user_sampling_config |= COMMON_SAMPLING_CONFIG_TEMP;
               }).set_env("MUREL_ARG_TEMPERATURE"));
    sampling(O({"--top-k"}, "N", string_format("top-k sampling (default: %d, 0 = disabled)", d.sampling.top_k),
               [](P& p, int v) {
                   p.sampling.top_k = v;
                   p.sampling.user_sampling_config |= COMMON_SAMPLING_CONFIG_TOP_K;
               }).set_env("MUREL_ARG_TOP_K"));
    sampling(O({"--top-p"}, "N", string_format("top-p sampling (default: %.2f, 1.0 = disabled)", d.sampling.top_p),
               [](P& p, S v) {
                   p.sampling.top_p = to_f(v);
                   p.sampling.user_sampling_config |= COMMON_SAMPLING_CONFIG_TOP_P;
               }).set_env("MUREL_ARG_TOP_P"));
    sampling(O({"--min-p"}, "N", string_format("min-p sampling (default: %.2f, 0.0 = disabled)", d.sampling.min_p),
               [](P& p, S v) {
                   p.sampling.min_p = to_f(v);
                   p.sampling.user_sampling_config |= COMMON_SAMPLING_CONFIG_MIN_P;
               }).set_env("MUREL_ARG_MIN_P"));
    sampling(O({"--grammar"}, "GRAMMAR", "BNF-like grammar to constrain generations (see samples in grammars/ dir)",
               [](P& p, S v) { p.sampling.grammar = {1, v}; }));
    sampling(O({"--grammar-file"}, "FNAME", "file to read grammar from",
               [](P& p, S v) { p.sampling.grammar = {1, common_read_file_text(v)}; }));
    sampling(O({"-bs", "--backend-sampling"}, "enable backend sampling (experimental) (default: disabled)",
               [](P& p) { p.sampling.backend_sampling = true; }).set_env("MUREL_ARG_BACKEND_SAMPLING"));

    // Devices, memory placement and model sources.
    add(O({"-dev", "--device"}, "<dev1,dev2,..>",
          "comma-separated list of devices to use for offloading (none = don't offload)\nuse --list-devices to see a "
          "list of available devices",
          [](P& p, S v) { p.devices = common_parse_device_names(v); }).set_env("MUREL_ARG_DEVICE"));
    add(O({"--list-devices"}, "print list of available devices and exit", [](P&) {
        common_print_devices();
        fflush(stdout);
        exit(0);
    }));
    add(O({"-ot", "--override-tensor"}, "<tensor name pattern>=<buffer type>,...", "override tensor buffer type",
          [](P& p, S v) { common_parse_tensor_overrides(v, p.tensor_buft_overrides); }).set_env("MUREL_ARG_OVERRIDE_TENSOR"));
    add(O({"-cmoe", "--cpu-moe"}, "keep all Mixture of Experts (MoE) weights in the CPU",
          [](P& p) { p.tensor_buft_overrides.push_back({MOE_PATTERN, ovra_backend_cpu_buffer_type()}); })
            .set_env("MUREL_ARG_CPU_MOE"));
    add(O({"-ncmoe", "--n-cpu-moe"}, "N", "keep the Mixture of Experts (MoE) weights of the first N layers in the CPU",
          [](P& p, int v) {
              if (v < 0) throw std::invalid_argument("invalid value");
              common_add_layer_cpu_overrides(v, MOE_PATTERN, p.tensor_buft_overrides);
          }).set_env("MUREL_ARG_N_CPU_MOE"));
    add(O({"-ngl", "--gpu-layers", "--n-gpu-layers"}, "N",
          string_format("max. number of layers to store in VRAM, either an exact number, 'auto', or 'all' (default: %s)",
                        d.n_gpu_layers == -1 ? "auto" : d.n_gpu_layers < 0 ? "all" : std::to_string(d.n_gpu_layers).c_str()),
          [](P& p, S v) {
              p.n_gpu_layers = parse_layers(v);
              warn_no_gpu("--gpu-layers");
          }).set_env("MUREL_ARG_N_GPU_LAYERS"));
    add(O({"-mg", "--main-gpu"}, "INDEX",
          string_format("the GPU to use for the model (with split-mode = none), or for intermediate results and KV "
                        "(with split-mode = row) (default: %d)",
                        d.main_gpu),
          [](P& p, int v) {
              p.main_gpu = v;
              if (!murel_supports_gpu_offload()) {
                  fprintf(stderr, "warning: murelkit was compiled without support for GPU offload. Setting the main "
                                  "GPU has no effect.\n");
              }
          }).set_env("MUREL_ARG_MAIN_GPU"));
    add(O({"-m", "--model"}, "FNAME", ex == 14 ? "model path from which to load base model" : "model path to load",
          [](P& p, S v) { p.model.path = v; }).set_examples({2, 14, 24, 25}).set_env("MUREL_ARG_MODEL"));
    add(O({"-mu", "--model-url"}, "MODEL_URL", "model download url (default: unused)",
          [](P& p, S v) { p.model.url = v; }).set_examples({2, 24, 25}).set_env("MUREL_ARG_MODEL_URL"));
    add(O({"-hf", "-hfr", "--hf-repo"}, "<user>/<model>[:quant]",
          "model hub repository; quant is optional, case-insensitive, default to Q4_K_M, or falls back to the first "
          "file in the repo if Q4_K_M doesn't exist.\nmmproj is also downloaded automatically if available. to disable, "
          "add --no-mmproj\nexample: user/model:Q4_K_M\n(default: unused)",
          [](P& p, S v) { p.model.hf_repo = v; }).set_examples({2, 24, 25}).set_env("MUREL_ARG_HF_REPO"));
    add(O({"-hft", "--hf-token"}, "TOKEN", "model hub access token (default: value from HF_TOKEN environment variable)",
          [](P& p, S v) { p.hf_token = v; }).set_examples({2, 24, 25}).set_env("HF_TOKEN"));
    add(O({"--offline"}, "Offline mode: forces use of cache, prevents network access",
          [](P& p) { p.offline = true; }).set_env("MUREL_ARG_OFFLINE"));

    // Chat template and logging.
    add(O({"--jinja"}, {"--no-jinja"},
          string_format("whether to use jinja template engine for chat (default: %s)", ed(d.use_jinja)),
          [](P& p, bool v) { p.use_jinja = v; }).set_env("MUREL_ARG_JINJA").set_examples({4, 5, 12, 15}));
    add(O({"--log-disable"}, "Log disable", [](P&) { common_log_pause(common_log_instance()); }));
    add(O({"-v", "--verbose", "--log-verbose"}, "Set verbosity level to infinity (i.e. log all messages, useful for debugging)",
          [](P& p) {
              p.verbosity = INT32_MAX;
              common_log_set_verbosity(INT32_MAX);
          }));
    add(O({"-lv", "--verbosity", "--log-verbosity"}, "N",
          string_format("Set the verbosity threshold. Messages with a higher verbosity will be ignored. Values:\n - 0: "
                        "generic output\n - 1: error\n - 2: warning\n - 3: info\n - 4: trace (more info)\n - 5: "
                        "debug\n(default: %d)\n",
                        d.verbosity),
          [](P& p, int v) {
              p.verbosity = v;
              common_log_set_verbosity(v);
          }).set_env("MUREL_ARG_LOG_VERBOSITY"));

    // Speculative decoding.
    auto spec = [&](common_option o) { o.is_speculative = true; add(std::move(o)); };
    common_params_speculative_draft const& dd = d.speculative.draft;
    spec(O({"--spec-draft-hf", "-hfd", "-hfrd", "--hf-repo-draft"}, "<user>/<model>[:quant]",
           "Same as --hf-repo, but for the draft model (default: unused)",
           [](P& p, S v) { p.speculative.draft.model.hf_repo = v; }).set_examples({3, 5, 12}).set_env("MUREL_ARG_SPEC_DRAFT_HF_REPO"));
    spec(O({"--spec-draft-threads", "-td", "--threads-draft"}, "N",
           "number of threads to use during generation (default: same as --threads)",
           [](P& p, int v) { p.speculative.draft.cpuparams.n_threads = hw_threads_if_unset(v); }).set_examples({3, 5, 12}));
    spec(O({"--spec-draft-threads-batch", "-tbd", "--threads-batch-draft"}, "N",
           "number of threads to use during batch and prompt processing (default: same as --threads-draft)",
           [](P& p, int v) { p.speculative.draft.cpuparams_batch.n_threads = hw_threads_if_unset(v); }).set_examples({3, 5, 12}));
    spec(O({"--spec-draft-cpu-mask", "-Cd", "--cpu-mask-draft"}, "M",
           "Draft model CPU affinity mask. Complements cpu-range-draft (default: same as --cpu-mask)",
           [](P& p, S v) { set_mask(p.speculative.draft.cpuparams, v); }).set_examples({3, 5, 12}));
    spec(O({"--spec-draft-cpu-range", "-Crd", "--cpu-range-draft"}, "lo-hi",
           "Ranges of CPUs for affinity. Complements --cpu-mask-draft",
           [](P& p, S v) { set_range(p.speculative.draft.cpuparams, v); }).set_examples({3, 5, 12}));
    spec(O({"--spec-draft-cpu-strict", "--cpu-strict-draft"}, "<0|1>",
           "Use strict CPU placement for draft model (default: same as --cpu-strict)",
           [](P& p, int v) { p.speculative.draft.cpuparams.strict_cpu = v != 0; }).set_examples({3, 5, 12}));
    spec(O({"--spec-draft-prio", "--prio-draft"}, "N",
           string_format("set draft process/thread priority : 0-normal, 1-medium, 2-high, 3-realtime (default: %d)\n",
                         dd.cpuparams.priority),
           [](P& p, int v) { set_prio(p.speculative.draft.cpuparams, v, 0); }).set_examples({3, 5, 12}));
    spec(O({"--spec-draft-poll", "--poll-draft"}, "<0|1>", "Use polling to wait for draft model work (default: same as --poll)",
           [](P& p, int v) { p.speculative.draft.cpuparams.poll = (uint32_t)v; }).set_examples({3, 5, 12}));
    spec(O({"--spec-draft-cpu-mask-batch", "-Cbd", "--cpu-mask-batch-draft"}, "M",
           "Draft model CPU affinity mask. Complements cpu-range-draft (default: same as --cpu-mask)",
           [](P& p, S v) { set_mask(p.speculative.draft.cpuparams_batch, v); }).set_examples({3, 5, 12}));
    spec(O({"--spec-draft-cpu-range-batch", "-Crbd", "--cpu-range-batch-draft"}, "lo-hi",
           "Ranges of CPUs for affinity. Complements --cpu-mask-draft-batch)",
           [](P& p, S v) { set_range(p.speculative.draft.cpuparams_batch, v); }).set_examples({3}));
    spec(O({"--spec-draft-cpu-strict-batch", "--cpu-strict-batch-draft"}, "<0|1>",
           "Use strict CPU placement for draft model (default: --cpu-strict-draft)",
           [](P& p, int v) { p.speculative.draft.cpuparams_batch.strict_cpu = v != 0; }).set_examples({3, 5, 12}));
    spec(O({"--spec-draft-prio-batch", "--prio-batch-draft"}, "N",
           string_format("set draft process/thread priority : 0-normal, 1-medium, 2-high, 3-realtime (default: %d)\n",
                         dd.cpuparams_batch.priority),
           [](P& p, int v) { set_prio(p.speculative.draft.cpuparams_batch, v, 0); }).set_examples({3, 5, 12}));
    spec(O({"--spec-draft-poll-batch", "--poll-batch-draft"}, "<0|1>",
           "Use polling to wait for draft model work (default: --poll-draft)",
           [](P& p, int v) { p.speculative.draft.cpuparams_batch.poll = (uint32_t)v; }).set_examples({3, 5, 12}));
    const std::string cache_types = common_cache_type_list_text();
    add(O({"--spec-draft-type-k", "-ctkd", "--cache-type-k-draft"}, "TYPE",
          string_format("KV cache data type for K for the draft model\nallowed values: %s\n(default: %s)",
                        cache_types.c_str(), ovra_type_name(dd.cache_type_k)),
          [](P& p, S v) { p.speculative.draft.cache_type_k = common_cache_type_from_name(v); })
            .set_env("MUREL_ARG_SPEC_DRAFT_CACHE_TYPE_K"));
    add(O({"--spec-draft-type-v", "-ctvd", "--cache-type-v-draft"}, "TYPE",
          string_format("KV cache data type for V for the draft model\nallowed values: %s\n(default: %s)",
                        cache_types.c_str(), ovra_type_name(dd.cache_type_v)),
          [](P& p, S v) { p.speculative.draft.cache_type_v = common_cache_type_from_name(v); })
            .set_env("MUREL_ARG_SPEC_DRAFT_CACHE_TYPE_V"));
    spec(O({"--spec-draft-override-tensor", "-otd", "--override-tensor-draft"}, "<tensor name pattern>=<buffer type>,...",
           "override tensor buffer type for draft model",
           [](P& p, S v) { common_parse_tensor_overrides(v, p.speculative.draft.tensor_buft_overrides); })
             .set_examples({3, 5, 12}));
    spec(O({"--spec-draft-cpu-moe", "-cmoed", "--cpu-moe-draft"},
           "keep all Mixture of Experts (MoE) weights in the CPU for the draft model",
           [](P& p) { p.speculative.draft.tensor_buft_overrides.push_back({MOE_PATTERN, ovra_backend_cpu_buffer_type()}); })
             .set_examples({3, 5, 12}).set_env("MUREL_ARG_SPEC_DRAFT_CPU_MOE"));
    spec(O({"--spec-draft-n-cpu-moe", "--spec-draft-ncmoe", "-ncmoed", "--n-cpu-moe-draft"}, "N",
           "keep the Mixture of Experts (MoE) weights of the first N layers in the CPU for the draft model",
           [](P& p, int v) {
               if (v < 0) throw std::invalid_argument("invalid value");
               common_add_layer_cpu_overrides(v, MOE_PATTERN, p.speculative.draft.tensor_buft_overrides);
           }).set_examples({3, 5, 12}).set_env("MUREL_ARG_SPEC_DRAFT_N_CPU_MOE"));
    spec(O({"--spec-draft-n-max"}, "N",
           string_format("number of tokens to draft for speculative decoding (default: %d)", dd.n_max),
           [](P& p, int v) {
               if (v < 0) throw std::invalid_argument("invalid value");
               p.speculative.draft.n_max = v;
           }).set_examples({3, 5, 12, 16}).set_env("MUREL_ARG_SPEC_DRAFT_N_MAX"));
    spec(O({"--spec-draft-n-min"}, "N",
           string_format("minimum number of draft tokens to use for speculative decoding (default: %d)", dd.n_min),
           [](P& p, int v) { p.speculative.draft.n_min = v; }).set_examples({3, 5, 12, 16}).set_env("MUREL_ARG_SPEC_DRAFT_N_MIN"));
    spec(O({"--spec-draft-n-ubatch"}, "N",
           string_format("physical maximum batch size of the draft context, use a smaller value to spare VRAM "
                         "(default: %d - same as --n-ubatch)",
                         dd.n_ubatch),
           [](P& p, int v) {
               if (v < 0) throw std::invalid_argument("invalid value");
               p.speculative.draft.n_ubatch = v;
           }).set_examples({3, 5, 12}).set_env("MUREL_ARG_SPEC_DRAFT_N_UBATCH"));
    spec(O({"--spec-synth-len"}, "L", "target mean synthetic acceptance length, including the target token (benchmarking only)",
           [](P& p, S v) {
               const double len = strict_double(v);
               if (len == -1.0) throw std::invalid_argument("invalid value");
               p.speculative.synth_len = len;
           }).set_examples({5, 12}).set_env("MUREL_ARG_SPEC_SYNTH_LEN"));
    spec(O({"--spec-synth-rates"}, "P0,P1,...",
           "comma-separated unconditional per-position synthetic acceptance probabilities (benchmarking only)",
           [](P& p, S v) {
               std::vector<double> rates;
               for (const std::string& piece : string_split_by_char(v, ',')) rates.push_back(strict_double(piece));
               p.speculative.synth_rates = rates;
           }).set_examples({5, 12}).set_env("MUREL_ARG_SPEC_SYNTH_RATES"));
    spec(O({"--spec-draft-p-split", "--draft-p-split"}, "P",
           string_format("speculative decoding split probability (default: %.2f)", dd.p_split),
           [](P& p, S v) { p.speculative.draft.p_split = to_f(v); }).set_examples({3, 5, 12}).set_env("MUREL_ARG_SPEC_DRAFT_P_SPLIT"));
    spec(O({"--spec-draft-p-min", "--draft-p-min"}, "P",
           string_format("minimum speculative decoding probability (greedy) (default: %.2f)", dd.p_min),
           [](P& p, S v) { p.speculative.draft.p_min = to_f(v); }).set_examples({3, 5, 12}).set_env("MUREL_ARG_SPEC_DRAFT_P_MIN"));
    spec(O({"--spec-draft-backend-sampling"}, {"--no-spec-draft-backend-sampling"},
           string_format("offload draft sampling to the backend (default: %s)", ed(dd.backend_sampling)),
           [](P& p, bool v) { p.speculative.draft.backend_sampling = v; })
             .set_examples({3, 5, 12}).set_env("MUREL_ARG_SPEC_DRAFT_BACKEND_SAMPLING"));
    spec(O({"--spec-draft-sampling"}, "{greedy,probabilistic}",
           string_format("how the draft is sampled: greedy takes its argmax, probabilistic samples it and has the "
                         "target verify by rejection sampling (default: %s)",
                         dd.probabilistic ? "probabilistic" : "greedy"),
           [](P& p, S v) {
               if (v == "greedy") p.speculative.draft.probabilistic = false;
               else if (v == "probabilistic") p.speculative.draft.probabilistic = true;
               else throw std::invalid_argument("invalid value, must be one of: greedy, probabilistic");
           }).set_examples({3, 5, 12}).set_env("MUREL_ARG_SPEC_DRAFT_SAMPLING"));
    spec(O({"--spec-draft-device", "-devd", "--device-draft"}, "<dev1,dev2,..>",
           "comma-separated list of devices to use for offloading the draft model (none = don't offload, default: "
           "follows --device)\nuse --list-devices to see a list of available devices",
           [](P& p, S v) { p.speculative.draft.devices = common_parse_device_names(v); }).set_examples({3, 5, 12}));
    OVRA_ASSERT(params.speculative.draft.n_gpu_layers < 0);
    spec(O({"--spec-draft-ngl", "-ngld", "--gpu-layers-draft", "--n-gpu-layers-draft"}, "N",
           string_format("max. number of draft model layers to store in VRAM, either an exact number, 'auto', or "
                         "'all' (default: %s)",
                         dd.n_gpu_layers == -1 ? "auto" : "all"),
           [](P& p, S v) {
               p.speculative.draft.n_gpu_layers = parse_layers(v);
               warn_no_gpu("--gpu-layers-draft");
           }).set_examples({3, 5, 12}).set_env("MUREL_ARG_N_GPU_LAYERS_DRAFT"));
    spec(O({"--spec-draft-model", "-md", "--model-draft"}, "FNAME", "draft model for speculative decoding (default: unused)",
           [](P& p, S v) {
               p.speculative.draft.model.path = v;
               p.speculative.draft.model.hf_file = v;
           }).set_examples({3, 5, 10, 12}).set_env("MUREL_ARG_SPEC_DRAFT_MODEL"));
    static const std::string all_types = spec_all_types_str();
    spec(O({"--spec-type"}, all_types.c_str(),
           string_format("comma-separated list of types of speculative decoding to use (default: %s)\n",
                         spec_types_to_str(d.speculative.types).c_str()),
           [](P& p, S v) {
               const std::vector<int32_t> ids = spec_types_from_names(string_split_by_char(v, ','));
               p.speculative.types.insert(p.speculative.types.end(), ids.begin(), ids.end());
           }).set_examples({3, 5, 12}).set_env("MUREL_ARG_SPEC_TYPE"));
    auto ngram = [&](std::vector<const char*> names, std::string help, void (*h)(P&, int)) {
        spec(O(std::move(names), "N", std::move(help), h).set_examples({3, 5, 12}));
    };
    const auto& sp = d.speculative;
    ngram({"--spec-ngram-mod-n-min"},
          string_format("minimum number of ngram tokens to use for ngram-based speculative decoding (default: %d)", sp.ngram_mod_n_min),
          [](P& p, int v) {
              if (v < 0 || v > 1024) throw std::invalid_argument("ngram n-min must be between 0 and 1024 inclusive");
              p.speculative.ngram_mod_n_min = v;
          });
    ngram({"--spec-ngram-mod-n-max"},
          string_format("maximum number of ngram tokens to use for ngram-based speculative decoding (default: %d)", sp.ngram_mod_n_max),
          [](P& p, int v) {
              if (v < 0 || v > 1024) throw std::invalid_argument("ngram n-max must be between 0 and 1024 inclusive");
              p.speculative.ngram_mod_n_max = v;
          });
    ngram({"--spec-ngram-mod-n-match"}, string_format("ngram-mod lookup length (default: %d)", sp.ngram_mod_n_match),
          [](P& p, int v) { p.speculative.ngram_mod_n_match = ngram_size(v, "N"); });
#define VT_NGRAM_ROWS(flag, field, label)                                                                              \
    ngram({"--spec-ngram-" flag "-size-n"},                                                                            \
          string_format("ngram size N for " label " speculative decoding, length of lookup n-gram (default: %d)",       \
                        sp.field.size_n),                                                                              \
          [](P& p, int v) { p.speculative.field.size_n = ngram_size(v, "N"); });                                       \
    ngram({"--spec-ngram-" flag "-size-m"},                                                                            \
          string_format("ngram size M for " label " speculative decoding, length of draft m-gram (default: %d)",        \
                        sp.field.size_m),                                                                              \
          [](P& p, int v) { p.speculative.field.size_m = ngram_size(v, "M"); });                                       \
    ngram({"--spec-ngram-" flag "-min-hits"},                                                                          \
          string_format("minimum hits for " label " speculative decoding (default: %d)", sp.field.min_hits),           \
          [](P& p, int v) { p.speculative.field.min_hits = ngram_hits(v); });
    VT_NGRAM_ROWS("simple", ngram_simple, "ngram-simple")
    VT_NGRAM_ROWS("map-k", ngram_map_k, "ngram-map-k")
    VT_NGRAM_ROWS("map-k4v", ngram_map_k4v, "ngram-map-k4v")
#undef VT_NGRAM_ROWS
    spec(O({"--draft", "--draft-n", "--draft-max"}, "N",
           "the argument has been removed. use --spec-draft-n-max or --spec-ngram-mod-n-max",
           [](P&, int) { common_option_removed("use --spec-draft-n-max or --spec-ngram-mod-n-max"); })
             .set_examples({3, 5, 12, 16}).set_env("MUREL_ARG_DRAFT_MAX"));
    spec(O({"--draft-min", "--draft-n-min"}, "N",
           "the argument has been removed. use --spec-draft-n-min or --spec-ngram-mod-n-min",
           [](P&, int) { common_option_removed("use --spec-draft-n-min or --spec-ngram-mod-n-min"); })
             .set_examples({3, 5, 12, 16}).set_env("MUREL_ARG_DRAFT_MIN"));
    spec(O({"--spec-ngram-size-n"}, "N",
           "the argument has been removed. use the respective --spec-ngram-*-size-n or --spec-ngram-mod-n-match",
           [](P&, int) { common_option_removed("use the respective --spec-ngram-*-size-n"); }).set_examples({12}));
    spec(O({"--spec-ngram-size-m"}, "N", "the argument has been removed. use the respective --spec-ngram-*-size-m",
           [](P&, int) { common_option_removed("use the respective --spec-ngram-*-size-m"); }).set_examples({12}));
    spec(O({"--spec-ngram-min-hits"}, "N", "the argument has been removed. use the respective --spec-ngram-*-min-hits",
           [](P&, int) { common_option_removed("use the respective --spec-ngram-*-min-hits"); }).set_examples({12}));

    return ctx;
}
