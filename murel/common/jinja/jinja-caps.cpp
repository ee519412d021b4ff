// Probe renderings with usage recording, the reasoning variables, and the
// capability record of a template.
#include "common-json.h"
#include "jinja/jinja-runtime.h"

namespace jinja {

// Gives an undefined value rather than null for a missing name, so a caller can dereference the
// result directly, as the reasoning effort probe does with used.
value lookup_variable(const context& ctx, const std::string& name) {
    if (value v = ctx.lookup(make_string(name))) return v;
    return make_undefined(name);
}

bool value_has_op(const value& v, const std::string& name) {
    return v && v->ops.count(name) > 0;
}

// Builds the conversation once, renders it in a fresh context, and passes the outcome to analysis
// exactly once. A failed render may be repeated once with changed messages, and then analysis sees
// the second attempt only. The messages and analysis callbacks are required; hook, tools and
// budget may be empty.
void render_probe(const program& prog, const std::function<common_json()>& messages,
                  const std::function<void(context&)>& hook, const std::function<common_json()>& tools,
                  const probe_analysis& analysis, const std::shared_ptr<render_budget>& budget) {
    if (!messages || !analysis) throw std::bad_function_call();
    common_json m = messages();
    for (int attempt = 0;; ++attempt) {
        // A new context for each attempt keeps usage marks left by a failed render out of the next
        // one. The budget, by contrast, is shared, so both attempts draw on it.
        context ctx;
        if (budget) ctx.budget = budget;
        ctx.record_usage = true;
        common_json input = common_json::object();
        input["messages"] = m;
        input["tools"] = tools ? tools() : common_json::array();
        input["bos_token"] = "";
        input["eos_token"] = "";
        input["add_generation_prompt"] = true;
        // This runs outside the try block, as does the hook, so an exception from either leaves
        // render_probe instead of counting as a failed render. The hook comes second because it
        // adds variables to a context that already holds the inputs.
        global_from_json(ctx, input, true);
        if (hook) hook(ctx);
        // Both values are fetched before rendering, so analysis looks at the inputs even if the
        // template later assigns its own variable under the same name.
        value msgs = lookup_variable(ctx, "messages");
        value tls = lookup_variable(ctx, "tools");
        std::string output;
        bool ok = false;
        try {
            runtime rt(ctx);
            output = gather_string_parts(rt.execute(prog))->as_string().str();
            ok = true;
        } catch (const std::exception&) {
            output.clear();
        }
        bool retry = false;
        // Some templates fail when an assistant message lacks reasoning_content, so the first
        // failure adds an empty one wherever it is missing and renders again. In tool_conversation
        // both assistant messages get it. If nothing was added, a repeat would be pointless and
        // the failure is reported at once. The attempt test limits the loop to two renders.
        if (!ok && attempt == 0 && m.is_array()) {
            for (size_t i = 0; i < m.size(); ++i) {
                common_json& msg = m.at(i);
                if (!msg.is_object()) continue;
                std::string role = msg.contains("role") && msg.at("role").is_string() ? msg.at("role").get_string() : "";
                if (role == "assistant" && !msg.contains("reasoning_content")) {
                    msg["reasoning_content"] = "";
                    retry = true;
                }
            }
        }
        if (!retry) {
            analysis(ctx, ok, msgs, tls, output);
            return;
        }
    }
}

// Templates name this switch differently and with opposite senses: keep set to true gives
// preserve_thinking true and the other three false. A name added here must follow the sense of its
// own wording.
void set_thinking_history_kwargs(context& ctx, bool keep) {
    ctx.set("preserve_thinking", make_bool(keep));
    ctx.set("clear_thinking", make_bool(!keep));
    ctx.set("truncate_history_thinking", make_bool(!keep));
    ctx.set("drop_thinking", make_bool(!keep));
}

void set_reasoning_effort_kwargs(context& ctx, const std::string& level) {
    value v = make_string(level);
    ctx.set("reasoning_effort", v);
    ctx.set("reasoning_strength", v);
}

namespace {

common_json user_message(const std::string& content = "User message") {
    return common_json::object_of({{"role", "user"}, {"content", content}});
}

// The outer name and the function name differ on purpose of the check in tool_usage, which looks
// at function.name alone. The single parameter, arg, matches the argument that tool_call supplies.
common_json tool_definitions() {
    return common_json::array_of({common_json::object_of({
        {"name", "tool"},
        {"type", "function"},
        {"function",
         {{"name", "tool1"},
          {"description", "Tool description"},
          {"parameters",
           {{"type", "object"},
            {"properties", {{"arg", {{"type", "string"}, {"description", "Arg description"}}}}},
            {"required", common_json::array_of({"arg"})}}}}},
    })});
}

// With object_args the arguments are an object with the member arg; without it they are one string
// holding the same JSON. Templates may accept just one of these forms, which is why probes 3 and 4
// try them separately.
common_json tool_call(const std::string& id, bool object_args) {
    common_json args = object_args ? common_json::object_of({{"arg", "value"}}) : common_json("{\"arg\": \"value\"}");
    common_json fn = common_json::object_of({{"name", "tool1"}});
    fn["arguments"] = args;
    common_json call = common_json::object_of({{"id", id}, {"type", "function"}});
    call["function"] = fn;
    return call;
}

// The probes rely on the order of messages here: index 1 must stay the assistant message with
// tool_calls. Any n_calls above 1 gives two calls, and the tool response answers call00001.
common_json tool_conversation(int n_calls, bool object_args) {
    common_json calls = common_json::array();
    calls.push_back(tool_call("call00001", object_args));
    if (n_calls > 1) calls.push_back(tool_call("call00002", object_args));
    common_json assistant = common_json::object_of({{"role", "assistant"}, {"content", ""}});
    assistant["tool_calls"] = calls;
    common_json m = common_json::array();
    m.push_back(user_message());
    m.push_back(assistant);
    m.push_back(common_json::object_of({{"role", "tool"}, {"content", "Tool response"}, {"tool_call_id", "call00001"}}));
    m.push_back(common_json::object_of({{"role", "assistant"}, {"content", "The tool response was 'tool response'"}}));
    m.push_back(user_message());
    return m;
}

// Member k of v, or null when v is not an object or lacks it.
value member(const value& v, const std::string& k) {
    if (!v || v->type_code != TYPE_OBJECT) return nullptr;
    return v->at_name_or(k, nullptr);
}

// Like member, it accepts null and returns null for a wrong type or an index out of range. Lookups
// can therefore be nested without checks, and a broken path ends as null, which used and
// value_has_op report as false.
value element(const value& v, size_t i) {
    if (!v || (v->type_code != TYPE_ARRAY && v->type_code != TYPE_TUPLE)) return nullptr;
    return v->at_index_or((int64_t)i, nullptr);
}

bool used(const value& v) {
    return v && v->used;
}

}  // namespace

// Runs the probes in sequence and adjusts the default flags of caps according to what each render
// touched or printed. The order matters: probe 4 runs only if probe 3 did not find object
// arguments, probe 5 uses the argument form they settled on, and probe 8 depends on probe 7.
caps run_capability_checks(const program& prog, const std::shared_ptr<render_budget>& budget) {
    caps c;
    const char* probe = "";  // the probe under way, named in the record when the budget leaves it unanswered
    // This lambda hides the free function of the same name, so each probe below gets the budget
    // and the bookkeeping. The call inside needs the jinja:: qualifier to reach the free function.
    auto render_probe = [&](const program& p, const std::function<common_json()>& messages,
                            const std::function<void(context&)>& hook, const std::function<common_json()>& tools,
                            const probe_analysis& analysis) {
        jinja::render_probe(p, messages, hook, tools, analysis, budget);
        // A spent budget failed this render, so the probe answered by default.
        if (budget && budget->exhausted() &&
            (c.unanswered_probes.empty() || c.unanswered_probes.back() != probe)) {
            // Comparing with the last entry is enough to list a probe once, however many renders
            // it makes, because all renders of one probe run before the name changes.
            c.unanswered_probes.push_back(probe);
        }
    };
    const std::string marker = "STRING_MARKER";

    // 1. typed content
    probe = "typed content";
    bool second = false;
    render_probe(
        prog, [&] { return common_json::array_of({user_message(marker)}); }, nullptr, nullptr,
        [&](context&, bool ok, value& msgs, value&, const std::string& out) {
            value content = member(element(msgs, 0), "content");
            // A template that tests whether content is a string probably has another branch for
            // lists, which this string render cannot reach. The flag requests a second render with
            // content given as a list of parts.
            second = value_has_op(content, "test_is_string");
            bool list_use = value_has_op(content, "selectattr") || value_has_op(content, "array_access");
            if (list_use) c.supports_typed_content = true;
            // List operations on a plain string do not rule out string support by themselves; the
            // marker decides. If it is missing from the output, the text was lost, so typed
            // content is on and string content is off.
            if (!ok || (list_use && out.find(marker) == std::string::npos)) c.supports_string_content = false;
        });
    if (second) {
        render_probe(
            prog,
            [&] {
                common_json parts = common_json::array_of({common_json::object_of({{"type", "text"}, {"text", marker}})});
                common_json msg = common_json::object_of({{"role", "user"}});
                msg["content"] = parts;
                return common_json::array_of({msg});
            },
            nullptr, nullptr,
            [&](context&, bool ok, value& msgs, value&, const std::string&) {
                value content = member(element(msgs, 0), "content");
                if (ok && (value_has_op(content, "selectattr") || value_has_op(content, "array_access")))
                    c.supports_typed_content = true;
            });
    }

    // 2. system role
    probe = "system role";
    render_probe(
        prog,
        [] {
            return common_json::array_of(
                {common_json::object_of({{"role", "system"}, {"content", "System message"}}), user_message()});
        },
        nullptr, nullptr,
        [&](context&, bool, value& msgs, value&, const std::string&) {
            // The success of the render is ignored: what counts is whether the system text was
            // read. A template that raises an error on the role before reading its content is thus
            // recorded as lacking support.
            if (!used(member(element(msgs, 0), "content"))) c.supports_system_role = false;
        });

    // Shared by probes 3 and 4. It can clear supports_tools and supports_tool_calls but never sets
    // them, so a miss in probe 3 stands whatever probe 4 finds. Object arguments are the reverse:
    // set on evidence that arg was read.
    auto tool_usage = [&](value& msgs, value& tls, bool check_args) {
        if (!used(member(member(element(tls, 0), "function"), "name"))) c.supports_tools = false;
        value calls = member(element(msgs, 1), "tool_calls");
        if (used(calls)) {
            if (check_args) {
                value args = member(member(element(calls, 0), "function"), "arguments");
                if (used(member(args, "arg"))) c.supports_object_arguments = true;
            }
        } else {
            c.supports_tool_calls = false;
        }
    };

    // 3. object arguments
    probe = "object arguments";
    render_probe(
        prog, [] { return tool_conversation(1, true); }, nullptr, tool_definitions,
        [&](context&, bool ok, value& msgs, value& tls, const std::string&) {
            // A failure proves nothing yet, since the template may just reject object arguments.
            // The flags stay as they are and probe 4 tries the string form.
            if (ok) tool_usage(msgs, tls, true);
        });

    // 4. string arguments
    probe = "string arguments";
    if (!c.supports_object_arguments) {
        render_probe(
            prog, [] { return tool_conversation(1, false); }, nullptr, tool_definitions,
            [&](context&, bool ok, value& msgs, value& tls, const std::string&) {
                if (!ok) {
                    c.supports_tools = false;
                    c.supports_tool_calls = false;
                    return;
                }
                tool_usage(msgs, tls, false);
            });
    }

    // 5. parallel tool calls
    probe = "parallel tool calls";
    // Using the argument form found above keeps a failure over argument type from being mistaken
    // for missing support of a second call.
    bool object_args = c.supports_object_arguments;
    render_probe(
        prog, [&] { return tool_conversation(2, object_args); }, nullptr, tool_definitions,
        [&](context&, bool ok, value& msgs, value&, const std::string&) {
            // A template that prints only the first call leaves the function of the second one
            // unread, which clears the flag.
            value call1 = element(member(element(msgs, 1), "tool_calls"), 1);
            if (!ok || !used(member(call1, "function"))) c.supports_parallel_tool_calls = false;
        });

    // 6. preserve reasoning
    probe = "preserve reasoning";
    render_probe(
        prog,
        [] {
            // The placeholder sits in the older assistant turn and the newer turn has different
            // text, so finding the placeholder shows that reasoning from earlier history survives,
            // not just the latest. A failed render has empty output and leaves the flag alone.
            common_json m = common_json::array();
            m.push_back(user_message());
            m.push_back(common_json::object_of({{"role", "assistant"},
                                                {"content", "Assistant message"},
                                                {"reasoning_content", "<REASONING_CONTENT_PLACEHOLDER>"}}));
            m.push_back(user_message());
            m.push_back(common_json::object_of(
                {{"role", "assistant"}, {"content", "Assistant message"}, {"reasoning_content", "Reasoning content"}}));
            m.push_back(user_message());
            return m;
        },
        [](context& ctx) {
            ctx.set("enable_thinking", make_bool(true));
            set_thinking_history_kwargs(ctx, true);
        },
        nullptr,
        [&](context&, bool, value&, value&, const std::string& out) {
            if (out.find("<REASONING_CONTENT_PLACEHOLDER>") != std::string::npos) c.supports_preserve_reasoning = true;
        });

    // 7. reasoning effort
    probe = "reasoning effort";
    auto effort_hook = [](const std::string& level) {
        // The level is captured by value because the returned closure outlives the reference
        // parameter.
        return [level](context& ctx) {
            ctx.set("enable_thinking", make_bool(true));
            set_reasoning_effort_kwargs(ctx, level);
        };
    };
    render_probe(
        prog, [] { return common_json::array_of({user_message()}); }, effort_hook("low"), nullptr,
        [&](context& ctx, bool, value&, value&, const std::string&) {
            c.supports_reasoning_effort = lookup_variable(ctx, "reasoning_effort")->used;
        });

    // 8. effort levels
    probe = "reasoning effort levels";
    if (c.supports_reasoning_effort) {
        auto render_with_effort = [&](const std::string& level) {
            // An empty optional means the render failed, which stays distinct from a successful
            // render with empty output.
            std::optional<std::string> result;
            render_probe(
                prog, [] { return common_json::array_of({user_message()}); }, effort_hook(level), nullptr,
                [&](context&, bool ok, value&, value&, const std::string& out) {
                    if (ok) result = out;
                });
            return result;
        };
        // The output for a made-up level serves as the reference: a real level that renders the
        // same has no effect of its own and is skipped. If the template rejects the made-up level,
        // there is no reference and this comparison is dropped.
        std::optional<std::string> baseline = render_with_effort("REASONING_EFFORT_UNKNOWN");
        static const char* levels[] = {"none", "minimal", "low", "medium", "high", "xhigh", "max"};
        std::vector<std::string> failed, outputs;
        for (const char* level : levels) {
            std::optional<std::string> out = render_with_effort(level);
            if (!out) {
                if (std::string(level) != "none") failed.push_back(level);
                continue;
            }
            if (baseline && *out == *baseline) continue;
            bool merged = false;
            // The entries of outputs and reasoning_effort_levels correspond by index. Levels with
            // equal output share one entry, named after the last of them: if low gives A and
            // medium, high, xhigh and max all give B, the result is low, max.
            for (size_t i = 0; i < outputs.size(); ++i) {
                if (outputs[i] == *out) {
                    c.reasoning_effort_levels[i] = level;
                    merged = true;
                    break;
                }
            }
            if (merged) continue;
            outputs.push_back(*out);
            c.reasoning_effort_levels.push_back(level);
        }
        // Failures are kept only when at least one level had a distinct effect; otherwise the list
        // of failed levels is discarded.
        if (!c.reasoning_effort_levels.empty()) c.failed_reasoning_effort_levels = failed;
    }
    return c;
}

}  // namespace jinja
