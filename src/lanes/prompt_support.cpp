// Prompt support routines.
#include "lanes/prompt_support.h"

#include <nlohmann/json.hpp>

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

std::string short_lower_key(std::string_view text) {
  return text::to_lower(text::utf8_prefix_chars(text::trim(text), 48));
}

std::optional<UserFactLine> next_user_fact(const std::vector<std::string>& lines, size_t& pos,
                                           const UserFactParser& parse) {
  while (pos < lines.size()) {
    const std::string& line = lines[pos++];
    if (auto fact = parse(line)) return UserFactLine{line, std::move(*fact)};
  }
  return std::nullopt;
}

std::optional<std::string> next_nonblank_line(const std::vector<std::string>& texts, size_t& pos,
                                              size_t& remaining) {
  while (pos < texts.size() && remaining > 0) {
    --remaining;
    const std::string& t = texts[pos++];
    if (!text::trim(t).empty()) return t;
  }
  return std::nullopt;
}

std::optional<std::string> next_tool_name(const std::vector<nlohmann::json>& schemas, size_t& pos) {
  static const nlohmann::json::json_pointer kPath("/function/name");
  while (pos < schemas.size()) {
    const nlohmann::json& s = schemas[pos++];
    if (!s.is_object()) continue;
    if (s.contains(kPath)) {
      if (const auto& v = s.at(kPath); v.is_string()) return v.get<std::string>();
      continue;
    }
    if (const auto it = s.find("name"); it != s.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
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
