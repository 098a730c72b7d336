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

// The verdict of the first guard that fires, or nothing when the answer passes. `messages` is the
// list sent to the model (objects with "role" and "content"); other shapes never fire.
std::optional<std::string_view> answer_quality_verdict(std::string_view user_text, const nlohmann::json& messages,
                                                       std::string_view answer);

}  // namespace sivo::chat
