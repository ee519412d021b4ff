// The shared frame of the model-family handlers: tool and parameter walks,
// derived request tests, text-part appending and the prefill test.
#include "chat-handlers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

common_json J(const std::string& s) { return common_json::parse(s); }

// The index given to the callback is the position in the request's array, not a count of
// functions. Entry 1 has another type, so "b" arrives with index 2. An entry without a function
// object and a bare number are passed over without an error.
TEST(ChatHandlerFrame, ToolWalkSkipsNonFunctionsButKeepsTheirIndex) {
    const common_json tools = J(R"([
        {"type":"function","function":{"name":"a"}},
        {"type":"retrieval","function":{"name":"x"}},
        {"type":"function","function":{"name":"b"}},
        {"type":"function"},
        7
    ])");
    std::vector<std::pair<size_t, std::string>> seen;
    foreach_tool_function(tools, [&](size_t i, const common_json& t) {
        seen.emplace_back(i, t.at("function").at("name").get_string());
    });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(size_t(0), std::string("a")));
    EXPECT_EQ(seen[1], std::make_pair(size_t(2), std::string("b")));
    // A null value counts as an empty list; the callback fails the test if it is called at all.
    foreach_tool_function(common_json(), [&](size_t, const common_json&) { FAIL(); });
}

// Absent, null and empty parameters, and a schema that is not an object, all give an empty walk.
// Properties come in the order they are written, neither sorted nor with required ones first: "z"
// before "a".
TEST(ChatHandlerFrame, ParameterWalk) {
    struct Case {
        const char* function;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {R"({"name":"f"})", {}},
        {R"({"name":"f","parameters":null})", {}},
        {R"({"name":"f","parameters":{}})", {}},
        {R"({"name":"f","parameters":{"type":"string"}})", {}},
        {R"({"name":"f","parameters":{"type":"object","properties":{"z":{"type":"integer"},"a":{"type":"string"}},
             "required":["a"]}})",
         {"z", "a"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> names;
        foreach_tool_parameter(J(c.function), [&](size_t i, const common_chat_schema_property& p,
                                                  const std::shared_ptr<const common_chat_schema_document>& doc) {
            // The names collected so far serve as the expected index, so it must start at 0 and
            // rise by one per property.
            EXPECT_EQ(i, names.size());
            EXPECT_TRUE(doc && p.schema);
            names.push_back(p.name);
        });
        EXPECT_EQ(names, c.names) << c.function;
    }
    // A malformed property schema, here a numeric type, throws instead of being skipped like the
    // empty forms above.
    EXPECT_THROW(foreach_tool_parameter(J(R"({"parameters":{"type":"object","properties":{"a":{"type":7}}}})"),
                                        [](size_t, const common_chat_schema_property&,
                                           const std::shared_ptr<const common_chat_schema_document>&) {}),
                 std::runtime_error);
}

// One request is changed step by step, so each check depends on the fields set before it.
TEST(ChatHandlerFrame, DerivedTests) {
    chat_template_params in;
    in.tools = common_json();
    EXPECT_FALSE(chat_inputs_has_tools(in));
    in.tools = J("[]");
    EXPECT_FALSE(chat_inputs_has_tools(in));
    in.tools = J(R"([{"type":"other"}])");  // looks at the array, not the entries
    EXPECT_TRUE(chat_inputs_has_tools(in));
    EXPECT_TRUE(chat_inputs_tools_active(in));
    // The tools are still in the request here; the choice alone makes them inactive.
    in.tool_filter.tool_choice = CHAT_TOOL_CHOICE_NONE;
    EXPECT_FALSE(chat_inputs_tools_active(in));
    // Anything but an object counts as no schema. An empty object does count, as the check after
    // the loop shows.
    for (const char* s : {"\"x\"", "[1]", "null"}) {
        in.json_schema = J(s);
        EXPECT_FALSE(chat_inputs_has_schema(in)) << s;
    }
    in.json_schema = J("{}");
    EXPECT_TRUE(chat_inputs_has_schema(in));
    in.reasoning_format = COMMON_REASONING_FORMAT_NONE;
    EXPECT_FALSE(chat_inputs_extract_reasoning(in));
    in.reasoning_format = COMMON_REASONING_FORMAT_DEEPSEEK;
    EXPECT_TRUE(chat_inputs_extract_reasoning(in));

    // 0x0c has the bits 0x08 and 0x04 set. The "has" test accepts further bits beside the one
    // asked for; the "only" test does not, so 0x08 alone passes as integer and the added 0x04
    // makes it fail.
    EXPECT_TRUE(schema_type_mask_has(0x0c, SCHEMA_TYPE_NUMBER));
    EXPECT_FALSE(schema_type_mask_only(0x0c, SCHEMA_TYPE_INTEGER));
    EXPECT_TRUE(schema_type_mask_only(0x08, SCHEMA_TYPE_INTEGER));
}

// A prefill needs both a nonzero mode and a final message with something in it. Reasoning text
// alone is enough, and mode 0 switches it off whatever the message holds.
TEST(ChatHandlerFrame, PrefillRequestedAndPartAppend) {
    chat_template_params in;
    in.prefill_mode = 3;
    EXPECT_FALSE(in.prefill_requested());  // empty final message
    in.prefill_message.reasoning_content = "r";
    EXPECT_TRUE(in.prefill_requested());
    in.prefill_mode = 0;
    EXPECT_FALSE(in.prefill_requested());

    // Empty text adds no part. Text with the same input flag as the last part is merged into it,
    // so "a" and "b" become "ab"; "c" has the other flag and starts a new part.
    std::vector<chat_text_part> parts;
    chat_text_parts_append(parts, "", false);
    EXPECT_TRUE(parts.empty());
    chat_text_parts_append(parts, "a", false);
    chat_text_parts_append(parts, "b", false);
    chat_text_parts_append(parts, "c", true);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].text, "ab");
    EXPECT_TRUE(parts[1].is_input);
}

}  // namespace

#include "chat-peg.h"
#include "chat_format_util.h"

namespace {

// The reply reader of the format tests, over a small tagged parser.
TEST(ChatHandlerFrame, ReplyReaderGathersTaggedPieces) {
    // The grammar is an optional reasoning block, content up to the first "<call", then any number
    // of calls. The closing end() makes leftover text a failure. A call needs at least one
    // argument, and further ones follow a comma.
    const common_peg_arena p = build_chat_peg_parser([](common_chat_peg_builder& b) {
        auto arg = b.tool_arg(b.tool_arg_name(b.chars("[a-z]")) + "=" + b.tool_arg_value(b.json()));
        auto call = b.tool(b.tool_open(b.literal("<call ")) + b.tool_name(b.chars("[a-z]")) + " " +
                           b.tool_args(arg + b.zero_or_more(b.literal(",") + arg)) + b.tool_close(b.literal(">")));
        return b.optional(b.literal("<r>") + b.reasoning(b.until("</r>")) + "</r>") + b.content(b.until("<call")) +
               b.zero_or_more(call) + b.end();
    });
    const chattest::reply r = chattest::parse_reply(p, "<r>hm</r>hi<call f a=1,b=\"x\"><call g c=[2]>");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.msg.reasoning_content, "hm");
    EXPECT_EQ(r.msg.content, "hi");
    ASSERT_EQ(r.msg.tool_calls.size(), 2u);
    EXPECT_EQ(r.msg.tool_calls[0].name, "f");
    // The separately tagged names and values are put together into one JSON object per call:
    // a=1,b="x" becomes {"a":1,"b":"x"}.
    EXPECT_TRUE(chattest::same_json(r.msg.tool_calls[0].arguments, R"({"a":1,"b":"x"})"));
    EXPECT_TRUE(chattest::same_json(r.msg.tool_calls[1].arguments, R"({"c":[2]})"));
    // With no value after "=", the call does not match. The repetition then settles for zero
    // calls, and end() fails on the remaining "<call".
    EXPECT_FALSE(chattest::parse_reply(p, "hi<call f a=>").ok);
}

}  // namespace
