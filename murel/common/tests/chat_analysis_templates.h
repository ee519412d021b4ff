// Small chat templates written for the analysis tests, one for each way of
// writing tool calls, reasoning and content.
#pragma once

namespace analysis_templates {

// Shared turn frame: "<|turn|>role" openers, "<|/turn|>" closers.
#define AT_TURN_OPEN "{%- for m in messages -%}<|turn|>{{ m.role }}\n"
#define AT_TURN_CLOSE "<|/turn|>\n{%- endfor -%}{%- if add_generation_prompt -%}<|turn|>assistant\n{%- endif -%}"

// Calls as JSON objects, each between <call> and </call>.
inline const char* const JSON_NATIVE =
    "{%- if tools -%}<|turn|>system\nTools: {{ tools | tojson }}<|/turn|>\n{%- endif -%}" AT_TURN_OPEN
    "{%- if m.content -%}{{ m.content }}{%- endif -%}"
    "{%- if m.tool_calls -%}{%- for c in m.tool_calls -%}\n<call>\n"
    "{\"name\": \"{{ c.function.name }}\", \"arguments\": {{ c.function.arguments | tojson }}, \"id\": \"{{ c.id }}\"}"
    "\n</call>{%- endfor -%}{%- endif -%}" AT_TURN_CLOSE;

// Calls as a JSON array after one section marker.
inline const char* const JSON_ARRAY =
    "{%- if tools -%}<|turn|>system\n{{ tools | tojson }}<|/turn|>\n{%- endif -%}" AT_TURN_OPEN
    "{{ m.content or '' }}"
    "{%- if m.tool_calls -%}<|calls|>[{%- for c in m.tool_calls -%}{%- if not loop.first -%}, {% endif -%}"
    "{\"name\": \"{{ c.function.name }}\", \"arguments\": {{ c.function.arguments | tojson }}}"
    "{%- endfor -%}]{%- endif -%}" AT_TURN_CLOSE;

// The name in a marker, the arguments one JSON object.
inline const char* const TAG_WITH_JSON =
    "{%- if tools -%}<|turn|>system\n{% for t in tools %}{{ t.function.name }}\n{% endfor %}<|/turn|>\n{%- endif -%}"
    AT_TURN_OPEN "{{ m.content or '' }}"
    "{%- if m.tool_calls -%}<|calls|>{%- for c in m.tool_calls -%}"
    "<fn={{ c.function.name }}>{{ c.function.arguments | tojson }}</fn>"
    "{%- endfor -%}<|/calls|>{%- endif -%}" AT_TURN_CLOSE;

// Name and every argument in markers.
inline const char* const TAGGED =
    "{%- if tools -%}<|turn|>system\n{% for t in tools %}{{ t.function.name }}\n{% endfor %}<|/turn|>\n{%- endif -%}"
    AT_TURN_OPEN "{{ m.content or '' }}"
    "{%- if m.tool_calls -%}{%- for c in m.tool_calls -%}\n<call>\n<fn={{ c.function.name }}>\n"
    "{%- for k, v in c.function.arguments.items() -%}\n<param={{ k }}>\n{{ v }}\n</param>{%- endfor -%}"
    "\n</fn>\n</call>{%- endfor -%}{%- endif -%}" AT_TURN_CLOSE;

// No tools at all.
inline const char* const NO_TOOLS = AT_TURN_OPEN "{{ m.content }}" AT_TURN_CLOSE;

// Reasoning between <think> markers in every assistant turn; the generation
// prompt opens the reasoning when thinking is on.
inline const char* const REASONING =
    "{%- for m in messages -%}<|turn|>{{ m.role }}\n"
    "{%- if m.reasoning_content -%}<think>\n{{ m.reasoning_content }}\n</think>\n\n{% endif -%}"
    "{{ m.content or '' }}<|/turn|>\n{%- endfor -%}"
    "{%- if add_generation_prompt -%}<|turn|>assistant\n{%- if enable_thinking -%}<think>{%- endif -%}{%- endif -%}";

// Reasoning written only in turns that carry tool calls.
inline const char* const TOOLS_ONLY_REASONING =
    "{%- if tools -%}<|turn|>system\n{{ tools | tojson }}<|/turn|>\n{%- endif -%}" AT_TURN_OPEN
    "{%- if m.tool_calls and m.reasoning_content -%}<think>{{ m.reasoning_content }}</think>{%- endif -%}"
    "{{ m.content or '' }}"
    "{%- if m.tool_calls -%}{%- for c in m.tool_calls -%}\n<call>\n"
    "{\"name\": \"{{ c.function.name }}\", \"arguments\": {{ c.function.arguments | tojson }}}"
    "\n</call>{%- endfor -%}{%- endif -%}" AT_TURN_CLOSE;

// Assistant content between <answer> markers.
inline const char* const WRAPPED =
    "{%- for m in messages -%}<|turn|>{{ m.role }}\n"
    "{%- if m.role == 'assistant' and m.content -%}<answer>{{ m.content }}</answer>"
    "{%- else -%}{{ m.content or '' }}{%- endif -%}"
    "<|/turn|>\n{%- endfor -%}{%- if add_generation_prompt -%}<|turn|>assistant\n{%- endif -%}";

#undef AT_TURN_OPEN
#undef AT_TURN_CLOSE

}  // namespace analysis_templates

namespace analysis_templates {

#define AT_OPEN "{%- for m in messages -%}<|turn|>{{ m.role }}\n{{ m.content or '' }}"
#define AT_CLOSE "<|/turn|>\n{%- endfor -%}{%- if add_generation_prompt -%}<|turn|>assistant\n{%- endif -%}"
#define AT_TOOLS "{%- if tools -%}<|turn|>system\n{{ tools | tojson }}<|/turn|>\n{%- endif -%}"

// The call id before the function name, in a marker of its own.
inline const char* const ID_BEFORE_NAME =
    "{%- if tools -%}<|turn|>system\n{% for t in tools %}{{ t.function.description }}\n{% endfor %}<|/turn|>\n"
    "{%- endif -%}" AT_OPEN
    "{%- for c in m.tool_calls or [] -%}<call><id>{{ c.id }}</id><fn={{ c.function.name }}>"
    "{{ c.function.arguments | tojson }}</fn></call>{%- endfor -%}" AT_CLOSE;

// The call id between the function name and the arguments.
inline const char* const ID_BETWEEN = AT_TOOLS AT_OPEN
    "{%- for c in m.tool_calls or [] -%}<call><fn={{ c.function.name }}><id>{{ c.id }}</id>"
    "{{ c.function.arguments | tojson }}</fn></call>{%- endfor -%}" AT_CLOSE;

// The call id after the arguments.
inline const char* const ID_AFTER_ARGS = AT_TOOLS AT_OPEN
    "{%- for c in m.tool_calls or [] -%}<call><fn={{ c.function.name }}>"
    "{{ c.function.arguments | tojson }}<id>{{ c.id }}</id></fn></call>{%- endfor -%}" AT_CLOSE;

// The function name is the key of the call object.
inline const char* const NAME_IS_KEY = AT_TOOLS AT_OPEN
    "{%- for c in m.tool_calls or [] -%}\n<call>{\"{{ c.function.name }}\": {{ c.function.arguments | tojson }}}"
    "</call>{%- endfor -%}" AT_CLOSE;

// Thinking on appends "<think>" to the generation prompt.
inline const char* const THINK_OPENS_PROMPT =
    AT_OPEN AT_CLOSE "{%- if add_generation_prompt and enable_thinking -%}<think>{%- endif -%}";

// Thinking off closes an empty block after a shared "<think>".
inline const char* const THINK_OFF_CLOSES =
    AT_OPEN AT_CLOSE "{%- if add_generation_prompt -%}<think>{%- if not enable_thinking -%}</think>{%- endif -%}"
    "{%- endif -%}";

// An empty conversation is refused; the user turn starts after an end marker.
inline const char* const REFUSES_EMPTY =
    "{%- if messages | length == 0 -%}{{ raise_exception('no messages') }}{%- endif -%}"
    "{%- for m in messages -%}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{%- endfor -%}"
    "{%- if add_generation_prompt -%}<|im_start|>assistant\n{%- endif -%}";

// Each call opened by its own marker; one closing marker after the group.
inline const char* const GROUP_CLOSE = AT_TOOLS AT_OPEN
    "{%- if m.tool_calls -%}<tools>{%- for c in m.tool_calls -%}<call><fn={{ c.function.name }}>"
    "{{ c.function.arguments | tojson }}{%- endfor -%}</end></tools>{%- endif -%}" AT_CLOSE;

// Each call opened and closed by its own markers inside a section.
inline const char* const CALLS_IN_SECTION = AT_TOOLS AT_OPEN
    "{%- if m.tool_calls -%}<tools>{%- for c in m.tool_calls -%}<call><fn={{ c.function.name }}>"
    "{{ c.function.arguments | tojson }}</call>{%- endfor -%}</tools>{%- endif -%}" AT_CLOSE;

// Argument names and values each in a marker pair of their own.
inline const char* const KEY_VALUE_ARGS = AT_TOOLS AT_OPEN
    "{%- for c in m.tool_calls or [] -%}<call>\n<fn={{ c.function.name }}>"
    "{%- for k, v in c.function.arguments.items() -%}<key>{{ k }}</key>\n<val>{{ v }}</val>{%- endfor -%}"
    "</fn>\n</call>{%- endfor -%}" AT_CLOSE;

// Fails for every conversation.
inline const char* const ALWAYS_FAILS = "{{ raise_exception('no way') }}";

#undef AT_OPEN
#undef AT_CLOSE
#undef AT_TOOLS

}  // namespace analysis_templates
