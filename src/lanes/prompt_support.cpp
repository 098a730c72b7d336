// Prompt support routines.
#include "lanes/prompt_support.h"

#include "core/text.h"

namespace sivo::lanes {

uint32_t non_system_message_tokens(std::string_view model, const context::MessageList& messages) {
  uint32_t sum = 0;
  for (const auto& m : messages) {
    if (context::message_role(m) != "system")
      sum = context::saturating_add(sum, context::estimate_message_tokens(model, m));
  }
  return sum;
}

void append_prompt_section(std::string& text, std::string_view section) {
  const std::string_view t = text::trim(section);
  if (t.empty()) return;
  if (!text.empty()) text += "\n\n";
  text += t;
}

std::optional<std::string> next_page_name(const std::vector<std::filesystem::path>& entries, size_t& pos) {
  while (pos < entries.size()) {
    const std::string file = text::lossy_utf8(entries[pos++].filename().string());
    if (!file.ends_with(".html")) continue;
    const std::string name = file.substr(0, file.size() - 5);
    if (name.empty() || name.find("demo") != std::string::npos || name.find("test") != std::string::npos)
      continue;
    return name == "index" ? "chat" : name;
  }
  return std::nullopt;
}

}  // namespace sivo::lanes
