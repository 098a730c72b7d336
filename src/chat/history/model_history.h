// The message history in the shape local chat templates accept: the conversation never opens
// with an assistant message, and two user or two assistant messages never stand side by side.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "context/token_estimate.h"

namespace sivo::chat {

inline constexpr std::string_view kResumedConversationNote =
    "(conversation resumed after earlier turns were condensed)";

context::MessageList normalize_model_history(const context::MessageList& messages);

// The "content" of the newest message whose "role" is "user", as it is. None when that content is
// not text (a list of parts, null), when there is no such message or `messages` is no list.
std::optional<std::string> last_user_text(const nlohmann::json& messages);

}  // namespace sivo::chat
