/*
 * Builds the argument parser of one call by walking the function's parameter schema, making each
 * property an element alternative and repeating the choice.
 */
#include "chat-formats/xml-args.h"

common_peg_parser xml_tool_args(common_chat_peg_builder& b, const common_json& function, const std::string& prefix,
                                const std::string& open, const std::string& close,
                                const std::function<common_peg_parser()>& string_value) {
    common_peg_parser param = b.choice_empty();
    bool has_params = false;
    foreach_tool_parameter(function, [&](size_t j, const common_chat_schema_property& p,
                                         const std::shared_ptr<const common_chat_schema_document>& doc) {
        const common_peg_parser element_open =
            b.tool_arg_open(b.literal(open) + b.tool_arg_name(b.literal(p.name)) + "\">");
        // The two branches differ in who reads the closing: `string_value` consumes it itself, so
        // adding `close` there as well would demand it twice.
        const common_peg_parser value =
            common_chat_schema_accepts_string(*p.schema)
                ? string_value()
                : b.tool_arg_value(
                      b.schema_node(b.json(), prefix + "-arg-" + std::to_string(j) + "-schema", doc, p.schema.get())) +
                      b.tool_arg_close(b.literal(close));
        param |= b.tool_arg(element_open + value);
        has_params = true;
    });
    // The repetition does not track names: a parameter may come twice or be left out.
    return has_params ? b.zero_or_more(param + b.space()) : b.eps();
}
