#include "chat/turn/answer_guard.h"

#include "chat/reply/output_contracts.h"
#include "core/text.h"

namespace sivo::chat {
namespace {

// The inside of an answer that is one fenced block ("```" or "```json" ... "```"), or nothing.
std::optional<std::string> fenced_body(std::string_view answer) {
  const std::string_view trimmed = text::trim(answer);
  if (!trimmed.starts_with("```") || !trimmed.ends_with("```") || trimmed.size() < 6) return std::nullopt;
  const size_t line_end = trimmed.find('\n');
  if (line_end == std::string_view::npos) return std::nullopt;
  const std::string_view body = trimmed.substr(line_end + 1, trimmed.size() - 3 - (line_end + 1));
  if (body.find("```") != std::string_view::npos) return std::nullopt;
  return std::string(text::trim(body));
}

}  // namespace

std::string guard_chat_answer(std::string_view user_text, std::string_view answer) {
  if (asks_json_only(user_text))
    if (std::optional<std::string> body = fenced_body(answer)) return *body;
  return std::string(answer);
}

}  // namespace sivo::chat
