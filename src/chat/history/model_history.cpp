// Normalising a message list for local chat templates.
#include "chat/history/model_history.h"

#include <nlohmann/json.hpp>
#include <string>

#include "core/text_scan.h"

namespace sivo::chat {
namespace {

constexpr std::string_view kDateReminder = "<system-reminder>Today is ";

std::string role_of(const nlohmann::json& message) {
  if (message.is_object()) {
    if (const auto it = message.find("role"); it != message.end() && it->is_string())
      return it->get<std::string>();
  }
  return {};
}

const nlohmann::json* string_content(const nlohmann::json& message) {
  if (!message.is_object()) return nullptr;
  const auto it = message.find("content");
  return it != message.end() && it->is_string() ? &*it : nullptr;
}

bool is_date_reminder(const nlohmann::json& content) {
  return text::trim_start(content.get_ref<const std::string&>()).starts_with(kDateReminder);
}

}  // namespace

context::MessageList normalize_model_history(const context::MessageList& messages) {
  context::MessageList out;
  out.reserve(messages.size() + 1);
  for (const nlohmann::json& message : messages) {
    const std::string role = role_of(message);
    if (out.empty() && role == "assistant") {
      out.push_back({{"role", "user"}, {"content", kResumedConversationNote}});
    }
    if (!out.empty() && (role == "user" || role == "assistant") && role_of(out.back()) == role) {
      const nlohmann::json* previous = string_content(out.back());
      const nlohmann::json* current = string_content(message);
      if (previous && current && !is_date_reminder(*previous) && !is_date_reminder(*current)) {
        std::string merged(text::trim_end(previous->get_ref<const std::string&>()));
        merged += "\n\n";
        merged += text::trim_start(current->get_ref<const std::string&>());
        out.back()["content"] = std::move(merged);
        continue;
      }
    }
    out.push_back(message);
  }
  return out;
}

std::optional<std::string> last_user_text(const nlohmann::json& messages) {
  if (!messages.is_array()) return std::nullopt;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->is_object()) continue;
    const auto role = it->find("role");
    if (role == it->end() || *role != "user") continue;
    // Only the newest user message counts: when it holds no text (a list of parts, null), an older
    // message's text would answer for it (a slash command it no longer asks, another recall).
    const auto content = it->find("content");
    if (content == it->end() || !content->is_string()) return std::nullopt;
    return content->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace sivo::chat
