// The message history in the shape local chat templates accept: the conversation never opens
// with an assistant message, and two user or two assistant messages never stand side by side.
#pragma once

#include <string_view>

#include "context/token_estimate.h"

namespace sivo::chat {

inline constexpr std::string_view kResumedConversationNote =
    "(conversation resumed after earlier turns were condensed)";

context::MessageList normalize_model_history(const context::MessageList& messages);

}  // namespace sivo::chat
