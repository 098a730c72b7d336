// The short chat system prompt.
#include "chat/prompt/compact_chat_prompt.h"

#include <fmt/format.h>

#include "chat/prompt/user_display_name.h"
#include "core/text.h"
#include "lanes/prompt_support.h"
#include "sivo_chat_prompt_embedded.h"

namespace sivo::chat {

std::string build_compact_chat_persona(std::string_view name) {
  const std::string_view t = text::trim(name);
  const bool named = !t.empty() && !is_placeholder_user_name(t);
  std::string persona(prompt_resources::compact_persona_txt());
  if (const size_t at = persona.find("{}"); at != std::string::npos)
    persona.replace(at, 2, named ? fmt::format(" for {}", t) : std::string());
  return persona;
}

std::string_view compact_reminder_rule() { return prompt_resources::compact_reminder_rule_txt(); }

ChatPromptPieces build_compact_chat_prompt(std::string_view name, std::string_view date) {
  ChatPromptPieces pieces;
  pieces.preamble = build_compact_chat_persona(name);
  const std::string date_line = fmt::format("Today is {}.", date);
  pieces.stable = std::string(kLanguageRule) + "\n\n" + date_line;
  std::string block;
  lanes::append_prompt_section(block, pieces.preamble);
  lanes::append_prompt_section(block, compact_reminder_rule());
  lanes::append_prompt_section(block, pieces.stable);
  pieces.block = std::move(block);
  pieces.compact = true;
  return pieces;
}

}  // namespace sivo::chat
