// Gemma4's tool-call argument syntax: strings quoted by the special token
// "<|\"|>", bare or quoted dictionary keys, JSON numbers, booleans and null;
// and the typed parser of one tool's argument dictionary made from its
// parameter schema.
#pragma once

#include "chat-peg.h"
#include "common-json.h"
#include "json-schema.h"

#include <map>
#include <string>

// Defines the shared value rules on the builder ("gemma4-value" and its
// parts); once per parser, before any tool's arguments parser is made.
void gemma4_define_value_rules(common_chat_peg_builder& b);

// The parser of one tool's argument dictionary: typed by the function's
// parameter schema, or the generic dictionary (with a warning) when the
// schema cannot be converted.
common_peg_parser gemma4_tool_args_parser(common_chat_peg_builder& b, size_t tool_index, const common_json& function,
                                          const std::string& tool_name);

// Converts the schema nodes of one tool into value parsers.
class gemma4_schema_converter {
public:
    gemma4_schema_converter(common_chat_peg_builder& b, std::string base_name)
        : b_(b), base_(std::move(base_name)) {}

    // A reference to a rule made under `rule_name`, or to a shared rule.
    // Throws std::invalid_argument when nesting exceeds the schema limit.
    common_peg_parser convert(const common_chat_schema& node, const std::string& rule_name);
    common_peg_parser dict_key_parser(const std::string& name);

private:
    common_peg_parser convert_object(const common_chat_schema_object& node, const std::string& rule_name);

    common_chat_peg_builder& b_;
    std::string base_;
    int32_t depth_ = 0;
    std::map<const common_chat_schema*, std::string> ref_rules_;
};

bool gemma4_schema_is_structured(const common_chat_schema& node);
