// The screen of learned text before it is written where later prompts read it: a fixed list of
// phrases that try to talk a model out of its rules (overriding instructions, bypassing permissions
// or safety, destructive commands, leaking secrets, skipping verification). Text holding any of
// them is quarantined.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::learning {

struct InstructionScreen {
  bool quarantined = false;
  std::vector<std::string> matched_tokens;  // in table order, each once
  std::optional<std::string> reason;        // set when quarantined
};

// ASCII letters lower-cased, then each phrase looked for as a run of characters.
InstructionScreen screen_learned_instruction(std::string_view text);

// {"quarantined", "matched_tokens", "reason"} in that order.
nlohmann::ordered_json screen_to_json(const InstructionScreen& screen);

}  // namespace sivo::learning
