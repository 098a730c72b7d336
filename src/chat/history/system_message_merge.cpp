// Merging a request's system messages into the form local models accept.
#include "chat/history/system_message_merge.h"

#include <nlohmann/json.hpp>
#include <string>

#include "chat/history/model_history.h"
#include "context/history_halving.h"
#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::chat {

context::MessageList merge_system_messages(const context::MessageList& messages) {
  std::string merged;
  context::MessageList rest;
  bool leading = true;
  for (const nlohmann::json& message : messages) {
    const bool system = context::message_role_text(message) == "system";
    if (!system) {
      leading = false;
      rest.push_back(message);
      continue;
    }
    const auto content = message.find("content");
    if (content == message.end() || !content->is_string()) continue;
    const std::string_view text = text::trim(content->get_ref<const std::string&>());
    if (text.empty()) continue;
    if (leading) {
      if (!merged.empty()) merged += "\n\n";
      merged += text;
      continue;
    }
    std::string reminder = "<system-reminder>\n";
    reminder += kPrivateContextPreamble;
    reminder += '\n';
    reminder += text;
    reminder += "\n</system-reminder>";
    rest.push_back({{"role", "user"}, {"content", std::move(reminder)}});
  }
  context::MessageList normalised = normalize_model_history(rest);
  if (merged.empty()) return normalised;
  context::MessageList out;
  out.reserve(normalised.size() + 1);
  out.push_back({{"role", "system"}, {"content", std::move(merged)}});
  out.insert(out.end(), normalised.begin(), normalised.end());
  return out;
}

}  // namespace sivo::chat
