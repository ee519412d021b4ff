// The Inkling format's rewrite of rendered prompt parts.
#pragma once

#include "chat.h"

#include <vector>

// Gives every media placeholder ("<__media_" ... "__>") inside a message's
// text block a block of its own, repeating the message's header before each.
void inkling_split_media_parts(std::vector<chat_text_part>& parts);
