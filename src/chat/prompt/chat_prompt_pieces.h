// The named pieces of the chat system prompt and the block assembled from them, and the push
// rule that joins prompt pieces (trimmed, empty ones skipped, a blank line between).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sivo::chat {

// The rule every form of the chat system prompt ends its stable paragraphs with.
inline constexpr std::string_view kLanguageRule = "Respond in the same language the user writes in.";

struct ChatPromptPieces {
  std::string identity;                   // the pinned local-policy text of this process (may be empty)
  std::string preamble;                   // persona and tools paragraph for the user's name
  std::string guardian;                   // the security-contract text
  std::string stable;                     // the stable paragraphs, date line last, no clock time
  std::optional<std::string> capability;  // the measured section on what answers and what can be done
  std::optional<std::string> session;     // the session-start text
  std::string block;                      // the assembled system prompt
  bool compact = false;                   // this builder always writes the full preamble
};

// Appends `piece` trimmed, after "\n\n" when `into` is not empty; an empty piece adds nothing.
void push_prompt_piece(std::string& into, std::string_view piece);

}  // namespace sivo::chat
