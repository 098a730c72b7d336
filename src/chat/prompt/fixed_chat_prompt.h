// The standing chat system prompt that the context plan measures: the fixed persona and the
// self-knowledge paragraph, the same text on every call.
#pragma once

#include <string>

namespace sivo::chat {

// The persona text, a blank line, then the self-knowledge text.
std::string fixed_chat_system_prompt();

}  // namespace sivo::chat
