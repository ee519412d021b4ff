// The option layer: one record a command-line option, the table of one
// program, the parse from environment and command line into common_params,
// the usage and completion printers and the shared value parsers.
#pragma once

#include "common.h"
#include "download.h"
#include "http.h"  // common_url, common_parse_url

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// Example ids with a meaning inside the option layer.
enum : int32_t {
    COMMON_EXAMPLE_SHARED = 2,   // options of every program
    COMMON_EXAMPLE_LM_WORKER = 3,
    COMMON_EXAMPLE_ISOLATED = 24,  // receives no shared options
};

struct common_option {
    std::set<int32_t> examples = {COMMON_EXAMPLE_SHARED};
    std::set<int32_t> excludes;
    std::vector<const char*> names;
    std::vector<const char*> negated_names;
    const char* value_hint = nullptr;
    const char* value_hint_2 = nullptr;
    const char* env = nullptr;
    std::string help;
    bool is_sampling = false;
    bool is_speculative = false;
    bool is_preset_only = false;

    void (*handler_void)(common_params&) = nullptr;
    void (*handler_string)(common_params&, const std::string&) = nullptr;
    void (*handler_two_strings)(common_params&, const std::string&, const std::string&) = nullptr;
    void (*handler_int)(common_params&, int) = nullptr;
    void (*handler_bool)(common_params&, bool) = nullptr;

    common_option() = default;
    // boolean
    common_option(std::vector<const char*> names_, std::vector<const char*> negated, std::string help_,
                  void (*h)(common_params&, bool));
    // value-less
    common_option(std::vector<const char*> names_, std::string help_, void (*h)(common_params&));
    // two values
    common_option(std::vector<const char*> names_, const char* hint, const char* hint2, std::string help_,
                  void (*h)(common_params&, const std::string&, const std::string&));
    // one value
    common_option(std::vector<const char*> names_, const char* hint, std::string help_,
                  void (*h)(common_params&, const std::string&));
    // integer
    common_option(std::vector<const char*> names_, const char* hint, std::string help_,
                  void (*h)(common_params&, int));

    common_option& set_examples(std::initializer_list<int32_t> ids);
    common_option& set_excludes(std::initializer_list<int32_t> ids);
    common_option& set_env(const char* name);
    common_option& set_sampling() { is_sampling = true; return *this; }
    common_option& set_speculative() { is_speculative = true; return *this; }

    bool has_example(int32_t id) const { return examples.count(id) != 0; }
    std::vector<std::string> get_names() const;
    std::vector<std::string> get_env_names() const;
    std::string negated_env_name() const;
    bool get_value_from_env(std::string& out) const;
    bool has_value_from_env() const;
};

// Where a value came from: an environment variable, a key of an option file,
// or, both empty, the command line.
struct common_params_value_origin {
    std::string variable;  // the environment variable; empty for a file
    std::string file;      // the option file; empty for a variable
    int line = 0;          // the file's line that holds the key
    std::string key;       // the key as the file spells it
    std::string option;    // the option it sets ("--ubatch-size")
    std::string value;     // the value as given
    std::string reason;    // the conversion's or the handler's own text
};

struct common_option_context {
    int32_t example = COMMON_EXAMPLE_SHARED;
    common_params& params;
    std::vector<common_option> options;
    void (*print_usage)(int, char**) = nullptr;
    // Where the value each option holds came from, by its long name: the
    // post-parse checks name them in their refusals.
    std::map<std::string, common_params_value_origin> origins;
    // The command line alone: no option file and no variable is read (a
    // program that reads its surroundings itself passes what it takes as words).
    bool command_line_only = false;

    explicit common_option_context(common_params& p) : params(p) {}
};

void common_params_context_add_option(common_option_context& ctx, common_option opt);
void common_params_add_preset_options(std::vector<common_option>& options);
[[noreturn]] void common_option_removed(const std::string& hint);
// The option's first long spelling ("--ubatch-size"), else its first name.
std::string common_option_long_name(const common_option& opt);
// The value as log lines may show it: masked for options that carry secrets
// (tokens, keys, passwords) and for URLs with user information.
std::string common_option_value_for_log(const common_option& opt, const std::string& value);
std::vector<std::string> string_wrap_lines(const std::string& text, size_t width);

// The table builder: adjusts the per-program defaults of params and lists
// every option the program admits.
common_option_context common_params_parser_init(common_params& params, int32_t example,
                                                void (*print_usage)(int, char**) = nullptr);

// The refusal of such a value. what() is the parser's own message for it;
// fatal() tells the failures that end the program from those that make the
// parse return false.
class common_params_value_error : public std::runtime_error {
public:
    common_params_value_error(const std::string& what, bool fatal, common_params_value_origin origin)
        : std::runtime_error(what), fatal_(fatal), origin_(std::move(origin)) {}
    bool fatal() const { return fatal_; }
    const common_params_value_origin& origin() const { return origin_; }

private:
    bool fatal_;
    common_params_value_origin origin_;
};

// A post-parse check's refusal of values that each parse alone: what() is
// the check's message, origins() where each value it names came from, and
// fatal() as for common_params_value_error.
class common_params_check_error : public std::runtime_error {
public:
    common_params_check_error(const std::string& what, bool fatal, std::vector<common_params_value_origin> origins)
        : std::runtime_error(what), fatal_(fatal), origins_(std::move(origins)) {}
    bool fatal() const { return fatal_; }
    const std::vector<common_params_value_origin>& origins() const { return origins_; }

private:
    bool fatal_;
    std::vector<common_params_value_origin> origins_;
};

// Why a parse failed, for a caller that words its own message.
struct common_params_refusal {
    std::string text;                   // the parser's own message
    common_params_value_origin origin;  // variable and file empty: the command line or a check
    // A post-parse check's refusal: where each value it names came from (a
    // variable, an option file's line, or the command line: both empty).
    std::vector<common_params_value_origin> checked;
};

// Fills params from the environment and the command line. False: a value was
// rejected (the reason is on stderr) and params is as on entry. Usage and the
// completion script exit with status 0, other failures with status 1, but
// std::bad_alloc reaches the caller. Given `refusal`, every failure but a
// shortage is stored there instead, nothing is printed, and false returned.
enum class common_parse_mode {
    surroundings,       // the option files, then the variables, then the command line
    command_line_only,  // the command line alone
};
bool common_params_parse(int argc, char** argv, common_params& params, int32_t example,
                         void (*print_usage)(int, char**) = nullptr, common_params_refusal* refusal = nullptr,
                         common_parse_mode mode = common_parse_mode::surroundings);
bool common_params_parse_ex(int argc, char** argv, common_option_context& ctx);

// Usage, help entries, completion script and device list (all to stdout).
std::string common_arg_format_help(const common_option& opt);
void common_print_option_group(const std::vector<const common_option*>& options);
void common_params_print_usage(const common_option_context& ctx);
void common_params_print_completion(const common_option_context& ctx);
void common_print_devices();

// Value conversions with the option layer's messages: leading white space and
// a sign accepted, trailing text ignored.
int32_t common_stoi(const std::string& text);
uint32_t common_stoul(const std::string& text);
uint64_t common_stoull(const std::string& text);
float common_stof(const std::string& text);
double common_stod(const std::string& text);

// Value parsers.
std::vector<int32_t> common_parse_int_list(const std::string& text, char separator);
std::vector<std::string> string_split_quoted_list(const std::string& text);
bool common_value_is_true(const std::string& text);
bool common_value_is_false(const std::string& text);
ovra_type common_cache_type_from_name(const std::string& name);
std::string common_cache_type_list_text();
std::string common_builtin_template_list_text();
std::vector<ovra_backend_dev_t> common_parse_device_names(const std::string& text);
void common_parse_tensor_overrides(const std::string& text, std::vector<murel_buft_override_rule>& overrides);
void common_add_layer_cpu_overrides(int count, const char* suffix,
                                    std::vector<murel_buft_override_rule>& overrides);
std::string common_read_file_text(const std::string& path);

// The token when url goes to the model hub's own scheme, host and port and the
// token has the hub's form; otherwise an empty text.
std::string common_hub_token_for_url(const std::string& token, const std::string& url);
// Model download planning: what the remote sources of the options supply.
struct common_params_downloads {
    common_hf_plan model;
    common_hf_plan draft;
    common_download_opts opts;
};

common_params_downloads common_params_plan_model_downloads(const common_params& params, int32_t example);
// Fetches the planned files and writes their local paths into params; a failed
// download throws std::runtime_error. callback, when given, is asked by
// finalize_file whether to go on.
void common_params_download_models(common_params_downloads& plan, common_params& params,
                                   common_download_callback* callback = nullptr);
// The cache file of a URL: its last path element, without query or fragment.
std::string common_url_cache_path(const std::string& url);
void common_params_model_fill_path(common_params_model& model);

// The prefix of the hub's access tokens.
constexpr const char* COMMON_HUB_TOKEN_PREFIX = "hb_";  // as the HTTP layer checks it

