/*
 * Turns chat template text into a parsed and probed template object, gathers a model's templates
 * into one set, and renders a template over a request. common_chat_templates_init picks the texts,
 * reads the special tokens and builds up to three templates; the template constructor parses,
 * probes, then looks for a handler or runs the analysis. Rendering fills a jinja context from the
 * request, runs the stored program and returns text parts that remember whether they came from
 * input. A failing default template throws, while a failing tool_use or tts template is logged and
 * its pointer stays null.
 */
#include "chat-autoparser.h"
#include "chat-handler-detect.h"
#include "chat.h"
#include "common-init.h"
#include "common-log.h"
#include "jinja/jinja-lexer.h"
#include "jinja/jinja-runtime.h"
#include "murel.h"
#include "ovra.h"

#include <exception>
#include <stdexcept>

#define TMPL_ERR(...) common_log_msg(1, OVRA_LOG_LEVEL_ERROR, __VA_ARGS__)
#define TMPL_WRN(...) common_log_msg(2, OVRA_LOG_LEVEL_WARN, __VA_ARGS__)

const char* const CHAT_TEMPLATE_FALLBACK =
    "{%- for message in messages -%}\n"
    "  {{- '<|im_start|>' + message.role + '\n"
    "' + message.content + '<|im_end|>\n"
    "' -}}\n"
    "{%- endfor -%}\n"
    "{%- if add_generation_prompt -%}\n"
    "  {{- '<|im_start|>assistant\n"
    "' -}}\n"
    "{%- endif -%}";

// The search text has to match the template byte for byte, or nothing is replaced. Swapping just
// the opening tag for one with a false condition turns the branch off while its endif still pairs
// up.
static const char* const CHANNEL_PATCH_SEARCH =
    "{%- if \"<|channel|>analysis<|message|>\" in message.content or \"<|channel|>final<|message|>\" in "
    "message.content %}";
static const char* const CHANNEL_PATCH_REPLACEMENT = "{%- if false %}";

// Real templates spend a few thousand steps on all capability probes.
static constexpr int64_t CAPS_PROBE_MAX_STEPS = 1000000;
static constexpr size_t CAPS_PROBE_MAX_TEXT = size_t(16) << 20;

namespace {
// Keeps the lexer's source text next to the program parsed from it, so the constructor can move
// both out of a single parse.
struct parsed_template {
    std::string source;
    jinja::program program;
};

parsed_template parse_template(const std::string& text) {
    jinja::lexer lx;
    jinja::lexer_result lexed = jinja_lexer_tokenize(lx, text);
    parsed_template out{lexed.source, jinja::jinja_parse_program(lexed)};
    return out;
}
}  // namespace

// The steps build on each other: parsing fills program_ and source_, the probes run program_,
// detection reads source_, and the analysis receives the whole object, so it has to come last. The
// token texts are set before the body starts and are already there for it.
common_chat_template::common_chat_template(const std::string& text, const std::string& bos_token,
                                           const std::string& eos_token)
    : bos_token_(bos_token), eos_token_(eos_token) {
    parsed_template parsed = parse_template(text);
    program_ = std::move(parsed.program);
    // Keeps the text the lexer returned, not the argument, because the program was parsed from it;
    // chat_template_render hands the same text to the jinja context.
    source_ = std::move(parsed.source);
    // The capability probes share one budget: a runaway template costs a
    // bounded amount of work here, not one full render limit per probe.
    auto probe_budget = std::make_shared<jinja::render_budget>();
    probe_budget->max_steps = CAPS_PROBE_MAX_STEPS;
    probe_budget->max_text = CAPS_PROBE_MAX_TEXT;
    caps_ = jinja::run_capability_checks(program_, probe_budget);
    handler_ = chat_specialized_template_detect(source_);
    // The analysis runs only when no handler claimed the template. get_analysis() is therefore
    // null after a handler match as well as after a failed analysis; the error text is set only in
    // the second case.
    if (handler_ == nullptr) {
        // A template the analysis cannot read still constructs; the error
        // surfaces only when the template is applied.
        try {
            analysis_ = std::make_unique<autoparser::autoparser>();
            analysis_->analyze_template(*this);
        } catch (const std::exception& e) {
            // Drops the half-built record, so readers see either a finished analysis or null.
            analysis_.reset();
            analysis_error_ = e.what();
        }
    }
}

// Defined here and not in the header, where autoparser is only forward declared: destroying the
// unique_ptr needs the complete type.
common_chat_template::~common_chat_template() = default;

static std::string chat_template_token_text(const murel_vocab* vocab, murel_token id, const char* display,
                                            const char* var, const std::string& default_text,
                                            const std::string& tool_use_text) {
    // An id of -1 means the vocab has no such token, and the text becomes empty. The warning
    // appears only if one of the templates mentions the variable; this is a plain substring
    // search, so a mention inside a literal counts too.
    if (id == -1) {
        if (default_text.find(var) != std::string::npos || tool_use_text.find(var) != std::string::npos) {
            TMPL_WRN("common_chat_templates_init: warning: vocab does not have a %s token, jinja template won't "
                     "work as intended.\n",
                     display);
        }
        return "";
    }
    return common_token_to_piece(vocab, id, true);
}

static void replace_all(std::string& s, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contains the search text
    // is not replaced again. The search text must not be empty, since an empty one matches at
    // every position.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// Each dictionary lies in two parallel metadata arrays whose names are built from its list entry:
// entry "x" leads to tokenizer.tts_dict.x.keys and tokenizer.tts_dict.x.values.
static void load_tts_dicts(const murel_model* model, std::map<std::string, common_tts_dict>& dicts) {
    const int32_t n = murel_model_meta_arr_count(model, "tokenizer.tts_dicts");
    for (int32_t i = 0; i < n; i++) {
        const char* name_c = murel_model_meta_arr_str(model, "tokenizer.tts_dicts", i);
        if (name_c == nullptr) continue;
        const std::string name = name_c;
        const std::string kkey = "tokenizer.tts_dict." + name + ".keys";
        const std::string vkey = "tokenizer.tts_dict." + name + ".values";
        const int32_t nk = murel_model_meta_arr_count(model, kkey.c_str());
        const int32_t nv = murel_model_meta_arr_count(model, vkey.c_str());
        // Keys and values pair up by index, so with 3 keys and 2 values the last key would have no
        // partner. The test comes before dicts[name], which would create an entry, so a skipped
        // dictionary leaves no trace in the map.
        if (nk < 0 || nv != nk) {
            TMPL_ERR("%s: the tts dictionary '%s' has no value for each of its keys (ignoring it)\n",
                     "common_chat_templates_init", name.c_str());
            continue;
        }
        // A name listed twice lands in the same entry and its pairs are appended, so the reserve
        // below counts the pairs already there.
        common_tts_dict& d = dicts[name];
        d.keys.reserve(d.keys.size() + size_t(nk));
        d.values.reserve(d.values.size() + size_t(nk));
        for (int32_t j = 0; j < nk; j++) {
            const char* k = murel_model_meta_arr_str(model, kkey.c_str(), j);
            const char* v = murel_model_meta_arr_str(model, vkey.c_str(), j);
            // A null string is stored as an empty one; skipping it on one side would shift all
            // later pairs.
            d.keys.push_back(k ? k : "");
            d.values.push_back(v ? v : "");
        }
    }
}

// The probes share one budget; a template that spends it leaves the later probes at their defaults, which the
// user should hear of once rather than find as missing tool or reasoning support.
static void warn_unanswered_probes(const common_chat_template& tmpl, const char* name) {
    // get_caps() returns a copy. Binding the reference directly to a member of that temporary
    // keeps the copy alive until the function ends.
    const std::vector<std::string>& left = tmpl.get_caps().unanswered_probes;
    if (left.empty()) return;
    std::string list;
    for (const std::string& p : left) list += (list.empty() ? "" : ", ") + p;
    TMPL_WRN("%s: the %s chat template spent its capability-probe budget; probes left unanswered (taken as "
             "not supported): %s\n",
             "common_chat_templates_init", name, list.c_str());
}

// A given text replaces the model's default and tool_use templates, but a model passed along with
// it still supplies the special tokens, the tts template and the tts dictionaries. The model may
// be null only when a text is given.
common_chat_templates_ptr common_chat_templates_init(const murel_model* model, const std::string& template_text,
                                                     const std::string& bos_token, const std::string& eos_token) {
    std::string default_text, tool_use_text;
    bool explicit_template = false;
    if (!template_text.empty()) {
        default_text = template_text;
        explicit_template = true;
    } else {
        OVRA_ASSERT(model != nullptr);
        if (const char* t = murel_model_chat_template(model, nullptr)) {
            default_text = t;
            explicit_template = true;
        }
        if (const char* t = murel_model_chat_template(model, "tool_use")) {
            tool_use_text = t;
            explicit_template = true;
        }
    }
    // "chatml" is a name and not template text, so it has to be swapped before parsing. A tool_use
    // text wins over the built-in fallback here, and then both template slots are built from it.
    if (default_text.empty() || default_text == "chatml")
        default_text = tool_use_text.empty() ? CHAT_TEMPLATE_FALLBACK : tool_use_text;
    // Runs once the default text is settled, so a tool_use text standing in for it is patched too,
    // while tool_use_text itself stays unchanged.
    if (default_text.find("<|channel|>") != std::string::npos &&
        default_text.find("in message.content or") != std::string::npos)
        replace_all(default_text, CHANNEL_PATCH_SEARCH, CHANNEL_PATCH_REPLACEMENT);

    common_chat_templates_ptr set(new common_chat_templates());
    set->has_explicit_template = explicit_template;
    std::string bos = bos_token, eos = eos_token;
    // With a model, the vocab's token texts replace the arguments even when they come out empty.
    if (model != nullptr) {
        const murel_vocab* vocab = murel_model_get_vocab(model);
        bos = chat_template_token_text(vocab, murel_vocab_bos(vocab), "BOS", "bos_token", default_text, tool_use_text);
        eos = chat_template_token_text(vocab, murel_vocab_eos(vocab), "EOS", "eos_token", default_text, tool_use_text);
        set->add_bos = murel_vocab_get_add_bos(vocab);
        set->add_eos = murel_vocab_get_add_eos(vocab);
        common_peg_special_tokens_from_vocab(vocab, set->special_tokens);
    }

    try {
        set->template_default = std::make_unique<common_chat_template>(default_text, bos, eos);
        warn_unanswered_probes(*set->template_default, "default");
    } catch (const std::exception& e) {
        TMPL_ERR("%s: error: %s\n", "common_chat_templates_init", e.what());
        TMPL_ERR("%s: failed to initialize chat template\n", "common_chat_templates_init");
        TMPL_ERR("%s: please consider disabling jinja via --no-jinja, or using another chat template\n",
                 "common_chat_templates_init");
        // Callers get the message but not the original exception type.
        throw std::runtime_error(e.what());
    }
    if (!tool_use_text.empty()) {
        try {
            set->template_tool_use = std::make_unique<common_chat_template>(tool_use_text, bos, eos);
            warn_unanswered_probes(*set->template_tool_use, "tool_use");
        } catch (const std::exception& e) {
            TMPL_ERR("%s: failed to parse tool use chat template (ignoring it): %s\n", "common_chat_templates_init",
                     e.what());
        }
    }
    if (model != nullptr) {
        if (const char* t = murel_model_chat_template(model, "tts")) {
            try {
                set->template_tts = std::make_unique<common_chat_template>(t, bos, eos);
                warn_unanswered_probes(*set->template_tts, "tts");
            } catch (const std::exception& e) {
                TMPL_ERR("%s: failed to parse the tts chat template (ignoring it): %s\n", "common_chat_templates_init",
                         e.what());
            }
        }
        // Created for any model, so a null pointer means there was no model, and an empty map
        // means no dictionary was kept.
        set->tts_dicts = std::make_shared<std::map<std::string, common_tts_dict>>();
        load_tts_dicts(model, *set->tts_dicts);
    }
    return set;
}

// ---- rendering -------------------------------------------------------------------

static bool json_empty(const common_json& j) { return j.is_null() || ((j.is_array() || j.is_object()) && j.empty()); }

std::vector<chat_text_part> chat_template_render(const common_chat_template& tmpl, const chat_template_params& params,
                                                 const common_json* messages_override,
                                                 const common_json* tools_override,
                                                 const common_json* additional_vars,
                                                 const std::shared_ptr<jinja::render_budget>& budget) {
    jinja::context ctx(tmpl.get_source());
    if (budget) ctx.budget = budget;
    common_json vars = common_json::object();
    // An override goes in as it stands; only the request's own messages are adapted to the content
    // form the template supports.
    vars["messages"] = messages_override ? *messages_override : adapt_content_to_caps(tmpl.get_caps(), params.messages);
    vars["bos_token"] = tmpl.get_bos_token();
    vars["eos_token"] = tmpl.get_eos_token();
    vars["enable_thinking"] = params.enable_thinking;
    // An override is passed even when empty, whereas empty request tools leave the variable
    // undefined.
    if (tools_override != nullptr) vars["tools"] = *tools_override;
    else if (!json_empty(params.tools)) vars["tools"] = params.tools;
    // Later writes win: request fields first, then extra_context, then additional_vars. With
    // enable_thinking true in the request and false in extra_context, the template sees false.
    if (params.extra_context.is_object())
        for (const common_json_item it : params.extra_context) vars[it.key] = *it.value;
    if (additional_vars != nullptr && additional_vars->is_object())
        for (const common_json_item it : *additional_vars) vars[it.key] = *it.value;
    if (params.add_generation_prompt) vars["add_generation_prompt"] = true;
    // Looks at the merged variables, so a value from either set of extras counts. A string such as
    // "true" is passed over here but still reaches the template as a variable.
    if (vars.contains("preserve_reasoning") && vars.at("preserve_reasoning").is_boolean())
        jinja::set_thinking_history_kwargs(ctx, vars.at("preserve_reasoning").get_bool());
    if (vars.contains("reasoning_effort") && vars.at("reasoning_effort").is_string() &&
        !vars.at("reasoning_effort").get_string().empty())
        jinja::set_reasoning_effort_kwargs(ctx, vars.at("reasoning_effort").get_string());
    global_from_json(ctx, vars, params.mark_input);
    // Set again after the JSON variables, so extras cannot replace the token texts and they do not
    // come in through input marking. The stripping below relies on that, as it touches only parts
    // not marked as input.
    ctx.set("bos_token", jinja::make_string(tmpl.get_bos_token()));
    ctx.set("eos_token", jinja::make_string(tmpl.get_eos_token()));

    jinja::runtime rt(ctx);
    const jinja::value text = jinja::gather_string_parts(rt.execute(tmpl.get_program()));
    std::vector<chat_text_part> parts;
    for (const jinja::string_part& p : text->as_string().parts) parts.push_back({p.val, p.is_input});

    const std::string& bos = tmpl.get_bos_token();
    // Removes one copy at most: with BOS "<s>", "<s><s>Hi" becomes "<s>Hi". Input that happens to
    // begin with the BOS text is kept, and a part emptied by this stays in the list.
    if (params.add_bos && !parts.empty() && !parts.front().is_input && !bos.empty() &&
        parts.front().text.compare(0, bos.size(), bos) == 0)
        parts.front().text.erase(0, bos.size());
    const std::string& eos = tmpl.get_eos_token();
    if (params.add_eos && !parts.empty() && !parts.back().is_input && !eos.empty()) {
        std::string& t = parts.back().text;
        // The size test must come first, because the unsigned subtraction would wrap for a part
        // shorter than the EOS text.
        if (t.size() >= eos.size() && t.compare(t.size() - eos.size(), eos.size(), eos) == 0)
            t.erase(t.size() - eos.size());
    }
    return parts;
}

// Renders the same request without and with the flag and returns what follows their common start.
// The request is copied, so the caller's flags stay as they were.
std::string chat_template_generation_prompt(const common_chat_template& tmpl, const chat_template_params& params,
                                            const common_json* messages_override,
                                            const common_json* tools_override,
                                            const common_json* additional_vars) {
    chat_template_params p = params;
    p.add_generation_prompt = false;
    p.prefill_mode = 0;
    const std::string without =
        chat_parts_join(chat_template_render(tmpl, p, messages_override, tools_override, additional_vars));
    p.add_generation_prompt = true;
    const std::string with =
        chat_parts_join(chat_template_render(tmpl, p, messages_override, tools_override, additional_vars));
    // Compares byte by byte. If the renders are "abc" and "abcXY", n stops at 3 and "XY" is
    // returned; if they differ earlier, everything from the first difference on is returned.
    size_t n = 0;
    while (n < without.size() && n < with.size() && without[n] == with[n]) n++;
    return with.substr(n);
}

// Record and error text are replaced together, so leaving out the error clears an earlier one.
void common_chat_template::set_analysis(std::unique_ptr<autoparser::autoparser> analysis, const std::string& error) {
    analysis_ = std::move(analysis);
    analysis_error_ = error;
}
