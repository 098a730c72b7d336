// The system messages of a request in the form local models accept: the leading ones merged into
// one, later ones turned into private-context reminders inside the conversation.
#pragma once

#include <string_view>

#include "context/token_estimate.h"

namespace sivo::chat {

inline constexpr std::string_view kPrivateContextPreamble =
    "Private operational context. Use silently when relevant; do not mention or quote this block. "
    "The user's OWN messages always take precedence: if the conversation is about the user's own "
    "project/topic, answer about THAT \u2014 never substitute this ambient context for what the "
    "user described.";

context::MessageList merge_system_messages(const context::MessageList& messages);

}  // namespace sivo::chat
