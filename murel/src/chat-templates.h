// Built-in chat templates: recognising a template by name or by the markers
// of its text, and rendering a message list in that kind's layout.
#pragma once

#include "murel-arch.h"
#include "murel.h"

#include <string>
#include <vector>

// LLM_CHAT_TEMPLATE_UNKNOWN when the text is no name and matches no rule.
murel_chat_template_kind murel_chat_detect_template(const std::string& tmpl);

// Replaces output with the rendered text and returns its byte length; -1 for
// a kind that cannot be rendered (output then unchanged).
int32_t murel_chat_render(murel_chat_template_kind kind, const std::vector<const murel_chat_message*>& chat,
                          std::string& output, bool add_assistant);

// Without leading and trailing ASCII white space.
std::string murel_trim(const std::string& text);
