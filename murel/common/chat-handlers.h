// The frame shared by the model-family chat format handlers: the tool and
// parameter walks every handler uses, the schema type tests of argument
// values, the frame steps the handlers share (opening, prefill, answer forms,
// grammar), and one entry point a family.
//
// A handler is a pure function of the template and the inputs: it renders the
// prompt and the generation prompt, and builds the reply parser and, where the
// request constrains the reply, the grammar with its triggers. Errors of the
// services it calls (rendering, JSON access, schema reading, parser building)
// pass through unchanged.
#pragma once

#include "chat-peg.h"
#include "chat.h"
#include "json-schema.h"

#include <functional>
#include <memory>

// Calls fn(index, tool) for each entry with "type" "function" and a
// "function" member; index counts every entry, skipped ones included. Other
// entries are skipped with an information line.
void foreach_tool_function(const common_json& tools, const std::function<void(size_t, const common_json&)>& fn);

// Calls fn(index, property, document) for each property of the function's
// normalised parameter schema when its root is an object schema; the shared
// document keeps the property alive and resolves its references.
void foreach_tool_parameter(
    const common_json& function,
    const std::function<void(size_t, const common_chat_schema_property&,
                             const std::shared_ptr<const common_chat_schema_document>&)>& fn);

// JSON type bits of common_chat_schema_type_mask.
enum schema_type_bit : int32_t {
    SCHEMA_TYPE_NULL = 0,
    SCHEMA_TYPE_BOOLEAN = 1,
    SCHEMA_TYPE_NUMBER = 2,
    SCHEMA_TYPE_INTEGER = 3,
    SCHEMA_TYPE_STRING = 4,
    SCHEMA_TYPE_ARRAY = 5,
    SCHEMA_TYPE_OBJECT = 6,
};
inline bool schema_type_mask_has(uint32_t mask, int32_t bit) { return (mask >> bit) & 1u; }
inline bool schema_type_mask_only(uint32_t mask, int32_t bit) { return mask == (1u << bit); }

// One choice of the JSON value parsers of the kinds other than string that
// a type mask admits; for values read typed where they can be, else as text.
common_peg_parser chat_json_kinds(common_peg_parser_builder& b, uint32_t mask);

// The derived request tests every handler computes the same way.
bool chat_inputs_has_tools(const common_chat_handler_inputs& in);
bool chat_inputs_has_schema(const common_chat_handler_inputs& in);  // a JSON object
// For the formats that read an empty schema object as asking for nothing.
bool chat_inputs_has_nonempty_schema(const common_chat_handler_inputs& in);
bool chat_inputs_tools_active(const common_chat_handler_inputs& in);
bool chat_inputs_extract_reasoning(const common_chat_handler_inputs& in);

// The opening frame steps of a format read by its parser with a reasoning
// block: the prompt and generation prompt rendered over `messages` (the
// inputs' own when null), the format and the reasoning markers.
common_chat_params chat_params_begin(const common_chat_template& tmpl, const common_chat_handler_inputs& in,
                                     const std::string& reasoning_start, std::vector<std::string> reasoning_ends,
                                     const common_json* messages = nullptr);

// The text of a reasoning block: tagged as reasoning when it is extracted,
// else kept in the content.
common_peg_parser chat_reasoning_text(common_chat_peg_builder& b, bool extract, const common_peg_parser& text);

// The response-format answer: one JSON value that the request's schema
// admits, tagged as content, under the schema rule `rule`.
common_peg_parser chat_response_format(common_chat_peg_builder& b, const common_chat_handler_inputs& in,
                                       const std::string& rule = "response-format-schema");

// The prefill step: when a prefill is requested, the generation prompt becomes
// `open` and the prefill message's reasoning, in the content mode followed by
// `close` and its answer text, and is appended to the prompt as template text.
// Formats that write the reasoning otherwise compose their own.
void chat_params_prefill(common_chat_params& out, const common_chat_handler_inputs& in, const std::string& open,
                         const std::string& close);

// The prefill step of a format without a reasoning block: in both modes the
// generation prompt becomes `open` and the prefill message's answer text.
void chat_params_prefill_answer(common_chat_params& out, const common_chat_handler_inputs& in,
                                const std::string& open);

// The grammar of a finished reply parser: the parser's rules exported over
// the schema converter (lazy: only from a trigger rule's start on).
std::string chat_parser_grammar(const common_peg_arena& parser, bool lazy);

// The usual laziness: no schema constrains the reply and calls are optional.
bool chat_grammar_lazy(const common_chat_handler_inputs& in, bool has_schema);

// The grammar step of a triggered format: exports the finished parser, lazily
// when `lazy`, sets grammar_lazy to the same value and adds the triggers.
void chat_params_grammar(common_chat_params& out, bool lazy, const std::vector<common_grammar_trigger>& triggers);

// ---- one entry a family (chat-formats/) ------------------------------------------

using chat_handler_fn = common_chat_params (*)(const common_chat_template&, const common_chat_handler_inputs&);

// variant: true for templates with the tool-list markers, false for the
// "List of tools: " form.
common_chat_params common_chat_params_init_lfm2(const common_chat_template& tmpl,
                                                const common_chat_handler_inputs& in, bool variant);
common_chat_params common_chat_params_init_lfm2_tool_list(const common_chat_template& tmpl,
                                                          const common_chat_handler_inputs& in);
common_chat_params common_chat_params_init_lfm2_5(const common_chat_template& tmpl,
                                                  const common_chat_handler_inputs& in);
#define CHAT_HANDLER(name) \
    common_chat_params common_chat_params_init_##name(const common_chat_template& tmpl, \
                                                      const common_chat_handler_inputs& in)
CHAT_HANDLER(ministral_3);
CHAT_HANDLER(llm_jp_harmony_v1);
CHAT_HANDLER(harmony_xml);
CHAT_HANDLER(gpt_oss);
CHAT_HANDLER(muse_spark);
CHAT_HANDLER(muse_glimmer);
CHAT_HANDLER(functionary_v3_2);
CHAT_HANDLER(kimi_k2_thinking);
CHAT_HANDLER(kimi_k3);
CHAT_HANDLER(k2_horizon);
CHAT_HANDLER(ling_3);
CHAT_HANDLER(cohere2_moe);
CHAT_HANDLER(gigachat_v3);
CHAT_HANDLER(minimax_m3);
CHAT_HANDLER(deepseek_v3_2);
CHAT_HANDLER(gemma4);
CHAT_HANDLER(minicpm5);
CHAT_HANDLER(translategemma);
CHAT_HANDLER(qwen3_coder);
CHAT_HANDLER(inkling);
#undef CHAT_HANDLER
