// The short lines the person sees about what a code task is doing: the prose a model writes
// before its tool call in the text protocol becomes the step's narration, with its promises about
// how soon the work ends taken out and incoherent fragments held back; and the fixed progress
// beats of a long loop (a heartbeat every tenth iteration, a request to recap every fourth).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::operator_::execute {

// The prose before the first "<tool_call>", trimmed and cut to 700 characters; none without a
// call in the text, when it is shorter than 8 characters, or when it reads as a fragment.
std::optional<std::string> extract_narration(std::string_view reply);

// The narration without its soothing phrases ("almost done" becomes "still in progress", in any
// letter case) and time estimates ("5 more minutes left" becomes "an unmeasured amount of work").
std::string soften_narration(std::string_view text);

// True for a text that reads as a fragment: it ends with ":", "," or "(", opens more parentheses
// than it closes, ends on an article, a conjunction or a preposition, or ends with a word twice.
bool is_incoherent_narration(std::string_view text);

// The op_narration event of a narration, after softening; none when it is empty or incoherent.
std::optional<nlohmann::json> narration_event(std::string_view narration);

// Every tenth iteration: {"type": "op_heartbeat", "iteration", "elapsed_secs", "label"}.
std::optional<nlohmann::json> heartbeat_event(uint32_t iteration, uint64_t elapsed_secs);

// Every fourth iteration: the request to recap progress in a few sentences and carry on.
std::optional<std::string> section_summary_request(uint32_t iteration);

}  // namespace sivo::operator_::execute
