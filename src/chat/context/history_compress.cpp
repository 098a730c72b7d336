// Pressure-driven shortening and folding of a chat history.
#include "chat/context/history_compress.h"

#include <nlohmann/json.hpp>
#include <string>

#include "context/cascade_compress.h"
#include "core/json_depth.h"
#include "core/text.h"

namespace sivo::chat {
namespace {

constexpr size_t kKeepLast = 6;
constexpr size_t kBulkyBytes = 400;

// The last `n` characters of a text (whole when shorter).
std::string last_chars(std::string_view s, size_t n) {
  const size_t total = text::char_count(s);
  if (total <= n) return std::string(s);
  size_t skip = total - n;
  size_t i = 0;
  while (i < s.size() && skip > 0) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --skip;
  }
  return std::string(s.substr(i));
}

}  // namespace

std::string shorten_bulky_text(std::string_view content) {
  std::string textual(content);
  const std::string_view lead = text::trim(content);
  if (!lead.empty() && (lead.front() == '{' || lead.front() == '[')) {
    const auto parsed = parse_json_or_discarded(content);
    if (!parsed.is_discarded())
      textual = parsed.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  if (textual.size() <= 200) return textual;
  return text::utf8_prefix_chars(textual, 100) + std::string(kTruncatedMarker) + last_chars(textual, 50);
}

void cascade_compress_history(context::MessageList& messages, const context::ContextBudget& plan) {
  const float pressure = context::context_usage_ratio(plan);
  if (pressure <= 0.8f) return;
  const size_t keep_from = messages.size() > kKeepLast ? messages.size() - kKeepLast : 0;
  for (size_t i = 0; i < keep_from; ++i) {
    auto& m = messages[i];
    const std::string role = context::message_role(m);
    if (role != "tool" && role != "assistant") continue;
    if (!context::message_has_text_content(m)) continue;
    const auto& content = m["content"].get_ref<const std::string&>();
    if (content.size() <= kBulkyBytes) continue;
    m["content"] = shorten_bulky_text(content);
  }
  // The fold keeps the last six messages and the last two user messages, and adds its summary
  // only when it took something out.
  if (pressure > 0.9f && messages.size() > 7) context::fold_old_turns(messages);
}

}  // namespace sivo::chat
