// The prompt and window stages both chat transports run before they ask a model: a message of a
// role, the message list brought into the form a model reads (its history normalised, its system
// messages merged into one leading message), and the room a reply gets in the answering model's
// window.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "context/token_estimate.h"

namespace sivo::chat {

// {"role": role, "content": content}. Built outside the turn coroutines: g++ 12 miscompiles braced
// JSON initialisers holding string literals inside a coroutine body.
nlohmann::json role_message(std::string_view role, std::string_view content);

// The list as the model reads it: normalised history, then one merged system message.
context::MessageList shape_turn_messages(const context::MessageList& messages);

// A session turn's prompt before its per-turn notes: the running conversation behind the session's
// system prompt (put in front when the list has none), then the message when there is one, shaped.
// Without a message it is the part the next turn's prompt starts with, so the two must agree on
// everything before the message.
context::MessageList turn_prompt_messages(const context::MessageList& running, std::string_view system_prompt,
                                          std::optional<std::string_view> message);

// The reply's room in a window: the plan's reply reserve and the allowance (reply_token_allowance).
struct TurnReplyRoom {
  uint32_t reserve = 0;
  uint32_t allowance = 0;
};
TurnReplyRoom turn_reply_room(uint32_t window, uint32_t prompt_tokens);

}  // namespace sivo::chat
