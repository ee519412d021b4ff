/*
 * Names the modes found by a template analysis, lists its result as log lines, and supplies the
 * fixed probe strings, tools and tool calls with which templates are rendered and compared. The
 * tools and calls are put together from the probe strings, so a rendered text can be searched for
 * the same names and ids. Each probe is a function-local static built on first use: probes can
 * build on each other without depending on initialisation order, and callers share one instance by
 * reference. Changing a probe affects the comparisons that pair it with another.
 */
#include "chat-autoparser.h"

#include "common-log.h"

namespace autoparser {

// The mode comes as a plain integer, so a value outside the enum is possible and gives UNKNOWN.
const char* reasoning_mode_name(int32_t mode) {
    switch (mode) {
        case NONE: return "NONE";
        case TAG_BASED: return "TAG_BASED";
        case TOOLS_ONLY: return "TOOLS_ONLY";
        default: return "UNKNOWN";
    }
}

const char* content_mode_name(int32_t mode) {
    switch (mode) {
        case PLAIN: return "PLAIN";
        case ALWAYS_WRAPPED: return "ALWAYS_WRAPPED";
        case WRAPPED_WITH_REASONING: return "WRAPPED_WITH_REASONING";
        default: return "UNKNOWN";
    }
}

// There is no default case, so a compiler can warn about an enumerator without a name; the return
// after the switch covers values outside the enum.
const char* tool_mode_name(tool_mode mode) {
    switch (mode) {
        case tool_mode::NONE: return "NONE";
        case tool_mode::JSON_NATIVE: return "JSON_NATIVE";
        case tool_mode::TAG_WITH_JSON: return "TAG_WITH_JSON";
        case tool_mode::TAG_WITH_TAGGED: return "TAG_WITH_TAGGED";
    }
    return "UNKNOWN";
}

const char* call_id_position_name(call_id_position pos) {
    switch (pos) {
        case call_id_position::NONE: return "NONE";
        case call_id_position::PRE_FUNC_NAME: return "PRE_FUNC_NAME";
        case call_id_position::BETWEEN_FUNC_AND_ARGS: return "BETWEEN_FUNC_AND_ARGS";
        case call_id_position::POST_ARGS: return "POST_ARGS";
    }
    return "UNKNOWN";
}

// Each entry carries its own line break, and the order here is the order in the log. The quotes
// from q make empty markers and spaces at their ends visible.
std::vector<std::string> describe(const autoparser& a) {
    auto q = [](const char* key, const std::string& v) { return std::string(key) + ": '" + v + "'\n"; };
    auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    const tool_format& f = a.tools.format;
    const function_format& fn = a.tools.function;
    const argument_format& ar = a.tools.arguments;
    std::string order;
    for (size_t i = 0; i < f.parameter_order.size(); i++) order += (i ? ", " : "") + f.parameter_order[i];
    return {
        "\n--- Reasoning & Content Structure ---\n",
        "user_msg_start: " + a.user_msg_start + "\n",
        "assistant_msg_start: " + a.assistant_msg_start + "\n",
        std::string("reasoning_mode: ") + reasoning_mode_name(a.reasoning.mode) + "\n",
        q("reasoning_start", a.reasoning.reasoning_start),
        q("reasoning_end", a.reasoning.reasoning_end),
        std::string("content_mode: ") + content_mode_name(a.content.mode) + "\n",
        q("content_start", a.content.content_start),
        q("content_end", a.content.content_end),
        "\n--- Tool Call Structure ---\n",
        std::string("tool_mode: ") + tool_mode_name(f.mode) + "\n",
        "supports_tools: " + b(a.caps.supports_tools) + "\n",
        "supports_parallel_calls: " + b(a.caps.supports_parallel_tool_calls) + "\n",
        q("tool_section_start", f.tool_section_start),
        q("tool_section_end", f.tool_section_end),
        q("per_call_start", f.per_call_start),
        q("per_call_end", f.per_call_end),
        q("func_name_prefix", fn.func_name_prefix),
        q("func_name_suffix", fn.func_name_suffix),
        q("func_args_separator", fn.func_args_separator),
        q("func_close", fn.func_close),
        q("call_id_prefix", a.tools.call_id_prefix),
        q("call_id_suffix", a.tools.call_id_suffix),
        q("call_id_pos", call_id_position_name(a.tools.call_id_pos)),
        q("args_start", ar.args_start),
        q("args_end", ar.args_end),
        q("arg_name_prefix", ar.arg_name_prefix),
        q("arg_name_suffix", ar.arg_name_suffix),
        q("arg_value_prefix", ar.arg_value_prefix),
        q("arg_value_suffix", ar.arg_value_suffix),
        q("name_field", f.name_field),
        q("args_field", f.args_field),
        q("id_field", f.id_field),
        q("gen_id_field", f.gen_id_field),
        q("parameter_order", order),
    };
}

void log_description(const autoparser& a) {
    // Returns before describe builds its strings when they would not be shown. The lines go
    // through %s, since marker text may contain percent signs.
    if (common_log_get_verbosity() < 5) return;
    for (const std::string& line : describe(a)) common_log_msg(5, OVRA_LOG_LEVEL_DEBUG, "%s", line.c_str());
}

// ---- probe values -------------------------------------------------------------

const std::string& ARG_FIRST() {
    // The two argument names differ in their first and last characters, so a comparison of texts
    // from both ends keeps each name whole. The function names and the two user messages follow
    // the same rule.
    static const std::string v = "AA_ARG_FST_AA";
    return v;
}
const std::string& ARG_SECOND() {
    static const std::string v = "BB_ARG_SND_BB";
    return v;
}
const std::string& ASSISTANT_MSG() {
    static const std::string v = "A_ASST_MSG I can help END_A";
    return v;
}
// Against call00002 only the last digit differs, so call0000 counts as common text; against
// call99999 the five digits differ and only call is common. The three ids have nine characters
// each, so a swap does not change lengths.
const std::string& CALL_ID_FIRST() {
    static const std::string v = "call00001";
    return v;
}
const std::string& CALL_ID_SECOND() {
    static const std::string v = "call00002";
    return v;
}
const std::string& CALL_ID_ALT() {
    static const std::string v = "call99999";
    return v;
}
const std::string& FUN_FIRST() {
    static const std::string v = "FFF_FIRST_FUN_F";
    return v;
}
const std::string& FUN_SECOND() {
    static const std::string v = "SSS_SECOND_FUN_S";
    return v;
}
const std::string& REASONING_MSG() {
    static const std::string v = "REASON_PART I am thinking END_R";
    return v;
}
const std::string& USER_MSG() {
    static const std::string v = "U_USER_MSG Hello END_U";
    return v;
}
const std::string& USER_MSG_ALT() {
    static const std::string v = "V_USER_MSG Hello END_V";
    return v;
}
const std::string& RENDER_ERROR() {
    static const std::string v = "#**ERROR**#";
    return v;
}

// The arguments go in as a JSON value; the probes below pass an object, not JSON text.
common_json make_tool_call(const std::string& name, const common_json& arguments, const std::string& id) {
    common_json call = common_json::object();
    call["id"] = id;
    call["type"] = "function";
    common_json fn = common_json::object();
    fn["name"] = name;
    fn["arguments"] = arguments;
    call["function"] = fn;
    return call;
}

static common_json args_of(std::initializer_list<std::pair<const std::string*, const char*>> members) {
    common_json out = common_json::object();
    for (const auto& m : members) out[*m.first] = m.second;
    return out;
}

static common_json make_params_schema() {
    common_json props = common_json::object();
    props[ARG_FIRST()] = common_json::object_of({{"type", "string"}, {"description", "First argument"}});
    props[ARG_SECOND()] = common_json::object_of({{"type", "string"}, {"description", "Second argument"}});
    common_json s = common_json::object();
    s["type"] = "object";
    s["properties"] = props;
    // Nothing is required, so that the probe calls with one argument or none also satisfy the
    // schema.
    s["required"] = common_json::array();
    return s;
}

static common_json make_tool(const std::string& name, const char* description) {
    common_json fn = common_json::object();
    fn["name"] = name;
    fn["description"] = description;
    fn["parameters"] = make_params_schema();
    common_json t = common_json::object();
    t["type"] = "function";
    t["function"] = fn;
    return t;
}

const common_json& USER_MESSAGE() {
    static const common_json v = common_json::object_of({{"role", "user"}, {"content", USER_MSG()}});
    return v;
}
const common_json& PARAMS_SCHEMA() {
    static const common_json v = make_params_schema();
    return v;
}
const common_json& PROBE_TOOLS() {
    static const common_json v = [] {
        common_json a = common_json::array();
        a.push_back(make_tool(FUN_FIRST(), "Test function foo"));
        a.push_back(make_tool(FUN_SECOND(), "Test function bar"));
        return a;
    }();
    return v;
}
const common_json& TOOL_CALL_BOTH() {
    // XXXX and YYYY mark where the values stand. extract_function_markers looks for YYYY as the
    // value of the last argument, so the second argument has to keep it.
    static const common_json v =
        make_tool_call(FUN_FIRST(), args_of({{&ARG_FIRST(), "XXXX"}, {&ARG_SECOND(), "YYYY"}}), CALL_ID_FIRST());
    return v;
}
const common_json& TOOL_CALL_BOTH_ALT_ID() {
    // Equal to TOOL_CALL_BOTH but for the id, so a difference between their renders comes from the
    // id alone.
    static const common_json v =
        make_tool_call(FUN_FIRST(), args_of({{&ARG_FIRST(), "XXXX"}, {&ARG_SECOND(), "YYYY"}}), CALL_ID_ALT());
    return v;
}
const common_json& TOOL_CALL_FIRST_ARG() {
    static const common_json v = make_tool_call(FUN_FIRST(), args_of({{&ARG_FIRST(), "XXXX"}}), CALL_ID_FIRST());
    return v;
}
const common_json& TOOL_CALL_FIRST_ARG_Y() {
    // Differs from TOOL_CALL_FIRST_ARG in the value alone, which sets the value apart from the
    // argument name and the text around it.
    static const common_json v = make_tool_call(FUN_FIRST(), args_of({{&ARG_FIRST(), "YYYY"}}), CALL_ID_FIRST());
    return v;
}
const common_json& TOOL_CALL_SECOND_ARG() {
    static const common_json v = make_tool_call(FUN_FIRST(), args_of({{&ARG_SECOND(), "YYYY"}}), CALL_ID_FIRST());
    return v;
}
const common_json& TOOL_CALL_NO_ARGS() {
    // The arguments are an empty object, not null, so the key is still there.
    static const common_json v = make_tool_call(FUN_FIRST(), common_json::object(), CALL_ID_FIRST());
    return v;
}
const common_json& TOOL_CALL_SECOND_FUN() {
    // Differs from TOOL_CALL_BOTH in name and id while the arguments agree. A comparison of the
    // two can therefore mix id text into the name markers, which extract_call_id_markers takes out
    // again.
    static const common_json v =
        make_tool_call(FUN_SECOND(), args_of({{&ARG_FIRST(), "XXXX"}, {&ARG_SECOND(), "YYYY"}}), CALL_ID_SECOND());
    return v;
}

}  // namespace autoparser
