// The named pieces of the chat system prompt and the block assembled from them.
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

}  // namespace sivo::chat
