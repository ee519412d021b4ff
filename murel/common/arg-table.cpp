// The option table: every option a program of the common library accepts,
// in the order of the usage listing.
#include "arg.h"

#include "chat.h"
#include "common-cpu.h"
#include "common-fs.h"
#include "common-init.h"
#include "common-json.h"
#include "common-log.h"
#include "common-string.h"
#include "hf-cache.h"
#include "json-schema-to-grammar.h"
#include "ovra-platform.h"
#include "sampling.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

using P = common_params;
using S = const std::string&;

// The hub account that holds every model preset's repository.
#define COMMON_PRESET_ORG "velotune-presets"

// A regular expression over tensor names. It finds .ffn_up_exps and .ffn_gate_chexps, while
// .ffn_up.weight does not match because an underscore and exps have to follow. It stands at
// namespace scope because the option handlers capture nothing, and because its address goes into
// override lists that live on after the handler returns.
const char* const MOE_PATTERN = "\\.ffn_(up|down|gate|gate_up)_(ch|)exps";

// Whether a file named on the command line opens for reading (through the
// layer, long names included); the file itself is read later.
bool fs_can_open(const std::string& path) {
    // Opening is the test itself, so a file that exists but cannot be read counts as absent. The
    // handle is closed at once and the path is opened anew when the content is needed.
    std::FILE* f = fs_open_file(fs_path_from_utf8(path), "rb");
    if (f) std::fclose(f);
    return f != nullptr;
}

// Turns a thread count of zero or less into the number of hardware threads. The standard allows
// hardware_concurrency to return 0 when it cannot tell, and then 4 is used, so the result is at
// least 1.
int32_t hw_threads_if_unset(int v) {
    if (v > 0) return v;
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? (int32_t)n : 4;
}

const char* tf(bool v) { return v ? "true" : "false"; }
const char* ed(bool v) { return v ? "enabled" : "disabled"; }

// The hexadecimal mask and the range option write into the same cpumask of the given parameter
// set, which is how the two complement each other. mask_valid records that an affinity was asked
// for at all. Text that does not parse ends in an exception.
void set_mask(common_cpu_params& c, S v) {
    c.mask_valid = true;
    if (!parse_cpu_mask(v, c.cpumask)) throw std::invalid_argument("invalid cpumask");
}
void set_range(common_cpu_params& c, S v) {
    c.mask_valid = true;
    if (!parse_cpu_range(v, c.cpumask)) throw std::invalid_argument("invalid range");
}
// The upper bound is 3 for each caller, while the lower one differs: --prio passes -1 and so
// admits low priority, the batch and draft options pass 0.
void set_prio(common_cpu_params& c, int v, int lowest) {
    if (v < lowest || v > 3) throw std::invalid_argument("invalid value");
    c.priority = v;
}

// Maps the two words onto negative numbers, auto to -1 and all to -2, so one int32_t can hold them
// beside real layer counts. The default shown in the help of --gpu-layers reads the same two codes
// back, so both places have to change together.
int32_t parse_layers(S v) {
    if (v == "auto") return -1;
    if (v == "all") return -2;
    return common_stoi(v);
}

// Removes a single newline, the one an editor leaves at the end of a file. A text ending in two
// newlines keeps one of them, so a blank line that was meant stays in the prompt.
void strip_one_newline(std::string& s) {
    if (!s.empty() && s.back() == '\n') s.pop_back();
}

float to_f(S v) { return common_stof(v); }

// Pieces between runs of "," or "/"; at most one piece a device.
std::vector<std::string> separator_split(S v) {
    // The index -1 asks the iterator for the text between matches. A run of separators counts as
    // one, so 3,,1 and 3/1 both give 3 and 1, while a separator at the front yields an empty first
    // piece that the number parser then has to deal with.
    static const std::regex re("[,/]+");
    std::vector<std::string> parts(std::sregex_token_iterator(v.begin(), v.end(), re, -1), std::sregex_token_iterator());
    // Callers write the pieces into tables with one entry a device, so a list longer than the
    // device limit is refused here rather than cut off.
    if (parts.size() > murel_max_devices()) {
        throw std::invalid_argument(string_format("got %zu input configs, but system only has %zu devices", parts.size(),
                                                  murel_max_devices()));
    }
    return parts;
}

// Accepts the words that the two shared helpers know and has no third state, unlike the options
// with auto, which test for that word themselves. The option name is needed for the message alone.
bool on_off(S v, const char* option) {
    if (common_value_is_true(v)) return true;
    if (common_value_is_false(v)) return false;
    throw std::runtime_error(string_format("error: unknown value for %s: '%s'\n", option, v.c_str()));
}

// Adds to the names already there, so giving the option twice unites both lists. Blanks around a
// name are dropped, empty pieces are skipped and the set removes duplicates: "a, ,b,a" adds a and
// b.
void insert_names(std::set<std::string>& names, S v) {
    for (const std::string& piece : string_split_by_char(v, ',')) {
        const std::string name = string_strip(piece);
        if (!name.empty()) names.insert(name);
    }
}

// A directory option: the path must name an existing directory; stored with a trailing separator.
void set_directory(std::string& field, S v) {
    field = v;
    if (!fs_is_directory(v)) throw std::invalid_argument("not a directory: " + v);
    // Adds a slash just when none is there, so slots and slots/ both end up as slots/ and a file
    // name can be appended directly.
    if (!field.empty() && field.back() != '/') field += '/';
}

// A text as a JSON string value.
std::string json_quote(S v) {
    // The template arguments are kept as JSON text, so a plain word has to be quoted before it is
    // stored: high becomes "high" with the quotes as part of the value.
    std::string out = "\"";
    // The bytes are read as unsigned. With a signed char the bytes of a UTF-8 letter would be
    // negative, fall under the test for control characters below and be torn into escapes; this
    // way they pass through unchanged.
    for (unsigned char c : v) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) out += string_format("\\u%04x", c);
            else out += (char)c;
        }
    }
    return out + "\"";
}

// The position of v among the words; "invalid value" when absent.
int32_t word_index(S v, std::initializer_list<const char*> words) {
    int32_t i = 0;
    for (const char* w : words) {
        if (v == w) return i;
        i++;
    }
    throw std::invalid_argument("invalid value");
}

// A whole-text double: blanks around it allowed, nothing else.
double strict_double(S v) {
    const std::string t = string_strip(v);
    const double d = common_stod(t);
    char* end = nullptr;
    // common_stod supplies the number, and the second conversion is run just to see where it
    // stops. Anything left over is an error, so 0.5x is refused, while " 0.5 " passes because the
    // blanks were stripped first.
    strtod(t.c_str(), &end);
    if (*end != '\0') throw std::invalid_argument("invalid value");
    return d;
}

// The upper bound of 1024 also guarantees that the cast to 16 bits loses nothing. The second
// argument is the letter put into the message, N for the lookup length and M for the draft length.
uint16_t ngram_size(int v, const char* which) {
    if (v < 1 || v > 1024) throw std::invalid_argument(string_format("ngram size %s must be between 1 and 1024 inclusive", which));
    return (uint16_t)v;
}
uint16_t ngram_hits(int v) {
    if (v < 1) throw std::invalid_argument("ngram min hits must be at least 1");
    return (uint16_t)v;
}

void warn_no_gpu(const char* option) {
    // The option is still stored by its handler; this adds a warning and does not refuse the
    // value, so the same command line works on a machine without a GPU.
    if (murel_supports_gpu_offload()) return;
    // Through the diagnostic writer: it waits on a full no-wait pipe (where
    // the C runtime drops the text) and keeps each line whole.
    ovra_plat_log_printf("warning: no usable GPU found, %s option will be ignored\n", option);
    ovra_plat_log_printf("%s", "warning: one possible reason is that murelkit was compiled without GPU support\n");
    // Points at what this tree has: the backend, the variable and the README.
    ovra_plat_log_printf("%s", "warning: the Vulkan backend (VELOTUNE_VULKAN, built when the Vulkan packages are found) "
                               "takes a GPU its loader lists, or the devices OVRA_VK_VISIBLE_DEVICES names: see "
                               "\"Build and test\" in README.md\n");
}

std::string spec_types_to_str(const std::vector<int32_t>& types) {
    std::string out;
    for (int32_t t : types) {
        // The table maps names to ids, so going from id to name takes a scan over it. An id
        // without a name is left out of the text, and the order follows the given list rather than
        // the table.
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
    // Places each name at the index of its id, so the list comes out in the order of the ids and
    // not in that of the table. This expects ids that run from 0 without gaps: a missing id would
    // leave an empty name between two commas, and an id beyond the table size is skipped.
    std::vector<std::string> names(common_speculative_type_ids().size());
    for (const auto& kv : common_speculative_type_ids()) {
        if (kv.second >= 0 && (size_t)kv.second < names.size()) names[kv.second] = kv.first;
    }
    return string_join(names, ",");
}

// Translates the names in their given order and keeps duplicates. An unknown name throws before
// the handler has changed the parameters, so a bad list adds nothing.
std::vector<int32_t> spec_types_from_names(const std::vector<std::string>& names) {
    std::vector<int32_t> out;
    for (const std::string& n : names) {
        auto it = common_speculative_type_ids().find(n);
        if (it == common_speculative_type_ids().end()) throw std::invalid_argument("unknown speculative type: " + n);
        // The type for none wins over the whole list: names collected before it are dropped and
        // those after it are no longer looked at.
        if (it->second == COMMON_SPECULATIVE_TYPE_NONE) return {COMMON_SPECULATIVE_TYPE_NONE};
        out.push_back(it->second);
    }
    return out;
}

}  // namespace

// Builds the table for one program, whose id is ex. It first changes a few defaults in params
// itself, then adds the rows, whose help texts quote those defaults. A row does its work in a
// handler that receives the parameters when the option is met, so options that write the same
// field override each other in the order they are given.
common_option_context common_params_parser_init(common_params& params, int32_t ex, void (*print_usage)(int, char**)) {
    // These changes have to come before the rows are built, because the help texts are formatted
    // on the spot from params. Set later, they would take effect but the listing would show the
    // former values.
    switch (ex) {
    case 4: params.use_jinja = false; break;
    // The negative count stands for auto, and the --parallel row further down, which has its own
    // text and check for this id, shows it as the default.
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
    // Detected once here as the default; the auto value of --color calls the same detection again,
    // so it can undo an earlier on or off.
    params.use_color = common_log_detect_colors();

    common_option_context ctx(params);
    ctx.print_usage = print_usage;
    ctx.example = ex;

    std::string sampler_chars, sampler_names;
    // Writes the default sampler chain in both notations that the options accept, one letter a
    // sampler for --sampler-seq and names joined by semicolons for --samplers. Each name is
    // followed by a semicolon, so the last one is removed after the loop, unless the chain is
    // empty.
    for (int32_t t : params.sampling.samplers) {
        sampler_chars += common_sampler_type_to_chr(t);
        sampler_names += common_sampler_type_to_str(t) + ";";
    }
    if (!sampler_names.empty()) sampler_names.pop_back();

    const P& d = params;  // help texts show the values after the prologue
    // Shared by the help of four options, the key and value cache types of the main model and of
    // the draft model.
    const std::string cache_types = common_cache_type_list_text();
    // The rows pass through this helper, directly or by way of the group helpers below, so a rule
    // for the whole table can be put in one place. The option is taken by value and moved into the
    // context.
    auto add = [&](common_option o) { common_params_context_add_option(ctx, std::move(o)); };
    using O = common_option;

    // Information and output.
    add(O({"-h", "--help", "--usage"}, "print usage and exit", [](P& p) { p.usage = true; }).set_examples({2, 24}));
    // Acts while the command line is still being read and then leaves the process, so options
    // after it are not looked at. The text goes to stderr, unlike the lists of models and devices,
    // which go to stdout.
    add(O({"--version"}, "show version and build info", [](P&) {
        common_print_build_info(murel_version(), stderr);
        exit(0);
    }));
    add(O({"-cl", "--cache-list"}, "show list of models in cache", [](P&) {
        const std::vector<common_cached_model> models = common_list_cached_models();
        printf("number of models in cache: %zu\n", models.size());
        for (size_t i = 0; i < models.size(); i++) printf("%4zu. %s\n", i + 1, models[i].to_string().c_str());
        fflush(stdout);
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
              // The words for true and false are tested before auto, and -1 is taken as another
              // spelling of auto. The same order is used by --flash-attn, --reasoning and
              // --log-colors.
              if (common_value_is_true(v)) p.use_color = true;
              else if (common_value_is_false(v)) p.use_color = false;
              else if (v == "auto" || v == "-1") p.use_color = common_log_detect_colors();
              else throw std::invalid_argument(string_format("error: unknown value for --color: '%s'\n", v.c_str()));
          }).set_examples({4, 5, 3, 16}));

    // CPU threads, affinity and polling.
    add(O({"-t", "--threads"}, "N",
          string_format("number of CPU threads to use during generation (default: %d)", d.cpuparams.n_threads),
          [](P& p, int v) { p.cpuparams.n_threads = hw_threads_if_unset(v); }).set_env("MUREL_ARG_THREADS"));
    // Zero or a negative number is resolved to the hardware thread count here, so the stored value
    // is positive. Leaving the option out stores nothing, which is a different case from giving 0.
    add(O({"-tb", "--threads-batch"}, "N",
          "number of threads to use during batch and prompt processing (default: same as --threads)",
          [](P& p, int v) { p.cpuparams_batch.n_threads = hw_threads_if_unset(v); }));
    add(O({"-C", "--cpu-mask"}, "M", "CPU affinity mask: arbitrarily long hex. Complements cpu-range (default: \"\")",
          [](P& p, S v) { set_mask(p.cpuparams, v); }));
    add(O({"-Cr", "--cpu-range"}, "lo-hi", "range of CPUs for affinity. Complements --cpu-mask",
          [](P& p, S v) { set_range(p.cpuparams, v); }));
    // Read as an unsigned number, and any value but 0 turns strict placement on.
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
    // Negative values are refused here, in contrast to --prio, which also takes -1.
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
              // Giving 0 on purpose asks for the context size of the model, and the lower limit of
              // --fit is raised to the largest 32-bit value, 4294967295, along with it, so that
              // fitting does not settle for a smaller context. --fit-ctx writes the same limit, so
              // when both are given the later one holds.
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
              // Refused here because 0 already stands for no minimum, which leaves no use for a
              // negative spacing.
              if (v < 0) throw std::invalid_argument("checkpoint-min-step must be non-negative");
              p.checkpoint_min_step = v;
          }).set_env("MUREL_ARG_CHECKPOINT_MIN_SPACING_NT").set_examples({12}));
    add(O({"-cram", "--cache-ram"}, "N",
          string_format("set the maximum cache size in MiB (default: %d, 0 for decision models, -1 - no limit, 0 - "
                        "disable)[(more info)](docs/cache.md)",
                        d.cache_ram_mib),
          [](P& p, int v) {
              // The second field records that a size was given. The value alone cannot show that
              // when it happens to equal the default, which the help describes as depending on the
              // kind of model.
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
              // Stored as a number with three states, 1 for on, 0 for off and -1 for auto, in
              // contrast to the plain boolean of --color.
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
              // The option is phrased positively and both fields negatively, so the value is
              // inverted. The sampling parameters have a flag of their own that has to follow, or
              // the two would disagree about timing.
              p.no_perf = !v;
              p.sampling.no_perf = !v;
          }).set_env("MUREL_ARG_PERF"));
    add(O({"--show-timings"}, {"--no-show-timings"},
          string_format("whether to show timing information after each response (default: %s)", tf(d.show_timings)),
          [](P& p, bool v) { p.show_timings = v; }).set_env("MUREL_ARG_SHOW_TIMINGS").set_examples({5}));
    add(O({"-f", "--file"}, "FNAME", "a file containing the prompt (default: none)", [](P& p, S v) {
        // Reads the file at once, so a missing file is reported while options are parsed. The name
        // is kept beside the text, and one closing newline is removed so that the model does not
        // see the line end added by an editor. --prompt writes the same text field, so the later
        // of the two wins.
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
                  // Checks each file as its name is met, so an unreadable path is reported now and
                  // not after a model has been loaded. The names gather over repeated uses of the
                  // option.
                  if (!fs_can_open(f)) throw std::runtime_error(string_format("error: failed to open file '%s'\n", f.c_str()));
                  p.in_files.push_back(f);
              }
          }).set_examples({10}));
    add(O({"-bf", "--binary-file"}, "FNAME", "binary file containing the prompt (default: none)", [](P& p, S v) {
        // The bytes are read into a local string first, so a failed read leaves the former prompt
        // alone. Unlike --file, nothing is trimmed from the end: a newline may be part of the
        // data.
        std::string bytes;
        if (!fs_read_file(fs_path_from_utf8(v), bytes)) {
            throw std::runtime_error(string_format("error: failed to open file '%s'\n", v.c_str()));
        }
        p.prompt_file = v;
        p.prompt = std::move(bytes);
        ovra_plat_log_printf("Read %zu bytes from binary file %s\n", p.prompt.size(), v.c_str());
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
    // Stores 1 or 0. When neither spelling is given the field keeps its default, and that third
    // state is what lets the program decide by the presence of a chat template.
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
    const common_params_sampling& ds = d.sampling;
    sampling(O({"--samplers"}, "SAMPLERS",
               string_format("samplers that will be used for generation in the order, separated by ';'\n(default: %s)",
                             sampler_names.c_str()),
               [](P& p, S v) {
                   // Replaces the whole chain, in the given order. The bit set beside it records
                   // that the user chose this setting; the other handlers with such a line do the
                   // same for their own field, so a chosen value can be told from a default even
                   // when both are equal.
                   p.sampling.samplers = common_sampler_types_from_names(string_split_by_char(v, ';'));
                   p.sampling.user_sampling_config |= COMMON_SAMPLING_CONFIG_SAMPLERS;
               }));
    // The value arrives as text and goes through the unsigned parser, so seeds above 2147483647
    // can be given. In the help the seed is cast to int, which makes 4294967295 appear as -1, the
    // value the text names for a random seed.
    sampling(O({"-s", "--seed"}, "SEED", string_format("RNG seed (default: %d, use random seed for %d)", (int)ds.seed, -1),
               [](P& p, S v) { p.sampling.seed = common_stoul(v); }));
    // The short form of --samplers with one character a sampler. Both write the same list, so the
    // later option decides the chain.
    sampling(O({"--sampler-seq", "--sampling-seq"}, "SEQUENCE",
               string_format("simplified sequence for samplers that will be used (default: %s)", sampler_chars.c_str()),
               [](P& p, S v) { p.sampling.samplers = common_sampler_types_from_chars(v); }));
    sampling(O({"--ignore-eos"}, "ignore end of stream token and continue generating (implies --logit-bias EOS-inf)",
               [](P& p) { p.sampling.ignore_eos = true; }));
    sampling(O({"--temp", "--temperature"}, "N", string_format("temperature (default: %.2f)", ds.temp), [](P& p, S v) {
        // A negative temperature is raised to 0 instead of being refused.
        p.sampling.temp = std::max(to_f(v), 0.0f);
        p.sampling.user_sampling_config |= COMMON_SAMPLING_CONFIG_TEMP;
    }).set_env("MUREL_ARG_TEMPERATURE"));
    sampling(O({"--top-k"}, "N", string_format("top-k sampling (default: %d, 0 = disabled)", ds.top_k), [](P& p, int v) {
        p.sampling.top_k = v;
        p.sampling.user_sampling_config |= COMMON_SAMPLING_CONFIG_TOP_K;
    }).set_env("MUREL_ARG_TOP_K"));
    sampling(O({"--top-p"}, "N", string_format("top-p sampling (default: %.2f, 1.0 = disabled)", ds.top_p), [](P& p, S v) {
        p.sampling.top_p = to_f(v);
        p.sampling.user_sampling_config |= COMMON_SAMPLING_CONFIG_TOP_P;
    }).set_env("MUREL_ARG_TOP_P"));
    sampling(O({"--min-p"}, "N", string_format("min-p sampling (default: %.2f, 0.0 = disabled)", ds.min_p), [](P& p, S v) {
        p.sampling.min_p = to_f(v);
        p.sampling.user_sampling_config |= COMMON_SAMPLING_CONFIG_MIN_P;
    }).set_env("MUREL_ARG_MIN_P"));
    sampling(O({"--top-nsigma", "--top-n-sigma"}, "N",
               string_format("top-n-sigma sampling (default: %.2f, -1.0 = disabled)", ds.top_n_sigma),
               [](P& p, S v) { p.sampling.top_n_sigma = to_f(v); }));
    sampling(O({"--xtc-probability"}, "N", string_format("xtc probability (default: %.2f, 0.0 = disabled)", ds.xtc_probability),
               [](P& p, S v) {
                   // Parsed before the bit is set, so a value that does not convert throws without
                   // marking the setting as chosen.
                   p.sampling.xtc_probability = to_f(v);
                   p.sampling.user_sampling_config |= COMMON_SAMPLING_CONFIG_XTC_PROBABILITY;
               }));
    sampling(O({"--xtc-threshold"}, "N", string_format("xtc threshold (default: %.2f, 1.0 = disabled)", ds.xtc_threshold),
               [](P& p, S v) {
                   p.sampling.xtc_threshold = to_f(v);
                   p.sampling.user_sampling_config |= COMMON_SAMPLING_CONFIG_XTC_THRESHOLD;
               }));
    sampling(O({"--typical", "--typical-p"}, "N",
               string_format("locally typical sampling, parameter p (default: %.2f, 1.0 = disabled)", ds.typ_p),
               [](P& p, S v) { p.sampling.typ_p = to_f(v); }));
    sampling(O({"--repeat-last-n"}, "N",
               string_format("last n tokens to consider for penalize (default: %d, 0 = disabled)", ds.penalty_last_n),
               [](P& p, int v) {
                   // Zero is allowed and turns the penalty window off; a negative length is
                   // refused on the command line even though the prologue above sets -1 as the
                   // default for one program.
                   if (v < 0) throw std::invalid_argument(string_format("error: invalid repeat-last-n = %d\n", v));
                   p.sampling.penalty_last_n = v;
                   // The history of recent tokens has to be at least as long as the window the
                   // penalty looks at. It grows with the option but does not shrink: with 64 kept
                   // tokens a window of 256 raises it to 256, and a window of 16 leaves 64.
                   p.sampling.n_prev = std::max(p.sampling.n_prev, v);
                   p.sampling.user_sampling_config |= COMMON_SAMPLING_CONFIG_PENALTY_LAST_N;
               }));
    sampling(O({"--repeat-penalty"}, "N",
               string_format("penalize repeat sequence of tokens (default: %.2f, 1.0 = disabled)", ds.penalty_repeat),
               [](P& p, S v) {
                   const float f = to_f(v);
                   // The middle test is written as a negation so that it catches NaN too. The
                   // reciprocal is tested because a tiny positive value passes the other two:
                   // 1e-39 has the reciprocal 1e39, which is beyond the largest float of about
                   // 3.4e38 and becomes infinite.
                   if (!std::isfinite(f) || !(f > 0.0f) || !std::isfinite(1.0f / f)) {
                       throw std::invalid_argument("error: repeat-penalty must be finite and greater than 0\n");
                   }
                   p.sampling.penalty_repeat = f;
                   p.sampling.user_sampling_config |= COMMON_SAMPLING_CONFIG_PENALTY_REPEAT;
               }).set_env("MUREL_ARG_REPEAT_PENALTY"));
    sampling(O({"--presence-penalty"}, "N",
               string_format("repeat alpha presence penalty (default: %.2f, 0.0 = disabled)", ds.penalty_present),
               [](P& p, S v) {
                   const float f = to_f(v);
                   // The sign is free here, so negative values are accepted; infinity and NaN are
                   // refused because they would spoil each score they are combined with.
                   if (!std::isfinite(f)) throw std::invalid_argument("error: presence-penalty must be finite\n");
                   p.sampling.penalty_present = f;
               }).set_env("MUREL_ARG_PRESENCE_PENALTY"));
    sampling(O({"--frequency-penalty"}, "N",
               string_format("repeat alpha frequency penalty (default: %.2f, 0.0 = disabled)", ds.penalty_freq),
               [](P& p, S v) {
                   const float f = to_f(v);
                   if (!std::isfinite(f)) throw std::invalid_argument("error: frequency-penalty must be finite\n");
                   p.sampling.penalty_freq = f;
               }).set_env("MUREL_ARG_FREQUENCY_PENALTY"));
    sampling(O({"--dry-multiplier"}, "N",
               string_format("set DRY sampling multiplier (default: %.2f, 0.0 = disabled)", ds.dry_multiplier),
               [](P& p, S v) { p.sampling.dry_multiplier = to_f(v); }));
    sampling(O({"--dry-base"}, "N", string_format("set DRY sampling base value (default: %.2f)", ds.dry_base), [](P& p, S v) {
        const float f = to_f(v);
        // A base below 1 leaves the former value in place and raises no error. NaN fails the
        // comparison as well and is ignored in the same way.
        if (f >= 1.0f) p.sampling.dry_base = f;
    }));
    sampling(O({"--dry-allowed-length"}, "N",
               string_format("set allowed length for DRY sampling (default: %d)", ds.dry_allowed_length),
               [](P& p, int v) { p.sampling.dry_allowed_length = v; }));
    sampling(O({"--dry-penalty-last-n"}, "N",
               string_format("set DRY penalty for the last n tokens (default: %d, 0 = disable)", ds.dry_penalty_last_n),
               [](P& p, int v) {
                   if (v < 0) throw std::invalid_argument(string_format("error: invalid dry-penalty-last-n = %d\n", v));
                   p.sampling.dry_penalty_last_n = v;
               }));
    std::string breakers;
    // Builds the list shown in the help, each breaker in single quotes. A newline is spelled as a
    // backslash and n, since a real one would break the listing in the middle of the line.
    for (const std::string& b : ds.dry_sequence_breakers) {
        if (!breakers.empty()) breakers += ", ";
        breakers += "'" + (b == "\n" ? std::string("\\n") : b) + "'";
    }
    sampling(O({"--dry-sequence-breaker"}, "STRING",
               string_format("add sequence breaker for DRY sampling, clearing out default breakers (%s) in the process; "
                             "use \"none\" to not use any sequence breakers\n",
                             breakers.empty() ? "none" : breakers.c_str()),
               [](P& p, S v) {
                   // The flag is static because the handler captures nothing and still has to
                   // remember that it ran. The first use drops the default breakers, later uses
                   // add to what was given: the option with X and then with Y leaves X and Y. The
                   // memory belongs to the process and not to one set of parameters.
                   static bool defaults_dropped = false;
                   if (!defaults_dropped) {
                       p.sampling.dry_sequence_breakers.clear();
                       defaults_dropped = true;
                   }
                   // none clears the whole list, including breakers given before it. A breaker
                   // named after it is added again.
                   if (v == "none") p.sampling.dry_sequence_breakers.clear();
                   else p.sampling.dry_sequence_breakers.push_back(v);
               }));
    sampling(O({"--adaptive-target"}, "N",
               string_format("adaptive-p: select tokens near this probability (valid range 0.0 to 1.0; negative = "
                             "disabled) (default: %.2f)\n[(more info)](docs/adaptive-p.md)",
                             ds.adaptive_target),
               [](P& p, S v) { p.sampling.adaptive_target = to_f(v); }));
    sampling(O({"--adaptive-decay"}, "N",
               string_format("adaptive-p: decay rate for target adaptation over time. lower values are more reactive, "
                             "higher values are more stable.\n(valid range 0.0 to 0.99) (default: %.2f)",
                             ds.adaptive_decay),
               [](P& p, S v) { p.sampling.adaptive_decay = to_f(v); }));
    sampling(O({"--dynatemp-range"}, "N",
               string_format("dynamic temperature range (default: %.2f, 0.0 = disabled)", ds.dynatemp_range),
               [](P& p, S v) { p.sampling.dynatemp_range = to_f(v); }));
    sampling(O({"--dynatemp-exp"}, "N", string_format("dynamic temperature exponent (default: %.2f)", ds.dynatemp_exponent),
               [](P& p, S v) { p.sampling.dynatemp_exponent = to_f(v); }));
    sampling(O({"--mirostat"}, "N",
               string_format("use Mirostat sampling.\nTop K, Nucleus and Locally Typical samplers are ignored if used.\n"
                             "(default: %d, 0 = disabled, 1 = Mirostat, 2 = Mirostat 2.0)",
                             ds.mirostat),
               [](P& p, int v) {
                   // The mode is stored as given; the help names 0, 1 and 2, and other numbers are
                   // not refused at this point.
                   p.sampling.mirostat = v;
                   p.sampling.user_sampling_config |= COMMON_SAMPLING_CONFIG_MIROSTAT;
               }));
    sampling(O({"--mirostat-lr"}, "N", string_format("Mirostat learning rate, parameter eta (default: %.2f)", ds.mirostat_eta),
               [](P& p, S v) {
                   p.sampling.mirostat_eta = to_f(v);
                   p.sampling.user_sampling_config |= COMMON_SAMPLING_CONFIG_MIROSTAT_ETA;
               }));
    sampling(O({"--mirostat-ent"}, "N", string_format("Mirostat target entropy, parameter tau (default: %.2f)", ds.mirostat_tau),
               [](P& p, S v) {
                   p.sampling.mirostat_tau = to_f(v);
                   p.sampling.user_sampling_config |= COMMON_SAMPLING_CONFIG_MIROSTAT_TAU;
               }));
    sampling(O({"-l", "--logit-bias"}, "TOKEN_ID(+/-)BIAS",
               "modifies the likelihood of token appearing in the completion,\ni.e. `--logit-bias 15043+1` to increase "
               "likelihood of token ' Hello',\nor `--logit-bias 15043-1` to decrease likelihood of token ' Hello'",
               [](P& p, S v) {
                   // Reads a token id, one sign character and the rest of the text as the bias.
                   // For 15043-1 the stream yields 15043, then the minus, then 1, and the pair
                   // stored is 15043 with -1.
                   std::istringstream in(v);
                   murel_token token;
                   char sign;
                   std::string rest;
                   // The sign is mandatory because it is the one thing that separates the id from
                   // the bias. An input without one, such as 15043 alone, fails at the second
                   // extraction.
                   if (!(in >> token) || !(in >> sign) || (sign != '+' && sign != '-')) {
                       throw std::invalid_argument("invalid input format");
                   }
                   std::getline(in, rest);
                   float bias;
                   // Whatever the number parser throws is turned into the same message as the
                   // other format errors, so the user sees one wording for one kind of mistake.
                   try {
                       bias = common_stof(rest);
                   } catch (const std::exception&) {
                       throw std::invalid_argument("invalid input format");
                   }
                   // Entries gather over repeated uses, one a token and value. The sign read
                   // before is applied to the parsed number, so a bias with a sign of its own, as
                   // in 15043--1, ends up positive.
                   p.sampling.logit_bias.push_back({token, sign == '-' ? -bias : bias});
               }));
    // The first member tells where the grammar came from: 1 for text given as a grammar, here and
    // in --grammar-file, and 2 for one converted from a JSON schema. The four options share this
    // one field, so the last one given replaces the others.
    sampling(O({"--grammar"}, "GRAMMAR", "BNF-like grammar to constrain generations (see samples in grammars/ dir)",
               [](P& p, S v) { p.sampling.grammar = {1, v}; }));
    sampling(O({"--grammar-file"}, "FNAME", "file to read grammar from",
               [](P& p, S v) { p.sampling.grammar = {1, common_read_file_text(v)}; }));
    // Parsing and conversion run inside the handler, so malformed JSON or a schema that cannot be
    // converted stops the option parsing instead of the first request.
    sampling(O({"-j", "--json-schema"}, "SCHEMA",
               "JSON schema to constrain generations (https://json-schema.org/), e.g. `{\"type\": \"object\"}` for any "
               "JSON object\nFor schemas w/ external $refs, use --grammar + example/json_schema_to_grammar.py instead",
               [](P& p, S v) { p.sampling.grammar = {2, json_schema_to_grammar_entry(common_json::parse(v))}; }));
    sampling(O({"-jf", "--json-schema-file"}, "FILE",
               "File containing a JSON schema to constrain generations (https://json-schema.org/), e.g. `{\"type\": "
               "\"object\"}` for any JSON object\nFor schemas w/ external $refs, use --grammar + "
               "example/json_schema_to_grammar.py instead",
               [](P& p, S v) {
                   // The same path as --json-schema once the text has been read. A file that
                   // cannot be read is reported by name, before the JSON parser sees an empty
                   // text.
                   std::string text;
                   if (!fs_read_file(fs_path_from_utf8(v), text, false)) {
                       throw std::runtime_error(string_format("error: failed to open file '%s'\n", v.c_str()));
                   }
                   p.sampling.grammar = {2, json_schema_to_grammar_entry(common_json::parse(text))};
               }));
    sampling(O({"-bs", "--backend-sampling"}, "enable backend sampling (experimental) (default: disabled)",
               [](P& p) { p.sampling.backend_sampling = true; }).set_env("MUREL_ARG_BACKEND_SAMPLING"));

    // Pooling, attention and RoPE.
    add(O({"--pooling"}, "{none,mean,cls,last,rank}", "pooling type for embeddings, use model default if unspecified",
          [](P& p, S v) { p.pooling_type = word_index(v, {"none", "mean", "cls", "last", "rank"}); })
            .set_env("MUREL_ARG_POOLING").set_examples({6, 8, 12, 1}));
    // word_index stores the position, so causal is 0 and non-causal 1. The --pooling row above
    // works the same way and gives none 0 up to rank 4, the number that --rerank writes directly.
    add(O({"--attention"}, "{causal,non-causal}", "attention type for embeddings, use model default if unspecified",
          [](P& p, S v) { p.attention_type = word_index(v, {"causal", "non-causal"}); }).set_examples({6}));
    add(O({"--rope-scaling"}, "{none,linear,yarn}",
          "RoPE frequency scaling method, defaults to linear unless specified by the model",
          [](P& p, S v) { p.rope_scaling_type = word_index(v, {"none", "linear", "yarn"}); })
            .set_env("MUREL_ARG_ROPE_SCALING_TYPE"));
    // Stores the reciprocal, so a factor of 4 becomes a frequency scale of 0.25. --rope-freq-scale
    // writes the same field without inverting it, and the later of the two options wins.
    add(O({"--rope-scale"}, "N", "RoPE context scaling factor, expands context by a factor of N",
          [](P& p, S v) { p.rope_freq_scale = 1.0f / to_f(v); }).set_env("MUREL_ARG_ROPE_SCALE"));
    add(O({"--rope-freq-base"}, "N", "RoPE base frequency, used by NTK-aware scaling (default: loaded from model)",
          [](P& p, S v) { p.rope_freq_base = to_f(v); }).set_env("MUREL_ARG_ROPE_FREQ_BASE"));
    add(O({"--rope-freq-scale"}, "N", "RoPE frequency scaling factor, expands context by a factor of 1/N",
          [](P& p, S v) { p.rope_freq_scale = to_f(v); }).set_env("MUREL_ARG_ROPE_FREQ_SCALE"));
    add(O({"--yarn-orig-ctx"}, "N",
          string_format("YaRN: original context size of model (default: %d = model training context size)", d.yarn_orig_ctx),
          [](P& p, int v) { p.yarn_orig_ctx = v; }).set_env("MUREL_ARG_YARN_ORIG_CTX"));
    add(O({"--yarn-ext-factor"}, "N",
          string_format("YaRN: extrapolation mix factor (default: %.2f, 0.0 = full interpolation)", d.yarn_ext_factor),
          [](P& p, S v) { p.yarn_ext_factor = to_f(v); }).set_env("MUREL_ARG_YARN_EXT_FACTOR"));

    add(O({"--yarn-attn-factor"}, "N",
          string_format("YaRN: scale sqrt(t) or attention magnitude (default: %.2f)", d.yarn_attn_factor),
          [](P& p, S v) { p.yarn_attn_factor = to_f(v); }).set_env("MUREL_ARG_YARN_ATTN_FACTOR"));
    add(O({"--yarn-beta-slow"}, "N", string_format("YaRN: high correction dim or alpha (default: %.2f)", d.yarn_beta_slow),
          [](P& p, S v) { p.yarn_beta_slow = to_f(v); }).set_env("MUREL_ARG_YARN_BETA_SLOW"));
    add(O({"--yarn-beta-fast"}, "N", string_format("YaRN: low correction dim or beta (default: %.2f)", d.yarn_beta_fast),
          [](P& p, S v) { p.yarn_beta_fast = to_f(v); }).set_env("MUREL_ARG_YARN_BETA_FAST"));
    add(O({"-gan", "--grp-attn-n"}, "N", string_format("group-attention factor (default: %d)", d.grp_attn_n),
          [](P& p, int v) { p.grp_attn_n = v; }).set_env("MUREL_ARG_GRP_ATTN_N").set_examples({4, 9}));
    add(O({"-gaw", "--grp-attn-w"}, "N", string_format("group-attention width (default: %d)", d.grp_attn_w),
          [](P& p, int v) { p.grp_attn_w = v; }).set_env("MUREL_ARG_GRP_ATTN_W").set_examples({4}));

    // KV cache placement and types.
    add(O({"-kvo", "--kv-offload"}, {"-nkvo", "--no-kv-offload"},
          string_format("whether to enable KV cache offloading (default: %s)", ed(!d.no_kv_offload)),
          [](P& p, bool v) { p.no_kv_offload = !v; }).set_env("MUREL_ARG_KV_OFFLOAD"));
    // The field says that the extra buffer types are off, so the value of the switch is inverted
    // on the way in, and the default is inverted for the help. --kv-offload, --op-offload and
    // --mmproj-auto follow the same pattern.
    add(O({"--repack"}, {"-nr", "--no-repack"},
          string_format("whether to enable weight repacking (default: %s)", ed(!d.no_extra_bufts)),
          [](P& p, bool v) { p.no_extra_bufts = !v; }).set_env("MUREL_ARG_REPACK"));
    add(O({"--no-host"}, "bypass host buffer allowing extra buffers to be used", [](P& p) { p.no_host = true; })
            .set_env("MUREL_ARG_NO_HOST"));
    // The name is turned into a type while the option is parsed. The allowed names in the help
    // come from the list built at the top of this function, so the text does not have to be kept
    // by hand.
    add(O({"-ctk", "--cache-type-k"}, "TYPE",
          string_format("KV cache data type for K\nallowed values: %s\n(default: %s)", cache_types.c_str(),
                        ovra_type_name(d.cache_type_k)),
          [](P& p, S v) { p.cache_type_k = common_cache_type_from_name(v); }).set_env("MUREL_ARG_CACHE_TYPE_K"));
    add(O({"-ctv", "--cache-type-v"}, "TYPE",
          string_format("KV cache data type for V\nallowed values: %s\n(default: %s)", cache_types.c_str(),
                        ovra_type_name(d.cache_type_v)),
          [](P& p, S v) { p.cache_type_v = common_cache_type_from_name(v); }).set_env("MUREL_ARG_CACHE_TYPE_V"));

    // Evaluation tool.
    auto eval = [&](common_option o) { add(std::move(o.set_examples({7}))); };
    eval(O({"--hellaswag"}, "compute HellaSwag score over random tasks from datafile supplied with -f",
           [](P& p) { p.hellaswag = true; }));
    // The count passes through a signed 64-bit value to size_t, so a negative number is not cut to
    // 32 bits but becomes a very large count; -1 gives the largest size_t.
    eval(O({"--hellaswag-tasks"}, "N",
           string_format("number of tasks to use when computing the HellaSwag score (default: %zu)", d.hellaswag_tasks),
           [](P& p, int v) { p.hellaswag_tasks = (size_t)(int64_t)v; }));
    eval(O({"--winogrande"}, "compute Winogrande score over random tasks from datafile supplied with -f",
           [](P& p) { p.winogrande = true; }));
    eval(O({"--winogrande-tasks"}, "N",
           string_format("number of tasks to use when computing the Winogrande score (default: %zu)", d.winogrande_tasks),
           [](P& p, int v) { p.winogrande_tasks = (size_t)(int64_t)v; }));
    eval(O({"--multiple-choice"}, "compute multiple choice score over random tasks from datafile supplied with -f",
           [](P& p) { p.multiple_choice = true; }));
    eval(O({"--multiple-choice-tasks"}, "N",
           string_format("number of tasks to use when computing the multiple choice score (default: %zu)",
                         d.multiple_choice_tasks),
           [](P& p, int v) { p.multiple_choice_tasks = (size_t)(int64_t)v; }));
    eval(O({"--kl-divergence"}, "computes KL-divergence to logits provided via --kl-divergence-base",
           [](P& p) { p.kl_divergence = true; }));
    eval(O({"--save-all-logits", "--kl-divergence-base"}, "FNAME", "set logits file", [](P& p, S v) { p.logits_file = v; }));
    eval(O({"--ppl-stride"}, "N", string_format("stride for perplexity calculation (default: %d)", d.ppl_stride),
           [](P& p, int v) { p.ppl_stride = v; }));
    eval(O({"--ppl-output-type"}, "<0|1>", string_format("output type for perplexity calculation (default: %d)", d.ppl_output_type),
           [](P& p, int v) { p.ppl_output_type = v; }));

    // Parallel decoding.
    if (ex == 12) {
        add(O({"-np", "--parallel"}, "N", string_format("number of server slots (default: %d, -1 = auto)", d.n_parallel),
              [](P& p, int v) {
                  if (v == 0) throw std::invalid_argument("error: invalid value for n_parallel\n");
                  p.n_parallel = v;
              }).set_env("MUREL_ARG_N_PARALLEL").set_examples({12}));
    } else {
        add(O({"-np", "--parallel"}, "N", string_format("number of parallel sequences to decode (default: %d)", d.n_parallel),
              [](P& p, int v) { p.n_parallel = v; }).set_env("MUREL_ARG_N_PARALLEL"));
    }
    add(O({"-ns", "--sequences"}, "N", string_format("number of sequences to decode (default: %d)", d.n_sequences),
          [](P& p, int v) { p.n_sequences = v; }).set_examples({17}));
    add(O({"-cb", "--cont-batching"}, {"-nocb", "--no-cont-batching"},
          string_format("whether to enable continuous batching (a.k.a dynamic batching) (default: %s)", ed(d.cont_batching)),
          [](P& p, bool v) { p.cont_batching = v; }).set_env("MUREL_ARG_CONT_BATCHING").set_examples({12}));

    // Multimodal projector and media.
    auto mm = [&](common_option o) { add(std::move(o.set_examples({15, 12, 5, 18}))); };
    mm(O({"-mm", "--mmproj"}, "FILE",
         "path to a multimodal projector file. see docs/multimodal.md\nnote: if -hf is used, this argument can be omitted",
         [](P& p, S v) { p.mmproj.path = v; }).set_env("MUREL_ARG_MMPROJ"));
    mm(O({"-mmu", "--mmproj-url"}, "URL", "URL to a multimodal projector file. see docs/multimodal.md",
         [](P& p, S v) { p.mmproj.url = v; }).set_env("MUREL_ARG_MMPROJ_URL"));
    // Three spellings feed one inverted field. The negative forms are the way to keep a projector
    // from being used when a hub repository offers one beside the model.
    add(O({"--mmproj-auto"}, {"--no-mmproj", "--no-mmproj-auto"},
          string_format("whether to use multimodal projector file (if available), useful when using -hf (default: %s)",
                        ed(!d.no_mmproj)),
          [](P& p, bool v) { p.no_mmproj = !v; }).set_env("MUREL_ARG_MMPROJ_AUTO").set_examples({15, 12, 5, 24}));
    mm(O({"--mmproj-offload"}, {"--no-mmproj-offload"},
         string_format("whether to enable GPU offloading for multimodal projector (default: %s)", ed(d.mmproj_use_gpu)),
         [](P& p, bool v) { p.mmproj_use_gpu = v; }).set_env("MUREL_ARG_MMPROJ_OFFLOAD"));
    mm(O({"-mmdev", "--mmproj-device"}, "DEVICE",
         "device to use for multimodal projector (none = don't offload, default: follows --device)\nuse --list-devices "
         "to see a list of available devices",
         [](P& p, S v) {
             // none is not a device name, so it is handled before the list is parsed. It switches
             // the projector's offloading off and clears a device set earlier, so both fields
             // agree.
             if (v == "none") {
                 p.mmproj_use_gpu = false;
                 p.mmproj_device = nullptr;
                 return;
             }
             const std::vector<ovra_backend_dev_t> devs = common_parse_device_names(v);
             if (devs.size() > 2) throw std::invalid_argument("only one device may be specified for mmproj");
             // Naming a device also turns offloading on again, which undoes an earlier none or
             // --no-mmproj-offload.
             p.mmproj_use_gpu = true;
             p.mmproj_device = devs[0];
         }).set_env("RUZE_BACKEND_DEVICE"));
    // One list takes the three kinds of media, so the order on the command line is kept across
    // them. The list parser understands quotes, and repeated uses add to the list.
    add(O({"--image", "--audio", "--video"}, "FILE",
          "path to an image, audio, or video file. use with multimodal models, use comma-separated values for multiple "
          "files\n",
          [](P& p, S v) {
              for (const std::string& f : string_split_quoted_list(v)) p.image.push_back(f);
          }).set_examples({15, 5}));
    mm(O({"--image-min-tokens"}, "N",
         "minimum number of tokens each image can take, only used by vision models with dynamic resolution (default: "
         "read from model)",
         [](P& p, int v) { p.image_min_tokens = v; }).set_env("MUREL_ARG_IMAGE_MIN_TOKENS"));
    mm(O({"--image-max-tokens"}, "N",
         "maximum number of tokens each image can take, only used by vision models with dynamic resolution (default: "
         "read from model)",
         [](P& p, int v) { p.image_max_tokens = v; }).set_env("MUREL_ARG_IMAGE_MAX_TOKENS"));
    add(O({"--ruze-batch-max-tokens"}, "N",
          string_format("maximum number of image tokens per batch when encoding images (default: %d)", d.ruze_batch_max_tokens),
          [](P& p, int v) { p.ruze_batch_max_tokens = v; }).set_env("MUREL_ARG_RUZE_BATCH_MAX_TOKENS").set_examples({12}));
    // A fractional rate is possible, hence the text handler with a float conversion in place of
    // the integer one.
    mm(O({"--video-fps"}, "N", string_format("target video frame rate (default: %.1f)", d.video_fps),
         [](P& p, S v) { p.video_fps = to_f(v); }).set_env("MUREL_ARG_VIDEO_FPS"));
    mm(O({"--video-timestamp-interval"}, "N",
         string_format("interval in milliseconds between text timestamps (default: %lld)", (long long)d.video_timestamp_interval),
         [](P& p, int v) { p.video_timestamp_interval = v; }).set_env("MUREL_ARG_VIDEO_TIMESTAMP_INTERVAL"));
    mm(O({"--video-ffmpeg-dir"}, "DIR", "path to the directory containing ffmpeg and ffprobe (default: search in PATH)",
         [](P& p, S v) { p.video_ffmpeg_dir = v; }).set_env("MUREL_ARG_VIDEO_FFMPEG_DIR"));

    // Devices, memory placement, adapters and model sources.
    add(O({"--rpc"}, "SERVERS", "comma-separated list of RPC servers (host:port)", [](P&, S v) {
        // Asks the build first, so that a program without this support gives a clear message and
        // does not go looking for a backend that cannot be there.
        if (!murel_supports_rpc()) throw std::invalid_argument("RPC not supported in this build");
        const std::vector<std::string> servers = string_split_by_char(v, ',');
        if (servers.empty()) throw std::invalid_argument("no RPC servers specified");
        // The lookup by name that follows finds registered backends, so they have to be loaded
        // first. This makes the option do real work while the command line is still being parsed;
        // the parameters themselves are not touched.
        ovra_backend_load_all();
        ovra_backend_reg_t reg = ovra_backend_reg_by_name("RPC");
        if (!reg) throw std::invalid_argument("failed to find RPC backend");
        using add_server_fn = ovra_backend_reg_t (*)(const char*);
        // The function is fetched by name from the backend's registry, so the common library needs
        // no link to it. The cast has to agree with the function's real signature, which the
        // compiler cannot check, and a null result is reported instead of being called.
        auto add_server = (add_server_fn)ovra_backend_reg_get_proc_address(reg, "ovra_backend_rpc_add_server");
        if (!add_server) throw std::invalid_argument("failed to find RPC add server function");
        // Servers are registered one after the other in the given order. An error at a later one
        // leaves the earlier ones registered.
        for (const std::string& server : servers) ovra_backend_register(add_server(server.c_str()));
    }).set_env("MUREL_ARG_RPC"));
    // One is subtracted from the position, so auto becomes -1, none 0, mmap 1, mlock 2, mmap+mlock
    // 3 and dio 4. A new mode belongs at the end of the list, or the numbers after it shift.
    add(O({"-lm", "--load-mode"}, "MODE",
          "model loading mode (default: auto)\n- auto: mmap, unless a device does not support it\n- none: no special "
          "loading mode\n- mmap: memory-map model (if mmap disabled, slower load but may reduce pageouts if not using "
          "mlock)\n- mlock: force system to keep model in RAM rather than swapping or compressing\n- mmap+mlock: mmap + "
          "force system to keep model in RAM rather than swapping or compressing\n- dio: use DirectIO if available\n",
          [](P& p, S v) { p.load_mode = word_index(v, {"auto", "none", "mmap", "mlock", "mmap+mlock", "dio"}) - 1; })
            .set_env("MUREL_ARG_LOAD_MODE"));
    // Here the words are listed as off, auto, on and stored as 0, 1 and 2, so auto is the middle
    // value and not a negative one as in --flash-attn or --load-mode.
    add(O({"-lzm", "--lazy-mode"}, "MODE",
          "on-demand reading of certain tensors, for example per-layer embeddings (default: auto)\n- on: read the rows of "
          "such tensors from disk on demand instead of keeping them resident (requires mmap)\n- auto: on, but only for "
          "tensors larger than 4 GiB\n- off: always keep them resident",
          [](P& p, S v) { p.lazy_mode = word_index(v, {"off", "auto", "on"}); }).set_env("MUREL_ARG_LAZY_MODE"));
    // The first entry of the word list shifts the others, so distribute is 1, isolate 2 and
    // numactl 3. An empty value does not reach the list: it is answered with 1 before, the same as
    // distribute.
    add(O({"--numa"}, "TYPE",
          "attempt optimizations that help on some NUMA systems\n- distribute: spread execution evenly over all nodes\n"
          "- isolate: only spawn threads on CPUs on the node that execution started on\n- numactl: use the CPU map "
          "provided by numactl\nif run without this previously, it is recommended to drop the system page cache before "
          "using this",
          [](P& p, S v) { p.numa = v.empty() ? 1 : word_index(v, {"", "distribute", "isolate", "numactl"}); })
            .set_env("MUREL_ARG_NUMA"));
    // The names are resolved to devices at once, so a list given here replaces the one from an
    // earlier use instead of adding to it.
    add(O({"-dev", "--device"}, "<dev1,dev2,..>",
          "comma-separated list of devices to use for offloading (none = don't offload)\nuse --list-devices to see a "
          "list of available devices",
          [](P& p, S v) { p.devices = common_parse_device_names(v); }).set_env("MUREL_ARG_DEVICE"));
    add(O({"--list-devices"}, "print list of available devices and exit", [](P&) {
        common_print_devices();
        fflush(stdout);
        exit(0);
    }));
    // Adds the parsed pairs to the list that --cpu-moe, --n-cpu-moe and --n-cpu-ffn also extend,
    // so these options can be combined and their entries stand in the order of the command line.
    add(O({"-ot", "--override-tensor"}, "<tensor name pattern>=<buffer type>,...", "override tensor buffer type",
          [](P& p, S v) { common_parse_tensor_overrides(v, p.tensor_buft_overrides); }).set_env("MUREL_ARG_OVERRIDE_TENSOR"));
    // Appends one entry whose pattern names no layer, so it covers the expert tensors of the whole
    // model. The pattern is stored as a pointer to the constant at the top, which outlives the
    // list.
    add(O({"-cmoe", "--cpu-moe"}, "keep all Mixture of Experts (MoE) weights in the CPU",
          [](P& p) { p.tensor_buft_overrides.push_back({MOE_PATTERN, ovra_backend_cpu_buffer_type()}); })
            .set_env("MUREL_ARG_CPU_MOE"));
    add(O({"-ncmoe", "--n-cpu-moe"}, "N", "keep the Mixture of Experts (MoE) weights of the first N layers in the CPU",
          [](P& p, int v) {
              // A negative layer count is refused here so that the helper, which writes the
              // overrides for the first N layers, gets a count of zero or more.
              if (v < 0) throw std::invalid_argument("invalid value");
              common_add_layer_cpu_overrides(v, MOE_PATTERN, p.tensor_buft_overrides);
          }).set_env("MUREL_ARG_N_CPU_MOE"));
    add(O({"--moe-cache-mib"}, "N",
          "GPU cache size in MiB for the MoE experts kept in the CPU. with multiple GPUs, it is split among them like the "
          "layers (--tensor-split) (default: 0, disabled)",
          [](P& p, int v) {
              if (v < 0) throw std::invalid_argument("invalid value");
              // The cast to an unsigned size is sound because negative values were refused on the
              // line before; otherwise -1 would ask for an enormous cache.
              p.moe_cache_mib = (size_t)v;
          }).set_env("MUREL_ARG_MOE_CACHE_MIB"));
    add(O({"--moe-cache-cpu-share"}, "F",
          string_format("share of the MoE cache misses that the CPU computes from the host experts instead of uploading "
                        "them to the GPU once the cache is full, from 0 to 1 (default: %.2f)",
                        d.moe_cache_cpu_share),
          [](P& p, S v) {
              const float f = to_f(v);
              // Written as the negation of the valid range, so that NaN, which fails each
              // comparison, is refused together with values outside 0 to 1.
              if (!(f >= 0.0f && f <= 1.0f)) throw std::invalid_argument("invalid value");
              p.moe_cache_cpu_share = f;
          }).set_env("MUREL_ARG_MOE_CACHE_CPU_SHARE"));
    add(O({"-ncffn", "--n-cpu-ffn"}, "N",
          "keep the dense FFN weights of the first N layers in the CPU\n(dense models; for MoE expert weights use "
          "--n-cpu-moe)",
          [](P& p, int v) {
              if (v < 0) throw std::invalid_argument("invalid value");
              // The pattern asks for a dot right after the name, so it finds .ffn_up. but not
              // .ffn_up_exps, whose next character is an underscore. That keeps this option to the
              // dense weights and leaves the experts to --n-cpu-moe.
              common_add_layer_cpu_overrides(v, "\\.ffn_(up|down|gate)\\.", p.tensor_buft_overrides);
          }).set_env("MUREL_ARG_N_CPU_FFN"));
    // The default is shown in the words the option accepts: -1 as auto, another negative number as
    // all, and a count of layers as it is. The temporary string behind c_str() lives until the
    // whole statement is done, so the formatter reads valid text.
    add(O({"-ngl", "--gpu-layers", "--n-gpu-layers"}, "N",
          string_format("max. number of layers to store in VRAM, either an exact number, 'auto', or 'all' (default: %s)",
                        d.n_gpu_layers == -1 ? "auto" : d.n_gpu_layers < 0 ? "all" : std::to_string(d.n_gpu_layers).c_str()),
          [](P& p, S v) {
              p.n_gpu_layers = parse_layers(v);
              warn_no_gpu("--gpu-layers");
          }).set_env("MUREL_ARG_N_GPU_LAYERS"));
    add(O({"-sm", "--split-mode"}, "{none,layer,row,tensor}",
          "how to split the model across multiple GPUs, one of:\n- none: use one GPU only\n- layer (default): split "
          "layers and KV across GPUs (pipelined)\n- row: split weight across GPUs by rows (parallelized)\n- tensor: "
          "split weights and KV across GPUs (parallelized, EXPERIMENTAL)",
          [](P& p, S v) {
              // Stored as a position, none 0, layer 1, row 2 and tensor 3. On a build without
              // offloading the value is kept and a warning says that it has no effect.
              p.split_mode = word_index(v, {"none", "layer", "row", "tensor"});
              if (!murel_supports_gpu_offload()) {
                  ovra_plat_log_printf("warning: murelkit was compiled without support for GPU offload. Setting the split "
                                  "mode has no effect.\n");
              }
          }).set_env("MUREL_ARG_SPLIT_MODE"));
    add(O({"-ts", "--tensor-split"}, "N0,N1,N2,...",
          "fraction of the model to offload to each GPU, comma-separated list of proportions, e.g. 3,1", [](P& p, S v) {
              const std::vector<std::string> parts = separator_split(v);
              // Fills the whole table, not just the entries given, so shares from an earlier use
              // do not remain. With four possible devices 3,1 becomes 3, 1, 0, 0. The numbers are
              // proportions, so they need not add up to 1.
              for (size_t i = 0; i < murel_max_devices(); i++) p.tensor_split[i] = i < parts.size() ? to_f(parts[i]) : 0.0f;
              if (!murel_supports_gpu_offload()) {
                  ovra_plat_log_printf("warning: murelkit was compiled without support for GPU offload. Setting a tensor "
                                  "split has no effect.\n");
              }
          }).set_env("MUREL_ARG_TENSOR_SPLIT"));
    add(O({"-mg", "--main-gpu"}, "INDEX",
          string_format("the GPU to use for the model (with split-mode = none), or for intermediate results and KV "
                        "(with split-mode = row) (default: %d)",
                        d.main_gpu),
          [](P& p, int v) {
              // The index is stored without a range check, since the devices are not looked at
              // here; the warning concerns the build and not the chosen index.
              p.main_gpu = v;
              if (!murel_supports_gpu_offload()) {
                  ovra_plat_log_printf("warning: murelkit was compiled without support for GPU offload. Setting the main "
                                  "GPU has no effect.\n");
              }
          }).set_env("MUREL_ARG_MAIN_GPU"));
    // This option and --fit-print take on and off and the words the shared helpers accept, but no
    // auto, and the message on error carries the option name passed as the second argument.
    add(O({"-fit", "--fit"}, "[on|off]",
          string_format("whether to adjust unset arguments to fit in device memory ('on' or 'off', default: '%s')",
                        d.fit_params ? "on" : "off"),
          [](P& p, S v) { p.fit_params = on_off(v, "--fit"); }).set_env("MUREL_ARG_FIT"));
    add(O({"-fitp", "--fit-print"}, "[on|off]",
          string_format("print the estimated required memory ('on' or 'off', default: '%s')", d.fit_params_print ? "on" : "off"),
          [](P& p, S v) { p.fit_params_print = on_off(v, "--fit-print"); }).set_env("MUREL_ARG_FIT_ESTIMATE").set_examples({21}));
    // The margins are kept in bytes and typed in MiB, so the help divides the first entry by
    // 1048576. An empty list is shown as 0 and not read at index 0.
    add(O({"-fitt", "--fit-target"}, "MiB0,MiB1,MiB2,...",
          string_format("target margin per device for --fit, comma-separated list of values, single value is broadcast "
                        "across all devices, default: %zu",
                        d.fit_params_target.empty() ? (size_t)0 : d.fit_params_target[0] / 1048576),
          [](P& p, S v) {
              const std::vector<std::string> parts = separator_split(v);
              if (parts.size() == 1) {
                  // One value applies to each device: 1024 becomes 1073741824 bytes in each entry
                  // of the list. The list has its length already, and this option changes the
                  // entries but not their number.
                  const size_t bytes = (size_t)common_stoull(parts[0]) * 1048576;
                  for (size_t& t : p.fit_params_target) t = bytes;
              } else {
                  // With several values the devices are filled from the front, and those without a
                  // value keep their margin. 512,1024 changes the first two and leaves the third
                  // as it was. The second condition keeps the writing inside the list.
                  for (size_t i = 0; i < parts.size() && i < p.fit_params_target.size(); i++) {
                      p.fit_params_target[i] = (size_t)common_stoull(parts[i]) * 1048576;
                  }
              }
          }).set_env("MUREL_ARG_FIT_TARGET"));
    // Writes the field that -c 0 sets to its maximum, so placed after it on the command line this
    // option brings the limit down again.
    add(O({"-fitc", "--fit-ctx"}, "N",
          string_format("minimum ctx size that can be set by --fit option, default: %u", d.fit_params_min_ctx),
          [](P& p, int v) { p.fit_params_min_ctx = (uint32_t)v; }).set_env("MUREL_ARG_FIT_CTX"));
    add(O({"--check-tensors"}, string_format("check model tensor data for invalid values (default: %s)", tf(d.check_tensors)),
          [](P& p) { p.check_tensors = true; }));
    add(O({"--override-kv"}, "KEY=TYPE:VALUE,...",
          "advanced option to override model metadata by key. to specify multiple overrides, either use comma-separated "
          "values.\ntypes: int, float, bool, str. example: --override-kv "
          "tokenizer.ovra.add_bos_token=bool:false,tokenizer.ovra.add_eos_token=bool:false",
          [](P& p, S v) {
              for (const std::string& piece : string_split_quoted_list(v)) {
                  // The parser appends each override to the list and reports failure by its return
                  // value. The loop stops at the first bad piece and names just that one, which
                  // helps in a long list.
                  if (!string_parse_kv_override(piece.c_str(), p.kv_overrides)) {
                      throw std::runtime_error(string_format("error: Invalid type for KV override: %s\n", piece.c_str()));
                  }
              }
          }));
    add(O({"--op-offload"}, {"--no-op-offload"},
          string_format("whether to offload host tensor operations to device (default: %s)", tf(!d.no_op_offload)),
          [](P& p, bool v) { p.no_op_offload = !v; }));
    add(O({"--lora"}, "FNAME", "path to LoRA adapter (use comma-separated values to load multiple adapters)",
          [](P& p, S v) {
              // Each name becomes an adapter with scale 1, appended in order. --lora-scaled
              // extends the same list, so the two options can be mixed.
              for (const std::string& f : string_split_quoted_list(v)) {
                  common_adapter_lora_info info;
                  info.path = f;
                  info.scale = 1.0f;
                  p.lora_adapters.push_back(info);
              }
          }));
    add(O({"--lora-scaled"}, "FNAME:SCALE,...",
          "path to LoRA adapter with user defined scaling (format: FNAME:SCALE,...)\nnote: use comma-separated values",
          [](P& p, S v) {
              for (const std::string& piece : string_split_quoted_list(v)) {
                  const std::vector<std::string> parts = string_split_by_char(piece, ':');
                  // Exactly one colon is expected, between the name and the scale. adapter:0.5
                  // gives the path adapter and the scale 0.5; a piece without a colon is refused,
                  // because --lora is there for the unscaled form.
                  if (parts.size() != 2) throw std::invalid_argument("lora-scaled format: FNAME:SCALE");
                  common_adapter_lora_info info;
                  info.scale = to_f(parts[1]);
                  info.path = parts[0];
                  p.lora_adapters.push_back(info);
              }
          }));
    add(O({"--control-vector"}, "FNAME", "add a control vector\nnote: use comma-separated values to add multiple control vectors",
          [](P& p, S v) {
              // The pair is scale first, then file name. Plain vectors get scale 1 and go into the
              // same list as those of --control-vector-scaled.
              for (const std::string& f : string_split_quoted_list(v)) p.control_vectors.push_back({1.0f, f});
          }));
    add(O({"--control-vector-scaled"}, "FNAME:SCALE,...",
          "add a control vector with user defined scaling SCALE\nnote: use comma-separated values (format: "
          "FNAME:SCALE,...)",
          [](P& p, S v) {
              for (const std::string& piece : string_split_quoted_list(v)) {
                  const std::vector<std::string> parts = string_split_by_char(piece, ':');
                  if (parts.size() != 2) throw std::invalid_argument("control-vector-scaled format: FNAME:SCALE");
                  // The scale is converted before the entry is added, so a piece whose number does
                  // not parse leaves no half-made vector in the list.
                  p.control_vectors.push_back({to_f(parts[1]), parts[0]});
              }
          }));
    // Takes two values, so two following arguments belong to it, and its handler has the form with
    // two strings. The order of start and end is not compared here.
    add(O({"--control-vector-layer-range"}, "START", "END",
          "layer range to apply the control vector(s) to, start and end inclusive", [](P& p, S a, S b) {
              p.control_vector_layer_start = common_stoi(a);
              p.control_vector_layer_end = common_stoi(b);
          }));
    // The names go into a set, so repeated uses add to each other and the order of typing is lost.
    // --tags fills a set of its own in the same way.
    add(O({"-a", "--alias"}, "STRING", "set model name aliases, comma-separated (to be used by API)",
          [](P& p, S v) { insert_names(p.model_alias, v); }).set_env("MUREL_ARG_ALIAS").set_examples({12}));
    add(O({"--tags"}, "STRING", "set model tags, comma-separated (informational, not used for routing)",
          [](P& p, S v) { insert_names(p.model_tags, v); }).set_env("MUREL_ARG_TAGS").set_examples({12}));
    add(O({"-m", "--model"}, "FNAME", ex == 14 ? "model path from which to load base model" : "model path to load",
          [](P& p, S v) { p.model.path = v; }).set_examples({2, 14, 24, 25}).set_env("MUREL_ARG_MODEL"));
    // Adds the shards to the list in the order given, over repeated uses too. The path of the
    // model itself stays in --model and is not touched.
    add(O({"--ple", "--shard"}, "FNAME,...",
          "extra model-file shards for the model, comma separated; may be given more than once, the paths may live "
          "anywhere, including on different drives\n--ple is an alias for --shard",
          [](P& p, S v) {
              for (const std::string& f : string_split_quoted_list(v)) p.model.shards.push_back(f);
          }).set_env("MUREL_ARG_SHARD"));
    // The sources of a model, local path, address, registry and hub repository, are separate
    // fields, so setting one does not clear another.
    add(O({"-mu", "--model-url"}, "MODEL_URL", "model download url (default: unused)",
          [](P& p, S v) { p.model.url = v; }).set_examples({2, 24, 25}).set_env("MUREL_ARG_MODEL_URL"));
    add(O({"-dr", "--docker-repo"}, "[<repo>/]<model>[:quant]",
          "container registry model repository. repo is optional, default to ai/. quant is optional, default to "
          ":latest.\nexample: gemma3\n(default: unused)",
          [](P& p, S v) { p.model.docker_repo = v; }).set_examples({2, 24, 25}).set_env("MUREL_ARG_DOCKER_REPO"));
    add(O({"-hf", "-hfr", "--hf-repo"}, "<user>/<model>[:quant]",
          "model hub repository; quant is optional, case-insensitive, default to Q4_K_M, or falls back to the first "
          "file in the repo if Q4_K_M doesn't exist.\nmmproj is also downloaded automatically if available. to disable, "
          "add --no-mmproj\nexample: user/model:Q4_K_M\n(default: unused)",
          [](P& p, S v) { p.model.hf_repo = v; }).set_examples({2, 24, 25}).set_env("MUREL_ARG_HF_REPO"));
    // Just names the file; the repository has to come from --hf-repo or from one of the presets at
    // the end of the table.
    add(O({"-hff", "--hf-file"}, "FILE", "model hub file, overrides the quant in --hf-repo (default: unused)",
          [](P& p, S v) { p.model.hf_file = v; }).set_examples({2, 24, 25}).set_env("MUREL_ARG_HF_FILE"));
    add(O({"-hft", "--hf-token"}, "TOKEN", "model hub access token (default: value from HF_TOKEN environment variable)",
          [](P& p, S v) { p.hf_token = v; }).set_examples({2, 24, 25}).set_env("HF_TOKEN"));
    // Adds its type to the list of speculative types, as the two sidecar options after it and
    // --spec-type do, so several of them can be asked for in one command.
    add(O({"--mtp"}, "also download the multi-token prediction (MTP) head, if available (default: unused)",
          [](P& p) { p.speculative.types.push_back(COMMON_SPECULATIVE_TYPE_DRAFT_MTP); }).set_examples({24}));
    add(O({"--dflash"}, "also download the DFlash sidecar, if available (default: unused)",
          [](P& p) { p.speculative.types.push_back(COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH); }).set_examples({24}));
    add(O({"--eagle3"}, "also download the Eagle3 sidecar, if available (default: unused)",
          [](P& p) { p.speculative.types.push_back(COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3); }).set_examples({24}));

    // Rows for program id 12 alone. It is defined before the first group that needs it, and the
    // rows it adds are spread over the rest of the function between those of other programs.
    auto srv = [&](common_option o) { add(std::move(o.set_examples({12}))); };
    // Retrieval, passkey, imatrix, tokenizer, bench and embedding tools.
    add(O({"--context-file"}, "FNAME", "file to load context from (use comma-separated values to specify multiple files)",
          [](P& p, S v) {
              // The same early check as for --in-file: each file has to open now, and the names
              // are collected for later reading.
              for (const std::string& f : string_split_quoted_list(v)) {
                  if (!fs_can_open(f)) throw std::runtime_error(string_format("error: failed to open file '%s'\n", f.c_str()));
                  p.context_files.push_back(f);
              }
          }).set_examples({8}));
    add(O({"--chunk-size"}, "N", string_format("minimum length of embedded text chunks (default: %d)", d.chunk_size),
          [](P& p, int v) { p.chunk_size = v; }).set_examples({8}));
    add(O({"--chunk-separator"}, "STRING", string_format("separator between chunks (default: '%s')", d.chunk_separator.c_str()),
          [](P& p, S v) { p.chunk_separator = v; }).set_examples({8}));
    add(O({"--junk"}, "N", string_format("number of times to repeat the junk text (default: %d)", d.n_junk),
          [](P& p, int v) { p.n_junk = v; }).set_examples({9, 17}));
    add(O({"--pos"}, "N", string_format("position of the passkey in the junk text (default: %d)", d.i_pos),
          [](P& p, int v) { p.i_pos = v; }).set_examples({9}));
    add(O({"-o", "--output", "--output-file"}, "FNAME", string_format("output file (default: '%s')", d.out_file.c_str()),
          [](P& p, S v) { p.out_file = v; }).set_examples({10, 13, 14, 18, 20, 22, 23, 5}));
    auto imat = [&](common_option o) { add(std::move(o.set_examples({10}))); };
    imat(O({"-ofreq", "--output-frequency"}, "N", string_format("output the imatrix every N iterations (default: %d)", d.n_out_freq),
           [](P& p, int v) { p.n_out_freq = v; }));
    // The field holds a sign rather than a word, -1 for okto and 1 for dat. The help treats each
    // value that is not positive as okto, so the untouched default is shown that way too. Another
    // row with the same flag exists for the bench with id 11, and the ids keep the two apart.
    imat(O({"--output-format"}, "{okto,dat}",
           string_format("output format for imatrix file (default: %s)", d.imat_dat > 0 ? "dat" : "okto"), [](P& p, S v) {
               if (v == "okto") p.imat_dat = -1;
               else if (v == "dat") p.imat_dat = 1;
               else throw std::invalid_argument("invalid output format");
           }));
    imat(O({"--save-frequency"}, "N", string_format("save an imatrix copy every N iterations (default: %d)", d.n_save_freq),
           [](P& p, int v) { p.n_save_freq = v; }));
    imat(O({"--process-output"}, string_format("collect data for the output tensor (default: %s)", tf(d.process_output)),
           [](P& p) { p.process_output = true; }));
    imat(O({"--nextn"}, string_format("collect data for MTP/NextN layers (default: %s)", tf(d.imatrix_nextn)),
           [](P& p) { p.imatrix_nextn = true; }));
    // The one row of this group with a negative spelling, because its feature can be switched off
    // and on, whereas the other switches here just turn something on.
    imat(O({"--ppl"}, {"--no-ppl"}, string_format("whether to compute perplexity (default: %s)", tf(d.compute_ppl)),
           [](P& p, bool v) { p.compute_ppl = v; }));
    imat(O({"--chunk", "--from-chunk"}, "N", string_format("start processing the input from chunk N (default: %d)", d.i_chunk),
           [](P& p, int v) { p.i_chunk = v; }));
    imat(O({"--show-statistics"}, string_format("show imatrix statistics and then exit (default: %s)", tf(d.show_statistics)),
           [](P& p) { p.show_statistics = true; }));
    auto tok = [&](common_option o) { add(std::move(o.set_examples({25}))); };
    tok(O({"--parse-special"}, string_format("parse special tokens (chat, tool, etc) (default: %s)", tf(d.parse_special)),
          [](P& p) { p.parse_special = true; }));
    tok(O({"--ids"},
          string_format("if given, only print numerical token IDs, and not token strings.\nThe output format looks like "
                        "[1, 2, 3], i.e. parseable by Python. (default: %s)",
                        tf(d.print_ids)),
          [](P& p) { p.print_ids = true; }));
    tok(O({"--stdin"},
          string_format("read the prompt from stdin (takes precedence over -f/--file and -p/--prompt) (default: %s)",
                        tf(d.read_stdin)),
          [](P& p) { p.read_stdin = true; }));
    tok(O({"--no-bos"},
          string_format("do not add a BOS token to the prompt, even if the model normally uses one (default: %s)", tf(d.no_bos)),
          [](P& p) { p.no_bos = true; }));
    // The counterpart of --parse-special: both write one field, so the later one wins. The
    // prologue turns the field on for this program, which makes this the row that changes
    // something by default.
    tok(O({"--no-parse-special"},
          string_format("do not parse special tokens (chat, tool, etc) (default: %s)", tf(!d.parse_special)),
          [](P& p) { p.parse_special = false; }));
    tok(O({"--show-count"}, string_format("print the total number of tokens (default: %s)", tf(d.show_count)),
          [](P& p) { p.show_count = true; }));
    add(O({"-pps"}, string_format("is the prompt shared across parallel sequences (default: %s)", tf(d.is_pp_shared)),
          [](P& p) { p.is_pp_shared = true; }).set_examples({11, 17}));
    add(O({"-tgs"},
          string_format("is the text generation separated across the different sequences (default: %s)", tf(d.is_tg_separate)),
          [](P& p) { p.is_tg_separate = true; }).set_examples({11, 17}));
    add(O({"-npp"}, "n0,n1,...", "number of prompt tokens", [](P& p, S v) {
        const std::vector<int32_t> n = common_parse_int_list(v, ',');
        // Appends to the list instead of replacing it, so -npp 128 -npp 256 is the same as -npp
        // 128,256. The two rows below treat their own lists alike.
        p.n_pp.insert(p.n_pp.end(), n.begin(), n.end());
    }).set_examples({11}));
    add(O({"-ntg"}, "n0,n1,...", "number of text generation tokens", [](P& p, S v) {
        const std::vector<int32_t> n = common_parse_int_list(v, ',');
        p.n_tg.insert(p.n_tg.end(), n.begin(), n.end());
    }).set_examples({11}));
    add(O({"-npl"}, "n0,n1,...", "number of parallel prompts", [](P& p, S v) {
        const std::vector<int32_t> n = common_parse_int_list(v, ',');
        p.n_pl.insert(p.n_pl.end(), n.begin(), n.end());
    }).set_examples({11}));
    add(O({"--embd-normalize"}, "N",
          string_format("normalisation for embeddings (default: %d) (-1=none, 0=max absolute int16, 1=taxicab, "
                        "2=euclidean, >2=p-norm)",
                        d.embd_normalize),
          [](P& p, int v) { p.embd_normalize = v; }).set_examples({6, 12, 1}));
    add(O({"--embd-output-format"}, "FORMAT",
          "empty = default, \"array\" = [[],[]...], \"json\" = openai style, \"json+\" = same \"json\" + cosine "
          "similarity matrix, \"raw\" = plain whitespace-delimited output (one embedding per line)",
          [](P& p, S v) { p.embd_out = v; }).set_examples({6}));
    add(O({"--embd-separator"}, "STRING",
          "separator of embeddings (default \\n) for example \"<#sep#>\"", [](P& p, S v) { p.embd_sep = v; })
            .set_examples({6}));
    add(O({"--cls-separator"}, "STRING",
          "separator of classification sequences (default \\t) for example \"<#seq#>\"", [](P& p, S v) { p.cls_sep = v; })
            .set_examples({6}));

    // Server address, web UI, tools and access.
    std::string first_host = d.hostnames.empty() ? std::string() : d.hostnames[0];
    srv(O({"--host"}, "HOST",
          string_format("IP addresses to listen on, comma-separated, or UNIX socket paths ending in .sock; with "
                        "multiple TCP addresses, :: binds IPv6 only; overlapping addresses result in undefined behavior "
                        "(default: %s)",
                        first_host.c_str()),
          [](P& p, S v) {
              // A new list replaces the default and each earlier use. Blanks are stripped and
              // empty pieces skipped, so "a, b," gives a and b.
              p.hostnames.clear();
              for (const std::string& piece : string_split_quoted_list(v)) {
                  const std::string host = string_strip(piece);
                  if (!host.empty()) p.hostnames.push_back(host);
              }
              // Checked after the loop, so that a value made of nothing but commas or blanks is
              // refused instead of leaving the server without an address.
              if (p.hostnames.empty()) throw std::invalid_argument("--host requires at least one address");
          }).set_env("MUREL_ARG_HOST"));
    srv(O({"--port"}, "PORT", string_format("port to listen (default: %d)", d.port), [](P& p, int v) { p.port = v; })
            .set_env("MUREL_ARG_PORT"));
    srv(O({"--reuse-port"}, string_format("allow multiple sockets to bind to the same port (default: %s)", ed(d.reuse_port)),
          [](P& p) { p.reuse_port = true; }).set_env("MUREL_ARG_REUSE_PORT"));
    srv(O({"--path"}, "PATH", string_format("path to serve static files from (default: %s)", d.public_path.c_str()),
          [](P& p, S v) { p.public_path = v; }).set_env("MUREL_ARG_STATIC_PATH"));
    srv(O({"--cors-origins"}, "ORIGINS",
          string_format("comma-separated list of allowed origins for CORS (default: %s)\nif set to special value "
                        "'localhost', only allow same-origin requests (e.g. the built-in UI)",
                        d.cors_origins.c_str()),
          [](P& p, S v) {
              // The second field tells a list the user chose from the default. The options for
              // tools and for the proxy say in their help that they limit the origins by default,
              // and that limit must be able to leave an explicit choice alone.
              p.cors_origins = v;
              p.cors_origins_set = true;
          }).set_env("MUREL_ARG_CORS_ORIGINS"));
    srv(O({"--cors-methods"}, "METHODS",
          string_format("comma-separated list of allowed methods for CORS (default: %s)", d.cors_methods.c_str()),
          [](P& p, S v) { p.cors_methods = v; }).set_env("MUREL_ARG_CORS_METHODS"));
    srv(O({"--cors-headers"}, "HEADERS",
          string_format("comma-separated list of allowed headers for CORS (default: %s)", d.cors_headers.c_str()),
          [](P& p, S v) { p.cors_headers = v; }).set_env("MUREL_ARG_CORS_HEADERS"));
    srv(O({"--cors-credentials"}, {"--no-cors-credentials"},
          string_format("whether to allow credentials for CORS (default: %s)\nnote: credentials are never combined "
                        "with the wildcard origin '*'; list the origins with --cors-origins to allow them",
                        ed(d.cors_credentials)),
          [](P& p, bool v) { p.cors_credentials = v; }).set_env("MUREL_ARG_CORS_CREDENTIALS"));
    srv(O({"--api-prefix"}, "PREFIX",
          string_format("prefix path the server serves from, without the trailing slash (default: %s)", d.api_prefix.c_str()),
          [](P& p, S v) { p.api_prefix = v; }).set_env("MUREL_ARG_API_PREFIX"));
    srv(O({"--ui-config", "--webui-config"}, "JSON", "JSON that provides default UI settings (overrides UI defaults)",
          [](P& p, S v) { p.webui_config_json = v; }).set_env("MUREL_ARG_UI_CONFIG"));
    // Reads the file into the same field that --ui-config fills from the command line, so the
    // later option replaces the earlier one as a whole and nothing is merged.
    srv(O({"--ui-config-file", "--webui-config-file"}, "PATH",
          "JSON file that provides default UI settings (overrides UI defaults)",
          [](P& p, S v) { p.webui_config_json = common_read_file_text(v); }).set_env("MUREL_ARG_UI_CONFIG_FILE"));
    // Two spellings are accepted in each direction because the older names begin with webui. The
    // field is also written by --agent, so the order of these options matters.
    srv(O({"--ui-mcp-proxy", "--webui-mcp-proxy"}, {"--no-ui-mcp-proxy", "--no-webui-mcp-proxy"},
          "experimental: whether to enable the MCP CORS proxy, which lets the built-in chat app reach public MCP "
          "servers without CORS headers; local and private addresses are refused unless "
          "--ui-mcp-proxy-allow-private-urls is given - do not enable in untrusted environments (default: "
          "disabled)\nnote: for security reasons, this will limit --cors-origins to localhost by default",
          [](P& p, bool v) { p.webui_mcp_proxy = v; }).set_env("MUREL_ARG_UI_MCP_PROXY"));
    srv(O({"--ui-mcp-proxy-allow-private-urls"},
          "allow the MCP CORS proxy to reach local or private addresses, which anyone who can reach the proxy can then "
          "use (default: only public addresses; only effective with --ui-mcp-proxy)",
          [](P& p) { p.mcp_proxy_allow_private_urls = true; }).set_env("MUREL_ARG_UI_MCP_PROXY_ALLOW_PRIVATE_URLS"));
    // The names are stored as typed and not compared with the known tools here. A new list
    // replaces the former one, also the one set by --agent.
    srv(O({"--tools"}, "TOOL1,TOOL2,...",
          "experimental: built-in tools for agents - do not enable in untrusted environments (default: no tools)\n"
          "specify \"all\" to enable all tools\navailable tools: read_file, file_glob_search, grep_search, "
          "exec_shell_command, write_file, edit_file, get_info\nnote: for security reasons, this will limit "
          "--cors-origins to localhost by default",
          [](P& p, S v) { p.tools = string_split_quoted_list(v); }).set_env("MUREL_ARG_TOOLS"));
    srv(O({"--tools-runtime"}, "OPTION",
          "experimental: separate runtime environment for the tools (default: none, the host environment)\n"
          "docker:<image>, podman:<image>: a new container reused for all invocations, removed at exit\n"
          "docker-container:<id>, podman-container:<id>: an existing container, not stopped\nssh:<target>: a remote "
          "POSIX host reached over SSH with key-based authentication",
          [](P& p, S v) { p.tools_runtime = v; }).set_env("MUREL_ARG_TOOLS_RUNTIME"));
    srv(O({"--allow-unauthenticated-tools"},
          "allow server tools, MCP servers or the MCP proxy on a non-loopback address without an API key; only for "
          "trusted networks (default: disabled)",
          [](P& p) { p.allow_unauthenticated_tools = true; }).set_env("MUREL_ARG_ALLOW_UNAUTHENTICATED_TOOLS"));
    srv(O({"--mcp-servers-config"}, "PATH",
          "experimental: JSON file with MCP server definitions - do not enable in untrusted environments (default: "
          "none)\nnote: for security reasons, this will limit --cors-origins to localhost by default",
          [](P& p, S v) { p.mcp_servers_config = v; }).set_env("MUREL_ARG_MCP_SERVERS_CONFIG"));
    srv(O({"--mcp-servers-json"}, "JSON", "experimental: MCP server definitions given inline as JSON (default: none)",
          [](P& p, S v) { p.mcp_servers_json = v; }).set_env("MUREL_ARG_MCP_SERVERS_JSON"));
    srv(O({"-ag", "--agent"}, {"-no-ag", "--no-agent"},
          "whether to enable CORS proxy and all built-in tools - do not enable in untrusted environments (default: "
          "disabled)\nnote: for security reasons, this will limit --cors-origins to localhost by default",
          [](P& p, bool v) {
              // The switch is a shorthand for two settings, the word all as the list of tools and
              // the proxy. The negative form clears both, so it also undoes --tools and
              // --ui-mcp-proxy when they stand before it; placed after it they take effect again.
              p.tools = v ? std::vector<std::string>{"all"} : std::vector<std::string>{};
              p.webui_mcp_proxy = v;
          }).set_env("MUREL_ARG_AGENT"));
    srv(O({"--ui-agent"},
          "agent mode in the chat app with nothing enabled on the server (default: disabled); not needed with "
          "--agent, --tools or --ui-mcp-proxy",
          [](P& p) { p.ui_agent = true; }).set_env("MUREL_ARG_UI_AGENT"));
    srv(O({"--ui", "--webui"}, {"--no-ui", "--no-webui"},
          string_format("whether to enable Murel Chat, the built-in chat app (default: %s)", ed(d.webui)),
          [](P& p, bool v) { p.webui = v; }).set_env("MUREL_ARG_UI"));
    srv(O({"--connect"},
          string_format("(experimental) open a peer-to-peer tunnel for server using murel-connect (default: %s)", ed(d.connect)),
          [](P& p) { p.connect = true; }).set_env("MUREL_ARG_CONNECT"));
    srv(O({"--connect-code"}, "CODE",
          "manually specify a 40-character code for --connect (default: generate a new one for each run)",
          [](P& p, S v) {
              // Dashes and blanks are removed from a copy, so a code written in groups can be
              // pasted as it is. The length is tested on the cleaned text, while the message shows
              // what was typed. Which characters the code is made of is not examined at this
              // point.
              std::string code = v;
              string_replace_all(code, "-", "");
              string_replace_all(code, " ", "");
              if (code.size() != 40) {
                  throw std::invalid_argument(
                      string_format("error: invalid connect code '%s', must be 40 characters\n", v.c_str()));
              }
              p.connect_code = code;
          }).set_env("MUREL_ARG_CONNECT_CODE"));
    // Shared by two programs, so it names its ids itself and does not use the helper for server
    // rows.
    add(O({"--embedding", "--embeddings"},
          string_format("restrict to only support embedding use case; use only with dedicated embedding models "
                        "(default: %s)",
                        ed(d.embedding)),
          [](P& p) { p.embedding = true; }).set_env("MUREL_ARG_EMBEDDINGS").set_examples({12, 1}));
    srv(O({"--rerank", "--reranking"}, "enable reranking endpoint on server (default: disabled)", [](P& p) {
        // Reranking needs both settings: the embedding mode and the pooling type 4, the position
        // of rank in the word list of --pooling. A --pooling given after this option replaces that
        // type.
        p.embedding = true;
        p.pooling_type = 4;
    }).set_env("MUREL_ARG_RERANKING"));
    srv(O({"--api-key"}, "KEY",
          "API key to use for authentication, multiple keys can be provided as a comma-separated list (default: none)",
          [](P& p, S v) {
              // Keys gather over repeated uses and together with those of --api-key-file. Empty
              // pieces are skipped, because an empty key in the list would be a key that anyone
              // could present.
              for (const std::string& k : string_split_quoted_list(v)) {
                  if (!k.empty()) p.api_keys.push_back(k);
              }
          }).set_env("MUREL_API_KEY"));
    srv(O({"--api-key-file"}, "FNAME",
          "path to file containing API keys, one per line; lines starting with a hash are treated as comments "
          "(default: none)",
          [](P& p, S v) {
              std::string text;
              if (!fs_read_file(fs_path_from_utf8(v), text, false)) {
                  throw std::runtime_error(string_format("error: failed to open file '%s'\n", v.c_str()));
              }
              std::istringstream in(text);
              std::string line;
              // A hash marks a comment just as the first character of a line. Other lines are
              // taken whole, so blanks around a key become part of it. Empty lines are skipped,
              // among them one at the end of the file.
              while (std::getline(in, line)) {
                  if (!line.empty() && line[0] != '#') p.api_keys.push_back(line);
              }
          }).set_env("MUREL_ARG_API_KEY_FILE"));
    srv(O({"--ssl-key-file"}, "FNAME", "path to file a PEM-encoded SSL private key",
          [](P& p, S v) { p.ssl_file_key = v; }).set_env("MUREL_ARG_SSL_KEY_FILE"));
    srv(O({"--ssl-cert-file"}, "FNAME", "path to file a PEM-encoded SSL certificate",
          [](P& p, S v) { p.ssl_file_cert = v; }).set_env("MUREL_ARG_SSL_CERT_FILE"));
    add(O({"--chat-template-kwargs"}, "STRING",
          "sets additional params for the json template parser, must be a valid json object string, e.g. "
          "'{\"key1\":\"value1\",\"key2\":\"value2\"}'",
          [](P& p, S v) {
              // Each member of the object is kept on its own, with its value as JSON text:
              // {"k":"v"} stores "v" with its quotes under k, and a boolean becomes true or false.
              // The handlers of --reasoning and --reasoning-effort write the same map in the same
              // form.
              const common_json parsed = common_json::parse(v);
              for (auto it = parsed.begin(); it != parsed.end(); ++it) {
                  const std::string& key = it.key();
                  // The two names have options of their own, so a warning points there. It is just
                  // advice: the value is still stored below, and whichever of the two ways comes
                  // later on the command line decides.
                  if (key == "enable_thinking") {
                      common_log_msg(2, OVRA_LOG_LEVEL_WARN,
                                     "Setting 'enable_thinking' via --chat-template-kwargs is deprecated. Use --reasoning "
                                     "on / --reasoning off instead.\n");
                  } else if (key == "preserve_reasoning") {
                      common_log_msg(2, OVRA_LOG_LEVEL_WARN,
                                     "Setting 'preserve_reasoning' via --chat-template-kwargs is deprecated. Use "
                                     "--reasoning-preserve / --no-reasoning-preserve instead.\n");
                  }
                  p.default_template_kwargs[key] = it.value().dump(-1);
              }
          }).set_env("MUREL_ARG_CHAT_TEMPLATE_KWARGS").set_examples({12, 5}));
    srv(O({"-to", "--timeout"}, "N", string_format("server read/write timeout in seconds (default: %d)", d.read_timeout),
          [](P& p, int v) {
              // One option sets both directions; there is no separate setting for reading and
              // writing in this table.
              p.read_timeout = v;
              p.write_timeout = v;
          }).set_env("MUREL_ARG_TIMEOUT"));
    srv(O({"--sse-ping-interval"}, "N",
          string_format("server SSE ping interval in seconds (-1 = disabled, default: %d)", d.sse_ping_interval),
          [](P& p, int v) { p.sse_ping_interval = v; }).set_env("MUREL_ARG_SSE_PING_INTERVAL"));
    srv(O({"--threads-http"}, "N",
          string_format("number of threads used to process HTTP requests (default: %d)", d.n_threads_http),
          [](P& p, int v) { p.n_threads_http = v; }).set_env("MUREL_ARG_THREADS_HTTP"));
    srv(O({"--cache-prompt"}, {"--no-cache-prompt"},
          string_format("whether to enable prompt caching (default: %s)", ed(d.cache_prompt)),
          [](P& p, bool v) { p.cache_prompt = v; }).set_env("MUREL_ARG_CACHE_PROMPT"));

    // Server, chat template, reasoning and logging.
    srv(O({"--cache-reuse"}, "N",
          string_format("min chunk size to attempt reusing from the cache via KV shifting, requires prompt caching to "
                        "be enabled (default: %d)\n[(card)](docs/cache-reuse.md)",
                        d.n_cache_reuse),
          [](P& p, int v) { p.n_cache_reuse = v; }).set_env("MUREL_ARG_CACHE_REUSE"));
    srv(O({"--metrics"}, string_format("enable prometheus compatible metrics endpoint (default: %s)", ed(d.endpoint_metrics)),
          [](P& p) { p.endpoint_metrics = true; }).set_env("MUREL_ARG_ENDPOINT_METRICS"));
    srv(O({"--props"}, string_format("enable changing global properties via POST /props (default: %s)", ed(d.endpoint_props)),
          [](P& p) { p.endpoint_props = true; }).set_env("MUREL_ARG_ENDPOINT_PROPS"));
    srv(O({"--slots"}, {"--no-slots"}, string_format("expose slots monitoring endpoint (default: %s)", ed(d.endpoint_slots)),
          [](P& p, bool v) { p.endpoint_slots = v; }).set_env("MUREL_ARG_ENDPOINT_SLOTS"));
    // set_directory tests that the directory exists while options are parsed and adds the closing
    // slash. --media-path goes through the same helper, so both are stored in the same form.
    srv(O({"--slot-save-path"}, "PATH", "path to save slot kv cache (default: disabled)",
          [](P& p, S v) { set_directory(p.slot_save_path, v); }).set_env("MUREL_ARG_SLOT_SAVE_PATH"));
    srv(O({"--media-path"}, "PATH",
          "directory for loading local media files; files can be accessed via file:// URLs using relative paths "
          "(default: disabled)",
          [](P& p, S v) { set_directory(p.media_path, v); }));
    // Separate from the similar switch of the proxy: each lifts the limit for its own kind of
    // request, and giving one does not affect the other.
    srv(O({"--media-allow-private-urls"},
          "allow media URLs that point to local or private addresses (default: only public addresses)",
          [](P& p) { p.media_allow_private_urls = true; }).set_env("MUREL_ARG_MEDIA_ALLOW_PRIVATE_URLS"));
    srv(O({"--models-dir"}, "PATH", "directory containing models for the router server (default: disabled)",
          [](P& p, S v) { p.models_dir = v; }).set_env("MUREL_ARG_MODELS_DIR"));
    srv(O({"--models-preset"}, "PATH", "path to INI file containing model presets for the router server (default: disabled)",
          [](P& p, S v) { p.models_preset = v; }).set_env("MUREL_ARG_MODELS_PRESET"));
    // 0 means no limit here, so a router that should load nothing by itself has to be set up with
    // --no-models-autoload and not with this number.
    srv(O({"--models-max"}, "N",
          string_format("for router server, maximum number of models to load simultaneously (default: %d, 0 = unlimited)",
                        d.models_max),
          [](P& p, int v) { p.models_max = v; }).set_env("MUREL_ARG_MODELS_MAX"));
    srv(O({"--models-memory-margin"}, "N",
          string_format("for router server, MiB of device memory to keep free per device, unload LRU models until a "
                        "new one fits (default: %d, 0 = disabled)",
                        d.models_memory_margin),
          [](P& p, int v) { p.models_memory_margin = v; }).set_env("MUREL_ARG_MODELS_MEMORY_MARGIN"));
    srv(O({"--models-autoload"}, {"--no-models-autoload"},
          string_format("for router server, whether to automatically load models (default: %s)", ed(d.models_autoload)),
          [](P& p, bool v) { p.models_autoload = v; }).set_env("MUREL_ARG_MODELS_AUTOLOAD"));
    // The prologue turns this off for two of the ids that can use the option, so the default shown
    // in the help differs from program to program.
    add(O({"--jinja"}, {"--no-jinja"},
          string_format("whether to use jinja template engine for chat (default: %s)", ed(d.use_jinja)),
          [](P& p, bool v) { p.use_jinja = v; }).set_env("MUREL_ARG_JINJA").set_examples({4, 5, 12, 15}));
    auto chat = [&](common_option o) { add(std::move(o.set_examples({4, 5, 12}))); };
    // The name is converted when the option is read, so the help list and
    // reasoning_format_from_name have to know the same words.
    chat(O({"--reasoning-format"}, "FORMAT",
           "controls whether thought tags are allowed and/or extracted from the response, and in which format they're "
           "returned; one of:\n- none: leaves thoughts unparsed in `message.content`\n- auto: same as deepseek\n- "
           "deepseek: puts thoughts in `message.reasoning_content`\n- deepseek-legacy: keeps `<think>` tags in "
           "`message.content` while also populating `message.reasoning_content`\n(default: auto)",
           [](P& p, S v) { p.reasoning_format = reasoning_format_from_name(v); }).set_env("MUREL_ARG_THINK"));
    chat(O({"-rea", "--reasoning"}, "[on|off|auto]",
           "Use reasoning/thinking in the chat ('on', 'off', or 'auto', default: 'auto' (detect from template))",
           [](P& p, S v) {
               // On and off are recorded twice, as a number for the program and as the text true
               // or false for the chat template, because a template sees just the arguments of the
               // map. -1 stands for detection from the template.
               if (common_value_is_true(v)) {
                   p.enable_reasoning = 1;
                   p.default_template_kwargs["enable_thinking"] = "true";
               } else if (common_value_is_false(v)) {
                   p.enable_reasoning = 0;
                   p.default_template_kwargs["enable_thinking"] = "false";
               } else if (v == "auto" || v == "-1") {
                   p.enable_reasoning = -1;
               } else {
                   throw std::invalid_argument(string_format("error: unknown value for --reasoning: '%s'\n", v.c_str()));
               }
           }).set_env("MUREL_ARG_REASONING"));
    chat(O({"--reasoning-effort"}, "LEVEL",
           "reasoning effort passed to the chat template: default (leave it to the template), minimal, low, medium, "
           "high, xhigh or max",
           [](P& p, S v) {
               // default removes the entry, which differs from storing an empty text: without the
               // key the template applies its own rule. Other words are stored as a quoted JSON
               // string and not compared with the levels in the help.
               if (v == "default") p.default_template_kwargs.erase("reasoning_effort");
               else p.default_template_kwargs["reasoning_effort"] = json_quote(v);
           }).set_env("MUREL_ARG_REASONING_EFFORT"));
    chat(O({"--reasoning-budget"}, "N",
           "token budget for thinking: -1 for unrestricted, 0 for immediate end, N>0 for token budget (default: -1)",
           [](P& p, int v) {
               // -1 means no limit and 0 an immediate end, so just numbers below -1 are refused.
               if (v < -1) throw std::invalid_argument("invalid value");
               p.sampling.reasoning_budget = v;
           }).set_env("MUREL_ARG_THINK_BUDGET"));
    chat(O({"--reasoning-budget-message"}, "MESSAGE",
           "message injected before the end-of-thinking tag when the reasoning budget is exhausted (default: none)",
           [](P& p, S v) { p.sampling.reasoning_budget_message = v; }).set_env("MUREL_ARG_THINK_BUDGET_MESSAGE"));
    chat(O({"--reasoning-preserve"}, {"--no-reasoning-preserve"},
           "preserve reasoning trace in the full history, not just the last assistant message (default: enabled)\n"
           "compatible with certain templates having 'supports_preserve_reasoning' capability",
           [](P& p, bool v) {
               // The value is JSON text like the other entries of the map. The extra flag notes
               // that the user decided, which keeps an explicit choice apart from the default that
               // the help calls enabled.
               p.default_template_kwargs["preserve_reasoning"] = v ? "true" : "false";
               p.reasoning_preserve_set = true;
           }).set_env("MUREL_ARG_REASONING_PRESERVE"));
    // Static, so the listing is produced on the first call and reused. It appears in the help of
    // both template options below.
    static const std::string builtin_templates = common_builtin_template_list_text();
    add(O({"--chat-template"}, "JINJA_TEMPLATE",
          string_format("set custom jinja chat template (default: template taken from model's metadata)\nif "
                        "suffix/prefix are specified, template will be disabled\nonly commonly used templates are "
                        "accepted (unless --jinja is set before this flag):\nlist of built-in templates:\n%s",
                        builtin_templates.c_str()),
          [](P& p, S v) { p.chat_template = v; }).set_env("MUREL_ARG_CHAT_TEMPLATE").set_examples({4, 5, 12, 15}));
    // Reads the file at once and stores its text in the field of --chat-template, so a program
    // sees no difference between the two and the later one wins. One difference to --file: no
    // closing newline is removed here.
    chat(O({"--chat-template-file"}, "JINJA_TEMPLATE_FILE",
           string_format("set custom jinja chat template file (default: template taken from model's metadata)\nif "
                         "suffix/prefix are specified, template will be disabled\nonly commonly used templates are "
                         "accepted (unless --jinja is set before this flag):\nlist of built-in templates:\n%s",
                         builtin_templates.c_str()),
           [](P& p, S v) { p.chat_template = common_read_file_text(v); }).set_env("MUREL_ARG_CHAT_TEMPLATE_FILE"));
    chat(O({"--skip-chat-parsing"}, {"--no-skip-chat-parsing"},
           "force a pure content parser, even if a Jinja template is specified (default: disabled)",
           [](P& p, bool v) { p.skip_chat_parsing = v; }).set_env("MUREL_ARG_SKIP_CHAT_PARSING"));
    srv(O({"--prefill-assistant"}, {"--no-prefill-assistant"},
          "whether to prefill the assistant's response if the last message is an assistant message (default: enabled)",
          [](P& p, bool v) { p.prefill_assistant = v; }).set_env("MUREL_ARG_PREFILL_ASSISTANT"));
    srv(O({"-sps", "--slot-prompt-similarity"}, "SIMILARITY",
          string_format("how much the prompt of a request must match the prompt of a slot in order to use that slot "
                        "(default: %.2f, 0.0 = disabled)\n",
                        d.slot_prompt_similarity),
          [](P& p, S v) { p.slot_prompt_similarity = to_f(v); }));
    srv(O({"--lora-init-without-apply"}, "load LoRA adapters without applying them (apply later via POST /lora-adapters)",
          [](P& p) { p.lora_init_without_apply = true; }));
    srv(O({"--sleep-idle-seconds"}, "SECONDS",
          string_format("number of seconds of idleness after which the server will sleep (default: %d; -1 = disabled)",
                        d.sleep_idle_seconds),
          [](P& p, int v) {
              // Leaves -1 for off and whole seconds from 1 upwards. 0 would mean sleeping without
              // any idle time and is refused.
              if (v == 0 || v < -1) throw std::invalid_argument("invalid value: cannot be 0 or less than -1");
              p.sleep_idle_seconds = v;
          }));
    add(O({"--simple-io"}, "use basic IO for better compatibility in subprocesses and limited consoles",
          [](P& p) { p.simple_io = true; }).set_examples({4, 5}));
    auto cvec = [&](common_option o) { add(std::move(o.set_examples({13}))); };
    cvec(O({"--positive-file"}, "FNAME",
           string_format("positive prompts file, one prompt per line (default: '%s')", d.cvector_positive_file.c_str()),
           [](P& p, S v) { p.cvector_positive_file = v; }));
    cvec(O({"--negative-file"}, "FNAME",
           string_format("negative prompts file, one prompt per line (default: '%s')", d.cvector_negative_file.c_str()),
           [](P& p, S v) { p.cvector_negative_file = v; }));
    cvec(O({"--pca-batch"}, "N", string_format("batch size used for PCA. Larger batch runs faster, but uses more memory (default: %d)", d.n_pca_batch),
           [](P& p, int v) { p.n_pca_batch = v; }));
    cvec(O({"--pca-iter"}, "N", string_format("number of iterations used for PCA (default: %d)", d.n_pca_iterations),
           [](P& p, int v) { p.n_pca_iterations = v; }));
    // Stored as the position, pca 0 and mean 1.
    cvec(O({"--method"}, "{pca, mean}", "dimensionality reduction method to be used (default: pca)",
           [](P& p, S v) { p.cvector_dimre_method = word_index(v, {"pca", "mean"}); }));
    // The same flag as the imatrix row above, with other words and for another program id. The
    // field is a boolean, so the position in the list is compared with 1, which is jsonl.
    add(O({"--output-format"}, "{md,jsonl}", "output format for batched-bench results (default: md)",
          [](P& p, S v) { p.batched_bench_output_jsonl = word_index(v, {"md", "jsonl"}) == 1; }).set_examples({11}));
    // The logging rows act on the one logger of the process as soon as they are met and leave the
    // parameters alone. Messages written while later options are parsed already follow them, so
    // their place on the command line matters.
    add(O({"--log-disable"}, "Log disable", [](P&) { common_log_pause(common_log_instance()); }));
    add(O({"--log-file"}, "FNAME", "Log to file",
          [](P&, S v) { common_log_set_file(common_log_instance(), v.c_str()); }).set_env("MUREL_ARG_LOG_FILE"));
    // Sets a variable shared by the whole process instead of a field of the parameters, so it
    // holds for each set of parameters in this program.
    add(O({"--log-jsonl"}, {"--no-log-jsonl"},
          "Log as JSONL (one JSON object per line) to stdout, this also disables colored logging (default: disabled)",
          [](P&, bool v) { common_log_jsonl = v; }).set_env("MUREL_ARG_LOG_JSONL"));
    add(O({"--log-prompts-dir"}, "PATH",
          "Log prompts to directory (auto-created if not present; only used for debugging, default: disabled)",
          [](P& p, S v) {
              p.prompts_log_dir = v;
              // Failing to create the directory is a warning and not an error, since the prompt
              // log is an aid for debugging; the path stays set. The error text has to be fetched
              // right away, before another system call can replace it.
              if (!fs_make_dirs(fs_path_from_utf8(v))) {
                  ovra_plat_log_printf("warning: failed to create prompts-log-dir '%s': %s\n", v.c_str(),
                          ovra_plat_last_error_text());
              }
          }).set_examples({5, 12}));
    add(O({"--log-colors"}, "[on|off|auto]",
          "Set colored logging ('on', 'off', or 'auto', default: 'auto')\n'auto' enables colors when output is to a terminal",
          [](P&, S v) {
              // Resolved to 1, 0 or -1 in a local variable first, so a word that is not known
              // throws before the logger has been changed.
              int colors;
              if (common_value_is_true(v)) colors = 1;
              else if (common_value_is_false(v)) colors = 0;
              else if (v == "auto" || v == "-1") colors = -1;
              else throw std::invalid_argument(string_format("error: unknown value for --log-colors: '%s'\n", v.c_str()));
              common_log_set_colors(common_log_instance(), colors);
          }).set_env("MUREL_ARG_LOG_COLORS"));
    add(O({"-v", "--verbose", "--log-verbose"}, "Set verbosity level to infinity (i.e. log all messages, useful for debugging)",
          [](P& p) {
              // The number is kept in the parameters and also given to the logger at once. Both
              // are needed: the logger filters from now on, and the field carries the choice to
              // code that reads the parameters. --verbosity does the same with its own number.
              p.verbosity = INT32_MAX;
              common_log_set_verbosity(INT32_MAX);
          }));
    add(O({"--offline"}, "Offline mode: forces use of cache, prevents network access",
          [](P& p) { p.offline = true; }).set_env("MUREL_ARG_OFFLINE").set_examples({2, 24, 25}));
    add(O({"-lv", "--verbosity", "--log-verbosity"}, "N",
          string_format("Set the verbosity threshold. Messages with a higher verbosity will be ignored. Values:\n - 0: "
                        "generic output\n - 1: error\n - 2: warning\n - 3: info\n - 4: trace (more info)\n - 5: "
                        "debug\n(default: %d)\n",
                        d.verbosity),
          [](P& p, int v) {
              p.verbosity = v;
              common_log_set_verbosity(v);
          }).set_env("MUREL_ARG_LOG_VERBOSITY"));
    add(O({"--log-prefix"}, {"--no-log-prefix"}, "Enable prefix in log messages",
          [](P&, bool v) { common_log_set_prefix(common_log_instance(), v); }).set_env("MUREL_ARG_LOG_PREFIX"));
    add(O({"--log-timestamps"}, {"--no-log-timestamps"}, "Enable timestamps in log messages",
          [](P&, bool v) { common_log_set_timestamps(common_log_instance(), v); }).set_env("MUREL_ARG_LOG_TIMESTAMPS"));

    // Speculative decoding.
    auto spec = [&](common_option o) { o.is_speculative = true; add(std::move(o)); };
    // A short name for the draft defaults quoted in the help texts below. It refers into params
    // and is used just while the rows are built.
    common_params_speculative_draft const& dd = d.speculative.draft;
    spec(O({"--spec-draft-hf", "-hfd", "-hfrd", "--hf-repo-draft"}, "<user>/<model>[:quant]",
           "Same as --hf-repo, but for the draft model (default: unused)",
           [](P& p, S v) { p.speculative.draft.model.hf_repo = v; }).set_examples({3, 5, 12}).set_env("MUREL_ARG_SPEC_DRAFT_HF_REPO"));
    // Resolves zero and negative numbers to the hardware threads like --threads. The draft model
    // has its own thread settings, one set for generation and one for batches, so the options of
    // the main model do not write here.
    spec(O({"--spec-draft-threads", "-td", "--threads-draft"}, "N",
           "number of threads to use during generation (default: same as --threads)",
           [](P& p, int v) { p.speculative.draft.cpuparams.n_threads = hw_threads_if_unset(v); }).set_examples({3, 5, 12}));
    spec(O({"--spec-draft-threads-batch", "-tbd", "--threads-batch-draft"}, "N",
           "number of threads to use during batch and prompt processing (default: same as --threads-draft)",
           [](P& p, int v) { p.speculative.draft.cpuparams_batch.n_threads = hw_threads_if_unset(v); }).set_examples({3, 5, 12}));
    // Mask and range of the draft model share one cpumask, as for the main model, and the batch
    // versions further down use that of the batch settings. An affinity given for one of the four
    // sets does not reach the others through these handlers.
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
    // Parsed by the same function as --override-tensor but into the list of the draft model, so an
    // override for the main model has to be repeated if it should hold for both.
    spec(O({"--spec-draft-override-tensor", "-otd", "--override-tensor-draft"}, "<tensor name pattern>=<buffer type>,...",
           "override tensor buffer type for draft model",
           [](P& p, S v) { common_parse_tensor_overrides(v, p.speculative.draft.tensor_buft_overrides); })
             .set_examples({3, 5, 12}));
    // Uses the same tensor pattern as --cpu-moe; the two differ just in the list they extend.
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
               // 0 is accepted and stands for drafting no tokens; a negative number is refused.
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
               // 0 is allowed because the help gives it a meaning of its own, the batch size of
               // the main context.
               if (v < 0) throw std::invalid_argument("invalid value");
               p.speculative.draft.n_ubatch = v;
           }).set_examples({3, 5, 12}).set_env("MUREL_ARG_SPEC_DRAFT_N_UBATCH"));
    spec(O({"--spec-synth-len"}, "L", "target mean synthetic acceptance length, including the target token (benchmarking only)",
           [](P& p, S v) {
               // The whole text has to be a number, so a typing error such as 2.5x is refused and
               // not read as 2.5. The value -1 is refused too.
               const double len = strict_double(v);
               if (len == -1.0) throw std::invalid_argument("invalid value");
               p.speculative.synth_len = len;
           }).set_examples({5, 12}).set_env("MUREL_ARG_SPEC_SYNTH_LEN"));
    spec(O({"--spec-synth-rates"}, "P0,P1,...",
           "comma-separated unconditional per-position synthetic acceptance probabilities (benchmarking only)",
           [](P& p, S v) {
               // The rates are gathered in a local list, so a piece that does not parse leaves the
               // former rates as they were. On success the whole list is replaced, in contrast to
               // the options that append.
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
               // The two words are tested by hand instead of through word_index so that the
               // message can name the choices.
               if (v == "greedy") p.speculative.draft.probabilistic = false;
               else if (v == "probabilistic") p.speculative.draft.probabilistic = true;
               else throw std::invalid_argument("invalid value, must be one of: greedy, probabilistic");
           }).set_examples({3, 5, 12}).set_env("MUREL_ARG_SPEC_DRAFT_SAMPLING"));
    // Stores devices for the draft model alone. When the option is absent the list keeps its
    // default, and the help says that the main model's devices are then used.
    spec(O({"--spec-draft-device", "-devd", "--device-draft"}, "<dev1,dev2,..>",
           "comma-separated list of devices to use for offloading the draft model (none = don't offload, default: "
           "follows --device)\nuse --list-devices to see a list of available devices",
           [](P& p, S v) { p.speculative.draft.devices = common_parse_device_names(v); }).set_examples({3, 5, 12}));
    // The help below can express just auto and all as the default. A default of, say, 20 layers
    // would be shown as all, so the assertion stops a change of that default until the text is
    // extended as well.
    OVRA_ASSERT(params.speculative.draft.n_gpu_layers < 0);
    spec(O({"--spec-draft-ngl", "-ngld", "--gpu-layers-draft", "--n-gpu-layers-draft"}, "N",
           string_format("max. number of draft model layers to store in VRAM, either an exact number, 'auto', or "
                         "'all' (default: %s)",
                         dd.n_gpu_layers == -1 ? "auto" : "all"),
           [](P& p, S v) {
               // Uses the same codes as --gpu-layers, -1 for auto and -2 for all, and gives the
               // same warning under its own option name.
               p.speculative.draft.n_gpu_layers = parse_layers(v);
               warn_no_gpu("--gpu-layers-draft");
           }).set_examples({3, 5, 12}).set_env("MUREL_ARG_N_GPU_LAYERS_DRAFT"));
    spec(O({"--spec-draft-model", "-md", "--model-draft"}, "FNAME", "draft model for speculative decoding (default: unused)",
           [](P& p, S v) {
               // The value is stored as local path and as hub file name, because one option serves
               // both cases: alone it is a path, and beside --spec-draft-hf it can name the file
               // inside the repository. --hf-file has no counterpart of its own for the draft
               // model in this table.
               p.speculative.draft.model.path = v;
               p.speculative.draft.model.hf_file = v;
           }).set_examples({3, 5, 10, 12}).set_env("MUREL_ARG_SPEC_DRAFT_MODEL"));
    // Static, since a bare pointer to its characters is handed over as the value hint and the
    // table outlives this call. With a local string that pointer would be dangling if the option
    // kept it.
    static const std::string all_types = spec_all_types_str();
    spec(O({"--spec-type"}, all_types.c_str(),
           string_format("comma-separated list of types of speculative decoding to use (default: %s)\n",
                         spec_types_to_str(d.speculative.types).c_str()),
           [](P& p, S v) {
               // The ids are added to the types already asked for, for example by --spec-default,
               // and do not replace them. The list is translated completely before it is added, so
               // an unknown name changes nothing.
               const std::vector<int32_t> ids = spec_types_from_names(string_split_by_char(v, ','));
               p.speculative.types.insert(p.speculative.types.end(), ids.begin(), ids.end());
           }).set_examples({3, 5, 12}).set_env("MUREL_ARG_SPEC_TYPE"));
    // A shorter way to add the integer options for n-gram drafting, with the same value hint and
    // ids for each. The handler is a plain function pointer, so a lambda passed here must not
    // capture anything.
    auto ngram = [&](std::vector<const char*> names, std::string help, void (*h)(P&, int)) {
        spec(O(std::move(names), "N", std::move(help), h).set_examples({3, 5, 12}));
    };
    const auto& sp = d.speculative;
    ngram({"--spec-ngram-mod-n-min"},
          string_format("minimum number of ngram tokens to use for ngram-based speculative decoding (default: %d)", sp.ngram_mod_n_min),
          [](P& p, int v) {
              // Both limits accept 0 and 1024. The minimum and the maximum are checked one by one,
              // and a minimum above the maximum is not noticed here, since the other option may
              // still follow on the command line.
              if (v < 0 || v > 1024) throw std::invalid_argument("ngram n-min must be between 0 and 1024 inclusive");
              p.speculative.ngram_mod_n_min = v;
          });
    ngram({"--spec-ngram-mod-n-max"},
          string_format("maximum number of ngram tokens to use for ngram-based speculative decoding (default: %d)", sp.ngram_mod_n_max),
          [](P& p, int v) {
              if (v < 0 || v > 1024) throw std::invalid_argument("ngram n-max must be between 0 and 1024 inclusive");
              p.speculative.ngram_mod_n_max = v;
          });
    // The lookup length goes through the same range check as the lengths of the other n-gram
    // types, 1 to 1024, and gets the same wording in its message.
    ngram({"--spec-ngram-mod-n-match"}, string_format("ngram-mod lookup length (default: %d)", sp.ngram_mod_n_match),
          [](P& p, int v) { p.speculative.ngram_mod_n_match = ngram_size(v, "N"); });
// Makes three rows for one drafting type: lookup length, draft length and minimum hits. It is a
// macro because the handlers may not capture, so the member to write has to be part of the code
// itself; the flag and the label are joined to the neighbouring literals by the compiler. With
// "simple" the first row is --spec-ngram-simple-size-n.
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
    // The removed spellings stay in the table so that an old command line, or an old environment
    // variable, is answered with the name of the replacement instead of a message about an unknown
    // option. The handler ignores the number and touches no parameter.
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

    // Audio, diffusion, training and debugging.
    add(O({"--tts-lang"}, "FNAME", "language (ISO 639-1) for audio generation\nsee docs/multimodal/tts.md for per-model usage notes",
          [](P& p, S v) { p.tts_lang = v; }).set_examples({12, 18}));
    add(O({"--tts-voice"}, "VOICE", "voice for audio generation (model-dependent)\nsee docs/multimodal/tts.md for per-model usage notes",
          [](P& p, S v) { p.tts_voice = v; }).set_examples({12, 18}));
    add(O({"--tts-speaker-file"}, "FNAME", "speaker file path for audio generation",
          [](P& p, S v) { p.tts_speaker_file = v; }).set_examples({18}));
    add(O({"--tts-speaker-text"}, "TEXT", "transcript of the speaker file, for models that need it to clone the voice",
          [](P& p, S v) { p.tts_speaker_text = v; }).set_examples({18}));
    // Rows for the program with id 19. The numbers are stored as given, without range checks.
    auto diff = [&](common_option o) { add(std::move(o.set_examples({19}))); };
    diff(O({"--diffusion-steps"}, "N", string_format("number of diffusion steps (default: %d)", d.diffusion_steps),
           [](P& p, int v) { p.diffusion_steps = v; }));
    diff(O({"--diffusion-visual"},
           string_format("enable visual diffusion mode (show progressive generation) (default: %s)", tf(d.diffusion_visual)),
           [](P& p) { p.diffusion_visual = true; }));
    diff(O({"--diffusion-eps"}, "F", string_format("epsilon for timesteps (default: %.6f)", d.diffusion_eps),
           [](P& p, S v) { p.diffusion_eps = to_f(v); }));
    // The help maps the numbers to algorithm names by hand, so a change of the numbering has to be
    // repeated in this text.
    diff(O({"--diffusion-algorithm"}, "N",
           string_format("diffusion algorithm: 0=DIFFUSION_ALGORITHM_ORIGIN, 1=DIFFUSION_ALGORITHM_ENTROPY_BASED, "
                         "2=DIFFUSION_ALGORITHM_MARGIN_BASED, 3=DIFFUSION_ALGORITHM_RANDOM, "
                         "4=DIFFUSION_ALGORITHM_CONFIDENCE_BASED (default: %d)",
                         d.diffusion_algorithm),
           [](P& p, int v) { p.diffusion_algorithm = v; }));
    diff(O({"--diffusion-alg-temp"}, "F", string_format("dream algorithm temperature (default: %.3f)", d.diffusion_alg_temp),
           [](P& p, S v) { p.diffusion_alg_temp = to_f(v); }));
    diff(O({"--diffusion-block-length"}, "N",
           string_format("llada block length for generation (default: %d)", d.diffusion_block_length),
           [](P& p, int v) { p.diffusion_block_length = v; }));
    diff(O({"--diffusion-cfg-scale"}, "F",
           string_format("llada classifier-free guidance scale (default: %.3f)", d.diffusion_cfg_scale),
           [](P& p, S v) { p.diffusion_cfg_scale = to_f(v); }));
    // Read as a number although the setting is a switch: 0 turns the noise off and any other value
    // turns it on.
    diff(O({"--diffusion-add-gumbel-noise"}, "F",
           string_format("add gumbel noise to the logits if temp > 0.0 (default: %s)", tf(d.diffusion_add_gumbel_noise)),
           [](P& p, S v) { p.diffusion_add_gumbel_noise = to_f(v) != 0.0f; }));
    auto train = [&](common_option o) { add(std::move(o.set_examples({20}))); };
    train(O({"-lr", "--learning-rate"}, "ALPHA",
            string_format("adamw or sgd optimizer alpha (default: %.2g); note: sgd alpha recommended ~10x (no momentum)",
                          d.lr.lr0),
            [](P& p, S v) { p.lr.lr0 = to_f(v); }));
    // This limit and the number of decay epochs work together, as both help texts say: without a
    // positive decay length the rate has nothing to fall towards.
    train(O({"-lr-min", "--learning-rate-min"}, "ALPHA",
            string_format("(if >0) final learning rate after decay (if -decay-epochs is set, default=%.2g)", d.lr.lr_min),
            [](P& p, S v) { p.lr.lr_min = to_f(v); }));
    train(O({"-decay-epochs", "--learning-rate-decay-epochs"}, "ALPHA",
            string_format("(if >0) decay learning rate to -lr-min after this many epochs (exponential decay, default=%.2g)",
                          d.lr.decay_epochs),
            [](P& p, S v) { p.lr.decay_epochs = to_f(v); }));
    train(O({"-wd", "--weight-decay"}, "WD",
            string_format("adamw or sgd optimizer weight decay (0 is off; recommend very small e.g. 1e-9) (default: %.2g).",
                          d.lr.wd),
            [](P& p, S v) { p.lr.wd = to_f(v); }));
    train(O({"-val-split", "--val-split"}, "FRACTION",
            string_format("fraction of data to use as validation set for training (default: %.2g).", d.val_split),
            [](P& p, S v) { p.val_split = to_f(v); }));
    train(O({"-epochs", "--epochs"}, "N", string_format("optimizer max # of epochs (default: %d)", (int)d.lr.epochs),
            [](P& p, int v) { p.lr.epochs = (uint32_t)v; }));
    train(O({"-opt", "--optimizer"}, "sgd|adamw", "adamw or sgd", [](P& p, S v) {
        // The lookup answers 2 for a name it does not know, which is tested after the value has
        // been stored. If a further optimizer is added, that number has to remain the one for
        // unknown names or this test has to change.
        p.optimizer = common_optimizer_from_name(v.c_str());
        if (p.optimizer == 2) throw std::invalid_argument("invalid --optimizer, valid options: adamw, sgd");
    }));
    add(O({"--check"}, string_format("check rather than generate results (default: %s)", tf(d.check)),
          [](P& p) { p.check = true; }).set_examples({22}));
    add(O({"--save-logits"}, string_format("save final logits to files for verification (default: %s)", tf(d.save_logits)),
          [](P& p) { p.save_logits = true; }).set_examples({1}));
    add(O({"--logits-output-dir"}, "PATH",
          string_format("directory for saving logits output files (default: %s)", d.logits_output_dir.c_str()),
          [](P& p, S v) { p.logits_output_dir = v; }).set_examples({1}));
    // Patterns gather over repeated uses and are kept as text; they are not compiled here, so a
    // malformed expression is not noticed at this point.
    add(O({"--tensor-filter"}, "REGEX", "filter tensor names for debug output (regex pattern, can be specified multiple times)",
          [](P& p, S v) { p.tensor_filter.push_back(v); }).set_examples({1}));

    // Model presets: a known hub model with settings that suit it.
#define VT_PRESET_REPO(name) COMMON_PRESET_ORG "/" name
    add(O({"--embd-gemma-default"}, "use default EmbeddingGemma model (note: can download weights from the internet)",
          [](P& p) {
              // A preset is nothing but a group of assignments made at its place on the command
              // line. Options after it change single values, for example --port, while values
              // given before it are overwritten. The repository name is joined from literals at
              // compile time.
              p.model.hf_repo = VT_PRESET_REPO("embeddinggemma-300M-qat-q4_0-OKTO");
              p.model.hf_file = "embeddinggemma-300M-qat-Q4_0.okto";
              p.port = 8011;
              p.n_ubatch = 2048;
              p.n_batch = 2048;
              p.n_parallel = 32;
              p.n_ctx = 65536;
              p.verbose_prompt = true;
              p.embedding = true;
          }).set_examples({6, 12}));
// One body for the presets that fill in code. with_draft is a literal true or false at each use,
// so a preset either names the small draft model too or leaves the draft settings as they are. The
// context size 0 asks for that of the model.
#define VT_FIM_PRESET(flag, label, repo, file, with_draft)                                                                \
    add(O({flag}, label " (note: can download weights from the internet)", [](P& p) {                                 \
            p.model.hf_repo = VT_PRESET_REPO(repo);                                                                    \
            p.model.hf_file = file;                                                                                    \
            if (with_draft) {                                                                                          \
                p.speculative.draft.model.hf_repo = VT_PRESET_REPO("Qwen2.5-Coder-0.5B-Q8_0-OKTO");                    \
                p.speculative.draft.model.hf_file = "qwen2.5-coder-0.5b-q8_0.okto";                                    \
            }                                                                                                          \
            p.port = 8012;                                                                                             \
            p.n_ubatch = 1024;                                                                                         \
            p.n_batch = 1024;                                                                                          \
            p.n_ctx = 0;                                                                                               \
            p.n_cache_reuse = 256;                                                                                     \
        }).set_examples({12}));
    // Just the two rows whose flags end in -spec pass true and so load a draft model beside the
    // main one. All rows of this group share port, batch sizes and cache reuse, so giving two of
    // them leaves the model of the later one; the draft of an earlier one would stay set.
    VT_FIM_PRESET("--fim-qwen-1.5b-default", "use default Qwen 2.5 Coder 1.5B", "Qwen2.5-Coder-1.5B-Q8_0-OKTO",
                  "qwen2.5-coder-1.5b-q8_0.okto", false)
    VT_FIM_PRESET("--fim-qwen-3b-default", "use default Qwen 2.5 Coder 3B", "Qwen2.5-Coder-3B-Q8_0-OKTO",
                  "qwen2.5-coder-3b-q8_0.okto", false)
    VT_FIM_PRESET("--fim-qwen-7b-default", "use default Qwen 2.5 Coder 7B", "Qwen2.5-Coder-7B-Q8_0-OKTO",
                  "qwen2.5-coder-7b-q8_0.okto", false)
    VT_FIM_PRESET("--fim-qwen-7b-spec", "use Qwen 2.5 Coder 7B + 0.5B draft for speculative decoding",
                  "Qwen2.5-Coder-7B-Q8_0-OKTO", "qwen2.5-coder-7b-q8_0.okto", true)
    VT_FIM_PRESET("--fim-qwen-14b-spec", "use Qwen 2.5 Coder 14B + 0.5B draft for speculative decoding",
                  "Qwen2.5-Coder-14B-Q8_0-OKTO", "qwen2.5-coder-14b-q8_0.okto", true)
    VT_FIM_PRESET("--fim-qwen-30b-default", "use default Qwen 3 Coder 30B A3B Instruct",
                  "Qwen3-Coder-30B-A3B-Instruct-Q8_0-OKTO", "qwen3-coder-30b-a3b-instruct-q8_0.okto", false)
#undef VT_FIM_PRESET
#define VT_OSS_PRESET(flag, label, repo, file)                                                                         \
    add(O({flag}, label " (note: can download weights from the internet)", [](P& p) {                                 \
            p.model.hf_repo = VT_PRESET_REPO(repo);                                                                    \
            if (*file) p.model.hf_file = file;                                                                         \
            p.port = 8013;                                                                                             \
            p.n_ubatch = 2048;                                                                                         \
            p.n_batch = 32768;                                                                                         \
            p.n_parallel = 2;                                                                                          \
            p.n_ctx = 262144;                                                                                          \
            p.sampling.temp = 1.0f;                                                                                    \
            p.sampling.top_p = 1.0f;                                                                                   \
            p.sampling.top_k = 0;                                                                                      \
            p.sampling.min_p = 0.01f;                                                                                  \
            p.use_jinja = true;                                                                                        \
        }).set_examples({5, 12}));
    VT_OSS_PRESET("--gpt-oss-20b-default", "use gpt-oss-20b", "gpt-oss-20b-OKTO", "gpt-oss-20b-mxfp4.okto")
    VT_OSS_PRESET("--gpt-oss-120b-default", "use gpt-oss-120b", "gpt-oss-120b-OKTO", "")
#undef VT_OSS_PRESET
#define VT_VISION_PRESET(flag, label, repo)                                                                            \
    add(O({flag}, label " (note: can download weights from the internet)", [](P& p) {                                 \
            p.model.hf_repo = VT_PRESET_REPO(repo);                                                                    \
            p.port = 8014;                                                                                             \
            p.n_ctx = 0;                                                                                               \
            p.use_jinja = true;                                                                                        \
        }).set_examples({5, 12}));
    VT_VISION_PRESET("--vision-gemma-4b-default", "use Gemma 3 4B QAT", "gemma-3-4b-it-qat-OKTO")
    VT_VISION_PRESET("--vision-gemma-12b-default", "use Gemma 3 12B QAT", "gemma-3-12b-it-qat-OKTO")
#undef VT_VISION_PRESET
#undef VT_PRESET_REPO
    add(O({"--spec-default"}, "enable default speculative decoding config", [](P& p) {
        // Adds its type to the list, so it can stand beside --spec-type or a draft model, and sets
        // the three lengths together: a lookup of 24 tokens and drafts of 48 to 64. These values
        // lie within the ranges that the single options check, and such an option given later
        // replaces its value.
        p.speculative.types.push_back(COMMON_SPECULATIVE_TYPE_NGRAM_MOD);
        p.speculative.ngram_mod_n_match = 24;
        p.speculative.ngram_mod_n_min = 48;
        p.speculative.ngram_mod_n_max = 64;
    }).set_examples({5, 12}));

    // The context can leave this function because the handlers stored in it capture nothing: the
    // helper lambdas that refer to locals were used just while the rows were added, and the text
    // passed as a bare pointer is static.
    return ctx;
}
