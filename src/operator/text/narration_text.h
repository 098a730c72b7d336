// The short line the person sees about a model's step: the prose a model writes before its tool
// call in the text protocol, with its promises about how soon the work ends taken out and
// incoherent fragments held back. Research and the execute phase narrate through the same filter.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::operator_ {

// A reply's prose as the step's line: trimmed and cut to 700 characters; none when it is shorter
// than 8 characters or reads as a fragment.
std::optional<std::string> prose_narration(std::string_view prose);

// The prose before the first "<tool_call>", trimmed and cut to 700 characters; none without a
// call in the text, when it is shorter than 8 characters, or when it reads as a fragment.
std::optional<std::string> extract_narration(std::string_view reply);

// The narration without its soothing phrases ("almost done" becomes "still in progress", in any
// letter case) and time estimates ("5 more minutes left" becomes "an unmeasured amount of work").
std::string soften_narration(std::string_view text);

// True for a text that reads as a fragment: it ends with ":", "," or "(", opens more parentheses
// than it closes, ends on an article, a conjunction or a preposition, or ends with a word twice.
bool is_incoherent_narration(std::string_view text);

// The op_narration event of a narration, after softening; none when it is empty or incoherent
// (logged as the coherence gate's refusal).
std::optional<nlohmann::json> narration_event(std::string_view narration);

}  // namespace sivo::operator_
