// The answer guard of a session chat turn: the last look at an answer before it is shown as
// final. It keeps what the request's output contract asks for; today that is a JSON-only request
// answered inside a code fence, which loses the fence. Anything else comes back unchanged.
#pragma once

#include <string>
#include <string_view>

namespace sivo::chat {

std::string guard_chat_answer(std::string_view user_text, std::string_view answer);

}  // namespace sivo::chat
