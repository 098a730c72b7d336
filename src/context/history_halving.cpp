// The older half of a request's history dropped for a retry; messages as planner chunks.
#include "context/history_halving.h"

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace sivo::context {

std::string message_role_text(const nlohmann::json& message) {
  if (message.is_object()) {
    if (const auto it = message.find("role"); it != message.end() && it->is_string())
      return it->get<std::string>();
  }
  return {};
}

std::optional<HalvedHistory> drop_older_history_half(const MessageList& messages) {
  size_t history_start = 0;
  while (history_start < messages.size() && message_role_text(messages[history_start]) == "system")
    ++history_start;
  const size_t history = messages.size() - history_start;
  if (history < 2) return std::nullopt;
  size_t from = history_start + history / 2;
  while (from < messages.size() && message_role_text(messages[from]) != "user") ++from;
  if (from == messages.size() || from == history_start) return std::nullopt;
  HalvedHistory halved;
  halved.messages.assign(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(history_start));
  halved.messages.insert(halved.messages.end(), messages.begin() + static_cast<std::ptrdiff_t>(from),
                         messages.end());
  halved.dropped = from - history_start;
  return halved;
}

std::vector<ContextSection> message_context_chunks(const MessageList& messages, size_t first_index,
                                                   const ContextChunkMaker& new_context_chunk) {
  std::vector<ContextSection> chunks;
  size_t index = first_index;
  for (const nlohmann::json& message : messages) {
    const size_t position = index++;
    std::string text = message_content_text(message);
    if (sivo::text::trim(text).empty()) continue;
    const std::string role = message_role(message);
    chunks.push_back(
        new_context_chunk(role, "message:" + std::to_string(position) + ":" + role, std::move(text)));
  }
  return chunks;
}

}  // namespace sivo::context
