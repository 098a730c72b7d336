// The messages of a request as planner chunks.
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
