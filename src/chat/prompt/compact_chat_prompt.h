// The short chat system prompt a small model is given: who it is and for whom, to answer the
// latest message directly, the private-context rule, the language rule and the date last. It
// leaves out what such a model cannot act on and would only repeat (the pinned identity text,
// which is a second persona, the truth rules, the tools paragraph, the security contract, the
// session, hardware and capability texts, the self-model, the mid-answer search text).
#pragma once

#include <string>
#include <string_view>

#include "chat/prompt/chat_prompt_pieces.h"

namespace sivo::chat {

// The short persona for `name` (an unknown or placeholder name: none is named).
std::string build_compact_chat_persona(std::string_view name);

// The pieces and block of the short prompt; `date` is the day ("%A, %B %e, %Y"). `compact` is set.
ChatPromptPieces build_compact_chat_prompt(std::string_view name, std::string_view date);

// The private-context rule of the short prompt.
std::string_view compact_reminder_rule();

}  // namespace sivo::chat
