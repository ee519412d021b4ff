// The arguments of a call in the formats that write each parameter as an
// XML-like element: `open` NAME "\">" VALUE `close`.
#pragma once

#include "chat-handlers.h"

#include <functional>
#include <string>

// Any number of parameter elements in any order, each followed by optional
// space; eps when the function declares no parameters. A parameter that
// admits a string reads `string_value` (one node shared by all of them, which
// also reads the closing); any other a JSON value under the schema rule
// "<prefix>-arg-<index>-schema", then `close`.
common_peg_parser xml_tool_args(common_chat_peg_builder& b, const common_json& function, const std::string& prefix,
                                const std::string& open, const std::string& close,
                                const std::function<common_peg_parser()>& string_value);
