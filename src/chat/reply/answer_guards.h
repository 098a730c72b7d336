// The answer guards: ten checks of one finished answer against the user's message and the
// messages sent to the model (empty, leaked internal status, a claimed lack of memory, a copy of
// the prompt, a repeat of an earlier answer, a copy of earlier user text, a parroted memory line,
// a restarted setup, garbled wording, a generic answer). Phrases match on word boundaries, so a
// phrase never fires inside longer words ("great at" does not hold "at at").
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

namespace sivo::chat {

// The verdicts of an answer that copies what its request already holds: an earlier answer, or
// the person's earlier words (the recalled turns of other conversations among them).
inline constexpr std::string_view kRepeatedAnswerVerdict = "answer repeated an earlier assistant response";
inline constexpr std::string_view kCopiedContextVerdict = "answer copied earlier user context instead of replying";

// The verdict of the first guard that fires, or nothing when the answer passes. `messages` is the
// list sent to the model (objects with "role" and "content"); other shapes never fire.
std::optional<std::string_view> answer_quality_verdict(std::string_view user_text, const nlohmann::json& messages,
                                                       std::string_view answer);

}  // namespace sivo::chat
