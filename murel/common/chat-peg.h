// The chat flavour of the PEG builder: tags that label the parts of a model
// reply, and running such parsers over text while collecting what each tag
// captured.
#pragma once

#include "chat.h"
#include "peg-parser.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

class common_chat_peg_builder : public common_peg_parser_builder {
public:
    using common_peg_parser_builder::common_peg_parser_builder;

    common_peg_parser reasoning(const common_peg_parser& p) { return tag("reasoning", p); }
    common_peg_parser content(const common_peg_parser& p) { return tag("content", p); }
    common_peg_parser tool(const common_peg_parser& p) { return tag("tool", p); }
    common_peg_parser tool_open(const common_peg_parser& p) { return atomic(tag("tool-open", p)); }
    common_peg_parser tool_name(const common_peg_parser& p) { return atomic(tag("tool-name", p)); }
    common_peg_parser tool_id(const common_peg_parser& p) { return atomic(tag("tool-id", p)); }
    common_peg_parser tool_args(const common_peg_parser& p) { return tag("tool-args", p); }
    common_peg_parser tool_arg(const common_peg_parser& p) { return tag("tool-arg", p); }
    common_peg_parser tool_arg_open(const common_peg_parser& p) { return atomic(tag("tool-arg-open", p)); }
    common_peg_parser tool_arg_name(const common_peg_parser& p) { return atomic(tag("tool-arg-name", p)); }
    common_peg_parser tool_arg_value(const common_peg_parser& p) { return tag("tool-arg-value", p); }
    common_peg_parser tool_arg_string_value(const common_peg_parser& p) { return tag("tool-arg-string-value", p); }
    common_peg_parser tool_arg_close(const common_peg_parser& p) { return atomic(tag("tool-arg-close", p)); }
    common_peg_parser tool_close(const common_peg_parser& p) { return atomic(tag("tool-close", p)); }

    // Every item exactly once, in any order; up to six items through one
    // rule per remaining subset, named prefix-mask.
    common_peg_parser any_order(const std::string& name, const std::vector<common_peg_parser>& items);
    // The text up to the first occurrence of the marker.
    common_peg_parser literal_up_to(const std::string& text, const std::string& marker);
    // The text with each of its leading and trailing white-space characters optional.
    common_peg_parser literal_optional_ws(const std::string& text);

    // ---- ready-made tool-call parsers ----

    // One section of JSON tool calls: section_start, the call objects (one,
    // or with parallel several separated by commas; inside "[" "]" when
    // array_wrapped) and section_end, as the trigger rule "tool-call"
    // (optional unless required). Empty keys mean "name" and "arguments"; a
    // key with a dot selects the nested object form, name_as_key the form
    // keyed by the function name. Id members are optional; key_order sorts
    // the members of the flat form. eps without declared tools.
    common_peg_parser json_tool_calls(const std::string& section_start, const std::string& section_end,
                                      const common_json& tools, bool parallel, bool required,
                                      const std::string& name_key = "", const std::string& args_key = "",
                                      bool array_wrapped = false, bool name_as_key = false,
                                      const std::string& id_key = "", const std::string& gen_id_key = "",
                                      const std::vector<std::string>& key_order = {}, bool type_prefix = false,
                                      const chat_tool_filter& filter = chat_tool_filter());
    // A bracketed list of Python-style calls name(arg=value, ...): declared
    // tools first, then (allow_undeclared) any identifier. Non-string values
    // are Python literals, or Python-or-JSON values with allow_json. eps
    // without declared tools.
    common_peg_parser python_tool_calls(const common_json& tools, bool parallel, bool allow_json,
                                        bool allow_undeclared);
    // Python and JSON literals mixed: dicts, lists, strings, numbers,
    // True/False/true/false, None/null.
    common_peg_parser python_or_json_value();
    // A whole reply: the prefix, optional reasoning, then content up to a
    // required section of Python-style calls between call_start and call_end
    // (tools present and not switched off), a JSON answer (schema), or the
    // rest as content.
    common_peg_parser python_calls_reply(const std::string& prefix, bool reasoning, const std::string& reasoning_start,
                                         const std::string& reasoning_end, bool has_tools,
                                         const chat_template_params& params, bool has_schema,
                                         const std::string& call_start, const std::string& call_end);
};

struct chat_peg_parse_result : common_peg_parse_result {
    std::map<std::string, std::string> tags;  // tag name -> text of the last node visited with it
};

common_peg_arena build_chat_peg_parser(const std::function<common_peg_parser(common_chat_peg_builder&)>& fn);
// A given work counter is spent by the parse (see common_peg_parse_context).
chat_peg_parse_result chat_peg_parse_once(const common_peg_arena& arena, const std::string& text, int32_t flags = 0,
                                          int64_t* work_left = nullptr);
// Parses from successive offsets until one matches (or the last byte was tried).
chat_peg_parse_result chat_peg_parse(const common_peg_arena& arena, const std::string& text,
                                     int64_t* work_left = nullptr);
