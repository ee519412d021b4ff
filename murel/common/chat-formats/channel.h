// What the channel formats share: assistant messages "<|start|>assistant",
// a channel (analysis for reasoning, final for the answer), "<|message|>", the
// body and "<|end|>".
#pragma once

#include "chat-handlers.h"

// A copy with "thinking" beside every string "reasoning_content", where the
// templates read the reasoning; a message that also calls tools loses its
// content.
common_json channel_adapt_messages(const common_json& messages);

// The prompt and generation prompt over the adapted messages. A rendered
// history ends its last turn with "<|return|>"; continuing it for inference
// needs the plain end of message.
void channel_render(common_chat_params& out, const common_chat_template& tmpl, const common_chat_handler_inputs& in);

// The reasoning block, the preserved markers and the prefill: reasoning
// continues on the analysis channel, an answer on the final one.
void channel_set_frame(common_chat_params& out, const common_chat_handler_inputs& in);

// The turn markers, the tool results' "<|start|>functions" included.
std::vector<chat_turn_marker> channel_turn_markers();
