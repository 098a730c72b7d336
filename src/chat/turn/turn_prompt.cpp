#include "chat/turn/turn_prompt.h"

#include "chat/history/model_history.h"
#include "chat/history/system_message_merge.h"
#include "chat/turn/turn_usage.h"
#include "context/context_budget.h"

namespace sivo::chat {

nlohmann::json role_message(std::string_view role, std::string_view content) {
  return nlohmann::json{{"role", role}, {"content", content}};
}

context::MessageList shape_turn_messages(const context::MessageList& messages) {
  return merge_system_messages(normalize_model_history(messages));
}

context::MessageList turn_prompt_messages(const context::MessageList& running, std::string_view system_prompt,
                                          std::optional<std::string_view> message) {
  context::MessageList messages = running;
  if (messages.empty() || context::message_role(messages.front()) != "system")
    messages.insert(messages.begin(), role_message("system", system_prompt));
  if (message) messages.push_back(role_message("user", *message));
  return shape_turn_messages(messages);
}

TurnReplyRoom turn_reply_room(uint32_t window, uint32_t prompt_tokens) {
  TurnReplyRoom room;
  room.reserve = context::reply_reserve_tokens(window);
  room.allowance = reply_token_allowance(window, prompt_tokens, room.reserve);
  return room;
}

}  // namespace sivo::chat
